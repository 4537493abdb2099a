// Palette choice and colour lookup: which method runs, what each one writes, and that lookups stay
// inside the palette and close to the pixel.

#include "imaging/core/iebitmap.h"
#include "imaging/core/iequantizer.h"
#include "imaging/core/quantbox.h"
#include "imaging/core/quantneural.h"
#include "imaging/core/quantsupport.h"
#include "support/testsupport.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace pixmill {
namespace {

using Strategy = TIEQuantizer::Strategy;
using PixelFn = std::function<TIERGB(int x, int y)>;

void Paint(TIEBitmap& image, int width, int height, const PixelFn& pixel)
{
    ASSERT_TRUE(image.Allocate(width, height, TIEPixelFormat::Rgb24));
    for (int y = 0; y < height; ++y) {
        uint8_t* p = image.RowPointer(y);
        for (int x = 0; x < width; ++x, p += 3) {
            const TIERGB c = pixel(x, y);
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
        }
    }
}

TIERGB Gray(int v)
{
    return TIERGB { uint8_t(v), uint8_t(v), uint8_t(v) };
}

// Colour number i of a set of distinct, non-gray colours.
TIERGB Distinct(int i)
{
    return TIERGB { uint8_t(i % 256), uint8_t(17 + i / 256), uint8_t(200 - i % 97) };
}

// n distinct colours, each used for a run of pixels, in a 64-pixel-wide image.
PixelFn CyclingColors(int n)
{
    return [n](int x, int y) { return Distinct((y * 64 + x) % n); };
}

// A photo-like picture: gradients, a soft blob and noise; many thousands of colours.
void MakePhoto(TIEBitmap& image, int width, int height)
{
    uint32_t seed = 99;
    Paint(image, width, height, [&](int x, int y) {
        seed = seed * 1664525u + 1013904223u;
        const int noise = int(seed >> 28) - 8;
        const double fx = double(x) / width, fy = double(y) / height;
        const double blob = std::exp(-((fx - 0.4) * (fx - 0.4) + (fy - 0.5) * (fy - 0.5)) * 10.0);
        auto c = [](double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
        return TIERGB { c(40 + 180 * (1 - fy) * (1 - blob) + noise), c(50 + 120 * fx + noise),
            c(60 + 170 * blob + noise) };
    });
}

// About 300 colours scattered within +-6 of four centres.
const TIERGB ClusterCentre[4] = { { 40, 40, 200 }, { 40, 200, 40 }, { 200, 40, 40 }, { 180, 180, 180 } };
TIERGB ClusterPixel(int x, int y)
{
    const int i = y * 40 + x;
    const TIERGB c = ClusterCentre[i % 4];
    const int k = i / 4;
    auto off = [](uint8_t v, int d) { return uint8_t(v + d % 13 - 6); };
    return TIERGB { off(c.b, k), off(c.g, k / 13), off(c.r, k * 7 / 3) };
}

int L1(TIERGB a, TIERGB b)
{
    return std::abs(a.b - b.b) + std::abs(a.g - b.g) + std::abs(a.r - b.r);
}

int CountDistinct(TIEBitmap& image)
{
    std::vector<uint32_t> seen;
    for (int y = 0; y < image.Height(); ++y) {
        const uint8_t* p = image.RowPointer(y);
        for (int x = 0; x < image.Width(); ++x, p += 3)
            seen.push_back(p[0] | p[1] << 8 | p[2] << 16);
    }
    std::sort(seen.begin(), seen.end());
    return int(std::unique(seen.begin(), seen.end()) - seen.begin());
}

// Every pixel's index lies in the palette; its entry differs from the pixel by at most worstChannel
// in any channel, and by meanL1 on average over the three channels summed.
void ExpectMapsClose(
    TIEQuantizer& q, TIEBitmap& image, const std::vector<TIERGB>& palette, int worstChannel, double meanL1)
{
    int worst = 0;
    int64_t total = 0;
    for (int y = 0; y < image.Height(); ++y)
        for (int x = 0; x < image.Width(); ++x) {
            const TIERGB c = image.PixelRgb(x, y);
            const int i = q.ColorIndex(c);
            ASSERT_GE(i, 0);
            ASSERT_LT(i, q.PaletteEntries());
            const TIERGB e = palette[size_t(i)];
            worst = std::max({ worst, std::abs(e.b - c.b), std::abs(e.g - c.g), std::abs(e.r - c.r) });
            total += L1(e, c);
        }
    EXPECT_LE(worst, worstChannel);
    const double mean = double(total) / (double(image.Width()) * image.Height());
    EXPECT_LE(mean, meanL1);
}

TEST(Quantizer, StrategyChoice)
{
    struct Case {
        const char* what;
        int width, height;
        PixelFn pixel;
        int numColors;
        Strategy expected;
        int entries; // -1: at most numColors
    } cases[] = {
        { "three grays, 256 asked: the whole gray ramp", 8, 8, [](int x, int) { return Gray(x % 3 * 100); }, 256,
            Strategy::GrayMode, 256 },
        { "every gray level, 256 asked", 300, 2, [](int x, int y) { return Gray((x + y * 300) % 256); }, 256,
            Strategy::GrayMode, 256 },
        { "gray mode needs exactly 256: every gray level, 255 asked", 300, 2,
            [](int x, int y) { return Gray((x * 7 + y * 300) % 256); }, 255, Strategy::NeuralNet, 255 },
        { "three grays, 255 asked", 8, 8, [](int x, int) { return Gray(x % 3 * 100); }, 255, Strategy::ExactList, 3 },
        { "exactly as many colours as asked", 64, 4, CyclingColors(16), 16, Strategy::ExactList, 16 },
        { "one colour more than asked, small palette", 64, 4, CyclingColors(17), 16, Strategy::BoxSplit, -1 },
        { "127 asked splits boxes", 64, 8, CyclingColors(200), 127, Strategy::BoxSplit, -1 },
        { "128 asked trains the network", 64, 8, CyclingColors(200), 128, Strategy::NeuralNet, 128 },
        { "257 colours, 256 asked", 64, 8, CyclingColors(257), 256, Strategy::NeuralNet, 256 },
        { "256 colours, 256 asked", 64, 8, CyclingColors(256), 256, Strategy::ExactList, 256 },
        { "a single colour, one asked", 5, 5,
            [](int, int) {
                return TIERGB { 1, 2, 3 };
            },
            1, Strategy::ExactList, 1 },
        { "two colours, one asked: one box", 5, 5, CyclingColors(2), 1, Strategy::BoxSplit, 1 },
        // Out of range requests: nothing written for none, at most 256 entries for more.
        { "nothing asked", 8, 8, CyclingColors(5), 0, Strategy::ExactList, 0 },
        { "negative count asked", 8, 8, CyclingColors(5), -3, Strategy::ExactList, 0 },
        { "more than 256 asked", 64, 8, CyclingColors(300), 1000, Strategy::NeuralNet, 256 },
        { "more than 256 asked of a gray image", 8, 8, [](int x, int) { return Gray(x); }, 300, Strategy::GrayMode,
            256 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TIEBitmap image;
        Paint(image, c.width, c.height, c.pixel);
        const int slots = std::max(c.numColors, 1);
        std::vector<TIERGB> palette(size_t(slots) + 1, TIERGB { 1, 2, 3 });
        const TIERGB guard { 7, 7, 7 };
        palette.back() = guard;
        TIEQuantizer q(image, palette.data(), c.numColors);
        EXPECT_EQ(q.UsedStrategy(), c.expected);
        if (c.entries >= 0) {
            EXPECT_EQ(q.PaletteEntries(), c.entries);
        } else {
            EXPECT_LE(q.PaletteEntries(), c.numColors);
        }
        EXPECT_GE(q.PaletteEntries(), c.numColors > 0 ? 1 : 0);
        EXPECT_EQ(palette.back(), guard) << "wrote past the palette";
        if (c.numColors < 1) {
            EXPECT_EQ(q.ColorIndex(TIERGB { 0, 0, 0 }), -1);
            continue;
        }
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const int i = q.ColorIndex(c.pixel(x, y));
                ASSERT_GE(i, 0);
                ASSERT_LT(i, q.PaletteEntries());
            }
    }
}

TEST(Quantizer, ExactListKeepsOrderOfFirstAppearance)
{
    // Row by row, left to right: C, A, C, B / A, D, B, C.
    const TIERGB a { 10, 20, 30 }, b { 0, 0, 0 }, c { 255, 255, 255 }, d { 1, 0, 0 };
    const TIERGB layout[2][4] = { { c, a, c, b }, { a, d, b, c } };
    TIEBitmap image;
    Paint(image, 4, 2, [&](int x, int y) { return layout[y][x]; });

    const TIERGB untouched { 9, 9, 9 };
    std::vector<TIERGB> palette(16, untouched);
    TIEQuantizer q(image, palette.data(), 16);
    ASSERT_EQ(q.UsedStrategy(), Strategy::ExactList);
    ASSERT_EQ(q.PaletteEntries(), 4);
    EXPECT_EQ(palette[0], c);
    EXPECT_EQ(palette[1], a);
    EXPECT_EQ(palette[2], b);
    EXPECT_EQ(palette[3], d);
    for (size_t i = 4; i < palette.size(); ++i)
        EXPECT_EQ(palette[i], untouched) << "slot " << i;
    EXPECT_EQ(q.ColorIndex(c), 0);
    EXPECT_EQ(q.ColorIndex(a), 1);
    EXPECT_EQ(q.ColorIndex(b), 2);
    EXPECT_EQ(q.ColorIndex(d), 3);
    EXPECT_EQ(q.ColorIndex(TIERGB { 0, 0, 1 }), -1) << "absent colours are not guessed";

    // One colour too many: the list is dropped, a box split answers every colour.
    std::vector<TIERGB> small(3, untouched);
    TIEQuantizer q3(image, small.data(), 3);
    EXPECT_EQ(q3.UsedStrategy(), Strategy::BoxSplit);
    EXPECT_EQ(q3.ColorIndex(TIERGB { 0, 0, 1 }), q3.ColorIndex(b));
}

TEST(Quantizer, ExactListOnOtherPixelFormats)
{
    // Gray8 is never the gray mode (that wants Rgb24), but its levels are listed exactly.
    TIEBitmap image;
    ASSERT_TRUE(image.Allocate(3, 2, TIEPixelFormat::Gray8));
    const uint8_t levels[2][3] = { { 50, 50, 7 }, { 200, 7, 50 } };
    for (int y = 0; y < 2; ++y)
        std::copy(levels[y], levels[y] + 3, image.RowPointer(y));
    TIERGB palette[256];
    TIEQuantizer q(image, palette, 256);
    EXPECT_EQ(q.UsedStrategy(), Strategy::ExactList);
    ASSERT_EQ(q.PaletteEntries(), 3);
    EXPECT_EQ(palette[0], Gray(50));
    EXPECT_EQ(palette[1], Gray(7));
    EXPECT_EQ(palette[2], Gray(200));
}

TEST(Quantizer, GrayModeWritesTheRampAndAnswersTheLevel)
{
    TIEBitmap image;
    Paint(image, 5, 3, [](int x, int y) { return Gray(x * 40 + y); });
    std::vector<TIERGB> palette(256);
    TIEQuantizer q(image, palette.data(), 256);
    ASSERT_EQ(q.UsedStrategy(), Strategy::GrayMode);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(palette[size_t(i)], Gray(i)) << i;
        EXPECT_EQ(q.ColorIndex(Gray(i)), i);
    }
    EXPECT_EQ(q.ColorIndex(TIERGB { 1, 2, 3 }), 3) << "the red value answers";
}

// Three colours that differ in red only: bins 2, 3 and 31. Worked by hand: box 0 has red mean 12,
// the search runs from bin 6 to 22 and cuts after bin 6; green and blue cannot be cut (every pixel
// sits in bin 0). The lower box's red mean is 2.5, which rounds to the even bin 2.
TEST(Quantizer, BoxSplitSmallCaseByHand)
{
    const TIERGB colors[3] = { { 0, 0, 16 }, { 0, 0, 24 }, { 0, 0, 248 } };
    TIEBitmap image;
    Paint(image, 3, 1, [&](int x, int) { return colors[x]; });
    std::vector<TIERGB> palette(2);
    TIEQuantizer q(image, palette.data(), 2);
    ASSERT_EQ(q.UsedStrategy(), Strategy::BoxSplit);
    ASSERT_EQ(q.PaletteEntries(), 2);
    EXPECT_EQ(palette[0], (TIERGB { 0, 0, 16 }));
    EXPECT_EQ(palette[1], (TIERGB { 0, 0, 248 }));
    EXPECT_EQ(q.ColorIndex(colors[0]), 0);
    EXPECT_EQ(q.ColorIndex(colors[1]), 0);
    EXPECT_EQ(q.ColorIndex(TIERGB { 7, 7, 31 }), 0) << "same cells as the first colour";
    EXPECT_EQ(q.ColorIndex(colors[2]), 1);
    EXPECT_EQ(q.ColorIndex(TIERGB { 0, 255, 0 }), 0) << "a cell of no box";
}

TEST(Quantizer, BoxSplitOnAPhoto)
{
    TIEBitmap image;
    MakePhoto(image, 120, 90);
    struct {
        int numColors;
        int worstChannel;
        double meanL1;
    } cases[] = { { 2, 255, 100 }, { 16, 128, 45 }, { 100, 80, 28 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.numColors);
        std::vector<TIERGB> palette(static_cast<size_t>(c.numColors));
        TIEQuantizer q(image, palette.data(), c.numColors);
        ASSERT_EQ(q.UsedStrategy(), Strategy::BoxSplit);
        ASSERT_EQ(q.PaletteEntries(), c.numColors) << "a photo has enough spread for every box";
        for (int i = 0; i < q.PaletteEntries(); ++i) {
            const TIERGB e = palette[size_t(i)];
            EXPECT_TRUE(e.b % 8 == 0 && e.g % 8 == 0 && e.r % 8 == 0) << "entry " << i;
        }
        ExpectMapsClose(q, image, palette, c.worstChannel, c.meanL1);
    }
}

// The boxes share out the pixels: their counts add up, each pixel's cell lies inside the box its
// lookup names, and each entry is that box's mean rounded to the 5-bit grid.
TEST(Quantizer, BoxSplitBoxesCoverEveryPixel)
{
    TIEBitmap image;
    MakePhoto(image, 120, 90);
    TQuantRowReader rows(image);
    TIEBoxSplit split(rows, 16);
    ASSERT_EQ(split.BoxCount(), 16);
    int64_t total = 0;
    for (int k = 0; k < split.BoxCount(); ++k) {
        const auto& box = split.Box(k);
        total += box.Count;
        const TIERGB e = split.PaletteEntry(k);
        EXPECT_EQ(e.r, RoundHalfEven(box.Mean[0]) * 8);
        EXPECT_EQ(e.g, RoundHalfEven(box.Mean[1]) * 8);
        EXPECT_EQ(e.b, RoundHalfEven(box.Mean[2]) * 8);
    }
    EXPECT_EQ(total, 120 * 90);
    for (int y = 0; y < 90; ++y)
        for (int x = 0; x < 120; ++x) {
            const TIERGB c = image.PixelRgb(x, y);
            const auto& box = split.Box(split.ColorIndex(c));
            const int cell[3] = { c.r >> 3, c.g >> 3, c.b >> 3 };
            for (size_t a = 0; a < 3; ++a)
                ASSERT_TRUE(cell[a] >= box.Lower[a] && cell[a] < box.Upper[a]) << x << "," << y << " axis " << a;
        }
}

TEST(Quantizer, ClustersMapToTheirColour)
{
    TIEBitmap image;
    Paint(image, 40, 30, ClusterPixel);
    ASSERT_GT(CountDistinct(image), 256);
    // Four boxes are not enough: the cut criterion halves the gray cluster before it separates
    // the other three.
    struct {
        int numColors;
        Strategy expected;
        int worstChannel;
        double meanL1;
    } cases[] = {
        { 8, Strategy::BoxSplit, 16, 14 }, // box means lie on a grid of 8
        { 16, Strategy::BoxSplit, 16, 14 },
        { 128, Strategy::NeuralNet, 10, 6 },
        { 256, Strategy::NeuralNet, 10, 6 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.numColors);
        std::vector<TIERGB> palette(static_cast<size_t>(c.numColors));
        TIEQuantizer q(image, palette.data(), c.numColors);
        ASSERT_EQ(q.UsedStrategy(), c.expected);
        ExpectMapsClose(q, image, palette, c.worstChannel, c.meanL1);
    }
}

TEST(Quantizer, NeuralNetLookupFindsTheNearestEntry)
{
    TIEBitmap image;
    MakePhoto(image, 160, 120);
    std::vector<TIERGB> palette(256);
    TIEQuantizer q(image, palette.data(), 256);
    ASSERT_EQ(q.UsedStrategy(), Strategy::NeuralNet);
    ASSERT_EQ(q.PaletteEntries(), 256);
    // The search on sorted green with early stop must agree with a full scan.
    for (int b = 0; b < 256; b += 15)
        for (int g = 0; g < 256; g += 15)
            for (int r = 0; r < 256; r += 15) {
                const TIERGB c { uint8_t(b), uint8_t(g), uint8_t(r) };
                const int i = q.ColorIndex(c);
                ASSERT_GE(i, 0);
                ASSERT_LT(i, 256);
                int nearest = 1000;
                for (const TIERGB& e : palette)
                    nearest = std::min(nearest, L1(e, c));
                ASSERT_EQ(L1(palette[size_t(i)], c), nearest) << b << "," << g << "," << r;
            }
    ExpectMapsClose(q, image, palette, 32, 16);
}

TEST(Quantizer, SameInputSamePalette)
{
    TIEBitmap image;
    MakePhoto(image, 100, 80);
    for (int numColors : { 16, 256 }) {
        SCOPED_TRACE(numColors);
        std::vector<TIERGB> first(static_cast<size_t>(numColors)), second(static_cast<size_t>(numColors));
        TIEQuantizer q1(image, first.data(), numColors);
        TIEQuantizer q2(image, second.data(), numColors);
        EXPECT_EQ(first, second);
        for (int y = 0; y < image.Height(); y += 7)
            for (int x = 0; x < image.Width(); x += 5)
                ASSERT_EQ(q1.ColorIndex(image.PixelRgb(x, y)), q2.ColorIndex(image.PixelRgb(x, y)));
    }
}

// A file-backed image hands out one row at a time; the result must not depend on where rows live.
TEST(Quantizer, FileBackedImageGivesTheSamePalette)
{
    TIEBitmap memory;
    MakePhoto(memory, 90, 70);
    TIEBitmap file;
    file.FileThreshold = 0;
    ASSERT_TRUE(file.Allocate(90, 70, TIEPixelFormat::Rgb24));
    if (file.Location() != ieTempFile)
        GTEST_SKIP() << "no temporary file could be created";
    for (int y = 0; y < 70; ++y) {
        const std::vector<uint8_t> row(memory.RowPointer(y), memory.RowPointer(y) + memory.RowLength());
        std::copy(row.begin(), row.end(), file.RowPointer(y));
    }
    for (int numColors : { 16, 256 }) {
        SCOPED_TRACE(numColors);
        std::vector<TIERGB> a(static_cast<size_t>(numColors)), b(static_cast<size_t>(numColors));
        TIEQuantizer qm(memory, a.data(), numColors);
        TIEQuantizer qf(file, b.data(), numColors);
        EXPECT_EQ(qm.UsedStrategy(), qf.UsedStrategy());
        EXPECT_EQ(a, b);
    }
    EXPECT_EQ(file.AccessMode, 3) << "row access mode restored";
}

TEST(Quantizer, TinyAndDegenerateImages)
{
    struct {
        const char* what;
        int width, height;
        int numColors;
    } cases[] = {
        { "1 x 1", 1, 1, 256 },
        { "1 x 1, small palette", 1, 1, 2 },
        // Fewer pixels than the sampling step: samples wrap around the image many times.
        { "1 x 300, network", 1, 300, 256 },
        { "300 x 1, network", 300, 1, 128 },
        { "1 x 1999, network", 1, 1999, 256 },
        { "1 x 50, boxes", 1, 50, 4 },
        { "2 x 1, one box", 2, 1, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TIEBitmap image;
        Paint(image, c.width, c.height, [](int x, int y) { return Distinct(x * 7 + y * 5); });
        std::vector<TIERGB> palette(static_cast<size_t>(c.numColors));
        TIEQuantizer q(image, palette.data(), c.numColors);
        ASSERT_GE(q.PaletteEntries(), 1);
        ASSERT_LE(q.PaletteEntries(), c.numColors);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const int i = q.ColorIndex(image.PixelRgb(x, y));
                ASSERT_GE(i, 0);
                ASSERT_LT(i, q.PaletteEntries());
            }
        if (c.width * c.height == 1) {
            EXPECT_EQ(palette[0], image.PixelRgb(0, 0));
        }
    }

    // No pixels at all: an empty list; nothing is written and nothing is found.
    for (int w : { 0, -4 }) {
        TIEBitmap empty;
        empty.Allocate(w, 10, TIEPixelFormat::Rgb24);
        TIERGB palette[4] = {};
        TIEQuantizer q(empty, palette, 4);
        EXPECT_EQ(q.UsedStrategy(), Strategy::ExactList);
        EXPECT_EQ(q.PaletteEntries(), 0);
        EXPECT_EQ(q.ColorIndex(TIERGB {}), -1);
    }
}

TEST(NeuralNet, SampleFactorAndStep)
{
    struct {
        int64_t pixels;
        int factor;
    } factors[] = {
        { 1, 1 },
        { 1999, 1 },
        { 2000, 2 },
        { 76000, 8 }, // 6.5 + 2 exactly: ties go to the even number
        { 640 * 480, 29 },
        { 4000LL * 3000, 30 },
    };
    for (const auto& f : factors)
        EXPECT_EQ(NeuralSampleFactor(f.pixels), f.factor) << f.pixels;

    struct {
        int64_t pixels;
        int64_t step;
    } steps[] = {
        { 1000, 499 }, { 499, 491 }, // 3 x pixels divisible by 499
        { 499 * 491, 487 }, // ... and by 491
        { 499LL * 491 * 487, 503 }, // ... and by 487
    };
    for (const auto& s : steps)
        EXPECT_EQ(NeuralSampleStep(s.pixels), s.step) << s.pixels;
}

TEST(NeuralNet, NegativeBiasIsReadUnsigned)
{
    // Neuron 0 sits on black and wins a black sample while no bias is set.
    TIENeuralNet plain(128, 10000);
    EXPECT_EQ(plain.Contest(0, 0, 0), 0);

    // A bias of -1 read unsigned is a reduction of 2^20 - 1: far neuron 100 wins (read signed it
    // would be a penalty of 1).
    TIENeuralNet net(128, 10000);
    net.Bias[100] = -1;
    EXPECT_EQ(net.Contest(0, 0, 0), 100);
    EXPECT_EQ(net.Bias[0], -65536) << "the nearest neuron pays";
    EXPECT_EQ(net.Freq[0], 65536 / 128 + 64);
    EXPECT_EQ(net.Bias[100], -1) << "a frequency below 1024 gives no bias back";
}

// One black sample through a fresh 128-neuron network, worked by hand: the winner moves all the
// way, neighbours within the starting radius of 16 move by radpower[m] / 2^18, neuron 16 stays.
TEST(NeuralNet, FirstSampleMovesTheNeighbourhood)
{
    TIENeuralNet net(128, 10000);
    const uint8_t black[3] = { 0, 0, 0 };
    net.Learn(black, 1);
    EXPECT_EQ(net.Network[0].G, 0);
    EXPECT_EQ(net.Network[1].G, 1); // 32 - (261120 x 32) div 262144
    EXPECT_EQ(net.Network[15].G, 422); // 480 - (31744 x 480) div 262144
    EXPECT_EQ(net.Network[16].G, 512);
    EXPECT_EQ(net.Network[16].B, 512);
}

// After learning, every entry moves to the mean of the samples whose nearest entry it is; an
// entry that no sample picks keeps its colour.
TEST(NeuralNet, RefineMovesEntriesToTheMeanOfTheirSamples)
{
    TIENeuralNet net(3, 100);
    net.Network = { { 0, 0, 0, 0 }, { 100, 100, 100, 1 }, { 250, 250, 250, 2 } };
    net.BuildIndex();
    const uint8_t samples[] = {
        10, 20, 30, 20, 30, 41, // nearest to entry 0: mean 15, 25, 35.5 (rounded up)
        90, 100, 110, 130, 120, 100, 120, 110, 111, // nearest to entry 1: mean 113.3, 110, 107
    };
    net.Refine(samples, 5);
    std::array<TIERGB, 3> colors {};
    for (const auto& n : net.Network)
        colors[size_t(n.Index)] = TIERGB { uint8_t(n.B), uint8_t(n.G), uint8_t(n.R) };
    EXPECT_EQ(test::RgbText(colors[0]), test::RgbText(TIERGB { 15, 25, 36 }));
    EXPECT_EQ(test::RgbText(colors[1]), test::RgbText(TIERGB { 113, 110, 107 }));
    EXPECT_EQ(test::RgbText(colors[2]), test::RgbText(TIERGB { 250, 250, 250 }));
    // The lookup follows the moved entries.
    EXPECT_EQ(net.ColorIndex(TIERGB { 16, 25, 35 }), 0);
    EXPECT_EQ(net.ColorIndex(TIERGB { 112, 111, 107 }), 1);
}

} // namespace
} // namespace pixmill
