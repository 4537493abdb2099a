#include "icon.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bmp.h"
#include "pngcodec.h"
#include "imaging/core/bytes.h"
#include "imaging/core/detect.h"
#include "imaging/core/formatids.h"
#include "imaging/core/formatinfo.h"
#include "imaging/core/formatreader.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/ielimits.h"
#include "imaging/core/iequantizer.h"
#include "imaging/core/ierows.h"
#include "imaging/core/iestream.h"
#include "imaging/core/imageiobase.h"
#include "imaging/core/ioparams.h"
#include "imaging/proc/compose.h"
#include "imaging/proc/imageproc.h"

namespace pixmill {
namespace {

constexpr int64_t DirHeaderSize = 6;
constexpr int64_t DirEntrySize = 16;
constexpr int64_t InfoHeaderSize = 40;
constexpr int ListedSizes = 16;   // entries of IcoSizes and IcoBitCounts
constexpr uint16_t BmpType = 0x4D42;  // "BM"
constexpr uint8_t PngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// Beyond this the directory's byte-sized width and height no longer decide (see EntryGeometry).
constexpr int32_t HeaderTrustLimit = 2048;

enum : uint16_t { TypeIcon = 1, TypeCursor = 2 };

// One 16-byte directory entry.
struct TIconDirEntry {
    uint8_t Width = 0;         // pixels; 0 = 256 or more (the bitmap header decides)
    uint8_t Height = 0;        // pixels; 0 likewise
    uint8_t ColorCount = 0;    // palette entries; 0 = none or 256
    uint8_t Reserved = 0;
    uint16_t Planes = 0;       // hot spot x for cursors
    uint16_t BitCount = 0;     // hot spot y for cursors
    uint32_t BytesInRes = 0;   // bytes of image data
    uint32_t ImageOffset = 0;  // bytes from the file start

    static TIconDirEntry Parse(const uint8_t* p)
    {
        TIconDirEntry e;
        e.Width = p[0];
        e.Height = p[1];
        e.ColorCount = p[2];
        e.Reserved = p[3];
        e.Planes = Le16(p + 4);
        e.BitCount = Le16(p + 6);
        e.BytesInRes = Le32(p + 8);
        e.ImageOffset = Le32(p + 12);
        return e;
    }
};

// The device-independent bitmap header at the start of a bitmap entry.
struct TIconInfoHeader {
    uint32_t Size = 0;     // bytes; the palette follows the whole header
    int32_t Width = 0;     // pixels
    int32_t Height = 0;    // pixels of colour rows plus AND rows
    uint16_t BitCount = 0;
    uint32_t Compression = 0;
    int32_t XPelsPerMeter = 0, YPelsPerMeter = 0;
    uint32_t ClrUsed = 0;  // palette entries; 0 = 2^BitCount
};

// Bits needed to index count colours: 2 -> 1, 16 -> 4, 255 -> 8 (the colour count byte cannot say 256).
int BitsForColors(uint32_t count)
{
    int bits = 0;
    while ((uint32_t(1) << bits) < count)
        ++bits;
    return bits;
}

// The bit count a directory entry announces; cursors keep their hot spot in that field.
int EntryBits(const TIconDirEntry& e, bool cursor)
{
    const int bits = cursor ? 0 : e.BitCount;
    return bits ? bits : BitsForColors(e.ColorCount);
}

// A read-only window on part of another stream; positions count from the window's start, so that a
// reader handed an embedded file sees it as a file of its own.
class TStreamWindow : public TIEStream {
public:
    TStreamWindow(TIEStream& base, int64_t start, int64_t length) : Base(base), Start(start), Length(length) {}

    int64_t Read(void* buffer, int64_t count) override
    {
        const int64_t n = std::min(count, Length - Pos);
        if (n <= 0)
            return 0;
        if (Base.Position() != Start + Pos && Base.Seek(Start + Pos) < 0)
            return 0;
        const int64_t got = Base.Read(buffer, n);
        if (got > 0)
            Pos += got;
        return std::max<int64_t>(got, 0);
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t position) override
    {
        if (position < 0 || position > Length)
            return -1;
        Pos = position;
        return Pos;
    }
    int64_t Position() const override { return Pos; }
    int64_t Size() override { return Length; }

private:
    TIEStream& Base;
    int64_t Start, Length;
    int64_t Pos = 0;
};

// ---------------------------------------------------------------------------------------------
// Reader

bool MaskBit(const uint8_t* row, int64_t x) { return (row[x >> 3] & (0x80 >> (x & 7))) != 0; }

// True when any of the first width bits of an AND row is set (writers leave junk in the padding).
bool AnyMaskBit(const uint8_t* row, int64_t width)
{
    const int64_t full = width / 8;
    for (int64_t i = 0; i < full; ++i)
        if (row[i])
            return true;
    return (width % 8) && (row[full] & static_cast<uint8_t>(0xFF00 >> (width % 8)));
}

// Everything the pixel decoding needs, from the directory entry and the bitmap header.
struct TEntryLayout {
    int Bits = 0;
    // The image produced.
    int64_t Width = 0, Height = 0;
    // The rows stored in the file; they differ from the image only in broken files.
    int64_t FileWidth = 0, FileHeight = 0;
    int64_t ColorRowLength = 0, MaskRowLength = 0; // bytes, padded to 4
    int64_t ColorStart = 0; // stream position of the first colour row
    int64_t DataEnd = 0; // stream position where the entry's bytes end
    std::array<TIERGB, 256> Palette {}; // entries past the file's palette stay black
    bool Bw = false; // 1 bit with a black and white palette: decoded into Bw1
    bool InvertBw = false; // that palette is white, black
};

// Colour rows into the buffer, bottom-up, with the AND mask applied as the icon rules say.
class TIconDecoder {
public:
    TIconDecoder(TIEStream& stream, TIEBitmap& bitmap, const TEntryLayout& l, const TIOParamsVals& params,
                 TProgressRec& progress, bool wantAlpha)
        : Stream(stream), Bitmap(bitmap), L(l), Params(params), Progress(progress), WantAlpha(wantAlpha)
    {
    }

    // False when the data ran out (Cut then says where) or the abort flag stopped the decoding.
    bool Run()
    {
        const bool maskComplete = ReadMask();
        // 24- and 32-bit images do not need the mask, and some writers leave it out for them: a
        // 24-bit image takes it only when the entry holds it whole (else it may be the next entry).
        const bool maskNeeded = L.Bits <= 8;
        Mask24 = L.Bits == 24 && maskComplete && MaskInEntry() && MaskHasTransparency();
        if (Stream.Seek(L.ColorStart) < 0) {
            Cut = "truncated: 0 of " + std::to_string(L.Height) + " rows";
            return false;
        }
        if (WantAlpha && ((L.Bits <= 8 && MaskHasTransparency()) || Mask24 || L.Bits == 32))
            Alpha = &Bitmap.AlphaPlane();
        const bool complete = DecodeRows();
        if (Progress.Aborted())
            return false;
        if (Alpha && L.Bits == 32)
            SettleAlpha32(maskComplete);
        if (complete && !maskComplete && maskNeeded)
            Cut = "truncated: the AND mask ends early";
        return complete && (maskComplete || !maskNeeded);
    }

    std::string Cut;

private:
    bool DecodeRows()
    {
        TAccessScope guard(Bitmap, 2);
        std::unique_ptr<TAccessScope> alphaGuard;
        if (Alpha)
            alphaGuard = std::make_unique<TAccessScope>(*Alpha, 2);
        Progress.SetRows(L.Height);
        const int64_t rows = std::min(L.Height, L.FileHeight);
        const int64_t pixelBytes = (L.FileWidth * L.Bits + 7) / 8;
        std::vector<uint8_t> line(static_cast<size_t>(L.ColorRowLength));
        std::vector<uint8_t> alphaLine(static_cast<size_t>(L.Width), 255);
        bool complete = true;
        for (int64_t k = 0; k < L.Height; ++k) {
            Progress.Report(k);
            if (Progress.Aborted())
                return false;
            const int32_t y = static_cast<int32_t>(L.Height - 1 - k);
            uint8_t* d = Bitmap.RowPointer(y);
            std::memset(d, 0, static_cast<size_t>(Bitmap.RowLength()));
            std::fill(alphaLine.begin(), alphaLine.end(), uint8_t(255));
            if (k < rows && complete) {
                const int64_t got = Stream.Read(line.data(), L.ColorRowLength);
                if (got < pixelBytes) {
                    complete = false;  // the rows from here on stay black
                    Cut = "truncated: " + std::to_string(k) + " of " + std::to_string(L.Height) + " rows";
                }
                if (got < L.ColorRowLength)
                    std::fill(line.begin() + std::max<int64_t>(got, 0), line.end(), uint8_t(0));
                if (complete)
                    Convert(line.data(), Mask.data() + k * L.MaskRowLength, d, alphaLine.data());
            }
            if (Alpha)
                std::memcpy(Alpha->RowPointer(y), alphaLine.data(), alphaLine.size());
        }
        return complete;
    }

    // The AND rows follow the colour rows; missing bytes read as opaque.
    bool ReadMask()
    {
        const int64_t bytes = L.MaskRowLength * L.FileHeight;
        Mask.assign(static_cast<size_t>(bytes), 0);
        if (Stream.Seek(L.ColorStart + L.ColorRowLength * L.FileHeight) < 0)
            return false;
        return Stream.Read(Mask.data(), bytes) == bytes;
    }

    bool MaskInEntry() const { return L.ColorStart + (L.ColorRowLength + L.MaskRowLength) * L.FileHeight <= L.DataEnd; }

    bool MaskHasTransparency() const
    {
        const int64_t rows = std::min(L.Height, L.FileHeight);
        const int64_t width = std::min(L.Width, L.FileWidth);
        for (int64_t k = 0; k < rows; ++k)
            if (AnyMaskBit(Mask.data() + k * L.MaskRowLength, width))
                return true;
        return false;
    }

    void Convert(const uint8_t* s, const uint8_t* mask, uint8_t* d, uint8_t* alpha)
    {
        const int64_t width = std::min(L.Width, L.FileWidth);
        const TIERGB bg = Params.IcoBackground;
        if (L.Bw) {
            // A transparent pixel shows the screen XOR its colour: with a white background a black
            // colour bit becomes white; with any other background the bit stays.
            const bool white = bg == TIERGB{255, 255, 255};
            const int64_t bytes = (width + 7) / 8;
            for (int64_t i = 0; i < bytes; ++i) {
                uint8_t v = L.InvertBw ? static_cast<uint8_t>(~s[i]) : s[i];
                if (white)
                    v ^= mask[i];
                d[i] = v;
            }
            IEClearBwPadding(d, width);
            if (Alpha)
                for (int64_t x = 0; x < width; ++x)
                    alpha[x] = MaskBit(mask, x) ? 0 : 255;
            return;
        }
        switch (L.Bits) {
        case 1:
        case 4:
        case 8:
            for (int64_t x = 0; x < width; ++x, d += 3) {
                TIERGB c;
                if (MaskBit(mask, x)) {
                    c = bg;
                    alpha[x] = 0;
                } else {
                    const unsigned index = L.Bits == 8   ? s[x]
                                           : L.Bits == 4 ? (s[x >> 1] >> ((x & 1) ? 0 : 4)) & 15
                                                         : (s[x >> 3] >> (7 - (x & 7))) & 1;
                    c = L.Palette[index];
                }
                d[0] = c.b, d[1] = c.g, d[2] = c.r;
            }
            break;
        case 24:
            std::memcpy(d, s, static_cast<size_t>(width * 3));
            if (Mask24) // transparent pixels as in palette images
                for (int64_t x = 0; x < width; ++x)
                    if (MaskBit(mask, x)) {
                        d[3 * x] = bg.b, d[3 * x + 1] = bg.g, d[3 * x + 2] = bg.r;
                        alpha[x] = 0;
                    }
            break;
        case 32:
            for (int64_t x = 0; x < width; ++x, s += 4, d += 3) {
                d[0] = s[0], d[1] = s[1], d[2] = s[2];
                alpha[x] = s[3];
                AnyAlpha32 |= s[3] != 0;
                AllOpaque32 &= s[3] == 255;
            }
            break;
        default:
            break;
        }
    }

    // A 32-bit image whose alpha bytes are all 0 comes from a writer that left them unused: such
    // an image is drawn through its AND mask, not as an invisible one.
    void SettleAlpha32(bool maskComplete)
    {
        if (AllOpaque32) {
            Bitmap.DropAlphaPlane();
            return;
        }
        if (AnyAlpha32)
            return;
        if (!maskComplete || !MaskHasTransparency()) {
            Bitmap.DropAlphaPlane();
            return;
        }
        const int64_t width = std::min(L.Width, L.FileWidth);
        std::vector<uint8_t> a(static_cast<size_t>(L.Width), 255);
        for (int64_t k = 0; k < L.Height; ++k) {
            std::fill(a.begin(), a.end(), uint8_t(255));
            if (k < L.FileHeight) {
                const uint8_t* mask = Mask.data() + k * L.MaskRowLength;
                for (int64_t x = 0; x < width; ++x)
                    a[static_cast<size_t>(x)] = MaskBit(mask, x) ? 0 : 255;
            }
            std::memcpy(Alpha->RowPointer(static_cast<int32_t>(L.Height - 1 - k)), a.data(), a.size());
        }
    }

    TIEStream& Stream;
    TIEBitmap& Bitmap;
    const TEntryLayout& L;
    const TIOParamsVals& Params;
    TProgressRec& Progress;
    bool WantAlpha;
    TIEBitmap* Alpha = nullptr;
    std::vector<uint8_t> Mask;
    bool AnyAlpha32 = false, AllOpaque32 = true;
    bool Mask24 = false; // the AND mask of a 24-bit image is applied
};

// Width and height of the image and of the rows stored. The bitmap header counts the colour rows and
// the AND rows, and it decides when it tells a plausible size (entries of 0 stand for 256 and more,
// and some writers put the doubled height into the directory). Some writers store the image height
// in the header instead of the doubled one: the directory says so, and the rows of that height are
// all there (colour rows, and AND rows where the depth needs them).
void EntryGeometry(const TIconDirEntry& e, const TIconInfoHeader& h, TEntryLayout& l)
{
    const int64_t headerWidth = h.Width;
    int64_t headerHeight = h.Height / 2;
    const int64_t entryHeight = e.Height ? e.Height : 256;
    if (headerWidth > 0 && h.Height == entryHeight) {
        const int64_t rowBytes = IERowLength(headerWidth, l.Bits) + (l.Bits <= 8 ? IERowLength(headerWidth, 1) : 0);
        if (rowBytes > 0 && rowBytes * entryHeight <= l.DataEnd - l.ColorStart)
            headerHeight = entryHeight;
    }
    l.Width = e.Width ? e.Width : headerWidth;
    l.Height = e.Height ? e.Height : headerHeight;
    if (headerWidth != 0 && headerHeight != 0 && h.Width < HeaderTrustLimit && h.Height < HeaderTrustLimit) {
        l.Width = headerWidth;
        l.Height = headerHeight;
    }
    l.FileWidth = headerWidth ? headerWidth : l.Width;
    l.FileHeight = headerHeight ? headerHeight : l.Height;
}

void ReadBitmapEntry(TIEStream& stream, int64_t entryStart, const TIconDirEntry& e, bool cursor,
                     TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                     bool wantAlpha)
{
    uint8_t raw[InfoHeaderSize];
    if (stream.Seek(entryStart) < 0 || !stream.ReadExact(raw, InfoHeaderSize)) {
        progress.Fail(TIEFailure::Truncated, "truncated: the bitmap header ends early");
        return;
    }
    TIconInfoHeader h;
    h.Size = Le32(raw);
    h.Width = static_cast<int32_t>(Le32(raw + 4));
    h.Height = static_cast<int32_t>(Le32(raw + 8));
    h.BitCount = Le16(raw + 14);
    h.Compression = Le32(raw + 16);
    h.XPelsPerMeter = static_cast<int32_t>(Le32(raw + 24));
    h.YPelsPerMeter = static_cast<int32_t>(Le32(raw + 28));
    h.ClrUsed = Le32(raw + 32);
    // Icons are stored bottom-up with the 40-byte header or a longer one; anything else is broken.
    if (h.Size < InfoHeaderSize) {
        progress.Fail(TIEFailure::Corrupt, "ICO: bitmap header size " + std::to_string(h.Size) + " is not valid");
        return;
    }
    if (h.Width < 0 || h.Height < 0) {
        progress.Fail(TIEFailure::Corrupt,
            "ICO: negative bitmap size (" + std::to_string(h.Width) + " x " + std::to_string(h.Height) + ")");
        return;
    }

    const int32_t dpiX = BMPPelsPerMeterToDpi(h.XPelsPerMeter);
    const int32_t dpiY = BMPPelsPerMeterToDpi(h.YPelsPerMeter);
    params.SetDpiX(dpiX < 1 ? TImageIOBase::DefaultDpiX : dpiX);
    params.SetDpiY(dpiY < 1 ? TImageIOBase::DefaultDpiY : dpiY);

    TEntryLayout l;
    l.Bits = h.BitCount ? h.BitCount : EntryBits(e, cursor);
    if (l.Bits == 0) {
        progress.Fail(TIEFailure::Corrupt, "ICO: neither the directory nor the bitmap header gives a bit count");
        return;
    }
    params.BitsPerSample = l.Bits > 8 ? 8 : l.Bits;
    params.SamplesPerPixel = l.Bits > 8 ? (l.Bits == 32 ? 4 : 3) : 1;
    if (l.Bits != 1 && l.Bits != 4 && l.Bits != 8 && l.Bits != 24 && l.Bits != 32) {
        const std::string bits = std::to_string(l.Bits) + " bits per pixel";
        if (l.Bits == 2 || l.Bits == 16)
            progress.Fail(TIEFailure::Unsupported, "ICO: " + bits + " is not supported");
        else
            progress.Fail(TIEFailure::Corrupt, "ICO: " + bits + " is not a valid depth");
        return;
    }
    if (h.Compression != 0) {
        progress.Fail(TIEFailure::Unsupported, "unsupported ICO bitmap compression " + std::to_string(h.Compression));
        return;
    }
    params.FreeColorMap();
    if (l.Bits <= 8) {
        const uint32_t entries = uint32_t(1) << l.Bits;
        // A shorter colour table is as in any bitmap: the pixels follow it directly.
        const uint32_t inFile = h.ClrUsed > 0 && h.ClrUsed < entries ? h.ClrUsed : entries;
        uint8_t pal[256 * 4];
        if (stream.Seek(entryStart + h.Size) < 0 || !stream.ReadExact(pal, int64_t(inFile) * 4)) {
            progress.Fail(TIEFailure::Truncated, "truncated: the palette ends early");
            return;
        }
        for (uint32_t i = 0; i < inFile; ++i)
            l.Palette[i] = TIERGB{pal[4 * i], pal[4 * i + 1], pal[4 * i + 2]};
        params.ColorMap.assign(l.Palette.begin(), l.Palette.begin() + entries);
        const TIERGB black{0, 0, 0}, white{255, 255, 255};
        if (l.Bits == 1) {
            l.Bw = (l.Palette[0] == black && l.Palette[1] == white) || (l.Palette[0] == white && l.Palette[1] == black);
            l.InvertBw = l.Palette[0] == white;
        }
    } else if (stream.Seek(entryStart + h.Size) < 0) {
        progress.Fail(TIEFailure::Truncated, "truncated: the bitmap header ends early");
        return;
    }
    l.ColorStart = stream.Position();
    l.DataEnd = std::min<int64_t>(entryStart + e.BytesInRes, stream.Size());
    EntryGeometry(e, h, l);
    params.Width = static_cast<int32_t>(std::min<int64_t>(l.Width, INT32_MAX));
    params.Height = static_cast<int32_t>(std::min<int64_t>(l.Height, INT32_MAX));
    if (l.Width == 0 || l.Height == 0) {
        if (!paramsOnly)  // nothing to load is a failed load
            progress.Fail(TIEFailure::Corrupt,
                "ICO: the image is empty (" + std::to_string(l.Width) + " x " + std::to_string(l.Height) + " pixels)");
        return;
    }
    if (paramsOnly)
        return;

    l.ColorRowLength = IERowLength(l.FileWidth, l.Bits);
    l.MaskRowLength = IERowLength(l.FileWidth, 1);
    const TIEPixelFormat format = l.Bw ? TIEPixelFormat::Bw1 : TIEPixelFormat::Rgb24;
    const int bufferBits = l.Bw ? 1 : 24;
    const int64_t available = std::max<int64_t>(stream.Size() - l.ColorStart, 0);
    const std::string size = std::to_string(l.Width) + " x " + std::to_string(l.Height) + " pixels";
    if (l.ColorRowLength < 0 || l.MaskRowLength < 0 || !IEPlausibleSize(l.FileWidth, l.FileHeight, l.Bits, available, 1)
        || !IEPlausibleSize(l.Width, l.Height, bufferBits, available, (bufferBits + l.Bits - 1) / l.Bits)) {
        IEFailImplausibleSize(progress, l.Width, l.Height, bufferBits, available);
        return;
    }
    if (!bitmap.Allocate(static_cast<int32_t>(l.Width), static_cast<int32_t>(l.Height), format)) {
        progress.Fail(TIEFailure::OutOfMemory, "not enough memory for " + size);
        return;
    }
    TIconDecoder decoder(stream, bitmap, l, params, progress, wantAlpha);
    if (!decoder.Run()) {
        if (progress.Aborted())
            progress.Abort();
        else
            progress.Fail(TIEFailure::Truncated, decoder.Cut);
    }
}

void ReadIconFile(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                  bool paramsOnly, bool wantAlpha)
{
    const int64_t start = stream.Position();
    uint8_t head[DirHeaderSize];
    if (!stream.ReadExact(head, DirHeaderSize)) {
        progress.Fail(TIEFailure::Truncated, "truncated: the directory ends early");
        return;
    }
    if (Le16(head) == BmpType) {
        // Some ".ico" files are plain bitmaps.
        if (stream.Seek(start) < 0) {
            progress.Fail(TIEFailure::Corrupt, "ICO: the stream cannot go back to the bitmap header");
            return;
        }
        BMPReadStream(stream, bitmap, 0, params, progress, paramsOnly, false);
        return;
    }
    // The type word decides how the entries read, whichever extension brought the file here.
    const uint16_t type = Le16(head + 2);
    const int count = Le16(head + 4);
    if (Le16(head) != 0 || (type != TypeIcon && type != TypeCursor)) {
        progress.Fail(TIEFailure::NotThisFormat, "not an icon or cursor file: bad signature");
        return;
    }
    if (count == 0) {
        progress.Fail(TIEFailure::Corrupt, "ICO: the directory lists no images");
        return;
    }
    const bool largest = params.IcoImageIndex == TIOParamsVals::IcoLargestImage;
    int32_t index = params.IcoImageIndex;
    if (!largest && (index < 0 || index >= count))
        return;  // no such image: nothing is loaded, and that is no error
    const bool cursor = type == TypeCursor;

    const int listed = std::min(count, ListedSizes);
    const int needed = largest ? count : std::max(listed, index + 1);
    std::vector<uint8_t> dir(static_cast<size_t>(needed * DirEntrySize));
    if (!stream.ReadExact(dir.data(), static_cast<int64_t>(dir.size()))) {
        progress.Fail(TIEFailure::Truncated, "truncated: the directory ends early");
        return;
    }
    if (largest) {
        // Most pixels, then most bits; the first of equals.
        index = 0;
        int64_t bestArea = -1;
        int bestBits = -1;
        for (int i = 0; i < count; ++i) {
            const TIconDirEntry e = TIconDirEntry::Parse(dir.data() + i * DirEntrySize);
            const int64_t area = int64_t(e.Width ? e.Width : 256) * (e.Height ? e.Height : 256);
            const int bits = EntryBits(e, cursor);
            if (area > bestArea || (area == bestArea && bits > bestBits)) {
                index = i;
                bestArea = area;
                bestBits = bits;
            }
        }
    }
    params.IcoSizes.fill(TIcoSize{});
    params.IcoBitCounts.fill(0);
    for (int i = 0; i < listed; ++i) {
        const TIconDirEntry e = TIconDirEntry::Parse(dir.data() + i * DirEntrySize);
        // 0 is how the directory says 256; kept as 0 it would end the list for the writer.
        params.IcoSizes[i] = TIcoSize{e.Width ? e.Width : 256, e.Height ? e.Height : 256};
        const int bits = EntryBits(e, cursor);
        params.IcoBitCounts[i] = bits ? bits : 24;
    }

    const TIconDirEntry e = TIconDirEntry::Parse(dir.data() + index * DirEntrySize);
    const int64_t entryStart = start + e.ImageOffset;
    if (entryStart >= stream.Size() || stream.Seek(entryStart) < 0) {
        progress.Fail(TIEFailure::Truncated,
            "truncated: image " + std::to_string(index) + " at offset " + std::to_string(e.ImageOffset)
                + " is missing");
        return;
    }
    uint8_t sig[sizeof PngSignature];
    if (stream.Read(sig, sizeof sig) == int64_t(sizeof sig) && std::memcmp(sig, PngSignature, sizeof sig) == 0) {
        if (stream.Seek(entryStart) < 0) {
            progress.Fail(TIEFailure::Corrupt, "ICO: the stream cannot go back to the PNG image");
            return;
        }
        ReadPngEntry(stream, bitmap, params, progress, paramsOnly);
        return;
    }
    ReadBitmapEntry(stream, entryStart, e, cursor, bitmap, params, progress, paramsOnly, wantAlpha);
}

// ---------------------------------------------------------------------------------------------
// Writer

// A 256 x 256 image as the PNG stream icons have held since Windows Vista: a bitmap of that size
// would take 256 KiB.
bool EncodePngImage(TIEBitmap& work, std::vector<uint8_t>& out)
{
    TIOParamsVals p;
    p.SamplesPerPixel = work.PixelFormat() == TIEPixelFormat::Bw1 ? 1 : 3;
    p.BitsPerSample = work.PixelFormat() == TIEPixelFormat::Bw1 ? 1 : 8;
    TIEMemoryStream stream;
    bool aborted = false;
    TProgressRec progress;
    progress.Aborting = &aborted;
    PNGWriteFunction(stream, work, p, progress);
    if (aborted)
        return false;
    out = stream.TakeBytes();
    return !out.empty();
}

struct TIconImage {
    int32_t Width = 0, Height = 0;  // 1..256
    int Bits = 0;                   // the requested bit count, then the depth written
};

// The depth of one image from its requested bit count.
int DepthFor(int32_t bitCount, const TIOParamsVals& params)
{
    switch (bitCount) {
    case 1:
    case 4:
    case 8:
    case 32:
        return bitCount;
    case 0:
        if (params.SamplesPerPixel >= 4)
            return 32;
        if (params.SamplesPerPixel == 1)
            return params.BitsPerSample <= 1 ? 1 : params.BitsPerSample <= 4 ? 4 : 8;
        return 24;
    default:
        return 24;  // 2, 3 and every other value
    }
}

// Appends one image: header, palette, colour rows and AND rows, all bottom-up. work is Rgb24 or Bw1
// at the final size and may be converted here.
bool EncodeImage(TIEBitmap& work, int bits, const TIOParamsVals& params, std::vector<uint8_t>& out)
{
    const int32_t w = work.Width(), h = work.Height();
    std::vector<TIERGB> palette;
    std::unique_ptr<TIEQuantizer> quantizer;
    std::unique_ptr<TIEBitmap> bwHolder;
    TIEBitmap* pixels = &work;
    // The AND mask is on/off: pixels from half opacity up are shown. An alpha plane that hides
    // nothing gives no mask and takes no palette entry.
    const bool transparent = HasTransparency(work, OpaqueAlpha);
    if (bits == 1) {
        if (work.PixelFormat() == TIEPixelFormat::Bw1) {
            palette = {TIERGB{0, 0, 0}, TIERGB{255, 255, 255}};
        } else if (auto two = TwoColorToBW(work); two && two->Bitmap) {
            palette = {two->Color0, two->Color1};
            bwHolder = std::move(two->Bitmap);
            pixels = bwHolder.get();
        } else {
            work.SetPixelFormat(TIEPixelFormat::Bw1);
            palette = {TIERGB{0, 0, 0}, TIERGB{255, 255, 255}};
        }
        if (pixels->PixelFormat() != TIEPixelFormat::Bw1)
            return false;
    } else {
        if (work.PixelFormat() != TIEPixelFormat::Rgb24)
            work.SetPixelFormat(TIEPixelFormat::Rgb24);
        if (work.PixelFormat() != TIEPixelFormat::Rgb24)
            return false;
        if (bits <= 8) {
            // With transparent pixels entry 0 stays black for them and the quantizer fills the
            // others from the visible colours; without, it fills the whole table.
            const int colors = transparent ? (1 << bits) - 1 : 1 << bits;
            palette.assign(size_t(1) << bits, TIERGB{});
            std::unique_ptr<TIEBitmap> visible
                = transparent ? VisibleColorsOnly(work, work.AlphaPlane(), OpaqueAlpha) : nullptr;
            TIEBitmap& colorSource = visible ? *visible : work;
            TAccessScope guard(colorSource, 1);
            quantizer = std::make_unique<TIEQuantizer>(colorSource, palette.data() + (transparent ? 1 : 0), colors);
        }
    }
    if (pixels->Width() != w || pixels->Height() != h)
        return false;
    // Format changes keep the alpha plane, so it is looked up only now.
    TIEBitmap* alpha = work.HasAlphaPlane() ? &work.AlphaPlane() : nullptr;

    const int64_t rowLength = IERowLength(w, bits);
    const int64_t maskRowLength = IERowLength(w, 1);
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(InfoHeaderSize), 0);
    uint8_t* hd = out.data() + at;
    PutLe32(hd, InfoHeaderSize);
    PutLe32(hd + 4, static_cast<uint32_t>(w));
    PutLe32(hd + 8, static_cast<uint32_t>(h) * 2);
    PutLe16(hd + 12, 1);
    PutLe16(hd + 14, static_cast<uint32_t>(bits));
    PutLe32(hd + 24, static_cast<uint32_t>(BMPDpiToPelsPerMeter(params.DpiX())));
    PutLe32(hd + 28, static_cast<uint32_t>(BMPDpiToPelsPerMeter(params.DpiY())));
    for (const TIERGB& c : palette) {
        out.push_back(c.b), out.push_back(c.g), out.push_back(c.r);
        out.push_back(0);
    }

    TAccessScope pixelGuard(*pixels, 1);
    std::unique_ptr<TAccessScope> alphaGuard;
    if (alpha)
        alphaGuard = std::make_unique<TAccessScope>(*alpha, 1);
    const std::vector<uint8_t> opaque(static_cast<size_t>(w), 255);
    // The alpha plane is read row by row as the colour rows are written, and stored for the mask.
    std::vector<uint8_t> mask(static_cast<size_t>(maskRowLength * h), 0);
    const bool useMask = alpha && transparent && bits != 24;
    const int firstColor = transparent ? 1 : 0;
    TIERGB lastColor{};
    int lastIndex = -1;
    for (int32_t k = 0; k < h; ++k) {
        const int32_t y = h - 1 - k;
        const uint8_t* a = alpha ? alpha->RowPointer(y) : opaque.data();
        uint8_t* m = mask.data() + int64_t(k) * maskRowLength;
        if (useMask)
            for (int32_t x = 0; x < w; ++x)
                if (a[x] < OpaqueAlpha)
                    m[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        const size_t rowAt = out.size();
        out.resize(rowAt + static_cast<size_t>(rowLength), 0);
        uint8_t* d = out.data() + rowAt;
        const uint8_t* s = pixels->RowPointer(y);
        switch (bits) {
        case 1: {
            const int64_t bytes = (int64_t(w) + 7) / 8;
            for (int64_t i = 0; i < bytes; ++i)
                d[i] = useMask ? static_cast<uint8_t>(s[i] & ~m[i]) : s[i];  // transparent pixels take entry 0
            IEClearBwPadding(d, w);
            break;
        }
        case 4:
        case 8:
            for (int32_t x = 0; x < w; ++x, s += 3) {
                int index = 0;
                if (!useMask || a[x] >= OpaqueAlpha) {
                    const TIERGB c{s[0], s[1], s[2]};
                    if (lastIndex < 0 || !(c == lastColor)) {
                        lastColor = c;
                        lastIndex = std::clamp(quantizer->ColorIndex(c), 0, (1 << bits) - 1 - firstColor) + firstColor;
                    }
                    index = lastIndex;
                }
                if (bits == 8)
                    d[x] = static_cast<uint8_t>(index);
                else
                    d[x >> 1] |= static_cast<uint8_t>((x & 1) ? index : index << 4);
            }
            break;
        case 24:
            std::memcpy(d, s, static_cast<size_t>(w) * 3);
            break;
        default:  // 32
            for (int32_t x = 0; x < w; ++x, s += 3, d += 4)
                d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = a[x];
            break;
        }
    }
    out.insert(out.end(), mask.begin(), mask.end());
    return true;
}

}  // namespace

void ReadPngEntry(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                  bool paramsOnly)
{
    const TIEReadFunction readPng = IEFormatReaderLookup ? IEFormatReaderLookup(ioPNG) : nullptr;
    if (!readPng) {
        progress.Fail(TIEFailure::Unsupported, "ICO: no PNG reader for an image stored as PNG");
        return;
    }
    const int64_t start = stream.Position();
    TStreamWindow window(stream, start, std::max<int64_t>(stream.Size() - start, 0));
    readPng(window, bitmap, params, progress, paramsOnly);
}

void ICOReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                   bool paramsOnly, bool wantAlpha)
{
    ReadIconFile(stream, bitmap, params, progress, paramsOnly, wantAlpha);
}

void CURReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                   bool paramsOnly, bool wantAlpha)
{
    ReadIconFile(stream, bitmap, params, progress, paramsOnly, wantAlpha);
}

void ICOReadFunction(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                     bool paramsOnly)
{
    ICOReadStream(stream, bitmap, params, progress, paramsOnly, true);
}

void CURReadFunction(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                     bool paramsOnly)
{
    CURReadStream(stream, bitmap, params, progress, paramsOnly, true);
}

void ICOWriteStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress)
{
    bool localAbort = false;
    bool& abortFlag = progress.Aborting ? *progress.Aborting : localAbort;
    if (bitmap.Width() <= 0 || bitmap.Height() <= 0 || bitmap.PixelFormat() == TIEPixelFormat::Empty) {
        abortFlag = true;
        progress.Fail(TIEFailure::WriteFailed, "ICO: nothing to write: the image is empty");
        return;
    }
    std::vector<TIconImage> images;
    for (int i = 0; i < ListedSizes; ++i) {
        const TIcoSize s = params.IcoSizes[static_cast<size_t>(i)];
        if (s.Width == 0 && s.Height == 0)
            break;
        // The directory stores each side in one byte, 0 meaning 256.
        if (s.Width < 1 || s.Width > 256 || s.Height < 1 || s.Height > 256) {
            abortFlag = true;
            progress.Fail(TIEFailure::Unsupported,
                "ICO: icon size " + std::to_string(s.Width) + " x " + std::to_string(s.Height)
                    + " is not between 1 and 256");
            return;
        }
        images.push_back(TIconImage{s.Width, s.Height, params.IcoBitCounts[static_cast<size_t>(i)]});
    }
    if (images.empty()) {  // an icon without images is no icon
        abortFlag = true;
        progress.Fail(TIEFailure::Unsupported, "ICO: no icon sizes to write");
        return;
    }
    params.FreeColorMap();
    if (bitmap.PixelFormat() != TIEPixelFormat::Rgb24) {
        params.BitsPerSample = 1;
        params.SamplesPerPixel = 1;
    }
    for (TIconImage& im : images)
        im.Bits = DepthFor(im.Bits, params);

    const int64_t start = stream.Position();
    const size_t count = images.size();
    std::vector<uint8_t> dir(static_cast<size_t>(DirHeaderSize + DirEntrySize * int64_t(count)), 0);
    PutLe16(dir.data() + 2, TypeIcon);
    PutLe16(dir.data() + 4, static_cast<uint32_t>(count));
    if (!SafeWrite(stream, abortFlag, dir.data(), static_cast<int64_t>(dir.size()))) {
        progress.Fail(TIEFailure::WriteFailed, "ICO: write failed in the directory");
        return;
    }

    try {
        // Resampling turns the fully transparent pixels of its source gray: work from a copy then.
        std::unique_ptr<TIEBitmap> copy;
        TIEBitmap* source = &bitmap;
        if (bitmap.HasAlphaPlane()) {
            copy = std::make_unique<TIEBitmap>();
            copy->AssignFrom(bitmap);
            source = copy.get();
        }
        TImageProc proc(source);
        proc.AutoUndo = false;
        const TResampleFilter filter = source->PixelFormat() == TIEPixelFormat::Bw1 ? rfNone : rfFastLinear;
        progress.SetRows(static_cast<int64_t>(count));
        std::vector<uint8_t> data;
        for (size_t i = 0; i < count; ++i) {
            progress.Report(static_cast<int64_t>(i));
            if (progress.Aborted())
                return;
            const TIconImage& im = images[i];
            TIEBitmap work;
            if (source->Width() == im.Width && source->Height() == im.Height)
                work.AssignFrom(*source);  // nothing to scale: the pixels stay exact
            else
                proc.ResampleTo(work, im.Width, im.Height, filter);
            data.clear();
            const std::string size = std::to_string(im.Width) + " x " + std::to_string(im.Height);
            const bool png = im.Width == 256 && im.Height == 256 && im.Bits == 32;
            if (work.Width() != im.Width || work.Height() != im.Height
                || !(png ? EncodePngImage(work, data) : EncodeImage(work, im.Bits, params, data))) {
                abortFlag = true;
                progress.Fail(TIEFailure::OutOfMemory, "not enough memory to make the " + size + " icon image");
                return;
            }
            const int64_t offset = stream.Position() - start;
            if (offset + int64_t(data.size()) > 0xFFFFFFFF) {
                abortFlag = true;
                progress.Fail(TIEFailure::TooLarge, "ICO: the file would pass 4 GiB");
                return;
            }
            if (!SafeWrite(stream, abortFlag, data.data(), static_cast<int64_t>(data.size()))) {
                progress.Fail(TIEFailure::WriteFailed, "ICO: write failed in the " + size + " image");
                return;
            }
            uint8_t* e = dir.data() + DirHeaderSize + DirEntrySize * int64_t(i);
            e[0] = static_cast<uint8_t>(im.Width);  // 256 becomes 0
            e[1] = static_cast<uint8_t>(im.Height);
            e[2] = im.Bits <= 8 ? static_cast<uint8_t>(std::min(1 << im.Bits, 255)) : 0;
            PutLe16(e + 4, im.Bits >= 24 ? 1 : 0);
            PutLe16(e + 6, im.Bits >= 24 ? static_cast<uint32_t>(im.Bits) : 0);
            PutLe32(e + 8, static_cast<uint32_t>(data.size()));
            PutLe32(e + 12, static_cast<uint32_t>(offset));
        }
    } catch (const std::bad_alloc&) {
        abortFlag = true;
        progress.Fail(TIEFailure::OutOfMemory, "not enough memory to make the icon images");
        return;
    }
    const int64_t end = stream.Position();
    if (stream.Seek(start) < 0 || !SafeWrite(stream, abortFlag, dir.data(), static_cast<int64_t>(dir.size()))
        || stream.Seek(end) < 0) {
        abortFlag = true;
        progress.Fail(TIEFailure::WriteFailed, "ICO: write failed when completing the directory");
    }
}

namespace {

// The sizes an icon can be written at, each a flag of the "ICO" section, as the options dialog offers
// them: the ones desktops and browsers ask for are on at first.
struct TIcoSizeChoice {
    int Side;
    bool Default;
};
constexpr TIcoSizeChoice IcoSizeChoices[] = { { 16, true }, { 24, true }, { 32, true }, { 48, true }, { 64, true },
    { 128, false }, { 256, true } };

std::string IcoSizeKey(int side)
{
    return "Size" + std::to_string(side);
}

void PrepareIco(const TFormatValues& values, TColorMode, TImageProc&, TIOParamsVals& p)
{
    p.IcoSizes = {};
    p.IcoBitCounts = {};
    size_t n = 0;
    // Largest first: readers that take the first entry get the best picture.
    for (auto it = std::rbegin(IcoSizeChoices); it != std::rend(IcoSizeChoices); ++it)
        if (values.Flag(IcoSizeKey(it->Side))) {
            p.IcoSizes[n] = TIcoSize { it->Side, it->Side };
            // 256 goes in as a 32-bit PNG, as every reader since 2007 expects; the small ones keep
            // transparency in their own alpha.
            p.IcoBitCounts[n++] = 32;
        }
}

TIEOutputFormat IcoOutput()
{
    TIEOutputFormat o;
    o.Index = 22;
    o.Caption = "Windows Icon (ICO)";
    o.Extension = "ico";
    o.Writer = ioICO;
    o.Colors = { TColorMode::TrueColor };
    o.Transparent = ColorModesExcept();
    o.Prepare = PrepareIco;
    o.Section = "ICO";
    for (const TIcoSizeChoice& c : IcoSizeChoices)
        o.Keys.push_back(FlagKey(IcoSizeKey(c.Side), c.Default));
    o.OptionsEntry = "Invoke_ICOOptionsDialog";
    o.Name = "ICO";
    o.HelpPage = "ICO_Save_Options";
    return o;
}

} // namespace

TIEFileFormatInfo IcoFormat()
{
    TIEFileFormatInfo f;
    f.FileType = ioICO;
    f.FullName = "Windows Icon";
    f.Extensions = "ICO";
    f.ReadFunction = ICOReadFunction;
    f.WriteFunction = ICOWriteStream;
    f.HasWriter = true;
    f.ContentTests = { { DetectRank::Structure + 0, TryICO } };
    f.Outputs = { IcoOutput() };
    return f;
}

TIEFileFormatInfo CurFormat()
{
    TIEFileFormatInfo f;
    f.FileType = ioCUR;
    f.FullName = "Windows Cursor";
    f.Extensions = "CUR";
    f.ReadFunction = CURReadFunction;
    f.ContentTests = { { DetectRank::Structure + 1, TryCUR } };
    return f;
}

}  // namespace pixmill
