// pixmill-batch: the conversion run without a window.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/conversionrun.h"
#include "engine/nametemplate.h"
#include "engine/programfolder.h"
#include "engine/recipe.h"
#include "engine/settingsfile.h"
#include "batchoptions.h"
#include "engine/runreport.h"
#include "inputlist.h"
#include "watchfolder.h"
#include "imaging/io/formattable.h"
#include "pixmill_version.h"
#include "imaging/io/headermetadata.h"
#include "imaging/io/imageio.h"
#include "imaging/io/imagesource.h"

using namespace pixmill;

namespace {

// stat follows symbolic links, so a link to a folder counts as a folder; a missing or unreadable
// path gives false.
bool IsFolder(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// For --info: each file is opened and described on one line of standard output, and nothing is
// converted. Only files that cannot be opened count as failures, so the exit status is 1 when at
// least one failed and 0 otherwise.
int PrintInfo(const std::vector<std::string>& files)
{
    int failures = 0;
    for (const std::string& file : files) {
        TImageSource source;
        if (!source.Open(file)) {
            const TIEStatus& why = source.Status();
            // An unrecognised format is reported as "unknown" instead of its reason text.
            std::cout << file << ": " << (why.Failure == TIEFailure::UnknownFormat ? "unknown" : why.Reason) << "\n";
            ++failures;
            continue;
        }
        const TIEFileFormatInfo* row = IEFileFormatGetInfo(source.FileType());
        std::cout << file << ": " << row->FullName << " (format " << source.FileType() << ")";
        // A file whose format is known but whose header could not be read gets its line and the
        // reason, but it does not count as a failure.
        if (!source.Header().Read) {
            std::cout << ", header not read: " << source.HeaderStatus().Reason << "\n";
            continue;
        }
        source.ReadMetadata();
        const TIOParamsVals& p = source.HeaderParams();
        // A single image whose GIF and TIFF counts are both 0 still shows 1 frame; a TIFF with
        // TiffImageCount 3 shows 3 frames.
        const int frames = std::max({1, p.GifImageCount, p.TiffImageCount});
        // The bit depth is the product of the sample depth and the sample count: for example, 8
        // bits x 3 samples prints "24 bits (8 x 3)".
        std::cout << ", " << p.Width << "x" << p.Height << ", " << p.BitsPerSample * p.SamplesPerPixel
                  << " bits (" << p.BitsPerSample << " x " << p.SamplesPerPixel << "), " << p.DpiX() << "x"
                  << p.DpiY() << " dpi, " << frames << (frames == 1 ? " frame" : " frames");
        // Not every format row describes its own fields; a row without DescribeParams adds nothing
        // here.
        const std::string fields = row->DescribeParams ? row->DescribeParams(p) : std::string();
        if (!fields.empty())
            std::cout << ", " << fields;
        const THeaderMetadata meta = HeaderMetadata(p);
        std::cout << ", orientation " << meta.Orientation;
        if (meta.HasProfile)
            std::cout << ", ICC profile "
                      << (meta.ProfileDescription.empty() ? "without a description" : "\"" + meta.ProfileDescription + "\"");
        std::string blocks;
        // The names are joined with single spaces, so EXIF and XMP without IPTC print "metadata:
        // EXIF XMP", and no block at all prints "none".
        for (const auto& [has, name] : { std::pair(meta.Exif, "EXIF"), std::pair(meta.Xmp, "XMP"), std::pair(meta.Iptc, "IPTC") })
            if (has)
                blocks += std::string(blocks.empty() ? "" : " ") + name;
        std::cout << ", metadata: " << (blocks.empty() ? "none" : blocks) << "\n";
    }
    return failures ? 1 : 0;
}

// Files done, rate and time left, replaced in place on a terminal.
class TProgressLine {
public:
    // Whether stderr is a terminal is decided once, here. Start is set at construction, so the
    // rate also counts the time spent before the first file starts.
    explicit TProgressLine(int total) : Total(total), OnTerminal(isatty(STDERR_FILENO)) {}
    void FileStarts(int index, const std::string& name)
    {
        if (!OnTerminal)
            return;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
        std::ostringstream line;
        // "\r\033[K" returns the cursor to the start of the line and erases it, so each call
        // redraws the same line.
        line << "\r\033[K[" << index + 1 << "/" << Total << "]";
        // index is the number of files already finished, so a rate needs at least one. For
        // example, index 10 after 5 s gives 2 files/s; with Total 100, left is 90 / 2 = 45 s,
        // shown as "0:45 left".
        if (index > 0 && seconds > 0) {
            const double rate = index / seconds;
            const int left = static_cast<int>((Total - index) / rate);
            line << " " << std::fixed << std::setprecision(1) << rate << " files/s, " << left / 60 << ":"
                 << std::setw(2) << std::setfill('0') << left % 60 << " left";
        }
        // The name is cut to 60 characters so the progress line stays on one terminal row.
        line << "  " << name.substr(0, 60);
        std::cerr << line.str() << std::flush;
    }
    // Plain lines come with each result, so that they read the same whatever number of files is
    // converted at once.
    void FileDone(int index, const std::string& name)
    {
        // Off a terminal there is no line to redraw, so one finished line per file is written
        // instead.
        if (!OnTerminal)
            std::cerr << "[" << index + 1 << "/" << Total << "] " << name << "\n";
    }
    // Before a line of the run's own output.
    void Clear()
    {
        if (OnTerminal)
            std::cerr << "\r\033[K" << std::flush;
    }

private:
    int Total;
    bool OnTerminal;
    std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
};

// Prints one result on standard output. A converted file under --dry-run is printed as "would
// write" because nothing was written.
void PrintResult(const TFileResult& r, bool dryRun)
{
    switch (r.Result) {
    case TFileResult::Outcome::Converted:
        if (dryRun) {
            std::cout << "would write " << r.Source << " -> " << r.Target
                      << (r.DateFromFileTime ? " (date from the file's modification time: no EXIF capture time)" : "")
                      << "\n";
            break;
        }
        // When the original was both trashed and deleted, only the trash note is shown, because it
        // is tested first.
        std::cout << "converted " << r.Source << " -> " << r.Target
                  << (r.SourceTrashed    ? " (original moved to the trash)"
                      : r.SourceDeleted ? " (original deleted)"
                                        : "")
                  << (!r.Reason.empty() ? " (" + r.Reason + ")" : "") << "\n";
        break;
    case TFileResult::Outcome::Skipped: std::cout << "skipped " << r.Source << ": " << r.Reason << "\n"; break;
    case TFileResult::Outcome::Failed: std::cout << "failed " << r.Source << ": " << r.Reason << "\n"; break;
    }
    // The flush keeps results in step with the progress line on stderr and makes them appear at
    // once when stdout is a pipe.
    std::cout.flush();
}

// --watch: results as they come, until a stop signal.
int Watch(const TBatchOptions& options, const TConversionJob& job)
{
    // Setup errors return 2, the same status main uses for bad arguments.
    if (!IsFolder(options.WatchFolder)) {
        std::cerr << "pixmill-batch: --watch " << options.WatchFolder << ": not a folder\n";
        return 2;
    }
    std::string error;
    TRunReport report;
    // The report is opened before watching starts, so a report path that cannot be opened stops
    // the run before any file is touched.
    if (!options.ReportPath.empty() && !report.Open(options.ReportPath, error)) {
        std::cerr << "pixmill-batch: " << error << "\n";
        return 2;
    }
    // No one is there to answer: without --answer an existing name gets a "~N" one.
    const std::function<bool(const std::string&)> ask = [&](const std::string&) { return options.Answer == 1; };
    // Every result is both printed and added to the report.
    const std::function<void(const TFileResult&)> print = [&](const TFileResult& r) {
        PrintResult(r, false);
        report.Add(r);
    };
    const auto started = std::chrono::steady_clock::now();
    TWatchTotals totals;
    // Only status 2 is treated as a setup failure here. With status 1 the error is still filled
    // in, and the totals and report are finished below before returning.
    const int status = WatchFolder(options.WatchFolder, job, ask, print, totals, error);
    if (status == 2) {
        std::cerr << "pixmill-batch: " << error << "\n";
        return 2;
    }
    if (!error.empty())
        std::cerr << "pixmill-batch: " << error << "\n";
    std::cout << totals.Converted << " converted, " << totals.Skipped << " skipped, " << totals.Failed << " failed\n";
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    // A report that could not be completed turns the exit status into 1, even after a clean stop
    // signal.
    if (!report.Finish(totals.Converted, totals.Skipped, totals.Failed, ms)) {
        std::cerr << "pixmill-batch: the report " << options.ReportPath << " could not be written completely\n";
        return 1;
    }
    return status;
}

}  // namespace

// The steps run in this order: --version, parsing, --help, --info, recipe warnings,
// --list-recipes, settings with their --set overrides, the output format, the job, the destination
// folder, format options, --save-recipe, and then either --watch or a batch run. Each of the early
// modes returns before the later steps.
int main(int argc, char* argv[])
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // --version is handled here only when it is the sole argument; otherwise it goes through the
    // parser like any other argument.
    if (args.size() == 1 && args[0] == "--version") {
        std::cout << "pixmill-batch " PIXMILL_VERSION "\n";
        return 0;
    }
    TBatchOptions options;
    std::string error;
    if (!ParseBatchArguments(args, options, error)) {
        std::cerr << "pixmill-batch: " << error << "\nTry 'pixmill-batch --help'.\n";
        return 2;
    }
    if (options.Help) {
        const std::string help = ProgramFolder() + "help/";
        std::cout << BatchUsage() << "\nHelp pages: " << help << "pixmill-batch.htm (all topics: " << help
                  << "index.htm)\nManual page: man pixmill-batch\n"
                  << "Settings file: " << (options.SettingsPath.empty() ? SettingsFilePath() : options.SettingsPath)
                  << "\n";
        return 0;
    }
    // --info returns before the settings file is read, so no --set or recipe affects it.
    if (options.Info)
        return PrintInfo(options.Files);
    for (const std::string& warning : options.RecipeWarnings)
        std::cerr << "pixmill-batch: warning: " << warning << "\n";
    if (options.ListRecipes) {
        for (const TRecipeEntry& recipe : ListRecipes())
            std::cout << recipe.Name << "\n    " << recipe.Description << "\n    " << recipe.Path << "\n";
        return 0;
    }

    // --set values live in memory only: the file stays as it is, and no copy of it is made.
    TSettingsFile file(options.SettingsPath.empty() ? SettingsFilePath() : options.SettingsPath);
    // An override name is split at its first dot into a section and a key: "Convert.Format" gives
    // section "Convert" and key "Format".
    for (const auto& [name, value] : options.Overrides) {
        const size_t dot = name.find('.');
        if (!file.Override(name.substr(0, dot), name.substr(dot + 1), value)) {
            std::cerr << "pixmill-batch: --set " << name << ": a settings key cannot have that name or value\n";
            return 2;
        }
    }
    int formatIndex = options.FormatIndex;
    // A negative index means no format was named on the command line. The settings value is used
    // if present, else the first-run default; an index that names no output format falls back to
    // the first output format.
    if (formatIndex < 0) {
        formatIndex = file.ValueExists("Convert", "Format") ? file.ReadInteger("Convert", "Format", 0)
                                                            : IEFirstRunOutputFormat().Index;
        if (!IEOutputFormat(formatIndex))
            formatIndex = IEOutputFormats().front()->Index;
    }
    TConversionJob job;
    // The pixel limit comes from the settings file, which already holds the --set values, and it
    // is set before BuildJob fills in the rest of the job.
    job.MaxPixels = LoadMaxPixels(file);
    if (!BuildJob(options, formatIndex, job, error)) {
        std::cerr << "pixmill-batch: " << error << "\n";
        return 2;
    }
    // Only the Folder and Tree rules write into one named output folder; other destination rules
    // are not checked here.
    const bool oneFolder = job.Destination == TDestinationRule::Folder || job.Destination == TDestinationRule::Tree;
    // Nothing is created when only a recipe is being saved, or under --dry-run.
    if (oneFolder && options.SaveRecipe.empty() && !IsFolder(job.OutputFolder) && !job.DryRun) {
        // Made as mkdir -p makes it; --no-create keeps the Convert dialog's refusal.
        if (options.NoCreate) {
            std::cerr << "pixmill-batch: The destination folder does not exist! Please select a valid folder to save "
                         "the new files to.\n";
            return 2;
        }
        std::error_code ec;
        std::filesystem::create_directories(job.OutputFolder, ec);
        // Success is judged by the path afterwards, not by ec. This way a path that already exists
        // as a plain file is reported as "not a folder".
        if (!IsFolder(job.OutputFolder)) {
            std::string why = ec ? ec.message() : "not a folder";
            // The first letter is lowercased so the system message reads as a continuation after
            // the colon.
            why[0] = char(std::tolower(static_cast<unsigned char>(why[0])));
            std::cerr << "pixmill-batch: cannot create the destination folder " << job.OutputFolder << ": " << why
                      << "\n";
            return 2;
        }
    }
    // Overrides were applied to the settings file in memory, and recipe options do not come from
    // that file. They are therefore applied again on top of the recipe's formats.
    if (options.Recipe) {
        // The recipe's options for its format, and --set on top of them.
        job.Formats = options.Recipe->Job.Formats;
        for (const auto& [name, value] : options.Overrides)
            ApplyOverride(job.Formats, name, value);
    } else {
        job.Formats = LoadFormatSettings(file);
    }
    // Saving a recipe returns before any input is read or converted.
    if (!options.SaveRecipe.empty()) {
        TRecipe recipe;
        recipe.Description = options.Recipe ? options.Recipe->Description : std::string();
        recipe.Job = job;
        // A folder named on the command line is kept whole, so that the recipe runs alike from anywhere.
        recipe.Job.OutputFolder.clear();
        if (!options.OutputFolder.empty())
            recipe.Job.OutputFolder = std::filesystem::absolute(options.OutputFolder).lexically_normal().string();
        const std::string path = RecipePath(options.SaveRecipe);
        if (!SaveRecipe(path, recipe, error)) {
            std::cerr << "pixmill-batch: " << error << "\n";
            return 2;
        }
        std::cout << "recipe written to " << path << "\n";
        return 0;
    }
    // The read limit is set before both the watch and the batch run, so it applies to every file
    // read.
    IESetReadPixelLimit(job.MaxPixels);
    if (!options.WatchFolder.empty())
        return Watch(options, job);

    std::vector<std::string> names = options.Files;
    if (!options.FilesFrom.empty() && !ReadFileList(options.FilesFrom, options.NulSeparated, names, error)) {
        std::cerr << "pixmill-batch: " << error << "\n";
        return 2;
    }
    TInputList inputs = CollectInputs(names, options.Recursive);
    // Sharding happens only when a shard count was given; otherwise every collected entry is kept.
    if (options.ShardCount > 0)
        KeepShard(inputs, options.ShardIndex, options.ShardCount);
    std::vector<std::string> worklist;
    std::vector<std::string> folders;
    // worklist and folders are parallel vectors: position i in each belongs to the same input
    // entry.
    for (const TInputEntry& e : inputs.Entries) {
        worklist.push_back(e.Path);
        folders.push_back(e.Folder);
    }

    // Metafile text needs the platform's fonts, even without a display, and the application that
    // serves them costs start-up time: it is made here, on the main thread, only for metafiles.
    const bool metafiles = std::any_of(worklist.begin(), worklist.end(), IEReadDrawsText);
    // The scope lives until main returns, covering the whole run.
    const TIEGuiApplicationScope gui(metafiles);

    // With a counter in the template, every file gets a distinct name, so the shared-name check is
    // made only for templates without one.
    if (!job.NameTemplate.empty()) {
        // Names that two sources would share are told before anything is written.
        TNameTemplate names;
        names.Parse(job.NameTemplate, error);
        if (!names.HasCounter())
            for (const std::string& warning : SharedNameWarnings(PlanNames(job, worklist, folders)))
                std::cerr << "pixmill-batch: warning: " << warning << "\n";
    }

    // The report is opened after the name warnings and before the first result is added to it.
    TRunReport report;
    if (!options.ReportPath.empty() && !report.Open(options.ReportPath, error)) {
        std::cerr << "pixmill-batch: " << error << "\n";
        return 2;
    }
    const auto started = std::chrono::steady_clock::now();
    // Names rejected while collecting inputs (for example, folders without --recursive) are
    // printed and reported before any conversion starts.
    for (const auto& [name, reason] : inputs.Skipped) {
        TFileResult r;
        r.Source = name;
        r.Reason = reason;
        PrintResult(r, false);
        report.Add(r);
    }

    TConversionRun run(job, worklist);
    run.EntryFolders = std::move(folders);
    run.KeepResults = false;  // each result is printed and reported as it comes
    TProgressLine progress(static_cast<int>(worklist.size()));
    // A given --answer always wins. Without one, the prompt is skipped when standard input carries
    // the file list or either stream is not a terminal, and the answer is then "no", which gives
    // "~N" names. Only a line starting with y or Y counts as yes; an empty line or end of input
    // means no.
    run.AskOverwrite = [&](const std::string& name) {
        if (options.Answer >= 0)
            return options.Answer == 1;
        if (options.FilesFrom == "-" || !isatty(STDIN_FILENO) || !isatty(STDERR_FILENO))
            return false;
        progress.Clear();
        std::cerr << "File: " << name
                  << " already exists in this folder, do you want to overwrite files that already exist? "
                     "Answering YES will overwrite all other files that already exist in this folder; NO will save the "
                     "new files under a \"~N\" name. [y/N] "
                  << std::flush;
        std::string line;
        std::getline(std::cin, line);
        return !line.empty() && (line[0] == 'y' || line[0] == 'Y');
    };
    // The progress line is redrawn as each file starts.
    run.OnFileStart = [&](int index, const std::string& name) { progress.FileStarts(index, name); };
    // A file the user asked for and did not get makes the run fail, as a failed one does; only a
    // new file left by --skip-existing, or one --not-larger drop kept out, is what was asked.
    int notConverted = static_cast<int>(inputs.Skipped.size());
    // Each Tick that returns true brings one new result, which is handled here.
    while (run.Tick()) {
        const TFileResult& last = run.LastResult();
        if (last.Result == TFileResult::Outcome::Skipped && last.ReasonCode != "exists_newer"
            && last.ReasonCode != "larger_dropped")
            ++notConverted;
        progress.Clear();
        // The plain progress line shows only the file name, without its folders.
        progress.FileDone(run.CurrentIndex(), std::filesystem::path(run.LastResult().Source).filename().string());
        PrintResult(run.LastResult(), job.DryRun);
        report.Add(run.LastResult());
    }
    progress.Clear();
    const int failed = run.Count(TFileResult::Outcome::Failed);
    // The skipped total includes the inputs rejected while collecting, so it matches every
    // "skipped" line printed.
    const int skipped = run.Count(TFileResult::Outcome::Skipped) + static_cast<int>(inputs.Skipped.size());
    const int converted = run.Count(TFileResult::Outcome::Converted);
    std::cout << converted << (job.DryRun ? " to convert, " : " converted, ") << skipped << " skipped, " << failed
              << " failed\n";
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (!report.Finish(converted, skipped, failed, ms)) {
        std::cerr << "pixmill-batch: the report " << options.ReportPath << " could not be written completely\n";
        return 1;
    }
    // For example, 10 converted and 2 skipped as exists_newer give 0. Ten converted and one
    // skipped for any other reason give 1, as does any failure.
    return failed || notConverted ? 1 : 0;
}
