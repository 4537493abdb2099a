#pragma once
// A new file written beside its target and moved over the target only when the writer finished: a
// failed write never destroys an existing file or a source. The file has no name until then (an
// O_TMPFILE inode reached through /proc/self/fd), so a killed run leaves nothing behind; where the
// file system refuses that, it is a hidden temporary named ".<target>.pxm-XXXXXX".

#include <string>

namespace pixmill {

class TPendingFile {
public:
    TPendingFile() = default;
    ~TPendingFile();
    TPendingFile(const TPendingFile&) = delete;
    TPendingFile& operator=(const TPendingFile&) = delete;

    // Creates the empty new file in the target's folder; false with a reason.
    bool Create(const std::string& target, std::string& error);
    // Where a writer opens the new file.
    const std::string& Path() const { return TempPath; }
    // Moves the file to its target. Without allowReplace an existing target is never replaced.
    bool Commit(bool allowReplace, std::string& error);
    // Removes the temporary file (also done by the destructor when not committed).
    void Discard();

    // Removes hidden temporaries of ours in folder older than an hour, left by a run that was killed
    // where the file system has no unnamed files. Returns how many went.
    static int RemoveStale(const std::string& folder);

private:
    bool CreateNamed(const std::string& target, std::string& error);
    bool LinkUnder(const std::string& name);

    std::string TempPath;
    std::string Target;
    int UnnamedFd = -1;  // open while the new file has no name
};

}  // namespace pixmill
