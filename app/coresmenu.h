#pragma once
// "Use N cores": how many files a run converts at once, kept with the main window's settings.

#include <QString>

class QMenu;
class QWidget;

namespace pixmill {

// The cores a run may use: the stored choice, or every core when none is stored.
int StoredCores();
// The submenu of 1..cores, its entry checked as stored; a choice is stored at once.
QMenu* MakeCoresMenu(QWidget* parent);

} // namespace pixmill
