#include "mainwindow.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include "app/engine/conversionrun.h"
#include "imaging/core/imageio.h"

namespace pixmill {

void InitProcess()
{
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        TImageIO::DefaultDpiX = static_cast<int32_t>(screen->logicalDotsPerInchX());
        TImageIO::DefaultDpiY = static_cast<int32_t>(screen->logicalDotsPerInchY());
    }
    InstallLzwHooks();
}

MainWindow::MainWindow()
{
    setWindowTitle("Pixmill Studio");
    auto* label = new QLabel("Pixmill Studio", this);
    label->setAlignment(Qt::AlignCenter);
    setCentralWidget(label);
    resize(640, 480);
}

}  // namespace pixmill
