#pragma once
// The run window: converts one worklist entry per timer tick, so the window stays served between
// files, and ends with a report of what became of every file.

#include "engine/conversionjob.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QStringList>
#include <functional>
#include <memory>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QUrl;

namespace pixmill {

class TConversionRun;

class TProgressForm : public QDialog {
    Q_OBJECT
public:
    // The per-format settings are read from settingsPath when the window is created.
    TProgressForm(
        TConversionJob job, const QStringList& worklist, const std::string& settingsPath, QWidget* parent = nullptr);
    ~TProgressForm() override;

    const TConversionRun& Run() const { return *Engine; }
    bool Finished() const;

    QLabel* Label1;
    QProgressBar* ProgressBar1;
    QPushButton* Button1; // Cancel, then Close
    // The end report: the counts, every file with what became of it, and the destination.
    QLabel* Summary;
    QPlainTextEdit* Details;
    QPushButton* OpenFolderButton;
    QPushButton* CopyButton;
    QPushButton* SaveReportButton;

    // Opens the destination folder in the file manager; replaced in tests.
    std::function<bool(const QUrl&)> OpenUrl;
    // Asks where "Save report..." writes, starting from a proposed path; "" = cancelled. Replaced in tests.
    std::function<QString(QWidget* owner, const QString& proposed)> ChooseReportFile;
    // The overwrite question's text for a target file name.
    static QString OverwriteQuestion(const QString& fileName);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void Timer1Timer();
    void Finish();
    void SaveReport();

    std::unique_ptr<TConversionRun> Engine;
    QTimer* Timer1;
    QString OutputFolder;
    bool Started = false;
    bool CancelPressed = false;
    int Total = 0;
    QElapsedTimer Clock; // from the start of the run, for the report's summary
    double RunMilliseconds = 0;
};

} // namespace pixmill
