#pragma once
// Calls into the options library libmain.so: loaded from the program folder for one call and
// unloaded right after, as the dialogs it holds keep nothing between calls.

#include <QString>

class QWidget;

namespace pixmill {

// Calls the export `name` (with mode when mode >= 0). On failure shows the error box
// ("Module load fail, please reinstall application" or the missing-entry message) over parent and
// returns false.
bool InvokeOptionsLibrary(QWidget* parent, const char* name, int mode = -1);

// Where the library is looked for; tests point it elsewhere.
QString OptionsLibraryPath();
void SetOptionsLibraryPath(const QString& path);

}  // namespace pixmill
