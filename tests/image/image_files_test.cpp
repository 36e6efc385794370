// Image file loading: every format and variant against an independent decoder (ImageMagick's
// convert), the format-only mode, hand-built files for the layouts it cannot write, and
// broken input.
#include <dirent.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "QvTestSupport.h"
#include "engine/image/QvBaseImage.h"
#include "engine/image/QvBaseImageLocal.h"
#include "tools/qvapack/QvArchiveWriter.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ============================================================================================
// helpers
// ============================================================================================
Bytes ReadFileBytes(const std::string& path) {
    // A path that cannot be opened gives an empty vector and no error. Reference relies on this to
    // find out whether a decoding exists yet, and tests see a failed Make (path "") the same way.
    std::ifstream file(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Appends the low 16 bits, low byte first, so 0x1234 becomes 34 12. BMP, TGA and DDS headers are
// all built from this and Put32; PNG numbers run the other way and are written by hand in MakePng.
void Put16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// The static makes the shell run once per process; later calls reuse the first answer.
bool HaveConvert() {
    static int have = std::system("convert -version > /dev/null 2>&1") == 0 ? 1 : 0;
    return have == 1;
}

// A picture decoded to RGBA bytes.
struct Picture {
    // Rows run top to bottom with no padding, four bytes a pixel. A failed decoding leaves width
    // at 0, which is what callers test before comparing.
    int width = 0, height = 0;
    Bytes rgba;
};

// ImageMagick's reading of the first frame of a file, expanded to RGBA.
// Some readers (TGA) report the stored row order as an orientation instead of applying it.
std::string ReferenceCommand(const std::string& path, const std::string& options = "") {
    // "[0]" picks the first frame, and the output goes beside the input with ".ref.pam" added.
    // Reference looks for exactly that name, so MakeVariants can run this command ahead of time
    // and leave the result for it. The path stands in single quotes and must not contain one.
    return "convert '" + path + "[0]' -auto-orient " + options + " -depth 8 pam:'" + path + ".ref.pam' 2>/dev/null";
}

// `options` (for example a colour space to convert to) always decodes afresh.
Picture Reference(const std::string& path, const std::string& options = "") {
    Picture picture;
    std::string out = path + ".ref.pam";
    // An existing decoding is reused when no options are given, so one path must stand for one
    // content. With options the command runs again and overwrites the file, since the stored
    // reading may have been made without them.
    if ((ReadFileBytes(out).empty() || !options.empty()) && std::system(ReferenceCommand(path, options).c_str()) != 0)
        return picture;
    Bytes pam = ReadFileBytes(out);
    std::string text(pam.begin(), pam.end());
    // The header is text and ends with this line; the samples start straight after it. Without the
    // marker the result is still the empty picture, with width 0.
    size_t end = text.find("ENDHDR\n");
    if (end == std::string::npos) return picture;
    std::istringstream header(text.substr(0, end));
    std::string key;
    int depth = 0, maxval = 0;
    // Words are read one at a time, so "P7", "TUPLTYPE" and the tuple name pass through as keys
    // that match nothing. The four numbers may come in any order.
    while (header >> key) {
        if (key == "WIDTH") header >> picture.width;
        else if (key == "HEIGHT") header >> picture.height;
        else if (key == "DEPTH") header >> depth;
        else if (key == "MAXVAL") header >> maxval;
    }
    // 7 is the length of "ENDHDR\n", so p stands on the first sample.
    const uint8_t* p = pam.data() + end + 7;
    size_t count = size_t(picture.width) * picture.height;
    // Samples of another range or a short file give a fresh Picture rather than the half-filled
    // one, so width is 0 again and the caller's check catches it. The length test also keeps the
    // loop below inside the buffer.
    if (maxval != 255 || pam.size() < end + 7 + count * depth) return Picture{};
    picture.rgba.resize(count * 4);
    for (size_t i = 0; i < count; ++i, p += depth) {
        uint8_t* q = &picture.rgba[i * 4];
        // Depth 1 is grey, 2 grey with alpha, 3 RGB and 4 RGBA. Grey is copied to all three
        // colours, and a picture without alpha counts as opaque (255).
        bool grey = depth <= 2;
        q[0] = p[0];
        q[1] = grey ? p[0] : p[1];
        q[2] = grey ? p[0] : p[2];
        q[3] = depth == 2 ? p[1] : depth == 4 ? p[3] : 255;
    }
    return picture;
}

int LoadBytes(const Bytes& bytes, BASEIMAGE* image, int mirror = 0) {
    // The 1 goes with data in memory; loads by path in these tests pass 0 there. The 0 after it is
    // the switch that UnknownDataAndMakeDibAreRefused sets to 1.
    return LoadBaseImage(nullptr, bytes.data(), int64_t(bytes.size()), 1, 0, mirror, image);
}

// Frees the image when the scope ends, also when a failed ASSERT leaves the test early. The record
// starts zeroed because FreeBaseImage then runs even if nothing was ever loaded into it.
struct OwnedImage {
    BASEIMAGE image{};
    ~OwnedImage() { FreeBaseImage(&image); }
};

// Compares every pixel of `image` with `reference`.
void ExpectSamePixels(BASEIMAGE* image, const Picture& reference, int tolerance, bool compareAlpha) {
    // These ASSERTs leave this helper, not the calling test. They must come first: the loop walks
    // the image's size but indexes the reference with the reference's width, so unequal sizes
    // would read past its end.
    ASSERT_EQ(image->width, reference.width);
    ASSERT_EQ(image->height, reference.height);
    int worst = 0, badX = -1, badY = -1;
    int badGot[4] = {}, badWant[4] = {};
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x) {
            int got[4];
            ASSERT_EQ(ReadPixel(image, x, y, &got[0], &got[1], &got[2], &got[3]), 0);
            // Reference rows are packed, so pixel (2, 1) of a 37 wide picture starts at (37 + 2) *
            // 4 = 156.
            const uint8_t* want = &reference.rgba[(size_t(y) * reference.width + x) * 4];
            for (int k = 0; k < (compareAlpha ? 4 : 3); ++k) {
                int expected = want[k];
                int difference = std::abs(got[k] - expected);
                // The strict comparison keeps the first pixel that reached the largest difference,
                // and all four channels are saved for the message even when alpha is not compared.
                if (difference > worst) {
                    worst = difference;
                    badX = x;
                    badY = y;
                    for (int n = 0; n < 4; ++n) {
                        badGot[n] = got[n];
                        badWant[n] = want[n];
                    }
                }
            }
        }
    // One check after the full scan gives a single message naming the worst pixel, instead of one
    // failure for each pixel that differs.
    EXPECT_LE(worst, tolerance) << "worst pixel at " << badX << "," << badY << ": got " << badGot[0] << " "
                                << badGot[1] << " " << badGot[2] << " " << badGot[3] << ", expected " << badWant[0]
                                << " " << badWant[1] << " " << badWant[2] << " " << badWant[3];
}

// ============================================================================================
// writers of the layouts ImageMagick writes slowly or not at all
// ============================================================================================
// A BMP with a 40-byte header; `palette` entries are B, G, R, 0.
Bytes MakeBmp(int width, int height, int bits, uint32_t compression, const Bytes& palette, const Bytes& pixels,
              const Bytes& masks = {}) {
    Bytes b = {'B', 'M'};
    // Pixels follow the 14-byte file header, the 40-byte info header, the masks and the palette,
    // in that order. A 2 x 2 24-bit picture with neither masks nor palette has offset 54 and, with
    // its 16 pixel bytes, a file size of 70. Rows in `pixels` must already be padded to 4 bytes.
    uint32_t offset = uint32_t(14 + 40 + masks.size() + palette.size());
    Put32(b, uint32_t(offset + pixels.size()));
    Put32(b, 0);
    Put32(b, offset);
    Put32(b, 40);
    Put32(b, uint32_t(width));
    // The cast keeps the sign bits, so a height of -2 is written as FE FF FF FF, which marks a
    // top-down picture.
    Put32(b, uint32_t(height));
    Put16(b, 1);
    Put16(b, uint32_t(bits));
    Put32(b, compression);
    Put32(b, uint32_t(pixels.size()));
    Put32(b, 2835);
    Put32(b, 2835);
    Put32(b, uint32_t(palette.size() / 4));
    Put32(b, 0);
    b.insert(b.end(), masks.begin(), masks.end());
    b.insert(b.end(), palette.begin(), palette.end());
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

// A TGA header with the given type, map, depth and descriptor.
Bytes TgaHeader(int type, int mapType, int mapLength, int mapBits, int width, int height, int depth, int descriptor) {
    // The leading 0 says there is no identification field, so the colour map or the pixels follow
    // directly after these 18 bytes.
    Bytes b = {0, uint8_t(mapType), uint8_t(type)};
    Put16(b, 0);
    Put16(b, uint32_t(mapLength));
    b.push_back(uint8_t(mapBits));
    Put16(b, 0);
    Put16(b, 0);
    Put16(b, uint32_t(width));
    Put16(b, uint32_t(height));
    b.push_back(uint8_t(depth));
    b.push_back(uint8_t(descriptor));
    return b;
}

// An indexed picture of 12 colours (or 2 for `twoColours`), for the palette layouts.
struct Indexed {
    // 37 is a multiple of neither 4 nor 8, so packed rows end inside a byte or need padding at
    // every depth used here.
    int width = 37, height = 23;
    Bytes indices;
    Bytes bgr;  // palette entries: blue, green, red
};
// The many-coloured picture steps its index every three columns, which gives the RLE writers runs:
// each row is twelve runs of three and one last single pixel. Indices stay below 12 and so fit in
// 4 bits; the two-colour picture uses 0 and 1.
Indexed MakeIndexed(bool twoColours) {
    Indexed picture;
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            picture.indices.push_back(uint8_t(twoColours ? (x * y + x) % 3 == 0 : (x / 3 + y / 2) % 12));
    // With i at most 11, green falls from 255 to 35 and red rises from 0 to 220, so no two entries
    // are alike and a wrong index shows as a wrong colour.
    for (int i = 0; i < (twoColours ? 2 : 12); ++i) picture.bgr.insert(picture.bgr.end(), {uint8_t(i * 57 % 256), uint8_t(255 - i * 20), uint8_t(i * 20)});
    return picture;
}

// Runs of equal values (at most `longest`) and the literal stretches between them.
template <typename Emit>
void SplitRuns(const uint8_t* values, int count, int longest, Emit emit) {
    // Calls emit(repeat, start, count) for consecutive stretches that together cover each value
    // once. For 5 5 5 1 2 2 it emits a run (0, 3), a literal (3, 1) and a run (4, 2). `longest` is
    // the largest count the target format can hold in one packet.
    int at = 0;
    while (at < count) {
        int run = 1;
        while (at + run < count && run < longest && values[at + run] == values[at]) ++run;
        if (run >= 2) {
            emit(true, at, run);
            at += run;
            continue;
        }
        int literal = 1;
        // A literal stops in front of the next equal pair, so that pair can start a run. The last
        // value has no neighbour to compare with and joins the literal.
        while (at + literal < count && literal < longest &&
               !(at + literal + 1 < count && values[at + literal] == values[at + literal + 1]))
            ++literal;
        emit(false, at, literal);
        at += literal;
    }
}

// A bottom-up BMP of the indexed picture: 1, 4 or 8 bits, or RLE8.
Bytes IndexedBmp(const Indexed& picture, int bits, bool rle) {
    // Serves the four indexed BMP files. The rows are walked from the last to the first because a
    // positive height means bottom-up storage. `rle` goes with 8 bits: each index is written as a
    // whole byte.
    Bytes palette;
    for (size_t i = 0; i < picture.bgr.size(); i += 3) palette.insert(palette.end(), {picture.bgr[i], picture.bgr[i + 1], picture.bgr[i + 2], 0});
    Bytes pixels;
    // Bits are rounded up to bytes and bytes up to a multiple of 4. For 37 pixels that gives 8
    // bytes at 1 bit, 20 at 4 bits and 40 at 8 bits.
    int rowBytes = ((bits * picture.width + 7) / 8 + 3) & ~3;
    for (int y = picture.height - 1; y >= 0; --y) {
        const uint8_t* row = &picture.indices[size_t(y) * picture.width];
        if (rle) {
            SplitRuns(row, picture.width, 255, [&](bool repeat, int at, int count) {
                // After a zero byte the counts 0, 1 and 2 mean end of line, end of picture and
                // move, so a literal of one or two pixels cannot be written as such. Its pixels
                // become runs of length 1 instead.
                if (repeat || count < 3) {
                    for (int i = 0; i < (repeat ? 1 : count); ++i) pixels.insert(pixels.end(), {uint8_t(repeat ? count : 1), row[at + i]});
                    return;
                }
                pixels.insert(pixels.end(), {0, uint8_t(count)});
                pixels.insert(pixels.end(), row + at, row + at + count);
                // Literal stretches are padded to an even number of bytes; without the extra zero
                // the next code would be read one byte off.
                if (count % 2) pixels.push_back(0);
            });
            // 0, 0 ends the line. The 0, 1 after the loop ends the picture.
            pixels.insert(pixels.end(), {0, 0});
            continue;
        }
        Bytes packed(size_t(rowBytes), 0);
        for (int x = 0; x < picture.width; ++x) {
            int bit = x * bits;
            // The leftmost pixel takes the highest bits. At 4 bits, pixel 0 is shifted by 4 and
            // pixel 1 by 0 within byte 0; at 1 bit, pixel 9 is shifted by 6 within byte 1. The OR
            // needs `packed` to start as zeros, which also makes the padding zero.
            packed[size_t(bit / 8)] |= uint8_t(row[x] << (8 - bits - bit % 8));
        }
        pixels.insert(pixels.end(), packed.begin(), packed.end());
    }
    if (rle) pixels.insert(pixels.end(), {0, 1});
    return MakeBmp(picture.width, picture.height, bits, rle ? 1 : 0, palette, pixels);
}

// A colour-mapped TGA (24-bit map) of the indexed picture, bottom-up, optionally RLE.
Bytes IndexedTga(const Indexed& picture, bool rle) {
    // Type 1 is a plain colour-mapped picture and type 9 its RLE form. The map length counts
    // entries, not bytes, and descriptor 0 stands for bottom-up, left to right, matching the row
    // loop below.
    Bytes file = TgaHeader(rle ? 9 : 1, 1, int(picture.bgr.size() / 3), 24, picture.width, picture.height, 8, 0);
    file.insert(file.end(), picture.bgr.begin(), picture.bgr.end());
    for (int y = picture.height - 1; y >= 0; --y) {
        const uint8_t* row = &picture.indices[size_t(y) * picture.width];
        if (!rle) {
            file.insert(file.end(), row, row + picture.width);
            continue;
        }
        // The packet byte has seven bits for count - 1, hence at most 128 pixels. A run of 3 is
        // written as 0x82 and a literal of 4 as 0x03. Each row is split on its own, so no packet
        // here crosses a row end.
        SplitRuns(row, picture.width, 128, [&](bool repeat, int at, int count) {
            if (repeat) {
                file.insert(file.end(), {uint8_t(0x80 | (count - 1)), row[at]});
            } else {
                file.push_back(uint8_t(count - 1));
                file.insert(file.end(), row + at, row + at + count);
            }
        });
    }
    return file;
}

// ============================================================================================
// every format and variant against the independent decoder
// ============================================================================================
struct Variant {
    // Appears in the failure trace, the one clue to which row of the table failed.
    const char* name;
    const char* source;  // null: written by the test itself
    const char* options;
    // "FORMAT:name". The prefix chooses convert's encoder, and the name is the file within the
    // generated directory.
    const char* target;
    int pixelBytes;      // of the loaded format (0: block-compressed)
    int blockFormat;
    bool hasAlpha;       // the loaded format has an alpha channel
    // Largest difference allowed in a channel, in steps of 0 to 255. Both decoders read the same
    // file, so loss in the encoding does not count, just the way the two round.
    int tolerance;
};

// Rows with a null source must name a file that SetUpTestSuite writes. File names must differ from
// row to row, since the conversions run side by side and each also writes its name with
// ".ref.pam". The DDS rows with blocks use square.pam, whose sides are multiples of 4.
const Variant kVariants[] = {
    {"bmp 24-bit", "source.pam", "-alpha off", "BMP3:b24.bmp", 3, 0, false, 0},
    {"bmp 8-bit", nullptr, nullptr, "BMP:b8.bmp", 1, 0, false, 0},
    {"bmp RLE8", nullptr, nullptr, "BMP:b8rle.bmp", 1, 0, false, 0},
    {"bmp 4-bit", nullptr, nullptr, "BMP:b4.bmp", 1, 0, false, 0},
    {"bmp 1-bit", nullptr, nullptr, "BMP:b1.bmp", 1, 0, false, 0},
    {"bmp 565 bit fields", "source.pam", "-alpha off -define bmp:subtype=RGB565", "BMP:b565.bmp", 2, 0, false, 4},
    {"bmp 555 bit fields", "source.pam", "-alpha off -define bmp:subtype=RGB555", "BMP:b555.bmp", 2, 0, false, 4},
    {"bmp v5 32-bit bit fields", "source.pam", "", "BMP:bv5.bmp", 4, 0, false, 0},
    {"bmp ARGB4444 bit fields", "source.pam", "-define bmp:subtype=ARGB4444", "BMP:b4444.bmp", 3, 0, false, 0},
    {"tga 24-bit", "source.pam", "-alpha off", "TGA:t24.tga", 3, 0, false, 0},
    {"tga 32-bit", "source.pam", "", "TGA:t32.tga", 4, 0, true, 0},
    {"tga RLE", "source.pam", "-compress RLE", "TGA:trle.tga", 4, 0, true, 0},
    {"tga colour-mapped", nullptr, nullptr, "TGA:tmap.tga", 3, 0, false, 0},
    {"tga colour-mapped RLE", nullptr, nullptr, "TGA:tmaprle.tga", 3, 0, false, 0},
    {"dds DXT1 with mips", "square.pam", "-alpha off -define dds:compression=dxt1 -define dds:mipmaps=3",
     "DDS:d1.dds", 0, 1, true, 4},
    {"dds DXT5 with mips", "square.pam", "-define dds:compression=dxt5 -define dds:mipmaps=3", "DDS:d5.dds", 0, 5, true,
     4},
    {"dds uncompressed", "source.pam", "-define dds:compression=none", "DDS:dn.dds", 4, 0, true, 0},
    {"png RGBA", "source.pam", "", "PNG32:p32.png", 4, 0, true, 0},
    {"png RGB", "source.pam", "-alpha off", "PNG24:p24.png", 3, 0, false, 0},
    {"png grey", "source.pam", "-alpha off -colorspace gray -define png:color-type=0 -define png:bit-depth=8",
     "PNG:pg8.png", 1, 0, false, 0},
    {"png grey 2-bit", "source.pam", "-alpha off -colorspace gray -define png:color-type=0 -define png:bit-depth=2",
     "PNG:pg2.png", 1, 0, false, 0},
    {"png grey with alpha", "source.pam", "-colorspace gray -define png:color-type=4 -define png:bit-depth=8",
     "PNG:pga.png", 4, 0, true, 0},
    {"png palette with tRNS", "source.pam", "", "PNG8:p8.png", 1, 0, true, 0},
    {"png 16-bit RGBA", "source.pam", "-depth 16", "PNG64:p64.png", 4, 0, true, 1},
    {"png interlaced", "source.pam", "-interlace PNG", "PNG32:pi.png", 4, 0, true, 0},
    {"jpeg", "source.pam", "-alpha off -quality 90", "JPEG:j.jpg", 3, 0, false, 2},
    {"jpeg grey", "source.pam", "-alpha off -colorspace gray", "JPEG:jg.jpg", 1, 0, false, 2},
    {"jpeg progressive", "source.pam", "-alpha off -interlace JPEG", "JPEG:jp.jpg", 3, 0, false, 2},
    {"tiff strips", "source.pam", "-define tiff:rows-per-strip=5", "TIFF:ts.tiff", 4, 0, true, 1},
    {"tiff tiles", "source.pam", "-define tiff:tile-geometry=16x16", "TIFF:tt.tiff", 4, 0, true, 1},
    {"tiff uncompressed RGB tiles", "source.pam", "-alpha off -compress None -define tiff:tile-geometry=16x16",
     "TIFF:ttrgb.tiff", 4, 0, true, 0},
    {"tiff associated alpha", "source.pam", "-define tiff:alpha=associated", "TIFF:tassoc.tiff", 4, 0, true, 1},
    {"tiff LZW", "source.pam", "-alpha off -compress LZW", "TIFF:tl.tiff", 4, 0, true, 0},
    {"tiff grey", "source.pam", "-alpha off -colorspace gray -depth 8", "TIFF:tg.tiff", 4, 0, true, 0},
};

// The directory of generated files and the source picture (odd size, every alpha kind).
class ImageFiles : public ::testing::Test {
protected:
    static std::string Dir() { return qvtest::ScratchDirectory() + "/images"; }
    static std::string Path(const std::string& name) { return Dir() + "/" + name; }

    // Runs once before the first test of the suite, so its files are shared. Nothing here needs
    // convert, which lets the hand-built tests run on a machine without it.
    static void SetUpTestSuite() {
        qvtest::EnterScratchDirectory();
        // One thread per convert: several run at once.
        setenv("MAGICK_THREAD_LIMIT", "1", 1);
        std::string mkdir = "mkdir -p '" + Dir() + "'";
        ASSERT_EQ(std::system(mkdir.c_str()), 0);
        // 37 x 23 exercises row padding and part-filled tiles; 32 x 16 divides evenly into 4 x 4
        // blocks and halves evenly through several mip levels.
        WriteSource(Path("source.pam"), 37, 23);
        WriteSource(Path("square.pam"), 32, 16);
        // These names must stay equal to the targets of the null-source rows in kVariants, which
        // are looked up by name alone.
        Indexed colours = MakeIndexed(false), twoColours = MakeIndexed(true);
        WriteFileBytes(Path("b8.bmp"), IndexedBmp(colours, 8, false));
        WriteFileBytes(Path("b8rle.bmp"), IndexedBmp(colours, 8, true));
        WriteFileBytes(Path("b4.bmp"), IndexedBmp(colours, 4, false));
        WriteFileBytes(Path("b1.bmp"), IndexedBmp(twoColours, 1, false));
        WriteFileBytes(Path("tmap.tga"), IndexedTga(colours, false));
        WriteFileBytes(Path("tmaprle.tga"), IndexedTga(colours, true));
    }

    // Every variant and its reference decoding, several at a time: starting convert is what
    // takes the time. Only the test that compares them all needs them.
    static void MakeVariants() {
        // Builds one shell script in which each variant is a background job, with a wait after
        // every six jobs and another at the end. Every job has finished when this function
        // returns, and Reference then finds its results on disk.
        std::string script;
        int running = 0;
        for (const Variant& v : kVariants) {
            std::string target = v.target;
            std::string file = TargetPath(target);
            std::string make = v.source ? "convert '" + Path(v.source) + "' " + v.options + " " +
                                              target.substr(0, target.find(':') + 1) + "'" + file + "' 2>/dev/null && "
                                        : "";
            // "&&" holds the reference decoding back until the file has been written. A
            // null-source row has an empty first half and goes straight to the decoding.
            script += "( " + make + ReferenceCommand(file) + " ) &\n";
            if (++running % 6 == 0) script += "wait\n";
        }
        script += "wait\n";
        std::string scriptPath = Path("make.sh");
        WriteFileBytes(scriptPath, Bytes(script.begin(), script.end()));
        std::string command = "sh '" + scriptPath + "'";
        // Checks that the shell ran the script. The closing wait returns 0 whatever the jobs did,
        // so a failed conversion shows later, as a reference of width 0 in the test.
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    // "FORMAT:name" -> the path of name in the generated files' directory.
    static std::string TargetPath(const std::string& target) { return Path(target.substr(target.find(':') + 1)); }

    static void WriteSource(const std::string& path, int w, int h) {
        std::string header = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
                             "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
        Bytes bytes(header.begin(), header.end());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Red and green do not wrap at the sizes used (36 * 7 = 252, 22 * 11 = 242), so a
                // shifted or flipped picture cannot match by chance. Blue wraps and varies in both
                // directions.
                bytes.push_back(uint8_t(x * 7));
                bytes.push_back(uint8_t(y * 11));
                bytes.push_back(uint8_t((x * y * 5) % 256));
                // Columns 0 to 3 are fully transparent, columns from 31 on are opaque, and those
                // between take x * 8 + y modulo 256: 85 at (10, 5).
                bytes.push_back(uint8_t(x < 4 ? 0 : x > 30 ? 255 : (x * 8 + y) % 256));
            }
        WriteFileBytes(path, bytes);
    }

    // Runs convert from a source picture; returns the written file's path or "".
    static std::string Make(const std::string& source, const std::string& options, const std::string& target) {
        // target is "FORMAT:name"; the file goes to the generated files' directory.
        size_t colon = target.find(':');
        std::string file = Path(target.substr(colon + 1));
        std::string command = "convert '" + Path(source) + "' " + options + " " + target.substr(0, colon + 1) + "'" +
                              file + "' 2>/dev/null";
        // An empty path makes ReadFileBytes return nothing, so a failed conversion ends in a
        // failed load or size check in the calling test.
        return std::system(command.c_str()) == 0 ? file : "";
    }
};

TEST_F(ImageFiles, EveryVariantMatchesTheIndependentDecoder) {
    if (!HaveConvert()) GTEST_SKIP() << "ImageMagick's convert is not installed (scripts/setup installs it)";
    // Comes after the skip check because it starts convert for each row. An ASSERT inside it ends
    // that function alone; the width check in the loop then catches what is absent.
    MakeVariants();
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        std::string path = TargetPath(v.target);
        Picture reference = Reference(path);
        ASSERT_GT(reference.width, 0);
        Bytes bytes = ReadFileBytes(path);
        OwnedImage loaded;
        ASSERT_EQ(LoadBytes(bytes, &loaded.image), 0);
        EXPECT_EQ(loaded.image.format.blockFormat, v.blockFormat);
        // Pixel size is not checked for block-compressed rows, whose table entry is 0.
        if (v.blockFormat == 0) {
            EXPECT_EQ(loaded.image.format.pixelBytes, v.pixelBytes);
        }
        EXPECT_EQ(loaded.image.format.alphaMask != 0, v.hasAlpha);
        // The image is passed as it was loaded, so for the DDS rows ReadPixel has to decode the
        // blocks itself. Alpha is compared just where the loaded format has it: the 32-bit v5 BMP
        // loads with 4 bytes a pixel but no alpha mask.
        ExpectSamePixels(&loaded.image, reference, v.tolerance, v.hasAlpha);

        // Format-only mode reports the same size and format and no pixels.
        BASEIMAGE format{};
        ASSERT_EQ(LoadBaseImageFormat(nullptr, bytes.data(), int64_t(bytes.size()), 1, &format), 0);
        EXPECT_EQ(format.pixels, nullptr);
        EXPECT_EQ(format.width, reference.width);
        EXPECT_EQ(format.height, reference.height);
        BASEIMAGE again{};
        ASSERT_EQ(LoadBytes(bytes, &again), 0);
        // memcmp covers the whole record, palette and padding bytes included, which is why both
        // images start zeroed. A field that format-only mode sets differently, or leaves unset,
        // shows up here.
        EXPECT_EQ(std::memcmp(&format.format, &again.format, sizeof(COLORFORMAT)), 0) << "format-only differs";
        FreeBaseImage(&again);
    }
}

TEST_F(ImageFiles, DdsMipLevelsAreKept) {
    if (!HaveConvert()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    std::string path = Make("square.pam", "-define dds:compression=dxt5 -define dds:mipmaps=3", "DDS:mips.dds");
    Bytes bytes = ReadFileBytes(path);
    OwnedImage loaded;
    ASSERT_EQ(LoadBytes(bytes, &loaded.image), 0);
    ASSERT_GE(loaded.image.mipLevels, 2);
    // 32 x 16: 8 x 4 blocks, then 4 x 2, then 2 x 1 ...
    int64_t expected = 0;
    // Partial blocks count as whole ones, 16 bytes each: 512 for the first level, then 128, 32 and
    // 16. The 4 x 2 level still takes a full block, which is why the sides are rounded up.
    int w = 32, h = 16;
    for (int level = 0; level < loaded.image.mipLevels; ++level) {
        expected += int64_t((w + 3) / 4) * ((h + 3) / 4) * 16;
        // A side never drops below 1, so a long chain ends in levels of one block each.
        w = w > 1 ? w / 2 : 1;
        h = h > 1 ? h / 2 : 1;
    }
    EXPECT_EQ(ImageDataSize(&loaded.image), expected);
    // Decompression covers every level, each half the size of the one before.
    int levels = loaded.image.mipLevels;
    ASSERT_EQ(DecompressBlockImage(&loaded.image, 1), 0);
    EXPECT_EQ(loaded.image.mipLevels, levels);
    int64_t plain = 0;
    w = 32;
    h = 16;
    // Plain levels have 4 bytes a pixel and no rounding: 2048, 512, 128, 32. Halving without a
    // lower bound holds for chains of up to five levels, where 32 x 16 has reached 2 x 1.
    for (int level = 0; level < levels; ++level, w /= 2, h /= 2) plain += int64_t(w) * h * 4;
    EXPECT_EQ(ImageDataSize(&loaded.image), plain);
}

// ============================================================================================
// hand-built files
// ============================================================================================
TEST_F(ImageFiles, BottomUpBmpRowsAreReordered) {
    // 2 x 2, 24-bit, bottom-up: the file's last row is the top row.
    Bytes pixels = {1, 2, 3, 4, 5, 6, 0, 0, 11, 12, 13, 14, 15, 16, 0, 0};
    OwnedImage loaded;
    ASSERT_EQ(LoadBytes(MakeBmp(2, 2, 24, 0, {}, pixels), &loaded.image), 0);
    EXPECT_EQ(loaded.image.format.bitsPerPixel, 24);
    // Two 3-byte pixels take 6 bytes and are padded to 8, so the second row starts at pixels[8].
    EXPECT_EQ(loaded.image.pitch, 8);
    EXPECT_EQ(loaded.image.pixels[0], 11);
    EXPECT_EQ(loaded.image.pixels[8], 1);
    // Negative height: already top-down.
    OwnedImage topDown;
    ASSERT_EQ(LoadBytes(MakeBmp(2, -2, 24, 0, {}, pixels), &topDown.image), 0);
    EXPECT_EQ(topDown.image.pixels[0], 1);
    // The mirror flag reverses each row.
    OwnedImage mirrored;
    ASSERT_EQ(LoadBytes(MakeBmp(2, -2, 24, 0, {}, pixels), &mirrored.image, 1), 0);
    // Pixels trade places but their bytes keep their order: 1 2 3 4 5 6 becomes 4 5 6 1 2 3, so
    // the first byte is 4 and not 6.
    EXPECT_EQ(mirrored.image.pixels[0], 4);
}

TEST_F(ImageFiles, ZeroAlphaBmpSwitch) {
    Bytes pixels = {10, 20, 30, 0, 40, 50, 60, 0};
    Bytes file = MakeBmp(2, 1, 32, 0, {}, pixels);
    OwnedImage plain;
    ASSERT_EQ(LoadBytes(file, &plain.image), 0);
    EXPECT_EQ(plain.image.format.alphaMask, 0xFF000000u);
    EXPECT_EQ(CheckImageAlpha(&plain.image), 2);
    // The switch is a global setting and affects the loads that follow, so this test has to turn
    // it off again at its end.
    SetBmpZeroAlphaAsXRGB(1);
    OwnedImage opaque;
    ASSERT_EQ(LoadBytes(file, &opaque.image), 0);
    EXPECT_EQ(opaque.image.format.alphaMask, 0u);
    // The pixels still take 4 bytes; their top byte has moved from the alpha mask to the unused
    // mask.
    EXPECT_EQ(opaque.image.format.unusedMask, 0xFF000000u);
    // One non-zero alpha keeps ARGB8 even with the switch on.
    Bytes someAlpha = {10, 20, 30, 0, 40, 50, 60, 9};
    // A single alpha of 9 is enough, so the decision depends on the whole picture and cannot be
    // made from the header or the first pixel.
    OwnedImage kept;
    ASSERT_EQ(LoadBytes(MakeBmp(2, 1, 32, 0, {}, someAlpha), &kept.image), 0);
    EXPECT_EQ(kept.image.format.alphaMask, 0xFF000000u);
    SetBmpZeroAlphaAsXRGB(0);
}

TEST_F(ImageFiles, RleBmpsMatchTheIndependentDecoder) {
    if (!HaveConvert()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    Bytes palette;
    for (int i = 0; i < 16; ++i) {
        palette.push_back(uint8_t(i * 16));
        palette.push_back(uint8_t(255 - i * 16));
        palette.push_back(uint8_t(i * 8));
        palette.push_back(0);
    }
    // RLE4, 8 x 3, bottom-up: a run alternating nibbles, an odd literal, a delta, end of line.
    Bytes rle4 = {5, 0x12, 0, 3, 0x34, 0x50, 0, 0,          // row 0: 1 2 1 2 1 | 3 4 5
                  0, 2, 2, 1,                                // move right 2, down 1: to (2, 2)
                  3, 0xF0,                                   // row 2: _ _ F 0 F
                  0, 0, 0, 1};
    std::string path4 = Path("rle4.bmp");
    WriteFileBytes(path4, MakeBmp(8, 3, 4, 2, palette, rle4));
    // RLE8, 6 x 2: a run, a literal of 3 (padded), end of line, a run of a whole row.
    Bytes palette8 = palette;
    // The other 240 entries are filled with zeros, which makes the palette 1024 bytes and the
    // colour count in the header 256.
    palette8.resize(256 * 4, 0);
    // The bottom row reads 7 7 1 2 3 and ends one pixel early, so column 5 is never written by the
    // data. The top row is six times 5. The zero after 1 2 3 is padding and no pixel.
    Bytes rle8 = {2, 7, 0, 3, 1, 2, 3, 0, 0, 0, 6, 5, 0, 1};
    std::string path8 = Path("rle8.bmp");
    WriteFileBytes(path8, MakeBmp(6, 2, 8, 1, palette8, rle8));
    for (const std::string& path : {path4, path8}) {
        SCOPED_TRACE(path);
        Picture reference = Reference(path);
        ASSERT_GT(reference.width, 0);
        OwnedImage loaded;
        ASSERT_EQ(LoadBytes(ReadFileBytes(path), &loaded.image), 0);
        // RLE4 is unpacked to one byte per index, just like RLE8, so both files load in the same
        // format.
        EXPECT_EQ(loaded.image.format.pixelBytes, 1);
        EXPECT_EQ(loaded.image.format.paletteMax, 255);
        ExpectSamePixels(&loaded.image, reference, 0, false);
    }
}

TEST_F(ImageFiles, TgaOrientation) {
    // 2 x 2, 24-bit: descriptor 0x20 is top-down, 0x00 bottom-up, 0x10 right to left.
    Bytes pixels = {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};
    struct Case {
        // The stored order is pixel 1, 2, then 3, 4. Bottom-up puts 3 and 4 on top, right to left
        // swaps each pair, and 0x10 does both, so the top row becomes 4, 3.
        int descriptor;
        uint8_t topLeft, topRight;
    };
    for (Case c : {Case{0x20, 1, 2}, Case{0x00, 3, 4}, Case{0x30, 2, 1}, Case{0x10, 4, 3}}) {
        Bytes file = TgaHeader(2, 0, 0, 0, 2, 2, 24, c.descriptor);
        file.insert(file.end(), pixels.begin(), pixels.end());
        OwnedImage loaded;
        ASSERT_EQ(LoadBytes(file, &loaded.image), 0) << c.descriptor;
        EXPECT_EQ(loaded.image.pixels[0], c.topLeft) << c.descriptor;
        // Pixels are 3 bytes wide, so offset 3 is the first byte of the second pixel in the top
        // row.
        EXPECT_EQ(loaded.image.pixels[3], c.topRight) << c.descriptor;
    }
}

TEST_F(ImageFiles, SixteenBitColourMappedRleTga) {
    if (!HaveConvert()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    // Type 9 with a 16-bit map of 3 entries; a repeat packet and a literal packet; top-down.
    Bytes file = TgaHeader(9, 1, 3, 16, 5, 2, 8, 0x20);
    // Entries are pure red, green and blue at 5 bits each. Bit 15 belongs to no channel, hence the
    // unused mask of 0x8000 checked below.
    for (uint32_t entry : {0x7C00u, 0x03E0u, 0x001Fu}) Put16(file, entry);
    // Unpacked this is 1 1 1 1, then 2 0, then 2 2, then 0 1: ten pixels for 5 x 2. The literal 2
    // 0 starts in the last column of the first row and ends in the second, so the decoder must
    // carry a packet across a row end.
    Bytes packets = {0x83, 1, 0x01, 2, 0, 0x81, 2, 0x01, 0, 1};
    file.insert(file.end(), packets.begin(), packets.end());
    std::string path = Path("map16.tga");
    WriteFileBytes(path, file);
    OwnedImage loaded;
    ASSERT_EQ(LoadBytes(file, &loaded.image), 0);
    EXPECT_EQ(loaded.image.format.pixelBytes, 2);
    EXPECT_EQ(loaded.image.format.unusedMask, 0x8000u);
    // 5-bit channels can be widened in more than one way: a full 31 may become 248 or 255, and a
    // tolerance of 8 allows for that.
    ExpectSamePixels(&loaded.image, Reference(path), 8, false);
}

// A PNG from raw scanlines (filter bytes included by this function).
Bytes MakePng(int width, int height, int bitDepth, int colorType, const Bytes& rows, const Bytes& plte = {},
              const Bytes& trns = {}) {
    // `rows` is compressed just as it is passed, so each scanline in it must already start with
    // its filter byte: a 3 x 2 grey picture is given as 0, three samples, 0, three samples. PLTE
    // and tRNS are left out when empty.
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto chunk = [&](const char* type, const Bytes& data) {
        Bytes body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        uint32_t length = uint32_t(data.size());
        png.push_back(uint8_t(length >> 24));
        png.push_back(uint8_t(length >> 16));
        png.push_back(uint8_t(length >> 8));
        png.push_back(uint8_t(length));
        png.insert(png.end(), body.begin(), body.end());
        // The checksum covers the type and the data but not the length, which is why the two are
        // first joined in `body`.
        uint32_t crc = uint32_t(crc32(0, body.data(), uInt(body.size())));
        for (int shift = 24; shift >= 0; shift -= 8) png.push_back(uint8_t(crc >> shift));
    };
    Bytes ihdr;
    for (uint32_t v : {uint32_t(width), uint32_t(height)})
        for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(uint8_t(v >> shift));
    // The three zeros choose the standard compression, the standard filter method and no
    // interlacing.
    ihdr.insert(ihdr.end(), {uint8_t(bitDepth), uint8_t(colorType), 0, 0, 0});
    chunk("IHDR", ihdr);
    // The order matters: both chunks must come before IDAT, and tRNS after the palette it refers
    // to.
    if (!plte.empty()) chunk("PLTE", plte);
    if (!trns.empty()) chunk("tRNS", trns);
    // compressBound gives the largest size that can be needed, and compress then puts the real one
    // in `size`. Without the resize after it, unused buffer bytes would end up in the IDAT chunk.
    uLongf size = compressBound(uLong(rows.size()));
    Bytes compressed(size);
    compress(compressed.data(), &size, rows.data(), uLong(rows.size()));
    compressed.resize(size);
    chunk("IDAT", compressed);
    chunk("IEND", {});
    return png;
}

// Leaves a pattern in the stack below the caller, where the next call's locals will lie.
__attribute__((noinline)) void DirtyTheStack() {
    // volatile stops the compiler from dropping writes that nobody reads, and noinline gives the
    // array a frame of its own, which is released on return with its contents left behind.
    volatile uint8_t area[256 * 1024];
    for (size_t i = 0; i < sizeof(area); ++i) area[i] = uint8_t(0xA5 ^ i);
}

// The PNG decoder alone, over a stack left dirty (in the chain, the decoders before it zero
// records of their own where its locals will lie).
int LoadPngOverADirtyStack(const Bytes& bytes, BASEIMAGE* image) {
    // Calls LoadPng directly, with the parameter record and stream set up by hand, so that no
    // other decoder runs first.
    ImageLoadParams params{};
    MemoryStream* stream = CreateMemoryStream(bytes.data(), int64_t(bytes.size()));
    params.stream = {&MemoryStreamOps, stream};
    // Has to be the last call before LoadPng: anything between the two could overwrite part of the
    // pattern.
    DirtyTheStack();
    int result = LoadPng(&params, image, 0);
    // The result is kept first, so the stream is closed whether the load worked or not.
    MemoryStreamOps.close(stream);
    return result;
}

TEST_F(ImageFiles, PngTransparencyRules) {
    // Grey with tRNS level 128: alpha 0 exactly on the 128 pixels.
    Bytes grey = {0, 127, 128, 129, 0, 128, 0, 255};
    OwnedImage g;
    // The key is a 16-bit number, high byte first, even for 8-bit pictures, so {0, 128} means
    // level 128.
    ASSERT_EQ(LoadBytes(MakePng(3, 2, 8, 0, grey, {}, {0, 128}), &g.image), 0);
    EXPECT_EQ(g.image.format.alphaMask, 0xFF000000u);
    // Grey with a key is loaded as four bytes a pixel, because one grey byte has no room for
    // alpha. Rows take 3 * 4 = 12 bytes without padding, so p[3] is the first pixel of the second
    // row.
    const uint32_t* p = reinterpret_cast<const uint32_t*>(g.image.pixels);
    EXPECT_EQ(p[0], 0xFF7F7F7Fu);
    EXPECT_EQ(p[1], 0x00808080u);
    EXPECT_EQ(p[2], 0xFF818181u);
    EXPECT_EQ(p[3], 0x00808080u);

    // Palette of 16 whose tRNS covers 3 entries: entries 3-15 are opaque.
    Bytes plte;
    for (int i = 0; i < 16; ++i) plte.insert(plte.end(), {uint8_t(i * 10), uint8_t(i), uint8_t(255 - i)});
    OwnedImage pal;
    ASSERT_EQ(LoadBytes(MakePng(2, 1, 8, 3, {0, 1, 4}, plte, {0, 50, 100}), &pal.image), 0);
    // The picture stays one index byte per pixel. The alpha mask describes the palette entries,
    // which hold the values 0, 50 and 100 from tRNS.
    EXPECT_EQ(pal.image.format.pixelBytes, 1);
    EXPECT_EQ(pal.image.format.alphaMask, 0xFF000000u);
    EXPECT_EQ(pal.image.format.palette[1].alpha, 50);
    EXPECT_EQ(pal.image.format.palette[2].alpha, 100);
    for (int i = 3; i < 16; ++i) EXPECT_EQ(pal.image.format.palette[i].alpha, 255) << i;
    EXPECT_EQ(pal.image.format.palette[4].red, 40);
    EXPECT_EQ(pal.image.pixels[1], 4);

    // Entries past PLTE's count are opaque black, never whatever the stack held.
    for (bool withTrns : {false, true}) {
        SCOPED_TRACE(withTrns ? "with tRNS" : "without tRNS");
        Bytes four;
        for (int i = 0; i < 4; ++i) four.insert(four.end(), {uint8_t(200 + i), uint8_t(100 + i), uint8_t(50 + i)});
        OwnedImage beyond;
        // Pixel 0 uses index 2, which the palette has; pixel 1 uses index 9, beyond its four
        // entries. With tRNS, entries 0 and 1 get alpha 0 and 60.
        Bytes png = MakePng(2, 1, 8, 3, {0, 2, 9}, four, withTrns ? Bytes{0, 60} : Bytes{});
        ASSERT_EQ(LoadPngOverADirtyStack(png, &beyond.image), 0);
        for (int i = 4; i < 256; ++i) {
            const auto& entry = beyond.image.format.palette[i];
            ASSERT_EQ(entry.red | entry.green | entry.blue, 0) << i;
            // Alpha is checked just for the file with tRNS; without it the test makes no claim
            // about the entries' alpha.
            if (withTrns) {
                ASSERT_EQ(entry.alpha, 255) << i;
            }
        }
        int rgba[4];
        ReadPixel(&beyond.image, 1, 0, &rgba[0], &rgba[1], &rgba[2], &rgba[3]);
        EXPECT_EQ(rgba[0] | rgba[1] | rgba[2], 0);
        if (withTrns) {
            EXPECT_EQ(rgba[3], 255);
        }
        ReadPixel(&beyond.image, 0, 0, &rgba[0], &rgba[1], &rgba[2], &rgba[3]);
        // Entry 2 was written with red 200 + 2, which shows that clearing the upper entries did
        // not disturb the real ones.
        EXPECT_EQ(rgba[0], 202);
    }

    // RGB with tRNS: alpha 0 where the pixel equals the key colour.
    OwnedImage rgb;
    // For colour pictures the key is three 16-bit samples, here 4, 5, 6. A pixel must match in all
    // three to become transparent.
    ASSERT_EQ(LoadBytes(MakePng(2, 1, 8, 2, {0, 1, 2, 3, 4, 5, 6}, {}, {0, 4, 0, 5, 0, 6}), &rgb.image), 0);
    const uint32_t* q = reinterpret_cast<const uint32_t*>(rgb.image.pixels);
    EXPECT_EQ(q[0], 0xFF010203u);
    EXPECT_EQ(q[1], 0x00040506u);

    // 16-bit grey: the key compares by the high byte that is kept.
    Bytes grey16 = {0, 0x12, 0x34, 0x12, 0xFF, 0x13, 0x00};
    OwnedImage g16;
    ASSERT_EQ(LoadBytes(MakePng(3, 1, 16, 0, grey16, {}, {0x12, 0x00}), &g16.image), 0);
    const uint32_t* r = reinterpret_cast<const uint32_t*>(g16.image.pixels);
    // The samples are 0x1234 and 0x12FF and the key is 0x1200. Neither equals the key in full, but
    // both share its high byte 0x12 and become transparent; 0x1300 stays opaque.
    EXPECT_EQ(r[0], 0x00121212u);
    EXPECT_EQ(r[1], 0x00121212u);
    EXPECT_EQ(r[2], 0xFF131313u);

    // Grey below 8 bits is scaled to the full range.
    OwnedImage g1;
    // 0xA0 is binary 1010 0000, so the three pixels are 1, 0, 1 and should read as 255, 0, 255.
    // The leftover five bits are ignored.
    ASSERT_EQ(LoadBytes(MakePng(3, 1, 1, 0, {0, 0xA0}), &g1.image), 0);
    int value;
    ReadPixel(&g1.image, 0, 0, &value, nullptr, nullptr, nullptr);
    EXPECT_EQ(value, 255);
    ReadPixel(&g1.image, 1, 0, &value, nullptr, nullptr, nullptr);
    EXPECT_EQ(value, 0);
}

// A DDS header (without the magic's data) with the given pixel format fields.
Bytes MakeDds(int width, int height, uint32_t flags, uint32_t pfFlags, uint32_t fourCC, uint32_t bits,
              const uint32_t masks[4], uint32_t caps, uint32_t caps2, uint32_t mips, uint32_t pitch = 0) {
    // Magic and header take 4 + 124 = 128 bytes, and callers append the pixel data, or the DX10
    // extension, right behind them. Height is stored before width. A null `masks` writes four
    // zeros.
    Bytes b = {'D', 'D', 'S', ' '};
    Put32(b, 124);
    Put32(b, flags);
    Put32(b, uint32_t(height));
    Put32(b, uint32_t(width));
    Put32(b, pitch);
    Put32(b, 0);
    Put32(b, mips);
    for (int i = 0; i < 11; ++i) Put32(b, 0);
    Put32(b, 32);
    Put32(b, pfFlags);
    Put32(b, fourCC);
    Put32(b, bits);
    for (int i = 0; i < 4; ++i) Put32(b, masks ? masks[i] : 0);
    Put32(b, caps);
    Put32(b, caps2);
    Put32(b, 0);
    Put32(b, 0);
    Put32(b, 0);
    return b;
}

// Packs the first character into the lowest byte, so Put32 writes the four in reading order. The
// text must have at least four characters.
uint32_t Code(const char* four) { return uint32_t(four[0]) | uint32_t(four[1]) << 8 | uint32_t(four[2]) << 16 | uint32_t(four[3]) << 24; }

TEST_F(ImageFiles, DdsVariants) {
    // DX10 with format 98: BC7, kept compressed.
    Bytes bc7 = MakeDds(8, 4, 0x1007, 4, Code("DX10"), 0, nullptr, 0x1000, 0, 0);
    // The DX10 code announces 20 more bytes after the header: the format number and the four words
    // added by the next line.
    Put32(bc7, 98);
    for (int i = 0; i < 4; ++i) Put32(bc7, 0);
    // 8 x 4 pixels are two blocks of 16 bytes each, which is the 32 that ImageDataSize must
    // report.
    bc7.resize(bc7.size() + 2 * 16, 0xAB);
    OwnedImage b7;
    ASSERT_EQ(LoadBytes(bc7, &b7.image), 0);
    EXPECT_EQ(b7.image.format.blockFormat, 6);
    // Blocks have no rows of pixels, so the pitch is 0. This kind can be kept as it is but not
    // unpacked, hence the -1 from DecompressBlockImage below.
    EXPECT_EQ(b7.image.pitch, 0);
    EXPECT_EQ(ImageDataSize(&b7.image), 32);
    EXPECT_EQ(DecompressBlockImage(&b7.image, 1), -1);
    // Other DX10 formats are refused.
    Bytes other = MakeDds(8, 4, 0x1007, 4, Code("DX10"), 0, nullptr, 0x1000, 0, 0);
    Put32(other, 71);
    for (int i = 0; i < 4; ++i) Put32(other, 0);
    other.resize(other.size() + 32, 0);
    BASEIMAGE refused{};
    EXPECT_EQ(LoadBytes(other, &refused), -1);

    // A Direct3D format number: four half floats, a cube map of six 1 x 1 faces.
    Bytes cube = MakeDds(1, 1, 0x1007, 4, 113, 0, nullptr, 0x1008, 0xFE00, 0);
    // Each face is one pixel of red 1.0, green 0.5, blue 0 and alpha 1.0, written as 16-bit
    // floats. 0.5 * 255 is 127.5 and is cut to the 127 expected below.
    for (int face = 0; face < 6; ++face)
        for (uint16_t h : {uint16_t(0x3C00), uint16_t(0x3800), uint16_t(0), uint16_t(0x3C00)}) Put16(cube, h);
    OwnedImage c;
    ASSERT_EQ(LoadBytes(cube, &c.image), 0);
    EXPECT_EQ(c.image.cubeMap, 6);
    EXPECT_EQ(c.image.format.channels, 4);
    EXPECT_EQ(c.image.format.isFloat, 1);
    int red, green;
    ReadPixel(&c.image, 0, 0, &red, &green, nullptr, nullptr);
    EXPECT_EQ(red, 255);
    EXPECT_EQ(green, 127);

    // Plain mip levels: a chain cut short keeps the levels that are there.
    const uint32_t argb[4] = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    Bytes mips = MakeDds(4, 4, 0x21007, 0x41, 0, 32, argb, 0x401008, 0, 3);
    // The levels need 64, 16 and 4 bytes. Just 2 bytes of the third are present, so it is dropped
    // and two levels remain.
    mips.resize(mips.size() + 64 + 16 + 2, 0x11);
    OwnedImage m;
    ASSERT_EQ(LoadBytes(mips, &m.image), 0);
    EXPECT_EQ(m.image.mipLevels, 2);
    // ... but not without the first level.
    Bytes short1 = MakeDds(4, 4, 0x21007, 0x41, 0, 32, argb, 0x401008, 0, 3);
    // 4 bytes short of the 64 the first level needs.
    short1.resize(short1.size() + 60);
    BASEIMAGE none{};
    EXPECT_EQ(LoadBytes(short1, &none), -1);
    // A pitch smaller than a row is refused.
    Bytes narrow = MakeDds(4, 1, 0x100F, 0x41, 0, 32, argb, 0x1000, 0, 0, 8);
    // A row of four 32-bit pixels takes 16 bytes and the header says 8. All 16 bytes are present,
    // so the pitch is the reason for the refusal and not the amount of data.
    narrow.resize(narrow.size() + 16);
    EXPECT_EQ(LoadBytes(narrow, &none), -1);
}

TEST_F(ImageFiles, BgraRaw) {
    // The layout is the four letters, one word with the bits of each channel, width, height and
    // then packed pixels, 16 header bytes in all.
    Bytes raw = {'B', 'G', 'R', 'A'};
    Put32(raw, 0x08080808);
    Put32(raw, 2);
    Put32(raw, 1);
    raw.insert(raw.end(), {1, 2, 3, 4, 5, 6, 7, 8});
    OwnedImage eight;
    ASSERT_EQ(LoadBytes(raw, &eight.image), 0);
    EXPECT_EQ(eight.image.pitch, 8);
    EXPECT_EQ(eight.image.pixels[5], 6);
    EXPECT_EQ(eight.image.format.alphaMask, 0xFF000000u);

    Bytes wide = {'B', 'G', 'R', 'A'};
    Put32(wide, 0x10101010);
    Put32(wide, 1);
    Put32(wide, 1);
    // 16-bit samples are cut to their high byte, with no rounding: 0x00FF becomes 0x00 and 0xFF00
    // becomes 0xFF.
    for (uint32_t v : {0x1234u, 0xABCDu, 0x00FFu, 0xFF00u}) Put16(wide, v);
    OwnedImage sixteen;
    ASSERT_EQ(LoadBytes(wide, &sixteen.image), 0);
    EXPECT_EQ(sixteen.image.pixels[0], 0x12);
    EXPECT_EQ(sixteen.image.pixels[1], 0xAB);
    EXPECT_EQ(sixteen.image.pixels[2], 0x00);
    EXPECT_EQ(sixteen.image.pixels[3], 0xFF);

    Bytes bad = raw;
    // 12 bits in each channel is a depth other than the two accepted above, 8 and 16.
    bad[4] = bad[5] = bad[6] = bad[7] = 0x0C;
    BASEIMAGE refused{};
    EXPECT_EQ(LoadBytes(bad, &refused), -1);
    Bytes truncated(raw.begin(), raw.end() - 1);
    EXPECT_EQ(LoadBytes(truncated, &refused), -1);
}

TEST_F(ImageFiles, JpegExif) {
    if (!HaveConvert()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    Bytes jpeg = ReadFileBytes(Make("source.pam", "-alpha off -strip", "JPEG:plain.jpg"));
    ASSERT_GT(jpeg.size(), 4u);
    // The six-byte "Exif" mark, then the smallest TIFF header: "II" for low byte first, the number
    // 42, and 8 as the offset of the first directory. 14 bytes in all.
    Bytes exif = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0};
    // Start of image, then an APP1 marker. Its length is stored high byte first and counts its own
    // two bytes, so 14 bytes of data give 16.
    Bytes withExif = {0xFF, 0xD8, 0xFF, 0xE1, 0, uint8_t(exif.size() + 2)};
    withExif.insert(withExif.end(), exif.begin(), exif.end());
    // Skips the start marker of the original file, since `withExif` already begins with one.
    withExif.insert(withExif.end(), jpeg.begin() + 2, jpeg.end());

    auto readExif = [](const Bytes& bytes, uint8_t* dest, int size) {
        MemoryStream memory = {bytes.data(), int64_t(bytes.size()), 0, 0};
        ImageLoadParams params{};
        params.stream = {&MemoryStreamOps, &memory};
        return ReadJpegExif(&params, dest, size);
    };
    uint8_t copy[64] = {};
    EXPECT_EQ(readExif(withExif, copy, sizeof(copy)), int(exif.size()));
    EXPECT_EQ(std::memcmp(copy, exif.data(), exif.size()), 0);
    // Without a buffer the call just reports the size, so a caller can ask first and allocate
    // afterwards. A file without the marker gives -1, not 0.
    EXPECT_EQ(readExif(withExif, nullptr, 0), int(exif.size()));
    EXPECT_EQ(readExif(jpeg, copy, sizeof(copy)), -1);
    // The image still loads with the marker in front.
    OwnedImage loaded;
    EXPECT_EQ(LoadBytes(withExif, &loaded.image), 0);
}

TEST_F(ImageFiles, LoadWithAlphaFromMemory) {
    Bytes pixels = {10, 20, 30, 40, 50, 60, 0, 0};
    Bytes main = MakeBmp(2, 1, 24, 0, {}, pixels);
    // The result tells how much was loaded: 0 for both images, 1 for the main image without alpha,
    // -1 when the main one failed. With 0 and 1 the main image belongs to the caller and must be
    // freed.
    BASEIMAGE image{}, alpha{};
    EXPECT_EQ(LoadBaseImageWithAlpha(nullptr, main.data(), int64_t(main.size()), 1, nullptr, main.data(),
                                     int64_t(main.size()), 1, &image, &alpha, 0),
              0);
    EXPECT_NE(alpha.pixels, nullptr);
    FreeBaseImage(&alpha);
    FreeBaseImage(&image);
    Bytes junk = {1, 2, 3};
    EXPECT_EQ(LoadBaseImageWithAlpha(nullptr, main.data(), int64_t(main.size()), 1, nullptr, junk.data(), 3, 1, &image,
                                     &alpha, 0),
              1);
    FreeBaseImage(&image);
    EXPECT_EQ(LoadBaseImageWithAlpha(nullptr, main.data(), int64_t(main.size()), 1, nullptr, nullptr, 0, 7, &image,
                                     &alpha, 0),
              1);
    FreeBaseImage(&image);
    // A good alpha image does not save a broken main one: the whole call fails and nothing is left
    // here to free.
    EXPECT_EQ(LoadBaseImageWithAlpha(nullptr, junk.data(), 3, 1, nullptr, main.data(), int64_t(main.size()), 1, &image,
                                     &alpha, 0),
              -1);
}

// CMYK as the common writers store it: inverted, with the Adobe marker (libjpeg adds it).
TEST_F(ImageFiles, CmykJpegMatchesTheIndependentDecoder) {
    if (!HaveConvert()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    const int w = 19, h = 7;
    std::string path = Path("cmyk.jpg");
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    jpeg_compress_struct info;
    jpeg_error_mgr error;
    // The error handler must be in place before jpeg_create_compress, which already reports
    // problems through it.
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = w;
    info.image_height = h;
    info.input_components = 4;
    info.in_color_space = JCS_CMYK;
    // Derives its settings from the input colour space, so that field has to be set first. The
    // quality call comes after it, or the defaults would replace it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 95, TRUE);
    jpeg_start_compress(&info, TRUE);
    Bytes row(w * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w * 4; ++x) row[x] = uint8_t((x * 13 + y * 40) % 256);
        JSAMPROW line = row.data();
        jpeg_write_scanlines(&info, &line, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::fclose(file);
    OwnedImage loaded;
    ASSERT_EQ(LoadBytes(ReadFileBytes(path), &loaded.image), 0);
    EXPECT_EQ(loaded.image.format.pixelBytes, 3);
    // 19 * 3 = 57: these rows are packed, with no padding to 4 bytes as BMP rows have.
    EXPECT_EQ(loaded.image.pitch, w * 3);
    // The option makes convert turn its CMYK reading into RGB, so that the same kind of values are
    // compared.
    ExpectSamePixels(&loaded.image, Reference(path, "-colorspace sRGB"), 2, false);
}

// Block-compressed DDS files of pseudo-random blocks cover both BC1 modes and every index.
TEST_F(ImageFiles, RandomBlockDdsMatchesTheIndependentDecoder) {
    if (!HaveConvert()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    struct Case {
        const char* code;
        int blockBytes;
        bool alpha;
    };
    // A fixed start gives the same files on each run. The seed runs on from case to case, so the
    // three files hold different data.
    uint32_t seed = 99;
    for (Case c : {Case{"DXT1", 8, false}, Case{"DXT3", 16, true}, Case{"DXT5", 16, true}}) {
        SCOPED_TRACE(c.code);
        const int w = 16, h = 12;
        Bytes file = MakeDds(w, h, 0x81007, 4, Code(c.code), 0, nullptr, 0x1000, 0, 0);
        // 16 x 12 pixels are 4 * 3 = 12 blocks: 96 bytes for DXT1 and 192 for the other two. Each
        // byte is the top one of the generator, whose low bits repeat after a short cycle.
        for (int i = 0; i < (w / 4) * (h / 4) * c.blockBytes; ++i) {
            seed = seed * 1664525 + 1013904223;
            file.push_back(uint8_t(seed >> 24));
        }
        std::string path = Path(std::string("random-") + c.code + ".dds");
        WriteFileBytes(path, file);
        OwnedImage loaded;
        ASSERT_EQ(LoadBytes(file, &loaded.image), 0);
        // DXT1 transparent texels: compare colours only where the reference is opaque.
        ExpectSamePixels(&loaded.image, Reference(path), 2, c.alpha);
    }
}

// ============================================================================================
// files and archives
// ============================================================================================
std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

qvapack::PackEntry ArchiveFile(const std::string& path, const Bytes& data) {
    qvapack::PackEntry entry;
    entry.path = path;
    entry.data = data;
    return entry;
}

TEST_F(ImageFiles, LoadsFromFilesAndArchives) {
    Bytes pixels = {1, 2, 3, 4, 5, 6, 0, 0, 11, 12, 13, 14, 15, 16, 0, 0};
    Bytes bmp = MakeBmp(2, 2, 24, 0, {}, pixels);
    // Each byte is 0x80, a value the main picture does not contain, so a mix-up of the two images
    // would show.
    Bytes alphaBmp = MakeBmp(2, 2, 24, 0, {}, Bytes(16, 0x80));
    WriteFileBytes(Path("loose.bmp"), bmp);
    WriteFileBytes(Path("loose_a.bmp"), alphaBmp);

    OwnedImage loose;
    ASSERT_EQ(LoadBaseImage(Wide(Path("loose.bmp")).c_str(), nullptr, 0, 0, 0, 0, &loose.image), 0);
    EXPECT_EQ(loose.image.pixels[0], 11);
    OwnedImage narrow;
    ASSERT_EQ(LoadBaseImageNarrow(Path("loose.bmp").c_str(), nullptr, 0, 0, 0, 0, &narrow.image), 0);
    EXPECT_EQ(narrow.image.width, 2);
    BASEIMAGE missing{};
    EXPECT_EQ(LoadBaseImage(Wide(Path("absent.bmp")).c_str(), nullptr, 0, 0, 0, 0, &missing), -1);
    BASEIMAGE format{};
    ASSERT_EQ(LoadBaseImageFormat(Wide(Path("loose.bmp")).c_str(), nullptr, 0, 0, &format), 0);
    EXPECT_EQ(format.pixels, nullptr);
    EXPECT_EQ(format.height, 2);

    // The alpha image named after the main one: loose.bmp -> loose_a.bmp.
    BASEIMAGE image{}, alpha{};
    // With neither a name nor data for the alpha image, its name is derived from the main one.
    EXPECT_EQ(LoadBaseImageWithAlpha(Wide(Path("loose.bmp")).c_str(), nullptr, 0, 0, nullptr, nullptr, 0, 0, &image,
                                     &alpha, 0),
              0);
    EXPECT_EQ(alpha.pixels[0], 0x80);
    FreeBaseImage(&image);
    FreeBaseImage(&alpha);

    // Inside an archive beside the directory: PACK.qva holds PACK/tex.bmp and its alpha image;
    // tex2.bmp has no alpha image anywhere.
    Bytes archive;
    std::string error;
    ASSERT_TRUE(qvapack::BuildArchive({ArchiveFile("tex.bmp", bmp), ArchiveFile("tex_a.bmp", alphaBmp),
                                       ArchiveFile("tex2.bmp", bmp)},
                                      qvapack::PackOptions{}, &archive, &error))
        << error;
    WriteFileBytes(Path("PACK.qva"), archive);
    // The path runs through PACK as if it were a directory, though on disk there is just PACK.qva
    // beside it. The final 1 mirrors both images, so the top row 11 12 13 14 15 16 starts with 14.
    EXPECT_EQ(LoadBaseImageWithAlpha(Wide(Path("PACK/tex.bmp")).c_str(), nullptr, 0, 0, nullptr, nullptr, 0, 0, &image,
                                     &alpha, 1),
              0);
    EXPECT_EQ(image.pixels[0], 14);  // the top row, mirrored
    EXPECT_EQ(alpha.width, 2);
    FreeBaseImage(&image);
    FreeBaseImage(&alpha);
    EXPECT_EQ(LoadBaseImageWithAlpha(Wide(Path("PACK/tex2.bmp")).c_str(), nullptr, 0, 0, nullptr, nullptr, 0, 0,
                                     &image, &alpha, 0),
              1);
    FreeBaseImage(&image);
}

// ============================================================================================
// broken input
// ============================================================================================
TEST_F(ImageFiles, DeclaredSizesBeyondTheDataAreRefused) {
    // Headers that claim far more pixels than the file holds, or more than an int can count.
    struct Case {
        const char* name;
        Bytes file;
    };
    // The size claimed is 32768 * 32768 * 4 = 2^32 bytes, one more than 32 bits can hold, while
    // the single packet covers 128 pixels.
    Bytes hugeTga = TgaHeader(10, 0, 0, 0, 32768, 32768, 32, 0);
    hugeTga.insert(hugeTga.end(), {0xFF, 1, 2, 3, 4});
    Bytes hugeBgra = {'B', 'G', 'R', 'A'};
    Put32(hugeBgra, 0x08080808);
    Put32(hugeBgra, 0x7FFFFFFF);
    Put32(hugeBgra, 0x7FFFFFFF);
    const uint32_t argb[4] = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    // The first level is there in full, 64 bytes. A cut chain with a sensible count loads, as
    // DdsVariants shows, so here the count itself must be refused.
    Bytes manyMips = MakeDds(4, 4, 0x21007, 0x41, 0, 32, argb, 0x401008, 0, 0xFFFFFFFF);
    manyMips.resize(manyMips.size() + 64);
    // A DXT5 cube map whose face size times six wraps round 64 bits to about 1.3 MB, followed
    // by that many bytes.
    Bytes wrappingCube = MakeDds(2147310264, 1431771364, 0x1007, 4, Code("DXT5"), 0, nullptr, 0x1008, 0xFE00, 0);
    // The sides give 536827566 x 357942841 blocks. Times 16 bytes and six faces this is 2^64 +
    // 1328960, so a product kept in 64 bits would match the data appended here exactly, and a
    // plain comparison of sizes would accept the file.
    wrappingCube.resize(wrappingCube.size() + 1328960, 0);
    const Case cases[] = {
        {"dds cube map whose size wraps", wrappingCube},
        {"bmp 100000 x 100000", MakeBmp(100000, 100000, 24, 0, {}, Bytes(16, 0))},
        {"bmp rows beyond the data", MakeBmp(64, 64, 24, 0, {}, Bytes(100, 0))},
        {"bmp negative width", MakeBmp(-4, 4, 24, 0, {}, Bytes(64, 0))},
        {"tga 32768 x 32768 x 4", hugeTga},
        {"bgra 2^31 x 2^31", hugeBgra},
        {"dds 2^32 mip levels", manyMips},
    };
    for (const Case& c : cases) {
        BASEIMAGE image{};
        EXPECT_EQ(LoadBytes(c.file, &image), -1) << c.name;
        // A refused load must leave no pixels behind, which is why these images are not freed.
        EXPECT_EQ(image.pixels, nullptr) << c.name;
    }

    // Decompression sizes its output in 64 bits: sides whose ARGB8 rows or faces leave the int
    // range are refused before a block is read.
    uint8_t blocks[64] = {};
    // An ARGB8 row takes 4 bytes a pixel: 600000000 * 4 = 2400000000 is more than the largest int,
    // 2147483647.
    for (int width : {600000000, 0x7FFFFFFC}) {
        BASEIMAGE block{};
        MakeARGB8Format(&block.format);
        block.format.blockFormat = 5;
        block.width = width;
        block.height = 4;
        block.cubeMap = 6;
        // The pixels are an array on the stack, so this record must not go into an OwnedImage,
        // which would try to free them. 64 bytes are far fewer than the sides claim, so the
        // refusal has to come before the blocks are read.
        block.pixels = blocks;
        EXPECT_EQ(DecompressBlockImage(&block, 0), -1) << width;
        // On failure the image keeps its old pixels, so the caller still owns what it passed in.
        EXPECT_EQ(block.pixels, blocks);
    }
}

// The fuzz target's seeds: one small file per format and variant.
std::vector<std::string> SeedFiles() {
    // A directory that cannot be opened gives an empty list, which the test's minimum count turns
    // into a failure. Names with a leading dot, "." and ".." among them, are left out.
    std::string directory = qvtest::SourceFile("fuzz/seeds/fuzz_image");
    std::vector<std::string> files;
    if (DIR* dir = opendir(directory.c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') files.push_back(directory + "/" + entry->d_name);
        closedir(dir);
    }
    // readdir returns names in no fixed order; sorting makes every run go through the files alike.
    std::sort(files.begin(), files.end());
    return files;
}

// Truncated and damaged copies of a file of every format either load or are refused; none may
// read or write out of bounds (the sanitizer build checks that).
TEST_F(ImageFiles, DamagedFilesNeverCrash) {
    std::vector<std::string> files = SeedFiles();
    ASSERT_GE(files.size(), 7u);
    // Damaged headers may claim large pictures; a small bound keeps their decoding quick.
    const int64_t savedLimit = g_BaseImageState.maxImageBytes;
    // 1 MiB. The limit is a global, so the old value is kept and put back at the end of the test.
    g_BaseImageState.maxImageBytes = 1 << 20;
    for (const std::string& path : files) {
        Bytes bytes = ReadFileBytes(path);
        ASSERT_FALSE(bytes.empty()) << path;
        // Seeds named "damaged-..." are faults once found; they must be refused, the rest load.
        const bool damagedSeed = path.find("/damaged-") != std::string::npos;
        OwnedImage intact;
        EXPECT_EQ(LoadBytes(bytes, &intact.image), damagedSeed ? -1 : 0) << path;
        // Covers cuts inside the header, within the data and just before the last byte. The fixed
        // cuts may exceed a very small file, hence the std::min below.
        for (size_t cut : {size_t(1), size_t(8), size_t(20), bytes.size() / 3, bytes.size() / 2, bytes.size() - 1}) {
            Bytes truncated(bytes.begin(), bytes.begin() + std::min(cut, bytes.size()));
            BASEIMAGE image{};
            if (LoadBytes(truncated, &image) == 0) FreeBaseImage(&image);
        }
        // Starting anew for each file makes its damage depend on its own bytes alone, so adding a
        // seed file does not change what happens to the others.
        uint32_t seed = 12345;
        for (int round = 0; round < 20; ++round) {
            Bytes damaged = bytes;
            for (int i = 0; i < 6; ++i) {
                seed = seed * 1103515245 + 12345;
                // The first ten rounds hit the first 128 bytes, where the headers lie; the other
                // ten hit the whole file. Position and new value come from different bits of the
                // same number.
                size_t at = (seed >> 8) % std::min<size_t>(damaged.size(), round < 10 ? 128 : damaged.size());
                damaged[at] = uint8_t(seed >> 24);
            }
            BASEIMAGE image{};
            if (LoadBytes(damaged, &image) == 0) FreeBaseImage(&image);
        }
    }
    g_BaseImageState.maxImageBytes = savedLimit;
}

TEST_F(ImageFiles, UnknownDataAndMakeDibAreRefused) {
    Bytes junk(64, 0x5A);
    BASEIMAGE image{};
    EXPECT_EQ(LoadBytes(junk, &image), -1);
    EXPECT_EQ(LoadBytes({}, &image), -1);
    Bytes pixels = {1, 2, 3, 0};
    Bytes bmp = MakeBmp(1, 1, 24, 0, {}, pixels);
    // Starts non-null so that the check for nullptr proves the refused call cleared it.
    void* info = &image;
    EXPECT_EQ(LoadBaseImage(nullptr, bmp.data(), int64_t(bmp.size()), 1, 1, 0, &image, &info, nullptr), -1);
    EXPECT_EQ(info, nullptr);
    // Layouts handed to the operating system elsewhere: other compressions and depths.
    for (Bytes refused : {MakeBmp(1, 1, 24, 4, {}, pixels), MakeBmp(1, 1, 24, 3, {}, pixels, Bytes(12, 0xFF)),
                          MakeBmp(1, 1, 2, 0, Bytes(16, 0), pixels), MakeBmp(1, 1, 64, 0, {}, Bytes(8, 0))})
        EXPECT_EQ(LoadBytes(refused, &image), -1);
}

// Bit-field layouts without a format of their own become R8G8B8 through their masks.
TEST_F(ImageFiles, OtherBitFieldLayoutsConvertThroughTheirMasks) {
    auto masks = [](uint32_t r, uint32_t g, uint32_t b) {
        Bytes bytes;
        for (uint32_t m : {r, g, b}) Put32(bytes, m);
        return bytes;
    };
    struct Case {
        const char* name;
        int bits;
        Bytes masks;
        std::vector<uint32_t> pixels;  // two pixels, bottom row only (1 high)
        int expected[2][3];            // red, green, blue
    };
    // Channels of 4 bits move into the top of the byte, so 15 becomes 240 and 8 becomes 128.
    // Channels of 10 bits lose their two lowest bits, so 1023 becomes 255 and 511 becomes 127.
    const Case cases[] = {
        {"ARGB4444", 16, masks(0x0F00, 0x00F0, 0x000F), {0xF0F8, 0x7ACE}, {{0, 240, 128}, {160, 192, 224}}},
        {"A2R10G10B10", 32, masks(0x3FF00000, 0xFFC00, 0x3FF), {0xFFF00000u, 0x000FFDFFu}, {{255, 0, 0}, {0, 255, 127}}},
        {"blue mask with a gap", 16, masks(0xF000, 0x0F00, 0x0055), {0xF055, 0x0F00}, {{240, 0, 255}, {0, 240, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data;
        // Picks the writer by pixel size. Two pixels make 4 or 8 bytes, so the padding loop after
        // it has nothing to add for the cases listed.
        for (uint32_t p : c.pixels) c.bits == 16 ? Put16(data, p) : Put32(data, p);
        while (data.size() % 4) data.push_back(0);
        OwnedImage loaded;
        ASSERT_EQ(LoadBytes(MakeBmp(2, 1, c.bits, 3, {}, data, c.masks), &loaded.image), 0);
        EXPECT_EQ(loaded.image.format.pixelBytes, 3);
        EXPECT_EQ(loaded.image.format.redMask, 0xFF0000u);
        // The file's rows are 4 or 8 bytes long, but the converted row is two 3-byte pixels padded
        // from 6 to 8, whatever the source depth.
        EXPECT_EQ(loaded.image.pitch, 8);
        for (int x = 0; x < 2; ++x) {
            int rgb[3];
            ReadPixel(&loaded.image, x, 0, &rgb[0], &rgb[1], &rgb[2], nullptr);
            EXPECT_EQ(std::vector<int>(rgb, rgb + 3), std::vector<int>(c.expected[x], c.expected[x] + 3)) << x;
        }
        BASEIMAGE format{};
        Bytes file = MakeBmp(2, 1, c.bits, 3, {}, data, c.masks);
        ASSERT_EQ(LoadBaseImageFormat(nullptr, file.data(), int64_t(file.size()), 1, &format), 0);
        // Format-only mode must name the format after conversion, not the 2 or 4 bytes a pixel has
        // in the file.
        EXPECT_EQ(format.format.pixelBytes, 3);
    }
}

}  // namespace
