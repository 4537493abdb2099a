// PNM codec: byte fixtures for the six variants and their headers, a truncation sweep, and
// ImageMagick and netpbm as judges of interoperability in both directions.

#include "imaging/codecs/pnm.h"
#include "imaging/core/detect.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/io/imageio.h"
#include "imaging/core/ioparams.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace pixmill;
using namespace pixmill::test;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters of s as bytes with no terminator, so text headers can be joined to raw
// pixel bytes with Cat.
Bytes B(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}
// Takes a by value, so the caller's vector is untouched and the result is a with b appended.
Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A gray colour with all three channels equal to v.
TIERGB Gray(uint8_t v)
{
    return Rgb8(v, v, v);
}

// Reads with the codec directly; returns the abort flag.
bool ReadPnm(const Bytes& bytes, TIEBitmap& bmp, TIOParamsVals& params, bool paramsOnly = false)
{
    // Adapts the codec's reader to the stream and progress record that ReadFromBytes supplies;
    // paramsOnly asks the codec to read the header and leave the bitmap alone.
    return ReadFromBytes(bytes, [&](TIEStream& s, TProgressRec& p) { PNMReadStream(s, bmp, params, p, paramsOnly); });
}

// Writes with the codec; returns the file bytes and the abort flag.
Bytes WritePnm(TIEBitmap& bmp, TIOParamsVals& params, bool& aborted)
{
    // Same shape as ReadPnm for writing; aborted is set through the reference and the written
    // bytes are returned.
    return WriteToBytes(aborted, [&](TIEStream& s, TProgressRec& p) { PNMWriteStream(s, bmp, params, p); });
}

// ---------------------------------------------------------------------------------------------
// Reader

// Small files of every variant; pixels listed row by row, left to right.
TEST(PnmRead, Variants)
{
    const TIERGB W = Gray(255), K = Gray(0);
    // One fixture: expected header values, the comments the reader should collect, and every pixel
    // in row-major order.
    struct Case {
        const char* name;
        Bytes file;
        int width, height;
        std::vector<TIERGB> pixels;
        int bitsPerSample, samplesPerPixel;
        std::vector<std::string> comments;
    };
    // Worked numbers for the rescaled cases: a sample s with maximum m becomes s * 255 / m
    // truncated. So 7 of 15 is 119, 1 of 15 is 17, 50 of 100 is 127 (127.5), 99 of 100 is 252,
    // 0x8080 of 65535 is 128, 0x0102 of 65535 is 1, 500 of 1000 is 127, and 100 of 200 is 127. In
    // the P4 case, width 10 rounds up to 2 bytes per row. Bit 1 is black, so 10100000 01 gives K W
    // K W W W W W W K.
    const Case cases[] = {
        { "P1: 0 is white, 1 black", B("P1\n3 2\n0 1 0\n1 1 0\n"), 3, 2, { W, K, W, K, K, W }, 1, 1, {} },
        { "P1 without blanks: one character per pixel", B("P1 3 2 010110"), 3, 2, { W, K, W, K, K, W }, 1, 1, {} },
        { "P1 rows do not follow lines", B("P1 3 2\n01\n0110\n"), 3, 2, { W, K, W, K, K, W }, 1, 1, {} },
        { "P1 with a comment inside the pixels", B("P1 3 2\n010 # 1111\n110\n"), 3, 2, { W, K, W, K, K, W }, 1, 1, {} },
        { "P2 with maximum 15: 15 is 255, 7 is 119", B("P2 3 1 15\n15 7 0\n"), 3, 1, { Gray(255), Gray(119), K }, 8, 1,
            {} },
        { "P2 with maximum 100 truncates", B("P2 3 1 100 50 1 99"), 3, 1, { Gray(127), Gray(2), Gray(252) }, 8, 1, {} },
        { "P2 samples above the maximum are white", B("P2 2 1 15 16 99999999999"), 2, 1, { W, W }, 8, 1, {} },
        { "P2 token that is not a number reads 0", B("P2 2 1 255 12ab 77"), 2, 1, { K, Gray(77) }, 8, 1, {} },
        { "P2 with maximum 65535", B("P2 2 1 65535 65535 32896"), 2, 1, { W, Gray(128) }, 8, 1, {} },
        { "P3 with comments between the samples", B("P3 2 1 255\n1 2 3 # four five\n4 5 6\n"), 2, 1,
            { Rgb8(1, 2, 3), Rgb8(4, 5, 6) }, 8, 3, {} },
        { "P4: width 10 takes 2 bytes per row",
            Cat(B("P4\n10 2\n"), { 0b10100000, 0b01000000, 0b11111111, 0b11000000 }), 10, 2,
            { K, W, K, W, W, W, W, W, W, K, K, K, K, K, K, K, K, K, K, K }, 1, 1, {} },
        { "P5", Cat(B("P5 3 1 255\n"), { 0, 128, 255 }), 3, 1, { K, Gray(128), W }, 8, 1, {} },
        { "P5 with maximum 15: 15 is 255, 7 is 119", Cat(B("P5 3 1 15\n"), { 15, 7, 1 }), 3, 1,
            { W, Gray(119), Gray(17) }, 8, 1, {} },
        { "P5 with maximum 65535: two bytes, most significant first",
            Cat(B("P5 3 1 65535\n"), { 0xFF, 0xFF, 0x80, 0x80, 0x01, 0x02 }), 3, 1, { W, Gray(128), Gray(1) }, 8, 1,
            {} },
        { "P5 with maximum 1000", Cat(B("P5 2 1 1000\n"), { 0x03, 0xE8, 0x01, 0xF4 }), 2, 1, { W, Gray(127) }, 8, 1,
            {} },
        { "P6: red, green, blue", Cat(B("P6 2 1 255\n"), { 1, 2, 3, 250, 251, 252 }), 2, 1,
            { Rgb8(1, 2, 3), Rgb8(250, 251, 252) }, 8, 3, {} },
        { "P6 with maximum 15 is rescaled too", Cat(B("P6 1 1 15\n"), { 15, 7, 0 }), 1, 1, { Rgb8(255, 119, 0) }, 8, 3,
            {} },
        { "P6 with maximum 65535", Cat(B("P6 1 1 65535\n"), { 0xFF, 0xFF, 0x01, 0x01, 0x00, 0xFF }), 1, 1,
            { Rgb8(255, 1, 0) }, 8, 3, {} },
        { "a comment between width and height", B("P2\n2 # the height follows\n1 255\n9 8"), 2, 1, { Gray(9), Gray(8) },
            8, 1, { "the height follows" } },
        { "comments anywhere in the header, trimmed",
            Cat(B("#first\nP5 #  second  \n1\n#third\n1\n# fourth\n200\n"), { 100 }), 1, 1, { Gray(127) }, 8, 1,
            { "first", "second", "third", "fourth" } },
        { "CR LF line ends", B("P2\r\n# note\r\n2 1\r\n255\r\n3 4\r\n"), 2, 1, { Gray(3), Gray(4) }, 8, 1, { "note" } },
        { "the byte ending the header may be any separator", Cat(B("P5 1 1 255\t"), { 10 }), 1, 1, { Gray(10) }, 8, 1,
            {} },
    };
    // Each case starts from fresh objects, so nothing carries over between fixtures except what
    // the reader itself sets.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap bmp;
        TIOParamsVals params;
        // Stale comments and a 4-entry colour map are planted first, so the checks below prove
        // that the reader replaces the comments and clears the map rather than appending to them.
        params.PnmComments = { "left from an earlier file" };
        params.ColorMap.assign(4, TIERGB {});
        ASSERT_FALSE(ReadPnm(c.file, bmp, params));
        EXPECT_EQ(params.Width, c.width);
        EXPECT_EQ(params.Height, c.height);
        EXPECT_EQ(params.BitsPerSample, c.bitsPerSample);
        EXPECT_EQ(params.SamplesPerPixel, c.samplesPerPixel);
        EXPECT_EQ(params.PnmComments, c.comments);
        EXPECT_EQ(params.ColorMapCount(), 0);
        // PNM carries no resolution, so the reader must reset both DPI values to the library
        // defaults.
        EXPECT_EQ(params.DpiX(), TImageIO::DefaultDpiX);
        EXPECT_EQ(params.DpiY(), TImageIO::DefaultDpiY);
        // 1-bit variants load as Bw1 bitmaps; every other variant, gray included, loads as Rgb24
        // with the gray value copied into all three channels.
        ASSERT_EQ(bmp.PixelFormat(), c.bitsPerSample == 1 ? TIEPixelFormat::Bw1 : TIEPixelFormat::Rgb24);
        ASSERT_EQ(bmp.Width(), c.width);
        ASSERT_EQ(bmp.Height(), c.height);
        // c.pixels is indexed as y * width + x, matching the row-by-row order of the fixture
        // lists.
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                EXPECT_EQ(RgbText(bmp.PixelRgb(x, y)), RgbText(c.pixels[size_t(y * c.width + x)])) << "x=" << x << " y=" << y;
    }
}

TEST(PnmRead, BrokenContentSetsTheAbortFlag)
{
    // paramsOnly selects the header-only read, so broken headers are also tested on that path.
    struct Case {
        const char* name;
        Bytes file;
        bool paramsOnly;
    };
    // Sizes behind some cases: 4294967296 is 2^32; 60000 x 60000 x 3 bytes is about 10.8 GB,
    // backed by only 3 bytes. A maximum of 0 would be a divisor in the rescale. In the last case,
    // "# 1" is a comment, so only one of the two pixels is present.
    const Case cases[] = {
        { "empty stream", {}, false },
        { "only comments", B("# nothing\n"), false },
        { "unknown magic", B("P7 2 2 255\n"), false },
        { "unknown magic in parameters-only mode", B("P0 2 2 255\n"), true },
        { "magic with a trailing digit", B("P55 2 2 255\n"), false },
        { "width 0", B("P2 0 2 255\n"), false },
        { "width that is not a number", B("P2 2x 2 255\n"), true },
        { "height missing", B("P4 8"), true },
        { "maximum 0 would divide by zero", B("P2 2 1 0 0 0"), false },
        { "maximum 0 in parameters-only mode", B("P5 2 1 0\n"), true },
        { "maximum above 65535", Cat(B("P5 1 1 65536\n"), { 0, 0, 0 }), false },
        { "maximum missing", B("P6 1 1"), false },
        { "width beyond 32 bits", B("P4 4294967296 1\n"), true },
        { "60000 x 60000 in a few bytes is refused before allocation", Cat(B("P6 60000 60000 255\n"), { 1, 2, 3 }),
            false },
        { "pixels cut short, raw", Cat(B("P5 2 2 255\n"), { 1, 2, 3 }), false },
        { "pixels cut short, 16-bit", Cat(B("P5 1 1 65535\n"), { 1 }), false },
        { "pixels cut short, plain", B("P3 1 1 255 1 2"), false },
        { "pixels cut short, P1", B("P1 2 2 0 1 0"), false },
        { "P1 cut inside a comment", B("P1 2 1 0 # 1"), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap bmp;
        TIOParamsVals params;
        EXPECT_TRUE(ReadPnm(c.file, bmp, params, c.paramsOnly));
        // Only header-only reads and the oversized-dimension case must leave the bitmap
        // unallocated. The other cases may allocate before they find the data short, so they are
        // not checked. The oversized case is picked out by the "60000" in its name.
        if (c.paramsOnly || std::string(c.name).find("60000") != std::string::npos) {
            EXPECT_EQ(bmp.ByteSize(), 0);
        }
    }
}

// A truncated file keeps the rows read before the cut; the rest is black.
TEST(PnmRead, TruncatedFileKeepsTheRowsRead)
{
    TIEBitmap bmp;
    TIOParamsVals params;
    // 2 x 3 at 8 bits needs 6 bytes and only 3 follow. The first row is complete, and the second
    // row holds one pixel.
    EXPECT_TRUE(ReadPnm(Cat(B("P5 2 3 255\n"), { 200, 201, 202 }), bmp, params));
    ASSERT_EQ(bmp.Height(), 3);
    // Pixel (1, 0) is the second byte, 201; (0, 1) is the third, 202; everything after it stays 0.
    // So a partly read row is kept too, not just whole rows.
    EXPECT_EQ(bmp.PixelRgb(1, 0), Gray(201));
    EXPECT_EQ(bmp.PixelRgb(0, 1), Gray(202));
    EXPECT_EQ(bmp.PixelRgb(1, 1), Gray(0));
    EXPECT_EQ(bmp.PixelRgb(1, 2), Gray(0));
}

TEST(PnmRead, ParametersOnlyReadsTheHeaderAlone)
{
    TIEBitmap bmp;
    TIOParamsVals params;
    // Comment and dimensions come from a P3 header with no samples at all, which would fail as a
    // full read.
    ASSERT_FALSE(ReadPnm(B("P3\n# made by hand\n640 480\n255\n"), bmp, params, true));
    EXPECT_EQ(params.Width, 640);
    EXPECT_EQ(params.Height, 480);
    EXPECT_EQ(params.BitsPerSample, 8);
    EXPECT_EQ(params.SamplesPerPixel, 3);
    EXPECT_EQ(params.PnmComments, std::vector<std::string> { "made by hand" });
    // Empty format shows that no pixel buffer was allocated.
    EXPECT_EQ(bmp.PixelFormat(), TIEPixelFormat::Empty);
}

// Every file is cut at every length: the reader ends cleanly and reports every cut that loses
// pixels (a plain file cut inside its last sample, or before the line end, still holds them all).
TEST(PnmRead, TruncationSweep)
{
    // tolerated marks the tail of plain files where a cut still leaves a readable last sample or
    // only drops the line end. Raw variants tolerate nothing, because every byte belongs to a
    // pixel.
    struct File {
        const char* name;
        Bytes bytes;
        size_t tolerated; // bytes at the end whose loss still leaves every pixel
    };
    std::vector<File> files = {
        { "P1", B("P1\n# c\n5 3\n0 1 1 0 1\n1 1 1 0 0\n0 0 0 1 0\n"), 2 },
        { "P2", B("P2 3 2 15\n0 15 7\n8 9 10\n"), 2 },
        { "P3", B("P3 2 2 255 1 2 3 4 5 6 7 8 9 10 11 12\n"), 2 },
        { "P4", Cat(B("P4 10 3\n"), { 1, 2, 3, 4, 5, 6 }), 0 },
        { "P5", Cat(B("P5 3 2 255\n"), { 1, 2, 3, 4, 5, 6 }), 0 },
        { "P5 16-bit", Cat(B("P5 2 2 1000\n"), { 1, 2, 3, 4, 3, 6, 0, 8 }), 0 },
        { "P6", Cat(B("P6 2 2 255\n"), { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 }), 0 },
    };
    // Each read gets its own bitmap and parameters, so one cut cannot leave state for the next.
    const auto read = [](const Bytes& b) {
        TIEBitmap bmp;
        TIOParamsVals params;
        return ReadPnm(b, bmp, params);
    };
    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        // The uncut file must read cleanly, so any failure during the sweep comes from the cut.
        ASSERT_FALSE(read(f.bytes));
        // Cuts shorter than size - tolerated must fail. The callback reports failure through the
        // dispatcher, and the generic data-read reason is never accepted: each cut must be
        // explained by a more specific reason.
        ExpectCutsAbort(f.bytes, f.bytes.size() - f.tolerated, [](const Bytes& cut) {
            const TIEStatus status = test::LoadStatus(ioPXM, cut);
            EXPECT_NE(status.Reason, "cannot read the image data") << "cut at " << cut.size();
            return !status.Ok();
        });
    }
}

TEST(PnmRead, FailuresSayWhy)
{
    // Each row gives a file, the expected failure category and a fragment of the expected message.
    // "1 of 2 rows": a P6 row of width 2 is 6 bytes, so 7 bytes hold one row. "2 of 3 rows": 5
    // plain samples fill two rows of 2. The bomb would need 3 x 10^10 bytes.
    const std::vector<test::TFailureCase> cases = {
        { "P7", B("P7 1 1 255\n"), TIEFailure::NotThisFormat, "not a PNM file" },
        { "header cut", B("P6 2"), TIEFailure::Truncated, "header" },
        { "width not a number", B("P5 two 2 255\n"), TIEFailure::Corrupt, "not a number" },
        { "maximum 70000", B("P5 2 2 70000\n"), TIEFailure::Corrupt, "70000" },
        { "no columns", B("P5 0 2 255\n"), TIEFailure::Corrupt, "empty" },
        { "rows cut", Cat(B("P6 2 2 255\n"), { 1, 2, 3, 4, 5, 6, 7 }), TIEFailure::Truncated, "1 of 2 rows" },
        { "plain rows cut", B("P2 2 3 255 1 2 3 4 5"), TIEFailure::Truncated, "2 of 3 rows" },
        { "bomb", B("P6 100000 100000 255\n"), TIEFailure::TooLarge, "100000 x 100000" },
    };
    test::ExpectFailures(ioPXM, cases);
}

TEST(PnmRead, ContentTestSharesTheTokenizer)
{
    // detected is the expected answer of both the content test and the dispatcher for the same
    // text.
    struct Case {
        const char* name;
        std::string text;
        bool detected;
    };
    const Case cases[] = {
        { "raw pixmap", "P6 2 2 255\n", true },
        { "comment before the magic", "# x\nP1 1 1 0", true },
        { "comment between width and height", "P4 8 # x\n 1\n", true },
        { "height 0", "P5 2 0 255\n", false },
        { "not a magic", "PX 2 2 255\n", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes b = B(c.text);
        TIEMemoryStream stream(b.data(), int64_t(b.size()));
        // The cases with comments show that detection accepts comments wherever the reader does,
        // and rejects height 0 as the reader does.
        EXPECT_EQ(TryPXM(stream), c.detected);
        // The content test must leave the stream where it found it, so the real reader can start
        // from the first byte.
        EXPECT_EQ(stream.Position(), 0);
        // Rewinding anyway keeps the dispatcher check independent of the previous assertion.
        stream.Seek(0);
        EXPECT_EQ(TImageIO::DetectStreamType(stream), c.detected ? ioPXM : ioUnknown);
    }
}

// ---------------------------------------------------------------------------------------------
// Writer

TEST(PnmWrite, HeaderTextAndVariant)
{
    struct Case {
        const char* name;
        bool bwBuffer;
        int bitsPerSample, samplesPerPixel;
        std::vector<std::string> comments;
        std::string header;
        // Data sizes for 10 x 3: P6 is 10 * 3 * 3 = 90, P5 is 30, and P4 packs 10 pixels into 2
        // bytes per row, 6 in all.
        size_t dataBytes; // for the 10 x 3 image
    };
    // The bitmap cases show the buffer format outranks the parameters. Only 1/1 and 8/1 are shown
    // picking P4 and P5; the 4-bit request falls back to P6. With comments the magic is followed
    // by a space, and each comment is written as "\n# text\n".
    const Case cases[] = {
        { "pixmap", false, 8, 3, {}, "P6 10 3 255\n", 90 },
        { "graymap", false, 8, 1, {}, "P5 10 3 255\n", 30 },
        { "bitmap from a colour buffer", false, 1, 1, {}, "P4 10 3\n", 6 },
        { "a Bw1 buffer is a bitmap whatever the parameters say", true, 8, 3, {}, "P4 10 3\n", 6 },
        { "a colour buffer with other parameters is a pixmap", false, 4, 1, {}, "P6 10 3 255\n", 90 },
        { "comments", false, 8, 3, { "one", "two" }, "P6 \n# one\n\n# two\n10 3 255\n", 90 },
        { "a line break inside a comment starts another comment line", false, 8, 1, { "a\nb" },
            "P5 \n# a\n\n# b\n10 3 255\n", 30 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap img;
        MakeTestImage(img, 10, 3);
        // Switching to Bw1 after building the colour test image gives the same picture as a 1-bit
        // buffer.
        if (c.bwBuffer)
            img.SetPixelFormat(TIEPixelFormat::Bw1);
        TIOParamsVals params;
        params.BitsPerSample = c.bitsPerSample, params.SamplesPerPixel = c.samplesPerPixel;
        params.PnmComments = c.comments;
        bool aborted = false;
        const Bytes f = WritePnm(img, params, aborted);
        ASSERT_FALSE(aborted);
        // The total size check catches trailing or missing bytes that a header comparison alone
        // would miss.
        ASSERT_EQ(f.size(), c.header.size() + c.dataBytes);
        EXPECT_EQ(std::string(f.begin(), f.begin() + std::ptrdiff_t(c.header.size())), c.header);

        // Our reader takes the comments back.
        TIEBitmap back;
        TIOParamsVals readParams;
        ASSERT_FALSE(ReadPnm(f, back, readParams));
        // Only the two-comment case is compared. The "a\nb" comment is written as two comment
        // lines, so it would read back as two separate strings.
        if (c.comments.size() == 2) {
            EXPECT_EQ(readParams.PnmComments, c.comments);
        }
    }
}

TEST(PnmWrite, RoundTrips)
{
    struct Case {
        const char* name;
        int bitsPerSample, samplesPerPixel;
        bool bwBuffer;
    };
    const Case cases[] = {
        { "P6", 8, 3, false },
        { "P5", 8, 1, false },
        { "P4 from a Bw1 buffer", 1, 1, true },
        { "P4 from a colour buffer", 1, 1, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap img;
        MakeTestImage(img, 45, 17);
        TIEBitmap expected;
        // expected is copied before img changes, then converted the way the writer should convert.
        // Bw1 is for bitmaps. For graymaps, each pixel gets its GrayLevel in all channels, since
        // P5 stores one sample that reads back replicated.
        expected.AssignFrom(img);
        if (c.bwBuffer || c.bitsPerSample == 1) {
            expected.SetPixelFormat(TIEPixelFormat::Bw1);
        } else if (c.samplesPerPixel == 1) {
            for (int y = 0; y < 17; ++y)
                for (int x = 0; x < 45; ++x) {
                    // Rgb24 rows hold 3 bytes per pixel, so pixel x starts at 3 * x.
                    uint8_t* p = expected.RowPointer(y) + 3 * x;
                    p[0] = p[1] = p[2] = uint8_t(GrayLevel(TIERGB { p[0], p[1], p[2] }));
                }
        }
        // In the colour-buffer P4 case img stays colour, so the writer's own thresholding must
        // match SetPixelFormat's Bw1 conversion.
        if (c.bwBuffer)
            img.SetPixelFormat(TIEPixelFormat::Bw1);
        TIOParamsVals params;
        params.BitsPerSample = c.bitsPerSample, params.SamplesPerPixel = c.samplesPerPixel;
        bool aborted = false;
        const Bytes f = WritePnm(img, params, aborted);
        ASSERT_FALSE(aborted);
        TIEBitmap back;
        TIOParamsVals readParams;
        ASSERT_FALSE(ReadPnm(f, back, readParams));
        EXPECT_EQ(ComparePixels(back, expected), "");
    }
}

TEST(PnmWrite, FailuresSetTheAbortFlag)
{
    TIEBitmap img;
    MakeTestImage(img, 300, 300);
    // A 300 x 300 P6 file is 270000 data bytes plus a header, so every limit here is shorter than
    // the file and the write must abort. A limit of 0 fails even the header.
    for (const int64_t limit : { int64_t(0), int64_t(5), int64_t(20), int64_t(100000) }) {
        SCOPED_TRACE(limit);
        TShortWriteStream stream(limit);
        TIOParamsVals params;
        EXPECT_TRUE(RunCodec(stream, [&](TIEStream& s, TProgressRec& p) { PNMWriteStream(s, img, params, p); }));
    }
    // An empty bitmap yields no bytes and sets the abort flag rather than writing a header with
    // zero size.
    TIEBitmap empty;
    TIOParamsVals params;
    bool aborted = false;
    EXPECT_TRUE(WritePnm(empty, params, aborted).empty());
    EXPECT_TRUE(aborted);
}

// ---------------------------------------------------------------------------------------------
// Peers

// Runs a shell command whose standard output goes to out; netpbm tools talk on standard error.
int RunTo(const std::string& command, const std::string& out)
{
    // The inner parentheses discard the command's standard error; the outer redirect sends its
    // standard output to the quoted file. The shell's exit status is returned.
    return pixmill::test::Run("((" + command + ") 2>/dev/null) > " + Quote(out));
}

TEST(PnmPeer, ReadsImageMagickAndNetpbmFiles)
{
    // ImageMagick is required; the netpbm cases below are skipped when pnmdepth is absent.
    REQUIRE_PEERS("convert");
    const std::string convert = PeerTool("convert");
    TempDir dir;
    const std::string png = dir.File("src.png");
    // A swirled gradient gives many distinct colours, so rescaling and channel-order errors show
    // up in the comparison.
    ASSERT_EQ(pixmill::test::Run(Quote(convert) + " -size 37x23 gradient:red-blue -swirl 120 " + Quote(png)), 0);
    const bool netpbm = !PeerTool("pnmdepth").empty();
    // The ppm and pgm copies are inputs for the pnmdepth cases, which read files rather than the
    // PNG.
    const std::string ppm = dir.File("src.ppm"), pgm = dir.File("src.pgm");
    ASSERT_EQ(pixmill::test::Run(Quote(convert) + " " + Quote(png) + " " + Quote(ppm)), 0);
    ASSERT_EQ(pixmill::test::Run(Quote(convert) + " " + Quote(png) + " -colorspace gray " + Quote(pgm)), 0);

    struct Case {
        const char* name;
        std::string command; // writes to standard output
        bool needsNetpbm;
        std::string magic;
    };
    const std::string im = Quote(convert) + " " + Quote(png);
    const Case cases[] = {
        { "ImageMagick plain bitmap", im + " -monochrome -compress none pbm:-", false, "P1" },
        { "ImageMagick plain graymap", im + " -colorspace gray -compress none pgm:-", false, "P2" },
        { "ImageMagick plain pixmap", im + " -compress none ppm:-", false, "P3" },
        { "ImageMagick raw bitmap", im + " -monochrome pbm:-", false, "P4" },
        { "ImageMagick raw graymap", im + " -colorspace gray pgm:-", false, "P5" },
        { "ImageMagick raw pixmap", im + " ppm:-", false, "P6" },
        { "ImageMagick 16-bit pixmap", im + " -depth 16 ppm:-", false, "P6" },
        { "ImageMagick 16-bit plain graymap", im + " -colorspace gray -depth 16 -compress none pgm:-", false, "P2" },
        { "pbmmake gray pattern", "pbmmake -gray 19 7", true, "P4" },
        { "pbmmake plain", "pbmmake -plain -gray 19 7", true, "P1" },
        { "pgmramp", "pgmramp -diagonal 40 30", true, "P5" },
        { "ppmmake", "ppmmake rgb:12/80/f0 9 4", true, "P6" },
        { "pnmdepth 15 of a pixmap", "pnmdepth 15 " + Quote(ppm), true, "P6" },
        { "pnmdepth 15 of a graymap", "pnmdepth 15 " + Quote(pgm), true, "P5" },
        { "pnmdepth 65535 of a pixmap", "pnmdepth 65535 " + Quote(ppm), true, "P6" },
        { "pnmdepth 65535 of a graymap", "pnmdepth 65535 " + Quote(pgm), true, "P5" },
        { "pnmdepth 15, plain", "pnmdepth 15 " + Quote(ppm) + " | pnmtoplainpnm", true, "P3" },
        { "pnmdepth 65535, plain graymap", "pnmdepth 65535 " + Quote(pgm) + " | pnmtoplainpnm", true, "P2" },
    };
    // n counts only the cases that run, giving each output a distinct file name.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsNetpbm && !netpbm)
            continue;
        const std::string out = dir.File("f" + std::to_string(n++) + ".pnm");
        ASSERT_EQ(RunTo(c.command, out), 0) << c.command;
        const Bytes f = ReadFileBytes(out);
        ASSERT_GT(f.size(), 2u);
        // Checking the magic first ensures that a peer writing a different variant fails here, not
        // as a pixel mismatch.
        ASSERT_EQ(std::string(f.begin(), f.begin() + 2), c.magic); // the peer wrote the variant meant
        TIEBitmap ours;
        TIOParamsVals params;
        ASSERT_FALSE(ReadPnm(f, ours, params));
        // Our decode is judged against ImageMagick's reading of the same file.
        EXPECT_EQ(CompareWithMagick(ours, out), "");
    }
}

TEST(PnmPeer, PeersReadOurFiles)
{
    REQUIRE_PEERS("convert");
    TempDir dir;
    struct Case {
        const char* name;
        int bitsPerSample, samplesPerPixel;
        bool bwBuffer;
        const char* ext;
    };
    const Case cases[] = {
        { "P4", 1, 1, true, "pbm" },
        { "P4 from a colour buffer", 1, 1, false, "pbm" },
        { "P5", 8, 1, false, "pgm" },
        { "P6", 8, 3, false, "ppm" },
    };
    // Each netpbm tool is optional: an empty path skips its checks.
    const std::string pamfile = PeerTool("pamfile"), pnmtopng = PeerTool("pnmtopng");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap img;
        MakeTestImage(img, 53, 31, 5);
        if (c.bwBuffer)
            img.SetPixelFormat(TIEPixelFormat::Bw1);
        TIOParamsVals params;
        params.BitsPerSample = c.bitsPerSample, params.SamplesPerPixel = c.samplesPerPixel;
        // A comment is written on purpose, so the peers must also accept comment lines in our
        // headers.
        params.PnmComments = { "written by a test" };
        bool aborted = false;
        const Bytes f = WritePnm(img, params, aborted);
        ASSERT_FALSE(aborted);
        const std::string path = dir.File("o" + std::to_string(n++) + "." + c.ext);
        WriteFileBytes(path, f);
        TIEBitmap ours;
        TIOParamsVals p;
        ASSERT_FALSE(ReadPnm(f, ours, p));
        EXPECT_EQ(CompareWithMagick(ours, path), "");
        if (!pamfile.empty()) {
            std::string info;
            ASSERT_EQ(pixmill::test::Run(Quote(pamfile) + " " + Quote(path), &info), 0) << info;
            // pamfile must report the size we wrote, as "53 by 31".
            EXPECT_NE(info.find("53 by 31"), std::string::npos) << info;
        }
        if (!pnmtopng.empty()) {
            const std::string png = path + ".png";
            // pnmtopng turns our file into PNG; ImageMagick's reading of that PNG must match our
            // decode too.
            ASSERT_EQ(RunTo(Quote(pnmtopng) + " " + Quote(path), png), 0);
            EXPECT_EQ(CompareWithMagick(ours, png), "");
        }
    }
}

// The dispatcher reaches the codec by each extension, by content, and by content behind a wrong
// extension; saving by extension writes the variant the parameters ask for.
TEST(PnmPeer, DispatcherLoadsByExtensionAndContent)
{
    TempDir dir;
    TIEBitmap img;
    MakeTestImage(img, 9, 4);
    TIOParamsVals params;
    bool aborted = false;
    // Written with default parameters; the same bytes are saved under every name below.
    const Bytes f = WritePnm(img, params, aborted);
    ASSERT_FALSE(aborted);
    // The names cover a mixed-case extension, the .pxm extension and a .bmp name over PNM content.
    for (const char* name : { "a.ppm", "b.PGM", "c.pbm", "d.pxm", "e.bmp" }) {
        SCOPED_TRACE(name);
        const std::string path = dir.File(name);
        WriteFileBytes(path, f);
        TIEBitmap loaded;
        // The .bmp file must still load by content. Detection with false finds PXM, while with
        // true the mismatched name gives ioUnknown.
        if (std::string(name) == "e.bmp") {
            ASSERT_TRUE(LoadRgb(path, loaded)); // by content
            TImageIO io;
            EXPECT_EQ(io.DetectFileType(path, false), ioPXM);
            EXPECT_EQ(io.DetectFileType(path, true), ioUnknown);
        } else {
            TImageIO io(&loaded);
            io.LoadImage(path);
            ASSERT_FALSE(io.AbortFlag);
            EXPECT_EQ(io.Params.FileType, ioPXM);
            // For the PNM extensions, both detection modes agree on PXM.
            EXPECT_EQ(io.DetectFileType(path, true), ioPXM);
        }
        // Every route must yield the pixels that were written.
        EXPECT_EQ(ComparePixels(loaded, img), "");
    }

    TIEBitmap source;
    MakeTestImage(source, 9, 4);
    TImageIO saver(&source);
    // 8 bits and one sample ask for a graymap, so saving by extension must honour the parameters.
    saver.Params.BitsPerSample = 8, saver.Params.SamplesPerPixel = 1;
    const std::string gray = dir.File("saved.pgm");
    saver.SaveByExtension(gray);
    ASSERT_FALSE(saver.AbortFlag);
    // The second byte of the magic is '5', that is P5.
    EXPECT_EQ(ReadFileBytes(gray)[1], '5');
}

} // namespace
