// Colour management: pixels that carry a profile become sRGB when the run is asked to, CMYK through
// its own profile or the standard CMYK one; everything else keeps its pixels and its profile.

#include <gtest/gtest.h>

#include <lcms2.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "engine/conversionrun.h"
#include "imaging/core/iestream.h"
#include "imaging/io/imageio.h"
#include "imaging/proc/colormanage.h"
#include "support/testsupport.h"

using namespace pixmill;
namespace fs = std::filesystem;

namespace {

const std::string Colord = "/usr/share/color/icc/colord/";
const std::string Ghostscript = "/usr/share/color/icc/ghostscript/";
constexpr int PngIndex = 12;

std::vector<uint8_t> SaveProfile(cmsHPROFILE p, const char* description)
{
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(mlu, "en", "US", description);
    cmsWriteTag(p, cmsSigProfileDescriptionTag, mlu);
    cmsMLUfree(mlu);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(p, nullptr, &size);
    std::vector<uint8_t> bytes(size);
    cmsSaveProfileToMem(p, bytes.data(), &size);
    cmsCloseProfile(p);
    return bytes;
}

// Display P3 as phones tag their photos: DCI-P3 primaries, D65 white, the sRGB tone curve.
std::vector<uint8_t> DisplayP3()
{
    const cmsFloat64Number srgbCurve[5] = { 2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045 };
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgbCurve);
    cmsToneCurve* curves[3] = { curve, curve, curve };
    const cmsCIExyY white = { 0.3127, 0.3290, 1 };
    const cmsCIExyYTRIPLE primaries = { { 0.680, 0.320, 1 }, { 0.265, 0.690, 1 }, { 0.150, 0.060, 1 } };
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    return SaveProfile(p, "Display P3");
}

// Gray whose samples are linear light: 128 is half the light, which sRGB codes as 188.
std::vector<uint8_t> LinearGray()
{
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), linear);
    cmsFreeToneCurve(linear);
    return SaveProfile(p, "Linear gray");
}

struct TPngResult {
    TFileResult File;
    TIEBitmap Pixels;
    std::vector<uint8_t> Profile; // what the new file carries
};

// Converts source to a PNG in its own folder under dir, with or without the conversion to sRGB.
void ConvertToPng(const std::string& source, const test::TempDir& dir, bool toSrgb, TPngResult& out)
{
    static int runs = 0;
    const std::string folder = dir.File("run" + std::to_string(++runs));
    fs::create_directories(folder);
    TConversionJob job;
    job.FormatIndex = PngIndex;
    job.ColorMode = TColorMode::TrueColor;
    job.OutputFolder = folder;
    job.ToSrgb = toSrgb;
    TConversionRun run(job, { source });
    while (run.Tick()) {
    }
    ASSERT_EQ(run.Results().size(), 1u);
    out.File = run.Results()[0];
    ASSERT_EQ(out.File.Result, TFileResult::Outcome::Converted) << out.File.Reason;
    TIEFileStream stream;
    ASSERT_TRUE(stream.Open(out.File.Target, TIEFileStream::Mode::Read));
    TImageIO io(&out.Pixels);
    io.LoadFromStreamAuto(stream);
    ASSERT_FALSE(io.AbortFlag) << out.File.Target;
    out.Profile = io.Params.IccProfile;
    out.Pixels.SetPixelFormat(TIEPixelFormat::Rgb24);
}

// ImageMagick's PNG of a file turned into sRGB: args says how (profiles to assign and convert to).
void MagickReference(const std::string& source, const std::string& args, const std::string& png, TIEBitmap& out)
{
    ASSERT_EQ(test::Run(test::PeerTool("convert") + " " + test::Quote(source) + " " + args + " " + test::Quote(png)), 0);
    ASSERT_TRUE(test::LoadRgb(png, out));
}

} // namespace

// Profiled sources (wide-gamut RGB, gray, CMYK with a profile of its own) and CMYK without one come
// out as ImageMagick converts them with the same profiles, and carry no profile. Each fixture is far
// from its reference as stored, so a conversion left out cannot pass.
TEST(ColourManagement, ConvertedAsImageMagickConvertsThem)
{
    REQUIRE_PEERS("convert");
    for (const std::string& f : { Colord + "AdobeRGB1998.icc", Colord + "ProPhotoRGB.icc", Colord + "sRGB.icc",
             Ghostscript + "default_cmyk.icc", Ghostscript + "ps_cmyk.icc" })
        ASSERT_TRUE(fs::exists(f)) << f << " is missing: bash scripts/setup.sh installs colord-data and libgs-common";
    test::TempDir dir;
    const std::string p3 = dir.File("p3.icc"), gray = dir.File("gray.icc"), ppm = dir.File("photo.ppm");
    test::WriteFileBytes(p3, DisplayP3());
    test::WriteFileBytes(gray, LinearGray());
    TIEBitmap picture;
    test::MakeTestImage(picture, 64, 48);
    test::WritePpm(picture, ppm);
    const std::string toSrgb = "-profile " + test::Quote(Colord + "sRGB.icc");
    const std::string standardCmyk = "-profile " + test::Quote(Ghostscript + "default_cmyk.icc") + " " + toSrgb;
    const struct {
        const char* what;
        const char* name;
        std::string make;      // ImageMagick arguments that make the source from the picture
        std::string reference; // and that turn the source into sRGB
        double minPsnr = 40;
    } cases[] = {
        { "Display P3 JPEG", "p3.jpg", "-quality 95 -profile " + test::Quote(p3), toSrgb },
        { "Adobe RGB JPEG", "adobe.jpg", "-quality 95 -profile " + test::Quote(Colord + "AdobeRGB1998.icc"), toSrgb },
        { "ProPhoto TIFF", "prophoto.tif", "-profile " + test::Quote(Colord + "ProPhotoRGB.icc"), toSrgb },
        { "Display P3 PNG", "p3.png", "-profile " + test::Quote(p3), toSrgb },
        { "gray JPEG with a linear gray profile", "gray.jpg", "-colorspace Gray -profile " + test::Quote(gray),
            toSrgb },
        { "CMYK JPEG without a profile", "cmyk.jpg", "-colorspace CMYK -quality 95", standardCmyk },
        { "CMYK TIFF without a profile", "cmyk.tif", "-colorspace CMYK", standardCmyk },
        // Another CMYK profile than the standard one, so that using the standard one instead shows.
        // Through this coarse profile ImageMagick and tificc themselves differ by 34 to 40 dB.
        { "CMYK JPEG with its own profile", "cmykp.jpg",
            toSrgb + " -profile " + test::Quote(Ghostscript + "ps_cmyk.icc") + " -quality 95", toSrgb, 38 },
        { "CMYK TIFF with its own profile", "cmykp.tif",
            toSrgb + " -profile " + test::Quote(Ghostscript + "ps_cmyk.icc"), toSrgb, 38 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string source = dir.File(c.name);
        ASSERT_EQ(test::Run(test::PeerTool("convert") + " " + test::Quote(ppm) + " " + c.make + " " + test::Quote(source)),
            0);
        TIEBitmap reference;
        MagickReference(source, c.reference, dir.File(std::string(c.name) + ".ref.png"), reference);
        TPngResult managed, plain;
        ConvertToPng(source, dir, true, managed);
        ConvertToPng(source, dir, false, plain);
        EXPECT_EQ(managed.File.Reason, "");
        EXPECT_TRUE(managed.Profile.empty());
        const double psnr = test::Psnr(managed.Pixels, reference);
        EXPECT_GE(psnr, c.minPsnr) << "the plain decode is at " << test::Psnr(plain.Pixels, reference) << " dB";
        EXPECT_LT(test::Psnr(plain.Pixels, reference), 35) << "the fixture does not tell the conversion apart";
        std::cout << "[ PSNR     ] " << c.what << ": " << psnr << " dB\n";
    }
}

// Off by default, and where there is nothing to convert the file is what it was without the flag:
// same pixels, same profile.
TEST(ColourManagement, LeftAsTheyWereWhenNotAskedOrNothingToDo)
{
    REQUIRE_PEERS("convert");
    test::TempDir dir;
    const std::string ppm = dir.File("photo.ppm"), p3 = dir.File("p3.icc");
    const std::vector<uint8_t> p3Bytes = DisplayP3();
    test::WriteFileBytes(p3, p3Bytes);
    TIEBitmap picture;
    test::MakeTestImage(picture, 40, 30, 7);
    test::WritePpm(picture, ppm);
    const std::string convert = test::PeerTool("convert");
    const std::string p3Jpg = dir.File("p3.jpg"), bare = dir.File("bare.jpg"), srgb = dir.File("srgb.jpg");
    ASSERT_EQ(test::Run(convert + " " + test::Quote(ppm) + " -profile " + test::Quote(p3) + " " + test::Quote(p3Jpg)), 0);
    ASSERT_EQ(test::Run(convert + " " + test::Quote(ppm) + " " + test::Quote(bare)), 0);
    ASSERT_EQ(test::Run(convert + " " + test::Quote(ppm) + " -profile " + test::Quote(Colord + "sRGB.icc") + " "
                  + test::Quote(srgb)),
        0);

    TConversionJob job;
    EXPECT_FALSE(job.ToSrgb);

    // Not asked: the profile goes with the unchanged pixels.
    TPngResult off;
    ConvertToPng(p3Jpg, dir, false, off);
    TIEBitmap decoded;
    ASSERT_TRUE(test::LoadRgb(p3Jpg, decoded));
    EXPECT_EQ(test::ComparePixels(off.Pixels, decoded), "");
    EXPECT_EQ(off.Profile, p3Bytes);

    const struct {
        const char* what;
        std::string source;
    } cases[] = {
        { "no profile", bare },
        { "an sRGB profile", srgb },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TPngResult on, without;
        ConvertToPng(c.source, dir, true, on);
        ConvertToPng(c.source, dir, false, without);
        EXPECT_EQ(on.File.Reason, "");
        EXPECT_EQ(test::ReadFileBytes(on.File.Target), test::ReadFileBytes(without.File.Target));
    }
}

// Pixels of every layout a reader delivers, with the profiles that describe them or do not.
TEST(ColourManagement, EveryPixelLayout)
{
    const std::vector<uint8_t> p3 = DisplayP3(), gray = LinearGray();
    const struct {
        const char* what;
        TIEPixelFormat format;
        const std::vector<uint8_t>* profile;
        uint8_t in, out; // a gray level, and what it becomes (in when left alone)
        bool converted;
    } cases[] = {
        { "Gray8, linear gray profile", TIEPixelFormat::Gray8, &gray, 128, 188, true },
        { "gray decoded as Rgb24, linear gray profile", TIEPixelFormat::Rgb24, &gray, 128, 188, true },
        { "gray palette, linear gray profile", TIEPixelFormat::Indexed8, &gray, 128, 188, true },
        // P3 shares sRGB's curve and white: its grays stay.
        { "Rgb24, Display P3", TIEPixelFormat::Rgb24, &p3, 128, 128, true },
        { "Gray8 with an RGB profile that cannot describe it", TIEPixelFormat::Gray8, &p3, 128, 128, false },
        { "Bw1 is left alone", TIEPixelFormat::Bw1, &gray, 255, 255, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TIEBitmap image;
        image.Allocate(4, 2, c.format);
        if (c.format == TIEPixelFormat::Indexed8)
            for (int i = 0; i < 256; ++i)
                image.SetPaletteEntry(i, { uint8_t(i), uint8_t(i), uint8_t(i) });
        const int bytes = c.format == TIEPixelFormat::Rgb24 ? 12 : c.format == TIEPixelFormat::Bw1 ? 1 : 4;
        for (int y = 0; y < 2; ++y)
            std::memset(image.RowPointer(y), c.in, size_t(bytes));
        std::vector<uint8_t> profile = *c.profile;
        const std::string why = ConvertToSrgb(image, profile);
        EXPECT_EQ(why.empty(), c.converted || c.format == TIEPixelFormat::Bw1) << why;
        EXPECT_EQ(profile.empty(), c.converted);
        image.SetPixelFormat(TIEPixelFormat::Rgb24);
        const TIERGB px = test::RgbAt(image, 3, 1);
        EXPECT_EQ(int(px.r), int(c.out));
        EXPECT_EQ(int(px.g), int(c.out));
        EXPECT_EQ(int(px.b), int(c.out));
    }
    // A saturated P3 colour gets sRGB's numbers for it, the same in a palette as in the rows.
    TIEBitmap rows, indexed;
    rows.Allocate(1, 1, TIEPixelFormat::Rgb24);
    indexed.Allocate(1, 1, TIEPixelFormat::Indexed8);
    const TIERGB orange = test::Rgb8(230, 140, 20);
    std::memcpy(rows.RowPointer(0), &orange, 3);
    indexed.SetPaletteEntry(0, orange);
    indexed.RowPointer(0)[0] = 0;
    std::vector<uint8_t> a = p3, b = p3;
    EXPECT_EQ(ConvertToSrgb(rows, a), "");
    EXPECT_EQ(ConvertToSrgb(indexed, b), "");
    indexed.SetPixelFormat(TIEPixelFormat::Rgb24);
    const TIERGB converted = test::RgbAt(rows, 0, 0);
    EXPECT_EQ(converted, test::RgbAt(indexed, 0, 0));
    EXPECT_GT(converted.r, orange.r) << "P3 orange is redder than sRGB's (255 at most)";
    EXPECT_LT(converted.b, orange.b);
}

// A damaged profile never crashes: each one either still converts, or leaves pixels and profile as
// they were and says why. Every byte of the header and tag table is spoilt in turn, and the profile
// is cut at many lengths.
TEST(ColourManagement, DamagedProfilesKeepThePixelsAndSayWhy)
{
    const std::vector<uint8_t> good = DisplayP3();
    std::vector<std::vector<uint8_t>> damaged;
    for (size_t i = 0; i < std::min<size_t>(good.size(), 400); ++i)
        for (const uint8_t value : { uint8_t(0xFF), uint8_t(0x00), uint8_t(0x80) }) {
            std::vector<uint8_t> p = good;
            p[i] = value;
            damaged.push_back(std::move(p));
        }
    for (size_t n = 0; n < good.size(); n += 7)
        damaged.emplace_back(good.begin(), good.begin() + long(n));
    TIEBitmap original;
    test::MakeTestImage(original, 8, 4);
    int refused = 0;
    for (const std::vector<uint8_t>& bad : damaged) {
        TIEBitmap image;
        image.AssignFrom(original);
        std::vector<uint8_t> profile = bad;
        const std::string why = ConvertToSrgb(image, profile);
        if (!why.empty()) {
            ++refused;
            ASSERT_EQ(profile, bad);
            ASSERT_EQ(test::ComparePixels(image, original), "");
        } else if (!profile.empty()) {
            ASSERT_EQ(test::ComparePixels(image, original), "") << "a kept profile must keep its pixels";
        }
        // The same bytes as a CMYK profile: refused with a reason, or usable.
        TCmykToSrgb cmyk(bad);
        ASSERT_TRUE(cmyk.Ready() != !cmyk.Problem().empty());
    }
    EXPECT_GT(refused, 0);
}

// A CMYK JPEG whose profile is broken is read as without the conversion, keeps the profile and says
// why; one without a profile on a machine without the standard one says which file is missing.
TEST(ColourManagement, CmykFallsBackToThePlainInversionAndSaysWhy)
{
    REQUIRE_PEERS("convert");
    test::TempDir dir;
    const std::string ppm = dir.File("photo.ppm");
    TIEBitmap picture;
    test::MakeTestImage(picture, 32, 24, 5);
    test::WritePpm(picture, ppm);
    const std::string bare = dir.File("cmyk.jpg"), broken = dir.File("broken.jpg");
    ASSERT_EQ(test::Run(test::PeerTool("convert") + " " + test::Quote(ppm) + " -colorspace CMYK " + test::Quote(bare)),
        0);
    // The standard profile with its tag count made absurd, put in as the file's own.
    std::vector<uint8_t> spoilt = test::ReadFileBytes(Ghostscript + "default_cmyk.icc");
    ASSERT_GT(spoilt.size(), 132u);
    spoilt[128] = spoilt[129] = 0xFF;
    {
        TIEBitmap cmyk;
        ASSERT_TRUE(test::LoadRgb(bare, cmyk));
        TImageIO io(&cmyk);
        io.Params.JpegColorSpace = 3; // CMYK
        io.Params.IccProfile = spoilt;
        io.SaveJpeg(broken);
        ASSERT_FALSE(io.AbortFlag);
    }
    TPngResult plainBroken;
    ConvertToPng(broken, dir, false, plainBroken);
    TPngResult managed;
    ConvertToPng(broken, dir, true, managed);
    EXPECT_NE(managed.File.Reason.find("colours not converted to sRGB"), std::string::npos) << managed.File.Reason;
    EXPECT_EQ(managed.File.ReasonCode, "colour_not_converted");
    EXPECT_EQ(test::ComparePixels(managed.Pixels, plainBroken.Pixels), "");

    const std::string missing = dir.File("nowhere/cmyk.icc");
    setenv("PIXMILL_CMYK_PROFILE", missing.c_str(), 1);
    TPngResult withoutStandard, plain;
    ConvertToPng(bare, dir, true, withoutStandard);
    unsetenv("PIXMILL_CMYK_PROFILE");
    ConvertToPng(bare, dir, false, plain);
    EXPECT_NE(withoutStandard.File.Reason.find("no standard CMYK profile: " + missing), std::string::npos)
        << withoutStandard.File.Reason;
    EXPECT_EQ(test::ComparePixels(withoutStandard.Pixels, plain.Pixels), "");
}

// pixmill-batch --to-srgb asks the run for it.
TEST(ColourManagement, BatchFlag)
{
    REQUIRE_PEERS("convert");
    test::TempDir dir;
    const std::string ppm = dir.File("photo.ppm"), p3 = dir.File("p3.icc"), jpg = dir.File("p3.jpg");
    test::WriteFileBytes(p3, DisplayP3());
    TIEBitmap picture;
    test::MakeTestImage(picture, 24, 16);
    test::WritePpm(picture, ppm);
    ASSERT_EQ(test::Run(test::PeerTool("convert") + " " + test::Quote(ppm) + " -profile " + test::Quote(p3) + " "
                  + test::Quote(jpg)),
        0);
    TPngResult expected;
    ConvertToPng(jpg, dir, true, expected);
    const std::string out = dir.File("batch");
    const std::string batch = std::string(PIXMILL_BIN_DIR) + "/pixmill-batch";
    ASSERT_EQ(test::Run(test::Quote(batch) + " --settings " + test::Quote(dir.File("settings.ini"))
                  + " --format png --to-srgb --output " + test::Quote(out) + " " + test::Quote(jpg)),
        0);
    EXPECT_EQ(test::ReadFileBytes(out + "/p3.png"), test::ReadFileBytes(expected.File.Target));
}
