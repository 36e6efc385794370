// qm1conv: converts a model that Assimp reads into a QM1 file (and its textures beside it).
#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tools/qm1conv/QvQm1Import.h"

namespace {

const char kUsage[] =
    "usage: qm1conv INPUT OUTPUT.qm1 [options]\n"
    "Converts a model (glTF 2.0, OBJ, FBX, Collada, DirectX .x and the other formats Assimp reads)\n"
    "into a QM1 model file: the node hierarchy, meshes split into triangle lists by skinning kind,\n"
    "materials and textures, lights, skin bones and node animations.\n"
    "\n"
    "options:\n"
    "  --scale S             multiply every length by S (default 1)\n"
    "  --names utf8|sjis     string encoding of the names (default utf8; sjis is code page 932)\n"
    "  --textures copy|reference\n"
    "                        copy the texture files beside OUTPUT (default), or refer to them\n"
    "                        where they are, relative to OUTPUT's folder\n"
    "  --quiet               no progress or warnings on standard error\n"
    "  --help                this text\n";

int Usage(const char* problem) {
    std::fprintf(stderr, "qm1conv: %s\n\n%s", problem, kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string input, output;
    qm1w::ImportOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) return nullptr;
            (void)name;
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--scale") {
            const char* v = value("--scale");
            char* end = nullptr;
            options.scale = v ? std::strtof(v, &end) : 0.0f;
            if (!v || *end || !(options.scale > 0.0f) || options.scale > 1e30f) return Usage("--scale needs a positive number");
        } else if (arg == "--names") {
            const char* v = value("--names");
            if (v && std::strcmp(v, "sjis") == 0) options.shiftJisNames = true;
            else if (v && std::strcmp(v, "utf8") == 0) options.shiftJisNames = false;
            else return Usage("--names takes utf8 or sjis");
        } else if (arg == "--textures") {
            const char* v = value("--textures");
            if (v && std::strcmp(v, "copy") == 0) options.textures = qm1w::TextureMode::Copy;
            else if (v && std::strcmp(v, "reference") == 0) options.textures = qm1w::TextureMode::Reference;
            else return Usage("--textures takes copy or reference");
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            return Usage(("unknown option " + arg).c_str());
        } else if (input.empty()) {
            input = arg;
        } else if (output.empty()) {
            output = arg;
        } else {
            return Usage("too many file names");
        }
    }
    if (input.empty() || output.empty()) return Usage("INPUT and OUTPUT are needed");

    std::filesystem::path outPath(output);
    options.outputFolder = outPath.has_parent_path() ? outPath.parent_path().string() : ".";
    options.outputBaseName = outPath.stem().string();

    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(input, qm1w::ImportPostProcessing());
    if (!scene) {
        std::fprintf(stderr, "qm1conv: cannot read %s: %s\n", input.c_str(), importer.GetErrorString());
        return 1;
    }
    qm1w::Model model;
    std::vector<std::string> warnings;
    std::string error;
    if (!qm1w::ConvertScene(*scene, input, options, &model, &warnings, &error)) {
        std::fprintf(stderr, "qm1conv: %s: %s\n", input.c_str(), error.c_str());
        return 1;
    }
    if (!options.quiet)
        for (const std::string& w : warnings) std::fprintf(stderr, "qm1conv: warning: %s\n", w.c_str());
    if (!qm1w::WriteQm1(model, output, &error)) {
        std::fprintf(stderr, "qm1conv: %s\n", error.c_str());
        return 1;
    }
    if (!options.quiet) {
        size_t triangles = 0, lists = 0;
        for (const qm1w::Mesh& mesh : model.meshes)
            for (const qm1w::TriangleList& l : mesh.lists) {
                triangles += l.indices.size() / 3;
                ++lists;
            }
        std::fprintf(stderr, "qm1conv: %s: %zu frames, %zu meshes, %zu triangle lists, %zu triangles, %zu materials, "
                     "%zu textures, %zu skin bones, %zu animation sets\n",
                     output.c_str(), model.frames.size(), model.meshes.size(), lists, triangles, model.materials.size(),
                     model.textures.size(), model.skinBones.size(), model.animationSets.size());
    }
    return 0;
}
