#include "iequantizer.h"

#include "imaging/core/iebitmap.h"
#include "quantbox.h"
#include "quantneural.h"
#include "quantsupport.h"

#include <algorithm>
#include <array>

namespace pixmill {

namespace {

// Up to 256 distinct colours in order of first appearance, with an open-addressing index.
class TExactColorList {
public:
    TExactColorList() { Slots.fill(Free); }

    // False as soon as the image holds more than maxColors distinct colours.
    bool Collect(TQuantRowReader& rows, int maxColors)
    {
        Slots.fill(Free);
        Colors.clear();
        uint32_t last = Free;
        for (int32_t y = 0; y < rows.Height(); ++y) {
            const uint8_t* p = rows.Row(y);
            for (int32_t x = 0; x < rows.Width(); ++x, p += 3) {
                const uint32_t key = PackBgr(p);
                if (key == last)
                    continue;
                last = key;
                size_t s = SlotOf(key);
                if (Slots[s] != Free)
                    continue;
                if (static_cast<int>(Colors.size()) == maxColors)
                    return false;
                Slots[s] = key;
                Positions[s] = static_cast<uint16_t>(Colors.size());
                Colors.push_back(key);
            }
        }
        return true;
    }

    int Find(uint32_t key) const
    {
        const size_t s = SlotOf(key);
        return Slots[s] == key ? Positions[s] : -1;
    }

    const std::vector<uint32_t>& Entries() const { return Colors; }

private:
    static constexpr uint32_t Free = 0xFFFFFFFFu; // no colour packs to this
    static constexpr size_t Size = 1024; // four times the largest list

    // The slot holding key, or the free slot where it belongs.
    size_t SlotOf(uint32_t key) const
    {
        size_t s = (key * 0x9E3779B1u) >> 22;
        while (Slots[s] != Free && Slots[s] != key)
            s = (s + 1) & (Size - 1);
        return s;
    }

    std::array<uint32_t, Size> Slots {};
    std::array<uint16_t, Size> Positions {};
    std::vector<uint32_t> Colors;
};

bool AllGray(TQuantRowReader& rows)
{
    if (!rows.IsRgb24())
        return false;
    for (int32_t y = 0; y < rows.Height(); ++y) {
        const uint8_t* p = rows.Row(y);
        for (int32_t x = 0; x < rows.Width(); ++x, p += 3)
            if (p[0] != p[1] || p[1] != p[2])
                return false;
    }
    return true;
}

} // namespace

struct TIEQuantizer::Impl {
    TExactColorList Exact;
    std::unique_ptr<TIEBoxSplit> Box;
    std::unique_ptr<TIENeuralNet> Net;
    // The network search is the slow lookup and photographs repeat colours a lot: a direct-mapped
    // cache of exact colours answers most of them. Entry = colour key << 16 | index; 0 = empty.
    std::vector<uint64_t> Cache;
};

TIEQuantizer::TIEQuantizer(TIEBitmap& image, TIERGB* palette, int numColors)
    : P(std::make_unique<Impl>())
{
    // The palette holds numColors entries; lookups must fit a byte.
    if (numColors < 1) {
        Used = Strategy::ExactList; // an empty list: every lookup answers -1
        return;
    }
    numColors = std::min(numColors, 256);
    TQuantRowReader rows(image);

    if (numColors == 256 && AllGray(rows)) {
        Used = Strategy::GrayMode;
        Entries = 256;
        if (palette)
            for (int i = 0; i < 256; ++i)
                palette[i] = TIERGB { uint8_t(i), uint8_t(i), uint8_t(i) };
        return;
    }
    if (P->Exact.Collect(rows, numColors)) {
        Used = Strategy::ExactList;
        const auto& colors = P->Exact.Entries();
        Entries = static_cast<int>(colors.size());
        if (palette)
            for (size_t i = 0; i < colors.size(); ++i)
                palette[i] = TIERGB { uint8_t(colors[i]), uint8_t(colors[i] >> 8), uint8_t(colors[i] >> 16) };
        return;
    }
    if (numColors < 128) {
        Used = Strategy::BoxSplit;
        P->Box = std::make_unique<TIEBoxSplit>(rows, numColors);
        Entries = P->Box->BoxCount();
        if (palette)
            for (int k = 0; k < Entries; ++k)
                palette[k] = P->Box->PaletteEntry(k);
        return;
    }
    Used = Strategy::NeuralNet;
    P->Net = std::make_unique<TIENeuralNet>(numColors, rows.PixelCount());
    P->Net->Run(rows, palette);
    Entries = numColors;
}

TIEQuantizer::~TIEQuantizer() = default;

int TIEQuantizer::ColorIndex(TIERGB color)
{
    switch (Used) {
    case Strategy::GrayMode: return color.r;
    case Strategy::ExactList: return P->Exact.Find(PackBgr(color));
    case Strategy::BoxSplit: return P->Box->ColorIndex(color);
    case Strategy::NeuralNet: {
        const uint32_t key = PackBgr(color);
        if (P->Cache.empty())
            P->Cache.assign(size_t(1) << 16, 0);
        uint64_t& entry = P->Cache[(key * 0x9E3779B1u) >> 16];
        if (entry != 0 && static_cast<uint32_t>(entry >> 16) == key + 1)
            return static_cast<int>(entry & 0xFFFF);
        const int index = P->Net->ColorIndex(color);
        entry = (uint64_t(key) + 1) << 16 | static_cast<uint16_t>(index);
        return index;
    }
    }
    return -1;
}

} // namespace pixmill
