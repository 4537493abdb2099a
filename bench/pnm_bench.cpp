// PNM read and write throughput. Bytes processed are the Rgb24 pixel bytes of the picture, so the
// numbers of the variants compare directly.

#include "imaging/codecs/pnm.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/core/ioparams.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <string>
#include <vector>

using namespace pixmill;

namespace {

constexpr int Width = 2048, Height = 1536; // 3.1 megapixels

enum class Kind { P6, P5, P4, P3 };

// A bitmap is written from a Bw1 buffer, as the conversion run hands it over.
void MakePicture(TIEBitmap& img, Kind kind)
{
    img.Allocate(Width, Height, TIEPixelFormat::Rgb24);
    for (int y = 0; y < Height; ++y) {
        uint8_t* row = img.RowPointer(y);
        for (int x = 0; x < Width; ++x, row += 3)
            row[0] = uint8_t(x * 255 / Width), row[1] = uint8_t(y * 255 / Height), row[2] = uint8_t((x ^ y) & 255);
    }
    if (kind == Kind::P4)
        img.SetPixelFormat(TIEPixelFormat::Bw1);
}

void Configure(TIOParamsVals& params, Kind kind)
{
    params.BitsPerSample = kind == Kind::P4 ? 1 : 8;
    params.SamplesPerPixel = kind == Kind::P5 || kind == Kind::P4 ? 1 : 3;
}

// The writer makes the raw variants; the plain pixmap is written here as netpbm lays it out.
std::vector<uint8_t> Encode(TIEBitmap& img, Kind kind)
{
    if (kind == Kind::P3) {
        std::string text = "P3\n" + std::to_string(Width) + " " + std::to_string(Height) + "\n255\n";
        for (int y = 0; y < Height; ++y) {
            const uint8_t* p = img.RowPointer(y);
            for (int x = 0; x < Width; ++x, p += 3)
                text += std::to_string(p[2]) + " " + std::to_string(p[1]) + " " + std::to_string(p[0])
                    + (x % 5 == 4 ? "\n" : " ");
        }
        return std::vector<uint8_t>(text.begin(), text.end());
    }
    TIOParamsVals params;
    Configure(params, kind);
    TIEMemoryStream out;
    bool abortFlag = false;
    TProgressRec progress;
    progress.Aborting = &abortFlag;
    PNMWriteStream(out, img, params, progress);
    return out.TakeBytes();
}

void BM_PNMRead(benchmark::State& state, Kind kind)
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
        PNMReadStream(in, target, params, progress, false);
        if (abortFlag)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(target.RowPointer(0));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * Width * Height * 3);
    state.counters["file_bytes"] = double(file.size());
}

void BM_PNMWrite(benchmark::State& state, Kind kind)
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
        PNMWriteStream(out, img, params, progress);
        if (abortFlag)
            state.SkipWithError("write failed");
        benchmark::DoNotOptimize(out.Size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * Width * Height * 3);
}

} // namespace

BENCHMARK_CAPTURE(BM_PNMRead, P6, Kind::P6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PNMRead, P5, Kind::P5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PNMRead, P4, Kind::P4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PNMRead, P3, Kind::P3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PNMWrite, P6, Kind::P6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PNMWrite, P5, Kind::P5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PNMWrite, P4, Kind::P4)->Unit(benchmark::kMillisecond);
