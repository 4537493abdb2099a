// JPEG XL codec: files cjxl writes read back exactly as djxl decodes them (the same library's 8-bit
// output), with alpha, EXIF, ICC and the orientation turned once; our files decode in djxl with what
// we put in; content detection; truncated files and oversized headers refused.

#include "imaging/codecs/ieupright.h"
#include "imaging/codecs/jxl.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/core/ioparams.h"
#include "imaging/io/imageio.h"
#include "support/metadatafixture.h"
#include "support/peerimages.h"
#include "support/testsupport.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <jxl/encode.h>
#include <lcms2.h>
#include <string>
#include <vector>

using namespace pixmill;
using namespace pixmill::test;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int W = 40, H = 30;

struct PeerImage {
    int Width = 0, Height = 0;
    Bytes Rgb, Alpha;
};

// djxl's decode, its samples rounded to 8 bits. Lossy files with a profile of their own we take as
// sRGB, which djxl is then told too (left alone it gives linear sRGB, which 8 bits render poorly).
// The PNG stays at dir/djxl-out.png, with the profile djxl gives it.
bool DjxlDecode(const TempDir& dir, const std::string& file, PeerImage& out, bool asSrgb = false)
{
    const std::string png = dir.File("djxl-out.png");
    const std::string space = asSrgb ? " --color_space=RGB_D65_SRG_Rel_SRG" : "";
    return test::Run(PeerTool("djxl") + " " + Quote(file) + " " + Quote(png) + space) == 0
        && MagickRgb(png, out.Width, out.Height, out.Rgb) && MagickAlpha(png, out.Width, out.Height, out.Alpha)
        && PngRgbRounded(png, 16, out.Rgb) && out.Rgb.size() == size_t(out.Width) * out.Height * 3;
}

TEST(JxlRead, PeerFilesReadAsDjxlDecodesThem)
{
    REQUIRE_PEERS("convert", "cjxl", "djxl");
    PeerSources src(W, H, "Pixmill JXL test RGB");
    struct Case {
        const char* Name;
        std::string Source;
        const char* Args;
        bool Alpha;
        int Bits;
        bool KeepsProfile;
        bool AsSrgb;
    } cases[] = {
        { "lossless", src.Rgb, "-d 0", false, 8, false, false },
        { "lossy", src.Rgb, "-d 1.5", false, 8, false, false },
        { "lossless-alpha", src.Alpha, "-d 0", true, 8, false, false },
        { "lossy-alpha", src.Alpha, "-d 2", true, 8, false, false },
        { "16-bit", src.Deep, "-d 0", false, 16, false, false },
        { "gray", src.Gray, "-d 1", false, 8, false, false },
        { "codestream", src.Rgb, "-d 1 --container=0", false, 8, false, false },
        { "container", src.Rgb, "-d 1 --container=1", false, 8, false, false },
        { "profile-lossless", src.Icc, "-d 0", false, 8, true, false },
        { "profile-lossy", src.Icc, "-d 1", false, 8, false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string file = src.Dir.File(std::string(c.Name) + ".jxl");
        ASSERT_EQ(test::Run(PeerTool("cjxl") + " " + Quote(c.Source) + " " + Quote(file) + " " + c.Args), 0);
        PeerImage want;
        ASSERT_TRUE(DjxlDecode(src.Dir, file, want, c.AsSrgb));

        TIEBitmap bitmap;
        TImageIO io(&bitmap);
        io.LoadImage(file);
        ASSERT_FALSE(io.AbortFlag);
        EXPECT_EQ(io.Params.FileType, ioJXL);
        EXPECT_EQ(io.Params.BitsPerSample, c.Bits);
        EXPECT_EQ(ComparePixels(bitmap, want.Width, want.Height, want.Rgb), "");
        EXPECT_EQ(bitmap.HasAlphaPlane(), c.Alpha);
        if (c.Alpha) {
            EXPECT_FALSE(AllOpaque(want.Alpha)) << "the fixture lost its alpha";
            EXPECT_EQ(CompareAlpha(bitmap, want.Alpha), "");
        }
        EXPECT_EQ(io.Params.IccProfile, c.KeepsProfile ? src.Profile : Bytes());

        // By content, under another format's extension.
        const std::string renamed = src.Dir.File(std::string(c.Name) + "-renamed.png");
        WriteFileBytes(renamed, ReadFileBytes(file));
        TIEBitmap again;
        ASSERT_TRUE(LoadRgb(renamed, again));
        EXPECT_EQ(ComparePixels(again, want.Width, want.Height, want.Rgb), "");

        // Header only: the same size, no pixels.
        TIEBitmap none;
        TImageIO header(&none);
        ASSERT_TRUE(header.ParamsFromFile(file));
        EXPECT_EQ(header.Params.Width, W);
        EXPECT_EQ(header.Params.Height, H);
        EXPECT_EQ(header.Params.SamplesPerPixel, (std::string(c.Name) == "gray" ? 1 : 3) + (c.Alpha ? 1 : 0));
        EXPECT_EQ(none.PixelFormat(), TIEPixelFormat::Empty);
    }
}

// A lossless 8-bit file from the encoder API: the colours described by a named encoding or by an
// ICC profile, with a black extra channel when one is given.
Bytes EncodeJxl(int width, int height, int colours, const Bytes& samples, const JxlColorEncoding* named,
    const Bytes& icc, const Bytes& black)
{
    JxlEncoder* e = JxlEncoderCreate(nullptr);
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = uint32_t(width);
    info.ysize = uint32_t(height);
    info.bits_per_sample = 8;
    info.num_color_channels = uint32_t(colours);
    info.num_extra_channels = black.empty() ? 0 : 1;
    info.uses_original_profile = JXL_TRUE;
    bool ok = JxlEncoderSetBasicInfo(e, &info) == JXL_ENC_SUCCESS;
    if (ok && !black.empty()) {
        JxlExtraChannelInfo extra;
        JxlEncoderInitExtraChannelInfo(JXL_CHANNEL_BLACK, &extra);
        extra.bits_per_sample = 8;
        ok = JxlEncoderSetExtraChannelInfo(e, 0, &extra) == JXL_ENC_SUCCESS;
    }
    ok = ok
        && (named ? JxlEncoderSetColorEncoding(e, named) : JxlEncoderSetICCProfile(e, icc.data(), icc.size()))
            == JXL_ENC_SUCCESS;
    JxlEncoderFrameSettings* settings = ok ? JxlEncoderFrameSettingsCreate(e, nullptr) : nullptr;
    ok = settings && JxlEncoderSetFrameLossless(settings, JXL_TRUE) == JXL_ENC_SUCCESS;
    const JxlPixelFormat format { uint32_t(colours), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0 };
    const JxlPixelFormat one { 1, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0 };
    ok = ok && JxlEncoderAddImageFrame(settings, &format, samples.data(), samples.size()) == JXL_ENC_SUCCESS
        && (black.empty()
            || JxlEncoderSetExtraChannelBuffer(settings, &one, black.data(), black.size(), 0) == JXL_ENC_SUCCESS);
    Bytes out;
    if (ok) {
        JxlEncoderCloseInput(e);
        JxlEncoderStatus status = JXL_ENC_NEED_MORE_OUTPUT;
        while (status == JXL_ENC_NEED_MORE_OUTPUT) {
            const size_t used = out.size();
            out.resize(used + 65536);
            uint8_t* next = out.data() + used;
            size_t room = 65536;
            status = JxlEncoderProcessOutput(e, &next, &room);
            out.resize(out.size() - room);
        }
        if (status != JXL_ENC_SUCCESS)
            out.clear();
    }
    JxlEncoderDestroy(e);
    return out;
}

Bytes SavedProfile(cmsHPROFILE profile)
{
    cmsUInt32Number size = 0;
    Bytes icc;
    if (profile && cmsSaveProfileToMem(profile, nullptr, &size) && size > 0) {
        icc.resize(size);
        cmsSaveProfileToMem(profile, icc.data(), &size);
    }
    cmsCloseProfile(profile);
    return icc;
}

// A plain CMYK printer profile: each ink takes away its share of light, black from all three.
cmsHTRANSFORM SrgbToLab = nullptr;
int SampleInks(const cmsUInt16Number in[], cmsUInt16Number out[], void*)
{
    const double black = in[3] / 65535.0;
    double rgb[3];
    for (int i = 0; i < 3; ++i)
        rgb[i] = (1 - in[i] / 65535.0) * (1 - black);
    cmsCIELab lab;
    cmsDoTransform(SrgbToLab, rgb, &lab, 1);
    cmsFloat2LabEncoded(out, &lab);
    return 1;
}

Bytes CmykProfile()
{
    cmsHPROFILE srgb = cmsCreate_sRGBProfile(), lab = cmsCreateLab4Profile(nullptr);
    SrgbToLab = cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
    cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(p, 4.3);
    cmsSetDeviceClass(p, cmsSigOutputClass);
    cmsSetColorSpace(p, cmsSigCmykData);
    cmsSetPCS(p, cmsSigLabData);
    cmsPipeline* toLab = cmsPipelineAlloc(nullptr, 4, 3);
    cmsStage* grid = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
    cmsStageSampleCLut16bit(grid, SampleInks, nullptr, 0);
    cmsPipelineInsertStage(toLab, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
    cmsPipelineInsertStage(toLab, cmsAT_END, grid);
    cmsPipelineInsertStage(toLab, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsWriteTag(p, cmsSigAToB0Tag, toLab);
    cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsMLU* name = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(name, "en", "US", "Pixmill test CMYK");
    cmsWriteTag(p, cmsSigProfileDescriptionTag, name);
    cmsMLUfree(name);
    cmsPipelineFree(toLab);
    cmsDeleteTransform(SrgbToLab);
    cmsCloseProfile(srgb);
    cmsCloseProfile(lab);
    return SavedProfile(p);
}

// The largest difference of any channel between the bitmap and RGB bytes of the same size.
int MaxDifference(TIEBitmap& bitmap, const Bytes& rgb)
{
    int worst = 0;
    for (int32_t y = 0; y < bitmap.Height(); ++y) {
        const uint8_t* row = bitmap.RowPointer(y);
        for (int32_t x = 0; x < bitmap.Width(); ++x)
            for (int c = 0; c < 3; ++c)
                worst = std::max(
                    worst, std::abs(int(row[3 * x + 2 - c]) - int(rgb[(size_t(y) * bitmap.Width() + x) * 3 + c])));
    }
    return worst;
}

// Colours libjxl hands back only as coded: CMYK, whose black is an extra channel, and named spaces
// other than sRGB. djxl gives the samples and the profile; ImageMagick's colour engine turns them
// into sRGB, which is what we must show. The raw samples stand beside it to prove the fixture shows
// the fault.
TEST(JxlRead, ColoursLibjxlKeepsAsCodedComeAsSrgb)
{
    REQUIRE_PEERS("convert", "djxl");
    TempDir dir;
    const std::string srgbIcc = dir.File("srgb.icc");
    WriteFileBytes(srgbIcc, SavedProfile(cmsCreate_sRGBProfile()));
    const std::string toSrgb = " -intent Perceptual -profile " + Quote(srgbIcc) + " ";
    const std::string cmykIcc = dir.File("cmyk.icc");
    WriteFileBytes(cmykIcc, CmykProfile());

    auto samples = [](int channels, int salt) {
        Bytes b(size_t(W) * H * channels);
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = uint8_t((i % (W * channels)) * 5 + (i / (W * channels)) * (3 + salt) + salt * 40);
        return b;
    };
    JxlColorEncoding bt709;
    JxlColorEncodingSetToSRGB(&bt709, JXL_FALSE);
    bt709.transfer_function = JXL_TRANSFER_FUNCTION_709;
    JxlColorEncoding greyLinear;
    JxlColorEncodingSetToLinearSRGB(&greyLinear, JXL_TRUE);
    struct Case {
        const char* Name;
        int Colours;
        const JxlColorEncoding* Named;
        Bytes Black;
        // djxl's output to the sRGB a viewer shows
        std::string Judge;
    } cases[] = {
        // djxl writes the CMY samples and the black apart; 0 is full ink in both.
        { "cmyk", 3, nullptr, samples(1, 3),
            "convert %d/out-ec0.ppm -separate %d/out-ec1.pgm -negate -set colorspace CMYK -combine -intent Perceptual "
            "-profile " + Quote(cmykIcc) + toSrgb },
        { "bt709", 3, &bt709, {}, "convert %d/out.png" + toSrgb },
        { "linear-grey", 1, &greyLinear, {}, "convert %d/out.png" + toSrgb },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Bytes raw = samples(c.Colours, 0);
        const Bytes file = EncodeJxl(W, H, c.Colours, raw, c.Named, ReadFileBytes(cmykIcc), c.Black);
        ASSERT_FALSE(file.empty());
        const std::string path = dir.File(std::string(c.Name) + ".jxl");
        WriteFileBytes(path, file);
        const std::string outDir = dir.File(c.Name);
        ASSERT_EQ(test::Run("mkdir " + Quote(outDir)), 0);
        const std::string out = outDir + (c.Black.empty() ? "/out.png" : "/out.ppm");
        ASSERT_EQ(test::Run(PeerTool("djxl") + " " + Quote(path) + " " + Quote(out)), 0);
        std::string judge = c.Judge;
        for (size_t at; (at = judge.find("%d")) != std::string::npos;)
            judge.replace(at, 2, Quote(outDir));
        const std::string shown = dir.File(std::string(c.Name) + "-shown.png");
        ASSERT_EQ(test::Run(judge + " " + Quote(shown)), 0);
        int w = 0, h = 0;
        Bytes want;
        ASSERT_TRUE(MagickRgb(shown, w, h, want));
        ASSERT_EQ(w, W);
        ASSERT_EQ(h, H);

        TIEBitmap bitmap;
        TImageIO io(&bitmap);
        io.LoadImage(path);
        ASSERT_FALSE(io.AbortFlag) << io.Status.Reason;
        EXPECT_LE(MaxDifference(bitmap, want), 2);
        EXPECT_TRUE(io.Params.IccProfile.empty()) << "the pixels are sRGB now";
        Bytes asCoded(size_t(W) * H * 3);
        for (size_t i = 0; i < asCoded.size(); ++i)
            asCoded[i] = raw[c.Colours == 3 ? i : i / 3];
        EXPECT_GT(MaxDifference(bitmap, asCoded), 10) << "the fixture does not show the fault";
    }
}

// A JPEG whose EXIF says "turn 90 degrees", recompressed by cjxl: the code stream keeps the orientation
// and the container the EXIF block. The pixels come as stored; turning them upright once gives what
// djxl shows, and a file written from there says orientation 1 in the code stream and in EXIF.
TEST(JxlRead, OrientationTurnsOnceAndExifIsKept)
{
    REQUIRE_PEERS("convert", "cjxl", "djxl", "exiftool");
    PeerSources src(W, H, "Pixmill JXL test RGB");
    const std::string jpg = src.Dir.File("o6.jpg"), jxl = src.Dir.File("o6.jxl");
    WriteOrientedJpeg(jpg, W, H, 6);
    ASSERT_EQ(test::Run(PeerTool("exiftool") + " -q -overwrite_original -Artist=tester " + Quote(jpg)), 0);
    ASSERT_EQ(test::Run(PeerTool("cjxl") + " " + Quote(jpg) + " " + Quote(jxl)), 0);
    PeerImage shown;
    ASSERT_TRUE(DjxlDecode(src.Dir, jxl, shown));
    ASSERT_EQ(shown.Width, H) << "djxl did not turn the fixture";

    TIEBitmap bitmap;
    TImageIO io(&bitmap);
    io.LoadImage(jxl);
    ASSERT_FALSE(io.AbortFlag);
    EXPECT_EQ(bitmap.Width(), W);
    EXPECT_EQ(io.Params.Orientation(), 6);
    EXPECT_TRUE(io.Params.Exif.HasData);
    EXPECT_EQ(io.Params.Exif.Artist, "tester");
    ASSERT_TRUE(IEUprightByOrientation(bitmap, io.Params));
    EXPECT_EQ(ComparePixels(bitmap, shown.Width, shown.Height, shown.Rgb), "");

    const std::string out = src.Dir.File("upright.jxl");
    io.SaveToFile(ioJXL, out);
    ASSERT_FALSE(io.AbortFlag);
    PeerImage back;
    ASSERT_TRUE(DjxlDecode(src.Dir, out, back));
    EXPECT_EQ(back.Width, H); // not turned a second time
    EXPECT_EQ(ExiftoolValues(out, "-Orientation# -Artist"), "1\ntester\n");
}

TEST(JxlWrite, DjxlReadsWhatWeWrite)
{
    REQUIRE_PEERS("djxl", "exiftool");
    TempDir dir;
    const Bytes profile = MakeIccProfile("Pixmill JXL out");
    struct Case {
        const char* Name;
        bool Lossless;
        int Quality;
        double Distance;
        bool Transparent; // an alpha plane with transparency; otherwise an all-opaque plane
        bool Exact;
    } cases[] = {
        { "lossless", true, -1, 1.0, false, true },
        { "lossless-alpha", true, -1, 1.0, true, true },
        { "distance-0-is-lossless", false, -1, 0.0, false, true },
        { "quality-100-is-lossless", false, 100, 1.0, false, true },
        { "quality-90", false, 90, 1.0, true, false },
        { "quality-0", false, 0, 1.0, false, false }, // cjxl's mapping gives a distance beyond the encoder's 25
        { "distance-3", false, -1, 3.0, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TIEBitmap image;
        MakeTestImage(image, W, H);
        TIEBitmap& alpha = image.AlphaPlane();
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                alpha.RowPointer(y)[x] = c.Transparent ? uint8_t(x * 6) : 255;
        alpha.AllMax = !c.Transparent;
        TImageIO io(&image);
        io.Params.JxlLossless = c.Lossless;
        io.Params.JxlQuality = c.Quality;
        io.Params.JxlDistance = c.Distance;
        io.Params.JxlEffort = 3;
        io.Params.IccProfile = profile;
        io.Params.Exif.HasData = true;
        io.Params.Exif.Artist = "writer";
        io.Params.Exif.Orientation = 6; // the pixels were turned: the parameters say 1
        const std::string file = dir.File(std::string(c.Name) + ".jxl");
        io.SaveToFile(ioJXL, file);
        ASSERT_FALSE(io.AbortFlag);

        // Lossy files code colours in XYB and read back as sRGB; lossless ones keep the profile.
        PeerImage got;
        ASSERT_TRUE(DjxlDecode(dir, file, got, !c.Exact));
        ASSERT_EQ(got.Width, W);
        ASSERT_EQ(got.Height, H);
        EXPECT_EQ(AllOpaque(got.Alpha), !c.Transparent);
        if (c.Exact) {
            EXPECT_EQ(ComparePixels(image, W, H, got.Rgb), "");
            if (c.Transparent) {
                EXPECT_EQ(CompareAlpha(image, got.Alpha), "");
            }
        }
        EXPECT_EQ(ExiftoolValues(file, "-Orientation# -Artist"), "1\nwriter\n");
        // Lossy files with a profile are coded in its space, so djxl hands the profile back too.
        TIEBitmap png;
        TImageIO peerPng(&png);
        peerPng.LoadImage(dir.File("djxl-out.png"));
        EXPECT_EQ(peerPng.Params.IccProfile, profile);

        // Our reader agrees with djxl on our own files.
        TIEBitmap back;
        TImageIO r(&back);
        r.LoadImage(file);
        ASSERT_FALSE(r.AbortFlag);
        EXPECT_EQ(ComparePixels(back, W, H, got.Rgb), "");
        EXPECT_EQ(r.Params.IccProfile, profile);
    }
}

TEST(JxlWrite, FullDiskAborts)
{
    TIEBitmap image;
    MakeTestImage(image, W, H);
    TIOParamsVals params;
    TShortWriteStream out(100);
    EXPECT_TRUE(RunCodec(out, [&](TIEStream& s, TProgressRec& p) { JXLWriteFunction(s, image, params, p); }));
}

// A code stream header: the signature, then the size fields, least significant bit first.
Bytes CodestreamHeader(uint32_t width, uint32_t height)
{
    Bytes out { 0xFF, 0x0A };
    uint64_t acc = 0;
    int n = 0;
    auto put = [&](uint64_t v, int bits) {
        acc |= v << n;
        n += bits;
        while (n >= 8) {
            out.push_back(uint8_t(acc));
            acc >>= 8;
            n -= 8;
        }
    };
    put(0, 1); // not a multiple-of-8 size
    put(3, 2), put(height - 1, 30); // height in the 30-bit form
    put(0, 3); // no fixed aspect ratio: the width follows
    put(3, 2), put(width - 1, 30);
    put(1, 1); // all image metadata at its defaults
    put(0, 8);
    return out;
}

TEST(JxlRead, DeclaredSizesAreCheckedBeforeAllocation)
{
    struct Case {
        const char* Name;
        uint32_t Width, Height;
        bool Refused;
    } cases[] = {
        { "small", 200, 100, false },
        { "beyond any buffer", 100000, 100000, true },
        { "too large for the data present", 20000, 20000, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Bytes file = CodestreamHeader(c.Width, c.Height);
        TIOParamsVals params;
        TIEBitmap bitmap;
        const bool aborted
            = ReadFromBytes(file, [&](TIEStream& s, TProgressRec& p) { JXLReadFunction(s, bitmap, params, p, true); });
        EXPECT_EQ(aborted, c.Refused);
        if (!c.Refused) {
            EXPECT_EQ(params.Width, int32_t(c.Width));
        }
        TIEBitmap full;
        // The header alone has no pixels to give: the full read fails either way, but allocates
        // nothing for a refused size.
        EXPECT_TRUE(
            ReadFromBytes(file, [&](TIEStream& s, TProgressRec& p) { JXLReadFunction(s, full, params, p, false); }));
        if (c.Refused) {
            EXPECT_EQ(full.PixelFormat(), TIEPixelFormat::Empty);
        }
    }
}

TEST(JxlRead, TruncatedFilesAbort)
{
    REQUIRE_PEERS("convert", "cjxl");
    PeerSources src(W, H, "Pixmill JXL test RGB");
    for (const char* args : { "-d 1 --container=0", "-d 0 --container=1" }) {
        SCOPED_TRACE(args);
        const std::string file = src.Dir.File("cut.jxl");
        ASSERT_EQ(test::Run(PeerTool("cjxl") + " " + Quote(src.Alpha) + " " + Quote(file) + " " + args), 0);
        const Bytes bytes = ReadFileBytes(file);
        ExpectCutsAbort(bytes, bytes.size(), [](const Bytes& cut) {
            const TIEStatus status = test::LoadStatus(ioJXL, cut);
            EXPECT_NE(status.Reason, "cannot read the image data") << "cut at " << cut.size();
            return !status.Ok();
        });
    }
}

TEST(JxlRead, FailuresSayWhy)
{
    TIEBitmap image;
    MakeTestImage(image, W, H);
    TIOParamsVals params;
    bool aborted = false;
    const Bytes file
        = WriteToBytes(aborted, [&](TIEStream& s, TProgressRec& p) { JXLWriteFunction(s, image, params, p); });
    ASSERT_FALSE(aborted);
    const std::vector<test::TFailureCase> cases = {
        { "one byte of a signature", { 0xFF }, TIEFailure::Truncated, "signature" },
        { "a PNG signature", { 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A }, TIEFailure::NotThisFormat, "signature" },
        { "cut in half", Bytes(file.begin(), file.begin() + long(file.size() / 2)), TIEFailure::Truncated,
            "libjxl" },
        { "a header declaring 100000 x 100000", CodestreamHeader(100000, 100000), TIEFailure::TooLarge,
            "100000 x 100000" },
    };
    test::ExpectFailures(ioJXL, cases);
}

TEST(JxlDetect, SignaturesPickTheReader)
{
    struct Case {
        const char* Name;
        Bytes Head;
        int32_t Type;
    } cases[] = {
        { "code stream", { 0xFF, 0x0A, 0xFA, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, ioJXL },
        { "container", { 0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A, 0, 0, 0, 0x14 }, ioJXL },
        { "container with a damaged signature", { 0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0B, 0, 0, 0, 0 },
            ioUnknown },
    };
    for (const Case& c : cases) {
        TIEMemoryStream stream(c.Head.data(), int64_t(c.Head.size()));
        EXPECT_EQ(TImageIO::DetectStreamType(stream), c.Type) << c.Name;
        EXPECT_EQ(stream.Position(), 0) << c.Name;
    }
}

} // namespace
