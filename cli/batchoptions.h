#pragma once
// Command-line arguments of pixmill-batch, parsed into a job without touching any file.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/conversionjob.h"
#include "engine/recipe.h"

namespace pixmill {

struct TBatchOptions {
    bool Help = false;
    bool Info = false;
    std::vector<std::string> Files;
    std::string SettingsPath;  // empty = the program's settings.ini
    std::vector<std::pair<std::string, std::string>> Overrides;  // "SECTION.KEY" -> value
    int FormatIndex = -1;     // -1: the settings file's "Convert"/"Format", else 0
    std::string ColorText;    // empty: the format's preselected entry
    int Percent = -1;
    int Width = -1, Height = -1;
    bool WidthGiven = false, HeightGiven = false;
    bool Thumbnail = false, Frame = false;
    int FrameWidth = 1;
    // --long-edge, --short-edge, --fit, --fill, --pad: the mode, the option that chose it and its sizes.
    TResizeMode Mode = TResizeMode::Classic;
    std::string ModeOption;
    int Edge = 0, BoxWidth = 0, BoxHeight = 0;
    bool Enlarge = false;
    std::optional<TGravity> Gravity;
    TColor Background = 0xFFFFFF, FrameColor = 0;
    std::string OutputFolder;
    bool NoCreate = false;  // a missing OutputFolder is an error instead of being made
    std::string Prefix;
    bool Overwrite = false, Delete = false, Trash = false;
    bool AutoOrient = true;
    TMetadataPolicy Metadata = TMetadataPolicy::KeepAll;
    bool Flatten = false;
    bool ToSrgb = false;
    int64_t MaxBytes = 0; // --max-size; 0 = none
    bool NotLarger = false;
    TLargerAction LargerAction = TLargerAction::Keep;
    int Answer = -1;  // -1 ask on a terminal (else no), 0 no, 1 yes
    std::string FilesFrom;  // a list of names ("-" = standard input)
    bool NulSeparated = false;
    bool Recursive = false;
    bool SkipExisting = false, DryRun = false;
    std::string ReportPath;
    int ShardIndex = 0, ShardCount = 0;  // part ShardIndex (1-based) of ShardCount; 0 = all
    int64_t MaxPixels = 0; // 0: the program's setting in settings.ini
    // Recipes: the one run (its choices replace those of the flags before it; flags after it
    // override single choices), the file --save-recipe writes, --list-recipes.
    std::optional<TRecipe> Recipe;
    std::vector<std::string> RecipeWarnings;
    std::string SaveRecipe;
    bool ListRecipes = false;
    std::string Rename;  // --rename TEMPLATE
    TDestinationRule Destination = TDestinationRule::Folder;
    std::string Subfolder;
    bool OutputGiven = false;
    bool KeepTimes = false;
    int Jobs = 0; // files converted at once; 0 = one per core
    std::string WatchFolder; // --watch: converts what appears there until stopped
};

// Parses argv; false with a message for the user on bad arguments.
bool ParseBatchArguments(const std::vector<std::string>& args, TBatchOptions& out, std::string& error);

// Output format index of an argument: an entry's number or extension ("jpg", "tif", ...); -1 when none.
int FormatIndexFromArgument(const std::string& text);
// The override of one settings key: "SECTION.KEY" must name a key of an output format's section, and
// the value be one it holds; false with a message.
bool CheckOverride(const std::string& name, const std::string& value, std::string& error);
// Sets an override that CheckOverride accepted in per-format settings (a recipe's).
void ApplyOverride(TFormatSettings& formats, const std::string& name, const std::string& value);
// Colour mode of an argument: an entry text or bw, 16, 256, gray, true; nullopt when unknown.
std::optional<TColorMode> ColorModeFromArgument(const std::string& text);
// "WxH" (both at least 1) to a width and height; false when malformed.
bool ParseBox(const std::string& text, int& width, int& height);
// A gravity as ImageMagick names it (center, north, southwest, ...); nullopt when unknown.
std::optional<TGravity> GravityFromArgument(const std::string& text);
// "#RRGGBB" to a colour value (red in the low byte); false when malformed.
bool ParseColor(const std::string& text, TColor& out);

// Sets the options a recipe holds, replacing what flags before it chose; false with a message.
bool ApplyRecipe(const TRecipe& recipe, TBatchOptions& options, std::string& error);

// Completes a job from parsed options (the Convert dialog's OK rules); false with a message.
bool BuildJob(const TBatchOptions& options, int formatIndex, TConversionJob& job, std::string& error);

// The --help text, with the output formats and their settings keys of this build.
std::string BatchUsage();

}  // namespace pixmill
