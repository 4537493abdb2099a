#pragma once
// The job of one conversion run: what the Convert dialog (or pixmill-batch) chose, and the per-format
// options read from settings.ini.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imaging/core/ietypes.h"
#include "qualityformats.h"

namespace pixmill {

class TSettingsFile;

// What the run does before calling the writer of a format-table row.
enum class TFormatStep {
    GIF, JPEG, JPEG2000, PCX, PBM, PGM, PPM, PNG, TIFF, Targa, BMP, Icon, WindowsRLE, WebP, AVIF, JXL, HEIC
};

struct TOutputFormat {
    const char* Caption;    // the Convert dialog's list entry
    const char* Extension;  // what the new file gets
    TFormatStep Step;
};

// Rows 0..23 are the classic formats; later rows are only ever appended, as settings.ini and scripts
// keep these indices.
inline constexpr int OutputFormatCount = 28;
inline constexpr int HeicFormatIndex = 27;
extern const std::array<TOutputFormat, OutputFormatCount> OutputFormats;

// The quality row of a WebP, AVIF, JPEG XL or HEIC step; nullptr for the other steps.
const TQualityFormat* QualityFormatOf(TFormatStep step);

// The row a first run proposes when no format was ever chosen: JPEG, which every viewer opens and
// which serves a folder of photos.
int FirstRunFormatIndex();

// Whether this build can write the row: HEIC needs a libheif with an HEVC encoder. A row that cannot
// be written is left out of the Convert dialog's list; the indices of the others stay.
bool OutputFormatAvailable(int formatIndex);
// Why OutputFormatAvailable is false ("" when it is true).
std::string OutputFormatUnavailableReason(int formatIndex);
// Tests pretend an HEVC encoder is (or is not) installed; nullopt asks libheif again.
void OverrideHeicEncoderForTests(std::optional<bool> available);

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

// The colour entries the Convert dialog offers for a format, in list order, and the preselected one.
struct TColorList {
    std::vector<TColorMode> Modes;
    TColorMode Preselected = TColorMode::TrueColor;
};
TColorList ColorListFor(int formatIndex);

// Per-format options as the run holds them.
struct TFormatSettings {
    int GifVersion = 89;
    bool GifInterlaced = false;
    bool GifTransparent = false;
    TColor GifTransparentColor = 0;
    bool JpegProgressive = false;
    int JpegCompression = 10;
    int JpegSmoothing = 10;
    int J2kCompression = 75;  // 0 = lossless
    int PcxVersion = 5;
    bool PngInterlaced = false;
    int PngCompression = 5;
    int TiffCompression = 0;  // choice 0..5 of the options dialog
    bool TiffCmyk = false;
    int TgaRle = 1;
    char BmpHeader = 'W';
    int BmpRle = 0;
    char DibHeader = 'W';
    int DibRle = 0;
    TQualityValues Webp = DefaultQualityValues(QualityFormat(TQualityFormatId::WebP));
    TQualityValues Avif = DefaultQualityValues(QualityFormat(TQualityFormatId::AVIF));
    TQualityValues Jxl = DefaultQualityValues(QualityFormat(TQualityFormatId::JXL));
    TQualityValues Heic = DefaultQualityValues(QualityFormat(TQualityFormatId::HEIC));

    // The values for a WebP, AVIF, JPEG XL or HEIC step.
    const TQualityValues& QualityValues(TFormatStep step) const;
};

// Reads every per-format key that exists, with the defaults and clamps of the run.
TFormatSettings LoadFormatSettings(const TSettingsFile& file);

// What "Delete original files" does with an original whose new file was written.
enum class TDeleteMode {
    Delete,  // removed for good (pixmill-batch --delete)
    Trash    // moved to the desktop's trash; removed only where that file system has none
};

struct TConversionJob {
    std::string OutputFolder;  // always ends with "/"
    std::string NamePrefix;
    int FormatIndex = 0;
    TColorMode ColorMode = TColorMode::NoChange;
    bool Resample = false;
    bool SizeByPercent = false;
    int WidthOrPercent = -1;  // percentage, or width in pixels (-1 = not given)
    int Height = -1;          // -1 = not given
    bool Thumbnail = false;
    bool Frame = false;
    TColor ThumbnailBackground = 0xFFFFFF;
    TColor FrameColor = 0;
    bool Overwrite = false;
    bool DeleteOriginals = false;
    bool AutoOrient = true;  // turn images upright by their EXIF (or TIFF) orientation as they are read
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

    static constexpr int64_t DefaultMaxPixels = int64_t(16384) * 16384;
};

// The pixel limit of the program's runs, in whole megapixels (section "Convert", key "MaxMegapixels");
// absent or not a positive number: DefaultMaxPixels.
int64_t LoadMaxPixels(const TSettingsFile& file);

// False when a format-table row written in a colour mode cannot keep any transparency.
bool TargetKeepsTransparency(int formatIndex, TColorMode colorMode);

}  // namespace pixmill
