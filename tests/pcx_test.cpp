// PCX codec: byte fixtures for every layout, the run-length coder, a truncation sweep, and
// ImageMagick and netpbm as judges of interoperability in both directions.

#include "imaging/codecs/pcx.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/io/imageio.h"
#include "imaging/core/ioparams.h"
#include "support/testsupport.h"

#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using namespace pixmill;
using namespace pixmill::test;

namespace {

using Bytes = std::vector<uint8_t>;

// Palette entry i of the fixtures: never black, so pixels left black stand out.
TIERGB Entry(int i)
{
    // Red is 10 + i and wraps to 0 from i = 246 on, but green is 200 - i / 2, which is at least 73
    // for any i up to 255, so no entry is black. For example, Entry(5) is (15, 198, 35).
    return Rgb8(uint8_t(10 + i), uint8_t(200 - i / 2), uint8_t(i * 7));
}
// Returns Entry(0) to Entry(n - 1) in order; the result is empty when n is 0 or less.
std::vector<TIERGB> Entries(int n)
{
    std::vector<TIERGB> p;
    for (int i = 0; i < n; ++i)
        p.push_back(Entry(i));
    return p;
}

// What a hand-built PCX file holds.
struct PcxSpec {
    // The defaults describe a raw, single-plane 8-bit file with manufacturer 10 and version 5, so
    // each test sets only the fields it is about.
    uint8_t manufacturer = 10, version = 5, encoding = 0, bpp = 8, planes = 1;
    uint16_t width = 1, height = 1; // written as the corners xmin..xmax, ymin..ymax
    uint16_t xmin = 0, ymin = 0;
    uint16_t hres = 0, vres = 0;
    // The default of 2 is the smallest even line length that holds a width of 1 at 8 bits.
    uint16_t bytesPerLine = 2;
    std::vector<TIERGB> headerPalette; // at most 16 entries
    Bytes data; // image data as stored
    std::vector<TIERGB> trailingPalette; // written after the marker 12 when not empty
};

// Builds a 128-byte zeroed header, appends the data unchanged at offset 128, and adds the optional
// 256-colour trailer. No field is checked, so tests can build broken files on purpose.
Bytes BuildPcx(const PcxSpec& s)
{
    Bytes b(128, 0);
    b[0] = s.manufacturer, b[1] = s.version, b[2] = s.encoding, b[3] = s.bpp;
    Put16(b, 4, s.xmin), Put16(b, 6, s.ymin);
    // The far corners are xmin + width - 1 and ymin + height - 1. For example, xmin 100 and width
    // 2 give 101. A width or height of 0 would store a corner one below the near one.
    Put16(b, 8, uint32_t(s.xmin + s.width - 1)), Put16(b, 10, uint32_t(s.ymin + s.height - 1));
    Put16(b, 12, s.hres), Put16(b, 14, s.vres);
    // Sixteen entries fill bytes 16 to 63 exactly. A seventeenth entry would overwrite byte 64 and
    // the planes byte at 65, which is why the field is limited to 16.
    for (size_t i = 0; i < s.headerPalette.size(); ++i) {
        b[16 + 3 * i] = s.headerPalette[i].r;
        b[17 + 3 * i] = s.headerPalette[i].g;
        b[18 + 3 * i] = s.headerPalette[i].b;
    }
    b[65] = s.planes;
    Put16(b, 66, s.bytesPerLine);
    // Palette info at offset 68 is always 1 here, whatever the layout.
    Put16(b, 68, 1);
    b.insert(b.end(), s.data.begin(), s.data.end());
    // The trailer is one marker byte plus 3 bytes per entry, so 256 entries add 769 bytes. This is
    // why the writer tests look for the marker at size - 769.
    if (!s.trailingPalette.empty()) {
        b.push_back(12);
        for (const TIERGB& c : s.trailingPalette)
            b.push_back(c.r), b.push_back(c.g), b.push_back(c.b);
    }
    return b;
}

// Reads with the codec directly; returns the abort flag.
bool ReadPcx(const Bytes& bytes, TIEBitmap& bmp, TIOParamsVals& params, bool paramsOnly = false)
{
    // The third argument, 0, goes to the codec unchanged. When paramsOnly is true, the codec is
    // asked for the header and palettes only.
    return ReadFromBytes(bytes, [&](TIEStream& s, TProgressRec& p) { PCXReadStream(s, bmp, 0, params, p, paramsOnly); });
}

// Writes with the codec; returns the file bytes and the abort flag.
Bytes WritePcx(TIEBitmap& bmp, TIOParamsVals& params, bool& aborted)
{
    return WriteToBytes(aborted, [&](TIEStream& s, TProgressRec& p) { PCXWriteStream(s, bmp, params, p); });
}

// Decodes run-length data the way the format defines it, for checks on what the writer produced.
Bytes DecodeRle(const Bytes& data, size_t from, size_t count, size_t& consumed)
{
    // A byte of 192 or more holds a repeat count in its low six bits (0 to 63) for the byte after
    // it. Any other byte stands for itself. For example, {255, 7, 229, 7} gives 63 + 37 = 100
    // sevens and consumes 4 bytes.
    Bytes out;
    size_t i = from;
    // The loop stops once count bytes are out, but a run that crosses the limit is still emitted
    // whole, so the result can be longer than count. A count byte at the very end of the data,
    // with no byte after it, is taken as a literal.
    while (out.size() < count && i < data.size()) {
        const uint8_t c = data[i++];
        if (c >= 192 && i < data.size())
            out.insert(out.end(), c & 63, data[i++]);
        else
            out.push_back(c);
    }
    // The number of input bytes used lets callers step from one coded line to the next.
    consumed = i - from;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Run-length coder

TEST(PcxEncode, KnownLines)
{
    struct Case {
        const char* name;
        Bytes line;
        Bytes expected;
    };
    // Here 255 is 192 + 63 and 229 is 192 + 37. A lone byte of 192 or more must be coded as a run
    // of one (193), or it would be read as a count. An odd-length line gets a zero byte appended,
    // so 63 nines code as 255, 9, 0. Sixty-four nines are even, so they need no pad: a run of 63,
    // then a literal 9.
    const Case cases[] = {
        { "100 equal bytes are 63 + 37", Bytes(100, 7), { 255, 7, 229, 7 } },
        { "a single byte 200 needs a count", { 200, 1 }, { 193, 200, 1 } },
        { "a single byte 100 stands for itself", { 100, 5 }, { 100, 5 } },
        { "a single byte 192 needs a count", { 192, 191 }, { 193, 192, 191 } },
        { "63 equal bytes, odd: one zero byte appended", Bytes(63, 9), { 255, 9, 0 } },
        { "64 equal bytes: a run of 63, then a single byte", Bytes(64, 9), { 255, 9, 9 } },
        { "a run of two", { 4, 4 }, { 194, 4 } },
        { "odd single byte gets the pad", { 5 }, { 5, 0 } },
        { "empty line", {}, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        // The coder appends to its output vector rather than replacing it. The reader test relies
        // on this to build a whole image by coding one plane line after another into the same
        // buffer.
        PCXEncodeLine(c.line.data(), int64_t(c.line.size()), out);
        EXPECT_EQ(out, c.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Reader

// One 10 x 2 picture in every layout the reader decodes, raw and run-length coded. Pixels are
// given as palette indexes (the 24-bit case maps an index i to Entry(i) through its planes).
TEST(PcxRead, EveryLayout)
{
    const int w = 10, h = 2;
    // Indexes go up to 15, and each case masks them down to its own bit count. With 3 bits, for
    // example, 15 becomes 7 and 14 becomes 6.
    const int index[h][w] = { { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 }, { 15, 15, 14, 13, 0, 0, 0, 0, 1, 15 } };
    struct Case {
        const char* name;
        uint8_t bpp, planes;
        int bits; // index bits the layout can hold
        int expectBitsPerSample, expectSamplesPerPixel, expectColorMap;
    };
    // Each case gives bpp, planes, the index bits kept, and then the bits per sample, samples per
    // pixel and colour-map size the reader should report.
    const Case cases[] = {
        { "1 bit", 1, 1, 1, 1, 1, 2 },
        { "4 bits packed", 4, 1, 4, 4, 1, 16 },
        { "four 1-bit planes", 1, 4, 4, 4, 1, 16 },
        { "three 1-bit planes", 1, 3, 3, 3, 1, 8 },
        { "8 bits with the trailing palette", 8, 1, 8, 8, 1, 256 },
        { "24 bits in three planes", 8, 3, 8, 8, 3, 0 },
    };
    for (const Case& c : cases) {
        for (const bool rle : { false, true }) {
            SCOPED_TRACE(std::string(c.name) + (rle ? ", run-length" : ", raw"));
            const int mask = (1 << c.bits) - 1;
            PcxSpec s;
            s.width = w, s.height = h, s.bpp = c.bpp, s.planes = c.planes, s.encoding = rle;
            s.hres = 300, s.vres = 150;
            // This is the number of bytes one plane line of 10 pixels needs: 2 at 1 bit, 5 at 4
            // bits and 10 at 8 bits.
            const int used = c.bpp == 1 ? (w + 7) / 8 : c.bpp == 4 ? (w + 1) / 2 : w;
            // This turns 2, 5 and 10 into 4, 8 and 12. Each result is even and at least two bytes
            // longer than the pixels need, so the reader has to skip the slack at the end of each
            // plane line.
            s.bytesPerLine = uint16_t(used + 2 + used % 2); // lines may be longer than the pixels need
            // Layouts below 8 bits take their colours from the 16-entry header palette. The
            // single-plane 8-bit layout uses the 256-entry trailer instead.
            if (c.bpp < 8)
                s.headerPalette = Entries(16);
            if (c.bpp == 8 && c.planes == 1)
                s.trailingPalette = Entries(256);
            for (int y = 0; y < h; ++y) {
                // One row holds its planes back to back, each bytesPerLine long, and starts zeroed
                // so the bits can be ORed in.
                Bytes line(size_t(c.planes) * s.bytesPerLine, 0);
                for (int x = 0; x < w; ++x) {
                    const int i = index[y][x] & mask;
                    for (int p = 0; p < c.planes; ++p) {
                        uint8_t* plane = &line[size_t(p) * s.bytesPerLine];
                        // Bit p of the index goes to plane p, with the most significant bit first.
                        // For example, x = 9 is bit 6 of byte 1. In the 4-bit layout, even x takes
                        // the high nibble. In the 24-bit layout, planes 0, 1 and 2 hold the red,
                        // green and blue of Entry(i).
                        if (c.bpp == 1)
                            plane[x / 8] |= uint8_t(((i >> p) & 1) << (7 - x % 8));
                        else if (c.bpp == 4)
                            plane[x / 2] |= uint8_t(x % 2 ? i : i << 4);
                        else if (c.planes == 3)
                            plane[x] = p == 0 ? Entry(i).r : p == 1 ? Entry(i).g : Entry(i).b;
                        else
                            plane[x] = uint8_t(i);
                    }
                }
                // Each plane line is coded on its own. Because bytesPerLine is even, the coder
                // adds no pad byte, and the coded data decodes back to exactly the raw row.
                if (rle) {
                    for (int p = 0; p < c.planes; ++p)
                        PCXEncodeLine(&line[size_t(p) * s.bytesPerLine], s.bytesPerLine, s.data);
                } else {
                    s.data.insert(s.data.end(), line.begin(), line.end());
                }
            }
            TIEBitmap bmp;
            TIOParamsVals params;
            ASSERT_FALSE(ReadPcx(BuildPcx(s), bmp, params));
            EXPECT_EQ(params.BitsPerSample, c.expectBitsPerSample);
            EXPECT_EQ(params.SamplesPerPixel, c.expectSamplesPerPixel);
            EXPECT_EQ(params.ColorMapCount(), c.expectColorMap);
            EXPECT_EQ(params.Width, w);
            EXPECT_EQ(params.Height, h);
            EXPECT_EQ(params.DpiX(), 300);
            EXPECT_EQ(params.DpiY(), 150);
            EXPECT_EQ(params.PcxVersion, 5);
            // Only the one-bit, one-plane layout is kept as a 1-bit bitmap. Every other layout,
            // paletted or not, is expanded to 24-bit RGB.
            ASSERT_EQ(bmp.PixelFormat(), c.bpp == 1 && c.planes == 1 ? TIEPixelFormat::Bw1 : TIEPixelFormat::Rgb24);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const int i = index[y][x] & mask;
                    // A 1-bit file keeps only its bits: 1 is white, whatever the header palette says.
                    const TIERGB expected = c.bits == 1 ? (i ? Rgb8(255, 255, 255) : Rgb8(0, 0, 0)) : Entry(i);
                    // Pixels are compared as text so a failure shows readable colours together
                    // with its position.
                    EXPECT_EQ(RgbText(bmp.PixelRgb(x, y)), RgbText(expected)) << "x=" << x << " y=" << y;
                }
        }
    }
}

TEST(PcxRead, RunsContinueIntoTheNextLine)
{
    // 3 x 2 pixels at 8 bits, 4 bytes per line: one run of 6 fills the first line and half the
    // second, which the rest completes.
    PcxSpec s;
    s.width = 3, s.height = 2, s.encoding = 1, s.bytesPerLine = 4;
    s.data = { 198, 5, 7, 8 };
    s.trailingPalette = Entries(256);
    TIEBitmap bmp;
    TIOParamsVals params;
    ASSERT_FALSE(ReadPcx(BuildPcx(s), bmp, params));
    // Pixel (2, 0) is the last real pixel of row 0. The pad byte after it is also a 5 from the
    // same run.
    EXPECT_EQ(bmp.PixelRgb(2, 0), Entry(5));
    EXPECT_EQ(bmp.PixelRgb(0, 1), Entry(5));
    EXPECT_EQ(bmp.PixelRgb(1, 1), Entry(5));
    EXPECT_EQ(bmp.PixelRgb(2, 1), Entry(7));
}

TEST(PcxRead, HeaderFields)
{
    struct Case {
        const char* name;
        uint16_t xmin, ymin, hres, vres;
        int dpiX, dpiY;
    };
    const Case cases[] = {
        { "resolution taken as it is", 0, 0, 72, 300, 72, 300 },
        { "a horizontal resolution of 0 gives the default in both directions", 0, 0, 0, 300, TImageIO::DefaultDpiX,
            TImageIO::DefaultDpiY },
        { "a vertical resolution of 0 likewise", 0, 0, 72, 0, TImageIO::DefaultDpiX, TImageIO::DefaultDpiY },
        { "corners that do not start at 0", 100, 7, 96, 96, 96, 96 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PcxSpec s;
        // Width 2 at 8 bits with 2 bytes per line means no pad, so the 6 data bytes of index 1 are
        // exactly three rows.
        s.width = 2, s.height = 3, s.xmin = c.xmin, s.ymin = c.ymin, s.hres = c.hres, s.vres = c.vres;
        // Version 2 still carries the trailing palette here; the test checks that the reader
        // reports the version as stored and decodes the pixels all the same.
        s.version = 2, s.bytesPerLine = 2;
        s.data.assign(6, 1);
        s.trailingPalette = Entries(256);
        TIEBitmap bmp;
        TIOParamsVals params;
        ASSERT_FALSE(ReadPcx(BuildPcx(s), bmp, params));
        EXPECT_EQ(params.Width, 2);
        EXPECT_EQ(params.Height, 3);
        EXPECT_EQ(params.DpiX(), c.dpiX);
        EXPECT_EQ(params.DpiY(), c.dpiY);
        EXPECT_EQ(params.PcxVersion, 2);
        EXPECT_EQ(bmp.PixelRgb(1, 2), Entry(1));
    }
}

TEST(PcxRead, ParametersOnlyReadsTheHeaderAndPalettes)
{
    PcxSpec s;
    // Here 80 bytes per line is 640 / 8 for each of four 1-bit planes. The file holds no pixel
    // data, so a header-only read must not try to reach any.
    s.width = 640, s.height = 480, s.bpp = 1, s.planes = 4, s.bytesPerLine = 80, s.hres = 150, s.vres = 150;
    s.headerPalette = Entries(16);
    s.version = 3;
    TIEBitmap bmp;
    TIOParamsVals params;
    ASSERT_FALSE(ReadPcx(BuildPcx(s), bmp, params, true)); // no pixel data at all
    EXPECT_EQ(params.Width, 640);
    EXPECT_EQ(params.Height, 480);
    EXPECT_EQ(params.BitsPerSample, 4);
    EXPECT_EQ(params.SamplesPerPixel, 1);
    ASSERT_EQ(params.ColorMapCount(), 16);
    EXPECT_EQ(params.ColorMap[15], Entry(15));
    EXPECT_EQ(params.PcxVersion, 3);
    // A header-only read leaves the bitmap unallocated.
    EXPECT_EQ(bmp.PixelFormat(), TIEPixelFormat::Empty);

    // The 256-colour palette sits at the end of the data; a header-only read fetches it too.
    s = PcxSpec();
    s.width = 4, s.height = 4, s.bytesPerLine = 4;
    s.data.assign(16, 0);
    s.trailingPalette = Entries(256);
    // The bitmap and params from the first read are reused. The 256-entry count shows the earlier
    // 16-entry map was replaced.
    ASSERT_FALSE(ReadPcx(BuildPcx(s), bmp, params, true));
    ASSERT_EQ(params.ColorMapCount(), 256);
    EXPECT_EQ(params.ColorMap[200], Entry(200));
}

TEST(PcxRead, BrokenOrUnsupportedContentSetsTheAbortFlag)
{
    // A valid 4 x 2 8-bit file, then one change per case.
    PcxSpec base;
    base.width = 4, base.height = 2, base.bytesPerLine = 4;
    // Four pixels at 8 bits fill a 4-byte line with no pad, so the 8 data bytes are the two rows.
    // The whole file is 128 + 8 + 769 = 905 bytes.
    base.data = { 1, 2, 3, 4, 5, 6, 7, 8 };
    base.trailingPalette = Entries(256);
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        bool paramsOnly;
        bool aborted;
    };
    // Each case changes one thing in the valid file. The offsets are those BuildPcx writes: 0
    // manufacturer, 2 encoding, 3 bpp, 4 to 11 corners, 65 planes, 66 bytes per line.
    const Case cases[] = {
        { "valid", [](Bytes&) {}, false, false },
        { "manufacturer other than 10", [](Bytes& b) { b[0] = 11; }, false, true },
        { "9 bits per pixel", [](Bytes& b) { b[3] = 9; }, false, true },
        { "encoding 2", [](Bytes& b) { b[2] = 2; }, false, true },
        { "2 bits per pixel is not decoded", [](Bytes& b) { b[3] = 2; }, false, true },
        { "8-bit planes in a 4-plane file are not decoded", [](Bytes& b) { b[65] = 4; }, false, true },
        { "unsupported layouts fail in parameters-only mode too", [](Bytes& b) { b[65] = 2; }, true, true },
        { "no planes", [](Bytes& b) { b[65] = 0; }, false, true },
        { "xmax below xmin", [](Bytes& b) { Put16(b, 4, 5), Put16(b, 8, 2); }, false, true },
        { "ymax below ymin", [](Bytes& b) { Put16(b, 6, 5), Put16(b, 10, 2); }, true, true },
        { "lines too short for the width", [](Bytes& b) { Put16(b, 66, 3); }, false, true },
        { "lines of 0 bytes", [](Bytes& b) { Put16(b, 66, 0); }, false, true },
        { "no room for the 256-colour palette", [](Bytes& b) { b.resize(128 + 700); }, true, true },
        { "header cut short", [](Bytes& b) { b.resize(100); }, true, true },
        { "pixels cut short", [](Bytes& b) { b.erase(b.begin() + 130, b.begin() + 134); }, false, true },
        { "65535 x 65536 in a few bytes is refused before allocation",
            [](Bytes& b) { Put16(b, 8, 0xFFFE), Put16(b, 10, 0xFFFF), Put16(b, 66, 0xFFFF), b[65] = 3; }, false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = BuildPcx(base);
        c.change(bytes);
        TIEBitmap bmp;
        TIOParamsVals params;
        EXPECT_EQ(ReadPcx(bytes, bmp, params, c.paramsOnly), c.aborted);
        // The size check applies to parameters-only cases and to the huge-image case, which is
        // found by "65536" in its name. Renaming that case would silently drop its check.
        if (c.paramsOnly || std::string(c.name).find("65536") != std::string::npos) {
            EXPECT_EQ(bmp.ByteSize(), 0);
        }
    }
}

// A truncated file keeps the rows decoded before the cut; the rest is black.
TEST(PcxRead, TruncatedFileKeepsTheRowsRead)
{
    PcxSpec s;
    s.width = 2, s.height = 3, s.bpp = 8, s.planes = 3, s.bytesPerLine = 2;
    // Three 8-bit planes of 2 bytes make each row 6 bytes. Row 0 is red 255, 255, then zero green
    // and blue. Row 1 has zero red, green 255, 255, and only one blue byte.
    s.data = { 255, 255, 0, 0, 0, 0, /* row 0 red */ 0, 0, 255, 255, 0 }; // row 1 cut in its blue plane
    TIEBitmap bmp;
    TIOParamsVals params;
    // The cut must raise the abort flag even though a picture of full height comes back.
    EXPECT_TRUE(ReadPcx(BuildPcx(s), bmp, params));
    ASSERT_EQ(bmp.Height(), 3);
    EXPECT_EQ(bmp.PixelRgb(1, 0), Rgb8(255, 0, 0));
    // Pixel (0, 1) is whole, since its blue byte is present, so the partly read row is kept rather
    // than dropped.
    EXPECT_EQ(bmp.PixelRgb(0, 1), Rgb8(0, 255, 0));
    EXPECT_EQ(bmp.PixelRgb(0, 2), Rgb8(0, 0, 0));
}

// Every file is cut at every length: the reader ends cleanly and reports every cut that loses
// pixel data (only the trailing pad byte of a run-length line may go unnoticed).
TEST(PcxRead, TruncationSweep)
{
    std::vector<std::pair<std::string, Bytes>> files;
    struct Kind {
        const char* name;
        int bitsPerSample, samplesPerPixel, colors;
        bool rle;
    };
    const Kind kinds[] = {
        { "24 bits RLE", 8, 3, 0, true },
        { "24 bits raw", 8, 3, 0, false },
        { "8 bits RLE", 8, 1, 40, true },
        { "4 bits RLE", 4, 1, 16, true },
        { "1 bit RLE", 1, 1, 2, true },
        { "1 bit raw", 1, 1, 2, false },
    };
    for (const Kind& k : kinds) {
        TIEBitmap img;
        // An odd width of 13 gives every layout padded lines, so the sweep also covers cuts inside
        // the pad.
        MakeSourceImage(img, 13, 7, k.colors);
        TIOParamsVals params;
        params.BitsPerSample = k.bitsPerSample, params.SamplesPerPixel = k.samplesPerPixel, params.PcxRle = k.rle;
        bool aborted = false;
        files.emplace_back(k.name, WritePcx(img, params, aborted));
        ASSERT_FALSE(aborted);
    }
    const auto read = [](const Bytes& b) {
        TIEBitmap bmp;
        TIOParamsVals params;
        return ReadPcx(b, bmp, params);
    };
    for (const auto& [name, full] : files) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(read(full));
        // The predicate loads each cut file through the dispatcher as PCX and returns true when
        // loading fails. Any failure must report a reason other than "cannot read the image data".
        ExpectCutsAbort(full, full.size() - 1, [](const Bytes& cut) {
            const TIEStatus status = test::LoadStatus(ioPCX, cut);
            EXPECT_NE(status.Reason, "cannot read the image data") << "cut at " << cut.size();
            return !status.Ok();
        });
    }
}

TEST(PcxRead, FailuresSayWhy)
{
    const auto pcx = [](auto set) {
        PcxSpec s;
        // Two 24-bit pixels at 2 bytes per plane line make a 6-byte row, so 18 bytes of 0x40 are
        // exactly three raw rows.
        s.width = 2, s.height = 3, s.bpp = 8, s.planes = 3, s.bytesPerLine = 2;
        s.data.assign(18, 0x40);
        set(s);
        return BuildPcx(s);
    };
    // The cases run in the same order as the reader checks its input: the manufacturer, then the
    // header values (bits per pixel, encoding, layout, bytes per line), then whether enough data
    // follows.
    const std::vector<test::TFailureCase> cases = {
        { "manufacturer 9", pcx([](PcxSpec& s) { s.manufacturer = 9; }), TIEFailure::NotThisFormat, "not a PCX file" },
        { "16 bits", pcx([](PcxSpec& s) { s.bpp = 16; }), TIEFailure::Corrupt, "16 bits per pixel" },
        { "encoding 2", pcx([](PcxSpec& s) { s.encoding = 2; }), TIEFailure::Unsupported, "encoding 2" },
        { "CGA 2 bits", pcx([](PcxSpec& s) { s.bpp = 2, s.planes = 1; }), TIEFailure::Unsupported, "2 bits" },
        { "short lines", pcx([](PcxSpec& s) { s.width = 10; }), TIEFailure::Corrupt, "bytes per line" },
        { "rows cut", pcx([](PcxSpec& s) { s.data.resize(11); }), TIEFailure::Truncated, "1 of 3 rows" },
        { "no 256-colour palette", pcx([](PcxSpec& s) { s.planes = 1; }), TIEFailure::Truncated, "palette" },
        { "header cut", Bytes(100, 10), TIEFailure::Truncated, "header" },
    };
    test::ExpectFailures(ioPCX, cases);
}

// ---------------------------------------------------------------------------------------------
// Writer

TEST(PcxWrite, HeaderFields)
{
    struct Case {
        const char* name;
        int bitsPerSample, samplesPerPixel, version;
        bool rle, bwBuffer;
        int writtenVersion;
        uint8_t bpp, planes;
        uint16_t bytesPerLine, paletteInfo;
        int headerPaletteEntries;
    };
    // Width 101 gives 102 bytes per line at 8 bits, 51 rounded up to 52 at 4 bits, and 13 rounded
    // up to 14 at 1 bit. Palette info is 1 for paletted layouts and 0 for 24 bits. A requested
    // version of 0 becomes 5 only for 8 bits, which need the trailer. Requests the writer has no
    // layout for become 24 bits.
    const Case cases[] = {
        { "24 bits", 8, 3, 5, true, false, 5, 8, 3, 102, 0, 0 },
        { "24 bits, version 2", 8, 3, 2, true, false, 2, 8, 3, 102, 0, 0 },
        { "8 bits", 8, 1, 5, true, false, 5, 8, 1, 102, 1, 0 },
        { "8 bits need version 5 for their palette", 8, 1, 0, true, false, 5, 8, 1, 102, 1, 0 },
        { "4 bits", 4, 1, 2, false, false, 2, 4, 1, 52, 1, 16 },
        { "4 bits, version 0", 4, 1, 0, true, false, 0, 4, 1, 52, 1, 16 },
        { "1 bit", 1, 1, 0, true, false, 0, 1, 1, 14, 1, 2 },
        { "1 bit from a Bw1 buffer", 1, 1, 5, false, true, 5, 1, 1, 14, 1, 2 },
        { "1 bit whatever the samples per pixel", 1, 3, 5, true, false, 5, 1, 1, 14, 1, 2 },
        { "a 5 x 3 request is written as 24 bits", 5, 3, 5, true, false, 5, 8, 3, 102, 0, 0 },
        { "a 4 x 3 request likewise", 4, 3, 5, true, false, 5, 8, 3, 102, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap img;
        // Width 101 is odd, so every layout needs a padded line, and 6 rows give ymax 5.
        MakeFewColorImage(img, 101, 6, 2);
        if (c.bwBuffer)
            img.SetPixelFormat(TIEPixelFormat::Bw1);
        TIOParamsVals params;
        params.BitsPerSample = c.bitsPerSample, params.SamplesPerPixel = c.samplesPerPixel;
        params.PcxVersion = uint8_t(c.version), params.PcxRle = c.rle;
        // Stored in 16 bits, 65536 + 72 leaves 72, which is what offset 14 is checked against.
        params.SetDpiX(300), params.SetDpiY(65536 + 72); // only the low 16 bits are stored
        bool aborted = false;
        const Bytes f = WritePcx(img, params, aborted);
        ASSERT_FALSE(aborted);
        ASSERT_GT(f.size(), 128u);
        EXPECT_EQ(f[0], 10);
        EXPECT_EQ(f[1], c.writtenVersion);
        EXPECT_EQ(f[2], c.rle ? 1 : 0);
        EXPECT_EQ(f[3], c.bpp);
        EXPECT_EQ(Get16(f, 4), 0u);
        EXPECT_EQ(Get16(f, 6), 0u);
        EXPECT_EQ(Get16(f, 8), 100u);
        EXPECT_EQ(Get16(f, 10), 5u);
        EXPECT_EQ(Get16(f, 12), 300u);
        EXPECT_EQ(Get16(f, 14), 72u);
        // Byte 64 lies between the header palette and the planes byte, and must be written as
        // zero.
        EXPECT_EQ(f[64], 0);
        EXPECT_EQ(f[65], c.planes);
        EXPECT_EQ(Get16(f, 66), c.bytesPerLine);
        EXPECT_EQ(Get16(f, 68), c.paletteInfo);
        for (size_t i = 70; i < 128; ++i)
            ASSERT_EQ(f[i], 0) << "byte " << i;
        // For 24 bits this covers all of bytes 16 to 63. For 1 bit, everything after the two
        // colours must be zero.
        for (size_t i = size_t(16 + 3 * c.headerPaletteEntries); i < 64; ++i)
            ASSERT_EQ(f[i], 0) << "unused header palette byte " << i;
        if (c.bpp == 8 && c.planes == 1) {
            EXPECT_EQ(f[f.size() - 769], 12);
        }
        if (c.headerPaletteEntries == 2) {
            // Two colours: both in the header, the darker one first.
            const TIERGB first = Rgb8(f[16], f[17], f[18]), second = Rgb8(f[19], f[20], f[21]);
            EXPECT_LT(GrayLevel(first), GrayLevel(second));
        }
    }
}

TEST(PcxWrite, OddWidthLinesArePaddedToAnEvenLength)
{
    // 8 bits, width 101: 102 bytes per line; each run-length line ends with a zero byte and
    // decodes to exactly 102 bytes.
    TIEBitmap img;
    MakeFewColorImage(img, 101, 9, 30);
    TIOParamsVals params;
    params.BitsPerSample = 8, params.SamplesPerPixel = 1;
    bool aborted = false;
    const Bytes f = WritePcx(img, params, aborted);
    ASSERT_FALSE(aborted);
    EXPECT_EQ(Get16(f, 66), 102u);
    size_t at = 128;
    for (int y = 0; y < 9; ++y) {
        size_t used = 0;
        // Each row is one 8-bit line of 102 bytes, and the count of bytes used moves the position
        // to the next coded line.
        const Bytes line = DecodeRle(f, at, 102, used);
        ASSERT_EQ(line.size(), 102u) << "row " << y;
        // The last coded byte of the line is the zero pad, written as a literal.
        EXPECT_EQ(f[at + used - 1], 0) << "row " << y << " ends with a zero byte";
        EXPECT_EQ(line[101], 0);
        at += used;
    }
    EXPECT_EQ(at, f.size() - 769); // the palette follows at once

    // 24 bits without run-length coding: three plane lines of 102 bytes per row.
    params.SamplesPerPixel = 3, params.PcxRle = false;
    const Bytes raw = WritePcx(img, params, aborted);
    ASSERT_FALSE(aborted);
    // This is 128 + 9 × 3 × 102 = 2882 bytes. There is no trailing palette at 24 bits and no
    // coding, so the size is fixed.
    EXPECT_EQ(raw.size(), 128u + 9 * 3 * 102);
    EXPECT_EQ(raw[128 + 101], 0); // pad of the red line
    // Offset 102 within the row is the first byte of the green plane line, right after the red
    // line and its pad.
    EXPECT_EQ(raw[128 + 102], img.PixelRgb(0, 0).g); // green line starts
    EXPECT_EQ(raw[128 + 2 * 102 + 100], img.PixelRgb(100, 0).b); // blue line
}

TEST(PcxWrite, RoundTripsPixelExact)
{
    struct Case {
        const char* name;
        int bitsPerSample, samplesPerPixel;
        bool rle;
        int colors; // 0: a picture with many colours
        bool bwBuffer;
    };
    const Case cases[] = {
        { "24 bits RLE", 8, 3, true, 0, false },
        { "24 bits raw", 8, 3, false, 0, false },
        { "8 bits RLE", 8, 1, true, 256, false },
        { "8 bits raw", 8, 1, false, 200, false },
        { "4 bits RLE", 4, 1, true, 16, false },
        { "4 bits raw", 4, 1, false, 11, false },
        { "1 bit from a Bw1 buffer", 1, 1, true, 0, true },
        { "1 bit from a Bw1 buffer, raw", 1, 1, false, 0, true },
        { "24 bits from a Bw1 buffer", 8, 3, true, 0, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap img;
        // A width of 45 is odd, so every layout writes pad bytes that the reader must skip.
        MakeSourceImage(img, 45, 17, c.colors, c.bwBuffer);
        TIOParamsVals params;
        params.BitsPerSample = c.bitsPerSample, params.SamplesPerPixel = c.samplesPerPixel, params.PcxRle = c.rle;
        bool aborted = false;
        const Bytes f = WritePcx(img, params, aborted);
        ASSERT_FALSE(aborted);
        TIEBitmap back;
        TIOParamsVals readParams;
        ASSERT_FALSE(ReadPcx(f, back, readParams));
        // An empty string means every pixel matches.
        EXPECT_EQ(ComparePixels(back, img), "");
    }
}

TEST(PcxWrite, TwoColoursKeepTheirBitsDarkerColourFirst)
{
    TIEBitmap img;
    ASSERT_TRUE(img.Allocate(19, 3, TIEPixelFormat::Rgb24));
    const TIERGB light = Rgb8(250, 220, 10), dark = Rgb8(20, 0, 200);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 19; ++x) {
            // Pixels where (x + y) % 3 is 0 are dark and the rest are light, so both colours
            // appear on every row.
            const TIERGB c = (x + y) % 3 ? light : dark;
            uint8_t* p = img.RowPointer(y) + 3 * x;
            // Rgb24 rows store blue, green, red in that order.
            p[0] = c.b, p[1] = c.g, p[2] = c.r;
        }
    TIOParamsVals params;
    params.BitsPerSample = 1;
    bool aborted = false;
    const Bytes f = WritePcx(img, params, aborted);
    ASSERT_FALSE(aborted);
    // The darker colour is always written first in the header, whatever order the pixels use, so
    // dark is entry 0 and light is entry 1.
    EXPECT_EQ(Rgb8(f[16], f[17], f[18]), dark);
    EXPECT_EQ(Rgb8(f[19], f[20], f[21]), light);
    TIEBitmap back;
    TIOParamsVals readParams;
    ASSERT_FALSE(ReadPcx(f, back, readParams));
    ASSERT_EQ(back.PixelFormat(), TIEPixelFormat::Bw1);
    ASSERT_EQ(readParams.ColorMapCount(), 2);
    EXPECT_EQ(readParams.ColorMap[1], light);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 19; ++x)
            ASSERT_EQ(back.PixelRgb(x, y).r == 255, (x + y) % 3 != 0) << x << "," << y;
}

TEST(PcxWrite, ShortWriteSetsTheAbortFlag)
{
    TIEBitmap img;
    MakeFewColorImage(img, 300, 300, 100);
    // The limits cut the file before the header, inside it, exactly at its end, and inside the
    // pixel data; each must raise the abort flag.
    for (const int64_t limit : { int64_t(0), int64_t(100), int64_t(128), int64_t(5000) }) {
        SCOPED_TRACE(limit);
        TShortWriteStream stream(limit);
        TIOParamsVals params;
        params.SamplesPerPixel = 1;
        EXPECT_TRUE(RunCodec(stream, [&](TIEStream& s, TProgressRec& p) { PCXWriteStream(s, img, params, p); }));
    }
}

TEST(PcxWrite, RefusesWhatTheHeaderCannotHold)
{
    TIEBitmap empty;
    TIOParamsVals params;
    bool aborted = false;
    // A bitmap with no pixels cannot be described by the header, so the write aborts.
    WritePcx(empty, params, aborted);
    EXPECT_TRUE(aborted);

    // 65536 pixels at 8 bits need 65536 bytes per line: more than the 16-bit field holds.
    TIEBitmap wide;
    ASSERT_TRUE(wide.Allocate(65536, 1, TIEPixelFormat::Rgb24));
    wide.Fill(0);
    const Bytes f = WritePcx(wide, params, aborted);
    EXPECT_TRUE(aborted);
    // The refusal comes before any byte is written, so the output is empty rather than a broken
    // header.
    EXPECT_TRUE(f.empty());

    // At one bit the same width fits.
    params.BitsPerSample = 1;
    // At 1 bit, 65536 pixels need 8192 bytes per line, which fits in 16 bits. The same params are
    // reused, with only the bits per sample changed.
    WritePcx(wide, params, aborted);
    EXPECT_FALSE(aborted);
}

// ---------------------------------------------------------------------------------------------
// Peers

// ImageMagick 6 reads every 1-bit PCX file inverted (0 as white, whatever the palette says), so
// netpbm's decoder, which follows the format (1 is white with a black, white palette), judges
// those. It reads run-length coded files only.
std::string CompareWithJudge(TIEBitmap& ours, const std::string& path, bool oneBit)
{
    // Only 1-bit, one-plane files go through netpbm. Every other layout is compared by ImageMagick
    // directly.
    if (!oneBit)
        return CompareWithMagick(ours, path);
    const std::string pcxtoppm = PeerTool("pcxtoppm");
    // Without pcxtoppm the 1-bit check is skipped and counts as a match.
    if (pcxtoppm.empty())
        return "";
    const std::string ppm = path + ".ppm";
    // pcxtoppm writes a PPM next to the file, and ImageMagick then compares our bitmap with that
    // PPM, so it never has to decode the 1-bit PCX itself.
    if (pixmill::test::Run(Quote(pcxtoppm) + " " + Quote(path) + " > " + Quote(ppm)) != 0)
        return "pcxtoppm could not read " + path;
    return CompareWithMagick(ours, ppm);
}

TEST(PcxPeer, ReadsImageMagickAndNetpbmFiles)
{
    REQUIRE_PEERS("convert");
    const std::string convert = PeerTool("convert");
    TempDir dir;
    TIEBitmap src;
    MakeTestImage(src, 37, 23);
    const std::string ppm = dir.File("src.ppm");
    WritePpm(src, ppm);
    TIEBitmap few;
    MakeFewColorImage(few, 37, 23, 16);
    const std::string ppm16 = dir.File("src16.ppm");
    WritePpm(few, ppm16);
    TIEBitmap eight;
    MakeFewColorImage(eight, 37, 23, 8);
    const std::string ppm8 = dir.File("src8.ppm");
    WritePpm(eight, ppm8);
    // After the switch to Bw1 this has only black and white pixels, so it fits the 1-bit layout
    // with no loss.
    TIEBitmap two; // black and white, the only colours a 1-bit file keeps
    MakeTestImage(two, 37, 23);
    two.SetPixelFormat(TIEPixelFormat::Bw1);
    const std::string ppm2 = dir.File("src2.ppm");
    WritePpm(two, ppm2);
    const std::string ppmtopcx = PeerTool("ppmtopcx");

    struct Case {
        const char* name;
        std::string command; // writes %o
        bool netpbm;
        uint8_t bpp, planes;
    };
    // The bpp and planes columns give the layout each peer is expected to write for its command.
    // ImageMagick, for example, writes a bilevel image as three 8-bit planes.
    const Case cases[] = {
        { "ImageMagick bilevel", Quote(convert) + " " + Quote(ppm) + " -type bilevel PCX:%o", false, 8, 3 },
        { "ImageMagick 16 colours", Quote(convert) + " " + Quote(ppm) + " -colors 16 -type palette PCX:%o", false, 8,
            1 },
        { "ImageMagick palette", Quote(convert) + " " + Quote(ppm) + " -type palette PCX:%o", false, 8, 1 },
        { "ImageMagick truecolor", Quote(convert) + " " + Quote(ppm) + " -type truecolor PCX:%o", false, 8, 3 },
        { "netpbm 2 colours: 1 bit", Quote(ppmtopcx) + " -quiet " + Quote(ppm2) + " > %o", true, 1, 1 },
        { "netpbm 8 colours: three 1-bit planes", Quote(ppmtopcx) + " -quiet " + Quote(ppm8) + " > %o", true, 1, 3 },
        { "netpbm 16 colours: four 1-bit planes", Quote(ppmtopcx) + " -quiet " + Quote(ppm16) + " > %o", true, 1, 4 },
        { "netpbm 16 colours packed: 4 bits", Quote(ppmtopcx) + " -quiet -packed " + Quote(ppm16) + " > %o", true, 4,
            1 },
        { "netpbm 256 colours", Quote(ppmtopcx) + " -quiet -8bit " + Quote(ppm16) + " > %o", true, 8, 1 },
        { "netpbm 24 bits", Quote(ppmtopcx) + " -quiet -24bit " + Quote(ppm) + " > %o", true, 8, 3 },
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // netpbm cases are skipped when ppmtopcx is missing, while ImageMagick ones still run.
        if (c.netpbm && ppmtopcx.empty())
            continue;
        const std::string out = dir.File("m" + std::to_string(n++) + ".pcx");
        std::string cmd = c.command;
        // Each command has exactly one %o, which is replaced by the quoted output path.
        cmd.replace(cmd.find("%o"), 2, Quote(out));
        ASSERT_EQ(pixmill::test::Run(cmd), 0) << cmd;
        const Bytes f = ReadFileBytes(out);
        ASSERT_GT(f.size(), 128u);
        // Make sure the peer wrote the layout this case is about.
        EXPECT_EQ(f[3], c.bpp);
        EXPECT_EQ(f[65], c.planes);
        TIEBitmap ours;
        TIOParamsVals params;
        ASSERT_FALSE(ReadPcx(f, ours, params));
        // Only the one-bit, one-plane layout goes to the netpbm judge, because of how ImageMagick
        // 6 reads such files.
        EXPECT_EQ(CompareWithJudge(ours, out, c.bpp == 1 && c.planes == 1), "");
    }
}

TEST(PcxPeer, PeersReadOurFiles)
{
    REQUIRE_PEERS("convert");
    TempDir dir;
    struct Depth {
        const char* name;
        int bitsPerSample, samplesPerPixel;
        int colors; // 0: many colours
        bool bwBuffer;
    };
    const Depth depths[] = {
        { "1 bit", 1, 1, 0, true },
        { "4 bits", 4, 1, 16, false },
        { "8 bits", 8, 1, 0, false },
        { "8 bits, few colours", 8, 1, 150, false },
        { "24 bits", 8, 3, 0, false },
    };
    int n = 0;
    for (const Depth& d : depths) {
        // Every depth is written in versions 0, 2 and 5, both coded and raw: 30 files in all.
        for (const int version : { 0, 2, 5 }) {
            for (const bool rle : { true, false }) {
                SCOPED_TRACE(std::string(d.name) + ", version " + std::to_string(version) + (rle ? ", RLE" : ", raw"));
                TIEBitmap img;
                MakeSourceImage(img, 53, 31, d.colors, d.bwBuffer, 5);
                TIOParamsVals params;
                params.BitsPerSample = d.bitsPerSample, params.SamplesPerPixel = d.samplesPerPixel;
                params.PcxVersion = uint8_t(version), params.PcxRle = rle;
                bool aborted = false;
                const Bytes f = WritePcx(img, params, aborted);
                ASSERT_FALSE(aborted);
                const std::string path = dir.File("o" + std::to_string(n++) + ".pcx");
                WriteFileBytes(path, f);
                TIEBitmap ours;
                TIOParamsVals p;
                ASSERT_FALSE(ReadPcx(f, ours, p));
                const bool oneBit = d.bitsPerSample == 1;
                // A raw 1-bit file has no judge that reads it correctly, so it is checked against
                // its run-length twin instead.
                if (oneBit && !rle) {
                    // No judge reads these as the format says; ImageMagick must at least see the
                    // same picture as in the run-length twin, which netpbm judges.
                    TIOParamsVals twinParams = params;
                    twinParams.PcxRle = true;
                    // The twin is written with the same image and settings except for run-length
                    // coding.
                    const Bytes twin = WritePcx(img, twinParams, aborted);
                    const std::string twinPath = path + ".twin.pcx";
                    WriteFileBytes(twinPath, twin);
                    int w = 0, h = 0;
                    std::vector<uint8_t> rgb;
                    ASSERT_TRUE(MagickRgb(twinPath, w, h, rgb));
                    int w2 = 0, h2 = 0;
                    std::vector<uint8_t> rgb2;
                    ASSERT_TRUE(MagickRgb(path, w2, h2, rgb2));
                    // ImageMagick may invert both files, but it must decode them to the same
                    // bytes.
                    EXPECT_EQ(rgb, rgb2);
                    EXPECT_EQ(CompareWithJudge(ours, twinPath, true), "");
                    continue;
                }
                EXPECT_EQ(CompareWithJudge(ours, path, oneBit), "");
                // Many-colour 8-bit images are not compared with their source, because a 256-entry
                // palette may not hold their colours exactly. Our read-back is still judged above.
                if (d.colors || d.bwBuffer) { // few enough colours for an exact palette
                    EXPECT_EQ(CompareWithJudge(img, path, oneBit), "");
                }
            }
        }
    }
}

// The dispatcher reaches the codec by extension, by content, and by content behind a wrong
// extension; a stream saved with tag headers loads back by content.
TEST(PcxPeer, DispatcherLoadsByExtensionAndContent)
{
    TempDir dir;
    TIEBitmap img;
    MakeTestImage(img, 9, 4);
    TIOParamsVals params;
    bool aborted = false;
    const Bytes f = WritePcx(img, params, aborted);
    ASSERT_FALSE(aborted);
    // "c.png" holds PCX bytes, so it can only load if the loader looks at the content rather than
    // trusting the extension.
    for (const char* name : { "a.pcx", "b.PCX", "c.png" }) {
        SCOPED_TRACE(name);
        const std::string path = dir.File(name);
        WriteFileBytes(path, f);
        TIEBitmap loaded;
        if (std::string(name) == "c.png") {
            ASSERT_TRUE(LoadRgb(path, loaded)); // by content
        } else {
            TImageIO io(&loaded);
            io.LoadImage(path);
            ASSERT_FALSE(io.AbortFlag);
            EXPECT_EQ(io.DetectFileType(path, true), ioPCX);
            EXPECT_EQ(io.Params.FileType, ioPCX);
        }
        EXPECT_EQ(ComparePixels(loaded, img), "");
    }

    TIEBitmap source;
    MakeTestImage(source, 9, 4);
    TImageIO saver(&source);
    // With tag headers on, the stream holds more than the bare PCX bytes, which the automatic
    // loader must get past.
    saver.StreamHeaders = true;
    TIEMemoryStream stream;
    saver.SaveToStream(ioPCX, stream);
    ASSERT_FALSE(saver.AbortFlag);
    // The write leaves the stream at its end, so it must be rewound before loading.
    stream.Seek(0);
    TIEBitmap loaded;
    TImageIO loader(&loaded);
    loader.LoadFromStreamAuto(stream);
    ASSERT_FALSE(loader.AbortFlag);
    // The image saved was made by the same call as img, so comparing with img checks the stream
    // round trip.
    EXPECT_EQ(ComparePixels(loaded, img), "");

    // Saved through the dispatcher by extension, read back by ImageMagick.
    if (!PeerTool("convert").empty()) {
        const std::string path = dir.File("saved.pcx");
        // The saver is reused; the .pcx extension picks the codec.
        saver.SaveByExtension(path);
        ASSERT_FALSE(saver.AbortFlag);
        EXPECT_EQ(CompareWithMagick(img, path), "");
    }
}

} // namespace
