// The telemetry viewer: polls a serial motion and joystick device once per frame and shows the
// device's orientation and buttons. It can also record the answers, replay a recording, export
// valid lines as CSV, save screenshots and keep link statistics.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "app/QvViewerAssets.h"
#include "app/QvViewerDevice.h"
#include "app/QvViewerLink.h"
#include "app/QvViewerOptions.h"
#include "app/QvViewerOrientation.h"
#include "app/QvViewerPlot.h"
#include "app/QvViewerPorts.h"
#include "app/QvViewerProtocol.h"
#include "app/QvViewerRecord.h"
#include "app/QvViewerScreenshot.h"
#include "app/QvViewerStats.h"
#include "engine/char/QvChar.h"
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

// Without a device nothing paces the loop: wait for the window's next message, at most about
// one display frame, so that an idle viewer does not spin a core while Escape and closing still
// take effect at once.
void WaitForWindowMessage(DWORD milliseconds) {
    const DWORD start = GetTickCount();
    MSG message;
    while (!PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE) && GetTickCount() - start < milliseconds) Sleep(1);
}

// Where to read more: the log, or, when it could not be created (a read-only current folder),
// where it was tried.
std::string LogPlace() {
    char folder[4096];
    if (!getcwd(folder, sizeof(folder))) std::snprintf(folder, sizeof(folder), ".");
    return std::string(folder) + "/Log.txt";
}
std::string LogHint() { return WasLogFileCreated() ? "see Log.txt" : "no log: " + LogPlace() + " could not be created"; }

// Says on standard error why the engine did not start (the log has the details).
void ReportStartFailure() {
    const int code = GetLastEngineErrorCode();
    if (code == 0x01010002)
        std::fputs("viewer: another viewer is already running; only one can run at a time\n", stderr);
    else
        std::fprintf(stderr, "viewer: the engine could not start (error 0x%08X); %s\n", static_cast<unsigned>(code),
                     LogHint().c_str());
}

// The single-instance check keeps its lock in QV_LOCK_DIR when that is set: a folder that is
// not there yet is made (for this user only), since without it the check could not hold.
// Returns false, having said why, when it cannot be made.
bool PrepareLockFolder() {
    const char* folder = std::getenv("QV_LOCK_DIR");
    if (!folder || !*folder) return true;
    struct stat info;
    if (stat(folder, &info) == 0) return true;
    if (mkdir(folder, 0700) == 0 || errno == EEXIST) return true;
    std::fprintf(stderr, "viewer: QV_LOCK_DIR names %s, which does not exist and cannot be made: %s\n", folder,
                 std::strerror(errno));
    return false;
}

// A screenshot's folder must be there and writable before the run, as the recording's and the
// CSV file's are (those are created at start). Returns false, having said why, when it is not.
bool ScreenshotFolderWritable(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const std::string folder = slash ? std::string(path, slash == path ? 1 : static_cast<size_t>(slash - path)) : ".";
    struct stat info;
    const char* problem = nullptr;
    if (stat(folder.c_str(), &info) != 0) problem = std::strerror(errno);
    else if (!S_ISDIR(info.st_mode)) problem = "its folder is not a folder";
    else if (access(folder.c_str(), W_OK) != 0) problem = std::strerror(errno);
    if (!problem) return true;
    std::fprintf(stderr, "viewer: cannot write the screenshot %s: %s\n", path, problem);
    return false;
}

// ============================================================================================
// outputs: recording and CSV files, written as the frames go
// ============================================================================================
struct OutputFile {
    const char* path;
    FILE* file;
};

// Outputs that failed during the run: the viewer goes on, but ends with status 1 and names them.
struct OutputFaults {
    std::string names;
    void Add(const char* what, const char* path) {
        names += (names.empty() ? "" : ", ") + std::string(what) + " " + path;
    }
};

// After a write error the file is closed and the user told once; the viewer goes on.
void GiveUpOutput(OutputFile* output, const char* what, OutputFaults* faults) {
    std::fprintf(stderr, "viewer: writing the %s %s failed (%s); it stops here\n", what, output->path, std::strerror(errno));
    std::fclose(output->file);
    output->file = nullptr;
    faults->Add(what, output->path);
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
// frame (STEP_WAIT) so that the window stays served. Without `mayWait` (the frame has answers
// already) an answer not yet due gives STEP_WAIT at once.
Step ReplayStep(Replay* replay, char* line, SerialLine* parsed, bool mayWait) {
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
    if (now < due && !mayWait) {
        step.kind = STEP_WAIT;
        return step;
    }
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

// What one poll of the link brought, as a step of the loop.
Step StepOfAnswer(const LinkAnswer& answer) {
    Step step{STEP_FRAME, POLL_TIMEOUT, false, 0, 0, -1};
    const PollReport& report = answer.report;
    step.microseconds = answer.microseconds;
    step.polled = report.outcome != POLL_STOPPED;
    step.outcome = report.outcome == POLL_STOPPED ? POLL_TIMEOUT : report.outcome;
    step.received = report.received;
    step.answerMicroseconds = report.answerMicroseconds;
    return step;
}

// One request to the device (or, without a port, a wait for the window).
Step DeviceStep(DeviceLink* link, LinkAnswer* answer) {
    if (!PollLink(link, answer)) {
        WaitForWindowMessage(kIdleFrameMs);
        return Step{STEP_FRAME, POLL_TIMEOUT, false, 0, 0, -1};
    }
    return StepOfAnswer(*answer);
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
    const char* lines[3];       // lines under the two (F1, F3, paused), null where none
    FramePicture* lastFrame;    // kept for --screenshot, or null
    bool saveScreenshot;        // F12 was pressed: save this frame
    bool* screenshotFailed;     // set when that save failed
    const PlotHistory* plot;    // F2: the plot, or null
};

// Saves the frame drawn so far under the time's name; false (said) when it cannot be saved.
bool SaveScreenshot() {
    FramePicture picture;
    char name[64];
    if (CaptureDrawTarget(&picture) != 0 || !ScreenshotName(std::time(nullptr), name, sizeof(name)) ||
        WritePng(name, picture) != 0) {
        std::fputs("viewer: the screenshot could not be saved\n", stderr);
        LogTextNarrow("viewer: the screenshot could not be saved\n");
        return false;
    }
    std::printf("screenshot: %s\n", name);
    std::fflush(stdout);
    LogFormat(u"スクリーンショットを保存しました: %S", name);
    return true;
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
    int y = 35;
    for (const char* extra : extras.lines) {
        if (!extra) continue;
        DrawTextAt(10, y, extra, white, 0);
        y += 16;
    }
    if (extras.plot) DrawPlot(*extras.plot);
    if (extras.lastFrame) CaptureDrawTarget(extras.lastFrame);
    if (extras.saveScreenshot && !SaveScreenshot()) *extras.screenshotFailed = true;
    PresentFrame();
}

void PrintStatistics(const FrameStatistics& statistics, double loopSeconds, double cpuSeconds, const LinkStatistics& link,
                     const Replay* replay, long answersNotDrawn, long baud) {
    std::fprintf(stderr,
                 "frames: %ld\nvalid lines: %ld\nloop seconds: %.3f\nframes per second: %.2f\n"
                 "cpu ms per frame: %.4f\n",
                 statistics.frames, statistics.validLines, loopSeconds,
                 loopSeconds > 0 ? statistics.frames / loopSeconds : 0.0,
                 statistics.frames ? cpuSeconds * 1000.0 / statistics.frames : 0.0);
    if (statistics.firstPollSeconds < 0) std::fputs("first poll ms: none (no device was polled)\n", stderr);
    else std::fprintf(stderr, "first poll ms: %.1f\n", statistics.firstPollSeconds * 1000.0);
    PrintLinkStatistics(link, stderr);
    if (!replay) std::fprintf(stderr, "baud: %ld\n", baud);
    if (replay) {
        const double played = replay->firstPlayedSeconds < 0 ? 0.0 : replay->lastPlayedSeconds - replay->firstPlayedSeconds;
        std::fprintf(stderr, "replay target seconds: %.3f\nreplay seconds: %.3f\n",
                     replay->targetSeconds + replay->passTargetSeconds, played);
        // As fast as possible, every answer is due at once: lateness would only restate the time.
        if (replay->speed > 0) std::fprintf(stderr, "replay latest ms: %.3f\n", replay->latestSeconds * 1000.0);
        std::fprintf(stderr, "replay answers not drawn: %ld\n", answersNotDrawn);
    }
}

// Names each texture of the model that could not be read, once, as a missing model is named.
void ReportReplacedTextures(int model, const char* modelFile) {
    const char16_t* path;
    for (int nth = 0; (path = GetModelReplacedTexturePath(model, nth)) != nullptr; ++nth) {
        char name[1024];
        if (ConvertString(path, -1, CHARCODE_UTF16LE, name, sizeof(name), CHARCODE_UTF8) == 0) std::snprintf(name, sizeof(name), "?");
        for (char* c = name; *c; ++c)
            if (*c == '\\') *c = '/';  // the engine keeps paths in the Windows form
        std::fprintf(stderr, "viewer: the texture %s of the model %s could not be read; it is drawn white (%s)\n", name,
                     modelFile, LogHint().c_str());
    }
}

// ============================================================================================
// the run: every answer a frame takes goes through the same counting, recording and export;
// the latest valid one is drawn
// ============================================================================================
struct Run {
    FrameStatistics statistics{0, 0, -1.0};
    LinkStatistics link;
    OutputFile record{nullptr, nullptr}, csv{nullptr, nullptr};
    OutputFaults faults;
    // The latest valid answer of the frame, and how many valid answers the frame took.
    char drawLine[kLineBufferSize];
    SerialLine drawParsed;
    bool anyValid = false;
    int validThisFrame = 0;
    long answersNotDrawn = 0;
    // The tare: the inverse of the zero orientation, when one is set; --tare sets it from the
    // first valid line.
    bool tared = false, tareFirst = false;
    Quaternion tareInverse{0, 0, 0, 1};
    // The plot's history (kept while paused only when the picture is live).
    PlotHistory plot;
    bool paused = false;
};

void TakeAnswer(Run* run, const Step& step, const char* line, const SerialLine& parsed) {
    if (step.polled) CountPoll(&run->link, step.outcome, step.answerMicroseconds, Seconds(CLOCK_MONOTONIC));
    if (run->record.file && step.received > 0 &&
        WriteRecordedAnswer(run->record.file, step.microseconds, line, step.received) != 0)
        GiveUpOutput(&run->record, "recording", &run->faults);
    if (step.outcome != POLL_VALID) return;
    run->statistics.validLines++;
    if (run->csv.file && WriteCsvRow(run->csv.file, step.microseconds, parsed) != 0)
        GiveUpOutput(&run->csv, "CSV file", &run->faults);
    if (run->tareFirst) {
        run->tared = SetTareReference(LineQuaternion(parsed), &run->tareInverse);
        run->tareFirst = false;
    }
    if (!run->paused) {
        std::memcpy(run->drawLine, line, kLineBufferSize);
        run->drawParsed = parsed;
        AddPlotSample(&run->plot, static_cast<double>(step.microseconds) / 1e6, parsed);
    }
    run->anyValid = true;
    run->validThisFrame++;
}

// The yaw, pitch and roll line (F3).
void FormatAngleLine(const SerialLine& shown, bool tared, char* out, size_t size) {
    float yaw, pitch, roll;
    EulerDegrees(LineQuaternion(shown), &yaw, &pitch, &roll);
    std::snprintf(out, size, "yaw %.1f  pitch %.1f  roll %.1f deg%s", yaw, pitch, roll, tared ? " (tared)" : "");
}

// --model: a missing or unreadable file ends the start before the engine (status 2).
bool ModelFileReadable(const char* path) {
    FILE* file = std::fopen(path, "rb");
    if (!file) {
        std::fprintf(stderr, "viewer: cannot read the model %s: %s\n", path, std::strerror(errno));
        return false;
    }
    std::fclose(file);
    return true;
}

// --fit: the camera is 600 in front of the model with the engine's default 60-degree field of
// view. The box's largest side, taken as its depth too, is scaled so that its near face spans
// 60 % of the view's height: with half side h, h / ((600 - h) * tan 30 degrees) = 0.6.
void FitModel(int model, const char* modelFile) {
    Vector3 low, high;
    if (GetModelBounds(model, &low, &high) != 0) {
        std::fprintf(stderr, "viewer: the model %s has no extent; --fit leaves it as it is\n", modelFile);
        return;
    }
    const double largest = std::fmax(high.x - low.x, std::fmax(high.y - low.y, high.z - low.z));
    if (!(largest > 0)) return;
    const double share = 0.6 * std::tan(30.0 * 3.14159265358979 / 180.0);
    const double half = share * 600.0 / (1.0 + share);
    const float scale = static_cast<float>(2.0 * half / largest);
    SetModelScale(model, Vector3{scale, scale, scale});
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
    if (options.screenshot && !ScreenshotFolderWritable(options.screenshot)) return 2;
    if (options.modelPath && !ModelFileReadable(options.modelPath)) return 2;
    if (!PrepareLockFolder()) return 2;
    const std::string defaultModelFile = FindViewerDataFile(kModelFile);
    const char* modelFile = options.modelPath ? options.modelPath : defaultModelFile.c_str();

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
    if (!WasLogFileCreated()) std::fprintf(stderr, "viewer: the log could not be created at %s; running without it\n", LogPlace().c_str());
    // A model the user named must be one: a bad file is refused before any output is made.
    int model = -1;
    if (options.modelPath) {
        model = LoadModelFile(modelFile);
        if (model < 0) {
            std::fprintf(stderr, "viewer: %s is not a QM1 model that can be loaded (qm1conv makes one from common formats; %s)\n",
                         modelFile, LogHint().c_str());
            ShutdownEngine();
            CloseRecording(&replay.reader);
            return 2;
        }
    }
    // The outputs are created only once the engine runs: a second viewer, which the engine
    // refuses, must not empty the files of the one that runs.
    Run run;
    run.record.path = options.recordPath;
    run.csv.path = options.csvPath;
    run.tareFirst = options.tare;
    const OutputFile* failed = nullptr;
    const char* what = nullptr;
    if (run.record.path && !(run.record.file = CreateRecording(run.record.path, options.portName))) {
        failed = &run.record;
        what = "recording";
    } else if (run.csv.path && !(run.csv.file = CreateCsv(run.csv.path))) {
        failed = &run.csv;
        what = "CSV file";
    }
    if (failed) {
        std::fprintf(stderr, "viewer: cannot create the %s %s: %s\n", what, failed->path, std::strerror(errno));
        if (run.record.file) std::fclose(run.record.file);
        ShutdownEngine();
        CloseRecording(&replay.reader);
        return 2;
    }
    StopPollsOnSignals();

    DeviceLink link;
    if (!replaying) OpenLink(&link, options.portName, options.baud, options.reconnect, MonotonicMicroseconds());
    if (!options.modelPath) {
        model = LoadModelFile(modelFile);
        if (model < 0) {
            std::fprintf(stderr, "viewer: the model %s could not be loaded; running without it (%s)\n", modelFile,
                         LogHint().c_str());
            LogFormat(u"モデルファイル %S を読み込めませんでした。モデルなしで続けます", modelFile);
        }
    }
    ReportReplacedTextures(model, modelFile);
    if (options.fit && model >= 0) FitModel(model, modelFile);
    SelectDrawTarget(SCREEN_BACK);

    FrameStatistics& statistics = run.statistics;
    FramePicture lastFrame;
    bool showLink = false, showAngles = false, showPlot = options.plot, screenshotFailed = false;
    int screenshotsAsked = 0;
    double startCpu = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    double loopStart = Seconds(CLOCK_MONOTONIC);
    ResetLinkStatistics(&run.link, loopStart);
    // Receive times count from here, as the loop's own time does.
    link.startMicroseconds = MonotonicMicroseconds();
    char line[kLineBufferSize];
    LinkAnswer answer;
    std::deque<LinkAnswer> queued;
    if (!replaying && options.fullRate) StartPollThread(&link);
    if (PumpWindowMessages() == 0) {
        for (;;) {
            if (IsKeyDown(KEY_INPUT_ESCAPE)) break;
            // The viewer's own keys come from the key-down messages: every press counts once,
            // also one shorter than a frame. A paused picture is drawn again when a key changes it.
            bool redraw = false;
            for (int press; (press = TakeKeyPress()) != 0;) {
                const int key = press & ~KEY_PRESS_SHIFT;
                const bool shift = (press & KEY_PRESS_SHIFT) != 0;
                if (key == KEY_INPUT_F1) showLink = !showLink;
                else if (key == KEY_INPUT_F2) showPlot = !showPlot;
                else if (key == KEY_INPUT_F3) showAngles = !showAngles;
                else if (key == KEY_INPUT_F12) screenshotsAsked++;
                else if (key == KEY_INPUT_SPACE) run.paused = !run.paused;
                else if (key == KEY_INPUT_T && shift) run.tared = false;
                else if (key == KEY_INPUT_T && run.anyValid)
                    run.tared = SetTareReference(LineQuaternion(run.drawParsed), &run.tareInverse);
                else if (key == KEY_INPUT_T) run.tareFirst = true;  // no line yet: the first one
                else continue;
                redraw = true;
            }
            const bool hasPort = !replaying && LinkHasPort(link);
            if (hasPort && statistics.firstPollSeconds < 0) statistics.firstPollSeconds = Seconds(CLOCK_MONOTONIC) - startWall;

            // The frame's answers: one poll of the device; with --full-rate all the poll thread
            // brought since the last frame; in a replay every recorded answer that is due (a
            // window presents at the display's pace, slower than a fast recording), for at most
            // about a display frame so that the window stays served.
            bool ended = false, limitReached = false;
            run.validThisFrame = 0;
            if (!replaying && options.fullRate) {
                TakeQueuedAnswers(&link, &queued, kIdleFrameMs);
                for (const LinkAnswer& taken : queued) {
                    const Step step = StepOfAnswer(taken);
                    if (step.polled) TakeAnswer(&run, step, taken.line, taken.parsed);
                }
                statistics.frames++;
                limitReached = options.frameLimit && statistics.frames >= options.frameLimit;
            } else {
                const double frameStart = Seconds(CLOCK_MONOTONIC);
                for (bool took = false;;) {
                    SerialLine parsed;
                    const Step step = replaying ? ReplayStep(replaying, line, &parsed, !took) : DeviceStep(&link, &answer);
                    if (step.kind == STEP_END) ended = true;
                    if (step.kind != STEP_FRAME) break;
                    if (replaying) TakeAnswer(&run, step, line, parsed);
                    else TakeAnswer(&run, step, answer.line, answer.parsed);
                    took = true;
                    statistics.frames++;
                    limitReached = options.frameLimit && statistics.frames >= options.frameLimit;
                    if (!replaying || limitReached || Seconds(CLOCK_MONOTONIC) - frameStart > kIdleFrameMs / 1000.0) break;
                }
            }
            // Paused, the picture stays: it is drawn again only when a key changed what it shows.
            const bool draw = run.paused ? redraw && run.anyValid : run.validThisFrame > 0;
            if (run.validThisFrame > 0) run.answersNotDrawn += run.validThisFrame - (draw && !run.paused ? 1 : 0);
            if (draw) {
                char linkLine[kLineBufferSize], angleLine[kLineBufferSize];
                bool withLink = showLink && (link.reconnecting ? std::snprintf(linkLine, sizeof(linkLine), "link: reconnecting") > 0
                                                               : FormatLinkLine(run.link, linkLine, sizeof(linkLine)) >= 0);
                // A device's link also names its rate.
                if (withLink && !replaying) {
                    const size_t used = std::strlen(linkLine);
                    std::snprintf(linkLine + used, sizeof(linkLine) - used, ", %ld baud", options.baud);
                }
                const SerialLine shown = run.tared ? TaredLine(run.drawParsed, run.tareInverse) : run.drawParsed;
                if (showAngles) FormatAngleLine(shown, run.tared, angleLine, sizeof(angleLine));
                char drawn[kLineBufferSize];
                std::memcpy(drawn, run.drawLine, sizeof(drawn));
                DrawFrame(model, shown, drawn,
                          FrameExtras{{withLink ? linkLine : nullptr, showAngles ? angleLine : nullptr, run.paused ? "paused" : nullptr},
                                      options.screenshot ? &lastFrame : nullptr, screenshotsAsked > 0, &screenshotFailed,
                                      showPlot ? &run.plot : nullptr});
                if (screenshotsAsked > 0) screenshotsAsked--;
            }
            if (ended || limitReached) break;
            if (PumpWindowMessages() != 0) break;
        }
    }
    double loopSeconds = Seconds(CLOCK_MONOTONIC) - loopStart;
    double cpuSeconds = Seconds(CLOCK_PROCESS_CPUTIME_ID) - startCpu;
    if (screenshotFailed) run.faults.Add("screenshot", "(F12)");

    if (options.screenshot) {
        if (lastFrame.rgb.empty()) {
            std::fprintf(stderr, "viewer: no frame was drawn; %s not written\n", options.screenshot);
            run.faults.Add("screenshot", options.screenshot);
        } else if (WritePicture(options.screenshot, lastFrame) != 0) {
            std::fprintf(stderr, "viewer: could not write %s: %s\n", options.screenshot, std::strerror(errno));
            run.faults.Add("screenshot", options.screenshot);
        }
    }
    // The poll thread stops before the engine does; what it queued after the last frame is
    // still counted, recorded and exported.
    CloseLink(&link);
    TakeQueuedAnswers(&link, &queued, 0);
    for (const LinkAnswer& taken : queued) {
        const Step step = StepOfAnswer(taken);
        if (step.polled) TakeAnswer(&run, step, taken.line, taken.parsed);
    }
    if (link.answersDropped > 0)
        std::fprintf(stderr, "viewer: %ld answers were dropped while no frame took them\n", link.answersDropped);
    ShutdownEngine();
    // A file is whole only once it is closed: a full disk can refuse the last bytes here.
    if (run.record.file && std::fclose(run.record.file) != 0) run.faults.Add("recording", run.record.path);
    if (run.csv.file && std::fclose(run.csv.file) != 0) run.faults.Add("CSV file", run.csv.path);
    if (replaying && replay.reader.malformedLines > 0)
        std::fprintf(stderr, "viewer: %s: %ld malformed line%s skipped\n", options.replayPath, replay.reader.malformedLines,
                     replay.reader.malformedLines == 1 ? "" : "s");
    CloseRecording(&replay.reader);
    if (options.stats)
        PrintStatistics(statistics, loopSeconds, cpuSeconds, run.link, replaying, run.answersNotDrawn, options.baud);
    if (options.stats) PrintModelSource(stderr, modelFile, model >= 0);
    if (!run.faults.names.empty()) {
        std::fprintf(stderr, "viewer: ending with status 1: not everything was written (%s)\n", run.faults.names.c_str());
        return 1;
    }
    return 0;
}
