// Palette choice and index lookup for a 12-megapixel photo-like picture.

#include "imaging/core/iebitmap.h"
#include "imaging/core/iequantizer.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdint>

namespace {

using namespace pixmill;

// Smooth gradients, a few soft blobs and sensor-like noise: many thousands of distinct colours.
void MakePhoto(TIEBitmap& image, int width, int height)
{
    image.Allocate(width, height, TIEPixelFormat::Rgb24);
    // A fixed seed makes every run build the same picture, so timings from different runs can be
    // compared.
    uint32_t seed = 12345;
    for (int y = 0; y < height; ++y) {
        uint8_t* p = image.RowPointer(y);
        for (int x = 0; x < width; ++x, p += 3) {
            // One linear congruential step; uint32_t arithmetic wraps modulo 2^32, so no overflow
            // check is needed.
            seed = seed * 1664525u + 1013904223u;
            // The top four bits give 0..15, so each pixel's noise lies in -8..7.
            const int noise = int(seed >> 28) - 8;
            const double fx = double(x) / width, fy = double(y) / height;
            const double blob = std::exp(-((fx - 0.3) * (fx - 0.3) + (fy - 0.6) * (fy - 0.6)) * 12.0);
            const double sky = 1.0 - fy;
            // Clamps to 0..255 before the cast, because converting an out-of-range double to
            // uint8_t is undefined behaviour.
            auto clamp = [](double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
            p[2] = clamp(60 + 150 * blob + 40 * fx + noise);
            p[1] = clamp(50 + 90 * sky + 60 * std::sin(fx * 9.0) * fy + noise);
            p[0] = clamp(40 + 180 * sky * (1 - blob) + noise);
        }
    }
}

TIEBitmap& Photo()
{
    // Built on the first call and shared by all three benchmarks, so the picture's generation
    // stays outside every timed loop; a zero width marks it as not yet built.
    static TIEBitmap image;
    if (image.Width() == 0)
        MakePhoto(image, 4000, 3000);
    return image;
}

void BM_QuantizeNeural256(benchmark::State& state)
{
    TIEBitmap& image = Photo();
    TIERGB palette[256];
    for (auto _ : state) {
        // The quantizer is constructed inside the loop, so each iteration times a full palette
        // choice over all 12 million pixels.
        TIEQuantizer q(image, palette, 256);
        benchmark::DoNotOptimize(palette[0]);
    }
}
BENCHMARK(BM_QuantizeNeural256)->Unit(benchmark::kMillisecond);

// Palette choice plus one lookup per pixel, as the Indexed8 conversion does it.
void BM_QuantizeAndMap256(benchmark::State& state)
{
    TIEBitmap& image = Photo();
    TIERGB palette[256];
    for (auto _ : state) {
        // The palette choice is inside the timed loop here too, so this time minus
        // BM_QuantizeNeural256's approximates the cost of the per-pixel lookups.
        TIEQuantizer q(image, palette, 256);
        int64_t sum = 0;
        for (int y = 0; y < image.Height(); ++y) {
            const uint8_t* p = image.RowPointer(y);
            // The pointer steps three bytes per pixel, matching the Rgb24 rows that MakePhoto
            // fills.
            for (int x = 0; x < image.Width(); ++x, p += 3)
                sum += q.ColorIndex(TIERGB { p[0], p[1], p[2] });
        }
        // Summing the returned indexes and passing the sum on keeps the compiler from dropping the
        // lookups.
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_QuantizeAndMap256)->Unit(benchmark::kMillisecond);

void BM_QuantizeBoxSplit16(benchmark::State& state)
{
    TIEBitmap& image = Photo();
    TIERGB palette[16];
    for (auto _ : state) {
        TIEQuantizer q(image, palette, 16);
        benchmark::DoNotOptimize(palette[0]);
    }
}
BENCHMARK(BM_QuantizeBoxSplit16)->Unit(benchmark::kMillisecond);

} // namespace
