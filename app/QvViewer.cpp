// The telemetry viewer: polls a serial motion and joystick device once per frame and shows the
// device's orientation and buttons. It can also record the answers, replay a recording, export
// valid lines as CSV, save screenshots and keep link statistics.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/QvViewerAssets.h"
#include "app/QvViewerDevice.h"
#include "app/QvViewerOptions.h"
#include "app/QvViewerPorts.h"
#include "app/QvViewerProtocol.h"
#include "app/QvViewerRecord.h"
#include "app/QvViewerScreenshot.h"
#include "app/QvViewerStats.h"
#include "engine/core/QvLog.h"
#include "engine/system/QvSystem.h"
#include "engine/font/QvFont.h"
#include "engine/graphics/QvGraphics.h"
#include "engine/image/QvBaseImage.h"
#include "engine/input/QvInput.h"
#include "engine/model/QvModel.h"
#include "engine/window/QvWindow.h"
#include "platform/win32/QvKernel.h"
#include "platform/win32/QvUser32.h"

namespace {

constexpr DWORD kIdleFrameMs = 16;
constexpr char kModelFile[] = "3dtest.qm1";

double Seconds(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

long long Microseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Without a device nothing paces the loop: wait for the window's next message, at most about
// one display frame, so that an idle viewer does not spin a core while Escape and closing still
// take effect at once.
void WaitForWindowMessage(DWORD milliseconds) {
    const DWORD start = GetTickCount();
    MSG message;
    while (!PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE) && GetTickCount() - start < milliseconds) Sleep(1);
}

// Says on standard error why the engine did not start (the log has the details).
void ReportStartFailure() {
    const int code = GetLastEngineErrorCode();
    if (code == 0x01010002)
        std::fputs("viewer: another viewer is already running; only one can run at a time\n", stderr);
    else
        std::fprintf(stderr, "viewer: the engine could not start (error 0x%08X); see Log.txt\n", static_cast<unsigned>(code));
}

// ============================================================================================
// outputs: recording and CSV files, written as the frames go
// ============================================================================================
struct OutputFile {
    const char* path;
    FILE* file;
};

// After a write error the file is closed and the user told once; the viewer goes on.
void GiveUpOutput(OutputFile* output, const char* what) {
    std::fprintf(stderr, "viewer: writing the %s %s failed (%s); it stops here\n", what, output->path, std::strerror(errno));
    std::fclose(output->file);
    output->file = nullptr;
}

// ============================================================================================
// where answers come from: the device, or a recording played at its pace
// ============================================================================================
struct Replay {
    RecordingReader reader;
    double speed;
    bool loop;
    RecordedAnswer next;
    bool holdingNext;      // `next` is read and waits for its time
    bool passStarted;
    long passAnswers;
    double passStartSeconds;
    long long passFirstMicroseconds;
    // Pacing as played: the sum of the recorded spans scaled by the speed, the wall time from
    // the first answer played to the last, and the latest an answer came after its time.
    double targetSeconds, passTargetSeconds;
    double firstPlayedSeconds, lastPlayedSeconds;
    double latestSeconds;
};

enum StepKind { STEP_FRAME, STEP_WAIT, STEP_END };

// What one step of the loop brought.
struct Step {
    StepKind kind;
    int outcome;              // a PollOutcome; POLL_TIMEOUT also for a frame without a poll
    bool polled;              // counted in the link statistics
    int received;             // answer bytes in the line (0 without an answer)
    long long microseconds;   // receive time since the start (or as recorded)
    long long answerMicroseconds;
};

// Plays the next recorded answer once its time has come; until then waits up to a display
// frame (STEP_WAIT) so that the window stays served.
Step ReplayStep(Replay* replay, char* line, SerialLine* parsed) {
    Step step{STEP_END, POLL_TIMEOUT, false, 0, 0, -1};
    if (!replay->holdingNext) {
        if (ReadRecordedAnswer(&replay->reader, &replay->next) == 0) {
            // The end of a pass: stop, or go round again (not for a recording without answers).
            if (!replay->loop || replay->passAnswers == 0 || RewindRecording(&replay->reader) != 0 ||
                ReadRecordedAnswer(&replay->reader, &replay->next) == 0)
                return step;
            replay->passStarted = false;
        }
        replay->holdingNext = true;
        if (!replay->passStarted) {
            replay->passStarted = true;
            replay->passAnswers = 0;
            replay->passStartSeconds = Seconds(CLOCK_MONOTONIC);
            replay->passFirstMicroseconds = replay->next.microseconds;
            replay->targetSeconds += replay->passTargetSeconds;
            replay->passTargetSeconds = 0;
        }
    }
    const RecordedAnswer& answer = replay->next;
    const double offset = replay->speed > 0
                              ? static_cast<double>(answer.microseconds - replay->passFirstMicroseconds) / 1e6 / replay->speed
                              : 0.0;
    const double due = replay->passStartSeconds + offset;
    double now = Seconds(CLOCK_MONOTONIC);
    if (now < due) {
        const double wait = due - now;
        if (wait > kIdleFrameMs / 1000.0) {
            // Wake a little early: the last stretch is slept and spun to the microsecond.
            const double wakeMs = wait * 1000.0 - 2.0;
            WaitForWindowMessage(wakeMs < kIdleFrameMs ? static_cast<DWORD>(wakeMs) : kIdleFrameMs);
            step.kind = STEP_WAIT;
            return step;
        }
        Sleep(static_cast<DWORD>(wait * 1000.0));
        while ((now = Seconds(CLOCK_MONOTONIC)) < due) {
        }
    }
    replay->holdingNext = false;
    replay->passAnswers++;
    replay->passTargetSeconds = offset;
    if (replay->firstPlayedSeconds < 0) replay->firstPlayedSeconds = now;
    replay->lastPlayedSeconds = now;
    if (now - due > replay->latestSeconds) replay->latestSeconds = now - due;

    std::memcpy(line, answer.bytes, static_cast<size_t>(answer.length));
    line[answer.length] = '\0';
    step.kind = STEP_FRAME;
    step.polled = true;
    step.received = answer.length;
    step.microseconds = answer.microseconds;
    step.outcome = JudgeAnswer(line, answer.length, parsed);
    return step;
}

// One request to the device (or, without one, a wait for the window).
Step DeviceStep(HANDLE port, long long startMicroseconds, char* line, SerialLine* parsed) {
    Step step{STEP_FRAME, POLL_TIMEOUT, false, 0, 0, -1};
    if (!port) {
        WaitForWindowMessage(kIdleFrameMs);
        return step;
    }
    const PollReport report = PollDeviceReporting(port, line, parsed);
    step.microseconds = Microseconds() - startMicroseconds;
    step.polled = report.outcome != POLL_STOPPED;
    step.outcome = report.outcome == POLL_STOPPED ? POLL_TIMEOUT : report.outcome;
    step.received = report.received;
    step.answerMicroseconds = report.answerMicroseconds;
    return step;
}

// ============================================================================================
// the frame
// ============================================================================================
struct FrameStatistics {
    long frames;
    long validLines;
    double firstPollSeconds;
};

// What the keys and options add to a drawn frame.
struct FrameExtras {
    const char* linkLine;       // the F1 line, or null
    FramePicture* lastFrame;    // kept for --screenshot, or null
    bool saveScreenshot;        // F12 was pressed: save this frame
};

void SaveScreenshot() {
    FramePicture picture;
    char name[64];
    if (CaptureDrawTarget(&picture) != 0 || !ScreenshotName(std::time(nullptr), name, sizeof(name)) ||
        WritePng(name, picture) != 0) {
        std::fputs("viewer: the screenshot could not be saved\n", stderr);
        LogTextNarrow("viewer: the screenshot could not be saved\n");
        return;
    }
    std::printf("screenshot: %s\n", name);
    std::fflush(stdout);
    LogFormat(u"スクリーンショットを保存しました: %S", name);
}

// Draws what a valid line shows: the model turned by the device's orientation and the two text
// lines, the raw answer and the buttons, in white with the default font.
void DrawFrame(int model, const SerialLine& parsed, char* line, const FrameExtras& extras) {
    ClearDrawTarget(nullptr);
    PlaceCamera(Vector3{0.0f, 0.0f, -600.0f}, 0.0f, 0.0f, 0.0f);
    SetModelPosition(model, Vector3{0.0f, 0.0f, 0.0f});
    float rotation[4][4];
    SerialLineRotation(parsed, rotation);
    Matrix4 matrix;
    std::memcpy(matrix.m, rotation, sizeof matrix.m);
    SetModelRotationMatrix(model, matrix);
    DrawModel(model);
    const uint32_t white = MakeColorValue(255, 255, 255);
    DrawTextAt(10, 3, SerialLineDisplayText(line), white, 0);
    char buttonText[kLineBufferSize];
    FormatButtonText(parsed, buttonText, sizeof(buttonText));
    DrawTextAt(10, 19, buttonText, white, 0);
    if (extras.linkLine) DrawTextAt(10, 35, extras.linkLine, white, 0);
    if (extras.lastFrame) CaptureDrawTarget(extras.lastFrame);
    if (extras.saveScreenshot) SaveScreenshot();
    PresentFrame();
}

// A key pressed since the last look (held keys count once).
struct KeyEdge {
    int keyCode;
    bool wasDown;
};
bool Pressed(KeyEdge* key) {
    const bool down = IsKeyDown(key->keyCode) > 0;
    const bool pressed = down && !key->wasDown;
    key->wasDown = down;
    return pressed;
}

void PrintStatistics(const FrameStatistics& statistics, double loopSeconds, double cpuSeconds, const LinkStatistics& link,
                     const Replay* replay) {
    std::fprintf(stderr,
                 "frames: %ld\nvalid lines: %ld\nloop seconds: %.3f\nframes per second: %.2f\n"
                 "cpu ms per frame: %.4f\n",
                 statistics.frames, statistics.validLines, loopSeconds,
                 loopSeconds > 0 ? statistics.frames / loopSeconds : 0.0,
                 statistics.frames ? cpuSeconds * 1000.0 / statistics.frames : 0.0);
    if (statistics.firstPollSeconds < 0) std::fputs("first poll ms: none (no device was polled)\n", stderr);
    else std::fprintf(stderr, "first poll ms: %.1f\n", statistics.firstPollSeconds * 1000.0);
    PrintLinkStatistics(link, stderr);
    if (replay) {
        const double played = replay->firstPlayedSeconds < 0 ? 0.0 : replay->lastPlayedSeconds - replay->firstPlayedSeconds;
        std::fprintf(stderr, "replay target seconds: %.3f\nreplay seconds: %.3f\n",
                     replay->targetSeconds + replay->passTargetSeconds, played);
        // As fast as possible, every answer is due at once: lateness would only restate the time.
        if (replay->speed > 0) std::fprintf(stderr, "replay latest ms: %.3f\n", replay->latestSeconds * 1000.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    double startWall = Seconds(CLOCK_MONOTONIC);
    ViewerOptions options;
    int early = ParseViewerArguments(argc, argv, &options);
    if (early >= 0) return early;
    if (options.listPorts) {
        ListSerialPorts(options.portRoot ? options.portRoot : "/", stdout);
        return 0;
    }

    // A recording to replay is checked before the engine starts: a wrong name ends the program at once.
    Replay replay{};
    Replay* replaying = nullptr;
    if (options.replayPath) {
        char error[1024];
        if (OpenRecording(options.replayPath, &replay.reader, error, sizeof(error)) != 0) {
            std::fprintf(stderr, "viewer: %s\n", error);
            return 2;
        }
        replay.speed = options.replaySpeed;
        replay.loop = options.loop;
        replay.firstPlayedSeconds = -1;
        replaying = &replay;
    }
    ChangeWindowMode(1);
    if (InitializeEngine() < 0) {
        ReportStartFailure();
        CloseRecording(&replay.reader);
        return -1;
    }
    // The outputs are created only once the engine runs: a second viewer, which the engine
    // refuses, must not empty the files of the one that runs.
    OutputFile record{options.recordPath, nullptr}, csv{options.csvPath, nullptr};
    const OutputFile* failed = nullptr;
    const char* what = nullptr;
    if (record.path && !(record.file = CreateRecording(record.path, options.portName))) {
        failed = &record;
        what = "recording";
    } else if (csv.path && !(csv.file = CreateCsv(csv.path))) {
        failed = &csv;
        what = "CSV file";
    }
    if (failed) {
        std::fprintf(stderr, "viewer: cannot create the %s %s: %s\n", what, failed->path, std::strerror(errno));
        if (record.file) std::fclose(record.file);
        ShutdownEngine();
        CloseRecording(&replay.reader);
        return 2;
    }
    StopPollsOnSignals();

    HANDLE port = replaying ? nullptr : OpenDevice(options.portName);
    const std::string modelFile = FindViewerDataFile(kModelFile);
    const int model = LoadModelFile(modelFile.c_str());
    if (model < 0) {
        std::fprintf(stderr, "viewer: the model %s could not be loaded; running without it (see Log.txt)\n", kModelFile);
        LogFormat(u"モデルファイル %S を読み込めませんでした。モデルなしで続けます", kModelFile);
    }
    SelectDrawTarget(SCREEN_BACK);

    FrameStatistics statistics{0, 0, -1.0};
    LinkStatistics link;
    FramePicture lastFrame;
    KeyEdge linkKey{KEY_INPUT_F1, false}, screenshotKey{KEY_INPUT_F12, false};
    bool showLink = false, screenshotAsked = false;
    double startCpu = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    double loopStart = Seconds(CLOCK_MONOTONIC);
    const long long startMicroseconds = Microseconds();
    ResetLinkStatistics(&link, loopStart);
    char line[kLineBufferSize];
    if (PumpWindowMessages() == 0) {
        for (;;) {
            if (IsKeyDown(KEY_INPUT_ESCAPE)) break;
            if (Pressed(&linkKey)) showLink = !showLink;
            if (Pressed(&screenshotKey)) screenshotAsked = true;
            if (port && statistics.firstPollSeconds < 0) statistics.firstPollSeconds = Seconds(CLOCK_MONOTONIC) - startWall;

            SerialLine parsed;
            const Step step = replaying ? ReplayStep(replaying, line, &parsed) : DeviceStep(port, startMicroseconds, line, &parsed);
            if (step.kind == STEP_END) break;
            if (step.kind == STEP_FRAME) {
                if (step.polled) CountPoll(&link, step.outcome, step.answerMicroseconds, Seconds(CLOCK_MONOTONIC));
                if (record.file && step.received > 0 &&
                    WriteRecordedAnswer(record.file, step.microseconds, line, step.received) != 0)
                    GiveUpOutput(&record, "recording");
                if (step.outcome == POLL_VALID) {
                    statistics.validLines++;
                    if (csv.file && WriteCsvRow(csv.file, step.microseconds, parsed) != 0) GiveUpOutput(&csv, "CSV file");
                    char linkLine[kLineBufferSize];
                    const bool withLink = showLink && FormatLinkLine(link, linkLine, sizeof(linkLine)) >= 0;
                    DrawFrame(model, parsed, line,
                              FrameExtras{withLink ? linkLine : nullptr, options.screenshot ? &lastFrame : nullptr, screenshotAsked});
                    screenshotAsked = false;
                }
                statistics.frames++;
                if (options.frameLimit && statistics.frames >= options.frameLimit) break;
            }
            if (PumpWindowMessages() != 0) break;
        }
    }
    double loopSeconds = Seconds(CLOCK_MONOTONIC) - loopStart;
    double cpuSeconds = Seconds(CLOCK_PROCESS_CPUTIME_ID) - startCpu;

    if (options.screenshot) {
        if (lastFrame.rgb.empty()) std::fprintf(stderr, "viewer: no frame was drawn; %s not written\n", options.screenshot);
        else if (WritePicture(options.screenshot, lastFrame) != 0) std::fprintf(stderr, "viewer: could not write %s\n", options.screenshot);
    }
    ShutdownEngine();
    if (port) {
        CloseHandle(port);
        port = nullptr;
    }
    if (record.file) std::fclose(record.file);
    if (csv.file) std::fclose(csv.file);
    if (replaying && replay.reader.malformedLines > 0)
        std::fprintf(stderr, "viewer: %s: %ld malformed line%s skipped\n", options.replayPath, replay.reader.malformedLines,
                     replay.reader.malformedLines == 1 ? "" : "s");
    CloseRecording(&replay.reader);
    if (options.stats) PrintStatistics(statistics, loopSeconds, cpuSeconds, link, replaying);
    if (options.stats) PrintModelSource(stderr, modelFile, model >= 0);
    return 0;
}
