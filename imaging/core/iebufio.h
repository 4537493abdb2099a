#pragma once
// Block-buffered reading and writing for codecs that consume or produce a few bytes at a time:
// the stream sees large reads and writes, never one call per byte.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pixmill {

class TIEStream;

inline constexpr int64_t IEBufferBlockSize = 64 * 1024;  // bytes moved through the stream at a time

// Reads at most limit bytes of a stream, from its current position, through a block buffer.
class TIEBufferedReader {
public:
    TIEBufferedReader(TIEStream& stream, int64_t limit)
        : Stream(stream)
        , Left(limit)
    {
    }
    TIEBufferedReader(const TIEBufferedReader&) = delete;
    TIEBufferedReader& operator=(const TIEBufferedReader&) = delete;

    // The next byte, -1 at the end.
    int Get()
    {
        if (Pos == End && !Fill())
            return -1;
        return Buffer[static_cast<size_t>(Pos++)];
    }
    // Copies up to n bytes; returns how many were there.
    int64_t Take(uint8_t* dst, int64_t n);

private:
    bool Fill();

    TIEStream& Stream;
    int64_t Left;  // bytes of the limit not yet read from the stream
    std::vector<uint8_t> Buffer;
    int64_t Pos = 0, End = 0;
};

// Collects output in Pending and writes it through SafeWrite in blocks; a short write raises the
// abort flag.
class TIEBufferedWriter {
public:
    TIEBufferedWriter(TIEStream& stream, bool& abortFlag)
        : Stream(stream)
        , AbortFlag(abortFlag)
    {
    }
    TIEBufferedWriter(const TIEBufferedWriter&) = delete;
    TIEBufferedWriter& operator=(const TIEBufferedWriter&) = delete;

    std::vector<uint8_t> Pending;
    int64_t Written = 0;  // bytes handed to the stream so far

    // Writes once a block has gathered; false after a short write.
    bool FlushIfFull() { return int64_t(Pending.size()) < IEBufferBlockSize || Flush(); }
    // Writes whatever is pending; false after a short write.
    bool Flush();

private:
    TIEStream& Stream;
    bool& AbortFlag;
};

}  // namespace pixmill
