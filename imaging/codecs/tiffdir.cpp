/*
 * Parses the TIFF structure over a window of a stream. Open checks the 8-byte header, fixes the
 * byte order and records the first directory offset. Every later read goes through ReadAt, which
 * refuses any range outside [0, Size) of the window and adds Base only when seeking. ReadChain
 * follows NextOffset links through ReadDirectory, which decodes 12-byte entries and keeps values
 * of up to 4 bytes in the entry itself. The typed accessors reach value bytes through ValueBytes,
 * where the entry's Inline flag decides between the entry's copy and the stream; before a
 * successful Open, Stream is null and every read fails.
 */
#include "tiffdir.h"

#include "imaging/core/bytes.h"
#include "imaging/core/iestream.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace pixmill {

namespace {

constexpr int EntrySize = 12; // tag, type, count, value or offset

} // namespace

// Rational types are two 32-bit integers, numerator then denominator, hence 8 bytes. An unknown
// type gives 0, which every accessor treats as a refusal and which makes ByteSize 0.
int TiffTypeSize(uint16_t type)
{
    switch (type) {
    case TiffByte:
    case TiffAscii:
    case TiffSByte:
    case TiffUndefined: return 1;
    case TiffShort:
    case TiffSShort: return 2;
    case TiffLong:
    case TiffSLong:
    case TiffFloat:
    case TiffIfd: return 4;
    case TiffRational:
    case TiffSRational:
    case TiffDouble: return 8;
    default: return 0;
    }
}

// Linear scan in file order; with duplicate tags the first one wins.
const TTiffEntry* TTiffDirectory::Find(uint16_t tag) const
{
    for (const auto& e : Entries)
        if (e.Tag == tag)
            return &e;
    return nullptr;
}

// The byte order was chosen by Open from the header's II or MM mark.
uint16_t TTiffReader::U16(const uint8_t* p) const
{
    return Big ? Be16(p) : Le16(p);
}

uint32_t TTiffReader::U32(const uint8_t* p) const
{
    return Big ? Be32(p) : Le32(p);
}

// Offsets are relative to the window. Writing the bound as count > Size - offset keeps the check
// free of overflow; for example, Size 100, offset 96 and count 8 fails because 8 > 4. A seek that
// lands elsewhere or a short read also fails.
bool TTiffReader::ReadAt(int64_t offset, void* dst, int64_t count)
{
    if (!Stream || offset < 0 || count < 0 || offset > Size || count > Size - offset)
        return false;
    // An empty read succeeds without touching the stream, even at offset == Size.
    if (count == 0)
        return true;
    return Stream->Seek(Base + offset) == Base + offset && Stream->ReadExact(dst, count);
}

bool TTiffReader::Open(TIEStream& stream, int64_t base, int64_t size)
{
    Stream = &stream;
    Base = base;
    const int64_t available = stream.Size() - base;
    // A negative size means up to the stream's end, and a larger size is clipped to what the
    // stream holds.
    Size = size < 0 ? available : std::min(size, available);
    // Eight bytes is the smallest possible header: the byte-order mark, the number 42 and the
    // first offset.
    if (base < 0 || Size < 8) {
        Stream = nullptr;
        return false;
    }
    uint8_t h[8];
    if (!ReadAt(0, h, 8)) {
        Stream = nullptr;
        return false;
    }
    // II marks little-endian and MM big-endian. The order must be known before the 42 can be
    // checked.
    if (h[0] == 'I' && h[1] == 'I')
        Big = false;
    else if (h[0] == 'M' && h[1] == 'M')
        Big = true;
    else {
        Stream = nullptr;
        return false;
    }
    if (U16(h + 2) != 42) {
        Stream = nullptr;
        return false;
    }
    // FirstOffset is not range-checked here, because ReadDirectory rejects it later if it lies
    // outside the data. A value of 0 gives an empty chain.
    FirstOffset = U32(h + 4);
    return true;
}

bool TTiffReader::ReadDirectory(uint32_t offset, TTiffDirectory& dir)
{
    // Every failure return below comes before dir is filled, so a failed read leaves an empty
    // directory rather than a partial one.
    dir = TTiffDirectory();
    uint8_t countBytes[2];
    if (!ReadAt(offset, countBytes, 2))
        return false;
    const uint16_t n = U16(countBytes);
    const int64_t tableSize = int64_t(n) * EntrySize;
    // n is at most 65535, so the table is at most 786420 bytes, and it is checked against the
    // remaining data before the vector is allocated. For example, Size 1000, offset 900 and n 10
    // is rejected because 120 > 98.
    if (tableSize > Size - 2 - int64_t(offset))
        return false;
    std::vector<uint8_t> table(static_cast<size_t>(tableSize));
    if (!ReadAt(int64_t(offset) + 2, table.data(), tableSize))
        return false;
    dir.Offset = offset;
    dir.Entries.reserve(n);
    for (uint16_t i = 0; i < n; ++i) {
        const uint8_t* p = table.data() + int64_t(i) * EntrySize;
        TTiffEntry e;
        e.Tag = U16(p);
        e.Type = U16(p + 2);
        e.Count = U32(p + 4);
        const int64_t bytes = e.ByteSize();
        // An unknown type has ByteSize 0 and so counts as inline. The 4 raw bytes are copied in
        // every case, and Offset is decoded, in file order, only for out-of-line values.
        e.Inline = bytes <= 4;
        std::memcpy(e.InlineBytes.data(), p + 8, 4);
        e.Offset = e.Inline ? 0 : U32(p + 8);
        dir.Entries.push_back(e);
    }
    uint8_t next[4];
    // Some writers end the data right after the last entry; that is the last directory.
    dir.NextOffset = ReadAt(int64_t(offset) + 2 + tableSize, next, 4) ? U32(next) : 0;
    return true;
}

std::vector<TTiffDirectory> TTiffReader::ReadChain(size_t maxCount)
{
    std::vector<TTiffDirectory> chain;
    std::unordered_set<uint32_t> seen;
    uint32_t offset = FirstOffset;
    // insert reports false for an offset already visited, which breaks a loop of links. A
    // directory that fails to read ends the chain but keeps the directories already read.
    while (offset != 0 && chain.size() < maxCount && seen.insert(offset).second) {
        TTiffDirectory dir;
        if (!ReadDirectory(offset, dir))
            break;
        offset = dir.NextOffset;
        chain.push_back(std::move(dir));
    }
    return chain;
}

bool TTiffReader::ValueBytes(const TTiffEntry& entry, uint32_t first, uint32_t count, uint8_t* dst)
{
    const int size = TiffTypeSize(entry.Type);
    // first + count is summed in 64 bits, so it cannot wrap past Count. For inline entries this
    // bound keeps start + length within the 4 copied bytes. For example, a SHORT entry with Count
    // 3, first 1 and count 2 gives start 2 and length 4.
    if (size == 0 || uint64_t(first) + count > entry.Count)
        return false;
    const int64_t start = int64_t(first) * size;
    const int64_t length = int64_t(count) * size;
    if (length == 0)
        return true;
    if (entry.Inline) {
        std::memcpy(dst, entry.InlineBytes.data() + start, static_cast<size_t>(length));
        return true;
    }
    return ReadAt(int64_t(entry.Offset) + start, dst, length);
}

bool TTiffReader::Raw(const TTiffEntry& entry, std::vector<uint8_t>& bytes, int64_t maxBytes)
{
    bytes.clear();
    const int size = TiffTypeSize(entry.Type);
    if (size == 0)
        return false;
    const int64_t total = entry.ByteSize();
    // Checked against the data before the vector grows: a count may claim gigabytes.
    if (!entry.Inline && (total > Size || int64_t(entry.Offset) > Size - total))
        return false;
    // total was checked before this resize, so a huge count fails without allocating. maxBytes
    // clips to whole values: a SHORT entry with Count 10 and maxBytes 5 reads 2 values (4 bytes),
    // and a negative maxBytes reads none.
    const auto count = static_cast<uint32_t>(std::min<int64_t>(entry.Count, std::max<int64_t>(maxBytes, 0) / size));
    bytes.resize(size_t(count) * size);
    if (!ValueBytes(entry, 0, count, bytes.data())) {
        bytes.clear();
        return false;
    }
    return true;
}

bool TTiffReader::Unsigned(const TTiffEntry& entry, uint32_t index, uint32_t& value)
{
    // 4 bytes hold one value of the widest of the accepted types.
    uint8_t b[4];
    switch (entry.Type) {
    case TiffByte:
        if (!ValueBytes(entry, index, 1, b))
            return false;
        value = b[0];
        return true;
    case TiffShort:
        if (!ValueBytes(entry, index, 1, b))
            return false;
        value = U16(b);
        return true;
    case TiffLong:
    case TiffIfd:
        if (!ValueBytes(entry, index, 1, b))
            return false;
        value = U32(b);
        return true;
    default: return false;
    }
}

bool TTiffReader::Unsigneds(const TTiffEntry& entry, std::vector<uint32_t>& values)
{
    values.clear();
    if (entry.Type != TiffByte && entry.Type != TiffShort && entry.Type != TiffLong && entry.Type != TiffIfd)
        return false;
    std::vector<uint8_t> bytes;
    // Raw gets no byte limit, so bytes holds all Count values and the loop stays within it.
    if (!Raw(entry, bytes))
        return false;
    const int size = TiffTypeSize(entry.Type);
    values.resize(entry.Count);
    for (uint32_t i = 0; i < entry.Count; ++i) {
        const uint8_t* p = bytes.data() + size_t(i) * size;
        values[i] = size == 1 ? p[0] : size == 2 ? U16(p) : U32(p);
    }
    return true;
}

bool TTiffReader::Number(const TTiffEntry& entry, uint32_t index, double& value)
{
    uint8_t b[8];
    // b holds one value of the widest type. ASCII is refused even though it has a size.
    if (TiffTypeSize(entry.Type) == 0 || entry.Type == TiffAscii || !ValueBytes(entry, index, 1, b))
        return false;
    switch (entry.Type) {
    case TiffByte:
    case TiffUndefined: value = b[0]; return true;
    case TiffSByte: value = static_cast<int8_t>(b[0]); return true;
    case TiffShort: value = U16(b); return true;
    case TiffSShort: value = static_cast<int16_t>(U16(b)); return true;
    case TiffLong:
    case TiffIfd: value = U32(b); return true;
    case TiffSLong: value = static_cast<int32_t>(U32(b)); return true;
    case TiffRational: {
        const uint32_t den = U32(b + 4);
        // A zero denominator fails instead of giving infinity or NaN.
        if (den == 0)
            return false;
        value = double(U32(b)) / den;
        return true;
    }
    case TiffSRational: {
        const auto den = static_cast<int32_t>(U32(b + 4));
        if (den == 0)
            return false;
        // For example, a numerator of 0xFFFFFFFF reads as -1, so with a denominator of 2 the value
        // is -0.5.
        value = double(static_cast<int32_t>(U32(b))) / den;
        return true;
    }
    case TiffFloat: {
        // The 4 bytes are first assembled in file order, then their bits are reinterpreted as a
        // float.
        const uint32_t bits = U32(b);
        float f;
        std::memcpy(&f, &bits, 4);
        value = f;
        return true;
    }
    case TiffDouble: {
        // Each 32-bit half is decoded in file order, and the halves are joined so that the first
        // one is high in big-endian files and low in little-endian ones. The resulting 64-bit
        // pattern is then reinterpreted as a double.
        const uint64_t bits = Big ? (uint64_t(U32(b)) << 32) | U32(b + 4) : (uint64_t(U32(b + 4)) << 32) | U32(b);
        std::memcpy(&value, &bits, 8);
        return true;
    }
    default: return false;
    }
}

bool TTiffReader::Text(const TTiffEntry& entry, std::string& text)
{
    text.clear();
    if (entry.Type != TiffAscii && entry.Type != TiffByte && entry.Type != TiffUndefined)
        return false;
    std::vector<uint8_t> bytes;
    if (!Raw(entry, bytes))
        return false;
    // With no zero byte, every byte becomes text.
    const auto end = std::find(bytes.begin(), bytes.end(), uint8_t(0));
    text.assign(bytes.begin(), end);
    return true;
}

uint32_t TTiffReader::GetUnsigned(const TTiffDirectory& dir, uint16_t tag, uint32_t def)
{
    const TTiffEntry* e = dir.Find(tag);
    uint32_t v = 0;
    // Only value 0 is read. A missing tag, a wrong type or an unreadable value all give def.
    return e && Unsigned(*e, 0, v) ? v : def;
}

double TTiffReader::GetNumber(const TTiffDirectory& dir, uint16_t tag, double def)
{
    const TTiffEntry* e = dir.Find(tag);
    double v = 0;
    // Also gives def for a rational with a zero denominator.
    return e && Number(*e, 0, v) ? v : def;
}

std::string TTiffReader::GetText(const TTiffDirectory& dir, uint16_t tag)
{
    const TTiffEntry* e = dir.Find(tag);
    std::string s;
    // A failed read leaves s empty, the same as a missing tag.
    if (e)
        Text(*e, s);
    return s;
}

} // namespace pixmill
