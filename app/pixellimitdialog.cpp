/*
 * Edits the run's pixel limit in whole megapixels: the constructor reads the stored limit into the
 * spin box, and OkClick writes it back to settings.ini only when the number shown was changed.
 */
#include "pixellimitdialog.h"

#include "engine/conversionjob.h"
#include "engine/settingsfile.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QMessageBox>
#include <QSpinBox>
#include <QVBoxLayout>

namespace pixmill {

TPixelLimitDialog::TPixelLimitDialog(const std::string& settingsPath, QWidget* parent)
    : QDialog(parent)
    , SettingsPath(settingsPath)
{
    setWindowTitle("Largest Image");
    Megapixels = new QSpinBox(this);
    // 100,000 megapixels is past what any image buffer may hold; the buffer's own limit still applies.
    Megapixels->setRange(1, 100000);
    Megapixels->setSuffix(" megapixels");
    // Integer division truncates: a stored limit of 2,500,000 pixels shows as 2.
    Shown = int(LoadMaxPixels(TSettingsFile(SettingsPath)) / 1000000);
    Megapixels->setValue(Shown);
    auto* note = new QLabel("Images that declare more pixels are not read: the run reports them as \"image too "
                            "large\". A larger limit lets bigger scans through and needs more memory, about 4 "
                            "bytes for every pixel.",
        this);
    note->setWordWrap(true);
    auto* form = new QFormLayout;
    form->addRow("Largest image:", Megapixels);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(note);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &TPixelLimitDialog::OkClick);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void TPixelLimitDialog::OkClick()
{
    // The default is not a whole number of megapixels: an unchanged box keeps it exactly.
    if (Megapixels->value() != Shown) {
        // A failed write returns before accept, so the dialog stays open to try again or cancel.
        try {
            TSettingsFile(SettingsPath).WriteInteger("Convert", "MaxMegapixels", Megapixels->value());
        } catch (const ESettingsWriteError& e) {
            QMessageBox::critical(this, "Error", e.what());
            return;
        }
    }
    // Also reached when nothing changed: 2 left as 2 writes nothing and the stored 2,500,000
    // stays.
    accept();
}

} // namespace pixmill
