// Fax decoding judged by libtiff: random but valid T.4 and T.6 code streams, made by a small encoder of
// this file that picks its modes at random (pass, horizontal where vertical would do, all seven
// vertical offsets, runs over the whole width with make-up codes past 2560, rows ending exactly at the
// right edge, runs of length zero, fill bits, EOFB and RTC), are wrapped in TIFF files by libtiff and
// read by our TIFF reader and by libtiff; every pixel must agree. A G4 page from another encoder,
// whose rows open with empty runs, is read as libtiff reads it.

#include "imaging/codecs/tifccitt_p.h"
#include "testsupport.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <tiffio.h>
#include <vector>

namespace pixmill {
namespace {

using namespace ccitt;
using namespace test;
using Row = std::vector<uint8_t>; // one byte per pixel, 1 = black
// Where a row changes colour as coded, in order: an empty run is two changes at one place, and the
// next row finds b1 and b2 among them.
using Changes = std::vector<int>;

class TBitSink {
public:
    void Put(uint32_t bits, int length)
    {
        for (int i = length - 1; i >= 0; --i)
            PutBit((bits >> i) & 1);
    }
    void Put(TCode c) { Put(c.Bits, c.Length); }
    void PutBit(int bit)
    {
        if (Count % 8 == 0)
            Bytes.push_back(0);
        if (bit)
            Bytes.back() |= uint8_t(0x80 >> (Count % 8));
        ++Count;
    }
    void PadToByte()
    {
        while (Count % 8)
            PutBit(0);
    }
    std::vector<uint8_t> Bytes;
    int64_t Count = 0;
};

enum class TScheme { G3OneD, G3TwoD, G4 };

struct TCase {
    const char* Name;
    TScheme Scheme;
    int Width;
    int Rows;
    int RowsPerStrip;
    int FillOrder;
    bool AlignEol; // T4Options bit 2: fill bits so that every EOL ends on a byte boundary
};

class TFaxWriter {
public:
    TFaxWriter(const TCase& c, std::mt19937& rng)
        : C(c)
        , W(c.Width)
        , Rng(rng)
    {
    }

    // Codes rows [first, first + count) of a new strip and appends their pixels to image.
    std::vector<uint8_t> Strip(int count, std::vector<Row>& image)
    {
        TBitSink s;
        Changes ref;
        for (int r = 0; r < count; ++r) {
            Row cur(size_t(W), 0);
            Changes changes;
            if (C.Scheme == TScheme::G4) {
                Row2D(s, ref, cur, changes);
            } else {
                Eol(s);
                // A strip starts one-dimensional; after that any row may be either (K unbounded).
                const bool oneD = C.Scheme == TScheme::G3OneD || r == 0 || Chance(3);
                if (C.Scheme == TScheme::G3TwoD)
                    s.PutBit(oneD ? 1 : 0);
                if (oneD)
                    Row1D(s, cur, changes);
                else
                    Row2D(s, ref, cur, changes);
            }
            image.push_back(cur);
            ref = changes;
        }
        if (C.Scheme == TScheme::G4) {
            if (!Chance(4)) { // EOFB is optional at the end of a strip
                s.Put(EolCode);
                s.Put(EolCode);
            }
        } else if (Chance(2)) { // RTC: six EOLs (with the tag bit in 2D)
            for (int i = 0; i < 6; ++i) {
                Eol(s);
                if (C.Scheme == TScheme::G3TwoD)
                    s.PutBit(1);
            }
        }
        s.PadToByte();
        return s.Bytes;
    }

private:
    bool Chance(int oneIn) { return std::uniform_int_distribution<int>(0, oneIn - 1)(Rng) == 0; }
    int Between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(Rng); }

    // A length in [lo, hi] that is often at an end, short or long enough for make-up codes.
    int Pick(int lo, int hi)
    {
        switch (Between(0, 5)) {
        case 0: return hi;
        case 1: return lo;
        case 2: return std::min(hi, lo + Between(0, 8));
        case 3: return std::max(lo, hi - Between(0, 3));
        case 4: return std::min(hi, lo + 2560 + Between(-70, 70));
        default: return Between(lo, hi);
        }
    }

    void Eol(TBitSink& s)
    {
        if (C.AlignEol) {
            while ((s.Count + 12) % 8)
                s.PutBit(0);
        } else if (Chance(4)) {
            for (int n = Between(1, 20); n > 0; --n) // fill bits are allowed before any EOL
                s.PutBit(0);
        }
        s.Put(EolCode);
    }

    void PutRun(TBitSink& s, int run, int color)
    {
        while (run >= 2560 + 64) {
            s.Put(ExtendedMakeUp[12]);
            run -= 2560;
        }
        if (run >= 64) {
            const int m = run / 64 * 64;
            s.Put(m >= 1792 ? ExtendedMakeUp[(m - 1792) / 64] : MakeUp[color][m / 64 - 1]);
            run -= m;
        }
        s.Put(Terminating[color][run]);
    }

    void Row1D(TBitSink& s, Row& cur, Changes& changes)
    {
        int x = 0, color = 0;
        do {
            const int end = Pick(x == 0 && color == 0 ? 0 : Chance(8) ? x : x + 1, W);
            std::fill(cur.begin() + x, cur.begin() + end, uint8_t(color));
            PutRun(s, end - x, color);
            changes.push_back(end);
            x = end;
            color ^= 1;
        } while (x < W);
    }

    // Modes chosen at random among those that are valid for a0, b1 and b2, the coded row built from
    // them: the next changing element a1 never lies beyond b2 (else pass mode comes first). b1 is
    // followed along the reference changes as libtiff follows it: a pass code steps to the change
    // after b2, and once the row has coded a change b1 moves on by pairs while it is not beyond a0.
    void Row2D(TBitSink& s, const Changes& ref, Row& cur, Changes& changes)
    {
        const auto at = [&](int i) { return i < 0 ? 0 : i < int(ref.size()) ? ref[size_t(i)] : W; };
        int a0 = -1, color = 0, k = 0;
        bool changed = false;
        while (a0 < W) {
            if (changed)
                while (at(k) <= a0 && at(k) < W)
                    k += 2;
            const int b1 = at(k);
            const int b2 = at(k + 1);
            const int x0 = std::max(a0, 0);
            const int lo = a0 < 0 || Chance(6) ? x0 : a0 + 1; // the smallest a1: sometimes an empty run
            const int hi = std::min(b2, W);
            std::vector<int> verticals;
            for (int d = -3; d <= 3; ++d)
                if (b1 + d >= lo && b1 + d <= hi)
                    verticals.push_back(d);
            const int pick = Between(0, 9);
            if (b2 < W && pick < 2) {
                s.Put(PassCode);
                std::fill(cur.begin() + x0, cur.begin() + b2, uint8_t(color));
                a0 = b2;
                k += 2;
            } else if (!verticals.empty() && pick < 7) {
                const int d = verticals[size_t(Between(0, int(verticals.size()) - 1))];
                s.Put(VerticalCodes[d + 3]);
                std::fill(cur.begin() + x0, cur.begin() + (b1 + d), uint8_t(color));
                a0 = b1 + d;
                changes.push_back(a0);
                color ^= 1;
                k += d < 0 ? -1 : 1;
                changed = true;
            } else {
                const int a1 = Pick(lo, hi);
                const int a2 = a1 == W ? W : Pick(lo == x0 ? a1 : a1 + 1, W);
                s.Put(HorizontalCode);
                PutRun(s, a1 - x0, color);
                PutRun(s, a2 - a1, color ^ 1);
                std::fill(cur.begin() + x0, cur.begin() + a1, uint8_t(color));
                std::fill(cur.begin() + a1, cur.begin() + a2, uint8_t(color ^ 1));
                changes.insert(changes.end(), { a1, a2 });
                a0 = a2;
                changed = true;
            }
        }
    }

    const TCase& C;
    const int W;
    std::mt19937& Rng;
};

struct TTiffQuiet {
    TTiffQuiet()
        : Error(TIFFSetErrorHandler(nullptr))
        , Warning(TIFFSetWarningHandler(nullptr))
    {
    }
    ~TTiffQuiet()
    {
        TIFFSetErrorHandler(Error);
        TIFFSetWarningHandler(Warning);
    }
    TIFFErrorHandler Error, Warning;
};

// libtiff's decode of every row of a min-is-white bilevel file (1 = black), or an empty list when
// libtiff could not read a row.
std::vector<Row> ReadWithLibtiff(const std::string& path)
{
    TIFF* in = TIFFOpen(path.c_str(), "r");
    if (!in)
        return {};
    uint32_t width = 0, height = 0;
    TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(in, TIFFTAG_IMAGELENGTH, &height);
    std::vector<Row> rows;
    std::vector<uint8_t> line(size_t(TIFFScanlineSize(in)));
    for (uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(in, line.data(), y) < 0) {
            rows.clear();
            break;
        }
        Row row(width);
        for (uint32_t x = 0; x < width; ++x)
            row[x] = (line[x / 8] >> (7 - x % 8)) & 1;
        rows.push_back(row);
    }
    TIFFClose(in);
    return rows;
}

// Writes the strips as they are; returns libtiff's decode of every row. A single strip may declare
// the TIFF default of 2^32 - 1 rows.
std::vector<Row> WriteAndReadWithLibtiff(
    const std::string& path, const TCase& c, const std::vector<std::vector<uint8_t>>& strips, bool defaultRowsPerStrip)
{
    TIFF* out = TIFFOpen(path.c_str(), "w");
    if (!out)
        return {};
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, uint32_t(c.Width));
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, uint32_t(c.Rows));
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(out, TIFFTAG_COMPRESSION, c.Scheme == TScheme::G4 ? COMPRESSION_CCITTFAX4 : COMPRESSION_CCITTFAX3);
    if (c.Scheme != TScheme::G4)
        TIFFSetField(out, TIFFTAG_GROUP3OPTIONS,
            uint32_t((c.Scheme == TScheme::G3TwoD ? GROUP3OPT_2DENCODING : 0) | (c.AlignEol ? GROUP3OPT_FILLBITS : 0)));
    TIFFSetField(out, TIFFTAG_FILLORDER, c.FillOrder == 2 ? FILLORDER_LSB2MSB : FILLORDER_MSB2LSB);
    TIFFSetField(
        out, TIFFTAG_ROWSPERSTRIP, defaultRowsPerStrip && strips.size() == 1 ? UINT32_MAX : uint32_t(c.RowsPerStrip));
    for (size_t i = 0; i < strips.size(); ++i) {
        std::vector<uint8_t> data = strips[i];
        if (c.FillOrder == 2)
            TIFFReverseBits(data.data(), tmsize_t(data.size()));
        TIFFWriteRawStrip(out, uint32_t(i), data.data(), tmsize_t(data.size()));
    }
    TIFFClose(out);
    return ReadWithLibtiff(path);
}

// The first pixel where the three pictures part, as text; empty when they agree.
std::string FirstDifference(const std::vector<Row>& made, const std::vector<Row>& libtiff, TIEBitmap& ours)
{
    for (size_t y = 0; y < made.size(); ++y)
        for (size_t x = 0; x < made[y].size(); ++x) {
            const int oursBlack = RgbAt(ours, int(x), int(y)).r == 0 ? 1 : 0;
            if (made[y][x] != libtiff[y][x] || made[y][x] != oursBlack)
                return "row " + std::to_string(y) + ", x " + std::to_string(x) + ": coded " + std::to_string(made[y][x])
                    + ", libtiff " + std::to_string(libtiff[y][x]) + ", ours " + std::to_string(oursBlack);
        }
    return {};
}

class CcittPeerTest : public ::testing::TestWithParam<TCase> { };

TEST_P(CcittPeerTest, RandomModeStreamsDecodeAsLibtiffDecodesThem)
{
    const TCase& c = GetParam();
    const std::string path = ::testing::TempDir() + "/ccittpeer_" + c.Name + ".tif";
    TTiffQuiet quiet;
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed * 7919 + uint32_t(c.Width));
        TFaxWriter writer(c, rng);
        std::vector<Row> made;
        std::vector<std::vector<uint8_t>> strips;
        for (int y = 0; y < c.Rows; y += c.RowsPerStrip)
            strips.push_back(writer.Strip(std::min(c.RowsPerStrip, c.Rows - y), made));

        const std::vector<Row> libtiff = WriteAndReadWithLibtiff(path, c, strips, seed % 2 == 0);
        ASSERT_EQ(libtiff.size(), made.size()) << "libtiff did not read the stream back";
        TIEBitmap ours;
        ASSERT_TRUE(LoadRgb(path, ours));
        ASSERT_EQ(ours.Width(), c.Width);
        ASSERT_EQ(ours.Height(), c.Rows);
        EXPECT_EQ(FirstDifference(made, libtiff, ours), "");
    }
    std::remove(path.c_str());
}

// A G4 page (2453 x 3369) from a commercial toolkit: some rows open with a horizontal code of two empty
// runs, and the next row's pass code ends on them, so its b1 is an empty run at a0. Read as changes
// of the pixels, the page turned to streaks from row 235.
TEST(CcittPeerFiles, ForeignG4PageDecodesAsLibtiffDecodesIt)
{
    const std::string path = (std::filesystem::path(__FILE__).parent_path() / "data" / "testfax4.tiff").string();
    TTiffQuiet quiet;
    const std::vector<Row> libtiff = ReadWithLibtiff(path);
    ASSERT_EQ(libtiff.size(), 3369u);
    TIEBitmap ours;
    ASSERT_TRUE(LoadRgb(path, ours));
    ASSERT_EQ(ours.Width(), 2453);
    ASSERT_EQ(ours.Height(), 3369);
    EXPECT_EQ(FirstDifference(libtiff, libtiff, ours), "");
}

// Widths: one pixel, a byte less one, the fax line (1728) plus one, exactly 2560 (the largest make-up
// code), and an A4 page at 600 dpi, whose runs need several make-up codes.
INSTANTIATE_TEST_SUITE_P(Schemes, CcittPeerTest,
    ::testing::Values(TCase { "g4_1", TScheme::G4, 1, 9, 9, 1, false },
        TCase { "g4_7", TScheme::G4, 7, 20, 20, 1, false }, TCase { "g4_1729", TScheme::G4, 1729, 40, 40, 1, false },
        TCase { "g4_2560_strips", TScheme::G4, 2560, 30, 8, 1, false },
        TCase { "g4_4961_lsb", TScheme::G4, 4961, 24, 24, 2, false },
        TCase { "g3_2d_1", TScheme::G3TwoD, 1, 9, 9, 1, false },
        TCase { "g3_2d_1729", TScheme::G3TwoD, 1729, 40, 40, 1, false },
        TCase { "g3_2d_2560_aligned", TScheme::G3TwoD, 2560, 30, 30, 1, true },
        TCase { "g3_2d_4961_strips_lsb", TScheme::G3TwoD, 4961, 24, 5, 2, true },
        TCase { "g3_1d_7", TScheme::G3OneD, 7, 20, 20, 1, false },
        TCase { "g3_1d_4961_aligned", TScheme::G3OneD, 4961, 20, 7, 1, true }),
    [](const ::testing::TestParamInfo<TCase>& info) { return std::string(info.param.Name); });

} // namespace
} // namespace pixmill
