// GIF read and write throughput. Bytes processed are the decoded Rgb24 pixel bytes, as in the
// other codecs' benchmarks.

#include "imaging/codecs/giffilter.h"
#include "imaging/codecs/giflzw.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/core/ioparams.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

using namespace pixmill;

namespace {

constexpr int Width = 2048, Height = 1536; // 3.1 megapixels

enum class Kind { Palette, Photo };

// Palette: 200 colours in flat areas with detail (the quantizer takes them as they are).
// Photo: a smooth gradient that the quantizer must reduce.
void MakePicture(TIEBitmap& img, Kind kind)
{
    img.Allocate(Width, Height, TIEPixelFormat::Rgb24);
    for (int y = 0; y < Height; ++y) {
        uint8_t* row = img.RowPointer(y);
        for (int x = 0; x < Width; ++x, row += 3) {
            if (kind == Kind::Photo) {
                row[0] = uint8_t(x * 255 / Width), row[1] = uint8_t(y * 255 / Height), row[2] = uint8_t((x ^ y) & 255);
            } else {
                const int i = ((x / 48) * 7 + (y / 32) * 3 + ((x * 7 + y * 13) % 29 == 0 ? 5 : 0)) % 200;
                row[0] = uint8_t(i), row[1] = uint8_t(255 - i), row[2] = uint8_t(i * 3);
            }
        }
    }
}

void Configure(TIOParamsVals& params, bool interlaced)
{
    params.BitsPerSample = 8;
    params.GifInterlaced = interlaced;
    params.GifLzwDecoder = GifLzwDecode;
    params.GifLzwEncoder = GifLzwEncode;
}

std::vector<uint8_t> Encode(TIEBitmap& img, bool interlaced)
{
    TIOParamsVals params;
    Configure(params, interlaced);
    TIEMemoryStream out;
    bool abortFlag = false;
    TProgressRec progress;
    progress.Aborting = &abortFlag;
    GIFWriteStream(out, img, params, progress);
    return out.TakeBytes();
}

void BM_GIFRead(benchmark::State& state, bool interlaced)
{
    TIEBitmap img;
    MakePicture(img, Kind::Palette);
    const std::vector<uint8_t> file = Encode(img, interlaced);
    TIEBitmap target;
    for (auto _ : state) {
        TIEMemoryStream in(file.data(), int64_t(file.size()));
        TIOParamsVals params;
        Configure(params, interlaced);
        bool abortFlag = false;
        TProgressRec progress;
        progress.Aborting = &abortFlag;
        GIFReadStream(in, target, params, progress, false);
        if (abortFlag)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(target.RowPointer(0));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * Width * Height * 3);
    state.counters["file_bytes"] = double(file.size());
}

void BM_GIFWrite(benchmark::State& state, Kind kind)
{
    TIEBitmap img;
    MakePicture(img, kind);
    for (auto _ : state) {
        TIOParamsVals params;
        Configure(params, false);
        TIEMemoryStream out;
        bool abortFlag = false;
        TProgressRec progress;
        progress.Aborting = &abortFlag;
        GIFWriteStream(out, img, params, progress);
        if (abortFlag)
            state.SkipWithError("write failed");
        benchmark::DoNotOptimize(out.Size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * Width * Height * 3);
}

} // namespace

BENCHMARK_CAPTURE(BM_GIFRead, Plain, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GIFRead, Interlaced, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GIFWrite, Palette, Kind::Palette)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GIFWrite, Photo, Kind::Photo)->Unit(benchmark::kMillisecond);
