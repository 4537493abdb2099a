// Renders the README's screenshots: the main window with thumbnails and a worklist, the Convert dialog
// and the run's end report. Arguments: output folder, a folder of pictures, a suffix for the file names.
#include "app/convertdialog.h"
#include "app/recipebar.h"
#include "engine/conversionjob.h"
#include "app/mainwindow.h"
#include "app/runwindow.h"
#include "app/worklistview.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QTabWidget>
#include <QDir>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName("Pixmill Studio");
    QApplication::setApplicationVersion("1.0.0");
    const QString out = argc > 1 ? QString(argv[1]) : QString(".");
    const QString pictures = argc > 2 ? QString(argv[2]) : QDir::homePath() + "/Pictures";
    const QString suffix = argc > 3 ? QString(argv[3]) : QString();
    QTemporaryDir converted;
    pixmill::InitProcess();

    pixmill::MainWindow w;
    w.show();
    w.SelectFolder(pictures);
    w.ViewThumbnailsClick();
    w.AllFilesClick();
    w.WorkList1->WaitForDetails();
    QTest::qWait(1500); // thumbnails drawn
    w.grab().save(out + "/main-window" + suffix + ".png");

    pixmill::TConvertForm form(w.Worklist(), w.SettingsPath, &w);
    form.show();
    form.FormatList->setCurrentIndex(3);
    form.ResampleBox->setChecked(true);
    form.DestinationBox->setEditText(converted.path());
    QTest::qWait(300);
    form.grab().save(out + "/convert-dialog" + suffix + ".png");
    pixmill::TConversionJob job = form.BuildJob();

    // A first user's choice: the "Web photos" recipe, its names shown on the Destination page.
    if (const int web = form.Recipes->List->findText("Web photos"); web > 0) {
        form.Recipes->List->setCurrentIndex(web);
        emit form.Recipes->List->activated(web);
        form.Pages->setCurrentIndex(1);
        QTest::qWait(300);
        form.grab().save(out + "/convert-dialog-recipe" + suffix + ".png");
    }
    form.close();

    job.Resample = true;
    job.SizeByPercent = true;
    job.WidthOrPercent = 50;
    QStringList list = w.Worklist();
    list.push_back(pictures + "/missing.png"); // the report lists what was skipped, too
    pixmill::TProgressForm run(job, list, w.SettingsPath, &w);
    run.show();
    while (!run.Finished())
        QTest::qWait(20);
    QTest::qWait(300);
    run.grab().save(out + "/run-report" + suffix + ".png");
    run.close();
    return 0;
}
