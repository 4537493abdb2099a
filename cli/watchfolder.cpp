#include "watchfolder.h"

#include "imaging/io/formattable.h"
#include "imaging/io/imageio.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pixmill {

namespace fs = std::filesystem;

namespace {

using TClock = std::chrono::steady_clock;

// How long a file's size and time must stand still after it was closed or moved in: a copier that
// closes and opens again to append comes back within that.
constexpr auto SettleTime = std::chrono::milliseconds(300);

// What tells one version of a file from another.
struct TSeen {
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    timespec Modified {};
    bool operator==(const TSeen& o) const
    {
        return Device == o.Device && Inode == o.Inode && Size == o.Size && Modified.tv_sec == o.Modified.tv_sec
            && Modified.tv_nsec == o.Modified.tv_nsec;
    }
};

// A regular file of the folder (a symbolic link is not followed); nullopt for anything else.
std::optional<TSeen> RegularFile(int folderFd, const std::string& name)
{
    struct stat st { };
    if (fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return TSeen { st.st_dev, st.st_ino, st.st_size, st.st_mtim };
}

bool EndsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), s.rbegin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
    });
}

class TDescriptor {
public:
    explicit TDescriptor(int fd)
        : Fd(fd)
    {
    }
    ~TDescriptor()
    {
        if (Fd >= 0)
            close(Fd);
    }
    TDescriptor(const TDescriptor&) = delete;
    TDescriptor& operator=(const TDescriptor&) = delete;
    int Get() const { return Fd; }

private:
    int Fd;
};

class TFolderWatch {
public:
    TFolderWatch(const std::string& folder, const TConversionJob& job,
        const std::function<bool(const std::string&)>& askOverwrite,
        const std::function<void(const TFileResult&)>& onResult, TWatchTotals& totals)
        : Folder(folder)
        , Job(job)
        , AskOverwrite(askOverwrite)
        , OnResult(onResult)
        , Totals(totals)
    {
        Jobs = Job.Jobs > 0 ? Job.Jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    }

    int Run(std::string& error);

private:
    struct TWaiting {
        TSeen Seen;
        TClock::time_point Due;
        bool FromScan = false;
    };

    // Folder events; false when the folder itself went away.
    bool ReadEvents();
    void Event(uint32_t mask, const std::string& name);
    void Consider(const std::string& name, bool fromScan);
    void Forget(const std::string& name);
    void Rescan();
    // Waiting files whose size and time stood still move on to Ready.
    void Settle();
    // Converts the next files of Ready, as many as the run converts at once.
    void ConvertSome();
    bool Taken(const std::string& name, const TSeen& seen) const;
    std::string PathOf(const std::string& name) const { return (fs::path(Folder) / name).string(); }

    std::string Folder;
    TConversionJob Job;
    const std::function<bool(const std::string&)>& AskOverwrite;
    const std::function<void(const TFileResult&)>& OnResult;
    TWatchTotals& Totals;
    int Jobs = 1;
    int FolderFd = -1;
    int Inotify = -1;
    struct stat FolderStat { };
    std::map<std::string, TWaiting> Waiting;
    std::map<std::string, bool> Ready; // name -> found by a scan (not by an event)
    std::map<std::string, TSeen> Done; // the version of each name that was converted (or refused)
    std::map<std::string, TSeen> Ours; // new files the run wrote into the folder
    std::unique_ptr<TIEGuiApplicationScope> Gui;
};

int TFolderWatch::Run(std::string& error)
{
    // Blocked before any worker thread exists, so that every thread leaves the signals to the fd.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const TDescriptor signals(signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC));
    const TDescriptor folderFd(open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const TDescriptor inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    FolderFd = folderFd.Get();
    Inotify = inotify.Get();
    if (FolderFd < 0 || fstat(FolderFd, &FolderStat) != 0) {
        error = "cannot watch " + Folder + ": " + std::strerror(errno);
        return 2;
    }
    if (signals.Get() < 0 || Inotify < 0) {
        error = std::string("cannot watch folders here: ") + std::strerror(errno);
        return 2;
    }
    // Only the folder itself: new files the run makes in subfolders are never seen.
    const uint32_t events = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_MODIFY | IN_DELETE_SELF
        | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
    if (inotify_add_watch(Inotify, Folder.c_str(), events) < 0) {
        const int why = errno;
        error = "cannot watch " + Folder + ": " + std::strerror(why)
            + (why == ENOSPC ? " (the limit fs.inotify.max_user_watches is reached)" : "");
        return 2;
    }
    // Armed before the folder is read: a file that arrives meanwhile is seen by one or both.
    Rescan();
    std::cout << "watching " << Folder << std::endl;

    for (;;) {
        int timeout = -1;
        if (!Ready.empty()) {
            timeout = 0;
        } else if (!Waiting.empty()) {
            auto due = TClock::time_point::max();
            for (const auto& [name, w] : Waiting)
                due = std::min(due, w.Due);
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - TClock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60000));
        }
        pollfd fds[2] = { { signals.Get(), POLLIN, 0 }, { Inotify, POLLIN, 0 } };
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
            error = std::string("cannot wait for files: ") + std::strerror(errno);
            return 2;
        }
        if (fds[0].revents & POLLIN)
            return 0; // SIGTERM or SIGINT: the files in hand were finished before we got here
        if ((fds[1].revents & POLLIN) && !ReadEvents()) {
            error = "the watched folder " + Folder + " was removed or moved away";
            return 1;
        }
        Settle();
        ConvertSome();
    }
}

bool TFolderWatch::ReadEvents()
{
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = read(Inotify, buffer, sizeof buffer);
        if (n <= 0)
            return true; // EAGAIN: all read
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT))
                return false;
            if (e->mask & IN_Q_OVERFLOW) {
                // Events were lost: the folder itself says what is there.
                Rescan();
                continue;
            }
            if (e->len > 0)
                Event(e->mask, e->name);
        }
    }
}

void TFolderWatch::Event(uint32_t mask, const std::string& name)
{
    if (WatchIgnoresName(name))
        return;
    if (mask & (IN_MOVED_FROM | IN_DELETE)) {
        Forget(name);
    } else if (mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
        Consider(name, false);
    } else if (mask & IN_MODIFY) {
        // Written to again: its next close brings it back.
        Waiting.erase(name);
        Ready.erase(name);
    }
}

bool TFolderWatch::Taken(const std::string& name, const TSeen& seen) const
{
    const auto done = Done.find(name);
    if (done != Done.end() && done->second == seen)
        return true;
    const auto ours = Ours.find(name);
    return ours != Ours.end() && ours->second.Device == seen.Device && ours->second.Inode == seen.Inode;
}

void TFolderWatch::Consider(const std::string& name, bool fromScan)
{
    const std::optional<TSeen> seen = RegularFile(FolderFd, name);
    if (!seen || Taken(name, *seen)) {
        Waiting.erase(name);
        return;
    }
    Ready.erase(name);
    TWaiting& w = Waiting[name];
    w.Seen = *seen;
    w.Due = TClock::now() + SettleTime;
    w.FromScan = fromScan;
}

void TFolderWatch::Forget(const std::string& name)
{
    Waiting.erase(name);
    Ready.erase(name);
    Done.erase(name);
    Ours.erase(name);
}

void TFolderWatch::Rescan()
{
    std::error_code ec;
    for (fs::directory_iterator it(Folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!WatchIgnoresName(name) && !Waiting.count(name) && !Ready.count(name))
            Consider(name, true);
    }
}

void TFolderWatch::Settle()
{
    const auto now = TClock::now();
    for (auto it = Waiting.begin(); it != Waiting.end();) {
        TWaiting& w = it->second;
        if (w.Due > now) {
            ++it;
            continue;
        }
        const std::optional<TSeen> seen = RegularFile(FolderFd, it->first);
        if (seen && !(*seen == w.Seen)) {
            // Still growing: another moment.
            w.Seen = *seen;
            w.Due = now + SettleTime;
            ++it;
            continue;
        }
        if (seen && !Taken(it->first, *seen))
            Ready[it->first] = w.FromScan;
        it = Waiting.erase(it);
    }
}

void TFolderWatch::ConvertSome()
{
    if (Ready.empty())
        return;
    // One kind at a time: files found by a scan keep a new file that is newer than they are.
    const bool fromScan = Ready.begin()->second;
    std::vector<std::string> names, paths;
    for (auto it = Ready.begin(); it != Ready.end() && static_cast<int>(names.size()) < Jobs;) {
        if (it->second != fromScan) {
            ++it;
            continue;
        }
        const std::optional<TSeen> seen = RegularFile(FolderFd, it->first);
        if (seen) {
            Done[it->first] = *seen;
            names.push_back(it->first);
            paths.push_back(PathOf(it->first));
        }
        it = Ready.erase(it);
    }
    if (paths.empty())
        return;
    // Metafile text needs the platform's fonts, served by an application made on this thread.
    if (!Gui && std::any_of(paths.begin(), paths.end(), IEReadDrawsText))
        Gui = std::make_unique<TIEGuiApplicationScope>(true);

    TConversionJob job = Job;
    job.SkipExisting = Job.SkipExisting || fromScan;
    // A small run per handful of files: a stop signal waits for these alone.
    TConversionRun run(job, paths);
    run.KeepResults = false;
    run.AskOverwrite = AskOverwrite;
    run.OnFileStart = [](int, const std::string& name) { std::cerr << "converting " << name << std::endl; };
    while (run.Tick()) {
        const TFileResult& r = run.LastResult();
        struct stat target {
        }, parent {};
        if (!r.Target.empty() && stat(r.Target.c_str(), &target) == 0
            && stat(fs::path(r.Target).parent_path().c_str(), &parent) == 0 && parent.st_dev == FolderStat.st_dev
            && parent.st_ino == FolderStat.st_ino)
            Ours[fs::path(r.Target).filename().string()] = TSeen { target.st_dev, target.st_ino, 0, {} };
        switch (r.Result) {
        case TFileResult::Outcome::Converted: ++Totals.Converted; break;
        case TFileResult::Outcome::Skipped: ++Totals.Skipped; break;
        case TFileResult::Outcome::Failed: ++Totals.Failed; break;
        }
        OnResult(r);
    }
}

} // namespace

bool WatchIgnoresName(const std::string& name)
{
    // Hidden names include the run's own temporaries (".<target>.pxm-XXXXXX"); the endings are those
    // of browsers' and download tools' files in progress.
    if (name.empty() || name[0] == '.')
        return true;
    for (const char* partial : { ".part", ".partial", ".crdownload", ".download", ".tmp" })
        if (EndsWith(name, partial))
            return true;
    return false;
}

int WatchFolder(const std::string& folder, const TConversionJob& job,
    const std::function<bool(const std::string&)>& askOverwrite,
    const std::function<void(const TFileResult&)>& onResult, TWatchTotals& totals, std::string& error)
{
    TFolderWatch watch(folder, job, askOverwrite, onResult, totals);
    return watch.Run(error);
}

} // namespace pixmill
