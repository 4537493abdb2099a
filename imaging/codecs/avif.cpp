#include "avif.h"

#include "imaging/codecs/exifpayload.h"
#include "imaging/codecs/iccprofile.h"
#include "imaging/codecs/libhandle.h"
#include "imaging/codecs/packedrows.h"
#include "imaging/codecs/pngcodec.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/ielimits.h"
#include "imaging/core/iestream.h"
#include "imaging/core/imageiobase.h"
#include "imaging/core/ioparams.h"
#include "imaging/proc/compose.h"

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

class TOutput {
public:
    TOutput() = default;
    ~TOutput() { avifRWDataFree(&Data); }
    TOutput(const TOutput&) = delete;
    TOutput& operator=(const TOutput&) = delete;
    avifRWData Data = AVIF_DATA_EMPTY;
};

void FillParams(const avifDecoder& decoder, TIOParamsVals& params)
{
    const avifImage& image = *decoder.image;
    params.Width = static_cast<int32_t>(image.width);
    params.Height = static_cast<int32_t>(image.height);
    params.BitsPerSample = static_cast<int32_t>(image.depth);
    params.SamplesPerPixel = (image.yuvFormat == AVIF_PIXEL_FORMAT_YUV400 ? 1 : 3) + (decoder.alphaPresent ? 1 : 0);
    params.FreeColorMap();
    params.SetDpiX(TImageIOBase::DefaultDpiX);
    params.SetDpiY(TImageIOBase::DefaultDpiY);
    params.IccProfile = IccProfileFrom(image.icc.data, image.icc.size);
    // The rotation and mirror properties say how the image is shown; an orientation the EXIF block
    // also records is only a note of the camera's (the format gives the properties precedence).
    if (image.exif.size > 0)
        LoadExifPayload(image.exif.data, image.exif.size, params, false);
    const int angle = (image.transformFlags & AVIF_TRANSFORM_IROT) ? image.irot.angle & 3 : 0;
    const int mirror = (image.transformFlags & AVIF_TRANSFORM_IMIR) ? (image.imir.mode & 1) : -1;
    params.SetOrientation(AvifOrientation(angle, mirror));
}

bool DecodePixels(avifDecoder& decoder, TIEBitmap& bitmap)
{
    if (avifDecoderNextImage(&decoder) != AVIF_RESULT_OK)
        return false;
    const avifImage& image = *decoder.image;
    const auto width = static_cast<int32_t>(image.width), height = static_cast<int32_t>(image.height);
    const bool alpha = image.alphaPlane != nullptr;
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, &image);
    rgb.depth = 8; // the library rounds 10 and 12 bits down to 8
    rgb.format = alpha ? AVIF_RGB_FORMAT_BGRA : AVIF_RGB_FORMAT_BGR;
    const size_t channels = alpha ? 4 : 3;
    rgb.rowBytes = static_cast<uint32_t>(size_t(width) * channels);
    std::vector<uint8_t> pixels(size_t(rgb.rowBytes) * size_t(height));
    rgb.pixels = pixels.data();
    if (avifImageYUVToRGB(&image, &rgb) != AVIF_RESULT_OK)
        return false;
    if (!bitmap.Allocate(width, height, TIEPixelFormat::Rgb24))
        return false;
    TIEBitmap* plane = nullptr;
    if (alpha) {
        plane = &bitmap.AlphaPlane();
        plane->AllMax = false;
    }
    StorePackedBgrRows(pixels.data(), rgb.rowBytes, static_cast<int>(channels), bitmap, plane);
    return true;
}
} // namespace

int32_t AvifOrientation(int angle, int mirror)
{
    angle &= 3;
    if (mirror == 1) { // left-right after a rotation is top-bottom after the opposite rotation
        angle = (angle + 2) & 3;
        mirror = 0;
    }
    static const int32_t rotated[4] = { 1, 8, 3, 6 };
    static const int32_t mirrored[4] = { 4, 5, 2, 7 };
    return mirror == 0 ? mirrored[angle] : rotated[angle];
}

void AVIFReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly)
{
    std::vector<uint8_t> bytes;
    if (!ReadRemaining(stream, MaxFileBytes, bytes) || bytes.empty()) {
        progress.Abort();
        return;
    }
    TDecoder decoder(avifDecoderCreate());
    if (!decoder) {
        progress.Abort();
        return;
    }
    decoder->maxThreads = 1;
    decoder->ignoreXMP = AVIF_TRUE;
    if (avifDecoderSetIOMemory(decoder.get(), bytes.data(), bytes.size()) != AVIF_RESULT_OK
        || avifDecoderParse(decoder.get()) != AVIF_RESULT_OK || !decoder->image || decoder->image->width == 0
        || decoder->image->height == 0 || decoder->image->width > uint32_t(INT32_MAX)
        || decoder->image->height > uint32_t(INT32_MAX)) {
        progress.Abort();
        return;
    }
    FillParams(*decoder, params);
    if (paramsOnly)
        return;

    // The library's decode and our four-byte rows are both allocated before the pixels are stored.
    const int64_t width = decoder->image->width, height = decoder->image->height;
    if (IEImageBytes(width, height, 32) < 0
        || !IEPlausibleSize(width, height, 32, int64_t(bytes.size()), AvifMaxExpansion)) {
        progress.Abort();
        return;
    }
    progress.SetRows(1);
    bool ok = false;
    try {
        ok = DecodePixels(*decoder, bitmap);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (!ok) {
        bitmap.DropAlphaPlane();
        progress.Abort();
        return;
    }
    progress.Report(1);
}

namespace {

[[noreturn]] void FailWrite(const TProgressRec& progress, const std::string& why)
{
    progress.Abort();
    throw EInvalidGraphic(why);
}

// 0..100 onto the AV1 quantizer 63..0.
int Quantizer(int32_t quality)
{
    const int q = std::clamp(quality, 0, 100);
    return static_cast<int>(std::lround((100 - q) * 63 / 100.0));
}

} // namespace

void AVIFWriteFunction(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress)
{
    const int32_t width = bitmap.Width(), height = bitmap.Height();
    if (width <= 0 || height <= 0 || bitmap.PixelFormat() == TIEPixelFormat::Empty) {
        progress.Abort();
        return;
    }
    if (!avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_ENCODE))
        FailWrite(progress, "no AV1 encoder is installed");

    const bool alpha = HasTransparency(bitmap);

    // Quality 100 codes losslessly: no chroma subsampling, no colour matrix, quantizer 0.
    const bool lossless = params.AvifQuality >= 100;
    TImage image(avifImageCreate(uint32_t(width), uint32_t(height), 8, AVIF_PIXEL_FORMAT_YUV444));
    if (!image)
        throw std::bad_alloc();
    image->yuvRange = AVIF_RANGE_FULL;
    if (lossless)
        image->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_IDENTITY;
    {
        std::vector<uint8_t> packed = PackedBgrRows(bitmap, alpha);
        avifRGBImage rgb;
        avifRGBImageSetDefaults(&rgb, image.get());
        rgb.depth = 8;
        rgb.format = alpha ? AVIF_RGB_FORMAT_BGRA : AVIF_RGB_FORMAT_BGR;
        rgb.rowBytes = static_cast<uint32_t>(size_t(width) * (alpha ? 4 : 3));
        rgb.pixels = packed.data();
        const avifResult converted = avifImageRGBToYUV(image.get(), &rgb);
        if (converted == AVIF_RESULT_OUT_OF_MEMORY)
            throw std::bad_alloc();
        if (converted != AVIF_RESULT_OK)
            FailWrite(progress, std::string("Error on creating AVIF: ") + avifResultToString(converted));
    }
    if (IccProfileFits(params.IccProfile, TIccPixels::Rgb))
        avifImageSetProfileICC(image.get(), params.IccProfile.data(), params.IccProfile.size());
    // The library also turns the block's orientation into the rotation and mirror properties.
    const std::vector<uint8_t> exif = ExifTiffPayload(params);
    if (!exif.empty())
        avifImageSetMetadataExif(image.get(), exif.data(), exif.size());

    TEncoder encoder(avifEncoderCreate());
    if (!encoder)
        throw std::bad_alloc();
    encoder->maxThreads = 1;
    encoder->speed = std::clamp(params.AvifSpeed, 0, 10);
    encoder->minQuantizer = encoder->maxQuantizer = Quantizer(params.AvifQuality);
    encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = Quantizer(params.AvifQuality);
    progress.SetRows(1);
    TOutput output;
    const avifResult written = avifEncoderWrite(encoder.get(), image.get(), &output.Data);
    if (written == AVIF_RESULT_OUT_OF_MEMORY)
        throw std::bad_alloc();
    if (written != AVIF_RESULT_OK)
        FailWrite(progress, std::string("Error on creating AVIF: ") + avifResultToString(written));
    bool failed = false;
    if (!SafeWrite(stream, failed, output.Data.data, static_cast<int64_t>(output.Data.size)) || failed)
        progress.Abort();
    progress.Report(1);
}

} // namespace pixmill
