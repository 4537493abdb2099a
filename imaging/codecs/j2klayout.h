#pragma once
// A look at a JPEG 2000 file before the library sees it: the image and tile sizes of the code
// stream's SIZ marker segment, the coding styles of its COD and COC segments and, in a JP2 file,
// the colour and palette boxes of its header. The library allocates per tile, per component, per
// precinct, per code block and per palette column as it reads, so the sizes are checked here,
// before it is called.

#include "imaging/core/iestatus.h"

#include <cstdint>
#include <vector>

namespace pixmill {

class TIEStream;

struct TJ2kComponentInfo {
    int Precision = 0; // bits, from Ssiz
    bool Signed = false;
    int XRsiz = 0, YRsiz = 0; // subsampling steps on the reference grid
};

struct TJ2kLayout {
    // From SIZ (reference grid units).
    uint32_t Xsiz = 0, Ysiz = 0, XOsiz = 0, YOsiz = 0;
    uint32_t XTsiz = 0, YTsiz = 0, XTOsiz = 0, YTOsiz = 0;
    std::vector<TJ2kComponentInfo> Components;
    // From the JP2 header box; zero when absent or for a bare code stream.
    uint32_t EnumCS = 0; // enumerated colour space of the first colour box
    std::vector<int> PalettePrecisions; // one per palette column
    // Computed from every COD and COC segment: the most the library's precinct and code-block
    // records for one tile may take, in bytes.
    double TileStructureBytes = 0;

    int64_t Width() const { return int64_t(Xsiz) - XOsiz; }
    int64_t Height() const { return int64_t(Ysiz) - YOsiz; }
    int64_t TileCount() const;
    // Bytes of the decoded components the library holds (four per sample), palette columns included.
    int64_t SampleBytes() const;
    // Bytes of the decoded samples of the largest tile, all components.
    double TileSampleBytes() const;
};

// Finds the COD and COC segments of the code stream between the stream's position (just after
// SIZ) and end, in the main header and in every tile-part header, and raises
// layout.TileStructureBytes to the worst of them.
void J2kScanCodingStyles(TIEStream& stream, int64_t end, TJ2kLayout& layout);

// Reads the layout from the stream's current position, which is restored; false when the file is
// not laid out as a JP2 file (isJp2) or a code stream, or is cut short before SIZ ends. The reason
// goes to why, when given.
bool J2kScanLayout(TIEStream& stream, bool isJp2, TJ2kLayout& layout, TIEStatus* why = nullptr);

// The limits we hold a file to before decoding: sizes the library can represent, precision 1..16,
// non-zero subsampling, a bounded header cost and sample memory plausible for availableBytes. Without
// checkSampleBytes the sample memory is left to the caller (a header read still tells a bomb's size).
bool J2kLayoutAcceptable(
    const TJ2kLayout& layout, int64_t availableBytes, bool checkSampleBytes = true, TIEStatus* why = nullptr);

// How many decoded bytes one byte of JPEG 2000 data may stand for: the coding compresses flat or
// heavily quantised images enormously, so this is generous; it only stops tiny files from
// declaring huge images.
inline constexpr int64_t J2kMaxExpansion = int64_t(1) << 14;

} // namespace pixmill
