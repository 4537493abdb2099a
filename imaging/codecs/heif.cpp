/*
 * Reads a HEIF file whole into memory, has libheif parse it and decode its primary image, and
 * copies the result into an Rgb24 bitmap with an alpha plane when the image has one. Reading first
 * checks the declared sizes against the file size, then gathers the ICC profile, EXIF and the raw
 * EXIF/XMP items into the parameters, and finally decodes at 8 or 16 bits per sample. Writing
 * converts the bitmap to Rgb24 and gives it to the HEVC encoder, either as interleaved RGB for
 * lossy coding or as GBR planes with the identity matrix for lossless coding. It then adds
 * orientation, EXIF and XMP and streams the file out through a writer callback. The format entry
 * installs the writer only when an HEVC encoder exists, but the HEIC output choice is always
 * listed.
 */
#include "heif.h"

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
#include <libheif/heif.h>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pixmill {
namespace {

// HEVC codes a flat picture to almost nothing; beyond this many pixel bytes per file byte a large
// declared size is taken for a hostile header.
constexpr int64_t HeifMaxExpansion = int64_t(1) << 16;
// EXIF and XMP items larger than 1 MiB are skipped rather than read.
constexpr size_t MaxMetadataBytes = size_t(1) << 20;
// An ICC profile above 64 MiB is ignored, and the image is read without it.
constexpr size_t MaxProfileBytes = size_t(64) << 20;

// Deleters for the library's objects, so that every early return of the reader and writer releases
// what was allocated so far.
struct TContextFree {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct THandleFree {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct TImageFree {
    void operator()(heif_image* i) const { heif_image_release(i); }
};
struct TEncoderFree {
    void operator()(heif_encoder* e) const { heif_encoder_release(e); }
};
struct TDecodingOptionsFree {
    void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
struct TEncodingOptionsFree {
    void operator()(heif_encoding_options* o) const { heif_encoding_options_free(o); }
};
struct TNclxFree {
    void operator()(heif_color_profile_nclx* n) const { heif_nclx_color_profile_free(n); }
};
using THeifContext = std::unique_ptr<heif_context, TContextFree>;
using THeifHandle = std::unique_ptr<heif_image_handle, THandleFree>;
using THeifImage = std::unique_ptr<heif_image, TImageFree>;
using THeifEncoder = std::unique_ptr<heif_encoder, TEncoderFree>;

// A library call succeeded only when its error code is heif_error_Ok; the subcode is not
// consulted.
bool Ok(const heif_error& e)
{
    return e.code == heif_error_Ok;
}

// For example, SizeText(640, 480) gives "(640 x 480 pixels)".
std::string SizeText(int64_t w, int64_t h)
{
    return "(" + std::to_string(w) + " x " + std::to_string(h) + " pixels)";
}

// The library's words. A sound file it has no decoder for (AVC, JPEG, VVC, uncompressed) is
// unsupported; data that ends early is a truncated file.
TIEFailure FailureOf(const heif_error& e)
{
    // Maps the library's error codes onto the codec's failure kinds; any code not listed counts as
    // corrupt data.
    switch (e.code) {
    case heif_error_Unsupported_feature: return TIEFailure::Unsupported;
    case heif_error_Unsupported_filetype: return TIEFailure::NotThisFormat;
    case heif_error_Memory_allocation_error:
        // An allocation refused by a security limit means the image is too large, not that memory
        // ran out.
        return e.subcode == heif_suberror_Security_limit_exceeded ? TIEFailure::TooLarge : TIEFailure::OutOfMemory;
    case heif_error_Invalid_input:
        if (e.subcode == heif_suberror_End_of_data)
            return TIEFailure::Truncated;
        if (e.subcode == heif_suberror_No_ftyp_box)
            return TIEFailure::NotThisFormat;
        if (e.subcode == heif_suberror_Security_limit_exceeded)
            return TIEFailure::TooLarge;
        return TIEFailure::Corrupt;
    default: return TIEFailure::Corrupt;
    }
}

void FailHeif(const TProgressRec& progress, const heif_error& e, TIEFailure failure)
{
    // When the library gives no message text, the numeric error code stands in for it, e.g.
    // "libheif: error 5".
    const std::string message = e.message && *e.message ? e.message : "error " + std::to_string(int(e.code));
    progress.Fail(failure, "libheif: " + message);
}

// The coding of an image item the library has no decoder for, or null. This libheif skips item
// types it does not know, and then reports the file as broken.
const char* UndecodedCoding(const std::vector<uint8_t>& file)
{
    // Four-letter item types, each with the library format that would decode it and the name used
    // in the message.
    static const struct {
        char Type[5];
        heif_compression_format Format;
        const char* Name;
    } codings[] = { { "avc1", heif_compression_AVC, "AVC" }, { "jpeg", heif_compression_JPEG, "JPEG" },
        { "vvc1", heif_compression_VVC, "VVC" }, { "j2k1", heif_compression_JPEG2000, "JPEG 2000" },
        { "unci", heif_compression_undefined, "uncompressed images" } };
    // Item info entries of version 2 and 3: the type follows the item ID (16 or 32 bits) and the
    // protection index.
    for (size_t i = 4; i + 18 <= file.size(); ++i) {
        // A byte-wise scan for "infe" boxes of version 2 or 3. The byte right after the tag is the
        // box version. The type sits 12 bytes after the tag for version 2, which has a 16-bit item
        // ID, and 14 bytes after it for version 3, which has a 32-bit ID. The loop bound i + 18
        // keeps the type inside the buffer in both cases.
        if (std::memcmp(file.data() + i, "infe", 4) != 0 || (file[i + 4] != 2 && file[i + 4] != 3))
            continue;
        const uint8_t* type = file.data() + i + (file[i + 4] == 2 ? 12 : 14);
        // "unci" is always reported, because its format is heif_compression_undefined. The other
        // types are reported only when this libheif has no decoder for them.
        for (const auto& c : codings)
            if (std::memcmp(type, c.Type, 4) == 0
                && (c.Format == heif_compression_undefined || !heif_have_decoder_for_format(c.Format)))
                return c.Name;
    }
    return nullptr;
}

// A read that failed over an image item the library cannot decode says so.
void FailHeifRead(const TProgressRec& progress, const heif_error& e, const std::vector<uint8_t>& file)
{
    // Only corrupt or unsupported failures are reworded as a missing decoder. Truncated, too-large
    // and out-of-memory failures keep their own kind.
    const TIEFailure failure = FailureOf(e);
    if (failure == TIEFailure::Corrupt || failure == TIEFailure::Unsupported)
        if (const char* coding = UndecodedCoding(file))
            return progress.Fail(TIEFailure::Unsupported, std::string("libheif: no decoder for ") + coding);
    FailHeif(progress, e, failure);
}

void ReadExif(heif_image_handle* handle, TIOParamsVals& params)
{
    heif_item_id id = 0;
    // Only the first EXIF block of the image is parsed for the parameters.
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) != 1)
        return;
    const size_t size = heif_image_handle_get_metadata_size(handle, id);
    // An empty block, or one above the 1 MiB cap, leaves params.Exif as the reader cleared it.
    if (size == 0 || size > MaxMetadataBytes)
        return;
    std::vector<uint8_t> data(size);
    TIEExifBlock exif;
    if (!Ok(heif_image_handle_get_metadata(handle, id, data.data())) || !ParseBoxExif(data.data(), size, exif))
        return;
    if (exif.Orientation != 0)
        exif.Orientation = 1; // the pixels come out turned already
    params.Exif = std::move(exif);
}

// The EXIF and XMP items whole, for the file written: Exiv2 does not find items kept in the item
// data box, as exiftool stores them.
void CarryMetadata(heif_image_handle* handle, TIOParamsVals& params)
{
    // Returns the first block of the given type whose content type matches (when one is asked
    // for), whose size is within the cap and whose read succeeds. Otherwise it returns an empty
    // vector.
    auto item = [handle](const char* type, const char* contentType) {
        std::vector<heif_item_id> ids(size_t(std::max(0, heif_image_handle_get_number_of_metadata_blocks(handle, type))));
        if (!ids.empty())
            heif_image_handle_get_list_of_metadata_block_IDs(handle, type, ids.data(), int(ids.size()));
        for (heif_item_id id : ids) {
            const size_t size = heif_image_handle_get_metadata_size(handle, id);
            // XMP is stored as a "mime" item; only items of content type application/rdf+xml are
            // taken as XMP.
            if (contentType && std::string_view(heif_image_handle_get_metadata_content_type(handle, id)) != contentType)
                continue;
            std::vector<uint8_t> data(size);
            if (size > 0 && size <= MaxMetadataBytes && Ok(heif_image_handle_get_metadata(handle, id, data.data())))
                return data;
        }
        return std::vector<uint8_t>();
    };
    const std::vector<uint8_t> exif = item("Exif", nullptr);
    const std::vector<uint8_t> xmp = item("mime", "application/rdf+xml");
    // CarryBlocks is called only when at least one of the two items was found.
    if (!exif.empty() || !xmp.empty())
        CarryBlocks(exif, std::string(xmp.begin(), xmp.end()), params);
}

void ReadProfile(heif_image_handle* handle, TIOParamsVals& params)
{
    const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
    // Only embedded ICC profiles ("prof" or "rICC") are kept; colour descriptions of the nclx kind
    // leave IccProfile empty.
    if (type != heif_color_profile_type_prof && type != heif_color_profile_type_rICC)
        return;
    const size_t size = heif_image_handle_get_raw_color_profile_size(handle);
    if (size == 0 || size > MaxProfileBytes)
        return;
    std::vector<uint8_t> icc(size);
    if (Ok(heif_image_handle_get_raw_color_profile(handle, icc.data())))
        params.IccProfile = IccProfileFrom(icc.data(), icc.size());
}

// The largest side libheif may allocate while decoding, or 0 to keep its own limit. A grid's canvas
// is sized from the grid's header, not from the item's declared size, and cleared before any tile is
// decoded: 898 bytes can ask for 27000 x 30000 pixels, 20 s of page faults before the missing tiles
// are noticed. Nothing a sound file decodes exceeds its declared size, stored (ispe) or shown; what
// any file may hold (64 MiB of pixels, as IEPlausibleSize has it) is slack for lax encoders.
int DecodeSideLimit(int width, int height, int storedWidth, int storedHeight)
{
    // Worked example: (64 << 20) / 3 is 22369621, whose square root truncates to 4729. A 6000 x
    // 4000 image then gets 6001, below 32768, so the limit is set. A side of 40000 gives 40001,
    // and the function returns 0, so the library's own limit stays.
    constexpr int64_t LibheifDefaultSide = 32768;
    const auto anyFileSide = int64_t(std::sqrt(double((int64_t(64) << 20) / 3)));
    const int64_t side = std::max<int64_t>({ anyFileSide, width, height, storedWidth, storedHeight }) + 1;
    return side < LibheifDefaultSide ? int(side) : 0;
}

// A sample of bits bits (stored little-endian in 16) rounded to 8 bits.
inline uint8_t Reduce(const uint8_t* p, uint32_t max)
{
    // The two bytes are combined little-endian and clamped to max, then scaled with rounding. With
    // 10 bits (max 1023), 1023 becomes 255 and 512 becomes 128.
    const uint32_t v = std::min<uint32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8, max);
    return uint8_t((v * 255 + max / 2) / max);
}

} // namespace

// Returns with the abort flag set by progress.Fail at each failure. On success the bitmap holds
// the primary image as Rgb24, with alpha samples in the alpha plane when the image declares an
// alpha channel.
void HEIFReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly)
{
    std::vector<uint8_t> file;
    // Files above 4 GiB are refused before any byte is read, by the size the stream says remains.
    constexpr int64_t MaxFileBytes = int64_t(1) << 32;
    if (stream.Remaining() > MaxFileBytes)
        return progress.Fail(
            TIEFailure::TooLarge, "HEIF file too large (" + std::to_string(stream.Remaining()) + " bytes)");
    if (!ReadRemaining(stream, MaxFileBytes, file))
        return progress.Fail(TIEFailure::CannotOpen, "cannot read the HEIF file");
    THeifContext ctx(heif_context_alloc());
    if (!ctx)
        return progress.Fail(TIEFailure::OutOfMemory, "libheif: cannot create a context");
    // The context reads the buffer without copying it, so file must outlive ctx. Declaring file
    // before ctx makes ctx be destroyed first.
    if (const heif_error e = heif_context_read_from_memory_without_copy(ctx.get(), file.data(), file.size(), nullptr);
        !Ok(e))
        return FailHeifRead(progress, e, file);
    heif_image_handle* rawHandle = nullptr;
    if (const heif_error e = heif_context_get_primary_image_handle(ctx.get(), &rawHandle); !Ok(e))
        return FailHeifRead(progress, e, file);
    THeifHandle handle(rawHandle);

    const int width = heif_image_handle_get_width(handle.get());
    const int height = heif_image_handle_get_height(handle.get());
    const int bits = heif_image_handle_get_luma_bits_per_pixel(handle.get());
    const bool hasAlpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
    if (width <= 0 || height <= 0)
        return progress.Fail(TIEFailure::Corrupt, "corrupt HEIF file: image size " + SizeText(width, height));
    // The stored size is decoded before the clean aperture crops it to the shown one.
    const int storedWidth = heif_image_handle_get_ispe_width(handle.get());
    const int storedHeight = heif_image_handle_get_ispe_height(handle.get());
    // Both the shown size and the stored ispe size must be plausible for 24-bit pixels coming from
    // this many file bytes, at no more than HeifMaxExpansion pixel bytes per file byte.
    for (const auto& [w, h] : { std::pair { width, height }, std::pair { storedWidth, storedHeight } })
        if (!IEPlausibleSize(w, h, 24, int64_t(file.size()), HeifMaxExpansion))
            return progress.Fail(TIEFailure::TooLarge,
                "image too large " + SizeText(w, h) + " for " + std::to_string(file.size()) + " bytes");
    params.Width = width;
    params.Height = height;
    // When the library reports no positive luma depth, 8 bits are assumed.
    params.BitsPerSample = bits > 0 ? bits : 8;
    params.SamplesPerPixel = hasAlpha ? 4 : 3;
    // Orientation, EXIF and profile are reset, so values left by an earlier read of params do not
    // survive into this one.
    params.SetOrientation(1);
    params.Exif.Clear();
    params.IccProfile.clear();
    ReadProfile(handle.get(), params);
    // A parameters-only read stops here, with the profile read but EXIF and the raw metadata items
    // not gathered.
    if (paramsOnly)
        return;
    ReadExif(handle.get(), params);
    CarryMetadata(handle.get(), params);

    // Depths above 8 bits are decoded as 16-bit little-endian samples and reduced to 8 bits below.
    const bool deep = bits > 8;
    const heif_chroma chroma = deep
        ? (hasAlpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
        : (hasAlpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    std::unique_ptr<heif_decoding_options, TDecodingOptionsFree> options(heif_decoding_options_alloc());
    if (!options)
        return progress.Fail(TIEFailure::OutOfMemory, "libheif: cannot create decoding options");
    // The side limit is set on the context before decoding; a result of 0 leaves the library's
    // limit in force.
    if (const int side = DecodeSideLimit(width, height, storedWidth, storedHeight))
        heif_context_set_maximum_image_size_limit(ctx.get(), side);
    heif_image* rawImage = nullptr;
    if (const heif_error e = heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, chroma, options.get());
        !Ok(e))
        return FailHeifRead(progress, e, file);
    THeifImage image(rawImage);
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int planeBits = heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved);
    // The decoded plane must match the declared size and fall on the same side of 8 bits as the
    // handle's depth. Otherwise the sample loop below would read the wrong layout.
    if (!plane || stride <= 0 || heif_image_get_width(image.get(), heif_channel_interleaved) != width
        || heif_image_get_height(image.get(), heif_channel_interleaved) != height || planeBits < 1 || planeBits > 16
        || (planeBits > 8) != deep)
        return progress.Fail(TIEFailure::Corrupt,
            "corrupt HEIF image: decoded as " + SizeText(heif_image_get_width(image.get(), heif_channel_interleaved),
                heif_image_get_height(image.get(), heif_channel_interleaved))
                + " of " + std::to_string(planeBits) + " bits, declared " + SizeText(width, height));
    const size_t channels = hasAlpha ? 4 : 3, sampleBytes = deep ? 2 : 1;
    // The stride must cover a whole row of interleaved samples, so the row loop never reads past a
    // decoded row.
    if (size_t(stride) < size_t(width) * channels * sampleBytes)
        return progress.Fail(TIEFailure::Corrupt, "libheif: decoded rows shorter than the image");

    // The bitmap is always Rgb24; deep samples are reduced to 8 bits.
    if (!bitmap.Allocate(width, height, TIEPixelFormat::Rgb24))
        return progress.Fail(TIEFailure::OutOfMemory, "not enough memory for " + SizeText(width, height));
    TIEBitmap* alpha = nullptr;
    if (hasAlpha) {
        // Creating the alpha plane can throw bad_alloc, which is turned into an out-of-memory
        // failure.
        try {
            alpha = &bitmap.AlphaPlane();
        } catch (const std::bad_alloc&) {
            return progress.Fail(TIEFailure::OutOfMemory, "not enough memory for the opacity of " + SizeText(width, height));
        }
    }
    TAccessScope mode(bitmap, 2);
    std::optional<TAccessScope> alphaMode;
    if (alpha)
        alphaMode.emplace(*alpha, 2);
    // The largest sample value of the decoded depth, used by Reduce for scaling.
    const uint32_t max = (uint32_t(1) << planeBits) - 1;
    bool opaque = true;
    progress.SetRows(height);
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* s = plane + size_t(y) * size_t(stride);
        uint8_t* d = bitmap.RowPointer(y);
        uint8_t* a = alpha ? alpha->RowPointer(y) : nullptr;
        if (!deep) {
            // The row helper's result is folded into opaque, so one row that is not opaque keeps
            // opaque false.
            opaque = RgbToBgrRow(s, channels, d, a, size_t(width)) && opaque;
        } else {
            // Deep samples take 2 bytes each, so s steps 2 * channels bytes per pixel. The
            // destination is BGR: red goes to d[2] and blue to d[0].
            for (int32_t x = 0; x < width; ++x, d += 3, s += 2 * channels) {
                d[2] = Reduce(s, max);
                d[1] = Reduce(s + 2, max);
                d[0] = Reduce(s + 4, max);
                if (a) {
                    a[x] = Reduce(s + 6, max);
                    opaque = opaque && a[x] == 255;
                }
            }
        }
        progress.Report(y + 1);
        // An abort leaves the rows below y unwritten and AllMax unset.
        if (progress.Aborted())
            return;
    }
    // AllMax records whether every alpha sample came out as 255.
    if (alpha)
        alpha->AllMax = opaque;
}

bool HeifEncoderAvailable()
{
    // The library is asked once; the answer is kept for the life of the process.
    static const bool available = heif_have_encoder_for_format(heif_compression_HEVC) != 0;
    return available;
}

namespace {

// The writer callback: userdata is the target stream, and a short write becomes an encoding error
// that stops heif_context_write.
heif_error WriteOut(heif_context*, const void* data, size_t size, void* userdata)
{
    auto* stream = static_cast<TIEStream*>(userdata);
    bool failed = false;
    SafeWrite(*stream, failed, data, int64_t(size));
    if (failed)
        return heif_error { heif_error_Encoding_error, heif_suberror_Cannot_write_output_data, "short write" };
    return heif_error { heif_error_Ok, heif_suberror_Unspecified, "" };
}

// The image as the library takes lossy input: interleaved RGB or RGBA, converted to YCbCr by it.
THeifImage InterleavedRgb(TIEBitmap& source, TIEBitmap* alpha)
{
    // Lossy input is interleaved RGB, or RGBA when an alpha plane is given; the alpha samples go
    // into the fourth byte of each pixel.
    const int32_t width = source.Width(), height = source.Height();
    const size_t channels = alpha ? 4 : 3;
    heif_image* raw = nullptr;
    if (!Ok(heif_image_create(width, height, heif_colorspace_RGB,
            alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &raw)))
        return nullptr;
    THeifImage image(raw);
    int stride = 0;
    if (!Ok(heif_image_add_plane(image.get(), heif_channel_interleaved, width, height, 8)))
        return nullptr;
    uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    // A plane whose stride cannot hold width pixels is rejected, so the row copy stays inside it.
    if (!plane || stride <= 0 || size_t(stride) < size_t(width) * channels)
        return nullptr;
    TAccessScope mode(source, 1);
    std::optional<TAccessScope> alphaMode;
    if (alpha)
        alphaMode.emplace(*alpha, 1);
    for (int32_t y = 0; y < height; ++y)
        BgrToRgbRow(source.RowPointer(y), alpha ? alpha->RowPointer(y) : nullptr, plane + size_t(y) * size_t(stride),
            size_t(width));
    return image;
}

// The image for lossless coding: green, blue and red in the luma and chroma planes, marked with the
// identity matrix. Handing the library RGB instead makes it convert through YCbCr, which rounds.
THeifImage GbrPlanes(TIEBitmap& source, TIEBitmap* alpha, const heif_color_profile_nclx& nclx)
{
    // Lossless input: three full-resolution 8-bit planes tagged with the given colour description,
    // plus an alpha plane when alpha is given.
    const int32_t width = source.Width(), height = source.Height();
    heif_image* raw = nullptr;
    if (!Ok(heif_image_create(width, height, heif_colorspace_YCbCr, heif_chroma_444, &raw)))
        return nullptr;
    THeifImage image(raw);
    if (!Ok(heif_image_set_nclx_color_profile(image.get(), &nclx)))
        return nullptr;
    // Plane, and the byte of a BGR pixel that fills it.
    const std::pair<heif_channel, int> planes[]
        = { { heif_channel_Y, 1 }, { heif_channel_Cb, 0 }, { heif_channel_Cr, 2 } };
    TAccessScope mode(source, 1);
    // Each plane takes one byte of every BGR pixel: Y takes green (offset 1), Cb takes blue
    // (offset 0) and Cr takes red (offset 2). This matches the GBR order of the identity matrix.
    for (const auto& [channel, offset] : planes) {
        int stride = 0;
        if (!Ok(heif_image_add_plane(image.get(), channel, width, height, 8)))
            return nullptr;
        uint8_t* plane = heif_image_get_plane(image.get(), channel, &stride);
        if (!plane || stride < width)
            return nullptr;
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* s = source.RowPointer(y) + offset;
            uint8_t* d = plane + size_t(y) * size_t(stride);
            for (int32_t x = 0; x < width; ++x, s += 3)
                d[x] = *s;
        }
    }
    // Alpha samples are copied row by row unchanged.
    if (alpha) {
        int stride = 0;
        if (!Ok(heif_image_add_plane(image.get(), heif_channel_Alpha, width, height, 8)))
            return nullptr;
        uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_Alpha, &stride);
        if (!plane || stride < width)
            return nullptr;
        TAccessScope alphaMode(*alpha, 1);
        for (int32_t y = 0; y < height; ++y)
            std::memcpy(plane + size_t(y) * size_t(stride), alpha->RowPointer(y), size_t(width));
    }
    return image;
}

} // namespace

void HEIFWriteFunction(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress)
{
    // Without an HEVC encoder the write fails as unsupported before any output is made.
    if (!HeifEncoderAvailable())
        return progress.Fail(TIEFailure::Unsupported, "libheif: no HEVC encoder is installed");
    std::unique_ptr<TIEBitmap> copy;
    // Rgb24Of either uses bitmap itself or fills copy with a converted image. In both cases copy
    // keeps the converted image alive until the write returns.
    TIEBitmap* source = &Rgb24Of(bitmap, copy);
    const int32_t width = source->Width(), height = source->Height();
    if (width <= 0 || height <= 0 || source->PixelFormat() != TIEPixelFormat::Rgb24)
        return progress.Fail(TIEFailure::WriteFailed, "cannot write an empty image");
    // Transparency is judged on the original bitmap, and the alpha plane is taken from it, not
    // from the converted copy.
    const bool withAlpha = HasTransparency(bitmap);
    // Every library error of the writer is a failed write, in the library's words.
    auto failWrite = [&](const heif_error& e) { FailHeif(progress, e, TIEFailure::WriteFailed); };

    THeifContext ctx(heif_context_alloc());
    if (!ctx)
        return progress.Fail(TIEFailure::OutOfMemory, "libheif: cannot create a context");
    heif_encoder* rawEncoder = nullptr;
    if (const heif_error e = heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &rawEncoder); !Ok(e))
        return FailHeif(progress, e, TIEFailure::Unsupported);
    THeifEncoder encoder(rawEncoder);
    const bool lossless = params.HeifLossless;
    // Quality is clamped to 0..100 and always set; the lossless switch is applied only if that
    // call succeeded.
    heif_error e = heif_encoder_set_lossy_quality(encoder.get(), std::clamp(params.HeifQuality, 0, 100));
    if (Ok(e))
        e = heif_encoder_set_lossless(encoder.get(), lossless ? 1 : 0);
    // Lossless needs the colours unsubsampled and untransformed: 4:4:4 with the identity matrix.
    if (Ok(e) && lossless)
        e = heif_encoder_set_parameter_string(encoder.get(), "chroma", "444");
    if (!Ok(e))
        return failWrite(e);

    std::unique_ptr<heif_color_profile_nclx, TNclxFree> nclx(heif_nclx_color_profile_alloc());
    if (!nclx)
        return progress.Fail(TIEFailure::OutOfMemory, "libheif: cannot create a colour description");
    // Identity matrix, full range: the description GbrPlanes tags its planes with, and which
    // lossless output writes as its nclx box.
    nclx->matrix_coefficients = heif_matrix_coefficients_RGB_GBR;
    nclx->full_range_flag = 1;
    THeifImage image = lossless ? GbrPlanes(*source, withAlpha ? &bitmap.AlphaPlane() : nullptr, *nclx)
                                : InterleavedRgb(*source, withAlpha ? &bitmap.AlphaPlane() : nullptr);
    if (!image)
        return progress.Fail(TIEFailure::WriteFailed, "libheif: cannot build the image planes");
    // The stored profile is attached only when it fits RGB pixels; otherwise the file carries
    // none.
    if (IccProfileFits(params.IccProfile, TIccPixels::Rgb)) {
        e = heif_image_set_raw_color_profile(image.get(), "prof", params.IccProfile.data(), params.IccProfile.size());
        if (!Ok(e))
            return failWrite(e);
    }

    std::unique_ptr<heif_encoding_options, TEncodingOptionsFree> options(heif_encoding_options_alloc());
    if (!options)
        return progress.Fail(TIEFailure::OutOfMemory, "libheif: cannot create encoding options");
    if (lossless) {
        // The options only point at nclx, which is declared earlier and so outlives the encode
        // call.
        options->output_nclx_profile = nclx.get();
        // Readers must learn of the identity matrix even when a profile takes the colour box.
        options->save_two_colr_boxes_when_ICC_and_nclx_available = 1;
    }
    // Pixels the run left as stored keep their orientation as rotation and mirror boxes.
    const int32_t orientation = params.Orientation();
    // Orientations 2..8 are written as transform boxes; 1 and values outside that range leave the
    // library's default.
    if (orientation >= 2 && orientation <= 8)
        options->image_orientation = heif_orientation(orientation);
    heif_image_handle* rawHandle = nullptr;
    e = heif_context_encode_image(ctx.get(), image.get(), encoder.get(), options.get(), &rawHandle);
    if (!Ok(e))
        return failWrite(e);
    THeifHandle handle(rawHandle);
    // EXIF and XMP are added after encoding, because they attach to the image handle that encoding
    // returns.
    const std::vector<uint8_t> exif = ExifForWriter(params, width, height);
    if (!exif.empty()) {
        e = heif_context_add_exif_metadata(ctx.get(), handle.get(), exif.data(), int(exif.size()));
        if (!Ok(e))
            return failWrite(e);
    }
    // HEIF has no IPTC item: the records go into the XMP packet.
    const std::string xmp = XmpForWriter(params, true);
    if (!xmp.empty()) {
        e = heif_context_add_XMP_metadata(ctx.get(), handle.get(), xmp.data(), int(xmp.size()));
        if (!Ok(e))
            return failWrite(e);
    }

    // A version 1 writer whose callback sends every chunk of the finished file to stream.
    heif_writer writer { 1, WriteOut };
    e = heif_context_write(ctx.get(), &writer, &stream);
    // A failed write is reported as WriteFailed, in the library's words.
    if (!Ok(e))
        failWrite(e);
}

namespace {

// A function-local static; while it holds a value, that value replaces the real encoder check for
// the HEIC output.
std::optional<bool>& EncoderOverride()
{
    static std::optional<bool> value;
    return value;
}

std::string HeicUnavailable()
{
    // An empty string means the output can be chosen; otherwise the text says why it cannot be.
    const bool available = EncoderOverride() ? *EncoderOverride() : HeifEncoderAvailable();
    return available ? std::string()
                     : "HEIC files cannot be written: the installed libheif has no HEVC encoder (on Debian, libheif1 "
                       "with libx265)";
}

void PrepareHeic(const TFormatValues& v, TColorMode mode, TImageProc& proc, TIOParamsVals& p)
{
    // Copies the Quality number and the Lossless flag into the parameters the writer reads.
    p.HeifQuality = v.Get("Quality");
    p.HeifLossless = v.Flag("Lossless");
    // In gray mode the image is turned gray before writing, though HEIC is still written as
    // colour.
    if (mode == TColorMode::Gray)
        proc.ConvertToGray();
}

TIEOutputFormat HeicOutput()
{
    TIEOutputFormat o = QualityOutput(27, "High Efficiency Image File (HEIC)", "heic", ioHEIF, "HEIC", "HEIC",
        { NumberKey("Quality", 0, 100, 50, "Quality:"), FlagKey("Lossless") }, PrepareHeic);
    o.OptionsPreview = false; // reading the preview back would need an HEVC decoder too
    // Listed always, so that its number stays taken and a choice of it says why it cannot be made.
    o.Unavailable = HeicUnavailable;
    return o;
}

} // namespace

// Passing std::nullopt restores the real encoder check.
void OverrideHeicEncoderForTests(std::optional<bool> available)
{
    EncoderOverride() = available;
}

TIEFileFormatInfo HeifFormat()
{
    // Writable only where libheif has an HEVC encoder.
    const bool writable = HeifEncoderAvailable();
    TIEFileFormatInfo f;
    f.FileType = ioHEIF;
    f.CarriesMetadata = true;
    f.FullName = "High Efficiency Image File";
    f.Extensions = "HEIC;HEIF;HIF";
    f.ReadFunction = HEIFReadFunction;
    // Without an encoder the format stays readable and has no write function, while its HEIC
    // output is still listed as unavailable.
    f.WriteFunction = writable ? HEIFWriteFunction : nullptr;
    f.HasWriter = writable;
    // The file is recognised by its HEIF signature, ranked three above the plain container rank.
    f.ContentTests = { { DetectRank::Container + 3, HeifSignatureTest } };
    f.Outputs = { HeicOutput() };
    return f;
}

} // namespace pixmill
