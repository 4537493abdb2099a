#pragma once
// "Largest Image...": the pixel limit of every run. Kept in settings.ini, so that pixmill-batch
// follows the same limit unless its --max-pixels says otherwise.

#include <QDialog>
#include <string>

class QSpinBox;

namespace pixmill {

class TPixelLimitDialog : public QDialog {
public:
    TPixelLimitDialog(const std::string& settingsPath, QWidget* parent = nullptr);

    QSpinBox* Megapixels;
    // Stores the limit when it was changed; a settings file that cannot be written is reported.
    void OkClick();

private:
    std::string SettingsPath;
    int Shown = 0;
};

} // namespace pixmill
