#include "conversionjob.h"

#include <algorithm>
#include <string_view>

#include "imaging/io/formattable.h"
#include "settingsfile.h"

namespace pixmill {

const std::array<TOutputFormat, OutputFormatCount> OutputFormats = {{
    {"Compuserve Graphics Interchange (GIF)", "gif", TFormatStep::GIF},
    {"JPEG - JFIF Compliant (JIF)", "jif", TFormatStep::JPEG},
    {"JPEG - JFIF Compliant (JPEG)", "jpeg", TFormatStep::JPEG},
    {"JPEG - JFIF Compliant (JPG)", "jpg", TFormatStep::JPEG},
    {"JPEG 2000 (J2C)", "j2c", TFormatStep::JPEG2000},
    {"JPEG 2000 (J2K)", "j2k", TFormatStep::JPEG2000},
    {"JPEG 2000 (JP2)", "jp2", TFormatStep::JPEG2000},
    {"JPEG 2000 (JPC)", "jpc", TFormatStep::JPEG2000},
    {"JPEG 2000 (JPX)", "jpx", TFormatStep::JPEG2000},
    {"PC Paintbrush (PCX)", "pcx", TFormatStep::PCX},
    {"Portable Bitmap (PBM)", "pbm", TFormatStep::PBM},
    {"Portable Greymap (PGM)", "pgm", TFormatStep::PGM},
    {"Portable Network Graphics (PNG)", "png", TFormatStep::PNG},
    {"Portable Pixelmap (PPM)", "ppm", TFormatStep::PPM},
    {"Tagged Image File Format (TIF)", "tif", TFormatStep::TIFF},
    {"Truevision Targa (TGA)", "tga", TFormatStep::Targa},
    {"Truevision Targa Bitmap (ICB)", "icb", TFormatStep::Targa},
    {"Truevision Targa Bitmap (PIX)", "pix", TFormatStep::Targa},
    {"Truevision Targa Bitmap (VDA)", "vda", TFormatStep::Targa},
    {"Truevision Targa Bitmap (VST)", "vst", TFormatStep::Targa},
    {"Windows or OS/2 Bitmap (BMP)", "bmp", TFormatStep::BMP},
    {"Windows or OS/2 DIB (DIB)", "dib", TFormatStep::BMP},
    {"Windows Icon (ICO)", "ico", TFormatStep::Icon},
    {"Windows RLE (RLE)", "rle", TFormatStep::WindowsRLE},
    {"WebP (WEBP)", "webp", TFormatStep::WebP},
    {"AV1 Image File Format (AVIF)", "avif", TFormatStep::AVIF},
    {"JPEG XL (JXL)", "jxl", TFormatStep::JXL},
    {"High Efficiency Image File (HEIC)", "heic", TFormatStep::HEIC},
}};

namespace {

std::optional<bool>& HeicEncoderOverride()
{
    static std::optional<bool> value;
    return value;
}

}  // namespace

const TQualityFormat* QualityFormatOf(TFormatStep step)
{
    switch (step) {
    case TFormatStep::WebP: return &QualityFormat(TQualityFormatId::WebP);
    case TFormatStep::AVIF: return &QualityFormat(TQualityFormatId::AVIF);
    case TFormatStep::JXL: return &QualityFormat(TQualityFormatId::JXL);
    case TFormatStep::HEIC: return &QualityFormat(TQualityFormatId::HEIC);
    default: return nullptr;
    }
}

const TQualityValues& TFormatSettings::QualityValues(TFormatStep step) const
{
    switch (step) {
    case TFormatStep::AVIF: return Avif;
    case TFormatStep::JXL: return Jxl;
    case TFormatStep::HEIC: return Heic;
    default: return Webp;
    }
}

void OverrideHeicEncoderForTests(std::optional<bool> available) { HeicEncoderOverride() = available; }

int FirstRunFormatIndex()
{
    for (int i = 0; i < OutputFormatCount; ++i)
        if (std::string_view(OutputFormats[size_t(i)].Extension) == "jpg")
            return i;
    return 0;
}

bool OutputFormatAvailable(int formatIndex)
{
    if (formatIndex < 0 || formatIndex >= OutputFormatCount)
        return false;
    if (formatIndex != HeicFormatIndex)
        return true;
    if (HeicEncoderOverride())
        return *HeicEncoderOverride();
    const TIEFileFormatInfo* row = IEFileFormatGetInfo(QualityFormat(TQualityFormatId::HEIC).FileType);
    return row && row->WriteFunction;
}

std::string OutputFormatUnavailableReason(int formatIndex)
{
    if (OutputFormatAvailable(formatIndex))
        return {};
    if (formatIndex == HeicFormatIndex)
        return "HEIC files cannot be written: the installed libheif has no HEVC encoder (on Debian, libheif1 "
               "with libx265)";
    return "no such output format";
}

const std::array<const char*, ColorModeCount> ColorModeTexts = {
    "(No Changes)",
    "Black & White - 2 Colors (1 bit)",
    "16 Colors (4 bit)",
    "256 Colors (8 bit)",
    "Grayscale",
    "High Color - 32K Colors (24 bit)",
    "True Color - 16.7M Colors (24 bit)",
};

const char* ColorModeText(TColorMode mode) { return ColorModeTexts[size_t(mode)]; }

std::optional<TColorMode> ColorModeFromText(const std::string& text)
{
    if (text == "True Color - 64K Colors (24 bit)") // the entry's old caption, still in scripts
        return TColorMode::TrueColor;
    for (int i = 0; i < ColorModeCount; ++i)
        if (text == ColorModeTexts[size_t(i)])
            return TColorMode(i);
    return std::nullopt;
}

bool TargetKeepsTransparency(int formatIndex, TColorMode colorMode)
{
    if (formatIndex < 0 || formatIndex >= OutputFormatCount)
        return false;
    switch (OutputFormats[size_t(formatIndex)].Step) {
    case TFormatStep::GIF:
    case TFormatStep::Icon: return true;
    case TFormatStep::PNG: return colorMode != TColorMode::BlackWhite; // stored as one-bit gray
    case TFormatStep::Targa: return colorMode != TColorMode::Colors256; // the colour-mapped file has no alpha
    case TFormatStep::WebP:
    case TFormatStep::AVIF:
    case TFormatStep::JXL:
    case TFormatStep::HEIC: return true;
    default: return false;
    }
}

TColorList ColorListFor(int formatIndex)
{
    using enum TColorMode;
    if (formatIndex == 0)
        return {{BlackWhite, Colors16, Colors256, Gray}, Colors256};
    if ((formatIndex >= 1 && formatIndex <= 8) || (formatIndex >= 24 && formatIndex <= 27))
        return {{Gray, TrueColor}, TrueColor};
    if (formatIndex == 9 || formatIndex == 12 || formatIndex == 14 || formatIndex == 20 || formatIndex == 21)
        return {{BlackWhite, Colors16, Colors256, Gray, TrueColor}, TrueColor};
    if (formatIndex == 10)
        return {{BlackWhite}, BlackWhite};
    if (formatIndex == 11)
        return {{Gray}, Gray};
    if (formatIndex >= 15 && formatIndex <= 19)
        return {{Colors256, Gray, TrueColor}, TrueColor};
    if (formatIndex == 23)
        return {{Colors16, Colors256}, Colors256};
    return {{TrueColor}, TrueColor};  // PPM and icon
}

int64_t LoadMaxPixels(const TSettingsFile& file)
{
    const int32_t megapixels = file.ReadInteger("Convert", "MaxMegapixels", 0);
    return megapixels > 0 ? int64_t(megapixels) * 1000000 : TConversionJob::DefaultMaxPixels;
}

TFormatSettings LoadFormatSettings(const TSettingsFile& f)
{
    TFormatSettings s;
    auto flag = [&](const char* section, const char* key, bool& out) {
        if (f.ValueExists(section, key))
            out = f.ReadString(section, key, "") == "1";
    };
    auto integer = [&](const char* section, const char* key, int& out) {
        if (f.ValueExists(section, key))
            out = f.ReadInteger(section, key, out);
    };
    if (f.ValueExists("GIF", "Version"))
        s.GifVersion = f.ReadString("GIF", "Version", "") == "87" ? 87 : 89;
    flag("GIF", "Interlaced", s.GifInterlaced);
    flag("GIF", "Transparent", s.GifTransparent);
    if (f.ValueExists("GIF", "Color"))
        s.GifTransparentColor = static_cast<TColor>(f.ReadInteger("GIF", "Color", 0));
    flag("JPEG", "Progressive", s.JpegProgressive);
    integer("JPEG", "Compress", s.JpegCompression);
    integer("JPEG", "Smooth", s.JpegSmoothing);
    if (f.ValueExists("JPEG2000", "Lossy")) {
        if (f.ReadString("JPEG2000", "Lossy", "") == "0")
            s.J2kCompression = 0;
        else
            integer("JPEG2000", "Compress", s.J2kCompression);
    }
    if (s.J2kCompression >= 100)
        s.J2kCompression = 99;
    integer("PCX", "Version", s.PcxVersion);
    flag("PNG", "Interlaced", s.PngInterlaced);
    integer("PNG", "Compression", s.PngCompression);
    integer("TIFF", "Compress", s.TiffCompression);
    flag("TIFF", "Color", s.TiffCmyk);
    integer("TGA", "Compress", s.TgaRle);
    if (f.ValueExists("BMP", "Format"))
        s.BmpHeader = f.ReadString("BMP", "Format", "") == "O" ? 'O' : 'W';
    integer("BMP", "Encode", s.BmpRle);
    if (f.ValueExists("DIB", "Format"))
        s.DibHeader = f.ReadString("DIB", "Format", "") == "O" ? 'O' : 'W';
    integer("DIB", "Encode", s.DibRle);

    s.PngCompression = std::min(s.PngCompression, 9);
    s.TiffCompression = std::min(s.TiffCompression, 5);
    s.TgaRle = std::min(s.TgaRle, 1);
    s.BmpRle = std::min(s.BmpRle, 1);
    s.DibRle = std::min(s.DibRle, 1);
    s.Webp = ReadQualityValues(f, QualityFormat(TQualityFormatId::WebP));
    s.Avif = ReadQualityValues(f, QualityFormat(TQualityFormatId::AVIF));
    s.Jxl = ReadQualityValues(f, QualityFormat(TQualityFormatId::JXL));
    s.Heic = ReadQualityValues(f, QualityFormat(TQualityFormatId::HEIC));
    return s;
}

}  // namespace pixmill
