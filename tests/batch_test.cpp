// pixmill-batch end to end: the built command, run as a user would.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "cli/batchoptions.h"
#include "imaging/codecs/heif.h"
#include "imaging/io/formattable.h"
#include "imaging/io/imageio.h"
#include "support/metadatafixture.h"
#include "support/mixedphotos.h"
#include "support/testsupport.h"

using namespace pixmill;
namespace fs = std::filesystem;

namespace {

// The built command, found under PIXMILL_BIN_DIR.
const std::string Batch = std::string(PIXMILL_BIN_DIR) + "/pixmill-batch";

struct Result {
    int code;
    std::string output;
};

// stdin is /dev/null, so the run has no terminal and every overwrite question gets "no" unless
// --answer says otherwise. prefix goes in front of the command for environment, cd or ulimit
// settings.
Result RunBatch(const std::string& args, const std::string& prefix = "")
{
    Result r;
    r.code = test::Run(prefix + test::Quote(Batch) + " " + args + " </dev/null", &r.output);
    return r;
}

// A BMP of the test pattern; only the size varies between callers.
void WriteBmp(const std::string& path, int width, int height)
{
    TIEBitmap b;
    test::MakeTestImage(b, width, height);
    TImageIO io(&b);
    io.SaveBmp(path);
}

// Each test gets a fresh folder holding a.bmp (64 x 48) and notes.txt, a plain text file that is
// not an image. settings.ini is only named, never created here.
class BatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Points --settings at a path inside the folder. OverridesMakeNoTemporaryFiles shows that
        // a run need not create it.
        Settings = Dir.File("settings.ini");
        Out = Dir.File("out");
        fs::create_directory(Out);
        WriteBmp(Dir.File("a.bmp"), 64, 48);
        test::WriteFileBytes(Dir.File("notes.txt"), {'h', 'i', '\n'});
    }
    // Ends with a space so that the files or further options can be appended directly.
    std::string Common() const
    {
        return "--settings " + test::Quote(Settings) + " --format bmp --output " + test::Quote(Out) + " ";
    }
    test::TempDir Dir;
    std::string Settings, Out;
};

}  // namespace

// a.bmp converts; the missing file and the text file are skipped with their own reasons, and exit
// code 1 reports files not converted.
TEST_F(BatchTest, ConvertsSkipsAndRenames)
{
    const std::string files = test::Quote(Dir.File("a.bmp")) + " " + test::Quote(Dir.File("missing.bmp")) + " " +
                              test::Quote(Dir.File("notes.txt"));
    Result r = RunBatch(Common() + files);
    EXPECT_EQ(r.code, 1) << r.output; // two files were not converted
    EXPECT_NE(r.output.find("1 converted, 2 skipped, 0 failed"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("missing.bmp: file not found"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("notes.txt: not a known image format"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::exists(Out + "/a.bmp"));

    // a.bmp already exists in Out. With no answer the existing file is kept and the new one takes
    // the next free name, a~1.bmp.
    r = RunBatch(Common() + test::Quote(Dir.File("a.bmp")));  // no terminal: the answer is no
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(fs::exists(Out + "/a~1.bmp"));

    // --overwrite and --answer yes both replace a.bmp, so no a~2.bmp appears. --answer no gives
    // the third name, since a.bmp and a~1.bmp are both taken.
    r = RunBatch(Common() + "--overwrite " + test::Quote(Dir.File("a.bmp")));
    EXPECT_FALSE(fs::exists(Out + "/a~2.bmp"));
    r = RunBatch(Common() + "--answer yes " + test::Quote(Dir.File("a.bmp")));
    EXPECT_FALSE(fs::exists(Out + "/a~2.bmp"));
    r = RunBatch(Common() + "--answer no " + test::Quote(Dir.File("a.bmp")));
    EXPECT_TRUE(fs::exists(Out + "/a~2.bmp"));
}

// --delete removes only sources whose conversion was written; notes.txt is skipped and stays.
TEST_F(BatchTest, DeleteRemovesOnlyWrittenSources)
{
    WriteBmp(Dir.File("b.bmp"), 8, 8);
    const Result r = RunBatch(Common() + "--delete " + test::Quote(Dir.File("a.bmp")) + " " +
                              test::Quote(Dir.File("notes.txt")) + " " + test::Quote(Dir.File("b.bmp")));
    EXPECT_EQ(r.code, 1) << r.output; // notes.txt was not converted
    EXPECT_FALSE(fs::exists(Dir.File("a.bmp")));
    EXPECT_FALSE(fs::exists(Dir.File("b.bmp")));
    EXPECT_TRUE(fs::exists(Dir.File("notes.txt")));
    EXPECT_TRUE(fs::exists(Out + "/a.bmp"));
}

// HOME points at the fresh home and the command runs from elsewhere, so a trash resolved from the
// working folder would leave files in elsewhere.
TEST_F(BatchTest, TrashMovesWrittenSourcesToTheTrash)
{
    // A home without ~/.local/share yet, run from another folder: the trash must still be the home's.
    const std::string home = Dir.File("home"), elsewhere = Dir.File("elsewhere");
    fs::create_directories(home);
    fs::create_directories(elsewhere);
    const Result r = RunBatch(Common() + "--trash " + test::Quote(Dir.File("a.bmp")) + " " +
                                  test::Quote(Dir.File("notes.txt")),
                              "cd " + test::Quote(elsewhere) + " && HOME=" + test::Quote(home) + " ");
    EXPECT_EQ(r.code, 1) << r.output; // notes.txt was not converted
    EXPECT_NE(r.output.find("(original moved to the trash)"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(Dir.File("a.bmp")));
    // The trashed file lands in Trash/files, with its .trashinfo record in Trash/info; the missing
    // ~/.local/share was made on the way.
    EXPECT_TRUE(fs::exists(home + "/.local/share/Trash/files/a.bmp"));
    EXPECT_TRUE(fs::exists(home + "/.local/share/Trash/info/a.bmp.trashinfo"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(fs::exists(Dir.File("notes.txt")));
}

// With an existing a.bmp in Out plus --overwrite and --delete, a failed write must keep the old
// target, keep the source and leave no partial or scratch file.
TEST_F(BatchTest, AnUnwritableDestinationFailsTheFileAndKeepsEverything)
{
    // The file size limit makes every write past 1 KiB fail, also for root.
    test::WriteFileBytes(Out + "/a.bmp", {'o', 'l', 'd'});
    // trap '' XFSZ ignores the signal sent at the size limit, so the write fails with an error
    // instead of the process being killed.
    const Result r = RunBatch(Common() + "--overwrite --delete " + test::Quote(Dir.File("a.bmp")),
                              "ulimit -f 1; trap '' XFSZ; ");
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find("0 converted, 0 skipped, 1 failed"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::exists(Dir.File("a.bmp")));
    EXPECT_EQ(test::ReadFileBytes(Out + "/a.bmp"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Out))
        names.push_back(e.path().filename().string());
    // Only the old a.bmp is left: no temporary or renamed file remains.
    EXPECT_EQ(names, (std::vector<std::string>{"a.bmp"}));
}

// Each bad argument must end the run with exit code 2 and a message containing the given words,
// before any file is touched.
TEST_F(BatchTest, BadArguments)
{
    const std::string a = test::Quote(Dir.File("a.bmp"));
    const std::pair<std::string, std::string> cases[] = {
        {"--format xyz " + a, "unknown format"},
        {"--format 28 " + a, "unknown format"},
        {"--format pbm --color true " + a, "is not offered"},
        {"--prefix a/b " + a, "cannot contain"},
        {"--thumbnail --width 100 " + a, "exact size of the thumbnail"},
        {"--width 0 --height 0 " + a, "cannot both be 0"},
        {"--no-create --output " + test::Quote(Dir.File("no/such")) + " " + a, "destination folder does not exist"},
        {"--output " + test::Quote(Dir.File("a.bmp") + "/sub") + " " + a, "cannot create the destination folder"},
        {"--background red " + a, "#RRGGBB"},
        {"--set JPEG " + a, "SECTION.KEY=VALUE"},
        {"--frobnicate " + a, "unknown option"},
        {"--long-edge 1600 --fit 800x600 " + a, "only one of --long-edge"},
        {"--fill 800x600 --percent 50 " + a, "--fill cannot be combined with --percent"},
        {"--pad 800x600 --thumbnail --width 8 --height 6 " + a, "cannot be combined with --width"},
        {"--short-edge 0 " + a, "at least 1"},
        {"--fit 800 " + a, "WxH"},
        {"--enlarge --width 800 " + a, "--enlarge goes with"},
        {"--gravity north --fit 8x6 " + a, "--gravity goes with --fill"},
        {"--gravity up --fill 8x6 " + a, "--gravity takes"},
        {"--frame-width 3 --thumbnail --width 8 --height 6 " + a, "--frame-width goes with --frame"},
        {"--frame --frame-width 3 --thumbnail --width 8 --height 6 " + a, "leaves no room for the picture"},
        {"", "no files"},
    };
    // The settings path is given each time so that no run reads a settings file outside the test
    // folder.
    for (const auto& [args, message] : cases) {
        const Result r = RunBatch("--settings " + test::Quote(Settings) + " " + args);
        EXPECT_EQ(r.code, 2) << args;
        EXPECT_NE(r.output.find(message), std::string::npos) << args << "\n" << r.output;
    }
    // --help is no error: exit code 0.
    EXPECT_EQ(RunBatch("--help").code, 0);
}

// The formats added after the classic 24 are named by extension or index; HEIC only where libheif can
// encode it, else the job is refused with the reason.
TEST(BatchArguments, NewFormatsByNameAndIndex)
{
    const std::pair<const char*, int> names[] = {{"webp", 24}, {"AVIF", 25}, {".jxl", 26}, {"heic", 27},
                                                 {"27", 27}, {"23", 23}, {"28", -1}, {"heif", -1}};
    for (const auto& [text, index] : names)
        EXPECT_EQ(FormatIndexFromArgument(text), index) << text;

    TBatchOptions options;
    TConversionJob job;
    std::string error;
    // Forces HEIC's encoder to appear missing, so BuildJob must refuse index 27 with a reason
    // naming HEIC and the encoder.
    OverrideHeicEncoderForTests(false);
    EXPECT_FALSE(BuildJob(options, 27, job, error));
    EXPECT_NE(error.find("HEIC"), std::string::npos) << error;
    EXPECT_NE(error.find("encoder"), std::string::npos) << error;
    EXPECT_TRUE(BuildJob(options, 24, job, error)) << error;
    // A WebP job converts in true colour.
    EXPECT_EQ(job.ColorMode, TColorMode::TrueColor);
    OverrideHeicEncoderForTests(true);
    EXPECT_TRUE(BuildJob(options, 27, job, error)) << error;
    // nullopt ends the override, so later tests see the real encoder state.
    OverrideHeicEncoderForTests(std::nullopt);
}

// A folder of camera JPEG, transparent PNG and phone HEIC to each newer format: every file converts,
// upright, with its EXIF, profile and transparency, and the format's own decoder reads every new file.
TEST_F(BatchTest, MixedPhotosToTheNewerFormats)
{
    REQUIRE_PEERS("convert", "exiftool", "heif-enc", "dwebp", "avifdec", "djxl", "heif-convert");
    if (!test::MissingNewerCodec().empty())
        GTEST_SKIP() << "the " << test::MissingNewerCodec() << " codec has not landed";
    const test::TMixedPhotos photos = test::MakeMixedPhotos(Dir.Path().string());
    ASSERT_EQ(photos.Error, "");
    std::vector<std::string> formats = {"webp", "avif", "jxl"};
    // Index 27 is HEIC; it joins the list only where WhyUnavailable gives no reason.
    if (IEOutputFormat(27)->WhyUnavailable().empty())
        formats.push_back("heic");
    for (const std::string& format : formats) {
        SCOPED_TRACE(format);
        const std::string out = Dir.File("out-" + format);
        fs::create_directory(out);
        const Result r = RunBatch("--settings " + test::Quote(Settings) + " --format " + format + " --output " +
                                  test::Quote(out) + " " + test::Quote(photos.Jpeg) + " " + test::Quote(photos.Png) +
                                  " " + test::Quote(photos.Heic));
        ASSERT_EQ(r.code, 0) << r.output;
        for (const std::string& source : {photos.Jpeg, photos.Png, photos.Heic}) {
            // The output name is the source stem with the format's extension, one folder per
            // format.
            const std::string target = out + "/" + fs::path(source).stem().string() + "." + format;
            EXPECT_EQ(test::CheckConvertedPhoto(photos, source, target), "") << target;
        }
    }
    // The quality setting reaches the encoder: a lower WebP quality makes a smaller file.
    std::vector<uintmax_t> sizes;
    // The HEIC photo is converted to WebP at quality 20 and 95; each result lands in a folder of
    // its own.
    for (const char* quality : {"20", "95"}) {
        const std::string out = Dir.File(std::string("q") + quality);
        fs::create_directory(out);
        const Result r = RunBatch("--settings " + test::Quote(Settings) + " --format 24 --set WEBP.Quality=" +
                                  quality + " --output " + test::Quote(out) + " " + test::Quote(photos.Heic));
        ASSERT_EQ(r.code, 0) << r.output;
        sizes.push_back(fs::file_size(out + "/phone.webp"));
    }
    EXPECT_LT(sizes[0], sizes[1]);
    // Lossless keeps every pixel of the transparent PNG.
    for (const std::string format : {"webp", "jxl"}) {
        const std::string out = Dir.File("lossless-" + format);
        fs::create_directory(out);
        // Both Lossless overrides are given to both runs; each format reads only its own section.
        const Result r = RunBatch("--settings " + test::Quote(Settings) + " --format " + format +
                                  " --set WEBP.Lossless=1 --set JXL.Lossless=1 --output " + test::Quote(out) + " " +
                                  test::Quote(photos.Png));
        ASSERT_EQ(r.code, 0) << r.output;
        // The fourth argument true is the lossless case for the transparent PNG.
        EXPECT_EQ(test::CheckConvertedPhoto(photos, photos.Png, out + "/cutout." + format, true), "") << format;
    }
}

// A key in the settings file reaches the writer, and a --set override wins for one run without
// changing the file.
TEST_F(BatchTest, SettingsAndOverridesReachTheRun)
{
    // RLE from the settings file: the written BMP is compressed.
    test::WriteFileBytes(Settings, std::vector<uint8_t>({'[', 'B', 'M', 'P', ']', '\n', 'E', 'n', 'c', 'o', 'd', 'e',
                                                         '=', '1', '\n'}));
    // --color 256 makes an 8-bit palette BMP, the depth at which RLE8 compression applies.
    Result r = RunBatch(Common() + "--color 256 " + test::Quote(Dir.File("a.bmp")));
    ASSERT_EQ(r.code, 0) << r.output;
    std::vector<uint8_t> bmp = test::ReadFileBytes(Out + "/a.bmp");
    ASSERT_GT(bmp.size(), 34u);
    // Byte 30 is the compression field of the BMP info header, 14 bytes of file header plus 16
    // into the info header. 1 is RLE8 and 0 is none.
    EXPECT_EQ(bmp[30], 1);  // compression RLE8
    // An override for this run only.
    r = RunBatch(Common() + "--overwrite --set BMP.Encode=0 " + test::Quote(Dir.File("a.bmp")));
    ASSERT_EQ(r.code, 0) << r.output;
    bmp = test::ReadFileBytes(Out + "/a.bmp");
    EXPECT_EQ(bmp[30], 0);
    EXPECT_EQ(test::ReadFileBytes(Settings).size(), 15u);  // the file itself is unchanged
}

// --set values stay in the process: nothing is made in the temporary folder, so a killed run
// leaves nothing behind there. Every file made there during the run is seen by inotify; under
// ThreadSanitizer its runtime makes (and at once unlinks) a tsan.* scratch file there, not ours.
TEST_F(BatchTest, OverridesMakeNoTemporaryFiles)
{
    const std::string tmp = Dir.File("tmp");
    fs::create_directory(tmp);
    // Non-blocking, so the read loop below stops when the queue is empty rather than waiting.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, tmp.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    // Two overrides of the same key in different case: the second, 0, must win, as the BMP's byte
    // 30 checks below.
    const Result r = RunBatch(Common() + "--set BMP.Encode=1 --set bmp.encode=0 --color 256 " +
                                  test::Quote(Dir.File("a.bmp")),
                              "TMPDIR=" + test::Quote(tmp) + " ");
    ASSERT_EQ(r.code, 0) << r.output;
    std::vector<std::string> made;
    alignas(inotify_event) char events[4096];
    // Events are of variable length: each is an inotify_event header followed by len bytes of
    // name, and the cursor advances by both.
    for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;)
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            // An event without a name (len 0) is recorded as an empty string.
            const std::string name = event->len ? event->name : "";
            if (name.rfind("tsan.", 0) != 0)
                made.push_back(name);
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    close(watch);
    EXPECT_EQ(made, std::vector<std::string>()) << "files made in TMPDIR";
    EXPECT_EQ(test::ReadFileBytes(Out + "/a.bmp")[30], 0);  // the last override of a key wins
    // The settings file was never created, not even to hold the overrides.
    EXPECT_FALSE(fs::exists(Settings));
}

// A missing destination is made with its parents, as mkdir -p makes it; --no-create refuses, and
// a dry run makes nothing.
TEST_F(BatchTest, MissingDestinationIsMade)
{
    const std::string deep = Dir.File("new/deeper");
    Result r = RunBatch("--settings " + test::Quote(Settings) + " --format bmp --dry-run --output " +
                        test::Quote(deep) + " " + test::Quote(Dir.File("a.bmp")));
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_FALSE(fs::exists(Dir.File("new")));
    r = RunBatch("--settings " + test::Quote(Settings) + " --format bmp --no-create --output " + test::Quote(deep) +
                 " " + test::Quote(Dir.File("a.bmp")));
    EXPECT_EQ(r.code, 2) << r.output;
    EXPECT_FALSE(fs::exists(Dir.File("new")));
    r = RunBatch("--settings " + test::Quote(Settings) + " --format bmp --output " + test::Quote(deep) + " " +
                 test::Quote(Dir.File("a.bmp")));
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(fs::exists(deep + "/a.bmp"));
}

// The exit status says whether the user got every file asked for: a file skipped for any reason
// but an up-to-date new file under --skip-existing makes it 1, as a failed one does.
TEST_F(BatchTest, ExitStatusCountsFilesNotConverted)
{
    fs::create_directory(Dir.File("folder"));
    // A .png name whose bytes are not a PNG must be skipped, not trusted by its extension.
    test::WriteFileBytes(Dir.File("fake.png"), {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'});
    const std::string a = test::Quote(Dir.File("a.bmp"));
    const struct {
        const char* what;
        std::string args;
        int code;
    } cases[] = {
        {"every file converted", a, 0},
        {"an up-to-date new file left by --skip-existing", "--skip-existing " + a, 0},
        {"not a known image format", test::Quote(Dir.File("notes.txt")), 1},
        {"a known name with other content", test::Quote(Dir.File("fake.png")), 1},
        {"a file that is not there", test::Quote(Dir.File("missing.bmp")), 1},
        {"a folder without --recursive", test::Quote(Dir.File("folder")), 1},
        {"one of two not converted", a + " " + test::Quote(Dir.File("notes.txt")), 1},
        {"a dry run of an unknown file", "--dry-run " + test::Quote(Dir.File("notes.txt")), 1},
    };
    for (const auto& c : cases) {
        // --overwrite keeps the earlier cases' outputs from adding questions or renamed files.
        const Result r = RunBatch(Common() + "--overwrite " + c.args);
        EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.output;
    }
}

// --info must name the format of files written by other tools, read by content, since none of the
// names has an extension.
TEST_F(BatchTest, InfoNamesFormatsThatPeersWrite)
{
    REQUIRE_PEERS("convert");
    const std::string convert = test::PeerTool("convert");
    const std::string src = Dir.File("src.ppm");
    // One 40 x 30 gradient serves as the source of every peer file.
    ASSERT_EQ(test::Run(convert + " -size 40x30 gradient:red-blue -depth 8 " + test::Quote(src)), 0);
    struct Case {
        std::string magickArgs;  // options before the output name
        std::string output;      // ImageMagick's output spec
        std::string expected;
    };
    std::vector<Case> cases = {
        {"", "BMP3:x1", "Windows Bitmap"},
        {"", "GIF:x2", "CompuServe Bitmap"},
        {"", "JPEG:x3", "JPEG Bitmap"},
        {"", "PNG:x4", "Portable Network Graphics"},
        {"-endian LSB", "TIFF:x5", "TIFF Bitmap"},
        {"-endian MSB", "TIFF:x6", "TIFF Bitmap"},
        {"", "PCX:x7", "PaintBrush"},
        {"", "TGA:x8", "Targa Bitmap"},
        {"-compress none", "PBM:x9", "Portable Pixmap, GrayMap, BitMap"},
        {"-compress none", "PGM:x10", "Portable Pixmap, GrayMap, BitMap"},
        {"-compress none", "PPM:x11", "Portable Pixmap, GrayMap, BitMap"},
        {"", "PBM:x12", "Portable Pixmap, GrayMap, BitMap"},
        {"", "PGM:x13", "Portable Pixmap, GrayMap, BitMap"},
        {"", "PPM:x14", "Portable Pixmap, GrayMap, BitMap"},
        {"-resize 32x32!", "ICO:x15", "Windows Icon"},
    };
    std::string args;
    for (const Case& c : cases) {
        // ImageMagick reads the "FORMAT:" prefix as the output format; the prefix is kept and the
        // name after it becomes a path in the folder.
        ASSERT_EQ(test::Run(convert + " " + test::Quote(src) + " " + c.magickArgs + " " +
                            test::Quote(c.output.substr(0, c.output.find(':') + 1) + Dir.File(c.output.substr(c.output.find(':') + 1)))),
                  0)
            << c.output;
        args += " " + test::Quote(Dir.File(c.output.substr(c.output.find(':') + 1)));
    }
    // A cursor: the same directory with type 2.
    std::vector<uint8_t> cur = test::ReadFileBytes(Dir.File("x15"));
    ASSERT_GT(cur.size(), 22u);
    // Bytes 2 and 3 of an icon directory hold its type, 1 for icon and 2 for cursor; the rest of
    // the file stays the same.
    cur[2] = 2;
    test::WriteFileBytes(Dir.File("x16"), cur);
    cases.push_back({"", "x16", "Windows Cursor"});
    args += " " + test::Quote(Dir.File("x16"));
    const std::string opj = test::PeerTool("opj_compress");
    // The JPEG 2000 cases join only when opj_compress is installed; -n 3 sets three resolution
    // levels.
    if (!opj.empty()) {
        ASSERT_EQ(test::Run(opj + " -n 3 -i " + test::Quote(src) + " -o " + test::Quote(Dir.File("x17.jp2"))), 0);
        ASSERT_EQ(test::Run(opj + " -n 3 -i " + test::Quote(src) + " -o " + test::Quote(Dir.File("x18.j2k"))), 0);
        // The files lose their extensions so that detection must go by content.
        fs::rename(Dir.File("x17.jp2"), Dir.File("x17"));
        fs::rename(Dir.File("x18.j2k"), Dir.File("x18"));
        cases.push_back({"", "x17", "JPEG2000"});
        cases.push_back({"", "x18", "JPEG2000 Code Stream"});
        args += " " + test::Quote(Dir.File("x17")) + " " + test::Quote(Dir.File("x18"));
    }
    std::vector<uint8_t> noise(3000);
    uint32_t v = 12345;
    // A linear congruential generator with a fixed seed: the same 3000 bytes on every run, with no
    // recognisable header.
    for (auto& b : noise)
        b = static_cast<uint8_t>((v = v * 1103515245 + 12345) >> 24);
    test::WriteFileBytes(Dir.File("noise"), noise);
    args += " " + test::Quote(Dir.File("notes.txt")) + " " + test::Quote(Dir.File("noise"));

    const Result r = RunBatch("--info" + args);
    std::istringstream lines(r.output);
    std::string line;
    std::map<std::string, std::string> seen;
    // Each "path: description" line is keyed by file name; lines without ": " are ignored.
    while (std::getline(lines, line)) {
        const size_t colon = line.find(": ");
        if (colon != std::string::npos)
            seen[fs::path(line.substr(0, colon)).filename().string()] = line.substr(colon + 2);
    }
    for (const Case& c : cases) {
        const std::string name = c.output.substr(c.output.find(':') + 1);
        // Only the text before " (format" is compared, so further details on the line do not
        // matter.
        EXPECT_EQ(seen[name].substr(0, seen[name].find(" (format")), c.expected) << name << ": " << seen[name];
    }
    EXPECT_EQ(seen["notes.txt"], "unknown");
    EXPECT_EQ(seen["noise"], "unknown");
    // The BMP header is read too.
    EXPECT_NE(seen["x1"].find("40x30"), std::string::npos) << seen["x1"];
}

// Each --color mode changes the written pixels as it should: an exact dither pattern, colour
// counts, grey levels, and a palette that keeps few colours untouched.
TEST_F(BatchTest, ColourModesReachThePixels)
{
    // Each mode writes to a folder named after it, so earlier outputs are never overwritten.
    auto convertWith = [&](const std::string& color, const std::string& source, TIEBitmap& got) {
        const std::string out = Dir.File("out-" + color);
        fs::create_directory(out);
        const Result r = RunBatch("--settings " + test::Quote(Settings) + " --format bmp --color " + color +
                                  " --output " + test::Quote(out) + " " + test::Quote(source));
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_TRUE(test::LoadRgb(out + "/" + fs::path(source).filename().string(), got));
    };
    // Packs each pixel into one 24-bit value to count distinct colours.
    auto distinct = [](TIEBitmap& b) {
        std::set<uint32_t> colours;
        for (int y = 0; y < b.Height(); ++y)
            for (int x = 0; x < b.Width(); ++x) {
                const TIERGB c = b.PixelRgb(x, y);
                colours.insert(uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b);
            }
        return colours;
    };

    // A uniform mid-gray dithers to exactly the ordered pattern.
    TIEBitmap gray;
    ASSERT_TRUE(gray.Allocate(16, 16, TIEPixelFormat::Rgb24));
    gray.Fill(0x808080);
    {
        TImageIO io(&gray);
        io.SaveBmp(Dir.File("gray.bmp"));
    }
    TIEBitmap bw;
    convertWith("bw", Dir.File("gray.bmp"), bw);
    ASSERT_EQ(bw.Width(), 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            // Ordered dithering of flat mid-grey: white where the matrix entry at (x mod 8, y mod
            // 8) is below 128 / 4 = 32, black elsewhere.
            const TIERGB want = DitherMatrix8[x % 8][y % 8] < 128 / 4 ? TIERGB{255, 255, 255} : TIERGB{0, 0, 0};
            ASSERT_EQ(bw.PixelRgb(x, y), want) << x << "," << y;
        }

    // A photograph-like picture.
    TIEBitmap photo;
    test::MakeTestImage(photo, 120, 90, 7);
    {
        TImageIO io(&photo);
        io.SaveBmp(Dir.File("photo.bmp"));
    }
    TIEBitmap c16, c256, g, kept;
    convertWith("16", Dir.File("photo.bmp"), c16);
    // 16 and 256 colours are upper bounds; more than 16 for 256 shows the larger palette was used.
    EXPECT_LE(distinct(c16).size(), 16u);
    convertWith("256", Dir.File("photo.bmp"), c256);
    EXPECT_LE(distinct(c256).size(), 256u);
    EXPECT_GT(distinct(c256).size(), 16u);
    convertWith("gray", Dir.File("photo.bmp"), g);
    // Every grey pixel has three equal channels at GrayLevel of the source pixel.
    for (int y = 0; y < photo.Height(); ++y)
        for (int x = 0; x < photo.Width(); ++x) {
            const TIERGB p = g.PixelRgb(x, y);
            const int want = GrayLevel(photo.PixelRgb(x, y));
            ASSERT_TRUE(p.r == want && p.g == want && p.b == want) << x << "," << y;
        }

    // 200 colours survive a reduction to 256 untouched.
    TIEBitmap few;
    ASSERT_TRUE(few.Allocate(20, 10, TIEPixelFormat::Rgb24));
    // Red x * 12 is distinct for each of the 20 columns and green y * 25 for each of the 10 rows,
    // so all 200 pixels differ: 200 colours, within 256.
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) {
            uint8_t* p = few.RowPointer(y) + 3 * x;
            p[0] = static_cast<uint8_t>(x * 12);
            p[1] = static_cast<uint8_t>(y * 25);
            p[2] = static_cast<uint8_t>(x * 7 + y * 3);
        }
    {
        TImageIO io(&few);
        io.SaveBmp(Dir.File("few.bmp"));
    }
    convertWith("256", Dir.File("few.bmp"), kept);
    // The palette reduction must keep every one of the 200 colours exactly.
    EXPECT_EQ(test::ComparePixels(kept, few), "");
}

// A sideways phone picture (EXIF orientation 6) comes out upright unless --no-auto-orient is given.
TEST_F(BatchTest, NoAutoOrientKeepsStoredPixels)
{
    const std::string phone = Dir.File("phone.jpg");
    test::WriteOrientedJpeg(phone, 30, 10, 6);
    for (const bool upright : {true, false}) {
        SCOPED_TRACE(upright ? "auto-orient" : "--no-auto-orient");
        const std::string args = "--settings " + test::Quote(Settings) + " --format png --overwrite --output " +
                                 test::Quote(Out) + (upright ? " " : " --no-auto-orient ") + test::Quote(phone);
        const Result r = RunBatch(args);
        ASSERT_EQ(r.code, 0) << r.output;
        TIEBitmap out;
        ASSERT_TRUE(test::LoadRgb(Out + "/phone.png", out));
        EXPECT_EQ(out.Width(), upright ? 10 : 30);
        EXPECT_EQ(out.Height(), upright ? 30 : 10);
    }
}

// Where the output format has no alpha, --flatten blends onto --background; without it the colours
// stay; a GIF keeps its transparency instead.
TEST_F(BatchTest, FlattenBlendsOntoTheBackgroundWhereTheFormatHasNoAlpha)
{
    // Red with alpha 255, 128 and 0 in three column bands.
    TIEBitmap clip;
    test::MakeRgb(clip, 12, 4, [](int, int) { return TIERGB{0, 0, 255}; });
    TIEBitmap& a = clip.AlphaPlane();
    // x / 4 gives three bands four columns wide: columns 0 to 3 are opaque, 4 to 7 half, 8 to 11
    // fully transparent.
    const uint8_t bands[3] = {255, 128, 0};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 12; ++x)
            a.RowPointer(y)[x] = bands[x / 4];
    TImageIO io(&clip);
    io.SavePng(Dir.File("clip.png"));
    ASSERT_FALSE(io.AbortFlag);

    struct Case {
        const char* name;
        std::string args, written;
        TIERGB bands[3];  // what each band becomes (where it is shown)
        uint8_t alpha[3];
    } cases[] = {
        {"flattened onto blue", "--format bmp --flatten --background '#0000FF'", "a/clip.bmp",
         {{0, 0, 255}, {127, 0, 128}, {255, 0, 0}}, {255, 255, 255}},
        {"without --flatten the colours stay", "--format bmp --background '#0000FF'", "b/clip.bmp",
         {{0, 0, 255}, {0, 0, 255}, {0, 0, 255}}, {255, 255, 255}},
        {"a GIF keeps its transparency", "--format gif --flatten --background '#0000FF'", "c/clip.gif",
         {{0, 0, 255}, {0, 0, 255}, {0, 0, 255}}, {255, 255, 0}},
    };
    // The first character of written ("a", "b", "c") names the case's own folder in Out.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = Out + "/" + c.written.substr(0, 1);
        fs::create_directory(folder);
        const Result r = RunBatch("--settings " + test::Quote(Settings) + " " + c.args + " --output " +
                                  test::Quote(folder) + " " + test::Quote(Dir.File("clip.png")));
        ASSERT_EQ(r.code, 0) << r.output;
        TIEBitmap back;
        TImageIO in(&back);
        in.LoadImage(Out + "/" + c.written);
        ASSERT_FALSE(in.AbortFlag);
        // Samples column band * 4 + 1, row 2, inside each band. The colour is checked only where
        // the result shows it; a file without alpha counts as 255.
        for (int band = 0; band < 3; ++band) {
            if (c.alpha[band] != 0) {
                EXPECT_EQ(test::RgbText(back.PixelRgb(band * 4 + 1, 2)), test::RgbText(c.bands[band])) << band;
            }
            EXPECT_EQ(back.HasAlphaPlane() ? back.AlphaPlane().RowPointer(2)[band * 4 + 1] : 255, c.alpha[band]);
        }
    }
}

// Files cut in half by another tool fail with code 1; the report gives reason_code "truncated",
// --delete keeps the source unchanged, and nothing is written.
TEST_F(BatchTest, TruncatedFilesFailAndAreKept)
{
    REQUIRE_PEERS("convert");
    TIEBitmap picture;
    test::MakeTestImage(picture, 160, 120, 9);
    test::WritePpm(picture, Dir.File("src.ppm"));
    const std::string convert = test::PeerTool("convert");
    const struct {
        const char* name;
        const char* options; // ImageMagick options before the output name
    } files[] = { { "cut.jpg", "-quality 90" }, { "cut.png", "" }, { "cut.gif", "" }, { "cut.tif", "-compress lzw" },
        { "cut.bmp", "-type truecolor" } };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string path = Dir.File(f.name);
        ASSERT_EQ(
            test::Run(convert + " " + test::Quote(Dir.File("src.ppm")) + " " + f.options + " " + test::Quote(path)), 0);
        const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
        // Half the bytes: the header survives, the image data does not.
        const std::vector<uint8_t> half(bytes.begin(), bytes.begin() + long(bytes.size() / 2));
        test::WriteFileBytes(path, half);
        const std::string report = Dir.File("report.json");
        const Result r = RunBatch(Common() + "--delete --report " + test::Quote(report) + " " + test::Quote(path));
        EXPECT_EQ(r.code, 1) << r.output;
        // Files cut by another tool are called what they are, in the library's words where it has any.
        EXPECT_NE(r.output.find("failed " + path + ": "), std::string::npos) << r.output;
        const std::vector<uint8_t> json = test::ReadFileBytes(report);
        EXPECT_NE(std::string(json.begin(), json.end()).find("\"reason_code\":\"truncated\""), std::string::npos)
            << r.output;
        EXPECT_EQ(test::ReadFileBytes(path), half);
        EXPECT_TRUE(fs::is_empty(Out)) << "something was written";
    }
}

// Several jobs write what one job writes: the same bytes under the same names, with the same lines
// and report, on a list with name clashes, an answered overwrite question, skipped and failed files.
TEST_F(BatchTest, JobsWriteWhatOneJobWrites)
{
    REQUIRE_PEERS("convert");
    const std::string magick = test::PeerTool("convert");
    for (const auto& [name, how] : std::vector<std::pair<std::string, std::string>> {
             { "big.jpg", "-size 2400x1600 gradient:navy-orange" }, // slow, first: later files finish before it
             { "logo.png", "-size 64x48 gradient:red-blue" },
             { "logo.gif", "-size 48x64 pattern:checkerboard" }, // same new name as logo.png
             { "photo.tif", "-size 80x60 plasma:fractal -seed 4" },
             { "cut.jpg", "-size 300x200 gradient:white-green" } }) {
        ASSERT_EQ(test::Run(test::Quote(magick) + " " + how + " " + test::Quote(Dir.File(name))), 0) << name;
    }
    // A third of the JPEG: its read fails.
    fs::resize_file(Dir.File("cut.jpg"), fs::file_size(Dir.File("cut.jpg")) / 3); // fails
    std::string files;
    for (const char* name : { "big.jpg", "logo.png", "cut.jpg", "missing.bmp", "logo.gif", "notes.txt", "photo.tif" })
        files += test::Quote(Dir.File(name)) + " ";
    // What is compared between runs: the printed lines, the report without timings, and every
    // output file by name and bytes.
    struct Outcome {
        std::string Lines, Report;
        std::map<std::string, std::vector<uint8_t>> Files;
    };
    const auto runWith = [&](const std::string& jobs) {
        const std::string out = Dir.File("out-" + jobs);
        fs::create_directory(out);
        // An existing photo.jpg makes photo.tif ask; --answer no keeps "old" and writes
        // photo~1.jpg.
        test::WriteFileBytes(out + "/photo.jpg", { 'o', 'l', 'd' }); // asks the question; "no" makes photo~1.jpg
        const std::string report = Dir.File("report-" + jobs + ".json");
        Result r = RunBatch("--settings " + test::Quote(Settings) + " --format jpg --output " + test::Quote(out)
            + " --answer no --jobs " + jobs + " --report " + test::Quote(report) + " " + files);
        EXPECT_EQ(r.code, 1) << r.output; // cut.jpg failed
        Outcome o;
        // Replaces each run's own output folder with "OUT", so the texts of runs into different
        // folders compare equal.
        const auto same = [&](std::string text) {
            for (size_t at; (at = text.find(out)) != std::string::npos;)
                text.replace(at, out.size(), "OUT");
            return text;
        };
        o.Lines = same(r.output);
        const std::vector<uint8_t> bytes = test::ReadFileBytes(report);
        std::istringstream lines(same(std::string(bytes.begin(), bytes.end())));
        for (std::string line; std::getline(lines, line);)
            o.Report += line.substr(0, line.find("\"milliseconds\"")) + "\n";
        for (const auto& e : fs::directory_iterator(out))
            o.Files[e.path().filename().string()] = test::ReadFileBytes(e.path().string());
        return o;
    };
    const Outcome one = runWith("1");
    std::vector<std::string> names;
    for (const auto& [name, bytes] : one.Files)
        names.push_back(name);
    // logo.png and logo.gif both map to logo.jpg, so one takes logo~1.jpg. The map sorts by name
    // and '.' sorts before '~'. photo.jpg is the old file, kept.
    EXPECT_EQ(names, (std::vector<std::string> { "big.jpg", "logo.jpg", "logo~1.jpg", "photo.jpg", "photo~1.jpg" }));
    // big, both logos and photo convert (4); missing.bmp and notes.txt are skipped (2); cut.jpg
    // fails (1).
    EXPECT_NE(one.Lines.find("4 converted, 2 skipped, 1 failed"), std::string::npos) << one.Lines;
    const Outcome two = runWith("2");
    EXPECT_EQ(two.Lines, one.Lines);
    EXPECT_EQ(two.Report, one.Report);
    // The map compares names and bytes, so the same file must get the same name whichever job
    // finishes first.
    EXPECT_TRUE(two.Files == one.Files);
}

// The modes by their options: a photo stored sideways gets its long edge from its upright shape, a
// small one is not enlarged unless asked, and fill and pad give the box.
TEST_F(BatchTest, ResizeModesSizeTheUprightPicture)
{
    test::WriteOrientedJpeg(Dir.File("sideways.jpg"), 300, 200, 6); // upright 200 x 300
    const struct {
        const char* args;
        int width, height;
    } cases[] = {
        { "--long-edge 150", 100, 150 },
        { "--short-edge 150", 150, 225 },
        { "--long-edge 600", 200, 300 },
        { "--long-edge 600 --enlarge", 400, 600 },
        { "--fit 100x100", 67, 100 },
        { "--fill 100x100 --gravity south", 100, 100 },
        { "--fill 400x400", 200, 300 },
        { "--pad 400x400 --background '#102030'", 400, 400 },
    };
    for (const auto& c : cases) {
        // Out is removed before each case; the run makes it again, as missing destinations are
        // made.
        fs::remove_all(Out);
        const Result r = RunBatch(Common() + c.args + " " + test::Quote(Dir.File("sideways.jpg")));
        ASSERT_EQ(r.code, 0) << c.args << "\n" << r.output;
        TIEBitmap got;
        ASSERT_TRUE(test::LoadRgb(Out + "/sideways.bmp", got)) << c.args;
        EXPECT_EQ(got.Width(), c.width) << c.args;
        EXPECT_EQ(got.Height(), c.height) << c.args;
    }
    // The last case's file is the padded one; its corner is background #102030.
    TIEBitmap padded;
    ASSERT_TRUE(test::LoadRgb(Out + "/sideways.bmp", padded));
    EXPECT_EQ(test::RgbText(test::RgbAt(padded, 0, 0)), test::RgbText(test::Rgb8(0x10, 0x20, 0x30)));
}

// --info tells the orientation, the profile by its own name and which metadata blocks a file holds,
// as exiftool put them there.
TEST_F(BatchTest, InfoTellsOrientationProfileAndMetadata)
{
    REQUIRE_PEERS("convert", "exiftool");
    const std::string icc = Dir.File("p.icc"), tagged = Dir.File("tagged.jpg"), bare = Dir.File("bare.png");
    test::WriteFileBytes(icc, test::MakeIccProfile("Pixmill Info RGB"));
    ASSERT_EQ(test::Run(test::PeerTool("convert") + " -size 40x30 gradient:red-blue -profile " + test::Quote(icc) + " "
                  + test::Quote(tagged)),
        0);
    ASSERT_EQ(test::Run(test::PeerTool("exiftool") + " -q -overwrite_original -n -Orientation=6 -XMP-dc:Title=Pier "
                  + "-IPTC:Keywords=harbour " + test::Quote(tagged)),
        0);
    ASSERT_EQ(test::Run(test::PeerTool("convert") + " -size 40x30 gradient:red-blue " + test::Quote(bare)), 0);
    const Result r = RunBatch("--info " + test::Quote(tagged) + " " + test::Quote(bare));
    ASSERT_EQ(r.code, 0) << r.output;
    // The output is split at the second file's path, so each half holds only one file's lines.
    const size_t split = r.output.find(bare + ":");
    ASSERT_NE(split, std::string::npos) << r.output;
    const std::string first = r.output.substr(0, split), second = r.output.substr(split);
    for (const char* part : { "orientation 6", "ICC profile \"Pixmill Info RGB\"", "metadata: EXIF XMP IPTC" })
        EXPECT_NE(first.find(part), std::string::npos) << part << "\n" << first;
    EXPECT_NE(second.find("orientation 1"), std::string::npos) << second;
    EXPECT_EQ(second.find("ICC profile"), std::string::npos) << second;
    EXPECT_NE(second.find("metadata: none"), std::string::npos) << second;

    // Beyond JPEG, the blocks are found where each format keeps them.
    for (const char* ext : { "png", "tif", "webp" }) {
        const std::string file = Dir.File(std::string("tagged.") + ext);
        ASSERT_EQ(test::Run(test::PeerTool("convert") + " -size 40x30 gradient:red-blue " + test::Quote(file)), 0);
        ASSERT_EQ(test::Run(test::PeerTool("exiftool") + " -q -overwrite_original -XMP-dc:Title=Pier -EXIF:Artist=Ann "
                      + test::Quote(file)),
            0);
        const Result info = RunBatch("--info " + test::Quote(file));
        EXPECT_NE(info.output.find("metadata: EXIF XMP"), std::string::npos) << info.output;
    }
}

// --strip reaches the run: the location goes under "location", everything under "all", nothing by
// default; exiftool reads what the new files hold.
TEST_F(BatchTest, StripChoosesWhatMetadataTheNewFilesKeep)
{
    REQUIRE_PEERS("convert", "exiftool");
    const std::string photo = Dir.File("gps.jpg");
    ASSERT_EQ(test::Run(test::PeerTool("convert") + " -size 40x30 gradient:red-blue " + test::Quote(photo)), 0);
    ASSERT_EQ(test::Run(test::PeerTool("exiftool") + " -q -overwrite_original -n -GPSLatitude=48.85 "
                  + "-GPSLatitudeRef=N -DateTimeOriginal=\"2026:05:01 10:00:00\" " + test::Quote(photo)),
        0);
    const struct {
        const char* strip;
        bool gps, date;
    } cases[] = { { "", true, true }, { "--strip none", true, true }, { "--strip location", false, true },
        { "--strip all", false, false } };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strip);
        // A folder per case, so each run writes gps.png fresh.
        const std::string out = Dir.File("strip" + std::to_string(n++));
        fs::create_directory(out);
        const Result r = RunBatch("--settings " + test::Quote(Settings) + " --format png " + c.strip + " --output "
            + test::Quote(out) + " " + test::Quote(photo));
        ASSERT_EQ(r.code, 0) << r.output;
        std::string tags;
        test::Run(test::PeerTool("exiftool") + " -s -GPSLatitude -DateTimeOriginal " + test::Quote(out + "/gps.png"),
            &tags);
        EXPECT_EQ(tags.find("GPSLatitude") != std::string::npos, c.gps) << tags;
        EXPECT_EQ(tags.find("DateTimeOriginal") != std::string::npos, c.date) << tags;
    }
    // An unknown --strip value is refused with code 2.
    EXPECT_EQ(RunBatch("--strip gps " + test::Quote(photo)).code, 2);
}

namespace {

// A field of the first report line that has it, as written ("\"WEBP.Quality=72\"", "null").
std::string ReportField(const std::string& reportPath, const std::string& field)
{
    const std::vector<uint8_t> bytes = test::ReadFileBytes(reportPath);
    const std::string text(bytes.begin(), bytes.end());
    const std::string key = "\"" + field + "\":";
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return "(none)";
    const size_t start = at + key.size();
    return text.substr(start, text.find_first_of(",}", start) - start);
}

} // namespace

// --max-size: the quality chosen is the highest whose file fits, and the file written is exactly
// the run's own encode at that quality; a target nothing meets is written at the lowest quality and
// said so.
TEST_F(BatchTest, SizeTargetChoosesTheHighestQualityThatFits)
{
    if (!test::MissingNewerCodec().empty())
        GTEST_SKIP() << "the " << test::MissingNewerCodec() << " codec has not landed";
    const std::string photo = Dir.File("photo.bmp");
    WriteBmp(photo, 200, 150);
    const char* formats[] = { "jpg", "webp", "avif", "jxl" };
    for (const char* ext : formats) {
        SCOPED_TRACE(ext);
        const TIEOutputFormat& format = *IEOutputFormatNamed(ext);
        // format.Quality names the key that sets quality; its Min and Max bound the search.
        const TFormatKey& key = *format.Key(format.Quality.Name);
        const std::string setting = format.Section + "." + key.Name + "=";
        // A step up in quality, whichever way the key runs.
        const int up = format.Quality.Descending ? -1 : 1;
        // Integer midpoint of the key's range; its file size becomes the target, so some quality
        // surely fits.
        const int middle = (key.Min + key.Max) / 2;
        const auto convert = [&](const std::string& options, const std::string& name) {
            const std::string out = Dir.File(name);
            fs::create_directory(out);
            const Result r
                = RunBatch("--settings " + test::Quote(Settings) + " --format " + ext + " --output " + test::Quote(out)
                    + " --report " + test::Quote(out + ".json") + " " + options + " " + test::Quote(photo));
            EXPECT_EQ(r.code, 0) << r.output;
            return out + "/photo." + ext;
        };
        // The target: what the middle quality makes, so that the answer lies inside the range.
        const int64_t target = int64_t(fs::file_size(convert("--set " + setting + std::to_string(middle), "middle")));
        const std::string sized = convert("--max-size " + std::to_string(target), "sized");
        EXPECT_LE(int64_t(fs::file_size(sized)), target);
        const std::string quality = ReportField(Dir.File("sized.json"), "quality");
        ASSERT_EQ(quality.rfind("\"" + setting, 0), 0u) << quality;
        // The report holds "\"SECTION.Key=N\"": skipping the opening quote and setting leaves N",
        // which stoi reads up to the quote.
        const int chosen = std::stoi(quality.substr(setting.size() + 1));
        // A run at the chosen quality must give the same bytes, so the sized file is a plain
        // encode at that quality.
        EXPECT_TRUE(test::ReadFileBytes(convert("--set " + setting + std::to_string(chosen), "same"))
            == test::ReadFileBytes(sized))
            << "the file written is not the run's encode at the quality reported";
        // If the best end of the range fit, there is no step up to test, so the test stops here.
        ASSERT_NE(chosen, format.Quality.Descending ? key.Min : key.Max) << "the best quality fit: no step up to try";
        // One step better must exceed the target, so the chosen quality is the highest that fits.
        EXPECT_GT(int64_t(fs::file_size(convert("--set " + setting + std::to_string(chosen + up), "up"))), target)
            << "one step up fits too";

        // 100 bytes hold no picture: the lowest quality is written and reported.
        const std::string missed = convert("--max-size 100", "missed");
        EXPECT_TRUE(fs::exists(missed));
        EXPECT_EQ(ReportField(Dir.File("missed.json"), "reason_code"), "\"size_target_missed\"");
        // The lowest quality, Max for a descending key and Min otherwise, is written and reported.
        EXPECT_EQ(ReportField(Dir.File("missed.json"), "quality"),
            "\"" + setting + std::to_string(format.Quality.Descending ? key.Max : key.Min) + "\"");
        // Cleans up so the next format reuses the same folder and report names.
        for (const char* name : { "middle", "sized", "same", "up", "missed" }) {
            fs::remove_all(Dir.File(name));
            fs::remove(Dir.File(std::string(name) + ".json"));
        }
    }
    // Formats without a quality setting refuse a size target, naming the format; so does a size
    // that is no size.
    Result r = RunBatch("--settings " + test::Quote(Settings) + " --format png --max-size 200K --output "
        + test::Quote(Out) + " " + test::Quote(photo));
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.output.find("PNG"), std::string::npos) << r.output;
    // "20X" has no known size suffix; the error names --max-size and nothing reaches Out.
    r = RunBatch("--settings " + test::Quote(Settings) + " --format jpg --max-size 20X --output " + test::Quote(Out)
        + " " + test::Quote(photo));
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.output.find("--max-size"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::is_empty(Out));
}

// --not-larger: in the original's format the original is copied byte for byte under the new name;
// in another format the larger file is kept or dropped as asked, and reported either way.
TEST_F(BatchTest, NotLargerCopiesKeepsOrDrops)
{
    // A small, strongly compressed JPEG: at quality 100, or as a PNG, it grows.
    TIEBitmap b;
    test::MakeTestImage(b, 160, 120);
    TImageIO io(&b);
    // Quality 20 makes a small source, which grows when written again at top quality or as a PNG.
    io.Params.JpegQuality = 20;
    const std::string source = Dir.File("small.jpeg");
    io.SaveJpeg(source);
    const std::vector<uint8_t> original = test::ReadFileBytes(source);
    const struct {
        const char* options;
        const char* target; // "" when nothing may be written
        int code;
        const char* reasonCode;
    } cases[] = {
        // Without --not-larger the file grows: what the cases below guard against.
        { "--format jpg --set JPEG.Compress=0", "small.jpg", 0, "\"\"" },
        { "--format jpg --set JPEG.Compress=0 --not-larger", "small.jpg", 0, "\"original_copied\"" },
        { "--format png --not-larger", "small.png", 0, "\"larger_kept\"" },
        { "--format png --not-larger keep", "small.png", 0, "\"larger_kept\"" },
        { "--format png --not-larger drop", "", 0, "\"larger_dropped\"" },
    };
    // Out is removed each time, so a case that writes nothing leaves Out missing or empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        fs::remove_all(Out);
        const std::string report = Dir.File("report.json");
        const Result r = RunBatch("--settings " + test::Quote(Settings) + " --output " + test::Quote(Out) + " --report "
            + test::Quote(report) + " " + c.options + " " + test::Quote(source));
        EXPECT_EQ(r.code, c.code) << r.output;
        EXPECT_EQ(ReportField(report, "reason_code"), c.reasonCode) << r.output;
        // An empty target means nothing is written; the line names the source and says the file
        // would be larger.
        if (!*c.target) {
            EXPECT_TRUE(!fs::exists(Out) || fs::is_empty(Out));
            EXPECT_NE(r.output.find("skipped " + source + ": the new file would be larger"), std::string::npos)
                << r.output;
            continue;
        }
        const std::string target = Out + "/" + c.target;
        ASSERT_TRUE(fs::exists(target)) << r.output;
        const std::string why = ReportField(report, "reason_code");
        // original_copied means the source bytes, unchanged, under the new name; the other cases
        // keep a file larger than the original.
        if (why == "\"original_copied\"")
            EXPECT_EQ(test::ReadFileBytes(target), original);
        else
            EXPECT_GT(fs::file_size(target), original.size());
    }
}
