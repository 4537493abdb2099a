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
        { "fill 180 x 120", TResizeMode::Fill, 180, 120 },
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
                    TConversionJob job;
                    job.FormatIndex = 20; // BMP: what the run made, without a lossy step
                    job.ColorMode = TColorMode::TrueColor;
                    job.OutputFolder = out;
                    job.Resample = true;
                    job.ResizeMode = mode.mode;
                    job.Edge = mode.edgeOrWidth;
                    job.BoxWidth = mode.edgeOrWidth;
                    job.BoxHeight = mode.height;
                    job.OnlyShrink = onlyShrink;
                    job.ThumbnailBackground = background;
                    TConversionRun run(job, { source });
                    while (run.Tick()) {
                    }
                    ASSERT_EQ(run.LastResult().Result, TFileResult::Outcome::Converted) << run.LastResult().Reason;
                    TIEBitmap ours, theirs;
                    ASSERT_TRUE(test::LoadRgb(run.LastResult().Target, ours));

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

// Fill keeps the part its gravity names: a picture whose left half is red and right half blue, cut
// to a square, is all red kept at the west and all blue at the east.
TEST(ResizeModes, FillCutsWhereTheGravitySays)
{
    test::TempDir dir;
    TIEBitmap b;
    test::MakeRgb(b, 200, 100, [](int x, int) { return x < 100 ? test::Rgb8(255, 0, 0) : test::Rgb8(0, 0, 255); });
    {
        TImageIO io(&b);
        io.SaveBmp(dir.File("halves.bmp"));
    }
    const struct {
        int horizontal;
        TIERGB left, right;
    } cases[] = {
        { 0, test::Rgb8(255, 0, 0), test::Rgb8(255, 0, 0) },
        { 1, test::Rgb8(255, 0, 0), test::Rgb8(0, 0, 255) },
        { 2, test::Rgb8(0, 0, 255), test::Rgb8(0, 0, 255) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.horizontal);
        const std::string out = dir.File("out" + std::to_string(c.horizontal));
        fs::create_directory(out);
        TConversionJob job;
        job.FormatIndex = 20;
        job.ColorMode = TColorMode::TrueColor;
        job.OutputFolder = out;
        job.Resample = true;
        job.ResizeMode = TResizeMode::Fill;
        job.BoxWidth = job.BoxHeight = 50;
        job.Gravity.Horizontal = c.horizontal;
        TConversionRun run(job, { dir.File("halves.bmp") });
        while (run.Tick()) {
        }
        TIEBitmap got;
        ASSERT_TRUE(test::LoadRgb(run.LastResult().Target, got));
        ASSERT_EQ(got.Width(), 50);
        ASSERT_EQ(got.Height(), 50);
        EXPECT_EQ(test::RgbText(test::RgbAt(got, 10, 25)), test::RgbText(c.left));
        EXPECT_EQ(test::RgbText(test::RgbAt(got, 40, 25)), test::RgbText(c.right));
    }
}
