// Windows metafiles rendered to pixels: WMF files built byte by byte here, EMF files built here and
// written by libEMF (a writer emulating the Windows graphics calls) at test time.
#include "imaging/codecs/metafile.h"
#include "imaging/codecs/metafilegui.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/io/imageio.h"
#include "imaging/core/ioparams.h"
#include "support/testsupport.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace pixmill;
using namespace std::string_literals;

namespace {

// ---------------------------------------------------------------------------------------------
// Colours (platform colour values, red in the low byte) and pixel probes

constexpr TColor Rgb(int r, int g, int b)
{
    // Each channel is shifted into its own byte, red lowest, green next, blue above it. For
    // example, Rgb(255, 0, 0) is 0x0000FF and Rgb(0, 0, 255) is 0xFF0000.
    return TColor(r) | (TColor(g) << 8) | (TColor(b) << 16);
}
// These colours are compared with pixels read back through At, so each must hold exactly the 8-bit
// value a renderer writes.
constexpr TColor White = Rgb(255, 255, 255), Black = Rgb(0, 0, 0), Red = Rgb(255, 0, 0), Green = Rgb(0, 255, 0),
                 Blue = Rgb(0, 0, 255), Yellow = Rgb(255, 255, 0), Magenta = Rgb(255, 0, 255);

// Turns a colour into red-green-blue order, so a failed expectation prints colours as they are
// usually written. Both sides of each comparison go through the same function, so the unpadded
// output of std::hex does no harm: Red prints "#ff0000", Green "#ff00" and Black "#0".
std::string Hex(TColor c)
{
    std::ostringstream s;
    // The low byte (red) moves up 16 bits, the high byte (blue) moves down 16 bits, and green
    // stays in the middle.
    s << "#" << std::hex << ((c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF));
    return s.str();
}

// Reads the pixel as RGB and turns it into a TColor, so it can be compared directly with the
// constants above.
TColor At(TIEBitmap& b, int x, int y)
{
    return RgbToColor(b.PixelRgb(x, y));
}

// One expected colour at one pixel, with a label that appears in the failure message.
struct TProbe {
    const char* What;
    int X, Y;
    TColor Color;
};

// Uses EXPECT rather than ASSERT, so every probe is checked and reported even after one fails.
void ExpectPixels(TIEBitmap& b, std::initializer_list<TProbe> probes)
{
    for (const TProbe& p : probes)
        EXPECT_EQ(Hex(At(b, p.X, p.Y)), Hex(p.Color)) << p.What << " at (" << p.X << ", " << p.Y << ")";
}

// A half-open pixel rectangle. X2 and Y2 are the first column and row outside it, so {10, 10, 60,
// 33} covers 50 x 23 pixels.
struct TBox {
    int X1, Y1, X2, Y2; // inclusive-exclusive
    bool Has(int x, int y) const { return x >= X1 && x < X2 && y >= Y1 && y < Y2; }
};

// The loop bounds are clipped to the bitmap, so a box that overhangs the picture, or the
// whole-picture box {0, 0, 200, 100}, is safe. A box with X2 <= X1 counts 0.
int CountColor(TIEBitmap& b, const TBox& box, TColor c)
{
    int n = 0;
    for (int y = std::max(0, box.Y1); y < std::min(b.Height(), box.Y2); ++y)
        for (int x = std::max(0, box.X1); x < std::min(b.Width(), box.X2); ++x)
            n += At(b, x, y) == c;
    return n;
}

// Scans the whole bitmap and counts every pixel outside the box that differs from the background.
// The text tests use it to prove that nothing was drawn beyond an allowed area.
int CountOutside(TIEBitmap& b, const TBox& box, TColor background)
{
    int n = 0;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x)
            n += !box.Has(x, y) && At(b, x, y) != background;
    return n;
}

// Bounds of the pixels that are not the background.
TBox DrawnBounds(TIEBitmap& b, TColor background)
{
    // Starts from an inverted box that the first drawn pixel replaces. If nothing was drawn, a 200
    // x 100 picture returns {200, 100, 0, 0}, a box with negative width and height.
    TBox r { b.Width(), b.Height(), 0, 0 };
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x)
            if (At(b, x, y) != background) {
                // X2 and Y2 grow to one past the last drawn pixel, which keeps the half-open rule
                // of TBox.
                r.X1 = std::min(r.X1, x);
                r.Y1 = std::min(r.Y1, y);
                r.X2 = std::max(r.X2, x + 1);
                r.Y2 = std::max(r.Y2, y + 1);
            }
    return r;
}

// ---------------------------------------------------------------------------------------------
// Byte builders

struct TBytes {
    // The little-endian bytes built so far. Every helper appends to this vector and returns *this,
    // so calls can be chained.
    std::vector<uint8_t> B;
    // Keeps only the low 8 bits of v, so negative or large values wrap rather than fail.
    TBytes& U8(int v)
    {
        B.push_back(uint8_t(v));
        return *this;
    }
    // Writes the low byte first. Negative values wrap to two's complement: U16(-100) writes 9C FF.
    TBytes& U16(int v) { return U8(v & 0xFF).U8((v >> 8) & 0xFF); }
    // A 32-bit value is written as two 16-bit halves, low half first, so 0x11223344 becomes 44 33
    // 22 11.
    TBytes& U32(uint32_t v) { return U16(int(v & 0xFFFF)).U16(int(v >> 16)); }
    // Signed values are written through their two's complement bit pattern, so -41 becomes BF FF
    // FF FF.
    TBytes& I32s(std::initializer_list<int32_t> vs)
    {
        for (int32_t v : vs)
            U32(uint32_t(v));
        return *this;
    }
    // Each value is written as a 16-bit word, the unit in which WMF parameters and sizes are
    // counted.
    TBytes& I16s(std::initializer_list<int> vs)
    {
        for (int v : vs)
            U16(v);
        return *this;
    }
    // memcpy copies the IEEE 754 bits without breaking aliasing rules. F32(1) writes 00 00 80 3F.
    TBytes& F32(float f)
    {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        return U32(v);
    }
    TBytes& Append(const std::vector<uint8_t>& more)
    {
        B.insert(B.end(), more.begin(), more.end());
        return *this;
    }
    // Appends the raw characters with no terminator. Callers add U8(0) where a field must end with
    // a zero byte.
    TBytes& Text(const std::string& s)
    {
        B.insert(B.end(), s.begin(), s.end());
        return *this;
    }
};

// A 16-bit metafile: records of 16-bit words, with or without the placeable header.
class TWmf {
public:
    // Convenience form for records whose parameters are all 16-bit words.
    TWmf& Rec(uint16_t fn, std::initializer_list<int> words)
    {
        TBytes p;
        p.I16s(words);
        return Rec(fn, p.B);
    }
    // Takes the parameters by value, so the padding below does not touch the caller's vector.
    TWmf& Rec(uint16_t fn, std::vector<uint8_t> params)
    {
        // WMF record sizes are counted in 16-bit words, so an odd byte count gets one zero byte to
        // fill its last word.
        if (params.size() & 1)
            params.push_back(0);
        TBytes r;
        // The size field counts the whole record in words: two words of size plus one word of
        // function code (3 in all), then the parameters. For example, Select(1) has one parameter
        // word, so its size is 4 and its bytes are 04 00 00 00 2D 01 01 00.
        r.U32(uint32_t(3 + params.size() / 2)).U16(fn).Append(params);
        Records.insert(Records.end(), r.B.begin(), r.B.end());
        return *this;
    }
    // Copies another builder's records after these, in order. The tests use it to splice a case's
    // own records into a common opening.
    TWmf& Then(const TWmf& more)
    {
        Records.insert(Records.end(), more.Records.begin(), more.Records.end());
        return *this;
    }
    // The usual opening of a placeable file: its window is the bounding box.
    std::vector<uint8_t> Placeable(int l, int t, int r, int b, int inch, uint16_t objects = 16) const
    {
        // The placeable header holds a 32-bit key, a zero word, the box as left, top, right,
        // bottom, the units per inch and a reserved 32-bit zero, followed by the checksum.
        TBytes h;
        h.U32(0x9AC6CDD7).U16(0).I16s({ l, t, r, b }).U16(inch).U32(0);
        // The checksum is the XOR of the ten 16-bit words written so far, which brings the header
        // to 22 bytes. That is why the damage tests find the standard header at offset 22.
        uint16_t sum = 0;
        for (size_t i = 0; i < h.B.size(); i += 2)
            sum ^= uint16_t(h.B[i] | (h.B[i + 1] << 8));
        h.U16(sum);
        // The same standard header and records follow whether or not the placeable header is
        // present.
        return Finish(h, objects);
    }
    // Without a placeable header, the natural size comes from the window records or from the
    // drawing itself (see the MetafileSize tests).
    std::vector<uint8_t> Plain(uint16_t objects = 16) const { return Finish(TBytes(), objects); }

    // Records in the order a writer emits them.
    TWmf& Window(int x, int y, int w, int h) { return Rec(0x020B, { y, x }).Rec(0x020C, { h, w }); }
    // The parameters are style, width (x, with a zero y) and colour. The tests use style 5 as the
    // null pen.
    TWmf& Pen(int style, int width, TColor c) { return Rec(0x02FA, TBytes().U16(style).I16s({ width, 0 }).U32(c).B); }
    // The tests use style 0 as a solid fill, style 1 as a hollow brush and style 2 as a hatched
    // brush whose pattern is chosen by hatch.
    TWmf& Brush(int style, TColor c, int hatch = 0) { return Rec(0x02FC, TBytes().U16(style).U32(c).U16(hatch).B); }
    TWmf& Font(int height, const std::string& face, int escapement = 0, int weight = 400)
    {
        TBytes f;
        // The same value is written for escapement and orientation, so rotated text also turns its
        // glyphs. Eight zero bytes follow the weight, before the face name.
        f.I16s({ height, 0, escapement, escapement, weight }).U8(0).U8(0).U8(0).U8(0).U8(0).U8(0).U8(0).U8(0);
        // The face name ends with a zero byte. Rec then pads the record to a whole word when
        // needed.
        f.Text(face).U8(0);
        return Rec(0x02FB, f.B);
    }
    // The index is an object slot. As the test comments count them, slots are filled in creation
    // order, with freed slots reused first.
    TWmf& Select(int i) { return Rec(0x012D, { i }); }
    TWmf& Delete(int i) { return Rec(0x01F0, { i }); }
    // WMF parameters are stored last coordinate first, so the box is written bottom, right, top,
    // left. The same reversal explains y before x in the point records below.
    TWmf& Rectangle(int l, int t, int r, int b) { return Rec(0x041B, { b, r, t, l }); }
    TWmf& Ellipse(int l, int t, int r, int b) { return Rec(0x0418, { b, r, t, l }); }
    TWmf& MoveTo(int x, int y) { return Rec(0x0214, { y, x }); }
    TWmf& LineTo(int x, int y) { return Rec(0x0213, { y, x }); }
    TWmf& TextColor(TColor c) { return Rec(0x0209, TBytes().U32(c).B); }
    TWmf& BkColor(TColor c) { return Rec(0x0201, TBytes().U32(c).B); }
    TWmf& BkMode(int m) { return Rec(0x0102, { m }); }
    // The parameters are the byte count, the string padded to an even length, then y and x of the
    // reference point.
    TWmf& TextOut(int x, int y, const std::string& s)
    {
        TBytes p;
        p.U16(int(s.size())).Text(s);
        // An odd-length string gets a pad byte so that y and x start on a word boundary, where the
        // player reads them.
        if (s.size() & 1)
            p.U8(0);
        p.I16s({ y, x });
        return Rec(0x0521, p.B);
    }

private:
    // Writes the 18-byte standard header after `out` (empty, or holding a placeable header), then
    // the records and the end record. The placeable header does not count toward the size in
    // words.
    std::vector<uint8_t> Finish(TBytes out, uint16_t objects) const
    {
        // The total counts the 9 header words, the records and the 3-word end record. With no
        // records that is 12 words.
        const uint32_t words = uint32_t(9 + Records.size() / 2 + 3);
        // The fields are type 1, a header size of 9 words, version 0x0300, the total size, the
        // object count, a largest-record field left at 0 (the WmfPeer test fills it in) and a zero
        // word. The first record therefore starts 18 bytes into this header.
        out.U16(1).U16(9).U16(0x0300).U32(words).U16(objects).U32(0).U16(0);
        out.Append(Records);
        // The end record is just a size of 3 words and function 0. The damage tests cut exactly
        // these 6 bytes to remove it.
        out.U32(3).U16(0); // end record
        return out.B;
    }
    // Only record bytes are kept here. Headers are added when building, so the same records can be
    // wrapped as a plain file or a placeable one.
    std::vector<uint8_t> Records;
};

// A 32-bit metafile on a reference device of 1000 x 1000 pixels over 100 x 100 mm, so that its
// default frame of 2000 x 1000 hundredths of a millimetre is 200 x 100 device pixels.
class TEmf {
public:
    // Each EMF record is a 32-bit type and a 32-bit size in bytes, counting those 8 bytes,
    // followed by parameters padded to a multiple of 4. Select(ih) therefore makes a 12-byte
    // record.
    TEmf& Rec(uint32_t type, std::vector<uint8_t> params)
    {
        while (params.size() % 4)
            params.push_back(0);
        TBytes r;
        r.U32(type).U32(uint32_t(8 + params.size())).Append(params);
        Records.insert(Records.end(), r.B.begin(), r.B.end());
        // Count feeds the record total in the header, which adds the header and end records
        // itself.
        ++Count;
        return *this;
    }
    // Convenience form for records whose parameters are all 32-bit integers.
    TEmf& Rec(uint32_t type, std::initializer_list<int32_t> values) { return Rec(type, TBytes().I32s(values).B); }
    // The 108-byte header record holds the device bounds of 200 x 100 pixels, the frame in
    // hundredths of a millimetre, a signature, the version, the total bytes (header, records and
    // the 20-byte end record), the record count, the handle count, the reference device and its
    // size in micrometres. The default frame of 2000 x 1000 (20 x 10 mm) has a natural size of 76
    // x 38 pixels at 96 dpi.
    std::vector<uint8_t> Build(int32_t frameRight = 2000, int32_t frameBottom = 1000, uint16_t handles = 16) const
    {
        TBytes h;
        h.U32(1).U32(108).I32s({ 0, 0, 199, 99 }).I32s({ 0, 0, frameRight, frameBottom });
        h.U32(0x464D4520).U32(0x10000).U32(uint32_t(108 + Records.size() + 20)).U32(Count + 2);
        h.U16(handles).U16(0).U32(0).U32(0).U32(0);
        // The reference device is 1000 x 1000 pixels over 100 x 100 mm, which is ten pixels to the
        // millimetre. The micrometre size of 100000 says the same 100 mm, so both readings of the
        // device size agree.
        h.I32s({ 1000, 1000, 100, 100 }).U32(0).U32(0).U32(0).I32s({ 100000, 100000 });
        h.Append(Records);
        // The end record has type 14 and 20 bytes, and its last field repeats that size. The
        // truncation tests remove these 20 bytes.
        h.U32(14).U32(20).U32(0).U32(16).U32(20); // end record
        return h.B;
    }
    // The same picture with the 88-byte header of older writers, its description right after it.
    std::vector<uint8_t> BuildShortHeader(const std::u16string& description) const
    {
        // The description is stored as UTF-16 little-endian, zero-padded to a multiple of 4. The
        // test string of 14 characters makes 28 bytes, so the header is 116 bytes.
        TBytes d;
        for (char16_t c : description)
            d.U16(c);
        while (d.B.size() % 4)
            d.U8(0);
        const uint32_t size = uint32_t(88 + d.B.size());
        TBytes h;
        h.U32(1).U32(size).I32s({ 0, 0, 199, 99 }).I32s({ 0, 0, 2000, 1000 });
        h.U32(0x464D4520).U32(0x10000).U32(uint32_t(size + Records.size() + 20)).U32(Count + 2);
        // The description count is in characters, and its offset of 88 places it directly after
        // the short header, exactly where a longer header would keep its micrometre size.
        h.U16(16).U16(0).U32(uint32_t(description.size())).U32(88).U32(0);
        h.I32s({ 1000, 1000, 100, 100 }).Append(d.B);
        h.Append(Records);
        h.U32(14).U32(20).U32(0).U32(16).U32(20);
        return h.B;
    }

    // The parameters are the handle slot, the style (0 is solid in the tests), the colour and the
    // hatch.
    TEmf& Brush(uint32_t ih, int style, TColor c, int hatch = 0)
    {
        return Rec(39, { int32_t(ih), style, int32_t(c), hatch });
    }
    // The parameters are the handle slot, the style, the width (with a zero second width) and the
    // colour.
    TEmf& Pen(uint32_t ih, int style, int width, TColor c)
    {
        return Rec(38, { int32_t(ih), style, width, 0, int32_t(c) });
    }
    // Passing an index with the Stock bit set selects a stock object instead of a slot created by
    // Brush or Pen.
    TEmf& Select(uint32_t ih) { return Rec(37, { int32_t(ih) }); }
    // The coordinates are given left, top, right, bottom, in their natural order, unlike the
    // reversed WMF parameters.
    TEmf& Rectangle(int l, int t, int r, int b) { return Rec(43, { l, t, r, b }); }

private:
    std::vector<uint8_t> Records;
    // Counts only the records added through Rec, not the header and end records that Build writes.
    uint32_t Count = 0;
};

// The high bit of a selected index marks a stock object. Combined with NullPen, the tests draw
// fills without an outline.
constexpr uint32_t Stock = 0x80000000;
constexpr int NullPen = 8, NullBrush = 5;

// A 4 x 3 device-independent bitmap, 24 bits, bottom-up; pixel (x, y) counted from the top has
// red 60 x + 10, green 80 y + 20, blue 200.
TColor DibColor(int x, int y)
{
    // Pixel (3, 2) is Rgb(190, 180, 200). Every pixel has a different colour, so a misplaced or
    // mirrored copy shows up at once.
    return Rgb(60 * x + 10, 80 * y + 20, 200);
}

std::vector<uint8_t> Dib24()
{
    TBytes d;
    // The 40-byte info header gives width 4 and a positive height of 3, which means rows are
    // stored bottom-up. It also gives one plane, 24 bits, no compression and 36 bytes of bits: 3
    // rows of 12 bytes, with no row padding because 12 is a multiple of 4.
    d.U32(40).I32s({ 4, 3 }).U16(1).U16(24).U32(0).U32(36).I32s({ 0, 0 }).U32(0).U32(0);
    for (int row = 0; row < 3; ++row)
        for (int x = 0; x < 4; ++x) {
            // The first stored row is the bottom one, which is top row 2, so the bitmap reads the
            // right way up when placed.
            const TColor c = DibColor(x, 2 - row);
            // Each pixel is stored as blue, green, red, the reverse of TColor's byte order.
            d.U8(int(c >> 16)).U8(int(c >> 8 & 0xFF)).U8(int(c & 0xFF));
        }
    return d.B;
}

// An 8 x 1 monochrome bitmap with a red and blue colour table: bits 1010 0000.
std::vector<uint8_t> Dib1()
{
    TBytes d;
    // The header gives 8 x 1 pixels, 1 bit, 4 bytes of bits (one row padded to 4 bytes) and 2
    // colours used.
    d.U32(40).I32s({ 8, 1 }).U16(1).U16(1).U32(0).U32(4).I32s({ 0, 0 }).U32(2).U32(0);
    // Each table entry is stored as blue, green, red and a zero byte, so 0x00FF0000 in
    // little-endian is red.
    d.U32(0x00FF0000).U32(0x000000FF); // entry 0 red, entry 1 blue (blue, green, red, 0)
    // 0xA0 sets bits for pixels 0 and 2, which take entry 1 (blue). The other six take entry 0
    // (red), which matches the mono table in the WmfBitmaps test.
    d.U8(0xA0).U8(0).U8(0).U8(0);
    return d.B;
}

// ---------------------------------------------------------------------------------------------
// Rendering

struct TResult {
    // Stays empty when only the parameters were read, or when the render failed before allocation.
    TIEBitmap Bitmap;
    TIOParamsVals Params;
    // Set when the render fails, and read together with Status.Failure and Status.Reason.
    bool Aborted = false;
    TIEStatus Status;
};

// A width and height of -1 ask for the natural size, and a single -1 keeps the aspect ratio. With
// paramsOnly, only the header is read into Params.
std::unique_ptr<TResult> Render(const std::vector<uint8_t>& file, int width = -1, int height = -1,
    TColor background = White, bool paramsOnly = false)
{
    // The result lives on the heap, so Aborted and Status keep the addresses that progress points
    // at while the render runs.
    auto r = std::make_unique<TResult>();
    TIEMemoryStream stream(file.data(), int64_t(file.size()));
    TProgressRec progress;
    // The renderer reports failure through these pointers, so the tests read it from the result
    // rather than from a return value.
    progress.Aborting = &r->Aborted;
    progress.Status = &r->Status;
    IEMetafileRender(stream, r->Bitmap, r->Params, progress, paramsOnly, width, height, true, background);
    return r;
}

// The application the renders create is released before the process ends, as pixmill-batch does,
// so that the leak checker of the sanitizer build sees the font caches freed.
class TGuiEnvironment : public ::testing::Environment {
public:
    // Running this once before any test makes every render share one application object.
    void SetUp() override { ASSERT_TRUE(IEEnsureGuiApplication()); }
    void TearDown() override { IEReleaseGuiApplication(); }
};
// The environment is registered during static initialisation. The variable exists only for that
// side effect, hence [[maybe_unused]].
[[maybe_unused]] ::testing::Environment* const GuiEnvironment
    = ::testing::AddGlobalTestEnvironment(new TGuiEnvironment);

// A WMF of 200 x 100 pixels whose logical units are pixels.
std::vector<uint8_t> Wmf200(const TWmf& w)
{
    // A box of 200 x 100 units at 96 units per inch is 200 x 100 pixels at the default 96 dpi, one
    // pixel per unit.
    return w.Placeable(0, 0, 200, 100, 96);
}
TWmf Wmf200Start()
{
    TWmf w;
    // The window matches the placeable box, so logical units map one to one onto the picture's
    // pixels.
    w.Window(0, 0, 200, 100);
    return w;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Sizes

TEST(MetafileSize, RequestedSizeRules)
{
    // Each row gives the natural size, the requested size (-1 for not given), whether the call
    // succeeds and the size it should produce.
    struct {
        const char* what;
        int64_t natW, natH;
        int32_t reqW, reqH;
        bool ok;
        int32_t w, h;
    } cases[] = {
        { "natural size", 400, 200, -1, -1, true, 400, 200 },
        { "width only keeps the aspect ratio", 400, 200, 100, -1, true, 100, 50 },
        { "height only keeps the aspect ratio", 400, 200, -1, 50, true, 100, 50 },
        { "both sides given", 400, 200, 30, 70, true, 30, 70 },
        { "the division truncates", 300, 200, 100, -1, true, 100, 66 },
        { "a zero width fails", 400, 200, 0, -1, false, 0, 0 },
        { "a zero height fails", 400, 200, -1, 0, false, 0, 0 },
        { "a natural size of zero fails", 0, 200, -1, -1, false, 0, 0 },
        { "a wide picture is capped at 16000", 40000, 10000, -1, -1, true, 16000, 4000 },
        { "a tall picture likewise", 10000, 40000, -1, -1, true, 4000, 16000 },
        { "a requested size is capped too", 400, 200, 40000, 100, true, 16000, 40 },
        { "exactly 16000 stays", 16000, 100, -1, -1, true, 16000, 100 },
        { "a hair-thin picture keeps one pixel", 100000, 1, -1, -1, true, 16000, 1 },
    };
    // Worked example from the table: 300 x 200 asked at width 100 gives a height of 100 * 200 /
    // 300 = 66.67, truncated to 66. The cap keeps the ratio, so 40000 x 10000 becomes 16000 x
    // 4000, and 100000 x 1 keeps at least one row.
    for (const auto& c : cases) {
        // The outputs start at an impossible value, so a successful call that leaves them
        // untouched fails the check.
        int32_t w = -5, h = -5;
        EXPECT_EQ(IEMetafileOutputSize(c.natW, c.natH, c.reqW, c.reqH, w, h), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(w, c.w) << c.what;
            EXPECT_EQ(h, c.h) << c.what;
        }
    }
}

TEST(MetafileSize, NaturalSizeFromPlaceableHeaderAndFrame)
{
    // Every natural size in the table assumes 96 dpi. For example, 2880 units at 1440 per inch is
    // 2 inches, 192 pixels. The frame 1058334 hundredths of a millimetre is 416.7 inches, 40000
    // pixels, capped to 16000.
    struct {
        const char* what;
        std::vector<uint8_t> file;
        int32_t w, h;
        int32_t type;
    } cases[] = {
        { "placeable, 96 units per inch", TWmf().Placeable(0, 0, 400, 200, 96), 400, 200, ioWMF },
        { "placeable, 1440 units per inch", TWmf().Placeable(0, 0, 2880, 1440, 1440), 192, 96, ioWMF },
        { "placeable box off the origin", TWmf().Placeable(-100, -50, 100, 50, 96), 200, 100, ioWMF },
        { "placeable box given right to left", TWmf().Placeable(100, 0, 0, 50, 96), 100, 50, ioWMF },
        { "40000 x 10000 pixels at 96 dpi", TWmf().Placeable(0, 0, 20000, 5000, 48), 16000, 4000, ioWMF },
        { "no placeable header: the window extent", TWmf().Window(0, 0, 300, 120).Plain(), 300, 120, ioWMF },
        { "EMF frame of one inch by half an inch", TEmf().Build(2540, 1270), 96, 48, ioEMF },
        { "EMF frame of 20 x 10 mm", TEmf().Build(2000, 1000), 76, 38, ioEMF },
        { "EMF frame of 40000 pixels wide", TEmf().Build(1058334, 264584), 16000, 4000, ioEMF },
    };
    // The expected pixel sizes all depend on this default resolution, so the test stops at once if
    // it changes.
    ASSERT_EQ(TImageIO::DefaultDpiX, 96);
    for (const auto& c : cases) {
        // Only the header is read. The bitmap check below proves that no pixels were allocated for
        // it.
        auto r = Render(c.file, -1, -1, White, true);
        EXPECT_FALSE(r->Aborted) << c.what;
        EXPECT_EQ(r->Params.Width, c.w) << c.what;
        EXPECT_EQ(r->Params.Height, c.h) << c.what;
        EXPECT_EQ(r->Params.FileType, c.type) << c.what;
        EXPECT_EQ(r->Params.BitsPerSample, 8) << c.what;
        EXPECT_EQ(r->Params.SamplesPerPixel, 3) << c.what;
        EXPECT_EQ(r->Params.DpiX(), TImageIO::DefaultDpiX) << c.what;
        EXPECT_EQ(r->Bitmap.PixelFormat(), TIEPixelFormat::Empty) << c.what << ": parameters only, no pixels";
    }
}

// 20000 units at 48 per inch is 40000 pixels, so the rectangle over the right half starts at pixel
// 20000 before scaling.
TEST(MetafileSize, WideMetafileRendersAtCappedSize)
{
    // 40000 x 100 pixels asked for: drawn at the cap, 16000 x 40, with the picture scaled to fit,
    // under a pixel limit raised for that side.
    IESetMetafilePixelLimit(int64_t(4) * 16000 * 16000);
    TWmf w;
    w.Window(0, 0, 20000, 5000).Brush(0, Red).Select(0).Pen(5, 0, 0).Select(1).Rectangle(10000, 0, 20000, 5000);
    // Asking for 40000 x 100 caps the width at 16000 and scales the height by the same 16000 /
    // 40000, to 40. The red half then starts at pixel 8000, between the two probes.
    auto r = Render(w.Placeable(0, 0, 20000, 5000, 48), 40000, 100);
    // The limit is reset before the assertions, so a failed ASSERT cannot leave a raised limit for
    // later tests.
    IESetMetafilePixelLimit(0);
    ASSERT_FALSE(r->Aborted);
    ASSERT_EQ(r->Bitmap.Width(), 16000);
    ASSERT_EQ(r->Bitmap.Height(), 40);
    ExpectPixels(r->Bitmap, { { "left half empty", 7990, 20, White }, { "right half red", 8010, 20, Red } });
}

// Drawing time goes with the pixels drawn, whatever the file's size: past 8192 pixels on the long
// side a metafile is refused unless the pixel limit was raised. Its header still tells the size.
TEST(MetafileSize, LargePicturesNeedARaisedPixelLimit)
{
    // The cases fix the side limit as the larger of 8192 and half the square root of the pixel
    // limit. A lower limit such as 100000000 (side 5000) still allows 8192, while 4 x 9000 x 9000
    // allows exactly 9000.
    struct {
        const char* what;
        int16_t width, height;
        // Passing 0 sets no limit of its own, which leaves the default limit in force.
        int64_t pixelLimit; // 0: none set
        bool renders;
    } cases[] = {
        { "8192 pixels wide", 8192, 10, 0, true },
        { "8193 pixels wide", 8193, 10, 0, false },
        { "8193 pixels high", 10, 8193, 0, false },
        { "the default pixel limit keeps 8192", 8193, 10, int64_t(16384) * 16384, false },
        { "a lower pixel limit keeps 8192", 8192, 10, 100000000, true },
        { "a raised limit raises the side to half its square root", 9000, 10, int64_t(4) * 9000 * 9000, true },
        { "but not past it", 9001, 10, int64_t(4) * 9000 * 9000, false },
    };
    for (const auto& c : cases) {
        // The limit is global, so each case sets its own before both renders.
        IESetMetafilePixelLimit(c.pixelLimit);
        TWmf w;
        w.Window(0, 0, c.width, c.height).Brush(0, Red).Select(0).Rectangle(0, 0, c.width, c.height);
        const std::vector<uint8_t> file = w.Placeable(0, 0, c.width, c.height, 96);
        // The header read succeeds even for refused sizes, so callers can still learn the size of
        // a picture they cannot render.
        auto header = Render(file, -1, -1, White, true);
        EXPECT_FALSE(header->Aborted) << c.what;
        EXPECT_EQ(header->Params.Width, c.width) << c.what;
        auto r = Render(file);
        EXPECT_EQ(r->Aborted, !c.renders) << c.what;
        if (c.renders) {
            EXPECT_EQ(r->Bitmap.Width(), c.width) << c.what;
        } else {
            EXPECT_EQ(r->Status.Failure, TIEFailure::TooLarge) << c.what;
            EXPECT_EQ(r->Status.Reason,
                "metafile too large to render (" + std::to_string(c.width) + " x " + std::to_string(c.height)
                    + " pixels)")
                << c.what;
            // A refused render allocates nothing, which is what keeps drawing time and memory tied
            // to the pixel limit.
            EXPECT_EQ(r->Bitmap.PixelFormat(), TIEPixelFormat::Empty) << c.what << ": nothing allocated";
        }
    }
    // Resets the global limit for the tests that follow.
    IESetMetafilePixelLimit(0);
}

TEST(MetafileSize, NoWindowMeasuresTheDrawing)
{
    // Neither a placeable header nor a window: the picture is as large as what it draws.
    TWmf w;
    // The picture starts at the logical origin: a rectangle ending at (70, 50) gives a 70 x 50
    // picture, and (5, 5) stays white.
    w.Brush(0, Red).Select(0).Rectangle(10, 20, 70, 50);
    auto r = Render(w.Plain());
    ASSERT_FALSE(r->Aborted);
    EXPECT_EQ(r->Bitmap.Width(), 70);
    EXPECT_EQ(r->Bitmap.Height(), 50);
    ExpectPixels(r->Bitmap, { { "inside", 40, 35, Red }, { "outside", 5, 5, White } });
}

// A metric mapping mode points y up: a file without a window that draws above the origin is
// measured from where its drawing starts. A window with a negative extent flips the picture.
TEST(MetafileSize, UpwardDrawingsAndFlippedWindows)
{
    // 0.1 mm on a device of 1024 pixels over 320 mm is 0.32 pixels, so 500 x 250 units become 160
    // x 80 pixels.
    TWmf metric; // 0.1 mm on the default reference device, 1024 pixels over 320 mm: 0.32 pixel
    // Mode 2 makes y point up, so the rectangle lies above the origin. Because the picture is
    // measured from where the drawing starts, it fills the picture from corner to corner.
    metric.Rec(0x0103, { 2 }).Brush(0, Red).Select(0).Pen(5, 0, 0).Select(1).Rectangle(0, 0, 500, 250);
    auto r = Render(metric.Plain());
    ASSERT_FALSE(r->Aborted);
    EXPECT_EQ(r->Bitmap.Width(), 160);
    EXPECT_EQ(r->Bitmap.Height(), 80);
    ExpectPixels(r->Bitmap, { { "top left", 1, 1, Red }, { "bottom right", 158, 78, Red } });

    TWmf flipped;
    // Window origin (0, 100) with extent (200, -100) gives pixel row = 100 - y. The rectangle's y
    // from 90 to 59 therefore lands on rows 10 to 41.
    flipped.Rec(0x0103, { 8 }).Window(0, 100, 200, -100).Brush(0, Red).Select(0).Pen(5, 0, 0).Select(1);
    flipped.Rectangle(10, 90, 51, 59);
    // The plain and the placeable file must flip the same way. Without the flip, rows 59 to 90
    // would be filled, and the probe at row 85 would find red.
    for (const auto& file : { flipped.Plain(), flipped.Placeable(0, 0, 200, 100, 96) }) {
        auto f = Render(file);
        ASSERT_FALSE(f->Aborted);
        ASSERT_EQ(f->Bitmap.Width(), 200);
        ExpectPixels(f->Bitmap,
            { { "near the top", 30, 12, Red }, { "last pixel", 49, 39, Red },
                { "where y = 10 would be unflipped", 30, 85, White } });
    }
}

// ---------------------------------------------------------------------------------------------
// WMF figures, drawn at one pixel per logical unit

TEST(WmfDrawing, ShapesLandOnTheirPixels)
{
    // Creation order fixes the slots used below: 0 red brush, 1 null pen, 2 blue brush, 3 black
    // pen.
    TWmf w = Wmf200Start();
    w.Brush(0, Red)
        .Select(0) // object 0; the pen is the default black one
        .Rectangle(10, 10, 30, 20)
        .Pen(5, 0, 0)
        .Select(1) // object 1: null pen
        .Rectangle(40, 10, 60, 20)
        .Brush(0, Blue)
        .Select(2) // object 2
        .Ellipse(70, 10, 110, 30)
        .Pen(0, 0, Black)
        .Select(3) // object 3
        .Rec(0x061C, { 10, 10, 30, 150, 10, 120 }) // round rectangle, 10 x 10 corners
        .Rec(0x0324, { 3, 160, 30, 170, 10, 180, 30 }) // triangle
        .Select(1)
        .Select(0)
        .Rec(0x0538, { 2, 4, 4, 10, 40, 50, 40, 50, 80, 10, 80, 30, 60, 70, 60, 70, 95, 30, 95 })
        .Rec(0x0106, { 2 }) // winding fill
        .Rec(0x0538, { 2, 4, 4, 90, 40, 130, 40, 130, 80, 90, 80, 110, 60, 150, 60, 150, 95, 110, 95 });
    // With a pen, the rectangle (10, 10, 30, 20) covers columns 10 to 29 and rows 10 to 19.
    // Without one, the fill loses its last column and row, so (40, 10, 60, 20) fills columns 40 to
    // 58.
    auto r = Render(Wmf200(w));
    ASSERT_FALSE(r->Aborted);
    ASSERT_EQ(r->Bitmap.Width(), 200);
    ASSERT_EQ(r->Bitmap.Height(), 100);
    ExpectPixels(r->Bitmap,
        {
            { "rectangle: the pen on its first column", 10, 15, Black },
            { "rectangle: the pen on its first row", 15, 10, Black },
            { "rectangle: the pen on its last column and row", 29, 19, Black },
            { "rectangle: the right edge is outside", 30, 15, White },
            { "rectangle: the bottom edge is outside", 15, 20, White },
            { "rectangle: inside", 15, 15, Red },
            { "rectangle: inside, next to the corner", 28, 18, Red },
            { "null pen: filled from the left edge", 40, 10, Red },
            { "null pen: one pixel less wide", 58, 15, Red },
            { "null pen: last column empty", 59, 15, White },
            { "null pen: last row empty", 50, 19, White },
            { "ellipse centre", 90, 20, Blue },
            { "ellipse: the box corner is outside", 71, 11, White },
            { "round rectangle: top edge", 135, 10, Black },
            { "round rectangle: left edge", 120, 20, Black },
            { "round rectangle: inside", 135, 20, Blue },
            { "round rectangle: the corner is cut", 120, 10, White },
            { "triangle inside", 170, 25, Blue },
            { "triangle: outside its slope", 162, 12, White },
            { "alternate fill: first square", 20, 50, Red },
            { "alternate fill: the overlap is a hole", 40, 70, White },
            { "alternate fill: second square", 60, 85, Red },
            { "winding fill: the overlap is filled", 120, 70, Red },
        });
}

TEST(WmfDrawing, ArcsChordsAndPiesRunCounterClockwise)
{
    // Parameters are reversed: end point, start point, then the box as bottom, right, top, left.
    // The first pie's box is (10, 10)-(50, 50), its start (50, 30) is east and its end (30, 10) is
    // north, so counter-clockwise it covers the upper right quarter.
    TWmf w = Wmf200Start();
    w.Brush(0, Green)
        .Select(0)
        .Rec(0x081A, { 10, 30, 30, 50, 50, 50, 10, 10 }) // pie from east to north: the upper right quarter
        .Rec(0x0830, { 30, 60, 30, 100, 50, 100, 10, 60 }) // chord from east to west: the upper half
        .Rec(0x0817, { 30, 150, 30, 110, 50, 150, 10, 110 }); // arc from west to east: the lower half
    auto r = Render(Wmf200(w));
    ASSERT_FALSE(r->Aborted);
    ExpectPixels(r->Bitmap,
        {
            { "pie: upper right", 38, 22, Green },
            { "pie: upper left", 22, 22, White },
            { "pie: lower right", 38, 38, White },
            { "chord: upper half", 80, 20, Green },
            { "chord: lower half", 80, 40, White },
        });
    // The arc has no fill, so it is checked by the default black pen's pixels: some along the
    // bottom rows of its box, none in the top rows.
    EXPECT_GT(CountColor(r->Bitmap, { 110, 45, 150, 50 }, Black), 5) << "the arc passes the bottom";
    EXPECT_EQ(CountColor(r->Bitmap, { 110, 10, 150, 25 }, Black), 0) << "the arc leaves out the top";
}

TEST(WmfDrawing, LinesPensAndPixels)
{
    // With the default black pen, the line from (10, 10) to (30, 10) covers columns 10 to 29. The
    // end point itself is never drawn, for lines and polylines alike.
    TWmf w = Wmf200Start();
    w.MoveTo(10, 10)
        .LineTo(30, 10)
        .Rec(0x0325, { 3, 40, 10, 60, 10, 60, 30 }) // polyline
        .Pen(0, 6, Magenta)
        .Select(0)
        .MoveTo(10, 50)
        .LineTo(60, 50)
        .Pen(1, 0, Black)
        .Select(1) // dashed, one pixel
        .BkMode(1)
        .MoveTo(10, 70)
        .LineTo(190, 70)
        .BkMode(2)
        .BkColor(Yellow)
        .MoveTo(10, 80)
        .LineTo(190, 80)
        .Rec(0x041F, TBytes().U32(Green).I16s({ 90, 100 }).B); // pixel at (100, 90)
    // BkMode 1 leaves dash gaps untouched and BkMode 2 fills them with the background colour,
    // yellow, as the probes on rows 70 and 80 show. The last record sets one pixel; its
    // parameters, after the colour, are y then x, so it lands on (100, 90).
    auto r = Render(Wmf200(w));
    ASSERT_FALSE(r->Aborted);
    ExpectPixels(r->Bitmap,
        {
            { "line start", 10, 10, Black },
            { "line: last pixel before the end point", 29, 10, Black },
            { "line: the end point is left out", 30, 10, White },
            { "polyline corner", 60, 10, Black },
            { "polyline: last pixel drawn", 60, 29, Black },
            { "polyline: end point left out", 60, 30, White },
            { "thick pen on its centre line", 35, 50, Magenta },
            { "thick pen three pixels up", 35, 48, Magenta },
            { "thick pen, beyond its width", 35, 45, White },
            { "dash", 15, 70, Black },
            { "gap on a transparent background", 30, 70, White },
            { "next dash", 40, 70, Black },
            { "gap on an opaque background", 30, 80, Yellow },
            { "pixel", 100, 90, Green },
        });
}

TEST(WmfDrawing, HatchedBrushes)
{
    // Each predicate gives the pixels a hatch sets. Every pattern repeats every 8 pixels from the
    // origin, and the horizontal and vertical lines fall on row or column 7 of each cell.
    struct {
        const char* what;
        int hatch;
        bool (*set)(int x, int y);
    } cases[] = {
        { "horizontal", 0, [](int, int y) { return y % 8 == 7; } },
        { "vertical", 1, [](int x, int) { return x % 8 == 7; } },
        { "forward diagonal", 2, [](int x, int y) { return x % 8 == y % 8; } },
        { "backward diagonal", 3, [](int x, int y) { return x % 8 + y % 8 == 7; } },
        { "cross", 4, [](int x, int y) { return x % 8 == 7 || y % 8 == 7; } },
        { "diagonal cross", 5, [](int x, int y) { return x % 8 == y % 8 || x % 8 + y % 8 == 7; } },
    };
    for (const auto& c : cases) {
        for (const bool opaque : { false, true }) {
            TWmf w = Wmf200Start();
            // The null pen leaves only the brush, and a box to 33 with no pen fills 0 to 31. The
            // 32 x 32 check below therefore sees exactly four whole pattern cells.
            w.Pen(5, 0, 0)
                .Select(0)
                .Brush(2, Blue, c.hatch)
                .Select(1)
                .BkMode(opaque ? 2 : 1)
                .BkColor(Yellow)
                .Rectangle(0, 0, 33, 33);
            auto r = Render(Wmf200(w));
            ASSERT_FALSE(r->Aborted);
            int wrong = 0;
            for (int y = 0; y < 32; ++y)
                for (int x = 0; x < 32; ++x)
                    wrong += At(r->Bitmap, x, y) != (c.set(x, y) ? Blue : opaque ? Yellow : White);
            EXPECT_EQ(wrong, 0) << c.what << (opaque ? ", opaque" : ", transparent");
        }
    }
}

TEST(WmfDrawing, WindowMapsOntoThePlaceableBox)
{
    // 1000 x 500 units at 1000 units per inch: 96 x 48 pixels. Each case fills the left half.
    struct {
        const char* what;
        TWmf records;
    } cases[] = {
        { "window equal to the box", TWmf().Window(0, 0, 1000, 500) },
        { "window moved with its origin", TWmf().Window(-500, 0, 1000, 500) },
        { "window extent scaled", TWmf().Window(0, 0, 500, 250).Rec(0x0410, { 1, 2, 1, 2 }) },
        { "viewport records do not move a placed picture",
            TWmf().Window(0, 0, 1000, 500).Rec(0x020D, { 30, 30 }).Rec(0x020E, { 10, 10 }) },
    };
    for (auto& c : cases) {
        // Whether the rectangle is shifted depends on the word "origin" in the case description,
        // so renaming that case changes what it draws.
        const bool moved = std::string(c.what).find("origin") != std::string::npos;
        c.records.Pen(5, 0, 0).Select(0).Brush(0, Red).Select(1);
        if (moved)
            c.records.Rectangle(-500, 0, 0, 500);
        else
            c.records.Rectangle(0, 0, 500, 500);
        auto r = Render(c.records.Placeable(0, 0, 1000, 500, 1000));
        ASSERT_FALSE(r->Aborted) << c.what;
        ASSERT_EQ(r->Bitmap.Width(), 96) << c.what;
        // With no pen the fill ends a pixel before the right edge (48).
        ExpectPixels(r->Bitmap, { { c.what, 0, 0, Red }, { c.what, 46, 40, Red }, { c.what, 48, 20, White } });
    }
}

TEST(WmfDrawing, ObjectSlotsAreReusedAndUnknownRecordsSkipped)
{
    // Slots: 0 pen, 1 red brush, 2 blue brush. Deleting slot 1 frees it, and the green brush fills
    // it again instead of taking slot 3.
    TWmf w = Wmf200Start();
    w.Pen(5, 0, 0) // slot 0
        .Brush(0, Red) // slot 1
        .Brush(0, Blue) // slot 2
        .Delete(1)
        .Brush(0, Green) // takes slot 1 again
        .Select(0)
        .Select(1)
        .Rec(0x0999, { 1, 2, 3 }) // unknown
        .Rec(0x0626, { 15, 4, 0, 0 }) // escape
        .Rectangle(10, 10, 30, 30)
        .Select(2)
        .Rectangle(40, 10, 60, 30);
    auto r = Render(Wmf200(w));
    ASSERT_FALSE(r->Aborted);
    ExpectPixels(
        r->Bitmap, { { "the new object in the freed slot", 20, 20, Green }, { "slot 2 untouched", 50, 20, Blue } });
}

TEST(WmfDrawing, RasterOperationsOfPens)
{
    // A red square, then a blue one half over it with the operation under test.
    struct {
        const char* what;
        int rop2;
        int times;
        TColor overRed, overWhite;
    } cases[] = {
        { "copy", 13, 1, Blue, Blue },
        { "exclusive or", 7, 1, Magenta, Yellow },
        { "exclusive or twice restores", 7, 2, Red, White },
        { "not: the destination inverted", 6, 1, Rgb(0, 255, 255), Black },
        { "and", 9, 1, Black, Blue },
        { "or", 15, 1, Magenta, White },
        { "no operation", 11, 1, Red, White },
        { "black", 1, 1, Black, Black },
        { "white", 16, 1, White, White },
    };
    for (const auto& c : cases) {
        TWmf w = Wmf200Start();
        w.Pen(5, 0, 0).Select(0).Brush(0, Red).Select(1).Rectangle(10, 10, 51, 51);
        // The pen is null, so the mode set by this record shows up on the brush fill, which is
        // what the probes measure.
        w.Brush(0, Blue).Select(2).Rec(0x0104, { c.rop2 });
        for (int i = 0; i < c.times; ++i)
            w.Rectangle(30, 10, 71, 51);
        auto r = Render(Wmf200(w));
        ASSERT_FALSE(r->Aborted) << c.what;
        ExpectPixels(
            r->Bitmap, { { c.what, 20, 20, Red }, { c.what, 40, 20, c.overRed }, { c.what, 60, 20, c.overWhite } });
    }
}

TEST(WmfDrawing, ClippingRectanglesAndRegions)
{
    // A region of two bands: (10..50) x (10..30) and (30..70) x (30..50).
    TBytes region;
    region.I16s({ 0, 6 }).U32(0).I16s({ 0, 2, 2, 10, 10, 70, 50 });
    region.I16s({ 2, 10, 30, 10, 50, 2 }).I16s({ 2, 30, 50, 30, 70, 2 });
    struct {
        const char* what;
        TWmf clip;
        std::vector<TProbe> probes;
    } cases[] = {
        { "intersect", TWmf().Rec(0x0416, { 60, 60, 20, 20 }),
            { { "inside, first pixel", 20, 20, Red }, { "inside, last pixel", 59, 59, Red },
                { "right of it", 60, 59, White }, { "left of it", 19, 30, White } } },
        { "exclude", TWmf().Rec(0x0415, { 60, 60, 20, 20 }),
            { { "the hole", 30, 30, White }, { "around it", 10, 10, Red }, { "after it", 60, 60, Red } } },
        { "region", TWmf().Rec(0x06FF, region.B).Rec(0x012C, { 2 }),
            { { "first band", 15, 15, Red }, { "right of the first band", 60, 15, White },
                { "second band", 60, 40, Red }, { "left of the second band", 15, 40, White } } },
        { "restored by RestoreDC", TWmf().Rec(0x001E, {}).Rec(0x0416, { 60, 60, 20, 20 }).Rec(0x0127, { -1 }),
            { { "clip gone", 5, 5, Red } } },
        { "offset", TWmf().Rec(0x0416, { 60, 60, 20, 20 }).Rec(0x0220, { 0, 100 }),
            { { "moved right", 120, 20, Red }, { "old place", 30, 30, White } } },
    };
    for (const auto& c : cases) {
        TWmf w = Wmf200Start();
        // The fill extends to 201 x 101 because a null pen drops the last column and row. That way
        // it covers every pixel, and only the clip decides what stays white.
        w.Pen(5, 0, 0).Select(0).Brush(0, Red).Select(1).Then(c.clip).Rectangle(0, 0, 201, 101);
        auto r = Render(Wmf200(w));
        ASSERT_FALSE(r->Aborted) << c.what;
        for (const TProbe& p : c.probes)
            EXPECT_EQ(Hex(At(r->Bitmap, p.X, p.Y)), Hex(p.Color)) << c.what << ": " << p.What;
    }
}

// ---------------------------------------------------------------------------------------------
// WMF text

namespace {

// ExtTextOut parameters: position, length, options, the rectangle when given, the string, advances.
std::vector<uint8_t> ExtText(
    int x, int y, const std::string& s, int options, std::vector<int> rect, std::vector<int> dx = {})
{
    // The parameters are y, x, the character count and the options, then the rectangle's four
    // words only when the options use one.
    TBytes p;
    p.I16s({ y, x, int(s.size()), options });
    for (int v : rect)
        p.U16(v);
    p.Text(s);
    // The string is padded to an even length, so the advances start on a word boundary.
    if (s.size() & 1)
        p.U8(0);
    for (int d : dx)
        p.U16(d);
    return p.B;
}

} // namespace

TEST(WmfText, DrawnWhereAsked)
{
    // A 20-pixel font. "inside" must hold ink; nothing but the background lies outside "allowed".
    struct {
        const char* what;
        TWmf records;
        TBox inside, allowed;
        TColor ink;
    } cases[] = {
        { "top-left alignment", TWmf().TextOut(10, 10, "Hello"), { 10, 10, 60, 33 }, { 9, 9, 110, 40 }, Blue },
        { "right alignment", TWmf().Rec(0x012E, { 2 }).TextOut(190, 10, "Hello"), { 140, 10, 190, 33 },
            { 100, 9, 191, 40 }, Blue },
        { "centred", TWmf().Rec(0x012E, { 6 }).TextOut(100, 10, "Hello"), { 80, 10, 120, 33 }, { 60, 9, 141, 40 },
            Blue },
        { "baseline alignment", TWmf().Rec(0x012E, { 24 }).TextOut(10, 50, "Hello"), { 10, 35, 60, 50 },
            { 9, 25, 110, 51 }, Blue },
        { "bottom alignment", TWmf().Rec(0x012E, { 8 }).TextOut(10, 50, "Hello"), { 10, 30, 60, 45 },
            { 9, 20, 110, 51 }, Blue },
        { "text colour", TWmf().TextColor(Red).TextOut(10, 10, "Hello"), { 10, 10, 60, 33 }, { 9, 9, 110, 40 }, Red },
        { "opaque background", TWmf().BkMode(2).BkColor(Yellow).TextOut(10, 10, "Hello"), { 10, 10, 60, 33 },
            { 9, 9, 110, 40 }, Yellow },
        { "opaque rectangle", TWmf().BkColor(Yellow).Rec(0x0A32, ExtText(10, 65, "Hi", 2, { 5, 60, 195, 95 })),
            { 150, 60, 195, 95 }, { 5, 60, 195, 95 }, Yellow },
        { "clipping rectangle", TWmf().Rec(0x0A32, ExtText(10, 10, "Hello", 4, { 10, 10, 30, 40 })), { 10, 10, 30, 33 },
            { 10, 10, 30, 40 }, Blue },
        { "advances", TWmf().Rec(0x0A32, ExtText(10, 10, "ABC", 0, {}, { 30, 30, 30 })), { 70, 10, 90, 33 },
            { 9, 9, 100, 40 }, Blue },
        { "escapement of 90 degrees", TWmf().Font(-20, "DejaVu Sans", 900).Select(1).TextOut(100, 90, "Hello"),
            { 100, 45, 125, 90 }, { 99, 30, 126, 91 }, Blue },
    };
    for (auto& c : cases) {
        TWmf w = Wmf200Start();
        // Every case starts with a 20-pixel font in slot 0, blue ink and a transparent background,
        // then adds its own records after them.
        w.Font(-20, "DejaVu Sans").Select(0).TextColor(Blue).BkMode(1).Then(c.records);
        auto r = Render(Wmf200(w));
        ASSERT_FALSE(r->Aborted) << c.what;
        EXPECT_GE(CountColor(r->Bitmap, c.inside, c.ink), 20) << c.what;
        EXPECT_EQ(CountOutside(r->Bitmap, c.allowed, White), 0) << c.what;
    }
}

TEST(WmfText, HugeAndWidenedFontsAreFilledAsOutlines)
{
    // Glyphs larger than the picture, and glyphs stretched forty times, are drawn from their
    // outlines: no glyph cache of gigabytes, and the ink still lands where the text is.
    struct {
        const char* what;
        std::vector<uint8_t> font;
    } cases[] = {
        { "height 5000", TBytes().I16s({ -5000, 0, 0, 0, 400 }).U32(0).U32(0).Text("DejaVu Sans").U8(0).B },
        { "width 30000", TBytes().I16s({ -20, 30000, 0, 0, 400 }).U32(0).U32(0).Text("DejaVu Sans").U8(0).B },
    };
    for (const auto& c : cases) {
        TWmf w = Wmf200Start();
        w.Rec(0x02FB, c.font).Select(0).BkMode(1).TextOut(0, 0, "MW");
        auto r = Render(Wmf200(w));
        ASSERT_FALSE(r->Aborted) << c.what;
        // No text colour is set, so the ink is black. More than 500 black pixels show that the
        // huge glyphs were really filled.
        EXPECT_GT(CountColor(r->Bitmap, { 0, 0, 200, 100 }, Black), 500) << c.what;
    }
}

TEST(WmfText, VerticalTextIsTallerThanWide)
{
    // A 90-degree escapement turns the text upward, so its drawn bounds must be more than twice as
    // tall as they are wide.
    TWmf w = Wmf200Start();
    w.Font(-20, "DejaVu Sans", 900).Select(0).BkMode(1).TextOut(100, 90, "Hello");
    auto r = Render(Wmf200(w));
    const TBox b = DrawnBounds(r->Bitmap, White);
    EXPECT_GT(b.Y2 - b.Y1, 2 * (b.X2 - b.X1));
}

// ---------------------------------------------------------------------------------------------
// WMF bitmaps

namespace {

// StretchDIB: operation, colour use, source height, width, y, x, destination height, width, y, x, DIB.
std::vector<uint8_t> StretchDib(int x, int y, int w, int h, int sx, int sy, int sw, int sh,
    const std::vector<uint8_t>& dib, uint32_t rop = 0x00CC0020)
{
    // The destination width and height in pixels can differ from the source size; the doubled copy
    // below relies on that.
    return TBytes().U32(rop).U16(0).I16s({ sh, sw, sy, sx, h, w, y, x }).Append(dib).B;
}

} // namespace

TEST(WmfBitmaps, PlacedExactly)
{
    // Copies are placed at separate spots of one picture. Parameters run last first, so the
    // mirrored record gives a width of -4 at x 44, which covers columns 40 to 43 in reverse.
    const std::vector<uint8_t> dib = Dib24();
    TWmf w = Wmf200Start();
    w.Rec(0x0F43, StretchDib(10, 10, 4, 3, 0, 0, 4, 3, dib)) // one to one
        .Rec(0x0F43, StretchDib(20, 10, 8, 6, 0, 0, 4, 3, dib)) // doubled
        .Rec(0x0F43, StretchDib(40, 10, 4, 1, 0, 0, 4, 1, dib)) // source row 0 counts from the bottom
        .Rec(0x0940, TBytes().U32(0x00CC0020).I16s({ 0, 0, 1, 4, 20, 40 }).Append(dib).B) // DIBBITBLT, top row
        .Rec(0x0B41, TBytes().U32(0x00CC0020).I16s({ 3, 4, 0, 0, 3, -4, 30, 44 }).Append(dib).B) // mirrored
        .Rec(0x0D33, TBytes().U16(0).I16s({ 3, 0, 0, 0, 3, 4, 40, 10 }).Append(dib).B) // SetDIBitsToDevice
        .Rec(0x0F43, StretchDib(60, 10, 8, 1, 0, 0, 8, 1, Dib1())) // monochrome with its own colours
        .Rec(0x0F43, StretchDib(10, 60, 4, 3, 0, 0, 4, 3, dib, 0x00660046)) // SRCINVERT over white
        .Rec(0x0142, TBytes().U16(5).U16(0).Append(dib).B) // pattern brush, object 0
        .Pen(5, 0, 0)
        .Select(1)
        .Select(0)
        .Rectangle(100, 0, 121, 13)
        .Brush(0, Green)
        .Select(2)
        .Rec(0x061D, TBytes().U32(0x00F00021).I16s({ 10, 10, 50, 100 }).B) // PATCOPY
        .Rec(0x061D, TBytes().U32(0x00000042).I16s({ 10, 10, 50, 120 }).B) // BLACKNESS
        .Rec(0x061D, TBytes().U32(0x00550009).I16s({ 10, 5, 50, 100 }).B); // DSTINVERT over the green
    auto r = Render(Wmf200(w));
    ASSERT_FALSE(r->Aborted);
    TIEBitmap& b = r->Bitmap;
    int wrong = 0;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            // The copy made with SetDIBitsToDevice lands at (10, 40) and the mirrored copy at (40,
            // 30). Each must match the bitmap pixel for pixel.
            wrong += At(b, 10 + x, 10 + y) != DibColor(x, y);
            wrong += At(b, 10 + x, 40 + y) != DibColor(x, y);
            wrong += At(b, 40 + x, 30 + y) != DibColor(3 - x, y);
            // SRCINVERT over white gives white XOR colour, which is the complement within 24 bits.
            wrong += At(b, 10 + x, 60 + y) != (~DibColor(x, y) & 0xFFFFFF);
        }
    EXPECT_EQ(wrong, 0) << "one-to-one, SetDIBitsToDevice, mirrored and inverted copies";
    wrong = 0;
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x)
            wrong += At(b, 20 + x, 10 + y) != DibColor(x / 2, y / 2);
    EXPECT_EQ(wrong, 0) << "doubled copy";
    for (int x = 0; x < 4; ++x) {
        EXPECT_EQ(Hex(At(b, 40 + x, 10)), Hex(DibColor(x, 2))) << "StretchDIB source rows count from the bottom";
        EXPECT_EQ(Hex(At(b, 40 + x, 20)), Hex(DibColor(x, 0))) << "DIBBITBLT source rows count from the top";
    }
    // Bits 1010 0000 take entry 1 (blue) at pixels 0 and 2, and entry 0 (red) everywhere else.
    const TColor mono[8] = { Blue, Red, Blue, Red, Red, Red, Red, Red };
    for (int x = 0; x < 8; ++x)
        EXPECT_EQ(Hex(At(b, 60 + x, 10)), Hex(mono[x])) << "monochrome pixel " << x;
    // The pattern tiles from the picture origin, not from the rectangle: (101, 1) gives tile pixel
    // (101 % 4, 1 % 3) = (1, 1), and (106, 4) gives (2, 1). The PatBlt boxes start at x 100 and
    // 120 with a width of 10. The DSTINVERT one, 5 wide, turns green 0x00FF00 into 0xFF00FF
    // (magenta).
    ExpectPixels(b,
        {
            { "pattern brush tiles from the origin", 101, 1, DibColor(1, 1) },
            { "pattern brush, second tile", 106, 4, DibColor(2, 1) },
            { "PATCOPY", 107, 55, Green },
            { "BLACKNESS", 125, 55, Black },
            { "DSTINVERT", 102, 55, Magenta },
        });
}

TEST(WmfBitmaps, HugeDeclaredBitmapIsLeftOut)
{
    // 30000 x 30000 pixels declared in a few bytes: nothing is allocated, the rest still draws.
    TBytes dib;
    // The header declares 30000 x 30000 pixels at 24 bits, but only four bytes of bits follow.
    dib.U32(40).I32s({ 30000, 30000 }).U16(1).U16(24).U32(0).U32(0).I32s({ 0, 0 }).U32(0).U32(0).U32(0x11223344);
    TWmf w = Wmf200Start();
    w.Rec(0x0F43, StretchDib(0, 0, 200, 100, 0, 0, 30000, 30000, dib.B))
        .Brush(0, Red)
        .Select(0)
        .Rectangle(10, 10, 20, 20);
    auto r = Render(Wmf200(w));
    ASSERT_FALSE(r->Aborted);
    // The huge bitmap is left out rather than failing the file, so the red rectangle after it
    // still draws.
    ExpectPixels(r->Bitmap, { { "later records draw", 15, 15, Red }, { "no bitmap", 100, 50, White } });
}

// ---------------------------------------------------------------------------------------------
// Background, alpha plane and the dispatcher

TEST(MetafileAlpha, ZeroExactlyWhereNothingWasDrawn)
{
    // Drawn in the background colour itself: still opaque, because the key pass sees it drawn.
    TWmf w = Wmf200Start();
    // The null pen makes the red fill cover exactly 10 to 49. The blue ellipse is then recognised
    // by its colour in the loop below.
    w.Pen(5, 0, 0)
        .Select(0)
        .Brush(0, Red)
        .Select(1)
        .Rectangle(10, 10, 51, 51)
        .Brush(0, Blue)
        .Select(2)
        .Ellipse(100, 10, 161, 71);
    // The background is red, the same colour as the rectangle, so only the alpha plane can tell
    // the drawn square from the empty area.
    auto r = Render(Wmf200(w), -1, -1, Red);
    ASSERT_FALSE(r->Aborted);
    ASSERT_TRUE(r->Bitmap.HasAlphaPlane());
    TIEBitmap& alpha = r->Bitmap.AlphaPlane();
    // AllMax false means the plane really holds zeros, not just a flag marking everything opaque.
    EXPECT_FALSE(alpha.AllMax);
    int wrong = 0;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x) {
            const bool inRect = x >= 10 && x < 50 && y >= 10 && y < 50;
            const TColor c = At(r->Bitmap, x, y);
            const bool drawn = inRect || c == Blue;
            wrong += alpha.Pixel8(x, y) != (drawn ? 255 : 0);
            wrong += !drawn && c != Red; // the background colour where nothing was drawn
        }
    EXPECT_EQ(wrong, 0);
}

TEST(MetafileAlpha, FullyCoveredPictureIsOpaque)
{
    TWmf w = Wmf200Start();
    // The 201 x 101 fill, with no pen, covers every pixel, so the alpha plane can report itself
    // fully opaque.
    w.Pen(5, 0, 0).Select(0).Brush(0, Green).Select(1).Rectangle(0, 0, 201, 101);
    auto r = Render(Wmf200(w));
    ASSERT_TRUE(r->Bitmap.HasAlphaPlane());
    EXPECT_TRUE(r->Bitmap.AlphaPlane().AllMax);
    EXPECT_EQ(r->Bitmap.AlphaPlane().Pixel8(199, 99), 255);
}

TEST(MetafileDispatcher, LoadImageByExtensionOnTheDispatcherBackground)
{
    // Each file is loaded through TImageIO by its name, so the extension or the content picks the
    // reader. The EMF is 76 pixels wide, the natural width of TEmf's default frame.
    test::TempDir dir;
    TWmf w = Wmf200Start();
    w.Pen(5, 0, 0).Select(0).Brush(0, Red).Select(1).Rectangle(10, 10, 51, 51);
    TEmf e;
    e.Select(Stock | NullPen).Brush(1, 0, Red).Select(1).Rectangle(10, 10, 51, 51);
    struct {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t type;
        int width;
    } cases[] = {
        { "a.wmf", Wmf200(w), ioWMF, 200 }, { "a.emf", e.Build(), ioEMF, 76 }, { "A.WMF", Wmf200(w), ioWMF, 200 },
        { "emf-content.wmf", e.Build(), 0, 76 }, // the content decides how it is read
    };
    for (const auto& c : cases) {
        test::WriteFileBytes(dir.File(c.name), c.bytes);
        TIEBitmap bitmap;
        TImageIO io(&bitmap);
        // The loader's Background colour fills undrawn pixels. Blue is used so it cannot be
        // confused with the renderer's default white.
        io.Background = Blue;
        io.LoadImage(dir.File(c.name));
        ASSERT_FALSE(io.AbortFlag) << c.name;
        // A type of 0 skips the file-type check for the EMF stored under a .wmf name. Only its
        // content and width are checked.
        if (c.type) {
            EXPECT_EQ(io.Params.FileType, c.type) << c.name;
        }
        EXPECT_EQ(bitmap.Width(), c.width) << c.name;
        EXPECT_EQ(bitmap.PixelFormat(), TIEPixelFormat::Rgb24) << c.name;
        // The bottom-right pixel is never drawn in any case, so it shows the background colour and
        // has zero alpha.
        EXPECT_EQ(Hex(At(bitmap, bitmap.Width() - 1, bitmap.Height() - 1)), Hex(Blue)) << c.name;
        ASSERT_TRUE(bitmap.HasAlphaPlane()) << c.name;
        EXPECT_EQ(bitmap.AlphaPlane().Pixel8(bitmap.Width() - 1, bitmap.Height() - 1), 0) << c.name;
        // The rectangle starts at 10 pixels in the WMF, at 3.8 in the smaller EMF.
        EXPECT_EQ(Hex(At(bitmap, 5, 5)), Hex(c.width == 200 ? Blue : Red)) << c.name;
    }
}

TEST(MetafileDispatcher, FileTypeFollowsTheContent)
{
    // An EMF with no drawing records still renders and is reported as EMF.
    TEmf e;
    auto r = Render(e.Build());
    EXPECT_EQ(r->Params.FileType, ioEMF);
    auto w = Render(Wmf200(Wmf200Start()));
    EXPECT_EQ(w->Params.FileType, ioWMF);
}

// ---------------------------------------------------------------------------------------------
// Damaged files

namespace {

// A WMF and an EMF that use most kinds of record, for the truncation sweep.
std::vector<uint8_t> RichWmf()
{
    // The font is slot 1, after the red brush. The extended text uses both an opaque rectangle and
    // advances, so most parsers of the format are reached.
    TWmf w = Wmf200Start();
    w.Brush(0, Red)
        .Select(0)
        .Rectangle(10, 10, 30, 20)
        .Font(-12, "DejaVu Sans")
        .Select(1)
        .TextOut(10, 30, "Hi")
        .Rec(0x0324, { 3, 160, 30, 170, 10, 180, 30 })
        .Rec(0x0F43, StretchDib(60, 10, 4, 3, 0, 0, 4, 3, Dib24()))
        .Rec(0x0A32, ExtText(10, 60, "Hey", 2, { 5, 60, 50, 80 }, { 8, 8, 8 }));
    return Wmf200(w);
}

// The parameters are 16 bytes of bounds, a graphics mode and two scales (28 bytes), then a 40-byte
// text block. Offsets are counted from the record start, including its 8-byte header.
std::vector<uint8_t> EmfText(int x, int y, const std::u16string& s, uint32_t options, std::vector<int32_t> dx = {})
{
    // Bounds, graphics mode, scales, then the text block; string and advances follow it.
    TBytes p;
    p.I32s({ 0, 0, 0, 0 }).U32(1).F32(1).F32(1);
    // 8 + 28 + 40 = 76, where the string begins. The damage tests patch the offset field at params
    // byte 40 (28 + 12) and the advances offset at byte 64 (28 + 36).
    const uint32_t stringOffset = 8 + 28 + 40;
    // The string is rounded up to a multiple of 4 bytes: "Hello" is 10 bytes, rounded to 12.
    const uint32_t stringBytes = uint32_t((s.size() * 2 + 3) / 4 * 4);
    // The opaque and clip rectangle is always (5, 60)-(195, 95). Tests that draw elsewhere do not
    // set the option that uses it.
    p.I32s({ x, y }).U32(uint32_t(s.size())).U32(stringOffset).U32(options).I32s({ 5, 60, 195, 95 });
    // With no advances, the offset is 0 and nothing follows the string.
    p.U32(dx.empty() ? 0 : stringOffset + stringBytes);
    for (char16_t c : s)
        p.U16(c);
    while (p.B.size() % 4)
        p.U8(0);
    for (int32_t d : dx)
        p.U32(uint32_t(d));
    return p.B;
}

// The fields after the 8-byte record header take 72 bytes: bounds, destination, source, four
// offset and size fields, usage, operation and the destination size. The info block therefore
// starts at 80 and the bits at 120.
std::vector<uint8_t> StretchDibits(int x, int y, int w, int h, int sx, int sy, int sw, int sh,
    const std::vector<uint8_t>& dib, uint32_t rop = 0x00CC0020)
{
    // Bounds, destination, source, offsets of the info block (40 bytes) and bits, usage, operation, size.
    const uint32_t offBmi = 8 + 72, cbBmi = 40, offBits = offBmi + cbBmi;
    // The info offset is the field at params byte 40 (16 + 24), which the damage tests overwrite.
    return TBytes()
        .I32s({ 0, 0, 0, 0, x, y, sx, sy, sw, sh })
        .U32(offBmi)
        .U32(cbBmi)
        .U32(offBits)
        .U32(uint32_t(dib.size() - 40))
        .U32(0)
        .U32(rop)
        .I32s({ w, h })
        .Append(dib)
        .B;
}

// The record types match those named in the damage messages: polygon 0x0003, text 0x0054 and
// bitmap 0x0051. Brush handle 1 is selected before the rectangle.
std::vector<uint8_t> RichEmf()
{
    TEmf e;
    e.Brush(1, 0, Red)
        .Select(1)
        .Rectangle(10, 10, 30, 20)
        .Rec(3, { 0, 0, 0, 0, 3, 160, 30, 170, 10, 180, 30 })
        .Rec(84, EmfText(10, 60, u"Hey", 2, { 8, 8, 8 }))
        .Rec(81, StretchDibits(60, 10, 4, 3, 0, 0, 4, 3, Dib24()));
    return e.Build();
}

} // namespace

TEST(MetafileDamage, TruncationSweep)
{
    // Each pair copies its file, so the sweep owns the bytes it cuts.
    for (const auto& [what, file] : { std::pair { "WMF", RichWmf() }, std::pair { "EMF", RichEmf() } }) {
        auto whole = Render(file);
        ASSERT_FALSE(whole->Aborted) << what;
        // Every proper prefix, from zero bytes up to one short of the whole, must abort. Both
        // formats need their end record, so no shorter file is complete.
        for (size_t n = 0; n < file.size(); ++n) {
            const std::vector<uint8_t> cut(file.begin(), file.begin() + std::ptrdiff_t(n));
            auto r = Render(cut);
            EXPECT_TRUE(r->Aborted) << what << " cut at " << n << " of " << file.size();
        }
    }
}

// Each damage fails with its own reason, naming the record where one is at fault.
TEST(MetafileDamage, CorruptCountsAndOffsetsAbort)
{
    // The scan count in this region header promises far more data than the record holds.
    TBytes bigRegion;
    bigRegion.I16s({ 0, 6 }).U32(0).I16s({ 0, 1000, 2, 10, 10, 70, 50 }).I16s({ 2, 10, 30, 10, 50, 2 });
    TBytes badRegionData; // 100 rectangles promised, one given
    // The region data header is 32 bytes with type 1 and a count of 100 rectangles, but only one
    // 16-byte rectangle follows the bounds.
    badRegionData.U32(32).U32(1).U32(100).U32(16).I32s({ 0, 0, 10, 10 }).I32s({ 0, 0, 10, 10 });
    struct {
        const char* what;
        std::vector<uint8_t> file;
        TIEFailure failure;
        // The expected reason is matched as a substring, so the record number or size can vary
        // around it.
        const char* reason; // a part of it
    } cases[] = {
        { "WMF polygon with more points than the record holds",
            Wmf200(Wmf200Start().Rec(0x0324, { 100, 1, 2, 3, 4 })),
            TIEFailure::Corrupt, "(type 0x0324) does not hold what its fields declare" },
        { "WMF poly-polygon counts beyond the record",
            Wmf200(Wmf200Start().Rec(0x0538, { 2, 4, 400, 10, 40, 50, 40, 50, 80, 10, 80 })),
            TIEFailure::Corrupt, "(type 0x0538) does not hold what its fields declare" },
        { "WMF poly-polygon with more polygons than counts", Wmf200(Wmf200Start().Rec(0x0538, { 300, 1 })),
            TIEFailure::Corrupt, "(type 0x0538) does not hold what its fields declare" },
        { "WMF text longer than its record", Wmf200(Wmf200Start().Rec(0x0521, { 200, 0x4948, 10, 10 })),
            TIEFailure::Corrupt, "(type 0x0521) does not hold what its fields declare" },
        { "WMF extended text longer than its record", Wmf200(Wmf200Start().Rec(0x0A32, { 10, 10, 50, 0, 0x4948 })),
            TIEFailure::Corrupt, "(type 0x0A32) does not hold what its fields declare" },
        { "WMF region with more scans than bytes", Wmf200(Wmf200Start().Rec(0x06FF, bigRegion.B)),
            TIEFailure::Corrupt, "(type 0x06FF) does not hold what its fields declare" },
        { "WMF rectangle missing a coordinate", Wmf200(Wmf200Start().Rec(0x041B, { 1, 2, 3 })),
            TIEFailure::Corrupt, "(type 0x041B) does not hold what its fields declare" },
        { "WMF placeable header with zero units per inch", TWmf().Placeable(0, 0, 100, 100, 0),
            TIEFailure::Corrupt, "WMF: the placeable header gives 0 units per inch" },
        { "WMF header of the wrong size",
            [] {
                auto f = Wmf200(Wmf200Start());
                // Byte 24 is the low byte of the standard header's size in words, right after the
                // 22-byte placeable header.
                f[22 + 2] = 10;
                return f;
            }(), TIEFailure::Corrupt, "WMF: header of 10 words, not 9" },
        { "WMF record shorter than its own header",
            [] {
                auto f = Wmf200(Wmf200Start());
                // The first record starts at 22 + 18. A size of 2 words cannot even hold its own
                // size and function fields.
                f[22 + 18] = 2; // the first record's size in words
                return f;
            }(), TIEFailure::Corrupt, "of 2 words is shorter than its header" },
        { "WMF record running past the end",
            [] {
                auto f = Wmf200(Wmf200Start());
                // Setting the third byte of the size adds 0x10 << 16 = 1048576 words, far past the
                // file's end.
                f[22 + 18 + 2] = 0x10;
                return f;
            }(), TIEFailure::Truncated, "words runs past the end of the file" },
        { "WMF without its end record",
            [] {
                auto f = TWmf().Placeable(0, 0, 10, 10, 96);
                // Dropping the last 6 bytes removes the 3-word end record and nothing else.
                f.resize(f.size() - 6);
                return f;
            }(), TIEFailure::Truncated, "WMF: the file ends before its end record" },
        { "EMF polygon with more points than the record holds", TEmf().Rec(3, { 0, 0, 0, 0, 50, 1, 2 }).Build(),
            TIEFailure::Corrupt, "EMF: record 1 (type 0x0003) does not hold what its fields declare" },
        { "EMF poly-polygon counts above the total",
            TEmf().Rec(8, { 0, 0, 0, 0, 1, 3, 4, 10, 10, 20, 10, 20, 20 }).Build(),
            TIEFailure::Corrupt, "(type 0x0008) does not hold what its fields declare" },
        { "EMF poly-polygon total beyond the record", TEmf().Rec(8, { 0, 0, 0, 0, 1, 1000, 3, 1, 1 }).Build(),
            TIEFailure::Corrupt, "(type 0x0008) does not hold what its fields declare" },
        { "EMF text string outside its record",
            [] {
                auto t = EmfText(10, 10, u"Hello", 0);
                // Byte 40 of the params is the string offset's low byte. 0xF0 points past the
                // record.
                t[28 + 12] = 0xF0; // string offset
                return TEmf().Rec(84, t).Build();
            }(), TIEFailure::Corrupt, "(type 0x0054) does not hold what its fields declare" },
        { "EMF advances outside the record",
            [] {
                auto t = EmfText(10, 10, u"Hello", 0);
                t[28 + 36] = 0xF0; // advances offset, with none stored
                return TEmf().Rec(84, t).Build();
            }(), TIEFailure::Corrupt, "(type 0x0054) does not hold what its fields declare" },
        { "EMF bitmap info outside the record",
            [] {
                auto b = StretchDibits(0, 0, 4, 3, 0, 0, 4, 3, Dib24());
                b[16 + 24] = 0xF0; // info offset
                return TEmf().Rec(81, b).Build();
            }(), TIEFailure::Corrupt, "(type 0x0051) does not hold what its fields declare" },
        { "EMF region data promising more rectangles",
            TEmf().Rec(75, TBytes().U32(48).U32(5).Append(badRegionData.B).B).Build(),
            TIEFailure::Corrupt, "(type 0x004B) does not hold what its fields declare" },
        { "EMF record shorter than its header",
            [] {
                auto f = TEmf().Rectangle(1, 1, 5, 5).Build();
                // The first record starts right after the 108-byte header, and byte 4 of a record
                // is its size. A size of 4 is below the 8-byte record header.
                f[108 + 4] = 4;
                return f;
            }(), TIEFailure::Corrupt, "EMF: record 1 (type 0x002B) of 4 bytes is shorter than its header" },
        { "EMF record running past the end",
            [] {
                auto f = TEmf().Rectangle(1, 1, 5, 5).Build();
                // Setting the size's second byte to 0x10 turns 24 bytes into 0x1018 = 4120 bytes,
                // which runs past the end.
                f[108 + 5] = 0x10;
                return f;
            }(), TIEFailure::Truncated, "bytes runs past the end of the file" },
        { "EMF header record too short",
            [] {
                auto f = TEmf().Build();
                // The header record's size is at byte 4, so 40 falls below the 88 bytes of the
                // shortest header.
                f[4] = 40;
                return f;
            }(), TIEFailure::Corrupt, "EMF: header record of 40 bytes is shorter than 88" },
        { "EMF without its end record",
            [] {
                auto f = TEmf().Rectangle(1, 1, 5, 5).Build();
                // Removing the last 20 bytes drops just the end record.
                f.resize(f.size() - 20);
                return f;
            }(), TIEFailure::Truncated, "EMF: the file ends before its end record" },
        { "EMF with an empty frame", TEmf().Build(0, 0),
            TIEFailure::Corrupt, "metafile picture of 0 x 0 pixels has no pixels" },
        { "neither kind", std::vector<uint8_t>(64, 0x41),
            TIEFailure::NotThisFormat, "not a WMF file: no placeable key and header type 16705" },
    };
    // Every case must fail, and with the expected kind of failure, not only with some reason.
    for (const auto& c : cases) {
        auto r = Render(c.file);
        EXPECT_TRUE(r->Aborted) << c.what;
        EXPECT_EQ(r->Status.Failure, c.failure) << c.what << ": " << r->Status.Reason;
        EXPECT_NE(r->Status.Reason.find(c.reason), std::string::npos) << c.what << ": " << r->Status.Reason;
    }
}

// ---------------------------------------------------------------------------------------------
// EMF records built here, rendered at 200 x 100: one logical unit per pixel by default

namespace {

// The fields after the 8-byte header are bounds and destination (32 bytes), the operation, the
// source origin, an identity transform of six floats, a colour, a usage, then four offset and size
// fields. That makes 100 bytes in all, or 108 with the stretch source size, which is where the DIB
// then starts.
std::vector<uint8_t> BitBlt(int x, int y, int w, int h, uint32_t rop, int sx, int sy, const std::vector<uint8_t>& dib,
    bool stretch = false, int sw = 0, int sh = 0)
{
    const uint32_t offBmi = stretch ? 108 : 100;
    TBytes p;
    p.I32s({ 0, 0, 0, 0, x, y, w, h }).U32(rop).I32s({ sx, sy }).F32(1).F32(0).F32(0).F32(1).F32(0).F32(0);
    p.U32(0).U32(0);
    // With no bitmap, all four offsets and sizes are zero, and the operation draws from the
    // selected brush.
    if (dib.empty())
        p.U32(0).U32(0).U32(0).U32(0);
    else
        p.U32(offBmi).U32(40).U32(offBmi + 40).U32(uint32_t(dib.size() - 40));
    if (stretch)
        p.I32s({ sw, sh });
    return p.Append(dib).B;
}

// The font's face field is 32 UTF-16 units. Longer names are cut short and shorter ones are
// zero-filled.
std::vector<uint8_t> EmfFont(uint32_t ih, int height, const std::u16string& face, int escapement = 0)
{
    TBytes p;
    p.U32(ih).I32s({ height, 0, escapement, escapement, 400 }).U32(0).U32(0);
    for (size_t i = 0; i < 32; ++i)
        p.U16(i < face.size() ? face[i] : 0);
    return p.B;
}

// Asking for exactly 200 x 100 maps the default frame's 200 x 100 device pixels one to one, so
// logical units are pixels here.
std::unique_ptr<TResult> Render200(const TEmf& e)
{
    return Render(e.Build(), 200, 100);
}

} // namespace

TEST(EmfDrawing, RoundRectanglesArcsAndDirection)
{
    // The pie's box is (60, 10)-(100, 50). It starts at (100, 30), east, and ends at (80, 10),
    // north, which counter-clockwise is the upper right quarter.
    TEmf e;
    e.Brush(1, 0, Green)
        .Select(1)
        .Rec(44, { 10, 10, 50, 40, 10, 10 }) // round rectangle
        .Rec(47, { 60, 10, 100, 50, 100, 30, 80, 10 }) // pie east to north
        .Rec(46, { 110, 10, 150, 50, 150, 30, 110, 30 }) // chord east to west: upper half
        .Rec(57, { 2 }) // clockwise from now on
        .Rec(47, { 160, 10, 200, 50, 200, 30, 180, 10 }) // pie east to north clockwise: three quarters
        .Rec(45, { 10, 55, 50, 95, 10, 75, 50, 75 }); // arc west to east clockwise: the upper half
    auto r = Render200(e);
    ASSERT_FALSE(r->Aborted);
    ExpectPixels(r->Bitmap,
        {
            { "round rectangle inside", 30, 25, Green },
            { "round rectangle corner cut", 10, 10, White },
            { "round rectangle edge", 30, 10, Black },
            { "pie quarter", 88, 22, Green },
            { "pie: the rest is empty", 72, 38, White },
            { "chord upper half", 130, 20, Green },
            { "chord lower half", 130, 40, White },
            { "clockwise pie covers the lower left", 172, 38, Green },
            { "clockwise pie leaves the upper right", 188, 22, White },
        });
    // The default black pen draws the arc. Clockwise from west to east, it passes the top of its
    // box and leaves the bottom empty.
    EXPECT_GT(CountColor(r->Bitmap, { 10, 55, 50, 60 }, Black), 5) << "clockwise arc passes the top";
    EXPECT_EQ(CountColor(r->Bitmap, { 10, 80, 50, 95 }, Black), 0) << "and leaves out the bottom";
}

TEST(EmfDrawing, ClippingRectanglesPathsAndRegions)
{
    // The region data is a 32-byte header (type 1, two rectangles of 32 bytes in all, then the
    // bounds), followed by the two rectangles.
    TBytes region; // two rectangles in device units: (10..50) x (10..30) and (30..70) x (30..50)
    region.U32(32).U32(1).U32(2).U32(32).I32s({ 10, 10, 70, 50 }).I32s({ 10, 10, 50, 30 }).I32s({ 30, 30, 70, 50 });
    struct {
        const char* what;
        TEmf clip;
        std::vector<TProbe> probes;
    } cases[] = {
        { "intersect", TEmf().Rec(30, { 20, 20, 60, 60 }),
            { { "inside", 20, 20, Red }, { "last pixel inside", 59, 59, Red }, { "outside", 60, 30, White } } },
        { "clip path",
            TEmf().Rec(59, {}).Rec(3, { 0, 0, 0, 0, 3, 100, 10, 150, 90, 50, 90 }).Rec(60, {}).Rec(67, { 5 }),
            { { "inside the triangle", 100, 60, Red }, { "outside it", 60, 20, White },
                { "outside it too", 140, 20, White } } },
        { "region", TEmf().Rec(75, TBytes().U32(uint32_t(region.B.size())).U32(5).Append(region.B).B),
            { { "first band", 15, 15, Red }, { "right of it", 60, 15, White }, { "second band", 60, 40, Red } } },
        { "region removed", TEmf().Rec(30, { 20, 20, 60, 60 }).Rec(75, { 0, 5 }), { { "everywhere", 5, 5, Red } } },
        { "restored", TEmf().Rec(33, {}).Rec(30, { 20, 20, 60, 60 }).Rec(34, { -1 }), { { "everywhere", 5, 5, Red } } },
    };
    for (const auto& c : cases) {
        // Copies the case's records, so the full-picture fill can be added without changing the
        // table.
        TEmf e = c.clip;
        e.Select(Stock | NullPen).Brush(1, 0, Red).Select(1).Rectangle(0, 0, 201, 101);
        auto r = Render200(e);
        ASSERT_FALSE(r->Aborted) << c.what;
        for (const TProbe& p : c.probes)
            EXPECT_EQ(Hex(At(r->Bitmap, p.X, p.Y)), Hex(p.Color)) << c.what << ": " << p.What;
    }
}

TEST(EmfDrawing, BitmapsPlacedExactly)
{
    const std::vector<uint8_t> dib = Dib24();
    TEmf e;
    // The mirrored copy has width -4 at x 50, so it covers columns 46 to 49 in reverse, which the
    // loop below reads as 46 + x.
    e.Rec(81, StretchDibits(10, 10, 4, 3, 0, 0, 4, 3, dib))
        .Rec(81, StretchDibits(20, 10, 8, 6, 0, 0, 4, 3, dib))
        .Rec(81, StretchDibits(40, 10, 4, 1, 0, 0, 4, 1, dib)) // bottom row
        .Rec(76, BitBlt(40, 20, 4, 1, 0x00CC0020, 0, 0, dib)) // top row
        .Rec(77, BitBlt(50, 20, -4, 3, 0x00CC0020, 0, 0, dib, true, 4, 3)) // mirrored
        .Rec(80,
            TBytes()
                .I32s({ 0, 0, 0, 0, 10, 40, 0, 0, 4, 3 })
                .U32(76)
                .U32(40)
                .U32(116)
                .U32(uint32_t(dib.size() - 40))
                .U32(0)
                .U32(0)
                .U32(3)
                .Append(dib)
                .B)
        .Brush(1, 0, Green)
        .Select(1)
        .Rec(76, BitBlt(100, 50, 10, 10, 0x00F00021, 0, 0, {})); // no bitmap: the brush
    auto r = Render200(e);
    ASSERT_FALSE(r->Aborted);
    TIEBitmap& b = r->Bitmap;
    int wrong = 0;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            wrong += At(b, 10 + x, 10 + y) != DibColor(x, y);
            wrong += At(b, 10 + x, 40 + y) != DibColor(x, y);
            wrong += At(b, 46 + x, 20 + y) != DibColor(3 - x, y);
        }
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x)
            wrong += At(b, 20 + x, 10 + y) != DibColor(x / 2, y / 2);
    for (int x = 0; x < 4; ++x) {
        wrong += At(b, 40 + x, 10) != DibColor(x, 2);
        wrong += At(b, 40 + x, 20) != DibColor(x, 0);
    }
    EXPECT_EQ(wrong, 0);
    ExpectPixels(b, { { "pattern block transfer", 105, 55, Green } });
}

TEST(EmfDrawing, CommentsAndUnknownRecordsAreSkipped)
{
    TBytes plus; // an EMF+ comment whose records would draw over everything
    plus.U32(36).Text("EMF+").U16(0x4008).U16(0).U32(28).U32(16).Text("garbage garbage!");
    TEmf e;
    // The comment record, the unknown type 200 and record 98 are all passed over. Only the red
    // square drawn after them may change pixels.
    e.Rec(70, plus.B)
        .Rec(200, { 1, 2, 3 })
        .Rec(98, { 1 })
        .Select(Stock | NullPen)
        .Brush(1, 0, Red)
        .Select(1)
        .Rectangle(10, 10, 51, 51);
    auto r = Render200(e);
    ASSERT_FALSE(r->Aborted);
    ExpectPixels(r->Bitmap, { { "drawn", 30, 30, Red }, { "untouched", 100, 50, White } });
}

// Office writes its pictures as EMF+ records inside GDI comments, the GDI part sometimes only a
// placeholder that draws nothing. Such a file says so rather than coming out blank; one whose GDI
// records draw plays them.
TEST(EmfDrawing, DrawingOnlyInEmfPlusIsRefusedWithItsReason)
{
    TBytes header; // EMF+ header, dual, 96 dpi
    // An EMF+ header record with type, flags, size and data size, then four 32-bit values ending
    // with a resolution of 96 x 96.
    header.U16(0x4001).U16(1).U32(28).U32(16).U32(0xDBC01002).U32(1).U32(96).U32(96);
    TBytes fill; // FillRects in opaque red: one rectangle, 0 0 50 50
    // One FillRects record holding its colour directly as ARGB, and one rectangle of floats from
    // (0, 0) measuring 50 x 50.
    fill.U16(0x400A).U16(0x8000).U32(36).U32(24).U32(0xFFFF0000).U32(1).F32(0).F32(0).F32(50).F32(50);
    // An EMF comment's data is its byte count followed by the data. The data begins with "EMF+"
    // and the records follow it.
    auto comment = [](const std::vector<TBytes>& records) {
        TBytes body;
        body.Text("EMF+");
        for (const TBytes& r : records)
            body.Append(r.B);
        return TBytes().U32(uint32_t(body.B.size())).Append(body.B).B;
    };
    struct {
        const char* what;
        TEmf file;
        bool refused;
    } cases[] = {
        { "EMF+ fill, GDI placeholder",
            TEmf().Rec(70, comment({ header })).Rec(70, comment({ fill })).Select(Stock | NullPen), true },
        { "EMF+ fill with a GDI rectangle",
            TEmf()
                .Rec(70, comment({ header, fill }))
                .Select(Stock | NullPen)
                .Brush(1, 0, Red)
                .Select(1)
                .Rectangle(10, 10, 51, 51),
            false },
        { "EMF+ header only", TEmf().Rec(70, comment({ header })), false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = Render200(c.file);
        EXPECT_EQ(r->Aborted, c.refused);
        if (c.refused) {
            EXPECT_EQ(r->Status.Failure, TIEFailure::Unsupported);
            EXPECT_EQ(r->Status.Reason, "EMF: the file holds only EMF+ drawing, which is not played");
            // The size is still read from the header.
            auto sizeOnly = Render(c.file.Build(), -1, -1, White, true);
            EXPECT_FALSE(sizeOnly->Aborted);
            EXPECT_GT(sizeOnly->Params.Width, 0);
        }
    }
}

TEST(EmfDrawing, MetricMappingPointsUpAndKeepsTextUpright)
{
    // MM_LOMETRIC: a tenth of a millimetre, which is one pixel of this reference device; y grows upwards.
    TEmf metric;
    // On this device a tenth of a millimetre is one pixel, so the rectangle's y from -10 to -41
    // lands on rows 10 to 40.
    metric.Rec(17, { 2 }).Select(Stock | NullPen).Brush(1, 0, Red).Select(1).Rectangle(10, -10, 51, -41);
    auto r = Render200(metric);
    ASSERT_FALSE(r->Aborted);
    ExpectPixels(r->Bitmap, { { "inside", 30, 25, Red }, { "first pixel", 10, 10, Red }, { "above", 30, 8, White } });

    auto text = [](bool metricMode) {
        TEmf e;
        if (metricMode)
            e.Rec(17, { 2 });
        // Record 18 with value 1 is the same value the WMF tests use for a transparent background.
        e.Rec(82, EmfFont(1, -20, u"DejaVu Sans")).Select(1).Rec(18, { 1 });
        e.Rec(84, EmfText(10, metricMode ? -60 : 60, u"Hello", 0));
        return Render200(e);
    };
    auto plain = text(false);
    auto upright = text(true);
    EXPECT_GT(CountColor(plain->Bitmap, { 10, 60, 80, 85 }, Black), 20);
    // The metric-mode text at y = -60 must match the plain text at y = 60 pixel for pixel. Mapping
    // y upward must not mirror or flip the glyphs.
    EXPECT_EQ(test::ComparePixels(plain->Bitmap, upright->Bitmap), "");
}

TEST(EmfDrawing, TextWithAdvancesAndOpaqueRectangle)
{
    // Blue text on a yellow opaque rectangle. Advances of 40 put the third letter at 10 + 80 = 90.
    TEmf e;
    e.Rec(82, EmfFont(1, -20, u"DejaVu Sans"))
        .Select(1)
        .Rec(24, { int32_t(Blue) })
        .Rec(25, { int32_t(Yellow) })
        .Rec(18, { 1 })
        .Rec(84, EmfText(10, 65, u"ABC", 2, { 40, 40, 40 }));
    auto r = Render200(e);
    ASSERT_FALSE(r->Aborted);
    ExpectPixels(r->Bitmap, { { "opaque rectangle", 190, 90, Yellow }, { "outside it", 4, 59, White } });
    EXPECT_GE(CountColor(r->Bitmap, { 90, 65, 110, 90 }, Blue), 20) << "the third letter 80 pixels on";
    // Nothing beyond EmfText's fixed rectangle may change, neither the yellow fill nor the glyphs.
    EXPECT_EQ(CountOutside(r->Bitmap, { 5, 60, 195, 95 }, White), 0);
}

TEST(EmfDrawing, RasterOperationAndWorldTransform)
{
    // The red square covers 10 to 49. Then exclusive or, a blue brush in handle 2 and the
    // transform x' = 2x + 20, y' = 2y.
    TEmf e;
    e.Select(Stock | NullPen)
        .Brush(1, 0, Red)
        .Select(1)
        .Rectangle(10, 10, 51, 51)
        .Rec(20, { 7 }) // exclusive or
        .Brush(2, 0, Blue)
        .Select(2)
        .Rec(35, TBytes().F32(2).F32(0).F32(0).F32(2).F32(20).F32(0).B) // x2, then 20 to the right
        .Rectangle(5, 5, 26, 26); // (30,10)-(72,52) on the output
    auto r = Render200(e);
    ASSERT_FALSE(r->Aborted);
    // Blue XOR red gives magenta, and blue XOR white gives yellow. Column 20 is left of the
    // transformed rectangle, which starts at 30.
    ExpectPixels(r->Bitmap,
        { { "red alone", 20, 20, Red }, { "red under blue", 40, 20, Magenta },
            { "white under blue", 60, 20, Yellow } });
}

// Window to viewport as GDI maps them, on the reference device of TEmf (ten pixels to the
// millimetre, rendered one to one): a red rectangle in logical units lands on known pixels.
TEST(EmfDrawing, MappingModesAsGdi)
{
    // These record numbers are used only in the table below.
    enum : int32_t { SetMapMode = 17, WinExt = 9, WinOrg = 10, VpExt = 11, VpOrg = 12, ScaleVp = 31, ScaleWin = 32 };
    struct Case {
        const char* What;
        TEmf Setup;
        std::array<int32_t, 4> Rect; // logical left, top, right, bottom
        std::vector<TProbe> Probes;
    } cases[] = {
        { "text mode ignores extents", TEmf().Rec(WinExt, { 10, 10 }).Rec(VpExt, { 100, 100 }), { 10, 10, 41, 41 },
            { { "inside", 38, 38, Red }, { "beyond", 45, 45, White } } },
        // Fixed modes: y grows upwards; 0.1 mm, 0.01 mm, 0.01 inch, 0.001 inch and 1/1440 inch.
        { "lometric", TEmf().Rec(SetMapMode, { 2 }), { 10, -10, 51, -41 },
            { { "inside", 48, 38, Red }, { "above", 30, 8, White }, { "left", 8, 25, White } } },
        { "himetric", TEmf().Rec(SetMapMode, { 3 }), { 100, -100, 510, -410 },
            { { "inside", 48, 38, Red }, { "above", 30, 8, White }, { "right", 53, 25, White } } },
        { "loenglish", TEmf().Rec(SetMapMode, { 4 }), { 4, -4, 20, -16 },
            { { "inside", 48, 38, Red }, { "left", 9, 25, White }, { "below", 30, 42, White } } },
        { "hienglish", TEmf().Rec(SetMapMode, { 5 }), { 40, -40, 200, -160 },
            { { "inside", 48, 38, Red }, { "left", 9, 25, White }, { "below", 30, 42, White } } },
        { "twips", TEmf().Rec(SetMapMode, { 6 }), { 57, -57, 283, -227 },
            { { "inside", 48, 38, Red }, { "left", 9, 25, White }, { "right", 51, 25, White } } },
        { "anisotropic with window origin and scaling",
            TEmf()
                .Rec(SetMapMode, { 8 })
                .Rec(WinOrg, { 1000, 1000 })
                .Rec(WinExt, { 100, 100 })
                .Rec(VpExt, { 200, 100 }),
            { 1010, 1010, 1041, 1051 }, { { "inside", 80, 49, Red }, { "right", 83, 30, White } } },
        { "anisotropic, y flipped by a negative window extent",
            TEmf().Rec(SetMapMode, { 8 }).Rec(WinOrg, { 0, 100 }).Rec(WinExt, { 100, -100 }).Rec(VpExt, { 200, 100 }),
            { 10, 90, 41, 60 }, { { "inside", 50, 25, Red }, { "below", 50, 45, White }, { "left", 15, 25, White } } },
        { "anisotropic, x flipped by a negative viewport extent",
            TEmf().Rec(SetMapMode, { 8 }).Rec(WinExt, { 100, 100 }).Rec(VpExt, { -100, 100 }).Rec(VpOrg, { 200, 0 }),
            { 10, 10, 41, 41 }, { { "inside", 170, 25, Red }, { "mirror image", 25, 25, White } } },
        { "viewport origin", TEmf().Rec(SetMapMode, { 8 }).Rec(VpOrg, { 50, 20 }), { 0, 0, 31, 31 },
            { { "inside", 79, 49, Red }, { "before", 45, 25, White } } },
        // One unit keeps one length on both axes: the viewport shrinks to 100 x 100.
        { "isotropic", TEmf().Rec(SetMapMode, { 7 }).Rec(WinExt, { 100, 100 }).Rec(VpExt, { 200, 100 }),
            { 10, 10, 61, 61 }, { { "inside", 58, 58, Red }, { "not stretched", 100, 30, White } } },
        { "isotropic, flipped",
            TEmf().Rec(SetMapMode, { 7 }).Rec(WinOrg, { 0, 100 }).Rec(WinExt, { 100, -100 }).Rec(VpExt, { 200, 100 }),
            { 10, 90, 61, 39 }, { { "inside", 58, 58, Red }, { "not stretched", 100, 30, White } } },
        { "isotropic chosen again keeps its extents",
            TEmf().Rec(SetMapMode, { 7 }).Rec(WinExt, { 100, 100 }).Rec(VpExt, { 100, 100 }).Rec(SetMapMode, { 7 }),
            { 10, 10, 61, 61 }, { { "inside", 58, 58, Red }, { "beyond", 65, 65, White } } },
        { "scaled viewport extent",
            TEmf()
                .Rec(SetMapMode, { 8 })
                .Rec(WinExt, { 100, 100 })
                .Rec(VpExt, { 100, 100 })
                .Rec(ScaleVp, { 2, 1, 1, 1 }),
            { 10, 10, 41, 51 }, { { "inside", 80, 49, Red }, { "left", 18, 30, White } } },
        { "scaled window extent",
            TEmf()
                .Rec(SetMapMode, { 8 })
                .Rec(WinExt, { 100, 100 })
                .Rec(VpExt, { 100, 100 })
                .Rec(ScaleWin, { 1, 2, 2, 1 }),
            { 10, 20, 41, 102 }, { { "inside", 80, 49, Red }, { "left", 18, 30, White }, { "below", 50, 52, White } } },
    };
    for (const Case& c : cases) {
        TEmf e = c.Setup;
        // Every case fills its rectangle with a null pen, so its last column and row are one short
        // of the mapped right and bottom edges.
        e.Select(Stock | NullPen).Brush(1, 0, Red).Select(1).Rectangle(c.Rect[0], c.Rect[1], c.Rect[2], c.Rect[3]);
        auto r = Render200(e);
        ASSERT_FALSE(r->Aborted) << c.What;
        for (const TProbe& p : c.Probes)
            EXPECT_EQ(Hex(At(r->Bitmap, p.X, p.Y)), Hex(p.Color)) << c.What << ": " << p.What;
    }
}

// The 88-byte header of older writers carries no micrometre size: the description that follows it
// must not be taken for one (the picture would be scaled far off the canvas).
TEST(EmfDrawing, ShortHeaderWithDescription)
{
    TEmf e;
    e.Select(Stock | NullPen).Brush(1, 0, Red).Select(1).Rectangle(10, 10, 51, 41);
    // The s suffix keeps the embedded zero characters, so the description is 14 characters, 28
    // bytes.
    auto r = Render(e.BuildShortHeader(u"Pixmill\0Test\0\0"s), 200, 100);
    ASSERT_FALSE(r->Aborted);
    // The rectangle must land at one pixel per unit, which shows that the description bytes were
    // not read as a micrometre size.
    ExpectPixels(r->Bitmap, { { "inside", 30, 25, Red }, { "last pixel", 49, 39, Red }, { "outside", 60, 45, White } });
}

// ---------------------------------------------------------------------------------------------
// EMF files written by libEMF

namespace {

// The fixtures, written once per run; empty when the generator was not built.
const std::string& FixtureFolder()
{
    // The directory is static, so it lives until the process exits and every test reads the same
    // fixtures.
    static test::TempDir dir;
    // Initialised once, on first use; C++ makes this static initialisation thread-safe. A failed
    // generator run, or a build without it, gives an empty string.
    static const std::string folder = [] {
#ifdef PIXMILL_EMF_FIXTURES
        if (test::Run(test::Quote(PIXMILL_EMF_FIXTURES) + " " + test::Quote(dir.Path().string())) == 0)
            return dir.Path().string();
#endif
        return std::string();
    }();
    return folder;
}

std::vector<uint8_t> Fixture(const char* name)
{
    // Only called after REQUIRE_FIXTURES, so the folder is never empty here.
    return test::ReadFileBytes(FixtureFolder() + "/" + name);
}

// The do/while makes the macro a single statement. GTEST_SKIP returns from the test body, so
// nothing after it runs.
#define REQUIRE_FIXTURES()                                                                                             \
    do {                                                                                                               \
        if (FixtureFolder().empty()) {                                                                                 \
            GTEST_SKIP() << "libEMF is not installed: the EMF fixtures were not made";                                 \
        }                                                                                                              \
    } while (0)

} // namespace

TEST(EmfFromLibEmf, NaturalSizeFromTheFrame)
{
    REQUIRE_FIXTURES();
    // A frame of 62.5 x 31.25 mm at 96 pixels per inch.
    auto r = Render(Fixture("shapes.emf"), -1, -1, White, true);
    ASSERT_FALSE(r->Aborted);
    EXPECT_EQ(r->Params.Width, 236);
    EXPECT_EQ(r->Params.Height, 118);
}

TEST(EmfFromLibEmf, RenderToTheExpectedPixels)
{
    REQUIRE_FIXTURES();
    struct {
        const char* file;
        std::vector<TProbe> probes;
    } cases[] = {
        { "shapes.emf",
            { { "rectangle pen, top left", 10, 10, Black }, { "rectangle pen, last pixel", 49, 39, Black },
                { "rectangle: right and bottom edges outside", 50, 40, White }, { "rectangle inside", 30, 25, Red },
                { "ellipse inside", 80, 25, Blue }, { "triangle inside", 130, 30, Green },
                { "wide line", 35, 60, Magenta }, { "wide line, two pixels off its centre", 35, 58, Magenta },
                { "beside the wide line", 35, 55, White }, { "polyline corner", 100, 55, Black },
                { "polyline: last pixel drawn", 100, 79, Black }, { "polyline: end point left out", 100, 80, White },
                { "arc: upper half drawn", 175, 10, Black }, { "arc: lower half not drawn", 175, 39, White } } },
        { "fills.emf",
            { { "alternate fill", 20, 20, Red }, { "alternate fill: hole", 40, 40, White },
                { "alternate fill: second square", 60, 60, Red }, { "winding fill: no hole", 120, 40, Red },
                { "hatch line, transparent", 167, 12, Blue }, { "hatch gap, transparent", 164, 12, White },
                { "hatch line, opaque", 167, 52, Blue }, { "hatch gap, opaque", 164, 52, Yellow } } },
        { "world.emf",
            { { "scaled rectangle, first pixel", 20, 10, Red }, { "scaled rectangle, last pixel", 60, 30, Red },
                { "scaled rectangle, outside", 61, 31, White }, { "shifted before scaling", 120, 10, Blue },
                { "shifted, last pixel", 160, 30, Blue }, { "brush and transform restored", 30, 55, Red },
                { "rotated bar, centre", 150, 70, Green }, { "rotated bar lies across", 135, 70, Green },
                { "rotated bar is thin", 150, 60, White } } },
        { "mapping.emf",
            { { "window to viewport", 20, 10, Red }, { "window to viewport, last pixel", 80, 49, Red },
                { "right of it", 81, 30, White }, { "viewport origin moved", 120, 10, Blue },
                { "moved, last pixel", 180, 49, Blue } } },
        { "paths.emf",
            { { "filled path", 10, 10, Red }, { "filled path, last pixel", 59, 59, Red },
                { "filled path ends at its edge", 60, 60, White }, { "stroked and filled ellipse", 105, 35, Green },
                { "its outline", 105, 10, Blue }, { "stroked line", 170, 35, Blue } } },
        { "pens.emf",
            { { "null pen: filled", 28, 28, Red }, { "null pen: one pixel less", 29, 29, White },
                { "pixel", 5, 90, Green } } },
    };
    for (const auto& c : cases) {
        // Each fixture is drawn at 200 x 100, so probe coordinates are in that picture's pixels.
        auto r = Render(Fixture(c.file), 200, 100);
        ASSERT_FALSE(r->Aborted) << c.file;
        for (const TProbe& p : c.probes)
            EXPECT_EQ(Hex(At(r->Bitmap, p.X, p.Y)), Hex(p.Color)) << c.file << ": " << p.What;
    }
}

TEST(EmfFromLibEmf, StyledPens)
{
    REQUIRE_FIXTURES();
    auto r = Render(Fixture("pens.emf"), 200, 100);
    ASSERT_FALSE(r->Aborted);
    // Both rows span 180 pixels, from 10 to 189. The dashes must cover 40 to 90 percent of theirs
    // and the dots 30 to 70 percent, neither solid nor empty.
    const int dashes = CountColor(r->Bitmap, { 10, 50, 190, 51 }, Blue);
    const int dots = CountColor(r->Bitmap, { 10, 70, 190, 71 }, Black);
    EXPECT_GT(dashes, 180 * 4 / 10);
    EXPECT_LT(dashes, 180 * 9 / 10);
    EXPECT_GT(dots, 180 * 3 / 10);
    EXPECT_LT(dots, 180 * 7 / 10);
}

TEST(EmfFromLibEmf, TextWhereDrawn)
{
    REQUIRE_FIXTURES();
    auto r = Render(Fixture("text.emf"), 200, 100);
    ASSERT_FALSE(r->Aborted);
    TIEBitmap& b = r->Bitmap;
    EXPECT_GE(CountColor(b, { 10, 10, 60, 33 }, Blue), 20) << "Hello";
    EXPECT_GE(CountColor(b, { 140, 10, 190, 33 }, Blue), 20) << "Right, ending at 190";
    EXPECT_EQ(CountColor(b, { 191, 0, 200, 100 }, Blue), 0) << "nothing right of the right-aligned text";
    EXPECT_EQ(CountColor(b, { 0, 0, 200, 9 }, Blue), 0) << "nothing above the top-aligned text";
    EXPECT_GE(CountColor(b, { 10, 50, 40, 70 }, Yellow), 100) << "opaque background of Box";
    EXPECT_GE(CountColor(b, { 10, 50, 50, 75 }, Red), 20) << "Box";
    const TColor darkGreen = Rgb(0, 128, 0);
    EXPECT_GE(CountColor(b, { 150, 60, 175, 96 }, darkGreen), 20) << "vertical text above its reference point";
    // No dark green may lie below row 96 or left of column 149, so the vertical text stays above
    // and right of its reference point.
    EXPECT_EQ(CountColor(b, { 0, 96, 200, 100 }, darkGreen) + CountColor(b, { 0, 0, 149, 100 }, darkGreen), 0);
}

// ---------------------------------------------------------------------------------------------
// Threads, and the command

TEST(MetafileThreads, ConcurrentRendersMatchOneAtATime)
{
    // The serial renders set the expected pixels before any thread starts.
    const std::vector<uint8_t> files[2] = { RichWmf(), RichEmf() };
    std::unique_ptr<TResult> serial[2] = { Render(files[0]), Render(files[1]) };
    std::vector<std::unique_ptr<TResult>> parallel(8);
    std::vector<std::thread> workers;
    // Eight threads alternate between the two files. Each writes only its own slot of parallel, so
    // no lock is needed, and join makes the results visible before they are read.
    for (size_t i = 0; i < parallel.size(); ++i)
        workers.emplace_back([&, i] { parallel[i] = Render(files[i % 2]); });
    for (auto& t : workers)
        t.join();
    for (size_t i = 0; i < parallel.size(); ++i) {
        ASSERT_FALSE(parallel[i]->Aborted);
        EXPECT_EQ(test::ComparePixels(parallel[i]->Bitmap, serial[i % 2]->Bitmap), "") << "render " << i;
    }
}

// Without a display or a desktop session (cron, ssh): standard error carries the command's own
// lines only, never Qt's notes about the session.
TEST(MetafileBatch, ConvertsWmfAndEmfWithoutADisplay)
{
    test::TempDir dir;
    const std::string out = dir.File("out");
    std::filesystem::create_directory(out);
    TWmf w = Wmf200Start();
    w.Pen(5, 0, 0)
        .Select(0)
        .Brush(0, Red)
        .Select(1)
        .Rectangle(10, 10, 51, 51)
        .Font(-20, "DejaVu Sans")
        .Select(2)
        .TextOut(60, 10, "Hi");
    test::WriteFileBytes(dir.File("picture.wmf"), Wmf200(w));
    TEmf e;
    e.Select(Stock | NullPen).Brush(1, 0, Blue).Select(1).Rectangle(0, 0, 100, 50);
    test::WriteFileBytes(dir.File("drawing.emf"), e.Build());
    // PIXMILL_BIN_DIR is defined by the build, so the test runs the command that was just built.
    const std::string batch = std::string(PIXMILL_BIN_DIR) + "/pixmill-batch";
    for (const char* format : { "png", "bmp" }) {
        std::string output;
        // The parentheses run everything in a subshell. env -u removes the display and session
        // variables, stdin comes from /dev/null, and standard error goes to a file so its lines
        // can be counted exactly.
        const int code
            = test::Run("(env -u QT_QPA_PLATFORM -u DISPLAY -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR " + test::Quote(batch)
                    + " --settings " + test::Quote(dir.File("settings.ini")) + " --format " + format
                    + " --overwrite --output " + test::Quote(out) + " " + test::Quote(dir.File("picture.wmf")) + " "
                    + test::Quote(dir.File("drawing.emf")) + " </dev/null 2>" + test::Quote(dir.File("stderr")) + ")",
                &output);
        ASSERT_EQ(code, 0) << output;
        std::ifstream errors(dir.File("stderr"));
        // Standard error must hold exactly these progress lines, in order, with nothing from the
        // GUI toolkit.
        const std::vector<std::string> ours = { "[1/2] picture.wmf", "[2/2] drawing.emf" };
        std::vector<std::string> lines;
        for (std::string line; std::getline(errors, line);)
            lines.push_back(line);
        EXPECT_EQ(lines, ours) << format;
        TIEBitmap wmf, emf;
        ASSERT_TRUE(test::LoadRgb(out + "/picture." + format, wmf)) << format;
        ASSERT_TRUE(test::LoadRgb(out + "/drawing." + format, emf)) << format;
        EXPECT_EQ(wmf.Width(), 200);
        EXPECT_EQ(Hex(At(wmf, 30, 30)), Hex(Red)) << format;
        EXPECT_GE(CountColor(wmf, { 60, 10, 100, 35 }, Black), 20) << format << ": text drawn";
        // The EMF has the default frame, so it converts at its natural width of 76 pixels.
        EXPECT_EQ(emf.Width(), 76);
        EXPECT_EQ(Hex(At(emf, 10, 10)), Hex(Blue)) << format;
    }
    // Undrawn areas become transparent in the formats that keep transparency.
    for (const char* format : { "png", "gif" }) {
        std::string output;
        // The second run keeps standard error in the output that is reported on failure. Only the
        // WMF is converted, and the result is reloaded to read its alpha.
        const int code = test::Run(test::Quote(batch) + " --settings " + test::Quote(dir.File("settings.ini"))
                + " --format " + format + " --overwrite --output " + test::Quote(out) + " "
                + test::Quote(dir.File("picture.wmf")) + " </dev/null 2>&1",
            &output);
        ASSERT_EQ(code, 0) << output;
        TIEBitmap back;
        TImageIO io(&back);
        io.LoadImage(out + "/picture." + format);
        ASSERT_FALSE(io.AbortFlag) << format;
        ASSERT_TRUE(back.HasAlphaPlane()) << format;
        EXPECT_EQ(back.Alpha(30, 30), 255) << format << ": the red square is opaque";
        EXPECT_EQ(back.Alpha(150, 80), 0) << format << ": nothing was drawn here";
    }
}

// ---------------------------------------------------------------------------------------------
// libwmf's wmf2gd as an outside judge of the same file (it draws with its own rasteriser, so the
// pictures are compared by mean difference, not pixel by pixel).

TEST(WmfPeer, CloseToLibwmf)
{
    // REQUIRE_PEERS and PeerTool come from the test support, which finds the wmf2gd tool.
    REQUIRE_PEERS("wmf2gd");
    const std::string wmf2gd = test::PeerTool("wmf2gd");
    // Shapes libwmf fills; it leaves ellipses and round rectangles unfilled, so they stay out. The
    // frame makes libwmf's picture (it crops to what is drawn) cover the whole placeable box.
    TWmf w = Wmf200Start();
    // The hollow brush makes the first rectangle a black outline around the whole box, and libwmf
    // crops to that frame.
    w.Brush(1, White) // hollow
        .Select(0)
        .Pen(0, 1, Black)
        .Select(1)
        .Rectangle(0, 0, 200, 100)
        .Brush(0, Red)
        .Select(2)
        .Rectangle(10, 10, 70, 50)
        .Brush(0, Blue)
        .Select(3)
        .Rectangle(90, 15, 150, 60)
        .Brush(0, Green)
        .Select(4)
        .Rec(0x0324, { 3, 160, 90, 195, 90, 178, 20 }) // triangle
        .Brush(0, Yellow)
        .Select(5)
        .Rec(0x0324, { 4, 20, 65, 95, 65, 85, 95, 30, 95 }) // trapezoid
        .Pen(0, 3, Magenta)
        .Select(6)
        .MoveTo(10, 80)
        .LineTo(140, 80);
    std::vector<uint8_t> file = Wmf200(w);
    // libwmf insists on the header's largest-record field (in words), which our player ignores.
    uint32_t largest = 0;
    // Walks the records from the first one, just past the placeable and standard headers,
    // advancing by each size in words. It stops at a size below 3, or when fewer than 6 bytes
    // remain.
    for (size_t at = 22 + 18; at + 6 <= file.size();) {
        // The top byte is cast before shifting, so a value above 0x7F cannot overflow a signed
        // int.
        const uint32_t words = file[at] | file[at + 1] << 8 | file[at + 2] << 16 | uint32_t(file[at + 3]) << 24;
        if (words < 3)
            break;
        largest = std::max(largest, words);
        // Sizes are counted in words, so the offset moves by twice the size in bytes.
        at += size_t(words) * 2;
    }
    // Writes the largest size little-endian into the standard header's largest-record field, 12
    // bytes in.
    for (int i = 0; i < 4; ++i)
        file[22 + 12 + i] = uint8_t(largest >> (8 * i));
    test::TempDir dir;
    test::WriteFileBytes(dir.File("shapes.wmf"), file);
    ASSERT_EQ(test::Run(wmf2gd + " -t png -o " + test::Quote(dir.File("libwmf.png")) + " "
                  + test::Quote(dir.File("shapes.wmf"))),
        0);
    TIEBitmap theirs;
    ASSERT_TRUE(test::LoadRgb(dir.File("libwmf.png"), theirs));
    // Ours is drawn at the size libwmf produced, so the two pictures line up pixel for pixel.
    auto ours = Render(file, theirs.Width(), theirs.Height());
    ASSERT_FALSE(ours->Aborted);
    ASSERT_EQ(ours->Bitmap.Width(), theirs.Width());
    // Both pictures are smoothed over 3 x 3 pixels first: the two rasterisers round edges a pixel
    // apart, which alone should not count, while a shape out of place or unfilled still does.
    auto smoothed = [](TIEBitmap& b, int x, int y, int channel) {
        int sum = 0, n = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int xx = std::clamp(x + dx, 0, b.Width() - 1), yy = std::clamp(y + dy, 0, b.Height() - 1);
                const TIERGB p = b.PixelRgb(xx, yy);
                sum += channel == 0 ? p.r : channel == 1 ? p.g : p.b;
                ++n;
            }
        return sum / double(n);
    };
    double total = 0;
    for (int y = 0; y < theirs.Height(); ++y)
        for (int x = 0; x < theirs.Width(); ++x)
            for (int c = 0; c < 3; ++c)
                total += std::abs(smoothed(ours->Bitmap, x, y, c) - smoothed(theirs, x, y, c));
    // The sum of absolute differences is divided by every channel of every pixel, giving the mean
    // difference per channel on the 0 to 255 scale.
    const double mean = total / (3.0 * theirs.Width() * theirs.Height());
    // Edge pixels differ between the two rasterisers; whole shapes in the wrong place would not.
    // Measured: 7 for this picture; a missing fill or a misplaced shape gives 20 to 50.
    EXPECT_LT(mean, 10.0) << "mean difference per channel against libwmf";
}
