// The viewer's data files (its sample model and texture): read from the current folder as
// always, or, when absent there, from the copy installed with the program.
#pragma once
#include <cstdio>
#include <string>

// The folder of installed data relative to the folder that holds the running program.
constexpr char kInstalledDataFolder[] = "../share/qvora";

// The path to load the data file `name` from: `name` itself when it exists in the current
// folder; else the installed copy (kInstalledDataFolder beside the program found through
// /proc/self/exe) when that exists; else `name`, so that the load fails as it always did.
// `name` must be a plain file name (no folder, not "." or ".."); any other is returned as given.
std::string FindViewerDataFile(const char* name);

// Prints the `--stats` line that says which model file was drawn, or that none could be.
void PrintModelSource(std::FILE* out, const std::string& path, bool loaded);
