#pragma once
// The conversion run: worklist entries read, resized, reduced in colour and written in the chosen
// format, several at once on worker threads; results come out one per tick in worklist order. No
// widget code: the run window and pixmill-batch drive the same engine.

#include "conversionjob.h"
#include "reduceddecode.h"

#include <sys/types.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pixmill {

class TImageIO;
class TImageProc;
class TImageSource;
class TIOParamsVals;

struct TFileResult {
    enum class Outcome { Converted, Skipped, Failed };
    std::string Source;
    std::string Target;  // the file written (empty when none)
    Outcome Result = Outcome::Skipped;
    std::string Reason;  // why a file was skipped or failed
    std::string ReasonCode;  // the same for scripts: "truncated", "unsupported", "exists_newer", ...
    bool SourceDeleted = false;  // removed or moved to the trash
    bool SourceTrashed = false;
    bool DateFromFileTime = false; // the name's {date} or {time} came from the file's time, not its EXIF
    int Width = 0, Height = 0;  // of the source image, when it was read
    int64_t InputBytes = 0, OutputBytes = 0;
    // The quality a size target chose, as --set takes it ("WEBP.Quality=72"); "" without a target.
    std::string Quality;
    double Milliseconds = 0;
};

class TInFlight;
class TRunNamer;

// What tells one version of a source from another: a file rewritten, truncated or replaced by another
// program while we convert it differs in one of these.
struct TSourceVersion {
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = -1;
    timespec Modified {};
};

// What the dispatcher decided for an entry that a worker converts.
struct TFilePlan {
    std::string Source;
    std::string Target;
    bool MayReplace = false; // the target may be replaced (overwriting, or the user said yes)
    std::shared_ptr<TImageSource> Image; // opened and detected once; its header sized the decisions
    TSourceVersion Version;  // the original the decisions were made about
    bool DateFromFileTime = false;
};

class TConversionRun {
public:
    TConversionRun(TConversionJob job, std::vector<std::string> worklist);
    ~TConversionRun();
    TConversionRun(const TConversionRun&) = delete;
    TConversionRun& operator=(const TConversionRun&) = delete;

    // The callbacks run on the thread that calls Tick().
    // Asked once per run when a target exists and Overwrite is off; true = overwrite, false = rename.
    std::function<bool(const std::string& targetFileName)> AskOverwrite;
    // When a file is handed on (in worklist order): its worklist index and file name (without folder).
    std::function<void(int index, const std::string& fileName)> OnFileStart;
    // The worklist position (index + 1) of the entry whose result was just delivered.
    std::function<void(int position)> OnPosition;

    // Delivers the next result in worklist order, handing further entries to workers as they free
    // up; false once the run is over (nothing was delivered).
    bool Tick();
    // From any thread: nothing more is handed on, and files in conversion are abandoned without
    // leaving anything behind. With one job the file in hand still finishes when Cancel comes
    // from the thread that calls Tick().
    void Cancel() { CancelRequested = true; }
    bool Cancelled() const { return CancelRequested; }
    bool Finished() const { return Done; }
    // Files converted at once (at least 1).
    int Jobs() const { return JobCount; }

    const TConversionJob& Job() const { return JobData; }
    // Every result so far; with KeepResults off only the latest (long batch runs stay flat in memory).
    const std::vector<TFileResult>& Results() const { return ResultList; }
    const TFileResult& LastResult() const { return ResultList.back(); }
    bool KeepResults = true;
    // Per worklist entry, a folder relative to the output folder for its new file (created when
    // needed); empty: every new file goes to the output folder itself (or, with the Tree rule, to
    // the sources' folders below the one they share).
    std::vector<std::string> EntryFolders;
    int Count(TFileResult::Outcome o) const;
    // The worklist index of the entry delivered last.
    int CurrentIndex() const { return Current; }

private:
    // Decides an entry on the dispatching thread: its result when no worker is needed.
    std::optional<TFileResult> Decide(int index, TFilePlan& plan);
    // Converts a planned file; no result when Cancel abandoned it. Shares nothing mutable.
    std::optional<TFileResult> Convert(const TFilePlan& plan) const;
    void Dispatch(int index);
    // reducedTo: the image was decoded at a reduced scale and ends at this size.
    void Resize(TImageIO& io, TImageProc& proc, const std::optional<TPixelSize>& reducedTo) const;
    void ResolveExistingTarget(std::string& target, bool& mayReplace);
    // True when a path exists, once no worker writes or reads it any more.
    bool Taken(const std::string& path);
    void DropStaleProfile(TIOParamsVals& params) const;

    TConversionJob JobData;
    const TIEOutputFormat& Output; // the job's entry
    std::vector<std::string> Worklist;
    void AddResult(TFileResult result);
    std::unique_ptr<TRunNamer> Namer; // made at the first tick, once EntryFolders are in

    std::vector<TFileResult> ResultList;
    int Counts[3] = {0, 0, 0};  // by outcome
    int Current = -1;
    int JobCount = 1;
    int NextDispatch = 0;
    int NextDelivery = 0;
    std::atomic<bool> CancelRequested { false };
    bool OverwriteAsked = false;
    bool OverwriteAnswer = false;
    bool Done = false;
    // Declared last: its destructor waits for the workers, which use the members above.
    std::unique_ptr<TInFlight> InFlight;
};

// The first free "~N" variant of a target name: stem~1.ext, stem~2.ext, ... up to 99999; taken
// says whether a name is in use (by default: whether it exists).
std::string MakeUniqueName(const std::string& target);
std::string MakeUniqueName(const std::string& target, const std::function<bool(const std::string&)>& taken);

}  // namespace pixmill
