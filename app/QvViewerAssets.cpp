// Finding the viewer's data files: the current folder first, then the installed copy found
// from the program's own location, so that an installed viewer runs from any folder and under
// any prefix.
#include "app/QvViewerAssets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace {

bool IsRegularFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A name without any folder part: the only kind looked up beside the program, so that no
// name can reach outside the installed data folder.
bool IsPlainFileName(const char* name) {
    return name && name[0] && !std::strchr(name, '/') && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// The folder of the running program (resolved by the kernel), or "" when it cannot be read.
std::string ProgramFolder() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) return std::string();
    path[length] = '\0';
    char* slash = std::strrchr(path, '/');
    if (!slash) return std::string();
    *slash = '\0';
    return std::string(path);
}

}  // namespace

std::string FindViewerDataFile(const char* name) {
    if (!IsPlainFileName(name) || IsRegularFile(name)) return name ? name : "";
    const std::string folder = ProgramFolder();
    if (folder.empty()) return name;
    const std::string installed = folder + "/" + kInstalledDataFolder + "/" + name;
    char resolved[PATH_MAX];
    if (IsRegularFile(installed) && realpath(installed.c_str(), resolved)) return resolved;
    return name;
}

void PrintModelSource(std::FILE* out, const std::string& path, bool loaded) {
    if (loaded) std::fprintf(out, "model file: %s\n", path.c_str());
    else std::fprintf(out, "model file: none (%s could not be loaded)\n", path.c_str());
}
