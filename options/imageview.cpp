/*
 * Shows one image on a label inside a scroll area whose scroll bars are hidden. The unscaled
 * source is kept, and each zoom change renders a fresh scaled pixmap from it, so scaling never
 * compounds. An event filter on the label turns press, move and release into panning and reports
 * each release through OnMouseUp, which lets a second view take over the scroll position.
 */
#include "imageview.h"

#include <QLabel>
#include <QMouseEvent>
#include <QScrollBar>
#include <algorithm>

namespace pixmill {

TImageView::TImageView(QWidget* parent) : QScrollArea(parent), Canvas(new QLabel)
{
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The bars stay hidden but still hold the scroll offset that ScrollPosition and
    // SetScrollPosition read and write.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setAlignment(Qt::AlignCenter);
    Canvas->setAlignment(Qt::AlignCenter);
    Canvas->setCursor(Qt::OpenHandCursor);
    setWidget(Canvas);
    // Render sizes the label itself; automatic resizing would replace that size.
    setWidgetResizable(false);
    Canvas->installEventFilter(this);
    setFixedSize(249, 185);
}

void TImageView::SetImage(const QImage& image)
{
    Source = image;
    Render();
}

void TImageView::SetZoom(int percent)
{
    ZoomPercent = percent;
    Render();
}

int TImageView::FitZoom() const
{
    if (Source.isNull())
        return 100;
    // Right after construction the viewport has not been laid out yet; the area's own size holds.
    const QSize room = maximumViewportSize();
    // Example: in a 240×180 room, a 400×300 image gives min(60, 60) = 60. A 100×50 image gives 240
    // and 360, which the clamp cuts to 100. The lower bound keeps very large images at 1 % instead
    // of 0.
    const int fit = std::min(room.width() * 100 / Source.width(), room.height() * 100 / Source.height());
    return std::clamp(fit, 1, 100);
}

void TImageView::Render()
{
    if (Source.isNull()) {
        Canvas->setPixmap(QPixmap());
        Canvas->resize(viewport()->size());
        return;
    }
    // Example: 640×480 at 25 % gives 160×120. expandedTo keeps a tiny image at a low zoom from
    // becoming 0×0. Reductions use smooth filtering; 100 % and above keep hard pixels.
    const QSize size = Source.size() * ZoomPercent / 100;
    QPixmap pixmap = QPixmap::fromImage(Source.scaled(size.expandedTo(QSize(1, 1)), Qt::IgnoreAspectRatio,
                                                      ZoomPercent >= 100 ? Qt::FastTransformation : Qt::SmoothTransformation));
    Canvas->setPixmap(pixmap);
    // The label is never smaller than the viewport, so its centred alignment centres small images.
    Canvas->resize(pixmap.size().expandedTo(viewport()->size()));
}

QPoint TImageView::ScrollPosition() const
{
    return {horizontalScrollBar()->value(), verticalScrollBar()->value()};
}

void TImageView::SetScrollPosition(const QPoint& p)
{
    horizontalScrollBar()->setValue(p.x());
    verticalScrollBar()->setValue(p.y());
}

bool TImageView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == Canvas) {
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* e = static_cast<QMouseEvent*>(event);
            // Global coordinates stay fixed while the label scrolls under the cursor, so the drag
            // offset does not feed back on itself.
            DragStart = e->globalPosition().toPoint();
            ScrollAtDrag = ScrollPosition();
            Canvas->setCursor(Qt::ClosedHandCursor);
            return true;
        }
        case QEvent::MouseMove: {
            auto* e = static_cast<QMouseEvent*>(event);
            if (e->buttons() & Qt::LeftButton)
                SetScrollPosition(ScrollAtDrag - (e->globalPosition().toPoint() - DragStart));
            return true;
        }
        case QEvent::MouseButtonRelease:
            Canvas->setCursor(Qt::OpenHandCursor);
            if (OnMouseUp)
                OnMouseUp();
            // Returning true consumes the mouse events, so the label itself never sees them.
            return true;
        default: break;
        }
    }
    return QScrollArea::eventFilter(watched, event);
}

}  // namespace pixmill
