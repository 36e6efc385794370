// Models in a running engine: loading and the names a load derives, shared bases, placement and
// the frame matrices, and pictures drawn on the back screen and read back.
#include <gtest/gtest.h>

#include "ModelDrawFixture.h"
#include "app/QvViewerProtocol.h"

using namespace modeldraw;

namespace {

// ============================================================================================
// loading
// ============================================================================================
TEST_F(ModelSystem, LoadDerivesNamesAndFolders) {
    // The fixture writes the model with a relative path, so the folder has to exist before Load is
    // called.
    mkdir("models", 0700);
    // Two dots in the file name show that only the last extension is cut: "ship.old.qm1" must give
    // "ship.old", not "ship".
    int model = Load(MarkedModel(), "models/ship.old.qm1");
    ASSERT_GE(model, 0);
    const ModelBase* base = GetModelRecord(model)->base;
    EXPECT_EQ(std::u16string(base->name), u"ship.old");
    std::u16string folder = base->textureFolder;
    // The eight characters compared are the backslash, the six letters of "models" and the slash.
    // The slash is the one from the path as passed, while the separator before the folder is a
    // backslash. A folder shorter than eight characters would wrap the unsigned subtraction and
    // make substr throw, so the test fails instead of passing by accident.
    EXPECT_EQ(folder.substr(folder.size() - 8), u"\\models/") << "the folder ends in the file's own folder";
    EXPECT_TRUE(folder[0] == u'\\' || folder[0] == u'/') << "the folder is made absolute";

    // A path without any folder part must still give a name, and a leading digit must survive in
    // it.
    int here = Load(MarkedModel(), "3dtest.qm1");
    ASSERT_GE(here, 0);
    std::u16string hereName = GetModelRecord(here)->base->name;
    EXPECT_EQ(hereName, u"3dtest");
}

// Runs four failing loads, one of unreadable content, one of a missing file, one of an empty path
// and one of a null path, then compares the handle counts and the log. A handle taken early in a
// load and not given back on failure would show up in the counts.
TEST_F(ModelSystem, BadFilesGiveMinusOneAndLeaveNoHandle) {
    // The capture has to be in place before the first load, because the message count below covers
    // all four calls.
    qvtest::LogCapture capture;
    FILE* f = std::fopen("not-a-model.qm1", "wb");
    std::fputs("this is no model file at all", f);
    std::fclose(f);
    const int before = GetHandleManager(HANDLETYPE_MODEL)->liveCount;
    EXPECT_EQ(LoadModelFile("not-a-model.qm1"), -1);
    EXPECT_EQ(LoadModelFile("no-such-file.qm1"), -1);
    EXPECT_EQ(LoadModelFile(""), -1);
    EXPECT_EQ(LoadModelFile(nullptr), -1);
    EXPECT_EQ(GetHandleManager(HANDLETYPE_MODEL)->liveCount, before);
    // No load in this test succeeds, so the base count is compared with zero and not with an
    // earlier count.
    EXPECT_EQ(GetHandleManager(HANDLETYPE_MODELBASE)->liveCount, 0);
    std::string log = capture.Text();
    EXPECT_NE(log.find("Model File Open Error"), std::string::npos) << log;
    // The count is taken over all four calls, so it also requires that at most one of them logs
    // the message: the empty and null paths may not add a second one to that of the missing file.
    EXPECT_EQ(qvtest::CountOccurrences(log, "Model File Open Error"), 1u) << "a file no reader accepts logs nothing";
}

// Follows one base through two owners: the duplicate reports the same base handle, deleting the
// first model leaves the base alive, and deleting the last one removes it. After that the stale
// model handle must be refused by deletion, drawing and placement alike.
TEST_F(ModelSystem, BaseLivesWhileAnyOfItsModelsDoes) {
    int first = Load(MarkedModel(), "shared.qm1");
    ASSERT_GE(first, 0);
    int second = DuplicateModel(first);
    ASSERT_GE(second, 0);
    // The base handle is read while the first model still exists, since it can't be asked for
    // through a deleted model.
    const int baseHandle = GetModelBaseHandle(first);
    EXPECT_EQ(GetModelBaseHandle(second), baseHandle);
    EXPECT_EQ(DeleteModel(first), 0);
    EXPECT_NE(LookUpHandle(baseHandle), nullptr);
    EXPECT_EQ(DeleteModel(second), 0);
    EXPECT_EQ(LookUpHandle(baseHandle), nullptr);
    EXPECT_EQ(DeleteModel(second), -1);
    EXPECT_EQ(DrawModel(second), -1);
    EXPECT_EQ(SetModelPosition(second, {0, 0, 0}), -1);
}

// ============================================================================================
// placement and matrices
// ============================================================================================
qm1w::Model OneFrame(Vector3 translation, Vector3 scale = {1, 1, 1}, Vector3 rotation = {0, 0, 0}, int order = 0) {
    // Starts from the marked model so that meshes and materials are complete, and replaces only
    // the placement of frame 0. With the default arguments the frame is translated but neither
    // scaled nor rotated.
    qm1w::Model m = MarkedModel();
    m.frames[0].translation = translation;
    m.frames[0].scale = scale;
    m.frames[0].rotation = rotation;
    m.frames[0].rotationOrder = order;
    return m;
}

// Uses the valid flag and the refresh counter to tell a real change from a repeated value. A
// setter clears the flag only when the value differs, and the next query of a world matrix
// recomputes once and sets it again.
TEST_F(ModelSystem, SettersMarkOnlyRealChanges) {
    int model = Load(MarkedModel(), "setters.qm1");
    ASSERT_GE(model, 0);
    const ModelRecord* record = GetModelRecord(model);
    EXPECT_EQ(IsModelMatrixValid(model), 1) << "a new model is refreshed once";
    EXPECT_EQ(SetModelPosition(model, {10, 20, 30}), 0);
    EXPECT_EQ(IsModelMatrixValid(model), 0);
    // The counter is read after the setter and before the query, so the single step expected below
    // belongs to the query: setting a position does not recompute anything by itself.
    const int refreshes = record->matrixRefreshCount;
    Matrix4 world;
    GetModelFrameWorldMatrix(model, 0, &world);
    EXPECT_EQ(record->matrixRefreshCount, refreshes + 1);
    EXPECT_EQ(SetModelPosition(model, {10, 20, 30}), 0);
    EXPECT_EQ(IsModelMatrixValid(model), 1) << "the same position changes nothing";
    // Vectors are rows multiplied from the left, so the translation sits in row 3: x = 10 in
    // m[3][0] and z = 30 in m[3][2].
    EXPECT_EQ(world.m[3][0], 10);
    EXPECT_EQ(world.m[3][2], 30);

    // Row 3 gets values unlike the model's position, so a setter that copied the whole matrix
    // would turn the x of 10 into 5.
    Matrix4 rotation = MATRIX_IDENTITY;
    rotation.m[3][0] = 5;
    rotation.m[3][1] = 6;
    rotation.m[3][2] = 7;
    EXPECT_EQ(SetModelRotationMatrix(model, rotation), 0);
    GetModelFrameWorldMatrix(model, 0, &world);
    EXPECT_EQ(world.m[3][0], 10) << "the argument's translation row is ignored";
    // The query above made the matrices valid again. Passing the same matrix, its translation row
    // still filled, must leave them valid, so that row may not count as a difference either.
    EXPECT_EQ(SetModelRotationMatrix(model, rotation), 0);
    EXPECT_EQ(IsModelMatrixValid(model), 1);

    Matrix4 bad = MATRIX_IDENTITY;
    bad.m[0][0] = NAN;
    // The matrices are valid at this point, so a refused value that was stored or marked as a
    // change before being checked would show in the flag below.
    EXPECT_EQ(SetModelRotationMatrix(model, bad), -1);
    EXPECT_EQ(SetModelPosition(model, {INFINITY, 0, 0}), -1);
    EXPECT_EQ(IsModelMatrixValid(model), 1) << "refused values leave the model as it was";
}

// Checks how a load sorts a frame's local matrix: kind 0 for identity, 1 for a translation alone,
// 2 once scale or rotation takes part. It then checks that the world matrix applies the frame's
// placement first and the model's rotation after it.
TEST_F(ModelSystem, FrameWorldMatrices) {
    struct Case {
        const char* name;
        Vector3 translation, scale, rotation;
        int order;
        int expectedKind;
        int expectedScaleNotOne;
    };
    // The two scale cases bracket the tolerance. Floats just above one are about 0.00000012 apart,
    // so 1.0000001f is stored one step above one and still counts as one, while 1.0000002f is
    // stored two steps above and counts as a scale. Negative zero compares equal to zero, so it
    // must not count as a rotation. Order 7 still gives kind 2, although its angles have no
    // effect.
    const Case cases[] = {
        {"identity", {0, 0, 0}, {1, 1, 1}, {0, 0, 0}, 0, 0, 0},
        {"translation", {1, 0, 0}, {1, 1, 1}, {0, 0, 0}, 0, 1, 0},
        {"negative zero angle", {1, 0, 0}, {1, 1, 1}, {-0.0f, 0, 0}, 0, 1, 0},
        {"one float step above one", {0, 0, 0}, {1, 1.0000001f, 1}, {0, 0, 0}, 0, 0, 0},
        {"two float steps above one", {0, 0, 0}, {1, 1.0000002f, 1}, {0, 0, 0}, 0, 2, 1},
        {"order 7: no rotation", {1, 2, 3}, {1, 1, 1}, {0.5f, 0.5f, 0.5f}, 7, 2, 0},
    };
    for (const Case& c : cases) {
        // Each round overwrites the same file. That works because a load builds a base of its own
        // and does not reuse the one made from the earlier content.
        int model = Load(OneFrame(c.translation, c.scale, c.rotation, c.order), "frames.qm1");
        ASSERT_GE(model, 0) << c.name;
        const BaseFrame& frame = GetModelRecord(model)->base->frames[0];
        EXPECT_EQ(frame.localKind, c.expectedKind) << c.name;
        EXPECT_EQ(frame.scaleNotOne, c.expectedScaleNotOne) << c.name;
        // The angles of 0.5 would give a cosine of about 0.88 in m[0][0] if they were applied.
        // Exactly 1 and 0 show that the rotation is skipped, and the z of 3 that the translation
        // is kept.
        if (c.order == 7) {
            Matrix4 world;
            GetModelFrameWorldMatrix(model, 0, &world);
            EXPECT_FLOAT_EQ(world.m[0][0], 1) << c.name;
            EXPECT_FLOAT_EQ(world.m[0][1], 0) << c.name;
            EXPECT_FLOAT_EQ(world.m[3][2], 3) << c.name;
        }
    }

    // A 90-degree turn about z carries a frame translated by (1, 0, 0) to (0, 1, 0).
    int model = Load(OneFrame({1, 0, 0}), "turned.qm1");
    ASSERT_GE(model, 0);
    // With row vectors, (1, 0, 0) times this matrix is its row 0, which is (0, 1, 0). If the
    // frame's translation were applied after the model's rotation, the result would stay at (1, 0,
    // 0).
    Matrix4 turn = MATRIX_IDENTITY;
    turn.m[0][0] = 0;
    turn.m[0][1] = 1;
    turn.m[1][0] = -1;
    turn.m[1][1] = 0;
    ASSERT_EQ(SetModelRotationMatrix(model, turn), 0);
    Matrix4 world;
    ASSERT_EQ(GetModelFrameWorldMatrix(model, 0, &world), 0);
    EXPECT_NEAR(world.m[3][0], 0, 1e-6);
    EXPECT_NEAR(world.m[3][1], 1, 1e-6);
    EXPECT_NEAR(world.m[3][2], 0, 1e-6);
}

// ============================================================================================
// pictures
// ============================================================================================
// The viewer's rotation for a device quaternion (fields 4-7), projected marker by marker: the
// red front marker and the green top marker are where the same matrices put them.
TEST_F(ModelSystem, DeviceQuaternionsTurnTheMarkersWhereTheyPoint) {
    int model = Load(MarkedModel(), "marked.qm1");
    ASSERT_GE(model, 0);
    // The sine and cosine of 45 degrees: a quaternion holds half the angle, so a 90-degree turn
    // has this value both on its axis and in w, which comes last.
    const float h = 0.70710678f;
    struct Case {
        const char* name;
        float q[4];   // fields 4 to 7 of the line
    } cases[] = {
        {"identity", {0, 0, 0, 1}},   {"90 about x", {h, 0, 0, h}},  {"90 about y", {0, h, 0, h}},
        {"90 about z", {0, 0, h, h}}, {"180 about y", {0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        SerialLine line{};
        // Fields are counted from 1 and the array from 0, so fields 4 to 7 are values[3] to
        // values[6]. The other values stay zero from the initialisation above.
        for (int i = 0; i < 4; ++i) line.values[3 + i] = c.q[i];
        float m[4][4];
        SerialLineRotation(line, m);
        Matrix4 rotation;
        // Here m is a true local array, so sizeof gives all 64 bytes. The copy relies on Matrix4
        // holding the same four rows of four floats.
        std::memcpy(rotation.m, m, sizeof m);
        ASSERT_EQ(SetModelPosition(model, {0, 0, 0}), 0);
        ASSERT_EQ(SetModelRotationMatrix(model, rotation), 0);
        std::vector<uint32_t> pixels = DrawAndRead({model});
        struct Marker {
            Vector3 point;
            bool red;
        } markers[] = {{kFrontMarker, true}, {kTopMarker, false}};
        int checked = 0;
        for (const Marker& marker : markers) {
            Vector3 p = marker.point;
            // Row vector on the left: p' = p M.
            Vector3 turned{p.x * m[0][0] + p.y * m[1][0] + p.z * m[2][0], p.x * m[0][1] + p.y * m[1][1] + p.z * m[2][1],
                           p.x * m[0][2] + p.y * m[1][2] + p.z * m[2][2]};
            // A marker turned to the back is hidden by the body; only the visible ones are checked.
            if (turned.z > 30) continue;
            // Counts the markers really compared, so that a case in which both were skipped fails
            // below and does not pass without a check.
            ++checked;
            Vector3D screen = WorldToScreen(turned.x, turned.y, turned.z);
            Rgb colour = At(pixels, screen.x, screen.y);
            // Lighting changes the brightness with the turn, so the test asks for a dominant
            // channel and not for an exact colour. The floor of 60 keeps nearly black pixels from
            // passing on the ratio alone.
            if (marker.red)
                EXPECT_TRUE(colour.r > 2 * colour.g && colour.r > 2 * colour.b && colour.r > 60)
                    << c.name << ": front marker at " << screen.x << "," << screen.y << " is " << colour.r << ","
                    << colour.g << "," << colour.b;
            else
                EXPECT_TRUE(colour.g > 2 * colour.r && colour.g > 2 * colour.b && colour.g > 60)
                    << c.name << ": top marker at " << screen.x << "," << screen.y << " is " << colour.r << ","
                    << colour.g << "," << colour.b;
        }
        EXPECT_GE(checked, 1) << c.name;
        // The body's centre is lit grey.
        Vector3D centre = WorldToScreen(0, 0, 0);
        Rgb body = At(pixels, centre.x, centre.y);
        EXPECT_GT(body.r + body.g + body.b, 0) << c.name;
    }
}

// Three reasons for an empty picture, told apart by the draw report: a hidden model, a frame
// culled as a whole, and materials whose alpha is zero. A visible draw comes first, so that an
// empty picture later means something.
TEST_F(ModelSystem, InvisibleTransparentAndCulledModelsDrawNothing) {
    int model = Load(MarkedModel(), "hidden.qm1");
    ASSERT_GE(model, 0);
    const int shown = CountNonBackground(DrawAndRead({model}));
    EXPECT_GT(shown, 1000);
    EXPECT_EQ(GetLastModelDrawReport()->drawnMeshCount, 3);

    // Invisible: returns 0, draws nothing and leaves the matrices to be refreshed later.
    SetModelVisible(model, 0);
    // Moving the hidden model makes its matrices out of date. They must still be so after the
    // draw, which shows that the early return comes before the refresh.
    SetModelPosition(model, {1, 0, 0});
    EXPECT_EQ(CountNonBackground(DrawAndRead({model})), 0);
    EXPECT_EQ(IsModelMatrixValid(model), 0);
    // The model has to be visible again before the next step, or the empty picture there would be
    // due to the flag and not to culling.
    SetModelVisible(model, 1);

    // Behind the camera: the frame is culled before any mesh is touched.
    SetModelPosition(model, {0, 0, -2000});
    EXPECT_EQ(CountNonBackground(DrawAndRead({model})), 0);
    EXPECT_EQ(GetLastModelDrawReport()->culledFrames, 1);
    EXPECT_EQ(GetLastModelDrawReport()->drawCalls, 0);

    // Diffuse alpha 0: nothing drawn, DrawModel still returns 0.
    qm1w::Model clear = MarkedModel();
    // Every material is cleared, because a single one left opaque would still draw its mesh.
    for (auto& material : clear.materials) material.diffuse.a = 0;
    int invisible = Load(clear, "clear.qm1");
    ASSERT_GE(invisible, 0);
    EXPECT_EQ(CountNonBackground(DrawAndRead({invisible})), 0);
    EXPECT_EQ(GetLastModelDrawReport()->drawCalls, 0);
}

// Two orderings are checked through the mesh numbers in the draw report: opaque meshes before
// semi-transparent ones, and, when the file asks for it, by material with equal materials kept in
// file order.
TEST_F(ModelSystem, SemiTransparentMeshesDrawAfterOpaqueOnes) {
    int model = Load(MarkedModel(), "order.qm1");
    ASSERT_GE(model, 0);
    EXPECT_EQ(IsMeshSemiTransparent(model, 0), 0);
    ASSERT_EQ(SetModelMeshOpacity(model, 0, 0.5f), 0);
    EXPECT_EQ(IsMeshSemiTransparent(model, 0), 1);
    // The model has three meshes, numbered 0 to 2, so 3 is the first index out of range.
    EXPECT_EQ(IsMeshSemiTransparent(model, 3), -1);
    DrawAndRead({model});
    // The pointer is fetched once and read again after the second model is drawn, so this test
    // depends on each draw filling the same report object.
    const ModelDrawReport* report = GetLastModelDrawReport();
    ASSERT_EQ(report->drawnMeshCount, 3);
    EXPECT_EQ(report->drawnMeshes[0], 1);
    EXPECT_EQ(report->drawnMeshes[1], 2);
    EXPECT_EQ(report->drawnMeshes[2], 0) << "the half-opaque body comes last";

    // Sorted by material: materials 2, 0, 1, 0 draw as 0, 0, 1, 2, the equal ones in order.
    qm1w::Model sorted = MarkedModel();
    qm1w::Mesh extra;
    // The new box adds its positions to frame 0 and its triangles to the extra mesh, which becomes
    // mesh 3 when it is appended below.
    AddBox(sorted.frames[0], extra, {0, -120, 0}, 20);
    extra.material = 0;
    sorted.meshes[0].material = 2;
    sorted.meshes[1].material = 0;
    sorted.meshes[2].material = 1;
    sorted.meshes.push_back(extra);
    int byMaterial = Load(sorted, "sorted.qm1");
    ASSERT_GE(byMaterial, 0);
    // The flag is set on the loaded data, after the load and before the first draw. Material 0
    // belongs to meshes 1 and 3, material 1 to mesh 2 and material 2 to mesh 0, which gives the
    // order 1, 3, 2, 0.
    GetModelRecord(byMaterial)->base->file->sortByMaterial = 1;
    DrawAndRead({byMaterial});
    ASSERT_EQ(report->drawnMeshCount, 4);
    EXPECT_EQ(report->drawnMeshes[0], 1);
    EXPECT_EQ(report->drawnMeshes[1], 3);
    EXPECT_EQ(report->drawnMeshes[2], 2);
    EXPECT_EQ(report->drawnMeshes[3], 0);
}

// A quad skinned to a bone frame: moving the bone moves the quad on screen, through the bone
// palette of the 4-bone vertex shader.
TEST_F(ModelSystem, SkinnedQuadFollowsItsBone) {
    qm1w::Model m;
    qm1w::Frame root, bone;
    root.name = "root";
    bone.name = "bone";
    bone.parent = 0;
    bone.translation = {100, 0, 0};
    root.positions = {{-50, -50, 0}, {50, -50, 0}, {50, 50, 0}, {-50, 50, 0}};
    root.normals = {{0, 0, -1}};
    // The entries are indices into skinBones and not frame numbers: entry 0 is the skin bone that
    // stands for frame 1. The bones of a triangle list in turn pick from this list.
    root.usedBones = {0};
    root.weights = {{{0, 1.0f}}, {{0, 1.0f}}, {{0, 1.0f}}, {{0, 1.0f}}};
    m.frames = {root, bone};
    // The offset undoes the bone's bind position: at rest the quad stays where it was made.
    m.skinBones = {{1, {{{1, 0, 0, -100}, {0, 1, 0, 0}, {0, 0, 1, 0}}}}};
    m.materials = {Coloured("blue", {0, 0, 1, 1})};
    qm1w::Mesh mesh;
    mesh.frame = 0;
    mesh.material = 0;
    // Each vertex takes its own position, while all four share the single normal at index 0.
    for (int i = 0; i < 4; ++i) mesh.vertices.push_back({i, 0, 0xFFFFFFFF, 0, {}});
    qm1w::TriangleList list;
    list.kind = QM1_LIST_4BONE;
    list.bones = {0};
    list.vertexRefs = {0, 1, 2, 3};
    // Two triangles share the diagonal from 0 to 2. Both run clockwise as seen from the camera,
    // which looks along +z.
    list.indices = {0, 3, 2, 0, 2, 1};
    mesh.lists = {list};
    m.meshes = {mesh};
    int model = Load(m, "skinned.qm1");
    ASSERT_GE(model, 0);

    std::vector<uint32_t> rest = DrawAndRead({model});
    // At rest the quad reaches only from y = -50 to 50, so the point at y = 150 is empty until the
    // bone moves.
    Vector3D centre = WorldToScreen(0, 0, 0), moved = WorldToScreen(0, 150, 0);
    EXPECT_GT(At(rest, centre.x, centre.y).b, 60);
    EXPECT_EQ(At(rest, moved.x, moved.y).b, 0);

    // Pose the bone 150 units up: its local matrix changes, the model is marked changed.
    ModelRecord* record = GetModelRecord(model);
    // Local matrices keep the translation in their last column, so m[1][3] is y. The bone goes
    // from (100, 0, 0) to (100, 150, 0), and with the offset of -100 in x the quad is shifted by
    // (0, 150, 0), covering y = 100 to 200. The write goes to the base, which every duplicate of
    // the model would share.
    record->base->frames[1].local.m[1][3] = 150;
    // Writing to the frame directly does not mark the model, and setting its current position
    // again would not count as a change. Moving it away and back marks it and leaves it where it
    // was.
    SetModelPosition(model, {0, 0, 1});
    SetModelPosition(model, {0, 0, 0});
    std::vector<uint32_t> posed = DrawAndRead({model});
    EXPECT_EQ(At(posed, centre.x, centre.y).b, 0) << "the quad left the centre";
    EXPECT_GT(At(posed, moved.x, moved.y).b, 60);
    EXPECT_EQ(GetLastModelDrawReport()->drawCalls, 1);
}

// Free-bone lists are skinned on the CPU: a vertex fully on one bone takes that bone's matrix,
// one split evenly between two bones the average of theirs.
TEST_F(ModelSystem, FreeBoneVerticesBlendTheirBones) {
    struct Case {
        const char* name;
        std::vector<qm1w::BoneWeight> weights;
        float expectedY;
    } cases[] = {
        {"whole weight on the raised bone", {{1, 1.0f}}, 200},
        {"half on each bone", {{0, 0.5f}, {1, 0.5f}}, 100},
    };
    for (const Case& c : cases) {
        qm1w::Model m;
        qm1w::Frame root, still, raised;
        root.name = "root";
        still.name = "still";
        still.parent = 0;
        raised.name = "raised";
        raised.parent = 0;
        // With identity offsets nothing undoes this translation, so it shows in full: weight 1
        // lifts a vertex by 200, and half on each bone by 0.5 * 0 + 0.5 * 200 = 100.
        raised.translation = {0, 200, 0};
        root.positions = {{-40, -40, 0}, {40, -40, 0}, {40, 40, 0}, {-40, 40, 0}};
        root.normals = {{0, 0, -1}};
        // Index 0 leads to the skin bone of frame 1, the still one, and index 1 to that of frame
        // 2, the raised one. The weights in the cases above use these numbers.
        root.usedBones = {0, 1};
        root.weights.assign(4, c.weights);
        m.frames = {root, still, raised};
        const Affine34 identity = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
        m.skinBones = {{1, identity}, {2, identity}};
        m.materials = {Coloured("blue", {0, 0, 1, 1})};
        qm1w::Mesh mesh;
        mesh.material = 0;
        for (int i = 0; i < 4; ++i) mesh.vertices.push_back({i, 0, 0xFFFFFFFF, 0, {}});
        qm1w::TriangleList list;
        list.kind = QM1_LIST_FREE_BONE;
        // A free-bone list names no bones of its own. It gives the largest number of weights a
        // vertex may carry, which is two in the second case.
        list.maxBones = 2;
        list.vertexRefs = {0, 1, 2, 3};
        list.indices = {0, 3, 2, 0, 2, 1};
        mesh.lists = {list};
        m.meshes = {mesh};
        int model = Load(m, "free.qm1");
        ASSERT_GE(model, 0) << c.name;
        std::vector<uint32_t> pixels = DrawAndRead({model});
        Vector3D expected = WorldToScreen(0, c.expectedY, 0), rest = WorldToScreen(0, 0, 0);
        EXPECT_GT(At(pixels, expected.x, expected.y).b, 60) << c.name;
        // The quad is 80 units high, so it covers y = 160 to 240 in the first case and 60 to 140
        // in the second. The origin is empty in both.
        EXPECT_EQ(At(pixels, rest.x, rest.y).b, 0) << c.name;
        DeleteModel(model);
    }
}

// Textures come from the model's folder; a missing .bmp is read as .bin, and a texture that
// cannot be read at all draws white while the model still loads.
TEST_F(ModelSystem, TexturesLoadFromTheModelsFolder) {
    struct Case {
        const char* name;
        const char* onDisk;     // the file written next to the model, or null
        bool red;
    } cases[] = {
        {"as named", "wood.bmp", true},
        {".bin for a missing .bmp", "wood.bin", true},
        {"missing: white", nullptr, false},
    };
    int round = 0;
    for (const Case& c : cases) {
        // Each case gets a fresh folder, so an image written for an earlier case can't be found by
        // a later one.
        const std::string folder = "textures" + std::to_string(round++);
        mkdir(folder.c_str(), 0700);
        // The .bin case holds the same bitmap data under the other extension, while the model
        // below names wood.bmp in every case.
        if (c.onDisk) WriteBmp(folder + "/" + c.onDisk, 255, 0, 0);
        int model = Load(TexturedModel("wood.bmp"), folder + "/model.qm1");
        ASSERT_GE(model, 0) << c.name;
        // A texture that could not be read leaves a negative graph handle in its slot, and the
        // load itself still succeeds.
        EXPECT_EQ(GetModelRecord(model)->base->textureGraphs[0] >= 0, c.onDisk != nullptr) << c.name;
        std::vector<uint32_t> pixels = DrawAndRead({model});
        Vector3D centre = WorldToScreen(40, 40, -60);   // the body's front, beside the marker
        Rgb colour = At(pixels, centre.x, centre.y);
        if (c.red)
            EXPECT_TRUE(colour.r > 100 && colour.g < 30 && colour.b < 30) << c.name << ": " << colour.r << "," << colour.g;
        else
            EXPECT_TRUE(colour.r > 100 && colour.g > 100 && colour.b > 100) << c.name << ": " << colour.r << "," << colour.g;
        DeleteModel(model);
    }
}

// The graphics system ending (a mode change) takes the models with it.
TEST_F(ModelSystem, ReleaseAllModelsEmptiesBothTypes) {
    int model = Load(MarkedModel(), "released.qm1");
    ASSERT_GE(model, 0);
    // The duplicate adds a second model on the same base, so the release has to cope with a shared
    // base and still leave both counts at zero.
    ASSERT_GE(DuplicateModel(model), 0);
    ReleaseAllModels();
    EXPECT_EQ(GetHandleManager(HANDLETYPE_MODEL)->liveCount, 0);
    EXPECT_EQ(GetHandleManager(HANDLETYPE_MODELBASE)->liveCount, 0);
    EXPECT_EQ(DrawModel(model), -1);
    // The handles kept for deletion at the end of the test are already gone, so the list is
    // emptied.
    m_models.clear();
}

}  // namespace
