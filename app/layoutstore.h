#pragma once
// Where the program keeps what is not a conversion option (window layout, last folder, the file
// dialog's state): one folder that follows $PIXMILL_SETTINGS and $XDG_CONFIG_HOME, so that a test
// or a second profile never touches the user's own files.

#include <QSettings>
#include <QString>

namespace pixmill {

// <config folder>/Vandrel/PixmillStudio.conf
QString LayoutFilePath();

// The layout store, opened at LayoutFilePath().
inline QSettings LayoutSettings()
{
    return QSettings(LayoutFilePath(), QSettings::IniFormat);
}

// Points Qt's own per-user settings (the file dialog's QtProject.conf, the options library's
// QSettings) at the same config folder. Called again whenever the environment may have changed.
void RedirectUserSettings();

} // namespace pixmill
