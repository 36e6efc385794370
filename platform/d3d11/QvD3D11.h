// Direct3D 11-shaped device of the CPU rasteriser: enums, descriptions and interfaces as the
// engine's Direct3D 11 back-end calls them. Our own minimal definitions; numeric values of enums
// and flags are the public Direct3D numbers the engine's tables use.
#pragma once
#include "platform/dxgi/QvDxgi.h"

// ---- results ----
#define D3D11_ERROR_TOO_MANY_UNIQUE_STATE_OBJECTS ((HRESULT)0x887C0001u)
// Like the code above it, this has the top bit set, so it is negative as an HRESULT and FAILED()
// is true for it.
#define D3D11_ERROR_FILE_NOT_FOUND ((HRESULT)0x887C0002u)

// ---- device creation ----
enum D3D_DRIVER_TYPE : UINT {
    // UNKNOWN is not an error value: it is the type to pass together with an explicit adapter.
    D3D_DRIVER_TYPE_UNKNOWN = 0, D3D_DRIVER_TYPE_HARDWARE = 1, D3D_DRIVER_TYPE_REFERENCE = 2,
    D3D_DRIVER_TYPE_NULL = 3, D3D_DRIVER_TYPE_SOFTWARE = 4, D3D_DRIVER_TYPE_WARP = 5,
};
enum D3D_FEATURE_LEVEL : UINT {
    // The top digit is the major version and the next the minor, so levels compare as plain
    // numbers: 10_1 (0xa100) is below 11_0 (0xb000).
    D3D_FEATURE_LEVEL_9_1 = 0x9100, D3D_FEATURE_LEVEL_9_3 = 0x9300,
    D3D_FEATURE_LEVEL_10_0 = 0xa000, D3D_FEATURE_LEVEL_10_1 = 0xa100,
    D3D_FEATURE_LEVEL_11_0 = 0xb000, D3D_FEATURE_LEVEL_11_1 = 0xb100,
};
// Separate bits, to be combined with OR: single-threaded with BGRA support is 0x1 | 0x20 = 0x21.
#define D3D11_CREATE_DEVICE_SINGLETHREADED 0x1u
#define D3D11_CREATE_DEVICE_DEBUG 0x2u
#define D3D11_CREATE_DEVICE_BGRA_SUPPORT 0x20u
#define D3D11_SDK_VERSION 7u

// ---- resources ----
enum D3D11_USAGE : UINT { D3D11_USAGE_DEFAULT = 0, D3D11_USAGE_IMMUTABLE = 1, D3D11_USAGE_DYNAMIC = 2, D3D11_USAGE_STAGING = 3 };
// Each bit names one place the resource may be bound, and a resource may have several: a texture
// that is drawn to and then sampled needs 0x20 | 0x8 = 0x28. In Direct3D 11 a constant buffer is
// the exception and takes no other bind flag.
#define D3D11_BIND_VERTEX_BUFFER 0x1u
#define D3D11_BIND_INDEX_BUFFER 0x2u
#define D3D11_BIND_CONSTANT_BUFFER 0x4u
#define D3D11_BIND_SHADER_RESOURCE 0x8u
#define D3D11_BIND_STREAM_OUTPUT 0x10u
#define D3D11_BIND_RENDER_TARGET 0x20u
#define D3D11_BIND_DEPTH_STENCIL 0x40u
#define D3D11_BIND_UNORDERED_ACCESS 0x80u
// These go in CPUAccessFlags, not in BindFlags or Usage. Read and write together are 0x30000.
#define D3D11_CPU_ACCESS_WRITE 0x10000u
#define D3D11_CPU_ACCESS_READ 0x20000u
// Direct3D 11 wants both the render target and shader resource bind flags on a texture that uses
// this, since mips are made by reading one level and writing the next.
#define D3D11_RESOURCE_MISC_GENERATE_MIPS 0x1u
#define D3D11_RESOURCE_MISC_TEXTURECUBE 0x4u

enum D3D11_RESOURCE_DIMENSION : UINT {
    // GetType reports these, so code holding a plain ID3D11Resource can tell which derived
    // interface it has before casting.
    D3D11_RESOURCE_DIMENSION_UNKNOWN = 0, D3D11_RESOURCE_DIMENSION_BUFFER = 1,
    D3D11_RESOURCE_DIMENSION_TEXTURE1D = 2, D3D11_RESOURCE_DIMENSION_TEXTURE2D = 3,
    D3D11_RESOURCE_DIMENSION_TEXTURE3D = 4,
};

// ByteWidth counts bytes, not elements. Direct3D 11 wants a constant buffer's size to be a
// multiple of 16, so 20 bytes of constants need a buffer of 32.
struct D3D11_BUFFER_DESC {
    UINT ByteWidth;
    D3D11_USAGE Usage;
    UINT BindFlags;
    UINT CPUAccessFlags;
    UINT MiscFlags;
    UINT StructureByteStride;
};
// A subresource number is mip + slice * mip count. A 256x64 texture has a full chain of 9 levels,
// so mip 3 of slice 2 is 3 + 2 * 9 = 21. The sum needs the real count: with the 0 that asks for a
// full chain, every slice would fall on the same numbers.
struct D3D11_TEXTURE2D_DESC {
    UINT Width;
    UINT Height;
    UINT MipLevels;   // 0 = the full chain
    UINT ArraySize;
    DXGI_FORMAT Format;
    DXGI_SAMPLE_DESC SampleDesc;
    D3D11_USAGE Usage;
    UINT BindFlags;
    UINT CPUAccessFlags;
    UINT MiscFlags;
};
// There is no array size, so the subresource number is just the mip. Depth halves along with width
// and height: 32x32x8 is followed by 16x16x4, 8x8x2 and 4x4x1, and the chain ends at 1x1x1 after 6
// levels.
struct D3D11_TEXTURE3D_DESC {
    UINT Width;
    UINT Height;
    UINT Depth;
    UINT MipLevels;
    DXGI_FORMAT Format;
    D3D11_USAGE Usage;
    UINT BindFlags;
    UINT CPUAccessFlags;
    UINT MiscFlags;
};
// Creation takes an array of these, one per subresource in subresource order: a cube map of 6
// faces with 9 mips needs 54. The row pitch is the distance between rows in bytes; for
// block-compressed formats a row is a row of blocks. The slice pitch matters for 3D textures only.
struct D3D11_SUBRESOURCE_DATA {
    const void* pSysMem;
    UINT SysMemPitch;
    UINT SysMemSlicePitch;
};
// The far edges are exclusive. Note the order, near corner first: a 16x16 area of a 2D texture is
// {0, 0, 0, 16, 16, 1}, and back must be 1 because equal front and back make the box empty.
struct D3D11_BOX { UINT left, top, front, right, bottom, back; };

enum D3D11_MAP : UINT {
    // Compare these with ==, not as flags. The first three look like bits (1 | 2 = 3), but
    // WRITE_NO_OVERWRITE is 5 and so would pass a test for the READ bit.
    D3D11_MAP_READ = 1, D3D11_MAP_WRITE = 2, D3D11_MAP_READ_WRITE = 3,
    D3D11_MAP_WRITE_DISCARD = 4, D3D11_MAP_WRITE_NO_OVERWRITE = 5,
};
// RowPitch can be larger than the width times the texel size, so step from row to row by RowPitch
// and never copy the whole image as one block without comparing the two. The pointer is good only
// until Unmap.
struct D3D11_MAPPED_SUBRESOURCE {
    void* pData;
    UINT RowPitch;
    UINT DepthPitch;
};

// ---- views ----
enum D3D11_SRV_DIMENSION : UINT {
    D3D11_SRV_DIMENSION_UNKNOWN = 0, D3D11_SRV_DIMENSION_BUFFER = 1,
    D3D11_SRV_DIMENSION_TEXTURE1D = 2, D3D11_SRV_DIMENSION_TEXTURE1DARRAY = 3,
    D3D11_SRV_DIMENSION_TEXTURE2D = 4, D3D11_SRV_DIMENSION_TEXTURE2DARRAY = 5,
    D3D11_SRV_DIMENSION_TEXTURE2DMS = 6, D3D11_SRV_DIMENSION_TEXTURE2DMSARRAY = 7,
    D3D11_SRV_DIMENSION_TEXTURE3D = 8, D3D11_SRV_DIMENSION_TEXTURECUBE = 9,
    D3D11_SRV_DIMENSION_TEXTURECUBEARRAY = 10,
};
enum D3D11_RTV_DIMENSION : UINT {
    // The numbers 0 to 8 match the shader resource list above, but cube maps have no entry: a face
    // is drawn to as one slice of a TEXTURE2DARRAY view.
    D3D11_RTV_DIMENSION_UNKNOWN = 0, D3D11_RTV_DIMENSION_BUFFER = 1,
    D3D11_RTV_DIMENSION_TEXTURE1D = 2, D3D11_RTV_DIMENSION_TEXTURE1DARRAY = 3,
    D3D11_RTV_DIMENSION_TEXTURE2D = 4, D3D11_RTV_DIMENSION_TEXTURE2DARRAY = 5,
    D3D11_RTV_DIMENSION_TEXTURE2DMS = 6, D3D11_RTV_DIMENSION_TEXTURE2DMSARRAY = 7,
    D3D11_RTV_DIMENSION_TEXTURE3D = 8,
};
enum D3D11_DSV_DIMENSION : UINT {
    // With no buffer entry, the numbers are shifted from the other two lists: TEXTURE2D is 3 here
    // and 4 there. Casting one view dimension to another would pick the wrong kind of view.
    D3D11_DSV_DIMENSION_UNKNOWN = 0, D3D11_DSV_DIMENSION_TEXTURE1D = 1,
    D3D11_DSV_DIMENSION_TEXTURE1DARRAY = 2, D3D11_DSV_DIMENSION_TEXTURE2D = 3,
    D3D11_DSV_DIMENSION_TEXTURE2DARRAY = 4, D3D11_DSV_DIMENSION_TEXTURE2DMS = 5,
    D3D11_DSV_DIMENSION_TEXTURE2DMSARRAY = 6,
};

// MipLevels counts from MostDetailedMip, not from mip 0: on a texture of 9 levels, starting at 2
// leaves 7. In Direct3D 11 a count of -1 means all that remain.
struct D3D11_TEX2D_SRV { UINT MostDetailedMip; UINT MipLevels; };
struct D3D11_TEX2D_ARRAY_SRV { UINT MostDetailedMip; UINT MipLevels; UINT FirstArraySlice; UINT ArraySize; };
struct D3D11_TEX3D_SRV { UINT MostDetailedMip; UINT MipLevels; };
struct D3D11_TEXCUBE_SRV { UINT MostDetailedMip; UINT MipLevels; };
// A multisampled texture has a single mip, so there is nothing to choose and the field's value
// carries no meaning.
struct D3D11_TEX2DMS_SRV { UINT UnusedField_NothingToDefine; };
struct D3D11_BUFFER_SRV { UINT FirstElement; UINT NumElements; };
// ViewDimension decides which union member is valid, so set the two together. The members share
// storage: Buffer.NumElements lies over Texture2D.MipLevels, and a mismatched dimension would read
// an element count as a mip count.
struct D3D11_SHADER_RESOURCE_VIEW_DESC {
    DXGI_FORMAT Format;
    D3D11_SRV_DIMENSION ViewDimension;
    union {
        D3D11_BUFFER_SRV Buffer;
        D3D11_TEX2D_SRV Texture2D;
        D3D11_TEX2D_ARRAY_SRV Texture2DArray;
        D3D11_TEX2DMS_SRV Texture2DMS;
        D3D11_TEX3D_SRV Texture3D;
        D3D11_TEXCUBE_SRV TextureCube;
    };
};

struct D3D11_TEX2D_RTV { UINT MipSlice; };
struct D3D11_TEX2D_ARRAY_RTV { UINT MipSlice; UINT FirstArraySlice; UINT ArraySize; };
struct D3D11_TEX2DMS_RTV { UINT UnusedField_NothingToDefine; };
// The slices are those of the chosen mip, not of the whole texture: a texture 8 deep has only 4
// slices at mip 1, so FirstWSlice + WSize may be at most 4 there.
struct D3D11_TEX3D_RTV { UINT MipSlice; UINT FirstWSlice; UINT WSize; };
// Unlike a shader resource view this selects exactly one mip, which is why the members have a
// slice but no level count.
struct D3D11_RENDER_TARGET_VIEW_DESC {
    DXGI_FORMAT Format;
    D3D11_RTV_DIMENSION ViewDimension;
    union {
        D3D11_TEX2D_RTV Texture2D;
        D3D11_TEX2D_ARRAY_RTV Texture2DArray;
        D3D11_TEX2DMS_RTV Texture2DMS;
        D3D11_TEX3D_RTV Texture3D;
    };
};

struct D3D11_TEX2D_DSV { UINT MipSlice; };
struct D3D11_TEX2D_ARRAY_DSV { UINT MipSlice; UINT FirstArraySlice; UINT ArraySize; };
struct D3D11_TEX2DMS_DSV { UINT UnusedField_NothingToDefine; };
// In Direct3D 11 a view with these flags may stay bound for testing while the same texture is read
// in a shader.
#define D3D11_DSV_READ_ONLY_DEPTH 0x1u
#define D3D11_DSV_READ_ONLY_STENCIL 0x2u
// Flags stands between the dimension and the union, unlike in the other two view descriptions. It
// must be set to 0 for an ordinary view; a leftover value could make depth or stencil read-only.
struct D3D11_DEPTH_STENCIL_VIEW_DESC {
    DXGI_FORMAT Format;
    D3D11_DSV_DIMENSION ViewDimension;
    UINT Flags;
    union {
        D3D11_TEX2D_DSV Texture2D;
        D3D11_TEX2D_ARRAY_DSV Texture2DArray;
        D3D11_TEX2DMS_DSV Texture2DMS;
    };
};

// ---- input layouts ----
enum D3D11_INPUT_CLASSIFICATION : UINT { D3D11_INPUT_PER_VERTEX_DATA = 0, D3D11_INPUT_PER_INSTANCE_DATA = 1 };
// Stands for an offset directly after the previous element of the same slot: following a
// three-float position at 0, it means 12.
#define D3D11_APPEND_ALIGNED_ELEMENT 0xffffffffu
// Name and index together match an input of the vertex shader, so TEXCOORD with index 3 is the
// shader's TEXCOORD3. InputSlot chooses the vertex buffer and AlignedByteOffset the place within
// one vertex. The step rate is used for per-instance data and is 0 for per-vertex data.
struct D3D11_INPUT_ELEMENT_DESC {
    LPCSTR SemanticName;
    UINT SemanticIndex;
    DXGI_FORMAT Format;
    UINT InputSlot;
    UINT AlignedByteOffset;
    D3D11_INPUT_CLASSIFICATION InputSlotClass;
    UINT InstanceDataStepRate;
};
enum D3D11_PRIMITIVE_TOPOLOGY : UINT {
    // A list uses fresh vertices for each primitive, a strip shares them: 6 vertices are 2
    // triangles as a list and 4 as a strip.
    D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED = 0, D3D11_PRIMITIVE_TOPOLOGY_POINTLIST = 1,
    D3D11_PRIMITIVE_TOPOLOGY_LINELIST = 2, D3D11_PRIMITIVE_TOPOLOGY_LINESTRIP = 3,
    D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST = 4, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP = 5,
};
// The slot counts are exclusive limits: the last vertex buffer slot is 15, and startSlot + count
// may reach 16 but not pass it.
#define D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT 16u
#define D3D11_IA_VERTEX_INPUT_STRUCTURE_ELEMENT_COUNT 32u
#define D3D11_COMMONSHADER_CONSTANT_BUFFER_API_SLOT_COUNT 14u
#define D3D11_COMMONSHADER_INPUT_RESOURCE_SLOT_COUNT 128u
#define D3D11_COMMONSHADER_SAMPLER_SLOT_COUNT 16u
#define D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT 8u
#define D3D11_VIEWPORT_AND_SCISSORRECT_OBJECT_COUNT_PER_PIPELINE 16u
// A side of 16384 is 2 to the power 14, so its full mip chain has 15 levels; 2048 gives 12.
#define D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION 16384u
#define D3D11_REQ_TEXTURE2D_ARRAY_AXIS_DIMENSION 2048u
#define D3D11_REQ_TEXTURE3D_U_V_OR_W_DIMENSION 2048u
#define D3D11_REQ_TEXTURECUBE_DIMENSION 16384u
// Elements are four-component vectors of 16 bytes, so the largest constant buffer is 4096 * 16 =
// 65536 bytes.
#define D3D11_REQ_CONSTANT_BUFFER_ELEMENT_COUNT 4096u
#define D3D11_VIEWPORT_BOUNDS_MIN (-32768)
#define D3D11_VIEWPORT_BOUNDS_MAX 32767

// ---- fixed-function states ----
enum D3D11_BLEND : UINT {
    // Numbering starts at 1, so a zeroed description names no factor, and it skips 12 and 13. A
    // table indexed by these values needs 20 entries. Direct3D 11 does not accept the COLOR
    // factors in the alpha fields.
    D3D11_BLEND_ZERO = 1, D3D11_BLEND_ONE = 2, D3D11_BLEND_SRC_COLOR = 3, D3D11_BLEND_INV_SRC_COLOR = 4,
    D3D11_BLEND_SRC_ALPHA = 5, D3D11_BLEND_INV_SRC_ALPHA = 6, D3D11_BLEND_DEST_ALPHA = 7,
    D3D11_BLEND_INV_DEST_ALPHA = 8, D3D11_BLEND_DEST_COLOR = 9, D3D11_BLEND_INV_DEST_COLOR = 10,
    D3D11_BLEND_SRC_ALPHA_SAT = 11, D3D11_BLEND_BLEND_FACTOR = 14, D3D11_BLEND_INV_BLEND_FACTOR = 15,
    D3D11_BLEND_SRC1_COLOR = 16, D3D11_BLEND_INV_SRC1_COLOR = 17, D3D11_BLEND_SRC1_ALPHA = 18,
    D3D11_BLEND_INV_SRC1_ALPHA = 19,
};
enum D3D11_BLEND_OP : UINT {
    // SUBTRACT is source minus destination and REV_SUBTRACT the reverse: for 0.75 over 0.25 they
    // give 0.5 and -0.5. MIN and MAX compare the raw values and ignore both factors.
    D3D11_BLEND_OP_ADD = 1, D3D11_BLEND_OP_SUBTRACT = 2, D3D11_BLEND_OP_REV_SUBTRACT = 3,
    D3D11_BLEND_OP_MIN = 4, D3D11_BLEND_OP_MAX = 5,
};
// One bit per channel: 7 writes colour and leaves the target's alpha alone, and 0 writes nothing.
#define D3D11_COLOR_WRITE_ENABLE_RED 1u
#define D3D11_COLOR_WRITE_ENABLE_GREEN 2u
#define D3D11_COLOR_WRITE_ENABLE_BLUE 4u
#define D3D11_COLOR_WRITE_ENABLE_ALPHA 8u
#define D3D11_COLOR_WRITE_ENABLE_ALL 15u
// The result is source * SrcBlend, BlendOp, destination * DestBlend. Ordinary transparency uses
// SRC_ALPHA, INV_SRC_ALPHA and ADD: 1.0 at alpha 0.25 over 0.2 gives 0.25 + 0.15 = 0.4. The write
// mask applies even with BlendEnable off. The one-byte mask is followed by padding, so clear the
// structure before hashing or comparing its bytes.
struct D3D11_RENDER_TARGET_BLEND_DESC {
    BOOL BlendEnable;
    D3D11_BLEND SrcBlend;
    D3D11_BLEND DestBlend;
    D3D11_BLEND_OP BlendOp;
    D3D11_BLEND SrcBlendAlpha;
    D3D11_BLEND DestBlendAlpha;
    D3D11_BLEND_OP BlendOpAlpha;
    UINT8 RenderTargetWriteMask;
};
// With IndependentBlendEnable off, Direct3D 11 uses RenderTarget[0] for all eight targets and
// ignores the other entries.
struct D3D11_BLEND_DESC {
    BOOL AlphaToCoverageEnable;
    BOOL IndependentBlendEnable;
    D3D11_RENDER_TARGET_BLEND_DESC RenderTarget[8];
};

enum D3D11_COMPARISON_FUNC : UINT {
    // Less 1 from the value and the bits say which outcomes pass: 1 for less, 2 for equal, 4 for
    // greater. LESS_EQUAL is 4, and 3 = 1 + 2; NOT_EQUAL is 6, and 5 = 1 + 4. The new value is on
    // the left, so LESS passes what is nearer than the stored depth.
    D3D11_COMPARISON_NEVER = 1, D3D11_COMPARISON_LESS = 2, D3D11_COMPARISON_EQUAL = 3,
    D3D11_COMPARISON_LESS_EQUAL = 4, D3D11_COMPARISON_GREATER = 5, D3D11_COMPARISON_NOT_EQUAL = 6,
    D3D11_COMPARISON_GREATER_EQUAL = 7, D3D11_COMPARISON_ALWAYS = 8,
};
enum D3D11_DEPTH_WRITE_MASK : UINT { D3D11_DEPTH_WRITE_MASK_ZERO = 0, D3D11_DEPTH_WRITE_MASK_ALL = 1 };
enum D3D11_STENCIL_OP : UINT {
    // The SAT forms stop at the ends, the plain ones wrap: 255 stays 255 with INCR_SAT and becomes
    // 0 with INCR.
    D3D11_STENCIL_OP_KEEP = 1, D3D11_STENCIL_OP_ZERO = 2, D3D11_STENCIL_OP_REPLACE = 3,
    D3D11_STENCIL_OP_INCR_SAT = 4, D3D11_STENCIL_OP_DECR_SAT = 5, D3D11_STENCIL_OP_INVERT = 6,
    D3D11_STENCIL_OP_INCR = 7, D3D11_STENCIL_OP_DECR = 8,
};
// One of the three operations applies to each sample: the first if the stencil test fails, the
// second if it passes but depth fails, the third if both pass. StencilFunc compares the reference
// with the stored value, both masked by StencilReadMask.
struct D3D11_DEPTH_STENCILOP_DESC {
    D3D11_STENCIL_OP StencilFailOp;
    D3D11_STENCIL_OP StencilDepthFailOp;
    D3D11_STENCIL_OP StencilPassOp;
    D3D11_COMPARISON_FUNC StencilFunc;
};
// The write mask protects the bits it leaves out: with 0xF0 stored, a result of 0x0F and a mask of
// 0x03, 0xF3 is stored. In Direct3D 11, turning DepthEnable off stops depth writes too, so writing
// without testing needs it on with ALWAYS.
struct D3D11_DEPTH_STENCIL_DESC {
    BOOL DepthEnable;
    D3D11_DEPTH_WRITE_MASK DepthWriteMask;
    D3D11_COMPARISON_FUNC DepthFunc;
    BOOL StencilEnable;
    UINT8 StencilReadMask;
    UINT8 StencilWriteMask;
    D3D11_DEPTH_STENCILOP_DESC FrontFace;
    D3D11_DEPTH_STENCILOP_DESC BackFace;
};

enum D3D11_FILL_MODE : UINT { D3D11_FILL_WIREFRAME = 2, D3D11_FILL_SOLID = 3 };
enum D3D11_CULL_MODE : UINT { D3D11_CULL_NONE = 1, D3D11_CULL_FRONT = 2, D3D11_CULL_BACK = 3 };
// A zeroed description is not the default state: fill 0 and cull 0 name no mode, and depth
// clipping would be off. FrontCounterClockwise decides which side counts as front, so it changes
// both what CullMode drops and which stencil face applies. DepthBias is in steps of the depth
// format, while the slope factor multiplies the triangle's steepness.
struct D3D11_RASTERIZER_DESC {
    D3D11_FILL_MODE FillMode;
    D3D11_CULL_MODE CullMode;
    BOOL FrontCounterClockwise;
    INT DepthBias;
    FLOAT DepthBiasClamp;
    FLOAT SlopeScaledDepthBias;
    BOOL DepthClipEnable;
    BOOL ScissorEnable;
    BOOL MultisampleEnable;
    BOOL AntialiasedLineEnable;
};

// The values are built from bits: 0x1 linear between mips, 0x4 linear magnification, 0x10 linear
// minification, 0x40 anisotropic, 0x80 comparison. So 0x15 is linear throughout, 0x55 adds
// anisotropy and 0xd5 adds comparison to that.
enum D3D11_FILTER : UINT {
    D3D11_FILTER_MIN_MAG_MIP_POINT = 0, D3D11_FILTER_MIN_MAG_POINT_MIP_LINEAR = 0x1,
    D3D11_FILTER_MIN_POINT_MAG_LINEAR_MIP_POINT = 0x4, D3D11_FILTER_MIN_POINT_MAG_MIP_LINEAR = 0x5,
    D3D11_FILTER_MIN_LINEAR_MAG_MIP_POINT = 0x10, D3D11_FILTER_MIN_LINEAR_MAG_POINT_MIP_LINEAR = 0x11,
    D3D11_FILTER_MIN_MAG_LINEAR_MIP_POINT = 0x14, D3D11_FILTER_MIN_MAG_MIP_LINEAR = 0x15,
    D3D11_FILTER_ANISOTROPIC = 0x55,
    D3D11_FILTER_COMPARISON_MIN_MAG_MIP_POINT = 0x80, D3D11_FILTER_COMPARISON_MIN_MAG_MIP_LINEAR = 0x95,
    D3D11_FILTER_COMPARISON_ANISOTROPIC = 0xd5,
};
enum D3D11_TEXTURE_ADDRESS_MODE : UINT {
    // At coordinate 1.25, WRAP reads 0.25, MIRROR reads 0.75, CLAMP reads the edge and BORDER
    // gives BorderColor. MIRROR_ONCE reflects about 0 only, so -0.25 reads 0.25 and 1.25 is
    // clamped.
    D3D11_TEXTURE_ADDRESS_WRAP = 1, D3D11_TEXTURE_ADDRESS_MIRROR = 2, D3D11_TEXTURE_ADDRESS_CLAMP = 3,
    D3D11_TEXTURE_ADDRESS_BORDER = 4, D3D11_TEXTURE_ADDRESS_MIRROR_ONCE = 5,
};
// As MaxLOD this leaves the whole mip chain open, whatever its length.
#define D3D11_FLOAT32_MAX 3.402823466e+38f
// Several fields count only with certain modes: MaxAnisotropy with the anisotropic filters,
// ComparisonFunc with the comparison ones, BorderColor with BORDER addressing. The bias is added
// before the limits: a level of 1.5 with bias -0.5 is 1.0, which MinLOD 2 raises to 2.
struct D3D11_SAMPLER_DESC {
    D3D11_FILTER Filter;
    D3D11_TEXTURE_ADDRESS_MODE AddressU;
    D3D11_TEXTURE_ADDRESS_MODE AddressV;
    D3D11_TEXTURE_ADDRESS_MODE AddressW;
    FLOAT MipLODBias;
    UINT MaxAnisotropy;
    D3D11_COMPARISON_FUNC ComparisonFunc;
    FLOAT BorderColor[4];
    FLOAT MinLOD;
    FLOAT MaxLOD;
};

// Clip space has y upwards and pixels have it downwards, so y is flipped: in a 1280x720 viewport
// at the origin, (0, 0) lands on (640, 360) and (-1, 1) on the top left corner. Depth 0 to 1 is
// mapped to MinDepth to MaxDepth.
struct D3D11_VIEWPORT { FLOAT TopLeftX, TopLeftY, Width, Height, MinDepth, MaxDepth; };
using D3D11_RECT = RECT;
// Passing both bits (3) clears depth and stencil; an aspect whose bit is left out keeps its
// contents.
#define D3D11_CLEAR_DEPTH 0x1u
#define D3D11_CLEAR_STENCIL 0x2u

// CheckFormatSupport bits
#define D3D11_FORMAT_SUPPORT_BUFFER 0x1u
// Check all the bits a use needs at once: a 2D texture that is drawn to and sampled needs 0x20 |
// 0x200 | 0x4000 = 0x4220, and (support & 0x4220) must equal 0x4220, as a non-zero result proves
// only one of them.
#define D3D11_FORMAT_SUPPORT_IA_VERTEX_BUFFER 0x2u
#define D3D11_FORMAT_SUPPORT_IA_INDEX_BUFFER 0x4u
#define D3D11_FORMAT_SUPPORT_TEXTURE2D 0x20u
#define D3D11_FORMAT_SUPPORT_TEXTURE3D 0x40u
#define D3D11_FORMAT_SUPPORT_TEXTURECUBE 0x80u
#define D3D11_FORMAT_SUPPORT_SHADER_LOAD 0x100u
#define D3D11_FORMAT_SUPPORT_SHADER_SAMPLE 0x200u
#define D3D11_FORMAT_SUPPORT_MIP 0x1000u
#define D3D11_FORMAT_SUPPORT_RENDER_TARGET 0x4000u
#define D3D11_FORMAT_SUPPORT_BLENDABLE 0x8000u
#define D3D11_FORMAT_SUPPORT_DEPTH_STENCIL 0x10000u
#define D3D11_FORMAT_SUPPORT_CPU_LOCKABLE 0x20000u
#define D3D11_FORMAT_SUPPORT_MULTISAMPLE_RESOLVE 0x40000u
#define D3D11_FORMAT_SUPPORT_DISPLAY 0x80000u

// ---- interface identifiers (our own values) ----
inline constexpr GUID IID_ID3D11Device = {0x51a7d3b1, 0x0001, 0x4d51, {0x9f, 0x51, 0x11, 0x00, 0, 0, 0, 0x01}};
// The running number appears twice, in the second field and in the last byte. A new interface
// needs one not yet used, or QueryInterface could not tell the two apart. The last one taken below
// is 0x13.
inline constexpr GUID IID_ID3D11DeviceContext = {0x51a7d3b1, 0x0002, 0x4d51, {0x9f, 0x51, 0x11, 0x00, 0, 0, 0, 0x02}};
inline constexpr GUID IID_ID3D11DeviceChild = {0x51a7d3b1, 0x0003, 0x4d51, {0x9f, 0x51, 0x11, 0x00, 0, 0, 0, 0x03}};
inline constexpr GUID IID_ID3D11Resource = {0x51a7d3b1, 0x0004, 0x4d51, {0x9f, 0x51, 0x11, 0x00, 0, 0, 0, 0x04}};
inline constexpr GUID IID_ID3D11Buffer = {0x51a7d3b1, 0x0005, 0x4d51, {0x9f, 0x51, 0x11, 0x00, 0, 0, 0, 0x05}};
inline constexpr GUID IID_ID3D11Texture2D = {0x51a7d3b1, 0x0006, 0x4d51, {0x9f, 0x51, 0x11, 0x00, 0, 0, 0, 0x06}};
inline constexpr GUID IID_ID3D11Texture3D = {0x51a7d3b1, 0x0007, 0x4d51, {0x9f, 0x51, 0x11, 0x00, 0, 0, 0, 0x07}};
inline constexpr GUID IID_ID3D11View = {0x51a7d3b1, 0x0008, 0x4d51, {0x9f, 0x51, 0x11, 0x00, 0, 0, 0, 0x08}};
inline constexpr GUID IID_ID3D11ShaderResourceView = {0x51a7d3b1, 0x0009, 0x4d51, {0x9f, 0x51, 0x11, 0x00, 0, 0, 0, 0x09}};
inline constexpr GUID IID_ID3D11RenderTargetView = {0x51a7d3b1, 0x000a, 0x4d51, {0x9f, 0x51, 0x11, 0x00, 0, 0, 0, 0x0a}};
inline constexpr GUID IID_ID3D11DepthStencilView = {0x51a7d3b1, 0x000b, 0x4d51, {0x9f, 0x51, 0x11, 0x00, 0, 0, 0, 0x0b}};
inline constexpr GUID IID_ID3D11InputLayout = {0x51a7d3b1, 0x000c, 0x4d51, {0x9f, 0x51, 0x11, 0x00, 0, 0, 0, 0x0c}};
inline constexpr GUID IID_ID3D11VertexShader = {0x51a7d3b1, 0x000d, 0x4d51, {0x9f, 0x51, 0x11, 0x00, 0, 0, 0, 0x0d}};
inline constexpr GUID IID_ID3D11PixelShader = {0x51a7d3b1, 0x000e, 0x4d51, {0x9f, 0x51, 0x11, 0x00, 0, 0, 0, 0x0e}};
inline constexpr GUID IID_ID3D11GeometryShader = {0x51a7d3b1, 0x000f, 0x4d51, {0x9f, 0x51, 0x11, 0x00, 0, 0, 0, 0x0f}};
inline constexpr GUID IID_ID3D11BlendState = {0x51a7d3b1, 0x0010, 0x4d51, {0x9f, 0x51, 0x11, 0x00, 0, 0, 0, 0x10}};
inline constexpr GUID IID_ID3D11DepthStencilState = {0x51a7d3b1, 0x0011, 0x4d51, {0x9f, 0x51, 0x11, 0x00, 0, 0, 0, 0x11}};
inline constexpr GUID IID_ID3D11RasterizerState = {0x51a7d3b1, 0x0012, 0x4d51, {0x9f, 0x51, 0x11, 0x00, 0, 0, 0, 0x12}};
inline constexpr GUID IID_ID3D11SamplerState = {0x51a7d3b1, 0x0013, 0x4d51, {0x9f, 0x51, 0x11, 0x00, 0, 0, 0, 0x13}};

// ---- interfaces ----
struct ID3D11Device;
// The order of the virtual methods here and below fixes their table slots, so code that calls
// these interfaces and code that implements them must be built from the same declaration.
struct ID3D11DeviceChild : IUnknown {
    virtual void GetDevice(ID3D11Device** device) = 0;
};
struct ID3D11Resource : ID3D11DeviceChild {
    virtual void GetType(D3D11_RESOURCE_DIMENSION* dimension) = 0;
};
struct ID3D11Buffer : ID3D11Resource {
    virtual void GetDesc(D3D11_BUFFER_DESC* desc) = 0;
};
struct ID3D11Texture2D : ID3D11Resource {
    virtual void GetDesc(D3D11_TEXTURE2D_DESC* desc) = 0;
};
struct ID3D11Texture3D : ID3D11Resource {
    virtual void GetDesc(D3D11_TEXTURE3D_DESC* desc) = 0;
};
// Since GetResource adds a reference, a caller that only wants to look at the resource must still
// release it, or the resource is never freed.
struct ID3D11View : ID3D11DeviceChild {
    // Returns the viewed resource with a new reference.
    virtual void GetResource(ID3D11Resource** resource) = 0;
};
struct ID3D11ShaderResourceView : ID3D11View {
    virtual void GetDesc(D3D11_SHADER_RESOURCE_VIEW_DESC* desc) = 0;
};
struct ID3D11RenderTargetView : ID3D11View {
    virtual void GetDesc(D3D11_RENDER_TARGET_VIEW_DESC* desc) = 0;
};
struct ID3D11DepthStencilView : ID3D11View {
    virtual void GetDesc(D3D11_DEPTH_STENCIL_VIEW_DESC* desc) = 0;
};
// This and the shader interfaces add no methods: callers can only hold them, pass them to the
// context and release them.
struct ID3D11InputLayout : ID3D11DeviceChild {};
struct ID3D11VertexShader : ID3D11DeviceChild {};
struct ID3D11PixelShader : ID3D11DeviceChild {};
struct ID3D11GeometryShader : ID3D11DeviceChild {};
// The device interface below has no method that creates this or the next four types. They let the
// stage setters and shader creation calls keep their Direct3D signatures, with null passed for
// them.
struct ID3D11HullShader : ID3D11DeviceChild {};
struct ID3D11DomainShader : ID3D11DeviceChild {};
struct ID3D11ComputeShader : ID3D11DeviceChild {};
struct ID3D11ClassInstance : ID3D11DeviceChild {};
struct ID3D11ClassLinkage : ID3D11DeviceChild {};
struct ID3D11BlendState : ID3D11DeviceChild {
    virtual void GetDesc(D3D11_BLEND_DESC* desc) = 0;
};
struct ID3D11DepthStencilState : ID3D11DeviceChild {
    virtual void GetDesc(D3D11_DEPTH_STENCIL_DESC* desc) = 0;
};
struct ID3D11RasterizerState : ID3D11DeviceChild {
    virtual void GetDesc(D3D11_RASTERIZER_DESC* desc) = 0;
};
struct ID3D11SamplerState : ID3D11DeviceChild {
    virtual void GetDesc(D3D11_SAMPLER_DESC* desc) = 0;
};

// The immediate context: every state and draw call. Out-of-range slots or counts are ignored
// (the call does nothing), as the debug layer would report them; draws with missing state draw
// nothing.
struct ID3D11DeviceContext : ID3D11DeviceChild {
    // Each shader stage has its own slots, so a buffer set here is not seen by the pixel shader.
    // With 14 slots, start 12 and count 2 is in range; count 3 is not, and then none of the three
    // is set.
    virtual void VSSetConstantBuffers(UINT startSlot, UINT count, ID3D11Buffer* const* buffers) = 0;
    virtual void PSSetShaderResources(UINT startSlot, UINT count, ID3D11ShaderResourceView* const* views) = 0;
    virtual void PSSetShader(ID3D11PixelShader* shader, ID3D11ClassInstance* const* instances, UINT instanceCount) = 0;
    virtual void PSSetSamplers(UINT startSlot, UINT count, ID3D11SamplerState* const* samplers) = 0;
    virtual void VSSetShader(ID3D11VertexShader* shader, ID3D11ClassInstance* const* instances, UINT instanceCount) = 0;
    // Each index is read from startIndex on and baseVertex is added to its value: an index of 3
    // with base 100 fetches vertex 103. The base is signed, so it may also move indices down.
    virtual void DrawIndexed(UINT indexCount, UINT startIndex, INT baseVertex) = 0;
    virtual void Draw(UINT vertexCount, UINT startVertex) = 0;
    // WRITE_DISCARD gives up the old contents, so all data still needed must be written again.
    // WRITE_NO_OVERWRITE is the caller's promise not to touch data that earlier draws use; this
    // matters because those draws may be recorded but not yet executed. The result must be checked
    // before using the pointer.
    virtual HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP type, UINT flags,
                        D3D11_MAPPED_SUBRESOURCE* mapped) = 0;
    virtual void Unmap(ID3D11Resource* resource, UINT subresource) = 0;
    virtual void PSSetConstantBuffers(UINT startSlot, UINT count, ID3D11Buffer* const* buffers) = 0;
    virtual void IASetInputLayout(ID3D11InputLayout* layout) = 0;
    // The three arrays run in parallel, with count entries each. An element is read at offset +
    // stride * vertex + its own offset: with 64, 32, vertex 10 and 12 that is 64 + 320 + 12 = 396.
    virtual void IASetVertexBuffers(UINT startSlot, UINT count, ID3D11Buffer* const* buffers,
                                    const UINT* strides, const UINT* offsets) = 0;
    // The offset is in bytes while a draw's startIndex is in indices: with 16-bit indices, offset
    // 100 and startIndex 6 begin reading at byte 112.
    virtual void IASetIndexBuffer(ID3D11Buffer* buffer, DXGI_FORMAT format, UINT offset) = 0;
    // Per-instance data is read at startInstance + instance / step rate: for start 10, rate 2 and
    // instance 5 that is entry 12.
    virtual void DrawIndexedInstanced(UINT indexCountPerInstance, UINT instanceCount, UINT startIndex,
                                      INT baseVertex, UINT startInstance) = 0;
    virtual void DrawInstanced(UINT vertexCountPerInstance, UINT instanceCount, UINT startVertex,
                               UINT startInstance) = 0;
    virtual void GSSetConstantBuffers(UINT startSlot, UINT count, ID3D11Buffer* const* buffers) = 0;
    virtual void GSSetShader(ID3D11GeometryShader* shader, ID3D11ClassInstance* const* instances, UINT instanceCount) = 0;
    virtual void IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) = 0;
    virtual void VSSetShaderResources(UINT startSlot, UINT count, ID3D11ShaderResourceView* const* views) = 0;
    virtual void VSSetSamplers(UINT startSlot, UINT count, ID3D11SamplerState* const* samplers) = 0;
    // Replaces the whole set at once: in Direct3D 11 slots beyond count are unbound, so binding
    // one target also drops the others, and a null depth view removes the depth buffer.
    virtual void OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* views, ID3D11DepthStencilView* depth) = 0;
    // In Direct3D 11 a null factor means 1 in all four channels. The sample mask is normally
    // 0xffffffff; 0 would suppress all output.
    virtual void OMSetBlendState(ID3D11BlendState* state, const FLOAT blendFactor[4], UINT sampleMask) = 0;
    // The reference value is passed here and is not part of the state object, so one object serves
    // for any number of reference values.
    virtual void OMSetDepthStencilState(ID3D11DepthStencilState* state, UINT stencilRef) = 0;
    virtual void RSSetState(ID3D11RasterizerState* state) = 0;
    virtual void RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports) = 0;
    virtual void RSSetScissorRects(UINT count, const D3D11_RECT* rects) = 0;
    // Copies without scaling, so only the target corner is given: source columns 16 to 48 copied
    // to dstX 100 fill columns 100 to 132. A null box means the whole source subresource. The
    // destination comes first in this and the other copy calls.
    virtual void CopySubresourceRegion(ID3D11Resource* dst, UINT dstSubresource, UINT dstX, UINT dstY, UINT dstZ,
                                       ID3D11Resource* src, UINT srcSubresource, const D3D11_BOX* srcBox) = 0;
    virtual void CopyResource(ID3D11Resource* dst, ID3D11Resource* src) = 0;
    // The data pointer is the first texel of the box, not of the texture, and rowPitch is the
    // spacing of the source rows.
    virtual void UpdateSubresource(ID3D11Resource* dst, UINT dstSubresource, const D3D11_BOX* dstBox,
                                   const void* data, UINT rowPitch, UINT depthPitch) = 0;
    virtual void ClearRenderTargetView(ID3D11RenderTargetView* view, const FLOAT colour[4]) = 0;
    virtual void ClearDepthStencilView(ID3D11DepthStencilView* view, UINT flags, FLOAT depth, UINT8 stencil) = 0;
    virtual void GenerateMips(ID3D11ShaderResourceView* view) = 0;
    virtual void ResolveSubresource(ID3D11Resource* dst, UINT dstSubresource, ID3D11Resource* src,
                                    UINT srcSubresource, DXGI_FORMAT format) = 0;
    virtual void HSSetShader(ID3D11HullShader* shader, ID3D11ClassInstance* const* instances, UINT instanceCount) = 0;
    virtual void DSSetShader(ID3D11DomainShader* shader, ID3D11ClassInstance* const* instances, UINT instanceCount) = 0;
    virtual void CSSetShader(ID3D11ComputeShader* shader, ID3D11ClassInstance* const* instances, UINT instanceCount) = 0;
    virtual void ClearState() = 0;
    virtual void Flush() = 0;
};

struct ID3D11Device : IUnknown {
    // Creation reports failure through its result, and tests can force one for each kind in
    // QvCreationKind, so the output pointer may be used only after success.
    virtual HRESULT CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                                 ID3D11Buffer** buffer) = 0;
    virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                                    ID3D11Texture2D** texture) = 0;
    virtual HRESULT CreateTexture3D(const D3D11_TEXTURE3D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                                    ID3D11Texture3D** texture) = 0;
    virtual HRESULT CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                             ID3D11ShaderResourceView** view) = 0;
    virtual HRESULT CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                           ID3D11RenderTargetView** view) = 0;
    virtual HRESULT CreateDepthStencilView(ID3D11Resource* resource, const D3D11_DEPTH_STENCIL_VIEW_DESC* desc,
                                           ID3D11DepthStencilView** view) = 0;
    // Takes the vertex shader's bytecode because the elements are matched by semantic against that
    // shader's inputs. The layout can therefore serve other vertex shaders only if their inputs
    // agree.
    virtual HRESULT CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count,
                                      const void* shaderBytecode, SIZE_T bytecodeLength,
                                      ID3D11InputLayout** layout) = 0;
    virtual HRESULT CreateVertexShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                                       ID3D11VertexShader** shader) = 0;
    virtual HRESULT CreateGeometryShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                                         ID3D11GeometryShader** shader) = 0;
    virtual HRESULT CreatePixelShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                                      ID3D11PixelShader** shader) = 0;
    virtual HRESULT CreateBlendState(const D3D11_BLEND_DESC* desc, ID3D11BlendState** state) = 0;
    virtual HRESULT CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC* desc, ID3D11DepthStencilState** state) = 0;
    virtual HRESULT CreateRasterizerState(const D3D11_RASTERIZER_DESC* desc, ID3D11RasterizerState** state) = 0;
    virtual HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC* desc, ID3D11SamplerState** state) = 0;
    // S_OK with the support bits of an implemented format; E_FAIL (bits 0) for any other.
    virtual HRESULT CheckFormatSupport(DXGI_FORMAT format, UINT* support) = 0;
    // One quality level for one sample of a renderable format, 0 levels otherwise.
    virtual HRESULT CheckMultisampleQualityLevels(DXGI_FORMAT format, UINT sampleCount, UINT* levels) = 0;
    virtual D3D_FEATURE_LEVEL GetFeatureLevel() = 0;
    // Like other calls that hand out an interface in Direct3D, this adds a reference which the
    // caller must release.
    virtual void GetImmediateContext(ID3D11DeviceContext** context) = 0;
};

using PFN_D3D11_CREATE_DEVICE = HRESULT (*)(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driverType, HMODULE software,
                                            UINT flags, const D3D_FEATURE_LEVEL* featureLevels, UINT levelCount,
                                            UINT sdkVersion, ID3D11Device** device, D3D_FEATURE_LEVEL* obtainedLevel,
                                            ID3D11DeviceContext** context);

// ---- exported functions of "d3d11.dll" ----
// Creates the CPU device. Accepts a level list containing 11_0 (or a null list, meaning 11_0);
// the device reports 11_0. A list without 11_0 gives E_INVALIDARG (as a machine without 11_0
// support would fail). The adapter may be null or our adapter; with an adapter the driver type
// must be UNKNOWN. Null device and context pointers only test whether creation would succeed.
HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driverType, HMODULE software, UINT flags,
                          const D3D_FEATURE_LEVEL* featureLevels, UINT levelCount, UINT sdkVersion,
                          ID3D11Device** device, D3D_FEATURE_LEVEL* obtainedLevel, ID3D11DeviceContext** context);

// The export table of "d3d11.dll".
const QvPlatformLibrary* QvD3D11Library();

// ---- platform extras (tests, screenshots, benchmarks) ----
// Copies one subresource of a texture into `out` as tightly packed rows of its format (block
// rows for block-compressed formats), rowPitch bytes apart; 0 = tight. Returns S_OK,
// E_INVALIDARG for a bad subresource or a buffer smaller than outSize needs.
HRESULT QvD3D11ReadSubresource(ID3D11Resource* resource, UINT subresource, void* out, SIZE_T outSize, UINT rowPitch);
// Sets how many threads draw (1 = the caller only); 0 returns to the default (the processors
// the process may run on).
void QvD3D11SetRasterThreads(int threads);
// The number of threads that draw now: the count set, else QV_RASTER_THREADS, else the processors
// the process may run on (at its first draw), less one while drawing runs on a thread of its own.
int QvD3D11RasterThreads();
// Waits until the context has executed everything recorded on it: the frame is finished and its
// pixels are final. A null or foreign context does nothing.
void QvD3D11Finish(ID3D11DeviceContext* context);
// Makes the device use its SSE2 code even on processors with AVX2 (tests compare the two).
void QvD3D11UseBaselineSimd(bool baseline);
// Lets the device shade each pixel once, for the last primitive to pass its depth test, where
// that draws the same bytes (the default); false shades every passing quad as it comes (tests
// compare the two).
void QvD3D11DeferShading(bool defer);

// ---- test hooks: injected failures and call counting ----
// Kinds of creation that a test can make fail.
enum QvCreationKind : int {
    // Values run from 0, so QV_CREATE_KIND_COUNT is 16 and can size an array with one entry per
    // kind. New kinds belong before it.
    QV_CREATE_BUFFER, QV_CREATE_TEXTURE2D, QV_CREATE_TEXTURE3D, QV_CREATE_SRV, QV_CREATE_RTV, QV_CREATE_DSV,
    QV_CREATE_INPUT_LAYOUT, QV_CREATE_VERTEX_SHADER, QV_CREATE_PIXEL_SHADER, QV_CREATE_GEOMETRY_SHADER,
    QV_CREATE_BLEND_STATE, QV_CREATE_DEPTH_STENCIL_STATE, QV_CREATE_RASTERIZER_STATE, QV_CREATE_SAMPLER_STATE,
    QV_CREATE_SWAP_CHAIN, QV_CREATE_DEVICE, QV_CREATE_KIND_COUNT
};
// Makes the nth next creation of a kind (1 = the very next) fail with E_OUTOFMEMORY; 0 disarms.
void QvD3D11FailNthCreation(QvCreationKind kind, int nth);
// Removes `bits` from what CheckFormatSupport reports for a format (0 restores it); with every
// bit removed the call fails as for an unknown format.
void QvD3D11RefuseFormatSupport(DXGI_FORMAT format, UINT bits);
// Disarms every injected failure and format refusal.
void QvD3D11ClearTestHooks();
// Number of calls made on the immediate context since the process started.
uint64_t QvD3D11ContextCallCount();
// Makes draws return at once (benchmarks of the code that issues them); false restores them.
void QvD3D11DiscardDraws(bool discard);
// Test hook: true sends every draw through the general pixel path (no rectangle fast path), so
// tests can compare the two.
void QvD3D11ForceGeneralPath(bool force);
// False makes contexts execute every call before returning (as a serial device); true (the
// default) lets them record commands that a drawing thread executes while the caller goes on.
void QvD3D11SetDeferredExecution(bool deferred);
// Test hook: the drawing thread starts no recorded work until the next call that waits for it
// (a read-back, a staging map, a present that must wait), so tests see work really deferred.
void QvD3D11HoldDrawing();
// Number of draws the rectangle fast path has drawn since the process started.
uint64_t QvD3D11RectDrawCount();
// The plain flag behind QvD3D11DiscardDraws, declared here so that a draw can test it without a
// function call.
extern bool g_QvDiscardDraws;
// Used by the device: true when this creation was made to fail (consumes the count).
bool QvD3D11InjectedFailure(QvCreationKind kind);
// Used by the device: the support bits after any refusal.
UINT QvD3D11FilterFormatSupport(DXGI_FORMAT format, UINT support);
// Used by the context: counts one call.
extern uint64_t g_QvContextCallCount;
// The count only grows, so the calls made by a piece of code are the difference of two readings.
// The increment takes no lock and relies on one thread at a time using the immediate context, as
// Direct3D 11 requires.
inline void QvCountContextCall() { ++g_QvContextCallCount; }
