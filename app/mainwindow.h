#pragma once

#include <QMainWindow>

namespace pixmill {

// Start-up work shared by the program: process-wide tables and hooks, written once.
void InitProcess();

class MainWindow : public QMainWindow {
public:
    MainWindow();
};

}  // namespace pixmill
