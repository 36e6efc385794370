// Reading the selected draw target back into memory, for screenshots and picture checks.
#pragma once
#include <cstdint>

// Copies the draw target of slot 0 as 8-bit red, green, blue triples, rows top to bottom, into
// `rgb` (width x height x 3 bytes, the target's size from GetDrawTargetSize). Returns 0, or -1
// when no target is selected, the size differs or the read fails.
int ReadDrawTargetRgb(uint8_t* rgb, int width, int height);
