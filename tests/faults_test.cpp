// pixmill-batch under faults, at process level: the real command on the real file system.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>

#include "imaging/core/imageio.h"
#include "support/testsupport.h"

using namespace pixmill;
namespace fs = std::filesystem;

namespace {

const std::string Batch = std::string(PIXMILL_BIN_DIR) + "/pixmill-batch";

std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// SIGKILL while a large file is being written, at several points: the destination holds either
// nothing or the complete file, never a partial one, and no temporary file is left visible.
TEST(Faults, KilledMidWriteLeavesNothingPartial)
{
    test::TempDir dir;
    const std::string source = dir.File("big.bmp");
    {
        TIEBitmap b;
        test::MakeTestImage(b, 4000, 3000);
        TImageIO io(&b);
        io.SaveBmp(source);
        ASSERT_FALSE(io.AbortFlag);
    }
    const std::string args = "--settings " + test::Quote(dir.File("settings.ini")) +
                             " --format tif --set TIFF.Compress=5 --overwrite --output ";

    // A whole run gives the complete file and how long the write takes here.
    const std::string full = dir.File("full");
    fs::create_directory(full);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(test::Run(test::Quote(Batch) + " " + args + test::Quote(full) + " " + test::Quote(source)), 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto complete = fs::file_size(full + "/big.tif");

    for (double at : {0.1, 0.3, 0.5, 0.6, 0.7, 0.8, 0.9, 0.95}) {
        const std::string out = dir.File("out" + std::to_string(int(at * 100)));
        fs::create_directory(out);
        const std::string cmd = test::Quote(Batch) + " " + args + test::Quote(out) + " " + test::Quote(source) +
                                " & pid=$!; sleep " + std::to_string(at * seconds) + "; kill -9 $pid; wait $pid";
        test::Run(cmd);
        for (const std::string& name : Entries(out)) {
            EXPECT_EQ(name, "big.tif") << "left behind after a kill at " << at;
            if (name == "big.tif") {
                EXPECT_EQ(fs::file_size(out + "/big.tif"), complete) << "partial file after a kill at " << at;
            }
        }
        EXPECT_TRUE(fs::exists(source));
    }
}

// Hidden temporaries of ours older than an hour (from a run killed where the file system has no
// unnamed files) go at the next run into that folder; young ones and other hidden files stay.
TEST(Faults, StaleTemporariesRemovedByALaterRun)
{
    test::TempDir dir;
    const std::string out = dir.File("out");
    fs::create_directory(out);
    {
        TIEBitmap b;
        test::MakeTestImage(b, 32, 32);
        TImageIO io(&b);
        io.SaveBmp(dir.File("a.bmp"));
    }
    struct {
        const char* Name;
        int AgeMinutes;
        bool Stays;
    } files[] = {
        {".a.bmp.pxm-Ab12Cd", 120, false},  // ours, stale
        {".a.bmp.pxm-Xy34Zw", 5, true},     // ours, perhaps another run still writing it
        {".a.bmp.keep", 120, true},         // not ours
        {"a.bmp.pxm-Ab12Cd", 120, true},    // not hidden: not ours
    };
    for (const auto& f : files) {
        test::WriteFileBytes(out + "/" + f.Name, {'x'});
        const time_t when = time(nullptr) - f.AgeMinutes * 60;
        const utimbuf times {when, when};
        ASSERT_EQ(utime((out + "/" + f.Name).c_str(), &times), 0);
    }
    ASSERT_EQ(test::Run(test::Quote(Batch) + " --settings " + test::Quote(dir.File("settings.ini")) +
                        " --format png --output " + test::Quote(out) + " " + test::Quote(dir.File("a.bmp"))),
              0);
    for (const auto& f : files)
        EXPECT_EQ(fs::exists(out + "/" + f.Name), f.Stays) << f.Name;
    EXPECT_TRUE(fs::exists(out + "/a.png"));
}
