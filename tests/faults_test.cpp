// pixmill-batch under faults, at process level: the real command on the real file system.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "imaging/io/imageio.h"
#include "imaging/core/iestream.h"
#include "support/testsupport.h"

using namespace pixmill;
namespace fs = std::filesystem;

namespace {

const std::string Batch = std::string(PIXMILL_BIN_DIR) + "/pixmill-batch";

std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

namespace {

// Holds each access of another process to a file, or to the files of a folder, until the test has
// handled it (fanotify permission events): the file system changes at an exact point of the other
// program's work, with no sleep and no race. Active() is false where the kernel or our rights do
// not allow it (the events need CAP_SYS_ADMIN).
class AccessGate {
public:
    // FAN_ACCESS_PERM holds reads, FAN_OPEN_PERM opens; other events (FAN_MODIFY) are only told, the
    // other program going on. On a folder the mark covers the files in it (new unnamed ones too),
    // never the folder itself, so the handler may remove the folder. The handler gets the accessing
    // process and a descriptor of the file.
    AccessGate(const std::string& path, uint64_t mask, std::function<void(pid_t pid, int fd)> onAccess)
        : OnAccess(std::move(onAccess))
        , Holds((mask & (FAN_ACCESS_PERM | FAN_OPEN_PERM)) != 0)
    {
        Fd = fanotify_init((Holds ? FAN_CLASS_CONTENT : FAN_CLASS_NOTIF) | FAN_CLOEXEC, O_RDONLY);
        if (Fd < 0)
            return;
        if (fs::is_directory(path))
            mask |= FAN_EVENT_ON_CHILD;
        if (fanotify_mark(Fd, FAN_MARK_ADD, mask, AT_FDCWD, path.c_str()) != 0) {
            close(Fd);
            Fd = -1;
            return;
        }
        Thread = std::thread([this] { Serve(); });
    }
    ~AccessGate()
    {
        Stop = true;
        if (Thread.joinable())
            Thread.join();
        if (Fd >= 0)
            close(Fd); // accesses still held go on
    }
    bool Active() const { return Fd >= 0; }

private:
    void Serve()
    {
        alignas(fanotify_event_metadata) char buffer[4096];
        while (!Stop) {
            // The timeout only lets the destructor's Stop be seen; events wake the poll at once.
            pollfd p { Fd, POLLIN, 0 };
            if (poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = read(Fd, buffer, sizeof buffer);
            auto* e = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = n; FAN_EVENT_OK(e, left); e = FAN_EVENT_NEXT(e, left)) {
                if (e->pid != getpid())
                    OnAccess(e->pid, e->fd);
                if (Holds) {
                    const fanotify_response allow { e->fd, FAN_ALLOW };
                    (void)!write(Fd, &allow, sizeof allow);
                }
                close(e->fd);
            }
        }
    }

    std::function<void(pid_t, int)> OnAccess;
    bool Holds;
    int Fd = -1;
    std::atomic<bool> Stop { false };
    std::thread Thread;
};

// Where a process is in a file: the position of its descriptor of it, -1 when it has none.
int64_t PositionIn(pid_t pid, const std::string& path)
{
    int64_t position = -1;
    std::error_code ec;
    const std::string proc = "/proc/" + std::to_string(pid);
    for (const auto& fd : fs::directory_iterator(proc + "/fd", ec)) {
        if (fs::read_symlink(fd.path(), ec) != path)
            continue;
        std::ifstream info(proc + "/fdinfo/" + fd.path().filename().string());
        std::string key;
        int64_t value = 0;
        while (info >> key >> value)
            if (key == "pos:")
                position = std::max(position, value);
    }
    return position;
}

} // namespace

// SIGKILL while a large file is being written, at several points of the write (told by the
// file's growth): the destination holds either nothing or the complete file, never a partial one,
// and no temporary file is left visible.
TEST(Faults, KilledMidWriteLeavesNothingPartial)
{
    test::TempDir dir;
    const std::string source = dir.File("big.bmp");
    {
        TIEBitmap b;
        test::MakeTestImage(b, 4000, 3000);
        TImageIO io(&b);
        io.SaveBmp(source);
        ASSERT_FALSE(io.AbortFlag);
    }
    const std::string args = "--settings " + test::Quote(dir.File("settings.ini")) +
                             " --format tif --set TIFF.Compress=5 --overwrite --output ";

    // A whole run gives the complete file.
    const std::string full = dir.File("full");
    fs::create_directory(full);
    ASSERT_EQ(test::Run(test::Quote(Batch) + " " + args + test::Quote(full) + " " + test::Quote(source)), 0);
    const auto complete = int64_t(fs::file_size(full + "/big.tif"));

    int killedRuns = 0;
    for (double at : {0.0, 0.1, 0.3, 0.5, 0.7, 0.9, 0.99}) {
        const std::string out = dir.File("out" + std::to_string(int(at * 100)));
        fs::create_directory(out);
        std::atomic<bool> sent = false; // set by the gate's thread
        AccessGate gate(out, FAN_MODIFY, [&](pid_t pid, int fd) {
            struct stat st {};
            if (!sent && fstat(fd, &st) == 0 && st.st_size >= int64_t(at * double(complete))) {
                kill(pid, SIGKILL);
                sent = true;
            }
        });
        if (!gate.Active())
            GTEST_SKIP() << "fanotify is not available here (it needs CAP_SYS_ADMIN)";
        // The last kills may come after the process finished: it then simply succeeded.
        if (test::Run(test::Quote(Batch) + " " + args + test::Quote(out) + " " + test::Quote(source)) != 0)
            ++killedRuns;
        for (const std::string& name : Entries(out)) {
            EXPECT_EQ(name, "big.tif") << "left behind after a kill at " << at;
            if (name == "big.tif") {
                EXPECT_EQ(int64_t(fs::file_size(out + "/big.tif")), complete) << "partial file after a kill at " << at;
            }
        }
        EXPECT_TRUE(fs::exists(source));
    }
    EXPECT_GE(killedRuns, 1) << "no kill landed during a write";
}

// Hidden temporaries of ours older than an hour (from a run killed where the file system has no
// unnamed files) go at the next run into that folder; young ones and other hidden files stay.
TEST(Faults, StaleTemporariesRemovedByALaterRun)
{
    test::TempDir dir;
    const std::string out = dir.File("out");
    fs::create_directory(out);
    {
        TIEBitmap b;
        test::MakeTestImage(b, 32, 32);
        TImageIO io(&b);
        io.SaveBmp(dir.File("a.bmp"));
    }
    struct {
        const char* Name;
        int AgeMinutes;
        bool Stays;
    } files[] = {
        {".a.bmp.pxm-Ab12Cd", 120, false},  // ours, stale
        {".a.bmp.pxm-Xy34Zw", 5, true},     // ours, perhaps another run still writing it
        {".a.bmp.keep", 120, true},         // not ours
        {"a.bmp.pxm-Ab12Cd", 120, true},    // not hidden: not ours
    };
    for (const auto& f : files) {
        test::WriteFileBytes(out + "/" + f.Name, {'x'});
        const time_t when = time(nullptr) - f.AgeMinutes * 60;
        const utimbuf times {when, when};
        ASSERT_EQ(utime((out + "/" + f.Name).c_str(), &times), 0);
    }
    ASSERT_EQ(test::Run(test::Quote(Batch) + " --settings " + test::Quote(dir.File("settings.ini")) +
                        " --format png --output " + test::Quote(out) + " " + test::Quote(dir.File("a.bmp"))),
              0);
    for (const auto& f : files)
        EXPECT_EQ(fs::exists(out + "/" + f.Name), f.Stays) << f.Name;
    EXPECT_TRUE(fs::exists(out + "/a.png"));
}

namespace {

std::vector<uint8_t> Bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

void Be32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 3; i >= 0; --i)
        b.push_back(uint8_t(v >> (8 * i)));
}

// A PNG chunk with its CRC.
void PngChunk(std::vector<uint8_t>& b, const char* type, const std::vector<uint8_t>& data)
{
    Be32(b, uint32_t(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    b.insert(b.end(), body.begin(), body.end());
    Be32(b, uint32_t(crc32(0, body.data(), uInt(body.size()))));
}

// 100,000 x 100,000 gray pixels whose first rows inflate from a few bytes.
std::vector<uint8_t> PngBomb()
{
    std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    Be32(ihdr, 100000);
    Be32(ihdr, 100000);
    ihdr.insert(ihdr.end(), {1, 0, 0, 0, 0});  // 1-bit gray
    PngChunk(b, "IHDR", ihdr);
    std::vector<uint8_t> zeros(1 << 20, 0), packed(compressBound(uLong(zeros.size())));
    uLongf n = uLongf(packed.size());
    compress2(packed.data(), &n, zeros.data(), uLong(zeros.size()), 9);
    packed.resize(n);
    PngChunk(b, "IDAT", packed);
    PngChunk(b, "IEND", {});
    return b;
}

// A 1 x 1 frame on a 65535 x 65535 logical screen.
std::vector<uint8_t> GifBomb()
{
    std::vector<uint8_t> b = Bytes("GIF89a");
    b.insert(b.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF});
    b.insert(b.end(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x4C, 0x01, 0, 0x3B});
    return b;
}

std::vector<uint8_t> BmpBomb()
{
    std::vector<uint8_t> b(54, 0);
    b[0] = 'B';
    b[1] = 'M';
    test::Put32(b, 2, 54);
    test::Put32(b, 10, 54);
    test::Put32(b, 14, 40);
    test::Put32(b, 18, 60000);
    test::Put32(b, 22, 60000);
    test::Put16(b, 26, 1);
    test::Put16(b, 28, 24);
    return b;
}

std::vector<uint8_t> TiffBomb()
{
    std::vector<uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    struct Tag {
        uint16_t Id, Type;  // 3 short, 4 long
        uint32_t Value;
    } const tags[] = {{256, 4, 100000}, {257, 4, 100000}, {258, 3, 8},   {259, 3, 5},
                      {262, 3, 1},      {273, 4, 200},    {278, 4, 100000}, {279, 4, 16}};
    std::vector<uint8_t> ifd(2 + 12 * std::size(tags) + 4, 0);
    test::Put16(ifd, 0, uint32_t(std::size(tags)));
    for (size_t i = 0; i < std::size(tags); ++i) {
        test::Put16(ifd, 2 + 12 * i, tags[i].Id);
        test::Put16(ifd, 4 + 12 * i, tags[i].Type);
        test::Put32(ifd, 6 + 12 * i, 1);
        test::Put32(ifd, 10 + 12 * i, tags[i].Value);
    }
    b.insert(b.end(), ifd.begin(), ifd.end());
    b.resize(216, 0x80);  // a strip of LZW codes
    return b;
}

// A real small JPEG whose frame header then declares 65000 x 65000.
std::vector<uint8_t> JpegBomb()
{
    TIEBitmap image;
    test::MakeTestImage(image, 16, 16);
    TIEMemoryStream stream;
    TImageIO io(&image);
    io.SaveToStream(ioJPEG, stream);
    std::vector<uint8_t> b(stream.Data(), stream.Data() + stream.Size());
    for (size_t i = 2; i + 9 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xC0) {
            b[i + 5] = b[i + 7] = 0xFD;
            b[i + 6] = b[i + 8] = 0xE8;
            break;
        }
    return b;
}

// A real small JPEG 2000 code stream (or JP2 file) whose size marker, one tile, and image header box
// then declare 100000 x 100000.
std::vector<uint8_t> J2kBomb(int32_t type)
{
    TIEBitmap image;
    test::MakeTestImage(image, 16, 16);
    TIEMemoryStream stream;
    TImageIO io(&image);
    io.SaveToStream(type, stream);
    std::vector<uint8_t> b(stream.Data(), stream.Data() + stream.Size());
    const auto put32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k)
            b[at + size_t(k)] = uint8_t(v >> (24 - 8 * k));
    };
    for (size_t i = 0; i + 40 < b.size(); ++i) {
        if (b[i] == 0xFF && b[i + 1] == 0x51) { // SIZ: Xsiz, Ysiz, XOsiz, YOsiz, XTsiz, YTsiz
            for (size_t k : { 6u, 10u, 22u, 26u })
                put32(i + k, 100000);
            break;
        }
        if (std::equal(b.begin() + long(i), b.begin() + long(i) + 4, "ihdr")) {
            put32(i + 4, 100000);
            put32(i + 8, 100000);
        }
    }
    return b;
}

// An icon (type 1) or cursor (type 2) directory of one entry, the image following.
std::vector<uint8_t> IconWith(uint16_t type, const std::vector<uint8_t>& image)
{
    std::vector<uint8_t> b(22, 0);
    test::Put16(b, 2, type);
    test::Put16(b, 4, 1);
    test::Put16(b, 10, 1); // planes; width and height 0 say 256
    test::Put16(b, 12, 32);
    test::Put32(b, 14, uint32_t(image.size()));
    test::Put32(b, 18, 22);
    b.insert(b.end(), image.begin(), image.end());
    return b;
}

// A bitmap entry whose header declares 60000 x 60000 (the height counts the mask too).
std::vector<uint8_t> IconDibBomb()
{
    std::vector<uint8_t> dib(40 + 64, 0);
    test::Put32(dib, 0, 40);
    test::Put32(dib, 4, 60000);
    test::Put32(dib, 8, 120000);
    test::Put16(dib, 12, 1);
    test::Put16(dib, 14, 24);
    return IconWith(1, dib);
}

// A placeable WMF whose frame is 32000 units at one unit to the inch: 3 million pixels a side.
std::vector<uint8_t> WmfBomb()
{
    std::vector<uint8_t> b(22, 0);
    test::Put32(b, 0, 0x9AC6CDD7);
    test::Put16(b, 10, 32000); // right
    test::Put16(b, 12, 32000); // bottom
    test::Put16(b, 14, 1); // units per inch
    uint16_t sum = 0;
    for (size_t i = 0; i < 20; i += 2)
        sum ^= uint16_t(test::Get16(b, i));
    test::Put16(b, 20, sum);
    std::vector<uint8_t> header(18, 0);
    test::Put16(header, 0, 1);
    test::Put16(header, 2, 9);
    test::Put16(header, 4, 0x300);
    test::Put32(header, 6, 12); // words in the file
    test::Put32(header, 12, 3); // largest record
    b.insert(b.end(), header.begin(), header.end());
    b.insert(b.end(), { 3, 0, 0, 0, 0, 0 }); // end of file
    return b;
}

// An EMF whose frame is 100 x 100 metres.
std::vector<uint8_t> EmfBomb()
{
    std::vector<uint8_t> b(88 + 20, 0);
    test::Put32(b, 0, 1); // header record
    test::Put32(b, 4, 88);
    test::Put32(b, 16, 100), test::Put32(b, 20, 100); // bounds
    test::Put32(b, 32, 10000000), test::Put32(b, 36, 10000000); // frame, in 0.01 mm
    test::Put32(b, 40, 0x464D4520); // " EMF"
    test::Put32(b, 44, 0x10000);
    test::Put32(b, 48, uint32_t(b.size()));
    test::Put32(b, 52, 2); // records
    test::Put16(b, 56, 1); // handles
    test::Put32(b, 72, 1024), test::Put32(b, 76, 768); // reference device, pixels
    test::Put32(b, 80, 320), test::Put32(b, 84, 240); // and millimetres
    test::Put32(b, 88, 14); // end of file
    test::Put32(b, 92, 20);
    test::Put32(b, 100, 16);
    test::Put32(b, 104, 20);
    return b;
}

}  // namespace

// Decompression bombs: every readable format declaring a giant picture in a small file is refused
// from its header with "image too large", and --max-pixels lets such a size through to the reader.
TEST(Faults, DecompressionBombsRefused)
{
    struct Case {
        const char* Name;
        std::vector<uint8_t> File;
    } cases[] = {
        { "bomb.png", PngBomb() },
        { "bomb.gif", GifBomb() },
        { "bomb.bmp", BmpBomb() },
        { "bomb.tif", TiffBomb() },
        { "bomb.jpg", JpegBomb() },
        { "bomb.pgm", Bytes("P5\n100000 100000\n255\n\x01\x02") },
        { "bomb.pcx",
            [] {
                std::vector<uint8_t> b(128 + 4, 0);
                b[0] = 10, b[1] = 5, b[2] = 1, b[3] = 8;
                test::Put16(b, 8, 59999), test::Put16(b, 10, 59999); // last column and row
                b[65] = 3;
                test::Put16(b, 66, 60000);
                return b;
            }() },
        { "bomb.tga",
            [] {
                std::vector<uint8_t> b(18 + 4, 0);
                b[2] = 2;
                test::Put16(b, 12, 65535), test::Put16(b, 14, 65535);
                b[16] = 24;
                return b;
            }() },
        { "bomb.ico", IconWith(1, PngBomb()) }, // a PNG entry
        { "bomb.cur", IconWith(2, PngBomb()) },
        { "bitmap-entry.ico", IconDibBomb() },
        { "bomb.j2k", J2kBomb(ioJ2K) },
        { "bomb.jp2", J2kBomb(ioJP2) },
    };
    test::TempDir dir;
    const std::string out = dir.File("out");
    fs::create_directory(out);
    std::string args;
    for (const Case& c : cases) {
        test::WriteFileBytes(dir.File(c.Name), c.File);
        args += " " + test::Quote(dir.File(c.Name));
    }
    std::string output;
    const std::string common = test::Quote(Batch) + " --settings " + test::Quote(dir.File("settings.ini")) +
                               " --format bmp --output " + test::Quote(out);
    EXPECT_EQ(test::Run(common + args + " 2>/dev/null", &output), 1);
    for (const Case& c : cases)
        EXPECT_NE(output.find(std::string("failed ") + dir.File(c.Name) + ": image too large"), std::string::npos)
            << c.Name << "\n" << output;
    EXPECT_TRUE(Entries(out).empty());

    // Metafiles render at most 16000 pixels a side, which the default limit lets through, but
    // their drawing has a limit of its own, 8192 pixels a side; a lower pixel limit, here the
    // program's setting, reaches them before anything is drawn.
    test::WriteFileBytes(dir.File("huge.wmf"), WmfBomb());
    test::WriteFileBytes(dir.File("huge.emf"), EmfBomb());
    EXPECT_EQ(test::Run(common + " " + test::Quote(dir.File("huge.wmf")) + " " + test::Quote(dir.File("huge.emf"))
                      + " 2>/dev/null",
                  &output),
        1);
    for (const char* name : { "huge.wmf", "huge.emf" })
        EXPECT_NE(output.find("failed " + dir.File(name) + ": metafile too large to render"), std::string::npos)
            << output;
    test::WriteFileBytes(dir.File("settings.ini"), Bytes("[Convert]\nMaxMegapixels=100\n"));
    EXPECT_EQ(test::Run(common + " " + test::Quote(dir.File("huge.wmf")) + " " + test::Quote(dir.File("huge.emf"))
                      + " 2>/dev/null",
                  &output),
        1);
    for (const char* name : { "huge.wmf", "huge.emf" })
        EXPECT_NE(
            output.find("failed " + dir.File(name) + ": image too large (16000 x 16000 pixels)"), std::string::npos)
            << output;
    EXPECT_TRUE(Entries(out).empty());

    // Raised past the declared size (over the setting too), the reader gets the file and finds it
    // truncated; a size past what one buffer may hold stays too large.
    test::WriteFileBytes(dir.File("cut.pgm"), Bytes("P5\n20000 20000\n255\n\x01\x02"));
    const std::string files = test::Quote(dir.File("cut.pgm")) + " " + test::Quote(dir.File("bomb.pgm"));
    test::Run(common + " --max-pixels 20000000000 " + files + " 2>/dev/null", &output);
    EXPECT_NE(output.find("cut.pgm: truncated: 20000 x 20000 pixels declared in 2 bytes of data"), std::string::npos)
        << output;
    EXPECT_NE(output.find("bomb.pgm: image too large (100000 x 100000 pixels)"), std::string::npos) << output;
}

namespace {

void SaveBmp(const std::string& path, int width, int height)
{
    TIEBitmap b;
    test::MakeTestImage(b, width, height);
    TImageIO io(&b);
    io.SaveBmp(path);
}

// The batch command as a user without special rights: root passes every permission check.
std::string Unprivileged()
{
    return getuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
}

struct BatchRun {
    int Code;
    std::string Output;
};

BatchRun RunBatch(const std::string& dir, const std::string& args, const std::string& prefix = "")
{
    BatchRun r;
    r.Code = test::Run(prefix + test::Quote(Batch) + " --settings " + test::Quote(dir + "/settings.ini") + " " + args +
                           " </dev/null 2>/dev/null",
                       &r.Output);
    return r;
}

// A tmpfs of the given size mounted for the test's life; Mounted() is false where mounting is not
// allowed.
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& dir, const std::string& options) : Dir(dir)
    {
        fs::create_directories(dir);
        Ok = test::Run("mount -t tmpfs -o " + options + " pixmill-test " + test::Quote(dir)) == 0;
    }
    ~SmallFileSystem()
    {
        if (Ok)
            test::Run("umount " + test::Quote(Dir));
    }
    bool Mounted() const { return Ok; }

private:
    std::string Dir;
    bool Ok = false;
};

}  // namespace

// Each fault fails its own file with the cause in words; the rest of the run goes on, nothing is
// lost or left half-written, and the exit status is 1.
TEST(Faults, DestinationFullOrReadOnlyOrUnreadableSource)
{
    test::TempDir dir;
    fs::permissions(dir.Path(), fs::perms::all);  // reachable for the unprivileged runs below
    SaveBmp(dir.File("big.bmp"), 1000, 1000);
    SaveBmp(dir.File("small.bmp"), 8, 8);

    {
        SCOPED_TRACE("destination full");
        SmallFileSystem full(dir.File("full"), "size=256k");
        if (!full.Mounted())
            GTEST_SKIP() << "cannot mount a small file system here (needs root)";
        const BatchRun r = RunBatch(dir.Path().string(), "--format bmp --output " + test::Quote(dir.File("full")) + " " +
                                                              test::Quote(dir.File("big.bmp")) + " " +
                                                              test::Quote(dir.File("small.bmp")));
        EXPECT_EQ(r.Code, 1) << r.Output;
        EXPECT_NE(r.Output.find("big.bmp: cannot write the new file: no space left on the device"), std::string::npos)
            << r.Output;
        EXPECT_NE(r.Output.find("converted " + dir.File("small.bmp")), std::string::npos) << r.Output;
        EXPECT_EQ(Entries(dir.File("full")), std::vector<std::string>{"small.bmp"});
    }
    {
        SCOPED_TRACE("destination read-only, source unreadable");
        const std::string locked = dir.File("locked");
        fs::create_directory(locked);
        fs::permissions(locked, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                    fs::perms::group_exec | fs::perms::others_exec);
        const std::string open = dir.File("open");
        fs::create_directory(open);
        fs::permissions(open, fs::perms::all);
        SaveBmp(dir.File("secret.bmp"), 8, 8);
        fs::permissions(dir.File("secret.bmp"), fs::perms::owner_read | fs::perms::owner_write);
        if (getuid() == 0 && test::Run("setpriv --version") != 0)
            GTEST_SKIP() << "setpriv (util-linux) is needed to drop root's rights";
        BatchRun r = RunBatch(dir.Path().string(), "--format png --output " + test::Quote(locked) + " " +
                                                       test::Quote(dir.File("small.bmp")),
                              Unprivileged());
        EXPECT_EQ(r.Code, 1) << r.Output;
        EXPECT_NE(r.Output.find("permission denied"), std::string::npos) << r.Output;
        EXPECT_TRUE(Entries(locked).empty());
        r = RunBatch(dir.Path().string(), "--format png --output " + test::Quote(open) + " " +
                                              test::Quote(dir.File("secret.bmp")) + " " +
                                              test::Quote(dir.File("small.bmp")),
                     Unprivileged());
        EXPECT_EQ(r.Code, 1) << r.Output;
        EXPECT_NE(r.Output.find("failed " + dir.File("secret.bmp") + ": cannot open the file: permission denied"),
                  std::string::npos)
            << r.Output;
        EXPECT_EQ(Entries(open), std::vector<std::string>{"small.png"});
    }
}

// The destination folder disappears while a large file is converted: that file and the ones after
// it fail saying so, and no file turns up anywhere. The folder goes the moment the new file of the
// large one is opened in it.
TEST(Faults, DestinationRemovedDuringTheRun)
{
    test::TempDir dir;
    SaveBmp(dir.File("big.bmp"), 4000, 3000);
    SaveBmp(dir.File("small.bmp"), 8, 8);
    const std::string out = dir.File("out");
    fs::create_directory(out);
    std::atomic<bool> removed = false; // set by the gate's thread
    AccessGate gate(out, FAN_OPEN_PERM, [&](pid_t, int) {
        std::error_code ec;
        if (!removed)
            removed = fs::remove_all(out, ec) > 0 && !ec;
    });
    if (!gate.Active())
        GTEST_SKIP() << "fanotify permission events are not available here (they need CAP_SYS_ADMIN)";
    const BatchRun r = RunBatch(dir.Path().string(),
        "--jobs 1 --format tif --set TIFF.Compress=5 --output " + test::Quote(out) + " "
            + test::Quote(dir.File("big.bmp")) + " " + test::Quote(dir.File("small.bmp")),
        "timeout 60 ");
    EXPECT_TRUE(removed) << "the gate never saw the new file opened";
    EXPECT_EQ(r.Code, 1) << r.Output;
    EXPECT_NE(r.Output.find("failed " + dir.File("big.bmp") + ": "), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find("failed " + dir.File("small.bmp") + ": cannot create a file in the destination folder: "
                            "the folder no longer exists"),
        std::string::npos)
        << r.Output;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(fs::exists(dir.File("big.bmp")));
}

// Links: a target name that is a link is replaced, never followed into another folder; deleting a
// source that is a link deletes the link only; a file converted onto itself through a link is kept.
TEST(Faults, SymbolicLinks)
{
    test::TempDir dir;
    const std::string in = dir.File("in"), out = dir.File("out"), elsewhere = dir.File("elsewhere");
    for (const std::string& f : {in, out, elsewhere})
        fs::create_directory(f);
    SaveBmp(in + "/a.bmp", 16, 16);
    test::WriteFileBytes(elsewhere + "/a.png", {'k', 'e', 'e', 'p'});
    fs::create_symlink(elsewhere + "/a.png", out + "/a.png");
    BatchRun r = RunBatch(dir.Path().string(), "--format png --overwrite --output " + test::Quote(out) + " " +
                                                   test::Quote(in + "/a.bmp"));
    ASSERT_EQ(r.Code, 0) << r.Output;
    EXPECT_FALSE(fs::is_symlink(out + "/a.png"));
    EXPECT_EQ(test::ReadFileBytes(elsewhere + "/a.png"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));

    fs::create_symlink(in + "/a.bmp", in + "/link.bmp");
    r = RunBatch(dir.Path().string(), "--format png --delete --output " + test::Quote(out) + " " +
                                          test::Quote(in + "/link.bmp"));
    ASSERT_EQ(r.Code, 0) << r.Output;
    EXPECT_FALSE(fs::exists(fs::symlink_status(in + "/link.bmp")));
    EXPECT_TRUE(fs::is_regular_file(in + "/a.bmp"));

    const auto before = test::ReadFileBytes(in + "/a.bmp");
    fs::create_symlink("a.bmp", in + "/self.bmp");
    r = RunBatch(dir.Path().string(), "--format bmp --overwrite --delete --output " + test::Quote(in) + " " +
                                          test::Quote(in + "/self.bmp"));
    ASSERT_EQ(r.Code, 0) << r.Output;
    EXPECT_EQ(test::ReadFileBytes(in + "/a.bmp"), before);
    TIEBitmap back;
    EXPECT_TRUE(test::LoadRgb(in + "/self.bmp", back));
}

// Another program cuts a source short or writes to it while pixmill-batch reads it: the file fails
// naming that, nothing of it is written, the source stays even with --delete, and the run goes on.
TEST(Faults, SourceChangedWhileRead)
{
    test::TempDir dir;
    const std::string out = dir.File("out");
    fs::create_directory(out);
    SaveBmp(dir.File("cut.bmp"), 2000, 1500);
    SaveBmp(dir.File("grown.bmp"), 2000, 1500);
    SaveBmp(dir.File("small.bmp"), 8, 8);
    ASSERT_EQ(mkfifo(dir.File("pipe.bmp").c_str(), 0600), 0); // never opened: a read could wait forever
    const auto size = int64_t(fs::file_size(dir.File("cut.bmp")));
    // Half-way through the pixels: headers are read at the start of a file, and content tests look
    // at its end too (a Targa footer), before the reader starts.
    const auto inThePixels = [&](int64_t position) { return position >= size / 2 && position < size * 3 / 4; };
    std::atomic<bool> cut = false, grown = false; // set by the gates' threads
    const std::string cutPath = fs::canonical(dir.File("cut.bmp")).string();
    const std::string grownPath = fs::canonical(dir.File("grown.bmp")).string();
    AccessGate cutGate(cutPath, FAN_ACCESS_PERM, [&](pid_t pid, int) {
        if (!cut && inThePixels(PositionIn(pid, cutPath)))
            cut = truncate(cutPath.c_str(), size / 2) == 0;
    });
    AccessGate growGate(grownPath, FAN_ACCESS_PERM, [&](pid_t pid, int) {
        if (!grown && inThePixels(PositionIn(pid, grownPath))) {
            std::ofstream(grownPath, std::ios::app) << "appended by another program";
            grown = true;
        }
    });
    if (!cutGate.Active() || !growGate.Active())
        GTEST_SKIP() << "fanotify permission events are not available here (they need CAP_SYS_ADMIN)";
    const BatchRun r = RunBatch(dir.Path().string(),
        "--format png --delete --output " + test::Quote(out) + " " + test::Quote(dir.File("pipe.bmp")) + " "
            + test::Quote(dir.File("cut.bmp")) + " " + test::Quote(dir.File("grown.bmp")) + " "
            + test::Quote(dir.File("small.bmp")),
        "timeout 60 ");
    EXPECT_TRUE(cut && grown) << "the gates never saw a read past the middle";
    EXPECT_EQ(r.Code, 1) << r.Output;
    EXPECT_NE(r.Output.find("skipped " + dir.File("pipe.bmp") + ": not a regular file"), std::string::npos) << r.Output;
    for (const char* name : { "cut.bmp", "grown.bmp" }) {
        EXPECT_NE(r.Output.find("failed " + dir.File(name) + ": the file changed while it was read"), std::string::npos)
            << r.Output;
        EXPECT_TRUE(fs::exists(dir.File(name))) << name;
    }
    EXPECT_EQ(Entries(out), std::vector<std::string> { "small.png" });
    EXPECT_FALSE(fs::exists(dir.File("small.bmp"))); // deleted as asked
}
