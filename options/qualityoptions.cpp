/*
 * Builds the compression controls of the output formats that are set by a quality, from the keys
 * each format declares, and the options dialog that holds them. MakeQualityControls creates the
 * widgets. TQualityControls::Values and SetValues carry values between those widgets and a
 * TFormatValues. TQualityOptions fills the controls from the stored section when it is built, and
 * again after the preview dialog closes. It writes them back through WriteSettings. The preview is
 * run modally from "Run Optimizer", and the stored options are then read again.
 */
#include "qualityoptions.h"

#include "imaging/io/formattable.h"
#include "previewdialog.h"

#include <QGroupBox>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <stdexcept>

namespace pixmill {

// Starts from the format's defaults, so keys that have no control here still go out with their
// default value. Only the quality, the Lossless box (when it exists) and the effort key (when one
// was found) override them.
TFormatValues TQualityControls::Values() const
{
    // Format must have been set by MakeQualityControls; it is dereferenced unchecked.
    TFormatValues v = Format->Defaults();
    v.Set("Quality", Quality.Value());
    if (Lossless)
        v.Set("Lossless", Lossless->isChecked());
    if (EffortKey)
        v.Set(EffortKey->Name, Effort.Value());
    return v;
}

// Mirrors Values: keys in v that have no control here are ignored, and a missing Lossless box or
// effort key skips its line.
void TQualityControls::SetValues(const TFormatValues& v)
{
    // Quality must be present in v, as it is when v comes from ReadFormatValues or from Values.
    Quality.SetValue(v.Get("Quality"));
    if (Lossless)
        Lossless->setChecked(v.Flag("Lossless"));
    if (EffortKey)
        Effort.SetValue(v.Get(EffortKey->Name));
}

// The format must declare a "Quality" key; the result of Key is dereferenced unchecked. The
// returned struct points into format, so format must outlive it.
TQualityControls MakeQualityControls(QWidget* parent, QVBoxLayout* layout, const TIEOutputFormat& format)
{
    TQualityControls c;
    c.Format = &format;
    auto* group = new QGroupBox(" Compression ", parent);
    auto* gl = new QVBoxLayout(group);
    // The Lossless box is made only for formats that declare that key; elsewhere c.Lossless stays
    // nullptr, which Values and SetValues test.
    if (format.Key("Lossless")) {
        c.Lossless = new QCheckBox("Lossless", group);
        gl->addWidget(c.Lossless);
    }
    const TFormatKey& q = *format.Key("Quality");
    c.Quality = MakeSliderSpin(group, gl, QString::fromStdString(q.Label), q.Min, q.Max, q.Default);
    layout->addWidget(group);
    // The encoder's effort or speed: the other number the format declares.
    for (const TFormatKey& key : format.Keys)
        if (key.Kind == TFormatKey::TKind::Number && key.Name != "Quality")
            c.EffortKey = &key;
    // EffortKey points into format.Keys. When the format declares several number keys besides
    // Quality, the loop leaves the last one. With none, no Encoder group is built and Effort keeps
    // no slider.
    if (c.EffortKey) {
        const TFormatKey& e = *c.EffortKey;
        auto* effort = new QGroupBox(" Encoder ", parent);
        auto* el = new QVBoxLayout(effort);
        c.Effort = MakeSliderSpin(effort, el, QString::fromStdString(e.Label), e.Min, e.Max, e.Default);
        // One tick per step, since an effort or speed range is a short run of whole numbers.
        c.Effort.Slider->setTickInterval(1);
        layout->addWidget(effort);
    }
    // The lambda holds its own copy of the quality TSliderSpin and disables it while Lossless is
    // checked. Qt emits toggled only when the state changes, so a later SetValues that checks the
    // box also disables the quality.
    if (c.Lossless) {
        TSliderSpin quality = c.Quality;
        QObject::connect(
            c.Lossless, &QCheckBox::toggled, parent, [quality](bool on) mutable { quality.SetEnabled(!on); });
    }
    return c;
}

// A linear search of IEOutputFormats; the first format whose Section equals section wins.
const TIEOutputFormat& QualityFormatOfSection(const char* section)
{
    for (const TIEOutputFormat* format : IEOutputFormats())
        if (format->Section == section)
            return *format;
    // Callers must pass the section of an existing quality format; any other string ends in
    // std::logic_error rather than a fallback format.
    throw std::logic_error(std::string("no output format keeps the section ") + section);
}

// Format is kept by reference, so the format entry must outlive the dialog.
TQualityOptions::TQualityOptions(QWidget* parent, const TIEOutputFormat& format)
    : TOptionsDialogBase(
        parent, QString::fromStdString(format.Name + " Save Options"), QString::fromStdString(format.HelpPage))
    , Format(format)
{
    // The controls first show the format's defaults; ReadSection below replaces them with the
    // stored values.
    Controls = MakeQualityControls(this, Body, Format);
    // Only formats flagged OptionsPreview get the button that opens TJPGOptimize.
    if (Format.OptionsPreview) {
        RunOptimizer = new QPushButton("Run Optimizer", this);
        Body->addWidget(RunOptimizer, 0, Qt::AlignLeft);
        connect(RunOptimizer, &QPushButton::clicked, this, [this] { RunOptimizerClick(); });
    }
    // Last, after every control exists, so that SetValues finds the Lossless box and the effort
    // slider in place.
    ReadSection();
}

void TQualityOptions::ReadSection()
{
    Controls.SetValues(ReadFormatValues(Settings, Format));
}

void TQualityOptions::RunOptimizerClick()
{
    // As for JPEG: the preview starts from the stored options, and stores its own on OK.
    {
        // The preview's lifetime ends with the block, so its dialog and temporary file are gone
        // before the section is read again.
        TJPGOptimize preview(this, Format);
        preview.exec();
    }
    // Reloads whatever the preview stored. Edits made in this dialog and not yet written are
    // replaced by the stored values too.
    ReadSection();
}

void TQualityOptions::WriteSettings()
{
    // Writes the defaults with the control values laid over them, so every key of the format
    // reaches the section.
    WriteFormatValues(Settings, Format, Controls.Values());
}

} // namespace pixmill
