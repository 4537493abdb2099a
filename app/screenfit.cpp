#include "screenfit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace pixmill {

namespace {

// What a window manager's frame usually takes; the frame is unknown before the window is shown.
constexpr int FrameWidth = 16;
constexpr int FrameHeight = 40;

} // namespace

QRect AvailableArea(const QWidget* window)
{
    const QScreen* screen = window && window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

void FitOnScreen(QWidget* window, QSize wanted)
{
    const QRect area = AvailableArea(window);
    const QSize room(area.width() - FrameWidth, area.height() - FrameHeight);
    if (wanted.width() > room.width())
        wanted.setWidth(room.width());
    if (wanted.height() > room.height())
        wanted.setHeight(room.height());
    window->resize(wanted);
    QRect frame(QPoint(), wanted);
    frame.moveCenter(area.center());
    window->move(frame.topLeft());
}

} // namespace pixmill
