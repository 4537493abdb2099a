// The windows, driven offscreen through their real widgets.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <filesystem>
#include <functional>

#include "app/colorbutton.h"
#include "app/convertdialog.h"
#include "app/engine/settingsfile.h"
#include "app/mainwindow.h"
#include "app/optionslibrary.h"
#include "app/runwindow.h"
#include "app/thumbgrid.h"
#include "imaging/core/imageio.h"
#include "support/metadatafixture.h"
#include "imaging/core/lzwhooks.h"
#include "support/testsupport.h"

using namespace pixmill;
namespace fs = std::filesystem;

namespace {

// Answers every message box that comes up while it lives, and records their texts.
class BoxAnswerer {
public:
    explicit BoxAnswerer(QMessageBox::StandardButton answer) : Answer(answer)
    {
        Timer.setInterval(5);
        QObject::connect(&Timer, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            Texts.push_back(box->text());
            QAbstractButton* b = box->button(Answer);
            if (!b)
                b = box->buttons().value(0);
            b->click();
        });
        Timer.start();
    }
    QStringList Texts;

private:
    QMessageBox::StandardButton Answer;
    QTimer Timer;
};

void WriteBmp(const std::string& path, int w = 16, int h = 12)
{
    TIEBitmap b;
    test::MakeTestImage(b, w, h);
    TImageIO io(&b);
    io.SaveBmp(path);
}

struct ConvertFixture {
    test::TempDir Dir;
    std::string Settings = Dir.File("settings.ini");
    std::unique_ptr<TConvertForm> Form;
    std::vector<TConversionJob> Started;

    TConvertForm& Open(const QStringList& worklist = {"/x/a.bmp"})
    {
        Form = std::make_unique<TConvertForm>(worklist, Settings);
        Form->StartRun = [this](const TConversionJob& job, const QString&) { Started.push_back(job); };
        Form->show();
        return *Form;
    }
    QStringList ColorEntries() const
    {
        QStringList out;
        for (int i = 0; i < Form->ConvertColor1->count(); ++i)
            out.push_back(Form->ConvertColor1->itemText(i));
        return out;
    }
};

}  // namespace

TEST(ConvertDialog, FormatChangeRebuildsTheColourList)
{
    ConvertFixture f;
    TConvertForm& form = f.Open();
    const QString bw = "Black & White - 2 Colors (1 bit)", c16 = "16 Colors (4 bit)", c256 = "256 Colors (8 bit)",
                  gray = "Grayscale", tc = "True Color - 64K Colors (24 bit)";
    struct {
        int index;
        QStringList entries;
        QString preselected;
        bool options;
    } cases[] = {
        {0, {bw, c16, c256, gray}, c256, true},   {3, {gray, tc}, tc, true},
        {8, {gray, tc}, tc, true},                {9, {bw, c16, c256, gray, tc}, tc, true},
        {10, {bw}, bw, false},                    {11, {gray}, gray, false},
        {13, {tc}, tc, false},                    {14, {bw, c16, c256, gray, tc}, tc, true},
        {17, {c256, gray, tc}, tc, true},         {21, {bw, c16, c256, gray, tc}, tc, true},
        {22, {tc}, tc, false},                    {23, {c16, c256}, c256, false},
    };
    for (const auto& c : cases) {
        form.ConvertFormat1->setCurrentIndex(c.index);
        EXPECT_EQ(f.ColorEntries(), c.entries) << c.index;
        EXPECT_EQ(form.ConvertColor1->currentText(), c.preselected) << c.index;
        EXPECT_EQ(form.Button1->isEnabled(), c.options) << c.index;
    }
}

TEST(ConvertDialog, FreshDialogFromNoSettings)
{
    ConvertFixture f;
    TConvertForm& form = f.Open();
    EXPECT_EQ(form.ConvertFormat1->currentIndex(), 0);
    EXPECT_EQ(form.ConvertFormat1->itemText(0), "Compuserve Graphics Interchange (GIF)");
    EXPECT_EQ(form.ConvertFormat1->count(), 24);
    EXPECT_FALSE(form.CheckBox5->isChecked());
    EXPECT_FALSE(form.CheckBox6->isChecked());
    EXPECT_EQ(form.ColorButton1->Color(), 0xFFFFFFu);
    EXPECT_EQ(form.ColorButton2->Color(), 0u);
    EXPECT_TRUE(form.AutoOrientBox->isChecked());
    EXPECT_EQ(form.OutPutFolder1->count(), 0);
    // Nothing of the design-time colour list survives the show.
    for (const QString& t : f.ColorEntries())
        EXPECT_FALSE(t == "(No Changes)" || t.startsWith("Grayscale (") || t.startsWith("High Color")) << t.toStdString();
    for (QWidget* w : std::initializer_list<QWidget*>{form.RadioButton1, form.RadioButton2, form.SpinEdit1,
                                                      form.NumericEdit1, form.NumericEdit2, form.CheckBox2,
                                                      form.CheckBox3, form.ColorButton1, form.ColorButton2})
        EXPECT_FALSE(w->isEnabled()) << w->metaObject()->className();
    EXPECT_TRUE(form.RadioButton1->isChecked());
    EXPECT_EQ(form.SpinEdit1->value(), 100);
}

TEST(ConvertDialog, EnablingRules)
{
    ConvertFixture f;
    TConvertForm& form = f.Open();
    form.CheckBox1->setChecked(true);
    EXPECT_TRUE(form.RadioButton1->isEnabled());
    EXPECT_TRUE(form.RadioButton2->isEnabled());
    EXPECT_TRUE(form.SpinEdit1->isEnabled());
    EXPECT_TRUE(form.RadioButton1->isChecked());
    EXPECT_FALSE(form.NumericEdit1->isEnabled());
    EXPECT_FALSE(form.CheckBox2->isEnabled());

    QTest::mouseClick(form.RadioButton2, Qt::LeftButton);
    EXPECT_FALSE(form.SpinEdit1->isEnabled());
    EXPECT_TRUE(form.NumericEdit1->isEnabled());
    EXPECT_TRUE(form.NumericEdit2->isEnabled());
    EXPECT_TRUE(form.CheckBox2->isEnabled());
    EXPECT_FALSE(form.ColorButton1->isEnabled());

    form.CheckBox2->setChecked(true);
    EXPECT_TRUE(form.ColorButton1->isEnabled());
    EXPECT_TRUE(form.CheckBox3->isEnabled());
    form.CheckBox3->setChecked(true);
    EXPECT_TRUE(form.ColorButton2->isEnabled());

    form.CheckBox2->setChecked(false);
    EXPECT_FALSE(form.CheckBox3->isChecked());
    EXPECT_FALSE(form.CheckBox3->isEnabled());
    EXPECT_FALSE(form.ColorButton2->isEnabled());

    form.CheckBox2->setChecked(true);
    form.CheckBox3->setChecked(true);
    QTest::mouseClick(form.RadioButton1, Qt::LeftButton);
    EXPECT_FALSE(form.CheckBox2->isChecked());
    EXPECT_FALSE(form.CheckBox2->isEnabled());
    EXPECT_FALSE(form.NumericEdit1->isEnabled());

    form.CheckBox1->setChecked(false);
    for (QWidget* w : std::initializer_list<QWidget*>{form.RadioButton1, form.RadioButton2, form.SpinEdit1,
                                                      form.CheckBox2, form.CheckBox3, form.ColorButton1})
        EXPECT_FALSE(w->isEnabled());
    EXPECT_FALSE(form.CheckBox3->isChecked());
}

TEST(ConvertDialog, DigitsOnlyAndThePrefixFilter)
{
    ConvertFixture f;
    TConvertForm& form = f.Open();
    form.CheckBox1->setChecked(true);
    QTest::mouseClick(form.RadioButton2, Qt::LeftButton);
    form.NumericEdit1->clear();
    QTest::keyClicks(form.NumericEdit1, "12a3-");
    EXPECT_EQ(form.NumericEdit1->text(), "123");

    BoxAnswerer boxes(QMessageBox::Ok);
    QTest::keyClicks(form.Prefix1, "web?_");
    EXPECT_EQ(form.Prefix1->text(), "web_");
    ASSERT_EQ(boxes.Texts.size(), 1);
    EXPECT_EQ(boxes.Texts[0], "A filename cannot contain any of the following characters\n*:/\\\"<>?|");
}

TEST(ConvertDialog, BrowseKeepsTenFoldersNewestFirst)
{
    ConvertFixture f;
    TConvertForm& form = f.Open();
    QString next;
    form.ChooseFolder = [&](QWidget*) { return next; };
    for (int i = 1; i <= 10; ++i) {
        next = QString("/folder%1").arg(i);
        form.Button3Click();
    }
    EXPECT_EQ(form.OutPutFolder1->count(), 10);
    EXPECT_EQ(form.OutPutFolder1->itemText(0), "/folder10");
    next = "/folder4";  // already listed: selected, not added again
    form.Button3Click();
    EXPECT_EQ(form.OutPutFolder1->count(), 10);
    EXPECT_EQ(form.OutPutFolder1->currentText(), "/folder4");
    next = "/folder11";  // an eleventh: the bottom entry falls out
    form.Button3Click();
    EXPECT_EQ(form.OutPutFolder1->count(), 10);
    EXPECT_EQ(form.OutPutFolder1->itemText(0), "/folder11");
    EXPECT_EQ(form.OutPutFolder1->findText("/folder1"), -1);
    next = "";  // cancelled
    form.Button3Click();
    EXPECT_EQ(form.OutPutFolder1->currentText(), "/folder11");
}

TEST(ConvertDialog, SettingsAreRestored)
{
    ConvertFixture f;
    TSettingsFile s(f.Settings);
    for (int k = 1; k <= 12; ++k) {
        const std::string dir = f.Dir.File("d" + std::to_string(k));
        fs::create_directory(dir);
        s.WriteString("OutPutFolder", "Folder" + std::to_string(k), dir);
    }
    s.WriteString("OutPutFolder", "Folder3", f.Dir.File("gone"));
    s.WriteString("OutPutFolder", "LastUsed", f.Dir.File("d7"));
    s.WriteInteger("Convert", "Format", 14);
    s.WriteInteger("Convert", "OverWrite", 1);
    s.WriteInteger("Convert", "DelFiles", 2);
    s.WriteInteger("Convert", "ThumbColor", 0x123456);
    s.WriteInteger("Convert", "AutoOrient", 0);
    TConvertForm& form = f.Open();
    EXPECT_EQ(form.OutPutFolder1->count(), 10);  // keys 1..11 read, the missing folder dropped, 12 never read
    EXPECT_EQ(form.OutPutFolder1->itemText(0).toStdString(), f.Dir.File("d7"));
    EXPECT_EQ(form.OutPutFolder1->currentIndex(), 0);
    EXPECT_EQ(form.ConvertFormat1->currentIndex(), 14);
    EXPECT_EQ(form.ConvertColor1->currentText(), "True Color - 64K Colors (24 bit)");
    EXPECT_TRUE(form.Button1->isEnabled());
    EXPECT_TRUE(form.CheckBox5->isChecked());
    EXPECT_FALSE(form.CheckBox6->isChecked());
    EXPECT_EQ(form.ColorButton1->Color(), 0x123456u);
    EXPECT_FALSE(form.AutoOrientBox->isChecked());
}

TEST(ConvertDialog, OkChecksInOrder)
{
    struct Case {
        const char* what;
        std::function<void(ConvertFixture&, TConvertForm&)> setup;
        QMessageBox::StandardButton answer;
        QString firstBox;  // "" when no box
        bool starts;
    };
    const QString thumbnail = "You must specify exact size of the thumbnail, please correct and try again!";
    const QString noFolder = "The destination folder does not exist! Please select a valid folder to save the new files to.";
    auto sizeMode = [](TConvertForm& form, const char* w, const char* h) {
        form.CheckBox1->setChecked(true);
        QTest::mouseClick(form.RadioButton2, Qt::LeftButton);
        form.NumericEdit1->setText(w);
        form.NumericEdit2->setText(h);
    };
    const std::vector<Case> cases = {
        {"thumbnail with a 0 side", [&](ConvertFixture&, TConvertForm& form) {
             sizeMode(form, "100", "0");
             form.CheckBox2->setChecked(true);
         }, QMessageBox::Ok, thumbnail, false},
        {"both sides 0", [&](ConvertFixture&, TConvertForm& form) { sizeMode(form, "0", "0"); }, QMessageBox::Ok,
         "Both with and height can't be set to 0(zero), to automatic calculate the size using aspect ratio please set "
         "either height or with to more than >0 and the other size to 0. Please correct and try again!", false},
        {"00 and 0 pass the checks", [&](ConvertFixture&, TConvertForm& form) { sizeMode(form, "00", "0"); },
         QMessageBox::Ok, "", true},
        {"no destination", [](ConvertFixture& f, TConvertForm& form) { form.OutPutFolder1->clear(); (void)f; },
         QMessageBox::Ok, noFolder, false},
        {"pasted prefix", [](ConvertFixture&, TConvertForm& form) { form.Prefix1->setText("a|b"); },
         QMessageBox::Ok, "A filename cannot contain any of the following characters\n*:/\\\"<>?|", false},
        {"TIFF Huffman, answered No", [](ConvertFixture& f, TConvertForm& form) {
             TSettingsFile(f.Settings).WriteString("TIFF", "Compress", "1");
             form.ConvertFormat1->setCurrentIndex(14);
         }, QMessageBox::No,
         "You have selected TIFF saved with Huffman compression. All images will be converted to 2 colors (Black && "
         "white) as this is the max colors that can be used with Huffman compression, do you want to continue?", false},
        {"TIFF CCITT4, answered Yes", [](ConvertFixture& f, TConvertForm& form) {
             TSettingsFile(f.Settings).WriteString("TIFF", "Compress", "3");
             form.ConvertFormat1->setCurrentIndex(14);
         }, QMessageBox::Yes,
         "You have selected TIFF saved as FAX - CCITT4. All images will be converted to 2 colors (Black && white) as "
         "this is the max colors that can be used with FAX - CCITT4 compression, do you want to continue?", true},
        {"TIFF fax with black and white: no question", [](ConvertFixture& f, TConvertForm& form) {
             TSettingsFile(f.Settings).WriteString("TIFF", "Compress", "2");
             form.ConvertFormat1->setCurrentIndex(14);
             form.ConvertColor1->setCurrentIndex(0);
         }, QMessageBox::No, "", true},
        {"BMP RLE with 256 colours asks", [](ConvertFixture& f, TConvertForm& form) {
             TSettingsFile(f.Settings).WriteString("BMP", "Encode", "1");
             form.ConvertFormat1->setCurrentIndex(20);
             form.ConvertColor1->setCurrentText("256 Colors (8 bit)");
         }, QMessageBox::No,
         "You have selected BMP saved with RLE compression. All images will be converted to 256 colors as this is the "
         "max colors that can be used with RLE compression, do you want to continue?", false},
        {"BMP RLE with gray does not ask", [](ConvertFixture& f, TConvertForm& form) {
             TSettingsFile(f.Settings).WriteString("BMP", "Encode", "1");
             form.ConvertFormat1->setCurrentIndex(20);
             form.ConvertColor1->setCurrentText("Grayscale");
         }, QMessageBox::No, "", true},
        {"DIB RLE asks with its own section", [](ConvertFixture& f, TConvertForm& form) {
             TSettingsFile(f.Settings).WriteString("DIB", "Encode", "1");
             form.ConvertFormat1->setCurrentIndex(21);
         }, QMessageBox::No,
         "You have selected DIB saved with RLE compression. All images will be converted to 256 colors as this is the "
         "max colors that can be used with RLE compression, do you want to continue?", false},
    };
    for (const Case& c : cases) {
        ConvertFixture f;
        TConvertForm& form = f.Open();
        form.ChooseFolder = [&](QWidget*) { return QString::fromStdString(f.Dir.Path().string()); };
        form.Button3Click();
        c.setup(f, form);
        BoxAnswerer boxes(c.answer);
        form.Button5Click();
        QApplication::processEvents();
        EXPECT_EQ(boxes.Texts.value(0), c.firstBox) << c.what;
        EXPECT_EQ(f.Started.size(), c.starts ? 1u : 0u) << c.what;
        EXPECT_EQ(fs::exists(f.Settings) && TSettingsFile(f.Settings).ValueExists("Convert", "Format"), c.starts)
            << c.what;
    }
}

TEST(ConvertDialog, OkSavesSettingsAndCompletesTheJob)
{
    ConvertFixture f;
    TSettingsFile s(f.Settings);
    for (int k = 1; k <= 6; ++k)
        s.WriteString("OutPutFolder", "Folder" + std::to_string(k), "/old" + std::to_string(k));
    TConvertForm& form = f.Open();
    QStringList folders;
    for (const char* n : {"o1", "o2", "o3"}) {
        const std::string d = f.Dir.File(n);
        fs::create_directory(d);
        folders.push_back(QString::fromStdString(d));
    }
    int at = 0;
    form.ChooseFolder = [&](QWidget*) { return folders[at++]; };
    form.Button3Click();
    form.Button3Click();
    form.Button3Click();  // o3 on top, selected
    form.ConvertFormat1->setCurrentIndex(12);
    form.ConvertColor1->setCurrentText("Grayscale");
    form.CheckBox1->setChecked(true);
    QTest::mouseClick(form.RadioButton2, Qt::LeftButton);
    form.NumericEdit1->setText("160");
    form.NumericEdit2->setText("120");
    form.CheckBox2->setChecked(true);
    form.CheckBox3->setChecked(true);
    form.Prefix1->setText("t_");
    form.CheckBox6->setChecked(true);
    form.AutoOrientBox->setChecked(false);
    form.Button5Click();
    ASSERT_EQ(f.Started.size(), 1u);
    const TConversionJob& job = f.Started[0];
    EXPECT_EQ(job.FormatIndex, 12);
    EXPECT_EQ(job.ColorMode, 4);
    EXPECT_TRUE(job.Resample);
    EXPECT_FALSE(job.SizeByPercent);
    EXPECT_EQ(job.WidthOrPercent, 159);  // lowered by one for the frame
    EXPECT_EQ(job.Height, 119);
    EXPECT_TRUE(job.Thumbnail && job.Frame && job.DeleteOriginals);
    EXPECT_FALSE(job.AutoOrient);
    EXPECT_EQ(job.NamePrefix, "t_");
    EXPECT_EQ(job.OutputFolder, folders[2].toStdString() + "/");
    TSettingsFile after(f.Settings);
    EXPECT_EQ(after.ReadString("OutPutFolder", "Folder1", ""), folders[2].toStdString());
    EXPECT_EQ(after.ReadString("OutPutFolder", "Folder3", ""), folders[0].toStdString());
    EXPECT_EQ(after.ReadString("OutPutFolder", "Folder4", ""), "/old4");  // longer old lists keep their tail
    EXPECT_EQ(after.ReadString("OutPutFolder", "LastUsed", ""), folders[2].toStdString());
    EXPECT_EQ(after.ReadInteger("Convert", "Format", -1), 12);
    EXPECT_EQ(after.ReadInteger("Convert", "Color", -1), 3);
    EXPECT_EQ(after.ReadInteger("Convert", "DelFiles", -1), 1);
    EXPECT_EQ(after.ReadInteger("Convert", "AutoOrient", -1), 0);
}

// A phone picture stored sideways (EXIF orientation 6) shows upright in the thumbnail grid.
TEST(ThumbGrid, ThumbnailsAreUpright)
{
    test::TempDir dir;
    const std::string path = dir.File("phone.jpg");
    test::WriteOrientedJpeg(path, 60, 20, 6);
    const QImage thumb = LoadThumbnail(QString::fromStdString(path), 96);
    ASSERT_FALSE(thumb.isNull());
    EXPECT_GT(thumb.height(), thumb.width());
}

TEST(ConvertDialog, FlattenIsRememberedAndReachesTheJob)
{
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored);
        ConvertFixture f;
        if (stored)
            TSettingsFile(f.Settings).WriteInteger("Convert", "Flatten", 1);
        TConvertForm& form = f.Open();
        form.ChooseFolder = [&](QWidget*) { return QString::fromStdString(f.Dir.Path().string()); };
        form.Button3Click();
        EXPECT_EQ(form.CheckBoxFlatten->isChecked(), stored);
        // The background colour is the flattening colour, also without a thumbnail.
        EXPECT_EQ(form.ColorButton1->isEnabled(), stored);
        form.CheckBoxFlatten->setChecked(!stored);
        EXPECT_EQ(form.ColorButton1->isEnabled(), !stored);
        form.Button5Click();
        ASSERT_EQ(f.Started.size(), 1u);
        EXPECT_EQ(f.Started[0].FlattenTransparency, !stored);
        EXPECT_EQ(TSettingsFile(f.Settings).ReadInteger("Convert", "Flatten", -1), stored ? 0 : 1);
    }
}

TEST(ConvertDialog, MissingOptionsLibraryIsReported)
{
    ConvertFixture f;
    TConvertForm& form = f.Open();
    SetOptionsLibraryPath(QString::fromStdString(f.Dir.File("libmain.so")));
    BoxAnswerer boxes(QMessageBox::Ok);
    form.ConvertFormat1->setCurrentIndex(3);
    form.Button1Click();
    ASSERT_EQ(boxes.Texts.size(), 1);
    EXPECT_EQ(boxes.Texts[0], "Module load fail, please reinstall application");
    SetOptionsLibraryPath(QString());
}

TEST(RunWindow, ConvertsClosesAndReportsSkips)
{
    test::TempDir in, out;
    WriteBmp(in.File("a.bmp"));
    WriteBmp(in.File("b.bmp"));
    TConversionJob job;
    job.FormatIndex = 20;
    job.ColorMode = 6;
    job.OutputFolder = out.Path().string();
    const QStringList list = {QString::fromStdString(in.File("a.bmp")), QString::fromStdString(in.File("gone.bmp")),
                              QString::fromStdString(in.File("b.bmp"))};
    TProgressForm run(job, list, in.File("settings.ini"));
    QString report;
    run.ShowReport = [&](const QString& text) { report = text; };
    EXPECT_EQ(run.windowTitle(), "Processing files...");
    EXPECT_EQ(run.Label1->text(), "Current file: ");
    QElapsedTimer clock;
    clock.start();
    run.exec();
    EXPECT_TRUE(fs::exists(out.File("a.bmp")));
    EXPECT_TRUE(fs::exists(out.File("b.bmp")));
    EXPECT_EQ(run.ProgressBar1->value(), 3);
    EXPECT_TRUE(report.startsWith("2 converted, 1 skipped, 0 failed")) << report.toStdString();
    EXPECT_TRUE(report.contains("gone.bmp: file not found"));
}

TEST(RunWindow, OverwriteQuestionIsAskedOnce)
{
    test::TempDir a, b, out;
    WriteBmp(a.File("p.bmp"));
    WriteBmp(b.File("p.bmp"));
    WriteBmp(out.File("p.bmp"));
    TConversionJob job;
    job.FormatIndex = 20;
    job.ColorMode = 6;
    job.OutputFolder = out.Path().string();
    TProgressForm run(job, {QString::fromStdString(a.File("p.bmp")), QString::fromStdString(b.File("p.bmp"))},
                      out.File("settings.ini"));
    BoxAnswerer boxes(QMessageBox::No);
    run.exec();
    ASSERT_EQ(boxes.Texts.size(), 1);
    EXPECT_EQ(boxes.Texts[0], "File: p.bmp already exists in this folder, do you want to overwrite files that already "
                              "exists? Answering YES will overwrite all other files that already exists in this folder.");
    EXPECT_TRUE(fs::exists(out.File("p~1.bmp")));
    EXPECT_TRUE(fs::exists(out.File("p~2.bmp")));
}

namespace {

struct MainFixture {
    test::TempDir Dir;
    MainWindow Window;
    MainFixture() { Window.SettingsPath = Dir.File("settings.ini"); }
    QString File(const std::string& name, bool create = true)
    {
        const std::string p = Dir.File(name);
        if (create)
            WriteBmp(p);
        return QString::fromStdString(p);
    }
    void Drop(const QStringList& files)
    {
        auto* mime = new QMimeData;
        QList<QUrl> urls;
        for (const QString& f : files)
            urls.push_back(QUrl::fromLocalFile(f));
        mime->setUrls(urls);
        QWidget* target = Window.WorkList1->viewport();
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &drop);
        delete mime;
    }
};

}  // namespace

TEST(MainWindow, AddingRules)
{
    MainFixture m;
    const QString a = m.File("a.bmp"), b = m.File("b.bmp"), c = m.File("c.png"), d = m.File("d.jpg"),
                  e = m.File("e.gif"), txt = m.File("notes.txt");
    BoxAnswerer boxes(QMessageBox::Ok);
    m.Drop({b});
    m.Drop({a, b, c, d, e});  // the second is already there: the others are added, no message
    EXPECT_EQ(m.Window.Worklist(), (QStringList{b, a, c, d, e}));
    EXPECT_TRUE(boxes.Texts.isEmpty());
    m.Drop({a});  // one file already there
    QApplication::processEvents();
    EXPECT_EQ(boxes.Texts, QStringList{"Item already in worklist!"});
    m.Drop({txt});  // not an accepted extension: nothing, no message
    QApplication::processEvents();
    EXPECT_EQ(boxes.Texts.size(), 1);
    EXPECT_EQ(m.Window.Worklist().size(), 5);
    EXPECT_EQ(m.Window.StatusText->text(), "Worklist: 5 Files");

    // The same path in another letter case is another entry; a missing file is not added.
    m.Window.AddFiles({a.toUpper(), m.File("missing.bmp", false)}, true, false);
    EXPECT_EQ(m.Window.Worklist().size(), 5 + (fs::exists(a.toUpper().toStdString()) ? 1 : 0));

    m.Window.WorkList1->setCurrentRow(-1);
    m.Window.WorkList1->clearSelection();
    m.Window.ClearSelectedClick();  // nothing selected: nothing changes
    EXPECT_EQ(m.Window.Worklist().size(), 5);
    m.Window.WorkList1->setCurrentRow(1);
    m.Window.ClearSelectedClick();
    EXPECT_EQ(m.Window.Worklist(), (QStringList{b, c, d, e}));
    EXPECT_EQ(m.Window.StatusText->text(), "Worklist: 4 Files");
}

TEST(MainWindow, FileListAndThumbnailButtons)
{
    MainFixture m;
    m.File("a.bmp");
    m.File("b.bmp");
    m.File("c.txt");
    m.Window.show();
    m.Window.SelectFolder(QString::fromStdString(m.Dir.Path().string()));
    // The file system model fills in the background.
    for (int i = 0; i < 200 && m.Window.Worklist().size() < 2; ++i) {
        QTest::qWait(20);
        m.Window.AllFilesClick();
    }
    EXPECT_EQ(m.Window.Worklist().size(), 2);
    BoxAnswerer boxes(QMessageBox::Ok);
    m.Window.AllFilesClick();  // every file already listed: no change, no message
    QApplication::processEvents();
    EXPECT_TRUE(boxes.Texts.isEmpty());

    m.Window.ClearWorklistClick();
    m.Window.ViewThumbnailsClick();
    ASSERT_TRUE(m.Window.ViewThumbnails1->isChecked());
    EXPECT_EQ(m.Window.Thumbs->Model()->Files().size(), 2);  // the text file is no image
    QTest::keyClick(m.Window.Thumbs, Qt::Key_A, Qt::ControlModifier);
    m.Window.AddButtonClick();
    EXPECT_EQ(m.Window.Worklist().size(), 2);
    const QVariant thumb = m.Window.Thumbs->Model()->data(m.Window.Thumbs->Model()->index(0), Qt::DecorationRole);
    EXPECT_FALSE(thumb.value<QPixmap>().isNull());
    m.Window.ViewThumbnailsClick();
    EXPECT_FALSE(m.Window.ViewThumbnails1->isChecked());
}

TEST(MainWindow, WorklistFilesAndTheClearingTimer)
{
    MainFixture m;
    const QString a = m.File("a.bmp"), b = m.File("b.bmp");
    m.Window.AddFiles({a, b}, true, false);
    const QString saved = QString::fromStdString(m.Dir.File("list.txt"));
    ASSERT_TRUE(m.Window.SaveWorklist(saved));
    test::WriteFileBytes(m.Dir.File("list2.txt"), {});
    m.Window.ClearWorklistClick();
    m.Window.AddFiles({m.File("c.bmp")}, true, false);
    ASSERT_TRUE(m.Window.OpenWorklist(saved));  // replaces what was there
    EXPECT_EQ(m.Window.Worklist(), (QStringList{a, b}));

    m.Window.StartClearingTimer();
    EXPECT_EQ(m.Window.Worklist().size(), 2);
    QTest::qWait(1300);
    EXPECT_TRUE(m.Window.Worklist().isEmpty());
    EXPECT_EQ(m.Window.StatusText->text(), "Worklist: 0 Files");

    BoxAnswerer boxes(QMessageBox::Ok);
    m.Window.ConvertClick();
    QApplication::processEvents();
    EXPECT_EQ(boxes.Texts, QStringList{"There are no files in the worklist!"});
}

TEST(MainWindow, ConvertsFromTheWorklist)
{
    MainFixture m;
    const QString a = m.File("a.bmp");
    const std::string out = m.Dir.File("out");
    fs::create_directory(out);
    m.Window.AddFiles({a}, true, false);
    m.Window.ConvertClick();
    QApplication::processEvents();
    auto* form = m.Window.findChild<TConvertForm*>();
    ASSERT_NE(form, nullptr);
    form->ChooseFolder = [&](QWidget*) { return QString::fromStdString(out); };
    form->Button3Click();
    form->ConvertFormat1->setCurrentIndex(20);
    form->CheckBox6->setChecked(true);
    form->Button5Click();  // runs the real run window modally
    EXPECT_TRUE(fs::exists(out + "/a.bmp"));
    EXPECT_FALSE(fs::exists(a.toStdString()));
    QTest::qWait(1300);  // deleted originals: the worklist empties a second later
    EXPECT_TRUE(m.Window.Worklist().isEmpty());
}

TEST(ThumbGrid, AGifShowsItsWholeScreen)
{
    // A red and blue frame at (5, 10): the screen is 21 x 26 and its background blue.
    InstallLzwHooks();  // the main window's start-up does this in the program
    test::TempDir dir;
    TIEBitmap frame;
    test::MakeRgb(frame, 16, 16, [](int x, int) { return x < 8 ? TIERGB{0, 0, 255} : TIERGB{255, 0, 0}; });
    TImageIO io(&frame);
    io.Params.GifXPos = 5;
    io.Params.GifYPos = 10;
    io.Params.GifBackground = TIERGB{255, 0, 0};
    io.SaveGif(dir.File("offset.gif"));
    ASSERT_FALSE(io.AbortFlag);
    const QImage thumb = LoadThumbnail(QString::fromStdString(dir.File("offset.gif")), 96);
    ASSERT_FALSE(thumb.isNull());
    EXPECT_EQ(thumb.height(), 96);  // the screen is taller than wide, the frame alone square
    EXPECT_LT(thumb.width(), 80);
    EXPECT_EQ(thumb.pixelColor(2, 2), QColor(0, 0, 255));
    EXPECT_EQ(thumb.pixelColor(40, 80), QColor(255, 0, 0));
}
