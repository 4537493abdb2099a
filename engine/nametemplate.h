#pragma once
// Names of new files: the prefix rule, or a template of tokens ({name}_{counter:1:3}); the folder
// each new file goes to by the job's destination rule; and names that two sources of one run would
// share, settled in worklist order by the "~N" rule before anything is written.

#include <cstdint>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "conversionjob.h"

namespace pixmill {

class TImageSource;

// What the tokens of one new name are made of.
struct TNameFacts {
    std::string Source;            // {name}, {ext} and {folder} come from its path
    std::string Format;            // {format}: the new file's extension
    int64_t Width = 0, Height = 0; // {width}, {height}: the new file's size
    std::string Captured;          // EXIF capture time "YYYY:MM:DD HH:MM:SS"; "" when none
    std::optional<time_t> Modified; // the source's modification time, for {date} and {time} without Captured
    int64_t Ordinal = 0;           // place among the files the run names, from 0
};

class TNameTemplate {
public:
    // Tokens: {name} {ext} {counter} {counter:START} {counter:START:WIDTH} {date} {date:FORMAT}
    // {time} {time:FORMAT} {width} {height} {folder} {format}; FORMAT as strftime takes it.
    // False with a message naming the fault; "/" and ".." are refused, so that no name can leave its
    // destination.
    bool Parse(const std::string& text, std::string& error);
    bool Empty() const { return Parts.empty(); }
    bool HasCounter() const;
    // {width}, {height}, {date} or {time}: the name needs the image's header.
    bool NeedsImage() const;
    // The new name without its extension; "" with a reason when the result cannot be a file name in
    // the destination (a date format that makes "/", a name of "." or "..").
    std::string Expand(const TNameFacts& facts, bool& dateFromFileTime, std::string& error) const;

private:
    enum class TKind { Text, Name, Ext, Counter, Date, Time, Width, Height, Folder, Format };
    struct TPart {
        TKind Kind = TKind::Text;
        std::string Text; // the literal, or the date or time format
        int64_t Start = 1;
        int Width = 1;
    };
    std::vector<TPart> Parts;
};

// The facts of a source opened by the run: the new file's size from its header and the job's
// resize, the EXIF capture time, the file's time.
TNameFacts NameFactsFor(const TConversionJob& job, const std::string& source, const TImageSource* image);

// Names the new files of one run, entry by entry in worklist order.
class TRunNamer {
public:
    // entryFolders: per entry, a folder below the output folder (files found by walking folders).
    TRunNamer(const TConversionJob& job, const std::vector<std::string>& worklist,
        std::vector<std::string> entryFolders = {});

    bool Templated() const { return !Template.Empty(); }
    // The folder the entry's new file goes to, ending with "/".
    std::string FolderFor(size_t index) const;
    // The entry's new path before clashes; each call names one more file (the counter moves on).
    // "" with a reason when the template gives no usable name.
    std::string TargetFor(size_t index, const TImageSource* image, bool& dateFromFileTime, std::string& error);
    // A templated name given to an earlier file of this run.
    bool UsedInRun(const std::string& path) const { return Used.count(path) != 0; }
    // target, or its first "~N" variant no earlier file of this run has.
    std::string UnusedInRun(const std::string& target) const;
    void Reserve(const std::string& path) { Used.insert(path); }

private:
    const TConversionJob& Job;
    const std::vector<std::string>& Worklist;
    std::vector<std::string> EntryFolders;
    TNameTemplate Template;
    int64_t Named = 0;
    std::set<std::string> Used;
};

// Each folder of the sources relative to the deepest folder that holds them all: the tree that
// TDestinationRule::Tree keeps below the output folder.
std::vector<std::string> SourceTreeFolders(const std::vector<std::string>& worklist);

// The names a run would give, worked out without writing anything (the Convert dialog's preview,
// the warnings before a run).
struct TPlannedName {
    std::string Source;
    std::string Target;     // after clashes inside the run; "" when the entry gets no new file
    std::string BaseTarget; // before them
    bool DateFromFileTime = false;
    std::string Error;      // why it gets no name ("not a known image format", a bad template)
};
// The first `limit` entries of the worklist; entries that are no image get no name and no counter.
std::vector<TPlannedName> PlanNames(const TConversionJob& job, const std::vector<std::string>& worklist,
    const std::vector<std::string>& entryFolders = {}, size_t limit = SIZE_MAX);
// One warning per name that a template without {counter} gives two or more sources, naming them.
std::vector<std::string> SharedNameWarnings(const std::vector<TPlannedName>& plan);

} // namespace pixmill
