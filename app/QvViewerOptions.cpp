// The viewer's options and their usage text.
#include "app/QvViewerOptions.h"

#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

// Turns the command line into a filled ViewerOptions, or into the exit status the program should
// end with. ParseViewerArguments walks the arguments once, storing or refusing each as it comes,
// and only then checks which options go together. Last, it compares the named files in pairs
// through SameFile, which asks the file system what each name stands for. No file is opened or
// written here, so a refusal leaves the disk as it was. Refusals print their reason and this usage
// text on standard error and give status 2.
const char kUsage[] =
    "usage: viewer [options] [PORT]\n"
    "       viewer --replay FILE [--speed X] [--loop] [options]\n"
    "       viewer --list-ports [--port-root DIR]\n"
    "\n"
    "Shows the orientation and buttons of a serial motion and joystick device.\n"
    "PORT is the serial port: COM3 (/dev/ttyS2), ttyUSB0 (/dev/ttyUSB0) or a path such as\n"
    "/dev/ttyACM0, /dev/serial/by-id/usb-...-if00-port0 or a pseudo-terminal. Default: COM19.\n"
    "When the port cannot be opened the viewer says why and runs without a device.\n"
    "\n"
    "options:\n"
    "  --list-ports       list the serial ports and the PORT name that reaches each, then end\n"
    "  --port-root DIR    with --list-ports: read DIR/dev and DIR/sys instead of /dev and /sys\n"
    "  --record FILE      write every answer of the device, valid or not, with its receive time\n"
    "                     to FILE (a text format described in the README)\n"
    "  --replay FILE      play a recording instead of polling a port (give no PORT), through\n"
    "                     the same checks and drawing, at the pace it was recorded; then end\n"
    "  --speed X          with --replay: X times the recorded pace (0 = as fast as possible)\n"
    "  --loop             with --replay: start again at the end instead of ending\n"
    "  --csv FILE         write each valid line to FILE as it comes: time in seconds, the seven\n"
    "                     values, the five buttons, yaw, pitch and roll in degrees (with\n"
    "                     --replay: converts the recording)\n"
    "  --frames N         end after N frames (0 = run until Escape or the window is closed);\n"
    "                     a replay counts its recorded answers\n"
    "  --screenshot FILE  write the last drawn frame to FILE at the end: PNG when FILE ends in\n"
    "                     .png, else binary PPM\n"
    "  --stats            print frame and link statistics to standard error at the end: frames\n"
    "                     without a valid line by cause, request-to-answer times\n"
    "  --baud N           the link's rate (default 115200): 1200, 1800, 2400, 4800, 9600, 19200,\n"
    "                     38400, 57600, 115200, 230400, 460800, 500000, 576000, 921600, 1000000,\n"
    "                     1152000, 1500000, 2000000, 2500000, 3000000, 3500000 or 4000000\n"
    "  --reconnect        when the port cannot be opened or the device goes away, try to open\n"
    "                     it again once a second (a /dev/serial/by-id path follows the device)\n"
    "  --full-rate        poll the device as fast as the link allows (every answer checked,\n"
    "                     recorded and exported) while frames are drawn at the display's pace\n"
    "  --tare             take the first valid line's orientation as the zero (as T does)\n"
    "  --plot             show the plot of the seven values from the start (as F2 does)\n"
    "  --model FILE       draw the QM1 model FILE instead of 3dtest.qm1 (qm1conv makes one)\n"
    "  --fit              scale the model so that it fills about 60 % of the view's height\n"
    "  --help             show this text\n"
    "\n"
    "keys:\n"
    "  F1                 show or hide the link line (valid lines per second, share of invalid\n"
    "                     lines, median answer time, baud rate)\n"
    "  F2                 show or hide the plot of the seven values over the last 10 s\n"
    "  F3                 show or hide the yaw, pitch and roll line (after the tare)\n"
    "  T                  tare: the orientation now is the zero from here on\n"
    "  Shift+T            clear the tare\n"
    "  Space              pause the picture (polling, recording and CSV go on); again to resume\n"
    "  F12                save the next drawn frame as viewer-YYYYMMDD-HHMMSS.png\n"
    "  Escape             end (so does closing the window)\n"
    "\n"
    "Without a display, run it with SDL_VIDEODRIVER=offscreen.\n";

// `message` is itself a printf format and `value` its one argument, so a message may hold a single
// %s and no other conversion; a message with nothing to show ends in %s and is given "". Text
// typed by the user belongs in `value`, where a percent sign prints as it is. The status is
// returned so that a caller can refuse in one return statement.
int UsageError(const char* message, const char* value) {
    std::fprintf(stderr, "viewer: ");
    std::fprintf(stderr, message, value);
    // The usage text goes through %s because it holds a bare percent sign ("60 % of the view's
    // height"), which would be read as a conversion if the text were the format.
    std::fprintf(stderr, "\n%s", kUsage);
    return 2;
}

// One row of the file clash check: the option to name in the message, its path (null when the
// option was not given) and whether the run writes the file.
struct NamedFile {
    const char* option;
    const char* path;
    bool output;
};

// What a file name stands for: the existing file (device and inode), or, for a file not there
// yet, its folder resolved (links and "./" taken out) and its own name.
struct FileIdentity {
    bool exists;
    // Set only when `exists`. The two count together, since an inode number is unique only within
    // its device.
    dev_t device;
    ino_t inode;
    // Compared only when neither file exists; for an existing file it is just the name as given.
    std::string resolved;
};

// Starts from the name as given and improves on it where the file system can help. stat follows
// links, so a link and its target get the same device and inode.
FileIdentity IdentityOf(const char* path) {
    FileIdentity identity{false, 0, 0, path};
    struct stat info;
    if (stat(path, &info) == 0) {
        identity.exists = true;
        identity.device = info.st_dev;
        identity.inode = info.st_ino;
        return identity;
    }
    // Splits off the folder, because realpath needs a path that exists and the file itself does
    // not. "logs/new.txt" gives "logs", "new.txt" gives ".", and "/new.txt" keeps the one
    // character "/" where a length of 0 would leave an empty folder name.
    const char* slash = std::strrchr(path, '/');
    const std::string folder = slash ? std::string(path, slash == path ? 1 : static_cast<size_t>(slash - path)) : ".";
    char resolved[PATH_MAX];
    // From /tmp, "new.txt" and "./new.txt" both become "/tmp/new.txt". When the folder cannot be
    // resolved, the name stays as it was given.
    if (realpath(folder.c_str(), resolved)) identity.resolved = std::string(resolved) + "/" + (slash ? slash + 1 : path);
    return identity;
}

// Asked only about the last argument, to tell a known option that lacks its value from an unknown
// one. An option with a value must be listed here as well as have its branch in the parser, or it
// is reported as unknown when it comes last.
bool IsValueOption(const char* argument) {
    for (const char* name : {"--screenshot", "--port-root", "--record", "--replay", "--csv", "--speed", "--frames", "--baud", "--model"})
        if (std::strcmp(argument, name) == 0) return true;
    return false;
}

}  // namespace

bool SameFile(const char* a, const char* b) {
    const FileIdentity first = IdentityOf(a), second = IdentityOf(b);
    // A file that is there and one that is not cannot be the same, and past this line both
    // identities are of the same kind. Two hard links to one file count as the same below.
    if (first.exists != second.exists) return false;
    if (first.exists) return first.device == second.device && first.inode == second.inode;
    return first.resolved == second.resolved;
}

// The strings are not copied: `options` points into `argv`, which must outlive it. When an option
// is repeated, the last one wins. The initial values are matched by position, so they must follow
// the order of the fields in ViewerOptions.
int ParseViewerArguments(int argc, char** argv, ViewerOptions* options) {
    *options = ViewerOptions{"COM19", false, 0,     false, nullptr, false, nullptr, nullptr, nullptr, 1.0, false,
                             nullptr, false, 115200, false, false,   false, nullptr, false};
    // The default speed is 1.0, so the value alone cannot show whether --speed was given; the
    // check after the loop needs to know.
    bool speedGiven = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        // Branches that take a value test this before reading argv[++i], which keeps the index
        // inside the array. The next argument is taken as the value whatever it looks like.
        const bool hasValue = i + 1 < argc;
        // Ends at once, so later arguments are not looked at, while a mistake before it has
        // already been refused.
        if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argument, "--screenshot") == 0 && hasValue) {
            options->screenshot = argv[++i];
        } else if (std::strcmp(argument, "--stats") == 0) {
            options->stats = true;
        } else if (std::strcmp(argument, "--list-ports") == 0) {
            options->listPorts = true;
        } else if (std::strcmp(argument, "--loop") == 0) {
            options->loop = true;
        } else if (std::strcmp(argument, "--reconnect") == 0) {
            options->reconnect = true;
        } else if (std::strcmp(argument, "--full-rate") == 0) {
            options->fullRate = true;
        } else if (std::strcmp(argument, "--tare") == 0) {
            options->tare = true;
        } else if (std::strcmp(argument, "--plot") == 0) {
            options->plot = true;
        } else if (std::strcmp(argument, "--fit") == 0) {
            options->fit = true;
        } else if (std::strcmp(argument, "--model") == 0 && hasValue) {
            options->modelPath = argv[++i];
        } else if (std::strcmp(argument, "--baud") == 0 && hasValue) {
            char* end = nullptr;
            const long baud = std::strtol(argv[++i], &end, 10);
            bool standard = false;
            // The number must be in the table and the text must end with it: "9600" passes, but
            // "9600x" stops at the x and is refused. The message below spells the rates out, so it
            // and the usage text must change along with kStandardBauds.
            for (long rate : kStandardBauds) standard = standard || (rate == baud && end != argv[i] && *end == '\0');
            if (!standard)
                return UsageError("--baud takes a standard rate: 1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, "
                                  "115200, 230400, 460800, 500000, 576000, 921600, 1000000, 1152000, 1500000, "
                                  "2000000, 2500000, 3000000, 3500000 or 4000000; not '%s'",
                                  argv[i]);
            options->baud = baud;
        } else if (std::strcmp(argument, "--port-root") == 0 && hasValue) {
            options->portRoot = argv[++i];
        } else if (std::strcmp(argument, "--record") == 0 && hasValue) {
            options->recordPath = argv[++i];
        } else if (std::strcmp(argument, "--replay") == 0 && hasValue) {
            options->replayPath = argv[++i];
        } else if (std::strcmp(argument, "--csv") == 0 && hasValue) {
            options->csvPath = argv[++i];
        } else if (std::strcmp(argument, "--speed") == 0 && hasValue) {
            char* end = nullptr;
            options->replaySpeed = std::strtod(argv[++i], &end);
            // strtod also reads words such as "inf" and "nan", hence the test for a finite number.
            // "0.5" and "0" pass; "2x", "-1" and an empty text do not.
            if (end == argv[i] || *end != '\0' || !std::isfinite(options->replaySpeed) || options->replaySpeed < 0)
                return UsageError("--speed needs a factor of 0 or more, not '%s'", argv[i]);
            speedGiven = true;
        } else if (std::strcmp(argument, "--frames") == 0 && hasValue) {
            char* end = nullptr;
            options->frameLimit = std::strtol(argv[++i], &end, 10);
            // 0 is accepted and means no limit; "10k", "-1" and an empty text are refused.
            if (end == argv[i] || *end != '\0' || options->frameLimit < 0) {
                std::fprintf(stderr, "viewer: --frames needs a count, not '%s'\n%s", argv[i], kUsage);
                return 2;
            }
        } else if (!hasValue && IsValueOption(argument)) {
            return UsageError("%s needs a value", argument);
        } else if (argument[0] == '-' && argument[1] != '\0') {
            std::fprintf(stderr, "viewer: unknown option '%s'\n%s", argument, kUsage);
            return 2;
        } else if (!options->portGiven) {
            // Kept apart from the name so that a typed COM19 differs from the default one: the
            // checks below refuse only a port that was asked for.
            options->portGiven = true;
            options->portName = argument;
        } else {
            // One port is polled; a second name is more likely a slip than a wish to ignore it.
            return UsageError("one PORT only; '%s' was given as well", argument);
        }
    }
    // These checks wait for the end of the loop because options may come in any order:
    // "--port-root DIR --list-ports" is as good as the reverse.
    if (options->listPorts && options->portGiven)
        return UsageError("--list-ports lists every port and takes no PORT; '%s' was given", options->portName);
    if (options->replayPath && options->portGiven)
        return UsageError("--replay plays a recording and polls no port; '%s' was given as well", options->portName);
    if (options->replayPath && options->recordPath)
        return UsageError("--record and --replay cannot be used together%s", "");
    // When both were given without --replay, the message names --speed.
    if ((speedGiven || options->loop) && !options->replayPath)
        return UsageError("%s applies to --replay only", speedGiven ? "--speed" : "--loop");
    if (options->portRoot && !options->listPorts) return UsageError("--port-root applies to --list-ports only%s", "");
    if (options->replayPath && (options->reconnect || options->fullRate))
        return UsageError("%s applies to a port, not to --replay", options->reconnect ? "--reconnect" : "--full-rate");
    // An output that is also an input, or two outputs that are one file, would destroy data
    // before the run has begun: refuse before anything is opened.
    const NamedFile files[] = {{"--replay", options->replayPath, false},
                               {"--model", options->modelPath, false},
                               {"--record", options->recordPath, true},
                               {"--csv", options->csvPath, true},
                               {"--screenshot", options->screenshot, true}};
    for (size_t a = 0; a < sizeof(files) / sizeof(files[0]); ++a) {
        // Starting at a + 1 compares each pair once and no file with itself. With "--record
        // run.txt --csv ./run.txt" and no such file yet, both resolve to the same folder and name,
        // and the run is refused.
        for (size_t b = a + 1; b < sizeof(files) / sizeof(files[0]); ++b) {
            if (!files[a].output && !files[b].output) continue;  // two inputs may well be one file
            // Options not given have a null path, which must be ruled out before SameFile, since
            // that builds a string from the name.
            if (!files[a].path || !files[b].path || !SameFile(files[a].path, files[b].path)) continue;
            std::fprintf(stderr, "viewer: %s %s and %s %s are the same file; nothing was written\n%s", files[a].option,
                         files[a].path, files[b].option, files[b].path, kUsage);
            return 2;
        }
    }
    return -1;
}
