#include "thumbgrid.h"

#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QPixmap>
#include <algorithm>

#include "imaging/core/ieupright.h"
#include "imaging/codecs/giffilter.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/imageio.h"
#include "imaging/proc/compose.h"

namespace pixmill {

QImage LoadThumbnail(const QString& path, int size)
{
    try {
        TIEBitmap bitmap;
        TImageIO io(&bitmap);
        io.LoadImage(path.toStdString());
        if (io.AbortFlag || bitmap.Width() <= 0 || bitmap.Height() <= 0)
            return {};
        // A GIF is shown as viewers show it: its first frame on the logical screen.
        if (io.Params.FileType == ioGIF)
            GIFComposeOnScreen(bitmap, io.Params);
        // Shown as it was taken, as the conversion run writes it.
        IEUprightByOrientation(bitmap, io.Params);
        QImage image;
        bitmap.CopyToPlatformBitmap(image);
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
        return image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    } catch (const std::exception&) {
        return {};
    }
}

TThumbModel::TThumbModel(QObject* parent) : QAbstractListModel(parent) {}

void TThumbModel::Clear()
{
    beginResetModel();
    Paths.clear();
    Cache.clear();
    endResetModel();
}

void TThumbModel::SetFolder(const QString& folder)
{
    beginResetModel();
    Paths.clear();
    Cache.clear();
    QDir dir(folder);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& fi : entries)
        if (TImageIO::HasKnownExtension(fi.fileName().toStdString()))
            Paths.push_back(fi.absoluteFilePath());
    endResetModel();
}

int TThumbModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(Paths.size()); }

QVariant TThumbModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= Paths.size())
        return {};
    const QString& path = Paths[index.row()];
    if (role == Qt::DisplayRole)
        return QString::number(index.row()) + "\n" + QFileInfo(path).fileName();
    if (role == Qt::ToolTipRole)
        return path;
    if (role == Qt::DecorationRole) {
        if (QImage* cached = Cache.object(path))
            return QPixmap::fromImage(*cached);
        auto* image = new QImage(LoadThumbnail(path, ThumbSize));
        const QPixmap pixmap = QPixmap::fromImage(*image);
        Cache.insert(path, image);
        return pixmap;
    }
    return {};
}

TThumbGrid::TThumbGrid(QWidget* parent) : QListView(parent), ThumbModel(new TThumbModel(this))
{
    setModel(ThumbModel);
    setViewMode(QListView::IconMode);
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Static);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setIconSize(QSize(TThumbModel::ThumbSize, TThumbModel::ThumbSize));
    setGridSize(QSize(TThumbModel::ThumbSize + 24, TThumbModel::ThumbSize + 44));
    setUniformItemSizes(true);
    setWordWrap(true);
}

QStringList TThumbGrid::SelectedFiles() const
{
    QModelIndexList rows = selectionModel()->selectedIndexes();
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QStringList out;
    for (const QModelIndex& i : rows)
        out.push_back(ThumbModel->Files()[i.row()]);
    return out;
}

void TThumbGrid::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_A && event->modifiers() == Qt::ControlModifier) {
        selectAll();
        return;
    }
    QListView::keyPressEvent(event);
}

}  // namespace pixmill
