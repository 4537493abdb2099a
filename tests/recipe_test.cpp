// Recipes, naming templates and destination rules: the engine's functions, and pixmill-batch run as
// a user runs it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "engine/conversionrun.h"
#include "engine/nametemplate.h"
#include "engine/recipe.h"
#include "imaging/codecs/exif.h"
#include "imaging/io/formattable.h"
#include "imaging/io/imageio.h"
#include "support/testsupport.h"

using namespace pixmill;
namespace fs = std::filesystem;

namespace {

// Exit status and combined output of one pixmill-batch run.
struct Result {
    int code;
    std::string output;
};

// Runs pixmill-batch with its recipes under config (never the user's own).
Result RunBatch(const std::string& config, const std::string& args)
{
    const std::string batch = std::string(PIXMILL_BIN_DIR) + "/pixmill-batch";
    std::string output;
    // Pointing XDG_CONFIG_HOME at config makes the recipe folder come from config; later tests
    // find the recipes under config + "/pixmill/recipes".
    const int code = test::Run(
        "XDG_CONFIG_HOME=" + test::Quote(config) + " " + test::Quote(batch) + " " + args + " </dev/null", &output);
    return { code, output };
}

// seed varies the picture content, so files of the same size can still be told apart.
void WriteBmp(const std::string& path, int width, int height, uint32_t seed = 1)
{
    TIEBitmap b;
    test::MakeTestImage(b, width, height, seed);
    TImageIO io(&b);
    io.SaveBmp(path);
}

// A JPEG whose EXIF gives the capture time.
void WriteCapturedJpeg(const std::string& path, const std::string& captured)
{
    TIEBitmap picture;
    test::MakeTestImage(picture, 32, 24);
    TImageIO io(&picture);
    // The EXIF fields alone are not written; the APP1 marker 0xE1 carrying ExifApp1Payload is what
    // puts the capture time into the saved JPEG.
    io.Params.Exif.HasData = true;
    io.Params.Exif.DateTimeOriginal = captured;
    io.Params.JpegMarkers.push_back({ 0xE1, ExifApp1Payload(io.Params.Exif) });
    io.SaveJpeg(path);
}

// Relative paths of all regular files under folder, sorted and joined by spaces, so comparisons do
// not depend on directory iteration order. Files in subfolders appear with their path, such as
// "b/x.png".
std::string Names(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file())
            names.push_back(fs::relative(e.path(), folder).string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names)
        out += (out.empty() ? "" : " ") + n;
    return out;
}

void SetMtime(const std::string& path, time_t when)
{
    // Both the access time and the modification time are set to when, with zero nanoseconds.
    const timespec times[2] = { { when, 0 }, { when, 0 } };
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

} // namespace

TEST(NameTemplate, TokensExpand)
{
    TNameFacts facts;
    facts.Source = "/photos/Rome 2024/IMG_0042.Final.jpeg";
    facts.Format = "webp";
    facts.Width = 1600;
    facts.Height = 1067;
    facts.Captured = "2024:05:17 09:08:07";
    // Ordinal is zero-based: {counter} starts at 1 by default, so it gives 5. {counter:1:3} pads
    // that to 005, and {counter:98:2} gives 98 + 4 = 102 without cutting it to two digits.
    facts.Ordinal = 4;
    const struct {
        const char* tmpl;
        const char* expected;
    } cases[] = {
        { "{name}", "IMG_0042.Final" },           // up to the last dot
        { "{ext}", "jpeg" },
        { "{counter}", "5" },                     // start 1, fifth file
        { "{counter:0}", "4" },
        { "{counter:1:3}", "005" },
        { "{counter:98:2}", "102" },              // wider than WIDTH: not cut
        { "{date}", "2024-05-17" },
        { "{time}", "09-08-07" },
        { "{date:%Y%m%d_%H%M}", "20240517_0908" },
        { "{width}x{height}", "1600x1067" },
        { "{folder}", "Rome 2024" },
        { "{format}", "webp" },
        { "web_{name}-{counter:7:2}", "web_IMG_0042.Final-11" },
    };
    for (const auto& c : cases) {
        TNameTemplate t;
        std::string error;
        ASSERT_TRUE(t.Parse(c.tmpl, error)) << c.tmpl << ": " << error;
        // fromFileTime starts true, which proves Expand clears it whenever the date does not come
        // from the file time, including templates that have no date at all.
        bool fromFileTime = true;
        EXPECT_EQ(t.Expand(facts, fromFileTime, error), c.expected) << c.tmpl << ": " << error;
        EXPECT_FALSE(fromFileTime) << c.tmpl;
    }
}

TEST(NameTemplate, DateFallsBackToTheFileTime)
{
    TNameFacts facts;
    facts.Source = "a.bmp";
    std::tm local {};
    // tm_mon is zero-based, so 2 is March. tm_isdst of -1 lets mktime decide daylight saving, and
    // noon keeps the date away from midnight.
    local.tm_year = 2021 - 1900, local.tm_mon = 2, local.tm_mday = 4, local.tm_hour = 12, local.tm_isdst = -1;
    facts.Modified = mktime(&local);
    TNameTemplate t;
    std::string error;
    ASSERT_TRUE(t.Parse("{date}", error));
    // Each of these capture strings carries no usable date, so {date} must come from Modified and
    // set fromFileTime.
    for (const char* captured : { "", "    :  :     :  :  ", "0000:00:00 00:00:00" }) { // no clock, no date
        facts.Captured = captured;
        bool fromFileTime = false;
        EXPECT_EQ(t.Expand(facts, fromFileTime, error), "2021-03-04") << captured;
        EXPECT_TRUE(fromFileTime) << captured;
    }
}

TEST(NameTemplate, NamesNeverLeaveTheDestination)
{
    // Each template is refused when parsed and must come with a non-empty error: leaving the
    // folder, a slash, an unknown or unclosed token, a bad counter or width argument, or an empty
    // date format.
    for (const char* refused : { "../{name}", "{name}/x", "/tmp/{name}", "a..b", "{date:%Y/%m}", "{nmae}",
             "{name", "name}", "{counter:a}", "{counter:1:0}", "{width:3}", "{date:}" }) {
        TNameTemplate t;
        std::string error;
        EXPECT_FALSE(t.Parse(refused, error)) << refused;
        EXPECT_FALSE(error.empty()) << refused;
    }
    // A format that makes a "/" or a name of "." only shows when expanded.
    TNameFacts facts;
    facts.Source = "a.bmp";
    facts.Captured = "2024:05:17 09:08:07";
    // These templates parse cleanly but only fail when expanded. Under strftime, %D gives
    // "05/17/24", which contains slashes, while {ext} of "a" is empty.
    for (const char* late : { "{date:%D}", "{ext}" }) {
        TNameTemplate t;
        std::string error;
        ASSERT_TRUE(t.Parse(late, error)) << late;
        bool fromFileTime = false;
        facts.Source = "a"; // no extension: {ext} is empty
        EXPECT_EQ(t.Expand(facts, fromFileTime, error), "") << late;
        EXPECT_NE(error.find("no file name"), std::string::npos) << late << ": " << error;
    }
}

// Sources that a template puts on one name get "~N" in worklist order, the same whatever the number
// of files converted at once, and overwriting never lets one new file replace another of the run.
TEST(RunNames, ClashesAreSettledInWorklistOrder)
{
    // Sources s0 to s5 are 20 to 25 pixels wide, so each output can be traced back to its source
    // by its width.
    test::TempDir dir;
    std::vector<std::string> worklist;
    for (int i = 0; i < 6; ++i) {
        worklist.push_back(dir.File("s" + std::to_string(i) + ".bmp"));
        WriteBmp(worklist.back(), 20 + i, 10, uint32_t(i + 1));
    }
    // Four runs, with and without overwrite and with 1 or 4 jobs, must all give the same names in
    // worklist order.
    for (const bool overwrite : { false, true })
        for (const int jobs : { 1, 4 }) {
            const std::string out = dir.File("out" + std::to_string(jobs) + (overwrite ? "o" : ""));
            fs::create_directory(out);
            TConversionJob job;
            job.FormatIndex = IEOutputFormatNamed("bmp")->Index;
            job.OutputFolder = out;
            job.Overwrite = overwrite;
            job.Jobs = jobs;
            job.NameTemplate = "pic";
            TConversionRun run(job, worklist);
            std::vector<std::string> targets;
            // Each time Tick returns true, the target of the latest result is recorded, giving the
            // names in the order the run reports them.
            while (run.Tick())
                targets.push_back(fs::path(run.LastResult().Target).filename().string());
            const std::vector<std::string> expected = { "pic.bmp", "pic~1.bmp", "pic~2.bmp", "pic~3.bmp", "pic~4.bmp",
                "pic~5.bmp" };
            EXPECT_EQ(targets, expected) << jobs << " jobs, overwrite " << overwrite;
            // Each name holds its own source: s3 is 23 pixels wide.
            TIEBitmap b;
            ASSERT_TRUE(test::LoadRgb(out + "/pic~3.bmp", b));
            EXPECT_EQ(b.Width(), 23) << jobs << " jobs, overwrite " << overwrite;
        }
    TConversionJob job;
    job.FormatIndex = IEOutputFormatNamed("bmp")->Index;
    job.NameTemplate = "pic";
    // PlanNames works out the names without converting anything; SharedNameWarnings folds the
    // six-way clash into a single warning.
    const std::vector<std::string> warnings = SharedNameWarnings(PlanNames(job, worklist));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("6 files would be named"), std::string::npos) << warnings[0];
}

TEST(Recipes, RoundTripKeepsEveryChoice)
{
    // Every choice is set away from its default so that any field the text format drops or
    // misreads shows up in the comparison.
    TRecipe r;
    r.Description = "everything set";
    TConversionJob& j = r.Job;
    j.FormatIndex = IEOutputFormatNamed("png")->Index;
    j.ColorMode = TColorMode::Gray;
    j.Resample = true;
    j.ResizeMode = TResizeMode::Fill;
    j.BoxWidth = 300;
    j.BoxHeight = 200;
    j.OnlyShrink = false;
    j.Gravity = { 2, 0 };
    j.ThumbnailBackground = 0x123456;
    j.FrameColor = 0xABCDEF;
    j.AutoOrient = false;
    j.FlattenTransparency = true;
    j.ToSrgb = true;
    j.Metadata = TMetadataPolicy::KeepRights;
    j.NameTemplate = "{name}_{counter:1:3}";
    j.Destination = TDestinationRule::Subfolder;
    j.Subfolder = "web/small";
    j.Overwrite = true;
    j.SkipExisting = true;
    j.DeleteOriginals = true;
    j.DeleteMode = TDeleteMode::Trash;
    j.KeepTimes = true;
    j.Formats.Section("PNG").Set("Compression", 9);
    j.Formats.Section("PNG").Set("Interlaced", 1);

    TRecipe back;
    std::vector<std::string> warnings;
    std::string error;
    // Writes the recipe as text and parses it back; on failure, both the error and the text are
    // printed.
    ASSERT_TRUE(ParseRecipe(RecipeText(r), back, warnings, error)) << error << "\n" << RecipeText(r);
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(RecipeText(back), RecipeText(r));
    EXPECT_EQ(back.Job.Formats.For(*IEOutputFormatNamed("png")), j.Formats.For(*IEOutputFormatNamed("png")));
    EXPECT_EQ(back.Job.Gravity.Horizontal, 2);
    EXPECT_EQ(back.Job.Subfolder, "web/small");
    EXPECT_TRUE(back.Job.ToSrgb);

    // A framed thumbnail keeps its canvas: the file says 200, the job leaves the frame out.
    for (const auto& [name, recipe] : DefaultRecipes()) {
        ASSERT_TRUE(ParseRecipe(RecipeText(recipe), back, warnings, error)) << name << ": " << error;
        EXPECT_EQ(RecipeText(back), RecipeText(recipe)) << name;
        if (recipe.Job.Thumbnail) {
            EXPECT_NE(RecipeText(recipe).find("Width=200\n"), std::string::npos);
            EXPECT_EQ(back.Job.WidthOrPercent, 199);
        }
    }
}

// The size target and "not larger" round trip, and read as people write them.
TEST(Recipes, SizeTargetAndNotLarger)
{
    // K and m multiply by 1024: 200K is 204800 bytes and 2m is 2097152. A bare number is taken as
    // bytes, and MaxSize=0 behaves as if no target were given.
    const struct {
        const char* lines;
        int64_t maxBytes;
        bool notLarger;
        TLargerAction action;
    } cases[] = {
        { "", 0, false, TLargerAction::Keep }, // neither given
        { "MaxSize=200K\nNotLarger=drop\n", 200 * 1024, true, TLargerAction::Drop },
        { "MaxSize=2m\nNotLarger=keep\n", 2 * 1024 * 1024, true, TLargerAction::Keep },
        { "MaxSize=150000\nNotLarger=no\n", 150000, false, TLargerAction::Keep },
        { "MaxSize=0\n", 0, false, TLargerAction::Keep },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        TRecipe r, back;
        std::vector<std::string> warnings;
        std::string error;
        ASSERT_TRUE(
            ParseRecipe(std::string("[Recipe]\nVersion=1\n[Convert]\nFormat=webp\n") + c.lines, r, warnings, error))
            << error;
        EXPECT_TRUE(warnings.empty());
        EXPECT_EQ(r.Job.MaxBytes, c.maxBytes);
        EXPECT_EQ(r.Job.NotLarger, c.notLarger);
        EXPECT_EQ(r.Job.LargerAction, c.action);
        ASSERT_TRUE(ParseRecipe(RecipeText(r), back, warnings, error)) << error;
        EXPECT_EQ(RecipeText(back), RecipeText(r));
        EXPECT_EQ(back.Job.MaxBytes, c.maxBytes);
        EXPECT_EQ(back.Job.LargerAction, c.action);
    }
}

TEST(Recipes, BrokenValuesAreRefusedByLineAndKey)
{
    const std::string head = "[Recipe]\nVersion=1\n[Convert]\nFormat=png\n";
    const struct {
        std::string text;
        const char* error; // what the refusal must say
    } cases[] = {
        { head + "Color=purple\n", "line 5: Convert.Color" },
        { "[Recipe]\nVersion=1\n[Convert]\nFormat=webp\nColor=bw\n", "line 5: Convert.Color" }, // not offered for WebP
        { head + "Resize=long-edge\nEdge=-4\n", "line 6: Convert.Edge" },
        { head + "Resize=long-edge\n", "Convert.Edge: missing" },
        { head + "Resize=fill\nBox=300\n", "line 6: Convert.Box" },
        { head + "Resize=sideways\n", "line 5: Convert.Resize" },
        { head + "Background=white\n", "line 5: Convert.Background" },
        { head + "Flatten=yes\n", "line 5: Convert.Flatten" },
        { head + "[PNG]\nCompression=12\n", "line 6: PNG.Compression" }, // settings.ini would clamp; a recipe refuses
        { head + "[Names]\nTemplate=../{name}\n", "line 6: Names.Template" },
        { head + "[Destination]\nRule=beside\nFolder=/tmp\n", "line 7: Destination.Folder" },
        { head + "[Destination]\nRule=subfolder\nSubfolder=../up\n", "line 7: Destination.Subfolder" },
        { head + "[Destination]\nExisting=maybe\n", "line 6: Destination.Existing" },
        { head + "Format=gif\n", "line 5: Convert.Format: given twice" },
        { head + "just words\n", "line 5:" },
        { "[Recipe]\nVersion=1\n[Convert]\nFormat=xyz\n", "line 4: Convert.Format" },
        { "[Convert]\nFormat=png\n", "no [Recipe] Version" },
        { head + "MaxSize=200K\n", "line 5: Convert.MaxSize: a size target needs a format with a quality" },
        { "[Recipe]\nVersion=1\n[Convert]\nFormat=webp\nMaxSize=200KB\n", "line 5: Convert.MaxSize" },
        { head + "NotLarger=1\n", "line 5: Convert.NotLarger" },
    };
    for (const auto& c : cases) {
        TRecipe r;
        std::vector<std::string> warnings;
        std::string error;
        // Every case must be refused, and the error must contain the expected text.
        EXPECT_FALSE(ParseRecipe(c.text, r, warnings, error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << "\ngave: " << error;
    }
}

TEST(Recipes, UnknownKeysWarnByName)
{
    TRecipe r;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(ParseRecipe("[Recipe]\nVersion=3\n[Convert]\nFormat=png\nSharpen=2\n[PNG]\nCompression=7\n"
                            "Zopfli=1\n[Watermark]\nText=x\n",
        r, warnings, error))
        << error;
    // All unknown keys are gathered into a single warning instead of one warning each.
    ASSERT_EQ(warnings.size(), 1u);
    for (const char* named : { "newer version (3)", "line 5: Convert.Sharpen", "line 8: PNG.Zopfli", "line 10: Watermark.Text" })
        EXPECT_NE(warnings[0].find(named), std::string::npos) << named << " in " << warnings[0];
    EXPECT_EQ(r.Job.Formats.For(*IEOutputFormatNamed("png")).Get("Compression"), 7); // the known keys apply
}

// Each test gets its own folder with img1 to img3 at 100, 110 and 120 by 60 pixels, an empty
// config folder and a settings path inside the test folder.
class BatchRecipes : public ::testing::Test {
protected:
    void SetUp() override
    {
        Config = Dir.File("config");
        Settings = Dir.File("settings.ini");
        for (int i = 1; i <= 3; ++i)
            WriteBmp(Dir.File("img" + std::to_string(i) + ".bmp"), 90 + 10 * i, 60, uint32_t(i));
    }
    std::string Sources() const
    {
        return test::Quote(Dir.File("img1.bmp")) + " " + test::Quote(Dir.File("img2.bmp")) + " "
            + test::Quote(Dir.File("img3.bmp"));
    }
    std::string Common() const { return "--settings " + test::Quote(Settings) + " "; }
    test::TempDir Dir;
    std::string Config, Settings;
};

TEST_F(BatchRecipes, RenameCountsAcrossTheWorklistAndSizesTheNewFile)
{
    const std::string out = Dir.File("out");
    Result r = RunBatch(Config, Common() + "--format png --output " + test::Quote(out) + " --rename '{name}_{counter:1:3}' "
            + Sources());
    ASSERT_EQ(r.code, 0) << r.output;
    // The counter runs across the whole worklist, starting at 1 and padded to three digits.
    EXPECT_EQ(Names(out), "img1_001.png img2_002.png img3_003.png");

    // The size of the file written, after the resize and its canvas.
    const std::string sized = Dir.File("sized");
    r = RunBatch(Config, Common() + "--format png --output " + test::Quote(sized)
            + " --long-edge 50 --rename '{name}_{width}x{height}' " + Sources());
    ASSERT_EQ(r.code, 0) << r.output;
    // --long-edge 50 gives 100x60 becoming 50x30, 110x60 becoming 50x27 (60 * 50 / 110 is 27.27)
    // and 120x60 becoming 50x25.
    EXPECT_EQ(Names(sized), "img1_50x30.png img2_50x27.png img3_50x25.png");
    for (const char* name : { "img1_50x30.png", "img2_50x27.png", "img3_50x25.png" }) {
        TIEBitmap b;
        ASSERT_TRUE(test::LoadRgb(sized + "/" + name, b));
        // "img1_" is five characters long, so the substring from 5 up to the dot is the "50x30"
        // part, which must match the decoded size.
        EXPECT_EQ(std::to_string(b.Width()) + "x" + std::to_string(b.Height()),
            std::string(name).substr(5, std::string(name).find('.') - 5));
    }
    const std::string thumbs = Dir.File("thumbs");
    r = RunBatch(Config, Common() + "--format png --output " + test::Quote(thumbs)
            + " --width 40 --height 30 --thumbnail --frame --rename '{width}x{height}_{counter}' " + test::Quote(Dir.File("img1.bmp")));
    // A framed thumbnail is named by its 40x30 box.
    EXPECT_EQ(Names(thumbs), "40x30_1.png") << r.output;
}

TEST_F(BatchRecipes, DateComesFromExifElseFromTheFileTime)
{
    WriteCapturedJpeg(Dir.File("shot.jpg"), "2019:08:30 17:45:01");
    WriteBmp(Dir.File("scan.bmp"), 8, 8);
    std::tm local {};
    local.tm_year = 2020 - 1900, local.tm_mon = 0, local.tm_mday = 2, local.tm_hour = 12, local.tm_isdst = -1;
    // scan.bmp has no EXIF, so its date must come from this modification time: 2 January 2020 at
    // noon, local time.
    SetMtime(Dir.File("scan.bmp"), mktime(&local));
    const std::string out = Dir.File("dated");
    const std::string files = test::Quote(Dir.File("shot.jpg")) + " " + test::Quote(Dir.File("scan.bmp"));
    Result r = RunBatch(Config, Common() + "--dry-run --format png --output " + test::Quote(out)
            + " --rename '{date:%Y%m%d}-{time:%H%M}_{name}' " + files);
    ASSERT_EQ(r.code, 0) << r.output;
    // shot.jpg takes its date and time from DateTimeOriginal, and the dry run prints the planned
    // name.
    EXPECT_NE(r.output.find("20190830-1745_shot.png\n"), std::string::npos) << r.output;
    // The name built from the file time carries a note saying where the date came from.
    EXPECT_NE(r.output.find("20200102-1200_scan.png (date from the file's modification time"), std::string::npos)
        << r.output;
    EXPECT_FALSE(fs::exists(out)); // a dry run writes nothing
}

TEST_F(BatchRecipes, SavedRecipeRunsLikeTheFlags)
{
    WriteCapturedJpeg(Dir.File("shot.jpg"), "2019:08:30 17:45:01");
    const std::string flags = "--format png --color gray --long-edge 70 --set PNG.Compression=9 --strip all "
                              "--rename '{counter:5:2}_{name}_{date}' --keep-times ";
    const std::string sources = Sources() + " " + test::Quote(Dir.File("shot.jpg"));
    const std::string byFlags = Dir.File("by-flags"), byRecipe = Dir.File("by-recipe");
    Result r = RunBatch(Config, Common() + flags + "--output " + test::Quote(byFlags) + " " + sources);
    ASSERT_EQ(r.code, 0) << r.output;
    const std::string recipe = Dir.File("gray.ini");
    // With no sources, this run only saves the choices, output folder included, to recipe; the
    // next run uses recipe and writes into byRecipe.
    r = RunBatch(Config, Common() + flags + "--output " + test::Quote(byRecipe) + " --save-recipe " + test::Quote(recipe));
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_TRUE(fs::exists(recipe)) << r.output;
    // The settings file says otherwise: the recipe carries its own format options.
    test::WriteFileBytes(Settings, { '[', 'P', 'N', 'G', ']', '\n', 'C', 'o', 'm', 'p', 'r', 'e', 's', 's', 'i', 'o', 'n',
                                       '=', '1', '\n' });
    r = RunBatch(Config, Common() + "--recipe " + test::Quote(recipe) + " " + sources);
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_EQ(Names(byRecipe), Names(byFlags));
    // The counter starts at 5 with two digits for the four files, 05 to 08. Only shot.jpg has an
    // EXIF date, so the BMPs are checked by prefix only.
    for (const char* name : { "05_img1_", "06_img2_", "07_img3_", "08_shot_2019-08-30.png" })
        EXPECT_NE(Names(byFlags).find(name), std::string::npos) << name << " in " << Names(byFlags);
    for (const auto& e : fs::directory_iterator(byFlags)) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(test::ReadFileBytes(e.path().string()), test::ReadFileBytes(byRecipe + "/" + name)) << name;
    }

    // An option after the recipe changes that choice alone; one before it is replaced by the recipe's.
    const std::string changed = Dir.File("changed");
    // --format jpg comes before the recipe, so the recipe's PNG replaces it. --percent 50 comes
    // after, so it replaces the long-edge resize: img1's 100 pixels become 50.
    r = RunBatch(Config, Common() + "--format jpg --recipe " + test::Quote(recipe) + " --output " + test::Quote(changed)
            + " --percent 50 " + test::Quote(Dir.File("img1.bmp")));
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(Names(changed).substr(0, 8), "05_img1_") << r.output;
    TIEBitmap b;
    ASSERT_TRUE(test::LoadRgb(changed + "/" + Names(changed), b));
    EXPECT_EQ(b.Width(), 50);
}

TEST_F(BatchRecipes, DefaultRecipesAreListedAndRun)
{
    // Listing the recipes also writes the default recipes into the config folder, as the file
    // check below shows.
    Result r = RunBatch(Config, "--list-recipes");
    ASSERT_EQ(r.code, 0) << r.output;
    for (const char* name : { "Web photos\n", "Thumbnails 200 px with frame\n", "Fax TIFF G4\n" })
        EXPECT_NE(r.output.find(name), std::string::npos) << name << r.output;
    EXPECT_TRUE(fs::exists(Config + "/pixmill/recipes/Web photos.ini"));

    // A deleted default stays deleted.
    fs::remove(Config + "/pixmill/recipes/Fax TIFF G4.ini");
    r = RunBatch(Config, "--list-recipes");
    EXPECT_EQ(r.output.find("Fax TIFF G4"), std::string::npos) << r.output;

    // A recipe named without a path is looked up by name; its output goes to a thumbnails folder
    // beside the source, as a 200 x 200 JPEG.
    r = RunBatch(Config, Common() + "--recipe 'Thumbnails 200 px with frame' " + test::Quote(Dir.File("img1.bmp")));
    ASSERT_EQ(r.code, 0) << r.output;
    TIEBitmap b;
    ASSERT_TRUE(test::LoadRgb(Dir.File("thumbnails/img1.jpg"), b)) << r.output;
    EXPECT_EQ(b.Width(), 200);
    EXPECT_EQ(b.Height(), 200);

    // A broken recipe is refused before anything is converted, naming the line and key.
    test::WriteFileBytes(Dir.File("bad.ini"), { '[', 'R', 'e', 'c', 'i', 'p', 'e', ']', '\n', 'V', 'e', 'r', 's', 'i', 'o', 'n',
                                                 '=', '1', '\n', '[', 'C', 'o', 'n', 'v', 'e', 'r', 't', ']', '\n', 'F',
                                                 'o', 'r', 'm', 'a', 't', '=', 'p', 'n', 'g', '\n', 'C', 'o', 'l', 'o', 'r',
                                                 '=', 'x', '\n' });
    r = RunBatch(Config, Common() + "--recipe " + test::Quote(Dir.File("bad.ini")) + " " + test::Quote(Dir.File("img1.bmp")));
    // Exit code 2 marks a refused recipe; the same code is used at the end for a subfolder that
    // leaves the source folder.
    EXPECT_EQ(r.code, 2) << r.output;
    EXPECT_NE(r.output.find("line 5: Convert.Color"), std::string::npos) << r.output;
}

TEST_F(BatchRecipes, DestinationRulesAndFileTimes)
{
    fs::create_directories(Dir.File("a/b"));
    fs::create_directories(Dir.File("a/c"));
    WriteBmp(Dir.File("a/b/x.bmp"), 8, 8);
    WriteBmp(Dir.File("a/c/y.bmp"), 8, 8);
    // Only x.bmp gets this time, so with --keep-times, x.png must carry 1500000000 as its
    // modification time.
    SetMtime(Dir.File("a/b/x.bmp"), 1500000000);
    const std::string files = test::Quote(Dir.File("a/b/x.bmp")) + " " + test::Quote(Dir.File("a/c/y.bmp"));
    const std::string tree = test::Quote(Dir.File("tree"));
    const struct {
        std::string options;
        std::string inputs;
        const char* created; // the new files below the test's folder
    } cases[] = {
        { "--output-beside", files, "a/b/x.png a/c/y.png" },
        { "--output-subfolder web", files, "a/b/web/x.png a/c/web/y.png" },
        { "--output-subfolder web --recursive", test::Quote(Dir.File("a")), "a/b/web/x.png a/c/web/y.png" },
        { "--output " + tree + " --recursive", test::Quote(Dir.File("a")), "tree/b/x.png tree/c/y.png" },
        // Files named one by one keep their folders below the deepest one they share.
        { "--output " + tree + " --recursive", files, "tree/b/x.png tree/c/y.png" },
    };
    for (const auto& c : cases) {
        const Result r = RunBatch(Config, Common() + "--format png --keep-times " + c.options + " " + c.inputs);
        EXPECT_EQ(r.code, 0) << c.options << "\n" << r.output;
        std::string created;
        std::vector<fs::path> made;
        // Gathers every PNG under the test folder and removes each one after checking it, so every
        // case starts with no output left over from the one before.
        for (const auto& e : fs::recursive_directory_iterator(Dir.Path()))
            if (e.path().extension() == ".png")
                made.push_back(e.path());
        std::sort(made.begin(), made.end());
        for (const fs::path& p : made) {
            created += (created.empty() ? "" : " ") + fs::relative(p, Dir.Path()).string();
            struct stat st { };
            ASSERT_EQ(stat(p.c_str(), &st), 0);
            if (p.filename() == "x.png") {
                EXPECT_EQ(st.st_mtim.tv_sec, 1500000000) << p;
            }
            fs::remove(p);
        }
        EXPECT_EQ(created, c.created) << c.options;
    }
    // A subfolder of "../up" would place outputs outside each source's folder, and it must be
    // refused with exit code 2.
    const Result r = RunBatch(Config, Common() + "--format png --output-subfolder ../up " + files);
    EXPECT_EQ(r.code, 2) << r.output;
}
