/*
 * Starts the application: names and versions it, runs InitProcess once the application object
 * exists, shows the main window, then passes it the arguments without the program's own name.
 */
#include <QApplication>

#include "mainwindow.h"
#include "pixmill_version.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName("Pixmill Studio");
    QApplication::setApplicationVersion(PIXMILL_VERSION);
    pixmill::InitProcess();
    pixmill::MainWindow w;
    w.show();
    w.OpenArguments(QApplication::arguments().mid(1));
    return app.exec();
}
