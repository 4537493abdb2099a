/*
 * The main window: a folder tree with a file list or thumbnail grid beside it, and the worklist
 * below. Files reach the worklist only through AddFiles, which the Add and *.* buttons,
 * double-clicks, drops, command-line arguments and opened worklists all call. Convert opens a
 * non-modal convert form whose callbacks remove converted originals and set Running, and Running
 * blocks worklist changes and closing. Layout and options are read from LayoutSettings in the
 * constructor and written on close; splitter sizes are applied at the first show.
 * ScrollPendingFor, PendingAncestors and LoadedFolders keep a chosen folder centred while the tree
 * loads its parents.
 */
#include "mainwindow.h"

#include "engine/conversionrun.h"
#include "engine/programfolder.h"
#include "convertdialog.h"
#include "coresmenu.h"
#include "widgets/helpviewer.h"
#include "imaging/io/imageio.h"
#include "layoutstore.h"
#include "naturalorder.h"
#include "optionslibrary.h"
#include "pixellimitdialog.h"
#include "screenfit.h"
#include "thumbgrid.h"
#include "worklistview.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QScrollBar>
#include <QSortFilterProxyModel>
#include <QSplitter>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QStatusBar>
#include <QStyle>
#include <QTextStream>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>

namespace pixmill {

// The primary screen's logical DPI, truncated to whole numbers, becomes the image I/O default;
// with no screen the existing defaults stay. Settings are redirected before any QSettings is
// opened.
void InitProcess()
{
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        TImageIO::DefaultDpiX = static_cast<int32_t>(screen->logicalDotsPerInchX());
        TImageIO::DefaultDpiY = static_cast<int32_t>(screen->logicalDotsPerInchY());
    }
    RedirectUserSettings();
}

// Each pattern is listed in lower and upper case, e.g. "*.png *.PNG", so an upper-case extension
// also matches in the dialog.
QString AddFilesFilter()
{
    QStringList both;
    for (const QString& p : AcceptedPatterns())
        both << p << p.toUpper();
    return "Images (" + both.join(' ') + ");;All files (*)";
}

namespace {

// Smallest useful panes; the splitters never go below them, so no panel can vanish.
constexpr int MinPaneWidth = 110;
constexpr int MinFolderHeight = 150;
constexpr int MinWorklistHeight = 110;

// The file list in the thumbnail grid's order: folders first, then names as people read them.
class TNameOrderProxy : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
    // Folders sort before files; within each group names are compared with NaturalCompare. The
    // cast relies on the source model being the QFileSystemModel set in MakeListModel.
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override
    {
        const auto* files = static_cast<const QFileSystemModel*>(sourceModel());
        const bool leftDir = files->isDir(left), rightDir = files->isDir(right);
        if (leftDir != rightDir)
            return leftDir;
        return NaturalCompare(files->fileName(left), files->fileName(right)) < 0;
    }
};

// Only "~" and "~/..." are expanded, e.g. "~/Pictures" becomes the home folder plus "/Pictures";
// "~name" is left as typed. Leading and trailing spaces are dropped first.
QString ExpandHome(QString path)
{
    path = path.trimmed();
    if (path == "~" || path.startsWith("~/"))
        path = QDir::homePath() + path.mid(1);
    return path;
}

} // namespace

// Order matters: settings are redirected before anything reads them, widgets exist before
// BuildMenu attaches actions to the tree and worklist, and the menu actions exist before
// RestoreLayout sets their check states.
MainWindow::MainWindow()
    : SettingsPath(SettingsFilePath())
{
    RedirectUserSettings();
    setWindowTitle("Pixmill Studio");
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    // Empty when there is no desktop folder; UpdateThumbnails then shows nothing while no folder
    // is selected.
    DesktopFolder = QFileInfo(desktop).isDir() ? desktop : QString();
    // The two choosers are replaceable function members; AddFilesClick and SaveWorklistClick check
    // that they are set before calling them.
    ChooseFiles = [](QWidget* owner, const QString& folder) {
        return QFileDialog::getOpenFileNames(owner, "Add Files", folder, AddFilesFilter());
    };
    ChooseWorklistFile = [](QWidget* owner) {
        return QFileDialog::getSaveFileName(owner, "Save Worklist", QString(), "Worklists (*.txt);;All files (*)");
    };
    BuildWidgets();
    BuildMenu();
    RestoreLayout();
    UpdateStatus();
}

MainWindow::~MainWindow() = default;

void MainWindow::BuildWidgets()
{
    auto* central = new QWidget(this);
    auto* top = new QVBoxLayout(central);

    auto* band = new QHBoxLayout;
    auto* product = new QLabel("Pixmill Studio", central);
    QFont big = product->font();
    big.setPointSize(big.pointSize() + 8);
    big.setBold(true);
    product->setFont(big);
    auto* version = new QLabel("Version " + QCoreApplication::applicationVersion(), central);
    band->addWidget(product);
    band->addStretch();
    band->addWidget(version);
    top->addLayout(band);

    FolderGroup = new QGroupBox(" Folder: ", central);
    auto* folderLayout = new QGridLayout(FolderGroup);
    PathEdit = new QLineEdit(FolderGroup);
    PathEdit->setPlaceholderText("Type a folder and press Enter");
    PathEdit->setClearButtonEnabled(true);
    FolderSplitter = new QSplitter(Qt::Horizontal, FolderGroup);
    FolderSplitter->setChildrenCollapsible(false);
    TreeModel = new QFileSystemModel(this);
    // The tree lists folders and drives only; files appear in the right pane.
    TreeModel->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
    TreeModel->setReadOnly(true);
    // Rooted at "/" so SelectFolder can find an index for any absolute folder.
    TreeModel->setRootPath("/");
    FolderTree = new QTreeView(FolderSplitter);
    FolderTree->setModel(TreeModel);
    // Only the name column stays visible.
    for (int c = 1; c < TreeModel->columnCount(); ++c)
        FolderTree->hideColumn(c);
    FolderTree->header()->hide();
    FolderTree->setMinimumWidth(MinPaneWidth);
    FolderTree->setAutoScroll(false); // a click must not move the view
    // The event filter sees presses and wheel turns here to cancel a pending scroll.
    FolderTree->viewport()->installEventFilter(this);

    RightSide = new QStackedWidget(FolderSplitter);
    RightSide->setMinimumWidth(MinPaneWidth);
    FileList = new QListView(RightSide);
    FileList->setViewMode(QListView::IconMode);
    FileList->setResizeMode(QListView::Adjust);
    FileList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    FileList->setContextMenuPolicy(Qt::NoContextMenu);
    MakeListModel();
    Thumbs = new TThumbGrid(RightSide);
    // The stack holds the list and the grid; views are switched by widget, not by index.
    RightSide->addWidget(FileList);
    RightSide->addWidget(Thumbs);
    FolderSplitter->addWidget(FolderTree);
    FolderSplitter->addWidget(RightSide);
    // The right pane takes any extra width when the window grows.
    FolderSplitter->setStretchFactor(1, 1);
    auto* smallButtons = new QVBoxLayout;
    AllButton = new QPushButton("*.*", FolderGroup);
    AddButton = new QPushButton("Add", FolderGroup);
    AllButton->setToolTip("Add all files of the folder to the worklist");
    AddButton->setToolTip("Add the selected files to the worklist");
    for (QPushButton* b : { AllButton, AddButton })
        smallButtons->addWidget(b);
    smallButtons->addStretch();
    folderLayout->addWidget(PathEdit, 0, 0, 1, 2);
    folderLayout->addWidget(FolderSplitter, 1, 0);
    folderLayout->addLayout(smallButtons, 1, 1);
    folderLayout->setRowStretch(1, 1);

    WorkGroup = new QGroupBox(" Worklist: ", central);
    auto* workLayout = new QHBoxLayout(WorkGroup);
    WorkList1 = new TWorklistView(WorkGroup);
    WorkList1->setAcceptDrops(true);
    WorkList1->viewport()->setAcceptDrops(true);
    WorkList1->setDragDropMode(QAbstractItemView::DropOnly);
    // The event filter accepts drags of URLs onto the worklist and turns drops into AddFiles
    // calls.
    WorkList1->viewport()->installEventFilter(this);
    WorkList1->setMinimumHeight(60);
    workLayout->addWidget(WorkList1, 1);
    auto* workButtons = new QVBoxLayout;
    ConvertButton = new QPushButton("Convert", WorkGroup);
    ClearSelectedButton = new QPushButton("Clear Selected", WorkGroup);
    ClearWorklistButton = new QPushButton("Clear Worklist", WorkGroup);
    for (QPushButton* b : { ConvertButton, ClearSelectedButton, ClearWorklistButton })
        workButtons->addWidget(b);
    workButtons->addStretch();
    workLayout->addLayout(workButtons);

    FolderGroup->setMinimumHeight(MinFolderHeight);
    WorkGroup->setMinimumHeight(MinWorklistHeight);
    MainSplitter = new QSplitter(Qt::Vertical, central);
    MainSplitter->setChildrenCollapsible(false);
    MainSplitter->addWidget(FolderGroup);
    MainSplitter->addWidget(WorkGroup);
    // The folder group takes any extra height.
    MainSplitter->setStretchFactor(0, 1);
    top->addWidget(MainSplitter, 1);
    setCentralWidget(central);

    StatusText = new QLabel(statusBar());
    StatusText->setMinimumWidth(150);
    AddProgress = new QProgressBar(statusBar());
    AddProgress->setFixedWidth(150);
    AddProgress->setTextVisible(false);
    AddProgress->setVisible(false);
    auto* third = new QLabel(statusBar());
    third->setFixedWidth(50);
    statusBar()->addWidget(StatusText);
    statusBar()->addWidget(AddProgress);
    statusBar()->addWidget(third);

    // currentChanged also fires when SelectFolder sets the index in code, and FolderChanged may
    // then run twice for one selection.
    connect(FolderTree->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { FolderChanged(); });
    connect(TreeModel, &QFileSystemModel::directoryLoaded, this, &MainWindow::TreeFolderLoaded);
    // Dragging the scroll bar hands the tree to the user and cancels the pending scroll.
    connect(FolderTree->verticalScrollBar(), &QScrollBar::sliderPressed, this, [this] { ScrollPendingFor.clear(); });
    connect(PathEdit, &QLineEdit::returnPressed, this, &MainWindow::PathEntered);
    // Editing the path removes the red error colour set by PathEntered.
    connect(PathEdit, &QLineEdit::textEdited, this, [this] { PathEdit->setStyleSheet(QString()); });
    connect(AddButton, &QPushButton::clicked, this, &MainWindow::AddButtonClick);
    connect(AllButton, &QPushButton::clicked, this, &MainWindow::AllFilesClick);
    // A double-click adds the selection just as the Add button does.
    connect(FileList, &QListView::doubleClicked, this, &MainWindow::AddButtonClick);
    connect(Thumbs, &QListView::doubleClicked, this, &MainWindow::AddButtonClick);
    connect(ConvertButton, &QPushButton::clicked, this, &MainWindow::ConvertClick);
    connect(ClearSelectedButton, &QPushButton::clicked, this, &MainWindow::ClearSelectedClick);
    connect(ClearWorklistButton, &QPushButton::clicked, this, &MainWindow::ClearWorklistClick);
}

void MainWindow::MakeListModel()
{
    // A fresh model reads the folder anew (F5).
    QFileSystemModel* old = ListModel;
    // The new model and proxy are installed before the old ones are deleted, so the view never
    // points at a deleted model.
    ListModel = new QFileSystemModel(this);
    ListModel->setFilter(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    ListModel->setNameFilters(AcceptedPatterns());
    // Non-matching files are hidden instead of shown greyed out.
    ListModel->setNameFilterDisables(false);
    ListModel->setReadOnly(true);
    QSortFilterProxyModel* oldProxy = ListProxy;
    ListProxy = new TNameOrderProxy(this);
    ListProxy->setSourceModel(ListModel);
    ListProxy->setDynamicSortFilter(true);
    // With dynamic sorting, rows keep TNameOrderProxy order while the model is still filling in.
    ListProxy->sort(0);
    FileList->setModel(ListProxy);
    delete oldProxy;
    delete old;
}

void MainWindow::BuildMenu()
{
    QMenu* file = menuBar()->addMenu("&File");
    QAction* newList = file->addAction("New");
    WorklistActions.push_back(newList);
    newList->setShortcut(QKeySequence::New);
    connect(newList, &QAction::triggered, this, &MainWindow::NewClick);
    QAction* addFiles = file->addAction("Add Files...");
    WorklistActions.push_back(addFiles);
    connect(addFiles, &QAction::triggered, this, &MainWindow::AddFilesClick);
    QAction* open = file->addAction("Open Worklist");
    open->setShortcut(QKeySequence("Ctrl+O"));
    WorklistActions.push_back(open);
    connect(open, &QAction::triggered, this, [this] {
        const QString path
            = QFileDialog::getOpenFileName(this, "Open Worklist", QString(), "Worklists (*.txt);;All files (*)");
        if (!path.isEmpty() && !OpenWorklist(path))
            QMessageBox::critical(this, "Error", "Cannot read " + path);
    });
    QAction* save = file->addAction("Save Worklist");
    save->setShortcut(QKeySequence("Ctrl+S"));
    connect(save, &QAction::triggered, this, &MainWindow::SaveWorklistClick);
    file->addSeparator();
    QAction* exit = file->addAction("Exit");
    exit->setShortcut(QKeySequence("Ctrl+Q"));
    connect(exit, &QAction::triggered, this, &QWidget::close);

    QMenu* options = menuBar()->addMenu("&Options");
    ViewThumbnails1 = options->addAction("View Thumbnails");
    ViewThumbnails1->setCheckable(true);
    // The action has already flipped its check mark; flipping it back lets ViewThumbnailsClick
    // read the state from before the click.
    connect(ViewThumbnails1, &QAction::triggered, this, [this](bool) {
        // The handler sets the check mark itself.
        ViewThumbnails1->setChecked(!ViewThumbnails1->isChecked());
        ViewThumbnailsClick();
    });
    OptionsRememberFolder1 = options->addAction("Remember Folder");
    OptionsRememberFolder1->setCheckable(true);
    ShowHiddenFolders1 = options->addAction("Show Hidden Folders");
    ShowHiddenFolders1->setCheckable(true);
    // toggled also fires when RestoreLayout sets the stored check state, so the tree's filter
    // follows the stored value at start.
    connect(ShowHiddenFolders1, &QAction::toggled, this, &MainWindow::SetShowHidden);
    LargestImage1 = options->addAction("Largest Image...");
    // A modal dialog on the stack, working on the same settings file the convert form gets.
    connect(LargestImage1, &QAction::triggered, this, [this] { TPixelLimitDialog(SettingsPath, this).exec(); });
    options->addMenu(MakeCoresMenu(this));
    QAction* refresh = options->addAction("Refresh");
    refresh->setShortcut(QKeySequence(Qt::Key_F5));
    connect(refresh, &QAction::triggered, this, &MainWindow::RefreshClick);
    // Right-clicking the tree offers Show Hidden Folders and Refresh.
    FolderTree->setContextMenuPolicy(Qt::ActionsContextMenu);
    FolderTree->addAction(ShowHiddenFolders1);
    FolderTree->addAction(refresh);

    // Delete acts on the worklist only, so that it never surprises in the path bar.
    auto* remove = new QAction("Remove from Worklist", WorkList1);
    remove->setShortcut(QKeySequence::Delete);
    // The shortcut fires only while focus is in the worklist or its children.
    remove->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(remove, &QAction::triggered, this, &MainWindow::ClearSelectedClick);
    // Kept in WorklistActions so that SetRunActive disables it during a run.
    WorklistActions.push_back(remove);
    WorkList1->addAction(remove);
    WorkList1->setContextMenuPolicy(Qt::ActionsContextMenu);

    QMenu* help = menuBar()->addMenu("&Help");
    QAction* helpAction = help->addAction("Help");
    helpAction->setShortcut(QKeySequence(Qt::Key_F1));
    connect(helpAction, &QAction::triggered, this, [this] { ShowHelp(this, THelpTopic::MainWindow); });
    // The About box is opened through the options library by the name "Invoke_AboutDialog".
    connect(help->addAction("About"), &QAction::triggered, this,
        [this] { InvokeOptionsLibrary(this, "Invoke_AboutDialog"); });
}

// A missing size reads as -1, which RestoreSplitters replaces with a computed size. The keys must
// match those written by SaveLayout.
void MainWindow::RestoreLayout()
{
    QSettings store = LayoutSettings();
    store.beginGroup("Sizes");
    StoredWorklistHeight = store.value("Panel1.Height", -1).toInt();
    StoredFolderWidth = store.value("Panel6.Width", -1).toInt();
    ViewThumbnails1->setChecked(store.value("ViewThumbnails1.Checked", false).toBool());
    OptionsRememberFolder1->setChecked(store.value("OptionsRememberFolder1.Checked", true).toBool());
    ShowHiddenFolders1->setChecked(store.value("ShowHiddenFolders.Checked", false).toBool());
    const QByteArray geometry = store.value("Geometry").toByteArray();
    store.endGroup();
    // The window is fitted at the start size first, so an absent or unreadable geometry still
    // leaves a window that fits.
    FitOnScreen(this, QSize(StartWidth, StartHeight));
    if (!geometry.isEmpty() && restoreGeometry(geometry)) {
        // A layout saved on a larger screen must still fit this one.
        const QRect area = AvailableArea(this);
        if (!area.contains(frameGeometry()))
            FitOnScreen(this, size());
    }
}

// Runs at the first show, when the splitters have real sizes. Example: height 600, handle 6 and a
// stored 500 leave 94 for the folders, below 150, so the worklist gets max(110, 200) = 200 and the
// folders 394.
void MainWindow::RestoreSplitters()
{
    // Stored sizes are used only when both panes keep a useful size in the window as it is now.
    const int height = MainSplitter->height(), width = FolderSplitter->width();
    const int handle = MainSplitter->handleWidth();
    int work = StoredWorklistHeight;
    if (work < MinWorklistHeight || height - handle - work < MinFolderHeight)
        work = std::max(MinWorklistHeight, height / 3);
    MainSplitter->setSizes({ std::max(MinFolderHeight, height - handle - work), work });
    int tree = StoredFolderWidth;
    if (tree < MinPaneWidth || width - FolderSplitter->handleWidth() - tree < MinPaneWidth)
        tree = std::max({ MinPaneWidth, width / 3, std::min(TreeWidthFor(StartFolder()), width * 3 / 5) });
    FolderSplitter->setSizes({ tree, std::max(MinPaneWidth, width - FolderSplitter->handleWidth() - tree) });
}

QStringList MainWindow::Worklist() const
{
    return WorkList1->Paths();
}

void MainWindow::UpdateStatus()
{
    const int n = WorkList1->Count();
    // "1 File", but "0 Files" and "2 Files".
    StatusText->setText(QString("Worklist: %1 %2").arg(n).arg(n == 1 ? "File" : "Files"));
}

QString MainWindow::SelectedFolder() const
{
    const QModelIndex current = FolderTree->currentIndex();
    // Empty when no folder is current.
    return current.isValid() ? TreeModel->filePath(current) : QString();
}

void MainWindow::SelectFolder(const QString& folder)
{
    // Made absolute and cleaned so it matches the model's paths and the LoadedFolders entries:
    // "/a/b/../c/" becomes "/a/c".
    const QString clean = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    const QModelIndex index = TreeModel->index(clean);
    // A folder the model cannot index leaves the selection unchanged.
    if (!index.isValid())
        return;
    ScrollPendingFor = clean;
    PendingAncestors.clear();
    // Each ancestor up to the root that is not yet loaded is recorded, since its loading may still
    // insert rows above the folder and push it away.
    for (QDir up(clean); up.cdUp();)
        if (!LoadedFolders.contains(up.path()))
            PendingAncestors.push_back(up.path());
    FolderTree->setCurrentIndex(index);
    FolderTree->expand(index);
    FolderChanged();
    // Before the first show the view has no height yet: the scroll waits for the event loop.
    KeepSelectionInView();
}

void MainWindow::KeepSelectionInView()
{
    if (ScrollPendingFor.isEmpty())
        return;
    // A zero-delay timer runs after pending events; the flag is checked again because the user may
    // have taken over the tree in between.
    QTimer::singleShot(0, this, [this] {
        if (ScrollPendingFor.isEmpty())
            return;
        // The model puts new rows in name order only a moment later; done now, the rows above the
        // folder are where they stay, and that later sort moves nothing.
        TreeModel->sort(0, Qt::AscendingOrder);
        FolderTree->scrollTo(FolderTree->currentIndex(), QAbstractItemView::PositionAtCenter);
        if (PendingAncestors.isEmpty())
            ScrollPendingFor.clear(); // in place for good: nothing above it is still to come
    });
}

void MainWindow::TreeFolderLoaded(const QString& path)
{
    LoadedFolders.insert(path);
    // Only the load of a pending ancestor triggers a new scroll; other folders are just recorded
    // as loaded.
    if (PendingAncestors.removeAll(path) > 0)
        KeepSelectionInView();
}

int MainWindow::TreeWidthFor(const QString& folder) const
{
    // Room for the folder's name at its depth, with the icon, the margins and a vertical scroll bar.
    const int depth = int(QDir::cleanPath(folder).count('/'));
    // Example: "/home/u/Pictures" has depth 3, giving four indentations plus the icon and the
    // width of "PicturesMM", the "MM" adding room to spare.
    const int name = FolderTree->fontMetrics().horizontalAdvance(QFileInfo(folder).fileName() + "MM");
    return FolderTree->indentation() * (depth + 1) + FolderTree->iconSize().width() + name
        + FolderTree->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 4 * FolderTree->frameWidth();
}

QString MainWindow::StartFolder() const
{
    // The remembered folder wins only when the option is on and it is still a folder; then the
    // Pictures location, then the home folder.
    if (OptionsRememberFolder1->isChecked()) {
        const QString last = LayoutSettings().value("LastFolder").toString();
        if (!last.isEmpty() && QFileInfo(last).isDir())
            return last;
    }
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (!pictures.isEmpty() && QFileInfo(pictures).isDir())
        return pictures;
    return QDir::homePath();
}

void MainWindow::FolderChanged()
{
    const QString folder = SelectedFolder();
    // Any selection other than the folder being scrolled to cancels the pending scroll.
    if (folder != ScrollPendingFor)
        ScrollPendingFor.clear();
    FolderTree->expand(FolderTree->currentIndex());
    PathEdit->setText(QDir::toNativeSeparators(folder));
    PathEdit->setStyleSheet(QString());
    if (ViewThumbnails1->isChecked()) {
        UpdateThumbnails();
    } else {
        ListModel->setRootPath(folder);
        // setRootPath starts reading the folder; the root index is mapped through the proxy
        // because the view shows the proxy.
        FileList->setRootIndex(ListProxy->mapFromSource(ListModel->index(folder)));
    }
}

void MainWindow::PathEntered()
{
    const QString typed = ExpandHome(PathEdit->text());
    // An unknown folder turns the text red and names it in the tooltip; the selection stays where
    // it was.
    if (!QFileInfo(typed).isDir()) {
        PathEdit->setStyleSheet("color: #c00000;");
        PathEdit->setToolTip("No such folder: " + typed);
        return;
    }
    PathEdit->setToolTip(QString());
    SelectFolder(typed);
}

void MainWindow::SetShowHidden(bool on)
{
    // The same base filter as in BuildWidgets, with hidden folders added on request.
    QDir::Filters filter = QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives;
    if (on)
        filter |= QDir::Hidden;
    TreeModel->setFilter(filter);
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // Only the first show restores splitters, selects the start folder and picks the list or the
    // grid from the stored check state.
    if (ShownOnce)
        return;
    ShownOnce = true;
    RestoreSplitters();
    SelectFolder(StartFolder());
    RightSide->setCurrentWidget(ViewThumbnails1->isChecked() ? static_cast<QWidget*>(Thumbs) : FileList);
    if (ViewThumbnails1->isChecked())
        UpdateThumbnails();
}

void MainWindow::SaveLayout()
{
    QSettings store = LayoutSettings();
    // LastFolder lies outside the Sizes group and is read by StartFolder; with the option off the
    // previous value stays untouched.
    if (OptionsRememberFolder1->isChecked() && !SelectedFolder().isEmpty())
        store.setValue("LastFolder", SelectedFolder());
    store.beginGroup("Sizes");
    store.setValue("Geometry", saveGeometry());
    // The worklist height and tree width saved here are read back by RestoreSplitters; value()
    // gives 0 if a pane is missing.
    store.setValue("Panel1.Height", MainSplitter->sizes().value(1));
    store.setValue("Panel6.Width", FolderSplitter->sizes().value(0));
    store.setValue("ViewThumbnails1.Checked", ViewThumbnails1->isChecked());
    store.setValue("OptionsRememberFolder1.Checked", OptionsRememberFolder1->isChecked());
    store.setValue("ShowHiddenFolders.Checked", ShowHiddenFolders1->isChecked());
    store.endGroup();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (Running) {
        // Quitting under a run would cut its files short: the run window's Cancel ends a run.
        event->ignore();
        return;
    }
    SaveLayout();
    QMainWindow::closeEvent(event);
}

void MainWindow::OpenArguments(const QStringList& arguments)
{
    QStringList files;
    // Folders are selected, the last one winning; everything else is added quietly, and only with
    // an accepted extension.
    for (const QString& arg : arguments) {
        if (QFileInfo(arg).isDir())
            SelectFolder(arg);
        else
            files.push_back(arg);
    }
    if (!files.isEmpty())
        AddFiles(files, true, true);
}

void MainWindow::AddFiles(const QStringList& offered, bool quiet, bool onlyAccepted)
{
    // quiet suppresses only the duplicate message; refused files are always reported. onlyAccepted
    // refuses names without an accepted extension before they are checked on disk.
    if (Running)
        return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Repainting now shows the wait cursor state before the loop blocks the event loop.
    repaint();
    bool oneDuplicate = false;
    QStringList refused; // "name: reason"
    if (!offered.isEmpty()) {
        AddProgress->setMaximum(int(offered.size()));
        AddProgress->setVisible(true);
        int considered = 0;
        for (int i = 0; i < offered.size(); ++i) {
            AddProgress->setValue(i + 1);
            const QString& path = offered[i];
            const QFileInfo info(path);
            if (onlyAccepted && !HasAcceptedExtension(path)) {
                refused.push_back(info.fileName() + ": "
                    + (info.isDir() ? "a folder, not a file" : "not an image format Pixmill Studio reads"));
                continue;
            }
            ++considered;
            if (WorkList1->Contains(path)) {
                oneDuplicate = true;
                continue;
            }
            if (info.isFile())
                WorkList1->Append(path);
            else
                refused.push_back(info.fileName() + ": " + (info.isDir() ? "a folder, not a file" : "no such file"));
        }
        // The duplicate message appears only when the offer held a single considered file: one
        // file already listed gives the message, five with two already listed give none.
        oneDuplicate = oneDuplicate && considered == 1;
        if (WorkList1->Count() > 0)
            WorkList1->scrollToItem(WorkList1->topLevelItem(WorkList1->Count() - 1));
        AddProgress->setVisible(false);
    }
    QApplication::restoreOverrideCursor();
    UpdateStatus();
    if (oneDuplicate && !quiet)
        QMessageBox::information(this, "Information", "Item already in worklist!");
    if (!refused.isEmpty()) {
        // At most 12 reasons are listed: 15 refused give 12 lines and "... and 3 more".
        constexpr int Shown = 12;
        QString text = refused.size() == 1 ? QString("1 file was not added:\n\n")
                                           : QString("%1 files were not added:\n\n").arg(refused.size());
        text += QStringList(refused.mid(0, Shown)).join('\n');
        if (refused.size() > Shown)
            text += QString("\n... and %1 more").arg(refused.size() - Shown);
        QMessageBox::warning(this, "Not added", text);
    }
}

void MainWindow::AddButtonClick()
{
    if (ViewThumbnails1->isChecked()) {
        // In thumbnail view the grid's selection is added, not the list's.
        AddFiles(Thumbs->SelectedFiles(), false, false);
        return;
    }
    QStringList files;
    QString folder = SelectedFolder();
    // A trailing slash is added for joining names; the root "/" already has one.
    if (!folder.endsWith('/'))
        folder += '/';
    QModelIndexList rows = FileList->selectionModel()->selectedIndexes();
    // selectedIndexes comes in selection order; sorting by row adds the files in the order shown.
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    for (const QModelIndex& i : rows)
        files.push_back(folder + ListModel->fileName(ListProxy->mapToSource(i)));
    AddFiles(files, false, false);
}

void MainWindow::AllFilesClick()
{
    if (ViewThumbnails1->isChecked()) {
        AddFiles(Thumbs->Model()->Files(), true, false);
        return;
    }
    QStringList files;
    // The view's root index belongs to the proxy, so it is mapped to the source before its rows
    // are read; only rows loaded so far are seen.
    const QModelIndex root = ListProxy->mapToSource(FileList->rootIndex());
    for (int r = 0; r < ListModel->rowCount(root); ++r) {
        const QModelIndex i = ListModel->index(r, 0, root);
        if (!ListModel->isDir(i))
            files.push_back(ListModel->filePath(i));
    }
    // The model's own order follows the disk while it is still reading: name order, as shown.
    SortNaturally(files);
    AddFiles(files, true, false);
}

void MainWindow::AddFilesClick()
{
    const QStringList files = ChooseFiles ? ChooseFiles(this, SelectedFolder()) : QStringList();
    // quiet is set only for several files, so a single chosen file that is already listed gets the
    // duplicate message.
    if (!files.isEmpty())
        AddFiles(files, files.size() != 1, true);
}

void MainWindow::ConvertClick()
{
    if (Running)
        return;
    if (WorkList1->Count() == 0) {
        QMessageBox::critical(this, "Error", "There are no files in the worklist!");
        return;
    }
    // The form deletes itself when closed and stays non-modal; its callbacks remove converted
    // originals and switch Running on and off.
    auto* dialog = new TConvertForm(Worklist(), SettingsPath, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->OnOriginalsRemoved = [this](const QStringList& sources) { OriginalsRemoved(sources); };
    dialog->OnRunning = [this](bool running) { SetRunActive(running); };
    dialog->setWindowModality(Qt::NonModal);
    dialog->show();
}

void MainWindow::OriginalsRemoved(const QStringList& sources)
{
    // Called by the form with the sources it deleted; the worklist and, in thumbnail view, the
    // grid drop them.
    WorkList1->RemovePaths(sources);
    UpdateStatus();
    if (ViewThumbnails1->isChecked())
        Thumbs->Model()->Refresh();
    // The run's report may still hold the event loop: show the new state now.
    WorkList1->viewport()->repaint();
    StatusText->repaint();
}

void MainWindow::SetRunActive(bool active)
{
    // Disables every action in WorklistActions and the five worklist and folder buttons while a
    // run is active.
    Running = active;
    for (QAction* a : WorklistActions)
        a->setEnabled(!active);
    for (QPushButton* b : { AddButton, AllButton, ConvertButton, ClearSelectedButton, ClearWorklistButton })
        b->setEnabled(!active);
}

void MainWindow::ClearSelectedClick()
{
    if (Running)
        return;
    // The status changes only when something was removed.
    if (WorkList1->RemoveSelected() > 0)
        UpdateStatus();
}

void MainWindow::NewClick()
{
    if (Running)
        return;
    const int n = WorkList1->Count();
    // Asks only when the worklist is not empty, with No as the default answer.
    if (n > 0
        && QMessageBox::question(this, "New Worklist",
               QString("Remove %1 %2 from the worklist?").arg(n).arg(n == 1 ? "file" : "files"),
               QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
            != QMessageBox::Yes)
        return;
    ClearWorklistClick();
}

void MainWindow::SaveWorklistClick()
{
    QString path = ChooseWorklistFile ? ChooseWorklistFile(this) : QString();
    if (path.isEmpty())
        return;
    // A name typed without an extension gets the filter's, as the dialog does not always add it.
    if (QFileInfo(path).suffix().isEmpty())
        path += ".txt";
    if (!SaveWorklist(path))
        QMessageBox::critical(this, "Error", "Cannot write " + path);
}

void MainWindow::ClearWorklistClick()
{
    if (Running)
        return;
    WorkList1->Clear();
    UpdateStatus();
}

void MainWindow::ViewThumbnailsClick()
{
    // The check state here is still the one from before the click, as the menu lambda restores it.
    if (ViewThumbnails1->isChecked()) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        ViewThumbnails1->setChecked(false);
        Thumbs->Clear();
        RightSide->setCurrentWidget(FileList);
        QApplication::restoreOverrideCursor();
        FolderChanged();
    } else {
        ViewThumbnails1->setChecked(true);
        RightSide->setCurrentWidget(Thumbs);
        // Processing events shows the empty grid before the thumbnails load.
        QApplication::processEvents();
        UpdateThumbnails();
    }
}

void MainWindow::UpdateThumbnails()
{
    QString folder = SelectedFolder();
    // With no folder selected, the Desktop folder is shown instead.
    if (folder.isEmpty())
        folder = DesktopFolder;
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        Thumbs->Clear();
        return;
    }
    QApplication::setOverrideCursor(Qt::WaitCursor);
    Thumbs->ShowFolder(folder);
    QApplication::restoreOverrideCursor();
    Thumbs->clearSelection();
}

void MainWindow::RefreshClick()
{
    if (ViewThumbnails1->isChecked()) {
        UpdateThumbnails();
        return;
    }
    // In list view, new models are built so the folder is read again from disk.
    MakeListModel();
    FolderChanged();
}

bool MainWindow::OpenWorklist(const QString& path)
{
    // Refused during a run; the caller then reports that the file cannot be read.
    if (Running)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QStringList lines;
    QTextStream in(&file);
    while (!in.atEnd()) {
        // Surrounding whitespace and blank lines are dropped; the entries are added without an
        // extension check, and missing files appear among the refused ones.
        const QString line = in.readLine().trimmed();
        if (!line.isEmpty())
            lines.push_back(line);
    }
    // The worklist is cleared only after the file has opened.
    WorkList1->Clear();
    AddFiles(lines, true, false);
    return true;
}

bool MainWindow::SaveWorklist(const QString& path)
{
    // QSaveFile writes elsewhere and replaces the target only on commit, so a failed write leaves
    // an existing file as it was; one path per line.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    QTextStream out(&file);
    for (const QString& entry : Worklist())
        out << entry << "\n";
    out.flush();
    return file.commit();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == FolderTree->viewport()
        && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::Wheel)) {
        // The press or wheel event is not consumed; the tree still handles it.
        ScrollPendingFor.clear(); // the user has taken over the tree
    } else if (watched == WorkList1->viewport()) {
        if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
            auto* e = static_cast<QDropEvent*>(event);
            // DragEnter and DragMove must be accepted for a Drop to arrive; during a run they are
            // not.
            if (e->mimeData()->hasUrls() && !Running) {
                e->acceptProposedAction();
                return true;
            }
        } else if (event->type() == QEvent::Drop) {
            auto* e = static_cast<QDropEvent*>(event);
            QStringList files;
            // Only local file URLs are kept; AddFiles itself does nothing during a run.
            for (const QUrl& url : e->mimeData()->urls())
                if (url.isLocalFile())
                    files.push_back(url.toLocalFile());
            e->acceptProposedAction();
            AddFiles(files, false, true);
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

} // namespace pixmill
