#include "giflzw.h"

#include "imaging/core/iestream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace pixmill {
namespace {

constexpr int MaxCodeWidth = 12;
constexpr int TableSize = 1 << MaxCodeWidth; // 4096 codes
constexpr int BlockFlushAt = 254; // data bytes per sub-block

// ---------------------------------------------------------------------------------------------
// Decoder

// Places decoded indexes into the caller's buffer in GIF row order; bytes past the last row are
// dropped, so no code stream can write outside width x height bytes.
class TPixelSink {
public:
    TPixelSink(uint8_t* pixels, int width, int height, bool interlaced)
        : Pixels(pixels)
        , Width(width)
        , Height(height)
        , Interlaced(interlaced)
        , Done(width <= 0 || height <= 0 || !pixels)
    {
    }

    // Every pixel has been written.
    bool Full() const { return Done; }
    // Rows written in full, in the order the data holds them, and the image row being written.
    int RowsDone() const { return Rows; }
    int CurrentRow() const { return Y; }

    void Put(const uint8_t* s, int n)
    {
        while (n > 0 && !Done) {
            const int take = std::min(n, Width - X);
            std::memcpy(Pixels + size_t(Y) * size_t(Width) + size_t(X), s, size_t(take));
            X += take;
            s += take;
            n -= take;
            if (X == Width) {
                X = 0;
                NextRow();
            }
        }
    }

private:
    void NextRow()
    {
        ++Rows;
        if (!Interlaced) {
            Done = ++Y >= Height;
            return;
        }
        Y += Step;
        while (Y >= Height) {
            if (Pass == 3) { // after the fourth pass every row has been written once
                Done = true;
                return;
            }
            if (Pass > 0)
                Step /= 2;
            ++Pass;
            Y = Step / 2;
        }
    }

    uint8_t* Pixels;
    int Width, Height;
    bool Interlaced;
    bool Done;
    int X = 0, Y = 0, Pass = 0, Step = 8;
    int Rows = 0;
};

// Least-significant-bit-first code reader over the collected data bytes.
class TLsbCodeReader {
public:
    explicit TLsbCodeReader(const std::vector<uint8_t>& data)
        : Data(data)
    {
    }

    // A whole code of this width is still present.
    bool CanRead(int width) const { return int64_t(Bits) + 8 * int64_t(Data.size() - Pos) >= width; }
    // Bytes not yet touched by any code.
    bool BytesRemain() const { return Pos < Data.size(); }

    int Read(int width)
    {
        while (Bits < width) {
            Acc |= uint32_t(Data[Pos++]) << Bits;
            Bits += 8;
        }
        const int code = int(Acc & ((1u << width) - 1));
        Acc >>= width;
        Bits -= width;
        return code;
    }

private:
    const std::vector<uint8_t>& Data;
    size_t Pos = 0;
    uint32_t Acc = 0;
    int Bits = 0;
};

// Reads the length-prefixed sub-blocks up to their terminator (or the end of the stream).
std::vector<uint8_t> CollectSubBlocks(TIEStream& stream)
{
    std::vector<uint8_t> data;
    uint8_t block[256];
    for (;;) {
        if (stream.Read(block, 1) != 1 || block[0] == 0)
            break;
        const int64_t got = stream.Read(block + 1, block[0]);
        data.insert(data.end(), block + 1, block + 1 + got);
        if (got < block[0])
            break;
    }
    return data;
}

enum class TDecodeResult { Ok, Failed };

// The palette index a root code stands for. Code sizes above 8 have roots no palette reaches; they
// read as index 0, as ImageMagick reads them.
inline uint8_t RootIndex(int code)
{
    return code < 256 ? static_cast<uint8_t>(code) : 0;
}

struct TGifDecoder {
    std::vector<uint8_t> Data;
    int CodeSize = 0;
    uint16_t Prefix[TableSize] = {};
    uint8_t Suffix[TableSize] = {};
    uint8_t Stack[TableSize + 1] = {};

    // Builds the string of code at the end of Stack; returns its first index and sets first.
    int Expand(int code, int endCode, uint8_t& first)
    {
        int sp = TableSize + 1;
        // Prefix links always point to lower codes, so the walk ends within TableSize steps.
        while (code > endCode && sp > 1) {
            Stack[--sp] = Suffix[code];
            code = Prefix[code];
        }
        first = RootIndex(code);
        Stack[--sp] = first;
        return sp;
    }

    TDecodeResult Run(TPixelSink& sink)
    {
        const int clearCode = 1 << CodeSize;
        const int endCode = clearCode + 1;
        int width = CodeSize + 1;
        int next = endCode + 1;
        int limit = 1 << width;
        int prev = -1; // no previous string: the next code adds no entry
        uint8_t prevFirst = 0;
        TLsbCodeReader in(Data);

        while (in.CanRead(width)) {
            int code = in.Read(width);
            if (code == clearCode) {
                width = CodeSize + 1;
                next = endCode + 1;
                limit = 1 << width;
                do {
                    if (!in.CanRead(width))
                        return TDecodeResult::Ok;
                    code = in.Read(width);
                } while (code == clearCode);
                if (code == endCode)
                    return in.BytesRemain() ? TDecodeResult::Failed : TDecodeResult::Ok;
                if (code >= next) // no such entry yet; some writers send it anyway
                    code = 0;
                prevFirst = RootIndex(code);
                sink.Put(&prevFirst, 1);
                prev = code;
                continue;
            }
            if (code == endCode)
                return TDecodeResult::Ok;

            uint8_t first = 0;
            if (code < next) {
                const int sp = Expand(code, endCode, first);
                sink.Put(Stack + sp, TableSize + 1 - sp);
                if (prev >= 0 && next < TableSize) {
                    Prefix[next] = static_cast<uint16_t>(prev);
                    Suffix[next] = first;
                    ++next;
                }
            } else if (code == next && prev >= 0 && next < TableSize) {
                Prefix[next] = static_cast<uint16_t>(prev);
                Suffix[next] = prevFirst;
                ++next;
                const int sp = Expand(code, endCode, first);
                sink.Put(Stack + sp, TableSize + 1 - sp);
            } else {
                return TDecodeResult::Failed;
            }
            // A full table keeps its 12-bit codes: writers may defer the clear code, and such
            // codes then add no entries.
            if (next >= limit && width < MaxCodeWidth) {
                ++width;
                limit <<= 1;
            }
            prev = code;
            prevFirst = first;
        }
        return TDecodeResult::Ok;
    }
};

// ---------------------------------------------------------------------------------------------
// Encoder

class TGifCodeWriter {
public:
    explicit TGifCodeWriter(TIEStream& stream)
        : Stream(stream)
    {
    }

    void Put(int code, int width)
    {
        Acc = Pending ? (Acc & ((1u << Pending) - 1)) | (uint32_t(code) << Pending) : uint32_t(code);
        Pending += width;
        while (Pending >= 8) {
            PutByte(static_cast<uint8_t>(Acc));
            Acc >>= 8;
            Pending -= 8;
        }
    }
    // The last partial byte, zero-padded in its high bits, and the last sub-block.
    void Finish()
    {
        if (Pending > 0)
            PutByte(static_cast<uint8_t>(Acc & ((1u << Pending) - 1)));
        Pending = 0;
        Flush();
    }

private:
    void PutByte(uint8_t b)
    {
        Block[1 + Fill++] = b;
        if (Fill >= BlockFlushAt)
            Flush();
    }
    void Flush()
    {
        if (Fill == 0)
            return;
        Block[0] = static_cast<uint8_t>(Fill);
        Stream.Write(Block, 1 + Fill);
        Fill = 0;
    }

    TIEStream& Stream;
    uint32_t Acc = 0;
    int Pending = 0;
    uint8_t Block[256] = {};
    int Fill = 0;
};

struct TGifEncoder {
    TLzwHashTable Dict;
    int InitialWidth = 0, Width = 0, MaxCode = 0, ClearCode = 0, EndCode = 0, Next = 0;
    bool ClearPending = false;

    void Emit(TGifCodeWriter& out, int code)
    {
        out.Put(code, Width);
        if (ClearPending) {
            Width = InitialWidth;
            MaxCode = (1 << Width) - 1;
            ClearPending = false;
        } else if (Next > MaxCode) {
            ++Width;
            MaxCode = Width == MaxCodeWidth ? TableSize : (1 << Width) - 1;
        }
        if (code == EndCode)
            out.Finish();
    }
};

} // namespace

bool GifLzwDecode(TIEStream& stream, int height, int width, bool interlaced, uint8_t* pixels)
{
    return GifLzwDecodeReporting(stream, height, width, interlaced, pixels, nullptr);
}

bool GifLzwDecodeReporting(
    TIEStream& stream, int height, int width, bool interlaced, uint8_t* pixels, TGifLzwReport* report)
{
    TGifLzwReport local;
    TGifLzwReport& r = report ? *report : local;
    r = TGifLzwReport {};
    const int64_t start = stream.Position();
    uint8_t codeSize = 0;
    // The first codes are one bit wider than the code size, and no code is wider than 12 bits.
    if (stream.Read(&codeSize, 1) != 1 || codeSize < 2 || codeSize >= MaxCodeWidth) {
        r.CodeSize = stream.Position() > start ? codeSize : -1;
        stream.Seek(start);
        return false;
    }
    auto decoder = std::make_unique<TGifDecoder>();
    decoder->CodeSize = codeSize;
    decoder->Data = CollectSubBlocks(stream);
    TPixelSink sink(pixels, width, height, interlaced);
    const TDecodeResult result = decoder->Data.empty() ? TDecodeResult::Ok : decoder->Run(sink);
    r.CodeSize = codeSize;
    r.RowsDone = sink.RowsDone();
    r.Row = sink.CurrentRow();
    if (result == TDecodeResult::Failed) {
        r.BadCode = true;
        stream.Seek(start);
        return false;
    }
    return sink.Full();
}

void GifLzwEncode(TIEStream& stream, int height, int width, bool interlaced, const uint8_t* pixels, int bitsPerPixel)
{
    const int codeSize = std::clamp(bitsPerPixel, 2, 8);
    const uint8_t sizeByte = static_cast<uint8_t>(codeSize);
    stream.Write(&sizeByte, 1);

    auto enc = std::make_unique<TGifEncoder>();
    enc->InitialWidth = codeSize + 1;
    enc->Width = enc->InitialWidth;
    enc->MaxCode = (1 << enc->Width) - 1;
    enc->ClearCode = 1 << codeSize;
    enc->EndCode = enc->ClearCode + 1;
    enc->Next = enc->ClearCode + 2;
    enc->Dict.Clear();
    const int rootMask = enc->ClearCode - 1;

    TGifCodeWriter out(stream);
    int prefix = -1;
    if (width > 0 && height > 0 && pixels) {
        static constexpr int PassStart[4] = { 0, 4, 2, 1 };
        static constexpr int PassStep[4] = { 8, 8, 4, 2 };
        const int passes = interlaced ? 4 : 1;
        for (int pass = 0; pass < passes; ++pass) {
            const int first = interlaced ? PassStart[pass] : 0;
            const int step = interlaced ? PassStep[pass] : 1;
            for (int y = first; y < height; y += step) {
                const uint8_t* row = pixels + size_t(y) * size_t(width);
                int i = 0;
                if (prefix < 0) {
                    prefix = row[0] & rootMask;
                    enc->Emit(out, enc->ClearCode);
                    i = 1;
                }
                for (; i < width; ++i) {
                    const int c = row[i] & rootMask;
                    int slot = 0;
                    const int code = enc->Dict.Find(prefix, c, slot);
                    if (code >= 0) {
                        prefix = code;
                        continue;
                    }
                    enc->Emit(out, prefix);
                    if (enc->Next < TableSize) {
                        enc->Dict.Store(slot, prefix, c, enc->Next++);
                    } else {
                        enc->Dict.Clear();
                        enc->Next = enc->ClearCode + 2;
                        enc->ClearPending = true;
                        enc->Emit(out, enc->ClearCode);
                    }
                    prefix = c;
                }
            }
        }
    }
    if (prefix < 0)
        enc->Emit(out, enc->ClearCode); // an empty image still gets a well-formed code stream
    else
        enc->Emit(out, prefix);
    enc->Emit(out, enc->EndCode);
    const uint8_t terminator = 0;
    stream.Write(&terminator, 1);
}

} // namespace pixmill
