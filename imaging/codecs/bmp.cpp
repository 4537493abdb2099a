/*
 * Reads and writes Windows and OS/2 bitmaps. The reader takes an optional 14-byte file header, an
 * info header of any size, the colour masks and the palette, and fills the parameters. It then
 * seeks to the pixel data, checks the size is believable for the bytes present, and allocates a
 * Bw1 or Rgb24 buffer. Raw rows are converted by DecodeRaw, and RLE8 or RLE4 data is expanded by
 * TRleDecoder; both write through a TRowSink, which maps file rows to buffer rows, clears each row
 * and records how far truncated data got. Bit-field alpha goes into an alpha plane, which is
 * dropped again when it is uniformly 0 or 255. The writer chooses a layout from the parameters,
 * writes headers with zero sizes, streams the rows bottom first, then seeks back to rewrite the
 * headers with the real sizes.
 */
#include "bmp.h"

#include "imaging/core/bytes.h"
#include "imaging/core/detect.h"
#include "imaging/core/formatinfo.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iebufio.h"
#include "imaging/core/ielimits.h"
#include "imaging/core/iequantizer.h"
#include "imaging/core/ieresolution.h"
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
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace pixmill {
namespace {

constexpr uint16_t BmpType = 0x4D42; // "BM"
// The file header holds the signature, the file size at offset 2 and the pixel offset at offset
// 10.
constexpr int FileHeaderSize = 14;
// The core header stores width, height, planes and bit count as 16-bit fields, and its palette
// entries are 3 bytes.
constexpr uint32_t CoreHeaderSize = 12;
constexpr uint32_t InfoHeaderSize = 40;
// The longest header the reader keeps; any longer header is skipped by seeking past it.
constexpr uint32_t Os2HeaderSize = 64;
constexpr uint32_t V2HeaderSize = 52; // the first header size that carries the colour masks
constexpr uint32_t V3HeaderSize = 56; // the first one that carries an alpha mask as well

// 6 is the Windows CE name for bit fields with a fourth (alpha) mask.
enum : uint32_t { BiRgb = 0, BiRle8 = 1, BiRle4 = 2, BiBitFields = 3, BiAlphaBitFields = 6 };

// One RLE byte pair can paint 255 pixels of 3 bytes, and deltas skip whole rows for 4 bytes.
constexpr int64_t RleExpansion = 1024;

// ---------------------------------------------------------------------------------------------
// Reader

struct TBmpHeader {
    // From the file header.
    uint32_t FileSize = 0; // bytes
    uint32_t PixelOffset = 0; // bytes from the header start; 0 = right after the palette
    // From the info header.
    uint32_t HeaderSize = 0; // bytes
    int64_t Width = 0; // pixels
    int64_t Height = 0; // pixels, made positive
    bool TopDown = false; // the height was negative
    uint32_t BitCount = 0;
    uint32_t Compression = BiRgb;
    int32_t XPelsPerMeter = 0, YPelsPerMeter = 0;
    uint32_t ColorsUsed = 0;
    // Computed.
    bool Core = false; // 12-byte OS/2 1.x header
    // These defaults decode a 16-bit BI_RGB pixel as 5 bits per channel: 0x7FFF gives 31 in each,
    // widened to 255.
    uint32_t Masks[3] = { 0x7C00, 0x03E0, 0x001F }; // red, green, blue
    uint32_t AlphaMask = 0; // 0: the pixels are opaque
};

// A colour mask turned into a shift and a width; channels narrower than 8 bits are widened to the
// full range (white stays 255), wider ones keep their top 8 bits.
struct TMaskChannel {
    uint32_t Mask = 0;
    int Shift = 0;
    int Bits = 0;
    std::array<uint8_t, 256> Widened {};

    // Shift is the lowest set bit and Bits the length of the run of ones from there: mask 0x03E0
    // gives Shift 5, Bits 5 and Mask 31. A mask of 0 leaves everything at zero, so Get always
    // returns 0.
    explicit TMaskChannel(uint32_t mask)
    {
        if (mask == 0)
            return;
        // Only the lowest contiguous run of ones is used; set bits above a gap are ignored.
        while (!((mask >> Shift) & 1))
            ++Shift;
        while (Shift + Bits < 32 && ((mask >> (Shift + Bits)) & 1))
            ++Bits;
        // A full 32-bit run is special-cased because shifting 1 by 32 is undefined.
        Mask = Bits >= 32 ? 0xFFFFFFFFu : ((uint32_t(1) << Bits) - 1);
        // Only narrow channels need the table; it is filled for every value the channel can hold
        // (0..31 for 5 bits).
        if (Bits < 8)
            for (uint32_t c = 0; c <= Mask; ++c)
                Widened[c] = BMPWidenSample(c, Bits);
    }
    uint8_t Get(uint32_t v) const
    {
        const uint32_t c = (v >> Shift) & Mask;
        // A 10-bit channel keeps its top 8 bits (c >> 2); narrower channels are looked up in the
        // widening table.
        return Bits >= 8 ? static_cast<uint8_t>(c >> (Bits - 8)) : Widened[c];
    }
};

bool BitFields(uint32_t compression)
{
    return compression == BiBitFields || compression == BiAlphaBitFields;
}

std::string SizeText(int64_t width, int64_t height)
{
    return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

bool Supported(const TBmpHeader& h)
{
    // Lists the compression and bit count pairs the decoders handle; everything else goes to
    // FailUnsupported.
    switch (h.Compression) {
    case BiRgb:
        return h.BitCount == 1 || h.BitCount == 4 || h.BitCount == 8 || h.BitCount == 16 || h.BitCount == 24
            || h.BitCount == 32;
    case BiRle8: return h.BitCount == 8;
    case BiRle4: return h.BitCount == 4;
    case BiBitFields:
    case BiAlphaBitFields:
        // The 64-byte OS/2 header uses 3 for its 1-bit Huffman coding, which is not decoded.
        return h.HeaderSize != Os2HeaderSize && (h.BitCount == 16 || h.BitCount == 32);
    default: return false; // 4 and 5 embed JPEG or PNG data
    }
}

// Why Supported refused the header.
void FailUnsupported(const TBmpHeader& h, const TProgressRec& progress)
{
    const std::string bits = std::to_string(h.BitCount) + " bits per pixel";
    const bool os2 = h.HeaderSize == Os2HeaderSize;
    switch (h.Compression) {
    case BiRgb:
        // Depth 2 is reported as unsupported; every other unlisted depth is reported as corrupt.
        if (h.BitCount == 2) // Windows CE's depth, which no other reader takes either
            progress.Fail(TIEFailure::Unsupported, "BMP: 2 bits per pixel is not supported");
        else
            progress.Fail(TIEFailure::Corrupt, "BMP: " + bits + " is not a valid depth");
        return;
    case BiRle8:
    case BiRle4:
        progress.Fail(TIEFailure::Corrupt,
            std::string("BMP: ") + (h.Compression == BiRle8 ? "RLE8" : "RLE4") + " compression with " + bits);
        return;
    case BiBitFields:
    case BiAlphaBitFields:
        if (os2)
            progress.Fail(TIEFailure::Unsupported, "BMP: OS/2 Huffman compression is not supported");
        else
            progress.Fail(TIEFailure::Corrupt, "BMP: bit fields with " + bits);
        return;
    // Compression 4 means OS/2 RLE24 under the 64-byte header and embedded JPEG otherwise.
    case 4:
        progress.Fail(TIEFailure::Unsupported,
            os2 ? "BMP: OS/2 RLE24 compression is not supported" : "BMP: embedded JPEG data is not supported");
        return;
    case 5: progress.Fail(TIEFailure::Unsupported, "BMP: embedded PNG data is not supported"); return;
    default: progress.Fail(TIEFailure::Unsupported, "unsupported BMP compression " + std::to_string(h.Compression));
    }
}

// Reads the info header (any kind), the masks and the palette; false, having said why, when they are
// broken or cut.
bool ReadInfoHeader(TIEStream& stream, TBmpHeader& h, TIOParamsVals& params, const TProgressRec& progress)
{
    // Returns false so that each caller can report and return in one statement.
    auto cut = [&progress](const char* what) {
        progress.Fail(TIEFailure::Truncated, std::string("truncated: the ") + what + " ends early");
        return false;
    };
    const int64_t headerStart = stream.Position();
    // Zero-filled, so fields past a short header's end read as zero: a 16-byte header yields
    // compression BiRgb and no resolution.
    uint8_t hdr[Os2HeaderSize] = {};
    if (!stream.ReadExact(hdr, 4))
        return cut("info header");
    h.HeaderSize = Le32(hdr);
    // Cleared first so that a file without a palette cannot inherit a colour map from earlier
    // parameters.
    params.FreeColorMap();

    int paletteEntrySize = 4;
    int64_t paletteCount = 0;
    // The core header's dimensions are unsigned 16-bit values, so they are never negative and the
    // rows are always bottom-up.
    if (h.HeaderSize == CoreHeaderSize) {
        if (!stream.ReadExact(hdr + 4, CoreHeaderSize - 4))
            return cut("info header");
        h.Core = true;
        h.Width = Le16(hdr + 4);
        h.Height = Le16(hdr + 6);
        h.BitCount = Le16(hdr + 10);
        params.BmpHeaderKind = 2;
        paletteEntrySize = 3;
        // The core header has no colour count, so an indexed depth always reads the full 2^bits
        // palette.
        paletteCount = h.BitCount <= 8 ? int64_t(1) << h.BitCount : 0;
    } else {
        if (h.HeaderSize < 16) { // too short to hold the size and bit count
            progress.Fail(
                TIEFailure::Corrupt, "BMP: info header size " + std::to_string(h.HeaderSize) + " is not valid");
            return false;
        }
        // Reads at most 64 header bytes; longer headers (108 or 124 bytes, for example) are
        // skipped by the seek below so the stream lands on the masks or the palette.
        const uint32_t n = std::min(h.HeaderSize, Os2HeaderSize);
        if (!stream.ReadExact(hdr + 4, n - 4))
            return cut("info header");
        if (h.HeaderSize > Os2HeaderSize && stream.Seek(headerStart + h.HeaderSize) < 0)
            return cut("info header");
        const int32_t width = static_cast<int32_t>(Le32(hdr + 4));
        const int32_t height = static_cast<int32_t>(Le32(hdr + 8));
        if (width < 0) {
            progress.Fail(TIEFailure::Corrupt, "BMP: negative width " + std::to_string(width));
            return false;
        }
        h.Width = width;
        h.TopDown = height < 0;
        // Negated in 64 bits, so -2147483648 becomes 2147483648 without overflow and is refused
        // below.
        h.Height = h.TopDown ? -int64_t(height) : height;
        h.BitCount = Le16(hdr + 14);
        h.Compression = Le32(hdr + 16);
        h.XPelsPerMeter = static_cast<int32_t>(Le32(hdr + 24));
        h.YPelsPerMeter = static_cast<int32_t>(Le32(hdr + 28));
        h.ColorsUsed = Le32(hdr + 32);
        // Counts of 257 or more are treated as 0, which falls back to the default count and keeps
        // the palette within the 256-entry buffer.
        if (h.ColorsUsed >= 257)
            h.ColorsUsed = 0;
        // Kind 3 is the 64-byte header, 1 the 40-byte header and 0 any other size; the core header
        // set kind 2 above. The writer maps these kinds back to a header size.
        params.BmpHeaderKind = h.HeaderSize == Os2HeaderSize ? 3 : h.HeaderSize == InfoHeaderSize ? 1 : 0;
        if (BitFields(h.Compression) && h.HeaderSize != Os2HeaderSize) {
            // V2 and later headers carry the masks themselves (V3 and later an alpha mask too);
            // after a 40-byte header they come before the palette, as Windows lays out its bitmap
            // info, with the alpha mask only for compression 6.
            uint8_t m[16] = {};
            // A header of 52 to 55 bytes copies only 12 mask bytes, so the alpha mask stays 0.
            if (h.HeaderSize >= V2HeaderSize)
                std::memcpy(m, hdr + 40, h.HeaderSize >= V3HeaderSize ? 16 : 12);
            else if (!stream.ReadExact(m, h.Compression == BiAlphaBitFields ? 16 : 12))
                return cut("colour masks");
            for (int i = 0; i < 3; ++i)
                h.Masks[i] = Le32(m + 4 * i);
            h.AlphaMask = Le32(m + 12);
        }
        // An explicit count wins even for deeper pixels. Otherwise 8 bits give 256 entries, 4 bits
        // give 16, and 16 or more bits give none.
        paletteCount = h.ColorsUsed ? h.ColorsUsed : (h.BitCount <= 8 ? int64_t(1) << h.BitCount : 0);
    }
    if (h.Height > std::numeric_limits<int32_t>::max()) {
        // Only a negated height can exceed the range, hence the minus sign in the message.
        progress.Fail(TIEFailure::Corrupt, "BMP: height -" + std::to_string(h.Height) + " is out of range");
        return false;
    }

    if (paletteCount > 0) {
        // 256 entries of 4 bytes fill the 1024-byte buffer exactly; the count limits above keep
        // reads within it.
        uint8_t pal[256 * 4]; // at most 256 entries of at most 4 bytes
        if (!stream.ReadExact(pal, paletteCount * paletteEntrySize))
            return cut("palette");
        params.ColorMap.resize(static_cast<size_t>(paletteCount));
        for (int64_t i = 0; i < paletteCount; ++i) {
            const uint8_t* e = pal + i * paletteEntrySize;
            params.ColorMap[static_cast<size_t>(i)] = TIERGB { e[0], e[1], e[2] };
        }
    }
    return true;
}

void FillParams(const TBmpHeader& h, TIOParamsVals& params)
{
    params.Width = static_cast<int32_t>(h.Width);
    params.Height = static_cast<int32_t>(h.Height);
    // The core header has no resolution, and zero or negative values also fall back to the
    // defaults.
    if (h.Core || h.XPelsPerMeter <= 0)
        params.SetDpiX(TImageIOBase::DefaultDpiX);
    else
        params.SetDpiX(BMPPelsPerMeterToDpi(h.XPelsPerMeter));
    if (h.Core || h.YPelsPerMeter <= 0)
        params.SetDpiY(TImageIOBase::DefaultDpiY);
    else
        params.SetDpiY(BMPPelsPerMeterToDpi(h.YPelsPerMeter));
    params.BmpRle = h.Compression == BiRle8 || h.Compression == BiRle4;
    switch (h.BitCount) {
    case 24:
    case 32:
        params.BitsPerSample = 8;
        params.SamplesPerPixel = 3;
        break;
    case 16:
        // 16-bit pixels are reported as three 5-bit samples whatever their masks are.
        params.BitsPerSample = 5;
        params.SamplesPerPixel = 3;
        break;
    default:
        params.BitsPerSample = static_cast<int32_t>(h.BitCount);
        params.SamplesPerPixel = 1;
        break;
    }
}

enum class TDecodeEnd { Complete, Truncated, Aborted };

// Hands out buffer rows in file order; every row is cleared before it is filled, so rows that
// the data never reaches stay black.
class TRowSink {
public:
    // Sets the progress range to the buffer's height; progress is reported per file row.
    TRowSink(TIEBitmap& bitmap, bool topDown, TProgressRec& progress)
        : Bitmap(bitmap)
        , TopDown(topDown)
        , Progress(progress)
        , Height(bitmap.Height())
        , RowLength(bitmap.RowLength())
    {
        Progress.SetRows(Height);
    }

    // Starts file row k (rows only move down); false past the last row or when aborted.
    bool Start(int64_t k)
    {
        // Past the last row, Start refuses without touching the abort state.
        if (k >= Height)
            return false;
        Row = k;
        // Progress is reported before the abort flag is checked, so an abort that is set from the
        // report is seen on this row.
        Progress.Report(k);
        if (Progress.Aborted()) {
            Stopped = true;
            return false;
        }
        // Only the colour row is cleared; the alpha row is left with its existing values.
        Line = Bitmap.RowPointer(BufferRow(k));
        std::memset(Line, 0, static_cast<size_t>(RowLength));
        if (Alpha)
            AlphaLine = Alpha->RowPointer(BufferRow(k));
        return true;
    }
    // Clears the rows after the current one.
    void ClearRest()
    {
        // Rows before the current one count as whole, and the current row, which may be partial,
        // does not. If Start was never called, Row is -1 and the count is 0.
        if (Row < Height)
            Whole = std::max<int64_t>(Row, 0);
        for (int64_t k = Row + 1; k < Height; ++k)
            std::memset(Bitmap.RowPointer(BufferRow(k)), 0, static_cast<size_t>(RowLength));
        // Row is set to Height, so a second call changes neither the count nor any rows.
        Row = Height;
    }
    int64_t CurrentRow() const { return Row; }
    // File rows decoded in full before the data ended (set by ClearRest).
    int64_t WholeRows() const { return Whole; }
    bool LastRow() const { return Row == Height - 1; }
    // The abort flag ended the decoding.
    bool Aborted() const { return Stopped; }
    uint8_t* Line = nullptr;
    // The alpha plane, when the file has one; rows the data never reaches stay opaque.
    TIEBitmap* Alpha = nullptr;
    uint8_t* AlphaLine = nullptr;

private:
    // Bottom-up files map file row 0 to the last buffer row: with Height 10, k 0 gives buffer row
    // 9.
    int32_t BufferRow(int64_t k) const { return static_cast<int32_t>(TopDown ? k : Height - 1 - k); }

    TIEBitmap& Bitmap;
    bool TopDown;
    TProgressRec& Progress;
    int64_t Height;
    int64_t RowLength;
    // -1 until the first Start, which ClearRest relies on.
    int64_t Row = -1;
    int64_t Whole = 0;
    bool Stopped = false;
};

// Raw rows: one file row at a time, converted by bit count.
TDecodeEnd DecodeRaw(
    TIEStream& stream, const TBmpHeader& h, const std::array<TIERGB, 256>& lut, bool bilevel, TRowSink& sink)
{
    const int64_t width = h.Width;
    // The padded length is what is read per row, but only pixelBytes must arrive: at 24 bits, a
    // 5-pixel row needs 15 bytes.
    const int64_t fileRowLength = IERowLength(width, static_cast<int>(h.BitCount));
    const int64_t pixelBytes = (width * h.BitCount + 7) / 8;
    std::vector<uint8_t> row(static_cast<size_t>(fileRowLength));
    const TMaskChannel red(h.Masks[0]), green(h.Masks[1]), blue(h.Masks[2]), alpha(h.AlphaMask);
    // Plain BI_RGB or the standard 8-bit masks copy the bytes directly; any other masks go through
    // TMaskChannel per channel.
    const bool plain32 = h.BitCount == 32
        && (h.Compression == BiRgb || (h.Masks[0] == 0xFF0000 && h.Masks[1] == 0xFF00 && h.Masks[2] == 0xFF));
    // The buffer's one bit means white; a white, black palette says the opposite.
    const bool invertBits = bilevel && lut[0] == TIERGB { 255, 255, 255 };

    for (int64_t k = 0; k < h.Height; ++k) {
        if (!sink.Start(k))
            return TDecodeEnd::Aborted;
        // A writer that leaves out the padding of the last row still delivers every pixel.
        const int64_t got = stream.Read(row.data(), fileRowLength);
        const bool truncated = got < pixelBytes;
        if (got < fileRowLength)
            std::memset(row.data() + std::max<int64_t>(got, 0), 0,
                static_cast<size_t>(fileRowLength - std::max<int64_t>(got, 0)));
        const uint8_t* s = row.data();
        uint8_t* d = sink.Line;
        uint8_t* a = sink.AlphaLine;
        switch (h.BitCount) {
        case 1:
            // A black-and-white palette is copied as bits; any other two-colour palette is
            // expanded to its RGB colours.
            if (bilevel) {
                IECopyBwRow(d, s, width, invertBits);
            } else { // a coloured palette keeps its colours
                for (int64_t x = 0; x < width; ++x, d += 3) {
                    const TIERGB c = lut[(s[x >> 3] >> (7 - (x & 7))) & 1];
                    d[0] = c.b, d[1] = c.g, d[2] = c.r;
                }
            }
            break;
        case 4: IEExpandIndexes4(d, s, width, lut); break;
        case 8: IEExpandIndexes8(d, s, width, lut); break;
        case 16:
            for (int64_t x = 0; x < width; ++x, s += 2, d += 3) {
                const uint32_t v = Le16(s);
                d[0] = blue.Get(v), d[1] = green.Get(v), d[2] = red.Get(v);
                if (a)
                    a[x] = alpha.Get(v);
            }
            break;
        // The file's BGR bytes are already in buffer order.
        case 24: std::memcpy(d, s, static_cast<size_t>(width * 3)); break;
        case 32:
            if (plain32) {
                for (int64_t x = 0; x < width; ++x, s += 4, d += 3)
                    d[0] = s[0], d[1] = s[1], d[2] = s[2];
            } else {
                for (int64_t x = 0; x < width; ++x, s += 4, d += 3) {
                    const uint32_t v = Le32(s);
                    d[0] = blue.Get(v), d[1] = green.Get(v), d[2] = red.Get(v);
                }
            }
            // Alpha is extracted in a second pass over the original row, because the colour loop
            // has moved s.
            if (a) {
                s = row.data();
                for (int64_t x = 0; x < width; ++x, s += 4)
                    a[x] = alpha.Get(Le32(s));
            }
            break;
        default: break;
        }
        // A partial row keeps the pixels that arrived; later rows are cleared and the read reports
        // truncation.
        if (truncated) {
            sink.ClearRest();
            return TDecodeEnd::Truncated;
        }
    }
    return TDecodeEnd::Complete;
}

// An alpha mask that no colour mask overlaps and that fits the pixel; anything else is no alpha.
uint32_t UsableAlphaMask(const TBmpHeader& h)
{
    // Example: a 16-bit pixel with alpha mask 0x8000 over 5-5-5 masks is accepted; 0xFF000000 on a
    // 16-bit pixel, or any mask sharing a bit with a colour mask, gives 0.
    const uint32_t pixelMask = h.BitCount == 16 ? 0xFFFF : 0xFFFFFFFF;
    const uint32_t a = h.AlphaMask;
    if (!BitFields(h.Compression) || (h.BitCount != 16 && h.BitCount != 32) || (a & ~pixelMask) != 0
        || (a & (h.Masks[0] | h.Masks[1] | h.Masks[2])) != 0)
        return 0;
    return a;
}

// RLE8 and RLE4 into Rgb24 rows. Pixels past the row end are dropped: ImageMagick codes the row
// padding as pixels, which must not land on the last column.
class TRleDecoder {
public:
    TRleDecoder(TRowSink& sink, const std::array<TIERGB, 256>& lut, int64_t width, bool rle4)
        : Sink(sink)
        , Lut(lut)
        , Width(width)
        , Rle4(rle4)
    {
    }

    TDecodeEnd Run(TIEBufferedReader& src)
    {
        // Row 0 is opened before any code is read, so runs can paint immediately.
        if (!Sink.Start(0))
            return TDecodeEnd::Aborted;
        uint8_t cmd[2];
        uint8_t data[255];
        for (;;) {
            // The data ended without an end-of-bitmap code; it counts as complete only on the last
            // row with every column reached.
            if (src.Take(cmd, 2) != 2) {
                // Writers that omit the final escapes still deliver a complete last row.
                return Sink.LastRow() && X >= Width ? TDecodeEnd::Complete : TDecodeEnd::Truncated;
            }
            if (cmd[0] > 0) {
                EncodedRun(cmd[0], cmd[1]);
                continue;
            }
            switch (cmd[1]) {
            case 0: // [0,0] is the end-of-line escape
                // NextRow fails past the last row or on abort; Finish then decides which of these
                // it was.
                if (!NextRow(1))
                    return Finish();
                X = 0;
                break;
            case 1: // end of bitmap
                return Finish();
            // A delta clamps X to the width but does not reset it; the skipped rows are cleared by
            // Start, so skipped pixels stay black.
            case 2: { // delta: right dx, down dy
                uint8_t d[2];
                if (src.Take(d, 2) != 2)
                    return TDecodeEnd::Truncated;
                X = std::min(X + d[0], Width);
                if (d[1] > 0 && !NextRow(d[1]))
                    return Finish();
                break;
            }
            default: { // literal run, padded to a whole 16-bit word
                const int n = cmd[1];
                // RLE4 packs two pixels per byte: 5 pixels take 3 bytes, padded to 4.
                const int bytes = Rle4 ? (n + 1) / 2 : n;
                const int padded = bytes + (bytes & 1);
                if (src.Take(data, bytes) != bytes)
                    return TDecodeEnd::Truncated;
                if (padded > bytes) {
                    uint8_t pad;
                    src.Take(&pad, 1); // a missing pad byte shows up at the next code
                }
                Literal(data, n);
                break;
            }
            }
        }
    }

private:
    // Each step opens and clears one row, so a jump of several rows blanks every row it passes.
    bool NextRow(int64_t n)
    {
        for (int64_t i = 0; i < n; ++i)
            if (!Sink.Start(Sink.CurrentRow() + 1))
                return false;
        return true;
    }
    TDecodeEnd Finish()
    {
        // Also reached when the data runs past the last row; that ends the decode as complete
        // rather than truncated.
        if (Sink.Aborted())
            return TDecodeEnd::Aborted;
        Sink.ClearRest();
        return TDecodeEnd::Complete;
    }
    void Put(int64_t x, uint8_t index)
    {
        const TIERGB c = Lut[index];
        uint8_t* d = Sink.Line + x * 3;
        d[0] = c.b, d[1] = c.g, d[2] = c.r;
    }
    void EncodedRun(int n, uint8_t v)
    {
        // RLE4 alternates the high and low nibble: a run of 5 with value 0x12 paints 1, 2, 1, 2,
        // 1.
        const uint8_t pixels[2] = { Rle4 ? static_cast<uint8_t>(v >> 4) : v, Rle4 ? static_cast<uint8_t>(v & 15) : v };
        const int64_t k = std::min<int64_t>(n, Width - X);
        for (int64_t i = 0; i < k; ++i)
            Put(X + i, pixels[i & 1]);
        // X advances by the whole run but stops at the width, so pixels past the row end are
        // dropped.
        X = std::min<int64_t>(X + n, Width);
    }
    void Literal(const uint8_t* data, int n)
    {
        const int64_t k = std::min<int64_t>(n, Width - X);
        if (Rle4) {
            for (int64_t i = 0; i < k; ++i)
                Put(X + i, (i & 1) ? (data[i >> 1] & 15) : (data[i >> 1] >> 4));
        } else {
            for (int64_t i = 0; i < k; ++i)
                Put(X + i, data[i]);
        }
        X = std::min<int64_t>(X + n, Width);
    }

    TRowSink& Sink;
    const std::array<TIERGB, 256>& Lut;
    int64_t Width;
    bool Rle4;
    int64_t X = 0;
};

// ---------------------------------------------------------------------------------------------
// Writer

struct TWriteLayout {
    int Bits = 24;
    bool Core = false;
    uint32_t HeaderSize = InfoHeaderSize;
    uint32_t Compression = BiRgb;
    int64_t PaletteCount = 0;
    int PaletteEntrySize = 4;
    int64_t PixelOffset = 0; // from the file header start
};

std::vector<uint8_t> BuildHeaders(
    const TWriteLayout& l, const TIEBitmap& bitmap, const TIOParamsVals& params, int64_t fileSize, int64_t imageSize)
{
    // Fields that are not written below stay zero.
    std::vector<uint8_t> out(FileHeaderSize + l.HeaderSize, 0);
    uint8_t* f = out.data();
    // Called twice: first with sizes of 0 before the pixels are written, then with the real file
    // and pixel sizes.
    PutLe16(f, BmpType);
    PutLe32(f + 2, static_cast<uint32_t>(fileSize));
    PutLe32(f + 10, static_cast<uint32_t>(l.PixelOffset));
    uint8_t* h = f + FileHeaderSize;
    PutLe32(h, l.HeaderSize);
    if (l.Core) {
        PutLe16(h + 4, static_cast<uint32_t>(bitmap.Width()));
        PutLe16(h + 6, static_cast<uint32_t>(bitmap.Height()));
        // The plane count is always 1.
        PutLe16(h + 8, 1);
        PutLe16(h + 10, static_cast<uint32_t>(l.Bits));
        return out;
    }
    PutLe32(h + 4, static_cast<uint32_t>(bitmap.Width()));
    PutLe32(h + 8, static_cast<uint32_t>(bitmap.Height()));
    PutLe16(h + 12, 1);
    PutLe16(h + 14, static_cast<uint32_t>(l.Bits));
    PutLe32(h + 16, l.Compression);
    PutLe32(h + 20, static_cast<uint32_t>(imageSize));
    PutLe32(h + 24, static_cast<uint32_t>(BMPDpiToPelsPerMeter(params.DpiX())));
    PutLe32(h + 28, static_cast<uint32_t>(BMPDpiToPelsPerMeter(params.DpiY())));
    // The colour count matches the full palette the writer always stores, and is 0 for 24 bits.
    PutLe32(h + 32, l.Bits <= 8 ? uint32_t(1) << l.Bits : 0);
    PutLe32(h + 36, uint32_t(1) << l.Bits);
    return out;
}

// Rows of a buffer, bottom row first, each padded to the buffer's row length; copyRow fills the
// start of a file row from a buffer row.
void FailWrite(const TProgressRec& progress, int64_t row, int64_t rows)
{
    progress.Fail(
        TIEFailure::WriteFailed, "BMP: write failed at row " + std::to_string(row) + " of " + std::to_string(rows));
}

template <class CopyRow>
void WriteRawRows(TIEBitmap& bitmap, TIEBufferedWriter& out, TProgressRec& progress, CopyRow copyRow)
{
    TAccessScope guard(bitmap, 1);
    const int32_t h = bitmap.Height();
    const int64_t len = bitmap.RowLength();
    for (int32_t k = 0; k < h; ++k) {
        progress.Report(k);
        if (progress.Aborted())
            return;
        // Each row is padded to the buffer's row length with zeros, and copyRow fills only its
        // start; buffer row h - 1 - k is written, so the bottom row goes first.
        const size_t at = out.Pending.size();
        out.Pending.resize(at + static_cast<size_t>(len), 0);
        copyRow(out.Pending.data() + at, bitmap.RowPointer(h - 1 - k));
        // A failed flush stops the loop and reports the row it failed at.
        if (!out.FlushIfFull()) {
            FailWrite(progress, k, h);
            return;
        }
    }
    if (!out.Flush())
        FailWrite(progress, h, h);
}

// Palette rows (4 or 8 bits), raw or run-length coded.
void WriteIndexedRows(
    TIEBitmap& rgb, TIEQuantizer& quantizer, const TWriteLayout& l, TIEBufferedWriter& out, TProgressRec& progress)
{
    TAccessScope guard(rgb, 1);
    const int32_t w = rgb.Width(), h = rgb.Height();
    // The largest index is 2^bits - 1, so 15 for 4 bits.
    TIEColorIndexer indexer(quantizer, (1 << l.Bits) - 1);
    const int64_t rawLength = IERowLength(w, l.Bits);
    std::vector<uint8_t> indexes(static_cast<size_t>(w));
    std::vector<uint8_t> line(static_cast<size_t>(w) * 3); // the quantizer may read rows itself
    for (int32_t k = 0; k < h; ++k) {
        progress.Report(k);
        if (progress.Aborted())
            return;
        std::memcpy(line.data(), rgb.RowPointer(h - 1 - k), line.size());
        const uint8_t* s = line.data();
        for (int32_t x = 0; x < w; ++x, s += 3)
            indexes[static_cast<size_t>(x)] = indexer.Index(s);
        if (l.Compression != BiRgb) {
            BMPEncodeRleRow(indexes.data(), w, l.Bits == 4, out.Pending);
        } else {
            const size_t at = out.Pending.size();
            out.Pending.resize(at + static_cast<size_t>(rawLength), 0);
            uint8_t* d = out.Pending.data() + at;
            if (l.Bits == 8) {
                std::memcpy(d, indexes.data(), indexes.size());
            } else {
                for (int32_t x = 0; x < w; ++x)
                    d[x >> 1] |= static_cast<uint8_t>((x & 1) ? indexes[x] : indexes[x] << 4);
            }
        }
        if (!out.FlushIfFull()) {
            FailWrite(progress, k, h);
            return;
        }
    }
    if (l.Compression != BiRgb) {
        // The end-of-bitmap code follows the last row's end-of-line code.
        out.Pending.push_back(0); // end of bitmap
        out.Pending.push_back(1);
    }
    if (!out.Flush())
        FailWrite(progress, h, h);
}

void AppendPalette(std::vector<uint8_t>& out, const std::vector<TIERGB>& palette, int entrySize)
{
    // Entries are written as B, G, R, with a zero fourth byte unless the core header's 3-byte
    // entries are used.
    for (const TIERGB& c : palette) {
        out.push_back(c.b);
        out.push_back(c.g);
        out.push_back(c.r);
        if (entrySize == 4)
            out.push_back(0);
    }
}

} // namespace

void BMPDropSilentAlpha(TIEBitmap& bitmap)
{
    if (!bitmap.HasAlphaPlane())
        return;
    TIEBitmap& alpha = bitmap.AlphaPlane();
    bool anyVisible = false, anyTransparent = false;
    {
        TAccessScope guard(alpha, 1);
        // The scan stops once both a non-zero and a non-255 value have been seen.
        for (int32_t y = 0; y < alpha.Height() && !(anyVisible && anyTransparent); ++y) {
            const uint8_t* a = alpha.RowPointer(y);
            for (int32_t x = 0; x < alpha.Width(); ++x) {
                anyVisible |= a[x] != 0;
                anyTransparent |= a[x] != 255;
            }
        }
    }
    // A plane that is 255 everywhere or 0 everywhere is dropped, so a fully transparent mask is
    // read as no alpha at all.
    if (!anyVisible || !anyTransparent)
        bitmap.DropAlphaPlane();
}

uint8_t BMPWidenSample(uint32_t v, int bits)
{
    // Repeating the bits is v * 255 / (2^bits - 1) rounded, except for a few 5- and 6-bit values
    // where it is one off; it is what other decoders give for 16-bit pixels.
    uint32_t out = 0;
    // The bits are repeated downward until all 8 are filled: 5-bit 31 gives 248 | 7 = 255, 5-bit 1
    // gives 8, and 6-bit 63 gives 252 | 3 = 255.
    for (int shift = 8 - bits; shift > -bits; shift -= bits)
        out |= shift >= 0 ? v << shift : v >> -shift;
    return static_cast<uint8_t>(out);
}

int32_t BMPPelsPerMeterToDpi(int32_t pelsPerMeter)
{
    return IEPelsPerMeterToDpi(pelsPerMeter);
}

int32_t BMPDpiToPelsPerMeter(int32_t dpi)
{
    return IEDpiToPelsPerMeter(dpi);
}

void BMPReadStream(TIEStream& stream, TIEBitmap& bitmap, int64_t dataSize, TIOParamsVals& params,
    TProgressRec& progress, bool paramsOnly, bool noFileHeader)
{
    // Offsets in the file, including the pixel offset and the data size, count from here.
    const int64_t start = stream.Position();
    TBmpHeader h;
    if (noFileHeader) {
        // Without a file header, the stream size (capped at 32 bits) stands in for the file size,
        // and the pixel offset stays 0.
        h.FileSize = static_cast<uint32_t>(std::min<int64_t>(stream.Size(), 0xFFFFFFFF));
    } else {
        uint8_t fh[FileHeaderSize];
        if (!stream.ReadExact(fh, FileHeaderSize)) {
            progress.Fail(TIEFailure::Truncated, "truncated: the file header ends early");
            return;
        }
        if (Le16(fh) != BmpType) {
            progress.Fail(TIEFailure::NotThisFormat, "not a BMP file: bad signature");
            return;
        }
        h.FileSize = Le32(fh + 2);
        h.PixelOffset = Le32(fh + 10);
    }
    // The caller's size wins when it is positive; otherwise the header's file size is used.
    if (dataSize <= 0 && h.FileSize != 0)
        dataSize = h.FileSize;

    if (!ReadInfoHeader(stream, h, params, progress))
        return;
    // Filled before the support check, so even an unsupported file reports its size and depth.
    FillParams(h, params);
    if (!Supported(h)) {
        FailUnsupported(h, progress);
        return;
    }
    // An empty image is acceptable for a parameters-only read but fails a full load.
    if (h.Width == 0 || h.Height == 0) {
        if (!paramsOnly) // nothing to load is a failed load
            progress.Fail(TIEFailure::Corrupt, "BMP: the image is empty (" + SizeText(h.Width, h.Height) + ")");
        return;
    }
    if (paramsOnly)
        return;

    // An offset of 0 continues straight after the palette.
    if (h.PixelOffset != 0 && stream.Seek(start + h.PixelOffset) < 0) {
        progress.Fail(TIEFailure::Truncated,
            "truncated: the pixel data at offset " + std::to_string(h.PixelOffset) + " is missing");
        return;
    }
    const int64_t here = stream.Position();
    const int64_t remaining = std::max<int64_t>(stream.Size() - here, 0);
    const bool rle = h.Compression == BiRle8 || h.Compression == BiRle4;
    int64_t dataBytes = remaining;
    // Only RLE data is limited to the declared size, so its reader stops at the end of the bitmap
    // data; raw rows read until the stream ends.
    if (rle && dataSize > 0 && start + dataSize > here)
        dataBytes = std::min(remaining, start + dataSize - here);

    std::array<TIERGB, 256> lut {}; // indexes past the palette read as black
    std::copy_n(params.ColorMap.begin(), std::min<size_t>(params.ColorMap.size(), lut.size()), lut.begin());
    // One bit per pixel stays one bit when the palette is black and white (in either order).
    const TIERGB black { 0, 0, 0 }, white { 255, 255, 255 };
    // Only a palette of pure black and pure white, in either order, keeps one bit per pixel.
    const bool bilevel
        = h.BitCount == 1 && ((lut[0] == black && lut[1] == white) || (lut[0] == white && lut[1] == black));
    const TIEPixelFormat format = bilevel ? TIEPixelFormat::Bw1 : TIEPixelFormat::Rgb24;
    const int bufferBits = bilevel ? 1 : 24;
    // Raw pixels can grow at most by the bit ratio: 4-bit data into 24-bit pixels gives (24 + 3) /
    // 4 = 6, and 24 or 32 bits give 1. RLE uses its larger fixed bound.
    const int64_t expansion = rle ? RleExpansion : (bufferBits + int(h.BitCount) - 1) / int(h.BitCount);
    if (!IEPlausibleSize(h.Width, h.Height, bufferBits, dataBytes, expansion)) {
        IEFailImplausibleSize(progress, h.Width, h.Height, bufferBits, dataBytes);
        return;
    }
    if (!bitmap.Allocate(static_cast<int32_t>(h.Width), static_cast<int32_t>(h.Height), format)) {
        progress.Fail(TIEFailure::OutOfMemory, "not enough memory for " + SizeText(h.Width, h.Height));
        return;
    }

    TAccessScope guard(bitmap, 2);
    TRowSink sink(bitmap, h.TopDown, progress);
    // The masks are checked here, after allocation; an unusable mask leaves the image with no
    // alpha plane.
    h.AlphaMask = UsableAlphaMask(h);
    std::optional<TAccessScope> alphaGuard;
    if (h.AlphaMask) {
        sink.Alpha = &bitmap.AlphaPlane();
        alphaGuard.emplace(*sink.Alpha, 2);
    }
    TDecodeEnd end;
    if (rle) {
        TIEBufferedReader src(stream, dataBytes);
        TRleDecoder decoder(sink, lut, h.Width, h.Compression == BiRle4);
        end = decoder.Run(src);
        // A truncated RLE stream stops without clearing, so the remaining rows are cleared and
        // counted here.
        if (end == TDecodeEnd::Truncated)
            sink.ClearRest();
    } else {
        end = DecodeRaw(stream, h, lut, bilevel, sink);
    }
    if (sink.Alpha) {
        // The plane's access scope is released before the scan, which opens its own scope on the
        // plane.
        alphaGuard.reset();
        BMPDropSilentAlpha(bitmap);
    }
    // Truncation is reported with the number of whole rows; an abort only sets the abort state.
    if (end == TDecodeEnd::Truncated)
        progress.Fail(TIEFailure::Truncated,
            "truncated: " + std::to_string(sink.WholeRows()) + " of " + std::to_string(h.Height) + " rows");
    else if (end == TDecodeEnd::Aborted)
        progress.Abort();
}

void BMPReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly)
{
    // A DIB without the file header (as the clipboard holds it) starts with its info header.
    BMPReadStream(stream, bitmap, 0, params, progress, paramsOnly, !BMPTryStream(stream));
}

bool BMPTryStream(TIEStream& stream)
{
    TIEStreamPositionGuard guard(stream);
    // More than the 14-byte header must remain, and the guard restores the stream position
    // whatever the result.
    if (stream.Remaining() <= FileHeaderSize)
        return false;
    uint8_t b[2];
    return stream.ReadExact(b, 2) && Le16(b) == BmpType;
}

void BMPEncodeRleRow(const uint8_t* indexes, int64_t count, bool rle4, std::vector<uint8_t>& out)
{
    auto put = [&out](int v) { out.push_back(static_cast<uint8_t>(v)); };
    // Pixels [from, to) that are not part of a run: runs of one or two, or a padded literal.
    auto flush = [&](int64_t from, int64_t to) {
        while (from < to) {
            const int64_t n = std::min<int64_t>(to - from, 255);
            const uint8_t* p = indexes + from;
            if (n == 1) {
                put(1);
                put(rle4 ? p[0] << 4 : p[0]);
            } else if (n == 2 && rle4) {
                put(2);
                put((p[0] << 4) | (p[1] & 15));
            } else if (n == 2) {
                put(1);
                put(p[0]);
                put(1);
                put(p[1]);
            } else {
                put(0);
                put(static_cast<int>(n));
                int64_t bytes = 0;
                if (rle4) {
                    for (int64_t i = 0; i < n; i += 2, ++bytes)
                        put((p[i] << 4) | (i + 1 < n ? p[i + 1] & 15 : 0));
                } else {
                    out.insert(out.end(), p, p + n);
                    bytes = n;
                }
                // Literals are padded to an even number of bytes, which the reader skips.
                if (bytes & 1)
                    put(0);
            }
            from += n;
        }
    };

    int64_t p = 0, pending = 0;
    while (p < count) {
        // A pending span longer than 255 pixels is flushed before the scan continues.
        if (p - pending > 255) {
            flush(pending, p);
            pending = p;
        }
        if (p + 1 < count && indexes[p] == indexes[p + 1]) {
            flush(pending, p);
            int64_t end = p + 1;
            while (end < count && end - p < 255 && indexes[end] == indexes[p])
                ++end;
            put(static_cast<int>(end - p));
            // RLE4 repeats the index in both nibbles: index 5 becomes 0x55. Traced for 8 bits, the
            // indexes 1 2 3 3 3 4 give 01 01 01 02 03 03 01 04 00 00.
            put(rle4 ? (indexes[p] & 15) * 17 : indexes[p]);
            p = pending = end;
        } else {
            ++p;
        }
    }
    flush(pending, count);
    // Every row, the last one included, ends with the end-of-line code.
    put(0);
    put(0);
}

void BMPWriteStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress)
{
    bool localAbort = false;
    // When the progress record has no abort flag, a local one is used, so the flag can always be
    // set.
    bool& abortFlag = progress.Aborting ? *progress.Aborting : localAbort;
    const int32_t width = bitmap.Width(), height = bitmap.Height();
    if (width <= 0 || height <= 0 || bitmap.PixelFormat() == TIEPixelFormat::Empty) {
        abortFlag = true;
        progress.Fail(TIEFailure::WriteFailed, "BMP: nothing to write: the image is empty");
        return;
    }

    TWriteLayout l;
    // Depths 1 and 4 are kept as asked. Otherwise one sample gives 8 bits and anything else gives
    // 24, so the 5 bits reported for a 16-bit read are written as 24.
    if (params.BitsPerSample == 1 || params.BitsPerSample == 4)
        l.Bits = params.BitsPerSample;
    else
        l.Bits = params.SamplesPerPixel == 1 ? 8 : 24;
    l.Core = params.BmpHeaderKind == 2;
    // Kind 2 writes the core header and kind 3 the 64-byte header; every other kind, including 0,
    // writes the 40-byte header.
    l.HeaderSize = l.Core ? CoreHeaderSize : params.BmpHeaderKind == 3 ? Os2HeaderSize : InfoHeaderSize;
    // RLE is written only with a non-core header and 4 or 8 bits; in every other case the flag is
    // ignored.
    if (!l.Core && params.BmpRle && (l.Bits == 8 || l.Bits == 4))
        l.Compression = l.Bits == 8 ? BiRle8 : BiRle4;
    l.PaletteCount = l.Bits <= 8 ? int64_t(1) << l.Bits : 0;
    l.PaletteEntrySize = l.Core ? 3 : 4;
    // For example, 8 bits under the 40-byte header gives 14 + 40 + 256 × 4 = 1078.
    l.PixelOffset = FileHeaderSize + l.HeaderSize + l.PaletteCount * l.PaletteEntrySize;

    // The size fields are 32 bits (16 for the core header's width and height).
    const int64_t rawBytes = IEImageBytes(width, height, l.Bits);
    // The raw size is checked before writing; RLE output can only be measured afterwards, which is
    // done below.
    if ((l.Core && (width > 0xFFFF || height > 0xFFFF)) || rawBytes < 0
        || (l.Compression == BiRgb && l.PixelOffset + rawBytes > 0xFFFFFFFF)) {
        abortFlag = true;
        progress.Fail(TIEFailure::TooLarge, "image too large for a BMP file (" + SizeText(width, height) + ")");
        return;
    }

    // Choose the pixels and the palette before anything is written.
    std::unique_ptr<TIEBitmap> rgbHolder, bwHolder;
    TIEBitmap* source = nullptr;
    std::vector<TIERGB> palette;
    std::unique_ptr<TIEQuantizer> quantizer;
    if (l.Bits == 24) {
        source = &IERgbView(bitmap, rgbHolder);
    } else if (l.Bits == 1) {
        source = &IEBwView(bitmap, rgbHolder, bwHolder, palette);
    } else {
        source = &IERgbView(bitmap, rgbHolder);
        quantizer = IEChoosePalette(*source, static_cast<int>(l.PaletteCount), palette);
    }
    if (source->Width() != width || source->Height() != height
        || (l.Bits == 1 && source->PixelFormat() != TIEPixelFormat::Bw1)
        || (l.Bits != 1 && source->PixelFormat() != TIEPixelFormat::Rgb24)) {
        abortFlag = true; // a conversion did not deliver what the writer needs
        progress.Fail(
            TIEFailure::OutOfMemory, "not enough memory to convert " + SizeText(width, height) + " for writing");
        return;
    }
    // The chosen palette is stored back in the parameters.
    if (!palette.empty())
        params.ColorMap = palette;

    const int64_t start = stream.Position();
    // The headers are written first with zero sizes and rewritten once the real sizes are known.
    std::vector<uint8_t> head = BuildHeaders(l, bitmap, params, 0, 0);
    AppendPalette(head, palette, l.PaletteEntrySize);
    if (!SafeWrite(stream, abortFlag, head.data(), static_cast<int64_t>(head.size()))) {
        progress.Fail(TIEFailure::WriteFailed, "BMP: write failed in the header");
        return;
    }

    progress.SetRows(height);
    TIEBufferedWriter out(stream, abortFlag);
    if (l.Bits == 1) // the bits past the width cleared
        WriteRawRows(*source, out, progress, [width](uint8_t* d, const uint8_t* s) { IECopyBwRow(d, s, width); });
    else if (l.Bits == 24)
        WriteRawRows(*source, out, progress,
            [width](uint8_t* d, const uint8_t* s) { std::memcpy(d, s, static_cast<size_t>(int64_t(width) * 3)); });
    else
        WriteIndexedRows(*source, *quantizer, l, out, progress);
    // After an abort or a write failure, the zero-size headers are left as they are.
    if (abortFlag || progress.Aborted())
        return;

    const int64_t end = stream.Position();
    const int64_t fileSize = end - start;
    if (fileSize > 0xFFFFFFFF) {
        abortFlag = true;
        progress.Fail(TIEFailure::TooLarge, "BMP: the file would pass 4 GiB (" + std::to_string(fileSize) + " bytes)");
        return;
    }
    // out.Written counts the pixel bytes only and becomes the image size field.
    head = BuildHeaders(l, bitmap, params, fileSize, out.Written);
    // Seeks back to write the real sizes, then returns to the end so the stream is left after the
    // data.
    if (stream.Seek(start) < 0 || !SafeWrite(stream, abortFlag, head.data(), static_cast<int64_t>(head.size()))
        || stream.Seek(end) < 0) {
        abortFlag = true;
        progress.Fail(TIEFailure::WriteFailed, "BMP: write failed when completing the header");
    }
}

namespace {

void PrepareBmp(const TFormatValues& v, TColorMode mode, TImageProc& proc, TIOParamsVals& p)
{
    // Format choice 1 selects the 64-byte OS/2 header; any other choice selects the 40-byte
    // header.
    p.BmpHeaderKind = v.Get("Format") == 1 ? 3 : 1;
    p.BmpRle = false;
    if (v.Get("Encode") == 1) {
        p.BmpRle = true;
        // Grayscale fits in 256 colours, so the Convert dialog does not warn about it: keep it gray.
        if (mode == TColorMode::Gray)
            proc.ConvertToGray();
        // RLE needs 8-bit indexes, so the image is reduced to 256 colours with ordered dithering.
        proc.ConvertTo(256, BwOrdered);
        p.BitsPerSample = 8;
        p.SamplesPerPixel = 1;
    } else {
        ReduceColorsAndSamples(mode, proc, p);
    }
}

std::string RleQuestion(const char* section, const TFormatValues& v, TColorMode mode)
{
    // An empty string means no question is asked: it applies only to RLE in modes other than gray.
    if (mode == TColorMode::Gray || v.Get("Encode") != 1)
        return {};
    return std::string("You have selected ") + section
        + " saved with RLE compression. All images will be converted to 256 colors as this is the max colors that "
          "can be used with RLE compression, do you want to continue?";
}
std::string BmpQuestion(const TFormatValues& v, TColorMode mode)
{
    return RleQuestion("BMP", v, mode);
}
std::string DibQuestion(const TFormatValues& v, TColorMode mode)
{
    return RleQuestion("DIB", v, mode);
}

TIEOutputFormat BmpOutput(int index, const char* caption, const char* extension, const char* section, int dialogMode,
    TOutputQuestion question)
{
    using enum TColorMode;
    TIEOutputFormat o;
    o.Index = index;
    o.Caption = caption;
    o.Extension = extension;
    o.Writer = ioBMP;
    o.Section = section;
    o.Keys = { ChoiceKey("Format", { "W", "O" }, 0), NumberKey("Encode", 0, 1, 0) };
    o.Colors = { BlackWhite, Colors16, Colors256, Gray, TrueColor };
    o.Prepare = PrepareBmp;
    o.Question = question;
    o.OptionsEntry = "Invoke_BMPOptionsDialog";
    o.OptionsMode = dialogMode;
    o.HelpPage = "BMP_DIB_Save_Options";
    return o;
}

void PrepareRle(const TFormatValues&, TColorMode mode, TImageProc& proc, TIOParamsVals& p)
{
    // 16 colours give 4-bit RLE4 and 256 colours give 8-bit RLE8, always under the 40-byte header.
    if (mode == TColorMode::Colors16) {
        proc.ConvertTo(16, BwOrdered);
        p.BitsPerSample = 4;
    } else if (mode == TColorMode::Colors256) {
        proc.ConvertTo(256, BwOrdered);
        p.BitsPerSample = 8;
    }
    p.SamplesPerPixel = 1;
    p.BmpHeaderKind = 1;
    p.BmpRle = true;
}

TIEOutputFormat RleOutput()
{
    TIEOutputFormat o;
    o.Index = 23;
    o.Caption = "Windows RLE (RLE)";
    o.Extension = "rle";
    o.Writer = ioBMP;
    o.Colors = { TColorMode::Colors16, TColorMode::Colors256 };
    o.Preselected = TColorMode::Colors256;
    o.Prepare = PrepareRle;
    return o;
}

} // namespace

TIEFileFormatInfo BmpFormat()
{
    // Detection: a file header says "BM"; a bare info header (a DIB) is the last thing tried.
    TIEFileFormatInfo f;
    f.FileType = ioBMP;
    f.FullName = "Windows Bitmap";
    f.Extensions = "BMP;DIB;RLE";
    f.DialogPage = 32;
    f.ReadFunction = BMPReadFunction;
    f.WriteFunction = BMPWriteStream;
    f.HasWriter = true;
    f.ContentTests = { { DetectRank::Signature + 4, BmpSignatureTest }, { DetectRank::Structure + 7, TryDIB } };
    f.Outputs = { BmpOutput(20, "Windows or OS/2 Bitmap (BMP)", "bmp", "BMP", 1, BmpQuestion),
        BmpOutput(21, "Windows or OS/2 DIB (DIB)", "dib", "DIB", 2, DibQuestion), RleOutput() };
    // Summarises the two writer choices, for example "header kind 1, RLE no".
    f.DescribeParams = [](const TIOParamsVals& p) {
        return "header kind " + std::to_string(int(p.BmpHeaderKind)) + ", RLE " + (p.BmpRle ? "yes" : "no");
    };
    return f;
}

} // namespace pixmill
