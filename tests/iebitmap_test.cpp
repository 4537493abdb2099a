/*
 * Exercises TIEBitmap, a pixel buffer whose rows can live in a memory block, a temporary file or a
 * platform QImage. The first tests check row padding, allocation limits, the memory/file
 * threshold, and that every change of location keeps the pixels, palette and alpha plane. Later
 * tests cover conversion by SetPixelFormat, Fill, FillRect, CopyRect, ResizeCanvas, resizing,
 * AssignFrom/AssignPixels and the QImage round trip. The tests show that TIERGB is
 * brace-initialised blue, green, red and that Rgb24 bytes are stored blue first. Refused changes
 * are expected to throw and leave size, format and location as they were.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "testsupport.h"

using namespace pixmill;

namespace {

// Writes a value that depends on both the row and the byte index into every byte of each row,
// padding included, so a row moved to the wrong place or shifted by one byte shows up in
// SamePattern.
void FillPattern(TIEBitmap& b)
{
    for (int y = 0; y < b.Height(); ++y) {
        uint8_t* row = b.RowPointer(y);
        for (int i = 0; i < b.RowLength(); ++i)
            row[i] = static_cast<uint8_t>(y * 31 + i * 7);
    }
}

// Checks only the first usedBytes of each row, since padding and the unused bits of a partly
// filled last byte need not survive conversions; returns false at the first mismatch.
bool SamePattern(TIEBitmap& b, int usedBytes)
{
    for (int y = 0; y < b.Height(); ++y) {
        const uint8_t* row = b.RowPointer(y);
        for (int i = 0; i < usedBytes; ++i)
            if (row[i] != static_cast<uint8_t>(y * 31 + i * 7))
                return false;
    }
    return true;
}

}  // namespace

TEST(IEBitmap, RowLengthIsPaddedToFourBytes)
{
    // Each row is the pixel bits rounded up to whole bytes and then to a multiple of four: width
    // 33 in Bw1 is 33 bits, so 5 bytes, padded to 8; width 5 in Rgb24 is 15 bytes, padded to 16;
    // width 3 in ie32f is 12 bytes, already a multiple of four.
    struct {
        int width;
        TIEPixelFormat format;
        int rowLength;
    } cases[] = {
        {1, TIEPixelFormat::Bw1, 4},      {33, TIEPixelFormat::Bw1, 8},    {5, TIEPixelFormat::Rgb24, 16},
        {3, TIEPixelFormat::Gray16, 8},   {4, TIEPixelFormat::Gray8, 4},   {5, TIEPixelFormat::Indexed8, 8},
        {3, TIEPixelFormat::ie32f, 12},
    };
    for (const auto& c : cases) {
        TIEBitmap b;
        ASSERT_TRUE(b.Allocate(c.width, 2, c.format));
        EXPECT_EQ(b.RowLength(), c.rowLength) << "width " << c.width;
    }
}

TEST(IEBitmap, EmptyAndRefusedAllocations)
{
    TIEBitmap b;
    // A zero width is accepted and keeps the height and format, but it gives rows of zero bytes.
    EXPECT_TRUE(b.Allocate(0, 10, TIEPixelFormat::Rgb24));
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 10);
    EXPECT_EQ(b.PixelFormat(), TIEPixelFormat::Rgb24);
    EXPECT_EQ(b.RowLength(), 0);

    // A size whose byte count does not fit is refused, never wrapped.
    EXPECT_FALSE(b.Allocate(0x7FFFFFFF, 0x7FFFFFFF, TIEPixelFormat::Rgb24));
    // After the refused call the bitmap still reports the earlier empty size, so a failed Allocate
    // is expected to leave the previous state in place.
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.RowLength(), 0);
    // Unlike the call above, 200000 rows of 600000 bytes make about 1.2e11 bytes, which fits in 64
    // bits; the test still expects Allocate to return false.
    EXPECT_FALSE(b.Allocate(200000, 200000, TIEPixelFormat::Rgb24));  // 120 GB
}

TEST(IEBitmap, MemoryBlockRowsAreBottomUp)
{
    std::vector<uint8_t> block(4 * 3);
    TIEBitmap b;
    // The final true attaches the caller's block with rows stored bottom-up, so row 0 is the last
    // row in memory. With 4-byte rows and 3 rows it starts at offset (3 - 1) * 4 = 8, and row 2
    // starts at offset 0.
    b.AttachMemory(block.data(), 4, 3, TIEPixelFormat::Gray8, true);
    EXPECT_EQ(b.RowPointer(0), block.data() + 8);
    EXPECT_EQ(b.RowPointer(2), block.data());
}

TEST(IEBitmap, LocationFollowsTheThreshold)
{
    TIEBitmap atThreshold;
    atThreshold.FileThreshold = 32 * 10;  // exactly the size of a 10 x 10 Rgb24 image (rows of 32 bytes)
    // SetLocation before Allocate chooses where the next allocation goes; an image of exactly
    // FileThreshold bytes stays in the requested memory block.
    atThreshold.SetLocation(ieMemoryBlock);
    ASSERT_TRUE(atThreshold.Allocate(10, 10, TIEPixelFormat::Rgb24));
    EXPECT_EQ(atThreshold.Location(), ieMemoryBlock);
    // A temporary file requested for the same size is kept as well.
    atThreshold.SetLocation(ieTempFile);
    ASSERT_TRUE(atThreshold.Allocate(10, 10, TIEPixelFormat::Rgb24));
    EXPECT_EQ(atThreshold.Location(), ieTempFile);

    TIEBitmap large;
    // With a threshold of 100 bytes, the 320-byte image is larger than the threshold, so the
    // memory-block request is moved to a temporary file.
    large.FileThreshold = 100;
    large.SetLocation(ieMemoryBlock);
    ASSERT_TRUE(large.Allocate(10, 10, TIEPixelFormat::Rgb24));
    EXPECT_EQ(large.Location(), ieTempFile);
}

TEST(IEBitmap, PixelsSurviveEveryChangeOfLocation)
{
    // Starting from the memory block, the sequence makes each of the six ordered moves between the
    // three locations exactly once.
    const TIELocation order[] = {ieTempFile, ieTBitmap, ieMemoryBlock, ieTBitmap, ieTempFile, ieMemoryBlock};
    for (TIEPixelFormat f : {TIEPixelFormat::Bw1, TIEPixelFormat::Indexed8, TIEPixelFormat::Gray8,
                             TIEPixelFormat::Rgb24}) {
        TIEBitmap b;
        b.SetLocation(ieMemoryBlock);
        ASSERT_TRUE(b.Allocate(13, 7, f));
        b.FileThreshold = b.ByteSize();  // equal to the threshold: every location is kept
        FillPattern(b);
        // The palette entry is checked after each move, so a palette must travel with its pixels.
        if (f == TIEPixelFormat::Indexed8)
            b.SetPaletteEntry(3, TIERGB{1, 2, 3});
        // For 13 pixels: Bw1 gives 13 / 8 = 1 whole byte, so the last 5 bits are not compared;
        // Indexed8 and Gray8 give 13 bytes and Rgb24 gives 39.
        const int used = (13 * IEBitCount[int(f)]) / 8;  // whole bytes of pixel data
        for (TIELocation l : order) {
            b.ChangeLocation(l);
            EXPECT_EQ(b.Location(), l);
            EXPECT_EQ(b.PixelFormat(), f);
            EXPECT_TRUE(SamePattern(b, used)) << "format " << int(f) << " location " << int(l);
            if (f == TIEPixelFormat::Indexed8) {
                TIERGB c;
                ASSERT_TRUE(b.PaletteEntry(3, c));
                EXPECT_EQ(c, (TIERGB{1, 2, 3}));
            }
        }
    }
}

TEST(IEBitmap, TempFileBufferSupportsTheAreaOperations)
{
    TIEBitmap mem, file;
    mem.SetLocation(ieMemoryBlock);
    // Threshold 0 sends the allocation to a temporary file while mem is forced into a memory
    // block. The same fill, rectangle, canvas growth and gray conversion then run on both, and the
    // results are compared pixel by pixel.
    file.FileThreshold = 0;
    for (TIEBitmap* b : {&mem, &file}) {
        ASSERT_TRUE(b->Allocate(10, 10, TIEPixelFormat::Rgb24));
        b->Fill(0x0000FF);  // red
        b->FillRect(2, 2, 4, 4, 0x00FF00);
        // Grows the 10 x 10 image to 20 x 14 with alignment 1 on both axes, so the old pixels move
        // into the interior of the larger canvas.
        b->ResizeCanvas(20, 14, 0xFF0000, 255, 1, 1);
        b->SetPixelFormat(TIEPixelFormat::Gray8);
    }
    EXPECT_EQ(file.Location(), ieTempFile);
    EXPECT_EQ(test::ComparePixels(mem, file), "");
}

TEST(IEBitmap, SetPixelFormatTable)
{
    struct Case {
        const char* what;
        TIEPixelFormat from, to;
        std::vector<uint8_t> in;  // first pixel's bytes in the source format
        TIERGB out;               // PixelRgb of the result
    };
    // Rgb24 bytes run blue, green, red. So {10, 20, 200} is red 200, green 20, blue 10, and
    // (200*21 + 20*71 + 10*8) / 100 = 5700 / 100 = 57. In the Gray16 case 0x80 is the kept high
    // byte, so samples are stored low byte first. In the Bw1 cases the first pixel is bit 0x80.
    const Case cases[] = {
        {"rgb to gray uses 21/71/8", TIEPixelFormat::Rgb24, TIEPixelFormat::Gray8, {10, 20, 200}, {57, 57, 57}},
        {"gray to rgb", TIEPixelFormat::Gray8, TIEPixelFormat::Rgb24, {77}, {77, 77, 77}},
        {"gray16 keeps the high byte", TIEPixelFormat::Gray16, TIEPixelFormat::Gray8, {0xFF, 0x80}, {128, 128, 128}},
        {"bw set bit is white", TIEPixelFormat::Bw1, TIEPixelFormat::Rgb24, {0x80}, {255, 255, 255}},
        {"bw clear bit is black", TIEPixelFormat::Bw1, TIEPixelFormat::Gray8, {0x00}, {0, 0, 0}},
        {"gray to indexed keeps the byte", TIEPixelFormat::Gray8, TIEPixelFormat::Indexed8, {200}, {200, 200, 200}},
        {"rgb to gray16", TIEPixelFormat::Rgb24, TIEPixelFormat::Gray16, {0, 0, 255}, {54, 54, 54}},
    };
    for (const Case& c : cases) {
        TIEBitmap b;
        ASSERT_TRUE(b.Allocate(1, 1, c.from));
        // Only the first pixel's bytes are written; the rest of the 1 x 1 row is left as
        // allocated.
        std::memcpy(b.RowPointer(0), c.in.data(), c.in.size());
        b.SetPixelFormat(c.to);
        EXPECT_EQ(b.PixelFormat(), c.to) << c.what;
        const TIERGB got = b.PixelRgb(0, 0);
        EXPECT_EQ(got, c.out) << c.what << ": got " << int(got.r) << "," << int(got.g) << "," << int(got.b);
    }
}

TEST(IEBitmap, GrayToIndexedMakesARampAndKeepsBytes)
{
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(16, 16, TIEPixelFormat::Gray8));
    // The 16 x 16 image holds each byte value 0..255 exactly once, so the loop below covers every
    // palette index.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            b.RowPointer(y)[x] = static_cast<uint8_t>(y * 16 + x);
    // The conversion must leave each byte unchanged as its palette index and fill entry i with
    // gray level i.
    b.SetPixelFormat(TIEPixelFormat::Indexed8);
    for (int i = 0; i < 256; ++i) {
        TIERGB c;
        ASSERT_TRUE(b.PaletteEntry(i, c));
        EXPECT_EQ(c, (TIERGB{uint8_t(i), uint8_t(i), uint8_t(i)}));
        EXPECT_EQ(b.RowPointer(i / 16)[i % 16], i);
    }
}

TEST(IEBitmap, OrderedBinarizationOfMidGrayWhitensHalfTheMatrix)
{
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(8, 8, TIEPixelFormat::Gray8));
    // Mid-gray 128 under ordered dithering turns a pixel white where its matrix value, indexed x
    // first, is below 32; the test expects that for exactly 32 of the 64 cells.
    b.Fill(128);
    b.BwConversion = BwOrdered;
    b.SetPixelFormat(TIEPixelFormat::Bw1);
    int white = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const bool on = b.PixelRgb(x, y).r == 255;
            white += on;
            EXPECT_EQ(on, DitherMatrix8[x][y] < 32) << x << "," << y;
        }
    EXPECT_EQ(white, 32);
}

TEST(IEBitmap, FillSetsAllMaxOnlyForTheMaximum)
{
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(3, 3, TIEPixelFormat::Gray8));
    // AllMax records whether the last Fill used the format's maximum: 255 for Gray8, 0xFFFFFF for
    // Rgb24 and 1 for Bw1.
    b.Fill(255);
    EXPECT_TRUE(b.AllMax);
    b.Fill(254);
    EXPECT_FALSE(b.AllMax);
    ASSERT_TRUE(b.Allocate(3, 3, TIEPixelFormat::Rgb24));
    b.Fill(0xFFFFFF);
    EXPECT_TRUE(b.AllMax);
    b.Fill(0x0000FF);
    EXPECT_FALSE(b.AllMax);
    EXPECT_EQ(b.PixelRgb(2, 2), (TIERGB{0, 0, 255}));  // the colour value has red in its low byte
    // A Bw1 row 9 pixels wide uses two bytes, and pixel 8 sits in the second one, so Fill must
    // reach bits beyond the first byte.
    ASSERT_TRUE(b.Allocate(9, 2, TIEPixelFormat::Bw1));
    b.Fill(1);
    EXPECT_TRUE(b.AllMax);
    b.Fill(-1);  // black, so not the maximum
    EXPECT_FALSE(b.AllMax);
    EXPECT_EQ(b.PixelRgb(8, 1), (TIERGB{0, 0, 0}));
}

TEST(IEBitmap, CopyRectClipsAndRefusesMixedFormats)
{
    TIEBitmap src, dst;
    ASSERT_TRUE(src.Allocate(10, 1, TIEPixelFormat::Gray8));
    for (int x = 0; x < 10; ++x)
        src.RowPointer(0)[x] = static_cast<uint8_t>(x);
    ASSERT_TRUE(dst.Allocate(10, 1, TIEPixelFormat::Gray8));
    dst.Fill(99);
    // The negative fourth argument places the 6-column area 3 columns left of the destination's
    // edge. Only its last 3 columns land, at destination 0..2, and they are taken from source
    // columns 3..5, so destination column 3 keeps its 99.
    src.CopyRect(dst, 0, 0, -3, 0, 6, 1);  // starts at source column 3, width 3
    EXPECT_EQ(dst.RowPointer(0)[0], 3);
    EXPECT_EQ(dst.RowPointer(0)[2], 5);
    EXPECT_EQ(dst.RowPointer(0)[3], 99);

    TIEBitmap rgb;
    ASSERT_TRUE(rgb.Allocate(10, 1, TIEPixelFormat::Rgb24));
    rgb.Fill(0);
    // Copying Gray8 into Rgb24 is refused, so the destination keeps its zero fill.
    src.CopyRect(rgb, 0, 0, 0, 0, 10, 1);
    EXPECT_EQ(rgb.PixelRgb(5, 0), (TIERGB{0, 0, 0}));
}

TEST(IEBitmap, ResizeCanvasPlacesTheOldPixelsByAlignment)
{
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(10, 10, TIEPixelFormat::Rgb24));
    b.Fill(0x0000FF);
    b.AlphaPlane().Fill(200);
    // Widens 10 columns to 20 with a green background, alpha 7 for new pixels and alignment 1 on
    // both axes. The old columns land at (20 - 10) / 2 = 5 through 14 and keep their alpha of 200.
    b.ResizeCanvas(20, 10, 0x00FF00, 7, 1, 1);
    ASSERT_EQ(b.Width(), 20);
    for (int x = 0; x < 20; ++x) {
        const bool old = x >= 5 && x <= 14;
        const TIERGB want = old ? TIERGB{0, 0, 255} : TIERGB{0, 255, 0};
        EXPECT_EQ(b.PixelRgb(x, 4), want) << x;
        EXPECT_EQ(b.Alpha(x, 4), old ? 200 : 7) << x;
    }
    // Shrinking to the right keeps the right part.
    TIEBitmap s;
    ASSERT_TRUE(s.Allocate(4, 1, TIEPixelFormat::Gray8));
    for (int x = 0; x < 4; ++x)
        s.RowPointer(0)[x] = static_cast<uint8_t>(10 * x);
    // Horizontal alignment 2 keeps the right end: shrinking 4 columns to 2 drops the first 4 - 2 =
    // 2 columns, leaving the values 20 and 30.
    s.ResizeCanvas(2, 1, 0, 0, 2, 0);
    EXPECT_EQ(s.RowPointer(0)[0], 20);
    EXPECT_EQ(s.RowPointer(0)[1], 30);
}

TEST(IEBitmap, AlphaPlane)
{
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(5, 4, TIEPixelFormat::Rgb24));
    EXPECT_FALSE(b.HasAlphaPlane());
    // AlphaPlane() creates the plane on first use: a Gray8 bitmap of the owner's size, marked
    // IsAlphaPlane, whose samples start at 255.
    TIEBitmap& a = b.AlphaPlane();
    EXPECT_TRUE(a.IsAlphaPlane);
    EXPECT_EQ(a.PixelFormat(), TIEPixelFormat::Gray8);
    EXPECT_EQ(a.Width(), 5);
    EXPECT_EQ(a.Height(), 4);
    EXPECT_EQ(b.Alpha(4, 3), 255);
    a.DropAlphaPlane();  // an alpha plane has none of its own: nothing happens
    EXPECT_TRUE(b.HasAlphaPlane());
    b.SetWidth(8);  // follows its owner's size
    EXPECT_EQ(b.AlphaPlane().Width(), 8);
    b.DropAlphaPlane();
    EXPECT_FALSE(b.HasAlphaPlane());
}

TEST(IEBitmap, SetWidthKeepsContentAndPalette)
{
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(4, 3, TIEPixelFormat::Indexed8));
    FillPattern(b);
    b.SetPaletteEntry(9, TIERGB{9, 8, 7});
    // Growing to 9 columns and shrinking to 2 rows must keep the first 4 bytes of the two
    // remaining rows and the palette. SamePattern compares rows 0 and 1 with the values
    // FillPattern wrote for them.
    b.SetWidth(9);
    b.SetHeight(2);
    EXPECT_EQ(b.Width(), 9);
    EXPECT_EQ(b.Height(), 2);
    EXPECT_TRUE(SamePattern(b, 4));
    TIERGB c;
    ASSERT_TRUE(b.PaletteEntry(9, c));
    EXPECT_EQ(c, (TIERGB{9, 8, 7}));
}

TEST(IEBitmap, AssignFromCopiesPixelsAlphaAndPalette)
{
    TIEBitmap src;
    src.FileThreshold = 0;  // temp file on both sides: the file-to-file copy
    ASSERT_TRUE(src.Allocate(6, 5, TIEPixelFormat::Rgb24));
    FillPattern(src);
    src.AlphaPlane().Fill(17);
    TIEBitmap dst;
    dst.FileThreshold = 0;
    dst.AssignFrom(src);
    EXPECT_EQ(dst.Location(), ieTempFile);
    // 18 bytes per row = 6 pixels * 3 Rgb24 bytes.
    EXPECT_TRUE(SamePattern(dst, 18));
    EXPECT_EQ(dst.Alpha(3, 3), 17);
    TIEBitmap pixelsOnly;
    // AssignPixels copies pixels only; the alpha plane stays behind.
    pixelsOnly.AssignPixels(src);
    EXPECT_FALSE(pixelsOnly.HasAlphaPlane());
    EXPECT_TRUE(SamePattern(pixelsOnly, 18));
}

TEST(IEBitmap, PlatformBitmapRoundTrip)
{
    // The QImage holds red 10, green 20, blue 30, and TIERGB{30, 20, 10} lists blue first, so
    // colours come across unchanged in both directions.
    QImage img(3, 2, QImage::Format_RGB32);
    img.fill(qRgb(10, 20, 30));
    img.setPixel(1, 1, qRgb(200, 100, 50));
    TIEBitmap b;
    b.AssignFrom(img);
    EXPECT_EQ(b.PixelFormat(), TIEPixelFormat::Rgb24);
    EXPECT_EQ(b.PixelRgb(0, 0), (TIERGB{30, 20, 10}));
    EXPECT_EQ(b.PixelRgb(1, 1), (TIERGB{50, 100, 200}));
    QImage back;
    // CopyToPlatformBitmap fills a separate QImage. PlatformBitmap() below instead hands out the
    // bitmap's own QImage and switches Location to ieTBitmap.
    b.CopyToPlatformBitmap(back);
    EXPECT_EQ(back.pixel(1, 1), qRgb(200, 100, 50));
    QImage& own = b.PlatformBitmap();
    EXPECT_EQ(b.Location(), ieTBitmap);
    EXPECT_EQ(own.pixel(1, 1), qRgb(200, 100, 50));
}

namespace {
// Accepts only the first `room` bytes.
class ShortStream : public TIEMemoryStream {
public:
    explicit ShortStream(int64_t room) : Room(room) {}
    // Writes at most Room bytes in total and passes the shortened count on to the memory stream,
    // so the caller sees fewer bytes written than it asked for.
    int64_t Write(const void* b, int64_t n) override
    {
        const int64_t k = std::min(n, Room);
        Room -= k;
        return TIEMemoryStream::Write(b, k);
    }

private:
    // Bytes still accepted; it shrinks with each write and stays at 0 once used up.
    int64_t Room;
};
}  // namespace

TEST(IEBitmap, SafeWriteReportsAShortWrite)
{
    ShortStream s(5);
    bool abort = false;
    const uint8_t bytes[4] = {1, 2, 3, 4};
    // With room for 5 bytes, the first write of 4 succeeds. The second gets only 1 byte through,
    // so SafeWrite returns false and sets the abort flag it was given.
    EXPECT_TRUE(SafeWrite(s, abort, bytes, 4));
    EXPECT_FALSE(abort);
    EXPECT_FALSE(SafeWrite(s, abort, bytes, 4));
    EXPECT_TRUE(abort);
}

TEST(IEBitmap, FloatSamplesTruncateTheExactProduct)
{
    // Pixel k - 1 holds the largest float whose exact product with 65535 (or 255) stays below k: a
    // float product rounds many of them up to k.
    auto below = [](int k, double scale) {
        // Starts from the float nearest k / scale and steps toward zero until the product,
        // computed in double, is below k. A float has a 24-bit significand and 65535 needs 16
        // bits, so that double product is exact.
        float v = static_cast<float>(k / scale);
        while (static_cast<double>(v) * scale >= k)
            v = std::nextafter(v, 0.0f);
        return v;
    };
    for (const int steps : {255, 65535}) {
        TIEBitmap b;
        ASSERT_TRUE(b.Allocate(steps, 1, TIEPixelFormat::ie32f));
        for (int k = 1; k <= steps; ++k) {
            // Pixel k - 1 stores the value found for k, so truncating its exact product must give
            // k - 1.
            const float v = below(k, steps);
            std::memcpy(b.RowPointer(0) + 4 * (k - 1), &v, 4);
        }
        if (steps == 255) {
            // Before any conversion, PixelRgb of an ie32f sample also truncates: pixel 199 reads
            // 199.
            EXPECT_EQ(b.PixelRgb(199, 0).r, 199);
            b.SetPixelFormat(TIEPixelFormat::Gray8);
        } else {
            b.SetPixelFormat(TIEPixelFormat::Gray16);
        }
        int wrong = 0;
        for (int k = 1; k <= steps; ++k) {
            // Gray8 reads one byte per pixel; for Gray16 that byte is overwritten by the 2-byte
            // sample in host byte order.
            uint16_t got = b.RowPointer(0)[k - 1];
            if (steps == 65535)
                std::memcpy(&got, b.RowPointer(0) + 2 * (k - 1), 2);
            wrong += got != k - 1;
        }
        EXPECT_EQ(wrong, 0) << steps << " steps";
    }
}

TEST(IEBitmap, RefusedChangesKeepThePixels)
{
    // A width whose rows could not be addressed.
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(4, 3, TIEPixelFormat::Gray8));
    FillPattern(b);
    b.AlphaPlane().Fill(9);
    // Rounded up to a multiple of four, the row would be 0x80000000 bytes, one more than a signed
    // 32-bit int holds. The call is expected to throw bad_alloc and leave the width, alpha plane
    // and pixels as they were.
    EXPECT_THROW(b.SetWidth(0x7FFFFFFF), std::bad_alloc);
    EXPECT_EQ(b.Width(), 4);
    EXPECT_EQ(b.AlphaPlane().Width(), 4);
    EXPECT_TRUE(SamePattern(b, 4));

    // Float samples cannot live in a platform bitmap; refusing must not lose them.
    TIEBitmap f;
    f.SetLocation(ieMemoryBlock);
    ASSERT_TRUE(f.Allocate(2, 2, TIEPixelFormat::ie32f));
    f.Fill(0.5);
    EXPECT_THROW(f.ChangeLocation(ieTBitmap), std::runtime_error);
    EXPECT_THROW(f.PlatformBitmap(), std::runtime_error);
    EXPECT_EQ(f.Location(), ieMemoryBlock);
    EXPECT_EQ(f.PixelFormat(), TIEPixelFormat::ie32f);
    // Fill(0.5) stores 0.5, and PixelRgb gives 0.5 * 255 = 127.5, truncated to 127. It reads from
    // the memory block that the refused moves left in place.
    EXPECT_EQ(f.PixelRgb(1, 1).r, 127);
    try {
        TIEBitmap p;
        ASSERT_TRUE(p.Allocate(3, 3, TIEPixelFormat::Gray8));
        p.ChangeLocation(ieTBitmap);
        p.Fill(66);
        // Allocating ie32f while the bitmap lives in a QImage must throw, and the exact message is
        // checked.
        p.Allocate(3, 3, TIEPixelFormat::ie32f);
        ADD_FAILURE() << "ie32f accepted in a platform bitmap";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ie32f pixel format not allowed when Location=ieTBitmap");
    }

    // A conversion whose result would be too large leaves the source as it was. The rows live in a
    // sparse temporary file and are never touched.
    TIEBitmap wide;
    wide.FileThreshold = 0;
    // 600,000,000 Gray8 pixels make a single 600,000,000-byte row in the temporary file; as ie32f
    // the row would need 2,400,000,000 bytes, more than a signed 32-bit int holds.
    ASSERT_TRUE(wide.Allocate(600000000, 1, TIEPixelFormat::Gray8));
    ASSERT_EQ(wide.Location(), ieTempFile);
    EXPECT_THROW(wide.SetPixelFormat(TIEPixelFormat::ie32f), std::bad_alloc);
    EXPECT_EQ(wide.PixelFormat(), TIEPixelFormat::Gray8);
    EXPECT_EQ(wide.Width(), 600000000);
    EXPECT_EQ(wide.Location(), ieTempFile);
}

TEST(IEBitmap, SetWidthToZeroEmptiesTheRows)
{
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(4, 3, TIEPixelFormat::Rgb24));
    b.Fill(0x123456);
    // Width 0 keeps the height and format but drops the bytes of every row.
    b.SetWidth(0);
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 3);
    EXPECT_EQ(b.RowLength(), 0);
    EXPECT_EQ(b.PixelFormat(), TIEPixelFormat::Rgb24);
    // Growing back gives rows again, black.
    b.SetWidth(2);
    // 2 Rgb24 pixels are 6 bytes, padded to 8.
    EXPECT_EQ(b.RowLength(), 8);
    EXPECT_EQ(b.PixelRgb(1, 2), (TIERGB{0, 0, 0}));
}

TEST(IEBitmap, PlatformBitmapChangesAreSeen)
{
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(4, 3, TIEPixelFormat::Rgb24));
    QImage& img = b.PlatformBitmap();
    // Assigning a new QImage through the returned reference replaces the storage; width, height,
    // format and row length are then read from the new image.
    img = QImage(7, 5, QImage::Format_Mono);
    img.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    img.fill(1);
    EXPECT_EQ(b.Width(), 7);
    EXPECT_EQ(b.Height(), 5);
    EXPECT_EQ(b.PixelFormat(), TIEPixelFormat::Bw1);
    // 7 one-bit pixels fit in 1 byte, padded to 4.
    EXPECT_EQ(b.RowLength(), 4);
    b.FillRect(0, 0, 6, 4, 0);  // within the new size, not the old one
    // Pixel (6, 4), the last one of the 7 x 5 image, is cleared, so the rectangle's corner
    // coordinates are inclusive.
    EXPECT_EQ(img.pixelIndex(6, 4), 0);

    // Palette entries written directly (as codecs do) reach the platform bitmap.
    TIEBitmap indexed;
    ASSERT_TRUE(indexed.Allocate(2, 2, TIEPixelFormat::Indexed8));
    indexed.ChangeLocation(ieTBitmap);
    indexed.Palette()[5] = TIERGB{1, 2, 3};
    // qRgb(3, 2, 1) is red 3, green 2, blue 1, which matches TIERGB{1, 2, 3} written blue first.
    EXPECT_EQ(indexed.PlatformBitmap().color(5), qRgb(3, 2, 1));
}

TEST(IEBitmap, FillRectStaysInsideTheBuffer)
{
    for (TIELocation l : {ieMemoryBlock, ieTempFile}) {
        TIEBitmap b;
        // Threshold 0 forces a temporary file, while 1 << 30 keeps the 36-byte image (3 rows of 12
        // bytes) in a memory block.
        b.FileThreshold = l == ieTempFile ? 0 : int64_t(1) << 30;
        ASSERT_TRUE(b.Allocate(4, 3, TIEPixelFormat::Rgb24));
        ASSERT_EQ(b.Location(), l);
        b.Fill(0);
        // The rectangle starts above and left of the bitmap and ends past it. Clipped, it covers
        // all 4 x 3 pixels.
        b.FillRect(-2, -5, 10, 10, 0x0000FF);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(b.PixelRgb(x, y), (TIERGB{0, 0, 255})) << x << "," << y;
    }
}
