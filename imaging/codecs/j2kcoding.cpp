// The coding-style part of the look before decoding: how many precinct and code-block records the
// library will allocate for one tile.

#include "imaging/core/iestream.h"
#include "j2klayout.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace pixmill {
namespace {

// The library's records, measured on a decode of 50 million one-sample code blocks.
constexpr double CodeBlockBytes = 384, PrecinctBytes = 256;
constexpr int MaxLevels = 32; // decomposition levels the format allows
constexpr int64_t Chunk = 1 << 16;
constexpr int64_t MaxSegmentBytes = 64; // more than any COD or COC segment we read: 2 + 2 + 2 + 10 + 33

// One coding style: what SPcod / SPcoc say.
struct TCodingStyle {
    int Levels = 0;
    int XcbExp = 6, YcbExp = 6; // code-block size exponents
    std::vector<uint8_t> Precincts; // PPx in the low, PPy in the high nibble, per resolution; empty: 15
    friend bool operator<(const TCodingStyle& a, const TCodingStyle& b)
    {
        return std::tie(a.Levels, a.XcbExp, a.YcbExp, a.Precincts)
            < std::tie(b.Levels, b.XcbExp, b.YcbExp, b.Precincts);
    }
};

double CeilPow2(double v, int e)
{
    return std::ceil(std::ldexp(v, -e));
}

// Records for one tile-component of w x h samples (a little generous at the edges).
double ComponentStructureBytes(const TCodingStyle& cs, double w, double h)
{
    double bytes = 0;
    for (int r = 0; r <= cs.Levels; ++r) {
        const int ppx = cs.Precincts.empty() ? 15 : cs.Precincts[size_t(r)] & 0x0F;
        const int ppy = cs.Precincts.empty() ? 15 : cs.Precincts[size_t(r)] >> 4;
        const double rw = CeilPow2(w, cs.Levels - r), rh = CeilPow2(h, cs.Levels - r);
        bytes += (CeilPow2(rw, ppx) + 1) * (CeilPow2(rh, ppy) + 1) * PrecinctBytes;
        // Code blocks never cross a precinct; a subband's precincts are half the resolution's.
        const int xe = std::max(0, std::min(cs.XcbExp, r > 0 ? ppx - 1 : ppx));
        const int ye = std::max(0, std::min(cs.YcbExp, r > 0 ? ppy - 1 : ppy));
        const double bw = r > 0 ? CeilPow2(rw, 1) : rw, bh = r > 0 ? CeilPow2(rh, 1) : rh;
        bytes += (r > 0 ? 3 : 1) * (CeilPow2(bw, xe) + 1) * (CeilPow2(bh, ye) + 1) * CodeBlockBytes;
    }
    return bytes;
}

// The style applied to every component of the largest tile: a COC for one component is counted as
// if it held for all, which errs on the safe side.
double TileStructureBytes(const TJ2kLayout& layout, const TCodingStyle& cs)
{
    const double tw = double(std::min<int64_t>(layout.XTsiz, layout.Width()));
    const double th = double(std::min<int64_t>(layout.YTsiz, layout.Height()));
    std::map<std::pair<int, int>, int> steps; // components grouped by subsampling
    for (const TJ2kComponentInfo& c : layout.Components)
        if (c.XRsiz > 0 && c.YRsiz > 0)
            ++steps[{ c.XRsiz, c.YRsiz }];
    double bytes = 0;
    for (const auto& [step, count] : steps)
        bytes += count * ComponentStructureBytes(cs, std::ceil(tw / step.first) + 1, std::ceil(th / step.second) + 1);
    return bytes;
}

// p points at the marker (0xFF 0x52 or 0x53) with n bytes available; false when it does not hold a
// complete, sensible segment (the library rejects such segments itself).
bool ParseCodingStyle(const uint8_t* p, int64_t n, size_t components, TCodingStyle& cs)
{
    if (n < 4)
        return false;
    const int64_t length = int64_t(p[2]) << 8 | p[3];
    const uint8_t* body = p + 4;
    const int64_t bodyLength = std::min<int64_t>(length - 2, n - 4);
    const bool coc = p[1] == 0x53;
    const int64_t at = coc ? (components < 257 ? 1 : 2) : 0; // past Ccoc
    const int64_t sp = coc ? at + 1 : 5; // SPcod / SPcoc, after Scod / Scoc and SGcod
    if (bodyLength < sp + 5)
        return false;
    const bool userPrecincts = (body[at] & 1) != 0;
    cs.Levels = body[sp];
    if (cs.Levels > MaxLevels)
        return false;
    cs.XcbExp = std::clamp((body[sp + 1] & 0x0F) + 2, 2, 10);
    cs.YcbExp = std::clamp((body[sp + 2] & 0x0F) + 2, 2, 10);
    cs.Precincts.clear();
    if (userPrecincts) {
        if (bodyLength < sp + 5 + cs.Levels + 1)
            return false;
        cs.Precincts.assign(body + sp + 5, body + sp + 5 + cs.Levels + 1);
    }
    return true;
}

// Marker segments any one file may make us read: far more than the headers of 65535 tiles hold, and
// a bound on what a file of overlapping fake tile-part headers can cost.
constexpr int64_t MaxSegmentReads = int64_t(1) << 22;

struct TCodingScan {
    TIEStream& Stream;
    const int64_t End;
    TJ2kLayout& Layout;
    std::set<TCodingStyle> Seen;
    int64_t Reads = 0;

    // Follows the chain of marker segments of one header from pos until a marker that ends it (SOT
    // for the main header, SOD for a tile-part header, EOC) or a break in the chain, where the
    // library stops reading as well.
    void WalkHeader(int64_t pos)
    {
        while (End - pos >= 4) {
            if (++Reads > MaxSegmentReads) {
                Layout.TileStructureBytes = HUGE_VAL; // not a file anyone wrote: refuse it
                return;
            }
            uint8_t seg[MaxSegmentBytes];
            if (Stream.Seek(pos) != pos || !Stream.ReadExact(seg, 4))
                return;
            const uint32_t marker = uint32_t(seg[0]) << 8 | seg[1];
            const int64_t length = int64_t(seg[2]) << 8 | seg[3];
            if (seg[0] != 0xFF || marker == 0xFF90 || marker == 0xFF93 || marker == 0xFFD9 || length < 2)
                return;
            if (marker == 0xFF52 || marker == 0xFF53) {
                const int64_t more = std::min<int64_t>({ length - 2, MaxSegmentBytes - 4, End - pos - 4 });
                TCodingStyle cs;
                if (Stream.ReadExact(seg + 4, more) && ParseCodingStyle(seg, 4 + more, Layout.Components.size(), cs)
                    && Seen.insert(cs).second)
                    Layout.TileStructureBytes = std::max(Layout.TileStructureBytes, TileStructureBytes(Layout, cs));
            }
            pos += 2 + length;
        }
    }
};

} // namespace

void J2kScanCodingStyles(TIEStream& stream, int64_t end, TJ2kLayout& layout)
{
    const int64_t start = stream.Position();
    TCodingScan scan { stream, end, layout, {}, 0 };
    scan.WalkHeader(start);
    // Tile-part headers follow SOT markers. Marker codes from 0xFF90 up never occur inside coded
    // data, so a byte search finds every SOT however the tile parts are laid out (a search in a
    // comment segment may find more, which only makes the estimate more careful).
    std::vector<uint8_t> buf(static_cast<size_t>(Chunk));
    int64_t pos = start;
    while (pos < end - 3 && scan.Reads <= MaxSegmentReads) {
        const int64_t n = std::min(Chunk, end - pos);
        if (stream.Seek(pos) != pos || stream.Read(buf.data(), n) != n)
            return; // cut short: the library will stop at the same place
        const int64_t limit = n - 3; // an SOT's marker and length must be in the buffer
        for (int64_t i = 0; i < limit && scan.Reads <= MaxSegmentReads; ++i) {
            const uint8_t* p = &buf[size_t(i)];
            if (p[0] == 0xFF && p[1] == 0x90 && p[2] == 0 && p[3] == 10)
                scan.WalkHeader(pos + i + 12);
        }
        pos += limit;
    }
}

double TJ2kLayout::TileSampleBytes() const
{
    const double tw = double(std::min<int64_t>(XTsiz, Width())), th = double(std::min<int64_t>(YTsiz, Height()));
    double bytes = 0;
    for (const TJ2kComponentInfo& c : Components)
        if (c.XRsiz > 0 && c.YRsiz > 0)
            bytes += std::ceil(tw / c.XRsiz) * std::ceil(th / c.YRsiz) * 4;
    return bytes;
}

} // namespace pixmill
