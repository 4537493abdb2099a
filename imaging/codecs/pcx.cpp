/*
 * Reads and writes PC Paintbrush images. The reader finds where the file starts, skipping the
 * 12-byte tag that a stream save may put in front. It parses the 128-byte header and picks a
 * TLayout, then takes its palette from the header or from the last 768 bytes. TLineDecoder decodes
 * the data as one byte stream, and BuildRow turns each scan line into a Bw1 or Rgb24 row. The
 * writer picks 1, 4, 8 or 24 bits from the params and converts or quantizes the bitmap. It then
 * writes the header and each row's planes, raw or through PCXEncodeLine, followed by the trailing
 * palette for 8 bits.
 */
#include "pcx.h"

#include "imaging/core/bytes.h"
#include "imaging/core/detect.h"
#include "imaging/core/formatinfo.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iebufio.h"
#include "imaging/core/ielimits.h"
#include "imaging/core/iequantizer.h"
#include "imaging/core/ierows.h"
#include "imaging/core/iestream.h"
#include "imaging/core/imageiobase.h"
#include "imaging/core/ioparams.h"
#include "imaging/proc/colormodes.h"
#include "imaging/proc/iewritesource.h"
#include "imaging/proc/imageproc.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace pixmill {
namespace {

// The header is always this size; BuildHeader zeroes every byte past the fields it fills.
constexpr int HeaderSize = 128;
constexpr uint8_t PcxManufacturer = 10;
constexpr int TrailingPaletteSize = 768; // 256 entries red, green, blue
constexpr uint8_t TrailingPaletteMarker = 12;
constexpr int StreamTagSize = 12; // "PCX2", zeros, 32-bit length: put in front by stream saves
// One plane byte makes at most 24 bytes of Rgb24 pixels; a two-byte code repeats a byte 63 times.
constexpr int64_t RawExpansion = 24;
constexpr int64_t RleExpansion = 63 * 24;

// The fields mirror header bytes 0 to 69 in file order. The corners are inclusive, so XMin 0 and
// XMax 9 give a width of 10.
struct TPcxHeader {
    uint8_t Manufacturer = 0;
    uint8_t Version = 0;
    uint8_t Encoding = 0; // 0 raw, 1 run-length
    uint8_t BitsPerPixel = 0; // per plane
    uint16_t XMin = 0, YMin = 0, XMax = 0, YMax = 0; // pixels, inclusive
    uint16_t HRes = 0, VRes = 0; // dots per inch
    uint8_t Palette[48] = {}; // 16 entries red, green, blue
    uint8_t Planes = 0;
    uint16_t BytesPerLine = 0; // bytes of one plane line
    uint16_t PaletteInfo = 0; // 1 colour, 2 gray; nobody relies on it
};

// All 16-bit fields are little-endian. Byte 64, between the palette and the plane count, is not
// read.
void ParseHeader(const uint8_t* b, TPcxHeader& h)
{
    h.Manufacturer = b[0];
    h.Version = b[1];
    h.Encoding = b[2];
    h.BitsPerPixel = b[3];
    h.XMin = Le16(b + 4), h.YMin = Le16(b + 6), h.XMax = Le16(b + 8), h.YMax = Le16(b + 10);
    h.HRes = Le16(b + 12), h.VRes = Le16(b + 14);
    std::memcpy(h.Palette, b + 16, sizeof h.Palette);
    h.Planes = b[65];
    h.BytesPerLine = Le16(b + 66);
    h.PaletteInfo = Le16(b + 68);
}

// The header is zeroed first, so byte 64 and the filler after byte 69 are written as zero.
void BuildHeader(const TPcxHeader& h, uint8_t* b)
{
    std::memset(b, 0, HeaderSize);
    b[0] = h.Manufacturer;
    b[1] = h.Version;
    b[2] = h.Encoding;
    b[3] = h.BitsPerPixel;
    PutLe16(b + 4, h.XMin), PutLe16(b + 6, h.YMin), PutLe16(b + 8, h.XMax), PutLe16(b + 10, h.YMax);
    PutLe16(b + 12, h.HRes), PutLe16(b + 14, h.VRes);
    std::memcpy(b + 16, h.Palette, sizeof h.Palette);
    b[65] = h.Planes;
    PutLe16(b + 66, h.BytesPerLine);
    PutLe16(b + 68, h.PaletteInfo);
}

// How the plane lines of a scan line turn into pixels.
enum class TLayout {
    Unsupported,
    Bw, // 1 plane, 1 bit: copied into a Bw1 row
    Nibbles, // 1 plane, 4 bits: two pixels per byte through the header palette
    Indexed8, // 1 plane, 8 bits: through the trailing palette
    RgbPlanes, // 3 planes of 8 bits: red, green, blue
    BitPlanes, // 2 to 4 planes of 1 bit: one index bit per plane through the header palette
};

// Two examples: 4 planes of 1 bit give BitPlanes, while 4 planes of 8 bits give Unsupported.
TLayout LayoutOf(const TPcxHeader& h)
{
    if (h.Planes == 1) {
        switch (h.BitsPerPixel) {
        case 1: return TLayout::Bw;
        case 4: return TLayout::Nibbles;
        case 8: return TLayout::Indexed8;
        default: return TLayout::Unsupported; // 2-bit CGA files keep their colours in the video mode
        }
    }
    if (h.Planes == 3 && h.BitsPerPixel == 8)
        return TLayout::RgbPlanes;
    // Three 1-bit planes are the 8-colour EGA layout that netpbm writes for up to 8 colours.
    if (h.BitsPerPixel == 1 && h.Planes >= 2 && h.Planes <= 4)
        return TLayout::BitPlanes;
    return TLayout::Unsupported; // 8-bit planes in a 4-plane file among others
}

// Bytes of one plane line that carry pixels.
int64_t PixelBytes(TLayout layout, int64_t width)
{
    // For a width of 10, Bw and BitPlanes need 2 bytes, Nibbles 5, and Indexed8 or RgbPlanes 10
    // per plane; the reader compares this with BytesPerLine.
    switch (layout) {
    case TLayout::Bw:
    case TLayout::BitPlanes: return (width + 7) / 8;
    case TLayout::Nibbles: return (width + 1) / 2;
    default: return width;
    }
}

TIERGB FromRgb(const uint8_t* p)
{
    // TIERGB takes its bytes blue first, so the file's red, green, blue triplet is reversed here.
    return TIERGB { p[2], p[1], p[0] };
}

std::string SizeText(int64_t width, int64_t height)
{
    return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

void FailWrite(const TProgressRec& progress, int64_t row, int64_t rows)
{
    progress.Fail(
        TIEFailure::WriteFailed, "PCX: write failed at row " + std::to_string(row) + " of " + std::to_string(rows));
}

// Decodes the data as one byte sequence: a run that passes the end of a line continues into the
// next one, as PC Paintbrush itself reads it.
class TLineDecoder {
public:
    TLineDecoder(TIEBufferedReader& source, bool rle)
        : Source(source)
        , Rle(rle)
    {
    }

    // Fills n bytes; false when the data ends first (the missing bytes are zero).
    bool Fill(uint8_t* dst, int64_t n)
    {
        // Raw data is copied as it stands; any shortfall is zero-filled and reported as false.
        if (!Rle) {
            const int64_t got = Source.Take(dst, n);
            std::memset(dst + got, 0, static_cast<size_t>(n - got));
            return got == n;
        }
        while (n > 0) {
            // RunLeft survives between calls, so a run cut at the end of one scan line fills the
            // start of the next.
            if (RunLeft > 0) {
                const int64_t k = std::min<int64_t>(RunLeft, n);
                std::memset(dst, RunValue, static_cast<size_t>(k));
                dst += k, n -= k, RunLeft -= static_cast<int>(k);
                continue;
            }
            const int c = Source.Get();
            if (c < 0)
                break;
            if (c >= 192) { // both top bits set: a count for the next byte
                const int v = Source.Get();
                // A count byte with no value after it ends the data.
                if (v < 0)
                    break;
                // A count byte of 192 gives a run of length zero: its value byte is consumed and
                // nothing is emitted.
                RunLeft = c & 63;
                RunValue = static_cast<uint8_t>(v);
            } else {
                *dst++ = static_cast<uint8_t>(c);
                --n;
            }
        }
        // Whatever was not filled is zeroed; the result is true only when all n bytes came from
        // the data.
        std::memset(dst, 0, static_cast<size_t>(n));
        return n == 0;
    }

private:
    TIEBufferedReader& Source;
    bool Rle;
    // These are bytes of the current run still owed to the caller, carried over to the next Fill.
    int RunLeft = 0;
    uint8_t RunValue = 0;
};

// Turns one decoded scan line (all its planes) into a buffer row.
void BuildRow(TLayout layout, const TPcxHeader& h, const uint8_t* line, int64_t width,
    const std::array<TIERGB, 256>& lut, uint8_t* d)
{
    // Each plane line is BytesPerLine bytes long, so plane p of the scan line starts at p * bpl.
    const int64_t bpl = h.BytesPerLine;
    switch (layout) {
    case TLayout::Bw: {
        const int64_t n = (width + 7) / 8;
        std::memcpy(d, line, static_cast<size_t>(n));
        break;
    }
    case TLayout::Nibbles:
        IEExpandIndexes4(d, line, width, lut);
        break;
    case TLayout::Indexed8:
        IEExpandIndexes8(d, line, width, lut);
        break;
    // The file's planes are red, green, blue; the buffer's pixels are blue, green, red.
    case TLayout::RgbPlanes: {
        const uint8_t* r = line;
        const uint8_t* g = line + bpl;
        const uint8_t* b = line + 2 * bpl;
        for (int64_t x = 0; x < width; ++x, d += 3)
            d[0] = b[x], d[1] = g[x], d[2] = r[x];
        break;
    }
    case TLayout::BitPlanes:
        for (int64_t x = 0; x < width; ++x, d += 3) {
            // Pixel x sits in byte x / 8, most significant bit first, and plane p gives bit p of
            // the index. For x = 10: at = 1 and shift = 5; if planes 0 to 3 read 1, 0, 1, 0 there,
            // the index is 5.
            const int64_t at = x >> 3;
            const int shift = 7 - int(x & 7);
            int index = 0;
            for (int p = 0; p < h.Planes; ++p)
                index |= ((line[p * bpl + at] >> shift) & 1) << p;
            const TIERGB c = lut[static_cast<size_t>(index)];
            d[0] = c.b, d[1] = c.g, d[2] = c.r;
        }
        break;
    // The reader fails on this layout before any row is built.
    case TLayout::Unsupported: break;
    }
}

} // namespace

void PCXReadStream(TIEStream& stream, TIEBitmap& bitmap, int64_t dataSize, TIOParamsVals& params,
    TProgressRec& progress, bool paramsOnly)
{
    // The header, the trailing palette and the pixel data are all found relative to start.
    int64_t start = stream.Position();
    uint8_t raw[HeaderSize];
    // Only 12 bytes are read at first, to look for the tag. The header is read again from start
    // afterwards.
    if (!stream.ReadExact(raw, StreamTagSize)) {
        progress.Fail(TIEFailure::Truncated, "truncated: the header ends early");
        return;
    }
    if (raw[0] == 'P' && raw[1] == 'C' && raw[2] == 'X') {
        // A stream saved with tag headers: the file follows the tag, which gives its length.
        start += StreamTagSize;
        // The tag's 32-bit little-endian length is used only when the caller gave no size.
        if (dataSize <= 0)
            dataSize = Le32(raw + 8);
    }
    // The size is clamped to what the stream holds after start. A size below 128 then fails as a
    // truncated header.
    const int64_t available = std::max<int64_t>(stream.Size() - start, 0);
    if (dataSize <= 0 || dataSize > available)
        dataSize = available;
    if (stream.Seek(start) < 0 || dataSize < HeaderSize || !stream.ReadExact(raw, HeaderSize)) {
        progress.Fail(TIEFailure::Truncated, "truncated: the header ends early");
        return;
    }

    TPcxHeader h;
    ParseHeader(raw, h);
    // Only the manufacturer byte is checked; any version is accepted.
    if (h.Manufacturer != PcxManufacturer) {
        progress.Fail(TIEFailure::NotThisFormat, "not a PCX file: bad signature");
        return;
    }
    if (h.BitsPerPixel > 8) {
        progress.Fail(
            TIEFailure::Corrupt, "PCX: " + std::to_string(h.BitsPerPixel) + " bits per pixel is not a valid depth");
        return;
    }
    if (h.Encoding > 1) {
        progress.Fail(TIEFailure::Unsupported, "unsupported PCX encoding " + std::to_string(h.Encoding));
        return;
    }
    // The arithmetic is done in 64 bits, so XMax below XMin gives a width of zero or less rather
    // than wrapping. Such a width is rejected after the params are filled.
    const int64_t width = int64_t(h.XMax) - h.XMin + 1;
    const int64_t height = int64_t(h.YMax) - h.YMin + 1;
    const TLayout layout = LayoutOf(h);

    // The params are filled before the layout and size checks, so a caller sees the header's
    // values even when the read then fails.
    params.FreeColorMap();
    params.BitsPerSample = h.BitsPerPixel;
    params.SamplesPerPixel = h.Planes;
    params.Width = static_cast<int32_t>(std::max<int64_t>(width, 0));
    params.Height = static_cast<int32_t>(std::max<int64_t>(height, 0));
    params.PcxVersion = h.Version;
    if (h.HRes == 0 || h.VRes == 0) {
        params.SetDpiX(TImageIOBase::DefaultDpiX);
        params.SetDpiY(TImageIOBase::DefaultDpiY);
    } else {
        params.SetDpiX(h.HRes);
        params.SetDpiY(h.VRes);
    }

    std::array<TIERGB, 256> lut {};
    // These are the bytes between the header and the end of the data, less the palette for 256
    // colours.
    int64_t imageBytes = dataSize - HeaderSize;
    if (layout == TLayout::Indexed8) {
        uint8_t pal[TrailingPaletteSize];
        // The marker byte before the palette is not checked: writers disagree about it.
        if (dataSize < HeaderSize + TrailingPaletteSize || stream.Seek(start + dataSize - TrailingPaletteSize) < 0
            || !stream.ReadExact(pal, TrailingPaletteSize)) {
            progress.Fail(TIEFailure::Truncated, "truncated: the 256-colour palette is missing");
            return;
        }
        for (size_t i = 0; i < lut.size(); ++i)
            lut[i] = FromRgb(pal + 3 * i);
        params.ColorMap.assign(lut.begin(), lut.end());
        imageBytes -= TrailingPaletteSize;
    } else if (h.BitsPerPixel < 8) {
        // Entries come from the 16-entry header palette. BitPlanes needs 2^planes entries (8 for
        // three planes), Nibbles needs 16 and Bw needs 2.
        const int bits = layout == TLayout::BitPlanes ? h.Planes : h.BitsPerPixel;
        const size_t n = std::min<size_t>(size_t(1) << bits, 16);
        for (size_t i = 0; i < n; ++i)
            lut[i] = FromRgb(h.Palette + 3 * i);
        params.ColorMap.assign(lut.begin(), lut.begin() + static_cast<std::ptrdiff_t>(n));
        if (layout == TLayout::BitPlanes) {
            // Planar files are reported as one sample of Planes bits; four planes, for example,
            // give 4 bits per sample.
            params.BitsPerSample = h.Planes;
            params.SamplesPerPixel = 1;
        }
    }

    // A header that cannot describe its pixels is broken, also for a header-only read.
    if (layout == TLayout::Unsupported) {
        progress.Fail(TIEFailure::Unsupported,
            "PCX: " + std::to_string(h.BitsPerPixel) + " bits per pixel in " + std::to_string(h.Planes)
                + " planes is not supported");
        return;
    }
    if (width <= 0 || height <= 0) {
        progress.Fail(TIEFailure::Corrupt, "PCX: the image has no pixels (" + SizeText(width, height) + ")");
        return;
    }
    // A width of 10 in Nibbles needs at least 5 bytes per line, for example.
    if (h.BytesPerLine < PixelBytes(layout, width)) {
        progress.Fail(TIEFailure::Corrupt,
            "PCX: " + std::to_string(h.BytesPerLine) + " bytes per line cannot hold " + std::to_string(width)
                + " pixels");
        return;
    }
    // A header-only read returns after every header check has passed, without allocating.
    if (paramsOnly)
        return;

    const bool bw = layout == TLayout::Bw;
    const TIEPixelFormat format = bw ? TIEPixelFormat::Bw1 : TIEPixelFormat::Rgb24;
    // The check uses the buffer's bits per pixel and the expansion limit of the encoding in use.
    if (!IEPlausibleSize(width, height, bw ? 1 : 24, imageBytes, h.Encoding ? RleExpansion : RawExpansion)) {
        IEFailImplausibleSize(progress, width, height, bw ? 1 : 24, std::max<int64_t>(imageBytes, 0));
        return;
    }
    if (!bitmap.Allocate(static_cast<int32_t>(width), static_cast<int32_t>(height), format)) {
        progress.Fail(TIEFailure::OutOfMemory, "not enough memory for " + SizeText(width, height));
        return;
    }
    // Reading the palette moved the stream, so it is positioned back at the pixel data.
    if (stream.Seek(start + HeaderSize) < 0) {
        progress.Fail(TIEFailure::Truncated, "truncated: no pixel data");
        return;
    }

    TAccessScope guard(bitmap, 2);
    TIEBufferedReader source(stream, imageBytes);
    TLineDecoder decoder(source, h.Encoding == 1);
    // This holds every plane of one scan line. Bytes past the pixel bytes are decoded and
    // discarded, which keeps later lines aligned.
    std::vector<uint8_t> line(size_t(h.Planes) * h.BytesPerLine);
    const int64_t rowLength = bitmap.RowLength();
    progress.SetRows(height);
    for (int64_t y = 0; y < height; ++y) {
        progress.Report(y);
        // A cancel before decoding counts as an incomplete row.
        bool complete = !progress.Aborted();
        if (complete) {
            complete = decoder.Fill(line.data(), int64_t(line.size()));
            uint8_t* row = bitmap.RowPointer(static_cast<int32_t>(y));
            // The row is zeroed first, so any bytes BuildRow leaves unwritten are zero.
            std::memset(row, 0, static_cast<size_t>(rowLength));
            BuildRow(layout, h, line.data(), width, lut, row);
        }
        if (!complete) {
            // On truncation, the partly decoded row y is kept with its missing bytes zero, and
            // only later rows are cleared. On cancel, row y is cleared too.
            const bool cancelled = progress.Aborted();
            // Rows the data never reached stay black.
            for (int64_t k = y + (cancelled ? 0 : 1); k < height; ++k)
                std::memset(bitmap.RowPointer(static_cast<int32_t>(k)), 0, static_cast<size_t>(rowLength));
            if (cancelled)
                progress.Abort();
            else
                progress.Fail(TIEFailure::Truncated,
                    "truncated: " + std::to_string(y) + " of " + std::to_string(height) + " rows");
            return;
        }
    }
}

void PCXReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly)
{
    // A size of 0 means the data runs to the end of the stream.
    PCXReadStream(stream, bitmap, 0, params, progress, paramsOnly);
}

// A run holds at most 63 bytes because the count has 6 bits. For example, 7, 7, 7, 200, 9 becomes
// 195, 7; 193, 200; 9; then a 0 pad, because the count of 5 is odd.
void PCXEncodeLine(const uint8_t* bytes, int64_t count, std::vector<uint8_t>& out)
{
    int64_t i = 0;
    while (i < count) {
        const uint8_t v = bytes[i];
        int64_t n = 1;
        while (n < 63 && i + n < count && bytes[i + n] == v)
            ++n;
        if (n > 1 || v >= 192) { // a single byte with both top bits set would read as a count
            out.push_back(static_cast<uint8_t>(192 + n));
            out.push_back(v);
        } else {
            out.push_back(v);
        }
        i += n;
    }
    if (count & 1)
        out.push_back(0);
}

void PCXWriteStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress)
{
    bool localAbort = false;
    // Failures set progress's shared abort flag when there is one, and a local flag otherwise.
    bool& abortFlag = progress.Aborting ? *progress.Aborting : localAbort;
    const int32_t width = bitmap.Width(), height = bitmap.Height();
    if (width <= 0 || height <= 0 || bitmap.PixelFormat() == TIEPixelFormat::Empty) {
        abortFlag = true;
        progress.Fail(TIEFailure::WriteFailed, "PCX: nothing to write: the image is empty");
        return;
    }

    // BitsPerSample 1 gives 1 bit, and a product of 4 or 8 gives that depth. Everything else, 8 x
    // 3 included, gives 24 bits.
    int bits = 24;
    if (params.BitsPerSample == 1) {
        bits = 1;
    } else {
        // Other depth requests (5 x 3, say) would give a header without pixels: they get 24 bits.
        const int64_t total = int64_t(params.BitsPerSample) * params.SamplesPerPixel;
        if (total == 4 || total == 8)
            bits = static_cast<int>(total);
    }
    // 24 bits are written as three 8-bit planes.
    const int planes = bits == 24 ? 3 : 1;
    const int64_t used = bits == 1 ? (int64_t(width) + 7) / 8 : bits == 4 ? (int64_t(width) + 1) / 2 : width;
    // Plane lines are padded to an even length: a width of 13 at 4 bits uses 7 bytes and gets 8.
    const int64_t bytesPerLine = used + (used & 1);
    // The corners and the line length are 16-bit fields.
    if (width > 65536 || height > 65536 || bytesPerLine > 0xFFFF) {
        abortFlag = true;
        progress.Fail(TIEFailure::TooLarge, "image too large for a PCX file (" + SizeText(width, height) + ")");
        return;
    }

    // Choose the pixels and the palette before anything is written.
    std::unique_ptr<TIEBitmap> rgbHolder, bwHolder;
    TIEBitmap* source = nullptr;
    std::vector<TIERGB> palette;
    std::unique_ptr<TIEQuantizer> quantizer;
    if (bits == 1) {
        // The holders keep any converted copies alive until return; source points into one of them
        // or at the bitmap itself.
        source = &IEBwView(bitmap, rgbHolder, bwHolder, palette);
    } else {
        source = &IERgbView(bitmap, rgbHolder);
        if (bits != 24)
            quantizer = IEChoosePalette(*source, 1 << bits, palette);
    }
    if (source->Width() != width || source->Height() != height
        || source->PixelFormat() != (bits == 1 ? TIEPixelFormat::Bw1 : TIEPixelFormat::Rgb24)) {
        abortFlag = true; // a conversion did not deliver what the writer needs
        progress.Fail(
            TIEFailure::OutOfMemory, "not enough memory to convert " + SizeText(width, height) + " for writing");
        return;
    }

    TPcxHeader h;
    h.Manufacturer = PcxManufacturer;
    // The palette after the pixels exists from version 5 on; readers ignore it in a file that
    // claims an older version (ImageMagick then shows black).
    h.Version = bits == 8 && params.PcxVersion < 5 ? 5 : params.PcxVersion;
    h.Encoding = params.PcxRle ? 1 : 0;
    h.BitsPerPixel = static_cast<uint8_t>(bits == 24 ? 8 : bits);
    h.XMax = static_cast<uint16_t>(width - 1);
    h.YMax = static_cast<uint16_t>(height - 1);
    // DPI values are cut to the 16-bit header fields.
    h.HRes = static_cast<uint16_t>(params.DpiX() & 0xFFFF);
    h.VRes = static_cast<uint16_t>(params.DpiY() & 0xFFFF);
    if (bits <= 4) {
        for (size_t i = 0; i < palette.size(); ++i) {
            h.Palette[3 * i] = palette[i].r;
            h.Palette[3 * i + 1] = palette[i].g;
            h.Palette[3 * i + 2] = palette[i].b;
        }
    }
    h.Planes = static_cast<uint8_t>(planes);
    h.BytesPerLine = static_cast<uint16_t>(bytesPerLine);
    // The value is 1 for palette and bilevel files and 0 for 24-bit ones.
    h.PaletteInfo = bits == 24 ? 0 : 1;
    uint8_t head[HeaderSize];
    BuildHeader(h, head);
    if (!SafeWrite(stream, abortFlag, head, HeaderSize)) {
        progress.Fail(TIEFailure::WriteFailed, "PCX: write failed in the header");
        return;
    }

    TAccessScope guard(*source, 1);
    TIEBufferedWriter out(stream, abortFlag);
    // The line is cleared for every row, so the nibble OR starts from zero and padding bytes are
    // written as zero.
    std::vector<uint8_t> line(size_t(planes) * size_t(bytesPerLine));
    std::unique_ptr<TIEColorIndexer> indexer;
    if (quantizer)
        indexer = std::make_unique<TIEColorIndexer>(*quantizer, (1 << bits) - 1);
    progress.SetRows(height);
    for (int32_t y = 0; y < height; ++y) {
        progress.Report(y);
        if (progress.Aborted())
            return;
        std::fill(line.begin(), line.end(), 0);
        const uint8_t* s = source->RowPointer(y);
        uint8_t* d = line.data();
        switch (bits) {
        case 1:
            IECopyBwRow(d, s, width);
            break;
        case 4:
            for (int32_t x = 0; x < width; ++x, s += 3) {
                const uint8_t i = indexer->Index(s);
                // An even x takes the high nibble and an odd x the low one, so x = 4 fills the
                // high nibble of byte 2.
                d[x >> 1] |= static_cast<uint8_t>((x & 1) ? i : i << 4);
            }
            break;
        case 8:
            for (int32_t x = 0; x < width; ++x, s += 3)
                d[x] = indexer->Index(s);
            break;
        default:
            // Red goes to the first plane, green to the second and blue to the third, from the
            // buffer's blue, green, red bytes.
            for (int32_t x = 0; x < width; ++x, s += 3) {
                d[x] = s[2];
                d[bytesPerLine + x] = s[1];
                d[2 * bytesPerLine + x] = s[0];
            }
            break;
        }
        for (int p = 0; p < planes; ++p) {
            const uint8_t* planeLine = line.data() + p * bytesPerLine;
            // Run-length coding covers only the used bytes, and PCXEncodeLine's zero pad makes an
            // odd line decode to bytesPerLine. Raw lines are written at their full padded length.
            if (h.Encoding)
                PCXEncodeLine(planeLine, used, out.Pending);
            else
                out.Pending.insert(out.Pending.end(), planeLine, planeLine + bytesPerLine);
        }
        // Pending bytes are written once the buffer fills up; a failure is reported with the
        // current row.
        if (!out.FlushIfFull()) {
            FailWrite(progress, y, height);
            return;
        }
    }
    if (bits == 8) {
        // The marker and the palette follow all rows, in red, green, blue order.
        out.Pending.push_back(TrailingPaletteMarker);
        for (const TIERGB& c : palette) {
            out.Pending.push_back(c.r);
            out.Pending.push_back(c.g);
            out.Pending.push_back(c.b);
        }
    }
    // The final flush writes whatever is still pending, including the palette.
    if (!out.Flush())
        FailWrite(progress, height, height);
}

namespace {

void PreparePcx(const TFormatValues& v, TColorMode mode, TImageProc& proc, TIOParamsVals& p)
{
    ReduceColorsAndSamples(mode, proc, p);
    // Only the version comes from the options; the depth is set by ReduceColorsAndSamples.
    p.PcxVersion = static_cast<uint8_t>(v.Get("Version"));
}

TIEOutputFormat PcxOutput()
{
    using enum TColorMode;
    TIEOutputFormat o;
    o.Index = 9;
    o.Caption = "PC Paintbrush (PCX)";
    o.Extension = "pcx";
    o.Writer = ioPCX;
    o.Section = "PCX";
    o.Keys = { NumberKey("Version", 0, 5, 5) };
    o.Colors = { BlackWhite, Colors16, Colors256, Gray, TrueColor };
    o.Prepare = PreparePcx;
    o.OptionsEntry = "Invoke_PCXOptionsDialog";
    o.HelpPage = "PCX_Save_Options";
    return o;
}

std::string DescribePcx(const TIOParamsVals& p)
{
    return "version " + std::to_string(int(p.PcxVersion)) + ", RLE " + (p.PcxRle ? "yes" : "no");
}

} // namespace

TIEFileFormatInfo PcxFormat()
{
    // Detection: the tags first; the manufacturer byte only after the stronger magics.
    TIEFileFormatInfo f;
    f.FileType = ioPCX;
    f.FullName = "PaintBrush";
    f.Extensions = "PCX";
    f.DialogPage = 64;
    f.ReadFunction = PCXReadFunction;
    f.WriteFunction = PCXWriteStream;
    f.HasWriter = true;
    f.ContentTests = { { DetectRank::Signature + 2, Pcx2TagTest }, { DetectRank::Signature + 3, PcxTagTest }, { DetectRank::Signature + 5, PcxSignatureTest } };
    f.Outputs = { PcxOutput() };
    f.DescribeParams = DescribePcx;
    return f;
}

} // namespace pixmill
