// Materials and per-frame draw state in pictures: normal maps, toon ramps and outlines, the
// second diffuse layer, texture-coordinate scales, visibility, opacity and colour scales down
// the frame tree, and a skinned model made by the converter posed by its bones.
#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <filesystem>
#include <fstream>

#include "ModelDrawFixture.h"
#include "tools/qm1conv/QvQm1Import.h"

using namespace modeldraw;

namespace {

class ModelMaterials : public ModelSystem {
protected:
    // Brightness of the picture at a world point.
    int BrightnessAt(const std::vector<uint32_t>& pixels, Vector3 p) const {
        Vector3D s = WorldToScreen(p.x, p.y, p.z);
        Rgb c = At(pixels, s.x, s.y);
        return c.r + c.g + c.b;
    }
    Rgb ColourAt(const std::vector<uint32_t>& pixels, Vector3 p) const {
        Vector3D s = WorldToScreen(p.x, p.y, p.z);
        return At(pixels, s.x, s.y);
    }
};

// A 200 x 200 quad facing the camera (normal -z) with coordinates u = 0 at the left, v = 0 at
// the bottom, on a plain white material.
qm1w::Model QuadModel(int kind = QM1_LIST_RIGID) {
    qm1w::Model m;
    qm1w::Frame frame;
    frame.name = "quad";
    frame.positions = {{-100, -100, 0}, {100, -100, 0}, {100, 100, 0}, {-100, 100, 0}};
    frame.normals = {{0, 0, -1}};
    qm1w::Material white;
    white.name = "white";
    white.blendMode = 1;
    m.materials = {white};
    qm1w::Mesh mesh;
    mesh.material = 0;
    mesh.uvSets = 1;
    for (int i = 0; i < 4; ++i) {
        const Vector3& p = frame.positions[i];
        mesh.vertices.push_back({i, 0, 0xFFFFFFFF, 0, {(p.x + 100) / 200, (p.y + 100) / 200}});
    }
    qm1w::TriangleList list;
    list.kind = kind;
    list.vertexRefs = {0, 1, 2, 3};
    list.indices = {0, 3, 2, 0, 2, 1};
    if (kind == QM1_LIST_4BONE || kind == QM1_LIST_FREE_BONE) {
        // One bone at the origin with the identity offset: the skinned quad rests where it is.
        qm1w::Frame bone;
        bone.name = "bone";
        bone.parent = 0;
        frame.usedBones = {0};
        frame.weights.assign(4, {{0, 1.0f}});
        m.skinBones = {{1, {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}}}};
        if (kind == QM1_LIST_4BONE) list.bones = {0};
        else list.maxBones = 1;
        m.frames = {frame, bone};
    } else {
        m.frames = {frame};
    }
    mesh.lists = {list};
    m.meshes = {mesh};
    return m;
}

// A texture record for a file beside the model.
qm1w::Texture TextureFile(const std::string& file, int filter = 1) {
    qm1w::Texture t;
    t.name = file;
    t.colorPath = file;
    t.filter = filter;
    return t;
}

// ============================================================================================
// normal maps
// ============================================================================================
// The default light comes from (-1, 1, -1): a normal-map texel that tilts the quad's normal
// toward it brightens the quad, one that tilts it away darkens it, a flat one changes nothing.
// Tangents stored in the file and tangents derived from the coordinates must agree, and the
// tangent format of skinned lists must still find its bones.
TEST_F(ModelMaterials, NormalMapsTiltTheLighting) {
    WriteBmp("flat.bmp", 128, 128, 255);
    WriteBmp("toward.bmp", 54, 201, 201);   // (-1, 1, 1) / sqrt 3 in tangent space
    WriteBmp("away.bmp", 201, 54, 201);     // (1, -1, 1) / sqrt 3
    struct Case {
        const char* name;
        int kind;
        bool storedTangents;
    } cases[] = {
        {"rigid, tangents from coordinates", QM1_LIST_RIGID, false},
        {"rigid, tangents stored", QM1_LIST_RIGID, true},
        {"4-bone, tangents from coordinates", QM1_LIST_4BONE, false},
    };
    const Vector3 probe{30, -20, 0};
    qm1w::Model plain = QuadModel();
    int reference = Load(plain, "plain.qm1");
    ASSERT_GE(reference, 0);
    const int unmapped = BrightnessAt(DrawAndRead({reference}), probe);
    EXPECT_GT(unmapped, 300);
    for (const Case& c : cases) {
        int brightness[3];
        const char* files[3] = {"flat.bmp", "toward.bmp", "away.bmp"};
        for (int i = 0; i < 3; ++i) {
            qm1w::Model m = QuadModel(c.kind);
            m.textures = {TextureFile(files[i])};
            m.materials[0].normalMaps = {{0, 0}};
            if (c.storedTangents) {
                m.frames[0].tangents = {{1, 0, 0}};
                m.frames[0].binormals = {{0, 1, 0}};
            }
            int model = Load(m, std::string("bump") + std::to_string(i) + ".qm1");
            ASSERT_GE(model, 0) << c.name;
            brightness[i] = BrightnessAt(DrawAndRead({model}), probe);
            EXPECT_EQ(GetLastModelDrawReport()->drawCalls, 1) << c.name;
            DeleteModel(model);
        }
        EXPECT_NEAR(brightness[0], unmapped, 15) << c.name << ": a flat normal map lights as none";
        EXPECT_GT(brightness[1], brightness[0] + 30) << c.name;
        EXPECT_LT(brightness[2], brightness[0] - 150) << c.name;
    }
}

// ============================================================================================
// toon materials
// ============================================================================================
// Toon materials light through their ramp texture: a red ramp tints a white quad red; without
// a ramp texture the built-in one (white where lit) leaves it white. A sphere map read at the
// normal multiplies (mode 1) or adds to the colour.
TEST_F(ModelMaterials, ToonMaterialsLightThroughTheirRamp) {
    WriteBmp("red.bmp", 255, 0, 0);
    WriteBmp("sphere_blue.bmp", 0, 0, 255);
    struct Case {
        const char* name;
        int type;
        bool redRamp;
        int sphereMode;         // 0 no sphere map
        Rgb expected;           // 1 high, 0 low per channel
    } cases[] = {
        {"type 1, red ramp", 1, true, 0, {1, 0, 0}},
        {"type 2, red ramp", 2, true, 0, {1, 0, 0}},
        {"type 1, built-in ramp", 1, false, 0, {1, 1, 1}},
        {"blue sphere map multiplied", 1, false, 1, {0, 0, 1}},
        {"blue sphere map added to red", 1, true, 2, {1, 0, 1}},
    };
    for (const Case& c : cases) {
        qm1w::Model m = QuadModel();
        m.textures = {TextureFile("red.bmp"), TextureFile("sphere_blue.bmp")};
        qm1w::Material& material = m.materials[0];
        material.hasToonData = true;
        material.type = c.type;
        material.toonTexture[0] = c.redRamp ? 0 : -1;
        if (c.sphereMode) {
            material.sphereTexture = 1;
            material.sphereMode = c.sphereMode;
        }
        int model = Load(m, "toon.qm1");
        ASSERT_GE(model, 0) << c.name;
        Rgb colour = ColourAt(DrawAndRead({model}), {30, -20, 0});
        const int got[3] = {colour.r, colour.g, colour.b}, want[3] = {c.expected.r, c.expected.g, c.expected.b};
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_TRUE(want[ch] ? got[ch] > 200 : got[ch] < 140) << c.name << ": channel " << ch << " is " << got[ch];
        DeleteModel(model);
    }
}

// The outline pass draws the outline triangles pushed out along their normals in the outline
// colour: a band around the box's silhouette. No outline bits, or neither width, no pass.
TEST_F(ModelMaterials, ToonOutlinesRingTheSilhouette) {
    struct Case {
        const char* name;
        bool outlineBits;
        float width, dotWidth;
        bool outlined;
    } cases[] = {
        {"outline width 10", true, 10, 0, true},
        {"no outline bits", false, 10, 0, false},
        {"no width at all", true, 0, 0, false},
    };
    for (const Case& c : cases) {
        qm1w::Model m;
        qm1w::Frame frame;
        qm1w::Mesh mesh;
        AddBox(frame, mesh, {0, 0, 0}, 60);
        mesh.material = 0;
        mesh.outlineBits = c.outlineBits;
        qm1w::Material grey = Coloured("grey", {0.4f, 0.4f, 0.4f, 1});
        grey.hasToonData = true;
        grey.type = 1;
        grey.outlineWidth = c.width;
        grey.outlineDotWidth = c.dotWidth;
        grey.outlineColor = {1, 0, 1, 1};
        m.frames = {frame};
        m.meshes = {mesh};
        m.materials = {grey};
        int model = Load(m, "outlined.qm1");
        ASSERT_GE(model, 0) << c.name;
        std::vector<uint32_t> pixels = DrawAndRead({model});
        EXPECT_EQ(GetLastModelDrawReport()->outlineDrawCalls, c.outlined ? 1 : 0) << c.name;
        // Right of the front face's edge (x = 60 at z = -60) the outline's side shows.
        Rgb band = ColourAt(pixels, {65, 0, -60});
        Rgb body = ColourAt(pixels, {30, 0, -60});
        if (c.outlined)
            EXPECT_TRUE(band.r > 200 && band.b > 200 && band.g < 40) << c.name << ": " << band.r << "," << band.g;
        else
            EXPECT_EQ(band.r + band.g + band.b, 0) << c.name;
        EXPECT_TRUE(body.g > 40 && std::abs(body.r - body.g) < 20) << c.name << ": the body stays grey";
        DeleteModel(model);
    }
}

// The outline's width in world units grows so that it draws at least the dot width in pixels.
TEST_F(ModelMaterials, OutlineWidthKeepsItsDotWidthOnScreen) {
    PlaceCamera(Vector3{0, 0, -600}, 0, 0, 0);
    const double pixelsPerUnit = WorldToScreen(1, 0, 0).x - WorldToScreen(0, 0, 0).x;
    ASSERT_GT(pixelsPerUnit, 0);
    const float half = static_cast<float>(0.5 / pixelsPerUnit), five = static_cast<float>(5 / pixelsPerUnit);
    const float one = static_cast<float>(1 / pixelsPerUnit);
    struct Case {
        const char* name;
        float width, dotWidth, expected;
    } cases[] = {
        {"0.5 px with dot width 1.125", half, 1.125f, half * 2.25f},
        {"dot width 0 means 1.125", half, 0.0f, half * 2.25f},
        {"wide enough: unchanged", five, 1.125f, five},
        {"1 px with dot width 4", one, 4.0f, one * 4},
        {"no width stays none", 0.0f, 2.0f, 0.0f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(ModelOutlineWidth({0, 0, 0}, c.width, c.dotWidth), c.expected, 1e-3f * (1 + c.expected)) << c.name;
}

// ============================================================================================
// texture layers and coordinates
// ============================================================================================
// The second diffuse layer (coordinate set 1, here the same as set 0) blends over the first by
// its layer blend mode; a second layer group's first texture takes the second layer's place.
TEST_F(ModelMaterials, SecondLayerBlendsOverTheFirst) {
    WriteBmp("l_red.bmp", 255, 0, 0);
    WriteBmp("l_green.bmp", 0, 255, 0);
    WriteBmp("l_magenta.bmp", 255, 0, 255);
    WriteBmp("l_blue.bmp", 0, 0, 255);
    enum { RED, GREEN, MAGENTA, BLUE };
    struct Case {
        const char* name;
        int first;
        std::vector<qm1w::Layer> more, secondGroup;
        Rgb expected;   // 1 high, 0 low per channel
    } cases[] = {
        {"by the layer's alpha", RED, {{GREEN, 0}}, {}, {0, 1, 0}},
        {"added", RED, {{GREEN, 1}}, {}, {1, 1, 0}},
        {"multiplied", MAGENTA, {{BLUE, 2}}, {}, {0, 0, 1}},
        {"an unknown mode: no layer", RED, {{GREEN, 7}}, {}, {1, 0, 0}},
        {"the second group's texture", RED, {{BLUE, 1}}, {{GREEN, 0}}, {1, 1, 0}},
    };
    for (const Case& c : cases) {
        qm1w::Model m = QuadModel();
        m.textures = {TextureFile("l_red.bmp"), TextureFile("l_green.bmp"), TextureFile("l_magenta.bmp"),
                      TextureFile("l_blue.bmp")};
        m.materials[0].texture = c.first;
        m.materials[0].moreDiffuse = c.more;
        m.materials[0].secondGroup = c.secondGroup;
        int model = Load(m, "layered.qm1");
        ASSERT_GE(model, 0) << c.name;
        Rgb colour = ColourAt(DrawAndRead({model}), {30, -20, 0});
        const int got[3] = {colour.r, colour.g, colour.b}, want[3] = {c.expected.r, c.expected.g, c.expected.b};
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_TRUE(want[ch] ? got[ch] > 150 : got[ch] < 60)
                << c.name << ": channel " << ch << " is " << got[ch];
        DeleteModel(model);
    }
}

// A texture's UV scale stretches its coordinates: with the left half of the image red and the
// right half blue, scale 2 repeats the image twice across the quad.
TEST_F(ModelMaterials, TextureUvScaleRepeatsTheImage) {
    WriteBmpPattern("halves.bmp", 4, 4, [](int x, int) { return x < 2 ? 0xFF0000u : 0x0000FFu; });
    struct Case {
        float scale;
        bool redAt[2];   // at u = 0.375 and u = 0.625
    } cases[] = {{1.0f, {true, false}}, {2.0f, {false, true}}, {0.5f, {true, true}}};
    for (const Case& c : cases) {
        qm1w::Model m = QuadModel();
        m.textures = {TextureFile("halves.bmp", 0)};
        m.textures[0].uvScaleU = m.textures[0].uvScaleV = c.scale;
        m.materials[0].texture = 0;
        int model = Load(m, "scaled.qm1");
        ASSERT_GE(model, 0);
        std::vector<uint32_t> pixels = DrawAndRead({model});
        const float xs[2] = {-25, 25};
        for (int i = 0; i < 2; ++i) {
            Rgb colour = ColourAt(pixels, {xs[i], 10, 0});
            const bool red = colour.r > 150 && colour.b < 60, blue = colour.b > 150 && colour.r < 60;
            EXPECT_TRUE(c.redAt[i] ? red : blue) << "scale " << c.scale << " at x " << xs[i] << ": " << colour.r << ","
                                                 << colour.b;
        }
        DeleteModel(model);
    }
}

// ============================================================================================
// draw state down the frame tree
// ============================================================================================
// Three frames in a chain, body <- arm <- hand, one mesh each: a frame's visibility, opacity and
// colour scales reach every frame below it and their meshes, and undoing them brings all back.
TEST_F(ModelMaterials, FrameDrawStateReachesTheSubtree) {
    qm1w::Model m;
    qm1w::Frame body, arm, hand;
    body.name = "body";
    arm.name = "arm";
    arm.parent = 0;
    hand.name = "hand";
    hand.parent = 1;
    qm1w::Mesh bodyMesh, armMesh, handMesh;
    AddBox(body, bodyMesh, {0, 0, 0}, 60);
    AddBox(arm, armMesh, kFrontMarker, 25);
    AddBox(hand, handMesh, kTopMarker, 25);
    bodyMesh.frame = 0;
    armMesh.frame = 1;
    handMesh.frame = 2;
    bodyMesh.material = 0;
    armMesh.material = 1;
    handMesh.material = 2;
    m.frames = {body, arm, hand};
    m.meshes = {bodyMesh, armMesh, handMesh};
    m.materials = {Coloured("grey", {0.4f, 0.4f, 0.4f, 1}), Coloured("red", {1, 0, 0, 1}),
                   Coloured("green", {0, 1, 0, 1})};
    int model = Load(m, "tree.qm1");
    ASSERT_GE(model, 0);

    struct Case {
        const char* name;
        std::function<int(int)> set;   // given 1 applies the change, 0 undoes it
        int drawnMeshes;
        int drawCalls;
        int semiTransparent[3];
    } cases[] = {
        {"body hidden", [=](int on) { return SetModelFrameVisible(model, 0, !on); }, 0, 0, {0, 0, 0}},
        {"arm hidden", [=](int on) { return SetModelFrameVisible(model, 1, !on); }, 1, 1, {0, 0, 0}},
        {"hand hidden", [=](int on) { return SetModelFrameVisible(model, 2, !on); }, 2, 2, {0, 0, 0}},
        {"arm mesh hidden", [=](int on) { return SetModelMeshVisible(model, 1, !on); }, 2, 2, {0, 0, 0}},
        {"arm half opaque", [=](int on) { return SetModelFrameOpacity(model, 1, on ? 0.5f : 1.0f); }, 3, 3, {0, 1, 1}},
        {"model half opaque", [=](int on) { return SetModelOpacity(model, on ? 0.5f : 1.0f); }, 3, 3, {1, 1, 1}},
        {"body diffuse alpha 0",
         [=](int on) { return SetModelFrameColourScale(model, 0, MODEL_COLOUR_DIFFUSE, 1, 1, 1, on ? 0.0f : 1.0f); },
         3, 0, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.set(1), 0) << c.name;
        DrawAndRead({model});
        EXPECT_EQ(GetLastModelDrawReport()->drawnMeshCount, c.drawnMeshes) << c.name;
        EXPECT_EQ(GetLastModelDrawReport()->drawCalls, c.drawCalls) << c.name;
        for (int mesh = 0; mesh < 3; ++mesh)
            EXPECT_EQ(IsMeshSemiTransparent(model, mesh), c.semiTransparent[mesh]) << c.name << ", mesh " << mesh;
        ASSERT_EQ(c.set(0), 0) << c.name;
        DrawAndRead({model});
        EXPECT_EQ(GetLastModelDrawReport()->drawCalls, 3) << c.name << " undone";
        for (int mesh = 0; mesh < 3; ++mesh) EXPECT_EQ(IsMeshSemiTransparent(model, mesh), 0) << c.name << " undone";
    }

    // Colour scales multiply the material's colours: the arm's red marker, its diffuse scaled to
    // blue and its emissive to nothing, loses its red; the body keeps its grey.
    ASSERT_EQ(SetModelFrameColourScale(model, 1, MODEL_COLOUR_DIFFUSE, 0, 0, 1, 1), 0);
    ASSERT_EQ(SetModelFrameColourScale(model, 1, MODEL_COLOUR_EMISSIVE, 0, 0, 0, 1), 0);
    std::vector<uint32_t> pixels = DrawAndRead({model});
    EXPECT_LT(ColourAt(pixels, {0, 0, -145}).r, 30);
    EXPECT_GT(ColourAt(pixels, {40, -40, -60}).g, 40);

    // Bad indices, colour kinds and values change nothing.
    EXPECT_EQ(SetModelFrameVisible(model, 3, 0), -1);
    EXPECT_EQ(SetModelFrameOpacity(model, -1, 0.5f), -1);
    EXPECT_EQ(SetModelFrameOpacity(model, 0, NAN), -1);
    EXPECT_EQ(SetModelFrameColourScale(model, 0, 4, 1, 1, 1, 1), -1);
    EXPECT_EQ(SetModelMeshColourScale(model, 0, MODEL_COLOUR_DIFFUSE, INFINITY, 1, 1, 1), -1);
    EXPECT_EQ(SetModelMeshVisible(model, 3, 0), -1);
    EXPECT_EQ(SetModelOpacity(-1, 0.5f), -1);
}

// ============================================================================================
// shapes
// ============================================================================================
// A shape that moves the quad's right edge 100 units to the right: its rate stretches the quad
// by that share, for rigid and CPU-skinned lists alike, and each model keeps its own rates.
TEST_F(ModelMaterials, ShapeRatesMoveTheirVertices) {
    struct Case {
        const char* name;
        int kind;
    } kinds[] = {{"rigid", QM1_LIST_RIGID}, {"free-bone", QM1_LIST_FREE_BONE}};
    struct Rate {
        float rate;
        bool drawnAt130, drawnAt180;
    } rates[] = {{0.0f, false, false}, {0.5f, true, false}, {1.0f, true, true}, {0.0f, false, false}};
    for (const Case& c : kinds) {
        qm1w::Model m = QuadModel(c.kind);
        qm1w::Shape stretch;
        stretch.name = "stretch";
        stretch.meshes = {{0, {{1, {100, 0, 0}, {0, 0, 0}}, {2, {100, 0, 0}, {0, 0, 0}}}}};
        m.shapes = {stretch};
        int model = Load(m, "shaped.qm1");
        ASSERT_GE(model, 0) << c.name;
        int other = DuplicateModel(model);
        ASSERT_GE(other, 0);
        for (const Rate& r : rates) {
            ASSERT_EQ(SetModelShapeRate(model, 0, r.rate), 0);
            std::vector<uint32_t> pixels = DrawAndRead({model});
            EXPECT_EQ(BrightnessAt(pixels, {130, 0, 0}) > 0, r.drawnAt130) << c.name << " at rate " << r.rate;
            EXPECT_EQ(BrightnessAt(pixels, {180, 0, 0}) > 0, r.drawnAt180) << c.name << " at rate " << r.rate;
            EXPECT_GT(BrightnessAt(pixels, {-50, 0, 0}), 0) << c.name << ": the left half stays";
            EXPECT_EQ(BrightnessAt(DrawAndRead({other}), {130, 0, 0}), 0) << c.name << ": the duplicate keeps rate 0";
        }
        EXPECT_EQ(SetModelShapeRate(model, 1, 1.0f), -1);
        EXPECT_EQ(SetModelShapeRate(model, 0, NAN), -1);
        DeleteModel(other);
        DeleteModel(model);
    }
}

// ============================================================================================
// a converted skinned model
// ============================================================================================
// The converter's skinned glTF test model (a strip on two joints) converted and loaded; its
// upper joint turned 90 degrees about z. Every triangle's centre, skinned on the CPU with the
// model's own skinning matrices and projected, lands on a drawn pixel, both at rest and posed,
// and the pose moves part of the strip to where nothing was drawn before.
TEST_F(ModelMaterials, ConvertedSkinnedModelFollowsItsPosedBones) {
    const std::string source = "/usr/share/assimp/models/glTF2/simple_skin/simple_skin.gltf";
    if (!std::filesystem::exists(source)) GTEST_SKIP() << source << " is not installed (scripts/setup installs it)";
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(source, qm1w::ImportPostProcessing());
    ASSERT_NE(scene, nullptr) << importer.GetErrorString();
    qm1w::ImportOptions options;
    options.scale = 100;
    options.outputFolder = m_folder;
    options.outputBaseName = "simple_skin";
    options.quiet = true;
    qm1w::Model description;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(qm1w::ConvertScene(*scene, source, options, &description, &warnings, &error)) << error;
    int model = Load(description, "simple_skin.qm1");
    ASSERT_GE(model, 0);
    ModelRecord* record = GetModelRecord(model);
    const Qm1Model& file = *record->base->file;
    ASSERT_EQ(file.skinBoneCount, 2);
    ASSERT_GE(file.listCount, 1);
    ASSERT_EQ(file.lists[0].kind, QM1_LIST_4BONE);
    SetModelPosition(model, {-50, -100, 0});

    // Centres of the skinned triangles, by the same blend of skinning matrices as the shader.
    auto centres = [&] {
        Matrix4 ignored;
        GetModelFrameWorldMatrix(model, 0, &ignored);   // refreshes the skinning matrices
        std::vector<Vector3> out;
        for (int l = 0; l < file.listCount; ++l) {
            const Qm1TriangleList& list = file.lists[l];
            const Qm1Frame& frame = file.frames[file.meshes[list.mesh].frame];
            auto skinned = [&](int v) {
                const Qm1Skin4Vertex* vertex =
                    reinterpret_cast<const Qm1Skin4Vertex*>(static_cast<const uint8_t*>(list.vertices) + v * list.vertexStride);
                Affine34 sum{};
                for (int j = 0; j < 4; ++j)
                    if (vertex->weight[j] != 0.0f)
                        Affine34AddScaled(&sum, record->skinMatrices[frame.usedBones[list.bones[vertex->bone[j]]]],
                                          vertex->weight[j]);
                Vector3 p;
                Affine34TransformPoint(&p, vertex->position, sum);
                return p;
            };
            for (int i = 0; i + 2 < list.indexCount; i += 3) {
                Vector3 a = skinned(list.indices[i]), b = skinned(list.indices[i + 1]), c = skinned(list.indices[i + 2]);
                out.push_back({(a.x + b.x + c.x) / 3, (a.y + b.y + c.y) / 3, (a.z + b.z + c.z) / 3});
            }
        }
        return out;
    };
    auto drawnShare = [&](const std::vector<uint32_t>& pixels, const std::vector<Vector3>& points) {
        int drawn = 0;
        for (const Vector3& p : points) drawn += BrightnessAt(pixels, p) > 0;
        return static_cast<double>(drawn) / static_cast<double>(points.size());
    };

    std::vector<uint32_t> rest = DrawAndRead({model});
    std::vector<Vector3> restCentres = centres();
    ASSERT_FALSE(restCentres.empty());
    EXPECT_GE(drawnShare(rest, restCentres), 0.9);

    // Pose: the frame of the second skin bone turns 90 degrees about z before its own placement.
    const int joint = file.skinBones[1].frame;
    Affine34& local = record->base->frames[joint].local;
    const Affine34 saved = local;
    const Affine34 turn = {{{0, -1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}}};
    Affine34Multiply(&local, turn, saved);
    SetModelPosition(model, {-50, -100, 1});
    SetModelPosition(model, {-50, -100, 0});
    std::vector<uint32_t> posed = DrawAndRead({model});
    std::vector<Vector3> posedCentres = centres();
    local = saved;
    EXPECT_GE(drawnShare(posed, posedCentres), 0.9);
    int moved = 0;
    for (const Vector3& p : posedCentres) moved += BrightnessAt(rest, p) == 0 && BrightnessAt(posed, p) > 0;
    EXPECT_GE(moved, 2) << "part of the strip moved to where nothing was drawn at rest";
}

}  // namespace

// ============================================================================================
// converted materials and the draw lists
// ============================================================================================
// The converter's materials as the engine sorts them: an opaque one goes to the opaque list,
// one with an opacity below 1 to a semi-transparent list.
TEST_F(ModelMaterials, ConvertedOpaqueMaterialsDrawInTheOpaqueList) {
    const std::string source = m_folder + "/two_materials.obj";
    std::ofstream(m_folder + "/two_materials.mtl") << "newmtl solid\nKd 1 0 0\nnewmtl glass\nKd 0 0 1\nd 0.5\n";
    std::ofstream(source) << "mtllib two_materials.mtl\nv -100 -50 0\nv 0 -50 0\nv -100 50 0\nv 0 50 0\nv 100 -50 0\nv 100 50 0\n"
                             "usemtl solid\nf 1 3 2\nf 2 3 4\nusemtl glass\nf 2 4 5\nf 5 4 6\n";
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(source, qm1w::ImportPostProcessing());
    ASSERT_NE(scene, nullptr) << importer.GetErrorString();
    qm1w::ImportOptions options;
    options.outputFolder = m_folder;
    options.outputBaseName = "two_materials";
    qm1w::Model description;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(qm1w::ConvertScene(*scene, source, options, &description, &warnings, &error)) << error;
    int model = Load(description, "two_materials.qm1");
    ASSERT_GE(model, 0);
    const ModelRecord* record = GetModelRecord(model);
    const Qm1Model& file = *record->base->file;
    int seen[2] = {0, 0};
    for (int mesh = 0; mesh < file.meshCount; ++mesh) {
        const bool glass = std::string(file.materials[file.meshes[mesh].material].name.narrow) == "glass";
        EXPECT_EQ(IsMeshSemiTransparent(model, mesh), glass ? 1 : 0) << mesh;
        EXPECT_EQ(record->base->meshes[mesh].maySemiTransparentByData, glass ? 1 : 0) << mesh;
        ++seen[glass];
    }
    EXPECT_EQ(seen[0], 1);
    EXPECT_EQ(seen[1], 1);
    // Drawn opaque first: the solid mesh leads the draw order.
    DrawAndRead({model});
    const ModelDrawReport* report = GetLastModelDrawReport();
    ASSERT_EQ(report->drawnMeshCount, 2);
    EXPECT_STREQ(file.materials[file.meshes[report->drawnMeshes[0]].material].name.narrow, "solid");
}
