// WebP codec: files written by cwebp, gif2webp and webpmux read back as dwebp decodes them, our files
// decode in dwebp with their alpha and metadata, and damaged or oversized files are refused.

#include "imaging/codecs/pngcodec.h"
#include "imaging/codecs/webp.h"
#include "imaging/io/formattable.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/io/imageio.h"
#include "imaging/core/ioparams.h"
#include "support/metadatafixture.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace pixmill;
using namespace pixmill::test;

namespace {

// Runs the WebP reader on bytes with a throwaway bitmap and parameters. The calls below treat true
// as "the read aborted", for example false for a sound file and true for the oversized one.
// headerOnly is passed straight to the reader.
bool ReadWebp(const std::vector<uint8_t>& bytes, bool headerOnly = false)
{
    TIEBitmap bitmap;
    TIOParamsVals params;
    return ReadFromBytes(
        bytes, [&](TIEStream& s, TProgressRec& p) { WEBPReadFunction(s, bitmap, params, p, headerOnly); });
}

// Our load of a file, by content, must equal the colours and alpha of dwebp's decode of it.
void ExpectReadsAsDwebp(const TempDir& dir, const std::string& webp)
{
    // The PAM output carries dwebp's alpha, so the one file serves both the colour and the alpha
    // comparison. The path is fixed, and a later check in the write test reads it again.
    const std::string pam = dir.File("dwebp.pam");
    ASSERT_EQ(pixmill::test::Run(Quote(PeerTool("dwebp")) + " -pam " + Quote(webp) + " -o " + Quote(pam)), 0);
    TIEBitmap ours;
    TImageIO io(&ours);
    io.LoadImage(webp);
    ASSERT_FALSE(io.AbortFlag) << webp;
    // An empty string means a match; any other text describes the difference.
    EXPECT_EQ(CompareWithMagick(ours, pam), "") << webp;
    EXPECT_EQ(CompareAlphaWithMagick(ours, pam), "") << webp;
}

struct TPeerCase {
    const char* Name;
    const char* Options; // cwebp's
    bool Alpha; // the source has transparency
};

TEST(WebpRead, PeerFilesReadAsDwebpDecodes)
{
    REQUIRE_PEERS("cwebp", "dwebp", "convert");
    const TPeerCase cases[] = {
        { "lossy", "-q 75", false },
        { "lossless", "-lossless", false },
        { "lossy with alpha", "-q 60 -alpha_q 50", true },
        { "lossless with alpha", "-lossless -exact", true },
        { "smallest lossy", "-q 0 -m 0", false },
    };
    TempDir dir;
    for (const TPeerCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Both sizes are odd, and MakeTranslucentImage gives the alpha cases real transparency for
        // cwebp to encode.
        TIEBitmap source;
        if (c.Alpha)
            MakeTranslucentImage(source, 37, 23);
        else
            MakeTestImage(source, 37, 23);
        TImageIO writer(&source);
        writer.SaveToFile(ioPNG, dir.File("source.png"));
        const std::string webp = dir.File("peer.webp");
        ASSERT_EQ(pixmill::test::Run(Quote(PeerTool("cwebp")) + " -quiet " + c.Options + " "
                      + Quote(dir.File("source.png")) + " -o " + Quote(webp)),
            0);
        ExpectReadsAsDwebp(dir, webp);
        TIEBitmap ours;
        TImageIO io(&ours);
        io.LoadImage(webp);
        // The alpha plane must exist exactly when the source had transparency, and SamplesPerPixel
        // must be 4 with it and 3 without.
        EXPECT_EQ(ours.HasAlphaPlane(), c.Alpha);
        EXPECT_EQ(io.Params.SamplesPerPixel, c.Alpha ? 4 : 3);
    }
}

TEST(WebpRead, AnimationGivesTheFirstFrameOnItsCanvas)
{
    REQUIRE_PEERS("convert", "gif2webp");
    TempDir dir;
    // An 8 x 6 red first frame at (4, 3) of a 16 x 12 screen, then a full blue frame.
    ASSERT_EQ(
        pixmill::test::Run(Quote(PeerTool("convert")) + " -size 16x12 xc:none -page 16x12+4+3 \\( -size 8x6 xc:red \\) "
            + "-page 16x12+0+0 \\( -size 16x12 xc:blue \\) -delete 0 -set dispose none " + Quote(dir.File("anim.gif"))),
        0);
    ASSERT_EQ(pixmill::test::Run(Quote(PeerTool("gif2webp")) + " -quiet " + Quote(dir.File("anim.gif")) + " -o "
                  + Quote(dir.File("anim.webp"))),
        0);
    TIEBitmap ours;
    TImageIO io(&ours);
    io.LoadImage(dir.File("anim.webp"));
    ASSERT_FALSE(io.AbortFlag);
    ASSERT_EQ(ours.Width(), 16);
    ASSERT_EQ(ours.Height(), 12);
    ASSERT_TRUE(ours.HasAlphaPlane());
    // Only the first frame must show. Pixels x 4..11, y 3..8 are opaque red, everything else on
    // the 16 x 12 canvas is fully transparent, and the blue second frame leaves no trace.
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 16; ++x) {
            const bool inFrame = x >= 4 && x < 12 && y >= 3 && y < 9;
            ASSERT_EQ(PixelAlpha(ours, x, y), inFrame ? 255 : 0) << x << "," << y;
            if (inFrame) {
                ASSERT_EQ(RgbText(RgbAt(ours, x, y)), RgbText(Rgb8(255, 0, 0))) << x << "," << y;
            }
        }
}

TEST(WebpRead, ExifOrientationAndProfileFromChunks)
{
    REQUIRE_PEERS("cwebp", "webpmux");
    TempDir dir;
    // Written stored as 24 x 16 with EXIF orientation 6, which turns the picture a quarter turn.
    WriteOrientedJpeg(dir.File("oriented.jpg"), 24, 16, 6);
    const std::vector<uint8_t> profile = MakeIccProfile("pixmill webp test");
    WriteFileBytes(dir.File("profile.icc"), profile);
    ASSERT_EQ(pixmill::test::Run(Quote(PeerTool("cwebp")) + " -quiet -metadata exif " + Quote(dir.File("oriented.jpg"))
                  + " -o " + Quote(dir.File("exif.webp"))),
        0);
    // webpmux adds the ICC profile to the file that already carries cwebp's EXIF chunk, so the
    // result holds both.
    ASSERT_EQ(pixmill::test::Run(Quote(PeerTool("webpmux")) + " -set icc " + Quote(dir.File("profile.icc")) + " "
                  + Quote(dir.File("exif.webp")) + " -o " + Quote(dir.File("both.webp"))),
        0);
    // The header-only path (ParamsFromFile) and the full load must report the same metadata. Width
    // stays the stored 24, not the 16 that applying orientation 6 would give.
    for (const bool headerOnly : { true, false }) {
        TIEBitmap ours;
        TImageIO io(&ours);
        if (headerOnly)
            ASSERT_TRUE(io.ParamsFromFile(dir.File("both.webp")));
        else
            io.LoadImage(dir.File("both.webp"));
        ASSERT_FALSE(io.AbortFlag);
        EXPECT_EQ(io.Params.FileType, ioWEBP);
        EXPECT_EQ(io.Params.Width, 24);
        EXPECT_TRUE(io.Params.Exif.HasData);
        EXPECT_EQ(io.Params.Orientation(), 6);
        EXPECT_EQ(io.Params.IccProfile, profile);
    }
}

struct TWriteCase {
    const char* Name;
    int Quality;
    bool Lossless;
    bool Alpha;
};

TEST(WebpWrite, DecodesInDwebpWithAlphaAndOptions)
{
    REQUIRE_PEERS("dwebp", "convert");
    const TWriteCase cases[] = {
        { "lossy", 80, false, false },
        { "lossless", 80, true, false },
        { "lossy with alpha", 50, false, true },
        { "lossless with alpha", 100, true, true },
    };
    TempDir dir;
    for (const TWriteCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TIEBitmap source;
        if (c.Alpha)
            MakeTranslucentImage(source, 41, 19);
        else
            MakeTestImage(source, 41, 19);
        TImageIO io(&source);
        io.Params.WebpQuality = c.Quality;
        io.Params.WebpLossless = c.Lossless;
        const std::string file = dir.File("ours.webp");
        io.SaveToFile(ioWEBP, file);
        ASSERT_FALSE(io.AbortFlag);
        ExpectReadsAsDwebp(dir, file);
        // Lossy output is only compared with dwebp's decode of the same file; lossless output is
        // also held to the source.
        if (!c.Lossless)
            continue;
        // Reads the PAM that ExpectReadsAsDwebp wrote just above for this case, so the call order
        // matters.
        const std::string pam = dir.File("dwebp.pam");
        // Lossless keeps every visible pixel; under alpha 0 the encoder may change colours.
        EXPECT_EQ(CompareAlphaWithMagick(source, pam), "");
        if (!c.Alpha) {
            EXPECT_EQ(CompareWithMagick(source, pam), "");
        }
    }
}

TEST(WebpWrite, OpaqueAlphaIsNotWrittenAndQualityCounts)
{
    TIEBitmap source;
    MakeTestImage(source, 64, 48);
    source.AlphaPlane(); // created fully opaque, as every PNG load leaves it
    auto write = [&](int quality) {
        TImageIO io(&source);
        io.Params.WebpQuality = quality;
        TIEMemoryStream out;
        io.SaveToStream(ioWEBP, out);
        EXPECT_FALSE(io.AbortFlag);
        return out.TakeBytes();
    };
    // Quality 10 must give a smaller file than quality 95 for the same pixels.
    const std::vector<uint8_t> low = write(10), high = write(95);
    EXPECT_LT(low.size(), high.size());
    TIEBitmap back;
    TImageIO io(&back);
    TIEMemoryStream in(high.data(), int64_t(high.size()));
    io.LoadFromStream(ioWEBP, in);
    ASSERT_FALSE(io.AbortFlag);
    // The all-opaque alpha plane was not written, so the file reads back as three samples per
    // pixel with no alpha.
    EXPECT_FALSE(back.HasAlphaPlane());
    EXPECT_EQ(io.Params.SamplesPerPixel, 3);
}

// Rows in memory go to the encoder where they lie; rows in a temporary file are packed first. Both,
// with or without the encoder's threads, must make the same file.
TEST(WebpWrite, RowsInPlaceAndPackedMakeTheSameFile)
{
    struct Case {
        int Width, Height;
        bool Lossless;
    } cases[] = {
        { 61, 37, false }, // odd width: rows padded to 4 bytes in memory
        { 64, 48, true }, // the lossless coder takes the rows as ARGB
        { 33, 1, false }, // one row: no second row to measure the stride by
    };
    for (const Case& c : cases) {
        auto write = [&](TIELocation where, bool threads) {
            TIEBitmap source;
            // A threshold of 1 byte forces the pixels into a temporary file, and 2^40 keeps them
            // in memory. The check after MakeTestImage confirms the placement held.
            source.FileThreshold = where == ieTempFile ? 1 : int64_t(1) << 40;
            source.SetLocation(where);
            MakeTestImage(source, c.Width, c.Height);
            EXPECT_EQ(source.Location(), where);
            TImageIO io(&source);
            io.Params.WebpLossless = c.Lossless;
            io.Params.EncoderMayThread = threads;
            TIEMemoryStream out;
            io.SaveToStream(ioWEBP, out);
            EXPECT_FALSE(io.AbortFlag);
            return out.TakeBytes();
        };
        // The temporary-file write is the reference; both memory writes, with and without encoder
        // threads, must match it byte for byte.
        const std::vector<uint8_t> packed = write(ieTempFile, false);
        ASSERT_FALSE(packed.empty());
        EXPECT_EQ(write(ieMemoryBlock, false), packed) << c.Width << " x " << c.Height;
        EXPECT_EQ(write(ieMemoryBlock, true), packed) << c.Width << " x " << c.Height;
    }
}

TEST(WebpWrite, MetadataVisibleToExiftoolWithUprightOrientation)
{
    REQUIRE_PEERS("exiftool");
    TempDir dir;
    WriteOrientedJpeg(dir.File("oriented.jpg"), 24, 16, 6);
    TIEBitmap picture;
    TImageIO io(&picture);
    io.LoadImage(dir.File("oriented.jpg"));
    ASSERT_FALSE(io.AbortFlag);
    ASSERT_EQ(io.Params.Orientation(), 6);
    // Changes only the stored tag; the pixels are still those of the loaded file.
    io.Params.SetOrientation(1); // what the run leaves after turning the pixels upright
    const std::vector<uint8_t> profile = MakeIccProfile("pixmill webp out");
    io.Params.IccProfile = profile;
    io.SaveToFile(ioWEBP, dir.File("meta.webp"));
    ASSERT_FALSE(io.AbortFlag);
    std::string out;
    ASSERT_EQ(
        pixmill::test::Run(
            Quote(PeerTool("exiftool")) + " -n -Orientation -ProfileDescription " + Quote(dir.File("meta.webp")), &out),
        0);
    // With -n exiftool prints the numeric value, and this match depends on its fixed label
    // padding.
    EXPECT_NE(out.find("Orientation                     : 1"), std::string::npos) << out;
    EXPECT_EQ(ExiftoolIccProfile(dir.File("meta.webp")), profile);

    TIEBitmap back;
    TImageIO again(&back);
    again.LoadImage(dir.File("meta.webp"));
    EXPECT_EQ(again.Params.Orientation(), 1);
    EXPECT_TRUE(again.Params.Exif.HasData);
}

TEST(WebpWrite, LargerThanTheFormatAllowsIsRefused)
{
    TIEBitmap wide;
    // 16384 is one more than the 16383 that the WebP header can declare for a side.
    MakeTestImage(wide, 16384, 1);
    TIOParamsVals params;
    bool aborted = false;
    // The raw writer and TImageIO must both throw. TImageIO must also record TooLarge and put the
    // size as "16384 x 1" in its reason.
    EXPECT_THROW(WriteToBytes(aborted, [&](TIEStream& s, TProgressRec& p) { WEBPWriteFunction(s, wide, params, p); }),
        EInvalidGraphic);
    TImageIO io(&wide);
    TIEMemoryStream out;
    EXPECT_THROW(io.SaveToStream(ioWEBP, out), EInvalidGraphic);
    EXPECT_EQ(io.Status.Failure, TIEFailure::TooLarge) << io.Status.Reason;
    EXPECT_NE(io.Status.Reason.find("16384 x 1"), std::string::npos) << io.Status.Reason;
}

TEST(WebpRead, TruncatedAndDamagedFilesAbort)
{
    TIEBitmap source;
    MakeTestImage(source, 12, 9);
    TIOParamsVals params;
    bool aborted = false;
    const std::vector<uint8_t> file
        = WriteToBytes(aborted, [&](TIEStream& s, TProgressRec& p) { WEBPWriteFunction(s, source, params, p); });
    ASSERT_FALSE(aborted);
    ASSERT_FALSE(ReadWebp(file));
    // Every shortened copy must fail. None may fall back to the generic "cannot read the image
    // data" reason, so each cut point gets a specific cause.
    ExpectCutsAbort(file, file.size(), [](const std::vector<uint8_t>& cut) {
        const TIEStatus status = test::LoadStatus(ioWEBP, cut);
        EXPECT_NE(status.Reason, "cannot read the image data") << "cut at " << cut.size();
        return !status.Ok();
    });
    std::vector<uint8_t> damaged = file;
    // Bytes before 30 are left intact: the 12-byte RIFF header, the 8-byte VP8 chunk header, the
    // 3-byte frame tag, the 3-byte start code and 4 bytes of size. Only compressed data after them
    // is flipped.
    for (size_t i = 30; i < damaged.size(); i += 3)
        damaged[i] ^= 0x5A;
    ReadWebp(damaged); // must end cleanly, whatever it decides
}

TEST(WebpRead, FailuresSayWhy)
{
    TIEBitmap source;
    MakeTestImage(source, 12, 9);
    TIOParamsVals params;
    bool aborted = false;
    const std::vector<uint8_t> file
        = WriteToBytes(aborted, [&](TIEStream& s, TProgressRec& p) { WEBPWriteFunction(s, source, params, p); });
    ASSERT_FALSE(aborted);
    // The default write is lossy, so the chunk at offset 12 is "VP8 ", which puts the frame tag at
    // 20..22 and the start code at 23.
    ASSERT_EQ(std::string(file.begin() + 12, file.begin() + 16), "VP8 ");
    std::vector<uint8_t> badStartCode = file;
    badStartCode[23] = 0; // the frame's start code 9D 01 2A follows the 3-byte frame tag
    // Each case pairs input bytes with the failure kind expected and a text its reason is checked
    // against.
    const std::vector<test::TFailureCase> cases = {
        { "empty", {}, TIEFailure::Truncated, "empty" },
        { "a JPEG signature", { 0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1 }, TIEFailure::NotThisFormat,
            "RIFF" },
        { "cut after the frame header", std::vector<uint8_t>(file.begin(), file.begin() + 40), TIEFailure::Truncated,
            "truncated" },
        { "a broken start code", badStartCode, TIEFailure::Corrupt, "libwebp" },
    };
    test::ExpectFailures(ioWEBP, cases);
}

TEST(WebpRead, HugeDeclaredSizeIsRefusedBeforeDecoding)
{
    // A lossless stream header declaring 16383 x 16383 pixels with alpha, and a few bytes of data.
    std::vector<uint8_t> file = { 'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 0, 0, 0, 0 };
    // The lossless header packs width minus 1 into bits 0..13, height minus 1 into bits 14..27 and
    // the alpha hint into bit 28. Here both sides are 16383, which is 268,402,689 pixels.
    const uint32_t bits = (16383 - 1) | (16383 - 1) << 14 | 1u << 28; // width-1, height-1, alpha hint
    // The lossless signature byte, followed by the four header bytes in little-endian order.
    file.push_back(0x2F);
    for (int i = 0; i < 4; ++i)
        file.push_back(uint8_t(bits >> (8 * i)));
    file.resize(file.size() + 39, 0);
    // The sizes are filled in last. The file is 20 + 1 + 4 + 39 = 64 bytes, so the VP8L chunk size
    // is 44 and the RIFF size is 56.
    Put32(file, 16, uint32_t(file.size() - 20));
    Put32(file, 4, uint32_t(file.size() - 8));
    // Reading only the header must succeed, while the full read must abort before trying to decode
    // 39 bytes into that canvas.
    EXPECT_FALSE(ReadWebp(file, true)) << "the header alone is sound";
    EXPECT_TRUE(ReadWebp(file));
}

TEST(WebpFormat, DetectedByContentWhateverTheName)
{
    TIEBitmap source;
    MakeTestImage(source, 10, 10);
    TempDir dir;
    TImageIO io(&source);
    // A WebP file saved under a .png name must still be detected as WebP from its bytes.
    io.SaveToFile(ioWEBP, dir.File("misnamed.png"));
    ASSERT_FALSE(io.AbortFlag);
    EXPECT_EQ(io.DetectFileType(dir.File("misnamed.png"), false), ioWEBP);
    // The format table must list "webp" under ioWEBP with a writer.
    const TIEFileFormatInfo* row = IEFileFormatGetInfo2("webp");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->FileType, ioWEBP);
    EXPECT_TRUE(row->HasWriter);
}

} // namespace
