// The windows, driven offscreen through their real widgets.
#include "widgets/colorbutton.h"
#include "app/convertdialog.h"
#include "app/recipebar.h"
#include "engine/recipe.h"
#include "imaging/codecs/heif.h"
#include "imaging/io/formattable.h"
#include "engine/conversionrun.h"
#include "engine/settingsfile.h"
#include "app/layoutstore.h"
#include "app/mainwindow.h"
#include "app/optionslibrary.h"
#include "app/pixellimitdialog.h"
#include "app/runwindow.h"
#include "app/thumbgrid.h"
#include "app/worklistview.h"
#include "imaging/io/imageio.h"
#include "support/metadatafixture.h"
#include "support/mixedphotos.h"
#include "support/testsupport.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGroupBox>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSpinBox>
#include <QSplitter>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <map>
#include <gtest/gtest.h>
#include <optional>

using namespace pixmill;
namespace fs = std::filesystem;

namespace {

// The run window is not modal: it is found among the top-level windows.
TProgressForm* VisibleRunWindow()
{
    // Scans every top-level widget and returns the first visible TProgressForm. A run window that
    // is built but not yet shown is passed over, and so is one already hidden by its Close button.
    // The answerer below therefore acts only on a run window that is actually on screen.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* run = qobject_cast<TProgressForm*>(w); run && run->isVisible())
            return run;
    // Null means no run window is up yet, or it has already been closed; BoxAnswerer simply waits
    // for a later tick.
    return nullptr;
}

// Answers every message box that comes up while it lives, and records their texts; closes a run
// window once its report is up, recording the report's summary.
class BoxAnswerer {
public:
    // The answer is kept and applied to every box for as long as this object lives. Tests scope an
    // answerer with a block or a loop body, so that one question's answer does not leak into the
    // next.
    explicit BoxAnswerer(QMessageBox::StandardButton answer)
        : Answer(answer)
    {
        // Polls every 5 ms. Qt timers also fire inside nested event loops, such as the one a modal
        // QMessageBox or a QSignalSpy wait runs. A box opened deep inside OkClick or a run is
        // therefore answered before that call returns to the test.
        Timer.setInterval(5);
        QObject::connect(&Timer, &QTimer::timeout, [this] {
            // Message boxes are handled first. While one is modal, a run window behind it is left
            // alone on that tick, so a question asked during a run is answered before the run's
            // report is read.
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                // The text is recorded before the click, so Texts lists the boxes in the order
                // they came up. Tests index it with value(0) or value(1) to pick the first or the
                // second question.
                Texts.push_back(box->text());
                // If the box lacks the requested button, its first button is clicked instead. For
                // example, an OK-only warning still closes under an answerer set to Yes or No.
                QAbstractButton* b = box->button(Answer);
                if (!b)
                    b = box->buttons().value(0);
                b->click();
                // At most one box is handled per tick. A box opened by this click is caught on a
                // following tick.
                return;
            }
            TProgressForm* run = VisibleRunWindow();
            if (!run)
                return;
            // std::exchange empties DuringRun before calling it. The callback therefore runs once,
            // on the first tick that finds a visible run window, even if the timer fires again
            // while it is still running.
            if (DuringRun)
                std::exchange(DuringRun, nullptr)(run);
            // The summary and per-file details are copied before Close is clicked. Close hides the
            // window, so later ticks no longer find it and have nothing left to read.
            if (run->Finished()) {
                Reports.push_back(run->Summary->text());
                Details.push_back(run->Details->toPlainText());
                run->CancelButton->click();
            }
        });
        // Polling starts in the constructor, so a box that opens in the very next statement is
        // caught. The QTimer member stops when the answerer is destroyed.
        Timer.start();
    }
    // Texts of every message box answered, oldest first.
    QStringList Texts;
    // One summary line per finished run window, in the order the runs ended, such as "1 converted,
    // 0 skipped, 1 failed".
    QStringList Reports;
    // Index i holds the details of report i in Reports.
    QStringList Details; // of each report
    // Called once, when a run window is first seen.
    std::function<void(TProgressForm*)> DuringRun;

private:
    // The standard button clicked on each box, when the box has it.
    QMessageBox::StandardButton Answer;
    QTimer Timer;
};

// The 16 x 12 default is the size the report tests expect back as width and height in the JSON
// lines.
void WriteBmp(const std::string& path, int w = 16, int h = 12)
{
    TIEBitmap b;
    test::MakeTestImage(b, w, h);
    TImageIO io(&b);
    io.SaveBmp(path);
}

// A BMP whose header promises more pixels than the file holds: detected, but the read fails.
void WriteTruncatedBmp(const std::string& path)
{
    // The file starts as a complete 32 x 32 BMP and is then cut to 70 bytes. The header still
    // announces 32 x 32, so the format is recognised, but the pixel data ends early. The run then
    // reports the file as failed with "truncated".
    WriteBmp(path, 32, 32);
    fs::resize_file(path, 70);
}

// Each fixture has its own temporary folder and settings file, so no case sees choices another one
// stored. Open can be called again to get a fresh dialog over the same settings, which is how the
// "remembered" tests reopen the dialog.
struct ConvertFixture {
    test::TempDir Dir;
    // The path is never created by the fixture. The file appears only once something writes to it,
    // which lets DeletingOriginalsAsksNamingTheCount check that a refused OK saved nothing.
    std::string Settings = Dir.File("settings.ini");
    std::unique_ptr<TConvertForm> Form;
    QStringList ChooserStarts; // where "Browse..." opened
    std::vector<TConversionJob> Started;

    TConvertForm& Open(const QStringList& worklist = { "/x/a.bmp" })
    {
        // The new form is built before the old one is released. It therefore reads the settings
        // file as the previous OkClick left it.
        Form = std::make_unique<TConvertForm>(worklist, Settings);
        // A recorder replaces the real run: OkClick ends by appending the job it built to Started,
        // and no run window opens or converts anything. The empty list is what the recorder hands
        // back to the form.
        Form->StartRun = [this](const TConversionJob& job) {
            Started.push_back(job);
            return QStringList();
        };
        // The form is shown so that checks such as EdgeSpin->isVisible() mean something. In Qt, a
        // child of a hidden window always reports itself as invisible.
        Form->show();
        return *Form;
    }
    // "Browse..." answers with folder.
    void BrowseTo(const QString& folder)
    {
        // "Browse..." now returns folder without opening a dialog. The folder it would have opened
        // at is recorded in ChooserStarts, and an empty folder stands for a cancelled dialog.
        Form->ChooseFolder = [this, folder](QWidget*, const QString& start) {
            ChooserStarts.push_back(start);
            return folder;
        };
        Form->BrowseClick();
    }
    QStringList ColorEntries() const
    {
        // Reads the colour combo's entries in order, as the format change left them.
        QStringList out;
        for (int i = 0; i < Form->ColorList->count(); ++i)
            out.push_back(Form->ColorList->itemText(i));
        return out;
    }
};

} // namespace

TEST(ConvertDialog, FormatChangeRebuildsTheColourList)
{
    ConvertFixture f;
    TConvertForm& form = f.Open();
    const QString bw = "Black & White - 2 Colors (1 bit)", c16 = "16 Colors (4 bit)", c256 = "256 Colors (8 bit)",
                  gray = "Grayscale", tc = "True Color - 16.7M Colors (24 bit)";
    // Each row gives a format row index, the colour entries it offers in order, the entry selected
    // right after switching to it, and whether Options... is enabled. The rows run in turn on one
    // form, so each row also checks that the list is rebuilt. For example, row 10 leaves only
    // black and white, and row 14 right after brings all five back with true colour selected.
    struct {
        int index;
        QStringList entries;
        QString preselected;
        bool options;
    } cases[] = {
        { 0, { bw, c16, c256, gray }, c256, true },
        { 3, { gray, tc }, tc, true },
        { 8, { gray, tc }, tc, true },
        { 9, { bw, c16, c256, gray, tc }, tc, true },
        { 10, { bw }, bw, false },
        { 11, { gray }, gray, false },
        { 13, { tc }, tc, false },
        { 14, { bw, c16, c256, gray, tc }, tc, true },
        { 17, { c256, gray, tc }, tc, true },
        { 21, { bw, c16, c256, gray, tc }, tc, true },
        { 22, { tc }, tc, true },
        { 23, { c16, c256 }, c256, false },
        { 24, { gray, tc }, tc, true },
        { 25, { gray, tc }, tc, true },
        { 26, { gray, tc }, tc, true },
    };
    for (const auto& c : cases) {
        // setCurrentIndex emits the index change the form reacts to, just as a pick from the list
        // would.
        form.FormatList->setCurrentIndex(c.index);
        EXPECT_EQ(f.ColorEntries(), c.entries) << c.index;
        EXPECT_EQ(form.ColorList->currentText(), c.preselected) << c.index;
        EXPECT_EQ(form.OptionsButton->isEnabled(), c.options) << c.index;
    }
}

TEST(ConvertDialog, FreshDialogFromNoSettings)
{
    ConvertFixture f;
    TConvertForm& form = f.Open();
    // A first run proposes JPEG for a folder of photos, not the list's first entry.
    EXPECT_EQ(form.FormatList->currentText(), "JPEG - JFIF Compliant (JPG)");
    EXPECT_EQ(form.FormatList->itemText(0), "Compuserve Graphics Interchange (GIF)");
    // 28 rows when row 27 (HEIC) has no reason to be unavailable, else 27 rows. This mirrors the
    // HEVC encoder check in NewFormatsFollowTheClassicRows.
    EXPECT_EQ(form.FormatList->count(), IEOutputFormat(27)->WhyUnavailable().empty() ? 28 : 27);
    EXPECT_FALSE(form.OverwriteBox->isChecked());
    EXPECT_FALSE(form.DeleteOriginalsBox->isChecked());
    // The background starts white (0xFFFFFF) and the frame black (0).
    EXPECT_EQ(form.BackgroundColorButton->Color(), 0xFFFFFFu);
    EXPECT_EQ(form.FrameColorButton->Color(), 0u);
    EXPECT_TRUE(form.AutoOrientBox->isChecked());
    EXPECT_EQ(form.DestinationBox->count(), 0);
    // Nothing of the design-time colour list survives the show.
    for (const QString& t : f.ColorEntries())
        EXPECT_FALSE(t == "(No Changes)" || t.startsWith("Grayscale (") || t.startsWith("High Color"))
            << t.toStdString();
    // With Resample unticked, every sizing control and both colour buttons start disabled.
    // Flatten, which also enables the background colour, starts unticked.
    for (QWidget* w :
        std::initializer_list<QWidget*> { form.ByPercentRadio, form.BySizeRadio, form.PercentSpin, form.WidthEdit,
            form.HeightEdit, form.ThumbnailBox, form.FrameBox, form.BackgroundColorButton, form.FrameColorButton })
        EXPECT_FALSE(w->isEnabled()) << w->metaObject()->className();
    // By percent at 100 is the preset, so ticking Resample on its own starts from the unchanged
    // size.
    EXPECT_TRUE(form.ByPercentRadio->isChecked());
    EXPECT_EQ(form.PercentSpin->value(), 100);
}

// The size choices come back as they were left, with the controls enabled as if chosen by hand.
TEST(ConvertDialog, SizeChoicesAreRemembered)
{
    ConvertFixture f;
    // The worklist file sits in the fixture's own folder. The destination proposed from it
    // therefore exists, and OkClick passes the folder check without a Browse.
    const QStringList worklist = { QString::fromStdString(f.Dir.File("a.bmp")) };
    {
        TConvertForm& form = f.Open(worklist);
        form.ResampleBox->setChecked(true);
        // A mouse click, not setChecked, so the radio's clicked handling runs as it would for a
        // user.
        QTest::mouseClick(form.BySizeRadio, Qt::LeftButton);
        form.WidthEdit->setText("160");
        form.HeightEdit->setText("120");
        form.ThumbnailBox->setChecked(true);
        form.FrameBox->setChecked(true);
        form.OkClick();
        ASSERT_EQ(f.Started.size(), 1u);
    }
    // This second form starts from the settings the first OkClick wrote.
    TConvertForm& form = f.Open(worklist);
    EXPECT_TRUE(form.ResampleBox->isChecked());
    EXPECT_TRUE(form.BySizeRadio->isChecked());
    EXPECT_EQ(form.WidthEdit->text(), "160");
    EXPECT_EQ(form.HeightEdit->text(), "120");
    EXPECT_TRUE(form.WidthEdit->isEnabled());
    EXPECT_TRUE(form.ThumbnailBox->isChecked() && form.ThumbnailBox->isEnabled());
    EXPECT_TRUE(form.FrameBox->isChecked() && form.FrameBox->isEnabled());
    form.OkClick();
    ASSERT_EQ(f.Started.size(), 2u);
    // The second job is compared with the first rather than with 160 x 120, because the frame
    // lowers each side by one. OkSavesSettingsAndCompletesTheJob shows 160 x 120 becoming 159 x
    // 119.
    EXPECT_EQ(f.Started[1].WidthOrPercent, f.Started[0].WidthOrPercent);
    EXPECT_EQ(f.Started[1].Height, f.Started[0].Height);
    EXPECT_TRUE(f.Started[1].Thumbnail && f.Started[1].Frame);
}

// "Long edge 1600" is one choice and one number; each mode shows the fields it needs, says in one
// line what it does, and reaches the job as chosen.
TEST(ConvertDialog, ResizeModesAreOneChoiceWithTheirSizes)
{
    // One row per entry of ModeList. edge marks the two modes that take a single number in
    // EdgeSpin; the others take a box in BoxWidthSpin and BoxHeightSpin. hint is a part of
    // ResizeHint's text for the sizes set below.
    const struct {
        const char* mode;
        bool edge; // one number, else a box
        TResizeMode want;
        const char* hint;
    } cases[] = {
        { "Long edge", true, TResizeMode::LongEdge, "The longer side becomes 1600 px" },
        { "Short edge", true, TResizeMode::ShortEdge, "The shorter side becomes 1600 px" },
        { "Fit within", false, TResizeMode::Fit, "fits within 800 \u00d7 600" },
        { "Fill", false, TResizeMode::Fill, "Covers 800 \u00d7 600" },
        { "Pad to", false, TResizeMode::Pad, "canvas of the background colour" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // Each mode gets a fresh fixture, so Started holds exactly this mode's job.
        ConvertFixture f;
        TConvertForm& form = f.Open();
        // The default worklist file /x/a.bmp has no existing folder to propose, so Browse points
        // the destination at the fixture's folder and OK can start.
        f.BrowseTo(QString::fromStdString(f.Dir.Path().string()));
        // The mode radio is disabled until Resample is ticked, and ModeList stays disabled until
        // the mode radio itself is chosen.
        EXPECT_FALSE(form.ByModeRadio->isEnabled());
        form.ResampleBox->setChecked(true);
        EXPECT_FALSE(form.ModeList->isEnabled());
        QTest::mouseClick(form.ByModeRadio, Qt::LeftButton);
        // Choosing a mode turns off percent, width and height, and Thumbnail, so a single sizing
        // rule reaches the job.
        EXPECT_FALSE(form.PercentSpin->isEnabled());
        EXPECT_FALSE(form.WidthEdit->isEnabled());
        EXPECT_FALSE(form.ThumbnailBox->isEnabled());
        form.ModeList->setCurrentText(c.mode);
        EXPECT_EQ(form.EdgeSpin->isVisible(), c.edge);
        EXPECT_EQ(form.BoxWidthSpin->isVisible(), !c.edge);
        EXPECT_EQ(form.BoxHeightSpin->isVisible(), !c.edge);
        // "Only shrink" comes ticked and enabled with every mode, which is why each hint first
        // ends with "Never enlarges.".
        EXPECT_TRUE(form.OnlyShrinkBox->isChecked() && form.OnlyShrinkBox->isEnabled());
        // The pad colour is the background colour.
        EXPECT_EQ(form.BackgroundColorButton->isEnabled(), c.want == TResizeMode::Pad);
        // All three spins are set whatever the mode. Hidden spins keep their values, but only the
        // mode's own ones reach the job, as the check on Edge or BoxWidth below shows.
        form.EdgeSpin->setValue(1600);
        form.BoxWidthSpin->setValue(800);
        form.BoxHeightSpin->setValue(600);
        EXPECT_TRUE(form.ResizeHint->text().contains(QString::fromUtf8(c.hint))) << form.ResizeHint->text().toStdString();
        EXPECT_TRUE(form.ResizeHint->text().endsWith("Never enlarges.")) << form.ResizeHint->text().toStdString();
        // Unticking changes the hint's last sentence at once; OnlyShrink in the job then comes out
        // false.
        form.OnlyShrinkBox->setChecked(false);
        EXPECT_TRUE(form.ResizeHint->text().endsWith("May enlarge.")) << form.ResizeHint->text().toStdString();
        form.OkClick();
        ASSERT_EQ(f.Started.size(), 1u);
        const TConversionJob& job = f.Started[0];
        EXPECT_TRUE(job.Resample);
        EXPECT_EQ(job.ResizeMode, c.want);
        // Edge modes carry Edge 1600, box modes BoxWidth 800 and BoxHeight 600. Thumbnail stays
        // false because the mode radio had disabled ThumbnailBox.
        EXPECT_EQ(c.edge ? job.Edge : job.BoxWidth, c.edge ? 1600 : 800);
        if (!c.edge) {
            EXPECT_EQ(job.BoxHeight, 600);
        }
        EXPECT_FALSE(job.OnlyShrink);
        EXPECT_FALSE(job.Thumbnail);
    }
}

// The mode, its sizes and "only shrink" come back on the next open, enabled as if chosen by hand; the
// other ways to size then leave the mode's fields alone.
TEST(ConvertDialog, ResizeModeIsRemembered)
{
    ConvertFixture f;
    const QStringList worklist = { QString::fromStdString(f.Dir.File("a.bmp")) };
    {
        TConvertForm& form = f.Open(worklist);
        form.ResampleBox->setChecked(true);
        QTest::mouseClick(form.ByModeRadio, Qt::LeftButton);
        form.ModeList->setCurrentText("Pad to");
        form.BoxWidthSpin->setValue(400);
        form.BoxHeightSpin->setValue(300);
        form.OnlyShrinkBox->setChecked(false);
        form.OkClick();
        ASSERT_EQ(f.Started.size(), 1u);
    }
    // The sizing choice is stored as the integer SizeBy under Convert, and the mode radio is
    // stored as 2.
    EXPECT_EQ(TSettingsFile(f.Settings).ReadInteger("Convert", "SizeBy", -1), 2);
    TConvertForm& form = f.Open(worklist);
    EXPECT_TRUE(form.ByModeRadio->isChecked());
    EXPECT_EQ(form.ModeList->currentText(), "Pad to");
    // "Pad to" fills with the background colour, so reopening on it enables the colour button as a
    // hand choice would.
    EXPECT_TRUE(form.BackgroundColorButton->isEnabled());
    EXPECT_TRUE(form.ModeList->isEnabled() && form.BoxWidthSpin->isEnabled());
    EXPECT_EQ(form.BoxWidthSpin->value(), 400);
    EXPECT_EQ(form.BoxHeightSpin->value(), 300);
    EXPECT_FALSE(form.OnlyShrinkBox->isChecked());
    // Reopened on the mode radio, percent stays disabled, as if the mode radio had been clicked.
    EXPECT_FALSE(form.PercentSpin->isEnabled());
    form.OkClick();
    ASSERT_EQ(f.Started.size(), 2u);
    EXPECT_EQ(f.Started[1].ResizeMode, TResizeMode::Pad);
    EXPECT_EQ(f.Started[1].BoxWidth, 400);

    // Switching to exact size disables the mode list, its box and "only shrink", and the pad
    // colour. BuildJob then reports the Classic mode even though ModeList still shows "Pad to".
    QTest::mouseClick(form.BySizeRadio, Qt::LeftButton);
    EXPECT_FALSE(form.ModeList->isEnabled() || form.BoxWidthSpin->isEnabled() || form.OnlyShrinkBox->isEnabled());
    EXPECT_FALSE(form.BackgroundColorButton->isEnabled());
    EXPECT_EQ(form.BuildJob().ResizeMode, TResizeMode::Classic);
    // Unticking Resample also disables the mode radio, and the hint says the size is kept.
    form.ResampleBox->setChecked(false);
    EXPECT_FALSE(form.ByModeRadio->isEnabled());
    EXPECT_EQ(form.ResizeHint->text(), "Images keep their size.");
}

TEST(ConvertDialog, EnablingRules)
{
    ConvertFixture f;
    TConvertForm& form = f.Open();
    // Ticking Resample enables both radios and selects by percent, so only PercentSpin takes a
    // number.
    form.ResampleBox->setChecked(true);
    EXPECT_TRUE(form.ByPercentRadio->isEnabled());
    EXPECT_TRUE(form.BySizeRadio->isEnabled());
    EXPECT_TRUE(form.PercentSpin->isEnabled());
    EXPECT_TRUE(form.ByPercentRadio->isChecked());
    EXPECT_FALSE(form.WidthEdit->isEnabled());
    EXPECT_FALSE(form.ThumbnailBox->isEnabled());

    QTest::mouseClick(form.BySizeRadio, Qt::LeftButton);
    EXPECT_FALSE(form.PercentSpin->isEnabled());
    EXPECT_TRUE(form.WidthEdit->isEnabled());
    EXPECT_TRUE(form.HeightEdit->isEnabled());
    EXPECT_TRUE(form.ThumbnailBox->isEnabled());
    EXPECT_FALSE(form.BackgroundColorButton->isEnabled());

    // Thumbnail enables the background colour and the frame box. The frame width waits until the
    // frame box itself is ticked.
    form.ThumbnailBox->setChecked(true);
    EXPECT_TRUE(form.BackgroundColorButton->isEnabled());
    EXPECT_TRUE(form.FrameBox->isEnabled());
    EXPECT_FALSE(form.FrameWidthSpin->isEnabled());
    form.FrameBox->setChecked(true);
    EXPECT_TRUE(form.FrameColorButton->isEnabled());
    EXPECT_TRUE(form.FrameWidthSpin->isEnabled());

    // Unticking Thumbnail unticks the frame as well as disabling it. A frame left ticked behind a
    // disabled box could otherwise still reach the job.
    form.ThumbnailBox->setChecked(false);
    EXPECT_FALSE(form.FrameBox->isChecked());
    EXPECT_FALSE(form.FrameBox->isEnabled());
    EXPECT_FALSE(form.FrameColorButton->isEnabled());
    EXPECT_FALSE(form.FrameWidthSpin->isEnabled());

    form.ThumbnailBox->setChecked(true);
    form.FrameBox->setChecked(true);
    // Going back to percent unticks Thumbnail, which takes the frame with it in the same way.
    QTest::mouseClick(form.ByPercentRadio, Qt::LeftButton);
    EXPECT_FALSE(form.ThumbnailBox->isChecked());
    EXPECT_FALSE(form.ThumbnailBox->isEnabled());
    EXPECT_FALSE(form.WidthEdit->isEnabled());

    // Unticking Resample disables every dependent control and leaves the frame unticked.
    form.ResampleBox->setChecked(false);
    for (QWidget* w : std::initializer_list<QWidget*> {
             form.ByPercentRadio, form.BySizeRadio, form.PercentSpin, form.ThumbnailBox, form.FrameBox, form.BackgroundColorButton })
        EXPECT_FALSE(w->isEnabled());
    EXPECT_FALSE(form.FrameBox->isChecked());
}

TEST(ConvertDialog, DigitsOnlyAndThePrefixFilter)
{
    ConvertFixture f;
    TConvertForm& form = f.Open();
    form.ResampleBox->setChecked(true);
    QTest::mouseClick(form.BySizeRadio, Qt::LeftButton);
    form.WidthEdit->clear();
    // Typed key by key: the letter and the minus sign are refused one keystroke at a time, and
    // "123" remains.
    QTest::keyClicks(form.WidthEdit, "12a3-");
    EXPECT_EQ(form.WidthEdit->text(), "123");

    // The answerer must exist before the keystrokes, because the warning opens during keyClicks.
    // Only "?" is refused, so exactly one box comes up.
    BoxAnswerer boxes(QMessageBox::Ok);
    QTest::keyClicks(form.PrefixEdit, "web?_");
    EXPECT_EQ(form.PrefixEdit->text(), "web_");
    ASSERT_EQ(boxes.Texts.size(), 1);
    EXPECT_EQ(boxes.Texts[0], "A filename cannot contain any of the following characters\n*:/\\\"<>?|");
}

TEST(ConvertDialog, BrowseKeepsTenFoldersNewestFirst)
{
    ConvertFixture f;
    TConvertForm& form = f.Open();
    QString next;
    // The lambda reads next by reference, so each BrowseClick returns whatever folder the loop has
    // just set.
    form.ChooseFolder = [&](QWidget*, const QString&) { return next; };
    for (int i = 1; i <= 10; ++i) {
        next = QString("/folder%1").arg(i);
        form.BrowseClick();
    }
    EXPECT_EQ(form.DestinationBox->count(), 10);
    // After ten browses the newest folder is on top.
    EXPECT_EQ(form.DestinationBox->itemText(0), "/folder10");
    next = "/folder4"; // already listed: selected, not added again
    form.BrowseClick();
    EXPECT_EQ(form.DestinationBox->count(), 10);
    EXPECT_EQ(form.DestinationBox->currentText(), "/folder4");
    next = "/folder11"; // an eleventh: the bottom entry falls out
    form.BrowseClick();
    EXPECT_EQ(form.DestinationBox->count(), 10);
    EXPECT_EQ(form.DestinationBox->itemText(0), "/folder11");
    // /folder1 was the oldest, at the bottom, so it is the one that falls out when /folder11
    // arrives.
    EXPECT_EQ(form.DestinationBox->findText("/folder1"), -1);
    next = ""; // cancelled
    form.BrowseClick();
    EXPECT_EQ(form.DestinationBox->currentText(), "/folder11");
}

TEST(ConvertDialog, SettingsAreRestored)
{
    ConvertFixture f;
    TSettingsFile s(f.Settings);
    // Twelve stored folders, each made on disk, so that only Folder3, replaced below with a
    // missing path, fails the existence check.
    for (int k = 1; k <= 12; ++k) {
        const std::string dir = f.Dir.File("d" + std::to_string(k));
        fs::create_directory(dir);
        s.WriteString("OutPutFolder", "Folder" + std::to_string(k), dir);
    }
    s.WriteString("OutPutFolder", "Folder3", f.Dir.File("gone"));
    // LastUsed names d7, which is also stored as Folder7. It shows on top and selected, and the
    // count of 10 shows that it is not listed twice.
    s.WriteString("OutPutFolder", "LastUsed", f.Dir.File("d7"));
    // Row 14 is the TIFF row, the row the TIFF cases of OkChecksInOrder select.
    s.WriteInteger("Convert", "Format", 14);
    s.WriteInteger("Convert", "OverWrite", 1);
    s.WriteInteger("Convert", "DelFiles", 1); // stored by older versions: the box still starts unticked
    s.WriteInteger("Convert", "ThumbColor", 0x123456);
    s.WriteInteger("Convert", "AutoOrient", 0);
    TConvertForm& form = f.Open();
    EXPECT_EQ(form.DestinationBox->count(), 10); // keys 1..11 read, the missing folder dropped, 12 never read
    EXPECT_EQ(form.DestinationBox->itemText(0).toStdString(), f.Dir.File("d7"));
    EXPECT_EQ(form.DestinationBox->currentIndex(), 0);
    EXPECT_EQ(form.FormatList->currentIndex(), 14);
    // True colour is what row 14 preselects in FormatChangeRebuildsTheColourList.
    EXPECT_EQ(form.ColorList->currentText(), "True Color - 16.7M Colors (24 bit)");
    EXPECT_TRUE(form.OptionsButton->isEnabled());
    EXPECT_TRUE(form.OverwriteBox->isChecked());
    EXPECT_FALSE(form.DeleteOriginalsBox->isChecked());
    EXPECT_EQ(form.BackgroundColorButton->Color(), 0x123456u);
    EXPECT_FALSE(form.AutoOrientBox->isChecked());
}

TEST(ConvertDialog, OkChecksInOrder)
{
    struct Case {
        const char* what;
        std::function<void(ConvertFixture&, TConvertForm&)> setup;
        QMessageBox::StandardButton answer;
        // firstBox holds the text of the first box OkClick raises, in the order the checks run.
        // One wrong input therefore stops at its own message before any later check can ask.
        QString firstBox; // "" when no box
        // starts tells whether the job reaches StartRun and the choices are saved.
        bool starts;
    };
    const QString thumbnail = "You must specify exact size of the thumbnail, please correct and try again!";
    const QString noFolder
        = "The destination folder does not exist! Please select a valid folder to save the new files to.";
    // Ticks Resample, chooses exact size and types both sides as raw text, so the checks see the
    // strings, not numbers.
    auto sizeMode = [](TConvertForm& form, const char* w, const char* h) {
        form.ResampleBox->setChecked(true);
        QTest::mouseClick(form.BySizeRadio, Qt::LeftButton);
        form.WidthEdit->setText(w);
        form.HeightEdit->setText(h);
    };
    const std::vector<Case> cases = {
        { "thumbnail with a 0 side",
            [&](ConvertFixture&, TConvertForm& form) {
                sizeMode(form, "100", "0");
                form.ThumbnailBox->setChecked(true);
            },
            QMessageBox::Ok, thumbnail, false },
        { "frame too wide for the thumbnail",
            [&](ConvertFixture&, TConvertForm& form) {
                sizeMode(form, "8", "6");
                form.ThumbnailBox->setChecked(true);
                form.FrameBox->setChecked(true);
                form.FrameWidthSpin->setValue(3);
            },
            QMessageBox::Ok,
            "A frame 3 pixels wide leaves no room for the picture in a 8 x 6 thumbnail. Please make the frame narrower "
            "or the thumbnail larger.",
            false },
        { "a 3-px frame reaches the job",
            [&](ConvertFixture&, TConvertForm& form) {
                sizeMode(form, "200", "200");
                form.ThumbnailBox->setChecked(true);
                form.FrameBox->setChecked(true);
                form.FrameWidthSpin->setValue(3);
            },
            QMessageBox::Ok, "", true },
        { "both sides 0", [&](ConvertFixture&, TConvertForm& form) { sizeMode(form, "0", "0"); }, QMessageBox::Ok,
            "Both width and height can't be set to 0(zero), to automatic calculate the size using aspect ratio please "
            "set "
            "either height or width to more than >0 and the other size to 0. Please correct and try again!",
            false },
        { "00 and 0 pass the checks", [&](ConvertFixture&, TConvertForm& form) { sizeMode(form, "00", "0"); },
            QMessageBox::Ok, "", true },
        { "no destination",
            [](ConvertFixture& f, TConvertForm& form) {
                // With the list emptied, the destination text no longer names the folder Browse
                // chose.
                form.DestinationBox->clear();
                (void)f;
            },
            QMessageBox::Ok, noFolder, false },
        { "pasted prefix", [](ConvertFixture&, TConvertForm& form) { form.PrefixEdit->setText("a|b"); }, QMessageBox::Ok,
            "A filename cannot contain any of the following characters\n*:/\\\"<>?|", false },
        { "TIFF Huffman, answered No",
            [](ConvertFixture& f, TConvertForm& form) {
                // The TIFF case texts name stored Compress values: 1 as Huffman and 3 as FAX -
                // CCITT4. Both warn that the colours drop to black and white.
                TSettingsFile(f.Settings).WriteString("TIFF", "Compress", "1");
                form.FormatList->setCurrentIndex(14);
            },
            QMessageBox::No,
            "You have selected TIFF saved with Huffman compression. All images will be converted to 2 colors (Black & "
            "white) as this is the max colors that can be used with Huffman compression, do you want to continue?",
            false },
        { "TIFF CCITT4, answered Yes",
            [](ConvertFixture& f, TConvertForm& form) {
                TSettingsFile(f.Settings).WriteString("TIFF", "Compress", "3");
                form.FormatList->setCurrentIndex(14);
            },
            QMessageBox::Yes,
            "You have selected TIFF saved as FAX - CCITT4. All images will be converted to 2 colors (Black & white) as "
            "this is the max colors that can be used with FAX - CCITT4 compression, do you want to continue?",
            true },
        { "TIFF fax with black and white: no question",
            [](ConvertFixture& f, TConvertForm& form) {
                TSettingsFile(f.Settings).WriteString("TIFF", "Compress", "2");
                form.FormatList->setCurrentIndex(14);
                // With black and white already chosen (entry 0 of the TIFF list), nothing would be
                // lost, so no question is asked.
                form.ColorList->setCurrentIndex(0);
            },
            QMessageBox::No, "", true },
        { "BMP RLE with 256 colours asks",
            [](ConvertFixture& f, TConvertForm& form) {
                TSettingsFile(f.Settings).WriteString("BMP", "Encode", "1");
                // Row 20 is the BMP row. RLE asks only when the chosen colours need it: 256
                // colours asks, grayscale does not.
                form.FormatList->setCurrentIndex(20);
                form.ColorList->setCurrentText("256 Colors (8 bit)");
            },
            QMessageBox::No,
            "You have selected BMP saved with RLE compression. All images will be converted to 256 colors as this is "
            "the "
            "max colors that can be used with RLE compression, do you want to continue?",
            false },
        { "BMP RLE with gray does not ask",
            [](ConvertFixture& f, TConvertForm& form) {
                TSettingsFile(f.Settings).WriteString("BMP", "Encode", "1");
                form.FormatList->setCurrentIndex(20);
                form.ColorList->setCurrentText("Grayscale");
            },
            QMessageBox::No, "", true },
        { "DIB RLE asks with its own section",
            [](ConvertFixture& f, TConvertForm& form) {
                TSettingsFile(f.Settings).WriteString("DIB", "Encode", "1");
                // Row 21 reads its RLE choice from its own DIB section, not from BMP.
                form.FormatList->setCurrentIndex(21);
            },
            QMessageBox::No,
            "You have selected DIB saved with RLE compression. All images will be converted to 256 colors as this is "
            "the "
            "max colors that can be used with RLE compression, do you want to continue?",
            false },
    };
    for (const Case& c : cases) {
        ConvertFixture f;
        TConvertForm& form = f.Open();
        // Every case starts with an existing destination, so only its own setup can stop the OK.
        f.BrowseTo(QString::fromStdString(f.Dir.Path().string()));
        c.setup(f, form);
        // The answerer is made after setup, so only boxes from OkClick are recorded, and value(0)
        // is the message of the first check that failed.
        BoxAnswerer boxes(c.answer);
        form.OkClick();
        // Pending timer ticks run here, so any box left over is answered before the checks.
        QApplication::processEvents();
        EXPECT_EQ(boxes.Texts.value(0), c.firstBox) << c.what;
        EXPECT_EQ(f.Started.size(), c.starts ? 1u : 0u) << c.what;
        // Settings are written only when the job starts. A refused OK leaves Convert/Format
        // unwritten even when the setup itself wrote a TIFF, BMP or DIB key into the file.
        EXPECT_EQ(fs::exists(f.Settings) && TSettingsFile(f.Settings).ValueExists("Convert", "Format"), c.starts)
            << c.what;
        if (c.starts && f.Started[0].Frame) {
            // The frame width reaches the job as set, unlike width and height, which the frame
            // lowers by one.
            EXPECT_EQ(f.Started[0].FrameWidth, 3) << c.what;
        }
    }
}

TEST(ConvertDialog, OkSavesSettingsAndCompletesTheJob)
{
    ConvertFixture f;
    TSettingsFile s(f.Settings);
    // The six old folders do not exist on disk, so the dialog drops them on opening, as in
    // SettingsAreRestored.
    for (int k = 1; k <= 6; ++k)
        s.WriteString("OutPutFolder", "Folder" + std::to_string(k), "/old" + std::to_string(k));
    TConvertForm& form = f.Open();
    QStringList folders;
    for (const char* n : { "o1", "o2", "o3" }) {
        const std::string d = f.Dir.File(n);
        fs::create_directory(d);
        folders.push_back(QString::fromStdString(d));
    }
    // Each browse puts its folder on top, giving the list o3, o2, o1.
    for (const QString& folder : folders)
        f.BrowseTo(folder); // o3 on top, selected
    // Row 12 is PNG, as the CancelStopsAtOnce job notes.
    form.FormatList->setCurrentIndex(12);
    form.ColorList->setCurrentText("Grayscale");
    form.ResampleBox->setChecked(true);
    QTest::mouseClick(form.BySizeRadio, Qt::LeftButton);
    form.WidthEdit->setText("160");
    form.HeightEdit->setText("120");
    form.ThumbnailBox->setChecked(true);
    form.FrameBox->setChecked(true);
    form.PrefixEdit->setText("t_");
    form.DeleteOriginalsBox->setChecked(true);
    form.AutoOrientBox->setChecked(false);
    // Yes answers the question that Delete originals raises; no other box is expected here.
    BoxAnswerer boxes(QMessageBox::Yes);
    form.OkClick();
    EXPECT_EQ(boxes.Texts,
        QStringList { "1 original file will be moved to the Trash once its new file is written.\n\n"
                      "Do you want to continue?" });
    ASSERT_EQ(f.Started.size(), 1u);
    const TConversionJob& job = f.Started[0];
    EXPECT_EQ(job.DeleteMode, TDeleteMode::Trash);
    EXPECT_EQ(job.FormatIndex, 12);
    EXPECT_EQ(job.ColorMode, TColorMode::Gray);
    EXPECT_TRUE(job.Resample);
    EXPECT_FALSE(job.SizeByPercent);
    EXPECT_EQ(job.WidthOrPercent, 159); // lowered by one for the frame
    EXPECT_EQ(job.Height, 119);
    EXPECT_TRUE(job.Thumbnail && job.Frame && job.DeleteOriginals);
    EXPECT_FALSE(job.AutoOrient);
    EXPECT_EQ(job.NamePrefix, "t_");
    // The stored folder has no trailing slash, but the job's folder gets one.
    EXPECT_EQ(job.OutputFolder, folders[2].toStdString() + "/");
    TSettingsFile after(f.Settings);
    // Only the dialog's three entries are written, to Folder1..Folder3. Folder4..Folder6 keep the
    // values the fixture stored first.
    EXPECT_EQ(after.ReadString("OutPutFolder", "Folder1", ""), folders[2].toStdString());
    EXPECT_EQ(after.ReadString("OutPutFolder", "Folder3", ""), folders[0].toStdString());
    EXPECT_EQ(after.ReadString("OutPutFolder", "Folder4", ""), "/old4"); // longer old lists keep their tail
    EXPECT_EQ(after.ReadString("OutPutFolder", "LastUsed", ""), folders[2].toStdString());
    EXPECT_EQ(after.ReadInteger("Convert", "Format", -1), 12);
    EXPECT_EQ(after.ReadInteger("Convert", "Color", -1), 3);
    // DelFiles is still written as 1, although the next open starts with the box unticked (see
    // SettingsAreRestored).
    EXPECT_EQ(after.ReadInteger("Convert", "DelFiles", -1), 1);
    EXPECT_EQ(after.ReadInteger("Convert", "AutoOrient", -1), 0);
}

// A phone picture stored sideways (EXIF orientation 6) shows upright in the thumbnail grid.
TEST(ThumbGrid, ThumbnailsAreUpright)
{
    test::TempDir dir;
    const std::string path = dir.File("phone.jpg");
    // A 60 x 20 picture, wider than tall, with orientation 6 in its EXIF data.
    test::WriteOrientedJpeg(path, 60, 20, 6);
    const QImage thumb = LoadThumbnail(QString::fromStdString(path), 96);
    ASSERT_FALSE(thumb.isNull());
    // Taller than wide means the thumbnail was rotated by the orientation, not drawn from the
    // stored pixels as they lie.
    EXPECT_GT(thumb.height(), thumb.width());
}

TEST(ConvertDialog, FlattenAndSrgbAreRememberedAndReachTheJob)
{
    // Once with nothing stored and once with both keys stored as 1, so each case flips the
    // opposite way.
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored);
        ConvertFixture f;
        if (stored) {
            TSettingsFile(f.Settings).WriteInteger("Convert", "Flatten", 1);
            TSettingsFile(f.Settings).WriteInteger("Convert", "ToSrgb", 1);
        }
        TConvertForm& form = f.Open();
        // The default worklist proposes no existing folder, so Browse points the destination at
        // the fixture's folder.
        form.ChooseFolder = [&](QWidget*, const QString&) { return QString::fromStdString(f.Dir.Path().string()); };
        form.BrowseClick();
        EXPECT_EQ(form.FlattenBox->isChecked(), stored);
        EXPECT_EQ(form.ToSrgbBox->isChecked(), stored);
        // sRGB alone does not touch the background colour's enabling; only Flatten does.
        form.ToSrgbBox->setChecked(!stored);
        // The background colour is the flattening colour, also without a thumbnail.
        EXPECT_EQ(form.BackgroundColorButton->isEnabled(), stored);
        form.FlattenBox->setChecked(!stored);
        EXPECT_EQ(form.BackgroundColorButton->isEnabled(), !stored);
        form.OkClick();
        ASSERT_EQ(f.Started.size(), 1u);
        EXPECT_EQ(f.Started[0].FlattenTransparency, !stored);
        EXPECT_EQ(f.Started[0].ToSrgb, !stored);
        // Both are written back as 0 or 1 under Convert when the job starts.
        EXPECT_EQ(TSettingsFile(f.Settings).ReadInteger("Convert", "ToSrgb", -1), stored ? 0 : 1);
        EXPECT_EQ(TSettingsFile(f.Settings).ReadInteger("Convert", "Flatten", -1), stored ? 0 : 1);
    }
}

// The metadata choice opens as stored (an unknown stored name opens on "Keep all"), reaches the job
// and is stored under the names pixmill-batch --strip takes.
TEST(ConvertDialog, MetadataChoiceIsRememberedAndReachesTheJob)
{
    const struct {
        const char* stored;
        const char* shown;
        const char* chosen;
        TMetadataPolicy want;
    } cases[] = {
        { nullptr, "Keep all", "Strip location (GPS)", TMetadataPolicy::StripLocation },
        { "keep-rights", "Keep only copyright and capture time", "Strip all", TMetadataPolicy::StripAll },
        { "bogus", "Keep all", "Keep all", TMetadataPolicy::KeepAll },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen);
        ConvertFixture f;
        if (c.stored)
            TSettingsFile(f.Settings).WriteString("Convert", "Metadata", c.stored);
        TConvertForm& form = f.Open();
        form.ChooseFolder = [&](QWidget*, const QString&) { return QString::fromStdString(f.Dir.Path().string()); };
        form.BrowseClick();
        EXPECT_EQ(form.MetadataList->currentText().toStdString(), c.shown);
        form.MetadataList->setCurrentText(c.chosen);
        form.OkClick();
        ASSERT_EQ(f.Started.size(), 1u);
        EXPECT_EQ(f.Started[0].Metadata, c.want);
        // The stored string is whatever MetadataPolicyName gives for the chosen policy.
        EXPECT_EQ(TSettingsFile(f.Settings).ReadString("Convert", "Metadata", ""), MetadataPolicyName(c.want));
    }
}

// A recipe saved from the dialog sets every control back as it was in a dialog opened afresh; the
// mark shows while the choices differ from the recipe chosen.
TEST(ConvertDialog, RecipeSetsEveryControlBack)
{
    const struct {
        const char* name;
        std::function<void(TConvertForm&)> set;
    } cases[] = {
        { "png percent beside",
            [](TConvertForm& form) {
                form.FormatList->setCurrentText("Portable Network Graphics (PNG)");
                form.ColorList->setCurrentText("Grayscale (8 bit)");
                form.ResampleBox->setChecked(true);
                form.PercentSpin->setValue(50);
                form.FlattenBox->setChecked(true);
                form.MetadataList->setCurrentText("Strip all");
                form.DestinationRuleList->setCurrentIndex(1);
                form.TemplateEdit->setText("{name}_{counter:1:3}");
                form.KeepTimesBox->setChecked(true);
            } },
        { "jpeg framed thumbnail in a subfolder",
            [](TConvertForm& form) {
                form.FormatList->setCurrentText("JPEG - JFIF Compliant (JPG)");
                form.ResampleBox->setChecked(true);
                QTest::mouseClick(form.BySizeRadio, Qt::LeftButton);
                form.WidthEdit->setText("320");
                form.HeightEdit->setText("200");
                form.ThumbnailBox->setChecked(true);
                form.FrameBox->setChecked(true);
                form.FrameWidthSpin->setValue(3);
                form.FrameColorButton->SetColor(0x123456);
                form.ToSrgbBox->setChecked(true);
                form.DestinationRuleList->setCurrentIndex(2);
                form.SubfolderEdit->setText("small");
                form.PrefixEdit->setText("t_");
                form.OverwriteBox->setChecked(true);
            } },
        { "long edge into a tree",
            [](TConvertForm& form) {
                form.ResampleBox->setChecked(true);
                QTest::mouseClick(form.ByModeRadio, Qt::LeftButton);
                form.ModeList->setCurrentText("Pad to");
                form.BoxWidthSpin->setValue(640);
                form.BoxHeightSpin->setValue(480);
                form.OnlyShrinkBox->setChecked(false);
                form.BackgroundColorButton->SetColor(0x00FF00);
                form.AutoOrientBox->setChecked(false);
                form.MetadataList->setCurrentText("Strip location (GPS)");
                form.DestinationRuleList->setCurrentIndex(3);
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConvertFixture saved;
        TConvertForm& form = saved.Open();
        // An existing destination lets the recipe be saved and applied without the folder check
        // getting in the way.
        saved.BrowseTo(QString::fromStdString(saved.Dir.Path().string()));
        c.set(form);
        // The recipe text is taken before saving, as the reference that the fresh dialog must
        // reproduce exactly.
        const std::string state = RecipeText(form.CurrentRecipe());
        // The name prompt is replaced, so Save stores the recipe under this case's name without a
        // dialog.
        form.Recipes->AskName = [&](QWidget*, const QString&) { return QString(c.name); };
        form.Recipes->SaveButton->click();
        EXPECT_EQ(form.Recipes->Chosen(), c.name);
        // Right after saving, the choices equal the recipe, so the changed mark is hidden.
        EXPECT_FALSE(form.Recipes->Changed->isVisible());

        // A new fixture with its own folder and settings file. Finding the recipe there shows that
        // recipes are not kept in the fixture's settings file.
        ConvertFixture fresh;
        TConvertForm& again = fresh.Open();
        // The fresh dialog first differs from the saved state, so the equality below comes from
        // applying the recipe.
        EXPECT_NE(RecipeText(again.CurrentRecipe()), state);
        const int at = again.Recipes->List->findText(c.name);
        // Index 0 is taken by another entry, so a saved recipe is found at 1 or later.
        ASSERT_GT(at, 0);
        again.Recipes->List->setCurrentIndex(at);
        // setCurrentIndex does not emit activated, which Qt sends only on a user's choice, so the
        // signal is emitted by hand to apply the recipe.
        emit again.Recipes->List->activated(at);
        EXPECT_EQ(RecipeText(again.CurrentRecipe()), state);
        EXPECT_FALSE(again.Recipes->Changed->isVisible());
        // One toggle away from the recipe shows the mark, and toggling back hides it again, so the
        // mark compares choices rather than counting edits.
        again.AutoOrientBox->toggle();
        EXPECT_TRUE(again.Recipes->Changed->isVisible());
        again.AutoOrientBox->toggle();
        EXPECT_FALSE(again.Recipes->Changed->isVisible());
        std::string error;
        // The recipe store outlives the fixtures, so each case removes its recipe before the next
        // one saves.
        EXPECT_TRUE(DeleteRecipe(c.name, error)) << error;
    }
}

// The same worklist and choices give the same files, byte for byte and under the same names, from
// the dialog, from pixmill-batch --recipe with the recipe saved there, and from the command "Copy as
// command" puts on the clipboard.
TEST(ConvertDialog, ARecipeRunsTheSameFromTheDialogAndTheCommandLine)
{
    ConvertFixture f;
    // The space in "my photos" and the apostrophe in "it's.bmp" check the quoting of both command
    // lines.
    const std::string src = f.Dir.File("my photos");
    fs::create_directories(src);
    QStringList worklist;
    std::string files;
    for (const char* name : { "a.bmp", "b.bmp", "it's.bmp" }) {
        WriteBmp(src + "/" + name, 64, 40);
        worklist.push_back(QString::fromStdString(src + "/" + name));
        // The same paths are quoted for the pixmill-batch call below.
        files += " " + test::Quote(src + "/" + name);
    }
    TConvertForm& form = f.Open(worklist);
    form.FormatList->setCurrentText("Portable Network Graphics (PNG)");
    form.ResampleBox->setChecked(true);
    QTest::mouseClick(form.ByModeRadio, Qt::LeftButton);
    // Long edge 32 on 64 x 40 pictures gives 32 x 20, since 40 x 32 / 64 = 20. These are the sizes
    // the name preview and the file names show.
    form.EdgeSpin->setValue(32);
    // Rule 2 with SubfolderEdit set to "out" writes into src/out, which outputs() reads.
    form.DestinationRuleList->setCurrentIndex(2);
    form.SubfolderEdit->setText("out");
    // {counter:1:3} numbers the worklist from 1 in three digits, giving 001, 002, 003.
    form.TemplateEdit->setText("{name}_{counter:1:3}_{width}x{height}");
    EXPECT_EQ(form.NamePreview->text().toStdString(), "a_001_32x20.png, b_002_32x20.png, it's_003_32x20.png");
    form.Recipes->AskName = [](QWidget*, const QString&) { return QString("same everywhere"); };
    form.Recipes->SaveButton->click();
    // The command is read from the clipboard before OkClick, which only records the job here.
    form.CopyCommandClick();
    const std::string copied = QGuiApplication::clipboard()->text().toStdString();
    form.OkClick();
    ASSERT_EQ(f.Started.size(), 1u);

    // Reads every file of the out folder into a map from name to bytes, then deletes the folder,
    // so the next run writes into an empty one.
    auto outputs = [&] {
        std::map<std::string, std::vector<uint8_t>> out;
        for (const auto& e : fs::directory_iterator(src + "/out"))
            out[e.path().filename().string()] = test::ReadFileBytes(e.path().string());
        fs::remove_all(src + "/out");
        return out;
    };
    // The recorded job runs directly on the engine, one Tick at a time until Tick returns false,
    // without a run window.
    TConversionRun run(f.Started[0], { worklist[0].toStdString(), worklist[1].toStdString(), worklist[2].toStdString() });
    while (run.Tick()) {
    }
    const auto fromDialog = outputs();
    EXPECT_EQ(fromDialog.size(), 3u);
    EXPECT_TRUE(fromDialog.count("it's_003_32x20.png"));

    std::string output;
    // The recipe name is single-quoted because it contains spaces. stderr is merged into output,
    // so a failure shows its messages.
    ASSERT_EQ(test::Run(std::string(PIXMILL_BIN_DIR) + "/pixmill-batch --recipe 'same everywhere'" + files + " 2>&1", &output), 0)
        << output;
    EXPECT_TRUE(outputs() == fromDialog) << output;
    // stdin is closed off, so the copied command cannot wait for input.
    ASSERT_EQ(test::Run(copied + " </dev/null 2>&1", &output), 0) << copied << "\n" << output;
    EXPECT_TRUE(outputs() == fromDialog) << copied << "\n" << output;
    std::string error;
    EXPECT_TRUE(DeleteRecipe("same everywhere", error)) << error;
}

// WebP, AVIF, JPEG XL and HEIC follow the classic 24 rows, whose indices stay; without an HEVC encoder
// the HEIC row is left out, and a stored HEIC choice opens on the default row instead of another one.
TEST(ConvertDialog, NewFormatsFollowTheClassicRows)
{
    struct Reset {
        // The destructor clears the HEIC encoder override even when an ASSERT leaves the test
        // early, so later tests see the real encoder check.
        ~Reset() { OverrideHeicEncoderForTests(std::nullopt); }
    } reset;
    for (const bool encoder : { false, true }) {
        SCOPED_TRACE(encoder);
        OverrideHeicEncoderForTests(encoder);
        // 23 is the last classic row, 26 the JPEG XL row and 27 the HEIC row.
        for (const int stored : { 23, 26, 27 }) {
            ConvertFixture f;
            TSettingsFile(f.Settings).WriteInteger("Convert", "Format", stored);
            TConvertForm& form = f.Open();
            ASSERT_EQ(form.FormatList->count(), encoder ? 28 : 27);
            EXPECT_EQ(form.FormatList->itemText(23), "Windows RLE (RLE)");
            EXPECT_EQ(form.FormatList->itemText(24), "WebP (WEBP)");
            EXPECT_EQ(form.FormatList->itemText(26), "JPEG XL (JXL)");
            // Without an encoder, row 27 does not exist, so a stored 27 opens on row 0 rather than
            // on whatever row came next.
            const int shown = stored == 27 && !encoder ? 0 : stored;
            EXPECT_EQ(form.FormatList->currentIndex(), shown) << stored;
            if (encoder && stored == 27) {
                EXPECT_EQ(form.FormatList->currentText(), "High Efficiency Image File (HEIC)");
                EXPECT_TRUE(form.OptionsButton->isEnabled());
                EXPECT_EQ(f.ColorEntries(), (QStringList { "Grayscale", "True Color - 16.7M Colors (24 bit)" }));
            }
        }
    }
}

// "Options..." of a new row opens its dialog in the built library.
TEST(ConvertDialog, OptionsOfTheNewFormatsComeFromTheLibrary)
{
    ConvertFixture f;
    // The options dialogs in the library find the settings through PIXMILL_SETTINGS. The last
    // check reads PreviewFile from that same file.
    setenv("PIXMILL_SETTINGS", f.Settings.c_str(), 1);
    OverrideHeicEncoderForTests(true);
    TConvertForm& form = f.Open({ "/pictures/first.png" });
    // Points Options... at the library built next to the tests.
    SetOptionsLibraryPath(QString::fromStdString(std::string(PIXMILL_BIN_DIR) + "/libmain.so"));
    const std::pair<int, const char*> rows[] = {
        { 24, "WebP Save Options" },
        { 25, "AVIF Save Options" },
        { 26, "JPEG XL Save Options" },
        { 27, "HEIC Save Options" },
    };
    for (const auto& [index, caption] : rows) {
        form.FormatList->setCurrentIndex(index);
        QString title;
        // A separate closer for each row rejects the first modal window other than the form, and
        // records its title.
        QTimer closer;
        closer.setInterval(5);
        QObject::connect(&closer, &QTimer::timeout, [&] {
            if (QWidget* w = QApplication::activeModalWidget(); w && w != &form) {
                title = w->windowTitle();
                static_cast<QDialog*>(w)->reject();
            }
        });
        closer.start();
        // Returns once the closer has rejected the options dialog.
        form.OptionsClick();
        EXPECT_EQ(title, caption) << index;
    }
    // The overrides and the variable are put back, because every test in the run shares this one
    // process.
    OverrideHeicEncoderForTests(std::nullopt);
    SetOptionsLibraryPath(QString());
    unsetenv("PIXMILL_SETTINGS");
    // The compression preview opens with the first worklist file for these as for JPEG.
    EXPECT_EQ(TSettingsFile(f.Settings).ReadString("Dialog", "PreviewFile", ""), "/pictures/first.png");
}

// The Convert dialog and its run window make WebP, AVIF and JPEG XL files of camera JPEG, transparent
// PNG and phone HEIC alike; what the WebP options dialog stored is what the next run writes.
TEST(ConvertDialog, MixedPhotosRunToTheNewerFormats)
{
    // The photos are built and checked with these outside tools; the test does not run without
    // them.
    REQUIRE_PEERS("convert", "exiftool", "heif-enc", "dwebp", "avifdec", "djxl");
    if (!test::MissingNewerCodec().empty())
        GTEST_SKIP() << "the " << test::MissingNewerCodec() << " codec has not landed";
    test::TempDir dir;
    const test::TMixedPhotos photos = test::MakeMixedPhotos(dir.Path().string());
    ASSERT_EQ(photos.Error, "");
    const std::string settings = dir.File("settings.ini");
    // Set before the forms are built, so the WebP options dialog and the run read and write this
    // one settings file.
    setenv("PIXMILL_SETTINGS", settings.c_str(), 1);
    SetOptionsLibraryPath(QString::fromStdString(std::string(PIXMILL_BIN_DIR) + "/libmain.so"));
    const QStringList worklist = { QString::fromStdString(photos.Jpeg), QString::fromStdString(photos.Png),
        QString::fromStdString(photos.Heic) };
    const std::pair<int, const char*> rows[] = { { 24, "webp" }, { 25, "avif" }, { 26, "jxl" } };
    for (const auto& [index, extension] : rows) {
        SCOPED_TRACE(extension);
        const std::string out = dir.File(std::string("out-") + extension);
        fs::create_directory(out);
        // A fresh form per row, destroyed at the end of the loop body.
        TConvertForm form(worklist, settings);
        form.show();
        form.FormatList->setCurrentIndex(index);
        if (index == 24) {
            // "Options...": tick Lossless and confirm.
            QTimer options;
            options.setInterval(5);
            QObject::connect(&options, &QTimer::timeout, [&] {
                QWidget* w = QApplication::activeModalWidget();
                if (!w || w == &form)
                    return;
                for (QCheckBox* box : w->findChildren<QCheckBox*>())
                    if (box->text() == "Lossless")
                        box->setChecked(true);
                for (QPushButton* b : w->findChildren<QPushButton*>())
                    if (b->text() == "OK")
                        b->click();
            });
            options.start();
            form.OptionsClick();
            // The Lossless choice is stored under the WEBP section as "1", and the run below reads
            // it.
            EXPECT_EQ(TSettingsFile(settings).ReadString("WEBP", "Lossless", ""), "1");
        }
        form.DestinationBox->setEditText(QString::fromStdString(out));
        // StartRun is not replaced on this form, so OkClick opens a real run window. The answerer
        // says Yes to any question, then closes the window once its report is up, recording the
        // summary.
        BoxAnswerer boxes(QMessageBox::Yes);
        form.OkClick();
        ASSERT_EQ(boxes.Reports.size(), 1u);
        for (const std::string& source : { photos.Jpeg, photos.Png, photos.Heic }) {
            const std::string target = out + "/" + fs::path(source).stem().string() + "." + extension;
            // The last argument tells the check whether WebP was written lossless.
            EXPECT_EQ(test::CheckConvertedPhoto(photos, source, target, index == 24), "") << target;
        }
    }
    SetOptionsLibraryPath(QString());
    unsetenv("PIXMILL_SETTINGS");
}

TEST(ConvertDialog, MissingOptionsLibraryIsReported)
{
    ConvertFixture f;
    TConvertForm& form = f.Open({ "/pictures/first.png", "/pictures/second.png" });
    // Names a library file that is never created in the fixture's folder.
    SetOptionsLibraryPath(QString::fromStdString(f.Dir.File("libmain.so")));
    BoxAnswerer boxes(QMessageBox::Ok);
    // Row 3 has Options... enabled, per FormatChangeRebuildsTheColourList.
    form.FormatList->setCurrentIndex(3);
    form.OptionsClick();
    ASSERT_EQ(boxes.Texts.size(), 1);
    EXPECT_EQ(boxes.Texts[0], "Module load fail, please reinstall application");
    SetOptionsLibraryPath(QString());
    // The compression preview is told which file to open.
    EXPECT_EQ(TSettingsFile(f.Settings).ReadString("Dialog", "PreviewFile", ""), "/pictures/first.png");
}

TEST(ConvertDialog, DestinationIsTypedProposedAndBrowsedFrom)
{
    ConvertFixture f;
    const std::string pictures = f.Dir.File("pictures"), typed = f.Dir.File("typed");
    fs::create_directory(pictures);
    fs::create_directory(typed);
    WriteBmp(pictures + "/a.bmp");
    // A first run proposes the folder of the first file.
    TConvertForm& form = f.Open({ QString::fromStdString(pictures + "/a.bmp") });
    // The proposed destination is the folder of the first worklist file, without a trailing slash.
    EXPECT_EQ(form.DestinationBox->currentText().toStdString(), pictures);
    f.BrowseTo(QString()); // cancelled
    // The chooser opens at the proposed destination.
    EXPECT_EQ(f.ChooserStarts, QStringList { QString::fromStdString(pictures) });

    // A typed (or pasted) path is checked at OK and then kept like a browsed one. One that does not
    // exist is offered to be made: No keeps the dialog, Yes makes it and runs; a path through a file
    // cannot be made and says why.
    const std::string nowhere = f.Dir.File("nowhere/deeper");
    // nowhere/deeper has a missing parent as well. A path below a.bmp cannot exist because a.bmp
    // is a file, so Yes is followed by a second box.
    const struct {
        std::string typed;
        QMessageBox::StandardButton answer;
        QString box;
        bool made;
    } typedCases[] = {
        { nowhere, QMessageBox::No, QString::fromStdString("The folder " + nowhere + " does not exist. Create it?"),
            false },
        { pictures + "/a.bmp/x", QMessageBox::Yes, "", false },
    };
    for (const auto& c : typedCases) {
        form.DestinationBox->lineEdit()->clear();
        QTest::keyClicks(form.DestinationBox->lineEdit(), QString::fromStdString(c.typed));
        BoxAnswerer boxes(c.answer);
        form.OkClick();
        QApplication::processEvents();
        if (!c.box.isEmpty()) {
            EXPECT_EQ(boxes.Texts.value(0), c.box);
        } else {
            // value(1) because the first box was the question to create the folder.
            EXPECT_TRUE(boxes.Texts.value(1).startsWith("Cannot create the folder "))
                << boxes.Texts.join("|").toStdString();
        }
        EXPECT_EQ(fs::is_directory(c.typed), c.made);
        // Neither typed path starts a job: one is refused by No, the other cannot be made.
        EXPECT_TRUE(f.Started.empty());
    }
    form.DestinationBox->lineEdit()->clear();
    QTest::keyClicks(form.DestinationBox->lineEdit(), QString::fromStdString(typed + "/"));
    f.BrowseTo(QString());
    // Typed with a trailing slash, yet the chooser opens at the path without it.
    EXPECT_EQ(f.ChooserStarts.value(1).toStdString(), typed); // "Browse..." opens at the destination
    form.OkClick();
    ASSERT_EQ(f.Started.size(), 1u);
    // One slash at the end of the job's folder, not two.
    EXPECT_EQ(f.Started[0].OutputFolder, typed + "/");
    TSettingsFile after(f.Settings);
    // The typed folder is stored like a browsed one, on top and as LastUsed.
    EXPECT_EQ(after.ReadString("OutPutFolder", "Folder1", ""), typed);
    EXPECT_EQ(after.ReadString("OutPutFolder", "LastUsed", ""), typed);

    // Yes makes the folder, with its parents, and the run starts.
    ConvertFixture again;
    TConvertForm& second = again.Open({ QString::fromStdString(pictures + "/a.bmp") });
    second.DestinationBox->lineEdit()->clear();
    QTest::keyClicks(second.DestinationBox->lineEdit(), QString::fromStdString(nowhere));
    BoxAnswerer yes(QMessageBox::Yes);
    second.OkClick();
    EXPECT_TRUE(fs::is_directory(nowhere));
    ASSERT_EQ(again.Started.size(), 1u);
    EXPECT_EQ(again.Started[0].OutputFolder, nowhere + "/");
}

TEST(ConvertDialog, ReplacingTheOriginalsIsNamedBeforeAnythingIsWritten)
{
    const QString intro = "The new files go to the folder of the originals under the same names: the original file "
                          "a.bmp will be replaced by the converted files themselves.";
    struct {
        const char* what;
        bool overwrite;
        QMessageBox::StandardButton answer;
        QString question;
        bool starts;
        // The answer to the question that the dialog hands to the run. Empty when no answer is
        // passed, for example when Overwrite is on.
        std::optional<bool> preset; // the run's overwrite answer given in advance
    } cases[] = {
        { "overwrite off, yes", false, QMessageBox::Yes,
            intro
                + "\n\nAnswering YES will overwrite the originals and all other files that already exist in this "
                  "folder. Answering NO keeps them and saves the new files under a \"~N\" name, such as a~1.bmp.",
            true, true },
        { "overwrite off, no: ~N names", false, QMessageBox::No, QString(), true, false },
        { "overwrite off, cancel", false, QMessageBox::Cancel, QString(), false, {} },
        { "overwrite on, yes", true, QMessageBox::Yes, intro + "\n\nDo you want to replace the originals?", true, {} },
        { "overwrite on, no", true, QMessageBox::No, QString(), false, {} },
    };
    for (const auto& c : cases) {
        ConvertFixture f;
        const QString source = QString::fromStdString(f.Dir.File("a.bmp"));
        WriteBmp(source.toStdString());
        TConvertForm& form = f.Open({ source });
        // Without Browse, the destination is the source's folder and BMP keeps the name, so a.bmp
        // would be written over itself.
        form.FormatList->setCurrentIndex(20); // BMP, into the source's own folder, no prefix
        form.OverwriteBox->setChecked(c.overwrite);
        BoxAnswerer boxes(c.answer);
        form.OkClick();
        QApplication::processEvents();
        // Exactly one box in every case: the question about the originals.
        ASSERT_EQ(boxes.Texts.size(), 1) << c.what;
        if (!c.question.isEmpty()) {
            EXPECT_EQ(boxes.Texts[0], c.question) << c.what;
        }
        ASSERT_EQ(f.Started.size(), c.starts ? 1u : 0u) << c.what;
        if (c.starts) {
            // With Overwrite off, Yes passes true and No passes false, which gives the "~N" names.
            // With Overwrite on, a Yes passes nothing.
            EXPECT_EQ(f.Started[0].OverwriteAnswer, c.preset) << c.what;
        }
    }
    // With a prefix the originals are safe: no question.
    ConvertFixture f;
    const QString source = QString::fromStdString(f.Dir.File("a.bmp"));
    WriteBmp(source.toStdString());
    TConvertForm& form = f.Open({ source });
    form.FormatList->setCurrentIndex(20);
    // The prefix changes the new name to new_a.bmp, so the original is not written over and no box
    // is raised.
    form.PrefixEdit->setText("new_");
    BoxAnswerer boxes(QMessageBox::No);
    form.OkClick();
    EXPECT_TRUE(boxes.Texts.isEmpty());
    EXPECT_EQ(f.Started.size(), 1u);
}

TEST(ConvertDialog, DeletingOriginalsAsksNamingTheCount)
{
    ConvertFixture f;
    const std::string out = f.Dir.File("out");
    fs::create_directory(out);
    TConvertForm& form = f.Open({ "/x/a.bmp", "/x/b.bmp", "/x/c.bmp" });
    f.BrowseTo(QString::fromStdString(out));
    form.DeleteOriginalsBox->setChecked(true);
    // No stops the OK, so neither the job nor the settings file appears.
    BoxAnswerer boxes(QMessageBox::No);
    form.OkClick();
    QApplication::processEvents();
    // Three files give the plural wording, unlike the single-file text in
    // OkSavesSettingsAndCompletesTheJob.
    EXPECT_EQ(boxes.Texts,
        QStringList { "3 original files will be moved to the Trash once their new files are "
                      "written.\n\nDo you want to continue?" });
    EXPECT_TRUE(f.Started.empty());
    EXPECT_FALSE(fs::exists(f.Settings)); // nothing saved either
}

// Runs a run window to its end report; the window stays open until its "Close" is pressed.
static void RunToReport(TProgressForm& run)
{
    // The spy is made before show, so a finish that happens while the window shows is not missed.
    QSignalSpy finished(&run, &TProgressForm::RunFinished);
    run.show();
    // A spy waits only for a new emission. If the run has already finished, the wait is skipped
    // rather than sitting out the full 120 s.
    if (!run.Finished())
        finished.wait(120000);
    // Lets the report's final updates reach the widgets before they are read.
    QApplication::processEvents();
}

// New files written beside their originals: one folder is named and opened as the destination, and
// several are counted, each line then naming its new file in full.
TEST(RunWindow, TheReportNamesTheFoldersTheFilesWentTo)
{
    for (const bool twoFolders : { false, true }) {
        SCOPED_TRACE(twoFolders);
        test::TempDir in;
        fs::create_directories(in.File("x"));
        fs::create_directories(in.File("y"));
        WriteBmp(in.File("x/a.bmp"));
        WriteBmp(in.File(twoFolders ? "y/b.bmp" : "x/b.bmp"));
        TConversionJob job;
        job.FormatIndex = 20; // BMP
        job.ColorMode = TColorMode::TrueColor;
        // Subfolder rule with "web": each file goes to a web folder beside its original.
        job.Destination = TDestinationRule::Subfolder;
        job.Subfolder = "web";
        const QStringList list = { QString::fromStdString(in.File("x/a.bmp")),
            QString::fromStdString(in.File(twoFolders ? "y/b.bmp" : "x/b.bmp")) };
        TProgressForm run(job, list, in.File("settings.ini"));
        QList<QUrl> opened;
        // Records the folder to open instead of handing it to the desktop.
        run.OpenUrl = [&](const QUrl& url) {
            opened.push_back(url);
            return true;
        };
        RunToReport(run);
        const QStringList lines = run.Details->toPlainText().split('\n');
        ASSERT_EQ(lines.size(), 2);
        if (twoFolders) {
            // Two folders are only counted, so each details line ends with the full path of its
            // new file.
            EXPECT_EQ(run.StatusLabel->text(), "Destination: 2 folders, beside the originals");
            EXPECT_TRUE(lines[1].endsWith(QString::fromStdString(in.File("y/web/b.bmp")))) << lines[1].toStdString();
        } else {
            EXPECT_EQ(run.StatusLabel->text(), "Destination: " + QString::fromStdString(in.File("x/web/")));
            // With one folder, the status names it, and each line ends with the bare new name.
            EXPECT_TRUE(lines[1].endsWith(" -> b.bmp")) << lines[1].toStdString();
            run.OpenFolderButton->click();
            EXPECT_EQ(opened, QList<QUrl> { QUrl::fromLocalFile(QString::fromStdString(in.File("x/web/"))) });
        }
        // Close, so the next loop pass starts without this run window.
        run.CancelButton->click();
    }
}

TEST(RunWindow, EndsWithAReportOfEveryFile)
{
    test::TempDir in, out;
    WriteBmp(in.File("a.bmp"));
    WriteBmp(in.File("b.bmp"));
    WriteTruncatedBmp(in.File("c.bmp"));
    TConversionJob job;
    job.FormatIndex = 20;
    job.ColorMode = TColorMode::TrueColor;
    job.OutputFolder = out.Path().string() + "/";
    // gone.bmp is never written, so it is skipped; c.bmp is cut short, so it fails.
    const QStringList list = { QString::fromStdString(in.File("a.bmp")), QString::fromStdString(in.File("gone.bmp")),
        QString::fromStdString(in.File("b.bmp")), QString::fromStdString(in.File("c.bmp")) };
    TProgressForm run(job, list, in.File("settings.ini"));
    QList<QUrl> opened;
    run.OpenUrl = [&](const QUrl& url) {
        opened.push_back(url);
        return true;
    };
    // Before show, the title and status are those of a run in work, and the summary is hidden.
    EXPECT_EQ(run.windowTitle(), "Processing files...");
    EXPECT_EQ(run.StatusLabel->text(), "Current file: ");
    EXPECT_FALSE(run.Summary->isVisible());
    RunToReport(run);
    ASSERT_TRUE(run.isVisible()); // the report stays until the user closes it
    EXPECT_TRUE(fs::exists(out.File("a.bmp")));
    EXPECT_TRUE(fs::exists(out.File("b.bmp")));
    // The bar counts every file of the worklist, skipped and failed ones included.
    EXPECT_EQ(run.ProgressBar->value(), 4);
    EXPECT_EQ(run.windowTitle(), "Conversion finished");
    // Two converted (a, b), one skipped (gone), one failed (c).
    EXPECT_EQ(run.Summary->text(), "2 converted, 1 skipped, 1 failed");
    const QStringList lines = run.Details->toPlainText().split('\n');
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(
        lines[0].startsWith("converted") && lines[0].endsWith(QString::fromStdString(in.File("a.bmp")) + " -> a.bmp"))
        << lines[0].toStdString();
    // Each line says why, in the words of pixmill-batch's line and report.
    EXPECT_TRUE(lines[1].startsWith("skipped") && lines[1].contains("gone.bmp: file not found"))
        << lines[1].toStdString();
    EXPECT_TRUE(lines[3].startsWith("failed") && lines[3].contains("c.bmp: truncated")) << lines[3].toStdString();
    EXPECT_TRUE(run.Details->isReadOnly());
    run.Details->selectAll();
    // Read-only, but the text can still be selected.
    EXPECT_TRUE(run.Details->textCursor().hasSelection()); // copyable
    run.CopyButton->click();
    // The copy starts with the summary line, followed by the details.
    EXPECT_TRUE(QApplication::clipboard()->text().startsWith("2 converted, 1 skipped, 1 failed\nconverted"));
    run.OpenFolderButton->click();
    // The opened folder is the job's output folder, trailing slash included.
    EXPECT_EQ(opened, QList<QUrl> { QUrl::fromLocalFile(QString::fromStdString(out.Path().string() + "/")) });
    EXPECT_EQ(run.CancelButton->text(), "Close");
    run.CancelButton->click();
    EXPECT_FALSE(run.isVisible());
}

// What a folder holds, hidden files included, and whether this process holds an unnamed new file in it.
static std::vector<std::string> LeftIn(const std::string& dir)
{
    // Sorted names of every entry in dir, hidden ones included, plus an "open: " line for each
    // descriptor of this process whose target lies below dir.
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir))
        found.push_back(e.path().filename().string());
    // Each entry of /proc/self/fd links to the file it holds open. A new file still being written
    // shows up here even when it has no name in dir.
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The error code absorbs a descriptor that closed while the folder was read.
        const std::string target = fs::read_symlink(e.path(), ec).string();
        // rfind at position 0 tests whether the target starts with dir + "/".
        if (!ec && target.rfind(dir + "/", 0) == 0)
            found.push_back("open: " + target);
    }
    // Sorted so the result compares equal to a sorted list of names.
    std::sort(found.begin(), found.end());
    return found;
}

TEST(RunWindow, CancelStopsAtOnceAndLeavesNoPartialFile)
{
    test::TempDir in, out;
    QStringList list;
    for (int i = 0; i < 6; ++i) {
        // Six large pictures and PNG compression 9, so each file takes long enough for Cancel to
        // land while two files are being worked on.
        WriteBmp(in.File("p" + std::to_string(i) + ".bmp"), 1500, 1000);
        list.push_back(QString::fromStdString(in.File("p" + std::to_string(i) + ".bmp")));
    }
    TSettingsFile(in.File("settings.ini")).WriteInteger("PNG", "Compression", 9);
    TConversionJob job;
    job.FormatIndex = 12; // PNG: each file takes a while
    job.ColorMode = TColorMode::TrueColor;
    job.Jobs = 2;
    job.OutputFolder = out.Path().string();
    TProgressForm run(job, list, in.File("settings.ini"));
    // WorkShown marks that files are in work. The spy is made before show so the signal cannot be
    // missed.
    QSignalSpy inWork(&run, &TProgressForm::WorkShown);
    run.show();
    ASSERT_TRUE(inWork.wait(120000));
    run.CancelButton->click(); // files are in work on both cores
    // Cancel disables itself at once, so it cannot be pressed twice.
    EXPECT_FALSE(run.CancelButton->isEnabled());
    RunToReport(run);
    ASSERT_TRUE(run.Finished());
    // The results hold only the finished files, fewer than six.
    const int done = int(run.Run().Results().size());
    EXPECT_LT(done, 6);
    EXPECT_EQ(run.windowTitle(), "Conversion cancelled");
    // The same count fills both %1 places: files converted, and how far the run got of 6.
    EXPECT_EQ(run.Summary->text(), QString("%1 converted, 0 skipped, 0 failed, cancelled after %1 of 6").arg(done));
    std::vector<std::string> written;
    for (const TFileResult& r : run.Run().Results())
        written.push_back(fs::path(r.Target).filename().string());
    std::sort(written.begin(), written.end());
    // The folder holds exactly the finished targets, with no partial, hidden or still-open file.
    EXPECT_EQ(LeftIn(out.Path().string()), written); // whole files only: nothing partial, nothing hidden
    // After the report, this button reads Close and hides the window.
    run.CancelButton->click();
}

// The engine converts on threads of its own: the window keeps painting and its timers keep running
// while one very large picture is converted.
TEST(RunWindow, KeepsPaintingWhileALargeImageConverts)
{
    test::TempDir in, out;
    {
        TIEBitmap big;
        // 10000 x 6000 is 60 megapixels. The rectangle gives the JPEG some content to encode.
        ASSERT_TRUE(big.Allocate(10000, 6000, TIEPixelFormat::Rgb24)); // 60 megapixels
        big.Fill(0x336699);
        big.FillRect(2000, 1000, 7000, 5000, 0xCC8844);
        TImageIO io(&big);
        io.SaveJpeg(in.File("huge.jpg"));
        ASSERT_FALSE(io.AbortFlag);
    }
    TConversionJob job;
    job.FormatIndex = 20;
    job.ColorMode = TColorMode::TrueColor;
    job.Resample = true;
    job.SizeByPercent = true;
    // 10 percent makes a 1000 x 600 BMP.
    job.WidthOrPercent = 10;
    job.OutputFolder = out.Path().string();
    TProgressForm run(job, { QString::fromStdString(in.File("huge.jpg")) }, in.File("settings.ini"));
    // Counts the paint events the progress bar receives, and filters nothing out.
    struct PaintCounter : QObject {
        int Paints = 0;
        bool eventFilter(QObject*, QEvent* e) override
        {
            Paints += e->type() == QEvent::Paint;
            return false;
        }
    } counter;
    run.ProgressBar->installEventFilter(&counter);
    int ticks = 0, paintsInWork = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        // Counts ticks only while a file is in work. update() asks for a repaint, which arrives
        // only if the window's thread is free.
        if (run.StatusLabel->text().startsWith("Processing") && !run.Finished()) {
            ++ticks;
            run.ProgressBar->update();
        }
    });
    timer.start(5);
    run.show();
    // Up to 6000 waits of 5 ms, about 30 s, ending early once the run finishes.
    for (int i = 0; i < 6000 && !run.Finished(); ++i) {
        const int before = counter.Paints;
        QTest::qWait(5);
        // Only paints that arrive while a file is in work are counted.
        if (run.StatusLabel->text().startsWith("Processing") && !run.Finished())
            paintsInWork += counter.Paints - before;
    }
    ASSERT_TRUE(run.Finished());
    EXPECT_EQ(run.Summary->text(), "1 converted, 0 skipped, 0 failed");
    // Converting the picture on the window's thread left no room for either.
    EXPECT_GE(ticks, 10);
    EXPECT_GE(paintsInWork, 10);
    run.CancelButton->click();
}

TEST(RunWindow, OverwriteQuestionSaysWhatNoDoes)
{
    test::TempDir a, b, out;
    // Two sources with the same name from different folders, and out already holds p.bmp, so both
    // new files clash.
    WriteBmp(a.File("p.bmp"));
    WriteBmp(b.File("p.bmp"));
    WriteBmp(out.File("p.bmp"));
    TConversionJob job;
    job.FormatIndex = 20;
    job.ColorMode = TColorMode::TrueColor;
    job.OutputFolder = out.Path().string();
    TProgressForm run(job, { QString::fromStdString(a.File("p.bmp")), QString::fromStdString(b.File("p.bmp")) },
        out.File("settings.ini"));
    BoxAnswerer boxes(QMessageBox::No);
    RunToReport(run);
    // One answer covers the whole run: No gives p~1.bmp to the first file and p~2.bmp to the
    // second.
    ASSERT_EQ(boxes.Texts.size(), 1); // asked once
    EXPECT_EQ(boxes.Texts[0],
        "File: p.bmp already exists in this folder, do you want to overwrite files that already "
        "exist? Answering YES will overwrite all other files that already exist in this folder. "
        "Answering NO will save the new files under a \"~N\" name, such as p~1.bmp.");
    EXPECT_TRUE(fs::exists(out.File("p~1.bmp")));
    EXPECT_TRUE(fs::exists(out.File("p~2.bmp")));
    run.CancelButton->click();
}

// "Save report..." writes the JSON lines of pixmill-batch --report: every file and the summary.
TEST(RunWindow, SaveReportWritesEveryFileAndTheSummary)
{
    test::TempDir in, out;
    WriteBmp(in.File("a.bmp"), 16, 12);
    WriteTruncatedBmp(in.File("c.bmp"));
    TConversionJob job;
    job.FormatIndex = 12;
    job.ColorMode = TColorMode::TrueColor;
    job.OutputFolder = out.Path().string() + "/";
    const QStringList list = { QString::fromStdString(in.File("a.bmp")), QString::fromStdString(in.File("gone.bmp")),
        QString::fromStdString(in.File("c.bmp")) };
    TProgressForm run(job, list, in.File("settings.ini"));
    // The button appears only once the run has finished.
    EXPECT_FALSE(run.SaveReportButton->isVisible());
    RunToReport(run);
    ASSERT_TRUE(run.SaveReportButton->isVisible());
    QStringList proposed;
    // Its folder is never created, so the first save fails.
    QString chosen = QString::fromStdString(out.File("gone/report.jsonl"));
    run.ChooseReportFile = [&](QWidget*, const QString& start) {
        proposed.push_back(start);
        return chosen;
    };
    {
        BoxAnswerer boxes(QMessageBox::Ok);
        run.SaveReportButton->click(); // a folder that does not exist
        ASSERT_EQ(boxes.Texts.size(), 1);
        // The failure is reported in a box that begins with the path chosen.
        EXPECT_TRUE(boxes.Texts[0].startsWith("cannot write the report " + chosen)) << boxes.Texts[0].toStdString();
    }
    chosen = QString::fromStdString(out.File("report.jsonl"));
    run.SaveReportButton->click();
    // The chooser proposes pixmill-report.jsonl in the output folder.
    EXPECT_EQ(proposed.value(0), QString::fromStdString(out.File("pixmill-report.jsonl")));

    QFile file(chosen);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QList<QByteArray> lines = file.readAll().split('\n');
    // Three file lines and a summary line, each ending in a newline, so splitting leaves an empty
    // fifth part.
    ASSERT_EQ(lines.size(), 5);
    EXPECT_TRUE(lines.takeLast().isEmpty());
    QList<QJsonObject> objects;
    for (const QByteArray& line : lines) {
        QJsonParseError error;
        objects.push_back(QJsonDocument::fromJson(line, &error).object());
        ASSERT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
    }
    const struct {
        const char* Outcome;
        std::string Source, Target;
        int Width, Height;
    } expected[] = {
        { "converted", in.File("a.bmp"), out.File("a.png"), 16, 12 },
        { "skipped", in.File("gone.bmp"), "", 0, 0 },
        { "failed", in.File("c.bmp"), "", 0, 0 },
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].Outcome);
        EXPECT_EQ(objects[i]["outcome"].toString(), expected[i].Outcome);
        EXPECT_EQ(objects[i]["source"].toString().toStdString(), expected[i].Source);
        EXPECT_EQ(objects[i]["target"].toString().toStdString(), expected[i].Target);
        EXPECT_EQ(objects[i]["width"].toInt(), expected[i].Width);
        EXPECT_EQ(objects[i]["height"].toInt(), expected[i].Height);
        // Only the converted file has an empty reason.
        EXPECT_EQ(objects[i]["reason"].toString().isEmpty(), i == 0);
    }
    // output_bytes is the written file's size on disk.
    EXPECT_EQ(objects[0]["output_bytes"].toInteger(), qint64(fs::file_size(out.File("a.png"))));
    const QJsonObject summary = objects[3];
    EXPECT_TRUE(summary["summary"].toBool());
    EXPECT_EQ(summary["converted"].toInt(), 1);
    EXPECT_EQ(summary["skipped"].toInt(), 1);
    EXPECT_EQ(summary["failed"].toInt(), 1);
    EXPECT_EQ(summary["files"].toInt(), 3);
    EXPECT_GT(summary["milliseconds"].toDouble(), 0);
    run.CancelButton->click();
}

namespace {

struct MainFixture {
    test::TempDir Dir;
    MainWindow Window;
    // Each fixture's window stores into its own settings file.
    MainFixture() { Window.SettingsPath = Dir.File("settings.ini"); }
    ~MainFixture()
    {
        // Lets the worklist's detail reading finish. Members are then destroyed in reverse order,
        // the window before the folder it read from.
        Window.WorkList1->WaitForDetails();
        fs::remove(LayoutFilePath().toStdString()); // each test starts from a fresh layout
    }
    // With create false, the path is only named, for files the caller writes itself or keeps
    // missing.
    QString File(const std::string& name, bool create = true)
    {
        const std::string p = Dir.File(name);
        if (create)
            WriteBmp(p);
        return QString::fromStdString(p);
    }
    QString Folder() const { return QString::fromStdString(Dir.Path().string()); }
    // "Convert" on the worklist, with out as the destination and the format row chosen.
    TConvertForm* OpenConvert(const std::string& out, int formatIndex)
    {
        // ConvertClick returns with the dialog open as a child of the window, which is found here.
        Window.ConvertClick();
        QApplication::processEvents();
        auto* form = Window.findChild<TConvertForm*>();
        if (!form)
            return nullptr;
        // Browse returns out, so the destination is set without a dialog.
        form->ChooseFolder = [out](QWidget*, const QString&) { return QString::fromStdString(out); };
        form->BrowseClick();
        form->FormatList->setCurrentIndex(formatIndex);
        return form;
    }
    void Drop(const QStringList& files)
    {
        // A copy action with the files as local URLs, as a file manager would send.
        auto* mime = new QMimeData;
        QList<QUrl> urls;
        for (const QString& f : files)
            urls.push_back(QUrl::fromLocalFile(f));
        mime->setUrls(urls);
        QWidget* target = Window.WorkList1->viewport();
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        // Both events are sent directly to the worklist's viewport, so the files are taken before
        // Drop returns and before the mime data is freed.
        QApplication::sendEvent(target, &enter);
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &drop);
        delete mime;
    }
    // Shows the window in the fixture's folder and waits until the file list has read it.
    void ShowIn(const QString& folder, int files)
    {
        Window.show();
        // Waits up to 300 x 10 ms, about 3 s, for the file list to show files rows.
        Window.SelectFolder(folder);
        // The root is asked for anew: the sorted view rearranges while the folder is read.
        for (int i = 0; i < 300 && Window.FileList->model()->rowCount(Window.FileList->rootIndex()) < files; ++i)
            QTest::qWait(10);
    }
    void Select(const std::vector<int>& rows)
    {
        // Clears the selection first, so an empty rows selects nothing.
        Window.WorkList1->clearSelection();
        for (int r : rows)
            Window.WorkList1->topLevelItem(r)->setSelected(true);
    }
};

bool WaitFor(const std::function<bool()>& condition, int ms = 3000)
{
    // Polls every 10 ms and checks once more at the end, so a condition met in the last wait still
    // counts.
    for (int waited = 0; waited < ms && !condition(); waited += 10)
        QTest::qWait(10);
    return condition();
}

QStringList Names(const QStringList& paths)
{
    QStringList out;
    for (const QString& p : paths)
        out.push_back(QFileInfo(p).fileName());
    return out;
}

} // namespace

TEST(MainWindow, AddingRules)
{
    MainFixture m;
    const QString a = m.File("a.bmp"), b = m.File("b.bmp"), c = m.File("c.png"), d = m.File("d.jpg"),
                  e = m.File("e.gif"), txt = m.File("notes.txt");
    BoxAnswerer boxes(QMessageBox::Ok);
    m.Drop({ b });
    // "File" in the singular for one entry.
    EXPECT_EQ(m.Window.StatusText->text(), "Worklist: 1 File");
    // b is already listed: the other four are appended in the dropped order and no message is
    // shown.
    m.Drop({ a, b, c, d, e }); // the second is already there: the others are added, no message
    EXPECT_EQ(m.Window.Worklist(), (QStringList { b, a, c, d, e }));
    EXPECT_TRUE(boxes.Texts.isEmpty());
    // A drop in which every file is already listed brings a message.
    m.Drop({ a }); // one file already there
    QApplication::processEvents();
    EXPECT_EQ(boxes.Texts, QStringList { "Item already in worklist!" });
    m.Drop({ txt }); // not a readable extension: not added, and the message says why
    QApplication::processEvents();
    // The reason names the file and is the second box of this answerer.
    EXPECT_EQ(boxes.Texts.value(1), "1 file was not added:\n\nnotes.txt: not an image format Pixmill Studio reads");
    EXPECT_EQ(m.Window.Worklist().size(), 5);
    EXPECT_EQ(m.Window.StatusText->text(), "Worklist: 5 Files");

    // The same path in another letter case is another entry; a missing file is not added.
    m.Window.AddFiles({ a.toUpper(), m.File("missing.bmp", false) }, true, false);
    // On a file system that tells letter case apart, the upper-case path does not exist and
    // nothing is added.
    EXPECT_EQ(m.Window.Worklist().size(), 5 + (fs::exists(a.toUpper().toStdString()) ? 1 : 0));

    m.Select({});
    m.Window.ClearSelectedClick(); // nothing selected: nothing changes
    EXPECT_EQ(m.Window.Worklist().size(), 5);
    // Rows 1 and 3 of b, a, c, d, e are a and d, leaving b, c, e.
    m.Select({ 1, 3 }); // several rows at once
    m.Window.ClearSelectedClick();
    EXPECT_EQ(m.Window.Worklist(), (QStringList { b, c, e }));
    EXPECT_EQ(m.Window.StatusText->text(), "Worklist: 3 Files");
}

TEST(MainWindow, WorklistColumnsSortingAndDelete)
{
    MainFixture m;
    const QString big = m.File("big.bmp"), small = m.File("small.bmp"), text = m.File("readme.bmp", false);
    WriteBmp(big.toStdString(), 40, 30);
    WriteBmp(small.toStdString(), 8, 6);
    // A .bmp name holding two bytes: it is listed, but its format reads "unknown" and it has no
    // dimensions.
    test::WriteFileBytes(text.toStdString(), { 'h', 'i' });
    m.Window.AddFiles({ big, text, small }, true, false);
    m.Window.WorkList1->WaitForDetails();
    QTreeWidget* list = m.Window.WorkList1;
    const QStringList headers = { "Name", "Folder", "Size", "Format", "Dimensions" };
    for (int c = 0; c < headers.size(); ++c)
        EXPECT_EQ(list->headerItem()->text(c), headers[c]);
    QTreeWidgetItem* first = list->topLevelItem(0);
    EXPECT_EQ(first->text(0), "big.bmp");
    EXPECT_EQ(first->text(1), m.Folder());
    EXPECT_FALSE(first->text(2).isEmpty());
    EXPECT_EQ(first->text(3), "Windows Bitmap");
    EXPECT_EQ(first->text(4), "40 × 30");
    EXPECT_EQ(list->topLevelItem(1)->text(3), "unknown");
    EXPECT_EQ(list->topLevelItem(1)->text(4), "");

    // Sorting changes the order of the run; the size column sorts by bytes, not by its text.
    list->header()->sectionClicked(TWorklistView::DimensionsColumn);
    EXPECT_EQ(Names(m.Window.Worklist()), (QStringList { "readme.bmp", "small.bmp", "big.bmp" }));
    list->header()->sectionClicked(TWorklistView::DimensionsColumn);
    EXPECT_EQ(Names(m.Window.Worklist()), (QStringList { "big.bmp", "small.bmp", "readme.bmp" }));
    // Sorting by size puts the two-byte file first.
    list->header()->sectionClicked(TWorklistView::SizeColumn);
    EXPECT_EQ(Names(m.Window.Worklist()), (QStringList { "readme.bmp", "small.bmp", "big.bmp" }));

    // Delete removes every selected row.
    m.Window.show();
    m.Window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&m.Window));
    list->setFocus();
    // Rows 0 and 2 of readme, small, big leave small.bmp.
    m.Select({ 0, 2 });
    QTest::keyClick(list, Qt::Key_Delete);
    EXPECT_EQ(Names(m.Window.Worklist()), QStringList { "small.bmp" });
    EXPECT_EQ(m.Window.StatusText->text(), "Worklist: 1 File");

    // File > Add Files... offers the image files through the desktop's dialog.
    QString askedIn;
    // Returns the files without opening a dialog, and records the folder the dialog would open at.
    m.Window.ChooseFiles = [&](QWidget*, const QString& folder) {
        askedIn = folder;
        return QStringList { big, text };
    };
    m.Window.SelectFolder(m.Folder());
    QAction* add = nullptr;
    for (QAction* a : m.Window.findChildren<QAction*>())
        if (a->text() == "Add Files...")
            add = a;
    ASSERT_NE(add, nullptr);
    add->trigger();
    EXPECT_EQ(askedIn, m.Folder());
    // The added files come after what was listed, in the order returned.
    EXPECT_EQ(Names(m.Window.Worklist()), (QStringList { "small.bmp", "big.bmp", "readme.bmp" }));
}

TEST(MainWindow, FileListAndThumbnailButtons)
{
    MainFixture m;
    m.File("a.bmp");
    m.File("b.bmp");
    m.File("c.txt");
    // c.txt is not counted, so the wait is for the two pictures.
    m.ShowIn(m.Folder(), 2);
    m.Window.AllFilesClick();
    EXPECT_EQ(m.Window.Worklist().size(), 2);
    BoxAnswerer boxes(QMessageBox::Ok);
    // Unlike a drop, adding every file again raises no message.
    m.Window.AllFilesClick(); // every file already listed: no change, no message
    QApplication::processEvents();
    EXPECT_TRUE(boxes.Texts.isEmpty());

    m.Window.ClearWorklistClick();
    m.Window.ViewThumbnailsClick();
    ASSERT_TRUE(m.Window.ViewThumbnails1->isChecked());
    EXPECT_EQ(m.Window.Thumbs->Model()->Files().size(), 2); // the text file is no image
    // Ctrl+A selects every thumbnail, and the add button then adds the selection.
    QTest::keyClick(m.Window.Thumbs, Qt::Key_A, Qt::ControlModifier);
    m.Window.AddButtonClick();
    EXPECT_EQ(m.Window.Worklist().size(), 2);
    // Each thumbnail carries a pixmap as its decoration.
    const QVariant thumb = m.Window.Thumbs->Model()->data(m.Window.Thumbs->Model()->index(0), Qt::DecorationRole);
    EXPECT_FALSE(thumb.value<QPixmap>().isNull());
    m.Window.ViewThumbnailsClick();
    EXPECT_FALSE(m.Window.ViewThumbnails1->isChecked());
}

TEST(MainWindow, NameOrderAndFullCaptionsInBothViews)
{
    MainFixture m;
    const QString longName = "a_holiday_picture_with_a_name_far_too_long_for_one_cell.bmp";
    // Created out of order, so that the directory's own order is not the answer.
    for (const char* name : { "img2.bmp", "f.bmp", "img10.bmp", "i.png", "IMG1.bmp" })
        m.File(name);
    m.File(longName.toStdString());
    // Names are ordered without regard to case and with numbers by value: IMG1 sorts before img2,
    // and img2 before img10.
    const QStringList expected = { longName, "f.bmp", "i.png", "IMG1.bmp", "img2.bmp", "img10.bmp" };

    m.ShowIn(m.Folder(), 6);
    m.Window.AllFilesClick();
    EXPECT_EQ(Names(m.Window.Worklist()), expected) << "file list";

    m.Window.ClearWorklistClick();
    m.Window.ViewThumbnailsClick();
    EXPECT_EQ(Names(m.Window.Thumbs->Model()->Files()), expected) << "thumbnails";
    m.Window.AllFilesClick();
    EXPECT_EQ(Names(m.Window.Worklist()), expected) << "*.* in the thumbnail view";

    // Every caption except the long one is shown in full.
    for (int row = 1; row < expected.size(); ++row)
        EXPECT_EQ(m.Window.Thumbs->CaptionAt(row), expected[row]);
    const QString cut = m.Window.Thumbs->CaptionAt(0);
    // The long name is cut in its middle with an ellipsis, keeping its start and its extension,
    // and fits the cell's width.
    EXPECT_TRUE(cut.startsWith("a_holi") && cut.endsWith(".bmp") && cut.contains(QChar(0x2026))) << cut.toStdString();
    EXPECT_LE(m.Window.Thumbs->fontMetrics().horizontalAdvance(cut),
        m.Window.Thumbs->visualRect(m.Window.Thumbs->Model()->index(0)).width());
}

TEST(MainWindow, DeletingRunMovesOriginalsToTheTrashAndEmptiesTheListAtOnce)
{
    MainFixture m;
    const QString a = m.File("a.bmp"), broken = m.File("broken.bmp", false);
    WriteTruncatedBmp(broken.toStdString());
    const std::string out = m.Dir.File("out");
    fs::create_directory(out);
    m.Window.show();
    m.Window.AddFiles({ a, broken }, true, false);
    // Row 20 is BMP. Its new file goes to out under the same name.
    TConvertForm* form = m.OpenConvert(out, 20);
    ASSERT_NE(form, nullptr);
    EXPECT_FALSE(form->DeleteOriginalsBox->isChecked());
    form->DeleteOriginalsBox->setChecked(true);
    // Yes answers the question about the originals; the answerer then closes the run window at its
    // report.
    BoxAnswerer boxes(QMessageBox::Yes);
    form->OkClick(); // runs the real run window modally
    EXPECT_EQ(boxes.Texts.value(0),
        "2 original files will be moved to the Trash once their new files are written.\n\n"
        "Do you want to continue?");
    EXPECT_EQ(boxes.Reports, QStringList { "1 converted, 0 skipped, 1 failed" });
    EXPECT_TRUE(fs::exists(out + "/a.bmp"));
    EXPECT_FALSE(fs::exists(a.toStdString()));
    // HOME is the temporary folder that gui_main.cpp sets up, so this Trash lies inside it.
    const std::string trash = QDir::homePath().toStdString() + "/.local/share/Trash";
    EXPECT_TRUE(fs::exists(trash + "/files/a.bmp"));
    EXPECT_TRUE(fs::exists(trash + "/info/a.bmp.trashinfo"));
    // The Trash is emptied so that later tests do not find this file there.
    fs::remove_all(trash);
    // No waiting: the moved original has left the list, the one that failed stays.
    EXPECT_EQ(m.Window.Worklist(), QStringList { broken });
    EXPECT_EQ(m.Window.StatusText->text(), "Worklist: 1 File");
}

// While the run window is up, nothing is modal: the folder tree and thumbnails can be looked at, the
// worklist stays as it is, and the main window does not close under the run.
TEST(MainWindow, StaysOpenForLookingDuringARun)
{
    MainFixture m;
    const QString a = m.File("a.bmp");
    QDir(m.Folder()).mkpath("elsewhere");
    const std::string out = m.Dir.File("out");
    fs::create_directory(out);
    m.Window.show();
    m.Window.AddFiles({ a }, true, false);
    TConvertForm* form = m.OpenConvert(out, 12);
    ASSERT_NE(form, nullptr);
    BoxAnswerer boxes(QMessageBox::Yes);
    bool seen = false;
    // Runs once, while the run window is up and before its report is read.
    boxes.DuringRun = [&](TProgressForm*) {
        seen = true;
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_FALSE(m.Window.ConvertButton->isEnabled());
        EXPECT_FALSE(m.Window.AllButton->isEnabled());
        m.Window.SelectFolder(m.Folder() + "/elsewhere");
        EXPECT_EQ(m.Window.SelectedFolder(), m.Folder() + "/elsewhere");
        m.Window.ViewThumbnailsClick();
        EXPECT_TRUE(m.Window.ViewThumbnails1->isChecked());
        m.Window.ViewThumbnailsClick();
        // Closing is refused while the run is up.
        EXPECT_FALSE(m.Window.close());
        EXPECT_TRUE(m.Window.isVisible());
        // Clearing is ignored during the run, and the worklist keeps a.
        m.Window.ClearWorklistClick();
        EXPECT_EQ(m.Window.Worklist(), QStringList { a });
    };
    form->OkClick();
    EXPECT_TRUE(seen);
    EXPECT_EQ(boxes.Reports, QStringList { "1 converted, 0 skipped, 0 failed" });
    EXPECT_TRUE(m.Window.ConvertButton->isEnabled());
    // Once the run is over, the window closes.
    EXPECT_TRUE(m.Window.close());
}

// Options > Largest Image... lowers the pixel limit: a picture over it fails with "image too large"
// without being read, one under it converts, and the setting is kept for pixmill-batch.
TEST(MainWindow, LargestImageSettingRefusesBiggerImages)
{
    MainFixture m;
    const QString big = m.File("big.bmp", false), small = m.File("small.bmp");
    // 1200 x 1000 is 1.2 megapixels, just over a 1-megapixel limit. small.bmp at 16 x 12 stays
    // under it.
    WriteBmp(big.toStdString(), 1200, 1000); // 1.2 megapixels
    const std::string out = m.Dir.File("out");
    fs::create_directory(out);
    m.Window.show();
    // The single shot fires inside the dialog's own event loop, once trigger has opened it.
    QTimer::singleShot(0, [] {
        auto* dialog = dynamic_cast<TPixelLimitDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        // 16384 x 16384 = 268,435,456 pixels, shown as 268 megapixels.
        EXPECT_EQ(dialog->Megapixels->value(), 268); // the default, 16384 x 16384
        dialog->Megapixels->setValue(1);
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    m.Window.LargestImage1->trigger();
    // Stored under Convert as MaxMegapixels, where pixmill-batch reads the limit.
    EXPECT_EQ(TSettingsFile(m.Window.SettingsPath).ReadString("Convert", "MaxMegapixels", ""), "1");

    m.Window.AddFiles({ big, small }, true, false);
    TConvertForm* form = m.OpenConvert(out, 12);
    ASSERT_NE(form, nullptr);
    BoxAnswerer boxes(QMessageBox::Yes);
    form->OkClick();
    EXPECT_EQ(boxes.Reports, QStringList { "1 converted, 0 skipped, 1 failed" });
    // The reason names the file and its size without reading the pixels.
    EXPECT_TRUE(boxes.Details.value(0).contains(big + ": image too large (1200 x 1000 pixels)"))
        << boxes.Details.value(0).toStdString();
    EXPECT_FALSE(fs::exists(out + "/big.png"));
    EXPECT_TRUE(fs::exists(out + "/small.png"));
}

TEST(MainWindow, WorklistFiles)
{
    MainFixture m;
    const QString a = m.File("a.bmp"), b = m.File("b.bmp");
    m.Window.AddFiles({ a, b }, true, false);
    const QString saved = QString::fromStdString(m.Dir.File("list.txt"));
    ASSERT_TRUE(m.Window.SaveWorklist(saved));
    m.Window.ClearWorklistClick();
    m.Window.AddFiles({ m.File("c.bmp") }, true, false);
    // Opening a saved list replaces the worklist, so c.bmp is gone.
    ASSERT_TRUE(m.Window.OpenWorklist(saved)); // replaces what was there
    EXPECT_EQ(m.Window.Worklist(), (QStringList { a, b }));
    m.Window.ClearWorklistClick();

    BoxAnswerer boxes(QMessageBox::Ok);
    m.Window.ConvertClick();
    QApplication::processEvents();
    // Convert with an empty worklist only warns.
    EXPECT_EQ(boxes.Texts, QStringList { "There are no files in the worklist!" });
}

TEST(MainWindow, LayoutSurvivesRestarts)
{
    // Removed so the first window starts at the default size.
    fs::remove(LayoutFilePath().toStdString());
    const QSize bigger(760, 540);
    // Two runs: the first checks the start size, and both store the bigger size when they close.
    for (int run = 0; run < 2; ++run) {
        MainWindow w;
        w.show();
        if (run == 0) {
            EXPECT_EQ(w.size(), QSize(StartWidth, StartHeight));
        }
        w.resize(bigger);
        QApplication::processEvents();
        w.close();
    }
    {
        MainWindow w;
        w.show();
        QApplication::processEvents();
        EXPECT_EQ(w.size(), bigger);
        // Panels are restored at usable sizes along with the window.
        EXPECT_GE(w.FolderGroup->height(), 150);
        EXPECT_GE(w.FolderTree->width(), 100);
    }
    // Stored sizes that hide a panel or do not fit the window are not used.
    {
        // The block destroys the settings object, so the values are written before the next window
        // reads them.
        QSettings store = LayoutSettings();
        store.setValue("Sizes/Panel1.Height", 5000);
        store.setValue("Sizes/Panel6.Width", 0);
    }
    MainWindow w;
    w.show();
    QApplication::processEvents();
    EXPECT_GE(w.FolderGroup->height(), 150);
    EXPECT_GE(w.WorkGroup->height(), 100);
    EXPECT_GE(w.FolderTree->width(), 100);
    EXPECT_GE(w.FileList->width(), 100);
    fs::remove(LayoutFilePath().toStdString());
}

TEST(MainWindow, EverythingStoredGoesToTheConfigFolder)
{
    test::TempDir config, other;
    const QByteArray oldXdg = qgetenv("XDG_CONFIG_HOME");
    struct {
        const char* what;
        std::string xdg, pixmillSettings, expectedFolder;
    } cases[] = {
        { "XDG_CONFIG_HOME", config.Path().string(), "", config.Path().string() },
        { "PIXMILL_SETTINGS wins", config.Path().string(), other.File("settings.ini"), other.Path().string() },
    };
    for (const auto& c : cases) {
        // The variables are set before the window is built, so its settings go to the folder each
        // case names.
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(c.xdg));
        if (c.pixmillSettings.empty())
            qunsetenv("PIXMILL_SETTINGS");
        else
            qputenv("PIXMILL_SETTINGS", QByteArray::fromStdString(c.pixmillSettings));
        {
            MainWindow w;
            w.show();
            w.close();
            // Qt's own file dialog writes its state to QtProject.conf in the same folder.
            QFileDialog dialog(&w); // Qt's own dialog keeps its state too
            dialog.setOption(QFileDialog::DontUseNativeDialog);
        }
        EXPECT_TRUE(fs::exists(c.expectedFolder + "/Vandrel/PixmillStudio.conf")) << c.what;
        EXPECT_TRUE(fs::exists(c.expectedFolder + "/QtProject.conf")) << c.what;
        // Each case's files are removed so the next case starts from an empty folder.
        fs::remove_all(c.expectedFolder + "/Vandrel");
        fs::remove(c.expectedFolder + "/QtProject.conf");
    }
    // With PIXMILL_SETTINGS set, nothing went to XDG_CONFIG_HOME.
    EXPECT_FALSE(fs::exists(config.File("Vandrel"))); // nothing went to the config home
    qunsetenv("PIXMILL_SETTINGS");
    qputenv("XDG_CONFIG_HOME", oldXdg);
    // Called once both variables are back to what they were before the test.
    RedirectUserSettings();
}

TEST(MainWindow, FolderTreeStartsInPicturesAndHidesDotFolders)
{
    const QString home = QDir::homePath();
    // Made in the temporary home, so that Pictures is there to start in.
    for (const char* d : { "Pictures", "Pictures/trip", ".hidden", "visible" })
        QDir(home).mkpath(d);
    // No stored layout means no last folder, so the window starts in Pictures.
    fs::remove(LayoutFilePath().toStdString());
    MainFixture m;
    MainWindow& w = m.Window;
    w.show();
    EXPECT_EQ(w.SelectedFolder(), home + "/Pictures");
    EXPECT_EQ(w.PathEdit->text(), home + "/Pictures");
    auto selectionInView = [&] {
        return w.FolderTree->viewport()->rect().contains(w.FolderTree->visualRect(w.FolderTree->currentIndex()));
    };
    // The selected folder is scrolled into view.
    EXPECT_TRUE(WaitFor(selectionInView));

    auto* model = static_cast<QFileSystemModel*>(w.FolderTree->model());
    auto childNames = [&] {
        QStringList out;
        const QModelIndex parent = model->index(home);
        for (int r = 0; r < model->rowCount(parent); ++r)
            out.push_back(model->fileName(model->index(r, 0, parent)));
        return out;
    };
    // The model reads folders in the background, so the wait comes before checking that .hidden is
    // left out.
    ASSERT_TRUE(WaitFor([&] { return childNames().contains("visible"); }));
    EXPECT_FALSE(childNames().contains(".hidden"));
    w.ShowHiddenFolders1->setChecked(true);
    EXPECT_TRUE(WaitFor([&] { return childNames().contains(".hidden"); }));
    w.ShowHiddenFolders1->setChecked(false);

    // A typed path; a wrong one leaves the selection alone.
    w.PathEdit->setText(home + "/nothing-here");
    // A typed path that does not exist leaves the selection where it was.
    QTest::keyClick(w.PathEdit, Qt::Key_Return);
    EXPECT_EQ(w.SelectedFolder(), home + "/Pictures");
    // "~" stands for the home folder.
    w.PathEdit->setText("~/visible");
    QTest::keyClick(w.PathEdit, Qt::Key_Return);
    EXPECT_EQ(w.SelectedFolder(), home + "/visible");

    // The file pane follows the disk.
    w.ViewThumbnailsClick();
    EXPECT_TRUE(w.Thumbs->Model()->Files().isEmpty());
    WriteBmp((home + "/visible/new.bmp").toStdString());
    // The new file appears without a refresh, through the folder watcher.
    EXPECT_TRUE(WaitFor([&] { return w.Thumbs->Model()->Files().size() == 1; }));
    fs::remove((home + "/visible/new.bmp").toStdString());
    // Refresh shows the removal at once.
    w.RefreshClick();
    EXPECT_TRUE(w.Thumbs->Model()->Files().isEmpty());
    w.ViewThumbnailsClick();

    // The last folder is where the next start begins.
    w.SelectFolder(home + "/Pictures/trip");
    w.close();
    MainWindow next;
    next.show();
    EXPECT_EQ(next.SelectedFolder(), home + "/Pictures/trip");
    fs::remove(LayoutFilePath().toStdString());
}

TEST(MainWindow, ClicksInTheTreeKeepTheViewStill)
{
    MainFixture m;
    MainWindow& w = m.Window;
    w.show();
    w.SelectFolder("/usr/share");
    QTreeView* tree = w.FolderTree;
    // /usr/share holds enough folders to scroll.
    ASSERT_TRUE(WaitFor([&] { return tree->verticalScrollBar()->maximum() > 0; }));
    QTest::qWait(300); // the start folder has settled in view
    tree->verticalScrollBar()->setValue(0);
    const QModelIndex top = tree->indexAt(QPoint(5, 5));
    const QModelIndex below = tree->indexBelow(top);
    ASSERT_TRUE(below.isValid());
    const QRect r = tree->visualRect(below);
    // Clicks the second row shown at the top.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
    QTest::qWait(400); // the clicked folder loads and expands
    // The view stays where it was, and the clicked folder becomes current.
    EXPECT_EQ(tree->verticalScrollBar()->value(), 0);
    EXPECT_EQ(tree->currentIndex(), below);
}

TEST(MainWindow, Shortcuts)
{
    MainFixture m;
    MainWindow& w = m.Window;
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    w.AddFiles({ m.File("a.bmp") }, true, false);
    {
        // The scope ends the answerer once Ctrl+N has returned.
        BoxAnswerer boxes(QMessageBox::Yes); // "Remove 1 file from the worklist?"
        QTest::keyClick(&w, Qt::Key_N, Qt::ControlModifier);
    }
    EXPECT_TRUE(w.Worklist().isEmpty());
    // The question took the focus, so the window is activated again.
    w.activateWindow(); // back from the question
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    w.SelectFolder(m.Folder());
    w.ViewThumbnailsClick();
    m.File("b.bmp");
    // F5 shows the new file at once.
    QTest::keyClick(&w, Qt::Key_F5); // at once, before the folder watcher would tell
    EXPECT_EQ(w.Thumbs->Model()->Files().size(), 2);
    // Ctrl+Q closes the window.
    QTest::keyClick(&w, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(w.isVisible());
}

// Runs in a child process with a 1280 x 1024 screen at one scale factor (see below).
TEST(LayoutAtScale, WindowsFitTheScreen)
{
    // Only the child process runs this test, with the scale it was given.
    if (qEnvironmentVariableIsEmpty("PIXMILL_LAYOUT_CHILD"))
        GTEST_SKIP() << "run by LayoutAtScale.EveryScale";
    const double scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1").toDouble();
    // True when w lies wholly inside window, measured in window's own coordinates.
    auto inside = [](QWidget* window, QWidget* w) {
        return window->rect().contains(QRect(w->mapTo(window, QPoint(0, 0)), w->size()));
    };
    test::TempDir dir;
    WriteBmp(dir.File("a.bmp"));
    MainWindow w;
    w.show();
    QApplication::processEvents();
    // The available area of the screen, without its panels.
    const QRect area = w.screen()->availableGeometry();
    EXPECT_TRUE(area.contains(w.frameGeometry())) << scale;
    if (scale == 1) {
        EXPECT_EQ(w.size(), QSize(StartWidth, StartHeight));
    }
    for (QPushButton* b : { w.AllButton, w.AddButton, w.ConvertButton, w.ClearSelectedButton, w.ClearWorklistButton }) {
        EXPECT_TRUE(inside(&w, b)) << b->text().toStdString() << " at " << scale;
        // Each button is at least as wide as its minimum hint, so its text is not cut.
        EXPECT_GE(b->width(), b->minimumSizeHint().width()) << b->text().toStdString();
    }

    TConvertForm form({ QString::fromStdString(dir.File("a.bmp")) }, dir.File("settings.ini"), &w);
    form.show();
    QApplication::processEvents();
    EXPECT_TRUE(area.contains(form.frameGeometry())) << scale;
    for (QPushButton* b : { form.CancelButton, form.OkButton, form.HelpButton })
        EXPECT_TRUE(inside(&form, b)) << b->text().toStdString() << " at " << scale;
    // Every control shows without scrolling, "Delete original files" included.
    EXPECT_FALSE(form.Scroller->verticalScrollBar()->isVisible()) << scale;

    TConversionJob job;
    job.OutputFolder = dir.Path().string();
    // An empty worklist goes straight to the report.
    TProgressForm run(job, {}, dir.File("settings.ini"), &w);
    RunToReport(run);
    EXPECT_TRUE(area.contains(run.frameGeometry())) << scale;
    for (QPushButton* b : { run.CancelButton, run.OpenFolderButton })
        EXPECT_TRUE(inside(&run, b)) << b->text().toStdString() << " at " << scale;
    run.CancelButton->click();
}

TEST(LayoutAtScale, EveryScale)
{
    // The child skips this test, so it does not start children of its own.
    if (!qEnvironmentVariableIsEmpty("PIXMILL_LAYOUT_CHILD"))
        GTEST_SKIP();
    for (const char* scale : { "1", "1.5", "2" }) {
        std::string output;
        // Each scale runs in a new process, since the scale factor must be set before the
        // application is built.
        EXPECT_EQ(test::RunSelfAtScale("PIXMILL_LAYOUT_CHILD", "LayoutAtScale.WindowsFitTheScreen", scale, output), 0)
            << "scale " << scale << "\n" << output;
    }
}

TEST(ThumbGrid, AGifShowsItsWholeScreen)
{
    // A red and blue frame at (5, 10): the screen is 21 x 26 and its background blue.
    test::TempDir dir;
    TIEBitmap frame;
    test::MakeRgb(frame, 16, 16, [](int x, int) { return x < 8 ? TIERGB{0, 0, 255} : TIERGB{255, 0, 0}; });
    TImageIO io(&frame);
    // Places the 16 x 16 frame at (5, 10), making the screen 21 x 26.
    io.Params.GifXPos = 5;
    io.Params.GifYPos = 10;
    io.Params.GifBackground = TIERGB{255, 0, 0};
    io.SaveGif(dir.File("offset.gif"));
    ASSERT_FALSE(io.AbortFlag);
    const QImage thumb = LoadThumbnail(QString::fromStdString(dir.File("offset.gif")), 96);
    ASSERT_FALSE(thumb.isNull());
    // Scaled to 96 rows, the 21-wide screen is about 77 pixels wide, under 80; the frame alone
    // would give a square.
    EXPECT_EQ(thumb.height(), 96);  // the screen is taller than wide, the frame alone square
    EXPECT_LT(thumb.width(), 80);
    EXPECT_EQ(thumb.pixelColor(2, 2), QColor(0, 0, 255));
    EXPECT_EQ(thumb.pixelColor(40, 80), QColor(255, 0, 0));
}
