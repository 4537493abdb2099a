// Turns an image of exactly two colours into one bit per pixel, for writers asked for 1 bit.

#include "imageproc.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/procrows.h"

#include <cstring>
#include <vector>

namespace pixmill {

using namespace procrows;

namespace {

// round((R*21 + G*71 + B*8) / 100), ties to even.
int RoundedGray(TIERGB c)
{
    // n is at most 25500; e.g. (10,20,30) gives 1870, q 18, rem 70, so 19, while n 150 rounds to 2
    // and n 250 stays at 2.
    const int n = c.r * 21 + c.g * 71 + c.b * 8;
    int q = n / 100;
    const int rem = n % 100;
    if (rem > 50 || (rem == 50 && (q & 1)))
        ++q;
    return q;
}

} // namespace

std::optional<TTwoColorResult> TwoColorToBW(TIEBitmap& source)
{
    // An image without pixels, or a failed 1-bit allocation below, yields no result.
    if (!HasPixels(source))
        return std::nullopt;
    const int32_t w = source.Width(), h = source.Height();
    auto bw = std::make_unique<TIEBitmap>();
    if (!bw->Allocate(w, h, TIEPixelFormat::Bw1))
        return std::nullopt;
    TAccessScope readSource(source, ReadRows);
    std::vector<TIERGB> rgb(static_cast<size_t>(w));
    std::vector<uint8_t> bits(static_cast<size_t>(bw->RowLength()));
    // c0 is the first pixel of the first row and c1 the first later pixel that differs from it;
    // distinct stops counting at 3.
    TIERGB c0 {}, c1 {};
    int distinct = 0;
    auto writeBits = std::make_unique<TAccessScope>(*bw, WriteRows);
    for (int32_t y = 0; y < h; ++y) {
        // Checked before each row, so a third colour found in the last row is caught by the
        // distinct != 2 test after the loop instead.
        if (distinct >= 3)
            return std::nullopt;
        ReadRowRgb(source, y, rgb.data());
        if (distinct == 0) {
            c0 = rgb[0];
            distinct = 1;
        }
        // Cleared per row so pixels equal to c0 and the padding bits past w stay 0.
        std::fill(bits.begin(), bits.end(), uint8_t(0));
        for (int32_t x = 0; x < w; ++x) {
            const TIERGB& p = rgb[x];
            if (p == c0)
                continue;
            if (distinct == 1) {
                c1 = p;
                distinct = 2;
            } else if (distinct == 2 && !(p == c1)) {
                distinct = 3;
            }
            // Any pixel other than c0 sets its bit, most significant first: x 10 sets 0x20 in byte
            // 1.
            bits[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        }
        std::memcpy(bw->RowPointer(y), bits.data(), bits.size());
    }
    writeBits.reset();
    // A single colour (distinct 1), or three or more, gives no result.
    if (distinct != 2)
        return std::nullopt;
    // E.g. c0 white (gray 255) and c1 black (gray 0) swap, so bit 0 then means black; equal grays
    // keep c0 as colour 0.
    if (RoundedGray(c1) < RoundedGray(c0)) {
        // The darker colour goes first: flip every bit, padding included.
        for (int32_t y = 0; y < h; ++y) {
            uint8_t* d = bw->RowPointer(y);
            for (int32_t i = 0; i < bw->RowLength(); ++i)
                d[i] = static_cast<uint8_t>(~d[i]);
        }
        std::swap(c0, c1);
    }
    TTwoColorResult result;
    result.Bitmap = std::move(bw);
    result.Color0 = c0;
    result.Color1 = c1;
    return result;
}

} // namespace pixmill
