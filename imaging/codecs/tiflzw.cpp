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

class TTiffLzwDecodeState {
public:
    TTiffLzwDecodeState(const uint8_t* data, int64_t count, int requested)
        : Input(data)
        , InputBits(uint64_t(std::max<int64_t>(count, 0)) * 8)
        , Requested(requested)
        , Out(size_t(requested) + MaxStringLength)
    {
        Strings.reserve(64 * 1024);
    }

    uint8_t* NextRow()
    {
        if (Error)
            return nullptr;
        // Bytes decoded beyond the previous row start this one.
        if (Held > size_t(Requested)) {
            std::memmove(Out.data(), Out.data() + Requested, Held - size_t(Requested));
            Held -= size_t(Requested);
        } else {
            Held = 0;
        }
        while (Held < size_t(Requested) && !Ended) {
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
                    return Fail();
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
                    return Fail();
                Append(code);
            } else if (code < Next) {
                Append(code);
                if (!AddEntry(Prev, FirstByte(code)))
                    return Fail();
            } else if (code == Next) {
                if (!AddEntry(Prev, FirstByte(Prev)))
                    return Fail();
                Append(code);
            } else {
                return Fail();
            }
            Prev = code;
        }
        if (Held < size_t(Requested)) {
            if (Held == 0)
                return nullptr; // nothing of this row is in the strip
            std::memset(Out.data() + Held, 0, size_t(Requested) - Held);
        }
        return Out.data();
    }

private:
    uint8_t* Fail()
    {
        Error = true;
        return nullptr;
    }

    // The next code, most significant bit first; false (and the strip ended) when the data holds
    // no whole code any more.
    bool ReadCode(int& code)
    {
        if (BitPos + uint64_t(Width) > InputBits) {
            Ended = true;
            return false;
        }
        const uint64_t byte = BitPos / 8;
        const uint64_t bytes = InputBits / 8;
        uint32_t v = 0;
        if (byte + 3 <= bytes) {
            v = (uint32_t(Input[byte]) << 16) | (uint32_t(Input[byte + 1]) << 8) | Input[byte + 2];
        } else {
            for (uint64_t i = 0; i < 3; ++i)
                v = (v << 8) | (byte + i < bytes ? Input[byte + i] : 0u);
        }
        v <<= 8 + (BitPos % 8);
        code = int(v >> (32 - Width));
        BitPos += uint64_t(Width);
        return true;
    }

    void ResetTable()
    {
        Strings.clear();
        Next = FirstFreeCode;
        Width = 9;
        Prev = -1;
    }

    uint8_t FirstByte(int code) const { return code < 256 ? uint8_t(code) : Strings[Offset[code]]; }

    void Append(int code)
    {
        if (code < 256) {
            Out[Held++] = uint8_t(code);
            return;
        }
        const size_t n = Length[code];
        if (Held + n > Out.size())
            Out.resize(Held + n);
        std::memcpy(Out.data() + Held, Strings.data() + Offset[code], n);
        Held += n;
    }

    // Entry Next = string of prefix followed by c.
    bool AddEntry(int prefix, uint8_t c)
    {
        if (prefix >= Next || Next >= TableSize)
            return false;
        const size_t prefixLength = prefix < 256 ? 1 : Length[prefix];
        const size_t at = Strings.size();
        Strings.resize(at + prefixLength + 1);
        uint8_t* s = Strings.data();
        if (prefix < 256)
            s[at] = uint8_t(prefix);
        else
            std::memcpy(s + at, s + Offset[prefix], prefixLength); // the source lies before at
        s[at + prefixLength] = c;
        Offset[Next] = uint32_t(at);
        Length[Next] = uint16_t(prefixLength + 1);
        ++Next;
        // Early change: the width grows one code before the table needs it.
        Width = Next >= 2047 ? 12 : Next >= 1023 ? 11 : Next >= 511 ? 10 : 9;
        return true;
    }

    const uint8_t* Input;
    uint64_t InputBits;
    int Requested;
    uint64_t BitPos = 0;
    int Width = 9;
    std::vector<uint8_t> Out;
    size_t Held = 0;
    int Prev = -1;
    int Next = FirstFreeCode;
    bool Error = false;
    bool Ended = false;
    // Entries 258 and up hold complete strings in one arena, so output is one copy per code.
    std::vector<uint8_t> Strings;
    uint32_t Offset[TableSize] = {};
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
