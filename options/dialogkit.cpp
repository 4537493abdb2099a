/*
 * Gives the option dialogs a common frame and two control helpers. TOptionsDialogBase lays out a
 * fixed-size window with an empty Body layout for the subclass's controls above an OK, Cancel and
 * Help row; OK runs the subclass's WriteSettings and closes only if that throws nothing.
 * TRadioGroup addresses a box of radio buttons by index, and TSliderSpin keeps a slider and an
 * optional spin box on one value, the slider being the one read.
 */
#include "dialogkit.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include "widgets/helpviewer.h"

namespace pixmill {

// Turns the help topic into its page name and delegates to the page-name constructor.
TOptionsDialogBase::TOptionsDialogBase(QWidget* parent, const QString& caption, THelpTopic helpTopic)
    : TOptionsDialogBase(parent, caption, QString(HelpTopicInfo(helpTopic).Page))
{
}

TOptionsDialogBase::TOptionsDialogBase(QWidget* parent, const QString& caption, const QString& helpPage)
    : QDialog(parent), HelpPage(helpPage)
{
    setWindowTitle(caption);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    auto* top = new QVBoxLayout(this);
    // The layout fixes the window to the size of its contents, so it cannot be resized.
    top->setSizeConstraint(QLayout::SetFixedSize);
    Body = new QVBoxLayout;
    top->addLayout(Body);
    auto* buttons = new QHBoxLayout;
    OkButton = new QPushButton("OK", this);
    CancelButton = new QPushButton("Cancel", this);
    HelpButton = new QPushButton("Help", this);
    // OK is the default button, so Enter in the dialog triggers it.
    OkButton->setDefault(true);
    buttons->addStretch();
    buttons->addWidget(OkButton);
    buttons->addWidget(CancelButton);
    buttons->addWidget(HelpButton);
    top->addLayout(buttons);
    connect(OkButton, &QPushButton::clicked, this, [this] { OkClick(); });
    // Cancel closes without calling WriteSettings.
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(HelpButton, &QPushButton::clicked, this, [this] { ShowHelp(this, HelpPage); });
    // The standard help key works like the Help button.
    HelpButton->setShortcut(QKeySequence::HelpContents);
}

void TOptionsDialogBase::OkClick()
{
    try {
        WriteSettings();
    } catch (const std::exception& e) {
        QMessageBox::critical(this, "Error", e.what());
        return;  // the dialog stays open
    }
    accept();
}

int TRadioGroup::Selected() const
{
    // Returns the first checked button's index, or -1 when none is checked.
    for (size_t i = 0; i < Buttons.size(); ++i)
        if (Buttons[i]->isChecked())
            return static_cast<int>(i);
    return -1;
}

void TRadioGroup::Select(int index)
{
    // Indexes out of range leave the group as it is.
    if (index >= 0 && index < static_cast<int>(Buttons.size()))
        Buttons[static_cast<size_t>(index)]->setChecked(true);
}

TRadioGroup MakeRadioGroup(QWidget* parent, const QString& caption, std::initializer_list<const char*> labels,
                           int designDefault)
{
    TRadioGroup g;
    g.Box = new QGroupBox(caption, parent);
    auto* layout = new QVBoxLayout(g.Box);
    for (const char* l : labels) {
        auto* b = new QRadioButton(l, g.Box);
        layout->addWidget(b);
        g.Buttons.push_back(b);
    }
    // designDefault is only the starting choice; callers then select from their settings.
    g.Select(designDefault);
    return g;
}

int TSliderSpin::Value() const { return Slider->value(); }

void TSliderSpin::SetValue(int v)
{
    // The slider clamps v to its range and the spin box copies the clamped value: range 0..100 and
    // v 150 leave both at 100.
    Slider->setValue(v);
    if (Spin)
        Spin->setValue(Slider->value());
}

void TSliderSpin::SetEnabled(bool on)
{
    Slider->setEnabled(on);
    if (Spin)
        Spin->setEnabled(on);
}

TSliderSpin MakeSliderSpin(QWidget* parent, QVBoxLayout* layout, const QString& caption, int min, int max,
                           int designDefault, bool withSpin)
{
    TSliderSpin s;
    if (!caption.isEmpty())
        layout->addWidget(new QLabel(caption, parent));
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel("Min", parent));
    s.Slider = new QSlider(Qt::Horizontal, parent);
    s.Slider->setRange(min, max);
    s.Slider->setTickPosition(QSlider::TicksBelow);
    s.Slider->setTickInterval(5);
    s.Slider->setMinimumWidth(180);
    row->addWidget(s.Slider);
    row->addWidget(new QLabel("Max", parent));
    if (withSpin) {
        s.Spin = new QSpinBox(parent);
        s.Spin->setRange(min, max);
        row->addWidget(s.Spin);
        QSlider* slider = s.Slider;
        QSpinBox* spin = s.Spin;
        // Each side sets the other only when they differ, so one change crosses once and stops.
        QObject::connect(slider, &QSlider::valueChanged, spin, [spin](int v) {
            if (spin->value() != v)
                spin->setValue(v);
        });
        QObject::connect(spin, &QSpinBox::valueChanged, slider, [slider](int v) {
            if (slider->value() != v)
                slider->setValue(v);
        });
    }
    layout->addLayout(row);
    // Set after the wiring so slider and spin box both start at designDefault.
    s.SetValue(designDefault);
    return s;
}

}  // namespace pixmill
