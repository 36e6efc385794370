// Pictures of the viewer's frame: read back from the draw target and saved as PNG (or, for any
// other file name, as binary PPM).
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

struct FramePicture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // rows top to bottom, red, green, blue
};

// Reads the selected draw target into `picture`. Returns 0, or -1 (picture emptied) when it
// cannot be read.
int CaptureDrawTarget(FramePicture* picture);

// Writes 8-bit RGB rows as a PNG file through libpng. Returns 0, or -1 (a partial file is
// removed) when the picture is empty or the file cannot be written.
int WritePng(const char* path, const FramePicture& picture);

// Writes the picture as PNG when the name ends in ".png" (any case), else as binary PPM.
// Returns 0 or -1.
int WritePicture(const char* path, const FramePicture& picture);

// The name of a screenshot taken at `when` (local time): "viewer-YYYYMMDD-HHMMSS.png", or, when
// a file of that name exists in the current folder, "viewer-YYYYMMDD-HHMMSS-2.png" and so on,
// so that two screenshots within a second both keep. Returns false when no name fits `size`.
bool ScreenshotName(std::time_t when, char* out, size_t size);
