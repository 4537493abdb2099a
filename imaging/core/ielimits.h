#pragma once
// The one place where declared image sizes are checked before anything is allocated.

#include <cstdint>

#include "ieprogress.h"

namespace pixmill {

// No single image buffer may exceed this many bytes of pixel rows (16 GiB).
inline constexpr int64_t IEMaxImageBytes = int64_t(1) << 34;

// Row length in bytes for width pixels at bitCount bits, padded to 4 bytes; -1 when it does not fit
// in 32 bits.
int64_t IERowLength(int64_t width, int bitCount);

// Bytes of pixel rows for an image; -1 when any dimension is out of range or the size exceeds
// IEMaxImageBytes.
int64_t IEImageBytes(int64_t width, int64_t height, int bitCount);

// A reader calls this with the bytes its stream still holds and the largest number of pixel bytes
// one input byte can produce in its coding (1 for raw rows). Small images always pass, so that
// truncated files still load partly; a large declared size must be plausible for the data present.
bool IEPlausibleSize(int64_t width, int64_t height, int bitCount, int64_t availableBytes, int64_t maxExpansion);
// The reader gives up on a size IEPlausibleSize refused, saying why: past the buffer's limits, or
// far more pixels declared than the data can hold.
void IEFailImplausibleSize(const TProgressRec& progress, int64_t width, int64_t height, int bitCount,
    int64_t availableBytes);

}  // namespace pixmill
