#pragma once
// Palette choice by splitting boxes of a 5-bit-per-channel colour histogram, for small palettes.

#include "imaging/core/ietypes.h"

#include <array>
#include <cstdint>
#include <vector>

namespace pixmill {

class TQuantRowReader;

class TIEBoxSplit {
public:
    // Axis 0 is red, 1 green, 2 blue; bounds are bins, upper bound exclusive.
    struct TColorBox {
        double Score = 0;
        std::array<double, 3> Mean {};
        int64_t Count = 0;
        std::array<std::array<int64_t, 32>, 3> Hist {};
        std::array<int, 3> Lower { 0, 0, 0 };
        std::array<int, 3> Upper { 32, 32, 32 };
    };

    // Histograms every pixel and splits into at most maxBoxes boxes (1..256).
    TIEBoxSplit(TQuantRowReader& rows, int maxBoxes);

    int BoxCount() const { return static_cast<int>(Boxes.size()); }
    const TColorBox& Box(int k) const { return Boxes[size_t(k)]; }
    // The mean colour of box k, each channel a multiple of 8.
    TIERGB PaletteEntry(int k) const;
    // One table read; colours whose cell lies in no box give 0.
    int ColorIndex(TIERGB c) const { return Map[size_t((c.r >> 3) * 1024 + (c.g >> 3) * 32 + (c.b >> 3))]; }

private:
    static int Cell(int r, int g, int b) { return r * 1024 + g * 32 + b; }
    void Statistics(TColorBox& box) const;
    bool Cut(const TColorBox& box, int axis, TColorBox& lower, TColorBox& upper) const;
    void Split(int maxBoxes);
    void BuildMap();

    std::vector<int64_t> Hist; // 32 x 32 x 32 cells, red major
    std::vector<TColorBox> Boxes;
    std::vector<uint8_t> Map; // cell -> box number
    int64_t Pixels = 0;
};

} // namespace pixmill
