#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "imaging/core/detect.h"
#include "imaging/core/httpfetch.h"
#include "imaging/io/imageio.h"
#include "imaging/core/iestream.h"
#include "testsupport.h"

using namespace pixmill;

namespace {

// Copies the listed values as bytes and pads with zero bytes up to total; a head longer than total
// is kept whole.
std::vector<uint8_t> Bytes(std::initializer_list<int> head, size_t total = 0)
{
    std::vector<uint8_t> v;
    for (int b : head)
        v.push_back(static_cast<uint8_t>(b));
    if (v.size() < total)
        v.resize(total, 0);
    return v;
}

// Pads with spaces instead of zeros, so text headers stay text.
std::vector<uint8_t> Text(const std::string& s, size_t total = 0)
{
    std::vector<uint8_t> v(s.begin(), s.end());
    if (v.size() < total)
        v.resize(total, ' ');
    return v;
}

// An icon directory of one entry; type 1 = icon, 2 = cursor.
std::vector<uint8_t> IconDirectory(int type, uint32_t offset = 22)
{
    // Six header bytes (reserved, type, count 1), then the first 12 bytes of the 16-byte entry: 16
    // x 16, 1 plane, 32 bits, data size 40. The 4-byte little-endian offset follows, so the
    // directory ends at byte 22, the default offset.
    std::vector<uint8_t> v = Bytes({0, 0, type, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 40, 0, 0, 0});
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(offset >> (8 * i)));
    v.resize(64, 0);
    return v;
}

int32_t Detect(const std::vector<uint8_t>& bytes)
{
    TIEMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
    const int32_t id = TImageIO::DetectStreamType(s);
    EXPECT_EQ(s.Position(), 0) << "detection must consume nothing";
    return id;
}

}  // namespace

TEST(Detection, EachStepInOrder)
{
    // The JPEG start bytes are found at offset 50 but not at 100. The jpegAt100 copy is cleared
    // first so that only the later marker remains.
    std::vector<uint8_t> jpegAt50(200, 0);
    jpegAt50[50] = 0xFF, jpegAt50[51] = 0xD8, jpegAt50[52] = 0xFF;
    std::vector<uint8_t> jpegAt100 = jpegAt50;
    std::fill(jpegAt100.begin(), jpegAt100.end(), 0);
    jpegAt100[100] = 0xFF, jpegAt100[101] = 0xD8, jpegAt100[102] = 0xFF;
    struct {
        const char* what;
        std::vector<uint8_t> bytes;
        int32_t id;
    } cases[] = {
        {"JFIF stream tag", Text(std::string("JFIF\0\0\0\0", 8), 13), ioJPEG},
        {"GIF needs more than 13 bytes", Text("GIF89a", 14), ioGIF},
        {"GIF of 13 bytes", Text("GIF89a", 13), ioUnknown},
        {"PCX2 tag", Text(std::string("PCX2\0", 5), 13), ioPCX},
        {"BM of 14 bytes is too short", Bytes({'B', 'M'}, 14), ioUnknown},
        {"BM of 15 bytes", Bytes({'B', 'M'}, 15), ioBMP},
        {"PCX manufacturer byte, version 5", Bytes({0x0A, 5}, 129), ioPCX},
        {"PCX version 6 goes on to later tests", Bytes({0x0A, 6}, 129), ioUnknown},
        {"PCX byte test needs more than 128 bytes", Bytes({0x0A, 5}, 128), ioUnknown},
        {"TIFF little-endian", Bytes({'I', 'I', 42, 0}, 9), ioTIFF},
        {"TIFF big-endian", Bytes({'M', 'M', 0, 42}, 9), ioTIFF},
        {"PNG damaged after byte 4", Bytes({0x89, 'P', 'N', 'G', 0, 0, 0, 0}, 9), ioPNG},
        {"icon", IconDirectory(1), ioICO},
        {"cursor", IconDirectory(2), ioCUR},
        {"icon entry pointing into the directory", IconDirectory(1, 21), ioUnknown},
        {"Targa true colour", Bytes({0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 4, 0, 24, 0x20}, 60), ioTGA},
        {"Targa with a bad depth", Bytes({0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 4, 0, 7, 0x20}, 60), ioUnknown},
        {"PNM with comments", Text("P5\n# made by hand\n# two lines\n 3 2\n255\n", 60), ioPXM},
        {"PNM with zero width", Text("P2 0 5 255", 30), ioUnknown},
        {"PNM with a bad magic", Text("P7 3 3 255", 30), ioUnknown},
        {"JPEG start at offset 50", jpegAt50, ioJPEG},
        {"JPEG start beyond 100 bytes", jpegAt100, ioUnknown},
        {"JP2 signature box", Bytes({0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A}, 40), ioJP2},
        {"code stream", Bytes({0xFF, 0x4F, 0xFF, 0x51}, 40), ioJ2K},
        {"plain text", Text("Hello, this is a text file and not an image at all.\n"), ioUnknown},
        {"empty", {}, ioUnknown},
    };
    // The paired cases pin each size limit: a GIF needs at least 14 bytes, a BM at least 15, and
    // the PCX byte test at least 129. An icon entry offset of 21 points inside the 22-byte
    // directory and is rejected.
    for (const auto& c : cases)
        EXPECT_EQ(Detect(c.bytes), c.id) << c.what;
}

TEST(Detection, NoCrashOnAnyPrefixOfHeaders)
{
    // An icon directory, a PNM header with a comment, a JP2 signature box and a Targa header.
    // Every prefix length from 0 to the full size is run, and Detect still checks each time that
    // the position is back at 0.
    const std::vector<std::vector<uint8_t>> headers = {
        IconDirectory(1), Text("P6\n#c\n12 12\n255\n", 40), Bytes({0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A}),
        Bytes({0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 4, 0, 24, 0x20})};
    for (const auto& h : headers)
        for (size_t n = 0; n <= h.size(); ++n)
            Detect(std::vector<uint8_t>(h.begin(), h.begin() + static_cast<long>(n)));
}

TEST(Detection, FileTypeWithExtensionCheck)
{
    test::TempDir dir;
    // With the extension check on, a cursor directory named .ico is accepted as ioICO but PNG
    // bytes named .ico are not. With the check off, the PNG is found from its content. A missing
    // file gives ioUnknown rather than throwing.
    test::WriteFileBytes(dir.File("cursor.ico"), IconDirectory(2));
    test::WriteFileBytes(dir.File("image.ico"), Bytes({0x89, 'P', 'N', 'G', 13, 10, 26, 10}, 40));
    test::WriteFileBytes(dir.File("image.xyz"), Bytes({'B', 'M'}, 40));
    TImageIO io;
    EXPECT_EQ(io.DetectFileType(dir.File("cursor.ico"), true), ioICO);
    EXPECT_EQ(io.DetectFileType(dir.File("image.ico"), true), ioUnknown);
    EXPECT_EQ(io.DetectFileType(dir.File("image.ico"), false), ioPNG);
    EXPECT_EQ(io.DetectFileType(dir.File("image.xyz"), true), ioUnknown);
    EXPECT_EQ(io.DetectFileType(dir.File("missing.bmp"), false), ioUnknown);
}

TEST(FormatTable, ExtensionsAndRows)
{
    // Extensions match without regard to case and only at the end of the last path component.
    EXPECT_TRUE(TImageIO::HasKnownExtension("a.PXM"));
    EXPECT_TRUE(TImageIO::HasKnownExtension("/x/y.g3f"));
    EXPECT_FALSE(TImageIO::HasKnownExtension("a.win"));  // read as Targa, but not listed
    EXPECT_FALSE(TImageIO::HasKnownExtension("a.jif"));
    EXPECT_FALSE(TImageIO::HasKnownExtension("noextension"));
    EXPECT_FALSE(TImageIO::HasKnownExtension("dir.png/file"));
    EXPECT_EQ(IEFileFormatGetInfo2("JPG")->FileType, ioJPEG);
    EXPECT_EQ(IEFileFormatGetInfo2(".pix")->FileType, ioTGA);
    // The second argument lets an extension that is read but not listed, such as win, be found.
    EXPECT_EQ(IEFileFormatGetInfo2("win", true)->FileType, ioTGA);
    EXPECT_EQ(IEFileFormatGetInfo2("win", false), nullptr);
    EXPECT_EQ(IEFileFormatGetInfo(ioJ2K)->FullName, "JPEG2000 Code Stream");
    // The extension comes back lowercased with its dot, and dots in directory names are ignored.
    EXPECT_EQ(IEExtractExtension("/a.b/Scan.TIFF"), ".tiff");
    for (const auto& row : IEFileFormats()) {
        EXPECT_LE(row.FullName.size(), 80u);
        EXPECT_LE(row.Extensions.size(), 80u);
    }
}

TEST(Parameters, DefaultsResetAndMetadataClear)
{
    TImageIO io;
    TIOParamsVals& p = io.Params;
    EXPECT_EQ(p.BitsPerSample, 8);
    EXPECT_EQ(p.SamplesPerPixel, 3);
    EXPECT_EQ(p.GifVersion, "GIF89a");
    EXPECT_EQ(p.JpegQuality, 80);
    EXPECT_EQ(p.PngCompressionLevel, 5);
    EXPECT_EQ(p.PcxVersion, 5);
    EXPECT_TRUE(p.PcxRle);
    EXPECT_TRUE(p.TgaRle);
    EXPECT_DOUBLE_EQ(p.TgaGamma, 2.2);
    EXPECT_EQ(p.IcoSizes[0].Width, 64);
    EXPECT_EQ(p.IcoSizes[1].Width, 0);
    EXPECT_EQ(p.IcoBitCounts[0], 8);
    EXPECT_EQ(p.IcoBackground, (TIERGB{255, 255, 255}));
    EXPECT_EQ(p.TgaDate, IECurrentDate());

    p.GifTransparent = true;
    p.TgaAuthor = "someone";
    p.GifComments = {"a comment"};
    // ResetInfo clears metadata read from a file, such as the author and comments, but keeps write
    // options such as GifTransparent.
    p.ResetInfo();
    EXPECT_TRUE(p.GifTransparent);  // only metadata is cleared between loads
    EXPECT_TRUE(p.TgaAuthor.empty());
    EXPECT_TRUE(p.GifComments.empty());

    // SetDpiX writes through to the Exif resolution, and a copy of the parameter set keeps both
    // the values and the options.
    p.SetDpiX(300);
    EXPECT_EQ(p.Exif.XResolution, 300);
    TIOParamsVals copy = p;
    EXPECT_EQ(copy.DpiX(), 300);
    EXPECT_TRUE(copy.GifTransparent);
}

TEST(Dispatcher, UnknownAndUnreadableNames)
{
    test::TempDir dir;
    test::WriteFileBytes(dir.File("a.xyz"), Bytes({'B', 'M'}, 40));
    test::WriteFileBytes(dir.File("a.wbmp"), Bytes({0, 0, 1, 1, 0}));
    TIEBitmap bmp;
    ASSERT_TRUE(bmp.Allocate(2, 2, TIEPixelFormat::Gray8));
    // BMP bytes under an unknown extension and five bytes under .wbmp: both loads must set
    // AbortFlag without throwing and leave the bitmap at 2 x 2, while OnFinishWork still runs once
    // per load.
    TImageIO io(&bmp);
    int finished = 0;
    io.OnFinishWork = [&] { ++finished; };
    io.LoadImage(dir.File("a.xyz"));
    EXPECT_TRUE(io.AbortFlag);
    EXPECT_EQ(bmp.Width(), 2);  // left unchanged
    io.LoadImage(dir.File("a.wbmp"));
    EXPECT_TRUE(io.AbortFlag);
    EXPECT_EQ(finished, 2);
    // A missing file or an unwritable folder throws EIEFileError instead of only setting
    // AbortFlag.
    EXPECT_THROW(io.LoadImage(dir.File("missing.bmp")), EIEFileError);
    EXPECT_THROW(io.SaveBmp(dir.File("no/such/folder/a.bmp")), EIEFileError);
    EXPECT_FALSE(io.ParamsFromFile(dir.File("a.xyz")));
    // A failed ParamsFromFile leaves FileType at 0.
    EXPECT_EQ(io.Params.FileType, 0);
}

TEST(Dispatcher, SaveConvertsTheCallersBufferToRgb24)
{
    test::TempDir dir;
    TIEBitmap bmp;
    ASSERT_TRUE(bmp.Allocate(3, 3, TIEPixelFormat::Gray8));
    bmp.Fill(40);
    TImageIO io(&bmp);
    // Saving converts the caller's Gray8 bitmap in place to Rgb24, so gray 40 becomes blue, green
    // and red 40.
    io.SaveBmp(dir.File("a.bmp"));
    EXPECT_EQ(bmp.PixelFormat(), TIEPixelFormat::Rgb24);
    EXPECT_EQ(bmp.PixelRgb(1, 1), (TIERGB{40, 40, 40}));
}

TEST(Dispatcher, StreamHeadersLoadBack)
{
    struct {
        int32_t type;
        const char* tag;
        bool exact;  // lossless format: the pixels come back unchanged
    } cases[] = {
        {ioPCX, "PCX2", true},
        {ioTIFF, "TIFF", true},
        {ioJPEG, "JFIF", false},
    };
    for (const auto& c : cases) {
        TIEBitmap image;
        test::MakeTestImage(image, 16, 8);
        TImageIO out(&image);
        // StreamHeaders puts a 12-byte header before the encoded data: the tag followed by a zero
        // byte within the first 8 bytes, then the length of the data as a little-endian 32-bit
        // value.
        out.StreamHeaders = true;
        TIEMemoryStream stream;
        out.SaveToStream(c.type, stream);
        ASSERT_FALSE(out.AbortFlag) << c.tag;
        std::vector<uint8_t> bytes = stream.TakeBytes();
        ASSERT_GT(bytes.size(), 12u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data())), c.tag);
        // Assembles bytes 8 to 11 low byte first; a 500-byte body, for example, is stored as F4 01
        // 00 00.
        const uint32_t length = bytes[8] | bytes[9] << 8 | bytes[10] << 16 | uint32_t(bytes[11]) << 24;
        EXPECT_EQ(length, bytes.size() - 12) << c.tag;

        // Detection names the format by its tag, and the reader starts after the header.
        TIEMemoryStream in(bytes.data(), static_cast<int64_t>(bytes.size()));
        TIEBitmap back;
        TImageIO io(&back);
        // LoadFromStreamAuto must name the format from the tag and start decoding after the 12
        // header bytes.
        io.LoadFromStreamAuto(in);
        ASSERT_FALSE(io.AbortFlag) << c.tag;
        EXPECT_EQ(back.Width(), 16);
        EXPECT_EQ(back.Height(), 8);
        // JPEG is lossy, so only its size is checked.
        if (c.exact) {
            EXPECT_EQ(test::ComparePixels(image, back), "") << c.tag;
        }
        TIEMemoryStream again(bytes.data(), static_cast<int64_t>(bytes.size()));
        EXPECT_TRUE(io.ParamsFromStream(again)) << c.tag;
        EXPECT_EQ(io.Params.Width, 16);
    }
}

TEST(Dispatcher, MetafileIsTypedByItsContent)
{
    // A placeable metafile of 40 x 20 pixels with no drawing records, saved under the other
    // metafile extension.
    std::vector<uint8_t> wmf;
    auto u16 = [&](int v) {
        wmf.push_back(static_cast<uint8_t>(v));
        wmf.push_back(static_cast<uint8_t>(v >> 8));
    };
    // Ten words of the placeable header: the key, handle 0, a bounding box from 0,0 to 40,20, 96
    // units per inch and a reserved 32-bit zero.
    u16(0xCDD7), u16(0x9AC6), u16(0), u16(0), u16(0), u16(40), u16(20), u16(96), u16(0), u16(0);
    // The checksum is the XOR of those ten 16-bit words. Appended as the eleventh word, it
    // completes a 22-byte placeable header.
    uint16_t sum = 0;
    for (size_t i = 0; i < wmf.size(); i += 2)
        sum ^= static_cast<uint16_t>(wmf[i] | wmf[i + 1] << 8);
    u16(sum);
    u16(1), u16(9), u16(0x0300), u16(12), u16(0), u16(1), u16(0), u16(0), u16(0);  // header, 12 words in all
    u16(3), u16(0), u16(0);                                                       // end record
    test::TempDir dir;
    // The file has an .emf name but metafile content, so the load must go by content and report
    // ioWMF.
    test::WriteFileBytes(dir.File("plain.emf"), wmf);
    TImageIO io;
    io.LoadImage(dir.File("plain.emf"));
    ASSERT_FALSE(io.AbortFlag);
    EXPECT_EQ(io.IEBitmap()->Width(), 40);
    EXPECT_EQ(io.Params.FileType, ioWMF);
}

namespace {

// Serves one canned response per connection on a loopback port until stopped.
class LoopbackServer {
public:
    explicit LoopbackServer(std::string response) : Response(std::move(response))
    {
        Fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 in the zeroed address lets the system pick a free port, which getsockname reads
        // back for Url.
        bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &len);
        Port = ntohs(a.sin_port);
        listen(Fd, 4);
        // Serves one connection at a time. It reads until the blank line that ends the headers or
        // until the client stops sending, records the request, sends the whole canned response and
        // closes, which also ends a body sent without a length.
        Thread = std::thread([this] {
            for (;;) {
                const int c = accept(Fd, nullptr, nullptr);
                if (c < 0 || Stop)
                    break;
                char buf[4096];
                std::string request;
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = recv(c, buf, sizeof buf, 0);
                    if (n <= 0)
                        break;
                    request.append(buf, static_cast<size_t>(n));
                }
                LastRequest = request;
                // MSG_NOSIGNAL stops a client that has already closed from raising SIGPIPE in the
                // test process.
                send(c, Response.data(), Response.size(), MSG_NOSIGNAL);
                close(c);
            }
        });
    }
    ~LoopbackServer()
    {
        // Stop is set first so that the loop ends when accept returns; shutdown and close make a
        // blocked accept return, and then the thread is joined.
        Stop = true;
        shutdown(Fd, SHUT_RDWR);
        close(Fd);
        Thread.join();
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(Port) + path; }
    std::string LastRequest;

private:
    std::string Response;
    int Fd = -1;
    int Port = 0;
    std::atomic<bool> Stop{false};
    std::thread Thread;
};

}  // namespace

TEST(HttpFetch, LoopbackResponses)
{
    struct {
        const char* what;
        std::string response;
        bool ok;
        std::string body;
    } cases[] = {
        {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, "hello"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", true,
         "abcde"},
        {"read to close", "HTTP/1.0 200 OK\r\n\r\nxyz", true, "xyz"},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, ""},
        {"truncated", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", false, ""},
        {"garbage", "nonsense", false, ""},
    };
    // Each case gets a fresh server. Chunked data is the 3 bytes abc and the 2 bytes de, ended by
    // a zero-size chunk. A 404, a body cut short (50 bytes announced, 5 sent) or a malformed
    // status line must fail, and the body is compared only on success.
    for (const auto& c : cases) {
        LoopbackServer server(c.response);
        std::vector<uint8_t> body;
        std::string error;
        EXPECT_EQ(HttpGet(server.Url("/img.bmp"), body, error), c.ok) << c.what << ": " << error;
        if (c.ok) {
            EXPECT_EQ(std::string(body.begin(), body.end()), c.body) << c.what;
        }
    }
    std::vector<uint8_t> body;
    std::string error;
    // Port 1 refuses the connection, and the URL containing CR LF must be refused rather than sent
    // on as a header line.
    EXPECT_FALSE(HttpGet("http://127.0.0.1:1/x", body, error));  // nobody listens
    EXPECT_FALSE(HttpGet("http://host/a\r\nX-Injected: 1", body, error));
}

TEST(HttpFetch, LoadImageFetchesAndDetects)
{
    TIEBitmap src;
    test::MakeTestImage(src, 7, 5);
    TImageIO writer(&src);
    TIEMemoryStream encoded;
    // The image is encoded as BMP in memory and served with its exact Content-Length; LoadImage
    // given an http URL must fetch, detect and decode it.
    writer.SaveToStream(ioBMP, encoded);
    ASSERT_FALSE(writer.AbortFlag);
    const std::vector<uint8_t> bytes = encoded.TakeBytes();
    LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n" +
                          std::string(bytes.begin(), bytes.end()));
    TIEBitmap got;
    TImageIO io(&got);
    io.LoadImage(server.Url("/picture"));
    ASSERT_FALSE(io.AbortFlag);
    EXPECT_EQ(test::ComparePixels(got, src), "");
    // The request line must carry the path and HTTP/1.1.
    EXPECT_NE(server.LastRequest.find("GET /picture HTTP/1.1"), std::string::npos);
}

namespace {

// The same GIF with the image data of its first frame cut to half, its sub-blocks, terminator and
// trailer intact: data that ends early without the file ending.
std::vector<uint8_t> GifWithHalfItsData(const std::vector<uint8_t>& gif)
{
    // Colour table size from a packed flags byte. If bit 7 is set, it is 3 bytes per entry times
    // 2^((flags & 7) + 1) entries; low bits 7, for example, give 3 * 256 = 768 bytes. Otherwise it
    // is 0.
    auto table = [](uint8_t flags) { return (flags & 0x80) ? size_t(3) << ((flags & 7) + 1) : 0; };
    // Skips the 13-byte signature and screen descriptor, whose flags are byte 10, plus any global
    // table.
    size_t p = 13 + table(gif.at(10));
    // Skips extension blocks: the introducer and label, then sub-blocks up to the zero terminator.
    while (gif.at(p) == 0x21) {
        p += 2;
        while (gif.at(p))
            p += gif[p] + 1u;
        ++p;
    }
    EXPECT_EQ(gif.at(p), 0x2C);
    // Skips the 10-byte image descriptor, whose flags are its byte 9, and any local table; p then
    // points at the LZW code size byte.
    p += 10 + table(gif.at(p + 9));
    std::vector<uint8_t> out(gif.begin(), gif.begin() + long(p) + 1); // up to the code size
    std::vector<uint8_t> data;
    // Joins the data of all sub-blocks, of which only the first half is kept.
    for (size_t q = p + 1; gif.at(q); q += gif[q] + 1u)
        data.insert(data.end(), gif.begin() + long(q) + 1, gif.begin() + long(q) + 1 + gif[q]);
    data.resize(data.size() / 2);
    // Splits the half back into sub-blocks of at most 255 bytes, then adds the block terminator
    // and the trailer; anything after the first frame is dropped.
    for (size_t i = 0; i < data.size(); i += 255) {
        const size_t n = std::min<size_t>(255, data.size() - i);
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), data.begin() + long(i), data.begin() + long(i + n));
    }
    out.push_back(0);
    out.push_back(0x3B);
    return out;
}

} // namespace

TEST(Dispatcher, CutFilesOfPeersFailTheLoad)
{
    REQUIRE_PEERS("convert");
    test::TempDir dir;
    TIEBitmap picture;
    // A 160 x 120 source is written as PPM, and each entry below is produced from it by convert
    // with the listed options.
    test::MakeTestImage(picture, 160, 120, 5);
    const std::string src = dir.File("src.ppm");
    test::WritePpm(picture, src);
    const std::string convert = test::PeerTool("convert");
    const struct {
        const char* name;
        const char* options; // ImageMagick options before the output name
    } files[] = {
        { "a.jpg", "-quality 90" },
        { "b.jpg", "-interlace plane" },
        { "c.png", "" },
        { "d.gif", "" },
        { "e.tif", "-compress lzw" },
        { "f.tif", "-monochrome -compress group4" },
        { "g.bmp", "-type truecolor" },
        { "h.pcx", "" },
        { "i.tga", "-compress rle" },
        { "j.ppm", "" },
        { "k.ico", "-resize 64x64!" },
        { "l.jp2", "" },
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string whole = dir.File(f.name);
        // convert must exit with 0, and the whole file must load before its cut copies are tried.
        ASSERT_EQ(test::Run(convert + " " + test::Quote(src) + " " + f.options + " " + test::Quote(whole)), 0);
        const std::vector<uint8_t> bytes = test::ReadFileBytes(whole);
        TIEBitmap got;
        TImageIO io(&got);
        io.LoadImage(whole);
        ASSERT_FALSE(io.AbortFlag);
        // Prefixes of 50% and 90% of the file, rounded down to whole bytes, must each set
        // AbortFlag; the same TImageIO and bitmap are reused for every load.
        for (const int percent : { 50, 90 }) {
            const std::string cut = dir.File(std::to_string(percent) + f.name);
            test::WriteFileBytes(
                cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(bytes.size() * percent / 100)));
            io.LoadImage(cut);
            EXPECT_TRUE(io.AbortFlag) << percent << "% of " << bytes.size() << " bytes";
        }
        // For the GIF only, a file whose image data stops halfway while its terminator and trailer
        // are present, so the end of the file alone does not show the damage.
        if (std::string(f.name) == "d.gif") {
            const std::string shortData = dir.File("short.gif");
            test::WriteFileBytes(shortData, GifWithHalfItsData(bytes));
            io.LoadImage(shortData);
            EXPECT_TRUE(io.AbortFlag) << "image data ending half-way";
        }
    }
}
