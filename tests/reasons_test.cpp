// Every file that does not convert says why, in the line, the JSON report and its reason code; and
// a source is opened once however many steps look at it.
#include "imaging/core/iestream.h"
#include "imaging/io/imageio.h"
#include "support/testsupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

using namespace pixmill;
namespace fs = std::filesystem;

namespace {

// Path to the built pixmill-batch executable; both tests run it as a separate process instead of
// calling the engine directly.
const std::string Batch = std::string(PIXMILL_BIN_DIR) + "/pixmill-batch";

using Bytes = std::vector<uint8_t>;

// Builds a test picture of width by height, saves it as fileType through TImageIO into memory, and
// returns the encoded bytes. When set is given, it can change the save parameters first; the TIFF
// case uses it to set TiffCompression to 1.
Bytes Encoded(int32_t fileType, int width = 40, int height = 30, const std::function<void(TIOParamsVals&)>& set = {})
{
    TIEBitmap b;
    test::MakeTestImage(b, width, height);
    TImageIO io(&b);
    if (set)
        set(io.Params);
    TIEMemoryStream out;
    io.SaveToStream(fileType, out);
    return Bytes(out.Data(), out.Data() + out.Size());
}

// b is taken by value, so the caller's bytes stay untouched. It keeps the leading fraction keep,
// rounded down by the size_t conversion: a 1001-byte file with keep 0.5 keeps 500 bytes.
Bytes Cut(Bytes b, double keep)
{
    b.resize(size_t(double(b.size()) * keep));
    return b;
}

// Writes the given bytes over b starting at offset at. at() throws std::out_of_range instead of
// growing the buffer, so a patch that runs past the end fails loudly.
Bytes Patched(Bytes b, size_t at, std::initializer_list<uint8_t> bytes)
{
    for (uint8_t v : bytes)
        b.at(at++) = v;
    return b;
}

// Position of the first occurrence of what in b.
size_t Find(const Bytes& b, const std::string& what)
{
    // Each byte is compared as uint8_t so that bytes of 0x80 and above, such as the 0xFF in
    // "\xFF\xC0", match even where char is signed.
    const auto it = std::search(
        b.begin(), b.end(), what.begin(), what.end(), [](uint8_t x, char y) { return x == static_cast<uint8_t>(y); });
    return it == b.end() ? std::string::npos : size_t(it - b.begin());
}

// The report holds one JSON object per line, and this map keys each one by the source's file name
// alone. A line that does not parse gives an empty object and, like any object without "source",
// is skipped. A later line for the same name replaces an earlier one.
std::map<std::string, QJsonObject> ReportBySource(const std::string& path)
{
    std::map<std::string, QJsonObject> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        if (o.contains("source"))
            out[fs::path(o["source"].toString().toStdString()).filename().string()] = o;
    }
    return out;
}

} // namespace

// Writes every case into one temporary folder and converts them all in a single batch run, so each
// reason is checked against the same console output and report.
TEST(Reasons, EveryFailureNamesItsCause)
{
    test::TempDir dir;
    const Bytes png = Encoded(ioPNG, 64, 64);
    const Bytes jpeg = Encoded(ioJPEG, 64, 64);
    const Bytes tiff = Encoded(ioTIFF, 64, 64, [](TIOParamsVals& p) { p.TiffCompression = 1; });
    const Bytes bmp = Encoded(ioBMP, 64, 64);
    // TIFF: the compression entry of the first (and only) directory, found by its tag 259.
    Bytes tiffOddCompression = tiff;
    {
        // Offset 4 of the TIFF header holds the first directory's offset. That directory starts
        // with a 16-bit entry count, followed by 12-byte entries with the tag first and the value
        // 8 bytes in; only the entry tagged 259 gets 34712.
        const uint32_t ifd = test::Get32(tiff, 4);
        const uint32_t n = test::Get16(tiff, ifd);
        for (uint32_t i = 0; i < n; ++i)
            if (test::Get16(tiff, ifd + 2 + 12 * i) == 259)
                test::Put16(tiffOddCompression, ifd + 2 + 12 * i + 8, 34712);
    }
    // JPEG: the frame header's sample precision byte.
    const size_t sof = Find(jpeg, "\xFF\xC0");
    // If the SOF0 marker is missing, sof is npos and the precision patch at sof + 4 would be
    // meaningless, so the test stops here and prints the JPEG's size.
    ASSERT_NE(sof, std::string::npos) << jpeg.size();
    // BMP: bits per pixel at offset 28; width and height at 18 and 22.
    Bytes bomb = bmp;
    // Only the header changes, so the claimed 70000 x 70000 size must be refused from the header
    // before any pixels are read; the expected reason quotes both numbers.
    test::Put32(bomb, 18, 70000);
    test::Put32(bomb, 22, 70000);

    // One file to convert and what its report entry must show; cases that leave failed at its
    // default of true must fail, and those with false must be skipped.
    struct Case {
        const char* name;
        Bytes bytes;
        const char* code; // the report's reason_code
        const char* word; // what the reason must mention
        bool failed = true; // false: skipped
    } cases[] = {
        { "empty.png", {}, "unknown_format", "not a known image format", false },
        { "letter.jpg", { 'D', 'e', 'a', 'r', ' ', 'S', 'i', 'r', '\n' }, "unknown_format", "not a known image format",
            false },
        { "half.png", Cut(png, 0.5), "truncated", "truncated" },
        { "half.jpg", Cut(jpeg, 0.5), "truncated", "" },
        { "half.tif", Cut(tiff, 0.5), "truncated", "truncated" },
        { "half.bmp", Cut(bmp, 0.5), "truncated", "truncated" },
        { "half.gif", Cut(Encoded(ioGIF, 64, 64), 0.5), "truncated", "truncated" },
        { "half.pcx", Cut(Encoded(ioPCX, 64, 64), 0.5), "truncated", "truncated" },
        { "half.ppm", Cut(Encoded(ioPXM, 64, 64), 0.5), "truncated", "truncated" },
        { "half.tga", Cut(Encoded(ioTGA, 64, 64), 0.5), "truncated", "truncated" },
        { "half.webp", Cut(Encoded(ioWEBP, 64, 64), 0.6), "truncated", "" },
        { "half.jp2", Cut(Encoded(ioJP2, 64, 64), 0.5), "truncated", "" },
        { "fax34712.tif", tiffOddCompression, "unsupported", "34712" },
        { "twelve.jpg", Patched(jpeg, sof + 4, { 12 }), "unsupported", "12" },
        { "depth7.bmp", Patched(bmp, 28, { 7 }), "", "7" },
        { "crc.png", Patched(png, Find(png, "IDAT") + 10, { 0x55, 0xAA, 0x55 }), "corrupt", "" },
        { "bomb.bmp", bomb, "too_large", "image too large (70000 x 70000 pixels)" },
        { "png.dat", png, "name_not_read", "files named .dat are not read", false },
    };
    // Collects the quoted paths of all case files into one argument string, in the order the cases
    // are listed.
    std::string files;
    for (const Case& c : cases) {
        test::WriteFileBytes(dir.File(c.name), c.bytes);
        files += " " + test::Quote(dir.File(c.name));
    }
    // missing.png is never written, so the run must report it as file_not_found even though it has
    // no Case.
    files += " " + test::Quote(dir.File("missing.png"));
    fs::create_directory(dir.File("out"));
    std::string output;
    // The settings path lies inside the temporary folder, stdin is empty, and stderr is merged
    // into the captured output so the per-file reason lines are caught whichever stream they go
    // to.
    test::Run(test::Quote(Batch) + " --settings " + test::Quote(dir.File("settings.ini")) + " --format png --output "
            + test::Quote(dir.File("out")) + " --report " + test::Quote(dir.File("report.json")) + files
            + " </dev/null 2>&1",
        &output);
    const auto report = ReportBySource(dir.File("report.json"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A std::map holds at most one entry per name, so this checks that the file has a report
        // entry at all.
        ASSERT_EQ(report.count(c.name), 1u) << output;
        const QJsonObject& o = report.at(c.name);
        const std::string reason = o["reason"].toString().toStdString();
        const std::string code = o["reason_code"].toString().toStdString();
        EXPECT_EQ(o["outcome"].toString().toStdString(), c.failed ? "failed" : "skipped");
        // The line the user reads is the report's reason, word for word.
        EXPECT_NE(output.find(std::string(c.name) + ": " + reason + "\n"), std::string::npos) << output;
        // An empty expected code, as for depth7.bmp, accepts any code as long as one is given.
        if (*c.code) {
            EXPECT_EQ(code, c.code) << reason;
        } else {
            EXPECT_FALSE(code.empty()) << reason;
        }
        // When word is empty, find("") returns 0, so for those cases only the code is checked.
        EXPECT_NE(reason.find(c.word), std::string::npos) << reason;
        // Only data that is cut or damaged may be called so; the fallback never shows.
        if (code != "truncated" && code != "corrupt") {
            EXPECT_EQ(reason.find("truncated"), std::string::npos) << reason;
        }
        // This phrase must never appear, whatever the case.
        EXPECT_EQ(reason.find("cannot read the image data"), std::string::npos);
    }
    ASSERT_EQ(report.count("missing.png"), 1u);
    EXPECT_EQ(report.at("missing.png")["reason_code"].toString().toStdString(), "file_not_found");
}

// Detection, the header that sizes the decisions and the pixels come from one open of the source.
TEST(Reasons, ASourceIsOpenedOnce)
{
    // The open count comes from strace, so without it the test is skipped and the message names
    // what is missing.
    if (!test::MissingPeer({ "strace" }).empty())
        GTEST_SKIP() << test::MissingPeer({ "strace" });
    test::TempDir dir;
    struct Case {
        const char* name;
        int32_t type;
    } cases[] = { { "one.jpg", ioJPEG }, { "one.png", ioPNG }, { "one.tif", ioTIFF }, { "one.gif", ioGIF } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::WriteFileBytes(dir.File(c.name), Encoded(c.type, 64, 48));
        const std::string log = dir.File(std::string(c.name) + ".strace");
        std::string output;
        // Shrunk by half: the header decides a reduced decode too.
        const int code = test::Run("strace -f -e trace=openat -o " + test::Quote(log) + " " + test::Quote(Batch)
                + " --settings " + test::Quote(dir.File("settings.ini")) + " --format bmp --percent 50 --overwrite"
                + " --output " + test::Quote(dir.Path()) + " " + test::Quote(dir.File(c.name)) + " </dev/null 2>&1",
            &output);
        ASSERT_EQ(code, 0) << output;
        std::ifstream in(log);
        int opens = 0;
        // A line counts only if it names the source path followed by the closing quote. This keeps
        // "/one.jpg.strace" from matching "/one.jpg".
        for (std::string line; std::getline(in, line);)
            if (line.find("openat(") != std::string::npos
                && line.find("/" + std::string(c.name) + "\"") != std::string::npos)
                ++opens;
        // Exactly one open: detection, the header read and the decode must all share it.
        EXPECT_EQ(opens, 1) << output;
    }
}
