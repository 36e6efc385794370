// The QM1 reader on hand-made images: every record kind read back, the encodings of positions,
// weights, vertices and keys, names in both encodings, and damaged files refused with a reason.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "Qm1TestUtil.h"
#include "engine/file/QvArchive.h"
#include "engine/char/QvChar.h"

using namespace qm1test;

namespace {

// Offset of the i-th record of a linked list whose first offset is at header field `first`.
int32_t RecordAt(const std::vector<uint8_t>& image, int firstField, int i) {
    // The list's first offset sits in the header and each record keeps the offset of the next one
    // at byte 4. RecordAt(image, field, 2) therefore reads the header field and then two links.
    // Nothing stops the walk at the end of the list, so i must stay below the record count.
    int32_t at = Get32(image, firstField);
    while (i-- > 0) at = Get32(image, at + 4);
    return at;
}
// Frames are chained, so the offset has to be looked up again once a case has changed a link; no
// fixed position is assumed.
int32_t FrameAt(const std::vector<uint8_t>& image, int i) { return RecordAt(image, QM1H_FRAME_FIRST, i); }
int32_t MeshAt(const std::vector<uint8_t>& image) { return RecordAt(image, QM1H_MESH_FIRST, 0); }
// Key sets lie side by side as an array, unlike frames and meshes, so set i is found by
// multiplication and there is no link to follow.
int32_t KeySetAt(const std::vector<uint8_t>& image, int i) { return Get32(image, QM1H_KEY_SET_FIRST) + i * QM1_KEY_SET_SIZE; }

std::string Narrow(const char16_t* wide) {
    // The result is built from a terminated buffer, so a name must fit in 256 bytes of UTF-8
    // including its zero byte. The names in these tests are far shorter.
    char out[256];
    ConvertString(wide, -1, CHARCODE_UTF16LE, out, sizeof(out), CHARCODE_UTF8);
    return out;
}

// ============================================================================================
// a whole model read back
// ============================================================================================
TEST(Qm1Reader, EveryRecordKindReadsBackFromTheWriter) {
    // The writer in the test helpers makes the image and the reader takes it apart again, so a
    // field that both sides misplace in the same way would still pass. The tests further down
    // place bytes by hand for that reason.
    std::vector<uint8_t> image = Build(SmallModel());
    ModelPtr m = ReadImage(image);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->frameCount, 2);
    EXPECT_STREQ(m->frames[0].name.narrow, "root");
    EXPECT_EQ(Narrow(m->frames[1].name.wide), "body");
    // The file links records by offset; the read model holds indexes instead, with -1 for no
    // record. "body" thus has parent 0, and the root has parent -1 and first child 1.
    EXPECT_EQ(m->frames[1].parent, 0);
    EXPECT_EQ(m->frames[0].firstChild, 1);
    EXPECT_EQ(m->frames[0].parent, -1);
    EXPECT_EQ(m->topFrameCount, 1);
    EXPECT_EQ(m->firstTopFrame, 0);
    EXPECT_FLOAT_EQ(m->frames[1].translation.z, 3.0f);
    EXPECT_EQ(m->frames[1].light, 0);
    ASSERT_EQ(m->frames[1].positionCount, 4);
    // Positions are reached through Qm1Position because they are spaced by the frame's stride,
    // which grows with the weights stored behind each one. Indexing them as a plain Vector3 array
    // would land inside the weights.
    EXPECT_FLOAT_EQ(Qm1Position(m->frames[1], 2)->y, 1.0f);
    // Matrix change bits: frame 0 covers both frames (bits 1 and 2), frame 1 only its own.
    ASSERT_EQ(m->frames[0].matrixChange.wordCount, 1);
    EXPECT_EQ(m->frames[0].matrixChange.fillWords[0], 0x6u);
    // Frame 1 owns bit 2, which gives 0x4. Frame 0 adds its own bit 1 (0x2) to that of its child,
    // which gives 0x6.
    EXPECT_EQ(m->frames[1].matrixChange.fillWords[0], 0x4u);
    EXPECT_EQ(m->frames[1].matrixChange.mask, 0x4u);

    ASSERT_EQ(m->meshCount, 1);
    const Qm1Mesh& mesh = m->meshes[0];
    EXPECT_EQ(mesh.frame, 1);
    EXPECT_EQ(mesh.material, 0);
    EXPECT_EQ(mesh.faceCount, 2);
    // The quad is two triangles over four vertices, so the last corner of the second triangle is
    // vertex 3, the highest valid index.
    EXPECT_EQ(mesh.faces[1].vertex[2], 3);
    EXPECT_FLOAT_EQ(Qm1VertexUv(mesh, 3)[1], 1.0f);
    EXPECT_EQ(m->frames[1].firstMesh, 0);
    EXPECT_EQ(m->frames[1].meshCount, 1);

    ASSERT_EQ(m->listCount, 1);
    const Qm1TriangleList& list = m->lists[0];
    EXPECT_EQ(list.kind, QM1_LIST_4BONE);
    // The stride is checked before the pointer arithmetic below uses it as the literal 48. If
    // Qm1Skin4Vertex changes size, both places have to change together.
    EXPECT_EQ(list.vertexStride, 48);
    EXPECT_EQ(m->listVertexCount[QM1_LIST_4BONE], 4);
    // Vertex 3 weighs used bone 0 by 0.25 and used bone 1 by 0.75; the list's table is {1, 0}.
    const auto* v3 = reinterpret_cast<const Qm1Skin4Vertex*>(static_cast<const uint8_t*>(list.vertices) + 3 * 48);
    EXPECT_FLOAT_EQ(v3->position.y, 1.0f);
    EXPECT_FLOAT_EQ(v3->normal.z, -1.0f);
    EXPECT_EQ(v3->bone[0], 1);      // used bone 0 is the table's second entry
    EXPECT_EQ(v3->bone[1], 0);
    // One weight may be off by a little rounding, so its tolerance is loose. The sum has the tight
    // one, because weights that do not add up to one would scale the skinned vertex.
    EXPECT_NEAR(v3->weight[0], 0.25f, 1e-4f);
    EXPECT_NEAR(v3->weight[0] + v3->weight[1], 1.0f, 1e-6f);
    EXPECT_EQ(list.outlineIndexCount, 0);   // no outline bits: no outline triangles

    ASSERT_EQ(m->skinBoneCount, 2);
    EXPECT_EQ(m->skinBones[1].frame, 1);
    // The offset matrix undoes the frame's placement: "body" sits at z = 3, so its matrix carries
    // -3 in the last column of the z row.
    EXPECT_FLOAT_EQ(m->skinBones[1].offsetMatrix.m[2][3], -3.0f);
    EXPECT_EQ(m->skinBones[1].userCount, 1);
    // All bones share one boneUsers array. A bone's users are the userCount entries that start at
    // firstUser, so the entry is always reached through the bone and not by a fixed index.
    EXPECT_EQ(m->boneUsers[m->skinBones[1].firstUser].frame, 1);
    EXPECT_EQ(m->boneUsers[m->skinBones[1].firstUser].slot, 1);
    EXPECT_EQ(m->frames[1].boneCount, 1);
    EXPECT_EQ(m->frames[1].firstBone, 1);

    ASSERT_EQ(m->textureCount, 1);
    EXPECT_STREQ(m->textures[0].colorPath.narrow, "face.png");
    // A path the file leaves out is a null pointer, not an empty string, so code that uses
    // alphaPath has to test the pointer first.
    EXPECT_EQ(m->textures[0].alphaPath.wide, nullptr);
    EXPECT_EQ(m->materials[0].layerCount[0], 1);
    EXPECT_EQ(m->materials[0].layers[0][0].texture, 0);
    // A missing texture reference is -1, since 0 is the index of a real texture.
    EXPECT_EQ(m->materials[0].sphereTexture, -1);
    EXPECT_EQ(m->materials[0].toonMode[0], 2);
    EXPECT_FLOAT_EQ(m->materials[0].outlineColor.a, 1.0f);
    EXPECT_STREQ(m->lights[0].name.narrow, "lamp");

    ASSERT_EQ(m->animationSetCount, 1);
    ASSERT_EQ(m->animationCount, 1);
    // The table has one row per animation set and one column per frame, so the entry is at set *
    // frameCount + frame. With two frames, set 0 and frame 1 give entry 1. A frame the set does
    // not move holds -1.
    EXPECT_EQ(m->animationTable[0 * m->frameCount + 1], 0);
    EXPECT_EQ(m->animationTable[0 * m->frameCount + 0], -1);
    EXPECT_EQ(m->animations[0].keySet, 0);
    ASSERT_EQ(m->keySetCount, 2);
    EXPECT_EQ(m->keySets[0].keyCount, 2);
    EXPECT_FLOAT_EQ(m->keySets[0].times[1], 10.0f);
    EXPECT_FLOAT_EQ(m->keySets[0].values[5], 3.0f);
}

TEST(Qm1Reader, FilesThatAreNotQm1AreAnsweredSilently) {
    // None of these begins with the four bytes QM11: one is empty, one stops after three bytes,
    // one has another digit and one is in lower case. They count as some other format, so the read
    // fails without a log line, while a damaged QM1 file has to leave a reason.
    const std::vector<std::vector<uint8_t>> files = {
        {}, {'Q', 'M', '1'}, {'Q', 'M', '1', '0', 0, 0, 0, 0, 0, 0, 0, 0, 0}, {'q', 'm', '1', '1', 0, 0, 0, 0, 0}};
    for (const auto& file : files) {
        // The capture is set up before the log is opened, and its text is read after the log is
        // closed. The other logging tests keep the same order.
        qvtest::LogCapture capture;
        OpenLogFile();
        EXPECT_FALSE(ReadFile(file));
        CloseLogFile();
        EXPECT_EQ(capture.Text(), "") << file.size();
    }
    // Four bytes are enough for a yes, so this answers only for the tag and says nothing about the
    // data behind it.
    EXPECT_EQ(IsQm1File("QM11", 4), 1);
    EXPECT_EQ(IsQm1File("QM1", 3), 0);
}

TEST(Qm1Reader, CompressedStreamIsCheckedBeforeItIsTrusted) {
    const std::vector<uint8_t> image = Build(SmallModel());
    // A packed file is the four-byte tag followed by the stream. The stream opens with the decoded
    // size and then the block size, so these are at file offsets 4 and 8, which is where the cases
    // below write.
    const std::vector<uint8_t> good = qm1w::PackImage(image);
    ASSERT_TRUE(ReadFile(good));
    EXPECT_EQ(Qm1ImageSize(good.data(), good.size()), static_cast<int64_t>(image.size()));
    // Cutting the file to 8 bytes leaves the tag and half of the eight-byte stream header. The two
    // cases that move the decoded size by one show that the size has to match in both directions:
    // neither leftover output nor a missing byte is accepted.
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
    } cases[] = {
        {"cut inside the stream header", [](auto& f) { f.resize(8); }},
        {"cut inside the code", [](auto& f) { f.resize(f.size() - 5); }},
        {"block longer than the file", [](auto& f) { Set32(f, 8, static_cast<int32_t>(f.size())); }},
        {"decoded size beyond what the code can make", [](auto& f) { Set32(f, 4, 0x7FFFFFF0); }},
        {"decoded size one short", [](auto& f) { Set32(f, 4, Get32(f, 4) - 1); }},
        {"decoded size one long", [](auto& f) { Set32(f, 4, Get32(f, 4) + 1); }},
    };
    for (const auto& c : cases) {
        // Every case starts from a fresh copy, so the damage of one does not carry over into the
        // next.
        std::vector<uint8_t> file = good;
        c.damage(file);
        qvtest::LogCapture capture;
        OpenLogFile();
        EXPECT_FALSE(ReadFile(file)) << c.name;
        CloseLogFile();
        EXPECT_NE(capture.Text().find("QM1 LoadModel Error : "), std::string::npos) << c.name;
    }
}

// A large image is written in pieces with an index after the stream: read in parallel, and read
// as the one stream it also is; an index that does not describe the stream is passed over.
TEST(Qm1Reader, PiecedStreamsDecodeAsTheOneStream) {
    // Three full pieces and a rest of 12345 bytes make four pieces, the count expected in the
    // index below. The uneven end also covers a last piece that is shorter than the others.
    std::vector<uint8_t> data(3 * QM1_PIECE_BYTES + 12345);
    uint32_t seed = 7;
    for (size_t i = 0; i < data.size(); ++i) {
        // The seed moves on for every byte, also where the pattern is used, so the data is the
        // same on every run. The arithmetic is unsigned and wraps by definition.
        seed = seed * 1103515245u + 12345u;
        // Runs that repeat within and across pieces, and noise.
        data[i] = (i / 4096) % 3 == 0 ? static_cast<uint8_t>(i % 61) : static_cast<uint8_t>(seed >> 24);
    }
    const std::vector<uint8_t> good = Qm1EncodeStream(data.data(), data.size());
    uint32_t blockSize;
    // The block size at byte 4 of the stream counts the eight-byte header as well, so it is also
    // the offset just behind the code, where the index begins.
    std::memcpy(&blockSize, good.data() + 4, 4);
    // The index needs at least its magic and its count, eight bytes in all. This has to hold
    // before the next two lines read them.
    ASSERT_GT(good.size(), blockSize + 8u);
    ASSERT_EQ(std::memcmp(good.data() + blockSize, QM1_PIECE_MAGIC, 4), 0);
    EXPECT_EQ(Get32(good, blockSize + 4), 4);
    std::vector<uint8_t> plain(data.size());
    // The plain decoder is handed the whole buffer, index included, and still yields the data. It
    // stops at the block size, so a reader that knows nothing of pieces can use the same stream.
    ASSERT_EQ(LzDecode(good.data(), good.size(), plain.data(), plain.size()), static_cast<int64_t>(data.size()));
    EXPECT_EQ(plain, data);

    // The entries follow the magic and the count. Each takes eight bytes, the code offset first
    // and the decoded offset second: entries + 8 is the code offset of piece 1, entries + 12 its
    // decoded offset, and entries + 24 the code offset of piece 3.
    const int64_t entries = blockSize + 8;
    // The index is a shortcut and not part of the data. Whatever is done to it here leaves the
    // code itself whole, so every case must still decode, by falling back to the single stream
    // where the index does not fit.
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
    } cases[] = {
        {"as written", [](auto&) {}},
        {"no index", [&](auto& f) { f.resize(blockSize); }},
        {"index cut short", [&](auto& f) { f.resize(f.size() - 3); }},
        {"other magic", [&](auto& f) { f[blockSize] = 'X'; }},
        {"count too large", [&](auto& f) { Set32(f, blockSize + 4, 5); }},
        {"count of one", [&](auto& f) { Set32(f, blockSize + 4, 1); }},
        {"pieces out of order", [&](auto& f) { Set32(f, entries + 8, Get32(f, entries + 16) + 1); }},
        {"code offset past the code", [&](auto& f) { Set32(f, entries + 24, static_cast<int32_t>(blockSize)); }},
        {"decoded offset moved", [&](auto& f) { Set32(f, entries + 12, Get32(f, entries + 12) + 1); }},
        {"code offset moved", [&](auto& f) { Set32(f, entries + 16, Get32(f, entries + 16) - 1); }},
        {"first piece not at 0", [&](auto& f) { Set32(f, entries, 1); }},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> stream = good;
        c.damage(stream);
        // The output is filled with 0xAA beforehand, so a piece that was never decoded shows up in
        // the comparison and is not mistaken for data.
        std::vector<uint8_t> out(data.size(), 0xAA);
        // Success is 0 here, whereas LzDecode above answers with the number of decoded bytes.
        ASSERT_EQ(Qm1DecodeStream(stream.data(), stream.size(), out.data(), out.size()), 0) << c.name;
        EXPECT_EQ(out, data) << c.name;
    }
    // A small image stays one plain stream.
    const std::vector<uint8_t> small = Qm1EncodeStream(data.data(), QM1_PIECE_BYTES);
    // Exactly one piece of data gets no index, so the stream ends where its block ends. The
    // lambdas above hold blockSize by reference; it can be overwritten here because all of them
    // have already run.
    std::memcpy(&blockSize, small.data() + 4, 4);
    EXPECT_EQ(small.size(), blockSize);
}

// ============================================================================================
// frame positions, weights and normals
// ============================================================================================
TEST(Qm1Reader, QuantisedPositionsDecodeOverTheirRanges) {
    std::vector<uint8_t> image = Build(SmallModel());
    // The tests keep offsets and not pointers. AppendBlock makes the image longer, which may move
    // its memory, but an offset into the older part stays right.
    int32_t frame = FrameAt(image, 1);
    std::vector<uint8_t> block;
    // The block has to follow the order the reader expects: the ranges, then the positions, then
    // the normals. The stored steps run from 0 to 60000, so 60000 is the far end of a range and
    // 30000 its middle.
    for (float v : {-1.0f, 2.0f, -2.0f, 4.0f, -4.0f, 8.0f}) Put(block, v);     // min, range per axis
    for (int i = 0; i < 4; ++i)
        for (uint16_t q : {uint16_t(0), uint16_t(30000), uint16_t(60000)}) Put(block, q);
    for (int i = 0; i < 4; ++i)
        for (float v : {0.0f, 1.0f, 0.0f}) Put(block, v);
    Set32(image, frame + QM1F_GEOMETRY, AppendBlock(image, block));
    // The flags describe the new block: quantised positions, no weights, and 3 in the low bits for
    // normals stored as floats. A flag that disagreed with the block would shift everything behind
    // it.
    Set16(image, frame + QM1F_GEOMETRY_FLAGS, QM1_GEOM_QUANTISED | QM1_GEOM_NO_WEIGHTS | 3);
    ModelPtr m = ReadImage(image);
    ASSERT_TRUE(m);
    const Vector3* p = Qm1Position(m->frames[1], 0);
    // A value is min + range * q / 60000. For x that is -1 + 2 * 0 = -1, for y -2 + 4 * 0.5 = 0,
    // and for z -4 + 8 * 1 = 4.
    EXPECT_FLOAT_EQ(p->x, -1.0f);
    EXPECT_FLOAT_EQ(p->y, 0.0f);
    EXPECT_FLOAT_EQ(p->z, 4.0f);
    // Without weights a position is just its three floats, hence 12 bytes.
    EXPECT_EQ(m->frames[1].positionStride, 12);
    EXPECT_FLOAT_EQ(m->frames[1].normals[3].normal.y, 1.0f);
}

TEST(Qm1Reader, ByteWeightsTakeTheShortfallOnTheirLastEntry) {
    std::vector<uint8_t> image = Build(SmallModel());
    int32_t frame = FrameAt(image, 1);
    std::vector<uint8_t> block;
    // Four positions of three floats come first; the weights and then the normals follow them.
    for (int i = 0; i < 12; ++i) Put(block, 0.5f);
    // Byte bone numbers and weights, at most two per position; 0xFF ends a shorter list.
    for (uint8_t b : {0, 128, 1, 64,  /**/ 0, 200, 0xFF,  /**/ 1, 255, 0xFF,  /**/ 0xFF}) Put(block, b);
    for (int i = 0; i < 4; ++i)
        for (int8_t n : {int8_t(0), int8_t(-127), int8_t(0)}) Put(block, n);
    Set32(image, frame + QM1F_GEOMETRY, AppendBlock(image, block));
    Set16(image, frame + QM1F_GEOMETRY_FLAGS, 1);   // byte normals, byte weights
    // The reader needs this limit to split the byte list. Position 0 uses both places and so has
    // no 0xFF behind it, while the shorter lists end with one.
    Set16(image, frame + QM1F_MAX_BONE_WEIGHTS, 2);
    ModelPtr m = ReadImage(image);
    ASSERT_TRUE(m);
    const Qm1Frame& f = m->frames[1];
    // Each position has room for the maximum of two weights at eight bytes apiece, whether it uses
    // them or not.
    EXPECT_EQ(f.positionStride, 12 + 16);
    const Qm1BoneWeight* w0 = Qm1PositionWeights(f, 0);
    EXPECT_FLOAT_EQ(w0[0].weight, 128.0f / 255.0f);
    // The last entry of a full list is not taken from the file: it gets what the others leave of
    // 255. The file says 64 here, but 255 - 128 = 127 is used, so the two weights add up to one.
    EXPECT_FLOAT_EQ(w0[1].weight, 127.0f / 255.0f);
    EXPECT_EQ(w0[1].bone, 1);
    const Qm1BoneWeight* w1 = Qm1PositionWeights(f, 1);
    EXPECT_FLOAT_EQ(w1[0].weight, 200.0f / 255.0f);       // a single weight keeps its value
    EXPECT_EQ(w1[1].weight, 0.0f);
    EXPECT_EQ(Qm1PositionWeights(f, 2)[0].weight, 1.0f);  // 255 is exactly one
    // Position 3 has an empty list, and its unused places read as weight 0 and not as leftover
    // memory.
    EXPECT_EQ(Qm1PositionWeights(f, 3)[0].weight, 0.0f);
    EXPECT_FLOAT_EQ(f.normals[2].normal.y, -1.0f);
    // The list vertex of position 0 carries both weights, bones turned into table positions.
    const auto* v0 = static_cast<const Qm1Skin4Vertex*>(m->lists[0].vertices);
    // The list's bone table is {1, 0}, so used bone 0 becomes table position 1 and used bone 1
    // becomes position 0.
    EXPECT_EQ(v0->bone[0], 1);
    EXPECT_EQ(v0->bone[1], 0);
    EXPECT_FLOAT_EQ(v0->weight[0] + v0->weight[1], 1.0f);
}

TEST(Qm1Reader, MissingNormalsAreRecomputedFromTheFaces) {
    std::vector<uint8_t> image = Build(SmallModel());
    // The weight flags have to stay as the writer set them, or the weights would be read with the
    // wrong width. The normals come last in the block, so leaving them unread does not move
    // anything else.
    Set16(image, FrameAt(image, 1) + QM1F_GEOMETRY_FLAGS, QM1_GEOM_WIDE_BONES | QM1_GEOM_WIDE_WEIGHTS);   // form 0
    ModelPtr m = ReadImage(image);
    ASSERT_TRUE(m);
    const Qm1Frame& f = m->frames[1];
    EXPECT_TRUE(f.runtimeFlags & QM1_FRAME_RUNTIME_RECOMPUTED_NORMALS);
    for (int i = 0; i < 4; ++i) {
        // The writer stored normals with z = -1, so +1 proves that these come from the faces and
        // are not the stored ones.
        EXPECT_FLOAT_EQ(f.normals[i].normal.z, 1.0f) << i;
        EXPECT_FLOAT_EQ(f.normals[i].normal.x, 0.0f) << i;
    }
    // The triangle list must carry the new normal too, which means the normals have to be worked
    // out before the list vertices are filled.
    const auto* v = static_cast<const Qm1Skin4Vertex*>(m->lists[0].vertices);
    EXPECT_FLOAT_EQ(v[2].normal.z, 1.0f);
}

// ============================================================================================
// mesh vertex blocks
// ============================================================================================
// A vertex block with shared colours, byte indices, one UV set and the given outline bits.
std::vector<uint8_t> ImageWithOutlineBits(uint8_t bits, bool withBits) {
    std::vector<uint8_t> image = Build(SmallModel());
    int32_t mesh = MeshAt(image);
    std::vector<uint8_t> block;
    // With shared colours the block holds one diffuse and one specular value for the whole mesh,
    // placed ahead of the indices.
    Put(block, 0x80112233u);
    Put(block, 0x01020304u);
    // The indices come as two runs of four bytes, one for positions and one for normals. Both
    // count 0 to 3, so every vertex keeps its own position and normal.
    for (int k = 0; k < 2; ++k)
        for (uint8_t i = 0; i < 4; ++i) Put(block, i);
    for (int i = 0; i < 8; ++i) Put(block, 0.25f);
    // One bit per vertex, so four vertices fit in one byte. It goes last and is written only
    // together with its flag, because the reader takes the block's layout from the flags alone.
    if (withBits) Put(block, bits);
    Set32(image, mesh + QM1M_VERTICES, AppendBlock(image, block));
    Set32(image, mesh + QM1M_VERTEX_FLAGS, 1 | (1 << QM1_VTX_NORMAL_WIDTH_SHIFT) | QM1_VTX_SHARED_COLOURS |
                                               (withBits ? QM1_VTX_OUTLINE_BITS : 0));
    return image;
}

TEST(Qm1Reader, SharedColoursAndOutlineBits) {
    // 0x05 sets bits 0 and 2, so vertices 0 and 2 lose their outline while 1 and 3 keep it.
    ModelPtr m = ReadImage(ImageWithOutlineBits(0x05, true));
    ASSERT_TRUE(m);
    const Qm1Mesh& mesh = m->meshes[0];
    const float expected[4] = {0.0f, 1.0f, 0.0f, 1.0f};   // a set bit means no outline
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Qm1Vertex(mesh, i)->diffuse, 0x80112233u);
        EXPECT_EQ(Qm1Vertex(mesh, i)->specular, 0x01020304u);
        EXPECT_EQ(Qm1Vertex(mesh, i)->outline, expected[i]) << i;
        EXPECT_FLOAT_EQ(Qm1VertexUv(mesh, i)[0], 0.25f);
    }
    // Only triangles whose three vertices all have an outline enter the outline list.
    ModelPtr third = ReadImage(ImageWithOutlineBits(0x08, true));
    ASSERT_TRUE(third);
    // 0x08 takes the outline from vertex 3 alone. The triangle that uses vertex 3 drops out, and
    // the one over vertices 0, 1 and 2 stays, which leaves three indices.
    ASSERT_EQ(third->lists[0].outlineIndexCount, 3);
    EXPECT_EQ(third->lists[0].outlineIndices[2], 2);
    // A mesh without the bits gets no outline at all. That differs from a stored byte of 0, where
    // every vertex would have one.
    ModelPtr none = ReadImage(ImageWithOutlineBits(0, false));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->lists[0].outlineIndexCount, 0);
}

// ============================================================================================
// animation keys
// ============================================================================================
TEST(Qm1Reader, ScaleHeaderDecodesOffsetAndFactor) {
    // In the offset byte, bit 7 means none, bit 6 a negative offset, bit 5 a negative exponent,
    // and the low bits are the power of ten: 0x41 is minus, power 1. In the factor byte the low
    // four bits are the digit, the next three the exponent and the top bit its sign: 0x93 is 3
    // with exponent -1.
    struct Case {
        uint8_t offsetByte, factorByte;
        float offset, factor;
    } cases[] = {
        {0x41, 0x25, -10.0f, 500.0f},   // -(10^1), 5 × 10^2
        {0x80, 0x01, 0.0f, 1.0f},       // bit 7: no offset
        {0x22, 0x93, 0.01f, 0.3f},      // 10^-2; 3 × 10^-1
        {0x00, 0xF7, 1.0f, 7e-7f},
    };
    for (const Case& c : cases) {
        float factor, offset;
        // The factor comes out first and the offset second, the reverse of the input bytes. Both
        // are float pointers, so the compiler would not notice a swap.
        Qm1DecodeScaleHeader(c.offsetByte, c.factorByte, &factor, &offset);
        EXPECT_FLOAT_EQ(offset, c.offset) << int(c.offsetByte);
        EXPECT_FLOAT_EQ(factor, c.factor) << int(c.factorByte);
    }
}

struct KeyCase {
    const char* name;
    int kind;
    int flags;
    // Writes the raw key block in file order. It has to agree with kind and flags, since the block
    // does not describe itself.
    std::function<void(std::vector<uint8_t>&)> data;
    int keyCount;
    // Compared only when times is empty.
    float start, step;
    std::vector<float> times;       // empty: evenly spaced
    // Only as many values as are listed here are compared, so a case may name just the first few.
    std::vector<float> firstValues;
};

TEST(Qm1Reader, KeyDataForms) {
    // Packed angles need no scale header: 0 to 65535 spans one full turn. Unsigned angles start at
    // 0, so 65535 gives 2 pi; signed angles start at -pi, so 0 gives -pi and 65535 gives 2 pi -
    // pi.
    const float pi = 3.1415927f;
    // A block holds the count, then the times or the start and step, then the values; what a flag
    // makes implicit is left out. A single key stores neither count nor time and reads as start 0
    // and step 1. Packed values have two scale bytes in front: 0x41 and 0x25 mean offset -10 and
    // factor 500, so 0, 1, 2, 3 become -10, 490, 990, 1490.
    const KeyCase cases[] = {
        {"single key", QM1_KEYS_VECTOR3, QM1_KEY_SINGLE, [](auto& b) { for (float v : {7.0f, 8.0f, 9.0f}) Put(b, v); },
         1, 0.0f, 1.0f, {}, {7, 8, 9}},
        {"even, start 0, uint16 step", QM1_KEYS_SCALAR, QM1_KEY_EVEN_TIMES | QM1_KEY_START_ZERO | QM1_KEY_STEP_UINT16,
         [](auto& b) { Put<int32_t>(b, 2); Put<uint16_t>(b, 5); Put(b, 1.5f); Put(b, 2.5f); }, 2, 0.0f, 5.0f, {}, {1.5f, 2.5f}},
        {"even, uint16 start, float step", QM1_KEYS_SCALAR, QM1_KEY_COUNT_BYTE | QM1_KEY_EVEN_TIMES | QM1_KEY_START_UINT16,
         [](auto& b) { Put<uint8_t>(b, 1); Put<uint16_t>(b, 3); Put(b, 0.5f); Put(b, 4.0f); }, 1, 3.0f, 0.5f, {}, {4.0f}},
        {"packed times", QM1_KEYS_SCALAR, QM1_KEY_COUNT_UINT16 | QM1_KEY_PACKED_TIMES,
         [](auto& b) { Put<uint16_t>(b, 2); Put<uint8_t>(b, 0x80); Put<uint8_t>(b, 0x12); Put<uint16_t>(b, 1); Put<uint16_t>(b, 3);
                       // These two floats are the values. The times before them have no offset
                       // (0x80) and the factor 2 * 10^1 (0x12), so the stored 1 and 3 become 20
                       // and 60.
                       Put(b, 0.0f); Put(b, 0.0f); }, 2, 0.0f, 1.0f, {20.0f, 60.0f}, {0.0f}},
        {"packed values", QM1_KEYS_QUATERNION, QM1_KEY_SINGLE | QM1_KEY_PACKED_VALUES,
         [](auto& b) { Put<uint8_t>(b, 0x41); Put<uint8_t>(b, 0x25); for (uint16_t u : {0, 1, 2, 3}) Put(b, u); },
         1, 0.0f, 1.0f, {}, {-10, 490, 990, 1490}},
        {"signed angles", QM1_KEYS_VECTOR3, QM1_KEY_SINGLE | QM1_KEY_PACKED_VALUES | QM1_KEY_SIGNED_ANGLES,
         [](auto& b) { for (uint16_t u : {0, 65535, 0}) Put(b, u); }, 1, 0.0f, 1.0f, {}, {-pi, 6.2831855f - pi, -pi}},
        {"unsigned angles", QM1_KEYS_SCALAR, QM1_KEY_SINGLE | QM1_KEY_PACKED_VALUES | QM1_KEY_UNSIGNED_ANGLES,
         [](auto& b) { Put<uint16_t>(b, 65535); }, 1, 0.0f, 1.0f, {}, {6.2831855f}},
    };
    for (const KeyCase& c : cases) {
        std::vector<uint8_t> image = Build(SmallModel());
        int32_t keySet = KeySetAt(image, 0);
        std::vector<uint8_t> block;
        c.data(block);
        // The kind is a single byte, so it is written as one; a wider write would also change the
        // fields next to it.
        image[keySet + QM1K_KIND] = static_cast<uint8_t>(c.kind);
        Set16(image, keySet + QM1K_FLAGS, static_cast<uint16_t>(c.flags));
        Set32(image, keySet + QM1K_DATA, AppendBlock(image, block));
        ModelPtr m = ReadImage(image);
        ASSERT_TRUE(m) << c.name;
        const Qm1KeySet& k = m->keySets[0];
        EXPECT_EQ(k.keyCount, c.keyCount) << c.name;
        if (c.times.empty()) {
            // Evenly spaced keys have no time array. Code that walks the keys has to test for null
            // and use startTime + i * timeStep instead.
            EXPECT_EQ(k.times, nullptr) << c.name;
            EXPECT_FLOAT_EQ(k.startTime, c.start) << c.name;
            EXPECT_FLOAT_EQ(k.timeStep, c.step) << c.name;
        } else {
            ASSERT_NE(k.times, nullptr) << c.name;
            for (size_t i = 0; i < c.times.size(); ++i) EXPECT_FLOAT_EQ(k.times[i], c.times[i]) << c.name;
        }
        for (size_t i = 0; i < c.firstValues.size(); ++i) EXPECT_FLOAT_EQ(k.values[i], c.firstValues[i]) << c.name << " " << i;
    }
}

TEST(Qm1Reader, ScaleTargetsAreEmptyWhenScaleIsIgnored) {
    std::vector<uint8_t> image = Build(SmallModel());   // key set 1 has target kind 6
    ModelPtr kept = ReadImage(image);
    ModelPtr ignored = ReadImage(image, QM1_READ_IGNORE_SCALE);
    ASSERT_TRUE(kept && ignored);
    EXPECT_EQ(kept->keySets[1].keyCount, 2);
    // The ignored key set keeps its place in the array with no keys, so indexes that refer to key
    // sets stay valid.
    EXPECT_EQ(ignored->keySets[1].keyCount, 0);
    EXPECT_EQ(ignored->keySets[0].keyCount, 2);
}

// ============================================================================================
// shapes, physics and bone users
// ============================================================================================
// SmallModel with one shape (two vertices of the quad) driven by key set 0, and a physics
// header with two rigid bodies and a joint between them.
std::vector<uint8_t> ImageWithShapesAndPhysics() {
    std::vector<uint8_t> image = Build(SmallModel());
    int32_t frame = FrameAt(image, 1), mesh = MeshAt(image);
    std::vector<uint8_t> vertices;
    // Each entry is a vertex number followed by a position and a normal, 4 + 24 = 28 bytes, which
    // is the entry size written into the shape header below.
    for (int32_t v : {1, 3}) {
        Put(vertices, v);
        for (float f : {0.0f, 0.5f, 0.0f, 0.0f, 0.0f, 1.0f}) Put(vertices, f);
    }
    int32_t vertexAt = AppendBlock(image, vertices);
    // The new records start out as zero bytes, so index 0 and an empty link to a next record need
    // no line of their own. Only fields that differ from zero are set.
    int32_t shapeMesh = AppendBlock(image, std::vector<uint8_t>(QM1_SHAPE_MESH_SIZE));
    Set32(image, shapeMesh + QM1SM_MESH, mesh);
    Set32(image, shapeMesh + QM1SM_VERTEX_COUNT, 2);
    Set32(image, shapeMesh + QM1SM_VERTICES, vertexAt);
    int32_t shape = AppendBlock(image, std::vector<uint8_t>(QM1_SHAPE_SIZE));
    // References between records are file offsets, so a record has to be appended before another
    // one can point to it. That is why the shape is built from its vertices upward.
    Set32(image, shape + QM1S_FRAME, frame);
    Set32(image, shape + QM1S_KEPT, 5);
    Set32(image, shape + QM1S_MESH_FIRST, shapeMesh);
    int32_t header = AppendBlock(image, std::vector<uint8_t>(QM1_SHAPE_HEADER_SIZE));
    Set32(image, header + QM1SH_COUNT, 1);
    Set32(image, header + QM1SH_FIRST, shape);
    Set32(image, header + QM1SH_MESH_COUNT, 1);
    Set32(image, header + QM1SH_MESH_FIRST, shapeMesh);
    Set32(image, header + QM1SH_TOTAL_VERTICES, 2);
    Set32(image, header + QM1SH_ENTRY_SIZE, 28);
    Set32(image, header + QM1SH_KEPT_48 + 12, 4);
    Set32(image, QM1H_SHAPE_HEADER, header);
    std::vector<uint8_t> pair;
    // A frame's shapes are stored as a count followed by that many shape offsets.
    Put<int32_t>(pair, 1);
    Put<int32_t>(pair, shape);
    Set32(image, frame + QM1F_SHAPES, AppendBlock(image, pair));
    // Key set 0 now targets shape 0: its data starts with the shape number.
    std::vector<uint8_t> keys;
    // After the shape number the block goes on as usual: a count of 1, the time 0.5 and the value
    // 0.25. The key set's flags are left alone, so the count is a full int32 and the time a float.
    Put<uint16_t>(keys, 0);
    Put<int32_t>(keys, 1);
    Put(keys, 0.5f);
    Put(keys, 0.25f);
    image[KeySetAt(image, 0) + QM1K_TARGET] = QM1_TARGET_SHAPE;
    image[KeySetAt(image, 0) + QM1K_KIND] = QM1_KEYS_SCALAR;
    Set32(image, KeySetAt(image, 0) + QM1K_DATA, AppendBlock(image, keys));

    int32_t body0 = AppendBlock(image, std::vector<uint8_t>(QM1_RIGID_BODY_SIZE));
    int32_t body1 = AppendBlock(image, std::vector<uint8_t>(QM1_RIGID_BODY_SIZE));
    // Links body 1 behind body 0. Its index must then be set to 1, as it would otherwise claim to
    // be record 0 again.
    Set32(image, body0 + 4, body1);
    Set32(image, body1 + QM1RB_INDEX, 1);
    Set32(image, body0 + QM1RB_FRAME, frame);
    // Byte 28 is the eighth float, read back as floatsB[7].
    Set32(image, body1 + QM1RB_FLOATS_B + 28, 0x40400000);    // 3.0f
    int32_t joint = AppendBlock(image, std::vector<uint8_t>(QM1_JOINT_SIZE));
    // The joint names the bodies in reverse order, so a reader that numbered them as they come,
    // and did not look the offsets up, would fail.
    Set32(image, joint + QM1J_BODIES, body1);
    Set32(image, joint + QM1J_BODIES + 4, body0);
    // Vector 7 starts at 7 * 12 bytes and its z is 8 bytes further on.
    Set32(image, joint + QM1J_VECTORS + 7 * 12 + 8, 0x40800000);  // 4.0f
    int32_t physics = AppendBlock(image, std::vector<uint8_t>(QM1_PHYSICS_HEADER_SIZE));
    Set32(image, physics + QM1PH_KEPT, 9);
    Set32(image, physics + QM1PH_BODY_COUNT, 2);
    Set32(image, physics + QM1PH_BODY_FIRST, body0);
    Set32(image, physics + QM1PH_JOINT_COUNT, 1);
    Set32(image, physics + QM1PH_JOINT_FIRST, joint);
    Set32(image, QM1H_PHYSICS_HEADER, physics);
    return image;
}

TEST(Qm1Reader, ShapesAndPhysicsRecords) {
    std::vector<uint8_t> image = ImageWithShapesAndPhysics();
    ModelPtr m = ReadImage(image);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->shapeCount, 1);
    EXPECT_EQ(m->shapes[0].frame, 1);
    EXPECT_EQ(m->shapes[0].kept, 5);
    EXPECT_EQ(m->shapes[0].firstShapeMesh, 0);
    ASSERT_EQ(m->shapeMeshCount, 1);
    EXPECT_EQ(m->shapeMeshes[0].mesh, 0);
    ASSERT_EQ(m->shapeMeshes[0].vertexCount, 2);
    EXPECT_EQ(m->shapeMeshes[0].vertices[1].meshVertex, 3);
    EXPECT_FLOAT_EQ(m->shapeMeshes[0].vertices[1].position.y, 0.5f);
    EXPECT_FLOAT_EQ(m->shapeMeshes[0].vertices[1].normal.z, 1.0f);
    // The word at position 3 counted from QM1SH_KEPT_48 arrives one place later, as shapeKept[4].
    EXPECT_EQ(m->shapeKept[4], 4);
    EXPECT_EQ(m->frames[1].shapeCount, 1);
    EXPECT_EQ(m->frames[1].firstShape, 0);
    EXPECT_EQ(m->keySets[0].targetIndex, 0);
    EXPECT_EQ(m->keySets[0].keyCount, 1);
    EXPECT_FLOAT_EQ(m->keySets[0].values[0], 0.25f);

    ASSERT_EQ(m->hasPhysics, 1);
    EXPECT_EQ(m->physicsKept, 9);
    ASSERT_EQ(m->rigidBodyCount, 2);
    EXPECT_EQ(m->rigidBodies[0].frame, 1);
    // Body 1 has no frame offset; zero reads as -1 and is not an error, unlike the material of a
    // mesh.
    EXPECT_EQ(m->rigidBodies[1].frame, -1);
    EXPECT_FLOAT_EQ(m->rigidBodies[1].floatsB[7], 3.0f);
    ASSERT_EQ(m->jointCount, 1);
    EXPECT_EQ(m->joints[0].bodies[0], 1);
    EXPECT_EQ(m->joints[0].bodies[1], 0);
    EXPECT_FLOAT_EQ(m->joints[0].vectors[7].z, 4.0f);

    // The option leaves the physics out altogether: the counts are zero as well as hasPhysics.
    ModelPtr noPhysics = ReadImage(image, QM1_READ_NO_PHYSICS);
    ASSERT_TRUE(noPhysics);
    EXPECT_EQ(noPhysics->hasPhysics, 0);
    EXPECT_EQ(noPhysics->rigidBodyCount, 0);

    // The same records, damaged.
    const struct {
        const char* name;
        // Each damage follows the offsets from the header down to the field it changes. The case
        // that starts the vertices 30 bytes before the end leaves room for one entry of 28 bytes
        // but not for the two that are counted, so checking the first entry alone would not catch
        // it.
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* expected;
    } cases[] = {
        {"shape vertex index", [](auto& i) { Set32(i, Get32(i, Get32(i, Get32(i, QM1H_SHAPE_HEADER) + QM1SH_MESH_FIRST) + QM1SM_VERTICES), 9); }, "shape vertex 9"},
        {"shape vertices past the end", [](auto& i) { Set32(i, Get32(i, Get32(i, QM1H_SHAPE_HEADER) + QM1SH_MESH_FIRST) + QM1SM_VERTICES, static_cast<int32_t>(i.size()) - 30); }, "outside the file"},
        {"joint body is a frame", [](auto& i) { Set32(i, Get32(i, Get32(i, QM1H_PHYSICS_HEADER) + QM1PH_JOINT_FIRST) + QM1J_BODIES, FrameAt(i, 0)); }, "joint body"},
        {"key set shape number", [](auto& i) { Set16(i, Get32(i, KeySetAt(i, 0) + QM1K_DATA), 1); }, "key set shape 1"},
        {"shape entry size", [](auto& i) { Set32(i, Get32(i, QM1H_SHAPE_HEADER) + QM1SH_ENTRY_SIZE, 4); }, "vertices of 4 bytes"},
        {"frame shape run", [](auto& i) { Set32(i, Get32(i, FrameAt(i, 1) + QM1F_SHAPES), 2); }, "frame shapes"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> damaged = image;
        c.damage(damaged);
        std::string log;
        EXPECT_FALSE(ReadLogged(damaged, &log)) << c.name;
        EXPECT_NE(log.find(c.expected), std::string::npos) << c.name << ": " << log;
    }
}

TEST(Qm1Reader, BoneUsersAreBuiltFromTheFramesWhenTheFileHasNone) {
    std::vector<uint8_t> image = Build(SmallModel());
    ModelPtr fromTable = ReadImage(image);
    // A user offset of zero means the file holds no user table. The counts stay, because the
    // reader still compares them with what the frames yield.
    for (int b = 0; b < 2; ++b) Set32(image, Get32(image, QM1H_SKIN_BONE_FIRST) + b * QM1_SKIN_BONE_SIZE + QM1B_USER_OFFSET, 0);
    ModelPtr built = ReadImage(image);
    ASSERT_TRUE(fromTable && built);
    for (int b = 0; b < 2; ++b) {
        const Qm1SkinBone& x = fromTable->skinBones[b];
        const Qm1SkinBone& y = built->skinBones[b];
        ASSERT_EQ(x.userCount, y.userCount) << b;
        for (int u = 0; u < x.userCount; ++u) {
            // Each side is read through its own firstUser: the runs must hold the same users in
            // the same order, but may begin at different places.
            EXPECT_EQ(fromTable->boneUsers[x.firstUser + u].frame, built->boneUsers[y.firstUser + u].frame);
            EXPECT_EQ(fromTable->boneUsers[x.firstUser + u].slot, built->boneUsers[y.firstUser + u].slot);
        }
    }
    // A bone that counts fewer users than the frames give it is refused.
    Set32(image, Get32(image, QM1H_SKIN_BONE_FIRST) + QM1B_USER_COUNT, 0);
    std::string log;
    EXPECT_FALSE(ReadLogged(image, &log));
    EXPECT_NE(log.find("more users than it counts"), std::string::npos) << log;
}

// ============================================================================================
// names
// ============================================================================================
TEST(Qm1Reader, NamesInUtf8AndShiftJisGiveBothForms) {
    for (bool shiftJis : {false, true}) {
        qm1w::Model model = SmallModel();
        model.shiftJisNames = shiftJis;
        model.frames[0].name = "ルート";
        model.frames[1].name = "ｶﾅ体";       // half-width katakana: one Shift-JIS byte, three UTF-8 bytes
        std::vector<uint8_t> image = Build(model);
        // Makes sure the writer really used the encoding asked for; otherwise both passes could
        // test the same one.
        EXPECT_EQ(image[QM1H_STRING_ENCODING], shiftJis ? QM1_STRINGS_SHIFTJIS : QM1_STRINGS_UTF8);
        ModelPtr m = ReadImage(image);
        ASSERT_TRUE(m);
        // The wide form must be the same whichever encoding the file uses. "ｶﾅ体" takes four bytes
        // in Shift-JIS and nine in UTF-8, so a length carried over from one to the other would
        // show.
        EXPECT_EQ(std::u16string(m->frames[0].name.wide), u"ルート") << shiftJis;
        EXPECT_EQ(std::u16string(m->frames[1].name.wide), u"ｶﾅ体") << shiftJis;
        // The narrow form is in the engine's narrow format (UTF-8 on this platform).
        ASSERT_EQ(GetDefaultNarrowCharCodeFormat(), CHARCODE_UTF8);
        EXPECT_STREQ(m->frames[1].name.narrow, "ｶﾅ体") << shiftJis;
    }
    qm1w::Model model = SmallModel();
    model.shiftJisNames = true;
    // Shift-JIS has no code for the emoji. The writer has to give up with an empty image and a
    // message, not put some other character in its place.
    model.frames[0].name = "smile 😀";
    std::string error;
    EXPECT_TRUE(qm1w::BuildImage(model, &error).empty());
    EXPECT_NE(error.find("Shift-JIS"), std::string::npos);
}

// ============================================================================================
// damaged files
// ============================================================================================
struct BadCase {
    const char* name;
    // Gets a copy of the good image and finds its target through the image's own offsets, so the
    // cases survive a change in the writer's layout.
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* expected;   // in the log line
};

TEST(Qm1Reader, DamagedFilesAreRefusedWithTheirReason) {
    // The triangle index case adds up the list's data block: 2 bytes, two bone slots of 2 bytes, 4
    // bytes, and then one-byte indices, where + 5 is the last of the six. It becomes 7 although
    // there are four vertices. The weight case uses + 48 because four positions of 12 bytes come
    // before the first bone number.
    const BadCase cases[] = {
        // offsets past the image
        {"frame list past the end", [](auto& i) { Set32(i, QM1H_FRAME_FIRST, static_cast<int32_t>(i.size()) + 64); }, "outside the file"},
        {"geometry past the end", [](auto& i) { Set32(i, FrameAt(i, 1) + QM1F_GEOMETRY, static_cast<int32_t>(i.size()) - 8); }, "run past the file"},
        {"key data past the end", [](auto& i) { Set32(i, KeySetAt(i, 0) + QM1K_DATA, static_cast<int32_t>(i.size()) - 2); }, "past the file"},
        {"negative string table", [](auto& i) { Set32(i, QM1H_STRING_TABLE_OFFSET, -16); }, "string table"},
        {"change fill outside its block", [](auto& i) { Set32(i, FrameAt(i, 0) + QM1F_MATRIX_CHANGE + 4, 8); }, "outside their block"},
        {"physics header past the end", [](auto& i) { Set32(i, QM1H_PHYSICS_HEADER, static_cast<int32_t>(i.size())); }, "physics header"},
        // indices out of range
        {"mesh vertex uses a missing position", [](auto& i) { Set32(i, FrameAt(i, 1) + QM1F_POSITION_COUNT, 2); }, "uses position"},
        {"skin bone frame", [](auto& i) { Set32(i, Get32(i, QM1H_SKIN_BONE_FIRST) + QM1B_FRAME, 9); }, "skin bone frame 9"},
        {"triangle index", [](auto& i) { i[Get32(i, RecordAt(i, QM1H_TRIANGLE_LIST_FIRST, 0) + QM1TL_DATA) + 2 + 4 + 4 + 5] = 7; }, "index 7"},
        {"list bone slot", [](auto& i) { Set16(i, Get32(i, RecordAt(i, QM1H_TRIANGLE_LIST_FIRST, 0) + QM1TL_DATA) + 2, 5); }, "bone slot 5"},
        {"weight bone number", [](auto& i) { Set16(i, Get32(i, FrameAt(i, 1) + QM1F_GEOMETRY) + 48, 3); }, "names bone 3"},
        {"material texture", [](auto& i) { Set32(i, RecordAt(i, QM1H_MATERIAL_FIRST, 0) + QM1MT_LAYER_GROUPS + 4, 4); }, "material texture 4"},
        {"animation frame", [](auto& i) { Set32(i, Get32(i, QM1H_ANIMATION_FIRST) + QM1A_FRAME, 2); }, "animation frame 2"},
        {"record index", [](auto& i) { Set32(i, MeshAt(i) + QM1M_INDEX, 3); }, "index 3 is out of range"},
        {"parent after its child", [](auto& i) { Set32(i, FrameAt(i, 0) + QM1F_PARENT, FrameAt(i, 1)); }, "does not come before"},
        // references that are not records of their list
        {"mesh frame into the middle of a record", [](auto& i) { Set32(i, MeshAt(i) + QM1M_FRAME, FrameAt(i, 1) + 4); }, "not one of its records"},
        {"mesh without a material", [](auto& i) { Set32(i, MeshAt(i) + QM1M_MATERIAL, 0); }, "mesh material refers to 0x0"},
        {"mesh frame is a material", [](auto& i) { Set32(i, MeshAt(i) + QM1M_FRAME, RecordAt(i, QM1H_MATERIAL_FIRST, 0)); }, "not one of its records"},
        {"skin-bone reference not on a record", [](auto& i) { Set32(i, Get32(i, QM1H_BONE_REF_OFFSET), Get32(i, QM1H_SKIN_BONE_FIRST) + 2); }, "skin-bone reference"},
        {"animation set of an animation", [](auto& i) { Set32(i, Get32(i, QM1H_ANIMATION_FIRST) + QM1A_SET, 4); }, "animation set"},
        // counts that overflow or do not fit
        {"mesh count", [](auto& i) { Set32(i, QM1H_MESH_COUNT, 0x7FFFFFFF); }, "does not fit"},
        {"negative frame count", [](auto& i) { Set32(i, QM1H_FRAME_COUNT, -1); }, "does not fit"},
        {"key set count", [](auto& i) { Set32(i, QM1H_KEY_SET_COUNT, 0x7FFFFFFF); }, "do not fit"},
        {"skin bone count", [](auto& i) { Set32(i, QM1H_SKIN_BONE_COUNT, 0x7FFFFFF0); }, "do not fit"},
        {"string table size", [](auto& i) { Set32(i, QM1H_STRING_TABLE_SIZE, 0x7FFFFFFF); }, "string table"},
        {"normals nobody could store", [](auto& i) {
             // The flags below say that no normals are stored, so the length of the file puts no
             // limit on their number. The count has to be stopped by the memory it would take.
             Set32(i, FrameAt(i, 1) + QM1F_NORMAL_COUNT, 0x7FFFFFFF);
             Set16(i, FrameAt(i, 1) + QM1F_GEOMETRY_FLAGS, QM1_GEOM_NO_WEIGHTS); }, "more memory"},
        {"key count", [](auto& i) { Set32(i, Get32(i, KeySetAt(i, 0) + QM1K_DATA), 0x40000000); }, "run past the file"},
        {"used bones past the table", [](auto& i) { Set32(i, FrameAt(i, 1) + QM1F_USED_BONE_COUNT, 3); }, "used bones"},
        {"mesh list run", [](auto& i) { Set32(i, MeshAt(i) + QM1M_LIST_COUNT, 2); }, "mesh triangle lists"},
        // loops
        {"frame list loops", [](auto& i) { Set32(i, FrameAt(i, 0) + 4, FrameAt(i, 0)); }, "appears twice"},
        {"sibling list loops", [](auto& i) { Set32(i, FrameAt(i, 1) + QM1F_NEXT_SIBLING, FrameAt(i, 1)); }, "proper list"},
        // strings
        {"unterminated string", [](auto& i) { i[Get32(i, QM1H_STRING_TABLE_OFFSET) + Get32(i, QM1H_STRING_TABLE_SIZE) - 1] = 'x'; }, "no terminator"},
        {"string past the table", [](auto& i) { Set32(i, FrameAt(i, 0) + QM1F_NAME, Get32(i, QM1H_STRING_TABLE_SIZE)); }, "outside the string table"},
        {"unknown string encoding", [](auto& i) { i[QM1H_STRING_ENCODING] = 2; }, "encoding"},
        // key forms the format does not define
        {"packed matrix keys", [](auto& i) { i[KeySetAt(i, 0) + QM1K_KIND] = QM1_KEYS_MATRIX; Set16(i, KeySetAt(i, 0) + QM1K_FLAGS, QM1_KEY_PACKED_VALUES); }, "packed"},
        {"bad list kind", [](auto& i) { Set16(i, RecordAt(i, QM1H_TRIANGLE_LIST_FIRST, 0) + QM1TL_KIND, 4); }, "kind 4"},
    };
    const std::vector<uint8_t> good = Build(SmallModel());
    std::string log;
    // The undamaged image has to read first; if it did not, the refusals below would prove
    // nothing.
    ASSERT_TRUE(ReadLogged(good, &log)) << log;
    for (const BadCase& c : cases) {
        std::vector<uint8_t> image = good;
        c.damage(image);
        EXPECT_FALSE(ReadLogged(image, &log)) << c.name;
        EXPECT_NE(log.find("QM1 LoadModel Error : "), std::string::npos) << c.name << ": " << log;
        // The reason is compared as well, because a case refused by some other check would
        // otherwise pass without testing its own.
        EXPECT_NE(log.find(c.expected), std::string::npos) << c.name << ": " << log;
    }
}

TEST(Qm1Reader, TexturesListedTwiceAreALoop) {
    qm1w::Model model = SmallModel();
    // The small model has one texture. The second one makes a list of two, so the link in the
    // first record is a step the reader has to take.
    model.textures.push_back({"b.png", "b.png", "", 1, 1, 1});
    std::vector<uint8_t> image = Build(model);
    int32_t first = RecordAt(image, QM1H_TEXTURE_FIRST, 0);
    // The first texture now names itself as the next, so the count is still met but the second
    // record is never reached.
    Set32(image, first + 4, first);
    std::string log;
    EXPECT_FALSE(ReadLogged(image, &log));
    EXPECT_NE(log.find("visits a record twice"), std::string::npos) << log;
}

TEST(Qm1Reader, TextureLoaderFailureAbortsTheRead) {
    std::vector<uint8_t> image = Build(SmallModel());
    int calls = 0;
    // The callback has to be a lambda without captures to fit a plain function pointer, so the
    // counter travels through the user pointer. The count is above 0 from the first call on, so
    // that call already answers -1.
    Qm1ReadOptions options{0, [](void* user, const Qm1Texture*, int) { return ++*static_cast<int*>(user) > 0 ? -1 : 0; }, &calls};
    Qm1Model* model = nullptr;
    qvtest::LogCapture capture;
    OpenLogFile();
    EXPECT_EQ(ReadQm1DecodedImage(image.data(), image.size(), &options, &model), -1);
    CloseLogFile();
    // A failed read must leave the caller's pointer null, so that there is no half-built model to
    // use or free.
    EXPECT_EQ(model, nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_NE(capture.Text().find("QM1 LoadModel Error : Txture Load Error : face.png"), std::string::npos) << capture.Text();
}

}  // namespace

// ============================================================================================
// the fuzz target's seeds, among them images that once crashed the reader
// ============================================================================================
// Every seed reads (or is refused) as the fuzz target reads it, with and without the options;
// seeds named "damaged-..." were faults once found and must be refused or read without harm.
TEST(Qm1Reader, FuzzSeedsReadWithoutFault) {
    const std::string directory = qvtest::SourceFile("fuzz/seeds/fuzz_qm1");
    DIR* dir = opendir(directory.c_str());
    // A missing directory has to fail the test, as it would otherwise pass without having read a
    // seed.
    ASSERT_NE(dir, nullptr) << directory;
    int files = 0;
    while (dirent* entry = readdir(dir)) {
        // Passes over "." and "..", which readdir also lists, and any hidden files.
        if (entry->d_name[0] == '.') continue;
        const std::string path = directory + "/" + entry->d_name;
        FILE* file = std::fopen(path.c_str(), "rb");
        ASSERT_NE(file, nullptr) << path;
        std::vector<uint8_t> bytes;
        // The character is kept as an int, because a byte of 0xFF would look like the end of the
        // file in a signed char.
        for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) bytes.push_back(static_cast<uint8_t>(c));
        std::fclose(file);
        ++files;
        for (int flags : {0, QM1_READ_IGNORE_SCALE | QM1_READ_NO_PHYSICS | QM1_READ_RECOMPUTE_NORMALS}) {
            Qm1ReadOptions options{flags, nullptr, nullptr};
            // Set to null on every pass. After a refused read the pointer would otherwise still be
            // the model of the pass before, and that one would be freed twice.
            Qm1Model* model = nullptr;
            // A seed with the tag takes the whole path through the stream decoder. Any other seed
            // is treated as a decoded image without its first four bytes.
            if (IsQm1File(bytes.data(), bytes.size())) {
                ReadQm1Image(bytes.data(), bytes.size(), &options, &model);
            } else {
                // Four zero bytes go in front, so byte 0 of the seed becomes byte 4 of the image.
                // Offsets stored in such a seed count from the image's start and are therefore 4
                // higher than the position in the seed file.
                std::vector<uint8_t> image(bytes.size() + 4, 0);
                std::memcpy(image.data() + 4, bytes.data(), bytes.size());
                ReadQm1DecodedImage(image.data(), image.size(), &options, &model);
            }
            FreeQm1Model(model);
        }
    }
    closedir(dir);
    // An empty directory would otherwise count as a success.
    EXPECT_GT(files, 0);
}
