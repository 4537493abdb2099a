// Filters 1..8: a horizontal pass into a work image of output width by source height, then a
// vertical pass, both with 8.8 integer weights. The source row is spread into 16-bit planes over
// the mirrored range the lists reach, so every list is one run of consecutive samples.

#include "imaging/core/ielimits.h"
#include "imaging/core/procrows.h"
#include "resample_p.h"

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pixmill::resample {

using namespace procrows;

namespace {

// The source layouts Load can read; Bw1 is spread into one plane of 0 and 255, so it filters like
// gray.
enum class TInput { Rgb24, Gray8, Bw1 };

// Float division gives exactly trunc(sum / total) for totals in this range and sums below
// 255 * total (both exact in a float, and the quotient's distance to the next integer is at
// least 1 / total, far above the rounding error); larger sums end at 255 either way.
inline bool FloatExact(int32_t total)
{
    return total > 0 && total <= 65536;
}

// The source row spread into one 16-bit plane per channel over positions MinLeft .. MaxRight.
class TPlanes {
public:
    // Example: MinLeft -2, MaxRight 101, SourceSize 100 give Span 104, Stride 112, interior 0..99
    // at plane offsets 2..101, and four edges at positions -2, -1, 100, 101, whose source indices
    // come from MirrorIndex.
    TPlanes(const TAxisWeights& aw, int channels, TInput input)
        : Aw(aw)
        , Channels(channels)
        , Input(input)
    {
        Span = aw.MaxRight - aw.MinLeft + 1;
        Stride = Span + 8; // lists are padded to 8 samples
        // Zeroed once; Load writes only offsets 0..Span-1, so the 8 extra samples of each plane
        // stay 0 for the SSE2 loops, which read Padded samples from a list's start and may run
        // past Span.
        Data.assign(static_cast<size_t>(Stride * channels), 0);
        InteriorFirst = std::max<int64_t>(0, aw.MinLeft);
        InteriorLast = std::min<int64_t>(aw.SourceSize - 1, aw.MaxRight);
        // Each edge position gets its mirrored source index here, once, so every Load copies edges
        // without recomputing it.
        for (int64_t j = aw.MinLeft; j <= aw.MaxRight; ++j)
            if (j < 0 || j >= aw.SourceSize)
                Edges.push_back({ j - aw.MinLeft, MirrorIndex(j, aw.SourceSize) });
    }

    // Plane c starts c strides into Data; planes follow the byte order of the source pixel.
    const int16_t* Plane(int c) const { return Data.data() + Stride * c; }

    // Fills every plane offset from source row s: interior pixel j goes to offset j - MinLeft,
    // each edge offset takes its mirrored pixel.
    void Load(const uint8_t* s)
    {
        int16_t* p0 = Data.data();
        const int64_t shift = Aw.MinLeft;
        switch (Input) {
        case TInput::Rgb24: {
            int16_t* p1 = p0 + Stride;
            int16_t* p2 = p1 + Stride;
            for (int64_t j = InteriorFirst; j <= InteriorLast; ++j) {
                const uint8_t* px = s + 3 * j;
                p0[j - shift] = px[0];
                p1[j - shift] = px[1];
                p2[j - shift] = px[2];
            }
            for (const TEdge& e : Edges) {
                const uint8_t* px = s + 3 * int64_t(e.Index);
                p0[e.At] = px[0];
                p1[e.At] = px[1];
                p2[e.At] = px[2];
            }
            break;
        }
        case TInput::Gray8:
            for (int64_t j = InteriorFirst; j <= InteriorLast; ++j)
                p0[j - shift] = s[j];
            for (const TEdge& e : Edges)
                p0[e.At] = s[e.Index];
            break;
        case TInput::Bw1:
            for (int64_t j = InteriorFirst; j <= InteriorLast; ++j)
                p0[j - shift] = BitAt(s, j) ? 255 : 0;
            for (const TEdge& e : Edges)
                p0[e.At] = BitAt(s, e.Index) ? 255 : 0;
            break;
        }
    }

private:
    // At is the plane offset; Index is the mirrored source column.
    struct TEdge {
        int64_t At;
        int32_t Index;
    };
    const TAxisWeights& Aw;
    int Channels;
    TInput Input;
    int64_t Span = 0, Stride = 0, InteriorFirst = 0, InteriorLast = -1;
    std::vector<int16_t> Data;
    std::vector<TEdge> Edges;
};

// One work row of three channels; out must have room for one byte past 3 * lists.
void HorizontalRow3(const TPlanes& planes, const TAxisWeights& aw, uint8_t* out)
{
    // Results of planes 0, 1 and 2 go to out[0], out[1] and out[2], so the work row keeps the
    // source byte order.
    const int16_t* pb = planes.Plane(0);
    const int16_t* pg = planes.Plane(1);
    const int16_t* pr = planes.Plane(2);
    const int16_t* weights = aw.Weights.data();
    const size_t n = aw.Lists.size();
    for (size_t i = 0; i < n; ++i, out += 3) {
        const TAxisWeights::TList& l = aw.Lists[i];
        const int16_t* wt = weights + l.Offset;
        // base is the list's first sample as a plane offset, the same for every plane.
        const int64_t base = l.Left - aw.MinLeft;
#if defined(__SSE2__)
        __m128i ab = _mm_setzero_si128(), ag = _mm_setzero_si128(), ar = _mm_setzero_si128();
        // _mm_madd_epi16 multiplies eight samples by eight weights and adds neighbouring products,
        // leaving four 32-bit partial sums per channel.
        for (int32_t k = 0; k < l.Padded; k += 8) {
            const __m128i wv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wt + k));
            ab = _mm_add_epi32(
                ab, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + base + k)), wv));
            ag = _mm_add_epi32(
                ag, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pg + base + k)), wv));
            ar = _mm_add_epi32(
                ar, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pr + base + k)), wv));
        }
        // Horizontal sums of the three accumulators into lanes [b g r 0].
        const __m128i zero = _mm_setzero_si128();
        // bg holds [b0+b2, g0+g2, b1+b3, g1+g3] and r0 holds [r0+r2, 0, r1+r3, 0]; adding their
        // low and high 64-bit halves gives [b, g, r, 0].
        const __m128i bg = _mm_add_epi32(_mm_unpacklo_epi32(ab, ag), _mm_unpackhi_epi32(ab, ag));
        const __m128i r0 = _mm_add_epi32(_mm_unpacklo_epi32(ar, zero), _mm_unpackhi_epi32(ar, zero));
        const __m128i sums = _mm_add_epi32(_mm_unpacklo_epi64(bg, r0), _mm_unpackhi_epi64(bg, r0));
        if (FloatExact(l.Total)) {
            __m128 q = _mm_div_ps(_mm_cvtepi32_ps(sums), _mm_set1_ps(static_cast<float>(l.Total)));
            // Clamped to 0..255 before truncation, so the two saturating packs below leave the
            // values unchanged and the low four bytes read b, g, r, 0.
            q = _mm_min_ps(_mm_max_ps(q, _mm_setzero_ps()), _mm_set1_ps(255.0f));
            __m128i v = _mm_cvttps_epi32(q);
            v = _mm_packs_epi32(v, v);
            v = _mm_packus_epi16(v, v);
            const int32_t bytes = _mm_cvtsi128_si32(v);
            std::memcpy(out, &bytes, 4); // the fourth byte is overwritten by the next pixel
        } else {
            // Totals outside FloatExact's range finish through FinishSum, as the build without
            // SSE2 does.
            alignas(16) int32_t s[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(s), sums);
            out[0] = FinishSum(s[0], l.Total);
            out[1] = FinishSum(s[1], l.Total);
            out[2] = FinishSum(s[2], l.Total);
        }
#else
        int32_t sb = 0, sg = 0, sr = 0;
        // Without SSE2 only Count samples are summed; the padding is never read.
        for (int32_t k = 0; k < l.Count; ++k) {
            sb += wt[k] * pb[base + k];
            sg += wt[k] * pg[base + k];
            sr += wt[k] * pr[base + k];
        }
        out[0] = FinishSum(sb, l.Total);
        out[1] = FinishSum(sg, l.Total);
        out[2] = FinishSum(sr, l.Total);
#endif
    }
}

void HorizontalRow1(const TPlanes& planes, const TAxisWeights& aw, uint8_t* out)
{
    const int16_t* p = planes.Plane(0);
    const int16_t* weights = aw.Weights.data();
    const size_t n = aw.Lists.size();
    for (size_t i = 0; i < n; ++i) {
        const TAxisWeights::TList& l = aw.Lists[i];
        const int16_t* wt = weights + l.Offset;
        const int64_t base = l.Left - aw.MinLeft;
#if defined(__SSE2__)
        __m128i acc = _mm_setzero_si128();
        for (int32_t k = 0; k < l.Padded; k += 8)
            acc = _mm_add_epi32(acc,
                _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + base + k)),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(wt + k))));
        // 0x4E swaps the 64-bit halves and 0xB1 swaps neighbouring lanes, so lane 0 ends with the
        // sum of all four.
        acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
        acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
        const int32_t s = _mm_cvtsi128_si32(acc);
#else
        int32_t s = 0;
        for (int32_t k = 0; k < l.Count; ++k)
            s += wt[k] * p[base + k];
#endif
        // One channel always finishes through FinishSum, with no float path.
        out[i] = FinishSum(s, l.Total);
    }
}

// A work row and its 8.8 weight from the vertical list.
struct TTap {
    const uint8_t* Row;
    int32_t Weight;
};

// One output row of the vertical pass over n bytes of the work rows named by taps.
void VerticalRow(const std::vector<TTap>& taps, int32_t total, int64_t n, uint8_t* out)
{
    int64_t x = 0;
#if defined(__SSE2__)
    // The SIMD loop runs only when float division is exact for this total; otherwise every byte
    // goes through the scalar loop.
    if (FloatExact(total)) {
        // Two rows per multiply-add: bytes of rows a and b interleave into 16-bit pairs.
        struct TPair {
            const uint8_t* A;
            const uint8_t* B;
            __m128i W;
        };
        std::vector<TPair> pairs;
        // Taps pair up; with an odd count the last pair reads row A twice, with weight 0 for the
        // second copy.
        for (size_t k = 0; k < taps.size(); k += 2) {
            const bool two = k + 1 < taps.size();
            // Weights pass through uint16_t so a negative one keeps its 16-bit pattern: -3 packs
            // as 0xFFFD, which madd reads back as -3; wa fills the low half, wb the high half.
            const uint32_t wa = static_cast<uint16_t>(taps[k].Weight);
            const uint32_t wb = two ? static_cast<uint16_t>(taps[k + 1].Weight) : 0u;
            pairs.push_back({ taps[k].Row, two ? taps[k + 1].Row : taps[k].Row,
                _mm_set1_epi32(static_cast<int32_t>(wa | (wb << 16))) });
        }
        const __m128 tf = _mm_set1_ps(static_cast<float>(total));
        const __m128 lim = _mm_set1_ps(255.0f);
        const __m128i zero = _mm_setzero_si128();
        for (; x + 16 <= n; x += 16) {
            __m128i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
            for (const TPair& p : pairs) {
                const __m128i ra = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.A + x));
                const __m128i rb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.B + x));
                // Interleaving bytes of A and B, then widening with zero, gives 16-bit pairs (a,
                // b) that madd turns into a*wa + b*wb; a0..a3 cover bytes x..x+3, x+4..x+7,
                // x+8..x+11 and x+12..x+15.
                const __m128i lo = _mm_unpacklo_epi8(ra, rb);
                const __m128i hi = _mm_unpackhi_epi8(ra, rb);
                a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), p.W));
                a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), p.W));
                a2 = _mm_add_epi32(a2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), p.W));
                a3 = _mm_add_epi32(a3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), p.W));
            }
            auto finish = [&](__m128i a) {
                const __m128 q = _mm_div_ps(_mm_cvtepi32_ps(a), tf);
                return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(q, _mm_setzero_ps()), lim));
            };
            const __m128i packed
                = _mm_packus_epi16(_mm_packs_epi32(finish(a0), finish(a1)), _mm_packs_epi32(finish(a2), finish(a3)));
            // Sixteen bytes per step; the remaining n % 16 bytes fall to the scalar loop.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), packed);
        }
    }
#endif
    // Scalar tail, and the whole row when SSE2 is absent or the total is not float-exact.
    for (; x < n; ++x) {
        int32_t s = 0;
        for (const TTap& t : taps)
            s += t.Weight * t.Row[x];
        out[x] = FinishSum(s, total);
    }
}

} // namespace

void WeightedResample(TIEBitmap& source, TIEBitmap& dest, TResampleFilter filter, const TIEProgressEvent* progress)
{
    const int32_t srcW = source.Width(), srcH = source.Height(), w = dest.Width(), h = dest.Height();
    // Empty images leave dest unchanged; so do source formats other than the three below and a
    // dest not in the expected format.
    if (!HasPixels(source) || !HasPixels(dest))
        return;
    TInput input;
    switch (source.PixelFormat()) {
    case TIEPixelFormat::Rgb24: input = TInput::Rgb24; break;
    case TIEPixelFormat::Gray8: input = TInput::Gray8; break;
    case TIEPixelFormat::Bw1: input = TInput::Bw1; break;
    default: return;
    }
    const int channels = input == TInput::Rgb24 ? 3 : 1;
    // Gray8 goes to Gray8, Rgb24 to Rgb24, and Bw1 to Rgb24: it is resampled as one gray channel
    // and each result byte is copied to three.
    const bool grayToRgb = input == TInput::Bw1;
    const TIEPixelFormat wanted = input == TInput::Gray8 ? TIEPixelFormat::Gray8 : TIEPixelFormat::Rgb24;
    if (dest.PixelFormat() != wanted)
        return;
    // Bytes per work row, output width times channels; the work buffer below adds 16 spare bytes
    // after the last row for the 4-byte store HorizontalRow3 makes past its last pixel.
    const int64_t workRow = int64_t(w) * channels;
    // IEImageBytes gives a negative size when the work image is too large, which is raised as an
    // allocation failure.
    if (IEImageBytes(w, srcH, 8 * channels) < 0)
        throw std::bad_alloc();
    // The horizontal pass counts srcH steps and the vertical pass w; the extra 0.5 keeps the last
    // report below 100: srcH 100 and w 100 end at 200*100/200.5 = 99.75, reported as 99.
    const double steps = double(srcH) + double(w) + 0.5;

    // Horizontal pass.
    const TAxisWeights xw = BuildAxisWeights(filter, srcW, w);
    // Every byte is written by the horizontal pass before it is read: no need to clear it first.
    const std::unique_ptr<uint8_t[]> work(new uint8_t[static_cast<size_t>(workRow * srcH + 16)]);
    {
        // Built once and refilled for each source row, so the edge table is shared by all rows.
        TPlanes planes(xw, channels, input);
        TAccessScope readSource(source, ReadRows);
        for (int32_t y = 0; y < srcH; ++y) {
            planes.Load(source.RowPointer(y));
            uint8_t* out = work.get() + workRow * y;
            if (channels == 3)
                HorizontalRow3(planes, xw, out);
            else
                HorizontalRow1(planes, xw, out);
            Report(progress, static_cast<int>(double(int64_t(y + 1) * 100) / steps));
        }
    }

    // Vertical pass, row by row; progress is reported per output column as the columns are
    // completed in proportion.
    const TAxisWeights yw = BuildAxisWeights(filter, srcH, h);
    // Only the Bw1 path needs a gray staging row; otherwise VerticalRow writes straight into dest.
    std::vector<uint8_t> line(static_cast<size_t>(grayToRgb ? workRow : 0));
    std::vector<TTap> taps;
    int64_t columnsReported = 0;
    TAccessScope writeDest(dest, WriteRows);
    for (int32_t y = 0; y < h; ++y) {
        // One list per output row; its sample positions may fall outside 0..srcH-1 and are
        // mirrored back.
        const TAxisWeights::TList& l = yw.Lists[static_cast<size_t>(y)];
        taps.clear();
        for (int32_t k = 0; k < l.Count; ++k) {
            const int16_t wt = yw.Weights[static_cast<size_t>(l.Offset + k)];
            // Zero weights are dropped so VerticalRow spends no work on them.
            if (wt != 0)
                taps.push_back({ work.get() + workRow * MirrorIndex(l.Left + k, srcH), wt });
        }
        uint8_t* d = dest.RowPointer(y);
        if (grayToRgb) {
            VerticalRow(taps, l.Total, workRow, line.data());
            for (int32_t x = 0; x < w; ++x)
                std::memset(d + 3 * int64_t(x), line[static_cast<size_t>(x)], 3);
        } else {
            VerticalRow(taps, l.Total, workRow, d);
        }
        if (progress && *progress) {
            // Columns are reported in step with rows: h 4 and w 10 give targets 2, 5, 7 and 10, so
            // exactly w reports follow the srcH of the first pass.
            const int64_t target = int64_t(y + 1) * w / h;
            for (; columnsReported < target; ++columnsReported)
                (*progress)(static_cast<int>(double((int64_t(srcH) + columnsReported + 1) * 100) / steps));
        }
    }
}

} // namespace pixmill::resample
