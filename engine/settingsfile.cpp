#include "engine/settingsfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/programfolder.h"

namespace pixmill {

namespace {

// ---- text of the file ----

struct TIniLine {
    std::string Text;  // without its line end
    std::string Eol;   // "\n", "\r\n" or "" for a last line without one
};

enum class TLineKind { Other, Section, Key };

struct TLineInfo {
    TLineKind Kind = TLineKind::Other;
    std::string_view Name;   // section or key name, trimmed
    std::string_view Value;  // key lines only, trimmed
};

constexpr std::string_view Utf8Bom = "\xEF\xBB\xBF";

std::string_view Trim(std::string_view s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        --e;
    return s.substr(b, e - b);
}

char AsciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i]))
            return false;
    return true;
}

std::vector<TIniLine> SplitLines(const std::string& text)
{
    std::vector<TIniLine> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        TIniLine line;
        if (nl == std::string::npos) {
            line.Text = text.substr(pos);
            pos = text.size();
        } else {
            line.Text = text.substr(pos, nl - pos);
            line.Eol = "\n";
            pos = nl + 1;
        }
        if (!line.Eol.empty() && !line.Text.empty() && line.Text.back() == '\r') {
            line.Text.pop_back();
            line.Eol = "\r\n";
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

TLineInfo Classify(const TIniLine& line, bool first)
{
    std::string_view s = line.Text;
    if (first && s.substr(0, Utf8Bom.size()) == Utf8Bom)  // editors put one in front of UTF-8 files
        s.remove_prefix(Utf8Bom.size());
    // A stray CR inside a line (a file with bare CR ends) would otherwise end up in a value.
    if (!s.empty() && s.back() == '\r')
        s.remove_suffix(1);
    s = Trim(s);
    TLineInfo info;
    if (s.empty() || s.front() == ';' || s.front() == '#')
        return info;
    if (s.front() == '[') {
        size_t close = s.rfind(']');
        if (close != std::string_view::npos) {
            info.Kind = TLineKind::Section;
            info.Name = Trim(s.substr(1, close - 1));
        }
        return info;
    }
    size_t eq = s.find('=');
    if (eq == std::string_view::npos)
        return info;
    std::string_view name = Trim(s.substr(0, eq));
    if (name.empty())
        return info;
    info.Kind = TLineKind::Key;
    info.Name = name;
    info.Value = Trim(s.substr(eq + 1));
    return info;
}

// Index of the line holding the key's first occurrence, or -1.
int64_t FindKey(const std::vector<TIniLine>& lines, std::string_view section, std::string_view key)
{
    bool inSection = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        TLineInfo info = Classify(lines[i], i == 0);
        if (info.Kind == TLineKind::Section)
            inSection = SameName(info.Name, section);
        else if (inSection && info.Kind == TLineKind::Key && SameName(info.Name, key))
            return int64_t(i);
    }
    return -1;
}

std::string CutValue(std::string_view value)
{
    // Count characters, not bytes: a UTF-8 continuation byte (10xxxxxx) does not start one.
    size_t chars = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        if ((static_cast<unsigned char>(value[i]) & 0xC0) != 0x80) {
            if (chars == TSettingsFile::MaxValueLength)
                return std::string(value.substr(0, i));
            ++chars;
        }
    }
    return std::string(value);
}

std::optional<int32_t> ParseInteger(std::string_view s)
{
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        uint64_t v = 0;
        for (char c : s.substr(2)) {
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return std::nullopt;
            v = v * 16 + uint64_t(digit);
            if (v > 0xFFFFFFFFu)
                return std::nullopt;
        }
        // Eight hex digits fill the 32 bits: 0xFFFFFFFF is -1, as colour and flag fields expect.
        return static_cast<int32_t>(static_cast<uint32_t>(v));
    }
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    if (i == s.size())
        return std::nullopt;
    int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9')
            return std::nullopt;
        v = v * 10 + (s[i] - '0');
        if (v > int64_t(INT32_MAX) + 1)
            return std::nullopt;
    }
    if (negative)
        v = -v;
    if (v < INT32_MIN || v > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(v);
}

// ---- the file itself ----

class TFd {
public:
    explicit TFd(int fd = -1) : Fd(fd) {}
    ~TFd() { Close(); }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return Fd; }
    bool Close()
    {
        int fd = Fd;
        Fd = -1;
        return fd < 0 || close(fd) == 0;
    }

private:
    int Fd;
};

enum class TLoadResult { Loaded, Missing, Failed };

// Reads the whole file; a file that is not there is Missing, anything unreadable is Failed.
TLoadResult LoadText(const std::string& path, std::string& text, struct stat* status = nullptr)
{
    text.clear();
    TFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0)
        return (errno == ENOENT || errno == ENOTDIR) ? TLoadResult::Missing : TLoadResult::Failed;
    struct stat st{};
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > TSettingsFile::MaxFileBytes)
        return TLoadResult::Failed;
    if (status)
        *status = st;
    char buffer[16384];
    for (;;) {
        ssize_t n = read(fd.Get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return TLoadResult::Failed;
        }
        if (n == 0)
            break;
        if (int64_t(text.size()) + n > TSettingsFile::MaxFileBytes)  // it grew while we read
            return TLoadResult::Failed;
        text.append(buffer, size_t(n));
    }
    return TLoadResult::Loaded;
}

std::vector<TIniLine> LoadLinesForReading(const std::string& path)
{
    std::string text;
    if (LoadText(path, text) != TLoadResult::Loaded)
        return {};
    return SplitLines(text);
}

bool MakeFolders(const std::string& folder)
{
    if (folder.empty())
        return true;
    struct stat st{};
    if (stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    size_t slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolders(folder.substr(0, slash)))
        return false;
    // Only the user's own configuration folder is ever created, so keep it private.
    return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// The temporary file next to the target; removed unless it was renamed into place.
class TTempFile {
public:
    explicit TTempFile(const std::string& target)
    {
        static std::atomic<unsigned> counter{0};
        size_t slash = target.find_last_of('/');
        std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
        std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        auto tick = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = folder + "." + base + ".tmp-" + std::to_string(getpid()) + "-" +
                               std::to_string(counter.fetch_add(1)) + "-" + std::to_string(tick % 1000000);
            // O_EXCL with 0666 lets the umask decide the mode of a new file, as for any other file.
            int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                Fd = std::make_unique<TFd>(fd);
                Name = name;
                return;
            }
            if (errno != EEXIST)
                return;
        }
    }
    ~TTempFile()
    {
        Fd.reset();
        if (!Name.empty())
            unlink(Name.c_str());
    }
    TTempFile(const TTempFile&) = delete;
    TTempFile& operator=(const TTempFile&) = delete;

    bool Open() const { return Fd != nullptr; }
    int Get() const { return Fd->Get(); }
    bool Close() { return Fd->Close(); }
    bool RenameTo(const std::string& target)
    {
        if (rename(Name.c_str(), target.c_str()) != 0)
            return false;
        Name.clear();
        return true;
    }

private:
    std::unique_ptr<TFd> Fd;
    std::string Name;
};

// A settings.ini that is a link stays one: the file it points to gets the new content.
std::string ResolveTarget(const std::string& path)
{
    struct stat st{};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = realpath(path.c_str(), nullptr)) {
            std::string resolved(real);
            std::free(real);
            return resolved;
        }
    }
    return path;
}

// Replaces the file's content in one step: the new text goes to a temporary file in the same folder,
// is flushed to the disk and then renamed over the old file, so that a failure at any point leaves
// the old file as it was and never a half-written one.
void ReplaceFile(const std::string& path, const std::string& target, const std::string& text,
                 const struct stat* oldStatus)
{
    size_t slash = target.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolders(target.substr(0, slash)))
        throw ESettingsWriteError(path);
    TTempFile temp(target);
    if (!temp.Open())
        throw ESettingsWriteError(path);
    if (oldStatus)
        fchmod(temp.Get(), oldStatus->st_mode & 07777);  // best effort: the content matters more
    if (!WriteAll(temp.Get(), text) || fsync(temp.Get()) != 0 || !temp.Close() || !temp.RenameTo(target))
        throw ESettingsWriteError(path);
    // Make the rename itself durable; the new content is in place either way.
    std::string folder = slash == std::string::npos ? std::string(".") : target.substr(0, slash == 0 ? 1 : slash);
    TFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() >= 0)
        fsync(dir.Get());
}

std::string JoinLines(const std::vector<TIniLine>& lines)
{
    std::string text;
    for (const TIniLine& line : lines) {
        text += line.Text;
        text += line.Eol;
    }
    return text;
}

bool HasLineBreakOrNul(std::string_view s)
{
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Names that could not be read back as written are refused: they would corrupt the file.
bool ValidSection(std::string_view section)
{
    return !section.empty() && !HasLineBreakOrNul(section) && section.find(']') == std::string_view::npos;
}

bool ValidKey(std::string_view key)
{
    return !key.empty() && !HasLineBreakOrNul(key) && key.find('=') == std::string_view::npos &&
           key.front() != '[' && key.front() != ';' && key.front() != '#';
}

}  // namespace

TSettingsFile::TSettingsFile() : Path(SettingsFilePath()) {}

TSettingsFile::TSettingsFile(std::string path) : Path(std::move(path)) {}

bool TSettingsFile::Override(const std::string& section, const std::string& key, const std::string& value)
{
    const std::string_view sectionName = Trim(section), keyName = Trim(key);
    if (!ValidSection(sectionName) || !ValidKey(keyName) || HasLineBreakOrNul(value))
        return false;
    EndOverride(section, key);
    Overrides.push_back({ std::string(sectionName), std::string(keyName), std::string(Trim(value)) });
    return true;
}

const std::string* TSettingsFile::OverrideOf(const std::string& section, const std::string& key) const
{
    const std::string_view sectionName = Trim(section), keyName = Trim(key);
    for (const TOverride& o : Overrides)
        if (SameName(o.Section, sectionName) && SameName(o.Key, keyName))
            return &o.Value;
    return nullptr;
}

void TSettingsFile::EndOverride(const std::string& section, const std::string& key)
{
    const std::string_view sectionName = Trim(section), keyName = Trim(key);
    std::erase_if(Overrides,
        [&](const TOverride& o) { return SameName(o.Section, sectionName) && SameName(o.Key, keyName); });
}

bool TSettingsFile::ValueExists(const std::string& section, const std::string& key) const
{
    if (OverrideOf(section, key))
        return true;
    return FindKey(LoadLinesForReading(Path), Trim(section), Trim(key)) >= 0;
}

std::string TSettingsFile::ReadString(const std::string& section, const std::string& key,
                                      const std::string& defaultValue) const
{
    if (const std::string* value = OverrideOf(section, key))
        return CutValue(*value);
    std::vector<TIniLine> lines = LoadLinesForReading(Path);
    int64_t at = FindKey(lines, Trim(section), Trim(key));
    if (at < 0)
        return defaultValue;
    return CutValue(Classify(lines[size_t(at)], at == 0).Value);
}

int32_t TSettingsFile::ReadInteger(const std::string& section, const std::string& key, int32_t defaultValue) const
{
    if (const std::string* value = OverrideOf(section, key))
        return ParseInteger(CutValue(*value)).value_or(defaultValue);
    std::vector<TIniLine> lines = LoadLinesForReading(Path);
    int64_t at = FindKey(lines, Trim(section), Trim(key));
    if (at < 0)
        return defaultValue;
    return ParseInteger(CutValue(Classify(lines[size_t(at)], at == 0).Value)).value_or(defaultValue);
}

void TSettingsFile::WriteString(const std::string& section, const std::string& key, const std::string& value)
{
    std::string_view sectionName = Trim(section);
    std::string_view keyName = Trim(key);
    if (!ValidSection(sectionName) || !ValidKey(keyName) || HasLineBreakOrNul(value))
        throw ESettingsWriteError(Path);

    std::string target = ResolveTarget(Path);
    std::string text;
    struct stat oldStatus{};
    TLoadResult loaded = LoadText(target, text, &oldStatus);
    if (loaded == TLoadResult::Failed)  // never replace a file we could not read in full
        throw ESettingsWriteError(Path);
    std::vector<TIniLine> lines = SplitLines(text);
    std::string eol = (!lines.empty() && !lines.front().Eol.empty()) ? lines.front().Eol : std::string("\n");
    std::string keyLine = std::string(keyName) + "=" + value;

    int64_t at = FindKey(lines, sectionName, keyName);
    if (at >= 0) {
        TIniLine& line = lines[size_t(at)];
        // Keep the spelling and spacing of the name already in the file.
        size_t eq = line.Text.find('=');
        size_t valueStart = line.Text.find_first_not_of(" \t", eq + 1);
        if (valueStart == std::string::npos)
            valueStart = line.Text.size();
        line.Text = line.Text.substr(0, valueStart) + value;
    } else {
        // Append to the first section of that name, after its last non-blank line, so that the blank
        // line separating it from the next section stays where it is.
        int64_t insertAt = -1;
        bool inSection = false;
        bool seen = false;
        for (size_t i = 0; i < lines.size(); ++i) {
            TLineInfo info = Classify(lines[i], i == 0);
            if (info.Kind == TLineKind::Section) {
                if (seen)
                    break;
                inSection = SameName(info.Name, sectionName);
                if (inSection) {
                    seen = true;
                    insertAt = int64_t(i) + 1;
                }
            } else if (inSection && !Trim(lines[i].Text).empty()) {
                insertAt = int64_t(i) + 1;
            }
        }
        if (!lines.empty() && lines.back().Eol.empty())  // the last line gets an end before we add any
            lines.back().Eol = eol;
        if (insertAt >= 0) {
            lines.insert(lines.begin() + insertAt, TIniLine{keyLine, eol});
        } else {
            if (!lines.empty() && !Trim(lines.back().Text).empty())
                lines.push_back(TIniLine{"", eol});
            lines.push_back(TIniLine{"[" + std::string(sectionName) + "]", eol});
            lines.push_back(TIniLine{keyLine, eol});
        }
    }
    ReplaceFile(Path, target, JoinLines(lines), loaded == TLoadResult::Loaded ? &oldStatus : nullptr);
    EndOverride(section, key);
}

void TSettingsFile::WriteInteger(const std::string& section, const std::string& key, int32_t value)
{
    WriteString(section, key, std::to_string(value));
}

void TSettingsFile::DeleteKey(const std::string& section, const std::string& key)
{
    EndOverride(section, key);
    std::string_view sectionName = Trim(section);
    std::string_view keyName = Trim(key);
    std::string target = ResolveTarget(Path);
    std::string text;
    struct stat oldStatus{};
    TLoadResult loaded = LoadText(target, text, &oldStatus);
    if (loaded == TLoadResult::Missing)
        return;
    if (loaded == TLoadResult::Failed)
        throw ESettingsWriteError(Path);
    std::vector<TIniLine> lines = SplitLines(text);
    size_t before = lines.size();
    // Every occurrence goes: a later duplicate would otherwise become visible in its place.
    for (int64_t at; (at = FindKey(lines, sectionName, keyName)) >= 0;)
        lines.erase(lines.begin() + at);
    if (lines.size() == before)
        return;
    ReplaceFile(Path, target, JoinLines(lines), &oldStatus);
}

}  // namespace pixmill
