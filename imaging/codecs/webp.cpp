#include "webp.h"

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
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

namespace pixmill {
namespace {

// The RIFF size field is 32 bits.
constexpr int64_t MaxFileBytes = int64_t(0xFFFFFFFF) + 8;
// Both codings can describe large flat areas in almost no bits; a declared size that needs more
// than this many pixel bytes per file byte is not believed.
constexpr int64_t WebpMaxExpansion = 4096;

using TDemux = TLibHandle<WebPDemuxer, WebPDemuxDelete>;
using TAnimDecoder = TLibHandle<WebPAnimDecoder, WebPAnimDecoderDelete>;
using TMux = TLibHandle<WebPMux, WebPMuxDelete>;

class TPicture {
public:
    TPicture() { Ok = WebPPictureInit(&Pic) != 0; }
    ~TPicture() { WebPPictureFree(&Pic); }
    TPicture(const TPicture&) = delete;
    TPicture& operator=(const TPicture&) = delete;
    WebPPicture Pic;
    bool Ok = false;
};

class TMemoryWriter {
public:
    TMemoryWriter() { WebPMemoryWriterInit(&Writer); }
    ~TMemoryWriter() { WebPMemoryWriterClear(&Writer); }
    TMemoryWriter(const TMemoryWriter&) = delete;
    TMemoryWriter& operator=(const TMemoryWriter&) = delete;
    WebPMemoryWriter Writer;
};

class TAssembled {
public:
    TAssembled() { WebPDataInit(&Data); }
    ~TAssembled() { WebPDataClear(&Data); }
    TAssembled(const TAssembled&) = delete;
    TAssembled& operator=(const TAssembled&) = delete;
    WebPData Data;
};

// A metadata chunk's payload; empty when the file has none.
std::vector<uint8_t> Chunk(WebPDemuxer* demux, const char fourcc[4])
{
    WebPChunkIterator it;
    std::vector<uint8_t> bytes;
    if (WebPDemuxGetChunk(demux, fourcc, 1, &it)) {
        if (it.chunk.bytes && it.chunk.size > 0)
            bytes.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
        WebPDemuxReleaseChunkIterator(&it);
    }
    return bytes;
}

// What the file says before any pixel is decoded.
struct TWebpHeader {
    int32_t Width = 0, Height = 0; // the canvas
    bool Alpha = false;
    bool Animated = false;
};

// The first frame as the library composes it on the canvas (transparent where no frame covers it).
bool DecodeFirstFrame(const WebPData& data, const TWebpHeader& h, TIEBitmap& bitmap)
{
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options))
        return false;
    options.color_mode = MODE_BGRA;
    options.use_threads = 0;
    TAnimDecoder decoder(WebPAnimDecoderNew(&data, &options));
    WebPAnimInfo info;
    if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info) || int64_t(info.canvas_width) != h.Width
        || int64_t(info.canvas_height) != h.Height)
        return false;
    uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) || !canvas)
        return false;
    if (!bitmap.Allocate(h.Width, h.Height, TIEPixelFormat::Rgb24))
        return false;
    TIEBitmap& alpha = bitmap.AlphaPlane();
    alpha.AllMax = false;
    if (!StorePackedBgrRows(canvas, size_t(h.Width) * 4, 4, bitmap, &alpha))
        bitmap.DropAlphaPlane(); // a frame covering an opaque canvas
    return true;
}

bool DecodeStill(const std::vector<uint8_t>& bytes, const TWebpHeader& h, TIEBitmap& bitmap)
{
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config))
        return false;
    const size_t channels = h.Alpha ? 4 : 3;
    const size_t stride = size_t(h.Width) * channels;
    std::vector<uint8_t> pixels(stride * size_t(h.Height));
    config.output.colorspace = h.Alpha ? MODE_BGRA : MODE_BGR;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = pixels.data();
    config.output.u.RGBA.stride = static_cast<int>(stride);
    config.output.u.RGBA.size = pixels.size();
    const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK || config.output.width != h.Width || config.output.height != h.Height)
        return false;
    if (!bitmap.Allocate(h.Width, h.Height, TIEPixelFormat::Rgb24))
        return false;
    TIEBitmap* alpha = nullptr;
    if (h.Alpha) {
        alpha = &bitmap.AlphaPlane();
        alpha->AllMax = false;
    }
    StorePackedBgrRows(pixels.data(), stride, static_cast<int>(channels), bitmap, alpha);
    return true;
}

} // namespace

void WEBPReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly)
{
    std::vector<uint8_t> bytes;
    if (!ReadRemaining(stream, MaxFileBytes, bytes) || bytes.empty()) {
        progress.Abort();
        return;
    }
    const WebPData data { bytes.data(), bytes.size() };
    // The demuxer checks the chunk structure of the whole file; a truncated file fails here.
    TDemux demux(WebPDemux(&data));
    WebPBitstreamFeatures features;
    if (!demux || WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
        progress.Abort();
        return;
    }
    TWebpHeader h;
    h.Width = static_cast<int32_t>(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH));
    h.Height = static_cast<int32_t>(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT));
    const uint32_t flags = WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS);
    h.Animated = features.has_animation != 0;
    h.Alpha = features.has_alpha != 0 || (flags & ALPHA_FLAG) != 0;
    if (h.Width <= 0 || h.Height <= 0) {
        progress.Abort();
        return;
    }

    params.Width = h.Width;
    params.Height = h.Height;
    params.BitsPerSample = 8;
    params.SamplesPerPixel = h.Alpha ? 4 : 3;
    params.FreeColorMap();
    params.SetDpiX(TImageIOBase::DefaultDpiX);
    params.SetDpiY(TImageIOBase::DefaultDpiY);
    params.IccProfile.clear();
    if (flags & ICCP_FLAG) {
        const std::vector<uint8_t> icc = Chunk(demux.get(), "ICCP");
        params.IccProfile = IccProfileFrom(icc.data(), icc.size());
    }
    if (flags & EXIF_FLAG) {
        const std::vector<uint8_t> exif = Chunk(demux.get(), "EXIF");
        LoadExifPayload(exif.data(), exif.size(), params, true);
    }
    if (paramsOnly)
        return;

    // The canvas is decoded as four bytes per pixel before it is stored.
    if (IEImageBytes(h.Width, h.Height, 32) < 0
        || !IEPlausibleSize(h.Width, h.Height, 32, int64_t(bytes.size()), WebpMaxExpansion)) {
        progress.Abort();
        return;
    }
    progress.SetRows(1);
    bool ok = false;
    try {
        ok = h.Animated ? DecodeFirstFrame(data, h, bitmap) : DecodeStill(bytes, h, bitmap);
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

int OnEncodeProgress(int percent, const WebPPicture* picture)
{
    const auto* progress = static_cast<const TProgressRec*>(picture->user_data);
    progress->Report(percent);
    return progress->Aborted() ? 0 : 1;
}

[[noreturn]] void FailWrite(const TProgressRec& progress, const std::string& why)
{
    progress.Abort();
    throw EInvalidGraphic(why);
}

} // namespace

void WEBPWriteFunction(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress)
{
    const int32_t width = bitmap.Width(), height = bitmap.Height();
    if (width <= 0 || height <= 0 || bitmap.PixelFormat() == TIEPixelFormat::Empty) {
        progress.Abort();
        return;
    }
    if (width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION)
        FailWrite(progress, "WebP holds at most 16383 x 16383 pixels");

    const bool alpha = HasTransparency(bitmap);

    WebPConfig config;
    if (!WebPConfigInit(&config))
        FailWrite(progress, "Error on creating WebP");
    config.lossless = params.WebpLossless ? 1 : 0;
    config.quality = static_cast<float>(std::clamp(params.WebpQuality, 0, 100));
    config.method = std::clamp(params.WebpEffort, 0, 6);
    if (!WebPValidateConfig(&config))
        FailWrite(progress, "Error on creating WebP");

    TPicture picture;
    if (!picture.Ok)
        FailWrite(progress, "Error on creating WebP");
    WebPPicture& pic = picture.Pic;
    pic.width = width;
    pic.height = height;
    pic.use_argb = config.lossless;
    {
        const std::vector<uint8_t> packed = PackedBgrRows(bitmap, alpha);
        const int stride = width * (alpha ? 4 : 3);
        const int imported = alpha ? WebPPictureImportBGRA(&pic, packed.data(), stride)
                                   : WebPPictureImportBGR(&pic, packed.data(), stride);
        if (!imported)
            throw std::bad_alloc();
    }
    TMemoryWriter writer;
    pic.writer = WebPMemoryWrite;
    pic.custom_ptr = &writer.Writer;
    pic.progress_hook = OnEncodeProgress;
    pic.user_data = &progress;
    progress.SetRows(100);
    if (!WebPEncode(&config, &pic)) {
        if (pic.error_code == VP8_ENC_ERROR_USER_ABORT)
            return;
        if (pic.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY || pic.error_code == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY)
            throw std::bad_alloc();
        FailWrite(progress, "Error on creating WebP");
    }

    // Metadata chunks go in through the muxer, which also writes the extended header they need.
    const std::vector<uint8_t> exif = ExifTiffPayload(params);
    const bool icc = IccProfileFits(params.IccProfile, TIccPixels::Rgb);
    const uint8_t* out = writer.Writer.mem;
    size_t outSize = writer.Writer.size;
    TAssembled assembled;
    if (!exif.empty() || icc) {
        const WebPData bitstream { writer.Writer.mem, writer.Writer.size };
        TMux mux(WebPMuxCreate(&bitstream, 0));
        if (!mux)
            FailWrite(progress, "Error on creating WebP");
        const WebPData iccData { params.IccProfile.data(), params.IccProfile.size() };
        const WebPData exifData { exif.data(), exif.size() };
        if ((icc && WebPMuxSetChunk(mux.get(), "ICCP", &iccData, 0) != WEBP_MUX_OK)
            || (!exif.empty() && WebPMuxSetChunk(mux.get(), "EXIF", &exifData, 0) != WEBP_MUX_OK)
            || WebPMuxAssemble(mux.get(), &assembled.Data) != WEBP_MUX_OK)
            FailWrite(progress, "Error on creating WebP");
        out = assembled.Data.bytes;
        outSize = assembled.Data.size;
    }
    bool failed = false;
    if (!SafeWrite(stream, failed, out, static_cast<int64_t>(outSize)) || failed)
        progress.Abort();
}

} // namespace pixmill
