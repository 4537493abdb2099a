// BMP, DIB and RLE codec: byte fixtures for the edge cases, a truncation sweep, and ImageMagick as
// the judge of interoperability in both directions.

#include "imaging/codecs/bmp.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/io/imageio.h"
#include "imaging/core/ioparams.h"
#include "support/testsupport.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using namespace pixmill;
using namespace pixmill::test;

namespace {

using Bytes = std::vector<uint8_t>;

// What a hand-built bitmap file holds. Masks go inside headers of 52 bytes and more, else right
// after the header.
struct BmpSpec {
    // Anything other than 12 selects the 40-byte layout, which is also used for the 52, 56, 64,
    // 108 and 124 byte headers; bytes past offset 54 stay zero unless masks are placed there.
    uint32_t headerSize = 40;
    int32_t width = 1, height = 1;
    uint16_t bitCount = 24;
    uint32_t compression = 0;
    uint32_t colorsUsed = 0;
    // Entries are written in blue, green, red order by BuildBmp. With colorsUsed at 0 the reader
    // falls back to the full count for the bit depth, so a shorter list here reads as a cut
    // palette unless colorsUsed says otherwise.
    std::vector<TIERGB> palette; // 4-byte entries (3 bytes after the core header)
    std::vector<uint32_t> masks; // red, green, blue
    // Raw bytes after the palette, either rows already padded to 4 bytes by the caller or an RLE
    // stream; BuildBmp never pads or checks them.
    Bytes pixels;
    // Pixels per metre, as stored; 3780 reads back as 96 dpi and 0 leaves the default.
    int32_t xppm = 0, yppm = 0;
};

// Lays out file header, info header, masks, palette and pixels in that order, then back-fills the
// pixel offset and file size, so the result is self-consistent whatever the spec holds.
Bytes BuildBmp(const BmpSpec& s)
{
    // The 12-byte core header has 16-bit width and height fields and no compression, resolution,
    // colour count or masks.
    const bool core = s.headerSize == 12;
    // The vector starts zero-filled, so every header field not written below (reserved bytes,
    // colours important, V4/V5 extras) reads as 0.
    Bytes b(14 + s.headerSize, 0);
    b[0] = 'B', b[1] = 'M';
    Put32(b, 14, s.headerSize);
    if (core) {
        // Width and height are truncated to 16 bits here, so a negative or large value loses its
        // high half in core files.
        Put16(b, 18, uint32_t(s.width));
        Put16(b, 20, uint32_t(s.height));
        Put16(b, 22, 1);
        Put16(b, 24, s.bitCount);
    } else {
        Put32(b, 18, uint32_t(s.width));
        Put32(b, 22, uint32_t(s.height));
        Put16(b, 26, 1);
        Put16(b, 28, s.bitCount);
        Put32(b, 30, s.compression);
        // The image size field is set to the exact pixel byte count, which for RLE fixtures is the
        // stream length.
        Put32(b, 34, uint32_t(s.pixels.size()));
        Put32(b, 38, uint32_t(s.xppm));
        Put32(b, 42, uint32_t(s.yppm));
        Put32(b, 46, s.colorsUsed);
        // Each mask goes either inside the header at offset 54 and on, or appended right after a
        // header under 52 bytes. A 40-byte header therefore gets as many masks as the spec lists,
        // and callers trim to three when the reader should not see a fourth.
        for (size_t i = 0; i < s.masks.size(); ++i) {
            if (s.headerSize >= 52) {
                // Offset 14 + 40 is the first byte after the 40-byte fields: red at 54, green at
                // 58, blue at 62, alpha at 66. A 52-byte header holds three of them, 56 bytes and
                // over hold four.
                Put32(b, 14 + 40 + 4 * i, s.masks[i]);
            } else {
                // Growing the vector before writing keeps Put32 inside bounds; the appended mask
                // lands in the last four bytes.
                b.resize(b.size() + 4);
                Put32(b, b.size() - 4, s.masks[i]);
            }
        }
    }
    for (const TIERGB& c : s.palette) {
        b.push_back(c.b), b.push_back(c.g), b.push_back(c.r);
        // Core-header palettes use 3-byte entries, all others 4 bytes with a zero fourth byte.
        if (!core)
            b.push_back(0);
    }
    // Taken before the pixels are appended, the size so far is exactly where the pixels start: for
    // example 14 + 40 + 4 * 256 = 1078 for an 8-bit file with a full palette.
    Put32(b, 10, uint32_t(b.size()));
    b.insert(b.end(), s.pixels.begin(), s.pixels.end());
    // Written last, so it covers the pixels too.
    Put32(b, 2, uint32_t(b.size()));
    return b;
}

// Reads with the codec directly; returns the abort flag.
bool ReadBmp(const Bytes& bytes, TIEBitmap& bmp, TIOParamsVals& params, bool paramsOnly = false)
{
    // ReadFromBytes wraps the bytes in a stream and reports the abort flag the codec leaves; the
    // bitmap and params are filled through the captured references.
    return ReadFromBytes(
        bytes, [&](TIEStream& s, TProgressRec& p) { BMPReadStream(s, bmp, 0, params, p, paramsOnly, false); });
}

// Writes with the codec; returns the file bytes and the abort flag.
Bytes WriteBmp(TIEBitmap& bmp, TIOParamsVals& params, bool& aborted)
{
    // The aborted flag is an out-parameter, so callers must check it before trusting the bytes.
    return WriteToBytes(aborted, [&](TIEStream& s, TProgressRec& p) { BMPWriteStream(s, bmp, params, p); });
}

// Palette used by the RLE fixtures: index i is (100, 50, i), never black, so untouched pixels
// (black) stand out.
std::vector<TIERGB> IndexPalette(int n)
{
    // Index i maps to (100, 50, i), so all 256 entries differ and none is black. A 16-entry
    // palette matches the first 16 entries of the 256-entry one, which lets checks look colours up
    // in IndexPalette(256) whatever the file's depth.
    std::vector<TIERGB> p;
    for (int i = 0; i < n; ++i)
        p.push_back(Rgb8(100, 50, uint8_t(i)));
    return p;
}

// ---------------------------------------------------------------------------------------------

// Every 1-bit file shows its palette colours; black and white ones stay one bit per pixel.
TEST(BmpRead, OneBitPaletteColours)
{
    // Pixels whose index lies past a one-entry palette are expected to read as this black.
    const TIERGB black = Rgb8(0, 0, 0), white = Rgb8(255, 255, 255);
    struct Case {
        const char* name;
        std::vector<TIERGB> palette;
        uint32_t colorsUsed;
        TIEPixelFormat format;
    };
    // The case name describes the buffer layout each pair should produce. The first two must stay
    // Bw1 and the rest widen to Rgb24, because only pure black and white fit a one-bit buffer.
    const Case cases[] = {
        { "white, black: inverted into the buffer's set-bit-is-white", { white, black }, 0, TIEPixelFormat::Bw1 },
        { "black, white: bits as they are", { black, white }, 0, TIEPixelFormat::Bw1 },
        { "a coloured pair keeps its colours", { Rgb8(0, 0, 255), Rgb8(255, 255, 0) }, 0, TIEPixelFormat::Rgb24 },
        { "black with a colour", { black, Rgb8(0, 128, 0) }, 0, TIEPixelFormat::Rgb24 },
        { "one entry: the other index is black", { Rgb8(200, 10, 10) }, 1, TIEPixelFormat::Rgb24 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpSpec s;
        // colorsUsed stays 0 except in the one-entry case, where it tells the reader to take a
        // single palette entry and not two.
        s.width = 10, s.bitCount = 1, s.palette = c.palette, s.colorsUsed = c.colorsUsed;
        // Width 10 needs 2 bytes a row, padded to 4. The first byte gives bits 1,0,1,1,0,0,0,0 and
        // the second gives 0,1, matching fileBits below.
        s.pixels = { 0b10110000, 0b01000000, 0, 0 };
        TIEBitmap bmp;
        TIOParamsVals params;
        ASSERT_FALSE(ReadBmp(BuildBmp(s), bmp, params));
        EXPECT_EQ(bmp.PixelFormat(), c.format);
        // Even when the buffer is widened to Rgb24, the params keep reporting the file as 1 bit
        // with 1 sample.
        EXPECT_EQ(params.BitsPerSample, 1);
        EXPECT_EQ(params.SamplesPerPixel, 1);
        EXPECT_EQ(params.ColorMapCount(), int(c.palette.size()));
        const int fileBits[10] = { 1, 0, 1, 1, 0, 0, 0, 0, 0, 1 };
        for (int x = 0; x < 10; ++x) {
            // Index 1 in the one-entry case has no palette entry, so black is expected there.
            const TIERGB want = size_t(fileBits[x]) < c.palette.size() ? c.palette[size_t(fileBits[x])] : black;
            EXPECT_EQ(RgbText(bmp.PixelRgb(x, 0)), RgbText(want)) << "x=" << x;
        }
    }
}

TEST(BmpRead, RowOrderFollowsTheSignOfTheHeight)
{
    // A negative height marks top-down storage; the image height in the params is always reported
    // positive.
    for (const bool topDown : { false, true }) {
        SCOPED_TRACE(topDown ? "top-down" : "bottom-up");
        BmpSpec s;
        s.width = 1, s.height = topDown ? -2 : 2;
        // Each 1-pixel row is 3 bytes in blue, green, red order plus one pad byte. The first row
        // (0, 0, 255) is red and the second (255, 0, 0) is blue, so their final y shows the row
        // order used.
        s.pixels = { 0, 0, 255, 0, /* first file row: red */ 255, 0, 0, 0 /* then blue */ };
        TIEBitmap bmp;
        TIOParamsVals params;
        ASSERT_FALSE(ReadBmp(BuildBmp(s), bmp, params));
        EXPECT_EQ(params.Height, 2);
        EXPECT_EQ(bmp.PixelRgb(0, topDown ? 0 : 1), Rgb8(255, 0, 0));
        EXPECT_EQ(bmp.PixelRgb(0, topDown ? 1 : 0), Rgb8(0, 0, 255));
    }
}

// The 16-bit cases report 5 bits per sample even for 5-6-5 and 4-4-4 masks, as checked at the end
// of the loop.
TEST(BmpRead, BitFieldMasks)
{
    struct Case {
        const char* name;
        uint32_t headerSize;
        uint16_t bits;
        uint32_t compression;
        std::vector<uint32_t> masks;
        uint32_t pixel;
        TIERGB expected;
    };
    // Channels under 8 bits are widened by repeating their bits: the largest value is 255.
    const Case cases[] = {
        { "16 bits without masks is 5-5-5", 40, 16, 0, {}, 0xF800, Rgb8(247, 0, 0) },
        { "5-5-5 white", 40, 16, 0, {}, 0x7FFF, Rgb8(255, 255, 255) },
        { "5-5-5 green, the top bit unused", 40, 16, 0, {}, 0x83E0, Rgb8(0, 255, 0) },
        { "masks 0xF800, 0x07E0, 0x001F are 5-6-5", 40, 16, 3, { 0xF800, 0x07E0, 0x001F }, 0xF800, Rgb8(255, 0, 0) },
        { "5-6-5 white", 40, 16, 3, { 0xF800, 0x07E0, 0x001F }, 0xFFFF, Rgb8(255, 255, 255) },
        { "5-6-5 mixed", 40, 16, 3, { 0xF800, 0x07E0, 0x001F }, 0x8411, Rgb8(132, 130, 140) },
        { "5-6-5 where repeating bits and rounding differ", 40, 16, 3, { 0xF800, 0x07E0, 0x001F },
            (3u << 11) | (11u << 5) | 24, Rgb8(24, 44, 198) },
        { "4-4-4 masks", 40, 16, 3, { 0x0F00, 0x00F0, 0x000F }, 0x0F81, Rgb8(255, 136, 17) },
        { "1-bit and 3-bit masks", 40, 16, 3, { 0x0100, 0x0070, 0x0003 }, 0x0151, Rgb8(255, 182, 85) },
        { "V5 header carries its masks", 124, 16, 3, { 0xF800, 0x07E0, 0x001F }, 0x07E0, Rgb8(0, 255, 0) },
        { "V4 header carries its masks", 108, 16, 3, { 0x7C00, 0x03E0, 0x001F }, 0x7C00, Rgb8(255, 0, 0) },
        { "32 bits plain", 40, 32, 0, {}, 0x00112233, Rgb8(0x11, 0x22, 0x33) },
        { "32 bits standard masks", 40, 32, 3, { 0xFF0000, 0xFF00, 0xFF }, 0xAA112233, Rgb8(0x11, 0x22, 0x33) },
        { "32 bits red in the low byte", 124, 32, 3, { 0xFF, 0xFF00, 0xFF0000 }, 0x00112233, Rgb8(0x33, 0x22, 0x11) },
        { "32 bits with 10-bit channels", 40, 32, 3, { 0x3FF00000, 0xFFC00, 0x3FF }, 0x3FF00000 | (512 << 10) | 4,
            Rgb8(255, 128, 1) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpSpec s;
        s.headerSize = c.headerSize, s.bitCount = c.bits, s.compression = c.compression, s.masks = c.masks;
        // Four zero bytes are one padded row for a single pixel of 16 or 32 bits; the loop then
        // fills its low bytes little-endian.
        s.pixels.assign(4, 0);
        for (int i = 0; i < c.bits / 8; ++i)
            s.pixels[i] = uint8_t(c.pixel >> (8 * i));
        TIEBitmap bmp;
        TIOParamsVals params;
        ASSERT_FALSE(ReadBmp(BuildBmp(s), bmp, params));
        EXPECT_EQ(RgbText(bmp.PixelRgb(0, 0)), RgbText(c.expected));
        // 32-bit files report 8 bits per sample whatever their masks.
        EXPECT_EQ(params.BitsPerSample, c.bits == 16 ? 5 : 8);
        EXPECT_EQ(params.SamplesPerPixel, 3);
    }
}

// Alpha comes from an alpha mask of bit fields; the fourth byte of other 32-bit files is unused.
TEST(BmpRead, AlphaMask)
{
    const std::vector<uint32_t> argb32 = { 0xFF0000, 0xFF00, 0xFF, 0xFF000000 };
    struct Case {
        const char* name;
        uint32_t headerSize;
        uint16_t bits;
        uint32_t compression;
        std::vector<uint32_t> masks; // red, green, blue, alpha
        std::vector<uint32_t> pixels; // two
        std::vector<int> alpha; // expected; empty: no alpha plane
    };
    // The expected alpha shows the rules: 1-bit alpha maps to 0 or 255, and a 4-bit nibble of 8
    // repeats to 0x88 = 136. A plane is only created when some pixel is below 255 and not every
    // pixel is 0, when compression is bit fields (3 or 6), and when the alpha mask neither
    // overlaps a colour mask nor reaches past the pixel's bits.
    const Case cases[] = {
        { "V5 32 bits", 124, 32, 3, argb32, { 0x80112233, 0x00445566 }, { 0x80, 0 } },
        { "V4 32 bits", 108, 32, 3, argb32, { 0xFF112233, 0x40445566 }, { 255, 0x40 } },
        { "V3 (56-byte) header", 56, 32, 3, argb32, { 0x80112233, 0xFF445566 }, { 0x80, 255 } },
        { "40-byte header, compression 6 with four masks", 40, 32, 6, argb32, { 0x01112233, 0xFF445566 }, { 1, 255 } },
        { "alpha in the low byte", 124, 32, 3, { 0xFF000000, 0xFF0000, 0xFF00, 0xFF }, { 0x11223380, 0x44556600 },
            { 0x80, 0 } },
        { "V5 1-5-5-5", 124, 16, 3, { 0x7C00, 0x03E0, 0x001F, 0x8000 }, { 0x8000 | 0x4411, 0x4411 }, { 255, 0 } },
        { "V5 4-4-4-4, widened", 124, 16, 3, { 0x0F00, 0x00F0, 0x000F, 0xF000 }, { 0x8411, 0xF411 }, { 136, 255 } },
        { "alpha bytes all 0: opaque", 124, 32, 3, argb32, { 0x00112233, 0x00445566 }, {} },
        { "alpha bytes all 255: no plane", 124, 32, 3, argb32, { 0xFF112233, 0xFF445566 }, {} },
        { "40-byte 32 bits without bit fields: the fourth byte is unused", 40, 32, 0, {}, { 0x80112233, 0x00445566 },
            {} },
        { "three masks: no alpha", 40, 32, 3, { 0xFF0000, 0xFF00, 0xFF }, { 0x80112233, 0x00445566 }, {} },
        { "V5 without bit fields ignores its masks", 124, 32, 0, argb32, { 0x80112233, 0x00445566 }, {} },
        { "an alpha mask over a colour mask is no alpha", 124, 32, 3,
            { 0xFF0000, 0xFF00, 0xFF, 0x0000FF00 | 0xFF000000 }, { 0x80112233, 0x00445566 }, {} },
        { "a 16-bit alpha mask beyond the pixel is no alpha", 124, 16, 3, { 0x7C00, 0x03E0, 0x001F, 0xFF0000 },
            { 0x4411, 0x4411 }, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpSpec s;
        s.headerSize = c.headerSize, s.width = 2, s.bitCount = c.bits, s.compression = c.compression;
        s.masks = c.masks;
        // Headers under 56 bytes get their masks appended after the header. Only compression 6 is
        // meant to carry a fourth, alpha mask there, so the alpha mask is dropped otherwise and
        // the reader sees just three.
        if (c.headerSize < 56 && c.compression != 6 && s.masks.size() > 3)
            s.masks.resize(3);
        for (const uint32_t p : c.pixels)
            for (int i = 0; i < c.bits / 8; ++i)
                s.pixels.push_back(uint8_t(p >> (8 * i)));
        // Rounds the row up to a multiple of 4 bytes: two 16-bit pixels already fill 4, and two
        // 32-bit pixels fill 8.
        s.pixels.resize((s.pixels.size() + 3) / 4 * 4, 0);
        TIEBitmap bmp;
        TIOParamsVals params;
        ASSERT_FALSE(ReadBmp(BuildBmp(s), bmp, params));
        // Colours are checked only for the 32-bit cases with alpha in the top byte, where the
        // colour bytes are the same known values.
        if (c.bits == 32 && c.masks.size() == 4 && c.masks[3] == 0xFF000000) {
            EXPECT_EQ(RgbText(bmp.PixelRgb(0, 0)), RgbText(Rgb8(0x11, 0x22, 0x33)));
            EXPECT_EQ(RgbText(bmp.PixelRgb(1, 0)), RgbText(Rgb8(0x44, 0x55, 0x66)));
        }
        // ASSERT stops the case before the loop, so alpha values are never read from a bitmap
        // lacking the plane.
        ASSERT_EQ(bmp.HasAlphaPlane(), !c.alpha.empty());
        for (size_t x = 0; x < c.alpha.size(); ++x)
            EXPECT_EQ(PixelAlpha(bmp, int(x), 0), c.alpha[x]) << "x=" << x;
    }
}

TEST(BmpRead, PalettesAndHeaderKinds)
{
    struct Case {
        const char* name;
        uint32_t headerSize;
        uint16_t bits;
        uint32_t colorsUsed;
        int paletteEntries; // entries in the file
        Bytes pixels; // one row
        std::vector<int> expected; // palette index per pixel, -1 = black
        int kind; // BmpHeaderKind read
    };
    // The 4-bit byte 0x5A splits high nibble first into indexes 5 and 10. In the short-palette
    // case, indexes 4 and 200 have no entry in a 4-entry palette and read black.
    const Case cases[] = {
        { "8 bits, 40-byte header, full palette", 40, 8, 0, 256, { 3, 200, 0, 0 }, { 3, 200 }, 1 },
        { "4 bits, 64-byte OS/2 2.x header", 64, 4, 0, 16, { 0x5A, 0, 0, 0 }, { 5, 10 }, 3 },
        { "4 bits, V5 header", 124, 4, 16, 16, { 0x5A, 0, 0, 0 }, { 5, 10 }, 0 },
        { "indexes past a short palette are black", 40, 8, 4, 4, { 3, 4, 200, 0 }, { 3, -1, -1 }, 1 },
        { "colours used above 256 counts as none", 40, 4, 300, 16, { 0xF1, 0, 0, 0 }, { 15, 1 }, 1 },
        { "OS/2 1.x core header, 3-byte entries", 12, 8, 0, 256, { 7, 9, 0, 0 }, { 7, 9 }, 2 },
        { "OS/2 1.x core header, 4 bits", 12, 4, 0, 16, { 0x12, 0, 0, 0 }, { 1, 2 }, 2 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpSpec s;
        s.headerSize = c.headerSize, s.bitCount = c.bits, s.colorsUsed = c.colorsUsed;
        // One pixel per expected index, so each pixels row must be at least that many entries,
        // padded to 4 bytes.
        s.width = int32_t(c.expected.size());
        s.palette = IndexPalette(c.paletteEntries);
        s.pixels = c.pixels;
        // 3780 pixels per metre is 96 dpi, which non-core headers must report below.
        s.xppm = 3780;
        TIEBitmap bmp;
        TIOParamsVals params;
        ASSERT_FALSE(ReadBmp(BuildBmp(s), bmp, params));
        EXPECT_EQ(params.BmpHeaderKind, c.kind);
        // The count read equals the entries written, including the case where colorsUsed of 300 is
        // ignored and the full 16 are taken.
        EXPECT_EQ(params.ColorMapCount(), c.paletteEntries);
        EXPECT_EQ(params.BitsPerSample, c.bits);
        EXPECT_EQ(params.SamplesPerPixel, 1);
        // The core header has no resolution: the process default applies.
        EXPECT_EQ(params.DpiX(), c.headerSize == 12 ? TImageIO::DefaultDpiX : 96);
        for (size_t x = 0; x < c.expected.size(); ++x)
            EXPECT_EQ(RgbText(bmp.PixelRgb(int(x), 0)),
                RgbText(c.expected[x] < 0 ? TIERGB {} : IndexPalette(256)[size_t(c.expected[x])]))
                << "x=" << x;
    }
}

TEST(BmpRead, ResolutionRoundsHalfToEven)
{
    struct Case {
        int32_t ppm;
        int32_t dpi;
    };
    // Each dpi is ppm * 0.0254 rounded half to even: 3780 gives 96.012, so 96; 2500 gives exactly
    // 63.5, so 64; 7500 gives 190.5, so 190; and 1 gives 0.0254, so 0.
    const Case cases[] = {
        { 3780, 96 },
        { 2835, 72 },
        { 11811, 300 },
        { 2500, 64 /* 63.5 */ },
        { 7500, 190 /* 190.5 */ },
        { 1, 0 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(BMPPelsPerMeterToDpi(c.ppm), c.dpi) << c.ppm;
    EXPECT_EQ(BMPDpiToPelsPerMeter(96), 3780);
    EXPECT_EQ(BMPDpiToPelsPerMeter(72), 2835);
    EXPECT_EQ(BMPDpiToPelsPerMeter(300), 11811);
    EXPECT_EQ(BMPDpiToPelsPerMeter(0), 0);

    // The same conversion applied through a whole read, with y left at 0 to check the default.
    BmpSpec s;
    s.xppm = 2500, s.yppm = 0;
    // One 24-bit pixel padded to a 4-byte row for the default 1 x 1 spec.
    s.pixels.assign(4, 0);
    TIEBitmap bmp;
    TIOParamsVals params;
    ASSERT_FALSE(ReadBmp(BuildBmp(s), bmp, params));
    EXPECT_EQ(params.DpiX(), 64);
    EXPECT_EQ(params.DpiY(), TImageIO::DefaultDpiY); // 0 gives the default
}

// RLE streams decoded into a 4 x 3 image (rows listed top to bottom; the first file row is the
// bottom one). Pixels hold palette indexes, -1 for pixels the data never reaches (black).
TEST(BmpRead, RunLengthEscapes)
{
    // Data bytes follow the RLE escapes: a pair (count, index) is a run, 0 0 ends a line, 0 1 ends
    // the bitmap, 0 2 dx dy moves, and 0 n starts a literal of n indexes padded to a 2-byte
    // boundary.
    struct Case {
        const char* name;
        bool rle4;
        Bytes data;
        std::vector<std::vector<int>> expected;
        bool aborted;
    };
    // A row the decoder never writes stays black.
    const std::vector<int> none = { -1, -1, -1, -1 };
    // The first case traced: 4 1 fills the bottom row with index 1, 0 0 moves up, 2 2 writes two
    // pixels of index 2, and 0 1 stops. The top row is untouched.
    const Case cases[] = {
        { "runs, end of line, end of bitmap", false, { 4, 1, 0, 0, 2, 2, 0, 1 },
            { none, { 2, 2, -1, -1 }, { 1, 1, 1, 1 } }, false },
        { "delta moves right and down", false, { 1, 5, 0, 2, 2, 1, 1, 6, 0, 1 },
            { none, { -1, -1, -1, 6 }, { 5, -1, -1, -1 } }, false },
        { "odd literal is padded to a word", false, { 0, 3, 7, 8, 9, 0, 1, 4, 0, 0, 0, 1 },
            { none, none, { 7, 8, 9, 4 } }, false },
        { "RLE8 literal past the row end is dropped", false, { 3, 1, 0, 3, 7, 8, 9, 0, 0, 1 },
            { none, none, { 1, 1, 1, 7 } }, false },
        { "RLE8 run past the row end is dropped", false, { 2, 1, 5, 3, 0, 1 }, { none, none, { 1, 1, 3, 3 } }, false },
        { "RLE8 run after the row end changes nothing", false, { 4, 1, 2, 3, 0, 1 }, { none, none, { 1, 1, 1, 1 } },
            false },
        { "RLE8 delta past the right edge, then a run", false, { 1, 1, 0, 2, 9, 0, 1, 4, 0, 1 },
            { none, none, { 1, -1, -1, -1 } }, false },
        { "RLE4 runs alternate nibbles, the excess is dropped", true, { 5, 0x12, 0, 1 }, { none, none, { 1, 2, 1, 2 } },
            false },
        { "RLE4 literal past the row end is dropped", true, { 3, 0x11, 0, 3, 0x78, 0x90, 0, 1 },
            { none, none, { 1, 1, 1, 7 } }, false },
        { "RLE4 odd literal of 3 nibbles takes 2 bytes, no pad", true, { 0, 3, 0x45, 0x60, 1, 0x90, 0, 1 },
            { none, none, { 4, 5, 6, 9 } }, false },
        { "delta below the last row ends the bitmap", false, { 1, 3, 0, 2, 0, 9, 4, 4 },
            { none, none, { 3, -1, -1, -1 } }, false },
        { "end of line on the last row ends decoding", false, { 0, 0, 0, 0, 4, 2, 0, 0, 4, 3, 4, 4 },
            { { 2, 2, 2, 2 }, none, none }, false },
        { "a complete last row needs no final escapes", false, { 0, 0, 0, 0, 4, 2 }, { { 2, 2, 2, 2 }, none, none },
            false },
        { "data ending inside the image is truncated", false, { 4, 1, 0, 0, 2, 2 },
            { none, { 2, 2, -1, -1 }, { 1, 1, 1, 1 } }, true },
        { "a literal cut short is truncated", false, { 0, 5, 1, 2 }, { none, none, none }, true },
        { "a delta cut short is truncated", false, { 1, 1, 0, 2, 1 }, { none, none, { 1, -1, -1, -1 } }, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpSpec s;
        // Compression 1 is RLE8 over 8 bits and 2 is RLE4 over 4 bits; the test data has no row
        // padding, as RLE needs none.
        s.width = 4, s.height = 3, s.bitCount = c.rle4 ? 4 : 8, s.compression = c.rle4 ? 2 : 1;
        // The 16-entry RLE4 palette matches the first 16 entries of IndexPalette(256), which the
        // pixel check below relies on.
        s.palette = IndexPalette(c.rle4 ? 16 : 256);
        s.pixels = c.data;
        TIEBitmap bmp;
        TIOParamsVals params;
        // EXPECT in place of ASSERT: truncated streams must still leave a 4 x 3 bitmap to inspect.
        EXPECT_EQ(ReadBmp(BuildBmp(s), bmp, params), c.aborted);
        EXPECT_TRUE(params.BmpRle);
        ASSERT_EQ(bmp.Width(), 4);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x) {
                const int e = c.expected[size_t(y)][size_t(x)];
                EXPECT_EQ(RgbText(bmp.PixelRgb(x, y)), RgbText(e < 0 ? TIERGB {} : IndexPalette(256)[size_t(e)]))
                    << "x=" << x << " y=" << y;
            }
    }
}

TEST(BmpRleEncode, KnownRows)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> indexes;
        bool rle4;
        Bytes expected;
    };
    // Each expected stream ends in 0 0, the end of line; the encoder never adds the end-of-bitmap
    // escape, which callers append once after the last row.
    const Case cases[] = {
        { "300 equal indexes", std::vector<uint8_t>(300, 7), false, { 255, 7, 45, 7, 0, 0 } },
        { "300 equal indexes, RLE4 doubles the nibble", std::vector<uint8_t>(300, 7), true,
            { 255, 0x77, 45, 0x77, 0, 0 } },
        { "5 distinct, RLE4 literal with pad", { 1, 2, 3, 4, 5 }, true, { 0, 5, 0x12, 0x34, 0x50, 0, 0, 0 } },
        { "5 distinct, RLE8 literal with pad", { 1, 2, 3, 4, 5 }, false, { 0, 5, 1, 2, 3, 4, 5, 0, 0, 0 } },
        { "one pixel", { 9 }, false, { 1, 9, 0, 0 } },
        { "one pixel, RLE4 high nibble", { 9 }, true, { 1, 0x90, 0, 0 } },
        { "two distinct: two runs of one", { 1, 2 }, false, { 1, 1, 1, 2, 0, 0 } },
        { "two distinct, RLE4: one run of two", { 1, 2 }, true, { 2, 0x12, 0, 0 } },
        { "pair before a run", { 1, 2, 3, 3, 3 }, false, { 1, 1, 1, 2, 3, 3, 0, 0 } },
        { "literal before a run", { 1, 2, 3, 4, 4 }, false, { 0, 3, 1, 2, 3, 0, 2, 4, 0, 0 } },
        { "empty row", {}, false, { 0, 0 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        BMPEncodeRleRow(c.indexes.data(), int64_t(c.indexes.size()), c.rle4, out);
        EXPECT_EQ(out, c.expected);
    }

    // 257 pixels without neighbours alike: a 255-pixel literal, then runs of one.
    std::vector<uint8_t> alternating(257);
    // Alternating 0 and 1 so no two neighbours match and the whole row is literal material.
    for (size_t i = 0; i < alternating.size(); ++i)
        alternating[i] = uint8_t(i % 2);
    Bytes out;
    BMPEncodeRleRow(alternating.data(), 257, false, out);
    // 2 escape bytes, 255 literal indexes and 1 pad byte, then runs of one for pixels 255 (index
    // 1) and 256 (index 0), then the 2-byte end of line: 263 + 1 = 264 bytes.
    ASSERT_EQ(out.size(), 2 + 255 + 1 + 2 + 2 + 2u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 255);
    // Bytes 2 to 256 are the literal, so 257 is the pad that makes the odd literal even.
    EXPECT_EQ(out[257], 0); // pad
    EXPECT_EQ(Bytes(out.begin() + 258, out.end()), (Bytes { 1, 1, 1, 0, 0, 0 }));
}

// Random rows with runs, pairs and literals of every length, encoded and read back.
TEST(BmpRleEncode, RoundTripsThroughTheReader)
{
    std::mt19937 rng(7);
    for (const bool rle4 : { false, true }) {
        for (const int width : { 1, 2, 3, 254, 255, 256, 257, 600 }) {
            SCOPED_TRACE(std::string(rle4 ? "RLE4" : "RLE8") + " width " + std::to_string(width));
            const int height = 6;
            std::vector<std::vector<uint8_t>> rows(height, std::vector<uint8_t>(size_t(width)));
            BmpSpec s;
            s.width = width, s.height = height, s.bitCount = rle4 ? 4 : 8, s.compression = rle4 ? 2 : 1;
            s.palette = IndexPalette(rle4 ? 16 : 256);
            for (auto& row : rows) {
                for (int x = 0; x < width;) {
                    // About two draws in three pick a length of 1 to 4, the rest 1 to 300, mixing
                    // short literals with runs longer than 255.
                    const int len = std::uniform_int_distribution<int>(1, rng() % 3 ? 4 : 300)(rng);
                    const uint8_t v = uint8_t(rng() % (rle4 ? 16 : 256));
                    for (int i = 0; i < len && x < width; ++i, ++x)
                        row[size_t(x)] = (len > 3 || rng() % 2) ? v : uint8_t(rng() % (rle4 ? 16 : 256));
                }
                // Rows are appended to one stream in order, so row k becomes file row k, which is
                // y = height - 1 - k in the bitmap.
                BMPEncodeRleRow(row.data(), width, rle4, s.pixels);
            }
            // The end-of-bitmap escape the encoder leaves out.
            s.pixels.push_back(0), s.pixels.push_back(1);
            TIEBitmap bmp;
            TIOParamsVals params;
            ASSERT_FALSE(ReadBmp(BuildBmp(s), bmp, params));
            for (int k = 0; k < height; ++k)
                for (int x = 0; x < width; ++x)
                    ASSERT_EQ(bmp.PixelRgb(x, height - 1 - k), IndexPalette(256)[rows[size_t(k)][size_t(x)]])
                        << "row " << k << " x " << x;
        }
    }
}

TEST(BmpRead, BrokenOrUnsupportedContentSetsTheAbortFlag)
{
    // A valid 2 x 2 8-bit file, then one change per case.
    BmpSpec base;
    // Two pixels per row at 8 bits is 2 bytes, padded to 4, so the pixels are 8 bytes after a
    // 1024-byte palette.
    base.width = 2, base.height = 2, base.bitCount = 8, base.palette = IndexPalette(256);
    base.pixels = { 1, 2, 0, 0, 3, 4, 0, 0 };
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        bool paramsOnly;
        bool aborted;
    };
    // Offsets changed: 1 is the second type byte, 10 the pixel offset, 14 the header size, 18 the
    // width, 22 the height, 28 the bit count and 30 the compression.
    const Case cases[] = {
        { "valid", [](Bytes&) {}, false, false },
        { "wrong type", [](Bytes& b) { b[1] = 'A'; }, false, true },
        { "header too short to hold a bit count", [](Bytes& b) { Put32(b, 14, 8); }, false, true },
        { "header size beyond the stream", [](Bytes& b) { Put32(b, 14, 0xFFFFFFF0); }, false, true },
        { "negative width", [](Bytes& b) { Put32(b, 18, uint32_t(-2)); }, false, true },
        { "height of -2^31", [](Bytes& b) { Put32(b, 22, 0x80000000); }, false, true },
        { "bit count 2", [](Bytes& b) { Put16(b, 28, 2); }, false, true },
        { "bit count 3", [](Bytes& b) { Put16(b, 28, 3); }, false, true },
        { "embedded JPEG", [](Bytes& b) { Put32(b, 30, 4); }, false, true },
        { "embedded PNG", [](Bytes& b) { Put32(b, 30, 5); }, false, true },
        { "RLE4 with 8 bits", [](Bytes& b) { Put32(b, 30, 2); }, false, true },
        { "unsupported variant fails in parameters-only mode too", [](Bytes& b) { Put32(b, 30, 5); }, true, true },
        { "width 0 loads nothing", [](Bytes& b) { Put32(b, 18, 0); }, false, true },
        { "width 0 in parameters-only mode", [](Bytes& b) { Put32(b, 18, 0); }, true, false },
        { "pixel offset beyond the stream", [](Bytes& b) { Put32(b, 10, 100000); }, false, true },
        { "palette cut short", [](Bytes& b) { b.resize(14 + 40 + 100); }, false, true },
        { "pixels cut short", [](Bytes& b) { b.resize(b.size() - 5); }, false, true },
        { "only the last row's padding is missing", [](Bytes& b) { b.resize(b.size() - 2); }, false, false },
        { "60000 x 60000 in a few bytes is refused before allocation",
            [](Bytes& b) { Put32(b, 18, 60000), Put32(b, 22, 60000), Put16(b, 28, 24), Put32(b, 10, 54); }, false,
            true },
        { "a huge RLE8 image in a few bytes is refused",
            [](Bytes& b) { Put32(b, 18, 60000), Put32(b, 22, 60000), Put32(b, 30, 1); }, false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = BuildBmp(base);
        c.change(bytes);
        TIEBitmap bmp;
        TIOParamsVals params;
        EXPECT_EQ(ReadBmp(bytes, bmp, params, c.paramsOnly), c.aborted);
        // In parameters-only mode and for the huge-image cases, no pixel buffer may be allocated,
        // so the bitmap stays at 0 bytes.
        if (c.paramsOnly || std::string(c.name).find("60000") != std::string::npos) {
            EXPECT_EQ(bmp.ByteSize(), 0);
        }
    }
}

TEST(BmpRead, ParametersOnlyReadsTheHeaderAlone)
{
    BmpSpec s;
    // Height -5 is top-down. Only the escape bytes 0 1 follow the palette, which is enough because
    // the pixels are never decoded.
    s.width = 3, s.height = -5, s.bitCount = 4, s.compression = 2, s.palette = IndexPalette(16);
    s.xppm = 11811, s.yppm = 2835;
    s.pixels = { 0, 1 };
    TIEBitmap bmp;
    TIOParamsVals params;
    ASSERT_FALSE(ReadBmp(BuildBmp(s), bmp, params, true));
    // Height comes back positive, and 11811 and 2835 pixels per metre come back as 300 and 72 dpi.
    EXPECT_EQ(params.Width, 3);
    EXPECT_EQ(params.Height, 5);
    EXPECT_EQ(params.BitsPerSample, 4);
    EXPECT_EQ(params.SamplesPerPixel, 1);
    EXPECT_TRUE(params.BmpRle);
    EXPECT_EQ(params.DpiX(), 300);
    EXPECT_EQ(params.DpiY(), 72);
    EXPECT_EQ(params.ColorMapCount(), 16);
    // Parameters-only mode leaves the bitmap without a pixel format.
    EXPECT_EQ(bmp.PixelFormat(), TIEPixelFormat::Empty);
}

TEST(BmpRead, ContentTestNeedsMoreThanTheFileHeader)
{
    // The signature plus one byte past the 14-byte file header is the shortest stream the content
    // test accepts.
    Bytes bytes(15, 0);
    bytes[0] = 'B', bytes[1] = 'M';
    TIEMemoryStream fifteen(bytes.data(), 15);
    EXPECT_TRUE(BMPTryStream(fifteen));
    // The content test must leave the stream where it found it, so a loader can read from the
    // start afterwards.
    EXPECT_EQ(fifteen.Position(), 0);
    TIEMemoryStream fourteen(bytes.data(), 14);
    EXPECT_FALSE(BMPTryStream(fourteen));
    bytes[1] = 'A';
    TIEMemoryStream other(bytes.data(), 15);
    EXPECT_FALSE(BMPTryStream(other));
}

// Every file is cut at every length: the reader must end cleanly, and report every cut that loses
// pixel data (the final escapes and pad byte of RLE data and the last row's padding may go
// unnoticed).
TEST(BmpRead, TruncationSweep)
{
    std::vector<std::pair<std::string, Bytes>> files;
    {
        // A codec-written 24-bit file: width 13 gives 39-byte rows padded to 40, so every row has
        // padding.
        TIEBitmap img;
        MakeTestImage(img, 13, 7);
        TIOParamsVals params;
        bool aborted = false;
        files.emplace_back("24-bit, odd width", WriteBmp(img, params, aborted));
        ASSERT_FALSE(aborted);
    }
    std::mt19937 rng(3);
    for (const bool rle4 : { false, true }) {
        BmpSpec s;
        s.width = 40, s.height = 6, s.bitCount = rle4 ? 4 : 8, s.compression = rle4 ? 2 : 1;
        s.palette = IndexPalette(rle4 ? 16 : 256);
        for (int k = 0; k < s.height; ++k) {
            std::vector<uint8_t> row(40);
            for (size_t x = 0; x < row.size(); ++x)
                row[x] = uint8_t((x / 6 + (x % 5 == 0 ? rng() : 0)) % (rle4 ? 16 : 256));
            BMPEncodeRleRow(row.data(), 40, rle4, s.pixels);
        }
        // The end-of-bitmap escape the encoder leaves out.
        s.pixels.push_back(0), s.pixels.push_back(1);
        files.emplace_back(rle4 ? "RLE4" : "RLE8", BuildBmp(s));
    }
    {
        BmpSpec s;
        // Width 21 at 1 bit is 3 bytes padded to 4, so five rows fill the 20 bytes below.
        s.width = 21, s.height = 5, s.bitCount = 1, s.palette = { Rgb8(255, 255, 255), Rgb8(0, 0, 0) };
        s.pixels.assign(20, 0x5A);
        files.emplace_back("1-bit", BuildBmp(s));
        s = BmpSpec();
        // Width 5 at 16 bits is 10 bytes padded to 12, so four rows fill 48 bytes.
        s.width = 5, s.height = 4, s.bitCount = 16, s.compression = 3, s.masks = { 0xF800, 0x07E0, 0x1F };
        s.pixels.assign(48, 0x77);
        files.emplace_back("16-bit bit fields", BuildBmp(s));
        s = BmpSpec();
        // Core header: width 7 at 4 bits is 4 bytes a row, so three rows fill 12 bytes, after a
        // 48-byte palette of 3-byte entries.
        s.headerSize = 12, s.width = 7, s.height = 3, s.bitCount = 4, s.palette = IndexPalette(16);
        s.pixels.assign(12, 0x31);
        files.emplace_back("OS/2 1.x 4-bit", BuildBmp(s));
    }
    const auto read = [](const Bytes& b) {
        TIEBitmap bmp;
        TIOParamsVals params;
        return ReadBmp(b, bmp, params);
    };
    for (const auto& [name, full] : files) {
        SCOPED_TRACE(name);
        // The whole file must read cleanly before its cuts mean anything.
        ASSERT_FALSE(read(full));
        ExpectCutsAbort(full, full.size() - 5, [](const Bytes& cut) {
            // Every cut must fail with a reason more specific than the generic read failure; the
            // lambda returns whether this cut failed.
            const TIEStatus status = test::LoadStatus(ioBMP, cut);
            EXPECT_NE(status.Reason, "cannot read the image data") << "cut at " << cut.size();
            return !status.Ok();
        });
    }
}

TEST(BmpRead, FailuresSayWhy)
{
    // Builds a 4 x 4 24-bit file (12 bytes a row, 48 in all) and lets each case change the spec
    // before it is laid out.
    const auto bmp = [](auto set) {
        BmpSpec s;
        s.width = 4, s.height = 4;
        s.pixels.assign(48, 0x40);
        set(s);
        return BuildBmp(s);
    };
    Bytes shortHeader = bmp([](BmpSpec&) {});
    // Header size 8 is too short to reach the bit count.
    Put32(shortHeader, 14, 8);
    // Each case names the failure kind and a piece of text the reason must contain. "Rows cut"
    // keeps 20 of 48 bytes, one full 12-byte row. "Palette cut" gives 10 of the 256 entries an
    // 8-bit file needs, with no pixels after them.
    const std::vector<test::TFailureCase> cases = {
        { "seven bits", bmp([](BmpSpec& s) { s.bitCount = 7, s.palette = IndexPalette(128); }), TIEFailure::Corrupt,
            "7 bits per pixel" },
        { "embedded JPEG", bmp([](BmpSpec& s) { s.compression = 4; }), TIEFailure::Unsupported, "JPEG" },
        { "compression 9", bmp([](BmpSpec& s) { s.compression = 9; }), TIEFailure::Unsupported, "compression 9" },
        { "info header of 8 bytes", shortHeader, TIEFailure::Corrupt, "header size 8" },
        { "rows cut", bmp([](BmpSpec& s) { s.pixels.resize(20); }), TIEFailure::Truncated, "1 of 4 rows" },
        { "palette cut", bmp([](BmpSpec& s) { s.bitCount = 8, s.palette = IndexPalette(10), s.pixels.clear(); }),
            TIEFailure::Truncated, "palette" },
        { "empty", bmp([](BmpSpec& s) { s.width = 0; }), TIEFailure::Corrupt, "empty" },
        // Far more pixels than its data can hold: cut, whatever the header says.
        { "bomb", bmp([](BmpSpec& s) { s.width = s.height = 70000; }), TIEFailure::Truncated,
            "70000 x 70000 pixels declared in 48 bytes" },
        { "past the buffer's limits", bmp([](BmpSpec& s) { s.width = s.height = 100000; }), TIEFailure::TooLarge,
            "image too large (100000 x 100000 pixels)" },
    };
    test::ExpectFailures(ioBMP, cases);
}

// ---------------------------------------------------------------------------------------------
// Writer

TEST(BmpWrite, HeaderFields)
{
    // paletteBytes is the palette's size in the file: 256 * 4 = 1024 for 8 bits, 16 * 4 = 64 for 4
    // bits, 2 * 4 = 8 for 1 bit, and 256 * 3 = 768 for the core header.
    struct Case {
        const char* name;
        int bitsPerSample, samplesPerPixel, kind;
        bool rle;
        uint32_t headerSize, bitCount, compression, paletteBytes;
    };
    // RLE is only written for 4 and 8 bits, and never with the core header, which has no
    // compression field.
    const Case cases[] = {
        { "24 bits", 8, 3, 1, false, 40, 24, 0, 0 },
        { "5-bit colour is written as 24 bits", 5, 3, 1, false, 40, 24, 0, 0 },
        { "RLE is ignored for 24 bits", 8, 3, 1, true, 40, 24, 0, 0 },
        { "8 bits RLE8", 8, 1, 1, true, 40, 8, 1, 1024 },
        { "8 bits raw, header kind 0 is the Windows header", 8, 1, 0, false, 40, 8, 0, 1024 },
        { "4 bits RLE4, OS/2 2.x header", 4, 1, 3, true, 64, 4, 2, 64 },
        { "1 bit", 1, 1, 1, false, 40, 1, 0, 8 },
        { "8 bits RLE with the core header is written raw", 8, 1, 2, true, 12, 8, 0, 768 },
        { "24 bits, core header", 8, 3, 2, false, 12, 24, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap img;
        // An 11 x 6 image with few colours, so every palette depth can hold it.
        MakeFewColorImage(img, 11, 6, 2);
        TIOParamsVals params;
        params.BitsPerSample = c.bitsPerSample, params.SamplesPerPixel = c.samplesPerPixel;
        params.BmpHeaderKind = uint8_t(c.kind), params.BmpRle = c.rle;
        params.SetDpiX(300), params.SetDpiY(72);
        bool aborted = false;
        const Bytes f = WriteBmp(img, params, aborted);
        ASSERT_FALSE(aborted);
        ASSERT_GT(f.size(), 14 + c.headerSize);
        // 0x4D42 is "BM" read as a little-endian 16-bit value.
        EXPECT_EQ(Get16(f, 0), 0x4D42u);
        EXPECT_EQ(Get32(f, 2), f.size());
        // The two reserved 16-bit fields must be zero.
        EXPECT_EQ(Get32(f, 6), 0u);
        const uint32_t offset = 14 + c.headerSize + c.paletteBytes;
        EXPECT_EQ(Get32(f, 10), offset);
        EXPECT_EQ(Get32(f, 14), c.headerSize);
        if (c.headerSize == 12) {
            EXPECT_EQ(Get16(f, 18), 11u);
            EXPECT_EQ(Get16(f, 20), 6u);
            EXPECT_EQ(Get16(f, 22), 1u);
            EXPECT_EQ(Get16(f, 24), c.bitCount);
            // The core header has no further fields to check.
            continue;
        }
        EXPECT_EQ(Get32(f, 18), 11u);
        EXPECT_EQ(Get32(f, 22), 6u);
        EXPECT_EQ(Get16(f, 26), 1u);
        EXPECT_EQ(Get16(f, 28), c.bitCount);
        EXPECT_EQ(Get32(f, 30), c.compression);
        // The image size field counts every byte after the pixel offset, RLE escapes included.
        EXPECT_EQ(Get32(f, 34), f.size() - offset);
        // 300 and 72 dpi are written as 11811 and 2835 pixels per metre.
        EXPECT_EQ(Get32(f, 38), 11811u);
        EXPECT_EQ(Get32(f, 42), 2835u);
        // Colours used is the full palette for depths up to 8 and 0 for 24 bits.
        EXPECT_EQ(Get32(f, 46), c.bitCount <= 8 ? 1u << c.bitCount : 0u);
        EXPECT_EQ(Get32(f, 50), 1u << c.bitCount); // 16,777,216 for 24 bits
        // For the 64-byte OS/2 2.x header, bytes 54 to 77 must all be zero; for 40-byte headers
        // the loop runs 0 times.
        for (uint32_t i = 54; i < 14 + c.headerSize; ++i)
            EXPECT_EQ(f[i], 0) << "OS/2 2.x extension byte " << i;
        // RLE data must end with the end-of-bitmap escape.
        if (c.compression != 0) {
            EXPECT_EQ(f[f.size() - 2], 0); // end of bitmap
            EXPECT_EQ(f[f.size() - 1], 1);
        }
    }
}

TEST(BmpWrite, RoundTripsPixelExact)
{
    struct Case {
        const char* name;
        int bitsPerSample, samplesPerPixel, kind;
        bool rle;
        // colors feeds MakeSourceImage along with bwBuffer, which asks for a one-bit source.
        int colors; // 0: a picture with many colours
        bool bwBuffer;
    };
    const Case cases[] = {
        { "24 bits", 8, 3, 1, false, 0, false },
        { "24 bits, core header", 8, 3, 2, false, 0, false },
        { "8 bits raw", 8, 1, 1, false, 200, false },
        { "8 bits RLE8", 8, 1, 1, true, 200, false },
        { "8 bits, core header", 8, 1, 2, true, 256, false },
        { "4 bits raw", 4, 1, 1, false, 16, false },
        { "4 bits RLE4, OS/2 2.x header", 4, 1, 3, true, 13, false },
        { "1 bit from a Bw1 buffer", 1, 1, 1, false, 0, true },
        { "1 bit from two colours keeps both colours", 1, 1, 1, false, 2, false },
        { "24 bits from a Bw1 buffer", 8, 3, 1, false, 0, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap img;
        // A width of 45 leaves padding on rows at every depth.
        MakeSourceImage(img, 45, 17, c.colors, c.bwBuffer);
        TIOParamsVals params;
        params.BitsPerSample = c.bitsPerSample, params.SamplesPerPixel = c.samplesPerPixel;
        params.BmpHeaderKind = uint8_t(c.kind), params.BmpRle = c.rle;
        bool aborted = false;
        const Bytes f = WriteBmp(img, params, aborted);
        ASSERT_FALSE(aborted);
        // The writer reports the palette it used through the params it was given: 2, 16 or 256
        // entries.
        if (c.bitsPerSample <= 4 || c.samplesPerPixel == 1) {
            EXPECT_EQ(params.ColorMapCount(), 1 << (c.bitsPerSample == 1 ? 1 : c.bitsPerSample == 4 ? 4 : 8));
        }
        TIEBitmap back;
        TIOParamsVals readParams;
        ASSERT_FALSE(ReadBmp(f, back, readParams));
        // A two-colour source at 1 bit must keep its own colours and not become black and white.
        if (c.bitsPerSample == 1 && !c.bwBuffer) {
            // Both colours are in the palette, the darker one first.
            ASSERT_EQ(readParams.ColorMapCount(), 2);
            EXPECT_LT(GrayLevel(readParams.ColorMap[0]), GrayLevel(readParams.ColorMap[1]));
        }
        // Both sides are read as colours, so an empty string means every pixel matches exactly,
        // whatever the bit depth.
        EXPECT_EQ(ComparePixels(back, img), "");
    }
}

TEST(BmpWrite, ShortWriteSetsAbortAndLeavesTheHeaderUnfinished)
{
    TIEBitmap img;
    MakeTestImage(img, 40, 30);
    // Limits of 0, 10, 54 and 1000 bytes stop the write before the file header ends, mid info
    // header, right after a 54-byte header, and inside the pixels.
    for (const int64_t limit : { int64_t(0), int64_t(10), int64_t(54), int64_t(1000) }) {
        SCOPED_TRACE(limit);
        TShortWriteStream stream(limit);
        TIOParamsVals params;
        // RunCodec reports the abort flag, which a short write must set.
        EXPECT_TRUE(RunCodec(stream, [&](TIEStream& s, TProgressRec& p) { BMPWriteStream(s, img, params, p); }));
        const Bytes b = stream.TakeBytes();
        // Only a stream that reached offset 6 holds the whole size field.
        if (b.size() >= 6) {
            EXPECT_EQ(Get32(b, 2), 0u); // the file size was never filled in
        }
    }
}

TEST(BmpWrite, RefusesWhatTheHeaderCannotHold)
{
    TIEBitmap empty;
    TIOParamsVals params;
    bool aborted = false;
    // A bitmap with no pixels must be refused.
    WriteBmp(empty, params, aborted);
    EXPECT_TRUE(aborted);

    TIEBitmap wide;
    ASSERT_TRUE(wide.Allocate(70000, 1, TIEPixelFormat::Bw1));
    wide.Fill(0);
    // Kind 2 is the core header; 70000 does not fit its 16-bit width field.
    params.BmpHeaderKind = 2;
    params.BitsPerSample = 1;
    const Bytes f = WriteBmp(wide, params, aborted);
    EXPECT_TRUE(aborted); // 16-bit width field
    // The refusal comes before any byte is written.
    EXPECT_TRUE(f.empty());
}

// ---------------------------------------------------------------------------------------------
// Peers

bool ReadBmpFile(const std::string& path, TIEBitmap& bmp, TIOParamsVals& params)
{
    // Reads the whole file into memory and decodes it with the codec directly.
    return ReadBmp(ReadFileBytes(path), bmp, params);
}

// Turns a bottom-up uncompressed file into the same picture stored top-down.
Bytes MakeTopDown(const Bytes& f)
{
    // Starting from a copy keeps the headers and palette; only the pixel rows are rewritten.
    Bytes out = f;
    const uint32_t offset = Get32(f, 10);
    const int32_t width = int32_t(Get32(f, 18)), height = int32_t(Get32(f, 22));
    const uint32_t bits = Get16(f, 28);
    // Rows are padded to 32 bits: 37 pixels at 24 bits is 888 bits, so (888 + 31) / 32 * 4 = 112
    // bytes. Only uncompressed files with 32-bit header fields have rows at these offsets.
    const size_t rowLength = size_t(((width * bits + 31) / 32) * 4);
    for (int k = 0; k < height; ++k)
        std::memcpy(&out[offset + size_t(k) * rowLength], &f[offset + size_t(height - 1 - k) * rowLength], rowLength);
    // A negative height tells readers the rows run top-down.
    Put32(out, 22, uint32_t(-height));
    return out;
}

TEST(BmpPeer, ReadsImageMagickFiles)
{
    // Skips when the convert tool is not available.
    REQUIRE_PEERS("convert");
    const std::string convert = PeerTool("convert");
    TempDir dir;
    TIEBitmap src;
    MakeTestImage(src, 37, 23);
    const std::string ppm = dir.File("src.ppm");
    // The PPM is the common source handed to ImageMagick.
    WritePpm(src, ppm);
    // The same picture with an alpha ramp: clear at the left, opaque at the right.
    const std::string rgba = dir.File("src.png");
    // Sets the alpha of each column to x / (w - 1): 0 at the left edge and 1 at the right.
    ASSERT_EQ(pixmill::test::Run(Quote(convert) + " " + Quote(ppm) + " -alpha set -channel A -fx " + Quote("i/(w-1)")
                  + " +channel " + Quote("png:" + rgba)),
        0);

    struct Case {
        const char* name;
        const char* args; // between the input and the output name
        const char* prefix;
        uint32_t headerSize, bitCount, compression;
        bool alpha = false; // made from the source with alpha
        // ImageMagick shifts 4-bit channels and 1-bit alpha up without repeating their bits (white
        // is 240), where it repeats 5 and 6 bits: its values are widened here before comparing.
        int shiftedColour = 0, shiftedAlpha = 0;
    };
    // Each case's prefix and arguments choose an ImageMagick output variant, and the header size,
    // bit count and compression listed are what its file must carry.
    const Case cases[] = {
        { "BMP3 truecolor", "-type truecolor", "BMP3:", 40, 24, 0 },
        { "bmp:format=bmp3", "-define bmp:format=bmp3 -type truecolor", "", 40, 24, 0 },
        { "BMP3 palette, raw", "-type palette -compress None", "BMP3:", 40, 8, 0 },
        { "BMP3 palette, RLE8", "-type palette -compress RLE", "BMP3:", 40, 8, 1 },
        { "BMP3 16 colours", "-colors 12 -type palette -compress None", "BMP3:", 40, 4, 0 },
        { "BMP3 bilevel", "-type bilevel", "BMP3:", 40, 1, 0 },
        { "BMP3 two colours in 1 bit", "-colors 2 -type palette", "BMP3:", 40, 1, 0 },
        { "BMP2 (OS/2) palette", "-type palette", "BMP2:", 12, 8, 0 },
        { "BMP2 (OS/2) 16 colours", "-colors 12 -type palette", "BMP2:", 12, 4, 0 },
        { "BMP2 (OS/2) bilevel", "-type bilevel", "BMP2:", 12, 1, 0 },
        { "BMP2 (OS/2) truecolor", "-type truecolor", "BMP2:", 12, 24, 0 },
        { "V5 truecolor", "-type truecolor", "BMP:", 124, 24, 0 },
        { "V5 32 bits with alpha", "-alpha set -alpha opaque", "BMP:", 124, 32, 3 },
        { "RGB565", "-define bmp:subtype=RGB565", "BMP:", 124, 16, 3 },
        { "RGB555", "-define bmp:subtype=RGB555", "BMP:", 124, 16, 3 },
        { "ARGB1555", "-alpha set -alpha opaque -define bmp:subtype=ARGB1555", "BMP:", 124, 16, 3, false, 0, 1 },
        { "ARGB4444", "-alpha set -alpha opaque -define bmp:subtype=ARGB4444", "BMP:", 124, 16, 3, false, 4, 4 },
        { "V5 32 bits, alpha ramp", "", "BMP:", 124, 32, 3, true },
        { "ARGB1555, alpha ramp", "-define bmp:subtype=ARGB1555", "BMP:", 124, 16, 3, true, 0, 1 },
        { "ARGB4444, alpha ramp", "-define bmp:subtype=ARGB4444", "BMP:", 124, 16, 3, true, 4, 4 },
    };
    // Values of n bits that ImageMagick shifted up, widened as they should be.
    auto widen = [](Bytes& values, int n) {
        // v >> (8 - n) recovers the n-bit value ImageMagick shifted up, which is then widened by
        // repeating its bits: 4-bit 240 becomes 15, then 255.
        if (n)
            for (uint8_t& v : values)
                v = BMPWidenSample(v >> (8 - n), n);
    };
    // A counter for unique file names in the temp directory.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.File("m" + std::to_string(n++) + ".bmp");
        ASSERT_EQ(pixmill::test::Run(
                      Quote(convert) + " " + Quote(c.alpha ? rgba : ppm) + " " + c.args + " " + Quote(c.prefix + out)),
            0);
        const Bytes f = ReadFileBytes(out);
        // At least up to the compression field read below.
        ASSERT_GT(f.size(), 34u);
        // Make sure ImageMagick wrote the variant this case is about.
        EXPECT_EQ(Get32(f, 14), c.headerSize);
        EXPECT_EQ(c.headerSize == 12 ? Get16(f, 24) : Get16(f, 28), c.bitCount);
        // The core header has no compression field.
        if (c.headerSize != 12) {
            EXPECT_EQ(Get32(f, 30), c.compression);
        }
        TIEBitmap ours;
        TIOParamsVals params;
        ASSERT_FALSE(ReadBmp(f, ours, params));
        int w = 0, h = 0;
        Bytes rgb, alpha;
        ASSERT_TRUE(MagickRgb(out, w, h, rgb));
        // Both are read from ImageMagick's decoding of the same file and act as the reference.
        ASSERT_TRUE(MagickAlpha(out, w, h, alpha));
        widen(rgb, c.shiftedColour);
        widen(alpha, c.shiftedAlpha);
        EXPECT_EQ(ComparePixels(ours, w, h, rgb), "");
        // Files made from the opaque PPM must read without an alpha plane.
        EXPECT_EQ(ours.HasAlphaPlane(), c.alpha);
        EXPECT_EQ(CompareAlpha(ours, alpha), "");

        // The same file stored top-down, judged by ImageMagick again.
        if (c.compression == 0 && c.headerSize != 12) {
            const std::string td = dir.File("td" + std::to_string(n) + ".bmp");
            WriteFileBytes(td, MakeTopDown(f));
            TIEBitmap flipped;
            TIOParamsVals p;
            ASSERT_FALSE(ReadBmpFile(td, flipped, p));
            // ImageMagick has to agree on the flipped file, and it must match the bottom-up
            // reading.
            EXPECT_EQ(CompareWithMagick(flipped, td), "") << "top-down";
            EXPECT_EQ(ComparePixels(flipped, ours), "") << "top-down";
        }
    }
}

TEST(BmpPeer, ImageMagickReadsOurFiles)
{
    REQUIRE_PEERS("convert");
    TempDir dir;
    struct Case {
        const char* name;
        int bitsPerSample, samplesPerPixel, kind;
        bool rle;
        int colors; // 0: many colours
        uint32_t bitCount, compression;
    };
    // Kind 3 is the OS/2 2.x header and kind 2 the core header; for the core header the bit count
    // sits at offset 24 and there is no compression field.
    const Case cases[] = {
        { "24 bits", 8, 3, 1, false, 0, 24, 0 },
        { "24 bits, OS/2 2.x header", 8, 3, 3, false, 0, 24, 0 },
        { "8 bits raw", 8, 1, 1, false, 150, 8, 0 },
        { "8 bits RLE8", 8, 1, 1, true, 0, 8, 1 },
        { "8 bits RLE8, few colours", 8, 1, 1, true, 9, 8, 1 },
        { "4 bits raw", 4, 1, 1, false, 14, 4, 0 },
        { "4 bits RLE4", 4, 1, 1, true, 0, 4, 2 },
        { "4 bits RLE4, few colours", 4, 1, 1, true, 11, 4, 2 },
        { "1 bit", 1, 1, 1, false, 0, 1, 0 },
        { "1 bit, two colours", 1, 1, 1, false, 2, 1, 0 },
        { "OS/2 1.x 8 bits", 8, 1, 2, false, 100, 8, 0 },
        { "OS/2 1.x 4 bits", 4, 1, 2, false, 16, 4, 0 },
        { "OS/2 1.x 1 bit", 1, 1, 2, false, 0, 1, 0 },
        { "OS/2 1.x 24 bits", 8, 3, 2, false, 0, 24, 0 },
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap img;
        // A 53-pixel width leaves row padding at every depth.
        MakeSourceImage(img, 53, 31, c.colors, false, 5);
        TIOParamsVals params;
        params.BitsPerSample = c.bitsPerSample, params.SamplesPerPixel = c.samplesPerPixel;
        params.BmpHeaderKind = uint8_t(c.kind), params.BmpRle = c.rle;
        bool aborted = false;
        const Bytes f = WriteBmp(img, params, aborted);
        ASSERT_FALSE(aborted);
        EXPECT_EQ(c.kind == 2 ? Get16(f, 24) : Get16(f, 28), c.bitCount);
        if (c.kind != 2) {
            EXPECT_EQ(Get32(f, 30), c.compression);
        }
        const std::string path = dir.File("o" + std::to_string(n++) + ".bmp");
        WriteFileBytes(path, f);
        TIEBitmap ours;
        TIOParamsVals p;
        ASSERT_FALSE(ReadBmp(f, ours, p));
        // Our reading of our own file must match ImageMagick's reading of it.
        EXPECT_EQ(CompareWithMagick(ours, path), "");
        // With few colours the palette is exact, so the file must hold the source pixels
        // unchanged; with many, only agreement between the two readers is required.
        if (c.colors) { // few enough colours for an exact palette
            EXPECT_EQ(CompareWithMagick(img, path), "");
        }
    }
}

// The dispatcher reaches the codec by each of the three extensions and by content.
TEST(BmpPeer, DispatcherLoadsByExtensionAndContent)
{
    TempDir dir;
    TIEBitmap img;
    MakeTestImage(img, 9, 4);
    TIOParamsVals params;
    bool aborted = false;
    // One 24-bit file whose bytes are copied under every name.
    const Bytes f = WriteBmp(img, params, aborted);
    ASSERT_FALSE(aborted);
    // The upper-case .DIB checks that extensions match regardless of case, and d.png holds BMP
    // bytes under a wrong extension.
    for (const char* name : { "a.bmp", "b.DIB", "c.rle", "d.png" }) {
        SCOPED_TRACE(name);
        const std::string path = dir.File(name);
        WriteFileBytes(path, f);
        TIEBitmap loaded;
        if (std::string(name) == "d.png") {
            // The PNG extension is wrong for these bytes, so the load succeeds only if the format
            // is detected from content.
            ASSERT_TRUE(LoadRgb(path, loaded)); // by content
        } else {
            TImageIO io(&loaded);
            io.LoadImage(path);
            ASSERT_FALSE(io.AbortFlag);
            // With the second argument false, the type must still come out as BMP from each of the
            // three extensions.
            EXPECT_EQ(io.DetectFileType(path, false), ioBMP);
        }
        // Every route must give the same pixels as the source.
        EXPECT_EQ(ComparePixels(loaded, img), "");
    }
}

} // namespace
