// The processor's colour operations, undo list, canvas changes and turns by orientation.

#include "imaging/core/iebitmap.h"
#include "imaging/proc/compose.h"
#include "imaging/proc/imageproc.h"
#include "imaging/proc/orientation.h"
#include "testsupport.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <set>

namespace pixmill {
namespace {

using namespace test;
using PixelFn = std::function<TIERGB(int x, int y)>;

// Sums BitAt over every pixel, so on a one-bit bitmap the result is the number of set (white)
// pixels. A bitmap with zero width or height gives 0. The tests call it only on Bw1 results.
int CountWhite(TIEBitmap& b)
{
    int n = 0;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x)
            n += BitAt(b, x, y);
    return n;
}

// Collects the distinct colours of a bitmap as keys packed with red in the high byte, green in the
// middle and blue in the low byte, so Rgb8(0x10, 0x20, 0x30) becomes 0x102030. The set's size is
// the colour count that the reduction tests bound.
std::set<uint32_t> Colors(TIEBitmap& b)
{
    std::set<uint32_t> s;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) {
            const TIERGB c = RgbAt(b, x, y);
            s.insert(c.b | (c.g << 8) | (c.r << 16));
        }
    return s;
}

// ---------------------------------------------------------------------------------------------
// ConvertToGray

TEST(ConvertToGray, UsesIntegerGrayFormula)
{
    // One input colour and the gray level expected in all three channels. Each case becomes one
    // pixel of a one-row image, so a single conversion checks every case at once.
    struct Case {
        TIERGB in;
        uint8_t gray;
    } cases[] = {
        { Rgb8(255, 0, 0), 53 }, // 21 * 255 / 100 = 53.55
        { Rgb8(0, 255, 0), 181 }, // 71 * 255 / 100 = 181.05
        { Rgb8(0, 0, 255), 20 }, // 8 * 255 / 100 = 20.4
        { Rgb8(10, 20, 30), 18 }, // (210 + 1420 + 240) / 100 = 18.7: truncated, not rounded
        { Rgb8(255, 255, 255), 255 },
        { Rgb8(0, 1, 0), 0 },
    };
    TIEBitmap b;
    // The lambda indexes the case table by column, so pixel i of row 0 holds cases[i].in, and the
    // height of 1 ignores the row argument.
    MakeRgb(b, std::size(cases), 1, [&](int x, int) { return cases[x].in; });
    TImageProc proc(&b);
    proc.ConvertToGray();
    // The conversion keeps Rgb24 and writes the gray level into red, green and blue alike, which
    // the loop below checks channel by channel.
    ASSERT_EQ(b.PixelFormat(), TIEPixelFormat::Rgb24);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const TIERGB c = RgbAt(b, int(i), 0);
        EXPECT_EQ(c.r, cases[i].gray) << "case " << i;
        EXPECT_EQ(c.g, cases[i].gray) << "case " << i;
        EXPECT_EQ(c.b, cases[i].gray) << "case " << i;
    }
}

TEST(ConvertToGray, OtherFormatUnchangedButUndoStored)
{
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(9, 3, TIEPixelFormat::Bw1));
    b.Fill(0);
    // FillRect takes inclusive corners: columns 2 to 4 of row 1 are set, three pixels, which is
    // the white count checked after the call.
    b.FillRect(2, 1, 4, 1, 1);
    TImageProc proc(&b);
    proc.ConvertToGray();
    EXPECT_EQ(b.PixelFormat(), TIEPixelFormat::Bw1);
    EXPECT_EQ(CountWhite(b), 3);
    // The undo copy is stored even though the Bw1 pixels are left alone. ConvertToBWOrdered on
    // Gray8 in KeepsAlphaAndIgnoresOtherFormats stores none.
    ASSERT_EQ(proc.UndoCount(), 1);
    EXPECT_EQ(proc.UndoCaption(0), "ConvertToGray");
}

TEST(ConvertToGray, ProgressFollowsSharedRule)
{
    TIEBitmap b;
    MakeRgb(b, 3, 4, [](int, int) { return Rgb8(1, 2, 3); });
    TImageProc proc(&b);
    // With AutoUndo off no undo copy is taken, so every recorded value comes from the conversion
    // itself.
    proc.AutoUndo = false;
    std::vector<int> seen;
    // The callback appends each reported percentage in order, one per row of the 3 x 4 image here.
    proc.OnProgress = [&](int p) { seen.push_back(p); };
    proc.ConvertToGray();
    // trunc(rows * (100 / 4.5)): the last row reports 88, never 100.
    EXPECT_EQ(seen, (std::vector<int> { 22, 44, 66, 88 }));
}

// ---------------------------------------------------------------------------------------------
// Black and white

TEST(ConvertToBWOrdered, DitherTable)
{
    // One solid colour and the number of white pixels it should give in each 8 x 8 dither tile.
    // The 16 x 16 image below holds four such tiles.
    struct Case {
        const char* what;
        TIERGB color;
        int white; // of 64 pixels in an 8 x 8 tile
    } cases[] = {
        { "gray 128: matrix values below 32 turn white", Rgb8(128, 128, 128), 32 },
        { "black", Rgb8(0, 0, 0), 0 },
        { "gray 3 is always black", Rgb8(3, 3, 3), 0 },
        { "251 in every channel counts as pure white", Rgb8(251, 251, 251), 64 },
        { "red 250 is not pure white: black where the matrix holds 63", Rgb8(250, 255, 255), 63 },
    };
    for (const Case& c : cases) {
        TIEBitmap b;
        // 16 x 16 holds four whole tiles, so each count checked below is four times the per-tile
        // figure: gray 128 gives 4 * 32 = 128 white pixels.
        MakeRgb(b, 16, 16, [&](int, int) { return c.color; });
        TImageProc proc(&b);
        proc.ConvertToBWOrdered();
        // The result is one bit per pixel, with the image size kept.
        ASSERT_EQ(b.PixelFormat(), TIEPixelFormat::Bw1) << c.what;
        ASSERT_EQ(b.Width(), 16);
        EXPECT_EQ(CountWhite(b), 4 * c.white) << c.what;
        EXPECT_EQ(proc.UndoCaption(0), "ConvertToBWOrdered");
    }
    // The one black pixel per tile of (250, 255, 255) sits at x mod 8 = 7, y mod 8 = 0.
    TIEBitmap b;
    // A single 8 x 8 tile. (7, 0) must be the black pixel and (0, 7), the same spot with the
    // coordinates swapped, must be white, which pins down the order of x and y in the matrix
    // lookup.
    MakeRgb(b, 8, 8, [](int, int) { return Rgb8(250, 255, 255); });
    TImageProc(&b).ConvertToBWOrdered();
    EXPECT_FALSE(BitAt(b, 7, 0));
    EXPECT_TRUE(BitAt(b, 0, 7));
}

TEST(ConvertToBWOrdered, KeepsAlphaAndIgnoresOtherFormats)
{
    TIEBitmap b;
    MakeRgb(b, 5, 2, [](int, int) { return Rgb8(255, 255, 255); });
    // Only pixel (1, 1) of the alpha plane gets 7. The rest keeps the value a newly created plane
    // holds, which the last check reads as 255.
    b.AlphaPlane().FillRect(1, 1, 1, 1, 7);
    TImageProc proc(&b);
    proc.ConvertToBWOrdered();
    ASSERT_EQ(b.PixelFormat(), TIEPixelFormat::Bw1);
    // The alpha plane must survive the change of pixel format, with its values in place.
    ASSERT_TRUE(b.HasAlphaPlane());
    EXPECT_EQ(b.AlphaPlane().Pixel8(1, 1), 7);
    EXPECT_EQ(b.AlphaPlane().Pixel8(0, 0), 255);

    TIEBitmap gray;
    // Gray8 is not a source this conversion handles: the buffer keeps its format and no undo copy
    // is made, so the undo count stays 0.
    ASSERT_TRUE(gray.Allocate(4, 4, TIEPixelFormat::Gray8));
    gray.Fill(9);
    TImageProc grayProc(&gray);
    grayProc.ConvertToBWOrdered();
    EXPECT_EQ(gray.PixelFormat(), TIEPixelFormat::Gray8);
    EXPECT_EQ(grayProc.UndoCount(), 0); // no undo copy when the format does not apply
}

TEST(ConvertToBWThreshold, AutomaticThresholdPerSourceFormat)
{
    // Brightness 0, 100, 200, 255 (mean 138): the two bright pixels turn white.
    const uint8_t v[4] = { 0, 100, 200, 255 };
    // Each case builds the same four brightness levels in a different source format, so one set of
    // expectations covers how every format is read for the threshold.
    struct Case {
        const char* what;
        std::function<void(TIEBitmap&)> make;
    } cases[] = {
        { "Rgb24", [&](TIEBitmap& b) { MakeRgb(b, 4, 1, [&](int x, int) { return Rgb8(v[x], v[x], v[x]); }); } },
        { "Gray8",
            [&](TIEBitmap& b) {
                b.Allocate(4, 1, TIEPixelFormat::Gray8);
                std::memcpy(b.RowPointer(0), v, 4);
            } },
        { "Gray16 (high byte)",
            [&](TIEBitmap& b) {
                // Each Gray16 sample carries v in its high byte and 0x7F in its low byte, stored
                // in native byte order. The result must depend only on the high byte, so the low
                // bits cannot move a pixel across the threshold.
                b.Allocate(4, 1, TIEPixelFormat::Gray16);
                for (int x = 0; x < 4; ++x) {
                    const uint16_t w = uint16_t(v[x] << 8 | 0x7F);
                    std::memcpy(b.RowPointer(0) + 2 * x, &w, 2);
                }
            } },
        { "Indexed8 (palette gray)",
            [&](TIEBitmap& b) {
                // Pixels hold indices 10 to 13 whose palette entries carry the gray levels. The
                // converter must look brightness up through the palette; the index values
                // themselves would give a mean of 11.
                b.Allocate(4, 1, TIEPixelFormat::Indexed8);
                for (int x = 0; x < 4; ++x) {
                    b.SetPaletteEntry(10 + x, Rgb8(v[x], v[x], v[x]));
                    b.RowPointer(0)[x] = uint8_t(10 + x);
                }
            } },
        { "ie32f (trunc(v * 255))",
            [&](TIEBitmap& b) {
                // Floats from 0 to 1 map to trunc(v * 255). 0.5 gives 127, below the mean 143, and
                // 0.75 gives 191, above it, so the same two pixels turn white as in the integer
                // formats.
                b.Allocate(4, 1, TIEPixelFormat::ie32f);
                const float f[4] = { 0.0f, 0.5f, 0.75f, 1.0f }; // 0, 127, 191, 255: mean 143
                std::memcpy(b.RowPointer(0), f, 16);
            } },
    };
    for (const Case& c : cases) {
        TIEBitmap src, dst;
        c.make(src);
        // The caller allocates and clears the destination, so every set bit afterwards was written
        // by the conversion.
        ASSERT_TRUE(dst.Allocate(4, 1, TIEPixelFormat::Bw1));
        dst.Fill(0);
        // A threshold of -1 asks for the automatic one, the mean brightness: (0 + 100 + 200 + 255)
        // / 4 gives 138 in the integer formats, so 200 and 255 turn white.
        ConvertToBWThreshold(src, dst, -1, nullptr);
        EXPECT_FALSE(BitAt(dst, 0, 0)) << c.what;
        EXPECT_FALSE(BitAt(dst, 1, 0)) << c.what;
        EXPECT_TRUE(BitAt(dst, 2, 0)) << c.what;
        EXPECT_TRUE(BitAt(dst, 3, 0)) << c.what;
    }
}

TEST(ConvertTo, TwoColorsWithThresholdSplitsHalves)
{
    // Left half black, right half white: average 127 per channel, so white (>= 127) stays white.
    TIEBitmap b;
    // Each row has four black and four white pixels, so each channel averages 1020 / 8, which
    // truncates to 127.
    MakeRgb(b, 8, 3, [](int x, int) { return x < 4 ? Rgb8(0, 0, 0) : Rgb8(255, 255, 255); });
    TImageProc proc(&b);
    proc.ConvertTo(2, BwThreshold);
    ASSERT_EQ(b.PixelFormat(), TIEPixelFormat::Bw1);
    // The undo caption carries the requested colour count.
    EXPECT_EQ(proc.UndoCaption(0), "ConvertTo 2");
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(BitAt(b, x, y), x >= 4) << x << "," << y;
}

TEST(ConvertTo, BelowThreeColorsIsBlackAndWhite)
{
    // Counts of 2 and below, including 0 and negatives, all give a black-and-white image. The
    // caption keeps the number as passed, for example "ConvertTo -5".
    for (int n : { 2, 1, 0, -5 }) {
        TIEBitmap b;
        MakeRgb(b, 8, 8, [](int, int) { return Rgb8(128, 128, 128); });
        TImageProc proc(&b);
        proc.ConvertTo(n, BwOrdered);
        ASSERT_EQ(b.PixelFormat(), TIEPixelFormat::Bw1) << n;
        // One 8 x 8 tile of gray 128 gives 32 white pixels, the same per-tile figure as the
        // ordered dither table.
        EXPECT_EQ(CountWhite(b), 32) << n;
        EXPECT_EQ(proc.UndoCaption(0), "ConvertTo " + std::to_string(n));
    }
}

TEST(AverageColor, TruncatesEachRowThenTheTotal)
{
    // Red rows average 0.5 -> 0 and 1.5 -> 1; (0 + 1) div 2 = 0, where a plain mean would give 1.
    TIEBitmap b;
    // Only red varies between pixels; green and blue are constant, so their averages come back
    // exactly.
    const uint8_t red[2][2] = { { 0, 1 }, { 1, 2 } };
    MakeRgb(b, 2, 2, [&](int x, int y) { return Rgb8(red[y][x], 200, 10); });
    const TIERGB a = AverageColor(b);
    EXPECT_EQ(a.r, 0);
    EXPECT_EQ(a.g, 200);
    EXPECT_EQ(a.b, 10);

    TIEBitmap noColumns;
    // An image with no columns returns middle gray rather than an average over nothing.
    noColumns.Allocate(0, 10, TIEPixelFormat::Rgb24);
    EXPECT_EQ(AverageColor(noColumns), Rgb8(128, 128, 128));

    TIEBitmap bw;
    ASSERT_TRUE(bw.Allocate(4, 1, TIEPixelFormat::Bw1));
    bw.Fill(0);
    // Inclusive corners again: pixels 0 and 1 of the single row are white, so each channel sums to
    // 2 * 255 = 510 over four pixels.
    bw.FillRect(0, 0, 1, 0, 1);
    EXPECT_EQ(AverageColor(bw), Rgb8(127, 127, 127)); // 510 div 4
}

// ---------------------------------------------------------------------------------------------
// Reduction to 16 and 256 colours (through the quantizer)

TEST(ConvertTo, ReducesToAtMostNumColorsAndKeepsRgb24)
{
    // Both counts go through the quantizer. The source is asserted to have more than 256 colours,
    // so a reduction actually has to happen.
    for (int n : { 16, 256 }) {
        TIEBitmap b;
        test::MakeTestImage(b, 96, 64, 3);
        ASSERT_GT(Colors(b).size(), size_t(256));
        TImageProc proc(&b);
        proc.ConvertTo(n, BwOrdered);
        EXPECT_EQ(b.PixelFormat(), TIEPixelFormat::Rgb24);
        EXPECT_EQ(b.Width(), 96);
        EXPECT_EQ(b.Height(), 64);
        // At most n colours but more than n / 2, so a quantizer that left most of its palette
        // unused would fail.
        EXPECT_LE(Colors(b).size(), size_t(n));
        EXPECT_GT(Colors(b).size(), size_t(n / 2)) << "the palette should be mostly used";
        EXPECT_EQ(proc.UndoCaption(0), "ConvertTo " + std::to_string(n));
    }
}

TEST(ConvertTo, FewColorsOrTooManyRequestedLeaveImageAlone)
{
    // 200 distinct colours already fit in 256.
    TIEBitmap b, before;
    // Columns give red 0 to 228 in steps of 12 and rows give green 0 to 225 in steps of 25, so all
    // 200 pixels differ, as the assertion confirms.
    MakeRgb(b, 20, 10, [](int x, int y) { return Rgb8(uint8_t(x * 12), uint8_t(y * 25), uint8_t(x + y)); });
    ASSERT_EQ(Colors(b).size(), size_t(200));
    // A copy taken before the calls, so the pixels can be shown untouched afterwards.
    before.AssignFrom(b);
    TImageProc proc(&b);
    // Requests at or above the image's current colour count leave the pixels as they are.
    proc.ConvertTo(256, BwOrdered);
    EXPECT_EQ(test::ComparePixels(b, before), "");
    proc.ConvertTo(2000, BwOrdered);
    EXPECT_EQ(test::ComparePixels(b, before), "");
    EXPECT_EQ(proc.UndoCaption(0), "ConvertTo 2000"); // still stored
}

TEST(ConvertToPalette, FillsCallerPalette)
{
    TIEBitmap b;
    test::MakeTestImage(b, 64, 48, 5);
    TImageProc proc(&b);
    // The caller's 16-entry array receives the palette the reduction chose. The loop below then
    // requires every output colour to be one of its entries.
    TIERGB pal[16];
    proc.ConvertToPalette(16, pal, BwOrdered);
    ASSERT_EQ(b.PixelFormat(), TIEPixelFormat::Rgb24);
    std::set<uint32_t> inPalette;
    for (const TIERGB& c : pal)
        inPalette.insert(c.b | (c.g << 8) | (c.r << 16));
    for (uint32_t c : Colors(b))
        EXPECT_TRUE(inPalette.count(c)) << std::hex << c;
    EXPECT_EQ(proc.UndoCaption(0), "ConvertToPalette");
}

TEST(ConvertToPalette, BlackAndWhiteWritesOnlyEntriesTheCallerHas)
{
    TIEBitmap b;
    MakeRgb(b, 8, 8, [](int x, int) { return x < 4 ? Rgb8(0, 0, 0) : Rgb8(255, 255, 255); });
    TImageProc proc(&b);
    // Starting values that are neither black nor white, so the checks prove that both entries were
    // written.
    TIERGB pal[2] = { Rgb8(1, 2, 3), Rgb8(4, 5, 6) };
    proc.ConvertToPalette(2, pal, BwThreshold);
    EXPECT_EQ(b.PixelFormat(), TIEPixelFormat::Bw1);
    EXPECT_EQ(pal[0], Rgb8(0, 0, 0));
    EXPECT_EQ(pal[1], Rgb8(255, 255, 255));

    // A one-entry palette must not be written past its end.
    TIEBitmap c;
    MakeRgb(c, 8, 8, [](int, int) { return Rgb8(9, 9, 9); });
    // The second entry guards the first: after a one-colour request only entry 0 may change, to
    // black.
    TIERGB one[2] = { Rgb8(1, 2, 3), Rgb8(4, 5, 6) };
    TImageProc(&c).ConvertToPalette(1, one, BwOrdered);
    EXPECT_EQ(one[0], Rgb8(0, 0, 0));
    EXPECT_EQ(one[1], Rgb8(4, 5, 6));

    // Zero colours does nothing at all, not even an undo copy.
    TIEBitmap d;
    MakeRgb(d, 4, 4, [](int, int) { return Rgb8(9, 9, 9); });
    TImageProc zero(&d);
    // With zero colours the palette pointer is null. The call must neither convert nor store an
    // undo copy.
    zero.ConvertToPalette(0, nullptr, BwOrdered);
    EXPECT_EQ(d.PixelFormat(), TIEPixelFormat::Rgb24);
    EXPECT_EQ(zero.UndoCount(), 0);
}

// ---------------------------------------------------------------------------------------------
// TwoColorToBW

TEST(TwoColorToBW, Cases)
{
    // One source image; whether a two-colour result is expected; the two colours in the order
    // returned; and the bit expected at (0, 0), which shows whether the colours were swapped.
    struct Case {
        const char* what;
        int w, h;
        PixelFn fn;
        bool result;
        TIERGB color0, color1;
        bool firstPixelSet;
    } cases[] = {
        { "white then black: black becomes colour 0", 9, 3,
            [](int x, int) { return x < 5 ? Rgb8(255, 255, 255) : Rgb8(0, 0, 0); }, true, Rgb8(0, 0, 0),
            Rgb8(255, 255, 255), true },
        { "black then white: kept as found", 9, 3, [](int x, int) { return x < 5 ? Rgb8(0, 0, 0) : Rgb8(255, 255, 255); },
            true, Rgb8(0, 0, 0), Rgb8(255, 255, 255), false },
        { "one colour gives nothing", 4, 4, [](int, int) { return Rgb8(7, 7, 7); }, false, {}, {}, false },
        { "three colours in the first row give nothing", 6, 4,
            [](int x, int) { return x < 2 ? Rgb8(0, 0, 0)
                                 : x < 4  ? Rgb8(9, 9, 9)
                                          : Rgb8(255, 255, 255); }, false, {}, {},
            false },
        { "a third colour in the last row gives nothing", 4, 3,
            [](int x, int y) { return y == 2 && x == 3 ? Rgb8(1, 1, 1)
                                   : x < 2             ? Rgb8(0, 0, 0)
                                                       : Rgb8(200, 0, 0); }, false,
            {}, {}, false },
        // Grays 10.5 and 10.4 both round to 10 (ties to even): no swap. Rounding half up would
        // make the first colour 11 and swap them.
        { "gray tie rounds to even", 4, 1, [](int x, int) { return x < 2 ? Rgb8(50, 0, 0) : Rgb8(0, 0, 130); }, true,
            Rgb8(50, 0, 0), Rgb8(0, 0, 130), false },
    };
    for (const Case& c : cases) {
        TIEBitmap src;
        MakeRgb(src, c.w, c.h, c.fn);
        // A result comes only from sources with exactly two colours. A third colour anywhere, even
        // in the last row, gives none.
        auto r = TwoColorToBW(src);
        ASSERT_EQ(r.has_value(), c.result) << c.what;
        if (!r)
            continue;
        ASSERT_EQ(r->Bitmap->PixelFormat(), TIEPixelFormat::Bw1);
        EXPECT_EQ(r->Color0, c.color0) << c.what;
        EXPECT_EQ(r->Color1, c.color1) << c.what;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                EXPECT_EQ(BitAt(*r->Bitmap, x, y), c.fn(x, y) == c.color1) << c.what << " at " << x << "," << y;
        // The first pixel's bit shows which colour became 1. It is set when the first colour found
        // was the brighter one.
        EXPECT_EQ(BitAt(*r->Bitmap, 0, 0), c.firstPixelSet) << c.what;
    }
}

TEST(TwoColorToBW, ReadsAnyFormat)
{
    TIEBitmap src;
    // An Indexed8 checkerboard of palette entries 4 and 5. The colours, and so their gray levels,
    // come from the palette, not from the index values.
    ASSERT_TRUE(src.Allocate(3, 2, TIEPixelFormat::Indexed8));
    src.SetPaletteEntry(4, Rgb8(240, 240, 0));
    src.SetPaletteEntry(5, Rgb8(0, 0, 90));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            src.RowPointer(y)[x] = (x + y) % 2 ? 5 : 4;
    auto r = TwoColorToBW(src);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Color0, Rgb8(0, 0, 90)); // gray 7 against 220
    // Pixel (0, 0) holds index 4, the brighter entry, so its bit is set; (1, 0) holds the darker
    // entry, now colour 0.
    EXPECT_TRUE(BitAt(*r->Bitmap, 0, 0));
    EXPECT_FALSE(BitAt(*r->Bitmap, 1, 0));
}

// ---------------------------------------------------------------------------------------------
// Undo list

TEST(Undo, LimitDropsOldestAndCopiesLiveInTempFile)
{
    // The colours vary by position, so the undo copies can be told apart.
    TIEBitmap b;
    MakeRgb(b, 6, 4, [](int x, int y) { return Rgb8(uint8_t(10 * x), uint8_t(30 * y), 99); });
    TImageProc proc(&b);
    // The limit starts at 1, and a request of 0 is raised back to 1.
    EXPECT_EQ(proc.UndoLimit(), 1);
    proc.SetUndoLimit(0);
    EXPECT_EQ(proc.UndoLimit(), 1);
    proc.SetUndoLimit(2);

    TIEBitmap original;
    original.AssignFrom(b);
    // Three operations with room for two. The copy taken before ConvertToGray is dropped, and
    // index 0 holds the oldest copy left.
    proc.ConvertToGray();
    proc.Resample(3, -1, rfNone);
    proc.ImageResize(5, 5);
    ASSERT_EQ(proc.UndoCount(), 2);
    EXPECT_EQ(proc.UndoCaption(0), "Resample 3,-1");
    EXPECT_EQ(proc.UndoCaption(1), "ImageResize 5,5");
    // An index past the list gives an empty caption and a null bitmap.
    EXPECT_EQ(proc.UndoCaption(2), "");
    EXPECT_EQ(proc.UndoBitmap(2), nullptr);

    // The copy holds the image as it was before the operation, in a temporary file.
    TIEBitmap* before = proc.UndoBitmap(0);
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(before->Location(), ieTempFile);
    EXPECT_EQ(before->Width(), 6);
    EXPECT_EQ(RgbAt(*before, 5, 3),
        Rgb8(GrayLevel(RgbAt(original, 5, 3)), GrayLevel(RgbAt(original, 5, 3)), GrayLevel(RgbAt(original, 5, 3))));
    // Copy 1 was taken before ImageResize, after Resample had made the image 3 wide.
    EXPECT_EQ(proc.UndoBitmap(1)->Width(), 3);

    // A second processor on the same bitmap, with AutoUndo off, stores nothing until SaveUndo is
    // called by hand; that entry takes the given caption.
    TImageProc quiet(&b);
    quiet.AutoUndo = false;
    quiet.ConvertToGray();
    EXPECT_EQ(quiet.UndoCount(), 0);
    quiet.SaveUndo("by hand");
    EXPECT_EQ(quiet.UndoCaption(0), "by hand");

    // A bitmap with nothing allocated has nothing to copy, so SaveUndo adds no entry.
    TIEBitmap empty;
    TImageProc none(&empty);
    none.SaveUndo("nothing to copy");
    EXPECT_EQ(none.UndoCount(), 0);
}

// ---------------------------------------------------------------------------------------------
// ImageResize

TEST(ImageResize, GrowCenteredPlacesOldPixelsInTheMiddle)
{
    TIEBitmap b;
    // Each pixel's red and green give its column and row plus one, so no old pixel can match the
    // background.
    MakeRgb(b, 10, 10, [](int x, int y) { return Rgb8(uint8_t(x + 1), uint8_t(y + 1), 0); });
    TImageProc proc(&b);
    proc.Background = 0x00302010; // red 0x10, green 0x20, blue 0x30
    // Ten new columns split evenly, (20 - 10) / 2 = 5 on the left, so old column 0 lands at 5 and
    // old column 9 at 14. The height is unchanged.
    proc.ImageResize(20, 10, AlignCenter, AlignCenter);
    ASSERT_EQ(b.Width(), 20);
    ASSERT_EQ(b.Height(), 10);
    EXPECT_EQ(proc.UndoCaption(0), "ImageResize 20,10");
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) {
            const TIERGB want = x >= 5 && x <= 14 ? Rgb8(uint8_t(x - 5 + 1), uint8_t(y + 1), 0) : Rgb8(0x10, 0x20, 0x30);
            ASSERT_EQ(RgbAt(b, x, y), want) << x << "," << y;
        }
}

TEST(ImageResize, AlignmentTable)
{
    // A target size, its alignment, and the offset where old pixel (0, 0) lands. Pixels outside
    // the old picture must show the white background.
    struct Case {
        const char* what;
        int newW, newH, halign, valign;
        int offX, offY; // where old pixel (0, 0) lands (negative: cropped)
    } cases[] = {
        { "one more each way centred keeps the picture at the origin", 11, 9, AlignCenter, AlignCenter, 0, 0 },
        { "grow right/bottom", 14, 12, AlignRight, AlignBottom, 4, 4 },
        { "shrink centred keeps the middle", 6, 4, AlignCenter, AlignCenter, -2, -2 },
        { "shrink right/bottom", 6, 4, AlignRight, AlignBottom, -4, -4 },
        { "shrink left/top", 6, 4, AlignLeft, AlignTop, 0, 0 },
    };
    // Centring divides the difference by two in integers: growing 10 x 8 to 11 x 9 gives an offset
    // of (0, 0), and shrinking to 6 x 4 gives -4 / 2 = -2 each way. Right and bottom alignment
    // shift by the whole difference.
    for (const Case& c : cases) {
        TIEBitmap b;
        MakeRgb(b, 10, 8, [](int x, int y) { return Rgb8(uint8_t(x + 1), uint8_t(y + 1), 1); });
        TImageProc proc(&b);
        proc.Background = 0x00FFFFFF;
        proc.ImageResize(c.newW, c.newH, c.halign, c.valign);
        ASSERT_EQ(b.Width(), c.newW) << c.what;
        ASSERT_EQ(b.Height(), c.newH) << c.what;
        for (int y = 0; y < c.newH; ++y)
            for (int x = 0; x < c.newW; ++x) {
                // Maps each new pixel back to the old one it should hold. Outside the old 10 x 8
                // it must be background.
                const int ox = x - c.offX, oy = y - c.offY;
                const bool old = ox >= 0 && ox < 10 && oy >= 0 && oy < 8;
                const TIERGB want = old ? Rgb8(uint8_t(ox + 1), uint8_t(oy + 1), 1) : Rgb8(255, 255, 255);
                ASSERT_EQ(RgbAt(b, x, y), want) << c.what << " at " << x << "," << y;
            }
    }
}

TEST(ImageResize, BackgroundPerFormatAlphaAndZeroSizes)
{
    // Bw1: any colour but black fills white.
    TIEBitmap bw;
    // Bw1 with every pixel black. Growing to 6 wide adds columns 4 and 5.
    ASSERT_TRUE(bw.Allocate(4, 2, TIEPixelFormat::Bw1));
    bw.Fill(0);
    TImageProc bwProc(&bw);
    // The low byte is red 0x80, a colour other than black, so the new area is white.
    bwProc.Background = 0x00000080;
    bwProc.ImageResize(6, 2);
    EXPECT_FALSE(BitAt(bw, 3, 1));
    EXPECT_TRUE(BitAt(bw, 4, 1));
    EXPECT_TRUE(BitAt(bw, 5, 0));

    // Gray8 takes the colour's gray level.
    TIEBitmap gray;
    ASSERT_TRUE(gray.Allocate(2, 2, TIEPixelFormat::Gray8));
    gray.Fill(0);
    TImageProc grayProc(&gray);
    grayProc.Background = 0x000000FF; // pure red: gray 53
    grayProc.ImageResize(3, 2);
    EXPECT_EQ(gray.Pixel8(2, 0), 53);

    // The alpha plane grows with the image and is opaque in the new area.
    TIEBitmap a;
    // A fully transparent alpha plane, so the old area and the new one can be told apart after
    // growing.
    MakeRgb(a, 2, 2, [](int, int) { return Rgb8(1, 1, 1); });
    a.AlphaPlane().Fill(0);
    TImageProc aProc(&a);
    aProc.ImageResize(4, 3);
    ASSERT_TRUE(a.HasAlphaPlane());
    EXPECT_EQ(a.AlphaPlane().Width(), 4);
    // The old pixel keeps alpha 0, and the added corner (3, 2) is opaque.
    EXPECT_EQ(a.AlphaPlane().Pixel8(1, 1), 0);
    EXPECT_EQ(a.AlphaPlane().Pixel8(3, 2), 255);

    // Zero, negative and absurd sizes change nothing.
    for (auto [w, h] : { std::pair { 0, 5 }, { 5, 0 }, { -3, 4 }, { 2000000000, 2000000000 } }) {
        // The processor from the alpha case, now 4 x 3. None of these requests may change its
        // size.
        aProc.ImageResize(w, h);
        EXPECT_EQ(a.Width(), 4);
        EXPECT_EQ(a.Height(), 3);
    }
}

TEST(ComposeOnCanvas, OneBitPicturesStayOneBitOnBlackOrWhite)
{
    // A 4 x 2 one-bit picture (left half white) at (3, 1) of a 6 x 4 canvas: one column cut off.
    struct Case {
        const char* name;
        TIERGB fill;
        bool transparent;
        TIEPixelFormat format;
    } cases[] = {
        {"white around it", {255, 255, 255}, false, TIEPixelFormat::Bw1},
        {"black and transparent around it", {0, 0, 0}, true, TIEPixelFormat::Bw1},
        {"a colour needs Rgb24", {0, 0, 255}, false, TIEPixelFormat::Rgb24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap b;
        // Setting the whole first byte to 0xC0 sets pixels 0 and 1 (the white left half) and
        // clears pixels 2 and 3.
        ASSERT_TRUE(b.Allocate(4, 2, TIEPixelFormat::Bw1));
        for (int y = 0; y < 2; ++y)
            b.RowPointer(y)[0] = 0xC0;
        // The picture is placed at column 3, row 1: canvas columns 3 to 5 show picture columns 0
        // to 2, and picture column 3 falls off the right edge.
        ComposeOnCanvas(b, 6, 4, 3, 1, c.fill, c.transparent);
        // A black or white fill keeps one bit per pixel; any other colour forces Rgb24.
        ASSERT_EQ(b.PixelFormat(), c.format);
        ASSERT_EQ(b.Width(), 6);
        ASSERT_EQ(b.Height(), 4);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 6; ++x) {
                const bool covered = x >= 3 && y >= 1 && y <= 2;
                // Inside the picture, canvas columns 3 and 4 are its white pixels and column 5 its
                // first black one; outside it is the fill colour.
                const TIERGB want = !covered ? c.fill : x < 5 ? TIERGB{255, 255, 255} : TIERGB{0, 0, 0};
                EXPECT_EQ(RgbText(b.PixelRgb(x, y)), RgbText(want)) << x << "," << y;
                // Opacity is 0 only around the picture, and only when the fill is transparent. A
                // result without an alpha plane counts as opaque.
                EXPECT_EQ(b.HasAlphaPlane() ? b.Alpha(x, y) : 255, covered || !c.transparent ? 255 : 0);
            }
    }
}

// ---------------------------------------------------------------------------------------------
// Turns by orientation

// Every code on every plane format, in memory (turned tile by tile) and in temporary files (row by
// row): each shown pixel is the stored one the code names. 150 x 70 leaves part tiles at both edges.
TEST(ApplyOrientation, EveryCodeMovesEveryPixelWhereverTheBufferLives)
{
    constexpr int W = 150, H = 70;
    // Where the pixel shown at (x, y) is stored, by the TIFF/EXIF definitions of the codes.
    auto storedAt = [](int code, int x, int y) -> std::pair<int, int> {
        switch (code) {
        case 2: return { W - 1 - x, y }; // mirrored left to right
        case 3: return { W - 1 - x, H - 1 - y }; // half turn
        case 4: return { x, H - 1 - y }; // mirrored top to bottom
        case 5: return { y, x }; // transposed
        case 6: return { y, H - 1 - x }; // stored a quarter turn anticlockwise
        case 7: return { W - 1 - y, H - 1 - x }; // transversed
        case 8: return { W - 1 - y, x }; // stored a quarter turn clockwise
        default: return { x, y };
        }
    };
    // A colour that names its position (unique in 24 bits), and its gray and black-and-white shades.
    auto color = [](int x, int y) { return Rgb8(uint8_t(x), uint8_t(y), uint8_t(x * 7 + y * 3)); };
    // The codes are checked on each of these formats.
    const TIEPixelFormat formats[] = { TIEPixelFormat::Rgb24, TIEPixelFormat::Gray8, TIEPixelFormat::Bw1 };
    // The destructor puts FileThresholdOverride back to -1 however the test ends, a failed ASSERT
    // included, so later tests see the default.
    struct TResetThreshold {
        ~TResetThreshold() { TIEBitmap::FileThresholdOverride = -1; }
    } reset;
    for (const bool inFile : { false, true }) {
        // 1 places every buffer in a temporary file, as the location check below confirms. -1
        // restores the default, which keeps these buffers in memory.
        TIEBitmap::FileThresholdOverride = inFile ? 1 : -1;
        for (const TIEPixelFormat format : formats)
            for (int code = 1; code <= 8; ++code) {
                TIEBitmap b;
                MakeRgb(b, W, H, color);
                // The format is converted before the copy, so the reference holds the gray or
                // one-bit shades that the turn must move.
                if (format != TIEPixelFormat::Rgb24)
                    b.SetPixelFormat(format);
                TIEBitmap stored;
                stored.AssignFrom(b);
                // Only Rgb24 gets an alpha plane, valued x + 2y reduced to a byte. It is added
                // after the copy, and the check below recomputes it from the stored position.
                if (format == TIEPixelFormat::Rgb24) {
                    TIEBitmap& alpha = b.AlphaPlane();
                    for (int y = 0; y < H; ++y)
                        for (int x = 0; x < W; ++x)
                            alpha.RowPointer(y)[x] = uint8_t(x + 2 * y);
                }
                ASSERT_EQ(b.Location() == ieTempFile, inFile);
                ASSERT_TRUE(IEApplyOrientation(b, code));
                // Codes 5 to 8 swap width and height.
                const bool quarter = code >= 5;
                ASSERT_EQ(b.Width(), quarter ? H : W);
                ASSERT_EQ(b.Height(), quarter ? W : H);
                for (int y = 0; y < b.Height(); ++y)
                    for (int x = 0; x < b.Width(); ++x) {
                        // The column and row in the unturned image that this shown pixel must come
                        // from.
                        const auto [c, r] = storedAt(code, x, y);
                        const TIERGB got = b.PixelRgb(x, y), want = stored.PixelRgb(c, r);
                        ASSERT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b)
                            << "code " << code << " format " << int(format) << " in file " << inFile << " at " << x
                            << ", " << y;
                        if (format == TIEPixelFormat::Rgb24) {
                            // The alpha value must travel with its pixel: uint8_t(c + 2r) is what
                            // was written at the stored position.
                            ASSERT_EQ(b.Alpha(x, y), uint8_t(c + 2 * r)) << "code " << code << " at " << x << ", " << y;
                        }
                    }
            }
    }
}

} // namespace
} // namespace pixmill
