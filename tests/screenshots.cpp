// Renders the main window and the Convert dialog into PNG files for the README.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QStandardPaths>
#include <QTimer>

#include "app/convertdialog.h"
#include "app/mainwindow.h"

int main(int argc, char* argv[])
{
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    QApplication::setApplicationName("Pixmill Studio");
    QApplication::setApplicationVersion("1.0.0");
    const QString out = argc > 1 ? QString(argv[1]) : QString(".");
    const QString pictures = argc > 2 ? QString(argv[2]) : QDir::homePath();
    pixmill::InitProcess();
    pixmill::MainWindow w;
    w.SettingsPath = (QDir::tempPath() + "/pixmill-screenshot-settings.ini").toStdString();
    w.show();
    w.SelectFolder(pictures);
    QStringList files;
    for (const QFileInfo& fi : QDir(pictures).entryInfoList(QDir::Files))
        files.push_back(fi.absoluteFilePath());
    w.AddFiles(files, true, true);
    QTimer::singleShot(1500, [&] {
        w.grab().save(out + "/main-window.png");
        pixmill::TConvertForm form(w.Worklist(), w.SettingsPath, &w);
        form.show();
        form.ConvertFormat1->setCurrentIndex(3);
        QApplication::processEvents();
        form.grab().save(out + "/convert-dialog.png");
        app.quit();
    });
    return app.exec();
}
