// Where the viewer reads its data files from: the current folder first, then the copy installed
// in ../share/qvora beside the program (here: beside the test program), and never a name with a
// folder in it through the installed folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <string>

#include "QvTestSupport.h"
#include "app/QvViewerAssets.h"

namespace {

std::string ProgramFolder() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) return "";
    path[length] = '\0';
    std::string folder(path);
    return folder.substr(0, folder.rfind('/'));
}

std::string Resolved(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : "";
}

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

// A file of a name unique to this process in the current folder, the installed folder, or the
// folder above the installed one, removed again at the end.
struct Placed {
    std::string name = "asset-" + std::to_string(getpid()) + ".qm1";
    std::string installedFolder = ProgramFolder() + "/" + kInstalledDataFolder;
    std::string installed = installedFolder + "/" + name;
    std::string aboveInstalled = installedFolder + "/../" + name;
    Placed() {
        mkdir((ProgramFolder() + "/../share").c_str(), 0755);
        mkdir(installedFolder.c_str(), 0755);
    }
    ~Placed() {
        std::remove(name.c_str());
        rmdir(name.c_str());
        std::remove(installed.c_str());
        std::remove(aboveInstalled.c_str());
    }
};

}  // namespace

TEST(ViewerAssets, CurrentFolderFirstThenInstalledCopy) {
    struct Case {
        const char* what;
        bool inCurrentFolder, folderInCurrentFolder, installed;
        bool expectInstalled;  // else the name comes back as given
    };
    const Case cases[] = {
        {"only in the current folder", true, false, false, false},
        {"in both: the current folder wins", true, false, true, false},
        {"only installed", false, false, true, true},
        {"a folder of that name in the current folder is no file", false, true, true, true},
        {"nowhere: the name, so that the load fails as before", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Placed placed;
        if (c.inCurrentFolder) Touch(placed.name);
        if (c.folderInCurrentFolder) {
            ASSERT_EQ(mkdir(placed.name.c_str(), 0755), 0);
        }
        if (c.installed) Touch(placed.installed);
        const std::string found = FindViewerDataFile(placed.name.c_str());
        EXPECT_EQ(found, c.expectInstalled ? Resolved(placed.installed) : placed.name);
    }
}

TEST(ViewerAssets, NamesWithFoldersAreNeverLookedUpBesideTheProgram) {
    Placed placed;
    Touch(placed.aboveInstalled);
    Touch(placed.installed);
    // Both "../NAME" and "../qvora/NAME" name existing files relative to the installed folder:
    // only plain names are looked up there.
    for (const std::string& name : {"../" + placed.name, "../qvora/" + placed.name, std::string("."), std::string(".."),
                                    std::string("")}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(FindViewerDataFile(name.c_str()), name);
    }
}
