#include "convertdialog.h"

#include "engine/conversionrun.h"
#include "engine/settingsfile.h"
#include "widgets/colorbutton.h"
#include "widgets/helpviewer.h"
#include "coresmenu.h"
#include "optionslibrary.h"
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
#include <QVBoxLayout>

namespace pixmill {

const QString ForbiddenPrefixCharacters = "*:/\\\"<>?|";
const QString ForbiddenPrefixMessage
    = "A filename cannot contain any of the following characters\n" + ForbiddenPrefixCharacters;

namespace {

bool IsFolder(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isDir();
}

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
    ChooseFolder = [](QWidget* owner, const QString& start) {
        return QFileDialog::getExistingDirectory(owner, "Select the destination folder", start);
    };
    StartRun = [this](const TConversionJob& job) {
        TProgressForm run(job, Worklist, Settings->FileName(), this);
        // Not modal: the main window stays open for looking while the run goes on.
        QEventLoop wait;
        connect(&run, &QDialog::finished, &wait, &QEventLoop::quit);
        run.show();
        wait.exec();
        QStringList removed;
        for (const TFileResult& r : run.Run().Results())
            if (r.SourceDeleted)
                removed.push_back(QString::fromStdString(r.Source));
        return removed;
    };
    BuildControls();
    LoadSettings();
}

TConvertForm::~TConvertForm() = default;

void TConvertForm::BuildControls()
{
    auto* content = new QWidget;
    auto* options = new QGroupBox(" Options ", content);
    auto* og = new QGridLayout(options);
    OptionsLayout = og;
    ConvertFormat1 = new QComboBox(options);
    // A row this build cannot write is left out; only the last row (HEIC) ever is, so a list position
    // is still the format index.
    for (int i = 0; i < OutputFormatCount; ++i)
        if (OutputFormatAvailable(i))
            ConvertFormat1->addItem(OutputFormats[size_t(i)].Caption);
    ConvertFormat1->setMaxVisibleItems(15);
    ConvertFormat1->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    ConvertFormat1->setMinimumContentsLength(26);
    Button1 = new QPushButton("Options...", options);
    Button1->setEnabled(false);
    ConvertColor1 = new QComboBox(options);
    // The design-time list; the format-change rule replaces it before the dialog is seen.
    for (const char* t : { "(No Changes)", "Black & White - 2 Colors (1 bit)", "16 Colors (4 bit)",
             "256 Colors (8 bit)", "Grayscale (8 bit)", "Grayscale (24 bit)", "High Color - 32K Colors (24 bit)",
             "True Color - 64K Colors (24 bit)" })
        ConvertColor1->addItem(t);
    CheckBox1 = new QCheckBox("Resample image size to:", options);
    RadioButton1 = new QRadioButton(options);
    RadioButton1->setChecked(true);
    RadioButton1->setEnabled(false);
    SpinEdit1 = new QSpinBox(options);
    SpinEdit1->setRange(0, 100);
    SpinEdit1->setValue(100);
    SpinEdit1->setEnabled(false);
    RadioButton2 = new QRadioButton(options);
    RadioButton2->setEnabled(false);
    auto* digits = new QRegularExpressionValidator(QRegularExpression("[0-9]*"), this);
    NumericEdit1 = new QLineEdit("0", options);
    NumericEdit2 = new QLineEdit("0", options);
    for (QLineEdit* e : { NumericEdit1, NumericEdit2 }) {
        e->setValidator(digits);
        e->setEnabled(false);
        e->setMaximumWidth(70);
    }
    CheckBox2 = new QCheckBox("Make thumbnail", options);
    CheckBox2->setEnabled(false);
    CheckBox3 = new QCheckBox("Create frame", options);
    CheckBox3->setEnabled(false);
    ColorButton1 = new TColorButton(0xFFFFFF, options);
    ColorButton1->setEnabled(false);
    ColorButton2 = new TColorButton(0x000000, options);
    ColorButton2->setEnabled(false);
    CheckBoxFlatten = new QCheckBox("Flatten transparency onto the background colour", options);

    og->addWidget(new QLabel("Convert file format to:", options), 0, 0);
    og->addWidget(ConvertFormat1, 0, 1, 1, 3);
    og->addWidget(Button1, 0, 4);
    og->addWidget(new QLabel("Color mode:", options), 1, 0);
    og->addWidget(ConvertColor1, 1, 1, 1, 3);
    og->addWidget(CheckBox1, 2, 0, 1, 2);
    auto* percentRow = new QHBoxLayout;
    percentRow->addWidget(RadioButton1);
    percentRow->addWidget(SpinEdit1);
    percentRow->addWidget(new QLabel("% of original size", options));
    percentRow->addStretch();
    og->addLayout(percentRow, 3, 0, 1, 5);
    auto* sizeRow = new QHBoxLayout;
    sizeRow->addWidget(RadioButton2);
    sizeRow->addWidget(new QLabel("Width", options));
    sizeRow->addWidget(NumericEdit1);
    sizeRow->addWidget(new QLabel("Height", options));
    sizeRow->addWidget(NumericEdit2);
    sizeRow->addStretch();
    og->addLayout(sizeRow, 4, 0, 1, 5);
    og->addWidget(CheckBox2, 5, 0);
    og->addWidget(new QLabel("Background color:", options), 5, 1);
    og->addWidget(ColorButton1, 5, 2);
    og->addWidget(CheckBox3, 6, 0);
    og->addWidget(new QLabel("Frame color:", options), 6, 1);
    og->addWidget(ColorButton2, 6, 2);
    AutoOrientBox = new QCheckBox("Rotate by EXIF orientation", options);
    AutoOrientBox->setChecked(true);
    og->addWidget(AutoOrientBox, 7, 0, 1, 5);
    og->addWidget(CheckBoxFlatten, 8, 0, 1, 5);

    auto* destination = new QGroupBox(" Destination ", content);
    auto* dg = new QGridLayout(destination);
    DestinationLayout = dg;
    OutPutFolder1 = new QComboBox(destination);
    // Typed or pasted paths are welcome; OK checks them.
    OutPutFolder1->setEditable(true);
    OutPutFolder1->setInsertPolicy(QComboBox::NoInsert);
    OutPutFolder1->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    OutPutFolder1->setMinimumContentsLength(28);
    OutPutFolder1->lineEdit()->setPlaceholderText("Type or browse for a folder");
    Button3 = new QPushButton("Browse...", destination);
    Prefix1 = new QLineEdit(destination);
    Prefix1->installEventFilter(this);
    CheckBox5 = new QCheckBox("Overwrite files with the same name", destination);
    CheckBox6 = new QCheckBox("Delete original files", destination);
    dg->addWidget(new QLabel("Create new files in:", destination), 0, 0, 1, 3);
    dg->addWidget(new QLabel("Save new files to:", destination), 1, 0);
    dg->addWidget(OutPutFolder1, 1, 1);
    dg->addWidget(Button3, 1, 2);
    dg->addWidget(new QLabel("Add name prefix:", destination), 2, 0);
    dg->addWidget(Prefix1, 2, 1);
    dg->addWidget(CheckBox5, 3, 0, 1, 3);
    dg->addWidget(CheckBox6, 4, 0, 1, 3);

    Button6 = new QPushButton("Help", this);
    Button5 = new QPushButton("OK", this);
    Button4 = new QPushButton("Cancel", this);
    Button5->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(Button6);
    buttons->addStretch();
    buttons->addWidget(Button5);
    buttons->addWidget(Button4);

    auto* groups = new QVBoxLayout(content);
    groups->setContentsMargins(0, 0, 0, 0);
    groups->addWidget(options);
    groups->addWidget(destination);
    groups->addStretch();
    // On a small screen (or at a large scale) the groups scroll; the buttons always stay in view.
    Scroller = new QScrollArea(this);
    Scroller->setWidget(content);
    Scroller->setWidgetResizable(true);
    Scroller->setFrameShape(QFrame::NoFrame);
    Scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* top = new QVBoxLayout(this);
    top->addWidget(Scroller, 1);
    top->addLayout(buttons);

    connect(ConvertFormat1, &QComboBox::currentIndexChanged, this, [this] { ConvertFormat1Change(); });
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(); });
    connect(Button5, &QPushButton::clicked, this, [this] { Button5Click(); });
    connect(Button4, &QPushButton::clicked, this, &QDialog::reject);
    connect(Button6, &QPushButton::clicked, this, [this] { ShowHelp(this, THelpTopic::ConvertDialog); });
    Button6->setShortcut(QKeySequence::HelpContents);

    connect(CheckBox1, &QCheckBox::toggled, this, [this](bool on) {
        RadioButton1->setEnabled(on);
        RadioButton2->setEnabled(on);
        SpinEdit1->setEnabled(on);
        if (on) {
            RadioButton1->setChecked(true);
            RadioButton1->click();
        } else {
            CheckBox2->setEnabled(false);
            ColorButton1->setEnabled(CheckBoxFlatten->isChecked());
            CheckBox3->setChecked(false);
            CheckBox3->setEnabled(false);
        }
    });
    connect(RadioButton1, &QRadioButton::clicked, this, [this] {
        SpinEdit1->setEnabled(true);
        NumericEdit1->setEnabled(false);
        NumericEdit2->setEnabled(false);
        CheckBox2->setChecked(false);
        CheckBox2->setEnabled(false);
        ColorButton1->setEnabled(CheckBoxFlatten->isChecked());
    });
    connect(RadioButton2, &QRadioButton::clicked, this, [this] {
        SpinEdit1->setEnabled(false);
        NumericEdit1->setEnabled(true);
        NumericEdit2->setEnabled(true);
        CheckBox2->setEnabled(true);
    });
    connect(CheckBox2, &QCheckBox::toggled, this, [this](bool on) {
        ColorButton1->setEnabled(on || CheckBoxFlatten->isChecked());
        CheckBox3->setEnabled(on);
        if (!on)
            CheckBox3->setChecked(false);
    });
    connect(CheckBox3, &QCheckBox::toggled, this, [this](bool on) { ColorButton2->setEnabled(on); });
    // The flattening colour is the background colour.
    connect(CheckBoxFlatten, &QCheckBox::toggled, this,
            [this](bool on) { ColorButton1->setEnabled(on || CheckBox2->isChecked()); });
}

void TConvertForm::LoadSettings()
{
    OutPutFolder1->clear();
    for (int k = 1; k <= 11; ++k) {
        const std::string key = "Folder" + std::to_string(k);
        if (!Settings->ValueExists("OutPutFolder", key))
            continue;
        const QString folder = QString::fromStdString(Settings->ReadString("OutPutFolder", key, ""));
        if (IsFolder(folder))
            OutPutFolder1->addItem(folder);
    }
    OutPutFolder1->setCurrentIndex(-1);
    OutPutFolder1->setEditText(QString());
    if (Settings->ValueExists("OutPutFolder", "LastUsed")) {
        const QString last = QString::fromStdString(Settings->ReadString("OutPutFolder", "LastUsed", ""));
        const int at = OutPutFolder1->findText(last, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (IsFolder(last) && at >= 0) {
            OutPutFolder1->removeItem(at);
            OutPutFolder1->insertItem(0, last);
            OutPutFolder1->setCurrentIndex(0);
        }
    }
    // Nothing chosen yet: propose the folder of the first file.
    if (OutPutFolder1->currentIndex() < 0 && !Worklist.isEmpty()) {
        const QString first = QFileInfo(Worklist.front()).absolutePath();
        if (IsFolder(first))
            OutPutFolder1->setEditText(first);
    }
    const int format = Settings->ReadInteger("Convert", "Format", 0);
    if (format >= 0 && format < ConvertFormat1->count())
        ConvertFormat1->setCurrentIndex(format);
    CheckBox5->setChecked(Settings->ReadInteger("Convert", "OverWrite", 0) == 1);
    // "DelFiles" is still written for older versions, but a run that removes originals must be chosen
    // every time: the box always starts unticked.
    CheckBox6->setChecked(false);
    AutoOrientBox->setChecked(Settings->ReadInteger("Convert", "AutoOrient", 1) != 0);
    CheckBoxFlatten->setChecked(Settings->ReadInteger("Convert", "Flatten", 0) == 1);
    if (Settings->ValueExists("Convert", "ThumbColor"))
        ColorButton1->SetColor(static_cast<TColor>(Settings->ReadInteger("Convert", "ThumbColor", 0xFFFFFF)));
    if (Settings->ValueExists("Convert", "FrameColor"))
        ColorButton2->SetColor(static_cast<TColor>(Settings->ReadInteger("Convert", "FrameColor", 0)));
}

void TConvertForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!Shown) {
        Shown = true;
        ConvertFormat1Change();
        const QMargins m = layout()->contentsMargins();
        const QSize content = Scroller->widget()->sizeHint();
        const QSize wanted(content.width() + m.left() + m.right() + style()->pixelMetric(QStyle::PM_ScrollBarExtent),
            content.height() + layout()->spacing() + Button5->sizeHint().height() + m.top() + m.bottom());
        FitOnScreen(this, wanted);
    }
}

void TConvertForm::ConvertFormat1Change()
{
    const int index = ConvertFormat1->currentIndex();
    const bool hasOptions
        = (index >= 0 && index <= 9) || index == 12 || (index >= 14 && index <= 21) || (index >= 24 && index <= 27);
    Button1->setEnabled(hasOptions);
    const TColorList list = ColorListFor(index);
    ConvertColor1->clear();
    for (int mode : list.Modes)
        ConvertColor1->addItem(ColorModeTexts[mode]);
    ConvertColor1->setCurrentText(ColorModeTexts[list.Preselected]);
}

void TConvertForm::Button1Click()
{
    const int index = ConvertFormat1->currentIndex();
    if (((index >= 1 && index <= 8) || (index >= 24 && index <= 26)) && !Worklist.isEmpty()) {
        // The compression preview opens with the first file of the worklist.
        try {
            Settings->WriteString("Dialog", "PreviewFile", Worklist.front().toStdString());
        } catch (const ESettingsWriteError&) {
            // The preview then simply starts empty; the options dialog reports the file itself.
        }
    }
    if (index == 0)
        InvokeOptionsLibrary(this, "Invoke_GIFOptionsDialog");
    else if (index >= 1 && index <= 3)
        InvokeOptionsLibrary(this, "Invoke_JPGOptionsDialog");
    else if (index >= 4 && index <= 8)
        InvokeOptionsLibrary(this, "Invoke_JPG2000OptionsDialog");
    else if (index == 9)
        InvokeOptionsLibrary(this, "Invoke_PCXOptionsDialog");
    else if (index == 12)
        InvokeOptionsLibrary(this, "Invoke_PNGOptionsDialog");
    else if (index == 14)
        InvokeOptionsLibrary(this, "Invoke_TiffOptionsDialog");
    else if (index >= 15 && index <= 19)
        InvokeOptionsLibrary(this, "Invoke_TGAOptionsDialog");
    else if (index == 20)
        InvokeOptionsLibrary(this, "Invoke_BMPOptionsDialog", 1);
    else if (index == 21)
        InvokeOptionsLibrary(this, "Invoke_BMPOptionsDialog", 2);
    else if (index == 24)
        InvokeOptionsLibrary(this, "Invoke_WEBPOptionsDialog");
    else if (index == 25)
        InvokeOptionsLibrary(this, "Invoke_AVIFOptionsDialog");
    else if (index == 26)
        InvokeOptionsLibrary(this, "Invoke_JXLOptionsDialog");
    else if (index == 27)
        InvokeOptionsLibrary(this, "Invoke_HEICOptionsDialog");
}

void TConvertForm::AddFolder(const QString& folder)
{
    if (OutPutFolder1->count() == 0) {
        OutPutFolder1->addItem(folder);
        OutPutFolder1->setCurrentIndex(0);
        return;
    }
    const int at = OutPutFolder1->findText(folder, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (at >= 0) {
        OutPutFolder1->setCurrentIndex(at);
        return;
    }
    OutPutFolder1->insertItem(0, folder);
    if (OutPutFolder1->count() > 10)
        OutPutFolder1->removeItem(10);
    OutPutFolder1->setCurrentIndex(0);
}

void TConvertForm::Button3Click()
{
    QString start = Destination();
    if (!IsFolder(start))
        start = Worklist.isEmpty() ? QDir::homePath() : QFileInfo(Worklist.front()).absolutePath();
    const QString folder = ChooseFolder ? ChooseFolder(this, start) : QString();
    if (!folder.isEmpty())
        AddFolder(folder);
}

bool TConvertForm::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == Prefix1 && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (!key->text().isEmpty() && ContainsForbidden(key->text())) {
            QMessageBox::critical(this, "Error", ForbiddenPrefixMessage);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

int TConvertForm::SelectedColorMode() const
{
    return ColorModeFromText(ConvertColor1->currentText().toStdString());
}

TConversionJob TConvertForm::BuildJob() const
{
    TConversionJob job;
    job.FormatIndex = ConvertFormat1->currentIndex();
    job.ColorMode = SelectedColorMode();
    job.NamePrefix = Prefix1->text().toStdString();
    job.Resample = CheckBox1->isChecked();
    if (RadioButton1->isChecked()) {
        job.SizeByPercent = true;
        job.WidthOrPercent = SpinEdit1->value();
    } else {
        job.SizeByPercent = false;
        job.WidthOrPercent = NumericEdit1->text().toInt();
        job.Height = NumericEdit2->text().toInt();
        if (job.WidthOrPercent == 0)
            job.WidthOrPercent = -1;
        if (job.Height == 0)
            job.Height = -1;
    }
    job.Thumbnail = CheckBox2->isChecked();
    job.Frame = CheckBox3->isChecked();
    if (job.Frame) {
        if (job.WidthOrPercent > 1)
            --job.WidthOrPercent;
        if (job.Height > 1)
            --job.Height;
    }
    job.Overwrite = CheckBox5->isChecked();
    job.DeleteOriginals = CheckBox6->isChecked();
    job.AutoOrient = AutoOrientBox->isChecked();
    job.FlattenTransparency = CheckBoxFlatten->isChecked();
    job.DeleteMode = TDeleteMode::Trash;
    job.MaxPixels = LoadMaxPixels(*Settings);
    job.ThumbnailBackground = ColorButton1->Color();
    job.FrameColor = ColorButton2->Color();
    QString folder = Destination();
    if (!folder.endsWith('/'))
        folder += '/';
    job.OutputFolder = folder.toStdString();
    return job;
}

void TConvertForm::SaveSettings()
{
    Settings->DeleteKey("OutPutFolder", "LastUsed");
    for (int i = 0; i < OutPutFolder1->count(); ++i)
        Settings->WriteString(
            "OutPutFolder", "Folder" + std::to_string(i + 1), OutPutFolder1->itemText(i).toStdString());
    Settings->WriteString("OutPutFolder", "LastUsed",
        OutPutFolder1->currentIndex() >= 0 ? OutPutFolder1->currentText().toStdString() : "");
    Settings->WriteInteger("Convert", "Format", ConvertFormat1->currentIndex());
    Settings->WriteInteger("Convert", "Color", ConvertColor1->currentIndex());
    Settings->WriteInteger("Convert", "OverWrite", CheckBox5->isChecked() ? 1 : 0);
    Settings->WriteInteger("Convert", "DelFiles", CheckBox6->isChecked() ? 1 : 0);
    Settings->WriteInteger("Convert", "AutoOrient", AutoOrientBox->isChecked() ? 1 : 0);
    Settings->WriteInteger("Convert", "Flatten", CheckBoxFlatten->isChecked() ? 1 : 0);
    Settings->WriteInteger("Convert", "ThumbColor", static_cast<int32_t>(ColorButton1->Color()));
    Settings->WriteInteger("Convert", "FrameColor", static_cast<int32_t>(ColorButton2->Color()));
}

QString TConvertForm::Destination() const
{
    QString folder = OutPutFolder1->currentText().trimmed();
    if (folder == "~" || folder.startsWith("~/"))
        folder = QDir::homePath() + folder.mid(1);
    // A trailing separator would make the same folder a second list entry.
    while (folder.size() > 1 && folder.endsWith('/'))
        folder.chop(1);
    return folder;
}

QStringList TConvertForm::OriginalsReplaced() const
{
    QStringList out;
    const QString folder = Destination() + "/";
    const QString extension = OutputFormats[ConvertFormat1->currentIndex()].Extension;
    for (const QString& source : Worklist) {
        QString name = QFileInfo(source).fileName();
        const int dot = name.lastIndexOf('.');
        name = (dot >= 0 ? name.left(dot + 1) : name + ".") + extension;
        const QString original = QFileInfo(source).canonicalFilePath();
        if (!original.isEmpty() && QFileInfo(folder + Prefix1->text() + name).canonicalFilePath() == original)
            out.push_back(source);
    }
    return out;
}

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
    if (CheckBox5->isChecked()) {
        text += "\n\nDo you want to replace the originals?";
        return QMessageBox::question(this, "Confirm", text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
            == QMessageBox::Yes;
    }
    text += QString("\n\nAnswering YES will overwrite the originals and all other files that already exist in this "
                    "folder. Answering NO keeps them and saves the new files under a \"~N\" name, such as %1~1.%2.")
                .arg(example.completeBaseName(), OutputFormats[job.FormatIndex].Extension);
    const auto answer = QMessageBox::question(
        this, "Confirm", text, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Cancel);
    if (answer == QMessageBox::Cancel)
        return false;
    // This is the run's overwrite question, asked before anything is written.
    job.OverwriteAnswer = answer == QMessageBox::Yes;
    return true;
}

bool TConvertForm::ConfirmTrash()
{
    if (!CheckBox6->isChecked())
        return true;
    const qsizetype n = Worklist.size() - OriginalsReplaced().size();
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

void TConvertForm::Button5Click()
{
    const bool sizeMode = RadioButton2->isChecked();
    if (CheckBox2->isChecked() && (NumericEdit1->text() == "0" || NumericEdit2->text() == "0")) {
        QMessageBox::critical(
            this, "Error", "You must specify exact size of the thumbnail, please correct and try again!");
        return;
    }
    if (CheckBox1->isChecked() && sizeMode && NumericEdit1->text() == "0" && NumericEdit2->text() == "0") {
        QMessageBox::critical(this, "Error",
            "Both width and height can't be set to 0(zero), to automatic calculate the size using aspect ratio please "
            "set either height or width to more than >0 and the other size to 0. Please correct and try again!");
        return;
    }
    if (!IsFolder(Destination())) {
        QMessageBox::critical(this, "Error",
            "The destination folder does not exist! Please select a valid folder to save the new "
            "files to.");
        return;
    }
    // Pasted text bypasses the key filter.
    if (ContainsForbidden(Prefix1->text())) {
        QMessageBox::critical(this, "Error", ForbiddenPrefixMessage);
        return;
    }
    if (!sizeMode || !CheckBox1->isChecked()) {
        // Only the size boxes in use must be numbers.
    } else {
        for (QLineEdit* e : { NumericEdit1, NumericEdit2 }) {
            bool ok = false;
            e->text().toInt(&ok);
            if (!ok) {
                QMessageBox::critical(this, "Error", "'" + e->text() + "' is not a valid integer value");
                return;
            }
        }
    }
    const int index = ConvertFormat1->currentIndex();
    const auto ask = [this](const QString& q) {
        return QMessageBox::question(this, "Confirm", q, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    };
    if (index == 14 && ConvertColor1->currentIndex() != 0) {
        const int compress = Settings->ReadInteger("TIFF", "Compress", 0);
        static const char* const what[]
            = { nullptr, "saved with Huffman compression", "saved as FAX - CCITT3", "saved as FAX - CCITT4" };
        static const char* const name[] = { nullptr, "Huffman", "FAX - CCITT3", "FAX - CCITT4" };
        if (compress >= 1 && compress <= 3
            && !ask(QString("You have selected TIFF %1. All images will be converted to 2 colors (Black & white) as "
                            "this is the max colors that can be used with %2 compression, do you want to continue?")
                        .arg(what[compress], name[compress])))
            return;
    }
    if ((index == 20 || index == 21) && ConvertColor1->currentIndex() != 3) {
        const char* section = index == 20 ? "BMP" : "DIB";
        if (Settings->ReadInteger(section, "Encode", 0) == 1
            && !ask(QString("You have selected %1 saved with RLE compression. All images will be converted to 256 "
                            "colors as this is the max colors that can be used with RLE compression, do you want to "
                            "continue?")
                        .arg(section)))
            return;
    }
    TConversionJob job = BuildJob();
    if (!ConfirmReplacingOriginals(job) || !ConfirmTrash())
        return;
    // A typed destination joins the list like a browsed one.
    AddFolder(Destination());
    try {
        SaveSettings();
    } catch (const std::exception& e) {
        QMessageBox::critical(this, "Error", e.what());
        return;
    }
    hide();
    job.Jobs = StoredCores();
    if (OnRunning)
        OnRunning(true);
    const QStringList removed = StartRun ? StartRun(job) : QStringList();
    if (OnRunning)
        OnRunning(false);
    if (!removed.isEmpty() && OnOriginalsRemoved)
        OnOriginalsRemoved(removed);
    accept();
}

} // namespace pixmill
