#include "targa.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "bmp.h"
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
#include "imaging/proc/compose.h"
#include "imaging/proc/iewritesource.h"
#include "imaging/proc/imageproc.h"

namespace pixmill {
namespace {

constexpr int HeaderSize = 18;
constexpr int FooterSize = 26;
constexpr int ExtensionSize = 495;
constexpr char Signature[18] = "TRUEVISION-XFILE.";  // with its zero byte: the last 18 bytes of the footer
constexpr int64_t ReadBufferSize = 8192;
constexpr int MaxPacket = 128;  // pixels in one run-length packet

// Image descriptor bits.
constexpr uint8_t DescAlphaBits = 0x0F; // alpha bits per pixel: 8 for 32-bit pixels, 1 for 16-bit ones
constexpr uint8_t DescAlpha8 = 0x08; // bit 3 of the alpha bit count: an 8-bit alpha channel
constexpr uint8_t DescRightToLeft = 0x10;
constexpr uint8_t DescTopToBottom = 0x20;

enum : uint8_t {
    TypeMapped = 1, TypeTrueColor = 2, TypeGray = 3, TypeRleMapped = 9, TypeRleTrueColor = 10, TypeRleGray = 11
};

// ---------------------------------------------------------------------------------------------
// Reader

struct TTgaHeader {
    uint8_t IdLength = 0;      // bytes of the identification field
    uint8_t ColorMapType = 0;  // 1 = a colour map follows the identification field
    uint8_t ImageType = 0;
    uint16_t MapFirst = 0;     // palette index of the first stored map entry
    uint16_t MapLength = 0;    // entries
    uint8_t MapEntrySize = 0;  // bits
    uint16_t XOrigin = 0, YOrigin = 0;  // pixels
    uint16_t Width = 0, Height = 0;     // pixels
    uint8_t PixelDepth = 0;             // bits
    uint8_t Descriptor = 0;

    bool Rle() const { return ImageType >= TypeRleMapped; }
    bool Gray() const { return ImageType == TypeGray || ImageType == TypeRleGray; }
};

TTgaHeader ParseHeader(const uint8_t* b)
{
    TTgaHeader h;
    h.IdLength = b[0];
    h.ColorMapType = b[1];
    h.ImageType = b[2];
    h.MapFirst = Le16(b + 3);
    h.MapLength = Le16(b + 5);
    h.MapEntrySize = b[7];
    h.XOrigin = Le16(b + 8);
    h.YOrigin = Le16(b + 10);
    h.Width = Le16(b + 12);
    h.Height = Le16(b + 14);
    h.PixelDepth = b[16];
    h.Descriptor = b[17];
    return h;
}

bool Accepted(const TTgaHeader& h)
{
    const uint8_t t = h.ImageType;
    const bool typeOk = t == TypeMapped || t == TypeTrueColor || t == TypeGray || t == TypeRleMapped ||
                        t == TypeRleTrueColor || t == TypeRleGray;
    const uint8_t d = h.PixelDepth;
    const bool depthOk = d == 1 || d == 4 || d == 8 || d == 16 || d == 24 || d == 32;
    // Without knowing the entry layout the map cannot even be skipped.
    const uint8_t e = h.MapEntrySize;
    const bool mapOk =
        h.ColorMapType == 0 || (h.ColorMapType == 1 && (e == 15 || e == 16 || e == 24 || e == 32));
    return typeOk && depthOk && mapOk;
}

// Why Accepted refused the header.
void FailHeader(const TTgaHeader& h, const TProgressRec& progress)
{
    const uint8_t t = h.ImageType;
    const uint8_t d = h.PixelDepth;
    if (t == 0)
        progress.Fail(TIEFailure::Corrupt, "TGA: the file holds no image data (type 0)");
    else if (t != TypeMapped && t != TypeTrueColor && t != TypeGray && t != TypeRleMapped && t != TypeRleTrueColor
        && t != TypeRleGray)
        progress.Fail(TIEFailure::Unsupported, "unsupported TGA image type " + std::to_string(t));
    else if (d != 1 && d != 4 && d != 8 && d != 16 && d != 24 && d != 32)
        progress.Fail(TIEFailure::Corrupt, "TGA: " + std::to_string(d) + " bits per pixel is not a valid depth");
    else if (h.ColorMapType > 1)
        progress.Fail(TIEFailure::Corrupt, "TGA: colour map type " + std::to_string(h.ColorMapType) + " is not valid");
    else
        progress.Fail(TIEFailure::Unsupported,
            "TGA: colour map entries of " + std::to_string(h.MapEntrySize) + " bits are not supported");
}

std::string SizeText(int64_t width, int64_t height)
{
    return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

// Sequential reads through a private buffer. Past the end of the stream it yields zero bytes and
// remembers that data was missing.
class TTgaSource {
public:
    explicit TTgaSource(TIEStream& stream) : Stream(stream), Buffer(ReadBufferSize) {}

    void Take(uint8_t* dst, int64_t n)
    {
        while (n > 0 && !Missing) {
            if (Pos == End) {
                // Whole rows larger than the buffer go straight to their destination.
                if (n >= ReadBufferSize) {
                    const int64_t got = Stream.Read(dst, n);
                    if (got <= 0) {
                        Missing = true;
                        break;
                    }
                    dst += got;
                    n -= got;
                    continue;
                }
                const int64_t got = Stream.Read(Buffer.data(), ReadBufferSize);
                if (got <= 0) {
                    Missing = true;
                    break;
                }
                Pos = 0;
                End = got;
            }
            const int64_t k = std::min(n, End - Pos);
            std::memcpy(dst, Buffer.data() + Pos, static_cast<size_t>(k));
            Pos += k;
            dst += k;
            n -= k;
        }
        if (n > 0)
            std::memset(dst, 0, static_cast<size_t>(n));
    }

    uint8_t Byte()
    {
        if (Pos < End)
            return Buffer[static_cast<size_t>(Pos++)];
        uint8_t b = 0;
        Take(&b, 1);
        return b;
    }

    bool Missing = false;

private:
    TIEStream& Stream;
    std::vector<uint8_t> Buffer;
    int64_t Pos = 0, End = 0;
};

std::string FieldText(const uint8_t* p, size_t maxLength)
{
    const auto* end = static_cast<const uint8_t*>(std::memchr(p, 0, maxLength));
    return std::string(reinterpret_cast<const char*>(p), end ? static_cast<size_t>(end - p) : maxLength);
}

// The version 2 footer and the extension area it points to; anything out of place is ignored.
void ReadExtensionArea(TIEStream& stream, int64_t start, TIOParamsVals& params)
{
    const int64_t size = stream.Size();
    if (size - start < HeaderSize + FooterSize)
        return;
    uint8_t f[FooterSize];
    if (stream.Seek(size - FooterSize) < 0 || !stream.ReadExact(f, FooterSize) ||
        std::memcmp(f + 8, Signature, sizeof Signature) != 0)
        return;
    const uint32_t offset = Le32(f);
    if (offset < HeaderSize || start + int64_t(offset) + ExtensionSize > size - FooterSize)
        return;  // 0 means the file has none
    uint8_t e[ExtensionSize];
    if (stream.Seek(start + offset) < 0 || !stream.ReadExact(e, ExtensionSize))
        return;

    params.TgaAuthor = FieldText(e + 2, 41);
    TIEDate d;
    d.Month = Le16(e + 367);
    d.Day = Le16(e + 369);
    d.Year = Le16(e + 371);
    d.Hour = Le16(e + 373);
    d.Minute = Le16(e + 375);
    d.Second = Le16(e + 377);
    if (d.Year >= 1 && d.Year <= 2499 && d.Month >= 1 && d.Month <= 12 && d.Day >= 1 && d.Day <= 31 && d.Hour < 24 &&
        d.Minute < 60 && d.Second < 60)
        params.TgaDate = d;
    params.TgaImageName = FieldText(e + 379, 41);
    params.TgaBackground = TIERGB{e[473], e[472], e[471]};
    const uint16_t aspectNum = Le16(e + 474), aspectDen = Le16(e + 476);
    if (aspectNum != 0 && aspectDen != 0)
        params.TgaAspectRatio = double(aspectNum) / aspectDen;
    const uint16_t gammaNum = Le16(e + 478), gammaDen = Le16(e + 480);
    if (gammaNum != 0 && gammaDen != 0)
        params.TgaGamma = double(gammaNum) / gammaDen;
}

// A 5-bit channel at full range, v x 255 / 31: 31 is white, not 248. (Scaled as ImageMagick and
// netpbm read Targa files; repeating the bits would differ by one for about half the values.)
const std::array<uint8_t, 32>& Widened5()
{
    static const std::array<uint8_t, 32> table = [] {
        std::array<uint8_t, 32> t {};
        for (uint32_t v = 0; v < 32; ++v)
            t[v] = static_cast<uint8_t>(v * 255 / 31);
        return t;
    }();
    return table;
}

// A 5-5-5 value, blue in the low bits; the top (attribute) bit is not colour.
TIERGB Rgb555(uint16_t v)
{
    const auto& w = Widened5();
    return TIERGB { w[v & 31], w[(v >> 5) & 31], w[(v >> 10) & 31] };
}

TIERGB MapEntry(const uint8_t* p, int entryBits)
{
    if (entryBits <= 16)
        return Rgb555(Le16(p));
    return TIERGB { p[0], p[1], p[2] }; // a 32-bit entry's alpha byte is not used
}

// A packet may run on into the next row: writers of the first version of the format code the
// whole image as one pixel stream.
struct TPacketState {
    int64_t Left = 0;  // pixels of the current packet still to deliver
    bool Run = false;
    uint8_t Value[4] = {};
};

void DecodeRleRow(TTgaSource& src, TPacketState& pk, uint8_t* row, int64_t units, int unitSize)
{
    int64_t i = 0;
    while (i < units) {
        if (pk.Left == 0) {
            const uint8_t h = src.Byte();
            if (src.Missing) {
                std::memset(row + i * unitSize, 0, static_cast<size_t>((units - i) * unitSize));
                return;
            }
            pk.Run = (h & 0x80) != 0;
            pk.Left = (h & 0x7F) + 1;
            if (pk.Run)
                src.Take(pk.Value, unitSize);
        }
        const int64_t n = std::min(pk.Left, units - i);
        uint8_t* d = row + i * unitSize;
        if (!pk.Run)
            src.Take(d, n * unitSize);
        else if (unitSize == 1)
            std::memset(d, pk.Value[0], static_cast<size_t>(n));
        else
            for (int64_t j = 0; j < n; ++j, d += unitSize)
                std::memcpy(d, pk.Value, static_cast<size_t>(unitSize));
        pk.Left -= n;
        i += n;
    }
}

// How a file pixel becomes buffer pixels.
struct TPixelPlan {
    int Depth = 0; // bits per file pixel
    bool Gray16 = false; // 16 bits of gray, then alpha; else 16 bits are 5-5-5 plus an attribute bit
    bool InvertBits = false; // 1 bit: the stored map says 0 is white
};

// One file row in file pixel order to a buffer row (Bw1 bits or blue, green, red) and alpha bytes.
void ConvertRow(const uint8_t* s, const TPixelPlan& plan, int64_t width, const std::array<TIERGB, 256>& pal, uint8_t* d,
    uint8_t* alpha)
{
    switch (plan.Depth) {
    case 1: IECopyBwRow(d, s, width, plan.InvertBits); break;
    case 4: IEExpandIndexes4(d, s, width, pal); break;
    case 8: IEExpandIndexes8(d, s, width, pal); break;
    case 16:
        if (plan.Gray16) {
            for (int64_t x = 0; x < width; ++x, s += 2, d += 3) {
                d[0] = d[1] = d[2] = s[0];
                alpha[x] = s[1];
            }
        } else {
            for (int64_t x = 0; x < width; ++x, s += 2, d += 3) {
                const uint16_t v = Le16(s);
                const TIERGB c = Rgb555(v);
                d[0] = c.b, d[1] = c.g, d[2] = c.r;
                alpha[x] = (v & 0x8000) ? 255 : 0;
            }
        }
        break;
    case 24:
        std::memcpy(d, s, static_cast<size_t>(width * 3));
        break;
    case 32:
        for (int64_t x = 0; x < width; ++x, s += 4, d += 3) {
            d[0] = s[0], d[1] = s[1], d[2] = s[2];
            alpha[x] = s[3];
        }
        break;
    default:
        break;
    }
}

void MirrorRow(uint8_t* d, int depth, int64_t width, uint8_t* alpha)
{
    if (depth == 1) {
        std::vector<uint8_t> bits(static_cast<size_t>((width + 7) / 8), 0);
        for (int64_t x = 0; x < width; ++x) {
            const int64_t from = width - 1 - x;
            if (d[from >> 3] & (0x80 >> (from & 7)))
                bits[static_cast<size_t>(x >> 3)] |= static_cast<uint8_t>(0x80 >> (x & 7));
        }
        std::memcpy(d, bits.data(), bits.size());
        return;
    }
    for (int64_t a = 0, b = width - 1; a < b; ++a, --b)
        std::swap_ranges(d + a * 3, d + a * 3 + 3, d + b * 3);
    if (alpha)
        std::reverse(alpha, alpha + width);
}

// ---------------------------------------------------------------------------------------------
// Writer

// The fixed-point pairs of the extension area: trunc(value) x 10000 / 10000. A value the 16-bit
// numerator cannot hold is written as 0 / 0, "not given".
void PutRatio(uint8_t* p, double value)
{
    const double t = std::trunc(value);
    if (!(t >= 0 && t * 10000 <= 65535))
        return;
    PutLe16(p, static_cast<uint32_t>(t) * 10000);
    PutLe16(p + 2, 10000);
}

void PutText(uint8_t* p, const std::string& s)
{
    std::memcpy(p, s.data(), std::min<size_t>(s.size(), 40));  // the 41st byte stays the terminating zero
}

uint16_t Clamp16(int v) { return static_cast<uint16_t>(std::clamp(v, 0, 65535)); }

std::array<uint8_t, ExtensionSize> BuildExtensionArea(const TIOParamsVals& params)
{
    std::array<uint8_t, ExtensionSize> e{};
    PutText(e.data() + 2, params.TgaAuthor);
    const TIEDate& d = params.TgaDate;
    PutLe16(e.data() + 367, Clamp16(d.Month));
    PutLe16(e.data() + 369, Clamp16(d.Day));
    PutLe16(e.data() + 371, Clamp16(d.Year));
    PutLe16(e.data() + 373, Clamp16(d.Hour));
    PutLe16(e.data() + 375, Clamp16(d.Minute));
    PutLe16(e.data() + 377, Clamp16(d.Second));
    PutText(e.data() + 379, params.TgaImageName);
    e[471] = params.TgaBackground.r;
    e[472] = params.TgaBackground.g;
    e[473] = params.TgaBackground.b;
    PutRatio(e.data() + 474, params.TgaAspectRatio);
    PutRatio(e.data() + 478, params.TgaGamma);
    return e;
}

// One row of N-byte pixels as packets: 2 to 128 equal neighbours become a run; other pixels go
// into raw packets of at most 128 that end before the next equal pair.
template <int N>
void EncodeRle(const uint8_t* pixels, int64_t count, std::vector<uint8_t>& out)
{
    auto same = [pixels](int64_t a, int64_t b) { return std::memcmp(pixels + a * N, pixels + b * N, N) == 0; };
    auto flushRaw = [&](int64_t from, int64_t to) {
        while (from < to) {
            const int64_t n = std::min<int64_t>(to - from, MaxPacket);
            out.push_back(static_cast<uint8_t>(n - 1));
            out.insert(out.end(), pixels + from * N, pixels + (from + n) * N);
            from += n;
        }
    };
    int64_t p = 0, rawStart = 0;
    while (p < count) {
        if (p + 1 < count && same(p, p + 1)) {
            flushRaw(rawStart, p);
            int64_t end = p + 2;
            while (end < count && end - p < MaxPacket && same(p, end))
                ++end;
            out.push_back(static_cast<uint8_t>(0x80 | (end - p - 1)));
            out.insert(out.end(), pixels + p * N, pixels + (p + 1) * N);
            p = rawStart = end;
        } else {
            ++p;
        }
    }
    flushRaw(rawStart, count);
}

}  // namespace

void TGAReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                   bool paramsOnly)
{
    const int64_t start = stream.Position();
    params.TgaAuthor.clear();
    params.TgaImageName.clear();
    params.TgaDate = IECurrentDate();
    params.TgaBackground = TIERGB{};
    params.TgaAspectRatio = 1.0;
    params.TgaGamma = 2.2;
    ReadExtensionArea(stream, start, params);
    if (stream.Seek(start) < 0) {
        progress.Fail(TIEFailure::Corrupt, "TGA: the stream cannot go back to the header");
        return;
    }

    TTgaSource src(stream);
    uint8_t hb[HeaderSize];
    src.Take(hb, HeaderSize);
    const TTgaHeader h = ParseHeader(hb);
    if (src.Missing) {
        progress.Fail(TIEFailure::Truncated, "truncated: the header ends early");
        return;
    }
    if (!Accepted(h)) {
        FailHeader(h, progress);
        return;
    }
    params.TgaXOrigin = h.XOrigin;
    params.TgaYOrigin = h.YOrigin;
    params.Width = h.Width;
    params.Height = h.Height;
    params.SetDpiX(TImageIOBase::DefaultDpiX);
    params.SetDpiY(TImageIOBase::DefaultDpiY);
    params.TgaRle = h.Rle();
    uint8_t id[256];
    src.Take(id, h.IdLength);
    params.TgaDescription = FieldText(id, h.IdLength);

    // A 3-3-2 colour cube stands in for entries the map does not set.
    std::array<TIERGB, 256> pal;
    for (int i = 0; i < 256; ++i)
        pal[size_t(i)] = TIERGB{static_cast<uint8_t>((i & 3) * 64 + 60), static_cast<uint8_t>(((i >> 2) & 7) * 32 + 28),
                                static_cast<uint8_t>((i >> 5) * 32 + 28)};
    const int depth = h.PixelDepth;
    params.FreeColorMap();
    if (h.ColorMapType == 1) {
        const int entryBytes = (h.MapEntrySize + 7) / 8;
        std::vector<uint8_t> map(size_t(h.MapLength) * size_t(entryBytes));
        src.Take(map.data(), int64_t(map.size()));
        // Entries past index 255 cannot be reached by our pixels; they are skipped.
        for (int i = 0; i < h.MapLength && h.MapFirst + i < 256; ++i)
            pal[size_t(h.MapFirst + i)] = MapEntry(map.data() + size_t(i) * size_t(entryBytes), h.MapEntrySize);
        params.ColorMap.assign(pal.begin(), pal.begin() + std::min<int>(h.MapLength, 256));
    }
    // Gray files never look at a colour map, even when one is stored.
    const bool gray = (depth == 4 || depth == 8) && (h.Gray() || h.ColorMapType == 0);
    if (gray) {
        const int step = depth == 4 ? 17 : 1;
        for (int i = 0; i < (1 << depth); ++i) {
            const uint8_t v = static_cast<uint8_t>(i * step);
            pal[size_t(i)] = TIERGB{v, v, v};
        }
    }
    TPixelPlan plan;
    plan.Depth = depth;
    // Gray files of 16 bits hold a gray byte and an alpha byte.
    plan.Gray16 = depth == 16 && h.Gray();
    params.TgaGrayscale = gray || plan.Gray16;
    // The buffer's one bit means white; a stored map may say the opposite.
    plan.InvertBits = depth == 1 && h.ColorMapType == 1 && GrayLevel(pal[0]) > GrayLevel(pal[1]);
    // 16-bit colour carries alpha in its top bit when the descriptor gives it one alpha bit.
    const bool withAlpha
        = (depth == 32 && (h.Descriptor & DescAlpha8)) || (depth == 16 && (h.Descriptor & DescAlphaBits));

    switch (depth) {
    case 16:
        if (plan.Gray16)
            params.BitsPerSample = 8, params.SamplesPerPixel = withAlpha ? 2 : 1;
        else
            params.BitsPerSample = 5, params.SamplesPerPixel = 3;
        break;
    case 24: params.BitsPerSample = 8, params.SamplesPerPixel = 3; break;
    case 32: params.BitsPerSample = 8, params.SamplesPerPixel = 4; break;
    default: params.BitsPerSample = depth, params.SamplesPerPixel = 1; break;
    }
    if (paramsOnly)
        return;
    if (h.Width == 0 || h.Height == 0) {
        // Nothing to load is a failed load.
        progress.Fail(TIEFailure::Corrupt, "TGA: the image is empty (" + SizeText(h.Width, h.Height) + ")");
        return;
    }

    // File pixel units: packed bytes below 8 bits, whole pixels above.
    const int unitSize = depth <= 8 ? 1 : depth / 8;
    const int64_t width = h.Width, height = h.Height;
    const int64_t rowUnits = depth < 8 ? (width * depth + 7) / 8 : width;
    const TIEPixelFormat format = depth == 1 ? TIEPixelFormat::Bw1 : TIEPixelFormat::Rgb24;
    const int bufferBits = depth == 1 ? 1 : 24;
    // Buffer bytes one unit can produce (a 32-bit pixel also fills an alpha byte).
    const int64_t outPerUnit = depth == 1 ? 1 : depth == 4 ? 6 : depth >= 16 ? 4 : 3;
    const int64_t expansion
        = h.Rle() ? (MaxPacket * outPerUnit + unitSize) / (1 + unitSize) : (outPerUnit + unitSize - 1) / unitSize;
    const int64_t available = std::max<int64_t>(stream.Size() - stream.Position(), 0);
    if (!IEPlausibleSize(width, height, bufferBits, available, expansion)) {
        IEFailImplausibleSize(progress, width, height, bufferBits, available);
        return;
    }
    if (!bitmap.Allocate(static_cast<int32_t>(width), static_cast<int32_t>(height), format)) {
        progress.Fail(TIEFailure::OutOfMemory, "not enough memory for " + SizeText(width, height));
        return;
    }
    TIEBitmap* alpha = withAlpha ? &bitmap.AlphaPlane() : nullptr;
    // The descriptor's bit 5 alone says which row comes first; bit 4 mirrors each row.
    const bool topFirst = (h.Descriptor & DescTopToBottom) != 0;
    const bool mirror = (h.Descriptor & DescRightToLeft) != 0;

    TAccessScope guard(bitmap, 2);
    std::optional<TAccessScope> alphaGuard;
    if (alpha)
        alphaGuard.emplace(*alpha, 2);
    const int64_t rowLength = bitmap.RowLength();
    std::vector<uint8_t> fileRow(static_cast<size_t>(rowUnits * unitSize));
    std::vector<uint8_t> outRow(static_cast<size_t>(rowLength), 0);
    std::vector<uint8_t> alphaRow(static_cast<size_t>(width), 255);
    TPacketState packet;
    progress.SetRows(height);
    int64_t whole = -1; // rows read in full before the data ran out
    int64_t k = 0;
    for (; k < height; ++k) {
        progress.Report(k);
        if (progress.Aborted())
            break;
        if (h.Rle())
            DecodeRleRow(src, packet, fileRow.data(), rowUnits, unitSize);
        else
            src.Take(fileRow.data(), int64_t(fileRow.size()));
        if (src.Missing && whole < 0)
            whole = k;
        ConvertRow(fileRow.data(), plan, width, pal, outRow.data(), alphaRow.data());
        if (mirror)
            MirrorRow(outRow.data(), depth, width, alpha ? alphaRow.data() : nullptr);
        const auto y = static_cast<int32_t>(topFirst ? k : height - 1 - k);
        std::memcpy(bitmap.RowPointer(y), outRow.data(), outRow.size());
        if (alpha)
            std::memcpy(alpha->RowPointer(y), alphaRow.data(), alphaRow.size());
    }
    // Rows an abort left out must not keep what the allocation happened to hold.
    for (; k < height; ++k) {
        const auto y = static_cast<int32_t>(topFirst ? k : height - 1 - k);
        std::memset(bitmap.RowPointer(y), 0, static_cast<size_t>(rowLength));
    }
    alphaGuard.reset();
    // The attribute bit of 16-bit pixels is often left 0 by writers that declare it.
    if (depth == 16)
        BMPDropSilentAlpha(bitmap);
    if (src.Missing)
        progress.Fail(TIEFailure::Truncated,
            "truncated: " + std::to_string(std::max<int64_t>(whole, 0)) + " of " + std::to_string(height) + " rows");
}

void TGAEncodeRleRow(const uint8_t* pixels, int64_t count, int pixelSize, std::vector<uint8_t>& out)
{
    switch (pixelSize) {
    case 1: EncodeRle<1>(pixels, count, out); break;
    case 2: EncodeRle<2>(pixels, count, out); break;
    case 3: EncodeRle<3>(pixels, count, out); break;
    case 4: EncodeRle<4>(pixels, count, out); break;
    default: break;
    }
}

void TGAWriteStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress)
{
    bool localAbort = false;
    bool& abortFlag = progress.Aborting ? *progress.Aborting : localAbort;
    const int32_t width = bitmap.Width(), height = bitmap.Height();
    // The header holds 16-bit sizes.
    if (width <= 0 || height <= 0 || width > 0xFFFF || height > 0xFFFF ||
        bitmap.PixelFormat() == TIEPixelFormat::Empty) {
        abortFlag = true;
        if (width > 0xFFFF || height > 0xFFFF)
            progress.Fail(TIEFailure::TooLarge, "image too large for a TGA file (" + SizeText(width, height) + ")");
        else
            progress.Fail(TIEFailure::WriteFailed, "TGA: nothing to write: the image is empty");
        return;
    }

    int depth = 24;
    bool gray = false;
    if (params.SamplesPerPixel == 1) {
        depth = params.BitsPerSample == 1 ? 1 : params.BitsPerSample == 4 ? 4 : 8;
        gray = depth == 8 && params.TgaGrayscale;
        if (depth != 8)
            params.TgaRle = false;
    } else if (HasTransparency(bitmap)) {
        depth = 32;
        params.TgaRle = false;
    }
    const bool rle = params.TgaRle;
    const bool mapped = (depth == 4 || depth == 8) && !gray;

    // Choose the pixels and the palette before anything is written.
    std::unique_ptr<TIEBitmap> rgbHolder, bwHolder;
    std::unique_ptr<TIEQuantizer> quantizer;
    std::vector<TIERGB> palette;
    TIEBitmap* source = nullptr;
    if (depth == 1) {
        std::vector<TIERGB> bits;  // a gray file: the two colours are not stored
        source = &IEBwView(bitmap, rgbHolder, bwHolder, bits);
    } else {
        source = &IERgbView(bitmap, rgbHolder);
        if (depth == 4 || depth == 8) {
            quantizer = IEChoosePalette(*source, depth == 4 ? 16 : 256, palette);
            params.ColorMap = palette;
        }
    }
    const TIEPixelFormat wanted = depth == 1 ? TIEPixelFormat::Bw1 : TIEPixelFormat::Rgb24;
    if (source->Width() != width || source->Height() != height || source->PixelFormat() != wanted) {
        abortFlag = true;  // a conversion did not deliver what the writer needs
        progress.Fail(
            TIEFailure::OutOfMemory, "not enough memory to convert " + SizeText(width, height) + " for writing");
        return;
    }

    const int64_t start = stream.Position();
    TIEBufferedWriter out(stream, abortFlag);
    const std::string description = params.TgaDescription.substr(0, 254);  // the length byte counts the zero too
    uint8_t head[HeaderSize] = {};
    head[0] = static_cast<uint8_t>(description.size() + 1);
    head[1] = mapped ? 1 : 0;
    if (depth == 1)
        head[2] = TypeGray;
    else if (mapped)
        head[2] = rle ? TypeRleMapped : TypeMapped;
    else if (gray)
        head[2] = rle ? TypeRleGray : TypeGray;
    else
        head[2] = rle ? TypeRleTrueColor : TypeTrueColor;
    if (mapped) {
        PutLe16(head + 5, static_cast<uint32_t>(palette.size()));
        head[7] = 24;
    }
    PutLe16(head + 8, static_cast<uint32_t>(params.TgaXOrigin));
    PutLe16(head + 10, static_cast<uint32_t>(params.TgaYOrigin));
    PutLe16(head + 12, static_cast<uint32_t>(width));
    PutLe16(head + 14, static_cast<uint32_t>(height));
    head[16] = static_cast<uint8_t>(depth);
    head[17] = static_cast<uint8_t>(DescTopToBottom | (depth == 32 ? DescAlpha8 : 0));
    out.Pending.assign(head, head + HeaderSize);
    out.Pending.insert(out.Pending.end(), description.begin(), description.end());
    out.Pending.push_back(0);
    if (mapped)
        for (const TIERGB& c : palette)
            out.Pending.insert(out.Pending.end(), {c.b, c.g, c.r});

    // Palette index to output byte: the index itself, or its colour's gray level.
    std::array<uint8_t, 256> indexByte{};
    for (size_t i = 0; i < palette.size(); ++i)
        indexByte[i] = static_cast<uint8_t>(gray ? GrayLevel(palette[i]) : i);
    std::optional<TIEColorIndexer> indexer;
    if (quantizer)
        indexer.emplace(*quantizer, static_cast<int>(palette.size()) - 1);

    TIEBitmap* alpha = depth == 32 ? &bitmap.AlphaPlane() : nullptr;
    TAccessScope guard(*source, 1);
    std::optional<TAccessScope> alphaGuard;
    if (alpha)
        alphaGuard.emplace(*alpha, 1);
    const int pixelSize = depth <= 8 ? 1 : depth / 8;
    std::vector<uint8_t> row(static_cast<size_t>(depth < 8 ? (int64_t(width) * depth + 7) / 8 : int64_t(width) * pixelSize));
    progress.SetRows(height);
    for (int32_t y = 0; y < height; ++y) {
        progress.Report(y);
        if (progress.Aborted())
            return;
        const uint8_t* s = source->RowPointer(y);
        uint8_t* d = row.data();
        switch (depth) {
        case 1:
            IECopyBwRow(d, s, width);
            break;
        case 4:
        case 8:
            if (depth == 4)
                std::fill(row.begin(), row.end(), 0);
            for (int32_t x = 0; x < width; ++x, s += 3) {
                const uint8_t index = indexer->Index(s);
                if (depth == 8)
                    d[x] = indexByte[index];
                else
                    d[x >> 1] |= static_cast<uint8_t>((x & 1) ? index : index << 4);
            }
            break;
        case 24:
            std::memcpy(d, s, row.size());
            break;
        case 32: {
            const uint8_t* a = alpha->RowPointer(y);
            for (int32_t x = 0; x < width; ++x, s += 3, d += 4)
                d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = a[x];
            break;
        }
        default:
            break;
        }
        if (rle)
            TGAEncodeRleRow(row.data(), width, pixelSize, out.Pending);
        else
            out.Pending.insert(out.Pending.end(), row.begin(), row.end());
        if (!out.FlushIfFull()) {
            progress.Fail(TIEFailure::WriteFailed,
                "TGA: write failed at row " + std::to_string(y) + " of " + std::to_string(height));
            return;
        }
    }

    const int64_t extensionOffset = stream.Position() + int64_t(out.Pending.size()) - start;
    uint8_t footer[FooterSize] = {};
    // A file too large for the 32-bit offset keeps its pixels and goes without the extension area.
    if (extensionOffset <= 0xFFFFFFFF) {
        const auto area = BuildExtensionArea(params);
        out.Pending.insert(out.Pending.end(), area.begin(), area.end());
        PutLe32(footer, static_cast<uint32_t>(extensionOffset));
    }
    std::memcpy(footer + 8, Signature, sizeof Signature);
    out.Pending.insert(out.Pending.end(), footer, footer + FooterSize);
    if (!out.Flush())
        progress.Fail(TIEFailure::WriteFailed, "TGA: write failed at the end of the file");
}

namespace {

void PrepareTga(const TFormatValues& v, TColorMode mode, TImageProc& proc, TIOParamsVals& p)
{
    p.TgaRle = v.Get("Compress") == 1;
    if (mode == TColorMode::Colors256)
        proc.ConvertTo(256, BwOrdered);
    else if (mode == TColorMode::Gray)
        proc.ConvertToGray();
    p.BitsPerSample = 8;
    p.SamplesPerPixel = mode == TColorMode::Colors256 ? 1 : 3;
}

TIEOutputFormat TgaOutput(int index, const char* caption, const char* extension)
{
    using enum TColorMode;
    TIEOutputFormat o;
    o.Index = index;
    o.Caption = caption;
    o.Extension = extension;
    o.Writer = ioTGA;
    o.Section = "TGA";
    o.Keys = { NumberKey("Compress", 0, 1, 1) };
    o.Colors = { Colors256, Gray, TrueColor };
    o.Transparent = ColorModesExcept({ Colors256 }); // the colour-mapped file has no alpha
    o.Prepare = PrepareTga;
    o.OptionsEntry = "Invoke_TGAOptionsDialog";
    o.HelpPage = "TGA_Save_Options";
    return o;
}

} // namespace

TIEFileFormatInfo TgaFormat()
{
    TIEFileFormatInfo f;
    f.FileType = ioTGA;
    f.FullName = "Targa Bitmap";
    f.Extensions = "TGA;TARGA;VDA;ICB;VST;PIX";
    f.DialogPage = 256;
    f.ReadFunction = TGAReadStream;
    f.WriteFunction = TGAWriteStream;
    f.HasWriter = true;
    f.ContentTests = { { DetectRank::Structure + 2, TryTGA } };
    f.DispatchOnlyExtensions = "WIN";
    f.Outputs = { TgaOutput(15, "Truevision Targa (TGA)", "tga"), TgaOutput(16, "Truevision Targa Bitmap (ICB)", "icb"),
        TgaOutput(17, "Truevision Targa Bitmap (PIX)", "pix"), TgaOutput(18, "Truevision Targa Bitmap (VDA)", "vda"),
        TgaOutput(19, "Truevision Targa Bitmap (VST)", "vst") };
    f.DescribeParams = [](const TIOParamsVals& p) {
        return std::string("RLE ") + (p.TgaRle ? "yes" : "no") + ", gray " + (p.TgaGrayscale ? "yes" : "no");
    };
    return f;
}

}  // namespace pixmill
