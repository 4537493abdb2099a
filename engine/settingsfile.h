#pragma once
// settings.ini: the job settings shared by the program, the options library and pixmill-batch.
//
// Plain INI text in UTF-8: "[Section]" headers, "key=value" lines. Section and key names are
// matched without regard to ASCII case; blanks around names, around "=" and at the ends of a value
// are ignored, and CRLF line ends are read as well as LF. Lines starting with ";" or "#" are
// comments. A line that has no "=" and is not a header is kept but never matches a key.
//
// Access is key by key: every call opens the file, handles one key and closes it again, so a write
// takes effect at once. A write keeps every other line of the file byte for byte and creates the
// file, its folder, the section and the key as needed.
//
// Duplicates: the first occurrence wins. A key is looked up in every section of that name in file
// order, and the first line with that key gives the value; a write updates that line (or appends
// the key to the first section of that name); DeleteKey removes every occurrence, so that the key
// is really gone afterwards.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pixmill {

// A write that could not be done. The message is "Unable to write to " + the file's path, the text
// the user sees.
class ESettingsWriteError : public std::runtime_error {
public:
    explicit ESettingsWriteError(const std::string& path) : std::runtime_error("Unable to write to " + path) {}
};

class TSettingsFile {
public:
    // The file at SettingsFilePath().
    TSettingsFile();
    explicit TSettingsFile(std::string path);

    const std::string& FileName() const { return Path; }

    // A value is read up to this many characters (UTF-8 sequences are never split).
    static constexpr size_t MaxValueLength = 2047;
    // A file larger than this is not ours: it reads as empty and is never rewritten.
    static constexpr int64_t MaxFileBytes = int64_t(16) << 20;

    bool ValueExists(const std::string& section, const std::string& key) const;
    std::string ReadString(const std::string& section, const std::string& key, const std::string& defaultValue) const;
    // Decimal, or hexadecimal after "0x"/"0X", in 32 bits; any other text gives the default.
    int32_t ReadInteger(const std::string& section, const std::string& key, int32_t defaultValue) const;

    // Each throws ESettingsWriteError when the file cannot be written; the file is then unchanged.
    // A value must be one line: CR, LF or NUL in it would break the file and is refused the same way.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, int32_t value);
    // Removing a key that is not there changes nothing and does not create the file.
    void DeleteKey(const std::string& section, const std::string& key);

    // Gives a key a value for this object alone (pixmill-batch --set): reads see it in place of
    // the file's, which is never touched, so a killed process leaves nothing behind. The last
    // override of a key wins; a write or DeleteKey of the key ends its override. False, changing
    // nothing, for a name or value that no line of the file could hold.
    bool Override(const std::string& section, const std::string& key, const std::string& value);

private:
    struct TOverride {
        std::string Section, Key, Value;
    };
    // The value overriding the key, or nullptr.
    const std::string* OverrideOf(const std::string& section, const std::string& key) const;
    void EndOverride(const std::string& section, const std::string& key);

    std::string Path;
    std::vector<TOverride> Overrides;
};

}  // namespace pixmill
