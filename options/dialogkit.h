#pragma once
// Building blocks shared by the option dialogs: the OK/Cancel/Help frame that writes one settings
// section, radio groups, and a slider kept in step with its spin box.

#include <QDialog>
#include <QString>
#include <initializer_list>
#include <vector>

#include "engine/settingsfile.h"
#include "widgets/helpviewer.h"

class QGroupBox;
class QLabel;
class QRadioButton;
class QSlider;
class QSpinBox;
class QVBoxLayout;

namespace pixmill {

class TOptionsDialogBase : public QDialog {
public:
    TOptionsDialogBase(QWidget* parent, const QString& caption, THelpTopic helpTopic);
    // helpPage: a help page by its name.
    TOptionsDialogBase(QWidget* parent, const QString& caption, const QString& helpPage);
    QVBoxLayout* Body;
    TSettingsFile Settings;
    QPushButton* OkButton;
    QPushButton* CancelButton;
    QPushButton* HelpButton;

protected:
    // Writes the dialog's whole section; called by OK.
    virtual void WriteSettings() = 0;

private:
    void OkClick();
    QString HelpPage;
};

struct TRadioGroup {
    QGroupBox* Box = nullptr;
    std::vector<QRadioButton*> Buttons;
    int Selected() const;
    void Select(int index);
};
TRadioGroup MakeRadioGroup(QWidget* parent, const QString& caption, std::initializer_list<const char*> labels,
                           int designDefault);

// A slider and a spin box that always show the same value.
struct TSliderSpin {
    QSlider* Slider = nullptr;
    QSpinBox* Spin = nullptr;
    int Value() const;
    void SetValue(int v);
    void SetEnabled(bool on);
};
// Adds "caption", the slider between "Min" and "Max", and its spin box to layout.
TSliderSpin MakeSliderSpin(QWidget* parent, QVBoxLayout* layout, const QString& caption, int min, int max,
                           int designDefault, bool withSpin = true);

}  // namespace pixmill
