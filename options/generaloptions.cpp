/*
 * Builds the general options dialog and the about box. The options dialog pairs a tree on the left
 * with a stacked set of pages; picking a row shows the page with the same index. The constructor
 * lays out both pages and wires the widgets, then sets hard-coded defaults and lets any value
 * found in QSettings override them. OkClick checks the custom folder, writes the same keys back
 * and warns about a restart when the hide-extensions item changed since the dialog opened. The
 * seven check items map to stored keys through a fixed index table.
 */
#include "generaloptions.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "widgets/helpviewer.h"

namespace pixmill {

namespace {

// Keep this order: the load and save tables below address these items by index. Inserting or
// reordering texts would change which stored key each item reads and writes.
const char* const ItemTexts[7] = {
    "Display details for files and folders",
    "Display hidden files and folders",
    "Display parent folder in list view",
    "Do not display folders in list view",
    "Hide virtual folders (like control panel etc...)",
    "Hide extensions for known file types",
    "Enable thumbnail fastload (images may flicker during load)",
};

// Returns a fresh QSettings each time, so the constructor and OkClick read and write the same
// store.
QSettings Store() { return QSettings("Tarnwick Labs", "Scoutline"); }

}  // namespace

TOptions::TOptions(QWidget* parent) : QDialog(parent)
{
    setWindowTitle("Options");
    resize(513, 328);
    auto* top = new QVBoxLayout(this);
    auto* middle = new QHBoxLayout;
    Tree = new QTreeWidget(this);
    Tree->setHeaderHidden(true);
    // Rows are added in the same order as the pages below (startup, then folders). The
    // currentItemChanged handler uses a row's top-level index directly as the page index.
    Tree->addTopLevelItem(new QTreeWidgetItem(QStringList{"Startup"}));
    Tree->addTopLevelItem(new QTreeWidgetItem(QStringList{"Folder Options"}));
    Tree->setMaximumWidth(150);
    Pages = new QStackedWidget(this);

    auto* startup = new QWidget(Pages);
    auto* sl = new QVBoxLayout(startup);
    auto* folderGroup = new QGroupBox(" Startup Folder", startup);
    auto* fl = new QVBoxLayout(folderGroup);
    DefaultFolder = new QCheckBox("Default (Desktop)", folderGroup);
    CustomFolder = new QCheckBox("Custom Folder", folderGroup);
    FolderPath = new QLineEdit(folderGroup);
    auto* browse = new QPushButton("...", folderGroup);
    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(FolderPath);
    pathRow->addWidget(browse);
    fl->addWidget(DefaultFolder);
    fl->addWidget(CustomFolder);
    fl->addLayout(pathRow);
    sl->addWidget(folderGroup);
    sl->addStretch();

    auto* folders = new QWidget(Pages);
    auto* ol = new QVBoxLayout(folders);
    auto* settingsGroup = new QGroupBox(" Settings ", folders);
    auto* gl = new QVBoxLayout(settingsGroup);
    Items = new QListWidget(settingsGroup);
    for (const char* t : ItemTexts) {
        auto* item = new QListWidgetItem(t, Items);
        // These flags let the items be ticked but not selected or edited.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }
    auto* restore = new QPushButton("Restore Defaults", settingsGroup);
    gl->addWidget(Items);
    gl->addWidget(restore, 0, Qt::AlignRight);
    ol->addWidget(settingsGroup);
    Pages->addWidget(startup);
    Pages->addWidget(folders);
    middle->addWidget(Tree);
    middle->addWidget(Pages, 1);
    top->addLayout(middle);
    auto* buttons = new QHBoxLayout;
    auto* ok = new QPushButton("OK", this);
    auto* cancel = new QPushButton("Cancel", this);
    ok->setDefault(true);
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    top->addLayout(buttons);
    AddHelpKey(this, THelpTopic::GeneralOptions);

    connect(Tree, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        // The item is null when the current item is cleared; the shown page then stays as it is.
        if (item)
            Pages->setCurrentIndex(Tree->indexOfTopLevelItem(item));
    });
    // The two check boxes act as a pair: exactly one is checked.
    connect(DefaultFolder, &QCheckBox::clicked, this, [this](bool on) {
        // clicked is emitted only for user clicks, not for setChecked, so these two handlers never
        // trigger each other. Unticking Default ticks Custom, and the reverse.
        CustomFolder->setChecked(!on);
        FolderPath->setEnabled(!on);
        // The path is emptied whenever the default folder is chosen, so it never shows a folder
        // that is not in use.
        if (on)
            FolderPath->clear();
    });
    connect(CustomFolder, &QCheckBox::clicked, this, [this](bool on) {
        DefaultFolder->setChecked(!on);
        FolderPath->setEnabled(on);
        if (!on)
            FolderPath->clear();
    });
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString dir = QFileDialog::getExistingDirectory(this, "Select Folder", FolderPath->text());
        // An empty result means the picker was cancelled. A folder picked while the path is
        // disabled, because the default folder is chosen, is discarded.
        if (!dir.isEmpty() && FolderPath->isEnabled())
            FolderPath->setText(dir);
    });
    connect(restore, &QPushButton::clicked, this, [this] { RestoreDefaults(); });
    connect(ok, &QPushButton::clicked, this, [this] { OkClick(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    // Defaults are set first: the default folder, with items 0 and 5 ticked. Each stored key
    // replaces a default only if it exists.
    DefaultFolder->setChecked(true);
    FolderPath->setEnabled(false);
    Items->item(0)->setCheckState(Qt::Checked);
    Items->item(5)->setCheckState(Qt::Checked);
    QSettings s = Store();
    // Stored key OptN belongs to item optItem[N]; for example, Opt5 drives item 6. Item 5 is
    // skipped because it has its own key below.
    static const int optItem[6] = {0, 1, 2, 3, 4, 6};
    for (int i = 0; i < 6; ++i) {
        const QString key = QString("Folder Options/Opt%1").arg(i);
        if (s.contains(key))
            Items->item(optItem[i])->setCheckState(s.value(key).toInt() == 1 ? Qt::Checked : Qt::Unchecked);
    }
    // These section names must be spelled exactly as OkClick writes them, or stored values are no
    // longer found.
    if (s.value("Statup Options/Custom").toInt() == 1) {
        CustomFolder->setChecked(true);
        DefaultFolder->setChecked(false);
        FolderPath->setEnabled(true);
        // If Custom is 1 but no folder is stored, the path stays empty. OkClick then refuses it
        // until a real folder is entered.
        if (s.contains("Statup Options/CustomFolder"))
            FolderPath->setText(s.value("Statup Options/CustomFolder").toString());
    }
    if (s.contains("Explorer/Advanced/HideFileExt"))
        Items->item(5)->setCheckState(s.value("Explorer/Advanced/HideFileExt").toInt() == 1 ? Qt::Checked : Qt::Unchecked);
    // Records the state at open, so OkClick asks for a restart only when this item has actually
    // changed.
    HideExtAtStart = Items->item(5)->checkState() == Qt::Checked;
    // Setting the current item fires the tree handler, which shows the startup page.
    Tree->setCurrentItem(Tree->topLevelItem(0));
}

void TOptions::RestoreDefaults()
{
    // After a restore only item 0 stays ticked, unlike the constructor's defaults, which also tick
    // item 5. The folder choice is left as it is.
    for (int i = 0; i < Items->count(); ++i)
        Items->item(i)->setCheckState(i == 0 ? Qt::Checked : Qt::Unchecked);
}

void TOptions::OkClick()
{
    // The check runs before any write. A missing folder leaves every stored value unchanged and
    // reopens the startup page with focus on the path.
    if (CustomFolder->isChecked() && !QFileInfo(FolderPath->text()).isDir()) {
        QMessageBox::critical(this, "Error", "Startup folder does not exists.");
        Tree->setCurrentItem(Tree->topLevelItem(0));
        FolderPath->setFocus();
        return;
    }
    QSettings s = Store();
    static const int optItem[6] = {0, 1, 2, 3, 4, 6};
    for (int i = 0; i < 6; ++i)
        s.setValue(QString("Folder Options/Opt%1").arg(i), Items->item(optItem[i])->checkState() == Qt::Checked ? 1 : 0);
    s.setValue("Statup Options/Custom", CustomFolder->isChecked() ? 1 : 0);
    // When Custom is off, an older stored folder is left in place; only the Custom flag marks it
    // unused.
    if (CustomFolder->isChecked())
        s.setValue("Statup Options/CustomFolder", FolderPath->text());
    const bool hideExt = Items->item(5)->checkState() == Qt::Checked;
    s.setValue("Explorer/Advanced/HideFileExt", hideExt ? 1 : 0);
    // sync flushes the values to storage before the restart notice appears.
    s.sync();
    // Only this item prompts for a restart; every other option is saved without a notice.
    if (hideExt != HideExtAtStart)
        QMessageBox::information(this, "Information", "You must restart the application for settings to take effect!");
    accept();
}

TAboutDialog::TAboutDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle("About");
    // A fixed-size dialog with only a title and a close button, so it has no resize or minimize
    // controls.
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    auto* top = new QVBoxLayout(this);
    // Sized by its texts, so that no font or scale cuts them.
    top->setSizeConstraint(QLayout::SetFixedSize);
    auto* banner = new QLabel(this);
    banner->setText("<div style='font-size:20pt; font-weight:bold; color:white'>Pixmill Studio</div>"
                    "<div style='font-size:9pt; color:white'>Batch image conversion for Linux</div>");
    // The hard colour stops at 0.5 and 0.51 split the banner into two bands instead of one smooth
    // blend.
    banner->setStyleSheet("QLabel { padding: 12px; background: qlineargradient(x1:0, y1:0, x2:0, y2:1, "
                          "stop:0 #1d4f91, stop:0.5 #2f6fc4, stop:0.51 #f08a24, stop:1 #c8661a); }");
    banner->setMinimumHeight(110);
    top->addWidget(banner);
    auto* name = new QLabel("Pixmill Studio", this);
    QFont f = name->font();
    f.setBold(true);
    f.setPointSize(f.pointSize() + 3);
    name->setFont(f);
    top->addWidget(name);
    // The version of the running program, not of this library.
    top->addWidget(new QLabel("Version " + QCoreApplication::applicationVersion(), this));
    top->addWidget(new QLabel("Converts, resizes and reduces whole folders of images.", this));
    top->addWidget(new QLabel("Reads and writes the common raster formats, old and new; reads cursors and\n"
                              "metafiles as well.",
        this));
    top->addStretch();
    auto* ok = new QPushButton("OK", this);
    ok->setDefault(true);
    top->addWidget(ok, 0, Qt::AlignRight);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace pixmill
