// Building a directory for the TIFF writer: entries with inline or out-of-line values, sorted by tag.

#include "tiffilt_p.h"

#include <algorithm>
#include <cstring>

namespace pixmill::tiff {

// Once the shared flag is up, writes are dropped and report 0 bytes. Any short write raises the
// flag, so one failure stops all later output through this stream.
int64_t TSafeStream::Write(const void* buffer, int64_t count)
{
    if (Abort)
        return 0;
    const int64_t written = Target.Write(buffer, count);
    if (written != count)
        Abort = true;
    return written;
}

uint32_t TIfdBuilder::Offset()
{
    // The position is measured from Base. A position outside 0..UINT32_MAX raises the abort flag
    // and gives 0.
    const int64_t offset = Stream.Position() - Base;
    // Classic TIFF holds 32-bit offsets; a larger file cannot be described.
    if (offset < 0 || offset > int64_t(UINT32_MAX)) {
        Abort = true;
        return 0;
    }
    return static_cast<uint32_t>(offset);
}

void TIfdBuilder::Put(const void* bytes, int64_t size)
{
    // Writes are skipped once the abort flag is up.
    if (!Abort)
        SafeWrite(Stream, Abort, bytes, size);
}

void TIfdBuilder::Add(uint16_t tag, uint16_t type, uint32_t count, const uint8_t* bytes, size_t size)
{
    TEntry e { tag, type, count, { 0, 0, 0, 0 } };
    // Values of up to 4 bytes are stored left-justified in the entry with the rest zero. Longer
    // values are written at the current position immediately, and the entry keeps that offset.
    if (size <= 4) {
        if (size)
            std::memcpy(e.Value, bytes, size);
    } else {
        // Offset() is taken before Put, so it names where the values begin.
        PutLe32(e.Value, Offset());
        Put(bytes, int64_t(size));
    }
    Entries.push_back(e);
}

void TIfdBuilder::AddShort(uint16_t tag, uint32_t value)
{
    uint8_t b[2];
    PutLe16(b, value);
    // Type 3 is SHORT; one value is 2 bytes and always inline.
    Add(tag, 3, 1, b, 2);
}

void TIfdBuilder::AddShorts(uint16_t tag, const std::vector<uint16_t>& values)
{
    std::vector<uint8_t> b(values.size() * 2);
    for (size_t i = 0; i < values.size(); ++i)
        PutLe16(b.data() + 2 * i, values[i]);
    Add(tag, 3, static_cast<uint32_t>(values.size()), b.data(), b.size());
}

void TIfdBuilder::AddLong(uint16_t tag, uint32_t value)
{
    uint8_t b[4];
    PutLe32(b, value);
    // Type 4 is LONG; one value fills the 4 entry bytes exactly.
    Add(tag, 4, 1, b, 4);
}

void TIfdBuilder::AddLongs(uint16_t tag, const std::vector<uint32_t>& values)
{
    std::vector<uint8_t> b(values.size() * 4);
    for (size_t i = 0; i < values.size(); ++i)
        PutLe32(b.data() + 4 * i, values[i]);
    Add(tag, 4, static_cast<uint32_t>(values.size()), b.data(), b.size());
}

void TIfdBuilder::AddRational(uint16_t tag, uint32_t numerator, uint32_t denominator)
{
    uint8_t b[8];
    PutLe32(b, numerator);
    PutLe32(b + 4, denominator);
    // Type 5 is RATIONAL. Its 8 bytes never fit inline, so they go to the stream at once.
    Add(tag, 5, 1, b, 8);
}

void TIfdBuilder::AddAscii(uint16_t tag, const std::string& text)
{
    if (text.empty())
        return;
    // Up to three characters and the zero fit in the entry itself, where every reader looks for them.
    std::vector<uint8_t> b(text.begin(), text.end());
    // The zero terminator is included in the entry's count.
    b.push_back(0);
    Add(tag, 2, static_cast<uint32_t>(b.size()), b.data(), b.size());
}

void TIfdBuilder::AddBytes(uint16_t tag, uint16_t type, const std::vector<uint8_t>& bytes, uint32_t count)
{
    Add(tag, type, count, bytes.data(), bytes.size());
}

uint32_t TIfdBuilder::WriteDirectory(uint32_t nextOffset)
{
    // A padding byte puts the directory on an even offset, and the offset is taken after the
    // padding.
    if (Offset() & 1) {
        const uint8_t zero = 0;
        Put(&zero, 1);
    }
    const uint32_t at = Offset();
    // Sorting by tag puts the entries in tag order. stable_sort keeps duplicate tags in the order
    // they were added.
    std::stable_sort(Entries.begin(), Entries.end(), [](const TEntry& a, const TEntry& b) { return a.Tag < b.Tag; });
    // The layout is a 2-byte count, 12 bytes per entry, then the 4-byte link to the next
    // directory, all little-endian.
    std::vector<uint8_t> d(2 + Entries.size() * 12 + 4);
    PutLe16(d.data(), static_cast<uint32_t>(Entries.size()));
    uint8_t* p = d.data() + 2;
    for (const TEntry& e : Entries) {
        PutLe16(p, e.Tag);
        PutLe16(p + 2, e.Type);
        PutLe32(p + 4, e.Count);
        std::memcpy(p + 8, e.Value, 4);
        p += 12;
    }
    PutLe32(p, nextOffset);
    Put(d.data(), int64_t(d.size()));
    return at;
}

std::vector<uint8_t> IptcBytes(const std::vector<TIEIptcRecord>& records)
{
    std::vector<uint8_t> out;
    for (const TIEIptcRecord& r : records) {
        const size_t n = r.Data.size();
        out.insert(out.end(), { 0x1C, r.Record, r.DataSet });
        // Lengths below 0x8000 take two big-endian bytes, so 100 bytes of data gives 00 64. Longer
        // data takes 0x80 0x04 followed by four big-endian bytes.
        if (n < 0x8000) {
            out.insert(out.end(), { uint8_t(n >> 8), uint8_t(n) });
        } else {
            // Extended dataset: the length of the length, then the length itself.
            out.insert(out.end(), { 0x80, 0x04, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n) });
        }
        out.insert(out.end(), r.Data.begin(), r.Data.end());
    }
    return out;
}

} // namespace pixmill::tiff
