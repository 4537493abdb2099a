#pragma once
// LZW coding of TIFF strips (compression 5): 8-bit roots, clear code 256, end code 257, codes
// packed most significant bit first, the code width growing one code early ("early change").
// The TIFF codec uses these unless a parameter record names other coders.
//
// Decoding a strip, one row per call:
//     void* state = nullptr;                       // a fresh handle for every strip
//     for each row of the strip:
//         const uint8_t* row = TiffLzwDecode(data, dataCount, rowBytes, &state);
//         if (!row) -> the strip is corrupt or holds no data for this row: stop, abort the load
//         use rowBytes bytes of row (valid until the next call)
//     TiffLzwDecode(nullptr, 0, 0, &state);       // always, also after an error: frees the state
// data and dataCount are taken from the first call of the strip and must stay valid until the
// state is freed; later calls only test data for null. The decoder never reads past dataCount
// bytes. A strip whose data ends (by its end code or by running out of bytes) inside a row
// yields that row with its missing bytes zero; a row of which nothing is left yields null.
// TTiffLzwDecodeGuard frees the state on every path.
//
// Encoding a strip:
//     void* state = nullptr;                       // a fresh handle for every strip
//     for each row: TiffLzwEncode(row, rowBytes, stream, &state);
//     TiffLzwEncode(nullptr, 0, stream, &state);  // end code, last byte, state freed
// All rows of a strip form one code stream; the bytes go to the stream in blocks of up to 254.
// Short writes are not reported here: pass a stream that notices them (as SafeWrite does).

#include "imaging/core/lzwcoders.h"

#include <cstdint>

namespace pixmill {

class TIEStream;

uint8_t* TiffLzwDecode(const uint8_t* data, int64_t dataCount, int rowByteCount, void** state);
void TiffLzwEncode(const uint8_t* data, int count, TIEStream& stream, void** state);

// Frees a strip's decoder state through the hook when it leaves scope.
class TTiffLzwDecodeGuard {
public:
    explicit TTiffLzwDecodeGuard(TTiffLzwDecodeFn decode)
        : Decode(decode)
    {
    }
    ~TTiffLzwDecodeGuard()
    {
        if (Decode && State)
            Decode(nullptr, 0, 0, &State);
    }
    TTiffLzwDecodeGuard(const TTiffLzwDecodeGuard&) = delete;
    TTiffLzwDecodeGuard& operator=(const TTiffLzwDecodeGuard&) = delete;

    void** Handle() { return &State; }

private:
    TTiffLzwDecodeFn Decode;
    void* State = nullptr;
};

// Ends a strip's code stream (end code, state freed) when it leaves scope unless Finish ran.
class TTiffLzwEncodeGuard {
public:
    TTiffLzwEncodeGuard(TTiffLzwEncodeFn encode, TIEStream& stream)
        : Encode(encode)
        , Stream(stream)
    {
    }
    ~TTiffLzwEncodeGuard() { Finish(); }
    TTiffLzwEncodeGuard(const TTiffLzwEncodeGuard&) = delete;
    TTiffLzwEncodeGuard& operator=(const TTiffLzwEncodeGuard&) = delete;

    void** Handle() { return &State; }
    void Finish()
    {
        if (Encode && State)
            Encode(nullptr, 0, Stream, &State);
        State = nullptr;
    }

private:
    TTiffLzwEncodeFn Encode;
    TIEStream& Stream;
    void* State = nullptr;
};

} // namespace pixmill
