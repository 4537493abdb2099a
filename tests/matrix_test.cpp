// Every output format from every input format, for each colour mode the Convert dialog offers: the run
// converts, the new file carries the row's extension, reads back by content at the right size, and its
// pixels keep the promise of the colour mode.
#include "engine/conversionrun.h"
#include "imaging/io/formattable.h"
#include "imaging/core/iestream.h"
#include "imaging/io/imageio.h"
#include "imaging/proc/imageproc.h"
#include "support/testsupport.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <sstream>

using namespace pixmill;
namespace fs = std::filesystem;

namespace {

constexpr int PicW = 37, PicH = 23; // odd on purpose: row padding and partial bytes

// Pixels as RGB triplets plus alpha (255 everywhere when the image has no alpha plane).
struct TDecoded {
    int W = 0, H = 0;
    std::vector<TIERGB> Rgb;
    std::vector<uint8_t> Alpha;
    bool HasAlphaPlane = false;
    TIEPixelFormat Format = TIEPixelFormat::Empty; // as the reader left the buffer

    const TIERGB& At(int x, int y) const { return Rgb[size_t(y) * W + x]; }
    uint8_t AlphaAt(int x, int y) const { return Alpha[size_t(y) * W + x]; }
    bool Opaque() const
    {
        return std::all_of(Alpha.begin(), Alpha.end(), [](uint8_t a) { return a == 255; });
    }
    // Pixels that on/off transparency hides: those less than half opaque.
    bool HidesPixels() const
    {
        return std::any_of(Alpha.begin(), Alpha.end(), [](uint8_t a) { return a < 128; });
    }
    // The colours of the visible pixels: a fully transparent one shows none (a GIF keys it with a
    // palette entry of the writer's choosing).
    std::set<uint32_t> Colors() const
    {
        std::set<uint32_t> s;
        for (size_t i = 0; i < Rgb.size(); ++i)
            if (Alpha[i] != 0)
                s.insert(uint32_t(Rgb[i].r) << 16 | uint32_t(Rgb[i].g) << 8 | Rgb[i].b);
        return s;
    }
};

void Decode(TIEBitmap& b, TDecoded& out)
{
    out.W = b.Width();
    out.H = b.Height();
    out.HasAlphaPlane = b.HasAlphaPlane();
    out.Format = b.PixelFormat();
    out.Rgb.resize(size_t(out.W) * out.H);
    out.Alpha.assign(out.Rgb.size(), 255);
    for (int y = 0; y < out.H; ++y)
        for (int x = 0; x < out.W; ++x)
            out.Rgb[size_t(y) * out.W + x] = b.PixelRgb(x, y);
    if (b.HasAlphaPlane()) {
        TIEBitmap& a = b.AlphaPlane();
        for (int y = 0; y < out.H; ++y)
            std::copy_n(a.RowPointer(y), out.W, out.Alpha.begin() + std::ptrdiff_t(y) * out.W);
    }
}

// Reads a file as the run does (by extension); false when the read fails.
bool LoadByExtension(const std::string& path, TDecoded& out)
{
    TIEBitmap b;
    TImageIO io(&b);
    io.LoadImage(path);
    if (io.AbortFlag || b.Width() <= 0 || b.Height() <= 0)
        return false;
    Decode(b, out);
    return true;
}

// Reads a file by content detection alone; false when the read fails.
bool LoadByContent(const std::string& path, TDecoded& out)
{
    TIEFileStream stream;
    if (!stream.Open(path, TIEFileStream::Mode::Read))
        return false;
    TIEBitmap b;
    TImageIO io(&b);
    io.LoadFromStreamAuto(stream);
    if (io.AbortFlag || b.Width() <= 0 || b.Height() <= 0)
        return false;
    Decode(b, out);
    return true;
}

// A gradient under a few solid blocks and a diagonal: well over 256 colours, some of them pure.
void MakeMainPicture(TIEBitmap& b)
{
    b.Allocate(PicW, PicH, TIEPixelFormat::Rgb24);
    for (int y = 0; y < PicH; ++y) {
        uint8_t* row = b.RowPointer(y);
        for (int x = 0; x < PicW; ++x) {
            TIERGB c { uint8_t(255 - x * 6), uint8_t(y * 11), uint8_t(x * 7) }; // blue, green, red
            if (x < 6 && y < 6)
                c = { 0, 0, 255 }; // red
            else if (x >= 31 && y < 6)
                c = { 255, 0, 0 }; // blue
            else if (x < 6 && y >= 17)
                c = { 255, 255, 255 };
            else if (x >= 31 && y >= 17)
                c = { 0, 0, 0 };
            else if (x == y + 7)
                c = { 0, 255, 255 }; // yellow
            std::memcpy(row + 3 * x, &c, 3);
        }
    }
}

// Checks, a frame and a diagonal in black and white.
void MakeBwPicture(TIEBitmap& b)
{
    b.Allocate(PicW, PicH, TIEPixelFormat::Bw1);
    for (int y = 0; y < PicH; ++y) {
        uint8_t* row = b.RowPointer(y);
        std::memset(row, 0, size_t(b.RowLength()));
        for (int x = 0; x < PicW; ++x) {
            const bool white
                = x == 0 || y == 0 || x == PicW - 1 || y == PicH - 1 || x == y ? false : ((x / 4 + y / 3) & 1) != 0;
            if (white)
                row[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
    }
}

// Degenerate sizes: one pixel, and one row.
void MakeDot(TIEBitmap& b)
{
    b.Allocate(1, 1, TIEPixelFormat::Rgb24);
    const TIERGB c { 30, 200, 10 };
    std::memcpy(b.RowPointer(0), &c, 3);
}

void MakeLine(TIEBitmap& b)
{
    b.Allocate(61, 1, TIEPixelFormat::Rgb24);
    for (int x = 0; x < 61; ++x) {
        const TIERGB c { uint8_t(x * 4), uint8_t(255 - x * 4), uint8_t(x < 30 ? 40 : 220) };
        std::memcpy(b.RowPointer(0) + 3 * x, &c, 3);
    }
}

// The main picture with a transparent corner and an alpha ramp.
void MakeAlphaPicture(TIEBitmap& b)
{
    MakeMainPicture(b);
    TIEBitmap& a = b.AlphaPlane();
    for (int y = 0; y < PicH; ++y)
        for (int x = 0; x < PicW; ++x)
            a.RowPointer(y)[x] = x < 10 && y < 8 ? 0 : y > 15 ? uint8_t(255 - (x * 5)) : 255;
}

struct TSource {
    std::string Path;
    std::string Label;
    TDecoded Ref; // the source as our reader sees it
    void (*Exact)(TIEBitmap&) = nullptr; // the picture it must hold exactly, when lossless
    bool Core = false; // also converted with every non-default option set
};

struct TSourceSet {
    std::unique_ptr<test::TempDir> Dir;
    std::vector<TSource> List;
    std::vector<std::string> Missing; // sources whose codec has not landed
    std::string Error; // a fixture that could not be made
};

bool CanRead(const std::string& ext)
{
    const TIEFileFormatInfo* info = IEFileFormatGetInfo2(ext);
    return info && info->ReadFunction;
}

bool CanWrite(int32_t type)
{
    const TIEFileFormatInfo* info = IEFileFormatGetInfo(type);
    return info && info->WriteFunction;
}

void MakeSources(TSourceSet& set);

// Made on first use and shared by every test of the program (the LZW hooks go in first).
const TSourceSet& Sources()
{
    static TSourceSet set;
    if (!set.Dir)
        MakeSources(set);
    return set;
}

void AddSource(TSourceSet& set, const std::string& path, const std::string& label, void (*exact)(TIEBitmap&) = nullptr)
{
    TSource s;
    s.Path = path;
    s.Label = label;
    s.Exact = exact;
    if (!LoadByExtension(path, s.Ref)) {
        set.Error += label + ": our reader refuses the source; ";
        return;
    }
    set.List.push_back(std::move(s));
}

// How a source written by us relates to its picture.
enum TSourceFlags : int {
    Lossy = 0,
    Lossless = 1, // reads back as the picture, pixel for pixel
    Core = 2, // goes through every option set too
};

// Writes one source with our writer; prepare sets the parameters (and may change the picture).
void OwnSource(TSourceSet& set, const std::string& name, int32_t type, void (*make)(TIEBitmap&),
    const std::function<void(TIEBitmap&, TIOParamsVals&)>& prepare, int flags = Lossless)
{
    const std::string ext = fs::path(name).extension().string();
    if (!CanRead(ext) || !CanWrite(type)) {
        set.Missing.push_back(name + " (" + IEFileFormatGetInfo(type)->FullName + " codec)");
        return;
    }
    TIEBitmap b;
    make(b);
    TImageIO io(&b);
    if (prepare)
        prepare(b, io.Params);
    const std::string path = set.Dir->File(name);
    io.SaveToFile(type, path);
    if (io.AbortFlag) {
        set.Error += name + ": our writer failed; ";
        return;
    }
    AddSource(set, path, name + " (ours)", (flags & Lossless) ? make : nullptr);
    if ((flags & Core) && !set.List.empty() && set.List.back().Path == path)
        set.List.back().Core = true;
}

// A peer's command line that writes a source; all of them run at once (peers start slowly).
struct TPeerJob {
    std::string Tool, Name, Path, Command;
    void (*Exact)(TIEBitmap&) = nullptr;
};

void PeerSource(TSourceSet& set, std::vector<TPeerJob>& jobs, const std::string& tool, const std::string& name,
    const std::function<std::string(const std::string& path)>& command, void (*exact)(TIEBitmap&))
{
    if (test::PeerTool(tool).empty())
        return;
    const std::string ext = fs::path(name).extension().string();
    if (!CanRead(ext)) {
        set.Missing.push_back(name + " (" + tool + "; no reader for " + ext + ")");
        return;
    }
    const std::string path = set.Dir->File(name);
    jobs.push_back({ tool, name, path, command(path), exact });
}

void RunPeers(TSourceSet& set, const std::vector<TPeerJob>& jobs)
{
    std::string script;
    for (const TPeerJob& j : jobs)
        script += "( (" + j.Command + ") >" + test::Quote(j.Path + ".log") + " 2>&1; echo $? >"
            + test::Quote(j.Path + ".rc") + ") & ";
    test::Run(script + "wait");
    for (const TPeerJob& j : jobs) {
        const std::vector<uint8_t> rc = test::ReadFileBytes(j.Path + ".rc");
        if (rc.empty() || rc[0] != '0') {
            const std::vector<uint8_t> log = test::ReadFileBytes(j.Path + ".log");
            set.Error += j.Name + ": " + j.Tool + " failed: " + std::string(log.begin(), log.end()) + "; ";
            continue;
        }
        AddSource(set, j.Path, j.Name + " (" + j.Tool + ")", j.Exact);
    }
}

// Converts a PPM or PNG made by us into another format with ImageMagick.
void MagickSource(TSourceSet& set, std::vector<TPeerJob>& jobs, const std::string& from, const std::string& name,
    const std::string& options, const std::string& format, void (*exact)(TIEBitmap&) = nullptr)
{
    PeerSource(
        set, jobs, "convert", name,
        [&](const std::string& path) {
            return "/usr/bin/convert " + test::Quote(from) + " " + options + " " + test::Quote(format + ":" + path);
        },
        exact);
}

// Little-endian byte building for the metafile fixtures.
struct TBytes {
    std::vector<uint8_t> B;
    TBytes& U16(int v)
    {
        B.push_back(uint8_t(v));
        B.push_back(uint8_t(v >> 8));
        return *this;
    }
    TBytes& U32(uint32_t v) { return U16(int(v & 0xFFFF)).U16(int(v >> 16)); }
};

// A placeable WMF of 370 x 230 units at 960 units per inch (37 x 23 pixels at 96 dpi): a light field
// under a darker rectangle, both outlined by the default black pen. Soft colours keep JPEG's chroma
// subsampling from dominating the error of lossy targets.
std::vector<uint8_t> MakeWmf()
{
    TBytes r; // the records after the header
    auto record = [&](int function, std::initializer_list<int> params) {
        r.U32(uint32_t(3 + params.size())).U16(function);
        for (int p : params)
            r.U16(p);
    };
    record(0x020B, { 0, 0 }); // SetWindowOrg(y, x)
    record(0x020C, { 230, 370 }); // SetWindowExt(y, x)
    record(0x02FC, { 0, 0xC8D2, 0x00BE, 0 }); // CreateBrushIndirect: solid, 0x00BEC8D2
    record(0x012D, { 0 }); // SelectObject
    record(0x041B, { 230, 370, 0, 0 }); // Rectangle(bottom, right, top, left)
    record(0x01F0, { 0 }); // DeleteObject
    record(0x02FC, { 0, 0x5A3C, 0x0078, 0 }); // CreateBrushIndirect: solid, 0x00785A3C
    record(0x012D, { 0 });
    record(0x041B, { 150, 250, 50, 80 });
    record(0x0000, {}); // EOF
    TBytes f;
    f.U32(0x9AC6CDD7).U16(0).U16(0).U16(0).U16(370).U16(230).U16(960).U32(0);
    int checksum = 0;
    for (size_t i = 0; i < f.B.size(); i += 2)
        checksum ^= f.B[i] | (f.B[i + 1] << 8);
    f.U16(checksum);
    const uint32_t words = uint32_t(9 + r.B.size() / 2);
    f.U16(1).U16(9).U16(0x0300).U32(words).U16(1).U32(7).U16(0);
    f.B.insert(f.B.end(), r.B.begin(), r.B.end());
    return f.B;
}

// An EMF with the same picture: bounds 0..36 x 0..22 device pixels, frame in 0.01 mm at 96 dpi.
std::vector<uint8_t> MakeEmf()
{
    TBytes r;
    int records = 1;
    auto record = [&](uint32_t type, std::initializer_list<uint32_t> params) {
        r.U32(type).U32(uint32_t(8 + 4 * params.size()));
        for (uint32_t p : params)
            r.U32(p);
        ++records;
    };
    record(39, { 1, 0, 0x00BEC8D2, 0 }); // CreateBrushIndirect: handle 1, solid
    record(37, { 1 }); // SelectObject
    record(43, { 0, 0, 37, 23 }); // Rectangle
    record(40, { 1 }); // DeleteObject
    record(39, { 1, 0, 0x00785A3C, 0 });
    record(37, { 1 });
    record(43, { 8, 5, 25, 15 });
    record(14, { 0, 16, 20 }); // EOF
    TBytes f;
    const uint32_t size = uint32_t(88 + r.B.size());
    f.U32(1).U32(88);
    f.U32(0).U32(0).U32(36).U32(22); // bounds (inclusive)
    f.U32(0).U32(0).U32(37 * 2540 / 96).U32(23 * 2540 / 96); // frame, 0.01 mm
    f.U32(0x464D4520).U32(0x10000).U32(size).U32(uint32_t(records)); // " EMF", version, bytes, records
    f.U16(2).U16(0).U32(0).U32(0).U32(0); // handles, reserved, description, palette
    f.U32(1024).U32(768).U32(271).U32(203); // reference device: pixels, millimetres
    f.B.insert(f.B.end(), r.B.begin(), r.B.end());
    return f.B;
}

void MakeSources(TSourceSet& set)
{
    set.Dir = std::make_unique<test::TempDir>();
    using P = TIOParamsVals;
    auto gray = [](TIEBitmap& b, P& p) {
        TImageProc(&b).ConvertToGray();
        p.BitsPerSample = 8;
        p.SamplesPerPixel = 1;
    };
    auto oneBit = [](TIEBitmap&, P& p) {
        p.BitsPerSample = 1;
        p.SamplesPerPixel = 1;
    };
    OwnSource(set, "main-bmp.bmp", ioBMP, MakeMainPicture, nullptr, Lossless | Core);
    OwnSource(set, "main-os2.dib", ioBMP, MakeMainPicture, [](TIEBitmap&, P& p) { p.BmpHeaderKind = 3; });
    OwnSource(
        set, "main-rle8.rle", ioBMP, MakeMainPicture,
        [](TIEBitmap& b, P& p) {
            TImageProc(&b).ConvertTo(256, BwOrdered);
            p.BitsPerSample = 8;
            p.SamplesPerPixel = 1;
            p.BmpRle = true;
        },
        Lossy | Core);
    OwnSource(set, "main-gif.gif", ioGIF, MakeMainPicture, nullptr, Lossy | Core);
    OwnSource(
        set, "main-jpeg.jpg", ioJPEG, MakeMainPicture, [](TIEBitmap&, P& p) { p.JpegQuality = 95; }, Lossy);
    OwnSource(set, "main-jp2.jp2", ioJP2, MakeMainPicture, nullptr);
    OwnSource(
        set, "main-j2k.j2k", ioJ2K, MakeMainPicture, [](TIEBitmap&, P& p) { p.J2kRate = 0.5; }, Lossy);
    OwnSource(set, "main-pcx.pcx", ioPCX, MakeMainPicture, nullptr);
    OwnSource(set, "main-ppm.ppm", ioPXM, MakeMainPicture, nullptr);
    OwnSource(set, "main-pgm.pgm", ioPXM, MakeMainPicture, gray, Lossy | Core);
    OwnSource(set, "main-png.png", ioPNG, MakeMainPicture, nullptr);
    OwnSource(set, "main-tiff.tif", ioTIFF, MakeMainPicture, [](TIEBitmap&, P& p) { p.TiffCompression = 5; });
    OwnSource(set, "main-tga.tga", ioTGA, MakeMainPicture, nullptr);
    OwnSource(set, "main-ico.ico", ioICO, MakeMainPicture, [](TIEBitmap&, P& p) {
        p.IcoSizes = {};
        p.IcoBitCounts = {};
        p.IcoSizes[0] = TIcoSize { PicW, PicH };
        p.IcoBitCounts[0] = 24;
    });
    OwnSource(set, "alpha-png.png", ioPNG, MakeAlphaPicture, nullptr, Lossless | Core);
    OwnSource(set, "alpha-tga.tga", ioTGA, MakeAlphaPicture, [](TIEBitmap&, P& p) { p.TgaRle = false; });
    OwnSource(set, "dot-bmp.bmp", ioBMP, MakeDot, nullptr);
    OwnSource(set, "line-png.png", ioPNG, MakeLine, nullptr);
    OwnSource(set, "bw-pbm.pbm", ioPXM, MakeBwPicture, oneBit, Lossless | Core);
    OwnSource(set, "bw-bmp.bmp", ioBMP, MakeBwPicture, oneBit);
    OwnSource(set, "bw-png.png", ioPNG, MakeBwPicture, oneBit);
    OwnSource(set, "bw-gif.gif", ioGIF, MakeBwPicture, oneBit);
    OwnSource(set, "bw-pcx.pcx", ioPCX, MakeBwPicture, oneBit);
    OwnSource(set, "bw-fax.tif", ioTIFF, MakeBwPicture, [](TIEBitmap&, P& p) {
        p.BitsPerSample = 1;
        p.SamplesPerPixel = 1;
        p.TiffCompression = 4;
    });

    // The same pictures written by a peer.
    const std::string ppm = set.Dir->File("peer.ppm"), rgba = set.Dir->File("peer-alpha.png");
    {
        TIEBitmap b;
        MakeMainPicture(b);
        TImageIO io(&b);
        io.SavePnm(ppm);
        TIEBitmap a;
        MakeAlphaPicture(a);
        TImageIO ioa(&a);
        ioa.SavePng(rgba);
        if (io.AbortFlag || ioa.AbortFlag)
            set.Error += "peer inputs could not be written; ";
    }
    std::vector<TPeerJob> peers;
    const auto main = MakeMainPicture;
    const auto alpha = MakeAlphaPicture;
    MagickSource(set, peers, ppm, "magick-bmp.bmp", "-type TrueColor", "BMP3", main);
    MagickSource(set, peers, ppm, "magick-bmp4.bmp", "+dither -colors 16", "BMP3");
    MagickSource(set, peers, ppm, "magick-gif.gif", "", "GIF");
    MagickSource(set, peers, ppm, "magick-jpeg.jpeg", "-quality 92", "JPEG");
    MagickSource(set, peers, ppm, "magick-png.png", "", "PNG24", main);
    MagickSource(set, peers, ppm, "magick-png48.png", "-depth 16", "PNG48", main);
    MagickSource(set, peers, ppm, "magick-png8.png", "-colors 200", "PNG8");
    MagickSource(set, peers, ppm, "magick-tiff.tiff", "-compress lzw -endian MSB", "TIFF", main);
    MagickSource(set, peers, ppm, "magick-pcx.pcx", "", "PCX", main);
    // ImageMagick 6.9 stores Targa rows top first under a bottom-first descriptor (netpbm and we read
    // such files upside down), so the peer for Targa is netpbm.
    PeerSource(
        set, peers, "ppmtotga", "netpbm-tga.tga",
        [&](const std::string& path) {
            return "/usr/bin/ppmtotga -rgb " + test::Quote(ppm) + " > " + test::Quote(path);
        },
        main);
    MagickSource(set, peers, ppm, "magick-pgm.pgm", "-colorspace Gray", "PGM");
    MagickSource(set, peers, ppm, "magick-pgm16.pgm", "-colorspace Gray -depth 16", "PGM");
    MagickSource(set, peers, ppm, "magick-pbm.pbm", "-monochrome", "PBM");
    MagickSource(set, peers, ppm, "magick-jp2.jp2", "", "JP2");
    MagickSource(set, peers, rgba, "magick-rgba-tif.tif", "-compress zip", "TIFF", alpha);
    MagickSource(set, peers, rgba, "magick-rgba-ico.ico", "", "ICO", alpha);
    RunPeers(set, peers);
    // A cursor: the same directory with type 2.
    if (CanRead(".cur") && fs::exists(set.Dir->File("magick-rgba-ico.ico"))) {
        std::vector<uint8_t> cur = test::ReadFileBytes(set.Dir->File("magick-rgba-ico.ico"));
        if (cur.size() > 22) {
            cur[2] = 2;
            test::WriteFileBytes(set.Dir->File("magick-rgba-cur.cur"), cur);
            AddSource(set, set.Dir->File("magick-rgba-cur.cur"), "magick-rgba-cur.cur (ImageMagick icon as a cursor)");
        }
    }
    // The other extensions the readers answer to, on copies of sources made above.
    for (const auto& [from, name] : { std::pair { "bw-fax.tif", "ext-fax.fax" }, { "bw-fax.tif", "ext-g3n.g3n" },
             { "main-tiff.tif", "ext-g3f.g3f" }, { "main-jpeg.jpg", "ext-jpe.jpe" },
             { "main-tga.tga", "ext-targa.targa" }, { "main-ppm.ppm", "ext-pxm.pxm" } }) {
        std::error_code ec;
        if (fs::copy_file(set.Dir->File(from), set.Dir->File(name), ec))
            AddSource(set, set.Dir->File(name), std::string(name) + " (copy of " + from + ")");
    }
    // Metafiles are rendered, so what our renderer makes of them is the reference.
    for (const auto& [name, bytes] : { std::pair { std::string("meta-wmf.wmf"), MakeWmf() },
             std::pair { std::string("meta-emf.emf"), MakeEmf() } }) {
        if (!CanRead(fs::path(name).extension().string())) {
            set.Missing.push_back(name + " (no metafile reader)");
            continue;
        }
        test::WriteFileBytes(set.Dir->File(name), bytes);
        AddSource(set, set.Dir->File(name), name + " (built here)");
    }
}

// What a row and its settings promise for the pixels of a colour mode.
enum class TKind { BlackWhite, Max16, Max256, Gray, True };

struct TExpect {
    TKind Kind = TKind::True;
    int32_t FileType = ioUnknown;
    bool Lossy = false; // JPEG and lossy JPEG 2000
    double MeanBound = 0; // largest mean channel error when lossy
    int MaxDiff = 0; // true colour through CMYK rounds by a step or two
    bool Icon = false; // resampled to 256 x 256
    bool AlphaExact = false; // transparency written as it was
    bool AlphaBinary = false; // transparent where the source was less than half opaque
    bool KeyRed = false; // GIF keyed on pure red: one colour comes back transparent
    int Bits = 24; // bits per pixel the file stores, by its header
    int AlphaBits = 0; // more bits when the source has transparency
    int BitsOr = -1; // another depth the writer may choose
    bool BwKeepsOneBit = false; // a one-bit source stays one bit, whatever the mode
    bool AlphaPlaneWidens = false; // hidden pixels take a palette entry of their own
};

// The options-dialog choices a variant makes, by name; the run gets them as its settings sections.
struct TQualityChoice {
    int Quality = 0;
    bool Lossless = false;
    int Effort = 0;
};
struct TOptionsSet {
    int GifVersion = 89;
    bool GifInterlaced = false;
    bool GifTransparent = false;
    TColor GifTransparentColor = 0;
    bool JpegProgressive = false;
    int JpegCompression = 10;
    int JpegSmoothing = 10;
    int J2kCompression = 75; // 0 = lossless
    int PcxVersion = 5;
    bool PngInterlaced = false;
    int PngCompression = 5;
    int TiffCompression = 0;
    bool TiffCmyk = false;
    int TgaRle = 1;
    char BmpHeader = 'W';
    int BmpRle = 0;
    char DibHeader = 'W';
    int DibRle = 0;
    TQualityChoice Webp { 80, false, 4 }, Avif { 60, false, 6 }, Jxl { 90, false, 7 }, Heic { 50, false, 0 };
};

TFormatSettings ToSettings(const TOptionsSet& o)
{
    TFormatSettings s;
    s.Section("GIF").Set("Version", o.GifVersion == 87 ? 0 : 1);
    s.Section("GIF").Set("Interlaced", o.GifInterlaced);
    s.Section("GIF").Set("Transparent", o.GifTransparent);
    s.Section("GIF").Set("Color", int(o.GifTransparentColor));
    s.Section("JPEG").Set("Progressive", o.JpegProgressive);
    s.Section("JPEG").Set("Compress", o.JpegCompression);
    s.Section("JPEG").Set("Smooth", o.JpegSmoothing);
    s.Section("JPEG2000").Set("Lossy", o.J2kCompression > 0);
    s.Section("JPEG2000").Set("Compress", o.J2kCompression);
    s.Section("PCX").Set("Version", o.PcxVersion);
    s.Section("PNG").Set("Interlaced", o.PngInterlaced);
    s.Section("PNG").Set("Compression", o.PngCompression);
    s.Section("TIFF").Set("Compress", o.TiffCompression);
    s.Section("TIFF").Set("Color", o.TiffCmyk);
    s.Section("TGA").Set("Compress", o.TgaRle);
    s.Section("BMP").Set("Format", o.BmpHeader == 'O');
    s.Section("BMP").Set("Encode", o.BmpRle);
    s.Section("DIB").Set("Format", o.DibHeader == 'O');
    s.Section("DIB").Set("Encode", o.DibRle);
    for (const auto& [section, q] : { std::pair { "WEBP", o.Webp }, { "AVIF", o.Avif }, { "JXL", o.Jxl }, { "HEIC", o.Heic } }) {
        s.Section(section).Set("Quality", q.Quality);
        s.Section(section).Set("Lossless", q.Lossless);
        s.Section(section).Set(std::string(section) == "AVIF" ? "Speed" : "Effort", q.Effort);
    }
    return s;
}

// What the matrix expects of each entry, kept apart from the entries' own declarations.
enum class TFormatStep { GIF, JPEG, JPEG2000, PCX, PBM, PGM, PPM, PNG, TIFF, Targa, BMP, Icon, WindowsRLE, WebP, AVIF, JXL, HEIC };

TFormatStep StepOf(int index)
{
    using enum TFormatStep;
    static const TFormatStep steps[28] = { GIF, JPEG, JPEG, JPEG, JPEG2000, JPEG2000, JPEG2000, JPEG2000, JPEG2000, PCX,
        PBM, PGM, PNG, PPM, TIFF, Targa, Targa, Targa, Targa, Targa, BMP, BMP, Icon, WindowsRLE, WebP, AVIF, JXL, HEIC };
    return steps[size_t(index)];
}

const TQualityChoice& QualityOf(const TOptionsSet& s, TFormatStep step)
{
    return step == TFormatStep::AVIF ? s.Avif : step == TFormatStep::JXL ? s.Jxl : step == TFormatStep::HEIC ? s.Heic : s.Webp;
}

// One set of options-dialog settings.
struct TVariant {
    const char* Name;
    std::function<void(TOptionsSet&)> Apply;
};

std::vector<TVariant> VariantsFor(TFormatStep step)
{
    auto none = [](TOptionsSet&) {};
    switch (step) {
    case TFormatStep::GIF:
        return { { "default", none },
            { "87a interlaced",
                [](TOptionsSet& s) {
                    s.GifVersion = 87;
                    s.GifInterlaced = true;
                } },
            { "transparent red", [](TOptionsSet& s) {
                 s.GifTransparent = true;
                 s.GifTransparentColor = 0x0000FF;
             } } };
    case TFormatStep::JPEG:
        return { { "default", none }, { "progressive q50 unsmoothed", [](TOptionsSet& s) {
                                           s.JpegProgressive = true;
                                           s.JpegCompression = 50;
                                           s.JpegSmoothing = 0;
                                       } } };
    case TFormatStep::JPEG2000:
        return { { "default (lossy 75)", none }, { "lossy 50", [](TOptionsSet& s) { s.J2kCompression = 50; } },
            { "lossless", [](TOptionsSet& s) { s.J2kCompression = 0; } } };
    case TFormatStep::PCX:
        return { { "version 5", none }, { "version 0", [](TOptionsSet& s) { s.PcxVersion = 0; } },
            { "version 2", [](TOptionsSet& s) { s.PcxVersion = 2; } } };
    case TFormatStep::PNG:
        return { { "default", none },
            { "interlaced level 9",
                [](TOptionsSet& s) {
                    s.PngInterlaced = true;
                    s.PngCompression = 9;
                } },
            { "level 0", [](TOptionsSet& s) { s.PngCompression = 0; } } };
    case TFormatStep::TIFF: {
        std::vector<TVariant> v;
        static const char* names[6] = { "LZW", "Huffman", "CCITT3", "CCITT4", "PackBits", "uncompressed" };
        for (int c = 0; c < 6; ++c)
            v.push_back({ names[c], [c](TOptionsSet& s) { s.TiffCompression = c; } });
        v.push_back({ "LZW CMYK", [](TOptionsSet& s) { s.TiffCmyk = true; } });
        v.push_back({ "PackBits CMYK", [](TOptionsSet& s) {
                         s.TiffCompression = 4;
                         s.TiffCmyk = true;
                     } });
        return v;
    }
    case TFormatStep::Targa: return { { "RLE", none }, { "uncompressed", [](TOptionsSet& s) { s.TgaRle = 0; } } };
    case TFormatStep::BMP:
        return { { "Windows header", none },
            { "OS/2 header", [](TOptionsSet& s) { s.BmpHeader = s.DibHeader = 'O'; } },
            { "RLE", [](TOptionsSet& s) { s.BmpRle = s.DibRle = 1; } } };
    case TFormatStep::WebP:
    case TFormatStep::JXL:
    case TFormatStep::HEIC:
        return { { "default", none },
            { "lossless", [](TOptionsSet& s) { s.Webp.Lossless = s.Jxl.Lossless = s.Heic.Lossless = true; } } };
    case TFormatStep::AVIF:
        return { { "default", none }, { "quality 100 (lossless), fastest", [](TOptionsSet& s) {
                                           s.Avif.Quality = 100;
                                           s.Avif.Effort = 10;
                                       } } };
    default: return { { "default", none } };
    }
}

int32_t FileTypeFor(int index)
{
    switch (StepOf(index)) {
    case TFormatStep::GIF: return ioGIF;
    case TFormatStep::JPEG: return ioJPEG;
    case TFormatStep::JPEG2000: return index == 6 ? ioJP2 : ioJ2K;
    case TFormatStep::PCX: return ioPCX;
    case TFormatStep::PBM:
    case TFormatStep::PGM:
    case TFormatStep::PPM: return ioPXM;
    case TFormatStep::PNG: return ioPNG;
    case TFormatStep::TIFF: return ioTIFF;
    case TFormatStep::Targa: return ioTGA;
    case TFormatStep::BMP:
    case TFormatStep::WindowsRLE: return ioBMP;
    case TFormatStep::Icon: return ioICO;
    case TFormatStep::WebP:
    case TFormatStep::AVIF:
    case TFormatStep::JXL:
    case TFormatStep::HEIC: return IEOutputFormat(index)->Writer;
    }
    return ioUnknown;
}

// ImageMagick's name for what a row writes (its own guess from .pix, .rle or .jpx would be wrong).
const char* MagickFormatFor(int index)
{
    switch (StepOf(index)) {
    case TFormatStep::GIF: return "GIF";
    case TFormatStep::JPEG: return "JPEG";
    case TFormatStep::JPEG2000: return index == 6 ? "JP2" : "J2K";
    case TFormatStep::PCX: return "PCX";
    case TFormatStep::PBM:
    case TFormatStep::PGM:
    case TFormatStep::PPM: return "PNM";
    case TFormatStep::PNG: return "PNG";
    case TFormatStep::TIFF: return "TIFF";
    case TFormatStep::Targa: return "TGA";
    case TFormatStep::BMP:
    case TFormatStep::WindowsRLE: return "BMP";
    case TFormatStep::Icon: return "ICO";
    case TFormatStep::WebP: return "WEBP";
    case TFormatStep::AVIF: return "AVIF";
    case TFormatStep::JXL: return "JXL";
    case TFormatStep::HEIC: return "HEIC";
    }
    return "";
}

// ImageMagick here decodes WebP only, and AVIF and HEIC with other colour conversions than the
// formats' own libraries: those files are judged by the formats' own decoders, through a PNG.
std::string PeerReadable(int index, const std::string& file, const std::string& pngDir)
{
    std::string tool;
    switch (StepOf(index)) {
    case TFormatStep::AVIF: tool = test::PeerTool("avifdec") + " --depth 8"; break;
    case TFormatStep::JXL: tool = test::PeerTool("djxl"); break;
    case TFormatStep::HEIC: tool = test::PeerTool("heif-convert"); break;
    default: return std::string(MagickFormatFor(index)) + ":" + file;
    }
    const std::string png = pngDir + "/" + std::to_string(std::hash<std::string> {}(file)) + ".png";
    std::string output;
    EXPECT_EQ(test::Run(tool + " " + test::Quote(file) + " " + test::Quote(png), &output), 0) << file << "\n" << output;
    return "PNG:" + png;
}

TKind KindOfMode(TColorMode mode)
{
    switch (mode) {
    case TColorMode::BlackWhite: return TKind::BlackWhite;
    case TColorMode::Colors16: return TKind::Max16;
    case TColorMode::Colors256: return TKind::Max256;
    case TColorMode::Gray: return TKind::Gray;
    default: return TKind::True;
    }
}

TExpect ExpectationFor(int index, const TOptionsSet& s, TColorMode mode)
{
    TExpect e;
    e.FileType = FileTypeFor(index);
    e.Kind = KindOfMode(mode);
    static const int bitsOfMode[7] = { 24, 1, 4, 8, 8, 24, 24 };
    e.Bits = bitsOfMode[size_t(mode)];
    switch (StepOf(index)) {
    case TFormatStep::GIF:
        e.AlphaBinary = true;
        e.KeyRed = s.GifTransparent;
        // Black and white plus a transparent entry needs two bits.
        e.AlphaPlaneWidens = mode == TColorMode::BlackWhite;
        break;
    case TFormatStep::JPEG:
        e.Lossy = true;
        // libjpeg at quality 90 with 2x2 chroma: about 10.4 on the main picture, 16.3 at quality 50.
        e.MeanBound = s.JpegCompression <= 10 ? 14 : 20;
        // Gray pixels go out in the colour space the parameters name: YCbCr unless the source was a
        // grayscale JPEG.
        if (mode == TColorMode::Gray)
            e.BitsOr = 24;
        break;
    case TFormatStep::JPEG2000:
        // About 43 at rate 0.05 (OpenJPEG's own encoder at ratio 20 gives 50) and 23 at rate 0.1.
        e.Lossy = s.J2kCompression > 0;
        // OpenJPEG counts a JP2 file's boxes against the rate, which costs a 37 x 23 picture dearly.
        e.MeanBound = s.J2kCompression >= 75 ? 55 : index == 6 ? 45 : 30;
        // Gray goes out as RGB unless the source was gray; a one-bit image as one-bit gray.
        if (mode == TColorMode::Gray)
            e.BitsOr = 24;
        e.BwKeepsOneBit = true;
        break;
    case TFormatStep::PBM:
        e.Kind = TKind::BlackWhite;
        e.Bits = 1;
        break;
    case TFormatStep::PGM:
        e.Kind = TKind::Gray;
        e.Bits = 8;
        break;
    case TFormatStep::PPM: e.Kind = TKind::True; break;
    case TFormatStep::PNG:
        // 16 and 256 colours are stored as RGB; transparency adds an alpha channel to RGB.
        e.AlphaExact = mode == TColorMode::Colors16 || mode == TColorMode::Colors256 || mode == TColorMode::TrueColor;
        if (e.AlphaExact) {
            e.Bits = 24;
            e.AlphaBits = 8;
        }
        break;
    case TFormatStep::TIFF:
        if (s.TiffCompression >= 1 && s.TiffCompression <= 3) {
            e.Kind = TKind::BlackWhite;
            e.Bits = 1;
        } else if (s.TiffCmyk && e.Kind == TKind::True) {
            e.MaxDiff = 2;
            e.Bits = 32;
        }
        break;
    case TFormatStep::Targa:
        // Only 256 colours take one sample; gray goes out as RGB, and transparency as 32 bits.
        e.Bits = mode == TColorMode::Colors256 ? 8 : 24;
        e.AlphaBits = mode == TColorMode::Colors256 ? 0 : 8;
        break;
    case TFormatStep::BMP:
        if ((index == 21 ? s.DibRle : s.BmpRle) == 1) {
            if (e.Kind != TKind::Gray)
                e.Kind = TKind::Max256;
            e.Bits = 8;
        }
        break;
    case TFormatStep::Icon:
        // The largest picture is a PNG: with the source's transparency, one bit where the source has.
        e.Icon = true;
        e.AlphaBits = 8;
        e.BwKeepsOneBit = true;
        break;
    case TFormatStep::WebP:
    case TFormatStep::AVIF:
    case TFormatStep::JXL:
    case TFormatStep::HEIC: {
        const TFormatStep step = StepOf(index);
        // Gray goes out as RGB; transparency as an alpha channel.
        e.Bits = 24;
        e.AlphaBits = 8;
        // AVIF has no lossless switch: quality 100 is lossless.
        e.Lossy = step == TFormatStep::AVIF ? s.Avif.Quality < 100 : !QualityOf(s, step).Lossless;
        e.AlphaExact = !e.Lossy;
        e.MeanBound = 20;
        break;
    }
    default: break;
    }
    return e;
}

// Checks one converted file against its source; returns "" or what went wrong.
std::string CheckOutput(const TSource& src, const std::string& target, const TExpect& e)
{
    std::ostringstream why;
    TImageIO probe;
    const int32_t detected = probe.DetectFileType(target, false);
    if (detected != e.FileType)
        why << "content detected as " << detected << ", want " << e.FileType << "; ";
    if (!probe.ParamsFromFile(target)) {
        why << "the header does not read; ";
    } else {
        int want = e.Bits + (src.Ref.Opaque() ? 0 : e.AlphaBits);
        if (e.BwKeepsOneBit && src.Ref.Format == TIEPixelFormat::Bw1)
            want = 1;
        if (e.AlphaPlaneWidens && src.Ref.HidesPixels())
            want = 2;
        const int stored = probe.Params.BitsPerSample * probe.Params.SamplesPerPixel;
        if (stored != want && stored != e.BitsOr)
            why << "stored with " << probe.Params.BitsPerSample << " x " << probe.Params.SamplesPerPixel
                << " bits, want " << want << " per pixel; ";
    }
    TDecoded got;
    if (!LoadByContent(target, got))
        return why.str() + "does not read back";
    const int wantW = e.Icon ? 256 : src.Ref.W, wantH = e.Icon ? 256 : src.Ref.H;
    if (got.W != wantW || got.H != wantH) {
        why << "size " << got.W << "x" << got.H << ", want " << wantW << "x" << wantH;
        return why.str();
    }
    const TDecoded& ref = src.Ref;
    const bool srcOpaque = ref.Opaque();

    // Transparency: an opaque source stays opaque; some formats keep what the source had. A GIF keyed
    // on a colour makes the pixels of its palette entry transparent, unless the image hides pixels
    // itself, whose reserved entry then wins.
    if (e.KeyRed && !ref.HidesPixels()) {
        std::set<uint32_t> keyed;
        for (size_t i = 0; i < got.Alpha.size(); ++i)
            if (got.Alpha[i] == 0)
                keyed.insert(uint32_t(got.Rgb[i].r) << 16 | uint32_t(got.Rgb[i].g) << 8 | got.Rgb[i].b);
        if (keyed.size() > 1)
            why << keyed.size() << " colours are transparent, want one; ";
        // At 256 colours nothing reduces them before the writer, so pure red keys out exactly.
        for (size_t i = 0; e.Kind == TKind::Max256 && i < ref.Rgb.size(); ++i)
            if (ref.Rgb[i] == TIERGB { 0, 0, 255 } && got.Alpha[i] != 0) {
                why << "pure red pixel " << i << " is not transparent; ";
                break;
            }
    } else if (srcOpaque && !got.Opaque()) {
        why << "an opaque source came back with transparent pixels; ";
    }
    if (!srcOpaque && !e.Icon && (e.AlphaExact || e.AlphaBinary)) {
        for (size_t i = 0; i < ref.Alpha.size(); ++i) {
            const int want = e.AlphaExact ? ref.Alpha[i] : ref.Alpha[i] >= 128 ? 255 : 0;
            if (got.Alpha[i] != want) {
                why << "alpha at pixel " << i << " is " << int(got.Alpha[i]) << ", want " << want << "; ";
                break;
            }
        }
    }

    const std::set<uint32_t> colors = got.Colors(), refColors = ref.Colors();
    if (e.Icon) {
        // The largest of the images (the one a reader takes) is the loaded source resampled as the
        // icon writer does.
        TIEBitmap b;
        TImageIO io(&b);
        io.LoadImage(src.Path);
        TImageProc(&b).Resample(256, 256, b.PixelFormat() == TIEPixelFormat::Bw1 ? rfNone : rfFastLinear);
        TDecoded want;
        Decode(b, want);
        for (size_t i = 0; i < want.Rgb.size(); ++i)
            if (!(want.Rgb[i] == got.Rgb[i])) {
                why << "icon pixel " << i << " differs from the resampled source; ";
                break;
            }
        return why.str();
    }

    // Pixel by pixel, only where the source is opaque (transparent pixels may take any colour).
    auto eachOpaque = [&](const std::function<bool(const TIERGB& want, const TIERGB& have, int x, int y)>& f) {
        for (int y = 0; y < ref.H; ++y)
            for (int x = 0; x < ref.W; ++x)
                if (ref.AlphaAt(x, y) == 255 && !f(ref.At(x, y), got.At(x, y), x, y))
                    return;
    };
    auto differs = [&](const TIERGB& want, const TIERGB& have, int x, int y) {
        why << "pixel " << x << "," << y << " is " << int(have.r) << "," << int(have.g) << "," << int(have.b)
            << ", want " << int(want.r) << "," << int(want.g) << "," << int(want.b) << "; ";
        return false;
    };
    auto exact = [&](int maxDiff) {
        eachOpaque([&](const TIERGB& want, const TIERGB& have, int x, int y) {
            if (std::abs(want.r - have.r) > maxDiff || std::abs(want.g - have.g) > maxDiff
                || std::abs(want.b - have.b) > maxDiff)
                return differs(want, have, x, y);
            return true;
        });
    };
    auto meanError = [&](auto wantOf) {
        double sum = 0;
        int n = 0;
        eachOpaque([&](const TIERGB& refPixel, const TIERGB& have, int, int) {
            const TIERGB want = wantOf(refPixel);
            sum += std::abs(want.r - have.r) + std::abs(want.g - have.g) + std::abs(want.b - have.b);
            n += 3;
            return true;
        });
        return n ? sum / n : 0.0;
    };
    auto grayOf = [](const TIERGB& c) {
        const uint8_t g = uint8_t(GrayLevel(c));
        return TIERGB { g, g, g };
    };
    // A palette no larger than the mode's colour count takes the source's colours unchanged, except
    // that GIF keeps one entry for transparency when the image hides pixels.
    const int reserve = e.AlphaBinary && ref.HidesPixels() ? 1 : 0;

    switch (e.Kind) {
    case TKind::BlackWhite:
        for (uint32_t c : colors)
            if (c != 0 && c != 0xFFFFFF) {
                why << "colour " << std::hex << c << std::dec << " in a black-and-white file; ";
                break;
            }
        if (refColors.size() <= 2 && refColors.count(0) + refColors.count(0xFFFFFF) == refColors.size())
            exact(0);
        break;
    case TKind::Max16:
    case TKind::Max256: {
        const size_t limit = e.Kind == TKind::Max16 ? 16 : 256;
        if (colors.size() > limit)
            why << colors.size() << " colours, want at most " << limit << "; ";
        if (refColors.size() + reserve <= limit)
            exact(0);
        break;
    }
    case TKind::Gray:
        for (uint32_t c : colors) {
            // Formats that store gray as lossy Y'CbCr come back within a step or two of gray.
            const int r = int(c >> 16), g = int((c >> 8) & 0xFF), b = int(c & 0xFF);
            const int spread = std::max({ r, g, b }) - std::min({ r, g, b });
            if (spread > (e.Bits == 24 && e.Lossy ? 2 : 0)) {
                why << "colour " << std::hex << c << std::dec << " in a grayscale file; ";
                break;
            }
        }
        if (e.Lossy) {
            const double err = meanError(grayOf);
            if (err > e.MeanBound)
                why << "mean gray error " << err << " above " << e.MeanBound << "; ";
        } else if (refColors.size() + reserve <= 256) {
            eachOpaque([&](const TIERGB& refPixel, const TIERGB& have, int x, int y) {
                return have == grayOf(refPixel) ? true : differs(grayOf(refPixel), have, x, y);
            });
        }
        break;
    case TKind::True:
        if (e.Lossy) {
            const double err = meanError([](const TIERGB& c) { return c; });
            if (err > e.MeanBound)
                why << "mean error " << err << " above " << e.MeanBound << "; ";
        } else {
            exact(e.MaxDiff);
        }
        break;
    }
    return why.str();
}

std::string ModeName(TColorMode mode)
{
    return ColorModeText(mode);
}

class Matrix : public ::testing::TestWithParam<int> { };

} // namespace

TEST(MatrixSources, EveryReadableFormatIsASource)
{
    EXPECT_EQ(Sources().Error, "");
    EXPECT_GE(Sources().List.size(), 10u);
    // A lossless source must read back as the picture it was made from.
    for (const TSource& s : Sources().List) {
        if (!s.Exact)
            continue;
        TIEBitmap b;
        s.Exact(b);
        TDecoded want;
        Decode(b, want);
        ASSERT_TRUE(s.Ref.W == want.W && s.Ref.H == want.H) << s.Label;
        EXPECT_TRUE(s.Ref.Alpha == want.Alpha) << s.Label;
        // Fully transparent pixels may be stored in any colour.
        for (size_t i = 0; i < want.Rgb.size(); ++i)
            if (want.Alpha[i] != 0 && !(s.Ref.Rgb[i] == want.Rgb[i])) {
                ADD_FAILURE() << s.Label << ": pixel " << i << " differs";
                break;
            }
    }
    // The metafiles render at their natural size: a field with a darker rectangle in it.
    for (const TSource& s : Sources().List) {
        if (s.Label.rfind("meta-", 0) != 0)
            continue;
        EXPECT_EQ(s.Ref.W, (37 * TImageIO::DefaultDpiX + 48) / 96) << s.Label;
        EXPECT_EQ(s.Ref.H, (23 * TImageIO::DefaultDpiY + 48) / 96) << s.Label;
        if (s.Ref.W != 37 || s.Ref.H != 23)
            continue;
        EXPECT_EQ(s.Ref.At(16, 10), (TIERGB { 0x78, 0x5A, 0x3C })) << s.Label;
        EXPECT_EQ(s.Ref.At(3, 19), (TIERGB { 0xBE, 0xC8, 0xD2 })) << s.Label;
    }
    if (!Sources().Missing.empty()) {
        std::string names;
        for (const std::string& m : Sources().Missing)
            names += m + "; ";
        GTEST_SKIP() << "sources not covered yet: " << names;
    }
}

TEST_P(Matrix, EverySourceInEveryColourMode)
{
    const int index = GetParam();
    const TIEOutputFormat& format = *IEOutputFormat(index);
    const int32_t type = FileTypeFor(index);
    const TIEFileFormatInfo* info = IEFileFormatGetInfo(type);
    ASSERT_NE(info, nullptr);
    if (!info->WriteFunction || !info->ReadFunction)
        GTEST_SKIP() << "the " << info->FullName << " codec has not landed";
    if (!format.WhyUnavailable().empty())
        GTEST_SKIP() << format.WhyUnavailable();
    const TSourceSet& sources = Sources();
    // A source that could not be made fails MatrixSources; the rows go on with the others.
    ASSERT_FALSE(sources.List.empty());
    // Every source goes through the default options; the other option sets take one source of each
    // kind the readers hand over (true colour, gray, one bit, palette, alpha).
    std::vector<const TSource*> all, core;
    for (const TSource& s : sources.List) {
        all.push_back(&s);
        if (s.Core)
            core.push_back(&s);
    }

    std::vector<std::pair<std::string, std::string>> samples; // file, "WxH" for the peer
    std::string judged; // the output whose pixels the peer compares with ours
    bool judgedLossy = false;
    const fs::path root = sources.Dir->Path() / ("out-" + std::to_string(index));
    int v = 0;
    for (const TVariant& variant : VariantsFor(StepOf(index))) {
        const std::vector<const TSource*>& list = v == 0 ? all : core;
        std::vector<std::string> worklist;
        for (const TSource* s : list)
            worklist.push_back(s->Path);
        for (TColorMode mode : format.Colors) {
            const fs::path out = root / (std::to_string(v) + "-" + std::to_string(int(mode)));
            fs::create_directories(out);
            TConversionJob job;
            job.FormatIndex = index;
            job.ColorMode = mode;
            job.OutputFolder = out.string();
            TOptionsSet options;
            variant.Apply(options);
            job.Formats = ToSettings(options);
            TConversionRun run(job, worklist);
            while (run.Tick()) { }
            const TExpect expect = ExpectationFor(index, options, mode);
            ASSERT_EQ(run.Results().size(), list.size());
            for (size_t i = 0; i < list.size(); ++i) {
                const TSource& src = *list[i];
                const TFileResult& r = run.Results()[i];
                SCOPED_TRACE(src.Label + " -> " + format.Extension + " [" + variant.Name + ", " + ModeName(mode) + "]");
                ASSERT_EQ(r.Result, TFileResult::Outcome::Converted) << r.Reason;
                const std::string stem = fs::path(src.Path).stem().string();
                EXPECT_EQ(r.Target, (out / (stem + "." + format.Extension)).string());
                EXPECT_EQ(CheckOutput(src, r.Target, expect), "");
                if (i == 0) {
                    samples.emplace_back(r.Target, expect.Icon ? "256x256" : "37x23");
                    if (v == 0 && mode == format.Preselected) {
                        judged = r.Target;
                        judgedLossy = expect.Lossy;
                    }
                }
            }
        }
        ++v;
    }

    // ImageMagick reads a sample of the outputs: every variant and mode made from the first source.
    const std::string identify = test::PeerTool("identify");
    if (identify.empty())
        return;
    std::string args;
    std::vector<std::string> readable;
    for (const auto& [file, size] : samples) {
        readable.push_back(PeerReadable(index, file, root.string()));
        args += " " + test::Quote(readable.back() + "[0]");
    }
    std::string output;
    EXPECT_EQ(test::Run("/usr/bin/identify -format '%i %wx%h\\n'" + args, &output), 0) << output;
    for (size_t i = 0; i < samples.size(); ++i) {
        const std::string shown = readable[i].substr(readable[i].find(':') + 1);
        EXPECT_NE(output.find(shown + " " + samples[i].second), std::string::npos) << samples[i].first << "\n" << output;
    }

    // The peer decodes the preselected mode's output of the first source to the pixels we decode.
    ASSERT_FALSE(judged.empty());
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(test::MagickRgb(PeerReadable(index, judged, root.string()), w, h, rgb)) << judged;
    TDecoded ours;
    ASSERT_TRUE(LoadByContent(judged, ours));
    ASSERT_EQ(w, ours.W);
    ASSERT_EQ(h, ours.H);
    double sum = 0;
    int worst = 0;
    for (size_t i = 0; i < ours.Rgb.size(); ++i) {
        const TIERGB& c = ours.Rgb[i];
        const int d[3] = { std::abs(c.r - rgb[3 * i]), std::abs(c.g - rgb[3 * i + 1]), std::abs(c.b - rgb[3 * i + 2]) };
        for (int k : d) {
            sum += k;
            worst = std::max(worst, k);
        }
    }
    if (judgedLossy)
        EXPECT_LE(sum / (3.0 * ours.Rgb.size()), 2.0) << judged; // decoders may round differently
    else
        EXPECT_EQ(worst, 0) << judged;
}

INSTANTIATE_TEST_SUITE_P(
    AllOutputFormats, Matrix, ::testing::Range(0, 28), [](const ::testing::TestParamInfo<int>& p) {
        return std::to_string(p.param) + "_" + IEOutputFormat(p.param)->Extension;
    });

// pixmill-batch drives the same run: for a sample of rows its files are byte for byte the engine's.
TEST(MatrixBatch, TheCommandWritesWhatTheEngineWrites)
{
    const std::string batch = std::string(PIXMILL_BIN_DIR) + "/pixmill-batch";
    if (!fs::exists(batch))
        GTEST_SKIP() << "pixmill-batch is not built";
    ASSERT_FALSE(Sources().List.empty());
    const TSource& src = Sources().List.front();
    struct Case {
        int index;
        const char* color; // pixmill-batch's name for the mode
        TColorMode mode;
        const char* set; // a settings override, or ""
        std::function<void(TOptionsSet&)> apply;
    };
    const Case cases[] = {
        { 0, "16", TColorMode::Colors16, "GIF.Interlaced=1", [](TOptionsSet& s) { s.GifInterlaced = true; } },
        { 6, "true", TColorMode::TrueColor, "", nullptr },
        { 9, "gray", TColorMode::Gray, "PCX.Version=2", [](TOptionsSet& s) { s.PcxVersion = 2; } },
        { 14, "bw", TColorMode::BlackWhite, "TIFF.Compress=3", [](TOptionsSet& s) { s.TiffCompression = 3; } },
        { 22, "true", TColorMode::TrueColor, "", nullptr },
        { 23, "16", TColorMode::Colors16, "", nullptr },
    };
    int n = 0;
    for (const Case& c : cases) {
        if (!IEFileFormatGetInfo(FileTypeFor(c.index))->WriteFunction)
            continue;
        const fs::path dir = Sources().Dir->Path() / ("batch-" + std::to_string(n++));
        fs::create_directories(dir / "cli");
        fs::create_directories(dir / "engine");
        std::string cmd = test::Quote(batch) + " --settings " + test::Quote((dir / "none.ini").string()) + " --format "
            + std::to_string(c.index) + " --color " + c.color + " --output " + test::Quote((dir / "cli").string());
        if (*c.set)
            cmd += std::string(" --set ") + c.set;
        std::string output;
        ASSERT_EQ(test::Run(cmd + " " + test::Quote(src.Path) + " </dev/null", &output), 0) << output;

        TConversionJob job;
        job.FormatIndex = c.index;
        job.ColorMode = c.mode;
        job.OutputFolder = (dir / "engine").string();
        TOptionsSet options;
        if (c.apply)
            c.apply(options);
        job.Formats = ToSettings(options);
        TConversionRun run(job, { src.Path });
        while (run.Tick()) { }
        ASSERT_EQ(run.Count(TFileResult::Outcome::Converted), 1);
        const std::string name = fs::path(src.Path).stem().string() + "." + IEOutputFormat(c.index)->Extension;
        const std::vector<uint8_t> cli = test::ReadFileBytes((dir / "cli" / name).string());
        EXPECT_FALSE(cli.empty()) << name << "\n" << output;
        EXPECT_TRUE(cli == test::ReadFileBytes((dir / "engine" / name).string())) << name;
    }
}
