/*
 * Builds the shell command that runs the batch program with a recipe, over files named inline or,
 * when they are too many or too long, in a list file.
 */
#include "batchcommand.h"

namespace pixmill {

std::string ShellQuote(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool NeedsListFile(const std::vector<std::string>& files)
{
    size_t length = 0;
    for (const std::string& f : files)
        length += f.size() + 3;
    return files.size() > CommandFilesMax || length > CommandNamesMax;
}

std::string BatchCommand(const std::string& program, const std::string& recipeFile,
    const std::vector<std::string>& files, const std::string& listFile)
{
    std::string command = ShellQuote(program) + " --recipe " + ShellQuote(recipeFile);
    if (!listFile.empty())
        return command + " --null --files-from " + ShellQuote(listFile);
    // "--" keeps a file whose name starts with "-" from being read as an option.
    command += " --";
    for (const std::string& f : files)
        command += " " + ShellQuote(f);
    return command;
}

} // namespace pixmill
