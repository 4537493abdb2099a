#pragma once
// The run window: the engine converts on threads of its own while the window shows the files in
// work and the progress, and ends with a report of what became of every file.

#include "engine/conversionjob.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QStringList>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>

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

    QLabel* StatusLabel;
    QProgressBar* ProgressBar;
    QPushButton* CancelButton; // Cancel, then Close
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

signals:
    // The status line names the files in work.
    void WorkShown();
    // The run is over and its report is shown.
    void RunFinished();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void Timer1Timer();
    void FileStarted(int index, const QString& name);
    void FileDelivered(int position);
    void ShowFilesInWork();
    bool AskOnWindow(const std::string& name);
    void RunEnded();
    void Finish();
    void SaveReport();

    std::unique_ptr<TConversionRun> Engine;
    // Drives the engine; the window only hears from it through queued calls.
    std::thread Runner;
    std::atomic<bool> Closing { false };
    QTimer* Timer1;
    QString OutputFolder;
    std::map<int, QString> InWork; // worklist index -> file name, handed on and not yet delivered
    bool Started = false;
    bool Over = false;
    bool CancelPressed = false;
    int Total = 0;
    QElapsedTimer Clock; // from the start of the run, for the report's summary
    double RunMilliseconds = 0;
};

} // namespace pixmill
