/*
 * Makes source pictures for peer encoders and reads back what peer decoders write. PeerSources
 * writes one MakeTestImage picture as a PPM, and ImageMagick derives each variant from it inside
 * the object's own Dir. The 16-bit picture is made from a fresh gradient instead.
 */
#include "peerimages.h"

#include "imaging/core/iebitmap.h"
#include "metadatafixture.h"

namespace pixmill::test {

PeerSources::PeerSources(int width, int height, const std::string& profileName)
    : Profile(MakeIccProfile(profileName))
{
    TIEBitmap picture;
    MakeTestImage(picture, width, height);
    const std::string ppm = Dir.File("src.ppm"), icc = Dir.File("p.icc");
    WritePpm(picture, ppm);
    WriteFileBytes(icc, Profile);
    const std::string im = PeerTool("convert") + " ";
    const std::string size = " -size " + std::to_string(width) + "x" + std::to_string(height) + " ";
    Rgb = Dir.File("rgb.png"), Alpha = Dir.File("alpha.png"), Deep = Dir.File("deep.png");
    Gray = Dir.File("gray.png"), Icc = Dir.File("icc.png");
    Run(im + Quote(ppm) + " " + Quote(Rgb));
    Run(im + Quote(ppm) + " \\(" + size + "gradient:white-black \\) -alpha off -compose copy-opacity -composite "
        + Quote(Alpha));
    Run(im + size + "gradient:#123456789abc-#fedcba987654 -depth 16 " + Quote(Deep));
    Run(im + Quote(ppm) + " -colorspace Gray " + Quote(Gray));
    Run(im + Quote(ppm) + " -profile " + Quote(icc) + " " + Quote(Icc));
}

// Exports the samples at 16 bits, big-endian, keeps the top bits and rounds to 8 bits. E.g. with
// bits 10, sample 0xFFC0 becomes 1023, and (1023 x 255 + 511) / 1023 = 255.
bool PngRgbRounded(const std::string& png, int bits, std::vector<uint8_t>& rgb)
{
    TempDir dir;
    const std::string raw = dir.File("samples.rgb");
    if (Run(PeerTool("convert") + " " + Quote(png) + " -depth 16 -endian MSB rgb:" + Quote(raw)) != 0)
        return false;
    const std::vector<uint8_t> samples = ReadFileBytes(raw);
    const unsigned max = (1u << bits) - 1;
    rgb.clear();
    for (size_t i = 0; i + 1 < samples.size(); i += 2) {
        const unsigned v = (unsigned(samples[i]) << 8 | samples[i + 1]) >> (16 - bits);
        rgb.push_back(uint8_t((v * 255 + max / 2) / max));
    }
    return !rgb.empty();
}

// An empty vector counts as opaque.
bool AllOpaque(const std::vector<uint8_t>& alpha)
{
    for (uint8_t a : alpha)
        if (a != 255)
            return false;
    return true;
}

// args is inserted unquoted, so a caller can pass several tags; out also holds stderr, because Run
// merges it.
std::string ExiftoolValues(const std::string& file, const std::string& args)
{
    std::string out;
    Run(PeerTool("exiftool") + " -s3 " + args + " " + Quote(file), &out);
    return out;
}

} // namespace pixmill::test
