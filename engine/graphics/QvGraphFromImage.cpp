// Graphs made for base images and bitmaps: a graph sized and formatted for an image, a graph
// of a device-independent bitmap, and a grid of graphs cut from one image.
#include <climits>
#include <cstring>

#include "engine/core/QvHandle.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/graphics/QvGraphLocal.h"
#include "platform/gdi/QvGdi.h"

// ============================================================================================
// a graph for an image
// ============================================================================================
int AllocateGraphForImage(const GraphCreateParams* params, int handle, const BASEIMAGE* image, const BASEIMAGE* alphaImage) {
    if (handle != -1) {
        // Only a graph that has no pixels yet (and is not being loaded) can be given.
        const auto* g = ((handle >> HANDLE_TYPE_SHIFT) & HANDLE_TYPE_MASK) == HANDLETYPE_GRAPH
                            ? reinterpret_cast<const GraphRecord*>(LookUpHandle(handle))
                            : nullptr;
        if (!g || g->sharedImage || g->header.asyncLoadCount > 0) {
            LogText(u"画像用のグラフィックを作成するハンドルが不正です\n");
            return -1;
        }
    } else {
        handle = CreateHandle(HANDLETYPE_GRAPH, 0, -1);
        if (handle == -1) return -1;
    }
    const GraphCreateParams settings = params ? *params : CurrentGraphCreateParams();
    if (BuildGraphForImage(settings, handle, image, alphaImage) != 0) {
        DeleteHandle(handle);
        return -1;
    }
    return handle;
}

// ============================================================================================
// device-independent bitmaps
// ============================================================================================
namespace {
constexpr uint32_t kDibRle8 = 1, kDibRle4 = 2, kDibBitFields = 3;
constexpr int64_t kBmpFileHeaderBytes = 14;

// The bitmap as a BMP file in memory (file header, the bitmap's header and colour table, its
// rows), so that the BMP decoder reads it. Returns the file's size, or -1 for a header the
// decoder cannot take or sizes beyond the int range; *file is then null.
int64_t DibAsBmpFile(const BITMAPINFO* info, const void* bits, uint8_t** file) {
    *file = nullptr;
    const BITMAPINFOHEADER& h = info->bmiHeader;
    if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biSize > 1024 || h.biWidth <= 0 || h.biHeight == 0 ||
        h.biHeight == INT_MIN)
        return -1;
    // The colour table: a palette up to 8 bits per pixel, the three masks after a plain header.
    int64_t tableBytes = 0;
    if (h.biBitCount <= 8) {
        const int64_t full = int64_t{1} << (h.biBitCount > 0 ? h.biBitCount : 1);
        tableBytes = (h.biClrUsed > 0 && h.biClrUsed < full ? h.biClrUsed : full) * 4;
    } else if (h.biCompression == kDibBitFields && h.biSize == sizeof(BITMAPINFOHEADER)) {
        tableBytes = 12;
    }
    const int64_t height = h.biHeight < 0 ? -static_cast<int64_t>(h.biHeight) : h.biHeight;
    const int64_t rowBytes = ((static_cast<int64_t>(h.biBitCount) * h.biWidth + 7) / 8 + 3) & ~int64_t{3};
    const bool runLength = h.biCompression == kDibRle8 || h.biCompression == kDibRle4;
    const int64_t bitsBytes = runLength ? h.biSizeImage : rowBytes * height;
    const int64_t offset = kBmpFileHeaderBytes + h.biSize + tableBytes;
    const int64_t total = offset + bitsBytes;
    if (bitsBytes <= 0 || total > INT_MAX) return -1;
    auto* bytes = static_cast<uint8_t*>(QV_ALLOC(static_cast<size_t>(total)));
    if (!bytes) return -1;
    const uint32_t fileSize = static_cast<uint32_t>(total), dataOffset = static_cast<uint32_t>(offset);
    std::memset(bytes, 0, kBmpFileHeaderBytes);
    bytes[0] = 'B';
    bytes[1] = 'M';
    std::memcpy(bytes + 2, &fileSize, 4);
    std::memcpy(bytes + 10, &dataOffset, 4);
    std::memcpy(bytes + kBmpFileHeaderBytes, info, static_cast<size_t>(h.biSize + tableBytes));
    std::memcpy(bytes + offset, bits, static_cast<size_t>(bitsBytes));
    *file = bytes;
    return total;
}
}  // namespace

int CreateDIBGraph(const BITMAPINFO* info, const void* bits, int useTransColour) {
    if (!info || !bits) return -1;
    uint8_t* file = nullptr;
    const int64_t size = DibAsBmpFile(info, bits, &file);
    BASEIMAGE image{};
    const bool decoded = size > 0 && LoadBaseImage(nullptr, file, size, 1, 0, 0, &image) == 0;
    QV_FREE(file);
    if (!decoded) {
        LogText(u"ＤＩＢからグラフィックを作成できませんでした\n");
        return -1;
    }
    int handle = AllocateGraphForImage(nullptr, -1, &image, nullptr);
    if (handle != -1 && TransferImageToGraph(&image, nullptr, 0, 0, handle, useTransColour) != 0) {
        ReleaseGraph(handle);
        handle = -1;
    }
    FreeBaseImage(&image);
    return handle;
}

// ============================================================================================
// a grid of graphs from one image
// ============================================================================================
int CreateDivGraphFromGraphImage(const BASEIMAGE* image, int count, int across, int down, int cellWidth, int cellHeight,
                                 int* handles) {
    if (!image || !handles || count < 1 || across < 1 || down < 1 || cellWidth < 1 || cellHeight < 1 ||
        count > static_cast<int64_t>(across) * down)
        return -1;
    if (static_cast<int64_t>(across) * cellWidth > image->width || static_cast<int64_t>(down) * cellHeight > image->height) {
        LogText(u"分割数と分割サイズが画像の大きさを超えています\n");
        return -1;
    }
    // The cells are cut from the whole graph, which must be ready first.
    const int whole = CreateGraphFromBaseImage(image, nullptr);
    if (whole == -1) return -1;
    WaitGraphLoaded(whole);
    if (GetGraphSize(whole, nullptr, nullptr) != 0) return -1;   // its load failed and deleted it
    const int result = CutGraphIntoCells(whole, count, across, cellWidth, cellHeight, handles);
    ReleaseGraph(whole);   // the cells keep the pixels
    return result;
}

int CutGraphIntoCells(int whole, int count, int across, int cellWidth, int cellHeight, int* handles) {
    for (int i = 0; i < count; ++i) {
        handles[i] = MakeSubGraph(i % across * cellWidth, i / across * cellHeight, cellWidth, cellHeight, whole);
        if (handles[i] == -1) {
            for (int j = 0; j < i; ++j) ReleaseGraph(handles[j]);
            return -1;
        }
    }
    return 0;
}
