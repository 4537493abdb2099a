// Lanczos3 resampling of a 24-megapixel picture: to half size and to a 160-pixel-wide thumbnail.

#include "imaging/core/iebitmap.h"
#include "imaging/proc/imageproc.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdint>

namespace {

using namespace pixmill;

// Gradients, fine stripes and noise, so that the filter has real detail to work on.
void MakePicture(TIEBitmap& image, int width, int height)
{
    image.Allocate(width, height, TIEPixelFormat::Rgb24);
    uint32_t seed = 2024;
    for (int y = 0; y < height; ++y) {
        uint8_t* p = image.RowPointer(y);
        for (int x = 0; x < width; ++x, p += 3) {
            seed = seed * 1664525u + 1013904223u;
            const int noise = int(seed >> 27) - 16;
            const double fx = double(x) / width, fy = double(y) / height;
            auto clamp = [](double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
            p[2] = clamp(255 * fx + noise);
            p[1] = clamp(128 + 100 * std::sin(x * 0.37) * std::cos(y * 0.11) + noise);
            p[0] = clamp(255 * (1 - fy) + ((x / 3 + y / 3) % 2 ? 40 : -40));
        }
    }
}

TIEBitmap& Picture()
{
    static TIEBitmap image;
    if (image.Width() == 0)
        MakePicture(image, 6000, 4000);
    return image;
}

void Run(benchmark::State& state, int width, int height)
{
    TIEBitmap& source = Picture();
    TImageProc proc(&source);
    proc.AutoUndo = false; // measure the filter, not the undo copy
    for (auto _ : state) {
        TIEBitmap dest;
        proc.ResampleTo(dest, width, height, rfLanczos3);
        benchmark::DoNotOptimize(dest.RowPointer(0));
    }
    state.SetItemsProcessed(state.iterations() * int64_t(source.Width()) * source.Height());
}

void BM_ResampleLanczos3Half(benchmark::State& state)
{
    Run(state, 3000, 2000);
}
void BM_ResampleLanczos3Thumb160(benchmark::State& state)
{
    Run(state, 160, -1);
}

BENCHMARK(BM_ResampleLanczos3Half)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResampleLanczos3Thumb160)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
