#include "metafilegui.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <mutex>

namespace pixmill {

bool IEEnsureGuiApplication()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (QCoreApplication::instance())
            return;
        // The application keeps references to argc and argv: both must outlive it.
        static char name[] = "pixmill";
        static char option[] = "-platform";
        static char platform[] = "offscreen";
        static char* offscreen[] = {name, option, platform, nullptr};
        static char* plain[] = {name, nullptr};
        const bool chooseOffscreen = qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
        static int argc = chooseOffscreen ? 3 : 1;
        new QGuiApplication(argc, chooseOffscreen ? offscreen : plain);  // reachable until exit
    });
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

}  // namespace pixmill
