// Image loading and conversion speed: PNG and JPEG loads through the engine's stream layer
// beside the libraries' own decode of the same bytes from memory; BMP, TGA and raw BGRA loads
// and the 24/32-bit ConvertPixelsBlit pairs in bytes of output per second.
//
// Output: one line per figure, medians of interleaved repetitions, timed in thread CPU time
// (the machine is shared; time spent descheduled is not ours).
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "engine/image/QvBaseImage.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Both pictures, every encoder and the direct decoders assume this one side length. It is a
// multiple of 64, so FlatPicture's cells fit exactly, and it fits the 16-bit size fields of a TGA
// header.
constexpr int kSide = 2048;
// Must stay at least 1, because Median reads an element of the list; main clamps the --reps value
// for that reason.
int g_Repetitions = 9;

// Seconds of CPU time used by the calling thread alone, so work done on another thread or time
// spent blocked on a read does not show up in the figures.
double Now() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Takes its list by value so that sorting leaves the caller's order alone. With an even count it
// returns the upper of the two middle values: 4 values give index 2. The list must not be empty.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs the jobs in turn, `g_Repetitions` rounds after one warm-up; medians in milliseconds.
std::vector<double> TimeInterleaved(const std::vector<std::function<void()>>& jobs) {
    std::vector<std::vector<double>> times(jobs.size());
    // Round -1 is the warm-up: its jobs run but are not recorded, so 9 repetitions mean 10 runs of
    // each job. Taking the jobs in turn within a round spreads a slow spell of the machine over
    // all of them.
    for (int round = -1; round < g_Repetitions; ++round)
        for (size_t i = 0; i < jobs.size(); ++i) {
            double start = Now();
            jobs[i]();
            double elapsed = Now() - start;
            if (round >= 0) times[i].push_back(elapsed * 1e3);
        }
    std::vector<double> medians;
    for (auto& t : times) medians.push_back(Median(t));
    return medians;
}

// ============================================================================================
// pictures
// ============================================================================================
uint32_t Hash(uint32_t x, uint32_t y, uint32_t seed) {
    // Unsigned arithmetic wraps, so the result depends on the three inputs alone and each run
    // builds identical pictures.
    uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u ^ seed * 0xcb1ab31fu;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    // Folds high bits into the low ones, which callers depend on when they take % 5 or test single
    // bits.
    return h ^ (h >> 15);
}

// Value noise: the four lattice corners around the point get hashed values, which are blended
// along x and then y. The coordinates must not be negative, since int() truncates toward zero and
// would pick the wrong cell.
float Noise(float x, float y, uint32_t seed) {
    int xi = int(x), yi = int(y);
    float fx = x - float(xi), fy = y - float(yi);
    // Smoothstep flattens the blend at the cell borders so that no creases show: 0.25 becomes
    // 0.0625 * 2.5 = 0.15625, while 0, 0.5 and 1 stay as they are.
    fx = fx * fx * (3 - 2 * fx);
    fy = fy * fy * (3 - 2 * fy);
    auto at = [&](int dx, int dy) { return float(Hash(uint32_t(xi + dx), uint32_t(yi + dy), seed)) / 4294967296.0f; };
    return (at(0, 0) + (at(1, 0) - at(0, 0)) * fx) * (1 - fy) + (at(0, 1) + (at(1, 1) - at(0, 1)) * fx) * fy;
}

// The limits are tested before the cast because converting an out-of-range float to uint8_t is
// undefined. Fractions are cut off, not rounded.
uint8_t Clamp8(float v) { return v < 0 ? 0 : v > 255 ? 255 : uint8_t(v); }

// A photo-like RGBA picture: layered noise on a colour ramp, a little dither, soft alpha at
// the corners.
Bytes TexturePicture() {
    Bytes rgba(size_t(kSide) * kSide * 4);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            // The first octave has one lattice cell per 64 pixels, the next ones 32, 16 and 8,
            // each at half the strength of the one before. The octave number is the seed, so the
            // layers differ.
            float n = 0, amplitude = 0.5f, frequency = 1.0f / 64;
            for (int octave = 0; octave < 4; ++octave, amplitude *= 0.5f, frequency *= 2)
                n += amplitude * Noise(float(x) * frequency, float(y) * frequency, uint32_t(octave));
            // The four amplitudes add up to 0.5 + 0.25 + 0.125 + 0.0625 = 0.9375; dividing by that
            // brings n back to the range 0 to 1.
            n /= 0.9375f;
            // Gives -2 to 2, added equally to the three colours. Seed 99 keeps it independent of
            // the octaves, which use 0 to 3.
            int dither = int(Hash(uint32_t(x), uint32_t(y), 99) % 5) - 2;
            uint8_t* p = &rgba[(size_t(y) * kSide + x) * 4];
            p[0] = Clamp8(40 + 180 * n + float(dither));
            p[1] = Clamp8(90 + 140 * n * n + float(dither));
            p[2] = Clamp8(160 - 120 * n + float(dither));
            // r is the squared distance from the centre in units of half the side: 1 at the middle
            // of an edge, about 2 in a corner. Alpha is therefore 255 inside the circle and falls
            // to about 0 at the corners.
            float dx = float(x - kSide / 2) / (kSide / 2), dy = float(y - kSide / 2) / (kSide / 2), r = dx * dx + dy * dy;
            p[3] = r < 1.0f ? 255 : Clamp8(255 - (r - 1.0f) * 255);
        }
    return rgba;
}

// A sprite-sheet-like RGBA picture: transparent background, 64 x 64 cells holding flat discs
// and rectangles with one-pixel outlines (very compressible).
Bytes FlatPicture() {
    // The zero fill is the transparent background; pixels outside a shape are skipped below and
    // keep it.
    Bytes rgba(size_t(kSide) * kSide * 4, 0);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            int lx = x % 64 - 32, ly = y % 64 - 32;
            // Hashed from the cell number, not the pixel, so a whole cell shares one result: bit 0
            // picks disc or rectangle, bit 1 the alpha, and the upper three bytes the fill colour.
            uint32_t h = Hash(uint32_t(x / 64), uint32_t(y / 64), 7);
            bool inside, edge;
            if (h & 1) {
                int r2 = lx * lx + ly * ly;
                inside = r2 < 26 * 26;
                // Along the x axis, lx = 24 (576) is fill, 25 (625) is outline and 26 (676) is
                // already outside.
                edge = inside && r2 >= 25 * 25;
            } else {
                // Covers -23 to 23 by -17 to 17, a rectangle of 47 x 35 pixels whose outermost
                // rows and columns are the outline.
                inside = std::abs(lx) < 24 && std::abs(ly) < 18;
                edge = inside && (std::abs(lx) == 23 || std::abs(ly) == 17);
            }
            if (!inside) continue;
            uint8_t* p = &rgba[(size_t(y) * kSide + x) * 4];
            if (edge) {
                p[0] = p[1] = p[2] = 16;
                p[3] = 255;
            } else {
                p[0] = uint8_t(h >> 8);
                p[1] = uint8_t(h >> 16);
                p[2] = uint8_t(h >> 24);
                p[3] = (h & 2) ? 255 : 160;
            }
        }
    return rgba;
}

// ============================================================================================
// encoders (libpng, libjpeg) and the libraries' own decode from memory
// ============================================================================================
Bytes EncodePng(const Bytes& rgba) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Output is appended to the vector as libpng produces it. The flush callback has nothing to do
    // because nothing is buffered outside the vector.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t length) {
            Bytes* b = static_cast<Bytes*>(png_get_io_ptr(p));
            b->insert(b->end(), data, data + length);
        },
        [](png_structp) {});
    png_set_IHDR(png, info, kSide, kSide, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < kSide; ++y) png_write_row(png, &rgba[size_t(y) * kSide * 4]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Read cursor for libpng's callback; it borrows the file's bytes and does not own them.
struct MemorySource {
    const Bytes* bytes;
    size_t position;
};

// The baseline for LoadBaseImage. It asks for no transformations and lays the rows out at a fixed
// stride, so the file must be 8-bit RGBA of kSide x kSide and `rows` must already hold kSide *
// kSide * 4 bytes. Reusing the caller's buffer keeps its allocation out of the timing.
void DecodePngDirect(const Bytes& file, Bytes* rows) {
    MemorySource source = {&file, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // png_error jumps back to this point, including the one raised by the read callback, so a
    // broken decode ends the program instead of yielding a figure.
    if (setjmp(png_jmpbuf(png))) std::abort();
    png_set_read_fn(png, &source, [](png_structp p, png_bytep out, png_size_t length) {
        MemorySource* s = static_cast<MemorySource*>(png_get_io_ptr(p));
        if (s->position + length > s->bytes->size()) png_error(p, "read past end");
        std::memcpy(out, s->bytes->data() + s->position, length);
        s->position += length;
    });
    png_read_info(png, info);
    png_read_update_info(png, info);
    std::vector<png_bytep> pointers(kSide);
    // png_read_image wants one pointer per row; these point straight into the caller's buffer, so
    // no copy follows the decode.
    for (int y = 0; y < kSide; ++y) pointers[y] = rows->data() + size_t(y) * kSide * 4;
    png_read_image(png, pointers.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
}

Bytes EncodeJpeg(const Bytes& rgba, int quality) {
    jpeg_compress_struct info;
    jpeg_error_mgr error;
    // The standard error manager ends the process on a fatal error, so the calls below need no
    // result checks. It has to be in place before jpeg_create_compress.
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Starting from a null buffer, libjpeg allocates the memory and replaces it as the output
    // grows. Pointer and size are final only after jpeg_finish_compress, and releasing the memory
    // falls to this function.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = kSide;
    info.image_height = kSide;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    // Has to follow jpeg_set_defaults, which would otherwise overwrite the quality.
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    Bytes row(kSide * 3);
    while (info.next_scanline < info.image_height) {
        const uint8_t* in = &rgba[size_t(info.next_scanline) * kSide * 4];
        // Packs RGBA down to RGB, since JPEG has no place for the alpha.
        for (int x = 0; x < kSide; ++x) std::memcpy(&row[x * 3], in + x * 4, 3);
        JSAMPROW line = row.data();
        jpeg_write_scanlines(&info, &line, 1);
    }
    jpeg_finish_compress(&info);
    Bytes out(buffer, buffer + size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

// Counterpart of DecodePngDirect for JPEG: `pixels` must hold kSide * kSide * 3 bytes, and each
// row is decoded directly into its place.
void DecodeJpegDirect(const Bytes& file, Bytes* pixels) {
    jpeg_decompress_struct info;
    jpeg_error_mgr error;
    info.err = jpeg_std_error(&error);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, file.data(), file.size());
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    while (info.output_scanline < info.output_height) {
        JSAMPROW line = pixels->data() + size_t(info.output_scanline) * kSide * 3;
        // Advances output_scanline, which both ends the loop and selects the next row's address.
        jpeg_read_scanlines(&info, &line, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
}

// ============================================================================================
// uncompressed files
// ============================================================================================
void Put16(Bytes& b, uint32_t v) {
    // Low byte first, as BMP and TGA need: 2048 (0x0800) is written as 00 08. Bits above the
    // sixteenth are dropped.
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// Bottom-up BMP of 24 or 32 bits (the usual layout: the loader turns the rows around).
Bytes MakeBmp(const Bytes& rgba, int bits) {
    // BMP rows are padded to a multiple of 4 bytes. At 24 bits, 2048 * 3 = 6144 already is one, so
    // padding appears only if kSide changes.
    int rowBytes = (kSide * bits / 8 + 3) & ~3;
    Bytes b = {'B', 'M'};
    // 54 is the 14-byte file header plus the 40-byte info header, and so also the offset of the
    // pixels written two fields later.
    Put32(b, uint32_t(54 + rowBytes * kSide));
    Put32(b, 0);
    Put32(b, 54);
    for (uint32_t v : {40u, uint32_t(kSide), uint32_t(kSide)}) Put32(b, v);
    Put16(b, 1);
    Put16(b, uint32_t(bits));
    for (uint32_t v : {0u, uint32_t(rowBytes * kSide), 2835u, 2835u, 0u, 0u}) Put32(b, v);
    for (int y = kSide - 1; y >= 0; --y) {
        size_t start = b.size();
        for (int x = 0; x < kSide; ++x) {
            const uint8_t* p = &rgba[(size_t(y) * kSide + x) * 4];
            b.insert(b.end(), {p[2], p[1], p[0]});
            if (bits == 32) b.push_back(p[3]);
        }
        b.resize(start + size_t(rowBytes), 0);
    }
    return b;
}

// 32-bit TGA, bottom-up (descriptor 8: the usual layout), optionally run-length encoded.
Bytes MakeTga(const Bytes& rgba, bool rle) {
    Bytes b = {0, 0, uint8_t(rle ? 10 : 2), 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Put16(b, kSide);
    Put16(b, kSide);
    b.push_back(32);
    b.push_back(8);
    for (int y = kSide - 1; y >= 0; --y) {
        const uint8_t* row = &rgba[size_t(y) * kSide * 4];
        auto same = [&](int a, int c) { return std::memcmp(row + a * 4, row + c * 4, 4) == 0; };
        auto put = [&](int x) { b.insert(b.end(), {row[x * 4 + 2], row[x * 4 + 1], row[x * 4], row[x * 4 + 3]}); };
        // Starts afresh on each row, so no packet crosses a row boundary.
        for (int x = 0; x < kSide;) {
            if (!rle) {
                put(x++);
                continue;
            }
            // A run of equal pixels is one repeat packet; anything else gathers into literal packets.
            int count = 1;
            while (x + count < kSide && count < 128 && same(x, x + count)) ++count;
            if (count > 1) {
                // The high bit marks a repeat packet and the low seven bits hold the count less
                // one: 5 equal pixels give 0x84, and the limit of 128 gives 0xFF.
                b.push_back(uint8_t(0x80 | (count - 1)));
                put(x);
                x += count;
                continue;
            }
            while (x + count < kSide && count < 128 && !(x + count + 1 < kSide && same(x + count, x + count + 1))) ++count;
            // The literal packet stopped just before a pixel equal to its successor, leaving that
            // pair to a repeat packet. For A B C C this writes 0x01 A B, and the next pass writes
            // 0x81 C.
            b.push_back(uint8_t(count - 1));
            for (int i = 0; i < count; ++i) put(x + i);
            x += count;
        }
    }
    return b;
}

Bytes MakeBgraRaw(const Bytes& rgba) {
    Bytes b = {'B', 'G', 'R', 'A'};
    Put32(b, 0x08080808);
    Put32(b, kSide);
    Put32(b, kSide);
    for (size_t i = 0; i < rgba.size(); i += 4) b.insert(b.end(), {rgba[i + 2], rgba[i + 1], rgba[i], rgba[i + 3]});
    return b;
}

// The process id in the path keeps simultaneous runs apart. Returns an empty string if the file
// cannot be opened. The caller records the path so that main can delete the file at the end.
std::string WriteTemporary(const std::string& name, const Bytes& bytes) {
    std::string path = "/tmp/qv_bench_image_" + std::to_string(getpid()) + "_" + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return "";
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    return path;
}

// Widens byte by byte, which is correct for ASCII only.
std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Loads from `memory` if it is given, otherwise from `path`, which must then not be null. Freeing
// the image is part of the timed job, as is its allocation.
void LoadOrDie(const Bytes* memory, const std::u16string* path) {
    BASEIMAGE image;
    int result = memory ? LoadBaseImage(nullptr, memory->data(), int64_t(memory->size()), 1, 0, 0, &image)
                        : LoadBaseImage(path->c_str(), nullptr, 0, 0, 0, 0, &image);
    if (result != 0) {
        std::fprintf(stderr, "bench_image: a load failed\n");
        std::exit(1);
    }
    FreeBaseImage(&image);
}

void ReportLibraryPair(const char* name, const Bytes& file, const std::function<void()>& direct,
                       std::vector<std::string>* temporaries) {
    std::string path = WriteTemporary(name, file);
    temporaries->push_back(path);
    std::u16string wide = Wide(path);
    // The order of the jobs fixes the meaning of ms[0] to ms[2]; both ratios printed below are
    // relative to the library's own decode in ms[0].
    std::vector<double> ms = TimeInterleaved({direct, [&] { LoadOrDie(&file, nullptr); }, [&] { LoadOrDie(nullptr, &wide); }});
    std::printf("%s (%.2f MB): library from memory %.1f ms | LoadBaseImage from memory %.1f ms (%.3fx) | "
                "from a file through the stream table %.1f ms (%.3fx)\n",
                name, double(file.size()) / 1e6, ms[0], ms[1], ms[1] / ms[0], ms[2], ms[2] / ms[0]);
}

// Speed is measured against the decoded size, not the file size, so the run-length encoded TGA
// compares directly with the plain one. Bytes / (ms * 1e6) is GB/s: 16,777,216 bytes in 10 ms give
// 1.68.
void ReportThroughput(const char* name, const Bytes& file, int64_t outputBytes, std::vector<std::string>* temporaries) {
    std::string path = WriteTemporary(name, file);
    temporaries->push_back(path);
    std::u16string wide = Wide(path);
    std::vector<double> ms = TimeInterleaved({[&] { LoadOrDie(&file, nullptr); }, [&] { LoadOrDie(nullptr, &wide); }});
    std::printf("%s: from memory %.1f ms = %.2f GB/s of output | from a file %.1f ms = %.2f GB/s\n", name, ms[0],
                double(outputBytes) / (ms[0] * 1e6), ms[1], double(outputBytes) / (ms[1] * 1e6));
}

void ReportConversion() {
    COLORFORMAT rgb, argb, xrgb;
    MakeFullColorFormat(&rgb);
    MakeARGB8Format(&argb);
    MakeXRGB8Format(&xrgb);
    BASEIMAGE image24, image32;
    if (CreateImageLike(kSide, kSide, &rgb, &image24) != 0 || CreateImageLike(kSide, kSide, &argb, &image32) != 0) std::exit(1);
    // Fills whole rows by pitch, padding included, so the memory has been written before timing
    // starts.
    std::memset(image24.pixels, 0x5A, size_t(image24.pitch) * kSide);
    std::memset(image32.pixels, 0xA5, size_t(image32.pitch) * kSide);
    auto blit = [&](BASEIMAGE* dest, const COLORFORMAT* destFormat, BASEIMAGE* source) {
        // Captures by value because the parameters of `blit` are gone once it returns. Only
        // pointers are copied, so the images and formats must outlive the jobs.
        return [=] {
            ConvertPixelsBlit(dest->pixels, dest->pitch, destFormat, source->pixels, source->pitch, &source->format,
                              kSide, kSide);
        };
    };
    // The destination format is passed separately, which lets one 32-bit buffer serve as both
    // ARGB8 and XRGB8. The jobs overwrite each other's sources, but the sizes stay the same.
    std::vector<double> ms =
        TimeInterleaved({blit(&image32, &argb, &image24), blit(&image32, &xrgb, &image24), blit(&image24, &rgb, &image32)});
    const double out32 = double(kSide) * kSide * 4, out24 = double(kSide) * kSide * 3;
    std::printf("ConvertPixelsBlit %dx%d: R8G8B8 -> ARGB8 %.2f ms = %.2f GB/s of output | R8G8B8 -> XRGB8 %.2f ms = "
                "%.2f GB/s | ARGB8 -> R8G8B8 %.2f ms = %.2f GB/s\n",
                kSide, kSide, ms[0], out32 / (ms[0] * 1e6), ms[1], out32 / (ms[1] * 1e6), ms[2], out24 / (ms[2] * 1e6));
    FreeBaseImage(&image24);
    FreeBaseImage(&image32);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf("usage: bench_image [--reps N]\n"
                        "  Times 2048x2048 image loads (PNG and JPEG beside the libraries' own decode from memory;\n"
                        "  BMP, TGA and raw BGRA in GB/s of output) and the 24/32-bit ConvertPixelsBlit pairs.\n"
                        "  --reps N   timed repetitions per figure after one warm-up (default 9)\n");
            return 0;
        }
        if (arg == "--reps" && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, so such a value becomes 1 repetition. A
            // final --reps without a value is reported as an unknown option.
            g_Repetitions = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "bench_image: unknown option %s (see --help)\n", arg.c_str());
            return 2;
        }
    }
    InitializeBaseImageTables();
    // Goes to stderr so that stdout carries only the figures.
    std::fprintf(stderr, "# libpng %s, %d repetitions\n", png_libpng_ver, g_Repetitions);
    Bytes rgba = TexturePicture();
    std::vector<std::string> temporaries;

    Bytes png = EncodePng(rgba);
    // Allocated once and shared by both PNG pairs, whose pictures have the same dimensions.
    Bytes pngRows(size_t(kSide) * kSide * 4);
    ReportLibraryPair("png 2048x2048 RGBA texture", png, [&] { DecodePngDirect(png, &pngRows); }, &temporaries);
    Bytes flatPng = EncodePng(FlatPicture());
    ReportLibraryPair("png 2048x2048 RGBA flat", flatPng, [&] { DecodePngDirect(flatPng, &pngRows); }, &temporaries);
    Bytes jpeg = EncodeJpeg(rgba, 90);
    Bytes jpegRows(size_t(kSide) * kSide * 3);
    ReportLibraryPair("jpeg 2048x2048 q90", jpeg, [&] { DecodeJpegDirect(jpeg, &jpegRows); }, &temporaries);

    const int64_t pixels = int64_t(kSide) * kSide;
    ReportThroughput("bmp 24-bit bottom-up", MakeBmp(rgba, 24), pixels * 3, &temporaries);
    ReportThroughput("bmp 32-bit bottom-up", MakeBmp(rgba, 32), pixels * 4, &temporaries);
    ReportThroughput("tga 32-bit bottom-up", MakeTga(rgba, false), pixels * 4, &temporaries);
    ReportThroughput("tga 32-bit RLE", MakeTga(rgba, true), pixels * 4, &temporaries);
    ReportThroughput("bgra raw 8-bit", MakeBgraRaw(rgba), pixels * 4, &temporaries);
    ReportConversion();
    for (const std::string& path : temporaries) std::remove(path.c_str());
    return 0;
}
