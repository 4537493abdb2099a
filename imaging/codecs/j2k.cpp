#include "j2k.h"

#include "imaging/codecs/iccprofile.h"
#include "imaging/core/detect.h"
#include "imaging/core/formatinfo.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/ielimits.h"
#include "imaging/core/iestream.h"
#include "imaging/core/imageiobase.h"
#include "imaging/core/ioparams.h"
#include "imaging/proc/imageproc.h"
#include "j2kglue.h"
#include "j2klayout.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace pixmill {
namespace {

enum class TKind { Gray, Rgb, YCbCr };

// Which library components make up the picture, in the order gray / R, G, B / Y, Cb, Cr, and
// which one holds opacity.
struct TMapping {
    TKind Kind = TKind::Gray;
    std::array<int, 3> Components {};
    int Count = 1;
    int Alpha = -1; // none
};

// What the mapping needs to know of one component.
struct TComponentView {
    int Precision = 0;
    bool Alpha = false;
    uint32_t Dx = 1, Dy = 1;
};

// The colour space a JP2 file declares decides; without an enumerated one (a bare code stream, or a
// JP2 file with an ICC profile) the library's answer stands. Enumerated spaces other than sRGB,
// gray and sYCC are not read.
std::optional<OPJ_COLOR_SPACE> ColourSpaceOf(const TJ2kLayout& layout, OPJ_COLOR_SPACE fromLibrary)
{
    switch (layout.EnumCS) {
    case 0: return fromLibrary;
    case 16: return OPJ_CLRSPC_SRGB;
    case 17: return OPJ_CLRSPC_GRAY;
    case 18: return OPJ_CLRSPC_SYCC;
    default: return std::nullopt;
    }
}

std::optional<TMapping> MapComponents(OPJ_COLOR_SPACE space, const std::vector<TComponentView>& comps)
{
    if (comps.empty())
        return std::nullopt;
    // Colour channels by their type: alpha channels never stand for a colour.
    std::vector<int> colour;
    for (size_t i = 0; i < comps.size(); ++i)
        if (!comps[i].Alpha)
            colour.push_back(int(i));
    TMapping m;
    switch (space) {
    case OPJ_CLRSPC_GRAY: m.Kind = TKind::Gray; break;
    case OPJ_CLRSPC_SRGB: m.Kind = TKind::Rgb; break;
    case OPJ_CLRSPC_SYCC: m.Kind = TKind::YCbCr; break;
    case OPJ_CLRSPC_UNSPECIFIED:
    case OPJ_CLRSPC_UNKNOWN: m.Kind = colour.size() >= 3 ? TKind::Rgb : TKind::Gray; break;
    default: return std::nullopt;
    }
    // A colour space of three channels with fewer present is read as the gray it holds.
    if (m.Kind != TKind::Gray && comps.size() < 3)
        m.Kind = TKind::Gray;
    m.Count = m.Kind == TKind::Gray ? 1 : 3;
    for (int i = 0; i < m.Count; ++i)
        m.Components[i] = int(colour.size()) >= m.Count ? colour[i] : i;
    // Opacity is the channel the JP2 channel definitions mark as such; without that mark one
    // component more than the colours is opacity, as gray + alpha and RGBA code streams are written.
    for (size_t i = 0; i < comps.size() && m.Alpha < 0; ++i)
        if (comps[i].Alpha)
            m.Alpha = int(i);
    if (m.Alpha < 0 && int(comps.size()) == m.Count + 1)
        m.Alpha = m.Count;
    // Nobody stores RGB with subsampled channels; a code stream that does holds luma and chroma.
    if (m.Kind == TKind::Rgb && (space == OPJ_CLRSPC_UNSPECIFIED || space == OPJ_CLRSPC_UNKNOWN)) {
        const TComponentView& y = comps[m.Components[0]];
        for (int i = 1; i < 3; ++i) {
            const TComponentView& c = comps[m.Components[i]];
            if (c.Dx != y.Dx || c.Dy != y.Dy)
                m.Kind = TKind::YCbCr;
        }
    }
    return m;
}

// The components as the library will deliver them, seen from the headers alone: a palette turns
// the one component it maps into one component per column.
std::vector<TComponentView> HeaderComponents(const opj_image_t& image, const TJ2kLayout& layout)
{
    std::vector<TComponentView> v;
    if (!layout.PalettePrecisions.empty() && image.numcomps > 0) {
        for (int bits : layout.PalettePrecisions)
            v.push_back({ bits, false, image.comps[0].dx, image.comps[0].dy });
        return v;
    }
    for (OPJ_UINT32 i = 0; i < image.numcomps; ++i)
        v.push_back({ int(image.comps[i].prec), false, image.comps[i].dx, image.comps[i].dy });
    return v;
}

std::vector<TComponentView> DecodedComponents(const opj_image_t& image)
{
    std::vector<TComponentView> v;
    for (OPJ_UINT32 i = 0; i < image.numcomps; ++i)
        v.push_back({ int(image.comps[i].prec), image.comps[i].alpha != 0, image.comps[i].dx, image.comps[i].dy });
    return v;
}

void SetParams(
    TIOParamsVals& params, const opj_image_t& image, const TMapping& m, const std::vector<TComponentView>& comps)
{
    params.Width = int32_t(int64_t(image.x1) - image.x0);
    params.Height = int32_t(int64_t(image.y1) - image.y0);
    params.BitsPerSample = comps[m.Components[0]].Precision;
    params.SamplesPerPixel = m.Count;
    params.SetDpiX(TImageIOBase::DefaultDpiX);
    params.SetDpiY(TImageIOBase::DefaultDpiY);
    params.FreeColorMap();
}

// One decoded component as the pixel loop reads it: each image column and row mapped to the
// component's own sample grid.
struct TPlane {
    const OPJ_INT32* Data = nullptr;
    int Shift = 24; // moves the top bit of a sample to bit 31
    std::vector<int64_t> Col; // sample column for each image column
    std::vector<int64_t> Row; // offset of the sample row for each image row
};

int64_t CeilDivPow2(int64_t v, int reduce)
{
    return (v + (int64_t(1) << reduce) - 1) >> reduce;
}

// The image area at a resolution `reduce` levels below the full one: each level halves the grid.
int64_t ReducedExtent(uint32_t from, uint32_t to, int reduce)
{
    return CeilDivPow2(to, reduce) - CeilDivPow2(from, reduce);
}

// Image pixel (x, y) lies at (x0 + x, y0 + y) on the reference grid; the component's sample there
// is the one at or before it. Positions outside the component read its first sample. Decoded
// `reduce` levels down, the grid and the component shrink alike, and the edges repeat.
bool MakePlane(
    const opj_image_t& image, const opj_image_comp_t& c, int reduce, int64_t width, int64_t height, TPlane& p)
{
    if (!c.data || c.dx == 0 || c.dy == 0 || c.w == 0 || c.h == 0 || c.prec < 1 || c.prec > 16)
        return false;
    p.Data = c.data;
    p.Shift = 32 - int(c.prec);
    auto map = [reduce](int64_t origin, uint32_t step, int64_t componentOrigin, int64_t count, int64_t i) {
        const int64_t at = (CeilDivPow2(origin, reduce) + i) / step
            - (reduce ? CeilDivPow2((origin + step - 1) / step, reduce) : componentOrigin);
        if (at >= 0 && at < count)
            return at;
        return reduce && at >= count ? count - 1 : int64_t(0);
    };
    p.Col.resize(size_t(width));
    for (int64_t x = 0; x < width; ++x)
        p.Col[size_t(x)] = map(image.x0, c.dx, c.x0, c.w, x);
    p.Row.resize(size_t(height));
    for (int64_t y = 0; y < height; ++y)
        p.Row[size_t(y)] = map(image.y0, c.dy, c.y0, c.h, y) * int64_t(c.w);
    return true;
}

// The 8 most significant bits of a sample of the plane's precision, its bits taken as they are.
inline uint8_t Top8(const TPlane& p, const OPJ_INT32* row, int64_t x)
{
    return uint8_t((uint32_t(row[p.Col[size_t(x)]]) << p.Shift) >> 24);
}

inline uint8_t Clamp255(int v)
{
    return uint8_t(std::clamp(v, 0, 255));
}

// Opacity keeps its full range whatever its precision: a one-bit mask gives 0 and 255.
void AlphaRow(const TPlane& p, int precision, int64_t y, int64_t width, uint8_t* out, bool& opaque)
{
    const OPJ_INT32* row = p.Data + p.Row[size_t(y)];
    const uint32_t mask = (uint32_t(1) << precision) - 1;
    const uint64_t max = mask;
    for (int64_t x = 0; x < width; ++x) {
        const uint64_t v = uint32_t(row[p.Col[size_t(x)]]) & mask;
        out[x] = uint8_t((v * 255 + max / 2) / max);
        opaque = opaque && out[x] == 255;
    }
}

void ConvertRow(
    TKind kind, bool bw, const std::array<TPlane, 3>& planes, int64_t y, int64_t width, uint8_t* out, int32_t rowLength)
{
    const OPJ_INT32* r0 = planes[0].Data + planes[0].Row[size_t(y)];
    if (kind == TKind::Gray) {
        if (bw) {
            std::memset(out, 0, size_t(rowLength));
            for (int64_t x = 0; x < width; ++x)
                if (Top8(planes[0], r0, x) != 0)
                    out[x >> 3] |= uint8_t(0x80 >> (x & 7));
            return;
        }
        for (int64_t x = 0; x < width; ++x, out += 3)
            out[0] = out[1] = out[2] = Top8(planes[0], r0, x);
        return;
    }
    const OPJ_INT32* r1 = planes[1].Data + planes[1].Row[size_t(y)];
    const OPJ_INT32* r2 = planes[2].Data + planes[2].Row[size_t(y)];
    if (kind == TKind::Rgb) {
        for (int64_t x = 0; x < width; ++x, out += 3) {
            out[2] = Top8(planes[0], r0, x);
            out[1] = Top8(planes[1], r1, x);
            out[0] = Top8(planes[2], r2, x);
        }
        return;
    }
    const TJ2kYCbCrTables& t = J2kYCbCrTables();
    for (int64_t x = 0; x < width; ++x, out += 3) {
        const int lum = Top8(planes[0], r0, x);
        const uint8_t cb = Top8(planes[1], r1, x), cr = Top8(planes[2], r2, x);
        out[2] = Clamp255(lum + t.CrR[cr]);
        out[1] = Clamp255(lum + t.CbG[cb] + t.CrG[cr]);
        out[0] = Clamp255(lum + t.CbB[cb]);
    }
}

void Fail(TProgressRec& progress, TIEFailure failure, std::string why)
{
    progress.Fail(failure, std::move(why));
}

void Fail(TProgressRec& progress, const TIEStatus& why)
{
    progress.Fail(why.Failure, why.Reason);
}

// The library's own words when it had any. Strict decoding stops at a code stream cut short.
void LibraryFail(TProgressRec& progress, const TOpjGlue& glue, const std::string& fallback)
{
    const std::string& text = glue.FirstError;
    const bool cut = glue.ReadPastEnd || text.find("too short") != std::string::npos
        || text.find("truncated") != std::string::npos || text.find("end of") != std::string::npos
        || text.find("inconsistent with stream length") != std::string::npos;
    const TIEFailure failure = cut ? TIEFailure::Truncated : TIEFailure::Corrupt;
    progress.Fail(failure, text.empty() ? fallback : "OpenJPEG: " + text);
}

std::string SpaceName(const TJ2kLayout& layout, OPJ_COLOR_SPACE space)
{
    return std::to_string(layout.EnumCS ? int(layout.EnumCS) : int(space));
}

} // namespace

const TJ2kYCbCrTables& J2kYCbCrTables()
{
    static const TJ2kYCbCrTables tables = [] {
        // Single-precision coefficients, rounded to nearest with ties to even (the default mode).
        constexpr float Kr = 0.299f, Kg = 0.587f, Kb = 0.114f;
        constexpr float CrToR = 2 * (1 - Kr), CbToB = 2 * (1 - Kb);
        constexpr float CrToG = Kr * CrToR / Kg, CbToG = Kb * CbToB / Kg;
        TJ2kYCbCrTables t {};
        for (int i = 0; i < 256; ++i) {
            const float d = float(i - 128);
            t.CrR[i] = int16_t(std::nearbyint(CrToR * d));
            t.CbB[i] = int16_t(std::nearbyint(CbToB * d));
            t.CrG[i] = int16_t(-std::nearbyint(CrToG * d));
            t.CbG[i] = int16_t(-std::nearbyint(CbToG * d));
        }
        return t;
    }();
    return tables;
}

void ReadJ2kStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool headerOnly, TProgressRec& progress)
{
    const bool isJp2 = Jp2SignatureTest(stream);
    if (!isJp2 && !J2kSignatureTest(stream))
        return Fail(progress, TIEFailure::NotThisFormat, "not a JPEG 2000 file: bad signature");

    // Sizes are checked before the library allocates anything for them.
    TJ2kLayout layout;
    TIEStatus why;
    const int64_t available = stream.Size() - stream.Position();
    if (!J2kScanLayout(stream, isJp2, layout, &why) || !J2kLayoutAcceptable(layout, available, false, &why))
        return Fail(progress, why);
    if (!J2kLayoutAcceptable(layout, available, true, &why)
        || !IEPlausibleSize(layout.Width(), layout.Height(), 24, available, J2kMaxExpansion)) {
        // A header read still tells the declared size, so that callers can refuse a bomb as too large.
        if (headerOnly) {
            params.Width = int32_t(layout.Width());
            params.Height = int32_t(layout.Height());
            return;
        }
        why.Set(TIEFailure::TooLarge,
            "image too large (" + std::to_string(layout.Width()) + " x " + std::to_string(layout.Height())
                + " pixels) for " + std::to_string(available) + " bytes");
        return Fail(progress, why);
    }

    TOpjGlue glue;
    glue.Stream = &stream;
    TOpjCodec codec(opj_create_decompress(isJp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    if (!codec)
        return Fail(progress, TIEFailure::OutOfMemory, "OpenJPEG: cannot create a decoder");
    J2kSilenceCodec(codec.get(), glue);
    opj_dparameters_t dp;
    opj_set_default_decoder_parameters(&dp);
    if (!opj_setup_decoder(codec.get(), &dp) || !opj_decoder_set_strict_mode(codec.get(), OPJ_TRUE))
        return LibraryFail(progress, glue, "OpenJPEG: cannot set up the decoder");
    TOpjStream input = J2kOpenStream(glue, true);
    if (!input)
        return Fail(progress, TIEFailure::OutOfMemory, "OpenJPEG: cannot create a stream");
    opj_image_t* header = nullptr;
    const bool headerRead = opj_read_header(input.get(), codec.get(), &header);
    TOpjImage image(header);
    if (!headerRead || !image || glue.LibraryError)
        return LibraryFail(progress, glue, "corrupt JPEG 2000 header");

    if (headerOnly) {
        const std::vector<TComponentView> comps = HeaderComponents(*image, layout);
        const std::optional<OPJ_COLOR_SPACE> space = ColourSpaceOf(layout, OPJ_CLRSPC_UNSPECIFIED);
        const std::optional<TMapping> m = space ? MapComponents(*space, comps) : std::nullopt;
        if (!m)
            return Fail(progress, TIEFailure::Unsupported,
                "unsupported JPEG 2000 colour space " + SpaceName(layout, OPJ_CLRSPC_UNSPECIFIED));
        SetParams(params, *image, *m, comps);
        return;
    }

    // Resolution levels the caller can do without: each one halves both sides, rounding up.
    int reduce = 0;
    if (params.DecodeMinWidth > 0 && params.DecodeMinHeight > 0) {
        while (reduce < 31 && ReducedExtent(image->x0, image->x1, reduce + 1) >= params.DecodeMinWidth
            && ReducedExtent(image->y0, image->y1, reduce + 1) >= params.DecodeMinHeight)
            ++reduce;
        // The library refuses more levels than the code stream has, with an error message that
        // is no fault of the file.
        while (reduce > 0 && !opj_set_decoded_resolution_factor(codec.get(), OPJ_UINT32(reduce)))
            --reduce;
        glue.LibraryError = false;
        glue.FirstError.clear();
    }

    if (!opj_decode(codec.get(), input.get(), image.get()) || !opj_end_decompress(codec.get(), input.get())
        || glue.LibraryError)
        return LibraryFail(progress, glue, "corrupt JPEG 2000 data");
    input.reset();

    const std::vector<TComponentView> comps = DecodedComponents(*image);
    const std::optional<OPJ_COLOR_SPACE> space = ColourSpaceOf(layout, image->color_space);
    const std::optional<TMapping> m = space ? MapComponents(*space, comps) : std::nullopt;
    if (!m)
        return Fail(progress, TIEFailure::Unsupported,
            "unsupported JPEG 2000 colour space " + SpaceName(layout, image->color_space));
    if (int64_t(image->x1) - image->x0 != layout.Width() || int64_t(image->y1) - image->y0 != layout.Height())
        return Fail(progress, TIEFailure::Corrupt, "corrupt JPEG 2000 image: its size differs from its SIZ segment");
    const int64_t width = ReducedExtent(image->x0, image->x1, reduce);
    const int64_t height = ReducedExtent(image->y0, image->y1, reduce);
    SetParams(params, *image, *m, comps);
    params.Width = int32_t(width);
    params.Height = int32_t(height);
    params.IccProfile = image->icc_profile_buf && image->icc_profile_len
        ? IccProfileFrom(image->icc_profile_buf, image->icc_profile_len)
        : std::vector<uint8_t>();

    std::array<TPlane, 3> planes;
    for (int i = 0; i < m->Count; ++i)
        if (!MakePlane(*image, image->comps[m->Components[i]], reduce, width, height, planes[i]))
            return Fail(progress, TIEFailure::Corrupt,
                "corrupt JPEG 2000 image: component " + std::to_string(m->Components[i]) + " was not decoded");
    TPlane alphaPlane;
    if (m->Alpha >= 0 && !MakePlane(*image, image->comps[m->Alpha], reduce, width, height, alphaPlane))
        return Fail(progress, TIEFailure::Corrupt,
            "corrupt JPEG 2000 image: component " + std::to_string(m->Alpha) + " was not decoded");
    const bool bw = params.BitsPerSample == 1 && params.SamplesPerPixel == 1;
    const std::string size = "(" + std::to_string(width) + " x " + std::to_string(height) + " pixels)";
    if (!bitmap.Allocate(int32_t(width), int32_t(height), bw ? TIEPixelFormat::Bw1 : TIEPixelFormat::Rgb24))
        return Fail(progress, TIEFailure::OutOfMemory, "not enough memory for " + size);
    TIEBitmap* alpha = nullptr;
    if (m->Alpha >= 0) {
        try {
            alpha = &bitmap.AlphaPlane();
        } catch (const std::bad_alloc&) {
            return Fail(progress, TIEFailure::OutOfMemory, "not enough memory for the opacity of " + size);
        }
    }
    bool opaque = true;
    progress.SetRows(height);
    for (int64_t y = 0; y < height; ++y) {
        ConvertRow(m->Kind, bw, planes, y, width, bitmap.RowPointer(int32_t(y)), bitmap.RowLength());
        if (alpha)
            AlphaRow(alphaPlane, int(image->comps[m->Alpha].prec), y, width, alpha->RowPointer(int32_t(y)), opaque);
        progress.Report(y);
        if (progress.Aborted())
            return;
    }
    if (alpha)
        alpha->AllMax = opaque;
}

void J2KReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly)
{
    ReadJ2kStream(stream, bitmap, params, paramsOnly, progress);
}

void JP2WriteFunction(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress)
{
    WriteJ2kStream(stream, bitmap, params, J2kFormatJp2, progress);
}

void J2KWriteFunction(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress)
{
    WriteJ2kStream(stream, bitmap, params, J2kFormatCodeStream, progress);
}

namespace {

constexpr int J2kDefaultCompression = 75;

void PrepareJ2k(const TFormatValues& v, TColorMode mode, TImageProc& proc, TIOParamsVals& p)
{
    // Compression 0 is lossless, as is a file marked not lossy; without the mark the compression
    // key was never read, and settings files written so still convert as they did.
    const int lossy = v.Get("Lossy");
    const int compression = lossy == 0 ? 0 : lossy == 1 ? v.Get("Compress") : J2kDefaultCompression;
    p.J2kRate = compression > 0 ? (100 - compression) / 1000.0 * 2 : 1.0;
    if (mode == TColorMode::Gray)
        proc.ConvertToGray();
}

TIEOutputFormat J2kOutput(int index, const char* name, int32_t writer)
{
    std::string extension = name;
    for (char& c : extension)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    TIEOutputFormat o;
    o.Index = index;
    o.Caption = std::string("JPEG 2000 (") + name + ")";
    o.Extension = extension;
    o.Writer = writer;
    o.Section = "JPEG2000";
    TFormatKey lossy = FlagKey("Lossy");
    lossy.Default = -1; // absent
    o.Keys = { lossy, NumberKey("Compress", 0, 99, J2kDefaultCompression) };
    o.Colors = { TColorMode::Gray, TColorMode::TrueColor };
    o.Prepare = PrepareJ2k;
    o.OptionsEntry = "Invoke_JPG2000OptionsDialog";
    o.OptionsPreview = true;
    o.HelpPage = "JPEG_2000_Save_Options";
    return o;
}

std::string DescribeJ2k(const TIOParamsVals& p)
{
    return "colour space " + std::to_string(p.J2kColorSpace);
}

} // namespace

TIEFileFormatInfo Jp2Format()
{
    TIEFileFormatInfo f;
    f.FileType = ioJP2;
    f.CarriesMetadata = true;
    f.MetadataAfterWriting = true;
    f.FullName = "JPEG2000";
    f.Extensions = "JP2";
    f.DialogPage = 512;
    f.ReadFunction = J2KReadFunction;
    f.WriteFunction = JP2WriteFunction;
    f.HasWriter = true;
    f.ContentTests = { { DetectRank::Structure + 5, Jp2SignatureTest } };
    f.Outputs = { J2kOutput(6, "JP2", ioJP2) };
    f.DescribeParams = DescribeJ2k;
    return f;
}

TIEFileFormatInfo J2kFormat()
{
    TIEFileFormatInfo f;
    f.FileType = ioJ2K;
    f.FullName = "JPEG2000 Code Stream";
    f.Extensions = "J2K;JPC;J2C";
    f.DialogPage = 512;
    f.ReadFunction = J2KReadFunction;
    f.WriteFunction = J2KWriteFunction;
    f.HasWriter = true;
    f.ContentTests = { { DetectRank::Structure + 6, J2kSignatureTest } };
    // The code stream goes into every JPEG 2000 file but .jp2 (the .jpx entry too, as it always did).
    f.Outputs = { J2kOutput(4, "J2C", ioJ2K), J2kOutput(5, "J2K", ioJ2K), J2kOutput(7, "JPC", ioJ2K),
        J2kOutput(8, "JPX", ioJ2K) };
    f.DescribeParams = DescribeJ2k;
    return f;
}

} // namespace pixmill
