// Assimp scene → model description: nodes become frames (parent first), each node's meshes
// become QM1 meshes whose triangles are split into lists by skinning kind, bones become skin
// bones grouped by their frame, and node animations become key sets.
#include "tools/qm1conv/QvQm1Import.h"

#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "engine/model/QvQm1Format.h"

namespace fs = std::filesystem;

namespace qm1w {
namespace {

// Limits of one triangle list: 16-bit vertex and index counts, byte bone-table positions.
constexpr size_t kListMaxVertices = 0xFFFF;
// The largest multiple of three that fits in 16 bits: 65535 % 3 is 0, so it is 65535 indices, or
// 21845 triangles.
constexpr size_t kListMaxIndices = 0xFFFF - 0xFFFF % 3;
// Positions 0 to 255 each fit in one byte.
constexpr size_t kListMaxBones = 256;

// The state that the Add functions share during one conversion. The references point at
// ConvertScene's arguments, so a Converter must not outlive that call. ConvertScene fills the
// fields by position, so a field inserted among the first ones shifts its initialiser list.
struct Converter {
    const aiScene& scene;
    std::string sourceFolder;
    const ImportOptions& options;
    Model& model;
    std::vector<std::string>& warnings;
    // Non-empty means that the conversion must stop. AddTexture needs it beside its return value,
    // because -1 alone only means that a material stays untextured.
    std::string error;
    // Filled by AddFrames and read through FrameOf to attach bones, lights and animation channels,
    // which name their nodes.
    std::map<std::string, int> frameByName;
    // Keyed by the path exactly as the material states it. Two spellings of one file therefore
    // become two textures.
    std::map<std::string, int> textureByKey;
    // Stays -1 until DefaultMaterial is first called.
    int defaultMaterial = -1;
    // What was left out or made up, reported once per kind at the end.
    size_t droppedPoints = 0, droppedLines = 0, droppedPolygons = 0, droppedBrokenFaces = 0, droppedMeshes = 0, meshesGivenNormals = 0;
};

// Only the translation column is a length and takes the scale: at scale 2 the row (1, 0, 0, 5)
// becomes (1, 0, 0, 10). The fourth row of the source is not carried over.
Affine34 ToAffine(const aiMatrix4x4& a, float scale) {
    // Assimp multiplies column vectors (translation in column 3); our Affine34 rows are the
    // columns of the row-vector matrix, which are exactly Assimp's rows.
    Affine34 out{};
    const float* rows[3] = {a[0], a[1], a[2]};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j) out.m[i][j] = rows[i][j] * (j == 3 ? scale : 1.0f);
    return out;
}

// The six rotation orders of a frame (its rotation-order field), each with its builder and the
// decomposition that inverts it.
struct RotationOrder {
    int (*build)(Matrix4*, float, float, float);
    int (*decompose)(const Matrix4&, float*, float*, float*);
};
// The position in this table is the number stored in Frame::rotationOrder, so rows must not be
// reordered. DecomposeRotation relies on row 0 being X·Y·Z.
const RotationOrder kRotationOrders[6] = {
    {MatrixRotationXYZ, MatrixToEulerXYZ}, {MatrixRotationXZY, MatrixToEulerXZY}, {MatrixRotationYZX, MatrixToEulerYZX},
    {MatrixRotationYXZ, MatrixToEulerYXZ}, {MatrixRotationZXY, MatrixToEulerZXY}, {MatrixRotationZYX, MatrixToEulerZYX}};
// A rebuilt rotation this close to the source keeps the usual order X·Y·Z.
constexpr double kRotationTolerance = 5e-7;

// The largest absolute difference among the nine rotation elements after the angles are turned
// back into a matrix; 0 means an exact rebuild.
double RotationError(const Matrix4& source, const Vector3& angles, int order) {
    Matrix4 rebuilt;
    kRotationOrders[order].build(&rebuilt, angles.x, angles.y, angles.z);
    double worst = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) worst = std::max(worst, std::fabs(static_cast<double>(rebuilt.m[i][j]) - source.m[i][j]));
    return worst;
}

// Angles (and their order) whose matrix is the node's rotation. The frame's local matrix is
// built from the angles, so near gimbal lock of X·Y·Z (a middle angle of ±π/2, where a float
// matrix only fixes the sum of the outer angles) the order whose rebuild is closest is taken.
void DecomposeRotation(const aiQuaternion& rotation, Frame* f) {
    // The row-vector rotation matrix (the transpose of Assimp's), from the normalised quaternion
    // in double precision.
    double x = rotation.x, y = rotation.y, z = rotation.z, w = rotation.w;
    // A quaternion of length 0 is not divided. Its zeros then make the matrix below the identity,
    // so such a node is unrotated rather than full of NaNs.
    double length = std::sqrt(x * x + y * y + z * z + w * w);
    if (length > 0) x /= length, y /= length, z /= length, w /= length;
    // For a quarter turn about z, z and w are both about 0.7071, so r[0][1] = 2·w·z = 1 and
    // r[1][0] = -1: the row vector (1, 0, 0) turns into (0, 1, 0).
    const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y)},
                            {2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x)},
                            {2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y)}};
    Matrix4 m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m.m[i][j] = static_cast<float>(r[i][j]);
    m.m[3][3] = 1.0f;
    // X·Y·Z is tried first and its error is the one to beat.
    f->rotationOrder = 0;
    MatrixToEulerXYZ(m, &f->rotation.x, &f->rotation.y, &f->rotation.z);
    double best = RotationError(m, f->rotation, 0);
    // The other orders are tried only while the best error is above the tolerance, so an ordinary
    // rotation skips this loop. The strict comparison inside keeps the earlier order when two are
    // equally close.
    for (int order = 1; order < 6 && best > kRotationTolerance; ++order) {
        Vector3 angles;
        kRotationOrders[order].decompose(m, &angles.x, &angles.y, &angles.z);
        double error = RotationError(m, angles, order);
        if (error < best) {
            best = error;
            f->rotation = angles;
            f->rotationOrder = order;
        }
    }
}

// Appends the node and then its subtree, so a parent's index is lower than its children's. A root
// with children A (which has a child A1) and B gives root 0, A 1, A1 2, B 3. MeshFrames and
// AddMeshes walk the nodes again and count on the same numbering, so the three must change
// together.
void AddFrames(Converter& c, const aiNode* node, int parent) {
    Frame f;
    f.name = node->mName.C_Str();
    f.parent = parent;
    aiVector3D scaling, position;
    aiQuaternion rotation;
    node->mTransformation.Decompose(scaling, rotation, position);
    // Translations are lengths and take the scale; the scaling factors and the rotation do not.
    // Vertex positions, bone offsets and translation keys take the same factor, which keeps the
    // model in proportion.
    f.translation = {position.x * c.options.scale, position.y * c.options.scale, position.z * c.options.scale};
    f.scale = {scaling.x, scaling.y, scaling.z};
    f.quaternion = {rotation.x, rotation.y, rotation.z, rotation.w};
    DecomposeRotation(rotation, &f);
    int index = static_cast<int>(c.model.frames.size());
    // Has to come before f is moved away. emplace keeps an existing entry, so of several nodes
    // with the same name the first in depth-first order is the one found later.
    c.frameByName.emplace(f.name, index);
    c.model.frames.push_back(std::move(f));
    for (unsigned i = 0; i < node->mNumChildren; ++i) AddFrames(c, node->mChildren[i], index);
}

// Gives -1 for a name that no node has; callers treat that case themselves.
int FrameOf(Converter& c, const aiString& name) {
    auto found = c.frameByName.find(name.C_Str());
    return found == c.frameByName.end() ? -1 : found->second;
}

// ============================================================================================
// textures and materials
// ============================================================================================
// Case-insensitive equality of two file names (ASCII letters; other bytes as they are).
bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has. The
    // casts are needed because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// With the error_code form, a path that cannot be examined counts as no file instead of throwing.
bool IsRegularFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The entry of `folder` whose name is `name` ignoring case (the exact name first); empty when
// there is none.
fs::path EntryIgnoringCase(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    // Accepts folders as well as files, since FindTexture also uses this for the folders within a
    // path.
    if (fs::exists(folder / name, ec)) return folder / name;
    // A folder that is missing or unreadable sets ec and ends the search. Directory order is
    // unspecified, so among entries that differ only in case any one may be taken.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (SameNameIgnoringCase(it->path().filename().string(), name)) return it->path();
    return {};
}

// A path as a Windows tool wrote it: a drive letter or a network share.
bool IsWindowsAbsolute(const std::string& path) {
    // True for "C:\tex\a.png", "C:/tex/a.png" and "\\server\share\a.png"; false for "C:a.png",
    // which has no slash after the colon.
    return (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
            (path[2] == '/' || path[2] == '\\')) ||
           path.rfind("\\\\", 0) == 0;
}

// Where a texture file is, looked up as users keep them: where the model says; the same path
// ignoring case; then by file name in the model's folder and in a textures/ or Textures/ folder
// beside it or one level above. Empty when it is nowhere.
fs::path FindTexture(const std::string& sourceFolder, const std::string& stated) {
    // Backslashes become slashes so that the path splits into components here: "tex\Wall.PNG" is
    // read as folder "tex" and file "Wall.PNG".
    std::string relative = stated;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const fs::path folder = sourceFolder.empty() ? fs::path(".") : fs::path(sourceFolder);
    std::string fileName = fs::path(relative).filename().string();
    // A Windows absolute path is not tried as stated; only its file name is used, in the folder
    // search further down.
    if (!IsWindowsAbsolute(stated)) {
        fs::path exact = fs::path(relative).is_absolute() ? fs::path(relative) : folder / relative;
        if (IsRegularFile(exact)) return exact;
        // Component by component, ignoring case.
        fs::path at = fs::path(relative).is_absolute() ? fs::path("/") : folder;
        for (const fs::path& part : fs::path(relative).relative_path()) {
            // A directory listing does not contain these two, so looking them up as entries would
            // fail.
            if (part == "." || part == "..") {
                at /= part;
                continue;
            }
            // `at` keeps the spelling found on disk. It becomes empty at the first component
            // without a match, which ends the walk.
            at = EntryIgnoringCase(at, part.string());
            if (at.empty()) break;
        }
        if (!at.empty() && IsRegularFile(at)) return at;
    }
    // A path that ends in a slash has no file name to search for.
    if (fileName.empty()) return {};
    const fs::path above = folder / "..";
    // The order is the priority: the first folder that holds a regular file of that name wins.
    for (const fs::path& where : {folder, folder / "textures", folder / "Textures", above / "textures", above / "Textures"}) {
        fs::path found = EntryIgnoringCase(where, fileName);
        // Drops the ".." brought in by `above`: "models/../textures/a.png" becomes
        // "textures/a.png".
        if (!found.empty() && IsRegularFile(found)) return found.lexically_normal();
    }
    return {};
}

// The texture of a material slot: its index, or -1 (with a warning) when the material is to go
// without it. Sets c.error only when the conversion cannot go on.
int AddTexture(Converter& c, const std::string& path, const std::string& material) {
    // Materials that state the same path share one texture, which is also written or copied only
    // once.
    auto known = c.textureByKey.find(path);
    if (known != c.textureByKey.end()) return known->second;
    Texture t;
    // The position that the push at the end will give the texture; nothing else may be added to
    // the list in between.
    int index = static_cast<int>(c.model.textures.size());
    // Data inside the model is preferred to a file of the same name on disk.
    const aiTexture* embedded = c.scene.GetEmbeddedTexture(path.c_str());
    fs::path outFolder = c.options.outputFolder.empty() ? fs::path(".") : fs::path(c.options.outputFolder);
    if (embedded) {
        // Assimp sets the height to 0 for a texture stored as a compressed image file, and mWidth
        // is then its size in bytes. Any other height means raw texels.
        if (embedded->mHeight != 0) {
            c.warnings.push_back("texture " + path + " is embedded as raw pixels, which is not written; the material stays untextured");
            return -1;
        }
        std::string ext = embedded->achFormatHint[0] ? embedded->achFormatHint : "bin";
        // With base name "chair", index 2 and hint "png" the file is "chair_tex2.png". The index
        // keeps several embedded textures from sharing a name.
        std::string file = c.options.outputBaseName + "_tex" + std::to_string(index) + "." + ext;
        // Written in both texture modes, because an embedded image has no file elsewhere to refer
        // to.
        FILE* out = std::fopen((outFolder / file).string().c_str(), "wb");
        // A failure to write stops the whole conversion through c.error, whereas a texture that is
        // missing on disk only gives a warning.
        if (!out || std::fwrite(embedded->pcData, 1, embedded->mWidth, out) != embedded->mWidth) {
            if (out) std::fclose(out);
            c.error = "cannot write the embedded texture " + (outFolder / file).string();
            return -1;
        }
        std::fclose(out);
        t.name = file;
        t.colorPath = file;
    } else {
        std::string stated = path;
        std::replace(stated.begin(), stated.end(), '\\', '/');
        std::string statedName = fs::path(stated).filename().string();
        // "textures/" has no last component, and "." or ".." names a folder, so there would be
        // nothing to copy or refer to.
        if (statedName.empty() || statedName == "." || statedName == "..") {
            c.warnings.push_back("material \"" + material + "\": the texture name \"" + path +
                                 "\" names no file; the material stays untextured");
            return -1;
        }
        fs::path source = FindTexture(c.sourceFolder, path);
        std::error_code ec;
        // A missing file still gets a texture entry, so the material keeps its reference and the
        // file can be supplied beside OUTPUT later.
        if (source.empty()) {
            c.warnings.push_back("texture " + path + " is missing; it is referenced by name only");
            t.name = statedName;
            t.colorPath = t.name;
        } else {
            // Compared in normal form, so that "./a.png" and "a.png" count as the same place and
            // cause no warning.
            fs::path statedPath = fs::path(stated).is_absolute() ? fs::path(stated) : fs::path(c.sourceFolder) / stated;
            if (IsWindowsAbsolute(path) || source.lexically_normal() != statedPath.lexically_normal())
                c.warnings.push_back("texture " + path + " is not where the model says; taking " + source.string());
            // The name of the file that was found, which may differ in case from the one the model
            // states.
            t.name = source.filename().string();
            if (c.options.textures == TextureMode::Copy) {
                fs::path target = outFolder / t.name;
                // When OUTPUT lies in the texture's own folder, source and target are one file,
                // and copying it onto itself would fail. Otherwise copy_file sets ec anew, so the
                // check below sees the outcome of the copy.
                if (!fs::equivalent(source, target, ec)) fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
                if (ec) {
                    c.warnings.push_back("cannot copy the texture " + source.string() + " to " + target.string() + " (" +
                                         ec.message() + "); the material stays untextured");
                    return -1;
                }
                t.colorPath = t.name;
            } else {
                // With output in /work/out and the file at /work/art/a.png this gives
                // "../art/a.png", with forward slashes. Both sides are made absolute first so that
                // they share a starting point.
                t.colorPath = fs::relative(fs::absolute(source), fs::absolute(outFolder), ec).generic_string();
                // Where no relative path can be formed, the absolute one is stored.
                if (ec || t.colorPath.empty()) t.colorPath = fs::absolute(source).generic_string();
            }
        }
    }
    // Reached only by textures that are kept. The returns of -1 above record nothing, so another
    // material with the same path tries again and may repeat the warning.
    c.model.textures.push_back(t);
    c.textureByKey.emplace(path, index);
    return index;
}

// The AI_MATKEY_COLOR_* macros each expand to the three arguments key, type and index, so the
// calls in AddMaterials look shorter than this parameter list.
Qm1Color ColorOf(const aiMaterial* m, const char* key, unsigned type, unsigned index, Qm1Color fallback) {
    aiColor4D color;
    if (aiGetMaterialColor(m, key, type, index, &color) != AI_SUCCESS) return fallback;
    return {color.r, color.g, color.b, color.a};
}

// Adds one material for each of the scene's, in the same order, so that a mesh's mMaterialIndex
// can be used unchanged. Returns false only when AddTexture has set c.error.
bool AddMaterials(Converter& c) {
    for (unsigned i = 0; i < c.scene.mNumMaterials; ++i) {
        const aiMaterial* am = c.scene.mMaterials[i];
        Material mt;
        aiString name;
        if (am->Get(AI_MATKEY_NAME, name) == AI_SUCCESS) mt.name = name.C_Str();
        mt.diffuse = ColorOf(am, AI_MATKEY_COLOR_DIFFUSE, {1, 1, 1, 1});
        mt.ambient = ColorOf(am, AI_MATKEY_COLOR_AMBIENT, {0, 0, 0, 1});
        mt.specular = ColorOf(am, AI_MATKEY_COLOR_SPECULAR, {0, 0, 0, 1});
        mt.emissive = ColorOf(am, AI_MATKEY_COLOR_EMISSIVE, {0, 0, 0, 1});
        // Holds nothing meaningful until a Get succeeds, so it is read only behind a success test.
        float value;
        if (am->Get(AI_MATKEY_SHININESS, value) == AI_SUCCESS) mt.power = value;
        // An opacity below 1 replaces the alpha of the diffuse colour; an opacity of 1 leaves that
        // alpha alone, so a diffuse alpha of 0.5 survives it.
        if (am->Get(AI_MATKEY_OPACITY, value) == AI_SUCCESS && value < 1.0f) mt.diffuse.a = value;
        // Alpha blending at full strength for every material: the engine counts a mesh as
        // opaque only with this mode (and draws it in its opaque list when nothing else makes it
        // translucent); an opaque surface blends to itself.
        mt.blendMode = 1;
        mt.blendParam = 255;
        // The diffuse slot is asked first; the base colour slot, used by physically based
        // materials such as glTF's, is the fallback.
        aiString path;
        if (am->GetTexture(aiTextureType_DIFFUSE, 0, &path) == AI_SUCCESS ||
            am->GetTexture(aiTextureType_BASE_COLOR, 0, &path) == AI_SUCCESS) {
            mt.texture = AddTexture(c, path.C_Str(), mt.name);
            // An index of -1 without an error just leaves this material untextured, and the loop
            // goes on.
            if (!c.error.empty()) return false;
        }
        c.model.materials.push_back(mt);
    }
    return true;
}

// ============================================================================================
// skin bones and meshes
// ============================================================================================
// The frame of the first node that shows each mesh.
std::vector<int> MeshFrames(Converter& c) {
    // A mesh that no node shows keeps frame 0, the root. The result serves BoneOf as the frame for
    // bones without a node.
    std::vector<int> frames(c.scene.mNumMeshes, 0);
    std::vector<bool> seen(c.scene.mNumMeshes, false);
    std::vector<const aiNode*> stack{c.scene.mRootNode};
    int index = 0;
    // Children are pushed last to first, so the first child is popped next and `index` counts in
    // AddFrames' order. With root, A (child A1) and B: B and A are pushed, A is popped as 1, A1 as
    // 2 and B as 3.
    while (!stack.empty()) {
        const aiNode* node = stack.back();
        stack.pop_back();
        for (unsigned k = 0; k < node->mNumMeshes; ++k)
            if (node->mMeshes[k] < c.scene.mNumMeshes && !seen[node->mMeshes[k]]) {
                seen[node->mMeshes[k]] = true;
                frames[node->mMeshes[k]] = index;
            }
        ++index;
        for (unsigned i = node->mNumChildren; i-- > 0;) stack.push_back(node->mChildren[i]);
    }
    return frames;
}

// The skin bone of one of a mesh's bones: its frame and offset matrix. A bone whose node the
// scene lacks keeps its vertices on the mesh's own frame, unposed.
std::pair<int, Affine34> BoneOf(Converter& c, const aiBone* bone, int meshFrame, bool warn) {
    // CollectSkinBones and AddMeshes both call this for the same bone and must get identical
    // results, since the pair forms the lookup key. Only the first of them asks for the warning,
    // so it is given once.
    int frame = FrameOf(c, bone->mName);
    if (frame >= 0) return {frame, ToAffine(bone->mOffsetMatrix, c.options.scale)};
    if (warn)
        c.warnings.push_back(std::string("the bone ") + bone->mName.C_Str() +
                             " has no node in the scene; its vertices stay with their mesh's node");
    // The default aiMatrix4x4 is the identity, so the vertices are not moved by an offset.
    return {meshFrame, ToAffine(aiMatrix4x4(), 1.0f)};
}

// Offsets are compared bit for bit, so 0.0 and -0.0 make different keys. The length is passed
// explicitly because the matrix bytes can contain zeros, which would end a C string early.
std::string BoneKey(int frame, const Affine34& offset) {
    return std::to_string(frame) + ":" + std::string(reinterpret_cast<const char*>(&offset), sizeof(offset));
}

// One skin bone per (bone frame, offset matrix); grouped by frame afterwards.
void CollectSkinBones(Converter& c, const std::vector<int>& meshFrames, std::map<std::string, int>* boneIndex) {
    // Works in two steps: the first pass gathers distinct bones and enters each key with a
    // placeholder 0, and the real indices are filled in after sorting, when the positions are
    // final.
    std::vector<SkinBone> bones;
    for (unsigned i = 0; i < c.scene.mNumMeshes; ++i) {
        const aiMesh* mesh = c.scene.mMeshes[i];
        for (unsigned b = 0; b < mesh->mNumBones; ++b) {
            auto [frame, offset] = BoneOf(c, mesh->mBones[b], meshFrames[i], true);
            // emplace reports true only for a new key, so a bone shared by several meshes is
            // stored once.
            if (boneIndex->emplace(BoneKey(frame, offset), 0).second) bones.push_back({frame, offset});
        }
    }
    // Bones found on frames 5, 2, 5 end up as 2, 5, 5: the second gets index 0, the first 1 and
    // the third 2. The stable sort keeps bones of one frame in the order they were found.
    std::stable_sort(bones.begin(), bones.end(), [](const SkinBone& a, const SkinBone& b) { return a.frame < b.frame; });
    for (size_t i = 0; i < bones.size(); ++i) (*boneIndex)[BoneKey(bones[i].frame, bones[i].offset)] = static_cast<int>(i);
    c.model.skinBones = std::move(bones);
}

// 0 to 4 influences give the 4-bone kind, 5 to 8 the 8-bone kind, and 9 or more the free kind. A
// skinned triangle without a single weight is thus a 4-bone one.
int KindFor(size_t influences) {
    return influences <= 4 ? QM1_LIST_4BONE : influences <= 8 ? QM1_LIST_8BONE : QM1_LIST_FREE_BONE;
}

// Splits a mesh's triangles into lists: by kind, then by the lists' size limits.
void SplitIntoLists(Mesh* mesh, const std::vector<std::array<unsigned, 3>>& triangles, const std::vector<int>& triangleKind,
                    const std::vector<std::vector<BoneWeight>>& vertexWeights) {
    // One pass over the triangles per kind, keeping their order within it. Vertices are renumbered
    // per list: triangles (10, 11, 12) and (12, 11, 13) give vertexRefs 10, 11, 12, 13 and indices
    // 0, 1, 2, 2, 1, 3.
    for (int kind = 0; kind < QM1_LIST_KINDS; ++kind) {
        TriangleList current;
        std::map<int, uint16_t> localVertex;
        std::map<int, uint16_t> localBone;
        // Stores the current list if it has triangles and starts an empty one with empty lookup
        // maps. The maps must be cleared along with it, since their numbers are positions in the
        // old list.
        auto flush = [&]() {
            if (!current.indices.empty()) mesh->lists.push_back(std::move(current));
            current = TriangleList{};
            current.kind = kind;
            localVertex.clear();
            localBone.clear();
        };
        // Nothing is stored by this first call; it sets the kind of the first list.
        flush();
        for (size_t t = 0; t < triangles.size(); ++t) {
            if (triangleKind[t] != kind) continue;
            // What the triangle would add is counted before anything is changed, so that a
            // triangle goes whole into one list. A vertex repeated within the triangle is counted
            // twice, which can only start a new list slightly early.
            size_t newVertices = 0, newBones = 0;
            std::set<int> bonesHere;
            for (unsigned v : triangles[t]) {
                if (!localVertex.count(static_cast<int>(v))) ++newVertices;
                // Only these two kinds carry a bone table. bonesHere keeps a bone shared by
                // several corners from being counted more than once.
                if (kind == QM1_LIST_4BONE || kind == QM1_LIST_8BONE)
                    for (const BoneWeight& w : vertexWeights[v])
                        if (!localBone.count(w.bone) && bonesHere.insert(w.bone).second) ++newBones;
            }
            // After a flush the triangle's vertices and bones are all new to the list, and the
            // loop below adds them from position 0.
            if (current.vertexRefs.size() + newVertices > kListMaxVertices || current.indices.size() + 3 > kListMaxIndices ||
                current.bones.size() + newBones > kListMaxBones)
                flush();
            for (unsigned v : triangles[t]) {
                auto found = localVertex.find(static_cast<int>(v));
                if (found == localVertex.end()) {
                    // The size before the push is the new vertex's position in vertexRefs.
                    found = localVertex.emplace(static_cast<int>(v), static_cast<uint16_t>(current.vertexRefs.size())).first;
                    current.vertexRefs.push_back(static_cast<int>(v));
                    if (kind == QM1_LIST_4BONE || kind == QM1_LIST_8BONE) {
                        // w.bone is a position in the frame's usedBones, and that is what the
                        // table stores. A bone already in the table is not added again.
                        for (const BoneWeight& w : vertexWeights[v])
                            if (localBone.emplace(w.bone, static_cast<uint16_t>(current.bones.size())).second)
                                current.bones.push_back(static_cast<uint16_t>(w.bone));
                    }
                    // The highest number of influences on one vertex of this list, kept for every
                    // kind.
                    current.maxBones = std::max(current.maxBones, static_cast<int>(vertexWeights[v].size()));
                }
                current.indices.push_back(found->second);
            }
        }
        // Stores the last, partly filled list; a kind without triangles leaves none behind.
        flush();
    }
}

// The material of meshes whose own is missing: plain white, made on first use.
int DefaultMaterial(Converter& c) {
    // Appended after the scene's own materials, so the indices that meshes already use do not
    // shift. Later calls return the same one.
    if (c.defaultMaterial < 0) {
        Material mt;
        mt.name = "default";
        mt.blendMode = 1;
        c.defaultMaterial = static_cast<int>(c.model.materials.size());
        c.model.materials.push_back(mt);
    }
    return c.defaultMaterial;
}

// Smooth vertex normals of a mesh that has none: the sum of the normals of the triangles around
// each vertex (weighted by their area), in the winding the engine draws as the front.
std::vector<aiVector3D> ComputeNormals(const aiMesh& mesh, const std::vector<std::array<unsigned, 3>>& triangles) {
    // One normal per vertex of the mesh, in the mesh's vertex order, as AddMeshes expects.
    std::vector<aiVector3D> normals(mesh.mNumVertices, aiVector3D(0, 0, 0));
    for (const auto& t : triangles) {
        const aiVector3D &p0 = mesh.mVertices[t[0]], &p1 = mesh.mVertices[t[1]], &p2 = mesh.mVertices[t[2]];
        // The cross product's length is twice the triangle's area, which is where the weighting
        // comes from. For (0,0,0), (1,0,0), (0,1,0) it is (0, 0, 1).
        aiVector3D n = (p1 - p0) ^ (p2 - p0);
        for (unsigned v : t) normals[v] += n;
    }
    // A vertex that no triangle uses, or whose normals cancel out, has length 0 and could not be
    // normalised, so it gets a fixed unit vector.
    for (aiVector3D& n : normals) n = n.SquareLength() > 0 ? n.Normalize() : aiVector3D(0, 0, 1);
    return normals;
}

// Converts each mesh once for every node that shows it, because positions, normals and weights
// belong to the frame. It needs the frames, the materials and the bone index in place. Returns
// false, with c.error set, if a vertex has too many weights.
bool AddMeshes(Converter& c, const std::vector<int>& meshFrames, const std::map<std::string, int>& boneIndex) {
    // Node meshes in frame order (frames were added depth first, parent first).
    std::vector<const aiNode*> nodes(c.model.frames.size());
    // Same order as AddFrames, so nodes[i] is the node behind frame i.
    std::vector<const aiNode*> stack{c.scene.mRootNode};
    int next = 0;
    while (!stack.empty()) {
        const aiNode* node = stack.back();
        stack.pop_back();
        nodes[next++] = node;
        for (unsigned i = node->mNumChildren; i-- > 0;) stack.push_back(node->mChildren[i]);
    }
    for (size_t frameIndex = 0; frameIndex < nodes.size(); ++frameIndex) {
        const aiNode* node = nodes[frameIndex];
        // The reference stays valid because no frame is added from here on.
        Frame& frame = c.model.frames[frameIndex];
        std::map<int, int> slotOfBone;  // skin bone → position in frame.usedBones
        for (unsigned k = 0; k < node->mNumMeshes; ++k) {
            if (node->mMeshes[k] >= c.scene.mNumMeshes) continue;
            const aiMesh* am = c.scene.mMeshes[node->mMeshes[k]];
            // Triangles only: points, lines and faces that name no vertex of the mesh are left
            // out, and a mesh without triangles is left out whole.
            std::vector<std::array<unsigned, 3>> triangles;
            for (unsigned f = 0; f < am->mNumFaces; ++f) {
                const aiFace& face = am->mFaces[f];
                bool inside = face.mIndices != nullptr;
                // One index out of range rejects the face. This test comes before the sorting by
                // corner count, so the triangles kept can be used to index vertex arrays without
                // further checks.
                for (unsigned i = 0; inside && i < face.mNumIndices; ++i) inside = face.mIndices[i] < am->mNumVertices;
                if (!inside || face.mNumIndices == 0) ++c.droppedBrokenFaces;
                else if (face.mNumIndices > 3) ++c.droppedPolygons;
                else if (face.mNumIndices == 1) ++c.droppedPoints;
                else if (face.mNumIndices == 2) ++c.droppedLines;
                else if (face.mNumIndices == 3) triangles.push_back({face.mIndices[0], face.mIndices[1], face.mIndices[2]});
            }
            // Leaving before a position is added keeps the frame's arrays free of vertices that
            // nothing would use.
            if (triangles.empty()) {
                ++c.droppedMeshes;
                continue;
            }
            Mesh mesh;
            mesh.frame = static_cast<int>(frameIndex);
            // An index beyond the material list falls back to the default material instead of
            // pointing outside it.
            mesh.material = am->mMaterialIndex < c.model.materials.size() ? static_cast<int>(am->mMaterialIndex) : DefaultMaterial(c);
            std::vector<aiVector3D> normals = am->HasNormals() ? std::vector<aiVector3D>(am->mNormals, am->mNormals + am->mNumVertices)
                                                               : ComputeNormals(*am, triangles);
            if (!am->HasNormals()) ++c.meshesGivenNormals;
            while (mesh.uvSets < AI_MAX_NUMBER_OF_TEXTURECOORDS && am->HasTextureCoords(mesh.uvSets)) ++mesh.uvSets;
            mesh.useVertexDiffuse = am->HasVertexColors(0);
            // All meshes of a node share the frame's position array. If the first mesh put 24
            // positions there, vertex 3 of the second refers to position 27.
            int base = static_cast<int>(frame.positions.size());
            // Bone weights per vertex, as positions in the frame's used-bone list.
            std::vector<std::vector<BoneWeight>> weights(am->mNumVertices);
            for (unsigned b = 0; b < am->mNumBones; ++b) {
                const aiBone* bone = am->mBones[b];
                auto [boneFrame, offset] = BoneOf(c, bone, meshFrames[node->mMeshes[k]], false);
                // at() throws for an unknown key, but CollectSkinBones has entered the bones of
                // every mesh in the scene under the same keys.
                int skin = boneIndex.at(BoneKey(boneFrame, offset));
                auto slot = slotOfBone.find(skin);
                // slotOfBone lasts for the whole frame, so meshes on one node that use the same
                // bone share its slot.
                if (slot == slotOfBone.end()) {
                    slot = slotOfBone.emplace(skin, static_cast<int>(frame.usedBones.size())).first;
                    frame.usedBones.push_back(skin);
                }
                for (unsigned w = 0; w < bone->mNumWeights; ++w) {
                    const aiVertexWeight& vw = bone->mWeights[w];
                    // Weights of zero are left out, so that they do not push a triangle into a
                    // kind for more bones.
                    if (vw.mVertexId < am->mNumVertices && vw.mWeight > 0.0f) weights[vw.mVertexId].push_back({slot->second, vw.mWeight});
                }
            }
            for (auto& w : weights) {
                // This limit is on influences per vertex; it ends the conversion rather than
                // dropping the excess.
                if (w.size() > 256) {
                    c.error = std::string("mesh ") + am->mName.C_Str() + " has a vertex with more than 256 bone weights";
                    return false;
                }
                // Strongest influence first; equal weights keep the order of the bones.
                std::stable_sort(w.begin(), w.end(), [](const BoneWeight& a, const BoneWeight& b) { return a.weight > b.weight; });
            }
            bool skinned = am->mNumBones > 0;
            // frame.weights is either empty or parallel to frame.positions. If a rigid mesh added
            // 24 positions before the first skinned one, 24 empty entries are put in first so that
            // the new weights line up.
            if (skinned && frame.weights.size() < frame.positions.size()) frame.weights.resize(frame.positions.size());
            for (unsigned v = 0; v < am->mNumVertices; ++v) {
                const aiVector3D& p = am->mVertices[v];
                const aiVector3D& n = normals[v];
                frame.positions.push_back({p.x * c.options.scale, p.y * c.options.scale, p.z * c.options.scale});
                frame.normals.push_back({n.x, n.y, n.z});
                // Once the frame has weights, rigid meshes add empty entries too, which keeps the
                // arrays parallel.
                if (skinned || !frame.weights.empty()) frame.weights.push_back(weights[v]);
                Vertex vertex;
                // Positions and normals are pushed in pairs, so one index serves both.
                vertex.position = vertex.normal = base + static_cast<int>(v);
                if (mesh.useVertexDiffuse) {
                    // Each channel is clamped to 0..1 and rounded to a byte, with red lowest and
                    // alpha highest: (1, 0.5, 0, 1) gives 255, 128, 0, 255 and so 0xFF0080FF.
                    const aiColor4D& col = am->mColors[0][v];
                    auto byte = [](float x) { return static_cast<uint32_t>(std::clamp(x, 0.0f, 1.0f) * 255.0f + 0.5f); };
                    vertex.diffuse = byte(col.r) | byte(col.g) << 8 | byte(col.b) << 16 | byte(col.a) << 24;
                }
                // Two numbers per set, one set after the other, so set s begins at uv[2·s].
                for (int set = 0; set < mesh.uvSets; ++set) {
                    vertex.uv.push_back(am->mTextureCoords[set][v].x);
                    vertex.uv.push_back(am->mTextureCoords[set][v].y);
                }
                mesh.vertices.push_back(std::move(vertex));
            }
            std::vector<int> kinds;
            for (const auto& triangle : triangles) {
                // The corner with the most influences decides: 2, 5 and 1 give 5, hence the 8-bone
                // kind. Triangles of a mesh without bones are rigid.
                size_t influences = 0;
                for (unsigned v : triangle) influences = std::max(influences, weights[v].size());
                kinds.push_back(skinned ? KindFor(influences) : QM1_LIST_RIGID);
            }
            SplitIntoLists(&mesh, triangles, kinds, weights);
            c.model.meshes.push_back(std::move(mesh));
        }
        if (!frame.weights.empty()) frame.weights.resize(frame.positions.size());
    }
    return true;
}

// ============================================================================================
// lights and animation
// ============================================================================================
void AddLights(Converter& c) {
    for (unsigned i = 0; i < c.scene.mNumLights; ++i) {
        const aiLight* al = c.scene.mLights[i];
        Light l;
        l.name = al->mName.C_Str();
        // Assimp ties a light to the node of the same name. Without such a node the frame is -1
        // and the light is still kept in the list.
        l.frame = FrameOf(c, al->mName);
        // The device's light kinds: 1 point, 2 spot, 3 directional.
        l.type = al->mType == aiLightSource_SPOT ? 2 : al->mType == aiLightSource_DIRECTIONAL ? 3 : 1;
        l.diffuse = {al->mColorDiffuse.r, al->mColorDiffuse.g, al->mColorDiffuse.b, 1};
        l.specular = {al->mColorSpecular.r, al->mColorSpecular.g, al->mColorSpecular.b, 1};
        l.ambient = {al->mColorAmbient.r, al->mColorAmbient.g, al->mColorAmbient.b, 1};
        // range, falloff, three attenuation terms, inner and outer cone angles
        float params[7] = {1e30f, 1.0f, al->mAttenuationConstant, al->mAttenuationLinear / c.options.scale,
                           al->mAttenuationQuadratic / (c.options.scale * c.options.scale), al->mAngleInnerCone, al->mAngleOuterCone};
        // Attenuation divides by c + l·d + q·d². When lengths grow by s, l/s and q/s² give the
        // same brightness at the matching point: at scale 2, l = 0.4 becomes 0.2 and q = 0.4
        // becomes 0.1.
        std::copy(params, params + 7, l.params);
        int index = static_cast<int>(c.model.lights.size());
        // A frame refers to one light only, the first that names it.
        if (l.frame >= 0 && c.model.frames[l.frame].light < 0) c.model.frames[l.frame].light = index;
        c.model.lights.push_back(l);
    }
}

void AddAnimations(Converter& c) {
    for (unsigned i = 0; i < c.scene.mNumAnimations; ++i) {
        const aiAnimation* aa = c.scene.mAnimations[i];
        AnimationSet set;
        set.name = aa->mName.C_Str();
        // Both values are stored as whole numbers, dropping a fraction: 24.9 becomes 24. The key
        // times below remain floats in Assimp's ticks.
        set.kept[0] = static_cast<int>(aa->mDuration);
        set.kept[1] = static_cast<int>(aa->mTicksPerSecond);
        for (unsigned k = 0; k < aa->mNumChannels; ++k) {
            const aiNodeAnim* channel = aa->mChannels[k];
            Animation a;
            a.frame = FrameOf(c, channel->mNodeName);
            // Only this channel is skipped; the rest of the set is still converted.
            if (a.frame < 0) {
                c.warnings.push_back(std::string("animation channel for missing node ") + channel->mNodeName.C_Str() + " left out");
                continue;
            }
            // Key-set targets: 0 translation, 1 rotation, 5 scale.
            if (channel->mNumPositionKeys) {
                // Translation keys are lengths and take the scale, to match the frames' own
                // translations.
                KeySet ks{QM1_KEYS_VECTOR3, 0, {}, {}};
                for (unsigned n = 0; n < channel->mNumPositionKeys; ++n) {
                    const aiVectorKey& key = channel->mPositionKeys[n];
                    ks.times.push_back(static_cast<float>(key.mTime));
                    for (float v : {key.mValue.x, key.mValue.y, key.mValue.z}) ks.values.push_back(v * c.options.scale);
                }
                a.keySets.push_back(std::move(ks));
            }
            if (channel->mNumRotationKeys) {
                KeySet ks{QM1_KEYS_QUATERNION, 1, {}, {}};
                for (unsigned n = 0; n < channel->mNumRotationKeys; ++n) {
                    const aiQuatKey& key = channel->mRotationKeys[n];
                    ks.times.push_back(static_cast<float>(key.mTime));
                    // Stored as x, y, z, w, the same order as Frame::quaternion; Assimp's own type
                    // begins with w.
                    for (float v : {key.mValue.x, key.mValue.y, key.mValue.z, key.mValue.w}) ks.values.push_back(v);
                }
                a.keySets.push_back(std::move(ks));
            }
            if (channel->mNumScalingKeys) {
                // Scale keys are plain factors, so options.scale does not apply to them.
                KeySet ks{QM1_KEYS_VECTOR3, QM1_TARGET_SCALE_FIRST, {}, {}};
                for (unsigned n = 0; n < channel->mNumScalingKeys; ++n) {
                    const aiVectorKey& key = channel->mScalingKeys[n];
                    ks.times.push_back(static_cast<float>(key.mTime));
                    for (float v : {key.mValue.x, key.mValue.y, key.mValue.z}) ks.values.push_back(v);
                }
                a.keySets.push_back(std::move(ks));
            }
            // A channel without any keys still gives an animation, with no key sets.
            set.animations.push_back(std::move(a));
        }
        c.model.animationSets.push_back(std::move(set));
    }
}

// One warning line per kind of thing left out or made up.
void ReportLeftOut(Converter& c) {
    const struct {
        size_t count;
        const char* what;
    } kinds[] = {{c.droppedPoints, "points"},
                 {c.droppedLines, "lines"},
                 {c.droppedPolygons, "polygons of more than three corners"},
                 {c.droppedBrokenFaces, "faces that name vertices the mesh does not have"},
                 {c.droppedMeshes, "meshes without triangles"}};
    // Kinds with a count of 0 are passed over, so a model converted in full adds no lines.
    for (const auto& kind : kinds)
        if (kind.count) c.warnings.push_back("left out " + std::to_string(kind.count) + " " + kind.what);
    if (c.meshesGivenNormals)
        c.warnings.push_back("computed the normals of " + std::to_string(c.meshesGivenNormals) + " meshes that had none");
}

// Shared by the two ways ConvertScene can find nothing to draw: a scene without a root node, and
// one whose triangles all have no area.
const char kNoTriangles[] = "no triangles to convert";

// Whether some triangle has an area: a file of noise can read as triangles that all collapse.
bool HasDrawableTriangle(const Model& model) {
    // Runs on the finished model, after the lists are built, and stops at the first triangle with
    // an area.
    for (const Mesh& mesh : model.meshes) {
        const std::vector<Vector3>& positions = model.frames[mesh.frame].positions;
        for (const TriangleList& l : mesh.lists)
            for (size_t t = 0; t + 2 < l.indices.size(); t += 3) {
                Vector3 p[3];
                // Follows the references the lists use: an index selects an entry of vertexRefs,
                // that a vertex of the mesh, and that a position in the frame.
                for (int k = 0; k < 3; ++k) p[k] = positions[mesh.vertices[l.vertexRefs[l.indices[t + k]]].position];
                aiVector3D a(p[1].x - p[0].x, p[1].y - p[0].y, p[1].z - p[0].z), b(p[2].x - p[0].x, p[2].y - p[0].y, p[2].z - p[0].z);
                // The cross product of two edges is zero when corners coincide or lie on one line.
                if ((a ^ b).SquareLength() > 0) return true;
            }
    }
    return false;
}

}  // namespace

// AddMeshes depends on these steps: triangulation, because it drops larger polygons, and the
// left-handed conversion, because ComputeNormals derives its direction from the resulting winding.
unsigned ImportPostProcessing() {
    // No aiProcess_GenSmoothNormals: the normals Assimp makes in the same pass as the left-handed
    // conversion face inward, opposite to the normals a file gives; the converter computes the
    // missing ones itself (ComputeNormals).
    return aiProcess_Triangulate | aiProcess_JoinIdenticalVertices | aiProcess_ConvertToLeftHanded;
}

// Measures the box around the triangles with every node's transform applied, root included, but
// without options.scale or bone poses. Returns false, with all sides 0, when there is no usable
// corner.
bool SceneExtent(const aiScene& scene, float extent[3]) {
    // Starting the wrong way round makes the first corner set both bounds.
    aiVector3D low(1e30f, 1e30f, 1e30f), high(-1e30f, -1e30f, -1e30f);
    bool any = false;
    // Each node is paired with its full transform to scene space, so no second walk up the parents
    // is needed. Visiting order does not affect the result.
    std::vector<std::pair<const aiNode*, aiMatrix4x4>> stack;
    if (scene.mRootNode) stack.emplace_back(scene.mRootNode, scene.mRootNode->mTransformation);
    while (!stack.empty()) {
        // The binding is a copy of the entry, so it outlives pop_back and the growth of the stack
        // further down.
        auto [node, world] = stack.back();
        stack.pop_back();
        for (unsigned k = 0; k < node->mNumMeshes; ++k) {
            if (node->mMeshes[k] >= scene.mNumMeshes) continue;
            const aiMesh* mesh = scene.mMeshes[node->mMeshes[k]];
            for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
                const aiFace& face = mesh->mFaces[f];
                if (face.mNumIndices != 3 || !face.mIndices) continue;
                for (unsigned i = 0; i < 3; ++i) {
                    if (face.mIndices[i] >= mesh->mNumVertices) continue;
                    aiVector3D p = world * mesh->mVertices[face.mIndices[i]];
                    low = aiVector3D(std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z));
                    high = aiVector3D(std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z));
                    any = true;
                }
            }
        }
        for (unsigned i = 0; i < node->mNumChildren; ++i)
            stack.emplace_back(node->mChildren[i], world * node->mChildren[i]->mTransformation);
    }
    // Without a corner, high - low would be a huge negative number, hence the explicit 0.
    for (int axis = 0; axis < 3; ++axis) extent[axis] = any ? high[axis] - low[axis] : 0.0f;
    return any;
}

bool ConvertScene(const aiScene& scene, const std::string& sourcePath, const ImportOptions& options, Model* out,
                  std::vector<std::string>* warnings, std::string* error) {
    *out = Model{};
    // Set before the first return, so the model carries the chosen name encoding even on failure.
    out->shiftJisNames = options.shiftJisNames;
    if (!scene.mRootNode) {
        *error = kNoTriangles;
        return false;
    }
    Converter c{scene, fs::path(sourcePath).parent_path().string(), options, *out, *warnings, {}, {}, {}};
    // Frames come first: bones, lights and animations look up nodes by name through the map that
    // this fills.
    AddFrames(c, scene.mRootNode, -1);
    std::map<std::string, int> boneIndex;
    std::vector<int> meshFrames = MeshFrames(c);
    // Materials precede meshes, which check their material index against the list, and bones
    // precede meshes, which look up skin bone indices. A failed step skips the ones after it.
    bool ok = AddMaterials(c);
    if (ok) CollectSkinBones(c, meshFrames, &boneIndex);
    ok = ok && AddMeshes(c, meshFrames, boneIndex);
    if (ok) {
        AddLights(c);
        AddAnimations(c);
        ReportLeftOut(c);
        // Checked after ReportLeftOut, so the warnings about dropped faces and meshes are there to
        // explain the error.
        if (!HasDrawableTriangle(*out)) {
            c.error = kNoTriangles;
            ok = false;
        }
    }
    // On failure *out may hold a partly built model; the caller must go by the return value.
    if (!ok) *error = c.error;
    return ok;
}

}  // namespace qm1w
