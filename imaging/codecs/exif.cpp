// EXIF metadata read from and written to TIFF structures: the primary directory's camera tags and
// the EXIF sub-directory.

#include "exif.h"

#include "imaging/codecs/tiffdir.h"
#include "imaging/core/bytes.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/core/ioparams.h"
#include "tiffilt_p.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <iterator>
#include <string>

namespace pixmill {

using tiff::TIfdBuilder;

namespace {

// A text longer than this is a broken count, not metadata.
constexpr uint32_t MaxTextBytes = 1048575;
// A JPEG marker's 16-bit length counts its own two bytes, so 65535 - 2 bytes remain for the
// payload.
constexpr size_t MaxApp1Payload = 65533;

// Ties a tag to the string member that holds it, so reading and writing walk the same tables.
struct TTextTag {
    uint16_t Tag;
    std::string TIEExifBlock::*Field;
};

// A SHORT field (BYTE, SHORT and LONG are all accepted when reading). Has is null where 0 means
// "not recorded". Undefined fields are single bytes of type UNDEFINED, as EXIF stores FileSource and
// SceneType.
struct TIntTag {
    uint16_t Tag;
    int TIEExifBlock::*Field;
    bool TIEExifBlock::*Has;
    // Undefined also narrows the writable range from 0..65535 to 0..255.
    bool Undefined;
};

// A RATIONAL or SRATIONAL field. CodingOnly fields describe how the original JPEG was compressed and
// would be wrong for the pixels of a TIFF page.
struct TRationalTag {
    uint16_t Tag;
    double TIEExifBlock::*Field;
    bool TIEExifBlock::*Has;
    // Signed selects SRATIONAL when writing and lets negative values through; unsigned fields drop
    // them.
    bool Signed;
    bool CodingOnly;
};

using E = TIEExifBlock;

// Text tags of the primary directory; ReadPrimary and AddExifTags both walk this table.
const TTextTag PrimaryTexts[] = {
    { 270, &E::ImageDescription },
    { 271, &E::Make },
    { 272, &E::Model },
    { 305, &E::Software },
    { 306, &E::DateTime },
    { 315, &E::Artist },
    { 33432, &E::Copyright },
};

// Text tags of the EXIF sub-directory, shared by ReadSub and AddSubTags, so a tag added here is
// both read and written.
const TTextTag SubTexts[] = {
    { 36867, &E::DateTimeOriginal },
    { 36868, &E::DateTimeDigitized },
    { 37520, &E::SubsecTime },
    { 37521, &E::SubsecTimeOriginal },
    { 37522, &E::SubsecTimeDigitized },
    { 40964, &E::RelatedSoundFile },
    { 42035, &E::LensMake },
    { 42036, &E::LensModel },
};

// These are read through TFieldReader::Int, so a negative value or one above INT32_MAX leaves the
// field at its default.
const TIntTag SubInts[] = {
    { 34850, &E::ExposureProgram, &E::HasExposureProgram, false },
    { 34855, &E::ISOSpeedRatings, nullptr, false },
    { 37383, &E::MeteringMode, &E::HasMeteringMode, false },
    { 37384, &E::LightSource, &E::HasLightSource, false },
    { 37385, &E::Flash, &E::HasFlash, false },
    { 40961, &E::ColorSpace, nullptr, false },
    { 41488, &E::FocalPlaneResolutionUnit, nullptr, false },
    { 41495, &E::SensingMethod, nullptr, false },
    { 41728, &E::FileSource, nullptr, true },
    { 41729, &E::SceneType, nullptr, true },
    { 41986, &E::ExposureMode, &E::HasExposureMode, false },
    { 41987, &E::WhiteBalance, &E::HasWhiteBalance, false },
    { 41989, &E::FocalLengthIn35mmFilm, &E::HasFocalLengthIn35mmFilm, false },
    { 41990, &E::SceneCaptureType, &E::HasSceneCaptureType, false },
};

// CompressedBitsPerPixel is the only coding-only entry, so it is the one rational dropped when
// writing a TIFF page.
const TRationalTag SubRationals[] = {
    { 33434, &E::ExposureTime, nullptr, false, false },
    { 33437, &E::FNumber, nullptr, false, false },
    { 37122, &E::CompressedBitsPerPixel, nullptr, false, true },
    { 37377, &E::ShutterSpeedValue, &E::HasShutterSpeedValue, true, false },
    { 37378, &E::ApertureValue, &E::HasApertureValue, false, false },
    { 37379, &E::BrightnessValue, &E::HasBrightnessValue, true, false },
    { 37380, &E::ExposureBiasValue, &E::HasExposureBiasValue, true, false },
    { 37381, &E::MaxApertureValue, &E::HasMaxApertureValue, false, false },
    { 37382, &E::SubjectDistance, &E::HasSubjectDistance, false, false },
    { 37386, &E::FocalLength, nullptr, false, false },
    { 41486, &E::FocalPlaneXResolution, nullptr, false, false },
    { 41487, &E::FocalPlaneYResolution, nullptr, false, false },
    { 41493, &E::ExposureIndex, nullptr, false, false },
    { 41988, &E::DigitalZoomRatio, &E::HasDigitalZoomRatio, false, false },
};

// These tags are handled one by one rather than through the tables above.
enum : uint16_t {
    TagXResolution = 282,
    TagYResolution = 283,
    TagOrientation = 274,
    TagResolutionUnit = 296,
    TagWhitePoint = 318,
    TagPrimaryChromaticities = 319,
    TagYCbCrCoefficients = 529,
    TagYCbCrPositioning = 531,
    TagReferenceBlackWhite = 532,
    TagExifVersion = 36864,
    TagUserComment = 37510,
    TagFlashpixVersion = 40960,
    TagPixelXDimension = 40962,
    TagPixelYDimension = 40963,
};

// ---------------------------------------------------------------------------------------------
// Reading

class TFieldReader {
public:
    // Holds references only, so the reader and the directory must outlive it.
    TFieldReader(TTiffReader& reader, const TTiffDirectory& dir)
        : R(reader)
        , D(dir)
    {
    }

    // index picks one value of a multi-valued tag. On failure value is left untouched, so a
    // caller's preset default survives.
    bool Number(uint16_t tag, double& value, uint32_t index = 0)
    {
        const TTiffEntry* e = D.Find(tag);
        double v = 0;
        // Rationals with a zero denominator, NaN and infinity are no values.
        if (!e || !R.Number(*e, index, v) || !std::isfinite(v))
            return false;
        value = v;
        return true;
    }

    bool Int(uint16_t tag, int& value)
    {
        double v = 0;
        // The cast truncates toward zero, so 2.7 gives 2. Values above INT32_MAX are rejected, not
        // clamped.
        if (!Number(tag, v) || v < 0 || v > double(INT32_MAX))
            return false;
        value = static_cast<int>(v);
        return true;
    }

    std::string Text(uint16_t tag)
    {
        const TTiffEntry* e = D.Find(tag);
        std::string s;
        // A missing tag, or a count above MaxTextBytes, gives an empty string without reading
        // anything.
        if (e && e->Count <= MaxTextBytes)
            R.Text(*e, s);
        return s;
    }

    // A version field: four characters of type UNDEFINED (ASCII from some writers).
    std::string Version(uint16_t tag)
    {
        const TTiffEntry* e = D.Find(tag);
        std::vector<uint8_t> bytes;
        if (!e || (e->Type != TiffUndefined && e->Type != TiffAscii && e->Type != TiffByte) || !R.Raw(*e, bytes, 4))
            return {};
        // The result stops at the first zero byte, so a terminator from an ASCII-typed writer is
        // not kept.
        return std::string(bytes.begin(), std::find(bytes.begin(), bytes.end(), uint8_t(0)));
    }

    bool Bytes(uint16_t tag, std::vector<uint8_t>& bytes)
    {
        const TTiffEntry* e = D.Find(tag);
        // The extra 8 bytes let a UserComment hold its character code on top of the longest text.
        return e && e->Count <= MaxTextBytes + 8 && R.Raw(*e, bytes);
    }

    // UNICODE user comments are decoded in the structure's byte order unless they carry a
    // byte-order mark.
    bool BigEndian() const { return R.BigEndian(); }

private:
    TTiffReader& R;
    const TTiffDirectory& D;
};

// Encodes one code point in 1 to 4 bytes; for example, U+00E9 gives C3 A9. Utf16ToUtf8, the only
// caller shown, never passes more than U+10FFFF.
void AppendUtf8(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// UTF-16 code units to UTF-8, up to the first zero unit; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const uint8_t* p, size_t bytes, bool big)
{
    auto unit = [&](size_t i) -> uint32_t {
        return big ? (uint32_t(p[2 * i]) << 8) | p[2 * i + 1] : p[2 * i] | (uint32_t(p[2 * i + 1]) << 8);
    };
    // An odd trailing byte is ignored.
    const size_t n = bytes / 2;
    size_t i = 0;
    // A byte-order mark overrides the file's byte order; some writers add one.
    if (n > 0 && (unit(0) == 0xFEFF || unit(0) == 0xFFFE)) {
        // Reading 0xFFFE means the mark was read in the wrong order, so the order flips for every
        // unit after it.
        if (unit(0) == 0xFFFE)
            big = !big;
        i = 1;
    }
    std::string out;
    for (; i < n; ++i) {
        const uint32_t u = unit(i);
        if (u == 0)
            break;
        // A high surrogate followed by a low one is joined. For example, D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = U+1F600.
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) < 0xE000) {
            AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u < 0xE000) {
            AppendUtf8(out, 0xFFFD);
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

// The 8-byte character code, then the comment. Cameras pad the comment with spaces or zeros.
void ReadUserComment(TFieldReader& f, TIEExifBlock& e)
{
    std::vector<uint8_t> bytes;
    if (!f.Bytes(TagUserComment, bytes) || bytes.size() < 8)
        return;
    // The code is cut at its first zero within the 8 bytes, so "ASCII" followed by three zeros
    // gives "ASCII".
    const auto codeEnd = std::find(bytes.begin(), bytes.begin() + 8, uint8_t(0));
    std::string code(bytes.begin(), codeEnd);
    while (!code.empty() && code.back() == ' ')
        code.pop_back();
    std::string text;
    // Any other code, JIS and unknown ones included, is copied as bytes up to the first zero.
    if (code == "UNICODE")
        text = Utf16ToUtf8(bytes.data() + 8, bytes.size() - 8, f.BigEndian());
    else
        text.assign(bytes.begin() + 8, std::find(bytes.begin() + 8, bytes.end(), uint8_t(0)));
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    // Both fields are set only when the tag holds at least 8 bytes; otherwise they keep the fresh
    // block's defaults.
    e.UserCommentCode = std::move(code);
    e.UserComment = std::move(text);
}

// All N values must read; one failure leaves the whole array unchanged, so a partial array is
// never stored.
template <size_t N> void ReadNumbers(TFieldReader& f, uint16_t tag, std::array<double, N>& values)
{
    std::array<double, N> v {};
    for (uint32_t i = 0; i < N; ++i)
        if (!f.Number(tag, v[i], i))
            return; // all or nothing
    values = v;
}

void ReadPrimary(TFieldReader& f, TIEExifBlock& e)
{
    for (const TTextTag& t : PrimaryTexts)
        e.*t.Field = f.Text(t.Tag);
    f.Number(TagXResolution, e.XResolution);
    f.Number(TagYResolution, e.YResolution);
    // This preset inch unit survives when the tag is missing or unreadable, because Int leaves the
    // value alone on failure.
    e.ResolutionUnit = 2;
    f.Int(TagResolutionUnit, e.ResolutionUnit);
    f.Int(TagOrientation, e.Orientation);
    f.Int(TagYCbCrPositioning, e.YCbCrPositioning);
    ReadNumbers(f, TagWhitePoint, e.WhitePoint);
    ReadNumbers(f, TagPrimaryChromaticities, e.PrimaryChromaticities);
    ReadNumbers(f, TagYCbCrCoefficients, e.YCbCrCoefficients);
    ReadNumbers(f, TagReferenceBlackWhite, e.ReferenceBlackWhite);
}

void ReadSub(TFieldReader& f, TIEExifBlock& e)
{
    for (const TTextTag& t : SubTexts)
        e.*t.Field = f.Text(t.Tag);
    for (const TIntTag& t : SubInts) {
        // On failure the field keeps its default, and Has, where one exists, records whether the
        // read succeeded.
        const bool found = f.Int(t.Tag, e.*t.Field);
        if (t.Has)
            e.*t.Has = found;
    }
    for (const TRationalTag& t : SubRationals) {
        const bool found = f.Number(t.Tag, e.*t.Field);
        if (t.Has)
            e.*t.Has = found;
    }
    e.ExifVersion = f.Version(TagExifVersion);
    e.FlashpixVersion = f.Version(TagFlashpixVersion);
    f.Int(TagPixelXDimension, e.PixelXDimension);
    f.Int(TagPixelYDimension, e.PixelYDimension);
    ReadUserComment(f, e);
}

// ---------------------------------------------------------------------------------------------
// Writing

void PutRational(std::vector<uint8_t>& out, double value, bool isSigned)
{
    // Each rational is the numerator, then the denominator, as four little-endian bytes each.
    // Unstorable values arrive as 0/1.
    uint32_t n = 0, d = 1;
    ExifRational(value, isSigned, n, d);
    uint8_t b[8];
    PutLe32(b, n);
    PutLe32(b + 4, d);
    out.insert(out.end(), b, b + 8);
}

void AddRationals(TIfdBuilder& ifd, uint16_t tag, const double* values, size_t count, bool isSigned)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i)
        PutRational(bytes, values[i], isSigned);
    // count is the number of rationals, not bytes; each one takes 8.
    ifd.AddBytes(tag, isSigned ? TiffSRational : TiffRational, bytes, static_cast<uint32_t>(count));
}

template <size_t N> void AddRationalArray(TIfdBuilder& ifd, uint16_t tag, const std::array<double, N>& values)
{
    // An all-zero array counts as unset and writes no tag. A single negative or non-finite value
    // drops the whole array.
    const bool any = std::any_of(values.begin(), values.end(), [](double v) { return v != 0; });
    const bool storable
        = std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v) && v >= 0; });
    if (any && storable)
        AddRationals(ifd, tag, values.data(), N, false);
}

void AddVersion(TIfdBuilder& ifd, uint16_t tag, const std::string& version)
{
    // An empty version writes no tag.
    if (version.empty())
        return;
    const std::vector<uint8_t> bytes(version.begin(), version.end());
    ifd.AddBytes(tag, TiffUndefined, bytes, static_cast<uint32_t>(bytes.size()));
}

// Code points of a UTF-8 text; a byte that starts no valid sequence stands for itself (Latin-1).
std::vector<uint32_t> Utf8CodePoints(const std::string& s)
{
    std::vector<uint32_t> out;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        const uint8_t b = p[i];
        // extra is the number of continuation bytes the lead byte announces. Bytes C0, C1 and F5
        // to FF start no sequence, so they get 0.
        int extra = b >= 0xF0 && b < 0xF5 ? 3 : b >= 0xE0 && b < 0xF0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : 0;
        uint32_t c = extra == 3 ? b & 0x07 : extra == 2 ? b & 0x0F : b & 0x1F;
        bool ok = extra > 0;
        for (int k = 1; ok && k <= extra; ++k) {
            // On a truncated sequence or a byte that is not a continuation, only the lead byte is
            // taken, and decoding resumes right after it.
            if (i + k >= n || (p[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                c = (c << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are no valid sequences.
        if (ok
            && ((extra == 2 && c < 0x800) || (extra == 3 && (c < 0x10000 || c > 0x10FFFF))
                || (c >= 0xD800 && c < 0xE000)))
            ok = false;
        if (ok) {
            out.push_back(c);
            i += size_t(extra) + 1;
        } else {
            // The byte stands for itself, so a lone 0xE9 becomes U+00E9.
            out.push_back(b);
            ++i;
        }
    }
    return out;
}

void AddUserComment(TIfdBuilder& ifd, const TIEExifBlock& e)
{
    // An empty comment writes no tag, so its character code is not written either.
    if (e.UserComment.empty())
        return;
    // Any byte of 0x80 or above forces the UNICODE form below, whatever code the block names,
    // unless that code is JIS.
    const bool ascii
        = std::all_of(e.UserComment.begin(), e.UserComment.end(), [](char c) { return uint8_t(c) < 0x80; });
    std::vector<uint8_t> bytes;
    auto code = [&](const char(&name)[9]) { bytes.assign(name, name + 8); };
    // JIS text is stored byte for byte; only the code tells the encoding.
    if (e.UserCommentCode == "JIS") {
        code("JIS\0\0\0\0\0");
        bytes.insert(bytes.end(), e.UserComment.begin(), e.UserComment.end());
    } else if (e.UserCommentCode == "UNICODE" || !ascii) {
        // UCS-2 in the structure's byte order, which is always little-endian here.
        code("UNICODE\0");
        // Code points above U+FFFF become surrogate pairs: U+1F600 gives D83D DE00, and each unit
        // is written low byte first.
        for (uint32_t c : Utf8CodePoints(e.UserComment)) {
            uint16_t units[2];
            int count = 1;
            if (c >= 0x10000) {
                units[0] = static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10));
                units[1] = static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
                count = 2;
            } else {
                units[0] = static_cast<uint16_t>(c);
            }
            for (int k = 0; k < count; ++k) {
                bytes.push_back(static_cast<uint8_t>(units[k]));
                bytes.push_back(static_cast<uint8_t>(units[k] >> 8));
            }
        }
    } else {
        // Pure ASCII text under an ASCII or unrecognised code is stored with the ASCII code.
        code("ASCII\0\0\0");
        bytes.insert(bytes.end(), e.UserComment.begin(), e.UserComment.end());
    }
    ifd.AddBytes(TagUserComment, TiffUndefined, bytes, static_cast<uint32_t>(bytes.size()));
}

// EXIF allows SHORT or LONG; libtiff takes only LONG.
void AddDimension(TIfdBuilder& ifd, uint16_t tag, int32_t value)
{
    // Zero or negative dimensions write no tag.
    if (value > 0)
        ifd.AddLong(tag, static_cast<uint32_t>(value));
}

void AddSubTags(TIfdBuilder& sub, const TIEExifBlock& e, int32_t imageWidth, int32_t imageHeight)
{
    // page means the tags describe a TIFF page's own pixels, as exif.h describes.
    const bool page = imageWidth > 0 && imageHeight > 0;
    for (const TTextTag& t : SubTexts)
        sub.AddAscii(t.Tag, e.*t.Field);
    for (const TIntTag& t : SubInts) {
        const int v = e.*t.Field;
        // Without a Has member, a value of zero means not recorded and writes nothing.
        const bool present = t.Has ? e.*t.Has : v != 0;
        // A value out of the field's range cannot be stored truthfully.
        if (!present || v < 0 || v > (t.Undefined ? 255 : 65535))
            continue;
        if (t.Undefined)
            sub.AddBytes(t.Tag, TiffUndefined, { static_cast<uint8_t>(v) }, 1);
        else
            sub.AddShort(t.Tag, static_cast<uint32_t>(v));
    }
    for (const TRationalTag& t : SubRationals) {
        const double v = e.*t.Field;
        const bool present = t.Has ? e.*t.Has : v != 0;
        // The skipped cases are: not recorded, coding-only on a page, not finite, and negative for
        // an unsigned field.
        if (!present || (page && t.CodingOnly) || !std::isfinite(v) || (!t.Signed && v < 0))
            continue;
        AddRationals(sub, t.Tag, &v, 1, t.Signed);
    }
    AddVersion(sub, TagExifVersion, e.ExifVersion);
    AddVersion(sub, TagFlashpixVersion, e.FlashpixVersion);
    // On a page its own size replaces the dimensions recorded in the block.
    AddDimension(sub, TagPixelXDimension, page ? imageWidth : e.PixelXDimension);
    AddDimension(sub, TagPixelYDimension, page ? imageHeight : e.PixelYDimension);
    AddUserComment(sub, e);
}

} // namespace

// Worked example for 1/3: 0.333… × 1000000 rounds to 333333, giving 333333/1000000. For 5000, 5000
// × 1000000 exceeds Limit, so den drops to 100000, giving 500000000/100000.
void ExifRational(double value, bool isSigned, uint32_t& numerator, uint32_t& denominator)
{
    numerator = 0;
    denominator = 1;
    if (!std::isfinite(value) || (!isSigned && value < 0))
        return;
    // Limit sits just below INT32_MAX, so the rounded numerator fits a signed field as well as an
    // unsigned one.
    constexpr double Limit = 2147483640.0;
    uint32_t den = 1000000;
    // A value too large even at den 1 stops the loop at 1 and is clamped below.
    while (den > 1 && std::fabs(value) * den > Limit)
        den /= 10;
    // nearbyint rounds ties to even in the default rounding mode.
    const int savedMode = std::fegetround();
    // Rounding is forced to nearest for this one call, and the caller's mode is restored right
    // after.
    std::fesetround(FE_TONEAREST);
    double n = std::nearbyint(value * den);
    std::fesetround(savedMode);
    if (isSigned) {
        // The range is kept symmetric, -2147483647 to 2147483647, and the int32 bits are then
        // stored as uint32.
        n = std::clamp(n, double(INT32_MIN) + 1, double(INT32_MAX));
        numerator = static_cast<uint32_t>(static_cast<int32_t>(n));
    } else {
        numerator = static_cast<uint32_t>(std::min(n, double(UINT32_MAX)));
    }
    denominator = den;
}

// A fresh block is filled and moved into exif at the end. Earlier contents are therefore replaced
// even when no sub-directory is found.
bool ReadExifFields(TTiffReader& reader, const TTiffDirectory& primary, TIEExifBlock& exif)
{
    TIEExifBlock e;
    e.HasData = exif.HasData;
    TFieldReader f(reader, primary);
    ReadPrimary(f, e);
    bool found = false;
    uint32_t offset = 0;
    TTiffDirectory sub;
    const TTiffEntry* pointer = primary.Find(ExifSubIfdTag);
    // An offset of 0, or one equal to the primary directory's own, is skipped, so the primary
    // directory is never read as its own sub-directory.
    if (pointer && reader.Unsigned(*pointer, 0, offset) && offset != 0 && offset != primary.Offset
        && reader.ReadDirectory(offset, sub)) {
        TFieldReader s(reader, sub);
        ReadSub(s, e);
        found = true;
    }
    exif = std::move(e);
    return found;
}

void AddExifTags(TIfdBuilder& ifd, const TIEExifBlock& e, int32_t orientation, int32_t imageWidth, int32_t imageHeight)
{
    const bool page = imageWidth > 0 && imageHeight > 0;
    for (const TTextTag& t : PrimaryTexts)
        ifd.AddAscii(t.Tag, e.*t.Field);
    // Stored in dots per inch, whatever unit the block holds them in.
    const double f = e.ResolutionUnit == 3 ? 2.54 : 1.0;
    auto resolution = [&](double v) {
        const double dpi = std::trunc(v * f);
        // A resolution that truncates to 0, or does not fit in 32 bits, gives 0.
        return dpi > 0 && dpi < 4294967295.0 ? static_cast<uint32_t>(dpi) : 0u;
    };
    const uint32_t xres = resolution(e.XResolution), yres = resolution(e.YResolution);
    // A page always gets the three resolution tags, even as 0/1 when no resolution is known.
    if (xres > 0 || yres > 0 || page) {
        ifd.AddRational(TagXResolution, xres, 1);
        ifd.AddRational(TagYResolution, yres, 1);
        ifd.AddShort(TagResolutionUnit, 2);
    }
    if (orientation >= 1 && orientation <= 8)
        ifd.AddShort(TagOrientation, static_cast<uint32_t>(orientation));
    AddRationalArray(ifd, TagWhitePoint, e.WhitePoint);
    AddRationalArray(ifd, TagPrimaryChromaticities, e.PrimaryChromaticities);
    // The YCbCr fields describe the JPEG coding; a TIFF page's own Photometric says what its pixels are.
    if (!page) {
        AddRationalArray(ifd, TagYCbCrCoefficients, e.YCbCrCoefficients);
        if (e.YCbCrPositioning > 0 && e.YCbCrPositioning <= 65535)
            ifd.AddShort(TagYCbCrPositioning, static_cast<uint32_t>(e.YCbCrPositioning));
        AddRationalArray(ifd, TagReferenceBlackWhite, e.ReferenceBlackWhite);
    }

    // The sub-directory is written before the pointer tag is added, so its offset is known. An
    // empty one writes nothing and adds no pointer.
    TIfdBuilder sub = ifd.Nested();
    AddSubTags(sub, e, imageWidth, imageHeight);
    if (sub.Count() == 0)
        return;
    ifd.AddLong(ExifSubIfdTag, sub.WriteDirectory(0));
}

std::vector<uint8_t> ExifApp1Payload(const TIEExifBlock& exif)
{
    TIEMemoryStream out;
    bool abort = false;
    // "Exif", two zero bytes, then the TIFF header whose directory offset is filled in at the end.
    const uint8_t head[14] = { 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 0, 0, 0, 0 };
    if (!SafeWrite(out, abort, head, sizeof head))
        return {};
    TIfdBuilder ifd(out, 6, abort);
    // No page size is passed, so the YCbCr tags and the recorded pixel dimensions are kept.
    AddExifTags(ifd, exif, exif.Orientation);
    const uint32_t at = ifd.WriteDirectory(0);
    // Any failed write gives an empty result.
    if (abort)
        return {};
    std::vector<uint8_t> bytes = out.TakeBytes();
    // An empty result here makes the caller write no EXIF at all rather than a split or truncated
    // marker.
    if (bytes.size() > MaxApp1Payload)
        return {};
    // Bytes 10 to 13 are the TIFF header's first-directory offset, left as zero in head until the
    // directory's position is known.
    PutLe32(bytes.data() + 10, at);
    return bytes;
}

bool SetExifOrientation(std::vector<uint8_t>& data, size_t tiffStart, uint16_t orientation)
{
    // At least the 8-byte TIFF header must follow tiffStart.
    if (tiffStart > data.size() || data.size() - tiffStart < 8)
        return false;
    uint8_t* t = data.data() + tiffStart;
    const size_t size = data.size() - tiffStart;
    const bool little = t[0] == 'I' && t[1] == 'I';
    if (!little && !(t[0] == 'M' && t[1] == 'M'))
        return false;
    auto u16 = [little](const uint8_t* p) { return little ? Le16(p) : Be16(p); };
    auto u32 = [little](const uint8_t* p) { return little ? Le32(p) : Be32(p); };
    const uint32_t ifd = u32(t + 4);
    // An offset below 8 would point into the header; above size - 2 the entry count would not fit.
    if (ifd < 8 || ifd > size - 2)
        return false;
    const uint32_t count = u16(t + ifd);
    // Entries are 12 bytes each after the 2-byte count, and all of them must lie within the data.
    // For example, with size 100 and ifd 8, at most (100 - 8 - 2) / 12 = 7 entries.
    if (count > (size - ifd - 2) / 12)
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* e = t + ifd + 2 + 12 * i;
        if (u16(e) != TagOrientation)
            continue;
        // Any other layout is refused rather than rewritten, so the structure's size and every
        // offset in it stay unchanged.
        if (u16(e + 2) != 3 || u32(e + 4) != 1) // SHORT, one value, held in the entry itself
            return false;
        if (little)
            PutLe16(e + 8, orientation);
        else {
            e[8] = static_cast<uint8_t>(orientation >> 8);
            e[9] = static_cast<uint8_t>(orientation);
        }
        return true;
    }
    // With no Orientation entry nothing is added, so a caller wanting one must rebuild the
    // structure.
    return false;
}

} // namespace pixmill
