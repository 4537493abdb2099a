#include "conversionrun.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>

#include "imaging/core/iccfits.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/io/formattable.h"
#include "imaging/io/imageio.h"
#include "imaging/io/keptmetadata.h"
#include "imaging/io/imagesource.h"
#include "imaging/proc/colormanage.h"
#include "imaging/proc/compose.h"
#include "imaging/proc/imageproc.h"
#include "imaging/core/fileerrors.h"
#include "inflight.h"
#include "nametemplate.h"
#include "pendingfile.h"
#include "reduceddecode.h"

namespace pixmill {

namespace fs = std::filesystem;

namespace {

bool FileExists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool PathExists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The desktop's trash (freedesktop.org) through Qt. Qt 6.4 needs ~/.local/share to exist: without
// it the file lands in a "files" folder of the working directory and the call still reports success.
bool MoveToTrash(const std::string& path)
{
    QDir().mkpath(QDir::homePath() + "/.local/share");
    const QString source = QString::fromStdString(path);
    QString where;
    if (!QFile::moveToTrash(source, &where))
        return false;
    if (QFileInfo(where).isAbsolute())
        return true;
    QFile::rename(where, source);  // put it back; the caller deletes it instead
    return false;
}

std::string FileNameOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Resample with the run's filter. The processor leaves an image as it was when it refuses a size
// past the buffer's limits; such a file cannot be made as asked, so it fails instead of being
// written at its old size. A side given as 0 or -1 is left to the processor's rules.
void ResampleOrFail(TImageProc& proc, int64_t width, int64_t height)
{
    if (width > INT32_MAX || height > INT32_MAX)
        throw std::runtime_error("the new size is too large");
    proc.Resample(static_cast<int>(width), static_cast<int>(height), rfLanczos3);
    const TIEBitmap& bmp = *proc.AttachedBitmap();
    if ((width > 0 && bmp.Width() != width) || (height > 0 && bmp.Height() != height))
        throw std::runtime_error("cannot resample the image to that size");
}

// The modes past Classic: scaled (reducedTo when the buffer is a reduced decode), then cut or padded
// to the box.
void ResizeByMode(const TConversionJob& job, TImageProc& proc, const std::optional<TPixelSize>& reducedTo)
{
    TIEBitmap& bmp = *proc.AttachedBitmap();
    // The buffer is the upright picture (or its reduced decode, which reducedTo sizes).
    const std::optional<TPixelSize> scaled = reducedTo ? reducedTo : ResizedSize(job, { bmp.Width(), bmp.Height() });
    if (scaled && (bmp.Width() != scaled->Width || bmp.Height() != scaled->Height))
        ResampleOrFail(proc, scaled->Width, scaled->Height);
    const std::optional<TPixelSize> canvas = CanvasSize(job, { bmp.Width(), bmp.Height() });
    if (!canvas || (canvas->Width == bmp.Width() && canvas->Height == bmp.Height()))
        return;
    if (canvas->Width > INT32_MAX || canvas->Height > INT32_MAX)
        throw std::runtime_error("the new size is too large");
    proc.Background = job.ThumbnailBackground;
    // A smaller canvas keeps the part the alignment names: Fill's cut. Pad centres.
    const bool cut = job.ResizeMode == TResizeMode::Fill;
    const int horizontal = cut ? job.Gravity.Horizontal : AlignCenter;
    const int vertical = cut ? job.Gravity.Vertical : AlignCenter;
    // Centred as ImageMagick centres: half the canvas less half the picture, each rounded down.
    // The canvas's own (canvas - picture) / 2 falls one pixel short of that when a grown canvas
    // is even and the picture odd, or a cut picture even and the canvas odd; one column (row)
    // added or dropped on the left (top) first makes up for it.
    auto evenOut = [](int64_t picture, int64_t canvas) {
        if (canvas > picture && canvas % 2 == 0 && picture % 2 == 1)
            return picture + 1;
        if (canvas < picture && picture % 2 == 0 && canvas % 2 == 1)
            return picture - 1;
        return picture;
    };
    if (horizontal == AlignCenter)
        proc.ImageResize(static_cast<int>(evenOut(bmp.Width(), canvas->Width)), bmp.Height(), AlignRight, AlignTop);
    if (vertical == AlignCenter)
        proc.ImageResize(bmp.Width(), static_cast<int>(evenOut(bmp.Height(), canvas->Height)), AlignLeft, AlignBottom);
    proc.ImageResize(static_cast<int>(canvas->Width), static_cast<int>(canvas->Height), horizontal, vertical);
    if (bmp.Width() != canvas->Width || bmp.Height() != canvas->Height)
        throw std::runtime_error("cannot make a canvas of that size");
}

// True when a exists and was modified no earlier than b.
bool NewerThan(const std::string& a, const std::string& b)
{
    struct stat sa {}, sb {};
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0)
        return false;
    return std::tie(sa.st_mtim.tv_sec, sa.st_mtim.tv_nsec) >= std::tie(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec);
}

// Declared sizes past the limit are refused from the header alone, before a decompression bomb
// can allocate or inflate anything. A header that does not read is left to the load to report.
bool DeclaresTooManyPixels(const TImageSource& source, int64_t limit, std::string& reason)
{
    if (source.DeclaredPixels() <= limit)
        return false;
    const TImageHeader& h = source.Header();
    reason = "image too large (" + std::to_string(std::max(h.Stored.Width, h.Screen.Width)) + " x "
        + std::to_string(std::max(h.Stored.Height, h.Screen.Height)) + " pixels)";
    return true;
}

TSourceVersion VersionOf(const std::string& path)
{
    TSourceVersion v;
    struct stat st { };
    if (stat(path.c_str(), &st) == 0)
        v = { st.st_dev, st.st_ino, st.st_size, st.st_mtim };
    return v;
}

bool SameVersion(const TSourceVersion& a, const TSourceVersion& b)
{
    return a.Device == b.Device && a.Inode == b.Inode && a.Size == b.Size && a.Modified.tv_sec == b.Modified.tv_sec
        && a.Modified.tv_nsec == b.Modified.tv_nsec;
}

int64_t FileSize(const std::string& path)
{
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<int64_t>(size);
}

// Called in a catch block: the file failed with what was raised.
void RecordFailure(TFileResult& result)
{
    result.Result = TFileResult::Outcome::Failed;
    result.ReasonCode = "error";
    try {
        throw;
    } catch (const std::bad_alloc&) {
        result.Reason = "not enough memory";
        result.ReasonCode = IEFailureCode(TIEFailure::OutOfMemory);
    } catch (const std::exception& e) {
        result.Reason = e.what();
    } catch (...) {
        result.Reason = "unexpected error";
    }
}

// Every file allocates and frees pictures of several megabytes. glibc hands blocks that large back
// to the kernel at once, and the next file faults the same pages in anew: a tenth of a run's time on
// phone photos. Such blocks stay in the heap instead.
void KeepLargeBlocksInHeap()
{
#ifdef __GLIBC__
    static const bool once = [] {
        mallopt(M_MMAP_THRESHOLD, 32 << 20); // glibc's largest on 64 bits
        mallopt(M_TRIM_THRESHOLD, 256 << 20);
        return true;
    }();
    (void)once;
#endif
}

bool SameFile(const std::string& a, const std::string& b)
{
    std::error_code ec;
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

// A file encoded to a size target.
struct TSizedFile {
    std::vector<uint8_t> Bytes;
    int Value = 0; // of the quality key
    bool Fits = false;
};

// The highest quality whose file holds at most maxBytes, by bisection on the quality key over the
// pixels as they are (7 encodes for 0..100); when none fits, the lowest. Each file is made whole in
// memory, metadata included, so that its size is the size written. False when the writer failed
// (io says why).
bool EncodeWithin(const TIEOutputFormat& output, TFormatValues values, TColorMode mode, int64_t maxBytes, TImageIO& io,
    TImageProc& proc, TSizedFile& out)
{
    const TFormatKey& key = *output.Key(output.Quality.Name);
    if (!output.Quality.Lossless.empty())
        values.Set(output.Quality.Lossless, 0);
    // Levels count up in quality whichever way the key runs.
    const auto valueAt = [&](int level) { return output.Quality.Descending ? key.Max - level : key.Min + level; };
    const auto encode = [&](int level, std::vector<uint8_t>& bytes) {
        values.Set(key.Name, valueAt(level));
        // The quality formats' Prepare sets the writer's parameters; the pixels it made gray once
        // stay as they are.
        output.Prepare(values, mode, proc, io.Params);
        TIEMemoryStream stream;
        io.SaveToStream(output.Writer, stream);
        if (io.AbortFlag)
            return false;
        bytes = stream.TakeBytes();
        return true;
    };
    // lo is the highest level known to fit (-1: none yet); every level above hi is known not to.
    int lo = -1, hi = key.Max - key.Min;
    std::vector<uint8_t> bytes, lowest;
    while (lo < hi) {
        const int mid = lo + (hi - lo + 1) / 2;
        if (!encode(mid, bytes))
            return false;
        if (int64_t(bytes.size()) <= maxBytes) {
            lo = mid;
            out.Bytes = std::move(bytes);
        } else {
            hi = mid - 1;
            if (mid == 0)
                lowest = std::move(bytes);
        }
    }
    // Nothing fit: the lowest level was the last one tried.
    out.Fits = lo >= 0;
    if (!out.Fits)
        out.Bytes = std::move(lowest);
    out.Value = valueAt(std::max(lo, 0));
    return true;
}

// Writes bytes as the whole of path; false with the system's error code.
bool WriteWhole(const std::string& path, const std::vector<uint8_t>& bytes, int& error)
{
    TIEFileStream stream;
    if (!stream.Open(path, TIEFileStream::Mode::Create)) {
        error = errno;
        return false;
    }
    const bool whole = stream.Write(bytes.data(), int64_t(bytes.size())) == int64_t(bytes.size());
    const bool flushed = stream.Flush();
    error = stream.WriteErrno();
    return whole && flushed;
}

// Copies from to the existing file to, byte for byte; false with a reason.
bool CopyBytes(const std::string& from, const std::string& to, std::string& error)
{
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = in < 0 ? -1 : open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    bool ok = in >= 0 && out >= 0;
    char buffer[1 << 16];
    while (ok) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = write(out, buffer + done, size_t(n - done));
            ok = w > 0;
            done += w;
        }
    }
    const int why = errno;
    if (out >= 0 && close(out) != 0)
        ok = false;
    if (in >= 0)
        close(in);
    if (!ok)
        error = "cannot copy the original: " + FileErrorText(why);
    return ok;
}

// Adds a reason to a result that may have one: both are said, the code is the later one's.
void AddReason(TFileResult& result, const std::string& reason, const char* code)
{
    result.Reason += (result.Reason.empty() ? "" : "; ") + reason;
    result.ReasonCode = code;
}

}  // namespace

std::string MakeUniqueName(const std::string& target)
{
    return MakeUniqueName(target, PathExists);
}

std::string MakeUniqueName(const std::string& target, const std::function<bool(const std::string&)>& taken)
{
    const std::string name = FileNameOf(target);
    const size_t dot = name.find_last_of('.');
    const size_t cut = dot == std::string::npos ? target.size() : target.size() - (name.size() - dot);
    const std::string stem = target.substr(0, cut);
    const std::string ext = dot == std::string::npos ? std::string() : target.substr(cut + 1);
    std::string candidate;
    for (int n = 1; n <= 99999; ++n) {
        candidate = stem + "~" + std::to_string(n) + (dot == std::string::npos ? "" : "." + ext);
        if (!taken(candidate))
            return candidate;
    }
    return candidate;
}

namespace {

const TIEOutputFormat& OutputOf(const TConversionJob& job)
{
    // The dialog and pixmill-batch offer only the table's entries.
    const TIEOutputFormat* format = IEOutputFormat(job.FormatIndex);
    if (!format)
        throw std::invalid_argument("no output format " + std::to_string(job.FormatIndex));
    return *format;
}

} // namespace

TConversionRun::TConversionRun(TConversionJob job, std::vector<std::string> worklist)
    : JobData(std::move(job))
    , Output(OutputOf(JobData))
    , Worklist(std::move(worklist))
    , InFlight(std::make_unique<TInFlight>())
{
    if (JobData.OutputFolder.empty() || JobData.OutputFolder.back() != '/')
        JobData.OutputFolder.push_back('/');
    TPendingFile::RemoveStale(JobData.OutputFolder);
    if (JobData.OverwriteAnswer) {
        OverwriteAsked = true;
        OverwriteAnswer = *JobData.OverwriteAnswer;
    }
    JobCount = JobData.Jobs > 0 ? JobData.Jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    KeepLargeBlocksInHeap();
}

TConversionRun::~TConversionRun()
{
    // Workers still converting give up; the in-flight list waits for them before anything goes.
    Cancel();
    InFlight.reset();
}

int TConversionRun::Count(TFileResult::Outcome o) const
{
    return Counts[static_cast<int>(o)];
}

void TConversionRun::AddResult(TFileResult result)
{
    ++Counts[static_cast<int>(result.Result)];
    if (!KeepResults)
        ResultList.clear();
    ResultList.push_back(std::move(result));
}

bool TConversionRun::Tick()
{
    if (Done)
        return false;
    const int size = static_cast<int>(Worklist.size());
    for (;;) {
        // Hand on entries while workers are free; decisions run ahead of delivery only so far.
        const auto mayDispatch
            = [&] { return !CancelRequested && NextDispatch < size && NextDispatch - NextDelivery < 4 * JobCount; };
        while (mayDispatch() && InFlight->Running() < JobCount)
            Dispatch(NextDispatch++);
        if (NextDelivery >= NextDispatch) {
            Current = size;
            Done = true;
            return false;
        }
        // A worker that frees up while an earlier file is still converted gets the next one at once.
        if (!InFlight->WaitFor(NextDelivery, mayDispatch() ? JobCount : 0))
            continue;
        const int index = NextDelivery++;
        std::optional<TFileResult> result = InFlight->Take(index);
        if (!result)
            continue; // abandoned by Cancel: nothing was written
        Current = index;
        AddResult(std::move(*result));
        if (OnPosition)
            OnPosition(index + 1);
        return true;
    }
}

void TConversionRun::Dispatch(int index)
{
    if (!Namer)
        Namer = std::make_unique<TRunNamer>(JobData, Worklist, EntryFolders);
    TFilePlan plan;
    std::optional<TFileResult> decided = Decide(index, plan);
    if (decided) {
        InFlight->AddDone(index, std::move(decided));
    } else if (JobCount == 1) {
        InFlight->AddDone(index, Convert(plan));
    } else {
        std::vector<std::string> paths = { plan.Source, plan.Target };
        InFlight->Start(index, std::move(paths), [this, plan = std::move(plan)] { return Convert(plan); });
    }
}

bool TConversionRun::Taken(const std::string& path)
{
    if (Namer->Templated() && Namer->UsedInRun(path))
        return true;
    InFlight->WaitUntilFree(path);
    return PathExists(path);
}

std::optional<TFileResult> TConversionRun::Decide(int index, TFilePlan& plan)
{
    const auto started = std::chrono::steady_clock::now();
    const std::string& entry = Worklist[static_cast<size_t>(index)];
    // A source that an earlier file is still writing is read as a one-core run would: once written.
    InFlight->WaitUntilFree(entry);
    if (OnFileStart)
        OnFileStart(index, FileNameOf(entry));

    TFileResult result;
    result.Source = entry;
    const std::string ext = IEExtractExtension(entry);
    if (!FileExists(entry)) {
        // A pipe or a device is never opened: a read could wait forever.
        struct stat st { };
        const bool exists = stat(entry.c_str(), &st) == 0;
        result.Reason = exists ? "not a regular file" : "file not found";
        result.ReasonCode = exists ? "not_regular_file" : "file_not_found";
        return result;
    }
    plan.Version = VersionOf(entry);
    // The file is opened once: detection, the header that sizes the decisions and the pixels all
    // come from this open.
    auto source = std::make_shared<TImageSource>();
    if (!source->Open(entry)) {
        const TIEStatus& status = source->Status();
        result.Reason = status.Reason;
        result.ReasonCode = IEFailureCode(status.Failure);
        if (status.Failure != TIEFailure::UnknownFormat)
            result.Result = TFileResult::Outcome::Failed;
        return result;
    }

    result.Result = TFileResult::Outcome::Failed;
    result.InputBytes = FileSize(entry);
    try {
        std::string target, nameError;
        if (!TImageIO::HasKnownExtension(entry)) {
            result.Result = TFileResult::Outcome::Skipped;
            result.Reason = "files named ." + ext.substr(1) + " are not read";
            result.ReasonCode = "name_not_read";
        } else if (DeclaresTooManyPixels(*source, JobData.MaxPixels, result.Reason)) {
            result.ReasonCode = IEFailureCode(TIEFailure::TooLarge);
        } else if (target = Namer->TargetFor(size_t(index), source.get(), result.DateFromFileTime, nameError);
                   target.empty()) {
            result.Reason = nameError;
            result.ReasonCode = "bad_name";
        } else if (JobData.SkipExisting && (InFlight->WaitUntilFree(target), NewerThan(target, entry))) {
            result.Result = TFileResult::Outcome::Skipped;
            result.Reason = "the new file exists and is newer than the original";
            result.ReasonCode = "exists_newer";
        } else {
            if (!JobData.DryRun) {
                // Folders below the run's own base are made as needed; a base that has vanished
                // fails the file instead of coming back.
                const bool besideSource = JobData.Destination == TDestinationRule::Beside
                    || JobData.Destination == TDestinationRule::Subfolder;
                const std::string base = besideSource ? fs::path(entry).parent_path().string() : JobData.OutputFolder;
                std::error_code ec;
                if (fs::is_directory(base.empty() ? "." : base, ec))
                    fs::create_directories(target.substr(0, target.find_last_of('/') + 1), ec);
            }
            // Two sources a template gives one name: the later ones get "~N" names, whatever
            // Overwrite says, so that no new file replaces another of the same run.
            std::string name = Namer->Templated() ? Namer->UnusedInRun(target) : target;
            if (JobData.DryRun) {
                // What would be written, without asking: an existing file is kept unless overwriting.
                if (!JobData.Overwrite && Taken(name))
                    name = MakeUniqueName(name, [this](const std::string& n) { return Taken(n); });
                Namer->Reserve(name);
                result.Target = name;
                result.Result = TFileResult::Outcome::Converted;
            } else {
                // The name is settled here, in worklist order, so that every run names files alike.
                plan.Source = entry;
                plan.Target = name;
                plan.Image = std::move(source);
                ResolveExistingTarget(plan.Target, plan.MayReplace);
                Namer->Reserve(plan.Target);
                plan.DateFromFileTime = result.DateFromFileTime;
                return std::nullopt;
            }
        }
    } catch (...) {
        RecordFailure(result);
    }
    result.Milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    return result;
}

std::optional<TFileResult> TConversionRun::Convert(const TFilePlan& plan) const
{
    const auto started = std::chrono::steady_clock::now();
    const std::string& source = plan.Source;
    TFileResult result;
    result.Source = source;
    result.Result = TFileResult::Outcome::Failed;
    result.DateFromFileTime = plan.DateFromFileTime;
    // What the pixels must match when read: a file rewritten meanwhile is read as it is now.
    const TSourceVersion version = VersionOf(source);
    result.InputBytes = FileSize(source);
    try {
        TIEBitmap bitmap;
        TImageIO io(&bitmap);
        TImageProc proc(&bitmap);
        // Nothing in a run can undo: an undo copy would be a full extra write per operation.
        proc.AutoUndo = false;
        // Readers and writers look at their abort flag as they go; Cancel raises it from here.
        io.OnProgress = [this, &io](int) {
            if (CancelRequested)
                io.AbortFlag = true;
        };
        if (CancelRequested)
            return std::nullopt;
        {
            // An image the resize shrinks by 2 or more is decoded at a reduced scale where the format can.
            TShowOptions show;
            show.Upright = JobData.AutoOrient;
            show.TargetFor = [this](TPixelSize shown) { return ResizedSize(JobData, shown); };
            TShownImage shown;
            io.Params.CmykToSrgb = JobData.ToSrgb;
            const bool loaded = LoadAsShown(*plan.Image, io, show, shown);
            if (CancelRequested)
                return std::nullopt;
            if (!SameVersion(VersionOf(source), version)) {
                // Pixels from two versions of a file, or from a cut one, make no picture of either.
                result.Reason = "the file changed while it was read";
                result.ReasonCode = IEFailureCode(TIEFailure::Changed);
            } else if (!loaded) {
                // A file that did not read is not written: a partial image must not replace anything.
                result.Reason = io.Status.Reason;
                result.ReasonCode = IEFailureCode(io.Status.Failure);
            } else {
                // The size of the image, not of what a reduced decode made of it.
                result.Width = int32_t(shown.Size.Width);
                result.Height = int32_t(shown.Size.Height);
                if (JobData.ToSrgb) {
                    // Before any resampling, which would blend values of another colour space.
                    std::string why = io.Params.CmykToSrgbProblem;
                    const std::string rgb = ConvertToSrgb(bitmap, io.Params.IccProfile);
                    if (why.empty())
                        why = rgb;
                    if (!why.empty()) {
                        result.Reason = "colours not converted to sRGB: " + why;
                        result.ReasonCode = "colour_not_converted";
                    }
                }
                io.Params.BitsPerSample = 8;
                io.Params.SamplesPerPixel = 3;
                if (JobData.Resample)
                    Resize(io, proc, shown.Reduced ? shown.Target : std::nullopt);

                const std::string& target = plan.Target;
                if (JobData.FlattenTransparency && !Output.KeepsTransparency(JobData.ColorMode))
                    FlattenAlpha(bitmap, ColorToRgb(JobData.ThumbnailBackground));
                Output.Prepare(JobData.Formats.For(Output), JobData.ColorMode, proc, io.Params);
                DropStaleProfile(io.Params);
                ApplyMetadataPolicy(io.Params, JobData.Metadata);
                // One file at a time leaves the other cores to the encoder.
                io.Params.EncoderMayThread = JobCount == 1 || Worklist.size() == 1;

                TPendingFile pending;
                std::string error;
                TSizedFile sized;
                bool dropped = false;
                if (const std::string why = SizeTargetProblem(JobData); !why.empty()) {
                    result.Reason = why;
                    result.ReasonCode = "size_target_unsupported";
                } else if (!pending.Create(target, error)) {
                    result.Reason = error;
                    result.ReasonCode = IEFailureCode(TIEFailure::WriteFailed);
                } else {
                    if (JobData.MaxBytes <= 0) {
                        io.SaveToFile(Output.Writer, pending.Path());
                    } else if (EncodeWithin(Output, JobData.Formats.For(Output), JobData.ColorMode, JobData.MaxBytes,
                                   io, proc, sized)
                        && !CancelRequested) {
                        int why = 0;
                        io.AbortFlag = !WriteWhole(pending.Path(), sized.Bytes, why);
                        io.WriteErrno = why;
                        result.Quality = Output.Section + "." + Output.Quality.Name + "=" + std::to_string(sized.Value);
                        if (!sized.Fits)
                            AddReason(result,
                                "does not fit in " + std::to_string(JobData.MaxBytes)
                                    + " bytes even at the lowest quality (" + std::to_string(sized.Bytes.size())
                                    + " bytes)",
                                "size_target_missed");
                    }
                    if (CancelRequested)
                        return std::nullopt; // the pending file goes unnamed
                    const int64_t made = io.AbortFlag ? 0 : FileSize(pending.Path());
                    if (JobData.NotLarger && made > result.InputBytes) {
                        if (plan.Image->FileType() == Output.Writer) {
                            // One format: the original holds the picture in fewer bytes.
                            pending.Discard();
                            if (!pending.Create(target, error) || !CopyBytes(source, pending.Path(), error)) {
                                io.AbortFlag = true;
                                io.Status.Set(TIEFailure::WriteFailed, error);
                            } else if (!SameVersion(VersionOf(source), version)) {
                                io.AbortFlag = true;
                                io.Status.Set(TIEFailure::Changed, "the file changed while it was read");
                            }
                            result.Quality.clear();
                            AddReason(result, "the new file was larger: the original was copied", "original_copied");
                        } else if (JobData.LargerAction == TLargerAction::Drop) {
                            dropped = true;
                            AddReason(result,
                                "the new file would be larger than the original (" + std::to_string(made) + " > "
                                    + std::to_string(result.InputBytes) + " bytes): not written",
                                "larger_dropped");
                        } else {
                            AddReason(result,
                                "larger than the original (" + std::to_string(made) + " > "
                                    + std::to_string(result.InputBytes) + " bytes)",
                                "larger_kept");
                        }
                    }
                    if (dropped) {
                        result.Result = TFileResult::Outcome::Skipped;
                    } else if (io.AbortFlag) {
                        // The disk's refusal says more than what the writer made of it.
                        result.Reason = "cannot write the new file";
                        if (io.WriteErrno)
                            result.Reason += ": " + FileErrorText(io.WriteErrno);
                        else if (!io.Status.Ok())
                            result.Reason += ": " + io.Status.Reason;
                        result.ReasonCode = IEFailureCode(TIEFailure::WriteFailed);
                    } else if (!pending.Commit(plan.MayReplace, error)) {
                        result.Reason = error;
                        result.ReasonCode = IEFailureCode(TIEFailure::WriteFailed);
                    } else {
                        result.Target = target;
                        result.Result = TFileResult::Outcome::Converted;
                        result.OutputBytes = FileSize(target);
                        if (JobData.KeepTimes) {
                            // The time of the original the run read, as cp --preserve=timestamps gives it.
                            const timespec times[2] = { { 0, UTIME_OMIT }, plan.Version.Modified };
                            utimensat(AT_FDCWD, target.c_str(), times, 0);
                        }
                    }
                }
            }
        }
    } catch (...) {
        RecordFailure(result);
    }
    if (JobData.DeleteOriginals && !JobData.DryRun && result.Result == TFileResult::Outcome::Converted &&
        !SameFile(result.Target, source)) {
        // What another program wrote to the original since the run looked at it may not be in the new
        // file: keep it.
        const bool changed = !SameVersion(VersionOf(source), plan.Version);
        if (!changed && JobData.DeleteMode == TDeleteMode::Trash) {
            result.SourceTrashed = MoveToTrash(source);
            result.SourceDeleted = result.SourceTrashed;
        }
        if (!changed && !result.SourceDeleted) {
            // No trash on that file system (or none we may write to): delete as asked.
            std::error_code ec;
            result.SourceDeleted = fs::remove(source, ec);
        }
        if (changed) {
            result.Reason = "converted, but the original changed after it was read and was kept";
            result.ReasonCode = "original_changed";
        } else if (!result.SourceDeleted) {
            result.Reason = "converted, but the original could not be deleted";
            result.ReasonCode = "original_kept";
        }
    }
    result.Milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    return result;
}

void TConversionRun::Resize(TImageIO& io, TImageProc& proc, const std::optional<TPixelSize>& reducedTo) const
{
    TIEBitmap& bmp = *proc.AttachedBitmap();
    const int w = JobData.WidthOrPercent, h = JobData.Height;
    if (JobData.ResizeMode != TResizeMode::Classic) {
        ResizeByMode(JobData, proc, reducedTo);
        return;
    }
    if (reducedTo) {
        // Decoded at a reduced scale: one step to the size the whole image would have been given,
        // none when the scale landed on it.
        if (bmp.Width() != reducedTo->Width || bmp.Height() != reducedTo->Height)
            ResampleOrFail(proc, reducedTo->Width, reducedTo->Height);
        if (!JobData.Thumbnail || JobData.SizeByPercent)
            return;
    } else if (JobData.SizeByPercent) {
        ResampleOrFail(proc, int64_t(io.Params.Width) * w / 100, -1);
        return;
    }
    if (JobData.Thumbnail) {
        // The canvas needs both sides (the Convert dialog refuses only an exact "0", so "00" gets here).
        if (w <= 0 || h <= 0)
            throw std::runtime_error("a thumbnail needs a width and a height");
        const int64_t fitW = w - JobData.FrameInset(), fitH = h - JobData.FrameInset();
        if (fitW <= 0 || fitH <= 0)
            throw std::runtime_error("the frame is too wide for a thumbnail of that size");
        if (!reducedTo) {
            ResampleOrFail(proc, fitW, -1);
            if (bmp.Height() > fitH)
                ResampleOrFail(proc, -1, fitH);
        }
        proc.Background = JobData.ThumbnailBackground;
        const int64_t canvasW = JobData.Frame ? int64_t(w) + 1 : w;
        const int64_t canvasH = JobData.Frame ? int64_t(h) + 1 : h;
        if (canvasW > INT32_MAX || canvasH > INT32_MAX)
            throw std::runtime_error("the thumbnail is too large");
        proc.ImageResize(static_cast<int>(canvasW), static_cast<int>(canvasH), AlignCenter, AlignCenter);
        // A canvas the buffer refused would leave the frame lines outside the picture.
        if (bmp.Width() != canvasW || bmp.Height() != canvasH)
            throw std::runtime_error("cannot make a thumbnail of that size");
        if (JobData.Frame) {
            const double c = JobData.FrameColor;
            const int n = std::max(1, JobData.FrameWidth) - 1;
            bmp.FillRect(0, 0, w, n, c);
            bmp.FillRect(w - n, 0, w, h, c);
            bmp.FillRect(0, h - n, w, h, c);
            bmp.FillRect(0, 0, n, h, c);
        }
        return;
    }
    if (w > 0 && h == -1) {
        if (bmp.Width() >= w)
            ResampleOrFail(proc, w, -1);
    } else if (h > 0 && w == -1) {
        if (bmp.Height() >= h)
            ResampleOrFail(proc, -1, h);
    } else {
        ResampleOrFail(proc, w, h);
    }
}

void TConversionRun::ResolveExistingTarget(std::string& target, bool& mayReplace)
{
    mayReplace = false;
    if (JobData.Overwrite) {
        mayReplace = true;
        // Still in order: an earlier file writing the same name finishes first.
        InFlight->WaitUntilFree(target);
        return;
    }
    if (!Taken(target))
        return;
    if (!OverwriteAsked) {
        OverwriteAnswer = AskOverwrite ? AskOverwrite(FileNameOf(target)) : false;
        OverwriteAsked = true;
    }
    if (OverwriteAnswer) {
        mayReplace = true;
        return;
    }
    target = MakeUniqueName(target, [this](const std::string& name) { return Taken(name); });
}

void TConversionRun::DropStaleProfile(TIOParamsVals& params) const
{
    // Pixels turned gray, or reduced to a palette, are no longer what the profile describes; a gray
    // profile still describes gray pixels.
    const TColorMode mode = JobData.ColorMode;
    if (mode >= TColorMode::BlackWhite && mode <= TColorMode::Gray &&
        !(mode == TColorMode::Gray && IccProfileFits(params.IccProfile, TIccPixels::Gray))) {
        // Formats that store gray pixels as RGB keep an RGB profile, which still describes them.
        if (mode == TColorMode::Gray && Output.GrayAsRgb && IccProfileFits(params.IccProfile, TIccPixels::Rgb))
            return;
        params.IccProfile.clear();
    }
}

}  // namespace pixmill
