#pragma once
// Help: one HTML page per topic in help/ of the program folder, shown in a help window that follows
// links between the pages. The options library compiles this file as well, so its dialogs open the
// same pages through the same table.

#include <QString>
#include <QWidget>
#include <array>

class QTextBrowser;
class QToolButton;

namespace pixmill {

// The pages the program and the options library open by name; a format whose options a generic
// dialog shows names its own page instead (its output format's HelpPage).
enum class THelpTopic {
    Contents,
    MainWindow,
    ConvertDialog,
    GifOptions,
    JpegOptions,
    Jpeg2000Options,
    PcxOptions,
    PngOptions,
    TiffOptions,
    TgaOptions,
    BmpDibOptions,
    JpegOptimizer,
    Jpeg2000Optimizer,
    GeneralOptions,
    Batch,
};

struct THelpTopicInfo {
    THelpTopic Topic;
    const char* Page; // file name in help/, without ".htm"
    const char* Title; // what the page's title names: the window caption, or the command
};

// In THelpTopic order; the single list of topics the call sites, the installed pages and the tests
// agree on.
extern const std::array<THelpTopicInfo, 15> HelpTopics;

const THelpTopicInfo& HelpTopicInfo(THelpTopic topic);
// The program folder's help/, with "/" appended.
QString HelpFolder();
QString HelpPagePath(THelpTopic topic);
// The path of a page by its name (the file name without ".htm").
QString HelpPagePath(const QString& page);

// A window of its own that shows the pages; it belongs to the window that opened it and closes with
// it, so a help window opened from the options library never outlives the library's code.
class THelpWindow : public QWidget {
    Q_OBJECT
public:
    explicit THelpWindow(QWidget* owner);
    void OpenPage(const QString& path);
    // The page shown, as a local file path.
    QString CurrentPage() const;

    QTextBrowser* Browser;
    QToolButton* BackButton;
    QToolButton* ForwardButton;
    QToolButton* ContentsButton;

private:
    void UpdateTitle();
};

// Opens the topic in the help window of parent's window (made on first use); when the page is not
// installed, an information box names the missing file and nullptr is returned.
THelpWindow* ShowHelp(QWidget* parent, THelpTopic topic);
THelpWindow* ShowHelp(QWidget* parent, const QString& page);

// F1 anywhere in window opens topic.
void AddHelpKey(QWidget* window, THelpTopic topic);

}  // namespace pixmill
