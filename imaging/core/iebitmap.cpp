/*
 * Implements TIEBitmap, a pixel buffer whose rows live in one of three places: a memory block
 * stored bottom-up (owned or borrowed), a temporary file mapped one row at a time, or a QImage.
 * RowPointer is the one way to reach rows, and copies, fills and conversions go through it,
 * setting AccessMode to 1 on sources and 2 on destinations and releasing the file view afterwards.
 * While the pixels are in the QImage, outside code may change that image, so queries and most
 * operations first call RefreshFromPlatform to rederive width, height, format and row length.
 * Reshaping operations (format, location, size) move the storage into a temporary TIEBitmap with
 * TakeOver, allocate anew and copy or convert back, moving the old storage back before throwing if
 * allocation fails. An optional Gray8 alpha plane, itself a TIEBitmap, follows the main buffer's
 * size.
 */
#include "iebitmap.h"

#include <sys/sysinfo.h>

#include <QImage>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <new>
#include <stdexcept>

#include "bwconvert.h"
#include "iefilebuffer.h"
#include "ielimits.h"
#include "iestream.h"
#include "imaging/core/iequantizer.h"

namespace pixmill {

// -1 means unset; any other value, zero included, replaces the memory-based FileThreshold of every
// TIEBitmap constructed afterwards.
int64_t TIEBitmap::FileThresholdOverride = -1;
std::string TIEBitmap::TempDirectory;

namespace {

// Gray16 maps to an 8-bit format because Allocate narrows Gray16 to Gray8 in the platform
// location; ie32f and Empty have no platform format and yield Format_Invalid.
QImage::Format QtFormatFor(TIEPixelFormat f)
{
    switch (f) {
    case TIEPixelFormat::Bw1: return QImage::Format_Mono;
    case TIEPixelFormat::Indexed8: return QImage::Format_Indexed8;
    case TIEPixelFormat::Gray8:
    case TIEPixelFormat::Gray16: return QImage::Format_Grayscale8;
    case TIEPixelFormat::Rgb24: return QImage::Format_BGR888;
    default: return QImage::Format_Invalid;
    }
}

// Thrown by Allocate and ChangeLocation before any pixels are touched.
const char* const Ie32fInPlatformBitmap = "ie32f pixel format not allowed when Location=ieTBitmap";

// Bits are packed most significant first, which is also the layout of Qt's Format_Mono: x = 10
// reads byte 1 with mask 0x80 >> 2 = 0x20.
inline bool BitAt(const uint8_t* row, int32_t x) { return (row[x >> 3] & (0x80 >> (x & 7))) != 0; }
inline void SetBit(uint8_t* row, int32_t x, bool on)
{
    if (on)
        row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    else
        row[x >> 3] &= static_cast<uint8_t>(~(0x80 >> (x & 7)));
}
inline float ClampUnit(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }  // NaN -> 0
// trunc(v x 255) and trunc(v x 65535) of a float sample; the product is formed in double, since a
// float product can round up to the next integer just below each step.
inline uint8_t Unit8(float v) { return static_cast<uint8_t>(static_cast<double>(ClampUnit(v)) * 255.0); }
inline uint16_t Unit16(float v) { return static_cast<uint16_t>(static_cast<double>(ClampUnit(v)) * 65535.0); }
// Rec. 709 weights in thousandths, scaled by 256 so that the result is 16-bit; white (255,255,255)
// gives 1000 x 256 x 255 / 1000 = 65280, not 65535.
inline uint16_t Gray16Of(TIERGB c) { return static_cast<uint16_t>((212 * 256 * c.r + 713 * 256 * c.g + 75 * 256 * c.b) / 1000); }
// Same weights in double, divided by 255 so that white gives 1.0 and black 0.0.
inline float FloatOf(TIERGB c) { return static_cast<float>((0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b) / 255.0); }

// Brightness 0..255 of pixel x of a row, for the ordered binarization.
int BrightnessAt(TIEPixelFormat f, const uint8_t* row, int32_t x, const std::vector<TIERGB>& pal)
{
    // Gray16 keeps only its high byte and ie32f is clamped to 0..1 before scaling, so every case
    // returns 0..255.
    switch (f) {
    case TIEPixelFormat::Bw1: return BitAt(row, x) ? 255 : 0;
    case TIEPixelFormat::Indexed8: return GrayLevel(pal[row[x]]);
    case TIEPixelFormat::Gray8: return row[x];
    case TIEPixelFormat::Gray16: {
        uint16_t v;
        std::memcpy(&v, row + 2 * x, 2);
        return v >> 8;
    }
    case TIEPixelFormat::Rgb24: return GrayLevel(TIERGB{row[3 * x], row[3 * x + 1], row[3 * x + 2]});
    case TIEPixelFormat::ie32f: {
        float v;
        std::memcpy(&v, row + 4 * x, 4);
        return Unit8(v);
    }
    default: return 0;
    }
}

}  // namespace

int64_t IEAvailablePhysicalMemory()
{
    // Each /proc/meminfo line is read as key, number and unit; MemAvailable is given in kB, hence
    // the factor 1024.
    std::ifstream in("/proc/meminfo");
    std::string key;
    int64_t value = 0;
    std::string unit;
    while (in >> key >> value >> unit) {
        if (key == "MemAvailable:")
            return value * 1024;
    }
    // Reached when the file cannot be read or has no MemAvailable line; free RAM counts in units
    // of mem_unit bytes, and 0 is returned if that fails too.
    struct sysinfo si {};
    if (sysinfo(&si) == 0)
        return static_cast<int64_t>(si.freeram) * si.mem_unit;
    return 0;
}

bool SafeWrite(TIEStream& stream, bool& abortFlag, const void* bytes, int64_t length)
{
    // Nothing to write counts as success and leaves abortFlag untouched.
    if (length <= 0)
        return true;
    // A short write sets abortFlag and returns false; abortFlag is never cleared here, so it stays
    // set for the caller to check after a series of writes.
    if (stream.Write(bytes, length) < length) {
        abortFlag = true;
        return false;
    }
    return true;
}

TIEBitmap::TIEBitmap()
{
    // The threshold decides in ApplyLocationRule between memory and temporary file; with 8 GiB
    // reported available it becomes 4 GiB, and 32 MiB when nothing can be learnt.
    if (FileThresholdOverride != -1) {
        FileThreshold = FileThresholdOverride;
    } else {
        const int64_t avail = IEAvailablePhysicalMemory();
        FileThreshold = avail > 0 ? avail / 2 : int64_t(33554432);
    }
}

TIEBitmap::~TIEBitmap() = default;

// In ieTBitmap the platform bitmap may have been changed through PlatformBitmap(): every query
// looks at it first.
int32_t TIEBitmap::Width() const
{
    RefreshFromPlatform();
    return W;
}
int32_t TIEBitmap::Height() const
{
    RefreshFromPlatform();
    return H;
}
int32_t TIEBitmap::BitCount() const
{
    RefreshFromPlatform();
    return Bits;
}
int32_t TIEBitmap::RowLength() const
{
    RefreshFromPlatform();
    return RowLen;
}
TIEPixelFormat TIEBitmap::PixelFormat() const
{
    RefreshFromPlatform();
    return Format;
}

void TIEBitmap::RefreshFromPlatform() const
{
    // The queries that call this are const but must cache what they find, hence the cast.
    auto* self = const_cast<TIEBitmap*>(this);
    if (Loc != ieTBitmap || !Platform)
        return;
    QImage& img = *self->Platform;
    TIEPixelFormat f;
    switch (img.format()) {
    case QImage::Format_Mono: f = TIEPixelFormat::Bw1; break;
    // An alpha plane stores Gray8 values in an Indexed8 QImage, so its image reads back as Gray8
    // and no palette is set up for it.
    case QImage::Format_Indexed8: f = IsAlphaPlane ? TIEPixelFormat::Gray8 : TIEPixelFormat::Indexed8; break;
    case QImage::Format_Grayscale8: f = TIEPixelFormat::Gray8; break;
    case QImage::Format_BGR888: f = TIEPixelFormat::Rgb24; break;
    default:
        if (img.isNull()) {
            // An emptied platform bitmap leaves no rows to hand out.
            self->W = self->H = self->Bits = self->RowLen = 0;
            return;
        }
        // Anything else is brought to the layout our rows expect.
        img = img.convertToFormat(QImage::Format_BGR888);
        f = TIEPixelFormat::Rgb24;
        break;
    }
    // Derived fields are recomputed only when size or format changed, so an untouched image keeps
    // its palette and alpha plane.
    if (img.width() != W || img.height() != H || f != Format) {
        self->W = img.width();
        self->H = img.height();
        self->Format = f;
        self->Bits = IEBitCount[static_cast<int>(f)];
        self->RowLen = static_cast<int32_t>(IERowLength(W, Bits));
        if (f == TIEPixelFormat::Indexed8 && Pal.size() != 256)
            self->Pal.assign(256, TIERGB{});
        // An alpha plane of a different size is reallocated and set fully opaque; its old values
        // are lost.
        if (Alpha_ && (Alpha_->W != W || Alpha_->H != H))
            self->Alpha_->Allocate(W, H, TIEPixelFormat::Gray8), self->Alpha_->Fill(255);
    }
}

void TIEBitmap::ResetStorage()
{
    // Loc, Format, IsAlphaPlane, AccessMode, BwConversion and FileThreshold are left alone, so the
    // next Allocate builds in the same location.
    Alpha_.reset();
    Pal.clear();
    FileStore.reset();
    OwnedBlock.reset();
    Block = nullptr;
    Platform.reset();
    W = H = Bits = RowLen = 0;
    AllMax = false;
    BlockBorrowed = false;
}

void TIEBitmap::Release() { ResetStorage(); }

bool TIEBitmap::ApplyLocationRule(int64_t size)
{
    // With FileThreshold 100, a 150-byte image asked for in memory goes to a temporary file and a
    // 50-byte one asked for in a file goes to memory; a size equal to the threshold keeps the
    // location asked for. ieTBitmap is never changed here.
    if (Loc == ieTempFile && size < FileThreshold)
        Loc = ieMemoryBlock;
    if (Loc == ieMemoryBlock && size > FileThreshold)
        Loc = ieTempFile;
    if (Loc == ieTempFile) {
        auto store = std::make_unique<TIEFileBuffer>();
        // The file is created for the whole image; if that fails the pixels go to memory instead.
        if (store->Create(TempDirectory, size))
            FileStore = std::move(store);
        else
            Loc = ieMemoryBlock;
    }
    return true;
}

bool TIEBitmap::Allocate(int32_t width, int32_t height, TIEPixelFormat format)
{
    // Refused before anything is released: the buffer keeps what it held.
    if (Loc == ieTBitmap && format == TIEPixelFormat::ie32f && width > 0 && height > 0)
        throw std::runtime_error(Ie32fInPlatformBitmap);
    // Release also drops the palette and alpha plane, so callers wanting to keep either must take
    // it out first, as AssignPixels does.
    Release();
    W = width;
    H = height;
    Format = format;
    // Empty requests succeed without storage: W and H keep the values passed, even negative ones,
    // while Bits and RowLen stay 0 from Release.
    if (width <= 0 || height <= 0 || format == TIEPixelFormat::Empty)
        return true;
    const int bits = IEBitCount[static_cast<int>(format)];
    const int64_t size = IEImageBytes(width, height, bits);
    // IEImageBytes reports a size it refuses with a negative value; the buffer is then left empty
    // and the caller gets false.
    if (size < 0) {
        W = H = 0;
        return false;
    }
    if (format == TIEPixelFormat::Indexed8)
        Pal.assign(256, TIERGB{});
    Bits = bits;
    RowLen = static_cast<int32_t>(IERowLength(width, bits));
    // After this call Loc may differ from what the caller set, and a failed file creation has
    // already switched it to memory.
    ApplyLocationRule(size);
    if (Loc == ieMemoryBlock) {
        // nothrow new lets failure come back as false; the new pixels are not cleared.
        OwnedBlock.reset(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
        if (!OwnedBlock) {
            ResetStorage();
            return false;
        }
        Block = OwnedBlock.get();
    } else if (Loc == ieTBitmap) {
        // Platform images store 16-bit gray as Gray8; AssignFrom and ChangeLocation copy 16-bit
        // data in by keeping only the high byte.
        if (format == TIEPixelFormat::Gray16) {
            Format = TIEPixelFormat::Gray8;
            Bits = 8;
            RowLen = static_cast<int32_t>(IERowLength(width, 8));
        }
        Platform = std::make_unique<QImage>(width, height, QtFormatFor(Format));
        if (Platform->isNull()) {
            ResetStorage();
            return false;
        }
        // Format_Mono needs a colour table; 0 black and 1 white matches how Bw1 bits are read and
        // filled elsewhere.
        if (Format == TIEPixelFormat::Bw1)
            Platform->setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
        MirrorPalette();
    }
    AllMax = false;
    return true;
}

uint8_t* TIEBitmap::RowPointer(int32_t y)
{
    switch (Loc) {
    // Rows are stored bottom-up: with H = 4 and RowLen = 12, row 0 starts at byte 36 and row 3 at
    // byte 0. y is not range-checked.
    case ieMemoryBlock: return Block + int64_t(RowLen) * (H - 1 - y);
    case ieTempFile:
        if (!FileStore)
            return nullptr;
        // In the file, rows are stored top-down at y x RowLen; bit 1 and bit 2 of AccessMode are
        // passed to Map, and copy loops set 1 on the source and 2 on the destination.
        return FileStore->Map(int64_t(y) * RowLen, RowLen, (AccessMode & 1) != 0, (AccessMode & 2) != 0);
    case ieTBitmap:
        RefreshFromPlatform();
        // Refreshed first, because an outside change to the image may have altered its format and
        // thus where the row's bytes are.
        return Platform ? Platform->scanLine(y) : nullptr;
    }
    return nullptr;
}

TIERGB TIEBitmap::PixelRgb(int32_t x, int32_t y)
{
    RefreshFromPlatform();
    const uint8_t* row = RowPointer(y);
    // The braces below fill blue, green, red, the byte order of Rgb24 rows, so Rgb24 pixels come
    // back in field order.
    switch (Format) {
    case TIEPixelFormat::Bw1: {
        const uint8_t v = BitAt(row, x) ? 255 : 0;
        return {v, v, v};
    }
    // An Indexed8 buffer without a palette reads as black.
    case TIEPixelFormat::Indexed8: return Pal.empty() ? TIERGB{} : Pal[row[x]];
    case TIEPixelFormat::Gray8: return {row[x], row[x], row[x]};
    case TIEPixelFormat::Gray16: {
        // The second byte of each sample, which this file treats as the high byte elsewhere too.
        const uint8_t v = row[2 * x + 1];
        return {v, v, v};
    }
    case TIEPixelFormat::Rgb24: return {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
    case TIEPixelFormat::ie32f: {
        float f;
        std::memcpy(&f, row + 4 * x, 4);
        const uint8_t v = Unit8(f);
        return {v, v, v};
    }
    default: return {};
    }
}

uint8_t TIEBitmap::Alpha(int32_t x, int32_t y)
{
    // An alpha plane is itself Gray8, so its own byte is the answer.
    if (IsAlphaPlane)
        return RowPointer(y)[x];
    // Without an alpha plane every pixel counts as fully opaque (255).
    return Alpha_ ? Alpha_->RowPointer(y)[x] : 255;
}

bool TIEBitmap::PaletteEntry(int32_t i, TIERGB& out) const
{
    // On an index out of range out is left untouched and false is returned.
    if (i < 0 || i >= PaletteCount())
        return false;
    out = Pal[static_cast<size_t>(i)];
    return true;
}

void TIEBitmap::SetPaletteEntry(int32_t i, TIERGB c)
{
    if (i < 0 || i >= PaletteCount())
        return;
    Pal[static_cast<size_t>(i)] = c;
    // The platform image's colour table is kept in step, so that drawing through it shows the new
    // entry.
    if (Platform)
        Platform->setColor(i, qRgb(c.r, c.g, c.b));
}

void TIEBitmap::MirrorPalette()
{
    // Needs Pal to hold 256 entries, which Allocate, AttachMemory and RefreshFromPlatform ensure
    // for Indexed8.
    if (!Platform || Format != TIEPixelFormat::Indexed8 || Pal.empty())
        return;
    QList<QRgb> table(256);
    for (int i = 0; i < 256; ++i)
        table[i] = qRgb(Pal[i].r, Pal[i].g, Pal[i].b);
    Platform->setColorTable(table);
}

void TIEBitmap::TakeOver(TIEBitmap& target)
{
    // Refreshed first, so that the moved sizes match the platform image as it now is.
    RefreshFromPlatform();
    if (&target == this)
        return;
    // The target's own storage and alpha plane are dropped before the fields are overwritten.
    target.Release();
    target.W = W;
    target.H = H;
    target.Format = Format;
    target.Bits = Bits;
    target.RowLen = RowLen;
    target.Pal = std::move(Pal);
    target.Alpha_ = std::move(Alpha_);
    target.IsAlphaPlane = IsAlphaPlane;
    target.OwnedBlock = std::move(OwnedBlock);
    // Block is a raw pointer copied to the target; this side is set to null below so that only one
    // bitmap refers to the block.
    target.Block = Block;
    target.BlockBorrowed = BlockBorrowed;
    target.Platform = std::move(Platform);
    target.Loc = Loc;
    target.AllMax = AllMax;
    target.FileStore = std::move(FileStore);
    // BwConversion is copied rather than moved, so both sides keep the same setting.
    target.BwConversion = BwConversion;
    // Pal is cleared because a moved-from vector is valid but unspecified. Loc, Format and
    // IsAlphaPlane stay, which lets a following Allocate rebuild this bitmap in the same place.
    Pal.clear();
    Block = nullptr;
    BlockBorrowed = false;
    W = H = Bits = RowLen = 0;
    AllMax = false;
}

void TIEBitmap::CopyRowsFrom(TIEBitmap& source)
{
    RefreshFromPlatform();
    source.RefreshFromPlatform();
    const uint8_t srcMode = source.AccessMode;
    const uint8_t dstMode = AccessMode;
    source.AccessMode = 1;
    AccessMode = 2;
    // Two files of equal row length are copied as a whole instead of row by row; a failed file
    // copy throws.
    if (Loc == ieTempFile && source.Loc == ieTempFile && FileStore && source.FileStore && RowLen == source.RowLen) {
        if (!FileStore->CopyFrom(*source.FileStore))
            throw std::runtime_error("Cannot copy the image's temporary file");
    } else {
        // With different sizes only the overlap is copied: 100 source rows into an 80-row buffer
        // copy 80 rows, each cut to the shorter row length.
        const int32_t rows = std::min(H, source.H);
        const int32_t len = std::min(RowLen, source.RowLen);
        for (int32_t y = 0; y < rows; ++y) {
            const uint8_t* s = source.RowPointer(y);
            std::memcpy(RowPointer(y), s, static_cast<size_t>(len));
        }
    }
    // Only this bitmap's file view is released; the source's file store is not touched.
    if (FileStore)
        FileStore->ReleaseView();
    source.AccessMode = srcMode;
    AccessMode = dstMode;
}

void TIEBitmap::AssignFrom(TIEBitmap& source)
{
    if (&source == this)
        return;
    source.RefreshFromPlatform();
    // Allocated in this bitmap's own location, which may be ieTBitmap even when the source is not;
    // that is how Gray16 becomes Gray8 below.
    if (!Allocate(source.W, source.H, source.Format))
        throw std::bad_alloc();
    if (Format == TIEPixelFormat::Gray8 && source.Format == TIEPixelFormat::Gray16) {
        // ieTBitmap keeps 16-bit gray as 8-bit: take the high byte.
        for (int32_t y = 0; y < H; ++y) {
            const auto* s = source.RowPointer(y);
            uint8_t* d = RowPointer(y);
            for (int32_t x = 0; x < W; ++x)
                d[x] = s[2 * x + 1];
        }
    } else {
        CopyRowsFrom(source);
    }
    AllMax = source.AllMax;
    // Allocate has already dropped this bitmap's alpha plane, so the result has one only if the
    // source has one; an alpha plane never gets one of its own.
    if (!IsAlphaPlane && source.Alpha_)
        AlphaPlane().AssignFrom(*source.Alpha_);
    // Palette sizes can differ (Bw1 has none, Indexed8 has 256), so only the common part is
    // copied.
    const size_t n = std::min(Pal.size(), source.Pal.size());
    std::copy_n(source.Pal.begin(), n, Pal.begin());
    MirrorPalette();
    BwConversion = source.BwConversion;
}

void TIEBitmap::AssignPixels(TIEBitmap& source)
{
    if (&source == this)
        return;
    source.RefreshFromPlatform();
    // Taken out before Allocate releases it, so that the pixels can be replaced while the alpha
    // plane is kept.
    std::unique_ptr<TIEBitmap> keepAlpha = std::move(Alpha_);
    if (!Allocate(source.W, source.H, source.Format))
        throw std::bad_alloc();
    CopyRowsFrom(source);
    const size_t n = std::min(Pal.size(), source.Pal.size());
    std::copy_n(source.Pal.begin(), n, Pal.begin());
    MirrorPalette();
    // The old alpha plane is kept only if it still matches the new size; otherwise it is destroyed
    // with keepAlpha.
    if (keepAlpha && keepAlpha->W == W && keepAlpha->H == H)
        Alpha_ = std::move(keepAlpha);
    AllMax = false;
}

void TIEBitmap::AssignFrom(const QImage& source)
{
    if (Loc == ieTBitmap) {
        Release();
        // Qt's QImage copy shares the data until one side writes to it.
        Platform = std::make_unique<QImage>(source);
        W = H = -1;  // force the refresh
        Format = TIEPixelFormat::Empty;
        RefreshFromPlatform();
        if (Format == TIEPixelFormat::Indexed8) {
            const auto table = Platform->colorTable();
            // Release cleared Pal, so the refresh assigned 256 black entries; a shorter colour
            // table leaves the rest black. Blue comes first in the braces to match TIERGB's field
            // order.
            for (int i = 0; i < 256 && i < table.size(); ++i)
                Pal[i] = TIERGB{static_cast<uint8_t>(qBlue(table[i])), static_cast<uint8_t>(qGreen(table[i])),
                                static_cast<uint8_t>(qRed(table[i]))};
        }
        AllMax = false;
        return;
    }
    // Outside ieTBitmap the pixels are copied into this bitmap's own storage, one Qt format at a
    // time.
    QImage img = source;
    const int w = img.width(), h = img.height();
    auto readTable = [&](int count) {
        const auto table = img.colorTable();
        for (int i = 0; i < count && i < table.size(); ++i)
            Pal[i] = TIERGB{static_cast<uint8_t>(qBlue(table[i])), static_cast<uint8_t>(qGreen(table[i])),
                            static_cast<uint8_t>(qRed(table[i]))};
    };
    auto allocate = [&](TIEPixelFormat f) {
        if (!Allocate(w, h, f))
            throw std::bad_alloc();
    };
    switch (img.format()) {
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB: {
        // LSB-first rows are converted to Format_Mono, whose bit order BitAt and the Bw1 layout
        // share.
        img = img.convertToFormat(QImage::Format_Mono);
        const auto table = img.colorTable();
        // Only a table of exactly black then white matches Bw1's meaning of the bits; other
        // two-colour tables keep their colours through an Indexed8 buffer holding indices 0 and 1.
        const bool plain = table.size() == 2 && table[0] == qRgb(0, 0, 0) && table[1] == qRgb(255, 255, 255);
        if (plain) {
            allocate(TIEPixelFormat::Bw1);
            for (int y = 0; y < h; ++y)
                std::memcpy(RowPointer(y), img.constScanLine(y), static_cast<size_t>(RowLen));
        } else {
            allocate(TIEPixelFormat::Indexed8);
            readTable(2);
            for (int y = 0; y < h; ++y) {
                const uchar* s = img.constScanLine(y);
                uint8_t* d = RowPointer(y);
                for (int x = 0; x < w; ++x)
                    d[x] = BitAt(s, x) ? 1 : 0;
            }
        }
        break;
    }
    case QImage::Format_Indexed8:
        allocate(TIEPixelFormat::Indexed8);
        readTable(256);
        // constScanLine and RowPointer both take the logical row y, so copying row y to row y
        // keeps the picture upright whatever order the storage uses.
        for (int y = 0; y < h; ++y)
            std::memcpy(RowPointer(y), img.constScanLine(y), static_cast<size_t>(w));
        break;
    case QImage::Format_Grayscale8:
        allocate(TIEPixelFormat::Gray8);
        for (int y = 0; y < h; ++y)
            std::memcpy(RowPointer(y), img.constScanLine(y), static_cast<size_t>(w));
        break;
    case QImage::Format_RGB555:
    case QImage::Format_RGB16:
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_BGR888: {
        allocate(TIEPixelFormat::Rgb24);
        const QImage::Format f = img.format();
        for (int y = 0; y < h; ++y) {
            const uchar* s = img.constScanLine(y);
            uint8_t* d = RowPointer(y);
            if (f == QImage::Format_BGR888) {
                std::memcpy(d, s, static_cast<size_t>(w) * 3);
                continue;
            }
            for (int x = 0; x < w; ++x) {
                // The fourth byte, the alpha channel of ARGB32, is dropped and does not reach the
                // alpha plane.
                if (f == QImage::Format_RGB32 || f == QImage::Format_ARGB32) {
                    d[3 * x] = s[4 * x];  // blue, green, red, fourth byte dropped
                    d[3 * x + 1] = s[4 * x + 1];
                    d[3 * x + 2] = s[4 * x + 2];
                } else {
                    uint16_t v;
                    std::memcpy(&v, s + 2 * x, 2);
                    if (f == QImage::Format_RGB555) {
                        // Five-bit fields are shifted left by 3: v = 0x7FFF gives 248 for red,
                        // green and blue.
                        d[3 * x + 2] = static_cast<uint8_t>(((v >> 10) & 31) << 3);
                        d[3 * x + 1] = static_cast<uint8_t>(((v >> 5) & 31) << 3);
                    } else {
                        // 5-6-5 layout: v = 0xFFFF gives red 31 << 3 = 248, green 63 << 2 = 252
                        // and blue 248.
                        d[3 * x + 2] = static_cast<uint8_t>((v >> 11) << 3);
                        d[3 * x + 1] = static_cast<uint8_t>(((v >> 5) & 63) << 2);
                    }
                    d[3 * x] = static_cast<uint8_t>((v & 31) << 3);
                }
            }
        }
        break;
    }
    default:
        if (img.isNull()) {
            Release();
            return;
        }
        // The converted copy comes back into this function and is handled by the BGR888 case.
        AssignFrom(img.convertToFormat(QImage::Format_BGR888));
        return;
    }
    AllMax = false;
}

void TIEBitmap::CopyToPlatformBitmap(QImage& target)
{
    RefreshFromPlatform();
    // A new image is always built, even when the pixels already live in a platform image; target
    // is assigned only at the end.
    QImage out;
    switch (Format) {
    case TIEPixelFormat::Bw1:
        out = QImage(W, H, QImage::Format_Mono);
        out.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
        break;
    case TIEPixelFormat::Indexed8: {
        out = QImage(W, H, QImage::Format_Indexed8);
        QList<QRgb> table(256);
        for (int i = 0; i < 256; ++i)
            table[i] = Pal.size() == 256 ? qRgb(Pal[i].r, Pal[i].g, Pal[i].b) : qRgb(0, 0, 0);
        out.setColorTable(table);
        break;
    }
    case TIEPixelFormat::Gray8:
    case TIEPixelFormat::Gray16:
    case TIEPixelFormat::ie32f: {
        // A gray ramp as colour table makes each index equal its gray level, so 8-bit gray values
        // can be copied in directly.
        out = QImage(W, H, QImage::Format_Indexed8);
        QList<QRgb> table(256);
        for (int i = 0; i < 256; ++i)
            table[i] = qRgb(i, i, i);
        out.setColorTable(table);
        break;
    }
    case TIEPixelFormat::Rgb24: out = QImage(W, H, QImage::Format_BGR888); break;
    default: target = QImage(); return;
    }
    // Throwing here leaves target unchanged.
    if (out.isNull() && W > 0 && H > 0)
        throw std::bad_alloc();  // the platform refused a bitmap of this size
    for (int32_t y = 0; y < H; ++y) {
        const uint8_t* s = RowPointer(y);
        uchar* d = out.scanLine(y);
        if (Format == TIEPixelFormat::Gray16) {
            for (int32_t x = 0; x < W; ++x)
                d[x] = s[2 * x + 1];
        } else if (Format == TIEPixelFormat::ie32f) {
            for (int32_t x = 0; x < W; ++x) {
                float f;
                std::memcpy(&f, s + 4 * x, 4);
                d[x] = Unit8(f);
            }
        } else {
            // Qt pads its rows to a multiple of 4 bytes, so the two row lengths can differ; only
            // the shorter one is copied.
            std::memcpy(d, s, static_cast<size_t>(std::min<int64_t>(RowLen, out.bytesPerLine())));
        }
    }
    target = out;
}

void TIEBitmap::ChangeLocation(TIELocation l)
{
    // Asking for the current location does nothing.
    if (l == Loc)
        return;
    RefreshFromPlatform();
    // Checked before the pixels are moved out, so that a refused move loses nothing.
    if (l == ieTBitmap && Format == TIEPixelFormat::ie32f && W > 0 && H > 0)
        throw std::runtime_error(Ie32fInPlatformBitmap);
    TIEBitmap tmp;
    // The pixels move to tmp, which keeps the old location so that they can be read from there.
    TakeOver(tmp);
    Loc = l;
    // Allocate applies the file threshold, so a request for memory or for a temporary file may end
    // in the other one.
    if (!Allocate(tmp.W, tmp.H, tmp.Format)) {
        // Moving the pixels back also restores the old location before the exception leaves.
        tmp.TakeOver(*this);
        throw std::bad_alloc();
    }
    // Only a move into ieTBitmap turns Gray16 into Gray8; the high byte of each sample is kept.
    if (Format == TIEPixelFormat::Gray8 && tmp.Format == TIEPixelFormat::Gray16) {
        for (int32_t y = 0; y < H; ++y) {
            const auto* s = tmp.RowPointer(y);
            uint8_t* d = RowPointer(y);
            for (int32_t x = 0; x < W; ++x)
                d[x] = s[2 * x + 1];
        }
    } else {
        CopyRowsFrom(tmp);
    }
    const size_t n = std::min(Pal.size(), tmp.Pal.size());
    std::copy_n(tmp.Pal.begin(), n, Pal.begin());
    MirrorPalette();
    // The alpha plane moves over unchanged and keeps its own location.
    Alpha_ = std::move(tmp.Alpha_);
    AllMax = tmp.AllMax;
}

QImage& TIEBitmap::PlatformBitmap()
{
    ChangeLocation(ieTBitmap);
    // An empty bitmap has no platform image after Allocate, so an empty QImage is created for the
    // caller to fill.
    if (!Platform)
        Platform = std::make_unique<QImage>();
    // Codecs write palette entries through Palette() directly: bring the platform copy up to date.
    MirrorPalette();
    return *Platform;
}

void TIEBitmap::AttachMemory(uint8_t* block, int32_t width, int32_t height, TIEPixelFormat format, bool releaseFirst)
{
    if (releaseFirst)
        Release();
    // A null block changes nothing beyond the optional release.
    if (!block)
        return;
    W = width;
    H = height;
    Format = format;
    Bits = IEBitCount[static_cast<int>(format)];
    // A negative row length from IERowLength is taken as 0.
    RowLen = static_cast<int32_t>(std::max<int64_t>(0, IERowLength(width, Bits)));
    Loc = ieMemoryBlock;
    // The block stays the caller's: it is not freed here and must outlive this bitmap, and its
    // rows must be bottom-up as RowPointer expects. Without releaseFirst the palette, alpha plane,
    // file store and platform image are left as they were.
    OwnedBlock.reset();
    Block = block;
    BlockBorrowed = true;
    if (format == TIEPixelFormat::Indexed8 && Pal.size() != 256)
        Pal.assign(256, TIERGB{});
}

void TIEBitmap::SetDimension(int32_t w, int32_t h)
{
    RefreshFromPlatform();
    if (w == W && h == H)
        return;
    // A size the buffer would refuse changes nothing (the alpha plane included).
    const int bits = IEBitCount[static_cast<int>(Format)];
    if (Format != TIEPixelFormat::Empty && w > 0 && h > 0 && IEImageBytes(w, h, bits) < 0)
        throw std::bad_alloc();
    // The alpha plane is resized first, while this bitmap's storage is still intact.
    if (Alpha_)
        Alpha_->SetDimension(w, h);
    if (Loc == ieTBitmap && Platform) {
        // Qt fills the part outside the old picture with zeros.
        *Platform = Platform->copy(0, 0, w, h);
        RefreshFromPlatform();
        return;
    }
    // The dimension that stays must be positive for the buffer to have rows at all.
    const int32_t other = w != W ? h : w;
    if (Format == TIEPixelFormat::Empty || other <= 0) {
        W = w;
        H = h;
        return;
    }
    TIEBitmap tmp;
    TakeOver(tmp);
    // The old pixels are moved back if the new size cannot be allocated.
    if (!Allocate(w, h, tmp.Format)) {
        tmp.TakeOver(*this);
        throw std::bad_alloc();
    }
    // Rows keep their logical index, so growing from 50 to 80 rows copies rows 0..49 and
    // zero-fills rows 50..79.
    if (W > 0 && H > 0) {
        const bool hadRows = tmp.W > 0 && tmp.H > 0 && tmp.RowLen > 0;
        const int32_t rows = hadRows ? std::min(H, tmp.H) : 0;
        const int32_t len = hadRows ? std::min(RowLen, tmp.RowLen) : 0;
        const uint8_t mode = AccessMode;
        AccessMode = 2;
        tmp.AccessMode = 1;
        for (int32_t y = 0; y < rows; ++y) {
            const uint8_t* s = tmp.RowPointer(y);
            uint8_t* d = RowPointer(y);
            std::memcpy(d, s, static_cast<size_t>(len));
            // The right part of a wider row starts black rather than undefined.
            std::memset(d + len, 0, static_cast<size_t>(RowLen - len));
        }
        for (int32_t y = rows; y < H; ++y)
            std::memset(RowPointer(y), 0, static_cast<size_t>(RowLen));
        if (FileStore)
            FileStore->ReleaseView();
        AccessMode = mode;
    }
    // Allocate gives Indexed8 256 entries on both sides, so the palette is kept whenever the
    // format has one.
    if (Pal.size() == tmp.Pal.size())
        Pal = tmp.Pal;  // the palette belongs to the pixels, keep it
    MirrorPalette();
    Alpha_ = std::move(tmp.Alpha_);
    AllMax = false;
}

void TIEBitmap::SetWidth(int32_t w) { SetDimension(w, H); }
void TIEBitmap::SetHeight(int32_t h) { SetDimension(W, h); }

void TIEBitmap::ConvertRows(TIEBitmap& src)
{
    // This bitmap must already be allocated in the target format with src's size; only the rows
    // are written here.
    const TIEPixelFormat from = src.Format, to = Format;
    const int32_t w = W, h = H;
    if (from == TIEPixelFormat::Empty || w <= 0 || h <= 0)
        return;

    if (to == TIEPixelFormat::Bw1 && from != TIEPixelFormat::Bw1) {
        if (BwConversion == BwThreshold) {
            // The threshold routine writes the whole destination itself.
            ConvertToBWThreshold(src, *this, -1, nullptr);
        } else if (BwConversion == BwOrdered) {
            for (int32_t y = 0; y < h; ++y) {
                const uint8_t* s = src.RowPointer(y);
                uint8_t* d = RowPointer(y);
                std::memset(d, 0, static_cast<size_t>(RowLen));
                for (int32_t x = 0; x < w; ++x)
                    if (DitherMatrix8[x & 7][y & 7] < BrightnessAt(from, s, x, src.Pal) / 4)
                        SetBit(d, x, true);
            }
        }
        return;
    }
    if (to == TIEPixelFormat::Indexed8 && from == TIEPixelFormat::Rgb24) {
        // The quantizer gets the whole source and writes its palette of up to 256 colours into
        // Pal; each pixel then takes the index of its colour.
        TIEQuantizer q(src, Pal.data(), 256);
        for (int32_t y = 0; y < h; ++y) {
            const uint8_t* s = src.RowPointer(y);
            uint8_t* d = RowPointer(y);
            for (int32_t x = 0; x < w; ++x)
                d[x] = static_cast<uint8_t>(q.ColorIndex(TIERGB{s[3 * x], s[3 * x + 1], s[3 * x + 2]}));
        }
        return;
    }
    if (to == TIEPixelFormat::Indexed8) {
        if (from == TIEPixelFormat::Bw1) {
            // A Bw1 source only needs entries 0 and 1; every other source gets a gray ramp, so an
            // index equals its gray level.
            Pal[0] = TIERGB{0, 0, 0};
            Pal[1] = TIERGB{255, 255, 255};
        } else {
            for (int i = 0; i < 256; ++i)
                Pal[i] = TIERGB{uint8_t(i), uint8_t(i), uint8_t(i)};
        }
    }
    // Every other pair goes pixel by pixel through the source's value.
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = src.RowPointer(y);
        uint8_t* d = RowPointer(y);
        for (int32_t x = 0; x < w; ++x) {
            // The source pixel as colour, 16-bit gray and float.
            TIERGB c{};
            uint16_t g16 = 0;
            float fl = 0;
            uint8_t index = 0;  // for the indexed destination
            switch (from) {
            case TIEPixelFormat::Bw1: {
                const bool on = BitAt(s, x);
                c = on ? TIERGB{255, 255, 255} : TIERGB{};
                g16 = on ? 65535 : 0;
                fl = on ? 1.0f : 0.0f;
                index = on ? 1 : 0;
                break;
            }
            // An indexed source gets no gray index; it reaches an indexed destination only if both
            // formats are Indexed8, and SetPixelFormat returns before converting a format to
            // itself.
            case TIEPixelFormat::Indexed8:
                c = src.Pal.empty() ? TIERGB{} : src.Pal[s[x]];
                g16 = Gray16Of(c);
                fl = FloatOf(c);
                break;
            case TIEPixelFormat::Gray8: {
                const uint8_t v = s[x];
                c = {v, v, v};
                // Shifting by 8 maps 255 to 65280, not 65535.
                g16 = static_cast<uint16_t>(v << 8);
                fl = v / 255.0f;
                index = v;
                break;
            }
            case TIEPixelFormat::Gray16: {
                uint16_t v;
                std::memcpy(&v, s + 2 * x, 2);
                const auto hi = static_cast<uint8_t>(v >> 8);
                c = {hi, hi, hi};
                g16 = v;
                fl = v / 65535.0f;
                index = hi;
                break;
            }
            case TIEPixelFormat::Rgb24:
                c = {s[3 * x], s[3 * x + 1], s[3 * x + 2]};
                g16 = Gray16Of(c);
                fl = FloatOf(c);
                break;
            case TIEPixelFormat::ie32f: {
                std::memcpy(&fl, s + 4 * x, 4);
                const uint8_t v = Unit8(fl);
                c = {v, v, v};
                g16 = Unit16(fl);
                fl = ClampUnit(fl);
                index = v;
                break;
            }
            default: break;
            }
            switch (to) {
            case TIEPixelFormat::Indexed8: d[x] = index; break;
            case TIEPixelFormat::Gray8:
                // Sources that are already gray keep their level; colour sources are weighted
                // through GrayLevel.
                d[x] = from == TIEPixelFormat::Gray16 || from == TIEPixelFormat::ie32f || from == TIEPixelFormat::Bw1
                           ? c.r
                           : static_cast<uint8_t>(GrayLevel(c));
                break;
            case TIEPixelFormat::Gray16: std::memcpy(d + 2 * x, &g16, 2); break;
            case TIEPixelFormat::Rgb24:
                d[3 * x] = c.b;
                d[3 * x + 1] = c.g;
                d[3 * x + 2] = c.r;
                break;
            case TIEPixelFormat::ie32f: std::memcpy(d + 4 * x, &fl, 4); break;
            default: break;
            }
        }
    }
}

void TIEBitmap::SetPixelFormat(TIEPixelFormat f)
{
    if (f == Format)
        return;
    if (Loc == ieTBitmap) {
        // Converted through memory, so every pair gives real pixels.
        ChangeLocation(ieMemoryBlock);
        SetPixelFormat(f);
        // ie32f stays out of the platform location, which Allocate refuses for it.
        if (f != TIEPixelFormat::ie32f)
            ChangeLocation(ieTBitmap);
        return;
    }
    TIEBitmap src;
    TakeOver(src);
    if (!Allocate(src.W, src.H, f)) {
        // Also restores the old format, which travels with the pixels in TakeOver.
        src.TakeOver(*this);  // the image stays as it was
        throw std::bad_alloc();
    }
    // Source rows are mapped with mode 1 and destination rows with mode 2 for the whole
    // conversion.
    src.AccessMode = 1;
    const uint8_t mode = AccessMode;
    AccessMode = 2;
    ConvertRows(src);
    if (FileStore)
        FileStore->ReleaseView();
    AccessMode = mode;
    // The alpha plane does not depend on the pixel format and is carried over unchanged.
    Alpha_ = std::move(src.Alpha_);
    MirrorPalette();
}

void TIEBitmap::Fill(double value)
{
    RefreshFromPlatform();
    if (Format == TIEPixelFormat::Empty || W <= 0 || H <= 0)
        return;
    // Integer formats use the truncated value, and a NaN or infinite value counts as 0.
    const auto iv = static_cast<int64_t>(std::isfinite(value) ? std::trunc(value) : 0);
    std::vector<uint8_t> row(static_cast<size_t>(RowLen));
    switch (Format) {
    case TIEPixelFormat::Bw1:
        std::fill(row.begin(), row.end(), value > 0 ? 255 : 0);
        // Every byte set to 255 turns all bits on, so any positive value fills white; NaN compares
        // false and fills black.
        AllMax = value > 0;  // a negative value fills black, which is not the maximum
        break;
    case TIEPixelFormat::Indexed8:
    case TIEPixelFormat::Gray8:
        // The cast wraps: 300 fills 44.
        std::fill(row.begin(), row.end(), static_cast<uint8_t>(iv));
        AllMax = value == 255;
        break;
    case TIEPixelFormat::Gray16:
        for (int32_t x = 0; x < W; ++x) {
            const auto v = static_cast<uint16_t>(iv);
            std::memcpy(row.data() + 2 * x, &v, 2);
        }
        // AllMax records whether every pixel holds the format's maximum value.
        AllMax = value == 65535;
        break;
    case TIEPixelFormat::Rgb24: {
        // The value is taken as a TColor and split into its colour by ColorToRgb.
        const TIERGB c = ColorToRgb(static_cast<TColor>(iv));
        for (int32_t x = 0; x < W; ++x)
            std::memcpy(row.data() + 3 * x, &c, 3);
        AllMax = c.r == 255 && c.g == 255 && c.b == 255;
        break;
    }
    case TIEPixelFormat::ie32f: {
        // Float pixels take the value itself, not truncated: 0.5 fills 0.5.
        const auto f = static_cast<float>(value);
        for (int32_t x = 0; x < W; ++x)
            std::memcpy(row.data() + 4 * x, &f, 4);
        AllMax = value == 1.0;
        break;
    }
    default: return;
    }
    const uint8_t mode = AccessMode;
    AccessMode = 2;
    // One prepared row is copied into every row in write mode.
    for (int32_t y = 0; y < H; ++y)
        std::memcpy(RowPointer(y), row.data(), row.size());
    if (FileStore)
        FileStore->ReleaseView();
    AccessMode = mode;
}

void TIEBitmap::FillRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, double value)
{
    RefreshFromPlatform();
    // Cut to the buffer: a rectangle reaching outside must not write into memory that is not ours.
    x1 = std::max(x1, 0);
    y1 = std::max(y1, 0);
    // Both corners are inclusive.
    x2 = std::min(x2, W - 1);
    y2 = std::min(y2, H - 1);
    if (y2 < y1 || x2 < x1 || Format == TIEPixelFormat::Empty || RowLen <= 0)
        return;
    const auto iv = static_cast<int64_t>(std::isfinite(value) ? std::trunc(value) : 0);
    const TIERGB c = ColorToRgb(static_cast<TColor>(iv));
    for (int32_t y = y1; y <= y2; ++y) {
        uint8_t* d = RowPointer(y);
        for (int32_t x = x1; x <= x2; ++x) {
            switch (Format) {
            // Any nonzero integer sets the bit: 0.5 truncates to 0 and clears it, -1 sets it.
            case TIEPixelFormat::Bw1: SetBit(d, x, iv != 0); break;
            case TIEPixelFormat::Indexed8:
            case TIEPixelFormat::Gray8: d[x] = static_cast<uint8_t>(iv); break;
            case TIEPixelFormat::Gray16: {
                const auto v = static_cast<uint16_t>(iv);
                std::memcpy(d + 2 * x, &v, 2);
                break;
            }
            case TIEPixelFormat::Rgb24: std::memcpy(d + 3 * x, &c, 3); break;
            case TIEPixelFormat::ie32f: {
                // Float pixels get the truncated value, so 0.5 writes 0.0.
                const auto f = static_cast<float>(iv);
                std::memcpy(d + 4 * x, &f, 4);
                break;
            }
            default: break;
            }
        }
    }
}

void TIEBitmap::CopyRect(TIEBitmap& dest, int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY, int32_t width,
                         int32_t height)
{
    RefreshFromPlatform();
    dest.RefreshFromPlatform();
    // A destination starting left of the edge moves the source start right and shortens the width:
    // dstX -3, srcX 5, width 10 becomes dstX 0, srcX 8, width 7.
    if (dstX < 0) {
        srcX -= dstX;
        width += dstX;
        dstX = 0;
    }
    if (dstY < 0) {
        srcY -= dstY;
        height += dstY;
        dstY = 0;
    }
    if (W <= 0 || H <= 0 || dest.W <= 0 || dest.H <= 0)
        return;
    // Starts are then clamped into each buffer; a negative source start is moved to 0 without
    // changing width or destination.
    srcX = std::clamp(srcX, 0, W - 1);
    srcY = std::clamp(srcY, 0, H - 1);
    dstX = std::clamp(dstX, 0, dest.W - 1);
    dstY = std::clamp(dstY, 0, dest.H - 1);
    // The size is cut to what fits in both buffers from the clamped starts.
    width = std::min({width, W - srcX, dest.W - dstX});
    height = std::min({height, H - srcY, dest.H - dstY});
    if (width <= 0 || height <= 0)
        return;
    const TIEPixelFormat sf = Format, df = dest.Format;
    int bpp = 0;
    if (sf == df) {
        switch (sf) {
        case TIEPixelFormat::Indexed8:
        case TIEPixelFormat::Gray8: bpp = 1; break;
        case TIEPixelFormat::Gray16: bpp = 2; break;
        case TIEPixelFormat::Rgb24: bpp = 3; break;
        case TIEPixelFormat::ie32f: bpp = 4; break;
        default: break;
        }
    }
    const bool bwToBw = sf == TIEPixelFormat::Bw1 && df == TIEPixelFormat::Bw1;
    const bool bwToRgb = sf == TIEPixelFormat::Bw1 && df == TIEPixelFormat::Rgb24;
    // Format pairs other than equal byte-aligned formats, Bw1 to Bw1 and Bw1 to Rgb24 are ignored
    // without an error.
    if (!bpp && !bwToBw && !bwToRgb)
        return;
    // Rows go through a scratch copy so that a copy within one buffer (and the temp-file location,
    // which hands out one row at a time) works.
    std::vector<uint8_t> scratch(static_cast<size_t>(RowLen));
    auto copyRow = [&](int32_t j) {
        std::memcpy(scratch.data(), RowPointer(srcY + j), scratch.size());
        uint8_t* d = dest.RowPointer(dstY + j);
        if (bpp) {
            std::memmove(d + int64_t(dstX) * bpp, scratch.data() + int64_t(srcX) * bpp, size_t(width) * bpp);
        } else {
            for (int32_t i = 0; i < width; ++i) {
                const bool on = BitAt(scratch.data(), srcX + i);
                if (bwToBw) {
                    SetBit(d, dstX + i, on);
                } else {
                    // A set bit becomes white (255 in all three bytes) and a clear bit black.
                    const uint8_t v = on ? 255 : 0;
                    std::memset(d + 3 * int64_t(dstX + i), v, 3);
                }
            }
        }
    };
    // A copy within one buffer to lower rows runs bottom to top, so that no source row is
    // overwritten before it is read.
    if (&dest == this && dstY > srcY)
        for (int32_t j = height - 1; j >= 0; --j)
            copyRow(j);
    else
        for (int32_t j = 0; j < height; ++j)
            copyRow(j);
    if (dest.FileStore)
        dest.FileStore->ReleaseView();
}

void TIEBitmap::MoveRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t dstX, int32_t dstY, double value)
{
    // The corners are inclusive: x1 = 2, x2 = 5 moves 4 columns.
    const int32_t w = x2 - x1 + 1, h = y2 - y1 + 1;
    if (w <= 0 || h <= 0)
        return;
    TIEBitmap tmp;
    // Moved through a separate buffer, so that source and destination may overlap; the area left
    // behind keeps the fill value.
    tmp.SetLocation(ieMemoryBlock);
    // The temporary buffer uses this bitmap's format, so CopyRect can copy both ways byte for
    // byte.
    if (!tmp.Allocate(w, h, Format))
        throw std::bad_alloc();
    CopyRect(tmp, x1, y1, 0, 0, w, h);
    FillRect(x1, y1, x2, y2, value);
    tmp.CopyRect(*this, 0, 0, dstX, dstY, w, h);
}

void TIEBitmap::ResizeCanvas(int32_t newWidth, int32_t newHeight, double value, double alphaValue,
                             int horizontalAlign, int verticalAlign)
{
    // The alpha plane is resized on its own, detached so that SetWidth/SetHeight below leave it alone.
    std::unique_ptr<TIEBitmap> alpha = std::move(Alpha_);
    // The alpha plane is filled with alphaValue wherever the picture gets value.
    if (alpha)
        alpha->ResizeCanvas(newWidth, newHeight, alphaValue, alphaValue, horizontalAlign, verticalAlign);
    const int32_t w0 = W, h0 = H;
    // Align 0 keeps the left edge, 1 centres and any other value keeps the right edge; the part
    // that stays is moved to column 0 before cutting. Shrinking 100 to 60 columns centred keeps
    // columns 20..79.
    if (newWidth < w0 && horizontalAlign != 0) {
        const int32_t s = horizontalAlign == 1 ? (w0 - newWidth) / 2 : w0 - newWidth;
        MoveRect(s, 0, s + newWidth - 1, h0 - 1, 0, 0, value);
    }
    if (newHeight < h0 && verticalAlign != 0) {
        const int32_t s = verticalAlign == 1 ? (h0 - newHeight) / 2 : h0 - newHeight;
        // W is still the old width here, because the cut happens only at SetWidth below.
        MoveRect(0, s, W - 1, s + newHeight - 1, 0, 0, value);
    }
    // SetDimension copies the top-left part and zero-fills new area; the new area is then filled
    // with value and the old picture moved into place.
    SetWidth(newWidth);
    SetHeight(newHeight);
    if (w0 < newWidth) {
        FillRect(w0, 0, newWidth - 1, H - 1, value);
        if (horizontalAlign != 0 && w0 > 0) {
            // Growing 60 to 100 columns centred moves the old columns to 20..79; MoveRect fills
            // the columns left behind with value.
            const int32_t to = horizontalAlign == 1 ? (newWidth - w0) / 2 : newWidth - w0;
            MoveRect(0, 0, w0 - 1, H - 1, to, 0, value);
        }
    }
    if (h0 < newHeight) {
        FillRect(0, h0, W - 1, newHeight - 1, value);
        if (verticalAlign != 0 && h0 > 0) {
            const int32_t to = verticalAlign == 1 ? (newHeight - h0) / 2 : newHeight - h0;
            MoveRect(0, 0, W - 1, h0 - 1, 0, to, value);
        }
    }
    // Reattached after the main buffer has its new size, which the alpha plane already has.
    Alpha_ = std::move(alpha);
}

TIEBitmap& TIEBitmap::AlphaPlane()
{
    RefreshFromPlatform();
    // An alpha plane is its own alpha plane, so plane data is never nested.
    if (IsAlphaPlane)
        return *this;
    if (!Alpha_) {
        auto a = std::make_unique<TIEBitmap>();
        a->IsAlphaPlane = true;
        a->FileThreshold = FileThreshold;
        // An alpha plane is never created in the platform location; it starts in memory, or in the
        // file location, and shares the main buffer's threshold.
        a->SetLocation(Loc == ieTBitmap ? ieMemoryBlock : Loc);
        if (!a->Allocate(W, H, TIEPixelFormat::Gray8))
            throw std::bad_alloc();
        // A new plane is fully opaque, so creating it does not change how the picture looks.
        a->Fill(255);
        Alpha_ = std::move(a);
    }
    return *Alpha_;
}

void TIEBitmap::DropAlphaPlane()
{
    // Calling this on an alpha plane has no effect.
    if (!IsAlphaPlane)
        Alpha_.reset();
}

}  // namespace pixmill
