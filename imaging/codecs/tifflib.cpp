// The libtiff fallback of the TIFF reader: libtiff reads over our stream, and its pixels become Rgb24.

#include "imaging/codecs/tifflib.h"

#include "imaging/core/iebitmap.h"
#include "imaging/core/ielimits.h"
#include "imaging/core/iestream.h"
#include "imaging/core/imageiobase.h"
#include "imaging/core/ioparams.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <tiffio.h>
#include <vector>

namespace pixmill {

namespace {

// No single allocation inside libtiff may exceed this (a strip or tile buffer, a tag array).
constexpr tmsize_t MaxLibAllocation = tmsize_t(1) << 30;
// Rows decoded per call of the RGBA reader, so that its raster stays small.
constexpr int64_t BandBytes = int64_t(16) << 20;

// State shared by the stream callbacks and the message handlers. libtiff receives it as both the
// client handle and the handler user pointer, and every offset libtiff sees counts from Base.
struct TClient {
    TIEStream* Stream;
    int64_t Base;
    // Points into the caller's result. Warnings and errors are appended until the text reaches
    // 16384 characters.
    std::string* Messages;
    // Raised by any libtiff error, including one after which libtiff carried on.
    bool Error = false;
    std::string FirstError; // what the user is told
    bool ShortRead = false; // libtiff asked for bytes past the end of the stream
};

tsize_t ClientRead(thandle_t h, tdata_t buffer, tsize_t size)
{
    auto* c = static_cast<TClient*>(h);
    if (size <= 0)
        return 0;
    // A negative stream result counts as 0 bytes. Any read shorter than requested raises
    // ShortRead, which LibFail turns into a truncated-file failure.
    const int64_t got = std::max<int64_t>(c->Stream->Read(buffer, size), 0);
    if (got < size)
        c->ShortRead = true;
    return static_cast<tsize_t>(got);
}

// The file is opened read-only, so writing always reports 0 bytes.
tsize_t ClientWrite(thandle_t, tdata_t, tsize_t)
{
    return 0;
}

toff_t ClientSeek(thandle_t h, toff_t offset, int whence)
{
    auto* c = static_cast<TClient*>(h);
    // Seeks translate between libtiff's offsets, which count from the TIFF start, and stream
    // positions, which count from Base.
    const int64_t size = c->Stream->Size() - c->Base;
    int64_t from = 0;
    if (whence == SEEK_CUR)
        from = c->Stream->Position() - c->Base;
    else if (whence == SEEK_END)
        from = size;
    const auto delta = static_cast<int64_t>(offset); // SEEK_CUR and SEEK_END may move back
    // For SEEK_SET the offset is unsigned, so a value above INT64_MAX cannot be a position. For
    // SEEK_CUR and SEEK_END the cast makes toff_t(-4) a delta of -4.
    if (offset > toff_t(INT64_MAX) && whence == SEEK_SET)
        return toff_t(-1);
    const int64_t target = from + delta;
    // A target before the start, or a seek the stream does not honour exactly, returns -1, which
    // is libtiff's failure value.
    if (target < 0 || c->Stream->Seek(c->Base + target) != c->Base + target)
        return toff_t(-1);
    return toff_t(target);
}

int ClientClose(thandle_t)
{
    return 0;
}

toff_t ClientSize(thandle_t h)
{
    auto* c = static_cast<TClient*>(h);
    // Counts the bytes from Base to the stream's end, never negative.
    return toff_t(std::max<int64_t>(c->Stream->Size() - c->Base, 0));
}

int ClientMap(thandle_t, tdata_t*, toff_t*)
{
    // Returning 0 declines mapping, so libtiff reads through ClientRead.
    return 0;
}

void ClientUnmap(thandle_t, tdata_t, toff_t) { }

void Collect(TClient* c, const char* module, const char* fmt, va_list ap, bool error)
{
    char text[512];
    // Messages are cut at 511 characters.
    std::vsnprintf(text, sizeof text, fmt, ap);
    // Only the first error is kept for the user, with trailing newlines and periods stripped.
    if (error && c->FirstError.empty()) {
        c->FirstError = text;
        while (!c->FirstError.empty() && (c->FirstError.back() == '\n' || c->FirstError.back() == '.'))
            c->FirstError.pop_back();
    }
    // The limit is checked before appending, so the last message may take the log somewhat past
    // 16384.
    if (c->Messages->size() < 16384) {
        if (module && *module)
            *c->Messages += std::string(module) + ": ";
        *c->Messages += text;
        *c->Messages += '\n';
    }
}

int OnError(TIFF*, void* user, const char* module, const char* fmt, va_list ap)
{
    auto* c = static_cast<TClient*>(user);
    c->Error = true;
    Collect(c, module, fmt, ap, true);
    return 1; // handled: nothing reaches stderr
}

int OnWarning(TIFF*, void* user, const char* module, const char* fmt, va_list ap)
{
    Collect(static_cast<TClient*>(user), module, fmt, ap, false);
    return 1;
}

// The load fails with libtiff's own words when it had any: data that ended early is a truncated
// file, anything else takes the caller's code.
void LibFail(const TProgressRec& progress, const TClient& client, TIEFailure failure, const std::string& why)
{
    // Without a libtiff message, the caller's own code and text are used.
    if (client.FirstError.empty())
        return progress.Fail(failure, why);
    // A sound file in a coding this libtiff was built without.
    const std::string& text = client.FirstError;
    if (text.find("not implemented") != std::string::npos || text.find("not configured") != std::string::npos)
        failure = TIEFailure::Unsupported;
    // ShortRead overrides the chosen code, including Unsupported.
    progress.Fail(client.ShortRead ? TIEFailure::Truncated : failure, "libtiff: " + text);
}

std::string RowsText(uint32_t done, uint32_t total)
{
    return std::to_string(done) + " of " + std::to_string(total) + " rows";
}

struct TTiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TTiffHandle = std::unique_ptr<TIFF, TTiffCloser>;

struct TOptionsFree {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

TTiffHandle Open(TClient& client)
{
    // Messages raised where libtiff has no open file (such as allocation failures) would still go to
    // the process-wide handlers, which print; they are silenced once.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
    std::unique_ptr<TIFFOpenOptions, TOptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options)
        return nullptr;
    // Caps each allocation libtiff makes at 1 GiB, so a huge count in a tag fails inside libtiff
    // instead of being allocated.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), MaxLibAllocation);
    // The per-file handlers receive &client, so messages go into this load's TClient. The client
    // must outlive the returned handle.
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), OnError, &client);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), OnWarning, &client);
    // libtiff's offset 0 is Base, so the stream is positioned at the header before opening.
    client.Stream->Seek(client.Base);
    // "m": no memory mapping, every byte goes through the stream.
    return TTiffHandle(TIFFClientOpenExt("stream", "rm", &client, ClientRead, ClientWrite, ClientSeek, ClientClose,
        ClientSize, ClientMap, ClientUnmap, options.get()));
}

// Maps libtiff's compression codes onto the parameter values. For Group 3, bit 0 of the T4 options
// (two-dimensional coding) selects 3 instead of 2. Every other compression, including Deflate,
// becomes 9.
int32_t CompressionParam(uint16_t compression, uint32_t t4Options)
{
    switch (compression) {
    case COMPRESSION_NONE: return 0;
    case COMPRESSION_CCITTRLE: return 1;
    case COMPRESSION_CCITTFAX3: return t4Options & 1 ? 3 : 2;
    case COMPRESSION_CCITTFAX4: return 4;
    case COMPRESSION_LZW: return 5;
    case COMPRESSION_OJPEG: return 6;
    case COMPRESSION_JPEG: return 7;
    case COMPRESSION_PACKBITS: return 8;
    default: return 9;
    }
}

void FillParams(TIFF* tif, TIOParamsVals& p, uint32_t w, uint32_t h, uint16_t bits, uint16_t samples)
{
    // The sizes are clamped so they fit the int32 fields.
    p.Width = static_cast<int32_t>(std::min<uint32_t>(w, INT32_MAX));
    p.Height = static_cast<int32_t>(std::min<uint32_t>(h, INT32_MAX));
    p.BitsPerSample = bits;
    p.SamplesPerPixel = samples;
    // These are the values used when the tags are absent. Photometric has no libtiff default, so
    // RGB stays when that tag is missing.
    uint16_t compression = COMPRESSION_NONE, photometric = PHOTOMETRIC_RGB, planar = PLANARCONFIG_CONTIG;
    uint16_t orientation = ORIENTATION_TOPLEFT, unit = RESUNIT_INCH;
    uint32_t t4 = 0;
    float xres = 0, yres = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (compression == COMPRESSION_CCITTFAX3)
        TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &t4);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres);
    p.TiffCompression = CompressionParam(compression, t4);
    // Values 0..6 pass unchanged and CIE L*a*b* becomes 7. Any other photometric leaves the
    // parameter as it was.
    if (photometric <= 6)
        p.TiffPhotometric = photometric;
    else if (photometric == PHOTOMETRIC_CIELAB)
        p.TiffPhotometric = 7;
    p.TiffPlanarConfig = planar;
    p.SetOrientation(orientation);
    // Centimetre resolutions become dots per inch. For example, 100 per cm gives 254. A truncated
    // value below 1, such as an absent resolution of 0, or one beyond int32 falls back to the
    // default.
    const double f = unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
    auto dpi = [&](float r, int32_t fallback) {
        const double v = std::trunc(double(r) * f);
        return v >= 1 && v < double(INT32_MAX) ? static_cast<int32_t>(v) : fallback;
    };
    p.SetDpiX(dpi(xres, TImageIOBase::DefaultDpiX));
    p.SetDpiY(dpi(yres, TImageIOBase::DefaultDpiY));
}

// The page's alpha sample, when an extra sample follows the colour samples.
struct TAlphaInfo {
    bool Present = false;
    bool Associated = false; // colours are premultiplied
};

TAlphaInfo AlphaOf(TIFF* tif, int samples, int colorSamples)
{
    TAlphaInfo a;
    uint16_t count = 0;
    uint16_t* kinds = nullptr;
    // Any sample beyond the colour samples is taken as alpha. It is associated only when the first
    // ExtraSamples kind says so, and a missing tag leaves it unassociated.
    if (samples <= colorSamples)
        return a;
    a.Present = true;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) && count > 0 && kinds)
        a.Associated = kinds[0] == EXTRASAMPLE_ASSOCALPHA;
    return a;
}

uint8_t Unpremultiply(uint8_t c, uint8_t a)
{
    // Rounds c*255/a to the nearest value and clamps it to 255; a zero alpha gives 0. For example,
    // c 64 and a 128 gives (16320 + 64) / 128 = 128.
    return a == 0 ? 0 : static_cast<uint8_t>(std::min(255, (c * 255 + a / 2) / a));
}

// Through libtiff's RGBA interface: every photometric and depth it converts itself (palette, CMYK,
// YCbCr, LogLuv, 8 and 16 bits).
bool ReadRgba(TIFF* tif, const TClient& client, TIEBitmap& bitmap, bool wantAlpha, TProgressRec& progress)
{
    // Receives libtiff's reason when it refuses the page.
    char message[1024] = {};
    TIFFRGBAImage img {};
    if (!TIFFRGBAImageOK(tif, message) || !TIFFRGBAImageBegin(&img, tif, 1, message)) {
        // libtiff's refusal says what it does not convert ("Sorry, can not handle ...").
        progress.Fail(TIEFailure::Unsupported, std::string("libtiff: ") + message);
        return false;
    }
    // Ends the RGBA image on every return once Begin has succeeded.
    struct TEnd {
        TIFFRGBAImage* I;
        ~TEnd() { TIFFRGBAImageEnd(I); }
    } end { &img };
    // Rows as stored: the reader turns the page itself only when asked to.
    img.req_orientation = img.orientation;
    const uint32_t w = img.width, h = img.height;
    const bool alpha = wantAlpha && img.alpha != 0;
    const bool premultiplied = alpha; // the RGBA interface premultiplies unassociated alpha too
    // The band keeps the raster near 16 MB at 4 bytes per pixel, with at least one row and at most
    // the page. For example, a width of 4096 gives 16777216 / 16384 = 1024 rows.
    int64_t band = std::clamp<int64_t>(BandBytes / (int64_t(w) * 4), 1, h);
    std::vector<uint32_t> raster(size_t(band) * w);
    TAccessScope mode(bitmap, 2);
    progress.SetRows(h);
    for (uint32_t y = 0; y < h; y += uint32_t(band)) {
        const auto n = static_cast<uint32_t>(std::min<int64_t>(band, h - y));
        // row_offset selects the band's first row, and TIFFRGBAImageGet then fills n rows of w
        // pixels.
        img.row_offset = int(y);
        img.col_offset = 0;
        if (!TIFFRGBAImageGet(&img, raster.data(), w, n)) {
            LibFail(progress, client, TIEFailure::Corrupt, "corrupt TIFF data after " + RowsText(y, h));
            return false;
        }
        for (uint32_t r = 0; r < n; ++r) {
            uint8_t* dst = bitmap.RowPointer(int32_t(y + r));
            uint8_t* a = alpha ? bitmap.AlphaPlane().RowPointer(int32_t(y + r)) : nullptr;
            const uint32_t* src = raster.data() + size_t(r) * w;
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t p = src[x];
                // Raster pixels are packed RGBA, and the bitmap stores them as blue, green, red.
                uint8_t red = uint8_t(TIFFGetR(p)), green = uint8_t(TIFFGetG(p)), blue = uint8_t(TIFFGetB(p));
                if (a) {
                    const auto av = uint8_t(TIFFGetA(p));
                    a[x] = av;
                    if (premultiplied) {
                        red = Unpremultiply(red, av);
                        green = Unpremultiply(green, av);
                        blue = Unpremultiply(blue, av);
                    }
                }
                dst[3 * x] = blue;
                dst[3 * x + 1] = green;
                dst[3 * x + 2] = red;
            }
            progress.Report(y + r + 1);
        }
        // Abort is checked once per band, after the band's rows are reported.
        if (progress.Aborted())
            return false;
    }
    return true;
}

float HalfToFloat(uint16_t h)
{
    // Half precision has 1 sign bit, 5 exponent bits and 10 mantissa bits. Exponent 0 is subnormal
    // (mantissa * 2^-24), and other exponents give (mantissa + 1024) * 2^(exponent - 25). For
    // example, 0x3C00 has exponent 15 and gives 1024 * 2^-10 = 1.
    const int sign = h >> 15, exponent = (h >> 10) & 31, mantissa = h & 1023;
    float v;
    if (exponent == 0)
        v = std::ldexp(float(mantissa), -24);
    else if (exponent == 31)
        v = mantissa ? NAN : INFINITY;
    else
        v = std::ldexp(float(mantissa | 1024), exponent - 25);
    return sign ? -v : v;
}

// How the sample path turns one stored sample into 0..255.
struct TSampleFormat {
    int Bits = 8;
    uint16_t Kind = SAMPLEFORMAT_UINT;

    // Sample at bit position bit of a decoded row (libtiff has put whole-byte samples into the
    // machine's order; packed ones are most significant bit first).
    uint8_t At(const uint8_t* row, int64_t bit) const
    {
        double v = 0;
        if (Kind == SAMPLEFORMAT_IEEEFP) {
            const uint8_t* p = row + bit / 8;
            if (Bits == 16) {
                uint16_t h;
                std::memcpy(&h, p, 2);
                v = HalfToFloat(h);
            } else if (Bits == 32) {
                float f;
                std::memcpy(&f, p, 4);
                v = f;
            } else {
                // Any other width is read as an 8-byte double.
                std::memcpy(&v, p, 8);
            }
            // Floating-point samples are on the 0..1 scale.
            if (!(v > 0))
                return 0;
            // NaN fails the v > 0 test above and becomes 0. Values from 1 up give 255, and values
            // in between are scaled and rounded, so 0.5 gives 128.
            return v >= 1 ? 255 : static_cast<uint8_t>(std::lround(v * 255));
        }
        uint64_t raw = 0;
        if (Bits % 8 == 0) {
            const uint8_t* p = row + bit / 8;
            switch (Bits) {
            case 8: raw = p[0]; break;
            case 16: {
                uint16_t s;
                std::memcpy(&s, p, 2);
                raw = s;
                break;
            }
            // 24-bit samples are assembled low byte first.
            case 24: raw = p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16); break;
            case 32: {
                uint32_t s;
                std::memcpy(&s, p, 4);
                raw = s;
                break;
            }
            default: std::memcpy(&raw, p, 8); break;
            }
        } else {
            // Packed samples are gathered most significant bit first. For example, a 12-bit sample
            // at bit 12 takes the low nibble of byte 1, then all of byte 2.
            for (int i = 0; i < Bits; ++i) {
                const int64_t b = bit + i;
                raw = (raw << 1) | ((row[b >> 3] >> (7 - (b & 7))) & 1);
            }
        }
        // Unsigned samples are scaled from 0..2^Bits-1 to 0..255. For 12 bits, 4095 gives 255 and
        // 2048 gives 128.
        const double max = std::ldexp(1.0, Bits) - 1;
        if (Kind == SAMPLEFORMAT_INT) {
            // Signed samples: negative values are below black.
            const double half = std::ldexp(1.0, Bits - 1);
            double s = double(raw);
            if (s >= half)
                s -= 2 * half;
            return s <= 0 ? 0 : static_cast<uint8_t>(std::lround(s * 255 / (half - 1)));
        }
        return static_cast<uint8_t>(std::lround(double(raw) * 255 / max));
    }
};

// Gray and RGB pages whose samples the RGBA interface refuses: 12, 24, 32 and 64-bit integers,
// signed integers and floating point. Strips or tiles, chunky or planar.
bool ReadSamples(TIFF* tif, const TClient& client, TIEBitmap& bitmap, uint32_t w, uint32_t h, int samples,
    int photometric, const TSampleFormat& format, TAlphaInfo alpha, TProgressRec& progress)
{
    // An alpha sample, when present, follows the colour samples.
    const int colorSamples = photometric == PHOTOMETRIC_RGB ? 3 : 1;
    uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    const bool separate = planar == PLANARCONFIG_SEPARATE;
    const bool tiled = TIFFIsTiled(tif) != 0;
    // A strip spans the full width, and its height is RowsPerStrip clamped to 1..h. Tile sizes
    // come from their tags and stay 0 when those tags are absent.
    uint32_t chunkW = w, chunkH = 0;
    if (tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &chunkW);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &chunkH);
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &chunkH);
        chunkH = std::min(std::max<uint32_t>(chunkH, 1), h);
    }
    if (chunkW == 0 || chunkH == 0) {
        progress.Fail(TIEFailure::Corrupt,
            "corrupt TIFF page: " + std::string(tiled ? "tile" : "strip") + " size " + std::to_string(chunkW) + " x "
                + std::to_string(chunkH));
        return false;
    }
    // These are libtiff's decoded sizes of one row and of one whole strip or tile; buffer holds
    // one such chunk.
    const int64_t rowBytes = tiled ? TIFFTileRowSize64(tif) : TIFFScanlineSize64(tif);
    const int64_t chunkBytes = tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    if (rowBytes <= 0 || chunkBytes <= 0) {
        LibFail(progress, client, TIEFailure::Corrupt, "corrupt TIFF page: no size for its strips or tiles");
        return false;
    }
    // A chunk over the 1 GiB libtiff allocation limit is refused before the buffer is allocated.
    if (chunkBytes > MaxLibAllocation) {
        progress.Fail(TIEFailure::TooLarge,
            "TIFF " + std::string(tiled ? "tile" : "strip") + " too large (" + std::to_string(chunkBytes)
                + " bytes)");
        return false;
    }
    const int perChunkSamples = separate ? 1 : samples;
    // Each row must hold the bits the loop will read. For example, 100 chunky pixels of three
    // 12-bit samples need 3600 bits, or 450 bytes.
    if (int64_t(chunkW) * perChunkSamples * format.Bits > rowBytes * 8) {
        progress.Fail(TIEFailure::Corrupt, "corrupt TIFF page: rows shorter than their samples");
        return false;
    }
    std::vector<uint8_t> buffer(static_cast<size_t>(chunkBytes));
    const int planes = separate ? samples : 1;
    // Only the colour samples and one alpha sample are converted; any further extra samples are
    // ignored.
    const int usedSamples = std::min(samples, colorSamples + (alpha.Present ? 1 : 0));
    const bool gray = colorSamples == 1;
    const bool invert = photometric == PHOTOMETRIC_MINISWHITE;

    TAccessScope mode(bitmap, 3);
    progress.SetRows(h);
    int64_t rowsDone = 0;
    // Chunks are visited band by band, left to right, plane by plane. For strips the column loop
    // runs once, because chunkW is w.
    for (uint32_t y0 = 0; y0 < h; y0 += chunkH) {
        const uint32_t rows = std::min(chunkH, h - y0);
        for (uint32_t x0 = 0; x0 < w; x0 += chunkW) {
            const uint32_t cols = std::min(chunkW, w - x0);
            for (int plane = 0; plane < planes; ++plane) {
                // Planes after colour and alpha are never read.
                if (separate && plane >= usedSamples)
                    break;
                tmsize_t got;
                if (tiled)
                    got = TIFFReadEncodedTile(
                        tif, TIFFComputeTile(tif, x0, y0, 0, uint16_t(plane)), buffer.data(), tmsize_t(chunkBytes));
                else
                    got = TIFFReadEncodedStrip(
                        tif, TIFFComputeStrip(tif, y0, uint16_t(plane)), buffer.data(), tmsize_t(chunkBytes));
                // A negative result is a libtiff error. A strip that decodes to fewer bytes than
                // its rows need counts as truncated.
                if (got < 0 || (!tiled && got < int64_t(rows) * rowBytes)) {
                    if (got < 0)
                        LibFail(progress, client, TIEFailure::Corrupt, "corrupt TIFF data after " + RowsText(y0, h));
                    else
                        progress.Fail(TIEFailure::Truncated, "truncated: " + RowsText(y0, h));
                    return false;
                }
                for (uint32_t r = 0; r < rows; ++r) {
                    const uint8_t* src = buffer.data() + int64_t(r) * rowBytes;
                    // Points at the chunk's first pixel within the Rgb24 row, at 3 bytes per
                    // pixel.
                    uint8_t* dst = bitmap.RowPointer(int32_t(y0 + r)) + 3 * int64_t(x0);
                    uint8_t* a = alpha.Present ? bitmap.AlphaPlane().RowPointer(int32_t(y0 + r)) + x0 : nullptr;
                    for (uint32_t x = 0; x < cols; ++x) {
                        // For chunky data, every used sample of the pixel is read. For planar
                        // data, only this plane's sample is read, at index x of the plane's row.
                        for (int s = separate ? plane : 0; s < (separate ? plane + 1 : usedSamples); ++s) {
                            const int64_t index = separate ? x : int64_t(x) * samples + s;
                            uint8_t v = format.At(src, index * format.Bits);
                            if (s < colorSamples) {
                                if (invert)
                                    v = uint8_t(255 - v);
                                // Gray fills all three bytes. RGB sample s goes to byte 2 - s
                                // because the bitmap stores blue first.
                                if (gray)
                                    dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = v;
                                else
                                    dst[3 * x + 2 - s] = v;
                            } else if (a) {
                                a[x] = v;
                            }
                        }
                    }
                }
            }
        }
        // Progress advances once per band, after every chunk column and plane in it.
        rowsDone += rows;
        progress.Report(rowsDone);
        if (progress.Aborted())
            return false;
    }
    // Associated alpha is undone only after all planes are read, because in planar pages the alpha
    // plane arrives last.
    if (alpha.Present && alpha.Associated) {
        for (uint32_t y = 0; y < h; ++y) {
            uint8_t* dst = bitmap.RowPointer(int32_t(y));
            const uint8_t* a = bitmap.AlphaPlane().RowPointer(int32_t(y));
            for (uint32_t x = 0; x < 3 * w; ++x)
                dst[x] = Unpremultiply(dst[x], a[x / 3]);
        }
    }
    return true;
}

} // namespace

TTiffLibResult TiffLibRead(TIEStream& stream, int64_t base, TIEBitmap& bitmap, TIOParamsVals& params,
    TProgressRec& progress, const TTiffReadOptions& options, bool fillParams)
{
    TTiffLibResult result;
    // tif is declared after client, so the handle is closed before the TClient it calls back into
    // goes away.
    TClient client { &stream, base, &result.Messages, false, {}, false };
    TTiffHandle tif = Open(client);
    if (!tif) {
        LibFail(progress, client, TIEFailure::Corrupt, "libtiff cannot open the file");
        return result;
    }
    result.Pages = TIFFNumberOfDirectories(tif.get());
    if (fillParams)
        params.TiffImageCount = result.Pages;
    const int index = params.TiffImageIndex;
    // The page index is checked against the directory count before TIFFSetDirectory.
    if (index < 0 || index >= result.Pages) {
        progress.Fail(TIEFailure::Corrupt,
            "TIFF page " + std::to_string(index) + " not found: the file has " + std::to_string(result.Pages)
                + (result.Pages == 1 ? " page" : " pages"));
        return result;
    }
    if (!TIFFSetDirectory(tif.get(), tdir_t(index))) {
        LibFail(progress, client, TIEFailure::Corrupt, "corrupt TIFF directory of page " + std::to_string(index));
        return result;
    }
    uint32_t w = 0, h = 0;
    // These defaults apply where libtiff has neither a value nor a default. Photometric stays
    // MinIsBlack when absent, and hasPhotometric records whether the tag was present.
    uint16_t bits = 1, samples = 1, sampleFormat = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_MINISBLACK;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    const bool hasPhotometric = TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric) != 0;
    if (fillParams)
        FillParams(tif.get(), params, w, h, bits, samples);
    // An empty page fails unless it is allowed. When it is allowed, or when only parameters are
    // wanted, the load stops here with no bitmap.
    if ((w == 0 || h == 0) && !options.AcceptEmptySize) {
        progress.Fail(
            TIEFailure::Corrupt, "corrupt TIFF page: image size " + std::to_string(w) + " x " + std::to_string(h));
        return result;
    }
    if (options.ParamsOnly || w == 0 || h == 0)
        return result;

    // Gray and RGB samples of a byte or more are reduced here: the RGBA interface refuses other depths
    // and sample formats, and it premultiplies alpha at 8 bits, which loses the colour of faint pixels.
    const bool plainDepth = bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16;
    // The sample path needs a photometric tag naming gray or RGB; any other photometric, or none,
    // goes to the RGBA interface. For example, 8-bit unsigned RGB takes the sample path, while
    // 4-bit gray takes the RGBA one.
    const bool samplePath = (sampleFormat != SAMPLEFORMAT_UINT || !plainDepth || bits >= 8) && hasPhotometric
        && (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE
            || photometric == PHOTOMETRIC_RGB);
    TSampleFormat format;
    format.Bits = bits;
    format.Kind = sampleFormat;
    const bool formatOk = sampleFormat == SAMPLEFORMAT_IEEEFP
        ? (bits == 16 || bits == 32 || bits == 64)
        : (sampleFormat == SAMPLEFORMAT_UINT && bits >= 1 && bits <= 64)
            || (sampleFormat == SAMPLEFORMAT_INT && bits >= 2 && bits <= 64); // a signed bit has no positive value
    const int colorSamples = photometric == PHOTOMETRIC_RGB ? 3 : 1;
    // samples < colorSamples catches an RGB page with fewer than three samples.
    if (samplePath && (!formatOk || samples < colorSamples)) {
        progress.Fail(TIEFailure::Unsupported,
            "unsupported TIFF samples: " + std::to_string(samples) + " of " + std::to_string(bits) + " bits, format "
                + std::to_string(sampleFormat));
        return result;
    }
    // Limits before allocation: the decoded page must be plausible for the data present (these codings
    // compress well, so the bound is generous).
    const int64_t available = std::max<int64_t>(stream.Size() - base, 0);
    const std::string size = "(" + std::to_string(w) + " x " + std::to_string(h) + " pixels)";
    // The page must also fit the bitmap's int32 dimensions.
    if (!IEPlausibleSize(w, h, 24, available, 4096) || w > uint32_t(INT32_MAX) || h > uint32_t(INT32_MAX)) {
        progress.Fail(TIEFailure::TooLarge, "image too large " + size + " for " + std::to_string(available) + " bytes");
        return result;
    }
    if (!bitmap.Allocate(int32_t(w), int32_t(h), TIEPixelFormat::Rgb24)) {
        progress.Fail(TIEFailure::OutOfMemory, "not enough memory for " + size);
        return result;
    }
    // The bitmap is cleared first, so pixels that are never decoded stay black.
    bitmap.Fill(0);
    bool ok;
    if (samplePath) {
        const TAlphaInfo alpha = options.NoMask ? TAlphaInfo {} : AlphaOf(tif.get(), samples, colorSamples);
        // Alpha starts opaque and is overwritten where an alpha sample is read.
        if (alpha.Present)
            bitmap.AlphaPlane().Fill(255);
        ok = ReadSamples(tif.get(), client, bitmap, w, h, samples, photometric, format, alpha, progress);
    } else {
        ok = ReadRgba(tif.get(), client, bitmap, !options.NoMask, progress);
    }
    // libtiff reports a strip cut short as an error and may still hand back a filled raster. A
    // reader that stopped has said why, or the caller asked it to.
    if (!ok)
        progress.Abort();
    else if (client.Error)
        LibFail(progress, client, TIEFailure::Corrupt, "libtiff reported an error");
    // Pages and Messages are returned even when the load failed.
    return result;
}

} // namespace pixmill
