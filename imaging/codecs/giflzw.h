#pragma once
// LZW coding of GIF image data: variable-width codes packed least significant bit first, in
// length-prefixed data sub-blocks. The GIF codec uses these unless a parameter record names other coders.

#include <array>
#include <cstddef>
#include <cstdint>

namespace pixmill {

class TIEStream;

// Decodes one image's table-based data: the minimum-code-size byte (2..11), the data sub-blocks and
// their terminator. pixels holds width x height palette indexes, rows top to bottom; rows come in
// interlaced order when interlaced is set. Roots above 255 (code sizes 9..11) give index 0. Pixels
// the data does not reach are left as they were. On failure (bad code size, a code beyond the
// table, an end code right after a clear code with data left) the stream is put back where it was
// on entry. Never writes outside width x height bytes nor reads past the sub-blocks. True when the
// data reached every pixel.
bool GifLzwDecode(TIEStream& stream, int height, int width, bool interlaced, uint8_t* pixels);

// How far a decode got, for a reader that says why a frame failed.
struct TGifLzwReport {
    int CodeSize = -1; // the minimum-code-size byte; -1 when the stream held none
    int RowsDone = 0; // rows written in full, in the order the data holds them
    int Row = 0; // the image row the data was writing when it failed or ended
    bool BadCode = false; // a code beyond the table, or an end code with data left after a clear code
};
// GifLzwDecode, filling report (when not null) on success and on failure.
bool GifLzwDecodeReporting(
    TIEStream& stream, int height, int width, bool interlaced, uint8_t* pixels, TGifLzwReport* report);

// Writes the minimum-code-size byte (bitsPerPixel, at least 2), the data sub-blocks of 254 bytes
// and a zero terminator. Indexes are taken modulo 2^code size. Writes that the stream does not
// accept are not reported here: callers pass a stream that notices short writes.
void GifLzwEncode(TIEStream& stream, int height, int width, bool interlaced, const uint8_t* pixels, int bitsPerPixel);

// The string dictionary both LZW encoders share: (prefix code, next byte) pairs in an
// open-addressing hash, linear probing. Each slot packs the pair and its code into one word, and
// the table is eight times the 4096 codes, so a miss (one per code written) is over in a probe or
// two on average; a clear therefore empties only the slots in use.
class TLzwHashTable {
public:
    static constexpr int Bits = 15;
    // Pair (255, 4095) with code 4095: 4095 is the last code there is, so it never becomes a stored
    // prefix.
    static constexpr uint32_t Empty = 0xFFFFFFFFu;

    TLzwHashTable() { Slots.fill(Empty); }
    void Clear()
    {
        for (int k = 0; k < UsedCount; ++k)
            Slots[Used[std::size_t(k)]] = Empty;
        UsedCount = 0;
    }

    // The code of (prefix, c), or -1 with slot set to the free slot where the pair belongs.
    int Find(int prefix, int c, int& slot) const
    {
        const uint32_t key = (uint32_t(c) << 12) | uint32_t(prefix);
        uint32_t i = (key * 2654435761u) >> (32 - Bits);
        for (;; i = (i + 1) & (Size - 1)) {
            const uint32_t s = Slots[i];
            if (s == Empty)
                break; // stop only at a free slot, so no stored pair is overwritten
            if (s >> 12 == key)
                return int(s & 0xFFF);
        }
        slot = int(i);
        return -1;
    }
    void Store(int slot, int prefix, int c, int code)
    {
        Slots[std::size_t(slot)] = (((uint32_t(c) << 12) | uint32_t(prefix)) << 12) | uint32_t(code);
        Used[std::size_t(UsedCount++)] = uint16_t(slot); // at most one store per code between clears
    }

private:
    static constexpr uint32_t Size = 1u << Bits;
    std::array<uint32_t, Size> Slots;
    std::array<uint16_t, 4096> Used;
    int UsedCount = 0;
};

} // namespace pixmill
