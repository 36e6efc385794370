// Assimp scene → model description: nodes become frames (parent first), each node's meshes
// become QM1 meshes whose triangles are split into lists by skinning kind, bones become skin
// bones grouped by their frame, and node animations become key sets.
#include "tools/qm1conv/QvQm1Import.h"

#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <array>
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
// The subtraction keeps the limit a whole number of triangles. 65535 is 3 × 21845, so nothing is
// cut off here, but another limit would be rounded down to a multiple of 3.
constexpr size_t kListMaxIndices = 0xFFFF - 0xFFFF % 3;
// A byte position reaches entries 0 to 255, so a table of exactly 256 bones still fits.
constexpr size_t kListMaxBones = 256;

// State of one conversion, handed through the steps. The reference members bind to ConvertScene's
// arguments, so a Converter must not outlive that call. A step that has to stop puts its message
// in error; problems the conversion can live with go to warnings. ConvertScene fills the fields by
// position, so their order matters.
struct Converter {
    const aiScene& scene;
    std::string sourceFolder;
    const ImportOptions& options;
    Model& model;
    std::vector<std::string>& warnings;
    std::string error;
    // Bones, lights and animation channels find their frame by node name through this map.
    std::map<std::string, int> frameByName;
    // The key is the path as the material spells it, so two spellings of one file give two
    // textures.
    std::map<std::string, int> textureByKey;
};

// Only the translation column is scaled, because rotation and scale factors carry no length unit.
// With scale 100 the row (1, 0, 0, 2) becomes (1, 0, 0, 200).
Affine34 ToAffine(const aiMatrix4x4& a, float scale) {
    // Assimp multiplies column vectors (translation in column 3); our Affine34 rows are the
    // columns of the row-vector matrix, which are exactly Assimp's rows.
    Affine34 out{};
    // The fourth row of an affine matrix is 0 0 0 1 and has no place in Affine34.
    const float* rows[3] = {a[0], a[1], a[2]};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j) out.m[i][j] = rows[i][j] * (j == 3 ? scale : 1.0f);
    return out;
}

// Appends a node before going into its children, so a parent has a lower index than its children
// and a subtree fills consecutive indices. MeshFrames and AddMeshes walk the nodes in the same
// order and take the visit number as the frame index, and BuildImage's change bits need
// consecutive subtrees, so the order must not change in one place alone.
void AddFrames(Converter& c, const aiNode* node, int parent) {
    Frame f;
    f.name = node->mName.C_Str();
    f.parent = parent;
    aiVector3D scaling, position;
    aiQuaternion rotation;
    // The node matrix is split into scale, rotation and position; shear cannot be expressed by
    // these three parts.
    node->mTransformation.Decompose(scaling, rotation, position);
    f.translation = {position.x * c.options.scale, position.y * c.options.scale, position.z * c.options.scale};
    f.scale = {scaling.x, scaling.y, scaling.z};
    // Stored x, y, z, w, while aiQuaternion declares w first, so the members are named one by one.
    f.quaternion = {rotation.x, rotation.y, rotation.z, rotation.w};
    // The row-vector rotation matrix is the transpose of Assimp's; decompose it in X·Y·Z order.
    aiMatrix3x3 r = rotation.GetMatrix();
    Matrix4 m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m.m[i][j] = r[j][i];
    m.m[3][3] = 1.0f;
    MatrixToEulerXYZ(m, &f.rotation.x, &f.rotation.y, &f.rotation.z);
    f.rotationOrder = 0;
    int index = static_cast<int>(c.model.frames.size());
    // The name must be read before the move below empties f. emplace leaves an existing entry
    // alone, so of several nodes with the same name the one visited first is found.
    c.frameByName.emplace(f.name, index);
    c.model.frames.push_back(std::move(f));
    // The recursion grows the frames vector and may move its elements, which is why an index and
    // not a reference is passed down.
    for (unsigned i = 0; i < node->mNumChildren; ++i) AddFrames(c, node->mChildren[i], index);
}

// Gives -1 for a name without a node. The callers differ in what they make of it: BoneOf falls
// back to the mesh's frame, AddLights keeps the light unattached and AddAnimations drops the
// channel.
int FrameOf(Converter& c, const aiString& name) {
    auto found = c.frameByName.find(name.C_Str());
    return found == c.frameByName.end() ? -1 : found->second;
}

// ============================================================================================
// textures and materials
// ============================================================================================
int AddTexture(Converter& c, const std::string& path) {
    // A file shared by several materials is copied or written once. Paths that ended in -1 are not
    // recorded, so a raw-pixel texture warns again for another material that uses it.
    auto known = c.textureByKey.find(path);
    if (known != c.textureByKey.end()) return known->second;
    Texture t;
    // The number the texture gets at the push_back below; it also goes into the name of an
    // embedded texture's file.
    int index = static_cast<int>(c.model.textures.size());
    const aiTexture* embedded = c.scene.GetEmbeddedTexture(path.c_str());
    fs::path outFolder = c.options.outputFolder.empty() ? fs::path(".") : fs::path(c.options.outputFolder);
    if (embedded) {
        // Assimp marks an embedded compressed file, such as a PNG, by a height of 0 and then keeps
        // its byte count in mWidth. A nonzero height means plain texels.
        if (embedded->mHeight != 0) {
            c.warnings.push_back("texture " + path + " is embedded as raw pixels, which is not written; the material stays untextured");
            // This -1 leaves c.error empty, so the conversion goes on. The other -1 returns set
            // c.error, and AddMaterials tells the two apart by it.
            return -1;
        }
        std::string ext = embedded->achFormatHint[0] ? embedded->achFormatHint : "bin";
        // With base name "hero", index 2 and hint "png" the file is hero_tex2.png; without a hint
        // the extension is bin.
        std::string file = c.options.outputBaseName + "_tex" + std::to_string(index) + "." + ext;
        FILE* out = std::fopen((outFolder / file).string().c_str(), "wb");
        if (!out || std::fwrite(embedded->pcData, 1, embedded->mWidth, out) != embedded->mWidth) {
            if (out) std::fclose(out);
            c.error = "cannot write the embedded texture " + (outFolder / file).string();
            return -1;
        }
        std::fclose(out);
        t.name = file;
        t.colorPath = file;
    } else {
        std::string relative = path;
        // Models made on Windows often hold backslashes, which other systems do not treat as
        // separators; filename() would then return the whole path. "tex\skin.png" becomes
        // "tex/skin.png" and the name "skin.png".
        std::replace(relative.begin(), relative.end(), '\\', '/');
        fs::path source = fs::path(relative).is_absolute() ? fs::path(relative) : fs::path(c.sourceFolder) / relative;
        t.name = fs::path(relative).filename().string();
        std::error_code ec;
        // With an error code a failed query counts as a missing file and does not throw.
        if (!fs::exists(source, ec)) {
            c.warnings.push_back("texture " + source.string() + " is missing; it is referenced by name only");
            t.colorPath = t.name;
        } else if (c.options.textures == TextureMode::Copy) {
            fs::path target = outFolder / t.name;
            // The equivalent test keeps a file from being copied onto itself when the output
            // folder is the source folder. If the target does not exist yet, equivalent sets ec,
            // but a successful copy_file clears it, so the check below sees the result of the
            // copy.
            if (!fs::equivalent(source, target, ec)) fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
            if (ec) {
                c.error = "cannot copy the texture " + source.string() + " to " + target.string() + ": " + ec.message();
                return -1;
            }
            t.colorPath = t.name;
        } else {
            // The path leads from the output folder to the source: from /out to /models/a.png it
            // is ../models/a.png. Where no relative path exists, as between Windows drives, the
            // absolute path is used.
            t.colorPath = fs::relative(fs::absolute(source), fs::absolute(outFolder), ec).generic_string();
            if (ec || t.colorPath.empty()) t.colorPath = fs::absolute(source).generic_string();
        }
    }
    c.model.textures.push_back(t);
    c.textureByKey.emplace(path, index);
    return index;
}

// The AI_MATKEY_COLOR_ macros expand to key, type and index together, which is why the calls seem
// to pass fewer arguments than there are parameters.
Qm1Color ColorOf(const aiMaterial* m, const char* key, unsigned type, unsigned index, Qm1Color fallback) {
    aiColor4D color;
    if (aiGetMaterialColor(m, key, type, index, &color) != AI_SUCCESS) return fallback;
    return {color.r, color.g, color.b, color.a};
}

// Appends one material per scene material in scene order, so a mesh's mMaterialIndex can serve
// unchanged as the index into the model.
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
        float value;
        if (am->Get(AI_MATKEY_SHININESS, value) == AI_SUCCESS) mt.power = value;
        // An opacity of 0.5 gives alpha 0.5 and turns blending on. At 1 or above, the alpha of the
        // diffuse colour and the default blend mode stay.
        if (am->Get(AI_MATKEY_OPACITY, value) == AI_SUCCESS && value < 1.0f) {
            mt.diffuse.a = value;
            mt.blendMode = 1;   // alpha blending
        }
        aiString path;
        // Physically based materials, as in glTF, name their colour map as base colour, so that
        // slot is tried when there is no diffuse map.
        if (am->GetTexture(aiTextureType_DIFFUSE, 0, &path) == AI_SUCCESS ||
            am->GetTexture(aiTextureType_BASE_COLOR, 0, &path) == AI_SUCCESS) {
            mt.texture = AddTexture(c, path.C_Str());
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
    // A mesh that no node shows keeps frame 0, the root.
    std::vector<int> frames(c.scene.mNumMeshes, 0);
    std::vector<bool> seen(c.scene.mNumMeshes, false);
    std::vector<const aiNode*> stack{c.scene.mRootNode};
    // Counts visited nodes and so equals the index AddFrames gave the node.
    int index = 0;
    while (!stack.empty()) {
        const aiNode* node = stack.back();
        stack.pop_back();
        for (unsigned k = 0; k < node->mNumMeshes; ++k)
            if (node->mMeshes[k] < c.scene.mNumMeshes && !seen[node->mMeshes[k]]) {
                seen[node->mMeshes[k]] = true;
                frames[node->mMeshes[k]] = index;
            }
        ++index;
        // Pushed last to first so that the first child is popped next and its whole subtree comes
        // before the second child. For a root with children A and B, A is visited as number 1.
        for (unsigned i = node->mNumChildren; i-- > 0;) stack.push_back(node->mChildren[i]);
    }
    return frames;
}

// The skin bone of one of a mesh's bones: its frame and offset matrix. A bone whose node the
// scene lacks keeps its vertices on the mesh's own frame, unposed.
std::pair<int, Affine34> BoneOf(Converter& c, const aiBone* bone, int meshFrame, bool warn) {
    int frame = FrameOf(c, bone->mName);
    // The offset's translation is scaled like the vertex positions, so both stay in the same unit.
    if (frame >= 0) return {frame, ToAffine(bone->mOffsetMatrix, c.options.scale)};
    // CollectSkinBones passes true and AddMeshes, repeating the same lookup, passes false, so the
    // message is not doubled.
    if (warn)
        c.warnings.push_back(std::string("the bone ") + bone->mName.C_Str() +
                             " has no node in the scene; its vertices stay with their mesh's node");
    return {meshFrame, ToAffine(aiMatrix4x4(), 1.0f)};
}

// Two bones are the same only if frame and matrix bytes match exactly; offsets that differ in the
// last bit stay separate. The length is given explicitly because the matrix bytes contain zeros,
// and the colon ends the frame's digits.
std::string BoneKey(int frame, const Affine34& offset) {
    return std::to_string(frame) + ":" + std::string(reinterpret_cast<const char*>(&offset), sizeof(offset));
}

// One skin bone per (bone frame, offset matrix); grouped by frame afterwards.
void CollectSkinBones(Converter& c, const std::vector<int>& meshFrames, std::map<std::string, int>* boneIndex) {
    std::vector<SkinBone> bones;
    for (unsigned i = 0; i < c.scene.mNumMeshes; ++i) {
        const aiMesh* mesh = c.scene.mMeshes[i];
        for (unsigned b = 0; b < mesh->mNumBones; ++b) {
            auto [frame, offset] = BoneOf(c, mesh->mBones[b], meshFrames[i], true);
            // The 0 is a placeholder: this pass uses the map just to spot new keys. The final
            // numbers exist after the sort and are filled in below.
            if (boneIndex->emplace(BoneKey(frame, offset), 0).second) bones.push_back({frame, offset});
        }
    }
    // The writer refuses skin bones that are not in frame order, because a frame record stores its
    // bones as a first one and a count. The stable sort keeps the order of discovery within a
    // frame.
    std::stable_sort(bones.begin(), bones.end(), [](const SkinBone& a, const SkinBone& b) { return a.frame < b.frame; });
    for (size_t i = 0; i < bones.size(); ++i) (*boneIndex)[BoneKey(bones[i].frame, bones[i].offset)] = static_cast<int>(i);
    c.model.skinBones = std::move(bones);
}

// Up to 4 influences give the 4-bone kind, 5 to 8 the 8-bone kind, and 9 or more the free kind.
int KindFor(size_t influences) {
    return influences <= 4 ? QM1_LIST_4BONE : influences <= 8 ? QM1_LIST_8BONE : QM1_LIST_FREE_BONE;
}

// Splits a mesh's triangles into lists: by kind, then by the lists' size limits.
void SplitIntoLists(Mesh* mesh, const std::vector<std::array<unsigned, 3>>& triangles, const std::vector<int>& triangleKind,
                    const std::vector<std::vector<BoneWeight>>& vertexWeights) {
    // One pass per kind, so a vertex shared by triangles of two kinds is listed in both.
    for (int kind = 0; kind < QM1_LIST_KINDS; ++kind) {
        TriangleList current;
        std::map<int, uint16_t> localVertex;
        std::map<int, uint16_t> localBone;
        // Stores the current list if it holds triangles, then starts a new one. The vertex and
        // bone maps belong to one list and must be cleared with it, or later indices would point
        // into the list already stored.
        auto flush = [&]() {
            if (!current.indices.empty()) mesh->lists.push_back(std::move(current));
            current = TriangleList{};
            current.kind = kind;
            localVertex.clear();
            localBone.clear();
        };
        // Nothing is stored yet; this call sets the kind of the first list.
        flush();
        for (size_t t = 0; t < triangles.size(); ++t) {
            if (triangleKind[t] != kind) continue;
            // What the triangle would add is counted before anything is added, so a split falls
            // between triangles. bonesHere keeps a bone shared by two corners from being counted
            // twice.
            size_t newVertices = 0, newBones = 0;
            std::set<int> bonesHere;
            for (unsigned v : triangles[t]) {
                if (!localVertex.count(static_cast<int>(v))) ++newVertices;
                if (kind == QM1_LIST_4BONE || kind == QM1_LIST_8BONE)
                    for (const BoneWeight& w : vertexWeights[v])
                        if (!localBone.count(w.bone) && bonesHere.insert(w.bone).second) ++newBones;
            }
            // With 65533 vertices in the list, 3 new ones would make 65536 and force a new list. A
            // single triangle brings at most 24 bones in the 8-bone kind, so it fits an empty
            // list.
            if (current.vertexRefs.size() + newVertices > kListMaxVertices || current.indices.size() + 3 > kListMaxIndices ||
                current.bones.size() + newBones > kListMaxBones)
                flush();
            for (unsigned v : triangles[t]) {
                auto found = localVertex.find(static_cast<int>(v));
                if (found == localVertex.end()) {
                    found = localVertex.emplace(static_cast<int>(v), static_cast<uint16_t>(current.vertexRefs.size())).first;
                    current.vertexRefs.push_back(static_cast<int>(v));
                    if (kind == QM1_LIST_4BONE || kind == QM1_LIST_8BONE) {
                        // These numbers are slots in the frame's usedBones, not skin bone numbers.
                        for (const BoneWeight& w : vertexWeights[v])
                            if (localBone.emplace(w.bone, static_cast<uint16_t>(current.bones.size())).second)
                                current.bones.push_back(static_cast<uint16_t>(w.bone));
                    }
                    // Raised for any kind, but the writer stores it just for free-bone lists,
                    // where it also sets the vertex size in the header totals.
                    current.maxBones = std::max(current.maxBones, static_cast<int>(vertexWeights[v].size()));
                }
                current.indices.push_back(found->second);
            }
        }
        flush();
    }
}

// Goes through the nodes in frame order, which gives the ascending mesh order the writer's Check
// demands. A mesh shown by two nodes is converted twice, with a copy of its geometry in both
// frames.
bool AddMeshes(Converter& c, const std::vector<int>& meshFrames, const std::map<std::string, int>& boneIndex) {
    // Node meshes in frame order (frames were added depth first, parent first).
    std::vector<const aiNode*> nodes(c.model.frames.size());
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
        Frame& frame = c.model.frames[frameIndex];
        // Kept across the node's meshes, so meshes that share a bone share its slot.
        std::map<int, int> slotOfBone;  // skin bone → position in frame.usedBones
        for (unsigned k = 0; k < node->mNumMeshes; ++k) {
            const aiMesh* am = c.scene.mMeshes[node->mMeshes[k]];
            Mesh mesh;
            mesh.frame = static_cast<int>(frameIndex);
            mesh.material = am->mMaterialIndex < c.model.materials.size() ? static_cast<int>(am->mMaterialIndex) : -1;
            if (!am->HasNormals()) {
                c.error = std::string("mesh ") + am->mName.C_Str() + " has no normals";
                return false;
            }
            while (mesh.uvSets < AI_MAX_NUMBER_OF_TEXTURECOORDS && am->HasTextureCoords(mesh.uvSets)) ++mesh.uvSets;
            mesh.useVertexDiffuse = am->HasVertexColors(0);
            // The node's earlier meshes already hold the positions below base. After a mesh of 100
            // vertices, vertex 5 of the next one is position 105.
            int base = static_cast<int>(frame.positions.size());
            // Bone weights per vertex, as positions in the frame's used-bone list.
            std::vector<std::vector<BoneWeight>> weights(am->mNumVertices);
            for (unsigned b = 0; b < am->mNumBones; ++b) {
                const aiBone* bone = am->mBones[b];
                auto [boneFrame, offset] = BoneOf(c, bone, meshFrames[node->mMeshes[k]], false);
                // at() throws on an unknown key; the key is there because CollectSkinBones built
                // it with the same BoneOf arguments.
                int skin = boneIndex.at(BoneKey(boneFrame, offset));
                auto slot = slotOfBone.find(skin);
                if (slot == slotOfBone.end()) {
                    slot = slotOfBone.emplace(skin, static_cast<int>(frame.usedBones.size())).first;
                    frame.usedBones.push_back(skin);
                }
                for (unsigned w = 0; w < bone->mNumWeights; ++w) {
                    const aiVertexWeight& vw = bone->mWeights[w];
                    // Weights of zero or less are dropped here, so they do not push a triangle
                    // into a kind for more bones.
                    if (vw.mVertexId < am->mNumVertices && vw.mWeight > 0.0f) weights[vw.mVertexId].push_back({slot->second, vw.mWeight});
                }
            }
            for (auto& w : weights) {
                if (w.size() > 256) {
                    c.error = std::string("mesh ") + am->mName.C_Str() + " has a vertex with more than 256 bone weights";
                    return false;
                }
                std::stable_sort(w.begin(), w.end(), [](const BoneWeight& a, const BoneWeight& b) { return a.weight > b.weight; });
            }
            bool skinned = am->mNumBones > 0;
            // Earlier meshes of this node without bones added positions but no weights. Empty
            // entries fill the gap, so weights[k] belongs to positions[k].
            if (skinned && frame.weights.size() < frame.positions.size()) frame.weights.resize(frame.positions.size());
            for (unsigned v = 0; v < am->mNumVertices; ++v) {
                const aiVector3D& p = am->mVertices[v];
                const aiVector3D& n = am->mNormals[v];
                frame.positions.push_back({p.x * c.options.scale, p.y * c.options.scale, p.z * c.options.scale});
                frame.normals.push_back({n.x, n.y, n.z});
                if (skinned || !frame.weights.empty()) frame.weights.push_back(weights[v]);
                Vertex vertex;
                vertex.position = vertex.normal = base + static_cast<int>(v);
                if (mesh.useVertexDiffuse) {
                    const aiColor4D& col = am->mColors[0][v];
                    // Clamping keeps colours above 1 from spilling into the next byte; 0.5 gives
                    // 128. Red takes the lowest byte and alpha the highest, where the writer looks
                    // for translucent vertices.
                    auto byte = [](float x) { return static_cast<uint32_t>(std::clamp(x, 0.0f, 1.0f) * 255.0f + 0.5f); };
                    vertex.diffuse = byte(col.r) | byte(col.g) << 8 | byte(col.b) << 16 | byte(col.a) << 24;
                }
                for (int set = 0; set < mesh.uvSets; ++set) {
                    vertex.uv.push_back(am->mTextureCoords[set][v].x);
                    vertex.uv.push_back(am->mTextureCoords[set][v].y);
                }
                mesh.vertices.push_back(std::move(vertex));
            }
            std::vector<std::array<unsigned, 3>> triangles;
            std::vector<int> kinds;
            size_t skipped = 0;
            for (unsigned f = 0; f < am->mNumFaces; ++f) {
                const aiFace& face = am->mFaces[f];
                // Triangulation splits polygons but leaves points and lines alone, so these still
                // arrive here.
                if (face.mNumIndices != 3) {
                    ++skipped;
                    continue;
                }
                triangles.push_back({face.mIndices[0], face.mIndices[1], face.mIndices[2]});
                size_t influences = 0;
                // The corner with the most weights decides: corners with 2, 3 and 6 give 6, the
                // 8-bone kind.
                for (unsigned v : triangles.back()) influences = std::max(influences, weights[v].size());
                // In a mesh with bones a triangle without any weight still counts as 4-bone, not
                // rigid.
                kinds.push_back(skinned ? KindFor(influences) : QM1_LIST_RIGID);
            }
            if (skipped) c.warnings.push_back(std::string("mesh ") + am->mName.C_Str() + ": " + std::to_string(skipped) + " points and lines left out");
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
        l.frame = FrameOf(c, al->mName);
        // The device's light kinds: 1 point, 2 spot, 3 directional.
        l.type = al->mType == aiLightSource_SPOT ? 2 : al->mType == aiLightSource_DIRECTIONAL ? 3 : 1;
        l.diffuse = {al->mColorDiffuse.r, al->mColorDiffuse.g, al->mColorDiffuse.b, 1};
        l.specular = {al->mColorSpecular.r, al->mColorSpecular.g, al->mColorSpecular.b, 1};
        l.ambient = {al->mColorAmbient.r, al->mColorAmbient.g, al->mColorAmbient.b, 1};
        // range, falloff, three attenuation terms, inner and outer cone angles
        float params[7] = {1e30f, 1.0f, al->mAttenuationConstant, al->mAttenuationLinear / c.options.scale,
                           al->mAttenuationQuadratic / (c.options.scale * c.options.scale), al->mAngleInnerCone, al->mAngleOuterCone};
        // The attenuation terms are divided because distances grow with the scale. At scale 100 a
        // linear term of 0.5 becomes 0.005, and 0.005 × 100 equals the old 0.5 × 1; the quadratic
        // term needs the square.
        std::copy(params, params + 7, l.params);
        int index = static_cast<int>(c.model.lights.size());
        // A frame refers to one light, so the first one found for it stays; further lights still
        // name the frame themselves.
        if (l.frame >= 0 && c.model.frames[l.frame].light < 0) c.model.frames[l.frame].light = index;
        c.model.lights.push_back(l);
    }
}

// Key times stay in Assimp's ticks, and the tick rate is passed on in kept[1].
void AddAnimations(Converter& c) {
    for (unsigned i = 0; i < c.scene.mNumAnimations; ++i) {
        const aiAnimation* aa = c.scene.mAnimations[i];
        AnimationSet set;
        set.name = aa->mName.C_Str();
        // The cast drops the fraction: a duration of 2.9 ticks is kept as 2.
        set.kept[0] = static_cast<int>(aa->mDuration);
        set.kept[1] = static_cast<int>(aa->mTicksPerSecond);
        for (unsigned k = 0; k < aa->mNumChannels; ++k) {
            const aiNodeAnim* channel = aa->mChannels[k];
            Animation a;
            a.frame = FrameOf(c, channel->mNodeName);
            // The writer refuses an animation without a frame, so the channel is dropped here with
            // a warning.
            if (a.frame < 0) {
                c.warnings.push_back(std::string("animation channel for missing node ") + channel->mNodeName.C_Str() + " left out");
                continue;
            }
            // Key-set targets: 0 translation, 1 rotation, 5 scale.
            if (channel->mNumPositionKeys) {
                KeySet ks{QM1_KEYS_VECTOR3, 0, {}, {}};
                for (unsigned n = 0; n < channel->mNumPositionKeys; ++n) {
                    const aiVectorKey& key = channel->mPositionKeys[n];
                    ks.times.push_back(static_cast<float>(key.mTime));
                    // Scaled like the frame translations these keys replace; the scale keys
                    // further down are plain factors and stay as they are.
                    for (float v : {key.mValue.x, key.mValue.y, key.mValue.z}) ks.values.push_back(v * c.options.scale);
                }
                a.keySets.push_back(std::move(ks));
            }
            if (channel->mNumRotationKeys) {
                KeySet ks{QM1_KEYS_QUATERNION, 1, {}, {}};
                for (unsigned n = 0; n < channel->mNumRotationKeys; ++n) {
                    const aiQuatKey& key = channel->mRotationKeys[n];
                    ks.times.push_back(static_cast<float>(key.mTime));
                    for (float v : {key.mValue.x, key.mValue.y, key.mValue.z, key.mValue.w}) ks.values.push_back(v);
                }
                a.keySets.push_back(std::move(ks));
            }
            if (channel->mNumScalingKeys) {
                KeySet ks{QM1_KEYS_VECTOR3, QM1_TARGET_SCALE_FIRST, {}, {}};
                for (unsigned n = 0; n < channel->mNumScalingKeys; ++n) {
                    const aiVectorKey& key = channel->mScalingKeys[n];
                    ks.times.push_back(static_cast<float>(key.mTime));
                    for (float v : {key.mValue.x, key.mValue.y, key.mValue.z}) ks.values.push_back(v);
                }
                a.keySets.push_back(std::move(ks));
            }
            set.animations.push_back(std::move(a));
        }
        c.model.animationSets.push_back(std::move(set));
    }
}

}  // namespace

// ConvertToLeftHanded mirrors the axes, flips the V coordinate and reverses the winding. The
// conversion does none of this itself, so a scene read without these flags comes out mirrored.
// Smooth normals are made for meshes that lack them, since AddMeshes refuses such meshes.
unsigned ImportPostProcessing() {
    return aiProcess_Triangulate | aiProcess_JoinIdenticalVertices | aiProcess_ConvertToLeftHanded | aiProcess_GenSmoothNormals;
}

// Frames come first because the other steps refer to them; materials and skin bones must exist
// before AddMeshes checks and looks up their numbers. On failure *out may be partly filled, and
// texture files may already have been written.
bool ConvertScene(const aiScene& scene, const std::string& sourcePath, const ImportOptions& options, Model* out,
                  std::vector<std::string>* warnings, std::string* error) {
    *out = Model{};
    out->shiftJisNames = options.shiftJisNames;
    if (!scene.mRootNode) {
        *error = "the scene has no nodes";
        return false;
    }
    Converter c{scene, fs::path(sourcePath).parent_path().string(), options, *out, *warnings, {}, {}, {}};
    AddFrames(c, scene.mRootNode, -1);
    std::map<std::string, int> boneIndex;
    std::vector<int> meshFrames = MeshFrames(c);
    bool ok = AddMaterials(c);
    if (ok) CollectSkinBones(c, meshFrames, &boneIndex);
    ok = ok && AddMeshes(c, meshFrames, boneIndex);
    if (ok) {
        AddLights(c);
        AddAnimations(c);
    }
    if (!ok) *error = c.error;
    return ok;
}

}  // namespace qm1w
