// JPEG 2000 codec: files written by OpenJPEG's tools and ImageMagick read exactly as opj_decompress
// decodes them; our files read back by opj_decompress; code stream headers that must be refused
// before anything is allocated; a truncation sweep; and the run's rows through pixmill-batch.

#include "imaging/codecs/j2k.h"
#include "imaging/core/detect.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/io/imageio.h"
#include "imaging/core/ioparams.h"
#include "support/testsupport.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

using namespace pixmill;
using namespace pixmill::test;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// Peers

// A PGM or PPM as the peers write it: comment lines, maxval up to 65535 (two bytes, big-endian).
struct Pnm {
    // Samples are interleaved row by row, channel fastest, with values as stored, up to MaxVal.
    int Width = 0, Height = 0, Channels = 0, MaxVal = 0;
    std::vector<int> Samples;
    // The index is (y * Width + x) * Channels + c. In a three-channel image, channel 2 of (1, 0)
    // is element 5.
    int At(int x, int y, int c) const { return Samples[(size_t(y) * Width + x) * Channels + c]; }
    // The bits needed for MaxVal: 255 gives 8, 4095 gives 12, 65535 gives 16 and 1 gives 1.
    int Precision() const { return std::bit_width(unsigned(MaxVal)); }
};

// Reads only binary P5 and P6. It returns false for any other magic, for a header field that is
// not a number, or when the bytes are too few for the samples.
bool ParsePnm(const Bytes& b, Pnm& p)
{
    size_t at = 0;
    // Each token first skips whitespace and whole comment lines that start with '#', then takes
    // bytes up to the next whitespace. At the end of the data it returns an empty string.
    auto token = [&]() {
        std::string t;
        while (at < b.size()) {
            if (b[at] == '#') {
                while (at < b.size() && b[at] != '\n')
                    ++at;
            } else if (std::isspace(b[at])) {
                ++at;
            } else {
                break;
            }
        }
        while (at < b.size() && !std::isspace(b[at]))
            t.push_back(char(b[at++]));
        return t;
    };
    const std::string magic = token();
    // 0 channels marks an unknown magic; the size check below rejects it once the header fields
    // are read.
    p.Channels = magic == "P5" ? 1 : magic == "P6" ? 3 : 0;
    // std::stoi throws on an empty or non-numeric token, and the catch turns that into false.
    try {
        p.Width = std::stoi(token()), p.Height = std::stoi(token()), p.MaxVal = std::stoi(token());
    } catch (...) {
        return false;
    }
    ++at; // the single whitespace byte before the samples
    // Samples take two bytes each when MaxVal is above 255.
    const size_t n = size_t(p.Width) * p.Height * p.Channels, bytesPer = p.MaxVal > 255 ? 2 : 1;
    if (p.Channels == 0 || b.size() < at + n * bytesPer)
        return false;
    p.Samples.resize(n);
    for (size_t i = 0; i < n; ++i)
        p.Samples[i] = bytesPer == 2 ? b[at + 2 * i] << 8 | b[at + 2 * i + 1] : b[at + i];
    return true;
}

// Writes a binary PGM (one channel) or PPM (three) with its header on three lines. With maxval
// above 255, samples go out as two bytes, high first, the layout ParsePnm reads back.
Bytes MakePnm(int width, int height, int channels, int maxval, const std::function<int(int, int, int)>& sample)
{
    std::ostringstream h;
    h << (channels == 1 ? "P5" : "P6") << "\n" << width << " " << height << "\n" << maxval << "\n";
    const std::string header = h.str();
    Bytes b(header.begin(), header.end());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                const int s = sample(x, y, c);
                if (maxval > 255)
                    b.push_back(uint8_t(s >> 8));
                b.push_back(uint8_t(s));
            }
    return b;
}

// Gradients, a sharp-edged block pattern and some noise, scaled to any maxval.
int SourceSample(int x, int y, int c, int maxval)
{
    // A hash of position and channel whose top five bits, 0 to 31, add a little noise.
    const uint32_t noise = (uint32_t(x) * 2654435761u ^ uint32_t(y * 7 + c) * 40503u) >> 27;
    int v = (x * 37 + y * 23 + c * 80) % 256;
    // Blocks where x / 6 + y / 5 is a multiple of 4 take one flat value per channel, giving sharp
    // edges among the gradients.
    if ((x / 6 + y / 5) % 4 == 0)
        v = (c * 90 + 40) % 256;
    v = std::min(255, v + int(noise));
    // Scales the 8-bit value to maxval. Above 255 it adds (x * 31 + y) % 256 so the low bits vary
    // too, and the modulo keeps the result within 0 to maxval. At maxval 255 the value passes
    // unchanged.
    return int(int64_t(v) * maxval / 255 + (maxval > 255 ? (x * 31 + y) % 256 : 0)) % (maxval + 1);
}

class J2kPeers {
public:
    // The tool paths come from PeerTool. An empty path means that tool was not found, and
    // Available needs both.
    J2kPeers()
        : Compress(PeerTool("opj_compress"))
        , Decompress(PeerTool("opj_decompress"))
    {
    }
    bool Available() const { return !Compress.empty() && !Decompress.empty(); }

    // opj_decompress goes by the file's signature but wants a known extension.
    bool Decode(const std::string& file, Pnm& out, std::string* log = nullptr, const std::string& args = {}) const
    {
        TempDir dir;
        const Bytes bytes = ReadFileBytes(file);
        // A JP2 file has the signature box type, beginning with 'j', at byte 4. A code stream has
        // the high byte of its SIZ length there, so the copy gets the matching extension.
        const bool jp2 = bytes.size() > 4 && bytes[4] == 'j';
        const std::string in = dir.File(jp2 ? "in.jp2" : "in.j2k"), pnm = dir.File("out.pnm");
        WriteFileBytes(in, bytes);
        std::string output;
        // Extra arguments go last, for example "-upsample" or "-r 2".
        const int rc = Run(Decompress + " -i " + Quote(in) + " -o " + Quote(pnm) + " " + args, &output);
        if (log)
            *log = output;
        // Success needs a zero exit code, no "ERROR" anywhere in the captured output, and an
        // output file that ParsePnm accepts.
        return rc == 0 && output.find("ERROR") == std::string::npos && ParsePnm(ReadFileBytes(pnm), out);
    }
    bool Encode(const std::string& in, const std::string& out, const std::string& args) const
    {
        std::string log;
        // Success needs a zero exit code and an output file that exists.
        return Run(Compress + " -i " + Quote(in) + " -o " + Quote(out) + " " + args, &log) == 0 && fs::exists(out);
    }

    std::string Compress, Decompress;
};

// The top 8 bits of a sample, what the reader keeps of any precision.
int Top8(int sample, int precision)
{
    // Keeps the top 8 bits. Precision 12 shifts right by 4, so 4095 gives 255; below 8 it shifts
    // left, so a one-bit 1 gives 128.
    return precision >= 8 ? sample >> (precision - 8) : (sample << (8 - precision)) & 0xFF;
}

// Differences between a decoded buffer and the peer's decode, reduced to 8 bits; "" when equal.
std::string CompareTop8(TIEBitmap& b, const Pnm& p)
{
    // A size mismatch is reported before any pixel is compared.
    if (b.Width() != p.Width || b.Height() != p.Height)
        return "size " + std::to_string(b.Width()) + "x" + std::to_string(b.Height()) + ", peer "
            + std::to_string(p.Width) + "x" + std::to_string(p.Height);
    const int precision = p.Precision();
    for (int y = 0; y < p.Height; ++y)
        for (int x = 0; x < p.Width; ++x) {
            const TIERGB got = b.PixelRgb(x, y);
            int want[3];
            for (int c = 0; c < 3; ++c) {
                // A one-channel peer decode supplies the same sample for red, green and blue.
                const int v = Top8(p.At(x, y, p.Channels == 1 ? 0 : c), precision);
                // Bw1 buffers read back as 0 or 255, so any nonzero 8-bit value is expected as
                // 255.
                want[c] = b.PixelFormat() == TIEPixelFormat::Bw1 ? (v ? 255 : 0) : v;
            }
            // The comparison stops at the first differing pixel, and that pixel's text is the
            // result.
            if (got.r != want[0] || got.g != want[1] || got.b != want[2]) {
                std::ostringstream s;
                s << "(" << x << "," << y << "): got " << int(got.r) << "," << int(got.g) << "," << int(got.b)
                  << " want " << want[0] << "," << want[1] << "," << want[2];
                return s.str();
            }
        }
    return {};
}

// Peak signal to noise ratio of 8-bit RGB, in dB (1000 when equal).
double Psnr(TIEBitmap& expected, const Pnm& p)
{
    double sum = 0;
    // Peer samples are shifted down to 8 bits. Below 8 bits the shift is negative, and every peer
    // sample is then taken as 0.
    const int shift = p.Precision() - 8;
    for (int y = 0; y < p.Height; ++y)
        for (int x = 0; x < p.Width; ++x) {
            const TIERGB e = expected.PixelRgb(x, y);
            const int want[3] = { e.r, e.g, e.b };
            for (int c = 0; c < 3; ++c) {
                const int got = shift >= 0 ? p.At(x, y, p.Channels == 1 ? 0 : c) >> shift : 0;
                sum += double(got - want[c]) * (got - want[c]);
            }
        }
    // The mean square error over all three channels of every pixel. An MSE of 1 gives 10 *
    // log10(65025), about 48.1 dB.
    const double mse = sum / (double(p.Width) * p.Height * 3);
    return mse == 0 ? 1000 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct ReadResult {
    // True until the read has run; ReadBytes overwrites it with the aborting flag.
    bool Aborted = true;
    TIOParamsVals Params;
    TIEStatus Status;
};

// Reads a JPEG 2000 stream from memory, or only its parameters when headerOnly is set. The result
// carries the abort flag, the parameters found and the failure status the reader filled in.
ReadResult ReadBytes(const Bytes& bytes, TIEBitmap& bitmap, bool headerOnly = false)
{
    TIEMemoryStream stream(bytes.data(), int64_t(bytes.size()));
    ReadResult r;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    progress.Status = &r.Status;
    ReadJ2kStream(stream, bitmap, r.Params, headerOnly, progress);
    r.Aborted = aborting;
    return r;
}

// Encodes the bitmap in the given format into memory and returns the bytes. When aborted is given,
// it receives the abort flag.
Bytes WriteBytes(TIEBitmap& bitmap, TIOParamsVals& params, int format, bool* aborted = nullptr)
{
    TIEMemoryStream out;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    WriteJ2kStream(out, bitmap, params, format, progress);
    if (aborted)
        *aborted = aborting;
    return out.TakeBytes();
}

bool IsJp2(const Bytes& b)
{
    // A signature box: a length whose low byte, at offset 3, is 12, followed by the type "jP  " at
    // offset 4.
    return b.size() > 12 && b[3] == 12 && std::memcmp(&b[4], "jP  ", 4) == 0;
}
bool IsCodeStream(const Bytes& b)
{
    // SOC (FF 4F) followed at once by the SIZ marker (FF 51).
    return b.size() > 4 && b[0] == 0xFF && b[1] == 0x4F && b[2] == 0xFF && b[3] == 0x51;
}

// opj_decompress's PNG of a file, read by ImageMagick as 8-bit RGBA; false when the peer refuses it.
bool PeerRgba(const J2kPeers& peers, const std::string& file, Bytes& rgba)
{
    TempDir dir;
    const Bytes bytes = ReadFileBytes(file);
    // The temporary copy is named .jp2 or .j2k by its content, whatever the original file is
    // called.
    const std::string in = dir.File(IsJp2(bytes) ? "in.jp2" : "in.j2k"), png = dir.File("out.png");
    const std::string raw = dir.File("out.rgba");
    WriteFileBytes(in, bytes);
    if (Run(peers.Decompress + " -i " + Quote(in) + " -o " + Quote(png)) != 0 || !fs::exists(png))
        return false;
    if (Run(PeerTool("convert") + " " + Quote(png) + " -depth 8 " + Quote("rgba:" + raw)) != 0)
        return false;
    rgba = ReadFileBytes(raw);
    return true;
}

// Differences between a decoded buffer with its opacity (255 without an alpha plane) and 8-bit RGBA,
// each channel within slack; "" when none.
std::string CompareRgba(TIEBitmap& b, int width, int height, const Bytes& rgba, int slack)
{
    // The raw buffer must hold exactly width * height * 4 bytes; otherwise the size is reported.
    if (b.Width() != width || b.Height() != height || rgba.size() != size_t(width) * height * 4)
        return "size " + std::to_string(b.Width()) + "x" + std::to_string(b.Height());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t* q = &rgba[(size_t(y) * width + x) * 4];
            const TIERGB got = b.PixelRgb(x, y);
            // Opacity is compared like a colour channel, under the same slack.
            const int a = b.Alpha(x, y);
            if (std::abs(got.r - q[0]) > slack || std::abs(got.g - q[1]) > slack || std::abs(got.b - q[2]) > slack
                || std::abs(a - q[3]) > slack) {
                std::ostringstream s;
                s << "at " << x << "," << y << ": got " << RgbText(got) << " alpha " << a << ", want " << int(q[0])
                  << "," << int(q[1]) << "," << int(q[2]) << " alpha " << int(q[3]);
                return s.str();
            }
        }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Option text and tables

TEST(J2kOptions, TextAndTranslation)
{
    // A rate and a progression byte, the text J2kOptionText must give for them, and what
    // J2kParseOptions must make of that text.
    struct Case {
        double Rate;
        uint8_t Progression;
        const char* Text;
        bool Lossless;
        double Ratio;
        TJ2kEncodeOptions::Order Order;
    };
    // Compression c maps to rate (100 - c) / 1000 * 2: 75 gives 0.05 and ratio 20, and 99 gives
    // 0.002 and ratio 500. A rate of 1 or more is lossless. Progression 0 is LRCP and 1 is RLCP; 2
    // writes no prg option and parses back as LRCP.
    const Case cases[] = {
        { 1.0, 0, "rate=1 prg=lrcp", true, 0, TJ2kEncodeOptions::Order::Lrcp }, // the run's lossless rate
        { 0.18, 1, "rate=0.18 prg=rlcp", false, 1 / 0.18, TJ2kEncodeOptions::Order::Rlcp },
        { (100 - 75) / 1000.0 * 2, 0, "rate=0.05 prg=lrcp", false, 20,
            TJ2kEncodeOptions::Order::Lrcp }, // compression 75
        { (100 - 99) / 1000.0 * 2, 2, "rate=0.002", false, 500,
            TJ2kEncodeOptions::Order::Lrcp }, // no progression option
        { (100 - 1) / 1000.0 * 2, 0, "rate=0.198 prg=lrcp", false, 1 / 0.198, TJ2kEncodeOptions::Order::Lrcp },
        { 2.5, 1, "rate=2.5 prg=rlcp", true, 0, TJ2kEncodeOptions::Order::Rlcp }, // above 1: lossless too
        { 1.0 / 3, 0, "rate=0.333333333333333 prg=lrcp", false, 3, TJ2kEncodeOptions::Order::Lrcp },
    };
    for (const Case& c : cases) {
        const std::string text = J2kOptionText(c.Rate, c.Progression);
        EXPECT_EQ(text, c.Text);
        const TJ2kEncodeOptions o = J2kParseOptions(text);
        EXPECT_TRUE(o.Valid) << text;
        EXPECT_EQ(o.Lossless, c.Lossless) << text;
        if (!c.Lossless) {
            // The text keeps 15 significant digits, as in "0.333333333333333", so the ratio is
            // checked to a relative 1e-9 instead of exactly.
            EXPECT_NEAR(o.CompressionRatio, c.Ratio, c.Ratio * 1e-9) << text;
        }
        EXPECT_EQ(o.Progression, c.Order) << text;
    }
    // Zero, negative and NaN rates give text that parses as invalid.
    for (const double bad : { 0.0, -0.5, std::nan("") })
        EXPECT_FALSE(J2kParseOptions(J2kOptionText(bad, 0)).Valid) << bad;
}

TEST(J2kOptions, YCbCrTables)
{
    // Integer YCbCr-to-RGB terms indexed by the chroma sample, centred on 128 and rounded to
    // nearest by nearbyint.
    const TJ2kYCbCrTables& t = J2kYCbCrTables();
    for (int i = 0; i < 256; ++i) {
        const double d = i - 128;
        EXPECT_EQ(t.CrR[i], std::nearbyint(1.402 * d)) << i;
        EXPECT_EQ(t.CbB[i], std::nearbyint(1.772 * d)) << i;
        EXPECT_EQ(t.CrG[i], -std::nearbyint(0.714136 * d)) << i;
        EXPECT_EQ(t.CbG[i], -std::nearbyint(0.344136 * d)) << i;
    }
    // The extremes: 1.402 * 127 = 178.05 gives 178, and 1.772 * -128 = -226.8 gives -227.
    EXPECT_EQ(t.CrR[255], 178);
    EXPECT_EQ(t.CbB[0], -227);
}

// ---------------------------------------------------------------------------------------------
// Files written by the peers

enum class Source { Pgm8, Ppm8, Pgm16, Ppm16, Raw12, Tiff1 };

// One fixture written by a peer: its source, the tool that writes it, that tool's options, the
// file extension, and the precision and sample count the reader must report.
struct PeerCase {
    const char* Name;
    Source From;
    bool Magick; // written by ImageMagick rather than opj_compress
    const char* Args; // encoder options
    const char* Ext;
    int Bits, Samples;
};

// The fixture size shared by MakeSource and by the size checks on every read.
constexpr int PeerWidth = 67, PeerHeight = 45;

// The source file for a case and, for raw input, the geometry opj_compress must be told.
std::string MakeSource(const TempDir& dir, Source from, std::string& rawArgs)
{
    const int w = PeerWidth, h = PeerHeight;
    switch (from) {
    case Source::Pgm8:
    case Source::Ppm8:
    case Source::Pgm16:
    case Source::Ppm16: {
        // PGM sources have one channel and PPM sources three; the 16-bit variants use maxval
        // 65535.
        const int channels = from == Source::Pgm8 || from == Source::Pgm16 ? 1 : 3;
        const int maxval = from == Source::Pgm16 || from == Source::Ppm16 ? 65535 : 255;
        const std::string path = dir.File(channels == 1 ? "src.pgm" : "src.ppm");
        WriteFileBytes(
            path, MakePnm(w, h, channels, maxval, [&](int x, int y, int c) { return SourceSample(x, y, c, maxval); }));
        return path;
    }
    case Source::Raw12: {
        Bytes raw;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // 12-bit samples of one component, two bytes each, high byte first.
                const int s = SourceSample(x, y, 0, 4095);
                raw.push_back(uint8_t(s >> 8));
                raw.push_back(uint8_t(s));
            }
        const std::string path = dir.File("src.raw");
        WriteFileBytes(path, raw);
        // opj_compress's raw geometry: width, height, 1 component, 12 bits, unsigned.
        rawArgs = "-F " + std::to_string(w) + "," + std::to_string(h) + ",1,12,u";
        return path;
    }
    case Source::Tiff1: {
        // opj_compress takes one-bit samples only from a bilevel TIFF.
        std::ostringstream pbm;
        // P1 is plain-text PBM, where 1 is black. convert then writes it as an uncompressed
        // one-bit TIFF.
        pbm << "P1\n" << w << " " << h << "\n";
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                pbm << ((x / 3 + y / 4) % 3 == 0 || x == y ? "1 " : "0 ");
        const std::string text = pbm.str();
        WriteFileBytes(dir.File("src.pbm"), Bytes(text.begin(), text.end()));
        const std::string path = dir.File("src.tif"), convert = PeerTool("convert");
        if (convert.empty()
            || Run(convert + " " + Quote(dir.File("src.pbm"))
                   + " -depth 1 -compress none -define tiff:photometric=min-is-black " + Quote(path))
                != 0)
            return {};
        return path;
    }
    }
    return {};
}

// Runs MatchesOpjDecompress once for each PeerCase.
class J2kPeerRead : public ::testing::TestWithParam<PeerCase> { };

TEST_P(J2kPeerRead, MatchesOpjDecompress)
{
    const PeerCase& c = GetParam();
    J2kPeers peers;
    // Skips the test when any of the three tools is missing.
    REQUIRE_PEERS("opj_compress", "opj_decompress", "convert");
    TempDir dir;
    std::string rawArgs;
    const std::string source = MakeSource(dir, c.From, rawArgs);
    ASSERT_FALSE(source.empty());
    const std::string file = dir.File(std::string("peer.") + c.Ext);
    // ImageMagick cases pass Args straight to convert. The others go through opj_compress, with
    // the raw geometry, if any, in front.
    if (c.Magick) {
        const std::string convert = PeerTool("convert");
        ASSERT_EQ(test::Run(convert + " " + Quote(source) + " " + c.Args + " " + Quote(file)), 0);
    } else {
        ASSERT_TRUE(peers.Encode(source, file, rawArgs + " " + c.Args));
    }
    Pnm want;
    // The peer's own decode of the file is the reference for every read below.
    ASSERT_TRUE(peers.Decode(file, want));
    // Catches a fixture that does not have the precision the case expects, before the reader is
    // judged on it.
    ASSERT_EQ(want.Precision(), c.Bits) << "the fixture is not what the case says";

    // By extension.
    TIEBitmap bitmap;
    TImageIO io(&bitmap);
    io.LoadImage(file);
    ASSERT_FALSE(io.AbortFlag);
    EXPECT_EQ(CompareTop8(bitmap, want), "");
    // Only one-bit, one-sample files read as Bw1. Every other case, gray included, is read into
    // Rgb24.
    EXPECT_EQ(bitmap.PixelFormat(), c.Bits == 1 && c.Samples == 1 ? TIEPixelFormat::Bw1 : TIEPixelFormat::Rgb24);
    // None of these files has an opacity component, so no alpha plane is expected.
    EXPECT_FALSE(bitmap.HasAlphaPlane());
    EXPECT_EQ(io.Params.BitsPerSample, c.Bits);
    EXPECT_EQ(io.Params.SamplesPerPixel, c.Samples);
    EXPECT_EQ(io.Params.Width, PeerWidth);
    EXPECT_EQ(io.Params.Height, PeerHeight);
    EXPECT_EQ(io.Params.DpiX(), TImageIO::DefaultDpiX);
    EXPECT_EQ(io.Params.FileType, std::string(c.Ext) == "jp2" ? ioJP2 : ioJ2K);

    // By content.
    {
        TIEBitmap b2;
        TImageIO io2(&b2);
        TIEFileStream stream;
        ASSERT_TRUE(stream.Open(file, TIEFileStream::Mode::Read));
        // LoadFromStreamAuto picks the codec from the bytes, not from a name.
        io2.LoadFromStreamAuto(stream);
        ASSERT_FALSE(io2.AbortFlag);
        EXPECT_EQ(CompareTop8(b2, want), "");
    }
    // With the other family's extension: the reader goes by the signature.
    {
        // .jp2 files are copied to .j2k and all others to .jp2.
        const std::string other = dir.File(std::string("renamed.") + (std::string(c.Ext) == "jp2" ? "j2k" : "jp2"));
        fs::copy_file(file, other);
        TIEBitmap b3;
        TImageIO io3(&b3);
        io3.LoadImage(other);
        ASSERT_FALSE(io3.AbortFlag);
        EXPECT_EQ(CompareTop8(b3, want), "");
    }
    // Parameters only: the same answers, no pixels.
    {
        TIEBitmap b4;
        TImageIO io4(&b4);
        // ParamsFromFile fills the parameters from the header alone, so the bitmap stays Empty.
        ASSERT_TRUE(io4.ParamsFromFile(file));
        EXPECT_EQ(io4.Params.Width, PeerWidth);
        EXPECT_EQ(io4.Params.Height, PeerHeight);
        EXPECT_EQ(io4.Params.BitsPerSample, c.Bits);
        EXPECT_EQ(io4.Params.SamplesPerPixel, c.Samples);
        EXPECT_EQ(b4.PixelFormat(), TIEPixelFormat::Empty);
    }
}

// Every case is 67 x 45. Args are opj_compress options, except in the Magick rows, where convert
// takes them.
const PeerCase PeerCases[] = {
    { "Gray8LosslessJp2", Source::Pgm8, false, "", "jp2", 8, 1 },
    { "Rgb8LosslessCodeStream", Source::Ppm8, false, "", "j2k", 8, 3 },
    { "Rgb8LossyJp2", Source::Ppm8, false, "-r 20 -I", "jp2", 8, 3 }, // 9/7 wavelet, ratio 20
    { "Rgb8LayeredRlcp", Source::Ppm8, false, "-r 40,20,10 -p RLCP", "j2c", 8, 3 }, // three quality layers
    { "Gray16CodeStream", Source::Pgm16, false, "", "j2k", 16, 1 },
    { "Rgb16LossyJp2", Source::Ppm16, false, "-r 30", "jp2", 16, 3 },
    { "Gray12Raw", Source::Raw12, false, "", "jpc", 12, 1 },
    { "Gray1Tiff", Source::Tiff1, false, "-n 3", "j2k", 1, 1 }, // one bit: a Bw1 image
    { "TiledSmallBlocks", Source::Ppm8, false, "-t 16,16 -b 8,8 -n 3", "jp2", 8, 3 }, // tiles at the edges are partial
    { "PrecinctsSopEph", Source::Ppm8, false, "-c [32,32],[16,16] -SOP -EPH", "j2k", 8, 3 },
    { "SmallestCodeBlocks", Source::Ppm8, false, "-b 4,4", "jp2", 8, 3 }, // many records, still accepted
    { "MagickJp2", Source::Ppm8, true, "-define jp2:number-resolutions=4", "jp2", 8, 3 },
    { "MagickJ2kLossy", Source::Ppm8, true, "-quality 35", "j2k", 8, 3 },
    { "MagickGrayJp2", Source::Pgm8, true, "-quality 50", "jp2", 8, 1 },
};

// Each case's Name becomes the suffix of its test name.
INSTANTIATE_TEST_SUITE_P(
    Peers, J2kPeerRead, ::testing::ValuesIn(PeerCases), [](const auto& info) { return std::string(info.param.Name); });

// Chroma at half width (and half height): opj_compress writes raw planes with subsampling as sYCC
// (JP2 colour space 18; a bare code stream says nothing, and subsampled chroma tells).
TEST(J2kRead, SubsampledYCbCr)
{
    J2kPeers peers;
    REQUIRE_PEERS("opj_compress", "opj_decompress");
    const int w = 41, h = 29; // odd: the last column and row have a chroma sample of their own
    struct Case {
        const char* Name;
        int Dx, Dy;
        const char* Ext;
    } cases[]
        = { { "4:2:2 JP2", 2, 1, "jp2" }, { "4:2:0 code stream", 2, 2, "j2k" }, { "4:2:2 code stream", 2, 1, "j2k" } };
    const TJ2kYCbCrTables& tables = J2kYCbCrTables();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        // Chroma width rounds up: 41 columns at a step of 2 give 21 chroma samples per row.
        const int cw = (w + c.Dx - 1) / c.Dx;
        auto lum = [](int x, int y) { return (x * 9 + y * 5) % 256; };
        // opj_compress reads only w * h / (dx * dy) samples of a subsampled plane; the rest stay 0.
        const int stored = w * h / (c.Dx * c.Dy);
        // For 4:2:2, stored is 41 * 29 / 2 = 594 of the 21 * 29 = 609 chroma positions, so the
        // last 15 are 0. cb and cr return 0 there too, so the expectations match what was encoded.
        auto cb = [&](int k, int j) { return j * cw + k < stored ? (60 + k * 11 + j * 3) % 256 : 0; };
        auto cr = [&](int k, int j) { return j * cw + k < stored ? (230 - k * 7 + j * 13) % 256 : 0; };
        // The raw input holds the whole Y plane, then the stored Cb samples, then the stored Cr
        // samples, one byte each.
        Bytes raw;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                raw.push_back(uint8_t(lum(x, y)));
        for (int i = 0; i < stored; ++i)
            raw.push_back(uint8_t(cb(i % cw, i / cw)));
        for (int i = 0; i < stored; ++i)
            raw.push_back(uint8_t(cr(i % cw, i / cw)));
        WriteFileBytes(dir.File("src.raw"), raw);
        const std::string file = dir.File(std::string("ycc.") + c.Ext);
        std::ostringstream args;
        // After the @, each component's subsampling follows, 1x1 for luma and dx x dy for both
        // chroma planes. -mct 0 asks for no component transform, so the planes are coded as given.
        args << "-F " << w << "," << h << ",3,8,u@1x1:" << c.Dx << "x" << c.Dy << ":" << c.Dx << "x" << c.Dy
             << " -mct 0 -n 3";
        ASSERT_TRUE(peers.Encode(dir.File("src.raw"), file, args.str()));

        TIEBitmap bitmap;
        TImageIO io(&bitmap);
        io.LoadImage(file);
        ASSERT_FALSE(io.AbortFlag);
        EXPECT_EQ(io.Params.SamplesPerPixel, 3);
        ASSERT_EQ(bitmap.Width(), w);
        ASSERT_EQ(bitmap.Height(), h);
        // Columns 2k and 2k + 1 (rows likewise when halved) take chroma sample k.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Each pixel takes chroma sample (x / Dx, y / Dy), so columns 2k and 2k + 1 share
                // sample k.
                const int Y = lum(x, y), Cb = cb(x / c.Dx, y / c.Dy), Cr = cr(x / c.Dx, y / c.Dy);
                // The reader's conversion, rebuilt from the shared tables and clamped to 0..255;
                // the decoded pixels must match it exactly.
                const int r = std::clamp(Y + tables.CrR[Cr], 0, 255);
                const int g = std::clamp(Y + tables.CbG[Cb] + tables.CrG[Cr], 0, 255);
                const int b = std::clamp(Y + tables.CbB[Cb], 0, 255);
                const TIERGB got = bitmap.PixelRgb(x, y);
                ASSERT_TRUE(got.r == r && got.g == g && got.b == b)
                    << "at " << x << "," << y << ": got " << int(got.r) << "," << int(got.g) << "," << int(got.b)
                    << " want " << r << "," << g << "," << b;
            }
        // The peer converts with its own rounding: within a few levels everywhere.
        Pnm peer;
        ASSERT_TRUE(peers.Decode(file, peer));
        ASSERT_EQ(peer.Channels, 3);
        // The largest per-channel difference from opj_decompress over the whole image.
        int worst = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const TIERGB got = bitmap.PixelRgb(x, y);
                worst = std::max({ worst, std::abs(got.r - peer.At(x, y, 0)), std::abs(got.g - peer.At(x, y, 1)),
                    std::abs(got.b - peer.At(x, y, 2)) });
            }
        EXPECT_LE(worst, 2);
    }
}

// Every component subsampled alike (opj_compress -s): each one is spread over the image grid, as
// opj_decompress -upsample spreads it, at the full size and at reduced ones.
TEST(J2kRead, SubsampledComponentsSpreadOverTheGrid)
{
    J2kPeers peers;
    REQUIRE_PEERS("opj_compress", "opj_decompress");
    const int w = 37, h = 23; // the source is one component's grid
    struct Case {
        const char* Name;
        int Channels;
        const char* Args;
        const char* Ext;
        int Dx, Dy, X0, Y0; // as given to -s and -d
        int MinW, MinH; // the caller's smallest useful size; 0 for the full one
        int Reduce; // resolution levels that leaves out
    } cases[] = {
        { "RGB 2x2 code stream", 3, "", "j2k", 2, 2, 0, 0, 0, 0, 0 },
        { "RGB 2x2 JP2", 3, "", "jp2", 2, 2, 0, 0, 0, 0, 0 },
        { "gray 2x2 JP2", 1, "", "jp2", 2, 2, 0, 0, 0, 0, 0 },
        { "RGB 2x1", 3, "-n 3", "j2k", 2, 1, 0, 0, 0, 0, 0 },
        { "RGB 3x3", 3, "-n 3", "j2c", 3, 3, 0, 0, 0, 0, 0 },
        { "tiles at the edges are partial", 3, "-t 16,16 -n 3", "jp2", 2, 2, 0, 0, 0, 0, 0 },
        { "lossy", 3, "-r 20 -I", "jp2", 2, 2, 0, 0, 0, 0, 0 },
        // The first image column and row lie before the components' first sample.
        { "odd image offset", 3, "", "j2k", 2, 2, 3, 5, 0, 0, 0 },
        { "even image offset", 3, "", "jp2", 2, 2, 4, 2, 0, 0, 0 },
        { "one level down", 3, "-n 4", "j2k", 2, 2, 0, 0, 36, 22, 1 }, // the grid is 73 x 45
        { "two levels down", 3, "-n 4", "jp2", 2, 2, 0, 0, 18, 11, 2 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        // A PGM for one channel, a PPM otherwise, each w x h.
        const std::string src = dir.File(c.Channels == 1 ? "src.pgm" : "src.ppm");
        WriteFileBytes(
            src, MakePnm(w, h, c.Channels, 255, [](int x, int y, int ch) { return SourceSample(x, y, ch, 255); }));
        const std::string file = dir.File(std::string("sub.") + c.Ext);
        std::ostringstream args;
        // -s sets the subsampling of every component, and -d the image offset on the reference
        // grid.
        args << "-s " << c.Dx << "," << c.Dy << " -d " << c.X0 << "," << c.Y0 << " " << c.Args;
        ASSERT_TRUE(peers.Encode(src, file, args.str()));

        const Bytes bytes = ReadFileBytes(file);
        TIEBitmap bitmap;
        TIOParamsVals params;
        // Zero minimums ask for the full size; larger ones let the reader drop resolution levels.
        params.DecodeMinWidth = c.MinW;
        params.DecodeMinHeight = c.MinH;
        TIEMemoryStream stream(bytes.data(), int64_t(bytes.size()));
        TIEStatus status;
        // A true result from RunCodec fails the case, and the status reason is printed with it.
        ASSERT_FALSE(RunCodec(stream, [&](TIEStream& s, TProgressRec& p) {
            p.Status = &status;
            ReadJ2kStream(s, bitmap, params, false, p);
        })) << status.Reason;
        EXPECT_EQ(params.SamplesPerPixel, c.Channels);
        Pnm peer;
        if (c.Reduce == 0) {
            // -upsample makes the peer spread each component over the image grid.
            ASSERT_TRUE(peers.Decode(file, peer, nullptr, "-upsample"));
            // Before a component's first sample opj_decompress writes 0; we repeat the first
            // sample, as the far edges repeat the last one.
            const int xoff = (c.X0 + c.Dx - 1) / c.Dx * c.Dx - c.X0, yoff = (c.Y0 + c.Dy - 1) / c.Dy * c.Dy - c.Y0;
            // A copy to read from while the samples are rewritten in place.
            const Pnm spread = peer;
            for (int y = 0; y < peer.Height; ++y)
                for (int x = 0; x < peer.Width; ++x)
                    for (int ch = 0; ch < peer.Channels; ++ch)
                        peer.Samples[(size_t(y) * peer.Width + x) * peer.Channels + ch]
                            = spread.At(std::max(x, xoff), std::max(y, yoff), ch);
        } else {
            // The peer does not upsample reduced levels: each of its samples covers dx x dy pixels
            // of the reduced grid, which is that of the full grid, (w - 1) * dx + 1 wide, halved.
            Pnm level;
            // The peer decodes the reduced level at the components' own resolution.
            ASSERT_TRUE(peers.Decode(file, level, nullptr, "-r " + std::to_string(c.Reduce)));
            peer = level;
            // The reduced grid size. With w = 37 and Dx = 2, one level down gives (72 >> 1) + 1 =
            // 37 columns and two levels down (72 >> 2) + 1 = 19.
            peer.Width = (((w - 1) * c.Dx) >> c.Reduce) + 1;
            peer.Height = (((h - 1) * c.Dy) >> c.Reduce) + 1;
            peer.Samples.assign(size_t(peer.Width) * peer.Height * peer.Channels, 0);
            for (int y = 0; y < peer.Height; ++y)
                for (int x = 0; x < peer.Width; ++x)
                    for (int ch = 0; ch < peer.Channels; ++ch)
                        peer.Samples[(size_t(y) * peer.Width + x) * peer.Channels + ch]
                            = level.At(std::min(x / c.Dx, level.Width - 1), std::min(y / c.Dy, level.Height - 1), ch);
        }
        EXPECT_EQ(CompareTop8(bitmap, peer), "");
        // The parameters report the decoded size, reduced or not.
        EXPECT_EQ(params.Width, bitmap.Width());
        EXPECT_EQ(params.Height, bitmap.Height());
    }
}

// A caller that needs less than the full size gets the smallest resolution level that still holds
// it: opj_decompress -r gives the same picture.
TEST(J2kRead, ReducedResolutionMatchesOpjDecompress)
{
    J2kPeers peers;
    REQUIRE_PEERS("opj_compress", "opj_decompress");
    TempDir dir;
    const int w = 203, h = 131; // odd: every level rounds up
    WriteFileBytes(dir.File("src.ppm"), MakePnm(w, h, 3, 255, [](int x, int y, int c) { return SourceSample(x, y, c, 255); }));
    // The same source encoded as a bare code stream and in a JP2 container.
    for (const char* name : { "pic.j2k", "pic.jp2" }) {
        const std::string file = dir.File(name);
        ASSERT_TRUE(peers.Encode(dir.File("src.ppm"), file, "-n 4")); // three levels below the full size
        const Bytes bytes = ReadFileBytes(file);
        // The smallest size the caller accepts, and the number of levels opj_decompress -r must
        // drop to give the same picture.
        const struct {
            int MinW, MinH, Reduce;
        } cases[] = {
            { 102, 66, 1 }, // exactly one level down
            { 103, 66, 0 }, // one column more than that level has
            { 102, 67, 0 },
            { 51, 33, 2 },
            { 1, 1, 3 }, // never more levels than the file has
            { 0, 0, 0 }, // not asked
        };
        // The levels are 203 x 131, 102 x 66, 51 x 33 and 26 x 17. Asking for 103 x 66 exceeds the
        // first reduced level, so nothing is dropped, while 1 x 1 stops at the third level because
        // the file has only three.
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(c.MinW) + "x" + std::to_string(c.MinH));
            TIEBitmap bitmap;
            TIOParamsVals params;
            params.DecodeMinWidth = c.MinW;
            params.DecodeMinHeight = c.MinH;
            TIEMemoryStream stream(bytes.data(), int64_t(bytes.size()));
            ASSERT_FALSE(RunCodec(stream, [&](TIEStream& s, TProgressRec& p) {
                ReadJ2kStream(s, bitmap, params, false, p);
            }));
            Pnm peer;
            // -r drops that many levels; 0 decodes the full size.
            ASSERT_TRUE(peers.Decode(file, peer, nullptr, "-r " + std::to_string(c.Reduce)));
            EXPECT_EQ(CompareTop8(bitmap, peer), "");
            EXPECT_EQ(params.Width, bitmap.Width());
        }
    }
}

// Opacity: RGBA and gray + alpha PNGs through opj_compress (a JP2 file marks the channel in its
// channel definitions; a code stream has only the extra component), judged by opj_decompress's PNG.
TEST(J2kRead, OpacityChannel)
{
    J2kPeers peers;
    REQUIRE_PEERS("opj_compress", "opj_decompress", "convert");
    const std::string convert = PeerTool("convert");
    const int w = 37, h = 23;
    // Opacity from clear to solid, with a fully clear block and a fully solid one.
    auto opacity = [](int x, int y, int maxval) {
        if (x < 6 && y < 6)
            return 0;
        if (x > 30)
            return maxval;
        return int(int64_t((x * 7 + y * 3) % 256) * maxval / 255);
    };
    // OpacityFirst rewrites the JP2 channel definitions after encoding; None leaves the encoder's
    // file alone.
    enum Swap { None, OpacityFirst };
    struct Case {
        const char* Name;
        int Channels, MaxVal; // of the colour source
        const char* Ext;
        Swap Edit;
    } cases[] = {
        { "RGBA JP2", 3, 255, "jp2", None },
        { "RGBA code stream", 3, 255, "j2k", None },
        { "gray + alpha JP2", 1, 255, "jp2", None },
        { "gray + alpha code stream", 1, 255, "j2c", None },
        { "RGBA 16 bits JP2", 3, 65535, "jp2", None },
        // The channel definitions put opacity in the first component and the colours after it.
        { "opacity first in the channel definitions", 3, 255, "jp2", OpacityFirst },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        // A colour source and a separate one-channel opacity image, both at the case's maxval.
        const char* colourFile = c.Channels == 1 ? "colour.pgm" : "colour.ppm";
        WriteFileBytes(dir.File(colourFile), MakePnm(w, h, c.Channels, c.MaxVal, [&](int x, int y, int ch) {
            return SourceSample(x, y, ch, c.MaxVal);
        }));
        WriteFileBytes(dir.File("opacity.pgm"),
            MakePnm(w, h, 1, c.MaxVal, [&](int x, int y, int) { return opacity(x, y, c.MaxVal); }));
        const std::string png = dir.File("src.png");
        // PNG colour type 4 is gray with alpha and 6 is RGBA, so the encoder sees an opacity
        // channel in every case.
        const std::string type = c.Channels == 1 ? " -define png:color-type=4 " : " -define png:color-type=6 ";
        // ImageMagick puts the opacity image into the colour image's alpha and writes a PNG at 8
        // or 16 bits.
        ASSERT_EQ(test::Run(convert + " " + Quote(dir.File(colourFile)) + " " + Quote(dir.File("opacity.pgm"))
                      + " -alpha off -compose CopyOpacity -composite -depth " + (c.MaxVal > 255 ? "16" : "8") + type
                      + Quote(png)),
            0);
        const std::string file = dir.File(std::string("alpha.") + c.Ext);
        // opj_compress carries the PNG's alpha as an extra component.
        ASSERT_TRUE(peers.Encode(png, file, "-n 3"));
        if (c.Edit == OpacityFirst) {
            Bytes b = ReadFileBytes(file);
            const std::string cdef = "cdef";
            auto at = std::search(b.begin(), b.end(), cdef.begin(), cdef.end());
            ASSERT_NE(at, b.end());
            // p points at the first of four 6-byte entries, each holding a channel, a type and an
            // association as big-endian 16-bit values.
            const size_t p = size_t(at - b.begin()) + 6; // after the box type and the count of 4
            // Channel 0 becomes type 1, opacity, for the whole image (association 0), and channels
            // 1 to 3 become colours 1 to 3. The entry count is unchanged, so the bytes are
            // rewritten in place.
            const uint16_t entries[4][3]
                = { { 0, 1, 0 }, { 1, 0, 1 }, { 2, 0, 2 }, { 3, 0, 3 } }; // channel, type, colour
            for (int i = 0; i < 4; ++i)
                for (int k = 0; k < 3; ++k) {
                    b[p + i * 6 + k * 2] = uint8_t(entries[i][k] >> 8);
                    b[p + i * 6 + k * 2 + 1] = uint8_t(entries[i][k]);
                }
            WriteFileBytes(file, b);
        }

        Bytes want;
        // The peer's RGBA is the reference for the edited file as well.
        ASSERT_TRUE(PeerRgba(peers, file, want));
        TIEBitmap bitmap;
        TImageIO io(&bitmap);
        io.LoadImage(file);
        ASSERT_FALSE(io.AbortFlag);
        ASSERT_TRUE(bitmap.HasAlphaPlane());
        // AllMax false shows that some opacity below the maximum was read.
        EXPECT_FALSE(bitmap.AlphaPlane().AllMax);
        // 16-bit samples: we keep the top 8 bits, ImageMagick rounds.
        EXPECT_EQ(CompareRgba(bitmap, w, h, want, c.MaxVal > 255 ? 1 : 0), "");
    }
}

// A JP2 image header box that disagrees with the code stream about the component count or depth is
// read as the code stream says, as opj_decompress reads it; one that disagrees about the size is
// refused by both.
TEST(J2kRead, ImageHeaderBoxDisagrees)
{
    J2kPeers peers;
    REQUIRE_PEERS("opj_compress", "opj_decompress", "convert");
    TempDir dir;
    const int w = 40, h = 30;
    WriteFileBytes(
        dir.File("src.ppm"), MakePnm(w, h, 3, 255, [](int x, int y, int c) { return SourceSample(x, y, c, 255); }));
    // A valid JP2 whose image header box the cases edit.
    ASSERT_TRUE(peers.Encode(dir.File("src.ppm"), dir.File("src.jp2"), "-n 3"));
    const Bytes good = ReadFileBytes(dir.File("src.jp2"));
    const std::string ihdr = "ihdr";
    // The offset of the box contents, just past the type "ihdr".
    const size_t at = size_t(std::search(good.begin(), good.end(), ihdr.begin(), ihdr.end()) - good.begin()) + 4;
    ASSERT_LT(at, good.size());
    struct Case {
        const char* What;
        size_t Offset; // in the box contents: height, width, components, bits - 1
        std::vector<uint8_t> Value;
        bool Read;
    } cases[] = {
        { "one component", 8, { 0, 1 }, true },
        { "four components", 8, { 0, 4 }, true },
        { "16 bits", 10, { 15 }, true },
        { "depth varies by component", 10, { 0xFF }, true },
        { "taller", 0, { 0, 0, 0, h + 5 }, false },
        { "width and height swapped", 0, { 0, 0, 0, w, 0, 0, 0, h }, false },
    };
    // Height and width are 4 big-endian bytes each, so 0, 0, 0, h + 5 declares 35 rows, and the
    // swap puts 40 in the height and 30 in the width. The bits byte holds depth - 1, so 15 means
    // 16 bits and 0xFF means the depth varies by component.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Bytes file = good;
        // Each case edits a fresh copy of the good file.
        std::copy(c.Value.begin(), c.Value.end(), file.begin() + ptrdiff_t(at + c.Offset));
        const std::string path = dir.File("edited.jp2");
        WriteFileBytes(path, file);
        Bytes want;
        // Confirms that the peer reads or refuses the edited file as the case says.
        ASSERT_EQ(PeerRgba(peers, path, want), c.Read) << "the peer does not read the fixture as the case says";
        TIEBitmap bitmap;
        TImageIO io(&bitmap);
        io.LoadImage(path);
        // A refused file must set the abort flag; an accepted one must then match the peer's RGBA
        // exactly.
        ASSERT_EQ(io.AbortFlag, !c.Read);
        if (c.Read) {
            EXPECT_EQ(CompareRgba(bitmap, w, h, want, 0), "");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Hostile and broken input

// A valid 16 x 16 gray code stream of ours whose SIZ fields the cases overwrite.
Bytes SmallCodeStream()
{
    // J2kColorSpace 0 writes one gray component, so SIZ has a single Ssiz, XRsiz and YRsiz triple,
    // at offsets 42 to 44.
    TIEBitmap b;
    MakeTestImage(b, 16, 16);
    TIOParamsVals params;
    params.J2kColorSpace = 0;
    return WriteBytes(b, params, J2kFormatCodeStream);
}

// Writes v big-endian over the given number of bytes: PutBe(b, 40, 20000, 2) puts 0x4E, 0x20 at
// offsets 40 and 41.
void PutBe(Bytes& b, size_t at, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        b[at + i] = uint8_t(v >> (8 * (bytes - 1 - i)));
}

// The same code stream with user-defined precincts of 2^ppx x 2^ppy at every resolution (a COD
// segment that grows by one byte per resolution).
Bytes WithPrecincts(const Bytes& cs, uint8_t pp)
{
    // A big-endian 16-bit read at a byte offset.
    auto be16 = [&](size_t at) { return size_t(cs[at]) << 8 | cs[at + 1]; };
    // SOC takes 2 bytes and the SIZ marker 2 more. Lsiz counts itself and the rest of the segment,
    // so the next segment starts at 4 + Lsiz.
    size_t at = 4 + be16(4); // past SOC and SIZ
    Bytes out(cs.begin(), cs.begin() + long(at));
    // Copies the main-header segments up to the first SOT (FF 90), changing only COD.
    while (at + 4 <= cs.size() && be16(at) != 0xFF90) {
        const size_t length = be16(at + 2);
        Bytes segment(cs.begin() + long(at), cs.begin() + long(at + 2 + length));
        if (be16(at) == 0xFF52) {
            // Byte 4 of COD is Scod, and its bit 0 says that precinct sizes follow.
            segment[4] |= 1; // Scod: precinct sizes follow
            // Byte 9 holds the number of decomposition levels. The resolutions are one more, and
            // each gets one precinct byte pp, whose two nibbles are the size exponents, so 0x11
            // gives 2 x 2 precincts.
            segment.insert(segment.end(), size_t(segment[9]) + 1, pp);
            // Lcod leaves out the marker, so it is the segment size minus 2.
            PutBe(segment, 2, uint32_t(segment.size() - 2), 2);
        }
        out.insert(out.end(), segment.begin(), segment.end());
        at += 2 + length;
    }
    // The tile-parts and whatever follows them are copied unchanged.
    out.insert(out.end(), cs.begin() + long(at), cs.end());
    return out;
}

// Position of the first marker segment with the given code after SIZ.
size_t SegmentAt(const Bytes& b, uint32_t marker)
{
    // Walks from just past SIZ, stepping over each segment by its length, until the marker is
    // found.
    auto be16 = [&](size_t at) { return uint32_t(b[at]) << 8 | b[at + 1]; };
    size_t at = 4 + be16(4);
    while (be16(at) != marker)
        at += 2 + be16(at + 2);
    return at;
}

// The code stream with the COD of WithPrecincts added to its first tile-part header.
Bytes WithTilePartPrecincts(const Bytes& cs, uint8_t pp)
{
    const Bytes variant = WithPrecincts(cs, pp);
    // The enlarged COD from the variant, and the first SOT of the unchanged stream.
    const size_t cod = SegmentAt(variant, 0xFF52), sot = SegmentAt(cs, 0xFF90);
    const Bytes segment(variant.begin() + long(cod),
        variant.begin() + long(cod + 2 + (size_t(variant[cod + 2]) << 8 | variant[cod + 3])));
    // SOT is 12 bytes: the marker, Lsot, Isot, the 4-byte Psot and two one-byte counts. The COD
    // goes right after it, and the main header keeps its COD without precincts.
    Bytes out(cs.begin(), cs.begin() + long(sot + 12)); // through the SOT segment
    out.insert(out.end(), segment.begin(), segment.end());
    out.insert(out.end(), cs.begin() + long(sot + 12), cs.end());
    // Psot, at offset 6, is the tile-part's length including SOT, so it grows by the inserted
    // segment. Psot 0 means the tile-part runs to the end of the stream and needs no change.
    const uint32_t psot
        = uint32_t(cs[sot + 6]) << 24 | uint32_t(cs[sot + 7]) << 16 | uint32_t(cs[sot + 8]) << 8 | cs[sot + 9];
    if (psot != 0)
        PutBe(out, sot + 6, psot + uint32_t(segment.size()), 4);
    return out;
}

TEST(J2kRead, RefusesHostileHeadersBeforeDecoding)
{
    // SIZ: Lsiz at 4, Xsiz 8, Ysiz 12, XOsiz 16, YOsiz 20, XTsiz 24, YTsiz 28, XTOsiz 32, YTOsiz 36,
    // Csiz 40, then Ssiz, XRsiz, YRsiz per component from 42.
    struct Case {
        const char* Name;
        std::function<void(Bytes&)> Patch;
        bool Accepted;
        bool HeaderTellsSize = false; // a header read still gives the declared size, for the caller's limit
    };
    // Ssiz holds precision - 1, so 16 means 17 bits and 37 means 38. 5000 x 5000 with 1 x 1 tiles
    // is 25 million tiles, and 255 x 255 gives 65025. An origin of 16 on a 16-wide image leaves no
    // columns, and a tile origin of 8 lies past the image origin of 4.
    const Case cases[] = {
        { "unchanged", [](Bytes&) {}, true },
        { "60000 x 60000 in a few hundred bytes",
            [](Bytes& b) {
                PutBe(b, 8, 60000, 4), PutBe(b, 12, 60000, 4), PutBe(b, 24, 60000, 4), PutBe(b, 28, 60000, 4);
            },
            false, true },
        { "precision 17", [](Bytes& b) { b[42] = 16; }, false },
        { "precision 38", [](Bytes& b) { b[42] = 37; }, false },
        { "horizontal step 0", [](Bytes& b) { b[43] = 0; }, false },
        { "vertical step 0", [](Bytes& b) { b[44] = 0; }, false },
        { "no components", [](Bytes& b) { PutBe(b, 40, 0, 2); }, false },
        { "component count beyond the segment", [](Bytes& b) { PutBe(b, 40, 20000, 2); }, false },
        { "one-pixel tiles on 5000 x 5000",
            [](Bytes& b) { PutBe(b, 8, 5000, 4), PutBe(b, 12, 5000, 4), PutBe(b, 24, 1, 4), PutBe(b, 28, 1, 4); },
            false },
        { "65025 one-pixel tiles in a few hundred bytes", // the library would hold ~600 MB of tile parameters
            [](Bytes& b) { PutBe(b, 8, 255, 4), PutBe(b, 12, 255, 4), PutBe(b, 24, 1, 4), PutBe(b, 28, 1, 4); },
            false },
        { "2 x 2 precincts on 1024 x 1024: one-sample code blocks, ~1.5 GB of library records",
            [](Bytes& b) {
                b = WithPrecincts(b, 0x11);
                PutBe(b, 8, 1024, 4), PutBe(b, 12, 1024, 4), PutBe(b, 24, 1024, 4), PutBe(b, 28, 1024, 4);
            },
            false },
        { "the same precincts in a tile-part header only",
            [](Bytes& b) {
                b = WithTilePartPrecincts(b, 0x11);
                PutBe(b, 8, 1024, 4), PutBe(b, 12, 1024, 4), PutBe(b, 24, 1024, 4), PutBe(b, 28, 1024, 4);
            },
            false },
        { "image origin past its end", [](Bytes& b) { PutBe(b, 16, 16, 4); }, false },
        { "tile origin after the image origin", [](Bytes& b) { PutBe(b, 16, 4, 4), PutBe(b, 32, 8, 4); }, false },
        { "zero tile width", [](Bytes& b) { PutBe(b, 24, 0, 4); }, false },
    };
    // The 16 x 16 stream; each case patches its own copy.
    const Bytes base = SmallCodeStream();
    ASSERT_TRUE(IsCodeStream(base));
    for (const Case& c : cases) {
        Bytes b = base;
        c.Patch(b);
        TIEBitmap bitmap;
        // A full read. A refused header must abort it and leave the bitmap Empty.
        const ReadResult r = ReadBytes(b, bitmap);
        EXPECT_EQ(r.Aborted, !c.Accepted) << c.Name;
        if (!c.Accepted) {
            EXPECT_EQ(bitmap.PixelFormat(), TIEPixelFormat::Empty) << c.Name;
        }
        TIEBitmap header;
        // A header-only read also aborts, unless the header gives a declared size the caller can
        // check against its own limit, as for 60000 x 60000.
        EXPECT_EQ(ReadBytes(b, header, true).Aborted, !c.Accepted && !c.HeaderTellsSize) << c.Name << " (parameters only)";
    }
}

// Coded data is full of byte pairs that look like COD and COC markers; they must not be taken for
// coding styles.
TEST(J2kRead, CodedDataLooksLikeMarkers)
{
    // Pseudo-random bytes compress poorly, so the coded data is long and full of arbitrary byte
    // pairs.
    TIEBitmap noise;
    noise.Allocate(512, 384, TIEPixelFormat::Rgb24);
    uint32_t state = 12345;
    for (int y = 0; y < noise.Height(); ++y)
        for (int i = 0; i < noise.Width() * 3; ++i)
            noise.RowPointer(y)[i] = uint8_t((state = state * 1664525u + 1013904223u) >> 24);
    TIOParamsVals params;
    // Default parameters. The read-back must equal the noise pixel for pixel.
    const Bytes file = WriteBytes(noise, params, J2kFormatCodeStream);
    int lookalikes = 0;
    // Counts FF 52 (COD) and FF 53 (COC) pairs from byte 200 on.
    for (size_t i = 200; i + 1 < file.size(); ++i)
        lookalikes += file[i] == 0xFF && (file[i + 1] == 0x52 || file[i + 1] == 0x53);
    ASSERT_GT(lookalikes, 10) << "the fixture does not show the case";
    TIEBitmap back;
    ASSERT_FALSE(ReadBytes(file, back).Aborted);
    EXPECT_EQ(ComparePixels(back, noise), "");
}

TEST(J2kRead, SignatureDecides)
{
    const Bytes cs = SmallCodeStream();
    struct Case {
        const char* Name;
        Bytes Data;
        bool Accepted;
    } cases[] = {
        { "code stream", cs, true },
        { "nothing", {}, false },
        { "PNG signature", { 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13 }, false },
        { "SOC without SIZ", { 0xFF, 0x4F, 0xFF, 0x52, 0, 0, 0, 0 }, false },
        { "JP2 signature box only", { 0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A }, false },
    };
    // "SOC without SIZ" has FF 52 where SIZ must be. "JP2 signature box only" is the 12-byte
    // signature box with nothing after it.
    for (const Case& c : cases) {
        TIEBitmap bitmap;
        EXPECT_EQ(ReadBytes(c.Data, bitmap).Aborted, !c.Accepted) << c.Name;
    }
}

TEST(J2kRead, FailuresSayWhy)
{
    const Bytes cs = SmallCodeStream();
    // A copy of the good stream with one patch applied.
    auto patched = [&](const std::function<void(Bytes&)>& patch) {
        Bytes b = cs;
        patch(b);
        return b;
    };
    struct Case {
        const char* Name;
        Bytes Data;
        TIEFailure Failure;
        // A word that the reason text must contain.
        const char* Word;
    } cases[] = {
        { "PNG signature", { 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13 }, TIEFailure::NotThisFormat,
            "signature" },
        { "SOC, then the SIZ segment cut short", { 0xFF, 0x4F, 0xFF, 0x51, 0, 41, 0, 0 }, TIEFailure::Truncated, "SIZ" },
        { "20000 components", patched([](Bytes& b) { PutBe(b, 40, 20000, 2); }),
            TIEFailure::Unsupported, "20000 components" },
        { "precision 17", patched([](Bytes& b) { b[42] = 16; }), TIEFailure::Unsupported, "17 bits" },
        { "60000 x 60000 in a few hundred bytes",
            patched([](Bytes& b) {
                PutBe(b, 8, 60000, 4), PutBe(b, 12, 60000, 4), PutBe(b, 24, 60000, 4), PutBe(b, 28, 60000, 4);
            }),
            TIEFailure::TooLarge, "60000 x 60000" },
        { "coded data cut", Bytes(cs.begin(), cs.begin() + long(cs.size() * 2 / 3)), TIEFailure::Truncated,
            "OpenJPEG" },
    };
    // Each failure must report its kind and put the case's word in the reason, such as "17 bits"
    // for Ssiz 16, or "OpenJPEG" when the library reports cut coded data.
    for (const Case& c : cases) {
        TIEBitmap bitmap;
        const ReadResult r = ReadBytes(c.Data, bitmap);
        EXPECT_EQ(r.Status.Failure, c.Failure) << c.Name << ": " << r.Status.Reason;
        EXPECT_NE(r.Status.Reason.find(c.Word), std::string::npos) << c.Name << ": " << r.Status.Reason;
    }
}

// Every cut of a file that removes coded data must end in the abort flag, never in a crash, a hang or
// a silently partial success; that holds for tiled files too, where a cut can fall between tiles.
TEST(J2kRead, TruncationSweep)
{
    // Four files of ours (JP2 and code stream, each at rates 1 and 0.1), plus two tiled peer files
    // when the tools are present. Without the tools the test still runs on the four.
    std::vector<std::pair<std::string, Bytes>> files;
    TIEBitmap src;
    MakeTestImage(src, 96, 64);
    for (const int format : { J2kFormatJp2, J2kFormatCodeStream })
        for (const double rate : { 1.0, 0.1 }) {
            TIOParamsVals params;
            params.J2kRate = rate;
            files.emplace_back("ours, format " + std::to_string(format) + ", rate " + std::to_string(rate),
                WriteBytes(src, params, format));
        }
    J2kPeers peers;
    if (peers.Available()) {
        TempDir dir;
        WriteFileBytes(dir.File("src.ppm"),
            MakePnm(96, 64, 3, 255, [](int x, int y, int c) { return SourceSample(x, y, c, 255); }));
        // 32 x 32 tiles on 96 x 64 give six tiles, so cuts can fall between tiles.
        for (const char* name : { "tiled.jp2", "tiled.j2k" })
            if (peers.Encode(dir.File("src.ppm"), dir.File(name), "-t 32,32 -n 3 -r 8"))
                files.emplace_back(std::string("opj_compress ") + name, ReadFileBytes(dir.File(name)));
    }
    for (const auto& [name, file] : files) {
        ASSERT_GT(file.size(), 200u) << name;
        // Every length below 160 is tried, byte by byte, then steps of a 64th of the file: a
        // 6400-byte file is cut every 100 bytes.
        const size_t step = std::max<size_t>(1, file.size() / 64);
        // len + 2 < size keeps at least three bytes off every cut.
        for (size_t len = 0; len + 2 < file.size(); len += len < 160 ? 1 : step) {
            const Bytes cut(file.begin(), file.begin() + long(len));
            TIEBitmap bitmap;
            const ReadResult r = ReadBytes(cut, bitmap);
            EXPECT_TRUE(r.Aborted) << name << ", cut at " << len;
            // A cut file must also say why it failed.
            EXPECT_FALSE(r.Status.Reason.empty()) << name << ", cut at " << len;
        }
        TIEBitmap whole;
        // The whole file must read, so each abort comes from the cut alone.
        EXPECT_FALSE(ReadBytes(file, whole).Aborted) << name;
    }
}

// The library positions its stream relative to where the image starts, not to the stream's start.
TEST(J2kStream, ImageInsideALargerStream)
{
    TIEBitmap src;
    MakeTestImage(src, 40, 30);
    for (const int format : { J2kFormatJp2, J2kFormatCodeStream }) {
        TIOParamsVals params;
        // A reference encoding written to a stream of its own.
        const Bytes alone = WriteBytes(src, params, format);

        TIEMemoryStream out;
        // Seven junk bytes come first, so the image starts at offset 7 of the output stream.
        const uint8_t junk[7] = { 1, 2, 3, 4, 5, 6, 7 };
        out.Write(junk, sizeof junk);
        bool aborting = false;
        TProgressRec progress;
        progress.Aborting = &aborting;
        WriteJ2kStream(out, src, params, format, progress);
        ASSERT_FALSE(aborting);
        Bytes all = out.TakeBytes();
        ASSERT_EQ(all.size(), alone.size() + 7);
        // The bytes after the junk must equal the reference encoding.
        EXPECT_TRUE(std::equal(alone.begin(), alone.end(), all.begin() + 7)) << "format " << format;

        // Three more bytes after the image.
        all.insert(all.end(), { 9, 9, 9 }); // and something after it
        TIEMemoryStream in(all.data(), int64_t(all.size()));
        // Reading starts at the image's offset.
        in.Seek(7);
        TIEBitmap back;
        TIOParamsVals readParams;
        // The same progress record is reused; its aborting flag is still false from the write.
        ReadJ2kStream(in, back, readParams, false, progress);
        ASSERT_FALSE(aborting) << "format " << format;
        EXPECT_EQ(ComparePixels(back, src), "");
    }
}

// ---------------------------------------------------------------------------------------------
// Writing

enum class Kind { Rgb, Gray, Bw };

// One writer case: the image kind, the container format, the rate, and the lowest PSNR accepted
// from the peer's decode.
struct WriteCase {
    const char* Name;
    Kind Image;
    int Format;
    double Rate;
    double MinPsnr; // 0: lossless, compared exactly
};

// The samples a writer must store for an Rgb24 or Bw1 buffer, as 8-bit RGB.
void ExpectedImage(TIEBitmap& src, Kind kind, TIEBitmap& out)
{
    out.Allocate(src.Width(), src.Height(), TIEPixelFormat::Rgb24);
    for (int y = 0; y < src.Height(); ++y)
        for (int x = 0; x < src.Width(); ++x) {
            TIERGB p = src.PixelRgb(x, y);
            if (kind == Kind::Gray)
                p.r = p.g = p.b = uint8_t(GrayLevel(p));
            // Copies the three bytes of TIERGB, as they lie in memory, into the Rgb24 row.
            std::memcpy(out.RowPointer(y) + 3 * x, &p, 3);
        }
}

void MakeBw(TIEBitmap& b, int width, int height)
{
    b.Allocate(width, height, TIEPixelFormat::Bw1);
    for (int y = 0; y < height; ++y) {
        // The whole row, padding included, is cleared before bits are set, most significant bit
        // first.
        uint8_t* row = b.RowPointer(y);
        std::memset(row, 0, size_t(b.RowLength()));
        for (int x = 0; x < width; ++x)
            if ((x / 4 + y / 3) % 2 == 0 || x == y)
                row[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
}

// Runs OpjDecompressReadsIt once for each WriteCase.
class J2kWrite : public ::testing::TestWithParam<WriteCase> { };

TEST_P(J2kWrite, OpjDecompressReadsIt)
{
    const WriteCase& c = GetParam();
    J2kPeers peers;
    REQUIRE_PEERS("opj_compress", "opj_decompress", "convert");
    TempDir dir;
    TIEBitmap src, expected;
    if (c.Image == Kind::Bw)
        MakeBw(src, 83, 61);
    else
        MakeTestImage(src, 83, 61);
    ExpectedImage(src, c.Image, expected);

    TImageIO io(&src);
    io.Params.J2kColorSpace = c.Image == Kind::Gray ? 0 : 1; // Bw1 asks for RGB: the writer makes it gray
    io.Params.J2kRate = c.Rate;
    // The file extension follows the format.
    const std::string file = dir.File(c.Format == J2kFormatJp2 ? "out.jp2" : "out.j2k");
    if (c.Format == J2kFormatJp2)
        io.SaveJp2(file);
    else
        io.SaveJ2k(file);
    ASSERT_FALSE(io.AbortFlag);
    const Bytes bytes = ReadFileBytes(file);
    EXPECT_TRUE(c.Format == J2kFormatJp2 ? IsJp2(bytes) : IsCodeStream(bytes));
    if (c.Image == Kind::Bw) {
        // The caller sees what was written: one-bit gray.
        EXPECT_EQ(io.Params.BitsPerSample, 1);
        EXPECT_EQ(io.Params.J2kColorSpace, 0);
    }

    Pnm peer;
    std::string log;
    ASSERT_TRUE(peers.Decode(file, peer, &log)) << log;
    // RGB files carry three components, gray and one-bit files one; one-bit files have precision
    // 1.
    EXPECT_EQ(peer.Channels, c.Image == Kind::Rgb ? 3 : 1);
    EXPECT_EQ(peer.Precision(), c.Image == Kind::Bw ? 1 : 8);
    TIEBitmap back;
    TImageIO reader(&back);
    reader.LoadImage(file);
    ASSERT_FALSE(reader.AbortFlag);
    EXPECT_EQ(back.PixelFormat(), c.Image == Kind::Bw ? TIEPixelFormat::Bw1 : TIEPixelFormat::Rgb24);
    if (c.MinPsnr == 0) {
        if (c.Image == Kind::Bw) {
            // The peer's one-bit samples are 0 or 1, so times 255 they equal the source's red.
            for (int y = 0; y < peer.Height; ++y)
                for (int x = 0; x < peer.Width; ++x)
                    ASSERT_EQ(peer.At(x, y, 0) * 255, src.PixelRgb(x, y).r) << x << "," << y;
        } else {
            // A Psnr of 1000 means no difference at all.
            EXPECT_EQ(Psnr(expected, peer), 1000);
        }
        EXPECT_EQ(ComparePixels(back, expected), "");
    } else {
        EXPECT_GE(Psnr(expected, peer), c.MinPsnr);
        EXPECT_EQ(CompareTop8(back, peer), ""); // the same library decodes the same bits
    }
}

// A MinPsnr of 0 marks exact cases. The lossy thresholds fall with the rate, down to 8 dB at
// 0.002.
const WriteCase WriteCases[] = {
    { "RgbJp2Lossless", Kind::Rgb, J2kFormatJp2, 1.0, 0 },
    { "RgbCodeStreamLossless", Kind::Rgb, J2kFormatCodeStream, 1.0, 0 },
    { "GrayJp2Lossless", Kind::Gray, J2kFormatJp2, 1.0, 0 },
    { "GrayCodeStreamLossless", Kind::Gray, J2kFormatCodeStream, 1.0, 0 },
    { "BwJp2Lossless", Kind::Bw, J2kFormatJp2, 1.0, 0 },
    { "BwCodeStreamLossless", Kind::Bw, J2kFormatCodeStream, 1.0, 0 },
    { "RgbJp2Rate05", Kind::Rgb, J2kFormatJp2, 0.5, 33 },
    { "RgbCodeStreamRate005", Kind::Rgb, J2kFormatCodeStream, 0.05, 20 }, // the run's default (compression 75)
    { "GrayJp2Rate01", Kind::Gray, J2kFormatJp2, 0.1, 20 },
    { "GrayCodeStreamRate0002", Kind::Gray, J2kFormatCodeStream, 0.002, 8 }, // compression 99
    { "BwCodeStreamRate02", Kind::Bw, J2kFormatCodeStream, 0.2, 0 }, // one bit is always lossless
};

INSTANTIATE_TEST_SUITE_P(
    Peers, J2kWrite, ::testing::ValuesIn(WriteCases), [](const auto& info) { return std::string(info.param.Name); });

TEST(J2kWriteSize, ShrinksWithTheRate)
{
    TIEBitmap src;
    MakeTestImage(src, 256, 192);
    // For each format, the size must fall strictly as the rate falls.
    for (const int format : { J2kFormatCodeStream, J2kFormatJp2 }) {
        size_t previous = SIZE_MAX;
        for (const double rate : { 0.5, 0.2, 0.1, 0.05, 0.02, 0.01, 0.005 }) {
            TIOParamsVals params;
            params.J2kRate = rate;
            // The raw size is 256 * 192 * 3 = 147456 bytes. At rate 0.05 the bound checked below
            // is 147456 * 0.05 * 1.05 + 200, about 7942 bytes.
            const size_t size = WriteBytes(src, params, format).size();
            EXPECT_LT(size, previous) << "rate " << rate;
            // A rate is a fraction of the raw size; headers come on top.
            EXPECT_LE(double(size), 256 * 192 * 3 * rate * 1.05 + 200) << "rate " << rate;
            previous = size;
        }
    }
}

// Small images need fewer resolution levels than the library's default.
TEST(J2kWriteSize, SmallImages)
{
    J2kPeers peers;
    const int sizes[][2]
        = { { 1, 1 }, { 2, 1 }, { 1, 2 }, { 3, 3 }, { 7, 5 }, { 40, 30 }, { 1, 100 }, { 100, 1 }, { 33, 17 } };
    for (const auto& s : sizes)
        for (const double rate : { 1.0, 0.3 }) {
            SCOPED_TRACE(std::to_string(s[0]) + "x" + std::to_string(s[1]) + " rate " + std::to_string(rate));
            TIEBitmap src;
            MakeTestImage(src, s[0], s[1]);
            TIOParamsVals params;
            params.J2kRate = rate;
            bool aborted = true;
            // Written as JP2 only. The file must then read back at its exact size.
            const Bytes file = WriteBytes(src, params, J2kFormatJp2, &aborted);
            ASSERT_FALSE(aborted);
            TIEBitmap back;
            ASSERT_FALSE(ReadBytes(file, back).Aborted);
            ASSERT_EQ(back.Width(), s[0]);
            ASSERT_EQ(back.Height(), s[1]);
            // Only rate 1 is lossless, so only it is compared exactly.
            if (rate == 1.0) {
                EXPECT_EQ(ComparePixels(back, src), "");
            }
            // The peer check runs only when its tools are present.
            if (peers.Available()) {
                TempDir dir;
                WriteFileBytes(dir.File("s.jp2"), file);
                Pnm peer;
                EXPECT_TRUE(peers.Decode(dir.File("s.jp2"), peer));
            }
        }
}

// Precisions other than 8 scale each channel to the precision's range.
TEST(J2kWriteSize, PrecisionFromBitsPerSample)
{
    J2kPeers peers;
    REQUIRE_PEERS("opj_compress", "opj_decompress", "convert");
    TempDir dir;
    TIEBitmap src;
    MakeTestImage(src, 30, 20);
    // BitsPerSample sets the stored precision.
    for (const int bits : { 2, 12, 16 }) {
        TIOParamsVals params;
        params.BitsPerSample = bits;
        const std::string file = dir.File("p" + std::to_string(bits) + ".j2k");
        WriteFileBytes(file, WriteBytes(src, params, J2kFormatCodeStream));
        Pnm peer;
        ASSERT_TRUE(peers.Decode(file, peer));
        ASSERT_EQ(peer.Precision(), bits);
        // Each 8-bit channel is scaled as v * maxval / 255, truncated: at 2 bits, 200 becomes 2,
        // and at 12 bits, 255 becomes 4095.
        const int maxval = (1 << bits) - 1;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 30; ++x) {
                const TIERGB p = src.PixelRgb(x, y);
                ASSERT_EQ(peer.At(x, y, 0), p.r * maxval / 255);
                ASSERT_EQ(peer.At(x, y, 2), p.b * maxval / 255);
            }
        TIEBitmap back;
        const ReadResult r = ReadBytes(ReadFileBytes(file), back);
        ASSERT_FALSE(r.Aborted);
        // The reader reports the precision it found in the file.
        EXPECT_EQ(r.Params.BitsPerSample, bits);
    }
}

// Real transparency is written as an opacity component (marked in a JP2 file's channel
// definitions) that opj_decompress gives back; an alpha plane that is opaque everywhere adds none.
TEST(J2kWriteSize, TransparencyTravelsAsOpacity)
{
    J2kPeers peers;
    REQUIRE_PEERS("opj_compress", "opj_decompress", "convert");
    TempDir dir;
    const int w = 30, h = 20;
    struct Case {
        const char* What;
        int ColorSpace;
        int Format;
        bool Transparent;
    } cases[] = {
        { "RGBA JP2", 1, J2kFormatJp2, true },
        { "RGBA code stream", 1, J2kFormatCodeStream, true },
        { "gray + alpha JP2", 0, J2kFormatJp2, true },
        { "opaque alpha plane", 1, J2kFormatJp2, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TIEBitmap src;
        MakeTestImage(src, w, h);
        // For gray the image is rewritten with equal channels, so the conversion to gray loses
        // nothing.
        if (c.ColorSpace == 0)
            MakeRgb(src, w, h, [](int x, int y) {
                const uint8_t v = uint8_t(x * 8 + y);
                return Rgb8(v, v, v);
            });
        TIEBitmap& alpha = src.AlphaPlane();
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                alpha.RowPointer(y)[x] = c.Transparent ? uint8_t(x * 9 + y * 3) : 255;
        // AllMax is set by hand to agree with the values just written.
        alpha.AllMax = !c.Transparent;
        TIOParamsVals params;
        params.J2kColorSpace = c.ColorSpace;
        const std::string file = dir.File(c.Format == J2kFormatJp2 ? "a.jp2" : "a.j2k");
        bool aborted = true;
        WriteFileBytes(file, WriteBytes(src, params, c.Format, &aborted));
        ASSERT_FALSE(aborted);
        Bytes want;
        ASSERT_TRUE(PeerRgba(peers, file, want));
        TIEBitmap back;
        const ReadResult r = ReadBytes(ReadFileBytes(file), back);
        ASSERT_FALSE(r.Aborted);
        // An alpha plane comes back only when real transparency was written.
        EXPECT_EQ(back.HasAlphaPlane(), c.Transparent);
        EXPECT_EQ(CompareRgba(back, w, h, want, 0), "") << "our reading differs from the peer's";
        // Lossless: the peer gives back what was written.
        for (int y = 0; c.ColorSpace == 1 && y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t* q = &want[(size_t(y) * w + x) * 4];
                const TIERGB p = src.PixelRgb(x, y);
                // RGB only: the peer's RGBA must be the source pixels and their alpha, exactly.
                ASSERT_TRUE(q[0] == p.r && q[1] == p.g && q[2] == p.b && q[3] == alpha.RowPointer(y)[x])
                    << "at " << x << "," << y;
            }
    }
}

TEST(J2kWriteSize, FailuresSetTheAbortFlag)
{
    TIEBitmap src;
    MakeTestImage(src, 40, 30);
    struct Case {
        const char* Name;
        std::function<void(TIOParamsVals&)> Set;
    } cases[] = {
        { "colour space 3", [](TIOParamsVals& p) { p.J2kColorSpace = 3; } },
        { "rate 0", [](TIOParamsVals& p) { p.J2kRate = 0; } },
        { "negative rate", [](TIOParamsVals& p) { p.J2kRate = -1; } },
        { "precision 0", [](TIOParamsVals& p) { p.BitsPerSample = 0; } },
        { "precision 17", [](TIOParamsVals& p) { p.BitsPerSample = 17; } },
    };
    // Each bad parameter must abort the write.
    for (const Case& c : cases) {
        TIOParamsVals params;
        c.Set(params);
        bool aborted = false;
        WriteBytes(src, params, J2kFormatCodeStream, &aborted);
        EXPECT_TRUE(aborted) << c.Name;
    }
    // TShortWriteStream accepts up to limit bytes. Every limit here must end in WriteFailed for
    // both formats.
    for (const int format : { J2kFormatJp2, J2kFormatCodeStream })
        for (const int64_t limit : { 0, 10, 100, 1000 }) {
            TShortWriteStream out(limit);
            TIOParamsVals params;
            bool aborting = false;
            TIEStatus status;
            TProgressRec progress;
            progress.Aborting = &aborting;
            progress.Status = &status;
            WriteJ2kStream(out, src, params, format, progress);
            EXPECT_TRUE(aborting) << "format " << format << " limit " << limit;
            EXPECT_EQ(status.Failure, TIEFailure::WriteFailed) << "format " << format << " limit " << limit;
        }
}

// ---------------------------------------------------------------------------------------------
// The run's JPEG 2000 rows, end to end

TEST(J2kBatch, RunRowsWriteTheirContainers)
{
    J2kPeers peers;
    REQUIRE_PEERS("opj_compress", "opj_decompress");
    // The batch tool must be built in PIXMILL_BIN_DIR; otherwise the test is skipped.
    const std::string batch = std::string(PIXMILL_BIN_DIR) + "/pixmill-batch";
    if (!fs::exists(batch))
        GTEST_SKIP() << "pixmill-batch not built";
    TempDir dir;
    TIEBitmap src;
    MakeTestImage(src, 120, 90);
    {
        TImageIO io(&src);
        // The source reaches the batch tool as a BMP.
        io.SaveBmp(dir.File("pic.bmp"));
        ASSERT_FALSE(io.AbortFlag);
    }
    // A format index and its extension. Only index 6 writes a JP2 container; the others write bare
    // code streams.
    struct Row {
        int Index;
        const char* Ext;
    } rows[] = { { 4, "j2c" }, { 5, "j2k" }, { 6, "jp2" }, { 7, "jpc" }, { 8, "jpx" } };
    for (const bool lossless : { false, true }) {
        const std::string out = dir.File(lossless ? "lossless" : "lossy");
        fs::create_directory(out);
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.Ext) + (lossless ? " lossless" : " lossy"));
            std::string log;
            // --set JPEG2000.Lossy=0 switches to lossless, and stdin comes from /dev/null.
            const std::string cmd = Quote(batch) + " --settings " + Quote(dir.File("settings.ini")) + " --format "
                + std::to_string(r.Index) + " --output " + Quote(out) + (lossless ? " --set JPEG2000.Lossy=0 " : " ")
                + Quote(dir.File("pic.bmp")) + " </dev/null";
            ASSERT_EQ(test::Run(cmd, &log), 0) << log;
            // The output keeps the source's base name, with the row's extension.
            const std::string file = out + "/pic." + r.Ext;
            ASSERT_TRUE(fs::exists(file)) << log;
            const Bytes bytes = ReadFileBytes(file);
            EXPECT_EQ(IsJp2(bytes), r.Index == 6);
            EXPECT_EQ(IsCodeStream(bytes), r.Index != 6);
            Pnm peer;
            ASSERT_TRUE(peers.Decode(file, peer));
            if (lossless) {
                EXPECT_EQ(Psnr(src, peer), 1000);
            } else {
                // At least 20 dB. The size bound below is a fifteenth of the raw 120 * 90 * 3 =
                // 32400 bytes, that is 2160.
                EXPECT_GE(Psnr(src, peer), 20);
                // The default compression (75, rate 0.05) keeps about a twentieth of the raw size.
                EXPECT_LT(bytes.size(), 120u * 90 * 3 / 15);
            }
        }
    }
}

// A bilevel source reaches the writer as Bw1 in true-colour mode: at the run's default compression
// it must still come out as the same picture.
TEST(J2kBatch, BilevelSourceSurvivesTheDefaultRate)
{
    J2kPeers peers;
    REQUIRE_PEERS("opj_compress", "opj_decompress");
    const std::string batch = std::string(PIXMILL_BIN_DIR) + "/pixmill-batch";
    if (!fs::exists(batch))
        GTEST_SKIP() << "pixmill-batch not built";
    TempDir dir;
    const int w = 50, h = 37;
    // A PBM of blocks plus the diagonal, in text.
    std::ostringstream pbm;
    pbm << "P1\n" << w << " " << h << "\n";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            pbm << ((x / 5 + y / 3) % 2 == 0 || x == y ? "1 " : "0 "); // 1 = black
    const std::string text = pbm.str();
    WriteFileBytes(dir.File("bw.pbm"), Bytes(text.begin(), text.end()));
    std::string log;
    // The JP2 format is named, and the output goes into the temporary directory.
    ASSERT_EQ(test::Run(Quote(batch) + " --settings " + Quote(dir.File("settings.ini")) + " --format jp2 --output "
                      + Quote(dir.Path().string()) + " " + Quote(dir.File("bw.pbm")) + " </dev/null",
                  &log),
        0)
        << log;
    Pnm peer;
    ASSERT_TRUE(peers.Decode(dir.File("bw.jp2"), peer));
    // The output must keep one bit per sample.
    ASSERT_EQ(peer.Precision(), 1);
    // A PBM 1 (black) must come back as sample 0, and a 0 (white) as sample 1.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            ASSERT_EQ(peer.At(x, y, 0), (x / 5 + y / 3) % 2 == 0 || x == y ? 0 : 1) << x << "," << y;
}

} // namespace
