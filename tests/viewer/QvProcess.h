// Child processes for the viewer's end-to-end tests: devsim on a pseudo-terminal and the
// viewer itself, with their output captured.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QvTestSupport.h"

namespace qvtest {

struct Child {
    pid_t pid = -1;
    int out = -1;  // the child's standard output
    int err = -1;  // and standard error
};

inline Child Spawn(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& directory = "") {
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(127);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    return Child{pid, outPipe[0], errPipe[0]};
}

inline std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

inline std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(got));
    return text;
}

// Waits for the child and returns its exit status (-1 when it did not exit normally).
inline int Wait(Child& child) {
    int status = 0;
    waitpid(child.pid, &status, 0);
    child.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A running device simulator; stopped when it goes out of scope.
struct DeviceSimulator {
    Child child;
    std::string port;
    explicit DeviceSimulator(std::vector<std::string> arguments) {
        child = Spawn(BuiltProgram("tools/devsim"), arguments);
        port = ReadLine(child.out);
    }
    // Stops it and returns what it printed after the port line.
    std::string Stop() {
        if (child.pid <= 0) return "";
        kill(child.pid, SIGTERM);
        std::string rest = ReadAll(child.out);
        Wait(child);
        close(child.out);
        close(child.err);
        return rest;
    }
    ~DeviceSimulator() { Stop(); }
};

// True when `program` is on the PATH.
inline bool Installed(const char* program) {
    std::string command = std::string("command -v ") + program + " > /dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// What a shell command prints on standard output (empty when it cannot be started).
inline std::string RunCapture(const std::string& command) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return text;
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), pipe)) text += buffer;
    pclose(pipe);
    return text;
}

// An Xvfb server on a display it picks itself (it writes the number to the descriptor we give
// it); `display` is ":" alone when it did not start. Ended when this goes out of scope.
struct XvfbServer {
    Child child = Spawn("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    std::string display = ":" + ReadLine(child.out);
    ~XvfbServer() {
        kill(child.pid, SIGTERM);
        Wait(child);
        close(child.out);
        close(child.err);
    }
};

// ============================================================================================
// the viewer run to its end in a folder of its own
// ============================================================================================
inline std::string Folder(const std::string& name) {
    std::string directory = ScratchDirectory() + "/" + name;
    mkdir(directory.c_str(), 0700);
    return directory;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// The sample model and its texture, copied into `directory` as a user keeps them beside the viewer.
inline void CopySampleModelInto(const std::string& directory) {
    for (const char* file : {"3dtest.qm1", "front.png"}) WriteFile(directory + "/" + file, ReadFile(BuiltProgram(std::string("app/") + file)));
}

struct ViewerResult {
    int status;
    std::string out, err, log;
};

// Runs the viewer in `directory` to its end.
inline ViewerResult RunViewerIn(const std::string& directory, const std::vector<std::string>& arguments) {
    Child child = Spawn(BuiltProgram("app/viewer"), arguments, directory);
    ViewerResult run;
    run.err = ReadAll(child.err);
    run.out = ReadAll(child.out);
    run.status = Wait(child);
    close(child.out);
    close(child.err);
    run.log = ReadLog(directory + "/Log.txt");
    return run;
}

// A figure of --stats ("name: value"), or -1 when it is not there.
inline double StatisticIn(const std::string& text, const std::string& name) {
    const size_t at = ("\n" + text).find("\n" + name + ": ");
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + name.size() + 2);
}

// A recording of `count` copies of `line` (a whole answer, its line feed included), `gapUs` apart
// from 1 ms on.
inline std::string RecordingOf(const std::string& line, int count, long long gapUs) {
    std::string body = line;
    if (!body.empty() && body.back() == '\n') body.pop_back();
    std::string text = "qvora-viewer-recording 1\n";
    for (int i = 0; i < count; ++i) text += std::to_string(1000 + i * gapUs) + " " + body + "\\x0a\n";
    return text;
}

// Waits (up to about 5 s) until the log in `directory` says that the engine is up.
inline bool WaitForEngine(const std::string& directory) {
    for (int i = 0; i < 250; ++i) {
        if (ReadLog(directory + "/Log.txt").find("Qvoraの初期化処理終了") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// ============================================================================================
// the viewer in a real window
// ============================================================================================
// The viewer started in an Xvfb window; `window` is the X window id once it settled ("" when
// none appeared). The child's output is read by the caller.
struct WindowedViewer {
    Child child;
    std::string display, window;
    std::string X() const { return "DISPLAY=" + display + " "; }
    // Holds `key` down for `seconds`, then lets it go.
    void Press(const std::string& key, double seconds = 0.5) const {
        RunCapture(X() + "xdotool windowfocus " + window + " keydown --window " + window + " " + key + " sleep " +
                   std::to_string(seconds) + " keyup --window " + window + " " + key + " 2>/dev/null");
    }
};

inline bool CanUseRealWindows() { return Installed("Xvfb") && Installed("xdotool"); }

inline WindowedViewer StartInWindow(const std::string& display, const std::vector<std::string>& arguments,
                                    const std::string& directory) {
    WindowedViewer viewer;
    viewer.display = display;
    setenv("DISPLAY", display.c_str(), 1);
    const char* savedDriver = std::getenv("SDL_VIDEODRIVER");
    const std::string driver = savedDriver ? savedDriver : "";
    unsetenv("SDL_VIDEODRIVER");
    viewer.child = Spawn(BuiltProgram("app/viewer"), arguments, directory);
    if (!driver.empty()) setenv("SDL_VIDEODRIVER", driver.c_str(), 1);
    unsetenv("DISPLAY");
    for (int i = 0; i < 100 && viewer.window.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        viewer.window = RunCapture(viewer.X() + "xdotool search --name '^Qvora$' 2>/dev/null | tail -n 1");
    }
    // Start-up can show a first window briefly before the one that stays: take the newest once
    // the engine is up.
    WaitForEngine(directory);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string settled = RunCapture(viewer.X() + "xdotool search --name '^Qvora$' 2>/dev/null | tail -n 1");
    if (!settled.empty()) viewer.window = settled;
    viewer.window.erase(viewer.window.find_last_not_of("\n") + 1);
    return viewer;
}

}  // namespace qvtest
