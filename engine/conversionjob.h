#pragma once
// The job of one conversion run: what the Convert dialog (or pixmill-batch) chose, and the per-format
// options read from settings.ini.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "imaging/core/ietypes.h"
#include "imaging/core/metadatapolicy.h"
#include "imaging/core/outputformat.h"

namespace pixmill {

class TSettingsFile;

// Per-format options as the run holds them: the values of every output format's settings section.
struct TFormatSettings {
    TFormatSettings(); // every section at its defaults
    std::map<std::string, TFormatValues> Sections;

    // The values of the entry's section.
    const TFormatValues& For(const TIEOutputFormat& format) const;
    TFormatValues& Section(const std::string& name) { return Sections[name]; }
};

// Reads every per-format key that exists, clamped to the ranges its format declares.
TFormatSettings LoadFormatSettings(const TSettingsFile& file);
// The same for the section of one entry; keys that are absent keep their defaults.
TFormatValues ReadFormatValues(const TSettingsFile& file, const TIEOutputFormat& format);
void WriteFormatValues(TSettingsFile& file, const TIEOutputFormat& format, const TFormatValues& values);

// What "Delete original files" does with an original whose new file was written.
enum class TDeleteMode {
    Delete,  // removed for good (pixmill-batch --delete)
    Trash    // moved to the desktop's trash; removed only where that file system has none
};

// The resize step's modes. Classic is percent, width and height, or thumbnail, as SizeByPercent,
// WidthOrPercent, Height and Thumbnail say; the others take their sizes from Edge or Box.
enum class TResizeMode {
    Classic,
    LongEdge,  // the longer side becomes Edge, aspect kept
    ShortEdge, // the shorter side becomes Edge, aspect kept
    Fit,       // as large as fits within Box, aspect kept
    Fill,      // covers Box, aspect kept, then cut to Box at Gravity
    Pad        // fits within Box, centred on a Box canvas of ThumbnailBackground
};

// Where a cut keeps the picture: 0 left (top), 1 centre, 2 right (bottom) in each direction.
struct TGravity {
    int Horizontal = 1, Vertical = 1;
};

// Where each new file goes.
enum class TDestinationRule {
    Folder,    // OutputFolder (below it EntryFolders, where the run is given them)
    Beside,    // the source's own folder
    Subfolder, // Subfolder inside the source's folder, made when needed
    Tree       // OutputFolder, keeping the sources' folders below the folder they all share
};

// What becomes of a new file larger than its source when the two are not of one format (of one
// format, the source is copied under the new name instead).
enum class TLargerAction {
    Keep, // written, and its result says it grew
    Drop // not written; the file is skipped with the reason
};

struct TConversionJob {
    std::string OutputFolder;  // always ends with "/"
    std::string NamePrefix;
    // Tokens such as {name}_{counter:1:3} (nametemplate.h) that make each new name in place of
    // NamePrefix + the source's name; empty: the prefix rule.
    std::string NameTemplate;
    TDestinationRule Destination = TDestinationRule::Folder;
    std::string Subfolder;  // for TDestinationRule::Subfolder: relative, never leaving the source's folder
    bool KeepTimes = false; // each new file gets its source's modification time
    int FormatIndex = 0; // the output entry's index
    TColorMode ColorMode = TColorMode::NoChange;
    bool Resample = false;
    bool SizeByPercent = false;
    int WidthOrPercent = -1;  // percentage, or width in pixels (-1 = not given)
    int Height = -1;          // -1 = not given
    bool Thumbnail = false;
    bool Frame = false;
    int FrameWidth = 1;       // the frame's lines, in pixels
    TResizeMode ResizeMode = TResizeMode::Classic;
    int Edge = 0;                 // LongEdge, ShortEdge
    int BoxWidth = 0, BoxHeight = 0; // Fit, Fill, Pad
    bool OnlyShrink = true;       // the modes past Classic never enlarge unless this is off
    TGravity Gravity;             // Fill
    TColor ThumbnailBackground = 0xFFFFFF;
    TColor FrameColor = 0;
    // What a frame wider than one pixel takes from the thumbnail's box, so that it lies around the
    // picture; a 1-px frame keeps the classic geometry (drawn on the canvas' outermost pixels).
    int64_t FrameInset() const { return Frame && FrameWidth > 1 ? 2 * int64_t(FrameWidth) - 1 : 0; }
    bool Overwrite = false;
    bool DeleteOriginals = false;
    bool AutoOrient = true;  // turn images upright by their EXIF (or TIFF) orientation as they are read
    // What of the source's EXIF, XMP and IPTC the new file keeps.
    TMetadataPolicy Metadata = TMetadataPolicy::KeepAll;
    // Turn pixels that carry a colour profile (and CMYK pixels, through the standard CMYK profile
    // when they carry none) into sRGB as they are loaded; the new file then carries no profile.
    bool ToSrgb = false;
    // Blend transparent parts onto ThumbnailBackground when the new file cannot hold transparency.
    bool FlattenTransparency = false;
    TDeleteMode DeleteMode = TDeleteMode::Delete;
    // The overwrite question answered before the run started (true = overwrite, false = "~N" names).
    std::optional<bool> OverwriteAnswer;
    TFormatSettings Formats;
    // Batch work that resumes or is planned: leave a target that exists and is newer than its
    // source; or only work out what would be written.
    bool SkipExisting = false;
    bool DryRun = false;
    // Images declaring more pixels than this are refused before any pixel is read.
    int64_t MaxPixels = DefaultMaxPixels;
    // Files converted at once; 0 = one per hardware thread.
    int Jobs = 0;
    // A size target per new file, met by the highest quality whose file fits (only for formats
    // with a quality setting); 0 = none.
    int64_t MaxBytes = 0;
    // No new file larger than its source: see TLargerAction.
    bool NotLarger = false;
    TLargerAction LargerAction = TLargerAction::Keep;

    static constexpr int64_t DefaultMaxPixels = int64_t(16384) * 16384;
};

// Why the job's size target cannot be met by its output format ("" when it can, or when there is
// none): only a format with a quality setting can be turned to a size.
std::string SizeTargetProblem(const TConversionJob& job);

// A byte count as people write it: "200K", "1M", "150000" (K = 1024 bytes); nullopt unless it is a
// whole number of at least 0 (with its unit) that fits.
std::optional<int64_t> ByteSizeFromText(const std::string& text);
// The shortest text ByteSizeFromText reads back to bytes: "200K", "1M", "1500".
std::string ByteSizeText(int64_t bytes);

// The pixel limit of the program's runs, in whole megapixels (section "Convert", key "MaxMegapixels");
// absent or not a positive number: DefaultMaxPixels.
int64_t LoadMaxPixels(const TSettingsFile& file);

}  // namespace pixmill
