// Fax coding: exact code bits for the cases that pin the tables and modes down, random rows through
// every encoder and decoder, and decoders fed broken or unusual data.

#include "imaging/codecs/tifccitt.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace pixmill {
namespace {

// "0101 1..." (spaces ignored) to bytes, zero-padded.
std::vector<uint8_t> Bits(const std::string& s)
{
    std::vector<uint8_t> out;
    int n = 0;
    for (char c : s) {
        if (c != '0' && c != '1')
            continue;
        if (n % 8 == 0)
            out.push_back(0);
        if (c == '1')
            out.back() |= uint8_t(0x80 >> (n % 8));
        ++n;
    }
    return out;
}

std::string BitString(const std::vector<uint8_t>& bytes)
{
    std::string s;
    for (uint8_t b : bytes)
        for (int i = 7; i >= 0; --i)
            s.push_back((b >> i) & 1 ? '1' : '0');
    return s;
}

int RowBytes(int width)
{
    return (width + 7) / 8;
}

bool Pixel(const std::vector<uint8_t>& row, int x)
{
    return (row[size_t(x / 8)] >> (7 - x % 8)) & 1;
}

// A row with 1 = black from a pattern of '#' (black) and '.' (white).
std::vector<uint8_t> RowFrom(const std::string& pattern)
{
    std::vector<uint8_t> row(size_t(RowBytes(int(pattern.size()))), 0);
    for (size_t x = 0; x < pattern.size(); ++x)
        if (pattern[x] == '#')
            row[x / 8] |= uint8_t(0x80 >> (x % 8));
    return row;
}

std::vector<uint8_t> Encode(TCcittScheme scheme, int width, const std::vector<std::vector<uint8_t>>& rows)
{
    TCcittEncoder enc(scheme, width);
    std::vector<uint8_t> out;
    for (const auto& r : rows)
        enc.EncodeRow(r.data(), out);
    enc.Finish(out);
    return out;
}

// Decoded rows hold 1 = white; turned back to 1 = black and masked to the width for comparing.
std::vector<std::vector<uint8_t>> Decode(
    TCcittScheme scheme, int width, int rows, const std::vector<uint8_t>& data, int fillOrder = 1)
{
    TCcittDecoder dec(data.data(), int64_t(data.size()), width, fillOrder);
    std::vector<std::vector<uint8_t>> out;
    for (int y = 0; y < rows; ++y) {
        std::vector<uint8_t> row(size_t(RowBytes(width)), 0xAA);
        switch (scheme) {
        case TCcittScheme::ModifiedHuffman: dec.DecodeHuffmanRow(row.data()); break;
        case TCcittScheme::T4OneD: dec.DecodeRow1D(row.data()); break;
        case TCcittScheme::T4TwoD: dec.DecodeRow2D(row.data(), false); break;
        case TCcittScheme::T6: dec.DecodeRow2D(row.data(), true); break;
        }
        for (auto& b : row)
            b = uint8_t(~b);
        if (width % 8)
            row.back() &= uint8_t(0xFF << (8 - width % 8));
        out.push_back(row);
    }
    return out;
}

std::vector<uint8_t> Reverse(std::vector<uint8_t> bytes)
{
    for (auto& b : bytes) {
        uint8_t r = 0;
        for (int i = 0; i < 8; ++i)
            if (b & (1 << i))
                r |= uint8_t(0x80 >> i);
        b = r;
    }
    return bytes;
}

const TCcittScheme AllSchemes[]
    = { TCcittScheme::ModifiedHuffman, TCcittScheme::T4OneD, TCcittScheme::T4TwoD, TCcittScheme::T6 };

TEST(CcittEncoder, CodeBitsOfKnownRows)
{
    const std::string white2561(2561, '.');
    struct Case {
        const char* what;
        TCcittScheme scheme;
        std::vector<std::string> rows;
        const char* bits;
    } cases[] = {
        { "eight white pixels: white 8 padded", TCcittScheme::ModifiedHuffman, { "........" }, "10011 000" },
        { "black first: white run 0, black 1, white 7", TCcittScheme::ModifiedHuffman, { "#......." },
            "00110101 010 1111 0" },
        { "2561 white: make-up 2560 then terminating 1", TCcittScheme::ModifiedHuffman, { white2561 },
            "000000011111 000111 000000" },
        { "1D rows are preceded by an EOL and not padded", TCcittScheme::T4OneD, { "........", "........" },
            "000000000001 10011 000000000001 10011 000000" },
        { "2D strip: EOL + tag 1 and 1D first, then EOL + tag 0 and V0; EOL at the end", TCcittScheme::T4TwoD,
            { "........", "........" }, "000000000001 1 10011 000000000001 0 1 000000000001 0000" },
        { "T.6: an all-white row against the white reference is V0, then EOFB", TCcittScheme::T6, { "........" },
            "1 000000000001 000000000001 0000000" },
        { "T.6: pass, vertical and horizontal modes", TCcittScheme::T6, { "..##....", "......##" },
            // row 1: H (white 2, black 2), V0 at b1 = 8; row 2: pass (b2 = 4), VL2 (a1 = 6, b1 = 8), V0
            "001 0111 11 1 "
            "0001 000010 1 "
            "000000000001 000000000001 000" },
    };
    for (const auto& c : cases) {
        std::vector<std::vector<uint8_t>> rows;
        for (const auto& r : c.rows)
            rows.push_back(RowFrom(r));
        const int width = int(c.rows[0].size());
        EXPECT_EQ(BitString(Encode(c.scheme, width, rows)), BitString(Bits(c.bits))) << c.what;
    }
}

TEST(CcittCoding, RandomRowsRoundTripThroughEveryScheme)
{
    std::mt19937 rng(7);
    for (int width : { 1, 7, 8, 9, 63, 64, 65, 200, 1729, 2561, 5000 }) {
        for (double changeRate : { 0.5, 0.05, 0.002 }) {
            // Rows that share most of their changes with the previous one, as scanned pages do.
            std::vector<std::vector<uint8_t>> rows;
            std::vector<uint8_t> row(size_t(RowBytes(width)), 0);
            for (int y = 0; y < 12; ++y) {
                bool black = false;
                std::vector<uint8_t> next(row.size(), 0);
                for (int x = 0; x < width; ++x) {
                    if (std::uniform_real_distribution<>(0, 1)(rng) < changeRate)
                        black = !black;
                    const bool keep = y > 0 && std::uniform_int_distribution<>(0, 9)(rng) > 1;
                    const bool bit = keep ? Pixel(row, x) : black;
                    if (bit)
                        next[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
                }
                row = next;
                rows.push_back(row);
            }
            for (TCcittScheme scheme : AllSchemes) {
                const std::vector<uint8_t> coded = Encode(scheme, width, rows);
                EXPECT_EQ(Decode(scheme, width, int(rows.size()), coded), rows)
                    << "scheme " << int(scheme) << " width " << width << " rate " << changeRate;
                EXPECT_EQ(Decode(scheme, width, int(rows.size()), Reverse(coded), 2), rows)
                    << "fill order 2, scheme " << int(scheme) << " width " << width;
            }
        }
    }
}

TEST(CcittDecoder, ToleratesEolsFillBitsAndJunk)
{
    const auto expect = std::vector<std::vector<uint8_t>> { RowFrom("##......") };
    struct Case {
        const char* what;
        TCcittScheme scheme;
        const char* bits;
    } cases[] = {
        { "1D row without EOL", TCcittScheme::T4OneD, "00110101 11 11100" },
        { "1D row after an EOL", TCcittScheme::T4OneD, "000000000001 00110101 11 11100" },
        { "1D row after fill bits and an EOL", TCcittScheme::T4OneD, "0000000 000000000001 00110101 11 11100" },
        { "a 0...01 pattern of 10 bits is skipped", TCcittScheme::T4OneD, "0000000001 00110101 11 11100" },
        { "2D row switched to 1D by tag bit 1", TCcittScheme::T4TwoD, "0000 000000000001 1 00110101 11 11100" },
        { "2D row after EOL and tag 0: H (white 0, black 2), then V0 to the end", TCcittScheme::T4TwoD,
            "000000000001 0 001 00110101 11 1" },
        { "Modified Huffman row", TCcittScheme::ModifiedHuffman, "00110101 11 11100 00" },
        // Another encoder's choice: horizontal mode to the line end where V0 would do.
        { "T.6 row of two horizontal pairs, the last ending at the line end", TCcittScheme::T6,
            "001 00110101 11 001 1110 0000110111" },
    };
    for (const auto& c : cases) {
        const auto data = Bits(c.bits);
        EXPECT_EQ(Decode(c.scheme, 8, 1, data), expect) << c.what;
    }
}

TEST(CcittDecoder, RowsEndEarlyAtEolOrDataEnd)
{
    // A 1D row cut by an EOL after "white 2, black 2": the rest takes the current colour (white).
    EXPECT_EQ(Decode(TCcittScheme::T4OneD, 8, 1, Bits("0111 11 000000000001")),
        std::vector<std::vector<uint8_t>> { RowFrom("..##....") });
    // The same after "white 2" only: the rest takes black.
    EXPECT_EQ(Decode(TCcittScheme::T4OneD, 8, 1, Bits("0111 000000000001")),
        std::vector<std::vector<uint8_t>> { RowFrom("..######") });
    // An EOL inside a 2D row ends it (after a horizontal pair the colour is white again) and stays for
    // the next row, whose tag bit makes it 1D.
    EXPECT_EQ(Decode(TCcittScheme::T4TwoD, 8, 2, Bits("000000000001 0 001 0111 11 000000000001 1 00110101 11 11100")),
        (std::vector<std::vector<uint8_t>> { RowFrom("..##...."), RowFrom("##......") }));
    // Data that ends in the middle of a row leaves the rest white, and the decoder reports the end.
    const auto data = Bits("001 0111 11");
    TCcittDecoder dec(data.data(), int64_t(data.size()), 64, 1);
    std::vector<uint8_t> row(8);
    dec.DecodeRow2D(row.data(), true);
    EXPECT_EQ(row[0], 0xCF);
    EXPECT_TRUE(dec.Exhausted());
}

TEST(CcittDecoder, UncompressedModeDrawsItsPixels)
{
    // 2D: enter uncompressed mode, "01" (white, black), "1" (black), "00000" (5 white), exit with no
    // white pixels and tag 0, then V0 to the end against the white reference.
    EXPECT_EQ(Decode(TCcittScheme::T6, 10, 1, Bits("0000001111 01 1 000001 00000010 1")),
        std::vector<std::vector<uint8_t>> { RowFrom(".##.......") });
}

TEST(CcittDecoder, GarbageNeverOverrunsTheRow)
{
    std::mt19937 rng(3);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> junk(size_t(std::uniform_int_distribution<>(0, 300)(rng)));
        for (auto& b : junk)
            b = uint8_t(rng());
        const int width = std::uniform_int_distribution<>(1, 100)(rng);
        for (TCcittScheme scheme : AllSchemes) {
            const auto rows = Decode(scheme, width, 8, junk);
            EXPECT_EQ(rows.size(), 8u);
        }
    }
}

} // namespace
} // namespace pixmill
