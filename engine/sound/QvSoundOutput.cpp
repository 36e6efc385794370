// Start-up and end of the sound system: handle types, tables, the WASAPI shared-mode output with
// its play thread (DirectSound when any WASAPI step fails), the sound process thread and the
// beep buffers.
#include <cstring>

#include "engine/core/QvHandle.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvMemory.h"
#include "engine/core/QvEngineState.h"
#include "engine/sound/QvSound.h"
#include "engine/sound/QvSoundLocal.h"
#include "engine/core/QvWin32Binding.h"
#include "engine/window/QvWindow.h"

// Brings up the sound output with everything that feeds it, and takes it down again.
// StartSoundSystem clears the shared record, prepares locks, lists and tables, opens the output,
// then starts the process thread and builds the beep buffers; a failure on the way goes through
// EndSequence. Under WASAPI the play thread pulls sound from MixOutput into the device buffer,
// while the process thread, when there is one, runs the stream and periodic works under their
// locks. EndSequence joins both threads before it frees what they use, so its order matters as
// much as that of start-up.
SoundSystemState g_SoundState;

namespace {

constexpr int kDefaultRate = 44100;
constexpr int64_t kUnitsPerSecond = 10000000;
constexpr int kTimeCriticalPriority = 15;

// ============================================================================================
// handle types (the records of the sound handles themselves live with their loaders)
// ============================================================================================
struct SoundRecord {
    // Must stay the first member: TerminateSoundRecord casts the HandleInfo pointer it gets to the
    // whole record.
    HandleInfo info;
    SoundPlayBuffer buffer;
};
struct SoftSoundRecord {
    HandleInfo info;
};
struct MusicRecord {
    HandleInfo info;
};

// Takes the buffer off the playing list before its record goes, because the list node lies inside
// the record.
int TerminateSoundRecord(HandleInfo* record) {
    StopPlayingSoundBuffer(&reinterpret_cast<SoundRecord*>(record)->buffer);
    return 0;
}
int TerminatePlainRecord(HandleInfo*) { return 0; }

struct SoundHandleType {
    int type;
    int recordSize;
    int maxCount;
    HandleTermCallback terminate;
    const char16_t* name;
};
// StartSoundSystem registers these rows and EndSequence ends them, both by walking the table, so
// neither needs a change for a new row.
const SoundHandleType kSoundHandleTypes[] = {
    {HANDLETYPE_SOUND, static_cast<int>(sizeof(SoundRecord)), 32768, TerminateSoundRecord, u"Sound"},
    {HANDLETYPE_SOFTSOUND, static_cast<int>(sizeof(SoftSoundRecord)), 8192, TerminatePlainRecord, u"SoftSound"},
    {HANDLETYPE_MUSIC, static_cast<int>(sizeof(MusicRecord)), 256, TerminatePlainRecord, u"Music"},
};

// ============================================================================================
// threads
// ============================================================================================
// Keeps the device buffer full: every half latency, whatever the device played is mixed anew.
void PlayThread(EngineThread*, void*) {
    SoundSystemState& s = g_SoundState;
    // Latency counts 100 ns units, 10000 to the millisecond, so dividing by 20000 gives half of it
    // in milliseconds: 100000 (10 ms) gives 5. Below 20000 the quotient is 0 and is raised to 1,
    // so that the loop still sleeps.
    int64_t sleep = s.latency / 20000;
    if (sleep < 1) sleep = 1;
    int sampleBytes = s.outputFormat.Format.wBitsPerSample / 8;
    int blockAlign = s.outputFormat.Format.nBlockAlign;
    while (s.playThreadRunning) {
        SleepMilliseconds(static_cast<int>(sleep));
        UINT padding = 0;
        // Padding is what the device has yet to play, and the rest of the buffer is free: with
        // 1056 frames and a padding of 480, 576 are mixed. A failed query or a full buffer waits
        // for the next round.
        if (FAILED(s.client->GetCurrentPadding(&padding)) || padding >= s.bufferFrames) continue;
        UINT frames = s.bufferFrames - padding;
        BYTE* data = nullptr;
        if (FAILED(s.renderClient->GetBuffer(frames, &data)) || !data) continue;  // cycle skipped
        // Samples are interleaved, so the right channel starts one sample after the left and both
        // advance by a whole frame.
        MixOutput(data, data + sampleBytes, blockAlign, static_cast<int>(frames));
        s.renderClient->ReleaseBuffer(frames, 0);
    }
}

void RunWorkList(HandleList* head, HandleList* tail) {
    for (HandleList* node = head->next; node != tail;) {
        // Read before the call, so the walk does not touch a node again after its work has run.
        // The caller holds the list's lock.
        HandleList* next = node->next;
        auto* work = static_cast<SoundPeriodicWork*>(node->data);
        work->run(work->data);
        node = next;
    }
}

void ProcessThread(EngineThread*, void*) {
    SoundSystemState& s = g_SoundState;
    while (s.initialised && !s.processStopRequested) {
        RunSoundProcessStep();
        SleepMilliseconds(10);
    }
    // The thread's last write to the shared record; EndSequence waits for it before joining.
    s.processFinished = 1;
}

int StartEngineThread(EngineThread* thread, EngineThreadFunction function) {
    if (EngineThreadCreate(thread, function, nullptr) != 0) return -1;
    SetThreadPriority(thread->handle, kTimeCriticalPriority);
    EngineThreadResume(thread);
    return 0;
}

// The wait has no time limit, so the caller must first have told the thread to leave through the
// flag it polls. A thread that was not created is skipped.
void JoinEngineThread(EngineThread* thread) {
    if (!EngineThreadIsValid(thread)) return;
    WaitForSingleObject(thread->handle, INFINITE);
    EngineThreadClose(thread);
}

// ============================================================================================
// WASAPI shared mode
// ============================================================================================
double PeriodMilliseconds(REFERENCE_TIME period) { return static_cast<double>(period) / 10000.0; }

// Runs after a failed opening and again from EndSequence, so it accepts a half-open or closed
// state: ReleaseCom skips null and leaves null behind. The play thread must have been joined
// before, since it uses the clients and the accumulator.
void CloseWasapi() {
    SoundSystemState& s = g_SoundState;
    if (s.client) s.client->Stop();
    ReleaseCom(s.renderClient);
    ReleaseCom(s.clock);
    ReleaseCom(s.client);
    ReleaseCom(s.device);
    ReleaseCom(s.enumerator);
    if (s.mixAccumulator) QV_FREE(s.mixAccumulator);
    s.mixAccumulator = nullptr;
}

// Creates and initialises the audio client; with a misaligned buffer the latency is taken from
// the size the device offers and a new client is initialised with it.
int InitializeAudioClient() {
    SoundSystemState& s = g_SoundState;
    const WAVEFORMATEX* format = &s.outputFormat.Format;
    HRESULT result = s.client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, s.latency, 0, format, nullptr);
    if (result == AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED) {
        LogFormat(u"オーディオクライアントの初期化が AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED エラーで失敗しました、遅延時間を調整します");
        UINT frames = 0;
        s.client->GetBufferSize(&frames);
        LogFormat(u"オーディオクライアントのバッファサンプル数 : %d sample", static_cast<int>(frames));
        // With 480 frames at 48000 Hz this is 480 x 10000000 / 48000 = 100000 units, or 10 ms.
        // PlayThread later takes its sleep from the adjusted value.
        __int128 exact = static_cast<__int128>(frames) * kUnitsPerSecond / format->nSamplesPerSec;
        s.latency = static_cast<int64_t>(exact);
        ReleaseCom(s.client);
        if (FAILED(s.device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&s.client)))) {
            LogText(u"オーディオクライアントの取得に失敗しました\n");
            return -1;
        }
        result = s.client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, s.latency, 0, format, nullptr);
    }
    if (FAILED(result)) {
        LogFormat(u"オーディオクライアントの初期化に失敗しました　エラーコード：%08x", static_cast<unsigned>(result));
        return -1;
    }
    return 0;
}

// Returns -1 at the first step that fails and leaves what it opened in g_SoundState, where
// CloseWasapi, called by OpenWasapi, releases it.
int OpenWasapiSteps() {
    SoundSystemState& s = g_SoundState;
    if (!g_Win32.CoCreateInstance ||
        FAILED(g_Win32.CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                        reinterpret_cast<void**>(&s.enumerator)))) {
        LogText(u"デバイスエニュメレーターの取得に失敗しました\n");
        return -1;
    }
    if (FAILED(s.enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &s.device))) {
        LogText(u"デフォルトオーディオデバイスの取得に失敗しました\n");
        return -1;
    }
    if (FAILED(s.device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&s.client)))) {
        LogText(u"オーディオクライアントの取得に失敗しました\n");
        return -1;
    }

    REFERENCE_TIME defaultPeriod = 0, minimumPeriod = 0;
    if (FAILED(s.client->GetDevicePeriod(&defaultPeriod, &minimumPeriod))) {
        LogText(u"遅延時間の取得に失敗しました\n");
        return -1;
    }
    LogFormat(u"デフォルト遅延時間 : %.3f ms", PeriodMilliseconds(defaultPeriod));
    LogFormat(u"最小遅延時間       : %.3f ms", PeriodMilliseconds(minimumPeriod));
    s.latency = defaultPeriod;
    LogFormat(u"遅延時間           : %.3f ms", PeriodMilliseconds(s.latency));

    WAVEFORMATEX* mix = nullptr;
    if (FAILED(s.client->GetMixFormat(&mix)) || !mix) {
        LogText(u"ミックスフォーマットの取得に失敗しました\n");
        return -1;
    }
    std::memset(&s.outputFormat, 0, sizeof(s.outputFormat));
    // WAVEFORMATEXTENSIBLE adds 22 bytes to WAVEFORMATEX, and cbSize tells how many extra bytes
    // follow. With fewer, only the plain part is copied and the rest stays zero.
    size_t copied = mix->wFormatTag == WAVE_FORMAT_EXTENSIBLE && mix->cbSize >= 22 ? sizeof(WAVEFORMATEXTENSIBLE)
                                                                                    : sizeof(WAVEFORMATEX);
    std::memcpy(&s.outputFormat, mix, copied);
    if (g_Win32.CoTaskMemFree) g_Win32.CoTaskMemFree(mix);
    // Refers to the copy in g_SoundState, since the block from GetMixFormat has just been freed.
    const WAVEFORMATEX& format = s.outputFormat.Format;
    // Float is told by the plain tag or, in an extensible format, by SubFormat, which counts only
    // if it was copied.
    s.floatOutput = format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT ||
                    (copied == sizeof(WAVEFORMATEXTENSIBLE) && s.outputFormat.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    int validBits = copied == sizeof(WAVEFORMATEXTENSIBLE) ? s.outputFormat.Samples.wValidBitsPerSample : format.wBitsPerSample;
    LogFormat(u"チャンネル数  　   : %d ch", static_cast<int>(format.nChannels));
    LogFormat(u"量子化ビット深度   : %d bit", static_cast<int>(format.wBitsPerSample));
    LogFormat(u"有効ビット深度　   : %d bit", validBits);
    LogFormat(u"サンプリングレート : %d Hz", static_cast<int>(format.nSamplesPerSec));
    LogFormat(s.floatOutput ? u"データ形式         : 浮動小数点型" : u"データ形式         : 整数型");
    // The mixer writes two channels of 32-bit float or 16- to 32-bit integers.
    if (format.nChannels < 2 || format.nSamplesPerSec == 0 ||
        (s.floatOutput ? format.wBitsPerSample != 32 : (format.wBitsPerSample < 16 || format.wBitsPerSample > 32))) {
        LogText(u"対応していないミックスフォーマットです\n");
        return -1;
    }

    // Must succeed before the GetService and GetBufferSize calls below, which need an initialised
    // client.
    if (InitializeAudioClient() != 0) return -1;
    if (FAILED(s.client->GetService(IID_IAudioClock, reinterpret_cast<void**>(&s.clock)))) {
        LogText(u"オーディオクロックの取得に失敗しました\n");
        return -1;
    }
    if (FAILED(s.client->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&s.renderClient)))) {
        LogText(u"オーディオレンダラーの取得に失敗しました\n");
        return -1;
    }

    UINT frames = 0;
    if (FAILED(s.client->GetBufferSize(&frames)) || frames == 0) {
        LogText(u"オーディオクライアントのバッファサイズの取得に失敗しました\n");
        return -1;
    }
    // The size the device granted, not the one asked for: PlayThread fills up to it, and it is the
    // largest chunk MixOutput mixes.
    s.bufferFrames = frames;
    BYTE* data = nullptr;
    if (SUCCEEDED(s.renderClient->GetBuffer(frames, &data)) && data) {
        // Zero bytes are silence in float and in signed integer formats alike, so the device
        // starts on a full, quiet buffer. If GetBuffer fails, start-up goes on without this.
        std::memset(data, 0, static_cast<size_t>(frames) * format.nBlockAlign);
        s.renderClient->ReleaseBuffer(frames, 0);
    }

    // Two floats per frame. It must exist before the play thread starts, because MixOutput returns
    // -1 without it.
    s.mixAccumulator = static_cast<float*>(QV_CALLOC(sizeof(float) * 2 * static_cast<size_t>(frames)));
    if (!s.mixAccumulator) {
        LogText(u"自前ミキシング処理用のメモリの確保に失敗しました\n");
        LogText(u"自前ミキシング作業用バッファの確保に失敗しました\n");
        return -1;
    }

    // Raised before the thread starts, or PlayThread could find it 0 and leave at once.
    s.playThreadRunning = 1;
    if (StartEngineThread(&s.playThread, PlayThread) != 0) {
        s.playThreadRunning = 0;
        LogText(u"オーディオ再生用スレッドの作成に失敗しました\n");
        return -1;
    }
    if (FAILED(s.client->Start())) {
        // The thread is ended here, before the return, because CloseWasapi then releases the
        // client it polls.
        s.playThreadRunning = 0;
        JoinEngineThread(&s.playThread);
        LogText(u"オーディオクライアントの開始に失敗しました\n");
        return -1;
    }
    LogFormat(u"動作モード         : 共有モード");
    return 0;
}

int OpenWasapi() {
    SoundSystemState& s = g_SoundState;
    LogText(u"WASAPI の初期化を行います\n");
    LogIndent();
    // Set before the steps, because the play thread starts within them and MixOutput refuses to
    // mix while this is 0. On failure it goes back to 0, which makes CreateBeepBuffers build
    // DirectSound buffers.
    s.softwareMixing = 1;
    int result = OpenWasapiSteps();
    LogUnindent();
    if (result != 0) {
        CloseWasapi();
        s.softwareMixing = 0;
    }
    return result;
}

// ============================================================================================
// DirectSound
// ============================================================================================
void CloseDirectSound() {
    ReleaseCom(g_SoundState.primaryBuffer);
    ReleaseCom(g_SoundState.directSound);
}

int OpenDirectSoundSteps() {
    SoundSystemState& s = g_SoundState;
    LogText(u"DirectSound インターフェースの取得を行います....  ");
    if (!g_Win32.CoCreateInstance ||
        FAILED(g_Win32.CoCreateInstance(CLSID_DirectSound8, nullptr, CLSCTX_ALL, IID_IDirectSound8,
                                        reinterpret_cast<void**>(&s.directSound))) ||
        FAILED(s.directSound->Initialize(nullptr))) {
        LogText(u"DirectSoundインターフェースの取得に失敗しました\n");
        return -1;
    }
    LogText(u"成功\n");
    // The priority level is needed for the SetFormat call on the primary buffer below.
    if (FAILED(s.directSound->SetCooperativeLevel(GetMainWindowHandle(), DSSCL_PRIORITY))) {
        LogText(u"DirectSoundの協調レベルの設定に失敗しました\n");
        return -1;
    }
    DSBUFFERDESC description{};
    description.dwSize = sizeof(description);
    description.dwFlags = DSBCAPS_PRIMARYBUFFER;
    if (FAILED(s.directSound->CreateSoundBuffer(&description, &s.primaryBuffer, nullptr))) {
        LogText(u"DirectSoundのプライマリサウンドバッファの作成に失敗しました\n");
        return -1;
    }
    DSCAPS caps{};
    caps.dwSize = sizeof(caps);
    s.directSound->GetCaps(&caps);
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = (caps.dwFlags & DSCAPS_PRIMARYSTEREO) ? 2 : 1;
    format.wBitsPerSample = (caps.dwFlags & DSCAPS_PRIMARY16BIT) ? 16 : 8;
    format.nSamplesPerSec = caps.dwMaxSecondarySampleRate < static_cast<DWORD>(kDefaultRate)
                                ? caps.dwMaxSecondarySampleRate : static_cast<DWORD>(kDefaultRate);
    // For 16-bit stereo at 44100 Hz this gives 4 bytes per frame and 176400 bytes per second.
    format.nBlockAlign = static_cast<WORD>(format.nChannels * format.wBitsPerSample / 8);
    format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
    if (FAILED(s.primaryBuffer->SetFormat(&format)))
        LogText(u"DirectSoundのプライマリサウンドバッファのフォーマット設定に失敗しました\n");
    // A WASAPI attempt that failed may have left its own format here, extensible fields included.
    std::memset(&s.outputFormat, 0, sizeof(s.outputFormat));
    s.outputFormat.Format = format;
    s.floatOutput = 0;
    return 0;
}

int OpenDirectSound() {
    LogText(u"DirectSound の初期化を行います\n");
    LogIndent();
    int result = OpenDirectSoundSteps();
    LogUnindent();
    if (result != 0) CloseDirectSound();
    return result;
}

// ============================================================================================
// beep buffers
// ============================================================================================
// Three tones an octave apart (440, 880 and 1760 Hz) at half scale.
void WriteBeepTone(int16_t* samples, int frames, int index) {
    uint32_t phase = 0;
    // A whole turn is the full 32-bit range, so the step is 2^32 x frequency / rate: 440 Hz gives
    // 42852281. The top 16 bits of the phase index the table, and its unsigned overflow is the
    // wrap into the next cycle.
    uint32_t step = static_cast<uint32_t>((440ull << index) * 65536ull * 65536ull / kBeepRate);
    for (int i = 0; i < frames; ++i) {
        samples[i] = static_cast<int16_t>(SineTable16[phase >> 16]);
        phase += step;
    }
}

int CreateBeepBuffers() {
    SoundSystemState& s = g_SoundState;
    // 44100 bytes are 22050 mono 16-bit frames, half a second at kBeepRate, or 220 cycles of the
    // lowest tone.
    const int frames = kBeepBytes / 2;
    for (int i = 0; i < kBeepBufferCount; ++i) {
        if (s.softwareMixing) {
            s.beepData[i] = static_cast<int16_t*>(QV_ALLOC(kBeepBytes));
            // Blocks already made stay in g_SoundState; StartSoundSystem answers the failure with
            // EndSequence, which frees them through ReleaseBeepBuffers.
            if (!s.beepData[i]) return -1;
            WriteBeepTone(s.beepData[i], frames, i);
            SoundPlayBuffer& beep = s.beep[i];
            std::memset(&beep, 0, sizeof(beep));
            beep.data = s.beepData[i];
            beep.channels = 1;
            beep.bits = 16;
            beep.rate = kBeepRate;
            beep.endFrame = frames;
            beep.volume = 1.0f;
            continue;
        }
        WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, kBeepRate, kBeepRate * 2, 2, 16, 0};
        DSBUFFERDESC description{};
        description.dwSize = sizeof(description);
        description.dwFlags = DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPAN | DSBCAPS_CTRLFREQUENCY | DSBCAPS_GLOBALFOCUS |
                              DSBCAPS_GETCURRENTPOSITION2;
        description.dwBufferBytes = kBeepBytes;
        description.lpwfxFormat = &format;
        if (FAILED(s.directSound->CreateSoundBuffer(&description, &s.beepDirectSound[i], nullptr))) return -1;
        void* part1 = nullptr;
        void* part2 = nullptr;
        DWORD bytes1 = 0, bytes2 = 0;
        // A lock of the whole buffer from offset 0 does not wrap, so the first part covers all of
        // it; Unlock still takes both parts back.
        if (SUCCEEDED(s.beepDirectSound[i]->Lock(0, kBeepBytes, &part1, &bytes1, &part2, &bytes2, 0))) {
            WriteBeepTone(static_cast<int16_t*>(part1), static_cast<int>(bytes1 / 2), i);
            s.beepDirectSound[i]->Unlock(part1, bytes1, part2, bytes2);
        }
        s.beepDirectSound[i]->SetVolume(DSBVOLUME_MAX);
    }
    return 0;
}

void ReleaseBeepBuffers() {
    SoundSystemState& s = g_SoundState;
    for (int i = 0; i < kBeepBufferCount; ++i) {
        // Stopped first, so the node leaves the playing list before its samples are freed. With
        // DirectSound there is no block, and only the interface below is released.
        StopPlayingSoundBuffer(&s.beep[i]);
        if (s.beepData[i]) QV_FREE(s.beepData[i]);
        s.beepData[i] = nullptr;
        ReleaseCom(s.beepDirectSound[i]);
    }
}

void InitializeSoundLocks() {
    SoundSystemState& s = g_SoundState;
    TracedCriticalSectionInit(&s.handleLock);
    TracedCriticalSectionInit(&s.playLock);
    TracedCriticalSectionInit(&s.periodicLock);
    TracedCriticalSectionInit(&s.outputLock);
    InitializeHandleList(&s.playingHead, &s.playingTail);
    InitializeHandleList(&s.streamHead, &s.streamTail);
    InitializeHandleList(&s.periodicHead, &s.periodicTail);
    // Set last, because the functions that test it go on to use the locks and lists.
    s.locksReady = 1;
}

void DeleteSoundLocks() {
    SoundSystemState& s = g_SoundState;
    if (!s.locksReady) return;
    // Cleared before the locks go, so that later calls such as StopPlayingSoundBuffer return
    // without touching them.
    s.locksReady = 0;
    TracedCriticalSectionDelete(&s.handleLock);
    TracedCriticalSectionDelete(&s.playLock);
    TracedCriticalSectionDelete(&s.periodicLock);
    TracedCriticalSectionDelete(&s.outputLock);
}

// The end sequence, also run when start-up fails half way.
void EndSequence() {
    SoundSystemState& s = g_SoundState;
    LogText(u"サウンド関連の終了処理... ");
    // The process thread still uses the locks deleted below, so the wait does not give up.
    if (EngineThreadIsValid(&s.processThread)) {
        s.processStopRequested = 1;
        while (!s.processFinished) SleepMilliseconds(2);
        JoinEngineThread(&s.processThread);
    }
    // Joined before anything below is released: the thread takes playLock, reads the beep samples
    // and uses the audio client.
    if (s.playThreadRunning || EngineThreadIsValid(&s.playThread)) {
        s.playThreadRunning = 0;
        JoinEngineThread(&s.playThread);
    }
    ReleaseBeepBuffers();
    // Comes before the locks are deleted, because TerminateSoundRecord relies on
    // StopPlayingSoundBuffer, which does nothing once locksReady is 0.
    for (const SoundHandleType& type : kSoundHandleTypes) TerminateHandleType(type.type);
    DeleteSoundLocks();
    CloseWasapi();
    CloseDirectSound();
    s.initialised = 0;
    s.softwareMixing = 0;
    LogText(u"完了\n");
}

}  // namespace

// ============================================================================================
// public
// ============================================================================================
void ResetSoundState() {
    // The flags the threads poll are atomics, whose zero is all zero bytes; no thread runs while
    // the record is cleared.
    std::memset(static_cast<void*>(&g_SoundState), 0, sizeof(g_SoundState));
}

// Returns -1 when already started, when no output opens or when the beep buffers fail; in the last
// two cases EndSequence has undone the rest.
int StartSoundSystem() {
    SoundSystemState& s = g_SoundState;
    if (s.initialised) return -1;
    ResetSoundState();
    s.requestedRate = kDefaultRate;

    for (const SoundHandleType& type : kSoundHandleTypes)
        InitializeHandleType(type.type, type.recordSize, type.maxCount, nullptr, type.terminate, type.name);
    // Must come before OpenWasapi, whose play thread takes playLock and walks the playing list.
    // The tables are needed by WriteBeepTone further down.
    InitializeSoundLocks();
    BuildSoundTables();

    int opened = s.useDirectSound ? -1 : OpenWasapi();
    if (opened != 0) {
        s.useDirectSound = 1;
        opened = OpenDirectSound();
    }
    if (opened != 0) {
        EndSequence();
        return -1;
    }

    // Set before the process thread starts, since its loop ends as soon as it finds 0 here.
    s.initialised = 1;
    // With one processor, or when the thread cannot be created, RunSoundFrameWork does the rounds
    // instead, so the failure is logged and start-up goes on.
    if (GetLogicalProcessorCount() > 1 && StartEngineThread(&s.processThread, ProcessThread) != 0)
        LogText(u"サウンド処理用スレッドの作成に失敗しました\n");
    if (s.softwareMixing) {
        LogText(u"WASAPI の初期化は正常に終了しました\n");
        s.limiter.releaseFrames = s.outputFormat.Format.nSamplesPerSec / 2;
    } else {
        LogText(u"DirectSound の初期化は正常に終了しました\n");
    }

    if (CreateBeepBuffers() != 0) {
        LogText(u"BEEP音用のサウンドバッファの作成に失敗しました\n");
        EndSequence();
        return -1;
    }
    return 0;
}

// Returns -1 when the system is not started, which includes the mixer without a device; that has
// its own end function.
int EndSoundSystem() {
    if (!g_SoundState.initialised) return -1;
    EndSequence();
    return 0;
}

// ============================================================================================
// periodic work
// ============================================================================================
namespace {
// The list keeps a pointer to the caller's work, so the work must live until it is removed. Its
// single node fits one list only: a listed work must be removed before it is added again.
int AddWork(SoundPeriodicWork* work, TracedCriticalSection* lock, HandleList* head) {
    if (!g_SoundState.locksReady || !work || !work->run) return -1;
    QV_LOCK(lock);
    InsertHandleList(head, &work->node, -1, work);
    QV_UNLOCK(lock);
    return 0;
}
}  // namespace

int AddSoundStreamWork(SoundPeriodicWork* work) {
    return AddWork(work, &g_SoundState.handleLock, &g_SoundState.streamHead);
}

int AddSoundPeriodicWork(SoundPeriodicWork* work) {
    return AddWork(work, &g_SoundState.periodicLock, &g_SoundState.periodicHead);
}

int RemoveSoundWork(SoundPeriodicWork* work) {
    SoundSystemState& s = g_SoundState;
    if (!s.locksReady || !work || !work->node.next) return 0;
    // Both locks, in the order the process thread takes them: neither list is being walked.
    QV_LOCK(&s.handleLock);
    QV_LOCK(&s.periodicLock);
    RemoveHandleList(&work->node);
    // A null next marks a work that is in no list, so a second removal returns at the check above.
    work->node.next = work->node.prev = nullptr;
    QV_UNLOCK(&s.periodicLock);
    QV_UNLOCK(&s.handleLock);
    return 0;
}

void RunSoundProcessStep() {
    SoundSystemState& s = g_SoundState;
    if (!s.locksReady) return;
    QV_LOCK(&s.handleLock);
    RunWorkList(&s.streamHead, &s.streamTail);
    // Released before periodicLock is taken, so the periodic works do not hold up callers that
    // wait for the handle lock.
    QV_UNLOCK(&s.handleLock);
    QV_LOCK(&s.periodicLock);
    RunWorkList(&s.periodicHead, &s.periodicTail);
    QV_UNLOCK(&s.periodicLock);
}

// Does a round on the caller's thread when there is no process thread. With one it returns at
// once, so this call adds no second round beside the thread's.
void RunSoundFrameWork() {
    if (g_SoundState.initialised && !EngineThreadIsValid(&g_SoundState.processThread)) RunSoundProcessStep();
}
