// HEIF/HEIC codec: files heif-enc writes read back as heif-convert decodes them (the same library's
// output), with alpha, 10-bit samples rounded to 8, EXIF and ICC; the rotation a file carries applied
// once; our files decode in heif-convert with what we put in; content detection; truncated files
// and oversized headers refused.

#include "imaging/codecs/heif.h"
#include "imaging/codecs/ieupright.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/core/ioparams.h"
#include "imaging/io/formattable.h"
#include "imaging/io/imageio.h"
#include "support/metadatafixture.h"
#include "support/peerimages.h"
#include "support/testsupport.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace pixmill;
using namespace pixmill::test;

namespace {

using Bytes = std::vector<uint8_t>;
// Fixture size shared by every test: 40 wide and 30 high, so an image turned a quarter (30 x 40)
// is told apart from an unturned one by its width alone.
constexpr int W = 40, H = 30;

// Holds heif-convert's decode as read back through ImageMagick; Rgb and Alpha are the samples that
// ComparePixels and CompareAlpha check our reader against.
struct PeerImage {
    int Width = 0, Height = 0;
    Bytes Rgb, Alpha;
};

// heif-convert's decode of the primary image, as ImageMagick reads its PNG.
bool PeerDecode(const TempDir& dir, const std::string& file, PeerImage& out)
{
    // heif-convert always writes to this one name in the directory, so each call overwrites the
    // last decode; the 10-bit case below reads this same PNG again right after.
    const std::string png = dir.File("peer-out.png");
    if (test::Run(PeerTool("heif-convert") + " --quiet " + Quote(file) + " " + Quote(png)) != 0)
        return false;
    // Both reads must succeed, or the peer decode as a whole counts as failed.
    return MagickRgb(png, out.Width, out.Height, out.Rgb) && MagickAlpha(png, out.Width, out.Height, out.Alpha);
}

// Each case encodes a PeerSources image with heif-enc and takes heif-convert's decode as the
// expected result. Our reader must match it and report the format, bit depth, alpha and ICC
// profile. It must also find the file by content and read its header without filling the bitmap.
TEST(HeifRead, PeerFilesReadAsHeifConvertDecodesThem)
{
    REQUIRE_PEERS("convert", "heif-enc", "heif-convert");
    PeerSources src(W, H, "Pixmill HEIF test RGB");
    // Bits is both the depth heif-enc is asked for and the depth our reader must report in
    // BitsPerSample.
    struct Case {
        const char* Name;
        std::string Source;
        const char* Args;
        bool Alpha;
        int Bits;
    } cases[] = {
        { "lossy", src.Rgb, "-q 50", false, 8 },
        { "lossless", src.Rgb, "-L -p chroma=444 --matrix_coefficients=0", false, 8 },
        { "alpha", src.Alpha, "-q 60", true, 8 },
        { "10-bit", src.Deep, "-q 70 -b 10", false, 10 },
        { "profile", src.Icc, "-q 50", false, 8 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string file = src.Dir.File(std::string(c.Name) + ".heic");
        ASSERT_EQ(test::Run(PeerTool("heif-enc") + " " + c.Args + " -o " + Quote(file) + " " + Quote(c.Source)), 0);
        PeerImage want;
        ASSERT_TRUE(PeerDecode(src.Dir, file, want));
        // heif-convert writes 10 bits at the top of 16; we round them to 8.
        if (c.Bits > 8) {
            // Re-reads the same PNG into want.Rgb with its c.Bits-deep samples rounded to 8, the
            // form our reader is expected to produce.
            ASSERT_TRUE(PngRgbRounded(src.Dir.File("peer-out.png"), c.Bits, want.Rgb));
        }

        TIEBitmap bitmap;
        TImageIO io(&bitmap);
        // LoadImage reports failure through AbortFlag, not a return value, so that flag is
        // asserted next.
        io.LoadImage(file);
        ASSERT_FALSE(io.AbortFlag);
        EXPECT_EQ(io.Params.FileType, ioHEIF);
        EXPECT_EQ(io.Params.BitsPerSample, c.Bits);
        EXPECT_EQ(ComparePixels(bitmap, want.Width, want.Height, want.Rgb), "");
        EXPECT_EQ(bitmap.HasAlphaPlane(), c.Alpha);
        if (c.Alpha) {
            // Guards the fixture: if the peer decode were fully opaque, the alpha comparison below
            // would prove nothing.
            EXPECT_FALSE(AllOpaque(want.Alpha)) << "the fixture lost its alpha";
            EXPECT_EQ(CompareAlpha(bitmap, want.Alpha), "");
        }
        // Only the "profile" case carries an ICC profile; every other case must come back with an
        // empty one, so a stray profile fails too.
        EXPECT_EQ(io.Params.IccProfile, std::string(c.Name) == "profile" ? src.Profile : Bytes());

        // By content, under another format's extension.
        const std::string renamed = src.Dir.File(std::string(c.Name) + "-renamed.jpg");
        // Same bytes under a .jpg name: LoadRgb has to pick the HEIF reader from the content, not
        // the extension.
        WriteFileBytes(renamed, ReadFileBytes(file));
        TIEBitmap again;
        ASSERT_TRUE(LoadRgb(renamed, again));
        EXPECT_EQ(ComparePixels(again, want.Width, want.Height, want.Rgb), "");

        TIEBitmap none;
        TImageIO header(&none);
        // ParamsFromFile reads the header only; the bitmap must still be Empty afterwards, as
        // checked below.
        ASSERT_TRUE(header.ParamsFromFile(file));
        EXPECT_EQ(header.Params.Width, W);
        EXPECT_EQ(header.Params.Height, H);
        // 4 samples when the case has alpha, 3 otherwise.
        EXPECT_EQ(header.Params.SamplesPerPixel, c.Alpha ? 4 : 3);
        EXPECT_EQ(none.PixelFormat(), TIEPixelFormat::Empty);
    }
}

// libheif turns the pixels by the file's rotation boxes; the EXIF orientation only repeats that, so
// it must not turn them a second time. Both kinds of file: one whose EXIF says 6 without rotation
// boxes (heif-enc from a turned JPEG: shown as stored), and one we write turned (rotation boxes).
TEST(HeifRead, RotationIsAppliedOnceAndExifSaysSo)
{
    REQUIRE_PEERS("heif-enc", "heif-convert", "exiftool");
    TempDir dir;
    // o6.jpg carries EXIF orientation 6; heif-enc keeps that EXIF in o6.heic but adds no rotation
    // boxes.
    const std::string jpg = dir.File("o6.jpg"), fromJpeg = dir.File("o6.heic");
    WriteOrientedJpeg(jpg, W, H, 6);
    // An Artist tag is added so the test can see that other EXIF fields survive while the
    // orientation is reset.
    ASSERT_EQ(test::Run(PeerTool("exiftool") + " -q -overwrite_original -Artist=tester " + Quote(jpg)), 0);
    ASSERT_EQ(test::Run(PeerTool("heif-enc") + " -q 80 -o " + Quote(fromJpeg) + " " + Quote(jpg)), 0);
    // With -Orientation# exiftool prints the number; without the 6 in the HEIF, the first loop
    // case would test nothing.
    ASSERT_EQ(ExiftoolValues(fromJpeg, "-Orientation#"), "6\n") << "the fixture lost its EXIF orientation";

    TIEBitmap stored;
    MakeTestImage(stored, W, H);
    TImageIO writer(&stored);
    // Orientation 6 in both the parameters and the EXIF; heif-convert must then show this file H
    // wide, as the loop below asserts.
    writer.Params.SetOrientation(6);
    writer.Params.Exif.HasData = true;
    writer.Params.Exif.Orientation = 6;
    writer.Params.Exif.Artist = "tester";
    writer.Params.HeifQuality = 80;
    const std::string turned = dir.File("turned.heic");
    writer.SaveToFile(ioHEIF, turned);
    ASSERT_FALSE(writer.AbortFlag);

    // Expected shown width: fromJpeg stays W wide because it has no rotation boxes, and turned is
    // shown H wide.
    for (const auto& [file, shownWidth] : { std::pair { fromJpeg, W }, std::pair { turned, H } }) {
        SCOPED_TRACE(file);
        PeerImage shown;
        ASSERT_TRUE(PeerDecode(dir, file, shown));
        ASSERT_EQ(shown.Width, shownWidth);
        TIEBitmap bitmap;
        TImageIO io(&bitmap);
        io.LoadImage(file);
        ASSERT_FALSE(io.AbortFlag);
        // Both orientation fields must read 1 after loading, since the pixels are already as
        // shown.
        EXPECT_EQ(io.Params.Orientation(), 1);
        EXPECT_EQ(io.Params.Exif.Orientation, 1);
        EXPECT_EQ(io.Params.Exif.Artist, "tester");
        // With orientation 1 this must leave the bitmap as it is; had the loader kept 6, the
        // pixels would be turned twice and fail the comparison.
        ASSERT_TRUE(IEUprightByOrientation(bitmap, io.Params));
        EXPECT_EQ(ComparePixels(bitmap, shown.Width, shown.Height, shown.Rgb), "");
    }
}

TEST(HeifWrite, HeifConvertReadsWhatWeWrite)
{
    REQUIRE_PEERS("heif-convert", "exiftool");
    // Asserted rather than skipped, so a missing HEVC encoder fails this test, while
    // FailuresSayWhy skips instead.
    ASSERT_TRUE(HeifEncoderAvailable()) << "libheif1 here has its HEVC encoder built in";
    ASSERT_NE(IEFileFormatGetInfo(ioHEIF), nullptr);
    EXPECT_TRUE(IEFileFormatGetInfo(ioHEIF)->HasWriter);
    TempDir dir;
    const Bytes profile = MakeIccProfile("Pixmill HEIF out");
    struct Case {
        const char* Name;
        bool Lossless;
        int Quality;
        bool Transparent;
    } cases[] = {
        { "lossless", true, 50, false },
        { "lossless-alpha", true, 50, true },
        { "quality-90-alpha", false, 90, true },
        { "quality-10", false, 10, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TIEBitmap image;
        MakeTestImage(image, W, H);
        // The alpha plane is filled by hand: left half 0 and right half 255 for transparent cases,
        // all 255 otherwise.
        TIEBitmap& alpha = image.AlphaPlane();
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                alpha.RowPointer(y)[x] = c.Transparent ? uint8_t(x < W / 2 ? 0 : 255) : 255;
        // AllMax marks the plane fully opaque and is set only when every value written above is
        // 255.
        alpha.AllMax = !c.Transparent;
        TImageIO io(&image);
        io.Params.HeifLossless = c.Lossless;
        io.Params.HeifQuality = c.Quality;
        io.Params.IccProfile = profile;
        io.Params.Exif.HasData = true;
        io.Params.Exif.Artist = "writer";
        io.Params.Exif.Orientation = 6; // the pixels were turned: the parameters say 1
        const std::string file = dir.File(std::string(c.Name) + ".heic");
        io.SaveToFile(ioHEIF, file);
        ASSERT_FALSE(io.AbortFlag);

        PeerImage got;
        ASSERT_TRUE(PeerDecode(dir, file, got));
        ASSERT_EQ(got.Width, W);
        ASSERT_EQ(got.Height, H);
        // Opaque cases must come back fully opaque, and transparent ones must not.
        EXPECT_EQ(AllOpaque(got.Alpha), !c.Transparent);
        if (c.Lossless) {
            // Exact pixels only for lossless; lossy output is checked only against the peer's
            // decode further down.
            EXPECT_EQ(ComparePixels(image, W, H, got.Rgb), "");
        }
        if (c.Transparent) {
            // Alpha[0] is the top-left pixel (written 0) and Alpha[W - 1] the top-right (written
            // 255); the 16 and 240 margins leave room for lossy alpha.
            EXPECT_LT(got.Alpha[0], 16);
            EXPECT_GT(got.Alpha[W - 1], 240);
        }
        // Orientation reads 1 although Exif.Orientation was set to 6: the written EXIF follows the
        // parameters' orientation.
        EXPECT_EQ(ExiftoolValues(file, "-Orientation# -Artist"), "1\nwriter\n");
        EXPECT_EQ(ExiftoolIccProfile(file), profile);

        TIEBitmap back;
        TImageIO r(&back);
        r.LoadImage(file);
        ASSERT_FALSE(r.AbortFlag);
        // Our reader must agree with heif-convert on the same file, lossy or lossless.
        EXPECT_EQ(ComparePixels(back, W, H, got.Rgb), "");
        EXPECT_EQ(r.Params.IccProfile, profile);
        EXPECT_EQ(r.Params.Exif.Artist, "writer");
    }
}

// Every "ispe" (image spatial extent) box of a file set to the given size.
Bytes WithExtent(Bytes file, uint32_t width, uint32_t height)
{
    // Counts patched boxes so the expectation below fails when the file has none.
    int found = 0;
    // Needs 16 bytes from the match: the four type letters, four of version and flags, then width
    // at i+8 and height at i+12; any occurrence of the letters is patched.
    for (size_t i = 0; i + 16 <= file.size(); ++i) {
        if (std::memcmp(file.data() + i, "ispe", 4) != 0)
            continue;
        for (int k = 0; k < 4; ++k) {
            // Big-endian: k = 0 writes the top byte, k = 3 the lowest; 20000 (0x4E20) gives bytes
            // 00 00 4E 20.
            file[i + 8 + k] = uint8_t(width >> (24 - 8 * k));
            file[i + 12 + k] = uint8_t(height >> (24 - 8 * k));
        }
        ++found;
    }
    EXPECT_GT(found, 0);
    return file;
}

TEST(HeifRead, DeclaredSizesAreCheckedBeforeAllocationAndCutsAbort)
{
    REQUIRE_PEERS("convert", "heif-enc");
    PeerSources src(W, H, "Pixmill HEIF test RGB");
    const std::string file = src.Dir.File("small.heic");
    ASSERT_EQ(test::Run(PeerTool("heif-enc") + " -q 30 -o " + Quote(file) + " " + Quote(src.Alpha)), 0);
    const Bytes bytes = ReadFileBytes(file);
    // The 40 x 30 file is made to declare 20000 x 20000, then 100000 x 100000; the bitmap must
    // stay Empty either way.
    for (const auto& [width, height] : { std::pair { 20000u, 20000u }, std::pair { 100000u, 100000u } }) {
        SCOPED_TRACE(width);
        TIEBitmap bitmap;
        TIOParamsVals params;
        EXPECT_TRUE(ReadFromBytes(WithExtent(bytes, width, height),
            [&](TIEStream& s, TProgressRec& p) { HEIFReadFunction(s, bitmap, params, p, false); }));
        EXPECT_EQ(bitmap.PixelFormat(), TIEPixelFormat::Empty);
    }
    // The callback returns true when a cut file fails to load, and it also flags any cut whose
    // reason is the generic "cannot read the image data".
    ExpectCutsAbort(bytes, bytes.size(), [](const Bytes& cut) {
        const TIEStatus status = test::LoadStatus(ioHEIF, cut);
        EXPECT_NE(status.Reason, "cannot read the image data") << "cut at " << cut.size();
        return !status.Ok();
    });
}

// A fuzzer's file: a 16 x 12 image item whose grid header asks for 26991 x 30316 pixels. libheif
// clears that canvas (20 s of one core) before it finds the tiles missing, unless it is held to the
// declared size; padded with a free box, the file is large enough to declare that many pixels.
TEST(HeifRead, GridFarBeyondItsDeclaredSizeIsRefusedBeforeItsCanvas)
{
    // Path from this source file: up two directories, then into fuzz/regressions/heif.
    const auto file = std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz" / "regressions" / "heif"
        / "libheif-20s-for-898-bytes.heic";
    const Bytes found = ReadFileBytes(file.string());
    // The size is pinned so that a changed fixture file is noticed.
    ASSERT_EQ(found.size(), 898u);
    Bytes padded = found;
    // 64 << 10 = 65536; a free box is appended, with the size as four big-endian bytes followed by
    // its type.
    const uint32_t freeBytes = 64 << 10;
    padded.insert(padded.end(), { uint8_t(freeBytes >> 24), uint8_t(freeBytes >> 16), uint8_t(freeBytes >> 8),
                                    uint8_t(freeBytes), 'f', 'r', 'e', 'e' });
    // The resize zero-fills after the 8 header bytes, so the file grows by exactly the 65536 bytes
    // the box declares.
    padded.resize(found.size() + freeBytes);
    // Both inputs must fail as TooLarge, naming the grid's size in the message.
    test::ExpectFailures(ioHEIF,
        { { "as found", found, TIEFailure::TooLarge, "26991x30316" },
            { "padded to 65 KB", padded, TIEFailure::TooLarge, "26991x30316" } });
}

// ftyp boxes: size, "ftyp", major brand, minor version, compatible brands.
Bytes Ftyp(const std::string& major, const std::vector<std::string>& compatible)
{
    // Only the low size byte is set: 8 header + 4 major + 4 minor + 4 per brand, e.g. two brands
    // give 24, which holds up to 59 brands.
    Bytes b { 0, 0, 0, uint8_t(16 + 4 * compatible.size()), 'f', 't', 'y', 'p' };
    b.insert(b.end(), major.begin(), major.end());
    b.insert(b.end(), { 0, 0, 0, 0 });
    for (const std::string& c : compatible)
        b.insert(b.end(), c.begin(), c.end());
    // An empty 8-byte meta box follows the ftyp box.
    b.insert(b.end(), { 0, 0, 0, 8, 'm', 'e', 't', 'a' });
    return b;
}

TEST(HeifDetect, BrandsPickTheReader)
{
    struct Case {
        const char* Name;
        Bytes Head;
        int32_t Type;
    } cases[] = {
        { "HEIC", Ftyp("heic", { "mif1", "heic" }), ioHEIF },
        { "image sequence", Ftyp("msf1", { "hevc" }), ioHEIF },
        { "plain HEIF", Ftyp("mif1", { "miaf" }), ioHEIF },
        { "AVIF names mif1 too", Ftyp("avif", { "mif1", "miaf" }), ioUnknown },
        { "AVIF sequence", Ftyp("mif1", { "avis" }), ioUnknown },
        { "MP4 video", Ftyp("isom", { "mp41" }), ioUnknown },
    };
    for (const Case& c : cases) {
        // The stream covers only the head bytes built above.
        TIEMemoryStream stream(c.Head.data(), int64_t(c.Head.size()));
        const int32_t type = TImageIO::DetectStreamType(stream);
        // The AVIF reader may claim its own files; only the HEIF reader must not.
        if (c.Type == ioUnknown)
            EXPECT_NE(type, ioHEIF) << c.Name;
        else
            EXPECT_EQ(type, c.Type) << c.Name;
        // Detection must leave the stream at 0, so the reader it chooses starts from the first
        // byte.
        EXPECT_EQ(stream.Position(), 0) << c.Name;
    }
}

TEST(HeifRead, FailuresSayWhy)
{
    if (!HeifEncoderAvailable())
        GTEST_SKIP() << "no HEVC encoder";
    TIEBitmap image;
    MakeTestImage(image, W, H);
    TIOParamsVals params;
    bool aborted = false;
    const Bytes file
        = WriteToBytes(aborted, [&](TIEStream& s, TProgressRec& p) { HEIFWriteFunction(s, image, params, p); });
    ASSERT_FALSE(aborted);
    // The same file with its image item typed as H.264, which this libheif has no decoder for.
    Bytes avc = file;
    // std::end("hvc1") - 1 drops the terminating NUL, so only the four letters are searched; the
    // first match becomes avc1.
    const auto at = std::search(avc.begin(), avc.end(), std::begin("hvc1"), std::end("hvc1") - 1);
    ASSERT_NE(at, avc.end());
    std::copy_n("avc1", 4, at);
    // Each case gives the input, the failure kind expected and text the message must contain.
    const std::vector<test::TFailureCase> cases = {
        { "a PNG signature", { 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13 }, TIEFailure::NotThisFormat,
            "libheif" },
        { "a file type box and an empty meta box", Ftyp("heic", { "mif1", "heic" }), TIEFailure::Corrupt,
            "libheif" },
        { "cut in the coded data", Bytes(file.begin(), file.end() - 20), TIEFailure::Truncated, "libheif" },
        { "an H.264 image item", avc, TIEFailure::Unsupported, "libheif" },
    };
    test::ExpectFailures(ioHEIF, cases);
}

TEST(HeifWrite, FullDiskAborts)
{
    TIEBitmap image;
    MakeTestImage(image, W, H);
    TIOParamsVals params;
    // Accepts 100 bytes, then fails every write, as a full disk would; the encode must abort
    // rather than finish.
    TShortWriteStream out(100);
    EXPECT_TRUE(RunCodec(out, [&](TIEStream& s, TProgressRec& p) { HEIFWriteFunction(s, image, params, p); }));
}

} // namespace
