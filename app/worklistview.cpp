/*
 * Shows the worklist in a tree widget and keeps a hash from each full path to its row. Append adds
 * a row with name and folder at once, then queues a header read on a pool of two threads. The
 * read's result returns to the GUI thread through a queued call, and ShowDetails fills in size,
 * format and dimensions if the row still exists. Sorting compares numeric keys stored in a user
 * role where both rows have one, and natural text order otherwise. The destructor and
 * WaitForDetails drain the pool.
 */
#include "worklistview.h"

#include "imaging/io/formattable.h"
#include "imaging/io/imageio.h"
#include "imaging/io/imagesource.h"
#include "naturalorder.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHeaderView>
#include <QLocale>

namespace pixmill {

namespace {

// Numeric sort key for the size and dimensions columns, set only once details arrive.
constexpr int SortKeyRole = Qt::UserRole + 1;
// The full path, stored on the name column.
constexpr int PathRole = Qt::UserRole;

class TWorklistItem : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    bool operator<(const QTreeWidgetItem& other) const override
    {
        const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
        const QVariant a = data(column, SortKeyRole), b = other.data(column, SortKeyRole);
        // Bytes and pixel areas compare as numbers; a row whose details have not arrived, or any
        // other column, falls back to natural text order, so "img2" comes before "img10".
        if (a.typeId() == QMetaType::LongLong && b.typeId() == QMetaType::LongLong)
            return a.toLongLong() < b.toLongLong();
        return NaturalCompare(text(column), other.text(column)) < 0;
    }
};

} // namespace

TWorklistView::TWorklistView(QWidget* parent)
    : QTreeWidget(parent)
{
    setColumnCount(ColumnCount);
    setHeaderLabels({ "Name", "Folder", "Size", "Format", "Dimensions" });
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setAllColumnsShowFocus(true);
    setTextElideMode(Qt::ElideMiddle); // the ends of a path say the most
    header()->setSectionsClickable(true);
    // No indicator at first, because the list starts in run order, not sorted; SortBy turns it on.
    header()->setSortIndicatorShown(false);
    header()->setStretchLastSection(false);
    header()->setSectionResizeMode(FolderColumn, QHeaderView::Stretch);
    for (int c : { NameColumn, SizeColumn, FormatColumn, DimensionsColumn })
        header()->setSectionResizeMode(c, QHeaderView::Interactive);
    setColumnWidth(NameColumn, 150);
    setColumnWidth(SizeColumn, 70);
    setColumnWidth(FormatColumn, 110);
    setColumnWidth(DimensionsColumn, 90);
    header()->setMinimumSectionSize(40);
    connect(header(), &QHeaderView::sectionClicked, this, &TWorklistView::SortBy);
    // Header reads are short and mostly wait for the disk: two at a time is plenty.
    Readers.setMaxThreadCount(2);
}

TWorklistView::~TWorklistView()
{
    // clear drops reads not yet started, and waitForDone waits for running ones, because they post
    // calls back to this object.
    Readers.clear();
    Readers.waitForDone();
}

QStringList TWorklistView::Paths() const
{
    QStringList out;
    out.reserve(topLevelItemCount());
    for (int i = 0; i < topLevelItemCount(); ++i)
        out.push_back(topLevelItem(i)->data(NameColumn, PathRole).toString());
    return out;
}

void TWorklistView::Append(const QString& path)
{
    const QFileInfo info(path);
    auto* item = new TWorklistItem(this);
    item->setText(NameColumn, info.fileName());
    item->setData(NameColumn, PathRole, path);
    item->setText(FolderColumn, info.absolutePath());
    item->setToolTip(NameColumn, path);
    item->setToolTip(FolderColumn, path);
    item->setTextAlignment(SizeColumn, Qt::AlignRight | Qt::AlignVCenter);
    item->setTextAlignment(DimensionsColumn, Qt::AlignRight | Qt::AlignVCenter);
    Items.insert(path, item);
    // The task touches no member on the worker thread: ReadDetails is static and path is captured
    // by value. Its result is posted back as a queued call, so ShowDetails runs on the GUI thread.
    Readers.start([this, path] {
        const TDetails details = ReadDetails(path);
        QMetaObject::invokeMethod(
            this, [this, path, details] { ShowDetails(path, details); }, Qt::QueuedConnection);
    });
}

TWorklistView::TDetails TWorklistView::ReadDetails(const QString& path)
{
    TDetails d;
    const QFileInfo info(path);
    // -1 marks a missing file, so ShowDetails leaves the size empty and gives the row no size sort
    // key.
    d.Bytes = info.exists() ? info.size() : -1;
    try {
        TImageSource source;
        if (source.Open(path.toStdString())) {
            if (const TIEFileFormatInfo* f = IEFileFormatGetInfo(source.FileType()))
                d.Format = QString::fromStdString(f->FullName);
            // As the picture is seen and converted: a photo stored sideways counts as upright.
            const TPixelSize shown = UprightSize(source.Header());
            d.Width = int(shown.Width);
            d.Height = int(shown.Height);
        }
    } catch (const std::exception&) {
        // Shown as unknown; the run reports the reason.
    }
    return d;
}

void TWorklistView::ShowDetails(const QString& path, const TDetails& d)
{
    // Found by path, so a result for a row removed or cleared while its read ran is dropped.
    QTreeWidgetItem* item = Items.value(path);
    if (!item)
        return; // removed meanwhile
    if (d.Bytes >= 0) {
        // Uses powers of 1024 and one decimal: 1536000 bytes shows as "1.5 MB".
        item->setText(SizeColumn, QLocale().formattedDataSize(d.Bytes, 1, QLocale::DataSizeTraditionalFormat));
        item->setData(SizeColumn, SortKeyRole, qlonglong(d.Bytes));
    }
    item->setText(FormatColumn, d.Format.isEmpty() ? QString("unknown") : d.Format);
    if (d.Width > 0 && d.Height > 0) {
        item->setText(DimensionsColumn, QString("%1 × %2").arg(d.Width).arg(d.Height));
        // The sort key is the pixel count, so 4000×3000 sorts as 12000000.
        item->setData(DimensionsColumn, SortKeyRole, qlonglong(d.Width) * d.Height);
    }
}

int TWorklistView::RemoveSelected()
{
    const QList<QTreeWidgetItem*> selected = selectedItems();
    // Deleting a QTreeWidgetItem also takes it out of the widget; the hash entry goes first so
    // that late reads for it are ignored.
    for (QTreeWidgetItem* item : selected) {
        Items.remove(item->data(NameColumn, PathRole).toString());
        delete item;
    }
    return int(selected.size());
}

void TWorklistView::RemovePaths(const QStringList& paths)
{
    for (const QString& p : paths)
        if (QTreeWidgetItem* item = Items.take(p))
            delete item;
}

void TWorklistView::Clear()
{
    // Empties the hash before the widget deletes its items, so reads still running find no row.
    Items.clear();
    clear();
}

void TWorklistView::SortBy(int column)
{
    // The first click on a column, and any click on a new column, sorts ascending, because
    // SortColumn starts at -1. A second click on the same column reverses the order. Sorting
    // reorders Paths, and so the run order.
    Order = column == SortColumn && Order == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    SortColumn = column;
    header()->setSortIndicatorShown(true);
    header()->setSortIndicator(column, Order);
    sortItems(column, Order);
}

void TWorklistView::WaitForDetails()
{
    Readers.waitForDone();
    // Delivers the ShowDetails calls already posted, so every result is shown on return; this must
    // be called on the GUI thread.
    QCoreApplication::sendPostedEvents(this);
}

} // namespace pixmill
