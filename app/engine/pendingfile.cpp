/*
 * Creates a hidden, uniquely named file beside a target, gives it the mode a plainly created file
 * would have, and later either renames it onto the target or deletes it. Create must come before
 * Commit, and Commit without a file from Create fails with "nothing to commit". A successful
 * Commit empties TempPath, so Discard and the destructor then leave the committed file alone. An
 * uncommitted file is unlinked on Discard, on the next Create, or when the object is destroyed.
 */
#include "pendingfile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace pixmill {

namespace {

// The mode a plainly created file would get. Read from /proc, since umask() itself changes the mask.
mode_t NewFileMode()
{
    // A function-local static, so /proc is read only on the first call; 022 stays when the file
    // cannot be read or has no Umask line. Example: "Umask:\t0027" gives 0666 & ~027 = 0640.
    static const mode_t mode = [] {
        mode_t mask = 022;
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("Umask:", 0) == 0)
                mask = static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    // A path without a slash yields "./", so the temporary name is made relative to the working
    // folder; "/pics/a.png" yields "/pics/".
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string NameOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    // "/pics/a.png" yields "a.png"; a path without a slash is returned whole.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

TPendingFile::~TPendingFile() { Discard(); }

bool TPendingFile::Create(const std::string& target, std::string& error)
{
    Discard();
    Target = target;
    // The stem is cut to 100 characters so the generated name stays short whatever the target's
    // name length.
    std::string stem = NameOf(target).substr(0, 100);
    // "/pics/a.png" gives "/pics/.a.png.pxm-XXXXXX": the leading dot hides it, and the same folder
    // keeps the later rename on one file system.
    std::string tmpl = FolderOf(target) + "." + stem + ".pxm-XXXXXX";
    // mkstemp rewrites the X's in place, so it needs a writable, NUL-terminated buffer rather than
    // the string's own data.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        error = std::string("cannot create a file in the destination folder: ") + std::strerror(errno);
        return false;
    }
    // mkstemp creates the file with mode 0600; this gives it the mode a plainly created file would
    // get instead.
    fchmod(fd, NewFileMode());
    // Only the name is kept; the writer opens the file again through Path().
    close(fd);
    TempPath = name.data();
    return true;
}

bool TPendingFile::Commit(bool allowReplace, std::string& error)
{
    if (TempPath.empty()) {
        error = "nothing to commit";
        return false;
    }
    int rc;
    if (allowReplace)
        rc = rename(TempPath.c_str(), Target.c_str());
    else {
        // RENAME_NOREPLACE makes the move fail with EEXIST when the target already exists, with no
        // window in which it could be overwritten.
        rc = renameat2(AT_FDCWD, TempPath.c_str(), AT_FDCWD, Target.c_str(), RENAME_NOREPLACE);
        // Some file systems lack the flag; a hard link refuses an existing name just the same.
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // link also fails with EEXIST on an existing target; once it succeeds, removing the
            // temporary name leaves only the target.
            rc = link(TempPath.c_str(), Target.c_str());
            if (rc == 0)
                unlink(TempPath.c_str());
        }
    }
    if (rc != 0) {
        error = std::string("cannot move the new file into place: ") + std::strerror(errno);
        return false;
    }
    // An empty TempPath marks the file as committed, so the destructor's Discard does not delete
    // it.
    TempPath.clear();
    return true;
}

void TPendingFile::Discard()
{
    if (!TempPath.empty()) {
        unlink(TempPath.c_str());
        TempPath.clear();
    }
}

}  // namespace pixmill
