// Icon read and write throughput. Reads decode one large 32-bit or 8-bit entry (bytes processed
// are the decoded Rgb24 bytes); writes turn a few-megapixel picture into the conversion run's
// five-size icon (bytes processed are the source's Rgb24 bytes).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "benchsupport.h"
#include "imaging/codecs/icon.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/core/ioparams.h"

using namespace pixmill;
using namespace pixmill::bench;

namespace {

constexpr int Width = 2048, Height = 1536;  // 3.1 megapixels

// Writes the low `bytes` bytes of v into b at offset `at`, least significant first; b must already
// hold at + bytes entries, since the indexing is unchecked.
void Put(std::vector<uint8_t>& b, size_t at, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// One-entry icon, 32 or 8 bits, with a gradient and a mask that clears a band of pixels.
std::vector<uint8_t> MakeIcon(int bits)
{
    // Rows are padded to a multiple of 4 bytes: 32 bits gives (2048 × 32 + 31) / 32 × 4 = 8192
    // bytes, and 8 bits gives 2048.
    const size_t rowLength = (size_t(Width) * bits + 31) / 32 * 4;
    // The mask has one bit per pixel, padded the same way: (2048 + 31) / 32 × 4 = 256 bytes per
    // row.
    const size_t maskLength = (size_t(Width) + 31) / 32 * 4;
    const size_t palette = bits == 8 ? 1024 : 0;
    // The layout is a 6-byte header, one 16-byte directory entry at 6, and the 40-byte bitmap
    // header at 22. The palette follows, then all pixel rows and then all mask rows. The vector
    // starts zero-filled, so every field not written stays 0.
    std::vector<uint8_t> b(6 + 16 + 40 + palette + (rowLength + maskLength) * Height, 0);
    Put(b, 2, 1, 2);
    Put(b, 4, 1, 2);
    // Entry width and height 0: the header's size is used.
    Put(b, 6 + 4, 1, 2);
    Put(b, 6 + 6, uint32_t(bits), 2);
    // The entry's data length is everything after the first 22 bytes, and its offset is 22.
    Put(b, 6 + 8, uint32_t(b.size() - 22), 4);
    Put(b, 6 + 12, 22, 4);
    Put(b, 22, 40, 4);
    Put(b, 26, Width, 4);
    // The height is written doubled because the mask rows follow the pixel rows in the same
    // bitmap.
    Put(b, 30, 2 * Height, 4);
    Put(b, 34, 1, 2);
    Put(b, 36, uint32_t(bits), 2);
    // 62 = 6 + 16 + 40 is where the palette starts, or the pixels when there is no palette.
    size_t at = 62;
    // There are 256 palette entries of 4 bytes each; the fourth byte of each stays 0.
    for (size_t i = 0; i < palette / 4; ++i, at += 4)
        Put(b, at, uint32_t(i * 0x010305), 3);
    for (int k = 0; k < Height; ++k) {
        uint8_t* row = b.data() + at + size_t(k) * rowLength;
        for (int x = 0; x < Width; ++x) {
            if (bits == 8) {
                row[x] = uint8_t((x / 8 + k / 6) & 255);
            } else {
                uint8_t* p = row + 4 * x;
                p[0] = uint8_t(x * 255 / Width), p[1] = uint8_t(k * 255 / Height), p[2] = uint8_t((x ^ k) & 255);
                p[3] = uint8_t(x & 255);
            }
        }
    }
    at += rowLength * Height;
    // Eight of every 64 rows get all mask bits set, which makes 24 bands and 192 rows in all for a
    // height of 1536.
    for (int k = 0; k < Height; ++k)
        if (k % 64 < 8)
            std::fill_n(b.data() + at + size_t(k) * maskLength, maskLength, uint8_t(0xFF));
    return b;
}

void BM_ICORead(benchmark::State& state, int bits)
{
    // The file is built once, and each iteration reads the same bytes through a fresh memory
    // stream.
    const std::vector<uint8_t> file = MakeIcon(bits);
    TIEBitmap target;
    for (auto _ : state) {
        TIEMemoryStream in(file.data(), int64_t(file.size()));
        TIOParamsVals params;
        const bool aborted
            = RunCodec(in, [&](TIEStream& s, TProgressRec& p) { ICOReadStream(s, target, params, p, false, true); });
        if (aborted || target.Width() != Width)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(target.RowPointer(0));
    }
    // Each iteration counts 2048 × 1536 × 3 = 9437184 bytes, whatever the entry's bit depth.
    state.SetBytesProcessed(int64_t(state.iterations()) * Width * Height * 3);
}

void BM_ICOWrite(benchmark::State& state, int bits)
{
    TIEBitmap img;
    MakeGradient(img, Width, Height);
    WriteLoop(state, int64_t(Width) * Height * 3, [&](TIEStream& s, TProgressRec& p) {
        TIOParamsVals params;
        // All five square sizes get the same bit count, and the full set is written from the one
        // source in every iteration.
        const int sizes[] = {255, 128, 64, 32, 16};
        for (int i = 0; i < 5; ++i) {
            params.IcoSizes[size_t(i)] = TIcoSize{sizes[i], sizes[i]};
            params.IcoBitCounts[size_t(i)] = bits;
        }
        ICOWriteStream(s, img, params, p);
    });
}

}  // namespace

BENCHMARK_CAPTURE(BM_ICORead, Bits32, 32)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ICORead, Bits8, 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ICOWrite, RunIcon24, 24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ICOWrite, Bits8, 8)->Unit(benchmark::kMillisecond);
