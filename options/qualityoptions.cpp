#include "qualityoptions.h"

#include "imaging/core/formatids.h"
#include "previewdialog.h"

#include <QGroupBox>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

namespace pixmill {

TQualityValues TQualityControls::Values() const
{
    TQualityValues v = DefaultQualityValues(*Format);
    v.Quality = Quality.Value();
    v.Lossless = Lossless && Lossless->isChecked();
    if (Effort.Slider)
        v.Effort = Effort.Value();
    return v;
}

void TQualityControls::SetValues(const TQualityValues& v)
{
    Quality.SetValue(v.Quality);
    if (Lossless)
        Lossless->setChecked(v.Lossless);
    if (Effort.Slider)
        Effort.SetValue(v.Effort);
}

TQualityControls MakeQualityControls(QWidget* parent, QVBoxLayout* layout, const TQualityFormat& format)
{
    TQualityControls c;
    c.Format = &format;
    auto* group = new QGroupBox(" Compression ", parent);
    auto* gl = new QVBoxLayout(group);
    if (format.HasLossless) {
        c.Lossless = new QCheckBox("Lossless", group);
        gl->addWidget(c.Lossless);
    }
    const TRangeKey& q = format.Quality;
    c.Quality = MakeSliderSpin(group, gl, q.Label, q.Min, q.Max, q.Default);
    layout->addWidget(group);
    if (format.Effort.Key) {
        const TRangeKey& e = format.Effort;
        auto* effort = new QGroupBox(" Encoder ", parent);
        auto* el = new QVBoxLayout(effort);
        c.Effort = MakeSliderSpin(effort, el, e.Label, e.Min, e.Max, e.Default);
        c.Effort.Slider->setTickInterval(1);
        layout->addWidget(effort);
    }
    if (c.Lossless) {
        TSliderSpin quality = c.Quality;
        QObject::connect(
            c.Lossless, &QCheckBox::toggled, parent, [quality](bool on) mutable { quality.SetEnabled(!on); });
    }
    return c;
}

QString QualityDialogCaption(const TQualityFormat& format)
{
    return QString("%1 Save Options").arg(format.Name);
}

THelpTopic QualityHelpTopic(const TQualityFormat& format)
{
    switch (format.FileType) {
    case ioAVIF: return THelpTopic::AvifOptions;
    case ioJXL: return THelpTopic::JxlOptions;
    case ioHEIF: return THelpTopic::HeicOptions;
    default: return THelpTopic::WebpOptions;
    }
}

bool QualityFormatHasPreview(const TQualityFormat& format)
{
    return format.FileType != ioHEIF;
}

TQualityOptions::TQualityOptions(QWidget* parent, TQualityFormatId id)
    : TOptionsDialogBase(parent, QualityDialogCaption(QualityFormat(id)), QualityHelpTopic(QualityFormat(id)))
    , Format(QualityFormat(id))
{
    Controls = MakeQualityControls(this, Body, Format);
    if (QualityFormatHasPreview(Format)) {
        RunOptimizer = new QPushButton("Run Optimizer", this);
        Body->addWidget(RunOptimizer, 0, Qt::AlignLeft);
        connect(RunOptimizer, &QPushButton::clicked, this, [this] { RunOptimizerClick(); });
    }
    ReadSection();
}

void TQualityOptions::ReadSection()
{
    Controls.SetValues(ReadQualityValues(Settings, Format));
}

void TQualityOptions::RunOptimizerClick()
{
    // As for JPEG: the preview starts from the stored options, and stores its own on OK.
    {
        TJPGOptimize preview(this, Format);
        preview.exec();
    }
    ReadSection();
}

void TQualityOptions::WriteSettings()
{
    WriteQualityValues(Settings, Format, Controls.Values());
}

} // namespace pixmill
