// The viewer's data safety and command line, end to end: outputs that are also inputs, outputs
// that cannot be written, an ignored SIGINT, option slips, a missing texture, no log, the lock
// folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <chrono>
#include <thread>

#include "QvFakeDevice.h"
#include "QvProcess.h"

namespace {

using qvtest::Folder;
using qvtest::ReadFile;
using qvtest::RunViewerIn;
using qvtest::StatisticIn;
using qvtest::WriteFile;

std::string StillRecording(int count) { return qvtest::RecordingOf(qvtest::WithChecksum(qvtest::kValidBody), count, 20000); }

// Every output is compared with every input and with the others, by the file the names stand
// for: a clash is refused before anything is opened, and the files stay as they were.
TEST(ViewerOutputs, AnOutputThatIsAlsoAnInputIsRefused) {
    const std::string directory = Folder("clash");
    const std::string recording = StillRecording(30);
    WriteFile(directory + "/x.rec", recording);
    WriteFile(directory + "/old.csv", "kept\n");
    ASSERT_EQ(link((directory + "/x.rec").c_str(), (directory + "/hard.rec").c_str()), 0);
    ASSERT_EQ(symlink("x.rec", (directory + "/soft.rec").c_str()), 0);
    mkdir((directory + "/sub").c_str(), 0700);
    struct Case {
        std::vector<std::string> arguments;
        const char* first;   // the two options the message names
        const char* second;
    };
    const Case cases[] = {
        {{"--replay", "x.rec", "--csv", "x.rec", "--speed", "0"}, "--replay x.rec", "--csv x.rec"},
        {{"--replay", "x.rec", "--csv", "hard.rec"}, "--replay x.rec", "--csv hard.rec"},
        {{"--replay", "x.rec", "--screenshot", "soft.rec"}, "--replay x.rec", "--screenshot soft.rec"},
        {{"--replay", "./x.rec", "--csv", "sub/../x.rec"}, "--replay ./x.rec", "--csv sub/../x.rec"},
        {{"--record", "old.csv", "--csv", "./old.csv", "COM3"}, "--record old.csv", "--csv ./old.csv"},
        // Neither there yet: the same resolved name.
        {{"--record", "new.rec", "--csv", "sub/../new.rec", "COM3"}, "--record new.rec", "--csv sub/../new.rec"},
        {{"--csv", "new.csv", "--screenshot", "./new.csv", "COM3"}, "--csv new.csv", "--screenshot ./new.csv"},
    };
    for (const Case& c : cases) {
        qvtest::ViewerResult run = RunViewerIn(directory, c.arguments);
        const std::string said = std::string("viewer: ") + c.first + " and " + c.second + " are the same file; nothing was written\n";
        EXPECT_EQ(run.status, 2) << said;
        EXPECT_EQ(run.err.rfind(said, 0), 0u) << run.err;
        EXPECT_EQ(run.log, "") << "the engine was not started";
        EXPECT_EQ(ReadFile(directory + "/x.rec"), recording);
        EXPECT_EQ(ReadFile(directory + "/old.csv"), "kept\n");
        struct stat info;
        EXPECT_NE(stat((directory + "/new.rec").c_str(), &info), 0);
        EXPECT_NE(stat((directory + "/new.csv").c_str(), &info), 0);
    }
    // Different files are fine.
    qvtest::CopySampleModelInto(directory);
    qvtest::ViewerResult fine = RunViewerIn(directory, {"--replay", "x.rec", "--speed", "0", "--csv", "sub/x.csv"});
    EXPECT_EQ(fine.status, 0) << fine.err;
    EXPECT_EQ(qvtest::CountOccurrences(ReadFile(directory + "/sub/x.csv"), "\n"), 31u);
}

// An output that cannot be written is a failure: refused at start when its folder is missing,
// and, failing at the end, the viewer still ends its run but with status 1, said last.
TEST(ViewerOutputs, AnOutputThatFailsIsAFailure) {
    const std::string directory = Folder("failing-output");
    qvtest::CopySampleModelInto(directory);
    WriteFile(directory + "/still.rec", StillRecording(5));
    qvtest::ViewerResult missing = RunViewerIn(directory, {"--replay", "still.rec", "--screenshot", "nodir/x.png"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "viewer: cannot write the screenshot nodir/x.png: No such file or directory\n");
    EXPECT_EQ(missing.log, "");

    // /dev/full takes the open and refuses the bytes, as a full disk does.
    qvtest::ViewerResult full = RunViewerIn(directory, {"--replay", "still.rec", "--speed", "0", "--stats", "--screenshot", "/dev/full"});
    EXPECT_EQ(full.status, 1) << full.err;
    EXPECT_EQ(StatisticIn(full.err, "valid lines"), 5) << "the run went on";
    EXPECT_NE(full.err.find("viewer: could not write /dev/full: "), std::string::npos) << full.err;
    // The viewer's last line (a sanitizer build may add its own report after it).
    const size_t last = full.err.rfind("\nviewer: ");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(full.err.substr(last + 1, full.err.find('\n', last + 1) - last),
              "viewer: ending with status 1: not everything was written (screenshot /dev/full)\n");

    qvtest::ViewerResult csv = RunViewerIn(directory, {"--replay", "still.rec", "--csv", "/dev/full"});
    EXPECT_EQ(csv.status, 2);
    EXPECT_NE(csv.err.find("viewer: cannot create the CSV file /dev/full: No space left on device"), std::string::npos) << csv.err;
}

// A viewer started with SIGINT ignored (as "viewer &" in a script is) is not stopped by one:
// it goes on polling, and SIGTERM still ends it.
TEST(ViewerSignals, AnIgnoredInterruptChangesNothing) {
    qvtest::DeviceSimulator device({"--baud", "115200"});
    const std::string directory = Folder("ignored-interrupt");
    struct sigaction ignore{}, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &previous);
    qvtest::Child viewer = qvtest::Spawn(qvtest::BuiltProgram("app/viewer"), {"--stats", "--record", "run.rec", device.port}, directory);
    sigaction(SIGINT, &previous, nullptr);
    ASSERT_TRUE(qvtest::WaitForEngine(directory));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(viewer.pid, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t afterInterrupt = qvtest::CountOccurrences(ReadFile(directory + "/run.rec"), "\n");
    // At about 150 answers a second the recording grows by ten lines in well under 100 ms; a
    // loaded machine (a sanitiser build beside others) may take longer, so wait for them.
    size_t later = afterInterrupt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (later <= afterInterrupt + 10 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        later = qvtest::CountOccurrences(ReadFile(directory + "/run.rec"), "\n");
    }
    EXPECT_GT(later, afterInterrupt + 10) << "polling went on after the ignored SIGINT";
    kill(viewer.pid, SIGTERM);
    const std::string err = qvtest::ReadAll(viewer.err);
    EXPECT_EQ(qvtest::Wait(viewer), 0) << err;
    close(viewer.out);
    close(viewer.err);
    EXPECT_GT(StatisticIn(err, "valid lines"), 10) << err;
}

// Slips on the command line are usage errors, said as such.
TEST(ViewerOptions, SlipsAreUsageErrors) {
    const std::string directory = Folder("slips");
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--frames", ""}, "viewer: --frames needs a count, not ''\n"},
        {{"COM3", "COM4"}, "viewer: one PORT only; 'COM4' was given as well\n"},
        {{"--list-ports", "COM3"}, "viewer: --list-ports lists every port and takes no PORT; 'COM3' was given\n"},
    };
    for (const auto& [arguments, message] : cases) {
        qvtest::ViewerResult run = RunViewerIn(directory, arguments);
        EXPECT_EQ(run.status, 2) << message;
        EXPECT_EQ(run.err.rfind(message, 0), 0u) << run.err;
        EXPECT_NE(run.err.find("usage: viewer"), std::string::npos);
        EXPECT_EQ(run.log, "");
    }
    qvtest::Child devsim = qvtest::Spawn(qvtest::BuiltProgram("tools/devsim"), {"--bogus"});
    const std::string err = qvtest::ReadAll(devsim.err);
    EXPECT_EQ(qvtest::Wait(devsim), 2);
    close(devsim.out);
    close(devsim.err);
    EXPECT_EQ(err.rfind("devsim: unknown option --bogus\n", 0), 0u) << err;
}

// COM0 is no port, as COM999 is none; a texture the model names but that is missing is said
// on standard error; when no log can be created, messages say so instead of pointing at it.
TEST(ViewerMessages, NoPortMissingTextureAndNoLog) {
    const std::string directory = Folder("messages");
    for (const char* name : {"COM0", "COM999"}) {
        qvtest::ViewerResult run = RunViewerIn(directory, {"--frames", "2", name});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(qvtest::CountOccurrences(run.err, std::string("viewer: cannot open ") + name +
                                                        ": not a serial device name; running without a device\n"), 1u)
            << run.err;
    }

    // The model without its texture.
    WriteFile(directory + "/3dtest.qm1", ReadFile(qvtest::BuiltProgram("app/3dtest.qm1")));
    unlink((directory + "/front.png").c_str());
    qvtest::ViewerResult bare = RunViewerIn(directory, {"--frames", "2", "COM0"});
    EXPECT_EQ(qvtest::CountOccurrences(bare.err, "viewer: the texture "), 1u) << bare.err;
    EXPECT_NE(bare.err.find("front.png of the model 3dtest.qm1 could not be read; it is drawn white (see Log.txt)\n"),
              std::string::npos) << bare.err;

    // A folder holding "Log.txt" as a folder cannot get a log, even for root.
    const std::string noLog = Folder("no-log");
    mkdir((noLog + "/Log.txt").c_str(), 0700);
    qvtest::ViewerResult run = RunViewerIn(noLog, {"--frames", "2", "COM0"});
    EXPECT_EQ(run.status, 0);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(noLog.c_str(), resolved), nullptr);
    const std::string place = std::string(resolved) + "/Log.txt";
    EXPECT_NE(run.err.find("viewer: the log could not be created at " + place + "; running without it\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("viewer: the model 3dtest.qm1 could not be loaded; running without it (no log: " + place +
                           " could not be created)\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("see Log.txt"), std::string::npos) << run.err;
}

// A lock folder named by QV_LOCK_DIR that is not there yet is made for this user only; one that
// cannot be made stops the start with a message.
TEST(ViewerMessages, MissingLockFolderIsMadeOrRefused) {
    const std::string directory = Folder("lock-folder");
    const std::string saved = std::getenv("QV_LOCK_DIR") ? std::getenv("QV_LOCK_DIR") : "";
    const std::string lock = directory + "/locks";
    setenv("QV_LOCK_DIR", lock.c_str(), 1);
    qvtest::ViewerResult made = RunViewerIn(directory, {"--frames", "1", "COM0"});
    struct stat info;
    ASSERT_EQ(stat(lock.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(made.status, 0) << made.err;

    setenv("QV_LOCK_DIR", "/dev/null/locks", 1);
    qvtest::ViewerResult refused = RunViewerIn(directory, {"--frames", "1", "COM0"});
    setenv("QV_LOCK_DIR", saved.c_str(), 1);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "viewer: QV_LOCK_DIR names /dev/null/locks, which does not exist and cannot be made: Not a directory\n");
}

}  // namespace
