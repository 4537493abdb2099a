// PNG read and write throughput. Bytes processed are the decoded Rgb24 pixel bytes, so the kinds of
// file compare directly.

#include "imaging/codecs/pngcodec.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/core/ioparams.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

using namespace pixmill;

namespace {

constexpr int Width = 2048, Height = 1536; // 3.1 megapixels

enum class Kind { Rgb, Rgba, RgbaInterlaced, Palette };

// A photo-like gradient with texture for the colour files; flat areas with detail for the palette.
void MakePicture(TIEBitmap& img, Kind kind)
{
    img.Allocate(Width, Height, TIEPixelFormat::Rgb24);
    for (int y = 0; y < Height; ++y) {
        uint8_t* row = img.RowPointer(y);
        for (int x = 0; x < Width; ++x, row += 3) {
            if (kind != Kind::Palette) {
                const int noise
                    = int(((uint32_t(x) * 1103515245u) ^ (uint32_t(y) * 2654435761u)) >> 28); // sensor grain
                row[0] = uint8_t(x * 255 / Width + noise), row[1] = uint8_t(y * 255 / Height + noise);
                row[2] = uint8_t(((x ^ y) & 255) + noise);
            } else {
                const int i = ((x / 48) * 7 + (y / 32) * 3 + ((x * 7 + y * 13) % 29 == 0 ? 5 : 0)) % 200;
                row[0] = uint8_t(i), row[1] = uint8_t(255 - i), row[2] = uint8_t(i * 3);
            }
        }
    }
    if (kind == Kind::Rgba || kind == Kind::RgbaInterlaced) {
        TIEBitmap& a = img.AlphaPlane();
        for (int y = 0; y < Height; ++y) {
            uint8_t* row = a.RowPointer(y);
            for (int x = 0; x < Width; ++x)
                row[x] = uint8_t((x + y) & 255);
        }
        a.AllMax = false;
    }
}

void Configure(TIOParamsVals& params, Kind kind)
{
    params.BitsPerSample = 8;
    params.SamplesPerPixel = kind == Kind::Palette ? 1 : 3;
    params.PngInterlaced = kind == Kind::RgbaInterlaced;
    params.PngFilter = 2; // what the conversion run asks for
    params.PngCompressionLevel = 5;
}

std::vector<uint8_t> Encode(TIEBitmap& img, TIOParamsVals& params, bool& failed)
{
    TIEMemoryStream out;
    bool abortFlag = false;
    TProgressRec progress;
    progress.Aborting = &abortFlag;
    WritePngStream(out, img, params, img.HasAlphaPlane() ? &img.AlphaPlane() : nullptr, progress);
    failed = abortFlag;
    return out.TakeBytes();
}

void BM_PNGRead(benchmark::State& state, Kind kind)
{
    TIEBitmap img;
    MakePicture(img, kind);
    TIOParamsVals params;
    Configure(params, kind);
    bool failed = false;
    const std::vector<uint8_t> file = Encode(img, params, failed);
    TIEBitmap target;
    for (auto _ : state) {
        TIEMemoryStream in(file.data(), int64_t(file.size()));
        TIOParamsVals readParams;
        bool abortFlag = false;
        TProgressRec progress;
        progress.Aborting = &abortFlag;
        ReadPngStream(in, target, readParams, false, false, progress);
        if (abortFlag)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(target.RowPointer(0));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * Width * Height * 3);
    state.counters["file_bytes"] = double(file.size());
}

void BM_PNGWrite(benchmark::State& state, Kind kind)
{
    TIEBitmap img;
    MakePicture(img, kind);
    for (auto _ : state) {
        TIOParamsVals params;
        Configure(params, kind);
        bool failed = false;
        const std::vector<uint8_t> file = Encode(img, params, failed);
        if (failed)
            state.SkipWithError("write failed");
        benchmark::DoNotOptimize(file.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * Width * Height * 3);
}

} // namespace

BENCHMARK_CAPTURE(BM_PNGRead, Rgb, Kind::Rgb)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PNGRead, Rgba, Kind::Rgba)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PNGRead, RgbaInterlaced, Kind::RgbaInterlaced)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PNGRead, Palette, Kind::Palette)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PNGWrite, Rgb, Kind::Rgb)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PNGWrite, Rgba, Kind::Rgba)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PNGWrite, RgbaInterlaced, Kind::RgbaInterlaced)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PNGWrite, Palette, Kind::Palette)->Unit(benchmark::kMillisecond);
