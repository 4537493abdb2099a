#pragma once
// The run window: converts one worklist entry per timer tick, so the window stays served between
// files, and closes itself at the end.

#include <QDialog>
#include <QStringList>
#include <memory>

#include "app/engine/conversionjob.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace pixmill {

class TConversionRun;

class TProgressForm : public QDialog {
    Q_OBJECT
public:
    // The per-format settings are read from settingsPath when the window is created.
    TProgressForm(TConversionJob job, const QStringList& worklist, const std::string& settingsPath,
                  QWidget* parent = nullptr);
    ~TProgressForm() override;

    const TConversionRun& Run() const { return *Engine; }

    QLabel* Label1;
    QProgressBar* ProgressBar1;
    QPushButton* Button1;  // Cancel

    // Shows the end-of-run report; replaced in tests.
    std::function<void(const QString& text)> ShowReport;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void Timer1Timer();
    void Finish();

    std::unique_ptr<TConversionRun> Engine;
    QTimer* Timer1;
    bool Started = false;
    int Total = 0;
};

}  // namespace pixmill
