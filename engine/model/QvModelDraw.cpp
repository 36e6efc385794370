// Drawing a model: matrices brought up to date, frames outside the view skipped, the visible
// meshes collected into an opaque and two semi-transparent lists, each drawn in turn.
#include <cmath>
#include <cstring>

#include "engine/core/QvMemory.h"
#include "engine/graphics/QvDrawSettings.h"
#include "engine/graphics/QvGraphicsEngine.h"
#include "engine/graphics/QvTransform.h"
#include "engine/graphics/d3d11/QvGraphicsD3D11.h"
#include "engine/model/QvModelLocal.h"

namespace {
// The shared draw list: three lists of up to meshCount entries each, grown and kept.
struct ModelDrawLists {
    // One block cut into three at multiples of the current model's meshCount, so the offsets
    // differ from model to model. Its contents mean nothing between draws.
    int* entries;
    int capacity;                   // entries, three times the largest mesh count seen
};
ModelDrawLists g_DrawLists;

// Returns 0 when the block can hold three lists of meshCount entries, or -1 with the old block and
// capacity untouched. After a model of 10 meshes (30 entries) one of 8 needs 24 and returns at
// once. A count of 0 needs no block, so the pointer may then still be null.
int EnsureDrawLists(int meshCount) {
    const int needed = meshCount * 3;
    if (needed <= g_DrawLists.capacity) return 0;
    int* grown = static_cast<int*>(QV_REALLOC(g_DrawLists.entries, sizeof(int) * static_cast<size_t>(needed)));
    if (!grown) return -1;
    g_DrawLists.entries = grown;
    g_DrawLists.capacity = needed;
    return 0;
}

// Carries the eight corners of the frame's box into world space and tests them together. A frame
// without a box is never reported as outside. The world matrices must be current, which DrawModel
// sees to before calling.
bool FrameOutsideView(const ModelBase* base, const ModelRecord* model, int frame) {
    const BaseFrame& b = base->frames[frame];
    if (!b.hasBox) return false;
    Vector3 corners[8];
    for (int i = 0; i < 8; ++i) {
        // The low three bits of i pick minimum or maximum per axis: i = 5 (binary 101) gives the
        // maximum x, minimum y and maximum z.
        Vector3 corner{(i & 1) ? b.boxMax.x : b.boxMin.x, (i & 2) ? b.boxMax.y : b.boxMin.y,
                       (i & 4) ? b.boxMax.z : b.boxMin.z};
        Affine34TransformPoint(&corners[i], corner, model->frames[frame].world);
    }
    return BoxOutsideView(corners) == 1;
}

// Returns 0 only when no test finds a source of transparency. It reads the effective state, so
// RefreshModelDrawState must have run first, as it has in IsMeshSemiTransparent.
int ComputeSemiTransparent(const ModelRecord* model, int meshIndex) {
    const Qm1Model& file = *model->base->file;
    const Qm1Mesh& mesh = file.meshes[meshIndex];
    const Qm1Material& material = file.materials[mesh.material];
    const ModelDrawState& state = model->meshes[meshIndex].effective;
    const ModelMesh& overrides = model->meshes[meshIndex];
    // An override of 0 is a real value, hence the test for >= 0; only negative values fall back to
    // the material.
    const int blendMode = overrides.blendModeOverride >= 0 ? overrides.blendModeOverride : material.blendMode;
    const int blendParam = overrides.blendParamOverride >= 0 ? overrides.blendParamOverride : material.blendParam;
    if (blendMode != 1 || blendParam != 255) return 1;
    // Only one source of diffuse alpha is consulted: the vertex colours when the mesh uses them,
    // otherwise the material's alpha and the diffuse scale. The exact comparisons with 1.0f hold
    // because a product of ones is exactly one.
    if (mesh.useVertexDiffuse) {
        if (mesh.hasTranslucentVertex) return 1;
    } else if (material.diffuse.a != 1.0f || state.scale[MODEL_COLOUR_DIFFUSE][3] != 1.0f) {
        return 1;
    }
    if (state.opacity != 1.0f) return 1;
    // With no layers the left side is false, so layers[0][0] is not read.
    return material.layerCount[0] > 0 && ModelTextureHasAlpha(model->base, material.layers[0][0].texture);
}
}  // namespace

const ModelDrawReport* GetLastModelDrawReport() { return &g_ModelDrawReport; }

int IsMeshSemiTransparent(int modelHandle, int meshIndex) {
    ModelRecord* model = GetModelRecord(modelHandle);
    if (!model || meshIndex < 0 || meshIndex >= model->base->file->meshCount) return -1;
    // Must come before the cached answer is tested, because the refresh clears
    // semiTransparentKnown on the meshes it recomputes. Without it a change of a parent frame's
    // opacity would leave a stale answer.
    RefreshModelDrawState(model);
    ModelMesh& state = model->meshes[meshIndex];
    if (!state.semiTransparentKnown) {
        state.semiTransparent = ComputeSemiTransparent(model, meshIndex);
        state.semiTransparentKnown = 1;
    }
    return state.semiTransparent;
}

// Sets no draw-change bits: this flag is not part of the propagated state, and DrawModel tests it
// on its own.
int SetModelVisible(int modelHandle, int visible) {
    ModelRecord* model = GetModelRecord(modelHandle);
    if (!model) return -1;
    model->visible = visible ? 1 : 0;
    return 0;
}

// Returns -1 only for a bad handle. A hidden model, an invalid device or a failed list allocation
// all return 0 with an empty report.
int DrawModel(int modelHandle) {
    ModelRecord* model = GetModelRecord(modelHandle);
    if (!model) return -1;
    ModelDrawReport& report = g_ModelDrawReport;
    // Cleared before the early returns, so a draw that stops there does not leave the previous
    // draw's counts behind.
    std::memset(&report, 0, sizeof report);
    if (!model->visible) return 0;
    FlushStandardVertices(-1);
    // Needed before the box tests below, which use the frames' world matrices.
    if (!model->matricesValid) RefreshModelMatrices(model);
    if (!IsD3D11DeviceValid()) return 0;

    ModelBase* base = model->base;
    const Qm1Model& file = *base->file;
    if (EnsureDrawLists(file.meshCount) != 0) return 0;
    // With 10 meshes the lists start at entries 0, 10 and 20. Each has room for every mesh once,
    // which relies on no mesh belonging to two frames.
    int* lists[3] = {g_DrawLists.entries, g_DrawLists.entries + file.meshCount, g_DrawLists.entries + 2 * file.meshCount};
    int counts[3] = {0, 0, 0};

    // Brings the effective visibility read below up to date. The refresh inside each later
    // IsMeshSemiTransparent call then returns at once.
    RefreshModelDrawState(model);
    if (file.shapeCount > 0) ApplyModelShapes(model);
    for (int t = 0; t < file.textureCount; ++t)
        RefreshMovieGraphs(&base->textures[t].graph, 1);   // movie textures show the frame that is due
    BeginModelDraw(model);
    for (int f = 0; f < file.frameCount; ++f) {
        const Qm1Frame& frame = file.frames[f];
        // Effective visibility already includes the parents', so a hidden parent hides its subtree
        // without a walk up the tree.
        if (frame.meshCount <= 0 || !model->frames[f].effective.visible) continue;
        // Culling drops only this frame's own meshes; child frames are still tested by their own
        // boxes.
        if (!frame.noBoundsTest && FrameOutsideView(base, model, f)) {
            report.culledFrames++;
            continue;
        }
        for (int i = 0; i < frame.meshCount; ++i) {
            const int mesh = frame.firstMesh + i;
            if (!model->meshes[mesh].effective.visible) continue;
            // In this mode transparency is not consulted: opaque and semi-transparent meshes share
            // list 0.
            if (file.sortByMaterial) {
                // Ascending material order; a mesh goes after those with the same or a lower one.
                int* list = lists[0];
                int at = counts[0];
                const int material = file.meshes[mesh].material;
                // Insertion from the back. With materials 2 and 5 listed, a new mesh of material 2
                // moves the 5 up one place and lands after the first 2, so equal materials keep
                // their frame order.
                while (at > 0 && file.meshes[list[at - 1]].material > material) {
                    list[at] = list[at - 1];
                    --at;
                }
                list[at] = mesh;
                counts[0]++;
            } else if (IsMeshSemiTransparent(modelHandle, mesh) == 0) {
                lists[0][counts[0]++] = mesh;
            } else {
                // Meshes flagged in the base go to the last list; the other semi-transparent ones
                // are drawn between the opaque meshes and those.
                const int which = base->meshes[mesh].maySemiTransparentByData ? 2 : 1;
                lists[which][counts[which]++] = mesh;
            }
        }
    }
    // The order of the lists matters: semi-transparent meshes blend with what is already drawn, so
    // the opaque list goes first.
    for (int l = 0; l < 3; ++l)
        for (int i = 0; i < counts[l]; ++i) {
            const int mesh = lists[l][i];
            // The array keeps only the first meshes while the count goes on, so drawnMeshCount can
            // exceed the array's size and readers must bound their index.
            if (report.drawnMeshCount < static_cast<int>(sizeof report.drawnMeshes / sizeof(int)))
                report.drawnMeshes[report.drawnMeshCount] = mesh;
            report.drawnMeshCount++;
            DrawModelMesh(model, mesh, -1);
        }
    EndModelDraw(model);
    // The meshes set shaders, depth, culling and blending of their own; a blend row that happens
    // to match the one the 2D drawing last sent must not make it skip sending its state again.
    ForgetAppliedDrawSettings();
    return 0;
}

// ============================================================================================
// draw state down the frame tree
// ============================================================================================
namespace {
// Opacities and scales multiply: 0.5 under a parent at 0.5 gives 0.25.
void Combine(const ModelDrawState& own, const ModelDrawState& parent, ModelDrawState* out) {
    out->visible = own.visible && parent.visible;
    out->opacity = own.opacity * parent.opacity;
    for (int k = 0; k < kModelColourKinds; ++k)
        for (int c = 0; c < 4; ++c) out->scale[k][c] = own.scale[k][c] * parent.scale[k][c];
}

bool BitSet(const uint32_t* bits, int words, int word, uint32_t mask) {
    // Erring towards set means that an entry without a valid word is recomputed on every pass
    // rather than missed.
    return word < 0 || word >= words || (bits[word] & mask) != 0;   // a bit out of range counts as set
}

// Marks a frame and its subtree (frames and meshes) for the next propagation pass.
void MarkFrameDrawChanged(ModelRecord* model, int frame) {
    // The fill words are merged from firstWord onwards, then the mask into firstWord itself. With
    // firstWord 1 and wordCount 2, words 1 and 2 receive fillWords[0] and fillWords[1]. Words
    // outside the array are skipped.
    const Qm1ChangeDescriptor& d = model->base->file->frames[frame].drawChange;
    for (int w = 0; w < d.wordCount; ++w)
        if (d.firstWord + w >= 0 && d.firstWord + w < model->drawChangeWords && d.fillWords)
            model->drawChange[d.firstWord + w] |= d.fillWords[w];
    if (d.firstWord >= 0 && d.firstWord < model->drawChangeWords) model->drawChange[d.firstWord] |= d.mask;
    model->drawStateChanged = 1;
}

void MarkMeshDrawChanged(ModelRecord* model, int mesh) {
    const Qm1Mesh& m = model->base->file->meshes[mesh];
    if (m.drawWord >= 0 && m.drawWord < model->drawChangeWords) model->drawChange[m.drawWord] |= m.drawMask;
    model->meshes[mesh].semiTransparentKnown = 0;
    model->drawStateChanged = 1;
}

// A NaN would pass through, since both comparisons fail; the setters reject non-finite values
// first.
float ClampOpacity(float opacity) { return opacity < 0.0f ? 0.0f : opacity > 1.0f ? 1.0f : opacity; }
bool Finite4(float r, float g, float b, float a) {
    return std::isfinite(r) && std::isfinite(g) && std::isfinite(b) && std::isfinite(a);
}

// Stores a colour scale; true when it changed.
bool StoreScale(ModelDrawState& state, int kind, float r, float g, float b, float a) {
    const float value[4] = {r, g, b, a};
    // Compares bytes, so 0.0 and -0.0 count as different, which costs only one more refresh.
    if (std::memcmp(state.scale[kind], value, sizeof value) == 0) return false;
    std::memcpy(state.scale[kind], value, sizeof value);
    return true;
}

// Null stands for both a bad handle and a bad index, giving the setters a single failure test.
ModelRecord* FrameOf(int handle, int frame) {
    ModelRecord* model = GetModelRecord(handle);
    return model && frame >= 0 && frame < model->base->file->frameCount ? model : nullptr;
}
ModelRecord* MeshOf(int handle, int mesh) {
    ModelRecord* model = GetModelRecord(handle);
    return model && mesh >= 0 && mesh < model->base->file->meshCount ? model : nullptr;
}
}  // namespace

// Frames in index order (parents first): a frame whose bit is set, or whose parent was just
// recomputed, takes its own values times its parent's (the model's opacity above top-level
// frames); a mesh likewise from its frame. Then every bit is cleared.
void RefreshModelDrawState(ModelRecord* model) {
    if (!model->drawStateChanged) return;
    const Qm1Model& file = *model->base->file;
    const uint32_t* bits = model->drawChange;
    const int words = model->drawChangeWords;
    // Acts as the parent of top-level frames: visible, all scales 1, and the model's opacity.
    ModelDrawState top{};
    top.visible = 1;
    top.opacity = model->opacity;
    for (auto& scale : top.scale)
        for (float& s : scale) s = 1.0f;
    for (int i = 0; i < file.frameCount; ++i) {
        const Qm1Frame& f = file.frames[i];
        ModelFrame& frame = model->frames[i];
        // Reads a flag set earlier in this same loop, so a parent must have a lower index than its
        // children.
        const bool parentRefreshed = f.parent >= 0 && model->frames[f.parent].stateRefreshed;
        frame.stateRefreshed = parentRefreshed || BitSet(bits, words, f.drawChange.firstWord, f.drawChange.mask);
        if (frame.stateRefreshed) Combine(frame.own, f.parent >= 0 ? model->frames[f.parent].effective : top, &frame.effective);
    }
    for (int j = 0; j < file.meshCount; ++j) {
        const Qm1Mesh& m = file.meshes[j];
        ModelMesh& mesh = model->meshes[j];
        if (!model->frames[m.frame].stateRefreshed && !BitSet(bits, words, m.drawWord, m.drawMask)) continue;
        Combine(mesh.own, model->frames[m.frame].effective, &mesh.effective);
        mesh.semiTransparentKnown = 0;
    }
    // Cleared only now because the mesh loop above still reads these flags.
    for (int i = 0; i < file.frameCount; ++i) model->frames[i].stateRefreshed = 0;
    std::memset(model->drawChange, 0, sizeof(uint32_t) * static_cast<size_t>(words));
    model->drawStateChanged = 0;
}

int SetModelOpacity(int handle, float opacity) {
    ModelRecord* model = GetModelRecord(handle);
    if (!model || !std::isfinite(opacity)) return -1;
    opacity = ClampOpacity(opacity);
    if (model->opacity == opacity) return 0;
    model->opacity = opacity;
    // The model's opacity feeds every top-level frame, so all bits are set and everything is
    // recomputed.
    std::memset(model->drawChange, 0xFF, sizeof(uint32_t) * static_cast<size_t>(model->drawChangeWords));
    model->drawStateChanged = 1;
    return 0;
}

int SetModelFrameVisible(int handle, int frame, int visible) {
    ModelRecord* model = FrameOf(handle, frame);
    if (!model) return -1;
    // Reduced to 0 or 1 before comparing, so passing 5 for a visible frame changes nothing.
    visible = visible ? 1 : 0;
    if (model->frames[frame].own.visible == visible) return 0;
    model->frames[frame].own.visible = visible;
    MarkFrameDrawChanged(model, frame);
    return 0;
}

int SetModelFrameOpacity(int handle, int frame, float opacity) {
    ModelRecord* model = FrameOf(handle, frame);
    if (!model || !std::isfinite(opacity)) return -1;
    // Clamped before comparing: 1.7 on a frame already at 1 marks nothing.
    opacity = ClampOpacity(opacity);
    if (model->frames[frame].own.opacity == opacity) return 0;
    model->frames[frame].own.opacity = opacity;
    MarkFrameDrawChanged(model, frame);
    return 0;
}

// Scales are not clamped; any finite value is kept, including negative ones and those above 1.
int SetModelFrameColourScale(int handle, int frame, int kind, float r, float g, float b, float a) {
    ModelRecord* model = FrameOf(handle, frame);
    if (!model || kind < 0 || kind >= kModelColourKinds || !Finite4(r, g, b, a)) return -1;
    if (StoreScale(model->frames[frame].own, kind, r, g, b, a)) MarkFrameDrawChanged(model, frame);
    return 0;
}

int SetModelMeshVisible(int handle, int mesh, int visible) {
    ModelRecord* model = MeshOf(handle, mesh);
    if (!model) return -1;
    visible = visible ? 1 : 0;
    if (model->meshes[mesh].own.visible == visible) return 0;
    model->meshes[mesh].own.visible = visible;
    // Marks one mesh only, as nothing inherits from a mesh.
    MarkMeshDrawChanged(model, mesh);
    return 0;
}

int SetModelMeshOpacity(int handle, int mesh, float opacity) {
    ModelRecord* model = MeshOf(handle, mesh);
    if (!model || !std::isfinite(opacity)) return -1;
    opacity = ClampOpacity(opacity);
    if (model->meshes[mesh].own.opacity == opacity) return 0;
    model->meshes[mesh].own.opacity = opacity;
    MarkMeshDrawChanged(model, mesh);
    return 0;
}

int SetModelMeshColourScale(int handle, int mesh, int kind, float r, float g, float b, float a) {
    ModelRecord* model = MeshOf(handle, mesh);
    if (!model || kind < 0 || kind >= kModelColourKinds || !Finite4(r, g, b, a)) return -1;
    if (StoreScale(model->meshes[mesh].own, kind, r, g, b, a)) MarkMeshDrawChanged(model, mesh);
    return 0;
}

// The rate is not clamped. Only a flag is raised here; DrawModel calls ApplyModelShapes at its
// next draw.
int SetModelShapeRate(int handle, int shape, float rate) {
    ModelRecord* model = GetModelRecord(handle);
    if (!model || shape < 0 || shape >= model->base->file->shapeCount || !std::isfinite(rate)) return -1;
    if (model->shapeRates[shape] == rate) return 0;
    model->shapeRates[shape] = rate;
    model->shapesChanged = 1;
    return 0;
}

// Frees the shared draw list (the model system ends).
void FreeModelDrawLists() {
    QV_FREE(g_DrawLists.entries);
    g_DrawLists.entries = nullptr;
    // Reset together with the pointer: a capacity left behind would make EnsureDrawLists report
    // success with a null block.
    g_DrawLists.capacity = 0;
}

// ============================================================================================
// toon outlines
// ============================================================================================
float ModelOutlineWidth(const Vector3& framePosition, float width, float dotWidth) {
    const float minimum = dotWidth < 1e-7f ? 1.125f : dotWidth;
    // The camera's x axis in world space: the first column of the view matrix.
    const Matrix4D* view = GetViewTransformD();
    double axis[3] = {view->m[0][0], view->m[1][0], view->m[2][0]};
    const double length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    // Normalised so that a scale in the view matrix does not change the measured distance; a zero
    // axis stays zero and measures 0 pixels.
    if (length > 0.0)
        for (double& a : axis) a /= length;
    const Vector3D from = WorldToScreen(framePosition.x, framePosition.y, framePosition.z);
    const Vector3D to = WorldToScreen(framePosition.x + axis[0] * width, framePosition.y + axis[1] * width,
                                      framePosition.z + axis[2] * width);
    const double pixels = std::fabs(to.x - from.x);
    // A width of 0.5 covering 0.25 pixels with a minimum of 1.125 is multiplied by 4.5, giving
    // 2.25. The fixed factor avoids dividing by a distance near zero. A width that already covers
    // the minimum is returned unchanged.
    if (pixels < minimum) width *= pixels < 1e-8 ? 10000000.0f : static_cast<float>(minimum / pixels);
    return width;
}
