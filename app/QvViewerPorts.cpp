// The serial port listing: by-id links, USB and ACM devices, and the on-board UARTs that exist.
#include "app/QvViewerPorts.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads the device folders below a chosen root and prints a line for each serial port found there,
// with the name to pass to the viewer. ListSerialPorts gathers PortEntry records in three passes:
// by-id links, then USB and ACM nodes, then on-board UARTs. FolderNames supplies sorted names, and
// the helper predicates drop what is not a character device or has no UART. Printing waits until
// the passes are done, so an empty result can be reported in one line.
struct PortEntry {
    std::string path;    // where the device is
    std::string target;  // for a link, where it leads
    std::string name;    // what to give the viewer
};

// Names in a folder, sorted so that ttyUSB2 comes before ttyUSB10.
std::vector<std::string> FolderNames(const std::string& folder) {
    std::vector<std::string> names;
    DIR* directory = opendir(folder.c_str());
    if (!directory) return names;
    while (dirent* entry = readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    }
    closedir(directory);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        // For a name made of digits alone find_last_not_of returns npos, and adding 1 wraps it to
        // 0: the stem is then empty and the digits are the whole name.
        size_t ia = a.find_last_not_of("0123456789") + 1, ib = b.find_last_not_of("0123456789") + 1;
        const std::string stemA = a.substr(0, ia), stemB = b.substr(0, ib);
        if (stemA != stemB || ia == a.size() || ib == b.size()) return a < b;
        const std::string digitsA = a.substr(ia), digitsB = b.substr(ib);
        if (digitsA.size() != digitsB.size()) return digitsA.size() < digitsB.size();
        return digitsA < digitsB;
    });
    return names;
}

bool IsCharacterDevice(const std::string& path) {
    struct stat info;
    // stat follows links, so a by-id link passes when the node it leads to is a character device,
    // and a dangling link fails.
    return stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
}

// An on-board UART slot is listed by the kernel whether or not a UART answers there; its type
// file says 0 when none does.
bool HasUart(const std::string& root, const std::string& name) {
    std::string typePath = root + "sys/class/tty/" + name + "/type";
    FILE* file = std::fopen(typePath.c_str(), "r");
    if (!file) return false;
    int type = 0;
    bool known = std::fscanf(file, "%d", &type) == 1;
    std::fclose(file);
    return known && type != 0;
}

// Needs at least one digit after the stem and nothing else: "ttyS0" passes for "ttyS", while
// "ttyS" and "ttyS0x" do not.
bool StartsWithNumbered(const std::string& name, const char* stem) {
    const size_t length = std::strlen(stem);
    return name.size() > length && name.compare(0, length, stem) == 0 &&
           name.find_first_not_of("0123456789", length) == std::string::npos;
}

}  // namespace

int ListSerialPorts(const char* root, FILE* out) {
    std::string top = root && *root ? root : "/";
    if (top.back() != '/') top += '/';
    // Short names are given out for the real root alone; ports below another root keep their full
    // path.
    const bool systemRoot = top == "/";
    const std::string dev = top + "dev/";
    std::vector<PortEntry> ports;

    const std::string byId = dev + "serial/by-id/";
    for (const std::string& name : FolderNames(byId)) {
        const std::string link = byId + name;
        if (!IsCharacterDevice(link)) continue;
        char resolved[PATH_MAX];
        // When realpath fails the target stays empty, and the port is printed without an arrow. A
        // USB device with a by-id link appears here and again in the next pass, and counts twice
        // in the result.
        ports.push_back({link, realpath(link.c_str(), resolved) ? resolved : "", link});
    }
    for (const std::string& name : FolderNames(dev)) {
        const std::string path = dev + name;
        if (StartsWithNumbered(name, "ttyUSB") || StartsWithNumbered(name, "ttyACM")) {
            if (IsCharacterDevice(path)) ports.push_back({path, "", systemRoot ? name : path});
        }
    }
    // ttyS<n> is COM<n+1> to the viewer.
    for (const std::string& name : FolderNames(dev)) {
        const std::string path = dev + name;
        if (!StartsWithNumbered(name, "ttyS") || !IsCharacterDevice(path) || !HasUart(top, name)) continue;
        const long number = std::strtol(name.c_str() + 4, nullptr, 10);
        // The limit keeps number + 1 from overflowing, since strtol returns LONG_MAX for a longer
        // digit run. ttyS4 becomes COM5.
        ports.push_back({path, "", systemRoot && number < 1000000 ? "COM" + std::to_string(number + 1) : path});
    }

    if (ports.empty()) {
        std::fprintf(out, "no serial ports found in %s\n", dev.c_str());
        return 0;
    }
    for (const PortEntry& port : ports) {
        if (port.target.empty()) std::fprintf(out, "%s\tviewer %s\n", port.path.c_str(), port.name.c_str());
        else std::fprintf(out, "%s -> %s\tviewer %s\n", port.path.c_str(), port.target.c_str(), port.name.c_str());
    }
    return static_cast<int>(ports.size());
}
