#pragma once
// Pieces the codec benchmarks share: the pictures they code and the timed read and write loops.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "imaging/core/iebitmap.h"
#include "imaging/core/ieprogress.h"
#include "imaging/core/iestream.h"

namespace pixmill::bench {

// A photo-like Rgb24 gradient: blue across, green down, red the low byte of x xor y.
void MakeGradient(TIEBitmap& img, int width, int height);
// Rgb24 flat areas in 200 colours with scattered detail, so that runs and literals both occur.
void MakeFlatAreas(TIEBitmap& img, int width, int height);

// Runs a codec on a stream with a fresh abort flag: codec(stream, progress). Returns the flag.
template <class Codec>
bool RunCodec(TIEStream& stream, Codec&& codec)
{
    bool abortFlag = false;
    TProgressRec progress;
    progress.Aborting = &abortFlag;
    codec(stream, progress);
    return abortFlag;
}

// What a writer makes in memory: write(stream, progress). A failed write gives what was written.
template <class Write>
std::vector<uint8_t> EncodeWith(Write&& write)
{
    TIEMemoryStream out;
    RunCodec(out, write);
    return out.TakeBytes();
}

// The timed loop of a read benchmark: file decoded into target again and again;
// read(stream, progress) calls the codec with parameters of its own. Bytes processed are
// pixelBytes per read (the picture's Rgb24 bytes, so that codecs compare directly).
template <class Read>
void ReadLoop(benchmark::State& state, const std::vector<uint8_t>& file, TIEBitmap& target, int64_t pixelBytes,
              Read&& read)
{
    for (auto _ : state) {
        TIEMemoryStream in(file.data(), int64_t(file.size()));
        if (RunCodec(in, read))
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(target.RowPointer(0));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * pixelBytes);
    state.counters["file_bytes"] = double(file.size());
}

// The timed loop of a write benchmark: write(stream, progress) codes into a fresh memory stream
// again and again. Bytes processed are pixelBytes per write.
template <class Write>
void WriteLoop(benchmark::State& state, int64_t pixelBytes, Write&& write)
{
    for (auto _ : state) {
        TIEMemoryStream out;
        if (RunCodec(out, write))
            state.SkipWithError("write failed");
        benchmark::DoNotOptimize(out.Size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * pixelBytes);
}

}  // namespace pixmill::bench
