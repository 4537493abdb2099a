/*
 * Implements the optimizer dialog. It shows a loaded image on the left and, on the right, the same
 * image after it has been written to a temporary file with the current settings and read back. The
 * mode is fixed at construction: the given output format's quality controls if a format is passed,
 * otherwise JPEG2000 when the Dialog/JPEG2000 setting is non-zero, otherwise JPEG. Each mode
 * builds its own page and reads and writes its own settings. Changes show a Working label and
 * restart a single-shot timer that runs MakePreview, so quick changes cost one encode. The right
 * view copies the left view's zoom and scroll, and every way of closing the dialog deletes the
 * temporary file.
 */
#include "previewdialog.h"

#include "imaging/proc/imageproc.h"

#include <unistd.h>

#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>
#include <vector>

#include "engine/conversionrun.h"
#include "widgets/helpviewer.h"
#include "imageview.h"
#include "imaging/io/formattable.h"
#include "imaging/io/imageio.h"
#include "imaging/io/imagesource.h"

namespace pixmill {

QString TJPGOptimize::LoadFilter()
{
    // Every readable format of the table: all of them at once, then each by its name.
    QStringList all, each;
    for (const TIEFileFormatInfo& row : IEFileFormats()) {
        if (!row.ReadFunction)
            continue;
        QStringList patterns;
        // Example: extensions "JPG;JPEG" give the patterns *.jpg *.jpeg, so the row becomes
        // "FullName (JPG;JPEG) (*.jpg *.jpeg)". Empty pieces between separators are dropped.
        for (const QString& ext : QString::fromStdString(row.Extensions).split(';', Qt::SkipEmptyParts))
            patterns << "*." + ext.toLower();
        all << patterns;
        each << QString("%1 (%2) (%3)").arg(QString::fromStdString(row.FullName),
                    QString::fromStdString(row.Extensions), patterns.join(' '));
    }
    // Duplicates are removed only from the combined list; each format keeps its own entry.
    all.removeDuplicates();
    // ";;" separates the filters in the syntax QFileDialog expects.
    return "All graphics (" + all.join(' ') + ");;" + each.join(";;");
}

TPreviewFile::TPreviewFile()
{
    std::error_code ec;
    // If the temp directory cannot be determined, ec is set and the path is empty, so the template
    // becomes relative to the working directory.
    std::string tmpl = (std::filesystem::temp_directory_path(ec) / "cnvXXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkstemp replaces the trailing XXXXXX in place and creates the file. On failure Name stays
    // empty.
    const int fd = mkstemp(buf.data());
    if (fd >= 0) {
        // Only the name is kept; the writers open the file again by that name.
        close(fd);
        Name = buf.data();
    }
}

TPreviewFile::~TPreviewFile() { Remove(); }

void TPreviewFile::Remove()
{
    // Clearing Name makes any later call a no-op, so OK, done, closeEvent and the destructor can
    // all call Remove.
    if (!Name.empty()) {
        unlink(Name.c_str());
        Name.clear();
    }
}

namespace {

QImage ToQImage(TIEBitmap& b)
{
    QImage image;
    // An empty bitmap gives a null QImage, which the views show as blank.
    if (b.Width() > 0 && b.Height() > 0)
        b.CopyToPlatformBitmap(image);
    return image;
}

}  // namespace

TJPGOptimize::TJPGOptimize(QWidget* parent)
    : TJPGOptimize(parent, nullptr)
{
}

TJPGOptimize::TJPGOptimize(QWidget* parent, const TIEOutputFormat& format)
    : TJPGOptimize(parent, &format)
{
}

// QualityMode keeps the pointer, not a copy, so the format must outlive the dialog. A null format
// selects the JPEG or JPEG2000 path.
TJPGOptimize::TJPGOptimize(QWidget* parent, const TIEOutputFormat* format)
    : QDialog(parent)
    , QualityMode(format)
    , Source(std::make_unique<TIEBitmap>())
{
    setWindowTitle(format ? QString("%1 Optimizer").arg(QString::fromStdString(format->Name)) : QString("JPEG Optimizer"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // JPEG2000 mode applies only when no format is given.
    Jpeg2000Mode = !format && Settings.ReadInteger("Dialog", "JPEG2000", 0) != 0;
    // LoadClick calls this hook to pick a file; it returns an empty string when the picker is
    // cancelled.
    ChooseFile = [](QWidget* owner) {
        QFileDialog dialog(owner, "Load");
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setFilter(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        dialog.setNameFilter(LoadFilter());
        return dialog.exec() == QDialog::Accepted ? dialog.selectedFiles().value(0) : QString();
    };

    auto* top = new QVBoxLayout(this);
    top->setSizeConstraint(QLayout::SetFixedSize);
    auto* views = new QHBoxLayout;
    LeftView = new TImageView(this);
    auto* right = new QWidget(this);
    auto* rightLayout = new QGridLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    RightView = new TImageView(right);
    Working = new QLabel("Working...", right);
    Working->setAlignment(Qt::AlignCenter);
    Working->setStyleSheet("background: palette(window); font-weight: bold;");
    Working->setVisible(false);
    rightLayout->addWidget(RightView, 0, 0);
    // The Working label shares the grid cell with the right view, so it lies on top of the view
    // while a preview is pending.
    rightLayout->addWidget(Working, 0, 0, Qt::AlignCenter);
    views->addWidget(LeftView);
    views->addWidget(right);
    top->addLayout(views);

    auto* tools = new QHBoxLayout;
    LoadButton = new QPushButton("Load", this);
    ZoomOutButton = new QPushButton("-", this);
    ZoomInButton = new QPushButton("+", this);
    OneToOneButton = new QPushButton("1:1", this);
    FitButton = new QPushButton("Fit", this);
    ZoomLabel = new QLabel("100%", this);
    TestButton = new QPushButton("Test", this);
    SizeLabel = new QLabel(this);
    for (QPushButton* b : {ZoomOutButton, ZoomInButton})
        b->setFixedWidth(32);
    tools->addWidget(LoadButton);
    tools->addWidget(ZoomOutButton);
    tools->addWidget(ZoomInButton);
    tools->addWidget(OneToOneButton);
    tools->addWidget(FitButton);
    tools->addWidget(ZoomLabel);
    tools->addStretch();
    tools->addWidget(SizeLabel);
    tools->addWidget(TestButton);
    top->addLayout(tools);

    Pages = new QTabWidget(this);
    // Buttons for pages not built stay null; the signal loop below skips them.
    Standard = Progressive = Lossless = Lossy = nullptr;
    if (QualityMode) {
        auto* page = new QWidget(Pages);
        auto* pl = new QVBoxLayout(page);
        QualityControls = MakeQualityControls(page, pl, *QualityMode);
        QualityControls.SetValues(ReadFormatValues(Settings, *QualityMode));
        Pages->addTab(page, "Compression");
    } else if (!Jpeg2000Mode) {
        auto* compression = new QWidget(Pages);
        auto* cl = new QVBoxLayout(compression);
        // Range 0–100, default 10. MakePreview turns Compression into JPEG quality as 100 minus
        // its value.
        Compression = MakeSliderSpin(compression, cl, "Compression factor:", 0, 100, 10);
        Smooth = MakeSliderSpin(compression, cl, "Smooth level:", 0, 100, 10);
        Pages->addTab(compression, "Compression");
        auto* format = new QWidget(Pages);
        auto* fl = new QVBoxLayout(format);
        auto* text = new QLabel("JPEG files may be encoded as standard or progressive . This affects how the image is "
                                "shown on a slow internet connection",
                                format);
        text->setWordWrap(true);
        fl->addWidget(text);
        fl->addWidget(new QLabel("File type to save:", format));
        Standard = new QRadioButton("Standard", format);
        Progressive = new QRadioButton("Progressive", format);
        Standard->setChecked(true);
        fl->addWidget(Standard);
        fl->addWidget(Progressive);
        Pages->addTab(format, "Format");
        // Only a stored "1" selects progressive; any other value keeps standard.
        if (Settings.ValueExists("JPEG", "Progressive") && Settings.ReadString("JPEG", "Progressive", "") == "1")
            Progressive->setChecked(true);
        if (Settings.ValueExists("JPEG", "Compress"))
            Compression.SetValue(Settings.ReadInteger("JPEG", "Compress", 10));
        if (Settings.ValueExists("JPEG", "Smooth"))
            Smooth.SetValue(Settings.ReadInteger("JPEG", "Smooth", 10));
    } else {
        auto* page = new QWidget(Pages);
        auto* pl = new QVBoxLayout(page);
        Lossless = new QRadioButton("Lossless", page);
        Lossy = new QRadioButton("Lossy", page);
        Lossy->setChecked(true);
        auto* radios = new QHBoxLayout;
        radios->addWidget(Lossless);
        radios->addWidget(Lossy);
        pl->addLayout(radios);
        // Range 1–99, default 75.
        J2kCompression = MakeSliderSpin(page, pl, "Compression factor:", 1, 99, 75);
        Pages->addTab(page, "Compression");
        // Connected before the stored values are read, so a stored lossless choice disables the
        // slider as well. Lossless encoding uses a fixed rate of 1.0 and ignores the slider.
        connect(Lossless, &QRadioButton::toggled, this, [this](bool on) { J2kCompression.SetEnabled(!on); });
        // A stored "0" means lossless; any other value keeps lossy.
        if (Settings.ValueExists("JPEG2000", "Lossy") && Settings.ReadString("JPEG2000", "Lossy", "") == "0")
            Lossless->setChecked(true);
        if (Settings.ValueExists("JPEG2000", "Compress"))
            J2kCompression.SetValue(Settings.ReadInteger("JPEG2000", "Compress", 75));
    }
    top->addWidget(Pages);

    auto* buttons = new QHBoxLayout;
    auto* help = new QPushButton("Help", this);
    help->setShortcut(QKeySequence::HelpContents);
    auto* ok = new QPushButton("OK", this);
    auto* cancel = new QPushButton("Cancel", this);
    ok->setDefault(true);
    buttons->addWidget(help);
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    top->addLayout(buttons);

    PreviewTimer = new QTimer(this);
    // Single-shot, and each start() restarts the countdown, so a burst of changes produces one
    // preview.
    PreviewTimer->setSingleShot(true);
    PreviewTimer->setInterval(PreviewDelay);
    connect(PreviewTimer, &QTimer::timeout, this, [this] { MakePreview(); });
    connect(LoadButton, &QPushButton::clicked, this, [this] { LoadClick(); });
    connect(TestButton, &QPushButton::clicked, this, [this] { TestClick(); });
    connect(ZoomInButton, &QPushButton::clicked, this, [this] { ZoomIn(); });
    connect(ZoomOutButton, &QPushButton::clicked, this, [this] { ZoomOut(); });
    connect(OneToOneButton, &QPushButton::clicked, this, [this] { OneToOne(); });
    connect(FitButton, &QPushButton::clicked, this, [this] { Fit(); });
    connect(help, &QPushButton::clicked, this, [this] {
        if (QualityMode)
            ShowHelp(this, QString::fromStdString(QualityMode->HelpPage));
        else
            ShowHelp(this, Jpeg2000Mode ? THelpTopic::Jpeg2000Optimizer : THelpTopic::JpegOptimizer);
    });
    connect(ok, &QPushButton::clicked, this, [this] {
        // The temporary file is deleted before the settings are written. If a write throws, the
        // error is shown and the dialog stays open.
        Preview.Remove();
        try {
            if (QualityMode) {
                WriteFormatValues(Settings, *QualityMode, QualityControls.Values());
            } else if (Jpeg2000Mode) {
                Settings.WriteString("JPEG2000", "Lossy", Lossless->isChecked() ? "0" : "1");
                Settings.WriteInteger("JPEG2000", "Compress", J2kCompression.Value());
            } else {
                Settings.WriteString("JPEG", "Progressive", Progressive->isChecked() ? "1" : "0");
                Settings.WriteInteger("JPEG", "Compress", Compression.Value());
                Settings.WriteInteger("JPEG", "Smooth", Smooth.Value());
            }
        } catch (const std::exception& e) {
            QMessageBox::critical(this, "Error", e.what());
            return;
        }
        accept();
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // The views align their scroll positions only when a drag ends, not while it moves.
    LeftView->OnMouseUp = [this] { RightView->SetScrollPosition(LeftView->ScrollPosition()); };
    RightView->OnMouseUp = [this] { LeftView->SetScrollPosition(RightView->ScrollPosition()); };

    // The preview follows the settings once a slider comes to rest (a drag ends, a key or the spin box
    // changes it), never while it is being dragged.
    for (TSliderSpin* s :
        { &Compression, &Smooth, &J2kCompression, &QualityControls.Quality, &QualityControls.Effort }) {
        // Controls of pages that were not built have no slider, so one loop serves all three
        // modes.
        if (!s->Slider)
            continue;
        QSlider* slider = s->Slider;
        connect(slider, &QSlider::sliderReleased, this, [this] { SettingsChanged(); });
        connect(slider, &QSlider::valueChanged, this, [this, slider] {
            if (!slider->isSliderDown())
                SettingsChanged();
        });
    }
    for (QAbstractButton* r : { static_cast<QAbstractButton*>(Standard), static_cast<QAbstractButton*>(Progressive),
             static_cast<QAbstractButton*>(Lossless), static_cast<QAbstractButton*>(Lossy),
             static_cast<QAbstractButton*>(QualityControls.Lossless) })
        if (r)
            connect(r, &QAbstractButton::toggled, this, [this] { SettingsChanged(); });

    // Open with the file the options were asked for (the Convert dialog's first worklist file).
    const QString first = QString::fromStdString(Settings.ReadString("Dialog", "PreviewFile", ""));
    // Only an existing regular file is loaded; otherwise the dialog opens empty.
    if (!first.isEmpty() && QFileInfo(first).isFile())
        LoadFile(first);
}

void TJPGOptimize::SettingsChanged()
{
    // Without a loaded image there is nothing to encode, and the Working label would otherwise
    // stay visible.
    if (Source->Width() <= 0 || Source->Height() <= 0)
        return;
    Working->setVisible(true);
    PreviewTimer->start();
}

TJPGOptimize::~TJPGOptimize() = default;

void TJPGOptimize::LoadClick()
{
    const QString path = ChooseFile ? ChooseFile(this) : QString();
    if (!path.isEmpty())
        LoadFile(path);
}

bool TJPGOptimize::LoadFile(const QString& path)
{
    // The cursor pushed here is popped by MakePreview, so the busy cursor lasts until the preview
    // is done. On an unknown extension it is popped at once and both views stay cleared.
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    LeftView->Clear();
    RightView->Clear();
    SizeLabel->clear();
    const std::string name = path.toStdString();
    if (!TImageIO::HasKnownExtension(name)) {
        QGuiApplication::restoreOverrideCursor();
        return false;
    }
    bool ok = false;
    try {
        // The preview shows what the conversion writes: upright, a GIF's frame on its screen.
        TImageIO io(Source.get());
        TImageSource source;
        TShowOptions show;
        show.Upright = Settings.ReadInteger("Convert", "AutoOrient", 1) != 0;
        TShownImage shown;
        // Open must succeed before LoadAsShown runs. On failure ok is false, but the left view
        // still shows whatever Source holds.
        ok = source.Open(name) && LoadAsShown(source, io, show, shown);
    } catch (const std::exception&) {
        ok = false;
    }
    LeftView->SetImage(ToQImage(*Source));
    // A newly loaded image always starts fitted to the view.
    Fit();
    Working->setVisible(true);
    // Unlike SettingsChanged, this schedules a preview without checking the size; MakePreview
    // checks it itself.
    PreviewTimer->start();
    return ok;
}

void TJPGOptimize::TestClick()
{
    // Test pushes a busy cursor and runs the same timer path; MakePreview pops the cursor.
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    Working->setVisible(true);
    PreviewTimer->start();
}

void TJPGOptimize::MakePreview()
{
    PreviewTimer->stop();
    // work is a copy, so Prepare and the writer settings never change Source. back receives the
    // decoded result; if any step fails it stays empty and the right view goes blank.
    TIEBitmap work;
    TIEBitmap back;
    try {
        if (Source->Width() > 0 && Source->Height() > 0 && !Preview.Path().empty()) {
            work.AssignFrom(*Source);
            TImageIO writer(&work);
            // Eight bits times three samples: the preview is written as 24-bit RGB.
            writer.Params.BitsPerSample = 8;
            writer.Params.SamplesPerPixel = 3;
            TImageIO reader(&back);
            if (QualityMode) {
                TImageProc proc(&work);
                QualityMode->Prepare(QualityControls.Values(), TColorMode::NoChange, proc, writer.Params);
                writer.SaveToFile(QualityMode->Writer, Preview.Path());
                // The file is read back only if the writer did not abort.
                if (!writer.AbortFlag)
                    reader.LoadFromFile(QualityMode->Writer, Preview.Path());
            } else if (!Jpeg2000Mode) {
                // Example: compression 10 gives quality 90.
                writer.Params.JpegQuality = 100 - Compression.Value();
                writer.Params.JpegSmoothing = Smooth.Value();
                writer.Params.JpegProgressive = Progressive->isChecked();
                LastJpegQuality = writer.Params.JpegQuality;
                writer.SaveJpeg(Preview.Path());
                reader.LoadFromFile(ioJPEG, Preview.Path());
            } else {
                // Example: compression 75 gives (100 − 75) / 1000 × 2 = 0.05; compression 1 gives
                // 0.198. Lossless uses 1.0.
                writer.Params.J2kRate =
                    Lossy->isChecked() ? (100 - J2kCompression.Value()) / 1000.0 * 2 : 1.0;
                LastJ2kRate = writer.Params.J2kRate;
                writer.SaveJp2(Preview.Path());
                reader.LoadFromFile(ioJP2, Preview.Path());
            }
            std::error_code ec;
            // The error_code form does not throw when the file is missing. (bytes + 1023) / 1024
            // rounds up: 1025 bytes show as 2 KB. If the size cannot be read, the label keeps its
            // previous text.
            const auto bytes = std::filesystem::file_size(Preview.Path(), ec);
            if (writer.AbortFlag)
                SizeLabel->setText("Preview: not written");
            else if (!ec)
                SizeLabel->setText(QString("Preview: %1 KB").arg((bytes + 1023) / 1024));
        }
    } catch (const std::exception&) {
        // The preview simply stays empty.
    }
    RightView->SetImage(ToQImage(back));
    // Copying zoom and scroll makes the new result line up with the left view.
    RightView->SetZoom(LeftView->Zoom());
    Working->setVisible(false);
    RightView->SetScrollPosition(LeftView->ScrollPosition());
    // Pops every pushed cursor, however many LoadFile and TestClick pushed before the timer fired.
    while (QGuiApplication::overrideCursor())
        QGuiApplication::restoreOverrideCursor();
    if (OnPreviewMade)
        OnPreviewMade();
}

void TJPGOptimize::UpdateZoomButtons()
{
    const int z = LeftView->Zoom();
    // Zoom runs from 1 % to 1000 %; a button turns off at its end of the range.
    ZoomOutButton->setEnabled(z > 1);
    ZoomInButton->setEnabled(z < 1000);
}

void TJPGOptimize::SyncViews()
{
    RightView->SetZoom(LeftView->Zoom());
    RightView->SetScrollPosition(LeftView->ScrollPosition());
    ZoomLabel->setText(QString("%1%").arg(LeftView->Zoom()));
}

void TJPGOptimize::ZoomIn()
{
    int z = LeftView->Zoom();
    if (z < 1000) {
        // Steps grow with the zoom. Examples: 3→4, 10→15, 40→60, 200→250, 950→1000.
        if (z > 199)
            z += 50;
        else if (z >= 20)
            z += 20;
        else if (z >= 5)
            z += 5;
        else
            z += 1;
        LeftView->SetZoom(z);
    }
    UpdateZoomButtons();
    SyncViews();
}

void TJPGOptimize::ZoomOut()
{
    int z = LeftView->Zoom();
    if (z > 1) {
        // Mirrors ZoomIn. Examples: 5→4, 15→10, 60→40, 250→200.
        if (z < 6)
            z -= 1;
        else if (z <= 20)
            z -= 5;
        else if (z <= 200)
            z -= 20;
        else
            z -= 50;
        LeftView->SetZoom(z);
    }
    UpdateZoomButtons();
    SyncViews();
}

void TJPGOptimize::OneToOne()
{
    LeftView->SetZoom(100);
    // 100 % lies inside the range, so both buttons can be enabled without checking.
    ZoomOutButton->setEnabled(true);
    ZoomInButton->setEnabled(true);
    SyncViews();
}

void TJPGOptimize::Fit()
{
    LeftView->SetZoom(LeftView->FitZoom());
    // Fitting also returns to the top-left corner; SyncViews then moves the right view there too.
    LeftView->SetScrollPosition(QPoint(0, 0));
    UpdateZoomButtons();
    SyncViews();
}

void TJPGOptimize::closeEvent(QCloseEvent* event)
{
    // Covers the window's close button. done also removes the file, and the second Remove does
    // nothing.
    Preview.Remove();
    QDialog::closeEvent(event);
}

void TJPGOptimize::done(int result)
{
    // However the dialog closes, the preview file goes with it.
    Preview.Remove();
    QDialog::done(result);
}

}  // namespace pixmill
