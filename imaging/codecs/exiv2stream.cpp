// Exiv2 0.27 hands out its objects in std::auto_ptr.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "exiv2stream.h"

#include <exiv2/error.hpp>

#include <sys/mman.h>

#include <vector>

namespace pixmill {

namespace {

// Presents the part of a stream from Start to its end to Exiv2 as a read-only BasicIo. Every
// position it reports or accepts is relative to Start.
class TStreamIo : public Exiv2::BasicIo {
public:
    // Length is taken once, here, from the stream's size at construction.
    TStreamIo(TIEStream& stream, int64_t start) : Stream(stream), Start(start), Length(stream.Size() - start) {}
    ~TStreamIo() override { munmap(); }

    int open() override { return seek(int64_t(0), beg); }
    int close() override { return munmap(); }

    // Exiv2 writes only when asked to write metadata, which is never done through this view.
    long write(const Exiv2::byte*, long) override { return 0; }
    long write(Exiv2::BasicIo&) override { return 0; }
    int putb(Exiv2::byte) override { return EOF; }
    void transfer(Exiv2::BasicIo&) override { throw Exiv2::Error(Exiv2::kerFunctionNotSupported, "transfer"); }

    Exiv2::DataBuf read(long count) override
    {
        // Asks for no more than remains before Length, never a negative count, and shrinks the
        // buffer to what was actually read.
        Exiv2::DataBuf buf(std::max(0L, static_cast<long>(std::min<int64_t>(count, Length - tell()))));
        const long got = read(buf.pData_, buf.size_);
        if (got < buf.size_)
            buf.size_ = got;
        return buf;
    }

    long read(Exiv2::byte* buffer, long count) override
    {
        if (count <= 0)
            return 0;
        const int64_t got = Stream.Read(buffer, count);
        // A short read marks end of data until the next successful seek clears it.
        AtEnd = got < count;
        return static_cast<long>(got);
    }

    int getb() override
    {
        Exiv2::byte b = 0;
        return read(&b, 1) == 1 ? b : EOF;
    }

    int seek(int64_t offset, Position from) override
    {
        // end means Length, the end of the view, which is also the end of the stream.
        const int64_t base = from == beg ? 0 : from == cur ? tell() : Length;
        const int64_t to = base + offset;
        // A target outside 0..Length, or a failed stream seek, returns 1 and leaves AtEnd as it
        // was.
        if (to < 0 || to > Length || Stream.Seek(Start + to) != Start + to)
            return 1;
        AtEnd = false;
        return 0;
    }

    Exiv2::byte* mmap(bool writeable) override
    {
        if (writeable)
            throw Exiv2::Error(Exiv2::kerFunctionNotSupported, "writing through a mapping");
        // A second call reuses the existing mapping or copy instead of making another.
        if (Map || !Copy.empty())
            return View();
        if (auto* file = dynamic_cast<TIEFileStream*>(&Stream); file && file->Descriptor() >= 0 && Length > 0) {
            // The mapping starts at file offset 0 and covers Start + Length bytes, because mmap
            // needs a page-aligned offset; View then adds Start.
            MapLength = static_cast<size_t>(Start + Length);
            void* p = ::mmap(nullptr, MapLength, PROT_READ, MAP_PRIVATE, file->Descriptor(), 0);
            if (p != MAP_FAILED) {
                Map = static_cast<Exiv2::byte*>(p);
                return View();
            }
        }
        // Not a file, or one that cannot be mapped: its bytes are read once for Exiv2.
        const int64_t at = tell();
        Copy.resize(static_cast<size_t>(Length));
        if (seek(int64_t(0), beg) != 0 || !Stream.ReadExact(Copy.data(), Length))
            throw Exiv2::Error(Exiv2::kerFailedToReadImageData);
        seek(at, beg);
        return View();
    }

    // Releases whichever of the mapping or the copy exists, so pointers returned by mmap are no
    // longer usable.
    int munmap() override
    {
        if (Map)
            ::munmap(Map, MapLength);
        Map = nullptr;
        Copy = {};
        return 0;
    }

    long tell() const override { return static_cast<long>(Stream.Position() - Start); }
    size_t size() const override { return static_cast<size_t>(Length); }
    bool isopen() const override { return true; }
    int error() const override { return 0; }
    bool eof() const override { return AtEnd; }
    std::string path() const override { return "the file read"; }

private:
    // The view's first byte is Start bytes into the mapping, or the copy's first byte, since the
    // copy was read from Start.
    Exiv2::byte* View() { return Map ? Map + Start : Copy.data(); }

    TIEStream& Stream;
    const int64_t Start;
    const int64_t Length;
    bool AtEnd = false;
    Exiv2::byte* Map = nullptr;
    size_t MapLength = 0;
    std::vector<Exiv2::byte> Copy;
};

} // namespace

Exiv2::BasicIo::AutoPtr StreamIo(TIEStream& stream, int64_t start)
{
    return Exiv2::BasicIo::AutoPtr(new TStreamIo(stream, start));
}

} // namespace pixmill
