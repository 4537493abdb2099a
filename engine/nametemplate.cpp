/*
 * Parses a file name template made of literal text and {token} parts, and expands it for one
 * source from facts gathered about the file and its header. TRunNamer holds the job and the
 * worklist, picks each entry's folder by the destination rule, and numbers entries for {counter}
 * in the order TargetFor is called. PlanNames runs a namer over the worklist ahead of a run and
 * passes each chosen target to Reserve, so later duplicates get ~N names. SharedNameWarnings
 * reports base targets that several sources would share.
 */
#include "nametemplate.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <filesystem>
#include <map>

#include "imaging/core/ioparams.h"
#include "imaging/io/formattable.h"
#include "imaging/io/imageio.h"
#include "imaging/io/imagesource.h"
#include "conversionrun.h"
#include "reduceddecode.h"

namespace pixmill {

namespace fs = std::filesystem;

namespace {

std::string FileNameOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    // Keeps the trailing slash and gives "./" for a bare name, so folder plus file name is always
    // a path: "a/b.jpg" gives "a/".
    return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

bool ParseNumber(const std::string& text, int64_t& out)
{
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, out);
    // The whole text must be a number: "12" gives 12, while "12x" and "" fail.
    return !text.empty() && ec == std::errc() && p == end;
}

// "YYYY:MM:DD HH:MM:SS" as EXIF writes it; cameras without a clock write blanks or zeros.
std::optional<std::tm> ParseExifTime(const std::string& text)
{
    std::tm t {};
    int y, mo, d, h, mi, s;
    // Blank or zeroed camera dates fail here: "0000:00:00 00:00:00" gives y = 0 and is rejected. A
    // seconds value of 60 allows a leap second.
    if (std::sscanf(text.c_str(), "%4d:%2d:%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6 || y < 1 || mo < 1
        || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return std::nullopt;
    t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
    // -1 leaves daylight saving time to be determined.
    t.tm_isdst = -1;
    return t;
}

std::string FormatTime(const std::tm& t, const std::string& format)
{
    char out[256];
    // strftime returns 0 when the result does not fit in 256 bytes, so such a format adds nothing
    // to the name.
    const size_t n = std::strftime(out, sizeof out, format.c_str(), &t);
    return std::string(out, n);
}

} // namespace

bool TNameTemplate::Parse(const std::string& text, std::string& error)
{
    Parts.clear();
    // Checked on the raw text before any token is read, so a date format argument cannot bring in
    // a slash or "..".
    if (text.find('/') != std::string::npos || text.find("..") != std::string::npos
        || text.find('\0') != std::string::npos) {
        error = "a name template cannot contain \"/\" or \"..\": a new file stays in its destination";
        return false;
    }
    static const std::map<std::string, TKind> kinds = { { "name", TKind::Name }, { "ext", TKind::Ext },
        { "counter", TKind::Counter }, { "date", TKind::Date }, { "time", TKind::Time }, { "width", TKind::Width },
        { "height", TKind::Height }, { "folder", TKind::Folder }, { "format", TKind::Format } };
    size_t at = 0;
    while (at < text.size()) {
        // Searching for either brace catches a stray "}" that comes before the next "{".
        const size_t open = text.find_first_of("{}", at);
        if (open == std::string::npos) {
            Parts.push_back({ TKind::Text, text.substr(at) });
            break;
        }
        if (text[open] == '}') {
            error = "a \"}\" without its \"{\" in the name template";
            return false;
        }
        if (open > at)
            Parts.push_back({ TKind::Text, text.substr(at, open - at) });
        // The token ends at the first "}", so braces do not nest: "{a{b}" reads the token "a{b",
        // which is unknown.
        const size_t close = text.find('}', open);
        if (close == std::string::npos) {
            error = "a \"{\" without its \"}\" in the name template";
            return false;
        }
        const std::string token = text.substr(open + 1, close - open - 1);
        // Only the first colon splits the word from its argument, so a date format keeps its own
        // colons, as in {time:%H:%M}.
        const size_t colon = token.find(':');
        const std::string word = token.substr(0, colon);
        const auto kind = kinds.find(word);
        if (kind == kinds.end()) {
            error = "unknown token {" + token
                + "} in the name template (use {name}, {ext}, {counter}, {date}, {time}, {width}, {height}, "
                  "{folder} or {format})";
            return false;
        }
        TPart part;
        part.Kind = kind->second;
        const std::string argument = colon == std::string::npos ? std::string() : token.substr(colon + 1);
        // {counter:5:3} gives Start 5 and Width 3; {counter:5} gives Width 1; a plain {counter}
        // keeps TPart's defaults.
        if (part.Kind == TKind::Counter && colon != std::string::npos) {
            const size_t second = argument.find(':');
            int64_t width = 1;
            if (!ParseNumber(argument.substr(0, second), part.Start) || part.Start < 0
                || (second != std::string::npos
                    && (!ParseNumber(argument.substr(second + 1), width) || width < 1 || width > 12))) {
                error = "{" + token + "}: a counter takes {counter:START} or {counter:START:WIDTH}, START from 0, "
                        "WIDTH from 1 to 12";
                return false;
            }
            part.Width = int(width);
        } else if (part.Kind == TKind::Date || part.Kind == TKind::Time) {
            // Without an argument, {date} gets %Y-%m-%d and {time} gets %H-%M-%S; an empty
            // argument, as in {date:}, is an error.
            part.Text = colon != std::string::npos ? argument : part.Kind == TKind::Date ? "%Y-%m-%d" : "%H-%M-%S";
            if (part.Text.empty()) {
                error = "{" + token + "}: the date format is empty";
                return false;
            }
        } else if (colon != std::string::npos) {
            error = "{" + token + "}: {" + word + "} takes no argument";
            return false;
        }
        Parts.push_back(std::move(part));
        at = close + 1;
    }
    return true;
}

bool TNameTemplate::HasCounter() const
{
    for (const TPart& p : Parts)
        if (p.Kind == TKind::Counter)
            return true;
    return false;
}

bool TNameTemplate::NeedsImage() const
{
    for (const TPart& p : Parts)
        if (p.Kind == TKind::Width || p.Kind == TKind::Height || p.Kind == TKind::Date || p.Kind == TKind::Time)
            return true;
    return false;
}

std::string TNameTemplate::Expand(const TNameFacts& facts, bool& dateFromFileTime, std::string& error) const
{
    dateFromFileTime = false;
    const std::string file = FileNameOf(facts.Source);
    const size_t dot = file.find_last_of('.');
    // Folder is the last component of the source's folder: "photos/2019/a.jpg" gives "2019". A
    // bare name gives "./", which becomes "." and is replaced by the name of the current
    // directory.
    std::string folder = FolderOf(facts.Source);
    folder.pop_back();
    folder = FileNameOf(folder);
    if (folder.empty() || folder == ".")
        folder = FileNameOf(fs::current_path().string());
    std::string out;
    for (const TPart& p : Parts) {
        switch (p.Kind) {
        case TKind::Text: out += p.Text; break;
        // Name and Ext split at the last dot: "scan.tar.gz" gives "scan.tar" and "gz"; a name
        // without a dot has an empty ext.
        case TKind::Name: out += dot == std::string::npos ? file : file.substr(0, dot); break;
        case TKind::Ext: out += dot == std::string::npos ? std::string() : file.substr(dot + 1); break;
        case TKind::Counter: {
            // Start 1, Width 4 and Ordinal 6 give "0007"; a number longer than Width is never cut.
            std::string n = std::to_string(p.Start + facts.Ordinal);
            if (n.size() < size_t(p.Width))
                n.insert(0, size_t(p.Width) - n.size(), '0');
            out += n;
            break;
        }
        case TKind::Date:
        case TKind::Time: {
            // The EXIF capture time wins. The file's modification time, in local time, is used
            // only when that fails to parse, and dateFromFileTime tells the caller.
            std::optional<std::tm> t = ParseExifTime(facts.Captured);
            if (!t && facts.Modified) {
                std::tm local {};
                localtime_r(&*facts.Modified, &local);
                t = local;
                dateFromFileTime = true;
            }
            if (!t) {
                error = "no capture time and no file time for {date}";
                return {};
            }
            out += FormatTime(*t, p.Text);
            break;
        }
        case TKind::Width: out += std::to_string(facts.Width); break;
        case TKind::Height: out += std::to_string(facts.Height); break;
        case TKind::Folder: out += folder; break;
        case TKind::Format: out += facts.Format; break;
        }
    }
    // Checked after expansion because a strftime format such as %D puts slashes in, and the parts
    // together can come out empty, "." or "..".
    if (out.empty() || out == "." || out == ".." || out.find('/') != std::string::npos
        || out.find('\0') != std::string::npos) {
        error = "the name template gives \"" + out + "\", which is no file name in the destination";
        return {};
    }
    return out;
}

TNameFacts NameFactsFor(const TConversionJob& job, const std::string& source, const TImageSource* image)
{
    TNameFacts facts;
    facts.Source = source;
    // {format} gets the output format's extension.
    if (const TIEOutputFormat* format = IEOutputFormat(job.FormatIndex))
        facts.Format = format->Extension;
    struct stat st { };
    if (stat(source.c_str(), &st) == 0)
        facts.Modified = st.st_mtim.tv_sec;
    // Without a read header, width, height and capture time stay at their defaults, so {date}
    // falls back to the file time.
    if (image && image->Header().Read) {
        TImageHeader header = image->Header();
        // A GIF is shown on its logical screen.
        if (header.Screen.Width > 0 && header.Screen.Height > 0)
            header.Stored = header.Screen;
        // The name sees the size NewFileSize gives for the job, taken from UprightSize of the
        // header when AutoOrient is on and from the stored size otherwise.
        const TPixelSize size = NewFileSize(job, job.AutoOrient ? UprightSize(header) : header.Stored);
        facts.Width = size.Width;
        facts.Height = size.Height;
        facts.Captured = image->HeaderParams().Exif.DateTimeOriginal;
    }
    return facts;
}

// With the Tree rule and no entry folder given (no entry folders at all also counts), each entry
// gets its source's folder relative to the folder all sources share. A template that fails to
// parse throws invalid_argument.
TRunNamer::TRunNamer(const TConversionJob& job, const std::vector<std::string>& worklist,
    std::vector<std::string> entryFolders)
    : Job(job)
    , Worklist(worklist)
    , EntryFolders(std::move(entryFolders))
{
    // Files named one by one (no folder walked) keep their folders below the one they share.
    if (Job.Destination == TDestinationRule::Tree
        && std::all_of(EntryFolders.begin(), EntryFolders.end(), [](const std::string& f) { return f.empty(); }))
        EntryFolders = SourceTreeFolders(worklist);
    std::string error;
    // The job's template was checked when it was made (pixmill-batch, a recipe, the dialog).
    if (!Job.NameTemplate.empty() && !Template.Parse(Job.NameTemplate, error))
        throw std::invalid_argument(error);
}

std::string TRunNamer::FolderFor(size_t index) const
{
    const std::string& source = Worklist[index];
    std::string folder;
    // Beside returns the source's own folder at once, and Subfolder appends the job's subfolder to
    // it. Folder and Tree start from the output folder (or "./") and add the entry's folder when
    // one was given for that index.
    switch (Job.Destination) {
    case TDestinationRule::Beside: return FolderOf(source);
    case TDestinationRule::Subfolder:
        folder = FolderOf(source) + Job.Subfolder;
        break;
    case TDestinationRule::Folder:
    case TDestinationRule::Tree:
        folder = Job.OutputFolder;
        if (folder.empty())
            folder = "./";
        if (folder.back() != '/')
            folder.push_back('/');
        if (index < EntryFolders.size())
            folder += EntryFolders[index];
        break;
    }
    // Makes sure the result ends in a slash after a subfolder or an entry folder, so callers can
    // append a file name directly.
    if (folder.back() != '/')
        folder.push_back('/');
    return folder;
}

std::string TRunNamer::TargetFor(size_t index, const TImageSource* image, bool& dateFromFileTime, std::string& error)
{
    dateFromFileTime = false;
    const std::string& source = Worklist[index];
    const TIEOutputFormat* format = IEOutputFormat(Job.FormatIndex);
    const std::string extension = format ? format->Extension : std::string();
    // Named grows on every call, also when there is no template or Expand fails, so {counter}
    // follows the order of TargetFor calls rather than the count of successful names.
    const int64_t ordinal = Named++;
    // Without a template the target is the prefix, then the source name up to and including its
    // last dot, then the new extension; "shot" with no dot gives "shot." plus the extension.
    if (Template.Empty()) {
        // The source's name up to its last dot, which stays: scan.tiff gives scan.png.
        std::string name = FileNameOf(source);
        const size_t dot = name.find_last_of('.');
        if (dot != std::string::npos)
            name.resize(dot + 1);
        else
            name.push_back('.');
        return FolderFor(index) + Job.NamePrefix + name + extension;
    }
    TNameFacts facts = NameFactsFor(Job, source, image);
    facts.Ordinal = ordinal;
    const std::string stem = Template.Expand(facts, dateFromFileTime, error);
    // An empty stem means Expand failed and set error, and the empty target passes that on.
    return stem.empty() ? std::string() : FolderFor(index) + stem + "." + extension;
}

std::string TRunNamer::UnusedInRun(const std::string& target) const
{
    // Only a name already used in this run gets a ~N variant, tested against the run's names
    // rather than the disk.
    if (!UsedInRun(target))
        return target;
    return MakeUniqueName(target, [this](const std::string& name) { return UsedInRun(name); });
}

std::vector<std::string> SourceTreeFolders(const std::vector<std::string>& worklist)
{
    std::vector<fs::path> folders;
    // Each folder is made absolute and normalized, so different spellings of one folder compare
    // equal.
    for (const std::string& source : worklist)
        folders.push_back(fs::absolute(source).lexically_normal().parent_path());
    if (folders.empty())
        return {};
    fs::path root = folders.front();
    // The root shrinks to the longest shared run of leading components: /a/b/c and /a/b/d give
    // /a/b; a single entry keeps its own folder as root.
    for (const fs::path& folder : folders) {
        fs::path common;
        auto a = root.begin(), b = folder.begin();
        for (; a != root.end() && b != folder.end() && *a == *b; ++a, ++b)
            common /= *a;
        root = common;
    }
    std::vector<std::string> out;
    for (const fs::path& folder : folders) {
        const fs::path relative = folder.lexically_relative(root);
        // An entry directly in the root gets an empty folder rather than ".".
        out.push_back(relative == "." ? std::string() : relative.string());
    }
    return out;
}

std::vector<TPlannedName> PlanNames(const TConversionJob& job, const std::vector<std::string>& worklist,
    const std::vector<std::string>& entryFolders, size_t limit)
{
    std::vector<TPlannedName> plan;
    TRunNamer namer(job, worklist, entryFolders);
    // limit caps how many entries are planned, since each one opens its file.
    for (size_t i = 0; i < worklist.size() && plan.size() < limit; ++i) {
        TPlannedName p;
        p.Source = worklist[i];
        TImageSource image;
        if (!image.Open(p.Source)) {
            p.Error = image.Status().Reason;
        } else if (!TImageIO::HasKnownExtension(p.Source) || image.DeclaredPixels() > job.MaxPixels) {
            p.Error = "not converted"; // the run tells why
        } else {
            p.BaseTarget = namer.TargetFor(i, &image, p.DateFromFileTime, p.Error);
            if (!p.BaseTarget.empty()) {
                // Only templated names are made unique within the plan; without a template the
                // target stays as computed.
                p.Target = namer.Templated() ? namer.UnusedInRun(p.BaseTarget) : p.BaseTarget;
                // Reserving the final target makes later entries see that name as used.
                namer.Reserve(p.Target);
            }
        }
        plan.push_back(std::move(p));
    }
    return plan;
}

std::vector<std::string> SharedNameWarnings(const std::vector<TPlannedName>& plan)
{
    std::map<std::string, std::vector<std::string>> sources;
    std::vector<std::string> order;
    for (const TPlannedName& p : plan) {
        if (p.BaseTarget.empty())
            continue;
        // The map groups sources by base target, and order keeps each target's first appearance,
        // so warnings follow worklist order; a target with a single source gives no warning.
        auto& list = sources[p.BaseTarget];
        if (list.empty())
            order.push_back(p.BaseTarget);
        list.push_back(p.Source);
    }
    std::vector<std::string> warnings;
    for (const std::string& target : order) {
        const auto& list = sources[target];
        if (list.size() < 2)
            continue;
        std::string w = std::to_string(list.size()) + " files would be named " + target + " (";
        for (size_t i = 0; i < list.size(); ++i)
            w += (i ? ", " : "") + list[i];
        warnings.push_back(w + "); all but the first get a \"~N\" name, add {counter} to the template to number them");
    }
    return warnings;
}

} // namespace pixmill
