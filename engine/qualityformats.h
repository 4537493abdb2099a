#pragma once
// The output formats set by a quality rather than by a file layout: WebP, AVIF, JPEG XL and HEIC.
// One row per settings.ini section holds its keys, ranges and defaults, so the run, the options
// dialogs and pixmill-batch read and clamp them alike.

#include <array>
#include <cstdint>

namespace pixmill {

class TIOParamsVals;
class TSettingsFile;

// A whole-number key and the range the writer accepts.
struct TRangeKey {
    const char* Key; // nullptr: the format has no such setting
    const char* Label; // the options dialog's caption
    int Min, Max, Default;
};

struct TQualityFormat {
    const char* Section; // settings.ini section
    const char* Name; // what users call the format
    int32_t FileType; // the dispatcher's writer
    TRangeKey Quality; // "Quality", 0..100
    bool HasLossless; // a "Lossless" flag that makes Quality moot
    TRangeKey Effort; // effort or speed; Key nullptr when the encoder has none
};

// The values of one section, clamped to the row's ranges.
struct TQualityValues {
    int Quality = 0;
    bool Lossless = false;
    int Effort = 0;
};

enum class TQualityFormatId { WebP, AVIF, JXL, HEIC };
extern const std::array<TQualityFormat, 4> QualityFormats;
const TQualityFormat& QualityFormat(TQualityFormatId id);

// The row's defaults.
TQualityValues DefaultQualityValues(const TQualityFormat& format);
// Keys that exist replace the defaults; numbers are clamped to their ranges.
TQualityValues ReadQualityValues(const TSettingsFile& file, const TQualityFormat& format);
void WriteQualityValues(TSettingsFile& file, const TQualityFormat& format, const TQualityValues& values);
// The writer's parameters for these values.
void ApplyQualityValues(const TQualityFormat& format, const TQualityValues& values, TIOParamsVals& params);

} // namespace pixmill
