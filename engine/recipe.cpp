/*
 * Reads, writes and lists recipes: INI files that each hold one TConversionJob. ParseRecipe runs
 * ReadLines into a TRecipeReader, then reads [Recipe], [Convert], [Names], [Destination] and every
 * format section into the job. Each key read goes through Take, so keys never taken only cause a
 * warning, while a value that a taken key cannot hold stops the parse with its line number.
 * RecipeText writes the keys back in the form ParseRecipe reads, and SaveRecipe writes that text
 * through a temporary file and a rename. RecipesFolder holds the user's recipes; it is seeded once
 * with the defaults and read by ListRecipes.
 */
#include "recipe.h"

#include "defaultrecipetexts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "imaging/io/formattable.h"
#include "nametemplate.h"
#include "programfolder.h"

namespace pixmill {

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string s)
{
    // Each byte is cast to unsigned char first, since tolower takes no negative value other than
    // EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string Trim(const std::string& s)
{
    // Only spaces, tabs and carriage returns are trimmed, the last so that files with CRLF line
    // ends read the same.
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

bool ParseInt(const std::string& s, int& out)
{
    const char* end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, out);
    // from_chars takes no "+" sign and no leading spaces, and p == end refuses trailing text: "12"
    // passes, while "12a", " 12" and "" fail.
    return !s.empty() && ec == std::errc() && p == end;
}

struct TResizeName {
    const char* Name;
    TResizeMode Mode;
};
// Classic sizes have names of their own; the modes past Classic by their pixmill-batch option.
constexpr TResizeName ModeNames[] = { { "long-edge", TResizeMode::LongEdge }, { "short-edge", TResizeMode::ShortEdge },
    { "fit", TResizeMode::Fit }, { "fill", TResizeMode::Fill }, { "pad", TResizeMode::Pad } };

// Each name's position is its TDestinationRule value. ReadNamesAndDestination turns the index into
// the enum and RecipeText indexes this array by it, so the order must match the enum's.
const char* const RuleNames[] = { "folder", "beside", "subfolder", "tree" };

// What the file says, before any of it is applied.
struct TValue {
    std::string Text;
    int Line = 0;
};

class TRecipeReader {
public:
    // Sections and keys are stored under lower-case names, so "[convert] format=" and "[Convert]
    // Format=" are the same key. The maps below keep the spelling for messages, and for a section
    // given twice the first spelling is kept.
    std::map<std::string, std::map<std::string, TValue>> Sections; // lower-case names
    std::map<std::string, std::string> SectionNames, KeyNames;     // lower case -> as written
    std::string Error;

    const TValue* Find(const std::string& section, const std::string& key) const
    {
        const auto s = Sections.find(Lower(section));
        if (s == Sections.end())
            return nullptr;
        const auto k = s->second.find(Lower(key));
        return k == s->second.end() ? nullptr : &k->second;
    }
    // Takes a key: it is known, and no warning names it.
    const TValue* Take(const std::string& section, const std::string& key)
    {
        // A key is marked known even when absent, and Unknown later lists only keys that are
        // present and were never taken. A key read only under some choices, such as Width without
        // Resize=size, is therefore reported as unknown under the others.
        Known.insert(Lower(section) + "." + Lower(key));
        return Find(section, key);
    }
    bool Fail(const std::string& section, const std::string& key, const std::string& why)
    {
        const TValue* v = Find(section, key);
        Error = (v ? "line " + std::to_string(v->Line) + ": " : std::string()) + section + "." + key + ": " + why;
        return false;
    }
    std::string Text(const std::string& section, const std::string& key, const std::string& otherwise = {})
    {
        const TValue* v = Take(section, key);
        return v ? v->Text : otherwise;
    }
    bool Flag(const std::string& section, const std::string& key, bool& out)
    {
        const TValue* v = Take(section, key);
        if (!v)
            return true;
        // Only the exact texts "0" and "1" are accepted, not "true" or "yes".
        if (v->Text != "0" && v->Text != "1")
            return Fail(section, key, "takes 0 or 1, not \"" + v->Text + "\"");
        out = v->Text == "1";
        return true;
    }
    // A whole number of at least min; required unless it has a value already.
    bool Number(const std::string& section, const std::string& key, int min, int& out, bool required)
    {
        const TValue* v = Take(section, key);
        if (!v) {
            if (required)
                Error = section + "." + key + ": missing (the resize choice needs it)";
            return !required;
        }
        if (!ParseInt(v->Text, out) || out < min)
            return Fail(section, key, "takes a whole number of at least " + std::to_string(min) + ", not \"" + v->Text + "\"");
        return true;
    }
    bool Color(const std::string& section, const std::string& key, TColor& out)
    {
        const TValue* v = Take(section, key);
        // An absent colour leaves out unchanged.
        if (v && !ColorFromText(v->Text, out))
            return Fail(section, key, "takes a colour as #RRGGBB, not \"" + v->Text + "\"");
        return true;
    }
    std::vector<std::string> Unknown() const
    {
        std::vector<std::string> out;
        for (const auto& [section, keys] : Sections)
            for (const auto& [key, value] : keys)
                if (!Known.count(section + "." + key))
                    out.push_back("line " + std::to_string(value.Line) + ": " + SectionNames.at(section) + "."
                        + KeyNames.at(section + "." + key));
        return out;
    }
    void KnowSection(const std::string& section) { KnownSections.insert(Lower(section)); }

private:
    std::set<std::string> Known, KnownSections;
};

bool ReadLines(const std::string& text, TRecipeReader& r)
{
    std::istringstream in(text);
    std::string line, section;
    for (int number = 1; std::getline(in, line); ++number) {
        // A UTF-8 byte order mark before the first line is dropped.
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0)
            line.erase(0, 3);
        const std::string t = Trim(line);
        // Blank lines and lines starting with ";" or "#" are comments; a ";" after a value stays
        // part of the value.
        if (t.empty() || t[0] == ';' || t[0] == '#')
            continue;
        if (t[0] == '[') {
            if (t.back() != ']') {
                r.Error = "line " + std::to_string(number) + ": a section header must end with \"]\"";
                return false;
            }
            // "[ Convert ]" names the section Convert, and a section given twice collects the keys
            // of both.
            section = Trim(t.substr(1, t.size() - 2));
            r.SectionNames.emplace(Lower(section), section);
            r.Sections[Lower(section)];
            continue;
        }
        const size_t eq = t.find('=');
        // A line before any section header, or one with no key before "=", stops the read.
        if (eq == std::string::npos || section.empty() || Trim(t.substr(0, eq)).empty()) {
            r.Error = "line " + std::to_string(number) + ": \"" + t + "\" is no key=value line of a section";
            return false;
        }
        const std::string key = Trim(t.substr(0, eq));
        auto& keys = r.Sections[Lower(section)];
        // The same key twice in one section, in any letter case, is an error rather than letting
        // the later one win.
        if (keys.count(Lower(key))) {
            r.Error = "line " + std::to_string(number) + ": " + section + "." + key + ": given twice";
            return false;
        }
        // Only the first "=" splits the line, so a value may itself contain "="; the value is
        // trimmed and may be empty.
        keys[Lower(key)] = { Trim(t.substr(eq + 1)), number };
        r.KeyNames[Lower(section) + "." + Lower(key)] = key;
    }
    return true;
}

bool ReadConvert(TRecipeReader& r, TConversionJob& job, const TIEOutputFormat*& format)
{
    const std::string formatText = r.Text("Convert", "Format");
    // An absent Format reads as "" and gets its own "missing" message; a named format that is
    // unknown or unavailable fails with its line.
    format = IEOutputFormatNamed(formatText);
    if (!format)
        return formatText.empty() ? (r.Error = "Convert.Format: missing", false)
                                  : r.Fail("Convert", "Format", "no output format \"" + formatText + "\"");
    if (const std::string why = format->WhyUnavailable(); !why.empty())
        return r.Fail("Convert", "Format", why);
    job.FormatIndex = format->Index;
    // The format's preselected colour mode stands unless Color is given, and a given Color must be
    // one the format offers.
    job.ColorMode = format->Preselected;
    if (const TValue* v = r.Take("Convert", "Color")) {
        const auto mode = ColorModeFromName(v->Text);
        if (!mode)
            return r.Fail("Convert", "Color", "unknown colour mode \"" + v->Text + "\" (bw, 16, 256, gray or true)");
        if (!format->Offers(*mode))
            return r.Fail("Convert", "Color", "\"" + v->Text + "\" is not offered for " + format->Caption);
        job.ColorMode = *mode;
    }

    const std::string resize = Lower(r.Text("Convert", "Resize", "none"));
    int width = -1, height = -1;
    job.Resample = resize != "none";
    if (resize == "none") {
    } else if (resize == "percent") {
        job.SizeByPercent = true;
        if (!r.Number("Convert", "Percent", 1, job.WidthOrPercent, true))
            return false;
    } else if (resize == "size" || resize == "thumbnail") {
        job.Thumbnail = resize == "thumbnail";
        // For a thumbnail, Width and Height are required and at least 1. For "size" each is
        // optional and may be 0, but at least one must be above 0; a side not given stays -1.
        if (!r.Number("Convert", "Width", job.Thumbnail ? 1 : 0, width, job.Thumbnail)
            || !r.Number("Convert", "Height", job.Thumbnail ? 1 : 0, height, job.Thumbnail))
            return false;
        if (width <= 0 && height <= 0)
            return r.Fail("Convert", "Resize", "\"size\" needs a Width or a Height");
        if (!r.Flag("Convert", "Frame", job.Frame))
            return false;
        if (job.Frame && !job.Thumbnail)
            return r.Fail("Convert", "Frame", "a frame goes with Resize=thumbnail");
        if (!r.Number("Convert", "FrameWidth", 1, job.FrameWidth, false))
            return false;
        if (job.FrameWidth != 1 && !job.Frame)
            return r.Fail("Convert", "FrameWidth", "goes with Frame=1");
        // The job's sizes leave the frame's row and column out of the canvas.
        const int frame = job.Frame ? 1 : 0;
        // A frame takes one row and one column: Width=200 with Frame=1 stores 199, which
        // RecipeText adds back, and Width=1 stores 1. A side of 0 or not given stores -1.
        job.WidthOrPercent = width > 0 ? std::max(1, width - frame) : -1;
        job.Height = height > 0 ? std::max(1, height - frame) : -1;
    } else {
        // Any other Resize text must be one of ModeNames. long-edge and short-edge need Edge, and
        // the other modes need Box.
        const auto mode = std::find_if(std::begin(ModeNames), std::end(ModeNames),
            [&](const TResizeName& m) { return resize == m.Name; });
        if (mode == std::end(ModeNames))
            return r.Fail("Convert", "Resize",
                "takes none, percent, size, thumbnail, long-edge, short-edge, fit, fill or pad, not \"" + resize + "\"");
        job.ResizeMode = mode->Mode;
        if (job.ResizeMode == TResizeMode::LongEdge || job.ResizeMode == TResizeMode::ShortEdge) {
            if (!r.Number("Convert", "Edge", 1, job.Edge, true))
                return false;
        } else {
            const TValue* box = r.Take("Convert", "Box");
            if (!box)
                return r.Error = "Convert.Box: missing (the resize choice needs it)", false;
            // Splits at the first "x" or "X": "1600x1200" and "1600X1200" both give 1600 and 1200,
            // while "1600x", "x1200" and a side of 0 fail.
            const size_t x = box->Text.find_first_of("xX");
            if (x == std::string::npos || !ParseInt(box->Text.substr(0, x), job.BoxWidth)
                || !ParseInt(box->Text.substr(x + 1), job.BoxHeight) || job.BoxWidth < 1 || job.BoxHeight < 1)
                return r.Fail("Convert", "Box", "takes WxH such as 1600x1200, not \"" + box->Text + "\"");
        }
        if (!r.Flag("Convert", "OnlyShrink", job.OnlyShrink))
            return false;
        // Gravity is read for every mode past Classic, though RecipeText writes it only for fill.
        if (const TValue* g = r.Take("Convert", "Gravity")) {
            const auto gravity = GravityFromName(g->Text);
            if (!gravity)
                return r.Fail("Convert", "Gravity", "takes center, north, south, east, west, northeast, northwest, "
                                                    "southeast or southwest, not \"" + g->Text + "\"");
            job.Gravity = *gravity;
        }
    }
    // These keys apply to every resize choice. The chain stops at the first bad key, so its
    // message is the one left in Error.
    if (!r.Color("Convert", "Background", job.ThumbnailBackground) || !r.Color("Convert", "FrameColor", job.FrameColor)
        || !r.Flag("Convert", "AutoOrient", job.AutoOrient) || !r.Flag("Convert", "Flatten", job.FlattenTransparency)
        || !r.Flag("Convert", "ToSrgb", job.ToSrgb))
        return false;
    if (const TValue* v = r.Take("Convert", "MaxSize")) {
        const auto bytes = ByteSizeFromText(v->Text);
        if (!bytes)
            return r.Fail(
                "Convert", "MaxSize", "takes a size in bytes such as 200K or 2M (0: none), not \"" + v->Text + "\"");
        job.MaxBytes = *bytes;
        // This is checked after the format, colour and resize are already in the job, since
        // SizeTargetProblem takes the whole job.
        if (const std::string why = SizeTargetProblem(job); !why.empty())
            return r.Fail("Convert", "MaxSize", why);
    }
    if (const TValue* v = r.Take("Convert", "NotLarger")) {
        const std::string t = Lower(v->Text);
        if (t != "no" && t != "keep" && t != "drop")
            return r.Fail("Convert", "NotLarger", "takes no, keep or drop, not \"" + v->Text + "\"");
        // "no" turns the check off and leaves LargerAction at Keep; "keep" and "drop" turn it on
        // with their action.
        job.NotLarger = t != "no";
        job.LargerAction = t == "drop" ? TLargerAction::Drop : TLargerAction::Keep;
    }
    if (const TValue* m = r.Take("Convert", "Metadata")) {
        const auto policy = MetadataPolicyFromName(m->Text);
        if (!policy)
            return r.Fail("Convert", "Metadata", "takes none, all, location or keep-rights, not \"" + m->Text + "\"");
        job.Metadata = *policy;
    }
    return true;
}

bool ReadNamesAndDestination(TRecipeReader& r, TConversionJob& job)
{
    job.NamePrefix = r.Text("Names", "Prefix");
    job.NameTemplate = r.Text("Names", "Template");
    // Prefix and Template exclude each other. The template is parsed only to refuse a bad one now
    // rather than during a run; the job keeps the text.
    if (!job.NamePrefix.empty() && !job.NameTemplate.empty())
        return r.Fail("Names", "Template", "a recipe names files by a Prefix or a Template, not both");
    if (job.NamePrefix.find('/') != std::string::npos)
        return r.Fail("Names", "Prefix", "a file name prefix cannot contain \"/\"");
    std::string why;
    TNameTemplate check;
    if (!job.NameTemplate.empty() && !check.Parse(job.NameTemplate, why))
        return r.Fail("Names", "Template", why);

    const std::string rule = Lower(r.Text("Destination", "Rule", "folder"));
    const auto named = std::find(std::begin(RuleNames), std::end(RuleNames), rule);
    if (named == std::end(RuleNames))
        return r.Fail("Destination", "Rule", "takes folder, beside, subfolder or tree, not \"" + rule + "\"");
    job.Destination = TDestinationRule(named - std::begin(RuleNames));
    const std::string folder = r.Text("Destination", "Folder");
    const std::string subfolder = r.Text("Destination", "Subfolder");
    // Folder belongs to Rule=folder or Rule=tree and is stored with a trailing "/"; an empty
    // Folder stays empty. Subfolder belongs only to Rule=subfolder and must pass SubfolderProblem.
    if (job.Destination == TDestinationRule::Folder || job.Destination == TDestinationRule::Tree) {
        job.OutputFolder = folder;
        if (!folder.empty() && folder.back() != '/')
            job.OutputFolder.push_back('/');
    } else if (!folder.empty()) {
        return r.Fail("Destination", "Folder", "goes with Rule=folder or Rule=tree");
    }
    if (job.Destination == TDestinationRule::Subfolder) {
        if (const std::string problem = SubfolderProblem(subfolder); !problem.empty())
            return subfolder.empty() ? (r.Error = "Destination.Subfolder: missing (Rule=subfolder needs it)", false)
                                     : r.Fail("Destination", "Subfolder", problem);
        job.Subfolder = subfolder;
    } else if (!subfolder.empty()) {
        return r.Fail("Destination", "Subfolder", "goes with Rule=subfolder");
    }

    const std::string existing = Lower(r.Text("Destination", "Existing", "ask"));
    // "overwrite" sets Overwrite, "rename" answers the overwrite question with no in advance, and
    // "ask" leaves both unset; RecipeText maps them back the same way.
    if (existing == "overwrite")
        job.Overwrite = true;
    else if (existing == "rename")
        job.OverwriteAnswer = false;
    else if (existing != "ask")
        return r.Fail("Destination", "Existing", "takes ask, overwrite or rename, not \"" + existing + "\"");
    const std::string originals = Lower(r.Text("Destination", "Originals", "keep"));
    if (originals != "keep" && originals != "delete" && originals != "trash")
        return r.Fail("Destination", "Originals", "takes keep, delete or trash, not \"" + originals + "\"");
    job.DeleteOriginals = originals != "keep";
    job.DeleteMode = originals == "trash" ? TDeleteMode::Trash : TDeleteMode::Delete;
    // SkipNewer fills SkipExisting.
    return r.Flag("Destination", "SkipNewer", job.SkipExisting) && r.Flag("Destination", "KeepTimes", job.KeepTimes);
}

// Every output format's section the file has, read strictly: a value the key does not hold is broken.
bool ReadFormatSections(TRecipeReader& r, TFormatSettings& formats)
{
    std::set<std::string> done;
    for (const TIEOutputFormat* format : IEOutputFormats()) {
        // Several output formats can share a section, and the set makes each section read once.
        if (format->Section.empty() || !done.insert(format->Section).second)
            continue;
        r.KnowSection(format->Section);
        for (const TFormatKey& key : format->Keys) {
            const TValue* v = r.Take(format->Section, key.Name);
            if (!v)
                continue;
            // FromTypedText gives no value for text the key cannot hold, and that stops the parse.
            const std::optional<int> value = key.FromTypedText(v->Text);
            if (!value)
                return r.Fail(format->Section, key.Name, "takes " + key.RangeText() + ", not \"" + v->Text + "\"");
            formats.Section(format->Section).Set(key.Name, *value);
        }
    }
    return true;
}

void Line(std::string& out, const char* key, const std::string& value)
{
    out += std::string(key) + "=" + value + "\n";
}

} // namespace

std::string SubfolderProblem(const std::string& subfolder)
{
    // "a/b" passes, while "", "/a", "../a" and "a/../b" are refused, so the subfolder stays below
    // each source's folder.
    if (subfolder.empty())
        return "the subfolder has no name";
    if (subfolder[0] == '/')
        return "the subfolder must lie inside each source's folder, not at an absolute path";
    for (const auto& part : fs::path(subfolder))
        if (part == "..")
            return "the subfolder cannot contain \"..\": it must lie inside each source's folder";
    return {};
}

std::string ColorModeName(TColorMode mode)
{
    switch (mode) {
    case TColorMode::BlackWhite: return "bw";
    case TColorMode::Colors16: return "16";
    case TColorMode::Colors256: return "256";
    case TColorMode::Gray: return "gray";
    case TColorMode::TrueColor: return "true";
    // Other modes fall back to their display text, which ColorModeFromName accepts through
    // ColorModeFromText.
    default: return ColorModeText(mode);
    }
}

std::optional<TColorMode> ColorModeFromName(const std::string& text)
{
    // The exact display text is tried first, then the short names in any letter case, then "grey".
    if (const auto exact = ColorModeFromText(text))
        return exact;
    const std::string t = Lower(text);
    for (int m = 0; m < ColorModeCount; ++m)
        if (ColorModeName(TColorMode(m)) == t)
            return TColorMode(m);
    if (t == "grey")
        return TColorMode::Gray;
    return std::nullopt;
}

std::string ColorText(TColor color)
{
    char out[8];
    // TColor keeps red in the low byte, so 0x0080FF prints as "#FF8000"; ColorFromText reverses
    // this.
    std::snprintf(out, sizeof out, "#%02X%02X%02X", color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
    return out;
}

bool ColorFromText(const std::string& text, TColor& out)
{
    if (text.size() != 7 || text[0] != '#')
        return false;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(text.data() + 1, text.data() + 7, v, 16);
    if (ec != std::errc() || p != text.data() + 7)
        return false;
    // "#FF8000" gives v = 0xFF8000, which is swapped to 0x0080FF. Lower-case hex digits are
    // accepted as well.
    out = ((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16);
    return true;
}

std::string GravityName(TGravity g)
{
    if (g.Horizontal == 1 && g.Vertical == 1)
        return "center";
    const char* rows[] = { "north", "", "south" };
    const char* columns[] = { "west", "", "east" };
    // Vertical picks the row word and Horizontal the column word, each clamped to 0..2: Vertical 0
    // with Horizontal 2 gives "northeast", and Vertical 1 with Horizontal 0 gives "west".
    return std::string(rows[std::clamp(g.Vertical, 0, 2)]) + columns[std::clamp(g.Horizontal, 0, 2)];
}

std::optional<TGravity> GravityFromName(const std::string& text)
{
    const std::string t = Lower(text);
    if (t == "center" || t == "centre")
        return TGravity {};
    // A compass name: north/south choose the row, east/west the column, in that order.
    TGravity g;
    std::string rest = t;
    // "north" alone leaves Horizontal at TGravity's default and "northwest" sets both, while
    // "westnorth", "up" and "" fail.
    if (rest.rfind("north", 0) == 0)
        g.Vertical = 0, rest = rest.substr(5);
    else if (rest.rfind("south", 0) == 0)
        g.Vertical = 2, rest = rest.substr(5);
    if (rest == "west")
        g.Horizontal = 0;
    else if (rest == "east")
        g.Horizontal = 2;
    else if (!rest.empty() || t.empty())
        return std::nullopt;
    return g;
}

bool ParseRecipe(const std::string& text, TRecipe& out, std::vector<std::string>& warnings, std::string& error)
{
    TRecipeReader r;
    TRecipe recipe;
    warnings.clear();
    const TIEOutputFormat* format = nullptr;
    int version = 0;
    bool ok = ReadLines(text, r);
    // A file without a [Recipe] Version is refused as no recipe before any other key is looked at.
    if (ok && !r.Find("Recipe", "Version")) {
        r.Error = "not a recipe: it has no [Recipe] Version";
        ok = false;
    }
    if (ok && !r.Number("Recipe", "Version", 1, version, true))
        ok = false;
    if (ok) {
        for (const char* section : { "Recipe", "Convert", "Names", "Destination" })
            r.KnowSection(section);
        recipe.Description = r.Text("Recipe", "Description");
        // The three readers run in order and stop at the first failure, which leaves its message
        // in r.Error.
        ok = ReadConvert(r, recipe.Job, format) && ReadNamesAndDestination(r, recipe.Job)
            && ReadFormatSections(r, recipe.Job.Formats);
    }
    if (!ok) {
        error = r.Error;
        return false;
    }
    const std::vector<std::string> unknown = r.Unknown();
    if (!unknown.empty()) {
        // Unknown keys only cause a warning: after a Version newer than RecipeVersion they are
        // blamed on that version, otherwise they are called unknown, and all of them are joined
        // into one warning.
        std::string w = version > RecipeVersion
            ? "written by a newer version (" + std::to_string(version) + "); not used: "
            : "unknown keys, not used: ";
        for (size_t i = 0; i < unknown.size(); ++i)
            w += (i ? ", " : "") + unknown[i];
        warnings.push_back(w);
    } else if (version > RecipeVersion) {
        warnings.push_back("written by a newer version (" + std::to_string(version) + ")");
    }
    // out is assigned only on success, so a failed parse leaves the caller's recipe as it was.
    out = std::move(recipe);
    return true;
}

bool LoadRecipe(const std::string& path, TRecipe& out, std::vector<std::string>& warnings, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    // A folder is refused with the same message as an unreadable file.
    if (!in || fs::is_directory(path, ec)) {
        error = "cannot read the recipe " + path;
        return false;
    }
    // Recipes are a few hundred bytes: a huge file is not one.
    std::string text;
    // One byte more than the 64 KiB limit is read, so exactly 65536 bytes pass and anything longer
    // shows up as 65537.
    text.resize(64 * 1024 + 1);
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    if (text.size() > 64 * 1024) {
        error = path + ": too large for a recipe";
        return false;
    }
    // Errors and warnings get the path in front, so every message names its file.
    if (!ParseRecipe(text, out, warnings, error)) {
        error = path + ": " + error;
        return false;
    }
    for (std::string& w : warnings)
        w = path + ": " + w;
    return true;
}

std::string RecipeText(const TRecipe& recipe)
{
    const TConversionJob& job = recipe.Job;
    const TIEOutputFormat* format = IEOutputFormat(job.FormatIndex);
    std::string out = "; Pixmill Studio recipe: pixmill-batch --recipe FILE runs it, the Convert dialog lists it.\n";
    out += "[Recipe]\n";
    Line(out, "Version", std::to_string(RecipeVersion));
    if (!recipe.Description.empty())
        Line(out, "Description", recipe.Description);

    out += "\n[Convert]\n";
    // The format is written by its extension; an index with no format is written as its number.
    Line(out, "Format", format ? format->Extension : std::to_string(job.FormatIndex));
    Line(out, "Color", ColorModeName(job.ColorMode));
    if (!job.Resample) {
        Line(out, "Resize", "none");
    } else if (job.ResizeMode != TResizeMode::Classic) {
        // The mode's name comes from ModeNames, the same table ReadConvert looks it up in.
        for (const TResizeName& m : ModeNames)
            if (m.Mode == job.ResizeMode)
                Line(out, "Resize", m.Name);
        if (job.ResizeMode == TResizeMode::LongEdge || job.ResizeMode == TResizeMode::ShortEdge)
            Line(out, "Edge", std::to_string(job.Edge));
        else
            Line(out, "Box", std::to_string(job.BoxWidth) + "x" + std::to_string(job.BoxHeight));
        Line(out, "OnlyShrink", job.OnlyShrink ? "1" : "0");
        if (job.ResizeMode == TResizeMode::Fill)
            Line(out, "Gravity", GravityName(job.Gravity));
    } else if (job.SizeByPercent) {
        Line(out, "Resize", "percent");
        Line(out, "Percent", std::to_string(job.WidthOrPercent));
    } else {
        // The frame's row and column that ReadConvert removed are added back: Width=200 with a
        // frame is stored as 199 and written as 200 again.
        const int frame = job.Thumbnail && job.Frame ? 1 : 0;
        Line(out, "Resize", job.Thumbnail ? "thumbnail" : "size");
        if (job.WidthOrPercent > 0)
            Line(out, "Width", std::to_string(job.WidthOrPercent + frame));
        if (job.Height > 0)
            Line(out, "Height", std::to_string(job.Height + frame));
        if (job.Thumbnail)
            Line(out, "Frame", frame ? "1" : "0");
        if (frame)
            Line(out, "FrameWidth", std::to_string(job.FrameWidth));
    }
    // Every remaining Convert key is written, defaults included.
    Line(out, "Background", ColorText(job.ThumbnailBackground));
    Line(out, "FrameColor", ColorText(job.FrameColor));
    Line(out, "AutoOrient", job.AutoOrient ? "1" : "0");
    Line(out, "Flatten", job.FlattenTransparency ? "1" : "0");
    Line(out, "ToSrgb", job.ToSrgb ? "1" : "0");
    Line(out, "MaxSize", ByteSizeText(job.MaxBytes));
    Line(out, "NotLarger", !job.NotLarger ? "no" : job.LargerAction == TLargerAction::Drop ? "drop" : "keep");
    Line(out, "Metadata", std::string(MetadataPolicyName(job.Metadata)));

    out += "\n[Names]\n";
    if (!job.NameTemplate.empty())
        Line(out, "Template", job.NameTemplate);
    else
        Line(out, "Prefix", job.NamePrefix);

    out += "\n[Destination]\n";
    Line(out, "Rule", RuleNames[int(job.Destination)]);
    if ((job.Destination == TDestinationRule::Folder || job.Destination == TDestinationRule::Tree)
        && !job.OutputFolder.empty())
        Line(out, "Folder", job.OutputFolder);
    if (job.Destination == TDestinationRule::Subfolder)
        Line(out, "Subfolder", job.Subfolder);
    // Overwrite, or an answer of yes, gives "overwrite"; an answer of no gives "rename"; no answer
    // gives "ask".
    Line(out, "Existing", job.Overwrite || job.OverwriteAnswer.value_or(false) ? "overwrite"
                          : job.OverwriteAnswer                                 ? "rename"
                                                                                : "ask");
    Line(out, "SkipNewer", job.SkipExisting ? "1" : "0");
    Line(out, "Originals", !job.DeleteOriginals ? "keep" : job.DeleteMode == TDeleteMode::Trash ? "trash" : "delete");
    Line(out, "KeepTimes", job.KeepTimes ? "1" : "0");

    // Only the chosen format's section is written, with every one of its keys taken from
    // job.Formats.
    if (format && !format->Section.empty()) {
        out += "\n[" + format->Section + "]\n";
        const TFormatValues& values = job.Formats.For(*format);
        for (const TFormatKey& key : format->Keys)
            Line(out, key.Name.c_str(), key.ToText(values.Get(key.Name)));
    }
    return out;
}

bool SaveRecipe(const std::string& path, const TRecipe& recipe, std::string& error)
{
    const std::string text = RecipeText(recipe);
    const fs::path target(path);
    std::error_code ec;
    if (target.has_parent_path())
        fs::create_directories(target.parent_path(), ec);
    // Whole or not at all: a recipe half written would be refused at its next use.
    std::string temp = (target.has_parent_path() ? target.parent_path().string() + "/" : std::string())
        + ".recipe-XXXXXX";
    // The temporary sits in the recipe's own folder, so the rename replaces the target in one
    // step. mkstemp makes it 0600, and fchmod widens that to 0644.
    const int fd = mkstemp(temp.data());
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (fd >= 0) {
        fchmod(fd, 0644);
        // A failed close can mean the data was not written, so it counts as a failure too.
        ok = close(fd) == 0 && ok;
    }
    if (ok)
        ok = std::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        // Only a temporary that mkstemp created is unlinked; fd < 0 means there is none.
        if (fd >= 0)
            unlink(temp.c_str());
        error = "cannot write the recipe " + path;
    }
    return ok;
}

std::string RecipesFolder()
{
    const std::string home = ConfigHome(CurrentConfigEnvironment());
    // Without a home, the folder is "/.config/pixmill/recipes/".
    return (home.empty() ? std::string("/.config/") : home) + "pixmill/recipes/";
}

std::string RecipeNameProblem(const std::string& name)
{
    if (name.empty())
        return "a recipe needs a name";
    // Refusing "/" and a leading "." keeps the name to one visible file inside RecipesFolder:
    // "../x" and ".hidden" are both refused, and a NUL gets the same message as "/".
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        return "a recipe name cannot contain \"/\"";
    if (name[0] == '.')
        return "a recipe name cannot start with \".\"";
    return {};
}

std::string RecipePath(const std::string& nameOrFile)
{
    // A text containing "/" or ending in ".ini" in any letter case is used as a path as it stands:
    // "web" becomes RecipesFolder() + "web.ini", while "Web.INI" and "./web" are used unchanged.
    // ".ini" alone counts as a name.
    const bool isFile = nameOrFile.find('/') != std::string::npos
        || (nameOrFile.size() > 4 && Lower(nameOrFile.substr(nameOrFile.size() - 4)) == ".ini");
    return isFile ? nameOrFile : RecipesFolder() + nameOrFile + ".ini";
}

std::vector<std::pair<std::string, TRecipe>> DefaultRecipes()
{
    std::vector<std::pair<std::string, TRecipe>> out;
    for (const auto& [name, text] : DefaultRecipeTexts()) {
        TRecipe recipe;
        std::vector<std::string> warnings;
        std::string error;
        // A build whose own recipes do not read leaves them out rather than offering half of one.
        if (ParseRecipe(text, recipe, warnings, error) && warnings.empty())
            out.emplace_back(name, std::move(recipe));
    }
    return out;
}

bool EnsureDefaultRecipes(std::string& error)
{
    const std::string folder = RecipesFolder();
    std::error_code ec;
    // Only the first time: a default recipe the user deleted stays deleted.
    if (fs::exists(folder, ec))
        return true;
    // SaveRecipe creates the folder along with the first file, and a failed save stops the rest.
    for (const auto& [name, recipe] : DefaultRecipes())
        if (!SaveRecipe(folder + name + ".ini", recipe, error))
            return false;
    return true;
}

std::vector<TRecipeEntry> ListRecipes()
{
    std::string error;
    // Its error is not shown; the listing reads whatever the folder holds.
    EnsureDefaultRecipes(error);
    std::vector<TRecipeEntry> out;
    std::error_code ec;
    for (fs::directory_iterator it(RecipesFolder(), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        // Hidden files, such as SaveRecipe's ".recipe-" temporaries, and files without a
        // lower-case ".ini" extension are skipped.
        if (p.extension() != ".ini" || p.filename().string()[0] == '.')
            continue;
        TRecipeEntry e { p.stem().string(), p.string(), {} };
        TRecipe recipe;
        std::vector<std::string> warnings;
        // A recipe that fails to load is still listed, with the reason in place of its
        // description.
        if (LoadRecipe(e.Path, recipe, warnings, error))
            e.Description = recipe.Description;
        else
            e.Description = "(cannot be used: " + error + ")";
        out.push_back(std::move(e));
    }
    // Sorted by name, because directory order is unspecified.
    std::sort(out.begin(), out.end(), [](const TRecipeEntry& a, const TRecipeEntry& b) { return a.Name < b.Name; });
    return out;
}

bool DeleteRecipe(const std::string& name, std::string& error)
{
    // The name is checked first, so a name such as "../x" cannot reach outside RecipesFolder.
    if (const std::string problem = RecipeNameProblem(name); !problem.empty()) {
        error = problem;
        return false;
    }
    std::error_code ec;
    if (!fs::remove(RecipesFolder() + name + ".ini", ec)) {
        // remove returns false with no error code when the file is absent, which the second
        // message covers.
        error = "cannot delete the recipe " + name + (ec ? ": " + ec.message() : std::string(": it does not exist"));
        return false;
    }
    return true;
}

} // namespace pixmill
