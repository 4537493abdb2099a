/*
 * Turns pixmill-batch arguments into TBatchOptions, then into a TConversionJob for one output
 * format. ParseBatchArguments reads the arguments once, from left to right, and checks each value
 * as it arrives. It loads recipes through ApplyRecipe and checks --set pairs with CheckOverride
 * before storing them. BuildJob then rejects combinations that single arguments cannot show (size
 * modes against classic sizes, frame against thumbnail, counters against shards or watching) and
 * fills the job. The help text is built at run time from IEOutputFormats, so its format numbers
 * and settings keys follow the format table. Every check reports failure as false, with the
 * message in error.
 */
#include "batchoptions.h"

#include "engine/nametemplate.h"
#include "imaging/io/formattable.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>

namespace pixmill {

// Fixed part of the help text; BatchUsage appends the format list and the settings keys, both
// built from the format table.
const char* const UsageText = R"(Usage: pixmill-batch [options] FILE...
       pixmill-batch --info FILE...

Converts every FILE with the same conversion run as Pixmill Studio's Convert dialog, using the options
kept in settings.ini (the per-format sections written by the options dialogs).

Output:
  --format F          output format: its number or extension (see "Output formats" below);
                      default: the last format chosen in the Convert dialog (jpg when none was)
  --color C           colour mode: bw, 16, 256, gray, true, or the dialog's entry text;
                      default: the format's preselected entry
  --output DIR        destination folder, made with its parents when missing; default: the
                      current folder
  --no-create         stop when the --output folder does not exist instead of making it
  --output-beside     write each new file into its source's own folder
  --output-subfolder NAME
                      write each new file into the folder NAME inside its source's folder (made
                      when missing; NAME stays inside it: no "..", not absolute)
  --prefix TEXT       put TEXT in front of every new file name (no "/")
  --rename TEMPLATE   name each new file by TEMPLATE (instead of --prefix); the format's
                      extension is added. Tokens: {name} (source name without extension), {ext},
                      {counter} or {counter:START:WIDTH} ({counter:1:3} gives 001, 002, ...),
                      {date} and {time} from the EXIF capture time, else the file's modification
                      time, with an optional strftime format ({date:%Y%m%d}), {width} and {height}
                      of the new file, {folder} (the source's folder name), {format} (the new
                      extension). No "/" or "..". Two files given one name: the later get "~N"
  --keep-times        give each new file its original's modification time
Size:
  --percent P         resample to P percent of the width, keeping the aspect ratio
  --width W           resample to W pixels wide (alone: only images at least that wide, aspect kept)
  --height H          resample to H pixels high (alone: only images at least that high, aspect kept)
  --thumbnail         fit into WxH on a canvas of exactly WxH (needs --width and --height)
  --frame             draw a frame around the thumbnail, inside its size
  --frame-width N     the frame's width in pixels (default 1)
  --long-edge N       make the longer side N pixels (portraits and landscapes alike), aspect kept
  --short-edge N      make the shorter side N pixels, aspect kept
  --fit WxH           as large as fits within W x H, aspect kept, no padding
  --fill WxH          cover W x H, aspect kept, then cut to W x H (centred, or by --gravity)
  --pad WxH           fit within W x H on a canvas of exactly W x H in the --background colour
  --enlarge           let the five options above enlarge images smaller than asked; by default
                      they only shrink (a smaller image keeps its size; --fill then cuts only what
                      lies beyond the box, --pad still gives the whole canvas)
  --gravity G         the part --fill keeps: center (default), north, south, east, west,
                      northeast, northwest, southeast, southwest
  --background #RRGGBB   thumbnail and --pad canvas and --flatten colour (default #FFFFFF)
  --frame-color #RRGGBB  frame colour (default #000000)
  --no-auto-orient    keep pixels as stored; by default images are turned upright by their EXIF
                      (or TIFF) orientation, and the EXIF carried into the new file then says 1
Metadata:
  --strip none|all|location|keep-rights
                      what of the EXIF, XMP and IPTC the new files keep: all of it (none, the
                      default), nothing, everything but the location (GPS and place names), or only
                      copyright, author and capture time
Colour:
  --to-srgb           turn pixels that carry a colour profile (Display P3, Adobe RGB, ProPhoto,
                      gray, CMYK) into sRGB; the new files carry no profile. CMYK without a profile
                      goes through the standard CMYK profile (Ghostscript's SWOP profile from the
                      Debian package libgs-common, or the file $PIXMILL_CMYK_PROFILE names). Without
                      it, pixel values are kept with their profile
File size:
  --max-size N[K|M]   make each new file at most N bytes (K = 1024, M = 1024 K) by choosing the
                      highest quality whose file fits (the formats whose options set a quality or
                      compression level; a lossless choice is set aside). A file that does not
                      fit even at the lowest quality is written at it and reported
                      (reason_code size_target_missed); the report gives the quality chosen
  --not-larger [keep|drop]
                      no new file larger than its original: in the original's format the original
                      is copied under the new name instead; in another format the new file is kept
                      and reported (keep, the default) or not written (drop)
Transparency:
  --flatten           blend transparent parts onto the --background colour when the output format
                      cannot keep transparency (JPEG, JPEG 2000, PCX, PNM, TIFF, BMP and the like)
Existing files:
  --overwrite         write over files with the same name
  --answer yes|no     answer to "overwrite existing files?" when no terminal can ask (default no:
                      new files get a ~N suffix)
  --delete            delete each original whose new file was written
  --trash             move each original whose new file was written to the desktop's trash
                      (deleted where its file system has no trash)
  --skip-existing     leave a new file that exists and is newer than its original (resumes a run)
Files:
  --recursive         convert what the named folders hold, keeping their folder tree under --output
  --files-from LIST   also convert the files named in LIST, one per line ("-": standard input)
  -0, --null          names in LIST end with a NUL byte (find -print0)
  --shard K/N         convert only part K of N of the sorted file list (for N machines or tasks
                      sharing one job; files that would get the same new name stay in one part)
  --max-pixels N      refuse images declaring more than N pixels (default: the program's
                      "Largest Image" setting, else 268435456)
  --jobs N            convert up to N files at once (default: one per core; 1 = one after the
                      other); names, questions, lines and the report follow the file order all the same
  --dry-run           print what would be written, write nothing
  --report FILE       write one JSON object per file and a summary object to FILE
  --watch DIR         keep running and convert every file that appears in DIR (not in its
                      subfolders) once it is complete: closed after writing or moved in, its size
                      still for a moment. The files already in DIR are converted first, unless
                      their new file exists and is newer. Hidden names and partial downloads
                      (*.part, *.crdownload, *.partial, *.download, *.tmp) wait until renamed; new
                      files written into DIR are never taken again. Prints "watching DIR" once
                      ready, then a line per file; SIGTERM or SIGINT finishes the files in hand and
                      stops with exit status 0. Takes no FILE
Recipes (a saved set of every choice above, in $XDG_CONFIG_HOME/pixmill/recipes/NAME.ini):
  --recipe NAME|FILE  run a recipe; options after it change single choices, options before it are
                      replaced by the recipe's; --set keys always apply on top
  --save-recipe NAME|FILE   write the recipe the other options describe, and stop
  --list-recipes      list the saved recipes (the first time, three defaults are written: "Web
                      photos", "Thumbnails 200 px with frame" and "Fax TIFF G4")
Settings:
  --settings FILE     use FILE instead of the program's settings.ini (or $PIXMILL_SETTINGS when set)
  --set SECTION.KEY=VALUE   override one settings key for this run (the file is not changed),
                      e.g. --set JPEG.Compress=25 --set PNG.Compression=9 (see "Settings keys" below)
Information:
  --info              print what content detection and a header read find for each FILE
  --help              show this text
  --version           print the version (the same as the program's About box) and stop

Exit status: 0 when every file was converted (or left by --skip-existing or --not-larger drop), 1
when a file failed or was not converted (not a known image format, a folder without --recursive,
...), 2 on bad arguments or a destination folder that cannot be used.
On a terminal a progress line shows files done, rate and time left; otherwise one line per file.
)";

namespace {

// The cast to unsigned char is needed because std::toupper on a negative char value is undefined.
std::string Upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

// Rows of "NUMBER extension" pairs, several to a line.
std::string FormatList()
{
    // Items are laid out in rows of at most about 100 characters, and each row is indented by two
    // spaces.
    std::string out = "Output formats (--format):\n";
    std::string line;
    for (const TIEOutputFormat* format : IEOutputFormats()) {
        std::string item = std::to_string(format->Index) + " " + format->Extension;
        // Pads each item to at least 10 characters, with at least one trailing space. Example: "12
        // png" (6 characters) becomes 10 characters, while an 11-character item becomes 12.
        item.resize(std::max<size_t>(item.size() + 1, 10), ' ');
        // A row is written out before the item that would push it past 100 characters, and that
        // item starts the next row.
        if (line.size() + item.size() > 100) {
            // Trailing padding is trimmed before the row is written.
            out += "  " + line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
            line.clear();
        }
        line += item;
    }
    // Writes the last, partly filled row.
    out += "  " + line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
    // Formats this build cannot write are listed below the table, each with its reason.
    for (const TIEOutputFormat* format : IEOutputFormats())
        if (const std::string why = format->WhyUnavailable(); !why.empty())
            out += "  " + format->Extension + ": " + why + "\n";
    return out;
}

std::string KeyList()
{
    std::string out = "Settings keys (--set SECTION.KEY=VALUE; settings.ini keeps them the same way):\n";
    std::vector<std::string> done;
    for (const TIEOutputFormat* format : IEOutputFormats()) {
        // Several formats may share one section; each section is listed once, under the first
        // format that names it, and formats without a section are left out.
        if (format->Section.empty() || std::find(done.begin(), done.end(), format->Section) != done.end())
            continue;
        done.push_back(format->Section);
        std::string line = "  " + format->Section + ":";
        for (const TFormatKey& key : format->Keys) {
            // A Number key whose minimum is INT32_MIN is shown as a colour number instead of its
            // range.
            const bool colour = key.Kind == TFormatKey::TKind::Number && key.Min == INT32_MIN;
            // The first key follows the section name after a space; the later keys are separated
            // by commas.
            line += (&key == &format->Keys.front() ? " " : ", ") + key.Name + " "
                + (colour ? std::string("(a colour number)") : key.RangeText());
        }
        out += line + "\n";
    }
    return out;
}

// Case-insensitive, so "jpeg" in --set finds the section "JPEG". Formats with an empty section
// never match. Returns nullptr when no section matches.
const TIEOutputFormat* SectionOwner(const std::string& section)
{
    for (const TIEOutputFormat* format : IEOutputFormats())
        if (!format->Section.empty() && Upper(format->Section) == Upper(section))
            return format;
    return nullptr;
}

// The whole string must be a decimal int. from_chars accepts no leading whitespace or '+', so
// "12x", " 12" and "+12" all fail, and a value out of int range fails through ec.
bool ParseInt(const std::string& s, int& out)
{
    if (s.empty())
        return false;
    const char* end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, out);
    return ec == std::errc() && p == end;
}

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

}  // namespace

std::string BatchUsage()
{
    // The help text comes first, then the format list, then the settings keys.
    return UsageText + ("\n" + FormatList()) + "\n" + KeyList();
}

int FormatIndexFromArgument(const std::string& text)
{
    // Returns -1 for a name or number that matches no format; ParseBatchArguments turns that into
    // its error message.
    const TIEOutputFormat* format = IEOutputFormatNamed(text);
    return format ? format->Index : -1;
}

namespace {

// The key "SECTION.KEY" names, with its format; nullptr when none.
const TFormatKey* OverriddenKey(const std::string& name, const TIEOutputFormat*& format)
{
    // Splits at the first dot. Without a dot, substr(0, npos) is the whole text, and dot + 1 wraps
    // to 0, so the key name is also the whole text. The --set parsing checks for a dot before
    // calling this.
    const size_t dot = name.find('.');
    format = SectionOwner(name.substr(0, dot));
    const std::string keyName = name.substr(dot + 1);
    // The key name is matched case-insensitively, and the pointer returned carries the key's own
    // spelling.
    if (format)
        for (const TFormatKey& k : format->Keys)
            if (Upper(k.Name) == Upper(keyName))
                return &k;
    return nullptr;
}

} // namespace

void ApplyOverride(TFormatSettings& formats, const std::string& name, const std::string& value)
{
    const TIEOutputFormat* format = nullptr;
    // Unknown keys and values FromTypedText rejects are skipped without a word here; CheckOverride
    // is where they are reported. The value is stored under the format's section and the key's own
    // spelling, so "--set jpeg.compress=25" writes JPEG.Compress.
    if (const TFormatKey* key = OverriddenKey(name, format))
        if (const std::optional<int> v = key->FromTypedText(value))
            formats.Section(format->Section).Set(key->Name, *v);
}

bool CheckOverride(const std::string& name, const std::string& value, std::string& error)
{
    const TIEOutputFormat* format = nullptr;
    const TFormatKey* key = OverriddenKey(name, format);
    if (!key) {
        error = "--set " + name + ": no such settings key (pixmill-batch --help lists them)";
        return false;
    }
    if (!key->FromTypedText(value)) {
        // Reached only when a key was found, so OverriddenKey has set format to a non-null value.
        error = "--set " + name + "=" + value + ": " + format->Section + "." + key->Name + " takes " + key->RangeText();
        return false;
    }
    return true;
}

std::optional<TColorMode> ColorModeFromArgument(const std::string& text)
{
    return ColorModeFromName(text);
}

// Splits at the first 'x' or 'X'. "1600x1200" and "1600X1200" give 1600 and 1200; "x5", "5x",
// "0x5" and "5x5x5" fail.
bool ParseBox(const std::string& text, int& width, int& height)
{
    const size_t x = text.find_first_of("xX");
    return x != std::string::npos && ParseInt(text.substr(0, x), width) && ParseInt(text.substr(x + 1), height)
        && width >= 1 && height >= 1;
}

std::optional<TGravity> GravityFromArgument(const std::string& text)
{
    return GravityFromName(text);
}

bool ParseColor(const std::string& text, TColor& out)
{
    return ColorFromText(text, out);
}

namespace {

// Returns every size choice to its unset state: -1 for Percent, Width and Height; 0 for the edge
// and box values; no mode option; frame width 1, the value BuildJob treats as not given.
void ResetSize(TBatchOptions& o)
{
    o.Percent = o.Width = o.Height = -1;
    o.WidthGiven = o.HeightGiven = o.Thumbnail = o.Frame = o.Enlarge = false;
    o.Mode = TResizeMode::Classic;
    o.ModeOption.clear();
    o.Edge = o.BoxWidth = o.BoxHeight = 0;
    o.FrameWidth = 1;
    o.Gravity.reset();
}

// Gives the option text of a mode, so a recipe's mode takes part in the same conflict messages as
// a typed one. Classic gives an empty text, which means no mode option was chosen.
const char* ModeOption(TResizeMode mode)
{
    switch (mode) {
    case TResizeMode::LongEdge: return "--long-edge";
    case TResizeMode::ShortEdge: return "--short-edge";
    case TResizeMode::Fit: return "--fit";
    case TResizeMode::Fill: return "--fill";
    case TResizeMode::Pad: return "--pad";
    case TResizeMode::Classic: break;
    }
    return "";
}

} // namespace

// Copies a recipe's job into the options, replacing earlier choices. When the recipe's format is
// unknown it fails before changing anything.
bool ApplyRecipe(const TRecipe& recipe, TBatchOptions& o, std::string& error)
{
    const TConversionJob& j = recipe.Job;
    if (!IEOutputFormat(j.FormatIndex)) {
        error = "the recipe names no output format of this build";
        return false;
    }
    o.FormatIndex = j.FormatIndex;
    o.ColorText = ColorModeName(j.ColorMode);
    ResetSize(o);
    // One of three size forms applies: a resize mode, a percentage, or classic width and height. A
    // recipe that does not resample leaves the sizes as ResetSize set them.
    if (j.Resample && j.ResizeMode != TResizeMode::Classic) {
        o.Mode = j.ResizeMode;
        o.ModeOption = ModeOption(j.ResizeMode);
        o.Edge = j.Edge;
        o.BoxWidth = j.BoxWidth;
        o.BoxHeight = j.BoxHeight;
        o.Enlarge = !j.OnlyShrink;
        if (j.ResizeMode == TResizeMode::Fill)
            o.Gravity = j.Gravity;
    } else if (j.Resample && j.SizeByPercent) {
        o.Percent = j.WidthOrPercent;
    } else if (j.Resample) {
        // The options give the canvas; the job leaves the frame out of it.
        const int frame = j.Thumbnail && j.Frame ? 1 : 0;
        o.WidthGiven = o.HeightGiven = true;
        // A side the job leaves open becomes 0 with WidthGiven or HeightGiven set, which BuildJob
        // turns into -1.
        o.Width = j.WidthOrPercent > 0 ? j.WidthOrPercent + frame : 0;
        o.Height = j.Height > 0 ? j.Height + frame : 0;
        o.Thumbnail = j.Thumbnail;
        o.Frame = j.Frame;
        o.FrameWidth = j.FrameWidth;
    }
    o.Background = j.ThumbnailBackground;
    o.FrameColor = j.FrameColor;
    o.AutoOrient = j.AutoOrient;
    o.Metadata = j.Metadata;
    o.Flatten = j.FlattenTransparency;
    o.ToSrgb = j.ToSrgb;
    o.MaxBytes = j.MaxBytes;
    o.NotLarger = j.NotLarger;
    o.LargerAction = j.LargerAction;
    o.Prefix = j.NamePrefix;
    o.Rename = j.NameTemplate;
    o.Destination = j.Destination;
    o.Subfolder = j.Subfolder;
    o.OutputFolder = j.OutputFolder;
    // A tree destination comes back as --recursive; BuildJob turns Recursive with a Folder
    // destination back into Tree.
    o.Recursive = j.Destination == TDestinationRule::Tree;
    o.Overwrite = j.Overwrite;
    // -1 means no stored answer, 1 means yes and 0 means no, the same coding --answer uses.
    o.Answer = j.OverwriteAnswer ? (*j.OverwriteAnswer ? 1 : 0) : -1;
    o.Delete = j.DeleteOriginals;
    // Trash is set only for a recipe that deletes originals, so --trash never appears without
    // --delete.
    o.Trash = j.DeleteOriginals && j.DeleteMode == TDeleteMode::Trash;
    o.SkipExisting = j.SkipExisting;
    o.KeepTimes = j.KeepTimes;
    o.Recipe = recipe;
    return true;
}

bool ParseBatchArguments(const std::vector<std::string>& args, TBatchOptions& o, std::string& error)
{
    // What a recipe chose, until an option after it chooses again.
    bool sizeFromRecipe = false, namingFromRecipe = false, destinationFromRecipe = false;
    std::string destinationOption;
    // Options are read in order, and a later value replaces an earlier one. Fields no option sets
    // keep what the caller put in o.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The first size option after a recipe clears the recipe's whole size choice, so "--recipe
        // X --width 800" does not keep the recipe's --fit as well. Options that only adjust a size
        // (--frame, --frame-width, --enlarge, --gravity) do not clear it.
        if (sizeFromRecipe
            && (a == "--percent" || a == "--width" || a == "--height" || a == "--thumbnail" || a == "--long-edge"
                || a == "--short-edge" || a == "--fit" || a == "--fill" || a == "--pad")) {
            ResetSize(o);
            sizeFromRecipe = false;
        }
        // The first naming option after a recipe clears both the prefix and the template, because
        // BuildJob accepts only one of them.
        if (namingFromRecipe && (a == "--prefix" || a == "--rename")) {
            o.Prefix.clear();
            o.Rename.clear();
            namingFromRecipe = false;
        }
        if (a == "--output" || a == "--output-beside" || a == "--output-subfolder") {
            // Repeating the same destination option is allowed, and the later value wins; mixing
            // two different ones is an error. The record is cleared by --recipe, so options after
            // a recipe may choose again.
            if (!destinationOption.empty() && destinationOption != a) {
                error = "use only one of --output, --output-beside and --output-subfolder (" + destinationOption
                    + " and " + a + " were given)";
                return false;
            }
            destinationOption = a;
            // --output after a recipe that wrote beside the source or into a subfolder switches
            // back to one folder; a recipe's tree destination is kept.
            if (destinationFromRecipe && a == "--output" && o.Destination != TDestinationRule::Tree)
                o.Destination = TDestinationRule::Folder;
            destinationFromRecipe = false;
        }
        // Takes the next argument as this option's value and advances i past it. Fails when the
        // option is the last argument.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        // A value that must be a whole number of at least min. --width and --height pass 0, which
        // BuildJob reads as a side left free.
        auto number = [&](int& out, int min) {
            std::string v;
            if (!value(v))
                return false;
            if (!ParseInt(v, out) || out < min) {
                error = a + " takes a whole number of at least " + std::to_string(min) + ", not \"" + v + "\"";
                return false;
            }
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            o.Help = true;
        } else if (a == "--info") {
            o.Info = true;
        } else if (a == "--format") {
            if (!value(v))
                return false;
            o.FormatIndex = FormatIndexFromArgument(v);
            if (o.FormatIndex < 0) {
                error = "unknown format \"" + v
                    + "\" (use a number or an extension that pixmill-batch --help "
                      "lists, such as png or jpg)";
                return false;
            }
        } else if (a == "--color") {
            // The text is stored as typed and checked here; BuildJob converts it again to get the
            // mode.
            if (!value(o.ColorText))
                return false;
            if (!ColorModeFromArgument(o.ColorText)) {
                error = "unknown colour mode \"" + o.ColorText + "\" (use bw, 16, 256, gray or true)";
                return false;
            }
        } else if (a == "--percent") {
            if (!number(o.Percent, 1))
                return false;
        } else if (a == "--width") {
            if (!number(o.Width, 0))
                return false;
            o.WidthGiven = true;
        } else if (a == "--height") {
            if (!number(o.Height, 0))
                return false;
            o.HeightGiven = true;
        } else if (a == "--long-edge" || a == "--short-edge" || a == "--fit" || a == "--fill" || a == "--pad") {
            // Only one resize mode is allowed. A recipe's mode does not conflict, because the
            // reset at the top of this iteration has already cleared ModeOption for this argument.
            if (!o.ModeOption.empty()) {
                error = "use only one of --long-edge, --short-edge, --fit, --fill and --pad (" + o.ModeOption + " and "
                    + a + " were given)";
                return false;
            }
            o.ModeOption = a;
            if (a == "--long-edge" || a == "--short-edge") {
                if (!number(o.Edge, 1))
                    return false;
                o.Mode = a == "--long-edge" ? TResizeMode::LongEdge : TResizeMode::ShortEdge;
            } else {
                if (!value(v))
                    return false;
                if (!ParseBox(v, o.BoxWidth, o.BoxHeight)) {
                    error = a + " takes WxH, two whole numbers of at least 1 such as 1600x1200, not \"" + v + "\"";
                    return false;
                }
                o.Mode = a == "--fit" ? TResizeMode::Fit : a == "--fill" ? TResizeMode::Fill : TResizeMode::Pad;
            }
        } else if (a == "--enlarge") {
            o.Enlarge = true;
        } else if (a == "--gravity") {
            if (!value(v))
                return false;
            o.Gravity = GravityFromArgument(v);
            if (!o.Gravity) {
                error = "--gravity takes center, north, south, east, west, northeast, northwest, southeast or "
                        "southwest, not \"" + v + "\"";
                return false;
            }
        } else if (a == "--thumbnail") {
            o.Thumbnail = true;
        } else if (a == "--frame") {
            o.Frame = true;
        } else if (a == "--frame-width") {
            if (!number(o.FrameWidth, 1))
                return false;
        } else if (a == "--background" || a == "--frame-color") {
            if (!value(v))
                return false;
            // The same parser serves both options; the option name chooses which field receives
            // the colour.
            if (!ParseColor(v, a == "--background" ? o.Background : o.FrameColor)) {
                error = a + " takes a colour as #RRGGBB, not \"" + v + "\"";
                return false;
            }
        } else if (a == "--output") {
            if (!value(o.OutputFolder))
                return false;
            o.OutputGiven = true;
        } else if (a == "--output-beside") {
            o.Destination = TDestinationRule::Beside;
        } else if (a == "--output-subfolder") {
            if (!value(o.Subfolder))
                return false;
            // A subfolder name is checked at once, so an unusable name stops the run before any
            // file is touched.
            if (const std::string problem = SubfolderProblem(o.Subfolder); !problem.empty()) {
                error = "--output-subfolder " + o.Subfolder + ": " + problem;
                return false;
            }
            o.Destination = TDestinationRule::Subfolder;
        } else if (a == "--rename") {
            if (!value(o.Rename))
                return false;
            // The template is parsed here only to check it; a parse failure leaves its message in
            // error.
            TNameTemplate check;
            if (!check.Parse(o.Rename, error))
                return false;
        } else if (a == "--keep-times") {
            o.KeepTimes = true;
        } else if (a == "--recipe") {
            if (!value(v))
                return false;
            TRecipe recipe;
            std::vector<std::string> warnings;
            const std::string path = RecipePath(v);
            std::string ignored;
            // The default recipes are written only when RecipePath maps v to another path, that
            // is, when v names a recipe rather than a file. A failure there is ignored, and
            // LoadRecipe then reports the real problem.
            if (path != v)
                EnsureDefaultRecipes(ignored); // a default recipe is there on first use
            if (!LoadRecipe(path, recipe, warnings, error) || !ApplyRecipe(recipe, o, error))
                return false;
            o.RecipeWarnings.insert(o.RecipeWarnings.end(), warnings.begin(), warnings.end());
            // Each group of options given after the recipe replaces the recipe's choice for that
            // group, and the record of destination options starts afresh.
            sizeFromRecipe = namingFromRecipe = destinationFromRecipe = true;
            destinationOption.clear();
        } else if (a == "--save-recipe") {
            if (!value(o.SaveRecipe))
                return false;
            const std::string path = RecipePath(o.SaveRecipe);
            // A recipe name is checked only when it names a recipe; a file path, which RecipePath
            // returns unchanged, is not.
            if (const std::string problem = path == o.SaveRecipe ? std::string() : RecipeNameProblem(o.SaveRecipe);
                !problem.empty()) {
                error = "--save-recipe: " + problem;
                return false;
            }
        } else if (a == "--list-recipes") {
            o.ListRecipes = true;
        } else if (a == "--no-create") {
            o.NoCreate = true;
        } else if (a == "--prefix") {
            if (!value(o.Prefix))
                return false;
            if (o.Prefix.find('/') != std::string::npos) {
                error = "a file name prefix cannot contain \"/\"";
                return false;
            }
        } else if (a == "--overwrite") {
            o.Overwrite = true;
        } else if (a == "--no-auto-orient") {
            o.AutoOrient = false;
        } else if (a == "--strip") {
            if (!value(v))
                return false;
            const auto policy = MetadataPolicyFromName(v);
            if (!policy) {
                error = "--strip takes none, all, location or keep-rights, not \"" + v + "\"";
                return false;
            }
            o.Metadata = *policy;
        } else if (a == "--delete") {
            o.Delete = true;
        } else if (a == "--flatten") {
            o.Flatten = true;
        } else if (a == "--to-srgb") {
            o.ToSrgb = true;
        } else if (a == "--max-size") {
            if (!value(v))
                return false;
            const auto bytes = ByteSizeFromText(v);
            if (!bytes) {
                error = "--max-size takes a size in bytes such as 200K or 2M, not \"" + v + "\"";
                return false;
            }
            o.MaxBytes = *bytes;
        } else if (a == "--not-larger") {
            o.NotLarger = true;
            // Each --not-larger starts again from keep, so an earlier "drop" does not stay when
            // the choice is left out.
            o.LargerAction = TLargerAction::Keep;
            // The choice is optional: a following keep or drop is it, anything else is the next argument.
            if (i + 1 < args.size() && (args[i + 1] == "keep" || args[i + 1] == "drop"))
                o.LargerAction = args[++i] == "drop" ? TLargerAction::Drop : TLargerAction::Keep;
        } else if (a == "--trash") {
            // --trash also turns on --delete, since BuildJob uses trashing only as the way
            // originals are deleted.
            o.Delete = o.Trash = true;
        } else if (a == "--answer") {
            if (!value(v))
                return false;
            // yes and no are accepted in any letter case.
            const std::string l = Lower(v);
            if (l != "yes" && l != "no") {
                error = "--answer takes yes or no";
                return false;
            }
            o.Answer = l == "yes" ? 1 : 0;
        } else if (a == "--skip-existing") {
            o.SkipExisting = true;
        } else if (a == "--dry-run") {
            o.DryRun = true;
        } else if (a == "--recursive") {
            o.Recursive = true;
        } else if (a == "-0" || a == "--null") {
            o.NulSeparated = true;
        } else if (a == "--files-from") {
            if (!value(o.FilesFrom))
                return false;
        } else if (a == "--report") {
            if (!value(o.ReportPath))
                return false;
        } else if (a == "--watch") {
            if (!value(o.WatchFolder))
                return false;
            if (o.WatchFolder.empty()) {
                error = "--watch needs a folder";
                return false;
            }
        } else if (a == "--shard") {
            if (!value(v))
                return false;
            const size_t slash = v.find('/');
            // "2/5" gives part 2 of 5; "0/5", "6/5", "2/0" and "2" are rejected.
            if (slash == std::string::npos || !ParseInt(v.substr(0, slash), o.ShardIndex) ||
                !ParseInt(v.substr(slash + 1), o.ShardCount) || o.ShardCount < 1 || o.ShardIndex < 1 ||
                o.ShardIndex > o.ShardCount) {
                error = "--shard takes K/N with 1 <= K <= N, not \"" + v + "\"";
                return false;
            }
        } else if (a == "--max-pixels") {
            if (!value(v))
                return false;
            // Parsed straight into o.MaxPixels instead of through ParseInt, so the field's own
            // type sets the accepted range.
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), o.MaxPixels);
            if (ec != std::errc() || p != v.data() + v.size() || o.MaxPixels < 1) {
                error = "--max-pixels takes a whole number of at least 1, not \"" + v + "\"";
                return false;
            }
        } else if (a == "--jobs" || a == "-j") {
            if (!value(v))
                return false;
            if (!ParseInt(v, o.Jobs) || o.Jobs < 1 || o.Jobs > 1024) {
                error = "--jobs takes a number of files from 1 to 1024, not \"" + v + "\"";
                return false;
            }
        } else if (a == "--settings") {
            if (!value(o.SettingsPath))
                return false;
        } else if (a == "--set") {
            if (!value(v))
                return false;
            const size_t dot = v.find('.'), eq = v.find('=');
            // Needs a dot that is not first and an '=' at least two places after the first dot, so
            // the key name has at least one character. "JPEG.Compress=25" passes; "JPEG.=5",
            // ".Q=1" and "Q=a.b" fail.
            if (dot == std::string::npos || eq == std::string::npos || dot == 0 || eq < dot + 2) {
                error = "--set takes SECTION.KEY=VALUE, not \"" + v + "\"";
                return false;
            }
            if (!CheckOverride(v.substr(0, eq), v.substr(eq + 1), error))
                return false;
            // Only the name and value text is stored; ApplyOverride applies it once the settings
            // are loaded.
            o.Overrides.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (a == "--") {
            // Everything after "--" is a file name, even when it starts with '-'.
            o.Files.insert(o.Files.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            error = "unknown option " + a;
            return false;
        } else {
            o.Files.push_back(a);
        }
    }
    // A conflict names only the first conflicting option it finds, in the order listed.
    if (!o.WatchFolder.empty()) {
        // The folder is the whole worklist, and it has no end.
        const char* other = !o.Files.empty() ? "FILE arguments"
            : !o.FilesFrom.empty()           ? "--files-from"
            : o.ShardCount > 0               ? "--shard"
            : o.DryRun                       ? "--dry-run"
            : o.Info                         ? "--info"
            : !o.SaveRecipe.empty()          ? "--save-recipe"
                                             : nullptr;
        if (other) {
            error = std::string("--watch cannot be combined with ") + other;
            return false;
        }
    }
    // Help, the recipe list, saving a recipe and watching need no files; anything else without
    // FILE arguments or --files-from is an error.
    if (!o.Help && !o.ListRecipes && o.SaveRecipe.empty() && o.WatchFolder.empty() && o.Files.empty()
        && o.FilesFrom.empty()) {
        error = "no files given";
        return false;
    }
    return true;
}

// Checks run in order, and the first failure returns with its message; the job may already be
// partly filled when that happens.
bool BuildJob(const TBatchOptions& o, int formatIndex, TConversionJob& job, std::string& error)
{
    job.FormatIndex = formatIndex;
    const TIEOutputFormat* format = IEOutputFormat(formatIndex);
    if (!format) {
        error = "no output format " + std::to_string(formatIndex);
        return false;
    }
    if (const std::string why = format->WhyUnavailable(); !why.empty()) {
        error = why;
        return false;
    }
    // With no --color, the format's preselected entry is used. Either way, Offers then checks that
    // the format takes that mode.
    const std::optional<TColorMode> mode
        = o.ColorText.empty() ? format->Preselected : ColorModeFromArgument(o.ColorText);
    if (!mode) {
        error = "unknown colour mode \"" + o.ColorText + "\" (use bw, 16, 256, gray or true)";
        return false;
    }
    job.ColorMode = *mode;
    if (!format->Offers(job.ColorMode)) {
        error
            = std::string("colour mode \"") + ColorModeText(job.ColorMode) + "\" is not offered for " + format->Caption;
        return false;
    }
    const bool sized = o.WidthGiven || o.HeightGiven;
    // A resize mode chooses the size by itself, so classic size options are rejected next to it.
    // --enlarge, on the other hand, needs a mode.
    if (!o.ModeOption.empty()) {
        const char* other = o.Percent >= 0 ? "--percent"
            : o.WidthGiven                 ? "--width"
            : o.HeightGiven                ? "--height"
            : o.Thumbnail                  ? "--thumbnail"
            : o.Frame                      ? "--frame"
                                           : nullptr;
        if (other) {
            error = o.ModeOption + " cannot be combined with " + other + ": each chooses the size on its own";
            return false;
        }
    } else if (o.Enlarge) {
        error = "--enlarge goes with --long-edge, --short-edge, --fit, --fill or --pad";
        return false;
    }
    if (o.Gravity && o.Mode != TResizeMode::Fill) {
        error = "--gravity goes with --fill";
        return false;
    }
    if (o.Percent >= 0 && sized) {
        error = "use either --percent or --width/--height";
        return false;
    }
    // A thumbnail needs both sides above 0, since its canvas is exactly that size.
    if (o.Thumbnail && (o.Width <= 0 || o.Height <= 0)) {
        error = "You must specify exact size of the thumbnail, please correct and try again!";
        return false;
    }
    if (o.Frame && !o.Thumbnail) {
        error = "--frame goes with --thumbnail";
        return false;
    }
    if (o.FrameWidth != 1 && !o.Frame) {
        error = "--frame-width goes with --frame";
        return false;
    }
    // The frame must leave room on the smaller side. Example: --frame-width 40 on a 100 x 80
    // thumbnail gives 80 >= 80, which is rejected; width 39 passes. A frame width of 1 is not
    // checked here.
    if (o.Frame && o.FrameWidth > 1 && 2 * int64_t(o.FrameWidth) >= std::min(o.Width, o.Height)) {
        error = "a frame " + std::to_string(o.FrameWidth) + " pixels wide leaves no room for the picture in a "
            + std::to_string(o.Width) + " x " + std::to_string(o.Height) + " thumbnail";
        return false;
    }
    // --width 0 --height 0 is rejected; a single 0 side is left free for the aspect ratio.
    if (sized && o.Width <= 0 && o.Height <= 0) {
        error = "width and height cannot both be 0: give one side to keep the aspect ratio";
        return false;
    }
    job.Resample = o.Percent >= 0 || sized;
    job.SizeByPercent = o.Percent >= 0;
    if (job.SizeByPercent) {
        job.WidthOrPercent = o.Percent;
    } else {
        // A side of 0 or less becomes -1 in the job.
        job.WidthOrPercent = o.Width > 0 ? o.Width : -1;
        job.Height = o.Height > 0 ? o.Height : -1;
    }
    // A resize mode always resamples, whatever the classic size fields say.
    if (o.Mode != TResizeMode::Classic) {
        job.Resample = true;
        job.ResizeMode = o.Mode;
        job.Edge = o.Edge;
        job.BoxWidth = o.BoxWidth;
        job.BoxHeight = o.BoxHeight;
        job.OnlyShrink = !o.Enlarge;
        job.Gravity = o.Gravity.value_or(TGravity {});
    }
    job.Thumbnail = o.Thumbnail;
    job.Frame = o.Frame;
    job.FrameWidth = o.FrameWidth;
    if (job.Frame) {
        // The canvas keeps the size asked for; the frame takes its outermost rows and columns.
        if (job.WidthOrPercent > 1)
            --job.WidthOrPercent;
        if (job.Height > 1)
            --job.Height;
    }
    job.ThumbnailBackground = o.Background;
    job.FrameColor = o.FrameColor;
    job.Overwrite = o.Overwrite;
    job.DeleteOriginals = o.Delete;
    job.SkipExisting = o.SkipExisting;
    job.DryRun = o.DryRun;
    if (o.MaxPixels > 0)
        job.MaxPixels = o.MaxPixels;
    job.Jobs = o.Jobs;
    job.AutoOrient = o.AutoOrient;
    job.Metadata = o.Metadata;
    job.FlattenTransparency = o.Flatten;
    job.ToSrgb = o.ToSrgb;
    job.MaxBytes = o.MaxBytes;
    job.NotLarger = o.NotLarger;
    job.LargerAction = o.LargerAction;
    // Checked only after the format, colour mode and size limits are in the job, because
    // SizeTargetProblem reads the job.
    if (const std::string why = SizeTargetProblem(job); !why.empty()) {
        error = "--max-size: " + why;
        return false;
    }
    job.DeleteMode = o.Trash ? TDeleteMode::Trash : TDeleteMode::Delete;
    if (!o.Prefix.empty() && !o.Rename.empty()) {
        error = "use either --prefix or --rename";
        return false;
    }
    job.NamePrefix = o.Prefix;
    job.NameTemplate = o.Rename;
    // --recursive keeps the tree of the folders it walks below the one destination folder.
    job.Destination = o.Recursive && o.Destination == TDestinationRule::Folder ? TDestinationRule::Tree : o.Destination;
    job.Subfolder = o.Subfolder;
    job.KeepTimes = o.KeepTimes;
    TNameTemplate names;
    std::string ignored;
    // A template that fails to parse, or has no {counter}, counts as no counter here.
    const bool counter = names.Parse(o.Rename, ignored) && names.HasCounter();
    if (o.ShardCount > 0 && counter) {
        error = "--shard cannot go with a {counter} in --rename: each part would count on its own";
        return false;
    }
    if (!o.WatchFolder.empty() && counter) {
        error = "--watch cannot go with a {counter} in --rename: the files come in no order to count in";
        return false;
    }
    // Without --answer, OverwriteAnswer keeps whatever the job held before.
    if (o.Answer >= 0)
        job.OverwriteAnswer = o.Answer == 1;
    job.OutputFolder = o.OutputFolder;
    // An empty folder means the current one, and the stored folder always ends with '/'.
    if (job.OutputFolder.empty())
        job.OutputFolder = "./";
    if (job.OutputFolder.back() != '/')
        job.OutputFolder.push_back('/');
    return true;
}

}  // namespace pixmill
