#pragma once
// The pixels a writer codes: the caller's buffer when it already has the layout the file needs,
// else a converted copy that the writer owns for the duration of the write.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/core/ietypes.h"
#include "imaging/core/iequantizer.h"

namespace pixmill {

class TIEBitmap;

// The buffer itself when it is Rgb24, else an Rgb24 copy kept in holder.
TIEBitmap& IERgbView(TIEBitmap& bitmap, std::unique_ptr<TIEBitmap>& holder);

// Bw1 pixels for a one-bit file, and the colours of clear and set bits in palette: a Bw1 buffer
// itself (black, white); an image of exactly two colours as bits, darker colour first; anything
// else converted to Bw1 (black, white). Copies are kept in rgbHolder and bwHolder.
TIEBitmap& IEBwView(TIEBitmap& bitmap, std::unique_ptr<TIEBitmap>& rgbHolder, std::unique_ptr<TIEBitmap>& bwHolder,
                    std::vector<TIERGB>& palette);

// Chooses colors palette entries for an Rgb24 image; the quantizer then maps its colours to them.
std::unique_ptr<TIEQuantizer> IEChoosePalette(TIEBitmap& rgb, int colors, std::vector<TIERGB>& palette);

// Palette indexes of Rgb24 pixels, limited to 0..maxIndex. Neighbours of the same colour are
// common, so the last answer is reused for them.
class TIEColorIndexer {
public:
    TIEColorIndexer(TIEQuantizer& quantizer, int maxIndex)
        : Quantizer(quantizer)
        , MaxIndex(maxIndex)
    {
    }
    uint8_t Index(const uint8_t* bgr)
    {
        const TIERGB c {bgr[0], bgr[1], bgr[2]};
        if (!Have || !(c == Last)) {
            Last = c;
            LastIndex = static_cast<uint8_t>(std::clamp(Quantizer.ColorIndex(c), 0, MaxIndex));
            Have = true;
        }
        return LastIndex;
    }

private:
    TIEQuantizer& Quantizer;
    int MaxIndex;
    TIERGB Last {};
    uint8_t LastIndex = 0;
    bool Have = false;
};

}  // namespace pixmill
