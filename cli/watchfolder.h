#pragma once
// pixmill-batch --watch: every file that appears in one folder is converted once it is complete,
// until SIGTERM or SIGINT.

#include "engine/conversionrun.h"

#include <functional>
#include <string>

namespace pixmill {

struct TWatchTotals {
    int Converted = 0, Skipped = 0, Failed = 0;
};

// Watches folder (not its subfolders) with inotify and converts with job every regular file that is
// closed after writing or moved in, once its size and time have stood still for a moment; the files
// already there are converted first, unless their new file exists and is newer. Hidden names, the
// run's own temporaries and partial downloads (*.part, *.crdownload, ...) wait until renamed; files
// the run writes into folder are never taken. Each result goes to onResult as it comes.
// Returns 0 after a stop signal (the files in hand are finished first), 1 when the folder went away,
// 2 when it cannot be watched (error says why).
int WatchFolder(const std::string& folder, const TConversionJob& job,
    const std::function<bool(const std::string& targetFileName)>& askOverwrite,
    const std::function<void(const TFileResult&)>& onResult, TWatchTotals& totals, std::string& error);

// True for a name the watch leaves alone until it is renamed.
bool WatchIgnoresName(const std::string& name);

} // namespace pixmill
