#pragma once
// Byte streams that codecs read from and write to. Every count is 64-bit; a short read or write
// is reported by the returned count, never by an exception.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace pixmill {

class TIEStream {
public:
    virtual ~TIEStream() = default;
    // Returns the number of bytes read (0 at the end or on error).
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    // Returns the number of bytes accepted.
    virtual int64_t Write(const void* buffer, int64_t count) = 0;
    // Absolute seek; returns the new position, or -1 when the stream cannot seek there.
    virtual int64_t Seek(int64_t position) = 0;
    virtual int64_t Position() const = 0;
    virtual int64_t Size() = 0;

    // Helpers built on the virtual operations.
    bool ReadExact(void* buffer, int64_t count) { return Read(buffer, count) == count; }
    int64_t Remaining() { return Size() - Position(); }
    bool Skip(int64_t count) { return Seek(Position() + count) >= 0; }
};

// Restores a stream's position when it leaves scope: content tests must consume nothing.
class TIEStreamPositionGuard {
public:
    explicit TIEStreamPositionGuard(TIEStream& s) : Stream(s), Saved(s.Position()) {}
    ~TIEStreamPositionGuard() { Stream.Seek(Saved); }
    TIEStreamPositionGuard(const TIEStreamPositionGuard&) = delete;
    TIEStreamPositionGuard& operator=(const TIEStreamPositionGuard&) = delete;

private:
    TIEStream& Stream;
    int64_t Saved;
};

// The rest of the stream, for libraries that decode from memory; false (nothing read) when it holds
// more than maxBytes or cannot be read whole.
bool ReadRemaining(TIEStream& stream, int64_t maxBytes, std::vector<uint8_t>& bytes);

// In-memory stream: owns its bytes (writable, grows) or views a caller's bytes (read-only).
class TIEMemoryStream : public TIEStream {
public:
    TIEMemoryStream() = default;
    TIEMemoryStream(const void* data, int64_t size);  // read-only view, not copied
    explicit TIEMemoryStream(std::vector<uint8_t> bytes);

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t position) override;
    int64_t Position() const override { return Pos; }
    int64_t Size() override { return Length; }

    const uint8_t* Data() const { return View ? View : Owned.data(); }
    std::vector<uint8_t> TakeBytes();

private:
    std::vector<uint8_t> Owned;
    const uint8_t* View = nullptr;
    int64_t Length = 0;
    int64_t Pos = 0;
};

// Buffered file stream over stdio. Open failures are reported by Open's result.
class TIEFileStream : public TIEStream {
public:
    enum class Mode { Read, Create, ReadWrite };
    TIEFileStream() = default;
    ~TIEFileStream() override;
    TIEFileStream(const TIEFileStream&) = delete;
    TIEFileStream& operator=(const TIEFileStream&) = delete;

    bool Open(const std::string& path, Mode mode);
    void Close();
    bool IsOpen() const { return File != nullptr; }
    // Flushes buffered writes; false when the data did not reach the file.
    bool Flush();
    // The system's error code of the first write that failed (ENOSPC, EIO, ...), 0 when none did.
    int WriteErrno() const { return FirstWriteErrno; }
    // The open file's descriptor, for mapping it; -1 when closed.
    int Descriptor() const;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t position) override;
    int64_t Position() const override;
    int64_t Size() override;

private:
    std::FILE* File = nullptr;
    bool WriteError = false;
    int FirstWriteErrno = 0;
};

}  // namespace pixmill
