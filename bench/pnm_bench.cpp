// PNM read and write throughput. Bytes processed are the Rgb24 pixel bytes of the picture, so the
// numbers of the variants compare directly.

#include "benchsupport.h"
#include "imaging/codecs/pnm.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/core/ioparams.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <string>
#include <vector>

using namespace pixmill;
using namespace pixmill::bench;

namespace {

constexpr int Width = 2048, Height = 1536; // 3.1 megapixels

enum class Kind { P6, P5, P4, P3 };

// A bitmap is written from a Bw1 buffer, as the conversion run hands it over.
void MakePicture(TIEBitmap& img, Kind kind)
{
    MakeGradient(img, Width, Height);
    if (kind == Kind::P4)
        img.SetPixelFormat(TIEPixelFormat::Bw1);
}

void Configure(TIOParamsVals& params, Kind kind)
{
    params.BitsPerSample = kind == Kind::P4 ? 1 : 8;
    params.SamplesPerPixel = kind == Kind::P5 || kind == Kind::P4 ? 1 : 3;
}

void Write(TIEStream& stream, TIEBitmap& img, Kind kind, TProgressRec& progress)
{
    TIOParamsVals params;
    Configure(params, kind);
    PNMWriteStream(stream, img, params, progress);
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
    return EncodeWith([&](TIEStream& s, TProgressRec& p) { Write(s, img, kind, p); });
}

void BM_PNMRead(benchmark::State& state, Kind kind)
{
    TIEBitmap img;
    MakePicture(img, kind);
    const std::vector<uint8_t> file = Encode(img, kind);
    TIEBitmap target;
    ReadLoop(state, file, target, int64_t(Width) * Height * 3, [&](TIEStream& s, TProgressRec& p) {
        TIOParamsVals params;
        PNMReadStream(s, target, params, p, false);
    });
}

void BM_PNMWrite(benchmark::State& state, Kind kind)
{
    TIEBitmap img;
    MakePicture(img, kind);
    WriteLoop(state, int64_t(Width) * Height * 3, [&](TIEStream& s, TProgressRec& p) { Write(s, img, kind, p); });
}

} // namespace

BENCHMARK_CAPTURE(BM_PNMRead, P6, Kind::P6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PNMRead, P5, Kind::P5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PNMRead, P4, Kind::P4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PNMRead, P3, Kind::P3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PNMWrite, P6, Kind::P6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PNMWrite, P5, Kind::P5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PNMWrite, P4, Kind::P4)->Unit(benchmark::kMillisecond);
