// Model files that Assimp reads (glTF 2.0, OBJ, FBX, Collada, DirectX .x, ...) turned into the
// writer's model description.
#pragma once
#include <string>
#include <vector>

#include "tools/qm1conv/QvQm1Writer.h"

struct aiScene;

namespace qm1w {

enum class TextureMode { Copy, Reference };

struct ImportOptions {
    float scale = 1.0f;
    bool shiftJisNames = false;
    TextureMode textures = TextureMode::Copy;
    std::string outputFolder;       // where the QM1 file goes (textures are copied or referenced from it)
    std::string outputBaseName;     // names embedded textures: <base>_tex<N>.<ext>
    bool quiet = false;
};

// The Assimp post-processing the converter asks for; the tests import with the same flags to
// compare what the reader returns with what Assimp sees.
unsigned ImportPostProcessing();

// The extent (x, y, z sides of the bounding box) of the scene's triangles placed by their nodes,
// in the scene's own units; false when the scene has no triangles.
bool SceneExtent(const aiScene& scene, float extent[3]);

// Fills `out` from a scene Assimp has read from `sourcePath` (textures are looked up beside it).
// Returns false with *error set when the scene holds something the format cannot, or nothing to
// draw ("no triangles to convert"). Points, lines and meshes without triangles are left out and
// reported in *warnings, one line per kind.
bool ConvertScene(const aiScene& scene, const std::string& sourcePath, const ImportOptions& options, Model* out,
                  std::vector<std::string>* warnings, std::string* error);

}  // namespace qm1w
