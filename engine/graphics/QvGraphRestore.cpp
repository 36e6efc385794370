// Graphs: reloading every graph from its source after the device was built again.
#include <cstring>

#include "engine/core/QvAsyncLoad.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/graphics/QvGraphLocal.h"
#include "engine/graphics/d3d11/QvD3D11Calls.h"

// ============================================================================================
// reload after a device rebuild
// ============================================================================================
int RestoreGraphs() {
    HandleManager* manager = GetHandleManager(HANDLETYPE_GRAPH);
    // Without an initialised graph manager there is nothing to walk, which counts as success.
    if (!manager || !manager->initialised) return 0;
    LogText(u"グラフィックを復帰します\n");
    DeleteAllHandles(HANDLETYPE_GRAPH, [](HandleInfo* r) { return reinterpret_cast<GraphRecord*>(r)->deleteOnRestore ? 0 : 1; });
    // Several graphs can share one image, so all flags are cleared in a pass of their own.
    // Clearing them inside the second loop would make it fill a shared image once per graph.
    for (HandleList* n = manager->listHead.next; n && n != &manager->listTail; n = n->next) {
        auto* g = static_cast<GraphRecord*>(n->data);
        if (g && g->sharedImage) g->sharedImage->restored = 0;
    }
    // Graphs of one source follow one another in the list: their source is loaded once.
    const GraphRestoreInfo* loadedFrom = nullptr;
    BASEIMAGE image{}, alpha{};
    int hasAlpha = 0, loaded = 0;
    // Resetting the flags and loadedFrom makes a repeated call harmless, so it can run at each
    // change of source and once more at the end.
    auto releaseLoaded = [&] {
        if (loaded) FreeBaseImage(&image);
        if (hasAlpha) FreeBaseImage(&alpha);
        loaded = hasAlpha = 0;
        loadedFrom = nullptr;
    };
    for (HandleList* n = manager->listHead.next; n && n != &manager->listTail; n = n->next) {
        auto* g = static_cast<GraphRecord*>(n->data);
        // An image linked to a movie gets its current frame shown again instead of being read from
        // a source.
        if (g && g->sharedImage && !g->sharedImage->restored && g->sharedImage->linkedHandle != -1) {
            CallShowMovieFrameAgain(g->sharedImage->linkedHandle);
            g->sharedImage->restored = 1;
            continue;
        }
        if (!g || g->header.asyncLoadCount > 0 || !g->sharedImage || !g->restoreInfo || g->sharedImage->restored)
            continue;
        const GraphRestoreInfo* info = g->restoreInfo;
        // Sources are compared by pointer: the order A, A, B, A loads three times. After a failed
        // load loadedFrom stays null, so the next graph of that source tries again.
        if (info != loadedFrom) {
            releaseLoaded();
            if (LoadSourceImages(info, &image, &alpha, &hasAlpha) != 0) {
                LogSourceLoadFailure(info);
                continue;
            }
            loaded = 1;
            loadedFrom = info;
        }
        SharedImage* shared = g->sharedImage;
        int clip[4] = {info->clip[0], info->clip[1], info->clip[2], info->clip[3]};
        // Limits the right and bottom edges to the image: a clip of 0, 0, 1024, 1024 on a 640 x
        // 480 image becomes 0, 0, 640, 480.
        if (clip[2] > shared->imageWidth) clip[2] = shared->imageWidth;
        if (clip[3] > shared->imageHeight) clip[3] = shared->imageHeight;
        TransferToShared(shared, &image, hasAlpha ? &alpha : nullptr, info->imageX, info->imageY, clip, 1, 0);
        shared->restored = 1;
    }
    releaseLoaded();
    LogText(u"グラフィックの復帰が完了しました\n");
    return 0;
}
