// COM memory (CoCreateInstance lives with the library registry in platform/modules).
#include "platform/win32/QvCom.h"

#include <cstdlib>

// A request for zero bytes still gets a block, so null can only mean failure.
void* CoTaskMemAlloc(SIZE_T size) { return std::malloc(size ? size : 1); }
void CoTaskMemFree(void* pointer) { std::free(pointer); }
