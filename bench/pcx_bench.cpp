// PCX read and write throughput. Bytes processed are the Rgb24 pixel bytes of the picture, so the
// numbers of the different kinds of file compare directly.

#include "benchsupport.h"
#include "imaging/codecs/pcx.h"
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

// Two 24-bit kinds that differ only in RLE, plus an indexed kind and a 1-bit kind.
enum class Kind { Rgb24Rle, Rgb24Raw, Indexed8Rle, Bw1Rle };

// A photo-like gradient for 24 bits; flat areas with detail for the other kinds, where runs and
// single bytes both occur.
void MakePicture(TIEBitmap& img, Kind kind)
{
    if (kind == Kind::Rgb24Rle || kind == Kind::Rgb24Raw)
        MakeGradient(img, Width, Height);
    else
        MakeFlatAreas(img, Width, Height);
    // The 1-bit kind converts the flat areas after they are made.
    if (kind == Kind::Bw1Rle)
        img.SetPixelFormat(TIEPixelFormat::Bw1);
}

void Configure(TIOParamsVals& params, Kind kind)
{
    // 1 bit for the 1-bit kind, otherwise 8; one sample for the indexed and 1-bit kinds, three for
    // both 24-bit kinds; RLE for every kind but Rgb24Raw.
    params.BitsPerSample = kind == Kind::Bw1Rle ? 1 : 8;
    params.SamplesPerPixel = kind == Kind::Indexed8Rle || kind == Kind::Bw1Rle ? 1 : 3;
    params.PcxRle = kind != Kind::Rgb24Raw;
}

void Write(TIEStream& stream, TIEBitmap& img, Kind kind, TProgressRec& progress)
{
    TIOParamsVals params;
    Configure(params, kind);
    PCXWriteStream(stream, img, params, progress);
}

void BM_PCXRead(benchmark::State& state, Kind kind)
{
    TIEBitmap img;
    MakePicture(img, kind);
    // The file is encoded once with the same Configure as the write case, so each read decodes the
    // matching kind.
    const std::vector<uint8_t> file = EncodeWith([&](TIEStream& s, TProgressRec& p) { Write(s, img, kind, p); });
    TIEBitmap target;
    // Every kind counts 9437184 bytes, even the 1-bit file, whose pixels hold far fewer.
    ReadLoop(state, file, target, int64_t(Width) * Height * 3, [&](TIEStream& s, TProgressRec& p) {
        TIOParamsVals params;
        // There is no Configure here: the read gets default parameters for every kind.
        PCXReadStream(s, target, 0, params, p, false);
    });
}

void BM_PCXWrite(benchmark::State& state, Kind kind)
{
    TIEBitmap img;
    MakePicture(img, kind);
    // The picture is built once, and only the write is repeated.
    WriteLoop(state, int64_t(Width) * Height * 3, [&](TIEStream& s, TProgressRec& p) { Write(s, img, kind, p); });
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
