// The desktop entry's MimeType is what "Open With" and the file managers' entries offer the program
// for: it must name the type of every file the readers take, and nothing they cannot read. Types
// come from the system's shared-mime-info, as the desktop sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "imaging/io/formattable.h"

using namespace pixmill;

namespace {

const char* const MimeDir = "/usr/share/mime/";

// Folds ASCII case so extensions from the format table and from globs2 compare equal; the cast to
// unsigned char keeps std::tolower defined for bytes above 127.
std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Extension -> MIME types whose glob is exactly "*.ext" (globs2 lines: weight:type:glob[:flags]).
std::map<std::string, std::set<std::string>> ExtensionTypes()
{
    // Keyed by the lowercased extension; one extension can map to several types, so each key holds
    // a set.
    std::map<std::string, std::set<std::string>> out;
    // A missing file leaves the stream failed and the map empty, which the test takes as no
    // database.
    std::ifstream in(std::string(MimeDir) + "globs2");
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::stringstream s(line);
        // Splits on every colon, so a fourth flags field lands in fields[3] and is ignored.
        for (std::string f; std::getline(s, f, ':');)
            fields.push_back(f);
        // The size check runs first, so an empty line is skipped before line[0] is read; globs not
        // starting with "*." are skipped too.
        if (fields.size() < 3 || line[0] == '#' || fields[2].rfind("*.", 0) != 0)
            continue;
        const std::string ext = fields[2].substr(2);
        // Only a literal tail is kept: "*.tar.gz" yields "tar.gz", while a glob with a further
        // wildcard such as "*.ab?" is dropped.
        if (ext.find_first_of("*?[") == std::string::npos)
            out[Lower(ext)].insert(fields[1]);
    }
    return out;
}

// Each line holds an alias and its canonical type; a later line for the same alias overwrites the
// earlier one.
std::map<std::string, std::string> Aliases()
{
    std::map<std::string, std::string> out;
    std::ifstream in(std::string(MimeDir) + "aliases");
    for (std::string alias, type; in >> alias >> type;)
        out[alias] = type;
    return out;
}

std::set<std::string> DesktopEntryTypes(const std::string& path)
{
    std::set<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // Every MimeType= line is read and merged, not only the first.
        if (line.rfind("MimeType=", 0) != 0)
            continue;
        // 9 is the length of "MimeType="; the empty item after a trailing ';' is skipped below.
        std::stringstream s(line.substr(9));
        for (std::string t; std::getline(s, t, ';');)
            if (!t.empty())
                out.insert(t);
    }
    return out;
}

TEST(DesktopEntry, NamesTheTypeOfEveryReadableFileAndNoOther)
{
    const auto byExtension = ExtensionTypes();
    if (byExtension.empty())
        GTEST_SKIP() << "no shared-mime-info database in " << MimeDir;
    const auto aliases = Aliases();
    const std::set<std::string> declared = DesktopEntryTypes(PIXMILL_DESKTOP_ENTRY);
    ASSERT_FALSE(declared.empty()) << PIXMILL_DESKTOP_ENTRY << " has no MimeType";

    std::set<std::string> readable;
    for (const TIEFileFormatInfo& row : IEFileFormats()) {
        // Only formats with a reader count; write-only formats add nothing to the readable set.
        if (!row.ReadFunction)
            continue;
        // Extensions is a semicolon-separated list.
        std::stringstream s(row.Extensions);
        for (std::string ext; std::getline(s, ext, ';');) {
            const auto found = byExtension.find(Lower(ext));
            if (found == byExtension.end())
                continue;  // no desktop knows this extension by a type
            bool named = false;
            // Every type of the extension goes into readable, so the desktop entry may name any
            // one of them; it must name at least one.
            for (const std::string& type : found->second) {
                readable.insert(type);
                named = named || declared.count(type);
            }
            // The message names the first type in set order, not necessarily the one expected.
            EXPECT_TRUE(named) << "." << Lower(ext) << " (" << *found->second.begin()
                               << ") is read but not in the desktop entry";
        }
    }
    // The reverse check resolves each declared type through the aliases first, so an alias is
    // accepted when its canonical type comes from a readable extension.
    for (const std::string& type : declared) {
        const auto alias = aliases.find(type);
        const std::string canonical = alias == aliases.end() ? type : alias->second;
        EXPECT_TRUE(readable.count(canonical)) << type << " is offered, but no reader takes its files";
    }
}

}  // namespace
