/*
 * Turns the names the user gave into input entries. ReadFileList appends names read from a list
 * file or standard input. CollectInputs passes plain names through, expands folders when the walk
 * is recursive, and records each folder it cannot use with a reason. KeepShard then narrows the
 * entries to one part of a split run. Each entry's Folder, its path below the root that was
 * walked, is used in KeepShard's grouping key.
 */
#include "inputlist.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "imaging/io/imageio.h"

namespace pixmill {

namespace fs = std::filesystem;

bool ReadFileList(const std::string& listFile, bool nulSeparated, std::vector<std::string>& names,
                  std::string& error)
{
    std::ifstream file;
    // "-" reads the list from standard input.
    std::istream* in = &std::cin;
    if (listFile != "-") {
        file.open(listFile, std::ios::binary);
        if (!file) {
            error = "cannot read the file list " + listFile;
            return false;
        }
        in = &file;
    }
    std::string name;
    while (std::getline(*in, name, nulSeparated ? '\0' : '\n')) {
        // Drops the carriage return of CRLF lists. NUL-separated names are kept byte for byte.
        if (!nulSeparated && !name.empty() && name.back() == '\r')
            name.pop_back();
        // Blank lines are skipped, and names are added after whatever the vector already holds.
        if (!name.empty())
            names.push_back(name);
    }
    return true;
}

TInputList CollectInputs(const std::vector<std::string>& names, bool recursive)
{
    TInputList list;
    for (const std::string& name : names) {
        std::error_code ec;
        // A missing or unreadable path is also not a directory, so it becomes an entry and fails
        // later as a file.
        if (!fs::is_directory(name, ec)) {
            list.Entries.push_back({name, {}});
            continue;
        }
        if (!recursive) {
            list.Skipped.emplace_back(name, "a folder (use --recursive to convert what it holds)");
            continue;
        }
        const fs::path root(name);
        std::vector<TInputEntry> found;
        // Links to folders are not followed: a link loop must not make the walk endless.
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            std::error_code e2;
            // Only regular files with an extension the image reader knows are taken.
            if (!it->is_regular_file(e2) || !TImageIO::HasKnownExtension(it->path().string()))
                continue;
            const fs::path folder = it->path().parent_path().lexically_relative(root);
            // A file directly in the root gets an empty Folder instead of ".".
            found.push_back({it->path().string(), folder == "." ? std::string() : folder.string()});
        }
        // On a walk error, the files found before it are still kept, and the folder is also
        // reported.
        if (ec)
            list.Skipped.emplace_back(name, "cannot read the folder: " + ec.message());
        // Sorting within each root makes the order independent of the file system, while roots
        // keep the order they were given in.
        std::sort(found.begin(), found.end(), [](const TInputEntry& a, const TInputEntry& b) { return a.Path < b.Path; });
        list.Entries.insert(list.Entries.end(), found.begin(), found.end());
    }
    return list;
}

void KeepShard(TInputList& list, int k, int n)
{
    // The name a new file gets depends on the folder and the stem only.
    auto key = [](const TInputEntry& e) {
        const fs::path p(e.Path);
        return e.Folder + "/" + p.stem().string();
    };
    // Ties on the key are ordered by full path, so every run of the same inputs splits alike.
    std::stable_sort(list.Entries.begin(), list.Entries.end(), [&](const TInputEntry& a, const TInputEntry& b) {
        const std::string ka = key(a), kb = key(b);
        return ka != kb ? ka < kb : a.Path < b.Path;
    });
    std::vector<TInputEntry> kept;
    std::string lastKey;
    int part = -1;
    for (TInputEntry& e : list.Entries) {
        const std::string k2 = key(e);
        // Each new key moves to the next part in turn. With n = 2 and keys a, a, b, c, the keys a,
        // b and c take parts 0, 1 and 0, and k = 1 keeps a, a and c. Entries sharing a key always
        // stay in one part. This expects n to be at least 1 and k to be from 1 to n.
        if (part < 0 || k2 != lastKey) {
            part = (part + 1) % n;
            lastKey = k2;
        }
        if (part == k - 1)
            kept.push_back(std::move(e));
    }
    list.Entries = std::move(kept);
}

}  // namespace pixmill
