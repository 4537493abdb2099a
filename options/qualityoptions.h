#pragma once
// Options of the formats set by a quality (WebP, AVIF, JPEG XL, HEIC): a quality slider with its spin
// box, a "Lossless" box that makes the quality moot, and the encoder's effort or speed, as the format
// declares its keys. The same controls serve the options dialog and the compression preview.

#include "engine/conversionjob.h"
#include "dialogkit.h"

#include <QCheckBox>

namespace pixmill {

struct TQualityControls {
    const TIEOutputFormat* Format = nullptr;
    TSliderSpin Quality;
    QCheckBox* Lossless = nullptr; // nullptr when the format has none
    TSliderSpin Effort; // no slider when the format has none
    const TFormatKey* EffortKey = nullptr;

    TFormatValues Values() const;
    void SetValues(const TFormatValues& values);
};
// Adds the controls of format to layout, showing its defaults.
TQualityControls MakeQualityControls(QWidget* parent, QVBoxLayout* layout, const TIEOutputFormat& format);

// The entry whose settings section is section (one of the quality formats).
const TIEOutputFormat& QualityFormatOfSection(const char* section);

class TQualityOptions : public TOptionsDialogBase {
public:
    TQualityOptions(QWidget* parent, const TIEOutputFormat& format);
    const TIEOutputFormat& Format;
    TQualityControls Controls;
    QPushButton* RunOptimizer = nullptr; // for the formats the preview shows
    void ReadSection(); // also after the preview dialog closes
    void RunOptimizerClick();

protected:
    void WriteSettings() override;
};

} // namespace pixmill
