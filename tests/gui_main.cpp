// GoogleTest main for widget tests: one QApplication for the whole run, in a home folder of its own.
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>

int main(int argc, char** argv)
{
    qputenv(
        "QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    // Everything a window stores (layout, last folder, file dialog state, trash, caches) goes below
    // this folder, never into the real home of whoever runs the tests.
    QTemporaryDir home(QDir::tempPath() + "/pixmill-gui-home-XXXXXX");
    if (!home.isValid())
        return 2;
    const std::string h = home.path().toStdString();
    setenv("HOME", h.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (h + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (h + "/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (h + "/.cache").c_str(), 1);
    unsetenv("PIXMILL_SETTINGS");
    QApplication app(argc, argv);
    if (QDir::homePath() != home.path())
        return 2;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
