#pragma once
// Options of the formats set by a quality (WebP, AVIF, JPEG XL, HEIC): a quality slider with its spin
// box, a "Lossless" box that makes the quality moot, and the encoder's effort or speed. The same
// controls serve the options dialog and the compression preview.

#include "engine/qualityformats.h"
#include "dialogkit.h"

#include <QCheckBox>

namespace pixmill {

struct TQualityControls {
    const TQualityFormat* Format = nullptr;
    TSliderSpin Quality;
    QCheckBox* Lossless = nullptr; // nullptr when the format has none
    TSliderSpin Effort; // no slider when the format has none

    TQualityValues Values() const;
    void SetValues(const TQualityValues& values);
};
// Adds the controls of format to layout, showing its defaults.
TQualityControls MakeQualityControls(QWidget* parent, QVBoxLayout* layout, const TQualityFormat& format);

// "<Name> Save Options" and its help topic.
QString QualityDialogCaption(const TQualityFormat& format);
THelpTopic QualityHelpTopic(const TQualityFormat& format);
// The compression preview can show the format (it has no HEVC decoder-free path for HEIC).
bool QualityFormatHasPreview(const TQualityFormat& format);

class TQualityOptions : public TOptionsDialogBase {
public:
    TQualityOptions(QWidget* parent, TQualityFormatId id);
    const TQualityFormat& Format;
    TQualityControls Controls;
    QPushButton* RunOptimizer = nullptr; // for the formats the preview shows
    void ReadSection(); // also after the preview dialog closes
    void RunOptimizerClick();

protected:
    void WriteSettings() override;
};

} // namespace pixmill
