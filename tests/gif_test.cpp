// GIF codec: hand-built files for the reader's edge cases, a truncation sweep, the writer's
// layout, and ImageMagick and giflib as judges in both directions.

#include "imaging/codecs/giffilter.h"
#include "imaging/codecs/giflzw.h"
#include "imaging/codecs/tiflzw.h"
#include "imaging/core/bytes.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/io/imageio.h"
#include "imaging/core/ioparams.h"
#include "support/testsupport.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace pixmill;
using namespace pixmill::test;

namespace {

using Bytes = std::vector<uint8_t>;
using Rgb = std::array<uint8_t, 3>; // red, green, blue as the file stores them

// TIERGB holds blue first, as CompareWithCoalesced's reversal of ImageMagick's RGBA also shows, so
// the file-order triple is reversed: {10, 20, 30} becomes blue 30, green 20, red 10.
TIERGB Bgr(const Rgb& c)
{
    return TIERGB { c[2], c[1], c[0] };
}

// ---------------------------------------------------------------------------------------------
// Hand-built files

int TableSizeField(size_t entries)
{
    // Finds the smallest field f whose table of 2 << f entries holds them all. For example, 4
    // colours give f = 1, 5 colours give f = 2 (8 entries) and 256 give 7. Zero, one or two
    // entries all give 0.
    int f = 0;
    while ((size_t(2) << f) < entries)
        ++f;
    return f;
}

void PutTable(Bytes& b, const std::vector<Rgb>& table)
{
    // A GIF table always has a power-of-two length, so unused slots are padded with black. For
    // example, 12 colours get field 3, so 16 entries are written and the last 4 are all zero.
    const size_t n = size_t(2) << TableSizeField(table.size());
    for (size_t i = 0; i < n; ++i) {
        const Rgb c = i < table.size() ? table[i] : Rgb {};
        b.insert(b.end(), c.begin(), c.end());
    }
}

// Appends GIF blocks to one byte vector in call order. The constructor writes the header and the
// optional global table. Each builder method returns the builder so calls chain. Done adds the
// trailer.
class GifBuilder {
public:
    // Writes the 6-byte version, the little-endian screen size, the packed screen byte, the
    // background index, and a zero aspect byte. The version text must hold at least 6 characters.
    GifBuilder(int screenWidth, int screenHeight, const std::vector<Rgb>& global, int background = 0,
        const char* version = "GIF89a")
    {
        for (int i = 0; i < 6; ++i)  // byte by byte: GCC 12 misjudges a ranged insert here
            B.push_back(uint8_t(version[i]));
        AppendLe16(B, screenWidth);
        AppendLe16(B, screenHeight);
        const int f = TableSizeField(global.size());
        // Bit 7 says a global table follows. Bits 4 to 6 (colour resolution) reuse the size field
        // of bits 0 to 2. For example, 4 colours give f = 1 and the byte 0x80 | 0x10 | 1 = 0x91.
        // An empty table gives 0 because TableSizeField(0) is 0.
        B.push_back(uint8_t((global.empty() ? 0 : 0x80) | (f << 4) | f));
        B.push_back(uint8_t(background));
        B.push_back(0);
        if (!global.empty())
            PutTable(B, global);
    }
    // A graphics control extension applies to the next image. Its flags use the GIF89a packing:
    // bit 0 is the transparency flag and bits 2 to 4 are the disposal method. So 0x04 means
    // disposal 1, 0x05 means disposal 1 with transparency, and 0x09 means disposal 2 with
    // transparency.
    GifBuilder& Control(uint8_t flags, int delay, int transparentIndex)
    {
        // Introducer, label, block size 4, flags, then the delay as two little-endian bytes, the
        // transparent index, and the block terminator. The delay is cut to 16 bits and the index
        // to 8.
        const uint8_t c[8]
            = { 0x21, 0xF9, 4, flags, uint8_t(delay), uint8_t(delay >> 8), uint8_t(transparentIndex), 0 };
        B.insert(B.end(), c, c + 8);
        return *this;
    }
    // Each text becomes one sub-block.
    GifBuilder& Comment(const std::vector<std::string>& blocks)
    {
        // A sub-block's length is one byte, so each text must be under 256 bytes to keep its
        // length right.
        B.push_back(0x21);
        B.push_back(0xFE);
        for (const auto& s : blocks) {
            B.push_back(uint8_t(s.size()));
            B.insert(B.end(), s.begin(), s.end());
        }
        // The zero-length block ends the comment extension.
        B.push_back(0);
        return *this;
    }
    // Writes an image descriptor and the frame's LZW data. The indexes are width × height bytes,
    // row by row. The bits argument is the code size handed to GifLzwEncode.
    GifBuilder& Image(int left, int top, int width, int height, const Bytes& indexes, int bits, bool interlaced = false,
        const std::vector<Rgb>& local = {})
    {
        B.push_back(0x2C);
        AppendLe16(B, left);
        AppendLe16(B, top);
        AppendLe16(B, width);
        AppendLe16(B, height);
        const int f = TableSizeField(local.size());
        // Unlike the screen byte, the image byte carries no resolution bits: bit 7 marks a local
        // table with its size in bits 0 to 2, and bit 6 marks interlace. For example, two local
        // colours, interlaced, give 0x80 | 0 | 0x40 = 0xC0.
        B.push_back(uint8_t((local.empty() ? 0 : 0x80 | f) | (interlaced ? 0x40 : 0)));
        if (!local.empty())
            PutTable(B, local);
        TIEMemoryStream data;
        // The encoder takes height before width. Its output starts with the minimum code size byte
        // right after the descriptor, which is the byte BrokenFilesAbort patches.
        GifLzwEncode(data, height, width, interlaced, indexes.data(), bits);
        const Bytes d = data.TakeBytes();
        B.insert(B.end(), d.begin(), d.end());
        return *this;
    }
    // Appends bytes unchanged. Tests use it for hand-written descriptors, junk between blocks, and
    // LZW data the encoder cannot make.
    GifBuilder& Raw(const Bytes& bytes)
    {
        B.insert(B.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // The current length, used to find the offset where a frame ends.
    size_t Size() const { return B.size(); }
    // Each call appends one more trailer byte and returns a copy, so the builder can still be read
    // after it.
    Bytes Done()
    {
        B.push_back(0x3B);
        return B;
    }

private:
    Bytes B;
};

// Makes diagonal bands (x / 3 + y / 2) modulo colors. About one pixel in seven is shifted by a
// second random draw, which breaks up runs. For example, with no shift, 2 colours and (x, y) = (3,
// 0), the index is 1. Every value is below colors, and the same seed always gives the same
// picture.
Bytes Pattern(int width, int height, int colors, uint32_t seed = 1)
{
    std::mt19937 rng(seed);
    Bytes p(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            p[size_t(y) * size_t(width) + size_t(x)]
                = uint8_t((uint32_t(x / 3 + y / 2) + ((rng() % 7) == 0 ? rng() : 0u)) % uint32_t(colors));
    return p;
}

// Draws random colours and keeps only ones not seen before, until n distinct colours are found.
// Distinct entries make each index map to one colour, so a writer cannot merge two entries and a
// pixel check cannot pass by chance.
std::vector<Rgb> Palette(int n, uint32_t seed = 7)
{
    std::mt19937 rng(seed);
    std::vector<Rgb> t;
    while (int(t.size()) < n) {
        const Rgb c { uint8_t(rng()), uint8_t(rng()), uint8_t(rng()) };
        if (std::find(t.begin(), t.end(), c) == t.end())
            t.push_back(c);
    }
    return t;
}

// Table-based image data for any code size up to 11: codes of the decoder's widths packed least
// significant bit first, a clear code whenever the table is full. Our encoder writes code sizes up to
// 8 only.
Bytes LzwData(int codeSize, const std::vector<int>& indexes)
{
    // The clear code is 2^codeSize and the end code is one above it, so for code size 9 the codes
    // are clear 512, end 513, and the first free entry 514.
    const int clear = 1 << codeSize, end = clear + 1;
    // Maps a (prefix code, next index) pair to its table code, as an LZW encoder's string table
    // does.
    std::map<std::pair<int, int>, int> table;
    std::vector<int> codes { clear };
    int next = end + 1, prefix = -1;
    for (const int c : indexes) {
        if (prefix < 0) {
            prefix = c;
            continue;
        }
        // While prefix plus the next index is already a known string, the prefix grows to that
        // string's code and nothing is written yet.
        if (const auto it = table.find({ prefix, c }); it != table.end()) {
            prefix = it->second;
            continue;
        }
        // The longest known string is written out. A new entry for it plus c is added only while
        // codes stay below 4096, the 12-bit limit.
        codes.push_back(prefix);
        if (next < 4096) {
            table[{ prefix, c }] = next++;
        } else {
            // When the table is full, a clear code is written and the table restarts from end + 1.
            // The pair that did not fit is not stored.
            codes.push_back(clear);
            table.clear();
            next = end + 1;
        }
        prefix = c;
    }
    // Flushes the last open string and writes the end code. The indexes must not be empty, or
    // prefix would still be −1 here.
    codes.insert(codes.end(), { prefix, end });
    return test::PackGif(codeSize, codes);
}

// ---------------------------------------------------------------------------------------------
// Loading through the dispatcher

struct Loaded {
    // Starts out true, so a result that never reached the load reads as failed.
    bool Abort = true;
    TIEBitmap Bitmap;
    TIOParamsVals Params;
    TColor Background = 0;
};

// How a load of frame index ends.
TIEStatus LoadStatus(const Bytes& file, int index = 0)
{
    // Loads into a throwaway bitmap, only to read the status, because Load keeps just the abort
    // flag and not the failure kind or reason.
    TIEBitmap b;
    TImageIO io(&b);
    io.Params.GifImageIndex = index;
    TIEMemoryStream s(file.data(), int64_t(file.size()));
    io.LoadFromStream(ioGIF, s);
    return io.Status;
}

// The result is returned on the heap and holds copies of the bitmap, the parameters and the
// background taken from the TImageIO after the call.
std::unique_ptr<Loaded> Load(const Bytes& file, int index = 0, bool paramsOnly = false)
{
    auto r = std::make_unique<Loaded>();
    TImageIO io(&r->Bitmap);
    io.Params.GifImageIndex = index;
    TIEMemoryStream s(file.data(), int64_t(file.size()));
    // ParamsFromStream is given no format, yet GifRead, FramesByIndex expects FileType to come
    // back as ioGIF. It reads header information without decoding pixels.
    if (paramsOnly)
        io.ParamsFromStream(s);
    else
        io.LoadFromStream(ioGIF, s);
    r->Abort = io.AbortFlag;
    r->Params = io.Params;
    r->Background = io.Background;
    return r;
}

// Checks a loaded Rgb24/Bw1 frame against indexes and a file-order table.
std::string FrameDiff(TIEBitmap& b, int width, int height, const Bytes& indexes, const std::vector<Rgb>& table)
{
    // Returns an empty string on a match. Otherwise it returns the first difference found, either
    // the size or the first wrong pixel in row order.
    if (b.Width() != width || b.Height() != height)
        return "size " + std::to_string(b.Width()) + "x" + std::to_string(b.Height());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t i = indexes[size_t(y) * size_t(width) + size_t(x)];
            // An index past the table's end is expected to load as all-zero black. For example,
            // index 3 with a 2-entry table expects {0, 0, 0}.
            const TIERGB want = i < table.size() ? Bgr(table[i]) : TIERGB {};
            if (!(b.PixelRgb(x, y) == want))
                return "pixel " + std::to_string(x) + "," + std::to_string(y);
        }
    return {};
}

uint8_t AlphaAt(TIEBitmap& b, int x, int y)
{
    // A bitmap with no alpha plane counts as fully opaque, so opaque and alpha-carrying results
    // compare alike.
    return b.HasAlphaPlane() ? b.AlphaPlane().RowPointer(y)[x] : 255;
}

// ---------------------------------------------------------------------------------------------
// Peers

bool MagickFrame(const std::string& path, int frame, int& w, int& h, Bytes& rgb)
{
    // Writes one frame as a PPM in a scratch directory, then parses it. The "[n]" suffix selects
    // the frame, and +repage drops its page offset so the size is the frame's own.
    const std::string convert = PeerTool("convert");
    TempDir dir;
    const std::string ppm = dir.File("frame.ppm");
    // A failed run of convert returns false, and the caller's ASSERT stops the case.
    if (test::Run(convert + " " + Quote(path + "[" + std::to_string(frame) + "]") + " +repage " + Quote(ppm)) != 0)
        return false;
    return MagickRgb(ppm, w, h, rgb);
}

// ImageMagick's alpha of a frame, one byte per pixel.
Bytes MagickAlpha(const std::string& path, int frame = 0)
{
    TempDir dir;
    const std::string out = dir.File("alpha.gray");
    // The gray: output is raw, one byte per pixel with no header. A failed run returns an empty
    // vector, which callers catch by checking the size.
    if (test::Run(PeerTool("convert") + " " + Quote(path + "[" + std::to_string(frame) + "]")
            + " -alpha extract -depth 8 " + Quote("gray:" + out))
        != 0)
        return {};
    return ReadFileBytes(out);
}

// Stderr is merged into the text so that giftext's error messages are searchable too. The exit
// code goes back through rc.
std::string GifText(const std::string& path, int* rc)
{
    std::string out;
    *rc = test::Run(PeerTool("giftext") + " " + Quote(path) + " 2>&1", &out);
    return out;
}

// An Rgb24 image holding exactly the given colours.
void MakeColorImage(TIEBitmap& b, int width, int height, const std::vector<Rgb>& colors, uint32_t seed = 3)
{
    // Each pixel takes the colour its Pattern index names, so colors must not be empty (Pattern
    // takes a modulo by its size).
    const Bytes idx = Pattern(width, height, int(colors.size()), seed);
    b.Allocate(width, height, TIEPixelFormat::Rgb24);
    for (int y = 0; y < height; ++y) {
        // Rows are viewed as TIERGB, which relies on Rgb24 storing three bytes per pixel in
        // TIERGB's order.
        auto* row = reinterpret_cast<TIERGB*>(b.RowPointer(y));
        for (int x = 0; x < width; ++x)
            row[x] = Bgr(colors[idx[size_t(y) * size_t(width) + size_t(x)]]);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Reader

TEST(GifRead, BlackThenWhiteLoadsAsBw1)
{
    const Bytes idx = Pattern(9, 5, 2); // 9 wide: the last pixel of a row sits in a second byte
    // Only black first and white second loads as Bw1. Swapping the colours, or using any other
    // pair, gives Rgb24. Every case still reports one bit, one sample and two map entries.
    struct Case {
        const char* name;
        std::vector<Rgb> table;
        TIEPixelFormat format;
    } cases[] = {
        { "black then white", { { 0, 0, 0 }, { 255, 255, 255 } }, TIEPixelFormat::Bw1 },
        { "white then black", { { 255, 255, 255 }, { 0, 0, 0 } }, TIEPixelFormat::Rgb24 },
        { "two colours", { { 0, 0, 0 }, { 255, 0, 0 } }, TIEPixelFormat::Rgb24 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 1 is the LZW code size, the smallest a two-colour frame can use.
        auto r = Load(GifBuilder(9, 5, c.table).Image(0, 0, 9, 5, idx, 1).Done());
        ASSERT_FALSE(r->Abort);
        // Bw1 is the format chosen by the reader, so it is compared, not assumed.
        EXPECT_EQ(r->Bitmap.PixelFormat(), c.format);
        EXPECT_EQ(FrameDiff(r->Bitmap, 9, 5, idx, c.table), "");
        EXPECT_EQ(r->Params.BitsPerSample, 1);
        EXPECT_EQ(r->Params.SamplesPerPixel, 1);
        EXPECT_EQ(r->Params.ColorMapCount(), 2);
        EXPECT_FALSE(r->Bitmap.HasAlphaPlane());
    }
}

// Covers the screen background, the control extension's flag bit, delay, disposal and transparent
// index, and the alpha plane a transparent index creates.
TEST(GifRead, TransparencyAndControlExtension)
{
    const std::vector<Rgb> table { { 10, 20, 30 }, { 200, 0, 0 }, { 0, 200, 0 }, { 0, 0, 200 } };
    const Bytes idx = Pattern(16, 12, 4);

    // With no control extension, screen background index 3 alone sets both the parameter and the
    // loader's Background colour.
    auto opaque = Load(GifBuilder(16, 12, table, 3).Image(0, 0, 16, 12, idx, 2).Done());
    ASSERT_FALSE(opaque->Abort);
    EXPECT_FALSE(opaque->Params.GifTransparent);
    EXPECT_FALSE(opaque->Bitmap.HasAlphaPlane()); // nothing transparent: no alpha plane to carry along
    // GifBackground is a TIERGB, so the file-order entry goes through Bgr before comparing.
    EXPECT_EQ(opaque->Params.GifBackground, Bgr(table[3]));
    EXPECT_EQ(opaque->Background, RgbToColor(Bgr(table[3])));

    // Flag bit 0 clear: the index is not transparent.
    auto flagClear = Load(GifBuilder(16, 12, table).Control(0x04, 5, 2).Image(0, 0, 16, 12, idx, 2).Done());
    ASSERT_FALSE(flagClear->Abort);
    EXPECT_FALSE(flagClear->Params.GifTransparent);
    EXPECT_FALSE(flagClear->Bitmap.HasAlphaPlane());
    EXPECT_EQ(flagClear->Params.GifDisposal, 1);
    EXPECT_EQ(flagClear->Params.GifDelayTime, 5);

    // Flags 0x09 set transparency and disposal 2, and the delay of 300 needs both of its bytes.
    auto r = Load(GifBuilder(16, 12, table, 3).Control(0x09, 300, 2).Image(0, 0, 16, 12, idx, 2).Done());
    ASSERT_FALSE(r->Abort);
    EXPECT_TRUE(r->Params.GifTransparent);
    EXPECT_EQ(r->Params.GifTransparentColor, Bgr(table[2]));
    EXPECT_EQ(r->Params.GifDelayTime, 300);
    EXPECT_EQ(r->Params.GifDisposal, 2);
    // With a transparent index set, the reported background is the transparent colour (entry 2),
    // not the screen's background entry 3.
    EXPECT_EQ(r->Background, RgbToColor(Bgr(table[2])));
    EXPECT_EQ(FrameDiff(r->Bitmap, 16, 12, idx, table), "");
    ASSERT_TRUE(r->Bitmap.HasAlphaPlane());
    // The alpha plane is 0 exactly where the index equals 2, the transparent one, and 255
    // everywhere else.
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(AlphaAt(r->Bitmap, x, y), idx[size_t(y) * 16 + size_t(x)] == 2 ? 0 : 255) << x << "," << y;
}

TEST(GifRead, FramesByIndex)
{
    const std::vector<Rgb> global = Palette(4);
    const std::vector<Rgb> local = Palette(16, 9);
    const Bytes f0 = Pattern(20, 10, 4, 1), f1 = Pattern(7, 5, 16, 2), f2 = Pattern(3, 9, 4, 3);
    // Three frames of different sizes and places on a 40 × 30 screen. The middle frame uses a
    // 16-entry local table, 4-bit codes and interlace. Comments sit before, between and after the
    // frames.
    const Bytes file = GifBuilder(40, 30, global, 1)
                           .Comment({ "first" })
                           .Control(0x00, 10, 0)
                           .Image(0, 0, 20, 10, f0, 2)
                           .Comment({ "second", std::string("\0hidden", 7), "third" })
                           .Control(0x05, 20, 3)
                           .Image(5, 6, 7, 5, f1, 4, true, local)
                           .Control(0x00, 30, 0)
                           .Image(1, 2, 3, 9, f2, 2)
                           .Comment({ "last" })
                           .Done();
    struct Case {
        int index;
        int width, height, left, top, delay;
        bool transparent, interlaced;
        const Bytes* pixels;
        const std::vector<Rgb>* table;
    } cases[] = {
        { 0, 20, 10, 0, 0, 10, false, false, &f0, &global },
        { 1, 7, 5, 5, 6, 20, true, true, &f1, &local },
        { 2, 3, 9, 1, 2, 30, false, false, &f2, &global },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        auto r = Load(file, c.index);
        ASSERT_FALSE(r->Abort);
        EXPECT_EQ(FrameDiff(r->Bitmap, c.width, c.height, *c.pixels, *c.table), "");
        const TIOParamsVals& p = r->Params;
        EXPECT_EQ(p.Width, c.width);
        EXPECT_EQ(p.Height, c.height);
        EXPECT_EQ(p.GifXPos, c.left);
        EXPECT_EQ(p.GifYPos, c.top);
        EXPECT_EQ(p.GifDelayTime, c.delay);
        EXPECT_EQ(p.GifTransparent, c.transparent);
        EXPECT_EQ(p.GifInterlaced, c.interlaced);
        // The count and the screen size come from the whole file, whichever frame is selected.
        EXPECT_EQ(p.GifImageCount, 3);
        EXPECT_EQ(p.GifScreenWidth, 40);
        EXPECT_EQ(p.GifScreenHeight, 30);
        // The map count follows the table the frame actually uses: 4 for the global table, 16 for
        // frame 1's local one.
        EXPECT_EQ(p.ColorMapCount(), int(c.table->size()));
        // All four comments come back for every frame index. The sub-block that starts with a zero
        // byte is not among them.
        EXPECT_EQ(p.GifComments, (std::vector<std::string> { "first", "second", "third", "last" }));
    }

    // A frame beyond the file: the header read reports the frames found, a load fails.
    auto info = Load(file, 3, true);
    EXPECT_EQ(info->Params.GifImageCount, 3);
    EXPECT_EQ(info->Params.FileType, ioGIF);
    auto beyond = Load(file, 3);
    EXPECT_TRUE(beyond->Abort);
    EXPECT_EQ(beyond->Params.GifImageCount, 3);
}

// Covers layouts a strict reader would refuse: stray bytes, a missing trailer, no colour table at
// all, and indexes beyond a small table.
TEST(GifRead, OddLayouts)
{
    const std::vector<Rgb> table { { 1, 2, 3 }, { 4, 5, 6 } };
    const Bytes idx = Pattern(6, 4, 2);

    // Bytes other than "!", "," and ";" between blocks are skipped one at a time.
    auto junk = Load(GifBuilder(6, 4, table).Raw({ 0, 0, 0x99 }).Image(0, 0, 6, 4, idx, 1).Raw({ 0x07 }).Done());
    ASSERT_FALSE(junk->Abort);
    EXPECT_EQ(FrameDiff(junk->Bitmap, 6, 4, idx, table), "");
    EXPECT_EQ(junk->Params.GifImageCount, 1);

    // No trailer: the end of the file ends the blocks.
    Bytes cut = GifBuilder(6, 4, table).Image(0, 0, 6, 4, idx, 1).Done();
    // Drops the 0x3B trailer that Done appended.
    cut.pop_back();
    EXPECT_FALSE(Load(cut)->Abort);

    // No color table at all: a gray ramp stands in.
    const Bytes idx8 = Pattern(5, 5, 256);
    // An empty table list writes no global-table flag, and the 8-bit code size lets indexes reach
    // 255. Each one loads as the gray whose three channels all equal the index.
    auto gray = Load(GifBuilder(5, 5, {}).Image(0, 0, 5, 5, idx8, 8).Done());
    ASSERT_FALSE(gray->Abort);
    for (int i = 0; i < 25; ++i) {
        const uint8_t v = idx8[size_t(i)];
        ASSERT_EQ(gray->Bitmap.PixelRgb(i % 5, i / 5), (TIERGB { v, v, v }));
    }

    // Indexes beyond a small table show black; the local table wins over the global one.
    const Bytes wide { 0, 1, 2, 3 };
    const std::vector<Rgb> local { { 9, 9, 9 }, { 200, 100, 50 } };
    // Both tables have 2 entries, but frame colours {9, 9, 9} and {200, 100, 50} come from the
    // local one. Indexes 2 and 3 go past it and load as black.
    auto beyond = Load(GifBuilder(4, 1, table).Image(0, 0, 4, 1, wide, 2, false, local).Done());
    ASSERT_FALSE(beyond->Abort);
    EXPECT_EQ(FrameDiff(beyond->Bitmap, 4, 1, wide, local), "");
    // The sample depth follows the 2-entry table, not the 2-bit code size.
    EXPECT_EQ(beyond->Params.BitsPerSample, 1);
}

TEST(GifRead, BrokenFilesAbort)
{
    const std::vector<Rgb> table { { 0, 0, 0 }, { 255, 255, 255 } };
    const Bytes idx = Pattern(8, 8, 2);
    const Bytes good = GifBuilder(8, 8, table).Image(0, 0, 8, 8, idx, 1).Done();
    Bytes badCodeSize = good;
    // The offset is the 13-byte header, plus a 6-byte table of two entries, plus the 10-byte image
    // descriptor, which lands on the minimum code size byte.
    badCodeSize[13 + 6 + 10] = 12; // the image's minimum code size
    // The descriptor places an 8 × 8 frame at the origin with no local table. Its data is one
    // hand-packed sub-block.
    Bytes badCode = GifBuilder(8, 8, table)
                        .Raw({ 0x2C, 0, 0, 0, 0, 8, 0, 8, 0, 0 })
                        .Raw({ 2, 2, 0xC4, 0x01, 0 }) // clear, 0, then a code beyond the table
                        .Done();
    struct Case {
        const char* name;
        Bytes file;
        TIEFailure failure;
        const char* word; // what the reason must name
    } cases[] = {
        { "not a GIF", Bytes { 'G', 'I', 'X', '8', '9', 'a', 8, 0, 8, 0, 0, 0, 0, 0x3B }, TIEFailure::NotThisFormat,
            "not a GIF file" },
        { "header only", Bytes(good.begin(), good.begin() + 13), TIEFailure::Truncated, "truncated" },
        { "global table cut", Bytes(good.begin(), good.begin() + 16), TIEFailure::Truncated, "colour table" },
        { "minimum code size out of range", badCodeSize, TIEFailure::Corrupt,
            "code size 12 is not valid: its codes would be wider than 12 bits" },
        { "code beyond the table", badCode, TIEFailure::Corrupt, "corrupt LZW data in row 0" },
        { "no frame", GifBuilder(8, 8, table).Comment({ "x" }).Done(), TIEFailure::Corrupt, "no image" },
        { "image data cut", Bytes(good.begin(), good.end() - 8), TIEFailure::Truncated, "of 8 rows" },
    };
    // Each broken file must abort, and the status must give both the expected failure kind and a
    // reason naming the problem.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Load and LoadStatus each decode the file separately, so both the abort flag and the
        // status are checked on the same bytes.
        EXPECT_TRUE(Load(c.file)->Abort);
        const TIEStatus status = LoadStatus(c.file);
        EXPECT_EQ(status.Failure, c.failure) << status.Reason;
        EXPECT_NE(status.Reason.find(c.word), std::string::npos) << status.Reason;
    }
    // Asking for frame 5 of a one-frame file names both the frame asked for and the count found.
    EXPECT_NE(LoadStatus(good, 5).Reason.find("no frame 5 (the file has 1)"), std::string::npos);
}

// Loads frame 1 from every prefix of a three-frame file, from empty up to one byte short.
TEST(GifRead, TruncationSweep)
{
    const std::vector<Rgb> table = Palette(16);
    const Bytes f0 = Pattern(30, 20, 16, 4), f1 = Pattern(25, 17, 16, 5);
    GifBuilder g(40, 40, table);
    // Frame 1 is interlaced and preceded by a control extension whose transparent index is 3, so
    // the sweep also cuts inside the extension and inside interlaced data.
    g.Comment({ "a comment" }).Image(0, 0, 30, 20, f0, 4).Control(0x01, 0, 3).Image(2, 2, 25, 17, f1, 4, true);
    const size_t frameEnd = g.Size(); // the selected frame is complete from here on
    const Bytes file = g.Comment({ "after" }).Image(0, 0, 30, 20, f0, 4).Done();

    // A cut of 0 gives an empty stream. The last cut leaves only the trailer missing.
    for (size_t cut = 0; cut < file.size(); ++cut) {
        SCOPED_TRACE(cut);
        const Bytes part(file.begin(), file.begin() + long(cut));
        auto r = Load(part, 1);
        // The load must fail for every cut before frame 1 is complete, and succeed for every cut
        // after, even where the "after" comment or frame 2 is cut short.
        ASSERT_EQ(r->Abort, cut < frameEnd);
        if (r->Abort) {
            // Any failure must give a reason more specific than the generic one.
            EXPECT_NE(LoadStatus(part, 1).Reason, "cannot read the image data");
        }
        // Once the frame is complete, its pixels must match exactly, whatever follows it.
        if (cut >= frameEnd) {
            ASSERT_EQ(FrameDiff(r->Bitmap, 25, 17, f1, table), "");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

// Abort starts false, and Save always sets it from the save.
struct Written {
    Bytes File;
    bool Abort = false;
};

// The setup callback edits the parameters before SaveToStream, so each test sets only the options
// it needs.
Written Save(TIEBitmap& b, const std::function<void(TIOParamsVals&)>& setup)
{
    TImageIO io(&b);
    setup(io.Params);
    TIEMemoryStream out;
    io.SaveToStream(ioGIF, out);
    return { out.TakeBytes(), io.AbortFlag };
}

// The parts of a file this writer makes.
struct Layout {
    std::string Version;
    int Bits = 0;
    int Background = 0;
    std::vector<Rgb> Table;
    uint8_t ControlFlags = 0;
    int TransparentIndex = 0;
    uint8_t ImageFlags = 0;
    Bytes Tail; // everything after the LZW data
};

// Parses the layout this writer makes: a header, a global table of 2^Bits entries, then at once a
// control extension and a descriptor with no local table. Returns false if a marker is not where
// expected. at() throws std::out_of_range on data that ends early.
bool Parse(const Bytes& f, Layout& l)
{
    l = Layout();
    if (f.size() < 13)
        return false;
    l.Version.assign(f.begin(), f.begin() + 6);
    // The low three bits of the screen byte hold bits − 1. For example, a packed byte whose low
    // bits are 7 means 8 bits and a 256-entry table.
    l.Bits = (f[10] & 7) + 1;
    l.Background = f[11];
    size_t p = 13;
    // The table covers 3 << Bits bytes from offset 13, for example 768 bytes at 8 bits.
    for (int i = 0; i < (1 << l.Bits); ++i, p += 3)
        l.Table.push_back(Rgb { f.at(p), f.at(p + 1), f.at(p + 2) });
    // The extension must follow the table directly, with block size 4.
    if (f.at(p) != 0x21 || f.at(p + 1) != 0xF9 || f.at(p + 2) != 4)
        return false;
    l.ControlFlags = f.at(p + 3);
    // Offset 6 within the extension skips the introducer, label, size, flags and the two delay
    // bytes.
    l.TransparentIndex = f.at(p + 6);
    p += 8;
    if (f.at(p) != 0x2C)
        return false;
    // Offset 9 is the packed byte after the separator and the four 16-bit position and size
    // fields.
    l.ImageFlags = f.at(p + 9);
    // Moves past the 10-byte descriptor and the minimum code size byte.
    p += 11; // descriptor and code size
    // Each sub-block starts with its length byte. A zero length ends the image data.
    while (f.at(p) != 0)
        p += 1 + f[p];
    // The tail starts after the terminating zero, so for a plain file it holds only the trailer.
    l.Tail.assign(f.begin() + long(p) + 1, f.end());
    return true;
}

} // namespace

TEST(GifWrite, PixelsBelowHalfOpacityTakeTheLastIndex)
{
    TIEBitmap b;
    MakeTestImage(b, 64, 48); // far more than 255 colours
    TIEBitmap& alpha = b.AlphaPlane();
    const uint8_t levels[] = { 0, 127, 128, 254 }; // on/off transparency: 128 and up are shown
    // Every fifth diagonal gets one of the four levels, cycling every 5 columns. All other pixels
    // stay fully opaque.
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            alpha.RowPointer(y)[x] = (x + y) % 5 == 0 ? levels[(x / 5) % 4] : 255;
    // With far more than 256 colours, the writer must reduce them, and one entry is kept for
    // transparency.
    const Written w = Save(b, [](TIOParamsVals& p) { p.BitsPerSample = 8; });
    ASSERT_FALSE(w.Abort);
    Layout l;
    ASSERT_TRUE(Parse(w.File, l));
    EXPECT_EQ(l.Bits, 8);
    // 0x09 is transparency plus disposal 2.
    EXPECT_EQ(l.ControlFlags, 0x09);
    // The transparent entry is the last of the 256.
    EXPECT_EQ(l.TransparentIndex, 255);
    EXPECT_EQ(l.Tail, (Bytes { 0x3B })); // no comments: no comment extension, which giflib would misread

    auto r = Load(w.File);
    ASSERT_FALSE(r->Abort);
    ASSERT_TRUE(r->Bitmap.HasAlphaPlane());
    // Only the 0-or-not result is compared, since colours were reduced and the reloaded alpha is 0
    // or 255.
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            ASSERT_EQ(AlphaAt(r->Bitmap, x, y) == 0, alpha.RowPointer(y)[x] < 128) << x << "," << y;
}

TEST(GifWrite, ColoursThatFitAreStoredExactly)
{
    // Every PNG and GIF load carries an alpha plane; one that hides nothing must not cost the
    // table an entry, and one that does hide pixels must not let their colours take entries.
    struct Case {
        // Each case says how many colours, the bits to write, how many pixels to hide, and the
        // control flags to expect (0x08 is disposal 2 alone; 0x09 adds transparency).
        const char* name;
        int colors, bits;
        int hidden; // pixels made transparent, each with a colour of its own
        uint8_t controlFlags;
    } cases[] = {
        { "256 colours, opaque alpha plane", 256, 8, 0, 0x08 },
        { "16 colours at 4 bits, opaque alpha plane", 16, 4, 0, 0x08 },
        { "255 visible colours and hidden pixels of other colours", 255, 8, 40, 0x09 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Rgb> colors = Palette(c.colors, 11);
        TIEBitmap b;
        // Colours cycle along the rows of 1920 pixels, so each of up to 256 colours appears at
        // least once.
        MakeRgb(b, 48, 40, [&](int x, int y) { return Bgr(colors[size_t(y * 48 + x) % colors.size()]); });
        TIEBitmap& alpha = b.AlphaPlane(); // fully opaque
        // Hidden positions are (7i mod 48, 13i mod 40). Since 13 and 40 share no factor, the 40
        // rows differ for i below 40, so each hidden pixel lands on its own spot.
        for (int i = 0; i < c.hidden; ++i) {
            const int x = (i * 7) % 48, y = (i * 13) % 40;
            alpha.RowPointer(y)[x] = 0;
            // Writes raw bytes straight into the Rgb24 row, giving each hidden pixel a colour that
            // differs by its first byte.
            b.RowPointer(y)[3 * x] = uint8_t(i); // colours found nowhere else
            b.RowPointer(y)[3 * x + 1] = 1;
            b.RowPointer(y)[3 * x + 2] = 2;
        }
        // In the third case, 255 visible colours plus the transparent entry fill exactly 256.
        const Written w = Save(b, [&](TIOParamsVals& p) { p.BitsPerSample = c.bits; });
        ASSERT_FALSE(w.Abort);
        Layout l;
        ASSERT_TRUE(Parse(w.File, l));
        EXPECT_EQ(l.Bits, c.bits);
        // An alpha plane that hides nothing must not turn on transparency.
        EXPECT_EQ(l.ControlFlags, c.controlFlags);
        auto back = Load(w.File);
        ASSERT_FALSE(back->Abort);
        // Hidden pixels must come back transparent. Visible ones must come back with their exact
        // colour, which shows no visible colour lost its entry.
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 48; ++x) {
                const bool hidden = alpha.RowPointer(y)[x] == 0;
                ASSERT_EQ(AlphaAt(back->Bitmap, x, y), hidden ? 0 : 255) << x << "," << y;
                if (!hidden) {
                    ASSERT_EQ(back->Bitmap.PixelRgb(x, y), b.PixelRgb(x, y)) << x << "," << y;
                }
            }
    }
}

TEST(GifWrite, OneBitTables)
{
    // Bw1 as it is; a two-colour image keeps its colours, darker first.
    TIEBitmap bw;
    bw.Allocate(13, 7, TIEPixelFormat::Bw1);
    // Bytes vary by row through the XOR with y × 37, so each row has its own packed bit pattern,
    // including the padding bits past column 13.
    for (int y = 0; y < 7; ++y)
        for (int i = 0; i < bw.RowLength(); ++i)
            bw.RowPointer(y)[i] = uint8_t(0x5A ^ (y * 37));
    Written w = Save(bw, [](TIOParamsVals& p) { p.BitsPerSample = 1; });
    Layout l;
    ASSERT_TRUE(Parse(w.File, l));
    EXPECT_EQ(l.Bits, 1);
    // The Bw1 bitmap is written with a black-then-white table, the order the reader turns back
    // into Bw1.
    EXPECT_EQ(l.Table, (std::vector<Rgb> { { 0, 0, 0 }, { 255, 255, 255 } }));
    // No transparency, and disposal 2.
    EXPECT_EQ(l.ControlFlags, 0x08);
    auto back = Load(w.File);
    ASSERT_FALSE(back->Abort);
    EXPECT_EQ(back->Bitmap.PixelFormat(), TIEPixelFormat::Bw1);
    EXPECT_EQ(ComparePixels(back->Bitmap, bw), "");

    const std::vector<Rgb> redBlue { { 255, 0, 0 }, { 0, 0, 255 } };
    TIEBitmap two;
    MakeColorImage(two, 21, 9, redBlue);
    w = Save(two, [](TIOParamsVals& p) { p.BitsPerSample = 1; });
    ASSERT_TRUE(Parse(w.File, l));
    EXPECT_EQ(l.Bits, 1);
    EXPECT_EQ(l.Table, (std::vector<Rgb> { { 0, 0, 255 }, { 255, 0, 0 } })); // blue is the darker
    back = Load(w.File);
    ASSERT_FALSE(back->Abort);
    EXPECT_EQ(ComparePixels(back->Bitmap, two), "");

    // With an alpha plane a 1-bit table has no spare entry: the table grows to 2 bits.
    TIEBitmap& a = bw.AlphaPlane();
    a.RowPointer(3)[5] = 0;
    w = Save(bw, [](TIOParamsVals& p) { p.BitsPerSample = 1; });
    ASSERT_TRUE(Parse(w.File, l));
    EXPECT_EQ(l.Bits, 2);
    // Growing to 2 bits gives 4 entries. The two colours take 0 and 1, and the last entry, 3, is
    // transparent.
    EXPECT_EQ(l.TransparentIndex, 3);
    EXPECT_EQ(l.ControlFlags, 0x09);
    back = Load(w.File);
    ASSERT_FALSE(back->Abort);
    // Only pixel (5, 3) is clear. The others keep their black or white.
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 13; ++x) {
            ASSERT_EQ(AlphaAt(back->Bitmap, x, y), x == 5 && y == 3 ? 0 : 255);
            if (x != 5 || y != 3) {
                ASSERT_EQ(back->Bitmap.PixelRgb(x, y), bw.PixelRgb(x, y));
            }
        }
}

TEST(GifWrite, OptionsAndComments)
{
    const std::vector<Rgb> colors = Palette(12);
    TIEBitmap b;
    MakeColorImage(b, 33, 19, colors);
    // 300 bytes is more than one 255-byte sub-block can hold.
    const std::string longComment(300, 'c');
    const Written w = Save(b, [&](TIOParamsVals& p) {
        p.BitsPerSample = 4;
        p.GifVersion = "GIF87a";
        p.GifInterlaced = true;
        p.GifTransparent = true;
        p.GifTransparentColor = Bgr(colors[5]);
        p.GifBackground = Bgr(colors[7]);
        p.GifDelayTime = 0x1234;
        // The empty comment does not come back, as the expected list after the reload shows.
        p.GifComments = { "one", "", longComment };
    });
    ASSERT_FALSE(w.Abort);
    Layout l;
    ASSERT_TRUE(Parse(w.File, l));
    EXPECT_EQ(l.Version, "GIF87a");
    EXPECT_EQ(l.Bits, 4);
    // 0x40 is interlace with no local table.
    EXPECT_EQ(l.ImageFlags, 0x40);
    EXPECT_EQ(l.ControlFlags, 0x09);
    // Index lookups into the written table must find the asked-for transparent and background
    // colours, whatever entries the writer gave them.
    EXPECT_EQ(l.Table.at(size_t(l.TransparentIndex)), colors[5]);
    EXPECT_EQ(l.Table.at(size_t(l.Background)), colors[7]);

    auto r = Load(w.File);
    ASSERT_FALSE(r->Abort);
    EXPECT_EQ(ComparePixels(r->Bitmap, b), "");
    EXPECT_TRUE(r->Params.GifInterlaced);
    EXPECT_EQ(r->Params.GifDelayTime, 0x1234);
    EXPECT_EQ(r->Params.GifTransparentColor, Bgr(colors[5]));
    // A comment longer than a sub-block comes back in pieces of 255.
    EXPECT_EQ(r->Params.GifComments, (std::vector<std::string> { "one", std::string(255, 'c'), std::string(45, 'c') }));

    // A transparent colour the image does not hold marks no pixel.
    const Written none = Save(b, [&](TIOParamsVals& p) {
        p.BitsPerSample = 4;
        p.GifTransparent = true;
        p.GifTransparentColor = TIERGB { 1, 2, 3 };
    });
    // Saved with transparency on but no pixel of that colour, so every reloaded pixel is fully
    // opaque.
    auto rn = Load(none.File);
    ASSERT_FALSE(rn->Abort);
    for (int y = 0; y < 19; ++y)
        for (int x = 0; x < 33; ++x)
            ASSERT_EQ(AlphaAt(rn->Bitmap, x, y), 255);
}

TEST(GifWrite, Failures)
{
    TIEBitmap b;
    MakeColorImage(b, 40, 30, Palette(100));

    // Short writes anywhere: header, LZW data, trailer.
    const Written full = Save(b, [](TIOParamsVals& p) { p.BitsPerSample = 8; });
    ASSERT_FALSE(full.Abort);
    // The limits break the write inside the header (5 bytes), in the middle of the data (800), and
    // before the last byte (the trailer). Each must abort.
    for (const int64_t limit : { int64_t(5), int64_t(800), int64_t(full.File.size()) - 1 }) {
        SCOPED_TRACE(limit);
        TImageIO io(&b);
        io.Params.BitsPerSample = 8;
        TShortWriteStream out(limit);
        io.SaveToStream(ioGIF, out);
        EXPECT_TRUE(io.AbortFlag);
    }
    // Sizes a GIF cannot hold.
    TIEBitmap huge;
    // 70000 is above 65535, the most a GIF's 16-bit width field holds.
    ASSERT_TRUE(huge.Allocate(70000, 1, TIEPixelFormat::Bw1));
    EXPECT_TRUE(Save(huge, [](TIOParamsVals& p) { p.BitsPerSample = 1; }).Abort);
}

// ---------------------------------------------------------------------------------------------
// Peers: files written by ImageMagick and giflib

TEST(GifPeers, ImageMagickFilesReadPixelExact)
{
    // The case is skipped unless the convert and giftext tools can be found.
    REQUIRE_PEERS("convert", "giftext");
    TempDir dir;
    TIEBitmap photo;
    MakeTestImage(photo, 120, 90);
    TImageIO(&photo).SaveBmp(dir.File("photo.bmp"));
    TIEBitmap few;
    MakeColorImage(few, 50, 40, Palette(6));
    TImageIO(&few).SaveBmp(dir.File("few.bmp"));
    // The top-left pixel's colour becomes the key that ImageMagick makes transparent.
    const TIERGB key = few.PixelRgb(0, 0);
    char keyText[16];
    // Formats the key as #RRGGBB for convert. The buffer of 16 has room for the 7 characters and
    // the terminator.
    std::snprintf(keyText, sizeof keyText, "#%02X%02X%02X", key.r, key.g, key.b);

    struct Case {
        const char* name;
        std::string args;
        bool transparent;
        const char* version;
    } cases[] = {
        { "256 colours", "photo.bmp -colors 256", false, "GIF89a" },
        { "2 colours", "photo.bmp -colors 2", false, "GIF89a" },
        { "black and white", "photo.bmp -monochrome", false, "GIF89a" },
        { "interlaced", "photo.bmp -colors 200 -interlace GIF", false, "GIF89a" },
        { "transparent", std::string("few.bmp -transparent '") + keyText + "'", true, "GIF89a" },
        { "GIF87a", "few.bmp", false, "GIF87a" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(std::string(c.name) + ".gif");
        // The GIF87: prefix makes convert write the older version.
        const std::string target = std::string(c.version) == "GIF87a" ? "GIF87:" + path : path;
        // The command runs inside the directory so the bare names in the argument lists resolve.
        ASSERT_EQ(test::Run("cd " + Quote(dir.Path().string()) + " && " + PeerTool("convert") + " " + c.args + " "
                      + Quote(target)),
            0);
        int w = 0, h = 0;
        Bytes rgb;
        // ImageMagick's own decode of the GIF is the reference. The BMP sources are not, because
        // convert may have reduced their colours.
        ASSERT_TRUE(MagickRgb(path, w, h, rgb));

        TIEBitmap byName;
        TImageIO io(&byName);
        // Loads by file name here, and from a stream by content below. Both must give the same
        // pixels.
        io.LoadImage(path);
        ASSERT_FALSE(io.AbortFlag);
        EXPECT_EQ(io.Params.GifVersion, c.version);
        EXPECT_EQ(ComparePixels(byName, w, h, rgb), "");

        TIEBitmap byContent;
        TImageIO io2(&byContent);
        TIEFileStream s;
        ASSERT_TRUE(s.Open(path, TIEFileStream::Mode::Read));
        io2.LoadFromStreamAuto(s);
        ASSERT_FALSE(io2.AbortFlag);
        EXPECT_EQ(ComparePixels(byContent, w, h, rgb), "");

        // The same file under a wrong name is still recognised by its content.
        std::filesystem::copy_file(path, path + ".png");
        // A copy with a .png name must still be detected as GIF.
        EXPECT_EQ(io.DetectFileType(path + ".png", false), ioGIF);

        // For the transparent file, the alpha must match ImageMagick's pixel for pixel, and at
        // least one pixel must be clear, so the check is not passed by a fully opaque image.
        if (c.transparent) {
            EXPECT_TRUE(io.Params.GifTransparent);
            const Bytes alpha = MagickAlpha(path);
            ASSERT_EQ(alpha.size(), size_t(w) * size_t(h));
            size_t clear = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    ASSERT_EQ(AlphaAt(byName, x, y), alpha[size_t(y) * size_t(w) + size_t(x)]) << x << "," << y;
                    clear += alpha[size_t(y) * size_t(w) + size_t(x)] == 0;
                }
            EXPECT_GT(clear, 0u);
        }
    }
}

// Code sizes 9 to 11 fit the 12-bit codes, so other encoders write them. Their roots above 255 have
// no palette entry: ImageMagick shows entry 0 for them, and so do we.
TEST(GifPeers, CodeSizesAbove8ReadAsImageMagickReadsThem)
{
    // Skipped without convert.
    REQUIRE_PEERS("convert");
    TempDir dir;
    const std::vector<Rgb> table = Palette(256); // entry 0 is not black
    const int w = 96, h = 64;
    for (const int codeSize : { 9, 10, 11 }) {
        SCOPED_TRACE("code size " + std::to_string(codeSize));
        // Runs of repeated strings (long table entries, a clear when the table fills) between roots
        // drawn from the whole code size, among them 255, 256 and the last root.
        std::mt19937 rng { uint32_t(codeSize) };
        // Indexes are kept as int because roots can reach 2047, beyond a byte.
        std::vector<int> indexes(size_t(w) * size_t(h));
        // Blocks of 512 pixels alternate. Odd blocks repeat seven values 41 apart (0 to 246),
        // which builds long strings and fills the table. Even blocks draw random roots from the
        // whole code range.
        for (size_t i = 0; i < indexes.size(); ++i)
            indexes[i] = (i / 512) % 2 ? int(i % 7) * 41 : int(rng() % (1u << codeSize));
        // Pins the edge roots 255, 256 and the last root, so every case has them whatever the
        // generator draws.
        indexes[0] = 255, indexes[1] = 256, indexes[2] = (1 << codeSize) - 1;
        // A hand-written descriptor, since the builder's encoder stops at code size 8. 96 and 64
        // each fit in the low byte of their field.
        const Bytes file = GifBuilder(w, h, table)
                               .Raw({ 0x2C, 0, 0, 0, 0, uint8_t(w), 0, uint8_t(h), 0, 0 })
                               .Raw(LzwData(codeSize, indexes))
                               .Done();
        const std::string path = dir.File("wide" + std::to_string(codeSize) + ".gif");
        WriteFileBytes(path, file);

        auto ours = Load(file);
        ASSERT_FALSE(ours->Abort) << LoadStatus(file).Reason;
        Bytes wanted;
        // Roots of 256 and above are expected to show entry 0's colour, which is why Palette's
        // entry 0 matters.
        for (const int i : indexes)
            wanted.push_back(uint8_t(i < 256 ? i : 0));
        EXPECT_EQ(FrameDiff(ours->Bitmap, w, h, wanted, table), "");
        // ImageMagick warns of the indexes beyond its palette and exits 1, but writes the picture.
        const std::string ppm = dir.File("wide" + std::to_string(codeSize) + ".ppm");
        std::string said;
        // The trailing || true keeps the exit code from mattering. Only the warning text and the
        // written PPM are checked.
        test::Run(PeerTool("convert") + " " + Quote(path) + " " + Quote(ppm) + " 2>&1 || true", &said);
        EXPECT_NE(said.find("invalid colormap index"), std::string::npos) << said;
        int mw = 0, mh = 0;
        Bytes rgb;
        ASSERT_TRUE(MagickRgb(ppm, mw, mh, rgb));
        EXPECT_EQ(ComparePixels(ours->Bitmap, mw, mh, rgb), "");
    }
}

TEST(GifPeers, ImageMagickFramesByIndex)
{
    REQUIRE_PEERS("convert", "giftext");
    TempDir dir;
    for (int i = 0; i < 3; ++i) {
        TIEBitmap b;
        // Seeds 10, 11 and 12 give three different pictures.
        MakeTestImage(b, 60, 40, uint32_t(10 + i));
        TImageIO(&b).SaveBmp(dir.File("f" + std::to_string(i) + ".bmp"));
    }
    const std::string path = dir.File("anim.gif");
    // -delay 15 gives every frame a 15 in the control extension's delay field.
    ASSERT_EQ(test::Run(PeerTool("convert") + " -delay 15 " + Quote(dir.File("f0.bmp")) + " "
                  + Quote(dir.File("f1.bmp")) + " " + Quote(dir.File("f2.bmp")) + " " + Quote(path)),
        0);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        int w = 0, h = 0;
        Bytes rgb;
        // ImageMagick's frame is read with its offset dropped, so it compares with our frame on
        // its own.
        ASSERT_TRUE(MagickFrame(path, i, w, h, rgb));
        TIEBitmap b;
        TImageIO io(&b);
        io.Params.GifImageIndex = i;
        io.LoadImage(path);
        ASSERT_FALSE(io.AbortFlag);
        EXPECT_EQ(io.Params.GifImageCount, 3);
        EXPECT_EQ(io.Params.GifDelayTime, 15);
        EXPECT_EQ(ComparePixels(b, w, h, rgb), "");
    }
}

TEST(GifPeers, GiflibFilesRead)
{
    REQUIRE_PEERS("gifbuild");
    TempDir dir;
    // Three frames of their own sizes: global and local tables, interlace, transparency, comments.
    const std::string text = "screen width 12\nscreen height 9\nscreen colors 4\nscreen background 1\n"
                             "screen map\n rgb 000 000 000 is a\n rgb 255 255 255 is b\n rgb 255 000 000 is c\n"
                             " rgb 000 000 255 is d\nend\n"
                             "comment\nhello\nend\n"
                             "image\nimage left 2\nimage top 1\nimage bits 5 by 3\nabcda\nbcdab\ncdabc\n"
                             "graphics control\n disposal mode 1\n delay 40\n transparent index 3\nend\n"
                             "image\nimage left 1\nimage top 2\nimage interlaced\nimage bits 4 by 11\n"
                             "abcd\nbcda\ncdab\ndabc\naaaa\nbbbb\ncccc\ndddd\nabab\ncdcd\nacac\n"
                             "comment\nbye\nend\n"
                             "image\nimage map\n rgb 010 020 030 is x\n rgb 040 050 060 is y\nend\n"
                             "image bits 3 by 2\nxyx\nyxy\n";
    // gifbuild reads this text form and writes the GIF on standard output.
    WriteFileBytes(dir.File("multi.txt"), Bytes(text.begin(), text.end()));
    const std::string multi = dir.File("multi.gif");
    ASSERT_EQ(test::Run(PeerTool("gifbuild") + " " + Quote(dir.File("multi.txt")) + " > " + Quote(multi)), 0);

    const std::vector<Rgb> global { { 0, 0, 0 }, { 255, 255, 255 }, { 255, 0, 0 }, { 0, 0, 255 } };
    const std::vector<Rgb> local { { 10, 20, 30 }, { 40, 50, 60 } };
    // Turns letter rows into indexes by each letter's place in keys, skipping newlines. For
    // example, "cd" with keys "abcd" gives 2, 3.
    auto indexes = [](const std::string& rows, const std::string& keys) {
        Bytes b;
        for (const char ch : rows)
            if (ch != '\n')
                b.push_back(uint8_t(keys.find(ch)));
        return b;
    };
    // Each case holds the frame index, size, position, expected indexes, table used, and flags.
    // Only frame 1 follows the control extension, so only it is transparent.
    struct Case {
        int index, width, height, left, top;
        Bytes pixels;
        const std::vector<Rgb>* table;
        bool transparent, interlaced;
    } cases[] = {
        { 0, 5, 3, 2, 1, indexes("abcda\nbcdab\ncdabc", "abcd"), &global, false, false },
        { 1, 4, 11, 1, 2, indexes("abcdbcdacdabdabcaaaabbbbccccddddababcdcdacac", "abcd"), &global, true, true },
        { 2, 3, 2, 0, 0, indexes("xyxyxy", "xy"), &local, false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        TIEBitmap b;
        TImageIO io(&b);
        io.Params.GifImageIndex = c.index;
        io.LoadImage(multi);
        ASSERT_FALSE(io.AbortFlag);
        EXPECT_EQ(FrameDiff(b, c.width, c.height, c.pixels, *c.table), "");
        EXPECT_EQ(io.Params.GifXPos, c.left);
        EXPECT_EQ(io.Params.GifYPos, c.top);
        EXPECT_EQ(io.Params.GifTransparent, c.transparent);
        EXPECT_EQ(io.Params.GifInterlaced, c.interlaced);
        EXPECT_EQ(io.Params.GifImageCount, 3);
        EXPECT_EQ(io.Params.GifComments, (std::vector<std::string> { "hello", "bye" }));
        if (c.transparent) {
            EXPECT_EQ(io.Params.GifDelayTime, 40);
            EXPECT_EQ(io.Params.GifDisposal, 1);
            // The transparent index 3 is the letter d, so alpha is 0 exactly on d pixels.
            for (int y = 0; y < c.height; ++y)
                for (int x = 0; x < c.width; ++x)
                    ASSERT_EQ(AlphaAt(b, x, y), c.pixels[size_t(y * c.width + x)] == 3 ? 0 : 255);
        }
    }

    // 256 colours in hex rows, no extensions (giflib then writes GIF87a).
    std::ostringstream big;
    // The screen map lists 256 entries as decimal triples, one per line.
    big << "screen width 32\nscreen height 16\nscreen colors 256\nscreen map\n";
    const std::vector<Rgb> table = Palette(256, 5);
    for (const Rgb& c : table)
        big << " rgb " << int(c[0]) << " " << int(c[1]) << " " << int(c[2]) << "\n";
    // In hex mode, each pixel is two hex digits.
    big << "end\nimage\nimage bits 32 by 16 hex\n";
    const Bytes idx = Pattern(32, 16, 256, 8);
    char hex[3];
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 32; ++x) {
            std::snprintf(hex, sizeof hex, "%02x", idx[size_t(y * 32 + x)]);
            big << hex;
        }
        big << "\n";
    }
    const std::string bigText = big.str();
    WriteFileBytes(dir.File("big.txt"), Bytes(bigText.begin(), bigText.end()));
    const std::string bigGif = dir.File("big.gif");
    ASSERT_EQ(test::Run(PeerTool("gifbuild") + " " + Quote(dir.File("big.txt")) + " > " + Quote(bigGif)), 0);
    TIEBitmap b;
    TImageIO io(&b);
    io.LoadImage(bigGif);
    ASSERT_FALSE(io.AbortFlag);
    // The version is checked against the file's own first six bytes, not a fixed string.
    EXPECT_EQ(io.Params.GifVersion, std::string(reinterpret_cast<const char*>(ReadFileBytes(bigGif).data()), 6));
    // 256 colours need all 8 bits.
    EXPECT_EQ(io.Params.BitsPerSample, 8);
    EXPECT_EQ(FrameDiff(b, 32, 16, idx, table), "");
}

// ---------------------------------------------------------------------------------------------
// The first frame on its logical screen

namespace {

// A gifbuild file: a 16 x 16 frame of red and green squares with a yellow (index 3) top-left
// corner, placed at (left, top) of a screen whose background (index 2) is blue. With transparent
// the control extension makes index 3 transparent.
std::string CanvasFixture(
    const TempDir& dir, const std::string& name, int screenWidth, int screenHeight, int left, int top, bool transparent)
{
    // Four colours: a red, b green, c blue (the background, index 2), d yellow.
    std::ostringstream t;
    t << "screen width " << screenWidth << "\nscreen height " << screenHeight
      << "\nscreen colors 4\nscreen background 2\nscreen map\n rgb 255 0 0 is a\n rgb 0 255 0 is b\n"
         " rgb 0 0 255 is c\n rgb 255 255 0 is d\nend\n";
    // The control extension comes before the image, so it applies to this frame.
    if (transparent)
        t << "graphics control\n disposal mode 0\n transparent index 3\nend\n";
    t << "image\nimage left " << left << "\nimage top " << top << "\nimage bits 16 by 16\n";
    for (int y = 0; y < 16; ++y) {
        // The top-left 3 × 3 is d. Elsewhere, 4 × 4 squares alternate between a and b.
        for (int x = 0; x < 16; ++x)
            t << (x < 3 && y < 3 ? 'd' : (x / 4 + y / 4) % 2 ? 'b' : 'a');
        t << "\n";
    }
    const std::string text = t.str();
    WriteFileBytes(dir.File(name + ".txt"), Bytes(text.begin(), text.end()));
    const std::string gif = dir.File(name + ".gif");
    // An empty path means gifbuild failed. Callers check for it before loading.
    if (test::Run(PeerTool("gifbuild") + " " + Quote(dir.File(name + ".txt")) + " > " + Quote(gif)) != 0)
        return {};
    return gif;
}

// Our image (with its alpha plane) against ImageMagick's coalesced first frame of a file; colours
// are compared where a pixel is not fully transparent.
std::string CompareWithCoalesced(TIEBitmap& ours, const std::string& path)
{
    int w = 0, h = 0;
    Bytes rgba;
    // The coalesced frame comes as 4 bytes per pixel in R, G, B, A order, covering the whole
    // screen.
    if (!MagickCoalescedRgba(path, w, h, rgba))
        return "ImageMagick could not read " + path;
    if (ours.Width() != w || ours.Height() != h)
        return "size " + std::to_string(ours.Width()) + "x" + std::to_string(ours.Height()) + " vs " + std::to_string(w)
            + "x" + std::to_string(h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = rgba.data() + 4 * (size_t(y) * size_t(w) + size_t(x));
            const std::string at = " at " + std::to_string(x) + "," + std::to_string(y);
            if (AlphaAt(ours, x, y) != p[3])
                return "alpha " + std::to_string(AlphaAt(ours, x, y)) + " vs " + std::to_string(p[3]) + at;
            // ImageMagick's RGB is reversed into TIERGB's blue-first order. Under a fully
            // transparent pixel, the colour is not compared.
            if (p[3] != 0 && !(ours.PixelRgb(x, y) == TIERGB { p[2], p[1], p[0] }))
                return "colour " + RgbText(ours.PixelRgb(x, y)) + at;
        }
    return {};
}

} // namespace

TEST(GifPeers, FirstFrameComposedOnTheLogicalScreen)
{
    REQUIRE_PEERS("gifbuild", "convert");
    TempDir dir;
    struct Case {
        const char* name;
        int screenWidth, screenHeight, left, top;
        bool transparent;
    } cases[] = {
        { "background colour around the frame", 32, 32, 5, 10, false },
        { "transparent around a frame with a transparent index", 32, 32, 5, 10, true },
        { "a frame reaching past the screen is cut off", 12, 14, 5, 10, false },
        { "a frame filling the screen stays as it is", 16, 16, 0, 0, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its fixture under the same name, overwriting the previous one.
        const std::string gif = CanvasFixture(dir, "f", c.screenWidth, c.screenHeight, c.left, c.top, c.transparent);
        ASSERT_FALSE(gif.empty());
        TIEBitmap b;
        TImageIO io(&b);
        io.LoadImage(gif);
        ASSERT_FALSE(io.AbortFlag);
        // The reader itself keeps the frame by itself.
        EXPECT_EQ(b.Width(), 16);
        EXPECT_EQ(io.Params.GifXPos, c.left);
        // Composing replaces the bitmap with one the size of the screen. In the third case, the 12
        // × 14 screen shows only the 7 × 4 corner of a frame placed at (5, 10).
        GIFComposeOnScreen(b, io.Params);
        EXPECT_EQ(CompareWithCoalesced(b, gif), "");
        EXPECT_EQ(io.Params.Width, c.screenWidth);
        EXPECT_EQ(io.Params.Height, c.screenHeight);
        // After composing, the frame's offset is folded into the image, so the position reads as
        // the origin.
        EXPECT_EQ(io.Params.GifXPos, 0);
        EXPECT_EQ(io.Params.GifYPos, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Peers: our files read by ImageMagick and giflib

TEST(GifPeers, OurFilesReadByPeers)
{
    // Skipped without convert and giftext.
    REQUIRE_PEERS("convert", "giftext");
    TempDir dir;
    struct Case {
        const char* name;
        int bits;
        int colors; // 0: black and white Bw1
        bool interlaced;
        const char* version;
        bool transparentOption; // transparent colour from the options
        bool alpha; // some pixels transparent through the alpha plane
    } cases[] = {
        { "8 bits", 8, 256, false, "GIF89a", false, false },
        { "8 bits interlaced GIF87a", 8, 180, true, "GIF87a", false, false },
        { "4 bits, transparent colour", 4, 16, false, "GIF89a", true, false },
        { "4 bits, alpha plane", 4, 15, true, "GIF89a", false, true },
        { "8 bits, alpha plane", 8, 255, false, "GIF89a", false, true },
        { "1 bit black and white", 1, 0, true, "GIF89a", false, false },
        { "1 bit two colours", 1, 2, false, "GIF87a", true, false },
        { "1 bit with alpha plane", 1, 0, false, "GIF89a", false, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int width = 77, height = 45;
        TIEBitmap src;
        std::vector<Rgb> colors;
        // colors 0 selects a Bw1 source built bit by bit. Other counts use an Rgb24 image of that
        // many palette colours.
        if (c.colors == 0) {
            src.Allocate(width, height, TIEPixelFormat::Bw1);
            const Bytes idx = Pattern(width, height, 2, 11);
            for (int y = 0; y < height; ++y) {
                uint8_t* row = src.RowPointer(y);
                // Clearing the whole row first keeps the padding bits past column 77 at zero.
                std::memset(row, 0, size_t(src.RowLength()));
                // Bw1 packs the leftmost pixel in the high bit. For example, x = 9 sets mask 0x40
                // in byte 1.
                for (int x = 0; x < width; ++x)
                    if (idx[size_t(y * width + x)])
                        row[x >> 3] |= uint8_t(0x80 >> (x & 7));
            }
        } else {
            // The colour count is used as the seed, so each case gets its own palette.
            colors = Palette(c.colors, uint32_t(c.colors));
            MakeColorImage(src, width, height, colors);
        }
        if (c.alpha) {
            TIEBitmap& a = src.AlphaPlane();
            // Alpha is 0 where (3x + y) is a multiple of 7, and 255 elsewhere.
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    a.RowPointer(y)[x] = (x * 3 + y) % 7 == 0 ? 0 : 255;
        }
        // The key is always set, but it only counts when GifTransparent is on.
        const TIERGB key = src.PixelRgb(4, 4);
        const std::string path = dir.File(std::string(c.name) + ".gif");
        TImageIO io(&src);
        io.Params.BitsPerSample = c.bits;
        io.Params.GifInterlaced = c.interlaced;
        io.Params.GifVersion = c.version;
        io.Params.GifTransparent = c.transparentOption;
        io.Params.GifTransparentColor = key;
        // SaveGif writes the file through the same parameters a stream save uses.
        io.SaveGif(path);
        ASSERT_FALSE(io.AbortFlag);

        const Bytes file = ReadFileBytes(path);
        EXPECT_EQ(std::string(file.begin(), file.begin() + 6), c.version);
        int rc = 0;
        const std::string text = GifText(path, &rc);
        EXPECT_EQ(rc, 0) << text;
        EXPECT_NE(text.find("GIF file terminated normally"), std::string::npos) << text;
        EXPECT_NE(text.find(c.interlaced ? "Image is Interlaced" : "Image is Non Interlaced"), std::string::npos);
        // Either the option or the alpha plane must make giftext report transparency on.
        const bool transparent = c.transparentOption || c.alpha;
        EXPECT_NE(text.find(transparent ? "Transparency on: yes" : "Transparency on: no"), std::string::npos);

        int w = 0, h = 0;
        Bytes rgb;
        ASSERT_TRUE(MagickRgb(path, w, h, rgb));
        ASSERT_EQ(w, width);
        ASSERT_EQ(h, height);
        const Bytes alpha = transparent ? MagickAlpha(path) : Bytes();
        if (transparent) {
            ASSERT_EQ(alpha.size(), size_t(w) * size_t(h));
        }
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const size_t i = size_t(y * width + x);
                const TIERGB s = src.PixelRgb(x, y);
                bool clear = false;
                // With an alpha plane, any value below 255 counts as clear (here only 0 occurs).
                // Otherwise the option clears every pixel of the key colour.
                if (c.alpha)
                    clear = src.AlphaPlane().RowPointer(y)[x] < 255;
                else if (c.transparentOption)
                    clear = s == key;
                if (transparent) {
                    ASSERT_EQ(alpha[i], clear ? 0 : 255) << x << "," << y;
                }
                // Every visible pixel must keep its exact colour in ImageMagick's decode.
                if (!clear) {
                    ASSERT_EQ((Rgb { rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2] }), (Rgb { s.r, s.g, s.b }))
                        << x << "," << y;
                }
            }
    }
}

// ---------------------------------------------------------------------------------------------
// The conversion run's GIF row, end to end

TEST(GifBatch, SettingsReachTheFile)
{
    // The batch binary sits in the build's bin directory. If it was not built, the test is skipped
    // instead of failed.
    const std::string batch = std::string(PIXMILL_BIN_DIR) + "/pixmill-batch";
    if (!std::filesystem::exists(batch))
        GTEST_SKIP() << "pixmill-batch missing";
    REQUIRE_PEERS("convert", "giftext");
    TempDir dir;
    const std::string out = dir.File("out");
    std::filesystem::create_directory(out);

    // A picture, and a PNG with transparent pixels.
    TIEBitmap photo;
    MakeTestImage(photo, 64, 48);
    TImageIO(&photo).SaveBmp(dir.File("photo.bmp"));
    TIEBitmap clip;
    MakeColorImage(clip, 40, 30, Palette(20));
    TIEBitmap& a = clip.AlphaPlane();
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            a.RowPointer(y)[x] = x < 10 ? 0 : 255;
    TImageIO pngIo(&clip);
    pngIo.SavePng(dir.File("clip.png"));
    ASSERT_FALSE(pngIo.AbortFlag);

    const TIERGB red = photo.PixelRgb(63, 0); // the gradient's reddest corner
    // Settings ask for GIF87a, interlace, and transparency of the red corner's colour, given as
    // the TColor integer RgbToColor makes.
    const std::string ini
        = "[GIF]\nVersion=87\nInterlaced=1\nTransparent=1\nColor=" + std::to_string(RgbToColor(red)) + "\n";
    WriteFileBytes(dir.File("settings.ini"), Bytes(ini.begin(), ini.end()));
    std::string log;
    // Standard input is /dev/null so the run cannot wait for input. Stderr goes into the log shown
    // on failure.
    const int rc = test::Run(Quote(batch) + " --settings " + Quote(dir.File("settings.ini"))
            + " --format gif --color 256" + " --output " + Quote(out) + " " + Quote(dir.File("photo.bmp")) + " "
            + Quote(dir.File("clip.png")) + " </dev/null 2>&1",
        &log);
    ASSERT_EQ(rc, 0) << log;

    const std::string photoGif = out + "/photo.gif";
    const Bytes file = ReadFileBytes(photoGif);
    ASSERT_GT(file.size(), 6u);
    // The version setting must reach the header.
    EXPECT_EQ(std::string(file.begin(), file.begin() + 6), "GIF87a");
    int gifRc = 0;
    const std::string text = GifText(photoGif, &gifRc);
    EXPECT_EQ(gifRc, 0) << text;
    EXPECT_NE(text.find("Image is Interlaced"), std::string::npos) << text;
    EXPECT_NE(text.find("Transparency on: yes"), std::string::npos) << text;
    TIEBitmap back;
    TImageIO io(&back);
    io.LoadImage(photoGif);
    ASSERT_FALSE(io.AbortFlag);
    EXPECT_TRUE(io.Params.GifInterlaced);
    EXPECT_TRUE(io.Params.GifTransparent);
    EXPECT_EQ(AlphaAt(back, 63, 0), 0); // the transparent colour's own pixel

    // The PNG's transparent pixels stay transparent.
    const std::string clipGif = out + "/clip.gif";
    const Bytes alpha = MagickAlpha(clipGif);
    ASSERT_EQ(alpha.size(), size_t(40 * 30));
    int w = 0, h = 0;
    Bytes rgb;
    ASSERT_TRUE(MagickRgb(clipGif, w, h, rgb));
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            const size_t i = size_t(y * 40 + x);
            // The first 10 columns were transparent in the PNG and stay transparent. Every other
            // pixel keeps its exact colour.
            ASSERT_EQ(alpha[i], x < 10 ? 0 : 255) << x << "," << y;
            if (x >= 10) {
                const TIERGB s = clip.PixelRgb(x, y);
                ASSERT_EQ((Rgb { rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2] }), (Rgb { s.r, s.g, s.b }));
            }
        }
}

TEST(GifBatch, PalettesTransparencyAndCanvasSurviveTheRun)
{
    const std::string batch = std::string(PIXMILL_BIN_DIR) + "/pixmill-batch";
    if (!std::filesystem::exists(batch))
        GTEST_SKIP() << "pixmill-batch missing";
    REQUIRE_PEERS("convert", "gifbuild");
    TempDir dir;
    const std::string out = dir.File("out");
    std::filesystem::create_directory(out);

    // A PNG of exactly 256 colours, written by ImageMagick.
    const std::vector<Rgb> colors = Palette(256, 21);
    TIEBitmap many;
    // The index y × 64 + 3x modulo 256 spreads all 256 colours over the 2560 pixels.
    MakeRgb(many, 64, 40, [&](int x, int y) { return Bgr(colors[size_t(y * 64 + x * 3) % colors.size()]); });
    WritePpm(many, dir.File("many.ppm"));
    ASSERT_EQ(
        test::Run(PeerTool("convert") + " " + Quote(dir.File("many.ppm")) + " " + Quote(dir.File("many.png"))), 0);
    // A photograph with a soft vignette: alpha falls from 255 in the middle to 0 in the corners.
    TIEBitmap soft;
    MakeTestImage(soft, 64, 48, 5);
    TIEBitmap& a = soft.AlphaPlane();
    // Alpha falls with the Manhattan distance from the centre. At the corner (0, 0), 63 + 47 = 110
    // gives 0. At (31, 23), 1 + 1 = 2 gives 255 − 510 / 110 = 251.
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            a.RowPointer(y)[x] = uint8_t(std::max(0, 255 - (std::abs(2 * x - 63) + std::abs(2 * y - 47)) * 255 / 110));
    TImageIO softIo(&soft);
    softIo.SavePng(dir.File("soft.png"));
    ASSERT_FALSE(softIo.AbortFlag);
    // The canvas fixture is transparent and the opaque one is not. Both are 32 × 32 with the frame
    // at (5, 10).
    const std::string canvas = CanvasFixture(dir, "canvas", 32, 32, 5, 10, true);
    const std::string opaque = CanvasFixture(dir, "opaque", 32, 32, 5, 10, false);
    ASSERT_FALSE(canvas.empty() || opaque.empty());

    // Every run passes the same settings path with its own format and colour arguments, and a
    // failed exit code fails the test without stopping it.
    auto run = [&](const std::string& args, const std::string& file) {
        std::string log;
        const int rc = test::Run(Quote(batch) + " --settings " + Quote(dir.File("settings.ini")) + " " + args
                + " --output " + Quote(out) + " " + Quote(file) + " </dev/null 2>&1",
            &log);
        EXPECT_EQ(rc, 0) << log;
    };
    run("--format gif --color 256", dir.File("many.png"));
    run("--format gif --color 256", dir.File("soft.png"));
    run("--format gif --color 256", opaque);
    // The transparent canvas is converted to PNG, so the composing is checked in a second output
    // format.
    run("--format png", canvas);

    // Every pixel of the 256-colour picture stays as it was.
    int w = 0, h = 0;
    Bytes source, converted;
    ASSERT_TRUE(MagickRgb(dir.File("many.png"), w, h, source));
    ASSERT_TRUE(MagickRgb(out + "/many.gif", w, h, converted));
    // All pixels of the whole picture, compared as one buffer.
    EXPECT_TRUE(source == converted);
    int gifRc = 0;
    EXPECT_NE(GifText(out + "/many.gif", &gifRc).find("Transparency on: no"), std::string::npos);

    // Only what is less than half opaque turns transparent.
    const Bytes alpha = MagickAlpha(out + "/soft.gif");
    ASSERT_EQ(alpha.size(), size_t(64 * 48));
    // Alpha of 128 and above must stay fully opaque; anything lower becomes fully clear.
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            ASSERT_EQ(alpha[size_t(y * 64 + x)], a.RowPointer(y)[x] >= 128 ? 255 : 0) << x << "," << y;

    // A frame away from the screen's corner: the new files show the whole screen, as peers do,
    // and a new GIF holds it at its own origin.
    for (const auto& [written, from] :
        { std::pair { out + "/opaque.gif", opaque }, std::pair { out + "/canvas.png", canvas } }) {
        // Each converted file is loaded and compared with ImageMagick's coalesced view of its
        // source.
        SCOPED_TRACE(written);
        TIEBitmap b;
        TImageIO io(&b);
        io.LoadImage(written);
        ASSERT_FALSE(io.AbortFlag);
        // The converted file holds the whole screen, so its frame sits at the origin.
        EXPECT_EQ(io.Params.GifXPos, 0);
        EXPECT_EQ(CompareWithCoalesced(b, from), "");
    }
}
