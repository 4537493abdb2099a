// EXIF blocks: the fields exiftool writes, read from JPEG and TIFF files of both byte orders; our
// TIFF pages and APP1 payloads judged by exiftool and libtiff; hostile structures; and what a
// conversion run carries from a camera JPEG into its output.

#include "engine/conversionrun.h"
#include "imaging/codecs/exif.h"
#include "imaging/codecs/jpeg.h"
#include "imaging/codecs/tiffilt.h"
#include "imaging/codecs/tiflzw.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/io/imageio.h"
#include "imaging/core/ioparams.h"
#include "support/testsupport.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace pixmill;
using namespace pixmill::test;

namespace {

using Bytes = std::vector<uint8_t>;
using Block = TIEExifBlock;

// exiftool's reading of a file: "Group:Tag" -> value, numbers as with -n.
std::map<std::string, std::string> ExiftoolTags(const std::string& file)
{
    std::string out;
    // The exit status is not checked here; a failing run leaves the map empty, and Mismatches then
    // reports every expected tag as missing.
    Run(PeerTool("exiftool") + " -s -G1 -n " + Quote(file), &out);
    std::map<std::string, std::string> tags;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // A -s -G1 line reads "[Group]  Tag  : value"; the group ends at ']' and the value starts
        // after " : ".
        const size_t close = line.find(']'), colon = line.find(" : ");
        if (line.empty() || line[0] != '[' || close == std::string::npos || colon == std::string::npos)
            continue;
        // The padded tag name sits between the bracket and the separator and is trimmed on both
        // sides; "[ExifIFD] FNumber : 2.8" becomes "ExifIFD:FNumber" -> "2.8".
        std::string tag = line.substr(close + 1, colon - close - 1);
        tag.erase(0, tag.find_first_not_of(' '));
        tag.erase(tag.find_last_not_of(' ') + 1);
        tags[line.substr(1, close - 1) + ":" + tag] = line.substr(colon + 3);
    }
    return tags;
}

// Numbers agree to the precision a rational with a denominator of 10^6 keeps.
bool SameNumber(double a, double b)
{
    // The tolerance is absolute (1e-6) when |b| is below 1 and relative above; for b = 1000.5 it
    // is about 0.001.
    return std::fabs(a - b) <= 1e-6 * std::max(1.0, std::fabs(b));
}

// "[tag] differs" messages for expectations that do not hold; empty when all do.
std::string Mismatches(const std::map<std::string, std::string>& got, const std::map<std::string, std::string>& want)
{
    std::string report;
    for (const auto& [tag, value] : want) {
        const auto it = got.find(tag);
        if (it == got.end()) {
            report += tag + " missing; ";
            continue;
        }
        char* end = nullptr;
        const double expected = std::strtod(value.c_str(), &end);
        // A value is numeric only when strtod consumed all of it and it holds no space, so "0.3127
        // 0.329" and dates stop at the first space or colon and compare as text; the empty check
        // is needed because strtod leaves end on the terminator for "".
        const bool numeric = !value.empty() && *end == 0 && value.find(' ') == std::string::npos;
        if (numeric ? !SameNumber(std::strtod(it->second.c_str(), nullptr), expected) : it->second != value)
            report += tag + " is '" + it->second + "', not '" + value + "'; ";
    }
    return report;
}

// ---------------------------------------------------------------------------------------------
// The fields, as exiftool names them and as the block holds them

// A field of the block as a number; nullopt when the block says it was not recorded.
using TNumberGetter = std::function<std::optional<double>(const Block&)>;

template <auto Field> std::optional<double> Plain(const Block& e)
{
    // A stored 0 counts as not recorded, so fields where 0 is a real value use Flagged instead.
    const double v = e.*Field;
    return v != 0 ? std::optional<double>(v) : std::nullopt;
}

template <auto Field, auto Has> std::optional<double> Flagged(const Block& e)
{
    // The Has flag alone decides, so a recorded 0 comes back as a value.
    return e.*Has ? std::optional<double>(e.*Field) : std::nullopt;
}

// exiftool shows the APEX values converted: seconds and f-numbers.
std::optional<double> ApexSeconds(const Block& e)
{
    // Seconds are 2^-Tv: the block's 6.965784 gives about 0.008, i.e. 1/125.
    return e.HasShutterSpeedValue ? std::optional<double>(std::pow(2.0, -e.ShutterSpeedValue)) : std::nullopt;
}
template <auto Field, auto Has> std::optional<double> ApexAperture(const Block& e)
{
    // The f-number is sqrt(2)^Av: 2.970854 gives 2.8 and 1.695994 gives 1.8.
    return e.*Has ? std::optional<double>(std::pow(std::sqrt(2.0), e.*Field)) : std::nullopt;
}

struct TNumberField {
    const char* Tag; // exiftool's group and name
    const char* Value; // as exiftool writes it with -n
    // Reads the field from a block and applies the same conversion exiftool shows.
    TNumberGetter Get;
};

// Zeros stand where 0 is a real value that must survive (no flash, auto exposure ...).
const TNumberField NumberFields[] = {
    { "IFD0:XResolution", "300", Plain<&Block::XResolution> },
    { "IFD0:YResolution", "300", Plain<&Block::YResolution> },
    { "IFD0:ResolutionUnit", "2", [](const Block& e) { return std::optional<double>(e.ResolutionUnit); } },
    { "IFD0:Orientation", "6", Plain<&Block::Orientation> },
    { "IFD0:YCbCrPositioning", "2", Plain<&Block::YCbCrPositioning> },
    { "ExifIFD:ExposureTime", "0.008", Plain<&Block::ExposureTime> },
    { "ExifIFD:FNumber", "2.8", Plain<&Block::FNumber> },
    { "ExifIFD:ExposureProgram", "0", Flagged<&Block::ExposureProgram, &Block::HasExposureProgram> },
    { "ExifIFD:ISO", "400", Plain<&Block::ISOSpeedRatings> },
    { "ExifIFD:CompressedBitsPerPixel", "4", Plain<&Block::CompressedBitsPerPixel> },
    { "ExifIFD:ShutterSpeedValue", "0.008", ApexSeconds },
    { "ExifIFD:ApertureValue", "2.8", ApexAperture<&Block::ApertureValue, &Block::HasApertureValue> },
    { "ExifIFD:BrightnessValue", "0", Flagged<&Block::BrightnessValue, &Block::HasBrightnessValue> },
    { "ExifIFD:ExposureCompensation", "-0.333333", Flagged<&Block::ExposureBiasValue, &Block::HasExposureBiasValue> },
    { "ExifIFD:MaxApertureValue", "1.8", ApexAperture<&Block::MaxApertureValue, &Block::HasMaxApertureValue> },
    { "ExifIFD:SubjectDistance", "3.5", Flagged<&Block::SubjectDistance, &Block::HasSubjectDistance> },
    { "ExifIFD:MeteringMode", "5", Flagged<&Block::MeteringMode, &Block::HasMeteringMode> },
    { "ExifIFD:LightSource", "0", Flagged<&Block::LightSource, &Block::HasLightSource> },
    { "ExifIFD:Flash", "0", Flagged<&Block::Flash, &Block::HasFlash> },
    { "ExifIFD:FocalLength", "50", Plain<&Block::FocalLength> },
    { "ExifIFD:ColorSpace", "1", Plain<&Block::ColorSpace> },
    { "ExifIFD:ExifImageWidth", "640", Plain<&Block::PixelXDimension> },
    { "ExifIFD:ExifImageHeight", "480", Plain<&Block::PixelYDimension> },
    { "ExifIFD:FocalPlaneXResolution", "1000", Plain<&Block::FocalPlaneXResolution> },
    { "ExifIFD:FocalPlaneYResolution", "1000.5", Plain<&Block::FocalPlaneYResolution> },
    { "ExifIFD:FocalPlaneResolutionUnit", "3", Plain<&Block::FocalPlaneResolutionUnit> },
    { "ExifIFD:ExposureIndex", "400", Plain<&Block::ExposureIndex> },
    { "ExifIFD:SensingMethod", "2", Plain<&Block::SensingMethod> },
    { "ExifIFD:FileSource", "3", Plain<&Block::FileSource> },
    { "ExifIFD:SceneType", "1", Plain<&Block::SceneType> },
    { "ExifIFD:ExposureMode", "0", Flagged<&Block::ExposureMode, &Block::HasExposureMode> },
    { "ExifIFD:WhiteBalance", "0", Flagged<&Block::WhiteBalance, &Block::HasWhiteBalance> },
    { "ExifIFD:DigitalZoomRatio", "1.5", Flagged<&Block::DigitalZoomRatio, &Block::HasDigitalZoomRatio> },
    { "ExifIFD:FocalLengthIn35mmFormat", "75",
        Flagged<&Block::FocalLengthIn35mmFilm, &Block::HasFocalLengthIn35mmFilm> },
    { "ExifIFD:SceneCaptureType", "0", Flagged<&Block::SceneCaptureType, &Block::HasSceneCaptureType> },
};

struct TTextField {
    const char* Tag;
    const char* Value;
    // Pointer to the block's string member, compared directly with Value.
    std::string Block::*Field;
};

// These are what exiftool writes, so some differ from FullBlock, which serves the tests of our
// writer (ExifVersion 0231 here, 0232 there).
const TTextField TextFields[] = {
    { "IFD0:ImageDescription", "A test card", &Block::ImageDescription },
    { "IFD0:Make", "Tarnwick", &Block::Make },
    { "IFD0:Model", "TW-7 Mk II", &Block::Model },
    { "IFD0:Software", "Firmware 1.02", &Block::Software },
    { "IFD0:ModifyDate", "2021:03:04 05:06:09", &Block::DateTime },
    { "IFD0:Artist", "Ada Lovelace", &Block::Artist },
    { "IFD0:Copyright", "(c) 2021 Ada", &Block::Copyright },
    { "ExifIFD:ExifVersion", "0231", &Block::ExifVersion },
    { "ExifIFD:DateTimeOriginal", "2021:03:04 05:06:07", &Block::DateTimeOriginal },
    { "ExifIFD:CreateDate", "2021:03:04 05:06:08", &Block::DateTimeDigitized },
    { "ExifIFD:SubSecTime", "1", &Block::SubsecTime },
    { "ExifIFD:SubSecTimeOriginal", "42", &Block::SubsecTimeOriginal },
    { "ExifIFD:SubSecTimeDigitized", "043", &Block::SubsecTimeDigitized },
    { "ExifIFD:FlashpixVersion", "0100", &Block::FlashpixVersion },
    { "ExifIFD:RelatedSoundFile", "SND00001.WAV", &Block::RelatedSoundFile },
    { "ExifIFD:LensMake", "Optix", &Block::LensMake },
    { "ExifIFD:LensModel", "Optix 50mm F1.8", &Block::LensModel },
    // Not plain ASCII: exiftool stores it as UCS-2 in the file's byte order.
    { "ExifIFD:UserComment", "Grüße ☃ from the lab", &Block::UserComment },
};

std::string ExiftoolWriteArgs()
{
    // -q silences exiftool, -overwrite_original keeps no backup copy, and -n takes the values as
    // plain numbers.
    std::string args = " -q -overwrite_original -n";
    for (const auto& f : NumberFields)
        args += " " + Quote(std::string("-") + f.Tag + "=" + f.Value);
    for (const auto& f : TextFields)
        args += " " + Quote(std::string("-") + f.Tag + "=" + f.Value);
    // The two array fields are not in the tables, so they are added here and checked apart in
    // ExpectFieldsAsWritten.
    args += " " + Quote("-IFD0:WhitePoint=0.3127 0.329");
    args += " " + Quote("-IFD0:ReferenceBlackWhite=0 255 128 255 128 255");
    return args;
}

void ExpectFieldsAsWritten(const Block& e)
{
    for (const auto& f : NumberFields) {
        const std::optional<double> v = f.Get(e);
        // ASSERT leaves the helper at the first missing field, so later fields go unchecked in
        // that run.
        ASSERT_TRUE(v.has_value()) << f.Tag << " not recorded";
        EXPECT_TRUE(SameNumber(*v, std::strtod(f.Value, nullptr))) << f.Tag << " is " << *v;
    }
    for (const auto& f : TextFields)
        EXPECT_EQ(e.*f.Field, f.Value) << f.Tag;
    // exiftool picks the UNICODE code for the non-ASCII comment in TextFields.
    EXPECT_EQ(e.UserCommentCode, "UNICODE");
    EXPECT_TRUE(SameNumber(e.WhitePoint[0], 0.3127) && SameNumber(e.WhitePoint[1], 0.329));
    EXPECT_EQ(e.ReferenceBlackWhite, (std::array<double, 6> { 0, 255, 128, 255, 128, 255 }));
}

// A block with every field set, values exact in rationals of denominator 10^6.
Block FullBlock()
{
    // The APEX values are chosen so they convert back to 1/125 s, f/2.8 and f/1.8, matching the
    // exposure time and f-numbers.
    Block e;
    e.HasData = true;
    e.ResolutionUnit = 2;
    e.XResolution = e.YResolution = 300;
    e.Orientation = 6;
    e.Make = "Tarnwick";
    e.Model = "TW-7 Mk II";
    e.Software = "Firmware 1.02";
    e.DateTime = "2021:03:04 05:06:09";
    e.ImageDescription = "A test card";
    e.Artist = "Ada Lovelace";
    e.Copyright = "(c) 2021 Ada";
    e.WhitePoint = { 0.3127, 0.329 };
    e.PrimaryChromaticities = { 0.64, 0.33, 0.3, 0.6, 0.15, 0.06 };
    e.YCbCrCoefficients = { 0.299, 0.587, 0.114 };
    e.ReferenceBlackWhite = { 0, 255, 128, 255, 128, 255 };
    e.YCbCrPositioning = 2;
    e.ExposureTime = 0.008;
    e.FNumber = 2.8;
    e.ExposureProgram = 3, e.HasExposureProgram = true;
    e.ISOSpeedRatings = 400;
    e.ExifVersion = "0232";
    e.DateTimeOriginal = "2021:03:04 05:06:07";
    e.DateTimeDigitized = "2021:03:04 05:06:08";
    e.CompressedBitsPerPixel = 4;
    e.ShutterSpeedValue = 6.965784, e.HasShutterSpeedValue = true;
    e.ApertureValue = 2.970854, e.HasApertureValue = true;
    e.BrightnessValue = -1.25, e.HasBrightnessValue = true;
    e.ExposureBiasValue = -0.333333, e.HasExposureBiasValue = true;
    e.MaxApertureValue = 1.695994, e.HasMaxApertureValue = true;
    e.SubjectDistance = 3.5, e.HasSubjectDistance = true;
    e.MeteringMode = 5, e.HasMeteringMode = true;
    e.LightSource = 0, e.HasLightSource = true;
    e.Flash = 0, e.HasFlash = true;
    e.FocalLength = 50;
    e.SubsecTime = "1";
    e.SubsecTimeOriginal = "42";
    e.SubsecTimeDigitized = "043";
    e.UserCommentCode = "ASCII";
    e.UserComment = "made on the bench";
    e.FlashpixVersion = "0100";
    e.ColorSpace = 1;
    e.PixelXDimension = 640, e.PixelYDimension = 480;
    e.RelatedSoundFile = "SND00001.WAV";
    e.FocalPlaneXResolution = 1000, e.FocalPlaneYResolution = 1000.5;
    e.FocalPlaneResolutionUnit = 3;
    e.ExposureIndex = 400;
    e.SensingMethod = 2;
    e.FileSource = 3;
    e.SceneType = 1;
    e.ExposureMode = 0, e.HasExposureMode = true;
    // WhiteBalance is 1 here, unlike the 0 exiftool writes, so the writer tests see a non-zero
    // flagged value.
    e.WhiteBalance = 1, e.HasWhiteBalance = true;
    e.DigitalZoomRatio = 1.5, e.HasDigitalZoomRatio = true;
    e.FocalLengthIn35mmFilm = 75, e.HasFocalLengthIn35mmFilm = true;
    e.SceneCaptureType = 0, e.HasSceneCaptureType = true;
    e.LensMake = "Optix";
    e.LensModel = "Optix 50mm F1.8";
    return e;
}

// What exiftool must read from FullBlock(), with -n.
std::map<std::string, std::string> FullBlockAsExiftoolSeesIt()
{
    // ExifImageWidth/Height, CompressedBitsPerPixel, YCbCrPositioning, YCbCrCoefficients and
    // ReferenceBlackWhite are left out: a TIFF page and an APP1 marker write them differently, and
    // each case adds its own.
    return {
        { "IFD0:Make", "Tarnwick" },
        { "IFD0:Model", "TW-7 Mk II" },
        { "IFD0:Software", "Firmware 1.02" },
        { "IFD0:ModifyDate", "2021:03:04 05:06:09" },
        { "IFD0:ImageDescription", "A test card" },
        { "IFD0:Artist", "Ada Lovelace" },
        { "IFD0:Copyright", "(c) 2021 Ada" },
        { "IFD0:XResolution", "300" },
        { "IFD0:ResolutionUnit", "2" },
        { "IFD0:Orientation", "6" },
        { "IFD0:WhitePoint", "0.3127 0.329" },
        { "IFD0:PrimaryChromaticities", "0.64 0.33 0.3 0.6 0.15 0.06" },
        { "ExifIFD:ExposureTime", "0.008" },
        { "ExifIFD:FNumber", "2.8" },
        { "ExifIFD:ExposureProgram", "3" },
        { "ExifIFD:ISO", "400" },
        { "ExifIFD:ExifVersion", "0232" },
        { "ExifIFD:DateTimeOriginal", "2021:03:04 05:06:07" },
        { "ExifIFD:CreateDate", "2021:03:04 05:06:08" },
        { "ExifIFD:ShutterSpeedValue", "0.008" },
        { "ExifIFD:ApertureValue", "2.8" },
        { "ExifIFD:BrightnessValue", "-1.25" },
        { "ExifIFD:ExposureCompensation", "-0.333333" },
        { "ExifIFD:MaxApertureValue", "1.8" },
        { "ExifIFD:SubjectDistance", "3.5" },
        { "ExifIFD:MeteringMode", "5" },
        { "ExifIFD:LightSource", "0" },
        { "ExifIFD:Flash", "0" },
        { "ExifIFD:FocalLength", "50" },
        { "ExifIFD:SubSecTime", "1" },
        { "ExifIFD:SubSecTimeOriginal", "42" },
        { "ExifIFD:SubSecTimeDigitized", "043" },
        { "ExifIFD:UserComment", "made on the bench" },
        { "ExifIFD:FlashpixVersion", "0100" },
        { "ExifIFD:ColorSpace", "1" },
        { "ExifIFD:RelatedSoundFile", "SND00001.WAV" },
        { "ExifIFD:FocalPlaneXResolution", "1000" },
        { "ExifIFD:FocalPlaneYResolution", "1000.5" },
        { "ExifIFD:FocalPlaneResolutionUnit", "3" },
        { "ExifIFD:ExposureIndex", "400" },
        { "ExifIFD:SensingMethod", "2" },
        { "ExifIFD:FileSource", "3" },
        { "ExifIFD:SceneType", "1" },
        { "ExifIFD:ExposureMode", "0" },
        { "ExifIFD:WhiteBalance", "1" },
        { "ExifIFD:DigitalZoomRatio", "1.5" },
        { "ExifIFD:FocalLengthIn35mmFormat", "75" },
        { "ExifIFD:SceneCaptureType", "0" },
        { "ExifIFD:LensMake", "Optix" },
        { "ExifIFD:LensModel", "Optix 50mm F1.8" },
    };
}

void SetBlock(TIOParamsVals& p, const Block& e)
{
    // The block is copied first so the setter calls after it carry the values it already holds;
    // 300 dpi converts to int32_t exactly.
    p.Exif = e;
    // The setters keep the block in step; set them to what it holds.
    p.SetDpiX(int32_t(e.XResolution));
    p.SetDpiY(int32_t(e.YResolution));
    p.SetOrientation(e.Orientation);
}

Bytes App1(const Block& e)
{
    // The TIFF structure in this payload starts 6 bytes in, as the hostile tests pass base 6.
    return ExifApp1Payload(e);
}

// ---------------------------------------------------------------------------------------------
// exiftool as the writer

TEST(ExifRead, EveryFieldAsExiftoolWroteIt)
{
    REQUIRE_PEERS("exiftool", "convert");
    // The three carriers cover a JPEG, an uncompressed little-endian TIFF and an LZW big-endian
    // TIFF, so both byte orders and both containers are read.
    const struct {
        const char* name;
        const char* convertArgs; // the carrier ImageMagick writes before exiftool adds the block
    } carriers[] = {
        { "a.jpg", "" }, // exiftool gives a new JPEG block Motorola order
        { "ii.tif", "-depth 8 -compress none -define tiff:endian=lsb" },
        { "mm.tif", "-depth 8 -compress lzw -define tiff:endian=msb" },
    };
    TempDir dir;
    for (const auto& c : carriers) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.File(c.name);
        // A 24x16 gradient; the width is checked after loading to show the pixels came through as
        // well as the block.
        ASSERT_EQ(
            test::Run(PeerTool("convert") + " -size 24x16 gradient:red-blue " + c.convertArgs + " " + Quote(file)), 0);
        std::string out;
        // exiftool's output is kept for the failure message.
        ASSERT_EQ(test::Run(PeerTool("exiftool") + ExiftoolWriteArgs() + " " + Quote(file), &out), 0) << out;
        TIEBitmap bitmap;
        TImageIO io(&bitmap);
        io.LoadImage(file);
        ASSERT_FALSE(io.AbortFlag);
        EXPECT_EQ(bitmap.Width(), 24);
        EXPECT_TRUE(io.Params.Exif.HasData);
        ExpectFieldsAsWritten(io.Params.Exif);
    }
}

// ---------------------------------------------------------------------------------------------
// exiftool and libtiff as the judges of what we write

TEST(ExifWrite, TiffPageAndApp1ReadByExiftool)
{
    REQUIRE_PEERS("exiftool", "tiffinfo");
    TempDir dir;
    const Block full = FullBlock();
    TIEBitmap image;
    MakeTestImage(image, 20, 10);

    // A TIFF page: the dimensions are the page's, the JPEG coding fields stay out.
    {
        const std::string file = dir.File("page.tif");
        TImageIO io(&image);
        SetBlock(io.Params, full);
        io.SaveTiff(file);
        ASSERT_FALSE(io.AbortFlag);
        // The page's own 20x10 size replaces the block's 640x480 in the expected dimensions.
        auto want = FullBlockAsExiftoolSeesIt();
        want["ExifIFD:ExifImageWidth"] = "20";
        want["ExifIFD:ExifImageHeight"] = "10";
        const auto got = ExiftoolTags(file);
        EXPECT_EQ(Mismatches(got, want), "");
        // These three fields describe JPEG coding and must not appear on a TIFF page.
        EXPECT_EQ(got.count("ExifIFD:CompressedBitsPerPixel"), 0u);
        EXPECT_EQ(got.count("IFD0:YCbCrPositioning"), 0u);
        EXPECT_EQ(got.count("IFD0:ReferenceBlackWhite"), 0u);
        std::string info;
        EXPECT_EQ(test::Run(PeerTool("tiffinfo") + " " + Quote(file), &info), 0) << info;
        // "rror" and "arning" match "Error"/"error" and "Warning"/"warning" alike.
        EXPECT_EQ(info.find("rror"), std::string::npos) << info;
        EXPECT_EQ(info.find("arning"), std::string::npos) << info;

        // Our own reader gets the block back.
        TIEBitmap back;
        TImageIO in(&back);
        in.LoadImage(file);
        ASSERT_FALSE(in.AbortFlag);
        // The expected block mirrors what the page writer changes: the page's dimensions, and the
        // JPEG coding fields cleared.
        Block expected = full;
        expected.PixelXDimension = 20, expected.PixelYDimension = 10;
        expected.CompressedBitsPerPixel = 0;
        expected.YCbCrCoefficients = {};
        expected.YCbCrPositioning = 0;
        expected.ReferenceBlackWhite = {};
        EXPECT_TRUE(in.Params.Exif == expected);
        // The comment and shutter speed are compared apart so a failure shows their values, which
        // the block comparison alone does not.
        EXPECT_EQ(in.Params.Exif.UserComment, expected.UserComment);
        EXPECT_EQ(in.Params.Exif.ShutterSpeedValue, expected.ShutterSpeedValue);
    }

    // An APP1 marker: every field as the block holds it.
    {
        const std::string file = dir.File("app1.jpg");
        TImageIO io(&image);
        // The DPI is set to the block's 300 so the params and the marker agree.
        io.Params.SetDpiX(300);
        io.Params.SetDpiY(300);
        // 0xE1 is the APP1 marker; its payload is the block written by ExifApp1Payload.
        io.Params.JpegMarkers = { TIEMarker { 0xE1, App1(full) } };
        ASSERT_FALSE(io.Params.JpegMarkers[0].Data.empty());
        io.SaveJpeg(file);
        ASSERT_FALSE(io.AbortFlag);
        auto want = FullBlockAsExiftoolSeesIt();
        // The APP1 keeps the block's 640 and its JPEG coding fields, unlike the TIFF page.
        want["ExifIFD:ExifImageWidth"] = "640";
        want["ExifIFD:CompressedBitsPerPixel"] = "4";
        want["IFD0:YCbCrPositioning"] = "2";
        want["IFD0:YCbCrCoefficients"] = "0.299 0.587 0.114";
        want["IFD0:ReferenceBlackWhite"] = "0 255 128 255 128 255";
        EXPECT_EQ(Mismatches(ExiftoolTags(file), want), "");

        TIEBitmap back;
        TImageIO in(&back);
        in.LoadImage(file);
        ASSERT_FALSE(in.AbortFlag);
        // Read back from the JPEG, the whole block must equal FullBlock.
        EXPECT_TRUE(in.Params.Exif == full);
    }
}

TEST(ExifWrite, UnicodeCommentAndStorableValues)
{
    struct {
        const char* what;
        std::function<void(Block&)> set;
        std::function<void(const Block&)> check; // on the block read back
    } cases[] = {
        { "a comment beyond ASCII goes out as UCS-2",
            [](Block& e) { e.UserCommentCode.clear(), e.UserComment = "Grüße ☃ 𝄞"; },
            [](const Block& e) {
                EXPECT_EQ(e.UserCommentCode, "UNICODE");
                EXPECT_EQ(e.UserComment, "Grüße ☃ 𝄞");
            } },
        { "an ASCII comment keeps the ASCII code", [](Block& e) { e.UserCommentCode.clear(), e.UserComment = "plain"; },
            [](const Block& e) { EXPECT_EQ(e.UserCommentCode, "ASCII"); } },
        { "a value too large for a SHORT is left out rather than cut", [](Block& e) { e.ISOSpeedRatings = 70000; },
            [](const Block& e) { EXPECT_EQ(e.ISOSpeedRatings, 0); } },
        { "pixel dimensions beyond a SHORT fit", [](Block& e) { e.PixelXDimension = 70000; },
            [](const Block& e) { EXPECT_EQ(e.PixelXDimension, 70000); } },
        { "a negative exposure time cannot be stored", [](Block& e) { e.ExposureTime = -1; },
            [](const Block& e) { EXPECT_EQ(e.ExposureTime, 0); } },
        { "a negative bias is a signed rational", [](Block& e) { e.ExposureBiasValue = -2.5; },
            [](const Block& e) { EXPECT_EQ(e.ExposureBiasValue, -2.5); } },
        { "an absent flash stays absent, no flash stays 0",
            [](Block& e) { e.HasFlash = false, e.HasLightSource = true, e.LightSource = 0; },
            [](const Block& e) {
                EXPECT_FALSE(e.HasFlash);
                EXPECT_TRUE(e.HasLightSource);
            } },
        { "huge values keep their size with a smaller denominator", [](Block& e) { e.SubjectDistance = 4000000.25; },
            [](const Block& e) { EXPECT_EQ(e.SubjectDistance, 4000000.25); } },
    };
    // Each case starts from FullBlock, changes one thing, writes an APP1 payload and parses it
    // straight back, with no file in between.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Block e = FullBlock();
        c.set(e);
        const Bytes app1 = App1(e);
        Block back;
        // Clearing UserCommentCode lets the writer choose the code from the text; 70000 exceeds a
        // SHORT's 65535; the exposure time is an unsigned rational; 4000000.25 must come back
        // exact.
        ASSERT_TRUE(ParseExifBlock(app1.data(), app1.size(), back));
        c.check(back);
    }
}

TEST(ExifWrite, RationalsRoundToEvenWithTheLargestDenominatorThatFits)
{
    const struct {
        double value;
        bool isSigned;
        uint32_t num, den;
    } cases[] = {
        { 0.008, false, 8000, 1000000 },
        { 3000.5, false, 300050000, 100000 }, // 3000.5 x 10^6 would not fit
        { 214748364.5, false, 214748364, 1 }, // a tie rounds to even
        { 214748365.5, false, 214748366, 1 },
        { 5e9, false, UINT32_MAX, 1 }, // beyond 32 bits: clamped
        { -0.5, true, uint32_t(-500000), 1000000 },
        { -0.5, false, 0, 1 }, // not storable unsigned
        { NAN, true, 0, 1 },
    };
    for (const auto& c : cases) {
        // The outputs start at 99 so a call that left them untouched would fail every case.
        uint32_t n = 99, d = 99;
        // Worked cases: 0.008 becomes 8000/1000000; 3000.5 drops to a denominator of 100000; the
        // .5 ties round to the even numerator over 1; 5e9 clamps to UINT32_MAX/1; -0.5 signed
        // keeps the two's-complement numerator of -500000; unsigned -0.5 and NaN give 0/1.
        ExifRational(c.value, c.isSigned, n, d);
        EXPECT_EQ(n, c.num) << c.value;
        EXPECT_EQ(d, c.den) << c.value;
    }
}

// ---------------------------------------------------------------------------------------------
// Hostile structures

// Offsets of the directories in a little-endian TIFF structure written by us.
struct TLayout {
    // Offsets of IFD0 and of the EXIF sub-directory, both relative to the start of the TIFF
    // structure.
    uint32_t Primary = 0, Sub = 0;
};

uint32_t Le32At(const Bytes& b, size_t at)
{
    // Assembles a little-endian 32-bit value from four bytes at the position.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
void PutLe32At(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

// Position of the entry with the tag in the directory at dir (relative to the structure at base).
size_t EntryAt(const Bytes& b, size_t base, uint32_t dir, uint16_t tag)
{
    // A directory starts with a 2-byte little-endian entry count, followed by 12-byte entries
    // whose first two bytes are the tag.
    const size_t n = b[base + dir] | b[base + dir + 1] << 8;
    for (size_t i = 0; i < n; ++i) {
        const size_t at = base + dir + 2 + 12 * i;
        if ((b[at] | b[at + 1] << 8) == tag)
            return at;
    }
    // A missing tag records a non-fatal failure and returns 0 so the caller can go on.
    ADD_FAILURE() << "no tag " << tag;
    return 0;
}

TLayout LayoutOf(const Bytes& b, size_t base)
{
    TLayout l;
    // The IFD0 offset sits at bytes 4-7 of the header, after the byte-order mark and the magic
    // number.
    l.Primary = Le32At(b, base + 4);
    // The sub-directory offset is the value field, 8 bytes into the ExifSubIfdTag entry.
    l.Sub = Le32At(b, EntryAt(b, base, l.Primary, ExifSubIfdTag) + 8);
    return l;
}

void PatchEntry(Bytes& b, size_t entry, uint16_t tag, uint16_t type, uint32_t count, uint32_t value)
{
    // An entry is tag (2 bytes), type (2), count (4) and value or offset (4), all little-endian.
    b[entry] = uint8_t(tag), b[entry + 1] = uint8_t(tag >> 8);
    b[entry + 2] = uint8_t(type), b[entry + 3] = uint8_t(type >> 8);
    PutLe32At(b, entry + 4, count);
    PutLe32At(b, entry + 8, value);
}

struct THostileCase {
    const char* what;
    // Receives the bytes to change, the TIFF base and the directory offsets of the unmodified
    // data.
    std::function<void(Bytes&, size_t base, const TLayout&)> patch;
    std::function<void(const Block&)> check;
};

const THostileCase HostileCases[] = {
    { "the sub-directory points at itself and links to itself",
        [](Bytes& b, size_t base, const TLayout& l) {
            // Its first entry becomes a pointer to itself.
            PatchEntry(b, base + l.Sub + 2, ExifSubIfdTag, 4, 1, l.Sub);
            // Past the n entries lies the link to the next directory; pointing it back at the
            // sub-directory makes a second loop.
            const size_t n = b[base + l.Sub] | b[base + l.Sub + 1] << 8;
            PutLe32At(b, base + l.Sub + 2 + 12 * n, l.Sub);
        },
        [](const Block& e) {
            // Both IFD0 and sub-directory fields must still come back, so reading stops at the
            // loop without losing what came before.
            EXPECT_EQ(e.Make, "Tarnwick");
            EXPECT_EQ(e.LensModel, "Optix 50mm F1.8");
        } },
    { "the primary directory names itself as its sub-directory",
        [](Bytes& b, size_t base, const TLayout& l) {
            // With IFD0 as its own sub-directory the real EXIF sub-directory is never reached, so
            // its exposure time stays 0.
            PutLe32At(b, EntryAt(b, base, l.Primary, ExifSubIfdTag) + 8, l.Primary);
        },
        [](const Block& e) {
            EXPECT_EQ(e.Make, "Tarnwick");
            EXPECT_EQ(e.ExposureTime, 0);
        } },
    { "the directory chain loops back to the first directory",
        [](Bytes& b, size_t base, const TLayout& l) {
            // IFD0's next link goes to the sub-directory and the sub-directory's back to IFD0, a
            // two-step cycle.
            const size_t n = b[base + l.Primary] | b[base + l.Primary + 1] << 8;
            PutLe32At(b, base + l.Primary + 2 + 12 * n, l.Sub);
            const size_t m = b[base + l.Sub] | b[base + l.Sub + 1] << 8;
            PutLe32At(b, base + l.Sub + 2 + 12 * m, l.Primary);
        },
        [](const Block& e) { EXPECT_EQ(e.FNumber, 2.8); } },
    { "the sub-directory pointer lies past the end",
        [](Bytes& b, size_t base, const TLayout& l) {
            // The far offset loses the sub-directory's FNumber, while IFD0's Model survives.
            PutLe32At(b, EntryAt(b, base, l.Primary, ExifSubIfdTag) + 8, 0xFFFFFFF0u);
        },
        [](const Block& e) {
            EXPECT_EQ(e.Model, "TW-7 Mk II");
            EXPECT_EQ(e.FNumber, 0);
        } },
    { "the sub-directory claims 65535 entries",
        [](Bytes& b, size_t base, const TLayout& l) { b[base + l.Sub] = b[base + l.Sub + 1] = 0xFF; },
        [](const Block& e) {
            EXPECT_EQ(e.Model, "TW-7 Mk II");
            EXPECT_FALSE(e.HasFlash);
        } },
    { "the comment's count runs past the end",
        [](Bytes& b, size_t base, const TLayout& l) { PutLe32At(b, EntryAt(b, base, l.Sub, 37510) + 4, 0xFFFFFFF0u); },
        [](const Block& e) {
            EXPECT_EQ(e.UserComment, "");
            EXPECT_EQ(e.LensMake, "Optix");
        } },
    { "a text's offset lies past the end",
        [](Bytes& b, size_t base, const TLayout& l) {
            // 271 is the Make tag; its offset at entry+8 is moved outside the data, leaving Model
            // intact.
            PutLe32At(b, EntryAt(b, base, l.Primary, 271) + 8, 0xFFFFFF00u);
        },
        [](const Block& e) {
            EXPECT_EQ(e.Make, "");
            EXPECT_EQ(e.Model, "TW-7 Mk II");
        } },
    { "a version claims two gigabytes",
        [](Bytes& b, size_t base, const TLayout& l) { PutLe32At(b, EntryAt(b, base, l.Sub, 36864) + 4, 0x7FFFFFFF); },
        [](const Block& e) {
            EXPECT_EQ(e.ExifVersion, "");
            EXPECT_EQ(e.FlashpixVersion, "0100");
        } },
    { "a rational with a zero denominator is no value",
        [](Bytes& b, size_t base, const TLayout& l) {
            // 33437 is the FNumber tag; its value field points at the rational, whose second
            // 32-bit word, the denominator, is set to 0.
            PutLe32At(b, base + Le32At(b, EntryAt(b, base, l.Sub, 33437) + 8) + 4, 0);
        },
        [](const Block& e) {
            EXPECT_EQ(e.FNumber, 0);
            EXPECT_EQ(e.ExposureTime, 0.008);
        } },
};

TEST(ExifHostile, App1StructuresEndCleanly)
{
    const Bytes good = App1(FullBlock());
    // The same layout serves every case because each case patches a fresh copy of good.
    const TLayout layout = LayoutOf(good, 6);
    for (const auto& c : HostileCases) {
        SCOPED_TRACE(c.what);
        Bytes b = good;
        c.patch(b, 6, layout);
        Block e;
        ASSERT_TRUE(ParseExifBlock(b.data(), b.size(), e));
        c.check(e);
    }
    // Cut at every length: whatever is read stays inside the data.
    for (size_t n = 0; n <= good.size(); ++n) {
        Block e;
        ParseExifBlock(good.data(), n, e);
    }
}

TEST(ExifHostile, TiffPagesWithBrokenBlocksStillLoad)
{
    TIEBitmap image;
    MakeTestImage(image, 12, 6);
    TIOParamsVals params;
    SetBlock(params, FullBlock());
    TIEMemoryStream out;
    bool aborted = false;
    TProgressRec progress;
    progress.Aborting = &aborted;
    // On a whole TIFF stream the structure starts at byte 0, so the cases patch with base 0 here.
    ASSERT_EQ(TIFFWriteStream(out, false, &image, progress, params), 1);
    const Bytes good = out.TakeBytes();
    const TLayout layout = LayoutOf(good, 0);
    for (const auto& c : HostileCases) {
        SCOPED_TRACE(c.what);
        Bytes b = good;
        c.patch(b, 0, layout);
        TIEBitmap back;
        TImageIO io(&back);
        TIEMemoryStream in(b.data(), int64_t(b.size()));
        io.LoadFromStream(ioTIFF, in);
        // The block is broken, the page is not.
        EXPECT_FALSE(io.AbortFlag);
        // The pixels must match the source despite the broken block.
        EXPECT_EQ(ComparePixels(back, image), "");
        c.check(io.Params.Exif);
    }
    // Every seventh truncated length is loaded, with no expectation on the result.
    for (size_t n = 0; n <= good.size(); n += 7) {
        TIEBitmap back;
        TImageIO io(&back);
        TIEMemoryStream in(good.data(), int64_t(n));
        io.LoadFromStream(ioTIFF, in);
    }
}

// ---------------------------------------------------------------------------------------------
// The conversion run

TEST(ExifConversion, CameraFieldsReachTheOutput)
{
    REQUIRE_PEERS("exiftool", "convert");
    TempDir dir;
    const std::string source = dir.File("camera.jpg");
    ASSERT_EQ(test::Run(PeerTool("convert") + " -size 40x30 gradient:red-blue " + Quote(source)), 0);
    // The source carries five tags in JPEG Motorola order, including a 40x30 size matching its
    // pixels.
    ASSERT_EQ(test::Run(PeerTool("exiftool") + " -q -overwrite_original -n -IFD0:Make=Tarnwick "
                  + Quote("-IFD0:Model=TW-7") + " " + Quote("-ExifIFD:DateTimeOriginal=2021:03:04 05:06:07")
                  + " -ExifIFD:ExifImageWidth=40" + " -ExifIFD:ExifImageHeight=30 -ExifIFD:FNumber=4 " + Quote(source)),
        0);
    const struct {
        const char* what;
        int formatIndex;
        const char* extension;
        bool halve;
        const char* width; // ExifImageWidth expected in the output
    } cases[] = {
        { "to TIFF", 14, "tif", false, "40" },
        { "to TIFF at half size: the dimensions follow the pixels", 14, "tif", true, "20" },
        { "to JPEG: the APP1 marker is written back", 3, "jpg", false, "40" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // &c - cases is the case's index, giving each case its own folder.
        const std::string out = dir.File(std::string("out-") + std::to_string(&c - cases)) + "/";
        std::filesystem::create_directories(out);
        TConversionJob job;
        job.FormatIndex = c.formatIndex;
        job.ColorMode = TColorMode::TrueColor;
        job.OutputFolder = out;
        if (c.halve) {
            job.Resample = true;
            job.SizeByPercent = true;
            job.WidthOrPercent = 50;
        }
        TConversionRun run(job, { source });
        // Tick is called until it returns false, which drives the run to its end.
        while (run.Tick()) { }
        ASSERT_EQ(run.Results().size(), 1u);
        ASSERT_EQ(run.Results()[0].Result, TFileResult::Outcome::Converted) << run.Results()[0].Reason;
        // The target is named after the source's stem with the format's extension.
        const std::string target = out + "camera." + c.extension;
        // When halved, the 40-pixel width becomes 20 in ExifImageWidth, so the dimensions follow
        // the resampled pixels.
        EXPECT_EQ(Mismatches(ExiftoolTags(target),
                      {
                          { "IFD0:Make", "Tarnwick" },
                          { "IFD0:Model", "TW-7" },
                          { "ExifIFD:DateTimeOriginal", "2021:03:04 05:06:07" },
                          { "ExifIFD:FNumber", "4" },
                          { "ExifIFD:ExifImageWidth", c.width },
                      }),
            "");
    }
}

} // namespace

namespace {

// Converts one file with the run and returns the target's path ("" when the file failed).
std::string ConvertOne(const std::string& source, const std::string& out, int formatIndex, const char* extension,
    bool autoOrient, int percent = 0)
{
    std::filesystem::create_directories(out);
    TConversionJob job;
    job.FormatIndex = formatIndex;
    job.ColorMode = TColorMode::TrueColor;
    // The output folder is given with a trailing slash.
    job.OutputFolder = out + "/";
    job.AutoOrient = autoOrient;
    if (percent > 0) {
        job.Resample = true;
        job.SizeByPercent = true;
        job.WidthOrPercent = percent;
    }
    TConversionRun run(job, { source });
    while (run.Tick()) { }
    // Anything but one converted result returns "", which the callers test for.
    if (run.Results().size() != 1 || run.Results()[0].Result != TFileResult::Outcome::Converted)
        return "";
    // The target takes the source's stem, so converting o6.jpg to PNG writes o6.png in the folder.
    const std::string name = std::filesystem::path(source).stem().string();
    return out + "/" + name + "." + extension;
}

// ImageMagick's upright reading of a file.
bool MagickUpright(const std::string& path, TIEBitmap& out)
{
    TempDir dir;
    const std::string png = dir.File("upright.png");
    // The && skips loading when convert fails, so out is read only from a PNG that was written.
    return test::Run(PeerTool("convert") + " " + Quote(path) + " -auto-orient " + Quote(png)) == 0 && LoadRgb(png, out);
}

} // namespace

// Every EXIF orientation of a camera JPEG is turned upright as ImageMagick's -auto-orient turns it
// (judged on a lossless PNG output), and a JPEG output's EXIF then says 1. Off, the pixels stay as
// stored and the orientation is kept.
TEST(ExifConversion, OrientationTurnsPicturesUpright)
{
    REQUIRE_PEERS("exiftool", "convert");
    TempDir dir;
    TIEBitmap picture;
    MakeTestImage(picture, 12, 7);
    const std::string ppm = dir.File("picture.ppm");
    WritePpm(picture, ppm);
    // All eight EXIF orientations are tried, each on its own JPEG of the same 12x7 picture.
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE("orientation " + std::to_string(orientation));
        const std::string jpg = dir.File("o" + std::to_string(orientation) + ".jpg");
        ASSERT_EQ(test::Run(PeerTool("convert") + " " + Quote(ppm) + " -quality 95 " + Quote(jpg)), 0);
        ASSERT_EQ(test::Run(PeerTool("exiftool") + " -q -overwrite_original -n -IFD0:Orientation="
                      + std::to_string(orientation) + " " + Quote(jpg)),
            0);
        TIEBitmap upright;
        ASSERT_TRUE(MagickUpright(jpg, upright));
        const std::string out = dir.File("out" + std::to_string(orientation));
        // Format 12 writes PNG, a lossless output, so the comparison with ImageMagick's upright
        // pixels is exact.
        const std::string png = ConvertOne(jpg, out, 12, "png", true);
        ASSERT_NE(png, "");
        TIEBitmap ours;
        ASSERT_TRUE(LoadRgb(png, ours));
        EXPECT_EQ(ComparePixels(ours, upright), "");

        const std::string again = ConvertOne(jpg, out, 3, "jpg", true);
        ASSERT_NE(again, "");
        const auto tags = ExiftoolTags(again);
        // Orientations 5 to 8 swap the axes, so the upright width is 7 instead of 12.
        EXPECT_EQ(
            Mismatches(tags, { { "IFD0:Orientation", "1" }, { "File:ImageWidth", orientation >= 5 ? "7" : "12" } }),
            "");
    }

    // Off: stored pixels, stored orientation.
    const std::string jpg = dir.File("o6.jpg");
    TIEBitmap stored, ours;
    ASSERT_TRUE(LoadRgb(jpg, stored));
    // With orientation off, the PNG matches the pixels as stored in o6.jpg, the last of the loop's
    // files.
    ASSERT_TRUE(LoadRgb(ConvertOne(jpg, dir.File("off"), 12, "png", false), ours));
    EXPECT_EQ(ComparePixels(ours, stored), "");
    EXPECT_EQ(
        Mismatches(ExiftoolTags(ConvertOne(jpg, dir.File("off"), 3, "jpg", false)), { { "IFD0:Orientation", "6" } }),
        "");

    // A percentage is taken of the upright width.
    TIEBitmap half;
    ASSERT_TRUE(LoadRgb(ConvertOne(jpg, dir.File("half"), 12, "png", true, 50), half));
    // Orientation 6 turns 12x7 upright to 7 wide, and half of 7 is taken as 3.
    EXPECT_EQ(half.Width(), 3);
}

// A TIFF page follows its own Orientation tag once: the EXIF block it carries holds the same value
// and must not turn it a second time.
TEST(ExifConversion, TiffOrientationTurnsOnce)
{
    REQUIRE_PEERS("exiftool", "convert");
    TempDir dir;
    TIEBitmap picture;
    MakeTestImage(picture, 12, 7);
    const std::string ppm = dir.File("picture.ppm"), tif = dir.File("page.tif");
    WritePpm(picture, ppm);
    // -orient LeftBottom sets the TIFF page's Orientation tag; the exiftool step then adds an EXIF
    // block carrying it too.
    ASSERT_EQ(test::Run(PeerTool("convert") + " " + Quote(ppm) + " -orient LeftBottom " + Quote(tif)), 0);
    ASSERT_EQ(test::Run(PeerTool("exiftool") + " -q -overwrite_original -ExifIFD:FNumber=4 " + Quote(tif)), 0);
    TIEBitmap upright, ours;
    ASSERT_TRUE(MagickUpright(tif, upright));
    // A width of 7 shows ImageMagick swapped the axes of the 12x7 page.
    ASSERT_EQ(upright.Width(), 7);
    ASSERT_TRUE(LoadRgb(ConvertOne(tif, dir.File("out"), 12, "png", true), ours));
    EXPECT_EQ(ComparePixels(ours, upright), "");
    const std::string again = ConvertOne(tif, dir.File("out"), 14, "tif", true);
    // A second turn would give a width of 12; 7 shows the page was turned once and its Orientation
    // reset to 1.
    EXPECT_EQ(Mismatches(ExiftoolTags(again), { { "IFD0:Orientation", "1" }, { "IFD0:ImageWidth", "7" } }), "");
}
