// QM1 model files on disk: the container, the field offsets of the file image's header and of
// every record kind, and their flag bits. The reader and the converter both use these names so
// that the two sides cannot drift apart. All values are little-endian; integers are 32-bit
// signed unless a width is given; an offset of 0 means none.
#pragma once
#include <cstdint>

// ============================================================================================
// container
// ============================================================================================
// "QM11", then one LZ stream whose decoded bytes form the image from byte 4 on. Image offsets
// count from the magic, so the first decoded byte is at image offset 4.
constexpr char QM1_MAGIC[4] = {'Q', 'M', '1', '1'};
constexpr int QM1_MAGIC_SIZE = 4;
// A large image's stream is written as pieces that reach back only into their own decoded
// bytes, and an index of the pieces follows the LZ block (past its block size, where a reader
// that decodes the one stream never looks): "QM1S", uint32 piece count, then per piece uint32
// code offset (from the first code byte, after the 9-byte LZ header) and uint32 decoded offset
// (from the first decoded byte). The pieces decode in parallel; the bytes are those of the one
// stream either way.
constexpr char QM1_PIECE_MAGIC[4] = {'Q', 'M', '1', 'S'};
constexpr int QM1_PIECE_INDEX_HEADER = 8;
constexpr int QM1_PIECE_ENTRY = 8;
constexpr int QM1_PIECES_MAX = 4096;
// The writer's piece size; images up to two pieces are written as one plain stream.
constexpr uint64_t QM1_PIECE_BYTES = 256 * 1024;

// ============================================================================================
// header (at image offset 0)
// ============================================================================================
constexpr int QM1H_KEPT_08 = 0x08;
// The change blocks are laid out as both sizes followed by both offsets, unlike the count and
// offset pairs further down, so A's offset lies eight bytes after A's size, not four.
constexpr int QM1H_CHANGE_A_SIZE = 0x10;
constexpr int QM1H_CHANGE_B_SIZE = 0x14;
constexpr int QM1H_CHANGE_A_OFFSET = 0x18;
constexpr int QM1H_CHANGE_B_OFFSET = 0x1c;
constexpr int QM1H_FRAME_COUNT = 0x20;
constexpr int QM1H_FRAME_FIRST = 0x24;
constexpr int QM1H_TOP_FRAME_COUNT = 0x28;
constexpr int QM1H_TOP_FRAME_FIRST = 0x2c;
constexpr int QM1H_TOP_FRAME_LAST = 0x30;
constexpr int QM1H_BONE_REF_COUNT = 0x34;
constexpr int QM1H_BONE_REF_OFFSET = 0x38;
constexpr int QM1H_MATERIAL_COUNT = 0x3c;
constexpr int QM1H_MATERIAL_FIRST = 0x40;
constexpr int QM1H_TEXTURE_COUNT = 0x44;
constexpr int QM1H_TEXTURE_FIRST = 0x48;
constexpr int QM1H_MESH_COUNT = 0x4c;
constexpr int QM1H_MESH_FIRST = 0x50;
constexpr int QM1H_LIGHT_COUNT = 0x54;
constexpr int QM1H_LIGHT_FIRST = 0x58;
constexpr int QM1H_SKIN_BONE_COUNT = 0x5c;
constexpr int QM1H_SKIN_BONE_FIRST = 0x60;
constexpr int QM1H_BONE_USER_COUNT = 0x64;
constexpr int QM1H_BONE_USER_OFFSET = 0x68;
constexpr int QM1H_TRIANGLE_LIST_COUNT = 0x6c;
constexpr int QM1H_TRIANGLE_LIST_FIRST = 0x70;
constexpr int QM1H_TOTAL_RIGID_VERTICES = 0x7c;
constexpr int QM1H_TOTAL_4BONE_VERTICES = 0x80;
constexpr int QM1H_TOTAL_8BONE_VERTICES = 0x84;
constexpr int QM1H_TOTAL_FREE_BONE_BYTES = 0x88;
constexpr int QM1H_TOTAL_POSITION_BYTES = 0x8c;
constexpr int QM1H_TOTAL_NORMALS = 0x90;
constexpr int QM1H_TOTAL_MESH_VERTEX_BYTES = 0x94;
constexpr int QM1H_TOTAL_MESH_FACES = 0x98;
constexpr int QM1H_TOTAL_VERTEX_REFS = 0x9c;
constexpr int QM1H_TOTAL_TRIANGLE_INDICES = 0xa0;
constexpr int QM1H_KEPT_A4 = 0xa4;
constexpr int QM1H_KEPT_A8 = 0xa8;
constexpr int QM1H_STRING_TABLE_SIZE = 0xac;
constexpr int QM1H_STRING_TABLE_OFFSET = 0xb0;
constexpr int QM1H_TOTAL_KEY_BYTES = 0xb4;
constexpr int QM1H_KEY_SET_COUNT = 0xc0;
// Key sets and animations carry their record size in the header and have no next-record field of
// their own. Record i is therefore at first + i × size, using the size from the file rather than
// the constant for the smallest record.
constexpr int QM1H_KEY_SET_SIZE = 0xc4;
constexpr int QM1H_KEY_SET_FIRST = 0xc8;
constexpr int QM1H_ANIMATION_COUNT = 0xcc;
constexpr int QM1H_ANIMATION_SIZE = 0xd0;
constexpr int QM1H_ANIMATION_FIRST = 0xd4;
constexpr int QM1H_ANIMATION_SET_COUNT = 0xd8;
constexpr int QM1H_ANIMATION_SET_FIRST = 0xdc;
constexpr int QM1H_SHAPE_HEADER = 0xf0;
constexpr int QM1H_PHYSICS_HEADER = 0xf4;
// This flag and the string encoding are neighbouring bytes, so each needs a one-byte read; a
// 32-bit read here would mix the two.
constexpr int QM1H_SORT_BY_MATERIAL = 0xf8;     // byte
constexpr int QM1H_STRING_ENCODING = 0xf9;      // byte: QM1_STRINGS_*
constexpr int QM1_HEADER_SIZE = 0x100;

constexpr int QM1_STRINGS_SHIFTJIS = 0;
constexpr int QM1_STRINGS_UTF8 = 1;

// ============================================================================================
// frames (a node of the hierarchy; index at +12)
// ============================================================================================
constexpr int QM1F_NEXT = 4;
constexpr int QM1F_NAME = 8;
constexpr int QM1F_INDEX = 12;
// The descriptor fills bytes 16 to 31, and the matrix one follows at 32 with the same layout. The
// second int is an image offset in the file, whereas Qm1ChangeDescriptor holds a pointer to the
// fill words.
constexpr int QM1F_DRAW_CHANGE = 16;            // four ints: first word, fill offset, mask, word count
constexpr int QM1F_MATRIX_CHANGE = 32;
constexpr int QM1F_KEPT_48 = 48;                // two ints
constexpr int QM1F_PARENT = 56;
constexpr int QM1F_FIRST_CHILD = 60;
constexpr int QM1F_LAST_CHILD = 64;
constexpr int QM1F_PREV_SIBLING = 68;
constexpr int QM1F_NEXT_SIBLING = 72;
constexpr int QM1F_TRANSLATION = 76;
constexpr int QM1F_SCALE = 88;
constexpr int QM1F_ROTATION = 100;
constexpr int QM1F_ROTATION_ORDER = 112;
constexpr int QM1F_QUATERNION = 116;
constexpr int QM1F_FLAGS = 132;
constexpr int QM1F_NO_BOUNDS_TEST = 136;
constexpr int QM1F_KEPT_140 = 140;              // two ints
constexpr int QM1F_MESH_COUNT = 148;
constexpr int QM1F_MESH_FIRST = 152;
constexpr int QM1F_BONE_COUNT = 156;
constexpr int QM1F_BONE_FIRST = 160;
constexpr int QM1F_USED_BONE_COUNT = 164;
constexpr int QM1F_USED_BONE_OFFSET = 168;
constexpr int QM1F_LIGHT = 172;
// The flags and the weight count share one 32-bit word, so they must be read as two halves. Flags
// 0x41 with 4 weights would read as 0x00040041 in a single little-endian int.
constexpr int QM1F_GEOMETRY_FLAGS = 176;        // uint16: QM1_GEOM_*
constexpr int QM1F_MAX_BONE_WEIGHTS = 178;      // uint16
constexpr int QM1F_KEPT_180 = 180;              // two ints
constexpr int QM1F_POSITION_COUNT = 188;
constexpr int QM1F_NORMAL_COUNT = 192;
constexpr int QM1F_GEOMETRY = 196;
constexpr int QM1F_SHAPES = 216;
constexpr int QM1F_PRE_ROTATION = 220;
constexpr int QM1F_POST_ROTATION = 232;
constexpr int QM1_FRAME_SIZE = 232;             // without the optional rotations
// The post-rotation starts at 232 and its three floats take 12 bytes, which gives 244. Frame
// records can thus differ in length, so a frame cannot be found by multiplying its index by one
// fixed size.
constexpr int QM1_FRAME_SIZE_MAX = 244;

constexpr int QM1_FRAME_IGNORE_PARENT = 0x2;
constexpr int QM1_FRAME_HAS_PRE_ROTATION = 0x4;
// Test this bit before reading QM1F_POST_ROTATION, since those bytes lie beyond QM1_FRAME_SIZE and
// may belong to something else when it is clear.
constexpr int QM1_FRAME_HAS_POST_ROTATION = 0x8;

// Position/normal block flags.
constexpr int QM1_GEOM_NORMAL_FORM_MASK = 0x3;  // 0 none (recompute), 1 int8, 2 int16, 3 float
// The single-bit flags start above the two-bit normal form, so they combine freely with it: 0x46
// means int16 normals (2), quantised positions (4) and tangents (0x40).
constexpr int QM1_GEOM_QUANTISED = 0x4;
// Without weights the in-memory position stride is 12, the bare Vector3; with them it is 12 plus 8
// per pair, so 44 for four weights. Qm1PositionWeights must not be used on a frame without
// weights, because offset 12 is then already the next position.
constexpr int QM1_GEOM_NO_WEIGHTS = 0x8;
constexpr int QM1_GEOM_WIDE_BONES = 0x10;
constexpr int QM1_GEOM_WIDE_WEIGHTS = 0x20;
// This bit belongs to geometryFlags only. In memory, runtimeFlags reports tangents with 0x10, a
// value that means wide bones in geometryFlags, so the two sets of flags must not be tested
// against each other's field.
constexpr int QM1_GEOM_TANGENTS = 0x40;
// Step numbers up to 60000 fit an unsigned 16-bit value (limit 65535) but not a signed one (limit
// 32767).
constexpr float QM1_QUANTISE_STEPS = 60000.0f;

// ============================================================================================
// meshes (index at +8)
// ============================================================================================
constexpr int QM1M_NEXT = 4;
constexpr int QM1M_INDEX = 8;
constexpr int QM1M_FRAME = 12;
constexpr int QM1M_MATERIAL = 16;
constexpr int QM1M_DRAW_WORD = 20;
// The mask is eight bytes after the draw word and the word count twelve, the same spacing as in a
// frame's change descriptor; the int at 24 between them has no name here.
constexpr int QM1M_DRAW_MASK = 28;
constexpr int QM1M_DRAW_WORD_COUNT = 32;
constexpr int QM1M_USE_DIFFUSE = 36;
constexpr int QM1M_USE_SPECULAR = 40;
constexpr int QM1M_HAS_TRANSLUCENT_VERTEX = 44;  // byte
constexpr int QM1M_SHAPE_DEFORMED = 45;          // byte
constexpr int QM1M_LIST_COUNT = 48;
constexpr int QM1M_LIST_FIRST = 52;
constexpr int QM1M_VISIBLE = 56;                 // byte
constexpr int QM1M_CULL_MODE = 57;               // byte
constexpr int QM1M_UV_SETS = 58;                 // byte
// Sets times components gives the floats that follow the 20 fixed bytes of each in-memory vertex:
// two sets of two components make a vertex of 20 + 4 × 4 = 36 bytes.
constexpr int QM1M_UV_COMPONENTS = 59;           // byte
constexpr int QM1M_VERTEX_FLAGS = 60;
constexpr int QM1M_VERTEX_COUNT = 64;
// This is the file's own figure, kept as fileFaceCount. The faces array is rebuilt from the
// triangle lists and has its own faceCount, which is the one to loop over.
constexpr int QM1M_FACE_COUNT = 68;
constexpr int QM1M_VERTICES = 72;
constexpr int QM1_MESH_SIZE = 76;

constexpr int QM1_VTX_POSITION_WIDTH_MASK = 0x3;  // 0 absent, 1 byte, 2 uint16, 3 int32
// Shift first, then apply the same two-bit mask: flags 0x09 give position code 1 and normal code
// (0x09 >> 2) & 3 = 2. The codes fill bits 0 to 3, so the single flags begin at 0x10.
constexpr int QM1_VTX_NORMAL_WIDTH_SHIFT = 2;
constexpr int QM1_VTX_PACKED_UV = 0x10;
constexpr int QM1_VTX_SHARED_COLOURS = 0x20;
constexpr int QM1_VTX_OUTLINE_BITS = 0x40;

// ============================================================================================
// materials (index at +12), textures, lights
// ============================================================================================
constexpr int QM1MT_NEXT = 4;
constexpr int QM1MT_NAME = 8;
constexpr int QM1MT_INDEX = 12;
constexpr int QM1MT_DIFFUSE = 16;
constexpr int QM1MT_AMBIENT = 32;
constexpr int QM1MT_SPECULAR = 48;
constexpr int QM1MT_EMISSIVE = 64;
constexpr int QM1MT_POWER = 80;
constexpr int QM1MT_LAYER_GROUPS = 88;           // three groups: count, then 8 layers of 24 bytes
// A group is a 4-byte count plus 8 layers of 24 bytes, 196 in all. Layer 1 of group 2 is at 88 + 2
// × 196 + 4 + 24 = 508, and the three groups end at 676, exactly where the alpha test begins.
constexpr int QM1MT_LAYER_GROUP_SIZE = 196;
constexpr int QM1MT_LAYER_SIZE = 24;
constexpr int QM1MT_ALPHA_TEST = 676;
constexpr int QM1MT_ALPHA_FUNC = 680;
constexpr int QM1MT_ALPHA_REF = 684;
constexpr int QM1MT_BLEND_MODE = 688;
constexpr int QM1MT_BLEND_PARAM = 692;
constexpr int QM1MT_EXTENSION = 712;
constexpr int QM1_MATERIAL_SIZE = 716;
// Qm1Material::layers has the same fixed 3 by 8 shape, so a layer count from the file must be at
// most 8 before it is used in a loop, and changing either constant means changing that array too.
constexpr int QM1_MATERIAL_LAYERS = 8;
constexpr int QM1_MATERIAL_GROUPS = 3;
constexpr int QM1_MATERIAL_EXTENSION_SIZE = 48;

constexpr int QM1T_NEXT = 4;
constexpr int QM1T_NAME = 8;
constexpr int QM1T_COLOUR_PATH = 16;
constexpr int QM1T_ALPHA_PATH = 20;
constexpr int QM1T_IS_HEIGHT_MAP = 24;
constexpr int QM1T_HEIGHT_SCALE = 28;
constexpr int QM1T_ADDRESS_U = 32;
constexpr int QM1T_ADDRESS_V = 36;
constexpr int QM1T_FILTER = 40;
constexpr int QM1T_FLAGS = 52;
// Two floats, U then V, that fill the record up to its 64 bytes; QM1_TEXTURE_HAS_UV_SCALE in the
// flags tells whether they apply.
constexpr int QM1T_UV_SCALE = 56;
constexpr int QM1_TEXTURE_SIZE = 64;
constexpr int QM1_TEXTURE_FLIP = 0x1;
constexpr int QM1_TEXTURE_OPAQUE_BMP = 0x2;
constexpr int QM1_TEXTURE_HAS_UV_SCALE = 0x4;

constexpr int QM1L_NEXT = 4;
constexpr int QM1L_NAME = 8;
constexpr int QM1L_INDEX = 12;
constexpr int QM1L_FRAME = 16;
constexpr int QM1L_TYPE = 20;
constexpr int QM1L_DIFFUSE = 24;
constexpr int QM1L_SPECULAR = 40;
constexpr int QM1L_AMBIENT = 56;
constexpr int QM1L_PARAMS = 72;                  // seven floats
constexpr int QM1_LIGHT_SIZE = 100;

// ============================================================================================
// skinning
// ============================================================================================
constexpr int QM1B_INDEX = 8;
constexpr int QM1B_FRAME = 12;
constexpr int QM1B_OFFSET_MATRIX = 16;
constexpr int QM1B_TRANSLATION_ONLY = 64;
constexpr int QM1B_USER_COUNT = 68;
// The file gives an image offset, while Qm1SkinBone::firstUser is an index into the bone-user
// table. With 8-byte entries, an offset 24 bytes past the table's start becomes index 3.
constexpr int QM1B_USER_OFFSET = 72;
constexpr int QM1_SKIN_BONE_SIZE = 84;
constexpr int QM1_BONE_USER_SIZE = 8;           // frame index, slot in its used-bone list

// ============================================================================================
// triangle lists (index at +8)
// ============================================================================================
constexpr int QM1TL_NEXT = 4;
constexpr int QM1TL_INDEX = 8;
constexpr int QM1TL_MESH = 12;
constexpr int QM1TL_KIND = 16;                   // uint16: QM1_LIST_*
constexpr int QM1TL_FLAGS = 18;                  // uint16
constexpr int QM1TL_VERTEX_COUNT = 20;           // uint16
// Sixteen bits cap a list at 65535 indices, or 21845 triangles, so a larger mesh has to be spread
// over several lists.
constexpr int QM1TL_INDEX_COUNT = 22;            // uint16
constexpr int QM1TL_DATA = 24;
constexpr int QM1_TRIANGLE_LIST_SIZE = 28;

constexpr int QM1_LIST_RIGID = 0;
constexpr int QM1_LIST_4BONE = 1;
constexpr int QM1_LIST_8BONE = 2;
constexpr int QM1_LIST_FREE_BONE = 3;
// Also the length of Qm1Model::listVertexCount, which is indexed by kind. Kinds must stay
// consecutive from 0, and one read from a file must be below this before it is used as an index.
constexpr int QM1_LIST_KINDS = 4;
// These codes are one lower than those of the mesh vertex flags, where 0 means absent and 1 a
// byte, so decoding code cannot be shared between the two without an adjustment.
constexpr int QM1_LIST_REF_WIDTH_MASK = 0x3;     // 0 byte, 1 uint16, 2 int32
// Flags 0x6 hold reference code 2 (int32) in the low bits and index code 0x6 >> 2 = 1 (uint16).
constexpr int QM1_LIST_INDEX_WIDTH_SHIFT = 2;    // 0 byte, 1 uint16

// ============================================================================================
// shapes and physics
// ============================================================================================
constexpr int QM1SH_COUNT = 8;
constexpr int QM1SH_FIRST = 12;
constexpr int QM1SH_MESH_COUNT = 16;
constexpr int QM1SH_MESH_FIRST = 20;
constexpr int QM1SH_TOTAL_VERTICES = 24;
constexpr int QM1SH_KEPT_40 = 40;
constexpr int QM1SH_ENTRY_SIZE = 44;
// Together with the int at 40 these make the five values of Qm1Model::shapeKept, and they end at
// 64, the size of the header.
constexpr int QM1SH_KEPT_48 = 48;                // four ints
constexpr int QM1_SHAPE_HEADER_SIZE = 64;
constexpr int QM1S_NEXT = 4;
constexpr int QM1S_NAME = 8;
constexpr int QM1S_INDEX = 12;
constexpr int QM1S_FRAME = 16;
constexpr int QM1S_KEPT = 20;
constexpr int QM1S_MESH_FIRST = 24;
constexpr int QM1_SHAPE_SIZE = 28;
constexpr int QM1SM_NEXT = 4;
constexpr int QM1SM_INDEX = 8;
constexpr int QM1SM_MESH = 12;
constexpr int QM1SM_VERTEX_COUNT = 20;
constexpr int QM1SM_VERTICES = 24;
constexpr int QM1_SHAPE_MESH_SIZE = 28;
// An index of 4 bytes and two vectors of 12 make 28. It is a lower bound and not a stride, so
// entries may be larger than the fields that are read.
constexpr int QM1_SHAPE_VERTEX_MIN_SIZE = 28;   // mesh-vertex index, position and normal offsets

constexpr int QM1PH_KEPT = 0;
constexpr int QM1PH_BODY_COUNT = 4;
constexpr int QM1PH_BODY_FIRST = 8;
constexpr int QM1PH_JOINT_COUNT = 12;
constexpr int QM1PH_JOINT_FIRST = 16;
constexpr int QM1_PHYSICS_HEADER_SIZE = 20;
constexpr int QM1RB_NEXT = 4;
constexpr int QM1RB_NAME = 8;
constexpr int QM1RB_INDEX = 12;
constexpr int QM1RB_FRAME = 16;
constexpr int QM1RB_FLOATS_A = 20;               // six floats
constexpr int QM1RB_INTS = 44;                   // five values
constexpr int QM1RB_FLOATS_B = 64;               // eight floats
constexpr int QM1_RIGID_BODY_SIZE = 96;
constexpr int QM1J_NEXT = 4;
constexpr int QM1J_NAME = 8;
constexpr int QM1J_INDEX = 12;
constexpr int QM1J_BODIES = 16;                  // two references
constexpr int QM1J_VECTORS = 24;                 // eight Vector3
constexpr int QM1_JOINT_SIZE = 120;

// ============================================================================================
// animation
// ============================================================================================
constexpr int QM1AS_NEXT = 4;
constexpr int QM1AS_NAME = 8;
constexpr int QM1AS_INDEX = 12;
constexpr int QM1AS_KEPT = 16;                   // two ints
constexpr int QM1AS_FIRST_ANIMATION = 24;
constexpr int QM1AS_FLAGS = 44;
constexpr int QM1_ANIMATION_SET_SIZE = 48;

constexpr int QM1A_INDEX = 0;
constexpr int QM1A_SET = 4;
// The set and frame also place the animation in Qm1Model::animationTable: with 50 frames, set 2
// and frame 7 give entry 2 × 50 + 7 = 107.
constexpr int QM1A_FRAME = 8;
constexpr int QM1A_KEPT = 12;                    // three ints
constexpr int QM1A_KEY_SET = 24;
constexpr int QM1_ANIMATION_SIZE = 28;          // the smallest record size the header may give

constexpr int QM1K_KIND = 0;                     // byte
constexpr int QM1K_TARGET = 1;                   // byte
constexpr int QM1K_FLAGS = 2;                    // uint16
// The 16 bytes from here to the record's end have no fixed fields; the flags decide how the count,
// times and values are stored, so they must be read first.
constexpr int QM1K_DATA = 4;
constexpr int QM1_KEY_SET_SIZE = 20;

// Key kinds (values per key): QM1_KEYS_VECTOR4 0 and 7 four floats, 1 three, 2 twelve, 5 one.
constexpr int QM1_KEYS_QUATERNION = 0;
constexpr int QM1_KEYS_VECTOR3 = 1;
constexpr int QM1_KEYS_MATRIX = 2;
constexpr int QM1_KEYS_SCALAR = 5;
constexpr int QM1_KEYS_VECTOR4 = 7;
// Only for this target does Qm1KeySet::targetIndex hold a shape number; for others it is 0 and
// says nothing.
constexpr int QM1_TARGET_SHAPE = 18;
constexpr int QM1_TARGET_SCALE_FIRST = 5;
// The range is inclusive, so targets 5, 6, 7 and 8 count as scale, and QM1_READ_IGNORE_SCALE
// leaves their key sets with zero keys.
constexpr int QM1_TARGET_SCALE_LAST = 8;

constexpr int QM1_KEY_SINGLE = 0x01;
constexpr int QM1_KEY_COUNT_BYTE = 0x02;
constexpr int QM1_KEY_COUNT_UINT16 = 0x04;
// Evenly spaced keys have a null times pointer, and key i falls at startTime + i × timeStep: a
// start of 2 and a step of 0.5 put key 3 at 3.5.
constexpr int QM1_KEY_EVEN_TIMES = 0x08;
constexpr int QM1_KEY_START_UINT16 = 0x10;
constexpr int QM1_KEY_START_ZERO = 0x20;
constexpr int QM1_KEY_STEP_UINT16 = 0x40;
constexpr int QM1_KEY_PACKED_TIMES = 0x80;
// From here on the bits no longer fit a byte, so the flags must be read as the full uint16.
constexpr int QM1_KEY_PACKED_VALUES = 0x100;
constexpr int QM1_KEY_SIGNED_ANGLES = 0x200;
constexpr int QM1_KEY_UNSIGNED_ANGLES = 0x400;

// Values per key of a key kind; 0 for kinds that keep no values.
inline int Qm1KeyComponents(int kind) {
    // The cases repeat the values of the QM1_KEYS constants as plain numbers, so a change to a
    // constant must be made here as well. The result sizes the value array: 10 matrix keys need 10
    // × 12 = 120 floats.
    switch (kind) {
        case 0: case 7: return 4;
        case 1: return 3;
        case 2: return 12;
        case 5: return 1;
        // Kinds such as 3, 4 and 6 end here. Callers must allow for 0, for example before dividing
        // by the result.
        default: return 0;
    }
}
