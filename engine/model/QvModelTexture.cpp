// Model textures: each texture's colour and alpha files read from the model's folder, decoded
// into base images, prepared (height map to normal map, power-of-two sizes, vertical flip) and
// made into a graph.
#include <cmath>
#include <cstring>

#include "engine/core/QvAsyncLoad.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/core/QvThread.h"
#include "engine/file/QvFile.h"
#include "engine/graphics/QvGraph.h"
#include "engine/graphics/QvGraphicsEngine.h"
#include "engine/image/QvBaseImage.h"
#include "engine/model/QvModelLocal.h"
#include "engine/movie/QvMovie.h"

namespace {
struct ModelTextureState {
    // The opaque-BMP switch is one for the whole process: textures decoded on two loading
    // threads at once would see each other's setting. Their decodes take turns under this.
    TracedCriticalSection decodeLock;
    int ready;
};
ModelTextureState g_ModelTextures;

// 8 x 8 opaque white as a run-length-encoded 32-bit TGA: the header, eight packets repeating one
// white pixel eight times, and the TGA 2.0 footer. Drawn when a texture's file cannot be read.
constexpr uint8_t kReplacementTexture[84] = {
    0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 8, 0, 32, 8,
    0x87, 255, 255, 255, 255, 0x87, 255, 255, 255, 255, 0x87, 255, 255, 255, 255, 0x87, 255, 255, 255, 255,
    0x87, 255, 255, 255, 255, 0x87, 255, 255, 255, 255, 0x87, 255, 255, 255, 255, 0x87, 255, 255, 255, 255,
    0, 0, 0, 0, 0, 0, 0, 0,
    'T', 'R', 'U', 'E', 'V', 'I', 'S', 'I', 'O', 'N', '-', 'X', 'F', 'I', 'L', 'E', '.', 0};
static_assert(sizeof kReplacementTexture == 84, "the replacement texture is an 84-byte file");

int Length16(const char16_t* s) {
    int n = 0;
    while (s[n]) ++n;
    return n;
}

bool HasText(const Qm1Name& name) { return name.wide && name.wide[0]; }

// folder + name in a new tracked string, null when memory runs out.
char16_t* JoinPath(const char16_t* folder, const char16_t* name) {
    const int a = Length16(folder), b = Length16(name);
    auto* out = static_cast<char16_t*>(QV_ALLOC(static_cast<size_t>(a + b + 1) * sizeof(char16_t)));
    if (!out) return nullptr;
    std::memcpy(out, folder, static_cast<size_t>(a) * sizeof(char16_t));
    std::memcpy(out + a, name, static_cast<size_t>(b + 1) * sizeof(char16_t));
    return out;
}

// Where the extension's dot is in the path's last component, or the length when there is none.
int ExtensionStart(const char16_t* path) {
    const int length = Length16(path);
    for (int i = length; i > 0; --i) {
        const char16_t c = path[i - 1];
        if (c == u'\\' || c == u'/' || c == u':') break;
        if (c == u'.') return i - 1;
    }
    return length;
}

// The path with "_a" before its extension (appended when it has none); null without memory.
char16_t* AlphaNameOf(const char16_t* path) {
    const int length = Length16(path), dot = ExtensionStart(path);
    auto* out = static_cast<char16_t*>(QV_ALLOC(static_cast<size_t>(length + 3) * sizeof(char16_t)));
    if (!out) return nullptr;
    std::memcpy(out, path, static_cast<size_t>(dot) * sizeof(char16_t));
    out[dot] = u'_';
    out[dot + 1] = u'a';
    std::memcpy(out + dot + 2, path + dot, static_cast<size_t>(length - dot + 1) * sizeof(char16_t));
    return out;
}

bool EndsWithBmp(const char16_t* path, int length) {
    if (length < 4 || path[length - 4] != u'.') return false;
    const char16_t* e = path + length - 3;
    return (e[0] | 0x20) == u'b' && (e[1] | 0x20) == u'm' && (e[2] | 0x20) == u'p';
}

// ============================================================================================
// reading the files
// ============================================================================================
// A file read whole into tracked memory.
struct FileBytes {
    void* data;
    int64_t size;
    void Free() {
        if (data) QV_FREE(data);
        data = nullptr;
        size = 0;
    }
};

enum ReadResult : int { READ_OK, READ_FAILED, READ_NO_MEMORY };

ReadResult ReadFileBytes(const char16_t* path, FileBytes* out) {
    out->data = nullptr;
    out->size = 0;
    StreamHandle stream = StreamOpen(path);
    if (!stream) return READ_FAILED;
    StreamSeek(stream, 0, STREAM_SEEK_END);
    const int64_t length = StreamTell(stream);
    StreamSeek(stream, 0, STREAM_SEEK_SET);
    if (length < 0 || length > 0x7FFFFFFF) {
        StreamClose(stream);
        return READ_FAILED;
    }
    void* data = QV_ALLOC(static_cast<size_t>(length > 0 ? length : 1));
    if (!data) {
        StreamClose(stream);
        return READ_NO_MEMORY;
    }
    const size_t got = length > 0 ? StreamRead(data, 1, static_cast<size_t>(length), stream) : 0;
    StreamClose(stream);
    if (got != static_cast<size_t>(length)) {
        QV_FREE(data);
        return READ_FAILED;
    }
    out->data = data;
    out->size = length;
    return READ_OK;
}

// A copy of the replacement image, read like any file. 0, or -1 (logged) without memory.
int ReplacementBytes(FileBytes* out) {
    out->data = QV_ALLOC(sizeof kReplacementTexture);
    if (!out->data) {
        LogText(u"Load Texture Error : エラー回避用テクスチャを格納する領域の確保に失敗しました\n");
        return -1;
    }
    std::memcpy(out->data, kReplacementTexture, sizeof kReplacementTexture);
    out->size = sizeof kReplacementTexture;
    return 0;
}

// The colour file as named, for a ".bmp" name the same name ending in "bin", else the
// replacement image. 0, or -1 (logged) when memory runs out.
int ReadColourFile(ModelTexture& texture, const char16_t* recordName, FileBytes* out) {
    char16_t* path = texture.colourPath;
    ReadResult result = ReadFileBytes(path, out);
    const int length = Length16(path);
    if (result == READ_FAILED && EndsWithBmp(path, length)) {
        const char16_t kept[3] = {path[length - 3], path[length - 2], path[length - 1]};
        std::memcpy(path + length - 3, u"bin", 3 * sizeof(char16_t));
        result = ReadFileBytes(path, out);
        std::memcpy(path + length - 3, kept, sizeof kept);
    }
    if (result == READ_NO_MEMORY) {
        LogFormat(u"Load Texture Error : Color Channel Image File : Memory Alloc Error : %s", path);
        return -1;
    }
    if (result == READ_FAILED) {
        LogFormat(u"Load Texture : %s を読み込めなかったため、白い代替テクスチャで描画します", recordName);
        if (ReplacementBytes(out) != 0) return -1;
        texture.usedReplacement = 1;
    }
    return 0;
}

// The alpha file: the one named, else the colour file's "_a" twin when it exists. 0 (out->data
// null when there is none), or -1 (logged) when memory runs out.
int ReadAlphaFile(ModelTexture& texture, FileBytes* out) {
    if (texture.alphaPath) {
        const ReadResult result = ReadFileBytes(texture.alphaPath, out);
        if (result == READ_NO_MEMORY) {
            LogFormat(u"Load Texture Error : Alpha Channel Image : Memory Alloc Error : %s", texture.alphaPath);
            return -1;
        }
        if (result == READ_FAILED) {
            LogFormat(u"Load Texture Error : Alpha Channel Image : Read Error : %s", texture.alphaPath);
            if (ReplacementBytes(out) != 0) return -1;
            texture.usedReplacement = 1;
        }
        return 0;
    }
    if (!texture.colourPath) return 0;
    char16_t* twin = AlphaNameOf(texture.colourPath);
    const ReadResult result = twin ? ReadFileBytes(twin, out) : READ_NO_MEMORY;
    if (result == READ_NO_MEMORY) {
        LogFormat(u"Load Texture Error : Alpha Channel Image File : Memory Alloc Error : %s",
                  twin ? twin : texture.colourPath);
    }
    if (twin) QV_FREE(twin);
    return result == READ_NO_MEMORY ? -1 : 0;
}

// ============================================================================================
// preparing the images
// ============================================================================================
void LogColourImageError(int number) { LogFormat(u"QM1CreateTextureColorBaseImage : Error %d", number); }

// Leaves the image plain with one level and one face, the form the scaling and flipping work
// on: block-compressed images are decompressed (BC7 cannot be: -1), smaller levels and further
// faces are dropped (they follow the first level of the first face in the same block).
int MakeSingleLevel(BASEIMAGE* image) {
    if (DecompressBlockImage(image, 1) != 0) return -1;
    image->mipLevels = 0;
    image->cubeMap = 0;
    return 0;
}

// Swaps the image into `replacement`, freeing the old pixels.
void ReplaceImage(BASEIMAGE* image, BASEIMAGE* replacement) {
    FreeBaseImage(image);
    *image = *replacement;
    std::memset(replacement, 0, sizeof *replacement);
}

// The normal map of a grey height map (see QM1CreateTextureColorBaseImage). 0, also when the
// image has colour and is left as it is; -1 when memory runs out.
int HeightMapToNormalMap(BASEIMAGE* image, float scale) {
    if (MakeSingleLevel(image) != 0) return -1;
    const int w = image->width, h = image->height;
    auto* heights = static_cast<uint8_t*>(QV_ALLOC(static_cast<size_t>(w) * static_cast<size_t>(h)));
    if (!heights) return -1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int r = 0, g = 0, b = 0, a = 0;
            ReadPixel(image, x, y, &r, &g, &b, &a);
            if (r != g || g != b) {
                QV_FREE(heights);   // a colour image is no height map
                return 0;
            }
            heights[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(r);
        }
    BASEIMAGE normals{};
    if (CreateXRGB8Image(w, h, &normals) != 0) {
        QV_FREE(heights);
        return -1;
    }
    const double s = scale >= 1e-6f ? scale : 1e-6;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int here = heights[static_cast<size_t>(y) * w + x];
            const int right = heights[static_cast<size_t>(y) * w + (x + 1) % w];
            const int below = heights[static_cast<size_t>((y + 1) % h) * w + x];
            const double t = (right - here) / 255.0, u = (below - here) / 255.0;
            double n[3] = {-t * s, -u * s, s * s};
            const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            int c[3];
            for (int k = 0; k < 3; ++k) c[k] = static_cast<int>((n[k] / length + 1.0) * 127.5);
            WritePixel(&normals, x, y, c[0], c[1], c[2], 255);
        }
    QV_FREE(heights);
    ReplaceImage(image, &normals);
    return 0;
}

// A side of `length` texels as stored: the next power of two, at most `limit` (0: no limit).
// Powers of two stay as they are.
int PreparedSide(int length, int limit) {
    if ((length & (length - 1)) == 0) return length;
    int side = 1;
    while (side < length && side < (1 << 30)) side <<= 1;
    return limit > 0 && side > limit ? limit : side;
}

// The image scaled to width x height (nothing to do when it has that size). 0 or -1.
int ScaleImageTo(BASEIMAGE* image, int width, int height) {
    if (image->width == width && image->height == height) return 0;
    if (MakeSingleLevel(image) != 0) return -1;
    BASEIMAGE scaled{};
    const int made = image->format.alphaMask ? CreateARGB8Image(width, height, &scaled)
                                             : CreateXRGB8Image(width, height, &scaled);
    if (made != 0) return -1;
    // Nearest texel: the scaling copies values exactly, so opaque stays opaque.
    if (ScaleBlitImage(0, 0, image->width, image->height, image, 0, 0, width, height, &scaled, 0) != 0) {
        FreeBaseImage(&scaled);
        return -1;
    }
    ReplaceImage(image, &scaled);
    return 0;
}

int FlipVertically(BASEIMAGE* image) {
    if (MakeSingleLevel(image) != 0) return -1;
    const size_t rowBytes = static_cast<size_t>(image->width) * image->format.pixelBytes;
    for (int y = 0; y < image->height / 2; ++y) {
        uint8_t* top = image->pixels + static_cast<int64_t>(y) * image->pitch;
        uint8_t* bottom = image->pixels + static_cast<int64_t>(image->height - 1 - y) * image->pitch;
        for (size_t i = 0; i < rowBytes; ++i) {
            const uint8_t t = top[i];
            top[i] = bottom[i];
            bottom[i] = t;
        }
    }
    return 0;
}

// Power-of-two sizes within half of the largest texture, then the flip.
int PrepareImage(BASEIMAGE* image, int flip, int maxTextureSize) {
    const int limit = maxTextureSize / 2;
    if (ScaleImageTo(image, PreparedSide(image->width, limit), PreparedSide(image->height, limit)) != 0) return -1;
    return flip ? FlipVertically(image) : 0;
}

// Whether a texture without an alpha image draws with its colour image's alpha.
int ColourImageUsesAlpha(const BASEIMAGE& image) {
    if (!image.format.alphaMask) return 0;
    switch (image.format.blockFormat) {
    case 0: return CheckImageAlpha(&image) > 1;
    case 1: return 0;
    default: return image.format.blockFormat <= 7;
    }
}

// The texture's graph: on a loading thread made there (the main thread does the device work).
int CreateTextureGraph(const BASEIMAGE* colour, const BASEIMAGE* alpha) {
    return IsAsyncLoadThread() ? CreateGraphFromBaseImageOnLoadingThread(colour, alpha)
                               : CreateGraphFromBaseImage(colour, alpha);
}

// Whether the model can draw the graph: its coordinates address one texture holding exactly
// the image. Prepared images always fit unless graphs were limited below the device's largest
// texture (SetGraphMaxTextureSize) or a tiny block-compressed image was padded to whole blocks.
bool FitsOneTexture(int graph) {
    return GraphFitsOneTexture(graph) != 0;
}
}  // namespace

// ============================================================================================
// the texture pipeline
// ============================================================================================
int InitializeModelTextures() {
    if (g_ModelTextures.ready) return -1;
    TracedCriticalSectionInit(&g_ModelTextures.decodeLock);
    g_ModelTextures.ready = 1;
    return 0;
}

int TerminateModelTextures() {
    if (!g_ModelTextures.ready) return -1;
    g_ModelTextures.ready = 0;
    TracedCriticalSectionDelete(&g_ModelTextures.decodeLock);
    return 0;
}

int QM1CreateTextureColorBaseImage(const void* colourFile, int64_t colourSize, const void* alphaFile,
                                   int64_t alphaSize, int isHeightMap, float heightScale, int flip,
                                   BASEIMAGE* colour, BASEIMAGE* alpha, int maxTextureSize) {
    if (maxTextureSize < 0) maxTextureSize = GetDeviceMaxTextureSize();
    std::memset(colour, 0, sizeof *colour);
    std::memset(alpha, 0, sizeof *alpha);
    if (colourFile && LoadBaseImage(nullptr, colourFile, colourSize, 1, 0, 0, colour) != 0) {
        LogColourImageError(1);
        return -2;
    }
    if (alphaFile && LoadBaseImage(nullptr, alphaFile, alphaSize, 1, 0, 0, alpha) != 0) {
        LogColourImageError(2);
        FreeBaseImage(colour);
        return -2;
    }
    auto fail = [&](int number) {
        LogColourImageError(number);
        FreeBaseImage(colour);
        FreeBaseImage(alpha);
        return -1;
    };
    if (!colourFile) {
        // Only an alpha image: the colour is white over its whole size.
        if (!alphaFile || CreateARGB8Image(alpha->width, alpha->height, colour) != 0) return fail(3);
        std::memset(colour->pixels, 0xFF, static_cast<size_t>(colour->pitch) * static_cast<size_t>(colour->height));
    }
    if (isHeightMap && HeightMapToNormalMap(colour, heightScale) != 0) return fail(4);
    if (PrepareImage(colour, flip, maxTextureSize) != 0) return fail(5);
    if (alphaFile && PrepareImage(alpha, flip, maxTextureSize) != 0) return fail(6);
    if (alphaFile && (alpha->width != colour->width || alpha->height != colour->height)) {
        const int64_t colourArea = static_cast<int64_t>(colour->width) * colour->height;
        const int64_t alphaArea = static_cast<int64_t>(alpha->width) * alpha->height;
        if (colourArea < alphaArea) {
            if (ScaleImageTo(colour, alpha->width, alpha->height) != 0) return fail(7);
        } else if (ScaleImageTo(alpha, colour->width, colour->height) != 0) {
            return fail(8);
        }
    }
    return 0;
}

int LoadModelTexture(ModelBase* base, int index) {
    const Qm1Texture& record = base->file->textures[index];
    ModelTexture& texture = base->textures[index];
    texture.graph = -1;
    const bool namesColour = HasText(record.colorPath), namesAlpha = HasText(record.alphaPath);
    if (!namesColour && !namesAlpha) return 0;   // no image: drawn untextured
    if ((namesColour && !(texture.colourPath = JoinPath(base->textureFolder, record.colorPath.wide))) ||
        (namesAlpha && !(texture.alphaPath = JoinPath(base->textureFolder, record.alphaPath.wide)))) {
        LogText(u"Load Texture Error : テクスチャ用のカラー画像ファイルパスを保存するメモリ領域の確保に失敗しました\n");
        return -1;
    }
    FileBytes colourFile{}, alphaFile{};
    if ((namesColour && ReadColourFile(texture, record.colorPath.wide, &colourFile) != 0) ||
        ReadAlphaFile(texture, &alphaFile) != 0) {
        colourFile.Free();
        alphaFile.Free();
        return -1;
    }
    BASEIMAGE colour{}, alpha{};
    // The texture's own setting for 32-bit BMPs whose alpha is all zero, for these decodes only.
    if (g_ModelTextures.ready) QV_LOCK(&g_ModelTextures.decodeLock);
    SetBmpZeroAlphaAsXRGB((record.flags & QM1_TEXTURE_OPAQUE_BMP) != 0);
    int made = QM1CreateTextureColorBaseImage(colourFile.data, colourFile.size, alphaFile.data, alphaFile.size,
                                              record.isHeightMap, record.heightScale,
                                              (record.flags & QM1_TEXTURE_FLIP) != 0, &colour, &alpha);
    SetBmpZeroAlphaAsXRGB(0);
    if (g_ModelTextures.ready) QV_UNLOCK(&g_ModelTextures.decodeLock);
    colourFile.Free();
    const bool hadAlphaFile = alphaFile.data != nullptr;
    alphaFile.Free();
    if (made == -2 && !hadAlphaFile && texture.colourPath && !IsAsyncLoadThread()) {
        // Not an image: perhaps a movie, which plays on the texture as on any graph. A movie
        // needs a graph of its own, which a loading thread cannot make.
        const int movie = OpenMovieForGraph(texture.colourPath, -1);
        if (movie >= 0) {
            texture.graph = movie;
            texture.usesAlpha = 0;
            return 0;
        }
    }
    if (made == -2) {
        // A damaged image file costs its texture, not the model: it draws like a missing file,
        // with the replacement image.
        LogFormat(u"Load Texture : %s を画像として読めなかったため、白い代替テクスチャで描画します",
                  record.colorPath.wide ? record.colorPath.wide : record.alphaPath.wide);
        if (ReplacementBytes(&colourFile) == 0) {
            made = QM1CreateTextureColorBaseImage(colourFile.data, colourFile.size, nullptr, 0, 0, 0.0f, 0, &colour,
                                                  &alpha);
            colourFile.Free();
            texture.usedReplacement = 1;
        }
    }
    const bool hasAlphaImage = alpha.pixels != nullptr;
    if (made != 0) {
        LogText(u"Load Texture Error : テクスチャ用の BASEIMAGE の作成に失敗しました\n");
        return -1;
    }
    texture.graph = CreateTextureGraph(&colour, hasAlphaImage ? &alpha : nullptr);
    texture.usesAlpha = hasAlphaImage ? 1 : ColourImageUsesAlpha(colour);
    FreeBaseImage(&colour);
    FreeBaseImage(&alpha);
    if (texture.graph < 0) return -1;
    if (!FitsOneTexture(texture.graph)) {
        LogFormat(u"Load Texture : %s は一枚のテクスチャに収まらないため、白い代替テクスチャで描画します",
                  record.colorPath.wide ? record.colorPath.wide : record.alphaPath.wide);
        ReleaseTextureGraph(texture.graph);
        texture.graph = -1;
        texture.usesAlpha = 0;
    }
    return 0;
}

void ReleaseModelTexture(ModelTexture* texture) {
    if (texture->graph >= 0) ReleaseTextureGraph(texture->graph);
    QV_FREE(texture->colourPath);
    QV_FREE(texture->alphaPath);
    std::memset(texture, 0, sizeof *texture);
    texture->graph = -1;
}

// A graph a loading thread made goes back on the main thread, where graphs are released.
void ReleaseTextureGraph(int graph) {
    if (!IsAsyncLoadThread()) {
        ReleaseGraph(graph);
        return;
    }
    RunOnMainThread([](void* data) { return ReleaseGraph(*static_cast<int*>(data)); }, &graph);
}
