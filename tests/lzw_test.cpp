// Both LZW coders: round trips over data that stresses the dictionary, hand-built code streams for
// the decoders' edge cases, and libtiff (through ImageMagick) as the judge of the TIFF variant.

#include "imaging/codecs/giflzw.h"
#include "imaging/codecs/tiflzw.h"
#include "imaging/core/bytes.h"
#include "imaging/core/iestream.h"
#include "support/testsupport.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace pixmill;
using namespace pixmill::test;

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// Data generators

Bytes RandomBytes(size_t n, int bits, uint32_t seed)
{
    // The generator is seeded, so each case sees the same data on every run; masking keeps values
    // within the given bit depth, e.g. bits = 2 gives only 0..3.
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b)
        v = uint8_t(rng() & ((1u << bits) - 1));
    return b;
}

// Fills the buffer with runs of one value, each 1 to 3000 bytes long, so the coder meets both long
// repeated strings and many run boundaries.
Bytes Runs(size_t n, int bits, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    size_t i = 0;
    while (i < n) {
        const size_t len = 1 + rng() % 3000;
        const uint8_t v = uint8_t(rng() & ((1u << bits) - 1));
        // The bound on i cuts the last run short, so the result is always exactly n bytes.
        for (size_t k = 0; k < len && i < n; ++k)
            b[i++] = v;
    }
    return b;
}

Bytes Constant(size_t n, uint8_t v)
{
    return Bytes(n, v);
}

// ---------------------------------------------------------------------------------------------
// GIF code streams, packed the way the format defines them


// Splits encoder output into the code size and the data bytes, checking the sub-block layout:
// 254 bytes each except the last, then a zero terminator that ends the stream.
bool UnpackGif(const Bytes& file, int& codeSize, Bytes& data)
{
    // With no bytes there is no code-size byte to read, so the stream is rejected.
    if (file.empty())
        return false;
    codeSize = file[0];
    size_t i = 1;
    data.clear();
    // Once a block shorter than 254 bytes is seen, any further data block breaks the layout and
    // fails.
    bool shortSeen = false;
    while (i < file.size()) {
        const size_t len = file[i++];
        // A zero-length block is the terminator; it passes only as the very last byte, so trailing
        // bytes after it fail.
        if (len == 0)
            return i == file.size();
        if (shortSeen || len > 254 || i + len > file.size())
            return false;
        shortSeen = len < 254;
        data.insert(data.end(), file.begin() + long(i), file.begin() + long(i + len));
        i += len;
    }
    // Running out of bytes without meeting the terminator is a failure.
    return false;
}

// Reads back the codes of a GIF data stream with the format's width rule.
std::vector<int> GifCodes(int codeSize, const Bytes& data)
{
    // For code size 8, clear is 256, end is 257, the first free entry is 258 and codes start 9
    // bits wide.
    const int clear = 1 << codeSize, end = clear + 1;
    int width = codeSize + 1, next = end + 1;
    bool first = true;
    std::vector<int> codes;
    uint64_t bitPos = 0;
    // Reading stops when fewer bits remain than one code needs, so the padding bits at the end are
    // dropped.
    while (bitPos + uint64_t(width) <= data.size() * 8) {
        int code = 0;
        for (int b = 0; b < width; ++b, ++bitPos)
            code |= ((data[bitPos / 8] >> (bitPos % 8)) & 1) << b;
        codes.push_back(code);
        if (code == end)
            break;
        if (code == clear) {
            width = codeSize + 1, next = end + 1, first = true;
            continue;
        }
        // Every code except the first after a clear adds one entry; the cap at 4096 lets codes
        // after a full table be read without the table growing.
        if (!first && next < 4096)
            ++next;
        first = false;
        // There is no early change here: with code size 8, the code that brings next to 512 is
        // still read with 9 bits, and the codes after it with 10.
        if (next >= (1 << width) && width < 12)
            ++width;
    }
    return codes;
}

Bytes GifEncode(const Bytes& pixels, int width, int height, bool interlaced, int bits)
{
    TIEMemoryStream out;
    // The coder takes height before width, while these helpers take width first.
    GifLzwEncode(out, height, width, interlaced, pixels.data(), bits);
    return out.TakeBytes();
}

// Decodes into a buffer with guard bytes on both sides; returns false when the decoder failed
// (stream back at its start) and checks that it never wrote into the guards.
bool GifDecode(const Bytes& file, int width, int height, bool interlaced, Bytes& pixels, uint8_t fill = 0xEE)
{
    // 64 guard bytes sit on each side of the image, all holding the fill value, so any stray write
    // shows up as a changed byte.
    constexpr size_t Guard = 64;
    Bytes buffer(size_t(width) * size_t(height) + 2 * Guard, fill);
    // An exact-size copy, so that a read past the data trips the address sanitizer.
    auto exact = std::make_unique<uint8_t[]>(file.size());
    std::memcpy(exact.get(), file.data(), file.size());
    TIEMemoryStream in(exact.get(), int64_t(file.size()));
    GifLzwDecode(in, height, width, interlaced, buffer.data() + Guard);
    for (size_t i = 0; i < Guard; ++i) {
        EXPECT_EQ(buffer[i], fill) << "wrote before the buffer";
        EXPECT_EQ(buffer[buffer.size() - 1 - i], fill) << "wrote after the buffer";
    }
    pixels.assign(buffer.begin() + Guard, buffer.end() - Guard);
    return in.Position() != 0;
}

// ---------------------------------------------------------------------------------------------
// TIFF code streams

Bytes PackTiff(const std::vector<int>& codes)
{
    // Packs codes the way TiffCodes reads them: most significant bit first, starting at 9 bits,
    // with roots 0..255, clear 256 and end 257.
    int width = 9, next = 258;
    bool first = true;
    Bytes out;
    uint32_t acc = 0;
    int bits = 0;
    for (const int code : codes) {
        // Only the low pending bits of acc matter, since the higher ones were already written out;
        // at most 7 leftover bits plus a 12-bit code are pending.
        acc = (acc << width) | uint32_t(code);
        bits += width;
        while (bits >= 8) {
            out.push_back(uint8_t(acc >> (bits - 8)));
            bits -= 8;
        }
        // The clear code itself goes out at the old width, and the reset applies from the next
        // code on.
        if (code == 256) {
            width = 9, next = 258, first = true;
            continue;
        }
        if (code == 257)
            continue;
        if (!first)
            ++next;
        first = false;
        // Early change: the width grows one code before next reaches a power of two, so next = 511
        // already gives 10 bits, 1023 gives 11 and 2047 gives 12.
        width = next >= 2047 ? 12 : next >= 1023 ? 11 : next >= 511 ? 10 : 9;
    }
    // Leftover bits are moved to the top of a final byte, with zeros below them.
    if (bits > 0)
        out.push_back(uint8_t(acc << (8 - bits)));
    return out;
}

// Reads back the codes of a TIFF strip with the early-change rule.
std::vector<int> TiffCodes(const Bytes& data)
{
    int width = 9, next = 258;
    bool first = true;
    std::vector<int> codes;
    uint64_t bitPos = 0;
    while (bitPos + uint64_t(width) <= data.size() * 8) {
        int code = 0;
        for (int b = 0; b < width; ++b, ++bitPos)
            code = (code << 1) | ((data[bitPos / 8] >> (7 - bitPos % 8)) & 1);
        codes.push_back(code);
        // Reading stops at the end code, so bytes after it are never turned into codes.
        if (code == 257)
            break;
        if (code == 256) {
            width = 9, next = 258, first = true;
            continue;
        }
        if (!first)
            ++next;
        first = false;
        width = next >= 2047 ? 12 : next >= 1023 ? 11 : next >= 511 ? 10 : 9;
    }
    return codes;
}

// Feeds the data one row per call through a shared state pointer; when the size is not a multiple
// of rowBytes, the last call gets the shorter remainder.
Bytes TiffEncodeRows(const Bytes& data, int rowBytes)
{
    TIEMemoryStream out;
    void* state = nullptr;
    for (size_t i = 0; i < data.size(); i += size_t(rowBytes))
        TiffLzwEncode(data.data() + i, int(std::min<size_t>(size_t(rowBytes), data.size() - i)), out, &state);
    // A null, zero-length call ends the strip, and the state must come back as nullptr afterwards.
    TiffLzwEncode(nullptr, 0, out, &state);
    EXPECT_EQ(state, nullptr);
    return out.TakeBytes();
}

// Decodes rows from an exact-size copy of a strip; stops at the first null.
std::vector<Bytes> TiffDecodeRows(const Bytes& strip, int rowBytes, int rows)
{
    // At least one byte is allocated, and data is copied only when the strip has any, so an empty
    // strip still passes a valid pointer with size 0.
    auto exact = std::make_unique<uint8_t[]>(std::max<size_t>(strip.size(), 1));
    if (!strip.empty())
        std::memcpy(exact.get(), strip.data(), strip.size());
    std::vector<Bytes> out;
    // The guard carries the decoder's state across calls on the same strip, so each call returns
    // the next row of rowBytes bytes.
    TTiffLzwDecodeGuard guard(TiffLzwDecode);
    for (int r = 0; r < rows; ++r) {
        const uint8_t* row = TiffLzwDecode(exact.get(), int64_t(strip.size()), rowBytes, guard.Handle());
        // Rows after the first null are never asked for, so a short result shows the row where
        // decoding stopped.
        if (!row)
            break;
        out.emplace_back(row, row + rowBytes);
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// GIF variant

struct GifRoundTrip {
    // Each case gives a trace name, the image size, the bit depth passed to the encoder,
    // interlacing, and width * height pixels.
    const char* name;
    int width, height, bits;
    bool interlaced;
    Bytes pixels;
};

TEST(GifLzw, RoundTrips)
{
    const GifRoundTrip cases[] = {
        { "random 8-bit, clears the full table many times", 640, 480, 8, false, RandomBytes(640 * 480, 8, 1) },
        { "random 1-bit", 97, 61, 1, false, RandomBytes(97 * 61, 1, 2) },
        { "random 2-bit", 64, 64, 2, false, RandomBytes(64 * 64, 2, 3) },
        { "random 4-bit, interlaced", 123, 77, 4, true, RandomBytes(123 * 77, 4, 4) },
        { "long runs of one colour", 1000, 1000, 8, false, Constant(1000 * 1000, 7) },
        { "runs of random length", 800, 600, 8, true, Runs(800 * 600, 8, 5) },
        { "single pixel", 1, 1, 8, false, Bytes { 200 } },
        { "one column, interlaced", 1, 29, 3, true, RandomBytes(29, 3, 6) },
        // Just enough random 8-bit pixels to fill the table once more after a clear.
        { "table-full boundary", 4100, 2, 8, false, RandomBytes(8200, 8, 7) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = GifEncode(c.pixels, c.width, c.height, c.interlaced, c.bits);
        int codeSize = 0;
        Bytes data;
        ASSERT_TRUE(UnpackGif(file, codeSize, data)) << "sub-block layout";
        // Images of 1 bit still use code size 2, so the expected value is max(bits, 2).
        EXPECT_EQ(codeSize, std::max(c.bits, 2));

        // The table never grows past 4096 entries: a full table is followed by a clear code.
        const std::vector<int> codes = GifCodes(codeSize, data);
        const int clear = 1 << codeSize;
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes.front(), clear);
        EXPECT_EQ(codes.back(), clear + 1);
        // Mirrors the width logic of GifCodes to track the next entry, so each code can be checked
        // to name an existing entry or the one being made, which is allowed because code == next
        // is valid.
        int next = clear + 2;
        bool first = true;
        for (size_t i = 0; i < codes.size(); ++i) {
            if (codes[i] == clear) {
                next = clear + 2, first = true;
                continue;
            }
            ASSERT_LE(codes[i], next) << "code " << i << " refers to an entry not yet made";
            if (!first)
                ++next;
            first = false;
            // At next == 4096 the table is full, and the code right after must be a clear.
            if (next == 4096) {
                ASSERT_TRUE(i + 1 < codes.size() && codes[i + 1] == clear) << "full table without a clear";
            }
        }

        Bytes decoded;
        ASSERT_TRUE(GifDecode(file, c.width, c.height, c.interlaced, decoded));
        EXPECT_TRUE(decoded == c.pixels);
    }
}

TEST(GifLzw, EncoderLayout)
{
    // A 1-bit image uses code size 2: clear code 4 in 3 bits comes first.
    const Bytes file = GifEncode(Bytes { 0, 1, 1, 0 }, 4, 1, false, 1);
    ASSERT_GE(file.size(), 3u);
    EXPECT_EQ(file[0], 2);
    // file[1] is the length of the first sub-block, so file[2] is the first data byte; its low 3
    // bits hold the first code, read least significant bit first.
    EXPECT_EQ(file[2] & 7, 4);

    // Interlaced rows go out in the order 0, 2, 1 for a height of 3.
    const Bytes rows { 10, 10, 20, 20, 30, 30 };
    Bytes asWritten;
    // Decoding without interlace shows the stored row order: pass 1 takes row 0, pass 3 row 2,
    // pass 4 row 1, and pass 2 starts at row 4, so it has nothing for a height of 3.
    ASSERT_TRUE(GifDecode(GifEncode(rows, 2, 3, true, 8), 2, 3, false, asWritten));
    EXPECT_EQ(asWritten, (Bytes { 10, 10, 30, 30, 20, 20 }));

    // Indexes beyond the code size never produce codes outside the roots.
    const Bytes wide { 0, 5, 255, 2 };
    Bytes back;
    ASSERT_TRUE(GifDecode(GifEncode(wide, 4, 1, false, 2), 4, 1, false, back));
    // With bits = 2 each index is masked to its low bits: 5 becomes 1 and 255 becomes 3.
    EXPECT_EQ(back, (Bytes { 0, 1, 3, 2 }));
}

struct GifStreamCase {
    const char* name;
    Bytes file;
    int width, height;
    bool ok;
    Bytes expect; // first pixels expected (0xEE = untouched)
};

TEST(GifLzw, HandBuiltStreams)
{
    // After the clear, 3839 roots follow; every code but the first makes an entry, giving 3838
    // entries (258..4095), so the table is exactly full.
    std::vector<int> deferred { 256 };
    Bytes deferredPixels;
    for (int i = 0; i < 3839; ++i) { // entries 258..4095: the table is full
        deferred.push_back(i % 256);
        deferredPixels.push_back(uint8_t(i % 256));
    }
    for (const int c : { 65, 300, 66 }) { // 300 = entry of (42, 43) made long ago
        deferred.push_back(c);
        if (c == 300) {
            deferredPixels.push_back(42);
            deferredPixels.push_back(43);
        } else {
            deferredPixels.push_back(uint8_t(c));
        }
    }
    deferred.push_back(257);

    // With code size 2, clear is 4, end is 5, the roots are 0..3 and the first free entry is 6;
    // e.g. codes 1, 2 make entry 6 = (1, 2), so the 6 that follows yields 1, 2 again.
    const GifStreamCase cases[] = {
        { "no leading clear code: the initial table", PackGif(2, { 1, 2, 6, 5 }), 4, 1, true, { 1, 2, 1, 2 } },
        { "code equal to the next entry", PackGif(2, { 4, 0, 6, 5 }), 3, 1, true, { 0, 0, 0 } },
        { "code beyond the next entry", PackGif(2, { 4, 0, 7, 5 }), 3, 1, false, {} },
        { "end code right after a clear with data left", PackGif(2, { 4, 5, 0, 0, 0, 0, 0, 0, 0 }), 3, 1, false, {} },
        { "end code right after a clear at the end", PackGif(2, { 4, 5 }), 2, 1, true, { 0xEE, 0xEE } },
        { "end code after data with data left", PackGif(2, { 4, 1, 5, 2, 2, 2, 2, 2, 2 }), 3, 1, true,
            { 1, 0xEE, 0xEE } },
        { "first code after a clear beyond the table", PackGif(2, { 4, 7, 5 }), 1, 1, true, { 0 } },
        { "repeated clear codes", PackGif(2, { 4, 4, 4, 3, 5 }), 1, 1, true, { 3 } },
        { "more data than pixels", PackGif(2, { 4, 1, 1, 1, 1, 1, 1, 1, 5 }), 2, 1, true, { 1, 1 } },
        { "code size 9", PackGif(9, { 512, 65, 66, 513 }), 2, 1, true, { 65, 66 } },
        { "code size 1", Bytes { 1, 1, 0x0C, 0 }, 1, 1, false, {} },
        { "code size 10", PackGif(10, { 1024, 1023, 255, 1025 }), 2, 1, true, { 0, 255 } },
        { "code size 11: roots beyond 255 give index 0", PackGif(11, { 2048, 65, 300, 2047, 2050, 2049 }), 5, 1, true,
            { 65, 0, 0, 65, 0 } },
        { "code size 12: 13-bit codes", Bytes { 12, 2, 0, 4, 0 }, 1, 1, false, {} },
        { "no terminator: data stops short", PackGif(2, { 4, 1, 2, 3 }, false), 3, 1, true, { 1, 2, 3 } },
        { "empty data", Bytes { 2, 0 }, 1, 1, true, { 0xEE } },
        { "deferred clear: codes after a full table add nothing", PackGif(8, deferred), 3843, 1, true, deferredPixels },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes pixels;
        // Success is judged by whether the decoder moved the stream; for good cases only the first
        // expect.size() pixels are compared.
        EXPECT_EQ(GifDecode(c.file, c.width, c.height, false, pixels), c.ok);
        if (c.ok) {
            ASSERT_GE(pixels.size(), c.expect.size());
            EXPECT_TRUE(std::equal(c.expect.begin(), c.expect.end(), pixels.begin()));
        }
    }
}

TEST(GifLzw, DecodedDataStopsAtTheTerminator)
{
    // The decoder leaves the stream right after the terminator, so the next block can be read.
    Bytes file = PackGif(2, { 4, 1, 5 });
    // end is the size before the extra byte is added, so the decoder must stop exactly where the
    // GIF data ends and leave that byte unread.
    const size_t end = file.size();
    file.push_back(0x3B);
    TIEMemoryStream in(file.data(), int64_t(file.size()));
    uint8_t pixel = 0;
    GifLzwDecode(in, 1, 1, false, &pixel);
    EXPECT_EQ(in.Position(), int64_t(end));
    EXPECT_EQ(pixel, 1);
}

// ---------------------------------------------------------------------------------------------
// TIFF variant

struct TiffRoundTrip {
    const char* name;
    // rowBytes is both the size of each encoder call and the size of each row asked of the
    // decoder.
    int rowBytes;
    Bytes data;
};

TEST(TiffLzw, RoundTrips)
{
    const TiffRoundTrip cases[] = {
        { "random rows, clears at 4094 many times", 1500, RandomBytes(1500 * 200, 8, 11) },
        { "long runs", 100000, Constant(300000, 0) },
        { "runs across rows", 777, Runs(777 * 300, 8, 12) },
        { "one-byte rows", 1, RandomBytes(5000, 3, 13) },
        { "single row", 10, Bytes { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 } },
        { "table-full boundary", 4093, RandomBytes(4093 * 3, 8, 14) },
        { "short strings over many rows: the decoder drops old output", 5000, RandomBytes(5000 * 400, 2, 15) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes strip = TiffEncodeRows(c.data, c.rowBytes);
        const std::vector<int> codes = TiffCodes(strip);
        ASSERT_GE(codes.size(), 2u);
        EXPECT_EQ(codes.front(), 256);
        EXPECT_EQ(codes.back(), 257);
        // No code above 4093 is ever assigned: a clear code comes when the next entry would be 4094.
        int next = 258;
        bool first = true;
        // The final code, the end code, is left out of the check.
        for (size_t i = 0; i + 1 < codes.size(); ++i) {
            if (codes[i] == 256) {
                next = 258, first = true;
                continue;
            }
            ASSERT_LE(codes[i], next);
            if (!first)
                ++next;
            first = false;
            ASSERT_LE(next, 4094);
        }

        const int rows = int(c.data.size() / size_t(c.rowBytes));
        // One row more than exists is asked for, so the decoder must return exactly rows rows and
        // then null.
        const std::vector<Bytes> decoded = TiffDecodeRows(strip, c.rowBytes, rows + 1);
        ASSERT_EQ(int(decoded.size()), rows) << "each row once, then null";
        for (int r = 0; r < rows; ++r)
            ASSERT_TRUE(
                std::equal(decoded[size_t(r)].begin(), decoded[size_t(r)].end(), c.data.begin() + long(r) * c.rowBytes))
                << "row " << r;
    }
}

TEST(TiffLzw, EarlyChange)
{
    // 253 distinct pairs take next to 511: the code emitted then is still 9 bits, the one after
    // it 10 bits.
    Bytes data;
    for (int i = 0; i < 600; ++i)
        data.push_back(uint8_t((i * 7) % 256));
    const Bytes strip = TiffEncodeRows(data, int(data.size()));
    // Every code up to the width change carries 9 bits: 256, then one root per byte.
    const std::vector<int> codes = TiffCodes(strip);
    ASSERT_GT(codes.size(), 260u);
    // For example, codes[1] must be data[0] = 0 and codes[2] must be data[1] = 7.
    for (size_t i = 1; i < 256; ++i)
        ASSERT_EQ(codes[i], data[i - 1]) << i;
    const auto decoded = TiffDecodeRows(strip, int(data.size()), 1);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0], data);
}

struct TiffStreamCase {
    const char* name;
    Bytes strip;
    int rowBytes, rows;
    std::vector<Bytes> expect; // rows returned before the first null
};

TEST(TiffLzw, HandBuiltStreams)
{
    // Example for the first case: codes 1, 2 make entry 258 = (1, 2), and 258 then yields 1, 2
    // again. The third row asked for gets null after the end code; in the third case, code 260
    // lies past next = 259, so only the first row comes back.
    const TiffStreamCase cases[] = {
        { "two rows from one code stream", PackTiff({ 256, 1, 2, 258, 257 }), 2, 3, { { 1, 2 }, { 1, 2 } } },
        { "code equal to the next entry", PackTiff({ 256, 5, 258, 257 }), 3, 1, { { 5, 5, 5 } } },
        { "code beyond the next entry", PackTiff({ 256, 5, 6, 260, 257 }), 2, 2, { { 5, 6 } } },
        { "first code after a clear beyond the table", PackTiff({ 256, 300, 257 }), 1, 1, {} },
        { "end code inside a row: the rest is zero", PackTiff({ 256, 9, 257 }), 3, 2, { { 9, 0, 0 } } },
        { "strip without an end code", PackTiff({ 256, 1, 2, 3 }), 2, 3, { { 1, 2 }, { 3, 0 } } },
        { "no leading clear code", PackTiff({ 7, 8, 258, 257 }), 4, 1, { { 7, 8, 7, 8 } } },
        { "clear then end", PackTiff({ 256, 257 }), 1, 1, {} },
        { "empty strip", Bytes {}, 4, 1, {} },
        { "clear codes inside the stream", PackTiff({ 256, 1, 256, 2, 256, 256, 3, 257 }), 3, 1, { { 1, 2, 3 } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole vectors are compared, so both the number of rows returned before the null and
        // their bytes must match.
        EXPECT_EQ(TiffDecodeRows(c.strip, c.rowBytes, c.rows), c.expect);
    }
}

TEST(TiffLzw, TableOverflowIsAnError)
{
    // A stream that keeps adding entries without a clear code runs out of codes at 4096.
    std::vector<int> codes { 256 };
    for (int i = 0; i < 4000; ++i)
        codes.push_back(i % 200);
    // PackTiff keeps codes at 12 bits once next passes 2047, so all 4000 roots still pack as the
    // table runs past its last entry.
    const Bytes strip = PackTiff(codes);
    const auto rows = TiffDecodeRows(strip, 1, 4000);
    // Each code here is one 1-byte row; the decoder must fail somewhere before the last of the
    // 4000 rows.
    EXPECT_LT(rows.size(), 4000u);
    EXPECT_GE(rows.size(), 3838u); // entries up to 4095 are fine
}

// ---------------------------------------------------------------------------------------------
// libtiff as the judge

namespace {

// Reads n bytes as a little-endian number; e.g. bytes 08 00 00 00 at offset 4 give 8. at() throws
// on a read past the end instead of reading outside the vector.
uint32_t Get(const Bytes& b, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | b.at(at + size_t(i));
    return v;
}

// An 8-bit gray little-endian TIFF with one LZW strip.
Bytes GrayLzwTiff(int width, int height, const Bytes& strip)
{
    Bytes b { 'I', 'I', 42, 0 };
    // The strip goes right after the 8-byte header, so the IFD starts at 8 + strip size, and the
    // strip offset in tag 273 is 8.
    AppendLe32(b, 8 + uint32_t(strip.size()));
    b.insert(b.end(), strip.begin(), strip.end());
    // Each entry is tag, type (3 = SHORT, 4 = LONG) and a single value, in ascending tag order as
    // TIFF requires. Under the TIFF standard these are width, length, bits per sample, compression
    // 5 (LZW), photometric 1, strip offset, samples per pixel, rows per strip and strip byte
    // count.
    const std::vector<std::array<uint32_t, 3>> tags { { 256, 4, uint32_t(width) }, { 257, 4, uint32_t(height) },
        { 258, 3, 8 }, { 259, 3, 5 }, { 262, 3, 1 }, { 273, 4, 8 }, { 277, 3, 1 }, { 278, 4, uint32_t(height) },
        { 279, 4, uint32_t(strip.size()) } };
    AppendLe16(b, uint32_t(tags.size()));
    for (const auto& t : tags) {
        AppendLe16(b, t[0]);
        AppendLe16(b, t[1]);
        AppendLe32(b, 1);
        // A SHORT value sits in the first two bytes of the 4-byte value field, and the rest is
        // padded with zero.
        if (t[1] == 3) {
            AppendLe16(b, t[2]);
            AppendLe16(b, 0);
        } else {
            AppendLe32(b, t[2]);
        }
    }
    // A next-IFD offset of 0 ends the chain after this one directory.
    AppendLe32(b, 0);
    return b;
}

// Values of a tag of the first IFD of a little-endian TIFF (SHORT or LONG).
std::vector<uint32_t> TagValues(const Bytes& f, uint16_t tag)
{
    // The IFD offset is at byte 4; the IFD opens with a 2-byte entry count, followed by 12-byte
    // entries.
    const size_t ifd = Get(f, 4, 4);
    const size_t n = Get(f, ifd, 2);
    for (size_t i = 0; i < n; ++i) {
        const size_t e = ifd + 2 + 12 * i;
        if (Get(f, e, 2) != tag)
            continue;
        const int size = Get(f, e + 2, 2) == 3 ? 2 : 4;
        const size_t count = Get(f, e + 4, 4);
        // Values that fit in 4 bytes sit inside the entry; otherwise the field holds their offset,
        // e.g. 8 LONG strip offsets need 32 bytes and are read from elsewhere.
        const size_t at = size_t(size) * count <= 4 ? e + 8 : Get(f, e + 8, 4);
        std::vector<uint32_t> v;
        for (size_t k = 0; k < count; ++k)
            v.push_back(Get(f, at + k * size_t(size), size));
        return v;
    }
    // A missing tag gives an empty vector; the predictor check relies on this.
    return {};
}

} // namespace

TEST(TiffLzw, LibtiffReadsOurStrips)
{
    REQUIRE_PEERS("convert");
    const std::string convert = PeerTool("convert");
    TempDir dir;
    const int width = 700, height = 300;
    // Half runs and half noise, so the single strip holds both long strings and many table clears.
    Bytes gray = Runs(size_t(width) * height / 2, 8, 21);
    const Bytes noise = RandomBytes(size_t(width) * height / 2, 8, 22);
    gray.insert(gray.end(), noise.begin(), noise.end());
    const std::string path = dir.File("ours.tif");
    WriteFileBytes(path, GrayLzwTiff(width, height, TiffEncodeRows(gray, width)));

    int w = 0, h = 0;
    Bytes rgb;
    ASSERT_TRUE(MagickRgb(path, w, h, rgb));
    ASSERT_EQ(w, width);
    ASSERT_EQ(h, height);
    for (size_t i = 0; i < gray.size(); ++i)
        ASSERT_EQ(rgb[3 * i], gray[i]) << "pixel " << i;
}

TEST(TiffLzw, WeReadLibtiffStrips)
{
    REQUIRE_PEERS("convert");
    const std::string convert = PeerTool("convert");
    TempDir dir;
    const int width = 513, height = 260;
    Bytes gray = RandomBytes(size_t(width) * height / 2, 8, 31);
    // The runs fill whatever the random half leaves, so gray holds exactly width * height bytes.
    const Bytes runs = Runs(size_t(width) * height - gray.size(), 8, 32);
    gray.insert(gray.end(), runs.begin(), runs.end());
    WriteFileBytes(dir.File("in.gray"), gray);
    const std::string out = dir.File("theirs.tif");
    ASSERT_EQ(test::Run(convert + " -size " + std::to_string(width) + "x" + std::to_string(height) + " -depth 8 "
                  + Quote("gray:" + dir.File("in.gray"))
                  + " -compress lzw -define tiff:predictor=1 -define tiff:rows-per-strip=37 " + Quote(out)),
        0);
    const Bytes file = ReadFileBytes(out);
    // 0x4949 is "II" read little-endian; Get and TagValues handle only little-endian files.
    ASSERT_EQ(Get(file, 0, 2), 0x4949u);
    ASSERT_EQ(TagValues(file, 259), std::vector<uint32_t> { 5 });
    const auto predictor = TagValues(file, 317);
    ASSERT_TRUE(predictor.empty() || predictor[0] == 1);
    const auto offsets = TagValues(file, 273), counts = TagValues(file, 279);
    const uint32_t rowsPerStrip = TagValues(file, 278).at(0);
    ASSERT_EQ(offsets.size(), counts.size());
    ASSERT_GT(offsets.size(), 1u);
    Bytes decoded;
    for (size_t s = 0; s < offsets.size(); ++s) {
        const Bytes strip(file.begin() + offsets[s], file.begin() + offsets[s] + counts[s]);
        // The last strip is shorter: 260 = 7 * 37 + 1, so strip 7 holds a single row.
        const int rows = int(std::min<uint32_t>(rowsPerStrip, uint32_t(height) - uint32_t(s) * rowsPerStrip));
        const auto got = TiffDecodeRows(strip, width, rows);
        ASSERT_EQ(int(got.size()), rows) << "strip " << s;
        for (const auto& r : got)
            decoded.insert(decoded.end(), r.begin(), r.end());
    }
    // Strips decoded one after another, in order, must rebuild the whole input image.
    EXPECT_TRUE(decoded == gray);
}
