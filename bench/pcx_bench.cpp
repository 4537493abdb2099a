// PCX read and write throughput. Bytes processed are the Rgb24 pixel bytes of the picture, so the
// numbers of the different kinds of file compare directly.

#include "imaging/codecs/pcx.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/core/ioparams.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

using namespace pixmill;

namespace {

constexpr int Width = 2048, Height = 1536; // 3.1 megapixels

enum class Kind { Rgb24Rle, Rgb24Raw, Indexed8Rle, Bw1Rle };

// A photo-like gradient for 24 bits; flat areas with detail for the other kinds, where runs and
// single bytes both occur.
void MakePicture(TIEBitmap& img, Kind kind)
{
    img.Allocate(Width, Height, TIEPixelFormat::Rgb24);
    for (int y = 0; y < Height; ++y) {
        uint8_t* row = img.RowPointer(y);
        for (int x = 0; x < Width; ++x, row += 3) {
            if (kind == Kind::Rgb24Rle || kind == Kind::Rgb24Raw) {
                row[0] = uint8_t(x * 255 / Width), row[1] = uint8_t(y * 255 / Height), row[2] = uint8_t((x ^ y) & 255);
            } else {
                const int i = ((x / 48) * 7 + (y / 32) * 3 + ((x * 7 + y * 13) % 29 == 0 ? 5 : 0)) % 200;
                row[0] = uint8_t(i), row[1] = uint8_t(255 - i), row[2] = uint8_t(i * 3);
            }
        }
    }
    if (kind == Kind::Bw1Rle)
        img.SetPixelFormat(TIEPixelFormat::Bw1);
}

void Configure(TIOParamsVals& params, Kind kind)
{
    params.BitsPerSample = kind == Kind::Bw1Rle ? 1 : 8;
    params.SamplesPerPixel = kind == Kind::Indexed8Rle || kind == Kind::Bw1Rle ? 1 : 3;
    params.PcxRle = kind != Kind::Rgb24Raw;
}

std::vector<uint8_t> Encode(TIEBitmap& img, Kind kind)
{
    TIOParamsVals params;
    Configure(params, kind);
    TIEMemoryStream out;
    bool abortFlag = false;
    TProgressRec progress;
    progress.Aborting = &abortFlag;
    PCXWriteStream(out, img, params, progress);
    return out.TakeBytes();
}

void BM_PCXRead(benchmark::State& state, Kind kind)
{
    TIEBitmap img;
    MakePicture(img, kind);
    const std::vector<uint8_t> file = Encode(img, kind);
    TIEBitmap target;
    for (auto _ : state) {
        TIEMemoryStream in(file.data(), int64_t(file.size()));
        TIOParamsVals params;
        bool abortFlag = false;
        TProgressRec progress;
        progress.Aborting = &abortFlag;
        PCXReadStream(in, target, 0, params, progress, false);
        if (abortFlag)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(target.RowPointer(0));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * Width * Height * 3);
    state.counters["file_bytes"] = double(file.size());
}

void BM_PCXWrite(benchmark::State& state, Kind kind)
{
    TIEBitmap img;
    MakePicture(img, kind);
    for (auto _ : state) {
        TIOParamsVals params;
        Configure(params, kind);
        TIEMemoryStream out;
        bool abortFlag = false;
        TProgressRec progress;
        progress.Aborting = &abortFlag;
        PCXWriteStream(out, img, params, progress);
        if (abortFlag)
            state.SkipWithError("write failed");
        benchmark::DoNotOptimize(out.Size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * Width * Height * 3);
}

} // namespace

BENCHMARK_CAPTURE(BM_PCXRead, Rgb24Rle, Kind::Rgb24Rle)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PCXRead, Rgb24Raw, Kind::Rgb24Raw)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PCXRead, Indexed8Rle, Kind::Indexed8Rle)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PCXRead, Bw1Rle, Kind::Bw1Rle)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PCXWrite, Rgb24Rle, Kind::Rgb24Rle)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PCXWrite, Rgb24Raw, Kind::Rgb24Raw)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PCXWrite, Indexed8Rle, Kind::Indexed8Rle)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PCXWrite, Bw1Rle, Kind::Bw1Rle)->Unit(benchmark::kMillisecond);
