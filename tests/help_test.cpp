// The help pages as the help window shows them: every topic the program and the options library can
// open has its page, the pages hold together, and each window's Help button and F1 open its topic.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QToolButton>
#include <functional>
#include <memory>

#include "app/convertdialog.h"
#include "widgets/helpviewer.h"
#include "imaging/io/formattable.h"
#include "app/mainwindow.h"
#include "options/formatdialogs.h"
#include "options/generaloptions.h"
#include "options/previewdialog.h"
#include "options/qualityoptions.h"
#include "support/testsupport.h"

using namespace pixmill;

namespace {

// Searches only the direct children of w's top-level window, so a help window parented anywhere
// else is not found and the result is null; the tests below rely on this to tell whether a window
// opened its help at all.
THelpWindow* HelpWindowOf(QWidget* w)
{
    return w->window()->findChild<THelpWindow*>(QString(), Qt::FindDirectChildrenOnly);
}

// Builds the file name that ShownPage reports, the topic table's page name with ".htm" appended,
// so the two can be compared with EXPECT_EQ.
std::string PageFile(THelpTopic topic)
{
    return std::string(HelpTopicInfo(topic).Page) + ".htm";
}

// Same for the newer quality formats, whose page comes from the section's format record rather
// than from the topic table; the section string must name a format QualityFormatOfSection knows.
std::string PageFile(const char* section)
{
    return QualityFormatOfSection(section).HelpPage + ".htm";
}

// Keeps only the file name, so comparisons do not depend on where the help folder lies; with no
// help window it returns a marker text, so a failing EXPECT_EQ prints something readable instead
// of dereferencing null.
std::string ShownPage(QWidget* w)
{
    const THelpWindow* help = HelpWindowOf(w);
    return help ? QFileInfo(help->CurrentPage()).fileName().toStdString() : std::string("(no help window)");
}

// Calls f for every piece of text of the shown page.
void ForEachFragment(QTextBrowser* b, const std::function<void(const QTextFragment&)>& f)
{
    // Walks every block, then every fragment inside it; a fragment is a run of one character
    // format, so each picture and each link arrives as a fragment of its own.
    for (QTextBlock block = b->document()->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().isValid())
                f(it.fragment());
}

// Reads the raw page rather than the rendered document and looks for the literal attribute text,
// id="x" or name="x", in double quotes only; a page that cannot be opened counts as lacking the
// anchor.
bool HasAnchor(const QString& pageFile, const QString& name)
{
    QFile f(pageFile);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QString text = QString::fromUtf8(f.readAll());
    return text.contains("id=\"" + name + "\"") || text.contains("name=\"" + name + "\"");
}

// Builds the dialog with no parent so that it is a top-level window of its own; the result is
// typed as QWidget so it fits the case table's factory signature.
template <class Dialog>
std::unique_ptr<QWidget> MakeDialog()
{
    return std::make_unique<Dialog>(nullptr);
}

// Points settings.ini of this process at a fresh file while it lives.
struct SettingsScope {
    // Declared before Path because Path is initialised from Dir; members initialise in declaration
    // order.
    test::TempDir Dir;
    std::string Path = Dir.File("settings.ini");
    // The variable stays set for as long as this object lives; the destructor removes it rather
    // than restoring any earlier value, so nesting two scopes would leave it unset after the inner
    // one ends.
    SettingsScope() { setenv("PIXMILL_SETTINGS", Path.c_str(), 1); }
    ~SettingsScope() { unsetenv("PIXMILL_SETTINGS"); }
};

}  // namespace

TEST(Help, EveryTopicHasItsPage)
{
    QWidget owner;
    // The loop index must equal each entry's topic value; if a row were moved, this assertion
    // stops the loop before a page is checked against the wrong topic.
    for (size_t i = 0; i < HelpTopics.size(); ++i) {
        const THelpTopicInfo& info = HelpTopics[i];
        SCOPED_TRACE(info.Page);
        ASSERT_EQ(static_cast<size_t>(info.Topic), i); // HelpTopicInfo indexes the table by topic
        // The same owner is used for every topic, so each call goes to the one help window checked
        // at the end of the test.
        THelpWindow* w = ShowHelp(&owner, info.Topic);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(ShownPage(&owner), PageFile(info.Topic));
        EXPECT_TRUE(w->Browser->documentTitle().contains(info.Title)) << w->Browser->documentTitle().toStdString();
        EXPECT_EQ(w->windowTitle(), w->Browser->documentTitle());
        // More than 400 characters of text rejects stub pages that hold little beyond a title.
        EXPECT_GT(w->Browser->toPlainText().size(), 400);
    }
    // The pages the output formats name for their options.
    for (const TIEOutputFormat* format : IEOutputFormats()) {
        if (format->HelpPage.empty())
            continue;
        SCOPED_TRACE(format->HelpPage);
        THelpWindow* w = ShowHelp(&owner, QString::fromStdString(format->HelpPage));
        ASSERT_NE(w, nullptr);
        EXPECT_GT(w->Browser->toPlainText().size(), 400);
        if (!format->Name.empty()) {
            EXPECT_TRUE(w->Browser->documentTitle().contains(QString::fromStdString(format->Name + " Save Options")));
        }
    }
    // One help window per owner, reused from topic to topic.
    EXPECT_EQ(owner.findChildren<THelpWindow*>().size(), 1);
}

TEST(Help, PagesLinkOnlyEachOtherAndTheirPictures)
{
    // Takes the pages straight from the help folder, so a page that no topic names is checked too.
    const QDir folder(HelpFolder());
    const QStringList pages = folder.entryList({"*.htm"}, QDir::Files);
    ASSERT_FALSE(pages.isEmpty()) << HelpFolder().toStdString();
    QWidget owner;
    // One window opens every page in turn; its source after each OpenPage is the base for
    // resolving that page's relative links and picture names.
    THelpWindow window(&owner);
    for (const QString& page : pages) {
        SCOPED_TRACE(page.toStdString());
        QFile raw(folder.filePath(page));
        ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(raw.readAll());
        // Plain offline pages: no scripts, nothing fetched from elsewhere.
        EXPECT_FALSE(html.contains("<script", Qt::CaseInsensitive));
        // Rejects any src or href whose value starts with a scheme such as "http:" or with "//"; a
        // bare relative value such as href="convert.htm" passes.
        EXPECT_FALSE(html.contains(QRegularExpression(R"((src|href)\s*=\s*"(\w+:|//))")));
        // The help window applies a style sheet only when its type is given.
        EXPECT_TRUE(html.contains(R"(<link rel="stylesheet" type="text/css" href="help.css">)"));

        window.OpenPage(folder.filePath(page));
        const QUrl base = window.Browser->source();
        int links = 0;
        ForEachFragment(window.Browser, [&](const QTextFragment& f) {
            const QTextCharFormat format = f.charFormat();
            if (format.isImageFormat()) {
                const QString name = format.toImageFormat().name();
                // The browser may hand back a picture either as a QImage or as the file's bytes,
                // so both forms are tried before the picture is declared unreadable.
                const QVariant data = window.Browser->loadResource(QTextDocument::ImageResource, QUrl(name));
                const QImage image = data.canConvert<QImage>() && !data.value<QImage>().isNull()
                    ? data.value<QImage>()
                    : QImage::fromData(data.toByteArray());
                EXPECT_FALSE(image.isNull()) << "picture " << name.toStdString();
                // Each picture file may hold at most 120 * 1024 = 122880 bytes, measured on disk
                // after resolving its name against the page.
                EXPECT_LE(QFileInfo(base.resolved(QUrl(name)).toLocalFile()).size(), 120 * 1024) << name.toStdString();
            }
            // Only fragments with a non-empty href count as links; each must resolve to an
            // existing file, and where it carries a fragment the target file must define that
            // anchor.
            if (format.isAnchor() && !format.anchorHref().isEmpty()) {
                ++links;
                const QUrl target = base.resolved(QUrl(format.anchorHref()));
                const QString file = target.toLocalFile();
                EXPECT_TRUE(QFileInfo(file).isFile()) << "link " << format.anchorHref().toStdString();
                if (target.hasFragment()) {
                    EXPECT_TRUE(HasAnchor(file, target.fragment())) << "link " << format.anchorHref().toStdString();
                }
            }
        });
        EXPECT_GT(links, 0); // every page leads back to the contents at least
    }
}

TEST(Help, LinksAndContentsButtonMoveThroughThePages)
{
    QWidget owner;
    THelpWindow* w = ShowHelp(&owner, THelpTopic::Contents);
    ASSERT_NE(w, nullptr);
    // A freshly opened window has no history, so Back starts disabled.
    EXPECT_FALSE(w->BackButton->isEnabled());
    // As a click on a relative link does.
    w->Browser->setSource(
        w->Browser->source().resolved(QUrl(QString::fromStdString(PageFile(THelpTopic::ConvertDialog)))));
    // setSource stands in for a click on the link, so the window's title and history must follow
    // exactly as they would for a real click.
    EXPECT_EQ(ShownPage(&owner), PageFile(THelpTopic::ConvertDialog));
    EXPECT_TRUE(w->windowTitle().contains("Convert"));
    EXPECT_TRUE(w->BackButton->isEnabled());
    // Going back to the contents gives the history a page ahead of it, which is what enables
    // Forward.
    w->BackButton->click();
    EXPECT_EQ(ShownPage(&owner), PageFile(THelpTopic::Contents));
    EXPECT_TRUE(w->ForwardButton->isEnabled());
    // Reopening through ShowHelp reuses w, so the Contents button pressed next belongs to the same
    // window and must return to the contents from any topic.
    ShowHelp(&owner, THelpTopic::TiffOptions);
    w->ContentsButton->click();
    EXPECT_EQ(ShownPage(&owner), PageFile(THelpTopic::Contents));
}

TEST(Help, EveryWindowOpensItsOwnTopic)
{
    // Must outlive every dialog built below, since the optimizer cases write into the file it
    // points at.
    SettingsScope settings;
    test::TempDir dir;
    struct Case {
        const char* what;
        std::function<std::unique_ptr<QWidget>()> make;
        std::string page;
        bool hasHelpButton;
    };
    // The two optimizer cases differ only in the value stored here before the dialog is built, and
    // they expect different pages.
    auto optimizer = [&](int jpeg2000) {
        TSettingsFile(settings.Path).WriteInteger("Dialog", "JPEG2000", jpeg2000);
        return std::unique_ptr<QWidget>(new TJPGOptimize(nullptr));
    };
    // Returns a factory rather than a widget, so each dialog is built only when its case runs; the
    // captured section is a string literal and stays valid.
    auto quality = [](const char* section) {
        return [section] {
            return std::unique_ptr<QWidget>(new TQualityOptions(nullptr, QualityFormatOfSection(section)));
        };
    };
    const std::vector<Case> cases = {
        {"main window", [] { return std::unique_ptr<QWidget>(new MainWindow); }, PageFile(THelpTopic::MainWindow), false},
        {"Convert dialog",
         [&] { return std::unique_ptr<QWidget>(new TConvertForm({"/x/a.bmp"}, dir.File("convert.ini"))); },
         PageFile(THelpTopic::ConvertDialog), true},
        {"GIF", MakeDialog<TGIFOptions>, PageFile(THelpTopic::GifOptions), true},
        {"JPEG", MakeDialog<TJPGOptions>, PageFile(THelpTopic::JpegOptions), true},
        {"JPEG 2000", MakeDialog<TJPG2000Options>, PageFile(THelpTopic::Jpeg2000Options), true},
        {"PCX", MakeDialog<TPCXOptions>, PageFile(THelpTopic::PcxOptions), true},
        {"PNG", MakeDialog<TPNGOptions>, PageFile(THelpTopic::PngOptions), true},
        {"TIFF", MakeDialog<TTiffOptions>, PageFile(THelpTopic::TiffOptions), true},
        {"Targa", MakeDialog<TTGAOptions>, PageFile(THelpTopic::TgaOptions), true},
        {"BMP/DIB", MakeDialog<TBMPOptions>, PageFile(THelpTopic::BmpDibOptions), true},
        {"optimizer, JPEG", [&] { return optimizer(0); }, PageFile(THelpTopic::JpegOptimizer), true},
        {"optimizer, JPEG 2000", [&] { return optimizer(1); }, PageFile(THelpTopic::Jpeg2000Optimizer), true},
        {"general options", MakeDialog<TOptions>, PageFile(THelpTopic::GeneralOptions), false},
        {"WebP", quality("WEBP"), PageFile("WEBP"), true},
        {"AVIF", quality("AVIF"), PageFile("AVIF"), true},
        {"JPEG XL", quality("JXL"), PageFile("JXL"), true},
        {"HEIC", quality("HEIC"), PageFile("HEIC"), true},
        {"optimizer, WebP",
         [] { return std::unique_ptr<QWidget>(new TJPGOptimize(nullptr, QualityFormatOfSection("WEBP"))); },
         PageFile("WEBP"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each widget is built, shown and made active in turn; the F1 key is sent only once the
        // window is active, because a key sent to an inactive window may never reach it.
        std::unique_ptr<QWidget> w = c.make();
        w->show();
        w->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
        QTest::keyClick(w->windowHandle(), Qt::Key_F1);
        // A button's shortcut clicks it after a short animation.
        EXPECT_TRUE(QTest::qWaitFor([&] { return HelpWindowOf(w.get()) != nullptr; }, 2000)) << "F1";
        EXPECT_EQ(ShownPage(w.get()), c.page) << "F1";
        if (c.hasHelpButton) {
            // The help window opened by F1 is deleted first; otherwise the Help button check would
            // see the F1 window and pass even if the button did nothing.
            delete HelpWindowOf(w.get());
            QPushButton* help = nullptr;
            // Matches the exact text "Help", so a label with a mnemonic such as "&Help" would not
            // be found; the last matching button wins.
            for (QPushButton* b : w->findChildren<QPushButton*>())
                if (b->text() == "Help")
                    help = b;
            ASSERT_NE(help, nullptr);
            help->click();
            EXPECT_EQ(ShownPage(w.get()), c.page) << "Help button";
        }
    }
}
