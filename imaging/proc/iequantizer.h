#pragma once
// Palette choice and colour-to-index lookup for one Rgb24 image.

#include "imaging/core/ietypes.h"

#include <cstdint>
#include <memory>

namespace pixmill {

class TIEBitmap;

class TIEQuantizer {
public:
    enum class Strategy { GrayMode, ExactList, BoxSplit, NeuralNet };

    // image must be Rgb24; palette is caller storage for numColors triplets, filled here.
    TIEQuantizer(TIEBitmap& image, TIERGB* palette, int numColors);
    ~TIEQuantizer();
    TIEQuantizer(const TIEQuantizer&) = delete;
    TIEQuantizer& operator=(const TIEQuantizer&) = delete;

    int ColorIndex(TIERGB color);
    Strategy UsedStrategy() const { return Used; }
    // Palette entries written by the construction.
    int PaletteEntries() const { return Entries; }

private:
    struct Impl;
    std::unique_ptr<Impl> P;
    Strategy Used = Strategy::GrayMode;
    int Entries = 0;
};

} // namespace pixmill
