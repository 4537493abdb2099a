#include "tifccitt.h"
#include "tifccitt_p.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

namespace pixmill {

using namespace ccitt;

namespace {

constexpr std::array<uint8_t, 256> MakeBitReverse()
{
    std::array<uint8_t, 256> t {};
    for (int i = 0; i < 256; ++i) {
        int r = 0;
        for (int b = 0; b < 8; ++b)
            if (i & (1 << b))
                r |= 0x80 >> b;
        t[size_t(i)] = static_cast<uint8_t>(r);
    }
    return t;
}
constexpr std::array<uint8_t, 256> BitReverse = MakeBitReverse();

inline int LeadingZeros(uint32_t w)
{
    return w ? __builtin_clz(w) : 32;
}

} // namespace

void ReverseBitOrder(uint8_t* data, int64_t size)
{
    for (int64_t i = 0; i < size; ++i)
        data[i] = BitReverse[data[i]];
}

TCcittDecoder::TCcittDecoder(const uint8_t* data, int64_t size, int width, int fillOrder)
    : Data(data)
    , Size(std::max<int64_t>(size, 0))
    , TotalBits(Size * 8)
    , Width(std::max(width, 0))
    , Cur(size_t(Width + 7) / 8 + 1, 0)
    , RefChanges(3, Width)
{
    if (fillOrder == 2 && Size > 0) {
        // Reversing the strip once keeps the bit reader simple and fast.
        Reversed.assign(data, data + Size);
        ReverseBitOrder(Reversed.data(), Size);
        Data = Reversed.data();
    }
}

uint32_t TCcittDecoder::Peek32() const
{
    // Bits beyond the strip read as 0; callers stop at TotalBits.
    const int64_t byte = Pos >> 3;
    uint64_t v = 0;
    if (byte + 8 <= Size) {
        std::memcpy(&v, Data + byte, 8);
        v = __builtin_bswap64(v);
    } else {
        for (int64_t i = 0; i < 8; ++i)
            v = (v << 8) | (byte + i < Size ? Data[byte + i] : 0);
    }
    return static_cast<uint32_t>((v << (Pos & 7)) >> 32);
}

void TCcittDecoder::Paint(int from, int to, int color)
{
    if (color)
        SetBits(Cur.data(), std::clamp(from, 0, Width), std::clamp(to, 0, Width));
}

void TCcittDecoder::Mark(int x)
{
    x = std::clamp(x, 0, Width);
    // Only a hostile stream codes more than two changes a pixel; past that its empty runs merge, so
    // the list stays within the row's size.
    if (Changes.size() > 2 * size_t(Width) + 8 && Changes.back() == x)
        Changes.pop_back();
    else
        Changes.push_back(x);
}

void TCcittDecoder::SetColor(int x, int color)
{
    // Pixels given one by one (uncompressed mode, white after the data ended) make no empty runs.
    if ((Changes.size() & 1) == size_t(color))
        return;
    x = std::clamp(x, 0, Width);
    if (!Changes.empty() && Changes.back() == x)
        Changes.pop_back();
    else
        Changes.push_back(x);
}

void TCcittDecoder::Emit(uint8_t* out)
{
    const size_t n = size_t(Width + 7) / 8;
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(~Cur[i]);
}

int TCcittDecoder::ReadRun(int color)
{
    const TRunEntry* table = RunTable(color);
    int64_t run = 0;
    while (Pos < TotalBits) {
        const TRunEntry e = table[Peek32() >> (32 - RunLookupBits)];
        if (e.Run < 0)
            return -1;
        Pos += e.Length;
        run = std::min<int64_t>(run + e.Run, INT_MAX / 2);
        if (e.Run < 64)
            return static_cast<int>(run);
    }
    return -1;
}

int TCcittDecoder::Uncompressed(int x, int& color)
{
    // Codewords: 0..4 white pixels then a black one; five white pixels; or the exit, 0..4 white
    // pixels and a tag bit giving the colour of the next run.
    while (Pos < TotalBits) {
        const int z = LeadingZeros(Peek32());
        if (z <= 4) {
            if (z > 0)
                SetColor(x, 0);
            SetColor(x + z, 1);
            Paint(x + z, x + z + 1, 1);
            x = std::min(x + z + 1, Width);
            Pos += z + 1;
        } else if (z == 5) {
            SetColor(x, 0);
            x = std::min(x + 5, Width);
            Pos += 6;
        } else if (z <= 10) {
            if (z > 6)
                SetColor(x, 0);
            x = std::min(x + z - 6, Width);
            Pos += z + 1;
            color = static_cast<int>(Peek32() >> 31);
            Pos += 1;
            SetColor(x, color);
            return x;
        } else {
            return x; // an EOL or garbage ends the mode
        }
    }
    return x;
}

void TCcittDecoder::Decode1DFrom(int x, int color)
{
    const TRunEntry* tables[2] = { RunTable(0), RunTable(1) };
    int64_t makeUp = 0;
    bool atStart = x == 0 && color == 0;
    while (x < Width) {
        if (Pos >= TotalBits) {
            SetColor(x, 0); // the data ended: the rest stays white
            return;
        }
        const uint32_t w = Peek32();
        const int z = LeadingZeros(w);
        if (z >= 11) {
            if (z == 32) {
                Pos += 21; // inside a long stretch of fill bits; at least 11 zeros remain ahead
                continue;
            }
            Pos += z + 1; // EOL, with any fill bits before it
            if (atStart)
                continue;
            Paint(x, Width, color);
            return;
        }
        if (z >= 8) {
            if (z == 8 && ((w >> 20) & 7) == 7) { // 000000001111 enters uncompressed mode
                Pos += 12;
                x = Uncompressed(x, color);
                makeUp = 0;
            } else {
                Pos += z + 1; // 0...01 of 9 to 11 bits is no code
            }
            atStart = false;
            continue;
        }
        const TRunEntry e = tables[color][w >> (32 - RunLookupBits)];
        if (e.Run < 0) {
            Pos += 1;
            continue;
        }
        Pos += e.Length;
        atStart = false;
        if (e.Run >= 64) {
            makeUp = std::min<int64_t>(makeUp + e.Run, INT_MAX / 2);
            continue;
        }
        const int end = static_cast<int>(std::min<int64_t>(x + makeUp + e.Run, Width));
        Paint(x, end, color);
        Mark(end);
        x = end;
        makeUp = 0;
        color ^= 1;
    }
}

void TCcittDecoder::DecodeHuffmanRow(uint8_t* out)
{
    std::fill(Cur.begin(), Cur.end(), uint8_t(0));
    Changes.clear();
    Decode1DFrom(0, 0);
    Pos = (Pos + 7) & ~int64_t(7);
    Emit(out);
}

void TCcittDecoder::DecodeRow1D(uint8_t* out)
{
    std::fill(Cur.begin(), Cur.end(), uint8_t(0));
    Changes.clear();
    Decode1DFrom(0, 0);
    Emit(out);
}

void TCcittDecoder::DecodeRow2D(uint8_t* out, bool t6)
{
    std::fill(Cur.begin(), Cur.end(), uint8_t(0));
    Changes.clear();
    int a0 = -1, color = 0;
    size_t cursor = 0;
    bool atStart = true;
    // Until the row codes a change, pass codes step b1 along the reference list without comparing it
    // with a0, as libtiff does: a pass may then end on an empty run whose b1 equals a0.
    bool changed = false;
    size_t lead = 0;
    while (a0 < Width) {
        if (Pos >= TotalBits) {
            SetColor(a0, 0); // the data ended: the rest stays white
            break;
        }
        const uint32_t w = Peek32();
        const int z = LeadingZeros(w);
        if (z >= 11) {
            if (z == 32) {
                Pos += 21;
                continue;
            }
            if (!atStart) {
                // An EOL inside a row ends it; the EOL belongs to the next row.
                Paint(std::max(a0, 0), Width, color);
                break;
            }
            Pos += z + 1;
            if (t6) {
                Pos = TotalBits; // EOFB: nothing follows
                break;
            }
            const bool oneD = (Peek32() >> 31) != 0;
            Pos += 1;
            if (oneD) {
                Decode1DFrom(0, 0);
                break;
            }
            continue;
        }
        atStart = false;
        const int x0 = std::max(a0, 0);
        int b1, b2;
        if (changed) {
            FindB1B2(RefChanges, a0, color, cursor, b1, b2);
        } else {
            b1 = RefChanges[lead];
            b2 = RefChanges[lead + 1];
        }
        int vertical = INT_MIN;
        switch (z) {
        case 0:
            Pos += 1;
            vertical = 0;
            break;
        case 1:
            Pos += 3;
            vertical = (w >> 29) & 1 ? 1 : -1;
            break;
        case 2: {
            Pos += 3;
            const int r1 = std::max(ReadRun(color), 0);
            const int r2 = std::max(ReadRun(color ^ 1), 0);
            const int a1 = std::min(x0 + r1, Width);
            const int a2 = std::min(a1 + r2, Width);
            Paint(x0, a1, color);
            Paint(a1, a2, color ^ 1);
            Mark(a1);
            Mark(a2);
            a0 = a2;
            changed = true;
            break;
        }
        case 3:
            Pos += 4;
            Paint(x0, b2, color);
            a0 = b2;
            lead += 2;
            break;
        case 4:
            Pos += 6;
            vertical = (w >> 26) & 1 ? 2 : -2;
            break;
        case 5:
            Pos += 7;
            vertical = (w >> 25) & 1 ? 3 : -3;
            break;
        default:
            // 0000001111 (and the one-dimensional 000000001111) enter uncompressed mode; any other
            // pattern is no code.
            if ((z == 6 && ((w >> 22) & 7) == 7) || (z == 8 && ((w >> 20) & 7) == 7)) {
                Pos += z == 6 ? 10 : 12;
                a0 = Uncompressed(x0, color);
                changed = true;
            } else {
                Pos += 12;
            }
            break;
        }
        if (vertical != INT_MIN) {
            const int a1 = std::clamp(b1 + vertical, x0, Width);
            Paint(x0, a1, color);
            Mark(a1);
            a0 = a1;
            color ^= 1;
            changed = true;
        }
    }
    RefChanges.swap(Changes);
    RefChanges.insert(RefChanges.end(), { Width, Width, Width });
    Emit(out);
}

} // namespace pixmill
