#pragma once
// The main window: folder tree, file list or thumbnail grid, and the worklist.

#include <QMainWindow>
#include <QStringList>
#include <string>

class QAction;
class QFileSystemModel;
class QLabel;
class QListView;
class QListWidget;
class QProgressBar;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QTimer;
class QTreeView;

namespace pixmill {

class TThumbGrid;

// Start-up work of the program: process-wide tables and hooks, written once.
void InitProcess();

// The 27 extensions the file list shows and a drop accepts, as a name filter list.
const QStringList& AcceptedPatterns();
bool HasAcceptedExtension(const QString& path);

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow();
    ~MainWindow() override;

    QStringList Worklist() const;
    // The folder selected in the tree ("" when none).
    QString SelectedFolder() const;
    void SelectFolder(const QString& folder);

    // The four ways of adding share one routine; quiet suppresses "Item already in worklist!".
    void AddFiles(const QStringList& offered, bool quiet, bool onlyAccepted);
    void AddButtonClick();     // "Add" and double-click
    void AllFilesClick();      // "*.*"
    void ConvertClick();
    void ClearSelectedClick();
    void ClearWorklistClick();
    void ViewThumbnailsClick();
    void UpdateThumbnails();
    bool OpenWorklist(const QString& path);
    bool SaveWorklist(const QString& path);
    // The run ended with "Delete original files": clear the worklist one timer period later.
    void StartClearingTimer();

    std::string SettingsPath;  // settings.ini of this program

    QTreeView* FolderTree;
    QListView* FileList;
    TThumbGrid* Thumbs;
    QListWidget* WorkList1;
    QPushButton* AddButton;
    QPushButton* AllButton;
    QPushButton* ConvertButton;
    QPushButton* ClearSelectedButton;
    QPushButton* ClearWorklistButton;
    QLabel* StatusText;
    QProgressBar* AddProgress;
    QAction* ViewThumbnails1;
    QAction* OptionsRememberFolder1;
    QTimer* Timer1;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildWidgets();
    void BuildMenu();
    void UpdateStatus();
    void FolderChanged();
    void SaveLayout();

    QFileSystemModel* TreeModel;
    QFileSystemModel* ListModel;
    QStackedWidget* RightSide;
    QSplitter* FolderSplitter;
    QSplitter* MainSplitter;
    QString DesktopFolder;
    bool ShownOnce = false;
};

}  // namespace pixmill
