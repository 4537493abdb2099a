// settings.ini access: reading rules, writes that keep the rest of the file, failed writes, and
// where the file lives.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/programfolder.h"
#include "engine/settingsfile.h"
#include "support/testsupport.h"

namespace pixmill {
namespace {

using test::TempDir;

// Writes the bytes exactly as given, replacing any earlier content, so each case starts from its
// own file text.
void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Returns the file's raw bytes; a file that cannot be opened gives an empty string.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sorted so that the comparison does not depend on directory order; the write tests use it to see
// that no other file was left beside settings.ini.
std::vector<std::string> FolderEntries(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- reading ----

struct ReadCase {
    // One read case: the file text written before the lookup, the section and key asked for, and
    // whether the key must be found.
    const char* Name;
    const char* Content;
    const char* Section;
    const char* Key;
    bool Exists;
    const char* Value;  // expected ReadString with default "<default>"
};

// Lookups match names without regard to case or surrounding blanks and take the first match. A
// section without the key does not end the search: in "duplicate section: later one is searched"
// the first [A] has no k, so k comes from the later [a]. In "header without ] is no header" the
// line "[B" is neither a header nor a key, so k still belongs to [A].
const ReadCase ReadCases[] = {
    {"plain", "[GIF]\nVersion=87\n", "GIF", "Version", true, "87"},
    {"names ignore case", "[gif]\nVERSION=87\n", "Gif", "version", true, "87"},
    {"blanks around names and =", "  [ JPEG ]  \n\t Compress  =  40 \t\n", "JPEG", "Compress", true, "40"},
    {"blanks in the caller's names", "[JPEG]\nCompress=40\n", " JPEG ", " Compress", true, "40"},
    {"CRLF line ends", "[PNG]\r\nCompression=7\r\nInterlaced=1\r\n", "PNG", "Compression", true, "7"},
    {"last line without line end", "[PNG]\nCompression=7", "PNG", "Compression", true, "7"},
    {"UTF-8 byte order mark", "\xEF\xBB\xBF[BMP]\nFormat=O\n", "BMP", "Format", true, "O"},
    {"empty value exists", "[A]\nk=\n", "A", "k", true, ""},
    {"= inside the value", "[A]\nk=a=b\n", "A", "k", true, "a=b"},
    {"UTF-8 value", "[OutPutFolder]\nFolder1=/home/j\xC3\xBCrgen/Bilder/\n", "OutPutFolder", "Folder1", true,
     "/home/j\xC3\xBCrgen/Bilder/"},
    {"line without = is skipped", "[A]\njunk line\nk=v\n", "A", "k", true, "v"},
    {"line without = is not a key", "[A]\njunk line\n", "A", "junk line", false, "<default>"},
    {"key of another section", "[A]\nk=1\n[B]\nx=2\n", "B", "k", false, "<default>"},
    {"key before any section", "k=1\n[A]\nx=2\n", "A", "k", false, "<default>"},
    {"section name is not a prefix match", "[GIFX]\nVersion=87\n", "GIF", "Version", false, "<default>"},
    {"key name is not a prefix match", "[A]\nkey2=1\n", "A", "key", false, "<default>"},
    {"semicolon comment", "[A]\n;k=commented\nk=real\n", "A", "k", true, "real"},
    {"hash comment only", "[A]\n# k=commented\n", "A", "k", false, "<default>"},
    {"header without ] is no header", "[A]\n[B\nk=1\n", "A", "k", true, "1"},
    {"duplicate key: first wins", "[A]\nk=first\nk=second\n", "A", "k", true, "first"},
    {"duplicate section: first wins", "[A]\nk=1\n[A]\nk=2\n", "A", "k", true, "1"},
    {"duplicate section: later one is searched", "[A]\nx=1\n[B]\nk=b\n[a]\nk=second\n", "A", "k", true, "second"},
    {"empty file", "", "A", "k", false, "<default>"},
};

TEST(SettingsFileRead, Cases)
{
    TempDir dir;
    std::string path = dir.File("settings.ini");
    // One object serves every case while the file is rewritten under it, so the cases only pass if
    // each read goes to the file as it is now, not to a copy taken at construction.
    TSettingsFile ini(path);
    for (const ReadCase& c : ReadCases) {
        SCOPED_TRACE(c.Name);
        WriteText(path, c.Content);
        EXPECT_EQ(ini.ValueExists(c.Section, c.Key), c.Exists);
        EXPECT_EQ(ini.ReadString(c.Section, c.Key, "<default>"), c.Value);
    }
}

TEST(SettingsFileRead, MissingFileHasNoKeys)
{
    TempDir dir;
    TSettingsFile ini(dir.File("settings.ini"));
    EXPECT_FALSE(ini.ValueExists("Convert", "Format"));
    EXPECT_EQ(ini.ReadString("Convert", "Format", "x"), "x");
    EXPECT_EQ(ini.ReadInteger("Convert", "Format", 7), 7);
    // Also when a part of the path is a regular file, or the path is a folder.
    WriteText(dir.File("plain"), "x");
    // The path runs through a regular file, so the file can never exist.
    EXPECT_EQ(TSettingsFile(dir.File("plain") + "/settings.ini").ReadInteger("A", "k", 3), 3);
    // The path names a folder, which reads as if no file were there.
    EXPECT_EQ(TSettingsFile(dir.Path().string()).ReadInteger("A", "k", 4), 4);
}

// Decimal values may carry a sign, hex values need 0x or 0X and no sign; blanks around the value
// are trimmed, and anything else, including trailing text or a value beyond 32 bits, gives the
// default.
TEST(SettingsFileRead, Integers)
{
    struct {
        const char* Text;
        int32_t Expected;  // default is 99
    } cases[] = {
        {"42", 42},
        {"-7", -7},
        {"+5", 5},
        {"007", 7},
        {" 13 ", 13},  // blanks around the value never count
        {"0x1F", 31},
        {"0XfF", 255},
        {"0x00FFFFFF", 0x00FFFFFF},  // white as a colour value
        {"0xFFFFFFFF", -1},          // eight hex digits fill the 32 bits
        {"0x100000000", 99},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", 99},
        {"99999999999999999999", 99},
        {"", 99},
        {"abc", 99},
        {"12abc", 99},
        {"1.5", 99},
        {"1 2", 99},
        {"-", 99},
        {"0x", 99},
        {"0x1G", 99},
        {"-0x10", 99},
    };
    TempDir dir;
    std::string path = dir.File("settings.ini");
    TSettingsFile ini(path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        WriteText(path, std::string("[A]\nk=") + c.Text + "\n");
        EXPECT_EQ(ini.ReadInteger("A", "k", 99), c.Expected);
    }
}

TEST(SettingsFileRead, ValuesAreCutAt2047Characters)
{
    TempDir dir;
    std::string path = dir.File("settings.ini");
    TSettingsFile ini(path);

    // "long" is cut from 3000 to 2047 characters; "exact" shows that a value of exactly 2047 loses
    // nothing.
    WriteText(path, "[A]\nlong=" + std::string(3000, 'a') + "\nexact=" + std::string(2047, 'b') + "\n");
    EXPECT_EQ(ini.ReadString("A", "long", ""), std::string(2047, 'a'));
    EXPECT_EQ(ini.ReadString("A", "exact", ""), std::string(2047, 'b'));

    // Characters, not bytes: a two-byte character is never split.
    std::string ue = "\xC3\xBC";
    std::string many, cut;
    // 3000 two-byte characters make 6000 bytes; the expected result is the first 2047 characters,
    // 4094 bytes.
    for (int i = 0; i < 3000; ++i)
        many += ue;
    for (int i = 0; i < 2047; ++i)
        cut += ue;
    WriteText(path, "[A]\nk=" + many + "\n");
    EXPECT_EQ(ini.ReadString("A", "k", ""), cut);

    // A number behind the cut does not count.
    WriteText(path, "[A]\nk=" + std::string(2047, '0') + "12\n");
    EXPECT_EQ(ini.ReadInteger("A", "k", 5), 0);
}

// ---- writing ----

struct WriteCase {
    // One write case: the file text before (none when null), the name and value written, and the
    // exact bytes expected afterwards.
    const char* Name;
    const char* Before;  // nullptr = no file
    const char* Section;
    const char* Key;
    const char* Value;
    const char* After;
};

// Sections match without regard to case, so writing to "a" changes [A]. A new key goes after the
// last key line of its section, ahead of any blank line; a new section is set off by a blank line;
// the file's line ends and byte order mark are kept.
const WriteCase WriteCases[] = {
    {"creates the file", nullptr, "GIF", "Version", "87", "[GIF]\nVersion=87\n"},
    {"adds a section after a blank line", "[GIF]\nVersion=87\n", "PNG", "Compression", "5",
     "[GIF]\nVersion=87\n\n[PNG]\nCompression=5\n"},
    {"adds a key at the end of its section", "[A]\nk=1\n\n[B]\nx=1\n", "a", "j", "2",
     "[A]\nk=1\nj=2\n\n[B]\nx=1\n"},
    {"adds to an empty section", "[A]\n[B]\nx=1\n", "A", "k", "1", "[A]\nk=1\n[B]\nx=1\n"},
    {"updates in place, keeping the name's spelling and spacing", "[A]\n  Key = old  \n; note\n", "a", "KEY", "new",
     "[A]\n  Key = new\n; note\n"},
    {"keeps comments, junk and other sections",
     "; my settings\n[Convert]\nFormat=3\njunk without equals\n# kept\n\n[GIF]\nVersion=89\n", "Convert", "Format",
     "12",
     "; my settings\n[Convert]\nFormat=12\njunk without equals\n# kept\n\n[GIF]\nVersion=89\n"},
    {"CRLF file gets CRLF lines", "[A]\r\nk=1\r\n", "B", "x", "2", "[A]\r\nk=1\r\n\r\n[B]\r\nx=2\r\n"},
    {"CRLF kept on update", "[A]\r\nk=1\r\nj=2\r\n", "A", "k", "3", "[A]\r\nk=3\r\nj=2\r\n"},
    {"last line gets its line end", "[A]\nk=1", "A", "j", "2", "[A]\nk=1\nj=2\n"},
    {"duplicate key: the first is updated", "[A]\nk=1\nk=2\n", "A", "k", "3", "[A]\nk=3\nk=2\n"},
    {"duplicate section: added to the first", "[A]\nx=1\n[B]\n[A]\ny=2\n", "A", "k", "3",
     "[A]\nx=1\nk=3\n[B]\n[A]\ny=2\n"},
    {"byte order mark kept", "\xEF\xBB\xBF[A]\nk=1\n", "A", "k", "2", "\xEF\xBB\xBF[A]\nk=2\n"},
    {"empty value", "[A]\nk=1\n", "A", "k", "", "[A]\nk=\n"},
};

TEST(SettingsFileWrite, Cases)
{
    for (const WriteCase& c : WriteCases) {
        SCOPED_TRACE(c.Name);
        // A fresh folder for each case, so "creates the file" really starts without one.
        TempDir dir;
        std::string path = dir.File("settings.ini");
        if (c.Before)
            WriteText(path, c.Before);
        TSettingsFile ini(path);
        ini.WriteString(c.Section, c.Key, c.Value);
        EXPECT_EQ(ReadText(path), c.After);
        EXPECT_EQ(ini.ReadString(c.Section, c.Key, "<default>"), c.Value);
        EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"settings.ini"});  // no temporary left
    }
}

TEST(SettingsFileWrite, ValuesComeBackAsWritten)
{
    TempDir dir;
    TSettingsFile ini(dir.File("settings.ini"));
    // The last value has 2047 characters, the most a read returns, so it still comes back whole.
    const std::string values[] = {
        "/home/user/My Pictures/",
        "a=b;c#d[e]",
        "/home/j\xC3\xBCrgen/\xE5\x9B\xBE\xE7\x89\x87/",
        std::string(2047, 'x'),
    };
    for (size_t i = 0; i < std::size(values); ++i)
        ini.WriteString("OutPutFolder", "Folder" + std::to_string(i + 1), values[i]);
    for (size_t i = 0; i < std::size(values); ++i)
        EXPECT_EQ(ini.ReadString("OutPutFolder", "Folder" + std::to_string(i + 1), ""), values[i]);

    ini.WriteInteger("Convert", "ThumbColor", 0x00FFFFFF);
    ini.WriteInteger("Convert", "Format", -5);
    // Integers are stored in decimal: 0x00FFFFFF is written as 16777215.
    EXPECT_EQ(ini.ReadString("Convert", "ThumbColor", ""), "16777215");  // decimal on disk
    EXPECT_EQ(ini.ReadInteger("Convert", "Format", 0), -5);
}

TEST(SettingsFileWrite, DeleteKey)
{
    TempDir dir;
    std::string path = dir.File("settings.ini");
    TSettingsFile ini(path);

    // Every occurrence goes, so that no duplicate shows up in its place.
    WriteText(path, "[OutPutFolder]\nLastUsed=/a/\nFolder1=/b/\n[outputfolder]\nlastused=/c/\n[X]\nLastUsed=keep\n");
    ini.DeleteKey("OutPutFolder", "LastUsed");
    EXPECT_FALSE(ini.ValueExists("OutPutFolder", "LastUsed"));
    EXPECT_EQ(ReadText(path), "[OutPutFolder]\nFolder1=/b/\n[outputfolder]\n[X]\nLastUsed=keep\n");

    // Nothing to delete: the file stays as it is, and a missing file is not created.
    ini.DeleteKey("OutPutFolder", "Absent");
    EXPECT_EQ(ReadText(path), "[OutPutFolder]\nFolder1=/b/\n[outputfolder]\n[X]\nLastUsed=keep\n");
    TSettingsFile missing(dir.File("none.ini"));
    missing.DeleteKey("A", "k");
    EXPECT_FALSE(std::filesystem::exists(dir.File("none.ini")));
}

// Overrides (pixmill-batch --set) are read in place of the file's values and never reach the file;
// names match as the file's do, the last override of a key wins, a write ends it.
TEST(SettingsFileOverride, ReadInPlaceOfTheFile)
{
    TempDir dir;
    const std::string path = dir.File("settings.ini");
    const std::string text = "[JPEG]\nCompress=75\nSmooth=10\n";
    WriteText(path, text);
    TSettingsFile ini(path);
    // The second override names the same key with other case and blanks and replaces the first;
    // its value " 30 " is trimmed, so both the integer and the string read give 30.
    EXPECT_TRUE(ini.Override("JPEG", "Compress", "25"));
    EXPECT_TRUE(ini.Override(" jpeg ", "compress", " 30 "));
    // An override may name a key the file lacks; its hex text is read as 0x50 = 80.
    EXPECT_TRUE(ini.Override("WEBP", "Quality", "0x50"));
    EXPECT_EQ(ini.ReadInteger("Jpeg", "COMPRESS", 0), 30);
    EXPECT_EQ(ini.ReadString("JPEG", "Compress", ""), "30");
    EXPECT_EQ(ini.ReadInteger("JPEG", "Smooth", 0), 10) << "other keys still come from the file";
    EXPECT_TRUE(ini.ValueExists("WEBP", "Quality"));
    EXPECT_EQ(ini.ReadInteger("WEBP", "Quality", 0), 80);
    // Overrides belong to the object that set them; a new object reads the file, which is
    // unchanged.
    EXPECT_FALSE(TSettingsFile(path).ValueExists("WEBP", "Quality")) << "another object sees the file";
    EXPECT_EQ(ReadText(path), text);

    // Names and values no line could hold are refused, changing nothing.
    for (const auto& [section, key, value] : { std::tuple { "A]", "k", "v" }, std::tuple { "A", "k=", "v" },
             std::tuple { "A", "k", "two\nlines" }, std::tuple { "", "k", "v" } })
        EXPECT_FALSE(ini.Override(section, key, value)) << section << "." << key;
    EXPECT_EQ(ini.ReadInteger("JPEG", "Compress", 0), 30);

    // A write to an overridden key ends the override, so the value read back is the file's 60.
    ini.WriteInteger("JPEG", "Compress", 60);
    EXPECT_EQ(ini.ReadInteger("JPEG", "Compress", 0), 60);
    // DeleteKey also removes a key that exists only as an override.
    ini.DeleteKey("WEBP", "Quality");
    EXPECT_FALSE(ini.ValueExists("WEBP", "Quality"));
}

TEST(SettingsFileWrite, KeepsModeAndLink)
{
    TempDir dir;
    std::string real = dir.File("real.ini");
    std::string link = dir.File("settings.ini");
    WriteText(real, "[A]\nk=1\n");
    chmod(real.c_str(), 0640);
    ASSERT_EQ(symlink("real.ini", link.c_str()), 0);

    // The write goes through the link to real.ini; the link stays a link and the target keeps mode
    // 0640.
    TSettingsFile(link).WriteString("A", "k", "2");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadText(real), "[A]\nk=2\n");
    struct stat st{};
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(SettingsFileWrite, CreatesTheConfigFolder)
{
    TempDir dir;
    std::string path = dir.File("config") + "/pixmill/settings.ini";
    // Both missing folders, config and pixmill, are made before the file is written.
    TSettingsFile(path).WriteInteger("Dialog", "JPEG2000", 1);
    EXPECT_EQ(ReadText(path), "[Dialog]\nJPEG2000=1\n");
}

// ---- failed writes ----

TEST(SettingsFileWriteError, MessageNamesThePath)
{
    TempDir dir;
    WriteText(dir.File("plain"), "x");
    // A path below a regular file cannot be created by any user.
    std::string path = dir.File("plain") + "/settings.ini";  // its folder cannot exist, not even for root
    TSettingsFile ini(path);
    try {
        ini.WriteString("Convert", "Format", "1");
        FAIL() << "no error";
    } catch (const ESettingsWriteError& e) {
        // The message is "Unable to write to " followed by the path as given to the object.
        EXPECT_STREQ(e.what(), ("Unable to write to " + path).c_str());
    }
    // The integer write fails the same way.
    EXPECT_THROW(ini.WriteInteger("Convert", "Format", 1), ESettingsWriteError);
    // The regular file in the path is left unchanged.
    EXPECT_EQ(ReadText(dir.File("plain")), "x");
}

TEST(SettingsFileWriteError, ReadOnlyFolder)
{
    // Root ignores the folder's permissions, so the write would succeed.
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    TempDir dir;
    std::string folder = dir.File("ro");
    std::filesystem::create_directory(folder);
    std::string path = folder + "/settings.ini";
    WriteText(path, "[A]\nk=1\n");
    chmod(folder.c_str(), 0555);
    TSettingsFile ini(path);
    EXPECT_THROW(ini.WriteString("A", "k", "2"), ESettingsWriteError);
    // Deleting a key that exists needs a write too, so it fails as well.
    EXPECT_THROW(ini.DeleteKey("A", "k"), ESettingsWriteError);
    // Write permission is given back so the temporary folder can be removed.
    chmod(folder.c_str(), 0755);
    EXPECT_EQ(ReadText(path), "[A]\nk=1\n");
}

TEST(SettingsFileWriteError, FileWeCannotReadIsNotReplaced)
{
    TempDir dir;
    std::string path = dir.File("settings.ini");
    // A folder stands where the file should be, so the old content cannot be read and must not be
    // replaced.
    std::filesystem::create_directory(path);  // a folder in the file's place
    std::filesystem::create_directory(path + "/keep");
    TSettingsFile ini(path);
    EXPECT_THROW(ini.WriteString("A", "k", "1"), ESettingsWriteError);
    EXPECT_THROW(ini.DeleteKey("A", "k"), ESettingsWriteError);
    EXPECT_TRUE(std::filesystem::is_directory(path + "/keep"));
    // Nothing else was created beside it either.
    EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"settings.ini"});
}

TEST(SettingsFileWriteError, LineBreaksAreRefused)
{
    // A folder name may contain a line break on this system; written as is it would add keys.
    TempDir dir;
    std::string path = dir.File("settings.ini");
    WriteText(path, "[OutPutFolder]\nFolder1=/a/\n");
    TSettingsFile ini(path);
    // Refused are a line feed, a carriage return or a zero byte in the value, a ']' in the
    // section, an '=' in the key and an empty key; the file keeps its text.
    EXPECT_THROW(ini.WriteString("OutPutFolder", "LastUsed", "/x\n[Convert]\nDelFiles=1"), ESettingsWriteError);
    EXPECT_THROW(ini.WriteString("OutPutFolder", "LastUsed", "/x\r/"), ESettingsWriteError);
    EXPECT_THROW(ini.WriteString("OutPutFolder", "LastUsed", std::string("/x\0/", 4)), ESettingsWriteError);
    EXPECT_THROW(ini.WriteString("Out]Put", "k", "1"), ESettingsWriteError);
    EXPECT_THROW(ini.WriteString("A", "k=j", "1"), ESettingsWriteError);
    EXPECT_THROW(ini.WriteString("A", "", "1"), ESettingsWriteError);
    EXPECT_EQ(ReadText(path), "[OutPutFolder]\nFolder1=/a/\n");
}

// Lets a test make writes fail half-way: files may not grow beyond the limit, and the signal the
// kernel sends for it is ignored so that write() reports the error instead.
class TFileSizeLimit {
public:
    // Only the soft limit is lowered; the old limit and the old SIGXFSZ handler are saved for the
    // destructor, and Set records whether the new limit took effect.
    explicit TFileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &Saved);
        OldHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = Saved;
        limit.rlim_cur = bytes;
        Set = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~TFileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &Saved);
        signal(SIGXFSZ, OldHandler);
    }
    bool Active() const { return Set; }

private:
    rlimit Saved{};
    sighandler_t OldHandler;
    bool Set = false;
};

TEST(SettingsFileWriteError, NoPartialFileAfterAFailedWrite)
{
    TempDir dir;
    std::string path = dir.File("settings.ini");
    // The file holds 3024 bytes; adding "Folder2=" with 2000 characters and a line end makes 5033
    // bytes, past the 4096-byte limit, so the write stops part-way.
    std::string before = "[OutPutFolder]\nFolder1=" + std::string(3000, 'a') + "\n";
    WriteText(path, before);
    TSettingsFile ini(path);
    {
        // The limit lives in its own scope and is lifted before the checks below write or read
        // anything.
        TFileSizeLimit limit(4096);
        // GTEST_SKIP returns from the whole test, not only from this block.
        if (!limit.Active())
            GTEST_SKIP() << "cannot limit the file size";
        EXPECT_THROW(ini.WriteString("OutPutFolder", "Folder2", std::string(2000, 'b')), ESettingsWriteError);
    }
    EXPECT_EQ(ReadText(path), before);
    EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"settings.ini"});
    // And the file still takes a write that fits.
    ini.WriteString("OutPutFolder", "Folder2", "b");
    EXPECT_EQ(ini.ReadString("OutPutFolder", "Folder2", ""), "b");
}

// ---- where the file lives ----

// One account never sees the choices of another: the file is per user even where the program's
// folder is writable, unless a settings.ini already sits beside the program (portable use).
TEST(SettingsFilePath, PerUserUnlessOneSitsBesideTheProgram)
{
    // XDG_CONFIG_HOME is used when absolute, with a trailing slash dropped; when empty or relative
    // the file goes under the home folder's .config. Each case is checked with a writable program
    // folder and a missing one, which must give the same path.
    struct {
        const char* Name;
        TConfigEnvironment Env;
        const char* Expected;
    } cases[] = {
        {"XDG_CONFIG_HOME", {"/cfg", "/home/u"}, "/cfg/pixmill/settings.ini"},
        {"XDG_CONFIG_HOME with slash", {"/cfg/", "/home/u"}, "/cfg/pixmill/settings.ini"},
        {"no XDG_CONFIG_HOME", {"", "/home/u"}, "/home/u/.config/pixmill/settings.ini"},
        {"relative XDG_CONFIG_HOME is ignored", {"cfg", "/home/u/"}, "/home/u/.config/pixmill/settings.ini"},
    };
    TempDir dir;
    const std::string writable = dir.Path().string(), missing = dir.File("missing");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(SettingsFilePathFor(writable, c.Env), c.Expected);
        EXPECT_EQ(SettingsFilePathFor(missing + "/", c.Env), c.Expected);
    }

    // Once a settings.ini exists in the program folder, it wins over XDG_CONFIG_HOME, with or
    // without a trailing slash on the folder.
    std::ofstream(dir.File("settings.ini")) << "[Convert]\n";
    TConfigEnvironment env{"/cfg", "/home/u"};
    EXPECT_EQ(SettingsFilePathFor(writable, env), writable + "/settings.ini");
    EXPECT_EQ(SettingsFilePathFor(writable + "/", env), writable + "/settings.ini");
    // Root can write into any folder, so the read-only check is run only for other users.
    if (geteuid() != 0) {  // a portable copy on a read-only medium is still read from there
        chmod(writable.c_str(), 0555);
        EXPECT_EQ(SettingsFilePathFor(writable, env), writable + "/settings.ini");
        chmod(writable.c_str(), 0755);
    }
}

TEST(SettingsFilePath, ProgramFolderIsOurs)
{
    // The folder of the running binary, ending in '/'; the test binary itself must be found there.
    std::string folder = ProgramFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    EXPECT_TRUE(std::filesystem::exists(folder + "settingsfile_test"));
}

// PIXMILL_SETTINGS points anywhere; without it the file is the user's, not the build folder's.
TEST(SettingsFilePath, FromTheEnvironment)
{
    TempDir dir;
    const std::string config = dir.File("config"), named = dir.File("elsewhere.ini");
    // XDG_CONFIG_HOME is saved and put back at the end, so later tests see the environment as it
    // was.
    const char* oldXdg = getenv("XDG_CONFIG_HOME");
    const std::string savedXdg = oldXdg ? oldXdg : "";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("PIXMILL_SETTINGS", named.c_str(), 1);
    // PIXMILL_SETTINGS is used as it stands, even though no such file exists.
    EXPECT_EQ(SettingsFilePath(), named);
    unsetenv("PIXMILL_SETTINGS");
    // A settings.ini beside the test binary would take precedence, so the per-user path is checked
    // only without one.
    if (!std::filesystem::exists(ProgramFolder() + "settings.ini")) {
        EXPECT_EQ(SettingsFilePath(), config + "/pixmill/settings.ini");
        // An object made without a path uses the same per-user path.
        EXPECT_EQ(TSettingsFile().FileName(), config + "/pixmill/settings.ini");
    }
    if (oldXdg)
        setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace pixmill
