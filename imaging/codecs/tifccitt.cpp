/*
 * Builds the T.4 run-code tables and the row-scanning helpers that the decoder also uses, and
 * implements the strip encoder. EncodeRow points Out at the caller's vector, codes the row for its
 * scheme into the bit accumulator through PutRun and PutBits, then flushes the complete bytes.
 * PutBits can also spill bytes part-way through a row, through Out. For the two-dimensional
 * schemes, each coded row's change list becomes RefChanges, the reference for the next row. Finish
 * appends the trailer, pads to a byte and resets the state, so Out is only set during an EncodeRow
 * or Finish call.
 */
#include "tifccitt.h"

#include "tifccitt_p.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace pixmill {
namespace ccitt {

// T.4 Table 2: terminating codes, white then black.
const TCode Terminating[2][64]
    = { { { 0b00110101, 8 }, { 0b000111, 6 }, { 0b0111, 4 }, { 0b1000, 4 }, { 0b1011, 4 }, { 0b1100, 4 }, { 0b1110, 4 },
            { 0b1111, 4 }, { 0b10011, 5 }, { 0b10100, 5 }, { 0b00111, 5 }, { 0b01000, 5 }, { 0b001000, 6 },
            { 0b000011, 6 }, { 0b110100, 6 }, { 0b110101, 6 }, { 0b101010, 6 }, { 0b101011, 6 }, { 0b0100111, 7 },
            { 0b0001100, 7 }, { 0b0001000, 7 }, { 0b0010111, 7 }, { 0b0000011, 7 }, { 0b0000100, 7 }, { 0b0101000, 7 },
            { 0b0101011, 7 }, { 0b0010011, 7 }, { 0b0100100, 7 }, { 0b0011000, 7 }, { 0b00000010, 8 },
            { 0b00000011, 8 }, { 0b00011010, 8 }, { 0b00011011, 8 }, { 0b00010010, 8 }, { 0b00010011, 8 },
            { 0b00010100, 8 }, { 0b00010101, 8 }, { 0b00010110, 8 }, { 0b00010111, 8 }, { 0b00101000, 8 },
            { 0b00101001, 8 }, { 0b00101010, 8 }, { 0b00101011, 8 }, { 0b00101100, 8 }, { 0b00101101, 8 },
            { 0b00000100, 8 }, { 0b00000101, 8 }, { 0b00001010, 8 }, { 0b00001011, 8 }, { 0b01010010, 8 },
            { 0b01010011, 8 }, { 0b01010100, 8 }, { 0b01010101, 8 }, { 0b00100100, 8 }, { 0b00100101, 8 },
            { 0b01011000, 8 }, { 0b01011001, 8 }, { 0b01011010, 8 }, { 0b01011011, 8 }, { 0b01001010, 8 },
            { 0b01001011, 8 }, { 0b00110010, 8 }, { 0b00110011, 8 }, { 0b00110100, 8 } },
          { { 0b0000110111, 10 }, { 0b010, 3 }, { 0b11, 2 }, { 0b10, 2 }, { 0b011, 3 }, { 0b0011, 4 }, { 0b0010, 4 },
              { 0b00011, 5 }, { 0b000101, 6 }, { 0b000100, 6 }, { 0b0000100, 7 }, { 0b0000101, 7 }, { 0b0000111, 7 },
              { 0b00000100, 8 }, { 0b00000111, 8 }, { 0b000011000, 9 }, { 0b0000010111, 10 }, { 0b0000011000, 10 },
              { 0b0000001000, 10 }, { 0b00001100111, 11 }, { 0b00001101000, 11 }, { 0b00001101100, 11 },
              { 0b00000110111, 11 }, { 0b00000101000, 11 }, { 0b00000010111, 11 }, { 0b00000011000, 11 },
              { 0b000011001010, 12 }, { 0b000011001011, 12 }, { 0b000011001100, 12 }, { 0b000011001101, 12 },
              { 0b000001101000, 12 }, { 0b000001101001, 12 }, { 0b000001101010, 12 }, { 0b000001101011, 12 },
              { 0b000011010010, 12 }, { 0b000011010011, 12 }, { 0b000011010100, 12 }, { 0b000011010101, 12 },
              { 0b000011010110, 12 }, { 0b000011010111, 12 }, { 0b000001101100, 12 }, { 0b000001101101, 12 },
              { 0b000011011010, 12 }, { 0b000011011011, 12 }, { 0b000001010100, 12 }, { 0b000001010101, 12 },
              { 0b000001010110, 12 }, { 0b000001010111, 12 }, { 0b000001100100, 12 }, { 0b000001100101, 12 },
              { 0b000001010010, 12 }, { 0b000001010011, 12 }, { 0b000000100100, 12 }, { 0b000000110111, 12 },
              { 0b000000111000, 12 }, { 0b000000100111, 12 }, { 0b000000101000, 12 }, { 0b000001011000, 12 },
              { 0b000001011001, 12 }, { 0b000000101011, 12 }, { 0b000000101100, 12 }, { 0b000001011010, 12 },
              { 0b000001100110, 12 }, { 0b000001100111, 12 } } };

// T.4 Table 3: make-up codes 64..1728, white then black.
const TCode MakeUp[2][27]
    = { { { 0b11011, 5 }, { 0b10010, 5 }, { 0b010111, 6 }, { 0b0110111, 7 }, { 0b00110110, 8 }, { 0b00110111, 8 },
            { 0b01100100, 8 }, { 0b01100101, 8 }, { 0b01101000, 8 }, { 0b01100111, 8 }, { 0b011001100, 9 },
            { 0b011001101, 9 }, { 0b011010010, 9 }, { 0b011010011, 9 }, { 0b011010100, 9 }, { 0b011010101, 9 },
            { 0b011010110, 9 }, { 0b011010111, 9 }, { 0b011011000, 9 }, { 0b011011001, 9 }, { 0b011011010, 9 },
            { 0b011011011, 9 }, { 0b010011000, 9 }, { 0b010011001, 9 }, { 0b010011010, 9 }, { 0b011000, 6 },
            { 0b010011011, 9 } },
          { { 0b0000001111, 10 }, { 0b000011001000, 12 }, { 0b000011001001, 12 }, { 0b000001011011, 12 },
              { 0b000000110011, 12 }, { 0b000000110100, 12 }, { 0b000000110101, 12 }, { 0b0000001101100, 13 },
              { 0b0000001101101, 13 }, { 0b0000001001010, 13 }, { 0b0000001001011, 13 }, { 0b0000001001100, 13 },
              { 0b0000001001101, 13 }, { 0b0000001110010, 13 }, { 0b0000001110011, 13 }, { 0b0000001110100, 13 },
              { 0b0000001110101, 13 }, { 0b0000001110110, 13 }, { 0b0000001110111, 13 }, { 0b0000001010010, 13 },
              { 0b0000001010011, 13 }, { 0b0000001010100, 13 }, { 0b0000001010101, 13 }, { 0b0000001011010, 13 },
              { 0b0000001011011, 13 }, { 0b0000001100100, 13 }, { 0b0000001100101, 13 } } };

// Make-up codes 1792..2560, the same for both colours.
const TCode ExtendedMakeUp[13] = { { 0b00000001000, 11 }, { 0b00000001100, 11 }, { 0b00000001101, 11 },
    { 0b000000010010, 12 }, { 0b000000010011, 12 }, { 0b000000010100, 12 }, { 0b000000010101, 12 },
    { 0b000000010110, 12 }, { 0b000000010111, 12 }, { 0b000000011100, 12 }, { 0b000000011101, 12 },
    { 0b000000011110, 12 }, { 0b000000011111, 12 } };

namespace {

using TRunLookup = std::array<TRunEntry, size_t(1) << RunLookupBits>;

// Fills every 13-bit lookup index that begins with the code, because the bits after it belong to
// the next code. Example: the 4-bit code 0b0111 leaves 9 free bits, so entries 7 << 9 = 3584
// through 4095 all get its run and length.
void AddCode(TRunLookup& table, TCode code, int run)
{
    const int free = RunLookupBits - code.Length;
    const int first = code.Bits << free;
    for (int i = 0; i < (1 << free); ++i)
        table[size_t(first + i)] = TRunEntry { static_cast<int16_t>(run), code.Length };
}

// Entries that no code starts with keep run -1, and so does the EOL, which is not added. The codes
// of one colour form a prefix code, so no two AddCode calls write the same entry.
TRunLookup BuildRunTable(int color)
{
    TRunLookup table;
    table.fill(TRunEntry { -1, 0 });
    for (int run = 0; run < 64; ++run)
        AddCode(table, Terminating[color][run], run);
    for (int i = 0; i < 27; ++i)
        AddCode(table, MakeUp[color][i], (i + 1) * 64);
    for (int i = 0; i < 13; ++i)
        AddCode(table, ExtendedMakeUp[i], 1792 + i * 64);
    return table;
}

} // namespace

// Colour 0 gives the white table and any nonzero value the black one; each has 8192 entries
// indexed by the next 13 bits.
const TRunEntry* RunTable(int color)
{
    // Built once; the codes never change, so every thread may share them.
    static const TRunLookup white = BuildRunTable(0);
    static const TRunLookup black = BuildRunTable(1);
    return color ? black.data() : white.data();
}

// The XOR with skip turns pixels of the given colour into 0 bits, so the first set bit is the
// first pixel of the other colour. A negative x, such as a0 = -1, starts the search at pixel 0.
int FindDiff(const uint8_t* row, int x, int width, int color)
{
    if (x < 0)
        x = 0;
    if (x >= width)
        return width;
    const uint8_t skip = color ? 0xFF : 0x00; // a byte that holds no change
    int byte = x >> 3;
    // Bits of the first byte from x on, made to look like the other colour where it differs.
    uint8_t bits = static_cast<uint8_t>((row[byte] ^ skip) & (0xFF >> (x & 7)));
    const int lastByte = (width - 1) >> 3;
    while (bits == 0) {
        if (++byte > lastByte)
            return width;
        bits = static_cast<uint8_t>(row[byte] ^ skip);
    }
    // __builtin_clz counts over 32 bits, and 24 of them lie above the byte. Example: bits 0x20
    // gives 26, which is offset 2.
    const int pos = byte * 8 + (__builtin_clz(bits) - 24);
    // Padding bits after width in the last byte can read as a change; this caps the result at
    // width.
    return std::min(pos, width);
}

// Colours alternate from white. The three width entries let FindB1B2 read changes[k + 1] past the
// last real change, so an all-white row gives {width, width, width}.
void ListChanges(const uint8_t* row, int width, std::vector<int>& changes)
{
    changes.clear();
    int x = 0, color = 0;
    while ((x = FindDiff(row, x, width, color)) < width) {
        changes.push_back(x);
        color ^= 1;
    }
    changes.insert(changes.end(), { width, width, width });
}

// ORs the bits in and clears nothing. Example: from 3 to 13 gives headMask 0x1F on byte 0 and
// tailMask 0xFF << 3 = 0xF8 on byte 1, which covers bits 3..12.
void SetBits(uint8_t* row, int from, int to)
{
    if (from >= to)
        return;
    int firstByte = from >> 3;
    const int lastByte = (to - 1) >> 3;
    const uint8_t headMask = static_cast<uint8_t>(0xFF >> (from & 7));
    const uint8_t tailMask = static_cast<uint8_t>(0xFF << (7 - ((to - 1) & 7)));
    if (firstByte == lastByte) {
        row[firstByte] |= headMask & tailMask;
        return;
    }
    row[firstByte++] |= headMask;
    // Only the whole bytes strictly between the first and last are filled here.
    if (lastByte > firstByte)
        std::memset(row + firstByte, 0xFF, size_t(lastByte - firstByte));
    row[lastByte] |= tailMask;
}

} // namespace ccitt

using namespace ccitt;

// RefChanges(3, Width) relies on Width being declared before RefChanges. It starts as the change
// list of an all-white row, which is the reference for a strip's first two-dimensional row.
TCcittEncoder::TCcittEncoder(TCcittScheme scheme, int width)
    : Scheme(scheme)
    , Width(std::max(width, 0))
    , RefChanges(3, Width)
{
}

void TCcittEncoder::PutBits(uint32_t code, int length)
{
    // The mask keeps stray high bits of code out of the accumulator. Callers pass lengths below
    // 32.
    Acc = (Acc << length) | (code & ((uint32_t(1) << length) - 1));
    AccBits += length;
    // Codes are at most 13 bits: spilling at 32 keeps the 64-bit accumulator from overflowing.
    if (AccBits >= 32)
        FlushBytes(*Out);
}

// Runs over 2560 repeat the 2560 make-up code, and every run ends with a terminating code, even
// code 0. Example: 3000 gives ExtendedMakeUp[12] for 2560, then MakeUp[5] for 384 of the remaining
// 440, then terminating code 56.
void TCcittEncoder::PutRun(int run, int color)
{
    while (run >= 64) {
        const int chunk = std::min(run, 2560) / 64 * 64;
        const TCode c = chunk <= 1728 ? MakeUp[color][chunk / 64 - 1] : ExtendedMakeUp[(chunk - 1792) / 64];
        PutBits(c.Bits, c.Length);
        run -= chunk;
    }
    PutBits(Terminating[color][run].Bits, Terminating[color][run].Length);
}

// Bytes come from the top of the pending bits; the mask then keeps only the AccBits bits still
// pending.
void TCcittEncoder::FlushBytes(std::vector<uint8_t>& out)
{
    while (AccBits >= 8) {
        AccBits -= 8;
        out.push_back(static_cast<uint8_t>(Acc >> AccBits));
    }
    Acc &= (uint64_t(1) << AccBits) - 1;
}

// Zero bits up to the byte boundary: with 13 pending bits, 3 zeros are added.
void TCcittEncoder::PadToByte()
{
    if (AccBits & 7)
        PutBits(0, 8 - (AccBits & 7));
}

// Coding starts with white, so a row whose first pixel is black begins with a white run of length
// 0. A width of 0 codes nothing.
void TCcittEncoder::PutRow1D(const uint8_t* row)
{
    int x = 0, color = 0;
    while (x < Width) {
        const int next = FindDiff(row, x, Width, color);
        PutRun(next - x, color);
        x = next;
        color ^= 1;
    }
}

void TCcittEncoder::PutRow2D(const uint8_t* row)
{
    // a0 = -1 is the imaginary white pixel before the row. cursor only moves forward because a0
    // never decreases.
    int a0 = -1, color = 0;
    size_t cursor = 0;
    while (a0 < Width) {
        const int a1 = FindDiff(row, a0 + 1, Width, color);
        int b1, b2;
        FindB1B2(RefChanges, a0, color, cursor, b1, b2);
        // Pass mode: b2 lies left of a1, so a0 jumps to b2 and the colour stays the same.
        if (b2 < a1) {
            PutBits(PassCode.Bits, PassCode.Length);
            a0 = b2;
        } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
            const TCode c = VerticalCodes[a1 - b1 + 3];
            PutBits(c.Bits, c.Length);
            a0 = a1;
            color ^= 1;
        } else {
            // a2 is the next change after a1, counted in the opposite colour.
            const int a2 = FindDiff(row, a1, Width, color ^ 1);
            PutBits(HorizontalCode.Bits, HorizontalCode.Length);
            // The first run counts from pixel 0 when a0 is still -1.
            PutRun(a1 - std::max(a0, 0), color);
            PutRun(a2 - a1, color ^ 1);
            a0 = a2;
        }
    }
}

void TCcittEncoder::EncodeRow(const uint8_t* row, std::vector<uint8_t>& out)
{
    Out = &out;
    switch (Scheme) {
    case TCcittScheme::ModifiedHuffman:
        PutRow1D(row);
        PadToByte();
        break;
    case TCcittScheme::T4OneD:
        // T.4 puts an EOL before every row; readers such as libtiff resynchronise on it.
        PutBits(EolCode.Bits, EolCode.Length);
        PutRow1D(row);
        break;
    case TCcittScheme::T4TwoD:
        PutBits(EolCode.Bits, EolCode.Length);
        // Tag bit 1 marks a one-dimensional row and 0 a two-dimensional one. A strip's first row
        // has no reference and is always coded 1D.
        PutBits(HasReference ? 0 : 1, 1);
        if (HasReference)
            PutRow2D(row);
        else
            PutRow1D(row);
        break;
    case TCcittScheme::T6: PutRow2D(row); break;
    }
    // The change list is taken after coding, so the next row is coded against this one.
    if (Scheme == TCcittScheme::T4TwoD || Scheme == TCcittScheme::T6) {
        ListChanges(row, Width, RefChanges);
        HasReference = true;
    }
    FlushBytes(out);
    Out = nullptr;
}

void TCcittEncoder::Finish(std::vector<uint8_t>& out)
{
    Out = &out;
    // Only T4TwoD gets one closing EOL; the other T.4 rows already begin with their own.
    if (Scheme == TCcittScheme::T4TwoD)
        PutBits(EolCode.Bits, EolCode.Length);
    if (Scheme == TCcittScheme::T6) {
        // EOFB: two EOLs.
        PutBits(EolCode.Bits, EolCode.Length);
        PutBits(EolCode.Bits, EolCode.Length);
    }
    PadToByte();
    FlushBytes(out);
    Out = nullptr;
    Acc = 0;
    AccBits = 0;
    // The reset gives the next strip an all-white reference again and no pending bits.
    RefChanges.assign(3, Width);
    HasReference = false;
}

} // namespace pixmill
