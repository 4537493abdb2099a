/*
 * Shows the readable image files of one folder as a grid of thumbnails. The model holds the
 * folder's paths in natural order and decodes a thumbnail only when the view first asks for a
 * cell's picture. The delegate paints that picture centred above an elided name. The view connects
 * the model to a file-system watcher, whose change signals restart a single-shot 300 ms timer.
 * When the timer fires, Refresh reads the folder again and resets the model only if the list of
 * paths changed. Thumbnails sit in a cache keyed by full path: SetFolder and Clear empty it, while
 * Refresh keeps it.
 */
#include "thumbgrid.h"

#include "imaging/io/formattable.h"
#include "imaging/io/imageio.h"
#include "imaging/io/imagesource.h"
#include "naturalorder.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QKeyEvent>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <algorithm>

#include "imaging/core/iebitmap.h"
#include "imaging/proc/compose.h"

namespace pixmill {

namespace {

// Space around a cell's contents: sizeHint adds it four times to each side length, and Caption
// takes it off both sides, so a 96-pixel thumbnail gives a 120-pixel-wide cell.
constexpr int CellPadding = 6;

} // namespace

const QStringList& AcceptedPatterns()
{
    // Built once, on the first call, as a function-local static. Each table row that has a read
    // function adds its semicolon-separated extensions in lower case with a "*." prefix, skipping
    // any already added by an earlier row; for example "JPG;jpeg" gives "*.jpg" and "*.jpeg".
    static const QStringList patterns = [] {
        QStringList out;
        for (const TIEFileFormatInfo& row : IEFileFormats()) {
            if (!row.ReadFunction)
                continue;
            for (const QString& ext : QString::fromStdString(row.Extensions).split(';', Qt::SkipEmptyParts))
                if (!out.contains("*." + ext.toLower()))
                    out.push_back("*." + ext.toLower());
        }
        return out;
    }();
    return patterns;
}

bool HasAcceptedExtension(const QString& path)
{
    // Only the file name's extension decides: true when the format table has a row for it and that
    // row can be read; the file's contents are not opened.
    const TIEFileFormatInfo* row = IEFileFormatGetInfo2(IEExtractExtension(QFileInfo(path).fileName().toStdString()));
    return row && row->ReadFunction;
}

QImage LoadThumbnail(const QString& path, int size)
{
    try {
        TIEBitmap bitmap;
        TImageIO io(&bitmap);
        TImageSource source;
        if (!source.Open(path.toStdString()))
            return {};
        // Shown as the conversion run writes it, and decoded no larger than the cell needs.
        TShowOptions show;
        // Fits the longer side to size and scales the other side in proportion, never below 1. For
        // example, 4000×3000 with size 96 is wide and gives 96×72, while 3000×4000 gives 72×96.
        show.TargetFor = [size](TPixelSize shown) -> std::optional<TPixelSize> {
            const bool wide = shown.Width >= shown.Height;
            return TPixelSize { wide ? size : std::max<int64_t>(1, size * shown.Width / shown.Height),
                wide ? std::max<int64_t>(1, size * shown.Height / shown.Width) : size };
        };
        TShownImage shown;
        if (!LoadAsShown(source, io, show, shown))
            return {};
        QImage image;
        bitmap.CopyToPlatformBitmap(image);
        // The alpha plane is kept apart from the colour pixels, so after the conversion to ARGB32
        // it is copied into each pixel's alpha byte, row by row. This relies on the alpha plane
        // having the image's width and height.
        if (HasTransparency(bitmap)) {
            image = image.convertToFormat(QImage::Format_ARGB32);
            TIEBitmap& alpha = bitmap.AlphaPlane();
            for (int y = 0; y < image.height(); ++y) {
                const uint8_t* a = alpha.RowPointer(y);
                auto* p = reinterpret_cast<QRgb*>(image.scanLine(y));
                for (int x = 0; x < image.width(); ++x)
                    p[x] = qRgba(qRed(p[x]), qGreen(p[x]), qBlue(p[x]), a[x]);
            }
        }
        // QImage::scaled fits the result within size×size whatever size the decode produced,
        // scaling up as well as down.
        return image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    } catch (const std::exception&) {
        return {};
    }
}

TThumbModel::TThumbModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

void TThumbModel::Clear()
{
    // With FolderPath empty, a later Refresh from the timer does nothing.
    beginResetModel();
    FolderPath.clear();
    Paths.clear();
    Cache.clear();
    endResetModel();
}

QStringList TThumbModel::ListFolder() const
{
    QStringList out;
    // Hidden and system files are listed too, so the extension filter alone decides. The listing
    // is left unsorted because SortNaturally orders it afterwards.
    const QFileInfoList entries
        = QDir(FolderPath)
              .entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& fi : entries)
        if (HasAcceptedExtension(fi.fileName()))
            out.push_back(fi.absoluteFilePath());
    SortNaturally(out);
    return out;
}

void TThumbModel::SetFolder(const QString& folder)
{
    beginResetModel();
    FolderPath = folder;
    // Drops the thumbnails of the previous folder; Refresh does not do this.
    Cache.clear();
    Paths = ListFolder();
    endResetModel();
}

void TThumbModel::Refresh()
{
    if (FolderPath.isEmpty())
        return;
    const QStringList now = ListFolder();
    // An unchanged list skips the reset, because a reset clears the view's selection even when a
    // change signal brought nothing new.
    if (now == Paths)
        return;
    beginResetModel();
    Paths = now;
    endResetModel();
}

int TThumbModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(Paths.size());
}

QVariant TThumbModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= Paths.size())
        return {};
    const QString& path = Paths[index.row()];
    if (role == Qt::DisplayRole)
        return QFileInfo(path).fileName();
    if (role == Qt::ToolTipRole)
        return path;
    // The first request decodes the file on the calling thread, which is the GUI thread when the
    // view paints. A file that fails to read is cached as a null image, so it is not tried again
    // until it leaves the cache or the model is reset.
    if (role == Qt::DecorationRole) {
        if (QImage* cached = Cache.object(path))
            return QPixmap::fromImage(*cached);
        auto* image = new QImage(LoadThumbnail(path, ThumbSize));
        // The pixmap is made before insert because, once inserted, the cache owns the image and
        // may delete it; with the default cost of 1 the cache holds 100 thumbnails.
        const QPixmap pixmap = QPixmap::fromImage(*image);
        Cache.insert(path, image);
        return pixmap;
    }
    return {};
}

QString TThumbDelegate::Caption(const QFontMetrics& metrics, const QString& fileName, int width)
{
    // A name that already fits within the cell width minus padding on both sides comes back
    // unchanged.
    return metrics.elidedText(fileName, Qt::ElideMiddle, width - 2 * CellPadding);
}

QSize TThumbDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    const int line = option.fontMetrics.height();
    // Every cell has the same size, because uniform item sizes are set on the view: the thumbnail
    // plus one text line, with padding.
    return { TThumbModel::ThumbSize + 4 * CellPadding, TThumbModel::ThumbSize + line + 4 * CellPadding };
}

void TThumbDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QWidget* widget = opt.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    // Selection and focus background only; the texts and the picture are ours.
    opt.text.clear();
    opt.icon = QIcon();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

    // Full padding left and right, half padding top and bottom; the picture area starts a further
    // half padding down.
    const QRect cell = option.rect.adjusted(CellPadding, CellPadding / 2, -CellPadding, -CellPadding / 2);
    const int line = option.fontMetrics.height();
    const bool selected = option.state & QStyle::State_Selected;
    painter->save();
    const QRect picture(cell.left(), cell.top() + CellPadding / 2, cell.width(), TThumbModel::ThumbSize);
    const QPixmap pixmap = index.data(Qt::DecorationRole).value<QPixmap>();
    if (!pixmap.isNull()) {
        // Drawn at its device-independent size and centred in the picture area; a null pixmap from
        // an unreadable file leaves the area blank.
        const QSize shown = pixmap.deviceIndependentSize().toSize();
        painter->drawPixmap(QRect(picture.center() - QPoint(shown.width() / 2, shown.height() / 2), shown), pixmap);
    }
    painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    const QRect text(cell.left(), picture.bottom() + CellPadding / 2, cell.width(), line);
    painter->drawText(text, Qt::AlignHCenter | Qt::AlignVCenter,
        Caption(option.fontMetrics, index.data(Qt::DisplayRole).toString(), option.rect.width()));
    painter->restore();
}

TThumbGrid::TThumbGrid(QWidget* parent)
    : QListView(parent)
    , ThumbModel(new TThumbModel(this))
    , Watcher(new QFileSystemWatcher(this))
    , RefreshTimer(new QTimer(this))
{
    setModel(ThumbModel);
    setItemDelegate(new TThumbDelegate(this));
    setViewMode(QListView::IconMode);
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Static);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setIconSize(QSize(TThumbModel::ThumbSize, TThumbModel::ThumbSize));
    setUniformItemSizes(true);
    // Each change signal restarts the timer, so Refresh runs once, 300 ms after the last signal;
    // qOverload<> selects start() without an interval argument.
    setSpacing(2);
    // A copy into the folder fires many change signals: read the folder once they settle.
    RefreshTimer->setSingleShot(true);
    RefreshTimer->setInterval(300);
    connect(Watcher, &QFileSystemWatcher::directoryChanged, RefreshTimer, qOverload<>(&QTimer::start));
    connect(RefreshTimer, &QTimer::timeout, ThumbModel, &TThumbModel::Refresh);
}

void TThumbGrid::ShowFolder(const QString& folder)
{
    // Qt warns when removePaths gets an empty list, hence the guard; removing the old path first
    // keeps only one folder watched.
    if (!Watcher->directories().isEmpty())
        Watcher->removePaths(Watcher->directories());
    ThumbModel->SetFolder(folder);
    Watcher->addPath(folder);
}

void TThumbGrid::Clear()
{
    if (!Watcher->directories().isEmpty())
        Watcher->removePaths(Watcher->directories());
    ThumbModel->Clear();
}

QStringList TThumbGrid::SelectedFiles() const
{
    // selectedIndexes comes in selection order, not row order, so it is sorted. The model has a
    // single column, so each row appears once.
    QModelIndexList rows = selectionModel()->selectedIndexes();
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QStringList out;
    for (const QModelIndex& i : rows)
        out.push_back(ThumbModel->Files()[i.row()]);
    return out;
}

QString TThumbGrid::CaptionAt(int row) const
{
    const QModelIndex index = ThumbModel->index(row);
    // Uses the view's font and the cell's visual width, the same inputs paint gives Caption, so
    // the result matches the drawn text.
    return TThumbDelegate::Caption(fontMetrics(), index.data(Qt::DisplayRole).toString(), visualRect(index).width());
}

void TThumbGrid::keyPressEvent(QKeyEvent* event)
{
    // Only Ctrl+A with no other modifier selects everything; every other key goes to the base
    // view.
    if (event->key() == Qt::Key_A && event->modifiers() == Qt::ControlModifier) {
        selectAll();
        return;
    }
    QListView::keyPressEvent(event);
}

} // namespace pixmill
