#pragma once
// LZW coding of GIF image data: variable-width codes packed least significant bit first, in
// length-prefixed data sub-blocks. Installed into GifLzwDecoderHook and GifLzwEncoderHook.

#include <array>
#include <cstdint>

namespace pixmill {

class TIEStream;

// Decodes one image's table-based data: the minimum-code-size byte (2..9), the data sub-blocks
// and their terminator. pixels holds width x height palette indexes, rows top to bottom; rows
// come in interlaced order when interlaced is set. Pixels the data does not reach are left as
// they were. On failure (bad code size, a code beyond the table, an end code right after a clear
// code with data left) the stream is put back where it was on entry. Never writes outside
// width x height bytes nor reads past the sub-blocks. True when the data reached every pixel.
bool GifLzwDecode(TIEStream& stream, int height, int width, bool interlaced, uint8_t* pixels);

// Writes the minimum-code-size byte (bitsPerPixel, at least 2), the data sub-blocks of 254 bytes
// and a zero terminator. Indexes are taken modulo 2^code size. Writes that the stream does not
// accept are not reported here: callers pass a stream that notices short writes.
void GifLzwEncode(TIEStream& stream, int height, int width, bool interlaced, const uint8_t* pixels, int bitsPerPixel);

// The string dictionary both LZW encoders share: (prefix code, next byte) pairs in an
// open-addressing hash of 5003 slots, probed with the secondary hash of the classic compress.
class TLzwHashTable {
public:
    static constexpr int Slots = 5003;

    void Clear() { Keys.fill(-1); }

    // The code of (prefix, c), or -1 with slot set to the free slot where the pair belongs.
    int Find(int prefix, int c, int& slot) const
    {
        const int32_t key = (int32_t(c) << 12) + prefix;
        int i = (c << 4) ^ prefix;
        if (Keys[i] == key)
            return Codes[i];
        if (Keys[i] >= 0) {
            const int displacement = i == 0 ? 1 : Slots - i;
            do {
                i -= displacement;
                if (i < 0)
                    i += Slots;
                if (Keys[i] == key)
                    return Codes[i];
            } while (Keys[i] >= 0); // stop only at a free slot, so no stored pair is overwritten
        }
        slot = i;
        return -1;
    }
    void Store(int slot, int prefix, int c, int code)
    {
        Keys[slot] = (int32_t(c) << 12) + prefix;
        Codes[slot] = static_cast<uint16_t>(code);
    }

private:
    std::array<int32_t, Slots> Keys {};
    std::array<uint16_t, Slots> Codes {};
};

} // namespace pixmill
