// qvapack: packs a directory into a QVA archive, lists an archive, extracts one.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "engine/char/QvChar.h"
#include "engine/file/QvArchive.h"
#include "engine/file/QvFile.h"
#include "tools/qvapack/QvArchiveWriter.h"

namespace {

// Packs a directory into an archive, or lists or extracts one, from the command line. main picks
// the command and passes it the remaining arguments. Packing gathers the entries in memory, builds
// the whole archive image and only then writes it. Listing and extracting share one recursive walk
// over the archive's directories, each supplying its own visitor. Those two also share g_Damage,
// which a handler installed before the archive is opened fills during reading; if it holds
// anything at the end, the exit status is 1. Status 2 stands for a bad command line, 1 for work
// that failed.
const char kUsage[] =
    "usage: qvapack pack <directory> [<archive.qva>] [options]\n"
    "       qvapack list <archive.qva> [--key <string>]\n"
    "       qvapack extract <archive.qva> <directory> [--key <string>]\n"
    "       qvapack --help\n"
    "\n"
    "pack writes every file and directory below <directory> into the archive (by default\n"
    "<directory>.qva beside it). The engine reads a path <directory>/x through the archive\n"
    "when the archive sits where the directory would be.\n"
    "\n"
    "pack options:\n"
    "  --no-lz              store files without LZ compression\n"
    "  --huffman            Huffman-code files (after LZ); kept only when smaller\n"
    "  --huffman-kb <n>     with --huffman, code only the first and last <n> KiB of each\n"
    "                       file (0-254); 255, the default, codes whole files\n"
    "  --no-scramble        store the bytes unscrambled\n"
    "  --key <string>       key string for scrambling (at most 63 bytes); without it the\n"
    "                       engine's default key string is used\n"
    "  --raw-header         store the table of names uncompressed\n"
    "  --names <format>     character format of the names: utf8 (default), sjis, utf16,\n"
    "                       or a code page number (932, 936, 949, 950, 1252, 65001...)\n"
    "  --effort <1-9>       LZ match search effort (default 6)\n"
    "  --quiet              no progress output\n"
    "\n"
    "list prints each entry's size and path; extract writes the archive's files below\n"
    "<directory>, creating it when needed. Both take the --key the archive was made with.\n"
    "Damage found in the archive's tables is reported entry by entry; what is sound is\n"
    "still listed or extracted, and the command then exits with status 1.\n";

// Returns the exit status for a bad command line, so callers can report a problem and leave with a
// single return statement.
int Usage(const char* problem) {
    std::fprintf(stderr, "qvapack: %s\n\n%s", problem, kUsage);
    return 2;
}

std::u16string Wide(const std::string& text) {
    // UTF-16 never needs more units than UTF-8 needs bytes, so the byte count plus one for the
    // terminator is enough room. The capacity passed below is in bytes, not units.
    std::vector<char16_t> out(text.size() + 1);
    ConvertString(text.c_str(), -1, CHARCODE_UTF8, out.data(), out.size() * sizeof(char16_t), CHARCODE_UTF16LE);
    return std::u16string(out.data());
}

std::string Utf8(const char16_t* text) {
    // One UTF-16 unit becomes at most three UTF-8 bytes, and a surrogate pair takes four for its
    // two units. Ten units therefore need at most 30 bytes, plus one for the terminator.
    std::vector<char> out(StringLengthWide(text) * 3 + 1);
    ConvertString(text, -1, CHARCODE_UTF16LE, out.data(), out.size(), CHARCODE_UTF8);
    return std::string(out.data());
}

// Maps the known aliases to their formats and reads other text as a code page number, so "932"
// gives 932. The format is stored even when the engine's check then rejects it, so callers must
// test the result before using it.
bool ParseFormat(const std::string& text, int* format) {
    if (text == "utf8" || text == "utf-8") *format = CHARCODE_UTF8;
    else if (text == "sjis" || text == "shift-jis" || text == "shiftjis") *format = CHARCODE_SHIFTJIS;
    else if (text == "utf16" || text == "utf-16") *format = CHARCODE_UTF16LE;
    else *format = std::atoi(text.c_str());
    return ArchiveNameFormatAccepted(*format) != 0;
}

// ============================================================================================
// pack
// ============================================================================================
int Pack(const std::vector<std::string>& args) {
    qvapack::PackOptions options;
    std::vector<std::string> positional;
    bool quiet = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the argument after the current option by advancing the loop's own index, so the
        // loop does not see the value as an option or a path. The reference to the option itself
        // stays bound to the old element. At the end of the arguments it prints the problem and
        // returns null.
        auto value = [&](const char* name) -> const std::string* {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "qvapack: %s needs a value\n", name);
                return nullptr;
            }
            return &args[++i];
        };
        if (a == "--no-lz") options.lz = false;
        else if (a == "--huffman") options.huffman = true;
        else if (a == "--no-scramble") options.scramble = false;
        else if (a == "--raw-header") options.headerRaw = true;
        else if (a == "--quiet") quiet = true;
        else if (a == "--huffman-kb" || a == "--key" || a == "--names" || a == "--effort") {
            const std::string* v = value(a.c_str());
            // The lambda has already printed its message, so this returns the bad command line
            // status without the usage text.
            if (!v) return 2;
            // The parse in the --names test runs as part of the condition. When it succeeds, the
            // chain falls through to the remaining tests, which cannot match.
            if (a == "--key") options.keyString = *v;
            else if (a == "--names" && !ParseFormat(*v, &options.nameFormat)) return Usage(("unknown name format " + *v).c_str());
            else if (a == "--huffman-kb") options.huffmanKB = std::atoi(v->c_str());
            else if (a == "--effort") options.lzEffort = std::atoi(v->c_str());
        } else if (a.size() > 1 && a[0] == '-') {
            return Usage(("unknown option " + a).c_str());
        } else {
            positional.push_back(a);
        }
    }
    if (positional.empty() || positional.size() > 2) return Usage("pack takes a directory and an archive name");
    // Ranges are checked after the loop, so the last value given for a repeated option is the one
    // that counts.
    if (options.huffmanKB < 0 || options.huffmanKB > 255) return Usage("--huffman-kb takes 0-255");
    if (options.lzEffort < 1 || options.lzEffort > 9) return Usage("--effort takes 1-9");
    // Trailing slashes go first because the default archive name is made by appending to this
    // string: "data/" must give "data.qva", not "data/.qva". The length test keeps "/" itself from
    // becoming empty.
    std::string directory = positional[0];
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    std::string archivePath = positional.size() == 2 ? positional[1] : directory + ".qva";

    std::string error;
    std::vector<qvapack::PackEntry> entries;
    if (!qvapack::CollectDirectory(directory, &entries, &error)) {
        std::fprintf(stderr, "qvapack: %s\n", error.c_str());
        return 1;
    }
    // Stays empty when quiet, which is also the default that BuildArchive declares for this
    // parameter.
    qvapack::Progress progress;
    if (!quiet)
        progress = [](const std::string& item, double fraction) {
            // The carriage return redraws the same line. The name is padded and cut to 60 bytes,
            // so a short name wipes out a longer one before it.
            std::fprintf(stderr, "\r%3d%% %-60.60s", static_cast<int>(fraction * 100), item.c_str());
        };
    qvapack::Bytes archive;
    if (!qvapack::BuildArchive(entries, options, &archive, &error, progress)) {
        // The leading newline leaves the progress line standing instead of running the error into
        // it.
        std::fprintf(stderr, "%sqvapack: %s\n", quiet ? "" : "\n", error.c_str());
        return 1;
    }
    if (!qvapack::WriteWholeFile(archivePath, archive, &error)) {
        std::fprintf(stderr, "%sqvapack: %s\n", quiet ? "" : "\n", error.c_str());
        return 1;
    }
    if (!quiet) {
        uint64_t input = 0;
        for (const auto& entry : entries) input += entry.data.size();
        std::fprintf(stderr, "\r%zu entries, %llu bytes -> %s, %zu bytes\n", entries.size(),
                     static_cast<unsigned long long>(input), archivePath.c_str(), archive.size());
    }
    return 0;
}

// ============================================================================================
// list and extract
// ============================================================================================
// A name from an archive is outside data: only a plain name may become a file name here.
bool SafeName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

// Calls `visit` for every entry below `directory` (UTF-16, from the root), depth first.
template <typename Visit>
bool Walk(int archive, const std::u16string& directory, const Visit& visit) {
    // Each level of the recursion has its own record, so walking a subdirectory does not overwrite
    // the entry this level is on.
    FileInfo info;
    // The root is searched with "*" and a directory such as "a\b" with "a\b\*".
    std::u16string pattern = directory.empty() ? u"*" : directory + u"\\*";
    ArchiveFind* find = ArchiveFindFirst(archive, pattern.c_str(), &info);
    // A directory that yields no first entry counts as walked without failure.
    if (!find) return true;
    bool ok = true;
    do {
        std::u16string name = info.name;
        // In a do-while loop, continue jumps to the condition, so the search still moves on to the
        // next entry. Skipping these two names keeps the recursion from looping into the same
        // directory or its parent.
        if (name == u"." || name == u"..") continue;
        std::u16string path = directory.empty() ? name : directory + u"\\" + name;
        // A directory is visited before its contents, which lets extraction create it before
        // writing files into it. A false result is remembered but does not stop the walk.
        if (!visit(path, info)) ok = false;
        if (info.isDirectory && !Walk(archive, path, visit)) ok = false;
    } while (ArchiveFindNext(find, &info) == 0);
    ArchiveFindClose(find);
    return ok;
}

// Damage the engine finds in the archive's tables while listing or extracting: each report
// is printed once, naming the entry, and makes the command fail once it has read what is sound.
struct DamageLog {
    // Named in each report; OpenForReading sets it before the archive is opened.
    std::string archivePath;
    // The complete text of each reported line. It filters out repeats, and being non-empty makes
    // list and extract return 1.
    std::set<std::string> printed;
};
DamageLog g_Damage;

void PrintDamage(const ArchiveDamageReport* report, void*) {
    std::string directory = Utf8(report->directory);
    for (char& c : directory)
        if (c == '\\') c = '/';
    std::string where = directory.empty() ? "the root" : "\"" + directory + "\"";
    std::string line = "qvapack: damaged archive " + g_Damage.archivePath + ": entry " + std::to_string(report->entryIndex) +
                       " of " + where + ": " + Utf8(report->problem);
    // The insertion succeeds only for a line not seen before, so damage met again on a later read
    // of the same table prints nothing.
    if (g_Damage.printed.insert(line).second) std::fprintf(stderr, "%s\n", line.c_str());
}

int OpenForReading(const std::string& archivePath, const std::string& key) {
    g_Damage.archivePath = archivePath;
    // The path and the handler are set before opening, so damage reported during the open is
    // already printed and counted. The key string must also be in place by then.
    SetArchiveDamageHandler(PrintDamage, nullptr);
    if (!key.empty()) SetArchiveKeyString(key.c_str());
    int archive = OpenArchive(Wide(archivePath).c_str());
    if (archive < 0) std::fprintf(stderr, "qvapack: %s is not a readable archive (wrong key?)\n", archivePath.c_str());
    return archive;
}

// Removes the first --key and its value, leaving the positional arguments for the caller to count.
// Having no --key is fine and leaves the key unchanged; false means only that the value is
// missing. A second --key stays in the list and makes the caller's count check fail.
bool TakeKey(std::vector<std::string>* args, std::string* key) {
    for (size_t i = 0; i < args->size(); ++i) {
        if ((*args)[i] != "--key") continue;
        if (i + 1 >= args->size()) return false;
        *key = (*args)[i + 1];
        args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i) + 2);
        return true;
    }
    return true;
}

int List(std::vector<std::string> args) {
    std::string key;
    if (!TakeKey(&args, &key) || args.size() != 1) return Usage("list takes an archive name");
    int archive = OpenForReading(args[0], key);
    if (archive < 0) return 1;
    // This visitor cannot fail, so the walk's result is ignored and the exit status rests on the
    // damage log alone.
    Walk(archive, u"", [](const std::u16string& path, const FileInfo& info) {
        std::string text = Utf8(path.c_str());
        for (char& c : text)
            if (c == '\\') c = '/';
        if (info.isDirectory) std::printf("%12s  %s/\n", "", text.c_str());
        else std::printf("%12lld  %s\n", static_cast<long long>(info.size), text.c_str());
        return true;
    });
    CloseArchive(archive);
    CloseUnusedArchives();
    return g_Damage.printed.empty() ? 0 : 1;
}

int Extract(std::vector<std::string> args) {
    std::string key;
    if (!TakeKey(&args, &key) || args.size() != 2) return Usage("extract takes an archive name and a directory");
    int archive = OpenForReading(args[0], key);
    if (archive < 0) return 1;
    const std::string target = args[1];
    // With an error code passed in, directory creation does not throw. Where a directory is
    // missing, the files meant for it fail to open and are reported at the write check below.
    std::error_code failure;
    std::filesystem::create_directories(target, failure);
    std::vector<char> buffer(1 << 20);
    bool ok = Walk(archive, u"", [&](const std::u16string& path, const FileInfo& info) {
        std::string relative;
        // Each component must be a plain name, so that nothing lands outside the target.
        size_t start = 0;
        std::string text = Utf8(path.c_str());
        // The comparison includes the end of the text, so an empty last component is examined and
        // refused too. For "a\b", length 3, the components start at 0 and 2, and the next start,
        // 4, ends the loop.
        while (start <= text.size()) {
            size_t end = text.find('\\', start);
            if (end == std::string::npos) end = text.size();
            std::string component = text.substr(start, end - start);
            if (!SafeName(component)) {
                std::fprintf(stderr, "qvapack: skipping unsafe name \"%s\"\n", text.c_str());
                return false;
            }
            relative += (relative.empty() ? "" : "/") + component;
            start = end + 1;
        }
        std::string out = target + "/" + relative;
        if (info.isDirectory) {
            std::filesystem::create_directories(out, failure);
            return true;
        }
        // The handler may add a line while the file is opened. An unchanged count afterwards means
        // nothing new was printed, so the general message is needed.
        const size_t reportsBefore = g_Damage.printed.size();
        ArchiveStream* stream = OpenArchiveFile(archive, path.c_str());
        if (!stream) {
            // Damage to its data has just been reported; anything else is said here.
            if (g_Damage.printed.size() == reportsBefore)
                std::fprintf(stderr, "qvapack: %s cannot be decoded\n", relative.c_str());
            return false;
        }
        std::ofstream file(out, std::ios::binary | std::ios::trunc);
        int64_t got;
        while ((got = ReadArchiveFile(stream, buffer.data(), static_cast<int64_t>(buffer.size()))) > 0)
            file.write(buffer.data(), got);
        CloseArchiveFile(stream);
        // Flushing here brings out errors that buffering would hold back until the destructor,
        // where they would be lost. A failed open or an earlier failed write also shows up in this
        // test.
        if (!file.flush()) {
            std::fprintf(stderr, "qvapack: %s cannot be written\n", out.c_str());
            return false;
        }
        return true;
    });
    CloseArchive(archive);
    CloseUnusedArchives();
    // The conjunction binds before the conditional: 0 needs both a walk without failures and an
    // empty damage log.
    return ok && g_Damage.printed.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Help is looked for among all arguments before any command is chosen, so it wins wherever it
    // stands, even in the place of an option's value.
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    if (args.empty()) return Usage("no command given");
    // Runs before any command is dispatched, so the text conversions and archive calls all come
    // after it.
    SetDefaultCharFormats();
    std::string command = args[0];
    args.erase(args.begin());
    if (command == "pack") return Pack(args);
    if (command == "list") return List(args);
    if (command == "extract") return Extract(args);
    return Usage(("unknown command " + command).c_str());
}
