// Resample and ResampleTo: target sizes, the filters' integer arithmetic, formats, alpha planes,
// progress and the limits on what a target may be.

#include "imaging/core/iebitmap.h"
#include "imaging/proc/imageproc.h"
#include "testsupport.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <numbers>
#include <random>

namespace pixmill {
namespace {

using namespace test;

// Rows of the buffer as packed bytes (3 per pixel for Rgb24, 1 for 8-bit formats).
std::vector<uint8_t> Bytes(TIEBitmap& b, int bytesPerPixel)
{
    std::vector<uint8_t> out;
    for (int y = 0; y < b.Height(); ++y) {
        const uint8_t* r = b.RowPointer(y);
        out.insert(out.end(), r, r + b.Width() * bytesPerPixel);
    }
    return out;
}

const TResampleFilter AllFilters[] = { rfNone, rfTriangle, rfHermite, rfBell, rfBSpline, rfLanczos3, rfMitchell,
    rfNearest, rfLinear, rfFastLinear, rfBilinear, rfBicubic };

// ---------------------------------------------------------------------------------------------
// A plain reading of the rules for filters 1..8, used as the judge of the optimised passes:
// rounded 8.8 weights, mirrored indexes, horizontal pass into a w x srcH work image, then the
// vertical pass column by column.

double RefKernel(TResampleFilter f, double x)
{
    const double a = std::fabs(x);
    auto sinc = [](double t) { return t == 0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t); };
    switch (f) {
    case rfTriangle: return a < 1 ? 1 - a : 0;
    case rfHermite: return a < 1 ? (2 * a - 3) * (a * a) + 1 : 0;
    case rfBell: return a < 0.5 ? 0.75 - a * a : a < 1.5 ? 0.5 * ((a - 1.5) * (a - 1.5)) : 0;
    case rfBSpline: return a < 1 ? 0.5 * (a * a * a) - a * a + 2.0 / 3.0 : a < 2 ? (2 - a) * (2 - a) * (2 - a) / 6 : 0;
    case rfLanczos3: return a < 3 ? sinc(x) * sinc(x / 3) : 0;
    case rfMitchell:
        return a < 1 ? (7 * (a * a * a) - 12 * (a * a) + 16.0 / 3.0) / 6
            : a < 2  ? (-(7.0 / 3.0) * (a * a * a) + 12 * (a * a) - 20 * a + 32.0 / 3.0) / 6
                     : 0;
    case rfNearest: return x > -0.5 && x <= 0.5 ? 1 : 0;
    case rfLinear: return x >= -1 && x < 0 ? x + 1 : x >= 0 && x < 1 ? 1 - x : 0;
    default: return 0;
    }
}

double RefSupport(TResampleFilter f)
{
    return f == rfBell ? 1.5 : f == rfBSpline || f == rfMitchell ? 2.0 : f == rfLanczos3 ? 3.0 : 1.0;
}

using RefList = std::vector<std::pair<int, int>>; // (mirrored, limited index, weight)

std::vector<RefList> RefLists(TResampleFilter f, int srcN, int dstN)
{
    const double r = RefSupport(f);
    const double scale = srcN == 1 || dstN == 1 ? double(dstN) / srcN : double(dstN - 1) / (srcN - 1);
    std::vector<RefList> lists(dstN);
    for (int i = 0; i < dstN; ++i) {
        const double center = i / scale;
        const double width = scale >= 1 ? r : r / scale, fscale = 1 / scale;
        for (long j = long(std::floor(center - width)); j <= long(std::ceil(center + width)); ++j) {
            const double w = scale >= 1 ? std::nearbyint(RefKernel(f, center - j) * 256)
                                        : std::nearbyint(RefKernel(f, (center - j) / fscale) * 256 / fscale);
            if (w == 0)
                continue;
            long k = j < 0 ? -j : j >= srcN ? 2L * srcN - 1 - j : j;
            k = std::clamp(k, 0L, long(srcN - 1));
            lists[i].push_back({ int(k), int(w) });
        }
    }
    return lists;
}

uint8_t RefFinish(int sum, int total)
{
    if (total == 0)
        return uint8_t(std::min<uint32_t>(uint32_t(sum) / 256, 255));
    return uint8_t(std::clamp(sum / total, 0, 255));
}

// src: srcW x srcH pixels of c channels, rows packed; returns w x h x c.
std::vector<uint8_t> RefResample(
    const std::vector<uint8_t>& src, int srcW, int srcH, int c, int w, int h, TResampleFilter f)
{
    const auto xl = RefLists(f, srcW, w), yl = RefLists(f, srcH, h);
    std::vector<uint8_t> work(size_t(w) * srcH * c), out(size_t(w) * h * c);
    for (int y = 0; y < srcH; ++y)
        for (int x = 0; x < w; ++x)
            for (int ch = 0; ch < c; ++ch) {
                int sum = 0, total = 0;
                for (auto [k, wt] : xl[x]) {
                    sum += wt * src[(size_t(y) * srcW + k) * c + ch];
                    total += wt;
                }
                work[(size_t(y) * w + x) * c + ch] = RefFinish(sum, total);
            }
    for (int x = 0; x < w; ++x)
        for (int y = 0; y < h; ++y)
            for (int ch = 0; ch < c; ++ch) {
                int sum = 0, total = 0;
                for (auto [k, wt] : yl[y]) {
                    sum += wt * work[(size_t(k) * w + x) * c + ch];
                    total += wt;
                }
                out[(size_t(y) * w + x) * c + ch] = RefFinish(sum, total);
            }
    return out;
}

struct Size4 {
    int srcW, srcH, w, h;
};
const Size4 ReferenceSizes[] = {
    { 1, 1, 5, 3 },
    { 2, 1, 6, 1 },
    { 1, 7, 4, 2 },
    { 7, 5, 3, 2 },
    { 16, 16, 8, 8 },
    { 37, 23, 16, 9 },
    { 13, 11, 40, 29 },
    { 64, 48, 21, 64 },
    { 50, 3, 7, 1 },
    { 3, 50, 1, 7 },
    { 200, 10, 3, 10 },
    { 33, 2, 33, 5 },
};

TEST(Resample, WeightedFiltersMatchPlainReadingOfTheRules)
{
    std::mt19937 rng(7);
    for (const Size4& s : ReferenceSizes) {
        TIEBitmap src;
        MakeRgb(src, s.srcW, s.srcH, [&](int, int) {
            return TIERGB { uint8_t(rng()), uint8_t(rng()), uint8_t(rng()) };
        });
        const std::vector<uint8_t> in = Bytes(src, 3);
        for (int f = rfTriangle; f <= rfLinear; ++f) {
            const auto filter = TResampleFilter(f);
            TIEBitmap dst;
            TImageProc proc(&src);
            proc.AutoUndo = false;
            proc.ResampleTo(dst, s.w, s.h, filter);
            ASSERT_EQ(dst.Width(), s.w);
            ASSERT_EQ(dst.Height(), s.h);
            ASSERT_EQ(dst.PixelFormat(), TIEPixelFormat::Rgb24);
            EXPECT_EQ(Bytes(dst, 3), RefResample(in, s.srcW, s.srcH, 3, s.w, s.h, filter))
                << "filter " << f << " " << s.srcW << "x" << s.srcH << " -> " << s.w << "x" << s.h;
        }
    }
}

TEST(Resample, Bw1AndAlphaVariantsMatchPlainReading)
{
    std::mt19937 rng(11);
    for (const Size4& s : ReferenceSizes) {
        TIEBitmap src;
        ASSERT_TRUE(src.Allocate(s.srcW, s.srcH, TIEPixelFormat::Bw1));
        std::vector<uint8_t> bits(size_t(s.srcW) * s.srcH), alpha(bits.size());
        for (int y = 0; y < s.srcH; ++y) {
            std::memset(src.RowPointer(y), 0, src.RowLength());
            for (int x = 0; x < s.srcW; ++x)
                if (rng() & 1) {
                    src.RowPointer(y)[x >> 3] |= uint8_t(0x80 >> (x & 7));
                    bits[size_t(y) * s.srcW + x] = 255;
                }
        }
        TIEBitmap& a = src.AlphaPlane();
        for (int y = 0; y < s.srcH; ++y)
            for (int x = 0; x < s.srcW; ++x)
                a.RowPointer(y)[x] = alpha[size_t(y) * s.srcW + x] = uint8_t(rng());
        for (int f = rfTriangle; f <= rfLinear; ++f) {
            const auto filter = TResampleFilter(f);
            TIEBitmap dst;
            TImageProc proc(&src);
            proc.AutoUndo = false;
            proc.ResampleTo(dst, s.w, s.h, filter);
            ASSERT_EQ(dst.PixelFormat(), TIEPixelFormat::Rgb24); // Bw1 becomes gray
            const std::vector<uint8_t> gray = RefResample(bits, s.srcW, s.srcH, 1, s.w, s.h, filter);
            std::vector<uint8_t> want;
            for (uint8_t g : gray)
                want.insert(want.end(), { g, g, g });
            EXPECT_EQ(Bytes(dst, 3), want) << "filter " << f << " " << s.srcW << "x" << s.srcH;
            ASSERT_TRUE(dst.HasAlphaPlane());
            EXPECT_EQ(Bytes(dst.AlphaPlane(), 1), RefResample(alpha, s.srcW, s.srcH, 1, s.w, s.h, filter))
                << "alpha, filter " << f << " " << s.srcW << "x" << s.srcH;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Tiny cases worked out from the integer weights

TEST(Resample, Lanczos3DownscaleByHand)
{
    // 4 -> 2 columns: xscale = 1/3, fscale = 3, support 9 source pixels each side. The weights
    // round(F(d / 3) * 256 / 3) and their mirrored indexes (-j, or 2*4-1-j, then limited to 0..3):
    //   out 0 (centre 0): j -8:1 -7:3 -5:-8 -4:-12 -2:32 -1:69 0:85 1:69 2:32 4:-12 5:-8 7:3 8:1
    //                      -> index 3 3 3 3 2 1 0 1 2 3 2 0 0, total 255
    //   out 1 (centre 3): j -5:1 -4:3 -2:-8 -1:-12 1:32 2:69 3:85 4:69 5:32 7:-12 8:-8 10:3 11:1
    //                      -> index 3 3 2 1 1 2 3 3 2 0 0 0 0, total 255
    const int v[4] = { 10, 50, 200, 90 };
    const int w0[] = { 1, 3, -8, -12, 32, 69, 85, 69, 32, -12, -8, 3, 1 },
              i0[] = { 3, 3, 3, 3, 2, 1, 0, 1, 2, 3, 2, 0, 0 };
    const int w1[] = { 1, 3, -8, -12, 32, 69, 85, 69, 32, -12, -8, 3, 1 },
              i1[] = { 3, 3, 2, 1, 1, 2, 3, 3, 2, 0, 0, 0, 0 };
    int s0 = 0, s1 = 0;
    for (int k = 0; k < 13; ++k) {
        s0 += w0[k] * v[i0[k]];
        s1 += w1[k] * v[i1[k]];
    }
    ASSERT_EQ(s0 / 255, 64); // 16397 div 255
    ASSERT_EQ(s1 / 255, 132);

    TIEBitmap b;
    MakeRgb(b, 4, 1, [&](int x, int) { return Rgb8(uint8_t(v[x]), 0, 255); });
    TImageProc proc(&b);
    proc.Resample(2, 1, rfLanczos3);
    ASSERT_EQ(b.Width(), 2);
    EXPECT_EQ(RgbAt(b, 0, 0), Rgb8(64, 0, 255));
    EXPECT_EQ(RgbAt(b, 1, 0), Rgb8(132, 0, 255));
}

TEST(Resample, Lanczos3UpscaleMirrorsAtEdges)
{
    // 2 -> 6 columns: xscale = 5, centres 0, 0.2 ... 1. Weights round(F(centre - j) * 256); j = -1
    // mirrors to 1, j = -2 to 2 and on to 1, j = 3 to 0:
    //   out 1: 7 -30 238 53 -13 1 on indexes 1 1 0 1 1 0 (total 256)
    //   out 2: 8 -38 188 121 -29 4 on 1 1 0 1 1 0 (total 254)
    //   out 3: 4 -29 121 188 -38 8, out 4: 1 -13 53 238 -30 7
    const int a = 30, b = 220;
    auto mix = [&](std::initializer_list<int> w, int total) {
        const int idx[6] = { 1, 1, 0, 1, 1, 0 };
        int s = 0, k = 0;
        for (int wt : w)
            s += wt * (idx[k++] ? b : a);
        return std::clamp(s / total, 0, 255);
    };
    const int want[6] = { a, mix({ 7, -30, 238, 53, -13, 1 }, 256), mix({ 8, -38, 188, 121, -29, 4 }, 254),
        mix({ 4, -29, 121, 188, -38, 8 }, 254), mix({ 1, -13, 53, 238, -30, 7 }, 256), b };
    EXPECT_EQ(want[1], 42);
    EXPECT_EQ(want[3], 123);

    TIEBitmap img;
    MakeRgb(img, 2, 1, [&](int x, int) { return Rgb8(x ? b : a, 0, 0); });
    TImageProc proc(&img);
    proc.Resample(6, 1, rfLanczos3);
    ASSERT_EQ(img.Width(), 6);
    for (int x = 0; x < 6; ++x)
        EXPECT_EQ(RgbAt(img, x, 0).r, want[x]) << x;
}

TEST(Resample, NoneCopiesPixelsByTruncatedPosition)
{
    // source = trunc(x * (3 / 7)): 0 0 0 1 1 2 2, for columns and rows alike.
    const int map[7] = { 0, 0, 0, 1, 1, 2, 2 };
    TIEBitmap b;
    MakeRgb(b, 3, 3, [](int x, int y) { return Rgb8(uint8_t(x), uint8_t(y), 7); });
    TImageProc proc(&b);
    proc.Resample(7, 7, rfNone);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 7; ++x)
            ASSERT_EQ(RgbAt(b, x, y), Rgb8(uint8_t(map[x]), uint8_t(map[y]), 7)) << x << "," << y;

    // Bw1 stays Bw1, bits copied; 5 -> 2 takes columns 0 and 2.
    TIEBitmap bw;
    ASSERT_TRUE(bw.Allocate(5, 1, TIEPixelFormat::Bw1));
    bw.RowPointer(0)[0] = 0x28; // 00101: column 2 and 4 white
    TImageProc bwProc(&bw);
    bwProc.Resample(2, 1, rfNone);
    ASSERT_EQ(bw.PixelFormat(), TIEPixelFormat::Bw1);
    EXPECT_FALSE(BitAt(bw, 0, 0));
    EXPECT_TRUE(BitAt(bw, 1, 0));

    // Indexed8 keeps its indexes and its palette.
    TIEBitmap ix;
    ASSERT_TRUE(ix.Allocate(2, 2, TIEPixelFormat::Indexed8));
    ix.SetPaletteEntry(3, Rgb8(1, 2, 3));
    ix.SetPaletteEntry(4, Rgb8(4, 5, 6));
    ix.RowPointer(0)[0] = 3, ix.RowPointer(0)[1] = 4, ix.RowPointer(1)[0] = 4, ix.RowPointer(1)[1] = 3;
    TImageProc ixProc(&ix);
    ixProc.Resample(4, 4, rfNone);
    ASSERT_EQ(ix.PixelFormat(), TIEPixelFormat::Indexed8);
    EXPECT_EQ(ix.Pixel8(3, 0), 4);
    EXPECT_EQ(ix.PixelRgb(3, 0), Rgb8(4, 5, 6));
}

TEST(Resample, FastLinearByHand)
{
    // Enlarging 2 -> 4 (rx = 2): c = 0 0 1 1, q = 0 65536 0 65536; the blend floors, so 10 -> 15
    // gives 12 and 15 -> 10 gives 12 too (15 + floor(-2.5)).
    TIEBitmap up;
    MakeRgb(up, 2, 1, [](int x, int) { return x ? Rgb8(15, 50, 10) : Rgb8(10, 10, 15); });
    TImageProc upProc(&up);
    upProc.Resample(4, 1, rfFastLinear);
    EXPECT_EQ(RgbAt(up, 0, 0), Rgb8(10, 10, 15));
    EXPECT_EQ(RgbAt(up, 1, 0), Rgb8(12, 30, 12));
    EXPECT_EQ(RgbAt(up, 2, 0), Rgb8(15, 50, 10));
    EXPECT_EQ(RgbAt(up, 3, 0), Rgb8(15, 50, 10));

    // Shrinking 4 -> 2 (rx = 0.5): c = 0 2, e = trunc(min(x + 1, 1) / 0.5) = 2 2, so the first
    // pixel averages columns 0..2 and the second is column 2 alone.
    TIEBitmap down;
    MakeRgb(down, 4, 1, [](int x, int) { return Rgb8(uint8_t(10 * (x + 1)), 0, 0); });
    TImageProc downProc(&down);
    downProc.Resample(2, 1, rfFastLinear);
    EXPECT_EQ(RgbAt(down, 0, 0).r, 20);
    EXPECT_EQ(RgbAt(down, 1, 0).r, 30);
}

TEST(Resample, Bw1WindowAverageWhenBothAxesShrink)
{
    // 4x4 -> 2x2: columns trunc(k*2 - 1) .. trunc(k*2 + 1) limited = 0..1 and 1..3; rows likewise
    // (trunc(2) / 2 = 1). Only pixel (1, 1) is white: it lies in all four windows.
    TIEBitmap bw;
    ASSERT_TRUE(bw.Allocate(4, 4, TIEPixelFormat::Bw1));
    bw.Fill(0);
    bw.FillRect(1, 1, 1, 1, 1);
    TImageProc proc(&bw);
    proc.Resample(2, 2, rfBilinear);
    ASSERT_EQ(bw.PixelFormat(), TIEPixelFormat::Rgb24);
    EXPECT_EQ(RgbAt(bw, 0, 0), Rgb8(63, 63, 63)); // 255 / 4
    EXPECT_EQ(RgbAt(bw, 1, 0), Rgb8(42, 42, 42)); // 255 / 6
    EXPECT_EQ(RgbAt(bw, 0, 1), Rgb8(42, 42, 42));
    EXPECT_EQ(RgbAt(bw, 1, 1), Rgb8(28, 28, 28)); // 255 / 9
}

// ---------------------------------------------------------------------------------------------
// Properties over every filter

TEST(Resample, UniformImageKeepsItsColourWithEveryFilter)
{
    const Size4 sizes[] = { { 37, 23, 16, 9 }, { 37, 23, 80, 50 }, { 37, 23, 37, 50 }, { 5, 5, 1, 1 }, { 1, 1, 9, 4 },
        { 2000, 3, 1, 1 } };
    for (TResampleFilter f : AllFilters)
        for (const Size4& s : sizes) {
            TIEBitmap b;
            MakeRgb(b, s.srcW, s.srcH, [](int, int) { return Rgb8(10, 200, 77); });
            TImageProc proc(&b);
            proc.AutoUndo = false;
            proc.Resample(s.w, s.h, f);
            ASSERT_EQ(b.Width(), s.w);
            ASSERT_EQ(b.Height(), s.h);
            for (int y = 0; y < s.h; ++y)
                for (int x = 0; x < s.w; ++x)
                    ASSERT_EQ(RgbAt(b, x, y), Rgb8(10, 200, 77)) << "filter " << int(f) << " " << s.srcW << "x" << s.srcH
                                                             << " -> " << s.w << "x" << s.h << " at " << x << "," << y;

            // White Bw1 stays white (as gray Rgb24 for every filter but rfNone).
            TIEBitmap bw;
            ASSERT_TRUE(bw.Allocate(s.srcW, s.srcH, TIEPixelFormat::Bw1));
            bw.Fill(1);
            TImageProc bwProc(&bw);
            bwProc.Resample(s.w, s.h, f);
            for (int y = 0; y < s.h; ++y)
                for (int x = 0; x < s.w; ++x) {
                    const bool white
                        = bw.PixelFormat() == TIEPixelFormat::Bw1 ? BitAt(bw, x, y) : RgbAt(bw, x, y) == Rgb8(255, 255, 255);
                    ASSERT_TRUE(white) << "Bw1, filter " << int(f) << " " << s.srcW << "x" << s.srcH << " at " << x
                                       << "," << y;
                }
        }
}

TEST(Resample, TempFileImageGivesTheSameResult)
{
    // In the temporary-file location only the last row handed out is valid: every routine must
    // read and write one row at a time.
    for (TResampleFilter f : AllFilters) {
        TIEBitmap mem, file;
        test::MakeTestImage(mem, 41, 29, 2);
        file.FileThreshold = 0;
        file.AssignFrom(mem);
        ASSERT_EQ(file.Location(), ieTempFile);
        mem.AlphaPlane().FillRect(3, 3, 20, 10, 0);
        file.AlphaPlane().FillRect(3, 3, 20, 10, 0);
        TImageProc pm(&mem), pf(&file);
        pm.Resample(23, 57, f);
        pf.Resample(23, 57, f);
        EXPECT_EQ(file.Location(), ieTempFile);
        EXPECT_EQ(test::ComparePixels(mem, file), "") << "filter " << int(f);
        EXPECT_EQ(Bytes(mem.AlphaPlane(), 1), Bytes(file.AlphaPlane(), 1)) << "filter " << int(f);
    }
}

// ---------------------------------------------------------------------------------------------
// Sizes, formats and limits

TEST(ResampleTo, TargetSizeRules)
{
    struct Case {
        int srcW, srcH, nw, nh, w, h;
        TResampleFilter f;
    } cases[] = {
        { 1600, 1200, 800, -1, 800, 600, rfLanczos3 }, // -1 keeps the aspect ratio
        { 1600, 1199, -1, 600, 800, 600, rfNone }, // 600 * 1600 div 1199 = 800
        { 1200, 1600, -1, 600, 450, 600, rfNone }, { 100, 50, 0, 100, 100, 100, rfNone }, // 0 keeps that side
        { 100, 50, -30, 0, 30, 50, rfNone }, // other negatives count by their magnitude
        { 100, 50, -30, -1, 0, 0, rfNone }, // both negative: nothing is produced
        { 100, 50, -30, 10, 30, 10, rfNone }, { 100, 50, 1, -1, 1, 1, rfNone }, // 1 * 50 div 100 = 0 becomes 1
        { 100, 50, -1, 0, 1, 50, rfNone }, // width from a zero height: 0, so 1
    };
    for (const Case& c : cases) {
        TIEBitmap src, dst;
        MakeRgb(src, c.srcW, c.srcH, [](int, int) { return Rgb8(1, 2, 3); });
        TImageProc proc(&src);
        proc.AutoUndo = false;
        proc.ResampleTo(dst, c.nw, c.nh, c.f);
        EXPECT_EQ(dst.Width(), c.w) << c.nw << "," << c.nh;
        EXPECT_EQ(dst.Height(), c.h) << c.nw << "," << c.nh;
        EXPECT_EQ(src.Width(), c.srcW); // the attached image stays
    }
}

TEST(ResampleTo, BothNegativeDoesNothingAfterUndoCopy)
{
    TIEBitmap b, dst;
    MakeRgb(b, 10, 10, [](int, int) { return Rgb8(1, 2, 3); });
    TImageProc proc(&b);
    proc.Resample(-1, -1, rfLanczos3);
    EXPECT_EQ(b.Width(), 10);
    EXPECT_EQ(proc.UndoCaption(0), "Resample -1,-1");
    proc.ResampleTo(dst, -4, -2, rfNone);
    EXPECT_EQ(dst.Width(), 0);
    proc.Resample(640, -1, rfNone);
    EXPECT_EQ(proc.UndoCaption(0), "Resample 640,-1");
    EXPECT_EQ(b.Width(), 640);
}

TEST(ResampleTo, RefusedTargetsAndEmptyImagesChangeNothing)
{
    TIEBitmap b;
    MakeRgb(b, 8, 6, [](int, int) { return Rgb8(1, 2, 3); });
    TImageProc proc(&b);
    for (auto [w, h] : { std::pair { 2000000000, 2000000000 }, { INT_MIN, 5 }, { 5, INT_MIN }, { INT_MAX, -1 } }) {
        proc.Resample(w, h, rfLanczos3);
        EXPECT_EQ(b.Width(), 8) << w << "," << h;
        EXPECT_EQ(b.Height(), 6) << w << "," << h;
    }
    EXPECT_EQ(proc.UndoCount(), 0); // nothing was attempted

    TIEBitmap empty, dst;
    TImageProc none(&empty);
    none.Resample(10, 10, rfLanczos3);
    none.ResampleTo(dst, 10, 10, rfLanczos3);
    EXPECT_EQ(empty.Width(), 0);
    EXPECT_EQ(dst.Width(), 0);
    EXPECT_EQ(none.UndoCount(), 0);

    // Into the attached image itself: works as Resample.
    proc.ResampleTo(b, 4, 3, rfTriangle);
    EXPECT_EQ(b.Width(), 4);
    EXPECT_EQ(RgbAt(b, 3, 2), Rgb8(1, 2, 3));
}

TEST(Resample, FormatsOtherThanRgb24)
{
    // Bw1 with a filter becomes gray Rgb24; rfNone and a same-size rfFastLinear keep Bw1.
    struct Case {
        TResampleFilter f;
        int w;
        TIEPixelFormat result;
    } bwCases[] = {
        { rfLanczos3, 6, TIEPixelFormat::Rgb24 },
        { rfNone, 6, TIEPixelFormat::Bw1 },
        { rfFastLinear, 4, TIEPixelFormat::Bw1 },
        { rfFastLinear, 6, TIEPixelFormat::Rgb24 },
        { rfLanczos3, 4, TIEPixelFormat::Rgb24 },
    };
    for (const Case& c : bwCases) {
        TIEBitmap bw;
        ASSERT_TRUE(bw.Allocate(4, 4, TIEPixelFormat::Bw1));
        bw.Fill(0);
        TImageProc(&bw).Resample(c.w, 4, c.f);
        EXPECT_EQ(bw.PixelFormat(), c.result) << int(c.f) << " " << c.w;
    }

    // Palette images are filtered in their colours; gray formats stay gray in 8 bits.
    TIEBitmap ix;
    ASSERT_TRUE(ix.Allocate(3, 3, TIEPixelFormat::Indexed8));
    ix.SetPaletteEntry(9, Rgb8(200, 100, 50));
    for (int y = 0; y < 3; ++y)
        std::memset(ix.RowPointer(y), 9, 3);
    TImageProc(&ix).Resample(5, 5, rfLanczos3);
    ASSERT_EQ(ix.PixelFormat(), TIEPixelFormat::Rgb24);
    EXPECT_EQ(RgbAt(ix, 4, 4), Rgb8(200, 100, 50));

    TIEBitmap g16;
    ASSERT_TRUE(g16.Allocate(3, 3, TIEPixelFormat::Gray16));
    g16.Fill(0x8A11);
    TImageProc(&g16).Resample(2, 2, rfMitchell);
    ASSERT_EQ(g16.PixelFormat(), TIEPixelFormat::Gray8);
    EXPECT_EQ(g16.Pixel8(1, 1), 0x8A);
}

TEST(Resample, AlphaPlaneTravelsAndHiddenPixelsTurnGray)
{
    TIEBitmap b;
    MakeRgb(b, 8, 4, [](int x, int) { return x < 4 ? Rgb8(255, 0, 0) : Rgb8(0, 0, 255); });
    TIEBitmap& a = b.AlphaPlane();
    a.FillRect(4, 0, 7, 3, 0); // the blue half is fully transparent

    TIEBitmap dst;
    TImageProc proc(&b);
    proc.AutoUndo = false;
    proc.ResampleTo(dst, 4, 2, rfLanczos3);
    // The attached image itself was changed: hidden pixels are gray now.
    EXPECT_EQ(RgbAt(b, 6, 1), Rgb8(128, 128, 128));
    EXPECT_EQ(RgbAt(b, 1, 1), Rgb8(255, 0, 0));
    ASSERT_TRUE(dst.HasAlphaPlane());
    ASSERT_EQ(dst.AlphaPlane().Width(), 4);
    ASSERT_EQ(dst.AlphaPlane().Height(), 2);
    EXPECT_GE(dst.AlphaPlane().Pixel8(0, 0), 250);
    EXPECT_LE(dst.AlphaPlane().Pixel8(3, 0), 5);
    // No blue bleeds into the visible edge: only red and gray were mixed.
    const TIERGB edge = RgbAt(dst, 1, 0);
    EXPECT_EQ(edge.g, edge.b);

    // A fully opaque plane keeps its AllMax flag.
    TIEBitmap opaque;
    MakeRgb(opaque, 6, 6, [](int, int) { return Rgb8(3, 3, 3); });
    opaque.AlphaPlane().Fill(255);
    ASSERT_TRUE(opaque.AlphaPlane().AllMax);
    TImageProc(&opaque).Resample(3, 3, rfFastLinear);
    ASSERT_TRUE(opaque.HasAlphaPlane());
    EXPECT_TRUE(opaque.AlphaPlane().AllMax);
    EXPECT_EQ(opaque.AlphaPlane().Pixel8(2, 2), 255);
}

TEST(Resample, ProgressFollowsTheRules)
{
    TIEBitmap b;
    MakeRgb(b, 10, 6, [](int x, int) { return Rgb8(uint8_t(x), 0, 0); });
    TImageProc proc(&b);
    proc.AutoUndo = false;
    std::vector<int> seen;
    proc.OnProgress = [&](int p) { seen.push_back(p); };
    proc.Resample(4, 3, rfLanczos3);
    // One report per source row, then one per output column: trunc(k * 100 / (6 + 4 + 0.5)).
    std::vector<int> want;
    for (int k = 1; k <= 10; ++k)
        want.push_back(int(k * 100 / 10.5));
    EXPECT_EQ(seen, want);

    seen.clear();
    proc.Resample(8, 5, rfNone);
    // After each output row y: trunc(y * 100 / (5 + 0.5)), starting at 0.
    EXPECT_EQ(seen, (std::vector<int> { 0, 18, 36, 54, 72 }));

    seen.clear();
    proc.Resample(16, 10, rfFastLinear);
    // After each source row k and each output row (srcH + y): trunc(k * 100 / (5 + 10 + 0.5)).
    want.clear();
    for (int k = 0; k < 15; ++k)
        want.push_back(int(k * 100 / 15.5));
    EXPECT_EQ(seen, want);
}

TEST(Resample, LanczosHalfSizeCloseToImageMagick)
{
    REQUIRE_PEERS("convert");
    const std::string convert = test::PeerTool("convert");
    // A smooth picture: the two differ only in where sample points sit (we map the end pixels onto
    // each other, ImageMagick maps pixel areas), which a smooth image barely shows.
    const int w = 240, h = 160;
    TIEBitmap b;
    MakeRgb(b, w, h, [&](int x, int y) {
        return Rgb8(uint8_t(x * 255 / (w - 1)), uint8_t(y * 255 / (h - 1)),
            uint8_t(128 + 100 * std::sin(x / 25.0) * std::cos(y / 30.0)));
    });
    test::TempDir dir;
    std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const TIERGB c = RgbAt(b, x, y);
            ppm += char(c.r), ppm += char(c.g), ppm += char(c.b);
        }
    test::WriteFileBytes(dir.File("in.ppm"), std::vector<uint8_t>(ppm.begin(), ppm.end()));
    ASSERT_EQ(test::Run(test::Quote(convert) + " " + test::Quote(dir.File("in.ppm")) + " -filter Lanczos -resize 50% "
                  + test::Quote(dir.File("out.ppm"))),
        0);
    int mw = 0, mh = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(test::MagickRgb(dir.File("out.ppm"), mw, mh, rgb));
    TImageProc proc(&b);
    proc.Resample(w / 2, h / 2, rfLanczos3);
    ASSERT_EQ(mw, b.Width());
    ASSERT_EQ(mh, b.Height());
    // Both passes truncate where ImageMagick rounds, so we sit about one level lower on average.
    int worst = 0;
    double total = 0;
    int count = 0;
    for (int y = 2; y < mh - 2; ++y) // the outermost pixels are placed differently by design
        for (int x = 2; x < mw - 2; ++x) {
            const TIERGB c = RgbAt(b, x, y);
            const uint8_t* m = &rgb[(size_t(y) * mw + x) * 3];
            for (int d : { std::abs(c.r - m[0]), std::abs(c.g - m[1]), std::abs(c.b - m[2]) }) {
                worst = std::max(worst, d);
                total += d;
                ++count;
            }
        }
    EXPECT_LE(worst, 6);
    EXPECT_LE(total / count, 1.5);
}

} // namespace
} // namespace pixmill

namespace pixmill {

// A float Lanczos3 of its own (double weights, normalised, mirrored edges, no rounding between the
// passes) as an independent judge: the 8.8 weights cannot match it exactly, but must stay close.
TEST(Resample, Lanczos3StaysCloseToAFloatReference)
{
    auto lanczos = [](double x) {
        const double a = std::fabs(x);
        if (a >= 3)
            return 0.0;
        auto sinc = [](double t) { return t == 0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t); };
        return sinc(x) * sinc(x / 3);
    };
    auto axis = [&](int srcN, int dstN) {
        const double scale = double(dstN - 1) / (srcN - 1);
        const double stretch = scale >= 1 ? 1.0 : 1 / scale;
        std::vector<std::vector<std::pair<int, double>>> lists(dstN);
        for (int i = 0; i < dstN; ++i) {
            const double center = i / scale;
            double total = 0;
            for (long j = long(std::floor(center - 3 * stretch)); j <= long(std::ceil(center + 3 * stretch)); ++j) {
                const double w = lanczos((center - j) / stretch);
                if (w == 0)
                    continue;
                const long k = std::clamp(j < 0 ? -j : j >= srcN ? 2L * srcN - 1 - j : j, 0L, long(srcN - 1));
                lists[i].push_back({int(k), w});
                total += w;
            }
            for (auto& p : lists[i])
                p.second /= total;
        }
        return lists;
    };
    struct {
        int srcW, srcH, w, h;
    } cases[] = {{240, 180, 101, 77}, {40, 30, 157, 113}};
    for (const auto& c : cases) {
        TIEBitmap src;
        ASSERT_TRUE(src.Allocate(c.srcW, c.srcH, TIEPixelFormat::Rgb24));
        for (int y = 0; y < c.srcH; ++y)
            for (int x = 0; x < c.srcW; ++x) {
                uint8_t* p = src.RowPointer(y) + 3 * x;
                p[0] = uint8_t(127.5 + 120 * std::sin(x * 0.05) * std::cos(y * 0.04));
                p[1] = uint8_t(x * 255 / (c.srcW - 1));
                p[2] = uint8_t(127.5 + 100 * std::sin((x + y) * 0.03));
            }
        const auto xl = axis(c.srcW, c.w), yl = axis(c.srcH, c.h);
        std::vector<double> work(size_t(c.w) * c.srcH * 3);
        for (int y = 0; y < c.srcH; ++y)
            for (int x = 0; x < c.w; ++x)
                for (int ch = 0; ch < 3; ++ch) {
                    double s = 0;
                    for (auto [k, w] : xl[x])
                        s += w * src.RowPointer(y)[3 * k + ch];
                    work[(size_t(y) * c.w + x) * 3 + ch] = s;
                }
        TIEBitmap dst;
        TImageProc proc(&src);
        proc.AutoUndo = false;
        proc.ResampleTo(dst, c.w, c.h, rfLanczos3);
        ASSERT_EQ(dst.Width(), c.w);
        double total = 0;
        int worst = 0;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                for (int ch = 0; ch < 3; ++ch) {
                    double s = 0;
                    for (auto [k, w] : yl[y])
                        s += w * work[(size_t(k) * c.w + x) * 3 + ch];
                    const int want = int(std::clamp(std::lround(s), 0L, 255L));
                    const int diff = std::abs(int(dst.RowPointer(y)[3 * x + ch]) - want);
                    total += diff;
                    worst = std::max(worst, diff);
                }
        const double mean = total / (double(c.w) * c.h * 3);
        EXPECT_LT(mean, 1.0) << c.srcW << "->" << c.w;
        EXPECT_LE(worst, 4) << c.srcW << "->" << c.w;
    }
}

} // namespace pixmill
