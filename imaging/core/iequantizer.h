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

    // image is Rgb24 (other formats are read as their colours, but never take the gray mode);
    // palette is caller storage for numColors triplets, filled here (it may be null).
    // numColors above 256 is taken as 256; below 1 nothing is written and every lookup gives -1.
    TIEQuantizer(TIEBitmap& image, TIERGB* palette, int numColors);
    ~TIEQuantizer();
    TIEQuantizer(const TIEQuantizer&) = delete;
    TIEQuantizer& operator=(const TIEQuantizer&) = delete;

    // Palette index for a colour; -1 when an exact list does not hold it.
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
