// PNG read and write throughput. Bytes processed are the decoded Rgb24 pixel bytes, so the kinds of
// file compare directly.

#include "benchsupport.h"
#include "imaging/codecs/pngcodec.h"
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

// Three colour kinds that differ in alpha and interlacing, plus a palette kind.
enum class Kind { Rgb, Rgba, RgbaInterlaced, Palette };

// A photo-like gradient with texture for the colour files; flat areas with detail for the palette.
void MakePicture(TIEBitmap& img, Kind kind)
{
    if (kind == Kind::Palette) {
        MakeFlatAreas(img, Width, Height);
    } else {
        img.Allocate(Width, Height, TIEPixelFormat::Rgb24);
        for (int y = 0; y < Height; ++y) {
            uint8_t* row = img.RowPointer(y);
            for (int x = 0; x < Width; ++x, row += 3) {
                // The top four bits of a hash give 0 to 15, which is added to each channel.
                const int noise
                    = int(((uint32_t(x) * 1103515245u) ^ (uint32_t(y) * 2654435761u)) >> 28); // sensor grain
                row[0] = uint8_t(x * 255 / Width + noise), row[1] = uint8_t(y * 255 / Height + noise);
                row[2] = uint8_t(((x ^ y) & 255) + noise);
            }
        }
    }
    // Both alpha kinds fill the plane with a diagonal ramp, (x + y) & 255, which repeats every 256
    // pixels.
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
    // One sample for the palette kind and three otherwise; the alpha plane is handed to the writer
    // separately in Write.
    params.SamplesPerPixel = kind == Kind::Palette ? 1 : 3;
    // Only RgbaInterlaced is interlaced.
    params.PngInterlaced = kind == Kind::RgbaInterlaced;
    params.PngFilter = 2; // what the conversion run asks for
    params.PngCompressionLevel = 5;
}

void Write(TIEStream& stream, TIEBitmap& img, Kind kind, TProgressRec& progress)
{
    TIOParamsVals params;
    Configure(params, kind);
    // The alpha plane is passed only when the bitmap reports having one; otherwise the writer gets
    // nullptr.
    WritePngStream(stream, img, params, img.HasAlphaPlane() ? &img.AlphaPlane() : nullptr, progress);
}

void BM_PNGRead(benchmark::State& state, Kind kind)
{
    TIEBitmap img;
    MakePicture(img, kind);
    // The file is encoded once with the write case's settings, and the reads below pass default
    // params.
    const std::vector<uint8_t> file = EncodeWith([&](TIEStream& s, TProgressRec& p) { Write(s, img, kind, p); });
    TIEBitmap target;
    // All kinds count 9437184 bytes, whatever the file holds.
    ReadLoop(state, file, target, int64_t(Width) * Height * 3, [&](TIEStream& s, TProgressRec& p) {
        TIOParamsVals params;
        ReadPngStream(s, target, params, false, false, p);
    });
}

void BM_PNGWrite(benchmark::State& state, Kind kind)
{
    TIEBitmap img;
    MakePicture(img, kind);
    WriteLoop(state, int64_t(Width) * Height * 3, [&](TIEStream& s, TProgressRec& p) { Write(s, img, kind, p); });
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
