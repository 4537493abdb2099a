/*
 * Finds the help pages in help/ beside the executable through a table that HelpTopicInfo indexes
 * by THelpTopic. ShowHelp turns a topic or page name into a path and checks that the file exists.
 * It then reuses or makes the help window of the caller's top-level window and opens the page
 * there. The window's Back, Forward and Contents buttons drive a QTextBrowser, and its title
 * follows the shown page's document title.
 */
#include "helpviewer.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QMessageBox>
#include <QScreen>
#include <QShortcut>
#include <QTextBrowser>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>


namespace pixmill {

// Entries must stay in enum order and number the same as the enum, because HelpTopicInfo indexes
// this array by the topic's integer value rather than searching the Topic field.
const std::array<THelpTopicInfo, 15> HelpTopics = {{
    {THelpTopic::Contents, "index", "Pixmill Studio Help"},
    {THelpTopic::MainWindow, "Main_Window", "Pixmill Studio main window"},
    {THelpTopic::ConvertDialog, "Convert_Dialog", "Convert"},
    {THelpTopic::GifOptions, "GIF_Save_Options", "GIF Save Options"},
    {THelpTopic::JpegOptions, "JPEG_Save_Options", "JPEG Save Options"},
    {THelpTopic::Jpeg2000Options, "JPEG_2000_Save_Options", "JPEG 2000 Options"},
    {THelpTopic::PcxOptions, "PCX_Save_Options", "PCX Save Options"},
    {THelpTopic::PngOptions, "PNG_Save_Options", "PNG Save Options"},
    {THelpTopic::TiffOptions, "TIFF_Save_Options", "TIFF Save Options"},
    {THelpTopic::TgaOptions, "TGA_Save_Options", "TGA Save Options"},
    {THelpTopic::BmpDibOptions, "BMP_DIB_Save_Options", "BMP/DIB Save Options"},
    {THelpTopic::JpegOptimizer, "JPEG_Optimizer", "JPEG Optimizer"},
    {THelpTopic::Jpeg2000Optimizer, "JPEG_2000_Optimizer", "JPEG Optimizer in JPEG 2000 mode"},
    {THelpTopic::GeneralOptions, "General_Options", "Options"},
    {THelpTopic::Batch, "pixmill-batch", "pixmill-batch"},
}};

const THelpTopicInfo& HelpTopicInfo(THelpTopic topic)
{
    // at() throws std::out_of_range for a value past the fifteenth entry instead of reading beyond
    // the array.
    return HelpTopics.at(static_cast<size_t>(topic));
}

// The help is installed beside the running executable.
static QString ProgramFolderPath()
{
    return QCoreApplication::applicationDirPath() + "/";
}

QString HelpFolder()
{
    return ProgramFolderPath() + "help/";
}

QString HelpPagePath(THelpTopic topic)
{
    return HelpPagePath(QString(HelpTopicInfo(topic).Page));
}

QString HelpPagePath(const QString& page)
{
    return HelpFolder() + page + ".htm";
}

THelpWindow::THelpWindow(QWidget* owner)
    : QWidget(owner, Qt::Window)
{
    // Closing deletes the window, so the next ShowHelp finds no child and builds a fresh one.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* top = new QVBoxLayout(this);
    top->setContentsMargins(4, 4, 4, 4);
    auto* bar = new QHBoxLayout;
    // Each tooltip names its shortcut in the platform's own text, so the key and the hint cannot
    // drift apart.
    auto makeButton = [this, bar](const QString& text, const QString& tip, const QKeySequence& key) {
        auto* b = new QToolButton(this);
        b->setText(text);
        b->setToolTip(tip + " (" + key.toString(QKeySequence::NativeText) + ")");
        b->setShortcut(key);
        bar->addWidget(b);
        return b;
    };
    BackButton = makeButton("Back", "Previous page", QKeySequence(QKeySequence::Back));
    ForwardButton = makeButton("Forward", "Next page", QKeySequence(QKeySequence::Forward));
    ContentsButton = makeButton("Contents", "All help topics", QKeySequence(Qt::ALT | Qt::Key_Home));
    bar->addStretch();
    top->addLayout(bar);
    Browser = new QTextBrowser(this);
    Browser->setOpenExternalLinks(true); // pages only link each other, but a web link must not go blank
    top->addWidget(Browser);

    connect(BackButton, &QToolButton::clicked, Browser, &QTextBrowser::backward);
    connect(ForwardButton, &QToolButton::clicked, Browser, &QTextBrowser::forward);
    connect(ContentsButton, &QToolButton::clicked, this, [this] { OpenPage(HelpPagePath(THelpTopic::Contents)); });
    // Back and Forward are enabled only while the browser's history has a page in that direction.
    connect(Browser, &QTextBrowser::backwardAvailable, BackButton, &QToolButton::setEnabled);
    connect(Browser, &QTextBrowser::forwardAvailable, ForwardButton, &QToolButton::setEnabled);
    connect(Browser, &QTextBrowser::sourceChanged, this, [this] { UpdateTitle(); });
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, &QWidget::close);
    // Both start disabled, because the browser reports history only once pages have been visited.
    BackButton->setEnabled(false);
    ForwardButton->setEnabled(false);

    // Room for a dialog screenshot beside the text, but never larger than the screen.
    QSize size(760, 640);
    // The owner's screen is used when there is an owner, else the primary screen. On a screen with
    // 800 x 600 available, the bound is 720 x 540, so the window opens at 720 x 540 instead of 760
    // x 640.
    if (const QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableSize() * 9 / 10);
    resize(size);
}

void THelpWindow::OpenPage(const QString& path)
{
    Browser->setSource(QUrl::fromLocalFile(path));
    UpdateTitle();
}

QString THelpWindow::CurrentPage() const
{
    return Browser->source().toLocalFile();
}

void THelpWindow::UpdateTitle()
{
    const QString title = Browser->documentTitle();
    // A page without a title element still gives the window a caption.
    setWindowTitle(title.isEmpty() ? QString("Pixmill Studio Help") : title);
}

THelpWindow* ShowHelp(QWidget* parent, THelpTopic topic)
{
    return ShowHelp(parent, QString(HelpTopicInfo(topic).Page));
}

THelpWindow* ShowHelp(QWidget* parent, const QString& name)
{
    // When the HTML page is absent, help.chm beside the program is handed to the desktop. The
    // message box appears only if that file is missing too or fails to open, and nullptr is
    // returned in both cases.
    const QString page = HelpPagePath(name);
    if (!QFileInfo::exists(page)) {
        const QString chm = ProgramFolderPath() + "help.chm";
        if (!(QFileInfo::exists(chm) && QDesktopServices::openUrl(QUrl::fromLocalFile(chm))))
            QMessageBox::information(parent, "Help", "The help file " + page + " is not installed.");
        return nullptr;
    }
    QWidget* owner = parent ? parent->window() : nullptr;
    // Only a direct child of the top-level window counts, which keeps one help window per
    // top-level window and lets a second request reuse it.
    THelpWindow* w = owner ? owner->findChild<THelpWindow*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    if (!w)
        w = new THelpWindow(owner);
    w->OpenPage(page);
    // show, raise and activateWindow together bring a reused window to the front rather than
    // leaving it hidden behind its owner.
    w->show();
    w->raise();
    w->activateWindow();
    return w;
}

void AddHelpKey(QWidget* window, THelpTopic topic)
{
    // The shortcut is owned by window, so it lives and dies with it; the lambda captures window
    // and topic by value.
    auto* key = new QShortcut(QKeySequence(QKeySequence::HelpContents), window);
    QObject::connect(key, &QShortcut::activated, window, [window, topic] { ShowHelp(window, topic); });
}

}  // namespace pixmill
