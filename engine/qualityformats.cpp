/*
 * Keeps one row per quality-set output format and moves that format's values between settings.ini,
 * TQualityValues and the writer's parameters. ReadQualityValues starts from the row's defaults,
 * replaces them with the keys present and clamps them to the row's ranges. WriteQualityValues
 * stores the values back, and ApplyQualityValues copies them into the writer fields that the row's
 * FileType selects.
 */
#include "qualityformats.h"

#include "imaging/core/formatids.h"
#include "imaging/core/ioparams.h"
#include "settingsfile.h"

#include <algorithm>

namespace pixmill {

// QualityFormat indexes this array by TQualityFormatId, so the rows stay in the enum's order:
// WebP, AVIF, JXL, HEIC. HEIC's Effort has a null Key, so it is neither read nor written.
const std::array<TQualityFormat, 4> QualityFormats = { {
    { "WEBP", "WebP", ioWEBP, { "Quality", "Quality:", 0, 100, 80 }, true, { "Effort", "Effort:", 0, 6, 4 } },
    { "AVIF", "AVIF", ioAVIF, { "Quality", "Quality:", 0, 100, 60 }, false, { "Speed", "Speed:", 0, 10, 6 } },
    { "JXL", "JPEG XL", ioJXL, { "Quality", "Quality:", 0, 100, 90 }, true, { "Effort", "Effort:", 1, 9, 7 } },
    { "HEIC", "HEIC", ioHEIF, { "Quality", "Quality:", 0, 100, 50 }, true, { nullptr, nullptr, 0, 0, 0 } },
} };

const TQualityFormat& QualityFormat(TQualityFormatId id)
{
    return QualityFormats[static_cast<size_t>(id)];
}

TQualityValues DefaultQualityValues(const TQualityFormat& format)
{
    TQualityValues v;
    v.Quality = format.Quality.Default;
    v.Effort = format.Effort.Default;
    return v;
}

TQualityValues ReadQualityValues(const TSettingsFile& file, const TQualityFormat& format)
{
    TQualityValues v = DefaultQualityValues(format);
    auto number = [&](const TRangeKey& key, int& out) {
        if (key.Key && file.ValueExists(format.Section, key.Key))
            out = std::clamp<int>(file.ReadInteger(format.Section, key.Key, out), key.Min, key.Max);
    };
    number(format.Quality, v.Quality);
    number(format.Effort, v.Effort);
    if (format.HasLossless && file.ValueExists(format.Section, "Lossless"))
        v.Lossless = file.ReadString(format.Section, "Lossless", "") == "1";
    return v;
}

void WriteQualityValues(TSettingsFile& file, const TQualityFormat& format, const TQualityValues& values)
{
    // Every row has a Quality key, so it is always written.
    file.WriteInteger(format.Section, format.Quality.Key, values.Quality);
    if (format.HasLossless)
        file.WriteString(format.Section, "Lossless", values.Lossless ? "1" : "0");
    if (format.Effort.Key)
        file.WriteInteger(format.Section, format.Effort.Key, values.Effort);
}

void ApplyQualityValues(const TQualityFormat& format, const TQualityValues& v, TIOParamsVals& p)
{
    switch (format.FileType) {
    case ioWEBP:
        p.WebpQuality = v.Quality;
        p.WebpLossless = v.Lossless;
        p.WebpEffort = v.Effort;
        break;
    case ioAVIF:
        p.AvifQuality = v.Quality;
        // For AVIF the Effort row holds the encoder's speed.
        p.AvifSpeed = v.Effort;
        break;
    case ioJXL:
        p.JxlQuality = v.Quality;
        p.JxlLossless = v.Lossless;
        p.JxlEffort = v.Effort;
        break;
    case ioHEIF:
        p.HeifQuality = v.Quality;
        // HEIF takes no effort value here.
        p.HeifLossless = v.Lossless;
        break;
    // Any other file type leaves the parameters untouched.
    default: break;
    }
}

} // namespace pixmill
