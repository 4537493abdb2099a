#pragma once
// The Convert dialog: output format and colour mode, resize or thumbnail, destination and naming
// rules; OK starts the conversion run.

#include "engine/conversionjob.h"

#include <QDialog>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QGridLayout;
class QLabel;
class QScrollArea;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;

namespace pixmill {

class TColorButton;
class TRecipeBar;
class TSettingsFile;
struct TRecipe;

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

    // The controls; the comments give the captions of those that are not plain from the name.
    TRecipeBar* Recipes;        // "Recipe:" with "Save as..." and "Delete", above the pages
    QTabWidget* Pages;          // "Options" and "Destination"
    QPushButton* CopyCommandButton; // "Copy as command"
    QComboBox* FormatList;      // "Convert file format to:"
    QPushButton* OptionsButton; // "Options..."
    QComboBox* ColorList;       // "Color mode:"
    QCheckBox* ResampleBox;     // "Resample image size to:"
    QRadioButton* ByPercentRadio;
    QSpinBox* PercentSpin;
    QRadioButton* BySizeRadio;
    QLineEdit* WidthEdit;
    QLineEdit* HeightEdit;
    // The third way to size: one mode ("Long edge", "Short edge", "Fit within", "Fill", "Pad to") with
    // one number (the edges) or a box, and "Only shrink, never enlarge".
    QRadioButton* ByModeRadio;
    QComboBox* ModeList;
    QSpinBox* EdgeSpin;
    QSpinBox* BoxWidthSpin;
    QSpinBox* BoxHeightSpin;
    QCheckBox* OnlyShrinkBox;
    QLabel* BoxTimes; // the "×" between the box sides
    QLabel* ResizeHint; // one line under the resize controls: what the chosen resize does
    QCheckBox* ThumbnailBox; // "Make thumbnail"
    QCheckBox* FrameBox;     // "Create frame"
    TColorButton* BackgroundColorButton;
    TColorButton* FrameColorButton;
    QSpinBox* FrameWidthSpin; // the frame's width in pixels
    QCheckBox* FlattenBox;     // "Flatten transparency", onto the background colour beside it
    QComboBox* MetadataList;   // what the new files keep of EXIF, XMP and IPTC
    QCheckBox* ToSrgbBox;      // "Convert to sRGB": colours through the pictures' profiles
    QComboBox* DestinationRuleList; // "Create new files in:" one folder, beside each source, ...
    QLineEdit* SubfolderEdit;       // the subfolder beside each source
    QComboBox* DestinationBox; // "Save new files to:"
    QPushButton* BrowseButton;
    QLineEdit* PrefixEdit;
    QLineEdit* TemplateEdit; // "Name template:", tokens such as {name}_{counter:1:3}
    QLabel* NamePreview;     // the names the first three worklist files will get
    QCheckBox* KeepTimesBox; // "Keep file times"
    QCheckBox* OverwriteBox;       // "Overwrite files with the same name"
    QCheckBox* DeleteOriginalsBox; // "Delete original files"
    QCheckBox* AutoOrientBox;      // "Rotate by EXIF orientation"
    QPushButton* HelpButton;
    QPushButton* OkButton;
    QPushButton* CancelButton;
    // The two groups: a check box for the run is one more row at the end of OptionsLayout.
    QGridLayout* OptionsLayout;
    QGridLayout* DestinationLayout;
    QScrollArea* Scroller;

    // Handlers, callable from tests.
    void FormatChanged();
    void OptionsClick();
    void BrowseClick();
    void OkClick();
    // Asks whether a destination that does not exist is made; true once it exists.
    bool OfferToCreate(const QString& folder);
    // The colour mode of the selected colour entry; nullopt when its text names none.
    std::optional<TColorMode> SelectedColorMode() const;
    // The entry chosen in the format list.
    const TIEOutputFormat* SelectedFormat() const;
    // The job OK would start (after its checks).
    TConversionJob BuildJob() const;
    // The choices as a recipe (with the output format's options from settings.ini), and a recipe's
    // choices set into every control (its format options into settings.ini).
    TRecipe CurrentRecipe() const;
    void ApplyRecipe(const TRecipe& recipe);
    // Puts the pixmill-batch command that runs these choices over the worklist on the clipboard.
    void CopyCommandClick();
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
    void LoadSizeSettings();
    void SaveSettings();
    void UpdateEnabling();
    // The mode row's fields and the background colour follow the chosen mode; the hint says what it does.
    void ModeChanged();
    void UpdateBackgroundButton();
    void UpdateResizeHint();
    TResizeMode SelectedResizeMode() const;
    TDestinationRule SelectedDestinationRule() const;
    // Any choice changed: the recipe mark, the name preview and the destination controls follow.
    void ChoicesChanged();
    void UpdateNamePreview();
    void AddFolder(const QString& folder);
    bool ConfirmReplacingOriginals(TConversionJob& job);
    // A template without a counter that gives two files one name is named before the run.
    bool ConfirmSharedNames(const TConversionJob& job);
    bool ConfirmTrash();

    QStringList Worklist;
    std::unique_ptr<TSettingsFile> Settings;
    bool Shown = false;
    bool Applying = false; // a recipe is setting the controls
    // What a recipe may hold without a control here (the gravity of Fill, the answer about existing
    // files, skipping newer targets): kept as the recipe gave it.
    TConversionJob Extras;
};

// The nine characters a file name prefix may not contain, in the order the error box lists them.
extern const QString ForbiddenPrefixCharacters;
extern const QString ForbiddenPrefixMessage;

} // namespace pixmill
