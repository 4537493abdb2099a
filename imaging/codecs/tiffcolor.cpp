// CIE L*a*b* rows as TIFF stores them (Photometric 8): L* scaled so that 255 is 100, a* and b* as
// signed bytes; the colours are sRGB under the D65 white point.

#include "tiffilt.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace pixmill {
namespace {

// The D65 reference white in XYZ with Y = 1. Dividing by these values maps white to (1, 1, 1)
// before LabF.
constexpr double WhiteX = 0.95047, WhiteY = 1.0, WhiteZ = 1.08883;

// Decodes each 8-bit sRGB value to linear light.
std::array<double, 256> MakeLinearTable()
{
    std::array<double, 256> t {};
    for (int i = 0; i < 256; ++i) {
        const double v = i / 255.0;
        t[size_t(i)] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    return t;
}

// The cube root applies above (6/29)^3 = 216/24389; below it a linear segment takes over.
double LabF(double t)
{
    return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0;
}

// For f below 6/29, including negative f, t stays under the threshold and the linear segment is
// used.
double LabFInverse(double f)
{
    const double t = f * f * f;
    return t > 216.0 / 24389.0 ? t : (116.0 * f - 16.0) * 27.0 / 24389.0;
}

uint8_t ToSrgbByte(double linear)
{
    // Written as !(linear > 0) so that NaN maps to 0 as well as negative values.
    if (!(linear > 0))
        return 0;
    if (linear >= 1)
        return 255;
    const double v = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
    return static_cast<uint8_t>(std::lround(v * 255));
}

uint8_t ToSignedByte(double v)
{
    // Rounds, clamps to -128..127 and stores the result as a two's-complement byte.
    return static_cast<uint8_t>(static_cast<int8_t>(std::clamp(std::lround(v), -128L, 127L)));
}

} // namespace

void BgrToLab(const uint8_t* bgr, uint8_t* lab, int64_t count)
{
    static const std::array<double, 256> linear = MakeLinearTable();
    for (int64_t i = 0; i < count; ++i, bgr += 3, lab += 3) {
        // Input is BGR, so byte 2 is red.
        const double r = linear[bgr[2]], g = linear[bgr[1]], b = linear[bgr[0]];
        const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / WhiteX;
        const double y = (0.2126729 * r + 0.7151522 * g + 0.0721750 * b) / WhiteY;
        const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / WhiteZ;
        const double fx = LabF(x), fy = LabF(y), fz = LabF(z);
        const double l = 116 * fy - 16;
        // L* from 0 to 100 is scaled to 0..255. Example: L* = 50 gives 127.5, which lround makes
        // 128.
        lab[0] = static_cast<uint8_t>(std::clamp(std::lround(l * 255 / 100), 0L, 255L));
        lab[1] = ToSignedByte(500 * (fx - fy));
        lab[2] = ToSignedByte(200 * (fy - fz));
    }
}

void LabToBgr(const uint8_t* lab, uint8_t* bgr, int64_t count)
{
    for (int64_t i = 0; i < count; ++i, lab += 3, bgr += 3) {
        const double l = lab[0] * 100.0 / 255;
        const double fy = (l + 16) / 116;
        // a* and b* are read back as signed bytes.
        const double fx = fy + static_cast<int8_t>(lab[1]) / 500.0;
        const double fz = fy - static_cast<int8_t>(lab[2]) / 200.0;
        const double x = LabFInverse(fx) * WhiteX, y = LabFInverse(fy) * WhiteY, z = LabFInverse(fz) * WhiteZ;
        // Out-of-gamut results are clamped to 0..255 by ToSrgbByte.
        bgr[2] = ToSrgbByte(3.2404542 * x - 1.5371385 * y - 0.4985314 * z);
        bgr[1] = ToSrgbByte(-0.9692660 * x + 1.8760108 * y + 0.0415560 * z);
        bgr[0] = ToSrgbByte(0.0556434 * x - 0.2040259 * y + 1.0572252 * z);
    }
}

} // namespace pixmill
