/*
 * Reads and writes WebP files through libwebp. Reading loads the whole stream into memory and lets
 * the demuxer check its chunk structure. The canvas size, alpha, animation flags and ICC/EXIF
 * metadata then fill the params. Pixels come either from the animation decoder, which composes the
 * first frame, or from the still decoder writing into a buffer owned here; both paths hand BGR(A)
 * rows to StorePackedBgrRows. Writing sets up the encoder from the params, imports the bitmap into
 * a WebPPicture and encodes into memory, re-wraps the result through the muxer when ICCP or EXIF
 * chunks are added, and writes the bytes in one call.
 */
#include "webp.h"

#include "imaging/codecs/exifpayload.h"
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
#include <cstring>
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

// Owns a WebPPicture for the encoder; the destructor frees whatever the import and encode steps
// allocated in it, also when FailWrite throws.
class TPicture {
public:
    // WebPPictureInit returns 0 when the header and the linked library disagree on version, and
    // then nothing else may use Pic.
    TPicture() { Ok = WebPPictureInit(&Pic) != 0; }
    ~TPicture() { WebPPictureFree(&Pic); }
    TPicture(const TPicture&) = delete;
    TPicture& operator=(const TPicture&) = delete;
    WebPPicture Pic;
    bool Ok = false;
};

// Holds the encoded bytes that WebPMemoryWrite appends during WebPEncode; out and the muxer's
// input point into it, so it must outlive both.
class TMemoryWriter {
public:
    TMemoryWriter() { WebPMemoryWriterInit(&Writer); }
    ~TMemoryWriter() { WebPMemoryWriterClear(&Writer); }
    TMemoryWriter(const TMemoryWriter&) = delete;
    TMemoryWriter& operator=(const TMemoryWriter&) = delete;
    WebPMemoryWriter Writer;
};

// Holds the file the muxer assembles; WebPDataClear frees it when the write function leaves.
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
    // Index 1 asks for the first chunk with this fourcc, so any later duplicates are ignored; the
    // bytes are copied before the iterator is released.
    if (WebPDemuxGetChunk(demux, fourcc, 1, &it)) {
        if (it.chunk.bytes && it.chunk.size > 0)
            bytes.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
        WebPDemuxReleaseChunkIterator(&it);
    }
    return bytes;
}

// What the file says before any pixel is decoded.
struct TWebpHeader {
    // Read from the demuxer, so for an extended file this is the VP8X canvas, which the decode
    // paths compare with the bitstream they get.
    int32_t Width = 0, Height = 0; // the canvas
    bool Alpha = false;
    bool Animated = false;
};

// Builds size text for messages: SizeText(640, 480) gives "(640 x 480 pixels)".
std::string SizeText(int64_t w, int64_t h)
{
    return "(" + std::to_string(w) + " x " + std::to_string(h) + " pixels)";
}

// The decoder's verdict as the user reads it.
void FailStatus(const TProgressRec& progress, VP8StatusCode status, const char* where)
{
    // Maps a libwebp status to a failure kind; any status not listed, such as an invalid
    // parameter, is reported as Corrupt with its number in the text.
    switch (status) {
    case VP8_STATUS_NOT_ENOUGH_DATA:
        return progress.Fail(TIEFailure::Truncated, std::string("truncated: libwebp: not enough data for ") + where);
    case VP8_STATUS_UNSUPPORTED_FEATURE:
        return progress.Fail(TIEFailure::Unsupported, std::string("libwebp: unsupported feature in ") + where);
    case VP8_STATUS_OUT_OF_MEMORY:
        return progress.Fail(TIEFailure::OutOfMemory, std::string("libwebp: out of memory decoding ") + where);
    default:
        return progress.Fail(TIEFailure::Corrupt,
            std::string("libwebp: bitstream error (status ") + std::to_string(int(status)) + ") in " + where);
    }
}

// Why the demuxer refused the file: a RIFF structure that ends early is a truncated file.
void FailDemux(const TProgressRec& progress, const std::vector<uint8_t>& bytes)
{
    // A file of 12 or more bytes whose RIFF or WEBP tag is wrong is another format; only files
    // shorter than the 12-byte header can count as truncated.
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WEBP", 4) != 0) {
        // Only the first min(size, 4) bytes are compared, so a 6-byte file starting with "RIFF" is
        // reported as "truncated: 6 bytes of a WebP header".
        const bool prefix = bytes.size() < 12
            && std::memcmp(bytes.data(), "RIFF\0\0\0\0WEBP", std::min<size_t>(bytes.size(), 4)) == 0;
        if (prefix)
            return progress.Fail(
                TIEFailure::Truncated, "truncated: " + std::to_string(bytes.size()) + " bytes of a WebP header");
        return progress.Fail(TIEFailure::NotThisFormat, "not a WebP file: bad RIFF signature");
    }
    const WebPData data { bytes.data(), bytes.size() };
    WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
    // The partial demuxer accepts data that stops mid-file; if it parses but does not reach DONE,
    // the chunks end early, and any other refusal is called corrupt.
    TDemux partial(WebPDemuxPartial(&data, &state));
    if (partial && state != WEBP_DEMUX_DONE)
        return progress.Fail(TIEFailure::Truncated, "truncated: the WebP chunks end early");
    progress.Fail(TIEFailure::Corrupt, "libwebp: corrupt chunk structure");
}

// The first frame as the library composes it on the canvas (transparent where no frame covers it).
bool DecodeFirstFrame(const WebPData& data, const TWebpHeader& h, TIEBitmap& bitmap, const TProgressRec& progress)
{
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) {
        progress.Fail(TIEFailure::Unsupported, "libwebp: version mismatch of the animation decoder");
        return false;
    }
    // BGRA puts every canvas pixel in 4 bytes with alpha last, matching the 4-byte step given to
    // StorePackedBgrRows below.
    options.color_mode = MODE_BGRA;
    options.use_threads = 0;
    TAnimDecoder decoder(WebPAnimDecoderNew(&data, &options));
    WebPAnimInfo info;
    // The canvas buffer is read as h.Width * 4 bytes per row for h.Height rows, so a decoder
    // canvas of another size is refused before any pixel is read.
    if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info) || int64_t(info.canvas_width) != h.Width
        || int64_t(info.canvas_height) != h.Height) {
        progress.Fail(TIEFailure::Corrupt, "libwebp: cannot read the animation");
        return false;
    }
    // The canvas belongs to the decoder and is only valid while decoder lives, which covers the
    // copy below.
    uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) || !canvas) {
        progress.Fail(TIEFailure::Corrupt, "libwebp: cannot decode the first frame");
        return false;
    }
    // The bitmap is always 24-bit; transparency goes to a separate alpha plane that
    // StorePackedBgrRows fills.
    if (!bitmap.Allocate(h.Width, h.Height, TIEPixelFormat::Rgb24)) {
        progress.Fail(TIEFailure::OutOfMemory, "not enough memory for " + SizeText(h.Width, h.Height));
        return false;
    }
    TIEBitmap& alpha = bitmap.AlphaPlane();
    alpha.AllMax = false;
    if (!StorePackedBgrRows(canvas, size_t(h.Width) * 4, 4, bitmap, &alpha))
        bitmap.DropAlphaPlane(); // a frame covering an opaque canvas
    return true;
}

bool DecodeStill(const std::vector<uint8_t>& bytes, const TWebpHeader& h, TIEBitmap& bitmap, const TProgressRec& progress)
{
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) {
        progress.Fail(TIEFailure::Unsupported, "libwebp: version mismatch of the decoder");
        return false;
    }
    // Three or four bytes per pixel depending on alpha: for 100 x 50 with alpha, stride is 400 and
    // the buffer holds 20000 bytes.
    const size_t channels = h.Alpha ? 4 : 3;
    const size_t stride = size_t(h.Width) * channels;
    std::vector<uint8_t> pixels(stride * size_t(h.Height));
    config.output.colorspace = h.Alpha ? MODE_BGRA : MODE_BGR;
    // The decoder writes straight into pixels; size tells it how much room there is, and
    // WebPFreeDecBuffer leaves external memory to its owner.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = pixels.data();
    config.output.u.RGBA.stride = static_cast<int>(stride);
    config.output.u.RGBA.size = pixels.size();
    const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) {
        FailStatus(progress, status, "the image data");
        return false;
    }
    // The bitstream's own size may differ from the VP8X canvas; rows of another size must not be
    // stored into a bitmap allocated from the canvas.
    if (config.output.width != h.Width || config.output.height != h.Height) {
        progress.Fail(TIEFailure::Corrupt,
            "corrupt WebP file: the image is " + SizeText(config.output.width, config.output.height)
                + " on a canvas of " + SizeText(h.Width, h.Height));
        return false;
    }
    if (!bitmap.Allocate(h.Width, h.Height, TIEPixelFormat::Rgb24)) {
        progress.Fail(TIEFailure::OutOfMemory, "not enough memory for " + SizeText(h.Width, h.Height));
        return false;
    }
    TIEBitmap* alpha = nullptr;
    if (h.Alpha) {
        alpha = &bitmap.AlphaPlane();
        alpha->AllMax = false;
    }
    // The result is ignored here because whether an alpha plane exists was already decided by
    // h.Alpha.
    StorePackedBgrRows(pixels.data(), stride, static_cast<int>(channels), bitmap, alpha);
    return true;
}

} // namespace

void WEBPReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly)
{
    std::vector<uint8_t> bytes;
    // Checked before reading so that an oversized stream is never loaded into memory.
    if (stream.Remaining() > MaxFileBytes)
        return progress.Fail(
            TIEFailure::TooLarge, "WebP file too large (" + std::to_string(stream.Remaining()) + " bytes)");
    if (!ReadRemaining(stream, MaxFileBytes, bytes))
        return progress.Fail(TIEFailure::CannotOpen, "cannot read the WebP file");
    if (bytes.empty())
        return progress.Fail(TIEFailure::Truncated, "truncated: the WebP file is empty");
    const WebPData data { bytes.data(), bytes.size() };
    // The demuxer checks the chunk structure of the whole file; a truncated file fails here.
    TDemux demux(WebPDemux(&data));
    // The demuxer refused the file; FailDemux tells a wrong format, a truncated file and a corrupt
    // one apart.
    if (!demux)
        return FailDemux(progress, bytes);
    WebPBitstreamFeatures features;
    if (const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features); status != VP8_STATUS_OK)
        return FailStatus(progress, status, "the WebP header");
    TWebpHeader h;
    h.Width = static_cast<int32_t>(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH));
    h.Height = static_cast<int32_t>(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT));
    const uint32_t flags = WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS);
    h.Animated = features.has_animation != 0;
    // Alpha is taken from either the bitstream features or the VP8X flag, so an image with alpha
    // declared in only one place still gets an alpha plane.
    h.Alpha = features.has_alpha != 0 || (flags & ALPHA_FLAG) != 0;
    // A canvas of zero or negative size is rejected before any size or buffer is derived from it.
    if (h.Width <= 0 || h.Height <= 0)
        return progress.Fail(TIEFailure::Corrupt, "corrupt WebP file: canvas " + SizeText(h.Width, h.Height));

    // Every value is reset so nothing from an earlier load stays in params; DPI falls back to the
    // default, and the ICC profile stays empty unless the file carries one.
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
    // A parameters-only query stops after the metadata, before any pixel buffer is allocated.
    if (paramsOnly)
        return;

    // The canvas is decoded as four bytes per pixel before it is stored.
    if (IEImageBytes(h.Width, h.Height, 32) < 0
        || !IEPlausibleSize(h.Width, h.Height, 32, int64_t(bytes.size()), WebpMaxExpansion))
        return progress.Fail(TIEFailure::TooLarge,
            "image too large " + SizeText(h.Width, h.Height) + " for " + std::to_string(bytes.size()) + " bytes");
    // Progress counts one step, reported only after a successful decode.
    progress.SetRows(1);
    bool ok = false;
    try {
        ok = h.Animated ? DecodeFirstFrame(data, h, bitmap, progress) : DecodeStill(bytes, h, bitmap, progress);
    } catch (const std::bad_alloc&) {
        progress.Fail(TIEFailure::OutOfMemory, "not enough memory for " + SizeText(h.Width, h.Height));
        ok = false;
    }
    if (!ok) {
        // A failed decode may leave an alpha plane behind; it is dropped so the bitmap carries no
        // stale transparency, and Abort follows the Fail message already set.
        bitmap.DropAlphaPlane();
        progress.Abort(); // the decoder said why
        return;
    }
    progress.Report(1);
}

namespace {

// WebPEncode reports 0 to 100 percent, matching SetRows(100); returning 0 makes it stop with
// VP8_ENC_ERROR_USER_ABORT, which the write function returns on quietly.
int OnEncodeProgress(int percent, const WebPPicture* picture)
{
    const auto* progress = static_cast<const TProgressRec*>(picture->user_data);
    progress->Report(percent);
    return progress->Aborted() ? 0 : 1;
}

// The status carries the cause; the raised message stays the one callers have always seen.
[[noreturn]] void FailWrite(
    const TProgressRec& progress, TIEFailure failure, const std::string& reason, const std::string& message)
{
    // Records the cause for the status, then throws, so callers need no return after it and the
    // wrappers free the library objects during unwinding.
    progress.Fail(failure, reason);
    throw EInvalidGraphic(message);
}

[[noreturn]] void FailWrite(const TProgressRec& progress, const std::string& reason)
{
    FailWrite(progress, TIEFailure::WriteFailed, reason, "Error on creating WebP");
}

std::string EncoderErrorText(WebPEncodingError error)
{
    switch (error) {
    case VP8_ENC_ERROR_NULL_PARAMETER: return "libwebp: a parameter is missing";
    case VP8_ENC_ERROR_INVALID_CONFIGURATION: return "libwebp: invalid configuration";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "libwebp: bad picture size";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "libwebp: partition 0 overflows 512 KiB";
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "libwebp: a partition overflows 16 MiB";
    case VP8_ENC_ERROR_BAD_WRITE: return "libwebp: cannot flush the output";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "libwebp: the file would pass 4 GiB";
    default: return "libwebp: encoding error " + std::to_string(int(error));
    }
}

} // namespace

void WEBPWriteFunction(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress)
{
    const int32_t width = bitmap.Width(), height = bitmap.Height();
    // An empty image is reported through the status only, without an exception.
    if (width <= 0 || height <= 0 || bitmap.PixelFormat() == TIEPixelFormat::Empty)
        return progress.Fail(TIEFailure::WriteFailed, "cannot write an empty image");
    // WEBP_MAX_DIMENSION is the limit the messages name: 16383 pixels each way.
    if (width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION)
        FailWrite(progress, TIEFailure::TooLarge,
            "image too large for WebP " + SizeText(width, height) + ": at most 16383 x 16383",
            "WebP holds at most 16383 x 16383 pixels");

    // Decides both the import function (BGRA or BGR) and the packed row size below.
    const bool alpha = HasTransparency(bitmap);

    WebPConfig config;
    if (!WebPConfigInit(&config))
        FailWrite(progress, "libwebp: version mismatch of the encoder");
    config.lossless = params.WebpLossless ? 1 : 0;
    // Out-of-range settings are clamped rather than refused: quality 150 becomes 100 and effort -1
    // becomes 0; the message below shows the values as given.
    config.quality = static_cast<float>(std::clamp(params.WebpQuality, 0, 100));
    config.method = std::clamp(params.WebpEffort, 0, 6);
    config.thread_level = params.EncoderMayThread ? 1 : 0;
    if (!WebPValidateConfig(&config))
        FailWrite(progress,
            "libwebp: invalid settings (quality " + std::to_string(params.WebpQuality) + ", effort "
                + std::to_string(params.WebpEffort) + ")");

    TPicture picture;
    if (!picture.Ok)
        FailWrite(progress, "libwebp: version mismatch of the picture");
    WebPPicture& pic = picture.Pic;
    pic.width = width;
    pic.height = height;
    // The lossless encoder works on ARGB samples and the lossy one on YUV, so the picture is
    // imported in the form the chosen coding uses.
    pic.use_argb = config.lossless;
    {
        // Opaque Rgb24 rows in memory are imported where they lie (bottom-up, so the stride from one
        // row to the next is negative); anything else is packed first.
        std::vector<uint8_t> packed;
        const uint8_t* rows = nullptr;
        int stride = 0;
        // Only an opaque Rgb24 bitmap held in memory can be imported without packing; alpha or
        // other formats need PackedBgrRows.
        if (!alpha && bitmap.PixelFormat() == TIEPixelFormat::Rgb24 && bitmap.Location() == ieMemoryBlock) {
            rows = bitmap.RowPointer(0);
            // The distance between two row pointers gives the stride, negative for bottom-up
            // storage; a single row has no next row, so the row length is used.
            stride = height > 1 ? static_cast<int>(bitmap.RowPointer(1) - rows) : bitmap.RowLength();
        } else {
            packed = PackedBgrRows(bitmap, alpha);
            rows = packed.data();
            // Packed rows are tight: a 10-pixel row with alpha takes 40 bytes, without it 30.
            stride = width * (alpha ? 4 : 3);
        }
        // The import copies the rows into the picture's own planes, so packed may go out of scope
        // when this block ends.
        const int imported = alpha ? WebPPictureImportBGRA(&pic, rows, stride) : WebPPictureImportBGR(&pic, rows, stride);
        // An import failure is handled as out of memory.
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
        // Both memory errors are rethrown as bad_alloc for the caller to handle like other
        // allocation failures.
        if (pic.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY || pic.error_code == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY)
            throw std::bad_alloc();
        FailWrite(progress, EncoderErrorText(pic.error_code));
    }

    // Metadata chunks go in through the muxer, which also writes the extended header they need.
    const std::vector<uint8_t> exif = ExifTiffPayload(params);
    // The ICC profile is written only when it is one that fits RGB pixels.
    const bool icc = IccProfileFits(params.IccProfile, TIccPixels::Rgb);
    const uint8_t* out = writer.Writer.mem;
    size_t outSize = writer.Writer.size;
    TAssembled assembled;
    if (!exif.empty() || icc) {
        const WebPData bitstream { writer.Writer.mem, writer.Writer.size };
        // With copy_data 0 the muxer refers to the writer's bytes; writer is declared first, so it
        // outlives mux.
        TMux mux(WebPMuxCreate(&bitstream, 0));
        if (!mux)
            FailWrite(progress, "libwebp: cannot add metadata chunks");
        const WebPData iccData { params.IccProfile.data(), params.IccProfile.size() };
        const WebPData exifData { exif.data(), exif.size() };
        if ((icc && WebPMuxSetChunk(mux.get(), "ICCP", &iccData, 0) != WEBP_MUX_OK)
            || (!exif.empty() && WebPMuxSetChunk(mux.get(), "EXIF", &exifData, 0) != WEBP_MUX_OK)
            || WebPMuxAssemble(mux.get(), &assembled.Data) != WEBP_MUX_OK)
            FailWrite(progress, "libwebp: cannot assemble the metadata chunks");
        // From here the assembled file, with the extended header, replaces the bare bitstream as
        // the bytes to write.
        out = assembled.Data.bytes;
        outSize = assembled.Data.size;
    }
    bool failed = false;
    // A short write is reported through the status without an exception.
    if (!SafeWrite(stream, failed, out, static_cast<int64_t>(outSize)) || failed)
        progress.Fail(TIEFailure::WriteFailed, "cannot write the WebP data: the output refused bytes");
}

namespace {

// Copies the chosen option values into params; the gray mode converts the image before writing.
void PrepareWebp(const TFormatValues& v, TColorMode mode, TImageProc& proc, TIOParamsVals& p)
{
    p.WebpQuality = v.Get("Quality");
    p.WebpLossless = v.Flag("Lossless");
    p.WebpEffort = v.Get("Effort");
    if (mode == TColorMode::Gray)
        proc.ConvertToGray();
}

TIEOutputFormat WebpOutput()
{
    // Quality runs 0 to 100 with default 80 and Effort 0 to 6 with default 4, the same ranges the
    // write function clamps to.
    return QualityOutput(24, "WebP (WEBP)", "webp", ioWEBP, "WEBP", "WebP",
        { NumberKey("Quality", 0, 100, 80, "Quality:"), FlagKey("Lossless"), NumberKey("Effort", 0, 6, 4, "Effort:") },
        PrepareWebp);
}

} // namespace

TIEFileFormatInfo WebpFormat()
{
    TIEFileFormatInfo f;
    f.FileType = ioWEBP;
    f.CarriesMetadata = true;
    f.MetadataAfterWriting = true;
    f.FullName = "WebP";
    f.Extensions = "WEBP";
    f.ReadFunction = WEBPReadFunction;
    f.WriteFunction = WEBPWriteFunction;
    f.HasWriter = true;
    // The signature test is the only content test used to detect a WebP file.
    f.ContentTests = { { DetectRank::Container + 0, WebpSignatureTest } };
    f.Outputs = { WebpOutput() };
    return f;
}

} // namespace pixmill
