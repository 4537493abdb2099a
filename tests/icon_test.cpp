// Icon and cursor codec: byte fixtures for the directory and mask rules, a truncation sweep, and
// ImageMagick as the judge of interoperability in both directions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/codecs/bmp.h"
#include "imaging/codecs/icon.h"
#include "imaging/io/formattable.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/io/imageio.h"
#include "imaging/core/ioparams.h"
#include "imaging/core/outputformat.h"
#include "imaging/proc/imageproc.h"
#include "support/testsupport.h"

using namespace pixmill;
using namespace pixmill::test;

namespace {

using Bytes = std::vector<uint8_t>;

// Used both as palette entries when building fixtures and as expected colours in the checks.
const TIERGB Black = Rgb8(0, 0, 0), White = Rgb8(255, 255, 255);

// One bitmap entry: pixel values given top row first (palette indexes, or 0xRRGGBB / 0xAARRGGBB),
// transparency as a set of AND bits, top row first.
struct DibSpec {
    // The default header height is doubled because an icon's bitmap header counts the colour rows
    // and the AND rows together.
    int32_t width = 2, height = 2;  // the image; the header holds the height doubled
    uint16_t bits = 8;
    // The table is written exactly as given, so its length need not match the depth; this lets the
    // fixtures build short tables.
    std::vector<TIERGB> palette;  // written as given
    // Row-major, top row first; when empty, every pixel is written as 0.
    std::vector<uint32_t> pixels;
    std::vector<uint8_t> andBits;  // one per pixel; empty = all opaque
    uint32_t compression = 0;
    uint32_t clrUsed = 0;
    // Pixels per metre: 11811 reads back as 300 dpi and 2835 as 72 dpi (one inch is 0.0254 m).
    int32_t xppm = 0, yppm = 0;
    // Lets a fixture put a width or height in the header that differs from the pixel data, for the
    // size-rule and height cases.
    int32_t headerWidth = -1, headerHeight = -1;  // -1: width and 2 x height
    // When false, the AND rows are left out entirely, so the data ends after the colour rows.
    bool withMask = true;
};

// Lays out the 40-byte BITMAPINFOHEADER: size, width, height, planes 1, bit count, compression,
// resolution and colours used; the image-size and important-colours fields stay 0.
Bytes BuildDib(const DibSpec& s)
{
    Bytes b(40, 0);
    Put32(b, 0, 40);
    Put32(b, 4, uint32_t(s.headerWidth >= 0 ? s.headerWidth : s.width));
    Put32(b, 8, uint32_t(s.headerHeight >= 0 ? s.headerHeight : 2 * s.height));
    Put16(b, 12, 1);
    Put16(b, 14, s.bits);
    Put32(b, 16, s.compression);
    Put32(b, 24, uint32_t(s.xppm));
    Put32(b, 28, uint32_t(s.yppm));
    Put32(b, 32, s.clrUsed);
    // Palette entries are stored blue, green, red, then a zero byte.
    for (const TIERGB& c : s.palette)
        b.insert(b.end(), {c.b, c.g, c.r, 0});
    // Rows are padded to whole 32-bit words: 3 pixels at 4 bits is 12 bits, which rounds up to 4
    // bytes; 3 pixels at 24 bits is 9 bytes, which rounds up to 12.
    const size_t rowLength = ((size_t(s.width) * s.bits + 31) / 32) * 4;
    // The AND mask has one bit per pixel and the same padding, so a 13-pixel row takes 4 bytes.
    const size_t maskLength = ((size_t(s.width) + 31) / 32) * 4;
    // Rows are stored bottom-up: the first row written is the image's bottom row, y = height - 1.
    for (int k = 0; k < s.height; ++k) {  // bottom-up
        const int y = s.height - 1 - k;
        Bytes row(rowLength, 0);
        for (int x = 0; x < s.width; ++x) {
            const uint32_t v = s.pixels.empty() ? 0 : s.pixels[size_t(y * s.width + x)];
            switch (s.bits) {
            // At 1 bit the leftmost pixel sits in the high bit, so x = 0 sets 0x80.
            case 1: row[size_t(x / 8)] |= uint8_t((v & 1) << (7 - x % 8)); break;
            // At 4 bits even x fills the high nibble and odd x the low nibble.
            case 4: row[size_t(x / 2)] |= uint8_t((v & 15) << (x % 2 ? 0 : 4)); break;
            case 8: row[size_t(x)] = uint8_t(v); break;
            // For 24 and 32 bits the value's bytes are written low byte first, so 0xAARRGGBB
            // becomes B, G, R, A; at 24 bits the top byte is dropped.
            default:
                for (int i = 0; i < s.bits / 8; ++i)
                    row[size_t(x * s.bits / 8 + i)] = uint8_t(v >> (8 * i));
            }
        }
        b.insert(b.end(), row.begin(), row.end());
    }
    // Mask rows also run bottom-up; a set bit marks a transparent pixel, and with no andBits every
    // row stays zero, which means opaque.
    if (s.withMask) {
        for (int k = 0; k < s.height; ++k) {
            const int y = s.height - 1 - k;
            Bytes row(maskLength, 0);
            for (int x = 0; x < s.width; ++x)
                if (!s.andBits.empty() && s.andBits[size_t(y * s.width + x)])
                    row[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
            b.insert(b.end(), row.begin(), row.end());
        }
    }
    return b;
}

// One directory entry and its data.
struct EntrySpec {
    // One 16-byte directory record; a width or height of 0 stands for 256.
    uint8_t width = 2, height = 2, colorCount = 0;
    uint16_t planes = 1, bitCount = 0;  // hot spot x, y in cursors
    // Appended after the whole directory; its length becomes the record's size field.
    Bytes data;
};

// Writes the 6-byte header (a zero word, the type, the count), then 16 bytes per entry; each
// image's offset is the buffer size before its data is appended, so a single entry's image starts
// at 6 + 16 = 22.
Bytes BuildIcon(const std::vector<EntrySpec>& entries, uint16_t type = 1)
{
    Bytes b(6 + 16 * entries.size(), 0);
    Put16(b, 2, type);
    Put16(b, 4, uint32_t(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const EntrySpec& e = entries[i];
        const size_t at = 6 + 16 * i;
        // Byte 3 of each record is left zero.
        b[at] = e.width, b[at + 1] = e.height, b[at + 2] = e.colorCount;
        Put16(b, at + 4, e.planes);
        Put16(b, at + 6, e.bitCount);
        Put32(b, at + 8, uint32_t(e.data.size()));
        Put32(b, at + 12, uint32_t(b.size()));
        b.insert(b.end(), e.data.begin(), e.data.end());
    }
    return b;
}

// The colour count is 2 to the power of the depth, capped at 255 because the field is one byte: 4
// bits gives 16 and 8 bits gives 255. Depths above 8 give 0, and bitCount stays 0 unless passed.
EntrySpec Entry(const DibSpec& s, uint16_t bitCount = 0)
{
    EntrySpec e;
    e.width = uint8_t(s.width), e.height = uint8_t(s.height);
    e.colorCount = s.bits <= 8 ? uint8_t(std::min(1 << s.bits, 255)) : 0;
    e.bitCount = bitCount;
    e.data = BuildDib(s);
    return e;
}

// Reads with the codec directly (alpha wanted); returns the abort flag.
bool ReadIco(const Bytes& bytes, TIEBitmap& bmp, TIOParamsVals& params, bool paramsOnly = false, bool cursor = false)
{
    // Returns ReadFromBytes' result, the abort flag; the trailing true asks the codec for an alpha
    // plane.
    return ReadFromBytes(bytes, [&](TIEStream& s, TProgressRec& p) {
        if (cursor)
            CURReadStream(s, bmp, params, p, paramsOnly, true);
        else
            ICOReadStream(s, bmp, params, p, paramsOnly, true);
    });
}

// aborted receives the codec's abort flag, and the bytes written so far are returned.
Bytes WriteIco(TIEBitmap& bmp, TIOParamsVals& params, bool& aborted)
{
    return WriteToBytes(aborted, [&](TIEStream& s, TProgressRec& p) { ICOWriteStream(s, bmp, params, p); });
}

// Every slot is cleared first, so the first zero slot after the given sizes ends the list; each
// size is made square.
void SetSizes(TIOParamsVals& params, const std::vector<std::pair<int, int>>& sizeAndBits)
{
    params.IcoSizes.fill(TIcoSize{});
    params.IcoBitCounts.fill(0);
    for (size_t i = 0; i < sizeAndBits.size(); ++i) {
        params.IcoSizes[i] = TIcoSize{sizeAndBits[i].first, sizeAndBits[i].first};
        params.IcoBitCounts[i] = sizeAndBits[i].second;
    }
}

// Extracts image `index` into a file of its own first, so that the helpers see a one-image file.
bool MagickFrame(const std::string& path, int index, const std::string& outPath)
{
    // "file[index]" picks one image and the "png:" prefix forces PNG output whatever the name; a
    // missing tool makes the function return false.
    const std::string convert = PeerTool("convert");
    return !convert.empty() &&
           test::Run(convert + " " + Quote(path + "[" + std::to_string(index) + "]") + " " + Quote("png:" + outPath)) == 0;
}

// The temporary PNG lives only for this call; the RGB bytes have been read out of it before the
// directory goes away.
bool MagickFrameRgb(const std::string& path, int index, int& w, int& h, Bytes& rgb)
{
    TempDir dir;
    const std::string png = dir.File("frame.png");
    return MagickFrame(path, index, png) && MagickRgb(png, w, h, rgb);
}

// Bit count of each directory entry, from the bitmap headers; 0 for PNG entries.
std::vector<int> HeaderBits(const Bytes& ico)
{
    std::vector<int> bits;
    // The image count is read from offset 4 and each entry's image offset from byte 12 of its
    // record.
    for (uint32_t i = 0; i < Get16(ico, 4); ++i) {
        const size_t offset = Get32(ico, 6 + 16 * i + 12);
        // 0x89 is the first byte of the PNG signature, whereas a bitmap entry starts with its
        // header size; its bit count is at byte 14 of the header.
        bits.push_back(ico[offset] == 0x89 ? 0 : int(Get16(ico, offset + 14)));  // 0: a PNG entry
    }
    return bits;
}

// ---------------------------------------------------------------------------------------------
// Reader: byte fixtures

// A 3 x 2 image per depth, the middle pixel of the top row transparent.
TEST(IcoRead, DepthsAndMasks)
{
    // The 4-colour table is written as given for the 1-bit cases, and 16- and 256-entry tables
    // follow a simple ramp so each index has a distinct colour.
    const std::vector<TIERGB> pal4 = {Rgb8(10, 20, 30), Rgb8(40, 50, 60), Rgb8(70, 80, 90), Rgb8(1, 2, 3)};
    std::vector<TIERGB> pal16(16), pal256(256);
    for (int i = 0; i < 256; ++i)
        pal256[size_t(i)] = Rgb8(uint8_t(i), uint8_t(255 - i), uint8_t(i / 2));
    std::copy_n(pal256.begin(), 16, pal16.begin());
    // Only index 1, the middle pixel of the top row, is transparent.
    const std::vector<uint8_t> mask = {0, 1, 0, 0, 0, 0};
    struct Case {
        const char* name;
        uint16_t bits;
        std::vector<TIERGB> palette;
        std::vector<uint32_t> pixels;
        std::vector<TIERGB> expected;     // the transparent pixel shows the white background
        std::vector<uint8_t> alpha;       // expected alpha plane; empty = none
        TIEPixelFormat format;
        int bitsPerSample, samplesPerPixel;
    };
    const Case cases[] = {
        { "1 bit black, white", 1, { Black, White }, { 1, 0, 0, 0, 1, 1 }, { White, White, Black, Black, White, White },
            { 255, 0, 255, 255, 255, 255 }, TIEPixelFormat::Bw1, 1, 1 },
        { "1 bit white, black: the bits are inverted", 1, { White, Black }, { 1, 0, 0, 0, 1, 1 },
            { Black, Black /* inverted to white, then XOR */, White, White, Black, Black },
            { 255, 0, 255, 255, 255, 255 }, TIEPixelFormat::Bw1, 1, 1 },
        { "1 bit in colour", 1, { Rgb8(200, 0, 0), Rgb8(0, 0, 200) }, { 1, 0, 0, 0, 1, 1 },
            { Rgb8(0, 0, 200), White, Rgb8(200, 0, 0), Rgb8(200, 0, 0), Rgb8(0, 0, 200), Rgb8(0, 0, 200) },
            { 255, 0, 255, 255, 255, 255 }, TIEPixelFormat::Rgb24, 1, 1 },
        { "4 bits", 4, pal16, { 15, 3, 0, 7, 8, 9 }, { pal16[15], White, pal16[0], pal16[7], pal16[8], pal16[9] },
            { 255, 0, 255, 255, 255, 255 }, TIEPixelFormat::Rgb24, 4, 1 },
        { "8 bits", 8, pal256, { 255, 3, 128, 7, 8, 9 },
            { pal256[255], White, pal256[128], pal256[7], pal256[8], pal256[9] }, { 255, 0, 255, 255, 255, 255 },
            TIEPixelFormat::Rgb24, 8, 1 },
        { "24 bits: the mask applies as in palette images", 24, {},
            { 0x112233, 0x445566, 0x778899, 0, 0xFFFFFF, 0x010203 },
            { Rgb8(0x11, 0x22, 0x33), White, Rgb8(0x77, 0x88, 0x99), Black, White, Rgb8(1, 2, 3) },
            { 255, 0, 255, 255, 255, 255 }, TIEPixelFormat::Rgb24, 8, 3 },
        { "32 bits: alpha from the fourth byte, not from the mask", 32, {},
            { 0xFF112233, 0x80445566, 0x00778899, 0xFF000000, 0x01FFFFFF, 0xFE010203 },
            { Rgb8(0x11, 0x22, 0x33), Rgb8(0x44, 0x55, 0x66), Rgb8(0x77, 0x88, 0x99), Black, White, Rgb8(1, 2, 3) },
            { 255, 0x80, 0, 255, 1, 0xFE }, TIEPixelFormat::Rgb24, 8, 4 },
        { "32 bits all opaque: no alpha plane", 32, {},
            { 0xFF112233, 0xFF445566, 0xFF778899, 0xFF000000, 0xFFFFFFFF, 0xFF010203 },
            { Rgb8(0x11, 0x22, 0x33), Rgb8(0x44, 0x55, 0x66), Rgb8(0x77, 0x88, 0x99), Black, White, Rgb8(1, 2, 3) }, {},
            TIEPixelFormat::Rgb24, 8, 4 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DibSpec s;
        s.width = 3, s.height = 2, s.bits = c.bits, s.palette = c.palette, s.pixels = c.pixels, s.andBits = mask;
        // 11811 and 2835 pixels per metre must come back as 300 and 72 dpi.
        s.xppm = 11811, s.yppm = 2835;
        TIEBitmap bmp;
        TIOParamsVals params;
        ASSERT_FALSE(ReadIco(BuildIcon({Entry(s)}), bmp, params));
        ASSERT_EQ(bmp.PixelFormat(), c.format);
        EXPECT_EQ(params.Width, 3);
        EXPECT_EQ(params.Height, 2);
        EXPECT_EQ(params.BitsPerSample, c.bitsPerSample);
        EXPECT_EQ(params.SamplesPerPixel, c.samplesPerPixel);
        EXPECT_EQ(params.DpiX(), 300);
        EXPECT_EQ(params.DpiY(), 72);
        // Palette depths report a full table of 2 to the power of the depth; true colour reports
        // none.
        EXPECT_EQ(params.ColorMapCount(), c.bits <= 8 ? 1 << c.bits : 0);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(RgbText(bmp.PixelRgb(i % 3, i / 3)), RgbText(c.expected[size_t(i)])) << "pixel " << i;
        EXPECT_EQ(bmp.HasAlphaPlane(), !c.alpha.empty());
        for (size_t i = 0; i < c.alpha.size(); ++i)
            EXPECT_EQ(PixelAlpha(bmp, int(i % 3), int(i / 3)), c.alpha[i]) << "pixel " << i;
    }
}

TEST(IcoRead, BackgroundOfTransparentPixels)
{
    // Pixel 0: colour bit 0 and transparent (the usual see-through pixel); pixel 1: colour bit 1 and
    // transparent (the screen is inverted there); pixel 2 opaque white.
    struct Case {
        const char* name;
        uint16_t bits;
        TIERGB background;
        std::vector<TIERGB> expected;
    };
    const std::vector<TIERGB> bw = {Black, White};
    const Case cases[] = {
        {"1 bit, white background", 1, White, {White, Black, White}},
        {"1 bit, black background", 1, Black, {Black, White, White}},
        {"1 bit, any other background counts as black", 1, Rgb8(0, 255, 0), {Black, White, White}},
        {"8 bits take the background itself", 8, Rgb8(0, 255, 0), {Rgb8(0, 255, 0), Rgb8(0, 255, 0), White}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DibSpec s;
        // Pixels {0, 1, 1} with AND bits {1, 1, 0}: a transparent 0, a transparent 1, and an
        // opaque 1.
        s.width = 3, s.height = 1, s.bits = c.bits, s.pixels = {0, 1, 1}, s.andBits = {1, 1, 0};
        s.palette = bw;
        // The 8-bit fixture needs a 256-entry table, so the two-colour table is resized.
        if (c.bits == 8)
            s.palette.resize(256);
        TIEBitmap bmp;
        TIOParamsVals params;
        // The background decides only the colours shown under transparent pixels; the alpha checks
        // below stay the same for every case.
        params.IcoBackground = c.background;
        ASSERT_FALSE(ReadIco(BuildIcon({Entry(s)}), bmp, params));
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(RgbText(bmp.PixelRgb(x, 0)), RgbText(c.expected[size_t(x)])) << "x=" << x;
        EXPECT_EQ(PixelAlpha(bmp, 0, 0), 0);
        EXPECT_EQ(PixelAlpha(bmp, 1, 0), 0);
        EXPECT_EQ(PixelAlpha(bmp, 2, 0), 255);
    }
}

TEST(IcoRead, AlphaOnlyWhenAskedAndNeeded)
{
    DibSpec s;
    s.bits = 8, s.palette.resize(256), s.pixels = {1, 2, 3, 4}, s.andBits = {0, 1, 0, 0};
    const Bytes masked = BuildIcon({Entry(s)});
    s.andBits = {};
    const Bytes opaque = BuildIcon({Entry(s)});

    TIEBitmap bmp;
    TIOParamsVals params;
    // The final false asks for no alpha, so no alpha plane is made even though one pixel is
    // masked.
    EXPECT_FALSE(ReadFromBytes(
        masked, [&](TIEStream& s, TProgressRec& p) { ICOReadStream(s, bmp, params, p, false, false); }));
    EXPECT_FALSE(bmp.HasAlphaPlane());

    TIEBitmap plain;
    // Alpha is asked for here, but with no AND bit set there is nothing to make transparent.
    ASSERT_FALSE(ReadIco(opaque, plain, params));
    EXPECT_FALSE(plain.HasAlphaPlane());  // nothing is transparent
}

// Writers that leave the alpha bytes of a 32-bit image at 0 rely on the AND mask; taking the bytes
// at their word would make the whole image invisible.
TEST(IcoRead, ThirtyTwoBitsWithUnusedAlphaFallBackToTheMask)
{
    DibSpec s;
    // The values leave the alpha byte at 0, which must not be taken as fully transparent.
    s.bits = 32, s.pixels = {0x112233, 0x445566, 0x778899, 0xAABBCC}, s.andBits = {0, 1, 1, 0};
    TIEBitmap bmp;
    TIOParamsVals params;
    ASSERT_FALSE(ReadIco(BuildIcon({Entry(s)}), bmp, params));
    ASSERT_TRUE(bmp.HasAlphaPlane());
    EXPECT_EQ(PixelAlpha(bmp, 0, 0), 255);
    EXPECT_EQ(PixelAlpha(bmp, 1, 0), 0);
    EXPECT_EQ(PixelAlpha(bmp, 0, 1), 0);
    EXPECT_EQ(PixelAlpha(bmp, 1, 1), 255);
    // A pixel the mask hides still keeps its stored colour.
    EXPECT_EQ(RgbText(bmp.PixelRgb(1, 0)), RgbText(Rgb8(0x44, 0x55, 0x66)));

    // With neither alpha bytes nor mask bits, every pixel is opaque and no plane is made.
    s.andBits = {};
    TIEBitmap opaque;
    ASSERT_FALSE(ReadIco(BuildIcon({Entry(s)}), opaque, params));
    EXPECT_FALSE(opaque.HasAlphaPlane());
}

TEST(IcoRead, SizeAndBitCountRules)
{
    struct Case {
        const char* name;
        uint8_t entryWidth, entryHeight, colorCount;
        uint16_t entryBits;
        int32_t headerWidth, headerHeight;
        uint16_t headerBits;
        int width, height, bitsPerSample, samplesPerPixel;
        bool aborted;
    };
    // In the first case the entry's 0 x 0 stands for 256 and the header's 512 counts both row
    // sets, giving 256 x 256 at 8 bits x 4 samples for 32 bits.
    const Case cases[] = {
        {"entry 0 x 0 with a 256 x 512 header is 256 x 256", 0, 0, 0, 32, 256, 512, 32, 256, 256, 8, 4, false},
        {"entry width differs: the header decides", 16, 16, 0, 24, 32, 64, 24, 32, 32, 8, 3, false},
        {"a header of 2048 and more leaves the entry's size", 16, 16, 0, 24, 4096, 8192, 24, 16, 16, 8, 3, false},
        {"header bit count 0: the entry's", 2, 2, 0, 24, 2, 4, 0, 2, 2, 8, 3, false},
        {"header bit count wins over the entry's", 2, 2, 0, 24, 2, 4, 32, 2, 2, 8, 4, false},
        {"both 0: from the colour count", 2, 2, 16, 0, 2, 4, 0, 2, 2, 4, 1, false},
        {"colour count 2 gives 1 bit", 2, 2, 2, 0, 2, 4, 0, 2, 2, 1, 1, false},
        {"no way to know the bit count", 2, 2, 0, 0, 2, 4, 0, 2, 2, 8, 3, true},
        {"bit count 16 is not an icon depth", 2, 2, 0, 0, 2, 4, 16, 2, 2, 8, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DibSpec s;
        // Only the header values vary; the data holds a 2 x 2 image, which is enough because the
        // read below asks for parameters only.
        s.bits = c.headerBits, s.headerWidth = c.headerWidth, s.headerHeight = c.headerHeight;
        s.width = 2, s.height = 2;
        // 256 entries are 1024 bytes, so no header depth in the table runs out of palette bytes.
        s.palette.assign(256, Rgb8(1, 1, 1));  // enough bytes for any palette the header asks for
        EntrySpec e;
        e.width = c.entryWidth, e.height = c.entryHeight, e.colorCount = c.colorCount, e.bitCount = c.entryBits;
        e.data = BuildDib(s);
        TIEBitmap bmp;
        TIOParamsVals params;
        // Parameters only: the fourth argument is true, so the bitmap must stay empty.
        EXPECT_EQ(ReadIco(BuildIcon({e}), bmp, params, true), c.aborted);
        if (c.aborted)
            continue;
        EXPECT_EQ(params.Width, c.width);
        EXPECT_EQ(params.Height, c.height);
        EXPECT_EQ(params.BitsPerSample, c.bitsPerSample);
        EXPECT_EQ(params.SamplesPerPixel, c.samplesPerPixel);
        EXPECT_EQ(bmp.PixelFormat(), TIEPixelFormat::Empty);  // parameters only
    }

    // The 256 x 256 case with its pixels.
    DibSpec big;
    // Here the pixel data really is 256 x 256 at 24 bits, and the header keeps the doubled height
    // of 512.
    big.width = 256, big.height = 256, big.bits = 24;
    big.pixels.assign(256 * 256, 0x336699);
    EntrySpec e = Entry(big);
    e.width = e.height = 0;
    TIEBitmap bmp;
    TIOParamsVals params;
    ASSERT_FALSE(ReadIco(BuildIcon({e}), bmp, params));
    EXPECT_EQ(bmp.Width(), 256);
    EXPECT_EQ(bmp.Height(), 256);
    EXPECT_EQ(RgbText(bmp.PixelRgb(255, 255)), RgbText(Rgb8(0x33, 0x66, 0x99)));
    EXPECT_EQ(params.IcoSizes[0].Width, 256);  // 0 in the directory
}

TEST(IcoRead, ImageIndexAndSizeList)
{
    std::vector<EntrySpec> entries;
    const int sizes[] = {4, 3, 2};
    const uint16_t bits[] = {8, 4, 24};
    for (int i = 0; i < 3; ++i) {
        DibSpec s;
        s.width = s.height = sizes[i], s.bits = bits[i];
        // The table repeats one colour and the pixels are left empty, so every pixel shows entry
        // 0, red i * 50.
        if (bits[i] <= 8)
            s.palette.assign(size_t(1) << bits[i], Rgb8(uint8_t(i * 50), 0, 0));
        else
            s.pixels.assign(size_t(sizes[i] * sizes[i]), 0x0000FF);
        // Only the 24-bit entry states its bit count in the directory; the palette entries rely on
        // their colour count (16, or 255 for 8 bits).
        entries.push_back(Entry(s, bits[i] > 8 ? bits[i] : 0));
    }
    const Bytes ico = BuildIcon(entries);
    for (int index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        TIEBitmap bmp;
        TIOParamsVals params;
        params.IcoImageIndex = index;
        ASSERT_FALSE(ReadIco(ico, bmp, params));
        EXPECT_EQ(bmp.Width(), sizes[index]);
        // Index 2 is the blue 24-bit image; index 1 is red 50.
        EXPECT_EQ(RgbText(bmp.PixelRgb(0, 0)), RgbText(index == 2 ? Rgb8(0, 0, 255) : Rgb8(uint8_t(index * 50), 0, 0)));
        // The list: bit count from the field, else from the colour count (255 means 8 bits).
        EXPECT_EQ(params.IcoSizes[0].Width, 4);
        EXPECT_EQ(params.IcoSizes[1].Height, 3);
        EXPECT_EQ(params.IcoSizes[2].Width, 2);
        // Slot 3 stays zero because the file has only three entries.
        EXPECT_EQ(params.IcoSizes[3].Width, 0);
        EXPECT_EQ(params.IcoBitCounts[0], 8);
        EXPECT_EQ(params.IcoBitCounts[1], 4);
        EXPECT_EQ(params.IcoBitCounts[2], 24);
        EXPECT_EQ(params.IcoBitCounts[3], 0);
    }

    // Without an index, the largest entry is read, wherever it stands.
    {
        TIEBitmap bmp;
        TIOParamsVals params;
        // The 4 x 4 image stands second in this directory.
        ASSERT_FALSE(ReadIco(BuildIcon({ entries[2], entries[0], entries[1] }), bmp, params));
        EXPECT_EQ(bmp.Width(), 4);
    }

    // An index past the directory loads nothing and is no error.
    for (const int index : {3, -2}) {
        TIEBitmap bmp;
        ASSERT_TRUE(bmp.Allocate(5, 5, TIEPixelFormat::Gray8));
        TIOParamsVals params;
        params.IcoImageIndex = index;
        EXPECT_FALSE(ReadIco(ico, bmp, params)) << index;
        EXPECT_EQ(bmp.Width(), 5);
        EXPECT_EQ(bmp.PixelFormat(), TIEPixelFormat::Gray8);
    }
}

// Cursors keep the hot spot where icons keep planes and bit count.
TEST(CurRead, HotSpotFieldsAreNotBitCounts)
{
    DibSpec s;
    // Every pixel takes entry 1, which is the only entry not (9, 9, 9).
    s.width = 2, s.height = 2, s.bits = 4, s.palette.assign(16, Rgb8(9, 9, 9)), s.pixels = {1, 1, 1, 1};
    s.palette[1] = Rgb8(1, 2, 3);
    EntrySpec e = Entry(s);
    // Read as an icon entry these would say 5 planes and 32 bits; a cursor reader must not use
    // them as a depth.
    e.planes = 5, e.bitCount = 32;  // hot spot (5, 32)
    e.colorCount = 16;
    Put16(e.data, 14, 0);  // no bit count in the header either: the colour count decides
    // Type 2 marks a cursor file.
    const Bytes cur = BuildIcon({e}, 2);
    TIEBitmap bmp;
    TIOParamsVals params;
    ASSERT_FALSE(ReadIco(cur, bmp, params, false, true));
    EXPECT_EQ(params.BitsPerSample, 4);
    EXPECT_EQ(params.IcoBitCounts[0], 4);
    EXPECT_EQ(RgbText(bmp.PixelRgb(1, 1)), RgbText(Rgb8(1, 2, 3)));
    // The icon reader follows the file's type word too: a cursor named ".ico" reads the same.
    TIEBitmap same;
    TIOParamsVals p2;
    // The icon reader is called on the same bytes and must reach the same pixels.
    ASSERT_FALSE(ReadIco(cur, same, p2));
    EXPECT_EQ(ComparePixels(bmp, same), "");
}

TEST(IcoRead, BrokenFilesSetTheAbortFlag)
{
    DibSpec base;
    base.width = 4, base.height = 2, base.bits = 8, base.palette.assign(256, Rgb8(1, 2, 3));
    base.pixels = {1, 2, 3, 4, 5, 6, 7, 8};
    // The directory record is at 6 and the header at 22; pixels start after 40 header bytes and
    // 1024 palette bytes, and the mask follows two 4-byte colour rows.
    const size_t entry = 6, dib = 22, pixels = 22 + 40 + 1024, mask = pixels + 8;
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        bool aborted;
    };
    // In the "palette cut short" case, 500 bytes cover only 125 of the 256 entries; "colour rows
    // cut short" keeps one row and one byte; "AND rows cut short" keeps one of two mask rows.
    const Case cases[] = {
        {"valid", [](Bytes&) {}, false},
        {"count 0", [](Bytes& b) { Put16(b, 4, 0); }, true},
        {"reserved word not 0", [](Bytes& b) { Put16(b, 0, 7); }, true},
        {"type 3", [](Bytes& b) { Put16(b, 2, 3); }, true},
        {"directory cut short", [](Bytes& b) { b.resize(15); }, true},
        {"image offset past the end", [=](Bytes& b) { Put32(b, entry + 12, uint32_t(b.size())); }, true},
        {"image offset far past the end", [=](Bytes& b) { Put32(b, entry + 12, 0xFFFFFFF0); }, true},
        {"bytes in the image far past the end are not needed", [=](Bytes& b) { Put32(b, entry + 8, 0xFFFFFFF0); },
         false},
        {"header shorter than 40 bytes", [=](Bytes& b) { Put32(b, dib, 12); }, true},
        {"header size past the end", [=](Bytes& b) { Put32(b, dib, 0x7FFFFFFF); }, true},
        {"negative header width", [=](Bytes& b) { Put32(b, dib + 4, uint32_t(-4)); }, true},
        {"negative header height", [=](Bytes& b) { Put32(b, dib + 8, uint32_t(-4)); }, true},
        {"run-length compression", [=](Bytes& b) { Put32(b, dib + 16, 1); }, true},
        {"palette cut short", [=](Bytes& b) { b.resize(dib + 40 + 500); }, true},
        {"colour rows cut short", [=](Bytes& b) { b.resize(pixels + 5); }, true},
        {"AND rows cut short", [=](Bytes& b) { b.resize(mask + 4); }, true},
        {"huge declared size in a few bytes is refused before allocation",
         [=](Bytes& b) { b[entry] = b[entry + 1] = 0, Put32(b, dib + 4, 60000), Put32(b, dib + 8, 120000); }, true},
        {"a huge width with a tiny entry is refused too",
         [=](Bytes& b) { Put32(b, dib + 4, 0x7FFFFFFF), Put32(b, dib + 8, 0x7FFFFFFE); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = BuildIcon({Entry(base)});
        // The mask is two 4-byte rows, so the file ends 8 bytes after the mask starts.
        ASSERT_EQ(bytes.size(), mask + 8);
        c.change(bytes);
        TIEBitmap bmp;
        TIOParamsVals params;
        EXPECT_EQ(ReadIco(bytes, bmp, params), c.aborted);
        // Only the two "huge" cases check that nothing was allocated: an entry of 0 with a
        // 60000-wide header claims 60000 x 60000 pixels from a file of about a thousand bytes.
        if (std::string(c.name).find("huge") != std::string::npos) {
            EXPECT_EQ(bmp.ByteSize(), 0);
        }
    }
}

TEST(IcoRead, MaskMayBeMissingWhereItIsNotUsed)
{
    for (const uint16_t bits : {24, 32}) {
        DibSpec s;
        // With no AND rows the data ends after the colour rows; at 24 bits BuildDib drops the 0xFF
        // top byte of each value.
        s.bits = bits, s.pixels = {0xFF102030, 0xFF405060, 0xFF708090, 0xFFA0B0C0}, s.withMask = false;
        TIEBitmap bmp;
        TIOParamsVals params;
        EXPECT_FALSE(ReadIco(BuildIcon({Entry(s)}), bmp, params)) << bits;
        EXPECT_EQ(RgbText(bmp.PixelRgb(1, 0)), RgbText(Rgb8(0x40, 0x50, 0x60)));
    }
}

TEST(IcoRead, ShortColourTable)
{
    // A 4-bit image with 3 colours in its table: the pixels follow the third entry.
    DibSpec s;
    // clrUsed 3 puts only 12 palette bytes before the pixels, so the pixel data must be found
    // after the third entry, not the sixteenth.
    s.width = 2, s.height = 1, s.bits = 4, s.clrUsed = 3, s.pixels = {2, 1};
    s.palette = {Rgb8(1, 1, 1), Rgb8(2, 2, 2), Rgb8(3, 3, 3)};
    TIEBitmap bmp;
    TIOParamsVals params;
    ASSERT_FALSE(ReadIco(BuildIcon({Entry(s)}), bmp, params));
    EXPECT_EQ(RgbText(bmp.PixelRgb(0, 0)), RgbText(Rgb8(3, 3, 3)));
    EXPECT_EQ(RgbText(bmp.PixelRgb(1, 0)), RgbText(Rgb8(2, 2, 2)));
    // The reported table size follows the depth, 16 for 4 bits, not clrUsed.
    EXPECT_EQ(params.ColorMapCount(), 16);
}

TEST(IcoRead, PlainBitmapNamedIco)
{
    TIEBitmap img;
    MakeTestImage(img, 9, 5);
    TIOParamsVals wp;
    bool aborted = false;
    // A whole BMP file, with its file header, is written by the BMP codec.
    const Bytes bmpFile
        = WriteToBytes(aborted, [&](TIEStream& s, TProgressRec& p) { BMPWriteStream(s, img, wp, p); });
    ASSERT_FALSE(aborted);

    TIEBitmap bmp;
    TIOParamsVals params;
    // The icon reader is given a BMP file directly; the dispatcher is then given the same bytes
    // behind an .ico name.
    ASSERT_FALSE(ReadIco(bmpFile, bmp, params));
    EXPECT_EQ(ComparePixels(bmp, img), "");

    TempDir dir;
    WriteFileBytes(dir.File("really-a-bitmap.ico"), bmpFile);
    TIEBitmap loaded;
    TImageIO io(&loaded);
    io.LoadImage(dir.File("really-a-bitmap.ico"));
    EXPECT_FALSE(io.AbortFlag);
    EXPECT_EQ(ComparePixels(loaded, img), "");
}

// Every file is cut at every length: the reader ends cleanly and reports every cut that loses data
// it uses (a 24- or 32-bit image does not use its AND rows).
TEST(IcoRead, TruncationSweep)
{
    struct File {
        std::string name;
        Bytes bytes;
        size_t needed;
    };
    std::vector<File> files;
    for (const uint16_t bits : {1, 4, 8, 24, 32}) {
        DibSpec s;
        // Width 8 keeps every depth's rows and mask rows aligned; values i * 0x01030507 are cut to
        // the depth's bits, and every third pixel is masked.
        s.width = 8, s.height = 5, s.bits = bits;
        if (bits <= 8)
            s.palette.assign(size_t(1) << bits, Rgb8(1, 2, 3));
        for (int i = 0; i < 40; ++i) {
            s.pixels.push_back(uint32_t(i * 0x01030507));
            s.andBits.push_back(i % 3 == 0);
        }
        const Bytes ico = BuildIcon({Entry(s)});
        // At 24 and 32 bits the 20 AND bytes (5 rows of 4) are not used, so cuts inside them need
        // not fail.
        files.push_back({std::to_string(bits) + " bits", ico, bits <= 8 ? ico.size() : ico.size() - 5 * 4});
    }
    {
        TIEBitmap img;
        MakeTestImage(img, 20, 20);
        TIOParamsVals params;
        SetSizes(params, {{20, 32}, {7, 8}, {3, 1}});
        bool aborted = false;
        const Bytes ico = WriteIco(img, params, aborted);
        ASSERT_FALSE(aborted);
        // The first image is 32 bits: its data ends with its colour rows.
        files.push_back({"written by us, three images, the first read", ico, Get32(ico, 6 + 12) + 40 + 20 * 20 * 4});
    }
    const auto read = [](const Bytes& b) {
        TIEBitmap bmp;
        TIOParamsVals params;
        return ReadIco(b, bmp, params);
    };
    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        ASSERT_FALSE(read(f.bytes));
        // For each cut it is handed, the callback loads the bytes through the ICO row and reports
        // whether the load failed; the reason must never be the generic "cannot read the image
        // data".
        ExpectCutsAbort(f.bytes, f.needed, [](const Bytes& cut) {
            const TIEStatus status = test::LoadStatus(ioICO, cut);
            EXPECT_NE(status.Reason, "cannot read the image data") << "cut at " << cut.size();
            return !status.Ok();
        });
    }
}

TEST(IcoRead, FailuresSayWhy)
{
    // Builds a 4 x 4 24-bit icon and lets each case alter the spec before the bytes are made.
    const auto ico = [](auto set) {
        DibSpec s;
        s.width = 4, s.height = 4, s.bits = 24;
        s.pixels.assign(16, 0x405060);
        set(s);
        return BuildIcon({ Entry(s) });
    };
    const Bytes good = ico([](DibSpec&) {});
    Bytes notIcon = good;
    Put16(notIcon, 2, 5); // type 5: neither icon nor cursor
    // Both cut cases keep the 22-byte directory intact or not: 10 bytes stop inside it, while 22
    // bytes keep it but no image. "rows cut" keeps the header and 20 bytes, one whole 12-byte row
    // and part of the next.
    const std::vector<test::TFailureCase> cases = {
        { "type 5", notIcon, TIEFailure::NotThisFormat, "bad signature" },
        { "no images", BuildIcon({}), TIEFailure::Corrupt, "no images" },
        { "directory cut", Bytes(good.begin(), good.begin() + 10), TIEFailure::Truncated, "directory" },
        { "image missing", Bytes(good.begin(), good.begin() + 22), TIEFailure::Truncated, "image 0" },
        { "16 bits", ico([](DibSpec& s) { s.bits = 16, s.pixels.clear(); }), TIEFailure::Unsupported, "16 bits" },
        { "compression 1", ico([](DibSpec& s) { s.compression = 1; }), TIEFailure::Unsupported, "compression 1" },
        { "rows cut", Bytes(good.begin(), good.begin() + 22 + 40 + 20), TIEFailure::Truncated, "1 of 4 rows" },
    };
    test::ExpectFailures(ioICO, cases);
}

TEST(IcoRead, PngEntryGoesThroughThePngReader)
{
    REQUIRE_PEERS("convert");
    TempDir dir;
    TIEBitmap img;
    MakeTestImage(img, 40, 30);
    TImageIO w(&img);
    w.SaveBmp(dir.File("src.bmp"));
    const std::string png = dir.File("src.png");
    ASSERT_EQ(test::Run(PeerTool("convert") + " " + Quote(dir.File("src.bmp")) + " " + Quote("png:" + png)), 0);
    EntrySpec e;
    e.width = 40, e.height = 30, e.bitCount = 32;
    // A PNG file stands as the entry's whole data, with no bitmap header.
    e.data = ReadFileBytes(png);
    const Bytes ico = BuildIcon({e});

    TIEBitmap bmp;
    TIOParamsVals params;
    const bool aborted = ReadIco(ico, bmp, params);
    const TIEFileFormatInfo* row = IEFileFormatGetInfo(ioPNG);
    ASSERT_NE(row, nullptr);
    // When the format table has no PNG reader the entry cannot be decoded, and the test accepts
    // the abort.
    if (!row->ReadFunction) {
        EXPECT_TRUE(aborted);  // no PNG reader yet
        return;
    }
    ASSERT_FALSE(aborted);
    EXPECT_EQ(ComparePixels(bmp, img), "");
}

// What the stand-in PNG reader below was handed.
Bytes PngSeen;
int64_t PngStartPosition = -1;

// A stand-in for the PNG row's reader shows what an entry hands over: the entry's bytes as a
// stream of their own, starting at the signature.
TEST(IcoRead, PngEntryIsHandedToThePngRow)
{
    // The PNG row is patched in place; Restore puts the saved reader back on every exit, including
    // an early return from a failed ASSERT.
    auto* row = const_cast<TIEFileFormatInfo*>(IEFileFormatGetInfo(ioPNG));
    ASSERT_NE(row, nullptr);
    struct Restore {
        TIEFileFormatInfo* Row;
        TIEReadFunction Saved;
        ~Restore() { Row->ReadFunction = Saved; }
    } restore{row, row->ReadFunction};
    // Records where the stream starts and every byte it holds, then sets a width of 7 and
    // allocates pixels only when they are asked for.
    row->ReadFunction = [](TIEStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec&, bool paramsOnly) {
        PngStartPosition = s.Position();
        // Negative sizes or read counts clamp to 0, so a failed read leaves PngSeen empty.
        PngSeen.assign(size_t(std::max<int64_t>(s.Size(), 0)), 0);
        PngSeen.resize(size_t(std::max<int64_t>(s.Read(PngSeen.data(), s.Size()), 0)));
        p.Width = 7;
        if (!paramsOnly)
            b.Allocate(7, 5, TIEPixelFormat::Rgb24);
    };
    const Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3, 4, 5};
    DibSpec s;
    s.bits = 24;
    EntrySpec pngEntry;
    pngEntry.width = pngEntry.height = 0, pngEntry.bitCount = 32;
    pngEntry.data = png;
    // The first entry is an ordinary bitmap, so index 1 must reach the PNG entry through the
    // directory.
    const Bytes ico = BuildIcon({Entry(s), pngEntry});
    for (const bool paramsOnly : {false, true}) {
        SCOPED_TRACE(paramsOnly ? "parameters only" : "pixels");
        PngSeen.clear();
        PngStartPosition = -1;
        TIEBitmap bmp;
        TIOParamsVals params;
        params.IcoImageIndex = 1;
        ASSERT_FALSE(ReadIco(ico, bmp, params, paramsOnly));
        // Position 0 and equal bytes show the entry was cut out as a stream of its own, not handed
        // over at its offset in the file.
        EXPECT_EQ(PngStartPosition, 0);
        EXPECT_EQ(PngSeen, png);
        EXPECT_EQ(params.Width, 7);
        EXPECT_EQ(bmp.Width(), paramsOnly ? 0 : 7);
        EXPECT_EQ(params.IcoSizes[1].Width, 256);
        EXPECT_EQ(params.IcoBitCounts[1], 32);
    }
    // Without a PNG reader such an entry cannot be read.
    row->ReadFunction = nullptr;
    TIEBitmap bmp;
    TIOParamsVals params;
    params.IcoImageIndex = 1;
    EXPECT_TRUE(ReadIco(ico, bmp, params));
}

// ---------------------------------------------------------------------------------------------
// Reader: ImageMagick's icons

// One icon file per recipe, several sizes; the depths ImageMagick chose must cover 1, 4, 8 and 32
// bits and PNG entries.
TEST(IcoPeer, ImageMagickIconsReadPixelExact)
{
    REQUIRE_PEERS("convert");
    TempDir dir;
    TIEBitmap img;
    MakeTestImage(img, 64, 64, 5);
    TImageIO w(&img);
    w.SaveBmp(dir.File("src.bmp"));
    const std::string convert = PeerTool("convert");
    const std::string src = Quote(dir.File("src.bmp"));
    // Two clones resized to 32 and 16, where "!" forces the exact size, so every recipe gives
    // three images; the parentheses are escaped for the shell.
    const std::string smaller = " \\( -clone 0 -resize 32x32! \\) \\( -clone 0 -resize 16x16! \\) ";
    struct Recipe {
        const char* name;
        std::string args;
    };
    const Recipe recipes[] = {
        {"256 colours", src + smaller + "-colors 200"},
        {"16 colours", src + smaller + "-colors 16"},
        {"two colours", src + smaller + "-colors 2"},
        {"bilevel", src + smaller + "-type bilevel"},
        {"true colour with alpha",
         src + " \\( -size 64x64 gradient:black-white \\) -alpha off -compose CopyOpacity -composite "
               "-define icon:auto-resize=64,32,16"},
        {"256 x 256 bitmap, its entry size 0", src + " -define icon:auto-resize=256,48,24"},
        {"256 x 256 as PNG beside bitmaps", src + " -define icon:auto-resize=256,48,24 -compress zip"},
    };
    std::set<int> depths;
    for (const Recipe& r : recipes) {
        SCOPED_TRACE(r.name);
        const std::string ico = dir.File("im.ico");
        ASSERT_EQ(test::Run(convert + " " + r.args + " " + Quote(ico)), 0);
        const Bytes bytes = ReadFileBytes(ico);
        // 0 marks a PNG entry, so the collected set can show whether PNG entries occurred.
        const std::vector<int> bits = HeaderBits(bytes);
        ASSERT_EQ(bits.size(), 3u);
        for (int index = 0; index < 3; ++index) {
            SCOPED_TRACE("image " + std::to_string(index) + ", " + std::to_string(bits[size_t(index)]) + " bits");
            depths.insert(bits[size_t(index)]);
            TIEBitmap bmp;
            TIOParamsVals params;
            params.IcoImageIndex = index;
            ASSERT_FALSE(ReadIco(bytes, bmp, params));
            int mw = 0, mh = 0;
            Bytes rgb;
            ASSERT_TRUE(MagickFrameRgb(ico, index, mw, mh, rgb));
            EXPECT_EQ(ComparePixels(bmp, mw, mh, rgb), "");
            Bytes alpha;
            ASSERT_TRUE(MagickAlpha(ico, mw, mh, alpha, index));
            EXPECT_EQ(CompareAlpha(bmp, alpha), "");
        }
    }
    // Across all recipes the depths must cover exactly PNG, 1, 4, 8 and 32 bits.
    EXPECT_EQ(depths, (std::set<int>{0, 1, 4, 8, 32}));
}

// ImageMagick writes no 24-bit icons: one is made of its 24-bit bitmap, with a mask that must not
// change the pixels.
TEST(IcoPeer, TwentyFourBitIconFromAnImageMagickBitmap)
{
    REQUIRE_PEERS("convert");
    TempDir dir;
    TIEBitmap img;
    MakeTestImage(img, 37, 21, 9);
    TImageIO w(&img);
    w.SaveBmp(dir.File("src.bmp"));
    const std::string bmp3 = dir.File("im.bmp");
    // The "bmp3:" prefix asks for the 40-byte header layout that an icon entry uses.
    ASSERT_EQ(test::Run(PeerTool("convert") + " " + Quote(dir.File("src.bmp")) + " -type truecolor " + Quote("bmp3:" + bmp3)),
              0);
    const Bytes bmpFile = ReadFileBytes(bmp3);
    // The file header is 14 bytes, so the bit count sits at 14 + 14 = 28 and the pixel offset at
    // 10.
    ASSERT_EQ(Get16(bmpFile, 28), 24u);
    const size_t pixelOffset = Get32(bmpFile, 10);
    Bytes dib(bmpFile.begin() + 14, bmpFile.begin() + 14 + 40);
    // The height is doubled for the icon's layout and colours-used is cleared.
    Put32(dib, 8, 2 * 21);
    Put32(dib, 32, 0);
    dib.insert(dib.end(), bmpFile.begin() + std::ptrdiff_t(pixelOffset),
               bmpFile.begin() + std::ptrdiff_t(pixelOffset + 21 * ((37 * 3 + 3) / 4 * 4)));
    // 21 mask rows of 8 bytes each ((37 + 31) / 32 * 4), all zero, so every pixel stays opaque.
    dib.insert(dib.end(), 21 * 8, 0x00);
    EntrySpec e;
    e.width = 37, e.height = 21, e.bitCount = 24;
    e.data = dib;
    const std::string ico = dir.File("im24.ico");
    WriteFileBytes(ico, BuildIcon({e}));

    TIEBitmap bmp;
    TIOParamsVals params;
    ASSERT_FALSE(ReadIco(ReadFileBytes(ico), bmp, params));
    int mw = 0, mh = 0;
    Bytes rgb;
    ASSERT_TRUE(MagickFrameRgb(ico, 0, mw, mh, rgb));
    EXPECT_EQ(ComparePixels(bmp, mw, mh, rgb), "");
    EXPECT_EQ(ComparePixels(bmp, img), "");
}

// Empty when the opaque pixels of a buffer match RGB bytes (red first, rows top to bottom); under
// transparent pixels each decoder shows a colour of its own.
std::string CompareOpaquePixels(TIEBitmap& bmp, int w, int h, const Bytes& rgb)
{
    // A size mismatch is reported first, because the pixel loop indexes rgb with the given width.
    if (bmp.Width() != w || bmp.Height() != h)
        return "size " + std::to_string(bmp.Width()) + "x" + std::to_string(bmp.Height()) + " vs " + std::to_string(w)
            + "x" + std::to_string(h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // rgb holds 3 bytes per pixel, rows top to bottom.
            const uint8_t* q = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
            if (PixelAlpha(bmp, x, y) == 255 && !(bmp.PixelRgb(x, y) == Rgb8(q[0], q[1], q[2])))
                return "pixel (" + std::to_string(x) + "," + std::to_string(y) + "): " + RgbText(bmp.PixelRgb(x, y))
                    + " vs " + RgbText(Rgb8(q[0], q[1], q[2]));
        }
    return {};
}

// Hand-made icons with an AND mask at each depth that uses it: ImageMagick and we agree on the
// transparency and on the opaque pixels.
TEST(IcoPeer, AndMaskMatchesImageMagick)
{
    REQUIRE_PEERS("convert");
    for (const uint16_t bits : { 1, 4, 8, 24 }) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        DibSpec s;
        // Width 13 makes every depth pad its colour rows and its 4-byte mask rows.
        s.width = 13, s.height = 7, s.bits = bits;
        if (bits <= 8)
            for (int i = 0; i < 1 << bits; ++i)
                s.palette.push_back(Rgb8(uint8_t(i * 40 + 7), uint8_t(i * 3), uint8_t(255 - i * 7)));
        for (int i = 0; i < 13 * 7; ++i) {
            // Palette depths use index (i * 37) mod 2 to the power of the depth; 24 bits uses
            // 0x204060 plus i * 0x030507.
            s.pixels.push_back(bits == 24 ? uint32_t(i) * 0x030507 + 0x204060 : uint32_t((i * 37) % (1 << bits)));
            // (i * 5) % 7 < 2 masks about two pixels in seven.
            s.andBits.push_back((i * 5) % 7 < 2);
        }
        TempDir dir;
        const std::string ico = dir.File("masked.ico");
        WriteFileBytes(ico, BuildIcon({ Entry(s, bits) }));
        TIEBitmap bmp;
        TIOParamsVals params;
        ASSERT_FALSE(ReadIco(ReadFileBytes(ico), bmp, params));
        ASSERT_TRUE(bmp.HasAlphaPlane());
        int mw = 0, mh = 0;
        Bytes rgb;
        ASSERT_TRUE(MagickFrameRgb(ico, 0, mw, mh, rgb));
        EXPECT_EQ(CompareOpaquePixels(bmp, mw, mh, rgb), "");
        EXPECT_EQ(CompareAlphaWithMagick(bmp, ico), "");
    }
}

// Writers that do not follow the doubled height: the image comes out at its own size.
TEST(IcoRead, HeightsThatAreNotDoubled)
{
    struct Case {
        const char* name;
        uint8_t entryHeight;
        int32_t headerHeight;
        bool withMask;
        bool magickJudge; // ImageMagick shows it so too
    };
    // In the first case both the directory and the header say 14, so the image itself has 7 rows;
    // in the next two, the header's 7 counts only the colour rows.
    const Case cases[] = {
        { "the directory holds the doubled height", 14, 14, true, true },
        // ImageMagick halves the header's height here, taking colour rows for the mask.
        { "the header holds the image height, the AND rows follow", 7, 7, true, false },
        { "the header holds the image height and the AND rows are left out", 7, 7, false, false },
        { "the usual layout", 7, 14, true, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DibSpec s;
        s.width = 5, s.height = 7, s.bits = 24, s.headerHeight = c.headerHeight, s.withMask = c.withMask;
        for (int i = 0; i < 5 * 7; ++i) {
            s.pixels.push_back(uint32_t(i) * 0x070503 + 0x102030);
            s.andBits.push_back(i % 4 == 1);
        }
        EntrySpec e = Entry(s, 24);
        e.height = c.entryHeight;
        TempDir dir;
        const std::string ico = dir.File("h.ico");
        WriteFileBytes(ico, BuildIcon({ e }));
        TIEBitmap bmp;
        TIOParamsVals params;
        ASSERT_FALSE(ReadIco(ReadFileBytes(ico), bmp, params));
        ASSERT_EQ(bmp.Width(), 5);
        ASSERT_EQ(bmp.Height(), 7);
        for (int y = 0; y < 7; ++y) // the whole picture, its mask applied where there is one
            for (int x = 0; x < 5; ++x) {
                const size_t i = size_t(y * 5 + x);
                // Without AND rows nothing is transparent, even though andBits was filled.
                const bool clear = c.withMask && s.andBits[i];
                EXPECT_EQ(PixelAlpha(bmp, x, y), clear ? 0 : 255) << x << "," << y;
                if (!clear) {
                    EXPECT_EQ(RgbText(bmp.PixelRgb(x, y)),
                        RgbText(Rgb8(uint8_t(s.pixels[i] >> 16), uint8_t(s.pixels[i] >> 8), uint8_t(s.pixels[i]))))
                        << x << "," << y;
                }
            }
        // ImageMagick judges only when convert is available and the case says it reads the layout
        // the same way.
        if (c.magickJudge && !PeerTool("convert").empty()) {
            int mw = 0, mh = 0;
            Bytes rgb;
            ASSERT_TRUE(MagickFrameRgb(ico, 0, mw, mh, rgb));
            EXPECT_EQ(CompareOpaquePixels(bmp, mw, mh, rgb), "");
        }
    }
}

TEST(CurPeer, CursorMadeFromAnImageMagickIcon)
{
    REQUIRE_PEERS("convert");
    TempDir dir;
    TIEBitmap img;
    MakeTestImage(img, 32, 32, 4);
    TImageIO w(&img);
    w.SaveBmp(dir.File("src.bmp"));
    const std::string ico = dir.File("im.ico");
    // Two images, 32 and 16 pixels wide, reduced to 100 colours.
    ASSERT_EQ(test::Run(PeerTool("convert") + " " + Quote(dir.File("src.bmp")) + " \\( -clone 0 -resize 16x16! \\) -colors 100 " +
                  Quote(ico)),
              0);
    Bytes cur = ReadFileBytes(ico);
    // Type 2 turns the icon into a cursor; the image data is left as it was.
    Put16(cur, 2, 2);
    for (size_t i = 0; i < 2; ++i) {  // hot spots in place of planes and bit count
        // Hot spot (3, 30) takes the place of planes and bit count in each record.
        Put16(cur, 6 + 16 * i + 4, 3);
        Put16(cur, 6 + 16 * i + 6, 30);
    }
    const std::string curPath = dir.File("made.cur");
    WriteFileBytes(curPath, cur);
    for (int index = 0; index < 2; ++index) {
        SCOPED_TRACE(index);
        int mw = 0, mh = 0;
        Bytes rgb;
        // ImageMagick reads the original icon, whose pixels the cursor shares.
        ASSERT_TRUE(MagickFrameRgb(ico, index, mw, mh, rgb));
        TIEBitmap bmp;
        TIOParamsVals params;
        params.IcoImageIndex = index;
        ASSERT_FALSE(ReadIco(cur, bmp, params, false, true));
        EXPECT_EQ(ComparePixels(bmp, mw, mh, rgb), "");
    }

    // Through the dispatcher: by extension, by content, and named as an icon.
    TIEBitmap byExt, byContent, misnamed;
    TImageIO io1(&byExt);
    io1.LoadImage(curPath);
    EXPECT_FALSE(io1.AbortFlag);
    EXPECT_EQ(io1.Params.FileType, ioCUR);
    TIEMemoryStream stream(cur.data(), int64_t(cur.size()));
    EXPECT_EQ(TImageIO::DetectStreamType(stream), ioCUR);
    TImageIO io2(&byContent);
    io2.LoadFromStreamAuto(stream);
    EXPECT_FALSE(io2.AbortFlag);
    WriteFileBytes(dir.File("cursor.ico"), cur);
    TImageIO io3(&misnamed);
    io3.LoadImage(dir.File("cursor.ico"));
    EXPECT_FALSE(io3.AbortFlag);
    // The file named .ico holding cursor bytes is still reported as ICO here, and it still loads.
    EXPECT_EQ(io3.DetectFileType(dir.File("cursor.ico"), true), ioICO);
    EXPECT_EQ(ComparePixels(byExt, byContent), "");
    EXPECT_EQ(ComparePixels(byExt, misnamed), "");
    // Without an index the largest image, 32 pixels wide, is read.
    EXPECT_EQ(byExt.Width(), 32);
}

// ---------------------------------------------------------------------------------------------
// Writer

TEST(IcoWrite, DirectoryAndHeaders)
{
    TIEBitmap img;
    MakeTestImage(img, 50, 40);
    TIOParamsVals params;
    // 300 and 72 dpi must reach every header as 11811 and 2835 pixels per metre.
    params.SetDpiX(300);
    params.SetDpiY(72);
    SetSizes(params, {{48, 32}, {32, 24}, {24, 8}, {16, 4}, {8, 1}, {256, 24}});
    bool aborted = false;
    const Bytes ico = WriteIco(img, params, aborted);
    ASSERT_FALSE(aborted);
    EXPECT_EQ(Get16(ico, 0), 0u);
    EXPECT_EQ(Get16(ico, 2), 1u);
    ASSERT_EQ(Get16(ico, 4), 6u);
    struct Expect {
        int size, bits;
        uint8_t colorCount;
        uint16_t planes, bitCount;
        uint32_t paletteEntries;
    };
    // Palette depths leave planes and bit count at 0 and give a colour count (255 for 8 bits,
    // because 256 does not fit a byte); 24 and 32 bits give 1 plane and their depth.
    const Expect expect[] = {
        {48, 32, 0, 1, 32, 0}, {32, 24, 0, 1, 24, 0}, {24, 8, 255, 0, 0, 256},
        {16, 4, 16, 0, 0, 16}, {8, 1, 2, 0, 0, 2},     {256, 24, 0, 1, 24, 0},
    };
    // The first image follows the 6-byte header and six 16-byte records, at 102.
    size_t next = 6 + 16 * 6;
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const Expect& x = expect[i];
        const size_t e = 6 + 16 * i;
        EXPECT_EQ(ico[e], uint8_t(x.size));  // 256 is stored as 0
        EXPECT_EQ(ico[e + 1], uint8_t(x.size));
        EXPECT_EQ(ico[e + 2], x.colorCount);
        EXPECT_EQ(ico[e + 3], 0);
        EXPECT_EQ(Get16(ico, e + 4), x.planes);
        EXPECT_EQ(Get16(ico, e + 6), x.bitCount);
        const uint32_t offset = Get32(ico, e + 12), bytes = Get32(ico, e + 8);
        EXPECT_EQ(offset, next);  // images follow each other
        const size_t rowLength = (size_t(x.size) * x.bits + 31) / 32 * 4;
        const size_t maskLength = (size_t(x.size) + 31) / 32 * 4;
        // For 16 pixels at 4 bits: 40 + 64 palette bytes + (8 + 4) * 16 = 296 bytes.
        EXPECT_EQ(bytes, 40 + 4 * x.paletteEntries + (rowLength + maskLength) * x.size);
        EXPECT_EQ(Get32(ico, offset), 40u);
        EXPECT_EQ(int(Get32(ico, offset + 4)), x.size);
        // The header height counts colour rows and AND rows, so it is twice the size.
        EXPECT_EQ(int(Get32(ico, offset + 8)), 2 * x.size);
        EXPECT_EQ(Get16(ico, offset + 12), 1u);
        EXPECT_EQ(int(Get16(ico, offset + 14)), x.bits);
        EXPECT_EQ(Get32(ico, offset + 16), 0u);
        EXPECT_EQ(Get32(ico, offset + 24), 11811u);
        EXPECT_EQ(Get32(ico, offset + 28), 2835u);
        next = offset + bytes;
    }
    EXPECT_EQ(next, ico.size());
    // Writing leaves the parameters with no colour map.
    EXPECT_EQ(params.ColorMapCount(), 0);
}

// The conversion run's icon: five 24-bit images and a zero pair.
// The sizes ImageMagick lists for an icon, "w,h;" each.
std::string IdentifiedSizes(const Bytes& ico)
{
    // The icon goes to a temporary file for identify, which prints "w,h;" for each image it finds.
    TempDir dir;
    WriteFileBytes(dir.File("run.ico"), ico);
    std::string out;
    EXPECT_EQ(test::Run(PeerTool("identify") + " -format '%w,%h;' " + Quote(dir.File("run.ico")), &out), 0);
    return out;
}

TEST(IcoWrite, TheRunsIcon)
{
    TIEBitmap img;
    MakeTestImage(img, 300, 200);
    TIOParamsVals params;
    SetSizes(params, {{255, 24}, {128, 24}, {64, 24}, {32, 24}, {16, 24}});
    // Slot 5 stays zero after SetSizes, so the list ends there and this slot is never written.
    params.IcoSizes[6] = TIcoSize{77, 77};  // after the zero pair: ignored
    // An alpha plane does not reach 24-bit images: their masks stay clear.
    img.AlphaPlane().FillRect(0, 0, 99, 99, 0);
    bool aborted = false;
    const Bytes ico = WriteIco(img, params, aborted);
    ASSERT_FALSE(aborted);
    ASSERT_EQ(Get16(ico, 4), 5u);
    const int sizes[] = {255, 128, 64, 32, 16};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(sizes[i]);
        const size_t e = 6 + 16 * i;
        // 255 is the largest size a directory byte holds as itself.
        EXPECT_EQ(ico[e], sizes[i]);
        EXPECT_EQ(ico[e + 1], sizes[i]);
        EXPECT_EQ(ico[e + 2], 0);
        EXPECT_EQ(Get16(ico, e + 4), 1u);
        EXPECT_EQ(Get16(ico, e + 6), 24u);
        const size_t offset = Get32(ico, e + 12);
        // A 255-pixel row is 765 bytes, padded to 768.
        const size_t rowLength = (size_t(sizes[i]) * 3 + 3) / 4 * 4;
        const size_t maskLength = (size_t(sizes[i]) + 31) / 32 * 4;
        const size_t maskStart = offset + 40 + rowLength * sizes[i];
        EXPECT_EQ(Get32(ico, e + 8), 40 + (rowLength + maskLength) * sizes[i]);
        // Every mask byte of every image must be zero, despite the transparent block in the
        // source.
        EXPECT_TRUE(std::all_of(ico.begin() + std::ptrdiff_t(maskStart),
                                ico.begin() + std::ptrdiff_t(maskStart + maskLength * sizes[i]),
                                [](uint8_t v) { return v == 0; }));
    }
    // The caller's buffer keeps its transparent pixels' colours.
    TIEBitmap fresh;
    // The source keeps its own colours after writing, and its alpha plane keeps its zeros.
    MakeTestImage(fresh, 300, 200);
    EXPECT_EQ(ComparePixels(img, fresh), "");
    EXPECT_EQ(PixelAlpha(img, 5, 5), 0);

    if (!PeerTool("identify").empty()) {

        EXPECT_EQ(IdentifiedSizes(ico), "255,255;128,128;64,64;32,32;16,16;");

    }
}

// The run's icon: the sizes its declaration ticks at first, largest first, the 256 one as a PNG with
// the picture's transparency, as ImageMagick lists and reads them.
TEST(IcoWrite, TheRunsDefaultSizes)
{
    // Each key of the "ico" output format takes its default, and Prepare turns them into the
    // writer's parameters.
    const TIEOutputFormat* format = IEOutputFormatNamed("ico");
    ASSERT_NE(format, nullptr);
    TFormatValues values;
    for (const TFormatKey& key : format->Keys)
        values.Set(key.Name, key.Default);
    TIEBitmap img;
    MakeTestImage(img, 300, 200);
    img.AlphaPlane().FillRect(0, 0, 99, 99, 0);
    TIOParamsVals params;
    TImageProc proc(&img);
    format->Prepare(values, TColorMode::TrueColor, proc, params);
    bool aborted = false;
    const Bytes ico = WriteIco(img, params, aborted);
    ASSERT_FALSE(aborted);
    ASSERT_EQ(Get16(ico, 4), 6u);
    // The first entry's data must start with the PNG signature.
    const size_t png = Get32(ico, 6 + 12);
    ASSERT_LT(png + 8, ico.size());
    EXPECT_EQ(Bytes(ico.begin() + std::ptrdiff_t(png), ico.begin() + std::ptrdiff_t(png + 4)), (Bytes { 0x89, 'P', 'N', 'G' }));
    TIEBitmap back;
    TIOParamsVals readParams;
    ASSERT_FALSE(ReadIco(ico, back, readParams));
    EXPECT_EQ(back.Width(), 256);
    // (5, 5) lies inside the transparent block; (250, 250) lies outside it.
    EXPECT_EQ(PixelAlpha(back, 5, 5), 0);
    EXPECT_EQ(PixelAlpha(back, 250, 250), 255);

    if (!PeerTool("identify").empty()) {

        EXPECT_EQ(IdentifiedSizes(ico), "256,256;64,64;48,48;32,32;24,24;16,16;");

    }
}

TEST(IcoWrite, DepthRules)
{
    struct Case {
        const char* name;
        int32_t bitCount;
        int bitsPerSample, samplesPerPixel;
        bool bwBuffer;
        int bits;
    };
    const Case cases[] = {
        {"2 is written as 24", 2, 8, 3, false, 24},
        {"3 is written as 24", 3, 8, 3, false, 24},
        {"16 is written as 24", 16, 8, 3, false, 24},
        {"0 follows 8 bits x 3 samples", 0, 8, 3, false, 24},
        {"0 follows 8 bits x 4 samples", 0, 8, 4, false, 32},
        {"0 follows 8 bits x 1 sample", 0, 8, 1, false, 8},
        {"0 follows 4 bits x 1 sample", 0, 4, 1, false, 4},
        {"0 with a Bw1 buffer is 1 bit", 0, 8, 3, true, 1},
        {"a Bw1 buffer at 24 bits", 24, 8, 3, true, 24},
        {"a Bw1 buffer at 8 bits", 8, 8, 3, true, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap img;
        MakeTestImage(img, 20, 20);
        // Bw1 changes the buffer's format, which the 0 request follows instead of the 8 x 3
        // parameters.
        if (c.bwBuffer)
            img.SetPixelFormat(TIEPixelFormat::Bw1);
        TIOParamsVals params;
        params.BitsPerSample = c.bitsPerSample;
        params.SamplesPerPixel = c.samplesPerPixel;
        SetSizes(params, {{10, c.bitCount}});
        bool aborted = false;
        const Bytes ico = WriteIco(img, params, aborted);
        ASSERT_FALSE(aborted);
        // One 10-pixel image is written at the depth the case expects.
        EXPECT_EQ(HeaderBits(ico), std::vector<int>{c.bits});
        if (c.bwBuffer) {
            // Writing a Bw1 buffer sets the parameters to 1 bit x 1 sample, even when 24 or 8 bits
            // were asked for.
            EXPECT_EQ(params.BitsPerSample, 1);
            EXPECT_EQ(params.SamplesPerPixel, 1);
        }
    }
}

TEST(IcoWrite, RefusedRequests)
{
    struct Case {
        const char* name;
        std::function<void(TIOParamsVals&)> set;
    };
    // 300 is refused because a directory byte can hold sizes up to 255, plus 256 stored as 0; a
    // zero side of 16 x 0 is refused as well.
    const Case cases[] = {
        {"no sizes at all", [](TIOParamsVals& p) { SetSizes(p, {}); }},
        {"wider than a directory byte can say", [](TIOParamsVals& p) { SetSizes(p, {{300, 24}}); }},
        {"negative size", [](TIOParamsVals& p) { SetSizes(p, {{-5, 24}}); }},
        {"one side 0", [](TIOParamsVals& p) { p.IcoSizes[0] = TIcoSize{16, 0}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap img;
        MakeTestImage(img, 8, 8);
        TIOParamsVals params;
        c.set(params);
        bool aborted = false;
        WriteIco(img, params, aborted);
        EXPECT_TRUE(aborted);
    }
    // A bitmap with no pixels aborts the write, with the parameters at their defaults.
    TIEBitmap empty;
    TIOParamsVals params;
    bool aborted = false;
    WriteIco(empty, params, aborted);
    EXPECT_TRUE(aborted);

    // A stream that takes no bytes.
    TIEBitmap img;
    MakeTestImage(img, 8, 8);
    const uint8_t none[1] = {};
    // A zero-length memory stream takes no bytes, and RunCodec must report the abort.
    TIEMemoryStream readOnly(none, 0);
    EXPECT_TRUE(RunCodec(readOnly, [&](TIEStream& s, TProgressRec& p) { ICOWriteStream(s, img, params, p); }));
}

TEST(IcoWrite, TransparencyPerDepth)
{
    // 4 x 4 in four colours; the top-left pixel transparent, the next one half opaque, which the
    // on/off AND mask shows.
    TIEBitmap img;
    ASSERT_TRUE(img.Allocate(4, 4, TIEPixelFormat::Rgb24));
    const TIERGB colors[4] = {Rgb8(200, 10, 10), Rgb8(10, 200, 10), Rgb8(10, 10, 200), Rgb8(250, 250, 250)};
    // Colour (x + y) % 4, so pixel (2, 1) has colour 3.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            std::memcpy(img.RowPointer(y) + 3 * x, &colors[(x + y) % 4], 3);
    img.AlphaPlane().RowPointer(0)[0] = 0;
    img.AlphaPlane().RowPointer(0)[1] = 128;
    for (const int bits : {1, 4, 8, 24, 32}) {
        SCOPED_TRACE(bits);
        TIOParamsVals params;
        SetSizes(params, {{4, bits}});
        bool aborted = false;
        const Bytes ico = WriteIco(img, params, aborted);
        ASSERT_FALSE(aborted);
        const size_t offset = Get32(ico, 6 + 12);
        // Palette bytes are 4 times 2 to the power of the depth: 8 at 1 bit, 1024 at 8 bits.
        const size_t palette = bits <= 8 ? 4u << bits : 0;
        // Four pixels take 4 bytes at 1, 4 and 8 bits, 12 at 24 bits and 16 at 32 bits.
        const size_t rowLength = (size_t(4) * bits + 31) / 32 * 4;
        const size_t pixels = offset + 40 + palette;
        const size_t mask = pixels + rowLength * 4;
        // Each 4-pixel mask row is 4 bytes; the top row is stored last, and its high bit is pixel
        // (0, 0).
        const uint8_t topMask = ico[mask + 3 * 4];  // the last mask row is the top one
        // Only pixel 0 is masked, so alpha 128 counts as opaque in the mask; 24 bits leaves every
        // mask bit clear.
        EXPECT_EQ(topMask, bits == 24 ? 0x00 : 0x80);
        // The top colour row is also stored last, after three other rows.
        const size_t top = pixels + rowLength * 3;
        if (bits == 8) {
            EXPECT_EQ(ico[top], 0);  // transparent pixels take entry 0
            // The opaque pixel next to it must not take entry 0.
            EXPECT_NE(ico[top + 1], 0);
        }
        if (bits == 4) {
            EXPECT_EQ(ico[top] >> 4, 0);
        }
        if (bits == 32) {
            // The alpha bytes of pixels 0, 1 and 2 are at offsets 3, 7 and 11.
            EXPECT_EQ(ico[top + 3], 0);
            EXPECT_EQ(ico[top + 7], 128);
            EXPECT_EQ(ico[top + 11], 255);
        }
        // Read back: colours kept where opaque (the depths with at least four colours).
        TIEBitmap back;
        TIOParamsVals rp;
        ASSERT_FALSE(ReadIco(ico, back, rp));
        if (bits != 24) {
            EXPECT_EQ(PixelAlpha(back, 0, 0), 0);
            EXPECT_EQ(PixelAlpha(back, 1, 0), bits == 32 ? 128 : 255);
        } else {
            EXPECT_EQ(PixelAlpha(back, 0, 0), 255);
        }
        // One bit holds only two colours, so the colour check skips that depth.
        if (bits >= 4) {
            EXPECT_EQ(RgbText(back.PixelRgb(2, 1)), RgbText(colors[3]));
        }
    }
}

TEST(IcoWrite, ColoursThatFitAreStoredExactly)
{
    // 256 colours with an alpha plane that hides nothing, and 255 visible colours beside hidden
    // pixels of other colours: both fit an 8-bit table (after entry 0 for the hidden pixels).
    for (const int hidden : {0, 5}) {
        SCOPED_TRACE(hidden);
        const int colors = hidden ? 255 : 256;
        TIEBitmap img;
        // hidden 0 gives 256 colours in 512 pixels; hidden 5 gives 255.
        MakeRgb(img, 32, 16, [&](int x, int y) {
            const int i = (y * 32 + x) % colors;
            return Rgb8(uint8_t(i), uint8_t(255 - i), uint8_t(i * 7));
        });
        TIEBitmap& alpha = img.AlphaPlane();
        for (int i = 0; i < hidden; ++i) {
            // Pixel (3i, i) becomes transparent, and the memcpy at byte 9 * i gives that same
            // pixel its unique colour.
            alpha.RowPointer(i)[i * 3] = 0;
            std::memcpy(img.RowPointer(i) + 9 * i, "\x01\x02\x03", 3);  // found nowhere else
        }
        TIOParamsVals params;
        SetSizes(params, {{32, 8}});
        // 32 x 16 matches the source, so the image is written at its own size.
        params.IcoSizes[0] = TIcoSize{32, 16};
        bool aborted = false;
        const Bytes ico = WriteIco(img, params, aborted);
        ASSERT_FALSE(aborted);
        TIEBitmap back;
        TIOParamsVals rp;
        ASSERT_FALSE(ReadIco(ico, back, rp));
        ASSERT_EQ(back.Width(), 32);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 32; ++x) {
                // Transparency must come back exactly, and colours are compared only where the
                // pixel is visible.
                ASSERT_EQ(PixelAlpha(back, x, y), alpha.RowPointer(y)[x]) << x << "," << y;
                if (alpha.RowPointer(y)[x] != 0) {
                    ASSERT_EQ(RgbText(back.PixelRgb(x, y)), RgbText(img.PixelRgb(x, y))) << x << "," << y;
                }
            }
    }
}

// What we write, ImageMagick reads as we do; at the source size the lossless depths are exact.
TEST(IcoPeer, ImageMagickReadsWhatWeWrite)
{
    REQUIRE_PEERS("convert");
    TempDir dir;
    TIEBitmap img;
    MakeTestImage(img, 48, 48, 11);
    // A soft alpha ramp with fully transparent corners.
    TIEBitmap& alpha = img.AlphaPlane();
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 48; ++x)
            alpha.RowPointer(y)[x] = (x < 4 && y < 4) ? 0 : uint8_t(std::min(255, 120 + x * 3));
    for (const int bits : {1, 4, 8, 24, 32}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        TImageIO io(&img);
        // Four sizes at one depth, the last larger than the 48-pixel source.
        SetSizes(io.Params, {{48, bits}, {32, bits}, {16, bits}, {256, bits}});
        const std::string path = dir.File("ours" + std::to_string(bits) + ".ico");
        io.SaveIco(path);
        ASSERT_FALSE(io.AbortFlag);
        for (int index = 0; index < 4; ++index) {
            SCOPED_TRACE("image " + std::to_string(index));
            TIEBitmap ours;
            TImageIO rd(&ours);
            rd.Params.IcoImageIndex = index;
            rd.Params.IcoBackground = Black;  // what ImageMagick shows under the mask: palette entry 0
            rd.LoadImage(path);
            ASSERT_FALSE(rd.AbortFlag);
            int mw = 0, mh = 0;
            Bytes rgb;
            ASSERT_TRUE(MagickFrameRgb(path, index, mw, mh, rgb));
            EXPECT_EQ(ComparePixels(ours, mw, mh, rgb), "");
            Bytes a;
            ASSERT_TRUE(MagickAlpha(path, mw, mh, a, index));
            EXPECT_EQ(CompareAlpha(ours, a), "");
            // Only image 0 at 48 pixels, the source size, is compared with the source itself, and
            // only at 24 and 32 bits.
            if (index == 0 && bits >= 24) {
                EXPECT_EQ(ComparePixels(ours, img), "");
            }
        }
    }
}

// Through the dispatcher: by extension, by content and with a wrong extension.
TEST(IcoPeer, DispatcherPaths)
{
    TempDir dir;
    TIEBitmap img;
    MakeTestImage(img, 24, 24);
    TImageIO io(&img);
    SetSizes(io.Params, {{24, 24}, {16, 8}});
    const std::string path = dir.File("pic.ico");
    io.SaveIco(path);
    ASSERT_FALSE(io.AbortFlag);
    EXPECT_EQ(io.DetectFileType(path, true), ioICO);

    TIEBitmap byExt;
    TImageIO a(&byExt);
    a.LoadImage(path);
    ASSERT_FALSE(a.AbortFlag);
    EXPECT_EQ(ComparePixels(byExt, img), "");
    EXPECT_EQ(a.Params.FileType, ioICO);

    const Bytes bytes = ReadFileBytes(path);
    TIEMemoryStream stream(bytes.data(), int64_t(bytes.size()));
    TIEBitmap byContent;
    TImageIO b(&byContent);
    b.LoadFromStreamAuto(stream);
    ASSERT_FALSE(b.AbortFlag);
    EXPECT_EQ(ComparePixels(byContent, img), "");

    // Named params but a bitmap: ParamsFromFile must leave it empty while filling c.Params.
    TIEBitmap params;
    TImageIO c(&params);
    ASSERT_TRUE(c.ParamsFromFile(path));
    EXPECT_EQ(c.Params.Width, 24);
    // The second entry reports 16 pixels at 8 bits.
    EXPECT_EQ(c.Params.IcoSizes[1].Width, 16);
    EXPECT_EQ(c.Params.IcoBitCounts[1], 8);
    EXPECT_EQ(params.PixelFormat(), TIEPixelFormat::Empty);

    // Named as a bitmap, the icon is still read as the icon it is.
    WriteFileBytes(dir.File("pic.bmp"), bytes);
    TIEBitmap misnamed;
    TImageIO d(&misnamed);
    // The .bmp extension is wrong, yet the icon is read as an icon and matches the source.
    d.LoadImage(dir.File("pic.bmp"));
    ASSERT_FALSE(d.AbortFlag);
    EXPECT_EQ(ComparePixels(misnamed, img), "");
}

}  // namespace
