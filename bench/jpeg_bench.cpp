// JPEG decode and encode throughput on a photo-like picture. Bytes processed are the Rgb24 pixel
// bytes, so decode and encode numbers compare directly with the other codecs.

#include "benchsupport.h"
#include "imaging/codecs/jpeg.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/core/ioparams.h"
#include "imaging/proc/imageproc.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdint>
#include <vector>

using namespace pixmill;
using namespace pixmill::bench;

namespace {

constexpr int Width = 2048, Height = 1536; // 3.1 megapixels

// Smooth gradients with some texture: what a camera picture looks like to the entropy coder.
void MakePicture(TIEBitmap& img)
{
    img.Allocate(Width, Height, TIEPixelFormat::Rgb24);
    for (int y = 0; y < Height; ++y) {
        uint8_t* row = img.RowPointer(y);
        for (int x = 0; x < Width; ++x, row += 3) {
            // t runs from -1 to 1, so before noise red lies in 28 to 228 and blue in 120 to 280;
            // clamping keeps both within 0 to 255.
            const double t = std::sin(x * 0.013) * std::cos(y * 0.009);
            uint32_t h = uint32_t(x) * 0x9E3779B1u ^ uint32_t(y) * 0x85EBCA77u;
            h ^= h >> 15;
            h *= 0x2C1B3C6Du;
            // The shift and multiply above mix the hash bits, and the noise is taken from bits 12
            // to 16, giving 0 to 31.
            const int noise = int((h >> 12) & 31);
            row[0] = uint8_t(std::clamp(int(128 + 100 * t) + noise, 0, 255));
            // Green is a diagonal ramp over x + y, with half the noise added.
            row[1] = uint8_t((x + y) * 255 / (Width + Height) + noise / 2);
            row[2] = uint8_t(std::clamp(int(200 - 80 * t) - noise, 0, 255));
        }
    }
}

// The defaults give a baseline YCbCr file; a brace list fills progressive first and then
// colorSpace.
struct Options {
    bool progressive = false;
    uint8_t colorSpace = JpegYCbCr;
};

void Configure(TIOParamsVals& params, const Options& o)
{
    // Quality is fixed at 85 in every case, so only the layout and the colour space vary.
    params.JpegQuality = 85;
    params.JpegProgressive = o.progressive;
    params.JpegColorSpace = o.colorSpace;
}

std::vector<uint8_t> Encode(TIEBitmap& img, const Options& o)
{
    TIOParamsVals params;
    Configure(params, o);
    return EncodeWith([&](TIEStream& s, TProgressRec& p) { WriteJpegStream(s, img, params, p); });
}

void BM_JPEGDecode(benchmark::State& state, Options o, int scale)
{
    TIEBitmap img;
    MakePicture(img);
    const std::vector<uint8_t> file = Encode(img, o);
    TIEBitmap target;
    // The target is set up once and reused by every iteration of the read loop.
    target.SetLocation(ieMemoryBlock);
    // Full-size pixel bytes even when scaled: the number shows what scaling saves.
    ReadLoop(state, file, target, int64_t(Width) * Height * 3, [&](TIEStream& s, TProgressRec& p) {
        TIOParamsVals params;
        params.JpegScale = scale;
        ReadJpegStream(s, nullptr, target, false, false, p, params);
    });
}

void BM_JPEGEncode(benchmark::State& state, Options o)
{
    TIEBitmap img;
    // The location is set before MakePicture allocates the pixels.
    img.SetLocation(ieMemoryBlock);
    MakePicture(img);
    for (auto _ : state) {
        const std::vector<uint8_t> file = Encode(img, o);
        // An empty result is taken to mean the encode failed.
        if (file.empty())
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(file.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * Width * Height * 3);
}

// Decode and Lanczos3 down to targetWidth (aspect kept), the whole picture or from a reduced-scale
// decode at least twice the target, as a run that shrinks does.
void BM_JPEGShrink(benchmark::State& state, int targetWidth, bool reduced)
{
    TIEBitmap img;
    MakePicture(img);
    const std::vector<uint8_t> file = Encode(img, Options {});
    // The height keeps the aspect ratio: 160 gives 160 × 1536 / 2048 = 120, and 614 (2048 × 3 /
    // 10) gives 460, truncated from 460.5.
    const int targetHeight = int(int64_t(targetWidth) * Height / Width);
    for (auto _ : state) {
        // A new bitmap is made in every iteration, so allocating the decoded picture is part of
        // the timing.
        TIEBitmap target;
        target.SetLocation(ieMemoryBlock);
        TIEMemoryStream in(file.data(), int64_t(file.size()));
        const bool aborted = RunCodec(in, [&](TIEStream& s, TProgressRec& p) {
            TIOParamsVals params;
            if (reduced) {
                // This asks for a decode no smaller than twice the target, 320 × 240 for the
                // thumbnail, and Lanczos3 then does the final step.
                params.DecodeMinWidth = 2 * targetWidth;
                params.DecodeMinHeight = 2 * targetHeight;
            }
            ReadJpegStream(s, nullptr, target, false, false, p, params);
        });
        TImageProc proc(&target);
        proc.AutoUndo = false;
        proc.Resample(targetWidth, targetHeight, rfLanczos3);
        // An aborted read, or a result that is not exactly targetWidth wide, skips the case. No
        // bytes figure is set here, so only time is reported.
        if (aborted || target.Width() != targetWidth)
            state.SkipWithError("decode or resample failed");
    }
}

} // namespace

// Each Full and Reduced pair differs only in the reduced flag, so their times show what a smaller
// decode saves.
BENCHMARK_CAPTURE(BM_JPEGShrink, Thumbnail160Full, 160, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JPEGShrink, Thumbnail160Reduced, 160, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JPEGShrink, Shrink30PercentFull, Width * 3 / 10, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JPEGShrink, Shrink30PercentReduced, Width * 3 / 10, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JPEGDecode, Baseline, Options {}, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JPEGDecode, Progressive, Options { true }, 1)->Unit(benchmark::kMillisecond);
// Gray and Cmyk change only colorSpace, and progressive stays false.
BENCHMARK_CAPTURE(BM_JPEGDecode, Gray, Options { false, JpegGray }, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JPEGDecode, Cmyk, Options { false, JpegCmyk }, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JPEGDecode, Scaled1of8, Options {}, 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JPEGEncode, Baseline, Options {})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JPEGEncode, Progressive, Options { true })->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JPEGEncode, Cmyk, Options { false, JpegCmyk })->Unit(benchmark::kMillisecond);
