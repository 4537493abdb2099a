/*
 * Holds each new file out of sight until its writer finishes, then puts it under the target's name
 * in one step. Create first tries an O_TMPFILE inode in the target's folder, reached by its
 * /proc/self/fd path, and falls back to a hidden mkstemp file named after the target; UnnamedFd
 * tells Commit and Discard which of the two they hold. Commit either links the unnamed inode under
 * the target or renames the hidden file, and it refuses or replaces an existing target as asked.
 * Until Commit succeeds, Discard and the destructor remove what Create made, and RemoveStale
 * sweeps away hidden files left by runs that were killed.
 */
#include "pendingfile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <fstream>
#include <vector>

#include "imaging/core/fileerrors.h"

namespace pixmill {

namespace {

// The mode a plainly created file would get. Read from /proc, since umask() itself changes the mask.
mode_t NewFileMode()
{
    // Computed once per process. The "Umask:" line holds the mask in octal, so a mask of 027 gives
    // 0640; when the line is absent, 022 is kept, giving 0644.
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
    // "out/a.png" gives "out/" and a bare "a.png" gives "./", so the temporary lands in the same
    // folder and file system as its target, which the final link or rename needs.
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string NameOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr const char* TempMarker = ".pxm-";

std::string TempPrefix(const std::string& target)
{
    // "out/photo.webp" gives "out/.photo.webp.pxm-". Cutting the name at 100 characters keeps the
    // whole temporary name at no more than 1 + 100 + 5 + 6 = 112 characters, however long the
    // target's name is.
    return FolderOf(target) + "." + NameOf(target).substr(0, 100) + TempMarker;
}

// Six characters as mkstemp picks them.
std::string RandomSuffix()
{
    // RemoveStale expects exactly six characters after the marker, as here.
    static constexpr char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device rd;
    std::string s(6, 'a');
    for (char& c : s)
        c = chars[rd() % (sizeof(chars) - 1)];
    return s;
}

}  // namespace

TPendingFile::~TPendingFile() { Discard(); }

bool TPendingFile::Create(const std::string& target, std::string& error)
{
    // Dropping any file that an earlier Create left lets one object be reused for another target.
    Discard();
    Target = target;
    // The folder is opened as an O_TMPFILE: the inode exists with no directory entry, and mode
    // 0666 is narrowed by the umask just as for a plainly created file.
    const int fd = open(FolderOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        // Not every file system has unnamed files (old kernels say EISDIR).
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            return CreateNamed(target, error);
        error = std::string("cannot create a file in the destination folder: ") + FileErrorText(errno);
        return false;
    }
    UnnamedFd = fd;
    // Writers open files by path, so the unnamed inode is handed out through its descriptor's
    // /proc entry.
    TempPath = "/proc/self/fd/" + std::to_string(fd);
    if (access(TempPath.c_str(), W_OK) != 0) {  // no /proc: the writer could not reach the file
        Discard();
        return CreateNamed(target, error);
    }
    return true;
}

bool TPendingFile::CreateNamed(const std::string& target, std::string& error)
{
    Target = target;
    std::string tmpl = TempPrefix(target) + "XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    // mkstemp makes the file with mode 0600, and the fchmod below gives it the mode a plain create
    // would. The descriptor is closed because the writer reopens the file by TempPath, and
    // UnnamedFd stays -1, which marks the file as named for Commit and Discard.
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        error = std::string("cannot create a file in the destination folder: ") + FileErrorText(errno);
        return false;
    }
    fchmod(fd, NewFileMode());
    close(fd);
    TempPath = name.data();
    return true;
}

// Gives the unnamed file the name; fails (EEXIST) when the name is taken.
bool TPendingFile::LinkUnder(const std::string& name)
{
    // AT_SYMLINK_FOLLOW makes linkat follow the /proc/self/fd link to the inode itself instead of
    // linking the symlink.
    return linkat(AT_FDCWD, TempPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool TPendingFile::Commit(bool allowReplace, std::string& error)
{
    if (TempPath.empty()) {
        error = "nothing to commit";
        return false;
    }
    int rc = 0;
    if (UnnamedFd >= 0) {
        if (!allowReplace)
            rc = LinkUnder(Target) ? 0 : -1;
        else {
            // A link cannot replace a name: name the file beside the target, then rename over it.
            rc = -1;
            // Each try links the inode under a fresh random hidden name. A name already taken
            // (EEXIST) means another try, up to 100, while any other link failure ends the loop
            // with rc still -1. The rename then replaces the target in one step.
            for (int attempt = 0; attempt < 100 && rc != 0; ++attempt) {
                const std::string name = TempPrefix(Target) + RandomSuffix();
                if (LinkUnder(name)) {
                    rc = rename(name.c_str(), Target.c_str());
                    if (rc != 0) {
                        // The side name is removed so no hidden copy stays behind, and errno is
                        // restored so that the message below reports the rename's failure.
                        const int saved = errno;
                        unlink(name.c_str());
                        errno = saved;
                        break;
                    }
                } else if (errno != EEXIST)
                    break;
            }
        }
    } else if (allowReplace)
        rc = rename(TempPath.c_str(), Target.c_str());
    else {
        rc = renameat2(AT_FDCWD, TempPath.c_str(), AT_FDCWD, Target.c_str(), RENAME_NOREPLACE);
        // Some file systems lack the flag; a hard link refuses an existing name just the same.
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // link fails with EEXIST on an existing target. Once it succeeds, the file has two
            // names and the temporary one is dropped.
            rc = link(TempPath.c_str(), Target.c_str());
            if (rc == 0)
                unlink(TempPath.c_str());
        }
    }
    // On failure TempPath is kept, so a later Discard or the destructor still removes the new
    // file.
    if (rc != 0) {
        error = std::string("cannot move the new file into place: ") + FileErrorText(errno);
        return false;
    }
    if (UnnamedFd >= 0) {
        close(UnnamedFd);
        UnnamedFd = -1;
    }
    TempPath.clear();
    return true;
}

void TPendingFile::Discard()
{
    if (UnnamedFd >= 0) {
        close(UnnamedFd);  // the unnamed file goes with its last descriptor
        UnnamedFd = -1;
    } else if (!TempPath.empty())
        unlink(TempPath.c_str());
    TempPath.clear();
}

int TPendingFile::RemoveStale(const std::string& folder)
{
    namespace fs = std::filesystem;
    int removed = 0;
    std::error_code ec;
    // Temporaries modified within the last hour are left alone, because a run still in progress
    // may own them.
    const auto limit = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const size_t marker = name.rfind(TempMarker);
        // Only our own pattern: ".<name>.pxm-" and six characters of mkstemp's.
        if (name.size() < 12 || name[0] != '.' || marker == std::string::npos ||
            marker + std::strlen(TempMarker) + 6 != name.size())
            continue;
        std::error_code e2;
        // is_regular_file follows symlinks, so symlinks are excluded by a test of their own; any
        // error while reading the entry also skips it.
        if (!it->is_regular_file(e2) || it->is_symlink(e2) || fs::last_write_time(it->path(), e2) > limit || e2)
            continue;
        if (fs::remove(it->path(), e2))
            ++removed;
    }
    return removed;
}

}  // namespace pixmill
