// TIFF codec: the writer's tags and strips, our own round trips, hand-built files for the reader's
// edge cases, a truncation sweep, and libtiff's tools and ImageMagick as judges in both directions.

#include "imaging/codecs/giflzw.h"
#include "imaging/codecs/jpeg.h"
#include "imaging/codecs/tiffdir.h"
#include "imaging/codecs/tiffilt.h"
#include "imaging/codecs/tiflzw.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/io/imageio.h"
#include "imaging/core/ioparams.h"
#include "imaging/proc/imageproc.h"
#include "support/testsupport.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace pixmill;
using namespace pixmill::test;

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// Helpers

// Builds TIFF files of either byte order: data blocks first, then directories chained in order.
class TiffBuilder {
public:
    // Starts the file with the 8-byte header: two byte-order letters, version 42 in that order,
    // and a zero first-directory offset. EndDirectory later patches that offset through Link,
    // which therefore starts at 4.
    explicit TiffBuilder(bool big = false)
        : Big(big)
    {
        Out = { uint8_t(big ? 'M' : 'I'), uint8_t(big ? 'M' : 'I'), 0, 0, 0, 0, 0, 0 };
        Put16(2, 42);
        Link = 4;
    }
    // Appends a block at an even offset and returns where it starts. A zero byte is padded in
    // first when the size is odd. Example: after the 8-byte header a 3-byte block lands at 8, and
    // the next block lands at 12, not 11.
    uint32_t Data(const Bytes& bytes)
    {
        if (Out.size() & 1)
            Out.push_back(0);
        const auto at = uint32_t(Out.size());
        Out.insert(Out.end(), bytes.begin(), bytes.end());
        return at;
    }
    // Values are packed 2 bytes each (SHORT) or 4 bytes each (LONG) in the builder's byte order.
    // The entry's count is the number of values.
    void Short(uint16_t tag, std::vector<uint32_t> values) { Entry(tag, 3, values); }
    void Long(uint16_t tag, std::vector<uint32_t> values) { Entry(tag, 4, values); }
    // A RATIONAL is two 4-byte words but counts as one value. Its 8 bytes are always too many for
    // the entry's value field, so it always goes out of line.
    void Rational(uint16_t tag, uint32_t num, uint32_t den) { Entry(tag, 5, { num, den }, 1); }
    // The text is stored NUL-terminated and the count includes the terminator. For example, "ab"
    // becomes 3 bytes and stays inline.
    void Ascii(uint16_t tag, const std::string& text)
    {
        Bytes b(text.begin(), text.end());
        b.push_back(0);
        Raw(tag, 2, uint32_t(b.size()), b);
    }
    // Entries are keyed by tag, so setting a tag again replaces it. SimplePage's callbacks rely on
    // this to override 258 or 273. The map also keeps tags ascending, which is the order the
    // directory is written in.
    void Raw(uint16_t tag, uint16_t type, uint32_t count, const Bytes& bytes) { Entries[tag] = { type, count, bytes }; }
    // Writes the directory collected so far and links it into the chain; returns its offset.
    uint32_t EndDirectory()
    {
        // Values of more than 4 bytes go out first.
        std::map<uint16_t, uint32_t> offsets;
        // Every value longer than 4 bytes is placed as a data block ahead of the directory. Its
        // offset is kept for the entry's value field.
        for (auto& [tag, e] : Entries)
            if (e.bytes.size() > 4)
                offsets[tag] = Data(e.bytes);
        // The directory itself also starts on an even offset.
        if (Out.size() & 1)
            Out.push_back(0);
        const auto at = uint32_t(Out.size());
        // Points the previous link (the header's field, or the last directory's next-offset) at
        // this directory. This is how directories chain in the order EndDirectory is called.
        Put32(Link, at);
        // Reserves the 2-byte count, 12 bytes per entry and a 4-byte next offset. The next offset
        // stays zero, ending the chain, until another directory is written. Nine entries take 2 +
        // 108 + 4 = 114 bytes.
        Out.resize(Out.size() + 2 + Entries.size() * 12 + 4, 0);
        Put16(at, uint32_t(Entries.size()));
        size_t p = at + 2;
        for (auto& [tag, e] : Entries) {
            Put16(p, tag);
            Put16(p + 2, e.type);
            Put32(p + 4, e.count);
            // Values that fit are copied left-justified into the 4-byte field. Unused bytes stay
            // zero from the resize.
            if (e.bytes.size() > 4)
                Put32(p + 8, offsets[tag]);
            else
                std::copy(e.bytes.begin(), e.bytes.end(), Out.begin() + long(p + 8));
            p += 12;
        }
        // The slot just after the entries is this directory's next offset; the following
        // EndDirectory fills it. Clearing Entries starts the next directory empty.
        Link = p;
        Entries.clear();
        return at;
    }
    Bytes Result() const { return Out; }

private:
    // One pending directory entry: the TIFF type code, the count and the value already encoded in
    // the builder's byte order.
    struct TEntry {
        uint16_t type;
        uint32_t count;
        Bytes bytes;
    };
    // The size is 2 bytes for type 3 (SHORT) and 4 for LONG or RATIONAL words. A non-zero count
    // overrides the value count, so Rational's two words count as one.
    void Entry(uint16_t tag, uint16_t type, const std::vector<uint32_t>& values, uint32_t count = 0)
    {
        const int size = type == 3 ? 2 : 4;
        Bytes b(values.size() * size);
        for (size_t i = 0; i < values.size(); ++i)
            PutValue(b, i * size, values[i], size);
        Raw(tag, type, count ? count : uint32_t(values.size()), b);
    }
    // Big writes the most significant byte first, otherwise the least. For example, 42 in two
    // bytes is 00 2A big-endian and 2A 00 little-endian.
    void PutValue(Bytes& b, size_t at, uint32_t v, int size) const
    {
        for (int i = 0; i < size; ++i)
            b[at + i] = uint8_t(Big ? v >> (8 * (size - 1 - i)) : v >> (8 * i));
    }
    void Put16(size_t at, uint32_t v) { PutValue(Out, at, v, 2); }
    void Put32(size_t at, uint32_t v) { PutValue(Out, at, v, 4); }

    // Chosen once at construction; every value written afterwards follows this byte order.
    bool Big;
    Bytes Out;
    // Offset in Out of the 4-byte slot that will receive the next directory's offset.
    size_t Link;
    std::map<uint16_t, TEntry> Entries;
};

// A one-strip page with the usual tags around the given data.
Bytes SimplePage(bool big, uint32_t w, uint32_t h, uint32_t bits, uint32_t samples, uint32_t photometric,
    uint32_t compression, const Bytes& data, std::function<void(TiffBuilder&)> extra = {})
{
    // The data goes first, at offset 8 right after the header, and the directory follows it. The
    // tags are standard: 256 and 257 are width and height, 258 is bits per sample (one value per
    // sample) and 259 is compression. Then come 262 photometric, 273 and 279 strip offset and byte
    // count, 277 samples per pixel, and 278 rows per strip. Setting 278 to h keeps the page in one
    // strip.
    TiffBuilder t(big);
    const uint32_t at = t.Data(data);
    t.Short(256, { w });
    t.Short(257, { h });
    t.Short(258, std::vector<uint32_t>(samples, bits));
    t.Short(259, { compression });
    t.Short(262, { photometric });
    t.Long(273, { at });
    t.Short(277, { samples });
    t.Long(278, { h });
    t.Long(279, { uint32_t(data.size()) });
    // Runs before EndDirectory, so the extra tags land in the same directory and can replace any
    // tag set above.
    if (extra)
        extra(t);
    t.EndDirectory();
    return t.Result();
}

// Snapshot of a load. aborted defaults to true, so a result that was never filled in counts as a
// failure.
struct ReadResult {
    bool aborted = true;
    TIOParamsVals params;
    TIEStatus status;
};

// Loads explicitly as TIFF from a memory stream over the given bytes. setup runs first so options
// such as TiffImageIndex or TiffAutoOrient apply to this load. The pixels go to out, and the flag,
// params and status are copied out afterwards.
ReadResult ReadBytes(const Bytes& file, TIEBitmap& out, std::function<void(TIOParamsVals&)> setup = {})
{
    TImageIO io(&out);
    if (setup)
        setup(io.Params);
    TIEMemoryStream in(file.data(), int64_t(file.size()));
    io.LoadFromStream(ioTIFF, in);
    return { io.AbortFlag, io.Params, io.Status };
}

// Saves the image as TIFF into memory using the parameters set by setup. The abort flag is
// reported only when the caller passes a place for it.
Bytes WriteBytes(TIEBitmap& image, std::function<void(TIOParamsVals&)> setup, bool* aborted = nullptr)
{
    TImageIO io(&image);
    if (setup)
        setup(io.Params);
    TIEMemoryStream out;
    io.SaveToStream(ioTIFF, out);
    if (aborted)
        *aborted = io.AbortFlag;
    return out.TakeBytes();
}

// The directory of a file we wrote, for looking at its tags.
struct Inspect {
    // Ok is true only when both the header opens and the first directory reads. Later directories
    // in the chain are never looked at.
    explicit Inspect(const Bytes& file)
        : Stream(file.data(), int64_t(file.size()))
    {
        Ok = Reader.Open(Stream) && Reader.ReadDirectory(Reader.FirstDirectoryOffset(), Dir);
    }
    // The default of 0xFFFFFFFF keeps a missing tag from matching expected values such as 0 or 1.
    uint32_t U(uint16_t tag, uint32_t def = 0xFFFFFFFF) { return Reader.GetUnsigned(Dir, tag, def); }
    // Returns every value of a tag, or an empty vector when the tag is absent.
    std::vector<uint32_t> All(uint16_t tag)
    {
        std::vector<uint32_t> v;
        if (const TTiffEntry* e = Dir.Find(tag))
            Reader.Unsigneds(*e, v);
        return v;
    }
    bool Has(uint16_t tag) const { return Dir.Find(tag) != nullptr; }
    // Slices strip i out of the file using tags 273 and 279. at() throws if the file has fewer
    // strips.
    Bytes Strip(size_t i = 0)
    {
        const auto offsets = All(273), counts = All(279);
        return Bytes(Stream.Data() + offsets.at(i), Stream.Data() + offsets.at(i) + counts.at(i));
    }
    TIEMemoryStream Stream;
    TTiffReader Reader;
    TTiffDirectory Dir;
    bool Ok = false;
};

// Builds an Rgb24 bitmap and writes each pixel straight into row memory from the callback. TIERGB
// braces list blue first, as the expectations below show: stored red 0x10, green 0x20, blue 0x30
// read back as { 0x30, 0x20, 0x10 }.
void Fill(TIEBitmap& b, int w, int h, std::function<TIERGB(int, int)> color)
{
    b.Allocate(w, h, TIEPixelFormat::Rgb24);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<TIERGB*>(b.RowPointer(y));
        for (int x = 0; x < w; ++x)
            row[x] = color(x, y);
    }
}

// A bilevel picture with runs of many lengths.
void MakeBilevel(TIEBitmap& b, int w, int h, uint32_t seed = 5)
{
    // A fixed seed makes the picture the same on every run.
    std::mt19937 rng(seed);
    // In Bw1 a set bit is white: the rows start all white, and clearing bit 0x80 >> (x % 8) of
    // byte x / 8 makes pixel x black.
    b.Allocate(w, h, TIEPixelFormat::Bw1);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = b.RowPointer(y);
        std::memset(row, 0xFF, size_t(b.RowLength()));
        for (int x = 0; x < w; ++x) {
            // Stripe width is 1 + y % 37 and shifts every 11 rows, with roughly one random dot in
            // 97. At y = 0 every third pixel is black; at y = 36 the runs are 37 pixels long.
            const bool black = ((x / (1 + y % 37)) + y / 11) % 3 == 0 || (rng() % 97 == 0);
            if (black)
                row[x / 8] &= uint8_t(~(0x80 >> (x % 8)));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Writer: tags and strips

TEST(TiffWrite, FaxPageTags)
{
    // 70 pixels is not a whole number of bytes, so each row ends in padding bits. Compression 4 is
    // CCITT Group 4.
    TIEBitmap image;
    MakeBilevel(image, 70, 20);
    const Bytes file = WriteBytes(image, [](TIOParamsVals& p) {
        p.BitsPerSample = 1;
        p.SamplesPerPixel = 1;
        p.TiffCompression = 4;
    });
    Inspect t(file);
    ASSERT_TRUE(t.Ok);
    // Tags expected for a Group 4 page: photometric 0 (WhiteIsZero), 266 FillOrder 1, 284 planar
    // configuration 1 and 327 CleanFaxData 0. 293 T6Options 0 is also required, with one 1-bit
    // sample.
    EXPECT_EQ(t.U(259), 4u);
    EXPECT_EQ(t.U(262), 0u);
    EXPECT_EQ(t.U(266), 1u);
    EXPECT_EQ(t.U(284), 1u);
    EXPECT_EQ(t.U(327), 0u);
    EXPECT_FALSE(t.Has(292)); // T4Options only for compression 3
    EXPECT_EQ(t.U(293), 0u);
    EXPECT_EQ(t.U(258), 1u);
    EXPECT_EQ(t.U(277), 1u);
    EXPECT_FALSE(t.Has(317));
    // The first row begins with white pixels, coded against an all-white reference: the strip
    // does not start with the EOFB of an empty page, and it decodes back to the picture.
    TIEBitmap back;
    ASSERT_FALSE(ReadBytes(file, back).aborted);
    EXPECT_EQ(ComparePixels(image, back), "");
}

// Each case asks for a depth, sample count, photometric and compression. It then checks what the
// writer actually chose, by tags, and reads the file back.
TEST(TiffWrite, DepthsAndColourModes)
{
    TIEBitmap gray, colour;
    // Gray values x * 12 + y stay below 256 (at most 231), so all are distinct and exact.
    Fill(gray, 20, 4, [](int x, int y) {
        const uint8_t v = uint8_t(x * 12 + y);
        return TIERGB { v, v, v };
    });
    // 20 x 4 pixels give 80 distinct colours. An 8-bit palette holds them all, but a 4-bit palette
    // of 16 cannot, which is why that case is not exact.
    Fill(colour, 20, 4, [](int x, int y) { return TIERGB { uint8_t(x * 12), uint8_t(y * 60), 7 }; });
    struct Case {
        const char* what;
        TIEBitmap* image;
        int bits, samples, photometric, compression;
        uint32_t wantPhotometric, wantSamples;
        std::vector<uint32_t> wantBits;
        bool predictor;
        size_t colorMapSize;
        bool exact; // read back pixel for pixel
    } cases[] = {
        { "8-bit gray, LZW: gray, no predictor", &gray, 8, 1, 2, 5, 1, 1, { 8 }, false, 0, true },
        { "8-bit colour, LZW: palette of 768 shorts", &colour, 8, 1, 2, 5, 3, 1, { 8 }, false, 768, true },
        { "4-bit colour, PackBits: 16-entry palette", &colour, 4, 1, 2, 8, 3, 1, { 4 }, false, 48, false },
        { "24-bit LZW: predictor 2", &colour, 8, 3, 2, 5, 2, 3, { 8, 8, 8 }, true, 0, true },
        { "24-bit PackBits: no predictor", &colour, 8, 3, 2, 8, 2, 3, { 8, 8, 8 }, false, 0, true },
        { "CMYK", &colour, 8, 3, 5, 0, 5, 4, { 8, 8, 8, 8 }, false, 0, false },
        { "CIE L*a*b*", &colour, 8, 3, 7, 0, 8, 3, { 8, 8, 8 }, false, 0, false },
        { "16 bits of colour become 8", &colour, 16, 3, 2, 0, 2, 3, { 8, 8, 8 }, false, 0, true },
        { "a depth without meaning for colour becomes 8", &colour, 1, 3, 2, 0, 2, 3, { 8, 8, 8 }, false, 0, true },
        { "gray asked with three samples is RGB", &gray, 8, 3, 1, 0, 2, 3, { 8, 8, 8 }, false, 0, true },
    };
    // The colour map holds 3 * 2^bits shorts: 768 for 8 bits and 48 for 4 bits. Pixels are
    // compared only for the cases marked exact; CMYK, L*a*b* and the 4-bit palette are allowed to
    // differ.
    for (const auto& c : cases) {
        const Bytes file = WriteBytes(*c.image, [&](TIOParamsVals& p) {
            p.BitsPerSample = c.bits;
            p.SamplesPerPixel = c.samples;
            p.TiffPhotometric = c.photometric;
            p.TiffCompression = c.compression;
        });
        Inspect t(file);
        ASSERT_TRUE(t.Ok) << c.what;
        EXPECT_EQ(t.U(262), c.wantPhotometric) << c.what;
        EXPECT_EQ(t.U(277), c.wantSamples) << c.what;
        EXPECT_EQ(t.All(258), c.wantBits) << c.what;
        EXPECT_EQ(t.Has(317), c.predictor) << c.what;
        EXPECT_EQ(t.All(320).size(), c.colorMapSize) << c.what;
        TIEBitmap back;
        ASSERT_FALSE(ReadBytes(file, back).aborted) << c.what;
        if (c.exact) {
            EXPECT_EQ(ComparePixels(*c.image, back), "") << c.what;
        }
    }
}

// A 2 x 1 picture: the first pixel is white, the second black. Asking only for photometric 5
// yields four samples per pixel. The strip holds those 8 bytes raw, so this default save is
// uncompressed.
TEST(TiffWrite, CmykBytes)
{
    TIEBitmap image;
    Fill(image, 2, 1, [](int x, int) { return x ? TIERGB { 0, 0, 0 } : TIERGB { 255, 255, 255 }; });
    const Bytes file = WriteBytes(image, [](TIOParamsVals& p) { p.TiffPhotometric = 5; });
    Inspect t(file);
    // White has no ink; black is m = 1 of everything.
    EXPECT_EQ(t.Strip(), (Bytes { 0, 0, 0, 0, 255, 255, 255, 254 }));
}

// Decodes the strip by hand to see the stored differences rather than what the reader
// reconstructs. Samples are stored red first, so the braces' last member comes first in the strip.
// Red runs 1, 31, 61 and is stored as 1, 30, 30, each a difference from the pixel to its left.
TEST(TiffWrite, PredictorDifferencesRows)
{
    TIEBitmap image;
    Fill(image, 3, 1, [](int x, int) { return TIERGB { uint8_t(10 * x), uint8_t(20 * x), uint8_t(30 * x + 1) }; });
    const Bytes lzw = WriteBytes(image, [](TIOParamsVals& p) { p.TiffCompression = 5; });
    Inspect l(lzw);
    EXPECT_EQ(l.U(259), 5u);
    EXPECT_EQ(l.U(317), 2u);
    const Bytes strip = l.Strip();
    // The decoder keeps its working state behind this pointer across calls.
    void* state = nullptr;
    // Asks for 9 bytes: 3 pixels of 3 samples.
    const uint8_t* row = TiffLzwDecode(strip.data(), int64_t(strip.size()), 9, &state);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(Bytes(row, row + 9), (Bytes { 1, 0, 0, 30, 20, 10, 30, 20, 10 }));
    // A call with no input, on the same state, ends the decode.
    TiffLzwDecode(nullptr, 0, 0, &state);
}

// Checks the default strip layout chosen by the writer. A row of 200000 pixels is 600000 bytes,
// above 512 KiB (524288), so each strip holds a single row.
TEST(TiffWrite, StripsAndLayout)
{
    struct Case {
        const char* what;
        int w, h;
        uint32_t rowsPerStrip;
        size_t strips;
    } cases[] = {
        { "1000 x 1000 24-bit: 5 strips of 200 rows", 1000, 1000, 200, 5 },
        { "one row: one strip, offsets inline", 30, 1, 1, 1 },
        { "rows above 512 KiB: a strip per row", 200000, 3, 1, 3 },
    };
    for (const auto& c : cases) {
        TIEBitmap image;
        MakeTestImage(image, c.w, c.h);
        const Bytes file = WriteBytes(image, {});
        Inspect t(file);
        ASSERT_TRUE(t.Ok) << c.what;
        EXPECT_EQ(t.U(278), c.rowsPerStrip) << c.what;
        EXPECT_EQ(t.All(273).size(), c.strips) << c.what;
        // With a single strip, the one LONG offset fits in the entry's own 4-byte field.
        if (c.strips == 1) {
            EXPECT_EQ(t.Dir.Find(273)->Type, 4) << c.what;
            EXPECT_TRUE(t.Dir.Find(273)->Inline) << c.what;
        }
        // Tags in order, directory at an even offset.
        EXPECT_EQ(t.Dir.Offset % 2, 0u) << c.what;
        for (size_t i = 1; i < t.Dir.Entries.size(); ++i)
            EXPECT_LT(t.Dir.Entries[i - 1].Tag, t.Dir.Entries[i].Tag) << c.what;
    }
}

// Sets every descriptive field, checks the tags written for them, then checks that a read restores
// each one into the parameters.
TEST(TiffWrite, DescriptiveTags)
{
    TIEBitmap image;
    MakeTestImage(image, 8, 8);
    const Bytes file = WriteBytes(image, [](TIOParamsVals& p) {
        p.TiffPageNumber = 2;
        p.TiffPageCount = 5;
        p.TiffDocumentName = "ab";
        p.TiffPageName = "page two";
        p.TiffImageDescription = "a description";
        p.TiffXPos = 3;
        p.SetDpiX(300);
        p.SetDpiY(150);
        p.Iptc.push_back({ 2, 5, Bytes { 'T', 'i', 't', 'l', 'e', '!', '!' } }); // 12 bytes in standard form
        p.ImagingAnnotations.push_back(Bytes { 1, 2, 3, 4, 5 });
    });
    Inspect t(file);
    ASSERT_TRUE(t.Ok);
    // Tag 297 holds the page number and then the page count.
    EXPECT_EQ(t.All(297), (std::vector<uint32_t> { 2, 5 }));
    // The 12-byte IPTC block is written as LONGs, 4 bytes each, hence a count of 3. Tag 32932
    // holds the 5 annotation bytes as they are.
    EXPECT_EQ(t.Dir.Find(33723)->Count, 3u);
    EXPECT_EQ(t.Dir.Find(33723)->Type, 4);
    EXPECT_EQ(t.Dir.Find(32932)->Count, 5u);
    EXPECT_EQ(t.Reader.GetText(t.Dir, 269), "ab");
    // 282 is the X resolution rational; 286 is the X position.
    EXPECT_EQ(t.Reader.GetNumber(t.Dir, 282, 0), 300);
    EXPECT_EQ(t.Reader.GetNumber(t.Dir, 286, 0), 3);

    TIEBitmap back;
    const ReadResult r = ReadBytes(file, back);
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(r.params.TiffDocumentName, "ab");
    EXPECT_EQ(r.params.TiffPageName, "page two");
    EXPECT_EQ(r.params.TiffImageDescription, "a description");
    EXPECT_EQ(r.params.TiffPageNumber, 2);
    EXPECT_EQ(r.params.TiffPageCount, 5);
    EXPECT_EQ(r.params.TiffXPos, 3);
    EXPECT_EQ(r.params.DpiX(), 300);
    EXPECT_EQ(r.params.DpiY(), 150);
    ASSERT_EQ(r.params.Iptc.size(), 1u);
    EXPECT_EQ(r.params.Iptc[0].DataSet, 5);
    EXPECT_EQ(r.params.Iptc[0].Data.size(), 7u);
    ASSERT_EQ(r.params.ImagingAnnotations.size(), 1u);
    EXPECT_EQ(r.params.ImagingAnnotations[0], (Bytes { 1, 2, 3, 4, 5 }));

    // Both zero: one entry (0, 0).
    Inspect z(WriteBytes(image, {}));
    // Saved with default parameters, 297 still carries the pair 0, 0.
    EXPECT_EQ(z.All(297), (std::vector<uint32_t> { 0, 0 }));
}

// With a null image the writer emits a directory of fields only. Prefixing "Exif\0\0", as a JPEG
// APP1 segment carries it, makes those bytes an EXIF block for ParseExifBlock.
TEST(TiffWrite, ExifBlockAndStructureAlone)
{
    TIOParamsVals p;
    p.Exif.HasData = true;
    p.Exif.Make = "Maker";
    p.Exif.Model = "Model 1";
    p.Exif.XResolution = 240;
    p.Exif.YResolution = 240;
    p.SetOrientation(6);
    TIEMemoryStream out;
    bool aborted = false;
    TProgressRec progress;
    progress.Aborting = &aborted;
    // No image: the TIFF structure an EXIF block is made of.
    EXPECT_EQ(TIFFWriteStream(out, false, nullptr, progress, p), 1);
    ASSERT_FALSE(aborted);
    Bytes app1 = { 'E', 'x', 'i', 'f', 0, 0 };
    const Bytes tiff = out.TakeBytes();
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    TIEExifBlock exif;
    ASSERT_TRUE(ParseExifBlock(app1.data(), app1.size(), exif));
    EXPECT_EQ(exif.Make, "Maker");
    EXPECT_EQ(exif.Model, "Model 1");
    EXPECT_EQ(exif.XResolution, 240);
    EXPECT_EQ(exif.Orientation, 6);
}

// With StreamHeaders set, the save writes extra bytes ahead of the TIFF. The load detects the
// format by itself, and the pixels match only if the TIFF's internal offsets count from the TIFF's
// own start.
TEST(TiffWrite, StreamHeaderInFrontKeepsOffsetsRelative)
{
    TIEBitmap image, back;
    MakeTestImage(image, 20, 10);
    TImageIO io(&image);
    io.StreamHeaders = true;
    io.Params.TiffCompression = 5;
    TIEMemoryStream stream;
    io.SaveToStream(ioTIFF, stream);
    ASSERT_FALSE(io.AbortFlag);
    stream.Seek(0);
    TImageIO in(&back);
    in.LoadFromStreamAuto(stream);
    ASSERT_FALSE(in.AbortFlag);
    EXPECT_EQ(ComparePixels(image, back), "");
}

// A PackBits header n of 0..127 means n + 1 literal bytes follow; 0x81..0xFF (-127..-1) repeats
// the next byte 1 - n times. 0x81 gives 128 sevens, and 1 gives two literal 7s. 5 is six literals,
// and 0, 0xFD, 0 gives literal 1, four 5s, literal 2.
TEST(TiffWrite, PackBitsRows)
{
    struct Case {
        const char* what;
        Bytes row, coded;
    } cases[] = {
        { "130 equal bytes: a run of 128 and a literal pair", Bytes(130, 7), { 0x81, 7, 1, 7, 7 } },
        { "runs of 2 or 3 stay literal", { 1, 1, 2, 2, 2, 3 }, { 5, 1, 1, 2, 2, 2, 3 } },
        { "a run of 4 between literals", { 1, 5, 5, 5, 5, 2 }, { 0, 1, 0xFD, 5, 0, 2 } },
    };
    for (const auto& c : cases) {
        Bytes out;
        TiffPackBitsEncode(c.row.data(), int64_t(c.row.size()), out);
        EXPECT_EQ(out, c.coded) << c.what;
    }
    // 200 distinct bytes: literal blocks of at most 128.
    Bytes row(200);
    for (size_t i = 0; i < row.size(); ++i)
        row[i] = uint8_t(i);
    Bytes out;
    TiffPackBitsEncode(row.data(), int64_t(row.size()), out);
    // 200 literals split into 128 and 72: headers 127 and 71 at positions 0 and 129, for 1 + 128 +
    // 1 + 72 = 202 bytes.
    EXPECT_EQ(out.size(), 202u);
    EXPECT_EQ(out[0], 127);
    EXPECT_EQ(out[129], 71);
}

// Pages of widths 4, 5 and 6 mark their places. Written in the order a, c, b, they must read back
// in the order a, b, c.
TEST(TiffWrite, InsertAddsPagesIntoTheChain)
{
    TIEBitmap a, b, c;
    Fill(a, 4, 3, [](int, int) { return TIERGB { 0, 0, 255 }; });
    Fill(b, 5, 2, [](int, int) { return TIERGB { 0, 255, 0 }; });
    Fill(c, 6, 1, [](int, int) { return TIERGB { 255, 0, 0 }; });
    TIEMemoryStream file;
    bool aborted = false;
    TProgressRec progress;
    progress.Aborting = &aborted;
    TIOParamsVals p;
    // TIFFWriteStream returns the page count after the write: 1, then 2, then 3. true in the
    // second argument inserts into the existing file.
    ASSERT_EQ(TIFFWriteStream(file, false, &a, progress, p), 1);
    p.TiffImageIndex = 5; // beyond the end: appended
    ASSERT_EQ(TIFFWriteStream(file, true, &c, progress, p), 2);
    p.TiffImageIndex = 1; // between the two
    ASSERT_EQ(TIFFWriteStream(file, true, &b, progress, p), 3);
    ASSERT_FALSE(aborted);
    const Bytes bytes = file.TakeBytes();
    for (int page = 0; page < 3; ++page) {
        TIEBitmap back;
        const ReadResult r = ReadBytes(bytes, back, [&](TIOParamsVals& q) { q.TiffImageIndex = page; });
        ASSERT_FALSE(r.aborted) << page;
        EXPECT_EQ(r.params.TiffImageCount, 3);
        EXPECT_EQ(back.Width(), 4 + page) << page;
    }
    // Inserting into something that is not a little-endian TIFF fails.
    TIEMemoryStream notTiff(Bytes { 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0 });
    EXPECT_EQ(TIFFWriteStream(notTiff, true, &a, progress, p), 0);
    EXPECT_TRUE(aborted);
}

// FileSizeLimit is declared inside the loop, so each save gets its own 4000-byte cap. Each
// encoding of the 300 x 200 picture must exceed that cap for the flag to be set.
TEST(TiffWrite, ShortWriteSetsTheAbortFlag)
{
    TIEBitmap image;
    MakeTestImage(image, 300, 200);
    TempDir dir;
    for (int compression : { 0, 5, 8 }) {
        FileSizeLimit limit(4000);
        TImageIO io(&image);
        io.Params.TiffCompression = compression;
        io.SaveTiff(dir.File("cut.tif"));
        EXPECT_TRUE(io.AbortFlag) << compression;
        EXPECT_EQ(io.Status.Failure, TIEFailure::WriteFailed) << compression << ": " << io.Status.Reason;
    }
}

// ---------------------------------------------------------------------------------------------
// Round trips through our own reader

TEST(TiffRoundTrip, EveryCompressionAndMode)
{
    // 1731 columns is wider than a 1728-pixel fax line and not a multiple of 8.
    TIEBitmap colour, bilevel;
    MakeTestImage(colour, 123, 77);
    MakeBilevel(bilevel, 1731, 40);
    // Compressions 0 to 8 except 7 are written for both pictures. The bilevel picture is tried
    // only with photometric 2; CMYK (5) and L*a*b* (7) are tried on colour only.
    for (int compression = 0; compression <= 8; ++compression) {
        if (compression == 7)
            continue; // lossy, below
        for (const bool bw : { false, true }) {
            TIEBitmap& image = bw ? bilevel : colour;
            for (int photometric : { 2, 5, 7 }) {
                if (bw && photometric != 2)
                    continue;
                bool aborted = true;
                const Bytes file = WriteBytes(
                    image,
                    [&](TIOParamsVals& p) {
                        p.TiffCompression = compression;
                        p.TiffPhotometric = photometric;
                        p.BitsPerSample = bw ? 1 : 8;
                        p.SamplesPerPixel = bw ? 1 : 3;
                    },
                    &aborted);
                ASSERT_FALSE(aborted);
                TIEBitmap back;
                ASSERT_FALSE(ReadBytes(file, back).aborted) << compression << " " << photometric;
                // For photometric 2 the pixel format must survive (Bw1 or Rgb24) and the pixels
                // must match exactly.
                if (photometric == 2) {
                    EXPECT_EQ(back.PixelFormat(), bw ? TIEPixelFormat::Bw1 : TIEPixelFormat::Rgb24);
                    EXPECT_EQ(ComparePixels(image, back), "") << "compression " << compression << " bw " << bw;
                } else {
                    // CMYK and L*a*b* come back within rounding.
                    int worst = 0;
                    for (int y = 0; y < image.Height(); ++y)
                        for (int x = 0; x < image.Width(); ++x) {
                            const TIERGB a = image.PixelRgb(x, y), b = back.PixelRgb(x, y);
                            worst = std::max({ worst, std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b) });
                        }
                    // L*a*b* in bytes is coarse where a channel is near zero beside bright ones.
                    EXPECT_LE(worst, photometric == 5 ? 1 : 32) << compression << " " << photometric;
                }
            }
        }
    }
}

// Palette depths 2 to 8 and 16 are tried with four colours, and gray with 8 and 16 bits, each
// uncompressed, LZW and PackBits.
TEST(TiffRoundTrip, PaletteAndGrayDepths)
{
    TIEBitmap few, gray;
    Fill(few, 37, 9, [](int x, int y) {
        static const TIERGB colours[] = { { 0, 0, 0 }, { 255, 0, 0 }, { 1, 2, 3 }, { 200, 100, 50 } };
        return colours[(x + y) % 4];
    });
    Fill(gray, 37, 9, [](int x, int y) {
        // x * 7 + y runs over every value from 0 to 260, so after the uint8_t wrap all 256 levels
        // appear. No palette below 8 bits could hold them.
        const uint8_t v = uint8_t(x * 7 + y);
        return TIERGB { v, v, v };
    });
    for (int bits : { 2, 3, 4, 5, 6, 7, 8, 16 }) {
        for (TIEBitmap* image : { &few, &gray }) {
            if (image == &gray && bits != 8 && bits != 16)
                continue; // only 256 colours take the gray mode
            for (int compression : { 0, 5, 8 }) {
                const Bytes file = WriteBytes(*image, [&](TIOParamsVals& p) {
                    p.BitsPerSample = bits;
                    p.SamplesPerPixel = 1;
                    p.TiffCompression = compression;
                });
                TIEBitmap back;
                ASSERT_FALSE(ReadBytes(file, back).aborted) << bits;
                EXPECT_EQ(ComparePixels(*image, back), "") << "bits " << bits << " compression " << compression;
            }
        }
    }
}

// Compression 7 with quality 95 must be written as YCbCr (photometric 6). The mean absolute error
// per channel must stay under 8.
TEST(TiffRoundTrip, JpegWithinTheCodecsExactness)
{
    TIEBitmap image;
    MakeTestImage(image, 64, 48);
    const Bytes file = WriteBytes(image, [](TIOParamsVals& p) {
        p.TiffCompression = 7;
        p.TiffJpegQuality = 95;
    });
    Inspect t(file);
    EXPECT_EQ(t.U(259), 7u);
    EXPECT_EQ(t.U(262), 6u);
    TIEBitmap back;
    ASSERT_FALSE(ReadBytes(file, back).aborted);
    int64_t error = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            const TIERGB a = image.PixelRgb(x, y), b = back.PixelRgb(x, y);
            error += std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
        }
    EXPECT_LT(double(error) / (64 * 48 * 3), 8.0);
}

// ---------------------------------------------------------------------------------------------
// Reader: hand-built files

TEST(TiffRead, ByteOrdersAndBilevelPhotometric)
{
    // 12 x 1 bilevel rows take two bytes.
    const Bytes row = { 0xF0, 0x30 };
    for (const bool big : { false, true }) {
        TIEBitmap zero, one;
        ASSERT_FALSE(ReadBytes(SimplePage(big, 12, 1, 1, 1, 0, 1, row), zero).aborted);
        ASSERT_FALSE(ReadBytes(SimplePage(big, 12, 1, 1, 1, 1, 1, row), one).aborted);
        EXPECT_EQ(zero.Width(), 12);
        EXPECT_EQ(zero.PixelFormat(), TIEPixelFormat::Bw1);
        // WhiteIsZero: stored 0 is white (Bw1 1).
        EXPECT_EQ(zero.RowPointer(0)[0], 0x0F);
        EXPECT_EQ(zero.RowPointer(0)[1] & 0xF0, 0xC0);
        EXPECT_EQ(one.RowPointer(0)[0], 0xF0);
        EXPECT_EQ(one.RowPointer(0)[1] & 0xF0, 0x30);
    }
}

// Each case is a one-row uncompressed page whose pixels are checked one by one against the
// expected colours.
TEST(TiffRead, SmallSamplesAndSixteenBits)
{
    struct Case {
        const char* what;
        bool big;
        uint32_t w, bits, samples, photometric;
        Bytes data;
        std::vector<TIERGB> want;
    } cases[] = {
        { "5-pixel 2-bit gray in 2 bytes, scaled to 8 bits", false, 5, 2, 1, 1, { 0x1B, 0xC0 },
            { { 0, 0, 0 }, { 85, 85, 85 }, { 170, 170, 170 }, { 255, 255, 255 }, { 255, 255, 255 } } },
        { "4-bit WhiteIsZero", false, 2, 4, 1, 0, { 0x0F }, { { 255, 255, 255 }, { 0, 0, 0 } } },
        { "16-bit gray, little-endian", false, 2, 16, 1, 1, { 0x34, 0x12, 0xFF, 0xAB },
            { { 0x12, 0x12, 0x12 }, { 0xAB, 0xAB, 0xAB } } },
        { "16-bit gray, big-endian", true, 2, 16, 1, 1, { 0x12, 0x34, 0xAB, 0xFF },
            { { 0x12, 0x12, 0x12 }, { 0xAB, 0xAB, 0xAB } } },
        { "16-bit RGB, big-endian: high bytes", true, 1, 16, 3, 2, { 0x10, 0, 0x20, 0, 0x30, 0 },
            { { 0x30, 0x20, 0x10 } } },
        // 5-bit channels widen to the full range: 31 is 255, 16 is 132.
        { "15-bit colour in one sample", false, 2, 16, 1, 2, { 0x1F, 0x7C, 0x10, 0x42 },
            { { 255, 0, 255 }, { 132, 132, 132 } } },
        { "CMYK", false, 2, 8, 4, 5, { 0, 0, 0, 0, 255, 0, 0, 0 }, { { 255, 255, 255 }, { 255, 255, 0 } } },
    };
    for (const auto& c : cases) {
        TIEBitmap back;
        ASSERT_FALSE(ReadBytes(SimplePage(c.big, c.w, 1, c.bits, c.samples, c.photometric, 1, c.data), back).aborted)
            << c.what;
        for (uint32_t x = 0; x < c.w; ++x)
            EXPECT_EQ(back.PixelRgb(int(x), 0), c.want[x]) << c.what << " x " << x;
    }
}

// One 2-bit palette page checks colour-map lookup; an RGBA page checks that the fourth sample
// becomes the alpha plane.
TEST(TiffRead, PaletteAndAlpha)
{
    // 2-bit palette: red, green, blue, white (16-bit map values).
    const std::vector<uint32_t> map = { 0xFFFF, 0, 0, 0xFFFF, 0, 0xFFFF, 0, 0xFFFF, 0, 0, 0xFFFF, 0xFFFF };
    TIEBitmap back;
    // 0x1B holds the indices 0, 1, 2, 3 in one byte.
    ASSERT_FALSE(
        ReadBytes(SimplePage(false, 4, 1, 2, 1, 3, 1, { 0x1B }, [&](TiffBuilder& t) { t.Short(320, map); }), back)
            .aborted);
    EXPECT_EQ(back.PixelRgb(0, 0), (TIERGB { 0, 0, 255 }));
    EXPECT_EQ(back.PixelRgb(1, 0), (TIERGB { 0, 255, 0 }));
    EXPECT_EQ(back.PixelRgb(2, 0), (TIERGB { 255, 0, 0 }));
    EXPECT_EQ(back.PixelRgb(3, 0), (TIERGB { 255, 255, 255 }));

    // RGBA: the fourth sample is the alpha plane.
    TIEBitmap rgba;
    // Tag 338 (ExtraSamples) value 2 marks the fourth sample as unassociated alpha.
    ASSERT_FALSE(ReadBytes(
        SimplePage(false, 2, 1, 8, 4, 2, 1, { 1, 2, 3, 0, 4, 5, 6, 200 }, [](TiffBuilder& t) { t.Short(338, { 2 }); }),
        rgba)
                     .aborted);
    ASSERT_TRUE(rgba.HasAlphaPlane());
    EXPECT_EQ(rgba.PixelRgb(1, 0), (TIERGB { 6, 5, 4 }));
    EXPECT_EQ(rgba.AlphaPlane().RowPointer(0)[0], 0);
    EXPECT_EQ(rgba.AlphaPlane().RowPointer(0)[1], 200);
}

TEST(TiffRead, BilevelTilesAtAnyColumn)
{
    // 20 x 3 in tiles of 12 x 2 (narrower than TIFF asks, so that tiles start inside a byte).
    // Stored 1 = black (WhiteIsZero); every tile holds one black column at its own x = 1.
    const Bytes tile = { 0x40, 0x00, 0x40, 0x00 };
    TiffBuilder t;
    std::vector<uint32_t> offsets;
    // 20 x 3 in 12 x 2 tiles needs 2 x 2 = 4 tiles. The right and bottom tiles reach past the page
    // and must be clipped. No compression tag is written.
    for (int i = 0; i < 4; ++i)
        offsets.push_back(t.Data(tile));
    t.Short(256, { 20 });
    t.Short(257, { 3 });
    t.Short(258, { 1 });
    t.Short(262, { 0 });
    t.Short(322, { 12 });
    t.Short(323, { 2 });
    t.Long(324, offsets);
    t.Long(325, { 4, 4, 4, 4 });
    t.EndDirectory();
    TIEBitmap back;
    ASSERT_FALSE(ReadBytes(t.Result(), back).aborted);
    ASSERT_EQ(back.PixelFormat(), TIEPixelFormat::Bw1);
    // The second tile column starts at x = 12, so its black pixel is x = 13: bit 5 of byte 1,
    // inside a byte.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 20; ++x)
            EXPECT_EQ(back.PixelRgb(x, y).r, x == 1 || x == 13 ? 0 : 255) << x << "," << y;
}

TEST(TiffRead, PredictorOnlyForLzw)
{
    // PackBits of the differenced row 10, 5, 5: the predictor tag is not applied to PackBits.
    const Bytes packed = { 2, 10, 5, 5 };
    TIEBitmap back;
    ASSERT_FALSE(
        ReadBytes(SimplePage(false, 3, 1, 8, 1, 1, 32773, packed, [](TiffBuilder& t) { t.Short(317, { 2 }); }), back)
            .aborted);
    // Tag 317 value 2 asks for horizontal differencing, but with PackBits the last pixel stays 5.
    EXPECT_EQ(back.PixelRgb(2, 0).r, 5);
    // The same row through LZW is un-differenced.
    TIEMemoryStream coded;
    void* state = nullptr;
    const Bytes diff = { 10, 5, 5 };
    // The second call, with no data, ends the LZW stream in coded.
    TiffLzwEncode(diff.data(), 3, coded, &state);
    TiffLzwEncode(nullptr, 0, coded, &state);
    ASSERT_FALSE(ReadBytes(
        SimplePage(false, 3, 1, 8, 1, 1, 5, coded.TakeBytes(), [](TiffBuilder& t) { t.Short(317, { 2 }); }), back)
                     .aborted);
    // Undifferenced, the values add up: 10, 10 + 5 = 15, 15 + 5 = 20.
    EXPECT_EQ(back.PixelRgb(1, 0).r, 15);
    EXPECT_EQ(back.PixelRgb(2, 0).r, 20);
}

TEST(TiffRead, FieldsAndChain)
{
    // Resolution in centimetres: 118.11 per cm is 299 dpi.
    TIEBitmap back;
    // 296 value 3 gives centimetres. 11811 / 100 * 2.54 is 299.99, read back as 299, and with no
    // 283 the Y resolution falls back to the default.
    ReadResult r = ReadBytes(SimplePage(false, 1, 1, 8, 1, 1, 1, { 9 },
                                 [](TiffBuilder& t) {
                                     t.Rational(282, 11811, 100);
                                     t.Short(296, { 3 });
                                 }),
        back);
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(r.params.DpiX(), 299);
    EXPECT_EQ(r.params.DpiY(), TImageIO::DefaultDpiY);

    // Three pages; the second one read.
    TiffBuilder t;
    // Page i is 1 + i pixels wide with the single value 50 * i, so the page read is known by its
    // width and value.
    for (uint32_t page = 0; page < 3; ++page) {
        const uint32_t at = t.Data({ uint8_t(page * 50) });
        t.Short(256, { 1 + page });
        t.Short(257, { 1 });
        t.Short(258, { 8 });
        t.Short(262, { 1 });
        t.Long(273, { at });
        t.Long(279, { 0 }); // 0: the rest of the stream
        t.EndDirectory();
    }
    r = ReadBytes(t.Result(), back, [](TIOParamsVals& p) { p.TiffImageIndex = 1; });
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(r.params.TiffImageCount, 3);
    EXPECT_EQ(back.Width(), 2);
    EXPECT_EQ(back.PixelRgb(0, 0).r, 50);
    // Index 3 is past the last page, so the read aborts.
    r = ReadBytes(t.Result(), back, [](TIOParamsVals& p) { p.TiffImageIndex = 3; });
    EXPECT_TRUE(r.aborted);
}

// Each case gives the expected abort result and the page count the reader should report.
TEST(TiffRead, BrokenFiles)
{
    const Bytes good = SimplePage(false, 2, 2, 8, 1, 1, 1, { 1, 2, 3, 4 });
    Bytes loop = good;
    {
        // The directory links to itself.
        const uint32_t ifd = loop[4] | (loop[5] << 8);
        const size_t link = ifd + 2 + 12 * (loop[ifd] | (loop[ifd + 1] << 8));
        // Copies the directory's own offset into its next-offset slot. The slot's upper two bytes
        // are already zero.
        loop[link] = loop[4];
        loop[link + 1] = loop[5];
    }
    struct Case {
        const char* what;
        Bytes file;
        bool aborts;
        int pages;
    } cases[] = {
        { "a directory that links to itself is one page", loop, false, 1 },
        { "first directory offset 0: no image, no error", { 'I', 'I', 42, 0, 0, 0, 0, 0 }, false, 0 },
        { "not II or MM", { 'X', 'X', 42, 0, 8, 0, 0, 0, 0, 0 }, true, 0 },
        { "samples of different depths",
            SimplePage(false, 1, 1, 8, 3, 2, 1, { 1, 2, 3 },
                [](TiffBuilder& t) {
                    t.Short(258, { 8, 8, 4 });
                }),
            true, 1 },
        { "zero width", SimplePage(false, 0, 1, 8, 1, 1, 1, { 1 }), true, 1 },
        { "unknown compression", SimplePage(false, 1, 1, 8, 1, 1, 99, { 1 }), true, 1 },
        { "YCbCr without JPEG is not converted", SimplePage(false, 1, 1, 8, 3, 6, 1, { 1, 2, 3 }), true, 1 },
        { "planar tiles",
            SimplePage(false, 1, 1, 8, 3, 2, 1, { 1, 2, 3 },
                [](TiffBuilder& t) {
                    t.Short(284, { 2 });
                    t.Short(322, { 16 });
                    t.Short(323, { 16 });
                }),
            true, 1 },
        { "strip offset beyond the end",
            SimplePage(false, 2, 2, 8, 1, 1, 1, { 1, 2, 3, 4 }, [](TiffBuilder& t) { t.Long(273, { 5000 }); }), true,
            1 },
        { "a 60000 x 60000 page in a few bytes", SimplePage(false, 60000, 60000, 8, 3, 2, 1, { 1, 2, 3 }), true, 1 },
    };
    for (const auto& c : cases) {
        TIEBitmap back;
        const ReadResult r = ReadBytes(c.file, back);
        EXPECT_EQ(r.aborted, c.aborts) << c.what;
        EXPECT_EQ(r.params.TiffImageCount, c.pages) << c.what;
    }
}

// Each case must abort with the given failure kind and a reason containing the given word.
TEST(TiffRead, FailuresSayWhy)
{
    const Bytes gray = { 1, 2, 3, 4, 5, 6, 7, 8 }; // 2 x 4, 8 bits
    struct Case {
        const char* what;
        Bytes file;
        TIEFailure failure;
        const char* word; // in the reason
        int index = 0;
    } cases[] = {
        { "no byte order mark", { 'X', 'X', 42, 0, 8, 0, 0, 0 }, TIEFailure::NotThisFormat, "byte order" },
        { "version 7", { 'I', 'I', 7, 0, 8, 0, 0, 0 }, TIEFailure::NotThisFormat, "version 7" },
        { "half a header", { 'I', 'I', 42, 0 }, TIEFailure::Truncated, "header" },
        { "directory past the end", { 'I', 'I', 42, 0, 0xE8, 3, 0, 0 }, TIEFailure::Truncated, "1000" },
        { "samples of different depths",
            SimplePage(false, 1, 1, 8, 3, 2, 1, { 1, 2, 3 }, [](TiffBuilder& t) { t.Short(258, { 8, 8, 4 }); }),
            TIEFailure::Unsupported, "depths" },
        { "zero width", SimplePage(false, 0, 1, 8, 1, 1, 1, { 1 }), TIEFailure::Corrupt, "0 x 1" },
        { "page 3 of 1", SimplePage(false, 2, 4, 8, 1, 1, 1, gray), TIEFailure::Corrupt, "has 1 page", 3 },
        { "a 60000 x 60000 page in a few bytes", SimplePage(false, 60000, 60000, 8, 3, 2, 1, { 1, 2, 3 }),
            TIEFailure::TooLarge, "60000 x 60000" },
        { "strip offset beyond the end",
            SimplePage(false, 2, 4, 8, 1, 1, 1, gray, [](TiffBuilder& t) { t.Long(273, { 5000 }); }),
            TIEFailure::Truncated, "0 of 4 rows" },
        { "PackBits strip ending in its third row (the rows read stay)",
            SimplePage(false, 2, 4, 8, 1, 1, 32773, { 1, 1, 2, 1, 3, 4, 1, 5 }), TIEFailure::Truncated,
            "2 of 4 rows" },
        { "LZW code 511 before any entry exists", SimplePage(false, 2, 4, 8, 1, 1, 5, { 0xFF, 0xFF, 0xFF, 0xFF }),
            TIEFailure::Corrupt, "LZW data in strip 0" },
        { "an unknown compression goes to libtiff, which names it",
            SimplePage(false, 2, 4, 8, 1, 1, 34712, gray), TIEFailure::Unsupported, "libtiff" },
    };
    for (const auto& c : cases) {
        TIEBitmap back;
        const ReadResult r = ReadBytes(c.file, back, [&](TIOParamsVals& p) { p.TiffImageIndex = c.index; });
        EXPECT_TRUE(r.aborted) << c.what;
        EXPECT_EQ(r.status.Failure, c.failure) << c.what << ": " << r.status.Reason;
        EXPECT_NE(r.status.Reason.find(c.word), std::string::npos) << c.what << ": " << r.status.Reason;
    }
}

// Every compression our writer offers is cut into pieces. Each cut must abort with a specific
// reason, not the generic one.
TEST(TiffRead, TruncationSweep)
{
    TIEBitmap colour, bilevel;
    MakeTestImage(colour, 90, 60);
    MakeBilevel(bilevel, 300, 60);
    struct Case {
        TIEBitmap* image;
        int compression;
    } cases[] = { { &colour, 0 }, { &colour, 5 }, { &colour, 8 }, { &colour, 7 }, { &bilevel, 1 }, { &bilevel, 2 },
        { &bilevel, 3 }, { &bilevel, 4 } };
    for (const auto& c : cases) {
        const bool bw = c.image == &bilevel;
        const Bytes file = WriteBytes(*c.image, [&](TIOParamsVals& p) {
            p.TiffCompression = c.compression;
            p.BitsPerSample = bw ? 1 : 8;
            p.SamplesPerPixel = bw ? 1 : 3;
        });
        // Our files keep the directory at the end: any cut loses it (a cut link to the next
        // directory alone reads as the last one).
        const size_t step = std::max<size_t>(1, file.size() / 64);
        // Cuts inside the final 4-byte next-directory offset are skipped, since the existing
        // comment above says such a file still reads.
        for (size_t len = 0; len + 4 < file.size(); len += step) {
            TIEBitmap back;
            const Bytes cut(file.begin(), file.begin() + long(len));
            const ReadResult r = ReadBytes(cut, back);
            EXPECT_TRUE(r.aborted) << "compression " << c.compression << " cut at " << len;
            EXPECT_NE(r.status.Reason, "cannot read the image data") << "compression " << c.compression << " cut at " << len;
        }
        // With the directory first, cutting the data still aborts: the strips are missing.
        Inspect in(file);
        const Bytes strip = in.Strip();
        for (size_t len : { size_t(1), strip.size() / 3, strip.size() * 2 / 3 }) {
            TIEBitmap part;
            // The page is rebuilt with its directory whole and only the strip shortened, with its
            // byte count matching the shorter strip. T4Options (292, default 0) and the predictor
            // are carried over so the decoder sees the original settings.
            const Bytes partial = SimplePage(false, uint32_t(c.image->Width()), uint32_t(c.image->Height()), bw ? 1 : 8,
                bw ? 1 : 3, in.U(262), in.U(259), Bytes(strip.begin(), strip.begin() + long(len)), [&](TiffBuilder& b) {
                    b.Long(292, { in.U(292, 0) });
                    if (in.Has(317))
                        b.Short(317, { 2 });
                });
            const ReadResult r = ReadBytes(partial, part);
            EXPECT_TRUE(r.aborted) << "compression " << c.compression << " strip cut at " << len;
            EXPECT_NE(r.status.Reason, "cannot read the image data")
                << "compression " << c.compression << " strip cut at " << len;
        }
    }
}

// Reads each of the eight orientations with TiffAutoOrient and checks the turned page pixel by
// pixel.
TEST(TiffRead, AutoOrientTurnsThePage)
{
    // 3 x 2: red green blue / white black gray.
    const Bytes rows = { 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 128, 128, 128 };
    // Blue-first braces: R is red, B is blue, A is mid gray.
    const TIERGB R { 0, 0, 255 }, G { 0, 255, 0 }, B { 255, 0, 0 }, W { 255, 255, 255 }, K { 0, 0, 0 },
        A { 128, 128, 128 };
    struct Case {
        int orientation;
        int w, h;
        std::vector<TIERGB> want; // rows top to bottom
    } cases[] = {
        { 1, 3, 2, { R, G, B, W, K, A } },
        { 2, 3, 2, { B, G, R, A, K, W } },
        { 3, 3, 2, { A, K, W, B, G, R } },
        { 4, 3, 2, { W, K, A, R, G, B } },
        { 5, 2, 3, { R, W, G, K, B, A } },
        { 6, 2, 3, { W, R, K, G, A, B } },
        { 7, 2, 3, { A, B, K, G, W, R } },
        { 8, 2, 3, { B, A, G, K, R, W } },
    };
    for (const auto& c : cases) {
        TIEBitmap back;
        const Bytes file = SimplePage(
            false, 3, 2, 8, 3, 2, 1, rows, [&](TiffBuilder& t) { t.Short(274, { uint32_t(c.orientation) }); });
        ASSERT_FALSE(ReadBytes(file, back, [](TIOParamsVals& p) { p.TiffAutoOrient = true; }).aborted);
        ASSERT_EQ(back.Width(), c.w) << c.orientation;
        ASSERT_EQ(back.Height(), c.h) << c.orientation;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                EXPECT_EQ(back.PixelRgb(x, y), c.want[size_t(y * c.w + x)]) << "orientation " << c.orientation;
        // Without the switch the stored order stays.
        ASSERT_FALSE(ReadBytes(file, back).aborted);
        EXPECT_EQ(back.Width(), 3);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Peers

namespace {

// Largest difference of any channel between our decode and ImageMagick's; -1 when a side fails.
int DifferenceToMagick(const std::string& path, int page = 0, std::string* detail = nullptr)
{
    TIEBitmap ours;
    TImageIO io(&ours);
    io.Params.TiffImageIndex = page;
    io.LoadImage(path);
    if (io.AbortFlag || ours.Width() <= 0) {
        if (detail)
            *detail = "our read failed";
        return -1;
    }
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    if (!MagickRgb(path, w, h, rgb, page) || w != ours.Width() || h != ours.Height()) {
        if (detail)
            *detail = "sizes differ: " + std::to_string(w) + "x" + std::to_string(h);
        return -1;
    }
    int worst = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const TIERGB p = ours.PixelRgb(x, y);
            const uint8_t* q = rgb.data() + (size_t(y) * w + x) * 3;
            const int d = std::max({ std::abs(p.r - q[0]), std::abs(p.g - q[1]), std::abs(p.b - q[2]) });
            if (d > worst && detail)
                *detail = "at " + std::to_string(x) + "," + std::to_string(y);
            worst = std::max(worst, d);
        }
    return worst;
}

// Fixture for the tests against external tools: it creates a temp folder and starts from
// ImageMagick's built-in rose: and logo: pictures. It makes a 260-wide bilevel PBM, a 300-wide PPM
// and a 300-wide PPM of at most 60 colours.
class TiffPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PEERS("convert", "tiffcp", "tiffinfo", "ppm2tiff");
        Convert = PeerTool("convert");
        ASSERT_EQ(test::Run(Convert + " rose: " + Quote(Dir.File("rose.ppm"))), 0);
        ASSERT_EQ(test::Run(Convert + " logo: -resize 260x -monochrome " + Quote(Dir.File("bw.pbm"))), 0);
        ASSERT_EQ(test::Run(Convert + " logo: -resize 300x " + Quote(Dir.File("logo.ppm"))), 0);
        ASSERT_EQ(test::Run(Convert + " logo: -resize 300x -colors 60 -depth 8 " + Quote(Dir.File("few.ppm"))), 0);
    }
    // stderr is merged into the output. A non-zero code returns "exit N: " and the output, which
    // callers detect by searching for "exit".
    std::string Sh(const std::string& command)
    {
        std::string output;
        const int code = test::Run(command + " 2>&1", &output);
        return code == 0 ? output : "exit " + std::to_string(code) + ": " + output;
    }
    // Runs a command that writes the file name (at '@') and compares our read with ImageMagick's.
    void ExpectLikeMagick(const std::string& name, std::string command, int tolerance)
    {
        const std::string path = Dir.File(name);
        command.replace(command.find('@'), 1, Quote(path));
        ASSERT_EQ(Sh(command).find("exit"), std::string::npos) << command;
        std::string where;
        const int d = DifferenceToMagick(path, 0, &where);
        EXPECT_GE(d, 0) << name << " " << where;
        EXPECT_LE(d, tolerance) << name << " " << where;
    }
    // Largest difference between our alpha plane and ImageMagick's alpha of the file; -1 without one.
    int AlphaDifferenceToMagick(const std::string& path)
    {
        const std::string pgm = path + ".alpha.pgm";
        TIEBitmap ours, mask;
        TImageIO io(&ours);
        io.LoadImage(path);
        if (test::Run(Convert + " " + Quote(path) + " -alpha extract -depth 8 " + Quote(pgm)) != 0
            || !ours.HasAlphaPlane() || !LoadRgb(pgm, mask))
            return -1;
        int worst = 0;
        for (int y = 0; y < ours.Height(); ++y)
            for (int x = 0; x < ours.Width(); ++x)
                worst = std::max(worst, std::abs(ours.AlphaPlane().RowPointer(y)[x] - mask.PixelRgb(x, y).r));
        return worst;
    }
    TempDir Dir;
    std::string Convert;
};

// Files written by the libtiff tools are read and compared with ImageMagick's decode of the same
// file. JPEG variants allow 2 for decoder rounding; everything else must match exactly.
TEST_F(TiffPeer, ReadsLibtiffToolFiles)
{
    // Base files from ppm2tiff, a 16-bit rose and a CMYK logo are built first; the cases then
    // recompress them.
    const std::string tiffcp = PeerTool("tiffcp");
    const std::string rose = Dir.File("rose.tif"), logo = Dir.File("logo.tif"), bw = Dir.File("bw.tif");
    ASSERT_EQ(Sh(PeerTool("ppm2tiff") + " " + Quote(Dir.File("rose.ppm")) + " " + Quote(rose)).find("exit"),
        std::string::npos);
    ASSERT_EQ(Sh(PeerTool("ppm2tiff") + " " + Quote(Dir.File("logo.ppm")) + " " + Quote(logo)).find("exit"),
        std::string::npos);
    ASSERT_EQ(
        Sh(PeerTool("ppm2tiff") + " " + Quote(Dir.File("bw.pbm")) + " " + Quote(bw)).find("exit"), std::string::npos);
    ASSERT_EQ(test::Run(Convert + " rose: -depth 16 " + Quote(Dir.File("rose16.tif"))), 0);
    const std::string cmyk = Dir.File("cmyk.tif");
    ASSERT_EQ(test::Run(Convert + " " + Quote(logo) + " -colorspace CMYK " + Quote(cmyk)), 0);
    struct Case {
        const char* name;
        std::string command; // writes the file "name"
        int tolerance;
    } cases[] = {
        { "ppm2tiff.tif", "cp " + Quote(rose) + " @", 0 },
        { "none.tif", tiffcp + " -c none " + Quote(logo) + " @", 0 },
        { "lzw.tif", tiffcp + " -c lzw " + Quote(logo) + " @", 0 },
        { "lzw2.tif", tiffcp + " -c lzw:2 " + Quote(logo) + " @", 0 },
        { "packbits.tif", tiffcp + " -c packbits " + Quote(logo) + " @", 0 },
        { "zip2.tif", tiffcp + " -c zip:2 " + Quote(logo) + " @", 0 },
        { "jpeg.tif", tiffcp + " -c jpeg " + Quote(logo) + " @", 2 },
        { "jpegrgb.tif", tiffcp + " -c jpeg:r " + Quote(logo) + " @", 2 },
        { "strips.tif", tiffcp + " -c lzw -r 7 " + Quote(rose) + " @", 0 },
        { "tiles.tif", tiffcp + " -c lzw:2 -t -w 32 -l 16 " + Quote(logo) + " @", 0 },
        { "jpegtiles.tif", tiffcp + " -c jpeg -t -w 64 -l 64 " + Quote(logo) + " @", 2 },
        { "planar.tif", tiffcp + " -p separate -c lzw:2 " + Quote(logo) + " @", 0 },
        { "planartiles.tif", tiffcp + " -p separate -t -w 32 -l 16 -c lzw:2 " + Quote(logo) + " @", 0 },
        // CMYK in JPEG holds plain ink amounts, not the inverted ones of CMYK JPEG files.
        { "cmykjpeg.tif", tiffcp + " -c jpeg -r 16 " + Quote(cmyk) + " @", 2 },
        { "bigendian.tif", tiffcp + " -B -c lzw:2 " + Quote(logo) + " @", 0 },
        { "rgb16lzw2.tif", tiffcp + " -B -c lzw:2 " + Quote(Dir.File("rose16.tif")) + " @", 0 },
        { "g3.tif", tiffcp + " -c g3 " + Quote(bw) + " @", 0 },
        { "g32d.tif", tiffcp + " -c g3:2d " + Quote(bw) + " @", 0 },
        { "g32dfill.tif", tiffcp + " -c g3:2d:fill " + Quote(bw) + " @", 0 },
        { "g4.tif", tiffcp + " -c g4 " + Quote(bw) + " @", 0 },
        { "g4lsb.tif", tiffcp + " -f lsb2msb -c g4 " + Quote(bw) + " @", 0 },
        { "bwlzw.tif", tiffcp + " -c lzw " + Quote(bw) + " @", 0 },
        { "tiff2bw.tif", PeerTool("tiff2bw") + " " + Quote(logo) + " @", 0 },
        { "tiffcrop.tif", PeerTool("tiffcrop") + " -U px -X 50 -Y 30 " + Quote(logo) + " @", 0 },
    };
    for (const auto& c : cases)
        ExpectLikeMagick(c.name, c.command, c.tolerance);

    // fax2tiff from a raw G3 stream (written least significant bit first by fax2tiff).
    if (!PeerTool("pbmtog3").empty() && !PeerTool("fax2tiff").empty()) {
        const std::string g3 = Dir.File("bw.g3"), fax = Dir.File("fax.tif");
        ASSERT_EQ(test::Run(PeerTool("pbmtog3") + " -nofixedwidth " + Quote(Dir.File("bw.pbm")) + " > " + Quote(g3)
                      + " 2>/dev/null"),
            0);
        for (const char* output : { "-5", "-6", "-8" }) {
            ASSERT_EQ(
                Sh(PeerTool("fax2tiff") + " -M -X 260 " + output + " -o " + Quote(fax) + " " + Quote(g3)).find("exit"),
                std::string::npos);
            EXPECT_EQ(DifferenceToMagick(fax), 0) << "fax2tiff " << output;
        }
    }

    // tiffsplit: each page of a multi-page file read by index equals its page split off.
    if (!PeerTool("tiffsplit").empty()) {
        const std::string multi = Dir.File("multi.tif");
        ASSERT_EQ(
            test::Run(Convert + " rose: -compress lzw \\( rose: -flip \\) \\( logo: -resize 50x \\) " + Quote(multi)),
            0);
        ASSERT_EQ(
            test::Run("cd " + Quote(Dir.Path().string()) + " && " + PeerTool("tiffsplit") + " multi.tif part_"), 0);
        const char* parts[] = { "part_aaa.tif", "part_aab.tif", "part_aac.tif" };
        // Each page read by index must equal the split-off page and match ImageMagick at that
        // page.
        for (int page = 0; page < 3; ++page) {
            TIEBitmap whole, part;
            TImageIO a(&whole), b(&part);
            a.Params.TiffImageIndex = page;
            a.LoadImage(multi);
            b.LoadImage(Dir.File(parts[page]));
            ASSERT_FALSE(a.AbortFlag || b.AbortFlag) << page;
            EXPECT_EQ(a.Params.TiffImageCount, 3);
            EXPECT_EQ(ComparePixels(whole, part), "") << page;
            EXPECT_EQ(DifferenceToMagick(multi, page), 0) << page;
        }
    }
}

// Files written by ImageMagick itself, across byte orders, fax codings, palettes, fill orders,
// gray depths, CMYK, tiles, alpha and L*a*b*.
TEST_F(TiffPeer, ReadsImageMagickFiles)
{
    const std::string rose = Quote(Dir.File("rose.ppm")), logo = Quote(Dir.File("logo.ppm"));
    struct Case {
        const char* name;
        std::string args;
        int tolerance;
    } cases[] = {
        { "msb.tif", rose + " -endian MSB -compress lzw", 0 },
        { "lsb.tif", rose + " -endian LSB -compress none", 0 },
        { "fax.tif", logo + " -monochrome -compress Fax", 0 },
        { "group4.tif", logo + " -monochrome -compress Group4", 0 },
        { "group4msb.tif", logo + " -monochrome -endian MSB -compress Group4", 0 },
        { "bilevel.tif", logo + " -type bilevel -compress none", 0 },
        { "rle.tif", rose + " -compress RLE", 0 },
        { "jpeg.tif", rose + " -compress JPEG -quality 90", 2 },
        // 16-bit values (colour maps, samples) become 8 bits by their high byte; ImageMagick rounds.
        // They agree on values that came from 8 bits, and differ by one on others.
        { "palette.tif", Quote(Dir.File("few.ppm")) + " -type palette -compress lzw", 0 },
        { "palettequantized.tif", logo + " -colors 100 -type palette", 1 },
        { "palette4.tif", logo + " -colors 12 -type palette -depth 4", 0 },
        // FillOrder 2: each byte holds its first sample in the low bits.
        { "bilevellsb.tif", logo + " -monochrome -define tiff:fill-order=lsb -compress none", 0 },
        { "palette4lsb.tif", logo + " -colors 12 -type palette -depth 4 -define tiff:fill-order=lsb", 0 },
        { "gray2lsb.tif", rose + " -type grayscale -depth 2 -define tiff:fill-order=lsb", 0 },
        { "gray4lsb.tif", rose + " -type grayscale -depth 4 -define tiff:fill-order=lsb -compress lzw", 0 },
        { "grayscale.tif", rose + " -type grayscale", 0 },
        { "gray16.tif", rose + " -colorspace gray -depth 8 -depth 16 -endian MSB", 0 },
        { "gray16computed.tif", rose + " -type grayscale -depth 16", 1 },
        { "rgb16.tif", rose + " -depth 16 -compress lzw", 0 },
        { "cmyk.tif", rose + " -colorspace CMYK", 1 },
        { "cmyklzw.tif", logo + " -colorspace CMYK -compress lzw -endian MSB", 1 },
        { "tiles.tif", logo + " -define tiff:tile-geometry=64x64 -compress lzw", 0 },
        { "alpha.tif", rose + " -alpha set -channel A -fx 'i/w' +channel", 0 },
        { "lab.tif", rose + " -colorspace Lab", 3 },
    };
    for (const auto& c : cases) {
        const std::string path = Dir.File(c.name);
        ASSERT_EQ(test::Run(Convert + " " + c.args + " " + Quote(path)), 0) << c.args;
        std::string where;
        const int d = DifferenceToMagick(path, 0, &where);
        EXPECT_GE(d, 0) << c.name;
        EXPECT_LE(d, c.tolerance) << c.name << " " << where;
    }

    // The alpha sample reaches the alpha plane.
    EXPECT_EQ(AlphaDifferenceToMagick(Dir.File("alpha.tif")), 0);

    // Several pages.
    const std::string multi = Dir.File("pages.tif");
    // Three pages with different codings in one file: RGB, Group 4 bilevel and an LZW negative.
    ASSERT_EQ(test::Run(Convert + " " + rose + " \\( " + logo + " -monochrome -compress Group4 \\) \\( " + rose
                  + " -negate -compress lzw \\) " + Quote(multi)),
        0);
    for (int page = 0; page < 3; ++page)
        EXPECT_EQ(DifferenceToMagick(multi, page), 0) << "page " << page;
}

// Every fax coding path must decode a full-width page exactly.
TEST_F(TiffPeer, FaxPagesAcrossTheWholeWidth)
{
    REQUIRE_PEERS("pbmtext", "pbmtog3", "fax2tiff");
    // A 1728-pixel fax page with text, long runs, a diagonal and black at both edges, so that pass,
    // horizontal and vertical modes occur everywhere, the line ends included.
    const std::string text = Dir.File("text.pbm"), page = Dir.File("page.pbm"), tif = Dir.File("page.tif");
    ASSERT_EQ(test::Run(PeerTool("pbmtext") + " -builtin fixed 'The quick brown fox jumps over the lazy dog 0123' > "
                  + Quote(text) + " 2>/dev/null"),
        0);
    // The page is 1728 x 600 with a thin bar, a circle, a diagonal and border bars at x 0..3 and
    // 1700..1727. Text is pasted at 300% and at normal size, then the whole page is made
    // monochrome.
    ASSERT_EQ(test::Run(Convert + " -size 1728x600 xc:white -fill black -draw 'rectangle 100,50 1600,60'"
                  + " -draw 'circle 400,300 450,350' -draw 'line 0,400 1727,490' -draw 'rectangle 1700,0 1727,599'"
                  + " -draw 'rectangle 0,0 3,599' \\( " + Quote(text) + " -scale 300% \\) -geometry +20+120 -composite "
                  + Quote(text) + " -geometry +1200+250 -composite -monochrome " + Quote(page)),
        0);
    ASSERT_EQ(test::Run(Convert + " " + Quote(page) + " -compress none " + Quote(tif)), 0);
    const std::string tiffcp = PeerTool("tiffcp"), g3 = Dir.File("page.g3");
    ASSERT_EQ(test::Run(PeerTool("pbmtog3") + " " + Quote(page) + " > " + Quote(g3) + " 2>/dev/null"), 0);
    const std::string fax2tiff = PeerTool("fax2tiff") + " -M ";
    const struct {
        const char* name;
        std::string command; // writes the file "name"
    } cases[] = {
        { "g4.tif", tiffcp + " -c g4 " + Quote(tif) + " @" },
        { "g4lsb.tif", tiffcp + " -f lsb2msb -c g4 " + Quote(tif) + " @" },
        { "g3.tif", tiffcp + " -c g3 " + Quote(tif) + " @" },
        { "g32d.tif", tiffcp + " -c g3:2d " + Quote(tif) + " @" },
        { "g32dfill.tif", tiffcp + " -c g3:2d:fill -r 64 " + Quote(tif) + " @" },
        { "fax2tiffg4.tif", fax2tiff + "-8 -o @ " + Quote(g3) },
        { "fax2tiffg32d.tif", fax2tiff + "-6 -o @ " + Quote(g3) },
        { "fax2tiffg32dunaligned.tif", fax2tiff + "-6 -p -r 1 -o @ " + Quote(g3) },
    };
    for (const auto& c : cases)
        ExpectLikeMagick(c.name, c.command, 0);
}

// Layouts beyond plain 8-bit samples are tested here: floating point, 12 and 32 bits, LZMA, zstd,
// WebP, BigTIFF and YCbCr with LZW. Each is checked against ImageMagick.
TEST_F(TiffPeer, LibtiffReadsTheLayoutsOurReaderLeaves)
{
    const std::string tiffcp = PeerTool("tiffcp"), rose = Quote(Dir.File("rose.ppm"));
    const std::string f32 = Dir.File("f32.tif"), f16 = Dir.File("f16.tif"), rgb = Dir.File("rgb.tif");
    const std::string alpha16 = Dir.File("alpha16.tif");
    ASSERT_EQ(test::Run(Convert + " " + rose + " -define quantum:format=floating-point -depth 32 -compress zip "
                  + Quote(f32)),
        0);
    ASSERT_EQ(test::Run(Convert + " " + rose + " -define quantum:format=floating-point -depth 16 -compress zip "
                  + Quote(f16)),
        0);
    ASSERT_EQ(test::Run(Convert + " " + rose + " " + Quote(rgb)), 0);
    ASSERT_EQ(
        test::Run(Convert + " " + rose + " -depth 16 -alpha set -channel A -fx 'i/w' +channel " + Quote(alpha16)), 0);
    struct Case {
        const char* name;
        std::string command; // writes the file "name"
        int tolerance; // half floats and 12 bits round differently by one
    } cases[] = {
        { "float32.tif", tiffcp + " -c none " + Quote(f32) + " @", 0 },
        { "float32deflate3.tif", tiffcp + " -c zip:3 " + Quote(f32) + " @", 0 },
        { "float32lzw3.tif", tiffcp + " -c lzw:3 " + Quote(f32) + " @", 0 },
        { "float16deflate3.tif", tiffcp + " -c zip:3 " + Quote(f16) + " @", 1 },
        { "bits12.tif", Convert + " " + rose + " -depth 12 @", 1 },
        { "bits32.tif", Convert + " " + rose + " -depth 32 @", 0 },
        { "lzma.tif", tiffcp + " -c lzma " + Quote(rgb) + " @", 0 },
        { "zstd.tif", tiffcp + " -c zstd " + Quote(rgb) + " @", 0 },
        { "webp.tif", tiffcp + " -c webp " + Quote(rgb) + " @", 0 },
        { "bigtiff.tif", tiffcp + " -8 -c lzw:2 " + Quote(rgb) + " @", 0 },
        { "bigtiffalpha16.tif", tiffcp + " -8 " + Quote(alpha16) + " @", 0 },
        { "ycbcrlzw.tif", Convert + " " + rose + " -colorspace YCbCr -compress lzw @", 1 },
    };
    for (const auto& c : cases)
        ExpectLikeMagick(c.name, c.command, c.tolerance);

    // The alpha sample of a 16-bit BigTIFF page reaches the alpha plane.
    const int alpha = AlphaDifferenceToMagick(Dir.File("bigtiffalpha16.tif"));
    EXPECT_GE(alpha, 0);
    EXPECT_LE(alpha, 1);

    // Old-style LZW: codes least significant bit first and widened one code later, as GIF codes them.
    {
        // Values (i % w) * 6 + (i / w) % 7 stay at or below 240.
        const int w = 40, h = 30;
        Bytes pixels(size_t(w) * h);
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = uint8_t((i % w) * 6 + (i / w) % 7);
        TIEMemoryStream gif;
        // The GIF encoder produces the least-significant-bit-first codes that the old-style TIFF
        // LZW uses.
        GifLzwEncode(gif, h, w, false, pixels.data(), 8);
        // The GIF form: the code size byte, then sub-blocks of at most 255 bytes behind a length byte.
        const Bytes blocks(gif.Data(), gif.Data() + gif.Size());
        Bytes codes;
        // Skips the code-size byte at 0, then appends each sub-block's bytes, stepping over the
        // length byte plus that many bytes, until the zero terminator.
        for (size_t at = 1; at < blocks.size() && blocks[at] != 0; at += blocks[at] + 1u)
            codes.insert(codes.end(), blocks.begin() + long(at) + 1, blocks.begin() + long(at) + 1 + blocks[at]);
        const std::string path = Dir.File("oldlzw.tif");
        // Stored as ordinary compression 5, so the reader must recognise the old bit order from
        // the data itself.
        WriteFileBytes(path, SimplePage(false, w, h, 8, 1, 1, 5, codes));
        TIEBitmap ours;
        ASSERT_TRUE(LoadRgb(path, ours));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                ASSERT_EQ(ours.PixelRgb(x, y).g, pixels[size_t(y) * w + x]) << x << "," << y;
        EXPECT_EQ(DifferenceToMagick(path), 0);
    }

    // A BigTIFF page's fields without its pixels, and pages of that file cut short fail.
    {
        const Bytes big = ReadFileBytes(Dir.File("bigtiff.tif"));
        TIEBitmap none;
        TImageIO io(&none);
        TIEMemoryStream in(big.data(), int64_t(big.size()));
        // ParamsFromStream reads the fields without decoding pixels; the rose is 70 x 46.
        EXPECT_TRUE(io.ParamsFromStream(in));
        EXPECT_FALSE(io.AbortFlag);
        EXPECT_EQ(io.Params.Width, 70);
        EXPECT_EQ(io.Params.Height, 46);
        EXPECT_EQ(io.Params.TiffImageCount, 1);
        // Keeping only the first half of each file must make the read abort.
        for (const char* name : { "bigtiff.tif", "lzma.tif", "float32deflate3.tif" }) {
            const Bytes whole = ReadFileBytes(Dir.File(name));
            TIEBitmap cut;
            EXPECT_TRUE(ReadBytes(Bytes(whole.begin(), whole.begin() + long(whole.size()) / 2), cut).aborted) << name;
        }
    }
}

// An old-style JPEG page is built by hand and must decode exactly like the JPEG itself, with and
// without the stream length.
TEST_F(TiffPeer, ReadsOldStyleJpeg)
{
    // Old-style JPEG: the whole interchange stream at JPEGInterchangeFormat, as early writers kept it.
    const std::string jpg = Dir.File("rose.jpg");
    ASSERT_EQ(test::Run(Convert + " rose: -quality 92 " + Quote(jpg)), 0);
    const Bytes stream = ReadFileBytes(jpg);
    // 259 and 262 of 6 mark old-style JPEG and YCbCr. 512 value 1 is baseline JPEG, 513 points at
    // the whole stream, and 514, its length, is left out on the second pass.
    for (const bool withLength : { true, false }) {
        TiffBuilder t;
        const uint32_t at = t.Data(stream);
        t.Short(256, { 70 });
        t.Short(257, { 46 });
        t.Short(258, { 8, 8, 8 });
        t.Short(259, { 6 });
        t.Short(262, { 6 });
        t.Short(277, { 3 });
        t.Short(512, { 1 });
        t.Long(513, { at });
        if (withLength)
            t.Long(514, { uint32_t(stream.size()) });
        t.EndDirectory();
        const std::string path = Dir.File("old.tif");
        WriteFileBytes(path, t.Result());
        TIEBitmap ours, theirs;
        TImageIO io(&ours);
        io.LoadImage(path);
        ASSERT_FALSE(io.AbortFlag);
        ASSERT_TRUE(LoadRgb(jpg, theirs));
        // The page must equal our own decode of the .jpg exactly, and be within 2 of
        // ImageMagick's.
        EXPECT_EQ(ComparePixels(ours, theirs), "");
        int w = 0, h = 0;
        std::vector<uint8_t> rgb;
        ASSERT_TRUE(MagickRgb(jpg, w, h, rgb));
        int worst = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const TIERGB p = ours.PixelRgb(x, y);
                const uint8_t* q = rgb.data() + (size_t(y) * w + x) * 3;
                worst = std::max({ worst, std::abs(p.r - q[0]), std::abs(p.g - q[1]), std::abs(p.b - q[2]) });
            }
        EXPECT_LE(worst, 2);
    }
}

// The six choices are written both as RGB and as CMYK, then checked with libtiff's tiffinfo and
// tiffcp and with ImageMagick.
TEST_F(TiffPeer, PeersReadOurFiles)
{
    TIEBitmap source;
    ASSERT_TRUE(LoadRgb(Dir.File("logo.ppm"), source));
    // The run's compression choices: LZW, Huffman, CCITT3, CCITT4, PackBits, none.
    const int compressions[] = { 5, 1, 3, 4, 8, 0 };
    for (int choice = 0; choice < 6; ++choice) {
        for (const bool cmyk : { false, true }) {
            TIEBitmap image;
            image.AssignFrom(source);
            TImageIO io(&image);
            const bool fax = choice >= 1 && choice <= 3;
            // Fax choices are dithered to bilevel first and written as one 1-bit sample. CMYK is
            // asked for them too, yet their pixels must match exactly.
            if (fax) {
                TImageProc proc(&image);
                proc.ConvertToBWOrdered();
            }
            io.Params.TiffCompression = compressions[choice];
            io.Params.BitsPerSample = fax ? 1 : 8;
            io.Params.SamplesPerPixel = fax ? 1 : 3;
            io.Params.TiffPhotometric = cmyk ? 5 : 2;
            const std::string path = Dir.File("ours" + std::to_string(choice) + (cmyk ? "c" : "") + ".tif");
            io.SaveTiff(path);
            ASSERT_FALSE(io.AbortFlag) << path;

            std::string out = Sh(PeerTool("tiffinfo") + " -D " + Quote(path));
            EXPECT_EQ(out.find("exit"), std::string::npos) << out;
            // "rror" catches both "Error" and "error" in tiffinfo's output. tiffcp must copy the
            // file without printing anything.
            EXPECT_EQ(out.find("rror"), std::string::npos) << out;
            out = Sh(PeerTool("tiffcp") + " " + Quote(path) + " " + Quote(Dir.File("copy.tif")));
            EXPECT_EQ(out, "") << path;

            int w = 0, h = 0;
            std::vector<uint8_t> rgb;
            ASSERT_TRUE(MagickRgb(path, w, h, rgb)) << path;
            if (!cmyk || fax) {
                EXPECT_EQ(ComparePixels(image, w, h, rgb), "") << path;
            } else {
                // ImageMagick and we turn the stored inks back into the same colours.
                std::string where;
                EXPECT_LE(DifferenceToMagick(path, 0, &where), 1) << path << " " << where;
            }
        }
    }
}

// The file must load by its .tif name and, renamed to .png, by its content. The uppercase and
// fax-style extensions must also load.
TEST_F(TiffPeer, DispatcherFindsTiffByExtensionAndContent)
{
    const std::string path = Dir.File("rose.tif"), renamed = Dir.File("rose.png");
    ASSERT_EQ(test::Run(Convert + " " + Quote(Dir.File("rose.ppm")) + " -compress lzw " + Quote(path)), 0);
    ASSERT_EQ(test::Run("cp " + Quote(path) + " " + Quote(renamed)), 0);
    TIEBitmap byExtension, byContent;
    TImageIO io(&byExtension);
    io.LoadImage(path);
    ASSERT_FALSE(io.AbortFlag);
    EXPECT_TRUE(LoadRgb(renamed, byContent));
    EXPECT_EQ(ComparePixels(byExtension, byContent), "");
    // With true as the second argument, the .tif path is detected as TIFF while the copy named
    // .png yields 0.
    EXPECT_EQ(io.DetectFileType(path, true), ioTIFF);
    EXPECT_EQ(io.DetectFileType(renamed, true), 0);
    EXPECT_TRUE(io.ParamsFromFile(path));
    EXPECT_EQ(io.Params.Width, 70);
    for (const char* ext : { "fax", "g3n", "g3f", "TIFF" }) {
        const std::string other = Dir.File(std::string("rose.") + ext);
        ASSERT_EQ(test::Run("cp " + Quote(path) + " " + Quote(other)), 0);
        TIEBitmap b;
        TImageIO o(&b);
        o.LoadImage(other);
        EXPECT_FALSE(o.AbortFlag) << ext;
    }
}

TEST_F(TiffPeer, BatchWritesTiffWithEveryChoice)
{
    // The batch program runs with an empty settings file, so only the --set values choose
    // compression and colour mode.
    const std::string batch = std::string(PIXMILL_BIN_DIR) + "/pixmill-batch";
    if (access(batch.c_str(), X_OK) != 0)
        GTEST_SKIP() << "pixmill-batch is not built";
    const std::string out = Dir.File("out");
    ASSERT_EQ(test::Run("mkdir " + Quote(out)), 0);
    const std::string settings = Dir.File("settings.ini");
    WriteFileBytes(settings, {});
    for (int choice = 0; choice <= 5; ++choice) {
        for (const bool cmyk : { false, true }) {
            std::string output;
            const int code = test::Run(Quote(batch) + " --settings " + Quote(settings) + " --format tif --color true"
                    + " --overwrite --output " + Quote(out) + " --set TIFF.Compress=" + std::to_string(choice)
                    + " --set TIFF.Color=" + (cmyk ? "1" : "0") + " " + Quote(Dir.File("logo.ppm"))
                    + " </dev/null 2>&1",
                &output);
            ASSERT_EQ(code, 0) << output;
            const std::string path = out + "/logo.tif";
            const std::string info = Sh(PeerTool("tiffinfo") + " -D " + Quote(path));
            EXPECT_EQ(info.find("rror"), std::string::npos) << info;
            // Choices 0 to 5 must show tiffinfo's names for LZW, CCITT RLE, Group 3, Group 4,
            // PackBits and none.
            EXPECT_NE(info.find(choice == 0 ? "LZW"
                              : choice == 1 ? "CCITT RLE"
                              : choice == 2 ? "CCITT Group 3"
                              : choice == 3 ? "CCITT Group 4"
                              : choice == 4 ? "PackBits"
                                            : "None"),
                std::string::npos)
                << info;
            // Fax choices are one bit deep whatever the colour mode asked.
            const bool fax = choice >= 1 && choice <= 3;
            EXPECT_EQ(info.find("Bits/Sample: 1") != std::string::npos, fax) << info;
            if (!fax) {
                // tiffinfo calls CMYK "separated". It must appear exactly when CMYK was asked,
                // except for fax choices.
                EXPECT_EQ(info.find("separated") != std::string::npos, cmyk) << info;
            }
            std::string where;
            // Only CMYK on a non-fax choice may differ from ImageMagick, by one step.
            EXPECT_LE(DifferenceToMagick(path, 0, &where), cmyk && !fax ? 1 : 0) << choice << " " << where;
        }
    }
}

} // namespace
