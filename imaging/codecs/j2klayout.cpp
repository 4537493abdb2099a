#include "j2klayout.h"

#include "imaging/core/ielimits.h"
#include "imaging/core/iestream.h"

#include <algorithm>
#include <limits>
#include <string>

namespace pixmill {
namespace {

// Ceiling of a / b for the reference-grid arithmetic; b > 0.
int64_t CeilDiv(int64_t a, int64_t b)
{
    return (a + b - 1) / b;
}

uint32_t BE16(const uint8_t* p)
{
    return uint32_t(p[0]) << 8 | p[1];
}
uint32_t BE32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

constexpr uint32_t BoxType(const char (&t)[5])
{
    return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8 | uint8_t(t[3]);
}

// The library's own component limit; Csiz is 16 bits, but it refuses more than this.
constexpr size_t MaxComponents = 16384;
// Tiles are numbered by a 16-bit field.
constexpr int64_t MaxTiles = 65535;
// Once SIZ is read the library holds coding parameters for every tile: about 5 KiB per tile and
// 2.5 KiB per tile and component, measured; these bounds leave some room.
constexpr int64_t HeaderBytesPerTile = 6 << 10, HeaderBytesPerTileComponent = 3 << 10;
// Header cost that needs no justification, and the most any file may cost.
constexpr int64_t AlwaysAllowedHeaderBytes = int64_t(64) << 20, MaxHeaderBytes = int64_t(1) << 30;
// A tile with data needs at least one tile-part header (SOT and SOD) in the file.
constexpr int64_t MinTileBytes = 14;
// Precinct and code-block records: what needs no justification, and at most how many bytes per byte
// of a tile's samples (default 64 x 64 code blocks take about 1/32, the smallest allowed, 4 x 4,
// about 6).
constexpr int64_t AlwaysAllowedStructureBytes = int64_t(64) << 20;
constexpr double MaxStructurePerSampleByte = 8;
// Decoded samples that need no justification by the file's size.
constexpr int64_t AlwaysAllowedSampleBytes = int64_t(256) << 20;
// Real files carry a handful of boxes before the code stream; a scan must end.
constexpr int MaxBoxes = 4096;

struct TBox {
    uint32_t Type = 0;
    int64_t Payload = 0; // position of the box contents
    int64_t End = 0; // position after the box
};

// Sets the reason and says false.
bool Refuse(TIEStatus& why, TIEFailure failure, std::string reason)
{
    why.Set(failure, std::move(reason));
    return false;
}

std::string Text(int64_t v)
{
    return std::to_string(v);
}

// Reads the box header at the stream's position; limit is where the enclosing box ends.
bool ReadBox(TIEStream& s, int64_t limit, TBox& box, TIEStatus& why)
{
    const int64_t start = s.Position();
    uint8_t h[8];
    if (limit - start < 8 || !s.ReadExact(h, 8))
        return Refuse(why, TIEFailure::Truncated, "truncated: a JP2 box header at " + Text(start) + " is cut short");
    box.Type = BE32(h + 4);
    uint64_t length = BE32(h);
    int64_t headerBytes = 8;
    if (length == 1) {
        uint8_t x[8];
        if (limit - start < 16 || !s.ReadExact(x, 8))
            return Refuse(
                why, TIEFailure::Truncated, "truncated: a JP2 box header at " + Text(start) + " is cut short");
        length = uint64_t(BE32(x)) << 32 | BE32(x + 4);
        headerBytes = 16;
    } else if (length == 0) {
        length = uint64_t(limit - start); // the box runs to the end of the file
    }
    if (length < uint64_t(headerBytes))
        return Refuse(why, TIEFailure::Corrupt, "corrupt JP2 box at " + Text(start) + ": length " + Text(int64_t(length)));
    if (length > uint64_t(limit - start))
        return Refuse(why, TIEFailure::Truncated,
            "truncated: a JP2 box of " + std::to_string(length) + " bytes at " + Text(start) + " has only "
                + Text(limit - start));
    box.Payload = start + headerBytes;
    box.End = start + int64_t(length);
    return true;
}

// The colour box (colr) and palette of the JP2 header box; other boxes are not our concern here.
bool ScanHeaderBox(TIEStream& s, const TBox& jp2h, TJ2kLayout& layout, TIEStatus& why)
{
    bool haveColour = false;
    int64_t at = jp2h.Payload;
    for (int n = 0; n < MaxBoxes && at < jp2h.End; ++n) {
        TBox box;
        if (s.Seek(at) != at || !ReadBox(s, jp2h.End, box, why))
            return Refuse(why, TIEFailure::Truncated, "truncated: the JP2 header box is cut short");
        const int64_t size = box.End - box.Payload;
        if (box.Type == BoxType("colr") && !haveColour) {
            haveColour = true; // readers take the first colour box and ignore the others
            uint8_t c[7];
            if (size >= 7 && s.ReadExact(c, 7) && c[0] == 1)
                layout.EnumCS = BE32(c + 3);
        } else if (box.Type == BoxType("pclr")) {
            uint8_t p[3];
            if (size < 3 || !s.ReadExact(p, 3))
                return Refuse(why, TIEFailure::Corrupt, "corrupt JP2 palette box: " + Text(size) + " bytes");
            const int columns = p[2];
            if (columns == 0 || size < 3 + columns)
                return Refuse(why, TIEFailure::Corrupt, "corrupt JP2 palette box: " + Text(columns) + " columns");
            uint8_t bits[255];
            if (!s.ReadExact(bits, columns))
                return Refuse(why, TIEFailure::Truncated, "truncated: the JP2 palette box is cut short");
            layout.PalettePrecisions.clear();
            for (int i = 0; i < columns; ++i)
                layout.PalettePrecisions.push_back((bits[i] & 0x7F) + 1);
        }
        at = box.End;
    }
    return true;
}

// The code stream must open with SOC and SIZ.
bool ReadSiz(TIEStream& s, TJ2kLayout& layout, TIEStatus& why)
{
    uint8_t h[42];
    if (!s.ReadExact(h, sizeof h))
        return Refuse(why, TIEFailure::Truncated, "truncated: the JPEG 2000 SIZ segment is cut short");
    if (BE16(h) != 0xFF4F)
        return Refuse(why, TIEFailure::Corrupt, "corrupt JPEG 2000 code stream: no SOC marker");
    if (BE16(h + 2) != 0xFF51)
        return Refuse(why, TIEFailure::Corrupt, "corrupt JPEG 2000 code stream: no SIZ marker after SOC");
    const uint32_t lsiz = BE16(h + 4);
    const uint8_t* p = h + 8; // after Rsiz
    layout.Xsiz = BE32(p), layout.Ysiz = BE32(p + 4);
    layout.XOsiz = BE32(p + 8), layout.YOsiz = BE32(p + 12);
    layout.XTsiz = BE32(p + 16), layout.YTsiz = BE32(p + 20);
    layout.XTOsiz = BE32(p + 24), layout.YTOsiz = BE32(p + 28);
    const uint32_t csiz = BE16(p + 32);
    if (csiz > MaxComponents)
        return Refuse(why, TIEFailure::Unsupported, "JPEG 2000: " + Text(csiz) + " components are not supported");
    if (csiz == 0 || lsiz != 38 + 3 * csiz)
        return Refuse(why, TIEFailure::Corrupt,
            "corrupt JPEG 2000 SIZ segment: " + Text(csiz) + " components in " + Text(lsiz) + " bytes");
    std::vector<uint8_t> c(size_t(csiz) * 3);
    if (!s.ReadExact(c.data(), int64_t(c.size())))
        return Refuse(why, TIEFailure::Truncated, "truncated: the JPEG 2000 SIZ segment is cut short");
    layout.Components.resize(csiz);
    for (uint32_t i = 0; i < csiz; ++i) {
        TJ2kComponentInfo& ci = layout.Components[i];
        ci.Precision = (c[i * 3] & 0x7F) + 1;
        ci.Signed = (c[i * 3] & 0x80) != 0;
        ci.XRsiz = c[i * 3 + 1];
        ci.YRsiz = c[i * 3 + 2];
    }
    return true;
}

} // namespace

int64_t TJ2kLayout::TileCount() const
{
    if (XTsiz == 0 || YTsiz == 0 || Xsiz <= XTOsiz || Ysiz <= YTOsiz)
        return 0;
    return CeilDiv(int64_t(Xsiz) - XTOsiz, XTsiz) * CeilDiv(int64_t(Ysiz) - YTOsiz, YTsiz);
}

int64_t TJ2kLayout::SampleBytes() const
{
    constexpr int64_t Cap = int64_t(1) << 58; // samples; four bytes each still fit in 64 bits
    constexpr int64_t TooMany = std::numeric_limits<int64_t>::max();
    int64_t total = 0, largest = 0;
    for (const TJ2kComponentInfo& c : Components) {
        if (c.XRsiz == 0 || c.YRsiz == 0)
            return TooMany;
        const int64_t w = std::max<int64_t>(CeilDiv(Xsiz, c.XRsiz) - CeilDiv(XOsiz, c.XRsiz), 0);
        const int64_t h = std::max<int64_t>(CeilDiv(Ysiz, c.YRsiz) - CeilDiv(YOsiz, c.YRsiz), 0);
        if (w > 0 && h > Cap / w)
            return TooMany;
        const int64_t n = w * h;
        largest = std::max(largest, n);
        total += n;
        if (total > Cap)
            return TooMany;
    }
    // The palette turns one component into one new component per column.
    const int64_t columns = int64_t(PalettePrecisions.size());
    if (columns > 0 && largest > (Cap - total) / columns)
        return TooMany;
    return (total + columns * largest) * 4;
}

bool J2kScanLayout(TIEStream& stream, bool isJp2, TJ2kLayout& layout, TIEStatus* status)
{
    TIEStatus local;
    TIEStatus& why = status ? *status : local;
    TIEStreamPositionGuard guard(stream);
    layout = TJ2kLayout();
    if (!isJp2) {
        if (!ReadSiz(stream, layout, why))
            return false;
        J2kScanCodingStyles(stream, stream.Size(), layout);
        return true;
    }
    const int64_t end = stream.Size();
    int64_t at = stream.Position();
    for (int n = 0; n < MaxBoxes && at < end; ++n) {
        TBox box;
        if (stream.Seek(at) != at || !ReadBox(stream, end, box, why))
            return Refuse(why, TIEFailure::Truncated, "truncated: a JP2 box at " + Text(at) + " is cut short");
        if (box.Type == BoxType("jp2h") && !ScanHeaderBox(stream, box, layout, why))
            return false;
        if (box.Type == BoxType("jp2c")) {
            if (stream.Seek(box.Payload) != box.Payload || !ReadSiz(stream, layout, why))
                return Refuse(why, TIEFailure::Truncated, "truncated: the JP2 code stream box is cut short");
            J2kScanCodingStyles(stream, box.End, layout);
            return true;
        }
        at = box.End;
    }
    return Refuse(why, TIEFailure::Corrupt, "corrupt JP2 file: no code stream box");
}

bool J2kLayoutAcceptable(const TJ2kLayout& layout, int64_t availableBytes, bool checkSampleBytes, TIEStatus* status)
{
    TIEStatus local;
    TIEStatus& why = status ? *status : local;
    const int64_t width = layout.Width(), height = layout.Height();
    const std::string size = "(" + Text(width) + " x " + Text(height) + " pixels)";
    if (width <= 0 || height <= 0)
        return Refuse(why, TIEFailure::Corrupt, "corrupt JPEG 2000 image: size " + size);
    if (width > std::numeric_limits<int32_t>::max() || height > std::numeric_limits<int32_t>::max())
        return Refuse(why, TIEFailure::TooLarge, "image too large " + size);
    if (layout.Components.empty())
        return Refuse(why, TIEFailure::Corrupt, "corrupt JPEG 2000 image: no components");
    if (layout.Components.size() > MaxComponents)
        return Refuse(why, TIEFailure::Unsupported,
            "JPEG 2000: " + Text(int64_t(layout.Components.size())) + " components are not supported");
    for (const TJ2kComponentInfo& c : layout.Components) {
        if (c.Precision < 1 || c.Precision > 16)
            return Refuse(why, TIEFailure::Unsupported,
                "JPEG 2000: components of " + Text(c.Precision) + " bits are not supported");
        if (c.XRsiz < 1 || c.YRsiz < 1)
            return Refuse(why, TIEFailure::Corrupt,
                "corrupt JPEG 2000 image: subsampling " + Text(c.XRsiz) + " x " + Text(c.YRsiz));
    }
    for (int bits : layout.PalettePrecisions)
        if (bits < 1 || bits > 16)
            return Refuse(why, TIEFailure::Unsupported,
                "JPEG 2000: palette columns of " + Text(bits) + " bits are not supported");
    // The first tile must hold the image's first sample.
    if (layout.XTOsiz > layout.XOsiz || layout.YTOsiz > layout.YOsiz
        || int64_t(layout.XTOsiz) + layout.XTsiz <= layout.XOsiz
        || int64_t(layout.YTOsiz) + layout.YTsiz <= layout.YOsiz)
        return Refuse(why, TIEFailure::Corrupt, "corrupt JPEG 2000 image: the first tile misses the image");
    const int64_t tiles = layout.TileCount();
    if (tiles < 1)
        return Refuse(why, TIEFailure::Corrupt, "corrupt JPEG 2000 image: no tiles");
    if (tiles > MaxTiles)
        return Refuse(why, TIEFailure::TooLarge, "JPEG 2000: too many tiles (" + Text(tiles) + ")");
    const int64_t headerBytes
        = tiles * (HeaderBytesPerTile + HeaderBytesPerTileComponent * int64_t(layout.Components.size()));
    if (headerBytes > MaxHeaderBytes
        || (headerBytes > AlwaysAllowedHeaderBytes && availableBytes / MinTileBytes < tiles))
        return Refuse(why, TIEFailure::TooLarge,
            "JPEG 2000: " + Text(tiles) + " tiles of " + Text(int64_t(layout.Components.size()))
                + " components are too many for " + Text(availableBytes) + " bytes");
    // Tiny precincts or code blocks multiply the library's records per sample.
    if (layout.TileStructureBytes > double(AlwaysAllowedStructureBytes)
        && layout.TileStructureBytes > MaxStructurePerSampleByte * layout.TileSampleBytes())
        return Refuse(why, TIEFailure::TooLarge, "JPEG 2000: precincts or code blocks too small for the tile size");
    if (!checkSampleBytes)
        return true;
    const int64_t bytes = layout.SampleBytes();
    if (bytes > IEMaxImageBytes
        || !(bytes <= AlwaysAllowedSampleBytes || availableBytes >= bytes / J2kMaxExpansion / 2))
        return Refuse(why, TIEFailure::TooLarge, "image too large " + size + " for " + Text(availableBytes) + " bytes");
    return true;
}

} // namespace pixmill
