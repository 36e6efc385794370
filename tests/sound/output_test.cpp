// Sound system start-up and end: the WASAPI path with its log, the fallback to DirectSound for
// every WASAPI step that can fail, the misaligned-buffer retry, and the play thread keeping the
// (dummy) device fed in real time.
#include <algorithm>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "QvTestSupport.h"
#include "engine/core/QvLog.h"
#include "engine/system/QvSystem.h"
#include "engine/sound/QvSound.h"
#include "engine/sound/QvSoundLocal.h"
#include "engine/core/QvWin32Binding.h"
#include "engine/window/QvWindow.h"
#include "platform/audio/QvAudio.h"

namespace {

// Each test writes its own log in a directory of its own.
class SoundOutput : public ::testing::Test {
protected:
    void SetUp() override {
        BindWin32Functions();
        OpenLogFile();
    }
    void TearDown() override {
        EndSoundSystem();
        QvAudioSetTestOptions(nullptr);
        unsetenv("QV_MISSING_LIBRARIES");
        CloseLogFile();
    }
    std::string Log() { return capture_.Text(); }
    void ExpectInOrder(const std::string& log, std::initializer_list<const char*> lines) {
        size_t at = 0;
        for (const char* line : lines) {
            size_t found = log.find(line, at);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
            at = found;
        }
    }

    qvtest::LogCapture capture_;
};

TEST_F(SoundOutput, WasapiStartsWithItsLogAndEndsCleanly) {
    ASSERT_EQ(StartSoundSystem(), 0);
    EXPECT_EQ(StartSoundSystem(), -1) << "a second start is refused";
    EXPECT_EQ(g_SoundState.softwareMixing, 1);
    EXPECT_EQ(g_SoundState.floatOutput, 1);
    EXPECT_EQ(g_SoundState.latency, 100000);
    EXPECT_GE(g_SoundState.bufferFrames, 480u);
    EXPECT_EQ(g_SoundState.limiter.releaseFrames, 24000);
    EXPECT_NE(g_SoundState.beepData[0], nullptr);
    ASSERT_EQ(EndSoundSystem(), 0);
    EXPECT_EQ(EndSoundSystem(), -1);
    std::string log = Log();
    ExpectInOrder(log, {"WASAPI の初期化を行います", "\tデフォルト遅延時間 : 10.000 ms", "\t最小遅延時間       : 3.000 ms",
                        "\t遅延時間           : 10.000 ms", "\tチャンネル数  　   : 2 ch", "\t量子化ビット深度   : 32 bit",
                        "\t有効ビット深度　   : 32 bit", "\tサンプリングレート : 48000 Hz",
                        "\tデータ形式         : 浮動小数点型", "\t動作モード         : 共有モード",
                        "WASAPI の初期化は正常に終了しました", "サウンド関連の終了処理... 完了"});
    EXPECT_EQ(log.find("DirectSound"), std::string::npos);
}

TEST_F(SoundOutput, IntegerMixFormatIsLoggedAndMixedAsIntegers) {
    QvAudioTestOptions options{};
    options.integerMixFormat = 1;
    QvAudioSetTestOptions(&options);
    ASSERT_EQ(StartSoundSystem(), 0);
    EXPECT_EQ(g_SoundState.floatOutput, 0);
    EXPECT_EQ(g_SoundState.outputFormat.Format.wBitsPerSample, 16);
    EndSoundSystem();
    std::string log = Log();
    EXPECT_NE(log.find("量子化ビット深度   : 16 bit"), std::string::npos);
    EXPECT_NE(log.find("データ形式         : 整数型"), std::string::npos);
}

TEST_F(SoundOutput, MisalignedBufferIsInitialisedAgainWithTheDevicesSize) {
    QvAudioTestOptions options{};
    options.misalignFirstInitialize = 1;
    QvAudioSetTestOptions(&options);
    ASSERT_EQ(StartSoundSystem(), 0);
    EXPECT_EQ(g_SoundState.softwareMixing, 1);
    // The device offers 1024 frames for the 20 ms it would have given; latency follows exactly.
    EXPECT_EQ(g_SoundState.bufferFrames, 1024u);
    EXPECT_EQ(g_SoundState.latency, 1024LL * 10000000 / 48000);
    EndSoundSystem();
    ExpectInOrder(Log(), {"オーディオクライアントの初期化が AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED エラーで失敗しました、遅延時間を調整します",
                          "オーディオクライアントのバッファサンプル数 : 1024 sample", "動作モード         : 共有モード",
                          "WASAPI の初期化は正常に終了しました"});
}

TEST_F(SoundOutput, EveryWasapiFailureFallsBackToDirectSound) {
    struct Case {
        const char* failStep;      // null: the library itself is missing
        const char* message;
    };
    const Case cases[] = {
        {nullptr, "デバイスエニュメレーターの取得に失敗しました"},
        {"activate", "オーディオクライアントの取得に失敗しました"},
        {"period", "遅延時間の取得に失敗しました"},
        {"mixformat", "ミックスフォーマットの取得に失敗しました"},
        {"initialize", "オーディオクライアントの初期化に失敗しました　エラーコード：80004005"},
        {"clock", "オーディオクロックの取得に失敗しました"},
        {"render", "オーディオレンダラーの取得に失敗しました"},
        {"start", "オーディオクライアントの開始に失敗しました"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failStep ? c.failStep : "mmdevapi.dll missing");
        CloseLogFile();
        OpenLogFile();
        QvAudioTestOptions options{};
        options.failStep = c.failStep;
        QvAudioSetTestOptions(&options);
        if (!c.failStep) setenv("QV_MISSING_LIBRARIES", "mmdevapi.dll", 1);
        ASSERT_EQ(StartSoundSystem(), 0);
        EXPECT_EQ(g_SoundState.softwareMixing, 0);
        EXPECT_EQ(g_SoundState.useDirectSound, 1);
        EXPECT_EQ(g_SoundState.client, nullptr) << "what WASAPI had created is released";
        EXPECT_NE(g_SoundState.beepDirectSound[2], nullptr);
        float out[2];
        EXPECT_EQ(MixOutput(&out[0], &out[1], 8, 1), -1) << "DirectSound mixes, not the engine";
        EXPECT_EQ(EndSoundSystem(), 0);
        unsetenv("QV_MISSING_LIBRARIES");
        ExpectInOrder(Log(), {"WASAPI の初期化を行います", c.message, "DirectSound の初期化を行います",
                              "DirectSound インターフェースの取得を行います....  成功",
                              "DirectSound の初期化は正常に終了しました", "サウンド関連の終了処理... 完了"});
    }
}

TEST_F(SoundOutput, WithNeitherOutputStartUpFailsAfterTheEndSequence) {
    // Both libraries missing, or DirectSound there but without a device.
    for (bool libraryMissing : {true, false}) {
        SCOPED_TRACE(libraryMissing ? "dsound.dll missing" : "no DirectSound device");
        CloseLogFile();
        OpenLogFile();
        QvAudioTestOptions options{};
        options.failStep = libraryMissing ? nullptr : "dsound";
        QvAudioSetTestOptions(&options);
        setenv("QV_MISSING_LIBRARIES", libraryMissing ? "mmdevapi.dll,dsound.dll" : "mmdevapi.dll", 1);
        EXPECT_EQ(StartSoundSystem(), -1);
        EXPECT_EQ(g_SoundState.initialised, 0);
        EXPECT_EQ(EndSoundSystem(), -1);
        ExpectInOrder(Log(), {"WASAPI の初期化を行います", "DirectSound インターフェースの取得を行います....  ",
                              "DirectSoundインターフェースの取得に失敗しました", "サウンド関連の終了処理... 完了"});
    }
    // and the system can be started again once an output is there
    unsetenv("QV_MISSING_LIBRARIES");
    QvAudioSetTestOptions(nullptr);
    EXPECT_EQ(StartSoundSystem(), 0);
}

TEST_F(SoundOutput, PlayThreadKeepsTheDeviceFed) {
    ASSERT_EQ(StartSoundSystem(), 0);
    SoundPlayBuffer& beep = g_SoundState.beep[0];
    beep.loop = 1;
    ASSERT_EQ(StartPlayingSoundBuffer(&beep), 0);
    // Let the first write land before counting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    QvAudioStreamStats before{};
    QvAudioGetStreamStats(&before);
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    QvAudioStreamStats after{};
    QvAudioGetStreamStats(&after);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The platform cannot raise the play thread's priority here, so on a machine loaded far beyond
    // its cores a wake-up can come later than the 15 ms the buffer holds. A play thread that does
    // not keep up starves nearly every 5 ms device call; a few late wake-ups (at most one call in
    // ten) are the scheduler's.
    const double deviceCalls = seconds * 1000.0 / 5.0;
    EXPECT_LE(static_cast<double>(after.starvedCalls - before.starvedCalls), deviceCalls / 10.0)
        << "the device found the buffer empty";
    double played = static_cast<double>(after.framesPlayed - before.framesPlayed);
    // The device paces itself by the clock: never faster than real time; slower only when the
    // dummy driver's own thread is starved (ctest running suites side by side).
    EXPECT_LE(played / seconds, 48000.0 * 1.1) << "the device plays in real time";
    EXPECT_GE(played / seconds, 48000.0 * 0.5) << "the device plays in real time";
    EXPECT_GT(after.framesWritten, before.framesWritten);
    // The play thread writes both under the playing-buffer lock.
    QV_LOCK(&g_SoundState.playLock);
    const int64_t mixed = g_SoundState.mixedFrames;
    const int playing = beep.playing;
    QV_UNLOCK(&g_SoundState.playLock);
    EXPECT_GT(mixed, 48000);
    EXPECT_EQ(playing, 1);
}

TEST(SoundWithEngine, EngineStartsAndEndsTheSoundSystem) {
    qvtest::LogCapture capture;
    ChangeWindowMode(1);
    ASSERT_EQ(InitializeEngine(), 0);
    EXPECT_EQ(g_SoundState.initialised, 1);
    EXPECT_EQ(PumpWindowMessages(), 0);
    ASSERT_EQ(ShutdownEngine(), 0);
    EXPECT_EQ(g_SoundState.initialised, 0);
    std::string log = capture.Text();
    size_t started = log.find("WASAPI の初期化は正常に終了しました");
    size_t ended = log.find("サウンド関連の終了処理... 完了");
    ASSERT_NE(started, std::string::npos) << log;
    ASSERT_NE(ended, std::string::npos) << log;
    // Input logs its DirectInput lines, or the plain ones when DirectInput is missing.
    auto either = [&log](const char* first, const char* second) {
        return std::min(log.find(first), log.find(second));
    };
    EXPECT_LT(either("DirectInput 関連の初期化は正常に終了しました", "入力関連の初期化をしました"), started);
    EXPECT_LT(started, log.find("Qvoraの初期化処理終了"));
    EXPECT_LT(either("DirectInput 関連の終了処理... 完了", "入力関連の終了処理... 完了"), ended);
    EXPECT_LT(ended, log.find("ウィンドウ関連の終了処理"));
    // Nothing of the sound system is left in the leak report.
    EXPECT_EQ(log.find("QvSound"), std::string::npos) << log;
}

}  // namespace
