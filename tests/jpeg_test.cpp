// JPEG codec: files written by libjpeg-turbo's cjpeg and by ImageMagick read exactly as djpeg decodes
// them, our files read by djpeg and ImageMagick and byte-identical to cjpeg's with the same options,
// markers and metadata, scaling, truncation and hostile headers; and the TIFF directory reader that
// parses the EXIF block.

#include "imaging/codecs/iccprofile.h"
#include "imaging/codecs/jpeg.h"
#include "imaging/codecs/tiffdir.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/io/imageio.h"
#include "imaging/core/ioparams.h"
#include "support/metadatafixture.h"
#include "support/testsupport.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace pixmill;
using namespace pixmill::test;

namespace {

using Bytes = std::vector<uint8_t>;

// Decoded pixels as red, green, blue bytes, rows top to bottom.
struct Rgb {
    // Both sizes stay zero until a reader fills them; px then holds w times h pixels of three
    // bytes each, so pixel i starts at px[3 * i].
    int w = 0, h = 0;
    Bytes px;
};

// Reads a binary PGM (P5) or PPM (P6) with a maxval of exactly 255 and widens gray to three equal
// channels, so gray and colour references compare the same way. Returns false on any other magic
// or maxval, or if the file is shorter than its header claims.
bool ReadPnm(const std::string& path, Rgb& out)
{
    const Bytes b = ReadFileBytes(path);
    // Only the first 64 bytes go to the text parser, which is enough for the header djpeg writes,
    // so the stream never scans the binary pixel data.
    std::istringstream in(std::string(b.begin(), b.begin() + std::min<size_t>(b.size(), 64)));
    std::string magic;
    int maxval = 0;
    in >> magic >> out.w >> out.h >> maxval;
    if ((magic != "P5" && magic != "P6") || maxval != 255)
        return false;
    // tellg stands just past the maxval digits, and one whitespace byte follows them; for "P6\n97
    // 61\n255\n" tellg is 12 and the pixels start at byte 13.
    const size_t offset = static_cast<size_t>(in.tellg()) + 1;
    const size_t channels = magic == "P6" ? 3 : 1;
    // n counts pixels, not bytes; the byte need is n times channels, checked below.
    const size_t n = size_t(out.w) * out.h;
    if (b.size() < offset + n * channels)
        return false;
    // The output always has three bytes per pixel, whatever the input's channel count.
    out.px.resize(n * 3);
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < 3; ++c)
            out.px[i * 3 + c] = b[offset + i * channels + (channels == 3 ? c : 0)];
    return true;
}

// djpeg's decode of a file; args as on djpeg's command line.
bool Djpeg(const std::string& file, const std::string& args, Rgb& out)
{
    // The temporary directory lives until the function returns, so the PNM file is parsed before
    // it is removed.
    TempDir dir;
    const std::string pnm = dir.File("d.pnm");
    // The && short-circuits: a non-zero exit from djpeg skips the parse and returns false, leaving
    // out as it was.
    return test::Run(PeerTool("djpeg") + " -pnm " + args + " -outfile " + Quote(pnm) + " " + Quote(file)) == 0
        && ReadPnm(pnm, out);
}

// The tests expect an empty string when the bitmap matches the reference.
std::string Compare(TIEBitmap& img, const Rgb& ref)
{
    return ComparePixels(img, ref.w, ref.h, ref.px);
}

// A picture with gradients, edges and noise, so that every coefficient band carries data.
void Picture(TIEBitmap& img, int w, int h, uint32_t seed = 3)
{
    // The seed is passed through unchanged, and every caller here uses the default.
    MakeTestImage(img, w, h, seed);
}

// Makes a JPEG from our test picture with cjpeg or ImageMagick's convert.
std::string MakePeerJpeg(const TempDir& dir, const std::string& name, const std::string& tool, const std::string& args,
    int w = 97, int h = 61)
{
    // The picture is written as PPM and handed to the tool; cjpeg takes its options before
    // -outfile, while convert takes input, options, then output.
    TIEBitmap img;
    Picture(img, w, h);
    const std::string ppm = dir.File(name + ".ppm");
    WritePpm(img, ppm);
    const std::string out = dir.File(name + ".jpg");
    const std::string cmd = tool == "cjpeg"
        ? PeerTool("cjpeg") + " " + args + " -outfile " + Quote(out) + " " + Quote(ppm)
        : PeerTool("convert") + " " + Quote(ppm) + " " + args + " " + Quote(out);
    // A failing tool is recorded with EXPECT, not ASSERT, so the path is still returned and the
    // caller's own read of the missing or bad file fails next.
    EXPECT_EQ(test::Run(cmd), 0) << cmd;
    return out;
}

// One marker segment as found by Segments; start and length locate its bytes in the source buffer.
struct Segment {
    uint8_t code = 0;
    size_t start = 0; // of the 0xFF
    // The big-endian length field counts itself but not the 0xFF and code bytes, so the whole
    // segment is two bytes longer.
    size_t length = 0; // whole segment, marker included
    // Only the bytes after the length field: for an SOF, payload[0] is the sample precision and
    // payload[5] the component count.
    Bytes payload;
};

// The marker segments of a JPEG up to and including the first SOS; with all, every segment of the
// file, entropy-coded data skipped.
std::vector<Segment> Segments(const Bytes& b, bool all = false)
{
    // A start-of-image check is not made; the walk simply begins after the first two bytes.
    std::vector<Segment> out;
    // Offset 2 skips the start-of-image marker.
    size_t p = 2;
    // The walk stops at the first byte that is not 0xFF, at fewer than four bytes left, or at a
    // truncated segment, so damaged files give a short list rather than an error.
    while (p + 4 <= b.size() && b[p] == 0xFF) {
        Segment s;
        s.code = b[p + 1];
        s.start = p;
        // End of image has no length field; it ends the walk and is never added to the list.
        if (s.code == 0xD9)
            break;
        // Big-endian length, for example bytes 0x00 0x11 give 17, which makes a 19-byte segment.
        const size_t len = (size_t(b[p + 2]) << 8) | b[p + 3];
        s.length = 2 + len;
        // A segment claiming more bytes than remain ends the walk without being added.
        if (p + s.length > b.size())
            break;
        s.payload.assign(b.begin() + long(p + 4), b.begin() + long(p + s.length));
        out.push_back(s);
        p += s.length;
        // After a start-of-scan header the entropy-coded data follows without a length, so the
        // walk either ends here or skips the data to reach the next marker.
        if (s.code == 0xDA) {
            if (!all)
                break;
            // Entropy-coded data ends at a marker other than a stuffed zero or a restart marker.
            while (p + 1 < b.size() && !(b[p] == 0xFF && b[p + 1] != 0 && (b[p + 1] < 0xD0 || b[p + 1] > 0xD7)))
                ++p;
        }
    }
    return out;
}

// Returns the first segment with that code, or null; the pointer refers into segs and is valid
// only while that vector lives.
const Segment* FindSegment(const std::vector<Segment>& segs, uint8_t code)
{
    for (const auto& s : segs)
        if (s.code == code)
            return &s;
    return nullptr;
}

// Counts segments with the code, adding the boolean comparison as 0 or 1.
int CountSegments(const std::vector<Segment>& segs, uint8_t code)
{
    int n = 0;
    for (const auto& s : segs)
        n += s.code == code;
    return n;
}

// Loads through the dispatcher by extension.
struct Load {
    // Declared before io, so the bitmap is constructed before io is given its address.
    TIEBitmap bitmap;
    TImageIO io { &bitmap };
    // Scale and DCT method are set before the load, since the load reads them; a failed load shows
    // only in io.AbortFlag.
    explicit Load(const std::string& path, int scale = 1, uint8_t dct = 0)
    {
        io.Params.JpegScale = scale;
        io.Params.JpegDctMethod = dct;
        io.LoadImage(path);
    }
};

// WriteToBytes supplies the stream and progress record and returns what was written; abortOut,
// when given, receives the abort flag.
Bytes SaveToBytes(TIEBitmap& img, TIOParamsVals& params, bool* abortOut = nullptr)
{
    bool abortFlag = false;
    // The lambda captures img and params by reference, so the writer may update params and the
    // caller sees it.
    Bytes out = WriteToBytes(abortFlag, [&](TIEStream& s, TProgressRec& p) { WriteJpegStream(s, img, params, p); });
    if (abortOut)
        *abortOut = abortFlag;
    return out;
}

// Bitmap, parameters and abort flag of one direct codec read, kept together so tests can look at
// all three.
struct ReadResult {
    TIEBitmap bitmap;
    TIOParamsVals params;
    bool aborted = false;
};

// Reads b with the codec itself, not the dispatcher; the progress record's abort pointer targets
// r.aborted, which is how a failed read shows. tables is a separate stream of table definitions
// for abbreviated images, raw asks for the stored components unconverted, and headerOnly reads
// parameters only.
void ReadBytes(const Bytes& b, ReadResult& r, bool headerOnly = false, TIEStream* tables = nullptr, bool raw = false)
{
    // The memory stream reads b in place; b outlives the call, since it is the caller's argument.
    TIEMemoryStream in(b.data(), int64_t(b.size()));
    TProgressRec progress;
    progress.Aborting = &r.aborted;
    ReadJpegStream(in, tables, r.bitmap, raw, headerOnly, progress, r.params);
}

// ---------------------------------------------------------------------------------------------
// Peer files read as djpeg decodes them

struct PeerCase {
    // Case name, used for the test name and in failure messages.
    const char* name;
    // "cjpeg" or anything else, which MakePeerJpeg treats as convert.
    const char* tool;
    const char* args;
    // The JpegColorSpace the reader must report for the file.
    uint8_t colorSpace;
    int samples;
    // Whether the reader must report JpegProgressive.
    bool progressive;
};

// Each row is one way a peer encodes the picture, with the colour space, sample count and
// progressive flag the reader must report for it.
const PeerCase PeerCases[] = {
    { "cjpeg_baseline_420", "cjpeg", "-quality 85", JpegYCbCr, 3, false },
    { "cjpeg_444", "cjpeg", "-quality 90 -sample 1x1", JpegYCbCr, 3, false },
    { "cjpeg_422", "cjpeg", "-sample 2x1", JpegYCbCr, 3, false },
    { "cjpeg_progressive", "cjpeg", "-progressive", JpegYCbCr, 3, true },
    { "cjpeg_gray", "cjpeg", "-grayscale", JpegGray, 1, false },
    { "cjpeg_gray_progressive", "cjpeg", "-grayscale -progressive", JpegGray, 1, true },
    { "cjpeg_rgb", "cjpeg", "-rgb", JpegRgb, 3, false }, // stored without colour transform
    { "cjpeg_arithmetic", "cjpeg", "-arithmetic", JpegYCbCr, 3, false },
    { "cjpeg_arithmetic_progressive", "cjpeg", "-arithmetic -progressive", JpegYCbCr, 3, true },
    { "cjpeg_restarts", "cjpeg", "-restart 1", JpegYCbCr, 3, false },
    { "cjpeg_optimized_low_quality", "cjpeg", "-optimize -quality 20", JpegYCbCr, 3, false },
    { "magick_baseline", "convert", "-quality 85", JpegYCbCr, 3, false },
    { "magick_444", "convert", "-sampling-factor 1x1 -quality 92", JpegYCbCr, 3, false },
    { "magick_420", "convert", "-sampling-factor 2x2 -quality 70", JpegYCbCr, 3, false },
    { "magick_progressive", "convert", "-interlace JPEG", JpegYCbCr, 3, true },
    { "magick_gray", "convert", "-colorspace Gray", JpegGray, 1, false },
};

// Gives gtest a readable name for the parameter in its failure output instead of a byte dump.
void PrintTo(const PeerCase& c, std::ostream* os)
{
    *os << c.name;
}

// Parameterized over PeerCases; each case runs ReadsAsDjpegDecodes once.
class PeerFile : public ::testing::TestWithParam<PeerCase> { };

TEST_P(PeerFile, ReadsAsDjpegDecodes)
{
    // The case is taken before the peers are required, so its values are at hand for the rest of
    // the test.
    const PeerCase& c = GetParam();
    REQUIRE_PEERS("cjpeg", "djpeg", "convert");
    TempDir dir;
    // An odd small size (partial blocks at both edges) and one whose data spans several 64 KiB buffers.
    for (const auto& [w, h] : { std::pair { 97, 61 }, std::pair { 700, 500 } }) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        // The width is part of the name so the two sizes do not overwrite each other's files in
        // the shared directory.
        const std::string file = MakePeerJpeg(dir, c.name + std::to_string(w), c.tool, c.args, w, h);
        Rgb ref;
        ASSERT_TRUE(Djpeg(file, "", ref));

        // This path goes through the dispatcher, which picks the JPEG reader from the .jpg
        // extension.
        Load byExt(file);
        ASSERT_FALSE(byExt.io.AbortFlag);
        EXPECT_EQ(Compare(byExt.bitmap, ref), "");
        const TIOParamsVals& p = byExt.io.Params;
        EXPECT_EQ(p.JpegColorSpace, c.colorSpace);
        EXPECT_EQ(p.SamplesPerPixel, c.samples);
        EXPECT_EQ(p.BitsPerSample, 8);
        EXPECT_EQ(p.JpegProgressive, c.progressive);
        EXPECT_EQ(p.Width, w);
        // The original height is checked because at scale 1 it must equal the decoded height; the
        // width is checked through Width.
        EXPECT_EQ(p.JpegOriginalHeight, h);
        EXPECT_EQ(p.JpegScaleUsed, 1);
        EXPECT_EQ(p.JpegWarningTotal, 0);
        EXPECT_EQ(p.FileType, ioJPEG);

        // By content, from a stream.
        const Bytes bytes = ReadFileBytes(file);
        // The stream reads the bytes in place; bytes stays alive for the whole iteration.
        TIEMemoryStream stream(bytes.data(), int64_t(bytes.size()));
        TIEBitmap auto_;
        TImageIO io(&auto_);
        // No file type is given here: the dispatcher must recognise the JPEG from its content.
        io.LoadFromStreamAuto(stream);
        ASSERT_FALSE(io.AbortFlag);
        EXPECT_EQ(Compare(auto_, ref), "");
    }
}

// The lambda names each instance after its case, giving test names such as
// Jpeg/PeerFile.ReadsAsDjpegDecodes/cjpeg_444.
INSTANTIATE_TEST_SUITE_P(
    Jpeg, PeerFile, ::testing::ValuesIn(PeerCases), [](const auto& info) { return std::string(info.param.name); });

// Extension matching ignores case and accepts .jpeg and .jpe, and content detection is weighed
// against the name only when asked.
TEST(JpegRead, ExtensionsAndDetection)
{
    REQUIRE_PEERS("cjpeg", "djpeg");
    TempDir dir;
    const std::string file = MakePeerJpeg(dir, "x", "cjpeg", "");
    Rgb ref;
    ASSERT_TRUE(Djpeg(file, "", ref));
    // Upper, lower and mixed case, and three extensions, all map to the JPEG reader.
    for (const char* name : { "upper.JPEG", "other.jpe", "mixed.Jpg" }) {
        std::filesystem::copy_file(file, dir.File(name));
        Load l(dir.File(name));
        EXPECT_FALSE(l.io.AbortFlag) << name;
        EXPECT_EQ(Compare(l.bitmap, ref), "") << name;
    }
    // A JPEG named as a PNG: content detection finds it; verification against the extension refuses it.
    std::filesystem::copy_file(file, dir.File("wrong.png"));
    TImageIO io;
    // With verification off, the content decides and the file is reported as JPEG.
    EXPECT_EQ(io.DetectFileType(dir.File("wrong.png"), false), ioJPEG);
    // With verification on, the .png name contradicts the content and the result is ioUnknown.
    EXPECT_EQ(io.DetectFileType(dir.File("wrong.png"), true), ioUnknown);
    EXPECT_EQ(io.DetectFileType(file, true), ioJPEG);
}

// The order of djpegArgs is the mapping of JpegDctMethod: 0 integer, 1 fast integer, 2 floating
// point.
TEST(JpegRead, DctMethodsMatchDjpeg)
{
    REQUIRE_PEERS("cjpeg", "djpeg");
    TempDir dir;
    // A progressive file at quality 95 keeps many high-frequency coefficients, so the three DCT
    // methods give different pixels and a wrong choice would show.
    const std::string file = MakePeerJpeg(dir, "p", "cjpeg", "-progressive -quality 95", 130, 90);
    const char* djpegArgs[] = { "-dct int", "-dct fast", "-dct float" };
    for (uint8_t method = 0; method < 3; ++method) {
        Rgb ref;
        ASSERT_TRUE(Djpeg(file, djpegArgs[method], ref));
        Load l(file, 1, method);
        EXPECT_EQ(Compare(l.bitmap, ref), "") << djpegArgs[method];
    }
}

// The JpegScale selectors 1 to 4 give divisors 1, 2, 4 and 8; any other selector decodes at full
// size.
TEST(JpegRead, ScalingMatchesDjpeg)
{
    REQUIRE_PEERS("cjpeg", "djpeg");
    TempDir dir;
    for (const char* args : { "-quality 90", "-progressive -sample 1x1", "-grayscale" }) {
        // strlen of the option string gives each option set its own file name: 11, 24 and 10
        // characters.
        const std::string file = MakePeerJpeg(dir, "s" + std::to_string(std::strlen(args)), "cjpeg", args, 203, 117);
        const struct {
            int scale, divisor;
        } scales[] = { { 1, 1 }, { 2, 2 }, { 3, 4 }, { 4, 8 }, { 7, 1 } }; // selectors past 4 decode at full size
        for (const auto& s : scales) {
            Rgb ref;
            ASSERT_TRUE(Djpeg(file, "-scale 1/" + std::to_string(s.divisor), ref));
            Load l(file, s.scale);
            ASSERT_FALSE(l.io.AbortFlag);
            EXPECT_EQ(Compare(l.bitmap, ref), "") << args << " 1/" << s.divisor;
            EXPECT_EQ(l.io.Params.JpegScaleUsed, s.divisor);
            // Scaled sizes round up: 203 at 1/8 is (203 + 7) / 8 = 26, at 1/4 it is 51 and at 1/2
            // it is 102.
            EXPECT_EQ(l.io.Params.Width, (203 + s.divisor - 1) / s.divisor);
            // The original width stays 203 whatever the scale.
            EXPECT_EQ(l.io.Params.JpegOriginalWidth, 203);
        }
    }
}

// With JpegScale 0 the wanted Width and Height choose the divisor: the largest of 8, 4, 2 and 1
// whose result is still at least as large as the wanted size in both directions.
TEST(JpegRead, AutomaticScalingPicksTheLargestFittingDivisor)
{
    REQUIRE_PEERS("cjpeg", "djpeg");
    TempDir dir;
    // 1600 by 1200 divides exactly by every divisor, so the expected sizes below need no rounding.
    const std::string file = MakePeerJpeg(dir, "big", "cjpeg", "-quality 50", 1600, 1200);
    const Bytes bytes = ReadFileBytes(file);
    const struct {
        int wantW, wantH, divisor;
    } cases[] = {
        { 200, 150, 8 }, // exactly 1/8
        { 201, 150, 4 }, // one pixel more than 1/8 gives
        { 400, 1, 4 }, //
        { 800, 600, 2 }, //
        { 1600, 1200, 1 }, //
        { 0, 150, 1 }, // no wanted size: full size
    };
    for (const auto& c : cases) {
        ReadResult r;
        // JpegScale 0 switches on the automatic choice; Width and Height go in as the wanted size
        // and come back as the decoded one.
        r.params.JpegScale = 0;
        r.params.Width = c.wantW;
        r.params.Height = c.wantH;
        // A header-only read is enough to see the chosen divisor and size.
        ReadBytes(bytes, r, true);
        EXPECT_EQ(r.params.JpegScaleUsed, c.divisor) << c.wantW << "x" << c.wantH;
        EXPECT_EQ(r.params.Width, 1600 / c.divisor);
        EXPECT_EQ(r.params.Height, 1200 / c.divisor);
    }
    // A full decode at the automatic 1/8 must match djpeg's 1/8 output pixel for pixel.
    Rgb ref;
    ASSERT_TRUE(Djpeg(file, "-scale 1/8", ref));
    ReadResult r;
    r.params.JpegScale = 0;
    r.params.Width = 200;
    r.params.Height = 150;
    ReadBytes(bytes, r);
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(Compare(r.bitmap, ref), "");
}

// DecodeMinWidth and DecodeMinHeight pick the smallest scale of M/8 whose size meets both
// minimums, and the pixels must match djpeg's -scale M/8.
TEST(JpegRead, ReducedDecodingTakesTheSmallestEighthLargeEnough)
{
    REQUIRE_PEERS("cjpeg", "djpeg");
    TempDir dir;
    const std::string file = MakePeerJpeg(dir, "r", "cjpeg", "-quality 85", 1000, 600);
    const Bytes bytes = ReadFileBytes(file);
    const struct {
        int minW, minH, eighths;
    } cases[] = {
        { 250, 150, 2 }, // exactly 2/8
        { 251, 150, 3 }, // one column more needs 3/8 (375 x 225)
        { 126, 1, 2 }, // 1/8 gives 125 columns
        { 1, 76, 2 }, // and 75 rows
        { 1, 1, 1 }, //
        { 700, 100, 6 }, // 5/8 gives 625
        { 1000, 600, 8 }, //
        { 1001, 600, 8 }, // more than the file holds: full size
        { 0, 0, 8 }, // not asked
    };
    // For each case the decoded picture is compared with djpeg at the expected eighths, which
    // checks both the choice and the pixels.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.minW) + "x" + std::to_string(c.minH));
        ReadResult r;
        r.params.DecodeMinWidth = c.minW;
        r.params.DecodeMinHeight = c.minH;
        ReadBytes(bytes, r);
        ASSERT_FALSE(r.aborted);
        Rgb ref;
        ASSERT_TRUE(Djpeg(file, "-scale " + std::to_string(c.eighths) + "/8", ref));
        EXPECT_EQ(Compare(r.bitmap, ref), "");
        // Width reports the decoded width, not the file's, while JpegOriginalWidth keeps 1000.
        EXPECT_EQ(r.params.Width, r.bitmap.Width());
        EXPECT_EQ(r.params.JpegOriginalWidth, 1000);
    }
}

// A header-only read fills the parameters from the file but leaves the caller's bitmap untouched,
// even when a scale is set.
TEST(JpegRead, HeaderOnlyLeavesTheBufferAlone)
{
    REQUIRE_PEERS("cjpeg", "exiftool");
    TempDir dir;
    const std::string file = MakePeerJpeg(dir, "h", "cjpeg", "-progressive -grayscale", 120, 80);
    // exiftool adds a JFIF density with inches as unit and a comment marker to the file written by
    // cjpeg.
    ASSERT_EQ(test::Run(PeerTool("exiftool")
                  + " -q -overwrite_original -JFIF:ResolutionUnit=inches -JFIF:XResolution=200 "
                    "-JFIF:YResolution=100 -Comment=hello "
                  + Quote(file)),
        0);
    ReadResult r;
    // A 3 by 3 gray bitmap is set up first, so any change made by the read would show.
    r.bitmap.Allocate(3, 3, TIEPixelFormat::Gray8);
    // Scale selector 2 halves the size: 120 by 80 is reported as 60 by 40.
    r.params.JpegScale = 2;
    ReadBytes(ReadFileBytes(file), r, true);
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(r.bitmap.Width(), 3);
    EXPECT_EQ(r.bitmap.PixelFormat(), TIEPixelFormat::Gray8);
    EXPECT_EQ(r.params.Width, 60);
    EXPECT_EQ(r.params.Height, 40);
    EXPECT_EQ(r.params.JpegOriginalWidth, 120);
    EXPECT_EQ(r.params.JpegColorSpace, JpegGray);
    EXPECT_TRUE(r.params.JpegProgressive);
    EXPECT_EQ(r.params.DpiX(), 200);
    EXPECT_EQ(r.params.DpiY(), 100);
    // The comment is the only marker kept; the JFIF APP0 carries the density but is not listed.
    ASSERT_EQ(r.params.JpegMarkers.size(), 1u);
    EXPECT_EQ(r.params.JpegMarkers[0].Code, 0xFE);

    // The dispatcher's parameters-only read takes the same path.
    TImageIO io;
    // ParamsFromFile uses the default scale, so the full width of 120 is reported.
    EXPECT_TRUE(io.ParamsFromFile(file));
    EXPECT_EQ(io.Params.FileType, ioJPEG);
    EXPECT_EQ(io.Params.Width, 120);
}

// Leading bytes before the start-of-image marker are skipped up to a limit: 99 zero bytes still
// read, 100 do not, and an empty input fails.
TEST(JpegRead, JunkBeforeTheStart)
{
    REQUIRE_PEERS("cjpeg", "djpeg");
    TempDir dir;
    const std::string file = MakePeerJpeg(dir, "j", "cjpeg", "");
    Rgb ref;
    ASSERT_TRUE(Djpeg(file, "", ref));
    const Bytes jpeg = ReadFileBytes(file);
    for (const size_t junk : { size_t(1), size_t(99), size_t(100) }) {
        // junk zero bytes followed by the whole file.
        Bytes b(junk, 0x00);
        b.insert(b.end(), jpeg.begin(), jpeg.end());
        ReadResult r;
        ReadBytes(b, r);
        if (junk < 100) {
            EXPECT_FALSE(r.aborted) << junk;
            EXPECT_EQ(Compare(r.bitmap, ref), "") << junk;
        } else {
            EXPECT_TRUE(r.aborted); // the start is searched within 100 positions only
        }
    }
    // An empty buffer has no start marker and must fail rather than yield an empty image.
    ReadResult empty;
    ReadBytes({}, empty);
    EXPECT_TRUE(empty.aborted);
}

// ImageMagick writes CMYK as YCCK with an Adobe marker; the samples are inverted, so red = c x k / 255.
// ImageMagick's raw "cmyk:" output holds the library's samples inverted back, exactly.
TEST(JpegRead, CmykAndYcckThroughCmykToBgr)
{
    REQUIRE_PEERS("convert");
    TempDir dir;
    // convert writes CMYK as YCCK, as the reader's reported colour space confirms below.
    const std::string file = MakePeerJpeg(dir, "c", "convert", "-colorspace CMYK -quality 90", 77, 45);
    const std::string raw = dir.File("c.cmyk");
    // The raw dump holds four bytes per pixel in C, M, Y, K order with no header.
    ASSERT_EQ(test::Run(PeerTool("convert") + " " + Quote(file) + " -depth 8 " + Quote("cmyk:" + raw)), 0);
    const Bytes cmyk = ReadFileBytes(raw);
    // 77 times 45 pixels times 4 bytes is 13860.
    ASSERT_EQ(cmyk.size(), size_t(77) * 45 * 4);

    Load l(file);
    ASSERT_FALSE(l.io.AbortFlag);
    EXPECT_EQ(l.io.Params.JpegColorSpace, JpegYcck);
    EXPECT_EQ(l.io.Params.SamplesPerPixel, 4);
    // The expected picture is built from ImageMagick's samples with the formula in the comment
    // above the test.
    Rgb expected { 77, 45, Bytes(size_t(77) * 45 * 3) };
    for (size_t i = 0; i < size_t(77) * 45; ++i) {
        // k is the inverted K sample; a pixel with C = 0 and K = 0 gives red (255 - 0) * 255 / 255
        // = 255.
        const unsigned k = 255 - cmyk[4 * i + 3];
        for (int c = 0; c < 3; ++c)
            expected.px[3 * i + c] = uint8_t((255 - cmyk[4 * i + c]) * k / 255);
    }
    EXPECT_EQ(Compare(l.bitmap, expected), "");
    // The source's Adobe marker is kept in the list but never written back: the library makes its own.
    EXPECT_GE(JpegMarkerIndex(l.io.Params.JpegMarkers, 0xEE), 0);

    // The loaded image is written back as CMYK and as YCCK and read again, checking the Adobe
    // marker and the four components each time.
    for (const uint8_t space : { JpegCmyk, JpegYcck }) {
        l.io.Params.JpegColorSpace = space;
        l.io.Params.JpegQuality = 95;
        // The colour space's number makes the file name, so the two outputs do not collide.
        const std::string out = dir.File("out" + std::to_string(space) + ".jpg");
        l.io.SaveJpeg(out);
        ASSERT_FALSE(l.io.AbortFlag);
        const auto segs = Segments(ReadFileBytes(out));
        // Exactly one Adobe marker: the one kept from the source is not written in addition to the
        // library's.
        ASSERT_EQ(CountSegments(segs, 0xEE), 1);
        const Segment* adobe = FindSegment(segs, 0xEE);
        // The last byte of the Adobe payload is the transform flag: 2 for YCCK, 0 for CMYK.
        EXPECT_EQ(adobe->payload.back(), space == JpegYcck ? 2 : 0); // the Adobe colour transform
        const Segment* sof = FindSegment(segs, 0xC0);
        ASSERT_TRUE(sof);
        // SOF payload bytes are precision, height (2), width (2), then the component count at
        // index 5.
        EXPECT_EQ(sof->payload[5], 4); // components

        Load back(out);
        ASSERT_FALSE(back.io.AbortFlag);
        EXPECT_EQ(back.io.Params.JpegColorSpace, space);
        // ImageMagick reads it as CMYK too: its inverted raw samples give our pixels exactly.
        const std::string raw2 = dir.File("back.cmyk");
        ASSERT_EQ(test::Run(PeerTool("convert") + " " + Quote(out) + " -depth 8 " + Quote("cmyk:" + raw2)), 0);
        const Bytes c2 = ReadFileBytes(raw2);
        ASSERT_EQ(c2.size(), cmyk.size());
        // The expected pixels are rebuilt from this round's dump, so the check is against
        // ImageMagick's reading of our file.
        for (size_t i = 0; i < size_t(77) * 45; ++i) {
            const unsigned k = 255 - c2[4 * i + 3];
            for (int c = 0; c < 3; ++c)
                expected.px[3 * i + c] = uint8_t((255 - c2[4 * i + c]) * k / 255);
        }
        EXPECT_EQ(Compare(back.bitmap, expected), "");
    }
}

// For every 24-bit colour, BgrToCmyk must give C = R * 255 / m, M = G * 255 / m, Y = B * 255 / m
// and K = m, where m is the largest channel but at least 1, and CmykToBgr must bring each channel
// back to within 1.
TEST(JpegConvert, CmykRowConversionsRoundTrip)
{
    // BgrToCmyk divides through a reciprocal table: check it against plain division for every colour,
    // and that CmykToBgr brings every colour back to within one step.
    Bytes bgr(256 * 256 * 3), cmyk(256 * 256 * 4), back(256 * 256 * 3);
    // The two buffers hold one red plane of 65536 colours at a time, which keeps memory at a few
    // hundred kilobytes instead of 64 MB for all 16.7 million colours.
    for (int r = 0; r < 256; ++r) {
        for (int g = 0; g < 256; ++g)
            for (int b = 0; b < 256; ++b) {
                // Pixels are stored blue, green, red, so p[2] is red.
                uint8_t* p = &bgr[size_t(g * 256 + b) * 3];
                p[0] = uint8_t(b), p[1] = uint8_t(g), p[2] = uint8_t(r);
            }
        BgrToCmyk(bgr.data(), cmyk.data(), 256 * 256);
        CmykToBgr(cmyk.data(), back.data(), 256 * 256);
        for (int i = 0; i < 256 * 256; ++i) {
            const uint8_t* p = &bgr[size_t(i) * 3];
            const uint8_t* q = &cmyk[size_t(i) * 4];
            // The floor of 1 keeps black from dividing by zero.
            const unsigned m = std::max({ p[0], p[1], p[2], uint8_t(1) });
            // For example B, G, R = 10, 20, 40 gives m = 40 and C, M, Y, K = 255, 127, 63, 40.
            const bool exact = q[0] == p[2] * 255 / m && q[1] == p[1] * 255 / m && q[2] == p[0] * 255 / m && q[3] == m;
            const uint8_t* t = &back[size_t(i) * 3];
            const bool close = std::abs(t[0] - p[0]) <= 1 && std::abs(t[1] - p[1]) <= 1 && std::abs(t[2] - p[2]) <= 1;
            if (!exact || !close) {
                ADD_FAILURE() << "bgr " << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
                // One failure ends the test, so a wrong table gives one message, not millions.
                return;
            }
        }
    }
    const uint8_t black[3] = { 0, 0, 0 };
    uint8_t out[4];
    BgrToCmyk(black, out, 1);
    // The comment gives the rule; the expected values show black meets it with K = 1.
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int> { 0, 0, 0, 1 })); // k = max(R, G, B), at least 1
}

// ---------------------------------------------------------------------------------------------
// Density and metadata through the dispatcher

TEST(JpegMetadata, DensityFromJfifOrExif)
{
    // Density comes from JFIF when it has a unit, otherwise from EXIF; per-centimetre values are
    // converted and truncated, so 118 per cm gives 299 and 47.5 per cm gives 120.
    REQUIRE_PEERS("cjpeg", "exiftool");
    const struct {
        const char* name;
        const char* exiftoolArgs;
        int dpiX, dpiY;
    } cases[] = {
        { "jfif 1:1 only", "", 1, 1 },
        { "jfif dpi", "-JFIF:ResolutionUnit=inches -JFIF:XResolution=300 -JFIF:YResolution=150", 300, 150 },
        { "jfif per cm", "-JFIF:ResolutionUnit=cm -JFIF:XResolution=118 -JFIF:YResolution=118", 299, 299 },
        { "exif dpi over jfif 1:1", "-EXIF:ResolutionUnit=inches -EXIF:XResolution=300 -EXIF:YResolution=240", 300,
            240 },
        { "exif per cm", "-EXIF:ResolutionUnit=cm -EXIF:XResolution=118 -EXIF:YResolution=47.5", 299, 120 },
        { "jfif wins over exif",
            "-JFIF:ResolutionUnit=inches -JFIF:XResolution=72 -JFIF:YResolution=72 "
            "-EXIF:ResolutionUnit=inches -EXIF:XResolution=300 -EXIF:YResolution=300",
            72, 72 },
    };
    TempDir dir;
    for (const auto& c : cases) {
        // Every case reuses the name "d", so each starts again from a fresh cjpeg file with only
        // cjpeg's 1:1 JFIF density.
        const std::string file = MakePeerJpeg(dir, "d", "cjpeg", "");
        // An empty argument string leaves cjpeg's file as it is; that is the 1:1 case.
        if (*c.exiftoolArgs) {
            ASSERT_EQ(
                test::Run(PeerTool("exiftool") + " -q -overwrite_original " + c.exiftoolArgs + " " + Quote(file)), 0);
        }
        Load l(file);
        ASSERT_FALSE(l.io.AbortFlag) << c.name;
        EXPECT_EQ(l.io.Params.DpiX(), c.dpiX) << c.name;
        EXPECT_EQ(l.io.Params.DpiY(), c.dpiY) << c.name;
    }
}

TEST(JpegMetadata, MarkersExifAndIptcSurviveARoundTrip)
{
    // The file passes through wrjpgcom and exiftool, is loaded, saved again and checked with
    // rdjpgcom, exiftool and djpeg.
    REQUIRE_PEERS("cjpeg", "exiftool", "wrjpgcom", "rdjpgcom", "djpeg");
    TempDir dir;
    const std::string src = MakePeerJpeg(dir, "m", "cjpeg", "");
    const std::string withComment = dir.File("mc.jpg");
    // wrjpgcom writes the new file to its standard output, hence the redirect.
    ASSERT_EQ(
        test::Run(PeerTool("wrjpgcom") + " -comment 'made by cjpeg' " + Quote(src) + " > " + Quote(withComment)), 0);
    // The # after Orientation makes exiftool take 6 as the numeric value.
    ASSERT_EQ(test::Run(PeerTool("exiftool")
                  + " -q -overwrite_original -EXIF:Make=Tarnwick -EXIF:Model='Model 7' "
                    "-EXIF:Orientation#=6 -EXIF:Artist=Ada -IPTC:Keywords=alpha -IPTC:Keywords=beta "
                    "-IPTC:City=Oslo "
                  + Quote(withComment)),
        0);

    Load l(withComment);
    ASSERT_FALSE(l.io.AbortFlag);
    const TIOParamsVals& p = l.io.Params;
    // The leading JFIF APP0 is dropped; the rest keep their file order.
    std::vector<int> codes;
    for (const auto& m : p.JpegMarkers)
        codes.push_back(m.Code);
    // No APP0 in the list; APP1 (EXIF), APP13 (IPTC) and the comment are present.
    EXPECT_EQ(JpegMarkerIndex(p.JpegMarkers, 0xE0), -1);
    EXPECT_GE(JpegMarkerIndex(p.JpegMarkers, 0xE1), 0);
    EXPECT_GE(JpegMarkerIndex(p.JpegMarkers, 0xED), 0);
    EXPECT_GE(JpegMarkerIndex(p.JpegMarkers, 0xFE), 0);
    EXPECT_TRUE(p.Exif.HasData);
    EXPECT_EQ(p.Exif.Make, "Tarnwick");
    EXPECT_EQ(p.Exif.Model, "Model 7");
    EXPECT_EQ(p.Exif.Artist, "Ada");
    EXPECT_EQ(p.Exif.Orientation, 6);
    std::vector<std::string> iptc;
    // In IPTC record 2, dataset 25 is Keywords and 90 is City; repeated keywords stay separate
    // records, in file order.
    for (const auto& r : p.Iptc)
        if (r.Record == 2 && (r.DataSet == 25 || r.DataSet == 90))
            iptc.emplace_back(r.Data.begin(), r.Data.end());
    EXPECT_EQ(iptc, (std::vector<std::string> { "alpha", "beta", "Oslo" }));

    const std::string out = dir.File("out.jpg");
    l.io.SaveJpeg(out);
    ASSERT_FALSE(l.io.AbortFlag);
    std::string text;
    // The comment written by wrjpgcom must survive the save.
    test::Run(PeerTool("rdjpgcom") + " " + Quote(out), &text);
    EXPECT_NE(text.find("made by cjpeg"), std::string::npos);
    // exiftool with -s -s -s prints bare values, one per line, joining repeated keywords with ",
    // ".
    test::Run(PeerTool("exiftool") + " -s -s -s -Make -Model -Keywords -City " + Quote(out), &text);
    EXPECT_EQ(text, "Tarnwick\nModel 7\nalpha, beta\nOslo\n");
    // Exactly one JFIF header, ours, before the kept markers.
    const auto segs = Segments(ReadFileBytes(out));
    EXPECT_EQ(CountSegments(segs, 0xE0), 1);
    // The first segment after the start-of-image marker is the writer's JFIF header.
    EXPECT_EQ(segs[0].code, 0xE0);

    Load back(out);
    // Reloading the saved file gives the same markers, codes and data, in the same order.
    ASSERT_EQ(back.io.Params.JpegMarkers.size(), p.JpegMarkers.size());
    for (size_t i = 0; i < p.JpegMarkers.size(); ++i) {
        EXPECT_EQ(back.io.Params.JpegMarkers[i].Code, p.JpegMarkers[i].Code);
        EXPECT_EQ(back.io.Params.JpegMarkers[i].Data, p.JpegMarkers[i].Data);
    }
    Rgb ref;
    // djpeg must decode the saved file.
    EXPECT_TRUE(Djpeg(out, "", ref)); // djpeg reads it
}

// ParseIptcBlock takes IIM datasets either bare or inside Photoshop resource 0x0404, and stops at
// anything that runs past the end or uses a length form it does not take.
TEST(JpegMetadata, IptcBlocks)
{
    // One IIM dataset: tag byte 0x1C, record, dataset number and a two-byte big-endian length.
    auto dataset = [](uint8_t rec, uint8_t ds, const std::string& s) {
        Bytes b { 0x1C, rec, ds, uint8_t(s.size() >> 8), uint8_t(s.size()) };
        b.insert(b.end(), s.begin(), s.end());
        return b;
    };
    // One image resource: the signature, a big-endian id, a length-prefixed name padded to even
    // length, a four-byte size, then the data padded to even length. With no name that is 8 bytes
    // before the size.
    auto resource = [](uint16_t id, const Bytes& data, const std::string& name = "") {
        Bytes b { '8', 'B', 'I', 'M', uint8_t(id >> 8), uint8_t(id), uint8_t(name.size()) };
        b.insert(b.end(), name.begin(), name.end());
        if (b.size() % 2)
            b.push_back(0); // the name is padded to an even length
        const auto n = uint32_t(data.size());
        b.insert(b.end(), { uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n) });
        b.insert(b.end(), data.begin(), data.end());
        if (n % 2)
            b.push_back(0);
        return b;
    };
    // The 14-byte header "Photoshop 3.0" with its NUL, then the resources one after another.
    auto photoshop = [](std::initializer_list<Bytes> parts) {
        Bytes b { 'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0 };
        for (const auto& p : parts)
            b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    // Two datasets, 2:25 "odd" and 2:120 "caption", 8 and 12 bytes, 20 in all.
    Bytes iim = dataset(2, 25, "odd");
    const Bytes more = dataset(2, 120, "caption");
    iim.insert(iim.end(), more.begin(), more.end());
    // A dataset with the extended length form: 0x8004 = four length bytes follow.
    Bytes extended { 0x1C, 2, 116, 0x80, 0x04, 0, 0, 0, 3, 'a', 'b', 'c' };

    const struct {
        const char* name;
        Bytes block;
        std::vector<std::string> values;
    } cases[] = {
        { "resources with other blocks around",
            photoshop({ resource(0x0425, Bytes(16, 7)), resource(0x0404, iim, "n") }), { "odd", "caption" } },
        { "extended length", photoshop({ resource(0x0404, extended) }), { "abc" } },
        { "bare datasets", iim, { "odd", "caption" } },
        { "dataset past the end", photoshop({ resource(0x0404, Bytes(iim.begin(), iim.end() - 2)) }), { "odd" } },
        { "resource size past the end",
            [&] {
                Bytes b = photoshop({ resource(0x0404, iim) });
                // 14 bytes of header, 8 bytes of resource header, then the size's fourth byte: the
                // size grows from 20 to 127.
                b[14 + 8 + 3] = 0x7F; // the size's low byte
                // Cutting four bytes more leaves the claimed size well past the end, so the
                // resource is dropped whole.
                b.resize(b.size() - 4);
                return b;
            }(),
            {} },
        { "extended length of 5 bytes", Bytes { 0x1C, 2, 5, 0x80, 0x05, 0, 0, 0, 0, 1, 'x' }, {} },
        { "not iptc", Bytes { 'h', 'e', 'l', 'l', 'o' }, {} },
    };
    for (const auto& c : cases) {
        std::vector<TIEIptcRecord> records;
        // The parser appends records to the vector, and the loop turns each one's data into a
        // string for comparison.
        ParseIptcBlock(c.block.data(), c.block.size(), records);
        std::vector<std::string> values;
        for (const auto& r : records)
            values.emplace_back(r.Data.begin(), r.Data.end());
        EXPECT_EQ(values, c.values) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Writer

struct WriteCase {
    // Case name, used for the test name and failure messages.
    const char* name;
    // Quality and smoothing are passed to the writer and as -quality and -smooth to cjpeg.
    int quality, smoothing;
    bool progressive, optimal;
    // dct as JpegDctMethod (0 integer, 1 fast, 2 float); space as JpegColorSpace.
    uint8_t dct, space;
    // cjpeg's arguments must choose exactly what the other fields choose, or the files differ.
    const char* cjpegArgs; // the same choices for cjpeg
};

// Each row is one writer setting, checked byte for byte against cjpeg.
const WriteCase WriteCases[] = {
    { "default", 80, 0, false, false, 0, JpegYCbCr, "-quality 80" },
    { "smoothing", 30, 40, false, false, 0, JpegYCbCr, "-quality 30 -smooth 40" },
    { "progressive", 95, 0, true, false, 0, JpegYCbCr, "-quality 95 -progressive" },
    { "progressive_smoothing", 60, 100, true, false, 0, JpegYCbCr, "-quality 60 -smooth 100 -progressive" },
    { "optimal_huffman", 60, 0, false, true, 0, JpegYCbCr, "-quality 60 -optimize" },
    { "dct_fast", 75, 0, false, false, 1, JpegYCbCr, "-quality 75 -dct fast" },
    { "dct_float", 75, 0, false, false, 2, JpegYCbCr, "-quality 75 -dct float" },
    { "gray", 70, 0, false, false, 0, JpegGray, "-quality 70 -grayscale" },
    { "rgb", 85, 10, false, false, 0, JpegRgb, "-quality 85 -rgb -smooth 10" },
    { "low_quality_baseline", 5, 0, false, false, 0, JpegYCbCr, "-quality 5" },
};

// Gives gtest a readable name for the parameter in its failure output.
void PrintTo(const WriteCase& c, std::ostream* os)
{
    *os << c.name;
}

// Parameterized over WriteCases.
class JpegWrite : public ::testing::TestWithParam<WriteCase> { };

// The file after its JFIF header: cjpeg writes density 1:1, we write dots per inch.
Bytes AfterJfif(const Bytes& b)
{
    // Only the first segment's code and extent are used.
    const auto segs = Segments(b);
    if (!segs.empty() && segs[0].code == 0xE0)
        return Bytes(b.begin() + long(segs[0].start + segs[0].length), b.end());
    return Bytes(b.begin() + 2, b.end());
}

TEST_P(JpegWrite, MatchesCjpegAndReadsInPeers)
{
    const WriteCase& c = GetParam();
    // Beside cjpeg, djpeg and convert, the test needs identify to read quality, interlace and
    // colour space.
    REQUIRE_PEERS("cjpeg", "djpeg", "convert", "identify");
    TempDir dir;
    TIEBitmap img;
    Picture(img, 150, 101);
    WritePpm(img, dir.File("in.ppm"));
    const std::string theirs = dir.File("theirs.jpg");
    // -baseline keeps the quantization tables to 8-bit values, which matters at quality 5.
    ASSERT_EQ(test::Run(PeerTool("cjpeg") + " -baseline " + c.cjpegArgs + " -outfile " + Quote(theirs) + " "
                  + Quote(dir.File("in.ppm"))),
        0);

    TImageIO io(&img);
    io.Params.JpegQuality = c.quality;
    io.Params.JpegSmoothing = c.smoothing;
    io.Params.JpegProgressive = c.progressive;
    io.Params.JpegOptimalHuffman = c.optimal;
    io.Params.JpegDctMethod = c.dct;
    io.Params.JpegColorSpace = c.space;
    // 300 by 150 dpi differs from cjpeg's 1:1, which is why the JFIF header is left out of the
    // byte comparison.
    io.Params.SetDpiX(300);
    io.Params.SetDpiY(150);
    const std::string ours = dir.File("ours.jpg");
    io.SaveJpeg(ours);
    ASSERT_FALSE(io.AbortFlag);

    // Same library, same choices: the same tables, scans and entropy-coded data.
    const Bytes o = ReadFileBytes(ours);
    // Everything after the JFIF header must be identical: tables, frame, scans and entropy-coded
    // data.
    EXPECT_TRUE(AfterJfif(o) == AfterJfif(ReadFileBytes(theirs)));

    const auto segs = Segments(o);
    // SOF2 for progressive files, SOF0 for baseline ones.
    EXPECT_TRUE(FindSegment(segs, c.progressive ? 0xC2 : 0xC0));
    // Files stored as RGB have an Adobe marker instead of a JFIF header.
    if (c.space == JpegRgb) {
        EXPECT_TRUE(FindSegment(segs, 0xEE)); // no JFIF: an Adobe marker tells the colour space
    } else {
        const Segment* jfif = FindSegment(segs, 0xE0);
        ASSERT_TRUE(jfif);
        // JFIF payload: identifier (5), version (2), units at index 7, then 16-bit X and Y
        // densities.
        EXPECT_EQ(jfif->payload[7], 1); // dots per inch
        EXPECT_EQ((jfif->payload[8] << 8) | jfif->payload[9], 300);
        EXPECT_EQ((jfif->payload[10] << 8) | jfif->payload[11], 150);
    }
    std::string info;
    // identify reports its own quality estimate, which must come out equal to the quality chosen.
    ASSERT_EQ(test::Run(PeerTool("identify") + " -format '%Q %[interlace] %[colorspace]' " + Quote(ours), &info), 0);
    std::istringstream in(info);
    int quality = 0;
    std::string interlace, colorspace;
    in >> quality >> interlace >> colorspace;
    EXPECT_EQ(quality, c.quality);
    EXPECT_EQ(interlace, c.progressive ? "JPEG" : "None");
    // ImageMagick names YCbCr and RGB files sRGB, and gray ones Gray.
    EXPECT_EQ(colorspace, c.space == JpegGray ? "Gray" : "sRGB");

    // djpeg and ImageMagick decode it alike, and so do we.
    Rgb dj;
    // djpeg decodes with the same DCT method the file was written with, and so does our reader
    // below.
    ASSERT_TRUE(Djpeg(ours, c.dct == 2 ? "-dct float" : c.dct == 1 ? "-dct fast" : "", dj));
    Load back(ours, 1, c.dct);
    ASSERT_FALSE(back.io.AbortFlag);
    EXPECT_EQ(Compare(back.bitmap, dj), "");
    EXPECT_EQ(back.io.Params.JpegColorSpace, c.space);
    EXPECT_EQ(back.io.Params.JpegProgressive, c.progressive);
    // ImageMagick is compared only for files written with the integer DCT.
    if (c.dct == 0) {
        Rgb im;
        ASSERT_TRUE(MagickRgb(ours, im.w, im.h, im.px));
        EXPECT_EQ(Compare(back.bitmap, im), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Jpeg, JpegWrite, ::testing::ValuesIn(WriteCases), [](const auto& info) { return std::string(info.param.name); });

// Density 0 takes the default, density beyond 16 bits is clamped to 65535, and one below 1 to 1; a
// gray file read back and written again stays gray.
TEST(JpegWriteDetails, DefaultDensityClampsAndGrayRoundTrip)
{
    TIEBitmap img;
    Picture(img, 40, 30);
    const struct {
        int dpiX, dpiY, wantX, wantY;
    } cases[] = {
        { 0, 0, TImageIO::DefaultDpiX, TImageIO::DefaultDpiY }, // no resolution: the default one
        { 100000, -5, 65535, 1 }, // the JFIF fields are 16 bits wide
    };
    // SetDpiX and SetDpiY are given the case values as they are; the limits are applied by the
    // writer.
    for (const auto& c : cases) {
        TIOParamsVals p;
        p.SetDpiX(c.dpiX);
        p.SetDpiY(c.dpiY);
        // Starting from true shows that SaveToBytes really reports false.
        bool aborted = true;
        const Bytes b = SaveToBytes(img, p, &aborted);
        ASSERT_FALSE(aborted);
        const auto segs = Segments(b);
        const Segment* jfif = FindSegment(segs, 0xE0);
        ASSERT_TRUE(jfif);
        EXPECT_EQ((jfif->payload[8] << 8) | jfif->payload[9], c.wantX);
        EXPECT_EQ((jfif->payload[10] << 8) | jfif->payload[11], c.wantY);
    }

    // A gray file read and written again with the parameters it left stays gray.
    TIOParamsVals p;
    p.JpegColorSpace = JpegGray;
    ReadResult first;
    // The written gray file is read straight back with the codec.
    ReadBytes(SaveToBytes(img, p), first);
    ASSERT_FALSE(first.aborted);
    // One sample per pixel in the parameters is what the writer needs to choose gray again.
    EXPECT_EQ(first.params.SamplesPerPixel, 1);
    for (int x = 0; x < 40; ++x) {
        // Row 7 is an arbitrary row; every pixel in it must be neutral.
        const TIERGB px = first.bitmap.PixelRgb(x, 7);
        EXPECT_TRUE(px.r == px.g && px.g == px.b);
    }
    // No colour space is set by hand: the parameters left by the read are enough.
    const Bytes again = SaveToBytes(first.bitmap, first.params);
    const auto segs = Segments(again);
    const Segment* sof = FindSegment(segs, 0xC0);
    ASSERT_TRUE(sof);
    // One component in the frame shows the second file is gray.
    EXPECT_EQ(sof->payload[5], 1);
}

// A one-bit image is written as 8-bit, three-component data, and its white and black rows read
// back near 255 and 0.
TEST(JpegWriteDetails, BlackAndWhiteIsWrittenAsColour)
{
    TIEBitmap bw;
    ASSERT_TRUE(bw.Allocate(32, 16, TIEPixelFormat::Bw1));
    for (int y = 0; y < 16; ++y)
        std::memset(bw.RowPointer(y), y < 8 ? 0xFF : 0x00, size_t(bw.RowLength()));
    TIOParamsVals p;
    p.JpegQuality = 95;
    bool aborted = true;
    const Bytes b = SaveToBytes(bw, p, &aborted);
    ASSERT_FALSE(aborted);
    // The writer converts a copy; the caller's bitmap keeps its format.
    EXPECT_EQ(bw.PixelFormat(), TIEPixelFormat::Bw1); // the caller's buffer is left alone
    const auto segs = Segments(b);
    const Segment* sof = FindSegment(segs, 0xC0);
    ASSERT_TRUE(sof);
    EXPECT_EQ(sof->payload[0], 8); // bits per sample
    EXPECT_EQ(sof->payload[5], 3);
    ReadResult r;
    ReadBytes(b, r);
    ASSERT_FALSE(r.aborted);
    // Rows 2 and 13 lie well inside the white and black halves, away from blocking at the
    // boundary.
    EXPECT_GE(r.bitmap.PixelRgb(5, 2).g, 240);
    EXPECT_LE(r.bitmap.PixelRgb(5, 13).g, 15);
}

// A stream that accepts a limited number of bytes, or raises on writing.
class LimitedStream : public TIEMemoryStream {
public:
    LimitedStream(int64_t limit, bool raise)
        : Limit(limit)
        , Raise(raise)
    {
    }
    // Returns how many bytes were accepted, which may be fewer than asked.
    int64_t Write(const void* buffer, int64_t count) override
    {
        if (Raise)
            throw std::runtime_error("disk gone");
        // Accepts only what fits under the limit: with Limit 1000, Size 900 and count 300 it
        // writes 100; once full it writes 0, never a negative count.
        const int64_t n = std::max<int64_t>(0, std::min(count, Limit - Size()));
        return TIEMemoryStream::Write(buffer, n);
    }

private:
    int64_t Limit;
    bool Raise;
};

// Write failures of four kinds, each with how it is reported, and the rule for which markers are
// written.
TEST(JpegWriteDetails, FailuresReportedAsSpecified)
{
    TIEBitmap img;
    Picture(img, 300, 200);
    // Writes with a fresh progress record and returns the abort flag the writer left.
    auto write = [&](TIEStream& s, TIOParamsVals& p, TIEBitmap& bitmap) {
        bool abortFlag = false;
        TProgressRec progress;
        progress.Aborting = &abortFlag;
        WriteJpegStream(s, bitmap, p, progress);
        return abortFlag;
    };
    {
        // A short write stops the rows; no exception.
        LimitedStream s(1000, false);
        TIOParamsVals p;
        p.JpegQuality = 100;
        EXPECT_TRUE(write(s, p, img));
        // Nothing past the limit was stored.
        EXPECT_LE(s.Size(), 1000);
    }
    {
        // An exception of the stream comes out as itself, after the library is released.
        LimitedStream s(0, true);
        TIOParamsVals p;
        bool abortFlag = false;
        TProgressRec progress;
        progress.Aborting = &abortFlag;
        EXPECT_THROW(WriteJpegStream(s, img, p, progress), std::runtime_error);
        EXPECT_TRUE(abortFlag);
    }
    {
        // A library error raises EIEJpegException with the library's text.
        TIEMemoryStream s;
        TIOParamsVals p;
        // 70000 bytes is more than the 16-bit segment length can carry, so the library refuses the
        // marker.
        p.JpegMarkers.push_back(TIEMarker { 0xE5, Bytes(70000, 1) });
        bool abortFlag = false;
        TProgressRec progress;
        progress.Aborting = &abortFlag;
        try {
            WriteJpegStream(s, img, p, progress);
            ADD_FAILURE() << "no exception";
        } catch (const EIEJpegException& e) {
            EXPECT_STREQ(e.what(), "Bogus marker length");
        }
        EXPECT_TRUE(abortFlag);
    }
    {
        TIEMemoryStream s;
        TIOParamsVals p;
        // An empty bitmap writes nothing and sets the abort flag.
        TIEBitmap empty;
        EXPECT_TRUE(write(s, p, empty));
        EXPECT_EQ(s.Size(), 0);
    }
    {
        // Only comments and application markers (less the Adobe one) are written after the header.
        TIEMemoryStream s;
        TIOParamsVals p;
        // Of these four, the comment and APP15 are written, in order; the Adobe APP14 and the
        // end-of-image code are not.
        p.JpegMarkers = { TIEMarker { 0xFE, { 'h', 'i' } }, TIEMarker { 0xEE, Bytes(12, 0) }, TIEMarker { 0xD9, {} },
            TIEMarker { 0xEF, { 1, 2, 3 } } };
        EXPECT_FALSE(write(s, p, img));
        ReadResult r;
        // TakeBytes hands over the stream's contents for reading back.
        const Bytes b = s.TakeBytes();
        ReadBytes(b, r);
        ASSERT_FALSE(r.aborted);
        ASSERT_EQ(r.params.JpegMarkers.size(), 2u);
        EXPECT_EQ(r.params.JpegMarkers[0].Code, 0xFE);
        EXPECT_EQ(r.params.JpegMarkers[1].Code, 0xEF);
        EXPECT_EQ(r.params.JpegMarkers[1].Data, (Bytes { 1, 2, 3 }));
    }
}

// ---------------------------------------------------------------------------------------------
// Tables apart, raw components

TEST(JpegRead, TablesStreamAndRawComponents)
{
    REQUIRE_PEERS("cjpeg", "djpeg");
    TempDir dir;
    const std::string file = MakePeerJpeg(dir, "t", "cjpeg", "-quality 70", 64, 40);
    Rgb ref;
    ASSERT_TRUE(Djpeg(file, "", ref));
    const Bytes whole = ReadFileBytes(file);
    // Split as JPEG-compressed TIFF files do: table definitions apart, an abbreviated image.
    Bytes tables { 0xFF, 0xD8 }, image { 0xFF, 0xD8 };
    size_t end = 2;
    // Segments stops at the first scan header, so end finishes just after it and the remaining
    // bytes are scan data and the end marker.
    for (const auto& s : Segments(whole)) {
        // Quantization (DB) and Huffman (C4) tables go to the tables stream; every other segment,
        // the frame and scan headers included, stays in the image.
        Bytes& to = (s.code == 0xDB || s.code == 0xC4) ? tables : image;
        to.insert(to.end(), whole.begin() + long(s.start), whole.begin() + long(s.start + s.length));
        end = s.start + s.length;
    }
    tables.insert(tables.end(), { 0xFF, 0xD9 });
    image.insert(image.end(), whole.begin() + long(end), whole.end());

    TIEMemoryStream tableStream(tables.data(), int64_t(tables.size()));
    ReadResult r;
    // The tables stream is read before the image, so the abbreviated image decodes to the same
    // pixels as the whole file.
    ReadBytes(image, r, false, &tableStream);
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(Compare(r.bitmap, ref), "");

    ReadResult without;
    // Without the tables the image cannot be decoded and the read fails.
    ReadBytes(image, without);
    EXPECT_TRUE(without.aborted);

    // A tables stream that is not JPEG raises EIEJpegException rather than just setting the abort
    // flag.
    const Bytes garbage { 'n', 'o', 'p', 'e' };
    TIEMemoryStream bad(garbage.data(), int64_t(garbage.size()));
    ReadResult r2;
    try {
        ReadBytes(image, r2, false, &bad);
        ADD_FAILURE() << "no exception";
    } catch (const EIEJpegException& e) {
        EXPECT_STREQ(e.what(), "Not a JPEG file: starts with 0x? 0x?");
    }

    // Raw components of an RGB file: the stored order, red first.
    const std::string rgbFile = MakePeerJpeg(dir, "rgb", "cjpeg", "-rgb", 64, 40);
    ASSERT_TRUE(Djpeg(rgbFile, "", ref));
    ReadResult raw;
    // raw set: stored components come back as they are, here red, green and blue in that order.
    ReadBytes(ReadFileBytes(rgbFile), raw, false, nullptr, true);
    ASSERT_FALSE(raw.aborted);
    for (int y = 0; y < 40; ++y)
        ASSERT_EQ(std::memcmp(raw.bitmap.RowPointer(y), &ref.px[size_t(y) * 64 * 3], 64 * 3), 0) << y;

    // Raw components of a YCbCr file: a gray picture has neutral chroma.
    TIEBitmap gray;
    ASSERT_TRUE(gray.Allocate(32, 16, TIEPixelFormat::Rgb24));
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32 * 3; ++x)
            gray.RowPointer(y)[x] = uint8_t(x / 3 * 8);
    TIOParamsVals p;
    // Quality 100 keeps luma within 1 of the input.
    p.JpegQuality = 100;
    ReadResult ycc;
    ReadBytes(SaveToBytes(gray, p), ycc, false, nullptr, true);
    ASSERT_FALSE(ycc.aborted);
    // Raw YCbCr components: Y follows the gray level, while Cb and Cr stay at the neutral 128.
    for (int x = 0; x < 32; ++x) {
        const uint8_t* px = ycc.bitmap.RowPointer(5) + 3 * x;
        EXPECT_NEAR(px[0], x * 8, 1);
        EXPECT_NEAR(px[1], 128, 1);
        EXPECT_NEAR(px[2], 128, 1);
    }
}

// ---------------------------------------------------------------------------------------------
// Damaged and hostile input

TEST(JpegRead, TruncationSweep)
{
    REQUIRE_PEERS("cjpeg");
    TempDir dir;
    for (const char* args : { "-quality 90", "-progressive", "-arithmetic -grayscale" }) {
        SCOPED_TRACE(args);
        const std::string file = MakePeerJpeg(dir, "cut" + std::to_string(std::strlen(args)), "cjpeg", args, 160, 120);
        const Bytes whole = ReadFileBytes(file);
        // With all set, the later scans of the progressive file are listed too, so cuts inside
        // their headers can be told apart.
        const auto segs = Segments(whole, true);
        const auto firstScan = std::find_if(segs.begin(), segs.end(), [](const Segment& s) { return s.code == 0xDA; });
        ASSERT_NE(firstScan, segs.end());
        // The first byte of entropy-coded data.
        const size_t dataStart = firstScan->start + firstScan->length;
        // Cuts inside a marker segment after the first scan may break a table: a library error.
        auto insideSegment = [&](size_t n) {
            for (const auto& s : segs)
                if (n > s.start && n < s.start + s.length)
                    return true;
            return false;
        };
        std::vector<size_t> cuts;
        // Every length from 0 through 8 bytes into the first scan.
        for (size_t n = 0; n < dataStart + 8; ++n)
            cuts.push_back(n); // every length through the headers
        // Beyond that, steps of one 64th of the file, at least one byte.
        for (size_t n = dataStart + 8; n < whole.size(); n += std::max<size_t>(1, whole.size() / 64))
            cuts.push_back(n);
        int checked = 0;
        for (const size_t n : cuts) {
            const Bytes part(whole.begin(), whole.begin() + long(n));
            TIEMemoryStream in(part.data(), int64_t(part.size()));
            TIEBitmap bitmap;
            TImageIO io(&bitmap);
            io.LoadFromStream(ioJPEG, in);
            if (io.AbortFlag) {
                // A failed load must give a more specific reason than the generic one.
                EXPECT_NE(io.Status.Reason, "cannot read the image data") << n;
            }
            if (n < firstScan->start) {
                // A cut before the first scan header leaves no image to decode.
                EXPECT_TRUE(io.AbortFlag) << n; // no complete header
            } else if (n > dataStart && n + 2 < whole.size() && !insideSegment(n)) {
                // Missing data reads as the end of the image: whole rows, but the load fails.
                ++checked;
                EXPECT_TRUE(io.AbortFlag) << n;
                EXPECT_GT(io.Params.JpegWarningTotal, 0) << n;
                EXPECT_NE(io.Params.JpegWarningCode, 0) << n;
                EXPECT_EQ(bitmap.Width(), 160);
                EXPECT_EQ(bitmap.Height(), 120);
            }
        }
        // Over 40 such cuts per file, so the check really covered the scan data.
        EXPECT_GT(checked, 40);
    }
}

// Extra bytes before a marker only warn, while a stray marker in the scan, a cut scan or a missing
// end marker warn and also fail the load.
TEST(JpegRead, OnlyWarningsThatLoseDataFailTheLoad)
{
    REQUIRE_PEERS("cjpeg");
    TempDir dir;
    const Bytes whole = ReadFileBytes(MakePeerJpeg(dir, "warn", "cjpeg", "-quality 90", 160, 120));
    const auto segs = Segments(whole);
    const Segment* sof = FindSegment(segs, 0xC0);
    const Segment* sos = FindSegment(segs, 0xDA);
    ASSERT_TRUE(sof && sos);
    // Halfway between the end of the scan header and the end of the file, which is inside the
    // single scan's data.
    const size_t midScan = (sos->start + sos->length + whole.size()) / 2;
    // A copy of the file with extra bytes inserted at a position.
    auto inserted = [&](size_t at, Bytes extra) {
        Bytes b = whole;
        b.insert(b.begin() + long(at), extra.begin(), extra.end());
        return b;
    };
    const struct {
        const char* what;
        Bytes file;
        bool fails;
    } cases[] = {
        // Padding between segments is skipped with a warning; every pixel is still decoded.
        { "extraneous bytes before a marker", inserted(sof->start, { 0x00, 0x11, 0x22 }), false },
        { "a marker in the middle of the scan", inserted(midScan, { 0xFF, 0xD5 }), true },
        { "the scan data cut at its middle", Bytes(whole.begin(), whole.begin() + long(midScan)), true },
        // "Premature end of JPEG file": the library cannot tell that nothing else was lost.
        { "the end-of-image marker missing", Bytes(whole.begin(), whole.end() - 2), true },
    };
    for (const auto& c : cases) {
        ReadResult r;
        ReadBytes(c.file, r);
        EXPECT_EQ(r.aborted, c.fails) << c.what;
        // Every case, failing or not, reports at least one warning.
        EXPECT_GT(r.params.JpegWarningTotal, 0) << c.what;
        EXPECT_EQ(r.bitmap.Width(), 160) << c.what; // the rows are kept either way
    }
}

// A cjpeg file with its frame header made to claim another size.
Bytes WithSize(const Bytes& file, uint16_t w, uint16_t h)
{
    Bytes b = file;
    for (const auto& s : Segments(b))
        if (s.code >= 0xC0 && s.code <= 0xCF && s.code != 0xC4 && s.code != 0xC8 && s.code != 0xCC) {
            // Frame layout: marker (2), length (2), precision at +4, height at +5 and +6, width at
            // +7 and +8, big-endian.
            b[s.start + 5] = uint8_t(h >> 8), b[s.start + 6] = uint8_t(h);
            b[s.start + 7] = uint8_t(w >> 8), b[s.start + 8] = uint8_t(w);
        }
    return b;
}

// Each broken input must fail with the expected kind of failure and a reason containing the given
// text.
TEST(JpegRead, FailuresSayWhy)
{
    TIEBitmap img;
    MakeTestImage(img, 64, 48);
    TIOParamsVals params;
    // A file from our own writer, so the test needs no peer tool.
    const Bytes good = SaveToBytes(img, params);
    const auto segs = Segments(good);
    const Segment* sof = FindSegment(segs, 0xC0);
    ASSERT_NE(sof, nullptr);
    Bytes twelve = good;
    // Offset 4 of the frame is the sample precision; 12 bits is refused as unsupported.
    twelve[sof->start + 4] = 12; // the sample precision
    const std::vector<test::TFailureCase> cases = {
        { "no start of image", { 'D', 'e', 'a', 'r', ' ', 'S', 'i', 'r' }, TIEFailure::NotThisFormat,
            "not a JPEG file" },
        { "12-bit samples", twelve, TIEFailure::Unsupported, "12-bit" },
        { "cut in the scan", Bytes(good.begin(), good.begin() + long(good.size() / 2)), TIEFailure::Truncated,
            "libjpeg: Premature end" },
        { "cut in the header", Bytes(good.begin(), good.begin() + long(sof->start + 6)), TIEFailure::Truncated,
            "libjpeg" },
        { "bomb", WithSize(good, 60000, 60000), TIEFailure::Truncated, "60000 x 60000 pixels declared" },
    };
    test::ExpectFailures(ioJPEG, cases);
}

// Sizes and scan counts far beyond what the data can hold are refused before rows are allocated,
// while a header-only read still reports them.
TEST(JpegRead, HostileSizesAndScanCounts)
{
    REQUIRE_PEERS("cjpeg");
    TempDir dir;
    for (const char* args : { "-grayscale", "-progressive", "-arithmetic -progressive" }) {
        // A 16 by 16 file of a few hundred bytes, in three encodings.
        const Bytes small = ReadFileBytes(MakePeerJpeg(dir, "tiny", "cjpeg", args, 16, 16));
        // 65000 x 65000 from a few hundred bytes: refused before anything is allocated.
        ReadResult r;
        ReadBytes(WithSize(small, 65000, 65000), r);
        EXPECT_TRUE(r.aborted) << args;
        // Refused before allocation, so the bitmap stays empty.
        EXPECT_EQ(r.bitmap.Width(), 0);
        // The header alone still reports the claimed size.
        ReadResult h;
        ReadBytes(WithSize(small, 65000, 65000), h, true);
        EXPECT_FALSE(h.aborted);
        EXPECT_EQ(h.params.Width, 65000);
        // A small claimed size decodes with the missing data filled in, and reports it.
        ReadResult ok;
        // 2000 by 1000 is small enough to allocate; the missing data is filled in, the rows are
        // kept and the load still fails.
        ReadBytes(WithSize(small, 2000, 1000), ok);
        EXPECT_TRUE(ok.aborted) << args;
        EXPECT_EQ(ok.bitmap.Width(), 2000);
    }

    // The last scan of a progressive file repeated: the library only warns (its refinement bits
    // run short), so the count of scans alone must stop the file before any row is made.
    const Bytes prog = ReadFileBytes(MakePeerJpeg(dir, "scans", "cjpeg", "-grayscale -progressive", 64, 64));
    const auto segs = Segments(prog, true);
    size_t lastScan = 0;
    for (const auto& s : segs)
        if (s.code == 0xDA)
            lastScan = s.start;
    // The last two bytes are taken as the end-of-image marker.
    const size_t eoi = prog.size() - 2;
    for (const int extra : { 100, 600 }) {
        Bytes b(prog.begin(), prog.begin() + long(eoi));
        for (int i = 0; i < extra; ++i)
            b.insert(b.end(), prog.begin() + long(lastScan), prog.begin() + long(eoi));
        b.insert(b.end(), { 0xFF, 0xD9 });
        ReadResult r;
        ReadBytes(b, r);
        EXPECT_TRUE(r.aborted) << extra;
        // With 600 extra scans the file is refused before any row is made; with 100 it decodes
        // with warnings and fails, so the limit lies between the two.
        EXPECT_EQ(r.bitmap.Width(), extra > 400 ? 0 : 64) << extra;
        if (extra < 400) {
            EXPECT_GT(r.params.JpegWarningTotal, 0);
        }
    }
}

// Frames the reader cannot turn into rows, or that the library refuses, end in a failed load.
TEST(JpegRead, UnsupportedAndBrokenFrames)
{
    REQUIRE_PEERS("cjpeg");
    TempDir dir;
    const Bytes gray = ReadFileBytes(MakePeerJpeg(dir, "g", "cjpeg", "-grayscale", 16, 16));
    const auto segs = Segments(gray);
    const Segment* sof = FindSegment(segs, 0xC0);
    ASSERT_TRUE(sof);
    {
        // Two components: no colour space we can turn into rows. Duplicate the one component.
        Bytes b(gray.begin(), gray.begin() + long(sof->start));
        Bytes frame(gray.begin() + long(sof->start), gray.begin() + long(sof->start + sof->length));
        // frame[3] is the low byte of the length, which grows by the three bytes of the added
        // component.
        frame[3] += 3; // length
        // frame[9] is the component count: marker (2), length (2), precision (1), height (2),
        // width (2).
        frame[9] = 2; // components
        // Component id 2, sampling 1x1, quantization table 0; the scan still names only the first
        // component.
        frame.insert(frame.end(), { 2, 0x11, 0 });
        b.insert(b.end(), frame.begin(), frame.end());
        b.insert(b.end(), gray.begin() + long(sof->start + sof->length), gray.end());
        ReadResult r;
        ReadBytes(b, r);
        EXPECT_TRUE(r.aborted);
    }
    {
        // Zero height (a DNL file): refused by the library, reported as a failed load.
        ReadResult r;
        // Height 0 would need a DNL marker, which the file lacks.
        ReadBytes(WithSize(gray, 16, 0), r);
        EXPECT_TRUE(r.aborted);
    }
}

// ---------------------------------------------------------------------------------------------
// TIFF directories

// Builds a TIFF structure: directories one after another, then the values that do not fit in 4 bytes.
struct TiffEntrySpec {
    // The type code decides how the reader decodes the value.
    uint16_t tag, type;
    // Number of values of the type, not of bytes.
    uint32_t count;
    // Four bytes or fewer are stored in the entry itself, longer values after the directories.
    Bytes value; // in file byte order
};

// Builds a classic TIFF structure in either byte order for the directory reader tests; directories
// are placed one after another from offset 8.
class TiffBuilder {
public:
    // big selects Motorola ("MM") byte order, otherwise Intel ("II").
    explicit TiffBuilder(bool big)
        : Big(big)
    {
    }
    // Each value as two bytes in the builder's byte order.
    Bytes U16(std::initializer_list<uint16_t> v) const
    {
        Bytes b;
        for (uint16_t x : v)
            Big ? b.insert(b.end(), { uint8_t(x >> 8), uint8_t(x) })
                : b.insert(b.end(), { uint8_t(x), uint8_t(x >> 8) });
        return b;
    }
    // Each value as two 16-bit halves, high half first in big-endian order, so the bytes follow
    // the same order as U16.
    Bytes U32(std::initializer_list<uint32_t> v) const
    {
        Bytes b;
        for (uint32_t x : v) {
            const Bytes hi = U16({ uint16_t(x >> 16) }), lo = U16({ uint16_t(x) });
            Big ? (b.insert(b.end(), hi.begin(), hi.end()), b.insert(b.end(), lo.begin(), lo.end()))
                : (b.insert(b.end(), lo.begin(), lo.end()), b.insert(b.end(), hi.begin(), hi.end()));
        }
        return b;
    }
    // next[i] is the next offset of directory i: -1 = the following one (0 after the last), else the
    // index of a directory to loop to.
    Bytes Build(const std::vector<std::vector<TiffEntrySpec>>& dirs, std::vector<int> next = {}) const
    {
        // The byte-order mark and 42 in that order; the first directory offset follows.
        Bytes b = Big ? Bytes { 'M', 'M', 0, 42 } : Bytes { 'I', 'I', 42, 0 };
        std::vector<uint32_t> offsets;
        uint32_t pos = 8;
        for (const auto& d : dirs) {
            offsets.push_back(pos);
            pos += 2 + 12 * uint32_t(d.size()) + 4;
        }
        // An empty list of directories gives a first offset of 0.
        const Bytes first = U32({ offsets.empty() ? 0u : offsets[0] });
        b.insert(b.end(), first.begin(), first.end());
        Bytes extra;
        for (size_t i = 0; i < dirs.size(); ++i) {
            const Bytes n = U16({ uint16_t(dirs[i].size()) });
            b.insert(b.end(), n.begin(), n.end());
            for (const auto& e : dirs[i]) {
                const Bytes head = U16({ e.tag, e.type }), count = U32({ e.count });
                b.insert(b.end(), head.begin(), head.end());
                b.insert(b.end(), count.begin(), count.end());
                // Short values are stored left-justified in the four-byte field and padded with
                // zeros.
                if (e.value.size() <= 4) {
                    Bytes v = e.value;
                    v.resize(4, 0);
                    b.insert(b.end(), v.begin(), v.end());
                } else {
                    // After the offset loop pos marks the end of the last directory, so each long
                    // value is placed at pos plus what extra already holds.
                    const Bytes off = U32({ pos + uint32_t(extra.size()) });
                    b.insert(b.end(), off.begin(), off.end());
                    extra.insert(extra.end(), e.value.begin(), e.value.end());
                }
            }
            // Directories without an entry in next chain to the following one, and the last ends
            // with 0.
            const int target = i < next.size() ? next[i] : -1;
            const uint32_t nextOffset
                = target >= 0 ? offsets[size_t(target)] : (i + 1 < dirs.size() ? offsets[i + 1] : 0);
            const Bytes no = U32({ nextOffset });
            b.insert(b.end(), no.begin(), no.end());
        }
        b.insert(b.end(), extra.begin(), extra.end());
        return b;
    }

private:
    bool Big;
};

// The string with its NUL added, so a count of size plus one matches it: "hello world" gives 12.
Bytes Text(const std::string& s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// Both byte orders, each basic value type, values inline and out of line, and the fallbacks for
// unknown types and non-numbers.
TEST(TiffDirectory, BothByteOrdersAndTypedValues)
{
    for (const bool big : { false, true }) {
        SCOPED_TRACE(big ? "MM" : "II");
        TiffBuilder t(big);
        const Bytes file = t.Build({ {
            { 256, TiffShort, 1, t.U16({ 640 }) }, // inline SHORT
            { 257, TiffLong, 1, t.U32({ 480 }) }, // inline LONG
            { 258, TiffShort, 3, t.U16({ 8, 8, 8 }) }, // SHORT array past the entry
            { 270, TiffAscii, 12, Text("hello world") }, // text past the entry
            { 271, TiffAscii, 4, Text("abc") }, // text inside the entry
            { 282, TiffRational, 1, t.U32({ 72000, 1000 }) }, // 72
            { 283, TiffSRational, 1, t.U32({ uint32_t(-3), 4 }) }, // -0.75
            { 284, TiffRational, 1, t.U32({ 5, 0 }) }, // zero denominator
            { 285, TiffDouble, 1,
                big ? Bytes { 0x40, 0x09, 0x21, 0xF9, 0xF0, 0x1B, 0x86, 0x6E }
                    : Bytes { 0x6E, 0x86, 0x1B, 0xF0, 0xF9, 0x21, 0x09, 0x40 } }, // 3.14159
            { 286, 99, 1, t.U32({ 1 }) }, // unknown type
        } });
        TIEMemoryStream s(file.data(), int64_t(file.size()));
        TTiffReader r;
        // Open reads the byte order and first offset; it must succeed for both orders.
        ASSERT_TRUE(r.Open(s));
        EXPECT_EQ(r.BigEndian(), big);
        TTiffDirectory d;
        // Reads one directory at the given offset into d.
        ASSERT_TRUE(r.ReadDirectory(r.FirstDirectoryOffset(), d));
        ASSERT_EQ(d.Entries.size(), 10u);
        // A single directory has no next one.
        EXPECT_EQ(d.NextOffset, 0u);
        EXPECT_EQ(r.GetUnsigned(d, 256, 0), 640u);
        EXPECT_EQ(r.GetUnsigned(d, 257, 0), 480u);
        std::vector<uint32_t> bits;
        // Unsigneds returns every value of the entry, read from outside the entry here.
        EXPECT_TRUE(r.Unsigneds(*d.Find(258), bits));
        EXPECT_EQ(bits, (std::vector<uint32_t> { 8, 8, 8 }));
        uint32_t v = 0;
        // Index 3 is past the three values, so the read fails.
        EXPECT_FALSE(r.Unsigned(*d.Find(258), 3, v)); // past the count
        EXPECT_EQ(r.GetText(d, 270), "hello world");
        EXPECT_EQ(r.GetText(d, 271), "abc");
        EXPECT_DOUBLE_EQ(r.GetNumber(d, 282, 0), 72.0);
        EXPECT_DOUBLE_EQ(r.GetNumber(d, 283, 0), -0.75);
        // A zero denominator gives the default value, not infinity.
        EXPECT_DOUBLE_EQ(r.GetNumber(d, 284, -1), -1);
        EXPECT_NEAR(r.GetNumber(d, 285, 0), 3.14159, 1e-9);
        // Type 99 is unknown, so the default is returned.
        EXPECT_EQ(r.GetUnsigned(d, 286, 7), 7u);
        EXPECT_EQ(r.GetUnsigned(d, 999, 7), 7u);
        // A text tag gives the default, not a number.
        EXPECT_EQ(r.GetUnsigned(d, 270, 7), 7u); // text is no number
    }
}

// The chain reader stops at a directory it has already seen, and every count and offset outside
// the data is refused.
TEST(TiffDirectory, ChainsLoopsAndOffsetsOutsideTheData)
{
    TiffBuilder t(false);
    const std::vector<TiffEntrySpec> one { { 256, TiffShort, 1, t.U16({ 1 }) } };
    {
        // Three directories, the last pointing back at the second.
        const Bytes file = t.Build({ one, one, one }, { -1, -1, 1 });
        TIEMemoryStream s(file.data(), int64_t(file.size()));
        TTiffReader r;
        ASSERT_TRUE(r.Open(s));
        EXPECT_EQ(r.ReadChain().size(), 3u);
        EXPECT_EQ(r.ReadChain(2).size(), 2u);
    }
    {
        // A directory pointing at itself.
        const Bytes file = t.Build({ one }, { 0 });
        TIEMemoryStream s(file.data(), int64_t(file.size()));
        TTiffReader r;
        ASSERT_TRUE(r.Open(s));
        EXPECT_EQ(r.ReadChain().size(), 1u);
    }
    {
        // Tag 273 has 16 bytes of LONG values and tag 270 six bytes of text, both stored out of
        // line.
        Bytes file = t.Build({ { { 273, TiffLong, 4, t.U32({ 1, 2, 3, 4 }) }, { 270, TiffAscii, 6, Text("abcde") } } });
        // Counts and offsets that point outside the data are refused, not followed.
        TIEMemoryStream s(file.data(), int64_t(file.size()));
        TTiffReader r;
        ASSERT_TRUE(r.Open(s));
        TTiffDirectory d;
        ASSERT_TRUE(r.ReadDirectory(8, d));
        // A copy of the entry, so the count can be changed without touching the directory.
        TTiffEntry huge = *d.Find(273);
        huge.Count = 0x40000000; // 4 GiB of LONGs
        std::vector<uint32_t> values;
        // The count is checked against the data before anything is read, and the vector is left
        // empty.
        EXPECT_FALSE(r.Unsigneds(huge, values));
        EXPECT_TRUE(values.empty());
        TTiffEntry far = *d.Find(270);
        // Six bytes of text starting three bytes before the end do not fit.
        far.Offset = uint32_t(file.size()) - 3;
        std::string text;
        EXPECT_FALSE(r.Text(far, text));
        // An offset this large would overflow when the length is added; it is refused as well.
        far.Offset = 0xFFFFFFFF;
        EXPECT_FALSE(r.Text(far, text));
        // A directory offset one byte before the end, and one far beyond it.
        EXPECT_FALSE(r.ReadDirectory(uint32_t(file.size()) - 1, d));
        EXPECT_FALSE(r.ReadDirectory(0xFFFFFFF0, d));
        // A directory whose entry table runs past the end.
        file[8] = 0xFF;
        TIEMemoryStream s2(file.data(), int64_t(file.size()));
        TTiffReader r2;
        ASSERT_TRUE(r2.Open(s2));
        EXPECT_FALSE(r2.ReadDirectory(8, d));
        // A broken first directory gives an empty chain.
        EXPECT_TRUE(r2.ReadChain().empty());
    }
    {
        // The structure may sit inside a larger stream: offsets count from its start, nothing after
        // its end is read.
        const Bytes tiff = t.Build({ one });
        Bytes wrapped(5, 0xAA);
        wrapped.insert(wrapped.end(), tiff.begin(), tiff.end());
        wrapped.insert(wrapped.end(), 20, 0xBB);
        TIEMemoryStream s(wrapped.data(), int64_t(wrapped.size()));
        TTiffReader r;
        // Open takes the structure's start and size inside the stream, so its offsets count from
        // byte 5 and the 0xBB bytes after it are outside the data.
        ASSERT_TRUE(r.Open(s, 5, int64_t(tiff.size())));
        TTiffDirectory d;
        ASSERT_TRUE(r.ReadDirectory(r.FirstDirectoryOffset(), d));
        EXPECT_EQ(r.GetUnsigned(d, 256, 0), 1u);
        EXPECT_EQ(r.DataSize(), int64_t(tiff.size()));
    }
    for (const Bytes& notTiff :
        { Bytes { 'I', 'I', 43, 0, 8, 0, 0, 0 }, Bytes { 'I', 'M', 42, 0, 8, 0, 0, 0 }, Bytes { 'I', 'I', 42 } }) {
        TIEMemoryStream s(notTiff.data(), int64_t(notTiff.size()));
        TTiffReader r;
        EXPECT_FALSE(r.Open(s));
    }
}

// An EXIF block in APP1 is found among other APP1 markers, its density is converted and clamped,
// and its JPEG thumbnail is decoded; damaged blocks are refused.
TEST(JpegMetadata, ExifBlockAndThumbnail)
{
    TiffBuilder t(true);
    // A thumbnail: a small JPEG of our own.
    TIEBitmap thumb;
    Picture(thumb, 24, 16);
    TIOParamsVals tp;
    // A 24 by 16 JPEG from our own writer, used as the thumbnail.
    const Bytes jpeg = SaveToBytes(thumb, tp);
    std::vector<TiffEntrySpec> ifd0 {
        { 271, TiffAscii, 5, Text("Make") },
        { 282, TiffRational, 1, t.U32({ 4000000000u, 1 }) }, // absurd resolution
        { 283, TiffRational, 1, t.U32({ 300, 1 }) },
        { 296, TiffShort, 1, t.U16({ 3 }) },
    };
    // Directory 1 holds tag 513, the thumbnail offset, not yet known, and tag 514, its length.
    Bytes tiff = t.Build(
        { ifd0, { { 513, TiffLong, 1, t.U32({ 0 }) }, { 514, TiffLong, 1, t.U32({ uint32_t(jpeg.size()) }) } } });
    // Point the thumbnail offset at the JPEG appended to the structure.
    const uint32_t at = uint32_t(tiff.size());
    tiff.insert(tiff.end(), jpeg.begin(), jpeg.end());
    // The built bytes are read back to find where directory 1 ended up.
    TIEMemoryStream probe(tiff.data(), int64_t(tiff.size()));
    TTiffReader r;
    ASSERT_TRUE(r.Open(probe));
    const auto chain = r.ReadChain();
    ASSERT_EQ(chain.size(), 2u);
    // Past the two-byte entry count and the first eight bytes of entry 513 (tag, type, count) lies
    // its value field.
    const size_t valueField = chain[1].Offset + 2 + 8; // 513's value field
    tiff[valueField] = uint8_t(at >> 24), tiff[valueField + 1] = uint8_t(at >> 16);
    // The offset is patched in big-endian order, matching the builder.
    tiff[valueField + 2] = uint8_t(at >> 8), tiff[valueField + 3] = uint8_t(at);

    // The six-byte EXIF header comes before the TIFF data in the APP1 payload.
    Bytes app1 { 'E', 'x', 'i', 'f', 0, 0 };
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    TIOParamsVals p;
    // A 1:1 density, as a JFIF header without a unit would give, which the EXIF values replace.
    p.SetDpiX(1);
    p.SetDpiY(1);
    // The first APP1 does not begin with the EXIF header and is passed over for the second.
    p.JpegMarkers = { TIEMarker { 0xE1, Bytes { 'h', 't', 't', 'p', ':' } }, TIEMarker { 0xE1, app1 } };
    JpegLoadMetadata(p);
    EXPECT_TRUE(p.Exif.HasData);
    EXPECT_EQ(p.Exif.Make, "Make");
    EXPECT_EQ(p.Exif.ResolutionUnit, 3);
    EXPECT_EQ(p.DpiX(), std::numeric_limits<int32_t>::max()); // clamped, not overflowed
    EXPECT_EQ(p.DpiY(), 762);
    ASSERT_TRUE(p.Exif.Thumbnail);
    EXPECT_EQ(p.Exif.Thumbnail->Width(), 24);
    EXPECT_EQ(p.Exif.Thumbnail->Height(), 16);

    // Damaged blocks: nothing taken, nothing read outside the data.
    for (size_t n = 0; n < app1.size(); n += 3) {
        TIEExifBlock e;
        ParseExifBlock(app1.data(), n, e);
    }
    TIEExifBlock e;
    // The header is complete, but the first directory at offset 8 lies at the very end of the 8
    // bytes of TIFF data, so nothing is taken.
    EXPECT_FALSE(ParseExifBlock(reinterpret_cast<const uint8_t*>("Exif\0\0MM\0\x2a\0\0\0\x08"), 14, e));
    EXPECT_FALSE(e.HasData);
}

// The pieces of a profile in APP2 markers are joined by their sequence numbers, in any order; a
// profile with a piece missing, doubled or numbered past its count is no profile at all.
TEST(JpegIcc, PiecesJoinBySequenceNumber)
{
    // A 150000-byte profile is too large for one APP2 marker and splits into three pieces.
    const Bytes profile = MakeIccProfile("Pieces", false, 150000);
    const std::vector<Bytes> payloads = JpegIccPayloads(profile);
    ASSERT_EQ(payloads.size(), 3u);
    auto markers = [&](std::initializer_list<int> order) {
        // An EXIF APP1 comes first to show that non-APP2 markers are ignored.
        TIEMarkerList list { { 0xE1, { 'E', 'x', 'i', 'f', 0, 0 } } };
        for (int i : order)
            list.push_back({ 0xE2, payloads[size_t(i)] });
        return list;
    };
    // In file order, or with the last piece first, the joined bytes equal the original profile.
    EXPECT_EQ(IccProfileFromJpegMarkers(markers({ 0, 1, 2 })), profile);
    EXPECT_EQ(IccProfileFromJpegMarkers(markers({ 2, 0, 1 })), profile);
    TIEMarkerList wrongCount = markers({ 0, 1, 2 });
    // After the 12-byte "ICC_PROFILE" identifier with its NUL, byte 12 is the sequence number and
    // byte 13 the count; here the third piece claims 4 pieces.
    wrongCount[2].Data[13] = 4;
    TIEMarkerList pastCount = markers({ 0, 1 });
    // Two pieces, the last numbered 9 against a count of 3.
    pastCount.back().Data[12] = 9;
    TIEMarkerList shortProfile = markers({ 0, 1, 2 });
    // One byte short of the full profile.
    shortProfile.back().Data.resize(shortProfile.back().Data.size() - 1);
    for (const TIEMarkerList& broken :
        { markers({ 0, 2 }), markers({ 0, 1, 1, 2 }), wrongCount, pastCount, shortProfile, markers({}) })
        EXPECT_TRUE(IccProfileFromJpegMarkers(broken).empty());

    // What the writer stores reads back the same, and a gray file gets no colour profile.
    for (const uint8_t space : { JpegYCbCr, JpegGray }) {
        TIEBitmap bmp;
        MakeTestImage(bmp, 16, 8);
        TIOParamsVals p;
        p.IccProfile = profile;
        p.JpegColorSpace = space;
        // The source's pieces are in the marker list and the profile is set as well; three pieces
        // in the output show they were written once.
        p.JpegMarkers = markers({ 1, 0, 2 }); // the source's pieces are not written twice
        bool aborted = false;
        const Bytes file
            = WriteToBytes(aborted, [&](TIEStream& s, TProgressRec& pr) { WriteJpegStream(s, bmp, p, pr); });
        ASSERT_FALSE(aborted);
        TIEBitmap back;
        TIOParamsVals q;
        // The read of the written file must not fail.
        ASSERT_FALSE(ReadFromBytes(
            file, [&](TIEStream& s, TProgressRec& pr) { ReadJpegStream(s, nullptr, back, false, false, pr, q); }));
        // The profile is taken from the markers only here, after the read.
        JpegLoadMetadata(q);
        EXPECT_EQ(q.IccProfile, space == JpegGray ? Bytes() : profile);
        EXPECT_EQ(
            std::count_if(q.JpegMarkers.begin(), q.JpegMarkers.end(), IsJpegIccMarker), space == JpegGray ? 0 : 3);
    }
}

} // namespace
