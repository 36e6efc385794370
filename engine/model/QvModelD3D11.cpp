// The Direct3D 11 half of the model system: the bases' vertex and index buffers, the model input
// layouts, shader selection, material state and one indexed draw per triangle list.
#include <cmath>
#include <cstring>
#include <type_traits>

#include "engine/core/QvAsyncLoad.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/graphics/QvTransform.h"
#include "engine/graphics/d3d11/QvD3D11ModelShaders.h"
#include "engine/graphics/d3d11/QvD3D11Calls.h"
#include "engine/model/QvModelLocal.h"
#include "platform/d3d11/QvShaderProgram.h"

namespace {
// A built-in 8 x 8 texture.
struct BuiltinTexture {
    // The back-end owns both references. The view is what gets bound to a stage; the texture is
    // kept so that it can be released together with the view.
    ID3D11Texture2D* texture;
    ID3D11ShaderResourceView* view;
};
// These values index the builtin array of the back-end state, and BuiltinPixel picks its pattern
// by them.
enum BuiltinTextureKind : int { BUILTIN_WHITE, BUILTIN_TOON_DIFFUSE, BUILTIN_TOON_SPECULAR, BUILTIN_TEXTURE_COUNT };

// State shared by every base and model of the Direct3D 11 half. It starts zeroed and is filled on
// demand: a null entry means not made yet, and whoever needs the object makes it at that moment.
// TerminateModelBackend releases the objects again and clears the constant and scratch fields.
struct ModelBackendState {
    // Indexed by shader key, so one program serves every list whose material and skinning kind
    // give the same key.
    ID3D11VertexShader* vertexShaders[kModelVertexShaderCount];
    ID3D11PixelShader* pixelShaders[kModelPixelShaderCount];
    // Indexed by vertex format: the skinning kind, plus kModelFormatTangentOffset when the
    // vertices carry tangents.
    ID3D11InputLayout* layouts[MODEL_FORMAT_COUNT];
    BuiltinTexture builtin[BUILTIN_TEXTURE_COUNT];
    D3D11ConstantBuffer* constants;  // the model constants, slot 4 of both stages
    // Copy of the values last uploaded, compared by SendModelConstants to skip equal uploads. It
    // means nothing while constantsSent is 0.
    float sentConstants[kModelConstantBytes / 4];
    int constantsSent;
    int familiesRegistered;
    // One block is shared by the shape offsets and by the CPU skinning, so its contents last just
    // until the next call of Scratch. No user may keep the pointer across another request, which
    // may move or overwrite the block.
    void* scratch;                  // CPU vertices of free-bone lists
    size_t scratchSize;
};
ModelBackendState g_ModelBackend;

// Layer group 2 holds the normal maps. FormatOfList and QM1_D3D11_ShaderSetup both decide by this
// test, which keeps the stored vertex format and the chosen input layout in step.
bool HasNormalMap(const Qm1Material& material) { return material.layerCount[2] > 0; }
bool IsToon(const Qm1Material& material) { return material.type == 1 || material.type == 2; }

// Free-bone lists use the rigid format; lists whose material has a normal map carry tangents.
int FormatOfList(const Qm1Model& file, const Qm1TriangleList& list) {
    const int kind = list.kind == QM1_LIST_4BONE ? MODEL_FORMAT_SKIN4 : list.kind == QM1_LIST_8BONE ? MODEL_FORMAT_SKIN8
                                                                                                   : MODEL_FORMAT_RIGID;
    // A mesh without a material (negative index) gets the format without tangents, and the
    // materials array is not read for it.
    const int material = file.meshes[list.mesh].material;
    return kind + (material >= 0 && HasNormalMap(file.materials[material]) ? kModelFormatTangentOffset : 0);
}
// Formats are numbered as the skinning kind, plus one fixed offset for the variants with tangents.
// The remainder therefore gives the skinning kind back, and the comparison below tells whether the
// offset was added.
int SkinOfFormat(int format) { return format % kModelFormatTangentOffset; }
bool FormatHasTangents(int format) { return format >= kModelFormatTangentOffset; }

// The file's colours have red in the low byte, while the vertex layout declares B8G8R8A8, with
// blue lowest. Alpha and green stay where they are: 0x80112233 becomes 0x80332211.
uint32_t SwapRedBlue(uint32_t c) { return (c & 0xFF00FF00u) | ((c & 0xFFu) << 16) | ((c >> 16) & 0xFFu); }

// Grows the scratch buffer to at least `bytes` (plus slack, in 16-byte steps); null on failure.
void* Scratch(size_t bytes) {
    ModelBackendState& s = g_ModelBackend;
    if (bytes <= s.scratchSize) return s.scratch;
    // The slack spares a reallocation for each slightly larger request. A request of 100 bytes
    // gives 100 + 16384 + 15 = 16499, rounded down to 16496, a multiple of 16 that still covers
    // the request.
    size_t size = (bytes + 16384 + 15) & ~static_cast<size_t>(15);
    // The result goes to a separate variable first: when growing fails, the old block and its size
    // stay recorded and remain usable for smaller requests.
    void* grown = QV_REALLOC(s.scratch, size);
    if (!grown) {
        LogFormat(u"モデル処理用の汎用バッファの作成に失敗しました( サイズ %d byte )\n", static_cast<int>(size));
        return nullptr;
    }
    s.scratch = grown;
    s.scratchSize = size;
    return grown;
}

// Per mesh vertex of a mesh drawn with tangents: the tangent and the binormal, from the frame
// when it stores them, else derived from the texture coordinates of set 0 (each triangle's
// coordinate gradients added to its corners, then made perpendicular to the normal).
void MeshTangents(const Qm1Model& file, const Qm1Mesh& mesh, Vector3* out) {
    const Qm1Frame& frame = file.frames[mesh.frame];
    // Stored tangents belong to the stored normals. Once the normals have been recomputed they no
    // longer match, so the tangents are derived again from the texture coordinates.
    const bool stored = (frame.runtimeFlags & QM1_FRAME_RUNTIME_TANGENTS) &&
                        !(frame.runtimeFlags & QM1_FRAME_RUNTIME_RECOMPUTED_NORMALS);
    // Entry 2v is the tangent of vertex v and entry 2v + 1 its binormal. Both start at zero
    // because the triangles below add to them.
    for (int v = 0; v < mesh.vertexCount; ++v) out[2 * v] = out[2 * v + 1] = Vector3{0, 0, 0};
    // Positions and normals are reached through indices from the file. An index outside the
    // frame's arrays yields zeros instead of a read beyond them.
    auto position = [&](int v) {
        const int p = Qm1Vertex(mesh, v)->positionIndex;
        return p >= 0 && p < frame.positionCount ? *Qm1Position(frame, p) : Vector3{0, 0, 0};
    };
    auto normal = [&](int v) {
        const int n = Qm1Vertex(mesh, v)->normalIndex;
        return n >= 0 && n < frame.normalCount ? frame.normals[n] : Qm1Normal{};
    };
    // Stored vectors are copied as they are; the summing and the step that makes them
    // perpendicular are skipped.
    if (stored) {
        for (int v = 0; v < mesh.vertexCount; ++v) {
            const Qm1Normal n = normal(v);
            out[2 * v] = n.tangent;
            out[2 * v + 1] = n.binormal;
        }
        return;
    }
    // Without a first coordinate set of two components there are no gradients. The face loop is
    // then skipped and the vectors stay zero to the end.
    const bool hasUv = mesh.uvSets >= 1 && mesh.uvComponents >= 2;
    for (int f = 0; hasUv && f < mesh.faceCount; ++f) {
        const int* c = mesh.faces[f].vertex;
        // A face that names a vertex outside the mesh adds nothing, since its corners index both
        // the coordinates and the output.
        if (c[0] < 0 || c[1] < 0 || c[2] < 0 || c[0] >= mesh.vertexCount || c[1] >= mesh.vertexCount ||
            c[2] >= mesh.vertexCount)
            continue;
        const Vector3 p0 = position(c[0]), p1 = position(c[1]), p2 = position(c[2]);
        const float* t0 = Qm1VertexUv(mesh, c[0]);
        const float* t1 = Qm1VertexUv(mesh, c[1]);
        const float* t2 = Qm1VertexUv(mesh, c[2]);
        const Vector3 e1{p1.x - p0.x, p1.y - p0.y, p1.z - p0.z}, e2{p2.x - p0.x, p2.y - p0.y, p2.z - p0.z};
        const float du1 = t1[0] - t0[0], dv1 = t1[1] - t0[1], du2 = t2[0] - t0[0], dv2 = t2[1] - t0[1];
        // Twice the signed area of the triangle in texture space. It is the divisor that solves
        // both edges for the directions of growing u and v.
        const float det = du1 * dv2 - du2 * dv1;
        // Triangles whose coordinates fall on a line or a point have no gradient. Written as a
        // negated comparison, the test also drops a NaN determinant, which would otherwise spread
        // to every triangle sharing the vertices.
        if (!(std::fabs(det) > 1e-12f)) continue;
        const float r = 1.0f / det;
        // With e1 = (1,0,0), e2 = (0,1,0) and coordinate steps (2,0) and (0,2), det is 4 and r is
        // 0.25. The tangent is then (0.5,0,0) and the binormal (0,0.5,0), the movement in space
        // for one unit of u and of v.
        const Vector3 t{(e1.x * dv2 - e2.x * dv1) * r, (e1.y * dv2 - e2.y * dv1) * r, (e1.z * dv2 - e2.z * dv1) * r};
        const Vector3 b{(e2.x * du1 - e1.x * du2) * r, (e2.y * du1 - e1.y * du2) * r, (e2.z * du1 - e1.z * du2) * r};
        // The vectors are added without being normalised, so a vertex shared by several triangles
        // ends up with the direction of their sum.
        for (int k = 0; k < 3; ++k) {
            Vector3& tangent = out[2 * c[k]];
            Vector3& binormal = out[2 * c[k] + 1];
            tangent = Vector3{tangent.x + t.x, tangent.y + t.y, tangent.z + t.z};
            binormal = Vector3{binormal.x + b.x, binormal.y + b.y, binormal.z + b.z};
        }
    }
    for (int v = 0; v < mesh.vertexCount; ++v) {
        const Vector3 n = normal(v).normal;
        for (int k = 0; k < 2; ++k) {
            Vector3& d = out[2 * v + k];
            // Removing the part of the vector that lies along the normal leaves it in the surface
            // plane. With normal (0,0,1), the vector (3,0,4) has along = 4, becomes (3,0,0) and
            // then has its length set to 1.
            const float along = d.x * n.x + d.y * n.y + d.z * n.z;
            d = Vector3{d.x - n.x * along, d.y - n.y * along, d.z - n.z * along};
            const float length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
            // A vector with almost no length left, from a vertex no usable triangle touched or
            // from contributions that cancel out, becomes zero so that there is no division by a
            // tiny number.
            if (length > 1e-12f) d = Vector3{d.x / length, d.y / length, d.z / length};
            else d = Vector3{0, 0, 0};
        }
    }
}

// Writes one list vertex in its format: position, normal, colours, coordinates, the tangent
// data (from `tangents`, two per mesh vertex) of the tangent formats, bones.
void WriteVertex(const Qm1Mesh& mesh, const Qm1TriangleList& list, int v, int format, const Vector3* tangents,
                 uint8_t* out) {
    const uint8_t* in = static_cast<const uint8_t*>(list.vertices) + static_cast<size_t>(v) * list.vertexStride;
    // The record is cleared first, so fields that are not written below, such as tangents without
    // a mesh vertex, hold zeros rather than leftovers.
    std::memset(out, 0, static_cast<size_t>(kModelVertexStride[format]));
    std::memcpy(out, in, 24);   // position and normal lead every kind's record
    // The list record carries position, normal and bones, while colours and coordinates are stored
    // with the mesh vertex that vertexRefs names. Without a valid reference the vertex keeps the
    // defaults: white diffuse, no specular and zero coordinates.
    const int ref = list.vertexRefs ? list.vertexRefs[v] : -1;
    uint32_t diffuse = 0xFFFFFFFFu, specular = 0;
    float uv0[2] = {0, 0}, uv1[2] = {0, 0};
    if (ref >= 0 && ref < mesh.vertexCount) {
        const Qm1MeshVertex* mv = Qm1Vertex(mesh, ref);
        diffuse = SwapRedBlue(mv->diffuse);
        specular = SwapRedBlue(mv->specular);
        const float* uv = Qm1VertexUv(mesh, ref);
        // With a single set, the second coordinate pair repeats the first, so a shader that reads
        // the second set still gets usable values.
        if (mesh.uvSets >= 1 && mesh.uvComponents >= 2) {
            uv0[0] = uv1[0] = uv[0];
            uv0[1] = uv1[1] = uv[1];
        }
        // The sets of a vertex follow each other, uvComponents floats apart. With three components
        // per set, the second set is read from floats 3 and 4, and float 2 is passed over.
        if (mesh.uvSets >= 2 && mesh.uvComponents >= 2) {
            uv1[0] = uv[mesh.uvComponents];
            uv1[1] = uv[mesh.uvComponents + 1];
        }
    }
    std::memcpy(out + 24, &diffuse, 4);
    std::memcpy(out + 28, &specular, 4);
    const float t0[4] = {uv0[0], uv0[1], 1.0f, 1.0f}, t1[4] = {uv1[0], uv1[1], 1.0f, 1.0f};
    std::memcpy(out + 32, t0, 16);
    std::memcpy(out + 48, t1, 16);
    // Bone data starts after the 64 common bytes, or behind the tangent data when the format has
    // it. ModelElements computes the same offset, and the two must change together.
    int bones = 64;
    if (FormatHasTangents(format)) {
        if (tangents && ref >= 0 && ref < mesh.vertexCount) std::memcpy(out + 64, tangents + 2 * ref, kModelTangentBytes);
        bones += kModelTangentBytes;
    }
    const int skin = SkinOfFormat(format);
    if (skin == MODEL_FORMAT_SKIN4) {
        const Qm1Skin4Vertex* s = reinterpret_cast<const Qm1Skin4Vertex*>(in);
        // The palette holds 3 x 4 matrices, so bone b starts at row 3b and the shader gets the row
        // number: bone 5 is stored as 15. The result must fit in a byte, which allows bones up to
        // 85.
        for (int j = 0; j < 4; ++j) out[bones + j] = static_cast<uint8_t>(s->bone[j] * 3);
        std::memcpy(out + bones + 4, s->weight, 16);
    } else if (skin == MODEL_FORMAT_SKIN8) {
        const Qm1Skin8Vertex* s = reinterpret_cast<const Qm1Skin8Vertex*>(in);
        for (int j = 0; j < 4; ++j) out[bones + j] = static_cast<uint8_t>(s->bone[j] * 3);
        std::memcpy(out + bones + 4, s->weight, 16);
        // The second group of four bones lies 20 bytes behind the first: 4 index bytes, then 16
        // bytes of weights. ModelElements declares it at the same distance.
        for (int j = 0; j < 4; ++j) out[bones + 20 + j] = static_cast<uint8_t>(s->bone[4 + j] * 3);
        std::memcpy(out + bones + 24, s->weight + 4, 16);
    }
}

ID3D11Buffer* MakeBuffer(UINT bind, const void* data, size_t bytes) {
    D3D11_BUFFER_DESC desc{};
    desc.ByteWidth = static_cast<UINT>(bytes);
    // Default usage lets the buffers be updated after creation. CPU skinning and shapes rely on
    // this when they write new vertices with UpdateSubresource.
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = bind;
    D3D11_SUBRESOURCE_DATA init{};
    init.pSysMem = data;
    ID3D11Buffer* buffer = nullptr;
    // A base built by a loading thread has its buffers made by the main thread.
    if (FAILED(D3D11Device_CreateBuffer(&desc, &init, &buffer, IsAsyncLoadThread()))) return nullptr;
    return buffer;
}

// The elements of a vertex format, in the order of its fields.
UINT ModelElements(int format, D3D11_INPUT_ELEMENT_DESC* out) {
    // The offsets must agree byte for byte with what WriteVertex stores. The fullest format needs
    // 12 elements: six common ones, two for tangents and two for each of two bone groups. The
    // caller's array has to hold at least that many.
    UINT n = 0;
    auto add = [&](const char* semantic, UINT index, DXGI_FORMAT f, UINT offset) {
        out[n++] = D3D11_INPUT_ELEMENT_DESC{semantic, index, f, 0, offset, D3D11_INPUT_PER_VERTEX_DATA, 0};
    };
    add("POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0);
    add("NORMAL", 0, DXGI_FORMAT_R32G32B32_FLOAT, 12);
    add("COLOR", 0, DXGI_FORMAT_B8G8R8A8_UNORM, 24);
    add("COLOR", 1, DXGI_FORMAT_B8G8R8A8_UNORM, 28);
    add("TEXCOORD", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 32);
    add("TEXCOORD", 1, DXGI_FORMAT_R32G32B32A32_FLOAT, 48);
    UINT bones = 64;
    if (FormatHasTangents(format)) {
        add("TANGENT", 0, DXGI_FORMAT_R32G32B32_FLOAT, 64);
        add("BINORMAL", 0, DXGI_FORMAT_R32G32B32_FLOAT, 76);
        bones += kModelTangentBytes;
    }
    const int skin = SkinOfFormat(format);
    // The skinning kind doubles as the number of bone groups: none for rigid, one for four bones,
    // two for eight. Without tangents the second group starts at 64 + 20 = 84 and its weights at
    // 88.
    for (int group = 0; group < skin; ++group) {
        add("BLENDINDICES", static_cast<UINT>(group), DXGI_FORMAT_R8G8B8A8_UINT, bones + 20 * group);
        add("BLENDWEIGHT", static_cast<UINT>(group), DXGI_FORMAT_R32G32B32A32_FLOAT, bones + 20 * group + 4);
    }
    return n;
}

// The blob carries the family name and the key in place of program code. Callers hand the struct
// itself, with its size, to the device's creation functions.
QvShaderBlob Blob(const char* family, int key) {
    QvShaderBlob blob;
    QvMakeShaderBlob(&blob, family, static_cast<uint32_t>(key));
    return blob;
}

// The built-in textures: white, and the default toon ramps (lit rows first): the diffuse ramp
// white over a grey lower half, the specular ramp a white top row over black.
uint32_t BuiltinPixel(int kind, int row) {
    // The row is counted from the top of the 8 x 8 image. In the diffuse ramp, rows 0 to 3 are
    // white and rows 4 to 7 grey; in the specular ramp, row 0 alone is white.
    switch (kind) {
    case BUILTIN_TOON_DIFFUSE: return row < 4 ? 0xFFFFFFFFu : 0xFF999999u;
    case BUILTIN_TOON_SPECULAR: return row < 1 ? 0xFFFFFFFFu : 0xFF000000u;
    default: return 0xFFFFFFFFu;
    }
}

// Returns a built-in texture's view, making it on first use. The result is null when the device
// refuses it; the next call then tries again, since a failure is not remembered.
ID3D11ShaderResourceView* BuiltinView(int kind) {
    BuiltinTexture& t = g_ModelBackend.builtin[kind];
    if (t.view) return t.view;
    uint32_t pixels[64];
    // Eight pixels make a row, so i / 8 is the row number: pixel 37 lies in row 4 and is grey in
    // the diffuse ramp. A row takes 8 x 4 = 32 bytes, the pitch given below.
    for (int i = 0; i < 64; ++i) pixels[i] = BuiltinPixel(kind, i / 8);
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = desc.Height = 8;
    desc.MipLevels = desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    D3D11_SUBRESOURCE_DATA init{};
    init.pSysMem = pixels;
    init.SysMemPitch = 32;
    if (FAILED(D3D11Device_CreateTexture2D(&desc, &init, &t.texture, 0))) return nullptr;
    if (FAILED(D3D11Device_CreateShaderResourceView(t.texture, nullptr, &t.view, 0))) {
        D3D11Release(t.texture);
        return nullptr;
    }
    return t.view;
}
}  // namespace

// Creates the input layout of a vertex format (with or without tangent data, for a skinning
// kind) on first use. Returns it, or null (logged).
ID3D11InputLayout* Graphics_D3D11_InputLayout_Model_Create(int bumpMap, int skinKind) {
    // Any value from kModelFormatTangentOffset up would run into the formats with tangents, or
    // past the end of the array.
    if (skinKind < 0 || skinKind >= kModelFormatTangentOffset) return nullptr;
    const int format = skinKind + (bumpMap ? kModelFormatTangentOffset : 0);
    ModelBackendState& s = g_ModelBackend;
    if (s.layouts[format]) return s.layouts[format];
    // The layout is checked against a program that reads every element of the format.
    const int key = bumpMap ? ModelPixelLitVertexShaderKey(skinKind, 0, 0, 1) : ModelVertexShaderKey(skinKind, 0, 0, 0);
    // Direct3D matches a layout against the input signature of a program, not against one
    // particular program. One layout per format therefore also serves the other vertex programs
    // that take the same inputs.
    QvShaderBlob blob = Blob(kModelVertexFamily, key);
    D3D11_INPUT_ELEMENT_DESC elements[16];
    const UINT count = ModelElements(format, elements);
    if (FAILED(D3D11Device_CreateInputLayout(elements, count, &blob, sizeof blob, &s.layouts[format]))) {
        s.layouts[format] = nullptr;
        LogText(u"モデル描画用の ID3D11InputLayout の作成に失敗しました\n");
        return nullptr;
    }
    return s.layouts[format];
}

// ============================================================================================
// buffers of a base
// ============================================================================================
namespace {
// What a failed set-up made goes at once on the main thread; a loading thread leaves it to the
// deletion of the base, on the main thread, where device objects are released.
int SetupFailed(ModelBase* base) {
    if (!IsAsyncLoadThread()) ReleaseModelVertexBuffers(base);
    return -1;
}
}  // namespace

// Packs the vertices and indices of all triangle lists of a base into few shared buffer pairs. The
// first pass plans where each list goes, the tangents are computed next, and the second pass fills
// system memory and creates the buffers. Without a device it returns 0 but leaves buffersReady at
// 0, so callers must test that flag as well as the result.
int SetupModelVertexBuffers(ModelBase* base) {
    if (!IsD3D11DeviceValid()) return 0;   // drawn once a device exists: buffers made on demand
    const Qm1Model& file = *base->file;
    // The extra element keeps the allocation from being empty for a file without lists. Zeroed
    // memory matters for the copies: a null entry means that the list has none.
    base->places = static_cast<BaseListPlace*>(QV_CALLOC(sizeof(BaseListPlace) * static_cast<size_t>(file.listCount + 1)));
    base->cpuCopies = static_cast<uint8_t**>(QV_CALLOC(sizeof(uint8_t*) * static_cast<size_t>(file.listCount + 1)));
    if (!base->places || !base->cpuCopies) return SetupFailed(base);
    // Pass 1: assign every list its pair, base vertex and start index.
    int pairFormat[64];
    int pairVertices[64], pairIndices[64];
    int pairCount = 0;
    // Going format by format puts lists of one format next to each other, because a pair has a
    // single vertex stride. The current pair is dropped at each new format.
    for (int format = 0; format < MODEL_FORMAT_COUNT; ++format) {
        int current = -1;
        for (int l = 0; l < file.listCount; ++l) {
            const Qm1TriangleList& list = file.lists[l];
            if (FormatOfList(file, list) != format) continue;
            const int indices = list.indexCount + list.outlineIndexCount;
            // A new pair is opened when the list would take the current one past either limit.
            // Lists are never split, so a list must fit into a pair by itself.
            if (current < 0 || pairVertices[current] + list.vertexCount > kModelPairMaxVertices ||
                pairIndices[current] + indices > kModelPairMaxIndices) {
                if (pairCount == 64) {
                    LogText(u"モデルの頂点バッファの数が多すぎます\n");
                    return SetupFailed(base);
                }
                current = pairCount++;
                pairFormat[current] = format;
                pairVertices[current] = pairIndices[current] = 0;
            }
            BaseListPlace& place = base->places[l];
            place.format = format;
            place.pair = current;
            // Indices stay relative to their list, and the draw adds baseVertex. If list A has 100
            // vertices, 300 indices and 60 outline indices, the next list in the pair gets base
            // vertex 100 and start index 360, while A's outline starts at 300.
            place.baseVertex = pairVertices[current];
            place.startIndex = pairIndices[current];
            place.outlineStart = place.startIndex + list.indexCount;
            pairVertices[current] += list.vertexCount;
            pairIndices[current] += indices;
        }
    }
    base->pairs = static_cast<ModelBufferPair*>(QV_CALLOC(sizeof(ModelBufferPair) * static_cast<size_t>(pairCount + 1)));
    if (!base->pairs) return SetupFailed(base);
    // The count is stored before any buffer exists, so that a failure further down still releases
    // the pairs already made.
    base->pairCount = pairCount;
    // Tangents of the meshes drawn with them, two per mesh vertex.
    Vector3** tangents = static_cast<Vector3**>(QV_CALLOC(sizeof(Vector3*) * static_cast<size_t>(file.meshCount + 1)));
    if (!tangents) return SetupFailed(base);
    bool tangentsOk = true;
    for (int l = 0; l < file.listCount && tangentsOk; ++l) {
        const int mesh = file.lists[l].mesh;
        // Tangents are computed once per mesh, at its first list that needs them; the mesh's other
        // lists find the array already there.
        if (!FormatHasTangents(base->places[l].format) || tangents[mesh]) continue;
        tangents[mesh] = static_cast<Vector3*>(
            QV_ALLOC(sizeof(Vector3) * 2 * static_cast<size_t>(file.meshes[mesh].vertexCount + 1)));
        if (tangents[mesh]) MeshTangents(file, file.meshes[mesh], tangents[mesh]);
        else tangentsOk = false;
    }
    auto freeTangents = [&] {
        // Meshes without tangents have a null entry here, so this also works when the loop above
        // stopped early.
        for (int m = 0; m < file.meshCount; ++m) QV_FREE(tangents[m]);
        QV_FREE(tangents);
    };
    if (!tangentsOk) {
        freeTangents();
        return SetupFailed(base);
    }
    // Pass 2: fill each pair in system memory and make its buffers.
    for (int p = 0; p < pairCount; ++p) {
        const int stride = kModelVertexStride[pairFormat[p]];
        // Direct3D refuses buffers of zero bytes, so an empty pair still gets room for one vertex
        // and one index.
        const size_t vertexBytes = static_cast<size_t>(pairVertices[p] > 0 ? pairVertices[p] : 1) * stride;
        const size_t indexBytes = static_cast<size_t>(pairIndices[p] > 0 ? pairIndices[p] : 1) * 2;
        uint8_t* vertices = static_cast<uint8_t*>(QV_CALLOC(vertexBytes));
        uint16_t* indices = static_cast<uint16_t*>(QV_CALLOC(indexBytes));
        bool ok = vertices && indices;
        for (int l = 0; ok && l < file.listCount; ++l) {
            const BaseListPlace& place = base->places[l];
            if (place.pair != p || place.format != pairFormat[p]) continue;
            const Qm1TriangleList& list = file.lists[l];
            const Qm1Mesh& mesh = file.meshes[list.mesh];
            for (int v = 0; v < list.vertexCount; ++v)
                WriteVertex(mesh, list, v, pairFormat[p], tangents[list.mesh],
                            vertices + static_cast<size_t>(place.baseVertex + v) * stride);
            // The copy is made in the final vertex format, so the skinning and shape code can
            // rewrite positions and directions in it and upload the rest unchanged.
            if (list.kind == QM1_LIST_FREE_BONE || (base->meshShaped && base->meshShaped[list.mesh])) {
                // The CPU copy that skinning and shapes start from.
                const size_t bytes = static_cast<size_t>(list.vertexCount) * stride;
                base->cpuCopies[l] = static_cast<uint8_t*>(QV_ALLOC(bytes + 1));
                if (!base->cpuCopies[l]) ok = false;
                else std::memcpy(base->cpuCopies[l], vertices + static_cast<size_t>(place.baseVertex) * stride, bytes);
            }
            std::memcpy(indices + place.startIndex, list.indices, sizeof(uint16_t) * static_cast<size_t>(list.indexCount));
            if (list.outlineIndexCount > 0)
                std::memcpy(indices + place.outlineStart, list.outlineIndices,
                            sizeof(uint16_t) * static_cast<size_t>(list.outlineIndexCount));
        }
        if (ok) {
            base->pairs[p].format = pairFormat[p];
            base->pairs[p].vertices = MakeBuffer(D3D11_BIND_VERTEX_BUFFER, vertices, vertexBytes);
            base->pairs[p].indices = MakeBuffer(D3D11_BIND_INDEX_BUFFER, indices, indexBytes);
            ok = base->pairs[p].vertices && base->pairs[p].indices;
        }
        // The system memory is freed on success and failure alike, because the buffers took their
        // contents when they were created.
        QV_FREE(vertices);
        QV_FREE(indices);
        if (!ok) {
            LogText(u"モデルの頂点バッファ又はインデックスバッファの作成に失敗しました\n");
            freeTangents();
            return SetupFailed(base);
        }
    }
    freeTangents();
    // Set last: drawing and shapes take this flag as proof that the places, pairs and copies are
    // complete.
    base->buffersReady = 1;
    return 0;
}

// Releases what SetupModelVertexBuffers made, also when it stopped halfway, which is why each
// array is tested before it is walked. It needs base->file for the number of lists, so it must run
// before the file is freed.
void ReleaseModelVertexBuffers(ModelBase* base) {
    if (base->pairs) {
        for (int p = 0; p < base->pairCount; ++p) {
            // The buffer is dropped from the binding cache before its release. Otherwise a later
            // buffer created at the same address could be taken for the one already bound, and its
            // binding skipped.
            ForgetCachedBuffer(base->pairs[p].vertices);
            ForgetCachedBuffer(base->pairs[p].indices);
            D3D11Release(base->pairs[p].vertices);
            D3D11Release(base->pairs[p].indices);
        }
        QV_FREE(base->pairs);
    }
    if (base->cpuCopies) {
        for (int l = 0; l < base->file->listCount; ++l) QV_FREE(base->cpuCopies[l]);
        QV_FREE(base->cpuCopies);
    }
    QV_FREE(base->places);
    base->pairs = nullptr;
    base->places = nullptr;
    base->pairCount = 0;
    base->buffersReady = 0;
}

// Releases the shared device objects and the scratch memory. Each object leaves the binding caches
// before its release, for the same reason as the buffers of a base. The buffers of bases and
// models are not touched here; they have their own release functions.
void TerminateModelBackend() {
    ModelBackendState& s = g_ModelBackend;
    for (ID3D11VertexShader*& shader : s.vertexShaders) {
        ForgetCachedShader(shader);
        D3D11Release(shader);
    }
    for (ID3D11PixelShader*& shader : s.pixelShaders) {
        ForgetCachedShader(shader);
        D3D11Release(shader);
    }
    for (ID3D11InputLayout*& layout : s.layouts) {
        ForgetCachedInputLayout(layout);
        D3D11Release(layout);
    }
    for (BuiltinTexture& t : s.builtin) {
        ForgetCachedTexture(t.view);
        D3D11Release(t.view);
        D3D11Release(t.texture);
    }
    if (s.constants && IsD3D11DeviceValid()) DeleteConstantBuffer(s.constants);
    s.constants = nullptr;
    // A constant buffer made later starts without these values, so the next SendModelConstants
    // must upload even when they equal the last ones sent.
    s.constantsSent = 0;
    QV_FREE(s.scratch);
    s.scratch = nullptr;
    s.scratchSize = 0;
}

// ============================================================================================
// shaders
// ============================================================================================
namespace {
// The blend of the second diffuse layer as a shader key: its layer blend mode + 1 (0 alpha
// blend, 1 add, 2 multiply), 0 without a second layer or for another mode.
int LayerBlendKey(const Qm1Material& material) {
    // The key picks a pixel program, so an unknown blend mode has to map to 0 rather than to a key
    // outside the known range.
    if (material.layerCount[0] < 2) return 0;
    const int mode = material.layers[0][1].blendMode;
    return mode >= 0 && mode <= 2 ? mode + 1 : 0;
}

template <class Shader>
Shader* EnsureShader(Shader** cache, const char* family, int key, int lighting, bool vertex) {
    // A program is created at the first draw that needs its key. A failure leaves the entry null,
    // so it is tried and logged again at the next draw. The lighting and vertex arguments affect
    // just the wording of the log.
    if (cache[key]) return cache[key];
    QvShaderBlob blob = Blob(family, key);
    HRESULT result;
    if constexpr (std::is_same_v<Shader, ID3D11VertexShader>)
        result = D3D11Device_CreateVertexShader(&blob, sizeof blob, &cache[key], 0);
    else
        result = D3D11Device_CreatePixelShader(&blob, sizeof blob, &cache[key], 0);
    if (FAILED(result)) {
        cache[key] = nullptr;
        if (vertex)
            LogText(lighting ? u"QM1_D3D11_ShaderSetup で頂点シェーダーの作成に失敗しました その１\n"
                             : u"QM1_D3D11_ShaderSetup で頂点シェーダーの作成に失敗しました その２\n");
        else
            LogText(lighting ? u"QM1_D3D11_ShaderSetup でピクセルシェーダーの作成に失敗しました その１\n"
                             : u"QM1_D3D11_ShaderSetup でピクセルシェーダーの作成に失敗しました その２\n");
    }
    return cache[key];
}
}  // namespace

// Selects and binds the shaders and input layout of a triangle list: lit per vertex for
// ordinary materials (types 0 and 3 to 8), per pixel for normal-mapped and toon materials, the
// outline programs for the outline pass. Returns 0, or -1 (logged) when one cannot be made; the
// list is then skipped.
int QM1_D3D11_ShaderSetup(const Qm1Mesh& mesh, const Qm1Material& material, int kind, int specular, int outline) {
    ModelBackendState& s = g_ModelBackend;
    // The families must be registered before the first blob is turned into a program, since a blob
    // refers to its family by name.
    if (!s.familiesRegistered) {
        RegisterModelShaderFamilies();
        s.familiesRegistered = 1;
    }
    // Free-bone vertices are skinned on the CPU and stored in the rigid format, so they use the
    // rigid programs and layout.
    const int skin = kind == QM1_LIST_FREE_BONE ? 0 : kind;
    const int lighting = GetD3D11Lighting();
    const int tangents = HasNormalMap(material) ? 1 : 0;
    // Toon materials are lit per pixel even without a normal map. They then use vertices without
    // tangents, so tangents and pixelLit are separate values.
    const int pixelLit = tangents || IsToon(material);
    // Comparison functions outside 1 to 7 turn the alpha test off; key 0 stands for no test.
    const int alphaTest = material.alphaTest && material.alphaFunc >= 1 && material.alphaFunc <= 7 ? material.alphaFunc : 0;
    int vsKey, psKey;
    if (outline) {
        vsKey = ModelOutlineVertexShaderKey(skin);
        psKey = ModelOutlinePixelShaderKey(alphaTest);
    } else if (pixelLit) {
        vsKey = ModelPixelLitVertexShaderKey(skin, mesh.useVertexDiffuse, mesh.useVertexSpecular, tangents);
        psKey = ModelPixelShaderKey(1, alphaTest, LayerBlendKey(material));
    } else {
        vsKey = ModelVertexShaderKey(skin, mesh.useVertexDiffuse, mesh.useVertexSpecular, specular);
        psKey = ModelPixelShaderKey(0, alphaTest, LayerBlendKey(material));
    }
    if (vsKey < 0 || psKey < 0) return -1;
    // Both programs and the layout are obtained before anything is bound. When one of them is
    // missing, the function leaves the alpha test and the current bindings as they were.
    ID3D11VertexShader* vs = EnsureShader(s.vertexShaders, kModelVertexFamily, vsKey, lighting, true);
    if (!vs) return -1;
    ID3D11PixelShader* ps = EnsureShader(s.pixelShaders, kModelPixelFamily, psKey, lighting, false);
    if (!ps) return -1;
    ID3D11InputLayout* layout = Graphics_D3D11_InputLayout_Model_Create(tangents, skin);
    if (!layout) return -1;
    D3D11_SetAlphaTest(alphaTest, alphaTest ? material.alphaRef : 0);
    D3D11_SetInputLayout(layout);
    D3D11_SetVertexShader(vs);
    D3D11_SetPixelShader(ps);
    return 0;
}

// ============================================================================================
// drawing
// ============================================================================================
namespace {
const Affine34 kIdentity = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};

// The default light: one directional light from (1, -1, 1) with white diffuse and specular.
void EnsureDefaultLight() {
    // Writes light 0, enables it and turns lighting on at each call, without looking at what the
    // slot held before. BeginModelDraw runs it for every model.
    D3D11Light light{};
    light.kind = 3;
    // One divided by the square root of 3, which gives the direction (d, -d, d) a length of 1.
    const float d = 0.5773503f;
    light.direction[0] = d;
    light.direction[1] = -d;
    light.direction[2] = d;
    for (int c = 0; c < 4; ++c) {
        light.diffuse[c] = 1.0f;
        light.specular[c] = 1.0f;
        light.ambient[c] = 0.33f;
    }
    light.range = 2000.0f;
    light.falloff = 1.0f;
    light.attenuation0 = 0.1f;
    light.theta = light.phi = 2.0f;
    D3D11_SetLight(0, light);
    D3D11_SetLightEnable(0, 1);
    D3D11_SetLighting(1);
}

D3D11_TEXTURE_ADDRESS_MODE AddressMode(int mode) {
    // The file's values 1 to 5 equal the Direct3D constants from wrap to mirror-once and are cast
    // directly. Other values, 0 among them, fall back to wrapping.
    return mode >= 1 && mode <= 5 ? static_cast<D3D11_TEXTURE_ADDRESS_MODE>(mode) : D3D11_TEXTURE_ADDRESS_WRAP;
}

// Binds a model texture (or `fallback` when it has none) to a stage with the texture's own
// addressing and filter. Returns whether the model's texture was bound.
bool BindModelTexture(const ModelBase* base, int stage, int texture, ID3D11ShaderResourceView* fallback) {
    ID3D11ShaderResourceView* view = ModelTextureView(base, texture);
    // With the fallback, the stage keeps the sampler settings it had. For the white texture this
    // has no effect, since every coordinate reads the same colour; BindClamped sets them itself
    // because the ramps do vary.
    if (view) {
        const Qm1Texture& t = base->file->textures[texture];
        D3D11_SetSamplerAddress(stage, AddressMode(t.addressU), AddressMode(t.addressV), D3D11_TEXTURE_ADDRESS_CLAMP);
        D3D11_SetSamplerFilter(stage, t.filter == 0   ? D3D11_FILTER_MIN_MAG_MIP_POINT
                                      : t.filter == 2 ? D3D11_FILTER_ANISOTROPIC
                                                      : D3D11_FILTER_MIN_MAG_MIP_LINEAR);
    }
    D3D11_SetTexture(stage, view ? view : fallback);
    return view != nullptr;
}

// Toon ramps and sphere maps are read at the edges of their images: clamped.
void BindClamped(const ModelBase* base, int stage, int texture, int builtin, D3D11_FILTER filter) {
    // Clamping and the given filter apply when the built-in texture stands in. A ramp or sphere
    // map of the model itself keeps the addressing and filter that its file gives it.
    if (!BindModelTexture(base, stage, texture, BuiltinView(builtin)) || texture < 0) {
        D3D11_SetSamplerAddress(stage, D3D11_TEXTURE_ADDRESS_CLAMP, D3D11_TEXTURE_ADDRESS_CLAMP,
                                D3D11_TEXTURE_ADDRESS_CLAMP);
        D3D11_SetSamplerFilter(stage, filter);
    }
}

// The model constants, sent when they differ from the last ones sent, bound to both stages.
void SendModelConstants(const float (&values)[kModelConstantBytes / 4]) {
    ModelBackendState& s = g_ModelBackend;
    // The buffer is made at the first draw. If that fails nothing is bound, and the next call
    // tries again.
    if (!s.constants) s.constants = CreateConstantBuffer(kModelConstantBytes, 0);
    if (!s.constants) return;
    // The parameter is a reference to the array, so sizeof covers all the values and not a
    // pointer. The comparison is made on bytes: 0.0 and -0.0 count as different, which costs one
    // extra upload and nothing else.
    if (!s.constantsSent || std::memcmp(values, s.sentConstants, sizeof values) != 0) {
        // The flush has to come before the constants are overwritten, so that it still runs with
        // the old values in the buffer.
        FlushStandardVertices(-1);
        std::memcpy(s.constants->data, values, sizeof values);
        std::memcpy(s.sentConstants, values, sizeof values);
        UpdateConstantBuffer(s.constants);
        s.constantsSent = 1;
    }
    BindVSConstantBuffers(4, 1, &s.constants);
    BindPSConstantBuffers(4, 1, &s.constants);
}

// Slots 0 to 5 for a material: the first diffuse layer (with its coordinate scale), the first
// normal map, the second layer, and for toon materials the two ramps and the sphere map.
// Returns whether a normal map is bound.
bool BindMaterialTextures(const ModelBase* base, const Qm1Material& material) {
    ID3D11ShaderResourceView* white = BuiltinView(BUILTIN_WHITE);
    const int diffuse = material.layerCount[0] > 0 ? material.layers[0][0].texture : -1;
    Matrix4 coordinates = MATRIX_IDENTITY;
    if (BindModelTexture(base, 0, diffuse, white)) {
        const Qm1Texture& t = base->file->textures[diffuse];
        // Scales within 0.0001 of 1 count as 1 and keep the identity matrix. The matrix is set in
        // either case, so the scale of the previous material does not carry over.
        if (std::fabs(t.uvScaleU - 1.0f) > 0.0001f || std::fabs(t.uvScaleV - 1.0f) > 0.0001f)
            MatrixScaling(&coordinates, t.uvScaleU, t.uvScaleV, 1.0f);
    }
    D3D11_SetTextureCoordMatrix(coordinates);
    // When the normal map has no view, the white fallback is bound for a moment and then replaced
    // by null. The false result makes the caller clear the bump constant, so the shader is told
    // that there is no map.
    const bool bump = HasNormalMap(material) && BindModelTexture(base, 1, material.layers[2][0].texture, white);
    if (!bump) D3D11_SetTexture(1, nullptr);
    // The second layer: the second group's first texture, or the second diffuse layer's.
    const int layer = material.layerCount[1] > 0   ? material.layers[1][0].texture
                      : material.layerCount[0] > 1 ? material.layers[0][1].texture
                                                   : -1;
    BindModelTexture(base, 2, layer, white);
    if (IsToon(material)) {
        BindClamped(base, 3, material.toonTexture[0], BUILTIN_TOON_DIFFUSE, D3D11_FILTER_MIN_MAG_MIP_POINT);
        BindClamped(base, 4, material.toonTexture[1], BUILTIN_TOON_SPECULAR, D3D11_FILTER_MIN_MAG_MIP_POINT);
        BindClamped(base, 5, material.sphereTexture, BUILTIN_WHITE, D3D11_FILTER_MIN_MAG_MIP_LINEAR);
    }
    return bump;
}

// Free-bone lists: the list's CPU copy skinned vertex by vertex and written into its range.
void SkinFreeBoneList(ModelRecord* model, int listIndex, const BaseListPlace& place) {
    const Qm1Model& file = *model->base->file;
    const Qm1TriangleList& list = file.lists[listIndex];
    // A mesh that shapes deform starts from the model's deformed copy and goes to its own buffer.
    const bool own = model->shapedBuffers && model->shapedBuffers[listIndex];
    const uint8_t* copy = own                        ? model->shapedVertices[listIndex]
                          : model->base->cpuCopies ? model->base->cpuCopies[listIndex]
                                                   : nullptr;
    const Qm1Frame& frame = file.frames[file.meshes[list.mesh].frame];
    const size_t stride = static_cast<size_t>(kModelVertexStride[place.format]);
    uint8_t* out = static_cast<uint8_t*>(Scratch(stride * static_cast<size_t>(list.vertexCount)));
    if (!out || !copy) return;
    // The whole vertices are copied first. Colours, coordinates and the like are uploaded with
    // them, and the loop below overwrites just the position and the direction vectors.
    std::memcpy(out, copy, stride * static_cast<size_t>(list.vertexCount));
    for (int v = 0; v < list.vertexCount; ++v) {
        uint8_t* vertex = out + stride * static_cast<size_t>(v);
        const uint8_t* in = static_cast<const uint8_t*>(list.vertices) + static_cast<size_t>(v) * list.vertexStride;
        // Bone and weight pairs follow the 24 bytes of position and normal. They are read from the
        // file's list, since the copy in the rigid format has no bones.
        const Qm1BoneWeight* pairs = reinterpret_cast<const Qm1BoneWeight*>(in + 24);
        Affine34 sum{};
        // A negative bone ends the pairs early. Pairs with zero weight or a bone outside the
        // tables are passed over, and the pairs behind them still count.
        for (int j = 0; j < list.maxBones && pairs[j].bone >= 0; ++j) {
            if (pairs[j].weight == 0.0f || pairs[j].bone >= frame.usedBoneCount) continue;
            // The pair's bone is an index into the bones used by the frame, and that entry in turn
            // gives the index into the model's skin matrices.
            const int bone = frame.usedBones[pairs[j].bone];
            if (bone < 0 || bone >= file.skinBoneCount) continue;
            // A vertex bound wholly to its first bone takes that matrix directly, which saves the
            // blending and ends the search.
            if (j == 0 && pairs[j].weight == 1.0f) {
                sum = model->skinMatrices[bone];
                break;
            }
            // The matrices are blended first and applied once. With weights 0.25 and 0.75, the sum
            // is a quarter of the first matrix plus three quarters of the second, and the position
            // and all directions use that same sum.
            Affine34AddScaled(&sum, model->skinMatrices[bone], pairs[j].weight);
        }
        Vector3 p;
        std::memcpy(&p, vertex, 12);
        Affine34TransformPoint(&p, p, sum);
        std::memcpy(vertex, &p, 12);
        // The normal, and with tangent data the tangent and binormal, turn with the vertex.
        const int directions = FormatHasTangents(place.format) ? 3 : 1;
        for (int d = 0; d < directions; ++d) {
            // Direction 0 is the normal at byte 12; directions 1 and 2 are the tangent at 64 and
            // the binormal at 76.
            uint8_t* at = d == 0 ? vertex + 12 : vertex + 64 + 12 * (d - 1);
            Vector3 n;
            std::memcpy(&n, at, 12);
            Affine34TransformDirection(&n, n, sum);
            std::memcpy(at, &n, 12);
        }
    }
    const int first = own ? 0 : place.baseVertex;
    // For a buffer, the left and right sides of the box are byte offsets. With base vertex 100, 50
    // vertices and a stride of 64, the update covers bytes 6400 to 9600 and leaves the
    // neighbouring lists alone.
    D3D11_BOX box{static_cast<UINT>(first * stride), 0, 0, static_cast<UINT>((first + list.vertexCount) * stride), 1, 1};
    D3D11Context_UpdateSubresource(own ? model->shapedBuffers[listIndex] : model->base->pairs[place.pair].vertices, 0,
                                   &box, out, 0, 0, 0);
}

// Binds a list's buffers and its matrices: the frame's world matrix for rigid lists, the bone
// palette for 4- and 8-bone lists, CPU skinning (when `skinOnCpu`) for free-bone lists. Returns
// the base vertex to draw with: 0 in the model's own buffer of a mesh that shapes deform.
int BindListGeometry(ModelRecord* model, int listIndex, bool skinOnCpu) {
    const Qm1Model& file = *model->base->file;
    const Qm1TriangleList& list = file.lists[listIndex];
    const BaseListPlace& place = model->base->places[listIndex];
    const Qm1Mesh& mesh = file.meshes[list.mesh];
    const ModelBufferPair& pair = model->base->pairs[place.pair];
    ID3D11Buffer* own = model->shapedBuffers ? model->shapedBuffers[listIndex] : nullptr;
    // The index buffer comes from the base even when the vertices are the model's own. A deformed
    // copy keeps the vertex order, so the same list-relative indices fit both.
    D3D11_SetIndexBuffer(pair.indices, DXGI_FORMAT_R16_UINT);
    D3D11_SetVertexBuffer(own ? own : pair.vertices, kModelVertexStride[pair.format]);
    if (list.kind == QM1_LIST_RIGID) {
        D3D11_SetBaseAffine(176, model->frames[mesh.frame].world);
    } else if (list.kind == QM1_LIST_FREE_BONE) {
        // The CPU has already placed these vertices with the bone matrices, so a frame matrix on
        // top would move them a second time.
        D3D11_SetBaseAffine(176, kIdentity);
        if (skinOnCpu) SkinFreeBoneList(model, listIndex, place);
    } else {
        D3D11ConstantBuffer* palette = GetCommonConstantBuffer(CB_LocalWorldMatrix);
        const Qm1Frame& frame = file.frames[mesh.frame];
        // The count is cut to the palette's capacity, so a list with more bones cannot write past
        // the constant buffer.
        const int count = list.boneCount < kModelBonePalette ? list.boneCount : kModelBonePalette;
        Affine34* out = static_cast<Affine34*>(palette->data);
        for (int b = 0; b < count; ++b) {
            // A vertex names an entry of the list's palette, that entry names one of the frame's
            // used bones, and that one names the skin matrix. An entry that leads nowhere gets the
            // identity instead of keeping the matrix of an earlier list.
            const int slot = list.bones[b];
            const int bone = slot < frame.usedBoneCount ? frame.usedBones[slot] : -1;
            out[b] = bone >= 0 && bone < file.skinBoneCount ? model->skinMatrices[bone] : kIdentity;
        }
        // The matrices were written straight into the buffer's CPU data, so the change has to be
        // flagged here.
        palette->dirty = 1;
    }
    return own ? 0 : place.baseVertex;
}

// Issues one indexed draw and counts it in the report's total. The outline pass also hands in its
// own counter, so outline draws are counted in both.
void Draw(int indexCount, int startIndex, int baseVertex, int* counter) {
    DrawIndexedCounted(indexCount, startIndex, baseVertex);
    g_ModelDrawReport.drawCalls++;
    if (counter) (*counter)++;
}
}  // namespace

// ============================================================================================
// shapes
// ============================================================================================
namespace {
// Makes the model's own copies and buffers of the lists of deformed meshes; 0 or -1.
int MakeShapedLists(ModelRecord* model) {
    ModelBase* base = model->base;
    const Qm1Model& file = *base->file;
    const size_t lists = static_cast<size_t>(file.listCount + 1);
    model->shapedVertices = static_cast<uint8_t**>(QV_CALLOC(sizeof(uint8_t*) * lists));
    model->shapedBuffers = static_cast<ID3D11Buffer**>(QV_CALLOC(sizeof(ID3D11Buffer*) * lists));
    // On failure, what has been made so far stays in the model. The caller, ApplyModelShapes,
    // releases it.
    if (!model->shapedVertices || !model->shapedBuffers) return -1;
    for (int l = 0; l < file.listCount; ++l) {
        const Qm1TriangleList& list = file.lists[l];
        // Lists without a deformed mesh, a CPU copy or vertices keep null entries. Drawing then
        // falls back to the shared buffer for them.
        if (!base->meshShaped[list.mesh] || !base->cpuCopies[l] || list.vertexCount <= 0) continue;
        const size_t bytes = static_cast<size_t>(list.vertexCount) * kModelVertexStride[base->places[l].format];
        model->shapedVertices[l] = static_cast<uint8_t*>(QV_ALLOC(bytes));
        if (!model->shapedVertices[l]) return -1;
        std::memcpy(model->shapedVertices[l], base->cpuCopies[l], bytes);
        model->shapedBuffers[l] = MakeBuffer(D3D11_BIND_VERTEX_BUFFER, base->cpuCopies[l], bytes);
        if (!model->shapedBuffers[l]) return -1;
    }
    return 0;
}
}  // namespace

// Frees the model's deformed copies and buffers. The array lengths come from the base's file, so
// this must run while the model still has its base and the base still has its file.
void ReleaseModelBackendData(ModelRecord* model) {
    if (!model->base) return;
    const int lists = model->base->file ? model->base->file->listCount : 0;
    for (int l = 0; model->shapedBuffers && l < lists; ++l) {
        ForgetCachedBuffer(model->shapedBuffers[l]);
        D3D11Release(model->shapedBuffers[l]);
    }
    for (int l = 0; model->shapedVertices && l < lists; ++l) QV_FREE(model->shapedVertices[l]);
    QV_FREE(model->shapedBuffers);
    QV_FREE(model->shapedVertices);
    model->shapedBuffers = nullptr;
    model->shapedVertices = nullptr;
    // With the buffers gone, the deformation has to be computed again. The flag makes the next
    // ApplyModelShapes rebuild them.
    model->shapesChanged = 1;
}

// Each deformed mesh's vertices move by the sum of rate x offset over its shapes; normals turn
// by the same sum of normal offsets and are made unit length again. The deformed lists go to
// the model's own buffers (free-bone lists are skinned from the deformed copy at the draw).
void ApplyModelShapes(ModelRecord* model) {
    ModelBase* base = model->base;
    // Nothing is done while the rates are unchanged. The flag is cleared at the very end, so a run
    // that stops early for lack of memory or of a device is repeated at the next call.
    if (!model->shapesChanged) return;
    if (!base->buffersReady && SetupModelVertexBuffers(base) != 0) return;
    if (!base->buffersReady) return;
    if (!model->shapedBuffers && MakeShapedLists(model) != 0) {
        LogText(u"モデルのシェイプ用頂点バッファの作成に失敗しました\n");
        ReleaseModelBackendData(model);
        return;
    }
    const Qm1Model& file = *base->file;
    for (int m = 0; m < file.meshCount; ++m) {
        if (!base->meshShaped[m]) continue;
        const Qm1Mesh& mesh = file.meshes[m];
        // Offsets per mesh vertex: position then normal.
        Vector3* offsets = static_cast<Vector3*>(Scratch(sizeof(Vector3) * 2 * static_cast<size_t>(mesh.vertexCount + 1)));
        if (!offsets) return;
        // Scratch memory holds whatever its last user left, and the shapes below add to it, so the
        // offsets must start at zero.
        std::memset(offsets, 0, sizeof(Vector3) * 2 * static_cast<size_t>(mesh.vertexCount));
        for (int i = 0; i < file.shapeMeshCount; ++i) {
            const Qm1ShapeMesh& sm = file.shapeMeshes[i];
            const int shape = base->shapeMeshOwner[i];
            // Shapes at rate 0 move nothing and are skipped, as are those of other meshes and
            // those without an owner.
            if (sm.mesh != m || shape < 0 || model->shapeRates[shape] == 0.0f) continue;
            const float rate = model->shapeRates[shape];
            for (int k = 0; k < sm.vertexCount; ++k) {
                const Qm1ShapeVertex& v = sm.vertices[k];
                Vector3& p = offsets[2 * v.meshVertex];
                Vector3& n = offsets[2 * v.meshVertex + 1];
                // Shapes add up. If two shapes move a vertex by 2 and by 4 along x at rates 0.5
                // and 0.25, its offset is 1 + 1 = 2.
                p = Vector3{p.x + rate * v.position.x, p.y + rate * v.position.y, p.z + rate * v.position.z};
                n = Vector3{n.x + rate * v.normal.x, n.y + rate * v.normal.y, n.z + rate * v.normal.z};
            }
        }
        for (int i = 0; i < mesh.listCount; ++i) {
            const int l = mesh.firstList + i;
            const Qm1TriangleList& list = file.lists[l];
            if (!model->shapedVertices[l]) continue;
            const size_t stride = static_cast<size_t>(kModelVertexStride[base->places[l].format]);
            for (int v = 0; v < list.vertexCount; ++v) {
                const int ref = list.vertexRefs ? list.vertexRefs[v] : -1;
                // Each run starts from the undeformed copy of the base and not from the last
                // result, so repeated changes of rate do not pile up.
                const uint8_t* from = base->cpuCopies[l] + stride * static_cast<size_t>(v);
                uint8_t* to = model->shapedVertices[l] + stride * static_cast<size_t>(v);
                Vector3 p, n;
                std::memcpy(&p, from, 12);
                std::memcpy(&n, from + 12, 12);
                if (ref >= 0 && ref < mesh.vertexCount) {
                    const Vector3 dp = offsets[2 * ref], dn = offsets[2 * ref + 1];
                    p = Vector3{p.x + dp.x, p.y + dp.y, p.z + dp.z};
                    // Vertices whose normal has no offset keep the original bytes, without a
                    // needless normalisation.
                    if (dn.x != 0.0f || dn.y != 0.0f || dn.z != 0.0f) {
                        n = Vector3{n.x + dn.x, n.y + dn.y, n.z + dn.z};
                        const float length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
                        if (length > 1e-12f) n = Vector3{n.x / length, n.y / length, n.z / length};
                    }
                }
                // The first 24 bytes are all that changes. Colours, coordinates, tangents and bone
                // data stay as MakeShapedLists copied them.
                std::memcpy(to, &p, 12);
                std::memcpy(to + 12, &n, 12);
            }
            // Free-bone lists are left out because SkinFreeBoneList uploads them after skinning.
            // An upload here would be overwritten before it is drawn.
            if (list.kind != QM1_LIST_FREE_BONE)
                D3D11Context_UpdateSubresource(model->shapedBuffers[l], 0, nullptr, model->shapedVertices[l], 0, 0, 0);
        }
    }
    model->shapesChanged = 0;
}

// Sets the states that hold for the whole model, before DrawModelMesh runs for its meshes.
// Culling, blending, materials and textures differ from mesh to mesh and are set there.
void BeginModelDraw(ModelRecord* model) {
    FlushStandardVertices(-1);
    Ensure3DTransforms(1);
    EnsureDefaultLight();
    BuiltinView(BUILTIN_WHITE);
    D3D11_SetDepthEnable(model->depthTest);
    D3D11_SetDepthWrite(model->depthWrite);
    D3D11_SetDepthFunc(static_cast<D3D11_COMPARISON_FUNC>(model->depthFunc));
    D3D11_SetDepthBias(model->depthBias);
    D3D11_SetMaxAnisotropy(model->maxAnisotropy);   // one setting serves samplers 0 to 2
    D3D11_SetFillMode(model->fillMode ? D3D11_FILL_WIREFRAME : D3D11_FILL_SOLID);
    D3D11_SetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    // Buffers missing since the load, for example for want of a device, are made here. If that
    // fails, buffersReady stays 0 and DrawModelMesh returns at once for each mesh.
    if (!model->base->buffersReady && SetupModelVertexBuffers(model->base) != 0) return;
}

// Draws one mesh, or just the list onlyList when that is not negative. The material, textures and
// constants are set once, then each list gets its shaders, geometry and draw; toon materials with
// an outline run through the lists a second time.
void DrawModelMesh(ModelRecord* model, int meshIndex, int onlyList) {
    ModelBase* base = model->base;
    if (!base->buffersReady) return;
    const Qm1Model& file = *base->file;
    const Qm1Mesh& mesh = file.meshes[meshIndex];
    const Qm1Material& material = file.materials[mesh.material];
    const ModelMesh& overrides = model->meshes[meshIndex];
    const ModelDrawState& state = overrides.effective;
    // Material state: each colour times its scale.
    D3D11Material m{};
    const Qm1Color* colours[4] = {&material.diffuse, &material.ambient, &material.specular, &material.emissive};
    // The colour arrays are ordered diffuse, ambient, specular, emissive, which is not the order
    // of ModelColourKind. This table maps each one to its own scale, and the three arrays must be
    // kept in the same order.
    const int scales[4] = {MODEL_COLOUR_DIFFUSE, MODEL_COLOUR_AMBIENT, MODEL_COLOUR_SPECULAR, MODEL_COLOUR_EMISSIVE};
    float* targets[4] = {m.diffuse, m.ambient, m.specular, m.emissive};
    for (int i = 0; i < 4; ++i) {
        const float c[4] = {colours[i]->r, colours[i]->g, colours[i]->b, colours[i]->a};
        for (int k = 0; k < 4; ++k) targets[i][k] = c[k] * state.scale[scales[i]][k];
    }
    m.power = material.power;
    // A diffuse alpha of practically zero ends the mesh before any state is touched, and its
    // outline is not drawn either.
    if (m.diffuse[3] <= 1e-7f) return;
    D3D11_SetMaterial(m);
    D3D11_SetCullMode(mesh.cullMode == 1 ? D3D11_CULL_BACK : mesh.cullMode == 2 ? D3D11_CULL_FRONT : D3D11_CULL_NONE);
    // A negative override means that none is set and the material's own value applies. The blend
    // mode below follows the same rule.
    const int blendParam = overrides.blendParamOverride >= 0 ? overrides.blendParamOverride : material.blendParam;
    // Blend parameters run from 0 to 255 and become a factor from 0 to 1. Parameter 255 at opacity
    // 0.5 gives 0.5, and parameter 128 at the same opacity about 0.25.
    const float factor[4] = {1.0f, 1.0f, 1.0f, static_cast<float>(blendParam) * state.opacity / 255.0f};
    D3D11_SetFactorColour(factor);
    const int blendMode = overrides.blendModeOverride >= 0 ? overrides.blendModeOverride : material.blendMode;
    // Selects a row of the blend table. Modes 1 and 2 have separate rows for models with
    // premultiplied alpha, and mode 3 uses row 16. A mode not listed here keeps the blend state
    // that is already set.
    int row = -1;
    if (blendMode == 0 || blendMode == 4 || blendMode == 10 || blendMode == 11 || blendMode == 14) row = blendMode;
    else if (blendMode == 1) row = model->multipliedAlpha ? 17 : 1;
    else if (blendMode == 2) row = model->multipliedAlpha ? 18 : 2;
    else if (blendMode == 3) row = 16;
    if (row >= 0) D3D11_SetBlendMode(row);
    // Specular is needed when the vertices supply it or when the scaled material colour is not
    // black. The value goes into both the shader key and the constants.
    const int specular = mesh.useVertexSpecular || m.specular[0] > 1e-5f || m.specular[1] > 1e-5f ||
                         m.specular[2] > 1e-5f;
    const bool bump = BindMaterialTextures(base, material);
    const int toon = IsToon(material) ? material.type : 0;
    // Sphere maps apply to toon materials alone: 0 is none, 1 is sphere mode 1, and any other mode
    // becomes 2.
    const int sphere = toon && material.sphereTexture >= 0 ? (material.sphereMode == 1 ? 1 : 2) : 0;
    float constants[kModelConstantBytes / 4] = {};
    constants[kModelConstToonType] = static_cast<float>(toon);
    constants[kModelConstSphereMode] = static_cast<float>(sphere);
    constants[kModelConstBump] = bump ? 1.0f : 0.0f;
    constants[kModelConstSpecular] = specular ? 1.0f : 0.0f;
    SendModelConstants(constants);
    for (int i = 0; i < mesh.listCount; ++i) {
        const int l = mesh.firstList + i;
        if (onlyList >= 0 && l != onlyList) continue;
        const Qm1TriangleList& list = file.lists[l];
        if (list.indexCount <= 0) continue;
        // The shaders are chosen before the geometry is bound, so a list that has no usable shader
        // does not cost the CPU skinning.
        if (QM1_D3D11_ShaderSetup(mesh, material, list.kind, specular, 0) != 0) continue;
        const int baseVertex = BindListGeometry(model, l, true);
        // The setters above have to run before this call, and the draw has to follow it. A list
        // whose states cannot be applied is skipped.
        if (ApplyPendingStates() != 0) continue;
        Draw(list.indexCount, base->places[l].startIndex, baseVertex, nullptr);
    }
    // Toon outline: the outline triangles again, pushed out along their normals, showing only
    // their back faces around the silhouette.
    if (!toon || !(material.outlineWidth > 1e-6f || material.outlineDotWidth > 1e-6f)) return;
    const Affine34& world = model->frames[mesh.frame].world;
    // The width is worked out once for the whole mesh, from the position of its frame in the world
    // (the last column of the matrix).
    const float width = ModelOutlineWidth(Vector3{world.m[0][3], world.m[1][3], world.m[2][3]}, material.outlineWidth,
                                          material.outlineDotWidth);
    constants[kModelConstOutlineColour + 0] = material.outlineColor.r;
    constants[kModelConstOutlineColour + 1] = material.outlineColor.g;
    constants[kModelConstOutlineColour + 2] = material.outlineColor.b;
    constants[kModelConstOutlineColour + 3] = material.outlineColor.a;
    constants[kModelConstOutlineWidth] = width;
    // The outline values join the constants of the first pass. The next mesh starts from a zeroed
    // array, so its constants differ and are sent again.
    SendModelConstants(constants);
    // This replaces the mesh's own culling, which was needed just for the first pass. The next
    // mesh sets its culling anew.
    D3D11_SetCullMode(D3D11_CULL_FRONT);
    for (int i = 0; i < mesh.listCount; ++i) {
        const int l = mesh.firstList + i;
        if (onlyList >= 0 && l != onlyList) continue;
        const Qm1TriangleList& list = file.lists[l];
        if (list.outlineIndexCount <= 0) continue;
        if (QM1_D3D11_ShaderSetup(mesh, material, list.kind, specular, 1) != 0) continue;
        const int baseVertex = BindListGeometry(model, l, false);   // free-bone lists were skinned by the first pass
        if (ApplyPendingStates() != 0) continue;
        Draw(list.outlineIndexCount, base->places[l].outlineStart, baseVertex, &g_ModelDrawReport.outlineDrawCalls);
    }
}

// Undoes the texture and transform bindings of a model draw. The depth, fill, cull and blend
// states stay as the last mesh left them.
void EndModelDraw(ModelRecord* model) {
    (void)model;
    // Slots 1 to 5 and the coordinate matrix are the model's own: the front end finds them as
    // it left them. The world slot holds the model's matrices now: the front end sends its own
    // again before its next draw.
    for (int stage = 1; stage <= 5; ++stage) D3D11_SetTexture(stage, nullptr);
    // A coordinate scale left over from the last material would otherwise also scale the texture
    // coordinates of what is drawn next.
    D3D11_SetTextureCoordMatrix(MATRIX_IDENTITY);
    InvalidateSentTransforms();
}
