// Child processes for the viewer's end-to-end tests: devsim on a pseudo-terminal and the
// viewer itself, with their output captured.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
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

}  // namespace qvtest
