// Drawing a model: matrices brought up to date, frames outside the view skipped, the visible
// meshes collected into an opaque and two semi-transparent lists, each drawn in turn.
#include <cstring>

#include "engine/core/QvMemory.h"
#include "engine/graphics/QvTransform.h"
#include "engine/graphics/d3d11/QvGraphicsD3D11.h"
#include "engine/model/QvModelLocal.h"

namespace {
// The shared draw list: three lists of up to meshCount entries each, grown and kept.
struct ModelDrawLists {
    int* entries;
    int capacity;                   // entries, three times the largest mesh count seen
};
ModelDrawLists g_DrawLists;

int EnsureDrawLists(int meshCount) {
    const int needed = meshCount * 3;
    if (needed <= g_DrawLists.capacity) return 0;
    int* grown = static_cast<int*>(QV_REALLOC(g_DrawLists.entries, sizeof(int) * static_cast<size_t>(needed)));
    if (!grown) return -1;
    g_DrawLists.entries = grown;
    g_DrawLists.capacity = needed;
    return 0;
}

bool FrameOutsideView(const ModelBase* base, const ModelRecord* model, int frame) {
    const BaseFrame& b = base->frames[frame];
    if (!b.hasBox) return false;
    Vector3 corners[8];
    for (int i = 0; i < 8; ++i) {
        Vector3 corner{(i & 1) ? b.boxMax.x : b.boxMin.x, (i & 2) ? b.boxMax.y : b.boxMin.y,
                       (i & 4) ? b.boxMax.z : b.boxMin.z};
        Affine34TransformPoint(&corners[i], corner, model->frames[frame].world);
    }
    return BoxOutsideView(corners) == 1;
}

int ComputeSemiTransparent(const ModelRecord* model, int meshIndex) {
    const Qm1Model& file = *model->base->file;
    const Qm1Mesh& mesh = file.meshes[meshIndex];
    const Qm1Material& material = file.materials[mesh.material];
    const ModelMesh& state = model->meshes[meshIndex];
    const int blendMode = state.blendModeOverride >= 0 ? state.blendModeOverride : material.blendMode;
    const int blendParam = state.blendParamOverride >= 0 ? state.blendParamOverride : material.blendParam;
    if (blendMode != 1 || blendParam != 255) return 1;
    if (mesh.useVertexDiffuse) {
        if (mesh.hasTranslucentVertex) return 1;
    } else if (material.diffuse.a != 1.0f || state.colourScale[3] != 1.0f) {
        return 1;
    }
    if (state.opacity != 1.0f) return 1;
    return material.layerCount[0] > 0 && ModelTextureHasAlpha(model->base, material.layers[0][0].texture);
}
}  // namespace

const ModelDrawReport* GetLastModelDrawReport() { return &g_ModelDrawReport; }

int IsMeshSemiTransparent(int modelHandle, int meshIndex) {
    ModelRecord* model = GetModelRecord(modelHandle);
    if (!model || meshIndex < 0 || meshIndex >= model->base->file->meshCount) return -1;
    ModelMesh& state = model->meshes[meshIndex];
    if (!state.semiTransparentKnown) {
        state.semiTransparent = ComputeSemiTransparent(model, meshIndex);
        state.semiTransparentKnown = 1;
    }
    return state.semiTransparent;
}

int SetModelVisible(int modelHandle, int visible) {
    ModelRecord* model = GetModelRecord(modelHandle);
    if (!model) return -1;
    model->visible = visible ? 1 : 0;
    return 0;
}

int SetModelMeshOpacity(int modelHandle, int meshIndex, float opacity) {
    ModelRecord* model = GetModelRecord(modelHandle);
    if (!model || meshIndex < 0 || meshIndex >= model->base->file->meshCount || opacity != opacity) return -1;
    opacity = opacity < 0.0f ? 0.0f : opacity > 1.0f ? 1.0f : opacity;
    ModelMesh& state = model->meshes[meshIndex];
    if (state.opacity == opacity) return 0;
    state.opacity = opacity;
    state.semiTransparentKnown = 0;
    return 0;
}

int DrawModel(int modelHandle) {
    ModelRecord* model = GetModelRecord(modelHandle);
    if (!model) return -1;
    ModelDrawReport& report = g_ModelDrawReport;
    std::memset(&report, 0, sizeof report);
    if (!model->visible) return 0;
    FlushStandardVertices(-1);
    if (!model->matricesValid) RefreshModelMatrices(model);
    if (!IsD3D11DeviceValid()) return 0;

    ModelBase* base = model->base;
    const Qm1Model& file = *base->file;
    if (EnsureDrawLists(file.meshCount) != 0) return 0;
    int* lists[3] = {g_DrawLists.entries, g_DrawLists.entries + file.meshCount, g_DrawLists.entries + 2 * file.meshCount};
    int counts[3] = {0, 0, 0};

    BeginModelDraw(model);
    for (int f = 0; f < file.frameCount; ++f) {
        const Qm1Frame& frame = file.frames[f];
        if (frame.meshCount <= 0) continue;
        if (!frame.noBoundsTest && FrameOutsideView(base, model, f)) {
            report.culledFrames++;
            continue;
        }
        for (int i = 0; i < frame.meshCount; ++i) {
            const int mesh = frame.firstMesh + i;
            if (!file.meshes[mesh].visible) continue;
            if (file.sortByMaterial) {
                // Ascending material order; a mesh goes after those with the same or a lower one.
                int* list = lists[0];
                int at = counts[0];
                const int material = file.meshes[mesh].material;
                while (at > 0 && file.meshes[list[at - 1]].material > material) {
                    list[at] = list[at - 1];
                    --at;
                }
                list[at] = mesh;
                counts[0]++;
            } else if (IsMeshSemiTransparent(modelHandle, mesh) == 0) {
                lists[0][counts[0]++] = mesh;
            } else {
                const int which = base->meshes[mesh].maySemiTransparentByData ? 2 : 1;
                lists[which][counts[which]++] = mesh;
            }
        }
    }
    for (int l = 0; l < 3; ++l)
        for (int i = 0; i < counts[l]; ++i) {
            const int mesh = lists[l][i];
            if (report.drawnMeshCount < static_cast<int>(sizeof report.drawnMeshes / sizeof(int)))
                report.drawnMeshes[report.drawnMeshCount] = mesh;
            report.drawnMeshCount++;
            DrawModelMesh(model, mesh, -1);
        }
    EndModelDraw(model);
    return 0;
}

// Frees the shared draw list (the model system ends).
void FreeModelDrawLists() {
    QV_FREE(g_DrawLists.entries);
    g_DrawLists.entries = nullptr;
    g_DrawLists.capacity = 0;
}
