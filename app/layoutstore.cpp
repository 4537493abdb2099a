/*
 * Derives the layout file's path from ConfigFolder() and points Qt's user-scope native and INI
 * settings at that same folder.
 */
#include "layoutstore.h"

#include "engine/programfolder.h"

namespace pixmill {

QString LayoutFilePath()
{
    return QString::fromStdString(ConfigFolder()) + "Vandrel/PixmillStudio.conf";
}

void RedirectUserSettings()
{
    const QString folder = QString::fromStdString(ConfigFolder());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
}

} // namespace pixmill
