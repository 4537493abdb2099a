/*
 * Builds the run's per-format options from the output-format table, reads and writes each format's
 * settings section through a TSettingsFile, and converts byte counts to and from text.
 * LoadFormatSettings starts from every section's defaults, then overlays the keys stored in the
 * file.
 */
#include "conversionjob.h"

#include <charconv>
#include <cstdint>
#include <set>

#include "imaging/io/formattable.h"
#include "settingsfile.h"

namespace pixmill {

TFormatSettings::TFormatSettings()
{
    // emplace keeps the first entry's defaults when several entries share one section.
    for (const TIEOutputFormat* format : IEOutputFormats())
        if (!format->Section.empty())
            Sections.emplace(format->Section, format->Defaults());
}

const TFormatValues& TFormatSettings::For(const TIEOutputFormat& format) const
{
    // A format with no section, or one not in Sections, gets this empty set of values.
    static const TFormatValues none;
    const auto at = Sections.find(format.Section);
    return at == Sections.end() ? none : at->second;
}

std::string SizeTargetProblem(const TConversionJob& job)
{
    const TIEOutputFormat* format = IEOutputFormat(job.FormatIndex);
    // There is no problem to report when there is no size target, when the index names no format,
    // or when the format has a quality key.
    if (job.MaxBytes <= 0 || !format || !format->Quality.Name.empty())
        return {};
    return "a size target needs a format with a quality setting; "
        + (format->Name.empty() ? format->Caption : format->Name) + " has none";
}

std::optional<int64_t> ByteSizeFromText(const std::string& text)
{
    int64_t unit = 1;
    std::string digits = text;
    // For example, "200K" gives unit 1024 and digits "200", so the result is 204800. A bare "K"
    // leaves no digits and gives nullopt.
    if (!digits.empty() && (digits.back() == 'K' || digits.back() == 'k'))
        unit = 1024;
    else if (!digits.empty() && (digits.back() == 'M' || digits.back() == 'm'))
        unit = 1024 * 1024;
    if (unit > 1)
        digits.pop_back();
    int64_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [p, ec] = std::from_chars(digits.data(), end, value);
    // Checking against INT64_MAX / unit keeps value * unit from overflowing.
    if (digits.empty() || ec != std::errc() || p != end || value < 0 || value > INT64_MAX / unit)
        return std::nullopt;
    return value * unit;
}

std::string ByteSizeText(int64_t bytes)
{
    // For example, 1048576 gives "1M", 1536 gives "1536", and 0 gives "0".
    if (bytes > 0 && bytes % (1024 * 1024) == 0)
        return std::to_string(bytes / (1024 * 1024)) + "M";
    if (bytes > 0 && bytes % 1024 == 0)
        return std::to_string(bytes / 1024) + "K";
    return std::to_string(bytes);
}

int64_t LoadMaxPixels(const TSettingsFile& file)
{
    const int32_t megapixels = file.ReadInteger("Convert", "MaxMegapixels", 0);
    // The int64_t cast keeps large counts from overflowing: 12 gives 12000000.
    return megapixels > 0 ? int64_t(megapixels) * 1000000 : TConversionJob::DefaultMaxPixels;
}

TFormatValues ReadFormatValues(const TSettingsFile& file, const TIEOutputFormat& format)
{
    TFormatValues values = format.Defaults();
    for (const TFormatKey& key : format.Keys) {
        if (!file.ValueExists(format.Section, key.Name))
            continue;
        // Numbers as settings.ini always read them (hexadecimal too), then clamped.
        values.Set(key.Name,
            key.Kind == TFormatKey::TKind::Number ? key.Clamp(file.ReadInteger(format.Section, key.Name, key.Default))
                                                  : key.FromText(file.ReadString(format.Section, key.Name, "")));
    }
    return values;
}

void WriteFormatValues(TSettingsFile& file, const TIEOutputFormat& format, const TFormatValues& values)
{
    for (const TFormatKey& key : format.Keys)
        file.WriteString(format.Section, key.Name, key.ToText(values.Get(key.Name)));
}

TFormatSettings LoadFormatSettings(const TSettingsFile& file)
{
    TFormatSettings s;
    std::set<std::string> read; // entries share sections (three JPEG, five JPEG 2000, five Targa)
    for (const TIEOutputFormat* format : IEOutputFormats())
        if (!format->Section.empty() && read.insert(format->Section).second)
            s.Section(format->Section) = ReadFormatValues(file, *format);
    return s;
}

} // namespace pixmill
