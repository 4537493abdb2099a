#include <QApplication>

#include "mainwindow.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName("Pixmill Studio");
    QApplication::setApplicationVersion(PIXMILL_VERSION);
    pixmill::InitProcess();
    pixmill::MainWindow w;
    w.show();
    // Files opened with the program (the desktop entry's %F) start the worklist.
    QStringList files = QApplication::arguments().mid(1);
    if (!files.isEmpty())
        w.AddFiles(files, true, true);
    return app.exec();
}
