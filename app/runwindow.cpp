/*
 * Shows one conversion run: the constructor builds a TConversionRun from the job and worklist, and
 * the first showEvent arms a timer that starts a runner thread calling Tick until the run ends.
 * Engine callbacks fire on that thread and reach the window only as queued calls, which fill
 * InWork and the progress bar; an overwrite question is asked on the window's thread while the
 * runner waits. RunEnded joins the runner and Finish turns the results into the summary and
 * per-file list. Over, set only in RunEnded, is what lets the window close.
 */
#include "runwindow.h"

#include "engine/conversionrun.h"
#include "engine/runreport.h"
#include "engine/settingsfile.h"
#include "imaging/io/imageio.h"
#include "screenfit.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <set>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <chrono>
#include <future>

namespace pixmill {

QString TProgressForm::OverwriteQuestion(const QString& fileName)
{
    // For "photo.jpg" the example is "photo~1.jpg"; completeBaseName keeps inner dots, so
    // "a.b.jpg" gives "a.b~1.jpg".
    return "File: " + fileName
        + " already exists in this folder, do you want to overwrite files that already exist? Answering YES will "
          "overwrite all other files that already exist in this folder. Answering NO will save the new files under "
          "a \"~N\" name, such as "
        + QFileInfo(fileName).completeBaseName() + "~1." + QFileInfo(fileName).suffix() + ".";
}

TProgressForm::TProgressForm(
    TConversionJob job, const QStringList& worklist, const std::string& settingsPath, QWidget* parent)
    : QDialog(parent)
    , OutputFolder(QString::fromStdString(job.OutputFolder))
{
    setWindowTitle("Processing files...");
    // No border icons: the run cannot be closed by the window manager, only cancelled.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    StatusLabel = new QLabel("Current file: ", this);
    StatusLabel->setMinimumWidth(300);
    ProgressBar = new QProgressBar(this);
    Summary = new QLabel(this);
    QFont bold = Summary->font();
    bold.setBold(true);
    Summary->setFont(bold);
    Summary->setWordWrap(true);
    Summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Details = new QPlainTextEdit(this);
    Details->setReadOnly(true);
    Details->setLineWrapMode(QPlainTextEdit::NoWrap);
    Details->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    OpenFolderButton = new QPushButton("Open destination folder", this);
    CopyButton = new QPushButton("Copy List", this);
    SaveReportButton = new QPushButton("Save report...", this);
    CancelButton = new QPushButton("Cancel", this);
    for (QWidget* w :
        std::initializer_list<QWidget*> { Summary, Details, OpenFolderButton, CopyButton, SaveReportButton })
        w->setVisible(false);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(StatusLabel);
    layout->addWidget(ProgressBar);
    layout->addWidget(Summary);
    layout->addWidget(Details, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(OpenFolderButton);
    buttons->addWidget(CopyButton);
    buttons->addWidget(SaveReportButton);
    buttons->addStretch();
    buttons->addWidget(CancelButton);
    layout->addLayout(buttons);

    // Format settings are read into this run's copy of the job, and the readers get the job's
    // pixel limit before any file is read.
    job.Formats = LoadFormatSettings(TSettingsFile(settingsPath));
    IESetReadPixelLimit(job.MaxPixels);
    std::vector<std::string> entries;
    for (const QString& s : worklist)
        entries.push_back(s.toStdString());
    // Taken before the entries move into the engine.
    Total = static_cast<int>(entries.size());
    Engine = std::make_unique<TConversionRun>(std::move(job), std::move(entries));
    // These run on the runner thread: the window hears of them through its event queue.
    Engine->OnFileStart = [this](int index, const std::string& name) {
        // The name becomes a QString inside the capture, so the queued call holds its own copy.
        QMetaObject::invokeMethod(
            this, [this, index, name = QString::fromStdString(name)] { FileStarted(index, name); },
            Qt::QueuedConnection);
    };
    Engine->OnPosition = [this](int position) {
        QMetaObject::invokeMethod(
            this, [this, position] { FileDelivered(position); }, Qt::QueuedConnection);
    };
    // Runs on the runner thread and blocks it until the window answers.
    Engine->AskOverwrite = [this](const std::string& name) { return AskOnWindow(name); };
    OpenUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    ChooseReportFile = [](QWidget* owner, const QString& proposed) {
        return QFileDialog::getSaveFileName(owner, "Save report", proposed, "Reports (*.jsonl);;All files (*)");
    };

    Timer1 = new QTimer(this);
    Timer1->setSingleShot(true);
    connect(Timer1, &QTimer::timeout, this, &TProgressForm::Timer1Timer);
    connect(CancelButton, &QPushButton::clicked, this, [this] {
        // Once the run is over the button reads "Close" and only accepts.
        if (Finished()) {
            accept();
            return;
        }
        // CancelPressed also stops ShowFilesInWork from replacing "Cancelling..." with file names.
        CancelPressed = true;
        Engine->Cancel(); // the runner hands on nothing more and the files in work are abandoned
        CancelButton->setEnabled(false);
        StatusLabel->setText("Cancelling...");
    });
    connect(OpenFolderButton, &QPushButton::clicked, this, [this] {
        if (!OpenUrl(QUrl::fromLocalFile(OutputFolder)))
            QMessageBox::information(this, "Information", "No file manager could open " + OutputFolder);
    });
    connect(CopyButton, &QPushButton::clicked, this,
        [this] { QApplication::clipboard()->setText(Summary->text() + "\n" + Details->toPlainText()); });
    connect(SaveReportButton, &QPushButton::clicked, this, &TProgressForm::SaveReport);
}

TProgressForm::~TProgressForm()
{
    // Closing is set first so a runner waiting in AskOnWindow gives up, and the join waits for the
    // runner to stop before the engine it uses is destroyed.
    Closing = true;
    Engine->Cancel();
    if (Runner.joinable())
        Runner.join();
}

bool TProgressForm::Finished() const
{
    return Over;
}

void TProgressForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // showEvent fires on every show; the run starts only once.
    if (Started)
        return;
    Started = true;
    FitOnScreen(this, sizeHint());
    repaint();
    // At least 1, as a range of 0 to 0 would turn the bar into a busy indicator for an empty
    // worklist.
    ProgressBar->setRange(0, std::max(1, Total));
    Clock.start();
    // The runner starts 250 ms later, from Timer1Timer, after the window has been shown and
    // repainted.
    Timer1->start(250);
}

void TProgressForm::Timer1Timer()
{
    Runner = std::thread([this] {
        // false from Tick ends the loop, and RunEnded is then queued to the window's thread.
        while (Engine->Tick()) { }
        QMetaObject::invokeMethod(
            this, [this] { RunEnded(); }, Qt::QueuedConnection);
    });
}

void TProgressForm::FileStarted(int index, const QString& name)
{
    // Keyed by worklist index, so the label lists files in worklist order.
    InWork[index] = name;
    ShowFilesInWork();
}

// lower_bound erases every index below position: position 3 drops 0, 1 and 2, keeps 3 onward, and
// the bar shows 3 done.
void TProgressForm::FileDelivered(int position)
{
    // Results come in worklist order: everything up to this one is done.
    InWork.erase(InWork.begin(), InWork.lower_bound(position));
    ProgressBar->setValue(position);
    ShowFilesInWork();
}

void TProgressForm::ShowFilesInWork()
{
    if (InWork.empty() || CancelPressed)
        return;
    QStringList names;
    for (const auto& [index, name] : InWork)
        names.push_back(name);
    StatusLabel->setText((names.size() == 1 ? "Processing file: " : "Processing files: ") + names.join(", "));
    emit WorkShown();
}

// Called on the runner thread: the question is asked on the window's thread while the runner waits.
bool TProgressForm::AskOnWindow(const std::string& name)
{
    // Shared so the promise outlives this call: when Closing makes the runner return early, the
    // queued question still has a promise to set.
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> reply = answer->get_future();
    QMetaObject::invokeMethod(
        this,
        [this, answer, name = QString::fromStdString(name)] {
            const auto button = QMessageBox::question(
                this, "Confirm", OverwriteQuestion(name), QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
            answer->set_value(button == QMessageBox::Yes);
        },
        Qt::QueuedConnection);
    // Polls every 50 ms so that Closing can end the wait without an answer.
    while (reply.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        if (Closing)
            return false; // the window is going away; nothing more is written
    return reply.get();
}

void TProgressForm::RunEnded()
{
    // The runner queued this call as its last step, so the join returns once it exits.
    if (Runner.joinable())
        Runner.join();
    Over = true;
    // Re-enabled after a cancel disabled it, as it now closes the window.
    CancelButton->setEnabled(true);
    Finish();
    emit RunFinished();
}

void TProgressForm::Finish()
{
    RunMilliseconds = double(Clock.nsecsElapsed()) / 1e6;
    const auto& results = Engine->Results();
    QString summary = QString("%1 converted, %2 skipped, %3 failed")
                          .arg(Engine->Count(TFileResult::Outcome::Converted))
                          .arg(Engine->Count(TFileResult::Outcome::Skipped))
                          .arg(Engine->Count(TFileResult::Outcome::Failed));
    // A cancel counts only if it cut files short: pressed after the last result, the run reads as
    // finished.
    const bool cancelled = CancelPressed && int(results.size()) < Total;
    if (cancelled)
        summary += QString(", cancelled after %1 of %2").arg(results.size()).arg(Total);
    // Where the new files went: one folder is named above the list; files beside their originals
    // are named in full.
    std::set<QString> folders;
    // Only converted files with a target count; targets in /a/ and /b/ make two folders, so each
    // line shows the full target and OutputFolder keeps the job's folder.
    for (const TFileResult& r : results)
        if (r.Result == TFileResult::Outcome::Converted && !r.Target.empty())
            folders.insert(QFileInfo(QString::fromStdString(r.Target)).absolutePath() + "/");
    // With one folder the open button and report point there; with none, the job's folder stays.
    if (folders.size() == 1)
        OutputFolder = *folders.begin();
    QStringList lines;
    for (const TFileResult& r : results) {
        const QString source = QString::fromStdString(r.Source);
        const QString reason = QString::fromStdString(r.Reason);
        switch (r.Result) {
        case TFileResult::Outcome::Converted: {
            const QString target = QString::fromStdString(r.Target);
            QString line = "converted  " + source + " -> " + (folders.size() > 1 ? target : QFileInfo(target).fileName());
            if (r.SourceTrashed)
                line += " (original moved to the Trash)";
            else if (r.SourceDeleted)
                line += " (original deleted)";
            if (!reason.isEmpty())
                line += " (" + reason + ")";
            lines.push_back(line);
            break;
        }
        case TFileResult::Outcome::Skipped: lines.push_back("skipped    " + source + ": " + reason); break;
        case TFileResult::Outcome::Failed: lines.push_back("failed     " + source + ": " + reason); break;
        }
    }
    setWindowTitle(cancelled ? "Conversion cancelled" : "Conversion finished");
    StatusLabel->setText(folders.size() > 1 ? QString("Destination: %1 folders, beside the originals").arg(folders.size())
                                            : "Destination: " + OutputFolder);
    Summary->setText(summary);
    Details->setPlainText(lines.join('\n'));
    for (QWidget* w :
        std::initializer_list<QWidget*> { Summary, Details, OpenFolderButton, CopyButton, SaveReportButton })
        w->setVisible(true);
    CancelButton->setText("Close");
    CancelButton->setDefault(true);
    CancelButton->setFocus();
    setSizeGripEnabled(true);
    FitOnScreen(this, QSize(640, 420));
}

// The same JSON lines as pixmill-batch --report: one object per file, then the summary.
void TProgressForm::SaveReport()
{
    // Proposed in the folder the files went to, or the job's folder.
    const QString path = ChooseReportFile(this, OutputFolder + "pixmill-report.jsonl");
    if (path.isEmpty())
        return;
    std::string error;
    // Written from the engine's results and the time Finish measured.
    if (!WriteRunReport(path.toStdString(), Engine->Results(), RunMilliseconds, error))
        QMessageBox::critical(this, "Error", QString::fromStdString(error));
}

// Ignoring the event keeps the window open against any close request until RunEnded has set Over.
void TProgressForm::closeEvent(QCloseEvent* event)
{
    // Only the end of the run closes the window.
    if (!Over)
        event->ignore();
    else
        QDialog::closeEvent(event);
}

void TProgressForm::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && !Over)
        return; // Escape would reject the dialog in the middle of a run
    QDialog::keyPressEvent(event);
}

} // namespace pixmill
