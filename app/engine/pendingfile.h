#pragma once
// A new file written under a temporary name beside its target and renamed over the target only
// when the writer finished: a failed write never destroys an existing file or a source.

#include <string>

namespace pixmill {

class TPendingFile {
public:
    TPendingFile() = default;
    ~TPendingFile();
    TPendingFile(const TPendingFile&) = delete;
    TPendingFile& operator=(const TPendingFile&) = delete;

    // Creates an empty, uniquely named hidden file in the target's folder; false with a reason.
    bool Create(const std::string& target, std::string& error);
    const std::string& Path() const { return TempPath; }
    // Moves the file to its target. Without allowReplace an existing target is never replaced.
    bool Commit(bool allowReplace, std::string& error);
    // Removes the temporary file (also done by the destructor when not committed).
    void Discard();

private:
    std::string TempPath;
    std::string Target;
};

}  // namespace pixmill
