// EXIF, XMP and IPTC carried through Exiv2 from every format that holds them into every format that
// can, trimmed by the metadata policy, checked with exiftool.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <filesystem>
#include <map>

#include "engine/conversionrun.h"
#include "imaging/codecs/heif.h"
#include "imaging/codecs/ieupright.h"
#include "imaging/core/formatids.h"
#include "imaging/io/imageio.h"
#include "imaging/io/keptmetadata.h"
#include "support/testsupport.h"

using namespace pixmill;
namespace fs = std::filesystem;

namespace {

struct TFormat {
    const char* Extension;
    int32_t Type;
    bool HoldsIptc;    // IPTC of its own; the others get the records as XMP (dc:subject ...)
    bool FollowsExif;  // its reader turns the pixels by the EXIF orientation
};

const TFormat Formats[] = {
    { "jpg", ioJPEG, true, true },
    { "png", ioPNG, true, true },
    { "tif", ioTIFF, true, true },
    { "webp", ioWEBP, false, true },
    // AVIF, HEIF and JPEG XL turn their pixels by their own boxes or code stream, never by EXIF.
    { "avif", ioAVIF, false, false },
    { "jxl", ioJXL, false, false },
    { "heic", ioHEIF, false, false },
    { "jp2", ioJP2, true, false },
};

bool Usable(const TFormat& f)
{
    return f.Type != ioHEIF || HeifEncoderAvailable();
}

void WritePlain(const std::string& path, int32_t type)
{
    TIEBitmap b;
    test::MakeTestImage(b, 64, 48);
    TImageIO io(&b);
    io.SaveToFile(type, path);
    ASSERT_FALSE(io.AbortFlag) << path << ": " << io.Status.Reason;
}

// A 64 x 48 picture stored a quarter turn back (orientation 6), with GPS, a capture date, a
// copyright, an XMP title and city, IPTC keywords and city where the format has IPTC, and an EXIF
// thumbnail in the JPEG.
void WriteSource(const std::string& path, const TFormat& f, const std::string& thumbnail)
{
    WritePlain(path, f.Type);
    std::string args = " -q -m -overwrite_original -n -Orientation=6 -GPSLatitude=48.8584 -GPSLatitudeRef=N"
                       " -GPSLongitude=2.2945 -GPSLongitudeRef=E \"-DateTimeOriginal=2021:06:15 10:20:30\""
                       " -ExifImageWidth=64 -ExifImageHeight=48 \"-Copyright=Pixmill test\" \"-XMP-dc:Title=Metadata matrix\" -XMP-photoshop:City=Paris";
    if (f.HoldsIptc && f.Type != ioJP2)
        args += " -IPTC:Keywords=pixmill -IPTC:City=Paris";
    if (f.Type == ioJPEG)
        args += " " + test::Quote("-ThumbnailImage<=" + thumbnail);
    ASSERT_EQ(test::Run(test::PeerTool("exiftool") + args + " " + test::Quote(path)), 0) << path;
}

// What exiftool reads from each file, tag by tag (numbers as numbers).
std::map<std::string, QJsonObject> Exiftool(const std::vector<std::string>& files)
{
    std::string cmd = test::PeerTool("exiftool") + " -q -q -j -n -Orientation -GPSLatitude -GPSLongitude -DateTimeOriginal"
                                                   " -Copyright -XMP:Title -XMP:City -IPTC:City -IPTC:Keywords"
                                                   " -XMP:Subject -ThumbnailLength -ExifImageWidth -ExifImageHeight";
    for (const std::string& f : files)
        cmd += " " + test::Quote(f);
    std::string out;
    test::Run(cmd, &out);
    std::map<std::string, QJsonObject> tags;
    for (const QJsonValue& v : QJsonDocument::fromJson(QByteArray::fromStdString(out)).array())
        tags[v.toObject().value("SourceFile").toString().toStdString()] = v.toObject();
    return tags;
}

// The size our reader finds (exiftool does not read it from a JPEG XL code stream in parts).
std::pair<int, int> StoredSize(const std::string& path)
{
    TIEBitmap b;
    TImageIO io(&b);
    io.ParamsFromFile(path);
    return { io.Params.Width, io.Params.Height };
}

bool Has(const QJsonObject& o, const char* tag)
{
    return o.contains(tag);
}

// As the conversion run does it: read, turn upright, trim the metadata, write.
void ConvertAsTheRun(const std::string& source, const TFormat& target, TMetadataPolicy policy, const std::string& out)
{
    TIEBitmap b;
    TImageIO io(&b);
    io.LoadImage(source);
    ASSERT_FALSE(io.AbortFlag) << source << ": " << io.Status.Reason;
    ASSERT_TRUE(IEUprightByOrientation(b, io.Params));
    ApplyMetadataPolicy(io.Params, policy);
    io.SaveToFile(target.Type, out);
    ASSERT_FALSE(io.AbortFlag) << out << ": " << io.Status.Reason;
}

class MetadataMatrix : public ::testing::TestWithParam<TMetadataPolicy> {};

// Every source format into every format that can hold metadata: the EXIF orientation is 1 after the
// pixels were turned, no thumbnail survives, and each policy keeps what it says.
TEST_P(MetadataMatrix, EverySourceIntoEveryTarget)
{
    REQUIRE_PEERS("exiftool");
    const TMetadataPolicy policy = GetParam();
    test::TempDir dir;
    const std::string thumbnail = dir.File("thumb.jpg");
    WritePlain(thumbnail, ioJPEG);
    struct TCase {
        const TFormat* From;
        const TFormat* To;
        std::string Path;
    };
    std::vector<TCase> cases;
    std::vector<std::string> files;
    for (const TFormat& from : Formats) {
        if (!Usable(from))
            continue;
        const std::string source = dir.File(std::string("source.") + from.Extension);
        WriteSource(source, from, thumbnail);
        for (const TFormat& to : Formats) {
            if (!Usable(to))
                continue;
            const std::string out = dir.File(std::string(from.Extension) + "-to." + to.Extension);
            ConvertAsTheRun(source, to, policy, out);
            cases.push_back({ &from, &to, out });
            files.push_back(out);
        }
    }
    if (HasFatalFailure())
        return;
    const std::map<std::string, QJsonObject> tags = Exiftool(files);
    const bool keepAll = policy == TMetadataPolicy::KeepAll;
    const bool exifKept = policy != TMetadataPolicy::StripAll;
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.From->Extension) + " to " + c.To->Extension);
        ASSERT_EQ(tags.count(c.Path), 1u);
        const QJsonObject& t = tags.at(c.Path);
        // Turned upright where the reader follows the EXIF orientation; 1 or nothing either way.
        const bool turned = c.From->FollowsExif;
        const std::pair<int, int> size = turned ? std::pair(48, 64) : std::pair(64, 48);
        EXPECT_EQ(StoredSize(c.Path), size);
        // EXIF's own record of the size follows the pixels written.
        EXPECT_EQ(Has(t, "ExifImageWidth"), exifKept && policy != TMetadataPolicy::KeepRights);
        if (Has(t, "ExifImageWidth")) {
            EXPECT_EQ(std::pair(t.value("ExifImageWidth").toInt(), t.value("ExifImageHeight").toInt()), size);
        }
        if (Has(t, "Orientation")) {
            EXPECT_EQ(t.value("Orientation").toInt(), 1);
        }
        EXPECT_FALSE(Has(t, "ThumbnailLength"));

        EXPECT_EQ(Has(t, "DateTimeOriginal"), exifKept);
        if (exifKept) {
            EXPECT_EQ(t.value("DateTimeOriginal").toString(), "2021:06:15 10:20:30");
        }
        EXPECT_EQ(Has(t, "Copyright"), exifKept);
        EXPECT_EQ(Has(t, "GPSLatitude"), keepAll);
        if (keepAll) {
            EXPECT_NEAR(t.value("GPSLatitude").toDouble(), 48.8584, 1e-4);
        }
        const bool descriptive = keepAll || policy == TMetadataPolicy::StripLocation;
        EXPECT_EQ(Has(t, "Title"), descriptive);
        // The XMP city, and the IPTC one where the source had IPTC, go with the location.
        EXPECT_EQ(Has(t, "City"), keepAll);
        const bool hadIptc = c.From->HoldsIptc && c.From->Type != ioJP2;
        if (hadIptc && descriptive) {
            if (c.To->HoldsIptc)
                EXPECT_EQ(t.value("Keywords").toString(), "pixmill");
            else
                EXPECT_EQ(t.value("Subject").toString(), "pixmill");
        } else {
            EXPECT_FALSE(Has(t, "Keywords"));
            EXPECT_FALSE(Has(t, "Subject"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Policies, MetadataMatrix,
    ::testing::Values(TMetadataPolicy::KeepAll, TMetadataPolicy::StripAll, TMetadataPolicy::StripLocation,
        TMetadataPolicy::KeepRights),
    [](const ::testing::TestParamInfo<TMetadataPolicy>& info) {
        switch (info.param) {
        case TMetadataPolicy::KeepAll: return "KeepAll";
        case TMetadataPolicy::StripAll: return "StripAll";
        case TMetadataPolicy::StripLocation: return "StripLocation";
        case TMetadataPolicy::KeepRights: return "KeepRights";
        }
        return "Unknown";
    });

// The conversion run itself carries everything by default: a sideways JPEG with GPS, XMP, IPTC and a
// thumbnail becomes upright WebP, PNG and TIFF files that keep all of it but the thumbnail.
TEST(MetadataRun, KeepsEverythingByDefault)
{
    REQUIRE_PEERS("exiftool");
    test::TempDir dir;
    const std::string thumbnail = dir.File("thumb.jpg"), source = dir.File("photo.jpg");
    WritePlain(thumbnail, ioJPEG);
    WriteSource(source, Formats[0], thumbnail);
    const struct {
        int FormatIndex;
        const char* Extension;
        const char* Keyword; // the IPTC keyword as exiftool names it in the target
    } targets[] = { { 24, "webp", "Subject" }, { 12, "png", "Keywords" }, { 14, "tif", "Keywords" } };
    std::vector<std::string> files;
    for (const auto& t : targets) {
        const std::string out = dir.File(std::string("out-") + t.Extension);
        fs::create_directories(out);
        TConversionJob job;
        job.FormatIndex = t.FormatIndex;
        job.ColorMode = TColorMode::TrueColor;
        job.OutputFolder = out;
        TConversionRun run(job, { source });
        while (run.Tick()) {
        }
        ASSERT_EQ(run.LastResult().Result, TFileResult::Outcome::Converted) << run.LastResult().Reason;
        files.push_back(out + "/photo." + t.Extension);
    }
    const std::map<std::string, QJsonObject> tags = Exiftool(files);
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        const QJsonObject& t = tags.at(files[i]);
        EXPECT_EQ(StoredSize(files[i]), std::pair(48, 64));
        EXPECT_EQ(t.value("Orientation").toInt(), 1);
        EXPECT_FALSE(Has(t, "ThumbnailLength"));
        EXPECT_NEAR(t.value("GPSLongitude").toDouble(), 2.2945, 1e-4);
        EXPECT_EQ(t.value("DateTimeOriginal").toString(), "2021:06:15 10:20:30");
        EXPECT_EQ(t.value("Title").toString(), "Metadata matrix");
        EXPECT_EQ(t.value(targets[i].Keyword).toString(), "pixmill");
    }
    // PNG EXIF in its own chunk, where viewers look, not as ImageMagick's hex text.
    const std::vector<uint8_t> png = test::ReadFileBytes(files[1]);
    const std::string bytes(png.begin(), png.end());
    EXPECT_NE(bytes.find("eXIf"), std::string::npos);
    EXPECT_EQ(bytes.find("Raw profile type exif"), std::string::npos);
}

} // namespace
