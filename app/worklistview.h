#pragma once
// The worklist: full file paths in run order, shown with name, folder, size, format and dimensions.
// The last three come from a header-only read on a worker thread, so a long list never blocks the
// window.

#include <QHash>
#include <QThreadPool>
#include <QTreeWidget>

namespace pixmill {

class TWorklistView : public QTreeWidget {
    Q_OBJECT
public:
    enum Column { NameColumn, FolderColumn, SizeColumn, FormatColumn, DimensionsColumn, ColumnCount };

    explicit TWorklistView(QWidget* parent = nullptr);
    ~TWorklistView() override;

    // The entries in the order shown, which is the order of the run.
    QStringList Paths() const;
    int Count() const { return topLevelItemCount(); }
    bool Contains(const QString& path) const { return Items.contains(path); }
    void Append(const QString& path);
    // Removes the selected entries; returns how many.
    int RemoveSelected();
    void RemovePaths(const QStringList& paths);
    void Clear();
    // Sorts by a column; clicking the same header again reverses the order.
    void SortBy(int column);
    // Blocks until every header read has been shown (tests, and the end of the program).
    void WaitForDetails();

private:
    struct TDetails {
        qint64 Bytes = -1;
        QString Format; // empty: not an image we can read
        int Width = 0, Height = 0;
    };
    static TDetails ReadDetails(const QString& path);
    void ShowDetails(const QString& path, const TDetails& details);

    QHash<QString, QTreeWidgetItem*> Items;
    QThreadPool Readers;
    int SortColumn = -1;
    Qt::SortOrder Order = Qt::AscendingOrder;
};

} // namespace pixmill
