// A format the program was never told about, declared and registered next to its (test-only) codec as
// every format is, shows wherever a format does: the Convert dialog's list, pixmill-batch's --help,
// --format, --set and --info, detection, and conversions both ways.
#include "app/convertdialog.h"
#include "imaging/core/iebitmap.h"
#include "imaging/io/formattable.h"
#include "imaging/io/imageio.h"
#include "madeupformat.h"
#include "support/testsupport.h"

#include <QComboBox>
#include <QPushButton>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>

using namespace pixmill;
namespace fs = std::filesystem;

namespace {

const std::string Batch = std::string(PIXMILL_BIN_DIR) + "/pixmill-batch-madeup";

struct RunResult {
    int Code;
    std::string Output;
};

RunResult RunBatch(const std::string& args)
{
    RunResult r;
    r.Code = test::Run(test::Quote(Batch) + " " + args + " 2>&1 </dev/null", &r.Output);
    return r;
}

} // namespace

TEST(MadeUpFormat, ShowsInTheConvertDialog)
{
    test::TempDir dir;
    TConvertForm form({ "/x/a.bmp" }, dir.File("settings.ini"));
    form.show();
    const int at = form.FormatList->findText("Made-up Raster (MUP)");
    ASSERT_GE(at, 0);
    EXPECT_EQ(at, form.FormatList->count() - 1); // after the classic entries, which keep their places
    EXPECT_EQ(form.FormatList->itemText(12), "Portable Network Graphics (PNG)");
    form.FormatList->setCurrentIndex(at);
    ASSERT_EQ(form.ColorList->count(), 2);
    EXPECT_EQ(form.ColorList->currentText(), "True Color - 16.7M Colors (24 bit)");
    EXPECT_FALSE(form.OptionsButton->isEnabled()); // it declares no options dialog
    EXPECT_EQ(form.BuildJob().FormatIndex, test::MadeUpIndex);
}

TEST(MadeUpFormat, ConvertsBothWaysThroughPixmillBatch)
{
    test::TempDir dir;
    const std::string settings = " --settings " + test::Quote(dir.File("settings.ini")) + " ";
    const RunResult help = RunBatch("--help");
    EXPECT_NE(help.Output.find("100 mup"), std::string::npos) << help.Output;
    EXPECT_NE(help.Output.find("MUP: Shade 0..9"), std::string::npos) << help.Output;

    TIEBitmap source;
    test::MakeTestImage(source, 37, 23);
    TImageIO(&source).SavePng(dir.File("a.png"));
    fs::create_directory(dir.File("mup"));
    const RunResult toMadeUp = RunBatch(settings + "--format mup --set MUP.Shade=4 --output "
        + test::Quote(dir.File("mup")) + " " + test::Quote(dir.File("a.png")));
    ASSERT_EQ(toMadeUp.Code, 0) << toMadeUp.Output;
    const std::vector<uint8_t> bytes = test::ReadFileBytes(dir.File("mup/a.mup"));
    ASSERT_GE(bytes.size(), 12u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "MUP1");

    // Detected by its content, whatever the name says.
    fs::copy_file(dir.File("mup/a.mup"), dir.File("mup/renamed.bmp"));
    const RunResult info = RunBatch("--info " + test::Quote(dir.File("mup/renamed.bmp")));
    EXPECT_EQ(info.Code, 0) << info.Output;
    EXPECT_NE(info.Output.find("Made-up Raster (format 900), 37x23"), std::string::npos) << info.Output;
    EXPECT_NE(info.Output.find("made up"), std::string::npos) << info.Output;

    fs::create_directory(dir.File("back"));
    const RunResult back = RunBatch(settings + "--format 12 --output " + test::Quote(dir.File("back")) + " "
        + test::Quote(dir.File("mup/renamed.bmp")));
    ASSERT_EQ(back.Code, 0) << back.Output;
    TIEBitmap again;
    TImageIO io(&again);
    io.LoadFromFile(ioPNG, dir.File("back/renamed.png"));
    ASSERT_FALSE(io.AbortFlag) << io.Status.Reason;
    ASSERT_EQ(again.Width(), 37);
    ASSERT_EQ(again.Height(), 23);
    for (int y = 0; y < 23; ++y)
        for (int x = 0; x < 37; ++x)
            ASSERT_EQ(again.PixelRgb(x, y), source.PixelRgb(x, y)) << x << "," << y;

    const RunResult refused = RunBatch(settings + "--format mup --set MUP.Shade=12 " + test::Quote(dir.File("a.png")));
    EXPECT_EQ(refused.Code, 2);
    EXPECT_NE(refused.Output.find("MUP.Shade takes 0..9"), std::string::npos) << refused.Output;
}

// Where a real format lives: everything the program knows about WebP is in its codec's files, bar
// the format id and parameters of the imaging core, its registration, and its options dialog's entry
// point in the options library.
TEST(MadeUpFormat, ARealFormatLivesBesideItsCodec)
{
    const fs::path root = PIXMILL_SOURCE_DIR;
    std::set<std::string> found;
    for (const char* folder : { "imaging", "engine", "app", "cli", "options", "widgets" })
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const std::string ext = entry.path().extension().string();
            if (ext != ".cpp" && ext != ".h")
                continue;
            // Comments may name it; code may not.
            std::ifstream in(entry.path());
            std::string code, line;
            bool inBlock = false;
            while (std::getline(in, line)) {
                if (inBlock) {
                    const size_t end = line.find("*/");
                    if (end == std::string::npos)
                        continue;
                    line.erase(0, end + 2);
                    inBlock = false;
                }
                if (const size_t start = line.find("/*");
                    start != std::string::npos && line.find("*/", start) == std::string::npos) {
                    line.erase(start);
                    inBlock = true;
                }
                code += line.substr(0, line.find("//")) + "\n";
            }
            std::transform(
                code.begin(), code.end(), code.begin(), [](unsigned char c) { return char(std::tolower(c)); });
            if (code.find("webp") != std::string::npos)
                found.insert(fs::relative(entry.path(), root).string());
        }
    const std::set<std::string> home = {
        "imaging/codecs/webp.cpp", "imaging/codecs/webp.h", // the codec and its declaration
        "imaging/io/formattable.cpp", // its registration
        "imaging/core/formatids.h", "imaging/core/ioparams.h", // its id and writer parameters
        "imaging/core/detect.cpp", "imaging/core/detect.h", // its content test
        "options/exports.cpp", // its options dialog's entry point
    };
    std::vector<std::string> elsewhere;
    for (const std::string& file : found)
        if (!home.count(file))
            elsewhere.push_back(file);
    for (const std::string& file : elsewhere)
        ADD_FAILURE() << file << " knows about WebP";
}
