#pragma once
// The image data of a non-interlaced PNG, filtered row by row as libpng filters it and compressed in
// one piece by libdeflate, which at the same level is about three times as fast as zlib and no
// larger. libdeflate compresses whole buffers only, so the filtered rows are held until Finish.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pixmill {

// The PNG row filters a writer may be asked for (libpng's PNG_FILTER_* bits).
enum : int { PngFilterNone = 0x08, PngFilterSub = 0x10, PngFilterUp = 0x20, PngFilterAvg = 0x40, PngFilterPaeth = 0x80 };
constexpr int PngAllFilters = PngFilterNone | PngFilterSub | PngFilterUp | PngFilterAvg | PngFilterPaeth;

// Filtered rows above this many bytes are left to libpng's streaming writer.
constexpr int64_t PngIdatHoldLimit = int64_t(256) << 20;

class TPngIdat {
public:
    // filters: the allowed filters; with more than one, each row takes the one with the smallest sum
    // of absolute (signed byte) values, the first such in the order none, sub, up, average, Paeth.
    // level: 1 to 9, as zlib's.
    TPngIdat(size_t rowBytes, int bytesPerPixel, int filters, int level, int64_t rows);

    // One row in PNG byte order.
    void AddRow(const uint8_t* row);
    // The zlib stream of every row added; empty when the compressor failed.
    std::vector<uint8_t> Finish();

private:
    size_t RowBytes;
    size_t Bpp;
    int Filters;
    int Level;
    std::vector<uint8_t> Filtered; // each row: its filter type byte, then the filtered bytes
    std::vector<uint8_t> Previous; // the last row unfiltered; zeros before the first
    std::vector<uint8_t> Candidate;
};

} // namespace pixmill
