// Renders the main window, the Convert dialog and a help page into PNG files for the README and,
// given a third argument, every window that has a help page into that folder for the help pages.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileSystemModel>
#include <QStandardPaths>
#include <QTimer>
#include <QTreeView>
#include <functional>
#include <memory>

#include "app/convertdialog.h"
#include "app/engine/settingsfile.h"
#include "app/helpviewer.h"
#include "app/mainwindow.h"
#include "options/formatdialogs.h"
#include "options/generaloptions.h"
#include "options/previewdialog.h"

namespace {

void Grab(QWidget& w, const QString& path)
{
    w.show();
    QApplication::processEvents();
    w.grab().save(path);
    w.close();
}

// The option dialogs, the optimizer in both modes (with a picture loaded) and the general options.
void GrabHelpPictures(const QString& out, const QString& picture)
{
    const std::string settings = (QDir::tempPath() + "/pixmill-screenshot-settings.ini").toStdString();
    setenv("PIXMILL_SETTINGS", settings.c_str(), 1);
    const std::vector<std::pair<const char*, std::function<QWidget*()>>> dialogs = {
        {"gif-options", [] { return new pixmill::TGIFOptions(nullptr); }},
        {"jpeg-options", [] { return new pixmill::TJPGOptions(nullptr); }},
        {"jpeg2000-options", [] { return new pixmill::TJPG2000Options(nullptr); }},
        {"pcx-options", [] { return new pixmill::TPCXOptions(nullptr); }},
        {"png-options", [] { return new pixmill::TPNGOptions(nullptr); }},
        {"tiff-options", [] { return new pixmill::TTiffOptions(nullptr); }},
        {"tga-options", [] { return new pixmill::TTGAOptions(nullptr); }},
        {"bmp-options", [] { return new pixmill::TBMPOptions(nullptr); }},
        {"general-options", [] { return new pixmill::TOptions(nullptr); }},
    };
    for (const auto& [name, make] : dialogs) {
        std::unique_ptr<QWidget> d(make());
        Grab(*d, out + "/" + name + ".png");
    }
    for (int jpeg2000 : {0, 1}) {
        pixmill::TSettingsFile(settings).WriteInteger("Dialog", "JPEG2000", jpeg2000);
        pixmill::TJPGOptimize d(nullptr);
        if (!picture.isEmpty() && d.LoadFile(picture))
            d.MakePreview();
        Grab(d, out + (jpeg2000 ? "/jpeg2000-optimizer.png" : "/jpeg-optimizer.png"));
    }
    unsetenv("PIXMILL_SETTINGS");
}

}  // namespace

int main(int argc, char* argv[])
{
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    QApplication::setApplicationName("Pixmill Studio");
    QApplication::setApplicationVersion("1.0.0");
    const QString out = argc > 1 ? QString(argv[1]) : QString(".");
    const QString pictures = argc > 2 ? QString(argv[2]) : QDir::homePath();
    const QString helpOut = argc > 3 ? QString(argv[3]) : QString();
    pixmill::InitProcess();
    pixmill::MainWindow w;
    w.SettingsPath = (QDir::tempPath() + "/pixmill-screenshot-settings.ini").toStdString();
    w.show();
    w.SelectFolder(pictures);
    if (argc > 2) {
        // Only the demonstration folders, not the machine's own, with the chosen folder in view.
        auto* model = static_cast<QFileSystemModel*>(w.FolderTree->model());
        w.FolderTree->setRootIndex(model->index(QDir(pictures).absoluteFilePath("../..")));
        w.FolderTree->scrollTo(w.FolderTree->currentIndex(), QAbstractItemView::PositionAtCenter);
    }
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
        if (pixmill::THelpWindow* help = pixmill::ShowHelp(&form, pixmill::THelpTopic::ConvertDialog)) {
            help->resize(760, 560);
            QApplication::processEvents();
            help->grab().save(out + "/help-window.png");
            help->close();
        }
        if (!helpOut.isEmpty()) {
            w.grab().save(helpOut + "/main-window.png");
            form.grab().save(helpOut + "/convert-dialog.png");
            const QStringList photos = QDir(pictures).entryList({"*.jpg"}, QDir::Files);
            GrabHelpPictures(helpOut, photos.isEmpty() ? files.value(0) : QDir(pictures).filePath(photos[0]));
        }
        app.quit();
    });
    return app.exec();
}
