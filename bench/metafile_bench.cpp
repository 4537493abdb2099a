// Metafile rendering time: a large enhanced metafile (polygons, lines, ellipses, text and bitmaps,
// about 11000 records) drawn at its natural size of 2400 x 1800 pixels, with and without the second
// pass that builds the alpha plane. Items processed are records.

#include "imaging/codecs/metafile.h"
#include "imaging/codecs/metafilegui.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/core/ioparams.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

using namespace pixmill;

namespace {

// Builds an enhanced metafile in memory. Records are appended with Rec, and Finish then puts the
// header in front of them and a closing record after them.
class TEmfWriter {
public:
    void Rec(uint32_t type, std::initializer_list<int32_t> values, const std::vector<uint8_t>& tail = {})
    {
        // The size is 8 bytes for type and size, 4 per value, plus the tail rounded up to 4. Four
        // values and no tail give 24; eight values with the 64-byte face give 104.
        const size_t size = 8 + values.size() * 4 + (tail.size() + 3) / 4 * 4;
        Put(type);
        Put(uint32_t(size));
        for (int32_t v : values)
            Put(uint32_t(v));
        Bytes.insert(Bytes.end(), tail.begin(), tail.end());
        // Zero padding up to a multiple of 4 matches the size written above and keeps the next
        // record aligned.
        Bytes.resize((Bytes.size() + 3) / 4 * 4, 0);
        ++Count;
    }
    std::vector<uint8_t> Finish(int32_t frameW, int32_t frameH)
    {
        std::vector<uint8_t> body;
        // The records move into body so the header can be written first into the emptied Bytes.
        body.swap(Bytes);
        // The header is 27 words, 108 bytes, which matches its second word. The file size covers
        // header, records and the 20-byte closing record, and the record count adds those two to
        // Count.
        for (uint32_t v : { 1u, 108u, 0u, 0u, 6349u, 4761u, 0u, 0u, uint32_t(frameW), uint32_t(frameH), 0x464D4520u,
                 0x10000u, uint32_t(108 + body.size() + 20), Count + 2, 64u /* handles */, 0u, 0u, 0u, 1000u, 1000u,
                 100u, 100u, 0u, 0u, 0u, 100000u, 100000u })
            Put(v);
        Bytes.insert(Bytes.end(), body.begin(), body.end());
        // The closing record is five words, 20 bytes, which matches its own size field.
        for (uint32_t v : { 14u, 20u, 0u, 16u, 20u })
            Put(v);
        return Bytes;
    }
    // Counts only records written through Rec.
    uint32_t Count = 0;

private:
    void Put(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            Bytes.push_back(uint8_t(v >> (8 * i)));
    }
    std::vector<uint8_t> Bytes;
};

struct TLargeEmf {
    std::vector<uint8_t> Bytes;
    uint32_t Records = 0;
};

// Frame 635 x 476.25 mm: 2400 x 1800 pixels at 96 dpi, 6350 x 4762 pixels of the reference device.
TLargeEmf MakeLargeEmf()
{
    TEmfWriter w;
    uint32_t seed = 7;
    // The fixed seed makes every run draw the same shapes, and each result lies in 0 to n - 1.
    auto next = [&seed](int n) {
        seed = seed * 1103515245u + 12345u;
        return int((seed >> 8) % uint32_t(n));
    };
    for (int i = 0; i < 3000; ++i) {
        w.Rec(39, { 1, 0, next(0x1000000), 0 }); // brush
        w.Rec(37, { 1 });
        const int cx = next(6350), cy = next(4762);
        // Six points lie within -150 to 149 of a random centre, and the 6 before them matches the
        // six x, y pairs.
        std::initializer_list<int32_t> pts
            = { 0, 0, 0, 0, 6, cx + next(300) - 150, cy + next(300) - 150, cx + next(300) - 150, cy + next(300) - 150,
                  cx + next(300) - 150, cy + next(300) - 150, cx + next(300) - 150, cy + next(300) - 150,
                  cx + next(300) - 150, cy + next(300) - 150, cx + next(300) - 150, cy + next(300) - 150 };
        w.Rec(3, pts); // polygon
    }
    for (int i = 0; i < 1000; ++i) {
        w.Rec(38, { 2, 0, 1 + next(8), 0, next(0x1000000) }); // pen
        w.Rec(37, { 2 });
        // Three points anywhere in the 6350 × 4762 area.
        w.Rec(4, { 0, 0, 0, 0, 3, next(6350), next(4762), next(6350), next(4762), next(6350), next(4762) });
    }
    for (int i = 0; i < 500; ++i) {
        const int x = next(6000), y = next(4500);
        // Width and height are each 50 to 349.
        w.Rec(42, { x, y, x + 50 + next(300), y + 50 + next(300) }); // ellipse
    }
    // Text in a 40-pixel font.
    std::vector<uint8_t> face;
    for (char c : std::string("DejaVu Sans"))
        face.push_back(uint8_t(c)), face.push_back(0);
    face.resize(64, 0);
    w.Rec(82, { 3, -40, 0, 0, 0, 400, 0, 0 }, face);
    w.Rec(37, { 3 });
    w.Rec(18, { 1 });
    const std::u16string text = u"Metafile rendering";
    std::vector<uint8_t> chars;
    // The 18 characters become little-endian 16-bit units, giving a 36-byte tail.
    for (char16_t c : text)
        chars.push_back(uint8_t(c)), chars.push_back(uint8_t(c >> 8));
    for (int i = 0; i < 300; ++i)
        w.Rec(84,
            { 0, 0, 0, 0, 1, 0x3F800000, 0x3F800000, next(6000), next(4700), int32_t(text.size()), 76, 0, 0, 0, 0, 0,
                0 },
            chars);
    // 64 x 64 24-bit bitmaps drawn four times larger.
    std::vector<uint8_t> dib = { 40, 0, 0, 0, 64, 0, 0, 0, 64, 0, 0, 0, 1, 0, 24, 0 };
    // A 40-byte header giving 64 × 64 at 24 bits; rows of 192 bytes are already a multiple of 4,
    // so no padding is needed.
    dib.resize(40, 0);
    for (int i = 0; i < 64 * 64 * 3; ++i)
        dib.push_back(uint8_t(i * 7));
    // 80 equals 8 + 18 × 4, the tail's offset in this record, and 120 = 80 + 40 is the offset of
    // the pixels after the 40-byte header.
    for (int i = 0; i < 20; ++i)
        w.Rec(81,
            { 0, 0, 0, 0, next(6000), next(4500), 0, 0, 64, 64, 80, 40, 120, 64 * 64 * 3, 0, 0x00CC0020, 256, 256 },
            dib);
    // 3 × 3000 + 3 × 1000 + 500 + 3 + 300 + 20 = 12823 records; the count is taken before Finish,
    // so the header and closing record are not included.
    const uint32_t records = w.Count;
    return { w.Finish(63500, 47625), records };
}

void Render(benchmark::State& state, bool withAlpha)
{
    IEEnsureGuiApplication();
    // Built once, on the first call, and shared by both cases.
    static const TLargeEmf emf = MakeLargeEmf();
    for (auto _ : state) {
        TIEMemoryStream stream(emf.Bytes.data(), int64_t(emf.Bytes.size()));
        TIEBitmap bitmap;
        TIOParamsVals params;
        bool aborted = false;
        TProgressRec progress;
        progress.Aborting = &aborted;
        IEMetafileRender(stream, bitmap, params, progress, false, -1, -1, withAlpha, 0xFFFFFF);
        // A width other than 2400 means the frame was not rendered at its natural size, and
        // returning early leaves the items count unset.
        if (aborted || bitmap.Width() != 2400) {
            state.SkipWithError("the metafile did not render");
            return;
        }
        benchmark::DoNotOptimize(bitmap.RowPointer(0));
    }
    // Items are records, not pixels.
    state.SetItemsProcessed(int64_t(state.iterations()) * emf.Records);
}

void BM_MetafileRenderEmf(benchmark::State& state)
{
    Render(state, true);
}
void BM_MetafileRenderEmfNoAlpha(benchmark::State& state)
{
    Render(state, false);
}

} // namespace

BENCHMARK(BM_MetafileRenderEmf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MetafileRenderEmfNoAlpha)->Unit(benchmark::kMillisecond);
