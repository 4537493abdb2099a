#pragma once
// The files of one pixmill-batch run: named on the command line, read from a list, found by walking
// folders, and cut to one shard of a job split over several processes or machines.

#include <string>
#include <vector>

namespace pixmill {

struct TInputEntry {
    std::string Path;
    std::string Folder;  // relative to the destination, for files found by walking a folder
};

struct TInputList {
    std::vector<TInputEntry> Entries;
    std::vector<std::pair<std::string, std::string>> Skipped;  // name, reason
};

// Reads names from a list file ("-" = standard input), one per line or NUL-separated; false with a
// message when the list cannot be read.
bool ReadFileList(const std::string& listFile, bool nulSeparated, std::vector<std::string>& names,
                  std::string& error);

// Turns names into entries. A folder is walked when recursive (files with a readable extension,
// sorted, keeping their folders below it), else skipped with a reason.
TInputList CollectInputs(const std::vector<std::string>& names, bool recursive);

// Sorts the entries and keeps part k (1-based) of n. Entries that would be written under the same
// name (logo.png and logo.gif) fall into the same part, so that shards writing into one destination
// give the names a single run gives.
void KeepShard(TInputList& list, int k, int n);

}  // namespace pixmill
