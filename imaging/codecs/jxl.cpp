#include "jxl.h"

#include "imaging/codecs/boxexif.h"
#include "imaging/codecs/iccprofile.h"
#include "imaging/codecs/metadata.h"
#include "imaging/codecs/rgbrows.h"
#include "imaging/core/detect.h"
#include "imaging/core/formatinfo.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/ielimits.h"
#include "imaging/core/iestream.h"
#include "imaging/core/ioparams.h"
#include "imaging/proc/compose.h"
#include "imaging/proc/imageproc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <jxl/decode.h>
#include <jxl/encode.h>
#include <lcms2.h>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace pixmill {
namespace {

// A flat picture codes to almost nothing; beyond this many pixel bytes per file byte a large
// declared size is taken for a hostile header.
constexpr int64_t JxlMaxExpansion = int64_t(1) << 16;
// EXIF boxes larger than this are not metadata we can use (the APP1 limit is 64 KiB).
constexpr size_t MaxExifBox = size_t(1) << 20;

struct TDecoderFree {
    void operator()(JxlDecoder* d) const { JxlDecoderDestroy(d); }
};
struct TEncoderFree {
    void operator()(JxlEncoder* e) const { JxlEncoderDestroy(e); }
};
using TJxlDecoder = std::unique_ptr<JxlDecoder, TDecoderFree>;
using TJxlEncoder = std::unique_ptr<JxlEncoder, TEncoderFree>;

// Where the decoder's rows go: RGB or RGBA runs into the BGR rows and the alpha plane.
struct TRowSink {
    TIEBitmap* Bitmap = nullptr;
    TIEBitmap* Alpha = nullptr;
    size_t Channels = 3;
    int32_t Width = 0, Height = 0;
    bool Opaque = true;
};

void TakeRun(void* opaque, size_t x, size_t y, size_t count, const void* pixels)
{
    auto* sink = static_cast<TRowSink*>(opaque);
    if (y >= size_t(sink->Height) || x >= size_t(sink->Width) || count > size_t(sink->Width) - x)
        return;
    uint8_t* a = sink->Alpha ? sink->Alpha->RowPointer(int32_t(y)) + x : nullptr;
    if (!RgbToBgrRow(static_cast<const uint8_t*>(pixels), sink->Channels, sink->Bitmap->RowPointer(int32_t(y)) + 3 * x,
            a, count))
        sink->Opaque = false;
}

// The EXIF box being collected: the decoder fills the buffer and asks for more room when it is full.
struct TBoxBuffer {
    std::vector<uint8_t> Data;
    size_t Filled = 0;
    bool Active = false;
};

bool GrowBox(JxlDecoder* dec, TBoxBuffer& box)
{
    const size_t left = JxlDecoderReleaseBoxBuffer(dec);
    box.Filled = box.Data.size() - left;
    if (box.Data.size() >= MaxExifBox)
        return false;
    box.Data.resize(std::max<size_t>(box.Data.size() * 2, 4096));
    return JxlDecoderSetBoxBuffer(dec, box.Data.data() + box.Filled, box.Data.size() - box.Filled) == JXL_DEC_SUCCESS;
}

void FinishBox(JxlDecoder* dec, TBoxBuffer& box, TIOParamsVals& params)
{
    if (!box.Active)
        return;
    box.Active = false;
    const size_t left = JxlDecoderReleaseBoxBuffer(dec);
    box.Filled = box.Data.size() - left;
    TIEExifBlock exif;
    if (!params.Exif.HasData && ParseBoxExif(box.Data.data(), box.Filled, exif)) {
        params.Exif = std::move(exif);
        // Whole, for the file written: Exiv2 cannot open a box the encoder compressed.
        const std::vector<uint8_t> payload(box.Data.begin(), box.Data.begin() + std::ptrdiff_t(box.Filled));
        CarryBlocks(payload, std::string(), params);
    }
}

void FillParams(const JxlBasicInfo& info, TIOParamsVals& params)
{
    params.Width = int32_t(info.xsize);
    params.Height = int32_t(info.ysize);
    params.BitsPerSample = int32_t(std::min<uint32_t>(info.bits_per_sample, 32));
    params.SamplesPerPixel = int32_t(info.num_color_channels) + (info.alpha_bits > 0 ? 1 : 0);
    // The code stream's orientation rules over what an EXIF box says.
    params.SetOrientation(info.orientation >= 1 && info.orientation <= 8 ? int32_t(info.orientation) : 1);
}

struct TTransformFree {
    void operator()(void* t) const { cmsDeleteTransform(t); }
};
using TTransform = std::unique_ptr<void, TTransformFree>;

// Pixels libjxl cannot hand back as sRGB itself go through Little CMS: CMYK, whose black is an extra
// channel, and samples coded in another named space (BT.709 transfer, linear, other primaries).
// They are converted rather than tagged, since half the formats we write carry no profile.
struct TManagedColour {
    TTransform Transform;
    bool Cmyk = false;
    size_t Channels = 0; // colour channels asked of the decoder, alpha included
    int BlackIndex = -1;
    std::vector<uint16_t> Samples, Black;
};

// A gamma of 1/2.2 is how PNG writers describe sRGB (gAMA 45455), and cjxl keeps it: taken as sRGB.
bool IsSrgb(const JxlColorEncoding& c)
{
    const bool curve = c.transfer_function == JXL_TRANSFER_FUNCTION_SRGB
        || (c.transfer_function == JXL_TRANSFER_FUNCTION_GAMMA && std::abs(c.gamma - 1 / 2.2) < 1e-4);
    return c.white_point == JXL_WHITE_POINT_D65 && curve
        && (c.color_space == JXL_COLOR_SPACE_GRAY
            || (c.color_space == JXL_COLOR_SPACE_RGB && c.primaries == JXL_PRIMARIES_SRGB));
}

std::vector<uint8_t> OriginalIcc(JxlDecoder* dec)
{
    size_t size = 0;
    if (JxlDecoderGetICCProfileSize(dec, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, &size) != JXL_DEC_SUCCESS
        || size == 0 || size > (size_t(64) << 20))
        return {};
    std::vector<uint8_t> icc(size);
    if (JxlDecoderGetColorAsICCProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, icc.data(), size)
        != JXL_DEC_SUCCESS)
        return {};
    return icc;
}

void ReadIcc(JxlDecoder* dec, TIOParamsVals& params)
{
    const std::vector<uint8_t> icc = OriginalIcc(dec);
    if (!icc.empty())
        params.IccProfile = IccProfileFrom(icc.data(), icc.size());
}

// A transform from the profile to 8-bit sRGB in our BGR rows, or none when Little CMS declines it.
TTransform ToSrgb(const std::vector<uint8_t>& icc, cmsUInt32Number input)
{
    cmsHPROFILE from = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
    if (!from)
        return nullptr;
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = nullptr;
    const cmsColorSpaceSignature space = cmsGetColorSpace(from);
    const bool fits = (T_COLORSPACE(input) == PT_CMYK && space == cmsSigCmykData)
        || (T_COLORSPACE(input) == PT_GRAY && space == cmsSigGrayData)
        || (T_COLORSPACE(input) == PT_RGB && space == cmsSigRgbData);
    // Precalculated tables lose up to six levels in the darks of linear and CMYK input; these files
    // are rare enough to pay for the exact pipeline.
    if (srgb && fits)
        t = cmsCreateTransform(from, input, srgb, TYPE_BGR_8, cmsGetHeaderRenderingIntent(from), cmsFLAGS_NOOPTIMIZE);
    if (srgb)
        cmsCloseProfile(srgb);
    cmsCloseProfile(from);
    return TTransform(t);
}

bool IsCmykProfile(const std::vector<uint8_t>& icc)
{
    cmsHPROFILE p = icc.empty() ? nullptr : cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
    if (!p)
        return false;
    const bool cmyk = cmsGetColorSpace(p) == cmsSigCmykData;
    cmsCloseProfile(p);
    return cmyk;
}

// The colour space of the pixels. A file described by an sRGB name carries no profile of its own;
// one in another named space is converted (above). Lossy files code colours in XYB: this library
// can hand them back in a named space but not in an arbitrary profile, so they all come as sRGB,
// which is what the pixels then are. Lossless files with a profile keep it with their samples.
// Returns the failure text, empty when all is set.
std::string SetUpColour(JxlDecoder* dec, const JxlBasicInfo& info, TManagedColour& managed, TIOParamsVals& params)
{
    JxlColorEncoding named;
    const bool isNamed = JxlDecoderGetColorAsEncodedProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, &named)
        == JXL_DEC_SUCCESS;
    const bool grey = info.num_color_channels == 1;
    const bool alpha = info.alpha_bits > 0;
    if (info.uses_original_profile) {
        if (!isNamed && managed.BlackIndex >= 0) {
            const std::vector<uint8_t> icc = OriginalIcc(dec);
            if (!grey && IsCmykProfile(icc)) {
                managed.Transform = ToSrgb(icc, TYPE_CMYK_16_REV);
                if (!managed.Transform)
                    return "JPEG XL: Little CMS cannot convert the file's CMYK profile to sRGB";
                managed.Cmyk = true;
                managed.Channels = 3 + (alpha ? 1 : 0);
                return {};
            }
        }
        if (isNamed && !IsSrgb(named)) {
            const std::vector<uint8_t> icc = OriginalIcc(dec);
            // Alpha rides along as an extra sample the transform skips.
            const cmsUInt32Number input
                = grey ? (alpha ? TYPE_GRAYA_16 : TYPE_GRAY_16) : (alpha ? TYPE_RGBA_16 : TYPE_RGB_16);
            managed.Transform = icc.empty() ? nullptr : ToSrgb(icc, input);
            if (managed.Transform) {
                managed.Channels = info.num_color_channels + (alpha ? 1 : 0);
                return {};
            }
            // A space Little CMS cannot take keeps its samples, as before.
        }
        if (!isNamed)
            ReadIcc(dec, params);
        return {};
    }
    if (isNamed && IsSrgb(named))
        return {};
    JxlColorEncoding srgb;
    JxlColorEncodingSetToSRGB(&srgb, grey ? JXL_TRUE : JXL_FALSE);
    if (JxlDecoderSetPreferredColorProfile(dec, &srgb) != JXL_DEC_SUCCESS)
        return "libjxl: cannot hand the colours back as sRGB";
    return {};
}

// The managed samples, decoded whole, into 8-bit sRGB rows and the alpha plane.
bool ConvertManaged(TManagedColour& managed, TIEBitmap& bitmap, TIEBitmap* alphaPlane)
{
    const size_t width = size_t(bitmap.Width());
    const size_t n = managed.Channels;
    std::vector<uint16_t> cmyk(managed.Cmyk ? width * 4 : 0);
    bool opaque = true;
    for (int32_t y = 0; y < bitmap.Height(); ++y) {
        const uint16_t* row = managed.Samples.data() + size_t(y) * width * n;
        const uint16_t* in = row;
        if (managed.Cmyk) {
            const uint16_t* k = managed.Black.data() + size_t(y) * width;
            for (size_t x = 0; x < width; ++x) {
                std::copy_n(row + x * n, 3, &cmyk[4 * x]);
                cmyk[4 * x + 3] = k[x];
            }
            in = cmyk.data();
        }
        cmsDoTransform(managed.Transform.get(), in, bitmap.RowPointer(y), cmsUInt32Number(width));
        if (alphaPlane) {
            uint8_t* a = alphaPlane->RowPointer(y);
            for (size_t x = 0; x < width; ++x) {
                a[x] = uint8_t((uint32_t(row[x * n + n - 1]) * 255 + 32767) / 65535);
                opaque = opaque && a[x] == 255;
            }
        }
    }
    return opaque;
}

std::string SizeText(int64_t w, int64_t h)
{
    return "(" + std::to_string(w) + " x " + std::to_string(h) + " pixels)";
}

void DropRun(void*, size_t, size_t, size_t, const void*) { }

// With its input closed the decoder reports a file cut short as an error like any other. Decoding
// again (into nothing) on input left open tells the two apart: a cut file asks for more. Only a
// failed read pays for this.
bool EndsEarly(const std::vector<uint8_t>& file)
{
    TJxlDecoder dec(JxlDecoderCreate(nullptr));
    if (!dec || JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS
        || JxlDecoderSetInput(dec.get(), file.data(), file.size()) != JXL_DEC_SUCCESS)
        return false;
    const JxlPixelFormat format { 3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0 };
    for (;;) {
        switch (JxlDecoderProcessInput(dec.get())) {
        case JXL_DEC_NEED_MORE_INPUT: return true;
        case JXL_DEC_NEED_IMAGE_OUT_BUFFER:
            if (JxlDecoderSetImageOutCallback(dec.get(), &format, DropRun, nullptr) != JXL_DEC_SUCCESS)
                return false;
            break;
        case JXL_DEC_FULL_IMAGE: break;
        default: return false;
        }
    }
}

} // namespace

void JXLReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly)
{
    std::vector<uint8_t> file;
    constexpr int64_t MaxFileBytes = int64_t(1) << 32;
    if (stream.Remaining() > MaxFileBytes)
        return progress.Fail(
            TIEFailure::TooLarge, "JPEG XL file too large (" + std::to_string(stream.Remaining()) + " bytes)");
    if (!ReadRemaining(stream, MaxFileBytes, file))
        return progress.Fail(TIEFailure::CannotOpen, "cannot read the JPEG XL file");
    const JxlSignature signature = JxlSignatureCheck(file.data(), file.size());
    if (signature == JXL_SIG_NOT_ENOUGH_BYTES)
        return progress.Fail(
            TIEFailure::Truncated, "truncated: " + std::to_string(file.size()) + " bytes of a JPEG XL signature");
    if (signature != JXL_SIG_CODESTREAM && signature != JXL_SIG_CONTAINER)
        return progress.Fail(TIEFailure::NotThisFormat, "not a JPEG XL file: bad signature");

    TJxlDecoder dec(JxlDecoderCreate(nullptr));
    if (!dec)
        return progress.Fail(TIEFailure::OutOfMemory, "libjxl: cannot create a decoder");
    int events = JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING;
    if (!paramsOnly)
        events |= JXL_DEC_FULL_IMAGE | JXL_DEC_BOX;
    if (JxlDecoderSubscribeEvents(dec.get(), events) != JXL_DEC_SUCCESS
        || JxlDecoderSetKeepOrientation(dec.get(), JXL_TRUE) != JXL_DEC_SUCCESS
        || JxlDecoderSetUnpremultiplyAlpha(dec.get(), JXL_TRUE) != JXL_DEC_SUCCESS
        || (!paramsOnly && JxlDecoderSetDecompressBoxes(dec.get(), JXL_TRUE) != JXL_DEC_SUCCESS)
        || JxlDecoderSetInput(dec.get(), file.data(), file.size()) != JXL_DEC_SUCCESS)
        return progress.Fail(TIEFailure::Unsupported, "libjxl: the decoder refused its settings");
    JxlDecoderCloseInput(dec.get());

    params.Exif.Clear();
    params.IccProfile.clear();
    JxlBasicInfo info {};
    TRowSink sink;
    TBoxBuffer box;
    TManagedColour managed;
    JxlPixelFormat format { 3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0 };
    bool haveImage = false;
    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(dec.get());
        if (status == JXL_DEC_BOX || status == JXL_DEC_SUCCESS || status == JXL_DEC_FULL_IMAGE)
            FinishBox(dec.get(), box, params);
        switch (status) {
        case JXL_DEC_BASIC_INFO: {
            if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS)
                return progress.Fail(TIEFailure::Corrupt, "libjxl: cannot read the basic information");
            const int64_t available = int64_t(file.size());
            if (info.xsize == 0 || info.ysize == 0)
                return progress.Fail(TIEFailure::Corrupt, "corrupt JPEG XL file: size " + SizeText(info.xsize, info.ysize));
            if (info.xsize > uint32_t(INT32_MAX) || info.ysize > uint32_t(INT32_MAX)
                || !IEPlausibleSize(info.xsize, info.ysize, 24, available, JxlMaxExpansion))
                return progress.Fail(TIEFailure::TooLarge,
                    "image too large " + SizeText(info.xsize, info.ysize) + " for " + std::to_string(available)
                        + " bytes");
            FillParams(info, params);
            format.num_channels = info.alpha_bits > 0 ? 4 : 3;
            for (uint32_t i = 0; i < info.num_extra_channels && managed.BlackIndex < 0; ++i) {
                JxlExtraChannelInfo extra {};
                if (JxlDecoderGetExtraChannelInfo(dec.get(), i, &extra) == JXL_DEC_SUCCESS
                    && extra.type == JXL_CHANNEL_BLACK)
                    managed.BlackIndex = int(i);
            }
            break;
        }
        case JXL_DEC_COLOR_ENCODING: {
            const std::string failure = SetUpColour(dec.get(), info, managed, params);
            if (paramsOnly)
                return;
            if (!failure.empty())
                return progress.Fail(TIEFailure::Unsupported, failure);
            break;
        }
        case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
            if (haveImage) // only the first frame is asked for
                return progress.Fail(TIEFailure::Corrupt, "libjxl: asked for a second image buffer");
            if (!bitmap.Allocate(int32_t(info.xsize), int32_t(info.ysize), TIEPixelFormat::Rgb24))
                return progress.Fail(TIEFailure::OutOfMemory, "not enough memory for " + SizeText(info.xsize, info.ysize));
            sink = TRowSink { &bitmap, nullptr, format.num_channels, int32_t(info.xsize), int32_t(info.ysize), true };
            if (format.num_channels == 4) {
                try {
                    sink.Alpha = &bitmap.AlphaPlane();
                } catch (const std::bad_alloc&) {
                    return progress.Fail(
                        TIEFailure::OutOfMemory, "not enough memory for the opacity of " + SizeText(info.xsize, info.ysize));
                }
            }
            if (managed.Transform) {
                const size_t pixels = size_t(info.xsize) * info.ysize;
                try {
                    managed.Samples.resize(pixels * managed.Channels);
                    managed.Black.resize(managed.Cmyk ? pixels : 0);
                } catch (const std::bad_alloc&) {
                    return progress.Fail(TIEFailure::OutOfMemory,
                        "not enough memory for the colour conversion of " + SizeText(info.xsize, info.ysize));
                }
                const JxlPixelFormat wide { uint32_t(managed.Channels), JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0 };
                const JxlPixelFormat one { 1, JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0 };
                if (JxlDecoderSetImageOutBuffer(dec.get(), &wide, managed.Samples.data(), managed.Samples.size() * 2)
                        != JXL_DEC_SUCCESS
                    || (managed.Cmyk
                        && JxlDecoderSetExtraChannelBuffer(dec.get(), &one, managed.Black.data(),
                               managed.Black.size() * 2, uint32_t(managed.BlackIndex))
                            != JXL_DEC_SUCCESS))
                    return progress.Fail(
                        TIEFailure::Unsupported, "libjxl: refused 16-bit output for the colour conversion");
            } else if (JxlDecoderSetImageOutCallback(dec.get(), &format, TakeRun, &sink) != JXL_DEC_SUCCESS)
                return progress.Fail(TIEFailure::Unsupported, "libjxl: refused 8-bit RGB output");
            progress.SetRows(1);
            break;
        }
        case JXL_DEC_FULL_IMAGE:
            haveImage = true;
            if (managed.Transform) {
                sink.Opaque = ConvertManaged(managed, bitmap, sink.Alpha);
                managed.Samples = {};
                managed.Black = {};
            }
            if (sink.Alpha)
                sink.Alpha->AllMax = sink.Opaque;
            progress.Report(1);
            // Later frames of an animation are not decoded; an EXIF box after them is given up.
            if (info.have_animation)
                return;
            break;
        case JXL_DEC_BOX: {
            JxlBoxType type {};
            if (JxlDecoderGetBoxType(dec.get(), type, JXL_TRUE) == JXL_DEC_SUCCESS && std::memcmp(type, "Exif", 4) == 0
                && !params.Exif.HasData) {
                box.Data.assign(4096, 0);
                box.Filled = 0;
                box.Active = JxlDecoderSetBoxBuffer(dec.get(), box.Data.data(), box.Data.size()) == JXL_DEC_SUCCESS;
            }
            break;
        }
        case JXL_DEC_BOX_NEED_MORE_OUTPUT:
            if (!box.Active || !GrowBox(dec.get(), box)) {
                // An oversized box is skipped; the image still counts.
                if (box.Active)
                    JxlDecoderReleaseBoxBuffer(dec.get());
                box.Active = false;
                box.Data.clear();
            }
            break;
        case JXL_DEC_SUCCESS:
            if (!haveImage)
                progress.Fail(TIEFailure::Corrupt, "corrupt JPEG XL file: no image");
            return;
        default:
            // A header read needs no more than the basic information.
            if (paramsOnly && info.xsize > 0)
                return; // errors, and input needed after all of it was given: a damaged or truncated file
            if (status == JXL_DEC_NEED_MORE_INPUT)
                return progress.Fail(TIEFailure::Truncated,
                    sink.Bitmap ? "truncated: libjxl needs more data to finish the image"
                                : "truncated: libjxl needs more data for the header");
            if (EndsEarly(file))
                return progress.Fail(TIEFailure::Truncated,
                    sink.Bitmap ? "truncated: libjxl found the image data cut short"
                                : "truncated: libjxl found the header cut short");
            return progress.Fail(TIEFailure::Corrupt,
                "libjxl: decoding error" + std::string(sink.Bitmap ? " in the image data" : " in the header"));
        }
        if (progress.Aborted())
            return;
    }
}

double JxlDistanceForQuality(int quality)
{
    if (quality >= 100)
        return 0.0;
    const double q = std::max(quality, 0);
    return q >= 30 ? 0.1 + (100 - q) * 0.09 : 6.4 + std::pow(2.5, (30 - q) / 5.0) / 6.25;
}

namespace {

std::string EncoderErrorText(JxlEncoder* enc)
{
    switch (JxlEncoderGetError(enc)) {
    case JXL_ENC_ERR_OOM: return "libjxl: out of memory";
    case JXL_ENC_ERR_JBRD: return "libjxl: cannot reconstruct the JPEG";
    case JXL_ENC_ERR_BAD_INPUT: return "libjxl: bad input";
    case JXL_ENC_ERR_NOT_SUPPORTED: return "libjxl: not supported";
    case JXL_ENC_ERR_API_USAGE: return "libjxl: wrong use of the encoder";
    default: return "libjxl: encoding error";
    }
}

bool Emit(JxlEncoder* enc, TIEStream& stream, TProgressRec& progress)
{
    std::vector<uint8_t> chunk(size_t(1) << 16);
    for (;;) {
        uint8_t* next = chunk.data();
        size_t room = chunk.size();
        const JxlEncoderStatus status = JxlEncoderProcessOutput(enc, &next, &room);
        bool failed = false;
        SafeWrite(stream, failed, chunk.data(), int64_t(chunk.size() - room));
        if (failed) {
            progress.Fail(TIEFailure::WriteFailed, "cannot write the JPEG XL data: the output refused bytes");
            return false;
        }
        if (status == JXL_ENC_ERROR) {
            progress.Fail(TIEFailure::WriteFailed, EncoderErrorText(enc));
            return false;
        }
        if (status == JXL_ENC_SUCCESS)
            return true;
    }
}

} // namespace

void JXLWriteFunction(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress)
{
    std::unique_ptr<TIEBitmap> copy;
    TIEBitmap* image = &Rgb24Of(bitmap, copy);
    const int32_t width = image->Width(), height = image->Height();
    if (width <= 0 || height <= 0 || image->PixelFormat() != TIEPixelFormat::Rgb24)
        return progress.Fail(TIEFailure::WriteFailed, "cannot write an empty image");
    const bool withAlpha = HasTransparency(bitmap);
    const size_t channels = withAlpha ? 4 : 3;
    if (IEImageBytes(width, height, int(channels) * 8) < 0)
        return progress.Fail(TIEFailure::TooLarge, "image too large " + SizeText(width, height));

    // The quality mapping reaches beyond the encoder's largest distance at the low end.
    const double distance
        = std::clamp(params.JxlQuality >= 0 ? JxlDistanceForQuality(params.JxlQuality) : params.JxlDistance, 0.0, 25.0);
    const bool lossless = params.JxlLossless || distance <= 0;
    const std::vector<uint8_t> exif = ExifForWriter(params, width, height);
    // JPEG XL has no IPTC box: the records go into the XMP packet.
    const std::string xmp = XmpForWriter(params, true);
    const bool withIcc = IccProfileFits(params.IccProfile, TIccPixels::Rgb);

    TJxlEncoder enc(JxlEncoderCreate(nullptr));
    if (!enc)
        return progress.Fail(TIEFailure::OutOfMemory, "libjxl: cannot create an encoder");
    JxlEncoder* e = enc.get();
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = uint32_t(width);
    info.ysize = uint32_t(height);
    info.bits_per_sample = 8;
    info.num_color_channels = 3;
    // Pixels with a profile of their own are coded in that space, not in XYB: a decoder without a
    // colour engine (libjxl's own in this version) could not hand XYB back in that profile.
    info.uses_original_profile = lossless || withIcc ? JXL_TRUE : JXL_FALSE;
    const int32_t orientation = params.Orientation();
    info.orientation = JxlOrientation(orientation >= 1 && orientation <= 8 ? orientation : 1);
    if (withAlpha) {
        info.alpha_bits = 8;
        info.num_extra_channels = 1;
    }
    bool ok = JxlEncoderSetBasicInfo(e, &info) == JXL_ENC_SUCCESS;
    if (ok && withIcc) {
        ok = JxlEncoderSetICCProfile(e, params.IccProfile.data(), params.IccProfile.size()) == JXL_ENC_SUCCESS;
    } else if (ok) {
        JxlColorEncoding srgb;
        JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
        ok = JxlEncoderSetColorEncoding(e, &srgb) == JXL_ENC_SUCCESS;
    }
    if (ok && (!exif.empty() || !xmp.empty())) {
        ok = JxlEncoderUseContainer(e, JXL_TRUE) == JXL_ENC_SUCCESS && JxlEncoderUseBoxes(e) == JXL_ENC_SUCCESS;
        if (ok && !exif.empty()) {
            // The box starts with the offset of the TIFF header past its own four bytes: none.
            std::vector<uint8_t> box(4, 0);
            box.insert(box.end(), exif.begin(), exif.end());
            ok = JxlEncoderAddBox(e, "Exif", box.data(), box.size(), JXL_FALSE) == JXL_ENC_SUCCESS;
        }
        if (ok && !xmp.empty())
            ok = JxlEncoderAddBox(e, "xml ", reinterpret_cast<const uint8_t*>(xmp.data()), xmp.size(), JXL_FALSE)
                == JXL_ENC_SUCCESS;
        JxlEncoderCloseBoxes(e);
    }
    JxlEncoderFrameSettings* settings = ok ? JxlEncoderFrameSettingsCreate(e, nullptr) : nullptr;
    ok = settings
        && JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, std::clamp(params.JxlEffort, 1, 9))
            == JXL_ENC_SUCCESS;
    if (ok && lossless)
        ok = JxlEncoderSetFrameLossless(settings, JXL_TRUE) == JXL_ENC_SUCCESS;
    else if (ok)
        ok = JxlEncoderSetFrameDistance(settings, float(std::max(distance, 0.01))) == JXL_ENC_SUCCESS;
    if (!ok)
        return progress.Fail(TIEFailure::WriteFailed, EncoderErrorText(e));

    std::vector<uint8_t> pixels;
    try {
        pixels.resize(size_t(width) * size_t(height) * channels);
    } catch (const std::bad_alloc&) {
        return progress.Fail(TIEFailure::OutOfMemory, "not enough memory for " + SizeText(width, height));
    }
    {
        TAccessScope mode(*image, 1);
        TIEBitmap* alpha = withAlpha ? &bitmap.AlphaPlane() : nullptr;
        std::optional<TAccessScope> alphaMode;
        if (alpha)
            alphaMode.emplace(*alpha, 1);
        const size_t rowBytes = size_t(width) * channels;
        for (int32_t y = 0; y < height; ++y)
            BgrToRgbRow(image->RowPointer(y), alpha ? alpha->RowPointer(y) : nullptr,
                pixels.data() + size_t(y) * rowBytes, size_t(width));
    }
    const JxlPixelFormat format { uint32_t(channels), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0 };
    if (JxlEncoderAddImageFrame(settings, &format, pixels.data(), pixels.size()) != JXL_ENC_SUCCESS)
        return progress.Fail(TIEFailure::WriteFailed, EncoderErrorText(e));
    JxlEncoderCloseInput(e);
    progress.SetRows(1);
    if (Emit(e, stream, progress))
        progress.Report(1);
}

namespace {

void PrepareJxl(const TFormatValues& v, TColorMode mode, TImageProc& proc, TIOParamsVals& p)
{
    p.JxlQuality = v.Get("Quality");
    p.JxlLossless = v.Flag("Lossless");
    p.JxlEffort = v.Get("Effort");
    if (mode == TColorMode::Gray)
        proc.ConvertToGray();
}

TIEOutputFormat JxlOutput()
{
    return QualityOutput(26, "JPEG XL (JXL)", "jxl", ioJXL, "JXL", "JPEG XL",
        { NumberKey("Quality", 0, 100, 90, "Quality:"), FlagKey("Lossless"), NumberKey("Effort", 1, 9, 7, "Effort:") },
        PrepareJxl);
}

} // namespace

TIEFileFormatInfo JxlFormat()
{
    TIEFileFormatInfo f;
    f.FileType = ioJXL;
    f.CarriesMetadata = true;
    f.FullName = "JPEG XL";
    f.Extensions = "JXL";
    f.ReadFunction = JXLReadFunction;
    f.WriteFunction = JXLWriteFunction;
    f.HasWriter = true;
    f.ContentTests = { { DetectRank::Container + 2, JxlSignatureTest } };
    f.Outputs = { JxlOutput() };
    return f;
}

} // namespace pixmill
