#pragma once
// Small types shared by the whole imaging core.

#include <cstdint>
#include <functional>

namespace pixmill {

enum class TIEPixelFormat : uint8_t { Empty = 0, Bw1 = 1, Indexed8 = 2, Gray8 = 3, Gray16 = 4, Rgb24 = 5, ie32f = 6 };

// Bits per pixel, indexed by TIEPixelFormat.
inline constexpr int IEBitCount[7] = {0, 1, 8, 8, 16, 24, 32};

enum TIELocation : uint8_t { ieMemoryBlock = 0, ieTempFile = 1, ieTBitmap = 2 };

enum TIEBwConversion : uint8_t { BwOrdered = 0, BwThreshold = 1 };

// A colour triplet in memory order blue, green, red.
struct TIERGB {
    uint8_t b = 0, g = 0, r = 0;
    friend bool operator==(const TIERGB&, const TIERGB&) = default;
};
static_assert(sizeof(TIERGB) == 3);

// Platform colour value: red in the low byte, then green, then blue (0x00BBGGRR).
using TColor = uint32_t;

inline constexpr TIERGB ColorToRgb(TColor c)
{
    return TIERGB{static_cast<uint8_t>((c >> 16) & 0xFF), static_cast<uint8_t>((c >> 8) & 0xFF),
                  static_cast<uint8_t>(c & 0xFF)};
}
inline constexpr TColor RgbToColor(TIERGB t) { return TColor(t.r) | (TColor(t.g) << 8) | (TColor(t.b) << 16); }

// gray = (21 R + 71 G + 8 B) div 100
inline constexpr int GrayLevel(TIERGB t) { return (21 * t.r + 71 * t.g + 8 * t.b) / 100; }

// The 8 x 8 ordered-dither table, indexed [x mod 8][y mod 8].
extern const uint8_t DitherMatrix8[8][8];

// Progress in whole percent; processing operations and codecs report through it.
using TIEProgressEvent = std::function<void(int percent)>;

}  // namespace pixmill
