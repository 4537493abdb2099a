// Targa read and write throughput. Bytes processed are the decoded Rgb24 pixel bytes, so the
// numbers of the different kinds of file compare directly.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "benchsupport.h"
#include "imaging/codecs/targa.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/core/ioparams.h"

using namespace pixmill;
using namespace pixmill::bench;

namespace {

constexpr int Width = 2048, Height = 1536;  // 3.1 megapixels

enum class Kind { Rgb24, Rle24, Alpha32, Mapped8, RleMapped8 };

// True for the two palette kinds, which Configure writes with one sample per pixel.
bool Mapped(Kind k) { return k == Kind::Mapped8 || k == Kind::RleMapped8; }

// A photo-like gradient for true colour; flat areas with detail for the palette files, where
// runs and raw packets both occur.
void MakePicture(TIEBitmap& img, Kind kind)
{
    // Rle24 shares the flat picture with the palette kinds so that its encoder meets long runs;
    // Rgb24 and Alpha32 use the gradient.
    if (Mapped(kind) || kind == Kind::Rle24)
        MakeFlatAreas(img, Width, Height);
    else
        MakeGradient(img, Width, Height);
    if (kind == Kind::Alpha32) {
        // Alpha32 adds an alpha plane holding a diagonal ramp: each value is (x + y) mod 256, so
        // the ramp repeats every 256 pixels.
        TIEBitmap& a = img.AlphaPlane();
        for (int y = 0; y < Height; ++y) {
            uint8_t* row = a.RowPointer(y);
            for (int x = 0; x < Width; ++x)
                row[x] = uint8_t((x + y) & 255);
        }
    }
}

void Configure(TIOParamsVals& params, Kind kind)
{
    params.BitsPerSample = 8;
    // Alpha32 gets the same values as Rgb24 here; its bitmap with the alpha plane is the only
    // difference.
    params.SamplesPerPixel = Mapped(kind) ? 1 : 3;
    params.TgaRle = kind == Kind::Rle24 || kind == Kind::RleMapped8;
    params.TgaGrayscale = false;
}

void Write(TIEStream& stream, TIEBitmap& img, Kind kind, TProgressRec& progress)
{
    TIOParamsVals params;
    Configure(params, kind);
    TGAWriteStream(stream, img, params, progress);
}

void BM_TGARead(benchmark::State& state, Kind kind)
{
    TIEBitmap img;
    MakePicture(img, kind);
    // The file is encoded once, before the timed loop, so only decoding is measured.
    const std::vector<uint8_t> file = EncodeWith([&](TIEStream& s, TProgressRec& p) { Write(s, img, kind, p); });
    TIEBitmap target;
    // Every kind counts three bytes per pixel, including the palette kinds, whose files store one
    // index per pixel.
    ReadLoop(state, file, target, int64_t(Width) * Height * 3, [&](TIEStream& s, TProgressRec& p) {
        TIOParamsVals params;
        // Fresh parameters for each read, so no value set by an earlier decode carries into the
        // next one.
        TGAReadStream(s, target, params, p, false);
    });
}

void BM_TGAWrite(benchmark::State& state, Kind kind)
{
    TIEBitmap img;
    MakePicture(img, kind);
    // Each iteration encodes the whole picture with the same parameters that BM_TGARead's file was
    // written with.
    WriteLoop(state, int64_t(Width) * Height * 3, [&](TIEStream& s, TProgressRec& p) { Write(s, img, kind, p); });
}

}  // namespace

// Each capture registers one benchmark, named after the function and the kind, with that kind as
// its extra argument.
BENCHMARK_CAPTURE(BM_TGARead, Rgb24, Kind::Rgb24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TGARead, Rle24, Kind::Rle24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TGARead, Alpha32, Kind::Alpha32)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TGARead, Mapped8, Kind::Mapped8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TGARead, RleMapped8, Kind::RleMapped8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TGAWrite, Rgb24, Kind::Rgb24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TGAWrite, Rle24, Kind::Rle24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TGAWrite, Alpha32, Kind::Alpha32)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TGAWrite, Mapped8, Kind::Mapped8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TGAWrite, RleMapped8, Kind::RleMapped8)->Unit(benchmark::kMillisecond);
