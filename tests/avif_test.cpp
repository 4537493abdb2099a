// AVIF codec: files written by avifenc read back as avifdec decodes them (rotation and mirror judged
// by libheif's heif-convert), our files decode in avifdec with their alpha and metadata, and damaged
// files are refused.

#include "imaging/codecs/avif.h"
#include "imaging/io/formattable.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/codecs/ieupright.h"
#include "imaging/io/imageio.h"
#include "imaging/core/ioparams.h"
#include "support/metadatafixture.h"
#include "support/testsupport.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace pixmill;
using namespace pixmill::test;

namespace {

// Decodes bytes through AVIFReadFunction into a throwaway bitmap. As the asserts below use it, the
// result is true when the read aborted and false for a sound file.
bool ReadAvif(const std::vector<uint8_t>& bytes, bool headerOnly = false)
{
    // Fresh params each call, so no state from another read leaks in.
    TIEBitmap bitmap;
    TIOParamsVals params;
    return ReadFromBytes(
        bytes, [&](TIEStream& s, TProgressRec& p) { AVIFReadFunction(s, bitmap, params, p, headerOnly); });
}

// Our load of a file, by content, must equal avifdec's 8-bit decode of it, colours and alpha.
void ExpectReadsAsAvifdec(const TempDir& dir, const std::string& avif)
{
    // Always the same name in dir: each call overwrites avifdec.png, and
    // LosslessAtFullQualityAndAlphaInAvifdec reads that file again after the call.
    const std::string png = dir.File("avifdec.png");
    // --depth 8 makes avifdec write 8-bit samples, so a 10- or 12-bit file is compared at the
    // depth the load delivers. An ASSERT failing here returns only from this helper; the caller
    // carries on.
    ASSERT_EQ(pixmill::test::Run(Quote(PeerTool("avifdec")) + " --depth 8 " + Quote(avif) + " " + Quote(png)), 0);
    TIEBitmap ours;
    TImageIO io(&ours);
    // LoadImage finds the type by content, so this checks detection as well as decoding.
    io.LoadImage(avif);
    ASSERT_FALSE(io.AbortFlag) << avif;
    EXPECT_EQ(CompareWithMagick(ours, png), "") << avif;
    EXPECT_EQ(CompareAlphaWithMagick(ours, png), "") << avif;
}

std::string Avifenc(const std::string& options, const std::string& in, const std::string& out)
{
    // options is inserted unquoted so that several avifenc switches can pass in one string. The
    // encoder's stdout is discarded.
    return Quote(PeerTool("avifenc")) + " " + options + " " + Quote(in) + " " + Quote(out) + " >/dev/null";
}

// One avifenc configuration for the reader: its switches, whether the source is translucent, and
// the bits per sample the load must report.
struct TPeerCase {
    const char* Name;
    const char* Options; // avifenc's
    bool Alpha; // the source has transparency
    // The file's own depth. The params keep it (10 or 12) even though the pixels are compared as
    // 8-bit.
    int Depth;
};

// Each case overwrites source.png and peer.avif in the same folder, and loads the file twice: once
// in ExpectReadsAsAvifdec for the pixels and once here for the params.
TEST(AvifRead, PeerFilesReadAsAvifdecDecodes)
{
    REQUIRE_PEERS("avifenc", "avifdec", "convert");
    const TPeerCase cases[] = {
        { "lossy 4:2:0", "-d 8 -y 420 --min 20 --max 30", false, 8 },
        { "lossless", "-d 8 -l", false, 8 },
        { "lossy with alpha", "-d 8 --min 10 --max 20 --minalpha 5 --maxalpha 10", true, 8 },
        { "10 bits, reduced to 8", "-d 10 -y 444 --min 0 --max 10", false, 10 },
        { "12 bits with alpha", "-d 12 --min 0 --max 5", true, 12 },
    };
    // A single folder serves all cases; the fixed file names are rewritten each time.
    TempDir dir;
    for (const TPeerCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The source is 35 x 21, odd in both directions, so the 4:2:0 case has a chroma sample
        // that covers a half-filled edge.
        TIEBitmap source;
        if (c.Alpha)
            MakeTranslucentImage(source, 35, 21);
        else
            MakeTestImage(source, 35, 21);
        TImageIO writer(&source);
        writer.SaveToFile(ioPNG, dir.File("source.png"));
        const std::string avif = dir.File("peer.avif");
        // avifenc reads the PNG this program just wrote, so both readers start from the same
        // pixels.
        ASSERT_EQ(pixmill::test::Run(Avifenc(c.Options, dir.File("source.png"), avif)), 0);
        ExpectReadsAsAvifdec(dir, avif);
        TIEBitmap ours;
        TImageIO io(&ours);
        io.LoadImage(avif);
        // An opaque source must come back without an alpha plane, and a translucent one with it.
        EXPECT_EQ(ours.HasAlphaPlane(), c.Alpha);
        // For "10 bits, reduced to 8" this expects 10: the reported depth is the file's, not the
        // depth of the pixels compared.
        EXPECT_EQ(io.Params.BitsPerSample, c.Depth);
        EXPECT_EQ(io.Params.SamplesPerPixel, c.Alpha ? 4 : 3);
    }
}

// irot and imir as avifenc takes them, and the EXIF orientation (1 to 8) that the load must report
// for them.
struct TTransformCase {
    int Irot; // -1: none
    int Imir; // -1: none
    // The EXIF orientation value expected from io.Params.Orientation().
    int Orientation;
};

// Lossless 8-bit files, so the upright pixels must equal heif-convert's output exactly. That tool
// is the judge of how each turn and mirror looks.
TEST(AvifRead, RotationAndMirrorBecomeTheOrientationHeifConvertShows)
{
    REQUIRE_PEERS("avifenc", "heif-convert", "convert");
    const TTransformCase cases[] = {
        { 1, -1, 8 },
        { 2, -1, 3 },
        { 3, -1, 6 }, // anticlockwise quarter turns
        { -1, 0, 4 },
        { -1, 1, 2 }, // top-bottom, left-right
        { 1, 0, 5 },
        { 3, 0, 7 },
        { 1, 1, 7 },
        { 2, 1, 4 },
    };
    TempDir dir;
    TIEBitmap source;
    MakeTestImage(source, 13, 8);
    TImageIO writer(&source);
    // The 13 x 8 source is written once; only the AVIF and heif-convert's PNG change per case.
    writer.SaveToFile(ioPNG, dir.File("source.png"));
    for (const TTransformCase& c : cases) {
        SCOPED_TRACE("irot " + std::to_string(c.Irot) + ", imir " + std::to_string(c.Imir));
        // -1 in a case leaves that property out, so turn-only, mirror-only and combined files are
        // all tried.
        std::string options = "-d 8 -l";
        if (c.Irot >= 0)
            options += " --irot " + std::to_string(c.Irot);
        if (c.Imir >= 0)
            options += " --imir " + std::to_string(c.Imir);
        const std::string avif = dir.File("turned.avif"), shown = dir.File("shown.png");
        ASSERT_EQ(pixmill::test::Run(Avifenc(options, dir.File("source.png"), avif)), 0);
        ASSERT_EQ(pixmill::test::Run(Quote(PeerTool("heif-convert")) + " " + Quote(avif) + " " + Quote(shown)), 0);
        TIEBitmap ours;
        TImageIO io(&ours);
        io.LoadImage(avif);
        ASSERT_FALSE(io.AbortFlag);
        // The orientation is read before the bitmap is turned, so this checks the mapping from
        // properties to an EXIF value on its own.
        EXPECT_EQ(io.Params.Orientation(), c.Orientation);
        // Applies that orientation to the stored pixels; only then may they match heif-convert,
        // which shows the picture turned.
        ASSERT_TRUE(IEUprightByOrientation(ours, io.Params));
        EXPECT_EQ(CompareWithMagick(ours, shown), "");
    }
}

// The clean aperture crops the coded picture before it is turned and mirrored: heif-convert shows
// the picture so, and without a turn it is the part of avifdec's (uncropped) decode that avifenc
// reports as the crop rectangle. heif-convert crops 4:2:0 before upsampling the chroma and is
// judge of the lossless cases only.
TEST(AvifRead, CleanApertureCropsBeforeRotationAndMirror)
{
    // The 40 x 30 source and the crop 24 x 14 at (4, 6) are the same in every case; only coding,
    // turn and mirror change.
    REQUIRE_PEERS("avifenc", "avifdec", "heif-convert", "convert");
    const struct {
        const char* Name;
        const char* Options; // avifenc's; every case crops 24 x 14 at 4, 6 of 40 x 30
        bool Lossless, Turned;
    } cases[] = {
        { "4:4:4 lossless", "-d 8 -l", true, false },
        { "4:2:0 lossy", "-d 8 -y 420 --min 10 --max 20", false, false },
        { "quarter turn", "-d 8 -l --irot 1", true, true },
        { "left-right mirror", "-d 8 -l --imir 1", true, true },
        { "turn and top-bottom mirror", "-d 8 -l --irot 3 --imir 0", true, true },
    };
    TempDir dir;
    TIEBitmap source;
    MakeTestImage(source, 40, 30);
    TImageIO writer(&source);
    writer.SaveToFile(ioPNG, dir.File("source.png"));
    // Both clap.avif and shown.png are rewritten for each case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string avif = dir.File("clap.avif"), shown = dir.File("shown.png");
        ASSERT_EQ(
            pixmill::test::Run(Avifenc(std::string(c.Options) + " --crop 4,6,24,14", dir.File("source.png"), avif)), 0);
        ASSERT_EQ(pixmill::test::Run(Quote(PeerTool("heif-convert")) + " " + Quote(avif) + " " + Quote(shown)), 0);
        // The header-only read must already report the cropped size, without decoding any pixels.
        for (const bool headerOnly : { true, false }) {
            TIEBitmap ours;
            TImageIO io(&ours);
            if (headerOnly) {
                ASSERT_TRUE(io.ParamsFromFile(avif));
            } else {
                io.LoadImage(avif);
                ASSERT_FALSE(io.AbortFlag) << io.Status.Reason;
                EXPECT_EQ(ours.Width(), 24);
                EXPECT_EQ(ours.Height(), 14);
            }
            // 24 x 14 even for the quarter-turn cases: Params give the stored, unturned size here,
            // since no upright step has run yet.
            EXPECT_EQ(io.Params.Width, 24);
            EXPECT_EQ(io.Params.Height, 14);
            // A header-only read has no pixels to compare.
            if (headerOnly)
                continue;
            ASSERT_TRUE(IEUprightByOrientation(ours, io.Params));
            if (c.Lossless) {
                EXPECT_EQ(CompareWithMagick(ours, shown), "");
            }
            // For turned files avifdec's uncropped decode is not turned, so it cannot serve as the
            // reference.
            if (c.Turned)
                continue;
            const std::string decoded = dir.File("avifdec.png"), cropped = dir.File("cropped.png");
            ASSERT_EQ(
                pixmill::test::Run(Quote(PeerTool("avifdec")) + " --depth 8 " + Quote(avif) + " " + Quote(decoded)), 0);
            // ImageMagick cuts the same 24 x 14 rectangle at (4, 6); +repage drops the page offset
            // that -crop leaves behind.
            ASSERT_EQ(pixmill::test::Run(Quote(PeerTool("convert")) + " " + Quote(decoded) + " -crop 24x14+4+6 +repage "
                          + Quote(cropped)),
                0);
            EXPECT_EQ(CompareWithMagick(ours, cropped), "");
        }
    }
}

// A clean aperture whose left edge falls between two chroma samples cannot be cropped: refused,
// with libavif's reason.
TEST(AvifRead, CleanApertureOffTheChromaGridIsRefused)
{
    // Only avifenc is needed: the refusal is checked on this program's own reader.
    REQUIRE_PEERS("avifenc");
    TempDir dir;
    TIEBitmap source;
    MakeTestImage(source, 40, 30);
    TImageIO writer(&source);
    writer.SaveToFile(ioPNG, dir.File("source.png"));
    // 4:2:0 with x = 4 is a valid crop; the byte edit below moves it to an odd x.
    ASSERT_EQ(
        pixmill::test::Run(Avifenc("-d 8 -y 420 --crop 4,6,24,14", dir.File("source.png"), dir.File("clap.avif"))), 0);
    std::vector<uint8_t> file = ReadFileBytes(dir.File("clap.avif"));
    const std::string clap = "clap";
    // Finds the box type "clap". The fields of that box follow its type as eight 32-bit big-endian
    // numbers: width N/D, height N/D, horizontal offset N/D, vertical offset N/D.
    const auto at = std::search(file.begin(), file.end(), clap.begin(), clap.end());
    ASSERT_NE(at, file.end());
    // The horizontal offset, -4/1 (x = 4), becomes -5/1: x = 3.
    const size_t horizOffN = size_t(at - file.begin()) + 20;
    // The lowest byte of the big-endian -4 (0xFFFFFFFC). Asserting it first shows the search hit
    // the box field and not some other "clap" bytes.
    ASSERT_EQ(file[horizOffN + 3], 0xFC);
    file[horizOffN + 3] = 0xFB;
    // The header-only read already refuses the file (true here, like the oversized file below).
    ASSERT_TRUE(ReadAvif(file, true));
    // A full load must give a reason naming the crop, not a generic one.
    const TIEStatus status = test::LoadStatus(ioAVIF, file);
    EXPECT_NE(status.Reason.find("crop"), std::string::npos) << status.Reason;
}

// An image sequence (brand "avis") named .avifs, or misnamed .avif, converts to its first frame as
// avifdec decodes it; found by content under a foreign name too.
TEST(AvifRead, SequenceGivesItsFirstFrameThroughTheRun)
{
    // The run goes through pixmill-batch, so the sequence is judged by what a user gets.
    REQUIRE_PEERS("avifenc", "avifdec", "convert");
    const std::string batch = std::string(PIXMILL_BIN_DIR) + "/pixmill-batch";
    // Skipped, not failed, when the command-line tool was not built with the tests.
    if (!std::filesystem::exists(batch))
        GTEST_SKIP() << "pixmill-batch not built";
    TempDir dir;
    std::string frames;
    // Three different seeds give three different frames, so only the first frame can match
    // avifdec's index 0.
    for (uint32_t seed : { 1u, 2u, 3u }) { // three different pictures: the first one must win
        TIEBitmap frame;
        MakeTestImage(frame, 21, 13, seed);
        TImageIO writer(&frame);
        const std::string png = dir.File("frame" + std::to_string(seed) + ".png");
        writer.SaveToFile(ioPNG, png);
        frames += " " + Quote(png);
    }
    const std::string sequence = dir.File("clip.avifs");
    // Three PNG frames at 10 fps make avifenc write a sequence rather than a still image.
    ASSERT_EQ(pixmill::test::Run(Quote(PeerTool("avifenc")) + " -d 8 --min 10 --max 20 --fps 10" + frames + " "
                  + Quote(sequence) + " >/dev/null"),
        0);
    const std::vector<uint8_t> bytes = ReadFileBytes(sequence);
    ASSERT_GT(bytes.size(), 12u);
    // Bytes 8 to 11 hold the major brand of the ftyp box, after the box size and type. "avis"
    // shows that avifenc did write a sequence.
    ASSERT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "avis");
    const std::string first = dir.File("first.png");
    // avifdec's --index 0 is the reference: the first frame, at 8 bits.
    ASSERT_EQ(pixmill::test::Run(Quote(PeerTool("avifdec")) + " --depth 8 --index 0 " + Quote(sequence) + " "
                  + Quote(first) + " >/dev/null"),
        0);
    // The same bytes under the sequence extension, under the still-image extension and under a
    // JPEG name, so detection must go by content.
    for (const char* name : { "clip.avifs", "clip.avif", "clip.jpg" }) {
        SCOPED_TRACE(name);
        WriteFileBytes(dir.File(name), bytes);
        const std::string out = dir.File(std::string("out-") + name);
        std::string log;
        ASSERT_EQ(pixmill::test::Run(Quote(batch) + " --settings " + Quote(dir.File("settings.ini"))
                          + " --format png --output " + Quote(out) + " " + Quote(dir.File(name)) + " </dev/null 2>&1",
                      &log),
            0);
        // Exactly one file converted and none skipped or failed, whatever the extension said.
        EXPECT_NE(log.find("1 converted, 0 skipped, 0 failed"), std::string::npos) << log;
        TIEBitmap converted;
        TImageIO io(&converted);
        // The output name keeps the stem "clip" and takes the PNG extension, in a folder of its
        // own per input name.
        io.LoadImage(out + "/clip.png");
        ASSERT_FALSE(io.AbortFlag) << log;
        EXPECT_EQ(CompareWithMagick(converted, first), "");
    }
}

// Metadata put there by avifenc itself, read back both by the header-only path and by a full load.
TEST(AvifRead, ExifAndProfileFromTheFile)
{
    REQUIRE_PEERS("avifenc");
    TempDir dir;
    // A 24 x 16 JPEG carrying EXIF orientation 6; avifenc takes its EXIF along.
    WriteOrientedJpeg(dir.File("oriented.jpg"), 24, 16, 6);
    const std::vector<uint8_t> profile = MakeIccProfile("pixmill avif test");
    WriteFileBytes(dir.File("profile.icc"), profile);
    ASSERT_EQ(pixmill::test::Run(Avifenc(
                  "-d 8 --icc " + Quote(dir.File("profile.icc")), dir.File("oriented.jpg"), dir.File("meta.avif"))),
        0);
    // Both paths must give the same file type, size, EXIF and profile.
    for (const bool headerOnly : { true, false }) {
        TIEBitmap ours;
        TImageIO io(&ours);
        if (headerOnly)
            ASSERT_TRUE(io.ParamsFromFile(dir.File("meta.avif")));
        else
            io.LoadImage(dir.File("meta.avif"));
        ASSERT_FALSE(io.AbortFlag);
        EXPECT_EQ(io.Params.FileType, ioAVIF);
        // 24, the stored width: neither path turns the picture upright.
        EXPECT_EQ(io.Params.Width, 24);
        EXPECT_TRUE(io.Params.Exif.HasData);
        EXPECT_EQ(io.Params.Exif.Orientation, 6);
        // avifenc turns the EXIF orientation into rotation and mirror properties.
        EXPECT_EQ(io.Params.Orientation(), 6);
        EXPECT_EQ(io.Params.IccProfile, profile);
    }
}

// Quality 100 must be lossless: every pixel, and the alpha too, equals avifdec's decode of this
// program's file.
TEST(AvifWrite, LosslessAtFullQualityAndAlphaInAvifdec)
{
    REQUIRE_PEERS("avifdec", "convert");
    TempDir dir;
    for (const bool alpha : { false, true }) {
        SCOPED_TRACE(alpha ? "with alpha" : "opaque");
        TIEBitmap source;
        if (alpha)
            MakeTranslucentImage(source, 29, 17);
        else
            MakeTestImage(source, 29, 17);
        TImageIO io(&source);
        // Speed 9 keeps the encode short; quality 100 alone selects lossless here.
        io.Params.AvifQuality = 100;
        io.Params.AvifSpeed = 9;
        io.SaveToFile(ioAVIF, dir.File("ours.avif"));
        ASSERT_FALSE(io.AbortFlag);
        // Also writes avifdec.png in dir, which the two comparisons below reuse.
        ExpectReadsAsAvifdec(dir, dir.File("ours.avif"));
        EXPECT_EQ(CompareWithMagick(source, dir.File("avifdec.png")), "");
        EXPECT_EQ(CompareAlphaWithMagick(source, dir.File("avifdec.png")), "");
    }
}

// Two claims on one 48 x 32 image: a lower quality makes a smaller file, and an alpha plane that
// is opaque everywhere is left out of the file.
TEST(AvifWrite, QualityCountsAndOpaqueAlphaIsNotWritten)
{
    TIEBitmap source;
    MakeTestImage(source, 48, 32);
    source.AlphaPlane(); // created fully opaque, as every PNG load leaves it
    auto write = [&](int quality) {
        TImageIO io(&source);
        io.Params.AvifQuality = quality;
        io.Params.AvifSpeed = 10;
        TIEMemoryStream out;
        io.SaveToStream(ioAVIF, out);
        EXPECT_FALSE(io.AbortFlag);
        return out.TakeBytes();
    };
    // 20 and 90 are far enough apart for the size to differ clearly.
    const std::vector<uint8_t> low = write(20), high = write(90);
    EXPECT_LT(low.size(), high.size());
    TIEBitmap back;
    TImageIO io(&back);
    TIEMemoryStream in(high.data(), int64_t(high.size()));
    io.LoadFromStream(ioAVIF, in);
    ASSERT_FALSE(io.AbortFlag);
    // The decoded file has no alpha plane at all, so the writer dropped the opaque one.
    EXPECT_FALSE(back.HasAlphaPlane());
    EXPECT_EQ(io.Params.SamplesPerPixel, 3);
}

// A picture turned upright before saving must be stored as upright: exiftool reports orientation
// 1, and the reader finds no rotation.
TEST(AvifWrite, MetadataVisibleToExiftoolWithUprightOrientation)
{
    REQUIRE_PEERS("exiftool");
    TempDir dir;
    WriteOrientedJpeg(dir.File("oriented.jpg"), 24, 16, 6);
    TIEBitmap picture;
    TImageIO io(&picture);
    io.LoadImage(dir.File("oriented.jpg"));
    ASSERT_FALSE(io.AbortFlag);
    // Orientation 6 swaps the sides: 24 x 16 stored becomes 16 wide upright, which the reload
    // checks below.
    ASSERT_TRUE(IEUprightByOrientation(picture, io.Params));
    const std::vector<uint8_t> profile = MakeIccProfile("pixmill avif out");
    io.Params.IccProfile = profile;
    io.Params.AvifSpeed = 10;
    io.SaveToFile(ioAVIF, dir.File("meta.avif"));
    ASSERT_FALSE(io.AbortFlag);
    std::string out;
    ASSERT_EQ(pixmill::test::Run(
                  Quote(PeerTool("exiftool")) + " -n -Orientation -ImageWidth " + Quote(dir.File("meta.avif")), &out),
        0);
    // exiftool's -n prints the number rather than its name, and the spacing is exiftool's own
    // column layout.
    EXPECT_NE(out.find("Orientation                     : 1"), std::string::npos) << out;
    EXPECT_EQ(ExiftoolIccProfile(dir.File("meta.avif")), profile);

    TIEBitmap back;
    TImageIO again(&back);
    again.LoadImage(dir.File("meta.avif"));
    ASSERT_FALSE(again.AbortFlag);
    EXPECT_EQ(again.Params.Orientation(), 1) << "no rotation property for an upright image";
    // The upright width survives the round trip, so the pixels were saved turned, not tagged.
    EXPECT_EQ(back.Width(), 16);
    EXPECT_TRUE(again.Params.Exif.HasData);
}

// A file written in memory must read back, every shorter cut of it must abort with a specific
// reason, and scrambled bytes must not crash the reader.
TEST(AvifRead, TruncatedAndDamagedFilesAbort)
{
    TIEBitmap source;
    MakeTestImage(source, 12, 9);
    TIOParamsVals params;
    params.AvifSpeed = 10;
    bool aborted = false;
    // WriteToBytes sets aborted when the writer fails, so a broken encode stops the test here.
    const std::vector<uint8_t> file
        = WriteToBytes(aborted, [&](TIEStream& s, TProgressRec& p) { AVIFWriteFunction(s, source, params, p); });
    ASSERT_FALSE(aborted);
    ASSERT_FALSE(ReadAvif(file));
    // The lambda reports whether a cut aborted. "cannot read the image data" is the generic
    // reason, which no cut may give.
    ExpectCutsAbort(file, file.size(), [](const std::vector<uint8_t>& cut) {
        const TIEStatus status = test::LoadStatus(ioAVIF, cut);
        EXPECT_NE(status.Reason, "cannot read the image data") << "cut at " << cut.size();
        return !status.Ok();
    });
    std::vector<uint8_t> damaged = file;
    // XOR of every third byte from 40 on leaves the first 40 bytes alone and scrambles the boxes
    // and coded data after them.
    for (size_t i = 40; i < damaged.size(); i += 3)
        damaged[i] ^= 0x5A;
    ReadAvif(damaged); // must end cleanly, whatever it decides
}

// Each kind of failure carries its own TIEFailure code and a reason that contains the given text.
TEST(AvifRead, FailuresSayWhy)
{
    TIEBitmap source;
    MakeTestImage(source, 12, 9);
    TIOParamsVals params;
    params.AvifSpeed = 10;
    bool aborted = false;
    const std::vector<uint8_t> file
        = WriteToBytes(aborted, [&](TIEStream& s, TProgressRec& p) { AVIFWriteFunction(s, source, params, p); });
    ASSERT_FALSE(aborted);
    std::vector<uint8_t> notAvif = file;
    // copy_n takes 4 of the literal's 5 chars, so no terminating zero lands in the file. Bytes 8
    // to 11 are the major brand; the bytes at 16 are the first compatible brand.
    std::copy_n("qt  ", 4, notAvif.begin() + 8); // the major brand of a QuickTime movie
    std::copy_n("qt  ", 4, notAvif.begin() + 16);
    // An empty input is Truncated with "empty" in its reason. Dropping the last 10 bytes cuts the
    // coded data. The foreign brand is NotThisFormat. The last two carry libavif's words.
    const std::vector<test::TFailureCase> cases = {
        { "empty", {}, TIEFailure::Truncated, "empty" },
        { "cut in the coded data", std::vector<uint8_t>(file.begin(), file.end() - 10), TIEFailure::Truncated,
            "libavif" },
        { "no AVIF brand", notAvif, TIEFailure::NotThisFormat, "libavif" },
    };
    test::ExpectFailures(ioAVIF, cases);
}

// The file is made to declare a size too large to decode. The header still parses, but a full read
// must refuse before decoding.
TEST(AvifRead, HugeDeclaredSizeIsRefusedBeforeDecoding)
{
    TIEBitmap source;
    MakeTestImage(source, 8, 8);
    TIOParamsVals params;
    params.AvifSpeed = 10;
    bool aborted = false;
    std::vector<uint8_t> file
        = WriteToBytes(aborted, [&](TIEStream& s, TProgressRec& p) { AVIFWriteFunction(s, source, params, p); });
    ASSERT_FALSE(aborted);
    // The image spatial extents property, rewritten to declare 16000 x 16000 pixels.
    size_t at = 0;
    // Scans for the box type "ispe"; at ends at the last match. The bound i + 16 keeps the width
    // and height bytes inside the file.
    for (size_t i = 0; i + 16 <= file.size(); ++i)
        if (file[i] == 'i' && file[i + 1] == 's' && file[i + 2] == 'p' && file[i + 3] == 'e')
            at = i + 8; // after the type, version and flags
    ASSERT_NE(at, 0u);
    for (size_t k : { at, at + 4 }) {
        // 0x00003E80 is 16000, written into both the width and the height.
        file[k] = 0, file[k + 1] = 0, file[k + 2] = 0x3E, file[k + 3] = 0x80;
    }
    // false means the read did not abort: the header-only path reads the declared size without
    // refusing.
    EXPECT_FALSE(ReadAvif(file, true)) << "the header alone is sound";
    // true means the full read aborted.
    EXPECT_TRUE(ReadAvif(file));
}

// An AVIF saved under a .jpg name is still detected as AVIF, and the format table lists AVIF with
// a writer.
TEST(AvifFormat, DetectedByContentWhateverTheName)
{
    TIEBitmap source;
    MakeTestImage(source, 10, 10);
    TempDir dir;
    TImageIO io(&source);
    io.Params.AvifSpeed = 10;
    io.SaveToFile(ioAVIF, dir.File("misnamed.jpg"));
    ASSERT_FALSE(io.AbortFlag);
    // false here presumably asks for content rather than the name; the result must be AVIF despite
    // ".jpg".
    EXPECT_EQ(io.DetectFileType(dir.File("misnamed.jpg"), false), ioAVIF);
    // Looks up the format table by the "avif" name, which must give the AVIF type and a writer.
    const TIEFileFormatInfo* row = IEFileFormatGetInfo2("avif");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->FileType, ioAVIF);
    EXPECT_TRUE(row->HasWriter);
}

} // namespace
