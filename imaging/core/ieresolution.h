#pragma once
// Resolution stored as pixels per metre (bitmap headers, PNG's pHYs) against dots per inch, converted
// exactly in integers: 1 inch is 2.54 cm.

#include <algorithm>
#include <cstdint>
#include <limits>

namespace pixmill {

// num / den rounded to nearest, ties to even; den > 0.
inline int64_t DivideHalfEven(int64_t num, int64_t den)
{
    const bool negative = num < 0;
    const int64_t n = negative ? -num : num;
    int64_t q = n / den;
    const int64_t r2 = (n % den) * 2;
    if (r2 > den || (r2 == den && (q & 1)))
        ++q;
    return negative ? -q : q;
}

// pelsPerMeter / 100 x 2.54
inline int32_t IEPelsPerMeterToDpi(int64_t pelsPerMeter)
{
    return static_cast<int32_t>(DivideHalfEven(pelsPerMeter * 254, 10000));
}

// dpi / 2.54 x 100; 0 for no resolution, at most 2^31 - 1 (the largest value either field holds).
inline int32_t IEDpiToPelsPerMeter(int32_t dpi)
{
    if (dpi <= 0)
        return 0;
    const int64_t v = DivideHalfEven(int64_t(dpi) * 10000, 254);
    return static_cast<int32_t>(std::min<int64_t>(v, std::numeric_limits<int32_t>::max()));
}

}  // namespace pixmill
