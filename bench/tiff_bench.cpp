// TIFF read and write throughput for uncompressed, LZW (with the predictor) and Group 4 pages.
// Bytes processed are the decoded pixel bytes (Rgb24, or Bw1 for the fax page).

#include "imaging/codecs/tiffilt.h"
#include "imaging/codecs/tiflzw.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/core/ioparams.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

using namespace pixmill;

namespace {

constexpr int Width = 2048, Height = 1536; // 3.1 megapixels

enum class Kind { None, Lzw, Group4 };

void MakePicture(TIEBitmap& img, Kind kind)
{
    // The Group 4 kind is a 1-bit page; the other kinds share the Rgb24 picture below.
    if (kind == Kind::Group4) {
        // A page of text-like strokes.
        img.Allocate(Width, Height, TIEPixelFormat::Bw1);
        for (int y = 0; y < Height; ++y) {
            uint8_t* row = img.RowPointer(y);
            // Rows are RowLength bytes long, 256 bytes for 2048 pixels. Only odd 24-row bands get
            // strokes; there, bytes where (x*5 + y/3) mod 11 is below 3 take the pattern, and the
            // rest are 0xFF. The y & 0x18 term varies the pattern byte every 8 rows.
            for (int x = 0; x < img.RowLength(); ++x)
                row[x] = (y / 24) % 2 && (x * 5 + y / 3) % 11 < 3 ? uint8_t(0x3C ^ (y & 0x18)) : 0xFF;
        }
        return;
    }
    img.Allocate(Width, Height, TIEPixelFormat::Rgb24);
    for (int y = 0; y < Height; ++y) {
        uint8_t* row = img.RowPointer(y);
        for (int x = 0; x < Width; ++x, row += 3) {
            row[0] = uint8_t(x * 255 / Width);
            row[1] = uint8_t(y * 255 / Height);
            // A checkerboard of 64-pixel squares: alternate squares are a flat 200, and the others
            // carry a diagonal ramp, so LZW meets both runs and changing values.
            row[2] = uint8_t(((x / 64) ^ (y / 64)) & 1 ? 200 : (x + y) & 255);
        }
    }
}

void Configure(TIOParamsVals& params, Kind kind)
{
    // Both LZW functions are set for every kind; only the compression field differs between kinds.
    params.TiffLzwEncoder = TiffLzwEncode;
    params.TiffLzwDecoder = TiffLzwDecode;
    params.TiffCompression = kind == Kind::Lzw ? 5 : kind == Kind::Group4 ? 4 : 0;
    params.BitsPerSample = kind == Kind::Group4 ? 1 : 8;
    params.SamplesPerPixel = kind == Kind::Group4 ? 1 : 3;
}

int64_t PixelBytes(Kind kind)
{
    // Group4 counts one bit per pixel: 2048/8 × 1536 = 393216 bytes. The others count 2048 × 1536
    // × 3 = 9437184 bytes.
    return kind == Kind::Group4 ? int64_t(Width / 8) * Height : int64_t(Width) * Height * 3;
}

std::vector<uint8_t> Encode(TIEBitmap& img, Kind kind)
{
    TIOParamsVals params;
    Configure(params, kind);
    TIEMemoryStream out;
    // The write's failure is reported through this flag; BM_TIFFRead checks it after each read,
    // and BM_TIFFWrite judges by the file's size instead.
    bool abortFlag = false;
    TProgressRec progress;
    progress.Aborting = &abortFlag;
    TIFFWriteStream(out, false, &img, progress, params);
    return out.TakeBytes();
}

void BM_TIFFRead(benchmark::State& state, Kind kind)
{
    TIEBitmap img;
    MakePicture(img, kind);
    const std::vector<uint8_t> file = Encode(img, kind);
    TIEBitmap target;
    for (auto _ : state) {
        // A new stream over the same bytes for each iteration, so every read starts at offset
        // zero.
        TIEMemoryStream in(file.data(), int64_t(file.size()));
        TIOParamsVals params;
        Configure(params, kind);
        bool abortFlag = false;
        TProgressRec progress;
        progress.Aborting = &abortFlag;
        TIFFReadStream(in, target, params, progress);
        // A set abort flag is counted as a failed read, and the benchmark reports an error.
        if (abortFlag)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(target.RowPointer(0));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * PixelBytes(kind));
    // The encoded size is reported next to the throughput, so the compression of each kind can be
    // compared.
    state.counters["file_bytes"] = double(file.size());
}

void BM_TIFFWrite(benchmark::State& state, Kind kind)
{
    TIEBitmap img;
    MakePicture(img, kind);
    size_t size = 0;
    for (auto _ : state) {
        const std::vector<uint8_t> file = Encode(img, kind);
        // A result under 8 bytes is counted as a failed write; the size of the last file written
        // is what gets reported.
        if (file.size() < 8)
            state.SkipWithError("write failed");
        size = file.size();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * PixelBytes(kind));
    state.counters["file_bytes"] = double(size);
}

BENCHMARK_CAPTURE(BM_TIFFRead, None, Kind::None)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TIFFRead, Lzw, Kind::Lzw)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TIFFRead, Group4, Kind::Group4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TIFFWrite, None, Kind::None)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TIFFWrite, Lzw, Kind::Lzw)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TIFFWrite, Group4, Kind::Group4)->Unit(benchmark::kMillisecond);

} // namespace
