// Time of finished frames on the CPU Direct3D 11 device: an RGBA8 target with 24-bit depth, a
// torus (by default 100 x 50 segments = 10,000 triangles, one vertex buffer, 16-bit indices, 32-bit
// above 65,535 vertices), per-vertex lighting (one directional light and ambient), a 256 x 256
// texture with trilinear mip filtering, depth test LESS, no culling, plus a clear each frame. Each
// timed frame ends when the device has executed it, not when it was handed over. The scene
// matches the OSMesa peer in ../shared/peers/raster (beside the project), so that the same
// scene can be run beside it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/d3d11/QvD3D11.h"
#include "platform/d3d11/QvReferenceShaders.h"

namespace {

// Time runs the smaller of this and the --frames value before it starts measuring, so --frames 5
// warms up with 5 frames, not 20.
constexpr int kMaxWarmFrames = 20;
constexpr float CAM_DIST = 3.5f;

// What the command line asks for.
struct Options {
    // Stays empty until ParseOptions has read the whole command line. Only then is 1 and 2 filled
    // in, so a list given by the user replaces the default instead of extending it.
    std::vector<int> threads;
    int segU = 100, segV = 50;
    int width = 640, height = 480;
    int frames = 200;
    bool smallDraws = false;
};
// The options of this run (the scene code reads the size and segments from here).
Options g_Options;

// Tightly packed at 32 bytes: position at 0, normal at 12, texture coordinate at 24. The input
// layout in Build repeats these offsets by hand, so a change here must be made there too.
struct Vertex { float p[3], n[3], t[2]; };

// 4 x 4 matrices in column-vector convention (m[row][col]), as the peer builds them.
struct Mat { double m[4][4]; };
// With column vectors the right-hand factor acts first: Mul(a, b) applies b and then a. The sums
// rely on r starting at zero.
Mat Mul(const Mat& a, const Mat& b) {
    Mat r{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k) r.m[i][j] += a.m[i][k] * b.m[k][j];
    return r;
}
Mat Identity() {
    Mat r{};
    for (int i = 0; i < 4; ++i) r.m[i][i] = 1;
    return r;
}
// The rotation fills the plane of the two axes that follow `axis` cyclically: axis 2 gives i = 0,
// j = 1 (x towards y), axis 0 gives i = 1, j = 2 (y towards z).
Mat Rotate(double degrees, int axis) {
    double a = degrees * M_PI / 180.0, c = std::cos(a), s = std::sin(a);
    Mat r = Identity();
    int i = (axis + 1) % 3, j = (axis + 2) % 3;
    r.m[i][i] = c; r.m[i][j] = -s;
    r.m[j][i] = s; r.m[j][j] = c;
    return r;
}
Mat Translate(double x, double y, double z) {
    Mat r = Identity();
    r.m[0][3] = x; r.m[1][3] = y; r.m[2][3] = z;
    return r;
}
// Clip space in the OpenGL manner: the camera looks down -z, w becomes -z, and depth runs from -1
// at the near plane to +1 at the far one. DrawFrame converts that to the 0 to 1 range of Direct3D.
Mat Frustum(double l, double r, double b, double t, double n, double f) {
    Mat m{};
    m.m[0][0] = 2 * n / (r - l); m.m[0][2] = (r + l) / (r - l);
    m.m[1][1] = 2 * n / (t - b); m.m[1][2] = (t + b) / (t - b);
    m.m[2][2] = -(f + n) / (f - n); m.m[2][3] = -2 * f * n / (f - n);
    m.m[3][2] = -1;
    return m;
}

// Build fills this once and the frame functions only read it. The named pointers are borrowed: the
// reference to each created object is held through `objects`, while device and context stay
// outside that list and are released last by main.
struct Scene {
    ID3D11Device* device = nullptr;
    ID3D11DeviceContext* context = nullptr;
    ID3D11Texture2D* target = nullptr;
    ID3D11RenderTargetView* rtv = nullptr;
    ID3D11DepthStencilView* dsv = nullptr;
    ID3D11Buffer* constants = nullptr;
    // Kept with the index buffer and its format so that TimeSmallDraws can bind the torus again
    // after using its own buffers.
    ID3D11Buffer* torusVertices = nullptr;
    ID3D11Buffer* torusIndices = nullptr;
    DXGI_FORMAT indexFormat = DXGI_FORMAT_R16_UINT;
    UINT indexCount = 0;
    std::vector<IUnknown*> objects;
};

// Does the error check for the creation calls, whose result codes are not looked at: pointers
// start out null, and one that is still null ends the program. Each object must be passed exactly
// once, because main releases every entry of the list once.
template <class T>
T* Keep(Scene& s, T* object) {
    if (!object) {
        std::fprintf(stderr, "creation failed\n");
        std::exit(1);
    }
    s.objects.push_back(object);
    return object;
}

// Creates all resources and leaves them bound to the context. Later frames only clear, update
// constants and draw, so code that changes a binding has to put it back, as TimeSmallDraws does.
void Build(Scene& s) {
    QvRegisterReferenceShaders();
    D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0}, level;
    // The single-threaded flag promises that the application calls the device from one thread
    // only. That holds here, as this program starts no threads itself; QvD3D11SetRasterThreads
    // sets the drawing threads.
    if (D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_SINGLETHREADED, levels, 2,
                          D3D11_SDK_VERSION, &s.device, &level, &s.context) != S_OK) {
        std::fprintf(stderr, "D3D11CreateDevice failed\n");
        std::exit(1);
    }
    ID3D11Device* d = s.device;
    const UINT W = (UINT)g_Options.width, H = (UINT)g_Options.height;
    const int SEG_U = g_Options.segU, SEG_V = g_Options.segV;
    // Targets.
    D3D11_TEXTURE2D_DESC td{W, H, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                            D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, 0, 0};
    d->CreateTexture2D(&td, nullptr, &s.target);
    Keep(s, s.target);
    d->CreateRenderTargetView(s.target, nullptr, &s.rtv);
    Keep(s, s.rtv);
    // Size and sample count have to equal those of the colour target, or Direct3D 11 does not
    // accept the two views together.
    D3D11_TEXTURE2D_DESC dd{W, H, 1, 1, DXGI_FORMAT_D24_UNORM_S8_UINT, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_DEPTH_STENCIL, 0, 0};
    ID3D11Texture2D* depth = nullptr;
    d->CreateTexture2D(&dd, nullptr, &depth);
    Keep(s, depth);
    d->CreateDepthStencilView(depth, nullptr, &s.dsv);
    Keep(s, s.dsv);
    // Torus.
    std::vector<Vertex> v((SEG_U + 1) * (SEG_V + 1));
    std::vector<uint32_t> idx;
    const float R = 1.0f, r = 0.4f, PI2 = 6.28318531f;
    // Both loops include their end value, so the seam vertices exist twice: i = 0 and i = SEG_U
    // share a position but carry texture coordinates 0 and 4. With shared vertices the last strip
    // would run the texture backwards. The default 100 x 50 gives 101 x 51 = 5,151 vertices.
    for (int i = 0; i <= SEG_U; i++)
        for (int j = 0; j <= SEG_V; j++) {
            float u = PI2 * i / SEG_U, w = PI2 * j / SEG_V;
            Vertex& q = v[i * (SEG_V + 1) + j];
            // Already unit length, and also the direction from the tube's centre line to the
            // surface, which is why the position below is the ring of radius R plus r times this
            // normal.
            q.n[0] = std::cos(w) * std::cos(u); q.n[1] = std::cos(w) * std::sin(u); q.n[2] = std::sin(w);
            q.p[0] = (R + r * std::cos(w)) * std::cos(u); q.p[1] = (R + r * std::cos(w)) * std::sin(u); q.p[2] = r * std::sin(w);
            // The texture repeats four times around and twice across, which depends on the
            // sampler's wrap mode.
            q.t[0] = 4.0f * i / SEG_U; q.t[1] = 2.0f * j / SEG_V;
        }
    for (int i = 0; i < SEG_U; i++)
        for (int j = 0; j < SEG_V; j++) {
            // b is the same step on the next ring. With SEG_V = 50 the first cell has a = 0 and b
            // = 51, giving triangles 0, 51, 1 and 1, 51, 52, which share the edge 51-1.
            uint32_t a = (uint32_t)(i * (SEG_V + 1) + j), b = a + SEG_V + 1;
            idx.insert(idx.end(), {a, b, a + 1, a + 1, b, b + 1});
        }
    s.indexCount = (UINT)idx.size();
    // 16-bit indices while they fit, as the peer does.
    const bool wide = v.size() > 65535;
    // At exactly 65,535 vertices the highest index is 65,534, which still fits 16 bits.
    // TimeSmallDraws needs the stored format to bind the torus indices again.
    s.indexFormat = wide ? DXGI_FORMAT_R32_UINT : DXGI_FORMAT_R16_UINT;
    // Built in both cases. When `wide` is set the values are cut to 16 bits, but then the upload
    // below takes `idx` instead.
    std::vector<uint16_t> idx16(idx.begin(), idx.end());
    // Immutable buffers cannot be written after creation, so the data must be supplied in the
    // CreateBuffer call.
    D3D11_BUFFER_DESC vbd{(UINT)(v.size() * sizeof(Vertex)), D3D11_USAGE_IMMUTABLE, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA vinit{v.data(), 0, 0};
    ID3D11Buffer* vb = nullptr;
    d->CreateBuffer(&vbd, &vinit, &vb);
    Keep(s, vb);
    s.torusVertices = vb;
    D3D11_BUFFER_DESC ibd{(UINT)(idx.size() * (wide ? 4 : 2)), D3D11_USAGE_IMMUTABLE, D3D11_BIND_INDEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA iinit{wide ? (const void*)idx.data() : (const void*)idx16.data(), 0, 0};
    ID3D11Buffer* ib = nullptr;
    d->CreateBuffer(&ibd, &iinit, &ib);
    Keep(s, ib);
    s.torusIndices = ib;
    // Texture with a generated mip chain.
    std::vector<uint8_t> t(256 * 256 * 4);
    for (int y = 0; y < 256; y++)
        for (int x = 0; x < 256; x++) {
            uint8_t* p = &t[(y * 256 + x) * 4];
            // Squares of 32 texels, 8 x 8 over the image: x = 40, y = 0 gives 1 + 0, an odd sum
            // and so c = 1. The other squares carry a gradient that peaks at 60 + 127 = 187 in red
            // and 80 + 127 = 207 in green, within a byte.
            int c = ((x / 32) + (y / 32)) & 1;
            p[0] = (uint8_t)(c ? 230 : 60 + x / 2);
            p[1] = (uint8_t)(c ? 200 : 80 + y / 2);
            p[2] = (uint8_t)(c ? 120 : 200);
            p[3] = 255;
        }
    // Zero mip levels asks for the full chain, nine levels from 256 down to 1. The generate-mips
    // flag requires both bind flags, although the texture is never bound as a target here.
    D3D11_TEXTURE2D_DESC xd{256, 256, 0, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT,
                            D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET, 0, D3D11_RESOURCE_MISC_GENERATE_MIPS};
    ID3D11Texture2D* tex = nullptr;
    d->CreateTexture2D(&xd, nullptr, &tex);
    Keep(s, tex);
    // Fills level 0 only. GenerateMips derives the smaller levels from it, so it has to come after
    // this upload.
    s.context->UpdateSubresource(tex, 0, nullptr, t.data(), 256 * 4, 0);
    ID3D11ShaderResourceView* srv = nullptr;
    d->CreateShaderResourceView(tex, nullptr, &srv);
    Keep(s, srv);
    s.context->GenerateMips(srv);
    D3D11_SAMPLER_DESC sd{D3D11_FILTER_MIN_MAG_MIP_LINEAR, D3D11_TEXTURE_ADDRESS_WRAP, D3D11_TEXTURE_ADDRESS_WRAP,
                          D3D11_TEXTURE_ADDRESS_WRAP, 0, 1, D3D11_COMPARISON_NEVER, {0, 0, 0, 0}, 0, D3D11_FLOAT32_MAX};
    ID3D11SamplerState* sampler = nullptr;
    d->CreateSamplerState(&sd, &sampler);
    Keep(s, sampler);
    // Shaders and layout.
    QvShaderBlob vsBlob, psBlob;
    QvMakeShaderBlob(&vsBlob, "qv.ref.lit.vs", 0);
    QvMakeShaderBlob(&psBlob, "qv.ref.lit.ps", 1);
    ID3D11VertexShader* vs = nullptr;
    ID3D11PixelShader* ps = nullptr;
    // The blob made from the shader's name is passed where Direct3D 11 takes compiled bytecode,
    // with its own size as the length.
    d->CreateVertexShader(&vsBlob, sizeof vsBlob, nullptr, &vs);
    d->CreatePixelShader(&psBlob, sizeof psBlob, nullptr, &ps);
    Keep(s, vs);
    Keep(s, ps);
    const D3D11_INPUT_ELEMENT_DESC elements[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"NORMAL", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 12, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 24, D3D11_INPUT_PER_VERTEX_DATA, 0},
    };
    ID3D11InputLayout* layout = nullptr;
    d->CreateInputLayout(elements, 3, &vsBlob, sizeof vsBlob, &layout);
    Keep(s, layout);
    // Default usage, not immutable, because UpdateSubresource rewrites the constants for every
    // torus frame.
    D3D11_BUFFER_DESC cbd{sizeof(QvReferenceLitConstants), D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
    d->CreateBuffer(&cbd, nullptr, &s.constants);
    Keep(s, s.constants);
    // States.
    D3D11_DEPTH_STENCIL_DESC dsd{};
    // The rest of the description is zero, so the stencil test is off even though the format has
    // stencil bits. That is why Clear resets depth alone.
    dsd.DepthEnable = TRUE;
    dsd.DepthWriteMask = D3D11_DEPTH_WRITE_MASK_ALL;
    dsd.DepthFunc = D3D11_COMPARISON_LESS;
    ID3D11DepthStencilState* ds = nullptr;
    d->CreateDepthStencilState(&dsd, &ds);
    Keep(s, ds);
    // The TRUE is depth clipping; scissor, multisampling and line smoothing are off. With no
    // culling, the winding of the torus and of the small quads does not matter.
    D3D11_RASTERIZER_DESC rd{D3D11_FILL_SOLID, D3D11_CULL_NONE, FALSE, 0, 0, 0, TRUE, FALSE, FALSE, FALSE};
    ID3D11RasterizerState* rs = nullptr;
    d->CreateRasterizerState(&rd, &rs);
    Keep(s, rs);
    // Bind everything once.
    ID3D11DeviceContext* c = s.context;
    c->OMSetRenderTargets(1, &s.rtv, s.dsv);
    D3D11_VIEWPORT vp{0, 0, (float)W, (float)H, 0, 1};
    c->RSSetViewports(1, &vp);
    c->RSSetState(rs);
    c->OMSetDepthStencilState(ds, 0);
    UINT stride = sizeof(Vertex), offset = 0;
    c->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
    c->IASetIndexBuffer(ib, s.indexFormat, 0);
    c->IASetInputLayout(layout);
    c->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    c->VSSetShader(vs, nullptr, 0);
    c->PSSetShader(ps, nullptr, 0);
    c->VSSetConstantBuffers(0, 1, &s.constants);
    c->PSSetShaderResources(0, 1, &srv);
    c->PSSetSamplers(0, 1, &sampler);
}

// Coverage recognises the background by this colour: 0.1 x 255 = 25.5 is stored as 26 and 0.15 x
// 255 = 38.25 as 38. Change both together. Depth 1.0 is the farthest value, so nearer surfaces
// pass the LESS test.
void Clear(Scene& s) {
    const float clear[4] = {0.1f, 0.1f, 0.15f, 1.0f};
    s.context->ClearRenderTargetView(s.rtv, clear);
    s.context->ClearDepthStencilView(s.dsv, D3D11_CLEAR_DEPTH, 1.0f, 0);
}

// Issues one frame without waiting for it; Time calls QvD3D11Finish afterwards. The frame number
// only sets the angle, 1.8 degrees per step, so 200 frames make a full turn. The torus buffers
// must be bound.
void DrawFrame(Scene& s, int f) {
    const double W = g_Options.width, H = g_Options.height;
    Clear(s);
    // Half of a 45 degree vertical field of view at the near plane: fy = 0.1 x tan 22.5 = 0.0414,
    // and at 640 x 480 fx = 0.0552, which keeps pixels square.
    double zn = 0.1, zf = 100.0, fy = zn * std::tan(22.5 * M_PI / 180.0), fx = fy * W / H;
    // Read from right to left: the torus spins about its own axis, is tilted by 60 degrees and is
    // then moved away from the camera.
    Mat mv = Mul(Mul(Translate(0, 0, -CAM_DIST), Rotate(-60, 0)), Rotate(1.8f * (float)f, 2));
    Mat clip = Mul(Frustum(-fx, fx, -fy, fy, zn, zf), mv);
    QvReferenceLitConstants k{};
    for (int row = 0; row < 4; ++row)       // row-vector form: M[j][i] = clip[i][j], depth mapped to [0, 1]
        for (int i = 0; i < 4; ++i) {
            double value = clip.m[i][row];
            // Half z plus half w: at the near plane z = -0.1 and w = 0.1 give 0, at the far plane
            // z = w = 100 give 100, which is 1 after the divide.
            if (i == 2) value = 0.5 * clip.m[2][row] + 0.5 * clip.m[3][row];
            k.worldViewProj[row * 4 + i] = (float)value;
        }
    // Taken from mv, not clip, so normals stay free of the projection. mv holds only rotations and
    // a translation, so its upper 3 x 3 part serves for normals without an inverse transpose. Each
    // row takes four floats, the fourth left at zero.
    for (int row = 0; row < 3; ++row)
        for (int i = 0; i < 3; ++i) k.normalMatrix[row * 4 + i] = (float)mv.m[i][row];
    float l[3] = {0.4f, 0.6f, 1.0f};
    float len = std::sqrt(l[0] * l[0] + l[1] * l[1] + l[2] * l[2]);
    // Scaled to unit length (the raw vector is about 1.233 long). Since the normals are turned by
    // mv, the light is fixed relative to the camera and does not spin with the torus.
    for (int i = 0; i < 3; ++i) k.lightDirection[i] = l[i] / len;
    for (int i = 0; i < 3; ++i) {
        k.lightColour[i] = 0.9f;
        k.ambient[i] = 0.2f;
    }
    for (float& m : k.material) m = 1.0f;
    s.context->UpdateSubresource(s.constants, 0, nullptr, &k, 0, 0);
    s.context->DrawIndexed(s.indexCount, 0, 0);
}

// Share of pixels, from 0 to 1, that differ from the clear colour in red, green or blue. Alpha is
// ignored, and a surface that happened to have exactly the background colour would count as empty.
double Coverage(Scene& s) {
    const size_t W = (size_t)g_Options.width, H = (size_t)g_Options.height;
    std::vector<uint8_t> fb(W * H * 4);
    QvD3D11ReadSubresource(s.target, 0, fb.data(), fb.size(), 0);
    size_t n = 0;
    for (size_t i = 0; i < W * H; ++i)
        if (!(fb[i * 4] == 26 && fb[i * 4 + 1] == 26 && fb[i * 4 + 2] == 38)) ++n;
    return (double)n / (W * H);
}

// Sorts its own copy, so the caller's samples keep their order. For an even count it takes the
// upper middle value, element 100 of 200. It needs at least one sample, which the --frames minimum
// of 1 provides.
double Median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Process time adds up all threads, so it can exceed the wall time: two threads busy for 5 ms
// count as 10 ms.
double CpuMs() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Wall-clock milliseconds per finished frame (the device has executed it); `cpu` receives the
// median process CPU time per frame, which tells how much the drawing threads worked.
template <class Fn>
std::vector<double> Time(Scene& s, Fn fn, double* cpu = nullptr) {
    std::vector<double> t, c;
    const int warm = std::min(kMaxWarmFrames, g_Options.frames);
    for (int f = 0; f < warm; ++f) {
        fn(f);
        // Finishing the warm-up frames as well keeps their work from running into the first timed
        // frame.
        QvD3D11Finish(s.context);
    }
    // Numbering starts again at 0, so the timed run covers the same angles whatever the warm-up
    // was.
    for (int f = 0; f < g_Options.frames; ++f) {
        auto t0 = std::chrono::steady_clock::now();
        double c0 = CpuMs();
        fn(f);
        // Has to stay between the two clock readings; without it only the handing over of the
        // commands would be measured.
        QvD3D11Finish(s.context);
        c.push_back(CpuMs() - c0);
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    if (cpu) {
        std::sort(c.begin(), c.end());
        *cpu = c[c.size() / 2];
    }
    return t;
}

void Usage(FILE* out) {
    std::fprintf(out,
                 "Usage: raster_bench [options]\n"
                 "Times finished frames of the CPU device on a lit, textured, depth-tested torus.\n"
                 "  --threads N      drawing threads (1 = no workers); repeat it or give a list (1,2,4);\n"
                 "                   default 1 and 2\n"
                 "  --segments U V   torus segments around and across (triangles = 2 U V; default 100 50)\n"
                 "  --size W H       target size in pixels (default 640 480)\n"
                 "  --frames F       timed frames per thread count (default 200; up to 20 warm-up frames first)\n"
                 "  --small-draws    also time 1,000 small draws per frame\n"
                 "  --help           this text\n"
                 "Prints per thread count: clear_frame_ms threads=N size=WxH: X and\n"
                 "torus_frame_ms threads=N triangles=T size=WxH: X (medians; min, max and CPU time on stderr).\n");
}

// Reads an integer in [lo, hi]; false (with a message) otherwise.
bool ParseInt(const char* text, int lo, int hi, const char* what, int* out) {
    char* end = nullptr;
    // Text without digits leaves `end` at the start, and "12x" leaves it at the x; both are
    // refused. A number too large for long comes back as the limit of long and fails the range
    // check. On failure *out keeps its value.
    long v = text ? std::strtol(text, &end, 10) : 0;
    if (!text || end == text || *end || v < lo || v > hi) {
        std::fprintf(stderr, "raster_bench: %s must be a whole number from %d to %d (got \"%s\")\n", what, lo, hi,
                     text ? text : "");
        return false;
    }
    *out = (int)v;
    return true;
}

// Fills g_Options from the command line; returns 0 to run, 1 after --help, 2 on bad input.
int ParseOptions(int argc, char** argv) {
    // Options are applied from left to right, so a repeated one overrides the earlier value,
    // except --threads, which adds to the list.
    Options& o = g_Options;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // Checks that n more arguments follow, before they are read: with argc = 3 and the option
        // at i = 2, one value would need 2 + 1 < 3, so it reports the lack.
        auto need = [&](int n) {
            if (i + n < argc) return true;
            std::fprintf(stderr, "raster_bench: %s needs %d value%s\n", a, n, n > 1 ? "s" : "");
            return false;
        };
        if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h")) {
            Usage(stdout);
            return 1;
        } else if (!std::strcmp(a, "--threads")) {
            if (!need(1)) return 2;
            std::string list = argv[++i];
            size_t at = 0;
            // Cuts the list at commas: "1,2,4" appends three counts. An empty piece, as in "1,,2"
            // or after a trailing comma, reaches ParseInt as empty text and is refused.
            for (;;) {
                size_t comma = list.find(',', at);
                std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                int n = 0;
                if (!ParseInt(item.c_str(), 1, 16, "--threads", &n)) return 2;
                o.threads.push_back(n);
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
        } else if (!std::strcmp(a, "--segments")) {
            if (!need(2) || !ParseInt(argv[i + 1], 3, 4096, "--segments U", &o.segU) ||
                !ParseInt(argv[i + 2], 3, 4096, "--segments V", &o.segV))
                return 2;
            i += 2;
            // Each limit alone would allow 4097 x 4097 vertices, so the product is checked as
            // well. 2047 x 2047 segments make exactly 4,194,304 and pass.
            if ((int64_t)(o.segU + 1) * (o.segV + 1) > (int64_t)1 << 22) {
                std::fprintf(stderr, "raster_bench: --segments %d %d makes more than 4,194,304 vertices\n", o.segU, o.segV);
                return 2;
            }
        } else if (!std::strcmp(a, "--size")) {
            if (!need(2) || !ParseInt(argv[i + 1], 1, 8192, "--size W", &o.width) ||
                !ParseInt(argv[i + 2], 1, 8192, "--size H", &o.height))
                return 2;
            i += 2;
        } else if (!std::strcmp(a, "--frames")) {
            if (!need(1) || !ParseInt(argv[++i], 1, 100000, "--frames", &o.frames)) return 2;
        } else if (!std::strcmp(a, "--small-draws")) {
            o.smallDraws = true;
        } else {
            std::fprintf(stderr, "raster_bench: unknown option \"%s\" (see --help)\n", a);
            return 2;
        }
    }
    if (o.threads.empty()) o.threads = {1, 2};
    return 0;
}

// 1,000 textured quads of 8 x 8 pixels per frame, one draw each, as a 2D front end issues them.
void TimeSmallDraws(Scene& s) {
    const float W = (float)g_Options.width, H = (float)g_Options.height;
    // Smaller targets are skipped without any output. This also keeps the divisors W - 32 and H -
    // 32 below at 8 or more.
    if (W < 40 || H < 40) return;
    std::vector<Vertex> quads;
    for (int i = 0; i < 1000; ++i) {
        // The multipliers scatter the quads; at width 640, x stays within 0 to 607, so a quad lies
        // wholly inside the target. Depth falls by 0.0009 per quad, so a later quad passes the
        // LESS test where it overlaps an earlier one.
        float x = (float)((i * 53) % (int)(W - 32)), y = (float)((i * 97) % (int)(H - 32)), z = 1.0f - 0.0009f * (float)i;
        for (int k = 0; k < 4; ++k) {
            // Bit 0 of k selects the right edge and bit 1 the lower one, so the corners run top
            // left, top right, bottom left, bottom right. The push below maps pixels to clip space
            // and flips y: px = 320 of 640 becomes 0, py = 0 becomes 1.
            float px = x + 8.0f * (float)(k & 1), py = y + 8.0f * (float)(k >> 1);
            quads.push_back(Vertex{{px / W * 2 - 1, 1 - py / H * 2, z}, {0, 0, -1}, {(float)(k & 1), (float)(k >> 1)}});
        }
    }
    D3D11_BUFFER_DESC vbd{(UINT)(quads.size() * sizeof(Vertex)), D3D11_USAGE_IMMUTABLE, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA vinit{quads.data(), 0, 0};
    ID3D11Buffer* vb = nullptr;
    s.device->CreateBuffer(&vbd, &vinit, &vb);
    Keep(s, vb);
    const uint16_t quad[6] = {0, 1, 2, 2, 1, 3};
    D3D11_BUFFER_DESC ibd{12, D3D11_USAGE_IMMUTABLE, D3D11_BIND_INDEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA iinit{quad, 0, 0};
    ID3D11Buffer* ib = nullptr;
    s.device->CreateBuffer(&ibd, &iinit, &ib);
    Keep(s, ib);
    QvReferenceLitConstants k{};
    // Steps of 5 walk the diagonal of a matrix with four floats per row (0, 5, 10, 15). The
    // identity lets the quads' clip-space positions through unchanged.
    for (int i = 0; i < 4; ++i) k.worldViewProj[i * 5] = 1.0f;
    for (int i = 0; i < 3; ++i) k.normalMatrix[i * 5] = 1.0f;
    k.lightDirection[2] = -1.0f;
    for (float& c : k.lightColour) c = 1.0f;
    for (float& c : k.material) c = 1.0f;
    // Replaces the torus constants and does not put them back; DrawFrame writes its own before
    // each draw.
    s.context->UpdateSubresource(s.constants, 0, nullptr, &k, 0, 0);
    UINT stride = sizeof(Vertex), offset = 0;
    s.context->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
    s.context->IASetIndexBuffer(ib, DXGI_FORMAT_R16_UINT, 0);
    for (int n : g_Options.threads) {
        QvD3D11SetRasterThreads(n);
        double cpu = 0;
        std::vector<double> t = Time(
            s,
            [&](int) {
                Clear(s);
                // The base vertex i * 4 lets all draws share the same six indices: draw 2 reads
                // vertices 8 to 11.
                for (int i = 0; i < 1000; ++i) s.context->DrawIndexed(6, 0, i * 4);
            },
            &cpu);
        std::printf("small_draws_frame_ms threads=%d draws=1000 size=%dx%d: %.3f\n", n, g_Options.width, g_Options.height,
                    Median(t));
        std::fprintf(stderr, "# small_draws_frame_ms threads=%d: cpu %.3f\n", n, cpu);
    }
    // main draws the torus again after this function, so its buffers must be bound again. The
    // stride still fits, as both meshes use Vertex.
    s.context->IASetVertexBuffers(0, 1, &s.torusVertices, &stride, &offset);
    s.context->IASetIndexBuffer(s.torusIndices, s.indexFormat, 0);
}

}  // namespace

int main(int argc, char** argv) {
    // Only --help, reported as 1, ends with exit status 0; bad input ends with 2. Nothing has been
    // created yet at this point.
    if (int rc = ParseOptions(argc, argv)) return rc == 1 ? 0 : 2;
    const Options& o = g_Options;
    Scene s;
    Build(s);
    const long long triangles = 2ll * o.segU * o.segV;
    for (int n : o.threads) {
        QvD3D11SetRasterThreads(n);
        double clearCpu = 0, cpu = 0;
        std::vector<double> clear = Time(s, [&](int) { Clear(s); }, &clearCpu);
        // DrawFrame clears first, so the torus figure includes the cost of a clear; the clear
        // figure printed beside it shows how much that is.
        std::vector<double> t = Time(s, [&](int f) { DrawFrame(s, f); }, &cpu);
        std::printf("clear_frame_ms threads=%d size=%dx%d: %.3f\n", n, o.width, o.height, Median(clear));
        std::printf("torus_frame_ms threads=%d triangles=%lld size=%dx%d: %.3f\n", n, triangles, o.width, o.height,
                    Median(t));
        std::fprintf(stderr, "# clear_frame_ms threads=%d: min %.3f max %.3f cpu %.3f (n=%d)\n", n,
                     *std::min_element(clear.begin(), clear.end()), *std::max_element(clear.begin(), clear.end()),
                     clearCpu, o.frames);
        std::fprintf(stderr, "# torus_frame_ms threads=%d: min %.3f max %.3f cpu %.3f (n=%d)\n", n,
                     *std::min_element(t.begin(), t.end()), *std::max_element(t.begin(), t.end()), cpu, o.frames);
        // Shows the results of each thread count as soon as they are ready, even when stdout is a
        // pipe or a file and therefore fully buffered.
        std::fflush(stdout);
    }
    if (o.smallDraws) TimeSmallDraws(s);
    double cov = 0;
    const int samples = 10;
    for (int f = 0; f < samples; ++f) {
        // Steps of 20 frames are 36 degrees, so the ten samples cover one full turn evenly.
        DrawFrame(s, f * 20);
        cov += Coverage(s);
    }
    std::fprintf(stderr, "# torus pixel coverage: mean %.1f%% of %dx%d\n", cov / samples * 100, o.width, o.height);
    // Setting the variable is enough; its value is not looked at.
    if (std::getenv("RASTER_DUMP")) {
        DrawFrame(s, 25);
        const size_t W = (size_t)o.width, H = (size_t)o.height;
        std::vector<uint8_t> fb(W * H * 4);
        QvD3D11ReadSubresource(s.target, 0, fb.data(), fb.size(), 0);
        if (FILE* out = std::fopen("frame.ppm", "wb")) {
            std::fprintf(out, "P6\n%zu %zu\n255\n", W, H);
            // Binary PPM holds three bytes per pixel, so the alpha byte of each RGBA pixel is left
            // out.
            for (size_t i = 0; i < W * H; ++i) std::fwrite(&fb[i * 4], 1, 3, out);
            std::fclose(out);
        }
    }
    // Unbinds everything first, so that the context no longer refers to the objects released next.
    // They go in reverse order of creation, views before their textures, then the context and
    // finally the device.
    s.context->ClearState();
    for (auto it = s.objects.rbegin(); it != s.objects.rend(); ++it) (*it)->Release();
    s.context->Release();
    s.device->Release();
    return 0;
}
