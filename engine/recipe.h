#pragma once
// Recipes: everything a run uses, set up once and kept by name in a small INI file that people can
// read and edit, so that the Convert dialog and pixmill-batch run exactly the same job.
//
//   [Recipe]       Version, Description
//   [Convert]      Format, Color, Resize (none|percent|size|thumbnail|long-edge|short-edge|fit|fill|pad),
//                  Percent, Width, Height, Edge, Box, OnlyShrink, Gravity, Frame, FrameWidth,
//                  Background, FrameColor, AutoOrient, Flatten, Metadata, ToSrgb, MaxSize (bytes, K or
//                  M; 0 none), NotLarger (no|keep|drop)
//   [Names]        Prefix or Template
//   [Destination]  Rule (folder|beside|subfolder|tree), Folder, Subfolder, Existing
//                  (ask|overwrite|rename), SkipNewer, Originals (keep|delete|trash), KeepTimes
//   [<section>]    the output format's options, keys as settings.ini keeps them
//
// A thumbnail's Width and Height are the canvas, frame included, as the dialog shows them.

#include <optional>
#include <string>
#include <vector>

#include "conversionjob.h"

namespace pixmill {

struct TRecipe {
    std::string Description;
    // The run's choices. The worklist, DryRun, Jobs and MaxPixels are never part of a recipe;
    // OutputFolder only for the Folder and Tree rules, and there only when it is not empty.
    // Formats: the output format's section as the recipe gives it, every other at its defaults.
    TConversionJob Job;
};

// The version this build writes; a file of a later one is read with warnings for what is new in it.
inline constexpr int RecipeVersion = 1;

// Reads a recipe's text. False with "line N: Section.Key: why" (or a whole-file reason) when a value
// is broken: nothing is half applied. Keys and sections this version does not know are named in
// warnings.
bool ParseRecipe(const std::string& text, TRecipe& out, std::vector<std::string>& warnings, std::string& error);
bool LoadRecipe(const std::string& path, TRecipe& out, std::vector<std::string>& warnings, std::string& error);
// The recipe's text: only the output format's section is written. Two recipes with the same
// choices have the same text (the Convert dialog's "changed" mark compares these).
std::string RecipeText(const TRecipe& recipe);
// Writes the file whole under a temporary name and renames it; false with a reason.
bool SaveRecipe(const std::string& path, const TRecipe& recipe, std::string& error);

// $XDG_CONFIG_HOME/pixmill/recipes/ (~/.config/pixmill/recipes/), ending with "/".
std::string RecipesFolder();
// A name a recipe can be saved under: no "/", not "." or "..", no leading dot, not empty; "" when
// fine, else why not.
std::string RecipeNameProblem(const std::string& name);
// The file of a recipe given by name ("Web photos") or by path (anything with a "/" or ending in
// ".ini").
std::string RecipePath(const std::string& nameOrFile);

struct TRecipeEntry {
    std::string Name; // the file name without ".ini"
    std::string Path;
    std::string Description;
};
// The recipes in RecipesFolder(), by name. The first time (no folder yet) the default recipes are
// written there, as ordinary files a user may change or delete.
std::vector<TRecipeEntry> ListRecipes();
// Writes the default recipes when the folder does not exist yet; false with a reason.
bool EnsureDefaultRecipes(std::string& error);
// The three recipes a first start offers: "Web photos", "Thumbnails 200 px with frame", "Fax TIFF G4".
std::vector<std::pair<std::string, TRecipe>> DefaultRecipes();
bool DeleteRecipe(const std::string& name, std::string& error);

// A subfolder that stays inside each source's folder (relative, no ".."): "" when fine, else why not.
std::string SubfolderProblem(const std::string& subfolder);

// Names shared by recipes and pixmill-batch.
std::string ColorModeName(TColorMode mode); // bw, 16, 256, gray, true, or the entry text
std::optional<TColorMode> ColorModeFromName(const std::string& text);
std::string ColorText(TColor color); // #RRGGBB
bool ColorFromText(const std::string& text, TColor& out);
std::string GravityName(TGravity gravity); // center, north, southwest, ...
std::optional<TGravity> GravityFromName(const std::string& text);

} // namespace pixmill
