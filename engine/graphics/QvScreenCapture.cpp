// Draw-target read-back through the device's copy of a subresource.
#include "engine/graphics/QvScreenCapture.h"

#include "engine/core/QvMemory.h"
#include "engine/graphics/d3d11/QvD3D11Calls.h"

// Sends the queued vertices, copies slot 0's bound target into a temporary buffer of 4 bytes a
// pixel and repacks that as RGB triples, refusing a size or format that does not match.
int ReadDrawTargetRgb(uint8_t* rgb, int width, int height) {
    ID3D11Texture2D* target = GetBoundTargetTexture(0);
    if (!rgb || !target || width <= 0 || height <= 0) return -1;
    // Vertices still queued must reach the target before the copy, or the picture would lack them.
    FlushStandardVertices(-1);
    D3D11_TEXTURE2D_DESC desc{};
    target->GetDesc(&desc);
    const bool bgra = desc.Format == DXGI_FORMAT_B8G8R8A8_UNORM || desc.Format == DXGI_FORMAT_B8G8R8X8_UNORM;
    const bool rgba = desc.Format == DXGI_FORMAT_R8G8B8A8_UNORM;
    if (static_cast<int>(desc.Width) != width || static_cast<int>(desc.Height) != height || (!bgra && !rgba)) return -1;
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    uint8_t* pixels = static_cast<uint8_t*>(QV_ALLOC(count * 4));
    if (!pixels) return -1;
    int result = -1;
    if (QvD3D11ReadSubresource(target, 0, pixels, count * 4, 0) == S_OK) {
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* p = pixels + i * 4;
            // BGRA keeps blue in byte 0, so bytes 0 and 2 trade places; green stays put.
            rgb[i * 3 + 0] = bgra ? p[2] : p[0];
            rgb[i * 3 + 1] = p[1];
            rgb[i * 3 + 2] = bgra ? p[0] : p[2];
        }
        result = 0;
    }
    QV_FREE(pixels);
    return result;
}
