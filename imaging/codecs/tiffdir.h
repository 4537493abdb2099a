#pragma once
// TIFF structure reading: the header in either byte order, the chain of image file directories and
// the typed values of their entries. TIFF files use it, and so does the EXIF block of JPEG files.
// Every offset and count is checked against the data before anything is read or allocated.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pixmill {

class TIEStream;

// Field types.
enum : uint16_t {
    TiffByte = 1,
    TiffAscii = 2,
    TiffShort = 3,
    TiffLong = 4,
    TiffRational = 5,
    TiffSByte = 6,
    TiffUndefined = 7,
    TiffSShort = 8,
    TiffSLong = 9,
    TiffSRational = 10,
    TiffFloat = 11,
    TiffDouble = 12,
    TiffIfd = 13
};

// Bytes of one value of a field type; 0 for a type this reader does not know.
int TiffTypeSize(uint16_t type);

struct TTiffEntry {
    uint16_t Tag = 0;
    uint16_t Type = 0;
    uint32_t Count = 0;
    // Where the values are: inside the entry when they fit in 4 bytes, else at Offset (counted from
    // the header, like every offset of the structure).
    bool Inline = false;
    std::array<uint8_t, 4> InlineBytes {};
    uint32_t Offset = 0;

    // Count x type size; 0 for an unknown type.
    int64_t ByteSize() const { return int64_t(Count) * TiffTypeSize(Type); }
};

struct TTiffDirectory {
    uint32_t Offset = 0; // where the directory was read
    std::vector<TTiffEntry> Entries; // in file order
    uint32_t NextOffset = 0; // 0 = the last directory

    const TTiffEntry* Find(uint16_t tag) const;
};

class TTiffReader {
public:
    // Reads the 8-byte header at base. size is the number of bytes of TIFF data from base (-1: up to
    // the stream's end); nothing outside [base, base + size) is ever read. False when the header is
    // not a TIFF header. The reader keeps a reference to the stream, which must outlive it, and moves
    // the stream's position.
    bool Open(TIEStream& stream, int64_t base = 0, int64_t size = -1);

    bool BigEndian() const { return Big; }
    uint32_t FirstDirectoryOffset() const { return FirstOffset; }
    int64_t DataSize() const { return Size; }

    // One directory; false when its entry table does not lie within the data. A next-directory
    // offset cut off by the end of the data reads as 0.
    bool ReadDirectory(uint32_t offset, TTiffDirectory& dir);
    // The chain from the header's first directory, ending at offset 0, at a directory that cannot be
    // read, at an offset seen before (a loop) or after maxCount directories.
    std::vector<TTiffDirectory> ReadChain(size_t maxCount = 4096);

    // Typed values. Each returns false when the entry's type does not fit the request or its values
    // lie partly outside the data.
    // The value bytes in file order, at most maxBytes of them.
    bool Raw(const TTiffEntry& entry, std::vector<uint8_t>& bytes, int64_t maxBytes = INT64_MAX);
    // Value index of a BYTE, SHORT, LONG or IFD entry.
    bool Unsigned(const TTiffEntry& entry, uint32_t index, uint32_t& value);
    // Every value of a BYTE, SHORT, LONG or IFD entry.
    bool Unsigneds(const TTiffEntry& entry, std::vector<uint32_t>& values);
    // Value index of any numeric entry; rationals divided out (a zero denominator fails).
    bool Number(const TTiffEntry& entry, uint32_t index, double& value);
    // ASCII (also BYTE or UNDEFINED) text up to the first zero byte.
    bool Text(const TTiffEntry& entry, std::string& text);

    // Shortcuts on a directory: the tag's first value, or def when the tag is missing or unreadable.
    uint32_t GetUnsigned(const TTiffDirectory& dir, uint16_t tag, uint32_t def);
    double GetNumber(const TTiffDirectory& dir, uint16_t tag, double def);
    std::string GetText(const TTiffDirectory& dir, uint16_t tag);

private:
    bool ReadAt(int64_t offset, void* dst, int64_t count);
    // count bytes of values starting at value index first.
    bool ValueBytes(const TTiffEntry& entry, uint32_t first, uint32_t count, uint8_t* dst);
    uint16_t U16(const uint8_t* p) const;
    uint32_t U32(const uint8_t* p) const;

    TIEStream* Stream = nullptr;
    int64_t Base = 0;
    int64_t Size = 0;
    bool Big = false;
    uint32_t FirstOffset = 0;
};

} // namespace pixmill
