// The soak run through the program: every file of a folder converted by the run window that the
// Convert dialog opens (QT_QPA_PLATFORM=offscreen), watched from inside. Prints resident memory,
// open descriptors and time per file at every thousand files; nothing is asserted.
// Usage: pixmill-soak-window SETTINGS INPUT-FOLDER OUTPUT-FOLDER
#include "engine/conversionrun.h"
#include "imaging/io/formattable.h"
#include "app/mainwindow.h"
#include "app/runwindow.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

using namespace pixmill;

namespace {

// Returns resident memory in KiB: std::stol skips the spaces after "VmRSS:" and stops at the unit
// text. Returns -1 when the file cannot be read or has no such line.
long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

long OpenDescriptors()
{
    std::error_code ec;
    long n = 0;
    // An error while opening or stepping through the directory ends the loop, so an unreadable
    // folder gives 0 rather than a failure.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != decltype(it)(); ++it)
        ++n;
    return n;
}

} // namespace

int main(int argc, char* argv[])
{
    // QApplication is built before the count check because it may remove Qt's own options from
    // argc and argv.
    QApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: pixmill-soak-window SETTINGS INPUT-FOLDER OUTPUT-FOLDER\n");
        return 2;
    }
    InitProcess();
    QStringList files;
    const QDir in(argv[2]);
    // Only plain files directly in the folder, sorted by name; subfolders are not walked.
    for (const QString& name : in.entryList(QDir::Files, QDir::Name))
        files.push_back(in.filePath(name));

    TConversionJob job;
    job.FormatIndex = 12; // PNG, as the pixmill-batch soak run
    // The colour mode is the format's preselected entry, as BuildJob in the batch tool also picks
    // when no --color is given.
    job.ColorMode = IEOutputFormat(job.FormatIndex)->Preselected;
    // The folder must end in "/"; BuildJob adds the same trailing slash for the batch tool.
    job.OutputFolder = std::string(argv[3]) + "/";
    TProgressForm run(job, files, argv[1]);

    std::printf("run window over %lld files\n%8s %12s %8s %14s\n", static_cast<long long>(files.size()), "files",
        "rss MiB", "fds", "ms per file");
    QElapsedTimer clock;
    qint64 lastMark = 0, lastMs = 0;
    long firstRss = 0, lastRss = 0;
    QTimer sampler;
    // Runs about once a millisecond and prints a row only when the finished count passes a new
    // multiple of 1000. Example: lastMark 2000 and done 3417 give mark 3000, and the time since
    // the last row is divided by 1000 files.
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const qint64 done = qint64(run.Run().Results().size());
        if (done / 1000 > lastMark / 1000) {
            const qint64 mark = done / 1000 * 1000;
            const qint64 ms = clock.elapsed();
            lastRss = ResidentKiB();
            // The first sample becomes the baseline for the closing percentage.
            if (!firstRss)
                firstRss = lastRss;
            std::printf("%8lld %12.1f %8ld %14.2f\n", static_cast<long long>(mark), lastRss / 1024.0, OpenDescriptors(),
                double(ms - lastMs) / double(mark - lastMark));
            std::fflush(stdout);
            lastMark = mark;
            lastMs = ms;
        }
        if (run.Finished()) {
            sampler.stop();
            // Clicking the button closes the run window through its own handler before the event
            // loop stops.
            run.CancelButton->click(); // "Close"
            app.quit();
        }
    });
    clock.start();
    sampler.start(1);
    run.show();
    app.exec();
    const TConversionRun& r = run.Run();
    std::printf("%d converted, %d skipped, %d failed\n", r.Count(TFileResult::Outcome::Converted),
        r.Count(TFileResult::Outcome::Skipped), r.Count(TFileResult::Outcome::Failed));
    // Printed only when at least one 1000-file row was sampled; otherwise no baseline exists.
    if (firstRss && lastRss)
        std::printf("memory after %lld files is %.1f %% of that after 1000\n", static_cast<long long>(lastMark),
            100.0 * double(lastRss) / double(firstRss));
    return 0;
}
