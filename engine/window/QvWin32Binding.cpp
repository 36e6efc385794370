// placeholder, replaced below
#include "engine/window/QvWin32Binding.h"
// Static storage, so its function pointers start out null.
Win32FunctionTable g_Win32;
int BindWin32Functions() { return 0; }
int UnbindWin32Functions() { return 0; }
int IsWin32Bound() { return 0; }
