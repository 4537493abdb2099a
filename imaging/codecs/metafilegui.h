#pragma once
// Text in metafiles is drawn with the platform's fonts, which Qt serves only to a QGuiApplication.
// Programs without a window (pixmill-batch, tests, fuzz targets) make sure of one early, on their
// main thread: an application on the "offscreen" platform is created when none exists and
// QT_QPA_PLATFORM names no other. The metafile reader asks too, for programs that did not.

namespace pixmill {

// True when a QGuiApplication exists afterwards.
bool IEEnsureGuiApplication();

// Destroys the application IEEnsureGuiApplication created, if it did. Call it before main returns
// and after all drawing: Qt's own globals, which it needs, are gone once static destruction runs.
void IEReleaseGuiApplication();

// Both, for main: the application lives as long as this object. Made later by a metafile load, it
// is still released here.
class TIEGuiApplicationScope {
public:
    explicit TIEGuiApplicationScope(bool create = true)
    {
        if (create)
            IEEnsureGuiApplication();
    }
    ~TIEGuiApplicationScope() { IEReleaseGuiApplication(); }
    TIEGuiApplicationScope(const TIEGuiApplicationScope&) = delete;
    TIEGuiApplicationScope& operator=(const TIEGuiApplicationScope&) = delete;
};

} // namespace pixmill
