// Third-party models (Debian's assimp-testmodels) converted with the converter's own code and
// read back with the reader: what the reader returns must be what Assimp sees in the source.
#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include "Qm1TestUtil.h"
#include "tools/qm1conv/QvQm1Import.h"

using namespace qm1test;
namespace fs = std::filesystem;

namespace {

// Prefix for the relative paths in kCases, joined by plain concatenation, so it has to end in a
// slash. A path that does not exist makes its case skip, not fail.
const char kModels[] = "/usr/share/assimp/models/";

struct ModelCase {
    const char* path;
    const char* what;
    // Built as 1 << kind. The test requires these bits to be among the kinds found and accepts
    // further ones, so 0 demands nothing, as for a model whose list kinds are of no interest.
    int expectKinds;        // bit per triangle-list kind that must appear
};

// The path also becomes the name of the test case, with everything but letters and digits turned
// into underscores. Two paths that differ only in punctuation would therefore clash, since gtest
// needs unique names.
const ModelCase kCases[] = {
    {"OBJ/box.obj", "static", 1 << QM1_LIST_RIGID},
    {"glTF2/BoxTextured-glTF/BoxTextured.gltf", "textured", 1 << QM1_LIST_RIGID},
    {"glTF2/BoxTextured-glTF-Binary/BoxTextured.glb", "embedded texture", 1 << QM1_LIST_RIGID},
    {"OBJ/spider.obj", "many meshes and textures", 1 << QM1_LIST_RIGID},
    {"FBX/cubes_with_mirroring_and_pivot.fbx", "node hierarchy", 1 << QM1_LIST_RIGID},
    {"Collada/cube_with_2UVs.DAE", "two UV sets", 1 << QM1_LIST_RIGID},
    {"X/kwxport_test_cubewithvcolors.x", "vertex colours", 1 << QM1_LIST_RIGID},
    {"Collada/lights.dae", "lights", 1 << QM1_LIST_4BONE},
    {"X/Testwuson.X", "skinned, up to 4 influences, animated", 1 << QM1_LIST_4BONE},
    {"FBX/huesitos.fbx", "skinned, up to 4 influences", 1 << QM1_LIST_4BONE},
    {"FBX/animation_with_skeleton.fbx", "skinned, more than 4 influences", 1 << QM1_LIST_8BONE},
    {"glTF2/simple_skin/simple_skin.gltf", "skinned glTF, animated", 1 << QM1_LIST_4BONE},
    {"Collada/box_nested_animation.dae", "animated", 0},
    {"Collada/anims_with_full_rotations_between_keys.DAE", "animated hierarchy", 1 << QM1_LIST_RIGID},
    {"X/anim_test.x", "animated .x with bones that have no node", 1 << QM1_LIST_4BONE},
    {"glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb", "nodes turned to gimbal lock", 1 << QM1_LIST_RIGID},
};

// The rotation a frame's angles build in its order (as the engine builds its local matrix).
Matrix4 RotationOfFrame(const Qm1Frame& f) {
    // The position in this table is the meaning of rotationOrder: 0 builds XYZ, 1 XZY, and so on
    // to 5 for ZYX. Nothing here checks the range, so callers have to make sure the order is 0 to
    // 5 first.
    int (*const builders[6])(Matrix4*, float, float, float) = {MatrixRotationXYZ, MatrixRotationXZY, MatrixRotationYZX,
                                                                 MatrixRotationYXZ, MatrixRotationZXY, MatrixRotationZYX};
    Matrix4 r{};
    builders[f.rotationOrder](&r, f.rotation.x, f.rotation.y, f.rotation.z);
    return r;
}

// Converts a model file in memory and reads the image back.
struct Converted {
    // Owns the scene that the next member points to. They live in one struct so that the scene
    // stays valid for as long as a test compares the model against it.
    Assimp::Importer importer;
    const aiScene* scene = nullptr;
    qm1w::Model description;
    std::vector<uint8_t> image;
    ModelPtr model;
    std::vector<std::string> warnings;
};

// Results go through the out parameter because ASSERT macros can only return from a void function.
// Such a return ends just this helper, so the caller wraps the call in ASSERT_NO_FATAL_FAILURE to
// stop as well. The scene kept in out is the post-processed one handed to the converter, so later
// comparisons are made in the same space and with the same vertex numbering.
void Convert(const std::string& path, const std::string& outFolder, Converted* out) {
    out->scene = out->importer.ReadFile(path, qm1w::ImportPostProcessing());
    ASSERT_NE(out->scene, nullptr) << out->importer.GetErrorString();
    qm1w::ImportOptions options;
    options.outputFolder = outFolder;
    options.outputBaseName = "model";
    std::string error;
    ASSERT_TRUE(qm1w::ConvertScene(*out->scene, path, options, &out->description, &out->warnings, &error)) << error;
    out->image = Build(out->description);
    out->model = ReadFile(qm1w::PackImage(out->image));   // the whole file: magic, stream, image
    ASSERT_TRUE(out->model) << path;
}

// Assimp's nodes in the converter's frame order (depth first, parent first).
std::vector<const aiNode*> NodesInOrder(const aiScene* scene) {
    // An explicit stack replaces recursion. Children are pushed last to first so that the first
    // child is popped next: a root with children A and B, where A has a child A1, gives root, A,
    // A1, B. The position in the result is the expected frame index, which the frame, mesh and
    // parent checks rely on.
    std::vector<const aiNode*> nodes, stack{scene->mRootNode};
    while (!stack.empty()) {
        const aiNode* node = stack.back();
        stack.pop_back();
        nodes.push_back(node);
        for (unsigned i = node->mNumChildren; i-- > 0;) stack.push_back(node->mChildren[i]);
    }
    return nodes;
}

void ExpectNear(const Vector3& a, const aiVector3D& b, float tolerance, const std::string& what) {
    EXPECT_NEAR(a.x, b.x, tolerance) << what;
    EXPECT_NEAR(a.y, b.y, tolerance) << what;
    EXPECT_NEAR(a.z, b.z, tolerance) << what;
}

class Qm1Convert : public ::testing::TestWithParam<ModelCase> {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the pattern must be a writable array and not a
        // pointer to a literal. Each case gets its own folder, which keeps textures copied by one
        // model from satisfying the file checks of another.
        char pattern[] = "/tmp/qm1conv_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    // gtest runs this after a failed ASSERT in the test body too, so the copied textures do not
    // pile up.
    void TearDown() override { fs::remove_all(folder_); }
    std::string folder_;
};

// The scene and the model are walked side by side. Counts are asserted before the loops that
// depend on them, because a wrong frame, vertex or key count would make the later indexing run
// past one of the two sides.
TEST_P(Qm1Convert, ReaderSeesWhatAssimpSees) {
    const ModelCase& c = GetParam();
    std::string path = std::string(kModels) + c.path;
    if (!fs::exists(path)) GTEST_SKIP() << path << " is not installed (scripts/setup installs assimp-testmodels)";
    Converted conv;
    ASSERT_NO_FATAL_FAILURE(Convert(path, folder_, &conv));
    const aiScene* scene = conv.scene;
    const Qm1Model& m = *conv.model;

    // Frames: one per node, same names and parents.
    std::vector<const aiNode*> nodes = NodesInOrder(scene);
    ASSERT_EQ(m.frameCount, static_cast<int>(nodes.size()));
    for (int i = 0; i < m.frameCount; ++i) {
        EXPECT_STREQ(m.frames[i].name.narrow, nodes[i]->mName.C_Str());
        int parent = m.frames[i].parent;
        // A negative parent marks the root, whose Assimp parent is null. For other frames the
        // parent index is turned back into a node and compared by pointer, which also tells apart
        // nodes that share a name.
        EXPECT_EQ(parent < 0 ? nullptr : nodes[parent], nodes[i]->mParent) << i;
        // The angles rebuild the node's rotation (the transpose of Assimp's column-vector matrix).
        aiVector3D scaling, position;
        aiQuaternion rotation;
        // Decompose separates the scaling from the rotation, so only the pure rotation is
        // compared. The check rebuilds a matrix instead of comparing angles because at gimbal lock
        // many different angle triples describe the same rotation.
        nodes[i]->mTransformation.Decompose(scaling, rotation, position);
        // RotationOfFrame uses the order as a table index, so a value out of range has to end the
        // test here.
        ASSERT_GE(m.frames[i].rotationOrder, 0) << i;
        ASSERT_LE(m.frames[i].rotationOrder, 5) << i;
        Matrix4 rebuilt = RotationOfFrame(m.frames[i]);
        aiMatrix3x3 source = rotation.GetMatrix();
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 3; ++column)
                EXPECT_NEAR(rebuilt.m[row][column], source[column][row], 1e-6) << c.path << " frame " << i;
    }
    // Materials are written as the engine counts opaque ones: alpha blending at full strength.
    for (int i = 0; i < m.materialCount; ++i) {
        EXPECT_EQ(m.materials[i].blendMode, 1) << c.path << " material " << i;
        EXPECT_EQ(m.materials[i].blendParam, 255) << c.path << " material " << i;
    }

    // Meshes: per node mesh, the same vertices, normals, UVs and triangles.
    int meshIndex = 0, kinds = 0;
    for (int f = 0; f < m.frameCount; ++f) {
        const Qm1Frame& frame = m.frames[f];
        ASSERT_EQ(frame.meshCount, static_cast<int>(nodes[f]->mNumMeshes));
        for (unsigned k = 0; k < nodes[f]->mNumMeshes; ++k, ++meshIndex) {
            // A node refers to meshes by index, and the same scene mesh may hang from several
            // nodes. Each use is expected as a mesh of its own, so the model's mesh count is the
            // sum over the nodes and not scene->mNumMeshes.
            const aiMesh* am = scene->mMeshes[nodes[f]->mMeshes[k]];
            const Qm1Mesh& mesh = m.meshes[frame.firstMesh + static_cast<int>(k)];
            std::string where = std::string(c.path) + " mesh " + std::to_string(meshIndex);
            ASSERT_EQ(mesh.vertexCount, static_cast<int>(am->mNumVertices)) << where;
            unsigned triangles = 0;
            // Adds 1 for each face with exactly three indices. Points and lines are left out of
            // the expected count, as they are in the face comparison below.
            for (unsigned t = 0; t < am->mNumFaces; ++t) triangles += am->mFaces[t].mNumIndices == 3;
            ASSERT_EQ(mesh.faceCount, static_cast<int>(triangles)) << where;
            for (int v = 0; v < mesh.vertexCount; ++v) {
                const Qm1MeshVertex* mv = Qm1Vertex(mesh, v);
                // The tolerance grows with the distance from the origin, because float precision
                // is relative: a vertex at distance 100 may be off by about 1e-4, one at the
                // origin by 1e-6.
                ExpectNear(*Qm1Position(frame, mv->positionIndex), am->mVertices[v], 1e-6f * (1 + std::fabs(am->mVertices[v].Length())), where);
                const Vector3& normal = frame.normals[mv->normalIndex].normal;
                // Where the source has no normals there is nothing to compare with, so only the
                // squared length is checked to be one.
                if (am->HasNormals()) ExpectNear(normal, am->mNormals[v], 1e-6f, where);
                else EXPECT_NEAR(normal.x * normal.x + normal.y * normal.y + normal.z * normal.z, 1.0f, 1e-5f) << where;
                // The sets lie one after another as u, v pairs, so set 1 is at floats 2 and 3.
                // Equality is exact because the coordinates should pass through unchanged.
                for (int set = 0; set < mesh.uvSets; ++set) {
                    EXPECT_EQ(Qm1VertexUv(mesh, v)[set * 2], am->mTextureCoords[set][v].x) << where;
                    EXPECT_EQ(Qm1VertexUv(mesh, v)[set * 2 + 1], am->mTextureCoords[set][v].y) << where;
                }
            }
            // Faces keep Assimp's triangles in order within each list kind; compare as a multiset.
            std::map<std::array<int, 3>, int> expected;
            for (unsigned t = 0; t < am->mNumFaces; ++t)
                if (am->mFaces[t].mNumIndices == 3)
                    ++expected[{static_cast<int>(am->mFaces[t].mIndices[0]), static_cast<int>(am->mFaces[t].mIndices[1]),
                                static_cast<int>(am->mFaces[t].mIndices[2])}];
            // Each source triangle counted up and each model face counts down, so a match ends at
            // 0, a lost face at 1 and an extra one at -1. The key keeps the corner order: a
            // triangle 0, 1, 2 that comes back as 0, 2, 1 fails on both keys.
            for (int t = 0; t < mesh.faceCount; ++t)
                --expected[{mesh.faces[t].vertex[0], mesh.faces[t].vertex[1], mesh.faces[t].vertex[2]}];
            for (const auto& [face, count] : expected) EXPECT_EQ(count, 0) << where;

            // Bone weights: the same bones (by frame name) and weights, summing to one.
            if (am->mNumBones > 0) {
                // One map per vertex, from bone name to weight. Repeated entries of a name are
                // added up, and zero weights are dropped because the model's side stops counting
                // at the first weight that is not positive.
                std::vector<std::map<std::string, float>> assimp(am->mNumVertices);
                for (unsigned b = 0; b < am->mNumBones; ++b)
                    for (unsigned w = 0; w < am->mBones[b]->mNumWeights; ++w)
                        if (am->mBones[b]->mWeights[w].mWeight > 0)
                            assimp[am->mBones[b]->mWeights[w].mVertexId][am->mBones[b]->mName.C_Str()] += am->mBones[b]->mWeights[w].mWeight;
                for (int v = 0; v < mesh.vertexCount; ++v) {
                    const Qm1BoneWeight* pairs = Qm1PositionWeights(frame, Qm1Vertex(mesh, v)->positionIndex);
                    float sum = 0, assimpSum = 0;
                    for (const auto& [name, weight] : assimp[v]) assimpSum += weight;
                    // The weights in use stand at the front of the position's slots and a zero
                    // ends them. The limit covers a position that fills all maxBoneWeights slots
                    // and so has no zero at its end.
                    size_t count = 0;
                    while (count < static_cast<size_t>(frame.maxBoneWeights) && pairs[count].weight > 0) ++count;
                    size_t n = 0;
                    for (; n < count; ++n) {
                        // A pair's bone is a position in the frame's usedBones, which gives the
                        // index of the skin bone, which gives the frame that carries the name.
                        const Qm1SkinBone& bone = m.skinBones[frame.usedBones[pairs[n].bone]];
                        std::string name = m.frames[bone.frame].name.narrow;
                        // Looks the name up with count, because operator[] would insert a missing
                        // bone and spoil the size comparison after the loop.
                        if (!assimp[v].count(name)) {
                            // A bone without a node stays on the mesh's frame (the converter warned).
                            bool warned = false;
                            for (const std::string& w : conv.warnings) warned |= w.find("has no node") != std::string::npos;
                            ASSERT_TRUE(warned && bone.frame == mesh.frame) << where << " vertex " << v << " bone " << name;
                            sum += pairs[n].weight;
                            continue;
                        }
                        // Two or more weights that fall short of one give the shortfall to the last.
                        float expected = assimp[v][name];
                        // For example, weights 0.5 and 0.3 sum to 0.8, so the last one is expected
                        // as 0.5. A single weight of 0.8 is expected to stay as it is.
                        if (n + 1 == count && count >= 2 && assimpSum < 1.0f) expected += 1.0f - assimpSum;
                        EXPECT_NEAR(pairs[n].weight, expected, 4.0f / 65535.0f) << where << " vertex " << v;
                        sum += pairs[n].weight;
                    }
                    EXPECT_EQ(n, assimp[v].size()) << where << " vertex " << v;
                    float expectedSum = n >= 2 && assimpSum < 1.0f ? 1.0f : assimpSum;
                    // The allowance is per weight, about 6.1e-5 each, so four weights may drift by
                    // 2.4e-4 together. A vertex without weights gets no allowance and must sum to
                    // exactly 0.
                    EXPECT_NEAR(sum, expectedSum, 4.0f * static_cast<float>(n) / 65535.0f) << where << " vertex " << v;
                }
            }
            for (int l = 0; l < mesh.listCount; ++l) kinds |= 1 << m.lists[mesh.firstList + l].kind;
        }
    }
    EXPECT_EQ(meshIndex, m.meshCount);
    EXPECT_EQ(kinds & c.expectKinds, c.expectKinds) << c.what;

    // Triangle-list vertices carry their mesh vertex's position and normal.
    for (int l = 0; l < m.listCount; ++l) {
        const Qm1TriangleList& list = m.lists[l];
        const Qm1Mesh& mesh = m.meshes[list.mesh];
        const Qm1Frame& frame = m.frames[mesh.frame];
        for (int v = 0; v < list.vertexCount; ++v) {
            // The stride counts bytes and differs between list kinds, so the address is computed
            // on a byte pointer. The position is the first thing in a vertex, and memcmp compares
            // it bit for bit, which would tell even 0 from -0.
            const auto* lv = reinterpret_cast<const Vector3*>(static_cast<const uint8_t*>(list.vertices) + static_cast<size_t>(v) * list.vertexStride);
            const Vector3* p = Qm1Position(frame, Qm1Vertex(mesh, list.vertexRefs[v])->positionIndex);
            ASSERT_EQ(std::memcmp(lv, p, 12), 0) << c.path << " list " << l << " vertex " << v;
            // Skinned lists: the position's weights, bones turned into table positions.
            if (list.kind == QM1_LIST_4BONE || list.kind == QM1_LIST_8BONE) {
                int slots = list.kind == QM1_LIST_4BONE ? 4 : 8;
                // The bone bytes start after two 12-byte vectors, one byte per slot, and the float
                // weights follow directly. With 4 slots the weights begin at byte 28, with 8 slots
                // at byte 32.
                const uint8_t* bones = reinterpret_cast<const uint8_t*>(lv) + 24;
                const auto* weights = reinterpret_cast<const float*>(bones + slots);
                const Qm1BoneWeight* pairs = Qm1PositionWeights(frame, Qm1Vertex(mesh, list.vertexRefs[v])->positionIndex);
                // Stops at the smaller of the two counts: a frame with maxBoneWeights of 2 has
                // only two pairs per position, and reading a third would run into the next
                // position's pairs.
                for (int s = 0; s < std::min(slots, frame.maxBoneWeights); ++s) {
                    EXPECT_EQ(weights[s], pairs[s].weight) << c.path << " list " << l << " vertex " << v;
                    // Bones are compared only for weights in use, so the bone byte of an empty
                    // slot may hold anything. The byte is checked against boneCount before it
                    // indexes the list's bone table.
                    if (pairs[s].weight > 0) {
                        ASSERT_LT(bones[s], list.boneCount);
                        EXPECT_EQ(list.bones[bones[s]], pairs[s].bone) << c.path << " list " << l << " vertex " << v;
                    }
                }
            }
        }
    }

    // Materials and textures.
    ASSERT_EQ(m.materialCount, static_cast<int>(scene->mNumMaterials));
    for (int i = 0; i < m.materialCount; ++i) {
        aiString texture;
        // The base colour is asked for only when there is no diffuse texture; physically based
        // materials, such as those of glTF, can name their colour texture there.
        bool textured = scene->mMaterials[i]->GetTexture(aiTextureType_DIFFUSE, 0, &texture) == AI_SUCCESS ||
                        scene->mMaterials[i]->GetTexture(aiTextureType_BASE_COLOR, 0, &texture) == AI_SUCCESS;
        EXPECT_EQ(m.materials[i].layerCount[0], textured ? 1 : 0) << c.path << " material " << i;
        if (textured && m.materials[i].layerCount[0]) {
            const Qm1Texture& t = m.textures[m.materials[i].layers[0][0].texture];
            ASSERT_NE(t.colorPath.narrow, nullptr);
            // Copied beside the output, or named in a warning when the source lacks the file.
            bool warned = false;
            for (const std::string& w : conv.warnings) warned |= w.find(t.colorPath.narrow) != std::string::npos;
            EXPECT_TRUE(fs::exists(fs::path(folder_) / t.colorPath.narrow) || warned) << t.colorPath.narrow;
        }
    }
    EXPECT_EQ(m.lightCount, static_cast<int>(scene->mNumLights));

    // Animation: one set per animation, one key set per channel component, same counts and times.
    ASSERT_EQ(m.animationSetCount, static_cast<int>(scene->mNumAnimations));
    // Runs on across the sets, since the model keeps the animations of all sets in one array:
    // those of set 0 in channel order, then those of set 1.
    int animation = 0;
    for (unsigned s = 0; s < scene->mNumAnimations; ++s) {
        const aiAnimation* aa = scene->mAnimations[s];
        for (unsigned ch = 0; ch < aa->mNumChannels; ++ch, ++animation) {
            const aiNodeAnim* channel = aa->mChannels[ch];
            ASSERT_LT(animation, m.animationCount);
            const Qm1Animation& a = m.animations[animation];
            EXPECT_EQ(a.set, static_cast<int>(s));
            EXPECT_STREQ(m.frames[a.frame].name.narrow, channel->mNodeName.C_Str());
            // The table has one row per set and one column per frame. With 10 frames, set 2 and
            // frame 3 are at entry 23.
            EXPECT_EQ(m.animationTable[static_cast<size_t>(s) * m.frameCount + a.frame], animation);
            // Walks the key sets of this channel in the fixed order position, rotation, scaling. A
            // component without keys takes up no key set, so k advances only for those present.
            int k = a.keySet;
            struct Track {
                unsigned count;
                std::function<double(unsigned)> time;
            } tracks[] = {{channel->mNumPositionKeys, [&](unsigned i) { return channel->mPositionKeys[i].mTime; }},
                          {channel->mNumRotationKeys, [&](unsigned i) { return channel->mRotationKeys[i].mTime; }},
                          {channel->mNumScalingKeys, [&](unsigned i) { return channel->mScalingKeys[i].mTime; }}};
            for (const Track& track : tracks) {
                if (!track.count) continue;
                const Qm1KeySet& keys = m.keySets[k++];
                ASSERT_EQ(keys.keyCount, static_cast<int>(track.count)) << c.path;
                for (unsigned i = 0; i < track.count; ++i) {
                    // Without a times array the keys are evenly spaced and their times are
                    // computed: a start of 0 and a step of 5 put key 2 at 10.
                    float time = keys.times ? keys.times[i] : keys.startTime + keys.timeStep * static_cast<float>(i);
                    EXPECT_FLOAT_EQ(time, static_cast<float>(track.time(i))) << c.path;
                }
            }
            const aiQuatKey& q = channel->mRotationKeys[channel->mNumRotationKeys ? channel->mNumRotationKeys - 1 : 0];
            if (channel->mNumRotationKeys) {
                // Rotation comes second only if there are position keys, otherwise it is the
                // channel's first key set. A quaternion takes four floats with w last, so the w of
                // the last of 5 keys is value 4 * 4 + 3 = 19.
                const Qm1KeySet& rotation = m.keySets[a.keySet + (channel->mNumPositionKeys ? 1 : 0)];
                EXPECT_EQ(rotation.keyKind, QM1_KEYS_QUATERNION);
                EXPECT_FLOAT_EQ(rotation.values[(channel->mNumRotationKeys - 1) * 4 + 3], q.mValue.w);
            }
        }
    }
    EXPECT_EQ(animation, m.animationCount);
}

INSTANTIATE_TEST_SUITE_P(TestModels, Qm1Convert, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ModelCase>& info) {
                             std::string name = info.param.path;
                             // gtest accepts only letters, digits and underscores here, so
                             // OBJ/box.obj becomes OBJ_box_obj. The cast matters because isalnum
                             // is undefined for negative char values.
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// The kind the test models do not reach: a vertex with more than eight bones.
TEST(Qm1ConvertLists, FreeBoneListsKeepEveryWeight) {
    qm1w::Model model = SmallModel();
    qm1w::Frame& body = model.frames[1];
    body.usedBones.clear();
    // The small model has just two skin bones, so they are listed alternately to get ten entries.
    // Weights refer to positions in usedBones, which makes these ten separate influences.
    for (int b = 0; b < 10; ++b) body.usedBones.push_back(b % 2);
    body.weights = {{{0, 1.0f}}, {{1, 1.0f}}, {}, {{1, 1.0f}}};
    // Only vertex 2 gets all ten influences of 0.1; the other three keep one bone each, so that a
    // four-bone list can hold them.
    for (int b = 0; b < 10; ++b) body.weights[2].push_back({b, 0.1f});
    qm1w::TriangleList four;
    four.kind = QM1_LIST_4BONE;
    four.bones = {0, 1};
    // Indices count within vertexRefs, not within the mesh: index 2 of this list means mesh vertex
    // 3, while in the free list it means vertex 2.
    four.vertexRefs = {0, 1, 3};
    four.indices = {0, 1, 2};
    qm1w::TriangleList free;
    free.kind = QM1_LIST_FREE_BONE;
    free.maxBones = 10;
    free.vertexRefs = {0, 1, 2};
    free.indices = {0, 1, 2};
    model.meshes[0].lists = {four, free};
    ModelPtr m = ReadImage(Build(model));
    ASSERT_TRUE(m);
    ASSERT_EQ(m->listCount, 2);
    const Qm1TriangleList& l = m->lists[1];
    EXPECT_EQ(l.kind, QM1_LIST_FREE_BONE);
    EXPECT_EQ(l.maxBones, 10);
    // Ten pairs of 8 bytes and 32 further bytes, rounded up to a multiple of 16: 127 & ~15 is 112.
    // Nine pairs would need 104 bytes and also round up to 112.
    EXPECT_EQ(l.vertexStride, (10 * 8 + 47) & ~15);
    // Goes to the third vertex of the list, the one with ten bones, and past its position and
    // normal, which take 24 bytes.
    const auto* pairs = reinterpret_cast<const Qm1BoneWeight*>(static_cast<const uint8_t*>(l.vertices) + 2 * l.vertexStride + 24);
    float sum = 0;
    for (int b = 0; b < 10; ++b) {
        EXPECT_EQ(pairs[b].bone, b);
        sum += pairs[b].weight;
    }
    EXPECT_NEAR(sum, 1.0f, 1e-3f);
    // Faces follow the order of the lists. The four-bone list has a single triangle, which is face
    // 0, so face 1 must come from the free list.
    EXPECT_EQ(m->meshes[0].faces[1].listKind, QM1_LIST_FREE_BONE);
    EXPECT_EQ(m->meshes[0].faces[1].listNumber, 1);
}

TEST(Qm1ConvertLists, LargeMeshesSplitAtSixteenBitLimits) {
    // A 300 × 300 grid: 90,000 vertices and 178,802 triangles, more than one list can index.
    aiScene scene;
    // The scene is put together by hand, and its destructor deletes the nodes, meshes, faces and
    // materials. Every part therefore has to come from new or new[] and must not be freed here.
    scene.mRootNode = new aiNode("grid");
    scene.mRootNode->mNumMeshes = 1;
    // The node has to list the mesh, because meshes reach the model through the nodes that use
    // them.
    scene.mRootNode->mMeshes = new unsigned[1]{0};
    scene.mNumMeshes = 1;
    scene.mMeshes = new aiMesh*[1];
    aiMesh* mesh = scene.mMeshes[0] = new aiMesh;
    const unsigned n = 300;
    mesh->mNumVertices = n * n;
    mesh->mVertices = new aiVector3D[n * n];
    mesh->mNormals = new aiVector3D[n * n];
    for (unsigned i = 0; i < n * n; ++i) {
        mesh->mVertices[i] = aiVector3D(static_cast<float>(i % n), static_cast<float>(i / n), 0);
        mesh->mNormals[i] = aiVector3D(0, 0, -1);
    }
    mesh->mNumFaces = (n - 1) * (n - 1) * 2;
    mesh->mFaces = new aiFace[mesh->mNumFaces];
    unsigned f = 0;
    for (unsigned y = 0; y + 1 < n; ++y)
        for (unsigned x = 0; x + 1 < n; ++x)
            for (int t = 0; t < 2; ++t) {
                // The lower corner of a grid cell, split into two triangles along its diagonal:
                // cell 0 gives 0, 1, 301 and 0, 301, 300. The loops stop one short of n, so the
                // last cell has a = 89698 and its far corner is 89999, the last vertex.
                unsigned a = y * n + x;
                aiFace& face = mesh->mFaces[f++];
                face.mNumIndices = 3;
                face.mIndices = t == 0 ? new unsigned[3]{a, a + 1, a + n + 1} : new unsigned[3]{a, a + n + 1, a + n};
            }
    scene.mNumMaterials = 1;
    scene.mMaterials = new aiMaterial*[1]{new aiMaterial};
    qm1w::Model model;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(qm1w::ConvertScene(scene, "grid", qm1w::ImportOptions{}, &model, &warnings, &error)) << error;
    ModelPtr m = ReadImage(Build(model));
    ASSERT_TRUE(m);
    EXPECT_GT(m->listCount, 1);
    int triangles = 0;
    for (int l = 0; l < m->listCount; ++l) {
        // At most 65535 indices means at most 21845 triangles in a list, so this grid needs at
        // least nine lists. The sum below shows that the split neither drops nor repeats
        // triangles.
        EXPECT_LE(m->lists[l].indexCount, 65535);
        EXPECT_LE(m->lists[l].vertexCount, 65535);
        triangles += m->lists[l].indexCount / 3;
    }
    EXPECT_EQ(triangles, static_cast<int>(mesh->mNumFaces));
    EXPECT_EQ(m->meshes[0].faceCount, static_cast<int>(mesh->mNumFaces));
    // The last face ends at vertex 89998, which does not fit in 16 bits. This shows that mesh
    // faces keep vertex numbers of the whole mesh, in the source order, even though the lists are
    // split.
    EXPECT_EQ(m->meshes[0].faces[mesh->mNumFaces - 1].vertex[2], static_cast<int>(mesh->mFaces[mesh->mNumFaces - 1].mIndices[2]));
}

}  // namespace

namespace {

// A mesh that reaches the converter without normals gets them from its triangles, facing the
// way normals given in the file face after the import (a bent strip: two planes meeting at
// x = 1, each with its own normal in the file).
TEST(Qm1ConvertNormals, MissingNormalsAreComputedFromTheTriangles) {
    char pattern[] = "/tmp/qm1conv_normals_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // Assimp reads it. The vertices at x = 1 are used with both normals, which gives them a
    // separate copy for each plane.
    std::ofstream(folder + "/strip.obj") << "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nv 2 0 1\nv 2 1 1\n"
                                            "vn 0 0 1\nvn -0.70710678 0 0.70710678\n"
                                            "f 1//1 2//1 3//1\nf 2//1 4//1 3//1\nf 2//2 5//2 4//2\nf 5//2 6//2 4//2\n";
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(folder + "/strip.obj", qm1w::ImportPostProcessing());
    ASSERT_NE(scene, nullptr) << importer.GetErrorString();
    aiMesh* mesh = scene->mMeshes[0];
    ASSERT_TRUE(mesh->HasNormals());
    // The imported normals are copied as the expected result before they are taken from the mesh.
    // The array belongs to the mesh, so it is freed with delete[], and the null pointer makes
    // HasNormals false and keeps the importer from freeing it again.
    std::vector<aiVector3D> assimp(mesh->mNormals, mesh->mNormals + mesh->mNumVertices);
    delete[] mesh->mNormals;
    mesh->mNormals = nullptr;
    qm1w::ImportOptions options;
    options.outputFolder = folder;
    qm1w::Model description;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(qm1w::ConvertScene(*scene, folder + "/strip.obj", options, &description, &warnings, &error)) << error;
    // Looks for a warning equal to the whole text, count included, so any change to the
    // converter's wording has to be made here too.
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), "computed the normals of 1 meshes that had none"), warnings.end());
    ModelPtr m = ReadImage(Build(description));
    ASSERT_TRUE(m);
    const Qm1Mesh& converted = m->meshes[0];
    ASSERT_EQ(converted.vertexCount, static_cast<int>(assimp.size()));
    for (int v = 0; v < converted.vertexCount; ++v) {
        const Vector3& n = m->frames[converted.frame].normals[Qm1Vertex(converted, v)->normalIndex].normal;
        // The dot product of two unit vectors is the cosine of their angle, so 0.9999 allows about
        // 0.8 degrees. The planes meet at 45 degrees; a normal averaged over both would give about
        // 0.92 and fail.
        EXPECT_GT(n.x * assimp[v].x + n.y * assimp[v].y + n.z * assimp[v].z, 0.9999f) << v;
    }
    fs::remove_all(folder);
}

// Through the whole import: a file without normals gets the normals the same file gives when it
// has them (a quad facing +z in the file's right-handed space).
TEST(Qm1ConvertNormals, ComputedNormalsFaceAsTheFilesOwn) {
    char pattern[] = "/tmp/qm1conv_normals_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    // Both files share these positions and the same winding, counter-clockwise seen from +z, so
    // they differ only in whether normals are given.
    const std::string quad = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\n";
    std::ofstream(folder + "/given.obj") << quad << "vn 0 0 1\nf 1//1 2//1 3//1\nf 2//1 4//1 3//1\n";
    std::ofstream(folder + "/computed.obj") << quad << "f 1 2 3\nf 2 4 3\n";
    Vector3 normals[2];
    for (int k = 0; k < 2; ++k) {
        const std::string path = folder + (k == 0 ? "/given.obj" : "/computed.obj");
        Assimp::Importer importer;
        const aiScene* scene = importer.ReadFile(path, qm1w::ImportPostProcessing());
        ASSERT_NE(scene, nullptr) << importer.GetErrorString();
        qm1w::ImportOptions options;
        options.outputFolder = folder;
        qm1w::Model description;
        std::vector<std::string> warnings;
        std::string error;
        ASSERT_TRUE(qm1w::ConvertScene(*scene, path, options, &description, &warnings, &error)) << error;
        ModelPtr m = ReadImage(Build(description));
        ASSERT_TRUE(m);
        const Qm1Mesh& mesh = m->meshes[0];
        // The normal is copied out because the model is freed at the end of each pass. Vertex 0 is
        // enough, since the quad is flat.
        normals[k] = m->frames[mesh.frame].normals[Qm1Vertex(mesh, 0)->normalIndex].normal;
    }
    EXPECT_NEAR(normals[0].z, -1.0f, 1e-6f);     // the left-handed form of the file's +z
    EXPECT_NEAR(normals[1].x, normals[0].x, 1e-6f);
    EXPECT_NEAR(normals[1].y, normals[0].y, 1e-6f);
    EXPECT_NEAR(normals[1].z, normals[0].z, 1e-6f);
    fs::remove_all(folder);
}

}  // namespace
