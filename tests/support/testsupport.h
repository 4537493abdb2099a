#pragma once
// Shared test helpers: scratch folders, peer tools, test pictures, byte fixtures, codecs run in
// memory, and comparison of images by decoded pixels.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "imaging/core/iebitmap.h"
#include "imaging/core/ieprogress.h"
#include "imaging/core/iestream.h"

namespace pixmill::test {

// A fresh folder removed with everything in it when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& Path() const { return Dir; }
    std::string File(const std::string& name) const { return (Dir / name).string(); }

private:
    std::filesystem::path Dir;
};

// Limits the size of files this process writes while it lives (writes beyond fail with EFBIG).
class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t bytes);
    ~FileSizeLimit();

private:
    uint64_t SavedSoft = 0;
    void (*SavedHandler)(int) = nullptr;
};

// Runs a command line through the shell (arguments must already be quoted); returns its exit code.
// When a peer tool fails, what it printed and the packages it needs are written to the test's log.
int Run(const std::string& commandLine, std::string* output = nullptr);
std::string Quote(const std::string& s);
// Full path of a peer tool, or "" when it is not installed.
std::string PeerTool(const std::string& name);
// The Debian packages a peer tool needs to run (its own and the run-time ones it only recommends),
// for messages that tell how to mend a machine.
std::string PeerPackages(const std::string& tool);
// The first of the tools that is not installed, "" when all are.
std::string MissingPeer(std::initializer_list<const char*> tools);
// Fails the running test unless every named peer tool is installed: scripts/setup.sh installs them
// all, so a missing one is a broken machine, not a reason to pass quietly.
#define REQUIRE_PEERS(...)                                                                                             \
    do {                                                                                                               \
        const std::string missingPeer_ = pixmill::test::MissingPeer({__VA_ARGS__});                                   \
        if (!missingPeer_.empty())                                                                                     \
            GTEST_FAIL() << missingPeer_ << " is not installed: it needs the Debian package(s) "                       \
                         << pixmill::test::PeerPackages(missingPeer_) << " (bash scripts/setup.sh installs them)";     \
    } while (0)

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Loads any file the dispatcher reads (by content) into an Rgb24 copy; false when it fails.
bool LoadRgb(const std::string& path, TIEBitmap& out);
// Reads a file through ImageMagick into 8-bit RGB bytes, rows top to bottom; false when it fails.
bool MagickRgb(const std::string& path, int& width, int& height, std::vector<uint8_t>& rgb, int frame = 0);
// ImageMagick's decode of the first frame composed on the file's logical screen (-coalesce), four
// bytes per pixel: red, green, blue, alpha (255 where the file has no transparency).
bool MagickCoalescedRgba(const std::string& path, int& width, int& height, std::vector<uint8_t>& rgba);

// Empty string when a and b hold the same pixels (compared as RGB, alpha ignored); otherwise a
// description of the first difference.
std::string ComparePixels(TIEBitmap& a, TIEBitmap& b);
// Peak signal-to-noise ratio of two buffers compared as RGB, in dB: 1000 when they are equal, 0 when
// their sizes differ.
double Psnr(TIEBitmap& a, TIEBitmap& b);
// Compares a buffer with RGB bytes (red first), rows top to bottom. The lowest lowBits bits of every
// channel are ignored (16-bit files, where peers fill the low bits and we leave them zero).
std::string ComparePixels(TIEBitmap& a, int width, int height, const std::vector<uint8_t>& rgb, int lowBits = 0);
// Compares a buffer with ImageMagick's decode of a file, as ComparePixels does.
std::string CompareWithMagick(TIEBitmap& ours, const std::string& path, int lowBits = 0);
// Reads the alpha channel of a file through ImageMagick, one byte per pixel (255 = opaque, and all 255
// for a picture without alpha), rows top to bottom; false when it fails or the size is not width x height.
bool MagickAlpha(const std::string& path, int width, int height, std::vector<uint8_t>& alpha, int frame = 0);
// Empty when a buffer's alpha (255 everywhere without an alpha plane) equals the given bytes, rows
// top to bottom; otherwise the first difference.
std::string CompareAlpha(TIEBitmap& ours, const std::vector<uint8_t>& alpha);
// Compares a buffer's alpha with ImageMagick's decode of a file, as CompareAlpha does.
std::string CompareAlphaWithMagick(TIEBitmap& ours, const std::string& path, int frame = 0);
// Alpha of pixel (x, y): the alpha plane's value, 255 without one.
uint8_t PixelAlpha(TIEBitmap& b, int x, int y);
// Writes a buffer as a binary PPM, a source that every peer reads.
void WritePpm(TIEBitmap& image, const std::string& path);

// A deterministic test picture: a gradient with a few sharp features, in Rgb24.
void MakeTestImage(TIEBitmap& out, int width, int height, uint32_t seed = 1);
// MakeTestImage with an alpha plane running from transparent (left) to opaque (right) and a fully
// transparent first row.
void MakeTranslucentImage(TIEBitmap& out, int width, int height, uint32_t seed = 1);
// An Rgb24 picture using exactly `colors` distinct colours (gray levels when gray is set), in blocks
// and stripes so that both runs and literals occur in every row.
void MakeFewColorImage(TIEBitmap& out, int width, int height, int colors, bool gray = false);
// The source of a writer test: MakeFewColorImage with colors colours, or MakeTestImage with seed when
// colors is 0; turned into Bw1 when bw1 is set.
void MakeSourceImage(TIEBitmap& out, int width, int height, int colors, bool bw1 = false, uint32_t seed = 1);

// An Rgb24 picture whose pixel (x, y) is color(x, y).
void MakeRgb(TIEBitmap& out, int width, int height, const std::function<TIERGB(int x, int y)>& color);
// Pixel (x, y) of an Rgb24 buffer, and bit (x, y) of a Bw1 buffer, read straight from the rows.
TIERGB RgbAt(TIEBitmap& b, int x, int y);
bool BitAt(TIEBitmap& b, int x, int y);

// Colour from red, green and blue, in the buffer's memory order.
inline TIERGB Rgb8(uint8_t r, uint8_t g, uint8_t b)
{
    return TIERGB {b, g, r};
}
// "(r,g,b)", for failure messages.
std::string RgbText(TIERGB c);

// Little-endian fields of a byte fixture.
void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v);
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v);
uint32_t Get16(const std::vector<uint8_t>& b, size_t at);
uint32_t Get32(const std::vector<uint8_t>& b, size_t at);

// Runs a codec's reader or writer on a stream with a fresh abort flag: codec calls it with the stream
// and the progress record. Returns the abort flag.
bool RunCodec(TIEStream& stream, const std::function<void(TIEStream&, TProgressRec&)>& codec);
// Runs a codec's reader over bytes in memory, as RunCodec does. Returns the abort flag.
bool ReadFromBytes(const std::vector<uint8_t>& bytes, const std::function<void(TIEStream&, TProgressRec&)>& read);
// Runs a codec's writer into memory and returns what it wrote; aborted receives the abort flag.
std::vector<uint8_t> WriteToBytes(bool& aborted, const std::function<void(TIEStream&, TProgressRec&)>& write);

// Truncation sweep: read (which returns the abort flag) is run on every cut of file, each length
// below its size. Each read must end cleanly, and every cut shorter than needed must be reported.
void ExpectCutsAbort(const std::vector<uint8_t>& file, size_t needed,
                     const std::function<bool(const std::vector<uint8_t>&)>& read);

// GIF image data: codes packed least significant bit first with the widths a GIF decoder expects,
// wrapped in sub-blocks behind the code size byte (and the empty terminating block).
std::vector<uint8_t> PackGif(int codeSize, const std::vector<int>& codes, bool terminate = true);

// Runs this test program again for one test, as a child on an offscreen 1280 x 1024 screen at a Qt
// scale factor; childFlag names the variable that tells the child it is one. Returns its exit code.
int RunSelfAtScale(const std::string& childFlag, const std::string& test, const std::string& scale,
    std::string& output);

// How a load of bytes of a known format through the dispatcher ends.
TIEStatus LoadStatus(int32_t fileType, const std::vector<uint8_t>& bytes);

// A broken or unsupported file and the failure its load must report.
struct TFailureCase {
    const char* what;
    std::vector<uint8_t> file;
    TIEFailure failure;
    const char* word; // what the reason must name
};
// Each file fails to load with its failure, and its reason names the word.
void ExpectFailures(int32_t fileType, const std::vector<TFailureCase>& cases);

// A memory stream that accepts writes only up to a position: a full disk.
class TShortWriteStream : public TIEMemoryStream {
public:
    explicit TShortWriteStream(int64_t limit) : Limit(limit) {}
    int64_t Write(const void* buffer, int64_t count) override
    {
        const int64_t n = std::min(count, Limit - Position());
        return n <= 0 ? 0 : TIEMemoryStream::Write(buffer, n);
    }

private:
    int64_t Limit;
};

}  // namespace pixmill::test
