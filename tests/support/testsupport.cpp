/*
 * Provides shared test helpers: temporary folders, a file-size limit, locating and running peer
 * command-line tools, reading pixels back through ImageMagick, comparing bitmaps, making synthetic
 * pictures, and driving codecs over memory streams. Run merges stderr into the captured output.
 * When a tool from the package table exits nonzero, Run also prints which Debian packages provide
 * it. Each ImageMagick reader writes to its own TempDir and parses a simple uncompressed format
 * (PPM, PAM or raw gray) from that file. The codec helpers report the outcome through the Aborting
 * flag of the TProgressRec they pass in.
 */
#include "testsupport.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <array>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "imaging/core/bytes.h"
#include "imaging/io/imageio.h"
#include "imaging/core/iestream.h"

namespace pixmill::test {

TempDir::TempDir()
{
    // mkdtemp replaces the trailing XXXXXX in place, so the template is copied into a writable,
    // NUL-terminated buffer; on failure it throws rather than leaving Dir empty.
    std::string tmpl = (std::filesystem::temp_directory_path() / "pixmill-test-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    Dir = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(Dir, ec);
}

FileSizeLimit::FileSizeLimit(uint64_t bytes)
{
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the test
    // process. Only the soft limit changes, and the old soft limit and handler are kept for the
    // destructor.
    SavedHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit r{};
    getrlimit(RLIMIT_FSIZE, &r);
    SavedSoft = r.rlim_cur;
    r.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &r);
}

FileSizeLimit::~FileSizeLimit()
{
    // The current hard limit is read again so that only the soft limit is restored; then the saved
    // signal handler is reinstated.
    rlimit r{};
    getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = SavedSoft;
    setrlimit(RLIMIT_FSIZE, &r);
    signal(SIGXFSZ, SavedHandler);
}

// Wraps s in single quotes for the shell. Each embedded quote becomes '\'' (close, escaped quote,
// reopen), e.g. it's becomes 'it'\''s'.
std::string Quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

namespace {

// Peer tools the tests call, with the packages each needs at run time. Packages named after the
// first are ones the tool only recommends, which scripts/setup.sh must name itself.
struct PeerPackage {
    // PeerPackages splits this list into words and matches a tool name against each word exactly.
    const char* Tools;  // space-separated
    const char* Packages;
};
constexpr PeerPackage PeerPackageTable[] = {
    {"convert identify", "imagemagick"},
    {"gm", "graphicsmagick fonts-urw-base35"},
    {"wmf2gd", "libwmf-bin fonts-urw-base35"},
    {"tiffcp tiffinfo tiff2bw ppm2tiff fax2tiff tiffcrop tiffsplit tiffdump", "libtiff-tools"},
    {"gifbuild giftext giffix gifclrmp", "giflib-tools"},
    {"pamfile pnmtopng ppmtopcx pcxtoppm tgatoppm pnmdepth pbmtog3 g3topbm pnmtotiff pbmtext", "netpbm"},
    {"opj_compress opj_decompress opj_dump", "libopenjp2-tools"},
    {"pngcheck", "pngcheck"},
    {"cjpeg djpeg rdjpgcom wrjpgcom jpegtran", "libjpeg-turbo-progs"},
    {"exiftool", "libimage-exiftool-perl"},
    {"cwebp dwebp img2webp gif2webp webpmux webpinfo", "webp"},
    {"avifenc avifdec", "libavif-bin"},
    {"cjxl djxl", "libjxl-tools"},
    {"heif-enc heif-convert heif-info", "libheif-examples"},
};

// The tool a command line starts with, without its folder or quotes.
std::string FirstTool(const std::string& commandLine)
{
    std::string word;
    // Quotes are dropped, leading spaces skipped, and the first space after a word ends it; e.g.
    // '/usr/bin/convert' 'a.png' yields /usr/bin/convert.
    for (char c : commandLine) {
        if (c == '\'')
            continue;
        if (c == ' ' && !word.empty())
            break;
        if (c != ' ')
            word.push_back(c);
    }
    // With no slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole word is kept.
    return word.substr(word.find_last_of('/') + 1);
}

}  // namespace

int Run(const std::string& commandLine, std::string* output)
{
    // 2>&1 puts the tool's error messages into the same captured text as its output.
    const std::string cmd = commandLine + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    // A failed popen returns -1, the same code as a child that did not exit normally.
    if (!p)
        return -1;
    std::array<char, 4096> buf{};
    std::string out;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    const int status = pclose(p);
    // A child killed by a signal counts as -1.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code != 0) {
        const std::string tool = FirstTool(commandLine);
        const std::string packages = PeerPackages(tool);
        // The hint is printed only for tools in the package table, with output cut to 2000
        // characters; other failing commands print nothing here.
        if (!packages.empty())
            std::cerr << tool << " exited with " << code << ": " << out.substr(0, 2000) << "\n  " << tool
                      << " needs the Debian package(s) " << packages << " (bash scripts/setup.sh installs them)\n";
    }
    // output is filled whatever the exit code, so callers can quote a failing tool's messages.
    if (output)
        *output = out;
    return code;
}

std::string PeerTool(const std::string& name)
{
    // Only these three folders are searched, in this order, without consulting PATH; the first
    // executable found wins.
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
        const std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

std::string PeerPackages(const std::string& tool)
{
    // Returns the Packages string of the first row whose Tools list contains tool, or empty when
    // no row does.
    for (const PeerPackage& p : PeerPackageTable) {
        std::istringstream words(p.Tools);
        std::string w;
        while (words >> w)
            if (w == tool)
                return p.Packages;
    }
    return {};
}

std::string MissingPeer(std::initializer_list<const char*> tools)
{
    // Returns the first listed tool that PeerTool cannot find, or empty when all are present.
    for (const char* t : tools)
        if (PeerTool(t).empty())
            return t;
    return {};
}

std::vector<uint8_t> ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file yields an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // Creates or truncates path and writes bytes as they are.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool LoadRgb(const std::string& path, TIEBitmap& out)
{
    TIEFileStream stream;
    // Fails when the file will not open, when the loader sets AbortFlag, or when no picture with a
    // positive width was loaded; otherwise the bitmap is converted to Rgb24.
    if (!stream.Open(path, TIEFileStream::Mode::Read))
        return false;
    TImageIO io(&out);
    io.LoadFromStreamAuto(stream);
    if (io.AbortFlag || out.Width() <= 0)
        return false;
    out.SetPixelFormat(TIEPixelFormat::Rgb24);
    return true;
}

bool MagickRgb(const std::string& path, int& width, int& height, std::vector<uint8_t>& rgb, int frame)
{
    const std::string convert = PeerTool("convert");
    if (convert.empty())
        return false;
    // A PPM header then raw RGB: easy to split without another decoder. -strip keeps comments (a
    // Targa's ID field, a PNM's comments) out of that header.
    TempDir dir;
    const std::string ppm = dir.File("out.ppm");
    // The path[frame] form makes ImageMagick read just that frame; -type TrueColor keeps the
    // output a three-channel P6 even for gray or palette sources.
    if (Run(convert + " " + Quote(path + "[" + std::to_string(frame) + "]") + " -strip -depth 8 -type TrueColor " +
            Quote("ppm:" + ppm)) != 0)
        return false;
    const std::vector<uint8_t> bytes = ReadFileBytes(ppm);
    // Only the first 64 bytes are parsed as header text, which is enough for the magic, size and
    // maxval once -strip has kept comments out.
    std::string header(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 64));
    std::istringstream in(header);
    std::string magic;
    int maxval = 0;
    in >> magic >> width >> height >> maxval;
    if (magic != "P6" || maxval != 255)
        return false;
    // tellg stands on the single whitespace byte after maxval, and pixels start one past it. E.g.
    // in "P6\n4 2\n255\n", tellg is 10 and the pixels start at 11.
    const size_t offset = static_cast<size_t>(in.tellg()) + 1;
    const size_t need = size_t(width) * height * 3;
    // The file must hold width x height x 3 pixel bytes after the header, or the read fails.
    if (bytes.size() < offset + need)
        return false;
    rgb.assign(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + need));
    return true;
}

bool MagickCoalescedRgba(const std::string& path, int& width, int& height, std::vector<uint8_t>& rgba)
{
    const std::string convert = PeerTool("convert");
    if (convert.empty())
        return false;
    TempDir dir;
    const std::string pam = dir.File("out.pam");
    // [0] with -coalesce gives the first frame composed on its full canvas; -alpha set makes DEPTH
    // 4 even for opaque sources.
    if (Run(convert + " " + Quote(path + "[0]") + " -coalesce -alpha set -depth 8 " + Quote("pam:" + pam)) != 0)
        return false;
    const std::vector<uint8_t> bytes = ReadFileBytes(pam);
    // The header must finish within the first 200 bytes, or ENDHDR is not found and the read
    // fails.
    const std::string text(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 200));
    const size_t end = text.find("ENDHDR\n");
    if (text.compare(0, 3, "P7\n") != 0 || end == std::string::npos)
        return false;
    // The header lines are read as whitespace-separated key and value pairs; keys other than the
    // three wanted, such as MAXVAL or TUPLTYPE, are passed over.
    std::istringstream in(text.substr(3, end - 3));
    std::string key, value;
    int depth = 0;
    width = height = 0;
    while (in >> key >> value) {
        if (key == "WIDTH")
            width = std::stoi(value);
        else if (key == "HEIGHT")
            height = std::stoi(value);
        else if (key == "DEPTH")
            depth = std::stoi(value);
    }
    // "ENDHDR\n" is 7 bytes long, and the pixels follow it directly.
    const size_t offset = end + 7, need = size_t(width) * size_t(height) * 4;
    if (depth != 4 || bytes.size() < offset + need)
        return false;
    rgba.assign(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + need));
    return true;
}

std::string ComparePixels(TIEBitmap& a, TIEBitmap& b)
{
    // Pixels are compared only when both sizes match, exactly and in row order; the first mismatch
    // is reported.
    if (a.Width() != b.Width() || a.Height() != b.Height())
        return "size " + std::to_string(a.Width()) + "x" + std::to_string(a.Height()) + " vs " +
               std::to_string(b.Width()) + "x" + std::to_string(b.Height());
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width(); ++x) {
            const TIERGB pa = a.PixelRgb(x, y), pb = b.PixelRgb(x, y);
            if (!(pa == pb)) {
                std::ostringstream s;
                s << "pixel (" << x << "," << y << "): rgb(" << int(pa.r) << "," << int(pa.g) << "," << int(pa.b)
                  << ") vs rgb(" << int(pb.r) << "," << int(pb.g) << "," << int(pb.b) << ")";
                return s.str();
            }
        }
    return {};
}

double Psnr(TIEBitmap& a, TIEBitmap& b)
{
    // Returns 0 for mismatched or empty sizes. Identical pictures return 1000, where the formula
    // would divide by zero.
    if (a.Width() != b.Width() || a.Height() != b.Height() || a.Width() <= 0 || a.Height() <= 0)
        return 0;
    double squares = 0;
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width(); ++x) {
            const TIERGB pa = a.PixelRgb(x, y), pb = b.PixelRgb(x, y);
            for (const auto& [u, v] : {std::pair{pa.r, pb.r}, std::pair{pa.g, pb.g}, std::pair{pa.b, pb.b}})
                squares += (double(u) - v) * (double(u) - v);
        }
    if (squares == 0)
        return 1000;
    const double mse = squares / (3.0 * a.Width() * a.Height());
    // E.g. an mse of 1 gives 10 x log10(65025), which is about 48.1 dB.
    return 10 * std::log10(255.0 * 255.0 / mse);
}

// rgb is read as width x height x 3 bytes, the layout MagickRgb produces.
std::string ComparePixels(TIEBitmap& a, int width, int height, const std::vector<uint8_t>& rgb, int lowBits)
{
    if (a.Width() != width || a.Height() != height)
        return "size " + std::to_string(a.Width()) + "x" + std::to_string(a.Height()) + " vs " +
               std::to_string(width) + "x" + std::to_string(height);
    // lowBits low bits of each sample are ignored; e.g. lowBits 2 gives the mask 0xFC, so 0x7F and
    // 0x7C count as equal.
    const auto keep = static_cast<uint8_t>(0xFF << lowBits);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const TIERGB p = a.PixelRgb(x, y);
            const uint8_t* q = &rgb[(size_t(y) * width + x) * 3];
            if ((p.r & keep) != (q[0] & keep) || (p.g & keep) != (q[1] & keep) || (p.b & keep) != (q[2] & keep)) {
                std::ostringstream s;
                s << "pixel (" << x << "," << y << "): rgb(" << int(p.r) << "," << int(p.g) << "," << int(p.b)
                  << ") vs rgb(" << int(q[0]) << "," << int(q[1]) << "," << int(q[2]) << ")";
                return s.str();
            }
        }
    return {};
}

std::string CompareWithMagick(TIEBitmap& ours, const std::string& path, int lowBits)
{
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    // MagickRgb reads its default frame here.
    if (!MagickRgb(path, w, h, rgb))
        return "ImageMagick could not read " + path;
    return ComparePixels(ours, w, h, rgb, lowBits);
}

bool MagickAlpha(const std::string& path, int width, int height, std::vector<uint8_t>& alpha, int frame)
{
    const std::string convert = PeerTool("convert");
    if (convert.empty())
        return false;
    // "-alpha set" first: a picture without alpha extracts as opaque, not as 0.
    TempDir dir;
    const std::string out = dir.File("alpha.gray");
    if (Run(convert + " " + Quote(path + "[" + std::to_string(frame) + "]") + " -alpha set -alpha extract -depth 8 "
            + Quote("gray:" + out))
        != 0)
        return false;
    alpha = ReadFileBytes(out);
    // Succeeds only when the extracted plane holds exactly width x height bytes, one per pixel.
    return alpha.size() == size_t(width) * size_t(height);
}

std::string CompareAlpha(TIEBitmap& ours, const std::vector<uint8_t>& alpha)
{
    // A plane of the wrong size is reported before any pixel is compared.
    if (alpha.size() != size_t(ours.Width()) * size_t(ours.Height()))
        return "alpha of " + std::to_string(alpha.size()) + " pixels";
    for (int y = 0; y < ours.Height(); ++y)
        for (int x = 0; x < ours.Width(); ++x) {
            const uint8_t a = PixelAlpha(ours, x, y), b = alpha[size_t(y) * size_t(ours.Width()) + size_t(x)];
            if (a != b)
                return "alpha at (" + std::to_string(x) + "," + std::to_string(y) + "): " + std::to_string(a) + " vs "
                    + std::to_string(b);
        }
    return {};
}

std::string CompareAlphaWithMagick(TIEBitmap& ours, const std::string& path, int frame)
{
    std::vector<uint8_t> alpha;
    if (!MagickAlpha(path, ours.Width(), ours.Height(), alpha, frame))
        return "ImageMagick gave no alpha of " + std::to_string(ours.Width()) + " x " + std::to_string(ours.Height())
            + " for " + path;
    return CompareAlpha(ours, alpha);
}

uint8_t PixelAlpha(TIEBitmap& b, int x, int y)
{
    // A bitmap without an alpha plane reads as fully opaque.
    return b.HasAlphaPlane() ? b.AlphaPlane().RowPointer(y)[x] : 255;
}

void WritePpm(TIEBitmap& image, const std::string& path)
{
    // Writes the binary P6 form with maxval 255, taking samples in r, g, b order from PixelRgb.
    const std::string head =
        "P6\n" + std::to_string(image.Width()) + " " + std::to_string(image.Height()) + "\n255\n";
    std::vector<uint8_t> b(head.begin(), head.end());
    for (int y = 0; y < image.Height(); ++y)
        for (int x = 0; x < image.Width(); ++x) {
            const TIERGB c = image.PixelRgb(x, y);
            b.push_back(c.r), b.push_back(c.g), b.push_back(c.b);
        }
    WriteFileBytes(path, b);
}

void MakeTestImage(TIEBitmap& out, int width, int height, uint32_t seed)
{
    // Red ramps across and green ramps down, with max(1, ...) keeping a one-pixel size from
    // dividing by zero. Blue is (x + y) x 4 wrapped to 8 bits, so it returns to 0 when x + y
    // reaches 64.
    out.Allocate(width, height, TIEPixelFormat::Rgb24);
    std::mt19937 rng(seed);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = out.RowPointer(y);
        for (int x = 0; x < width; ++x) {
            uint8_t r = static_cast<uint8_t>(x * 255 / std::max(1, width - 1));
            uint8_t g = static_cast<uint8_t>(y * 255 / std::max(1, height - 1));
            uint8_t b = static_cast<uint8_t>((x + y) * 4);
            // The random grays come from rng seeded by seed, so a seed always produces the same
            // picture.
            if ((x / 7 + y / 5) % 9 == 0)  // a few sharp features
                r = g = b = static_cast<uint8_t>(rng() & 0xFF);
            // Each row is stored as b, g, r bytes.
            row[3 * x] = b;
            row[3 * x + 1] = g;
            row[3 * x + 2] = r;
        }
    }
}

void MakeTranslucentImage(TIEBitmap& out, int width, int height, uint32_t seed)
{
    MakeTestImage(out, width, height, seed);
    TIEBitmap& alpha = out.AlphaPlane();
    alpha.AllMax = false;
    // The top row is fully transparent, and the other rows ramp alpha from 0 at the left to 255 at
    // the right edge.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            alpha.RowPointer(y)[x] = y == 0 ? 0 : uint8_t(x * 255 / std::max(width - 1, 1));
}

void MakeFewColorImage(TIEBitmap& out, int width, int height, int colors, bool gray)
{
    // ASSERT_TRUE returns from this void function if allocation fails, leaving out unfilled.
    ASSERT_TRUE(out.Allocate(width, height, TIEPixelFormat::Rgb24));
    for (int y = 0; y < height; ++y) {
        uint8_t* row = out.RowPointer(y);
        for (int x = 0; x < width; ++x) {
            // Columns fall into bands of 7 and rows into bands of 5, and every third column on odd
            // rows also adds x; colors must be nonzero for the modulo.
            const int i = ((x / 7) * 3 + (y / 5) + (x % 3 == 0 && y % 2 ? x : 0)) % colors;
            if (gray)
                row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = uint8_t(i * 255 / std::max(1, colors - 1));
            else
                row[3 * x] = uint8_t(i * 37), row[3 * x + 1] = uint8_t(255 - i * 11), row[3 * x + 2] = uint8_t(i * 89);
        }
    }
}

void MakeSourceImage(TIEBitmap& out, int width, int height, int colors, bool bw1, uint32_t seed)
{
    // colors 0 selects the smooth test image; bw1 then reduces either picture to 1 bit.
    if (colors)
        MakeFewColorImage(out, width, height, colors);
    else
        MakeTestImage(out, width, height, seed);
    if (bw1)
        out.SetPixelFormat(TIEPixelFormat::Bw1);
}

void MakeRgb(TIEBitmap& out, int width, int height, const std::function<TIERGB(int x, int y)>& color)
{
    ASSERT_TRUE(out.Allocate(width, height, TIEPixelFormat::Rgb24));
    for (int y = 0; y < height; ++y) {
        uint8_t* row = out.RowPointer(y);
        for (int x = 0; x < width; ++x) {
            const TIERGB c = color(x, y);
            // Copies the first three bytes of c in TIERGB's layout; RgbAt reads them back in the
            // same order.
            std::memcpy(row + 3 * x, &c, 3);
        }
    }
}

TIERGB RgbAt(TIEBitmap& b, int x, int y)
{
    const uint8_t* p = b.RowPointer(y) + 3 * x;
    return TIERGB {p[0], p[1], p[2]};
}

bool BitAt(TIEBitmap& b, int x, int y)
{
    // 1-bit rows store the most significant bit first; e.g. x = 10 reads byte 1 with mask 0x80 >>
    // 2 = 0x20.
    return (b.RowPointer(y)[x >> 3] & (0x80 >> (x & 7))) != 0;
}

std::string RgbText(TIERGB c)
{
    return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    // Little-endian store; b needs two bytes from at onward, and Put32 needs four.
    PutLe16(&b[at], v);
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    PutLe32(&b[at], v);
}

uint32_t Get16(const std::vector<uint8_t>& b, size_t at)
{
    return Le16(&b[at]);
}

uint32_t Get32(const std::vector<uint8_t>& b, size_t at)
{
    return Le32(&b[at]);
}

bool RunCodec(TIEStream& stream, const std::function<void(TIEStream&, TProgressRec&)>& codec)
{
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    // A codec stops by setting *Aborting; the return value tells whether it did.
    codec(stream, progress);
    return aborting;
}

bool ReadFromBytes(const std::vector<uint8_t>& bytes, const std::function<void(TIEStream&, TProgressRec&)>& read)
{
    TIEMemoryStream stream(bytes.data(), int64_t(bytes.size()));
    return RunCodec(stream, read);
}

std::vector<uint8_t> WriteToBytes(bool& aborted, const std::function<void(TIEStream&, TProgressRec&)>& write)
{
    TIEMemoryStream stream;
    // The written bytes are returned even when the codec aborted, so a test can inspect a partial
    // file.
    aborted = RunCodec(stream, write);
    return stream.TakeBytes();
}

void ExpectCutsAbort(const std::vector<uint8_t>& file, size_t needed,
                     const std::function<bool(const std::vector<uint8_t>&)>& read)
{
    // Every prefix shorter than the whole file is tried. Those shorter than needed must abort,
    // while longer cuts may load or abort.
    for (size_t len = 0; len < file.size(); ++len) {
        const std::vector<uint8_t> cut(file.begin(), file.begin() + std::ptrdiff_t(len));
        const bool aborted = read(cut);
        if (len < needed) {
            EXPECT_TRUE(aborted) << "cut at " << len;
        }
    }
}

TIEStatus LoadStatus(int32_t fileType, const std::vector<uint8_t>& bytes)
{
    TIEBitmap bitmap;
    TImageIO io(&bitmap);
    TIEMemoryStream in(bytes.data(), int64_t(bytes.size()));
    // The picture that was read is dropped; only the status the loader set comes back.
    io.LoadFromStream(fileType, in);
    return io.Status;
}

void ExpectFailures(int32_t fileType, const std::vector<TFailureCase>& cases)
{
    // Each case must give its expected failure kind and a reason containing word; what labels the
    // case in any message.
    for (const TFailureCase& c : cases) {
        const TIEStatus status = LoadStatus(fileType, c.file);
        EXPECT_EQ(status.Failure, c.failure) << c.what << ": " << status.Reason;
        EXPECT_NE(status.Reason.find(c.word), std::string::npos) << c.what << ": " << status.Reason;
    }
}

std::vector<uint8_t> PackGif(int codeSize, const std::vector<int>& codes, bool terminate)
{
    // Packs codes least significant bit first at the current width, as a GIF decoder would read
    // them. A clear code resets the width, the first code after a clear adds no table entry, and
    // each later code adds one. The width grows when next reaches 1 << width, up to 12. E.g. with
    // codeSize 2, the third data code brings next to 8, so later codes take 4 bits.
    const int clear = 1 << codeSize, end = clear + 1;
    int width = codeSize + 1, next = end + 1;
    bool first = true;
    std::vector<uint8_t> data;
    uint32_t acc = 0;
    int bits = 0;
    for (const int code : codes) {
        acc |= uint32_t(code) << bits;
        bits += width;
        while (bits >= 8) {
            data.push_back(uint8_t(acc));
            acc >>= 8;
            bits -= 8;
        }
        if (code == clear) {
            width = codeSize + 1, next = end + 1, first = true;
            continue;
        }
        if (code == end)
            continue;
        if (!first && next < 4096)
            ++next;
        first = false;
        if (next >= (1 << width) && width < 12)
            ++width;
    }
    if (bits > 0)
        data.push_back(uint8_t(acc));
    std::vector<uint8_t> out { uint8_t(codeSize) };
    // Data goes in sub-blocks of at most 255 bytes, each after its length byte; terminate appends
    // the empty block that ends the sequence.
    for (size_t i = 0; i < data.size(); i += 255) {
        const size_t n = std::min<size_t>(255, data.size() - i);
        out.push_back(uint8_t(n));
        out.insert(out.end(), data.begin() + long(i), data.begin() + long(i + n));
    }
    if (terminate)
        out.push_back(0);
    return out;
}

// Re-runs this test binary with --gtest_filter set to test, the childFlag variable set to 1, and
// Qt's offscreen platform reading a one-screen 1280 x 1024, 96 dpi config. QT_SCALE_FACTOR is set
// to scale. Returns the child's exit code, with its combined output in output.
int RunSelfAtScale(const std::string& childFlag, const std::string& test, const std::string& scale,
    std::string& output)
{
    TempDir dir;
    const std::string config = dir.File("screen.json");
    const std::string json = R"({"screens": [{"name": "big", "x": 0, "y": 0, "width": 1280, "height": 1024,)"
                             R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    WriteFileBytes(config, std::vector<uint8_t>(json.begin(), json.end()));
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    return Run(childFlag + "=1 QT_SCALE_FACTOR=" + scale + " QT_QPA_PLATFORM=offscreen:configfile=" + Quote(config)
            + " " + Quote(self) + " --gtest_filter=" + test + " 2>&1",
        &output);
}

}  // namespace pixmill::test
