#pragma once
// The Convert dialog: output format and colour mode, resize or thumbnail, destination and naming
// rules; OK starts the conversion run.

#include "engine/conversionjob.h"

#include <QDialog>
#include <QStringList>
#include <functional>
#include <memory>

class QCheckBox;
class QGridLayout;
class QScrollArea;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace pixmill {

class TColorButton;
class TSettingsFile;

class TConvertForm : public QDialog {
    Q_OBJECT
public:
    // worklist: the main window's entries, read by the run.
    TConvertForm(const QStringList& worklist, const std::string& settingsPath, QWidget* parent = nullptr);
    ~TConvertForm() override;

    // Called after a run with the originals it moved to the trash or deleted (they leave the worklist).
    std::function<void(const QStringList& sources)> OnOriginalsRemoved;
    // While a run goes on (true) and when it has ended (false).
    std::function<void(bool running)> OnRunning;
    // Chooses a folder for "Browse...", opening at start; a file dialog by default, replaced in tests.
    std::function<QString(QWidget*, const QString& start)> ChooseFolder;
    // Runs the job modally and returns the originals it removed; the run window by default, replaced
    // in tests.
    std::function<QStringList(const TConversionJob&)> StartRun;

    // The controls, named as the behaviour refers to them.
    QComboBox* ConvertFormat1;
    QPushButton* Button1; // Options...
    QComboBox* ConvertColor1;
    QCheckBox* CheckBox1; // Resample image size to:
    QRadioButton* RadioButton1;
    QSpinBox* SpinEdit1;
    QRadioButton* RadioButton2;
    QLineEdit* NumericEdit1;
    QLineEdit* NumericEdit2;
    QCheckBox* CheckBox2; // Make thumbnail
    QCheckBox* CheckBox3; // Create frame
    TColorButton* ColorButton1;
    TColorButton* ColorButton2;
    QCheckBox* CheckBoxFlatten;  // Flatten transparency onto the background colour
    QComboBox* OutPutFolder1;
    QPushButton* Button3; // Browse...
    QLineEdit* Prefix1;
    QCheckBox* CheckBox5; // Overwrite files with the same name
    QCheckBox* CheckBox6; // Delete original files
    QCheckBox* AutoOrientBox; // Rotate by EXIF orientation
    QPushButton* Button6; // Help
    QPushButton* Button5; // OK
    QPushButton* Button4; // Cancel
    // The two groups: a check box for the run is one more row at the end of OptionsLayout.
    QGridLayout* OptionsLayout;
    QGridLayout* DestinationLayout;
    QScrollArea* Scroller;

    // Handlers, callable from tests.
    void ConvertFormat1Change();
    void Button1Click();
    void Button3Click();
    void Button5Click();
    // The colour mode of the selected colour entry.
    int SelectedColorMode() const;
    // The job OK would start (after its checks).
    TConversionJob BuildJob() const;
    // The destination as typed or chosen ("~" expanded); "" when none.
    QString Destination() const;
    // Worklist files that would be written over themselves (same folder, name and extension).
    QStringList OriginalsReplaced() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void BuildControls();
    void LoadSettings();
    void SaveSettings();
    void UpdateEnabling();
    void AddFolder(const QString& folder);
    bool ConfirmReplacingOriginals(TConversionJob& job);
    bool ConfirmTrash();

    QStringList Worklist;
    std::unique_ptr<TSettingsFile> Settings;
    bool Shown = false;
};

// The nine characters a file name prefix may not contain, in the order the error box lists them.
extern const QString ForbiddenPrefixCharacters;
extern const QString ForbiddenPrefixMessage;

} // namespace pixmill
