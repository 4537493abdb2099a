#pragma once
// Rows of an image kept in a temporary file, top-down, handed out one row view at a time.

#include <cstdint>
#include <memory>
#include <string>

namespace pixmill {

class TIEFileBuffer {
public:
    TIEFileBuffer() = default;
    ~TIEFileBuffer();
    TIEFileBuffer(const TIEFileBuffer&) = delete;
    TIEFileBuffer& operator=(const TIEFileBuffer&) = delete;

    // Creates the temporary file in directory (system temporary folder when empty) with the given
    // length; false when it cannot.
    bool Create(const std::string& directory, int64_t length);
    void Close();
    bool IsOpen() const { return Fd >= 0; }
    int64_t Length() const { return Size; }

    // Releases the current view (writing it back when it was written) and returns a view of
    // length bytes at offset, filled from the file when read is set.
    uint8_t* Map(int64_t offset, int64_t length, bool read, bool write);
    // Writes back and forgets the current view.
    void ReleaseView();

    bool ReadAt(int64_t offset, void* buffer, int64_t length) const;
    bool WriteAt(int64_t offset, const void* buffer, int64_t length);
    // Copies every byte of another buffer's file into this one (both the same length).
    bool CopyFrom(TIEFileBuffer& source);

private:
    int Fd = -1;
    int64_t Size = 0;
    std::unique_ptr<uint8_t[]> View;
    int64_t ViewCapacity = 0;
    int64_t ViewOffset = -1;
    int64_t ViewLength = 0;
    bool ViewWrite = false;
};

}  // namespace pixmill
