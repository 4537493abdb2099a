/*
 * Builds a palette of up to 256 entries with a self-organising network of neurons trained on
 * pixels sampled at a fixed step. Run gathers the samples and then trains on them with Learn.
 * Unbias scales the neurons back to bytes and records each neuron's palette slot. BuildIndex sorts
 * the neurons by green. Refine then moves every entry to the mean of the samples nearest it.
 * ColorIndex depends on that green order and NetIndex, so BuildIndex must run again after any
 * neuron moves, as Refine does.
 */
#include "quantneural.h"

#include "quantsupport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace pixmill {

namespace {

// Bias is a 32-bit accumulator that may run past its range on very large images; it wraps as on
// the machines the method was tuned on instead of overflowing.
inline int32_t WrapAdd(int32_t a, int32_t b)
{
    return static_cast<int32_t>(uint32_t(a) + uint32_t(b));
}

inline void Move(TIENeuralNet::TNeuron& n, int32_t a, int32_t divisor, int32_t b, int32_t g, int32_t r)
{
    // The neuron moves a/divisor of the way towards the sample. With divisor 1024 and a = 1024 it
    // lands on the sample.
    n.B -= (a * (n.B - b)) / divisor;
    n.G -= (a * (n.G - g)) / divisor;
    n.R -= (a * (n.R - r)) / divisor;
}

} // namespace

int NeuralSampleFactor(int64_t pixels)
{
    if (pixels < 2000)
        return 1;
    // The sampling factor grows with the image, from 2 at 2000 pixels to 15 at 150000 pixels, and
    // is clamped at 30. Below 2000 pixels every pixel is used.
    const int64_t f = RoundHalfEven(static_cast<double>(pixels - 2000) * 13.0 / 148000.0 + 2.0);
    return static_cast<int>(std::clamp<int64_t>(f, 1, 30));
}

int64_t NeuralSampleStep(int64_t pixels)
{
    const int64_t length = pixels * 3;
    // The step is the first of 499, 491 and 487 that does not divide three times the pixel count,
    // so walking by it does not return to the start too early. For 499 pixels the length is 1497 =
    // 3 * 499, so 491 is used.
    if (length % 499 != 0)
        return 499;
    if (length % 491 != 0)
        return 491;
    if (length % 487 != 0)
        return 487;
    return 503;
}

std::vector<uint8_t> GatherNeuralSamples(TQuantRowReader& rows, int64_t count, int64_t step)
{
    const int64_t pixels = rows.PixelCount();
    const int64_t width = rows.Width();
    std::vector<uint8_t> samples(size_t(count) * 3);
    if (count <= 0 || pixels <= 0)
        return samples;
    // Bucket the sample numbers by row (a counting sort), so each row is fetched once.
    std::vector<int64_t> rowStart(size_t(rows.Height()) + 1, 0);
    int64_t pos = 0;
    for (int64_t i = 0; i < count; ++i) {
        // Sample i lies at pixel (i * step) mod pixels; this pass counts the samples in each row.
        ++rowStart[size_t(pos / width) + 1];
        pos = (pos + step) % pixels;
    }
    for (size_t y = 1; y < rowStart.size(); ++y)
        rowStart[y] += rowStart[y - 1];
    std::vector<int64_t> order(static_cast<size_t>(count));
    std::vector<int64_t> fill(rowStart.begin(), rowStart.end() - 1);
    pos = 0;
    for (int64_t i = 0; i < count; ++i) {
        // The second pass places each sample number under its row, after the row's earlier
        // samples.
        order[size_t(fill[size_t(pos / width)]++)] = i;
        pos = (pos + step) % pixels;
    }
    for (int32_t y = 0; y < rows.Height(); ++y) {
        if (rowStart[size_t(y)] == rowStart[size_t(y) + 1])
            continue;
        const uint8_t* row = rows.Row(y);
        for (int64_t k = rowStart[size_t(y)]; k < rowStart[size_t(y) + 1]; ++k) {
            const int64_t i = order[size_t(k)];
            // The sample's pixel is found again from its number and its row is subtracted, giving
            // the column within the row.
            const int64_t x = (i % pixels) * step % pixels - int64_t(y) * width;
            std::memcpy(&samples[size_t(i) * 3], row + x * 3, 3);
        }
    }
    return samples;
}

TIENeuralNet::TIENeuralNet(int netSize, int64_t pixels)
    : NetSize(std::clamp(netSize, 1, 256))
    , SampleFactor(NeuralSampleFactor(pixels))
    , Pixels(pixels)
{
    Network.resize(size_t(NetSize));
    Bias.assign(size_t(NetSize), 0);
    // Every neuron starts with an equal share of 65536 as its frequency. The neurons lie evenly on
    // the gray diagonal of a 0..4096 scale, which is sixteen times the byte scale.
    Freq.assign(size_t(NetSize), 65536 / NetSize);
    RadPower.assign(size_t(NetSize / 8), 0);
    for (int i = 0; i < NetSize; ++i) {
        const int32_t v = (i * 4096) / NetSize;
        Network[size_t(i)] = TNeuron { v, v, v, 0 };
    }
}

void TIENeuralNet::Run(TQuantRowReader& rows, TIERGB* palette)
{
    const int64_t count = Pixels / SampleFactor; // L div (3 x SampleFactor)
    const std::vector<uint8_t> samples = GatherNeuralSamples(rows, count, NeuralSampleStep(Pixels));
    Learn(samples.data(), count);
    Unbias();
    BuildIndex();
    // The network leaves its entries near, but rarely at, the centre of the colours each one
    // stands for; two passes of Lloyd's method over the same samples gain about 0.9 dB on
    // photographs (bench/gif-quality.sh) for two lookups per sample.
    for (int pass = 0; pass < 2; ++pass)
        Refine(samples.data(), count);
    if (palette)
        for (const TNeuron& n : Network)
            palette[n.Index] = TIERGB { uint8_t(n.B), uint8_t(n.G), uint8_t(n.R) };
}

void TIENeuralNet::Refine(const uint8_t* samples, int64_t count)
{
    std::vector<int64_t> sums(size_t(NetSize) * 3, 0), counts(size_t(NetSize), 0);
    for (int64_t i = 0; i < count; ++i, samples += 3) {
        const int k = ColorIndex(TIERGB { samples[0], samples[1], samples[2] });
        if (k < 0 || k >= NetSize)
            continue;
        // The sums are kept by palette slot, because ColorIndex returns Index rather than the
        // neuron's position.
        for (int c = 0; c < 3; ++c)
            sums[size_t(k) * 3 + size_t(c)] += samples[c];
        ++counts[size_t(k)];
    }
    for (TNeuron& n : Network) {
        const auto k = size_t(n.Index);
        const int64_t m = counts[k];
        if (m == 0)
            continue; // an entry no sample chose keeps its colour
        // Each channel becomes the rounded mean of the samples nearest this entry: a sum of 10
        // over 4 samples gives (10 + 2) / 4 = 3.
        n.B = static_cast<int32_t>((sums[3 * k] + m / 2) / m);
        n.G = static_cast<int32_t>((sums[3 * k + 1] + m / 2) / m);
        n.R = static_cast<int32_t>((sums[3 * k + 2] + m / 2) / m);
    }
    // The greens have changed, so the green order and NetIndex are rebuilt before the next lookup.
    BuildIndex();
}

int TIENeuralNet::Contest(int32_t b, int32_t g, int32_t r)
{
    int32_t bestDist = 2147483647, bestBiasDist = 2147483647;
    int bestPos = -1, bestBiasPos = -1;
    for (int i = 0; i < NetSize; ++i) {
        const TNeuron& n = Network[size_t(i)];
        const int32_t dist = std::abs(n.B - b) + std::abs(n.G - g) + std::abs(n.R - r);
        if (dist < bestDist) {
            bestDist = dist;
            bestPos = i;
        }
        // The bias is read unsigned: a negative bias gives a reduction near 2^20.
        const int32_t biasDist = dist - static_cast<int32_t>(uint32_t(Bias[size_t(i)]) >> 12);
        if (biasDist < bestBiasDist) {
            bestBiasDist = biasDist;
            bestBiasPos = i;
        }
        // Each call takes 1/1024 of every neuron's frequency away and adds it back, scaled, to its
        // bias. The plainly nearest neuron gains 64 frequency and loses 65536 bias, so a neuron
        // that often wins is chosen less often by the biased contest.
        const int32_t betaFreq = Freq[size_t(i)] >> 10;
        Freq[size_t(i)] -= betaFreq;
        Bias[size_t(i)] = WrapAdd(Bias[size_t(i)], betaFreq * 1024);
    }
    Freq[size_t(bestPos)] += 64;
    Bias[size_t(bestPos)] = WrapAdd(Bias[size_t(bestPos)], -65536);
    return bestBiasPos;
}

void TIENeuralNet::SetRadPower(int32_t rad, int32_t alpha)
{
    for (int32_t i = 0; i < rad; ++i)
        RadPower[size_t(i)] = (((rad * rad - i * i) * 256) / (rad * rad)) * alpha;
}

void TIENeuralNet::AlterNeighbours(int32_t rad, int j, int32_t b, int32_t g, int32_t r)
{
    // Neighbours run outward on both sides of the winner, up to rad - 1 positions away and never
    // past either end of the network.
    const int lo = std::max(j - rad, -1);
    const int hi = std::min(j + rad, NetSize);
    int k1 = j + 1, k2 = j - 1, m = 1;
    while (k1 < hi || k2 > lo) {
        const int32_t a = RadPower[size_t(m++)];
        if (k1 < hi)
            Move(Network[size_t(k1++)], a, 262144, b, g, r);
        if (k2 > lo)
            Move(Network[size_t(k2--)], a, 262144, b, g, r);
    }
}

void TIENeuralNet::Learn(const uint8_t* samples, int64_t count)
{
    const int32_t alphaDec = 30 + (SampleFactor - 1) / 3;
    int64_t delta = count / 100;
    if (delta == 0)
        delta = 1;
    int32_t alpha = 1024;
    // The radius is held in 64ths. NetSize 256 starts at 2048, so rad is 32. A net under 16
    // neurons gets rad 0, so it moves no neighbours and never writes RadPower.
    int32_t radius = (NetSize / 8) * 64;
    int32_t rad = radius / 64;
    if (rad <= 1)
        rad = 0;
    SetRadPower(rad, alpha);
    for (int64_t i = 1; i <= count; ++i, samples += 3) {
        // Samples are scaled by 16 to the network's 0..4096 scale; the bytes come in blue, green,
        // red order.
        const int32_t b = samples[0] * 16, g = samples[1] * 16, r = samples[2] * 16;
        const int j = Contest(b, g, r);
        Move(Network[size_t(j)], alpha, 1024, b, g, r);
        if (rad > 0)
            AlterNeighbours(rad, j, b, g, r);
        // Every hundredth of the samples, alpha shrinks by 1/alphaDec and the radius by 1/30. A
        // larger sampling factor gives a larger alphaDec, so alpha falls more slowly.
        if (i % delta == 0) {
            alpha -= alpha / alphaDec;
            radius -= radius / 30;
            rad = radius / 64;
            if (rad <= 1)
                rad = 0;
            SetRadPower(rad, alpha);
        }
    }
}

void TIENeuralNet::Unbias()
{
    for (int i = 0; i < NetSize; ++i) {
        TNeuron& n = Network[size_t(i)];
        // The shift returns the network's scale of 16 per level to bytes. Index stores the
        // neuron's place before BuildIndex reorders it, and it is the palette slot Run writes and
        // ColorIndex returns.
        n.B >>= 4;
        n.G >>= 4;
        n.R >>= 4;
        n.Index = i;
    }
}

void TIENeuralNet::BuildIndex()
{
    int32_t previous = 0;
    int start = 0;
    for (int i = 0; i < NetSize; ++i) {
        int smallest = i;
        for (int j = i + 1; j < NetSize; ++j)
            if (Network[size_t(j)].G < Network[size_t(smallest)].G)
                smallest = j;
        std::swap(Network[size_t(i)], Network[size_t(smallest)]);
        const int32_t green = Network[size_t(i)].G;
        if (green != previous) {
            // The lookup start for a green value is the middle of the run of neurons that have it.
            // A green value that no neuron has starts at the first neuron with a higher green.
            NetIndex[size_t(previous)] = (start + i) / 2;
            for (int32_t v = previous + 1; v < green; ++v)
                NetIndex[size_t(v)] = i;
            previous = green;
            start = i;
        }
    }
    NetIndex[size_t(previous)] = (start + NetSize - 1) / 2;
    for (int32_t v = previous + 1; v < 256; ++v)
        NetIndex[size_t(v)] = NetSize - 1;
}

int TIENeuralNet::ColorIndex(TIERGB c) const
{
    const int32_t b = c.b, g = c.g, r = c.r;
    // The start value 1000 is above the largest possible distance of 765, so the first neuron
    // considered always becomes the best.
    int32_t best = 1000;
    int result = -1;
    // A neuron replaces the best only when its whole distance is smaller; testing the sum at once
    // gives the same answer as stopping after green and blue, without the hard-to-predict branch.
    auto consider = [&](const TNeuron& n, int32_t greenDist) {
        const int32_t d = greenDist + std::abs(n.B - b) + std::abs(n.R - r);
        const bool better = d < best;
        best = better ? d : best;
        result = better ? n.Index : result;
    };
    int i = NetIndex[size_t(g)], j = i - 1;
    while (i < NetSize || j >= 0) {
        if (i < NetSize) {
            const TNeuron& n = Network[size_t(i)];
            const int32_t d = n.G - g;
            // Neurons are sorted by green, so once the green difference alone reaches the best
            // distance, nothing further in that direction can win.
            if (d >= best)
                i = NetSize; // stop upward
            else {
                ++i;
                consider(n, std::abs(d));
            }
        }
        if (j >= 0) {
            const TNeuron& n = Network[size_t(j)];
            const int32_t d = g - n.G;
            if (d >= best)
                j = -1; // stop downward
            else {
                --j;
                consider(n, std::abs(d));
            }
        }
    }
    return result;
}

} // namespace pixmill
