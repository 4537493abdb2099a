#pragma once
// Little-endian reads from the bytes of one metafile record. Every read is checked against the
// record's end: a read past it returns 0 and marks the reader as failed, so a parser reads its
// fields first and tests Ok() once.

#include "imaging/core/bytes.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pixmill::metafile {

class TByteReader {
public:
    TByteReader(const uint8_t* data, size_t size)
        : Data(data)
        , Size(size)
    {
    }

    bool Ok() const { return !Failed; }
    size_t Pos() const { return At; }
    size_t Remaining() const { return At <= Size ? Size - At : 0; }
    const uint8_t* Bytes() const { return Data; }
    size_t Length() const { return Size; }

    void Seek(size_t pos)
    {
        if (pos > Size)
            Failed = true;
        else
            At = pos;
    }
    void Skip(size_t n) { Seek(n > Remaining() ? Size + 1 : At + n); }
    bool Has(size_t n) const { return !Failed && n <= Remaining(); }

    // A view of the next n bytes (nullptr and failure when fewer remain).
    const uint8_t* Take(size_t n)
    {
        if (!Has(n)) {
            Failed = true;
            return nullptr;
        }
        const uint8_t* p = Data + At;
        At += n;
        return p;
    }

    uint8_t U8()
    {
        const uint8_t* p = Take(1);
        return p ? p[0] : 0;
    }
    uint16_t U16()
    {
        const uint8_t* p = Take(2);
        return p ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : 0;
    }
    int16_t I16() { return static_cast<int16_t>(U16()); }
    uint32_t U32()
    {
        const uint8_t* p = Take(4);
        return p ? uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24) : 0;
    }
    int32_t I32() { return static_cast<int32_t>(U32()); }
    float F32()
    {
        const uint32_t v = U32();
        float f;
        std::memcpy(&f, &v, sizeof f);
        return f;
    }

private:
    const uint8_t* Data;
    size_t Size;
    size_t At = 0;
    bool Failed = false;
};

} // namespace pixmill::metafile
