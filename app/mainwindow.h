#pragma once
// The main window: folder tree, file list or thumbnail grid, and the worklist.

#include <QMainWindow>
#include <QSet>
#include <QStringList>
#include <functional>
#include <string>

class QAction;
class QFileSystemModel;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListView;
class QProgressBar;
class QPushButton;
class QSortFilterProxyModel;
class QSplitter;
class QStackedWidget;
class QTimer;
class QTreeView;

namespace pixmill {

class TThumbGrid;
class TWorklistView;

// Start-up work of the program: process-wide tables and hooks, written once.
void InitProcess();

// The name filter of File > Add Files...: every extension our readers take, in both cases, as
// some desktops' dialogs compare them case by case.
QString AddFilesFilter();

// The start size of the main window at scale 1.
inline constexpr int StartWidth = 684;
inline constexpr int StartHeight = 457;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow();
    ~MainWindow() override;

    QStringList Worklist() const;
    // The folder selected in the tree ("" when none).
    QString SelectedFolder() const;
    void SelectFolder(const QString& folder);
    // Where the tree starts: the last folder, else the Pictures folder, else home.
    QString StartFolder() const;

    // The four ways of adding share one routine; quiet suppresses "Item already in worklist!". Files
    // that cannot be added are named, each with its reason, in one message at the end.
    void AddFiles(const QStringList& offered, bool quiet, bool onlyAccepted);
    // What the program was started with (the desktop entry's %F): files start the worklist, a folder
    // is shown in the folder pane.
    void OpenArguments(const QStringList& arguments);
    void AddButtonClick(); // "Add" and double-click
    void AllFilesClick(); // "*.*"
    void AddFilesClick(); // File > "Add Files..."
    void ConvertClick();
    void ClearSelectedClick();
    void ClearWorklistClick();
    void ViewThumbnailsClick();
    void UpdateThumbnails();
    void RefreshClick(); // F5
    bool OpenWorklist(const QString& path);
    bool SaveWorklist(const QString& path);
    // A run moved or deleted these originals: they leave the worklist at once.
    void OriginalsRemoved(const QStringList& sources);
    // While a run goes on the worklist is for looking only: nothing adds, removes or converts.
    void SetRunActive(bool active);
    bool RunActive() const { return Running; }

    // Chooses files for "Add Files..."; the desktop's file dialog by default, replaced in tests.
    std::function<QStringList(QWidget*, const QString& folder)> ChooseFiles;
    // Chooses the file for "Save Worklist" ("" when cancelled); replaced in tests.
    std::function<QString(QWidget*)> ChooseWorklistFile;
    void SaveWorklistClick();
    // File > New: empties the worklist, after asking when it holds files.
    void NewClick();

    std::string SettingsPath; // settings.ini of this program

    QLineEdit* PathEdit;
    QTreeView* FolderTree;
    QListView* FileList;
    TThumbGrid* Thumbs;
    TWorklistView* WorkList1;
    QGroupBox* FolderGroup;
    QGroupBox* WorkGroup;
    QPushButton* AddButton;
    QPushButton* AllButton;
    QPushButton* ConvertButton;
    QPushButton* ClearSelectedButton;
    QPushButton* ClearWorklistButton;
    QLabel* StatusText;
    QProgressBar* AddProgress;
    QAction* ViewThumbnails1;
    QAction* OptionsRememberFolder1;
    QAction* ShowHiddenFolders1;
    QAction* LargestImage1; // the pixel limit of the runs
    QSplitter* FolderSplitter;
    QSplitter* MainSplitter;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildWidgets();
    void BuildMenu();
    void UpdateStatus();
    void FolderChanged();
    void RestoreLayout();
    void RestoreSplitters();
    void SaveLayout();
    void PathEntered();
    void SetShowHidden(bool on);
    void MakeListModel();
    void KeepSelectionInView();
    void TreeFolderLoaded(const QString& path);
    int TreeWidthFor(const QString& folder) const;

    QFileSystemModel* TreeModel;
    QFileSystemModel* ListModel = nullptr;
    QSortFilterProxyModel* ListProxy = nullptr;
    QStackedWidget* RightSide;
    QString DesktopFolder;
    // After a programmatic selection the tree brings the folder into view once the folders above it
    // have loaded (their rows push it down until then), and keeps still from there on.
    QString ScrollPendingFor;
    QStringList PendingAncestors;
    QSet<QString> LoadedFolders; // every folder the tree model has read
    int StoredFolderWidth = -1, StoredWorklistHeight = -1;
    bool ShownOnce = false;
    bool Running = false;
    QList<QAction*> WorklistActions; // what changes the worklist, off during a run
};

} // namespace pixmill
