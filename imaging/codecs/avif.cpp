/*
 * Reads and writes AVIF through libavif. The reader loads the whole stream into memory and parses
 * it. It fills the parameters from the primary image: the size after the clean-aperture crop, the
 * depth, ICC, EXIF, and the orientation from the rotation and mirror properties. Unless only
 * parameters are wanted, it decodes one frame, converts the whole coded picture to 8-bit BGR or
 * BGRA, and stores the cropped part into an Rgb24 bitmap, adding an alpha plane when the frame has
 * one. The writer packs the bitmap into BGR(A) rows, converts them to full-range 8-bit YUV 4:4:4,
 * attaches ICC, EXIF and XMP, and encodes with both quantizer bounds pinned to one value derived
 * from the quality. Read failures are recorded in the progress record with a failure kind; write
 * refusals also raise, and a lack of memory raises std::bad_alloc.
 */
#include "avif.h"

#include "imaging/codecs/exifpayload.h"
#include "imaging/codecs/metadata.h"
#include "imaging/codecs/iccprofile.h"
#include "imaging/codecs/libhandle.h"
#include "imaging/codecs/packedrows.h"
#include "imaging/codecs/pngcodec.h"
#include "imaging/core/detect.h"
#include "imaging/core/formatinfo.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/ielimits.h"
#include "imaging/core/iestream.h"
#include "imaging/core/imageiobase.h"
#include "imaging/core/ioparams.h"
#include "imaging/proc/compose.h"
#include "imaging/proc/imageproc.h"

#include <algorithm>
#include <avif/avif.h>
#include <cmath>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace pixmill {
namespace {

// Files are read into memory whole; anything larger is no picture we can hold anyway.
constexpr int64_t MaxFileBytes = int64_t(1) << 32;
// AV1 codes flat areas in almost no bits; a declared size that needs more pixel bytes per file byte
// than this is not believed.
constexpr int64_t AvifMaxExpansion = 4096;

using TDecoder = TLibHandle<avifDecoder, avifDecoderDestroy>;
using TEncoder = TLibHandle<avifEncoder, avifEncoderDestroy>;
using TImage = TLibHandle<avifImage, avifImageDestroy>;

// Owns the buffer avifEncoderWrite fills and frees it on destruction, so every exit after encoding
// (including the raising ones) releases it once; copying is deleted so no second owner can free it
// again.
class TOutput {
public:
    TOutput() = default;
    ~TOutput() { avifRWDataFree(&Data); }
    TOutput(const TOutput&) = delete;
    TOutput& operator=(const TOutput&) = delete;
    avifRWData Data = AVIF_DATA_EMPTY;
};

// The part of the coded picture the clean aperture keeps; the whole of it without one. The crop
// comes first, the rotation and mirror apply to what it keeps.
bool ShownRect(const avifImage& image, avifCropRect& rect, std::string& why)
{
    // Starts as the full coded picture at 0, 0, which is the answer whenever no clean aperture is
    // flagged.
    rect = { 0, 0, image.width, image.height };
    if (!(image.transformFlags & AVIF_TRANSFORM_CLAP))
        return true;
    avifDiagnostics diag;
    // Cleared first so that error[0] can only hold text from this conversion, which decides
    // whether a reason is appended below.
    avifDiagnosticsClearError(&diag);
    if (avifCropRectConvertCleanApertureBox(&rect, &image.clap, image.width, image.height, image.yuvFormat, &diag))
        return true;
    // The library's own reason is appended only when it wrote one; otherwise the message ends at
    // "invalid clean aperture".
    why = std::string("corrupt AVIF file: invalid clean aperture")
        + (diag.error[0] ? std::string(": ") + diag.error : "");
    return false;
}

void FillParams(const avifDecoder& decoder, const avifCropRect& shown, TIOParamsVals& params)
{
    const avifImage& image = *decoder.image;
    // The crop's size, not the coded size, so a parameters-only read reports what a full load
    // would deliver.
    params.Width = static_cast<int32_t>(shown.width);
    params.Height = static_cast<int32_t>(shown.height);
    // The file's depth (8, 10 or 12) is reported even though the pixels are always stored at 8
    // bits.
    params.BitsPerSample = static_cast<int32_t>(image.depth);
    // One sample for 4:0:0 and three otherwise, plus one for alpha: for example, 4:0:0 with alpha
    // gives 2, and 4:2:0 without gives 3.
    params.SamplesPerPixel = (image.yuvFormat == AVIF_PIXEL_FORMAT_YUV400 ? 1 : 3) + (decoder.alphaPresent ? 1 : 0);
    params.FreeColorMap();
    // The resolution always takes the default values; nothing from the file is used for it.
    params.SetDpiX(TImageIOBase::DefaultDpiX);
    params.SetDpiY(TImageIOBase::DefaultDpiY);
    params.IccProfile = IccProfileFrom(image.icc.data, image.icc.size);
    // The rotation and mirror properties say how the image is shown; an orientation the EXIF block
    // also records is only a note of the camera's (the format gives the properties precedence).
    if (image.exif.size > 0)
        LoadExifPayload(image.exif.data, image.exif.size, params, false);
    // Only the low two bits of the angle count, and the mirror is -1 when no mirror property is
    // flagged. SetOrientation runs after the EXIF load, so any orientation that load stored is
    // overwritten.
    const int angle = (image.transformFlags & AVIF_TRANSFORM_IROT) ? image.irot.angle & 3 : 0;
    const int mirror = (image.transformFlags & AVIF_TRANSFORM_IMIR) ? (image.imir.mode & 1) : -1;
    params.SetOrientation(AvifOrientation(angle, mirror));
}

std::string SizeText(int64_t w, int64_t h)
{
    // For example, 640 and 480 give "(640 x 480 pixels)".
    return "(" + std::to_string(w) + " x " + std::to_string(h) + " pixels)";
}

// The library's verdict in its own words. A sound file it does not decode (no codec, a matrix it
// cannot convert, a strict check it holds files to) is unsupported, not corrupt.
void FailResult(const TProgressRec& progress, const avifDecoder& decoder, avifResult result)
{
    // Copied before it is used so that the strict-check test below sees the decoder's text.
    const std::string detail = decoder.diag.error;
    std::string text = std::string("libavif: ") + avifResultToString(result);
    if (!detail.empty())
        text += ": " + detail;
    // Corrupt unless the result code names a more specific kind; an invalid file type means the
    // data is some other format.
    TIEFailure failure = TIEFailure::Corrupt;
    switch (result) {
    case AVIF_RESULT_INVALID_FTYP: failure = TIEFailure::NotThisFormat; break;
    case AVIF_RESULT_TRUNCATED_DATA: failure = TIEFailure::Truncated; break;
    case AVIF_RESULT_OUT_OF_MEMORY: failure = TIEFailure::OutOfMemory; break;
    case AVIF_RESULT_NO_CODEC_AVAILABLE:
    case AVIF_RESULT_NOT_IMPLEMENTED:
    case AVIF_RESULT_UNSUPPORTED_DEPTH:
    case AVIF_RESULT_REFORMAT_FAILED: failure = TIEFailure::Unsupported; break;
    default: break;
    }
    // A starts-with test: a strict-check message makes the failure Unsupported whatever the result
    // code was.
    if (detail.rfind("[Strict]", 0) == 0)
        failure = TIEFailure::Unsupported;
    progress.Fail(failure, text);
}

bool DecodePixels(avifDecoder& decoder, const avifCropRect& shown, TIEBitmap& bitmap, const TProgressRec& progress)
{
    // Decodes the first (and only) frame the reader asks for; the crop was computed from the
    // parsed header and is checked against the decoded picture next.
    if (const avifResult r = avifDecoderNextImage(&decoder); r != AVIF_RESULT_OK) {
        FailResult(progress, decoder, r);
        return false;
    }
    const avifImage& image = *decoder.image;
    // Widened to 64 bits so that x plus width cannot wrap around in 32 bits and slip past the
    // check.
    if (uint64_t(shown.x) + shown.width > image.width || uint64_t(shown.y) + shown.height > image.height) {
        progress.Fail(TIEFailure::Corrupt,
            "corrupt AVIF file: the clean aperture " + SizeText(shown.width, shown.height) + " at "
                + std::to_string(shown.x) + ", " + std::to_string(shown.y) + " does not fit the decoded picture "
                + SizeText(image.width, image.height));
        return false;
    }
    const auto width = static_cast<int32_t>(shown.width), height = static_cast<int32_t>(shown.height);
    const bool alpha = image.alphaPlane != nullptr;
    // The whole picture is converted and the shown part kept: chroma at the crop's edges is
    // interpolated from its neighbours outside, as avifdec's decode has it.
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, &image);
    rgb.depth = 8; // the library rounds 10 and 12 bits down to 8
    rgb.format = alpha ? AVIF_RGB_FORMAT_BGRA : AVIF_RGB_FORMAT_BGR;
    const size_t channels = alpha ? 4 : 3;
    // The row stride covers the whole coded width: for example, 100 pixels with alpha give 400
    // bytes per row.
    rgb.rowBytes = static_cast<uint32_t>(size_t(image.width) * channels);
    std::vector<uint8_t> pixels(size_t(rgb.rowBytes) * size_t(image.height));
    rgb.pixels = pixels.data();
    if (const avifResult r = avifImageYUVToRGB(&image, &rgb); r != AVIF_RESULT_OK) {
        // Only a lack of memory counts as OutOfMemory; any other conversion failure is
        // Unsupported, and the matrix and depth are named in the message.
        progress.Fail(r == AVIF_RESULT_OUT_OF_MEMORY ? TIEFailure::OutOfMemory : TIEFailure::Unsupported,
            std::string("libavif: ") + avifResultToString(r) + " (colour matrix "
                + std::to_string(int(image.matrixCoefficients)) + ", depth " + std::to_string(image.depth) + ")");
        return false;
    }
    // The bitmap takes only the crop's size; the converted buffer stays the full picture.
    if (!bitmap.Allocate(width, height, TIEPixelFormat::Rgb24)) {
        progress.Fail(TIEFailure::OutOfMemory, "not enough memory for " + SizeText(width, height));
        return false;
    }
    TIEBitmap* plane = nullptr;
    if (alpha) {
        plane = &bitmap.AlphaPlane();
        plane->AllMax = false;
    }
    // The crop's top-left in the packed buffer: at x 10, y 5 with a 400-byte stride and 4
    // channels, it is 5 × 400 + 10 × 4 = 2040 bytes in.
    const uint8_t* first = pixels.data() + size_t(shown.y) * rgb.rowBytes + size_t(shown.x) * channels;
    // Passing the full stride makes each stored row skip the columns the crop leaves out.
    StorePackedBgrRows(first, rgb.rowBytes, static_cast<int>(channels), bitmap, plane);
    return true;
}
} // namespace

int32_t AvifOrientation(int angle, int mirror)
{
    // Any integer is reduced to a quarter turn: 5 becomes 1.
    angle &= 3;
    if (mirror == 1) { // left-right after a rotation is top-bottom after the opposite rotation
        angle = (angle + 2) & 3;
        mirror = 0;
    }
    // Traced: angle 1 with no mirror gives rotated[1] = 8; a left-right mirror at angle 0 becomes
    // a top-bottom mirror at angle 2, giving mirrored[2] = 2.
    static const int32_t rotated[4] = { 1, 8, 3, 6 };
    static const int32_t mirrored[4] = { 4, 5, 2, 7 };
    // After the fold, every mirror value other than 0 selects the rotation-only table.
    return mirror == 0 ? mirrored[angle] : rotated[angle];
}

void AVIFReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly)
{
    std::vector<uint8_t> bytes;
    // Checked before anything is read, so an oversized stream is refused without buffering it.
    if (stream.Remaining() > MaxFileBytes)
        return progress.Fail(
            TIEFailure::TooLarge, "AVIF file too large (" + std::to_string(stream.Remaining()) + " bytes)");
    if (!ReadRemaining(stream, MaxFileBytes, bytes))
        return progress.Fail(TIEFailure::CannotOpen, "cannot read the AVIF file");
    if (bytes.empty())
        return progress.Fail(TIEFailure::Truncated, "truncated: the AVIF file is empty");
    TDecoder decoder(avifDecoderCreate());
    if (!decoder)
        return progress.Fail(TIEFailure::OutOfMemory, "libavif: cannot create a decoder");
    // The decode runs on a single thread, and the XMP is not parsed.
    decoder->maxThreads = 1;
    decoder->ignoreXMP = AVIF_TRUE;
    // The decoder reads straight from this vector, which is declared before the decoder and so is
    // destroyed after it.
    avifResult parsed = avifDecoderSetIOMemory(decoder.get(), bytes.data(), bytes.size());
    if (parsed == AVIF_RESULT_OK)
        parsed = avifDecoderParse(decoder.get());
    if (parsed != AVIF_RESULT_OK)
        return FailResult(progress, *decoder, parsed);
    if (!decoder->image || decoder->image->width == 0 || decoder->image->height == 0)
        return progress.Fail(TIEFailure::Corrupt, "corrupt AVIF file: no image size");
    // The parameters and the bitmap hold sizes as int32_t, so larger dimensions cannot be
    // represented.
    if (decoder->image->width > uint32_t(INT32_MAX) || decoder->image->height > uint32_t(INT32_MAX))
        return progress.Fail(
            TIEFailure::TooLarge, "image too large " + SizeText(decoder->image->width, decoder->image->height));
    avifCropRect shown;
    if (std::string why; !ShownRect(*decoder->image, shown, why))
        return progress.Fail(TIEFailure::Corrupt, why);
    FillParams(*decoder, shown, params);
    if (paramsOnly)
        return;

    // The library's decode and our four-byte rows are both allocated before the pixels are stored.
    const int64_t width = decoder->image->width, height = decoder->image->height;
    // Judged on the coded size at 32 bits per pixel, because the whole decoded picture and its
    // four-byte rows exist before the crop is taken.
    if (IEImageBytes(width, height, 32) < 0
        || !IEPlausibleSize(width, height, 32, int64_t(bytes.size()), AvifMaxExpansion))
        return progress.Fail(TIEFailure::TooLarge,
            "image too large " + SizeText(width, height) + " for " + std::to_string(bytes.size()) + " bytes");
    // The whole picture counts as one progress step, reported only after the pixels are stored.
    progress.SetRows(1);
    bool ok = false;
    // The vector inside DecodePixels may fail to allocate; that is caught here and reported as
    // OutOfMemory instead of escaping the reader.
    try {
        ok = DecodePixels(*decoder, shown, bitmap, progress);
    } catch (const std::bad_alloc&) {
        progress.Fail(TIEFailure::OutOfMemory, "not enough memory for " + SizeText(width, height));
        ok = false;
    }
    if (!ok) {
        // A failed decode may already have created the alpha plane; dropping it means a failed
        // load leaves no plane behind.
        bitmap.DropAlphaPlane();
        progress.Abort(); // the decoder said why
        return;
    }
    progress.Report(1);
}

namespace {

// The status carries the cause; the raised message stays the one callers have always seen.
[[noreturn]] void FailWrite(const TProgressRec& progress, TIEFailure failure, const std::string& reason,
    const std::string& message)
{
    progress.Fail(failure, reason);
    // The progress record gets the specific cause first; callers then see only the short message
    // in the raised EInvalidGraphic.
    throw EInvalidGraphic(message);
}

// 0..100 onto the AV1 quantizer 63..0.
int Quantizer(int32_t quality)
{
    const int q = std::clamp(quality, 0, 100);
    // Traced: quality 60 gives round(40 × 63 / 100) = round(25.2) = 25; 100 gives 0; values below
    // 0 are clamped and give 63.
    return static_cast<int>(std::lround((100 - q) * 63 / 100.0));
}

} // namespace

void AVIFWriteFunction(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress)
{
    const int32_t width = bitmap.Width(), height = bitmap.Height();
    if (width <= 0 || height <= 0 || bitmap.PixelFormat() == TIEPixelFormat::Empty)
        return progress.Fail(TIEFailure::WriteFailed, "cannot write an empty image");
    // Checked before any conversion work, so a build without an AV1 encoder fails at once.
    if (!avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_ENCODE))
        FailWrite(progress, TIEFailure::Unsupported, "libavif: no AV1 encoder is installed",
            "no AV1 encoder is installed");

    const bool alpha = HasTransparency(bitmap);

    // Quality 100 codes losslessly: no chroma subsampling, no colour matrix, quantizer 0.
    const bool lossless = params.AvifQuality >= 100;
    // The image is always 8-bit 4:4:4, so chroma is never subsampled, even at lower qualities.
    TImage image(avifImageCreate(uint32_t(width), uint32_t(height), 8, AVIF_PIXEL_FORMAT_YUV444));
    if (!image)
        throw std::bad_alloc();
    image->yuvRange = AVIF_RANGE_FULL;
    // The identity matrix is set only for the lossless case; other qualities keep the library's
    // default matrix.
    if (lossless)
        image->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_IDENTITY;
    {
        // Scoped to this block so the packed copy is freed before the encoder allocates its own
        // buffers.
        std::vector<uint8_t> packed = PackedBgrRows(bitmap, alpha);
        avifRGBImage rgb;
        avifRGBImageSetDefaults(&rgb, image.get());
        rgb.depth = 8;
        rgb.format = alpha ? AVIF_RGB_FORMAT_BGRA : AVIF_RGB_FORMAT_BGR;
        rgb.rowBytes = static_cast<uint32_t>(size_t(width) * (alpha ? 4 : 3));
        rgb.pixels = packed.data();
        const avifResult converted = avifImageRGBToYUV(image.get(), &rgb);
        // Out of memory is raised as std::bad_alloc; every other conversion failure goes through
        // FailWrite.
        if (converted == AVIF_RESULT_OUT_OF_MEMORY)
            throw std::bad_alloc();
        if (converted != AVIF_RESULT_OK)
            FailWrite(progress, TIEFailure::WriteFailed, std::string("libavif: ") + avifResultToString(converted),
                std::string("Error on creating AVIF: ") + avifResultToString(converted));
    }
    // The ICC profile is attached only when IccProfileFits accepts it for RGB pixels.
    if (IccProfileFits(params.IccProfile, TIccPixels::Rgb))
        avifImageSetProfileICC(image.get(), params.IccProfile.data(), params.IccProfile.size());
    // The library also turns the block's orientation into the rotation and mirror properties.
    const std::vector<uint8_t> exif = ExifForWriter(params, width, height);
    if (!exif.empty())
        avifImageSetMetadataExif(image.get(), exif.data(), exif.size());
    // AVIF has no IPTC item: the records go into the XMP packet.
    const std::string xmp = XmpForWriter(params, true);
    if (!xmp.empty())
        avifImageSetMetadataXMP(image.get(), reinterpret_cast<const uint8_t*>(xmp.data()), xmp.size());

    TEncoder encoder(avifEncoderCreate());
    if (!encoder)
        throw std::bad_alloc();
    encoder->maxThreads = 1;
    encoder->speed = std::clamp(params.AvifSpeed, 0, 10);
    // Equal minimum and maximum pin the quantizer to a single value, and alpha uses the same one.
    encoder->minQuantizer = encoder->maxQuantizer = Quantizer(params.AvifQuality);
    encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = Quantizer(params.AvifQuality);
    progress.SetRows(1);
    TOutput output;
    const avifResult written = avifEncoderWrite(encoder.get(), image.get(), &output.Data);
    if (written == AVIF_RESULT_OUT_OF_MEMORY)
        throw std::bad_alloc();
    if (written != AVIF_RESULT_OK) {
        const std::string detail = encoder->diag.error;
        FailWrite(progress, TIEFailure::WriteFailed,
            std::string("libavif: ") + avifResultToString(written) + (detail.empty() ? "" : ": " + detail),
            std::string("Error on creating AVIF: ") + avifResultToString(written));
    }
    bool failed = false;
    // A refused write is recorded as a failure but nothing is raised, unlike the encoder's
    // failures.
    if (!SafeWrite(stream, failed, output.Data.data, static_cast<int64_t>(output.Data.size)) || failed)
        progress.Fail(TIEFailure::WriteFailed, "cannot write the AVIF data: the output refused bytes");
    progress.Report(1);
}

namespace {

void PrepareAvif(const TFormatValues& v, TColorMode mode, TImageProc& proc, TIOParamsVals& p)
{
    // The dialog's Quality and Speed keys go straight into the parameters the writer reads; gray
    // mode also converts the pixels to gray first.
    p.AvifQuality = v.Get("Quality");
    p.AvifSpeed = v.Get("Speed");
    if (mode == TColorMode::Gray)
        proc.ConvertToGray();
}

TIEOutputFormat AvifOutput()
{
    // Quality defaults to 60 within 0 to 100, and Speed to 6 within 0 to 10.
    return QualityOutput(25, "AV1 Image File Format (AVIF)", "avif", ioAVIF, "AVIF", "AVIF",
        { NumberKey("Quality", 0, 100, 60, "Quality:"), NumberKey("Speed", 0, 10, 6, "Speed:") }, PrepareAvif);
}

} // namespace

TIEFileFormatInfo AvifFormat()
{
    TIEFileFormatInfo f;
    f.FileType = ioAVIF;
    f.CarriesMetadata = true;
    f.FullName = "AV1 Image File Format";
    f.Extensions = "AVIF;AVIFS";
    f.ReadFunction = AVIFReadFunction;
    f.WriteFunction = AVIFWriteFunction;
    f.HasWriter = true;
    // The signature test is ranked just after the container rank.
    f.ContentTests = { { DetectRank::Container + 1, AvifSignatureTest } };
    f.Outputs = { AvifOutput() };
    return f;
}

} // namespace pixmill
