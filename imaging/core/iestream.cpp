/*
 * Implements the memory and file streams and the helper that reads a stream's remainder. A memory
 * stream either views a caller's bytes, which makes it read-only, or owns a vector that grows on
 * write; Length is its logical size and Pos its cursor. The file stream wraps a stdio FILE and
 * keeps only the first failed write's errno, which Flush then reports. ReadRemaining uses only the
 * virtual operations, so it works on either stream.
 */
#include "iestream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace pixmill {

TIEMemoryStream::TIEMemoryStream(const void* data, int64_t size)
    : View(static_cast<const uint8_t*>(data)), Length(size < 0 ? 0 : size)
{
}

TIEMemoryStream::TIEMemoryStream(std::vector<uint8_t> bytes)
    : Owned(std::move(bytes)), Length(static_cast<int64_t>(Owned.size()))
{
}

int64_t TIEMemoryStream::Read(void* buffer, int64_t count)
{
    // Example: Length 10, Pos 7, count 5 gives n = 3, and Pos becomes 10.
    if (count <= 0 || Pos >= Length)
        return 0;
    const int64_t n = std::min(count, Length - Pos);
    std::memcpy(buffer, Data() + Pos, static_cast<size_t>(n));
    Pos += n;
    return n;
}

int64_t TIEMemoryStream::Write(const void* buffer, int64_t count)
{
    // A view accepts nothing, so every write to it returns 0.
    if (View || count <= 0)
        return 0;
    const int64_t end = Pos + count;
    // Growing through resize zero-fills any gap left by seeking past the end. Example: size 8, Pos
    // 12, count 2 gives size 14, with bytes 8 to 11 set to zero.
    if (end > static_cast<int64_t>(Owned.size()))
        Owned.resize(static_cast<size_t>(end));
    std::memcpy(Owned.data() + Pos, buffer, static_cast<size_t>(count));
    Pos = end;
    // Overwriting earlier bytes after a backward seek must not shrink the stream.
    Length = std::max(Length, end);
    return count;
}

int64_t TIEMemoryStream::Seek(int64_t position)
{
    if (position < 0)
        return -1;
    // Seeking past the end of a writable stream is allowed; a later write fills the gap with zeros.
    if (position > Length && View)
        return -1;
    Pos = position;
    return Pos;
}

// For a view, returns a copy and leaves the stream as it was. For an owned buffer, moves the bytes
// out trimmed to Length and resets the stream to empty.
std::vector<uint8_t> TIEMemoryStream::TakeBytes()
{
    if (View)
        return std::vector<uint8_t>(View, View + Length);
    Owned.resize(static_cast<size_t>(Length));
    std::vector<uint8_t> out = std::move(Owned);
    Owned.clear();
    Length = Pos = 0;
    return out;
}

TIEFileStream::~TIEFileStream() { Close(); }

bool TIEFileStream::Open(const std::string& path, Mode mode)
{
    // Closing first means a reopen never keeps the earlier FILE, and the error state starts fresh
    // for each file.
    Close();
    // Create truncates or creates the file and still allows reading back; ReadWrite needs an
    // existing file.
    const char* m = mode == Mode::Read ? "rb" : mode == Mode::Create ? "w+b" : "r+b";
    File = std::fopen(path.c_str(), m);
    WriteError = false;
    FirstWriteErrno = 0;
    return File != nullptr;
}

void TIEFileStream::Close()
{
    if (File) {
        std::fclose(File);
        File = nullptr;
    }
}

int TIEFileStream::Descriptor() const { return File ? fileno(File) : -1; }

bool TIEFileStream::Flush()
{
    if (!File)
        return false;
    const bool flushed = std::fflush(File) == 0;
    // Records the flush's errno only when no earlier write failure was recorded.
    if (!flushed && !FirstWriteErrno)
        FirstWriteErrno = errno;
    // True only if the flush worked, no write was short and the stdio error flag is clear.
    return flushed && !WriteError && !std::ferror(File);
}

int64_t TIEFileStream::Read(void* buffer, int64_t count)
{
    if (!File || count <= 0)
        return 0;
    return static_cast<int64_t>(std::fread(buffer, 1, static_cast<size_t>(count), File));
}

int64_t TIEFileStream::Write(const void* buffer, int64_t count)
{
    if (!File || count <= 0)
        return 0;
    const size_t n = std::fwrite(buffer, 1, static_cast<size_t>(count), File);
    if (n != static_cast<size_t>(count)) {
        // The WriteError flag keeps the first failure's errno from being overwritten by later
        // ones.
        if (!WriteError)
            FirstWriteErrno = errno;
        WriteError = true;
    }
    return static_cast<int64_t>(n);
}

int64_t TIEFileStream::Seek(int64_t position)
{
    if (!File || position < 0 || fseeko(File, position, SEEK_SET) != 0)
        return -1;
    return position;
}

int64_t TIEFileStream::Position() const
{
    return File ? static_cast<int64_t>(ftello(File)) : 0;
}

int64_t TIEFileStream::Size()
{
    if (!File)
        return 0;
    // Measures by seeking to the end and back, so the read or write position is unchanged
    // afterwards.
    const off_t here = ftello(File);
    fseeko(File, 0, SEEK_END);
    const off_t end = ftello(File);
    fseeko(File, here, SEEK_SET);
    return static_cast<int64_t>(end);
}

bool ReadRemaining(TIEStream& stream, int64_t maxBytes, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    const int64_t n = stream.Remaining();
    // A negative remainder (position past the end) or one above maxBytes fails before anything is
    // allocated or read.
    if (n < 0 || n > maxBytes)
        return false;
    try {
        bytes.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (n > 0 && !stream.ReadExact(bytes.data(), n)) {
        // On a short read the vector is emptied, so callers never see partial data.
        bytes.clear();
        return false;
    }
    return true;
}

}  // namespace pixmill
