// Targa codec: byte fixtures for the edge cases, a truncation sweep, and ImageMagick as the judge
// of interoperability in both directions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/codecs/targa.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/io/imageio.h"
#include "imaging/core/ioparams.h"
#include "support/testsupport.h"

using namespace pixmill;
using namespace pixmill::test;

namespace {

using Bytes = std::vector<uint8_t>;

// sizeof counts the terminating zero, so Footer appends all 18 signature bytes and a footer is 8 +
// 18 = 26 bytes long. That is why the tests find the footer at f.size() - 26 and compare 18 bytes
// there.
const char Signature[] = "TRUEVISION-XFILE.";  // 18 bytes with its zero

// What a hand-built Targa file holds.
struct TgaSpec {
    // The defaults describe a 1 x 1, 24-bit, uncompressed true-colour file (type 2) with
    // descriptor 0x20, which the reader tests treat as a top-left origin. Cases change only the
    // fields they test, through designated initializers, so the members must stay in this order.
    uint8_t mapType = 0, type = 2;
    uint16_t mapFirst = 0, mapLength = 0;
    uint8_t mapEntrySize = 0;
    uint16_t width = 1, height = 1;
    uint8_t depth = 24, descriptor = 0x20;
    // Its length goes into header byte 0 as a single byte, and its bytes follow the 18-byte header
    // before any colour map.
    std::string id{};
    Bytes map{};        // colour map bytes as stored
    Bytes pixels{};     // raw rows or packets
    // When not empty, the footer flag is not looked at: BuildTga writes a footer that points at
    // this area instead.
    Bytes extension{};  // when not empty: appended, with a footer pointing at it
    bool footer = false;  // a footer without extension area
};

// Bytes 0..3 hold the extension offset and bytes 4..7 stay zero; the writer test checks that same
// zero word in the writer's own footers. The signature follows.
Bytes Footer(uint32_t extensionOffset)
{
    Bytes f(8, 0);
    Put32(f, 0, extensionOffset);
    f.insert(f.end(), Signature, Signature + sizeof Signature);
    return f;
}

// Builds the file in order: the 18-byte header, ID, map bytes, pixel bytes, then an optional
// extension area and footer. Header bytes 8..11 (the origins) are left zero, and tests that need
// them patch them with Put16 afterwards. The map length and pixel bytes are written exactly as
// given and never checked against width, height or depth, so broken files can be built too.
Bytes BuildTga(const TgaSpec& s)
{
    Bytes b(18, 0);
    b[0] = uint8_t(s.id.size());
    b[1] = s.mapType;
    b[2] = s.type;
    Put16(b, 3, s.mapFirst);
    Put16(b, 5, s.mapLength);
    b[7] = s.mapEntrySize;
    Put16(b, 12, s.width);
    Put16(b, 14, s.height);
    b[16] = s.depth;
    b[17] = s.descriptor;
    b.insert(b.end(), s.id.begin(), s.id.end());
    b.insert(b.end(), s.map.begin(), s.map.end());
    b.insert(b.end(), s.pixels.begin(), s.pixels.end());
    if (!s.extension.empty()) {
        // The offset is the size of everything before the extension, so the footer points at its
        // first byte; with a 2-byte gray picture and no ID, that is 18 + 2 = 20.
        const auto offset = uint32_t(b.size());
        b.insert(b.end(), s.extension.begin(), s.extension.end());
        const Bytes f = Footer(offset);
        b.insert(b.end(), f.begin(), f.end());
    } else if (s.footer) {
        const Bytes f = Footer(0);
        b.insert(b.end(), f.begin(), f.end());
    }
    return b;
}

// The values are written at fixed places by BuildExtension: the date in the month, day, year order
// the comment gives, and the key with red first.
struct ExtSpec {
    std::string author, job;
    uint16_t date[6] = {7, 14, 2003, 13, 45, 59};  // month, day, year, hour, minute, second
    uint8_t key[3] = {0, 0, 0};                     // red, green, blue
    uint16_t aspect[2] = {0, 0}, gamma[2] = {0, 0};
};

// Builds a 495-byte area. The first 16-bit field holds its own size, 495; the author starts at
// byte 2, the six date words at 367, and the job at 379. The key bytes are at 471..473, the aspect
// numerator and denominator at 474/476, and the gamma pair at 478/480. Texts are copied without a
// zero after them, because the area starts zero-filled.
Bytes BuildExtension(const ExtSpec& e)
{
    Bytes b(495, 0);
    Put16(b, 0, 495);
    std::copy(e.author.begin(), e.author.end(), b.begin() + 2);
    for (int i = 0; i < 6; ++i)
        Put16(b, size_t(367 + 2 * i), e.date[i]);
    std::copy(e.job.begin(), e.job.end(), b.begin() + 379);
    b[471] = e.key[0], b[472] = e.key[1], b[473] = e.key[2];
    Put16(b, 474, e.aspect[0]);
    Put16(b, 476, e.aspect[1]);
    Put16(b, 478, e.gamma[0]);
    Put16(b, 480, e.gamma[1]);
    return b;
}

// Reads with the codec directly; returns the abort flag.
bool ReadTga(const Bytes& bytes, TIEBitmap& bmp, TIOParamsVals& params, bool paramsOnly = false)
{
    // The codec reads from an in-memory stream with a fresh abort flag. The result is true when
    // the reader set that flag; paramsOnly asks it to stop after the parameters.
    return ReadFromBytes(bytes, [&](TIEStream& s, TProgressRec& p) { TGAReadStream(s, bmp, params, p, paramsOnly); });
}

// Writes with the codec; returns the file bytes and the abort flag.
Bytes WriteTga(TIEBitmap& bmp, TIOParamsVals& params, bool& aborted)
{
    // The writer's output is collected in memory; aborted receives its abort flag, so a caller can
    // check both the bytes and the outcome.
    return WriteToBytes(aborted, [&](TIEStream& s, TProgressRec& p) { TGAWriteStream(s, bmp, params, p); });
}

// Pixels as 0xRRGGBB, rows top to bottom.
std::vector<uint32_t> Colours(TIEBitmap& b)
{
    // PixelRgb is used for every format, so Bw1 pictures also give colours. Red goes into the top
    // byte, so expectations read as 0xRRGGBB: the stored bytes 0x10, 0x20, 0x30 (blue first)
    // become 0x302010.
    std::vector<uint32_t> out;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) {
            const TIERGB c = b.PixelRgb(x, y);
            out.push_back(uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b);
        }
    return out;
}

// Multiplying by 0x010101 copies the level into all three channels, so 128 becomes 0x808080.
std::vector<uint32_t> Grays(std::initializer_list<int> values)
{
    std::vector<uint32_t> out;
    for (int v : values)
        out.push_back(uint32_t(v) * 0x010101);
    return out;
}

// Reads alpha pixel by pixel in row order, the same order in which ImageMagick's extracted alpha
// bytes come, so the two can be compared directly.
Bytes AlphaBytes(TIEBitmap& b)
{
    Bytes out;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x)
            out.push_back(b.Alpha(x, y));
    return out;
}

// The values wrap to a byte. At (0, 0) with seed 1 the value is 5, so the plane is never fully
// opaque, which is what makes the writer pick 32 bits in the tests that call this.
void SetAlpha(TIEBitmap& img, uint32_t seed)
{
    TIEBitmap& a = img.AlphaPlane();
    for (int y = 0; y < img.Height(); ++y)
        for (int x = 0; x < img.Width(); ++x)
            a.RowPointer(y)[x] = uint8_t((x * 7 + y * 13 + seed) * 5);
}

// ---------------------------------------------------------------------------------------------

TEST(TgaRead, DepthsTypesAndPalettes)
{
    // Each case is a hand-built file and everything the reader must report for it: buffer format,
    // pixels, sample layout, the grayscale flag, the alpha plane and the number of map entries.
    struct Case {
        const char* name;
        TgaSpec spec;
        TIEPixelFormat format;
        std::vector<uint32_t> colours;
        int bitsPerSample, samplesPerPixel;
        bool grayscale;
        Bytes alpha;  // empty: no alpha plane
        // The number of entries the file declares (its map length), even when the entries are not
        // used, as the gray file with a stray map shows.
        size_t colorMapCount;
    };
    // Worked traces. In the first case the map starts at index 1, so pixels 1 and 2 get the two
    // file entries, stored blue first, while pixel 0 keeps the colour already at palette index 0.
    // In the 4-bit case the nibbles 1, 2 and 3 select entries whose third byte, red, is 10, 20 and
    // 30. In the 1-bit case 0xA5, 0xC0 gives the bits 1010010111, leftmost first. With a white,
    // black map, bit 0 means white, so 0x40 reads as white, black, white.
    const Case cases[] = {
        { "8-bit mapped, 24-bit entries loaded from index 1; index 0 keeps the colour cube",
            { .mapType = 1,
                .type = 1,
                .mapFirst = 1,
                .mapLength = 2,
                .mapEntrySize = 24,
                .width = 3,
                .depth = 8,
                .map = { 0x10, 0x20, 0x30, 0x40, 0x50, 0x60 },
                .pixels = { 1, 2, 0 } },
            TIEPixelFormat::Rgb24, { 0x302010, 0x605040, 0x1C1C3C }, 8, 1, false, {}, 2 },
        // 5-bit channels are widened to the full range, v x 255 / 31: 31 is 255, 1 is 8, 15 is 123.
        { "8-bit mapped, 16-bit entries (the attribute bit is ignored)",
            { .mapType = 1,
                .type = 1,
                .mapLength = 3,
                .mapEntrySize = 16,
                .width = 3,
                .depth = 8,
                .map = { 0x01, 0x7C, 0xE0, 0x83, 0xEF, 0x3D },
                .pixels = { 0, 1, 2 } },
            TIEPixelFormat::Rgb24, { 0xFF0008, 0x00FF00, 0x7B7B7B }, 8, 1, false, {}, 3 },
        { "8-bit mapped, 15-bit entries",
            { .mapType = 1,
                .type = 1,
                .mapLength = 1,
                .mapEntrySize = 15,
                .width = 1,
                .depth = 8,
                .map = { 0x1F, 0x00 },
                .pixels = { 0 } },
            TIEPixelFormat::Rgb24, { 0x0000FF }, 8, 1, false, {}, 1 },
        { "8-bit mapped, 32-bit entries",
            { .mapType = 1,
                .type = 1,
                .mapLength = 1,
                .mapEntrySize = 32,
                .width = 1,
                .depth = 8,
                .map = { 1, 2, 3, 0x80 },
                .pixels = { 0 } },
            TIEPixelFormat::Rgb24, { 0x030201 }, 8, 1, false, {}, 1 },
        { "gray 8-bit", { .type = 3, .width = 3, .depth = 8, .pixels = { 0, 128, 255 } }, TIEPixelFormat::Rgb24,
            Grays({ 0, 128, 255 }), 8, 1, true, {}, 0 },
        { "gray 8-bit with a stray colour map: the map is not used",
            { .mapType = 1,
                .type = 3,
                .mapLength = 1,
                .mapEntrySize = 24,
                .width = 2,
                .depth = 8,
                .map = { 9, 9, 9 },
                .pixels = { 0, 77 } },
            TIEPixelFormat::Rgb24, Grays({ 0, 77 }), 8, 1, true, {}, 1 },
        { "colour-mapped type without a map reads as gray", { .type = 1, .width = 2, .depth = 8, .pixels = { 5, 250 } },
            TIEPixelFormat::Rgb24, Grays({ 5, 250 }), 8, 1, true, {}, 0 },
        { "16-bit 5-5-5: without alpha bits the attribute bit is ignored",
            { .type = 2, .width = 3, .depth = 16, .pixels = { 0xFF, 0x7F, 0x1F, 0x00, 0xE0, 0x83 } },
            TIEPixelFormat::Rgb24, { 0xFFFFFF, 0x0000FF, 0x00FF00 }, 5, 3, false, {}, 0 },
        { "16-bit 5-5-5 with one alpha bit: the attribute bit is alpha",
            { .type = 2,
                .width = 3,
                .depth = 16,
                .descriptor = 0x21,
                .pixels = { 0xFF, 0xFF, 0xFF, 0x7F, 0x1F, 0x80 } },
            TIEPixelFormat::Rgb24, { 0xFFFFFF, 0xFFFFFF, 0x0000FF }, 5, 3, false, { 255, 0, 255 }, 0 },
        { "16-bit with one alpha bit, every attribute bit 0: opaque",
            { .type = 10, .width = 3, .depth = 16, .descriptor = 0x21, .pixels = { 0x82, 0xFF, 0x7F } },
            TIEPixelFormat::Rgb24, { 0xFFFFFF, 0xFFFFFF, 0xFFFFFF }, 5, 3, false, {}, 0 },
        { "16-bit gray: a gray byte, then alpha",
            { .type = 3, .width = 4, .depth = 16, .descriptor = 0x28, .pixels = { 255, 255, 128, 0, 0, 128, 200, 10 } },
            TIEPixelFormat::Rgb24, Grays({ 255, 128, 0, 200 }), 8, 2, true, { 255, 0, 128, 10 }, 0 },
        { "16-bit gray run-length coded",
            { .type = 11,
                .width = 4,
                .depth = 16,
                .descriptor = 0x28,
                .pixels = { 0x81, 255, 255, 0x01, 0, 128, 200, 10 } },
            TIEPixelFormat::Rgb24, Grays({ 255, 255, 0, 200 }), 8, 2, true, { 255, 255, 128, 10 }, 0 },
        { "16-bit gray without alpha bits: the second byte is unused",
            { .type = 3, .width = 2, .depth = 16, .descriptor = 0x20, .pixels = { 7, 0, 9, 128 } },
            TIEPixelFormat::Rgb24, Grays({ 7, 9 }), 8, 1, true, {}, 0 },
        { "24-bit", { .type = 2, .width = 2, .depth = 24, .pixels = { 1, 2, 3, 4, 5, 6 } }, TIEPixelFormat::Rgb24,
            { 0x030201, 0x060504 }, 8, 3, false, {}, 0 },
        { "32-bit with 8 alpha bits",
            { .type = 2, .width = 2, .depth = 32, .descriptor = 0x28, .pixels = { 1, 2, 3, 0, 4, 5, 6, 200 } },
            TIEPixelFormat::Rgb24, { 0x030201, 0x060504 }, 8, 4, false, { 0, 200 }, 0 },
        { "32-bit without alpha bits: the fourth byte is not alpha",
            { .type = 2, .width = 1, .depth = 32, .descriptor = 0x20, .pixels = { 1, 2, 3, 0 } }, TIEPixelFormat::Rgb24,
            { 0x030201 }, 8, 4, false, {}, 0 },
        { "4-bit mapped, high nibble first",
            { .mapType = 1,
                .type = 1,
                .mapLength = 4,
                .mapEntrySize = 24,
                .width = 3,
                .depth = 4,
                .map = { 0, 0, 0, 0, 0, 10, 0, 0, 20, 0, 0, 30 },
                .pixels = { 0x12, 0x30 } },
            TIEPixelFormat::Rgb24, { 0x0A0000, 0x140000, 0x1E0000 }, 4, 1, false, {}, 4 },
        { "4-bit gray", { .type = 3, .width = 2, .depth = 4, .pixels = { 0x0F } }, TIEPixelFormat::Rgb24,
            Grays({ 0, 255 }), 4, 1, true, {}, 0 },
        { "1-bit gray, leftmost pixel in the high bit",
            { .type = 3, .width = 10, .depth = 1, .pixels = { 0xA5, 0xC0 } }, TIEPixelFormat::Bw1,
            Grays({ 255, 0, 255, 0, 0, 255, 0, 255, 255, 255 }), 1, 1, false, {}, 0 },
        { "1-bit with the map white, black: bits are inverted",
            { .mapType = 1,
                .type = 1,
                .mapLength = 2,
                .mapEntrySize = 24,
                .width = 3,
                .depth = 1,
                .map = { 255, 255, 255, 0, 0, 0 },
                .pixels = { 0x40 } },
            TIEPixelFormat::Bw1, Grays({ 255, 0, 255 }), 1, 1, false, {}, 2 },
    };
    // The cases run in one loop. SCOPED_TRACE names the failing case, and each case gets a fresh
    // bitmap and fresh parameters so that nothing carries over between files.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap bmp;
        TIOParamsVals params;
        // The flag starts as the opposite of the expected value, so the test passes only if the
        // reader writes the flag itself.
        params.TgaGrayscale = !c.grayscale;  // the reader must set it either way
        // ASSERT_FALSE means the abort flag must stay clear; the later checks would be meaningless
        // on a failed read.
        ASSERT_FALSE(ReadTga(BuildTga(c.spec), bmp, params));
        EXPECT_EQ(bmp.PixelFormat(), c.format);
        EXPECT_EQ(Colours(bmp), c.colours);
        EXPECT_EQ(params.BitsPerSample, c.bitsPerSample);
        EXPECT_EQ(params.SamplesPerPixel, c.samplesPerPixel);
        EXPECT_EQ(params.TgaGrayscale, c.grayscale);
        EXPECT_EQ(params.ColorMap.size(), c.colorMapCount);
        EXPECT_EQ(bmp.HasAlphaPlane(), !c.alpha.empty());
        if (!c.alpha.empty()) {
            EXPECT_EQ(AlphaBytes(bmp), c.alpha);
        }
    }
}

TEST(TgaRead, HeaderFieldsBecomeParameters)
{
    // The ID holds a zero after "Hello", so the description must stop at the first zero. The
    // single packet 0x81 is a run of two pixels, enough for the 2 x 1 picture.
    TgaSpec s{.type = 10, .width = 2, .height = 1, .depth = 24, .id = std::string("Hello\0junk", 10),
              .pixels = {0x81, 1, 2, 3}};
    Bytes f = BuildTga(s);
    // The origin words sit at header bytes 8 and 10, which BuildTga leaves zero. 65535 checks that
    // the Y origin is read as unsigned 16 bits.
    Put16(f, 8, 300);
    Put16(f, 10, 65535);
    TIEBitmap bmp;
    TIOParamsVals params;
    // Preset to false so that the check below shows the reader sets it from image type 10.
    params.TgaRle = false;
    ASSERT_FALSE(ReadTga(f, bmp, params));
    EXPECT_EQ(params.TgaDescription, "Hello");
    EXPECT_EQ(params.TgaXOrigin, 300);
    EXPECT_EQ(params.TgaYOrigin, 65535);
    EXPECT_EQ(params.Width, 2);
    EXPECT_EQ(params.Height, 1);
    EXPECT_TRUE(params.TgaRle);
    // Nothing in a Targa header gives a resolution, so both axes must come back as the
    // dispatcher's defaults.
    EXPECT_EQ(params.DpiX(), TImageIO::DefaultDpiX);
    EXPECT_EQ(params.DpiY(), TImageIO::DefaultDpiY);
}

// File rows hold the values 10..60 (gray); the descriptor decides where each lands.
TEST(TgaRead, OriginAndMirroring)
{
    struct Orientation {
        uint8_t descriptor;
        std::vector<int> expected;  // 3 x 2, top row first
    };
    // Bit 5 (0x20) puts the first file row at the top, and bit 4 (0x10) reverses each row. The
    // expected grids show the four combinations for the same 3 x 2 file data.
    const Orientation orientations[] = {
        {0x00, {40, 50, 60, 10, 20, 30}},  // bottom-left: first file row at the bottom
        {0x20, {10, 20, 30, 40, 50, 60}},  // top-left
        {0x10, {60, 50, 40, 30, 20, 10}},  // bottom-right: bit 4 alone mirrors, the rows stay bottom-up
        {0x30, {30, 20, 10, 60, 50, 40}},  // top-right
    };
    const int values[6] = {10, 20, 30, 40, 50, 60};
    // Every depth is combined with both codings and every orientation. Depth 8 uses the gray types
    // 3 and 11, and the other depths use true-colour types 2 and 10.
    for (const int depth : {8, 16, 24, 32}) {
        for (const bool rle : {false, true}) {
            for (const Orientation& o : orientations) {
                SCOPED_TRACE("depth " + std::to_string(depth) + (rle ? " rle" : "") + " descriptor " +
                             std::to_string(o.descriptor));
                // For 32 bits the descriptor also gets 8 alpha bits; without them the fourth byte
                // is not read as alpha.
                TgaSpec s{.type = uint8_t(depth == 8 ? (rle ? 11 : 3) : (rle ? 10 : 2)), .width = 3, .height = 2,
                          .depth = uint8_t(depth), .descriptor = uint8_t(o.descriptor | (depth == 32 ? 8 : 0))};
                for (int row = 0; row < 2; ++row) {
                    if (rle)
                        s.pixels.push_back(2);  // one raw packet per row
                    for (int i = 0; i < 3; ++i) {
                        const int v = values[row * 3 + i];
                        if (depth == 16) {
                            // A 16-bit pixel holds the value cut to 5 bits in all three channels.
                            // For v = 60 that is 7, which widens back to 7 x 255 / 31 = 57.
                            const int v5 = v >> 3;
                            const int w = v5 | v5 << 5 | v5 << 10;
                            s.pixels.insert(s.pixels.end(), {uint8_t(w), uint8_t(w >> 8)});
                        } else {
                            // Depth 8 stores one gray byte, and depths 24 and 32 repeat v in all
                            // three colour bytes, so each pixel is gray whatever the channel
                            // order.
                            for (int k = 0; k < (depth == 8 ? 1 : 3); ++k)
                                s.pixels.push_back(uint8_t(v));
                            if (depth == 32)
                                s.pixels.push_back(uint8_t(255 - v));
                        }
                    }
                }
                TIEBitmap bmp;
                TIOParamsVals params;
                ASSERT_FALSE(ReadTga(BuildTga(s), bmp, params));
                std::vector<uint32_t> want;
                Bytes wantAlpha;
                for (int v : o.expected) {
                    // 5 bits widened to the full range
                    want.push_back(uint32_t(depth == 16 ? (v >> 3) * 255 / 31 : v) * 0x010101);
                    wantAlpha.push_back(uint8_t(255 - v));
                }
                EXPECT_EQ(Colours(bmp), want);
                if (depth == 32) {
                    EXPECT_EQ(AlphaBytes(bmp), wantAlpha);
                }
            }
        }
    }

    // One bit per pixel is mirrored bit by bit.
    TIEBitmap bmp;
    TIOParamsVals params;
    // With descriptor 0x30 each row is reversed bit by bit: the bits 1010010101 of 0xA5, 0x40 come
    // out as 1010100101.
    ASSERT_FALSE(ReadTga(BuildTga({.type = 3, .width = 10, .depth = 1, .descriptor = 0x30, .pixels = {0xA5, 0x40}}),
                         bmp, params));
    EXPECT_EQ(Colours(bmp), Grays({255, 0, 255, 0, 255, 0, 0, 255, 0, 255}));
}

// A packet header with the high bit set is a run of (low 7 bits + 1) copies of one pixel; without
// it, that many raw pixels follow. Packets are not cut at row ends, and pixels past the last one
// the image needs are never read.
TEST(TgaRead, RunLengthPacketsAcrossRowAndPictureEnds)
{
    struct Case {
        const char* name;
        Bytes packets;
        std::vector<uint32_t> expected;  // 3 x 3, top-left origin
        bool aborted;
    };
    // In the first case 0x84 gives five 10s, which cross the first row end. Then 0x02 gives 20, 30
    // and 40, and 0x83 asks for four 50s where only one pixel is left. In the fourth case the data
    // gives only three pixels, so the rest stay zero and the abort flag is set.
    const Case cases[] = {
        {"a run crosses a row end, a raw packet too, the last run crosses the image end",
         {0x84, 10, 0x02, 20, 30, 40, 0x83, 50}, Grays({10, 10, 10, 10, 10, 20, 30, 40, 50}), false},
        {"a raw packet longer than the rest of the image reads only what the image needs",
         {0x87, 7, 0x7F, 1, 2}, Grays({7, 7, 7, 7, 7, 7, 7, 7, 1}), false},
        {"one run fills the whole image", {0x88, 99}, Grays({99, 99, 99, 99, 99, 99, 99, 99, 99}), false},
        {"packets stop early: the rest reads as zero bytes", {0x81, 5, 0x00, 6},
         Grays({5, 5, 6, 0, 0, 0, 0, 0, 0}), true},
        {"a run header without its pixel", {0x82, 5, 0x85}, Grays({5, 5, 5, 0, 0, 0, 0, 0, 0}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap bmp;
        TIOParamsVals params;
        // Even when the read aborts, the bitmap must hold the pixels decoded so far, so the pixels
        // are compared in every case.
        EXPECT_EQ(ReadTga(BuildTga({.type = 11, .width = 3, .height = 3, .depth = 8, .pixels = c.packets}), bmp, params),
                  c.aborted);
        EXPECT_EQ(Colours(bmp), c.expected);
    }

    // 32-bit packets carry alpha too.
    TIEBitmap bmp;
    TIOParamsVals params;
    // The packet 0x81 repeats the four bytes 1, 2, 3, 40 for two pixels, and the raw packet 0x00
    // gives one more, so the alpha repeats along with the colour.
    ASSERT_FALSE(ReadTga(BuildTga({.type = 10, .width = 3, .depth = 32, .descriptor = 0x28,
                                   .pixels = {0x81, 1, 2, 3, 40, 0x00, 4, 5, 6, 50}}),
                         bmp, params));
    EXPECT_EQ(Colours(bmp), (std::vector<uint32_t>{0x030201, 0x030201, 0x060504}));
    EXPECT_EQ(AlphaBytes(bmp), (Bytes{40, 40, 50}));
}

TEST(TgaRead, ColourMapsBeyondIndex255AreSkipped)
{
    // Entries 250..259: the last four have no palette index and are skipped, their bytes consumed.
    TgaSpec s{.mapType = 1, .type = 1, .mapFirst = 250, .mapLength = 10, .mapEntrySize = 24, .width = 3, .depth = 8};
    for (int i = 0; i < 10; ++i)
        s.map.insert(s.map.end(), {uint8_t(i), uint8_t(i), uint8_t(100 + i)});
    s.pixels = {250, 255, 0};
    TIEBitmap bmp;
    TIOParamsVals params;
    ASSERT_FALSE(ReadTga(BuildTga(s), bmp, params));
    EXPECT_EQ(Colours(bmp), (std::vector<uint32_t>{0x640000, 0x690505, 0x1C1C3C}));
    // The count reports all ten declared entries, including the four that had no palette slot.
    EXPECT_EQ(params.ColorMap.size(), 10u);

    // A map that starts past the palette changes nothing.
    s.mapFirst = 300;
    ASSERT_FALSE(ReadTga(BuildTga(s), bmp, params));
    EXPECT_EQ(Colours(bmp)[0], 0xFCDCBCu);  // cube entry 250
}

TEST(TgaRead, FooterAndExtensionArea)
{
    ExtSpec full;
    full.author = "Ada Author";
    full.job = "Job Seven";
    // The key is red 200, green 100, blue 50. TIERGB holds blue first, as Rgb8 shows, so the
    // expected background is TIERGB{50, 100, 200}.
    full.key[0] = 200, full.key[1] = 100, full.key[2] = 50;
    // The ratios 3/2 and 18/10 give the expected 1.5 and 1.8.
    full.aspect[0] = 3, full.aspect[1] = 2;
    full.gamma[0] = 18, full.gamma[1] = 10;
    ExtSpec badDate = full;
    badDate.date[0] = 13;
    // Zero in the aspect denominator or in the gamma numerator must leave the defaults of 1.0 and
    // 2.2.
    ExtSpec zeroDenominators = full;
    zeroDenominators.aspect[1] = 0;
    zeroDenominators.gamma[0] = 0;
    ExtSpec longTexts;
    longTexts.author = std::string(41, 'a');  // no terminating zero inside the field

    // Taken once before the loop; the cases without a usable date expect the reader to give this
    // value.
    const TIEDate today = IECurrentDate();
    struct Case {
        const char* name;
        Bytes extension;
        bool footerOnly;
        std::string author, job;
        TIEDate date;
        TIERGB key;
        double aspect, gamma;
    };
    const Case cases[] = {
        {"every field", BuildExtension(full), false, "Ada Author", "Job Seven", {2003, 7, 14, 13, 45, 59},
         TIERGB{50, 100, 200}, 1.5, 1.8},
        {"a month of 13 leaves today's date", BuildExtension(badDate), false, "Ada Author", "Job Seven", today,
         TIERGB{50, 100, 200}, 1.5, 1.8},
        {"zero in a ratio keeps the default", BuildExtension(zeroDenominators), false, "Ada Author", "Job Seven",
         {2003, 7, 14, 13, 45, 59}, TIERGB{50, 100, 200}, 1.0, 2.2},
        {"a text filling its whole field", BuildExtension(longTexts), false, std::string(41, 'a'), "",
         {2003, 7, 14, 13, 45, 59}, TIERGB{}, 1.0, 2.2},
        {"a footer without extension area", {}, true, "", "", today, TIERGB{}, 1.0, 2.2},
        {"no footer", {}, false, "", "", today, TIERGB{}, 1.0, 2.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TgaSpec s{.type = 3, .width = 2, .depth = 8, .pixels = {1, 2}, .extension = c.extension,
                  .footer = c.footerOnly};
        TIEBitmap bmp;
        TIOParamsVals params;
        // What an earlier file left must not survive.
        params.TgaAuthor = params.TgaImageName = "stale";
        params.TgaDate = TIEDate{1999, 1, 1, 1, 1, 1};
        params.TgaBackground = TIERGB{1, 2, 3};
        params.TgaAspectRatio = params.TgaGamma = 9;
        ASSERT_FALSE(ReadTga(BuildTga(s), bmp, params));
        EXPECT_EQ(Colours(bmp), Grays({1, 2}));
        EXPECT_EQ(params.TgaAuthor, c.author);
        EXPECT_EQ(params.TgaImageName, c.job);
        EXPECT_EQ(params.TgaDate, c.date);
        EXPECT_EQ(params.TgaBackground, c.key);
        EXPECT_DOUBLE_EQ(params.TgaAspectRatio, c.aspect);
        EXPECT_DOUBLE_EQ(params.TgaGamma, c.gamma);
    }

    // An extension offset past the end of the file is ignored.
    Bytes f = BuildTga({.type = 3, .width = 2, .depth = 8, .pixels = {1, 2}, .extension = BuildExtension(full)});
    // Overwrites the low byte of the footer's extension offset, turning 20 into 240. In this
    // 541-byte file (18 + 2 + 495 + 26), a 495-byte area starting at 240 would run past the end,
    // so no field may be taken from it.
    f[f.size() - 26] = 0xF0;
    TIEBitmap bmp;
    TIOParamsVals params;
    ASSERT_FALSE(ReadTga(f, bmp, params));
    EXPECT_EQ(params.TgaAuthor, "");
}

TEST(TgaRead, UnacceptedHeadersSetTheAbortFlag)
{
    struct Case {
        const char* name;
        TgaSpec spec;
    };
    // Each header names an image type, depth, map type, map entry size or size that the reader
    // must refuse by setting the abort flag.
    const Case cases[] = {
        {"image type 0 (no image data)", {.type = 0}},
        {"image type 32 (Huffman coded)", {.type = 32, .depth = 8}},
        {"pixel depth 15", {.type = 2, .depth = 15, .pixels = {0, 0}}},
        {"pixel depth 2", {.type = 3, .depth = 2, .pixels = {0}}},
        {"colour map type 2", {.mapType = 2, .type = 1, .depth = 8, .pixels = {0}}},
        {"colour map entries of 8 bits", {.mapType = 1, .type = 1, .mapLength = 1, .mapEntrySize = 8, .depth = 8,
                                          .map = {0}, .pixels = {0}}},
        {"width 0", {.type = 3, .width = 0, .depth = 8}},
        {"height 0", {.type = 3, .height = 0, .depth = 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap bmp;
        TIOParamsVals params;
        EXPECT_TRUE(ReadTga(BuildTga(c.spec), bmp, params));
    }
    TIEBitmap bmp;
    TIOParamsVals params;
    // Seventeen bytes is one short of the fixed header.
    EXPECT_TRUE(ReadTga(Bytes(17, 0), bmp, params)) << "shorter than a header";
}

TEST(TgaRead, ParametersOnlyAllocatesNothing)
{
    // 60000 x 60000 at 24 bits in a few bytes: the size must not matter when only parameters are read.
    TIEBitmap bmp;
    TIOParamsVals params;
    // The single packet 0xFF is a run of 128 pixels, so a few bytes declare 3.6 billion pixels. A
    // parameters-only read must fill in the size, sample layout and description without allocating
    // the bitmap, which stays Empty.
    ASSERT_FALSE(ReadTga(BuildTga({.type = 10, .width = 60000, .height = 60000, .depth = 24, .id = "x",
                                   .pixels = {0xFF, 1, 2, 3}}),
                         bmp, params, true));
    EXPECT_EQ(bmp.PixelFormat(), TIEPixelFormat::Empty);
    EXPECT_EQ(params.Width, 60000);
    EXPECT_EQ(params.Height, 60000);
    EXPECT_EQ(params.BitsPerSample, 8);
    EXPECT_EQ(params.SamplesPerPixel, 3);
    EXPECT_EQ(params.TgaDescription, "x");

    // Read in full, the same file is refused before anything is allocated.
    EXPECT_TRUE(ReadTga(BuildTga({.type = 10, .width = 60000, .height = 60000, .depth = 24,
                                  .pixels = {0xFF, 1, 2, 3}}),
                        bmp, params));
    EXPECT_EQ(bmp.PixelFormat(), TIEPixelFormat::Empty);
}

TEST(TgaRead, FailuresSayWhy)
{
    // Starts from a complete 4 x 4, 24-bit uncompressed file: 48 pixel bytes, exactly 4 rows of
    // 12. Each case then breaks one thing.
    const auto tga = [](auto set) {
        TgaSpec s;
        s.width = 4, s.height = 4;
        s.pixels.assign(48, 0x40);
        set(s);
        return BuildTga(s);
    };
    // For the cut rows, 20 bytes are one full 12-byte row plus part of the next, so the reason
    // must name "1 of 4 rows". The failure kind and the word are checked through the dispatcher
    // for ioTGA.
    const std::vector<test::TFailureCase> cases = {
        { "type 32", tga([](TgaSpec& s) { s.type = 32; }), TIEFailure::Unsupported, "type 32" },
        { "type 0", tga([](TgaSpec& s) { s.type = 0; }), TIEFailure::Corrupt, "no image data" },
        { "seven bits", tga([](TgaSpec& s) { s.depth = 7; }), TIEFailure::Corrupt, "7 bits per pixel" },
        { "map type 2", tga([](TgaSpec& s) { s.mapType = 2; }), TIEFailure::Corrupt, "colour map type 2" },
        { "header cut", Bytes(10, 0), TIEFailure::Truncated, "header" },
        { "rows cut", tga([](TgaSpec& s) { s.pixels.resize(20); }), TIEFailure::Truncated, "1 of 4 rows" },
        { "empty", tga([](TgaSpec& s) { s.width = 0; }), TIEFailure::Corrupt, "empty" },
    };
    test::ExpectFailures(ioTGA, cases);
}

// Every cut of a valid file ends cleanly; the abort flag is set exactly when pixel data is missing.
TEST(TgaRead, TruncationSweep)
{
    struct Case {
        const char* name;
        int bitsPerSample, samplesPerPixel;
        bool rle, alpha;
    };
    // The case with alpha still asks for 8 x 3 samples; the alpha plane added below is what makes
    // the writer produce 32 bits.
    const Case cases[] = {
        {"24 bits raw", 8, 3, false, false},  {"24 bits RLE", 8, 3, true, false},
        {"8 bits mapped RLE", 8, 1, true, false}, {"32 bits", 8, 3, false, true},
        {"1 bit", 1, 1, false, false},        {"4 bits", 4, 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap img;
        // A few-colour 23 x 9 picture gives runs for the RLE cases and fits the 8-bit map.
        MakeFewColorImage(img, 23, 9, 12);
        if (c.alpha)
            SetAlpha(img, 3);
        TIOParamsVals params;
        params.BitsPerSample = c.bitsPerSample, params.SamplesPerPixel = c.samplesPerPixel, params.TgaRle = c.rle;
        // The description and author make the writer produce an ID field and an extension area, so
        // the cuts also fall inside those parts.
        params.TgaDescription = "truncated";
        params.TgaAuthor = "someone";
        bool aborted = false;
        const Bytes f = WriteTga(img, params, aborted);
        ASSERT_FALSE(aborted);
        // The pixel data ends where the extension area and the footer begin. The writer test
        // checks that the writer always puts the area directly before the footer.
        const size_t pixelEnd = f.size() - 26 - 495;  // our files end with the extension area and footer
        TIEBitmap full;
        TIOParamsVals p0;
        ASSERT_FALSE(ReadTga(f, full, p0));
        // The loop runs from zero bytes to the whole file inclusive, so every header, ID, map,
        // pixel, extension and footer boundary is cut at least once.
        for (size_t cut = 0; cut <= f.size(); ++cut) {
            const Bytes part(f.begin(), f.begin() + long(cut));
            TIEBitmap bmp;
            TIOParamsVals p;
            const bool abortFlag = ReadTga(part, bmp, p);
            // The flag must be set for every cut inside the pixel data and clear for every cut
            // past it, whatever happens to the extension area or the footer.
            EXPECT_EQ(abortFlag, cut < pixelEnd) << "cut at " << cut;
            if (abortFlag) {
                // For aborted cuts, the dispatcher must report a more specific reason than the
                // general one.
                EXPECT_NE(test::LoadStatus(ioTGA, part).Reason, "cannot read the image data") << "cut at " << cut;
            }
            // Past the pixel data, a missing or partial extension area and footer must not change
            // the pixels.
            if (cut >= pixelEnd) {
                EXPECT_EQ(ComparePixels(bmp, full), "") << "cut at " << cut;
            }
        }
    }
}

TEST(TgaRleEncode, KnownRows)
{
    // The pixel count is the byte count divided by the pixel size. Packets are appended to out.
    auto enc = [](const Bytes& px, int size) {
        Bytes out;
        TGAEncodeRleRow(px.data(), int64_t(px.size()) / size, size, out);
        return out;
    };
    Bytes b300(300, 7);
    Bytes mixed;
    for (int i = 0; i < 130; ++i)
        mixed.push_back(uint8_t(i));
    struct Case {
        const char* name;
        Bytes pixels;
        int size;
        Bytes expected;
    };
    // Two equal pixels already make a run. {1, 2, 3, 3, 3, 4} gives a raw packet of two (0x01), a
    // run of three threes (0x82) and a raw 4. 300 equal pixels split into runs of 128, 128 and 44,
    // and 0xAB is 0x80 | 43. Raw packets stop at 128 pixels (0x7F).
    const Case cases[] = {
        {"one pixel is a raw packet", {5}, 1, {0x00, 5}},
        {"two equal pixels are a run", {5, 5}, 1, {0x81, 5}},
        {"a raw packet ends before the next pair", {1, 2, 3, 3, 3, 4}, 1, {0x01, 1, 2, 0x82, 3, 0x00, 4}},
        {"300 equal pixels: runs of 128, 128, 44", b300, 1, {0xFF, 7, 0xFF, 7, 0xAB, 7}},
        {"130 different pixels: raw packets of 128 and 2", mixed, 1, [&] {
             Bytes e{0x7F};
             e.insert(e.end(), mixed.begin(), mixed.begin() + 128);
             e.insert(e.end(), {0x01, 128, 129});
             return e;
         }()},
        {"three-byte pixels compare whole", {1, 2, 3, 1, 2, 3, 1, 2, 4}, 3, {0x81, 1, 2, 3, 0x00, 1, 2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(enc(c.pixels, c.size), c.expected);
    }
}

// ---------------------------------------------------------------------------------------------

TEST(TgaWrite, HeaderExtensionAreaAndFooter)
{
    // rleAfter is what the writer leaves in params.TgaRle. For 32-bit, 4-bit and 1-bit files it is
    // false even when RLE was asked for, because those files are written uncompressed.
    struct Case {
        const char* name;
        int bitsPerSample, samplesPerPixel;
        bool rle, grayscale, alpha;
        uint8_t type, depth, mapType;
        uint16_t mapLength;
        uint8_t mapEntrySize, descriptor;
        bool rleAfter;
    };
    // The expected headers show that 5-bit samples are written as 24 bits, 8-bit colour gets a
    // 256-entry map of 24-bit entries, 4 bits gets 16 entries, and 1 bit is written as gray type 3
    // without a map.
    const Case cases[] = {
        {"24 bits", 8, 3, false, false, false, 2, 24, 0, 0, 0, 0x20, false},
        {"24 bits RLE", 8, 3, true, false, false, 10, 24, 0, 0, 0, 0x20, true},
        {"5-bit samples are written as 24 bits", 5, 3, true, false, false, 10, 24, 0, 0, 0, 0x20, true},
        {"32 bits: an alpha plane with a transparent pixel; never RLE", 8, 3, true, false, true, 2, 32, 0, 0, 0, 0x28,
         false},
        {"8 bits mapped", 8, 1, false, false, false, 1, 8, 1, 256, 24, 0x20, false},
        {"8 bits mapped RLE", 8, 1, true, false, false, 9, 8, 1, 256, 24, 0x20, true},
        {"8 bits gray", 8, 1, false, true, false, 3, 8, 0, 0, 0, 0x20, false},
        {"8 bits gray RLE", 8, 1, true, true, false, 11, 8, 0, 0, 0, 0x20, true},
        {"4 bits, never RLE", 4, 1, true, false, false, 1, 4, 1, 16, 24, 0x20, false},
        {"1 bit, never RLE", 1, 1, true, false, false, 3, 1, 0, 0, 0, 0x20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap img;
        MakeFewColorImage(img, 21, 7, 9);
        if (c.alpha) {
            // One transparent pixel at (5, 3) makes the plane non-opaque, which turns the file
            // into 32 bits with 8 alpha bits (descriptor 0x28).
            img.AlphaPlane().RowPointer(3)[5] = 0;
        }
        TIOParamsVals params;
        params.BitsPerSample = c.bitsPerSample, params.SamplesPerPixel = c.samplesPerPixel;
        params.TgaRle = c.rle, params.TgaGrayscale = c.grayscale;
        // The origins must appear at header bytes 8 and 10, and read back unchanged.
        params.TgaXOrigin = 12, params.TgaYOrigin = 34;
        params.TgaAuthor = "An Author";
        params.TgaImageName = "A Job";
        params.TgaDate = TIEDate{2024, 2, 29, 23, 59, 58};
        params.TgaBackground = TIERGB{3, 2, 1};
        params.TgaAspectRatio = 1.0;
        params.TgaGamma = 2.2;
        bool aborted = false;
        const Bytes f = WriteTga(img, params, aborted);
        ASSERT_FALSE(aborted);
        ASSERT_GT(f.size(), 18u + 495 + 26);
        // Even an empty description is written as an ID field of one zero byte.
        EXPECT_EQ(f[0], 1) << "ID length of an empty description";
        EXPECT_EQ(f[18], 0) << "the ID field is one zero byte";
        EXPECT_EQ(f[1], c.mapType);
        EXPECT_EQ(f[2], c.type);
        EXPECT_EQ(Get16(f, 3), 0u);
        EXPECT_EQ(Get16(f, 5), c.mapLength);
        EXPECT_EQ(f[7], c.mapEntrySize);
        EXPECT_EQ(Get16(f, 8), 12u);
        EXPECT_EQ(Get16(f, 10), 34u);
        EXPECT_EQ(Get16(f, 12), 21u);
        EXPECT_EQ(Get16(f, 14), 7u);
        EXPECT_EQ(f[16], c.depth);
        EXPECT_EQ(f[17], c.descriptor);
        if (c.mapEntrySize) {
            EXPECT_EQ(f[7], c.mapEntrySize);
        }
        EXPECT_EQ(params.TgaRle, c.rleAfter);
        if (c.mapLength) {
            EXPECT_EQ(params.ColorMap.size(), size_t(c.mapLength));
        }

        // Footer and extension area.
        const size_t footer = f.size() - 26;
        EXPECT_EQ(std::memcmp(&f[footer + 8], Signature, 18), 0);
        EXPECT_EQ(Get32(f, footer + 4), 0u);
        const size_t ext = Get32(f, footer);
        ASSERT_EQ(ext, footer - 495);
        const Bytes area(f.begin() + long(ext), f.begin() + long(footer));
        Bytes want(495, 0);
        std::memcpy(&want[2], "An Author", 9);
        // TIEDate{2024, 2, 29, ...} is stored with month first, as 2, 29, 2024, followed by the
        // time.
        const uint16_t date[6] = {2, 29, 2024, 23, 59, 58};
        for (int i = 0; i < 6; ++i)
            Put16(want, size_t(367 + 2 * i), date[i]);
        std::memcpy(&want[379], "A Job", 5);
        // The background TIERGB{3, 2, 1} holds blue first, so the stored red, green, blue bytes
        // are 1, 2, 3.
        want[471] = 1, want[472] = 2, want[473] = 3;
        Put16(want, 474, 10000);
        Put16(want, 476, 10000);
        Put16(want, 478, 20000);  // the gamma of 2.2 is stored as 20000 / 10000
        Put16(want, 480, 10000);
        EXPECT_EQ(area, want);

        // Our reader takes back what we wrote.
        TIEBitmap back;
        TIOParamsVals p;
        ASSERT_FALSE(ReadTga(f, back, p));
        EXPECT_EQ(p.TgaAuthor, "An Author");
        EXPECT_EQ(p.TgaImageName, "A Job");
        EXPECT_EQ(p.TgaDate, params.TgaDate);
        EXPECT_EQ(p.TgaBackground, params.TgaBackground);
        // The stored pair 20000 / 10000 reads back as 2.0, not as the 2.2 that was set.
        EXPECT_DOUBLE_EQ(p.TgaGamma, 2.0);
        EXPECT_EQ(p.TgaXOrigin, 12);
        EXPECT_EQ(p.TgaYOrigin, 34);
    }
}

TEST(TgaWrite, IdentificationFieldAndRatios)
{
    struct Case {
        const char* name;
        std::string description;
        double aspect, gamma;
        uint8_t idLength;
        uint16_t aspectPair[2], gammaPair[2];
    };
    // The ID length counts the description plus its zero, so 300 characters are cut to 254 plus
    // the zero, giving 255. The expected pairs show 1.0 written as 10000 / 10000, and both 2.2 and
    // 2.9 written as 20000 / 10000. An aspect of 7.0 (70000) and a negative gamma are written as
    // zero pairs.
    const Case cases[] = {
        {"a description and its zero", "Pixmill", 1.0, 2.2, 8, {10000, 10000}, {20000, 10000}},
        {"a description longer than the length byte allows is cut", std::string(300, 'd'), 2.9, 1.0, 255,
         {20000, 10000}, {10000, 10000}},
        {"values the 16-bit numerator cannot hold are left out", "", 7.0, -1.0, 1, {0, 0}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap img;
        MakeTestImage(img, 4, 3);
        TIOParamsVals params;
        params.TgaDescription = c.description;
        params.TgaAspectRatio = c.aspect;
        params.TgaGamma = c.gamma;
        bool aborted = false;
        const Bytes f = WriteTga(img, params, aborted);
        ASSERT_FALSE(aborted);
        ASSERT_EQ(f[0], c.idLength);
        // The text is everything in the ID field except its last byte, which must be the zero.
        const std::string id(f.begin() + 18, f.begin() + 18 + c.idLength - 1);
        EXPECT_EQ(id, c.description.substr(0, c.idLength - 1u));
        EXPECT_EQ(f[18 + c.idLength - 1], 0);
        // The extension area is found through the footer's offset, so the ratio words are checked
        // where a reader would look for them.
        const size_t ext = Get32(f, f.size() - 26);
        EXPECT_EQ(Get16(f, ext + 474), c.aspectPair[0]);
        EXPECT_EQ(Get16(f, ext + 476), c.aspectPair[1]);
        EXPECT_EQ(Get16(f, ext + 478), c.gammaPair[0]);
        EXPECT_EQ(Get16(f, ext + 480), c.gammaPair[1]);
        TIEBitmap back;
        TIOParamsVals p;
        ASSERT_FALSE(ReadTga(f, back, p));
        // The reader must return the cut text, not the full description that was given to the
        // writer.
        EXPECT_EQ(p.TgaDescription, c.description.substr(0, c.idLength - 1u));
    }
}

TEST(TgaWrite, AlphaPlaneDecidesBetween24And32Bits)
{
    TIEBitmap img;
    MakeTestImage(img, 9, 5);
    // Asking for the plane alone leaves it fully opaque, so the writer must still choose 24 bits
    // and keep RLE (type 10).
    img.AlphaPlane();  // fully opaque
    TIOParamsVals params;
    params.TgaRle = true;
    bool aborted = false;
    Bytes f = WriteTga(img, params, aborted);
    ASSERT_FALSE(aborted);
    EXPECT_EQ(f[16], 24);
    EXPECT_EQ(f[2], 10);

    // Now the plane has real transparency, such as 5 at (0, 0). The file becomes 32 bits and type
    // 2, uncompressed although TgaRle is still true, and both colour and alpha must survive the
    // round trip.
    SetAlpha(img, 1);
    f = WriteTga(img, params, aborted);
    ASSERT_FALSE(aborted);
    EXPECT_EQ(f[16], 32);
    EXPECT_EQ(f[2], 2);
    TIEBitmap back;
    TIOParamsVals p;
    ASSERT_FALSE(ReadTga(f, back, p));
    EXPECT_EQ(ComparePixels(back, img), "");
    EXPECT_EQ(AlphaBytes(back), AlphaBytes(img));
}

TEST(TgaWrite, RoundTripsThroughTheReader)
{
    struct Case {
        const char* name;
        int bitsPerSample, samplesPerPixel;
        bool rle, grayscale;
        int colors;  // 0: the many-colour test picture
        bool bw;     // a Bw1 buffer
    };
    const Case cases[] = {
        {"24 bits", 8, 3, false, false, 0, false},
        {"24 bits RLE", 8, 3, true, false, 0, false},
        {"24 bits RLE, few colours", 8, 3, true, false, 5, false},
        {"8 bits mapped", 8, 1, false, false, 200, false},
        {"8 bits mapped RLE", 8, 1, true, false, 7, false},
        {"8 bits gray", 8, 1, false, true, -50, false},
        {"8 bits gray RLE", 8, 1, true, true, -50, false},
        {"4 bits", 4, 1, false, false, 16, false},
        {"1 bit from two colours", 1, 1, false, false, -2, false},
        {"1 bit from a Bw1 buffer", 1, 1, false, false, 0, true},
        {"24 bits from a Bw1 buffer", 8, 3, true, false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap img;
        // The Bw1 source is a two-gray picture converted to Bw1, so it covers a 1-bit buffer
        // written as 1 bit or as 24 bits.
        if (c.bw) {
            MakeFewColorImage(img, 45, 13, 2, true);
            img.SetPixelFormat(TIEPixelFormat::Bw1);
        } else if (c.colors > 0) {
            MakeFewColorImage(img, 45, 13, c.colors);
        } else if (c.colors < 0) {
            MakeFewColorImage(img, 45, 13, -c.colors, true);
        } else {
            MakeTestImage(img, 45, 13, 9);
        }
        TIOParamsVals params;
        params.BitsPerSample = c.bitsPerSample, params.SamplesPerPixel = c.samplesPerPixel;
        params.TgaRle = c.rle, params.TgaGrayscale = c.grayscale;
        bool aborted = false;
        const Bytes f = WriteTga(img, params, aborted);
        ASSERT_FALSE(aborted);
        TIEBitmap back;
        TIOParamsVals p;
        ASSERT_FALSE(ReadTga(f, back, p));
        EXPECT_EQ(ComparePixels(back, img), "");
        // Only 1-bit files come back as Bw1; every other depth reads into Rgb24.
        EXPECT_EQ(back.PixelFormat(), c.bitsPerSample == 1 ? TIEPixelFormat::Bw1 : TIEPixelFormat::Rgb24);
        // For the 4-bit and 1-bit cases TgaRle is false on both sides, so this checks that the
        // reader reports the coding the writer actually used.
        EXPECT_EQ(p.TgaRle, params.TgaRle);
    }
}

TEST(TgaWrite, ShortWritesAndSizesTheHeaderCannotHold)
{
    TIEBitmap img;
    MakeTestImage(img, 300, 300);
    // Cut in the header, in the pixels, at their last byte, and in the extension area.
    for (const int64_t limit : {int64_t(0), int64_t(10), int64_t(100000), int64_t(270018), int64_t(270300)}) {
        SCOPED_TRACE(limit);
        // Once the position reaches the limit, Write reports 0 bytes, which the writer must
        // notice.
        TShortWriteStream stream(limit);
        TIOParamsVals params;
        params.TgaRle = false;
        EXPECT_TRUE(RunCodec(stream, [&](TIEStream& s, TProgressRec& p) { TGAWriteStream(s, img, params, p); }));
    }

    // 65536 does not fit the 16-bit width or height field, so the writer must abort and write
    // nothing. Bw1 keeps each buffer at 65536 bits.
    for (const auto& [w, h] : {std::pair{65536, 1}, std::pair{1, 65536}}) {
        TIEBitmap big;
        ASSERT_TRUE(big.Allocate(w, h, TIEPixelFormat::Bw1));
        TIOParamsVals params;
        bool aborted = false;
        const Bytes f = WriteTga(big, params, aborted);
        EXPECT_TRUE(aborted);
        EXPECT_TRUE(f.empty());
    }
}

// ---------------------------------------------------------------------------------------------
// ImageMagick as the judge.

// A PPM, or a PAM with alpha, that ImageMagick reads as the source of its own Targa files.
void WriteSource(TIEBitmap& img, const std::string& path, bool withAlpha)
{
    // A P7 PAM with the RGB_ALPHA tuple type carries alpha; otherwise a P6 PPM is written. Pixels
    // follow as red, green, blue, plus alpha for the PAM.
    const int w = img.Width(), h = img.Height();
    std::string header = withAlpha ? "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
                                         "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                                   : "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    Bytes b(header.begin(), header.end());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const TIERGB c = img.PixelRgb(x, y);
            b.insert(b.end(), {c.r, c.g, c.b});
            if (withAlpha)
                b.push_back(img.Alpha(x, y));
        }
    WriteFileBytes(path, b);
}

// ImageMagick's decode as RGB and alpha bytes. ImageMagick 6 keeps the rows in file order and only
// records the origin as the image's orientation; -auto-orient places them as the format says.
bool MagickOriented(const std::string& path, int& w, int& h, Bytes& rgb, Bytes* alpha = nullptr)
{
    // -strip drops the metadata, -depth 8 gives 8-bit samples, and the ppm: prefix fixes the
    // output format whatever the file name.
    const std::string convert = PeerTool("convert");
    TempDir dir;
    const std::string ppm = dir.File("oriented.ppm");
    // The identification field becomes a comment that the plain PPM reading must not see.
    if (pixmill::test::Run(Quote(convert) + " " + Quote(path) + " -auto-orient -strip -depth 8 " + Quote("ppm:" + ppm)) !=
            0 ||
        !MagickRgb(ppm, w, h, rgb))
        return false;
    if (alpha) {
        const std::string raw = dir.File("alpha.gray");
        // -alpha extract with the gray: prefix gives raw bytes, one per pixel in row order, which
        // compare directly with AlphaBytes. Their count is not checked here.
        if (pixmill::test::Run(Quote(convert) + " " + Quote(path) + " -auto-orient -alpha extract -depth 8 " +
                               Quote("gray:" + raw)) != 0)
            return false;
        *alpha = ReadFileBytes(raw);
    }
    return true;
}

std::string CompareWithOrientedMagick(TIEBitmap& ours, const std::string& path, int lowBits = 0)
{
    int w = 0, h = 0;
    Bytes rgb;
    if (!MagickOriented(path, w, h, rgb))
        return "ImageMagick could not read " + path;
    return ComparePixels(ours, w, h, rgb, lowBits);
}

// netpbm's reader as a second judge; it places rows by the origin but ignores the right-to-left bit.
std::string CompareWithNetpbm(TIEBitmap& ours, const std::string& path, int lowBits = 0)
{
    const std::string tgatoppm = PeerTool("tgatoppm");
    // The tool is not required by REQUIRE_PEERS, so when it is missing an empty result is returned
    // and the comparison counts as agreement.
    if (tgatoppm.empty())
        return "";
    TempDir dir;
    const std::string ppm = dir.File("netpbm.ppm");
    int w = 0, h = 0;
    Bytes rgb;
    // The shell redirects the PPM into the folder, and MagickRgb reads it back as RGB bytes.
    if (pixmill::test::Run(Quote(tgatoppm) + " " + Quote(path) + " > " + Quote(ppm)) != 0 || !MagickRgb(ppm, w, h, rgb))
        return "tgatoppm could not read " + path;
    return ComparePixels(ours, w, h, rgb, lowBits);
}

TEST(TgaPeer, ReadsImageMagickFiles)
{
    REQUIRE_PEERS("convert");
    const std::string convert = PeerTool("convert");
    TempDir dir;
    TIEBitmap src;
    // The source has varied alpha, which is used only by the cases that read the PAM.
    MakeTestImage(src, 37, 23);
    SetAlpha(src, 11);
    const std::string ppm = dir.File("src.ppm"), pam = dir.File("src.pam");
    WriteSource(src, ppm, false);
    WriteSource(src, pam, true);

    struct Case {
        const char* name;
        bool alphaSource;
        const char* args;  // between the input and the output name
        uint8_t type, depth, descriptor;
        // Zero means the map entry size is not checked.
        uint8_t mapEntrySize = 0;
    };
    const Case cases[] = {
        { "24 bits", false, "", 2, 24, 0x00 },
        { "24 bits RLE", false, "-compress RLE", 10, 24, 0x00 },
        { "8 bits palette", false, "-type palette", 1, 8, 0x00 },
        { "8 bits palette RLE", false, "-type palette -compress RLE", 9, 8, 0x00 },
        { "8 bits gray", false, "-type grayscale", 3, 8, 0x00 },
        { "8 bits gray RLE", false, "-type grayscale -compress RLE", 11, 8, 0x00 },
        { "16 bits", false, "-depth 5", 2, 16, 0x00 },
        { "16 bits RLE", false, "-depth 5 -compress RLE", 10, 16, 0x00 },
        { "16 bits, the attribute bit as alpha", true, "-depth 5", 2, 16, 0x01 },
        { "16 bits RLE, the attribute bit as alpha", true, "-depth 5 -compress RLE", 10, 16, 0x01 },
        { "8 bits palette, 16-bit map entries", false, "-depth 5 -type palette", 1, 8, 0x00, 16 },
        { "32 bits with alpha", true, "", 2, 32, 0x08 },
        { "32 bits with alpha, RLE", true, "-compress RLE", 10, 32, 0x08 },
        { "top-left origin", false, "-orient TopLeft", 2, 24, 0x20 },
        { "top-right origin", false, "-orient TopRight", 2, 24, 0x30 },
        { "bottom-right origin", false, "-orient BottomRight", 2, 24, 0x10 },
        { "top-right origin, palette RLE", false, "-orient TopRight -type palette -compress RLE", 9, 8, 0x30 },
        { "bottom-right origin, 32 bits RLE", true, "-orient BottomRight -compress RLE", 10, 32, 0x18 },
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes a new name in the same folder, so no file from an earlier case is read
        // by mistake.
        const std::string out = dir.File("m" + std::to_string(n++) + ".tga");
        ASSERT_EQ(pixmill::test::Run(Quote(convert) + " " + Quote(c.alphaSource ? pam : ppm) + " " + c.args + " " +
                                     Quote(out)),
                  0);
        const Bytes f = ReadFileBytes(out);
        ASSERT_GT(f.size(), 18u);
        // Make sure ImageMagick wrote the variant this case is about.
        EXPECT_EQ(f[2], c.type);
        EXPECT_EQ(f[16], c.depth);
        EXPECT_EQ(f[17], c.descriptor);
        if (c.mapEntrySize) {
            EXPECT_EQ(f[7], c.mapEntrySize);
        }

        TIEBitmap ours;
        TIOParamsVals params;
        ASSERT_FALSE(ReadTga(f, ours, params));
        EXPECT_EQ(CompareWithOrientedMagick(ours, out), "");
        // netpbm ignores the right-to-left bit, so it judges only files with bit 4 clear.
        if (!(c.descriptor & 0x10)) {
            EXPECT_EQ(CompareWithNetpbm(ours, out), "");
        }
        // An alpha plane must appear exactly when the source carried alpha, and then hold
        // ImageMagick's decoded values.
        EXPECT_EQ(ours.HasAlphaPlane(), c.alphaSource);
        if (c.alphaSource) {
            int w, h;
            Bytes rgb, alpha;
            ASSERT_TRUE(MagickOriented(out, w, h, rgb, &alpha));
            EXPECT_EQ(AlphaBytes(ours), alpha);
        }
    }
}

// Packets that run on into the next row, as older writers code them: ImageMagick and we agree.
TEST(TgaPeer, PacketsAcrossRowsAgreeWithImageMagick)
{
    REQUIRE_PEERS("convert");
    TempDir dir;
    // 5 x 4 = 20 pixels. Each pass of the loop adds a run of 7 (0x86) and a raw packet of 3, so
    // two passes fill the image and packets cross the row ends at pixels 5 and 15. The values stay
    // below 256, so no byte wraps.
    TgaSpec s{.type = 10, .width = 5, .height = 4, .depth = 24, .descriptor = 0x20};
    // Alternate runs of 7 and raw packets of 3 through the whole image: no row boundary matches.
    int produced = 0, v = 0;
    while (produced < 20) {
        s.pixels.insert(s.pixels.end(), {0x86, uint8_t(v), uint8_t(255 - v), uint8_t(v * 3)});
        produced += 7, v += 20;
        s.pixels.push_back(0x02);
        for (int i = 0; i < 3; ++i, v += 9)
            s.pixels.insert(s.pixels.end(), {uint8_t(v), uint8_t(v / 2), 77});
        produced += 3;
    }
    const std::string path = dir.File("across.tga");
    const Bytes f = BuildTga(s);
    WriteFileBytes(path, f);
    TIEBitmap ours;
    TIOParamsVals params;
    ASSERT_FALSE(ReadTga(f, ours, params));
    EXPECT_EQ(CompareWithOrientedMagick(ours, path), "");
}

// Our writer's files must decode in ImageMagick, and in netpbm when it is installed, to the source
// pixels and alpha.
TEST(TgaPeer, ImageMagickReadsOurFiles)
{
    REQUIRE_PEERS("convert");
    TempDir dir;
    struct Case {
        const char* name;
        int bitsPerSample, samplesPerPixel;
        bool rle, grayscale, alpha;
        int colors;  // 0: many colours; negative: that many grays
    };
    const Case cases[] = {
        {"24 bits", 8, 3, false, false, false, 0},
        {"24 bits RLE", 8, 3, true, false, false, 0},
        {"24 bits RLE, few colours", 8, 3, true, false, false, 6},
        {"32 bits with alpha", 8, 3, true, false, true, 0},
        {"8 bits mapped", 8, 1, false, false, false, 180},
        {"8 bits mapped RLE", 8, 1, true, false, false, 9},
        {"8 bits gray", 8, 1, false, true, false, -120},
        {"8 bits gray RLE", 8, 1, true, true, false, -7},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap img;
        if (c.colors > 0)
            MakeFewColorImage(img, 53, 31, c.colors);
        else if (c.colors < 0)
            MakeFewColorImage(img, 53, 31, -c.colors, true);
        else
            MakeTestImage(img, 53, 31, 5);
        if (c.alpha)
            SetAlpha(img, 4);
        TIOParamsVals params;
        params.BitsPerSample = c.bitsPerSample, params.SamplesPerPixel = c.samplesPerPixel;
        params.TgaRle = c.rle, params.TgaGrayscale = c.grayscale;
        // A description makes an ID field, which MagickOriented strips before the plain PPM is
        // read.
        params.TgaDescription = "written by the test";
        bool aborted = false;
        const Bytes f = WriteTga(img, params, aborted);
        ASSERT_FALSE(aborted);
        const std::string path = dir.File("o" + std::to_string(n++) + ".tga");
        WriteFileBytes(path, f);
        EXPECT_EQ(CompareWithOrientedMagick(img, path), "");
        EXPECT_EQ(CompareWithNetpbm(img, path), "");
        if (c.alpha) {
            int w, h;
            Bytes rgb, alpha;
            ASSERT_TRUE(MagickOriented(path, w, h, rgb, &alpha));
            EXPECT_EQ(alpha, AlphaBytes(img));
        }
    }
}

// The dispatcher reaches the codec by every extension, by content and through SaveTga.
TEST(TgaPeer, DispatcherLoadsAndSaves)
{
    TempDir dir;
    TIEBitmap img;
    MakeTestImage(img, 19, 6);
    SetAlpha(img, 2);
    TImageIO io(&img);
    io.Params.TgaRle = true;
    const std::string saved = dir.File("saved.tga");
    // SaveTga uses the dispatcher's parameters with TgaRle on. The alpha plane from SetAlpha must
    // still lead to a 32-bit file.
    io.SaveTga(saved);
    ASSERT_FALSE(io.AbortFlag);
    const Bytes f = ReadFileBytes(saved);
    ASSERT_GT(f.size(), 18u);
    EXPECT_EQ(f[16], 32) << "the alpha plane reaches the writer";

    // The same bytes are saved under several names. The last one has a .png name and is loaded
    // from a stream, so only the content can point to the Targa codec.
    for (const char* name : {"a.tga", "b.TARGA", "c.vda", "d.icb", "e.vst", "f.pix", "g.win", "h.png"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.File(name);
        WriteFileBytes(path, f);
        TIEBitmap loaded;
        TImageIO in(&loaded);
        if (std::string(name) == "h.png") {
            TIEFileStream stream;
            ASSERT_TRUE(stream.Open(path, TIEFileStream::Mode::Read));
            in.LoadFromStreamAuto(stream);  // by content
        } else {
            in.LoadImage(path);
        }
        ASSERT_FALSE(in.AbortFlag);
        EXPECT_EQ(in.Params.FileType, ioTGA);
        // DetectFileType must also report ioTGA for every name, including the .png one.
        EXPECT_EQ(in.DetectFileType(path, false), ioTGA);
        EXPECT_EQ(ComparePixels(loaded, img), "");
        // Colour and alpha must both match the source after the full save and load.
        EXPECT_EQ(AlphaBytes(loaded), AlphaBytes(img));
    }
}

}  // namespace
