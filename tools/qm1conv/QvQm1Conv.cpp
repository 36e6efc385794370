// qm1conv: converts a model that Assimp reads into a QM1 file (and its textures beside it).
//
// The import and conversion run in a child process: an importer that crashes or aborts on a
// damaged file ends the child, and the parent reports it. The child writes the QM1 file under a
// temporary name beside OUTPUT, which the parent renames once the child has succeeded, so OUTPUT
// is only ever written whole.
#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tools/qm1conv/QvQm1Import.h"

namespace {

// Main prints this text alone to standard output for --help, with exit status 0. Usage prints it
// to standard error after the problem.
const char kUsage[] =
    "usage: qm1conv INPUT OUTPUT.qm1 [options]\n"
    "Converts a model (glTF 2.0, OBJ, FBX, Collada, DirectX .x and the other formats Assimp reads)\n"
    "into a QM1 model file: the node hierarchy, meshes split into triangle lists by skinning kind,\n"
    "materials and textures, lights, skin bones and node animations.\n"
    "\n"
    "options:\n"
    "  --scale S             multiply every length by S (default 1)\n"
    "  --fit SIZE            scale the model so that the largest side of its bounding box is SIZE\n"
    "                        units (the viewer's camera sees about 300 units across at the origin)\n"
    "  --names utf8|sjis     string encoding of the names (default utf8; sjis is code page 932)\n"
    "  --textures copy|reference\n"
    "                        copy the texture files beside OUTPUT (default), or refer to them\n"
    "                        where they are, relative to OUTPUT's folder\n"
    "  --quiet               no progress or warnings on standard error\n"
    "\n"
    "Points, lines and meshes without triangles are left out (with a warning); a file with no\n"
    "triangles at all is an error. The summary line gives the bounding box of the written model.\n"
    "  --help                this text\n";

// Returns 2 so that main can write `return Usage(...)`. A failed conversion ends with 1, so a
// caller can tell a wrong command line from a model that could not be converted.
int Usage(const char* problem) {
    std::fprintf(stderr, "qm1conv: %s\n\n%s", problem, kUsage);
    return 2;
}

// Signals that end the child by default again, so that a crash inside the importer shows as the
// signal it is (a sanitizer's handler would turn it into an ordinary exit).
void RestoreCrashSignals() {
    // ConvertInChild must run after this: the parent recognises a crash by WIFSIGNALED, which is
    // true only if the signal itself ended the child.
    for (int signal : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) std::signal(signal, SIG_DFL);
}

// The child's work: import, convert, write `temporary`. Returns the exit status.
int ConvertInChild(const std::string& input, const std::string& output, const std::string& temporary, float fit,
                   qm1w::ImportOptions options) {
    // The importer owns the scene that ReadFile returns, so it has to live until ConvertScene has
    // finished reading.
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(input, qm1w::ImportPostProcessing());
    if (!scene) {
        std::fprintf(stderr, "qm1conv: cannot read %s: %s\n", input.c_str(), importer.GetErrorString());
        return 1;
    }
    // Measured in the source's own units, before any scale. The --fit factor and the summary line
    // are both derived from it.
    float extent[3];
    if (!qm1w::SceneExtent(*scene, extent)) {
        std::fprintf(stderr, "qm1conv: %s: no triangles to convert\n", input.c_str());
        return 1;
    }
    // A fit of 0 means that --fit was not given, because main accepts only positive sizes.
    if (fit > 0) {
        float largest = std::max({extent[0], extent[1], extent[2]});
        // Both tests are written negated so that a NaN fails them too. A model whose three sides
        // are all 0 would otherwise divide by zero.
        if (!(largest > 0) || !(fit / largest < 1e30f)) {
            std::fprintf(stderr, "qm1conv: %s: --fit: the model has no extent to scale\n", input.c_str());
            return 1;
        }
        // With --fit 300 and a largest side of 1.5 the scale becomes 200. `options` is this
        // function's own copy, so the caller's stays as it was.
        options.scale = fit / largest;
    }
    qm1w::Model model;
    std::vector<std::string> warnings;
    std::string error;
    bool converted = qm1w::ConvertScene(*scene, input, options, &model, &warnings, &error);
    // Printed before the result is looked at, so that the warnings also appear when the conversion
    // fails and may help to explain it.
    if (!options.quiet)
        for (const std::string& w : warnings) std::fprintf(stderr, "qm1conv: warning: %s\n", w.c_str());
    if (!converted) {
        std::fprintf(stderr, "qm1conv: %s: %s\n", input.c_str(), error.c_str());
        return 1;
    }
    // The loop below ends because each replacement shortens the text: the temporary name is OUTPUT
    // plus a suffix, so OUTPUT cannot contain it.
    if (!qm1w::WriteQm1(model, temporary, &error)) {
        // The file is written under its temporary name; the user knows it by OUTPUT.
        for (size_t at = error.find(temporary); at != std::string::npos; at = error.find(temporary))
            error.replace(at, temporary.size(), output);
        std::fprintf(stderr, "qm1conv: %s\n", error.c_str());
        std::remove(temporary.c_str());
        return 1;
    }
    if (!options.quiet) {
        size_t triangles = 0, lists = 0;
        for (const qm1w::Mesh& mesh : model.meshes)
            for (const qm1w::TriangleList& l : mesh.lists) {
                triangles += l.indices.size() / 3;
                ++lists;
            }
        // The extent is unscaled, so it is multiplied by the scale in use: a side of 1.5 at scale
        // 200 is reported as 300.
        std::fprintf(stderr, "qm1conv: %s: %zu frames, %zu meshes, %zu triangle lists, %zu triangles, %zu materials, "
                     "%zu textures, %zu skin bones, %zu animation sets, bounds %.4g\u00d7%.4g\u00d7%.4g\n",
                     output.c_str(), model.frames.size(), model.meshes.size(), lists, triangles, model.materials.size(),
                     model.textures.size(), model.skinBones.size(), model.animationSets.size(), extent[0] * options.scale,
                     extent[1] * options.scale, extent[2] * options.scale);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string input, output;
    qm1w::ImportOptions options;
    float fit = 0;
    bool scaled = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read it again as an
        // option or file name. Gives null at the end of the command line.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        // The whole argument must be a number: "2x" leaves *end at 'x' and is refused. An empty
        // string yields 0 and fails the > 0 test, NaN fails both comparisons, and infinity exceeds
        // 1e30.
        auto number = [&](float* out) {
            const char* v = value();
            char* end = nullptr;
            *out = v ? std::strtof(v, &end) : 0.0f;
            return v && !*end && *out > 0.0f && *out <= 1e30f;
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--scale") {
            if (!number(&options.scale)) return Usage("--scale needs a positive number");
            // Kept apart from options.scale because "--scale 1" leaves the same value as the
            // default, yet must still clash with --fit.
            scaled = true;
        } else if (arg == "--fit") {
            if (!number(&fit)) return Usage("--fit needs a positive number");
        } else if (arg == "--names") {
            const char* v = value();
            if (v && std::strcmp(v, "sjis") == 0) options.shiftJisNames = true;
            else if (v && std::strcmp(v, "utf8") == 0) options.shiftJisNames = false;
            else return Usage("--names takes utf8 or sjis");
        } else if (arg == "--textures") {
            const char* v = value();
            if (v && std::strcmp(v, "copy") == 0) options.textures = qm1w::TextureMode::Copy;
            else if (v && std::strcmp(v, "reference") == 0) options.textures = qm1w::TextureMode::Reference;
            else return Usage("--textures takes copy or reference");
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            // A lone "-" does not come here; it counts as a file name.
            return Usage(("unknown option " + arg).c_str());
        } else if (input.empty()) {
            // The first plain argument is INPUT and the second OUTPUT; options may stand before,
            // between or after them.
            input = arg;
        } else if (output.empty()) {
            output = arg;
        } else {
            return Usage("too many file names");
        }
    }
    if (input.empty() || output.empty()) return Usage("INPUT and OUTPUT are needed");
    if (scaled && fit > 0) return Usage("--scale and --fit exclude each other");

    std::filesystem::path outPath(output);
    // "out/chair.qm1" gives the folder "out" and the base name "chair"; "chair.qm1" gives the
    // folder ".".
    options.outputFolder = outPath.has_parent_path() ? outPath.parent_path().string() : ".";
    options.outputBaseName = outPath.stem().string();
    // For process 4321 this is "out/chair.qm1.4321.part". The process number keeps two runs with
    // the same OUTPUT apart, and staying in the same folder lets the final rename work without
    // crossing file systems.
    const std::string temporary = output + "." + std::to_string(getpid()) + ".part";

    // Text still buffered at the fork would be copied into the child and come out twice.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "qm1conv: cannot start the conversion: %s\n", std::strerror(errno));
        return 1;
    }
    if (child == 0) {
        RestoreCrashSignals();
        int status = ConvertInChild(input, output, temporary, fit, options);
        // _exit skips the flushing and the exit handlers of an ordinary exit, so buffered output
        // has to be written out first.
        std::fflush(nullptr);
        _exit(status);
    }
    int status = 0;
    // A signal to the parent can interrupt the wait (EINTR); that is no failure and the wait is
    // repeated.
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) {
            std::fprintf(stderr, "qm1conv: lost the conversion: %s\n", std::strerror(errno));
            std::remove(temporary.c_str());
            return 1;
        }
    // A child ended by a signal had no chance to clean up, so the parent removes whatever part of
    // the file exists.
    if (WIFSIGNALED(status)) {
        std::remove(temporary.c_str());
        std::fprintf(stderr, "qm1conv: %s: the importer failed (signal %d)\n", input.c_str(), WTERMSIG(status));
        return 1;
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    if (code != 0) {
        std::remove(temporary.c_str());
        return code;
    }
    std::error_code ec;
    // On POSIX this replaces an existing OUTPUT in one step. The error_code form reports a failure
    // through ec instead of throwing.
    std::filesystem::rename(temporary, output, ec);
    if (ec) {
        std::remove(temporary.c_str());
        std::fprintf(stderr, "qm1conv: cannot write %s: %s\n", output.c_str(), ec.message().c_str());
        return 1;
    }
    return 0;
}
