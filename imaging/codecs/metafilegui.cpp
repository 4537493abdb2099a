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
QtMessageHandler Previous = nullptr;

// The application made here serves fonts to programs without a window, whose standard error
// carries their own lines only. Qt's notes do not belong there: its platform start looks for a
// sandbox in the session's runtime folder and warns when XDG_RUNTIME_DIR is unset (cron, ssh
// without a login session), and odd fonts in a metafile draw warnings of their own. Critical and
// fatal messages still reach the previous handler.
void QuietMessages(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if ((type == QtCriticalMsg || type == QtFatalMsg) && Previous)
        Previous(type, context, text);
}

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
        Previous = qInstallMessageHandler(QuietMessages);
        Created = new QGuiApplication(argc, chooseOffscreen ? offscreen : plain);
    }
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

void IEReleaseGuiApplication()
{
    std::lock_guard<std::mutex> guard(Lock);
    if (!Created)
        return;
    delete Created;
    Created = nullptr;
    qInstallMessageHandler(Previous);
    Previous = nullptr;
}

} // namespace pixmill
