// The options library: its dialogs driven directly, and the built libmain.so called through its
// exports the way the program calls it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>

#include "widgets/colorbutton.h"
#include "engine/conversionjob.h"
#include "engine/settingsfile.h"
#include "app/optionslibrary.h"
#include "imaging/io/imageio.h"
#include "options/formatdialogs.h"
#include "options/generaloptions.h"
#include "options/imageview.h"
#include "options/previewdialog.h"
#include "options/qualityoptions.h"
#include "support/mixedphotos.h"
#include "support/testsupport.h"

using namespace pixmill;
namespace fs = std::filesystem;

namespace {

// Points every settings.ini access of this process (the library's included) at a fresh file.
struct SettingsScope {
    // Dir is declared before Path so that it is built first; Path's initializer asks Dir for a
    // file name inside the temporary folder.
    test::TempDir Dir;
    std::string Path = Dir.File("settings.ini");
    // The third argument 1 overwrites any earlier value, so the newest scope always wins. The
    // destructor removes the variable instead of restoring an earlier value.
    SettingsScope() { setenv("PIXMILL_SETTINGS", Path.c_str(), 1); }
    ~SettingsScope() { unsetenv("PIXMILL_SETTINGS"); }
    // Each call opens a new TSettingsFile on the same path, so reads made after a dialog's OK see
    // what the dialog wrote, not a cached copy.
    TSettingsFile File() const { return TSettingsFile(Path); }
};

// Runs handler on the next modal window that comes up (once).
class ModalWatcher {
public:
    // The timer polls every 5 ms and fires only while an event loop runs, which a modal dialog's
    // own exec loop provides. That lets the handler act on a dialog that blocks the calling test.
    explicit ModalWatcher(std::function<void(QWidget*)> handler) : Handler(std::move(handler))
    {
        Timer.setInterval(5);
        QObject::connect(&Timer, &QTimer::timeout, [this] {
            QWidget* w = QApplication::activeModalWidget();
            // Last keeps a window that stays modal across several ticks from being handled again.
            // A different modal widget that comes up later, such as a message box over the dialog,
            // is handled and recorded too.
            if (!w || w == Last)
                return;
            Last = w;
            // The title is recorded before the handler runs, because the handler usually closes
            // the window.
            Titles.push_back(w->windowTitle());
            Handler(w);
        });
        Timer.start();
    }
    // Titles lists, in order, every modal window the watcher handled; tests compare it with the
    // exact list of windows they expect.
    QStringList Titles;

private:
    std::function<void(QWidget*)> Handler;
    QWidget* Last = nullptr;
    // The timer is declared last, so it is destroyed first, and its lambda cannot fire while
    // Handler or Last are being torn down.
    QTimer Timer;
};

// Searches all descendants, not only direct children, and clicks the first button whose text
// matches exactly. When none matches, it records a non-fatal gtest failure and returns, so the
// test goes on.
void ClickButton(QWidget* w, const QString& text)
{
    for (QPushButton* b : w->findChildren<QPushButton*>())
        if (b->text() == text) {
            b->click();
            return;
        }
    ADD_FAILURE() << "no button " << text.toStdString();
}

// Returns the first radio button among all descendants whose text matches exactly, or nullptr when
// there is none.
QRadioButton* Radio(QWidget* w, const QString& text)
{
    for (QRadioButton* r : w->findChildren<QRadioButton*>())
        if (r->text() == text)
            return r;
    return nullptr;
}

// The directory comes from the PIXMILL_BIN_DIR macro; the library is looked up there under the
// name libmain.so.
std::string LibraryPath() { return std::string(PIXMILL_BIN_DIR) + "/libmain.so"; }

}  // namespace

// With transparency stored as off, the stored colour 255 is neither shown nor kept. The picker
// shows 0 and is disabled, and OK writes Color 0. Version index 1 is written as "89".
TEST(OptionDialogs, GifKeepsItsColourOnlyWhenTransparent)
{
    SettingsScope s;
    s.File().WriteString("GIF", "Transparent", "0");
    s.File().WriteInteger("GIF", "Color", 255);
    TGIFOptions d(nullptr);
    EXPECT_FALSE(d.Transparent->isChecked());
    EXPECT_EQ(d.TransparentColor->Color(), 0u);
    EXPECT_FALSE(d.TransparentColor->isEnabled());
    EXPECT_EQ(d.Version.Selected(), 1);
    d.OkButton->click();
    EXPECT_EQ(s.File().ReadString("GIF", "Color", ""), "0");
    EXPECT_EQ(s.File().ReadString("GIF", "Version", ""), "89");
    EXPECT_EQ(s.File().ReadString("GIF", "Transparent", ""), "0");
}

// Table-driven: each case stores keys, opens the dialog the case's description names, checks the
// controls, presses OK and compares the written keys.
TEST(OptionDialogs, ReadingAndWritingRules)
{
    struct Case {
        const char* what;
        std::vector<std::array<const char*, 3>> stored;
        std::function<void(QWidget*)> check;                 // on the opened dialog
        std::vector<std::array<const char*, 3>> written;  // after OK
    };
    const std::vector<Case> cases = {
        {"TIFF with an unknown choice keeps LZW", {{"TIFF", "Compress", "7"}},
         [](QWidget* w) { EXPECT_TRUE(Radio(w, "LZW compression")->isChecked()); },
         {{"TIFF", "Compress", "0"}, {"TIFF", "Color", "0"}}},
        {"TIFF packbits and CMYK", {{"TIFF", "Compress", "4"}, {"TIFF", "Color", "1"}},
         [](QWidget* w) {
             // Compress 4 and Color 1 are read back as the Packbits and CMYK buttons, and OK
             // writes the same numbers back unchanged.
             EXPECT_TRUE(Radio(w, "Packbits")->isChecked());
             EXPECT_TRUE(Radio(w, "CMYK")->isChecked());
         },
         {{"TIFF", "Compress", "4"}, {"TIFF", "Color", "1"}}},
        {"PCX version 2", {{"PCX", "Version", "2"}}, [](QWidget* w) { EXPECT_TRUE(Radio(w, "Version 2")->isChecked()); },
         {{"PCX", "Version", "2"}}},
        {"PCX default", {}, [](QWidget* w) { EXPECT_TRUE(Radio(w, "Version 5")->isChecked()); }, {{"PCX", "Version", "5"}}},
        {"Targa none", {{"TGA", "Compress", "0"}}, [](QWidget* w) { EXPECT_TRUE(Radio(w, "None")->isChecked()); },
         {{"TGA", "Compress", "0"}}},
        {"PNG level and interlace", {{"PNG", "Compression", "7"}, {"PNG", "Interlaced", "1"}},
         [](QWidget* w) {
             // The PNG dialog is expected to hold a single slider, so findChild returns the
             // compression level, 7 here.
             EXPECT_EQ(w->findChild<QSlider*>()->value(), 7);
             EXPECT_TRUE(Radio(w, "Interlaced")->isChecked());
         },
         {{"PNG", "Compression", "7"}, {"PNG", "Interlaced", "1"}}},
        {"JPEG 2000 lossless disables the slider", {{"JPEG2000", "Lossy", "0"}, {"JPEG2000", "Compress", "40"}},
         [](QWidget* w) {
             // Lossless disables the slider but keeps its stored value, 40, which OK writes back
             // untouched.
             EXPECT_TRUE(Radio(w, "Lossless")->isChecked());
             EXPECT_FALSE(w->findChild<QSlider*>()->isEnabled());
             EXPECT_EQ(w->findChild<QSlider*>()->value(), 40);
         },
         {{"JPEG2000", "Lossy", "0"}, {"JPEG2000", "Compress", "40"}}},
        {"JPEG progressive", {{"JPEG", "Progressive", "1"}, {"JPEG", "Smooth", "30"}},
         [](QWidget* w) { EXPECT_TRUE(Radio(w, "Progressive")->isChecked()); },
         {{"JPEG", "Progressive", "1"}, {"JPEG", "Compress", "10"}, {"JPEG", "Smooth", "30"}}},
    };
    // Each case gets its own SettingsScope, so keys written by one case cannot show up in the
    // next.
    for (const Case& c : cases) {
        SettingsScope s;
        for (const auto& k : c.stored)
            s.File().WriteString(k[0], k[1], k[2]);
        std::unique_ptr<TOptionsDialogBase> d;
        const std::string what = c.what;
        // The dialog type is chosen by the prefix of the description. "JPEG 2000 ..." is tested
        // before the fallback, so only "JPEG progressive" reaches TJPGOptions. That case also
        // expects Compress "10" to be written although none was stored.
        if (what.rfind("TIFF", 0) == 0)
            d = std::make_unique<TTiffOptions>(nullptr);
        else if (what.rfind("PCX", 0) == 0)
            d = std::make_unique<TPCXOptions>(nullptr);
        else if (what.rfind("Targa", 0) == 0)
            d = std::make_unique<TTGAOptions>(nullptr);
        else if (what.rfind("PNG", 0) == 0)
            d = std::make_unique<TPNGOptions>(nullptr);
        else if (what.rfind("JPEG 2000", 0) == 0)
            d = std::make_unique<TJPG2000Options>(nullptr);
        else
            d = std::make_unique<TJPGOptions>(nullptr);
        // SCOPED_TRACE adds the case's description to every failure reported in this iteration.
        SCOPED_TRACE(c.what);
        c.check(d.get());
        d->OkButton->click();
        // "(absent)" as the default tells a key that was never written apart from one written with
        // an empty value.
        for (const auto& k : c.written)
            EXPECT_EQ(s.File().ReadString(k[0], k[1], "(absent)"), k[2]) << k[0] << "." << k[1];
    }
}

// The slider and spin box of each pair are linked both ways: 35 set on the slider shows in the
// spin box, 60 set on the spin box moves the slider, and 0 reaches the slider from Smooth's spin
// box.
TEST(OptionDialogs, SlidersAndSpinBoxesAgree)
{
    SettingsScope s;
    TJPGOptions d(nullptr);
    d.Compression.Slider->setValue(35);
    EXPECT_EQ(d.Compression.Spin->value(), 35);
    d.Compression.Spin->setValue(60);
    EXPECT_EQ(d.Compression.Slider->value(), 60);
    d.Smooth.Spin->setValue(0);
    EXPECT_EQ(d.Smooth.Slider->value(), 0);
}

TEST(OptionDialogs, RunOptimizerThenCancelShowsTheFileValues)
{
    SettingsScope s;
    s.File().WriteInteger("JPEG", "Compress", 20);
    TJPGOptions d(nullptr);
    // After the optimizer is cancelled, the page shows 20 from the file, not the unsaved 77, so
    // the preview dialog works from the file.
    d.Compression.SetValue(77);  // not written before the preview
    ModalWatcher watcher([](QWidget* w) { ClickButton(w, "Cancel"); });
    d.RunOptimizerClick();
    // Exactly one modal window comes up, and it is the JPEG optimizer, not a JPEG 2000 one.
    EXPECT_EQ(watcher.Titles, QStringList{"JPEG Optimizer"});
    EXPECT_EQ(d.Compression.Value(), 20);
    // -1 is returned only if the key is missing, so 0 shows the optimizer recorded that it was
    // opened in JPEG mode.
    EXPECT_EQ(s.File().ReadInteger("Dialog", "JPEG2000", -1), 0);
}

// Mode 2 makes the dialog edit the DIB section. Mode is set before show() because the test name
// says the section is read when the dialog is shown.
TEST(OptionDialogs, BmpDialogReadsItsModesSectionWhenShown)
{
    SettingsScope s;
    s.File().WriteString("DIB", "Format", "o");
    s.File().WriteString("BMP", "Encode", "1");
    TBMPOptions dib(nullptr);
    dib.Mode = 2;
    dib.show();
    // The stored lower-case "o" is matched as "O", and OK writes the upper-case form.
    EXPECT_EQ(dib.Format.Selected(), 1);  // "o" in upper case selects OS/2
    // DIB has no Encode key, so index 0 is shown; BMP's Encode of 1 is not used.
    EXPECT_EQ(dib.Encoding.Selected(), 0);
    dib.OkButton->click();
    EXPECT_EQ(s.File().ReadString("DIB", "Format", ""), "O");
    EXPECT_EQ(s.File().ReadString("DIB", "Encode", ""), "0");
    EXPECT_EQ(s.File().ReadString("BMP", "Encode", ""), "1");  // the other section is left alone
}

// No SettingsScope here: the path is set by hand to a name below a regular file, so the settings
// file can never be created there.
TEST(OptionDialogs, AFailedWriteKeepsTheDialogOpen)
{
    test::TempDir dir;
    test::WriteFileBytes(dir.File("plain"), {1});
    const std::string bad = dir.File("plain") + "/settings.ini";  // a file where a folder should be
    setenv("PIXMILL_SETTINGS", bad.c_str(), 1);
    TPCXOptions d(nullptr);
    d.show();
    QStringList texts;
    // The watcher records the message box text and clicks its OK. OkButton's click runs the box
    // modally, so the watcher must exist before the click.
    ModalWatcher watcher([&](QWidget* w) {
        if (auto* box = qobject_cast<QMessageBox*>(w))
            texts.push_back(box->text());
        ClickButton(w, "OK");
    });
    d.OkButton->click();
    // Cleared right after the click, since no SettingsScope will remove it.
    unsetenv("PIXMILL_SETTINGS");
    // The message quotes the full path that failed, and the dialog stays open instead of closing
    // on a write it could not do.
    EXPECT_EQ(texts, QStringList{QString::fromStdString("Unable to write to " + bad)});
    EXPECT_TRUE(d.isVisible());
}

// The icon sizes: the usual ones ticked at first, one size always kept, OK writing each as a flag.
TEST(OptionDialogs, IconSizes)
{
    SettingsScope s;
    TICOOptions d(nullptr);
    QStringList ticked;
    for (const auto& [key, box] : d.Sizes)
        if (box->isChecked())
            ticked.push_back(box->text());
    // Six sizes start ticked, listed in the order of d.Sizes.
    EXPECT_EQ(ticked, QStringList({ "16 x 16", "24 x 24", "32 x 32", "48 x 48", "64 x 64", "256 x 256 (PNG)" }));
    // After every box is unticked, exactly one stays checked: the last entry, 256 x 256. The
    // dialog refuses to leave no size at all.
    for (const auto& [key, box] : d.Sizes)
        box->setChecked(false);
    ASSERT_EQ(std::count_if(d.Sizes.begin(), d.Sizes.end(), [](const auto& e) { return e.second->isChecked(); }), 1);
    EXPECT_TRUE(d.Sizes.back().second->isChecked());
    // Sizes[1] is expected to be the 24 x 24 entry, since OK then writes Size24 as "1".
    d.Sizes[1].second->setChecked(true);
    d.OkButton->click();
    const TSettingsFile f = s.File();
    EXPECT_EQ(f.ReadString("ICO", "Size24", ""), "1");
    EXPECT_EQ(f.ReadString("ICO", "Size256", ""), "1");
    // An unticked size is written as "0" rather than left out.
    EXPECT_EQ(f.ReadString("ICO", "Size16", ""), "0");
}

// WebP, AVIF, JPEG XL and HEIC: each dialog shows its section clamped to the encoder's ranges,
// "Lossless" turns the quality off, and OK writes the whole section, which the next run reads.
TEST(QualityOptions, EachDialogReadsAndWritesItsSection)
{
    // Worked values: WebP Quality 150 and Effort 9 show as 100 and 6; AVIF Speed -2 shows as 0,
    // and its missing Quality as 60; JXL Quality "abc" falls back to 90, and Effort 0 is raised to
    // 1; HEIC has no effort control.
    const struct {
        const char* section;
        const char* caption;
        std::vector<std::array<const char*, 2>> stored;  // keys of the section before the dialog opens
        int quality, effort;  // what the dialog then shows (effort -1: no such control)
        bool lossless;
        std::vector<std::array<const char*, 2>> written;  // after quality 33 and OK
    } cases[] = {
        {"WEBP", "WebP Save Options", {{"Quality", "150"}, {"Effort", "9"}, {"Lossless", "1"}}, 100, 6,
         true, {{"Quality", "33"}, {"Lossless", "0"}, {"Effort", "6"}}},
        {"AVIF", "AVIF Save Options", {{"Speed", "-2"}}, 60, 0, false,
         {{"Quality", "33"}, {"Speed", "0"}}},
        {"JXL", "JPEG XL Save Options", {{"Quality", "abc"}, {"Effort", "0"}}, 90, 1, false,
         {{"Quality", "33"}, {"Lossless", "0"}, {"Effort", "1"}}},
        {"HEIC", "HEIC Save Options", {{"Lossless", "1"}, {"Quality", "12"}}, 12, -1, true,
         {{"Quality", "33"}, {"Lossless", "0"}}},
    };
    for (const auto& c : cases) {
        SettingsScope s;
        // The format description returned for a section name supplies the section, extension,
        // writer, name and keys that the dialog and this test both use.
        const TIEOutputFormat& format = QualityFormatOfSection(c.section);
        SCOPED_TRACE(format.Section);
        for (const auto& [key, value] : c.stored)
            s.File().WriteString(format.Section, key, value);
        TQualityOptions d(nullptr, format);
        EXPECT_EQ(d.windowTitle(), c.caption);
        EXPECT_EQ(d.Controls.Quality.Value(), c.quality);
        EXPECT_EQ(d.Controls.Quality.Spin->value(), c.quality);
        // Effort.Slider is null for a format without an effort key; -1 stands for that case in the
        // table.
        EXPECT_EQ(d.Controls.Effort.Slider ? d.Controls.Effort.Value() : -1, c.effort);
        // The Lossless box exists exactly when the format declares a Lossless key.
        EXPECT_EQ(d.Controls.Lossless != nullptr, format.Key("Lossless") != nullptr);
        EXPECT_EQ(d.Controls.Lossless && d.Controls.Lossless->isChecked(), c.lossless);
        EXPECT_EQ(d.Controls.Quality.Slider->isEnabled(), !c.lossless);
        // Only HEIC gets no optimizer button; the other three formats have a preview.
        EXPECT_EQ(d.RunOptimizer != nullptr, format.Extension != "heic");  // no HEIC preview
        if (d.Controls.Lossless)
            d.Controls.Lossless->setChecked(false);
        // Unticking Lossless must re-enable the quality controls before 33 can be set.
        EXPECT_TRUE(d.Controls.Quality.Spin->isEnabled());
        d.Controls.Quality.Spin->setValue(33);
        EXPECT_EQ(d.Controls.Quality.Slider->value(), 33);
        d.OkButton->click();
        EXPECT_EQ(d.result(), QDialog::Accepted);
        for (const auto& [key, value] : c.written)
            EXPECT_EQ(s.File().ReadString(format.Section, key, "(absent)"), value) << key;
        // LoadFormatSettings reads the file the way a conversion run does, so quality 33 proves
        // the dialog and the run agree on key names.
        const TFormatSettings run = LoadFormatSettings(s.File());
        EXPECT_EQ(run.For(format).Get("Quality"), 33);
    }
}

// Same rule as the JPEG test above: the unsaved 77 gives way to the file's 20 after the optimizer
// is cancelled. The title comes from the format's name.
TEST(QualityOptions, RunOptimizerThenCancelShowsTheFileValues)
{
    SettingsScope s;
    s.File().WriteInteger("WEBP", "Quality", 20);
    TQualityOptions d(nullptr, QualityFormatOfSection("WEBP"));
    d.Controls.Quality.SetValue(77);
    ModalWatcher watcher([](QWidget* w) { ClickButton(w, "Cancel"); });
    d.RunOptimizerClick();
    EXPECT_EQ(watcher.Titles, QStringList{"WebP Optimizer"});
    EXPECT_EQ(d.Controls.Quality.Value(), 20);
}

// The preview of WebP, AVIF and JPEG XL writes with the page's values and reads the file back; the
// size shown is the file's; OK stores the page in the format's section.
TEST(PreviewDialog, QualityFormatsShowTheCompressedFileAndItsSize)
{
    // Skipped as a whole when a newer codec is unavailable in this build.
    if (!test::MissingNewerCodec().empty())
        GTEST_SKIP() << "the " << test::MissingNewerCodec() << " codec has not landed";
    SettingsScope s;
    test::TempDir dir;
    TIEBitmap img;
    test::MakeTestImage(img, 64, 48);
    TImageIO io(&img);
    io.SaveBmp(dir.File("src.bmp"));
    for (const char* section : {"WEBP", "AVIF", "JXL"}) {
        const TIEOutputFormat& format = QualityFormatOfSection(section);
        SCOPED_TRACE(format.Section);
        const TIEFileFormatInfo* info = IEFileFormatGetInfo(format.Writer);
        ASSERT_NE(info, nullptr);
        // A format without both read and write functions is reported as a failure and skipped, so
        // the other formats are still tested.
        if (!info->WriteFunction || !info->ReadFunction) {
            ADD_FAILURE() << "no " << format.Name << " codec";
            continue;
        }
        TJPGOptimize d(nullptr, format);
        EXPECT_EQ(d.windowTitle(), QString("%1 Optimizer").arg(QString::fromStdString(format.Name)));
        // Quality formats get a single settings page, unlike JPEG's two.
        EXPECT_EQ(d.Pages->count(), 1);
        ASSERT_TRUE(d.LoadFile(QString::fromStdString(dir.File("src.bmp"))));
        std::vector<uintmax_t> sizes;
        // Quality 10 and 95 are previewed in turn. The label rounds up to whole KB: 1025 bytes
        // gives (1025+1023)/1024 = 2 KB, and 1024 gives 1.
        for (int quality : {10, 95}) {
            d.QualityControls.Quality.SetValue(quality);
            d.MakePreview();
            ASSERT_FALSE(d.RightView->Image().isNull());
            EXPECT_EQ(d.RightView->Image().size(), QSize(64, 48));
            const uintmax_t bytes = fs::file_size(d.PreviewPath());
            sizes.push_back(bytes);
            EXPECT_EQ(d.SizeLabel->text(), QString("Preview: %1 KB").arg((bytes + 1023) / 1024));
        }
        EXPECT_LT(sizes[0], sizes[1]);  // the quality reached the encoder
        // A lossless preview must match the source pixel for pixel. Both images are converted to
        // RGB32 first so that a different QImage format alone does not fail the check.
        if (d.QualityControls.Lossless) {
            d.QualityControls.Lossless->setChecked(true);
            d.MakePreview();
            EXPECT_EQ(d.RightView->Image().convertToFormat(QImage::Format_RGB32),
                      d.LeftView->Image().convertToFormat(QImage::Format_RGB32));
        }
        // The path is taken before OK, because accepting deletes the preview file.
        const std::string preview = d.PreviewPath();
        ClickButton(&d, "OK");
        EXPECT_FALSE(fs::exists(preview));
        // 95 is the last quality set, so OK stores the page as it stands.
        EXPECT_EQ(s.File().ReadInteger(format.Section, "Quality", -1), 95);
    }
}

TEST(PreviewDialog, ModesRatesAndZoom)
{
    SettingsScope s;
    // Dialog.JPEG2000 = 0 opens the optimizer in JPEG mode, with two pages.
    s.File().WriteInteger("Dialog", "JPEG2000", 0);
    {
        TJPGOptimize jpeg(nullptr);
        EXPECT_FALSE(jpeg.Jpeg2000Mode);
        EXPECT_EQ(jpeg.Pages->count(), 2);
        EXPECT_FALSE(jpeg.PreviewPath().empty());
        // The preview file's name starts with "cnv".
        EXPECT_TRUE(fs::path(jpeg.PreviewPath()).filename().string().rfind("cnv", 0) == 0);
        test::TempDir dir;
        TIEBitmap img;
        test::MakeTestImage(img, 40, 30);
        TImageIO io(&img);
        io.SaveBmp(dir.File("src.bmp"));
        ASSERT_TRUE(jpeg.LoadFile(QString::fromStdString(dir.File("src.bmp"))));
        EXPECT_FALSE(jpeg.LeftView->Image().isNull());
        // LastJpegQuality is 100 minus the compression: compression 90 gives quality 10, and later
        // 70 gives 30 and 45 gives 55.
        jpeg.Compression.SetValue(90);
        jpeg.Smooth.SetValue(0);
        jpeg.MakePreview();
        EXPECT_EQ(jpeg.LastJpegQuality, 10);
        // The preview image and size label are checked only when the JPEG codec can both write and
        // read.
        if (IEFileFormatGetInfo(ioJPEG)->WriteFunction && IEFileFormatGetInfo(ioJPEG)->ReadFunction) {
            EXPECT_FALSE(jpeg.RightView->Image().isNull());
            EXPECT_TRUE(jpeg.SizeLabel->text().startsWith("Preview: "));
        }
        // Zoom steps.
        struct {
            int from;
            bool in;
            int to;
        } steps[] = {{100, true, 120}, {190, true, 210}, {250, false, 200}, {20, false, 15}, {5, false, 4},
                     {4, true, 5},     {1, false, 1},    {990, true, 1040}, {201, false, 151}};
        // The table shows the step grows with the zoom it starts from: 1 around 5 %, 5 at 20 %, 20
        // from 100 to 190 %, 50 from 201 % up. 1 % is the floor, and 190 goes to 210 because the
        // step is picked from the starting value. Both views and the label follow.
        for (const auto& st : steps) {
            jpeg.LeftView->SetZoom(st.from);
            st.in ? jpeg.ZoomIn() : jpeg.ZoomOut();
            EXPECT_EQ(jpeg.LeftView->Zoom(), st.to) << st.from;
            EXPECT_EQ(jpeg.RightView->Zoom(), st.to);
            EXPECT_EQ(jpeg.ZoomLabel->text(), QString("%1%").arg(st.to));
        }
        // Zooming in from 1000 % leaves the zoom-in button disabled; the resulting zoom itself is
        // not checked.
        jpeg.LeftView->SetZoom(1000);
        jpeg.ZoomIn();
        EXPECT_FALSE(jpeg.ZoomInButton->isEnabled());
        jpeg.OneToOne();
        EXPECT_EQ(jpeg.LeftView->Zoom(), 100);
        EXPECT_TRUE(jpeg.ZoomInButton->isEnabled() && jpeg.ZoomOutButton->isEnabled());
        const std::string preview = jpeg.PreviewPath();
        // reject() is Cancel: the preview file is removed and no JPEG key is written.
        jpeg.reject();  // Cancel: nothing written, the preview file is gone
        EXPECT_FALSE(fs::exists(preview));
        EXPECT_FALSE(s.File().ValueExists("JPEG", "Compress"));
    }
    // Switching Dialog.JPEG2000 to 1 opens the next dialog in JPEG 2000 mode; Lossy 0 ticks
    // Lossless.
    s.File().WriteInteger("Dialog", "JPEG2000", 1);
    s.File().WriteString("JPEG2000", "Lossy", "0");
    TJPGOptimize j2k(nullptr);
    EXPECT_TRUE(j2k.Jpeg2000Mode);
    EXPECT_EQ(j2k.Pages->count(), 1);
    EXPECT_TRUE(j2k.Lossless->isChecked());
    TIEBitmap img;
    test::MakeTestImage(img, 20, 20);
    test::TempDir dir;
    TImageIO io(&img);
    io.SaveBmp(dir.File("src.bmp"));
    j2k.LoadFile(QString::fromStdString(dir.File("src.bmp")));
    j2k.J2kCompression.SetValue(10);
    j2k.MakePreview();
    // With Lossless ticked, the rate is 1.0 whatever the slider says. With Lossy and compression
    // 10, it becomes 0.18.
    EXPECT_DOUBLE_EQ(j2k.LastJ2kRate, 1.0);  // lossless, whatever the slider shows
    j2k.Lossy->setChecked(true);
    j2k.MakePreview();
    EXPECT_DOUBLE_EQ(j2k.LastJ2kRate, 0.18);
}

// A loaded picture opens whole in both views ("Fit"), not at 100 % on its top-left corner; a small one
// is not enlarged.
TEST(PreviewDialog, OpensAtFit)
{
    SettingsScope s;
    s.File().WriteInteger("Dialog", "JPEG2000", 0);
    test::TempDir dir;
    struct {
        const char* name;
        int width, height;
        bool whole;  // the fit zoom is below 100 %
    } cases[] = {{"wide.bmp", 1200, 500, true}, {"tall.bmp", 300, 900, true}, {"small.bmp", 40, 30, false}};
    for (const auto& c : cases) {
        TIEBitmap img;
        test::MakeTestImage(img, c.width, c.height);
        TImageIO io(&img);
        io.SaveBmp(dir.File(c.name));
        TJPGOptimize jpeg(nullptr);
        jpeg.show();
        // A leftover zoom of 300 % must be replaced by the fit zoom when a file is loaded.
        jpeg.LeftView->SetZoom(300);  // where the last picture was looked at
        ASSERT_TRUE(jpeg.LoadFile(QString::fromStdString(dir.File(c.name))));
        const int zoom = jpeg.LeftView->Zoom();
        EXPECT_EQ(zoom < 100, c.whole) << c.name;
        // The scaled width and height, in integer percent, must fit inside the viewport.
        EXPECT_LE(c.width * zoom / 100, jpeg.LeftView->viewport()->width()) << c.name;
        EXPECT_LE(c.height * zoom / 100, jpeg.LeftView->viewport()->height()) << c.name;
        EXPECT_EQ(jpeg.ZoomLabel->text(), QString("%1%").arg(zoom));
        jpeg.MakePreview();
        // The preview view takes the same zoom as the source view.
        EXPECT_EQ(jpeg.RightView->Zoom(), zoom) << c.name;
        jpeg.OneToOne();
        // Going to 1:1 and back with Fit returns the same zoom, so Fit is computed the same way as
        // on load.
        jpeg.FitButton->click();
        EXPECT_EQ(jpeg.LeftView->Zoom(), zoom) << c.name;
    }
}

// The about box is as large as its texts (no fixed size that cuts them).
TEST(AboutBox, ShowsEveryTextWhole)
{
    TAboutDialog about(nullptr);
    about.show();
    QApplication::processEvents();
    for (QLabel* label : about.findChildren<QLabel*>()) {
        // The label's rectangle is mapped into the dialog's coordinates so that it can be compared
        // with the dialog's own rectangle.
        const QRect inDialog(label->mapTo(&about, QPoint(0, 0)), label->size());
        EXPECT_TRUE(about.rect().contains(inDialog)) << label->text().toStdString();
        EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
        EXPECT_GE(label->height(), label->sizeHint().height()) << label->text().toStdString();
    }
}

// The preview shows the picture the conversion writes: a sideways phone photo upright, and a GIF
// frame where it sits on its logical screen.
TEST(PreviewDialog, ShowsWhatTheConversionWrites)
{
    // Needs exiftool, which writes the orientation tag into the JPEG.
    REQUIRE_PEERS("exiftool");
    SettingsScope s;
    s.File().WriteInteger("Dialog", "JPEG2000", 0);
    test::TempDir dir;
    TIEBitmap img;
    test::MakeTestImage(img, 40, 20);
    TImageIO io(&img);
    io.SaveJpeg(dir.File("sideways.jpg"));
    // Orientation 6 marks the 40 x 20 stored picture as turned, so the preview shows it 20 x 40.
    ASSERT_EQ(test::Run(test::PeerTool("exiftool") + " -q -overwrite_original -n -Orientation=6 "
                  + test::Quote(dir.File("sideways.jpg"))),
        0);
    TIEBitmap frame;
    // A 16 x 16 frame, blue on its left half and red on its right.
    test::MakeRgb(frame, 16, 16, [](int x, int) { return x < 8 ? TIERGB { 0, 0, 255 } : TIERGB { 255, 0, 0 }; });
    TImageIO gif(&frame);
    // Placed at (5, 10), the frame gives a logical screen of 16+5 by 16+10, that is 21 x 26, the
    // size the preview is expected to show.
    gif.Params.GifXPos = 5;
    gif.Params.GifYPos = 10;
    gif.SaveGif(dir.File("offset.gif"));
    ASSERT_FALSE(gif.AbortFlag);

    TJPGOptimize jpeg(nullptr);
    ASSERT_TRUE(jpeg.LoadFile(QString::fromStdString(dir.File("sideways.jpg"))));
    EXPECT_EQ(jpeg.LeftView->Image().size(), QSize(20, 40));
    ASSERT_TRUE(jpeg.LoadFile(QString::fromStdString(dir.File("offset.gif"))));
    EXPECT_EQ(jpeg.LeftView->Image().size(), QSize(21, 26));

    // With turning off in the Convert settings, the stored pixels are what is written and shown.
    s.File().WriteInteger("Convert", "AutoOrient", 0);
    TJPGOptimize stored(nullptr);
    ASSERT_TRUE(stored.LoadFile(QString::fromStdString(dir.File("sideways.jpg"))));
    EXPECT_EQ(stored.LeftView->Image().size(), QSize(40, 20));
}

TEST(PreviewDialog, OpensWithTheGivenFileAndFollowsTheSlider)
{
    SettingsScope s;
    test::TempDir dir;
    TIEBitmap img;
    test::MakeTestImage(img, 40, 30);
    TImageIO io(&img);
    io.SaveBmp(dir.File("first.bmp"));
    s.File().WriteInteger("Dialog", "JPEG2000", 0);
    // Dialog.PreviewFile names a file the dialog loads by itself when shown.
    s.File().WriteString("Dialog", "PreviewFile", dir.File("first.bmp"));
    TJPGOptimize jpeg(nullptr);
    // Waits for the next preview; false when none comes.
    auto previewMade = [&jpeg] {
        QEventLoop loop;
        bool made = false;
        jpeg.OnPreviewMade = [&] {
            made = true;
            loop.quit();
        };
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        loop.exec();
        jpeg.OnPreviewMade = nullptr;
        return made;
    };
    jpeg.show();
    EXPECT_FALSE(jpeg.LeftView->Image().isNull()); // no "Load" needed
    // The first preview may already be done, at the default compression of 10 (quality 90), or may
    // still be waiting on the timer.
    ASSERT_TRUE(jpeg.PreviewTimer->isActive() || jpeg.LastJpegQuality == 90);
    if (jpeg.LastJpegQuality != 90) {
        ASSERT_TRUE(previewMade());
    }
    EXPECT_EQ(jpeg.LastJpegQuality, 90);

    // Dragging: no preview until the slider is let go.
    jpeg.Compression.Slider->setSliderDown(true);
    jpeg.Compression.Slider->setValue(60);
    jpeg.Compression.Slider->setValue(70);
    EXPECT_FALSE(jpeg.PreviewTimer->isActive());
    EXPECT_EQ(jpeg.LastJpegQuality, 90);
    // Releasing previews the last value only: 70 gives quality 30, and the 60 in between is never
    // previewed.
    jpeg.Compression.Slider->setSliderDown(false); // released
    ASSERT_TRUE(previewMade());
    EXPECT_EQ(jpeg.LastJpegQuality, 30);
    // A change from the keyboard or the spin box counts once it is made.
    jpeg.Compression.Spin->setValue(45);
    ASSERT_TRUE(previewMade());
    EXPECT_EQ(jpeg.LastJpegQuality, 55);
}

// The built library is loaded through its exports, and each call must bring up exactly one window
// with the expected title. About is closed with OK and every other window with Cancel.
TEST(OptionsLibrary, EveryExportShowsItsDialog)
{
    ASSERT_TRUE(fs::exists(LibraryPath()));
    SetOptionsLibraryPath(QString::fromStdString(LibraryPath()));
    SettingsScope s;
    QWidget owner;
    const std::pair<const char*, const char*> exports[] = {
        {"Invoke_GIFOptionsDialog", "GIF Save Options"},    {"Invoke_JPG2000OptionsDialog", "JPEG 2000 Options"},
        {"Invoke_JPGOptionsDialog", "JPEG Save Options"},   {"Invoke_PCXOptionsDialog", "PCX Save Options"},
        {"Invoke_PNGOptionsDialog", "PNG Save Options"},    {"Invoke_TiffOptionsDialog", "TIFF Save Options"},
        {"Invoke_TGAOptionsDialog", "TGA Save Options"},    {"Invoke_OptionsDialog", "Options"},
        {"Invoke_AboutDialog", "About"},
        {"Invoke_WEBPOptionsDialog", "WebP Save Options"}, {"Invoke_AVIFOptionsDialog", "AVIF Save Options"},
        {"Invoke_JXLOptionsDialog", "JPEG XL Save Options"}, {"Invoke_HEICOptionsDialog", "HEIC Save Options"},
        {"Invoke_ICOOptionsDialog", "ICO Save Options"},
    };
    for (const auto& [name, caption] : exports) {
        ModalWatcher watcher([](QWidget* w) { ClickButton(w, w->windowTitle() == "About" ? "OK" : "Cancel"); });
        // InvokeOptionsLibrary returns true when the export was found and called.
        EXPECT_TRUE(InvokeOptionsLibrary(&owner, name));
        EXPECT_EQ(watcher.Titles, QStringList{caption}) << name;
    }
    // The BMP/DIB dialog edits the section its mode names; OK writes it.
    for (int mode : {1, 2}) {
        ModalWatcher watcher([](QWidget* w) {
            Radio(w, "OS/2")->setChecked(true);
            ClickButton(w, "OK");
        });
        EXPECT_TRUE(InvokeOptionsLibrary(&owner, "Invoke_BMPOptionsDialog", mode));
        EXPECT_EQ(watcher.Titles, QStringList{"BMP/DIB Save Options"});
    }
    EXPECT_EQ(s.File().ReadString("BMP", "Format", ""), "O");
    EXPECT_EQ(s.File().ReadString("DIB", "Format", ""), "O");
    // A choice made in the library reaches the next run.
    {
        ModalWatcher watcher([](QWidget* w) {
            Radio(w, "None")->setChecked(true);
            ClickButton(w, "OK");
        });
        InvokeOptionsLibrary(&owner, "Invoke_TGAOptionsDialog");
    }
    // Reading through LoadFormatSettings shows the library wrote the same file the conversion
    // reads.
    EXPECT_EQ(LoadFormatSettings(s.File()).Section("TGA").Get("Compress"), 0);
    {
        ModalWatcher watcher([](QWidget* w) {
            // The first QSpinBox found is taken to be the quality's.
            w->findChild<QSpinBox*>()->setValue(42);  // the quality's spin box comes first
            ClickButton(w, "OK");
        });
        InvokeOptionsLibrary(&owner, "Invoke_AVIFOptionsDialog");
    }
    EXPECT_EQ(LoadFormatSettings(s.File()).Section("AVIF").Get("Quality"), 42);
    // An empty path resets the library path for later tests.
    SetOptionsLibraryPath(QString());
}

TEST(OptionsLibrary, FailuresAreReported)
{
    test::TempDir dir;
    QWidget owner;
    QStringList texts;
    auto answer = [&](QWidget* w) {
        if (auto* box = qobject_cast<QMessageBox*>(w))
            texts.push_back(box->text());
        ClickButton(w, "OK");
    };
    // Points at a libmain.so that does not exist in the fresh temporary folder, so loading fails.
    SetOptionsLibraryPath(QString::fromStdString(dir.File("libmain.so")));
    {
        ModalWatcher watcher(answer);
        // Both failures show a message box, answered with OK, and return false.
        EXPECT_FALSE(InvokeOptionsLibrary(&owner, "Invoke_AboutDialog"));
    }
    SetOptionsLibraryPath(QString::fromStdString(LibraryPath()));
    {
        ModalWatcher watcher(answer);
        EXPECT_FALSE(InvokeOptionsLibrary(&owner, "Invoke_NoSuchDialog"));
    }
    SetOptionsLibraryPath(QString());
    ASSERT_EQ(texts.size(), 2);
    EXPECT_EQ(texts[0], "Module load fail, please reinstall application");
    // A missing export is reported with a "[GetProcAddress Fail]" message; only its opening is
    // checked.
    EXPECT_TRUE(texts[1].startsWith("[GetProcAddress Fail] GetLastError reports: ")) << texts[1].toStdString();
}

TEST(OptionsLibrary, HelpOpenedFromALibraryDialogClosesWithIt)
{
    // The library is unloaded after each call: a help window it made must be gone by then.
    SetOptionsLibraryPath(QString::fromStdString(LibraryPath()));
    SettingsScope s;
    QWidget owner;
    // Finds every live help window by class name through QObject::inherits.
    auto helpWindows = [] {
        QStringList titles;
        for (QWidget* w : QApplication::allWidgets())
            if (w->inherits("pixmill::THelpWindow"))
                titles.push_back(w->windowTitle());
        return titles;
    };
    QStringList whileOpen;
    {
        // Help is clicked while the PNG dialog is modal, the open help windows are recorded, and
        // then the dialog is cancelled.
        ModalWatcher watcher([&](QWidget* w) {
            ClickButton(w, "Help");
            whileOpen = helpWindows();
            ClickButton(w, "Cancel");
        });
        EXPECT_TRUE(InvokeOptionsLibrary(&owner, "Invoke_PNGOptionsDialog"));
    }
    ASSERT_EQ(whileOpen.size(), 1);
    EXPECT_TRUE(whileOpen[0].contains("PNG Save Options")) << whileOpen[0].toStdString();
    // After the call returns, no help window remains.
    EXPECT_TRUE(helpWindows().isEmpty());
    SetOptionsLibraryPath(QString());
}
