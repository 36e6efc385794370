// Pictures the viewer writes, read back for the tests: binary PPM, and PNG through libpng.
#pragma once
#include <png.h>

#include <fstream>
#include <string>
#include <vector>

namespace qvtest {

struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    // Pixels brighter than black inside the rectangle (0 for a picture it does not fit).
    int Lit(int x0, int y0, int x1, int y1) const {
        if (x0 < 0 || y0 < 0 || x1 > width || y1 > height || rgb.size() != static_cast<size_t>(width) * height * 3) return 0;
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                const unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
                n += (p[0] | p[1] | p[2]) != 0;
            }
        return n;
    }
};

// The picture, or an empty one (width 0) for a missing or malformed file.
inline Picture ReadPpm(const std::string& path) {
    Picture picture;
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maximum = 0;
    in >> magic >> picture.width >> picture.height >> maximum;
    in.get();
    if (!in || magic != "P6" || maximum != 255 || picture.width <= 0 || picture.height <= 0 ||
        picture.width > 16384 || picture.height > 16384)
        return Picture{};
    picture.rgb.resize(static_cast<size_t>(picture.width) * picture.height * 3);
    in.read(reinterpret_cast<char*>(picture.rgb.data()), static_cast<std::streamsize>(picture.rgb.size()));
    if (in.gcount() != static_cast<std::streamsize>(picture.rgb.size())) return Picture{};
    return picture;
}

// An empty picture when the file is no PNG that libpng decodes, or (unless `anyFormat`, which
// converts what it reads to 8-bit RGB) is not stored as 8-bit RGB.
inline Picture ReadPngPicture(const std::string& path, bool anyFormat = false) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return Picture{};
    if (anyFormat) image.format = PNG_FORMAT_RGB;
    if (image.format != PNG_FORMAT_RGB) {
        png_image_free(&image);
        return Picture{};
    }
    Picture picture;
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) return Picture{};
    return picture;
}

}  // namespace qvtest
