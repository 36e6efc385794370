// The viewer's command line.
#pragma once

struct ViewerOptions {
    const char* portName;    // "COM19" unless a port is given
    bool portGiven;
    long frameLimit;         // 0 = until Escape or the window closes
    bool stats;
    const char* screenshot;  // the last drawn frame is written here at the end
    bool listPorts;
    const char* portRoot;    // the folder --list-ports reads dev/ and sys/ from
    const char* recordPath;
    const char* replayPath;
    double replaySpeed;      // 0 = as fast as possible
    bool loop;
    const char* csvPath;
};

// Reads the arguments into `options`. Returns -1 to go on, or the exit status to end with at
// once: 0 after --help, 2 after a usage error (said on standard error with the usage).
int ParseViewerArguments(int argc, char** argv, ViewerOptions* options);

// True when the two names stand for one file: the same device and inode for files that exist,
// the same resolved folder and name for files not there yet.
bool SameFile(const char* a, const char* b);
