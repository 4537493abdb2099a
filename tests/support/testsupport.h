#pragma once
// Shared test helpers: scratch folders, peer tools, and comparison of images by decoded pixels.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/core/iebitmap.h"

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
int Run(const std::string& commandLine, std::string* output = nullptr);
std::string Quote(const std::string& s);
// Full path of a peer tool, or "" when it is not installed (tests then skip).
std::string PeerTool(const std::string& name);

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Loads any file the dispatcher reads (by content) into an Rgb24 copy; false when it fails.
bool LoadRgb(const std::string& path, TIEBitmap& out);
// Reads a file through ImageMagick into 8-bit RGB bytes, rows top to bottom; false when it fails.
bool MagickRgb(const std::string& path, int& width, int& height, std::vector<uint8_t>& rgb);

// Empty string when a and b hold the same pixels (compared as RGB, alpha ignored); otherwise a
// description of the first difference.
std::string ComparePixels(TIEBitmap& a, TIEBitmap& b);
// Compares a buffer with RGB bytes (red first), rows top to bottom.
std::string ComparePixels(TIEBitmap& a, int width, int height, const std::vector<uint8_t>& rgb);

// A deterministic test picture: a gradient with a few sharp features, in Rgb24.
void MakeTestImage(TIEBitmap& out, int width, int height, uint32_t seed = 1);

}  // namespace pixmill::test
