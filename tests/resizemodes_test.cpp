// The resize modes past percent, width/height and thumbnail, judged against ImageMagick: long and
// short edge, fit, fill (cover, then cut) and pad, on portraits, landscapes and squares stored
// upright or turned by EXIF, with and without "only shrink".
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/conversionrun.h"
#include "imaging/io/imageio.h"
#include "support/metadatafixture.h"
#include "support/testsupport.h"

using namespace pixmill;
namespace fs = std::filesystem;

namespace {

struct TModeCase {
    const char* name;
    TResizeMode mode;
    int edgeOrWidth, height;
};

// The ImageMagick options that make what the mode makes, after -auto-orient.
std::string MagickResize(const TModeCase& c, bool onlyShrink, const std::string& background)
{
    const std::string box = std::to_string(c.edgeOrWidth) + "x" + std::to_string(c.height);
    const std::string edge = std::to_string(c.edgeOrWidth) + "x" + std::to_string(c.edgeOrWidth);
    const std::string shrink = onlyShrink ? ">" : "";
    const std::string f = "-filter Lanczos -resize ";
    switch (c.mode) {
    case TResizeMode::LongEdge: return f + test::Quote(edge + shrink);
    case TResizeMode::ShortEdge: return f + test::Quote(edge + "^" + shrink);
    case TResizeMode::Fit: return f + test::Quote(box + shrink);
    // Not enlarged, a picture smaller than the box is only cut where it is larger: -crop never pads,
    // where -extent would.
    case TResizeMode::Fill:
        return f + test::Quote(box + "^" + shrink) + " -gravity center "
            + (onlyShrink ? "-crop " + box + "+0+0 +repage" : "-extent " + box);
    case TResizeMode::Pad:
        return f + test::Quote(box + shrink) + " -background " + test::Quote(background) + " -gravity center -extent " + box;
    case TResizeMode::Classic: break;
    }
    return "";
}

// A run of one mode into out, as BMP: what the run made, without a lossy step.
TConversionJob ModeJob(const std::string& out, TResizeMode mode, int edgeOrWidth, int height)
{
    TConversionJob job;
    job.FormatIndex = 20;
    job.ColorMode = TColorMode::TrueColor;
    job.OutputFolder = out;
    job.Resample = true;
    job.ResizeMode = mode;
    job.Edge = job.BoxWidth = edgeOrWidth;
    job.BoxHeight = height;
    return job;
}

// Runs job on one source; "" with what it wrote in got, or why it did not.
std::string RunOne(const TConversionJob& job, const std::string& source, TIEBitmap& got)
{
    TConversionRun run(job, { source });
    while (run.Tick()) {
    }
    const TFileResult& r = run.LastResult();
    if (r.Result != TFileResult::Outcome::Converted)
        return "not converted: " + r.Reason;
    return test::LoadRgb(r.Target, got) ? "" : "cannot read " + r.Target;
}

} // namespace

// Every mode on every shape and orientation gives ImageMagick's size, and its pixels (Lanczos, the
// pad colour, the part a fill keeps) within 35 dB of ImageMagick's.
TEST(ResizeModes, SizesAndPixelsMatchImageMagick)
{
    REQUIRE_PEERS("convert");
    const std::string convert = test::PeerTool("convert");
    // Sizes chosen so that each mode shrinks some shapes, enlarges others and leaves one alone.
    const TModeCase modes[] = {
        { "long edge 220", TResizeMode::LongEdge, 220, 0 },
        { "short edge 180", TResizeMode::ShortEdge, 180, 0 },
        { "fit 300 x 200", TResizeMode::Fit, 300, 200 },
        { "fill 175 x 125", TResizeMode::Fill, 175, 125 },
        { "pad 260 x 200", TResizeMode::Pad, 260, 200 },
    };
    const struct {
        const char* name;
        int width, height; // upright
    } shapes[] = { { "landscape", 240, 160 }, { "portrait", 160, 240 }, { "square", 200, 200 } };
    const TColor background = 0xCC6633; // #3366CC
    test::TempDir dir;
    for (const auto& shape : shapes) {
        for (const int orientation : { 1, 6, 8 }) {
            // Stored a quarter turn away for 6 and 8: only -auto-orient (and the run) see the shape.
            const bool turned = orientation != 1;
            const std::string source = dir.File(std::string(shape.name) + std::to_string(orientation) + ".jpg");
            test::WriteOrientedJpeg(source, turned ? shape.height : shape.width, turned ? shape.width : shape.height,
                orientation);
            for (const TModeCase& mode : modes) {
                for (const bool onlyShrink : { true, false }) {
                    SCOPED_TRACE(std::string(shape.name) + ", orientation " + std::to_string(orientation) + ", "
                        + mode.name + (onlyShrink ? ", only shrink" : ", may enlarge"));
                    const std::string out = dir.File("out");
                    fs::remove_all(out);
                    fs::create_directory(out);
                    TConversionJob job = ModeJob(out, mode.mode, mode.edgeOrWidth, mode.height);
                    job.OnlyShrink = onlyShrink;
                    job.ThumbnailBackground = background;
                    TIEBitmap ours, theirs;
                    ASSERT_EQ(RunOne(job, source, ours), "");

                    const std::string peer = dir.File("peer.png");
                    ASSERT_EQ(test::Run(convert + " " + test::Quote(source) + " -auto-orient "
                                  + MagickResize(mode, onlyShrink, "#3366CC") + " " + test::Quote(peer)),
                        0);
                    ASSERT_TRUE(test::LoadRgb(peer, theirs));
                    ASSERT_EQ(ours.Width(), theirs.Width());
                    ASSERT_EQ(ours.Height(), theirs.Height());
                    EXPECT_GE(test::Psnr(ours, theirs), 35);
                }
            }
        }
    }
}

// Fill keeps the part its gravity names, where ImageMagick keeps it: a picture whose left half is red
// and right half blue, cut from 100 to 51 columns, shows the edge between them in the same column
// (an even picture cut to an odd box is where centring by (picture - box) / 2 lands one off).
TEST(ResizeModes, FillCutsWhereTheGravitySays)
{
    REQUIRE_PEERS("convert");
    test::TempDir dir;
    TIEBitmap b;
    test::MakeRgb(b, 200, 100, [](int x, int) { return x < 100 ? test::Rgb8(255, 0, 0) : test::Rgb8(0, 0, 255); });
    {
        TImageIO io(&b);
        io.SaveBmp(dir.File("halves.bmp"));
    }
    // The first column of the middle row that is more blue than red.
    auto edge = [](TIEBitmap& image) {
        for (int x = 0; x < image.Width(); ++x)
            if (test::RgbAt(image, x, image.Height() / 2).b > test::RgbAt(image, x, image.Height() / 2).r)
                return x;
        return -1;
    };
    const struct {
        int horizontal;
        const char* gravity;
    } cases[] = { { 0, "West" }, { 1, "Center" }, { 2, "East" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gravity);
        const std::string out = dir.File(std::string("out") + c.gravity);
        fs::create_directory(out);
        TConversionJob job = ModeJob(out, TResizeMode::Fill, 51, 50);
        job.Gravity.Horizontal = c.horizontal;
        TIEBitmap ours, theirs;
        ASSERT_EQ(RunOne(job, dir.File("halves.bmp"), ours), "");
        const std::string peer = dir.File(std::string(c.gravity) + ".png");
        ASSERT_EQ(test::Run(test::PeerTool("convert") + " " + test::Quote(dir.File("halves.bmp"))
                      + " -filter Lanczos -resize 51x50^ -gravity " + c.gravity + " -extent 51x50 " + test::Quote(peer)),
            0);
        ASSERT_TRUE(test::LoadRgb(peer, theirs));
        ASSERT_EQ(ours.Width(), 51);
        ASSERT_EQ(ours.Height(), 50);
        EXPECT_EQ(edge(ours), edge(theirs));
        EXPECT_GE(test::Psnr(ours, theirs), 35);
    }
}
