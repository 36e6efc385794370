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
    bool reconnect;          // reopen the port once a second while it cannot be used
    long baud;               // one of kStandardBauds
    bool fullRate;           // poll as fast as the link allows, draw at the display's pace
    bool tare;               // the first valid line is the zero orientation
    bool plot;               // show the strip chart from the start
    const char* modelPath;   // the model drawn; "3dtest.qm1" unless given
    bool fit;                // scale the model to fill about 60 % of the view's height
};

// The rates --baud takes: the standard termios rates from 1200 to 4000000.
constexpr long kStandardBauds[] = {1200,   1800,   2400,    4800,    9600,    19200,   38400,   57600,
                                   115200, 230400, 460800,  500000,  576000,  921600,  1000000, 1152000,
                                   1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

// Reads the arguments into `options`. Returns -1 to go on, or the exit status to end with at
// once: 0 after --help, 2 after a usage error (said on standard error with the usage).
int ParseViewerArguments(int argc, char** argv, ViewerOptions* options);

// True when the two names stand for one file: the same device and inode for files that exist,
// the same resolved folder and name for files not there yet.
bool SameFile(const char* a, const char* b);
