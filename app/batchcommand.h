#pragma once
// "Copy as command": the pixmill-batch command line that runs what the Convert dialog would run.

#include <string>
#include <vector>

namespace pixmill {

// text in single quotes for a POSIX shell ('\'' inside).
std::string ShellQuote(const std::string& text);

// Past this many files, or this many characters of names, the files go into a list file.
inline constexpr size_t CommandFilesMax = 50;
inline constexpr size_t CommandNamesMax = 8000;

// program --recipe recipeFile, then the files, or --files-from listFile (names ending with a NUL
// byte, so that any name survives) when listFile is not empty.
std::string BatchCommand(const std::string& program, const std::string& recipeFile,
    const std::vector<std::string>& files, const std::string& listFile);

// Whether the files are too many for the command line itself.
bool NeedsListFile(const std::vector<std::string>& files);

} // namespace pixmill
