/*
 * Maps a help topic to an .htm page under help/ in the program folder and opens it with the
 * desktop, trying help.chm next and telling the user when neither opens.
 */
#include "helpviewer.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>

#include "app/engine/programfolder.h"

namespace pixmill {

void ShowHelp(QWidget* parent, const QString& topic)
{
    const QString folder = QString::fromStdString(ProgramFolder());
    QString name = topic;
    // A topic such as "::/convert.htm" becomes "convert"; an empty topic opens index.htm.
    name.remove("::/");
    if (name.endsWith(".htm"))
        name.chop(4);
    const QString page = folder + "help/" + (name.isEmpty() ? QString("index") : name) + ".htm";
    if (QFileInfo::exists(page) && QDesktopServices::openUrl(QUrl::fromLocalFile(page)))
        return;
    const QString chm = folder + "help.chm";
    if (QFileInfo::exists(chm) && QDesktopServices::openUrl(QUrl::fromLocalFile(chm)))
        return;
    QMessageBox::information(parent, "Help", "The help file " + page + " is not installed.");
}

}  // namespace pixmill
