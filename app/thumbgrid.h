#pragma once
// The thumbnail grid: the image files of one folder, each thumbnail read by our own readers when
// its cell is first drawn, with a cache of 100 images.

#include <QAbstractListModel>
#include <QCache>
#include <QImage>
#include <QListView>
#include <QStringList>

namespace pixmill {

// A thumbnail of at most size x size pixels; a null image when the file does not read.
QImage LoadThumbnail(const QString& path, int size);

class TThumbModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit TThumbModel(QObject* parent = nullptr);
    void SetFolder(const QString& folder);
    void Clear();
    const QStringList& Files() const { return Paths; }
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    static constexpr int ThumbSize = 96;

private:
    QStringList Paths;
    mutable QCache<QString, QImage> Cache{100};
};

class TThumbGrid : public QListView {
    Q_OBJECT
public:
    explicit TThumbGrid(QWidget* parent = nullptr);
    TThumbModel* Model() const { return ThumbModel; }
    // Full paths of the selected cells, in grid order.
    QStringList SelectedFiles() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    TThumbModel* ThumbModel;
};

}  // namespace pixmill
