#include "mainwindow.h"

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
#include <QListView>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QSettings>
#include <QSplitter>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTextStream>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/engine/conversionrun.h"
#include "app/engine/programfolder.h"
#include "convertdialog.h"
#include "helpviewer.h"
#include "imaging/core/imageio.h"
#include "optionslibrary.h"
#include "thumbgrid.h"

namespace pixmill {

void InitProcess()
{
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        TImageIO::DefaultDpiX = static_cast<int32_t>(screen->logicalDotsPerInchX());
        TImageIO::DefaultDpiY = static_cast<int32_t>(screen->logicalDotsPerInchY());
    }
    InstallLzwHooks();
}

const QStringList& AcceptedPatterns()
{
    static const QStringList patterns = {"*.gif", "*.jif", "*.jpeg", "*.jpg", "*.j2c", "*.j2k", "*.jp2",
                                         "*.jpc", "*.jpx", "*.pcx", "*.pbm", "*.pgm", "*.pnm", "*.png", "*.ppm",
                                         "*.tiff", "*.tif", "*.tga", "*.icb", "*.pix", "*.vda", "*.vst",
                                         "*.bmp", "*.dib", "*.emf", "*.ico", "*.wmf", "*.rle"};
    return patterns;
}

bool HasAcceptedExtension(const QString& path)
{
    const QString name = QFileInfo(path).fileName().toLower();
    const int dot = name.lastIndexOf('.');
    return dot >= 0 && AcceptedPatterns().contains("*" + name.mid(dot));
}

namespace {

QSettings RegistrySettings() { return QSettings("Vandrel", "PixmillStudio"); }

}  // namespace

MainWindow::MainWindow() : SettingsPath(SettingsFilePath())
{
    setWindowTitle("Pixmill Studio");
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    DesktopFolder = QFileInfo(desktop).isDir() ? desktop : QString();
    BuildWidgets();
    BuildMenu();
    InstallLzwHooks();

    QSettings reg = RegistrySettings();
    reg.beginGroup("Sizes");
    const int panel1 = reg.value("Panel1.Height", 150).toInt();
    const int panel6 = reg.value("Panel6.Width", 220).toInt();
    ViewThumbnails1->setChecked(reg.value("ViewThumbnails1.Checked", false).toBool());
    OptionsRememberFolder1->setChecked(reg.value("OptionsRememberFolder1.Checked", false).toBool());
    reg.endGroup();
    FolderSplitter->setSizes({panel6, 684 - panel6});
    MainSplitter->setSizes({457 - panel1, panel1});

    Timer1 = new QTimer(this);
    Timer1->setSingleShot(true);
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, [this] {
        Timer1->stop();
        WorkList1->clear();
        UpdateStatus();
        if (ViewThumbnails1->isChecked())
            UpdateThumbnails();
    });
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

    auto* folderGroup = new QGroupBox(" Folder: ", central);
    auto* folderLayout = new QHBoxLayout(folderGroup);
    FolderSplitter = new QSplitter(Qt::Horizontal, folderGroup);
    TreeModel = new QFileSystemModel(this);
    TreeModel->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::Drives);
    TreeModel->setReadOnly(true);
    TreeModel->setRootPath("/");
    FolderTree = new QTreeView(FolderSplitter);
    FolderTree->setModel(TreeModel);
    for (int c = 1; c < TreeModel->columnCount(); ++c)
        FolderTree->hideColumn(c);
    FolderTree->header()->hide();
    FolderTree->setContextMenuPolicy(Qt::NoContextMenu);

    RightSide = new QStackedWidget(FolderSplitter);
    ListModel = new QFileSystemModel(this);
    ListModel->setFilter(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    ListModel->setNameFilters(AcceptedPatterns());
    ListModel->setNameFilterDisables(false);
    ListModel->setReadOnly(true);
    FileList = new QListView(RightSide);
    FileList->setModel(ListModel);
    FileList->setViewMode(QListView::IconMode);
    FileList->setResizeMode(QListView::Adjust);
    FileList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    FileList->setContextMenuPolicy(Qt::NoContextMenu);
    Thumbs = new TThumbGrid(RightSide);
    RightSide->addWidget(FileList);
    RightSide->addWidget(Thumbs);
    FolderSplitter->addWidget(FolderTree);
    FolderSplitter->addWidget(RightSide);
    folderLayout->addWidget(FolderSplitter);
    auto* smallButtons = new QVBoxLayout;
    AllButton = new QPushButton("*.*", folderGroup);
    AddButton = new QPushButton("Add", folderGroup);
    for (QPushButton* b : {AllButton, AddButton}) {
        b->setFixedWidth(40);
        smallButtons->addWidget(b);
    }
    smallButtons->addStretch();
    folderLayout->addLayout(smallButtons);

    auto* workGroup = new QGroupBox(" Worklist: ", central);
    auto* workLayout = new QHBoxLayout(workGroup);
    WorkList1 = new QListWidget(workGroup);
    WorkList1->setSelectionMode(QAbstractItemView::SingleSelection);
    WorkList1->setAcceptDrops(true);
    WorkList1->viewport()->setAcceptDrops(true);
    WorkList1->setDragDropMode(QAbstractItemView::DropOnly);
    WorkList1->viewport()->installEventFilter(this);
    workLayout->addWidget(WorkList1);
    auto* workButtons = new QVBoxLayout;
    ConvertButton = new QPushButton("Convert", workGroup);
    ClearSelectedButton = new QPushButton("Clear Selected", workGroup);
    ClearWorklistButton = new QPushButton("Clear Worklist", workGroup);
    for (QPushButton* b : {ConvertButton, ClearSelectedButton, ClearWorklistButton})
        workButtons->addWidget(b);
    workButtons->addStretch();
    workLayout->addLayout(workButtons);

    MainSplitter = new QSplitter(Qt::Vertical, central);
    MainSplitter->addWidget(folderGroup);
    MainSplitter->addWidget(workGroup);
    top->addWidget(MainSplitter, 1);
    setCentralWidget(central);

    StatusText = new QLabel(statusBar());
    StatusText->setFixedWidth(150);
    AddProgress = new QProgressBar(statusBar());
    AddProgress->setFixedWidth(150);
    AddProgress->setTextVisible(false);
    AddProgress->setVisible(false);
    auto* third = new QLabel(statusBar());
    third->setFixedWidth(50);
    statusBar()->addWidget(StatusText);
    statusBar()->addWidget(AddProgress);
    statusBar()->addWidget(third);

    resize(684, 457);

    connect(FolderTree->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { FolderChanged(); });
    // The model reads folders in the background: keep the selected folder in view as they arrive.
    connect(TreeModel, &QFileSystemModel::directoryLoaded, this,
            [this] { FolderTree->scrollTo(FolderTree->currentIndex(), QAbstractItemView::PositionAtCenter); });
    connect(AddButton, &QPushButton::clicked, this, &MainWindow::AddButtonClick);
    connect(AllButton, &QPushButton::clicked, this, &MainWindow::AllFilesClick);
    connect(FileList, &QListView::doubleClicked, this, &MainWindow::AddButtonClick);
    connect(Thumbs, &QListView::doubleClicked, this, &MainWindow::AddButtonClick);
    connect(ConvertButton, &QPushButton::clicked, this, &MainWindow::ConvertClick);
    connect(ClearSelectedButton, &QPushButton::clicked, this, &MainWindow::ClearSelectedClick);
    connect(ClearWorklistButton, &QPushButton::clicked, this, &MainWindow::ClearWorklistClick);
}

void MainWindow::BuildMenu()
{
    QMenu* file = menuBar()->addMenu("&File");
    connect(file->addAction("New"), &QAction::triggered, this, &MainWindow::ClearWorklistClick);
    QAction* open = file->addAction("Open Worklist");
    open->setShortcut(QKeySequence("Ctrl+O"));
    connect(open, &QAction::triggered, this, [this] {
        const QString path = QFileDialog::getOpenFileName(this, "Open Worklist", QString(), "Worklists (*.txt);;All files (*)");
        if (!path.isEmpty() && !OpenWorklist(path))
            QMessageBox::critical(this, "Error", "Cannot read " + path);
    });
    QAction* save = file->addAction("Save Worklist");
    save->setShortcut(QKeySequence("Ctrl+S"));
    connect(save, &QAction::triggered, this, [this] {
        const QString path = QFileDialog::getSaveFileName(this, "Save Worklist", QString(), "Worklists (*.txt);;All files (*)");
        if (!path.isEmpty() && !SaveWorklist(path))
            QMessageBox::critical(this, "Error", "Cannot write " + path);
    });
    file->addSeparator();
    connect(file->addAction("Exit"), &QAction::triggered, this, &QWidget::close);

    QMenu* options = menuBar()->addMenu("&Options");
    ViewThumbnails1 = options->addAction("View Thumbnails");
    ViewThumbnails1->setCheckable(true);
    connect(ViewThumbnails1, &QAction::triggered, this, [this](bool) {
        // The handler sets the check mark itself.
        ViewThumbnails1->setChecked(!ViewThumbnails1->isChecked());
        ViewThumbnailsClick();
    });
    OptionsRememberFolder1 = options->addAction("Remember Folder");
    OptionsRememberFolder1->setCheckable(true);

    QMenu* help = menuBar()->addMenu("&Help");
    QAction* helpAction = help->addAction("Help");
    helpAction->setShortcut(QKeySequence(Qt::Key_F1));
    connect(helpAction, &QAction::triggered, this, [this] { ShowHelp(this, THelpTopic::MainWindow); });
    connect(help->addAction("About"), &QAction::triggered, this,
            [this] { InvokeOptionsLibrary(this, "Invoke_AboutDialog"); });
}

QStringList MainWindow::Worklist() const
{
    QStringList out;
    for (int i = 0; i < WorkList1->count(); ++i)
        out.push_back(WorkList1->item(i)->text());
    return out;
}

void MainWindow::UpdateStatus() { StatusText->setText(QString("Worklist: %1 Files").arg(WorkList1->count())); }

QString MainWindow::SelectedFolder() const
{
    const QModelIndex current = FolderTree->currentIndex();
    return current.isValid() ? TreeModel->filePath(current) : QString();
}

void MainWindow::SelectFolder(const QString& folder)
{
    const QModelIndex index = TreeModel->index(folder);
    if (!index.isValid())
        return;
    FolderTree->setCurrentIndex(index);
    FolderTree->expand(index);
    FolderTree->scrollTo(index);
    FolderChanged();
}

void MainWindow::FolderChanged()
{
    const QString folder = SelectedFolder();
    FolderTree->expand(FolderTree->currentIndex());
    if (ViewThumbnails1->isChecked()) {
        UpdateThumbnails();
    } else {
        ListModel->setRootPath(folder);
        FileList->setRootIndex(ListModel->index(folder));
    }
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (ShownOnce)
        return;
    ShownOnce = true;
    QString start = DesktopFolder.isEmpty() ? QDir::homePath() : DesktopFolder;
    if (OptionsRememberFolder1->isChecked()) {
        const QString last = RegistrySettings().value("LastFolder").toString();
        if (!last.isEmpty() && QFileInfo(last).isDir())
            start = last;
    }
    SelectFolder(start);
    RightSide->setCurrentWidget(ViewThumbnails1->isChecked() ? static_cast<QWidget*>(Thumbs) : FileList);
    if (ViewThumbnails1->isChecked())
        UpdateThumbnails();
}

void MainWindow::SaveLayout()
{
    QSettings reg = RegistrySettings();
    if (OptionsRememberFolder1->isChecked())
        reg.setValue("LastFolder", SelectedFolder());
    reg.beginGroup("Sizes");
    reg.setValue("Panel1.Height", MainSplitter->sizes().value(1));
    reg.setValue("Panel6.Width", FolderSplitter->sizes().value(0));
    reg.setValue("ViewThumbnails1.Checked", ViewThumbnails1->isChecked());
    reg.setValue("OptionsRememberFolder1.Checked", OptionsRememberFolder1->isChecked());
    reg.endGroup();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    SaveLayout();
    QMainWindow::closeEvent(event);
}

void MainWindow::AddFiles(const QStringList& offered, bool quiet, bool onlyAccepted)
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    repaint();
    bool oneDuplicate = false;
    if (!offered.isEmpty()) {
        AddProgress->setMaximum(int(offered.size()));
        AddProgress->setVisible(true);
        QSet<QString> present;
        for (int i = 0; i < WorkList1->count(); ++i)
            present.insert(WorkList1->item(i)->text());
        int considered = 0;
        for (int i = 0; i < offered.size(); ++i) {
            AddProgress->setValue(i + 1);
            const QString& path = offered[i];
            if (onlyAccepted && !HasAcceptedExtension(path))
                continue;
            ++considered;
            if (present.contains(path)) {
                oneDuplicate = true;
                continue;
            }
            if (QFileInfo(path).isFile()) {
                WorkList1->addItem(path);
                present.insert(path);
            }
        }
        oneDuplicate = oneDuplicate && considered == 1;
        if (WorkList1->count() > 0) {
            WorkList1->setCurrentRow(WorkList1->count() - 1);
            WorkList1->scrollToBottom();
            WorkList1->clearSelection();
            WorkList1->setCurrentRow(-1);
        }
        AddProgress->setVisible(false);
    }
    QApplication::restoreOverrideCursor();
    UpdateStatus();
    if (oneDuplicate && !quiet)
        QMessageBox::information(this, "Information", "Item already in worklist!");
}

void MainWindow::AddButtonClick()
{
    if (ViewThumbnails1->isChecked()) {
        AddFiles(Thumbs->SelectedFiles(), false, false);
        return;
    }
    QStringList files;
    QString folder = SelectedFolder();
    if (!folder.endsWith('/'))
        folder += '/';
    QModelIndexList rows = FileList->selectionModel()->selectedIndexes();
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    for (const QModelIndex& i : rows)
        files.push_back(folder + ListModel->fileName(i));
    AddFiles(files, false, false);
}

void MainWindow::AllFilesClick()
{
    if (ViewThumbnails1->isChecked()) {
        AddFiles(Thumbs->Model()->Files(), true, false);
        return;
    }
    QStringList files;
    const QModelIndex root = FileList->rootIndex();
    for (int r = 0; r < ListModel->rowCount(root); ++r) {
        const QModelIndex i = ListModel->index(r, 0, root);
        if (!ListModel->isDir(i))
            files.push_back(ListModel->filePath(i));
    }
    AddFiles(files, true, false);
}

void MainWindow::ConvertClick()
{
    if (WorkList1->count() == 0) {
        QMessageBox::critical(this, "Error", "There are no files in the worklist!");
        return;
    }
    auto* dialog = new TConvertForm(Worklist(), SettingsPath, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->OnDeletedOriginals = [this] { StartClearingTimer(); };
    dialog->setWindowModality(Qt::NonModal);
    dialog->show();
}

void MainWindow::StartClearingTimer() { Timer1->start(); }

void MainWindow::ClearSelectedClick()
{
    const int row = WorkList1->currentRow();
    const auto selected = WorkList1->selectedItems();
    if (selected.isEmpty() || row < 0)
        return;
    delete WorkList1->takeItem(row);
    UpdateStatus();
}

void MainWindow::ClearWorklistClick()
{
    WorkList1->clear();
    UpdateStatus();
}

void MainWindow::ViewThumbnailsClick()
{
    if (ViewThumbnails1->isChecked()) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        ViewThumbnails1->setChecked(false);
        Thumbs->Model()->Clear();
        RightSide->setCurrentWidget(FileList);
        QApplication::restoreOverrideCursor();
        FolderChanged();
    } else {
        ViewThumbnails1->setChecked(true);
        RightSide->setCurrentWidget(Thumbs);
        QApplication::processEvents();
        UpdateThumbnails();
    }
}

void MainWindow::UpdateThumbnails()
{
    QString folder = SelectedFolder();
    if (folder.isEmpty())
        folder = DesktopFolder;
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        Thumbs->Model()->Clear();
        return;
    }
    QApplication::setOverrideCursor(Qt::WaitCursor);
    Thumbs->Model()->SetFolder(folder);
    QApplication::restoreOverrideCursor();
    Thumbs->clearSelection();
}

bool MainWindow::OpenWorklist(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QStringList lines;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (!line.isEmpty())
            lines.push_back(line);
    }
    WorkList1->clear();
    AddFiles(lines, true, false);
    return true;
}

bool MainWindow::SaveWorklist(const QString& path)
{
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
    if (watched == WorkList1->viewport()) {
        if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
            auto* e = static_cast<QDropEvent*>(event);
            if (e->mimeData()->hasUrls()) {
                e->acceptProposedAction();
                return true;
            }
        } else if (event->type() == QEvent::Drop) {
            auto* e = static_cast<QDropEvent*>(event);
            QStringList files;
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

}  // namespace pixmill
