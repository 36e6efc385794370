// Lays a model description out as a QM1 image: the header, every record kind as a linked list
// or a back-to-back table, the data blocks they point at and one string table.
#include "tools/qm1conv/QvQm1Writer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

#include "engine/char/QvChar.h"
#include "engine/model/QvQm1Format.h"

namespace qm1w {
namespace {

// ============================================================================================
// image buffer
// ============================================================================================
struct Image {
    std::vector<uint8_t> bytes;

    // Pads to a 4-byte boundary before the new range, not after it, so a 10-byte image hands out
    // offset 12 and may itself end unaligned. The range is zero-filled, which is why the writers
    // below can skip any field whose value is zero. A size of 0 still returns the current aligned
    // end, so callers write 0 themselves for empty tables.
    int32_t Reserve(size_t size) {
        Align();
        size_t at = bytes.size();
        bytes.resize(at + size, 0);
        return static_cast<int32_t>(at);
    }
    // The data must not point into `bytes`, because Reserve may reallocate it before the copy.
    int32_t Append(const void* data, size_t size) {
        int32_t at = Reserve(size);
        // An empty vector's data() may be null, and memcpy must not be given a null pointer even
        // for zero bytes.
        if (size) std::memcpy(bytes.data() + at, data, size);
        return at;
    }
    void Align() {
        while (bytes.size() % 4) bytes.push_back(0);
    }
    // These setters patch bytes that are already reserved: they neither grow the image nor check
    // bounds. They take offsets rather than pointers because each Reserve can move the buffer.
    // memcpy keeps the machine's byte order and allows any alignment.
    void I32(int64_t at, int32_t v) { std::memcpy(bytes.data() + at, &v, 4); }
    void U16(int64_t at, uint16_t v) { std::memcpy(bytes.data() + at, &v, 2); }
    void U8(int64_t at, uint8_t v) { bytes[at] = v; }
    void F32(int64_t at, float v) { std::memcpy(bytes.data() + at, &v, 4); }
    void Vec(int64_t at, const Vector3& v) {
        F32(at, v.x);
        F32(at + 4, v.y);
        F32(at + 8, v.z);
    }
    void Color(int64_t at, const Qm1Color& c) {
        F32(at, c.r);
        F32(at + 4, c.g);
        F32(at + 8, c.b);
        F32(at + 12, c.a);
    }
};

// A growing data block appended to the image in one piece.
struct Block {
    std::vector<uint8_t> bytes;
    // Copies the raw bytes of a trivially copyable value with no padding between values. The width
    // comes from the deduced type, so where the format fixes a width the callers name it, as in
    // Put<uint16_t>.
    template <typename T>
    void Put(T v) {
        size_t at = bytes.size();
        bytes.resize(at + sizeof(T));
        std::memcpy(bytes.data() + at, &v, sizeof(T));
    }
};

// The string table under construction. Offsets it returns count from the start of the table, not
// of the image; the header gives the table's own place. With `shiftJis` set, the table holds
// converted bytes while `seen` is still keyed by the UTF-8 name.
struct Strings {
    bool shiftJis = false;
    std::vector<uint8_t> table{0};      // offset 0 is the empty string
    std::map<std::string, int32_t> seen;
    // Keeps the first conversion failure only. Add still returns an offset after a failure, so
    // BuildImage has to look here once all names have been added.
    std::string error;

    // Equal names share one entry. In a fresh table "a" lands at 1 and takes two bytes with its
    // terminator, "bc" then lands at 3, and a second "a" returns 1 again.
    int32_t Add(const std::string& utf8) {
        if (utf8.empty()) return 0;
        auto found = seen.find(utf8);
        if (found != seen.end()) return found->second;
        std::string stored = utf8;
        if (shiftJis) {
            // Two output bytes per UTF-8 byte plus spare room for the terminator; the count
            // returned includes that terminator, so one is taken off below.
            std::vector<char> out(utf8.size() * 2 + 2);
            size_t written = ConvertString(utf8.c_str(), -1, CHARCODE_UTF8, out.data(), out.size(), CHARCODE_SHIFTJIS);
            stored.assign(out.data(), written ? written - 1 : 0);
            // A name that does not survive the round trip holds characters code page 932 lacks.
            std::vector<char> back(stored.size() * 3 + 2);
            // `back` starts zeroed, so if this conversion writes nothing the comparison sees an
            // empty string and reports the name as unwritable.
            ConvertString(stored.c_str(), -1, CHARCODE_SHIFTJIS, back.data(), back.size(), CHARCODE_UTF8);
            if (utf8 != back.data() && error.empty()) error = "the name \"" + utf8 + "\" cannot be written in Shift-JIS";
        }
        int32_t at = static_cast<int32_t>(table.size());
        table.insert(table.end(), stored.begin(), stored.end());
        table.push_back(0);
        seen.emplace(utf8, at);
        return at;
    }
};

// Codes 1, 2 and 3 stand for 1, 2 and 4 bytes, as PutIndex writes them. WriteMesh passes a count
// rather than the highest index, so 255 positions give code 1 but 256 give code 2, although index
// 255 would still fit a byte.
int WidthCode(uint64_t maxValue) { return maxValue <= 0xFF ? 1 : maxValue <= 0xFFFF ? 2 : 3; }
// The caller must have picked a code wide enough for v, since the casts silently drop high bits.
void PutIndex(Block& b, int code, uint32_t v) {
    if (code == 1) b.Put<uint8_t>(static_cast<uint8_t>(v));
    else if (code == 2) b.Put<uint16_t>(static_cast<uint16_t>(v));
    else b.Put<uint32_t>(v);
}

// Change bits: bit 0 is the model; matrix bits give frame i bit i + 1; draw bits also give mesh j
// bit frameCount + 1 + j. A frame's fill words cover its subtree (contiguous, parent first).
struct ChangeBits {
    std::vector<uint32_t> words;    // the fill words of every frame, back to back
};
// `run` holds only the words from `firstWord` on. With firstWord 1, bit 40 lies in word 40 / 32 =
// 1, so it sets bit 8 of run[0].
void SetBit(std::vector<uint32_t>& run, int firstWord, int bit) { run[bit / 32 - firstWord] |= 1u << (bit % 32); }

// Returns the first problem found, or an empty string. The builder indexes its arrays without
// testing, so it relies on the relations checked here, and several limits come from the width of
// the field that later stores the value.
std::string Check(const Model& m) {
    int frames = static_cast<int>(m.frames.size());
    for (int i = 0; i < frames; ++i) {
        const Frame& f = m.frames[i];
        // A parent must have a smaller index than its child, which also rules out a frame being
        // its own parent and any cycle. PlaceChangeBits needs this to settle subtrees in one
        // backward pass. A negative parent marks a top frame.
        if (f.parent >= i) return "frame " + std::to_string(i) + " comes before its parent";
        if (!f.weights.empty() && f.weights.size() != f.positions.size()) return "frame " + f.name + ": weights per position";
        for (int b : f.usedBones)
            if (b < 0 || b >= static_cast<int>(m.skinBones.size())) return "frame " + f.name + ": bad skin bone";
        for (const auto& w : f.weights) {
            if (w.size() > 256) return "frame " + f.name + ": a vertex has more than 256 bone weights";
            // A weight names a slot in its own frame's `usedBones`, not an index into the model's
            // skin bones.
            for (const auto& bw : w)
                if (bw.bone < 0 || bw.bone >= static_cast<int>(f.usedBones.size())) return "frame " + f.name + ": bad bone weight";
        }
        // Slots are written as uint16 and 0xFFFF ends a short weight list, so the highest slot
        // allowed here, 0xFFFD, cannot be taken for the terminator.
        if (f.usedBones.size() > 0xFFFE) return "frame " + f.name + ": more than 65534 bones";
        // Tangents and binormals come together or not at all, one pair per normal, because
        // WriteFrameGeometry interleaves the three by the same index.
        if (f.tangents.size() != f.binormals.size() || (!f.tangents.empty() && f.tangents.size() != f.normals.size()))
            return "frame " + f.name + ": tangents and binormals per normal";
    }
    int lastFrame = -1;
    for (const Mesh& mesh : m.meshes) {
        // Frame order makes the meshes of one frame a single run, which the frame record describes
        // by a first mesh and a count. It also makes the meshes of a subtree one run of draw bits.
        if (mesh.frame < lastFrame || mesh.frame >= frames) return "meshes are not in frame order";
        lastFrame = mesh.frame;
        if (mesh.material < 0 || mesh.material >= static_cast<int>(m.materials.size())) return "a mesh has no such material";
        // The set count is stored in one byte.
        if (mesh.uvSets > 255) return "a mesh has more than 255 texture-coordinate sets";
        const Frame& f = m.frames[mesh.frame];
        // Positions and normals are indices into the arrays of the mesh's frame. `uv` is flat with
        // two floats per set, so a vertex of a mesh with 3 sets must carry exactly 6.
        for (const Vertex& v : mesh.vertices)
            if (v.position < 0 || v.position >= static_cast<int>(f.positions.size()) || v.normal < 0 ||
                v.normal >= static_cast<int>(f.normals.size()) || v.uv.size() != static_cast<size_t>(mesh.uvSets) * 2)
                return "a mesh vertex refers outside its frame";
        for (const TriangleList& l : mesh.lists) {
            // Both counts are stored as uint16, so one list holds at most 65535 / 3 = 21845
            // triangles. Larger meshes must be split into several lists by whoever fills the
            // model.
            if (l.vertexRefs.size() > 0xFFFF || l.indices.size() > 0xFFFF || l.indices.size() % 3)
                return "a triangle list holds too many vertices or indices";
            if (l.bones.size() > 256) return "a triangle list's bone table has more than 256 bones";
            // Two levels of indexing: a triangle index picks an entry of the list's `vertexRefs`,
            // and that entry picks a vertex of the mesh.
            for (int ref : l.vertexRefs)
                if (ref < 0 || ref >= static_cast<int>(mesh.vertices.size())) return "a triangle list refers outside its mesh";
            for (uint16_t index : l.indices)
                if (index >= l.vertexRefs.size()) return "a triangle index is out of range";
        }
    }
    lastFrame = -1;
    for (const SkinBone& b : m.skinBones) {
        // Same reason as for meshes: a frame record gives its own skin bones as a first bone and a
        // count.
        if (b.frame < lastFrame || b.frame >= frames) return "skin bones are not in frame order";
        lastFrame = b.frame;
    }
    const int textures = static_cast<int>(m.textures.size());
    // For these four fields a negative index means no texture, so only the upper bound is tested.
    for (const Material& mt : m.materials) {
        if (mt.texture >= textures || mt.toonTexture[0] >= textures || mt.toonTexture[1] >= textures ||
            mt.sphereTexture >= textures)
            return "a material has no such texture";
        // WriteMaterials puts `texture` in front of `moreDiffuse`, so 7 extra layers make a group
        // of 8 like the other two. Extra layers without a main texture are refused because the
        // first of them would slide into the main texture's place.
        if (mt.moreDiffuse.size() > 7 || mt.secondGroup.size() > 8 || mt.normalMaps.size() > 8 ||
            (!mt.moreDiffuse.empty() && mt.texture < 0))
            return "a material's layer groups hold too many layers";
        // A layer, unlike the optional fields above, must name an existing texture.
        for (const auto* group : {&mt.moreDiffuse, &mt.secondGroup, &mt.normalMaps})
            for (const Layer& layer : *group)
                if (layer.texture < 0 || layer.texture >= textures) return "a material layer has no such texture";
    }
    // Only the upper bound is tested, so a light with a negative frame passes and the number is
    // written as it is.
    for (const Light& l : m.lights)
        if (l.frame >= frames) return "a light has no such frame";
    lastFrame = -1;
    for (const Shape& shape : m.shapes) {
        // The per-frame shape entry is a count and the first shape, so the shapes of one frame
        // have to be adjacent.
        if (shape.frame < lastFrame || shape.frame >= frames) return "shapes are not in frame order";
        lastFrame = shape.frame;
        for (const ShapeMesh& sm : shape.meshes) {
            if (sm.mesh < 0 || sm.mesh >= static_cast<int>(m.meshes.size())) return "a shape has no such mesh";
            for (const ShapeVertex& v : sm.vertices)
                if (v.meshVertex < 0 || v.meshVertex >= static_cast<int>(m.meshes[sm.mesh].vertices.size()))
                    return "a shape vertex has no such mesh vertex";
        }
    }
    for (const AnimationSet& s : m.animationSets)
        for (const Animation& a : s.animations) {
            if (a.frame < 0 || a.frame >= frames) return "an animation targets no frame";
            // Values are stored flat, all components of one key after another: 4 keys of a kind
            // with 3 components need 12 values.
            for (const KeySet& k : a.keySets)
                if (k.values.size() != k.times.size() * static_cast<size_t>(Qm1KeyComponents(k.kind)))
                    return "a key set's values do not match its keys";
        }
    return {};
}

}  // namespace

// ============================================================================================
// building the image
// ============================================================================================
// The image is laid out in stages, each appending to it in turn: the fixed-size records first
// (so that every reference is known), then the change bits and bone tables, then each record
// kind with the data blocks it points at, the string table and last the header.
struct ImageBuilder {
    // Where a frame's change-bit fill words are: word index, offset into its block, count.
    struct Fill {
        int firstWord, offsetWords, wordCount;
        // The frame's own bit inside the word `firstWord`; the fill words cover this bit together
        // with those of its descendants.
        uint32_t mask;
    };

    // Held by reference, so the model must outlive the builder and stay unchanged while it runs:
    // the counts below are taken once.
    const Model& m;
    const int frameCount;
    const int meshCount;
    Image img;
    Strings strings;
    // Record offsets per array index, and the back-to-back tables.
    std::vector<int32_t> frameAt, meshAt, materialAt, textureAt, lightAt, listAt, setAt;
    // Start offsets of tables addressed as first + index * record size. They are reserved in one
    // piece and, unlike the vectors above, their records are not chained.
    int32_t skinBoneFirst = 0, keySetFirst = 0, animationFirst = 0;
    std::vector<std::pair<int, int>> meshLists;     // first list, count per mesh
    size_t listTotal = 0, keySetTotal = 0, animationTotal = 0;
    // The frame tree and what each frame owns.
    std::vector<int> subtreeEnd;                    // one past the last frame of each subtree
    // Index of the first mesh or skin bone each frame owns, -1 if it has none, and how many
    // follow.
    std::vector<int> firstMeshOf, meshCountOf, firstBoneOf, boneCountOf;
    // blockA collects the draw bits and blockB the matrix bits. Both hold the fill words of all
    // frames one after another, with runs of differing length.
    std::vector<uint32_t> blockA, blockB;
    std::vector<Fill> drawFill, matrixFill;
    int32_t blockAAt = 0, blockBAt = 0;
    // Skin-bone reference table and bone users.
    std::vector<int32_t> boneRefs, usedBoneOffset, userTable, firstUserEntry;
    // For each skin bone, the pairs of frame index and slot in that frame's `usedBones`.
    std::vector<std::vector<std::pair<int, int>>> users;
    int32_t boneRefAt = 0, userTableAt = 0;
    // Stays 0 for a model without shapes, and goes into the header as it is.
    int32_t shapeHeaderAt = 0;

    explicit ImageBuilder(const Model& model)
        : m(model), frameCount(static_cast<int>(model.frames.size())), meshCount(static_cast<int>(model.meshes.size())) {
        strings.shiftJis = m.shiftJisNames;
    }

    // Reserves each record on its own, so each starts on a 4-byte boundary; users must take the
    // offset from the returned vector.
    std::vector<int32_t> ReserveList(size_t count, int size) {
        std::vector<int32_t> at(count);
        for (auto& a : at) a = img.Reserve(static_cast<size_t>(size));
        return at;
    }
    // Each record of a listed kind holds the offset of the next one 4 bytes from its start. The
    // last record keeps the zero from Reserve, which ends the chain.
    void LinkList(const std::vector<int32_t>& at) {
        for (size_t i = 0; i + 1 < at.size(); ++i) img.I32(at[i] + 4, at[i + 1]);
    }
    // Turns an array index into an image offset, and -1 into 0. Zero is free to mean "none"
    // because the header occupies offset 0.
    static int32_t Ref(const std::vector<int32_t>& at, int index) { return index >= 0 ? at[static_cast<size_t>(index)] : 0; }

    void PlaceRecords();
    void PlaceChangeBits();
    void PlaceBoneTables();
    void WriteFrame(int i);
    void WriteFrameGeometry(int i);
    void WriteMaterials();
    void WriteTextures();
    void WriteLights();
    void WriteSkinBones();
    void WriteMesh(int j);
    void WriteTriangleLists(int j);
    void WriteAnimation();
    void WriteShapes();
    void WriteHeader(int32_t stringAt);
};

// The fixed-size records, reserved and linked before anything refers to them.
void ImageBuilder::PlaceRecords() {
    // Must be the first reservation: WriteHeader uses the QM1H_ values as absolute image offsets.
    img.Reserve(QM1_HEADER_SIZE);
    frameAt = ReserveList(m.frames.size(), QM1_FRAME_SIZE_MAX);
    meshAt = ReserveList(m.meshes.size(), QM1_MESH_SIZE);
    materialAt = ReserveList(m.materials.size(), QM1_MATERIAL_SIZE);
    textureAt = ReserveList(m.textures.size(), QM1_TEXTURE_SIZE);
    lightAt = ReserveList(m.lights.size(), QM1_LIGHT_SIZE);
    skinBoneFirst = img.Reserve(m.skinBones.size() * QM1_SKIN_BONE_SIZE);
    for (const Mesh& mesh : m.meshes) {
        // Lists are numbered across the whole model. Meshes with 2, 0 and 3 lists get (0, 2), (2,
        // 0) and (2, 3), so an empty mesh has a start that belongs to its successor and the count
        // must be looked at first.
        meshLists.emplace_back(static_cast<int>(listTotal), static_cast<int>(mesh.lists.size()));
        listTotal += mesh.lists.size();
    }
    listAt = ReserveList(listTotal, QM1_TRIANGLE_LIST_SIZE);
    // Only totals are needed here. WriteAnimation walks the sets in the same order and numbers
    // animations and key sets as it goes, so the two loops must visit the same items.
    for (const AnimationSet& s : m.animationSets)
        for (const Animation& a : s.animations) {
            keySetTotal += a.keySets.size();
            ++animationTotal;
        }
    keySetFirst = img.Reserve(keySetTotal * QM1_KEY_SET_SIZE);
    animationFirst = img.Reserve(animationTotal * QM1_ANIMATION_SIZE);
    setAt = ReserveList(m.animationSets.size(), QM1_ANIMATION_SET_SIZE);
    for (const auto* list : {&frameAt, &meshAt, &materialAt, &textureAt, &lightAt, &listAt, &setAt}) LinkList(*list);
}

// Change bits of the frame tree: every frame's fill words for both blocks, then the blocks.
void ImageBuilder::PlaceChangeBits() {
    subtreeEnd.assign(frameCount, 0);
    // Going backwards, each frame's end is final before it is passed to the parent, since children
    // have higher indices. Parents {-1, 0, 1, 0} give ends {4, 3, 3, 4}. The range from i to its
    // end stands for the subtree only when frames are in depth-first order.
    for (int i = frameCount - 1; i >= 0; --i) {
        subtreeEnd[i] = std::max(subtreeEnd[i], i + 1);
        if (m.frames[i].parent >= 0) subtreeEnd[m.frames[i].parent] = std::max(subtreeEnd[m.frames[i].parent], subtreeEnd[i]);
    }
    firstMeshOf.assign(frameCount, -1);
    meshCountOf.assign(frameCount, 0);
    for (int j = 0; j < meshCount; ++j) {
        int f = m.meshes[j].frame;
        // Thanks to the frame order of the meshes, the first index and the count describe
        // everything the frame owns.
        if (firstMeshOf[f] < 0) firstMeshOf[f] = j;
        ++meshCountOf[f];
    }
    firstBoneOf.assign(frameCount, -1);
    boneCountOf.assign(frameCount, 0);
    for (size_t b = 0; b < m.skinBones.size(); ++b) {
        int f = m.skinBones[b].frame;
        if (firstBoneOf[f] < 0) firstBoneOf[f] = static_cast<int>(b);
        ++boneCountOf[f];
    }
    // Fill words, collected for both blocks before they are placed.
    drawFill.assign(frameCount, Fill{});
    matrixFill.assign(frameCount, Fill{});
    for (int i = 0; i < frameCount; ++i) {
        int end = subtreeEnd[i];
        // matrix bits: frames i..end-1
        {
            // Frame k has bit k + 1, so the subtree's bits run from i + 1 to `end`. For i = 30 and
            // end = 34 these are bits 31 to 34: words 0 and 1, filled with 0x80000000 and 0x7.
            int first = (i + 1) / 32, last = end / 32;
            std::vector<uint32_t> run(last - first + 1, 0);
            for (int k = i; k < end; ++k) SetBit(run, first, k + 1);
            // The offset is kept in words from the start of the block, because the block has no
            // place in the image until all runs are collected.
            matrixFill[i] = {first, static_cast<int>(blockB.size()), static_cast<int>(run.size()), 1u << ((i + 1) % 32)};
            blockB.insert(blockB.end(), run.begin(), run.end());
        }
        // draw bits: the same frames and their meshes
        {
            int lastBit = end;
            int meshEnd = -1, meshBegin = -1;
            // Finds the range of meshes owned by the subtree. Both bounds stay -1 if it owns none,
            // and then the run below holds frame bits alone.
            for (int k = i; k < end; ++k)
                if (meshCountOf[k]) {
                    if (meshBegin < 0) meshBegin = firstMeshOf[k];
                    meshEnd = firstMeshOf[k] + meshCountOf[k];
                }
            // The last mesh, meshEnd - 1, has bit frameCount + 1 + (meshEnd - 1). With 3 frames
            // and 2 meshes that is bit 5.
            if (meshEnd > 0) lastBit = frameCount + meshEnd;
            int first = (i + 1) / 32, last = lastBit / 32;
            // One run spans the frame bits and the mesh bits, including zero words for anything
            // between them. With 3 frames and one mesh each on frames 1 and 2, leaf frame 1 sets
            // bits 2 and 4, giving 0x14.
            std::vector<uint32_t> run(last - first + 1, 0);
            for (int k = i; k < end; ++k) SetBit(run, first, k + 1);
            for (int j = meshBegin; j >= 0 && j < meshEnd; ++j) SetBit(run, first, frameCount + 1 + j);
            drawFill[i] = {first, static_cast<int>(blockA.size()), static_cast<int>(run.size()), 1u << ((i + 1) % 32)};
            blockA.insert(blockA.end(), run.begin(), run.end());
        }
    }
    // From here the word offsets in `drawFill` and `matrixFill` can be turned into image offsets,
    // which is why this stage precedes WriteFrame.
    blockAAt = img.Append(blockA.data(), blockA.size() * 4);
    blockBAt = img.Append(blockB.data(), blockB.size() * 4);
}

// Builds two opposite tables: from a frame to the skin bones it uses, and from a skin bone to the
// frames using it. WriteFrame reads the first and WriteSkinBones the second, so both wait for this
// stage.
void ImageBuilder::PlaceBoneTables() {
    // Skin-bone reference table: every frame's used bones, back to back.
    usedBoneOffset.assign(frameCount, 0);
    // The entries are image offsets of skin-bone records, not bone indices.
    for (const Frame& f : m.frames)
        for (int b : f.usedBones) boneRefs.push_back(skinBoneFirst + b * QM1_SKIN_BONE_SIZE);
    boneRefAt = img.Append(boneRefs.data(), boneRefs.size() * 4);
    {
        int32_t at = boneRefAt;
        for (int i = 0; i < frameCount; ++i) {
            // A frame without bones gets 0 rather than the position where its successor's entries
            // begin.
            usedBoneOffset[i] = m.frames[i].usedBones.empty() ? 0 : at;
            at += static_cast<int32_t>(m.frames[i].usedBones.size() * 4);
        }
    }
    // Bone users: for each skin bone the frames (and slots) that use it.
    users.assign(m.skinBones.size(), {});
    // The slot is stored with the frame because vertex weights name bones by slot.
    for (int i = 0; i < frameCount; ++i)
        for (size_t slot = 0; slot < m.frames[i].usedBones.size(); ++slot)
            users[m.frames[i].usedBones[slot]].emplace_back(i, static_cast<int>(slot));
    firstUserEntry.assign(m.skinBones.size(), 0);
    for (size_t b = 0; b < users.size(); ++b) {
        // Two int32 make one entry, hence the division. If bone 0 has two users, bone 1 starts at
        // entry 2. QM1_BONE_USER_SIZE must stay the size of such a pair, as WriteSkinBones
        // multiplies by it.
        firstUserEntry[b] = static_cast<int32_t>(userTable.size() / 2);
        for (auto& u : users[b]) {
            userTable.push_back(u.first);
            userTable.push_back(u.second);
        }
    }
    userTableAt = img.Append(userTable.data(), userTable.size() * 4);
}

// One frame record: names, change descriptors, links, placement and what it owns.
void ImageBuilder::WriteFrame(int i) {
    const Frame& f = m.frames[i];
    int32_t at = frameAt[i];
    img.I32(at + QM1F_NAME, strings.Add(f.name));
    img.I32(at + QM1F_INDEX, i);
    const Fill* fills[2] = {&drawFill[i], &matrixFill[i]};
    int32_t blocks[2] = {blockAAt, blockBAt};
    int fields[2] = {QM1F_DRAW_CHANGE, QM1F_MATRIX_CHANGE};
    // Each descriptor is four int32: the first word touched, the image offset of the fill words,
    // the frame's own mask and the number of words. The same layout serves the draw bits and the
    // matrix bits.
    for (int k = 0; k < 2; ++k) {
        img.I32(at + fields[k], fills[k]->firstWord);
        img.I32(at + fields[k] + 4, blocks[k] + fills[k]->offsetWords * 4);
        img.I32(at + fields[k] + 8, static_cast<int32_t>(fills[k]->mask));
        img.I32(at + fields[k] + 12, fills[k]->wordCount);
    }
    // Hierarchy links.
    int firstChild = -1, lastChild = -1, prev = -1, next = -1;
    // Descendants lie before `subtreeEnd`, so the search stops there; the parent test picks the
    // direct children out of them.
    for (int k = i + 1; k < subtreeEnd[i]; ++k)
        if (m.frames[k].parent == i) {
            if (firstChild < 0) firstChild = k;
            lastChild = k;
        }
    // The nearest frame before this one with the same parent value. Top frames that share the
    // parent value -1 are therefore linked as siblings too.
    for (int k = i - 1; k >= 0 && prev < 0; --k)
        if (m.frames[k].parent == f.parent) prev = k;
    for (int k = i + 1; k < frameCount && next < 0; ++k)
        if (m.frames[k].parent == f.parent) next = k;
    img.I32(at + QM1F_PARENT, Ref(frameAt, f.parent));
    img.I32(at + QM1F_FIRST_CHILD, Ref(frameAt, firstChild));
    img.I32(at + QM1F_LAST_CHILD, Ref(frameAt, lastChild));
    img.I32(at + QM1F_PREV_SIBLING, Ref(frameAt, prev));
    img.I32(at + QM1F_NEXT_SIBLING, Ref(frameAt, next));
    img.Vec(at + QM1F_TRANSLATION, f.translation);
    img.Vec(at + QM1F_SCALE, f.scale);
    img.Vec(at + QM1F_ROTATION, f.rotation);
    img.I32(at + QM1F_ROTATION_ORDER, f.rotationOrder);
    img.F32(at + QM1F_QUATERNION, f.quaternion.x);
    img.F32(at + QM1F_QUATERNION + 4, f.quaternion.y);
    img.F32(at + QM1F_QUATERNION + 8, f.quaternion.z);
    img.F32(at + QM1F_QUATERNION + 12, f.quaternion.w);
    img.I32(at + QM1F_MESH_COUNT, meshCountOf[i]);
    img.I32(at + QM1F_MESH_FIRST, Ref(meshAt, firstMeshOf[i]));
    img.I32(at + QM1F_BONE_COUNT, boneCountOf[i]);
    // Skin bones have no offset vector, so the offset is computed from the table start, and the
    // empty case has to be handled here instead of in Ref.
    img.I32(at + QM1F_BONE_FIRST, firstBoneOf[i] >= 0 ? skinBoneFirst + firstBoneOf[i] * QM1_SKIN_BONE_SIZE : 0);
    img.I32(at + QM1F_USED_BONE_COUNT, static_cast<int32_t>(f.usedBones.size()));
    img.I32(at + QM1F_USED_BONE_OFFSET, usedBoneOffset[i]);
    img.I32(at + QM1F_LIGHT, Ref(lightAt, f.light));
    WriteFrameGeometry(i);
}

// A frame's position/normal block: float positions, uint16 bone numbers and weights, float normals.
void ImageBuilder::WriteFrameGeometry(int i) {
    const Frame& f = m.frames[i];
    int32_t at = frameAt[i];
    size_t maxWeights = 0;
    for (const auto& w : f.weights) maxWeights = std::max(maxWeights, w.size());
    int flags = 3;  // float normals
    if (!f.tangents.empty()) flags |= QM1_GEOM_TANGENTS;
    // Weight lists that exist but are all empty count as no weights. Otherwise both wide flags are
    // set, matching the uint16 pairs written below.
    if (maxWeights == 0) flags |= QM1_GEOM_NO_WEIGHTS;
    else flags |= QM1_GEOM_WIDE_BONES | QM1_GEOM_WIDE_WEIGHTS;
    img.U16(at + QM1F_GEOMETRY_FLAGS, static_cast<uint16_t>(flags));
    img.U16(at + QM1F_MAX_BONE_WEIGHTS, static_cast<uint16_t>(maxWeights));
    img.I32(at + QM1F_POSITION_COUNT, static_cast<int32_t>(f.positions.size()));
    img.I32(at + QM1F_NORMAL_COUNT, static_cast<int32_t>(f.normals.size()));
    // With neither positions nor normals, QM1F_GEOMETRY keeps its 0.
    if (!f.positions.empty() || !f.normals.empty()) {
        Block b;
        for (const Vector3& p : f.positions) {
            b.Put(p.x);
            b.Put(p.y);
            b.Put(p.z);
        }
        if (maxWeights > 0) {
            for (const auto& w : f.weights) {
                for (const BoneWeight& bw : w) {
                    b.Put<uint16_t>(static_cast<uint16_t>(bw.bone));
                    // A weight of 0.5 gives 32767.5 + 0.5 = 32768. The cap at 65534 stops a weight
                    // just under one from rounding up to 0xFFFF.
                    float clamped = std::clamp(bw.weight, 0.0f, 1.0f);
                    // 0xFFFF means exactly one; other weights round to the nearest 1/65535.
                    b.Put<uint16_t>(clamped >= 1.0f ? 0xFFFF : static_cast<uint16_t>(std::min(65534.0f, clamped * 65535.0f + 0.5f)));
                }
                // A shorter list ends with 0xFFFF where the next bone number would be; a full one
                // has no terminator, as the record carries the maximum. With a maximum of 4, a
                // vertex with 2 weights takes 2 * 4 + 2 = 10 bytes and one with 4 takes 16.
                if (w.size() < maxWeights) b.Put<uint16_t>(0xFFFF);
            }
        }
        // Interleaved per normal: normal, tangent, binormal, so 36 bytes each with tangents and 12
        // without. Null parts are skipped.
        for (size_t k = 0; k < f.normals.size(); ++k) {
            const Vector3* parts[3] = {&f.normals[k], f.tangents.empty() ? nullptr : &f.tangents[k],
                                       f.tangents.empty() ? nullptr : &f.binormals[k]};
            for (const Vector3* n : parts)
                if (n) {
                    b.Put(n->x);
                    b.Put(n->y);
                    b.Put(n->z);
                }
        }
        img.I32(at + QM1F_GEOMETRY, img.Append(b.bytes.data(), b.bytes.size()));
    }
}

// Layers refer to textures by index, not by image offset, so this does not depend on `textureAt`.
void ImageBuilder::WriteMaterials() {
    for (size_t i = 0; i < m.materials.size(); ++i) {
        const Material& mt = m.materials[i];
        int32_t at = materialAt[i];
        img.I32(at + QM1MT_NAME, strings.Add(mt.name));
        img.I32(at + QM1MT_INDEX, static_cast<int32_t>(i));
        img.Color(at + QM1MT_DIFFUSE, mt.diffuse);
        img.Color(at + QM1MT_AMBIENT, mt.ambient);
        img.Color(at + QM1MT_SPECULAR, mt.specular);
        img.Color(at + QM1MT_EMISSIVE, mt.emissive);
        img.F32(at + QM1MT_POWER, mt.power);
        // The main texture becomes layer 0 of the first group with blend mode 0, followed by the
        // extra diffuse layers.
        std::vector<Layer> diffuseLayers;
        if (mt.texture >= 0) diffuseLayers.push_back({mt.texture, 0});
        diffuseLayers.insert(diffuseLayers.end(), mt.moreDiffuse.begin(), mt.moreDiffuse.end());
        const std::vector<Layer>* groups[3] = {&diffuseLayers, &mt.secondGroup, &mt.normalMaps};
        for (int g = 0; g < 3; ++g) {
            // A group is an int32 layer count followed by layers QM1MT_LAYER_SIZE apart, each
            // starting with texture index and blend mode. The slots beyond the count stay zero.
            int64_t group = at + QM1MT_LAYER_GROUPS + static_cast<int64_t>(g) * QM1MT_LAYER_GROUP_SIZE;
            img.I32(group, static_cast<int32_t>(groups[g]->size()));
            for (size_t k = 0; k < groups[g]->size(); ++k) {
                img.I32(group + 4 + static_cast<int64_t>(k) * QM1MT_LAYER_SIZE, (*groups[g])[k].texture);
                img.I32(group + 8 + static_cast<int64_t>(k) * QM1MT_LAYER_SIZE, (*groups[g])[k].blendMode);
            }
        }
        img.I32(at + QM1MT_ALPHA_TEST, mt.alphaTest);
        img.I32(at + QM1MT_ALPHA_FUNC, mt.alphaFunc);
        img.I32(at + QM1MT_ALPHA_REF, mt.alphaRef);
        img.I32(at + QM1MT_BLEND_MODE, mt.blendMode);
        img.I32(at + QM1MT_BLEND_PARAM, mt.blendParam);
        // Without toon data no block is appended and QM1MT_EXTENSION stays 0.
        if (mt.hasToonData) {
            Block b;
            b.Put<int32_t>(mt.type);
            b.Put<int32_t>(mt.toonTexture[0]);
            b.Put<int32_t>(mt.toonTexture[1]);
            b.Put<int32_t>(mt.toonMode[0]);
            b.Put<int32_t>(mt.toonMode[1]);
            // The width of this and the next two values follows from the field types in Material,
            // so changing such a type shifts the rest of the block.
            b.Put(mt.outlineWidth);
            b.Put(mt.outlineColor);
            b.Put(mt.outlineDotWidth);
            // This byte tells whether a sphere texture is present, so the index below counts only
            // when it is 1.
            b.Put<uint8_t>(mt.sphereTexture >= 0 ? 1 : 0);
            b.Put<uint8_t>(static_cast<uint8_t>(mt.sphereMode));
            b.Put<int16_t>(static_cast<int16_t>(mt.sphereTexture));
            img.I32(at + QM1MT_EXTENSION, img.Append(b.bytes.data(), b.bytes.size()));
        }
    }
}

void ImageBuilder::WriteTextures() {
    for (size_t i = 0; i < m.textures.size(); ++i) {
        const Texture& t = m.textures[i];
        int32_t at = textureAt[i];
        img.I32(at + QM1T_NAME, strings.Add(t.name));
        img.I32(at + QM1T_COLOUR_PATH, strings.Add(t.colorPath));
        img.I32(at + QM1T_ALPHA_PATH, strings.Add(t.alphaPath));
        img.I32(at + QM1T_IS_HEIGHT_MAP, t.heightMap);
        img.F32(at + QM1T_HEIGHT_SCALE, t.heightScale);
        img.I32(at + QM1T_ADDRESS_U, t.addressU);
        img.I32(at + QM1T_ADDRESS_V, t.addressV);
        img.I32(at + QM1T_FILTER, t.filter);
        // The caller's own QM1_TEXTURE_HAS_UV_SCALE bit is dropped: the flag is set below only
        // together with the two scale values, when at least one of them differs from 1.
        img.I32(at + QM1T_FLAGS, t.flags & ~QM1_TEXTURE_HAS_UV_SCALE);
        if (t.uvScaleU != 1.0f || t.uvScaleV != 1.0f) {
            img.I32(at + QM1T_FLAGS, (t.flags & ~QM1_TEXTURE_HAS_UV_SCALE) | QM1_TEXTURE_HAS_UV_SCALE);
            img.F32(at + QM1T_UV_SCALE, t.uvScaleU);
            img.F32(at + QM1T_UV_SCALE + 4, t.uvScaleV);
        }
    }
}

void ImageBuilder::WriteLights() {
    for (size_t i = 0; i < m.lights.size(); ++i) {
        const Light& l = m.lights[i];
        int32_t at = lightAt[i];
        img.I32(at + QM1L_NAME, strings.Add(l.name));
        img.I32(at + QM1L_INDEX, static_cast<int32_t>(i));
        // The frame is stored as an index here, while the frame record points back to its light by
        // image offset.
        img.I32(at + QM1L_FRAME, l.frame);
        img.I32(at + QM1L_TYPE, l.type);
        img.Color(at + QM1L_DIFFUSE, l.diffuse);
        img.Color(at + QM1L_SPECULAR, l.specular);
        img.Color(at + QM1L_AMBIENT, l.ambient);
        for (int k = 0; k < 7; ++k) img.F32(at + QM1L_PARAMS + 4 * k, l.params[k]);
    }
}

// The bone's frame goes in as an index, its users as a count and an image offset into the table
// that PlaceBoneTables appended.
void ImageBuilder::WriteSkinBones() {
    for (size_t b = 0; b < m.skinBones.size(); ++b) {
        int64_t at = skinBoneFirst + static_cast<int64_t>(b) * QM1_SKIN_BONE_SIZE;
        img.I32(at + QM1B_INDEX, static_cast<int32_t>(b));
        img.I32(at + QM1B_FRAME, m.skinBones[b].frame);
        // Copies the matrix exactly as Affine34 lies in memory, so that struct's layout is part of
        // the file format.
        std::memcpy(img.bytes.data() + at + QM1B_OFFSET_MATRIX, &m.skinBones[b].offset, sizeof(Affine34));
        const Affine34& o = m.skinBones[b].offset;
        // Compared exactly: a 3x3 part that is the identity apart from rounding, such as a
        // 0.9999999 on the diagonal, does not get the flag.
        bool translationOnly = o.m[0][0] == 1 && o.m[1][1] == 1 && o.m[2][2] == 1 && o.m[0][1] == 0 && o.m[0][2] == 0 &&
                               o.m[1][0] == 0 && o.m[1][2] == 0 && o.m[2][0] == 0 && o.m[2][1] == 0;
        img.I32(at + QM1B_TRANSLATION_ONLY, translationOnly ? 1 : 0);
        img.I32(at + QM1B_USER_COUNT, static_cast<int32_t>(users[b].size()));
        img.I32(at + QM1B_USER_OFFSET, users[b].empty() ? 0 : userTableAt + firstUserEntry[b] * QM1_BONE_USER_SIZE);
    }
}

// One mesh record and its vertex block.
void ImageBuilder::WriteMesh(int j) {
    const Mesh& mesh = m.meshes[j];
    const Frame& f = m.frames[mesh.frame];
    int32_t at = meshAt[j];
    img.I32(at + QM1M_INDEX, j);
    img.I32(at + QM1M_FRAME, frameAt[mesh.frame]);
    img.I32(at + QM1M_MATERIAL, Ref(materialAt, mesh.material));
    // Must be the same numbering as in PlaceChangeBits, or a frame's fill words would mark other
    // meshes. With 10 frames, mesh 25 has bit 36: word 1, mask 0x10.
    int bit = frameCount + 1 + j;
    img.I32(at + QM1M_DRAW_WORD, bit / 32);
    img.I32(at + QM1M_DRAW_MASK, static_cast<int32_t>(1u << (bit % 32)));
    img.I32(at + QM1M_DRAW_WORD_COUNT, 1);
    img.I32(at + QM1M_USE_DIFFUSE, mesh.useVertexDiffuse ? 1 : 0);
    bool translucent = false;
    // Alpha is the top byte of the packed diffuse colour, and a single vertex below 255 is enough
    // to set the flag.
    for (const Vertex& v : mesh.vertices) translucent |= (v.diffuse >> 24) < 255;
    img.U8(at + QM1M_HAS_TRANSLUCENT_VERTEX, translucent ? 1 : 0);
    img.I32(at + QM1M_LIST_COUNT, meshLists[j].second);
    // The count is tested first because the start index of a mesh without lists may belong to
    // another mesh or lie past the end of `listAt`.
    img.I32(at + QM1M_LIST_FIRST, meshLists[j].second ? listAt[meshLists[j].first] : 0);
    img.U8(at + QM1M_VISIBLE, 1);
    img.U8(at + QM1M_CULL_MODE, 1);
    img.U8(at + QM1M_UV_SETS, static_cast<uint8_t>(mesh.uvSets));
    img.U8(at + QM1M_UV_COMPONENTS, 2);
    int positionCode = WidthCode(f.positions.size());
    int normalCode = WidthCode(f.normals.size());
    // True if all vertices have the same diffuse and the same specular colour; the pair is then
    // written once at the head of the block. A mesh without vertices also ends up true, but
    // vertices[0] is not read for it.
    bool shared = true;
    for (const Vertex& v : mesh.vertices)
        shared = shared && v.diffuse == mesh.vertices[0].diffuse && v.specular == mesh.vertices[0].specular;
    // The position width code sits in the low bits and the normal width code above it. These flags
    // are what tells how the vertex block below is laid out, so the two must change together.
    int flags = positionCode | (normalCode << QM1_VTX_NORMAL_WIDTH_SHIFT) | (shared ? QM1_VTX_SHARED_COLOURS : 0) |
                (mesh.outlineBits ? QM1_VTX_OUTLINE_BITS : 0);
    img.I32(at + QM1M_VERTEX_FLAGS, flags);
    img.I32(at + QM1M_VERTEX_COUNT, static_cast<int32_t>(mesh.vertices.size()));
    size_t faces = 0;
    for (const TriangleList& l : mesh.lists) faces += l.indices.size() / 3;
    img.I32(at + QM1M_FACE_COUNT, static_cast<int32_t>(faces));
    if (!mesh.vertices.empty()) {
        Block b;
        if (shared) {
            b.Put(mesh.vertices[0].diffuse);
            b.Put(mesh.vertices[0].specular);
        }
        // The block is stored by attribute, not by vertex: all position indices, all normal
        // indices, colours unless shared, all texture coordinates, then the outline bits. With
        // byte-wide indices and an odd vertex count the later parts begin at unaligned offsets.
        for (const Vertex& v : mesh.vertices) PutIndex(b, positionCode, static_cast<uint32_t>(v.position));
        for (const Vertex& v : mesh.vertices) PutIndex(b, normalCode, static_cast<uint32_t>(v.normal));
        if (!shared)
            for (const Vertex& v : mesh.vertices) {
                b.Put(v.diffuse);
                b.Put(v.specular);
            }
        for (const Vertex& v : mesh.vertices)
            for (float u : v.uv) b.Put(u);
        if (mesh.outlineBits) {
            // One bit per vertex, lowest bit first, rounded up to whole bytes. Ten vertices take 2
            // bytes, and vertex 9 is bit 1 of byte 1. A set bit means the vertex has no outline.
            std::vector<uint8_t> bits((mesh.vertices.size() + 7) / 8, 0);
            for (size_t v = 0; v < mesh.vertices.size(); ++v)
                if (mesh.vertices[v].noOutline) bits[v / 8] |= static_cast<uint8_t>(1u << (v % 8));
            for (uint8_t byte : bits) b.Put(byte);
        }
        img.I32(at + QM1M_VERTICES, img.Append(b.bytes.data(), b.bytes.size()));
    }
    WriteTriangleLists(j);
}

void ImageBuilder::WriteTriangleLists(int j) {
    const Mesh& mesh = m.meshes[j];
    int32_t at = meshAt[j];
    for (size_t k = 0; k < mesh.lists.size(); ++k) {
        const TriangleList& l = mesh.lists[k];
        int32_t la = listAt[meshLists[j].first + k];
        // The index counts across all meshes of the model, not within this mesh.
        img.I32(la + QM1TL_INDEX, meshLists[j].first + static_cast<int32_t>(k));
        img.I32(la + QM1TL_MESH, at);
        img.U16(la + QM1TL_KIND, static_cast<uint16_t>(l.kind));
        // These codes start at 0, one below those of PutIndex, hence the + 1 further down. They
        // also go by the highest index instead of the count: 256 vertices still fit one byte, as
        // the last index is 255.
        int refCode = mesh.vertices.size() <= 0x100 ? 0 : mesh.vertices.size() <= 0x10000 ? 1 : 2;
        // Two widths suffice because Check limits a list to 0xFFFF vertex references.
        int indexCode = l.vertexRefs.size() <= 0x100 ? 0 : 1;
        img.U16(la + QM1TL_FLAGS, static_cast<uint16_t>(refCode | (indexCode << QM1_LIST_INDEX_WIDTH_SHIFT)));
        img.U16(la + QM1TL_VERTEX_COUNT, static_cast<uint16_t>(l.vertexRefs.size()));
        img.U16(la + QM1TL_INDEX_COUNT, static_cast<uint16_t>(l.indices.size()));
        Block b;
        // Only skinned kinds have a prefix: a bone count with the bone table, or for free-bone
        // lists just the largest bone count. For a rigid list the vertex references come first.
        if (l.kind == QM1_LIST_4BONE || l.kind == QM1_LIST_8BONE) {
            b.Put<uint16_t>(static_cast<uint16_t>(l.bones.size()));
            for (uint16_t bone : l.bones) b.Put(bone);
        } else if (l.kind == QM1_LIST_FREE_BONE) {
            b.Put<uint16_t>(static_cast<uint16_t>(l.maxBones));
        }
        // References and indices follow each other without padding, so with 3 byte-wide references
        // and uint16 codes elsewhere no alignment may be assumed.
        for (int r : l.vertexRefs) PutIndex(b, refCode + 1, static_cast<uint32_t>(r));
        for (uint16_t index : l.indices) PutIndex(b, indexCode + 1, index);
        img.I32(la + QM1TL_DATA, img.Append(b.bytes.data(), b.bytes.size()));
    }
}

// Animation sets, their animations and key sets with their key data.
void ImageBuilder::WriteAnimation() {
    {
        // Both counters run on across sets, because animations and key sets lie in model-wide
        // tables. They are advanced after each record, so at the start of a set or an animation
        // they name its first entry.
        int keySetIndex = 0, animationIndex = 0;
        for (size_t s = 0; s < m.animationSets.size(); ++s) {
            const AnimationSet& set = m.animationSets[s];
            int32_t at = setAt[s];
            img.I32(at + QM1AS_NAME, strings.Add(set.name));
            img.I32(at + QM1AS_INDEX, static_cast<int32_t>(s));
            img.I32(at + QM1AS_KEPT, set.kept[0]);
            img.I32(at + QM1AS_KEPT + 4, set.kept[1]);
            img.I32(at + QM1AS_FIRST_ANIMATION, set.animations.empty() ? 0 : animationFirst + animationIndex * QM1_ANIMATION_SIZE);
            for (const Animation& a : set.animations) {
                int64_t aa = animationFirst + static_cast<int64_t>(animationIndex) * QM1_ANIMATION_SIZE;
                img.I32(aa + QM1A_INDEX, animationIndex);
                img.I32(aa + QM1A_SET, at);
                img.I32(aa + QM1A_FRAME, a.frame);
                // What goes in under QM1A_KEPT is the number of key sets, which delimits the run
                // starting at QM1A_KEY_SET.
                img.I32(aa + QM1A_KEPT, static_cast<int32_t>(a.keySets.size()));
                img.I32(aa + QM1A_KEY_SET, a.keySets.empty() ? 0 : keySetFirst + keySetIndex * QM1_KEY_SET_SIZE);
                for (const KeySet& k : a.keySets) {
                    int64_t ka = keySetFirst + static_cast<int64_t>(keySetIndex) * QM1_KEY_SET_SIZE;
                    img.U8(ka + QM1K_KIND, static_cast<uint8_t>(k.kind));
                    img.U8(ka + QM1K_TARGET, static_cast<uint8_t>(k.target));
                    Block b;
                    int flags = 0;
                    // A lone key at time 0 is stored as its values alone. With 3 components it
                    // takes 12 bytes, while two such keys take 4 + 8 + 24 = 36. A lone key at
                    // another time keeps the count and time, which would otherwise be lost.
                    if (k.times.size() == 1 && k.times[0] == 0.0f) {
                        flags = QM1_KEY_SINGLE;
                    } else {
                        b.Put<int32_t>(static_cast<int32_t>(k.times.size()));
                        for (float t : k.times) b.Put(t);
                    }
                    for (float v : k.values) b.Put(v);
                    img.U16(ka + QM1K_FLAGS, static_cast<uint16_t>(flags));
                    img.I32(ka + QM1K_DATA, img.Append(b.bytes.data(), b.bytes.size()));
                    ++keySetIndex;
                }
                ++animationIndex;
            }
        }
    }
}

// Shapes: header, shape records, shape-mesh records and their vertices.
void ImageBuilder::WriteShapes() {
    if (!m.shapes.empty()) {
        size_t shapeMeshTotal = 0, shapeVertexTotal = 0;
        for (const Shape& shape : m.shapes)
            for (const ShapeMesh& sm : shape.meshes) {
                ++shapeMeshTotal;
                shapeVertexTotal += sm.vertices.size();
            }
        shapeHeaderAt = img.Reserve(QM1_SHAPE_HEADER_SIZE);
        std::vector<int32_t> shapeAt = ReserveList(m.shapes.size(), QM1_SHAPE_SIZE);
        std::vector<int32_t> shapeMeshAt = ReserveList(shapeMeshTotal, QM1_SHAPE_MESH_SIZE);
        LinkList(shapeAt);
        // The mesh records of all shapes form one chain, in shape order; each shape points at its
        // first one.
        LinkList(shapeMeshAt);
        img.I32(shapeHeaderAt + QM1SH_COUNT, static_cast<int32_t>(m.shapes.size()));
        img.I32(shapeHeaderAt + QM1SH_FIRST, shapeAt[0]);
        img.I32(shapeHeaderAt + QM1SH_MESH_COUNT, static_cast<int32_t>(shapeMeshTotal));
        img.I32(shapeHeaderAt + QM1SH_MESH_FIRST, shapeMeshTotal ? shapeMeshAt[0] : 0);
        img.I32(shapeHeaderAt + QM1SH_TOTAL_VERTICES, static_cast<int32_t>(shapeVertexTotal));
        img.I32(shapeHeaderAt + QM1SH_ENTRY_SIZE, QM1_SHAPE_VERTEX_MIN_SIZE);
        std::vector<int> firstShapeOf(frameCount, -1), shapeCountOf(frameCount, 0);
        // Running index over the mesh records of all shapes. At the top of the shape loop it is
        // the first record of that shape, and it may equal the size of `shapeMeshAt` when no
        // meshes remain, hence the emptiness test there.
        size_t shapeMesh = 0;
        for (size_t s = 0; s < m.shapes.size(); ++s) {
            const Shape& shape = m.shapes[s];
            int32_t at = shapeAt[s];
            img.I32(at + QM1S_NAME, strings.Add(shape.name));
            img.I32(at + QM1S_INDEX, static_cast<int32_t>(s));
            img.I32(at + QM1S_FRAME, frameAt[shape.frame]);
            img.I32(at + QM1S_MESH_FIRST, shape.meshes.empty() ? 0 : shapeMeshAt[shapeMesh]);
            if (firstShapeOf[shape.frame] < 0) firstShapeOf[shape.frame] = static_cast<int>(s);
            ++shapeCountOf[shape.frame];
            for (const ShapeMesh& sm : shape.meshes) {
                int32_t ma = shapeMeshAt[shapeMesh];
                img.I32(ma + QM1SM_INDEX, static_cast<int32_t>(shapeMesh));
                img.I32(ma + QM1SM_MESH, meshAt[sm.mesh]);
                // Marks a mesh as soon as one shape lists it, even if that shape holds no vertices
                // for it.
                img.U8(meshAt[sm.mesh] + QM1M_SHAPE_DEFORMED, 1);
                img.I32(ma + QM1SM_VERTEX_COUNT, static_cast<int32_t>(sm.vertices.size()));
                Block b;
                // Each entry is the mesh vertex index and six floats, position then normal, 28
                // bytes in all.
                for (const ShapeVertex& v : sm.vertices) {
                    b.Put<int32_t>(v.meshVertex);
                    for (float f : {v.position.x, v.position.y, v.position.z, v.normal.x, v.normal.y, v.normal.z})
                        b.Put(f);
                }
                if (!sm.vertices.empty()) img.I32(ma + QM1SM_VERTICES, img.Append(b.bytes.data(), b.bytes.size()));
                ++shapeMesh;
            }
        }
        for (int f = 0; f < frameCount; ++f) {
            if (firstShapeOf[f] < 0) continue;
            // A frame with shapes points to a small block of its own holding their count and the
            // first record. Frames without shapes keep 0.
            const int32_t pair[2] = {shapeCountOf[f], shapeAt[static_cast<size_t>(firstShapeOf[f])]};
            img.I32(frameAt[f] + QM1F_SHAPES, img.Append(pair, sizeof pair));
        }
    }
}

// Comes last because it needs the final table sizes and offsets. Where a table is empty its offset
// is written as 0, since Reserve and Append return a real position even for zero bytes.
void ImageBuilder::WriteHeader(int32_t stringAt) {
    // Totals in the sizes the reader's memory forms take (a reader may size its pools by them).
    size_t rigid = 0, skin4 = 0, skin8 = 0, freeBoneBytes = 0, refs = 0, indices = 0, faces = 0;
    size_t positionBytes = 0, normals = 0, meshVertexBytes = 0, keyBytes = 0;
    for (const Mesh& mesh : m.meshes) {
        meshVertexBytes += mesh.vertices.size() * (QM1_MESH_VERTEX_FIXED_SIZE + 4 * 2 * static_cast<size_t>(mesh.uvSets));
        for (const TriangleList& l : mesh.lists) {
            if (l.kind == QM1_LIST_RIGID) rigid += l.vertexRefs.size();
            else if (l.kind == QM1_LIST_4BONE) skin4 += l.vertexRefs.size();
            else if (l.kind == QM1_LIST_8BONE) skin8 += l.vertexRefs.size();
            else freeBoneBytes += l.vertexRefs.size() * static_cast<size_t>((l.maxBones * 8 + 47) & ~15);
            refs += l.vertexRefs.size();
            indices += l.indices.size();
            faces += l.indices.size() / 3;
        }
    }
    for (const Frame& f : m.frames) {
        size_t maxWeights = 0;
        for (const auto& w : f.weights) maxWeights = std::max(maxWeights, w.size());
        // Computed with the frame's largest weight count for each position, so it differs from the
        // bytes written above: 100 positions with at most 4 weights count as 100 * 44 = 4400.
        positionBytes += f.positions.size() * (12 + 8 * maxWeights);
        normals += f.normals.size();
    }
    for (const AnimationSet& s : m.animationSets)
        for (const Animation& a : s.animations)
            for (const KeySet& k : a.keySets) keyBytes += k.values.size() * 4 + k.times.size() * 4;
    // Counts the frames without a parent and finds the first and last; the ones between are
    // reached through the sibling links.
    int topCount = 0, firstTop = -1, lastTop = -1;
    for (int i = 0; i < frameCount; ++i)
        if (m.frames[i].parent < 0) {
            ++topCount;
            if (firstTop < 0) firstTop = i;
            lastTop = i;
        }
    img.I32(QM1H_CHANGE_A_SIZE, static_cast<int32_t>(blockA.size() * 4));
    img.I32(QM1H_CHANGE_B_SIZE, static_cast<int32_t>(blockB.size() * 4));
    img.I32(QM1H_CHANGE_A_OFFSET, blockA.empty() ? 0 : blockAAt);
    img.I32(QM1H_CHANGE_B_OFFSET, blockB.empty() ? 0 : blockBAt);
    img.I32(QM1H_FRAME_COUNT, frameCount);
    img.I32(QM1H_FRAME_FIRST, Ref(frameAt, frameCount ? 0 : -1));
    img.I32(QM1H_TOP_FRAME_COUNT, topCount);
    img.I32(QM1H_TOP_FRAME_FIRST, Ref(frameAt, firstTop));
    img.I32(QM1H_TOP_FRAME_LAST, Ref(frameAt, lastTop));
    img.I32(QM1H_BONE_REF_COUNT, static_cast<int32_t>(boneRefs.size()));
    img.I32(QM1H_BONE_REF_OFFSET, boneRefs.empty() ? 0 : boneRefAt);
    img.I32(QM1H_MATERIAL_COUNT, static_cast<int32_t>(m.materials.size()));
    img.I32(QM1H_MATERIAL_FIRST, Ref(materialAt, m.materials.empty() ? -1 : 0));
    img.I32(QM1H_TEXTURE_COUNT, static_cast<int32_t>(m.textures.size()));
    img.I32(QM1H_TEXTURE_FIRST, Ref(textureAt, m.textures.empty() ? -1 : 0));
    img.I32(QM1H_MESH_COUNT, meshCount);
    img.I32(QM1H_MESH_FIRST, Ref(meshAt, meshCount ? 0 : -1));
    img.I32(QM1H_LIGHT_COUNT, static_cast<int32_t>(m.lights.size()));
    img.I32(QM1H_LIGHT_FIRST, Ref(lightAt, m.lights.empty() ? -1 : 0));
    img.I32(QM1H_SKIN_BONE_COUNT, static_cast<int32_t>(m.skinBones.size()));
    img.I32(QM1H_SKIN_BONE_FIRST, m.skinBones.empty() ? 0 : skinBoneFirst);
    img.I32(QM1H_BONE_USER_COUNT, static_cast<int32_t>(userTable.size() / 2));
    img.I32(QM1H_BONE_USER_OFFSET, userTable.empty() ? 0 : userTableAt);
    img.I32(QM1H_TRIANGLE_LIST_COUNT, static_cast<int32_t>(listTotal));
    img.I32(QM1H_TRIANGLE_LIST_FIRST, Ref(listAt, listTotal ? 0 : -1));
    img.I32(QM1H_TOTAL_RIGID_VERTICES, static_cast<int32_t>(rigid));
    img.I32(QM1H_TOTAL_4BONE_VERTICES, static_cast<int32_t>(skin4));
    img.I32(QM1H_TOTAL_8BONE_VERTICES, static_cast<int32_t>(skin8));
    img.I32(QM1H_TOTAL_FREE_BONE_BYTES, static_cast<int32_t>(freeBoneBytes));
    img.I32(QM1H_TOTAL_NORMALS, static_cast<int32_t>(normals));
    img.I32(QM1H_TOTAL_POSITION_BYTES, static_cast<int32_t>(positionBytes));
    img.I32(QM1H_TOTAL_MESH_VERTEX_BYTES, static_cast<int32_t>(meshVertexBytes));
    img.I32(QM1H_TOTAL_KEY_BYTES, static_cast<int32_t>(keyBytes));
    img.I32(QM1H_TOTAL_MESH_FACES, static_cast<int32_t>(faces));
    img.I32(QM1H_TOTAL_VERTEX_REFS, static_cast<int32_t>(refs));
    img.I32(QM1H_TOTAL_TRIANGLE_INDICES, static_cast<int32_t>(indices));
    img.I32(QM1H_STRING_TABLE_SIZE, static_cast<int32_t>(strings.table.size()));
    img.I32(QM1H_STRING_TABLE_OFFSET, stringAt);
    img.I32(QM1H_KEY_SET_COUNT, static_cast<int32_t>(keySetTotal));
    img.I32(QM1H_KEY_SET_SIZE, QM1_KEY_SET_SIZE);
    img.I32(QM1H_KEY_SET_FIRST, keySetTotal ? keySetFirst : 0);
    img.I32(QM1H_ANIMATION_COUNT, static_cast<int32_t>(animationTotal));
    img.I32(QM1H_ANIMATION_SIZE, QM1_ANIMATION_SIZE);
    img.I32(QM1H_ANIMATION_FIRST, animationTotal ? animationFirst : 0);
    img.I32(QM1H_ANIMATION_SET_COUNT, static_cast<int32_t>(m.animationSets.size()));
    img.I32(QM1H_ANIMATION_SET_FIRST, Ref(setAt, m.animationSets.empty() ? -1 : 0));
    img.I32(QM1H_SHAPE_HEADER, shapeHeaderAt);
    img.U8(QM1H_STRING_ENCODING, m.shiftJisNames ? QM1_STRINGS_SHIFTJIS : QM1_STRINGS_UTF8);
}

// Returns an empty vector with *error set on failure. A finished image is never empty, because the
// string table alone has at least one byte, so callers can test for that.
std::vector<uint8_t> BuildImage(const Model& m, std::string* error) {
    std::string problem = Check(m);
    if (!problem.empty()) {
        *error = problem;
        return {};
    }
    ImageBuilder b(m);
    // The three Place stages must run in this order before any Write stage: change bits and bone
    // tables need the record offsets, and the records need the offsets of both.
    b.PlaceRecords();
    b.PlaceChangeBits();
    b.PlaceBoneTables();
    for (int i = 0; i < b.frameCount; ++i) b.WriteFrame(i);
    b.WriteMaterials();
    b.WriteTextures();
    b.WriteLights();
    b.WriteSkinBones();
    for (int j = 0; j < b.meshCount; ++j) b.WriteMesh(j);
    b.WriteAnimation();
    b.WriteShapes();
    // Checked once after the last stage that adds names, so a name that cannot be converted fails
    // the whole image.
    if (!b.strings.error.empty()) {
        *error = b.strings.error;
        return {};
    }
    // The string table is appended before the header is filled in, as the header stores its offset
    // and size. No names may be added after this.
    b.WriteHeader(b.img.Append(b.strings.table.data(), b.strings.table.size()));
    return b.img.bytes;
}

// The first QM1_MAGIC_SIZE bytes of the image are not encoded; the magic takes their place in the
// file. Offsets inside the image still count from its own start, magic included. The image must be
// at least that long, or the size subtraction would wrap around.
std::vector<uint8_t> PackImage(const std::vector<uint8_t>& image) {
    std::vector<uint8_t> file(QM1_MAGIC, QM1_MAGIC + QM1_MAGIC_SIZE);
    const uint8_t* data = image.data() + QM1_MAGIC_SIZE;
    std::vector<uint8_t> stream = Qm1EncodeStream(data, image.size() - QM1_MAGIC_SIZE);
    file.insert(file.end(), stream.begin(), stream.end());
    return file;
}

// The output file is opened only after the image has been built and packed, so a model that is
// refused leaves an existing file at `path` untouched.
bool WriteQm1(const Model& model, const std::string& path, std::string* error) {
    std::vector<uint8_t> image = BuildImage(model, error);
    if (image.empty()) return false;
    if (image.size() > 0x7FFFFFFF) {
        *error = "the model is larger than a QM1 file can hold (2 GiB)";
        return false;
    }
    std::vector<uint8_t> file = PackImage(image);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    out.close();
    // Tested after close() so that it covers a failed open, a failed write and a failed final
    // flush alike.
    if (!out) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace qm1w
