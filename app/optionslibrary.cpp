/*
 * Loads the options library by absolute path for a single call: TLibraryHandle opens it and closes
 * it when the scope ends, so any entry pointer found is used only inside InvokeOptionsLibrary.
 */
#include "optionslibrary.h"

#include <dlfcn.h>

#include <QMessageBox>
#include <QWidget>
#include <cerrno>
#include <cstdint>

#include "engine/programfolder.h"

namespace pixmill {

namespace {

QString& LibraryPathOverride()
{
    // Empty means no override; SetOptionsLibraryPath fills it and OptionsLibraryPath reads it.
    static QString path;
    return path;
}

class TLibraryHandle {
public:
    // RTLD_NOW resolves every symbol at load, so a library with unresolved references fails here
    // and not in the middle of a call; RTLD_LOCAL keeps its symbols from serving later loads.
    explicit TLibraryHandle(const QString& path) : Handle(dlopen(path.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL)) {}
    ~TLibraryHandle()
    {
        if (Handle)
            dlclose(Handle);
    }
    TLibraryHandle(const TLibraryHandle&) = delete;
    TLibraryHandle& operator=(const TLibraryHandle&) = delete;
    void* Handle;
};

}  // namespace

QString OptionsLibraryPath()
{
    if (!LibraryPathOverride().isEmpty())
        return LibraryPathOverride();
    // Always by absolute path: the library search path must never decide which code runs here.
    return QString::fromStdString(ProgramFolder()) + "libmain.so";
}

void SetOptionsLibraryPath(const QString& path) { LibraryPathOverride() = path; }

bool InvokeOptionsLibrary(QWidget* parent, const char* name, int mode)
{
    errno = 0;
    TLibraryHandle lib(OptionsLibraryPath());
    if (!lib.Handle) {
        QMessageBox::critical(parent, "Error", "Module load fail, please reinstall application");
        return false;
    }
    errno = 0;
    // Clears any earlier dynamic-loader error before the lookup.
    dlerror();
    void* entry = dlsym(lib.Handle, name);
    if (!entry) {
        const int code = errno;
        QMessageBox::critical(parent, "Error",
                              QString("[GetProcAddress Fail] GetLastError reports: %1").arg(code));
        return false;
    }
    // The export receives the parent's top-level window as an integer, or 0 without a parent; a
    // mode of 0 or more selects the two-argument form.
    const auto window = reinterpret_cast<intptr_t>(parent ? parent->window() : nullptr);
    if (mode >= 0)
        reinterpret_cast<void (*)(intptr_t, int32_t)>(entry)(window, mode);
    else
        reinterpret_cast<void (*)(intptr_t)>(entry)(window);
    return true;
}

}  // namespace pixmill
