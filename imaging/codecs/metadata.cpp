// Exiv2 0.27 hands out its objects in std::auto_ptr.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "metadata.h"

#include "imaging/codecs/boxexif.h"
#include "imaging/codecs/exiv2stream.h"
#include "imaging/codecs/exifpayload.h"
#include "imaging/codecs/jpeg.h"
#include "imaging/core/bytes.h"
#include "imaging/core/formatids.h"
#include "imaging/core/ioparams.h"

#include <exiv2/exiv2.hpp>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string_view>

namespace pixmill {

namespace {

// The XMP toolkit under Exiv2 keeps one namespace registry for the process; a run converts on
// several threads, so Exiv2 takes this lock where it changes it.
void XmpLock(void* data, bool lock)
{
    auto* m = static_cast<std::recursive_mutex*>(data);
    if (lock)
        m->lock();
    else
        m->unlock();
}

// Set up once per process before threads use it; Exiv2's warnings about odd files belong to no
// one's terminal.
void InitExiv2()
{
    static std::once_flag once;
    static std::recursive_mutex xmpMutex;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize(XmpLock, &xmpMutex);
        Exiv2::enableBMFF(true);
    });
}

bool StartsWith(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

// Tags of the primary directory that describe how the source stored its pixels, or hold blocks
// carried on their own (XMP 700, IPTC 33723, Photoshop 34377, ICC 34675); in another file they
// would be wrong.
constexpr std::array<uint16_t, 47> LayoutTags = { 254, 255, 256, 257, 258, 259, 262, 263, 264, 265, 266, 273, 277,
    278, 279, 280, 281, 284, 288, 289, 290, 291, 292, 293, 317, 320, 322, 323, 324, 325, 330, 338, 339, 340, 341,
    347, 513, 514, 530, 700, 33723, 34377, 34675, 37724, 512, 515, 532 };

// Only the primary directory and what hangs from it are the photo's; other pages, sub-images and
// the thumbnail describe pixels that are not written.
bool KeptGroup(const std::string& group)
{
    return !(group == "Thumbnail" || StartsWith(group, "SubImage") || StartsWith(group, "SubThumb")
        || (StartsWith(group, "Image") && group != "Image"));
}

void CleanExif(Exiv2::ExifData& exif)
{
    for (auto it = exif.begin(); it != exif.end();) {
        const bool layout = it->groupName() == "Image"
            && std::find(LayoutTags.begin(), LayoutTags.end(), it->tag()) != LayoutTags.end();
        it = (layout || !KeptGroup(it->groupName())) ? exif.erase(it) : std::next(it);
    }
}

std::vector<uint8_t> EncodeExif(const Exiv2::ExifData& exif)
{
    if (exif.empty())
        return {};
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
    return std::vector<uint8_t>(blob.begin(), blob.end());
}

// The carried EXIF as Exiv2 data; the structured block when the source was not read through Exiv2.
Exiv2::ExifData ExifOf(const TIOParamsVals& params)
{
    Exiv2::ExifData exif;
    std::vector<uint8_t> tiff = params.Carried.Valid ? params.Carried.Exif : ExifTiffForWriter(params);
    if (!tiff.empty())
        Exiv2::ExifParser::decode(exif, tiff.data(), static_cast<uint32_t>(tiff.size()));
    return exif;
}

int WrittenOrientation(const TIOParamsVals& params)
{
    const int o = params.Orientation();
    return o >= 1 && o <= 8 ? o : 1;
}

void SetOrientation(Exiv2::ExifData& exif, int orientation)
{
    if (exif.empty())
        return;
    exif["Exif.Image.Orientation"] = static_cast<uint16_t>(orientation);
}

// The EXIF pixel dimensions, where the block records them, become the written image's.
void SetDimensions(Exiv2::ExifData& exif, long width, long height)
{
    const std::pair<const char*, long> dimensions[]
        = { { "Exif.Photo.PixelXDimension", width }, { "Exif.Photo.PixelYDimension", height } };
    for (const auto& [key, value] : dimensions) {
        auto it = exif.findKey(Exiv2::ExifKey(key));
        if (it != exif.end() && value > 0)
            it->setValue(std::to_string(value));
    }
}

void SetOrientation(Exiv2::XmpData& xmp, int orientation)
{
    auto it = xmp.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation"));
    if (it != xmp.end())
        it->setValue(std::to_string(orientation));
}

// IPTC records as an IIM stream: tag marker 0x1C, record, dataset, a 2-byte length, the data.
std::vector<uint8_t> IimBytes(const std::vector<TIEIptcRecord>& records)
{
    std::vector<uint8_t> out;
    for (const TIEIptcRecord& r : records) {
        if (r.Data.size() > 32767)
            continue;
        out.insert(out.end(), { 0x1C, r.Record, r.DataSet, uint8_t(r.Data.size() >> 8), uint8_t(r.Data.size()) });
        out.insert(out.end(), r.Data.begin(), r.Data.end());
    }
    return out;
}

Exiv2::IptcData IptcOf(const TIOParamsVals& params)
{
    Exiv2::IptcData iptc;
    const std::vector<uint8_t> iim = IimBytes(params.Iptc);
    if (!iim.empty())
        Exiv2::IptcParser::decode(iptc, iim.data(), static_cast<uint32_t>(iim.size()));
    return iptc;
}

std::vector<TIEIptcRecord> IptcRecords(const Exiv2::IptcData& iptc)
{
    std::vector<TIEIptcRecord> records;
    for (const Exiv2::Iptcdatum& d : iptc) {
        TIEIptcRecord r;
        r.Record = static_cast<uint8_t>(d.record());
        r.DataSet = static_cast<uint8_t>(d.tag());
        r.Data.resize(d.size());
        if (!r.Data.empty())
            d.copy(r.Data.data(), Exiv2::bigEndian);
        records.push_back(std::move(r));
    }
    return records;
}

Exiv2::XmpData XmpOf(const TIOParamsVals& params)
{
    Exiv2::XmpData xmp;
    if (!params.Carried.Xmp.empty() && Exiv2::XmpParser::decode(xmp, params.Carried.Xmp) != 0)
        xmp.clear();
    return xmp;
}

std::string EncodeXmp(const Exiv2::XmpData& xmp)
{
    std::string packet;
    if (!xmp.empty() && Exiv2::XmpParser::encode(packet, xmp, Exiv2::XmpParser::useCompactFormat) != 0)
        packet.clear();
    return packet;
}

// A chunk put right after IHDR (eXIf must come before the image data); the file is a PNG Exiv2 just
// wrote, so IHDR is where the format puts it.
void InsertPngChunk(std::vector<uint8_t>& png, const char type[4], const std::vector<uint8_t>& data)
{
    constexpr size_t AfterIhdr = 8 + 4 + 4 + 13 + 4;
    if (png.size() < AfterIhdr || data.size() > 0x7FFFFFFF)
        return;
    std::vector<uint8_t> chunk(8);
    PutBe32(chunk.data(), static_cast<uint32_t>(data.size()));
    std::memcpy(chunk.data() + 4, type, 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    const uLong crc = crc32(crc32(0L, nullptr, 0), chunk.data() + 4, static_cast<uInt>(chunk.size() - 4));
    chunk.resize(chunk.size() + 4);
    PutBe32(chunk.data() + chunk.size() - 4, static_cast<uint32_t>(crc));
    png.insert(png.begin() + AfterIhdr, chunk.begin(), chunk.end());
}

void TakeFrom(Exiv2::Image& image, int32_t fileType, TIOParamsVals& params)
{
    image.readMetadata();
    Exiv2::ExifData exif = image.exifData();
    CleanExif(exif);
    // Blocks the reader's library handed over (compressed JPEG XL boxes, HEIF item data) stand.
    TIECarriedMetadata carried = params.Carried;
    carried.Valid = true;
    if (carried.Exif.empty())
        carried.Exif = EncodeExif(exif);
    if (carried.Xmp.empty())
        carried.Xmp = image.xmpPacket();
    if (carried.Xmp.empty() && !image.xmpData().empty())
        carried.Xmp = EncodeXmp(image.xmpData());
    // What the reader parsed itself is never lost for want of Exiv2 finding it.
    if (carried.Exif.empty() && params.Exif.HasData)
        carried.Exif = ExifTiffForWriter(params);
    std::vector<TIEIptcRecord> iptc = IptcRecords(image.iptcData());

    params.Carried = std::move(carried);
    if (params.Iptc.empty())
        params.Iptc = std::move(iptc);
    if (!params.Exif.HasData && !params.Carried.Exif.empty()) {
        std::vector<uint8_t> app1 { 'E', 'x', 'i', 'f', 0, 0 };
        app1.insert(app1.end(), params.Carried.Exif.begin(), params.Carried.Exif.end());
        TIEExifBlock block;
        if (ParseExifBlock(app1.data(), app1.size(), block)) {
            params.Exif = std::move(block);
            params.Exif.HasData = true;
            // A PNG reader knows no orientation of its own; viewers take the eXIf one.
            if (fileType == ioPNG && params.Exif.Orientation >= 1 && params.Exif.Orientation <= 8)
                params.SetOrientation(params.Exif.Orientation);
        }
    }
}

template <class Open> bool ReadWith(int32_t fileType, TIOParamsVals& params, std::string& error, Open open)
{
    InitExiv2();
    try {
        Exiv2::Image::AutoPtr image = open();
        if (!image.get()) {
            error = "Exiv2 does not know the file";
            return false;
        }
        TakeFrom(*image, fileType, params);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

template <size_t N> bool KeptKey(const std::string& key, const std::string_view (&prefixes)[N])
{
    return std::any_of(std::begin(prefixes), std::end(prefixes), [&](std::string_view p) { return StartsWith(key, p); });
}

template <class Data, class Pred> void EraseIf(Data& data, Pred drop)
{
    for (auto it = data.begin(); it != data.end();)
        it = drop(*it) ? data.erase(it) : std::next(it);
}

// XMP properties that say where a photo was taken or shows.
constexpr std::string_view XmpLocation[] = { "Xmp.exif.GPS", "Xmp.photoshop.City",
    "Xmp.photoshop.State", "Xmp.photoshop.Country", "Xmp.iptc.Location", "Xmp.iptc.CountryCode",
    "Xmp.iptcExt.LocationCreated", "Xmp.iptcExt.LocationShown", "Xmp.exifEX.GPS" };
// IPTC datasets of record 2 that name a place: sublocation, city, province, country code and name.
constexpr std::array<uint8_t, 5> IptcLocation = { 90, 92, 95, 100, 101 };

// What "keep only copyright and capture time" keeps, with the orientation that pixels not turned
// upright still need.
constexpr std::string_view ExifRights[] = { "Exif.Image.Copyright", "Exif.Image.Artist",
    "Exif.Image.Orientation", "Exif.Photo.DateTimeOriginal", "Exif.Photo.SubSecTimeOriginal",
    "Exif.Photo.OffsetTimeOriginal", "Exif.Photo.ExifVersion" };
constexpr std::string_view XmpRights[] = { "Xmp.dc.rights", "Xmp.dc.creator",
    "Xmp.xmpRights.", "Xmp.photoshop.DateCreated", "Xmp.photoshop.Credit", "Xmp.exif.DateTimeOriginal",
    "Xmp.xmp.CreateDate", "Xmp.tiff.Orientation", "Xmp.plus." };
// Record 1's character set, record 2's version, by-line, copyright notice, date and time created.
constexpr std::array<std::pair<uint8_t, uint8_t>, 6> IptcRights
    = { { { 1, 90 }, { 2, 0 }, { 2, 80 }, { 2, 116 }, { 2, 55 }, { 2, 60 } } };

void TrimStructured(TIEExifBlock& e, TMetadataPolicy policy)
{
    if (policy == TMetadataPolicy::StripAll) {
        e.Clear();
    } else if (policy == TMetadataPolicy::KeepRights && e.HasData) {
        TIEExifBlock kept;
        kept.HasData = true;
        kept.Copyright = e.Copyright;
        kept.Artist = e.Artist;
        kept.Orientation = e.Orientation;
        kept.DateTimeOriginal = e.DateTimeOriginal;
        kept.SubsecTimeOriginal = e.SubsecTimeOriginal;
        kept.ExifVersion = e.ExifVersion;
        kept.XResolution = e.XResolution;
        kept.YResolution = e.YResolution;
        kept.ResolutionUnit = e.ResolutionUnit;
        e = std::move(kept);
    }
}

void TrimJpegMarkers(TIEMarkerList& markers, TMetadataPolicy policy)
{
    // APP1 (EXIF, XMP) and APP13 (IPTC) are written from the carried blocks once those were read;
    // without them (a stream Exiv2 could not read) the markers cannot be trimmed tag by tag, so they go.
    EraseIf(markers, [policy](const TIEMarker& m) {
        const bool metadata = m.Code == 0xE1 || m.Code == 0xED;
        const bool other = m.Code == 0xFE || (m.Code > 0xE2 && m.Code <= 0xEF);
        return metadata || (other && policy == TMetadataPolicy::StripAll);
    });
}

} // namespace

bool ReadCarriedMetadata(int32_t fileType, TIEStream& stream, int64_t start, TIOParamsVals& params, std::string& error)
{
    return ReadWith(fileType, params, error, [&] { return Exiv2::ImageFactory::open(StreamIo(stream, start)); });
}

void CarryBlocks(const std::vector<uint8_t>& exif, const std::string& xmp, TIOParamsVals& params)
{
    InitExiv2();
    TIECarriedMetadata carried;
    carried.Valid = true;
    carried.Xmp = xmp;
    const int64_t start = ExifTiffStart(exif.data(), exif.size());
    try {
        if (start >= 0) {
            Exiv2::ExifData data;
            Exiv2::ExifParser::decode(data, exif.data() + start, static_cast<uint32_t>(exif.size() - size_t(start)));
            CleanExif(data);
            carried.Exif = EncodeExif(data);
        }
    } catch (const std::exception&) {
        carried.Exif.clear();
    }
    params.Carried = std::move(carried);
}

std::vector<uint8_t> ExifForWriter(const TIOParamsVals& params, int32_t width, int32_t height)
{
    if (!params.Carried.Valid)
        return ExifTiffForWriter(params);
    InitExiv2();
    try {
        Exiv2::ExifData exif = ExifOf(params);
        SetOrientation(exif, WrittenOrientation(params));
        SetDimensions(exif, width, height);
        return EncodeExif(exif);
    } catch (const std::exception&) {
        return {};
    }
}

std::string XmpForWriter(const TIOParamsVals& params, bool withIptc)
{
    InitExiv2();
    try {
        Exiv2::XmpData xmp = XmpOf(params);
        if (withIptc && !params.Iptc.empty())
            Exiv2::copyIptcToXmp(IptcOf(params), xmp);
        SetOrientation(xmp, WrittenOrientation(params));
        return EncodeXmp(xmp);
    } catch (const std::exception&) {
        return {};
    }
}

TJpegMetadataMarkers JpegMetadataMarkers(const TIOParamsVals& params, int32_t width, int32_t height)
{
    constexpr size_t MaxPayload = 65533;
    TJpegMetadataMarkers m;
    auto put = [](std::vector<uint8_t>& out, std::string_view head, const uint8_t* data, size_t size) {
        if (size == 0 || head.size() + size > MaxPayload)
            return;
        out.assign(head.begin(), head.end());
        out.insert(out.end(), data, data + size);
    };
    const std::vector<uint8_t> exif = ExifForWriter(params, width, height);
    put(m.Exif, std::string_view("Exif\0\0", 6), exif.data(), exif.size());
    const std::string xmp = XmpForWriter(params, false);
    put(m.Xmp, std::string_view("http://ns.adobe.com/xap/1.0/\0", 29), reinterpret_cast<const uint8_t*>(xmp.data()),
        xmp.size());
    if (!params.Iptc.empty()) {
        InitExiv2();
        try {
            const Exiv2::DataBuf irb = Exiv2::Photoshop::setIptcIrb(nullptr, 0, IptcOf(params));
            put(m.Iptc, std::string_view("Photoshop 3.0\0", 14), irb.pData_, size_t(std::max(0L, irb.size_)));
        } catch (const std::exception&) {
            m.Iptc.clear();
        }
    }
    return m;
}

bool EmbedMetadata(std::vector<uint8_t>& file, const TIOParamsVals& params, std::string& error)
{
    InitExiv2();
    try {
        Exiv2::Image::AutoPtr image
            = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(file.data()), static_cast<long>(file.size()));
        if (!image.get()) {
            error = "Exiv2 does not know the file";
            return false;
        }
        image->readMetadata();
        const int orientation = WrittenOrientation(params);

        Exiv2::ExifData exif = ExifOf(params);
        SetOrientation(exif, orientation);
        SetDimensions(exif, image->pixelWidth(), image->pixelHeight());
        const bool iptcHere = image->supportsMetadata(Exiv2::mdIptc);
        Exiv2::XmpData xmp = XmpOf(params);
        if (!iptcHere && !params.Iptc.empty())
            Exiv2::copyIptcToXmp(IptcOf(params), xmp);
        SetOrientation(xmp, orientation);

        // Exiv2 stores PNG EXIF as ImageMagick's hex text; viewers look for an eXIf chunk.
        const bool png = image->imageType() == Exiv2::ImageType::png;
        const std::vector<uint8_t> pngExif = png ? EncodeExif(exif) : std::vector<uint8_t>();
        image->setExifData(png ? Exiv2::ExifData() : exif);
        image->setXmpData(xmp);
        if (iptcHere)
            image->setIptcData(IptcOf(params));
        image->writeMetadata();

        Exiv2::BasicIo& io = image->io();
        io.open();
        io.seek(0, Exiv2::BasicIo::beg);
        const long size = io.size();
        Exiv2::DataBuf bytes = io.read(size);
        io.close();
        if (bytes.size_ != size) {
            error = "Exiv2 lost the file it wrote";
            return false;
        }
        file.assign(bytes.pData_, bytes.pData_ + bytes.size_);
        if (!pngExif.empty())
            InsertPngChunk(file, "eXIf", pngExif);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

void TrimMetadata(TIOParamsVals& params, TMetadataPolicy policy)
{
    if (policy == TMetadataPolicy::KeepAll)
        return;
    TrimStructured(params.Exif, policy);
    TrimJpegMarkers(params.JpegMarkers, policy);
    if (policy == TMetadataPolicy::StripAll) {
        const bool valid = params.Carried.Valid;
        params.Carried = TIECarriedMetadata();
        params.Carried.Valid = valid;
        params.Iptc.clear();
        params.GifComments.clear();
        params.PnmComments.clear();
        return;
    }

    EraseIf(params.Iptc, [policy](const TIEIptcRecord& r) {
        if (policy == TMetadataPolicy::StripLocation)
            return r.Record == 2 && std::find(IptcLocation.begin(), IptcLocation.end(), r.DataSet) != IptcLocation.end();
        return std::find(IptcRights.begin(), IptcRights.end(), std::pair(r.Record, r.DataSet)) == IptcRights.end();
    });
    if (!params.Carried.Valid)
        return;
    InitExiv2();
    try {
        Exiv2::ExifData exif = ExifOf(params);
        Exiv2::XmpData xmp = XmpOf(params);
        if (policy == TMetadataPolicy::StripLocation) {
            EraseIf(exif, [](const Exiv2::Exifdatum& d) {
                return d.groupName() == "GPSInfo" || d.key() == "Exif.Image.GPSTag";
            });
            EraseIf(xmp, [](const Exiv2::Xmpdatum& d) { return KeptKey(d.key(), XmpLocation); });
        } else {
            EraseIf(exif, [](const Exiv2::Exifdatum& d) { return !KeptKey(d.key(), ExifRights); });
            EraseIf(xmp, [](const Exiv2::Xmpdatum& d) { return !KeptKey(d.key(), XmpRights); });
        }
        params.Carried.Exif = EncodeExif(exif);
        params.Carried.Xmp = EncodeXmp(xmp);
    } catch (const std::exception&) {
        // What cannot be trimmed cannot be trusted to be trimmed: it goes.
        params.Carried.Exif.clear();
        params.Carried.Xmp.clear();
    }
}

} // namespace pixmill
