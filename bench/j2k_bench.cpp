// JPEG 2000 encode and decode throughput. Bytes processed are the Rgb24 pixel bytes, so lossless and
// lossy, JP2 and code stream compare directly.

#include "imaging/codecs/j2k.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/core/ioparams.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

using namespace pixmill;

namespace {

constexpr int Width = 2048, Height = 1536; // 3.1 megapixels

// A photo-like gradient with sensor grain.
void MakePicture(TIEBitmap& img)
{
    img.Allocate(Width, Height, TIEPixelFormat::Rgb24);
    for (int y = 0; y < Height; ++y) {
        uint8_t* row = img.RowPointer(y);
        for (int x = 0; x < Width; ++x, row += 3) {
            // The top four bits of a per-pixel hash give grain of 0 to 15, which is added to each
            // channel.
            const int noise = int(((uint32_t(x) * 1103515245u) ^ (uint32_t(y) * 2654435761u)) >> 28);
            row[0] = uint8_t(x * 255 / Width + noise), row[1] = uint8_t(y * 255 / Height + noise);
            row[2] = uint8_t(((x ^ y) & 255) + noise);
        }
    }
}

// Encodes img at `rate` into a fresh memory stream. `failed` reports whether the abort flag was
// raised, and the bytes are returned either way.
std::vector<uint8_t> Encode(TIEBitmap& img, double rate, int format, bool& failed)
{
    TIOParamsVals params;
    params.J2kRate = rate;
    TIEMemoryStream out;
    bool aborting = false;
    TProgressRec progress;
    // The writer reports failure through this flag, so it must point at storage that lives for the
    // whole call.
    progress.Aborting = &aborting;
    WriteJ2kStream(out, img, params, format, progress);
    failed = aborting;
    return out.TakeBytes();
}

void BM_J2KDecode(benchmark::State& state, double rate, int format)
{
    TIEBitmap img;
    MakePicture(img);
    bool failed = false;
    // The file is encoded once before timing, so each decode iteration measures only
    // ReadJ2kStream.
    const std::vector<uint8_t> file = Encode(img, rate, format, failed);
    if (failed)
        state.SkipWithError("encode failed");
    TIEBitmap target;
    for (auto _ : state) {
        // A fresh stream in every iteration starts each read at position 0.
        TIEMemoryStream in(file.data(), int64_t(file.size()));
        TIOParamsVals params;
        bool aborting = false;
        TProgressRec progress;
        progress.Aborting = &aborting;
        ReadJ2kStream(in, target, params, false, progress);
        if (aborting)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(target.RowPointer(0));
    }
    // Throughput counts the 9437184 uncompressed Rgb24 bytes per iteration, not the file size.
    state.SetBytesProcessed(int64_t(state.iterations()) * Width * Height * 3);
    // This reports the compressed size, so the lossless file and the 0.05-rate file can be
    // compared.
    state.counters["file_bytes"] = double(file.size());
}

void BM_J2KEncode(benchmark::State& state, double rate, int format)
{
    TIEBitmap img;
    MakePicture(img);
    for (auto _ : state) {
        bool failed = false;
        // The whole encode is inside the timed loop, including creating the stream and TakeBytes.
        const std::vector<uint8_t> file = Encode(img, rate, format, failed);
        if (failed)
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(file.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * Width * Height * 3);
}

} // namespace

// A rate of 1.0 goes with the lossless code stream cases and 0.05 with the lossy JP2 cases.
BENCHMARK_CAPTURE(BM_J2KDecode, LosslessCodeStream, 1.0, J2kFormatCodeStream)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_J2KDecode, LossyRate005Jp2, 0.05, J2kFormatJp2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_J2KEncode, LosslessCodeStream, 1.0, J2kFormatCodeStream)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_J2KEncode, LossyRate005Jp2, 0.05, J2kFormatJp2)->Unit(benchmark::kMillisecond);
