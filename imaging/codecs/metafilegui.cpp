#include "metafilegui.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <memory>
#include <mutex>

namespace pixmill {

namespace {

std::mutex Lock;
// Only the application made here; one made by the program itself is never touched.
QGuiApplication* Created = nullptr;

} // namespace

bool IEEnsureGuiApplication()
{
    std::lock_guard<std::mutex> guard(Lock);
    if (!QCoreApplication::instance()) {
        // The application keeps references to argc and argv: both must outlive it.
        static char name[] = "pixmill";
        static char option[] = "-platform";
        static char platform[] = "offscreen";
        static char* offscreen[] = { name, option, platform, nullptr };
        static char* plain[] = { name, nullptr };
        const bool chooseOffscreen = qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
        static int argc;
        argc = chooseOffscreen ? 3 : 1;
        Created = new QGuiApplication(argc, chooseOffscreen ? offscreen : plain);
    }
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

void IEReleaseGuiApplication()
{
    std::lock_guard<std::mutex> guard(Lock);
    delete Created;
    Created = nullptr;
}

} // namespace pixmill
