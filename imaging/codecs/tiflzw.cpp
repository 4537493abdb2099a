#include "tiflzw.h"

#include "giflzw.h"
#include "imaging/core/iestream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace pixmill {
namespace {

constexpr int ClearCode = 256;
constexpr int EndCode = 257;
constexpr int FirstFreeCode = 258;
constexpr int TableSize = 4096;
constexpr int EncoderCodeLimit = 4094; // codes above 4093 are never assigned
constexpr int MaxStringLength = TableSize; // no entry can be longer than the table

// ---------------------------------------------------------------------------------------------
// Decoder

// Every table entry is the previous code's string plus the first byte of the next one, and in the
// decoded data that string is followed by exactly that byte: an entry is a place in the output, and
// writing a code is one copy from earlier output. The output since the last clear code stays in the
// buffer for that; older data is dropped only when the buffer runs full.
class TTiffLzwDecodeState {
public:
    TTiffLzwDecodeState(const uint8_t* data, int64_t count, int requested)
        : In(data)
        , InEnd(data + std::max<int64_t>(count, 0))
        , Requested(size_t(requested))
    {
        // Room for a row, the longest string past it and the copies' overrun, several times over so
        // that the buffer is compacted only now and then.
        Capacity = 2 * (Requested + MaxStringLength + CopySlack) + 64 * 1024;
        Buffer = std::make_unique_for_overwrite<uint8_t[]>(Capacity);
    }

    uint8_t* NextRow()
    {
        if (Error)
            return nullptr;
        if (Returned)
            RowStart += Requested;
        Returned = true;
        if (Held < RowStart + Requested && !Ended) {
            MakeRoom(); // may move the row
            if (!Decode(RowStart + Requested))
                return Fail();
        }
        const size_t target = RowStart + Requested;
        if (Held <= RowStart)
            return nullptr; // nothing of this row is in the strip
        if (Held < target)
            std::memset(Buffer.get() + Held, 0, target - Held);
        return Buffer.get() + RowStart;
    }

private:
    static constexpr size_t CopySlack = 16;

    uint8_t* Fail()
    {
        Error = true;
        return nullptr;
    }

    // Enough space after the current row for the longest string: older output goes first (but
    // nothing a table entry still points at), then the buffer grows.
    void MakeRoom()
    {
        const size_t need = RowStart + Requested + MaxStringLength + CopySlack;
        if (need <= Capacity)
            return;
        const size_t keep = std::min<size_t>(RowStart, size_t(ClearAt - Base));
        std::memmove(Buffer.get(), Buffer.get() + keep, Held - keep);
        Base += keep;
        Held -= keep;
        RowStart -= keep;
        const size_t stillNeed = need - keep;
        if (stillNeed <= Capacity)
            return;
        const size_t grown = std::max(stillNeed, Capacity * 2);
        auto bigger = std::make_unique_for_overwrite<uint8_t[]>(grown);
        std::memcpy(bigger.get(), Buffer.get(), Held);
        Buffer = std::move(bigger);
        Capacity = grown;
    }

    // The next code, most significant bit first; false (and the strip ended) when the data holds
    // no whole code any more.
    bool ReadCode(int& code)
    {
        if (BitCount < Width) {
            while (BitCount <= 56 && In < InEnd) {
                Bits |= uint64_t(*In++) << (56 - BitCount);
                BitCount += 8;
            }
            if (BitCount < Width) {
                Ended = true;
                return false;
            }
        }
        code = int(Bits >> (64 - Width));
        Bits <<= Width;
        BitCount -= Width;
        return true;
    }

    // Writes code at Held and remembers where it went, for the entry the next code adds.
    void Append(int code)
    {
        uint8_t* out = Buffer.get() + Held;
        PrevAt = Base + Held;
        if (code < 256) {
            *out = uint8_t(code);
            PrevLength = 1;
            ++Held;
            return;
        }
        const size_t n = Length[code];
        const uint8_t* from = Buffer.get() + size_t(Offset[code] - Base);
        const size_t distance = size_t(out - from);
        if (distance >= 8) {
            // Copies in 8-byte steps may write up to CopySlack bytes past the string: later output
            // overwrites them. The source lies wholly before the target.
            std::memcpy(out, from, 8);
            if (n > 8) {
                std::memcpy(out + 8, from + 8, 8);
                for (size_t i = 16; i < n; i += 8)
                    std::memcpy(out + i, from + i, 8);
            }
        } else {
            // Only the newest entry overlaps its own output (code equal to the next entry).
            for (size_t i = 0; i < n; ++i)
                out[i] = from[i];
        }
        PrevLength = n;
        Held += n;
    }

    // Entry Next = the previous code's string (written at `at`) and the byte that followed it.
    bool AddEntry(uint64_t at, size_t length)
    {
        if (Next >= TableSize)
            return false;
        Offset[Next] = at;
        Length[Next] = uint16_t(length + 1);
        ++Next;
        // Early change: the width grows one code before the table needs it.
        Width = Next >= 2047 ? 12 : Next >= 1023 ? 11 : Next >= 511 ? 10 : 9;
        return true;
    }

    void ResetTable()
    {
        Next = FirstFreeCode;
        Width = 9;
        Prev = -1;
        ClearAt = Base + Held;
    }

    // Decodes until target bytes are held or the strip ends; false on corrupt data.
    bool Decode(size_t target)
    {
        while (Held < target) {
            int code = 0;
            if (!ReadCode(code))
                break;
            if (code == ClearCode) {
                ResetTable();
                do {
                    if (!ReadCode(code))
                        break;
                } while (code == ClearCode);
                if (Ended || code == EndCode) {
                    Ended = true;
                    break;
                }
                if (code >= Next)
                    return false;
                Append(code);
                Prev = code;
                continue;
            }
            if (code == EndCode) {
                Ended = true;
                break;
            }
            if (Prev < 0) { // data that does not start with a clear code: the first code adds nothing
                if (code >= Next)
                    return false;
                Append(code);
            } else if (code < Next) {
                const uint64_t prevAt = PrevAt;
                const size_t prevLength = PrevLength;
                Append(code);
                if (!AddEntry(prevAt, prevLength))
                    return false;
            } else if (code == Next) {
                if (!AddEntry(PrevAt, PrevLength))
                    return false;
                Append(code);
            } else {
                return false;
            }
            Prev = code;
        }
        return true;
    }

    const uint8_t* In;
    const uint8_t* InEnd;
    uint64_t Bits = 0; // unread bits, at the top
    int BitCount = 0;
    int Width = 9;
    size_t Requested;

    std::unique_ptr<uint8_t[]> Buffer;
    size_t Capacity = 0;
    uint64_t Base = 0; // position in the strip's decoded data of Buffer[0]
    size_t Held = 0; // bytes decoded, counted from Buffer[0]
    size_t RowStart = 0; // the row handed out last, counted from Buffer[0]
    bool Returned = false;

    int Prev = -1;
    uint64_t PrevAt = 0; // where the last code's string was written
    size_t PrevLength = 0;
    int Next = FirstFreeCode;
    uint64_t ClearAt = 0; // where the output of the current table starts
    bool Error = false;
    bool Ended = false;
    uint64_t Offset[TableSize] = {}; // entries 258 and up: place in the decoded data
    uint16_t Length[TableSize] = {};
};

// ---------------------------------------------------------------------------------------------
// Encoder

class TTiffLzwEncodeState {
public:
    void Compress(const uint8_t* data, int count, TIEStream& stream)
    {
        Stream = &stream;
        int i = 0;
        if (!Started && count > 0) {
            Started = true;
            Dict.Clear();
            Prefix = data[0];
            Emit(ClearCode);
            i = 1;
        }
        for (; i < count; ++i) {
            const int c = data[i];
            int slot = 0;
            const int code = Dict.Find(Prefix, c, slot);
            if (code >= 0) {
                Prefix = code;
                continue;
            }
            Emit(Prefix);
            if (Next < EncoderCodeLimit) {
                Dict.Store(slot, Prefix, c, Next++);
            } else {
                Dict.Clear();
                Next = FirstFreeCode;
                ClearPending = true;
                Emit(ClearCode);
            }
            Prefix = c;
        }
    }

    void Finish(TIEStream& stream)
    {
        Stream = &stream;
        Emit(Started ? Prefix : ClearCode); // an empty strip still gets a well-formed code stream
        Emit(EndCode);
    }

private:
    void Emit(int code)
    {
        Acc |= uint32_t(code) << (32 - Pending - Width);
        Pending += Width;
        while (Pending >= 8) {
            PutByte(uint8_t(Acc >> 24));
            Acc <<= 8;
            Pending -= 8;
        }
        if (ClearPending) {
            Width = 9;
            MaxCode = 511;
            ClearPending = false;
        } else if (Next >= MaxCode) {
            ++Width;
            MaxCode = (1 << Width) - 1;
        }
        if (code == EndCode) {
            if (Pending > 0)
                PutByte(uint8_t(Acc >> 24));
            Pending = 0;
            Acc = 0;
            Flush();
        }
    }
    void PutByte(uint8_t b)
    {
        Buffer[Fill++] = b;
        if (Fill >= 254)
            Flush();
    }
    void Flush()
    {
        if (Fill > 0)
            Stream->Write(Buffer, Fill);
        Fill = 0;
    }

    TLzwHashTable Dict;
    TIEStream* Stream = nullptr;
    bool Started = false;
    int Prefix = 0;
    int Width = 9, MaxCode = 511, Next = FirstFreeCode;
    bool ClearPending = false;
    uint32_t Acc = 0;
    int Pending = 0;
    uint8_t Buffer[256] = {};
    int Fill = 0;
};

} // namespace

uint8_t* TiffLzwDecode(const uint8_t* data, int64_t dataCount, int rowByteCount, void** state)
{
    if (!state)
        return nullptr;
    auto* s = static_cast<TTiffLzwDecodeState*>(*state);
    if (!data || rowByteCount <= 0) {
        delete s;
        *state = nullptr;
        return nullptr;
    }
    if (!s) {
        try {
            s = new TTiffLzwDecodeState(data, dataCount, rowByteCount);
        } catch (const std::bad_alloc&) {
            return nullptr; // a row too long to hold
        }
        *state = s;
    }
    return s->NextRow();
}

void TiffLzwEncode(const uint8_t* data, int count, TIEStream& stream, void** state)
{
    if (!state)
        return;
    auto* s = static_cast<TTiffLzwEncodeState*>(*state);
    if (!data) {
        if (s)
            s->Finish(stream);
        delete s;
        *state = nullptr;
        return;
    }
    if (!s) {
        s = new TTiffLzwEncodeState;
        *state = s;
    }
    s->Compress(data, std::max(count, 0), stream);
}

} // namespace pixmill
