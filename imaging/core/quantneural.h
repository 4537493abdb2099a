#pragma once
// Palette choice by a self-organising network of neurons (NeuQuant), for large palettes.

#include "imaging/core/ietypes.h"

#include <array>
#include <cstdint>
#include <vector>

namespace pixmill {

class TQuantRowReader;

// Sampling factor of the automatic quality for an image of the given number of pixels (1..30).
int NeuralSampleFactor(int64_t pixels);
// Distance in pixels between successive samples for an image of the given number of pixels.
int64_t NeuralSampleStep(int64_t pixels);

class TIENeuralNet {
public:
    struct TNeuron {
        int32_t B, G, R; // 4 fraction bits while learning
        int32_t Index; // palette index, set when learning ends
    };

    // A fresh network of netSize (1..256) neurons along the gray axis, for an image of pixels pixels.
    TIENeuralNet(int netSize, int64_t pixels);

    // Learns from the image, then fills palette (netSize entries, may be null) and builds the lookup.
    void Run(TQuantRowReader& rows, TIERGB* palette);

    // Nearest palette index by the sum of channel differences; searches outwards from the green index.
    int ColorIndex(TIERGB c) const;

    // The learning steps, open for tests.
    int Contest(int32_t b, int32_t g, int32_t r);
    void Learn(const uint8_t* samples, int64_t count);
    void Unbias();
    void BuildIndex();
    // Moves every entry to the mean of the samples that look it up, and rebuilds the index.
    void Refine(const uint8_t* samples, int64_t count);

    int NetSize;
    int SampleFactor;
    int64_t Pixels;
    std::vector<TNeuron> Network;
    std::vector<int32_t> Bias, Freq, RadPower;
    std::array<int32_t, 256> NetIndex {};

private:
    void SetRadPower(int32_t rad, int32_t alpha);
    void AlterNeighbours(int32_t rad, int j, int32_t b, int32_t g, int32_t r);
};

// The samples the learning visits, in visiting order (3 bytes each: blue, green, red): sample i is
// the pixel at (i x step) mod pixels, row-major. Rows are read once each, top to bottom.
std::vector<uint8_t> GatherNeuralSamples(TQuantRowReader& rows, int64_t count, int64_t step);

} // namespace pixmill
