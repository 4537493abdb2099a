#include "runwindow.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/engine/conversionrun.h"
#include "app/engine/settingsfile.h"

namespace pixmill {

TProgressForm::TProgressForm(TConversionJob job, const QStringList& worklist, const std::string& settingsPath,
                             QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle("Processing files...");
    // No border icons: the run cannot be closed by the window manager, only cancelled.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setModal(true);
    Label1 = new QLabel("Current file: ", this);
    Label1->setMinimumWidth(360);
    ProgressBar1 = new QProgressBar(this);
    Button1 = new QPushButton("Cancel", this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Label1);
    layout->addWidget(ProgressBar1);
    layout->addWidget(Button1, 0, Qt::AlignHCenter);

    job.Formats = LoadFormatSettings(TSettingsFile(settingsPath));
    std::vector<std::string> entries;
    for (const QString& s : worklist)
        entries.push_back(s.toStdString());
    Total = static_cast<int>(entries.size());
    Engine = std::make_unique<TConversionRun>(std::move(job), std::move(entries));
    InstallLzwHooks();
    Engine->OnFileStart = [this](int, const std::string& name) {
        Label1->setText("Processing file: " + QString::fromStdString(name));
        Label1->repaint();
    };
    Engine->OnPosition = [this](int position) { ProgressBar1->setValue(position); };
    Engine->AskOverwrite = [this](const std::string& name) {
        const auto answer = QMessageBox::question(
            this, "Confirm",
            "File: " + QString::fromStdString(name) +
                " already exists in this folder, do you want to overwrite files that already exists? Answering YES "
                "will overwrite all other files that already exists in this folder.",
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        repaint();
        return answer == QMessageBox::Yes;
    };
    ShowReport = [this](const QString& text) { QMessageBox::information(this, "Conversion finished", text); };

    Timer1 = new QTimer(this);
    Timer1->setSingleShot(true);
    connect(Timer1, &QTimer::timeout, this, &TProgressForm::Timer1Timer);
    connect(Button1, &QPushButton::clicked, this, [this] {
        Engine->Cancel();
        Button1->repaint();
    });
}

TProgressForm::~TProgressForm() = default;

void TProgressForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (Started)
        return;
    Started = true;
    repaint();
    ProgressBar1->setRange(0, std::max(1, Total));
    Timer1->start(250);
}

void TProgressForm::Timer1Timer()
{
    Timer1->stop();
    if (!Engine->Tick()) {
        Finish();
        return;
    }
    Timer1->start(5);
}

void TProgressForm::Finish()
{
    const int skipped = Engine->Count(TFileResult::Outcome::Skipped);
    const int failed = Engine->Count(TFileResult::Outcome::Failed);
    if ((skipped || failed) && ShowReport) {
        QString text = QString("%1 converted, %2 skipped, %3 failed\n")
                           .arg(Engine->Count(TFileResult::Outcome::Converted))
                           .arg(skipped)
                           .arg(failed);
        int listed = 0;
        for (const TFileResult& r : Engine->Results()) {
            if (r.Result == TFileResult::Outcome::Converted)
                continue;
            if (++listed > 30) {
                text += "\n...";
                break;
            }
            text += "\n" + QString::fromStdString(r.Source) + ": " + QString::fromStdString(r.Reason);
        }
        ShowReport(text);
    }
    accept();
}

void TProgressForm::closeEvent(QCloseEvent* event)
{
    // Only the end of the run closes the window.
    if (!Engine->Finished())
        event->ignore();
    else
        QDialog::closeEvent(event);
}

void TProgressForm::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape)
        return;  // Escape would reject the dialog in the middle of a run
    QDialog::keyPressEvent(event);
}

}  // namespace pixmill
