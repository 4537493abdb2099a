#include "giffilter.h"

#include "imaging/codecs/giflzw.h"
#include "imaging/core/bytes.h"
#include "imaging/core/detect.h"
#include "imaging/core/formatinfo.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/ielimits.h"
#include "imaging/core/iequantizer.h"
#include "imaging/core/iestream.h"
#include "imaging/core/imageiobase.h"
#include "imaging/core/ioparams.h"
#include "imaging/core/procrows.h"
#include "imaging/proc/compose.h"
#include "imaging/proc/imageproc.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pixmill {
namespace {

constexpr uint8_t ExtensionIntroducer = 0x21; // "!"
constexpr uint8_t ImageSeparator = 0x2C; // ","
constexpr uint8_t Trailer = 0x3B; // ";"
constexpr uint8_t GraphicControlLabel = 0xF9;
constexpr uint8_t CommentLabel = 0xFE;

constexpr uint8_t TableFlag = 0x80; // global or local color table present
constexpr uint8_t InterlaceFlag = 0x40;

// One LZW code of 12 bits can stand for a string of up to 4096 indexes.
constexpr int64_t LzwExpansion = 4096 * 8 / 12;

const TIERGB Black { 0, 0, 0 };
const TIERGB White { 255, 255, 255 };

// Progress is reported in whole percent at fixed steps; false when the load or save is to stop.
bool Step(TProgressRec& progress, int percent)
{
    progress.per1 = 1;
    progress.Report(percent);
    return !progress.Aborted();
}

// ---------------------------------------------------------------------------------------------
// Reader

struct TGifScreen {
    // From the header and logical screen descriptor.
    char Signature[6] = {};
    uint16_t Width = 0, Height = 0; // pixels
    uint8_t Flags = 0; // table flag, color resolution, sort flag, table size
    uint8_t BackgroundIndex = 0;
    uint8_t AspectRatio = 0; // raw byte
    // From the global color table.
    std::vector<TIERGB> GlobalTable; // blue-green-red
};

struct TGifControl {
    uint8_t Flags = 0; // disposal in bits 2-4, transparency in bit 0
    uint16_t DelayTime = 0; // hundredths of a second
    uint8_t TransparentIndex = 0;
};

struct TGifImageDescriptor {
    uint16_t Left = 0, Top = 0, Width = 0, Height = 0; // pixels
    uint8_t Flags = 0; // table flag, interlace flag, sort flag, table size
    std::vector<TIERGB> LocalTable; // blue-green-red
};

bool ReadByte(TIEStream& stream, uint8_t& b)
{
    return stream.Read(&b, 1) == 1;
}

// Reads 2^(size + 1) red-green-blue entries into blue-green-red.
bool ReadColorTable(TIEStream& stream, int sizeField, std::vector<TIERGB>& table)
{
    const int count = 2 << (sizeField & 7);
    uint8_t rgb[256 * 3];
    if (!stream.ReadExact(rgb, count * 3))
        return false;
    table.resize(size_t(count));
    for (int i = 0; i < count; ++i)
        table[size_t(i)] = TIERGB { rgb[3 * i + 2], rgb[3 * i + 1], rgb[3 * i] };
    return true;
}

// Skips data sub-blocks up to their terminator; false when the stream ended first.
bool SkipSubBlocks(TIEStream& stream)
{
    for (;;) {
        uint8_t len = 0;
        if (!ReadByte(stream, len))
            return false;
        if (len == 0)
            return true;
        if (stream.Seek(stream.Position() + len) < 0)
            return false;
    }
}

void ReadComments(TIEStream& stream, std::vector<std::string>& comments)
{
    for (;;) {
        uint8_t block[256];
        if (!ReadByte(stream, block[0]) || block[0] == 0)
            return;
        const int64_t got = stream.Read(block + 1, block[0]);
        const auto* text = reinterpret_cast<const char*>(block + 1);
        const size_t len = strnlen(text, size_t(got)); // a comment ends at its first zero byte
        if (len > 0)
            comments.emplace_back(text, len);
        if (got < block[0])
            return;
    }
}

void ReadControlExtension(TIEStream& stream, TGifControl& control)
{
    uint8_t block[256] = {};
    if (!ReadByte(stream, block[0]))
        return;
    const int64_t got = stream.Read(block + 1, block[0]);
    if (got >= 4) {
        control.Flags = block[1];
        control.DelayTime = Le16(block + 2);
        control.TransparentIndex = block[4];
    }
    if (got == block[0])
        SkipSubBlocks(stream); // normally just the terminator
}

// Copies the frame's table-based image data (code size byte, sub-blocks, terminator) out of the
// stream; complete is false when the stream ends before the terminator.
std::vector<uint8_t> CopyImageData(TIEStream& stream, bool& complete)
{
    std::vector<uint8_t> data;
    complete = false;
    uint8_t block[256];
    if (!ReadByte(stream, block[0]))
        return data;
    data.push_back(block[0]);
    for (;;) {
        if (!ReadByte(stream, block[0]))
            return data;
        const int64_t got = block[0] ? stream.Read(block + 1, block[0]) : 0;
        data.insert(data.end(), block, block + 1 + got);
        if (block[0] == 0) {
            complete = true;
            return data;
        }
        if (got < block[0])
            return data;
    }
}

// A stand-in palette for frames that come with no color table: a gray ramp.
std::vector<TIERGB> GrayRamp(int bits)
{
    const int count = 1 << bits;
    std::vector<TIERGB> t(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto g = static_cast<uint8_t>(count > 1 ? i * 255 / (count - 1) : 0);
        t[size_t(i)] = TIERGB { g, g, g };
    }
    return t;
}

// Moves decoded indexes into the image buffer (and the alpha plane for transparent frames).
bool StoreFrame(TIEBitmap& bitmap, const std::vector<uint8_t>& indexes, int width, int height,
    const std::vector<TIERGB>& table, bool blackWhite, bool transparent, uint8_t transparentIndex)
{
    if (!bitmap.Allocate(width, height, blackWhite ? TIEPixelFormat::Bw1 : TIEPixelFormat::Rgb24))
        return false;
    // Indexes beyond the table show black.
    std::array<TIERGB, 256> lut {};
    std::copy_n(table.begin(), std::min<size_t>(table.size(), lut.size()), lut.begin());
    {
        TAccessScope writeRows(bitmap, procrows::WriteRows);
        std::vector<uint8_t> bits(blackWhite ? size_t(bitmap.RowLength()) : 0);
        for (int y = 0; y < height; ++y) {
            const uint8_t* src = indexes.data() + size_t(y) * size_t(width);
            uint8_t* dst = bitmap.RowPointer(y);
            if (blackWhite) {
                std::fill(bits.begin(), bits.end(), uint8_t(0));
                for (int x = 0; x < width; ++x)
                    if (src[x] == 1)
                        bits[size_t(x) >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
                std::memcpy(dst, bits.data(), bits.size());
            } else {
                auto* rgb = reinterpret_cast<TIERGB*>(dst);
                for (int x = 0; x < width; ++x)
                    rgb[x] = lut[src[x]];
            }
        }
    }
    if (transparent) {
        TIEBitmap& alpha = bitmap.AlphaPlane();
        if (alpha.Width() != width || alpha.Height() != height)
            return false;
        TAccessScope writeRows(alpha, procrows::WriteRows);
        for (int y = 0; y < height; ++y) {
            const uint8_t* src = indexes.data() + size_t(y) * size_t(width);
            uint8_t* dst = alpha.RowPointer(y);
            for (int x = 0; x < width; ++x)
                dst[x] = src[x] == transparentIndex ? 0 : 255;
        }
    }
    return true;
}

std::string SizeText(int64_t width, int64_t height)
{
    return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

// Why the LZW decoder refused a frame's data; report is null for a decoder other than ours.
void FailLzw(const TProgressRec& progress, const TGifLzwReport* report, int height)
{
    if (!report) {
        progress.Fail(TIEFailure::Corrupt, "corrupt LZW data");
    } else if (!report->BadCode) {
        if (report->CodeSize < 0)
            progress.Fail(TIEFailure::Truncated, "truncated: the image data is missing");
        else
            progress.Fail(TIEFailure::Corrupt,
                "GIF: LZW code size " + std::to_string(report->CodeSize) + " is not valid"
                    + (report->CodeSize > 11 ? ": its codes would be wider than 12 bits" : ""));
    } else {
        progress.Fail(TIEFailure::Corrupt, "corrupt LZW data in row " + std::to_string(std::min(report->Row, height - 1)));
    }
}

// The selected frame: parameters, then (unless paramsOnly) its pixels. False when the load fails;
// every failure but a stop asked for by the caller has said why.
bool LoadFrame(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
    const TGifScreen& screen, const TGifImageDescriptor& image, const TGifControl& control)
{
    if (!Step(progress, 30))
        return false;
    const bool hasLocal = (image.Flags & TableFlag) != 0;
    const bool hasGlobal = !screen.GlobalTable.empty();
    std::vector<TIERGB> table;
    int bits = 8;
    if (hasLocal) {
        table = image.LocalTable;
        bits = (image.Flags & 7) + 1;
    } else if (hasGlobal) {
        table = screen.GlobalTable;
        bits = (screen.Flags & 7) + 1;
    } else {
        table = GrayRamp(bits);
    }
    params.GifTransparentColor = control.TransparentIndex < table.size() ? table[control.TransparentIndex] : Black;
    params.GifXPos = image.Left;
    params.GifYPos = image.Top;
    params.Width = image.Width;
    params.Height = image.Height;
    params.GifDelayTime = control.DelayTime;
    params.GifTransparent = (control.Flags & 1) != 0;
    params.GifInterlaced = (image.Flags & InterlaceFlag) != 0;
    params.GifDisposal = (control.Flags & 0x1C) >> 2;
    params.ColorMap = table;
    params.BitsPerSample = bits;

    if (paramsOnly) {
        uint8_t codeSize = 0;
        if (ReadByte(stream, codeSize) && SkipSubBlocks(stream))
            return true;
        progress.Fail(TIEFailure::Truncated, "truncated: the image data ends early");
        return false;
    }

    const int width = image.Width, height = image.Height;
    if (width <= 0 || height <= 0) {
        progress.Fail(TIEFailure::Corrupt, "GIF: the frame is empty (" + SizeText(width, height) + ")");
        return false;
    }
    if (!IEPlausibleSize(width, height, 24, stream.Remaining(), 3 * LzwExpansion)) {
        IEFailImplausibleSize(progress, width, height, 24, stream.Remaining());
        return false;
    }
    bool complete = false;
    std::vector<uint8_t> data = CopyImageData(stream, complete);
    std::vector<uint8_t> indexes(size_t(width) * size_t(height), 0);
    TIEMemoryStream lzw(data.data(), int64_t(data.size()));
    // Our own decoder also says how far it got.
    const bool ours = !params.GifLzwDecoder || params.GifLzwDecoder == static_cast<TGifLzwDecodeFn>(GifLzwDecode);
    TGifLzwReport report;
    // Data that stops before the last pixel is a frame cut short, even with its blocks intact.
    const bool filled = ours
        ? GifLzwDecodeReporting(lzw, height, width, params.GifInterlaced, indexes.data(), &report)
        : params.GifLzwDecoder(lzw, height, width, params.GifInterlaced, indexes.data());
    if (lzw.Position() == 0) { // the decoder rejected the data
        FailLzw(progress, ours ? &report : nullptr, height);
        return false;
    }
    if (!Step(progress, 70))
        return false;

    const bool blackWhite = bits == 1 && table.size() == 2 && table[0] == Black && table[1] == White;
    if (!StoreFrame(bitmap, indexes, width, height, table, blackWhite, params.GifTransparent, control.TransparentIndex)) {
        progress.Fail(TIEFailure::OutOfMemory, "not enough memory for " + SizeText(width, height));
        return false;
    }
    // A frame cut short keeps the rows it has, but the load reports the missing data.
    if (!filled)
        progress.Fail(TIEFailure::Truncated,
            ours ? "truncated: " + std::to_string(report.RowsDone) + " of " + std::to_string(height) + " rows"
                 : std::string("truncated: the image data ends before the last pixel"));
    else if (!complete)
        progress.Fail(TIEFailure::Truncated, "truncated: the image data ends before its terminator");
    return complete && filled;
}

// ---------------------------------------------------------------------------------------------
// Writer

// Hands the encoder's writes to SafeWrite, so that a short write sets the abort flag.
class TSafeWriteStream final : public TIEStream {
public:
    TSafeWriteStream(TIEStream& inner, bool& abortFlag)
        : Inner(inner)
        , Abort(abortFlag)
    {
    }
    int64_t Read(void* buffer, int64_t count) override { return Inner.Read(buffer, count); }
    int64_t Write(const void* buffer, int64_t count) override
    {
        return !Abort && SafeWrite(Inner, Abort, buffer, count) ? count : 0;
    }
    int64_t Seek(int64_t position) override { return Inner.Seek(position); }
    int64_t Position() const override { return Inner.Position(); }
    int64_t Size() override { return Inner.Size(); }

private:
    TIEStream& Inner;
    bool& Abort;
};

// The table entry nearest to c: smallest sum of channel differences, the first one on ties.
int NearestEntry(const TIERGB* table, int count, TIERGB c)
{
    int best = 0, bestDistance = 1 << 30;
    for (int i = 0; i < count; ++i) {
        const int d = std::abs(table[i].r - c.r) + std::abs(table[i].g - c.g) + std::abs(table[i].b - c.b);
        if (d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    return best;
}

struct TGifIndexedImage {
    int Bits = 8;
    std::array<TIERGB, 256> Table {}; // blue-green-red
    std::vector<uint8_t> Indexes; // width x height
    int BackgroundIndex = 0;
    int TransparentIndex = 0;
};

// Alpha row y of the source when the image shows transparency, else nothing.
const uint8_t* AlphaRow(TIEBitmap& source, bool transparent, int y, std::vector<uint8_t>& scratch)
{
    if (!transparent)
        return nullptr;
    std::memcpy(scratch.data(), source.AlphaPlane().RowPointer(y), scratch.size());
    return scratch.data();
}

// One bit per pixel: black and white, or the two colors of a two-color image, darker first.
// With transparent pixels the table grows to four entries and the last one marks them, as a
// one-bit table has no spare entry.
void IndexTwoColors(TIEBitmap& source, bool transparent, TIOParamsVals& params, TGifIndexedImage& out)
{
    const int w = source.Width(), h = source.Height();
    TIEBitmap* work = &source;
    std::unique_ptr<TIEBitmap> copy;
    std::optional<TTwoColorResult> two;
    out.Table[0] = Black;
    out.Table[1] = White;
    if (source.PixelFormat() != TIEPixelFormat::Bw1) {
        two = TwoColorToBW(source);
        if (two && two->Bitmap) {
            work = two->Bitmap.get();
            out.Table[0] = two->Color0;
            out.Table[1] = two->Color1;
        } else {
            copy = std::make_unique<TIEBitmap>();
            copy->AssignFrom(source);
            copy->SetPixelFormat(TIEPixelFormat::Bw1);
            work = copy.get();
        }
    }
    out.Bits = transparent ? 2 : 1;
    const int reserved = (1 << out.Bits) - 1;
    std::vector<uint8_t> alphaScratch(static_cast<size_t>(w));
    {
        TAccessScope readRows(*work, procrows::ReadRows);
        for (int y = 0; y < h; ++y) {
            const uint8_t* a = AlphaRow(source, transparent, y, alphaScratch);
            const uint8_t* row = work->RowPointer(y);
            uint8_t* dst = out.Indexes.data() + size_t(y) * size_t(w);
            for (int x = 0; x < w; ++x)
                dst[x] = a && a[x] < OpaqueAlpha ? uint8_t(reserved) : uint8_t((row[x >> 3] >> (7 - (x & 7))) & 1);
        }
    }
    out.BackgroundIndex = NearestEntry(out.Table.data(), 2, params.GifBackground);
    if (transparent) {
        out.Table[2] = out.Table[0];
        out.Table[size_t(reserved)] = params.GifTransparentColor;
        out.TransparentIndex = reserved;
    } else {
        out.TransparentIndex = NearestEntry(out.Table.data(), 2, params.GifTransparentColor);
    }
}

// Up to 2^bits colors chosen by the quantizer; with transparent pixels the last entry is kept for
// them, and the palette is chosen from the visible pixels only.
void IndexColors(TIEBitmap& source, bool transparent, int bits, TIOParamsVals& params, TGifIndexedImage& out)
{
    const int w = source.Width(), h = source.Height();
    TIEBitmap* work = &source;
    std::unique_ptr<TIEBitmap> copy;
    if (source.PixelFormat() != TIEPixelFormat::Rgb24) {
        copy = std::make_unique<TIEBitmap>();
        copy->AssignFrom(source);
        copy->SetPixelFormat(TIEPixelFormat::Rgb24);
        work = copy.get();
    }
    out.Bits = bits;
    const int reserved = (1 << bits) - 1;
    const int colors = transparent ? reserved : 1 << bits;
    std::unique_ptr<TIEBitmap> visible
        = transparent ? VisibleColorsOnly(*work, work->AlphaPlane(), OpaqueAlpha) : nullptr;
    TIEQuantizer quantizer(visible ? *visible : *work, out.Table.data(), colors);
    visible.reset();
    auto lookup = [&](TIERGB c) {
        const int i = quantizer.ColorIndex(c);
        return i >= 0 && i < colors ? i : -1;
    };
    std::vector<uint8_t> alphaScratch(static_cast<size_t>(w));
    {
        TAccessScope readRows(*work, procrows::ReadRows);
        for (int y = 0; y < h; ++y) {
            const uint8_t* a = AlphaRow(source, transparent, y, alphaScratch);
            const auto* row = reinterpret_cast<const TIERGB*>(work->RowPointer(y));
            uint8_t* dst = out.Indexes.data() + size_t(y) * size_t(w);
            TIERGB last = row[0];
            int lastIndex = std::max(lookup(last), 0);
            for (int x = 0; x < w; ++x) {
                if (a && a[x] < OpaqueAlpha) {
                    dst[x] = uint8_t(reserved);
                    continue;
                }
                if (!(row[x] == last)) { // photographs and drawings repeat neighbouring colors
                    last = row[x];
                    lastIndex = std::max(lookup(last), 0);
                }
                dst[x] = uint8_t(lastIndex);
            }
        }
    }
    // A color the palette does not hold: the nearest entry (or, for the transparent color, an
    // unused entry, so that no pixel turns transparent by accident).
    const int entries = std::clamp(quantizer.PaletteEntries(), 1, colors);
    auto indexOf = [&](TIERGB c, bool preferUnused) {
        const int i = lookup(c);
        if (i >= 0)
            return i;
        if (preferUnused && entries < colors)
            return entries;
        return NearestEntry(out.Table.data(), entries, c);
    };
    out.BackgroundIndex = indexOf(params.GifBackground, false);
    if (transparent) {
        out.Table[size_t(reserved)] = params.GifTransparentColor;
        out.TransparentIndex = reserved;
    } else {
        out.TransparentIndex = indexOf(params.GifTransparentColor, true);
    }
}

std::string VersionText(const std::string& version)
{
    if (version.size() >= 6 && version.compare(0, 3, "GIF") == 0)
        return version.substr(0, 6);
    return "GIF89a"; // nothing usable given: the version every reader knows
}

} // namespace

// ---------------------------------------------------------------------------------------------

void GIFReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly)
{
    if (!Step(progress, 0))
        return;
    TGifScreen screen;
    uint8_t header[13];
    if (!stream.ReadExact(header, sizeof header)) {
        progress.Fail(TIEFailure::Truncated, "truncated: the header ends early");
        return;
    }
    if (std::memcmp(header, "GIF", 3) != 0) {
        progress.Fail(TIEFailure::NotThisFormat, "not a GIF file: bad signature");
        return;
    }
    std::memcpy(screen.Signature, header, 6);
    screen.Width = Le16(header + 6);
    screen.Height = Le16(header + 8);
    screen.Flags = header[10];
    screen.BackgroundIndex = header[11];
    screen.AspectRatio = header[12];
    params.GifVersion.assign(screen.Signature, 6);
    params.GifScreenWidth = screen.Width;
    params.GifScreenHeight = screen.Height;
    params.GifAspectRatio = screen.AspectRatio;
    params.SetDpiX(TImageIOBase::DefaultDpiX);
    params.SetDpiY(TImageIOBase::DefaultDpiY);
    params.SamplesPerPixel = 1;
    if (screen.Flags & TableFlag) {
        if (!ReadColorTable(stream, screen.Flags, screen.GlobalTable)) {
            progress.Fail(TIEFailure::Truncated, "truncated: the global colour table ends early");
            return;
        }
        if (screen.BackgroundIndex < screen.GlobalTable.size())
            params.GifBackground = screen.GlobalTable[screen.BackgroundIndex];
    }
    if (stream.Position() >= stream.Size())
        progress.Fail(TIEFailure::Truncated, "truncated: nothing follows the header");

    TGifControl pending; // control values of the selected frame only
    int frame = 0;
    bool loaded = false;
    while (!progress.Aborted()) {
        uint8_t b = Trailer; // the end of the stream ends the file
        ReadByte(stream, b);
        if (b == Trailer)
            break;
        if (b == ExtensionIntroducer) {
            uint8_t label = 0;
            if (!ReadByte(stream, label))
                break;
            if (label == GraphicControlLabel && frame == params.GifImageIndex)
                ReadControlExtension(stream, pending);
            else if (label == CommentLabel)
                ReadComments(stream, params.GifComments);
            else
                SkipSubBlocks(stream);
        } else if (b == ImageSeparator) {
            uint8_t d[9];
            TGifImageDescriptor image;
            const bool selected = frame == params.GifImageIndex;
            bool intact = stream.ReadExact(d, sizeof d);
            if (intact) {
                image.Left = Le16(d);
                image.Top = Le16(d + 2);
                image.Width = Le16(d + 4);
                image.Height = Le16(d + 6);
                image.Flags = d[8];
                if (image.Flags & TableFlag)
                    intact = ReadColorTable(stream, image.Flags, image.LocalTable);
            }
            if (!intact) {
                // A cut file: only an error when the frame asked for is among what is missing.
                if (!loaded)
                    progress.Fail(TIEFailure::Truncated,
                        "truncated: the descriptor of frame " + std::to_string(frame) + " ends early");
                break;
            }
            if (selected) {
                if (!LoadFrame(stream, bitmap, params, progress, paramsOnly, screen, image, pending)) {
                    progress.Abort();
                    break;
                }
                loaded = true;
            } else {
                uint8_t codeSize = 0;
                if (ReadByte(stream, codeSize))
                    SkipSubBlocks(stream);
            }
            ++frame;
        }
        // Any other byte between blocks is skipped; some writers pad with zeros.
    }
    params.GifImageCount = frame;
    // A load that found no frame to decode must not pass for a successful one.
    if (!paramsOnly && !loaded) {
        if (progress.Aborted())
            progress.Abort();
        else if (frame == 0)
            progress.Fail(TIEFailure::Corrupt, "GIF: the file holds no image");
        else
            progress.Fail(TIEFailure::Corrupt,
                "GIF: no frame " + std::to_string(params.GifImageIndex) + " (the file has " + std::to_string(frame)
                    + ")");
    }
    if (!progress.Aborted())
        Step(progress, 100);
}

void GIFWriteStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress)
{
    bool localAbort = false;
    bool& abortFlag = progress.Aborting ? *progress.Aborting : localAbort;
    if (!Step(progress, 0))
        return;
    const int w = bitmap.Width(), h = bitmap.Height();
    // The format holds 16-bit sizes.
    if (w <= 0 || h <= 0 || w > 0xFFFF || h > 0xFFFF || bitmap.PixelFormat() == TIEPixelFormat::Empty) {
        if (w > 0xFFFF || h > 0xFFFF)
            progress.Fail(TIEFailure::TooLarge, "image too large for a GIF file (" + SizeText(w, h) + ")");
        else
            progress.Fail(TIEFailure::WriteFailed, "GIF: nothing to write: the image is empty");
        return;
    }

    TGifIndexedImage image;
    image.Indexes.resize(size_t(w) * size_t(h));
    const int bits = std::clamp(params.BitsPerSample, 1, 8);
    // An alpha plane that hides no pixel (every PNG and GIF load has one) takes no table entry.
    const bool transparent = HasTransparency(bitmap, OpaqueAlpha);
    if (bits == 1)
        IndexTwoColors(bitmap, transparent, params, image);
    else
        IndexColors(bitmap, transparent, bits, params, image);
    if (transparent)
        params.GifTransparent = true;
    if (!Step(progress, 30))
        return;

    // The frame is placed where the parameters say, on a screen large enough to show it.
    int left = std::max(params.GifXPos, 0), top = std::max(params.GifYPos, 0);
    if (left + w > 0xFFFF || top + h > 0xFFFF)
        left = top = 0;
    const int colors = 1 << image.Bits;
    std::vector<uint8_t> head;
    const std::string version = VersionText(params.GifVersion);
    head.insert(head.end(), version.begin(), version.end());
    AppendLe16(head, left + w);
    AppendLe16(head, top + h);
    head.push_back(static_cast<uint8_t>(TableFlag | ((image.Bits - 1) << 4) | (image.Bits - 1)));
    head.push_back(static_cast<uint8_t>(image.BackgroundIndex));
    head.push_back(0); // aspect ratio
    for (int i = 0; i < colors; ++i) {
        head.push_back(image.Table[size_t(i)].r);
        head.push_back(image.Table[size_t(i)].g);
        head.push_back(image.Table[size_t(i)].b);
    }
    const uint8_t control[8] = { ExtensionIntroducer, GraphicControlLabel, 4,
        static_cast<uint8_t>((params.GifTransparent ? 1 : 0) | 0x08), // disposal: restore to background
        static_cast<uint8_t>(params.GifDelayTime), static_cast<uint8_t>(params.GifDelayTime >> 8),
        static_cast<uint8_t>(image.TransparentIndex), 0 };
    head.insert(head.end(), control, control + sizeof control);
    head.push_back(ImageSeparator);
    AppendLe16(head, left);
    AppendLe16(head, top);
    AppendLe16(head, w);
    AppendLe16(head, h);
    head.push_back(params.GifInterlaced ? InterlaceFlag : 0);
    if (!SafeWrite(stream, abortFlag, head.data(), int64_t(head.size()))) {
        progress.Fail(TIEFailure::WriteFailed, "GIF: write failed in the header");
        return;
    }
    if (!Step(progress, 70))
        return;

    const TGifLzwEncodeFn encode = params.GifLzwEncoder ? params.GifLzwEncoder : GifLzwEncode;
    TSafeWriteStream safe(stream, abortFlag);
    encode(safe, h, w, params.GifInterlaced, image.Indexes.data(), image.Bits);
    if (abortFlag) {
        progress.Fail(TIEFailure::WriteFailed, "GIF: write failed in the image data");
        return;
    }

    // Each comment in sub-blocks of at most 255 bytes. Without comments there is no extension:
    // giflib misreads an extension that has no sub-block at all and loses the rest of the file.
    std::vector<uint8_t> tail;
    for (const std::string& comment : params.GifComments) {
        if (tail.empty() && !comment.empty())
            tail = { ExtensionIntroducer, CommentLabel };
        for (size_t i = 0; i < comment.size(); i += 255) {
            const size_t n = std::min<size_t>(255, comment.size() - i);
            tail.push_back(static_cast<uint8_t>(n));
            tail.insert(tail.end(), comment.begin() + long(i), comment.begin() + long(i + n));
        }
    }
    if (!tail.empty())
        tail.push_back(0);
    tail.push_back(Trailer);
    if (!SafeWrite(stream, abortFlag, tail.data(), int64_t(tail.size()))) {
        progress.Fail(TIEFailure::WriteFailed, "GIF: write failed at the end of the file");
        return;
    }
    Step(progress, 100);
}

void GIFComposeOnScreen(TIEBitmap& bitmap, TIOParamsVals& params)
{
    const int w = params.GifScreenWidth, h = params.GifScreenHeight;
    if (w <= 0 || h <= 0 || bitmap.Width() <= 0 || bitmap.Height() <= 0)
        return;
    if (w != bitmap.Width() || h != bitmap.Height() || params.GifXPos != 0 || params.GifYPos != 0)
        ComposeOnCanvas(bitmap, w, h, params.GifXPos, params.GifYPos, params.GifBackground, params.GifTransparent);
    params.Width = w;
    params.Height = h;
    params.GifXPos = 0;
    params.GifYPos = 0;
}

namespace {

void PrepareGif(const TFormatValues& v, TColorMode mode, TImageProc& proc, TIOParamsVals& p)
{
    p.GifVersion = v.Get("Version") == 0 ? "GIF87a" : "GIF89a";
    p.GifInterlaced = v.Flag("Interlaced");
    p.GifTransparent = v.Flag("Transparent");
    if (p.GifTransparent)
        p.GifTransparentColor = ColorToRgb(static_cast<TColor>(v.Get("Color")));
    // 256 colours are the writer's own quantizing.
    if (mode == TColorMode::BlackWhite)
        proc.ConvertToBWOrdered();
    else if (mode == TColorMode::Colors16)
        proc.ConvertTo(16, BwOrdered);
    else if (mode == TColorMode::Gray)
        proc.ConvertToGray();
    if (mode >= TColorMode::BlackWhite && mode <= TColorMode::Gray)
        p.BitsPerSample = mode == TColorMode::BlackWhite ? 1 : mode == TColorMode::Colors16 ? 4 : 8;
    p.SamplesPerPixel = 1;
}

TIEOutputFormat GifOutput()
{
    using enum TColorMode;
    TIEOutputFormat o;
    o.Index = 0;
    o.Caption = "Compuserve Graphics Interchange (GIF)";
    o.Extension = "gif";
    o.Writer = ioGIF;
    o.Section = "GIF";
    o.Keys = { ChoiceKey("Version", { "87", "89" }, 1), FlagKey("Interlaced"), FlagKey("Transparent"),
        NumberKey("Color", INT32_MIN, INT32_MAX, 0) };
    o.Colors = { BlackWhite, Colors16, Colors256, Gray };
    o.Preselected = Colors256;
    o.Transparent = ColorModesExcept();
    o.Prepare = PrepareGif;
    o.OptionsEntry = "Invoke_GIFOptionsDialog";
    o.HelpPage = "GIF_Save_Options";
    return o;
}

} // namespace

TIEFileFormatInfo GifFormat()
{
    TIEFileFormatInfo f;
    f.FileType = ioGIF;
    f.FullName = "CompuServe Bitmap";
    f.Extensions = "GIF";
    f.DialogPage = 16;
    f.ReadFunction = GIFReadStream;
    f.WriteFunction = GIFWriteStream;
    f.HasWriter = true;
    f.ContentTests = { { DetectRank::Signature + 1, GifSignatureTest } };
    f.Outputs = { GifOutput() };
    return f;
}

} // namespace pixmill
