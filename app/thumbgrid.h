#pragma once
// The thumbnail grid: the image files of one folder in name order, each thumbnail read by our own
// readers when its cell is first drawn, with a cache of 100 images.

#include <QAbstractListModel>
#include <QCache>
#include <QImage>
#include <QListView>
#include <QStringList>
#include <QStyledItemDelegate>

class QFileSystemWatcher;
class QTimer;

namespace pixmill {

// The file names our readers take, as name filters ("*.heic"), from the format table: the file
// list, the thumbnail grid and every way of adding use these same ones.
const QStringList& AcceptedPatterns();
bool HasAcceptedExtension(const QString& path);

// A thumbnail of at most size x size pixels; a null image when the file does not read.
QImage LoadThumbnail(const QString& path, int size);

class TThumbModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit TThumbModel(QObject* parent = nullptr);
    void SetFolder(const QString& folder);
    // Reads the folder again, keeping the thumbnails already made.
    void Refresh();
    void Clear();
    const QString& Folder() const { return FolderPath; }
    const QStringList& Files() const { return Paths; }
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    static constexpr int ThumbSize = 96;

private:
    QStringList ListFolder() const;
    QString FolderPath;
    QStringList Paths;
    mutable QCache<QString, QImage> Cache { 100 };
};

// Draws a cell: the thumbnail, and the file name below it, elided in the middle only when it is
// wider than the cell.
class TThumbDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The text drawn under the thumbnail for a file name in a cell of the given width.
    static QString Caption(const QFontMetrics& metrics, const QString& fileName, int width);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class TThumbGrid : public QListView {
    Q_OBJECT
public:
    explicit TThumbGrid(QWidget* parent = nullptr);
    TThumbModel* Model() const { return ThumbModel; }
    // Shows a folder and follows its changes on disk.
    void ShowFolder(const QString& folder);
    void Clear();
    // Full paths of the selected cells, in grid order.
    QStringList SelectedFiles() const;
    // The caption drawn in a cell.
    QString CaptionAt(int row) const;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    TThumbModel* ThumbModel;
    QFileSystemWatcher* Watcher;
    QTimer* RefreshTimer;
};

} // namespace pixmill
