// The back-end's device and context calls for the renderers above graphics (models): every
// object made here is counted, so that a leak shows in the object report.
#pragma once
#include "engine/graphics/d3d11/QvGraphicsD3D11.h"

// ============================================================================================
// call wrappers (QvD3D11Wrappers.cpp): creations count their object on success, releases
// count it down; the `viaMainThread` ones hand the call to the main thread from a loading thread
// ============================================================================================
HRESULT D3D11Device_CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* data,
                                 ID3D11Buffer** out, int viaMainThread);
HRESULT D3D11Device_CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* data,
                                    ID3D11Texture2D** out, int viaMainThread);
HRESULT D3D11Device_CreateTexture3D(const D3D11_TEXTURE3D_DESC* desc, const D3D11_SUBRESOURCE_DATA* data,
                                    ID3D11Texture3D** out, int viaMainThread);
HRESULT D3D11Device_CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                             ID3D11ShaderResourceView** out, int viaMainThread);
HRESULT D3D11Device_CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                           ID3D11RenderTargetView** out, int viaMainThread);
HRESULT D3D11Device_CreateDepthStencilView(ID3D11Resource* resource, const D3D11_DEPTH_STENCIL_VIEW_DESC* desc,
                                           ID3D11DepthStencilView** out, int viaMainThread);
HRESULT D3D11Device_CreateVertexShader(const void* code, SIZE_T length, ID3D11VertexShader** out, int viaMainThread);
HRESULT D3D11Device_CreatePixelShader(const void* code, SIZE_T length, ID3D11PixelShader** out, int viaMainThread);
HRESULT D3D11Device_CreateGeometryShader(const void* code, SIZE_T length, ID3D11GeometryShader** out,
                                         int viaMainThread);
HRESULT D3D11Device_CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const void* code,
                                      SIZE_T length, ID3D11InputLayout** out);
HRESULT D3D11Device_CreateBlendState(const D3D11_BLEND_DESC* desc, ID3D11BlendState** out);
HRESULT D3D11Device_CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC* desc, ID3D11DepthStencilState** out);
HRESULT D3D11Device_CreateRasterizerState(const D3D11_RASTERIZER_DESC* desc, ID3D11RasterizerState** out);
HRESULT D3D11Device_CreateSamplerState(const D3D11_SAMPLER_DESC* desc, ID3D11SamplerState** out);
HRESULT D3D11Device_CheckFormatSupport(DXGI_FORMAT format, UINT* support);
// Lowers *sampleCount until both the colour format and D16 report quality levels, and clamps
// *quality; with viaMainThread set it returns -1 instead of lowering.
int D3D11Device_CheckMultisample(DXGI_FORMAT format, UINT* sampleCount, UINT* quality, int viaMainThread);

HRESULT D3D11Context_Map(ID3D11Resource* resource, UINT sub, D3D11_MAP type, D3D11_MAPPED_SUBRESOURCE* mapped,
                         int viaMainThread);
void D3D11Context_Unmap(ID3D11Resource* resource, UINT sub, int viaMainThread);
void D3D11Context_UpdateSubresource(ID3D11Resource* resource, UINT sub, const D3D11_BOX* box, const void* data,
                                    UINT rowPitch, UINT depthPitch, int viaMainThread);
void D3D11Context_ClearRenderTargetView(ID3D11RenderTargetView* view, const float colour[4], int viaMainThread);
void D3D11Context_ClearDepthStencilView(ID3D11DepthStencilView* view, UINT flags, float depth, UINT8 stencil,
                                        int viaMainThread);
