#include "pngcodec.h"

#include "imaging/codecs/iccprofile.h"
#include "imaging/codecs/pngidat.h"
#include "imaging/core/detect.h"
#include "imaging/core/formatinfo.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/ielimits.h"
#include "imaging/core/iequantizer.h"
#include "imaging/core/ieresolution.h"
#include "imaging/core/iestream.h"
#include "imaging/core/imageiobase.h"
#include "imaging/core/ioparams.h"
#include "imaging/proc/colormodes.h"
#include "imaging/proc/compose.h"
#include "imaging/proc/imageproc.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <png.h>
#include <string>
#include <type_traits>
#include <vector>

namespace pixmill {
namespace {

// Deflate's worst case: one input byte expands to at most 1032 bytes of filtered rows.
constexpr int64_t DeflateExpansion = 1032;
// Limits handed to the library so that a hostile file cannot make it allocate without bound. The
// width bounds its row buffers; the height costs it nothing (our own plausibility check rules it).
constexpr png_uint_32 MaxWidth = 1000000;
constexpr png_uint_32 MaxHeight = PNG_UINT_31_MAX;
constexpr png_alloc_size_t MaxChunkBytes = 8 * 1024 * 1024; // one ancillary chunk, decompressed
constexpr png_uint_32 MaxCachedChunks = 1000;

const char* const WriteErrorText = "Error on creating PNG";

// ---------------------------------------------------------------------------------------------
// Library glue. The library reports errors through a callback that must not return; it jumps back
// to the setjmp of Guarded. Only plain data lives in the frames that jump skips (the step lambda,
// the library's C frames, our callbacks), so nothing that needs a destructor is ever bypassed, and
// no C++ exception ever travels through the library.

// The library's last error and warning, kept in fixed buffers: the jump must not skip a destructor.
struct TPngMessages {
    char Error[256] = {};
    char Warning[256] = {};
};

void KeepText(char (&to)[256], png_const_charp text)
{
    std::strncpy(to, text ? text : "", sizeof to - 1);
    to[sizeof to - 1] = 0;
}

[[noreturn]] void OnPngError(png_structp png, png_const_charp message)
{
    if (auto* m = static_cast<TPngMessages*>(png_get_error_ptr(png)))
        KeepText(m->Error, message);
    png_longjmp(png, 1);
}

void OnPngWarning(png_structp png, png_const_charp message)
{
    if (auto* m = static_cast<TPngMessages*>(png_get_error_ptr(png)))
        KeepText(m->Warning, message);
}

// Runs step with the error jump armed; false when the library raised an error inside it. After a
// false return the library object may only be destroyed.
template <typename Step> bool Guarded(png_structp png, const Step& step)
{
    static_assert(std::is_trivially_destructible_v<Step>, "a jump would skip the step's destructor");
    if (setjmp(png_jmpbuf(png)) != 0)
        return false;
    step();
    return true;
}

struct TReadGlue {
    TIEStream* Stream = nullptr;
    bool EndOfData = false; // the stream ran out under the library
};

void ReadData(png_structp png, png_bytep data, size_t length)
{
    auto* glue = static_cast<TReadGlue*>(png_get_io_ptr(png));
    int64_t got = -1;
    try {
        got = glue->Stream->Read(data, static_cast<int64_t>(length));
    } catch (...) {
        got = -1; // reported below, outside the handler
    }
    if (got != static_cast<int64_t>(length)) {
        glue->EndOfData = true;
        png_error(png, "unexpected end of data");
    }
}

struct TWriteGlue {
    TIEStream* Stream = nullptr;
    const TProgressRec* Progress = nullptr;
    bool Failed = false;
};

// A short write sets the abort flag; what the library hands over afterwards is dropped, the row
// loop stops at the next row.
void WriteData(png_structp png, png_bytep data, size_t length)
{
    auto* glue = static_cast<TWriteGlue*>(png_get_io_ptr(png));
    if (glue->Failed)
        return;
    bool failed = false;
    try {
        SafeWrite(*glue->Stream, failed, data, static_cast<int64_t>(length));
    } catch (...) {
        failed = true;
    }
    if (failed) {
        glue->Failed = true;
        glue->Progress->Fail(TIEFailure::WriteFailed, "PNG: write failed");
    }
}

void FlushData(png_structp) { }

class TPngReader {
public:
    TPngReader()
    {
        Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &Messages, OnPngError, OnPngWarning);
        if (Png)
            Info = png_create_info_struct(Png);
    }
    ~TPngReader() { png_destroy_read_struct(&Png, &Info, nullptr); }
    TPngReader(const TPngReader&) = delete;
    TPngReader& operator=(const TPngReader&) = delete;

    TPngMessages Messages;
    png_structp Png = nullptr;
    png_infop Info = nullptr;
};

class TPngWriter {
public:
    TPngWriter()
    {
        Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &Messages, OnPngError, OnPngWarning);
        if (Png)
            Info = png_create_info_struct(Png);
    }
    ~TPngWriter() { png_destroy_write_struct(&Png, &Info); }
    TPngWriter(const TPngWriter&) = delete;
    TPngWriter& operator=(const TPngWriter&) = delete;

    TPngMessages Messages;
    png_structp Png = nullptr;
    png_infop Info = nullptr;
};

// The library's error as the reason of a failed read; where tells a cut file's place.
void FailRead(const TProgressRec& progress, const TReadGlue& glue, const TPngMessages& m, const std::string& where)
{
    if (glue.EndOfData) {
        progress.Fail(TIEFailure::Truncated, "truncated: " + where);
        return;
    }
    std::string text = m.Error;
    if (text.rfind("Not a PNG file", 0) == 0 || text.rfind("PNG file corrupted by ASCII", 0) == 0) {
        progress.Fail(TIEFailure::NotThisFormat, "not a PNG file: bad signature");
        return;
    }
    // The header check names the broken field in a warning just before its error.
    const std::string warning = m.Warning;
    if (text == "Invalid IHDR data" && !warning.empty())
        text += " (" + warning + ")";
    TIEFailure failure = TIEFailure::Corrupt;
    if (text.find("exceeds user limit") != std::string::npos || text.find("too large") != std::string::npos)
        failure = TIEFailure::TooLarge;
    else if (text.find("memory") != std::string::npos)
        failure = TIEFailure::OutOfMemory;
    progress.Fail(failure, "libpng: " + text);
}

// ---------------------------------------------------------------------------------------------
// Reader

struct TPngHeader {
    // From IHDR.
    png_uint_32 Width = 0, Height = 0;
    int BitDepth = 0, ColorType = 0, Interlace = 0;
    // From PLTE and tRNS.
    int PaletteCount = 0;
    png_color Palette[PNG_MAX_PALETTE_LENGTH] = {};
    bool HasTransparency = false;
    // From pHYs: pixels per metre, 0 when absent or not in metres.
    png_uint_32 PixelsPerMeterX = 0, PixelsPerMeterY = 0;
    // From bKGD.
    bool HasBackground = false;
    png_color_16 Background = {};
    // From iCCP, when the library found it a sound profile.
    std::vector<uint8_t> Profile;
};

// What the transformations turn each row into, from the library after it updated its info.
struct TPngOutput {
    int Passes = 1;
    int Channels = 0;
    int BitDepth = 0;
    size_t RowBytes = 0;
};

// Chunks the reader needs besides the critical ones and tRNS; every other ancillary chunk (text,
// ...) is skipped unparsed.
const png_byte KeptChunks[] = "bKGD\0pHYs\0gAMA\0iCCP\0";

void ReadHeader(png_structp png, png_infop info, TReadGlue* glue, TPngHeader* h)
{
    png_set_read_fn(png, glue, ReadData);
    png_set_user_limits(png, MaxWidth, MaxHeight);
    png_set_chunk_malloc_max(png, MaxChunkBytes);
    png_set_chunk_cache_max(png, MaxCachedChunks);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, KeptChunks, 4);
    png_read_info(png, info);
    png_get_IHDR(png, info, &h->Width, &h->Height, &h->BitDepth, &h->ColorType, &h->Interlace, nullptr, nullptr);
    png_colorp palette = nullptr;
    if (png_get_PLTE(png, info, &palette, &h->PaletteCount) != 0 && palette) {
        h->PaletteCount = std::clamp(h->PaletteCount, 0, PNG_MAX_PALETTE_LENGTH);
        std::memcpy(h->Palette, palette, sizeof(png_color) * static_cast<size_t>(h->PaletteCount));
    } else {
        h->PaletteCount = 0;
    }
    h->HasTransparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    png_uint_32 x = 0, y = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &x, &y, &unit) != 0 && unit == PNG_RESOLUTION_METER) {
        h->PixelsPerMeterX = x;
        h->PixelsPerMeterY = y;
    }
    png_color_16p background = nullptr;
    if (png_get_bKGD(png, info, &background) != 0 && background) {
        h->HasBackground = true;
        h->Background = *background;
    }
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &length) != 0 && profile)
        h->Profile = IccProfileFrom(profile, length);
}

// A sample of bitDepth bits scaled to 8 bits.
uint8_t Sample8(png_uint_16 v, int bitDepth)
{
    if (bitDepth == 16)
        return static_cast<uint8_t>(v >> 8);
    if (bitDepth >= 8)
        return static_cast<uint8_t>(v);
    const int max = (1 << bitDepth) - 1;
    return static_cast<uint8_t>(std::min(255, v * 255 / max));
}

// The background chunk as an 8-bit triplet. The library fills red, green and blue for every colour
// type (from the palette entry, or from the gray level); they are in the file's sample depth.
TIERGB BackgroundTriplet(const TPngHeader& h)
{
    const int depth = h.ColorType == PNG_COLOR_TYPE_PALETTE ? 8 : h.BitDepth;
    return TIERGB { Sample8(h.Background.blue, depth), Sample8(h.Background.green, depth),
        Sample8(h.Background.red, depth) };
}

int SamplesPerPixel(int colorType)
{
    switch (colorType) {
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1; // gray, palette
    }
}

int32_t DpiOr(png_uint_32 pixelsPerMeter, int32_t fallback)
{
    const int32_t dpi = PNGPixelsPerMeterToDpi(pixelsPerMeter);
    return dpi != 0 ? dpi : fallback;
}

void FillParams(const TPngHeader& h, TIOParamsVals& params)
{
    params.Width = static_cast<int32_t>(h.Width);
    params.Height = static_cast<int32_t>(h.Height);
    params.BitsPerSample = h.BitDepth;
    params.SamplesPerPixel = SamplesPerPixel(h.ColorType);
    params.SetDpiX(DpiOr(h.PixelsPerMeterX, TImageIOBase::DefaultDpiX));
    params.SetDpiY(DpiOr(h.PixelsPerMeterY, TImageIOBase::DefaultDpiY));
    params.FreeColorMap();
    if (h.ColorType == PNG_COLOR_TYPE_PALETTE)
        for (int i = 0; i < h.PaletteCount; ++i)
            params.ColorMap.push_back(TIERGB { h.Palette[i].blue, h.Palette[i].green, h.Palette[i].red });
    params.PngInterlaced = h.Interlace != PNG_INTERLACE_NONE;
    if (h.HasBackground)
        params.PngBackground = BackgroundTriplet(h);
    params.IccProfile = h.Profile;
}

// One bit per pixel goes to the buffer as it is, a set bit being white: right for gray files, and for
// palette files only when the palette is black then white. Other two-colour palettes (what most
// writers produce for two-colour images) and transparent ones are expanded to colour instead.
bool StoredAsBilevel(const TPngHeader& h)
{
    if (h.BitDepth != 1)
        return false;
    if (h.ColorType == PNG_COLOR_TYPE_GRAY)
        return !h.HasTransparency; // a transparent level needs the alpha plane
    if (h.ColorType != PNG_COLOR_TYPE_PALETTE || h.HasTransparency || h.PaletteCount != 2)
        return false;
    const png_color& c0 = h.Palette[0];
    const png_color& c1 = h.Palette[1];
    return c0.red == 0 && c0.green == 0 && c0.blue == 0 && c1.red == 255 && c1.green == 255 && c1.blue == 255;
}

struct TTransformPlan {
    bool Bilevel = false;
    bool Compose = false;
    png_color_16 Background = {};
    bool BackgroundFromFile = false;
};

void SetTransformations(
    png_structp png, png_infop info, const TPngHeader* h, const TTransformPlan* plan, TPngOutput* out)
{
    if (plan->Compose) {
        if (plan->BackgroundFromFile)
            png_set_background(png, &h->Background, PNG_BACKGROUND_GAMMA_FILE, 1, 1.0);
        else
            png_set_background(png, &plan->Background, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1.0);
    }
    const bool gray = (h->ColorType & PNG_COLOR_MASK_COLOR) == 0;
    if (h->ColorType == PNG_COLOR_TYPE_PALETTE && !plan->Bilevel)
        png_set_palette_to_rgb(png); // a transparency chunk becomes an alpha channel
    // The colour key of a gray or RGB file (one level or colour, compared at the file's own depth)
    // becomes an alpha channel too.
    const bool keyed = h->HasTransparency && !plan->Compose
        && (h->ColorType == PNG_COLOR_TYPE_GRAY || h->ColorType == PNG_COLOR_TYPE_RGB);
    if (keyed)
        png_set_tRNS_to_alpha(png);
    if (h->ColorType == PNG_COLOR_TYPE_GRAY && h->BitDepth < 8 && !plan->Bilevel)
        png_set_expand_gray_1_2_4_to_8(png);
    if (h->BitDepth == 16)
        png_set_strip_16(png);
    if (h->BitDepth > 1 && h->BitDepth < 8)
        png_set_packing(png);
    if (gray && !plan->Bilevel)
        png_set_gray_to_rgb(png);
    if (!plan->Bilevel)
        png_set_bgr(png);
    out->Passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    out->Channels = png_get_channels(png, info);
    out->BitDepth = png_get_bit_depth(png, info);
    out->RowBytes = png_get_rowbytes(png, info);
}

// Row bytes the library must produce for the chosen layout; anything else is refused before a row is
// read, so that no combination of chunks can make it write past our rows.
bool OutputAsPlanned(const TPngOutput& out, const TTransformPlan& plan, png_uint_32 width)
{
    if (plan.Bilevel)
        return out.Channels == 1 && out.BitDepth == 1 && out.RowBytes == (size_t(width) + 7) / 8;
    // Composing removes the alpha channel: only colour rows may come out then.
    const bool channelsOk = out.Channels == 3 || (out.Channels == 4 && !plan.Compose);
    return channelsOk && out.BitDepth == 8 && out.RowBytes == size_t(width) * size_t(out.Channels);
}

void SplitAlphaRow(const uint8_t* bgra, uint8_t* bgr, uint8_t* alpha, int32_t width)
{
    for (int32_t x = 0; x < width; ++x, bgra += 4, bgr += 3) {
        bgr[0] = bgra[0];
        bgr[1] = bgra[1];
        bgr[2] = bgra[2];
        alpha[x] = bgra[3];
    }
}

void MergeAlphaRow(const uint8_t* bgr, const uint8_t* alpha, uint8_t* bgra, int32_t width)
{
    for (int32_t x = 0; x < width; ++x, bgra += 4, bgr += 3) {
        bgra[0] = bgr[0];
        bgra[1] = bgr[1];
        bgra[2] = bgr[2];
        bgra[3] = alpha[x];
    }
}

bool ReadRow(png_structp png, uint8_t* row)
{
    return Guarded(png, [png, row] { png_read_row(png, row, nullptr); });
}

} // namespace

int32_t PNGPixelsPerMeterToDpi(uint32_t pixelsPerMeter)
{
    return IEPelsPerMeterToDpi(pixelsPerMeter);
}

uint32_t PNGDpiToPixelsPerMeter(int32_t dpi)
{
    // Never above 2^31 - 1, the most the chunk holds.
    return static_cast<uint32_t>(IEDpiToPelsPerMeter(dpi));
}

void ReadPngStream(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool compose, bool headerOnly, TProgressRec& progress)
{
    TPngReader reader;
    if (!reader.Png || !reader.Info) {
        progress.Fail(TIEFailure::OutOfMemory, "libpng: cannot create a reader");
        return;
    }
    png_structp png = reader.Png;
    png_infop info = reader.Info;
    TReadGlue glue { &stream };
    auto header = std::make_unique<TPngHeader>();
    TPngHeader* h = header.get();
    if (!Guarded(png, [png, info, &glue, h] { ReadHeader(png, info, &glue, h); })) {
        FailRead(progress, glue, reader.Messages, "the file ends before the image data");
        return;
    }
    FillParams(*h, params);
    if (headerOnly)
        return;

    TTransformPlan plan;
    plan.Bilevel = StoredAsBilevel(*h);
    // Nothing to blend in a one-bit image; it keeps its two levels.
    plan.Compose = compose && !plan.Bilevel;
    plan.BackgroundFromFile = h->HasBackground;
    const TIERGB bg = params.PngBackground;
    plan.Background.red = bg.r;
    plan.Background.green = bg.g;
    plan.Background.blue = bg.b;
    plan.Background.gray = static_cast<png_uint_16>(GrayLevel(bg));

    const int32_t width = static_cast<int32_t>(h->Width);
    const int32_t height = static_cast<int32_t>(h->Height);
    const int64_t available = stream.Size() - stream.Position();
    const std::string size = std::to_string(width) + " x " + std::to_string(height) + " pixels";
    if (!IEPlausibleSize(width, height, plan.Bilevel ? 1 : 24, available, DeflateExpansion)
        || (!compose && !IEPlausibleSize(width, height, 8, available, DeflateExpansion))) {
        IEFailImplausibleSize(progress, width, height, plan.Bilevel ? 1 : 24, available);
        return;
    }

    TPngOutput out;
    const TTransformPlan* planPtr = &plan;
    TPngOutput* outPtr = &out;
    if (!Guarded(png, [png, info, h, planPtr, outPtr] { SetTransformations(png, info, h, planPtr, outPtr); })) {
        FailRead(progress, glue, reader.Messages, "the file ends before the image data");
        return;
    }
    if (!OutputAsPlanned(out, plan, h->Width)) {
        progress.Fail(TIEFailure::Unsupported,
            "PNG: colour type " + std::to_string(h->ColorType) + " at " + std::to_string(h->BitDepth)
                + " bits gives rows we cannot take");
        return;
    }

    if (!bitmap.Allocate(width, height, plan.Bilevel ? TIEPixelFormat::Bw1 : TIEPixelFormat::Rgb24)) {
        progress.Fail(TIEFailure::OutOfMemory, "not enough memory for " + size);
        return;
    }
    const bool interlaced = out.Passes > 1;
    const bool withAlpha = out.Channels == 4; // never when composing
    TIEBitmap* alpha = nullptr;
    std::vector<uint8_t> bgra;
    try {
        if (!compose) {
            alpha = &bitmap.AlphaPlane(); // created fully opaque
            if (withAlpha)
                alpha->AllMax = false;
        }
        if (withAlpha)
            bgra.assign(size_t(width) * 4, 0);
    } catch (const std::bad_alloc&) {
        bitmap.DropAlphaPlane();
        progress.Fail(TIEFailure::OutOfMemory, "not enough memory for the alpha plane of " + size);
        return;
    }
    // Interlaced rows are filled pass by pass on top of what earlier passes left: start from black.
    if (interlaced)
        bitmap.Fill(0);

    // Passes after the first merge into rows read back from the buffer.
    const uint8_t mode = interlaced ? 3 : 2;
    TAccessScope imageMode(bitmap, mode);
    std::optional<TAccessScope> alphaMode;
    if (alpha)
        alphaMode.emplace(*alpha, mode);

    progress.SetRows(int64_t(height) * out.Passes);
    int64_t counter = 0;
    int32_t failedRow = -1;
    for (int pass = 0; pass < out.Passes && failedRow < 0; ++pass) {
        for (int32_t y = 0; y < height; ++y) {
            // Rows outside this pass are only stepped over by the library.
            const bool inPass = !interlaced || PNG_ROW_IN_INTERLACE_PASS(static_cast<png_uint_32>(y), pass);
            bool ok;
            if (!inPass) {
                ok = ReadRow(png, nullptr);
            } else if (withAlpha && alpha) {
                uint8_t* dst = bitmap.RowPointer(y);
                uint8_t* a = alpha->RowPointer(y);
                if (interlaced)
                    MergeAlphaRow(dst, a, bgra.data(), width);
                ok = ReadRow(png, bgra.data());
                if (ok)
                    SplitAlphaRow(bgra.data(), dst, a, width);
            } else {
                ok = ReadRow(png, bitmap.RowPointer(y));
            }
            if (!ok) {
                const std::string rows = std::to_string(y) + " of " + std::to_string(height) + " rows";
                FailRead(progress, glue, reader.Messages,
                    interlaced ? "pass " + std::to_string(pass + 1) + " of " + std::to_string(out.Passes) + ", " + rows
                               : rows);
                failedRow = y;
                break;
            }
            progress.Report(++counter);
            if (progress.Aborted()) {
                failedRow = interlaced ? height : y + 1;
                break;
            }
        }
    }
    if (failedRow >= 0) {
        // Rows the library never delivered are black (interlaced images were cleared before).
        if (!interlaced)
            for (int32_t y = failedRow; y < height; ++y)
                std::memset(bitmap.RowPointer(y), 0, static_cast<size_t>(bitmap.RowLength()));
        return;
    }
    if (!Guarded(png, [png] { png_read_end(png, nullptr); }))
        FailRead(progress, glue, reader.Messages, "the file ends after the image data");
}

void PNGReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly)
{
    ReadPngStream(stream, bitmap, params, paramsOnly, paramsOnly, progress);
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

enum class TPngLayout { Gray1, Palette, Gray8, Rgb, Rgba };

// Palette depth for a BitsPerSample: the smallest depth the format allows that holds it.
int PaletteDepth(int32_t bitsPerSample)
{
    if (bitsPerSample <= 0 || bitsPerSample > 4)
        return 8;
    return bitsPerSample <= 2 ? 2 : 4;
}

struct TWritePlan {
    TPngLayout Layout = TPngLayout::Rgb;
    int BitDepth = 8;
    int ColorType = PNG_COLOR_TYPE_RGB;
    int Interlace = PNG_INTERLACE_NONE;
    bool Transparent = false;
    int PaletteCount = 0;
    png_color Palette[PNG_MAX_PALETTE_LENGTH] = {};
    uint32_t PixelsPerMeterX = 0, PixelsPerMeterY = 0;
    int Filter = -1; // -1: the library's choice
    bool HasBackground = false;
    png_color_16 Background = {};
    int CompressionLevel = 5;
    const std::vector<uint8_t>* Profile = nullptr; // written as iCCP when set
};

void WriteHeader(png_structp png, png_infop info, TWriteGlue* glue, const TWritePlan* p, png_uint_32 width,
    png_uint_32 height, int* passes)
{
    png_set_write_fn(png, glue, WriteData, FlushData);
    png_set_IHDR(png, info, width, height, p->BitDepth, p->ColorType, p->Interlace, PNG_COMPRESSION_TYPE_DEFAULT,
        PNG_FILTER_TYPE_DEFAULT);
    if (p->Layout == TPngLayout::Palette) {
        png_set_PLTE(png, info, p->Palette, p->PaletteCount);
        if (p->Transparent) {
            const png_byte transparentFirst = 0;
            png_set_tRNS(png, info, &transparentFirst, 1, nullptr);
        }
    }
    if (p->PixelsPerMeterX > 0 && p->PixelsPerMeterY > 0)
        png_set_pHYs(png, info, p->PixelsPerMeterX, p->PixelsPerMeterY, PNG_RESOLUTION_METER);
    if (p->Filter >= 0)
        png_set_filter(png, PNG_FILTER_TYPE_BASE, p->Filter);
    if (p->HasBackground)
        png_set_bKGD(png, info, &p->Background);
    if (p->Profile) {
        // A profile the library finds unsound is left out rather than failing the file.
        png_set_benign_errors(png, 1);
        png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, p->Profile->data(),
            static_cast<png_uint_32>(p->Profile->size()));
    }
    png_set_compression_level(png, p->CompressionLevel);
    png_write_info(png, info);
    if (p->Layout == TPngLayout::Rgb || p->Layout == TPngLayout::Rgba)
        png_set_bgr(png);
    if (p->Layout == TPngLayout::Palette && p->BitDepth < 8)
        png_set_packing(png); // rows stay one index byte per pixel
    *passes = png_set_interlace_handling(png);
}

bool WriteRow(png_structp png, const uint8_t* row)
{
    return Guarded(png, [png, row] { png_write_row(png, row); });
}

static_assert(PngFilterNone == PNG_FILTER_NONE && PngFilterSub == PNG_FILTER_SUB && PngFilterUp == PNG_FILTER_UP
    && PngFilterAvg == PNG_FILTER_AVG && PngFilterPaeth == PNG_FILTER_PAETH && PngAllFilters == PNG_ALL_FILTERS);

// The one-piece compressor for what it can take: a non-interlaced, compressed image in whole bytes
// per pixel (or one-bit gray, whose rows are already packed) that is not too large to hold filtered.
std::optional<TPngIdat> FastIdat(const TWritePlan& p, int32_t width, int32_t height)
{
    if (p.Interlace != PNG_INTERLACE_NONE || p.CompressionLevel < 1
        || ((p.Layout == TPngLayout::Palette || p.Layout == TPngLayout::Gray8) && p.BitDepth != 8))
        return std::nullopt;
    int bpp = 1;
    int64_t rowBytes = width;
    switch (p.Layout) {
    case TPngLayout::Rgb: bpp = 3; break;
    case TPngLayout::Rgba: bpp = 4; break;
    case TPngLayout::Gray1: rowBytes = (int64_t(width) + 7) / 8; break;
    case TPngLayout::Gray8:
    case TPngLayout::Palette: break;
    }
    rowBytes *= bpp;
    if (int64_t(height) * (rowBytes + 1) > PngIdatHoldLimit)
        return std::nullopt;
    // libpng's default: every filter for true colour and gray, none for palette and packed rows.
    const int filters = p.Filter >= 0 ? p.Filter
        : p.Layout == TPngLayout::Palette || p.Layout == TPngLayout::Gray1 ? PngFilterNone
                                                                           : PngAllFilters;
    return std::optional<TPngIdat>(std::in_place, size_t(rowBytes), bpp, filters, p.CompressionLevel, height);
}

// The buffer's rows are blue first; PNG stores red first.
const uint8_t* ToRgbOrder(const uint8_t* row, int bpp, int32_t width, std::vector<uint8_t>& out)
{
    out.assign(row, row + size_t(width) * size_t(bpp));
    for (size_t i = 0; i < out.size(); i += size_t(bpp))
        std::swap(out[i], out[i + 2]);
    return out.data();
}

void WriteIdatAndEnd(png_structp png, const std::vector<uint8_t>& data)
{
    constexpr size_t ChunkBytes = size_t(1) << 20;
    for (size_t at = 0; at < data.size(); at += ChunkBytes)
        png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), data.data() + at,
            std::min(ChunkBytes, data.size() - at));
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
}

// Library failures leave through here, after the caller's objects have been released.
[[noreturn]] void FailWrite(const TProgressRec& progress, const TPngMessages& m)
{
    progress.Fail(
        TIEFailure::WriteFailed, m.Error[0] ? std::string("libpng: ") + m.Error : std::string(WriteErrorText));
    throw EInvalidGraphic(WriteErrorText);
}

} // namespace

void WritePngStream(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEBitmap* mask, TProgressRec& progress)
{
    const int32_t width = bitmap.Width(), height = bitmap.Height();
    if (width <= 0 || height <= 0 || bitmap.PixelFormat() == TIEPixelFormat::Empty) {
        progress.Fail(TIEFailure::WriteFailed, "PNG: nothing to write: the image is empty");
        return;
    }

    // Source: Bw1 for one bit per sample, Rgb24 otherwise; copies die with this call.
    TIEBitmap* source = &bitmap;
    std::unique_ptr<TIEBitmap> copy;
    if (params.BitsPerSample == 1) {
        if (bitmap.PixelFormat() != TIEPixelFormat::Bw1) {
            if (auto two = TwoColorToBW(bitmap)) {
                copy = std::move(two->Bitmap);
            } else {
                copy = std::make_unique<TIEBitmap>();
                copy->AssignFrom(bitmap);
                copy->DropAlphaPlane();
                copy->SetPixelFormat(TIEPixelFormat::Bw1);
            }
            source = copy.get();
        }
    } else if (bitmap.PixelFormat() != TIEPixelFormat::Rgb24) {
        copy = std::make_unique<TIEBitmap>();
        copy->AssignFrom(bitmap);
        copy->DropAlphaPlane();
        copy->SetPixelFormat(TIEPixelFormat::Rgb24);
        source = copy.get();
    }
    if (source->Width() != width || source->Height() != height) {
        progress.Fail(TIEFailure::OutOfMemory,
            "not enough memory to convert " + std::to_string(width) + " x " + std::to_string(height)
                + " pixels for writing");
        return;
    }

    auto plan = std::make_unique<TWritePlan>();
    TWritePlan& p = *plan;
    p.Interlace = params.PngInterlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE;
    // A one-bit source is always written as one-bit gray, whatever SamplesPerPixel says: it has no
    // colour rows to give.
    if (source->PixelFormat() == TIEPixelFormat::Bw1) {
        p.Layout = TPngLayout::Gray1;
        p.BitDepth = 1;
        p.ColorType = PNG_COLOR_TYPE_GRAY;
    } else if (params.SamplesPerPixel == 1) {
        p.Layout = TPngLayout::Palette;
        p.ColorType = PNG_COLOR_TYPE_PALETTE;
        p.BitDepth = PaletteDepth(params.BitsPerSample);
    } else {
        p.Layout = TPngLayout::Rgb;
        p.ColorType = PNG_COLOR_TYPE_RGB;
        p.BitDepth = 8;
    }
    TIEBitmap* alpha = nullptr;
    // A palette file marks one entry transparent: on/off, from half opacity up a pixel is shown.
    const int hiddenBelow = p.Layout == TPngLayout::Palette ? OpaqueAlpha : 255;
    if (p.Layout != TPngLayout::Gray1 && HasTransparency(mask, width, height, hiddenBelow)) {
        p.Transparent = true;
        alpha = mask;
        if (p.Layout == TPngLayout::Rgb) {
            p.Layout = TPngLayout::Rgba;
            p.ColorType = PNG_COLOR_TYPE_RGB_ALPHA;
        }
    }

    const TIERGB background = params.PngBackground;
    std::unique_ptr<TIEQuantizer> quantizer;
    int indexShift = 0; // palette entry 0 is taken by the transparent background
    if (p.Layout == TPngLayout::Palette) {
        std::array<TIERGB, 256> palette {};
        if (p.Transparent) {
            p.BitDepth = 8;
            const int n = std::min(1 << std::min(std::max<int32_t>(params.BitsPerSample, 1), 8), 255);
            std::unique_ptr<TIEBitmap> visible = VisibleColorsOnly(*source, *mask, OpaqueAlpha);
            quantizer = std::make_unique<TIEQuantizer>(visible ? *visible : *source, palette.data() + 1, n);
            palette[0] = background;
            p.PaletteCount = std::min(1 + std::max(quantizer->PaletteEntries(), 0), 256);
            indexShift = 1;
        } else {
            quantizer = std::make_unique<TIEQuantizer>(*source, palette.data(), 1 << p.BitDepth);
            p.PaletteCount = std::clamp(quantizer->PaletteEntries(), 1, 1 << p.BitDepth);
            if (quantizer->UsedStrategy() == TIEQuantizer::Strategy::GrayMode) {
                p.Layout = TPngLayout::Gray8;
                p.ColorType = PNG_COLOR_TYPE_GRAY;
                p.PaletteCount = 0;
            }
        }
        for (int i = 0; i < p.PaletteCount; ++i)
            p.Palette[i] = png_color { palette[i].r, palette[i].g, palette[i].b };
    }

    p.PixelsPerMeterX = PNGDpiToPixelsPerMeter(params.DpiX());
    p.PixelsPerMeterY = PNGDpiToPixelsPerMeter(params.DpiY());
    switch (params.PngFilter) {
    case 0: p.Filter = PNG_FILTER_NONE; break;
    case 1: p.Filter = PNG_FILTER_SUB; break;
    case 2: p.Filter = PNG_FILTER_PAETH; break;
    default: p.Filter = -1; break;
    }
    switch (p.Layout) {
    case TPngLayout::Palette:
        if (p.Transparent) {
            // Entry 0 holds the background colour itself.
            p.HasBackground = true;
            p.Background.index = 0;
        } else if (const int i = quantizer->ColorIndex(background); i >= 0 && i < p.PaletteCount) {
            p.HasBackground = true;
            p.Background.index = static_cast<png_byte>(i);
        }
        break;
    case TPngLayout::Rgb:
    case TPngLayout::Rgba:
        p.HasBackground = true;
        p.Background.red = background.r;
        p.Background.green = background.g;
        p.Background.blue = background.b;
        break;
    case TPngLayout::Gray1:
        p.HasBackground = true;
        p.Background.gray = 0;
        break;
    case TPngLayout::Gray8: break;
    }
    p.CompressionLevel = std::clamp(params.PngCompressionLevel, 0, 9);
    // A palette quantized from the pixels no longer matches their profile.
    const bool profileFits = p.Layout == TPngLayout::Rgb || p.Layout == TPngLayout::Rgba
        ? IccProfileFits(params.IccProfile, TIccPixels::Rgb)
        : p.Layout != TPngLayout::Palette && IccProfileFits(params.IccProfile, TIccPixels::Gray);
    if (profileFits && params.IccProfile.size() <= PNG_UINT_31_MAX)
        p.Profile = &params.IccProfile;

    TPngWriter writer;
    if (!writer.Png || !writer.Info)
        FailWrite(progress, writer.Messages);
    png_structp png = writer.Png;
    png_infop info = writer.Info;
    TWriteGlue glue { &stream, &progress, false };
    TWriteGlue* gluePtr = &glue;
    const TWritePlan* planPtr = plan.get();
    int passes = 1;
    int* passesPtr = &passes;
    const auto w = static_cast<png_uint_32>(width), hgt = static_cast<png_uint_32>(height);
    if (!Guarded(png, [png, info, gluePtr, planPtr, w, hgt, passesPtr] {
            WriteHeader(png, info, gluePtr, planPtr, w, hgt, passesPtr);
        }))
        FailWrite(progress, writer.Messages);

    const bool interlaced = passes > 1;
    std::optional<TPngIdat> idat = FastIdat(p, width, height);
    std::vector<uint8_t> swapped; // a colour row turned from BGR to RGB for the fast path
    std::vector<uint8_t> buffer;
    if (p.Layout == TPngLayout::Palette || p.Layout == TPngLayout::Gray8)
        buffer.assign(size_t(width), 0);
    else if (p.Layout == TPngLayout::Rgba)
        buffer.assign(size_t(width) * 4, 0);
    TAccessScope sourceMode(*source, 1);
    std::optional<TAccessScope> alphaMode;
    if (alpha)
        alphaMode.emplace(*alpha, 1);

    progress.SetRows(int64_t(height) * passes);
    int64_t counter = 0;
    for (int pass = 0; pass < passes; ++pass) {
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* row = buffer.data();
            // The library ignores rows outside the pass: build only those it takes.
            if (!interlaced || PNG_ROW_IN_INTERLACE_PASS(static_cast<png_uint_32>(y), pass)) {
                const uint8_t* s = source->RowPointer(y);
                switch (p.Layout) {
                case TPngLayout::Gray1:
                case TPngLayout::Rgb: row = s; break;
                case TPngLayout::Gray8:
                    for (int32_t x = 0; x < width; ++x)
                        buffer[size_t(x)] = s[3 * x + 2]; // the gray level (red = green = blue)
                    break;
                case TPngLayout::Palette: {
                    const uint8_t* a = alpha ? alpha->RowPointer(y) : nullptr;
                    for (int32_t x = 0; x < width; ++x) {
                        if (a && a[x] < OpaqueAlpha) {
                            buffer[size_t(x)] = 0;
                            continue;
                        }
                        const int i = quantizer->ColorIndex(TIERGB { s[3 * x], s[3 * x + 1], s[3 * x + 2] });
                        buffer[size_t(x)] = static_cast<uint8_t>(std::max(i, 0) + indexShift);
                    }
                    break;
                }
                case TPngLayout::Rgba: MergeAlphaRow(s, alpha->RowPointer(y), buffer.data(), width); break;
                }
            }
            if (idat) {
                if (p.Layout == TPngLayout::Rgb || p.Layout == TPngLayout::Rgba)
                    row = ToRgbOrder(row, p.Layout == TPngLayout::Rgba ? 4 : 3, width, swapped);
                idat->AddRow(row);
            } else if (!WriteRow(png, row)) {
                FailWrite(progress, writer.Messages);
            }
            progress.Report(++counter);
            if (progress.Aborted())
                return;
        }
    }
    if (idat) {
        const std::vector<uint8_t> data = idat->Finish();
        if (data.empty()) {
            progress.Fail(TIEFailure::OutOfMemory, "libdeflate: cannot compress the image data");
            throw EInvalidGraphic(WriteErrorText);
        }
        if (!Guarded(png, [png, &data] { WriteIdatAndEnd(png, data); }))
            FailWrite(progress, writer.Messages);
        return;
    }
    if (!Guarded(png, [png, info] { png_write_end(png, info); }))
        FailWrite(progress, writer.Messages);
}

void PNGWriteFunction(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress)
{
    TIEBitmap* mask = bitmap.HasAlphaPlane() ? &bitmap.AlphaPlane() : nullptr;
    WritePngStream(stream, bitmap, params, mask, progress);
}

namespace {

void PreparePng(const TFormatValues& v, TColorMode mode, TImageProc& proc, TIOParamsVals& p)
{
    ReduceColors(mode, proc, p);
    p.SamplesPerPixel = mode == TColorMode::BlackWhite || mode == TColorMode::Gray ? 1 : 3;
    p.PngFilter = 2;
    p.PngInterlaced = v.Flag("Interlaced");
    p.PngCompressionLevel = v.Get("Compression");
    p.PngBackground = TIERGB { 0, 0, 0 };
}

TIEOutputFormat PngOutput()
{
    using enum TColorMode;
    TIEOutputFormat o;
    o.Index = 12;
    o.Caption = "Portable Network Graphics (PNG)";
    o.Extension = "png";
    o.Writer = ioPNG;
    o.Section = "PNG";
    o.Keys = { FlagKey("Interlaced"), NumberKey("Compression", 0, 9, 5) };
    o.Colors = { BlackWhite, Colors16, Colors256, Gray, TrueColor };
    o.Transparent = ColorModesExcept({ BlackWhite }); // stored as one-bit gray
    o.Prepare = PreparePng;
    o.OptionsEntry = "Invoke_PNGOptionsDialog";
    o.HelpPage = "PNG_Save_Options";
    return o;
}

} // namespace

TIEFileFormatInfo PngFormat()
{
    TIEFileFormatInfo f;
    f.FileType = ioPNG;
    f.CarriesMetadata = true;
    f.MetadataAfterWriting = true;
    f.FullName = "Portable Network Graphics";
    f.Extensions = "PNG";
    f.DialogPage = 128;
    f.ReadFunction = PNGReadFunction;
    f.WriteFunction = PNGWriteFunction;
    f.HasWriter = true;
    f.ContentTests = { { DetectRank::Signature + 8, PngFileTest } };
    f.Outputs = { PngOutput() };
    f.DescribeParams
        = [](const TIOParamsVals& p) { return std::string("interlaced ") + (p.PngInterlaced ? "yes" : "no"); };
    return f;
}

} // namespace pixmill
