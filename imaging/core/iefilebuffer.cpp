/*
 * Keeps image bytes in an unlinked temporary file and lends callers one heap-allocated view at a
 * time. Map first writes back the previous view if it was marked for writing, then fills the new
 * view from the file when asked. ReleaseView and Close write back the last view. ReadAt and
 * WriteAt loop until every byte has moved, retrying after EINTR.
 */
#include "iefilebuffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace pixmill {

TIEFileBuffer::~TIEFileBuffer() { Close(); }

bool TIEFileBuffer::Create(const std::string& directory, int64_t length)
{
    Close();
    std::string dir = directory;
    if (dir.empty()) {
        std::error_code ec;
        dir = std::filesystem::temp_directory_path(ec).string();
        if (ec || dir.empty())
            dir = "/tmp";
    } else {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
    }
    // mkstemp replaces the trailing six X's with a unique name and needs a writable,
    // NUL-terminated buffer, hence the copy into a vector.
    std::string tmpl = (std::filesystem::path(dir) / "pxmXXXXXX").string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0)
        return false;
    // Unlinked at once: the file disappears with the buffer even if the process dies.
    unlink(name.data());
    // ftruncate extends the file to length bytes that read back as zeros, so reading rows never
    // written returns zeros instead of a short read.
    if (ftruncate(fd, static_cast<off_t>(length)) != 0) {
        ::close(fd);
        return false;
    }
    Fd = fd;
    Size = length;
    return true;
}

void TIEFileBuffer::Close()
{
    if (Fd >= 0) {
        // The view is written back before the descriptor is closed, so the last written rows reach
        // the file.
        ReleaseView();
        ::close(Fd);
        Fd = -1;
    }
    View.reset();
    ViewCapacity = 0;
    Size = 0;
}

bool TIEFileBuffer::ReadAt(int64_t offset, void* buffer, int64_t length) const
{
    auto* p = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        const ssize_t n = pread(Fd, p, static_cast<size_t>(length), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 (end of file) also fails, so a read past Size cannot complete.
        if (n <= 0)
            return false;
        p += n;
        offset += n;
        length -= n;
    }
    return true;
}

bool TIEFileBuffer::WriteAt(int64_t offset, const void* buffer, int64_t length)
{
    auto* p = static_cast<const uint8_t*>(buffer);
    while (length > 0) {
        const ssize_t n = pwrite(Fd, p, static_cast<size_t>(length), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        offset += n;
        length -= n;
    }
    return true;
}

void TIEFileBuffer::ReleaseView()
{
    if (ViewOffset >= 0 && ViewWrite && Fd >= 0) {
        if (!WriteAt(ViewOffset, View.get(), ViewLength))
            throw std::runtime_error("Cannot write the image's temporary file");
    }
    ViewOffset = -1;
    ViewLength = 0;
    ViewWrite = false;
}

uint8_t* TIEFileBuffer::Map(int64_t offset, int64_t length, bool read, bool write)
{
    ReleaseView();
    // The view only grows: mapping 4000 bytes and then 1200 reuses the 4000-byte allocation.
    if (length > ViewCapacity) {
        View = std::make_unique<uint8_t[]>(static_cast<size_t>(length));
        ViewCapacity = length;
    }
    if (read && !ReadAt(offset, View.get(), length))
        throw std::runtime_error("Cannot read the image's temporary file");
    ViewOffset = offset;
    ViewLength = length;
    ViewWrite = write;
    return View.get();
}

bool TIEFileBuffer::CopyFrom(TIEFileBuffer& source)
{
    ReleaseView();
    source.ReleaseView();
    constexpr int64_t chunk = 1 << 20;
    std::vector<uint8_t> buf(static_cast<size_t>(chunk));
    // Only the shorter of the two lengths is copied, in 1 MiB chunks, with the last chunk trimmed
    // to what remains.
    const int64_t total = std::min(Size, source.Size);
    for (int64_t off = 0; off < total; off += chunk) {
        const int64_t n = std::min(chunk, total - off);
        if (!source.ReadAt(off, buf.data(), n) || !WriteAt(off, buf.data(), n))
            return false;
    }
    return true;
}

}  // namespace pixmill
