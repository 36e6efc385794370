// Graphics start and end: back-end selection.
#include "engine/graphics/QvGraphics.h"

#include "engine/core/QvLog.h"

namespace {
struct GraphicsState {
    int backend;
    int started;
};
GraphicsState g_Graphics;
}  // namespace

int InitializeGraphics() {
    if (g_Graphics.started) return 0;
    // Direct3D 11 first. The Direct3D 9 and software back-ends do not exist on this platform,
    // so its failure ends graphics start-up.
    g_Graphics.backend = BACKEND_D3D11;
    if (InitializeD3D11Backend() != 0) {
        g_Graphics.backend = BACKEND_SOFTWARE;
        LogText(u"Direct3D 11 の初期化に失敗しました　この環境には他の描画方式がありません\n");
        return -1;
    }
    if (InitializeD3D11Late() != 0) {
        TerminateD3D11Backend();
        g_Graphics.backend = BACKEND_SOFTWARE;
        return -1;
    }
    g_Graphics.started = 1;
    return 0;
}

int TerminateGraphics() {
    if (!g_Graphics.started) return 0;
    TerminateD3D11Backend();
    g_Graphics.started = 0;
    g_Graphics.backend = BACKEND_SOFTWARE;
    return 0;
}

int GetGraphicsBackend() { return g_Graphics.backend; }
