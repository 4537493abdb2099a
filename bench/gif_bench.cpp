// GIF read and write throughput. Bytes processed are the decoded Rgb24 pixel bytes, as in the
// other codecs' benchmarks.

#include "benchsupport.h"
#include "imaging/codecs/giffilter.h"
#include "imaging/codecs/giflzw.h"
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

enum class Kind { Palette, Photo };

// Palette: 200 colours in flat areas with detail (the quantizer takes them as they are).
// Photo: a smooth gradient that the quantizer must reduce.
void MakePicture(TIEBitmap& img, Kind kind)
{
    if (kind == Kind::Photo)
        MakeGradient(img, Width, Height);
    else
        MakeFlatAreas(img, Width, Height);
}

void Configure(TIOParamsVals& params, bool interlaced)
{
    params.BitsPerSample = 8;
    params.GifInterlaced = interlaced;
    params.GifLzwDecoder = GifLzwDecode;
    params.GifLzwEncoder = GifLzwEncode;
}

void Write(TIEStream& stream, TIEBitmap& img, bool interlaced, TProgressRec& progress)
{
    TIOParamsVals params;
    Configure(params, interlaced);
    GIFWriteStream(stream, img, params, progress);
}

void BM_GIFRead(benchmark::State& state, bool interlaced)
{
    TIEBitmap img;
    MakePicture(img, Kind::Palette);
    const std::vector<uint8_t> file
        = EncodeWith([&](TIEStream& s, TProgressRec& p) { Write(s, img, interlaced, p); });
    TIEBitmap target;
    ReadLoop(state, file, target, int64_t(Width) * Height * 3, [&](TIEStream& s, TProgressRec& p) {
        TIOParamsVals params;
        Configure(params, interlaced);
        GIFReadStream(s, target, params, p, false);
    });
}

void BM_GIFWrite(benchmark::State& state, Kind kind)
{
    TIEBitmap img;
    MakePicture(img, kind);
    WriteLoop(state, int64_t(Width) * Height * 3, [&](TIEStream& s, TProgressRec& p) { Write(s, img, false, p); });
}

} // namespace

BENCHMARK_CAPTURE(BM_GIFRead, Plain, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GIFRead, Interlaced, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GIFWrite, Palette, Kind::Palette)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GIFWrite, Photo, Kind::Photo)->Unit(benchmark::kMillisecond);
