#pragma once
// Row helpers shared by the processor's loops: progress, access modes and decoding rows of any
// pixel format. Rows are moved whole; nothing here works pixel by pixel through the buffer.

#include "imaging/core/iebitmap.h"
#include "imaging/core/ietypes.h"

#include <cstdint>

namespace pixmill::procrows {

// The shared progress rule: trunc(done * (100 / (count + 0.5))), so the last row reports 99 or less.
inline void ReportRows(const TIEProgressEvent* progress, int64_t done, int64_t count)
{
    if (progress && *progress)
        (*progress)(static_cast<int>(static_cast<double>(done) * (100.0 / (static_cast<double>(count) + 0.5))));
}

inline void Report(const TIEProgressEvent* progress, int percent)
{
    if (progress && *progress)
        (*progress)(percent);
}

inline constexpr uint8_t ReadRows = 1, WriteRows = 2, ReadWriteRows = 3;

// True when the buffer holds pixel rows that RowPointer may hand out.
inline bool HasPixels(const TIEBitmap& b)
{
    return b.Width() > 0 && b.Height() > 0 && b.PixelFormat() != TIEPixelFormat::Empty && b.RowLength() > 0;
}

inline bool BitAt(const uint8_t* row, int64_t x)
{
    return (row[x >> 3] & (0x80 >> (x & 7))) != 0;
}

// trunc(v * 255) limited to 0..255 (NaN gives 0): the byte value of a float pixel.
inline uint8_t FloatByte(float v)
{
    const double d = static_cast<double>(v) * 255.0;
    return d > 0.0 ? (d < 255.0 ? static_cast<uint8_t>(d) : uint8_t(255)) : uint8_t(0);
}

// Decodes row y into blue-green-red triplets (Bw1 0/255, Indexed8 palette, Gray8 value, Gray16 high
// byte, Rgb24 as is, ie32f trunc(v * 255)); dst holds Width() entries. Empty gives black.
void ReadRowRgb(TIEBitmap& bitmap, int32_t y, TIERGB* dst);

} // namespace pixmill::procrows
