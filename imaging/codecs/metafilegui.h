#pragma once
// Text in metafiles is drawn with the platform's fonts, which Qt serves only to a QGuiApplication.
// Programs without a window (pixmill-batch, tests, fuzz targets) call this once, early, on their
// main thread: it creates an application on the "offscreen" platform when none exists and
// QT_QPA_PLATFORM names no other. It lives until the process ends.

namespace pixmill {

// True when a QGuiApplication exists afterwards.
bool IEEnsureGuiApplication();

}  // namespace pixmill
