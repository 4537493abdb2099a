#include "conversionjob.h"

#include <set>

#include "imaging/io/formattable.h"
#include "settingsfile.h"

namespace pixmill {

TFormatSettings::TFormatSettings()
{
    for (const TIEOutputFormat* format : IEOutputFormats())
        if (!format->Section.empty())
            Sections.emplace(format->Section, format->Defaults());
}

const TFormatValues& TFormatSettings::For(const TIEOutputFormat& format) const
{
    static const TFormatValues none;
    const auto at = Sections.find(format.Section);
    return at == Sections.end() ? none : at->second;
}

int64_t LoadMaxPixels(const TSettingsFile& file)
{
    const int32_t megapixels = file.ReadInteger("Convert", "MaxMegapixels", 0);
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
