#pragma once
// A scrollable, zoomable view of one image; dragging with the mouse scrolls it.

#include <QImage>
#include <QScrollArea>
#include <functional>

class QLabel;

namespace pixmill {

class TImageView : public QScrollArea {
public:
    explicit TImageView(QWidget* parent = nullptr);
    void SetImage(const QImage& image);
    void Clear() { SetImage(QImage()); }
    const QImage& Image() const { return Source; }
    int Zoom() const { return ZoomPercent; }
    void SetZoom(int percent);
    // The largest zoom, at most 100 %, that shows the whole image in the view.
    int FitZoom() const;
    QPoint ScrollPosition() const;
    void SetScrollPosition(const QPoint& p);
    // Called when the mouse button is released over the view.
    std::function<void()> OnMouseUp;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Render();
    QLabel* Canvas;
    QImage Source;
    int ZoomPercent = 100;
    QPoint DragStart;
    QPoint ScrollAtDrag;
};

}  // namespace pixmill
