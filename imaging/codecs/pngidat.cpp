/*
 * Filters the rows of a non-interlaced PNG one at a time into a single held buffer, then
 * compresses that buffer as one zlib stream. AddRow chooses a filter for each row and predicts
 * from the row added before it, which it keeps unfiltered. Finish compresses everything added so
 * far, so every row must be added before it is called.
 */
#include "pngidat.h"

#include "imaging/codecs/libhandle.h"

#include <cstdlib>
#include <cstring>
#include <libdeflate.h>

namespace pixmill {

namespace {

enum class TFilter : uint8_t { None = 0, Sub = 1, Up = 2, Avg = 3, Paeth = 4 };

// Returns whichever of a (left), b (above) or c (upper left) lies nearest to a + b - c, with ties
// going to a, then to b. For example, with a=10, b=20 and c=15: pa=5, pb=5 and pc=0, so the result
// is c=15.
uint8_t Paeth(int a, int b, int c)
{
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc)
        return uint8_t(a);
    return uint8_t(pb <= pc ? b : c);
}

// Calls put(i, filtered byte) for every byte of the row.
template <TFilter F, class Put>
void FilterRow(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, Put put)
{
    for (size_t i = 0; i < n; ++i) {
        const int x = row[i];
        // Bytes to the left of the first pixel count as 0, and so does the row above the first
        // row, since Previous starts as zeros.
        const int a = i >= bpp ? row[i - bpp] : 0;
        const int b = prev[i];
        const int c = i >= bpp ? prev[i - bpp] : 0;
        int predicted = 0;
        if constexpr (F == TFilter::Sub)
            predicted = a;
        else if constexpr (F == TFilter::Up)
            predicted = b;
        else if constexpr (F == TFilter::Avg)
            predicted = (a + b) >> 1;
        else if constexpr (F == TFilter::Paeth)
            predicted = Paeth(a, b, c);
        // The difference wraps modulo 256, as the PNG filters define it.
        put(i, uint8_t(x - predicted));
    }
}

template <TFilter F>
uint64_t Cost(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp)
{
    uint64_t sum = 0;
    // Each filtered byte counts as its absolute value when read as a signed byte, so 250 counts 6
    // and 5 counts 5.
    FilterRow<F>(row, prev, n, bpp, [&sum](size_t, uint8_t v) { sum += v < 128 ? v : 256 - v; });
    return sum;
}

template <TFilter F>
void Store(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out)
{
    FilterRow<F>(row, prev, n, bpp, [out](size_t i, uint8_t v) { out[i] = v; });
}

} // namespace

// If no allowed filter bit is set, only None is used. A bytesPerPixel below 1 becomes 1, which is
// the filter distance for depths under one byte.
TPngIdat::TPngIdat(size_t rowBytes, int bytesPerPixel, int filters, int level, int64_t rows)
    : RowBytes(rowBytes)
    , Bpp(size_t(bytesPerPixel > 0 ? bytesPerPixel : 1))
    , Filters(filters & PngAllFilters ? filters & PngAllFilters : PngFilterNone)
    , Level(level)
    , Previous(rowBytes, 0)
{
    // Each row takes its own bytes plus one filter type byte.
    Filtered.reserve(size_t(rows) * (rowBytes + 1));
}

void TPngIdat::AddRow(const uint8_t* row)
{
    const uint8_t* prev = Previous.data();
    const size_t n = RowBytes;
    TFilter chosen = TFilter::None;
    // This is true only when exactly one bit is set, because the constructor never leaves Filters
    // at zero.
    if ((Filters & (Filters - 1)) == 0) {
        // One filter allowed: no choosing.
        chosen = Filters == PngFilterSub ? TFilter::Sub
            : Filters == PngFilterUp     ? TFilter::Up
            : Filters == PngFilterAvg    ? TFilter::Avg
            : Filters == PngFilterPaeth  ? TFilter::Paeth
                                         : TFilter::None;
    } else {
        // libpng's choice: the smallest sum, ties to the filter tried first.
        uint64_t best = UINT64_MAX;
        auto consider = [&](TFilter f, uint64_t cost) {
            // The strict comparison keeps the filter tried first when two costs tie.
            if (cost < best) {
                best = cost;
                chosen = f;
            }
        };
        if (Filters & PngFilterNone)
            consider(TFilter::None, Cost<TFilter::None>(row, prev, n, Bpp));
        if (Filters & PngFilterSub)
            consider(TFilter::Sub, Cost<TFilter::Sub>(row, prev, n, Bpp));
        if (Filters & PngFilterUp)
            consider(TFilter::Up, Cost<TFilter::Up>(row, prev, n, Bpp));
        if (Filters & PngFilterAvg)
            consider(TFilter::Avg, Cost<TFilter::Avg>(row, prev, n, Bpp));
        if (Filters & PngFilterPaeth)
            consider(TFilter::Paeth, Cost<TFilter::Paeth>(row, prev, n, Bpp));
    }
    const size_t at = Filtered.size();
    Filtered.resize(at + 1 + n);
    // The filter type byte comes before the row's filtered bytes.
    Filtered[at] = uint8_t(chosen);
    uint8_t* out = Filtered.data() + at + 1;
    switch (chosen) {
    case TFilter::None: std::memcpy(out, row, n); break;
    case TFilter::Sub: Store<TFilter::Sub>(row, prev, n, Bpp, out); break;
    case TFilter::Up: Store<TFilter::Up>(row, prev, n, Bpp, out); break;
    case TFilter::Avg: Store<TFilter::Avg>(row, prev, n, Bpp, out); break;
    case TFilter::Paeth: Store<TFilter::Paeth>(row, prev, n, Bpp, out); break;
    }
    // Previous must hold the unfiltered row because a decoder reconstructs against it. If it held
    // filtered bytes, Up, Avg and Paeth would predict from the wrong values.
    std::memcpy(Previous.data(), row, n);
}

std::vector<uint8_t> TPngIdat::Finish()
{
    // If libdeflate rejects the level, allocation fails and the empty result reports the failure.
    const TLibHandle<libdeflate_compressor, libdeflate_free_compressor> compressor(
        libdeflate_alloc_compressor(Level));
    if (!compressor)
        return {};
    // The buffer is sized to the library's worst-case bound so compression cannot run out of room.
    // It is then cut to the bytes actually written.
    std::vector<uint8_t> out(libdeflate_zlib_compress_bound(compressor.get(), Filtered.size()));
    const size_t n
        = libdeflate_zlib_compress(compressor.get(), Filtered.data(), Filtered.size(), out.data(), out.size());
    out.resize(n);
    return out;
}

} // namespace pixmill
