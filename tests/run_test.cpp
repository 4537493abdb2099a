/*
 * Drives the conversion engine end to end on real files in temporary folders. Settings files are
 * written and read back through LoadFormatSettings into the parameters each output format's
 * Prepare fills, and the format table is checked for stable indices. A TConversionRun is built
 * from a job and a worklist, has its callbacks (AskOverwrite, OnPosition, OnFileStart) set before
 * the first Tick, and is then ticked until Tick returns false. Outcomes are judged from Results,
 * LastResult and the exact sorted listing of the output folder, so a stray temporary or partial
 * file fails a test. Some tests compare with ImageMagick, exiftool or opj_compress and need those
 * tools; the last checks the JSON-lines run report.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <numeric>

#include <QJsonDocument>
#include <QJsonObject>

#include "engine/conversionrun.h"
#include "engine/runreport.h"
#include "engine/settingsfile.h"
#include "imaging/codecs/ieupright.h"
#include "imaging/codecs/heif.h"
#include "imaging/io/formattable.h"
#include "imaging/io/imageio.h"
#include "imaging/proc/imageproc.h"
#include "support/metadatafixture.h"
#include "support/mixedphotos.h"
#include "support/testsupport.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>

using namespace pixmill;
namespace fs = std::filesystem;

namespace {

// Writes a generated test picture as BMP; the seed changes the content, so files of one size still
// differ in bytes. A fatal assertion here ends only this helper, and the calling test carries on.
void WriteBmp(const std::string& path, int width, int height, uint32_t seed = 1)
{
    TIEBitmap b;
    test::MakeTestImage(b, width, height, seed);
    TImageIO io(&b);
    io.SaveBmp(path);
    ASSERT_FALSE(io.AbortFlag);
}

// Returns a true-colour BMP job into out; resampling, overwriting and deletion stay at the job's
// defaults, and tests set them on the returned copy where they matter.
TConversionJob BmpJob(const std::string& out)
{
    TConversionJob job;
    job.FormatIndex = 20;  // BMP
    job.ColorMode = TColorMode::TrueColor;
    job.OutputFolder = out;
    return job;
}

// Tick returns false once the run has finished, so this loop drives a whole run before returning.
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
    // directory_iterator gives no order of its own; sorting lets tests compare with a fixed,
    // ordered list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(JobSettings, DefaultsAndClamps)
{
    // Each case writes its keys into its own .ini file and checks what LoadFormatSettings makes of
    // them; the case with no keys writes nothing, so every value is a default.
    test::TempDir dir;
    // The value the run hands the writer for a key, and the JPEG 2000 rate the entry makes of its keys.
    auto get = [](const TFormatSettings& s, const char* section, const char* key) {
        return s.Sections.at(section).Get(key);
    };
    auto j2kRate = [](const TFormatSettings& s) {
        // Prepare works through a processor over a bitmap, so a 1 × 1 RGB bitmap is enough to let
        // it fill the JPEG 2000 parameters; only J2kRate is read back.
        TIEBitmap bitmap;
        bitmap.Allocate(1, 1, TIEPixelFormat::Rgb24);
        TImageProc proc(&bitmap);
        TIOParamsVals p;
        const TIEOutputFormat& jp2 = *IEOutputFormatNamed("jp2");
        jp2.Prepare(s.For(jp2), TColorMode::TrueColor, proc, p);
        return p.J2kRate;
    };
    struct {
        const char* what;
        std::vector<std::array<const char*, 3>> keys;
        std::function<void(const TFormatSettings&)> check;
    } cases[] = {
        {"no file: defaults", {}, [&](const TFormatSettings& s) {
             EXPECT_EQ(get(s, "GIF", "Version"), 1); // 89a
             EXPECT_EQ(get(s, "JPEG", "Compress"), 10);
             EXPECT_EQ(get(s, "JPEG", "Smooth"), 10);
             EXPECT_DOUBLE_EQ(j2kRate(s), 0.05); // compression 75
             EXPECT_EQ(get(s, "PCX", "Version"), 5);
             EXPECT_EQ(get(s, "PNG", "Compression"), 5);
             EXPECT_EQ(get(s, "TGA", "Compress"), 1);
             EXPECT_EQ(get(s, "BMP", "Format"), 0); // Windows
         }},
        {"JPEG 2000 compress without Lossy is ignored", {{"JPEG2000", "Compress", "40"}},
         [&](const TFormatSettings& s) { EXPECT_DOUBLE_EQ(j2kRate(s), 0.05); }},
        {"lossless", {{"JPEG2000", "Lossy", "0"}, {"JPEG2000", "Compress", "40"}},
         [&](const TFormatSettings& s) { EXPECT_DOUBLE_EQ(j2kRate(s), 1.0); }},
        {"lossy with a high compress", {{"JPEG2000", "Lossy", "1"}, {"JPEG2000", "Compress", "150"}},
         [&](const TFormatSettings& s) { EXPECT_DOUBLE_EQ(j2kRate(s), 0.002); }}, // compression 99
        {"clamps", {{"PNG", "Compression", "12"}, {"TIFF", "Compress", "9"}, {"TGA", "Compress", "3"},
                    {"BMP", "Encode", "2"}, {"DIB", "Encode", "0x7"}},
         [&](const TFormatSettings& s) {
             // Values past the top are held at it, not rejected: PNG 12 becomes 9, TIFF 9 becomes
             // 5, TGA 3 becomes 1.
             EXPECT_EQ(get(s, "PNG", "Compression"), 9);
             EXPECT_EQ(get(s, "TIFF", "Compress"), 5);
             EXPECT_EQ(get(s, "TGA", "Compress"), 1);
             EXPECT_EQ(get(s, "BMP", "Encode"), 1);
             // A hexadecimal text still counts as a number and ends at the top of the range too,
             // as the HEIC 0x1FF case in the next test shows.
             EXPECT_EQ(get(s, "DIB", "Encode"), 1);
         }},
        {"exact texts", {{"BMP", "Format", "o"}, {"DIB", "Format", "O"}, {"GIF", "Version", "87"},
                         {"GIF", "Interlaced", "yes"}, {"TIFF", "Color", "1"}},
         [&](const TFormatSettings& s) {
             // Values are matched with case: a lower-case o leaves BMP at 0, while an upper-case O
             // selects 1 for DIB.
             EXPECT_EQ(get(s, "BMP", "Format"), 0);
             EXPECT_EQ(get(s, "DIB", "Format"), 1);
             // The text 87 selects version 0, against the default 1.
             EXPECT_EQ(get(s, "GIF", "Version"), 0);
             // A flag is on only for the text 1; yes leaves Interlaced off.
             EXPECT_EQ(get(s, "GIF", "Interlaced"), 0);
             EXPECT_EQ(get(s, "TIFF", "Color"), 1);
         }},
        {"not a number keeps the default", {{"JPEG", "Compress", "abc"}},
         [&](const TFormatSettings& s) { EXPECT_EQ(get(s, "JPEG", "Compress"), 10); }},
    };
    // n gives each case its own file, so no case reads keys an earlier case wrote.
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

// WebP, AVIF, JPEG XL and HEIC: each section's keys reach the writer's parameters, clamped to what
// the encoder takes; absent keys give the defaults, text that is no number keeps them.
TEST(JobSettings, QualityFormatsReachTheWriterClamped)
{
    test::TempDir dir;
    // What each writer's parameters must hold after Prepare; one field for each parameter checked
    // below.
    struct Want {
        int webpQ, webpEffort;
        bool webpLossless;
        int avifQ, avifSpeed;
        int jxlQ, jxlEffort;
        bool jxlLossless;
        int heicQ;
        bool heicLossless;
    };
    const struct {
        const char* what;
        std::vector<std::array<const char*, 3>> keys;
        Want want;
    } cases[] = {
        { "no keys: defaults", {}, { 80, 4, false, 60, 6, 90, 7, false, 50, false } },
        { "values in range",
            { { "WEBP", "Quality", "35" }, { "WEBP", "Lossless", "1" }, { "WEBP", "Effort", "6" },
                { "AVIF", "Quality", "0" }, { "AVIF", "Speed", "10" }, { "JXL", "Quality", "100" },
                { "JXL", "Lossless", "1" }, { "JXL", "Effort", "1" }, { "HEIC", "Quality", "77" },
                { "HEIC", "Lossless", "1" } },
            { 35, 6, true, 0, 10, 100, 1, true, 77, true } },
        { "out of range is clamped at both ends",
            { { "WEBP", "Quality", "250" }, { "WEBP", "Effort", "-3" }, { "AVIF", "Quality", "-1" },
                { "AVIF", "Speed", "99" }, { "JXL", "Effort", "0" }, { "HEIC", "Quality", "0x1FF" } },
            { 100, 0, false, 0, 10, 90, 1, false, 100, false } },
        { "flags are exactly 1; numbers must be numbers",
            { { "WEBP", "Lossless", "yes" }, { "JXL", "Lossless", "true" }, { "WEBP", "Quality", "high" },
                { "avif", "speed", "3" } },
            { 80, 4, false, 60, 3, 90, 7, false, 50, false } },
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TSettingsFile file(dir.File("q" + std::to_string(n++) + ".ini"));
        for (const auto& k : c.keys)
            file.WriteString(k[0], k[1], k[2]);
        // All four formats are prepared into the same p; the checks rely on each Prepare leaving
        // the other formats' fields as they were.
        const TFormatSettings s = LoadFormatSettings(file);
        TIOParamsVals p;
        TIEBitmap bitmap;
        bitmap.Allocate(1, 1, TIEPixelFormat::Rgb24);
        TImageProc proc(&bitmap);
        for (const char* extension : { "webp", "avif", "jxl", "heic" }) {
            const TIEOutputFormat& format = *IEOutputFormatNamed(extension);
            format.Prepare(s.For(format), TColorMode::TrueColor, proc, p);
        }
        const Want& w = c.want;
        // Defaults, from the first case: WebP quality 80 and effort 4, AVIF quality 60 and speed
        // 6, JPEG XL quality 90 and effort 7, HEIC quality 50, none lossless.
        EXPECT_EQ(p.WebpQuality, w.webpQ);
        EXPECT_EQ(p.WebpEffort, w.webpEffort);
        EXPECT_EQ(p.WebpLossless, w.webpLossless);
        EXPECT_EQ(p.AvifQuality, w.avifQ);
        // The lower-case avif/speed key still sets speed 3, so section and key names are matched
        // without case, unlike the BMP and DIB Format values in the test above.
        EXPECT_EQ(p.AvifSpeed, w.avifSpeed);
        EXPECT_EQ(p.JxlQuality, w.jxlQ); // a quality, so the writer does not fall back to a distance
        EXPECT_EQ(p.JxlEffort, w.jxlEffort);
        EXPECT_EQ(p.JxlLossless, w.jxlLossless);
        // HEIC 0x1FF is read as 511 and clamped to 100, while high for WebP is no number and keeps
        // 80.
        EXPECT_EQ(p.HeifQuality, w.heicQ);
        EXPECT_EQ(p.HeifLossless, w.heicLossless);
    }
}

// Settings files and scripts keep format indices: the classic rows stay where they were and the new
// ones follow them.
TEST(JobSettings, FormatRowsKeepTheirIndices)
{
    using enum TColorMode;
    const struct {
        int index;
        const char* caption;
        const char* extension;
        std::vector<TColorMode> colours;
    } rows[] = {
        { 0, "Compuserve Graphics Interchange (GIF)", "gif", { BlackWhite, Colors16, Colors256, Gray } },
        { 12, "Portable Network Graphics (PNG)", "png", { BlackWhite, Colors16, Colors256, Gray, TrueColor } },
        { 22, "Windows Icon (ICO)", "ico", { TrueColor } },
        { 23, "Windows RLE (RLE)", "rle", { Colors16, Colors256 } },
        { 24, "WebP (WEBP)", "webp", { Gray, TrueColor } },
        { 25, "AV1 Image File Format (AVIF)", "avif", { Gray, TrueColor } },
        { 26, "JPEG XL (JXL)", "jxl", { Gray, TrueColor } },
        { 27, "High Efficiency Image File (HEIC)", "heic", { Gray, TrueColor } },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.extension);
        // IEOutputFormat looks a row up by its index; null means the index is no longer taken.
        const TIEOutputFormat* format = IEOutputFormat(r.index);
        ASSERT_NE(format, nullptr);
        EXPECT_EQ(format->Caption, r.caption);
        EXPECT_EQ(format->Extension, r.extension);
        // Colors lists the colour modes a format offers, and the comparison also fixes their
        // order.
        EXPECT_EQ(format->Colors, r.colours);
        // The four newer rows, 24 to 27, preselect true colour and keep transparency in both of
        // their modes.
        if (r.index >= 24) {
            EXPECT_EQ(format->Preselected, TrueColor);
            EXPECT_TRUE(format->KeepsTransparency(Gray));
            EXPECT_TRUE(format->KeepsTransparency(TrueColor));
        }
    }
    // Every index from 0 to 27 is taken, once.
    std::vector<int> indices;
    // IEOutputFormats must list the rows in index order: the comparison with 0, 1, … 27 fails on
    // any gap, duplicate or reordering.
    for (const TIEOutputFormat* format : IEOutputFormats())
        indices.push_back(format->Index);
    // 28 rows, so indices 0 to 27.
    std::vector<int> classic(28);
    std::iota(classic.begin(), classic.end(), 0);
    EXPECT_EQ(indices, classic);

    const TIEOutputFormat& heic = *IEOutputFormat(27);
    // With the HEIC encoder forced off, its reason names the encoder while JPEG XL stays
    // available; forcing it on clears the reason.
    OverrideHeicEncoderForTests(false);
    EXPECT_NE(heic.WhyUnavailable().find("encoder"), std::string::npos);
    EXPECT_EQ(IEOutputFormat(26)->WhyUnavailable(), "");
    OverrideHeicEncoderForTests(true);
    EXPECT_EQ(heic.WhyUnavailable(), "");
    // nullopt drops the override, so later tests see the real encoder state.
    OverrideHeicEncoderForTests(std::nullopt);
}

TEST(ConversionRun, UniqueNames)
{
    test::TempDir dir;
    const std::string target = dir.File("web_photo.png");
    // web_photo.png was never written and still gets ~1, so MakeUniqueName always adds a suffix;
    // with ~1 and ~2 taken it returns ~3, trying numbers upward from 1.
    EXPECT_EQ(MakeUniqueName(target), dir.File("web_photo~1.png"));
    test::WriteFileBytes(dir.File("web_photo~1.png"), {1});
    test::WriteFileBytes(dir.File("web_photo~2.png"), {1});
    EXPECT_EQ(MakeUniqueName(target), dir.File("web_photo~3.png"));
    // A name without an extension gets the suffix at its end.
    EXPECT_EQ(MakeUniqueName(dir.File("noext")), dir.File("noext~1"));
}

TEST(ConversionRun, SkipsWhatItCannotReadAndNamesTheTarget)
{
    test::TempDir in, out;
    // The name holds two dots; the target keeps scan.tiff whole and only gains the prefix.
    WriteBmp(in.File("scan.tiff.bmp"), 8, 8);
    WriteBmp(in.File("disguised.jif"), 8, 8);  // content is fine, but .jif is not read
    test::WriteFileBytes(in.File("notes.txt"), {'h', 'i', '\n'});
    TConversionJob job = BmpJob(out.Path().string());
    job.NamePrefix = "web_";
    job.DeleteOriginals = true;
    // Four sources in order: a readable BMP, a path that does not exist, a text file, and a BMP
    // under an extension the run does not read.
    TConversionRun run(job, {in.File("scan.tiff.bmp"), in.File("missing.bmp"), in.File("notes.txt"),
                             in.File("disguised.jif")});
    std::vector<int> positions;
    // OnPosition reports the count of files done, once for each file, failures and skips included.
    run.OnPosition = [&](int p) { positions.push_back(p); };
    RunAll(run);
    // Every file gets a result, in worklist order, whatever its outcome.
    ASSERT_EQ(run.Results().size(), 4u);
    EXPECT_EQ(run.Results()[0].Result, TFileResult::Outcome::Converted);
    EXPECT_EQ(run.Results()[0].Target, out.File("web_scan.tiff.bmp"));
    EXPECT_TRUE(run.Results()[0].SourceDeleted);
    EXPECT_EQ(run.Results()[1].Reason, "file not found");
    EXPECT_EQ(run.Results()[2].Reason, "not a known image format");
    EXPECT_EQ(run.Results()[3].Result, TFileResult::Outcome::Skipped);
    EXPECT_TRUE(fs::exists(in.File("disguised.jif")));  // kept even with delete on
    // DeleteOriginals applies only to converted files, so the unreadable text file stays.
    EXPECT_TRUE(fs::exists(in.File("notes.txt")));
    EXPECT_EQ(positions, (std::vector<int>{1, 2, 3, 4}));
    // Once finished, further Ticks do nothing and keep returning false.
    EXPECT_FALSE(run.Tick());
}

TEST(ConversionRun, AsksOnceThenRenamesOrOverwrites)
{
    // The run is made twice in fresh folders, once answering no and once yes.
    for (bool answer : {false, true}) {
        test::TempDir a, b, c, out;
        // Three sources share one name but differ in seed, all aimed at out/pic.bmp, which already
        // holds three bytes.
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
        // The answer to the first clash covers the rest of the run: one question for three
        // clashes.
        EXPECT_EQ(asked, 1);
        if (answer) {
            // Yes: each file overwrote the one before it, leaving only pic.bmp.
            EXPECT_EQ(Listing(out.Path().string()), (std::vector<std::string>{"pic.bmp"}));
        } else {
            // No: the old file keeps its bytes and the three new files take ~1, ~2 and ~3 in
            // worklist order.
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
    // Same folder and same format, so the target path is the source path itself.
    TConversionJob job = BmpJob(dir.Path().string());
    job.Overwrite = true;
    job.DeleteOriginals = true;
    TConversionRun run(job, {dir.File("a.bmp")});
    RunAll(run);
    ASSERT_EQ(run.Count(TFileResult::Outcome::Converted), 1);
    // The source is now the result, so DeleteOriginals leaves it in place.
    EXPECT_FALSE(run.Results()[0].SourceDeleted);
    TIEBitmap back;
    EXPECT_TRUE(test::LoadRgb(dir.File("a.bmp"), back));
    // Only a.bmp: no renamed copy and no leftover temporary.
    EXPECT_EQ(Listing(dir.Path().string()), (std::vector<std::string>{"a.bmp"}));
}

TEST(ConversionRun, AFailedWriteKeepsSourceAndTargetAndLeavesNoPartialFile)
{
    test::TempDir in, out;
    // A true-colour BMP of 64 × 64 needs over 12 KB, well past the 1024-byte limit below.
    WriteBmp(in.File("a.bmp"), 64, 64);
    test::WriteFileBytes(out.File("a.bmp"), {'o', 'l', 'd'});
    TConversionJob job = BmpJob(out.Path().string());
    job.Overwrite = true;
    job.DeleteOriginals = true;
    TConversionRun run(job, {in.File("a.bmp")});
    {
        // A file size limit makes the write fail half-way, as a full disk would.
        test::FileSizeLimit limit(1024);
        // The limit lasts only for this block, so the checks below read files without it.
        RunAll(run);
    }
    ASSERT_EQ(run.Count(TFileResult::Outcome::Failed), 1);
    EXPECT_TRUE(fs::exists(in.File("a.bmp")));
    // The old target keeps its three bytes: a failed write neither replaces nor truncates it.
    EXPECT_EQ(test::ReadFileBytes(out.File("a.bmp")), (std::vector<uint8_t>{'o', 'l', 'd'}));
    // No partial or temporary file is left beside it either.
    EXPECT_EQ(Listing(out.Path().string()), (std::vector<std::string>{"a.bmp"}));

    // A destination that is not a folder at all.
    TConversionJob bad = BmpJob("/dev/null/");
    bad.DeleteOriginals = true;
    TConversionRun run2(bad, {in.File("a.bmp")});
    RunAll(run2);
    EXPECT_EQ(run2.Count(TFileResult::Outcome::Failed), 1);
    // A file that could not be written keeps its source even with DeleteOriginals on.
    EXPECT_TRUE(fs::exists(in.File("a.bmp")));
}

// Another program writes to an original after it was read and before it would be deleted: what it
// wrote is in no new file, so the original stays; an untouched one in the same run is deleted.
TEST(ConversionRun, AnOriginalChangedAfterItWasReadIsKept)
{
    test::TempDir in, out;
    WriteBmp(in.File("a.bmp"), 8, 8);
    WriteBmp(in.File("b.bmp"), 8, 8);
    // Only a.bmp meets an existing target, so the question below is asked for it alone and b.bmp
    // is left undisturbed.
    test::WriteFileBytes(out.File("a.bmp"), { 'o', 'l', 'd' });
    TConversionJob job = BmpJob(out.Path().string());
    job.DeleteOriginals = true;
    TConversionRun run(job, { in.File("a.bmp"), in.File("b.bmp") });
    // The overwrite question comes after the run looked at the original and before the write.
    run.AskOverwrite = [&](const std::string&) {
        // Adds one byte to the source, changing its size and content between the read and the
        // delete.
        std::vector<uint8_t> grown = test::ReadFileBytes(in.File("a.bmp"));
        grown.push_back(0);
        test::WriteFileBytes(in.File("a.bmp"), grown);
        return true;
    };
    RunAll(run);
    ASSERT_EQ(run.Count(TFileResult::Outcome::Converted), 2);
    EXPECT_FALSE(run.Results()[0].SourceDeleted);
    EXPECT_EQ(run.Results()[0].Reason, "converted, but the original changed after it was read and was kept");
    EXPECT_TRUE(fs::exists(in.File("a.bmp")));
    EXPECT_TRUE(run.Results()[1].SourceDeleted);
    EXPECT_FALSE(fs::exists(in.File("b.bmp")));
}

// Descriptors of this process that lead into a folder (an unnamed new file shows as "dir/#123 (deleted)").
std::vector<std::string> OpenFilesIn(const std::string& dir)
{
    std::vector<std::string> open;
    // /proc/self/fd holds one symbolic link for each open descriptor of this process, which ties
    // this check to Linux.
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        // Descriptors can close while the folder is read, the iterator's own among them; links
        // that fail to resolve are skipped through ec.
        std::error_code ec;
        const std::string target = fs::read_symlink(e.path(), ec).string();
        // rfind at 0 is a prefix test; the added slash keeps a sibling folder whose name begins
        // the same from matching.
        if (!ec && target.rfind(dir + "/", 0) == 0)
            open.push_back(target);
    }
    return open;
}

TEST(ConversionRun, CancelStopsDispatchingAndAbandonsFilesInFlight)
{
    // Once with one file at a time and once with two in work.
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
        job.Formats.Section("PNG").Set("Compression", 9);
        job.DeleteOriginals = true;
        job.Jobs = jobs;
        TConversionRun run(job, list);
        std::vector<int> started;
        // Cancel is called inside the callback for the third file, so that file has started and is
        // in work when the run is cancelled.
        run.OnFileStart = [&](int index, const std::string&) {
            started.push_back(index);
            if (index == 2)
                run.Cancel(); // pressed while files are in work
        };
        RunAll(run);
        // A cancelled run still reaches its end: Tick returns false with nothing left.
        EXPECT_TRUE(run.Finished());
        EXPECT_EQ(started, (std::vector<int> { 0, 1, 2 })); // nothing handed on after Cancel
        // Results in worklist order, of files that were finished; the rest left as they were.
        std::vector<std::string> written;
        // Only files finished before the cancel have results; each is converted, its source
        // deleted and its target readable.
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
        // With either number of jobs, fewer than three files are written.
        EXPECT_LT(written.size(), 3u);
        // A later file may finish while an earlier one is abandoned: every original without a result stays.
        for (const std::string& source : list) {
            const bool done = std::any_of(run.Results().begin(), run.Results().end(),
                [&](const TFileResult& r) { return r.Source == source; });
            if (!done) {
                EXPECT_TRUE(fs::exists(source)) << source;
            }
        }
        std::sort(written.begin(), written.end());
        EXPECT_EQ(Listing(out.Path().string()), written); // no partial file, no hidden temporary
        // No descriptor of this process still leads into the output folder, so abandoned files
        // were closed, unnamed ones included.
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
    // This name becomes the renamed target of shot.bmp, so its own file has to move on to
    // shot~1~1.bmp.
    WriteBmp(in.File("shot~1.bmp"), 16, 16, 5);
    // missing.bmp puts an unreadable entry in the middle of the list.
    const std::vector<std::string> list = { in.File("big.bmp"), in.File("a/logo.bmp"), in.File("missing.bmp"),
        in.File("b/logo.bmp"), in.File("logo.bmp"), in.File("shot.bmp"), in.File("shot~1.bmp") };
    // Everything a run leaves that could differ between job counts: one line per result, the
    // output files by name with their bytes, and the number of questions.
    struct Outcome {
        std::vector<std::string> Lines;
        std::map<std::string, std::vector<uint8_t>> Files;
        int Asked = 0;
    };
    const auto runWith = [&](int jobs) {
        test::TempDir out;
        // Written fresh for each run, so every run meets the same clash.
        test::WriteFileBytes(out.File("shot.bmp"), { 'o', 'l', 'd' });
        TConversionJob job = BmpJob(out.Path().string());
        job.Jobs = jobs;
        TConversionRun run(job, list);
        Outcome o;
        // Always no, so clashes are renamed rather than overwritten.
        run.AskOverwrite = [&](const std::string&) {
            ++o.Asked;
            return false;
        };
        RunAll(run);
        // Each line joins source, outcome number, target file name and reason, so order, naming
        // and messages are compared together.
        for (const TFileResult& r : run.Results())
            o.Lines.push_back(r.Source + " " + std::to_string(int(r.Result)) + " "
                + fs::path(r.Target).filename().string() + " " + r.Reason);
        for (const std::string& name : Listing(out.Path().string()))
            o.Files[name] = test::ReadFileBytes(out.File(name));
        return o;
    };
    const Outcome one = runWith(1);
    // logo.bmp comes from b/logo, logo~1.bmp from logo.bmp, shot.bmp keeps the old bytes,
    // shot~1.bmp comes from shot.bmp and shot~1~1.bmp from shot~1.bmp; a/logo failed and
    // missing.bmp wrote nothing.
    const std::vector<std::string> names
        = { "big.bmp", "logo.bmp", "logo~1.bmp", "shot.bmp", "shot~1.bmp", "shot~1~1.bmp" };
    std::vector<std::string> written;
    // std::map keeps names sorted, so written comes out in the same order as names.
    for (const auto& [name, bytes] : one.Files)
        written.push_back(name);
    EXPECT_EQ(written, names);
    // Only shot.bmp clashes with a file that was there before the run; the logo~1 and shot~1~1
    // renames avoid the run's own output and ask nothing.
    EXPECT_EQ(one.Asked, 1);
    for (int jobs : { 2, 4 }) {
        const Outcome many = runWith(jobs);
        EXPECT_EQ(many.Lines, one.Lines) << jobs << " jobs";
        // Byte for byte: each name holds the same picture whatever the number of jobs.
        EXPECT_TRUE(many.Files == one.Files) << jobs << " jobs";
        EXPECT_EQ(many.Asked, 1);
    }
}

TEST(ConversionRun, ResizeRules)
{
    // w and h are the job's width or percent and its height, -1 leaving a side free; frameWidth is
    // 1 unless a case gives it.
    struct {
        const char* what;
        int srcW, srcH;
        bool percent, thumbnail, frame;
        int w, h;
        int wantW, wantH;
        int frameWidth = 1;
    } cases[] = {
        {"percent truncates", 1001, 10, true, false, false, 50, -1, 500, 4},
        {"one side never enlarges", 640, 480, false, false, false, 800, -1, 640, 480},
        {"one side equal is resampled", 800, 600, false, false, false, 800, -1, 800, 600},
        {"height only", 100, 200, false, false, false, -1, 50, 25, 50},
        {"both sides exact", 640, 480, false, false, false, 80, 60, 80, 60},
        {"thumbnail canvas", 300, 100, false, true, false, 100, 100, 100, 100},
        {"thumbnail with frame: job holds size - 1", 300, 100, false, true, true, 99, 99, 100, 100},
        {"a wider frame lies around the picture", 300, 100, false, true, true, 99, 99, 100, 100, 3},
    };
    // Worked values: 50 percent of 1001 × 10 truncates the width to 500, and the expected height 4
    // is 500 × 10 / 1001 ≈ 4.995 truncated; height 50 on 100 × 200 gives width 100 × 50 / 200 =
    // 25; width 800 on 640 × 480 keeps 640 × 480.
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
        job.FrameWidth = c.frameWidth;
        // Pure green background and pure blue frame, so both can be told from the picture by exact
        // colour.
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
            const TIERGB edge = got.PixelRgb(50, c.frame ? c.frameWidth : 0);
            EXPECT_EQ(edge, (TIERGB{0, 255, 0})) << c.what;
        }
        if (c.frame) {
            const TIERGB blue {0, 0, 255};
            // Every ring of the frame, 0 to frameWidth - 1, must be blue along all four sides of
            // the 100 × 100 canvas.
            for (int line = 0; line < c.frameWidth; ++line)
                for (int i = 0; i < 100; ++i) {
                    EXPECT_EQ(got.PixelRgb(i, line), blue) << c.what << " " << i;
                    EXPECT_EQ(got.PixelRgb(i, 99 - line), blue) << c.what << " " << i;
                    EXPECT_EQ(got.PixelRgb(line, i), blue) << c.what << " " << i;
                    EXPECT_EQ(got.PixelRgb(99 - line, i), blue) << c.what << " " << i;
                }
            if (c.frameWidth > 1) {
                // The picture's first and last columns show inside the frame, not under it.
                EXPECT_NE(got.PixelRgb(c.frameWidth, 50), blue) << c.what;
                EXPECT_NE(got.PixelRgb(99 - c.frameWidth, 50), blue) << c.what;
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
        TResizeMode mode = TResizeMode::Classic; // w x h is the box
        int frameWidth = 1;
    } cases[] = {
        // The Convert dialog refuses only an exact "0": "00" reaches the run as -1.
        {"thumbnail without a height, framed", false, true, true, 5, -1},
        {"frame wider than the thumbnail", false, true, true, 9, 9, TResizeMode::Classic, 5},
        {"thumbnail without either side", false, true, false, -1, -1},
        {"thumbnail canvas past the buffer's limits", false, true, true, 2000000, 2000000},
        {"percentage whose width overflows", true, false, false, 2147483647, -1},
        {"percentage past the buffer's limits", true, false, false, 100000000, -1},
        {"both sides past the buffer's limits", false, false, false, 3000000, 3000000},
        {"pad canvas past the buffer's limits", false, false, false, 2000000, 2000000, TResizeMode::Pad},
        {"enlarged fit past the buffer's limits", false, false, false, 3000000, 3000000, TResizeMode::Fit},
    };
    // Each case must fail the file instead of writing it: 2147483647 percent of 1000 columns, for
    // one, lies far beyond the int range.
    for (const auto& c : cases) {
        test::TempDir in, out;
        // A 1000 × 10 source, from which the percentage and thumbnail sizes are computed.
        WriteBmp(in.File("a.bmp"), 1000, 10);
        TConversionJob job = BmpJob(out.Path().string());
        job.Resample = true;
        job.SizeByPercent = c.percent;
        job.WidthOrPercent = c.w;
        job.Height = c.h;
        job.Thumbnail = c.thumbnail;
        job.Frame = c.frame;
        job.FrameWidth = c.frameWidth;
        job.ResizeMode = c.mode;
        // Classic and box fields get the same w and h, so whichever mode is set reads the same
        // size.
        job.BoxWidth = c.w;
        job.BoxHeight = c.h;
        // Fit and Pad may enlarge, so they reach their oversized canvases.
        job.OnlyShrink = false;
        job.DeleteOriginals = true;
        TConversionRun run(job, {in.File("a.bmp")});
        RunAll(run);
        ASSERT_EQ(run.Results().size(), 1u) << c.what;
        EXPECT_EQ(run.Results()[0].Result, TFileResult::Outcome::Failed) << c.what;
        EXPECT_TRUE(fs::exists(in.File("a.bmp"))) << c.what;
        // Nothing is written, not even a partial file, and the source stays despite
        // DeleteOriginals.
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
    // 100000 bytes exceed one JPEG marker segment, whose length field allows at most 65535 bytes,
    // which is why the JPEG fixture carries the profile in two APP2 markers.
    const std::vector<uint8_t> profile = test::MakeIccProfile("Pixmill wide RGB", false, 100000);
    const std::string icc = dir.File("wide.icc"), ppm = dir.File("photo.ppm");
    test::WriteFileBytes(icc, profile);
    TIEBitmap picture;
    test::MakeTestImage(picture, 24, 16);
    test::WritePpm(picture, ppm);
    const std::string convert = test::PeerTool("convert"), exiftool = test::PeerTool("exiftool");
    const std::string jpg = dir.File("photo.jpg"), png = dir.File("photo.png"), tif = dir.File("photo.tif");
    // The JPEG gets its profile in a second step through exiftool; the next assertion checks that
    // it took.
    ASSERT_EQ(test::Run(convert + " " + test::Quote(ppm) + " " + test::Quote(jpg)), 0);
    ASSERT_EQ(test::Run(exiftool + " -q -overwrite_original " + test::Quote("-ICC_Profile<=" + icc) + " " +
                        test::Quote(jpg)),
              0);
    ASSERT_EQ(test::ExiftoolIccProfile(jpg), profile) << "the JPEG fixture lacks its profile";
    // PNG and TIFF get the same profile straight from convert.
    for (const std::string& other : {png, tif})
        ASSERT_EQ(test::Run(convert + " " + test::Quote(ppm) + " -profile " + test::Quote(icc) + " " +
                            test::Quote(other)),
                  0);
    const struct {
        const char* what;
        std::string source;
        int formatIndex;
        TColorMode colorMode;
        const char* extension;
        bool keeps;
    } cases[] = {
        {"JPEG to PNG", jpg, 12, TColorMode::TrueColor, "png", true},
        {"JPEG to JPEG: the two markers are written once", jpg, 3, TColorMode::TrueColor, "jpg", true},
        {"JPEG to TIFF", jpg, 14, TColorMode::TrueColor, "tif", true},
        {"JPEG to JP2", jpg, 6, TColorMode::TrueColor, "jp2", true},
        {"PNG to JPEG", png, 3, TColorMode::TrueColor, "jpg", true},
        {"TIFF to PNG", tif, 12, TColorMode::TrueColor, "png", true},
        {"JPEG to 256-colour PNG", jpg, 12, TColorMode::Colors256, "png", false},
        {"JPEG to 256-colour TIFF", jpg, 14, TColorMode::Colors256, "tif", false},
        {"JPEG to gray JPEG", jpg, 3, TColorMode::Gray, "jpg", false},
        {"JPEG to a J2K code stream", jpg, 5, TColorMode::TrueColor, "j2k", false},
        {"JPEG to WebP", jpg, 24, TColorMode::TrueColor, "webp", true},
        {"PNG to AVIF", png, 25, TColorMode::TrueColor, "avif", true},
        {"JPEG to gray WebP: the pixels stay RGB", jpg, 24, TColorMode::Gray, "webp", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.formatIndex >= 24 && !test::MissingNewerCodec().empty())
            continue;  // that codec has not landed
        // &c - cases is the case's index, giving each case its own folder; out0 holds JPEG to PNG,
        // which ImageMagick reads again at the end.
        const std::string out = dir.File("out" + std::to_string(&c - cases));
        fs::create_directories(out);
        TConversionJob job = BmpJob(out);
        job.FormatIndex = c.formatIndex;
        job.ColorMode = c.colorMode;
        TConversionRun run(job, {c.source});
        RunAll(run);
        ASSERT_EQ(run.Results().size(), 1u);
        ASSERT_EQ(run.Results()[0].Result, TFileResult::Outcome::Converted) << run.Results()[0].Reason;
        // The target keeps the source's stem and takes the format's extension.
        const std::string target = out + "/photo." + c.extension;
        if (c.keeps)
            EXPECT_EQ(test::ExiftoolIccProfile(target), profile);
        else
            EXPECT_TRUE(test::ExiftoolIccProfile(target).empty());
        // For JPEG output the ICC_PROFILE signatures are counted in the raw bytes: two markers
        // when the profile is kept, none when it is dropped, so a doubled copy would show as four.
        if (c.formatIndex == 3) {
            const std::vector<uint8_t> bytes = test::ReadFileBytes(target);
            const std::string tag = "ICC_PROFILE";
            size_t markers = 0;
            // ++it after each hit resumes the search one byte on, so each occurrence is counted
            // once.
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
        // ImageMagick writes each sample in the forced format to a .made file, which is then
        // copied under a name that does not match its content.
        const std::string made = in.File(std::string(c.name) + ".made");
        ASSERT_EQ(test::Run(convert + " " + test::Quote(in.File("src.ppm")) + " " + c.options + " "
                      + test::Quote(std::string(c.format) + ":" + made)),
            0)
            << c.name;
        std::vector<uint8_t> bytes = test::ReadFileBytes(made);
        if (c.clipboard)
            bytes.erase(bytes.begin(), bytes.begin() + 14);
        // The copy, not the .made file, goes into the worklist.
        test::WriteFileBytes(in.File(c.name), bytes);
        worklist.push_back(in.File(c.name));
    }
    TConversionRun run(BmpJob(out.Path().string()), worklist);
    RunAll(run);
    // One result per file in worklist order, so index i matches cases[i].
    ASSERT_EQ(run.Results().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const TFileResult& r = run.Results()[i];
        SCOPED_TRACE(cases[i].name);
        ASSERT_EQ(r.Result, TFileResult::Outcome::Converted) << r.Reason;
        TIEBitmap got;
        ASSERT_TRUE(test::LoadRgb(r.Target, got));
        // Compared with ImageMagick's own reading of the .made file, which still has its header
        // and its true format.
        EXPECT_EQ(test::CompareWithMagick(got, in.File(std::string(cases[i].name) + ".made")), "");
    }
}

// A run that shrinks a JPEG or JPEG 2000 photograph by 2 or more decodes it at a reduced scale. What
// it writes has the size the full decode would have been given and stays within 35 dB of it; the
// size it reports is the photograph's own.
TEST(RunResize, ReducedScaleDecodingKeepsTheResult)
{
    REQUIRE_PEERS("convert", "exiftool", "opj_compress");
    test::TempDir dir;
    const std::string convert = test::PeerTool("convert");
    const std::string ppm = dir.File("photo.ppm");
    // A 1200 × 800 picture with photograph-like detail and noise, made the same each time by its
    // seed.
    ASSERT_EQ(test::Run(convert + " -size 1200x800 -seed 7 plasma:fractal -attenuate 0.3 +noise Gaussian "
                  + test::Quote(ppm)),
        0);
    ASSERT_EQ(test::Run(convert + " " + test::Quote(ppm) + " -quality 90 " + test::Quote(dir.File("photo.jpg"))), 0);
    // Stored a quarter turn back, shown upright by its orientation: the decode sizes swap.
    const std::string turned = dir.File("turned.jpg");
    ASSERT_EQ(test::Run(convert + " " + test::Quote(ppm) + " -rotate -90 -quality 90 " + test::Quote(turned)), 0);
    ASSERT_EQ(test::Run(test::PeerTool("exiftool") + " -q -overwrite_original -n -Orientation=6 " + test::Quote(turned)), 0);
    // -r 10 asks opj_compress for a lossy JPEG 2000 at a compression ratio of 10.
    ASSERT_EQ(test::Run(test::PeerTool("opj_compress") + " -i " + test::Quote(ppm) + " -o "
                  + test::Quote(dir.File("photo.jp2")) + " -r 10"),
        0);

    struct Resize {
        const char* name;
        bool percent, thumbnail;
        int w, h;
        TResizeMode mode = TResizeMode::Classic; // w is the edge or the box width
    };
    const Resize resizes[] = {
        { "25 percent: a 2/8 decode is the resize", true, false, 25, -1 },
        { "50 percent: a 4/8 decode is the resize", true, false, 50, -1 },
        { "thumbnail 160 x 120", false, true, 160, 120 },
        { "thumbnail 60 x 120", false, true, 60, 120 },
        { "height 150", false, false, -1, 150 },
        { "250 x 100, aspect not kept", false, false, 250, 100 },
        { "40 percent: a 7/8 decode", true, false, 40, -1 },
        { "long edge 300: a 2/8 decode is the resize", false, false, 300, 0, TResizeMode::LongEdge },
        { "short edge 190", false, false, 190, 0, TResizeMode::ShortEdge },
        { "fill 200 x 200: scaled, then cut", false, false, 200, 200, TResizeMode::Fill },
        { "pad 250 x 250: scaled, then padded", false, false, 250, 250, TResizeMode::Pad },
    };
    for (const char* source : { "photo.jpg", "turned.jpg", "photo.jp2" }) {
        // The full decode, upright, as a lossless file: the run's result without reduced decoding.
        const std::string stem = std::string(source).substr(0, std::string(source).find('.'));
        const std::string full = dir.File(stem + "-full.bmp");
        {
            // Loaded at full size and turned upright by its orientation, so all three sources give
            // 1200 columns.
            TIEBitmap b;
            TImageIO io(&b);
            io.LoadImage(dir.File(source));
            ASSERT_FALSE(io.AbortFlag) << source;
            ASSERT_TRUE(IEUprightByOrientation(b, io.Params));
            ASSERT_EQ(b.Width(), 1200);
            io.SaveBmp(full);
        }
        for (const Resize& r : resizes) {
            SCOPED_TRACE(std::string(source) + ", " + r.name);
            TIEBitmap results[2];
            // i = 0 runs on the original source, i = 1 on the full-size BMP; the two results must
            // agree.
            for (int i = 0; i < 2; ++i) {
                const std::string out = dir.File(stem + "-out" + std::to_string(i));
                fs::remove_all(out);
                fs::create_directory(out);
                TConversionJob job = BmpJob(out);
                job.Resample = true;
                job.SizeByPercent = r.percent;
                job.Thumbnail = r.thumbnail;
                job.WidthOrPercent = r.w;
                job.Height = r.h;
                job.ResizeMode = r.mode;
                // Edge and BoxWidth both take w and BoxHeight takes h, so the classic and the
                // newer modes read the same numbers.
                job.Edge = job.BoxWidth = r.w;
                job.BoxHeight = r.h;
                TConversionRun run(job, { i == 0 ? dir.File(source) : full });
                RunAll(run);
                const TFileResult& result = run.LastResult();
                ASSERT_EQ(result.Result, TFileResult::Outcome::Converted) << result.Reason;
                // The reported size is the upright source size, 1200 × 800, whatever size was
                // decoded.
                EXPECT_EQ(result.Width, 1200);
                EXPECT_EQ(result.Height, 800);
                ASSERT_TRUE(test::LoadRgb(result.Target, results[i]));
            }
            ASSERT_EQ(results[0].Width(), results[1].Width());
            ASSERT_EQ(results[0].Height(), results[1].Height());
            EXPECT_GE(test::Psnr(results[0], results[1]), 35);
        }
    }
}

// The size to decode at, from the header and the final size: twice the final size, in the stored
// orientation, and only where the format can and the image shrinks by 2 or more both ways; the final
// size itself where a JPEG scale of 2/8 to 4/8 gives exactly that.
TEST(RunResize, ReducedDecodeSizeTable)
{
    // Worked rows: 4000 × 3000 to 900 × 675 is a factor of about 4.4, no exact JPEG scale, so the
    // answer is twice the target, 1800 × 1350; to 1000 × 750 the 2/8 scale gives the target
    // itself; to 1000 × 1501 the height shrinks by less than 2, and 0 × 0 means no reduced decode.
    const struct {
        const char* name;
        int32_t type;
        TPixelSize stored;
        int orientation;
        bool upright;
        TPixelSize target, want;
    } cases[] = {
        { "JPEG by 4.4", ioJPEG, { 4000, 3000 }, 1, true, { 900, 675 }, { 1800, 1350 } },
        { "JPEG exactly by 4: the 2/8 scale is the resize", ioJPEG, { 4000, 3000 }, 1, true, { 1000, 750 }, { 1000, 750 } },
        { "exactly by 2: the 4/8 scale is the resize", ioJPEG, { 4000, 3000 }, 1, true, { 2000, 1500 }, { 2000, 1500 } },
        { "exactly by 8/3, turned", ioJPEG, { 3000, 4000 }, 6, true, { 1500, 1125 }, { 1125, 1500 } },
        { "exactly by 8 stays twice the target", ioJPEG, { 4000, 3000 }, 1, true, { 500, 375 }, { 1000, 750 } },
        { "by 2 but a side not a multiple", ioJPEG, { 4001, 3000 }, 1, true, { 2000, 1500 }, { 4000, 3000 } },
        { "JPEG 2000 exactly by 2: twice the target", ioJP2, { 4000, 3000 }, 1, true, { 2000, 1500 }, { 4000, 3000 } },
        { "less than 2 in height", ioJPEG, { 4000, 3000 }, 1, true, { 1000, 1501 }, { 0, 0 } },
        { "quarter turn: sides swap", ioJPEG, { 3000, 4000 }, 6, true, { 900, 675 }, { 1350, 1800 } },
        { "quarter turn left stored as it is", ioJPEG, { 3000, 4000 }, 8, false, { 675, 900 }, { 1350, 1800 } },
        { "half turn keeps the sides", ioJPEG, { 4000, 3000 }, 3, true, { 900, 675 }, { 1800, 1350 } },
        { "JPEG 2000 code stream", ioJ2K, { 4000, 3000 }, 1, true, { 100, 75 }, { 200, 150 } },
        { "PNG has no reduced decoding", ioPNG, { 4000, 3000 }, 1, true, { 100, 75 }, { 0, 0 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read marks the header as filled; only type, stored size and orientation matter here.
        TImageHeader h;
        h.Read = true;
        h.FileType = c.type;
        // Turned case: stored 3000 × 4000 with orientation 6, the upright target 1500 × 1125 is
        // 1125 × 1500 as stored, and 3000 × 3/8 = 1125, 4000 × 3/8 = 1500, so the 3/8 scale hits
        // it exactly.
        h.Stored = c.stored;
        h.Orientation = c.orientation;
        // upright true means the target is given upright and is swapped into the stored
        // orientation for quarter turns; false means it is already in the stored orientation.
        const TPixelSize got = ReducedDecodeSize(h, c.upright, c.target);
        EXPECT_EQ(got.Width, c.want.Width);
        EXPECT_EQ(got.Height, c.want.Height);
    }
}

// Each line is JSON that a parser reads back field for field, whatever bytes a file name holds; the
// summary counts the lines; a report that cannot be written completely says so.
TEST(RunReport, LinesReadBackAndASummaryCountsThem)
{
    const struct {
        const char* What;
        std::string Source;
        std::string Parsed; // what a JSON reader gets back
        TFileResult::Outcome Result;
    } cases[] = {
        { "quote and backslash", "/in/a \"b\" \\c.bmp", "/in/a \"b\" \\c.bmp", TFileResult::Outcome::Converted },
        { "line breaks would split the line", "/in/two\nlines\r\t.bmp", "/in/two\nlines\r\t.bmp",
            TFileResult::Outcome::Failed },
        { "other control bytes", "/in/bell\x07\x1f.bmp", "/in/bell\x07\x1f.bmp", TFileResult::Outcome::Skipped },
        { "UTF-8 kept", "/in/caf\xc3\xa9 \xf0\x9f\x93\xb7.bmp", "/in/caf\xc3\xa9 \xf0\x9f\x93\xb7.bmp",
            TFileResult::Outcome::Converted },
        { "a Latin-1 name, a cut sequence, an overlong slash", "/in/caf\xe9\xe2\x82 \xc0\xaf.bmp",
            "/in/caf\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd.bmp",
            TFileResult::Outcome::Converted },
    };
    std::vector<TFileResult> results;
    for (const auto& c : cases) {
        TFileResult r;
        r.Source = c.Source;
        // Only converted results carry a target and an empty reason; the others carry a reason and
        // no target.
        r.Target = c.Result == TFileResult::Outcome::Converted ? "/out/x.png" : "";
        r.Result = c.Result;
        r.Reason = c.Result == TFileResult::Outcome::Converted ? "" : "image too large (9 x 9 pixels)";
        r.InputBytes = int64_t(5) << 30; // past 32 bits
        r.OutputBytes = 12;
        r.Width = 3;
        r.Height = 2;
        r.Milliseconds = 1.26;
        results.push_back(r);
    }
    test::TempDir dir;
    std::string error;
    // 42.5 is the whole run's time, written into the summary line.
    ASSERT_TRUE(WriteRunReport(dir.File("r.jsonl"), results, 42.5, error)) << error;
    const std::vector<uint8_t> bytes = test::ReadFileBytes(dir.File("r.jsonl"));
    // Split on line ends only: a raw newline inside a name would add a piece and break the count
    // below.
    const QList<QByteArray> lines
        = QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())).split('\n');
    ASSERT_EQ(lines.size(), qsizetype(std::size(cases)) + 2); // and an empty piece after the last line end
    // Indexed by the outcome's int value, so the enum runs Converted, Skipped, Failed.
    const char* const outcomes[] = { "converted", "skipped", "failed" };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].What);
        QJsonParseError parse;
        const QJsonObject o = QJsonDocument::fromJson(lines[qsizetype(i)], &parse).object();
        ASSERT_EQ(parse.error, QJsonParseError::NoError) << lines[qsizetype(i)].toStdString();
        // The Latin-1 case expects one U+FFFD, the bytes EF BF BD, for each of the five bytes that
        // are not valid UTF-8: three before the space, two after it.
        EXPECT_EQ(o["source"].toString().toStdString(), cases[i].Parsed);
        EXPECT_EQ(o["target"].toString().toStdString(), results[i].Target);
        EXPECT_EQ(o["outcome"].toString().toStdString(), outcomes[int(cases[i].Result)]);
        EXPECT_EQ(o["reason"].toString().toStdString(), results[i].Reason);
        // 5 << 30 is 5368709120, more than 32 bits hold; toInteger reads it back as a 64-bit
        // value.
        EXPECT_EQ(o["input_bytes"].toInteger(), int64_t(5) << 30);
        EXPECT_EQ(o["output_bytes"].toInteger(), 12);
        EXPECT_EQ(o["width"].toInt(), 3);
        EXPECT_EQ(o["height"].toInt(), 2);
        EXPECT_DOUBLE_EQ(o["milliseconds"].toDouble(), 1.3); // one decimal
    }
    // The summary is the line after the last result.
    const QJsonObject summary = QJsonDocument::fromJson(lines[qsizetype(std::size(cases))]).object();
    EXPECT_TRUE(summary["summary"].toBool());
    // Three converted, one skipped and one failed, five in all, as set in the cases.
    EXPECT_EQ(summary["converted"].toInt(), 3);
    EXPECT_EQ(summary["skipped"].toInt(), 1);
    EXPECT_EQ(summary["failed"].toInt(), 1);
    EXPECT_EQ(summary["files"].toInt(), 5);
    EXPECT_DOUBLE_EQ(summary["milliseconds"].toDouble(), 42.5);

    EXPECT_FALSE(WriteRunReport("/dev/full", results, 1, error)); // a full disk
    EXPECT_NE(error.find("could not be written completely"), std::string::npos) << error;
    // A folder that does not exist: the file cannot be opened, which gives a different message
    // from an incomplete write.
    EXPECT_FALSE(WriteRunReport(dir.File("gone/r.jsonl"), results, 1, error));
    EXPECT_NE(error.find("cannot write the report"), std::string::npos) << error;
}
