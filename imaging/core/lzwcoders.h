#pragma once
// The shapes of the GIF and TIFF LZW coders. A parameter record may name other coders than the
// built-in ones (imaging/codecs/giflzw.h, tiflzw.h), which its codec then uses.

#include <cstdint>

namespace pixmill {

class TIEStream;

// Stream positioned at the minimum-code-size byte; pixels: width x height indexes, rows top to bottom.
// Failure leaves the stream at its position on entry. True when the data reached every pixel.
using TGifLzwDecodeFn = bool (*)(TIEStream& stream, int height, int width, bool interlaced, uint8_t* pixels);
using TGifLzwEncodeFn = void (*)(TIEStream& stream, int height, int width, bool interlaced, const uint8_t* pixels,
                                 int bitsPerPixel);
// data: the strip's compressed bytes (dataCount of them, never read past); returns the next row
// or null on error. *state is null before the first call of a strip; a call with null data
// releases it (see imaging/codecs/tiflzw.h).
using TTiffLzwDecodeFn = uint8_t* (*)(const uint8_t* data, int64_t dataCount, int rowByteCount, void** state);
// Compresses count bytes into the strip's code stream; data null ends the strip and releases the state.
using TTiffLzwEncodeFn = void (*)(const uint8_t* data, int count, TIEStream& stream, void** state);

}  // namespace pixmill
