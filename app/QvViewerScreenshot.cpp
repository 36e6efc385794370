// Screenshots: draw-target read-back, PNG through libpng, PPM, and the names F12 gives them.
#include "app/QvViewerScreenshot.h"

#include <png.h>
#include <sys/stat.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "engine/graphics/QvGraphics.h"
#include "engine/graphics/QvScreenCapture.h"

// Takes the drawn frame into memory and saves it as a picture file. CaptureDrawTarget fills a
// FramePicture with tightly packed RGB rows, and WritePicture sends it to WritePng or writes PPM,
// depending on the file name. ScreenshotName is separate: it proposes a free name, which the
// caller passes on as the path.
int CaptureDrawTarget(FramePicture* picture) {
    int width = 0, height = 0;
    GetDrawTargetSize(&width, &height);
    picture->rgb.clear();
    picture->width = picture->height = 0;
    if (width <= 0 || height <= 0) return -1;
    picture->rgb.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    if (ReadDrawTargetRgb(picture->rgb.data(), width, height) != 0) {
        picture->rgb.clear();
        return -1;
    }
    // The size is set once the read has succeeded, so a failed capture stays 0 by 0 with no
    // pixels, which both writers refuse.
    picture->width = width;
    picture->height = height;
    return 0;
}

namespace {
// libpng reports errors through a long jump; everything the jump skips is plain data.
int WritePngRows(FILE* file, const FramePicture& picture) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return -1;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return -1;
    }
    // setjmp returns 0 on the first pass. An error in a later libpng call jumps back here with a
    // nonzero value, and the png structures are released on this path; the file stays open for
    // WritePng to close.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return -1;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width), static_cast<png_uint_32>(picture.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const size_t stride = static_cast<size_t>(picture.width) * 3;
    for (int y = 0; y < picture.height; ++y)
        png_write_row(png, const_cast<png_bytep>(picture.rgb.data() + stride * static_cast<size_t>(y)));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return 0;
}

bool HasPngExtension(const char* path) {
    const size_t length = std::strlen(path);
    // The length test comes first, so that path + length - 4 does not point before the start of a
    // short name.
    return length >= 4 && strcasecmp(path + length - 4, ".png") == 0;
}

bool Exists(const char* path) {
    struct stat info;
    return stat(path, &info) == 0;
}
}  // namespace

int WritePng(const char* path, const FramePicture& picture) {
    // The exact size match matters because WritePngRows works out row addresses from width and
    // height alone.
    if (!path || picture.width <= 0 || picture.height <= 0 ||
        picture.rgb.size() != static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height) * 3)
        return -1;
    FILE* file = std::fopen(path, "wb");
    if (!file) return -1;
    int result = WritePngRows(file, picture);
    // Buffered data may reach the disk as late as here, so a failed close counts as a failed
    // write. Closing also comes before the removal.
    if (std::fclose(file) != 0) result = -1;
    if (result != 0) std::remove(path);
    return result;
}

int WritePicture(const char* path, const FramePicture& picture) {
    if (!path || picture.rgb.empty()) return -1;
    if (HasPngExtension(path)) return WritePng(path, picture);
    FILE* file = std::fopen(path, "wb");
    if (!file) return -1;
    int result = 0;
    // The PPM header gives the size and the largest sample, 255; the pixels follow as they lie in
    // memory, three bytes each.
    if (std::fprintf(file, "P6\n%d %d\n255\n", picture.width, picture.height) < 0 ||
        std::fwrite(picture.rgb.data(), 1, picture.rgb.size(), file) != picture.rgb.size())
        result = -1;
    if (std::fclose(file) != 0) result = -1;
    return result;
}

bool ScreenshotName(std::time_t when, char* out, size_t size) {
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
    for (int take = 1; take < 1000; ++take) {
        int length = take == 1 ? std::snprintf(out, size, "viewer-%s.png", stamp)
                               : std::snprintf(out, size, "viewer-%s-%d.png", stamp, take);
        // Tested before the look-up, so a cut-off name is neither checked nor returned.
        if (length < 0 || static_cast<size_t>(length) >= size) return false;
        // The name is not reserved: asking again within the second before the file is written
        // gives the same name.
        if (!Exists(out)) return true;
    }
    return false;
}
