#pragma once
// What a format's writer offers the program: its entries in the Convert dialog's format list, the
// colour modes it takes, the keys of its settings section and what it does to a picture before its
// writer sees it. Declared next to the codec, in its TIEFileFormatInfo; the Convert dialog, the run,
// pixmill-batch and the options library read nothing else about output formats.

#include "formatids.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pixmill {

class TImageProc;
class TIOParamsVals;

// The Convert dialog's colour modes. settings.ini and pixmill-batch's reports keep these values.
enum class TColorMode : int {
    NoChange = 0,
    BlackWhite = 1,
    Colors16 = 2,
    Colors256 = 3,
    Gray = 4,
    HighColor = 5,
    TrueColor = 6
};

// The entry texts, by value.
inline constexpr int ColorModeCount = 7;
extern const std::array<const char*, ColorModeCount> ColorModeTexts;
const char* ColorModeText(TColorMode mode);
// The mode whose entry text equals text exactly; nullopt when none does.
std::optional<TColorMode> ColorModeFromText(const std::string& text);

// Every mode but the ones given, in value order.
std::vector<TColorMode> ColorModesExcept(std::initializer_list<TColorMode> left = {});

// A key of a format's settings section.
struct TFormatKey {
    enum class TKind {
        Number, // a whole number, clamped to Min..Max
        Flag, // "1" is on, anything else off
        Choice // one of Choices, stored as its text; the value is its position
    };
    std::string Name;
    TKind Kind = TKind::Number;
    int Min = 0, Max = 1, Default = 0;
    std::vector<std::string> Choices;
    std::string Label; // the options dialog's caption, where a generic dialog shows the key

    int Clamp(int64_t value) const;
    // The value a settings file's text stands for: lenient, as settings.ini was always read.
    int FromText(const std::string& text) const;
    // The value of a text typed by a user (pixmill-batch --set): nullopt unless it is one the key holds.
    std::optional<int> FromTypedText(const std::string& text) const;
    // The text settings.ini keeps for a value.
    std::string ToText(int value) const;
    // "0..100", "0|1", "87|89" for usage texts.
    std::string RangeText() const;
};

TFormatKey NumberKey(std::string name, int min, int max, int defaultValue, std::string label = {});
TFormatKey FlagKey(std::string name, bool defaultValue = false);
TFormatKey ChoiceKey(std::string name, std::vector<std::string> choices, int defaultValue);

// The values of a section's keys, as the run and the options dialogs hold them.
class TFormatValues {
public:
    int Get(std::string_view key) const; // 0 for a key the section does not have
    bool Flag(std::string_view key) const { return Get(key) != 0; }
    void Set(std::string_view key, int value);
    bool Has(std::string_view key) const;
    bool operator==(const TFormatValues&) const = default;

private:
    std::vector<std::pair<std::string, int>> Items;
};

// Sets the picture up for the writer: colour mode, pixel layout and the writer's parameters.
using TOutputPrepare = void (*)(const TFormatValues& values, TColorMode mode, TImageProc& proc, TIOParamsVals& params);
// A question the Convert dialog asks before a run with these choices; "" when there is none.
using TOutputQuestion = std::string (*)(const TFormatValues& values, TColorMode mode);
// Why this build cannot write the entry; "" when it can.
using TOutputUnavailable = std::string (*)();

// The key that sets how much a lossy format compresses, which a size target turns: its range is the
// key's own. Name "" when the format has none.
struct TQualitySetting {
    std::string Name;
    bool Descending = false; // a higher value makes a smaller file (JPEG's "Compress")
    std::string Lossless; // a flag that makes the quality count for nothing; a size target clears it
};

// One entry of the Convert dialog's format list.
struct TIEOutputFormat {
    int Index = -1; // the number settings.ini ("Convert"/"Format") and --format keep; never reused
    std::string Caption; // the list entry
    std::string Extension; // of the new file, lower case
    int32_t Writer = ioUnknown; // the format whose writer makes the file
    std::string Section; // settings section of its options; "" when it has none
    std::vector<TFormatKey> Keys;
    TQualitySetting Quality;
    std::vector<TColorMode> Colors; // the colour entries offered, in list order
    TColorMode Preselected = TColorMode::TrueColor;
    std::vector<TColorMode> Transparent; // the modes in which the file keeps transparency
    bool GrayAsRgb = false; // gray pixels are stored as RGB: an RGB profile still describes them
    TOutputPrepare Prepare = nullptr;
    TOutputQuestion Question = nullptr;
    TOutputUnavailable Unavailable = nullptr;
    // The options dialog: an export of libmain.so (with a mode argument when OptionsMode >= 0).
    std::string OptionsEntry;
    int OptionsMode = -1;
    bool OptionsPreview = false; // its dialog previews the compression with the worklist's first file
    std::string Name; // what users call the format, where a generic dialog names it ("JPEG XL")
    std::string HelpPage; // the options dialog's help page, without ".htm"

    const TFormatKey* Key(std::string_view name) const;
    TFormatValues Defaults() const;
    bool Offers(TColorMode mode) const;
    bool KeepsTransparency(TColorMode mode) const;
    std::string WhyUnavailable() const { return Unavailable ? Unavailable() : std::string(); }
};

// The entry of a format set by a quality (a "Quality" key, and maybe "Lossless" and an effort or
// speed), whose options the library's generic dialog shows: gray or true colour, transparency kept,
// gray stored as RGB, the dialog "Invoke_<Section>OptionsDialog" titled "<Name> Save Options";
// "Quality" is its quality setting.
TIEOutputFormat QualityOutput(int index, std::string caption, std::string extension, int32_t writer,
    std::string section, std::string name, std::vector<TFormatKey> keys, TOutputPrepare prepare);

} // namespace pixmill
