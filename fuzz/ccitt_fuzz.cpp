// Feeds arbitrary bytes to each fax decoder, then codes the rows it produced with every encoder and
// checks that they decode back unchanged.

#include "imaging/codecs/tifccitt.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace pixmill;

namespace {

// Each decoder's rows are re-coded with each of these schemes, so one input covers all sixteen
// decoder and encoder pairs.
constexpr TCcittScheme Schemes[]
    = { TCcittScheme::ModifiedHuffman, TCcittScheme::T4OneD, TCcittScheme::T4TwoD, TCcittScheme::T6 };

void DecodeRow(TCcittDecoder& d, TCcittScheme scheme, uint8_t* row)
{
    // Both two-dimensional schemes use the 2D row decoder; its flag is true only for T6.
    switch (scheme) {
    case TCcittScheme::ModifiedHuffman: d.DecodeHuffmanRow(row); break;
    case TCcittScheme::T4OneD: d.DecodeRow1D(row); break;
    case TCcittScheme::T4TwoD: d.DecodeRow2D(row, false); break;
    case TCcittScheme::T6: d.DecodeRow2D(row, true); break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    // Two bytes of setup: the row width and the fill order.
    const int width = 1 + ((data[0] | (data[1] << 8)) & 0x1FFF);
    // Bit 7 of the second byte lies above the 13-bit width mask, so it sets the fill order alone:
    // bytes 0x10, 0x82 give width 1 + 0x210 = 529 and fill order 2.
    const int fillOrder = data[1] & 0x80 ? 2 : 1;
    const uint8_t* coded = data + 2;
    const auto codedSize = int64_t(size - 2);
    // Rounds up to whole bytes: width 529 needs 67.
    const size_t rowBytes = size_t(width + 7) / 8;
    const int maxRows = 16;

    for (TCcittScheme scheme : Schemes) {
        // Exactly one row of room: the sanitizer sees any write past it.
        std::vector<std::vector<uint8_t>> rows;
        TCcittDecoder decoder(coded, codedSize, width, fillOrder);
        // Stops at the end of the coded bytes or after sixteen rows, whichever comes first.
        while (!decoder.Exhausted() && int(rows.size()) < maxRows) {
            std::vector<uint8_t> row(rowBytes);
            DecodeRow(decoder, scheme, row.data());
            rows.push_back(std::move(row));
        }
        for (TCcittScheme again : Schemes) {
            TCcittEncoder encoder(again, width);
            std::vector<uint8_t> out;
            for (const auto& r : rows) {
                // The encoder gets each row's complement while the check below compares with the
                // row itself, so encoder input and decoder output use opposite polarity.
                std::vector<uint8_t> black(rowBytes);
                for (size_t i = 0; i < rowBytes; ++i)
                    black[i] = uint8_t(~r[i]);
                encoder.EncodeRow(black.data(), out);
            }
            encoder.Finish(out);
            // Read back in fill order 1 with the same scheme that coded it, row by row.
            TCcittDecoder check(out.data(), int64_t(out.size()), width, 1);
            for (const auto& r : rows) {
                std::vector<uint8_t> back(rowBytes);
                DecodeRow(check, again, back.data());
                for (size_t i = 0; i < rowBytes; ++i) {
                    // Padding bits past the width in the last byte are not compared: width 529
                    // leaves one bit, mask 0x80.
                    const uint8_t mask = i + 1 == rowBytes && width % 8 ? uint8_t(0xFF << (8 - width % 8)) : 0xFF;
                    if ((back[i] ^ r[i]) & mask)
                        abort();
                }
            }
        }
    }
    return 0;
}
