// The back-end's start-up and shutdown with the engine: log lines, object counts, the format
// fallbacks, missing libraries and device failures at every step.
#include <cstdlib>

#include "GraphicsTestSupport.h"

namespace {
using qvgfx::InOrder;
using qvgfx::StartEngine;

// Starts no engine of its own: creation hooks, refused formats, the missing-library variable and
// the depth bits act during start-up, so each test sets them first and then starts the engine
// itself. Whatever a test changed outlives the engine, so TearDown puts it back for the next one.
class BackendLifecycle : public ::testing::Test {
protected:
    // Runs after a failed ASSERT as well, so a test may stop halfway with the engine up and a hook
    // armed. Several tests have already shut down by then, so ShutdownEngine has to bear a second
    // call.
    void TearDown() override {
        ShutdownEngine();
        QvD3D11ClearTestHooks();
        unsetenv("QV_MISSING_LIBRARIES");
        // The depth setting survives a shutdown, so without this line the 24-bit test would hand
        // its value on to later tests.
        SetD3D11DepthBufferBits(16);
    }
};

TEST_F(BackendLifecycle, StartUpLogsEveryStepInOrder) {
    ASSERT_EQ(StartEngine(), 0);
    std::string log = qvtest::ReadLog();
    // Each search begins where the last match ended, so other lines may stand between two steps
    // but swapped steps fail. Entries that stop before a result, such as the swap chain one, leave
    // that result unchecked here.
    EXPECT_TRUE(InOrder(log, {
        "d3d11.dll の読み込み.... 成功", "dxgi.dll の読み込み.... 成功",
        "API CreateDXGIFactory2 のアドレスを取得します.... 成功", "IDXGIFactory2 を作成します.... 成功",
        "API D3D11CreateDevice のアドレスを取得します.... 成功", "IDXGIAdapter を取得します.... 成功",
        "Direct3D 11 FeatureLevel 11_0 以上を対象とします", "ID3D11Device オブジェクトを取得します.... 成功",
        "IDXGIDevice1 を取得します.... 成功", "IDXGIDevice1->SetMaximunFrameLatency( 1 ); を実行しました",
        "Graphics Device:", "[ウインドウモード 640x480]", "IDXGISwapChain2 を作成します.... ",
        "IDXGIFactory2->CreateSwapChainForHwnd の戻り値：0x00000000", "IDXGIOutput を取得します.... ",
        "画面のフォーマットは DXGI_FORMAT_R8G8B8A8_UNORM です",
        "16bit Zバッファフォーマットは DXGI_FORMAT_D16_UNORM です",
        "24bit Zバッファフォーマットは DXGI_FORMAT_D24_UNORM_S8_UINT です",
        "32bit Zバッファフォーマットは DXGI_FORMAT_D32_FLOAT です",
        "16bit カラーフォーマットは DXGI_FORMAT_B5G6R5_UNORM です",
        "32bit カラーフォーマットは DXGI_FORMAT_B8G8R8X8_UNORM です",
        "アルファ付き 16bit カラーフォーマットは DXGI_FORMAT_B4G4R4A4_UNORM です",
        "アルファ付き 32bit カラーフォーマットは DXGI_FORMAT_R8G8B8A8_UNORM です",
        "アルファテスト用 16bit カラーフォーマットは DXGI_FORMAT_B5G5R5A1_UNORM です",
        "アルファテスト用 32bit カラーフォーマットは DXGI_FORMAT_R8G8B8A8_UNORM です",
        "ＤＸＴ１テクスチャフォーマットは DXGI_FORMAT_BC1_UNORM です", "ＤＸＴ２テクスチャフォーマットは使えません",
        "ＤＸＴ３テクスチャフォーマットは DXGI_FORMAT_BC2_UNORM です", "ＤＸＴ４テクスチャフォーマットは使えません",
        "ＤＸＴ５テクスチャフォーマットは DXGI_FORMAT_BC3_UNORM です",
        "BC7_UNORM テクスチャフォーマットは使えません", "BC7_UNORM_SRGB テクスチャフォーマットは使えません",
        "ABGR 整数 16 ビット型カラーフォーマットは DXGI_FORMAT_R16G16B16A16_UNORM です",
        "ABGR 浮動小数点 16 ビット型カラーフォーマットは DXGI_FORMAT_R16G16B16A16_FLOAT です",
        "ABGR 浮動小数点 32 ビット型カラーフォーマットは DXGI_FORMAT_R32G32B32A32_FLOAT です",
        "１チャンネル整数 8 ビット型カラーフォーマットは DXGI_FORMAT_R8_UNORM です",
        "描画用 16bit カラーフォーマットは DXGI_FORMAT_B5G6R5_UNORM です",
        "描画用 32bit カラーフォーマットは DXGI_FORMAT_B8G8R8X8_UNORM です",
        "描画用アルファ付き 32bit カラーフォーマットは DXGI_FORMAT_R8G8B8A8_UNORM です",
        "描画用２チャンネル浮動小数点 32 ビット型カラーフォーマットは ",
        "使用する機能レベル:D3D_FEATURE_LEVEL_11_0", "同時にレンダリングできるバッファの数:8",
        "最大テクスチャサイズ　幅:16384 高さ:16384",
        "標準描画用の頂点バッファの作成.... 成功", "シェーダーコード関係の初期化.... 成功",
        "各種シェーダー用定数バッファの作成.... 成功", "各種 ID3D11InputLayout の作成.... 成功",
        "画像の単純転送処理の初期化... 成功", "深度バッファを作成します.... 成功", "Qvoraの初期化処理終了"}));
    // Only the failure word at the very end of a line counts; the same word followed by an error
    // code would not match. The whole log is printed when this fails.
    EXPECT_EQ(log.find("失敗\n"), std::string::npos) << log;
    EXPECT_EQ(std::u16string(GetGraphicsApiName()), u"DirectX 11");
    EXPECT_EQ(GetGraphicsBackend(), BACKEND_D3D11);
    EXPECT_EQ(IsD3D11DeviceValid(), 1);
}

TEST_F(BackendLifecycle, ShutdownReleasesEveryObject) {
    ASSERT_EQ(StartEngine(), 0);
    // The shaders add up to 258, so this bound proves that there is plenty to release before the
    // zero checks below.
    EXPECT_GT(GetD3D11ObjectTotal(), 250);   // 7 + 14 + 224 + 10 + 3 shaders alone
    ASSERT_EQ(ShutdownEngine(), 0);
    EXPECT_EQ(IsD3D11DeviceValid(), 0);
    // Checking kind by kind names the leaking kind in the failure message, which a single total
    // could not do.
    for (int kind = 0; kind < D3D11_OBJECT_KIND_COUNT; ++kind) EXPECT_EQ(GetD3D11ObjectCount(kind), 0) << kind;
    // Constant buffers have a counter of their own beside the object kinds, so it is checked
    // separately.
    EXPECT_EQ(GetConstantBufferCount(), 0);
    std::string log = qvtest::ReadLog();
    EXPECT_TRUE(InOrder(log, {"d3d11.dll の解放 1", "dxgi.dll の解放 1", "Direct3D11 のオブジェクト数を出力",
                              "Direct3D11 のオブジェクト合計数 : 0"}));
    // With no buffer left, the closing object list must not contain a count line for buffers.
    EXPECT_EQ(log.find("ID3D11Buffer : "), std::string::npos);
    // A second start builds everything again from nothing.
    ASSERT_EQ(StartEngine(), 0);
    EXPECT_EQ(IsD3D11DeviceValid(), 1);
}

// Start-up loads d3d11.dll before dxgi.dll, so the second case fails with one library already
// loaded. No ShutdownEngine runs between the cases: the failed start has to undo its own work.
TEST_F(BackendLifecycle, MissingLibraryFailsStartUpCleanly) {
    struct Case {
        const char* missing;
        const char* failedLine;
    };
    const Case cases[] = {{"d3d11.dll", "d3d11.dll の読み込み.... 失敗"}, {"dxgi.dll", "dxgi.dll の読み込み.... 失敗"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        setenv("QV_MISSING_LIBRARIES", c.missing, 1);
        EXPECT_EQ(StartEngine(), -1);
        std::string log = qvtest::ReadLog();
        EXPECT_TRUE(InOrder(log, {c.failedLine, "この環境には他の描画方式がありません", "Qvoraの初期化処理失敗"}));
        EXPECT_EQ(GetD3D11ObjectTotal(), 0);
        EXPECT_EQ(IsD3D11DeviceValid(), 0);
        unsetenv("QV_MISSING_LIBRARIES");
    }
    // With the variable unset the same process must start normally, which shows that the two
    // failed attempts left nothing behind that blocks a later one.
    ASSERT_EQ(StartEngine(), 0);
}

// A creation refused by the device at each step: the fatal ones stop start-up with their line
// and leave nothing counted; the others are logged and start-up goes on.
TEST_F(BackendLifecycle, DeviceFailureAtEachStepReleasesEverything) {
    struct Case {
        QvCreationKind kind;
        // Counts creations of this kind from 1 in start-up order. Pixel shaders come as 14
        // untextured, then 224 textured, then the mask ones, so 15 is textured No.0 and 239 = 14 +
        // 224 + 1 is mask No.0. Adding a shader to an earlier group shifts these numbers.
        int nth;
        const char* line;
        int startResult;
    };
    // Position within a group decides the outcome: untextured pixel shader No.0 failing stops
    // start-up, while No.1 failing is only logged. The lines must match the log text exactly, as
    // they are searched for as plain substrings.
    const Case cases[] = {
        {QV_CREATE_DEVICE, 1, "ID3D11Device オブジェクトを取得します.... 失敗", -1},
        {QV_CREATE_SWAP_CHAIN, 1, "失敗 エラーコード：0x8007000e", -1},
        {QV_CREATE_RTV, 1, "スワップチェインのバッファの ID3D11RenderTargetView の作成に失敗しました", -1},
        {QV_CREATE_SRV, 1, "スワップチェインのバッファの ID3D11ShaderResourceView の作成に失敗しました", -1},
        {QV_CREATE_BUFFER, 1, "標準描画用の頂点バッファの作成.... 失敗", -1},
        {QV_CREATE_VERTEX_SHADER, 1, "標準描画用の複雑な処理を行わない頂点シェーダーオブジェクト No.0 の作成に失敗しました", -1},
        {QV_CREATE_PIXEL_SHADER, 1, "固定機能パイプライン互換のピクセルシェーダーオブジェクト( テクスチャなし ) No.0 の作成に失敗しました", -1},
        {QV_CREATE_PIXEL_SHADER, 15, "固定機能パイプライン互換のピクセルシェーダーオブジェクト( テクスチャあり ) No.0 の作成に失敗しました", -1},
        {QV_CREATE_PIXEL_SHADER, 239, "マスク処理用のピクセルシェーダーオブジェクト No.0 の作成に失敗しました", -1},
        {QV_CREATE_VERTEX_SHADER, 8, "単純転送用の頂点シェーダーオブジェクト No.0 の作成に失敗しました", -1},
        {QV_CREATE_BUFFER, 3, "定数バッファ用の ID3D11Buffer の作成に失敗しました", -1},
        {QV_CREATE_INPUT_LAYOUT, 1, "標準描画用の ID3D11InputLayout の作成に失敗", -1},
        {QV_CREATE_INPUT_LAYOUT, 9, "テクスチャ座標8個の単純転送用の ID3D11InputLayout の作成に失敗", -1},
        {QV_CREATE_BLEND_STATE, 2, "単純アルファブレンド転送用の ID3D11BlendState の作成に失敗しました", -1},
        {QV_CREATE_SAMPLER_STATE, 2, "バイリニア補間単純転送用の ID3D11SamplerState の作成に失敗しました", -1},
        {QV_CREATE_RASTERIZER_STATE, 1, "単純転送用の ID3D11RasterizerState の作成に失敗しました", -1},
        {QV_CREATE_DEPTH_STENCIL_STATE, 1, "単純転送用の ID3D11DepthStencilState の作成に失敗しました", -1},
        {QV_CREATE_TEXTURE2D, 1, "深度バッファ用 Texture2D の作成に失敗しました", -1},
        {QV_CREATE_DSV, 1, "深度バッファ用 DepthStencilView の作成に失敗しました", -1},
        // not fatal
        {QV_CREATE_TEXTURE3D, 1, "RGBカラーを輝度を最大にしたRGB値に変換するためのボリュームテクスチャの作成に失敗しました", 0},
        {QV_CREATE_PIXEL_SHADER, 2, "固定機能パイプライン互換のピクセルシェーダーオブジェクト( テクスチャなし ) No.1 の作成に失敗しました", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Has to be armed before StartEngine, because the creation that is to fail happens inside
        // it.
        QvD3D11FailNthCreation(c.kind, c.nth);
        EXPECT_EQ(StartEngine(), c.startResult);
        std::string log = qvtest::ReadLog();
        // On failure only the last 3000 bytes of the log are printed. The size test keeps the
        // unsigned subtraction from wrapping round when the log is shorter.
        EXPECT_NE(log.find(c.line), std::string::npos) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        // These checks come before ShutdownEngine on purpose: they prove that the failed start
        // released its objects itself, not that a later shutdown did.
        if (c.startResult != 0) {
            EXPECT_EQ(GetD3D11ObjectTotal(), 0);
            EXPECT_EQ(GetConstantBufferCount(), 0);
            EXPECT_NE(log.find("Qvoraの初期化処理失敗"), std::string::npos);
        }
        ShutdownEngine();
        EXPECT_EQ(GetD3D11ObjectTotal(), 0);
        // Without this the next case would start with the hook of this one still in place.
        QvD3D11ClearTestHooks();
    }
}

// The third pixel shader is index 2, so indices 0 and 1 exist and 2 to 13 stay null. The failure
// stays within its group: the textured shaders are still made, from the first to the last, No.223.
// Callers of the getters therefore have to expect null.
TEST_F(BackendLifecycle, LaterShaderOfAGroupFailingLeavesTheRestOfTheGroupUncreated) {
    QvD3D11FailNthCreation(QV_CREATE_PIXEL_SHADER, 3);   // untextured No.2
    ASSERT_EQ(StartEngine(), 0);
    EXPECT_NE(GetUntexturedPixelShader(1), nullptr);
    for (int i = 2; i < 14; ++i) EXPECT_EQ(GetUntexturedPixelShader(i), nullptr) << i;
    EXPECT_NE(GetTexturedPixelShader(0), nullptr);
    EXPECT_NE(GetTexturedPixelShader(223), nullptr);
}

TEST_F(BackendLifecycle, FormatFallbacks) {
    struct Case {
        // Pairs of a format and the support bits to take away from it. Several pairs in one case
        // push the choice further down the fallback order: COLOR16 goes from B5G6R5 to B5G5R5A1,
        // and with that refused too, to R8G8B8A8.
        std::vector<std::pair<DXGI_FORMAT, UINT>> refused;
        FormatRole role;
        DXGI_FORMAT expected;
        const char* line;
    };
    const UINT kTexture = D3D11_FORMAT_SUPPORT_TEXTURE2D;
    const Case cases[] = {
        {{{DXGI_FORMAT_B5G6R5_UNORM, kTexture}}, FORMAT_COLOR16, DXGI_FORMAT_B5G5R5A1_UNORM,
         "16bit カラーフォーマットは DXGI_FORMAT_B5G5R5A1_UNORM です"},
        {{{DXGI_FORMAT_B5G6R5_UNORM, kTexture}, {DXGI_FORMAT_B5G5R5A1_UNORM, kTexture}}, FORMAT_COLOR16,
         DXGI_FORMAT_R8G8B8A8_UNORM, "16bit カラーフォーマットは DXGI_FORMAT_R8G8B8A8_UNORM です"},
        {{{DXGI_FORMAT_B8G8R8X8_UNORM, kTexture}, {DXGI_FORMAT_B5G6R5_UNORM, kTexture}}, FORMAT_COLOR32,
         DXGI_FORMAT_B5G5R5A1_UNORM, "32bit カラーフォーマットは DXGI_FORMAT_B5G5R5A1_UNORM です"},
        {{{DXGI_FORMAT_BC1_UNORM, kTexture}}, FORMAT_DXT1, DXGI_FORMAT_B5G5R5A1_UNORM,
         "ＤＸＴ１テクスチャフォーマットは使えません"},
        // a drawing role needs the render-target bit as well
        {{{DXGI_FORMAT_B8G8R8X8_UNORM, D3D11_FORMAT_SUPPORT_RENDER_TARGET}}, FORMAT_DRAW32, DXGI_FORMAT_R8G8B8A8_UNORM,
         "描画用 32bit カラーフォーマットは DXGI_FORMAT_R8G8B8A8_UNORM です"},
        {{{DXGI_FORMAT_R16G16B16A16_UNORM, kTexture}}, FORMAT_ABGR_I16, DXGI_FORMAT_UNKNOWN,
         "使用できる ABGR 整数 16 ビット型カラーフォーマットがありませんでした"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Refusals add up until the hooks are cleared, so a case without the clearing at the end
        // of the loop would also inherit the formats refused before it.
        for (const auto& [format, bits] : c.refused) QvD3D11RefuseFormatSupport(format, bits);
        ASSERT_EQ(StartEngine(), 0);
        // The table is filled during start-up, so it is read while the engine runs and before the
        // shutdown below.
        EXPECT_EQ(GetD3D11FormatTable()->role[c.role], c.expected);
        EXPECT_NE(qvtest::ReadLog().find(c.line), std::string::npos);
        ShutdownEngine();
        QvD3D11ClearTestHooks();
    }
}

TEST_F(BackendLifecycle, DepthBufferOf24BitsFallsBackTo16WhenD24IsRefused) {
    ASSERT_EQ(SetD3D11DepthBufferBits(24), 0);
    // An unsupported depth is refused and the earlier 24 stays in force, as the D24 format checked
    // below shows.
    EXPECT_EQ(SetD3D11DepthBufferBits(20), -1);
    ASSERT_EQ(StartEngine(), 0);
    D3D11_DEPTH_STENCIL_VIEW_DESC desc{};
    GetDepthBufferView()->GetDesc(&desc);
    EXPECT_EQ(desc.Format, DXGI_FORMAT_D24_UNORM_S8_UINT);
    // The depth format is settled at start-up, so the refusal that follows can only show its
    // effect in a new run.
    ShutdownEngine();

    QvD3D11RefuseFormatSupport(DXGI_FORMAT_D24_UNORM_S8_UINT, D3D11_FORMAT_SUPPORT_DEPTH_STENCIL);
    ASSERT_EQ(StartEngine(), 0);
    EXPECT_NE(qvtest::ReadLog().find("24bit Zバッファフォーマットは DXGI_FORMAT_D16_UNORM です"), std::string::npos);
    // The view is fetched again because the earlier one belonged to the engine run that has ended.
    GetDepthBufferView()->GetDesc(&desc);
    EXPECT_EQ(desc.Format, DXGI_FORMAT_D16_UNORM);
}

TEST_F(BackendLifecycle, FullScreenDrawsIntoTheSubBackBuffer) {
    // StartEngine would switch back to window mode, so this test repeats its steps by hand with
    // full screen chosen.
    ChangeWindowMode(0);
    std::remove("Log.txt");
    ASSERT_EQ(InitializeEngine(), 0);
    EXPECT_NE(qvtest::ReadLog().find("[フルスクリーンモード 640x480]"), std::string::npos);
    ASSERT_NE(GetSubBackBuffer(), nullptr);
    EXPECT_EQ(D3D11_GetRenderTarget(0), GetSubBackBufferTarget());
    EXPECT_EQ(CreateSubBackBuffer(), 0);   // exists: nothing new
    // Asking twice for the same state must succeed both times. The last call returns to full
    // screen, so the shutdown below is tested from that state.
    EXPECT_EQ(SetMainFullscreenState(0), 0);
    EXPECT_EQ(SetMainFullscreenState(0), 0);
    EXPECT_EQ(SetMainFullscreenState(1), 0);
    ShutdownEngine();
    EXPECT_EQ(GetD3D11ObjectTotal(), 0);
}

}  // namespace
