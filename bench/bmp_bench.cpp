// BMP read and write throughput. Bytes processed are the decoded Rgb24 pixel bytes, so the
// numbers of the three kinds of file compare directly.

#include "imaging/codecs/bmp.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/core/ioparams.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

using namespace pixmill;

namespace {

constexpr int Width = 2048, Height = 1536; // 3.1 megapixels

enum class Kind { Rgb24, Indexed8, Rle8 };

// A photo-like gradient for 24 bits; flat areas with detail for the palette files, where runs
// and literals both occur.
void MakePicture(TIEBitmap& img, Kind kind)
{
    img.Allocate(Width, Height, TIEPixelFormat::Rgb24);
    for (int y = 0; y < Height; ++y) {
        uint8_t* row = img.RowPointer(y);
        for (int x = 0; x < Width; ++x, row += 3) {
            if (kind == Kind::Rgb24) {
                row[0] = uint8_t(x * 255 / Width), row[1] = uint8_t(y * 255 / Height), row[2] = uint8_t((x ^ y) & 255);
            } else {
                const int i = ((x / 48) * 7 + (y / 32) * 3 + ((x * 7 + y * 13) % 29 == 0 ? 5 : 0)) % 200;
                row[0] = uint8_t(i), row[1] = uint8_t(255 - i), row[2] = uint8_t(i * 3);
            }
        }
    }
}

void Configure(TIOParamsVals& params, Kind kind)
{
    params.BitsPerSample = 8;
    params.SamplesPerPixel = kind == Kind::Rgb24 ? 3 : 1;
    params.BmpRle = kind == Kind::Rle8;
}

std::vector<uint8_t> Encode(TIEBitmap& img, Kind kind)
{
    TIOParamsVals params;
    Configure(params, kind);
    TIEMemoryStream out;
    bool abortFlag = false;
    TProgressRec progress;
    progress.Aborting = &abortFlag;
    BMPWriteStream(out, img, params, progress);
    return out.TakeBytes();
}

void BM_BMPRead(benchmark::State& state, Kind kind)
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
        BMPReadStream(in, target, 0, params, progress, false, false);
        if (abortFlag)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(target.RowPointer(0));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * Width * Height * 3);
    state.counters["file_bytes"] = double(file.size());
}

void BM_BMPWrite(benchmark::State& state, Kind kind)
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
        BMPWriteStream(out, img, params, progress);
        if (abortFlag)
            state.SkipWithError("write failed");
        benchmark::DoNotOptimize(out.Size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * Width * Height * 3);
}

} // namespace

BENCHMARK_CAPTURE(BM_BMPRead, Rgb24, Kind::Rgb24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BMPRead, Indexed8, Kind::Indexed8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BMPRead, Rle8, Kind::Rle8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BMPWrite, Rgb24, Kind::Rgb24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BMPWrite, Indexed8, Kind::Indexed8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BMPWrite, Rle8, Kind::Rle8)->Unit(benchmark::kMillisecond);
