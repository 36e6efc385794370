// Graphs: creation from images, files and memory, the restore information kept for a later
// rebuild, and the graphs made by loading threads.
#include <cstring>

#include "engine/core/QvAsyncLoad.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/graphics/QvGraphLocal.h"
#include "engine/graphics/d3d11/QvD3D11Calls.h"

// ============================================================================================
// creation from images
// ============================================================================================
GraphRestoreInfo* NewRestoreInfo(int kind) {
    auto* info = static_cast<GraphRestoreInfo*>(QV_CALLOC(sizeof(GraphRestoreInfo)));
    if (info) {
        info->refCount = 1;
        info->kind = kind;
        info->clip[2] = info->clip[3] = 0x7FFFFFFF;
    }
    return info;
}

int CopyBaseImage(const BASEIMAGE* source, BASEIMAGE* dest) {
    int64_t size = ImageDataSize(source);
    if (source->cubeMap) size *= 6;
    if (size <= 0) return -1;
    *dest = *source;
    dest->pixels = static_cast<uint8_t*>(QV_ALLOC(static_cast<size_t>(size)));
    if (!dest->pixels) return -1;
    std::memcpy(dest->pixels, source->pixels, static_cast<size_t>(size));
    return 0;
}

bool ValidImage(const BASEIMAGE* image) {
    return image && image->pixels && image->width > 0 && image->height > 0 &&
           (image->format.blockFormat || image->pitch >= image->width * image->format.pixelBytes);
}

// The alpha image that may go with `image` (null when it is unusable).
const BASEIMAGE* UsableAlpha(const BASEIMAGE* image, const BASEIMAGE* alpha) {
    if (!alpha || !ValidImage(alpha) || alpha->width < image->width || alpha->height < image->height) return nullptr;
    if (alpha->cubeMap != image->cubeMap || alpha->format.blockFormat) return nullptr;
    return alpha;
}

// A graph for a decoded image pair, filled with it (main thread).
int GraphFromImages(const BASEIMAGE* image, const BASEIMAGE* alpha) {
    if (!ValidImage(image)) return -1;
    alpha = UsableAlpha(image, alpha);
    GraphCreateParams p = Settings();
    GraphPlan plan;
    if (PlanGraph(p, image->width, image->height, image, alpha != nullptr, &plan) != 0) return -1;
    int handle = CreatePlannedGraph(p, image->width, image->height, plan);
    if (handle == -1) return -1;
    auto* g = reinterpret_cast<GraphRecord*>(LookUpHandle(handle));
    const int clip[4] = {0, 0, image->width, image->height};
    if (TransferToShared(g->sharedImage, image, alpha, 0, 0, clip, 1, 0) != 0) {
        DeleteHandle(handle);
        return -1;
    }
    return handle;
}

int LoadSourceImages(const GraphRestoreInfo* info, BASEIMAGE* image, BASEIMAGE* alpha, int* hasAlpha) {
    *hasAlpha = 0;
    if (info->kind == GRAPH_SOURCE_FILE) {
        if (LoadBaseImage(info->path, nullptr, 0, 0, 0, 0, image) != 0) return -1;
        return 0;
    }
    if (info->kind == GRAPH_SOURCE_MEMORY) {
        if (LoadBaseImage(nullptr, info->memory, info->memorySize, 1, 0, 0, image) != 0) return -1;
        return 0;
    }
    if (info->kind == GRAPH_SOURCE_IMAGE && info->hasImage) {
        if (CopyBaseImage(&info->image, image) != 0) return -1;
        if (info->hasAlphaImage && CopyBaseImage(&info->alphaImage, alpha) == 0) *hasAlpha = 1;
        return 0;
    }
    return -1;
}

void LogSourceLoadFailure(const GraphRestoreInfo* info) {
    if (info->kind == GRAPH_SOURCE_FILE && info->path)
        LogFormat(u"Image File Load Error : %s\n", info->path);
    else
        LogText(u"メモリからの画像データのローができませんでした\n");
}

// Restore information keeping copies of an image pair (null when memory runs out).
GraphRestoreInfo* ImageRestoreInfo(const BASEIMAGE* image, const BASEIMAGE* alpha) {
    GraphRestoreInfo* info = NewRestoreInfo(GRAPH_SOURCE_IMAGE);
    if (!info) return nullptr;
    info->hasImage = CopyBaseImage(image, &info->image) == 0;
    if (alpha) info->hasAlphaImage = CopyBaseImage(alpha, &info->alphaImage) == 0;
    if (!info->hasImage || (alpha && !info->hasAlphaImage)) {
        ReleaseRestoreInfo(info);
        return nullptr;
    }
    return info;
}

GraphRestoreInfo* FileRestoreInfo(const char16_t* path) {
    GraphRestoreInfo* info = NewRestoreInfo(GRAPH_SOURCE_FILE);
    if (!info) return nullptr;
    size_t length = 0;
    while (path[length]) ++length;
    info->path = static_cast<char16_t*>(QV_ALLOC((length + 1) * sizeof(char16_t)));
    if (!info->path) {
        ReleaseRestoreInfo(info);
        return nullptr;
    }
    std::memcpy(info->path, path, (length + 1) * sizeof(char16_t));
    return info;
}

GraphRestoreInfo* MemoryRestoreInfo(const void* data, int64_t size) {
    GraphRestoreInfo* info = NewRestoreInfo(GRAPH_SOURCE_MEMORY);
    if (!info) return nullptr;
    info->memory = QV_ALLOC(static_cast<size_t>(size));
    if (!info->memory) {
        ReleaseRestoreInfo(info);
        return nullptr;
    }
    std::memcpy(info->memory, data, static_cast<size_t>(size));
    info->memorySize = size;
    return info;
}

// ============================================================================================
// asynchronous loads
// ============================================================================================
// One graph made by a loading thread: decoded from its source (or empty), its textures made and
// filled there, then handed to its handle by the main thread.
struct GraphLoad {
    int handle;
    GraphCreateParams params;
    int width, height;            // empty graphs
    GraphRestoreInfo* source;     // null for empty graphs; becomes the graph's restore information
    SharedImage* shared;
    int built;                    // textures made and filled
    int decodeFailed;
};

bool UseAsyncLoad() { return GetUseAsyncLoad() && GetAsyncLoadThreadCount() > 0; }

int FinishGraphLoad(void* data) {
    auto* load = static_cast<GraphLoad*>(data);
    bool ok = load->built && AttachSharedImage(load->handle, load->shared) == 0;
    if (ok) {
        reinterpret_cast<GraphRecord*>(LookUpHandle(load->handle))->restoreInfo = load->source;
        load->source = nullptr;
    } else {
        // An attached image goes with the handle; one that never got there is freed here.
        if (!load->built) FreeSharedImage(load->shared);
        // A movie needs a graph of its own picture size, which this handle cannot become once
        // handed out: movies open only through loads made at once.
        if (load->decodeFailed && load->source) LogSourceLoadFailure(load->source);
    }
    ReleaseRestoreInfo(load->source);
    DecrementAsyncLoadCount(load->handle);
    if (!ok) DeleteHandle(load->handle);
    QV_FREE(load);
    return 0;
}

void RunGraphLoad(void* data) {
    auto* load = static_cast<GraphLoad*>(data);
    BASEIMAGE image{}, alpha{};
    int hasAlpha = 0;
    const BASEIMAGE* pixels = nullptr;
    const BASEIMAGE* alphaPixels = nullptr;
    int width = load->width, height = load->height;
    if (load->source) {
        if (LoadSourceImages(load->source, &image, &alpha, &hasAlpha) != 0 || !ValidImage(&image)) {
            load->decodeFailed = 1;
        } else {
            pixels = &image;
            alphaPixels = hasAlpha ? UsableAlpha(&image, &alpha) : nullptr;
            width = image.width;
            height = image.height;
        }
    }
    GraphPlan plan;
    if (!load->decodeFailed && PlanGraph(load->params, width, height, pixels, alphaPixels != nullptr, &plan) == 0 &&
        BuildSharedImage(load->params, width, height, plan, 1, &load->shared) == 0) {
        const int clip[4] = {0, 0, width, height};
        load->built = !pixels || TransferToShared(load->shared, pixels, alphaPixels, 0, 0, clip, 1, 1) == 0;
    }
    if (image.pixels) FreeBaseImage(&image);
    if (hasAlpha) FreeBaseImage(&alpha);
    RunOnMainThread(FinishGraphLoad, load);
}

void DiscardGraphLoad(void* data) {
    auto* load = static_cast<GraphLoad*>(data);
    ReleaseRestoreInfo(load->source);
    QV_FREE(load);
}

// Queues a graph load and returns its handle, loading; -1 (source released) on failure.
int QueueGraphLoad(const GraphCreateParams& p, int width, int height, GraphRestoreInfo* source) {
    auto* load = static_cast<GraphLoad*>(QV_CALLOC(sizeof(GraphLoad)));
    int handle = load ? CreateHandle(HANDLETYPE_GRAPH, 1, -1) : -1;
    if (handle == -1) {
        if (load) QV_FREE(load);
        ReleaseRestoreInfo(source);
        return -1;
    }
    load->handle = handle;
    load->params = p;
    load->width = width;
    load->height = height;
    load->source = source;
    if (QueueHandleAsyncLoad(handle, RunGraphLoad, DiscardGraphLoad, load) < 0) {
        DiscardGraphLoad(load);
        DecrementAsyncLoadCount(handle);
        DeleteHandle(handle);
        return -1;
    }
    return handle;
}

namespace {
// A graph made on the calling loading thread from `source` (released here on failure); the
// main thread does its device work and hands it over. Returns the ready handle or -1.
int MakeGraphOnLoadingThread(GraphRestoreInfo* source) {
    GraphCreateParams params;
    auto readSettings = [](void* data) {
        *static_cast<GraphCreateParams*>(data) = Settings();
        return 0;
    };
    if (!source || RunOnMainThread(readSettings, &params) != 0) {
        ReleaseRestoreInfo(source);
        return -1;
    }
    auto* load = static_cast<GraphLoad*>(QV_CALLOC(sizeof(GraphLoad)));
    const int handle = load ? CreateHandle(HANDLETYPE_GRAPH, 1, -1) : -1;
    if (handle == -1) {
        if (load) QV_FREE(load);
        ReleaseRestoreInfo(source);
        return -1;
    }
    load->handle = handle;
    load->params = params;
    load->source = source;
    // The main thread hands the graph its image, or deletes the handle when the load failed.
    RunGraphLoad(load);
    return IsHandleAsyncLoading(handle) == 0 ? handle : -1;
}
}  // namespace

int LoadGraphOnLoadingThread(const char16_t* path) {
    if (!path || !IsAsyncLoadThread()) return -1;
    return MakeGraphOnLoadingThread(FileRestoreInfo(path));
}

int CreateGraphFromBaseImageOnLoadingThread(const BASEIMAGE* image, const BASEIMAGE* alphaImage) {
    if (!IsAsyncLoadThread() || !ValidImage(image)) return -1;
    return MakeGraphOnLoadingThread(ImageRestoreInfo(image, UsableAlpha(image, alphaImage)));
}

int AllocateGraph(const GraphCreateParams& params, int width, int height, int viaAsyncLoad) {
    GraphPlan plan;
    if (PlanGraph(params, width, height, nullptr, 0, &plan) != 0) return -1;
    if (viaAsyncLoad && GetAsyncLoadThreadCount() > 0) return QueueGraphLoad(params, width, height, nullptr);
    return CreatePlannedGraph(params, width, height, plan);
}

int BuildGraphForImage(const GraphCreateParams& params, int handle, const BASEIMAGE* image, const BASEIMAGE* alphaImage) {
    if (!ValidImage(image)) return -1;
    alphaImage = UsableAlpha(image, alphaImage);
    GraphPlan plan;
    SharedImage* shared = nullptr;
    if (PlanGraph(params, image->width, image->height, image, alphaImage != nullptr, &plan) != 0 ||
        BuildSharedImage(params, image->width, image->height, plan, 0, &shared) != 0)
        return -1;
    return AttachSharedImage(handle, shared);
}
