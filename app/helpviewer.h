#pragma once
// Help calls: help/<topic>.htm of the program folder in the default browser when it exists, else
// help.chm with the desktop's handler, else an information box naming the missing file.

#include <QString>

class QWidget;

namespace pixmill {

void ShowHelp(QWidget* parent, const QString& topic = QString());

}  // namespace pixmill
