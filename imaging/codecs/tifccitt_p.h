#pragma once
// Internals shared by the fax encoder and decoder: the T.4 code tables and row scanning helpers.
// Rows here hold 1 = black; colour 0 is white, 1 is black.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pixmill::ccitt {

struct TCode {
    uint16_t Bits; // right-aligned
    uint8_t Length; // bits
};

// Terminating codes for runs 0..63, per colour.
extern const TCode Terminating[2][64];
// Make-up codes for 64..1728 in steps of 64 (index run / 64 - 1), per colour.
extern const TCode MakeUp[2][27];
// Make-up codes for 1792..2560 in steps of 64, shared by both colours (index (run - 1792) / 64).
extern const TCode ExtendedMakeUp[13];

// Two-dimensional mode codes.
inline constexpr TCode PassCode { 0b0001, 4 };
inline constexpr TCode HorizontalCode { 0b001, 3 };
// Vertical codes indexed by a1 - b1 + 3 (VL3 .. VR3).
inline constexpr TCode VerticalCodes[7]
    = { { 0b0000010, 7 }, { 0b000010, 6 }, { 0b010, 3 }, { 0b1, 1 }, { 0b011, 3 }, { 0b000011, 6 }, { 0b0000011, 7 } };
inline constexpr TCode EolCode { 0b000000000001, 12 };

// Decoding table entry for the next 13 bits of a run code.
struct TRunEntry {
    int16_t Run; // -1: no code starts with these bits
    uint8_t Length; // bits of the code
};
inline constexpr int RunLookupBits = 13;
// Lookup of a run code of the colour by the next 13 bits; built once, on first use.
const TRunEntry* RunTable(int color);

// First position >= x whose pixel differs from colour, or width.
int FindDiff(const uint8_t* row, int x, int width, int color);
// Pixel at x, 0 for x < 0 (the imaginary white pixel before a row).
inline int PixelAt(const uint8_t* row, int x)
{
    return x < 0 ? 0 : (row[x >> 3] >> (7 - (x & 7))) & 1;
}
// The positions where a row changes colour (from the imaginary white pixel before it), in order, and
// three entries of width after them. Even entries start black runs, odd ones white runs.
void ListChanges(const uint8_t* row, int width, std::vector<int>& changes);

// The changing elements b1 and b2 of a reference row (its ListChanges) for a0 (-1 before the first
// pixel) whose colour is color. cursor starts at 0 for each row; a0 never moves left within a row,
// so the search costs nothing over the whole row.
inline void FindB1B2(const std::vector<int>& changes, int a0, int color, size_t& cursor, int& b1, int& b2)
{
    while (changes[cursor] <= a0)
        ++cursor;
    // b1 has the colour opposite to a0's: black (even entries) after white.
    size_t k = cursor;
    if ((k & 1) != size_t(color))
        ++k;
    b1 = changes[k];
    b2 = changes[k + 1];
}
// Sets the bits [from, to) of a row.
void SetBits(uint8_t* row, int from, int to);

} // namespace pixmill::ccitt
