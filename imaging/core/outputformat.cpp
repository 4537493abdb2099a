/*
 * Describes output formats for saving: captions for colour modes, typed option keys (number, flag,
 * choice) that convert stored integers to and from text, an ordered name-to-value list, and a
 * builder for quality-based formats. A key's Min, Max, Default and Choices govern conversion.
 * FromText always produces a value by clamping or falling back to Default, while FromTypedText
 * refuses anything invalid. TIEOutputFormat gathers keys, colour modes and help names, and
 * Defaults builds a value list from its keys.
 */
#include "outputformat.h"

#include <algorithm>
#include <charconv>

namespace pixmill {

// Position i holds the caption of TColorMode(i); both lookups below depend on this order.
const std::array<const char*, ColorModeCount> ColorModeTexts = {
    "(No Changes)",
    "Black & White - 2 Colors (1 bit)",
    "16 Colors (4 bit)",
    "256 Colors (8 bit)",
    "Grayscale",
    "High Color - 32K Colors (24 bit)",
    "True Color - 16.7M Colors (24 bit)",
};

const char* ColorModeText(TColorMode mode)
{
    // Has no range check: mode must be below ColorModeCount.
    return ColorModeTexts[size_t(mode)];
}

std::optional<TColorMode> ColorModeFromText(const std::string& text)
{
    if (text == "True Color - 64K Colors (24 bit)") // the entry's old caption, still in scripts
        return TColorMode::TrueColor;
    // Exact, case-sensitive match. Example: "Grayscale" is at index 4 and gives TColorMode(4).
    for (int i = 0; i < ColorModeCount; ++i)
        if (text == ColorModeTexts[size_t(i)])
            return TColorMode(i);
    return std::nullopt;
}

std::vector<TColorMode> ColorModesExcept(std::initializer_list<TColorMode> left)
{
    std::vector<TColorMode> modes;
    // Keeps enumeration order. An empty list, as QualityOutput passes, yields every mode.
    for (int i = 0; i < ColorModeCount; ++i)
        if (std::find(left.begin(), left.end(), TColorMode(i)) == left.end())
            modes.push_back(TColorMode(i));
    return modes;
}

namespace {

// Accepts only a whole optionally negative decimal. "42" gives 42, while "42px", "+5", "" and
// values beyond int64 give nothing.
std::optional<int64_t> ParseWhole(std::string_view text)
{
    int64_t v = 0;
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc() || p != end)
        return std::nullopt;
    return v;
}

} // namespace

TFormatKey NumberKey(std::string name, int min, int max, int defaultValue, std::string label)
{
    TFormatKey k;
    k.Name = std::move(name);
    k.Min = min;
    k.Max = max;
    k.Default = defaultValue;
    k.Label = std::move(label);
    return k;
}

TFormatKey FlagKey(std::string name, bool defaultValue)
{
    TFormatKey k;
    k.Name = std::move(name);
    k.Kind = TFormatKey::TKind::Flag;
    k.Default = defaultValue;
    return k;
}

TFormatKey ChoiceKey(std::string name, std::vector<std::string> choices, int defaultValue)
{
    TFormatKey k;
    k.Name = std::move(name);
    k.Kind = TFormatKey::TKind::Choice;
    // Max is the last index: three choices give Max 2, and an empty list gives -1.
    k.Max = int(choices.size()) - 1;
    k.Default = defaultValue;
    k.Choices = std::move(choices);
    return k;
}

int TFormatKey::Clamp(int64_t value) const
{
    // Taking int64 lets huge parsed values clamp instead of wrapping. With 0..100, 250 gives 100
    // and -3 gives 0.
    return int(std::clamp<int64_t>(value, Min, Max));
}

int TFormatKey::FromText(const std::string& text) const
{
    switch (Kind) {
    // Any text other than "1", including "true", means off.
    case TKind::Flag: return text == "1" ? 1 : 0;
    case TKind::Choice: {
        const auto at = std::find(Choices.begin(), Choices.end(), text);
        // The match is exact; unknown text falls back to Default.
        return at == Choices.end() ? Default : int(at - Choices.begin());
    }
    case TKind::Number: break;
    }
    const auto v = ParseWhole(text);
    // With 0..100, "150" gives 100, and "abc" gives Default.
    return v ? Clamp(*v) : Default;
}

// The strict counterpart of FromText: invalid text yields nullopt instead of a fallback.
std::optional<int> TFormatKey::FromTypedText(const std::string& text) const
{
    switch (Kind) {
    case TKind::Flag:
        if (text == "0" || text == "1")
            return text == "1";
        return std::nullopt;
    case TKind::Choice: {
        const auto at = std::find(Choices.begin(), Choices.end(), text);
        return at == Choices.end() ? std::nullopt : std::optional<int>(int(at - Choices.begin()));
    }
    case TKind::Number: break;
    }
    const auto v = ParseWhole(text);
    // With 0..100, "150" is refused here rather than clamped.
    if (!v || *v < Min || *v > Max)
        return std::nullopt;
    return int(*v);
}

std::string TFormatKey::ToText(int value) const
{
    switch (Kind) {
    case TKind::Flag: return value ? "1" : "0";
    // Out-of-range stored values print as the first or last choice. at() throws std::out_of_range
    // when Choices is empty.
    case TKind::Choice: return Choices.at(size_t(std::clamp<int>(value, 0, int(Choices.size()) - 1)));
    case TKind::Number: break;
    }
    return std::to_string(value);
}

std::string TFormatKey::RangeText() const
{
    switch (Kind) {
    case TKind::Flag: return "0|1";
    case TKind::Choice: {
        std::string s;
        for (const std::string& c : Choices)
            s += (s.empty() ? "" : "|") + c;
        return s;
    }
    case TKind::Number: break;
    }
    // Example: "0..100".
    return std::to_string(Min) + ".." + std::to_string(Max);
}

// Linear search. A missing key gives 0, which is indistinguishable from a stored 0; Has tells the
// two apart.
int TFormatValues::Get(std::string_view key) const
{
    for (const auto& [name, value] : Items)
        if (name == key)
            return value;
    return 0;
}

bool TFormatValues::Has(std::string_view key) const
{
    return std::any_of(Items.begin(), Items.end(), [&](const auto& item) { return item.first == key; });
}

// Updates in place so each name appears once; new names are appended, keeping insertion order.
void TFormatValues::Set(std::string_view key, int value)
{
    for (auto& [name, v] : Items)
        if (name == key) {
            v = value;
            return;
        }
    Items.emplace_back(std::string(key), value);
}

// The pointer is into Keys and is invalidated when Keys is reassigned or grows.
const TFormatKey* TIEOutputFormat::Key(std::string_view name) const
{
    for (const TFormatKey& k : Keys)
        if (k.Name == name)
            return &k;
    return nullptr;
}

TFormatValues TIEOutputFormat::Defaults() const
{
    TFormatValues v;
    // Values follow the order of Keys.
    for (const TFormatKey& k : Keys)
        v.Set(k.Name, k.Default);
    return v;
}

bool TIEOutputFormat::Offers(TColorMode mode) const
{
    return std::find(Colors.begin(), Colors.end(), mode) != Colors.end();
}

bool TIEOutputFormat::KeepsTransparency(TColorMode mode) const
{
    return std::find(Transparent.begin(), Transparent.end(), mode) != Transparent.end();
}

TIEOutputFormat QualityOutput(int index, std::string caption, std::string extension, int32_t writer,
    std::string section, std::string name, std::vector<TFormatKey> keys, TOutputPrepare prepare)
{
    TIEOutputFormat o;
    o.Index = index;
    o.Caption = std::move(caption);
    o.Extension = std::move(extension);
    o.Writer = writer;
    // Built from section before it is moved on the next line. Example: "Webp" gives
    // "Invoke_WebpOptionsDialog".
    o.OptionsEntry = "Invoke_" + section + "OptionsDialog";
    o.Section = std::move(section);
    o.Keys = std::move(keys);
    o.Quality.Name = "Quality";
    // Needs Keys assigned first; only a format with a "Lossless" key gets a lossless name.
    if (o.Key("Lossless"))
        o.Quality.Lossless = "Lossless";
    o.Colors = { TColorMode::Gray, TColorMode::TrueColor };
    o.Transparent = ColorModesExcept();
    o.GrayAsRgb = true;
    o.Prepare = prepare;
    o.OptionsPreview = true;
    // Built before name is moved below. Example: "JPEG XL" gives "JPEG_XL_Save_Options".
    o.HelpPage = name + "_Save_Options";
    for (char& c : o.HelpPage)
        if (c == ' ')
            c = '_';
    o.Name = std::move(name);
    return o;
}

} // namespace pixmill
