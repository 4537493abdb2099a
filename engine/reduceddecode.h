#pragma once
// Decoding at a reduced scale when a run shrinks an image: JPEG (DCT scaling) and JPEG 2000
// (resolution levels) deliver a smaller image directly, far cheaper than decoding all of it, and
// Lanczos3 does the rest from at least twice the final size.

#include <cstdint>
#include <optional>
#include <string>

namespace pixmill {

struct TConversionJob;

struct TPixelSize {
    int64_t Width = 0, Height = 0;
};

// What a header-only read tells: the stored size and the EXIF orientation.
struct TImageHeader {
    bool Read = false;
    int32_t FileType = 0;
    TPixelSize Stored;
    int Orientation = 1;
    // GIF frames are shown on their logical screen, which may be larger than the frame.
    TPixelSize Screen;
};
TImageHeader ReadImageHeader(const std::string& path);

// The stored size as it is shown: a quarter turn by the orientation swaps the sides.
TPixelSize UprightSize(const TImageHeader& header);

// The size to ask the reader for (TIOParamsVals::DecodeMinWidth, DecodeMinHeight), in the file's
// stored orientation, when the upright image (turned by its orientation when upright is set) ends
// as target: twice the target, or the target itself where a JPEG's DCT scale of 2/8 to 4/8 gives
// exactly that. Zero when it would not shrink by 2 or more in both directions, or the format has no
// reduced decoding.
TPixelSize ReducedDecodeSize(const TImageHeader& header, bool upright, TPixelSize target);

// The size the run's resize step gives an image of the given (upright) size; nothing when the step
// leaves it alone or refuses it.
std::optional<TPixelSize> ResizedSize(const TConversionJob& job, TPixelSize image);

} // namespace pixmill
