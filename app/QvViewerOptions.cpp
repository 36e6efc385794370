// The viewer's options and their usage text.
#include "app/QvViewerOptions.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Goes to standard output for --help and to standard error after a usage error. It is always
// printed as data, never as a format, so a percent sign in the text would be harmless. A new
// option needs a line here, a branch in ParseViewerArguments and, if it takes a value, an entry in
// IsValueOption.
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
    "                     values and the five buttons (with --replay: converts the recording)\n"
    "  --frames N         end after N frames (0 = run until Escape or the window is closed);\n"
    "                     a replay counts one frame per recorded answer\n"
    "  --screenshot FILE  write the last drawn frame to FILE at the end: PNG when FILE ends in\n"
    "                     .png, else binary PPM\n"
    "  --stats            print frame and link statistics to standard error at the end: frames\n"
    "                     without a valid line by cause, request-to-answer times\n"
    "  --help             show this text\n"
    "\n"
    "keys:\n"
    "  F1                 show or hide the link line (valid lines per second, share of invalid\n"
    "                     lines, median answer time)\n"
    "  F12                save the next drawn frame as viewer-YYYYMMDD-HHMMSS.png\n"
    "  Escape             end (so does closing the window)\n"
    "\n"
    "Without a display, run it with SDL_VIDEODRIVER=offscreen.\n";

// `message` is itself the printf format and must hold exactly one %s, which `value` fills; a
// message with nothing to insert ends in %s and is given "". The result is the exit status, so
// callers can return it directly.
int UsageError(const char* message, const char* value) {
    std::fprintf(stderr, "viewer: ");
    std::fprintf(stderr, message, value);
    std::fprintf(stderr, "\n%s", kUsage);
    return 2;
}

// The names must match the branches below that test `hasValue`. One left out here would be
// reported as an unknown option when its value is missing.
bool IsValueOption(const char* argument) {
    for (const char* name : {"--screenshot", "--port-root", "--record", "--replay", "--csv", "--speed", "--frames"})
        if (std::strcmp(argument, name) == 0) return true;
    return false;
}

}  // namespace

// Walks the arguments once, a later value replacing an earlier one, and checks combinations only
// after the loop. The strings are not copied: `options` points into `argv`, which must outlive it.
int ParseViewerArguments(int argc, char** argv, ViewerOptions* options) {
    *options = ViewerOptions{"COM19", false, 0, false, nullptr, false, nullptr, nullptr, nullptr, 1.0, false, nullptr};
    // An explicit "--speed 1" equals the default of 1.0, so the value alone could not show that
    // the option was given.
    bool speedGiven = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        // Says only that another argument follows, not what it looks like: "--csv --stats" takes
        // "--stats" as the file name.
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argument, "--screenshot") == 0 && hasValue) {
            // Advancing `i` consumes the value; otherwise the loop would meet it again and take it
            // for the port.
            options->screenshot = argv[++i];
        } else if (std::strcmp(argument, "--stats") == 0) {
            options->stats = true;
        } else if (std::strcmp(argument, "--list-ports") == 0) {
            options->listPorts = true;
        } else if (std::strcmp(argument, "--loop") == 0) {
            options->loop = true;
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
            // An unmoved `end` means no number was read, and a leftover character rejects "2x".
            // The finite test refuses "inf", "nan" and an overflow such as "1e999"; 0 passes.
            if (end == argv[i] || *end != '\0' || !std::isfinite(options->replaySpeed) || options->replaySpeed < 0)
                return UsageError("--speed needs a factor of 0 or more, not '%s'", argv[i]);
            speedGiven = true;
        } else if (std::strcmp(argument, "--frames") == 0 && hasValue) {
            char* end = nullptr;
            options->frameLimit = std::strtol(argv[++i], &end, 10);
            // "10x" leaves `end` at the 'x' and is refused. 0 is accepted because the main loop
            // reads it as no limit.
            if (*end != '\0' || options->frameLimit < 0) {
                std::fprintf(stderr, "viewer: --frames needs a count, not '%s'\n%s", argv[i], kUsage);
                return 2;
            }
        } else if (!hasValue && IsValueOption(argument)) {
            // Reached when the option is the last argument, since its own branch above needs a
            // value.
            return UsageError("%s needs a value", argument);
        } else if (argument[0] == '-' && argument[1] != '\0') {
            // A lone "-" has nothing after the dash, so it does not come here but counts as a port
            // name.
            std::fprintf(stderr, "viewer: unknown option '%s'\n%s", argument, kUsage);
            return 2;
        } else if (!options->portGiven) {
            // The first argument names the port; further ones are ignored.
            options->portGiven = true;
            options->portName = argument;
        }
    }
    // Tests `portGiven` rather than the name, which is never null: the default COM19 does not
    // clash with a replay, but a typed COM19 does.
    if (options->replayPath && options->portGiven)
        return UsageError("--replay plays a recording and polls no port; '%s' was given as well", options->portName);
    if (options->replayPath && options->recordPath)
        return UsageError("--record and --replay cannot be used together%s", "");
    // With both options given and no replay, the message names --speed.
    if ((speedGiven || options->loop) && !options->replayPath)
        return UsageError("%s applies to --replay only", speedGiven ? "--speed" : "--loop");
    if (options->portRoot && !options->listPorts) return UsageError("--port-root applies to --list-ports only%s", "");
    // Negative because main ends at once with any status of 0 or more.
    return -1;
}
