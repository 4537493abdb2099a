#pragma once
// The conversion run: one worklist entry per tick, read, resized, reduced in colour and written in
// the chosen format. No widget code: the run window and pixmill-batch drive the same engine.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "conversionjob.h"
#include "imaging/core/lzwhooks.h"
#include "reduceddecode.h"

namespace pixmill {

class TImageIO;
class TImageProc;
class TIOParamsVals;

struct TFileResult {
    enum class Outcome { Converted, Skipped, Failed };
    std::string Source;
    std::string Target;  // the file written (empty when none)
    Outcome Result = Outcome::Skipped;
    std::string Reason;  // why a file was skipped or failed
    bool SourceDeleted = false;  // removed or moved to the trash
    bool SourceTrashed = false;
    int Width = 0, Height = 0;  // of the source image, when it was read
    int64_t InputBytes = 0, OutputBytes = 0;
    double Milliseconds = 0;
};

class TConversionRun {
public:
    TConversionRun(TConversionJob job, std::vector<std::string> worklist);

    // Asked once per run when a target exists and Overwrite is off; true = overwrite, false = rename.
    std::function<bool(const std::string& targetFileName)> AskOverwrite;
    // Before a file is handled: its worklist index and file name (without folder).
    std::function<void(int index, const std::string& fileName)> OnFileStart;
    // How many entries are done.
    std::function<void(int position)> OnPosition;

    // Handles the next entry; false once the run is over (nothing was handled).
    bool Tick();
    // Takes effect between files.
    void Cancel() { CancelRequested = true; }
    bool Finished() const { return Done; }

    const TConversionJob& Job() const { return JobData; }
    // Every result so far; with KeepResults off only the latest (long batch runs stay flat in memory).
    const std::vector<TFileResult>& Results() const { return ResultList; }
    const TFileResult& LastResult() const { return ResultList.back(); }
    bool KeepResults = true;
    // Per worklist entry, a folder relative to the output folder for its new file (created when
    // needed); empty: every new file goes to the output folder itself.
    std::vector<std::string> EntryFolders;
    int Count(TFileResult::Outcome o) const;
    int CurrentIndex() const { return Current; }

    // Converts one file; the result says what happened.
    TFileResult ConvertFile(const std::string& source, const std::string& outputFolder);

private:
    // reducedTo: the image was decoded at a reduced scale and ends at this size.
    void Resize(TImageIO& io, TImageProc& proc, const std::optional<TPixelSize>& reducedTo);
    bool ResolveExistingTarget(std::string& target, bool& mayReplace);
    void ApplyFormatStep(TImageIO& io, TImageProc& proc);
    void ColorStepA(TImageIO& io, TImageProc& proc);
    void DropStaleProfile(TIOParamsVals& params) const;
    void ColorStepB(TImageIO& io, TImageProc& proc);

    TConversionJob JobData;
    std::vector<std::string> Worklist;
    void AddResult(TFileResult result);
    std::string TargetFor(const std::string& source, const std::string& outputFolder) const;

    std::vector<TFileResult> ResultList;
    int Counts[3] = {0, 0, 0};  // by outcome
    int Current = -1;
    bool CancelRequested = false;
    bool OverwriteAsked = false;
    bool OverwriteAnswer = false;
    bool Done = false;
};

// The first free "~N" variant of a target name: stem~1.ext, stem~2.ext, ... up to 99999.
std::string MakeUniqueName(const std::string& target);


}  // namespace pixmill
