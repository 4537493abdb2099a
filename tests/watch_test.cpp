// pixmill-batch --watch: the built command watching a folder, driven by what it prints. Every wait
// is a read of its output with one deadline, so a fault fails the test instead of hanging it.
#include "imaging/io/imageio.h"
#include "support/testsupport.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <poll.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pixmill;
namespace fs = std::filesystem;

namespace {

const std::string Batch = std::string(PIXMILL_BIN_DIR) + "/pixmill-batch";

std::vector<uint8_t> BmpBytes(const test::TempDir& scratch, int width, int height, uint32_t seed = 1)
{
    TIEBitmap b;
    test::MakeTestImage(b, width, height, seed);
    TImageIO io(&b);
    const std::string path = scratch.File("scratch.bmp");
    io.SaveBmp(path);
    std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    fs::remove(path);
    return bytes;
}

// pixmill-batch --watch running with a home and recipes of its own; stdout and stderr come through
// one pipe, read line by line.
class TWatcher {
public:
    TWatcher(const std::string& home, const std::vector<std::string>& args)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        std::vector<std::string> words = { Batch };
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = { "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "PATH=/usr/bin:/bin",
            "LC_ALL=C.UTF-8", "QT_QPA_PLATFORM=offscreen" };
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&Pid, Batch.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            Pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        Fd = fds[0];
    }
    ~TWatcher()
    {
        if (Pid > 0) {
            kill(Pid, SIGKILL);
            waitpid(Pid, nullptr, 0);
        }
        if (Fd >= 0)
            close(Fd);
    }
    TWatcher(const TWatcher&) = delete;
    TWatcher& operator=(const TWatcher&) = delete;

    // The next line; nullopt once the output ended or the deadline passed.
    std::optional<std::string> NextLine()
    {
        for (;;) {
            if (const size_t nl = Buffer.find('\n'); nl != std::string::npos) {
                Lines.push_back(Buffer.substr(0, nl));
                Buffer.erase(0, nl + 1);
                return Lines.back();
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now()).count();
            if (Fd < 0 || Ended || left <= 0)
                return std::nullopt;
            pollfd p { Fd, POLLIN, 0 };
            if (poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = read(Fd, chunk, sizeof chunk);
            if (n <= 0)
                Ended = true;
            else
                Buffer.append(chunk, static_cast<size_t>(n));
        }
    }
    // Reads up to the first line that holds text; false when the output ended or time ran out first.
    bool WaitFor(const std::string& text)
    {
        while (const std::optional<std::string> line = NextLine())
            if (line->find(text) != std::string::npos)
                return true;
        return false;
    }
    // Sends the signal, reads what is left and returns the exit status (-1: no exit in time).
    int Stop(int signal = SIGTERM)
    {
        kill(Pid, signal);
        while (NextLine()) { }
        if (!Ended)
            return -1;
        int status = 0;
        waitpid(Pid, &status, 0);
        Pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string Output() const
    {
        std::string all;
        for (const std::string& l : Lines)
            all += l + "\n";
        return all;
    }
    // Per source file name, the outcomes of its result lines ("converted", "skipped", "failed").
    std::map<std::string, std::vector<std::string>> Outcomes() const
    {
        std::map<std::string, std::vector<std::string>> out;
        for (const std::string& l : Lines)
            for (const std::string outcome : { "converted", "skipped", "failed" })
                if (l.rfind(outcome + " ", 0) == 0) {
                    const std::string rest = l.substr(outcome.size() + 1);
                    const size_t end = outcome == "converted" ? rest.find(" -> ") : rest.find(": ");
                    out[fs::path(rest.substr(0, end)).filename().string()].push_back(outcome);
                }
        return out;
    }

    pid_t Pid = -1;

private:
    using Clock = std::chrono::steady_clock;
    int Fd = -1;
    bool Ended = false;
    std::string Buffer;
    std::vector<std::string> Lines;
    Clock::time_point Deadline = Clock::now() + std::chrono::seconds(120);
};

std::set<std::string> Names(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

class WatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(Home());
        fs::create_directories(In());
        fs::create_directories(Stage());
    }
    std::string Home() const { return Dir.File("home"); }
    std::string In() const { return Dir.File("in"); }
    std::string Stage() const { return Dir.File("stage"); } // outside the watched folder, same file system
    std::string InFile(const std::string& name) const { return (fs::path(In()) / name).string(); }
    std::vector<std::string> Args(std::vector<std::string> more = {}) const
    {
        std::vector<std::string> args = { "--watch", In(), "--recipe", "Web photos" };
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    test::TempDir Dir;
};

// Every way a file arrives, each converted once under its final name; files already there are
// converted first, unless their new file is newer; a file still open for writing, hidden names and
// partial downloads are not taken while a later file is, and are once closed or renamed.
TEST_F(WatchTest, EveryWayInConvertsExactlyOnce)
{
    const std::vector<uint8_t> bmp = BmpBytes(Dir, 24, 16);
    test::WriteFileBytes(InFile("already.bmp"), bmp);
    test::WriteFileBytes(InFile("done.bmp"), bmp);
    fs::create_directories(InFile("web"));
    test::WriteFileBytes(InFile("web/done.webp"), { 'k', 'e', 'p', 't' }); // newer than done.bmp

    TWatcher watcher(Home(), Args());
    ASSERT_TRUE(watcher.WaitFor("watching " + In())) << watcher.Output();

    // Half a file, its descriptor kept open.
    const int slow = open(InFile("slow.bmp").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(slow, 0);
    const size_t half = bmp.size() / 2;
    ASSERT_EQ(write(slow, bmp.data(), half), ssize_t(half));

    struct Arrival {
        std::string name;
        std::string writtenAs; // where the bytes are written, then renamed to name
        bool renameLater; // only once a later file was converted
    };
    const Arrival arrivals[] = {
        { "copied.bmp", "", false }, // written in place
        { "moved.bmp", Stage() + "/moved.bmp", false }, // moved in from another folder
        { "renamed.bmp", InFile("first-name.bmp"), false }, // created under one name, renamed at once
        { "hidden.bmp", InFile(".hidden.bmp"), true }, // a hidden temporary
        { "download.bmp", InFile("download.bmp.part"), true }, // partial downloads
        { "chrome.bmp", InFile("chrome.bmp.crdownload"), true },
    };
    for (const Arrival& a : arrivals) {
        test::WriteFileBytes(a.writtenAs.empty() ? InFile(a.name) : a.writtenAs, bmp);
        if (!a.writtenAs.empty() && !a.renameLater)
            fs::rename(a.writtenAs, InFile(a.name));
    }
    test::WriteFileBytes(InFile("zz-marker.bmp"), bmp);
    ASSERT_TRUE(watcher.WaitFor("converted " + InFile("zz-marker.bmp"))) << watcher.Output();
    // Converted by now if they were ever going to be taken under those names, or while open.
    for (const auto& [name, outcomes] : watcher.Outcomes())
        EXPECT_TRUE(name == "already.bmp" || name == "done.bmp" || name == "zz-marker.bmp" || name == "copied.bmp"
            || name == "moved.bmp" || name == "renamed.bmp")
            << name << " taken too early:\n"
            << watcher.Output();
    EXPECT_FALSE(fs::exists(InFile("web/slow.webp")));

    int later = 1; // slow.bmp
    for (const Arrival& a : arrivals)
        if (a.renameLater) {
            fs::rename(a.writtenAs, InFile(a.name));
            ++later;
        }
    ASSERT_EQ(write(slow, bmp.data() + half, bmp.size() - half), ssize_t(bmp.size() - half));
    close(slow);
    for (int i = 0; i < later; ++i)
        ASSERT_TRUE(watcher.WaitFor("converted ")) << watcher.Output();
    ASSERT_EQ(watcher.Stop(), 0) << watcher.Output();

    std::map<std::string, std::vector<std::string>> expected = {
        { "already.bmp", { "converted" } },
        { "slow.bmp", { "converted" } },
        { "zz-marker.bmp", { "converted" } },
        { "done.bmp", { "skipped" } },
    };
    std::set<std::string> written = { "already.webp", "done.webp", "slow.webp", "zz-marker.webp" };
    for (const Arrival& a : arrivals) {
        expected[a.name] = { "converted" };
        written.insert(fs::path(a.name).replace_extension(".webp").string());
    }
    EXPECT_EQ(watcher.Outcomes(), expected) << watcher.Output();
    EXPECT_EQ(Names(InFile("web")), written);
    EXPECT_EQ(test::ReadFileBytes(InFile("web/done.webp")), std::vector<uint8_t>({ 'k', 'e', 'p', 't' }));
    TIEBitmap loaded;
    ASSERT_TRUE(test::LoadRgb(InFile("web/slow.webp"), loaded));
    EXPECT_EQ(loaded.Width(), 24);
}

// New files written into the watched folder itself, also by replacing an earlier one (a rename
// over it), are never sources.
TEST_F(WatchTest, OwnNewFilesInTheFolderAreNotTaken)
{
    TWatcher watcher(Home(), Args({ "--output-beside", "--overwrite" }));
    ASSERT_TRUE(watcher.WaitFor("watching ")) << watcher.Output();
    test::WriteFileBytes(InFile("a.bmp"), BmpBytes(Dir, 16, 16, 1));
    ASSERT_TRUE(watcher.WaitFor("converted " + InFile("a.bmp"))) << watcher.Output();
    // Rewritten: converted again, and its new file replaced.
    test::WriteFileBytes(InFile("a.bmp"), BmpBytes(Dir, 20, 20, 2));
    ASSERT_TRUE(watcher.WaitFor("converted " + InFile("a.bmp"))) << watcher.Output();
    // Whatever the run's own writing set off has come before this.
    test::WriteFileBytes(InFile("zz-marker.bmp"), BmpBytes(Dir, 8, 8));
    ASSERT_TRUE(watcher.WaitFor("converted " + InFile("zz-marker.bmp"))) << watcher.Output();
    ASSERT_EQ(watcher.Stop(), 0) << watcher.Output();

    const std::map<std::string, std::vector<std::string>> expected
        = { { "a.bmp", { "converted", "converted" } }, { "zz-marker.bmp", { "converted" } } };
    EXPECT_EQ(watcher.Outcomes(), expected) << watcher.Output();
    EXPECT_EQ(Names(In()), (std::set<std::string> { "a.bmp", "a.webp", "zz-marker.bmp", "zz-marker.webp" }));
    TIEBitmap loaded;
    ASSERT_TRUE(test::LoadRgb(InFile("a.webp"), loaded));
    EXPECT_EQ(loaded.Width(), 20);
}

// A stop signal during a conversion: that file is finished and named, nothing else is started, no
// temporary is left, and the exit status is 0.
TEST_F(WatchTest, StopSignalFinishesTheFileInHand)
{
    const std::vector<uint8_t> big = BmpBytes(Dir, 4000, 3000);
    const std::vector<uint8_t> small = BmpBytes(Dir, 8, 8);
    for (const int signal : { SIGTERM, SIGINT }) {
        SCOPED_TRACE(strsignal(signal));
        fs::remove_all(In());
        fs::create_directories(In());
        TWatcher watcher(Home(), Args({ "--jobs", "1" }));
        ASSERT_TRUE(watcher.WaitFor("watching ")) << watcher.Output();
        test::WriteFileBytes(Stage() + "/big.bmp", big);
        fs::rename(Stage() + "/big.bmp", InFile("big.bmp"));
        ASSERT_TRUE(watcher.WaitFor("converting big.bmp")) << watcher.Output();
        test::WriteFileBytes(InFile("small.bmp"), small);
        ASSERT_EQ(watcher.Stop(signal), 0) << watcher.Output();

        const std::map<std::string, std::vector<std::string>> expected = { { "big.bmp", { "converted" } } };
        EXPECT_EQ(watcher.Outcomes(), expected) << watcher.Output();
        EXPECT_NE(watcher.Output().find("1 converted, 0 skipped, 0 failed"), std::string::npos) << watcher.Output();
        EXPECT_EQ(Names(InFile("web")), std::set<std::string> { "big.webp" });
        TIEBitmap loaded;
        ASSERT_TRUE(test::LoadRgb(InFile("web/big.webp"), loaded));
        EXPECT_EQ(loaded.Width(), 1600);
        EXPECT_EQ(loaded.Height(), 1200);
    }
}

// 1,000 files dropped while the watcher cannot read: its event queue overflows before they come,
// so only a new look at the folder finds them.
TEST_F(WatchTest, ThousandFilesDroppedAtOnceAllConvert)
{
    const int count = 1000;
    const std::vector<uint8_t> tiny = BmpBytes(Dir, 4, 4);
    TWatcher watcher(Home(), Args({ "--report", Dir.File("report.jsonl") }));
    ASSERT_TRUE(watcher.WaitFor("watching ")) << watcher.Output();
    ASSERT_EQ(kill(watcher.Pid, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(watcher.Pid, &status, WUNTRACED), watcher.Pid);
    ASSERT_TRUE(WIFSTOPPED(status));

    // Renames of a hidden file (two events each, never merged) fill the queue.
    long queued = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    test::WriteFileBytes(InFile(".churn-a"), { 0 });
    for (long i = 0; i <= queued / 2 && queued <= 1 << 20; ++i)
        fs::rename(InFile(i % 2 ? ".churn-b" : ".churn-a"), InFile(i % 2 ? ".churn-a" : ".churn-b"));
    for (int i = 0; i < count; ++i)
        test::WriteFileBytes(InFile("tiny-" + std::to_string(i) + ".bmp"), tiny);
    ASSERT_EQ(kill(watcher.Pid, SIGCONT), 0);

    for (int done = 0; done < count; ++done)
        ASSERT_TRUE(watcher.WaitFor("converted ")) << done << " converted\n" << watcher.Output();
    ASSERT_EQ(watcher.Stop(), 0);
    const auto outcomes = watcher.Outcomes();
    EXPECT_EQ(outcomes.size(), size_t(count));
    for (const auto& [name, seen] : outcomes)
        EXPECT_EQ(seen, std::vector<std::string> { "converted" }) << name;
    EXPECT_EQ(Names(InFile("web")).size(), size_t(count));
    // The report has a line per file as it went, and the summary at the stop.
    std::ifstream report(Dir.File("report.jsonl"));
    std::string line, last;
    int lines = 0;
    while (std::getline(report, line)) {
        ++lines;
        last = line;
    }
    EXPECT_EQ(lines, count + 1);
    EXPECT_NE(last.find("\"converted\":1000"), std::string::npos) << last;
}

TEST_F(WatchTest, RefusedCombinations)
{
    test::WriteFileBytes(InFile("a.bmp"), BmpBytes(Dir, 4, 4));
    const struct {
        std::string args;
        std::string says;
    } cases[] = {
        { "--watch " + test::Quote(In()) + " " + test::Quote(InFile("a.bmp")), "cannot be combined with FILE" },
        { "--watch " + test::Quote(In()) + " --dry-run", "cannot be combined with --dry-run" },
        { "--watch " + test::Quote(In()) + " --rename '{name}-{counter}'", "{counter}" },
        { "--watch " + test::Quote(InFile("a.bmp")), "not a folder" },
        { "--watch " + test::Quote(Dir.File("missing")), "not a folder" },
    };
    for (const auto& c : cases) {
        std::string output;
        // timeout: a watcher started by mistake would never end.
        const int code = test::Run("HOME=" + test::Quote(Home()) + " XDG_CONFIG_HOME=" + test::Quote(Home())
                + " timeout 20 " + test::Quote(Batch) + " --format png " + c.args + " </dev/null",
            &output);
        EXPECT_EQ(code, 2) << c.args << "\n" << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << c.args << "\n" << output;
    }
}

} // namespace
