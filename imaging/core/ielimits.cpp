/*
 * Computes padded row and image byte counts in 64-bit arithmetic, returning -1 instead of
 * overflowing, and judges whether a declared size is believable for the data present.
 */
#include "ielimits.h"

#include <limits>
#include <string>

namespace pixmill {

int64_t IERowLength(int64_t width, int bitCount)
{
    if (width < 0 || bitCount <= 0 || width > std::numeric_limits<int32_t>::max())
        return -1;
    // Bits are rounded up to whole 32-bit words: width 10 at 24 bits is 240 bits, which gives 8
    // words, or 32 bytes.
    const int64_t len = ((width * bitCount + 31) / 32) * 4;
    return len > std::numeric_limits<int32_t>::max() ? -1 : len;
}

int64_t IEImageBytes(int64_t width, int64_t height, int bitCount)
{
    const int64_t row = IERowLength(width, bitCount);
    if (row < 0 || height < 0 || height > std::numeric_limits<int32_t>::max())
        return -1;
    // Dividing the limit by row, instead of multiplying row by height, keeps this check from
    // overflowing.
    if (row != 0 && height > IEMaxImageBytes / row)
        return -1;
    return row * height;
}

void IEFailImplausibleSize(const TProgressRec& progress, int64_t width, int64_t height, int bitCount,
    int64_t availableBytes)
{
    const std::string size = std::to_string(width) + " x " + std::to_string(height) + " pixels";
    if (IEImageBytes(width, height, bitCount) < 0)
        progress.Fail(TIEFailure::TooLarge, "image too large (" + size + ")");
    else
        progress.Fail(TIEFailure::Truncated,
            "truncated: " + size + " declared in " + std::to_string(availableBytes) + " bytes of data");
}

bool IEPlausibleSize(int64_t width, int64_t height, int bitCount, int64_t availableBytes, int64_t maxExpansion)
{
    const int64_t bytes = IEImageBytes(width, height, bitCount);
    if (bytes < 0)
        return false;
    constexpr int64_t alwaysAllowed = int64_t(64) << 20;  // 64 MiB
    if (bytes <= alwaysAllowed)
        return true;
    if (availableBytes <= 0)
        return false;
    if (maxExpansion < 1)
        maxExpansion = 1;
    // For a 200 MiB image with maxExpansion 4, 200 / 4 / 2 means at least 25 MiB of data must be
    // present.
    return availableBytes >= bytes / maxExpansion / 2;  // half the data may be missing
}

}  // namespace pixmill
