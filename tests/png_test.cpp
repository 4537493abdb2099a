// PNG codec: hand-built files for the colour types, depths and chunks that matter, a truncation
// sweep and damaged files, and ImageMagick and pngcheck as judges in both directions.

#include "imaging/codecs/pngcodec.h"
#include "imaging/core/detect.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/io/imageio.h"
#include "imaging/core/ioparams.h"
#include "support/testsupport.h"

#include <array>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <zlib.h>
#include <sstream>
#include <string>
#include <vector>

using namespace pixmill;
using namespace pixmill::test;

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// A small PNG builder: stored (uncompressed) deflate blocks, so every byte of a fixture is visible.

uint32_t Crc32(const uint8_t* p, size_t n, uint32_t crc = 0)
{
    // CRC-32 with the reflected polynomial 0xEDB88320 that PNG chunks use, computed one bit at a
    // time. The value is inverted on entry and again on return. The default 0 therefore starts
    // from all ones, and a result can be passed back in as crc to continue over more bytes:
    // Crc32(b, n, Crc32(a, m)) gives the CRC of a followed by b.
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // Each pass shifts one bit out. 0u - (crc & 1) is all ones when that bit was set and zero
        // otherwise, so the polynomial is XORed in only then, without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Appends v most significant byte first, the order PNG uses for every length, CRC and size: 300
// becomes 00 00 01 2C.
void PutBe32(Bytes& b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}
// Reads four bytes big-endian starting at at, with no bounds check. Callers keep at + 4 within the
// buffer, as FindChunk does by requiring at + 12 <= size.
uint32_t GetBe32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Appends one chunk: a 4-byte length counting the data only, the 4-byte type, the data, then a CRC
// over type and data but not the length. An empty IEND therefore takes 12 bytes: 00 00 00 00, the
// type and its CRC.
void AppendChunk(Bytes& out, const char* type, const Bytes& data)
{
    PutBe32(out, uint32_t(data.size()));
    // Marked after the length field so that the CRC starts at the type.
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    PutBe32(out, Crc32(out.data() + start, out.size() - start));
}

// Wraps raw in a zlib stream made only of stored deflate blocks, so a fixture's rows sit
// uncompressed inside IDAT and a test can find and change single bytes. The header 78 01 names
// deflate with a 32K window, and 0x7801 = 30721 = 31 × 991 passes zlib's divisible-by-31 header
// check.
Bytes StoredZlib(const Bytes& raw)
{
    Bytes z = { 0x78, 0x01 };
    size_t pos = 0;
    // A do-while, so that empty input still yields one final, empty block and a valid stream.
    do {
        // A stored block holds at most 65535 bytes: 100100 raw bytes become a block of 65535
        // followed by a final one of 34565.
        const size_t n = std::min<size_t>(raw.size() - pos, 65535);
        const bool last = pos + n == raw.size();
        // The first byte holds BFINAL in bit 0 and block type 00 (stored) in the next two bits.
        // The rest of the byte is the padding to a byte boundary that a stored block needs.
        z.push_back(last ? 1 : 0);
        // LEN little-endian, then NLEN, its ones' complement, which an inflater checks against
        // LEN.
        z.push_back(uint8_t(n)), z.push_back(uint8_t(n >> 8));
        z.push_back(uint8_t(~n)), z.push_back(uint8_t(~n >> 8));
        z.insert(z.end(), raw.begin() + long(pos), raw.begin() + long(pos + n));
        pos += n;
    } while (pos < raw.size());
    // Adler-32 of the uncompressed bytes, with both sums modulo 65521, appended big-endian with b
    // in the high half. One zero byte gives a = 1 and b = 1, so 00 01 00 01.
    uint32_t a = 1, b = 0;
    for (uint8_t c : raw)
        a = (a + c) % 65521, b = (b + a) % 65521;
    PutBe32(z, (b << 16) | a);
    return z;
}

// PNG colour-type codes as they stand in IHDR byte 9. The enum is unscoped on uint8_t, so the
// names fill PngSpec and compare with header bytes directly.
enum : uint8_t { Gray = 0, Rgb = 2, Palette = 3, GrayAlpha = 4, Rgba = 6 };

// Describes a fixture file; the defaults are a 1 × 1 RGB image at 8 bits. Neither this struct nor
// BuildPng checks rows against width and height. A spec can therefore declare far more pixels than
// it carries, which the size and truncation tests rely on.
struct PngSpec {
    uint32_t width = 1, height = 1;
    uint8_t depth = 8, colorType = Rgb;
    // An RGB row of two pixels has six entries; a 16-bit sample is one int up to 65535.
    std::vector<std::vector<int>> rows; // samples per row, packed by the builder (non-interlaced)
    Bytes plte, trns, bkgd, phys; // chunk bodies; empty = no chunk
};

// Packs one row at the given depth. At 8 and 16 bits each sample gives one or two bytes, high byte
// first. Below 8 bits, samples fill each byte from its high bits down, leftmost pixel first: depth
// 2 with {0, 1, 2, 3} gives 00 01 10 11 = 0x1B.
Bytes PackRow(const std::vector<int>& samples, int depth)
{
    Bytes out;
    if (depth >= 8) {
        for (int s : samples) {
            if (depth == 16)
                out.push_back(uint8_t(s >> 8));
            out.push_back(uint8_t(s));
        }
        return out;
    }
    int acc = 0, bits = 0;
    for (int s : samples) {
        // Masking keeps an out-of-range sample from spilling into its neighbours' bits.
        acc = (acc << depth) | (s & ((1 << depth) - 1));
        bits += depth;
        if (bits == 8)
            out.push_back(uint8_t(acc)), acc = 0, bits = 0;
    }
    // A partial last byte is padded with zero low bits: depth 4 with {1, 15, 7} gives 1F, then 70.
    if (bits)
        out.push_back(uint8_t(acc << (8 - bits)));
    return out;
}

// Shorthand for the common fields. bkgd and phys stay empty and are set on the result when a test
// needs them.
PngSpec Spec(uint32_t width, uint32_t height, uint8_t depth, uint8_t colorType, std::vector<std::vector<int>> rows,
    Bytes plte = {}, Bytes trns = {})
{
    PngSpec s;
    s.width = width, s.height = height, s.depth = depth, s.colorType = colorType;
    s.rows = std::move(rows), s.plte = std::move(plte), s.trns = std::move(trns);
    return s;
}

// Assembles the signature and IHDR, then pHYs, PLTE, tRNS and bKGD when their bodies are
// non-empty, then one IDAT and IEND. That order puts tRNS and bKGD after PLTE and every ancillary
// chunk before IDAT, as PNG requires. Rows are not interlaced and every row gets filter type 0, so
// the stored blocks hold the packed samples unchanged.
Bytes BuildPng(const PngSpec& s)
{
    Bytes b = { 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A };
    Bytes ihdr;
    PutBe32(ihdr, s.width), PutBe32(ihdr, s.height);
    // Compression method, filter method and interlace method, all 0: deflate, adaptive filtering
    // and no interlace.
    ihdr.insert(ihdr.end(), { s.depth, s.colorType, 0, 0, 0 });
    AppendChunk(b, "IHDR", ihdr);
    if (!s.phys.empty())
        AppendChunk(b, "pHYs", s.phys);
    if (!s.plte.empty())
        AppendChunk(b, "PLTE", s.plte);
    if (!s.trns.empty())
        AppendChunk(b, "tRNS", s.trns);
    if (!s.bkgd.empty())
        AppendChunk(b, "bKGD", s.bkgd);
    Bytes raw;
    for (const auto& row : s.rows) {
        raw.push_back(0); // filter: none
        const Bytes packed = PackRow(row, s.depth);
        raw.insert(raw.end(), packed.begin(), packed.end());
    }
    // All rows go into one IDAT. For example, 5 × 4 RGB at 8 bits has four rows of 1 + 15 bytes,
    // so the chunk data is 2 + 5 + 64 + 4 = 75 bytes.
    AppendChunk(b, "IDAT", StoredZlib(raw));
    AppendChunk(b, "IEND", {});
    return b;
}

// Builds a 9-byte pHYs body: pixels per unit on x and on y, then the unit. Unit 1 is the metre;
// unit 0 means unknown, and the values then give only an aspect ratio.
Bytes Phys(uint32_t x, uint32_t y, uint8_t unit)
{
    Bytes d;
    PutBe32(d, x), PutBe32(d, y);
    d.push_back(unit);
    return d;
}

// Offset of the first chunk of that type (its length field), or npos.
size_t FindChunk(const Bytes& b, const char* type)
{
    // Chunks start after the 8-byte signature. The loop requires room for a chunk's length, type
    // and CRC, so a cut file ends the walk instead of reading the next header past the end.
    size_t at = 8;
    while (at + 12 <= b.size()) {
        const uint32_t len = GetBe32(b, at);
        if (std::memcmp(&b[at + 4], type, 4) == 0)
            return at;
        // Skips the length, type, data and CRC: IHDR at 8 with length 13 puts the next chunk at
        // 33.
        at += 12 + size_t(len);
    }
    return std::string::npos;
}

// Copies the data of the first chunk of that type. An absent chunk and an empty one both give an
// empty result, so tests that care whether a chunk exists use FindChunk.
Bytes ChunkData(const Bytes& b, const char* type)
{
    const size_t at = FindChunk(b, type);
    if (at == std::string::npos)
        return {};
    // at + 8 skips the length and type fields.
    return Bytes(b.begin() + long(at + 8), b.begin() + long(at + 8 + GetBe32(b, at)));
}

// ---------------------------------------------------------------------------------------------
// Running the codec directly.

bool ReadPng(const Bytes& bytes, TIEBitmap& bmp, TIOParamsVals& params, bool compose = false, bool headerOnly = false)
{
    // Runs the decoder on an in-memory file and returns true when the read aborted, which is why
    // valid fixtures are checked with ASSERT_FALSE. As the tests below show, compose blends onto
    // params.PngBackground and leaves no alpha plane, and headerOnly fills params without
    // allocating pixels.
    return ReadFromBytes(
        bytes, [&](TIEStream& s, TProgressRec& p) { ReadPngStream(s, bmp, params, compose, headerOnly, p); });
}

// Returns the encoded file and reports failure through aborted. The alpha plane is passed only
// when the bitmap has one; otherwise the writer gets nullptr and writes no alpha.
Bytes WritePng(TIEBitmap& bmp, TIOParamsVals& params, bool& aborted)
{
    return WriteToBytes(aborted, [&](TIEStream& s, TProgressRec& p) {
        WritePngStream(s, bmp, params, bmp.HasAlphaPlane() ? &bmp.AlphaPlane() : nullptr, p);
    });
}

// ---------------------------------------------------------------------------------------------
// Pictures, with an alpha plane where asked.

enum class Picture { Photo, FewColors, TwoColors, BlackWhite, Gray };

// Fills a w × h Rgb24 bitmap with one of five patterns. Photo has smooth ramps with many colours,
// and FewColors has twelve colours once the picture is large enough. TwoColors is a checkerboard
// of 3 × 2 cells, BlackWhite has diagonal bands of black and white, and Gray has equal r, g and b.
void MakePicture(TIEBitmap& out, Picture kind, int w, int h)
{
    // A failing ASSERT returns from this helper only, which is why it returns void; the calling
    // test goes on.
    ASSERT_TRUE(out.Allocate(w, h, TIEPixelFormat::Rgb24));
    for (int y = 0; y < h; ++y) {
        uint8_t* row = out.RowPointer(y);
        for (int x = 0; x < w; ++x, row += 3) {
            TIERGB c;
            switch (kind) {
            case Picture::Photo:
                // Red ramps with x and green with y. At w = 31, x = 30 gives 30 × 255 / 31 = 246.
                c = Rgb8(uint8_t(x * 255 / w), uint8_t(y * 255 / h), uint8_t((x * 7 + y * 13) & 255));
                break;
            case Picture::FewColors: {
                // The index of a 5 × 3 block, with each band of blocks shifted by two. All twelve
                // values need x / 5 + 2 × (y / 3) to reach 11. A 40 × 20 picture does (up to 7 +
                // 12); a 10 × 3 one yields only indexes 0 and 1.
                const int i = ((x / 5) + (y / 3) * 2) % 12;
                c = Rgb8(uint8_t(i * 20), uint8_t(255 - i * 17), uint8_t((i * 73) & 255));
                break;
            }
            case Picture::TwoColors: c = ((x / 3 + y / 2) % 2) ? Rgb8(200, 30, 40) : Rgb8(20, 60, 220); break;
            case Picture::BlackWhite: c = ((x + y / 2) % 3) ? Rgb8(255, 255, 255) : Rgb8(0, 0, 0); break;
            case Picture::Gray: {
                const uint8_t v = uint8_t((x * 11 + y * 5) & 255);
                c = Rgb8(v, v, v);
                break;
            }
            }
            // Rgb24 keeps each pixel as blue, green, red in memory.
            row[0] = c.b, row[1] = c.g, row[2] = c.r;
        }
    }
}

// Alpha ramps across the picture (binary: fully transparent or opaque stripes).
void AddAlpha(TIEBitmap& bmp, bool binary)
{
    // Binary mode makes every third 4-pixel block transparent, shifted by one block on each row.
    // Ramp mode wraps x × 255 / w + 3y at 256: for w = 37, x = 36 and y = 28, 248 + 84 = 332,
    // stored as 76.
    TIEBitmap& a = bmp.AlphaPlane();
    for (int y = 0; y < bmp.Height(); ++y) {
        uint8_t* row = a.RowPointer(y);
        for (int x = 0; x < bmp.Width(); ++x)
            row[x] = binary ? ((x / 4 + y) % 3 == 0 ? 0 : 255) : uint8_t((x * 255 / bmp.Width() + y * 3) & 255);
    }
    // Cleared because values below 255 were written straight into the rows. The tests read AllMax
    // as the mark of a fully opaque plane; ColorTypesAndDepths expects it true exactly when the
    // file has no alpha.
    a.AllMax = false;
}

// ---------------------------------------------------------------------------------------------
// ImageMagick as the judge. Samples come out at 16 bits and only the high byte is kept: that is
// what an 8-bit reader of a 16-bit file must produce, and exact for every smaller depth.

struct MagickImage {
    // ImageMagick's decoding of a file at 8 bits per sample, kept for comparison with ours.
    int width = 0, height = 0;
    Bytes rgb; // 3 bytes a pixel, red first
    Bytes alpha; // 1 byte a pixel
};

// Parses a binary P6 or P5 file with maxval 65535 and keeps the high byte of each big-endian
// sample. The header must lie in the first 64 bytes, and the data starts one byte after maxval,
// past the whitespace that ends the header. For P6, 37 29 and 65535 on three lines, tellg stops at
// 14 and the data starts at 15. Any other maxval or magic, or too few bytes, returns false.
bool ReadPpm16(const Bytes& bytes, int& w, int& h, Bytes& high, int channels)
{
    std::string head(bytes.begin(), bytes.begin() + long(std::min<size_t>(bytes.size(), 64)));
    std::istringstream in(head);
    std::string magic;
    int maxval = 0;
    in >> magic >> w >> h >> maxval;
    if (maxval != 65535 || (magic != "P6" && magic != "P5"))
        return false;
    const size_t offset = size_t(in.tellg()) + 1;
    const size_t n = size_t(w) * h * channels;
    if (bytes.size() < offset + 2 * n)
        return false;
    high.resize(n);
    // Even offsets hold the high bytes.
    for (size_t i = 0; i < n; ++i)
        high[i] = bytes[offset + 2 * i];
    return true;
}

// Decodes path with ImageMagick twice: once to 16-bit PPM for the colours, and once with -alpha
// extract to 16-bit PGM for the alpha. The ppm: and pgm: prefixes fix the output format whatever
// the file name. Returns false when convert is not found, when either run fails or its output
// doesn't parse, or when the two outputs disagree on size.
bool MagickDecode(const std::string& path, MagickImage& out)
{
    const std::string convert = PeerTool("convert");
    if (convert.empty())
        return false;
    TempDir dir;
    const std::string ppm = dir.File("rgb.ppm"), pgm = dir.File("alpha.pgm");
    if (test::Run(convert + " " + Quote(path) + " -depth 16 " + Quote("ppm:" + ppm)) != 0
        || test::Run(convert + " " + Quote(path) + " -alpha extract -depth 16 " + Quote("pgm:" + pgm)) != 0)
        return false;
    int w2 = 0, h2 = 0;
    return ReadPpm16(ReadFileBytes(ppm), out.width, out.height, out.rgb, 3)
        && ReadPpm16(ReadFileBytes(pgm), w2, h2, out.alpha, 1) && w2 == out.width && h2 == out.height;
}

// "" when the alpha plane (or full opacity, without one) matches ImageMagick's.
std::string CompareAlpha(TIEBitmap& bmp, const MagickImage& m)
{
    // Walks ImageMagick's width and height, so bmp must be at least that large. Only the first
    // mismatch is reported, for example "alpha at (3,0): 0 vs 255".
    for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x) {
            const int ours = bmp.HasAlphaPlane() ? bmp.AlphaPlane().RowPointer(y)[x] : 255;
            const int theirs = m.alpha[size_t(y) * m.width + x];
            if (ours != theirs)
                return "alpha at (" + std::to_string(x) + "," + std::to_string(y) + "): " + std::to_string(ours)
                    + " vs " + std::to_string(theirs);
        }
    return {};
}

// Writes a picture (and its alpha plane) as a PAM file ImageMagick reads losslessly; with
// sixteen, every sample v becomes v * 257 + (x ^ y) % 251 so that low bytes carry information.
void WritePam(const std::string& path, TIEBitmap& bmp, bool withAlpha, bool sixteen)
{
    // PAM (P7) carries RGB and alpha in one file with a declared TUPLTYPE. Samples follow in red,
    // green, blue, alpha order, and at 16 bits each takes two bytes, high byte first.
    const int depth = withAlpha ? 4 : 3;
    std::string header = "P7\nWIDTH " + std::to_string(bmp.Width()) + "\nHEIGHT " + std::to_string(bmp.Height())
        + "\nDEPTH " + std::to_string(depth) + "\nMAXVAL " + (sixteen ? "65535" : "255") + "\nTUPLTYPE "
        + (withAlpha ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n";
    Bytes out(header.begin(), header.end());
    for (int y = 0; y < bmp.Height(); ++y)
        for (int x = 0; x < bmp.Width(); ++x) {
            const TIERGB c = bmp.PixelRgb(x, y);
            // Without alpha, the fourth value is never written, because depth is then 3.
            const int s[4] = { c.r, c.g, c.b, withAlpha ? bmp.Alpha(x, y) : 255 };
            for (int k = 0; k < depth; ++k) {
                if (sixteen) {
                    // The offset carries into the high byte when s plus the offset passes 255: s =
                    // 220 at x ^ y = 40 gives 56540 + 40 = 56580 = 0xDD04, high byte 221. The min
                    // keeps s = 255 at 65535. The peer tests compare against ImageMagick's
                    // decoding of the written file, not against s.
                    const int v = std::min(65535, s[k] * 257 + (x ^ y) % 251);
                    out.push_back(uint8_t(v >> 8)), out.push_back(uint8_t(v));
                } else {
                    out.push_back(uint8_t(s[k]));
                }
            }
        }
    WriteFileBytes(path, out);
}

// ---------------------------------------------------------------------------------------------

TEST(PngSignature, FirstFourBytesDecide)
{
    // Each case is a file head given to PngSignatureTest.
    struct Case {
        const char* name;
        Bytes head;
        bool png;
    };
    // Bytes 5 to 8 don't decide, but all eight must be present. A damaged tail still counts as
    // PNG; seven bytes of a correct signature do not.
    const Case cases[] = {
        { "the full signature", { 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0 }, true },
        { "damaged in bytes 5 to 8", { 0x89, 'P', 'N', 'G', 1, 2, 3, 4, 0 }, true },
        { "a wrong first byte", { 0x88, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0 }, false },
        { "fewer than 8 bytes", { 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A }, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEMemoryStream stream(c.head.data(), int64_t(c.head.size()));
        EXPECT_EQ(PngSignatureTest(stream), c.png);
        // The test must leave the stream where it found it, so the same stream can go on to a
        // decoder or to another format's test.
        EXPECT_EQ(stream.Position(), 0);
    }
}

TEST(PngRead, ColorTypesAndDepths)
{
    // bwPalette is black then white, the one palette the reader turns into Bw1. The same bits with
    // other colours, or with a tRNS chunk, come back as Rgb24.
    const Bytes bwPalette = { 0, 0, 0, 255, 255, 255 };
    // Two entries that are not black and white, so 1-bit indexes must keep their colours.
    const Bytes redBluePalette = { 255, 0, 0, 0, 0, 255 };
    const Bytes fourPalette = { 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120 };
    struct Case {
        const char* name;
        PngSpec spec;
        TIEPixelFormat format;
        int samplesPerPixel;
        std::vector<TIERGB> pixels; // the first row
        std::vector<int> alpha; // the first row
    };
    // The expected values trace the scaling. 2-bit gray v reads as v × 85 (2 → 170), and 4-bit as
    // v × 17 (1 → 17). 16-bit samples keep the high byte without rounding, so 0x12FF reads 0x12. A
    // short tRNS leaves later palette entries opaque, and index 200 in a four-entry palette reads
    // black. The 16-bit key 0x1234 matches only the first pixel, although 0x12FF shares its high
    // byte.
    const Case cases[] = {
        { "gray 1 bit: bits as they are, set = white", Spec(4, 1, 1, Gray, { { 1, 0, 0, 1 } }), TIEPixelFormat::Bw1, 1,
            { Rgb8(255, 255, 255), Rgb8(0, 0, 0), Rgb8(0, 0, 0), Rgb8(255, 255, 255) }, { 255, 255, 255, 255 } },
        { "gray 2 bits scale to 8", Spec(4, 1, 2, Gray, { { 0, 1, 2, 3 } }), TIEPixelFormat::Rgb24, 1,
            { Rgb8(0, 0, 0), Rgb8(85, 85, 85), Rgb8(170, 170, 170), Rgb8(255, 255, 255) }, { 255, 255, 255, 255 } },
        { "gray 4 bits scale to 8", Spec(2, 1, 4, Gray, { { 1, 15 } }), TIEPixelFormat::Rgb24, 1,
            { Rgb8(17, 17, 17), Rgb8(255, 255, 255) }, { 255, 255 } },
        { "gray 16 bits keep the high byte", Spec(2, 1, 16, Gray, { { 0x12FF, 0xAB01 } }), TIEPixelFormat::Rgb24, 1,
            { Rgb8(0x12, 0x12, 0x12), Rgb8(0xAB, 0xAB, 0xAB) }, { 255, 255 } },
        { "RGB 16 bits keep the high byte", Spec(1, 1, 16, Rgb, { { 0x1280, 0x34FF, 0x5600 } }), TIEPixelFormat::Rgb24,
            3, { Rgb8(0x12, 0x34, 0x56) }, { 255 } },
        { "gray+alpha 8 bits: gray colour, alpha in the plane", Spec(2, 1, 8, GrayAlpha, { { 100, 0, 200, 128 } }),
            TIEPixelFormat::Rgb24, 2, { Rgb8(100, 100, 100), Rgb8(200, 200, 200) }, { 0, 128 } },
        { "RGBA 16 bits", Spec(1, 1, 16, Rgba, { { 0x1000, 0x2000, 0x3000, 0x80FF } }), TIEPixelFormat::Rgb24, 4,
            { Rgb8(0x10, 0x20, 0x30) }, { 0x80 } },
        { "palette 1 bit black, white: one bit per pixel", Spec(3, 1, 1, Palette, { { 1, 0, 1 } }, bwPalette),
            TIEPixelFormat::Bw1, 1, { Rgb8(255, 255, 255), Rgb8(0, 0, 0), Rgb8(255, 255, 255) }, { 255, 255, 255 } },
        { "palette 1 bit of two colours keeps its colours", Spec(2, 1, 1, Palette, { { 0, 1 } }, redBluePalette),
            TIEPixelFormat::Rgb24, 1, { Rgb8(255, 0, 0), Rgb8(0, 0, 255) }, { 255, 255 } },
        { "palette 1 bit black, white with transparency", Spec(2, 1, 1, Palette, { { 0, 1 } }, bwPalette, { 0 }),
            TIEPixelFormat::Rgb24, 1, { Rgb8(0, 0, 0), Rgb8(255, 255, 255) }, { 0, 255 } },
        { "palette 2 bits", Spec(4, 1, 2, Palette, { { 3, 2, 1, 0 } }, fourPalette), TIEPixelFormat::Rgb24, 1,
            { Rgb8(100, 110, 120), Rgb8(70, 80, 90), Rgb8(40, 50, 60), Rgb8(10, 20, 30) }, { 255, 255, 255, 255 } },
        { "palette 4 bits with a short transparency chunk",
            Spec(3, 1, 4, Palette, { { 0, 1, 3 } }, fourPalette, { 0, 77 }), TIEPixelFormat::Rgb24, 1,
            { Rgb8(10, 20, 30), Rgb8(40, 50, 60), Rgb8(100, 110, 120) }, { 0, 77, 255 } },
        { "palette 8 bits, index beyond the palette reads black", Spec(2, 1, 8, Palette, { { 1, 200 } }, fourPalette),
            TIEPixelFormat::Rgb24, 1, { Rgb8(40, 50, 60), Rgb8(0, 0, 0) }, { 255, 255 } },
        { "RGB with a transparent colour: that colour is transparent",
            Spec(2, 1, 8, Rgb, { { 1, 2, 3, 4, 5, 6 } }, {}, { 0, 1, 0, 2, 0, 3 }), TIEPixelFormat::Rgb24, 3,
            { Rgb8(1, 2, 3), Rgb8(4, 5, 6) }, { 0, 255 } },
        { "gray with a transparent level: that level is transparent", Spec(2, 1, 8, Gray, { { 9, 10 } }, {}, { 0, 9 }),
            TIEPixelFormat::Rgb24, 1, { Rgb8(9, 9, 9), Rgb8(10, 10, 10) }, { 0, 255 } },
        { "gray 1 bit with a transparent level leaves one bit per pixel",
            Spec(3, 1, 1, Gray, { { 1, 0, 1 } }, {}, { 0, 1 }), TIEPixelFormat::Rgb24, 1,
            { Rgb8(255, 255, 255), Rgb8(0, 0, 0), Rgb8(255, 255, 255) }, { 0, 255, 0 } },
        { "gray 16 bits: the key is compared on all 16 bits",
            Spec(2, 1, 16, Gray, { { 0x1234, 0x12FF } }, {}, { 0x12, 0x34 }), TIEPixelFormat::Rgb24, 1,
            { Rgb8(0x12, 0x12, 0x12), Rgb8(0x12, 0x12, 0x12) }, { 0, 255 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap bmp;
        TIOParamsVals params;
        // True would mean an aborted read, leaving nothing to check.
        ASSERT_FALSE(ReadPng(BuildPng(c.spec), bmp, params));
        ASSERT_EQ(bmp.PixelFormat(), c.format);
        EXPECT_EQ(params.BitsPerSample, c.spec.depth);
        EXPECT_EQ(params.SamplesPerPixel, c.samplesPerPixel);
        EXPECT_EQ(params.Width, int(c.spec.width));
        // A palette file's map holds one entry per three PLTE bytes; other files leave it empty.
        EXPECT_EQ(params.ColorMapCount(), int(c.spec.plte.size() / 3));
        for (size_t x = 0; x < c.pixels.size(); ++x)
            EXPECT_EQ(RgbText(bmp.PixelRgb(int(x), 0)), RgbText(c.pixels[x])) << "x=" << x;
        ASSERT_TRUE(bmp.HasAlphaPlane()); // every load carries one
        const uint8_t type = c.spec.colorType;
        // The plane is marked fully opaque exactly when the file has neither alpha samples nor a
        // tRNS chunk.
        const bool alphaChannel = type == GrayAlpha || type == Rgba || !c.spec.trns.empty();
        EXPECT_EQ(bmp.AlphaPlane().AllMax, !alphaChannel);
        for (size_t x = 0; x < c.alpha.size(); ++x)
            EXPECT_EQ(bmp.Alpha(int(x), 0), c.alpha[x]) << "x=" << x;
    }
}

TEST(PngRead, PaletteGoesToColorMap)
{
    PngSpec s = Spec(2, 1, 8, Palette, { { 0, 1 } }, { 1, 2, 3, 4, 5, 6 });
    TIEBitmap bmp;
    TIOParamsVals params;
    // Seven stale entries show that a read replaces the map rather than adding to it.
    params.ColorMap.assign(7, TIERGB { 9, 9, 9 });
    ASSERT_FALSE(ReadPng(BuildPng(s), bmp, params));
    ASSERT_EQ(params.ColorMapCount(), 2);
    EXPECT_EQ(RgbText(params.ColorMap[0]), RgbText(Rgb8(1, 2, 3)));
    EXPECT_EQ(RgbText(params.ColorMap[1]), RgbText(Rgb8(4, 5, 6)));

    // A colour file frees a map left by an earlier load.
    PngSpec rgb = Spec(1, 1, 8, Rgb, { { 1, 2, 3 } });
    ASSERT_FALSE(ReadPng(BuildPng(rgb), bmp, params));
    EXPECT_EQ(params.ColorMapCount(), 0);
}

TEST(PngRead, PhysicalSizeGivesDpi)
{
    struct Case {
        const char* name;
        Bytes phys;
        int dpiX, dpiY;
    };
    // Files without a usable pHYs fall back to these values.
    const int defX = TImageIO::DefaultDpiX, defY = TImageIO::DefaultDpiY;
    // Pixels per metre convert with rounding: 11811 × 0.0254 = 299.9994 reads as 300, 3780 as
    // 96.01 → 96, and 7874 as 199.9996 → 200. Unit 0 is ignored even when its values are set.
    const Case cases[] = {
        { "300 dpi in pixels per metre", Phys(11811, 11811, 1), 300, 300 },
        { "different axes", Phys(3780, 7874, 1), 96, 200 },
        { "no chunk: the default", {}, defX, defY },
        { "zero: the default", Phys(0, 0, 1), defX, defY },
        { "unit unknown (an aspect ratio only): the default", Phys(11811, 11811, 0), defX, defY },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PngSpec s = Spec(1, 1, 8, Gray, { { 0 } });
        s.phys = c.phys;
        TIEBitmap bmp;
        TIOParamsVals params;
        ASSERT_FALSE(ReadPng(BuildPng(s), bmp, params));
        EXPECT_EQ(params.DpiX(), c.dpiX);
        EXPECT_EQ(params.DpiY(), c.dpiY);
    }
    // The write side rounds too: 300 / 0.0254 = 11811.02 → 11811.
    EXPECT_EQ(PNGDpiToPixelsPerMeter(300), 11811u);
    EXPECT_EQ(PNGPixelsPerMeterToDpi(11811), 300);
}

TEST(PngRead, BackgroundChunkSetsPngBackground)
{
    struct Case {
        const char* name;
        PngSpec spec;
        TIERGB expected;
    };
    Case cases[] = {
        { "RGB 8 bits", Spec(1, 1, 8, Rgb, { { 0, 0, 0 } }), Rgb8(10, 20, 30) },
        { "RGB 16 bits: the high bytes", Spec(1, 1, 16, Rgb, { { 0, 0, 0 } }), Rgb8(0x12, 0x34, 0x56) },
        { "gray 2 bits: scaled to 8", Spec(1, 1, 2, Gray, { { 0 } }), Rgb8(170, 170, 170) },
        { "palette: the entry's colour", Spec(1, 1, 8, Palette, { { 0 } }, { 1, 2, 3, 7, 8, 9 }), Rgb8(7, 8, 9) },
        { "no chunk: the value given is kept", Spec(1, 1, 8, Rgb, { { 0, 0, 0 } }), Rgb8(99, 98, 97) },
    };
    // bKGD bodies are set after construction because Spec takes none. For RGB they are three
    // 2-byte samples, and at 16 bits only the high bytes count (0x12FF → 0x12). For gray there is
    // one 2-byte sample, scaled like the pixels (2 at 2 bits → 170). For a palette there is one
    // index byte (1 → the entry 7, 8, 9).
    cases[0].spec.bkgd = { 0, 10, 0, 20, 0, 30 };
    cases[1].spec.bkgd = { 0x12, 0xFF, 0x34, 0x00, 0x56, 0x80 };
    cases[2].spec.bkgd = { 0, 2 };
    cases[3].spec.bkgd = { 1 };
    for (const Case& c : cases) {
        // headerOnly is passed as both compose and headerOnly. The background chunk must therefore
        // be read both in a plain read and in a header-only pass with compose set.
        for (const bool headerOnly : { false, true }) {
            SCOPED_TRACE(std::string(c.name) + (headerOnly ? ", header only" : ""));
            TIEBitmap bmp;
            TIOParamsVals params;
            params.PngBackground = Rgb8(99, 98, 97);
            ASSERT_FALSE(ReadPng(BuildPng(c.spec), bmp, params, headerOnly, headerOnly));
            EXPECT_EQ(RgbText(params.PngBackground), RgbText(c.expected));
        }
    }
}

TEST(PngRead, HeaderOnlyFillsParametersWithoutPixels)
{
    PngSpec s = Spec(3, 2, 4, Palette, { { 0, 1, 0 }, { 1, 0, 1 } }, { 1, 2, 3, 4, 5, 6 });
    s.phys = Phys(11811, 11811, 1);
    TIEBitmap bmp;
    TIOParamsVals params;
    // Both compose and headerOnly are set. No pixels and no alpha plane come back, yet every
    // header field is filled.
    ASSERT_FALSE(ReadPng(BuildPng(s), bmp, params, true, true));
    EXPECT_EQ(bmp.Width(), 0);
    EXPECT_FALSE(bmp.HasAlphaPlane());
    EXPECT_EQ(params.Width, 3);
    EXPECT_EQ(params.Height, 2);
    EXPECT_EQ(params.BitsPerSample, 4);
    EXPECT_EQ(params.SamplesPerPixel, 1);
    EXPECT_EQ(params.ColorMapCount(), 2);
    EXPECT_EQ(params.DpiX(), 300);

    // Through the dispatcher, with the pixels cut off: the header is all it needs.
    const Bytes file = BuildPng(s);
    // Keeps IDAT's length and type but none of its data.
    const Bytes head(file.begin(), file.begin() + long(FindChunk(file, "IDAT") + 8));
    TIEMemoryStream stream(head.data(), int64_t(head.size()));
    TImageIO io;
    // ParamsFromStream detects PNG and reads the header from that short stream.
    EXPECT_TRUE(io.ParamsFromStream(stream));
    EXPECT_EQ(io.Params.FileType, ioPNG);
    EXPECT_EQ(io.Params.Width, 3);
}

TEST(PngRead, ComposeBlendsOntoTheBackground)
{
    // Pixel 0 is fully transparent and takes the background; pixel 1 is opaque and keeps its own
    // colour.
    PngSpec s = Spec(2, 1, 8, Rgba, { { 10, 20, 30, 0, 40, 50, 60, 255 } });
    TIEBitmap bmp;
    TIOParamsVals params;
    params.PngBackground = Rgb8(200, 100, 50);
    ASSERT_FALSE(ReadPng(BuildPng(s), bmp, params, true, false));
    ASSERT_EQ(bmp.PixelFormat(), TIEPixelFormat::Rgb24);
    EXPECT_FALSE(bmp.HasAlphaPlane());
    EXPECT_EQ(RgbText(bmp.PixelRgb(0, 0)), RgbText(Rgb8(200, 100, 50)));
    EXPECT_EQ(RgbText(bmp.PixelRgb(1, 0)), RgbText(Rgb8(40, 50, 60)));
}

TEST(PngRead, DamagedFilesSetTheAbortFlag)
{
    // Rows are added below: four rows of 15 samples, each 40y + 1, for a 5 × 4 RGB image.
    PngSpec s = Spec(5, 4, 8, Rgb, {});
    s.phys = Phys(11811, 11811, 1);
    for (int y = 0; y < 4; ++y)
        s.rows.push_back(std::vector<int>(15, 40 * y + 1));
    const Bytes good = BuildPng(s);
    // Flips the low bit of the first CRC byte and leaves the data intact.
    auto flipCrc = [&](const char* type) {
        Bytes b = good;
        const size_t at = FindChunk(b, type);
        b[at + 8 + GetBe32(b, at)] ^= 0x01;
        return b;
    };
    // Changes a byte of a chunk's data and gives the chunk a matching CRC: only the content is wrong.
    auto changeData = [&](const char* type, size_t offset, uint8_t value) {
        Bytes b = good;
        const size_t at = FindChunk(b, type);
        const uint32_t len = GetBe32(b, at);
        b[at + 8 + offset] = value;
        // The CRC covers type and data, starting at at + 4, and is written back big-endian.
        const uint32_t crc = Crc32(&b[at + 4], 4 + size_t(len));
        for (int k = 0; k < 4; ++k)
            b[at + 8 + len + size_t(k)] = uint8_t(crc >> (24 - 8 * k));
        return b;
    };
    const size_t firstFilterByte = 2 + 5; // after the zlib header and the stored block's header
    // The offset of the Adler-32 in the zlib data: 2 for the header, 5 for the block header, and
    // four rows of 1 + 15 bytes, so 71.
    const size_t adler = 2 + 5 + 4 * 16;
    struct Case {
        const char* name;
        Bytes file;
        bool aborts;
    };
    // IHDR data puts width at 0 to 3, height at 4 to 7, depth at 8 and colour type at 9. Byte 3 is
    // the low byte of width 5, so writing 0 makes the width 0. 0x79 names compression method 9 and
    // also fails the divisible-by-31 check (0x7901 = 30977). A bad CRC in pHYs only drops that
    // chunk, while bad CRCs in IHDR, IDAT and IEND abort.
    const Case cases[] = {
        { "intact", good, false },
        { "CRC of IHDR", flipCrc("IHDR"), true },
        { "CRC of IDAT", flipCrc("IDAT"), true },
        { "zlib header", changeData("IDAT", 0, 0x79), true },
        { "row filter 5", changeData("IDAT", firstFilterByte, 5), true },
        { "zlib checksum", changeData("IDAT", adler, 0xEE), true },
        { "colour type 5", changeData("IHDR", 9, 5), true },
        { "bit depth 3", changeData("IHDR", 8, 3), true },
        { "width 0", changeData("IHDR", 3, 0), true },
        { "CRC of an ancillary chunk: only that chunk is dropped", flipCrc("pHYs"), false },
        { "CRC of IEND", flipCrc("IEND"), true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap bmp;
        TIOParamsVals params;
        EXPECT_EQ(ReadPng(c.file, bmp, params), c.aborts);
    }
}

TEST(PngRead, ImplausibleSizesAreRefusedBeforeAllocation)
{
    struct Case {
        const char* name;
        uint32_t width, height;
    };
    // Each case declares far more pixels than its single row of data holds. The read must abort
    // with no bitmap and no alpha plane allocated.
    const Case cases[] = {
        { "60000 x 60000 in a few bytes", 60000, 60000 },
        { "wider than the library allows", 2000000, 1 },
        { "height beyond the format", 1, 0x80000000u },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PngSpec s = Spec(c.width, c.height, 8, Rgb, { { 1, 2, 3 } });
        TIEBitmap bmp;
        TIOParamsVals params;
        EXPECT_TRUE(ReadPng(BuildPng(s), bmp, params));
        EXPECT_EQ(bmp.Width(), 0);
        EXPECT_FALSE(bmp.HasAlphaPlane());
    }
}

TEST(PngRead, FailuresSayWhy)
{
    // 1000 × 100 gray with rows of value y. Each raw row is 1001 bytes, 100100 in all, split into
    // stored blocks of 65535 and 34565.
    PngSpec s = Spec(1000, 100, 8, Gray, {});
    for (int y = 0; y < 100; ++y)
        s.rows.push_back(std::vector<int>(1000, y));
    const Bytes good = BuildPng(s);
    Bytes signature = good;
    signature[1] = 'X';
    Bytes crc = good;
    // Byte 20 of the chunk is 12 bytes into its data, among the first row's samples, so the CRC no
    // longer matches.
    crc[FindChunk(good, "IDAT") + 20] ^= 0x55;
    // Colour type 5 does not exist in PNG; it is passed as a number because the enum has no name
    // for it.
    Bytes colorType5 = BuildPng(Spec(2, 2, 8, 5, {}));
    // The pixel cut leaves 50000 − 7 = 49993 raw bytes, which is 49 whole rows of 1001, reported
    // against 100 rows. The bomb declares 60000 × 60000 with no rows and is reported as truncated,
    // with its declared size in the message.
    const std::vector<test::TFailureCase> cases = {
        { "bad signature", signature, TIEFailure::NotThisFormat, "not a PNG file" },
        { "cut in the pixels", Bytes(good.begin(), good.begin() + long(FindChunk(good, "IDAT") + 8 + 50000)),
            TIEFailure::Truncated, " of 100 rows" },
        { "cut in the header", Bytes(good.begin(), good.begin() + 20), TIEFailure::Truncated, "truncated" },
        { "damaged pixel data", crc, TIEFailure::Corrupt, "libpng: IDAT" },
        { "colour type 5", colorType5, TIEFailure::Corrupt, "libpng: Invalid IHDR data" },
        { "wider than our limit", BuildPng(Spec(2000000, 1, 8, Gray, {})), TIEFailure::TooLarge, "user limit" },
        { "bomb", BuildPng(Spec(60000, 60000, 8, Rgb, {})), TIEFailure::Truncated, "60000 x 60000 pixels declared" },
    };
    test::ExpectFailures(ioPNG, cases);
}

// Every cut of a complete file ends with the abort flag; the rows that arrived are kept.
TEST(PngRead, TruncationSweep)
{
    // For each layout, every prefix from empty to complete is read, and only the full length may
    // succeed.
    for (const bool interlaced : { false, true }) {
        SCOPED_TRACE(interlaced ? "interlaced RGBA" : "palette");
        TIEBitmap src;
        MakePicture(src, interlaced ? Picture::Photo : Picture::FewColors, 23, 17);
        if (interlaced)
            AddAlpha(src, false);
        TIOParamsVals params;
        // One sample for the palette picture; three, with alpha, for the interlaced photo.
        params.SamplesPerPixel = interlaced ? 3 : 1;
        params.PngInterlaced = interlaced;
        params.PngFilter = 2;
        bool aborted = false;
        const Bytes file = WritePng(src, params, aborted);
        ASSERT_FALSE(aborted);
        for (size_t len = 0; len <= file.size(); ++len) {
            const Bytes cut(file.begin(), file.begin() + long(len));
            TIEBitmap bmp;
            TIOParamsVals p;
            const bool aborts = ReadPng(cut, bmp, p);
            ASSERT_EQ(aborts, len < file.size()) << "cut at " << len;
            if (aborts) {
                // Each cut must get a reason more specific than the generic one.
                EXPECT_NE(test::LoadStatus(ioPNG, cut).Reason, "cannot read the image data") << "cut at " << len;
            }
        }
    }
    // A file cut in its pixel data keeps the rows that arrived; the others are black.
    PngSpec s = Spec(1000, 100, 8, Gray, {});
    // Samples are y + 1, so a row that arrived (row 0 reads 1) never looks like the black fill of
    // a missing row (row 99 reads 0).
    for (int y = 0; y < 100; ++y)
        s.rows.push_back(std::vector<int>(1000, y + 1));
    const Bytes file = BuildPng(s);
    const Bytes cut(file.begin(), file.begin() + long(FindChunk(file, "IDAT") + 8 + 50000));
    TIEBitmap bmp;
    TIOParamsVals params;
    // The cut keeps 49 whole rows, as traced in FailuresSayWhy, yet the bitmap still has all 100.
    ASSERT_TRUE(ReadPng(cut, bmp, params));
    ASSERT_EQ(bmp.Height(), 100);
    EXPECT_EQ(bmp.PixelRgb(999, 0).r, 1);
    EXPECT_EQ(bmp.PixelRgb(0, 99).r, 0);
}

// ---------------------------------------------------------------------------------------------
// Writing: what reaches the file.

TEST(PngWrite, LayoutFollowsTheParameters)
{
    struct Case {
        const char* name;
        Picture picture;
        int bitsPerSample, samplesPerPixel;
        bool alpha;
        uint8_t colorType, depth;
        int paletteEntries; // -1: no PLTE
        int transparencyEntries;
    };
    // A picture with alpha adds one palette entry for its transparent pixels (12 → 13) and a
    // one-entry tRNS, so only index 0 is transparent. With alpha, the 4-bit request still gives 8
    // bits. In the three one-bit cases the file is gray 1 bit, whatever the colours or samples
    // asked for.
    const Case cases[] = {
        { "one bit of two colours: gray 1 bit", Picture::TwoColors, 1, 1, false, Gray, 1, -1, 0 },
        { "one bit asked with three samples: still gray 1 bit", Picture::TwoColors, 1, 3, false, Gray, 1, -1, 0 },
        { "one bit of many colours: converted", Picture::Photo, 1, 1, false, Gray, 1, -1, 0 },
        { "8 bits, one sample, all gray: gray without palette", Picture::Gray, 8, 1, false, Gray, 8, -1, 0 },
        { "8 bits, one sample: palette of the colours used", Picture::FewColors, 8, 1, false, Palette, 8, 12, 0 },
        { "4 bits, one sample: packed 4-bit palette", Picture::FewColors, 4, 1, false, Palette, 4, 12, 0 },
        { "palette with transparency: entry 0 transparent", Picture::FewColors, 8, 1, true, Palette, 8, 13, 1 },
        { "4 bits with transparency: 8-bit palette", Picture::FewColors, 4, 1, true, Palette, 8, 13, 1 },
        { "three samples: RGB", Picture::Photo, 8, 3, false, Rgb, 8, -1, 0 },
        { "three samples with alpha: RGBA", Picture::Photo, 8, 3, true, Rgba, 8, -1, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap bmp;
        MakePicture(bmp, c.picture, 40, 20); // large enough for all twelve of the few colours
        if (c.alpha)
            AddAlpha(bmp, true);
        TIOParamsVals params;
        params.BitsPerSample = c.bitsPerSample;
        params.SamplesPerPixel = c.samplesPerPixel;
        bool aborted = false;
        const Bytes file = WritePng(bmp, params, aborted);
        ASSERT_FALSE(aborted);
        const Bytes ihdr = ChunkData(file, "IHDR");
        ASSERT_EQ(ihdr.size(), 13u);
        EXPECT_EQ(ihdr[8], c.depth);
        EXPECT_EQ(ihdr[9], c.colorType);
        // PLTE's presence is checked apart from its size because ChunkData can't tell an absent
        // chunk from an empty one.
        EXPECT_EQ(int(ChunkData(file, "PLTE").size() / 3), c.paletteEntries < 0 ? 0 : c.paletteEntries);
        EXPECT_EQ(FindChunk(file, "PLTE") != std::string::npos, c.paletteEntries >= 0);
        EXPECT_EQ(int(ChunkData(file, "tRNS").size()), c.transparencyEntries);
    }
}

TEST(PngWrite, BilevelBlackIsTheDarkerColour)
{
    TIEBitmap bmp;
    MakePicture(bmp, Picture::TwoColors, 12, 4); // (200,30,40) is lighter than (20,60,220)
    TIOParamsVals params;
    params.BitsPerSample = 1;
    params.SamplesPerPixel = 1;
    bool aborted = false;
    const Bytes file = WritePng(bmp, params, aborted);
    ASSERT_FALSE(aborted);
    TIEBitmap back;
    TIOParamsVals p;
    ASSERT_FALSE(ReadPng(file, back, p));
    ASSERT_EQ(back.PixelFormat(), TIEPixelFormat::Bw1);
    // Reading back, the darker of the two colours gives 0 and the lighter gives 255.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 12; ++x) {
            const bool darker = bmp.PixelRgb(x, y) == Rgb8(20, 60, 220);
            EXPECT_EQ(back.PixelRgb(x, y).r, darker ? 0 : 255) << x << "," << y;
        }
}

TEST(PngWrite, PixelsBelowHalfOpacityInAPaletteBecomeIndexZero)
{
    TIEBitmap bmp;
    MakePicture(bmp, Picture::FewColors, 10, 3);
    TIEBitmap& a = bmp.AlphaPlane();
    // Alpha 127 and 0 fall below half and must become transparent; 128 stays opaque.
    a.RowPointer(1)[4] = 127;
    a.RowPointer(2)[0] = 0;
    a.RowPointer(0)[3] = 128; // a palette's transparency is on/off: from half opacity up it shows
    a.AllMax = false;
    TIOParamsVals params;
    params.BitsPerSample = 8;
    params.SamplesPerPixel = 1;
    // The background becomes palette entry 0, the entry transparent pixels map to.
    params.PngBackground = Rgb8(1, 2, 3);
    bool aborted = false;
    const Bytes file = WritePng(bmp, params, aborted);
    ASSERT_FALSE(aborted);
    const Bytes plte = ChunkData(file, "PLTE");
    ASSERT_GE(plte.size(), 3u);
    EXPECT_EQ((Bytes { plte[0], plte[1], plte[2] }), (Bytes { 1, 2, 3 })); // entry 0: the background
    EXPECT_EQ(ChunkData(file, "tRNS"), Bytes { 0 });
    EXPECT_EQ(ChunkData(file, "bKGD"), Bytes { 0 }); // pointing at the background entry

    TIEBitmap back;
    TIOParamsVals p;
    ASSERT_FALSE(ReadPng(file, back, p));
    EXPECT_EQ(back.Alpha(4, 1), 0);
    EXPECT_EQ(back.Alpha(0, 2), 0);
    EXPECT_EQ(back.Alpha(5, 1), 255);
    EXPECT_EQ(back.Alpha(3, 0), 255);
    // Every pixel that stayed opaque keeps its exact colour.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 10; ++x)
            if (back.Alpha(x, y) == 255) {
                EXPECT_EQ(RgbText(back.PixelRgb(x, y)), RgbText(bmp.PixelRgb(x, y))) << x << "," << y;
            }
}

TEST(PngWrite, AnOpaqueAlphaPlaneWritesNoTransparency)
{
    TIEBitmap bmp;
    MakePicture(bmp, Picture::Photo, 8, 8);
    bmp.AlphaPlane(); // all 255
    TIOParamsVals params;
    bool aborted = false;
    const Bytes file = WritePng(bmp, params, aborted);
    // A plane whose AllMax is still set makes the writer choose RGB, not RGBA.
    EXPECT_EQ(ChunkData(file, "IHDR")[9], Rgb);
}

TEST(PngWrite, ChunksFromTheParameters)
{
    TIEBitmap bmp;
    MakePicture(bmp, Picture::Photo, 16, 16);
    TIOParamsVals params;
    params.SetDpiX(300);
    params.SetDpiY(72);
    params.PngBackground = Rgb8(11, 22, 33);
    params.PngInterlaced = true;
    bool aborted = false;
    const Bytes file = WritePng(bmp, params, aborted);
    ASSERT_FALSE(aborted);
    EXPECT_EQ(ChunkData(file, "IHDR")[12], 1); // Adam7
    const Bytes phys = ChunkData(file, "pHYs");
    ASSERT_EQ(phys.size(), 9u);
    // 300 dpi is 11811 pixels per metre, and 72 dpi is 72 / 0.0254 = 2834.6, written as 2835. Both
    // read back as the dpi given.
    EXPECT_EQ(GetBe32(phys, 0), 11811u);
    EXPECT_EQ(GetBe32(phys, 4), 2835u);
    EXPECT_EQ(phys[8], 1); // metre
    // bKGD for RGB uses two bytes per sample even at 8 bits, so each 8-bit value follows a zero.
    EXPECT_EQ(ChunkData(file, "bKGD"), (Bytes { 0, 11, 0, 22, 0, 33 }));

    TIEBitmap back;
    TIOParamsVals p;
    ASSERT_FALSE(ReadPng(file, back, p));
    EXPECT_EQ(p.DpiX(), 300);
    EXPECT_EQ(p.DpiY(), 72);
    EXPECT_TRUE(p.PngInterlaced);
    // Interlacing and the extra chunks leave the pixels unchanged.
    EXPECT_EQ(ComparePixels(back, bmp), "");
}

TEST(PngWrite, CompressionLevelIsApplied)
{
    TIEBitmap bmp;
    MakePicture(bmp, Picture::FewColors, 64, 64);
    size_t sizes[2] = {};
    for (const int level : { 0, 9 }) {
        TIOParamsVals params;
        params.PngCompressionLevel = level;
        bool aborted = false;
        sizes[level ? 1 : 0] = WritePng(bmp, params, aborted).size();
        ASSERT_FALSE(aborted);
    }
    // Level 0 stores the rows, so the file must exceed the 12288 bytes of raw RGB samples; filter
    // bytes, block headers and chunks add to it. Level 9 must come out under a tenth of that size.
    EXPECT_GT(sizes[0], 64u * 64 * 3); // stored
    EXPECT_LT(sizes[1] * 10, sizes[0]);
}

TEST(PngWrite, ShortWriteSetsTheAbortFlagAndStops)
{
    TIEBitmap bmp;
    MakePicture(bmp, Picture::Photo, 200, 200);
    TIOParamsVals params;
    params.PngCompressionLevel = 0;
    // A stream that takes at most 5000 bytes, as the last check expects. 200 × 200 RGB stored is
    // about 120000 bytes, so writing fails early.
    TShortWriteStream stream(5000);
    bool aborted = false;
    TProgressRec progress;
    progress.Aborting = &aborted;
    int reports = 0;
    TIEProgressEvent onProgress = [&](int) { ++reports; };
    progress.OnProgress = &onProgress;
    WritePngStream(stream, bmp, params, nullptr, progress);
    EXPECT_TRUE(aborted);
    EXPECT_LT(reports, 200); // the row loop stopped
    EXPECT_LE(stream.Size(), 5000);
}

TEST(PngWrite, LibraryRefusalRaisesTheWriteError)
{
    // Wider than the library writes (and than we read back).
    TIEBitmap bmp;
    // A single row 1000001 pixels wide, zeroed so that every pixel is defined.
    ASSERT_TRUE(bmp.Allocate(1000001, 1, TIEPixelFormat::Rgb24));
    std::memset(bmp.RowPointer(0), 0, size_t(bmp.RowLength()));
    TIOParamsVals params;
    TIEMemoryStream stream;
    bool aborted = false;
    TProgressRec progress;
    progress.Aborting = &aborted;
    // The refusal must surface as EInvalidGraphic with exactly this text and must also set the
    // abort flag.
    try {
        WritePngStream(stream, bmp, params, nullptr, progress);
        FAIL() << "no exception";
    } catch (const EInvalidGraphic& e) {
        EXPECT_STREQ(e.what(), "Error on creating PNG");
    }
    EXPECT_TRUE(aborted);
}

// Large images live in temporary files, where only the last row handed out is valid: reading
// (interlaced, with alpha merged across passes) and writing must give the same results there.
TEST(PngCodec, ImagesInTemporaryFiles)
{
    // FileThresholdOverride = 0 sends every bitmap allocated while the scope lives into a
    // temporary file. The destructor restores -1 even when an ASSERT leaves the test early.
    struct ThresholdScope {
        ThresholdScope() { TIEBitmap::FileThresholdOverride = 0; }
        ~ThresholdScope() { TIEBitmap::FileThresholdOverride = -1; }
    };
    TIEBitmap memory;
    // Pinned to memory before the scope exists, so the reference file comes from a bitmap held in
    // memory.
    memory.SetLocation(ieMemoryBlock);
    MakePicture(memory, Picture::Photo, 31, 19);
    AddAlpha(memory, false);
    TIOParamsVals params;
    params.PngInterlaced = true;
    bool aborted = false;
    const Bytes expected = WritePng(memory, params, aborted);
    ASSERT_FALSE(aborted);

    // From here on, new bitmaps live in temporary files.
    ThresholdScope scope;
    TIEBitmap read;
    TIOParamsVals p;
    ASSERT_FALSE(ReadPng(expected, read, p));
    // Confirms the override took effect; otherwise the test would compare two memory bitmaps.
    ASSERT_EQ(read.Location(), ieTempFile);
    EXPECT_EQ(ComparePixels(read, memory), "");
    for (int y = 0; y < 19; ++y)
        for (int x = 0; x < 31; ++x)
            ASSERT_EQ(read.Alpha(x, y), memory.Alpha(x, y)) << x << "," << y;

    // Writing from the file-backed bitmap must give the same bytes as writing from memory.
    EXPECT_EQ(WritePng(read, params, aborted), expected);
    EXPECT_FALSE(aborted);
}

// ---------------------------------------------------------------------------------------------
// Peers.

std::string PngCheck(const std::string& path, bool verbose = false)
{
    // Returns an empty string when pngcheck accepts the file. Otherwise it returns pngcheck's
    // output, or a fixed message when pngcheck printed nothing.
    std::string out;
    const int rc = test::Run(PeerTool("pngcheck") + (verbose ? " -vv " : " ") + Quote(path), &out);
    return rc == 0 ? std::string() : out.empty() ? "pngcheck failed" : out;
}

TEST(PngWrite, FilterChoiceReachesEveryRow)
{
    REQUIRE_PEERS("pngcheck");
    struct Case {
        int filter;
        const char* rowFilter;
    };
    // PngFilter 0, 1 and 2 mean none, sub and Paeth. pngcheck names filters by PNG's own numbers,
    // where Paeth is 4.
    for (const Case c : { Case { 0, "0" }, Case { 1, "1" }, Case { 2, "4" } }) {
        SCOPED_TRACE(c.filter);
        TIEBitmap bmp;
        MakePicture(bmp, Picture::Photo, 30, 12);
        TIOParamsVals params;
        params.PngFilter = uint8_t(c.filter);
        bool aborted = false;
        TempDir dir;
        const std::string path = dir.File("f.png");
        WriteFileBytes(path, WritePng(bmp, params, aborted));
        std::string out;
        // With -vv, pngcheck lists each row's filter after a line containing "row filters". The
        // numbers are read one per row for all 12 rows.
        test::Run(PeerTool("pngcheck") + " -vv " + Quote(path), &out);
        const size_t at = out.find("row filters");
        ASSERT_NE(at, std::string::npos) << out;
        std::istringstream rows(out.substr(out.find('\n', at) + 1));
        for (int y = 0; y < 12; ++y) {
            std::string f;
            rows >> f;
            EXPECT_EQ(f, c.rowFilter) << "row " << y;
        }
    }
}

// The filtered rows inside the IDAT chunks, inflated.
Bytes InflatedIdat(const Bytes& file)
{
    Bytes z;
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t n = GetBe32(file, at);
        if (std::memcmp(&file[at + 4], "IDAT", 4) == 0)
            z.insert(z.end(), file.begin() + long(at + 8), file.begin() + long(at + 8 + n));
        at += 12 + size_t(n);
    }
    Bytes out(1 << 20);
    uLongf n = uLongf(out.size());
    if (uncompress(out.data(), &n, z.data(), uLong(z.size())) != Z_OK)
        return {};
    out.resize(n);
    return out;
}

// Compressed output goes through one-piece compression; stored output (level 0) through libpng. Both
// must carry the same filtered rows: libpng's filter choice per row, for every layout and filter.
TEST(PngWrite, OnePieceCompressionFiltersAsLibpngDoes)
{
    struct Case {
        const char* name;
        Picture picture;
        int bitsPerSample, samplesPerPixel;
        bool alpha;
    };
    const Case cases[] = {
        { "gray 1 bit", Picture::TwoColors, 1, 1, false },
        { "gray 8 bits", Picture::Gray, 8, 1, false },
        { "palette 8 bits", Picture::FewColors, 8, 1, false },
        { "packed 4-bit palette", Picture::FewColors, 4, 1, false },
        { "palette with transparency", Picture::FewColors, 8, 1, true },
        { "RGB", Picture::Photo, 8, 3, false },
        { "RGBA", Picture::Photo, 8, 3, true },
    };
    for (const Case& c : cases) {
        for (const int filter : { 0, 1, 2, 5 }) { // none, sub, Paeth, the library's choice
            SCOPED_TRACE(std::string(c.name) + ", filter " + std::to_string(filter));
            TIEBitmap bmp;
            MakePicture(bmp, c.picture, 61, 23);
            if (c.alpha)
                AddAlpha(bmp, false);
            // rows[0] comes from level 0 and rows[1] from level 6; the two paths must produce
            // identical filtered rows, byte for byte.
            Bytes rows[2];
            for (const int level : { 0, 6 }) {
                TIOParamsVals params;
                params.BitsPerSample = c.bitsPerSample;
                params.SamplesPerPixel = c.samplesPerPixel;
                params.PngFilter = uint8_t(filter);
                params.PngCompressionLevel = level;
                bool aborted = false;
                rows[level ? 1 : 0] = InflatedIdat(WritePng(bmp, params, aborted));
                ASSERT_FALSE(aborted);
            }
            // An empty result means the inflate failed, which would make the comparison
            // meaningless.
            ASSERT_FALSE(rows[0].empty());
            EXPECT_TRUE(rows[0] == rows[1]);
        }
    }
}

// Files ImageMagick writes read as ImageMagick decodes them, alpha included.
TEST(PngPeers, ReadsWhatImageMagickWrites)
{
    REQUIRE_PEERS("convert");
    struct Case {
        const char* name;
        Picture picture;
        int alpha; // 0 none, 1 ramp, 2 binary
        bool sixteen;
        const char* args; // output options of convert
        uint8_t colorType, depth;
        bool interlaced;
        TIEPixelFormat format;
    };
    // args ends in a format prefix such as PNG24: and is joined straight to the path, so convert
    // writes that PNG variant. The -define options ask for a bit depth or a colour type.
    const Case cases[] = {
        { "PNG24", Picture::Photo, 0, false, "PNG24:", Rgb, 8, false, TIEPixelFormat::Rgb24 },
        { "PNG32", Picture::Photo, 1, false, "PNG32:", Rgba, 8, false, TIEPixelFormat::Rgb24 },
        { "PNG48", Picture::Photo, 0, true, "-depth 16 PNG48:", Rgb, 16, false, TIEPixelFormat::Rgb24 },
        { "PNG64", Picture::Photo, 1, true, "-depth 16 PNG64:", Rgba, 16, false, TIEPixelFormat::Rgb24 },
        { "PNG8", Picture::FewColors, 0, false, "PNG8:", Palette, 8, false, TIEPixelFormat::Rgb24 },
        { "PNG8 with transparency", Picture::FewColors, 2, false, "PNG8:", Palette, 8, false, TIEPixelFormat::Rgb24 },
        { "palette 4 bits", Picture::FewColors, 0, false, "-define png:bit-depth=4 PNG8:", Palette, 4, false,
            TIEPixelFormat::Rgb24 },
        { "palette 1 bit of two colours", Picture::TwoColors, 0, false, "-define png:bit-depth=1 PNG8:", Palette, 1,
            false, TIEPixelFormat::Rgb24 },
        { "gray 1 bit", Picture::BlackWhite, 0, false, "-define png:color-type=0 -define png:bit-depth=1 PNG:", Gray, 1,
            false, TIEPixelFormat::Bw1 },
        { "gray 2 bits", Picture::Gray, 0, false, "-define png:color-type=0 -define png:bit-depth=2 PNG:", Gray, 2,
            false, TIEPixelFormat::Rgb24 },
        { "gray 4 bits", Picture::Gray, 0, false, "-define png:color-type=0 -define png:bit-depth=4 PNG:", Gray, 4,
            false, TIEPixelFormat::Rgb24 },
        { "gray 8 bits", Picture::Gray, 0, false, "-type grayscale -depth 8 PNG:", Gray, 8, false,
            TIEPixelFormat::Rgb24 },
        { "gray 16 bits", Picture::Gray, 0, true, "-type grayscale -depth 16 PNG:", Gray, 16, false,
            TIEPixelFormat::Rgb24 },
        { "interlaced RGBA", Picture::Photo, 1, false, "-interlace PNG PNG32:", Rgba, 8, true, TIEPixelFormat::Rgb24 },
        { "interlaced palette with transparency", Picture::FewColors, 2, false, "-interlace PNG PNG8:", Palette, 8,
            true, TIEPixelFormat::Rgb24 },
        { "interlaced gray 1 bit", Picture::BlackWhite, 0, false,
            "-interlace PNG -define png:color-type=0 -define png:bit-depth=1 PNG:", Gray, 1, true,
            TIEPixelFormat::Bw1 },
        { "interlaced gray+alpha 16 bits", Picture::Gray, 1, true,
            "-interlace PNG -type grayscalealpha -depth 16 PNG:", GrayAlpha, 16, true, TIEPixelFormat::Rgb24 },
    };
    // One temporary folder serves all cases; each case overwrites src.pam and im.png.
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap src;
        MakePicture(src, c.picture, 37, 29);
        if (c.alpha)
            AddAlpha(src, c.alpha == 2);
        const std::string pam = dir.File("src.pam"), png = dir.File("im.png");
        WritePam(pam, src, c.alpha != 0, c.sixteen);
        ASSERT_EQ(test::Run(PeerTool("convert") + " " + Quote(pam) + " " + c.args + Quote(png)), 0);
        const Bytes file = ReadFileBytes(png);
        const Bytes ihdr = ChunkData(file, "IHDR");
        ASSERT_EQ(ihdr.size(), 13u);
        // Guards that ImageMagick chose the layout the case is named for. Another choice would
        // test a different decoding path.
        ASSERT_EQ(ihdr[9], c.colorType) << "ImageMagick chose another colour type";
        ASSERT_EQ(ihdr[8], c.depth) << "ImageMagick chose another depth";
        ASSERT_EQ(ihdr[12], c.interlaced ? 1 : 0);
        MagickImage m;
        ASSERT_TRUE(MagickDecode(png, m));

        TImageIO io;
        io.LoadImage(png);
        ASSERT_FALSE(io.AbortFlag);
        TIEBitmap& bmp = *io.IEBitmap();
        EXPECT_EQ(bmp.PixelFormat(), c.format);
        // BitsPerSample reports the file's depth, 16 included, although the pixels come back at 8
        // bits.
        EXPECT_EQ(io.Params.BitsPerSample, c.depth);
        EXPECT_EQ(io.Params.PngInterlaced, c.interlaced);
        EXPECT_EQ(ComparePixels(bmp, m.width, m.height, m.rgb), "");
        EXPECT_EQ(CompareAlpha(bmp, m), "");
    }
}

// A gray or RGB file with a colour key (tRNS): the key's pixels are transparent, as ImageMagick reads
// them. Each row mixes the key with values next to it (for 16 bits, the same high byte).
TEST(PngPeers, ColourKeyGivesTheAlphaPlane)
{
    REQUIRE_PEERS("convert");
    struct Case {
        const char* name;
        PngSpec spec;
    };
    // Keys sit among values next to them. Gray 8 puts key 128 beside 127 and 129. The 16-bit keys
    // sit beside samples that share their high byte, such as 0x8000 and 0x80FF next to 0x8001, and
    // those samples must stay opaque.
    const Case cases[] = {
        { "gray 1 bit, key 0", Spec(5, 2, 1, Gray, { { 0, 1, 0, 1, 1 }, { 1, 1, 0, 0, 1 } }, {}, { 0, 0 }) },
        { "gray 2 bits, key 2", Spec(5, 2, 2, Gray, { { 0, 1, 2, 3, 2 }, { 2, 2, 1, 0, 3 } }, {}, { 0, 2 }) },
        { "gray 4 bits, key 15", Spec(5, 2, 4, Gray, { { 15, 14, 0, 15, 7 }, { 1, 15, 15, 2, 3 } }, {}, { 0, 15 }) },
        { "gray 8 bits, key 128", Spec(4, 2, 8, Gray, { { 128, 127, 129, 128 }, { 0, 128, 255, 1 } }, {}, { 0, 128 }) },
        { "gray 16 bits, key 0x8001",
            Spec(3, 2, 16, Gray, { { 0x8001, 0x8000, 0x80FF }, { 0x0001, 0x8001, 0xFFFF } }, {}, { 0x80, 0x01 }) },
        { "RGB 8 bits, key (10, 20, 30)",
            Spec(3, 2, 8, Rgb, { { 10, 20, 30, 10, 20, 31, 30, 20, 10 }, { 10, 20, 30, 10, 20, 30, 0, 0, 0 } }, {},
                { 0, 10, 0, 20, 0, 30 }) },
        { "RGB 16 bits, key (0x1000, 0x2000, 0x3000)",
            Spec(2, 2, 16, Rgb,
                { { 0x1000, 0x2000, 0x3000, 0x1000, 0x2000, 0x3001 }, { 0, 0, 0, 0x1000, 0x2000, 0x3000 } }, {},
                { 0x10, 0, 0x20, 0, 0x30, 0 }) },
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("key.png");
        WriteFileBytes(path, BuildPng(c.spec));
        MagickImage m;
        ASSERT_TRUE(MagickDecode(path, m));
        TImageIO io;
        io.LoadImage(path);
        ASSERT_FALSE(io.AbortFlag);
        TIEBitmap& bmp = *io.IEBitmap();
        // Every fixture has a key pixel, as checked below, so the plane may not be marked fully
        // opaque.
        EXPECT_FALSE(bmp.AlphaPlane().AllMax);
        EXPECT_EQ(ComparePixels(bmp, m.width, m.height, m.rgb), "");
        EXPECT_EQ(CompareAlpha(bmp, m), "");
        EXPECT_NE(std::count(m.alpha.begin(), m.alpha.end(), 0), 0) << "the fixture has no transparent pixel";
    }
}

// The dispatcher reads the same file by extension and by content, with the alpha plane; the file's
// background chunk becomes the dispatcher's background.
TEST(PngPeers, DispatcherLoadsByExtensionAndByContent)
{
    REQUIRE_PEERS("convert");
    TempDir dir;
    TIEBitmap src;
    MakePicture(src, Picture::Photo, 40, 30);
    AddAlpha(src, false);
    const std::string pam = dir.File("src.pam"), png = dir.File("a.png"), renamed = dir.File("a.dat");
    WritePam(pam, src, true, false);
    // -background names the colour ImageMagick writes into bKGD, which is checked below.
    ASSERT_EQ(
        test::Run(PeerTool("convert") + " " + Quote(pam) + " -background '#0a141e' -interlace PNG PNG32:" + Quote(png)),
        0);
    // The same bytes under an extension that names no format.
    ASSERT_EQ(test::Run("cp " + Quote(png) + " " + Quote(renamed)), 0);

    TImageIO byName;
    std::vector<int> percents;
    // Collects every percentage reported during the load. They must never go down and must end at
    // 100.
    byName.OnProgress = [&](int p) { percents.push_back(p); };
    byName.LoadImage(png);
    ASSERT_FALSE(byName.AbortFlag);
    EXPECT_EQ(byName.Params.FileType, ioPNG);
    ASSERT_FALSE(percents.empty());
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), 100);

    TIEFileStream stream;
    ASSERT_TRUE(stream.Open(renamed, TIEFileStream::Mode::Read));
    TImageIO byContent;
    // LoadFromStreamAuto picks the codec from the content.
    byContent.LoadFromStreamAuto(stream);
    ASSERT_FALSE(byContent.AbortFlag);
    EXPECT_EQ(ComparePixels(*byName.IEBitmap(), *byContent.IEBitmap()), "");
    EXPECT_EQ(ComparePixels(*byName.IEBitmap(), src), "");
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            ASSERT_EQ(byContent.IEBitmap()->Alpha(x, y), src.Alpha(x, y)) << x << "," << y;

    // ImageMagick writes -background as the background chunk; the dispatcher's colour follows it.
    ASSERT_EQ(ChunkData(ReadFileBytes(png), "bKGD"), (Bytes { 0, 0x0a, 0, 0x14, 0, 0x1e }));
    // After a load by name, the dispatcher's Background takes the bKGD colour.
    EXPECT_EQ(byName.Background, RgbToColor(Rgb8(0x0a, 0x14, 0x1e)));

    // A PNG named as another format's file is read by its content.
    TImageIO wrongName;
    const std::string asBmp = dir.File("a.bmp");
    ASSERT_EQ(test::Run("cp " + Quote(png) + " " + Quote(asBmp)), 0);
    // The .bmp extension points to another format, yet the load must succeed and give the source
    // pixels.
    wrongName.LoadImage(asBmp);
    ASSERT_FALSE(wrongName.AbortFlag);
    EXPECT_EQ(ComparePixels(*wrongName.IEBitmap(), src), "");
}

// What we write, ImageMagick reads back pixel for pixel and pngcheck accepts.
TEST(PngPeers, ImageMagickReadsWhatWeWrite)
{
    REQUIRE_PEERS("convert");
    // pngcheck is optional here; without it, only ImageMagick judges the files.
    const bool havePngcheck = !PeerTool("pngcheck").empty();
    struct Case {
        const char* name;
        Picture picture;
        int bitsPerSample, samplesPerPixel;
        int alpha; // 0 none, 1 ramp, 2 binary
        bool interlaced;
        int filter;
    };
    const Case cases[] = {
        { "bilevel", Picture::BlackWhite, 1, 1, 0, false, 2 },
        { "palette", Picture::FewColors, 8, 1, 0, false, 2 },
        { "palette 4 bits", Picture::FewColors, 4, 1, 0, false, 0 },
        { "palette with transparency", Picture::FewColors, 8, 1, 2, false, 1 },
        { "gray", Picture::Gray, 8, 1, 0, false, 2 },
        { "RGB", Picture::Photo, 8, 3, 0, false, 2 },
        { "RGBA", Picture::Photo, 8, 3, 1, false, 2 },
        { "interlaced bilevel", Picture::BlackWhite, 1, 1, 0, true, 0 },
        { "interlaced palette with transparency", Picture::FewColors, 8, 1, 2, true, 2 },
        { "interlaced gray", Picture::Gray, 8, 1, 0, true, 1 },
        { "interlaced RGB", Picture::Photo, 8, 3, 0, true, 2 },
        { "interlaced RGBA", Picture::Photo, 8, 3, 1, true, 2 },
    };
    // One temporary folder serves all cases; each case overwrites ours.png.
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap src;
        MakePicture(src, c.picture, 45, 33);
        if (c.alpha)
            AddAlpha(src, c.alpha == 2);
        const std::string path = dir.File("ours.png");
        // TImageIO wraps src, so SaveToFile writes it with the parameters set below.
        TImageIO io(&src);
        io.Params.BitsPerSample = c.bitsPerSample;
        io.Params.SamplesPerPixel = c.samplesPerPixel;
        io.Params.PngInterlaced = c.interlaced;
        io.Params.PngFilter = uint8_t(c.filter);
        io.SaveToFile(ioPNG, path);
        ASSERT_FALSE(io.AbortFlag);
        if (havePngcheck) {
            EXPECT_EQ(PngCheck(path), "");
        }
        MagickImage m;
        ASSERT_TRUE(MagickDecode(path, m));
        ASSERT_EQ(m.width, 45);
        ASSERT_EQ(m.height, 33);
        for (int y = 0; y < 33; ++y)
            for (int x = 0; x < 45; ++x) {
                // Without alpha, every source pixel counts as opaque.
                const int alpha = c.alpha ? src.Alpha(x, y) : 255;
                const int theirs = m.alpha[size_t(y) * 45 + x];
                // A palette's transparency is on/off: from half opacity up a pixel is opaque.
                const int onOff = alpha < 128 ? 0 : 255;
                // One-sample layouts are judged on/off, so 127 reads 0 and 128 reads 255.
                // Three-sample layouts are judged on the exact alpha value.
                ASSERT_EQ(theirs, c.samplesPerPixel == 1 ? onOff : alpha) << x << "," << y;
                // A transparent palette pixel shows entry 0, the background, rather than its own
                // colour, so its colour is not compared.
                if (theirs == 0 && c.samplesPerPixel == 1)
                    continue;
                const TIERGB p = src.PixelRgb(x, y);
                const uint8_t* q = &m.rgb[(size_t(y) * 45 + x) * 3];
                ASSERT_EQ(RgbText(p), RgbText(Rgb8(q[0], q[1], q[2]))) << x << "," << y;
            }
    }
}

} // namespace
