#pragma once
// Window sizes that fit the screen the window is on, at any scale factor.

#include <QRect>
#include <QSize>

class QWidget;

namespace pixmill {

// The part of the window's screen (else the primary screen) that windows may use, in logical pixels.
QRect AvailableArea(const QWidget* window);

// Resizes the window to wanted, made smaller where the screen is smaller (leaving room for a window
// frame), and centres it on the screen.
void FitOnScreen(QWidget* window, QSize wanted);

} // namespace pixmill
