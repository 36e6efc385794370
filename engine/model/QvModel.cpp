// Model bases and models: the two handle types, loading a file into a base and a first model,
// the per-model arrays, placement and the lazily refreshed frame matrices.
#include <cmath>
#include <cstring>

#include "engine/char/QvChar.h"
#include "engine/core/QvAsyncLoad.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/core/QvEngineState.h"
#include "engine/file/QvFile.h"
#include "engine/graphics/QvGraph.h"
#include "engine/graphics/QvGraphicsEngine.h"
#include "engine/graphics/d3d11/QvGraphicsD3D11.h"
#include "engine/model/QvModelLocal.h"

namespace {
// The running flag gates the module: the handle lookups below refuse a handle while it is zero.
// The settings are a template that a load copies when it starts, so later edits do not reach a
// load already queued.
struct ModelSystemState {
    int running;
    ModelLoadOptions loadSettings;
};
ModelSystemState g_ModelSystem;

// The limit passed for both handle types, so bases and models each get this many handles.
constexpr int kModelMaxHandles = 32768;
// Counted in char16_t units, not bytes: a path buffer takes 1024 x 2 = 2048 bytes. ModelLoad holds
// three of them, about 6 KB, and is allocated on the heap.
constexpr size_t kPathUnits = 1024;

// Counts UTF-16 units without the terminator, so a surrogate pair counts as two. The pointer must
// not be null, since it is dereferenced at once.
int Length16(const char16_t* s) {
    int n = 0;
    while (s[n]) ++n;
    return n;
}

// Joins two strings into a new buffer that the caller owns and releases with QV_FREE. A null
// suffix makes a plain copy. For "models" and "/" the size is 6 + 1 + 1 = 8 units, or 16 bytes.
// Returns null when the allocation fails, which ReadModelBase checks.
char16_t* CopyString16(const char16_t* s, const char16_t* suffix) {
    int a = Length16(s), b = suffix ? Length16(suffix) : 0;
    char16_t* out = static_cast<char16_t*>(QV_ALLOC(static_cast<size_t>(a + b + 1) * sizeof(char16_t)));
    if (!out) return nullptr;
    std::memcpy(out, s, static_cast<size_t>(a) * sizeof(char16_t));
    if (b) std::memcpy(out + a, suffix, static_cast<size_t>(b) * sizeof(char16_t));
    out[a + b] = 0;
    return out;
}

// The type bits are tested before the lookup, because the cast would otherwise treat a record of
// another type as a ModelBase. Unlike GetModelRecord, this accepts a base that is still loading:
// RunModelLoad and MakeModel need it while they build on a loading thread.
ModelBase* GetBaseRecord(int handle) {
    if (!g_ModelSystem.running || ((handle >> HANDLE_TYPE_SHIFT) & HANDLE_TYPE_MASK) != HANDLETYPE_MODELBASE)
        return nullptr;
    return reinterpret_cast<ModelBase*>(LookUpHandle(handle));
}

// ============================================================================================
// release callbacks
// ============================================================================================
void FreeBaseData(ModelBase* base) {
    // Copes with a half-built base, since a load that fails after the base was created comes
    // through here too. The parsed file has to go last: its textureCount bounds the texture loop.
    ReleaseModelVertexBuffers(base);
    QV_FREE(base->name);
    QV_FREE(base->fullPath);
    QV_FREE(base->textureFolder);
    if (base->textures && base->file)
        for (int i = 0; i < base->file->textureCount; ++i) ReleaseModelTexture(&base->textures[i]);
    QV_FREE(base->textures);
    QV_FREE(base->frames);
    QV_FREE(base->meshes);
    QV_FREE(base->shapeMeshOwner);
    QV_FREE(base->meshShaped);
    QV_FREE(base->places);
    if (base->file) FreeQm1Model(base->file);
    // Clears the record but leaves the HandleInfo at its front, which belongs to the handle system
    // and is still in use during the release.
    std::memset(reinterpret_cast<char*>(base) + sizeof(HandleInfo), 0, sizeof(ModelBase) - sizeof(HandleInfo));
}

// A base's handle stays while models still use it.
int ReleaseBase(HandleInfo* record) {
    // Drops one reference and frees the data when none remains. With two models on a base the
    // count goes 2 to 1 and the handle stays; the second deletion takes it to 0 and frees. A count
    // already at zero, as after a load that failed before MakeModel took its reference, frees
    // straight away.
    ModelBase* base = reinterpret_cast<ModelBase*>(record);
    if (base->referenceCount > 0 && --base->referenceCount > 0) return 1;
    FreeBaseData(base);
    return 0;
}

int ReleaseModel(HandleInfo* record) {
    ModelRecord* model = reinterpret_cast<ModelRecord*>(record);
    // The backend data is released while the record still has its block and base.
    ReleaseModelBackendData(model);
    // One free covers the change bits, frames, meshes, skin matrices and shape rates, because
    // MakeModel carves them out of this single block.
    QV_FREE(model->block);
    model->block = nullptr;
    // Gives back the reference MakeModel took: DeleteHandle on the base ends in ReleaseBase, which
    // counts it down. A model whose build failed has no base here and must not touch the count.
    if (model->base) {
        model->base->modelCount--;
        model->base = nullptr;
        DeleteHandle(model->baseHandle);
    }
    return 0;
}

// ============================================================================================
// base frames: local and initial world matrices, boxes
// ============================================================================================
bool IsZero(float v) { return v == 0.0f; }   // a negative zero counts as zero

// Products apply left to right, as for row vectors: order 0 turns about x first, then y, then z.
// An order outside 0 to 5 gives no rotation. InverseRotationInOrder has to stay in step with this
// table case by case.
Matrix4 RotationInOrder(const Vector3& angles, int order) {
    Matrix4 x = MakeRotationX(angles.x), y = MakeRotationY(angles.y), z = MakeRotationZ(angles.z);
    switch (order) {
    case 0: return MakeProduct(MakeProduct(x, y), z);
    case 1: return MakeProduct(MakeProduct(x, z), y);
    case 2: return MakeProduct(MakeProduct(y, z), x);
    case 3: return MakeProduct(MakeProduct(y, x), z);
    case 4: return MakeProduct(MakeProduct(z, x), y);
    case 5: return MakeProduct(MakeProduct(z, y), x);
    default: return MATRIX_IDENTITY;
    }
}

// The inverse of a rotation in `order`: the negated angles multiplied in the reverse order.
Matrix4 InverseRotationInOrder(const Vector3& angles, int order) {
    Matrix4 x = MakeRotationX(-angles.x), y = MakeRotationY(-angles.y), z = MakeRotationZ(-angles.z);
    switch (order) {
    // Order 0 above is x, y, z, so its inverse is -z, -y, -x: the last turn is undone first.
    case 0: return MakeProduct(MakeProduct(z, y), x);
    case 1: return MakeProduct(MakeProduct(y, z), x);
    case 2: return MakeProduct(MakeProduct(x, z), y);
    case 3: return MakeProduct(MakeProduct(z, x), y);
    case 4: return MakeProduct(MakeProduct(y, x), z);
    case 5: return MakeProduct(MakeProduct(x, y), z);
    default: return MATRIX_IDENTITY;
    }
}

// Builds a frame's local matrix and its bind-time world matrix with the inverse. The parent's
// initialWorld is read here, so parents must come before their children in the file's frame array;
// PrepareBase walks it in index order.
void SetupBaseFrame(ModelBase* base, int index) {
    const Qm1Frame& f = base->file->frames[index];
    BaseFrame& b = base->frames[index];
    // A tolerance for scales that rounding has moved slightly off one. A scale of 1.000001 counts
    // as scaling; a value within the two limits does not.
    const float low = 0.9999999f, high = 1.0000001f;
    b.scaleNotOne = f.scale.x < low || f.scale.x > high || f.scale.y < low || f.scale.y > high || f.scale.z < low ||
                    f.scale.z > high;
    const bool pre = (f.flags & QM1_FRAME_HAS_PRE_ROTATION) != 0, post = (f.flags & QM1_FRAME_HAS_POST_ROTATION) != 0;
    const bool rotated = !IsZero(f.rotation.x) || !IsZero(f.rotation.y) || !IsZero(f.rotation.z);
    Matrix4 local = MATRIX_IDENTITY;
    // localKind records how much the local matrix does: 0 for identity, 1 for translation alone, 2
    // for the general case. A scale inside the tolerance does not force kind 2 by itself, and
    // without a rotation it is then dropped from the matrix.
    if (pre || post || rotated || b.scaleNotOne) {
        b.localKind = 2;
        // The order is scale, pre-rotation, rotation, inverse post-rotation, translation. With
        // scale 2 and translation 5 a point at x = 1 goes to 1 x 2 + 5 = 7; translating first
        // would give 12.
        local = MakeScaling(f.scale);
        if (pre) local = MakeProduct(local, RotationInOrder(f.preRotation, f.rotationOrder));
        local = MakeProduct(local, RotationInOrder(f.rotation, f.rotationOrder));
        if (post) local = MakeProduct(local, InverseRotationInOrder(f.postRotation, f.rotationOrder));
        Matrix4 t;
        MatrixTranslation(&t, f.translation.x, f.translation.y, f.translation.z);
        local = MakeProduct(local, t);
    } else if (!IsZero(f.translation.x) || !IsZero(f.translation.y) || !IsZero(f.translation.z)) {
        b.localKind = 1;
        MatrixTranslation(&local, f.translation.x, f.translation.y, f.translation.z);
    } else {
        b.localKind = 0;
    }
    Affine34FromMatrix(&b.local, local);
    // A frame without a parent starts from its own local matrix. The model's position, rotation
    // and scale take no part here, as the base is shared between models; RefreshModelMatrices
    // brings them in.
    if (f.parent >= 0) {
        Affine34Multiply(&b.initialWorld, b.local, base->frames[f.parent].initialWorld);
    } else {
        b.initialWorld = b.local;
    }
    Matrix4 world, inverse;
    MatrixFromAffine34(&world, b.initialWorld);
    MatrixInverse(&inverse, world);
    Affine34FromMatrix(&b.initialWorldInverse, inverse);
}

// Widens a box to take in a point. Both sides are tested independently, so the first point folded
// into an inverted empty box sets the low and the high corner alike.
void Fold(Vector3& low, Vector3& high, const Vector3& p) {
    low.x = p.x < low.x ? p.x : low.x;
    low.y = p.y < low.y ? p.y : low.y;
    low.z = p.z < low.z ? p.z : low.z;
    high.x = p.x > high.x ? p.x : high.x;
    high.y = p.y > high.y ? p.y : high.y;
    high.z = p.z > high.z ? p.z : high.z;
}

// Position of a list vertex in its frame's space, skinned with the bind pose.
Vector3 BindPosePosition(const Qm1Model& file, const Qm1TriangleList& list, int v) {
    // The position is the first thing in a vertex, and the stride steps over whatever follows it.
    // Copying the bytes avoids assuming that the vertex data is aligned for a Vector3.
    const uint8_t* bytes = static_cast<const uint8_t*>(list.vertices) + static_cast<size_t>(v) * list.vertexStride;
    Vector3 p;
    std::memcpy(&p, bytes, sizeof p);
    (void)file;
    // Skinned vertices are stored in the frame's bind-pose space already: offset x initial world
    // of the bone frame, mapped back by the owning frame, is the identity at bind time.
    return p;
}

// Folds each list vertex into two boxes: its frame's box in frame space and the base's box in
// initial world space. Needs the initialWorld matrices from SetupBaseFrame.
void ComputeBoxes(ModelBase* base) {
    const Qm1Model& file = *base->file;
    // The boxes start inverted, so the first vertex replaces both corners: with x values 2 and 5,
    // low goes from 1e8 to 2 and high from -1e8 to 5. A base without vertices keeps low above
    // high, which GetModelBounds reads as having no box.
    base->boxMin = Vector3{1e8f, 1e8f, 1e8f};
    base->boxMax = Vector3{-1e8f, -1e8f, -1e8f};
    for (int i = 0; i < file.frameCount; ++i) {
        base->frames[i].boxMin = base->boxMin;
        base->frames[i].boxMax = base->boxMax;
    }
    for (int l = 0; l < file.listCount; ++l) {
        const Qm1TriangleList& list = file.lists[l];
        const int frame = file.meshes[list.mesh].frame;
        BaseFrame& b = base->frames[frame];
        for (int v = 0; v < list.vertexCount; ++v) {
            Vector3 p = BindPosePosition(file, list, v);
            Fold(b.boxMin, b.boxMax, p);
            // Set once a vertex has reached this frame. Without it the frame's box is still the
            // inverted start value and does not describe an extent.
            b.hasBox = 1;
            Vector3 world;
            Affine34TransformPoint(&world, p, b.initialWorld);
            Fold(base->boxMin, base->boxMax, world);
        }
    }
    base->boxesComputed = 1;
}

// ============================================================================================
// the base
// ============================================================================================
// The base-level data the drawing needs, computed once after the reader.
int PrepareBase(ModelBase* base) {
    const Qm1Model& file = *base->file;
    // The extra element keeps the request above zero bytes when a count is 0, so a null result
    // means a failed allocation. Arrays already made on a failure stay on the base and are freed
    // with it.
    base->frames = static_cast<BaseFrame*>(QV_CALLOC(sizeof(BaseFrame) * static_cast<size_t>(file.frameCount + 1)));
    base->meshes = static_cast<BaseMesh*>(QV_CALLOC(sizeof(BaseMesh) * static_cast<size_t>(file.meshCount + 1)));
    base->shapeMeshOwner = static_cast<int*>(QV_CALLOC(sizeof(int) * static_cast<size_t>(file.shapeMeshCount + 1)));
    base->meshShaped = static_cast<uint8_t*>(QV_CALLOC(static_cast<size_t>(file.meshCount + 1)));
    if (!base->frames || !base->meshes || !base->shapeMeshOwner || !base->meshShaped) return -1;
    // Index order matters here: a child's setup reads its parent's finished world matrix.
    for (int i = 0; i < file.frameCount; ++i) SetupBaseFrame(base, i);
    // A shape's meshes run from its first shape mesh to the next shape's first.
    for (int i = 0; i < file.shapeMeshCount; ++i) {
        // Picks the shape with the highest first index that is not beyond i. With shapes starting
        // at 0 and 3, shape mesh 2 belongs to the first and shape mesh 3 to the second. A negative
        // first index leaves a shape out, a tie keeps the earlier shape, and -1 means no owner.
        int owner = -1;
        for (int s = 0; s < file.shapeCount; ++s) {
            const int first = file.shapes[s].firstShapeMesh;
            if (first >= 0 && first <= i && (owner < 0 || first > file.shapes[owner].firstShapeMesh)) owner = s;
        }
        base->shapeMeshOwner[i] = owner;
        // A mesh is marked as shaped when a shape mesh that has an owner and at least one vertex
        // refers to it; an empty shape mesh leaves the mark alone.
        if (owner >= 0 && file.shapeMeshes[i].vertexCount > 0) base->meshShaped[file.shapeMeshes[i].mesh] = 1;
    }
    return 0;
}

// The load-time flag of each mesh: whether its data alone may make it semi-transparent.
void ComputeMeshFlags(ModelBase* base) {
    // Must run after the textures are loaded, since it asks ModelTextureHasAlpha about them.
    const Qm1Model& file = *base->file;
    for (int i = 0; i < file.meshCount; ++i) {
        const Qm1Mesh& mesh = file.meshes[i];
        const Qm1Material& material = file.materials[mesh.material];
        // A mesh is opaque if three tests hold: blend mode 1 with parameter 255; no translucent
        // vertex, or a material alpha of exactly 1 when vertex colours are not used; and no alpha
        // in the first texture of layer group 0, if there is one. One failed test sets the flag. A
        // material alpha of 0.5 without vertex colours is enough.
        bool opaque = material.blendMode == 1 && material.blendParam == 255 &&
                      (mesh.useVertexDiffuse ? !mesh.hasTranslucentVertex : material.diffuse.a == 1.0f) &&
                      (material.layerCount[0] == 0 || !ModelTextureHasAlpha(base, material.layers[0][0].texture));
        base->meshes[i].maySemiTransparentByData = opaque ? 0 : 1;
    }
}

// ============================================================================================
// loads
// ============================================================================================
// One load: what LoadModelFile was given and worked out at the call, and what the load made.
struct ModelLoad {
    // Created together with the load, before the file is read, so the caller has a handle to hold
    // while a queued load runs.
    int modelHandle;
    int baseHandle;                 // -1 until a reader made one
    // Decides in FinishModelLoad whether the handles are kept or deleted, so it must be set before
    // that call.
    int succeeded;
    ModelLoadOptions options;
    char16_t fullPath[kPathUnits];
    char16_t folder[kPathUnits];
    char16_t name[kPathUnits];
};

// Packs the three options the reader takes as flags into one word.
int ReadFlagsOf(const ModelLoadOptions& options) {
    return (options.ignoreScale ? QM1_READ_IGNORE_SCALE : 0) | (options.physicsMode == 1 ? QM1_READ_NO_PHYSICS : 0) |
           (options.recalculateNormals ? QM1_READ_RECOMPUTE_NORMALS : 0);
}

// Runs the readers over the file image. Returns 0, or -1 when no reader takes the file or the
// base cannot be built. *baseHandle is the base made, also after a failure (-1 when none): the
// caller deletes it on the main thread. A base made on a loading thread stays loading until the
// load ends.
int ReadModelBase(const void* image, size_t size, const ModelLoad& load, int* baseHandle) {
    *baseHandle = -1;
    Qm1ReadOptions options{ReadFlagsOf(load.options), nullptr, nullptr};
    Qm1Model* file = nullptr;
    // Until a base exists to own it, the parsed file has to be freed by hand on a failure.
    if (ReadQm1Image(image, size, &options, &file) != 0) return -1;
    // The other formats' readers would follow here; this system reads QM1 only.
    int handle = CreateHandle(HANDLETYPE_MODELBASE, IsAsyncLoadThread(), -1);
    // On a loading thread the handle is created in the loading state; FinishModelLoad takes it out
    // again.
    ModelBase* base = handle < 0 ? nullptr : reinterpret_cast<ModelBase*>(LookUpHandle(handle));
    if (!base) {
        FreeQm1Model(file);
        return -1;
    }
    *baseHandle = handle;
    // From here the base owns the parsed file, so the later failures simply return: deleting the
    // base handle frees everything attached so far.
    base->file = file;
    base->name = CopyString16(load.name, nullptr);
    base->fullPath = CopyString16(load.fullPath, nullptr);
    base->textureFolder = CopyString16(load.folder, u"/");
    if (!base->name || !base->fullPath || !base->textureFolder || PrepareBase(base) != 0) return -1;
    base->textures =
        static_cast<ModelTexture*>(QV_CALLOC(sizeof(ModelTexture) * static_cast<size_t>(file->textureCount + 1)));
    if (!base->textures) return -1;
    // All entries get -1 before the first texture loads. If one fails part way, FreeBaseData still
    // walks the whole array and must not take the zero from QV_CALLOC for a graph handle.
    for (int i = 0; i < file->textureCount; ++i) base->textures[i].graph = -1;
    for (int i = 0; i < file->textureCount; ++i)
        if (LoadModelTexture(base, i) != 0) {
            LogFormat(u"QM1 LoadModel Error : Txture Load Error : %s", file->textures[i].name.wide);
            return -1;
        }
    ComputeMeshFlags(base);
    return 0;
}

// ============================================================================================
// the model's own data
// ============================================================================================
ModelDrawState DefaultDrawState(int visible) {
    // Visible or not as asked, fully opaque and with every scale factor at one; the remaining
    // fields are zero.
    ModelDrawState state{};
    state.visible = visible;
    state.opacity = 1.0f;
    for (auto& scale : state.scale)
        for (float& s : scale) s = 1.0f;
    return state;
}

// Fills a model record from a finished base; used by a load and by DuplicateModel. Its failures
// come before the base's counts are raised, so a caller can delete the model handle after -1
// without disturbing the base.
int MakeModel(int modelHandle, int baseHandle) {
    // The model is not built yet, so it is looked up without the check that it has a base.
    ModelRecord* model = reinterpret_cast<ModelRecord*>(LookUpHandle(modelHandle));
    ModelBase* base = GetBaseRecord(baseHandle);
    if (!model || !base) return -1;
    const Qm1Model& file = *base->file;
    // At least one word, because word 0 is read for the "everything changed" bit even when the
    // file has no frames.
    const int words = file.matrixChangeWords > 0 ? file.matrixChangeWords : 1;
    const int drawWords = file.drawChangeWords > 0 ? file.drawChangeWords : 1;
    // Rounds a size up to a multiple of 16 so that each part starts at a 16-byte offset: 4 bytes
    // become 16, 20 become 32, and 0 stays 0.
    auto align = [](size_t n) { return (n + 15) & ~static_cast<size_t>(15); };
    const size_t changeBytes = align(sizeof(uint32_t) * static_cast<size_t>(words));
    const size_t drawChangeBytes = align(sizeof(uint32_t) * static_cast<size_t>(drawWords));
    const size_t frameBytes = align(sizeof(ModelFrame) * static_cast<size_t>(file.frameCount));
    const size_t meshBytes = align(sizeof(ModelMesh) * static_cast<size_t>(file.meshCount));
    const size_t skinBytes = align(sizeof(Affine34) * static_cast<size_t>(file.skinBoneCount));
    const size_t shapeBytes = align(sizeof(float) * static_cast<size_t>(file.shapeCount));
    // One zeroed block holds the arrays in this order: matrix change bits, draw change bits,
    // frames, meshes, skin matrices, shape rates. With one word in each bit array they start at
    // offsets 0 and 16, and the frames at 32. The offsets below must follow the order of this sum.
    uint8_t* block = static_cast<uint8_t*>(
        QV_CALLOC(changeBytes + drawChangeBytes + frameBytes + meshBytes + skinBytes + shapeBytes + 16));
    if (!block) return -1;
    model->block = block;
    model->matrixChange = reinterpret_cast<uint32_t*>(block);
    model->matrixChangeWords = words;
    block += changeBytes;
    model->drawChange = reinterpret_cast<uint32_t*>(block);
    model->drawChangeWords = drawWords;
    block += drawChangeBytes;
    model->frames = reinterpret_cast<ModelFrame*>(block);
    model->meshes = reinterpret_cast<ModelMesh*>(block + frameBytes);
    model->skinMatrices = reinterpret_cast<Affine34*>(block + frameBytes + meshBytes);
    model->shapeRates = reinterpret_cast<float*>(block + frameBytes + meshBytes + skinBytes);
    model->shapesChanged = 1;

    model->handle = modelHandle;
    model->baseHandle = baseHandle;
    model->base = base;
    // The reference that keeps the shared base alive; ReleaseModel gives it back. Nothing after
    // this point can fail, so it does not need undoing here.
    base->referenceCount++;
    base->modelCount++;
    model->scale[0] = model->scale[1] = model->scale[2] = 1.0f;
    model->visible = 1;
    model->opacity = 1.0f;
    model->depthTest = 1;
    model->depthWrite = 1;
    model->depthFunc = 4;
    model->fillMode = 0;
    model->maxAnisotropy = 16;
    // The own and the effective state start out equal. The parent index is copied so that the
    // model's frame carries it too.
    for (int i = 0; i < file.frameCount; ++i) {
        model->frames[i].parent = file.frames[i].parent;
        model->frames[i].own = model->frames[i].effective = DefaultDrawState(1);
    }
    for (int i = 0; i < file.meshCount; ++i) {
        ModelMesh& mesh = model->meshes[i];
        // A mesh starts with the visibility stored in the file, whereas a frame starts visible.
        mesh.own = mesh.effective = DefaultDrawState(file.meshes[i].visible ? 1 : 0);
        mesh.blendModeOverride = mesh.blendParamOverride = -1;
    }
    // Sets every bit so the first evaluation of the draw states covers the whole model.
    std::memset(model->drawChange, 0xFF, sizeof(uint32_t) * static_cast<size_t>(drawWords));
    model->drawStateChanged = 1;
    // Marks every frame before the refresh. The block came zeroed, and with clear bits
    // RefreshModelMatrices would skip frames and leave their matrices at zero.
    std::memset(model->matrixChange, 0xFF, sizeof(uint32_t) * static_cast<size_t>(words));
    RefreshModelMatrices(model);
    // The boxes depend on the base alone, so the first model computes them and duplicates reuse
    // them.
    if (!base->boxesComputed) ComputeBoxes(base);
    return 0;
}

// Splits a full path into its folder and its name without extension.
void SplitModelPath(const char16_t* fullPath, char16_t* folder, char16_t* name) {
    // The last separator ends the folder: "C:\data\hero.v2.qm1" gives "C:\data" and "hero.v2".
    // Without a separator the folder is empty. Both output buffers must be able to hold the full
    // path, as no length is checked here.
    int last = -1;
    for (int i = 0; fullPath[i]; ++i)
        if (fullPath[i] == u'\\' || fullPath[i] == u'/' || fullPath[i] == u':') last = i;
    int folderEnd = last < 0 ? 0 : last;
    // Keeps the separator when it belongs to a drive root, because "C:" and "C:\" mean different
    // folders. For "C:\hero.qm1" the last separator is at 2 and the one before it is the colon, so
    // the folder is the three units "C:\".
    if (last >= 0 && (fullPath[last] == u':' || (last > 0 && fullPath[last - 1] == u':'))) folderEnd = last + 1;
    std::memcpy(folder, fullPath, static_cast<size_t>(folderEnd) * sizeof(char16_t));
    folder[folderEnd] = 0;
    const char16_t* file = fullPath + last + 1;
    // The last dot starts the extension, so earlier dots stay in the name. A file name without a
    // dot is kept whole.
    int n = Length16(file), dot = -1;
    for (int i = 0; i < n; ++i)
        if (file[i] == u'.') dot = i;
    if (dot >= 0) n = dot;
    std::memcpy(name, file, static_cast<size_t>(n) * sizeof(char16_t));
    name[n] = 0;
}

// Reads the whole file into a tracked buffer with a zero byte after it.
void* ReadWholeFile(const char16_t* fullPath, size_t* size) {
    // The caller owns the returned buffer and frees it with QV_FREE. On failure null is returned,
    // the stream is closed and *size is left untouched.
    StreamHandle stream = StreamOpen(fullPath);
    if (!stream) {
        LogFormat(u"Model File Open Error : %s", fullPath);
        return nullptr;
    }
    // The length comes from seeking to the end and back; the second seek is needed so that the
    // read starts at the first byte.
    StreamSeek(stream, 0, 2);
    int64_t length = StreamTell(stream);
    StreamSeek(stream, 0, 0);
    // A failed tell or a length above 0x7FFFFFFF takes the same way out as a failed allocation.
    // The extra byte is for the terminator, so an empty file still gets a one-byte buffer and a
    // size of 0.
    uint8_t* image = length < 0 || length > 0x7FFFFFFF ? nullptr
                                                      : static_cast<uint8_t*>(QV_ALLOC(static_cast<size_t>(length) + 1));
    if (!image) {
        LogFormat(u"Model File Memory Alloc Error : %s", fullPath);
        StreamClose(stream);
        return nullptr;
    }
    size_t got = length > 0 ? StreamRead(image, 1, static_cast<size_t>(length), stream) : 0;
    StreamClose(stream);
    // A short read counts as a failure, so the readers are not handed a partly filled image.
    if (got != static_cast<size_t>(length)) {
        LogFormat(u"Model File Open Error : %s", fullPath);
        QV_FREE(image);
        return nullptr;
    }
    image[length] = 0;
    *size = static_cast<size_t>(length);
    return image;
}

// The load: reads the file, builds a base with the first reader that takes it and fills the
// model. Runs on the caller's thread or on a loading thread, whose device work the main thread
// does; what it made stays in `load` for FinishModelLoad. Returns 0, or -1 (logged).
int RunModelLoad(ModelLoad* load) {
    size_t size = 0;
    void* image = ReadWholeFile(load->fullPath, &size);
    if (!image) return -1;
    const int read = ReadModelBase(image, size, *load, &load->baseHandle);
    // The image goes before the model is built, on success and failure alike, so the base must not
    // keep pointers into it.
    QV_FREE(image);
    if (read != 0) return -1;
    // The vertex buffers are made on the base, which models share, and come before the model
    // itself. A failure leaves the base handle in `load` for FinishModelLoad to delete.
    if (SetupModelVertexBuffers(GetBaseRecord(load->baseHandle)) != 0 ||
        MakeModel(load->modelHandle, load->baseHandle) != 0) {
        LogFormat(u"QM1MakeModel Error : %s", load->fullPath);
        return -1;
    }
    return 0;
}

// The end of a load, on the main thread: the model and its base stop loading; a failed load
// leaves neither behind.
int FinishModelLoad(void* data) {
    auto* load = static_cast<ModelLoad*>(data);
    // The two handles are checked separately because their states can differ: a load called
    // directly on a loading thread makes a loading base but an ordinary model handle.
    if (load->baseHandle >= 0) {
        // The loading count has to drop before the deletion, because deleting a handle waits for
        // its load to end. The same order holds for the model below.
        if (IsHandleAsyncLoading(load->baseHandle) == 1) DecrementAsyncLoadCount(load->baseHandle);
        // A failed load's base has no references, as MakeModel did not get that far, so this frees
        // it at once. After a success the model's reference keeps it.
        if (!load->succeeded) DeleteHandle(load->baseHandle);
    }
    if (IsHandleAsyncLoading(load->modelHandle) == 1) DecrementAsyncLoadCount(load->modelHandle);
    if (!load->succeeded) DeleteHandle(load->modelHandle);
    return 0;
}

void FinishModelLoadOnMainThread(ModelLoad* load) {
    // Both callers go on using `load` and then free it, so the main thread must be done with it by
    // the time this returns.
    if (IsAsyncLoadThread()) RunOnMainThread(FinishModelLoad, load);
    else FinishModelLoad(load);
}

// A queued load, on a loading thread. The model handle cannot vanish meanwhile: deleting it
// waits for the load.
void RunQueuedModelLoad(void* data) {
    auto* load = static_cast<ModelLoad*>(data);
    // The result is stored before the finish step, which reads it to decide what to delete.
    load->succeeded = RunModelLoad(load) == 0;
    FinishModelLoadOnMainThread(load);
    QV_FREE(load);
}

// A queued load no thread started, cancelled by the deletion of its handle or by the loading
// threads' end (main thread).
void DiscardQueuedModelLoad(void* data) {
    auto* load = static_cast<ModelLoad*>(data);
    // Nothing was loaded yet, so there is no base to release. Only the loading count and the
    // request itself are cleared up; the model handle is left to whoever cancelled.
    DecrementAsyncLoadCount(load->modelHandle);
    QV_FREE(load);
}

// False on a loading thread, so a load started from there runs in place instead of being queued
// behind the thread that needs it.
bool UseAsyncModelLoad() { return GetUseAsyncLoad() && GetAsyncLoadThreadCount() > 0 && !IsAsyncLoadThread(); }

ModelLoadOptions DefaultLoadSettings() {
    ModelLoadOptions settings{};
    settings.smoothingAngle = 1.5620697f;   // 89.5 degrees
    return settings;
}
}  // namespace

// ============================================================================================
// system
// ============================================================================================
ModelDrawReport g_ModelDrawReport;

int InitializeModelSystem() {
    // A second call while running is refused, which leaves the current settings and handles
    // untouched.
    if (g_ModelSystem.running) return -1;
    if (InitializeHandleType(HANDLETYPE_MODELBASE, sizeof(ModelBase), kModelMaxHandles, nullptr, ReleaseBase,
                             u"ModelBase") != 0)
        return -1;
    if (InitializeHandleType(HANDLETYPE_MODEL, sizeof(ModelRecord), kModelMaxHandles, nullptr, ReleaseModel,
                             u"Model") != 0) {
        // Takes back the first handle type so that a failed start leaves neither registered and
        // can be tried again.
        TerminateHandleType(HANDLETYPE_MODELBASE);
        return -1;
    }
    g_ModelSystem.loadSettings = DefaultLoadSettings();
    InitializeModelTextures();
    // Set last, so the lookups begin to accept handles after both types and the textures are
    // ready.
    g_ModelSystem.running = 1;
    return 0;
}

int ReleaseAllModels() {
    if (!g_ModelSystem.running) return 0;
    // Models go first: each one gives back its reference, which normally frees its base along the
    // way.
    DeleteAllHandles(HANDLETYPE_MODEL, nullptr);
    // Bases left with references (none should be) are forced out.
    HandleManager* manager = GetHandleManager(HANDLETYPE_MODELBASE);
    if (manager && manager->initialised)
        for (HandleList* node = manager->listHead.next; node && node != &manager->listTail; node = node->next)
            reinterpret_cast<ModelBase*>(node->data)->referenceCount = 0;
    // With the counts at zero ReleaseBase frees on the first call. A count of 2 would have made it
    // keep the handle.
    DeleteAllHandles(HANDLETYPE_MODELBASE, nullptr);
    TerminateModelBackend();
    return 0;
}

int TerminateModelSystem() {
    if (!g_ModelSystem.running) return 0;
    ReleaseAllModels();
    FreeModelDrawLists();
    // The model type goes before the base type, since releasing a model deletes a handle of the
    // base type.
    TerminateHandleType(HANDLETYPE_MODEL);
    TerminateHandleType(HANDLETYPE_MODELBASE);
    TerminateModelTextures();
    g_ModelSystem.running = 0;
    return 0;
}

int IsModelSystemRunning() { return g_ModelSystem.running; }

// The common gate of the functions that take a model handle. A non-null result has finished
// loading and has a base, so callers use model->base without testing it.
ModelRecord* GetModelRecord(int handle) {
    if (!g_ModelSystem.running || ((handle >> HANDLE_TYPE_SHIFT) & HANDLE_TYPE_MASK) != HANDLETYPE_MODEL)
        return nullptr;
    ModelRecord* model = reinterpret_cast<ModelRecord*>(LookUpHandle(handle));
    // A model still loading is being built by a loading thread: it counts as invalid.
    return model && model->info.asyncLoadCount <= 0 && model->base ? model : nullptr;
}

// Gives access to the live settings, not a copy. A change applies to loads started afterwards.
ModelLoadOptions* GetModelLoadSettings() { return &g_ModelSystem.loadSettings; }

// ============================================================================================
// loading and deletion
// ============================================================================================
int LoadModelFileW(const char16_t* path) {
    if (!g_ModelSystem.running || !path || !path[0]) return -1;
    auto* load = static_cast<ModelLoad*>(QV_CALLOC(sizeof(ModelLoad)));
    if (!load) return -1;
    // Copied here so that a queued load keeps the settings in force at the call.
    load->options = g_ModelSystem.loadSettings;
    if (load->options.packSize == 0) load->options.packSize = kModelBonePalette;
    // The zero from QV_CALLOC would pass the `>= 0` test in FinishModelLoad as a base that exists.
    load->baseHandle = -1;
    if (ConvertFullPath(path, load->fullPath, sizeof load->fullPath, nullptr) != 0) {
        LogFormat(u"Model File Open Error : %s", path);
        QV_FREE(load);
        return -1;
    }
    SplitModelPath(load->fullPath, load->folder, load->name);
    // Only the main thread runs the message pump while it waits for the window.
    if (!IsAsyncLoadThread()) WaitWhileWindowInactive();
    const int async = UseAsyncModelLoad();
    const int handle = CreateHandle(HANDLETYPE_MODEL, async, -1);
    if (handle < 0) {
        QV_FREE(load);
        return -1;
    }
    load->modelHandle = handle;
    if (async) {
        // After a successful queueing `load` belongs to the queue and is freed by the run or the
        // discard callback. If queueing fails neither runs, so the request is freed here and the
        // loading count dropped before the handle is deleted.
        if (QueueHandleAsyncLoad(handle, RunQueuedModelLoad, DiscardQueuedModelLoad, load) < 0) {
            QV_FREE(load);
            DecrementAsyncLoadCount(handle);
            DeleteHandle(handle);
            return -1;
        }
        return handle;
    }
    load->succeeded = RunModelLoad(load) == 0;
    if (!load->succeeded) FlushStandardVertices(-1);
    FinishModelLoadOnMainThread(load);
    // Read before `load` is freed. On failure FinishModelLoad has already deleted the handle, so
    // it must not be returned.
    const int result = load->succeeded ? handle : -1;
    QV_FREE(load);
    return result;
}

int LoadModelFile(const char* path) {
    if (!path || !path[0]) return -1;
    const int narrow = GetDefaultNarrowCharCodeFormat();
    char16_t stackBuffer[512];
    // The first call has no destination and returns the size needed in bytes. The 512-unit stack
    // buffer holds 1024 bytes; a longer result goes to the heap.
    size_t needed = ConvertString(path, -1, narrow, nullptr, 0, CHARCODE_UTF16LE);
    if (needed == 0) return -1;
    char16_t* wide = needed <= sizeof stackBuffer ? stackBuffer : static_cast<char16_t*>(QV_ALLOC(needed));
    if (!wide) return -1;
    ConvertString(path, -1, narrow, wide, needed, CHARCODE_UTF16LE);
    int result = LoadModelFileW(wide);
    // The buffer can go even when the load is still queued, because LoadModelFileW expands the
    // path into the request's own storage.
    if (wide != stackBuffer) QV_FREE(wide);
    return result;
}

// Makes a second model on the same base without reading the file again. Position, rotation, scale
// and draw states are not taken over: the duplicate starts with the defaults from MakeModel. A
// model still loading cannot be duplicated.
int DuplicateModel(int modelHandle) {
    ModelRecord* model = GetModelRecord(modelHandle);
    if (!model) return -1;
    int baseHandle = model->baseHandle;
    int handle = CreateHandle(HANDLETYPE_MODEL, 0, -1);
    if (handle < 0) return -1;
    if (MakeModel(handle, baseHandle) != 0) {
        DeleteHandle(handle);
        return -1;
    }
    return handle;
}

int DeleteModel(int modelHandle) {
    // A model still loading is deleted too, once its load has ended or been cancelled.
    if (!g_ModelSystem.running || ((modelHandle >> HANDLE_TYPE_SHIFT) & HANDLE_TYPE_MASK) != HANDLETYPE_MODEL ||
        !LookUpHandle(modelHandle))
        return -1;
    return DeleteHandle(modelHandle);
}

// ============================================================================================
// placement
// ============================================================================================
namespace {
// Marks the whole model for the next refresh without computing anything, so several placement
// calls in a row cost one refresh. Bit 0 of word 0 stands for a change of the model itself; when
// it is set, the words were filled before.
void MarkMatricesChanged(ModelRecord* model) {
    model->matricesValid = 0;
    if (model->matrixChange[0] & 1u) return;   // everything is marked already
    std::memset(model->matrixChange, 0xFF, sizeof(uint32_t) * static_cast<size_t>(model->matrixChangeWords));
}

bool Finite(float v) { return std::isfinite(v); }

// Sine and cosine from a 65536-entry table for angles within +-10 radians.
struct SineTable {
    // One full turn in 65536 steps, about 0.0001 radians each, so angles closer together than that
    // can give the same rotation.
    float values[65536];
    SineTable() {
        for (int i = 0; i < 65536; ++i) values[i] = static_cast<float>(std::sin(i * 6.283185307179586 / 65536.0));
    }
};
void TableSinCos(float angle, float* s, float* c) {
    static const SineTable* table = nullptr;
    if (angle < -10.0f || angle > 10.0f) {
        *s = std::sin(angle);
        *c = std::cos(angle);
        return;
    }
    if (!table) {
        static SineTable storage;   // built once; plain data, no allocation
        table = &storage;
    }
    // Rounds to the nearest step, and the mask wraps negative angles. For minus a quarter turn the
    // step is -16384, which masks to 49152, where the sine is -1. The cosine is read a quarter
    // turn, 16384 entries, further on: 65536 wraps to 0 and gives 0.
    int index = static_cast<int>(std::lround(angle * 65536.0 / 6.283185307179586)) & 0xFFFF;
    *s = table->values[index];
    *c = table->values[(index + 16384) & 0xFFFF];
}

// Turns about x, then y, then z, with the matrices laid out for row vectors. Affine34FromMatrix
// then converts the product to the layout the frame matrices use.
void RotationFromAngles(const float* angles, Affine34* out) {
    float sx, cx, sy, cy, sz, cz;
    TableSinCos(angles[0], &sx, &cx);
    TableSinCos(angles[1], &sy, &cy);
    TableSinCos(angles[2], &sz, &cz);
    Matrix4 x = MATRIX_IDENTITY, y = MATRIX_IDENTITY, z = MATRIX_IDENTITY;
    x.m[1][1] = cx; x.m[1][2] = sx; x.m[2][1] = -sx; x.m[2][2] = cx;
    y.m[0][0] = cy; y.m[0][2] = -sy; y.m[2][0] = sy; y.m[2][2] = cy;
    z.m[0][0] = cz; z.m[0][1] = sz; z.m[1][0] = -sz; z.m[1][1] = cz;
    Affine34FromMatrix(out, MakeProduct(MakeProduct(x, y), z));
}
}  // namespace

int SetModelPosition(int modelHandle, const Vector3& position) {
    ModelRecord* model = GetModelRecord(modelHandle);
    // Non-finite values are refused before anything is stored, so the model keeps its former
    // position.
    if (!model || !Finite(position.x) || !Finite(position.y) || !Finite(position.z)) return -1;
    const double p[3] = {position.x, position.y, position.z};
    // Setting the same position again returns early and leaves the matrices valid, so a caller may
    // do so each frame without causing a refresh.
    if (p[0] == model->position[0] && p[1] == model->position[1] && p[2] == model->position[2]) return 0;
    std::memcpy(model->position, p, sizeof p);
    MarkMatricesChanged(model);
    return 0;
}

int SetModelScale(int modelHandle, const Vector3& scale) {
    ModelRecord* model = GetModelRecord(modelHandle);
    if (!model || !Finite(scale.x) || !Finite(scale.y) || !Finite(scale.z)) return -1;
    const float s[3] = {scale.x, scale.y, scale.z};
    // Compared by bytes, so 0 and -0 count as different; the cost is one extra refresh.
    if (std::memcmp(s, model->scale, sizeof s) == 0) return 0;
    std::memcpy(model->scale, s, sizeof s);
    MarkMatricesChanged(model);
    return 0;
}

int GetModelBounds(int modelHandle, Vector3* low, Vector3* high) {
    ModelRecord* model = GetModelRecord(modelHandle);
    // Low above high is the inverted start value from ComputeBoxes: no vertex was found, so there
    // are no bounds to give. The box returned is that of the base in its initial pose, without
    // this model's position, rotation or scale.
    if (!model || !low || !high || !model->base->boxesComputed || model->base->boxMin.x > model->base->boxMax.x) return -1;
    *low = model->base->boxMin;
    *high = model->base->boxMax;
    return 0;
}

int SetModelRotationMatrix(int modelHandle, const Matrix4& rotation) {
    ModelRecord* model = GetModelRecord(modelHandle);
    if (!model) return -1;
    // Collects the elements in a local array first, so a refusal part way through leaves the
    // model's rotation as it was.
    float stored[12] = {};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Non-finite elements (a damaged device line) would poison every vertex: refuse them.
            if (!Finite(rotation.m[j][i])) return -1;
            // Transposed on the way in: Matrix4 is laid out for row vectors, while an Affine34 row
            // holds the factors of one output coordinate. The fourth element of each row stays
            // zero, so a translation in the given matrix is ignored.
            stored[i * 4 + j] = rotation.m[j][i];
        }
    // The mode must match as well, because `rotation` holds three angles in mode 0 and twelve
    // matrix elements in mode 2.
    if (model->rotationMode == 2 && std::memcmp(stored, model->rotation, sizeof stored) == 0) return 0;
    model->rotationMode = 2;
    std::memcpy(model->rotation, stored, sizeof stored);
    MarkMatricesChanged(model);
    return 0;
}

int SetModelRotationXYZ(int modelHandle, const Vector3& angles) {
    ModelRecord* model = GetModelRecord(modelHandle);
    if (!model || !Finite(angles.x) || !Finite(angles.y) || !Finite(angles.z)) return -1;
    const float a[3] = {angles.x, angles.y, angles.z};
    if (model->rotationMode == 0 && std::memcmp(a, model->rotation, sizeof a) == 0) return 0;
    model->rotationMode = 0;
    // Clears the matrix elements a former mode 2 may have left behind the three angles.
    std::memset(model->rotation, 0, sizeof model->rotation);
    std::memcpy(model->rotation, a, sizeof a);
    MarkMatricesChanged(model);
    return 0;
}

int GetModelPosition(int modelHandle, Vector3* position) {
    ModelRecord* model = GetModelRecord(modelHandle);
    if (!model || !position) return -1;
    *position = Vector3{static_cast<float>(model->position[0]), static_cast<float>(model->position[1]),
                        static_cast<float>(model->position[2])};
    return 0;
}

int GetModelFrameWorldMatrix(int modelHandle, int frame, Matrix4* out) {
    ModelRecord* model = GetModelRecord(modelHandle);
    if (!model || !out || frame < 0 || frame >= model->base->file->frameCount) return -1;
    // The setters only mark changes, so matrices that are out of date are brought up to date here,
    // before one is read.
    if (!model->matricesValid) RefreshModelMatrices(model);
    return MatrixFromAffine34(out, model->frames[frame].world);
}

int GetModelFrameCount(int modelHandle) {
    ModelRecord* model = GetModelRecord(modelHandle);
    return model ? model->base->file->frameCount : -1;
}
int GetModelMeshCount(int modelHandle) {
    ModelRecord* model = GetModelRecord(modelHandle);
    return model ? model->base->file->meshCount : -1;
}
const char16_t* GetModelReplacedTexturePath(int modelHandle, int nth) {
    ModelRecord* model = GetModelRecord(modelHandle);
    if (!model || !model->base->textures || nth < 0) return nullptr;
    // Counts only the textures that used a replacement. If those are textures 1 and 4, nth 0 finds
    // texture 1 and nth 1 finds texture 4. A match returns a non-null pointer, so a caller
    // counting up from 0 can stop at null. The string belongs to the base.
    for (int texture = 0; texture < model->base->file->textureCount; ++texture) {
        const ModelTexture& entry = model->base->textures[texture];
        if (entry.usedReplacement && nth-- == 0) return entry.colourPath ? entry.colourPath : u"";
    }
    return nullptr;
}
int GetModelBaseHandle(int modelHandle) {
    ModelRecord* model = GetModelRecord(modelHandle);
    return model ? model->baseHandle : -1;
}
ID3D11ShaderResourceView* ModelTextureView(const ModelBase* base, int texture) {
    // An index outside the texture array gives null, so callers can pass a material's texture
    // index without checking it.
    if (!base->textures || texture < 0 || texture >= base->file->textureCount) return nullptr;
    return GetGraphFirstTextureView(base->textures[texture].graph);
}

int ModelTextureHasAlpha(const ModelBase* base, int texture) {
    // An index outside the array, or a base without textures, counts as having no alpha.
    return base->textures && texture >= 0 && texture < base->file->textureCount ? base->textures[texture].usesAlpha : 0;
}

int IsModelMatrixValid(int modelHandle) {
    ModelRecord* model = GetModelRecord(modelHandle);
    return model ? model->matricesValid : -1;
}

// ============================================================================================
// matrix refresh
// ============================================================================================
void RefreshModelMatrices(ModelRecord* model) {
    // Recomputes the marked frames in index order, then clears the marks. A frame is tested by its
    // own mask alone, so code that marks a moved frame has to mark its descendants as well, or
    // they keep their old world matrices.
    const Qm1Model& file = *model->base->file;
    const BaseFrame* baseFrames = model->base->frames;
    uint32_t* bits = model->matrixChange;
    // The model matrix is rebuilt only when the model itself changed; otherwise the stored one is
    // still right and serves the top frames below.
    if (bits[0] & 1u) {
        // The position is kept in double and narrowed to float here, in the fourth column, where
        // an Affine34 holds its translation.
        Affine34 translation = {{{1, 0, 0, static_cast<float>(model->position[0])},
                                 {0, 1, 0, static_cast<float>(model->position[1])},
                                 {0, 0, 1, static_cast<float>(model->position[2])}}};
        Affine34 rotation;
        model->modelMayScale = 0;
        if (model->rotationMode == 2) {
            std::memcpy(&rotation, model->rotation, sizeof rotation);
            // A matrix given by the caller may contain a scale, so it is assumed to; a rotation
            // made from angles does not.
            model->modelMayScale = 1;
        } else {
            RotationFromAngles(model->rotation, &rotation);
        }
        if (model->scale[0] != 1.0f || model->scale[1] != 1.0f || model->scale[2] != 1.0f) {
            // S x R: the model is scaled in its own axes, then turned.
            for (int row = 0; row < 3; ++row)
                for (int column = 0; column < 3; ++column) rotation.m[row][column] *= model->scale[column];
            model->modelMayScale = 1;
        }
        // Rotation with scale first, translation last, so the model's position is neither turned
        // nor scaled.
        Affine34Multiply(&model->modelMatrix, rotation, translation);
    }
    for (int i = 0; i < file.frameCount; ++i) {
        const Qm1Frame& f = file.frames[i];
        const Qm1ChangeDescriptor& d = f.matrixChange;
        // A descriptor that points outside the change words counts as changed: the frame is
        // computed again rather than left stale. Bit 0 of word 0 forces every frame, since they
        // all hang on the model matrix in the end.
        const bool changed = d.firstWord < 0 || d.firstWord >= model->matrixChangeWords ||
                             (bits[d.firstWord] & d.mask) != 0 || (bits[0] & 1u);
        if (!changed) continue;
        ModelFrame& frame = model->frames[i];
        // A frame that ignores its parent hangs directly on the model matrix. Any other frame
        // reads its parent's world matrix, which must be final by now, so parents have to precede
        // children in the array.
        const bool top = f.parent < 0 || (f.flags & QM1_FRAME_IGNORE_PARENT);
        const Affine34& parent = top ? model->modelMatrix : model->frames[f.parent].world;
        const int parentMayScale = top ? model->modelMayScale : model->frames[f.parent].worldMayScale;
        Affine34Multiply(&frame.world, baseFrames[i].local, parent);
        // Passes the possibility of scale down the hierarchy: one scaled ancestor is enough to set
        // it for the frames below.
        frame.worldMayScale = baseFrames[i].scaleNotOne || parentMayScale;
        for (int b = 0; b < f.boneCount; ++b) {
            const Qm1SkinBone& bone = file.skinBones[f.firstBone + b];
            // A bone's skin matrix applies its offset first and the frame's world matrix second.
            // When the offset is a pure translation, the shorter product gives the same result.
            if (bone.translationOnly)
                Affine34PreTranslate(&model->skinMatrices[f.firstBone + b], bone.offsetMatrix, frame.world);
            else
                Affine34Multiply(&model->skinMatrices[f.firstBone + b], bone.offsetMatrix, frame.world);
        }
    }
    // Cleared after the loop, since the loop still reads bit 0 of word 0 for each frame.
    std::memset(bits, 0, sizeof(uint32_t) * static_cast<size_t>(model->matrixChangeWords));
    model->matricesValid = 1;
    model->matrixRefreshCount++;
}
