/*
 * Runs the Convert dialog: two tabs of conversion choices, a recipe bar above them and the buttons
 * below, all loaded from and saved to one settings file. The constructor builds the controls,
 * loads the stored choices into them, and only then connects every control to ChoicesChanged,
 * which refreshes the destination controls, the recipe mark and the name preview. Toggle and click
 * handlers keep the enabling rules between resampling, size modes, thumbnail and frame. The first
 * show fills the colour list for the format and sizes the window. OK validates, asks its
 * confirmations, saves the settings, hides the dialog and runs the job through StartRun, which
 * blocks until the run window closes.
 */
#include "convertdialog.h"

#include "imaging/core/metadatapolicy.h"
#include "imaging/io/formattable.h"

#include "engine/conversionrun.h"
#include "engine/nametemplate.h"
#include "engine/recipe.h"
#include "engine/settingsfile.h"
#include "widgets/colorbutton.h"
#include "widgets/helpviewer.h"
#include "coresmenu.h"
#include "optionslibrary.h"
#include "recipebar.h"
#include "runwindow.h"
#include "screenfit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QSpinBox>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>
#include <filesystem>

namespace pixmill {

// The characters the name prefix refuses, checked key by key in eventFilter and on the whole text
// in OkClick; the message lists them.
const QString ForbiddenPrefixCharacters = "*:/\\\"<>?|";
const QString ForbiddenPrefixMessage
    = "A filename cannot contain any of the following characters\n" + ForbiddenPrefixCharacters;

namespace {

// An empty path is never a folder; it is rejected before QFileInfo sees it.
bool IsFolder(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isDir();
}

// True as soon as one character is in the forbidden set: "a:b" gives true, "a-b" false.
bool ContainsForbidden(const QString& text)
{
    for (QChar c : text)
        if (ForbiddenPrefixCharacters.contains(c))
            return true;
    return false;
}

} // namespace

TConvertForm::TConvertForm(const QStringList& worklist, const std::string& settingsPath, QWidget* parent)
    : QDialog(parent)
    , Worklist(worklist)
    , Settings(std::make_unique<TSettingsFile>(settingsPath))
{
    setWindowTitle("Convert");
    setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // Kept as a member so that BrowseClick goes through it; when it is empty, Browse does nothing.
    ChooseFolder = [](QWidget* owner, const QString& start) {
        return QFileDialog::getExistingDirectory(owner, "Select the destination folder", start);
    };
    // Shows the progress window, waits in a local event loop until it closes, then returns the
    // sources whose originals the run deleted; OkClick reports them through OnOriginalsRemoved.
    StartRun = [this](const TConversionJob& job) {
        TProgressForm run(job, Worklist, Settings->FileName(), this);
        // Not modal: the main window stays open for looking while the run goes on.
        QEventLoop wait;
        // Without this connection wait.exec() would never return; with it, the results below are
        // read only after the run window has closed.
        connect(&run, &QDialog::finished, &wait, &QEventLoop::quit);
        run.show();
        wait.exec();
        QStringList removed;
        for (const TFileResult& r : run.Run().Results())
            if (r.SourceDeleted)
                removed.push_back(QString::fromStdString(r.Source));
        return removed;
    };
    // The controls exist before the settings fill them; the connections to ChoicesChanged come
    // after loading, so the loaded values do not each trigger it, and the single call at the end
    // brings everything up to date.
    BuildControls();
    LoadSettings();
    // Every choice, however made, updates the recipe mark and the name preview.
    for (QComboBox* c : Pages->findChildren<QComboBox*>()) {
        connect(c, &QComboBox::currentIndexChanged, this, [this] { ChoicesChanged(); });
        // The editable destination list also reports typed text this way.
        connect(c, &QComboBox::editTextChanged, this, [this] { ChoicesChanged(); });
    }
    for (QAbstractButton* b : Pages->findChildren<QAbstractButton*>())
        connect(b, &QAbstractButton::toggled, this, [this] { ChoicesChanged(); });
    for (QSpinBox* s : Pages->findChildren<QSpinBox*>())
        connect(s, &QSpinBox::valueChanged, this, [this] { ChoicesChanged(); });
    for (QLineEdit* e : Pages->findChildren<QLineEdit*>())
        connect(e, &QLineEdit::textChanged, this, [this] { ChoicesChanged(); });
    // Colour changes report through the buttons' OnChanged callbacks.
    for (TColorButton* b : { BackgroundColorButton, FrameColorButton })
        b->OnChanged = [this] { ChoicesChanged(); };
    // One call, so the destination controls, recipe mark and name preview match the loaded
    // settings before anything is touched.
    ChoicesChanged();
}

TConvertForm::~TConvertForm() = default;

// Builds the Options and Destination tabs inside a scroll area, with the recipe bar above and the
// buttons below, then connects the enabling rules. Most resize controls start disabled; the
// Resample box and the size radio handlers enable them.
void TConvertForm::BuildControls()
{
    auto* content = new QWidget;
    Pages = new QTabWidget(content);
    auto* options = new QWidget;
    auto* og = new QGridLayout(options);
    OptionsLayout = og;
    FormatList = new QComboBox(options);
    // An entry this build cannot write is left out; each entry carries the index settings.ini keeps.
    for (const TIEOutputFormat* format : IEOutputFormats())
        if (format->WhyUnavailable().empty())
            FormatList->addItem(QString::fromStdString(format->Caption), format->Index);
    FormatList->setMaxVisibleItems(15);
    FormatList->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    FormatList->setMinimumContentsLength(26);
    OptionsButton = new QPushButton("Options...", options);
    // Enabled by FormatChanged once the selected format has an options entry.
    OptionsButton->setEnabled(false);
    ColorList = new QComboBox(options);
    // The design-time list; the format-change rule replaces it before the dialog is seen.
    for (const char* t : { "(No Changes)", "Black & White - 2 Colors (1 bit)", "16 Colors (4 bit)",
             "256 Colors (8 bit)", "Grayscale (8 bit)", "Grayscale (24 bit)", "High Color - 32K Colors (24 bit)",
             "True Color - 64K Colors (24 bit)" })
        ColorList->addItem(t);
    ResampleBox = new QCheckBox("Resample image size to:", options);
    // Percent is preselected but, like the other radios, waits for the Resample box.
    ByPercentRadio = new QRadioButton(options);
    ByPercentRadio->setChecked(true);
    ByPercentRadio->setEnabled(false);
    PercentSpin = new QSpinBox(options);
    PercentSpin->setRange(0, 100);
    PercentSpin->setValue(100);
    PercentSpin->setEnabled(false);
    BySizeRadio = new QRadioButton(options);
    BySizeRadio->setEnabled(false);
    // Digits only, so the text can still be empty; toInt on empty text gives 0, which the code
    // reads as a side not given.
    auto* digits = new QRegularExpressionValidator(QRegularExpression("[0-9]*"), this);
    WidthEdit = new QLineEdit("0", options);
    HeightEdit = new QLineEdit("0", options);
    for (QLineEdit* e : { WidthEdit, HeightEdit }) {
        e->setValidator(digits);
        e->setEnabled(false);
        e->setMaximumWidth(70);
    }
    ByModeRadio = new QRadioButton(options);
    ByModeRadio->setEnabled(false);
    ModeList = new QComboBox(options);
    // The entries in the order settings.ini numbers them ("ResizeMode").
    for (const char* t : { "Long edge", "Short edge", "Fit within", "Fill", "Pad to" })
        ModeList->addItem(t);
    // Each of these spin boxes takes 1 to 65535 px; QSpinBox clamps a stored value outside that
    // range when it is set.
    auto pixels = [options](int value) {
        auto* spin = new QSpinBox(options);
        spin->setRange(1, 65535);
        spin->setValue(value);
        spin->setSuffix(" px");
        return spin;
    };
    EdgeSpin = pixels(1600);
    BoxWidthSpin = pixels(1600);
    BoxHeightSpin = pixels(1200);
    OnlyShrinkBox = new QCheckBox("Only shrink, never enlarge", options);
    OnlyShrinkBox->setChecked(true);
    // These follow the By mode radio through modeControls below.
    for (QWidget* w : std::initializer_list<QWidget*> { ModeList, EdgeSpin, BoxWidthSpin, BoxHeightSpin, OnlyShrinkBox })
        w->setEnabled(false);
    ResizeHint = new QLabel(options);
    ResizeHint->setObjectName("ResizeHint");
    ThumbnailBox = new QCheckBox("Make thumbnail", options);
    ThumbnailBox->setEnabled(false);
    FrameBox = new QCheckBox("Create frame", options);
    FrameBox->setEnabled(false);
    // A white canvas and a black frame unless the settings hold other colours.
    BackgroundColorButton = new TColorButton(0xFFFFFF, options);
    BackgroundColorButton->setEnabled(false);
    FrameColorButton = new TColorButton(0x000000, options);
    FrameColorButton->setEnabled(false);
    FrameWidthSpin = new QSpinBox(options);
    FrameWidthSpin->setRange(1, 100);
    FrameWidthSpin->setSuffix(" px");
    FrameWidthSpin->setEnabled(false);
    FlattenBox = new QCheckBox("Flatten transparency", options);
    FlattenBox->setToolTip("Blend transparent parts onto the background colour where the format cannot keep them");
    ToSrgbBox = new QCheckBox("Convert to sRGB", options);
    ToSrgbBox->setToolTip("Turn pictures with a colour profile (Display P3, Adobe RGB, CMYK, ...) into sRGB, as web "
                          "browsers and most viewers show them");
    MetadataList = new QComboBox(options);
    MetadataList->setObjectName("MetadataList");
    // Each entry carries its policy's name as data; the settings store that name, and LoadSettings
    // and BuildJob map it back.
    for (const auto& [caption, policy] : std::initializer_list<std::pair<const char*, TMetadataPolicy>> {
             { "Keep all", TMetadataPolicy::KeepAll },
             { "Strip location (GPS)", TMetadataPolicy::StripLocation },
             { "Keep only copyright and capture time", TMetadataPolicy::KeepRights },
             { "Strip all", TMetadataPolicy::StripAll } })
        MetadataList->addItem(caption, QString::fromLatin1(MetadataPolicyName(policy)));

    // Row 0 holds the format, row 1 the colour mode, rows 2 to 5 resizing, rows 6 and 7 thumbnail
    // and frame, row 8 the reading options.
    og->addWidget(new QLabel("Convert file format to:", options), 0, 0);
    og->addWidget(FormatList, 0, 1, 1, 3);
    og->addWidget(OptionsButton, 0, 4);
    og->addWidget(new QLabel("Color mode:", options), 1, 0);
    og->addWidget(ColorList, 1, 1, 1, 3);
    og->addWidget(ToSrgbBox, 1, 4);
    og->addWidget(ResampleBox, 2, 0, 1, 2);
    auto* percentRow = new QHBoxLayout;
    percentRow->addWidget(ByPercentRadio);
    percentRow->addWidget(PercentSpin);
    percentRow->addWidget(new QLabel("% of original size", options));
    // Percent and size share a row, so that the modes and their explanation fit at scale 2 too.
    percentRow->addSpacing(24);
    percentRow->addWidget(BySizeRadio);
    percentRow->addWidget(new QLabel("Width", options));
    percentRow->addWidget(WidthEdit);
    percentRow->addWidget(new QLabel("Height", options));
    percentRow->addWidget(HeightEdit);
    percentRow->addStretch();
    og->addLayout(percentRow, 3, 0, 1, 5);
    auto* modeRow = new QHBoxLayout;
    modeRow->addWidget(ByModeRadio);
    modeRow->addWidget(ModeList);
    modeRow->addWidget(EdgeSpin);
    modeRow->addWidget(BoxWidthSpin);
    // The × between box width and height, hidden with them for the edge modes.
    BoxTimes = new QLabel("\u00d7", options);
    modeRow->addWidget(BoxTimes);
    modeRow->addWidget(BoxHeightSpin);
    modeRow->addWidget(OnlyShrinkBox);
    modeRow->addStretch();
    og->addLayout(modeRow, 4, 0, 1, 5);
    og->addWidget(ResizeHint, 5, 0, 1, 5);
    og->addWidget(ThumbnailBox, 6, 0);
    og->addWidget(new QLabel("Background color:", options), 6, 1);
    og->addWidget(BackgroundColorButton, 6, 2);
    og->addWidget(FrameBox, 7, 0);
    og->addWidget(new QLabel("Frame color:", options), 7, 1);
    og->addWidget(FrameColorButton, 7, 2);
    // The flattening colour is the background colour: the box sits beside it.
    og->addWidget(FlattenBox, 6, 3, 1, 2);
    auto* frameWidth = new QHBoxLayout;
    frameWidth->addWidget(new QLabel("Width:", options));
    frameWidth->addWidget(FrameWidthSpin);
    frameWidth->addStretch();
    og->addLayout(frameWidth, 7, 3, 1, 2);
    AutoOrientBox = new QCheckBox("Rotate by EXIF orientation", options);
    AutoOrientBox->setChecked(true);
    auto* reading = new QHBoxLayout;
    reading->addWidget(AutoOrientBox);
    reading->addSpacing(AutoOrientBox->fontMetrics().averageCharWidth() * 2);
    reading->addWidget(new QLabel("Metadata:", options));
    reading->addWidget(MetadataList, 1);
    og->addLayout(reading, 8, 0, 1, 5);
    // The empty row below takes the spare height, keeping the rows packed at the top.
    og->setRowStretch(9, 1);

    auto* destination = new QWidget;
    auto* dg = new QGridLayout(destination);
    DestinationLayout = dg;
    DestinationBox = new QComboBox(destination);
    // Typed or pasted paths are welcome; OK checks them.
    DestinationBox->setEditable(true);
    // Typed text does not join the list on Enter; OkClick adds a typed destination through
    // AddFolder once the run is confirmed.
    DestinationBox->setInsertPolicy(QComboBox::NoInsert);
    DestinationBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    DestinationBox->setMinimumContentsLength(28);
    DestinationBox->lineEdit()->setPlaceholderText("Type or browse for a folder");
    BrowseButton = new QPushButton("Browse...", destination);
    PrefixEdit = new QLineEdit(destination);
    // Lets eventFilter refuse forbidden characters key by key.
    PrefixEdit->installEventFilter(this);
    OverwriteBox = new QCheckBox("Overwrite files with the same name", destination);
    DeleteOriginalsBox = new QCheckBox("Delete original files", destination);
    KeepTimesBox = new QCheckBox("Keep file times", destination);
    KeepTimesBox->setToolTip("Give each new file the modification time of its original");
    DestinationRuleList = new QComboBox(destination);
    // In the order of TDestinationRule, which settings.ini numbers.
    for (const char* t : { "One folder", "The folder of each original", "A subfolder beside each original:",
             "One folder, keeping the originals' folders" })
        DestinationRuleList->addItem(t);
    // The default subfolder name; LoadSettings replaces it only when the settings store one.
    SubfolderEdit = new QLineEdit("converted", destination);
    TemplateEdit = new QLineEdit(destination);
    TemplateEdit->setPlaceholderText("empty: prefix and the original name");
    TemplateEdit->setToolTip("Tokens: {name} {ext} {counter} {counter:START:DIGITS} {date} {date:%Y-%m-%d} {time} "
                             "{width} {height} {folder} {format}");
    NamePreview = new QLabel(destination);
    NamePreview->setObjectName("NamePreview");
    // Plain text, so every character of a previewed name is shown as it is.
    NamePreview->setTextFormat(Qt::PlainText);
    // Lets the layout shrink the label below its text width, so a long preview cannot widen the
    // dialog.
    NamePreview->setMinimumWidth(1);
    dg->addWidget(new QLabel("Create new files in:", destination), 0, 0);
    auto* rule = new QHBoxLayout;
    rule->addWidget(DestinationRuleList, 1);
    rule->addWidget(SubfolderEdit);
    dg->addLayout(rule, 0, 1, 1, 2);
    dg->addWidget(new QLabel("Save new files to:", destination), 1, 0);
    dg->addWidget(DestinationBox, 1, 1);
    dg->addWidget(BrowseButton, 1, 2);
    dg->addWidget(new QLabel("Add name prefix:", destination), 2, 0);
    dg->addWidget(PrefixEdit, 2, 1);
    dg->addWidget(new QLabel("Name template:", destination), 3, 0);
    dg->addWidget(TemplateEdit, 3, 1);
    dg->addWidget(new QLabel("New names:", destination), 4, 0);
    dg->addWidget(NamePreview, 4, 1, 1, 2);
    auto* existing = new QHBoxLayout;
    existing->addWidget(OverwriteBox);
    existing->addWidget(DeleteOriginalsBox);
    existing->addWidget(KeepTimesBox);
    existing->addStretch();
    dg->addLayout(existing, 5, 0, 1, 3);
    dg->setRowStretch(6, 1);

    HelpButton = new QPushButton("Help", this);
    CopyCommandButton = new QPushButton("Copy as command", this);
    CopyCommandButton->setToolTip("Put the pixmill-batch command that runs these choices over the worklist on the "
                                  "clipboard");
    OkButton = new QPushButton("OK", this);
    CancelButton = new QPushButton("Cancel", this);
    // Enter triggers OK.
    OkButton->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(HelpButton);
    buttons->addWidget(CopyCommandButton);
    buttons->addStretch();
    buttons->addWidget(OkButton);
    buttons->addWidget(CancelButton);

    auto* groups = new QVBoxLayout(content);
    groups->setContentsMargins(0, 0, 0, 0);
    Pages->addTab(options, "&Options");
    Pages->addTab(destination, "&Destination");
    groups->addWidget(Pages);
    // On a small screen (or at a large scale) the groups scroll; the buttons always stay in view.
    Scroller = new QScrollArea(this);
    Scroller->setWidget(content);
    // The content follows the viewport size; scroll bars appear only when the content's minimum
    // size does not fit.
    Scroller->setWidgetResizable(true);
    Scroller->setFrameShape(QFrame::NoFrame);
    Scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    Recipes = new TRecipeBar(this);
    // The recipe bar reads the current choices and applies a chosen recipe through these two
    // callbacks.
    Recipes->Current = [this] { return CurrentRecipe(); };
    Recipes->Apply = [this](const TRecipe& recipe) { ApplyRecipe(recipe); };
    auto* top = new QVBoxLayout(this);
    top->addWidget(Recipes);
    top->addWidget(Scroller, 1);
    top->addLayout(buttons);

    connect(FormatList, &QComboBox::currentIndexChanged, this, [this] { FormatChanged(); });
    connect(OptionsButton, &QPushButton::clicked, this, [this] { OptionsClick(); });
    connect(BrowseButton, &QPushButton::clicked, this, [this] { BrowseClick(); });
    connect(OkButton, &QPushButton::clicked, this, [this] { OkClick(); });
    connect(CopyCommandButton, &QPushButton::clicked, this, [this] { CopyCommandClick(); });
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(HelpButton, &QPushButton::clicked, this, [this] { ShowHelp(this, THelpTopic::ConvertDialog); });
    // The platform's help key also opens the help.
    HelpButton->setShortcut(QKeySequence::HelpContents);

    // The five mode widgets are enabled or disabled together.
    auto modeControls = [this](bool on) {
        for (QWidget* w : std::initializer_list<QWidget*> { ModeList, EdgeSpin, BoxWidthSpin, BoxHeightSpin, OnlyShrinkBox })
            w->setEnabled(on);
    };
    // Ticking enables the radios and returns to percent; unticking disables the thumbnail and the
    // mode controls and unticks and disables the frame.
    connect(ResampleBox, &QCheckBox::toggled, this, [this, modeControls](bool on) {
        ByPercentRadio->setEnabled(on);
        BySizeRadio->setEnabled(on);
        ByModeRadio->setEnabled(on);
        PercentSpin->setEnabled(on);
        if (on) {
            ByPercentRadio->setChecked(true);
            // click() emits clicked even on an already checked radio, so the percent handler below
            // runs and sets the size controls.
            ByPercentRadio->click();
        } else {
            ThumbnailBox->setEnabled(false);
            modeControls(false);
            FrameBox->setChecked(false);
            FrameBox->setEnabled(false);
        }
        UpdateBackgroundButton();
        UpdateResizeHint();
    });
    // Percent uses only its spin box; the thumbnail is unticked, which through its own handler
    // unticks the frame too.
    connect(ByPercentRadio, &QRadioButton::clicked, this, [this, modeControls] {
        PercentSpin->setEnabled(true);
        WidthEdit->setEnabled(false);
        HeightEdit->setEnabled(false);
        modeControls(false);
        ThumbnailBox->setChecked(false);
        ThumbnailBox->setEnabled(false);
        UpdateBackgroundButton();
        UpdateResizeHint();
    });
    // Exact size enables the width and height boxes and offers the thumbnail.
    connect(BySizeRadio, &QRadioButton::clicked, this, [this, modeControls] {
        PercentSpin->setEnabled(false);
        WidthEdit->setEnabled(true);
        HeightEdit->setEnabled(true);
        modeControls(false);
        ThumbnailBox->setEnabled(true);
        UpdateBackgroundButton();
        UpdateResizeHint();
    });
    // Mode enables the mode controls; the thumbnail, the percent and the exact size boxes are
    // switched off.
    connect(ByModeRadio, &QRadioButton::clicked, this, [this, modeControls] {
        PercentSpin->setEnabled(false);
        WidthEdit->setEnabled(false);
        HeightEdit->setEnabled(false);
        ThumbnailBox->setChecked(false);
        ThumbnailBox->setEnabled(false);
        modeControls(true);
        UpdateBackgroundButton();
        UpdateResizeHint();
    });
    connect(ModeList, &QComboBox::currentIndexChanged, this, [this] { ModeChanged(); });
    for (QSpinBox* spin : { PercentSpin, EdgeSpin, BoxWidthSpin, BoxHeightSpin })
        connect(spin, &QSpinBox::valueChanged, this, [this] { UpdateResizeHint(); });
    for (QLineEdit* edit : { WidthEdit, HeightEdit })
        connect(edit, &QLineEdit::textChanged, this, [this] { UpdateResizeHint(); });
    connect(OnlyShrinkBox, &QCheckBox::toggled, this, [this] { UpdateResizeHint(); });
    // The frame is available only with a thumbnail; unticking the thumbnail also unticks the
    // frame.
    connect(ThumbnailBox, &QCheckBox::toggled, this, [this](bool on) {
        UpdateBackgroundButton();
        UpdateResizeHint();
        FrameBox->setEnabled(on);
        if (!on)
            FrameBox->setChecked(false);
    });
    connect(FrameBox, &QCheckBox::toggled, this, [this](bool on) {
        FrameColorButton->setEnabled(on);
        FrameWidthSpin->setEnabled(on);
    });
    // The flattening colour is the background colour.
    connect(FlattenBox, &QCheckBox::toggled, this, [this] { UpdateBackgroundButton(); });
    // Shows the spin boxes of the first mode before the dialog is seen; the list's own signal was
    // connected only after its entries were added.
    ModeChanged();
}

// Maps the list row to a mode in list order, row 3 giving Fill; an empty list (row -1) or a row
// past the table gives LongEdge.
TResizeMode TConvertForm::SelectedResizeMode() const
{
    static const TResizeMode modes[] = { TResizeMode::LongEdge, TResizeMode::ShortEdge, TResizeMode::Fit,
        TResizeMode::Fill, TResizeMode::Pad };
    const int at = ModeList->currentIndex();
    return at >= 0 && at < int(std::size(modes)) ? modes[at] : TResizeMode::LongEdge;
}

// The same mapping for the destination rule: row 2 gives Subfolder, anything out of range Folder.
TDestinationRule TConvertForm::SelectedDestinationRule() const
{
    static const TDestinationRule rules[] = { TDestinationRule::Folder, TDestinationRule::Beside,
        TDestinationRule::Subfolder, TDestinationRule::Tree };
    const int at = DestinationRuleList->currentIndex();
    return at >= 0 && at < int(std::size(rules)) ? rules[at] : TDestinationRule::Folder;
}

// Runs after any choice; while Applying is set, the signals fired by a recipe's many changes are
// ignored.
void TConvertForm::ChoicesChanged()
{
    if (Applying)
        return;
    const TDestinationRule rule = SelectedDestinationRule();
    // Folder and Tree write under the typed folder, so only they enable the folder box and Browse;
    // the subfolder name shows only for Subfolder.
    const bool folder = rule == TDestinationRule::Folder || rule == TDestinationRule::Tree;
    DestinationBox->setEnabled(folder);
    BrowseButton->setEnabled(folder);
    SubfolderEdit->setVisible(rule == TDestinationRule::Subfolder);
    Recipes->UpdateMark();
    UpdateNamePreview();
}

void TConvertForm::ModeChanged()
{
    // One number for the edges, a box for the others.
    const TResizeMode mode = SelectedResizeMode();
    const bool edge = mode == TResizeMode::LongEdge || mode == TResizeMode::ShortEdge;
    EdgeSpin->setVisible(edge);
    for (QWidget* w : std::initializer_list<QWidget*> { BoxWidthSpin, BoxTimes, BoxHeightSpin })
        w->setVisible(!edge);
    // Pad enables the background colour and the hint names the mode, so both follow a change.
    UpdateBackgroundButton();
    UpdateResizeHint();
}

void TConvertForm::UpdateBackgroundButton()
{
    // The colour fills the thumbnail's and Pad's canvas, and what flattening shows through.
    const bool pad = ResampleBox->isChecked() && ByModeRadio->isChecked() && SelectedResizeMode() == TResizeMode::Pad;
    // A thumbnail that is ticked but disabled, as after unticking Resample, does not count.
    const bool thumbnail = ThumbnailBox->isEnabled() && ThumbnailBox->isChecked();
    BackgroundColorButton->setEnabled(pad || thumbnail || FlattenBox->isChecked());
}

// Writes one sentence describing what the current size choices do to each image. With exact size,
// width 800 and an empty height it reads "Images at least 800 px wide become 800 px wide, aspect
// kept; others stay."
void TConvertForm::UpdateResizeHint()
{
    const QString x = QString::fromUtf8("\u00d7");
    const QString enlarge = OnlyShrinkBox->isChecked() ? " Never enlarges." : " May enlarge.";
    // Empty or non-numeric text reads as 0, meaning that side is not given.
    const int w = WidthEdit->text().toInt(), h = HeightEdit->text().toInt();
    const QString box = QString("%1 %2 %3").arg(BoxWidthSpin->value()).arg(x).arg(BoxHeightSpin->value());
    QString text;
    if (!ResampleBox->isChecked()) {
        text = "Images keep their size.";
    } else if (ByPercentRadio->isChecked()) {
        text = QString("Both sides become %1 % of the original size, aspect kept.").arg(PercentSpin->value());
    } else if (BySizeRadio->isChecked()) {
        if (ThumbnailBox->isChecked())
            text = QString("Fitted into %1 %2 %3 and centred on a canvas of exactly that size.").arg(w).arg(x).arg(h);
        else if (w > 0 && h > 0)
            text = QString("Every image becomes exactly %1 %2 %3; the aspect ratio is not kept.").arg(w).arg(x).arg(h);
        else if (w > 0)
            text = QString("Images at least %1 px wide become %1 px wide, aspect kept; others stay.").arg(w);
        else if (h > 0)
            text = QString("Images at least %1 px high become %1 px high, aspect kept; others stay.").arg(h);
        else
            text = "Give a width, a height or both.";
    } else {
        switch (SelectedResizeMode()) {
        case TResizeMode::LongEdge:
            text = QString("The longer side becomes %1 px, portrait or landscape alike.").arg(EdgeSpin->value());
            break;
        case TResizeMode::ShortEdge:
            text = QString("The shorter side becomes %1 px, aspect kept.").arg(EdgeSpin->value());
            break;
        case TResizeMode::Fit: text = "As large as fits within " + box + ", aspect kept, no padding."; break;
        case TResizeMode::Fill: text = "Covers " + box + ", aspect kept, and is cut to it around the centre."; break;
        case TResizeMode::Pad: text = "Fitted within " + box + ", centred on a canvas of the background colour."; break;
        // SelectedResizeMode never returns Classic; the case only completes the switch and leaves
        // the text empty.
        case TResizeMode::Classic: break;
        }
        // Only the mode sentences say whether images may grow.
        text += enlarge;
    }
    ResizeHint->setText(text);
}

// Fills every control from the settings file, before the constructor connects ChoicesChanged.
void TConvertForm::LoadSettings()
{
    DestinationBox->clear();
    // Folder1 to Folder11 are read; absent keys and paths that are no longer folders are skipped.
    for (int k = 1; k <= 11; ++k) {
        const std::string key = "Folder" + std::to_string(k);
        if (!Settings->ValueExists("OutPutFolder", key))
            continue;
        const QString folder = QString::fromStdString(Settings->ReadString("OutPutFolder", key, ""));
        if (IsFolder(folder))
            DestinationBox->addItem(folder);
    }
    // Nothing is selected and the text stays empty unless LastUsed or the first file's folder
    // fills it below.
    DestinationBox->setCurrentIndex(-1);
    DestinationBox->setEditText(QString());
    if (Settings->ValueExists("OutPutFolder", "LastUsed")) {
        const QString last = QString::fromStdString(Settings->ReadString("OutPutFolder", "LastUsed", ""));
        const int at = DestinationBox->findText(last, Qt::MatchExactly | Qt::MatchCaseSensitive);
        // LastUsed is moved to the top and selected only if it is still a folder and is in the
        // list.
        if (IsFolder(last) && at >= 0) {
            DestinationBox->removeItem(at);
            DestinationBox->insertItem(0, last);
            DestinationBox->setCurrentIndex(0);
        }
    }
    // Nothing chosen yet: propose the folder of the first file.
    if (DestinationBox->currentIndex() < 0 && !Worklist.isEmpty()) {
        // Only the edit text is set, so the proposal joins the list only when OK adds it.
        const QString first = QFileInfo(Worklist.front()).absolutePath();
        if (IsFolder(first))
            DestinationBox->setEditText(first);
    }
    // A first run proposes what serves a folder of photos; a stored choice always wins.
    const int format = Settings->ValueExists("Convert", "Format") ? Settings->ReadInteger("Convert", "Format", 0)
                                                                    : IEFirstRunOutputFormat().Index;
    // A stored format missing from this build's list leaves the current entry, the first one
    // added.
    if (const int at = FormatList->findData(format); at >= 0)
        FormatList->setCurrentIndex(at);
    LoadSizeSettings();
    OverwriteBox->setChecked(Settings->ReadInteger("Convert", "OverWrite", 0) == 1);
    // "DelFiles" is still written for older versions, but a run that removes originals must be chosen
    // every time: the box always starts unticked.
    DeleteOriginalsBox->setChecked(false);
    // Orientation defaults to on, the other boxes to off.
    AutoOrientBox->setChecked(Settings->ReadInteger("Convert", "AutoOrient", 1) != 0);
    FlattenBox->setChecked(Settings->ReadInteger("Convert", "Flatten", 0) == 1);
    ToSrgbBox->setChecked(Settings->ReadInteger("Convert", "ToSrgb", 0) == 1);
    // A stored rule out of range is clamped: 7 becomes 3, Tree; -2 becomes 0, Folder.
    DestinationRuleList->setCurrentIndex(
        std::clamp(Settings->ReadInteger("Convert", "DestinationRule", 0), 0, DestinationRuleList->count() - 1));
    if (Settings->ValueExists("Convert", "Subfolder"))
        SubfolderEdit->setText(QString::fromStdString(Settings->ReadString("Convert", "Subfolder", "")));
    TemplateEdit->setText(QString::fromStdString(Settings->ReadString("Convert", "NameTemplate", "")));
    KeepTimesBox->setChecked(Settings->ReadInteger("Convert", "KeepTimes", 0) == 1);
    // An unmatched name gives -1, which max turns into row 0, Keep all.
    const int metadata = MetadataList->findData(QString::fromStdString(Settings->ReadString("Convert", "Metadata", "none")));
    MetadataList->setCurrentIndex(std::max(0, metadata));
    // Colours are read only when stored, so otherwise the defaults set in BuildControls stay.
    if (Settings->ValueExists("Convert", "ThumbColor"))
        BackgroundColorButton->SetColor(static_cast<TColor>(Settings->ReadInteger("Convert", "ThumbColor", 0xFFFFFF)));
    if (Settings->ValueExists("Convert", "FrameColor"))
        FrameColorButton->SetColor(static_cast<TColor>(Settings->ReadInteger("Convert", "FrameColor", 0)));
}

void TConvertForm::LoadSizeSettings()
{
    // The size choices come back as they were left; through the controls' own signals, so that the
    // enabling rules hold.
    PercentSpin->setValue(Settings->ReadInteger("Convert", "Percent", PercentSpin->value()));
    // Negative stored sizes become 0, a side not given.
    WidthEdit->setText(QString::number(std::max(0, Settings->ReadInteger("Convert", "Width", 0))));
    HeightEdit->setText(QString::number(std::max(0, Settings->ReadInteger("Convert", "Height", 0))));
    // Setting the mode row fires ModeChanged, which shows the right spin boxes.
    ModeList->setCurrentIndex(std::clamp(Settings->ReadInteger("Convert", "ResizeMode", 0), 0, ModeList->count() - 1));
    EdgeSpin->setValue(Settings->ReadInteger("Convert", "Edge", EdgeSpin->value()));
    BoxWidthSpin->setValue(Settings->ReadInteger("Convert", "BoxWidth", BoxWidthSpin->value()));
    BoxHeightSpin->setValue(Settings->ReadInteger("Convert", "BoxHeight", BoxHeightSpin->value()));
    OnlyShrinkBox->setChecked(Settings->ReadInteger("Convert", "OnlyShrink", 1) != 0);
    // Without Resample the values above stay loaded but disabled, and percent remains the chosen
    // radio.
    if (Settings->ReadInteger("Convert", "Resample", 0) != 1)
        return;
    // Ticking fires the Resample handler, which selects percent; SizeBy 2 or 1 then switches to
    // mode or to exact size.
    ResampleBox->setChecked(true);
    if (Settings->ReadInteger("Convert", "SizeBy", 0) == 2) {
        ByModeRadio->click();
        return;
    }
    if (Settings->ReadInteger("Convert", "SizeBy", 0) != 1)
        return;
    BySizeRadio->click();
    ThumbnailBox->setChecked(Settings->ReadInteger("Convert", "Thumbnail", 0) == 1);
    // The frame is restored only together with a thumbnail; thumbnail, frame and frame width are
    // read only for exact size.
    FrameBox->setChecked(ThumbnailBox->isChecked() && Settings->ReadInteger("Convert", "Frame", 0) == 1);
    FrameWidthSpin->setValue(Settings->ReadInteger("Convert", "FrameWidth", 1));
}

void TConvertForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Done on the first show only.
    if (!Shown) {
        Shown = true;
        // If the loaded format is the first entry, its index never changed after the connection,
        // so without this call the colour list would still hold the design-time entries.
        FormatChanged();
        // The recipe bar reloads with the recipe name SaveSettings stored.
        Recipes->Reload(QString::fromStdString(Settings->ReadString("Convert", "Recipe", "")));
        const QMargins m = layout()->contentsMargins();
        const QSize content = Scroller->widget()->sizeHint();
        // Width: the content plus the margins plus room for a vertical scroll bar. Height: recipe
        // bar, content, OK button, margins and the two spacings between the three rows of the top
        // layout.
        const QSize wanted(content.width() + m.left() + m.right() + style()->pixelMetric(QStyle::PM_ScrollBarExtent),
            Recipes->sizeHint().height() + content.height() + 2 * layout()->spacing() + OkButton->sizeHint().height()
                + m.top() + m.bottom());
        FitOnScreen(this, wanted);
    }
}

// Looks the format up by the index stored as item data, not by row; null when the list is empty.
const TIEOutputFormat* TConvertForm::SelectedFormat() const
{
    return FormatList->currentIndex() < 0 ? nullptr : IEOutputFormat(FormatList->currentData().toInt());
}

void TConvertForm::FormatChanged()
{
    const TIEOutputFormat* format = SelectedFormat();
    // Options works only for a format with an options entry.
    OptionsButton->setEnabled(format && !format->OptionsEntry.empty());
    ColorList->clear();
    // Without a format the colour list stays empty.
    if (!format)
        return;
    for (TColorMode mode : format->Colors)
        ColorList->addItem(ColorModeText(mode));
    // The format's preselected mode becomes current when it is among the listed ones.
    ColorList->setCurrentText(ColorModeText(format->Preselected));
}

void TConvertForm::OptionsClick()
{
    const TIEOutputFormat* format = SelectedFormat();
    if (!format || format->OptionsEntry.empty())
        return;
    if (format->OptionsPreview && !Worklist.isEmpty()) {
        // The compression preview opens with the first file of the worklist.
        try {
            Settings->WriteString("Dialog", "PreviewFile", Worklist.front().toStdString());
        } catch (const ESettingsWriteError&) {
            // The preview then simply starts empty; the options dialog reports the file itself.
        }
    }
    // Opens the format's options with the format's entry and mode.
    InvokeOptionsLibrary(this, format->OptionsEntry.c_str(), format->OptionsMode);
}

// Selects a folder in the list, adding it at the top when it is new and keeping at most ten
// entries. With ten entries, a new folder goes to row 0 and the old row 9, now row 10, is removed.
void TConvertForm::AddFolder(const QString& folder)
{
    if (DestinationBox->count() == 0) {
        DestinationBox->addItem(folder);
        DestinationBox->setCurrentIndex(0);
        return;
    }
    // An exact, case-sensitive match, so "/Out" and "/out" are separate entries.
    const int at = DestinationBox->findText(folder, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (at >= 0) {
        DestinationBox->setCurrentIndex(at);
        return;
    }
    DestinationBox->insertItem(0, folder);
    if (DestinationBox->count() > 10)
        DestinationBox->removeItem(10);
    DestinationBox->setCurrentIndex(0);
}

// Browsing starts at the typed destination if it is a folder, else at the first file's folder,
// else at home.
void TConvertForm::BrowseClick()
{
    QString start = Destination();
    if (!IsFolder(start))
        start = Worklist.isEmpty() ? QDir::homePath() : QFileInfo(Worklist.front()).absolutePath();
    const QString folder = ChooseFolder ? ChooseFolder(this, start) : QString();
    if (!folder.isEmpty())
        AddFolder(folder);
}

// A key press whose text holds a forbidden character is refused with a message and swallowed, so
// the character never reaches the prefix; keys without text, such as arrows, pass.
bool TConvertForm::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == PrefixEdit && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (!key->text().isEmpty() && ContainsForbidden(key->text())) {
            QMessageBox::critical(this, "Error", ForbiddenPrefixMessage);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// The colour list shows texts; this maps the current one back to its mode, or to nothing.
std::optional<TColorMode> TConvertForm::SelectedColorMode() const
{
    return ColorModeFromText(ColorList->currentText().toStdString());
}

// Collects every choice into a job without checking it; OkClick validates before calling it.
TConversionJob TConvertForm::BuildJob() const
{
    TConversionJob job;
    job.FormatIndex = FormatList->currentData().toInt();
    // Only the design-time list, replaced before the dialog is first seen, has entries that name no mode.
    job.ColorMode = SelectedColorMode().value_or(TColorMode::NoChange);
    job.NamePrefix = PrefixEdit->text().toStdString();
    job.NameTemplate = TemplateEdit->text().toStdString();
    job.Destination = SelectedDestinationRule();
    job.Subfolder = SubfolderEdit->text().trimmed().toStdString();
    job.KeepTimes = KeepTimesBox->isChecked();
    // These three come from Extras, not from a control of this dialog.
    job.Gravity = Extras.Gravity;
    job.SkipExisting = Extras.SkipExisting;
    job.OverwriteAnswer = Extras.OverwriteAnswer;
    job.Resample = ResampleBox->isChecked();
    // By mode: the mode and its sizes; the percent and exact size fields are not set in this
    // branch.
    if (ByModeRadio->isChecked()) {
        job.ResizeMode = SelectedResizeMode();
        job.Edge = EdgeSpin->value();
        job.BoxWidth = BoxWidthSpin->value();
        job.BoxHeight = BoxHeightSpin->value();
        job.OnlyShrink = OnlyShrinkBox->isChecked();
    } else if (ByPercentRadio->isChecked()) {
        job.SizeByPercent = true;
        job.WidthOrPercent = PercentSpin->value();
    } else {
        // Exact size: a zero side is passed as -1, so 800 × 0 goes out as 800 and -1.
        job.SizeByPercent = false;
        job.WidthOrPercent = WidthEdit->text().toInt();
        job.Height = HeightEdit->text().toInt();
        if (job.WidthOrPercent == 0)
            job.WidthOrPercent = -1;
        if (job.Height == 0)
            job.Height = -1;
    }
    job.Thumbnail = ThumbnailBox->isChecked();
    job.Frame = FrameBox->isChecked();
    job.FrameWidth = FrameWidthSpin->value();
    // With a frame, each pixel size above 1 is cut by one: 200 × 150 becomes 199 × 149; -1 and 1
    // are left as they are.
    if (job.Frame) {
        if (job.WidthOrPercent > 1)
            --job.WidthOrPercent;
        if (job.Height > 1)
            --job.Height;
    }
    job.Overwrite = OverwriteBox->isChecked();
    job.DeleteOriginals = DeleteOriginalsBox->isChecked();
    job.AutoOrient = AutoOrientBox->isChecked();
    job.FlattenTransparency = FlattenBox->isChecked();
    job.ToSrgb = ToSrgbBox->isChecked();
    job.Metadata = MetadataPolicyFromName(MetadataList->currentData().toString().toStdString())
                       .value_or(TMetadataPolicy::KeepAll);
    // Originals that are to be deleted go to the Trash.
    job.DeleteMode = TDeleteMode::Trash;
    // The pixel limit comes from the settings file, not from a control.
    job.MaxPixels = LoadMaxPixels(*Settings);
    job.ThumbnailBackground = BackgroundColorButton->Color();
    job.FrameColor = FrameColorButton->Color();
    QString folder = Destination();
    // Destination() drops trailing slashes, so one is added back: "/home/u/out" becomes
    // "/home/u/out/", while "/" stays "/".
    if (!folder.endsWith('/'))
        folder += '/';
    job.OutputFolder = folder.toStdString();
    return job;
}

// Writes every choice to the settings file; OkClick reports any std::exception from these writes
// and keeps the dialog open.
void TConvertForm::SaveSettings()
{
    Settings->DeleteKey("OutPutFolder", "LastUsed");
    // The list is written as Folder1, Folder2 and so on in its current order, so row 0 is read
    // back first.
    for (int i = 0; i < DestinationBox->count(); ++i)
        Settings->WriteString(
            "OutPutFolder", "Folder" + std::to_string(i + 1), DestinationBox->itemText(i).toStdString());
    // LastUsed is written empty when no list entry is selected.
    Settings->WriteString("OutPutFolder", "LastUsed",
        DestinationBox->currentIndex() >= 0 ? DestinationBox->currentText().toStdString() : "");
    // The format's stored index, the same value LoadSettings looks up with findData.
    Settings->WriteInteger("Convert", "Format", FormatList->currentData().toInt());
    Settings->WriteInteger("Convert", "Color", ColorList->currentIndex());
    Settings->WriteInteger("Convert", "OverWrite", OverwriteBox->isChecked() ? 1 : 0);
    Settings->WriteInteger("Convert", "DelFiles", DeleteOriginalsBox->isChecked() ? 1 : 0);
    Settings->WriteInteger("Convert", "AutoOrient", AutoOrientBox->isChecked() ? 1 : 0);
    Settings->WriteInteger("Convert", "Flatten", FlattenBox->isChecked() ? 1 : 0);
    Settings->WriteInteger("Convert", "ToSrgb", ToSrgbBox->isChecked() ? 1 : 0);
    Settings->WriteString("Convert", "Metadata", MetadataList->currentData().toString().toStdString());
    Settings->WriteInteger("Convert", "ThumbColor", static_cast<int32_t>(BackgroundColorButton->Color()));
    Settings->WriteInteger("Convert", "FrameColor", static_cast<int32_t>(FrameColorButton->Color()));
    Settings->WriteInteger("Convert", "Resample", ResampleBox->isChecked() ? 1 : 0);
    // 2 for the modes: older versions read anything but 1 as a percentage.
    Settings->WriteInteger("Convert", "SizeBy", BySizeRadio->isChecked() ? 1 : ByModeRadio->isChecked() ? 2 : 0);
    Settings->WriteInteger("Convert", "ResizeMode", ModeList->currentIndex());
    Settings->WriteInteger("Convert", "Edge", EdgeSpin->value());
    Settings->WriteInteger("Convert", "BoxWidth", BoxWidthSpin->value());
    Settings->WriteInteger("Convert", "BoxHeight", BoxHeightSpin->value());
    Settings->WriteInteger("Convert", "OnlyShrink", OnlyShrinkBox->isChecked() ? 1 : 0);
    Settings->WriteInteger("Convert", "Percent", PercentSpin->value());
    Settings->WriteInteger("Convert", "Width", WidthEdit->text().toInt());
    Settings->WriteInteger("Convert", "Height", HeightEdit->text().toInt());
    Settings->WriteInteger("Convert", "Thumbnail", ThumbnailBox->isChecked() ? 1 : 0);
    Settings->WriteInteger("Convert", "Frame", FrameBox->isChecked() ? 1 : 0);
    Settings->WriteInteger("Convert", "FrameWidth", FrameWidthSpin->value());
    Settings->WriteInteger("Convert", "DestinationRule", DestinationRuleList->currentIndex());
    Settings->WriteString("Convert", "Subfolder", SubfolderEdit->text().toStdString());
    Settings->WriteString("Convert", "NameTemplate", TemplateEdit->text().toStdString());
    Settings->WriteInteger("Convert", "KeepTimes", KeepTimesBox->isChecked() ? 1 : 0);
    // The recipe chosen in the bar, reloaded on the next first show.
    Settings->WriteString("Convert", "Recipe", Recipes->Chosen().toStdString());
}

// Turns the typed text into the folder used: trimmed, a leading ~ expanded to the home folder,
// trailing slashes dropped. " ~/out// " becomes the home folder plus "/out"; "/" stays.
QString TConvertForm::Destination() const
{
    QString folder = DestinationBox->currentText().trimmed();
    if (folder == "~" || folder.startsWith("~/"))
        folder = QDir::homePath() + folder.mid(1);
    // A trailing separator would make the same folder a second list entry.
    while (folder.size() > 1 && folder.endsWith('/'))
        folder.chop(1);
    return folder;
}

// Lists the worklist files whose new file would land on the original itself.
QStringList TConvertForm::OriginalsReplaced() const
{
    QStringList out;
    const TConversionJob job = BuildJob();
    if (!job.NameTemplate.empty() || job.Destination == TDestinationRule::Tree) {
        // Names the template or the tree makes: as the run will make them.
        std::vector<std::string> worklist;
        for (const QString& f : Worklist)
            worklist.push_back(f.toStdString());
        for (const TPlannedName& p : PlanNames(job, worklist)) {
            // Canonical paths resolve links and relative parts; they are empty for files that do
            // not exist, and an empty original never matches.
            const QString original = QFileInfo(QString::fromStdString(p.Source)).canonicalFilePath();
            if (!p.Target.empty() && !original.isEmpty()
                && QFileInfo(QString::fromStdString(p.Target)).canonicalFilePath() == original)
                out.push_back(QString::fromStdString(p.Source));
        }
        return out;
    }
    // Otherwise the target is rebuilt from the rule's folder, the prefix and the base name with
    // the format's extension.
    const QString extension = QString::fromStdString(SelectedFormat()->Extension);
    for (const QString& source : Worklist) {
        const QFileInfo info(source);
        QString folder = Destination() + "/";
        if (job.Destination == TDestinationRule::Beside)
            folder = info.absolutePath() + "/";
        else if (job.Destination == TDestinationRule::Subfolder)
            folder = info.absolutePath() + "/" + QString::fromStdString(job.Subfolder) + "/";
        QString name = info.fileName();
        const int dot = name.lastIndexOf('.');
        // Everything up to the last dot is kept: for a png format "a.b.jpg" becomes "a.b.png" and
        // "photo" becomes "photo.png".
        name = (dot >= 0 ? name.left(dot + 1) : name + ".") + extension;
        const QString original = info.canonicalFilePath();
        // With /p/a.jpg, Beside, no prefix and a jpg format, the target /p/a.jpg is the original
        // itself, so it is listed.
        if (!original.isEmpty() && QFileInfo(folder + PrefixEdit->text() + name).canonicalFilePath() == original)
            out.push_back(source);
    }
    return out;
}

// Asks before a run would overwrite originals; true means go on. The job passed in only receives
// the answer, while the list comes from a fresh BuildJob.
bool TConvertForm::ConfirmReplacingOriginals(TConversionJob& job)
{
    const QStringList replaced = OriginalsReplaced();
    if (replaced.isEmpty())
        return true;
    const QFileInfo example(replaced.front());
    const QString what = replaced.size() == 1
        ? QString("the original file %1").arg(example.fileName())
        : QString("%1 original files, such as %2,").arg(replaced.size()).arg(example.fileName());
    QString text = QString("The new files go to the folder of the originals under the same names: %1 will be replaced "
                           "by the converted files themselves.")
                       .arg(what);
    // With Overwrite ticked, only yes or no is asked, No being the default.
    if (OverwriteBox->isChecked()) {
        text += "\n\nDo you want to replace the originals?";
        return QMessageBox::question(this, "Confirm", text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
            == QMessageBox::Yes;
    }
    // For a.jpg converted to png the example reads a~1.png.
    text += QString("\n\nAnswering YES will overwrite the originals and all other files that already exist in this "
                    "folder. Answering NO keeps them and saves the new files under a \"~N\" name, such as %1~1.%2.")
                .arg(example.completeBaseName(), QString::fromStdString(SelectedFormat()->Extension));
    const auto answer = QMessageBox::question(
        this, "Confirm", text, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Cancel);
    // Cancel stops the run; Yes and No both continue.
    if (answer == QMessageBox::Cancel)
        return false;
    // This is the run's overwrite question, asked before anything is written.
    job.OverwriteAnswer = answer == QMessageBox::Yes;
    return true;
}

// Asks before originals go to the Trash; files whose new file replaces them are not counted, so 5
// files with 2 replaced give 3.
bool TConvertForm::ConfirmTrash()
{
    if (!DeleteOriginalsBox->isChecked())
        return true;
    const qsizetype n = Worklist.size() - OriginalsReplaced().size();
    // When every original is replaced, nothing is left to move and nothing is asked.
    if (n <= 0)
        return true;
    const QString text = n == 1 ? QString("1 original file will be moved to the Trash once its new file is written.")
                                : QString("%1 original files will be moved to the Trash once their new files are "
                                          "written.")
                                      .arg(n);
    return QMessageBox::question(this, "Delete original files", text + "\n\nDo you want to continue?",
               QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        == QMessageBox::Yes;
}

bool TConvertForm::OfferToCreate(const QString& folder)
{
    // A typed path that names no folder yet is offered to be made; nothing typed, or a path that
    // names a file, keeps the plain refusal.
    const QFileInfo info(folder);
    // A relative path is refused too; a path that exists here is a file, since OkClick calls this
    // only when the path is not a folder.
    if (folder.trimmed().isEmpty() || !info.isAbsolute() || info.exists()) {
        QMessageBox::critical(this, "Error",
            "The destination folder does not exist! Please select a valid folder to save the new "
            "files to.");
        return false;
    }
    if (QMessageBox::question(this, "Confirm", "The folder " + folder + " does not exist. Create it?",
            QMessageBox::Yes | QMessageBox::No)
        != QMessageBox::Yes)
        return false;
    std::error_code ec;
    // The error-code form reports failure in ec instead of throwing.
    std::filesystem::create_directories(folder.toStdString(), ec);
    // The folder is checked again, and "not made" is reported when no error code explains a
    // missing folder.
    if (ec || !IsFolder(folder)) {
        QMessageBox::critical(this, "Error",
            "Cannot create the folder " + folder + ": " + QString::fromStdString(ec ? ec.message() : "not made"));
        return false;
    }
    return true;
}

// Validates the choices in order, each failure showing a message and leaving the dialog open; then
// confirms, saves, hides and runs.
void TConvertForm::OkClick()
{
    const bool sizeMode = BySizeRadio->isChecked();
    // A thumbnail needs both sides.
    if (ThumbnailBox->isChecked() && (WidthEdit->text() == "0" || HeightEdit->text() == "0")) {
        QMessageBox::critical(
            this, "Error", "You must specify exact size of the thumbnail, please correct and try again!");
        return;
    }
    // A frame wider than 1 px must leave room: frame 50 in 100 × 80 gives 100 ≥ 80 and is refused;
    // frame 30 gives 60 < 80 and passes. Frame width 1 skips the check.
    if (FrameBox->isChecked() && FrameWidthSpin->value() > 1
        && 2 * FrameWidthSpin->value() >= std::min(WidthEdit->text().toInt(), HeightEdit->text().toInt())) {
        QMessageBox::critical(this, "Error",
            QString("A frame %1 pixels wide leaves no room for the picture in a %2 x %3 thumbnail. Please make the "
                    "frame narrower or the thumbnail larger.")
                .arg(FrameWidthSpin->value())
                .arg(WidthEdit->text(), HeightEdit->text()));
        return;
    }
    // With exact size at least one side must be nonzero.
    if (ResampleBox->isChecked() && sizeMode && WidthEdit->text() == "0" && HeightEdit->text() == "0") {
        QMessageBox::critical(this, "Error",
            "Both width and height can't be set to 0(zero), to automatic calculate the size using aspect ratio please "
            "set either height or width to more than >0 and the other size to 0. Please correct and try again!");
        return;
    }
    const TDestinationRule rule = SelectedDestinationRule();
    const bool oneFolder = rule == TDestinationRule::Folder || rule == TDestinationRule::Tree;
    // Folder and Tree need the destination to exist or to be created now.
    if (oneFolder && !IsFolder(Destination()) && !OfferToCreate(Destination()))
        return;
    if (rule == TDestinationRule::Subfolder) {
        // Any non-empty text from SubfolderProblem refuses the name.
        if (const std::string problem = SubfolderProblem(SubfolderEdit->text().trimmed().toStdString()); !problem.empty()) {
            QMessageBox::critical(this, "Error", "The subfolder cannot be used: " + QString::fromStdString(problem));
            return;
        }
    }
    if (!TemplateEdit->text().isEmpty()) {
        TNameTemplate parsed;
        std::string error;
        // Parsed here only to report errors before anything runs.
        if (!parsed.Parse(TemplateEdit->text().toStdString(), error)) {
            QMessageBox::critical(this, "Error", "The name template cannot be used: " + QString::fromStdString(error));
            return;
        }
    }
    // Pasted text bypasses the key filter.
    if (ContainsForbidden(PrefixEdit->text())) {
        QMessageBox::critical(this, "Error", ForbiddenPrefixMessage);
        return;
    }
    if (!sizeMode || !ResampleBox->isChecked()) {
        // Only the size boxes in use must be numbers.
    } else {
        // Empty text fails too: with width "" and height "0" the zero check above passes, and this
        // reports '' as not an integer.
        for (QLineEdit* e : { WidthEdit, HeightEdit }) {
            bool ok = false;
            e->text().toInt(&ok);
            if (!ok) {
                QMessageBox::critical(this, "Error", "'" + e->text() + "' is not a valid integer value");
                return;
            }
        }
    }
    // The format's own question about what its options do to these choices.
    const TIEOutputFormat* format = SelectedFormat();
    const std::optional<TColorMode> mode = SelectedColorMode();
    // Asked only when the format has a question and the colour list shows a mode; an empty
    // question means there is nothing to ask.
    if (format && format->Question && mode) {
        // The question sees the format's stored options.
        const std::string question = format->Question(LoadFormatSettings(*Settings).For(*format), *mode);
        if (!question.empty()
            && QMessageBox::question(this, "Confirm", QString::fromStdString(question), QMessageBox::Yes | QMessageBox::No)
                != QMessageBox::Yes)
            return;
    }
    // The job is built after validation; the confirmations may change it, and the first refusal
    // stops the rest.
    TConversionJob job = BuildJob();
    if (!ConfirmSharedNames(job) || !ConfirmReplacingOriginals(job) || !ConfirmTrash())
        return;
    // A typed destination joins the list like a browsed one.
    if (oneFolder)
        AddFolder(Destination());
    try {
        // Settings are saved before the run starts.
        SaveSettings();
    } catch (const std::exception& e) {
        QMessageBox::critical(this, "Error", e.what());
        return;
    }
    // Hidden, not closed, during the run; accept follows when StartRun returns.
    hide();
    job.Jobs = StoredCores();
    // OnRunning brackets the run with true and false.
    if (OnRunning)
        OnRunning(true);
    const QStringList removed = StartRun ? StartRun(job) : QStringList();
    if (OnRunning)
        OnRunning(false);
    // Removed originals are reported only when there are any and a receiver is set.
    if (!removed.isEmpty() && OnOriginalsRemoved)
        OnOriginalsRemoved(removed);
    accept();
}

} // namespace pixmill
