#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "engine/conversionrun.h"
#include "engine/settingsfile.h"
#include "imaging/io/imageio.h"
#include "support/metadatafixture.h"
#include "support/testsupport.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>

using namespace pixmill;
namespace fs = std::filesystem;

namespace {

void WriteBmp(const std::string& path, int width, int height, uint32_t seed = 1)
{
    TIEBitmap b;
    test::MakeTestImage(b, width, height, seed);
    TImageIO io(&b);
    io.SaveBmp(path);
    ASSERT_FALSE(io.AbortFlag);
}

TConversionJob BmpJob(const std::string& out)
{
    TConversionJob job;
    job.FormatIndex = 20;  // BMP
    job.ColorMode = 6;     // true colour
    job.OutputFolder = out;
    return job;
}

void RunAll(TConversionRun& run)
{
    while (run.Tick()) {
    }
}

// Files in a folder, hidden temporaries included.
std::vector<std::string> Listing(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(JobSettings, DefaultsAndClamps)
{
    test::TempDir dir;
    struct {
        const char* what;
        std::vector<std::array<const char*, 3>> keys;
        std::function<void(const TFormatSettings&)> check;
    } cases[] = {
        {"no file: defaults", {}, [](const TFormatSettings& s) {
             EXPECT_EQ(s.GifVersion, 89);
             EXPECT_EQ(s.JpegCompression, 10);
             EXPECT_EQ(s.JpegSmoothing, 10);
             EXPECT_EQ(s.J2kCompression, 75);
             EXPECT_EQ(s.PcxVersion, 5);
             EXPECT_EQ(s.PngCompression, 5);
             EXPECT_EQ(s.TgaRle, 1);
             EXPECT_EQ(s.BmpHeader, 'W');
         }},
        {"JPEG 2000 compress without Lossy is ignored", {{"JPEG2000", "Compress", "40"}},
         [](const TFormatSettings& s) { EXPECT_EQ(s.J2kCompression, 75); }},
        {"lossless", {{"JPEG2000", "Lossy", "0"}, {"JPEG2000", "Compress", "40"}},
         [](const TFormatSettings& s) { EXPECT_EQ(s.J2kCompression, 0); }},
        {"lossy with a high compress", {{"JPEG2000", "Lossy", "1"}, {"JPEG2000", "Compress", "150"}},
         [](const TFormatSettings& s) { EXPECT_EQ(s.J2kCompression, 99); }},
        {"clamps", {{"PNG", "Compression", "12"}, {"TIFF", "Compress", "9"}, {"TGA", "Compress", "3"},
                    {"BMP", "Encode", "2"}, {"DIB", "Encode", "0x7"}},
         [](const TFormatSettings& s) {
             EXPECT_EQ(s.PngCompression, 9);
             EXPECT_EQ(s.TiffCompression, 5);
             EXPECT_EQ(s.TgaRle, 1);
             EXPECT_EQ(s.BmpRle, 1);
             EXPECT_EQ(s.DibRle, 1);
         }},
        {"exact texts", {{"BMP", "Format", "o"}, {"DIB", "Format", "O"}, {"GIF", "Version", "87"},
                         {"GIF", "Interlaced", "yes"}, {"TIFF", "Color", "1"}},
         [](const TFormatSettings& s) {
             EXPECT_EQ(s.BmpHeader, 'W');
             EXPECT_EQ(s.DibHeader, 'O');
             EXPECT_EQ(s.GifVersion, 87);
             EXPECT_FALSE(s.GifInterlaced);
             EXPECT_TRUE(s.TiffCmyk);
         }},
        {"not a number keeps the default", {{"JPEG", "Compress", "abc"}},
         [](const TFormatSettings& s) { EXPECT_EQ(s.JpegCompression, 10); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = dir.File("s" + std::to_string(n++) + ".ini");
        TSettingsFile file(path);
        for (const auto& k : c.keys)
            file.WriteString(k[0], k[1], k[2]);
        SCOPED_TRACE(c.what);
        c.check(LoadFormatSettings(file));
    }
}

TEST(ConversionRun, UniqueNames)
{
    test::TempDir dir;
    const std::string target = dir.File("web_photo.png");
    EXPECT_EQ(MakeUniqueName(target), dir.File("web_photo~1.png"));
    test::WriteFileBytes(dir.File("web_photo~1.png"), {1});
    test::WriteFileBytes(dir.File("web_photo~2.png"), {1});
    EXPECT_EQ(MakeUniqueName(target), dir.File("web_photo~3.png"));
    EXPECT_EQ(MakeUniqueName(dir.File("noext")), dir.File("noext~1"));
}

TEST(ConversionRun, SkipsWhatItCannotReadAndNamesTheTarget)
{
    test::TempDir in, out;
    WriteBmp(in.File("scan.tiff.bmp"), 8, 8);
    WriteBmp(in.File("disguised.jif"), 8, 8);  // content is fine, but .jif is not read
    test::WriteFileBytes(in.File("notes.txt"), {'h', 'i', '\n'});
    TConversionJob job = BmpJob(out.Path().string());
    job.NamePrefix = "web_";
    job.DeleteOriginals = true;
    TConversionRun run(job, {in.File("scan.tiff.bmp"), in.File("missing.bmp"), in.File("notes.txt"),
                             in.File("disguised.jif")});
    std::vector<int> positions;
    run.OnPosition = [&](int p) { positions.push_back(p); };
    RunAll(run);
    ASSERT_EQ(run.Results().size(), 4u);
    EXPECT_EQ(run.Results()[0].Result, TFileResult::Outcome::Converted);
    EXPECT_EQ(run.Results()[0].Target, out.File("web_scan.tiff.bmp"));
    EXPECT_TRUE(run.Results()[0].SourceDeleted);
    EXPECT_EQ(run.Results()[1].Reason, "file not found");
    EXPECT_EQ(run.Results()[2].Reason, "not a known image format");
    EXPECT_EQ(run.Results()[3].Result, TFileResult::Outcome::Skipped);
    EXPECT_TRUE(fs::exists(in.File("disguised.jif")));  // kept even with delete on
    EXPECT_TRUE(fs::exists(in.File("notes.txt")));
    EXPECT_EQ(positions, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_FALSE(run.Tick());
}

TEST(ConversionRun, AsksOnceThenRenamesOrOverwrites)
{
    for (bool answer : {false, true}) {
        test::TempDir a, b, c, out;
        WriteBmp(a.File("pic.bmp"), 4, 4, 1);
        WriteBmp(b.File("pic.bmp"), 4, 4, 2);
        WriteBmp(c.File("pic.bmp"), 4, 4, 3);
        test::WriteFileBytes(out.File("pic.bmp"), {'o', 'l', 'd'});
        TConversionRun run(BmpJob(out.Path().string()), {a.File("pic.bmp"), b.File("pic.bmp"), c.File("pic.bmp")});
        int asked = 0;
        run.AskOverwrite = [&](const std::string& name) {
            EXPECT_EQ(name, "pic.bmp");
            ++asked;
            return answer;
        };
        RunAll(run);
        EXPECT_EQ(asked, 1);
        if (answer) {
            EXPECT_EQ(Listing(out.Path().string()), (std::vector<std::string>{"pic.bmp"}));
        } else {
            EXPECT_EQ(Listing(out.Path().string()),
                      (std::vector<std::string>{"pic.bmp", "pic~1.bmp", "pic~2.bmp", "pic~3.bmp"}));
            EXPECT_EQ(test::ReadFileBytes(out.File("pic.bmp")), (std::vector<uint8_t>{'o', 'l', 'd'}));
        }
    }
}

TEST(ConversionRun, ConvertingAFileOntoItselfKeepsIt)
{
    test::TempDir dir;
    WriteBmp(dir.File("a.bmp"), 6, 6);
    TConversionJob job = BmpJob(dir.Path().string());
    job.Overwrite = true;
    job.DeleteOriginals = true;
    TConversionRun run(job, {dir.File("a.bmp")});
    RunAll(run);
    ASSERT_EQ(run.Count(TFileResult::Outcome::Converted), 1);
    EXPECT_FALSE(run.Results()[0].SourceDeleted);
    TIEBitmap back;
    EXPECT_TRUE(test::LoadRgb(dir.File("a.bmp"), back));
    EXPECT_EQ(Listing(dir.Path().string()), (std::vector<std::string>{"a.bmp"}));
}

TEST(ConversionRun, AFailedWriteKeepsSourceAndTargetAndLeavesNoPartialFile)
{
    test::TempDir in, out;
    WriteBmp(in.File("a.bmp"), 64, 64);
    test::WriteFileBytes(out.File("a.bmp"), {'o', 'l', 'd'});
    TConversionJob job = BmpJob(out.Path().string());
    job.Overwrite = true;
    job.DeleteOriginals = true;
    TConversionRun run(job, {in.File("a.bmp")});
    {
        // A file size limit makes the write fail half-way, as a full disk would.
        test::FileSizeLimit limit(1024);
        RunAll(run);
    }
    ASSERT_EQ(run.Count(TFileResult::Outcome::Failed), 1);
    EXPECT_TRUE(fs::exists(in.File("a.bmp")));
    EXPECT_EQ(test::ReadFileBytes(out.File("a.bmp")), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(Listing(out.Path().string()), (std::vector<std::string>{"a.bmp"}));

    // A destination that is not a folder at all.
    TConversionJob bad = BmpJob("/dev/null/");
    bad.DeleteOriginals = true;
    TConversionRun run2(bad, {in.File("a.bmp")});
    RunAll(run2);
    EXPECT_EQ(run2.Count(TFileResult::Outcome::Failed), 1);
    EXPECT_TRUE(fs::exists(in.File("a.bmp")));
}

// Descriptors of this process that lead into a folder (an unnamed new file shows as "dir/#123 (deleted)").
std::vector<std::string> OpenFilesIn(const std::string& dir)
{
    std::vector<std::string> open;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(e.path(), ec).string();
        if (!ec && target.rfind(dir + "/", 0) == 0)
            open.push_back(target);
    }
    return open;
}

TEST(ConversionRun, CancelStopsDispatchingAndAbandonsFilesInFlight)
{
    for (int jobs : { 1, 2 }) {
        SCOPED_TRACE(jobs);
        test::TempDir in, out;
        std::vector<std::string> list;
        for (int i = 0; i < 5; ++i) {
            list.push_back(in.File("f" + std::to_string(i) + ".bmp"));
            WriteBmp(list.back(), 1500, 1000, i + 1);
        }
        TConversionJob job = BmpJob(out.Path().string());
        job.FormatIndex = 12; // PNG: slow enough to be caught in the middle
        job.Formats.PngCompression = 9;
        job.DeleteOriginals = true;
        job.Jobs = jobs;
        TConversionRun run(job, list);
        std::vector<int> started;
        run.OnFileStart = [&](int index, const std::string&) {
            started.push_back(index);
            if (index == 2)
                run.Cancel(); // pressed while files are in work
        };
        RunAll(run);
        EXPECT_TRUE(run.Finished());
        EXPECT_EQ(started, (std::vector<int> { 0, 1, 2 })); // nothing handed on after Cancel
        // Results in worklist order, of files that were finished; the rest left as they were.
        std::vector<std::string> written;
        for (size_t i = 0; i < run.Results().size(); ++i) {
            const TFileResult& r = run.Results()[i];
            EXPECT_EQ(r.Result, TFileResult::Outcome::Converted) << r.Reason;
            EXPECT_FALSE(fs::exists(r.Source));
            written.push_back(fs::path(r.Target).filename().string());
            TIEBitmap back;
            EXPECT_TRUE(test::LoadRgb(r.Target, back));
        }
        if (jobs == 1) {
            // With one file at a time the cancelled third one is abandoned in flight.
            EXPECT_EQ(written, (std::vector<std::string> { "f0.png", "f1.png" }));
        }
        EXPECT_LT(written.size(), 3u);
        for (size_t i = written.size(); i < list.size(); ++i)
            EXPECT_TRUE(fs::exists(list[i])) << list[i];
        std::sort(written.begin(), written.end());
        EXPECT_EQ(Listing(out.Path().string()), written); // no partial file, no hidden temporary
        EXPECT_EQ(OpenFilesIn(out.Path().string()), std::vector<std::string> {});
    }
}

// Names, the question, skips and failures are settled in worklist order, so that any number of jobs
// writes the same files under the same names as one.
TEST(ConversionRun, ParallelRunsNameAndWriteAsOneJobDoes)
{
    test::TempDir in;
    fs::create_directory(in.File("a"));
    fs::create_directory(in.File("b"));
    WriteBmp(in.File("big.bmp"), 1800, 1200, 7); // first and slow: later files finish before it
    WriteBmp(in.File("a/logo.bmp"), 40, 30, 1);
    fs::resize_file(in.File("a/logo.bmp"), 200); // truncated: it fails, and its name stays free
    WriteBmp(in.File("b/logo.bmp"), 40, 30, 2);
    WriteBmp(in.File("logo.bmp"), 30, 40, 3); // same target again
    WriteBmp(in.File("shot.bmp"), 20, 20, 4); // its target exists before the run
    WriteBmp(in.File("shot~1.bmp"), 16, 16, 5);
    const std::vector<std::string> list = { in.File("big.bmp"), in.File("a/logo.bmp"), in.File("missing.bmp"),
        in.File("b/logo.bmp"), in.File("logo.bmp"), in.File("shot.bmp"), in.File("shot~1.bmp") };
    struct Outcome {
        std::vector<std::string> Lines;
        std::map<std::string, std::vector<uint8_t>> Files;
        int Asked = 0;
    };
    const auto runWith = [&](int jobs) {
        test::TempDir out;
        test::WriteFileBytes(out.File("shot.bmp"), { 'o', 'l', 'd' });
        TConversionJob job = BmpJob(out.Path().string());
        job.Jobs = jobs;
        TConversionRun run(job, list);
        Outcome o;
        run.AskOverwrite = [&](const std::string&) {
            ++o.Asked;
            return false;
        };
        RunAll(run);
        for (const TFileResult& r : run.Results())
            o.Lines.push_back(r.Source + " " + std::to_string(int(r.Result)) + " "
                + fs::path(r.Target).filename().string() + " " + r.Reason);
        for (const std::string& name : Listing(out.Path().string()))
            o.Files[name] = test::ReadFileBytes(out.File(name));
        return o;
    };
    const Outcome one = runWith(1);
    const std::vector<std::string> names
        = { "big.bmp", "logo.bmp", "logo~1.bmp", "shot.bmp", "shot~1.bmp", "shot~1~1.bmp" };
    std::vector<std::string> written;
    for (const auto& [name, bytes] : one.Files)
        written.push_back(name);
    EXPECT_EQ(written, names);
    EXPECT_EQ(one.Asked, 1);
    for (int jobs : { 2, 4 }) {
        const Outcome many = runWith(jobs);
        EXPECT_EQ(many.Lines, one.Lines) << jobs << " jobs";
        EXPECT_TRUE(many.Files == one.Files) << jobs << " jobs";
        EXPECT_EQ(many.Asked, 1);
    }
}

TEST(ConversionRun, ResizeRules)
{
    struct {
        const char* what;
        int srcW, srcH;
        bool percent, thumbnail, frame;
        int w, h;
        int wantW, wantH;
    } cases[] = {
        {"percent truncates", 1001, 10, true, false, false, 50, -1, 500, 4},
        {"one side never enlarges", 640, 480, false, false, false, 800, -1, 640, 480},
        {"one side equal is resampled", 800, 600, false, false, false, 800, -1, 800, 600},
        {"height only", 100, 200, false, false, false, -1, 50, 25, 50},
        {"both sides exact", 640, 480, false, false, false, 80, 60, 80, 60},
        {"thumbnail canvas", 300, 100, false, true, false, 100, 100, 100, 100},
        {"thumbnail with frame: job holds size - 1", 300, 100, false, true, true, 99, 99, 100, 100},
    };
    for (const auto& c : cases) {
        test::TempDir in, out;
        WriteBmp(in.File("a.bmp"), c.srcW, c.srcH);
        TConversionJob job = BmpJob(out.Path().string());
        job.Resample = true;
        job.SizeByPercent = c.percent;
        job.WidthOrPercent = c.w;
        job.Height = c.h;
        job.Thumbnail = c.thumbnail;
        job.Frame = c.frame;
        job.ThumbnailBackground = 0x00FF00;
        job.FrameColor = 0x0000FF;
        TConversionRun run(job, {in.File("a.bmp")});
        RunAll(run);
        TIEBitmap got;
        ASSERT_TRUE(test::LoadRgb(out.File("a.bmp"), got)) << c.what;
        EXPECT_EQ(got.Width(), c.wantW) << c.what;
        EXPECT_EQ(got.Height(), c.wantH) << c.what;
        if (c.thumbnail) {
            // A 3:1 picture fitted into the box leaves background above and below it.
            const TIERGB edge = got.PixelRgb(50, c.frame ? 1 : 0);
            EXPECT_EQ(edge, (TIERGB{0, 255, 0})) << c.what;
        }
        if (c.frame) {
            for (int i = 0; i < 100; ++i) {
                EXPECT_EQ(got.PixelRgb(i, 0), (TIERGB{0, 0, 255})) << i;
                EXPECT_EQ(got.PixelRgb(i, 99), (TIERGB{0, 0, 255})) << i;
                EXPECT_EQ(got.PixelRgb(0, i), (TIERGB{0, 0, 255})) << i;
                EXPECT_EQ(got.PixelRgb(99, i), (TIERGB{0, 0, 255})) << i;
            }
        }
    }
}

TEST(ConversionRun, ASizeThatCannotBeMadeFailsTheFile)
{
    struct {
        const char* what;
        bool percent, thumbnail, frame;
        int w, h;
    } cases[] = {
        // The Convert dialog refuses only an exact "0": "00" reaches the run as -1.
        {"thumbnail without a height, framed", false, true, true, 5, -1},
        {"thumbnail without either side", false, true, false, -1, -1},
        {"thumbnail canvas past the buffer's limits", false, true, true, 2000000, 2000000},
        {"percentage whose width overflows", true, false, false, 2147483647, -1},
        {"percentage past the buffer's limits", true, false, false, 100000000, -1},
        {"both sides past the buffer's limits", false, false, false, 3000000, 3000000},
    };
    for (const auto& c : cases) {
        test::TempDir in, out;
        WriteBmp(in.File("a.bmp"), 1000, 10);
        TConversionJob job = BmpJob(out.Path().string());
        job.Resample = true;
        job.SizeByPercent = c.percent;
        job.WidthOrPercent = c.w;
        job.Height = c.h;
        job.Thumbnail = c.thumbnail;
        job.Frame = c.frame;
        job.DeleteOriginals = true;
        TConversionRun run(job, {in.File("a.bmp")});
        RunAll(run);
        ASSERT_EQ(run.Results().size(), 1u) << c.what;
        EXPECT_EQ(run.Results()[0].Result, TFileResult::Outcome::Failed) << c.what;
        EXPECT_TRUE(fs::exists(in.File("a.bmp"))) << c.what;
        EXPECT_TRUE(Listing(out.Path().string()).empty()) << c.what;
    }
}

// A colour profile read from a JPEG (split over two APP2 markers), PNG or TIFF source goes into every
// output that can hold one, as exiftool extracts it byte for byte; pixels made gray or quantized to a
// palette lose it, and a bare JPEG 2000 code stream has no room for it.
TEST(ConversionRun, ColourProfileFollowsThePixels)
{
    REQUIRE_PEERS("exiftool", "convert");
    test::TempDir dir;
    const std::vector<uint8_t> profile = test::MakeIccProfile("Pixmill wide RGB", false, 100000);
    const std::string icc = dir.File("wide.icc"), ppm = dir.File("photo.ppm");
    test::WriteFileBytes(icc, profile);
    TIEBitmap picture;
    test::MakeTestImage(picture, 24, 16);
    test::WritePpm(picture, ppm);
    const std::string convert = test::PeerTool("convert"), exiftool = test::PeerTool("exiftool");
    const std::string jpg = dir.File("photo.jpg"), png = dir.File("photo.png"), tif = dir.File("photo.tif");
    ASSERT_EQ(test::Run(convert + " " + test::Quote(ppm) + " " + test::Quote(jpg)), 0);
    ASSERT_EQ(test::Run(exiftool + " -q -overwrite_original " + test::Quote("-ICC_Profile<=" + icc) + " " +
                        test::Quote(jpg)),
              0);
    ASSERT_EQ(test::ExiftoolIccProfile(jpg), profile) << "the JPEG fixture lacks its profile";
    for (const std::string& other : {png, tif})
        ASSERT_EQ(test::Run(convert + " " + test::Quote(ppm) + " -profile " + test::Quote(icc) + " " +
                            test::Quote(other)),
                  0);
    const struct {
        const char* what;
        std::string source;
        int formatIndex, colorMode;
        const char* extension;
        bool keeps;
    } cases[] = {
        {"JPEG to PNG", jpg, 12, 6, "png", true},
        {"JPEG to JPEG: the two markers are written once", jpg, 3, 6, "jpg", true},
        {"JPEG to TIFF", jpg, 14, 6, "tif", true},
        {"JPEG to JP2", jpg, 6, 6, "jp2", true},
        {"PNG to JPEG", png, 3, 6, "jpg", true},
        {"TIFF to PNG", tif, 12, 6, "png", true},
        {"JPEG to 256-colour PNG", jpg, 12, 3, "png", false},
        {"JPEG to 256-colour TIFF", jpg, 14, 3, "tif", false},
        {"JPEG to gray JPEG", jpg, 3, 4, "jpg", false},
        {"JPEG to a J2K code stream", jpg, 5, 6, "j2k", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir.File("out" + std::to_string(&c - cases));
        fs::create_directories(out);
        TConversionJob job = BmpJob(out);
        job.FormatIndex = c.formatIndex;
        job.ColorMode = c.colorMode;
        TConversionRun run(job, {c.source});
        RunAll(run);
        ASSERT_EQ(run.Results().size(), 1u);
        ASSERT_EQ(run.Results()[0].Result, TFileResult::Outcome::Converted) << run.Results()[0].Reason;
        const std::string target = out + "/photo." + c.extension;
        if (c.keeps)
            EXPECT_EQ(test::ExiftoolIccProfile(target), profile);
        else
            EXPECT_TRUE(test::ExiftoolIccProfile(target).empty());
        if (c.formatIndex == 3) {
            const std::vector<uint8_t> bytes = test::ReadFileBytes(target);
            const std::string tag = "ICC_PROFILE";
            size_t markers = 0;
            for (auto it = bytes.begin(); (it = std::search(it, bytes.end(), tag.begin(), tag.end())) != bytes.end();
                 ++it)
                ++markers;
            EXPECT_EQ(markers, c.keeps ? 2u : 0u);
        }
    }
    // ImageMagick sees the profile of the PNG as well.
    std::string verbose;
    test::Run(test::PeerTool("identify") + " -verbose " + test::Quote(dir.File("out0/photo.png")), &verbose);
    EXPECT_NE(verbose.find("Pixmill wide RGB"), std::string::npos) << verbose;
}

TEST(ConversionRun, ReadersFollowTheContentNotTheName)
{
    REQUIRE_PEERS("convert");
    test::TempDir in, out;
    TIEBitmap picture;
    test::MakeTestImage(picture, 40, 30, 3);
    test::WritePpm(picture, in.File("src.ppm"));
    const std::string convert = test::PeerTool("convert");
    const struct {
        const char* name;
        const char* options; // ImageMagick options before the output
        const char* format; // ImageMagick's output format
        bool clipboard; // drop the 14-byte file header: the info header comes first
    } cases[] = {
        { "png.pbm", "", "PNG", false },
        { "pixmap.pnm", "", "PPM", false },
        { "graymap.pnm", "", "PGM", false },
        { "true.dib", "-type truecolor", "BMP3", true },
        { "palette.dib", "-colors 16 -type palette", "BMP3", true },
        { "core.dib", "-colors 16 -type palette", "BMP2", true },
    };
    std::vector<std::string> worklist;
    for (const auto& c : cases) {
        const std::string made = in.File(std::string(c.name) + ".made");
        ASSERT_EQ(test::Run(convert + " " + test::Quote(in.File("src.ppm")) + " " + c.options + " "
                      + test::Quote(std::string(c.format) + ":" + made)),
            0)
            << c.name;
        std::vector<uint8_t> bytes = test::ReadFileBytes(made);
        if (c.clipboard)
            bytes.erase(bytes.begin(), bytes.begin() + 14);
        test::WriteFileBytes(in.File(c.name), bytes);
        worklist.push_back(in.File(c.name));
    }
    TConversionRun run(BmpJob(out.Path().string()), worklist);
    RunAll(run);
    ASSERT_EQ(run.Results().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const TFileResult& r = run.Results()[i];
        SCOPED_TRACE(cases[i].name);
        ASSERT_EQ(r.Result, TFileResult::Outcome::Converted) << r.Reason;
        TIEBitmap got;
        ASSERT_TRUE(test::LoadRgb(r.Target, got));
        EXPECT_EQ(test::CompareWithMagick(got, in.File(std::string(cases[i].name) + ".made")), "");
    }
}
