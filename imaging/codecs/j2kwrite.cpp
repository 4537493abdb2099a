#include "imaging/codecs/iccprofile.h"
#include "imaging/core/bytes.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/core/ioparams.h"
#include "j2k.h"
#include "j2kglue.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace pixmill {
namespace {

// The library's default, reduced for small images: it refuses more resolution levels than the
// smaller side can be halved.
int ResolutionLevels(int32_t width, int32_t height)
{
    int levels = 1;
    for (int32_t side = std::min(width, height); side >= 2 && levels < 6; side /= 2)
        ++levels;
    return levels;
}

// True when the alpha plane makes some pixel less than opaque.
bool HasTransparency(TIEBitmap& bitmap)
{
    if (!bitmap.HasAlphaPlane())
        return false;
    TIEBitmap& alpha = bitmap.AlphaPlane();
    if (alpha.AllMax)
        return false;
    for (int32_t y = 0; y < alpha.Height(); ++y) {
        const uint8_t* a = alpha.RowPointer(y);
        for (int32_t x = 0; x < alpha.Width(); ++x)
            if (a[x] != 255)
                return true;
    }
    return false;
}

// Opacity of one row into the last component, scaled from 8 bits to its precision.
void FillAlphaRow(TIEBitmap& bitmap, int32_t y, opj_image_t& image)
{
    const opj_image_comp_t& c = image.comps[image.numcomps - 1];
    const int64_t maxval = (int64_t(1) << c.prec) - 1;
    const uint8_t* a = bitmap.AlphaPlane().RowPointer(y);
    OPJ_INT32* out = c.data + size_t(y) * size_t(bitmap.Width());
    for (int32_t x = 0; x < bitmap.Width(); ++x)
        out[x] = OPJ_INT32(a[x] * maxval / 255);
}

// Samples of one image row, scaled from 8 bits to maxval.
void FillRow(TIEBitmap& bitmap, int32_t y, int colorSpace, int64_t maxval, opj_image_t& image)
{
    const uint8_t* row = bitmap.RowPointer(y);
    const int32_t width = bitmap.Width();
    const size_t at = size_t(y) * size_t(width);
    if (bitmap.PixelFormat() == TIEPixelFormat::Bw1) {
        OPJ_INT32* gray = image.comps[0].data + at;
        for (int32_t x = 0; x < width; ++x)
            gray[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
        return;
    }
    if (colorSpace == 0) {
        OPJ_INT32* gray = image.comps[0].data + at;
        for (int32_t x = 0; x < width; ++x, row += 3)
            gray[x] = OPJ_INT32(GrayLevel(TIERGB { row[0], row[1], row[2] }) * maxval / 255);
        return;
    }
    OPJ_INT32* r = image.comps[0].data + at;
    OPJ_INT32* g = image.comps[1].data + at;
    OPJ_INT32* b = image.comps[2].data + at;
    for (int32_t x = 0; x < width; ++x, row += 3) {
        r[x] = OPJ_INT32(row[2] * maxval / 255);
        g[x] = OPJ_INT32(row[1] * maxval / 255);
        b[x] = OPJ_INT32(row[0] * maxval / 255);
    }
}

// False after the failure was reported.
bool Encode(TIEStream& stream, opj_image_t& image, int format, const TJ2kEncodeOptions& options,
    const TProgressRec& progress)
{
    opj_cparameters_t cp;
    opj_set_default_encoder_parameters(&cp);
    cp.tcp_numlayers = 1;
    cp.cp_disto_alloc = 1;
    cp.tcp_rates[0] = options.Lossless ? 0.0f : float(options.CompressionRatio);
    cp.irreversible = options.Lossless ? 0 : 1;
    cp.prog_order = options.Progression == TJ2kEncodeOptions::Order::Rlcp ? OPJ_RLCP : OPJ_LRCP;
    cp.numresolution = ResolutionLevels(int32_t(image.x1), int32_t(image.y1));
    cp.tcp_mct = image.numcomps >= 3 ? 1 : 0; // the colour transform takes the first three

    TOpjGlue glue;
    glue.Stream = &stream;
    auto fail = [&](const char* fallback) {
        if (glue.WriteFailed)
            progress.Fail(TIEFailure::WriteFailed, "cannot write the JPEG 2000 data: the output refused bytes");
        else
            progress.Fail(TIEFailure::WriteFailed, glue.FirstError.empty() ? fallback : "OpenJPEG: " + glue.FirstError);
        return false;
    };
    TOpjCodec codec(opj_create_compress(format == J2kFormatJp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    if (!codec)
        return fail("OpenJPEG: cannot create an encoder");
    J2kSilenceCodec(codec.get(), glue);
    if (!opj_setup_encoder(codec.get(), &cp, &image))
        return fail("OpenJPEG: cannot set up the encoder");
    TOpjStream output = J2kOpenStream(glue, false);
    if (!output)
        return fail("OpenJPEG: cannot create a stream");
    const bool ok = opj_start_compress(codec.get(), &image, output.get()) && opj_encode(codec.get(), output.get())
        && opj_end_compress(codec.get(), output.get());
    if (!ok || glue.LibraryError || glue.WriteFailed)
        return fail("OpenJPEG: cannot encode the image");
    return true;
}

// The box at pos of a JP2 file: its type and total length (0 when malformed or not a plain 32-bit
// length, which the library never writes).
uint32_t BoxLength(const std::vector<uint8_t>& f, size_t pos, size_t end, uint32_t& type)
{
    if (end - pos < 8)
        return 0;
    const uint32_t length = Be32(f.data() + pos);
    type = Be32(f.data() + pos + 4);
    return length >= 8 && length <= end - pos ? length : 0;
}

// Replaces the colour box (colr) in the header box with one holding the profile (method 2).
// A file laid out otherwise is left as it is.
void SetJp2Profile(std::vector<uint8_t>& f, const std::vector<uint8_t>& profile)
{
    constexpr uint32_t Jp2h = 0x6A703268, Colr = 0x636F6C72;
    for (size_t pos = 0; pos < f.size();) {
        uint32_t type = 0;
        const uint32_t length = BoxLength(f, pos, f.size(), type);
        if (length == 0)
            return;
        if (type != Jp2h) {
            pos += length;
            continue;
        }
        const size_t end = pos + length;
        for (size_t c = pos + 8; c < end;) {
            const uint32_t colrLength = BoxLength(f, c, end, type);
            if (colrLength == 0)
                return;
            if (type != Colr) {
                c += colrLength;
                continue;
            }
            const uint64_t newColr = 8 + 3 + uint64_t(profile.size());
            const uint64_t newJp2h = uint64_t(length) - colrLength + newColr;
            if (newJp2h > UINT32_MAX)
                return;
            std::vector<uint8_t> box(8, 0);
            PutBe32(box.data(), uint32_t(newColr));
            PutBe32(box.data() + 4, Colr);
            box.push_back(2); // METH: restricted ICC profile
            box.push_back(0); // PREC
            box.push_back(0); // APPROX
            box.insert(box.end(), profile.begin(), profile.end());
            f.erase(f.begin() + std::ptrdiff_t(c), f.begin() + std::ptrdiff_t(c + colrLength));
            f.insert(f.begin() + std::ptrdiff_t(c), box.begin(), box.end());
            PutBe32(f.data() + pos, uint32_t(newJp2h));
            return;
        }
        return;
    }
}

} // namespace

std::string J2kOptionText(double rate, uint8_t progression)
{
    char digits[64];
    const auto res = std::to_chars(digits, digits + sizeof digits, rate, std::chars_format::general, 15);
    std::string text = "rate=" + std::string(digits, res.ptr);
    if (progression == 0)
        text += " prg=lrcp";
    else if (progression == 1)
        text += " prg=rlcp";
    return text;
}

TJ2kEncodeOptions J2kParseOptions(const std::string& text)
{
    TJ2kEncodeOptions o;
    std::string_view rest = text;
    while (!rest.empty()) {
        const size_t space = rest.find(' ');
        const std::string_view item = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        if (item.substr(0, 5) == "rate=") {
            double rate = 0;
            const std::string_view value = item.substr(5);
            const auto res = std::from_chars(value.data(), value.data() + value.size(), rate);
            if (res.ec != std::errc() || res.ptr != value.data() + value.size() || !(rate > 0)) {
                o.Valid = false;
            } else if (rate < 1) {
                o.Lossless = false;
                o.CompressionRatio = 1 / rate;
            } else {
                o.Lossless = true;
            }
        } else if (item == "prg=lrcp") {
            o.Progression = TJ2kEncodeOptions::Order::Lrcp;
        } else if (item == "prg=rlcp") {
            o.Progression = TJ2kEncodeOptions::Order::Rlcp;
        }
    }
    return o;
}

void WriteJ2kStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, int format, TProgressRec& progress)
{
    const bool bw = bitmap.PixelFormat() == TIEPixelFormat::Bw1;
    if (bw) {
        params.BitsPerSample = 1;
        params.J2kColorSpace = 0;
    }
    const int32_t width = bitmap.Width(), height = bitmap.Height();
    const int precision = params.BitsPerSample & 0xFFFF;
    const int colorSpace = params.J2kColorSpace;
    TJ2kEncodeOptions options = J2kParseOptions(J2kOptionText(params.J2kRate, params.J2kProgression));
    // A rate is a fraction of the raw size, and one bit per sample leaves nothing to drop: lossy
    // one-bit coding turns the picture into noise, so bilevel images are always coded losslessly.
    if (precision == 1)
        options.Lossless = true;
    // What the encoder cannot represent is a failed write, not a file of something else.
    std::string refusal;
    if ((!bw && bitmap.PixelFormat() != TIEPixelFormat::Rgb24) || width <= 0 || height <= 0)
        refusal = "cannot write an empty image as JPEG 2000";
    else if (precision < 1 || precision > 16)
        refusal = "JPEG 2000 cannot hold " + std::to_string(precision) + "-bit samples";
    else if (colorSpace < 0 || colorSpace > 2)
        refusal = "unknown JPEG 2000 colour space choice " + std::to_string(colorSpace);
    else if (!options.Valid)
        refusal = "invalid JPEG 2000 rate or progression";
    else if (format != J2kFormatJp2 && format != J2kFormatCodeStream)
        refusal = "unknown JPEG 2000 file form " + std::to_string(format);
    if (!refusal.empty()) {
        progress.Fail(TIEFailure::WriteFailed, refusal);
        return;
    }

    // Real transparency travels as one more component, marked as opacity (a JP2 file says so in
    // its channel definitions); it keeps at least 8 bits, so that soft edges survive a 1-bit image.
    const bool withAlpha = HasTransparency(bitmap);
    const int colours = colorSpace == 0 ? 1 : 3;
    const int numComps = colours + (withAlpha ? 1 : 0);
    opj_image_cmptparm_t parms[4];
    std::memset(parms, 0, sizeof parms);
    for (int i = 0; i < numComps; ++i) {
        parms[i].dx = parms[i].dy = 1;
        parms[i].w = OPJ_UINT32(width);
        parms[i].h = OPJ_UINT32(height);
        parms[i].prec = OPJ_UINT32(i < colours ? precision : std::max(precision, 8));
        parms[i].sgnd = 0;
    }
    TOpjImage image(opj_image_create(OPJ_UINT32(numComps), parms, colours == 1 ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB));
    if (!image) {
        progress.Fail(TIEFailure::OutOfMemory,
            "not enough memory for a " + std::to_string(width) + " x " + std::to_string(height) + " JPEG 2000 image");
        return;
    }
    if (withAlpha)
        image->comps[numComps - 1].alpha = 1;
    image->x0 = image->y0 = 0;
    image->x1 = OPJ_UINT32(width);
    image->y1 = OPJ_UINT32(height);

    const int64_t maxval = (int64_t(1) << precision) - 1;
    progress.SetRows(height);
    for (int32_t y = 0; y < height; ++y) {
        FillRow(bitmap, y, colorSpace, maxval, *image);
        if (withAlpha)
            FillAlphaRow(bitmap, y, *image);
        progress.Report(y);
        if (progress.Aborted())
            return;
    }
    // A JP2 file keeps the profile; a bare code stream has no room for one. The library writes only
    // enumerated colour spaces, so its file is made in memory and its colr box replaced.
    const bool profile = format == J2kFormatJp2 && !bw
        && IccProfileFits(params.IccProfile, numComps == 1 ? TIccPixels::Gray : TIccPixels::Rgb);
    if (!profile) {
        Encode(stream, *image, format, options, progress);
        return;
    }
    TIEMemoryStream memory;
    if (!Encode(memory, *image, format, options, progress))
        return;
    std::vector<uint8_t> file = memory.TakeBytes();
    SetJp2Profile(file, params.IccProfile);
    bool failed = false;
    if (!SafeWrite(stream, failed, file.data(), int64_t(file.size())))
        progress.Fail(TIEFailure::WriteFailed, "cannot write the JPEG 2000 data: the output refused bytes");
}

} // namespace pixmill
