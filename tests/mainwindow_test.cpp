// The main window as a new user meets it: phone photos of every readable kind, the folder tree at
// start, the worklist's columns and the questions before something is lost.
#include "app/layoutstore.h"
#include "app/mainwindow.h"
#include "imaging/io/formattable.h"
#include "app/thumbgrid.h"
#include "app/worklistview.h"
#include "engine/conversionjob.h"
#include "imaging/io/imageio.h"
#include "support/metadatafixture.h"
#include "support/testsupport.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFileSystemModel>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QTimer>
#include <QTreeView>
#include <filesystem>
#include <gtest/gtest.h>

using namespace pixmill;
namespace fs = std::filesystem;

namespace {

// Answers each message box as it is shown, and keeps its text.
class BoxReply : public QObject {
public:
    explicit BoxReply(QMessageBox::StandardButton answer)
        : Answer(answer)
    {
        qApp->installEventFilter(this);
    }
    ~BoxReply() override { qApp->removeEventFilter(this); }
    QStringList Texts;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* box = qobject_cast<QMessageBox*>(watched);
        if (box && event->type() == QEvent::Show) {
            Texts.push_back(box->text());
            QTimer::singleShot(0, box, [box, answer = Answer] {
                QAbstractButton* b = box->button(answer);
                (b ? b : box->buttons().value(0))->click();
            });
        }
        return false;
    }

private:
    QMessageBox::StandardButton Answer;
};

void WriteBmp(const std::string& path, int w = 16, int h = 12)
{
    TIEBitmap b;
    test::MakeTestImage(b, w, h);
    TImageIO io(&b);
    io.SaveBmp(path);
}

QStringList Names(const QStringList& paths)
{
    QStringList out;
    for (const QString& p : paths)
        out.push_back(QFileInfo(p).fileName());
    return out;
}

QAction* MenuEntry(MainWindow& w, const QString& text)
{
    for (QAction* a : w.findChildren<QAction*>())
        if (a->text() == text)
            return a;
    return nullptr;
}

struct Window {
    test::TempDir Dir;
    MainWindow W;
    Window() { W.SettingsPath = Dir.File("settings.ini"); }
    ~Window()
    {
        W.WorkList1->WaitForDetails();
        fs::remove(LayoutFilePath().toStdString());
    }
    QString Path(const std::string& name) const { return QString::fromStdString(Dir.File(name)); }
    QString Folder() const { return QString::fromStdString(Dir.Path().string()); }
};

} // namespace

// HEIC, WebP, AVIF and JPEG XL, in either case, are listed and added alike in the file list, the
// thumbnail grid and File > Add Files...; what cannot be added is named with its reason.
TEST(MainWindow, EveryReadableKindIsListedAndAddedInBothViews)
{
    Window m;
    const QStringList photos = { "a.jpg", "b.HEIC", "c.webp", "d.AVIF", "e.jxl", "f.heif", "g.PNG", "h.Jpeg" };
    for (const QString& name : photos + QStringList { "notes.txt", "scan.pdf" })
        WriteBmp(m.Dir.File(name.toStdString())); // the views go by name; content is the run's affair

    auto* files = static_cast<QFileSystemModel*>(
        static_cast<QSortFilterProxyModel*>(m.W.FileList->model())->sourceModel());
    QSignalSpy listed(files, &QFileSystemModel::directoryLoaded);
    m.W.show();
    m.W.SelectFolder(m.Folder());
    while (!listed.contains(QVariantList { m.Folder() }))
        ASSERT_TRUE(listed.wait(5000));
    QApplication::processEvents();
    m.W.AllFilesClick();
    EXPECT_EQ(Names(m.W.Worklist()), photos) << "file list";

    m.W.ClearWorklistClick();
    m.W.ViewThumbnailsClick();
    m.W.AllFilesClick();
    EXPECT_EQ(Names(m.W.Worklist()), photos) << "thumbnails";
    m.W.ViewThumbnailsClick();

    for (const char* pattern : { "*.heic", "*.HEIC", "*.webp", "*.avif", "*.jxl", "*.JPG" })
        EXPECT_TRUE(AddFilesFilter().contains(pattern)) << pattern;
    EXPECT_FALSE(AddFilesFilter().contains("*.pdf")); // listed in the table, but nothing reads it

    m.W.ClearWorklistClick();
    m.W.ChooseFiles = [&](QWidget*, const QString&) {
        return QStringList { m.Path("b.HEIC"), m.Path("notes.txt"), m.Path("gone.webp"), m.Path("scan.pdf") };
    };
    BoxReply boxes(QMessageBox::Ok);
    MenuEntry(m.W, "Add Files...")->trigger();
    EXPECT_EQ(Names(m.W.Worklist()), QStringList { "b.HEIC" });
    ASSERT_EQ(boxes.Texts.size(), 1);
    const QString& text = boxes.Texts[0];
    EXPECT_TRUE(text.contains("notes.txt: not an image format Pixmill Studio reads")) << text.toStdString();
    EXPECT_TRUE(text.contains("scan.pdf: not an image format Pixmill Studio reads")) << text.toStdString();
    EXPECT_TRUE(text.contains("gone.webp: no such file")) << text.toStdString();
}

// A phone photo stored sideways shows the size it is seen and converted at.
TEST(MainWindow, DimensionsAreThoseOfTheUprightPicture)
{
    Window m;
    struct {
        const char* name;
        int orientation;
        const char* shown;
    } cases[] = {
        { "portrait.jpg", 6, "20 × 60" }, // turned a quarter
        { "upside.jpg", 3, "60 × 20" }, // turned half: the sides stay
        { "plain.jpg", 1, "60 × 20" },
    };
    for (const auto& c : cases) {
        test::WriteOrientedJpeg(m.Dir.File(c.name), 60, 20, c.orientation);
        m.W.AddFiles({ m.Path(c.name) }, true, false);
    }
    m.W.WorkList1->WaitForDetails();
    for (int i = 0; i < int(std::size(cases)); ++i)
        EXPECT_EQ(m.W.WorkList1->topLevelItem(i)->text(TWorklistView::DimensionsColumn), cases[i].shown)
            << cases[i].name;
}

// Started with a folder and a file (as a file manager starts it): the folder is shown, the file
// added, and nothing is refused.
TEST(MainWindow, StartedWithAFolderShowsIt)
{
    Window m;
    fs::create_directory(m.Dir.File("photos"));
    WriteBmp(m.Dir.File("a.bmp"));
    BoxReply boxes(QMessageBox::Ok);
    m.W.OpenArguments({ m.Path("photos"), m.Path("a.bmp") });
    EXPECT_TRUE(boxes.Texts.isEmpty()) << boxes.Texts.join("\n").toStdString();
    EXPECT_EQ(m.W.WorkList1->Count(), 1);
    const auto* tree = static_cast<const QFileSystemModel*>(m.W.FolderTree->model());
    EXPECT_EQ(tree->filePath(m.W.FolderTree->currentIndex()), m.Path("photos"));
}

TEST(MainWindow, NewAsksBeforeEmptyingTheWorklist)
{
    Window m;
    WriteBmp(m.Dir.File("a.bmp"));
    WriteBmp(m.Dir.File("b.bmp"));
    m.W.AddFiles({ m.Path("a.bmp"), m.Path("b.bmp") }, true, false);
    QAction* newList = MenuEntry(m.W, "New");
    ASSERT_NE(newList, nullptr);
    {
        BoxReply boxes(QMessageBox::No);
        newList->trigger();
        EXPECT_EQ(boxes.Texts, QStringList { "Remove 2 files from the worklist?" });
        EXPECT_EQ(m.W.Worklist().size(), 2);
    }
    {
        BoxReply boxes(QMessageBox::Yes);
        newList->trigger();
        EXPECT_TRUE(m.W.Worklist().isEmpty());
        newList->trigger(); // nothing to lose: no question
        EXPECT_EQ(boxes.Texts.size(), 1);
    }
    EXPECT_EQ(m.W.StatusText->text(), "Worklist: 0 Files");
}

// A name typed without an extension in "Save Worklist" gets the .txt of its filter.
TEST(MainWindow, SavedWorklistNamesGetTxt)
{
    Window m;
    WriteBmp(m.Dir.File("a.bmp"));
    m.W.AddFiles({ m.Path("a.bmp") }, true, false);
    struct {
        const char* typed;
        const char* written;
    } cases[] = {
        { "list", "list.txt" },
        { "other.txt", "other.txt" },
        { "mine.lst", "mine.lst" }, // an extension of the user's own stays
    };
    for (const auto& c : cases) {
        m.W.ChooseWorklistFile = [&](QWidget*) { return m.Path(c.typed); };
        MenuEntry(m.W, "Save Worklist")->trigger();
        EXPECT_TRUE(fs::exists(m.Dir.File(c.written))) << c.typed;
    }
    EXPECT_FALSE(fs::exists(m.Dir.File("list")));
    EXPECT_TRUE(m.W.OpenWorklist(m.Path("list.txt")));
    EXPECT_EQ(Names(m.W.Worklist()), QStringList { "a.bmp" });
}

// A cell shows the picture and its name, nothing else: no numbers above the thumbnails.
TEST(ThumbGrid, CellsShowOnlyThePictureAndItsName)
{
    test::TempDir dir;
    TIEBitmap red;
    test::MakeRgb(red, 16, 16, [](int, int) { return TIERGB { 0, 0, 255 }; });
    TImageIO io(&red);
    io.SaveBmp(dir.File("red.bmp"));
    TThumbGrid grid;
    grid.ShowFolder(QString::fromStdString(dir.Path().string()));
    const QModelIndex cell = grid.Model()->index(0);
    ASSERT_TRUE(cell.isValid());

    // The name is drawn white on white, so that any other mark than the red picture stands out.
    QStyleOptionViewItem option;
    option.initFrom(&grid);
    option.widget = &grid;
    option.state = QStyle::State_Enabled;
    for (QPalette::ColorRole role : { QPalette::Base, QPalette::Window, QPalette::Text })
        option.palette.setColor(role, Qt::white);
    option.palette.setColor(QPalette::PlaceholderText, Qt::gray);
    option.rect = QRect(QPoint(0, 0), grid.itemDelegate()->sizeHint(option, cell));
    QImage image(option.rect.size(), QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        grid.itemDelegate()->paint(&painter, option, cell);
    }
    int redPixels = 0, other = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y) & 0xFFFFFF;
            redPixels += p == 0xFF0000;
            other += p != 0xFF0000 && p != 0xFFFFFF;
        }
    EXPECT_GT(redPixels, 96 * 90);
    EXPECT_EQ(other, 0);
}

// The colour mode that keeps every colour says how many it keeps; scripts with the old words still work.
TEST(ColourModes, TrueColorCaption)
{
    const auto mode = ColorModeFromText("True Color - 16.7M Colors (24 bit)");
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ(ColorModeFromText("True Color - 64K Colors (24 bit)"), mode);
    for (const TIEOutputFormat* format : IEOutputFormats())
        for (TColorMode m : format->Colors)
            EXPECT_FALSE(QString(ColorModeText(m)).contains("64K")) << format->Index;
}

namespace {

// The start folder at the end of a long list of its siblings, with a name that needs room.
struct TreeStart {
    QString Home = QDir::homePath();
    QString Start = Home + "/Pictures/Holidays in Portugal";
    TreeStart()
    {
        for (int i = 0; i < 40; ++i)
            QDir(Home).mkpath(QString("a%1").arg(i, 2, 10, QChar('0')));
        QDir(Home).mkpath(Start);
        fs::remove(LayoutFilePath().toStdString());
        LayoutSettings().setValue("LastFolder", Start);
    }
    ~TreeStart()
    {
        fs::remove(LayoutFilePath().toStdString());
        for (int i = 0; i < 40; ++i)
            QDir(Home).rmdir(QString("a%1").arg(i, 2, 10, QChar('0')));
        QDir(Home).rmdir(Start);
    }
};

bool AllLoaded(const QSignalSpy& loaded, const QString& folder)
{
    for (QDir up(folder); up.cdUp();)
        if (!loaded.contains(QVariantList { up.path() }))
            return false;
    return true;
}

} // namespace

// The tree comes to rest on the start folder once the folders above it have loaded, shows its whole
// name, and stays where it is while other folders load.
TEST(FolderTree, StartFolderInViewWholeAndStill)
{
    TreeStart start;
    MainWindow w;
    w.SettingsPath = start.Home.toStdString() + "/settings-unused.ini";
    QTreeView* tree = w.FolderTree;
    auto* model = static_cast<QFileSystemModel*>(tree->model());
    QSignalSpy loaded(model, &QFileSystemModel::directoryLoaded);
    w.show();
    while (!AllLoaded(loaded, start.Start))
        ASSERT_TRUE(loaded.wait(5000));
    QApplication::processEvents();

    const double scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1").toDouble();
    ASSERT_EQ(w.SelectedFolder(), start.Start);
    const QRect row = tree->visualRect(tree->currentIndex());
    EXPECT_TRUE(row.top() >= 0 && row.bottom() < tree->viewport()->height())
        << "row " << row.top() << " in " << tree->viewport()->height() << " at scale " << scale;
    const int nameEnd = row.left() + tree->iconSize().width()
        + tree->fontMetrics().horizontalAdvance("Holidays in Portugal");
    EXPECT_GE(row.left(), 0) << scale;
    EXPECT_LE(nameEnd, tree->viewport()->width()) << "name cut at scale " << scale;

    // The user drags the scroll bar to the top; a folder loading later must not pull the view back.
    tree->verticalScrollBar()->setValue(0);
    const QString other = start.Home + "/a00";
    QDir(other).mkpath("inside");
    tree->expand(model->index(other));
    while (!loaded.contains(QVariantList { other }))
        ASSERT_TRUE(loaded.wait(5000));
    QApplication::processEvents();
    EXPECT_EQ(tree->verticalScrollBar()->value(), 0) << scale;
    QDir(other).rmdir("inside");
}

TEST(FolderTree, AtScaleTwo)
{
    if (!qEnvironmentVariableIsEmpty("PIXMILL_TREE_CHILD"))
        GTEST_SKIP();
    std::string output;
    EXPECT_EQ(test::RunSelfAtScale("PIXMILL_TREE_CHILD", "FolderTree.StartFolderInViewWholeAndStill", "2", output), 0)
        << output;
}
