// BMP read and write throughput. Bytes processed are the decoded Rgb24 pixel bytes, so the
// numbers of the three kinds of file compare directly.

#include "benchsupport.h"
#include "imaging/codecs/bmp.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/core/ioparams.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

using namespace pixmill;
using namespace pixmill::bench;

namespace {

constexpr int Width = 2048, Height = 1536; // 3.1 megapixels

enum class Kind { Rgb24, Indexed8, Rle8 };

// A photo-like gradient for 24 bits; flat areas with detail for the palette files, where runs
// and literals both occur.
void MakePicture(TIEBitmap& img, Kind kind)
{
    if (kind == Kind::Rgb24)
        MakeGradient(img, Width, Height);
    else
        MakeFlatAreas(img, Width, Height);
}

void Configure(TIOParamsVals& params, Kind kind)
{
    params.BitsPerSample = 8;
    params.SamplesPerPixel = kind == Kind::Rgb24 ? 3 : 1;
    params.BmpRle = kind == Kind::Rle8;
}

void Write(TIEStream& stream, TIEBitmap& img, Kind kind, TProgressRec& progress)
{
    TIOParamsVals params;
    Configure(params, kind);
    BMPWriteStream(stream, img, params, progress);
}

void BM_BMPRead(benchmark::State& state, Kind kind)
{
    TIEBitmap img;
    MakePicture(img, kind);
    const std::vector<uint8_t> file = EncodeWith([&](TIEStream& s, TProgressRec& p) { Write(s, img, kind, p); });
    TIEBitmap target;
    ReadLoop(state, file, target, int64_t(Width) * Height * 3, [&](TIEStream& s, TProgressRec& p) {
        TIOParamsVals params;
        BMPReadStream(s, target, 0, params, p, false, false);
    });
}

void BM_BMPWrite(benchmark::State& state, Kind kind)
{
    TIEBitmap img;
    MakePicture(img, kind);
    WriteLoop(state, int64_t(Width) * Height * 3, [&](TIEStream& s, TProgressRec& p) { Write(s, img, kind, p); });
}

} // namespace

BENCHMARK_CAPTURE(BM_BMPRead, Rgb24, Kind::Rgb24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BMPRead, Indexed8, Kind::Indexed8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BMPRead, Rle8, Kind::Rle8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BMPWrite, Rgb24, Kind::Rgb24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BMPWrite, Indexed8, Kind::Indexed8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BMPWrite, Rle8, Kind::Rle8)->Unit(benchmark::kMillisecond);
