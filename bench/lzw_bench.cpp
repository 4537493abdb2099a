// LZW throughput of both variants. Bytes processed are the uncompressed bytes, so encode and
// decode numbers compare directly.

#include "imaging/codecs/giflzw.h"
#include "imaging/codecs/tiflzw.h"
#include "imaging/core/iestream.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

using namespace pixmill;

namespace {

constexpr int Width = 2048, Height = 1536; // 3.1 megapixels, one byte each

// Flat areas with detail, as in a palette image: runs and literals both occur.
std::vector<uint8_t> MakeIndexes()
{
    // One byte per pixel in row-major order, 3145728 bytes in all.
    std::vector<uint8_t> p(size_t(Width) * Height);
    for (int y = 0; y < Height; ++y)
        for (int x = 0; x < Width; ++x)
            p[size_t(y) * Width + size_t(x)]
                = uint8_t(((x / 48) * 7 + (y / 32) * 3 + ((x * 7 + y * 13) % 29 == 0 ? 5 : 0)) % 200);
    return p;
}

std::vector<uint8_t> GifEncoded(const std::vector<uint8_t>& pixels)
{
    TIEMemoryStream out;
    GifLzwEncode(out, Height, Width, false, pixels.data(), 8);
    return out.TakeBytes();
}

std::vector<uint8_t> TiffEncoded(const std::vector<uint8_t>& pixels)
{
    TIEMemoryStream out;
    void* state = nullptr;
    // Each row is a separate call, and the encoder state is carried through `state`, which starts
    // as nullptr.
    for (int y = 0; y < Height; ++y)
        TiffLzwEncode(pixels.data() + size_t(y) * Width, Width, out, &state);
    // A final call with no data comes after every row and passes the same state.
    TiffLzwEncode(nullptr, 0, out, &state);
    return out.TakeBytes();
}

void BM_LZWGifEncode(benchmark::State& state)
{
    const std::vector<uint8_t> pixels = MakeIndexes();
    size_t coded = 0;
    // Every iteration encodes the same input, so keeping only the last size is enough for the
    // counter.
    for (auto _ : state)
        coded = GifEncoded(pixels).size();
    state.SetBytesProcessed(int64_t(state.iterations()) * Width * Height);
    state.counters["coded_bytes"] = double(coded);
}

void BM_LZWGifDecode(benchmark::State& state)
{
    const std::vector<uint8_t> pixels = MakeIndexes();
    const std::vector<uint8_t> coded = GifEncoded(pixels);
    // The buffer is sized to the pixel count so the decoder can write the whole picture into it.
    std::vector<uint8_t> out(pixels.size());
    for (auto _ : state) {
        TIEMemoryStream in(coded.data(), int64_t(coded.size()));
        GifLzwDecode(in, Height, Width, false, out.data());
        // A stream that is still at position 0 means the decoder consumed nothing.
        if (in.Position() == 0)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    // This is checked once, after timing: out holds the last iteration's decode, which must equal
    // the source bytes.
    if (out != pixels)
        state.SkipWithError("round trip differs");
    state.SetBytesProcessed(int64_t(state.iterations()) * Width * Height);
}

void BM_LZWTiffEncode(benchmark::State& state)
{
    const std::vector<uint8_t> pixels = MakeIndexes();
    size_t coded = 0;
    for (auto _ : state)
        coded = TiffEncoded(pixels).size();
    state.SetBytesProcessed(int64_t(state.iterations()) * Width * Height);
    state.counters["coded_bytes"] = double(coded);
}

void BM_LZWTiffDecode(benchmark::State& state)
{
    const std::vector<uint8_t> pixels = MakeIndexes();
    const std::vector<uint8_t> coded = TiffEncoded(pixels);
    for (auto _ : state) {
        // A new guard is made in every pass, and all row calls in that pass share its handle.
        TTiffLzwDecodeGuard guard(TiffLzwDecode);
        for (int y = 0; y < Height; ++y) {
            // Each call gets the whole coded buffer and the row length, and it returns the decoded
            // row or null.
            const uint8_t* row = TiffLzwDecode(coded.data(), int64_t(coded.size()), Width, guard.Handle());
            if (!row) {
                state.SkipWithError("decode failed");
                break;
            }
            benchmark::DoNotOptimize(row);
        }
    }
    // The count is 3145728 uncompressed bytes per pass, the same as in the encode cases.
    state.SetBytesProcessed(int64_t(state.iterations()) * Width * Height);
}

} // namespace

BENCHMARK(BM_LZWGifEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LZWGifDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LZWTiffEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LZWTiffDecode)->Unit(benchmark::kMillisecond);
