// A picture read back from a binary PPM file (the viewer's screenshot, a grab of its window).
#pragma once
#include <fstream>
#include <string>
#include <vector>

namespace qvtest {

struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    // Pixels brighter than black inside the rectangle.
    int Lit(int x0, int y0, int x1, int y1) const {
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

}  // namespace qvtest
