#pragma once
// The one in-memory raster: every reader fills it, every writer reads it, every processing step
// transforms it. Rows are padded to 4 bytes and reached only through RowPointer (row 0 = top).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ietypes.h"

class QImage;

namespace pixmill {

class TIEFileBuffer;

// Abstract base, kept for callers that work on any raster.
class TIEBaseBitmap {
public:
    virtual ~TIEBaseBitmap() = default;
    virtual uint8_t* RowPointer(int32_t y) = 0;
    virtual int32_t BitCount() const = 0;
    virtual int32_t Height() const = 0;
    virtual int32_t Width() const = 0;
    virtual TIEPixelFormat PixelFormat() const = 0;
    virtual int32_t RowLength() const = 0;
    virtual bool Allocate(int32_t width, int32_t height, TIEPixelFormat format) = 0;
};

class TIEBitmap final : public TIEBaseBitmap {
public:
    TIEBitmap();
    ~TIEBitmap() override;
    TIEBitmap(const TIEBitmap&) = delete;
    TIEBitmap& operator=(const TIEBitmap&) = delete;

    // Process-wide settings, written once at start-up (or by tests before any buffer exists).
    static int64_t FileThresholdOverride;  // -1 = unset
    static std::string TempDirectory;      // empty = the system temporary folder

    // Sizes and formats.
    int32_t Width() const override;
    int32_t Height() const override;
    int32_t BitCount() const override;
    int32_t RowLength() const override;
    TIEPixelFormat PixelFormat() const override;
    int64_t ByteSize() const { return int64_t(RowLength()) * Height(); }
    TIELocation Location() const { return Loc; }
    // Sets the location used by the next allocation (ChangeLocation moves existing pixels).
    void SetLocation(TIELocation l) { Loc = l; }
    void SetWidth(int32_t w);
    void SetHeight(int32_t h);
    void SetPixelFormat(TIEPixelFormat f);

    // Lifecycle. Allocate returns false (and leaves the buffer empty) when the byte size is out of
    // range or memory is exhausted; codecs turn that into AbortFlag.
    bool Allocate(int32_t width, int32_t height, TIEPixelFormat format) override;
    void Release();

    // Pixel access. In ieTempFile only the row pointer handed out last is valid.
    uint8_t* RowPointer(int32_t y) override;
    TIERGB PixelRgb(int32_t x, int32_t y);
    uint8_t Pixel8(int32_t x, int32_t y) { return RowPointer(y)[x]; }
    uint8_t Alpha(int32_t x, int32_t y);
    TIERGB* Palette() { return Pal.empty() ? nullptr : Pal.data(); }
    int32_t PaletteCount() const { return static_cast<int32_t>(Pal.size()); }
    bool PaletteEntry(int32_t i, TIERGB& out) const;
    void SetPaletteEntry(int32_t i, TIERGB c);

    // Whole-buffer operations.
    void AssignFrom(TIEBitmap& source);
    void AssignFrom(const QImage& source);
    void AssignPixels(TIEBitmap& source);
    void TakeOver(TIEBitmap& target);
    void ChangeLocation(TIELocation l);
    QImage& PlatformBitmap();
    void CopyToPlatformBitmap(QImage& target);
    void AttachMemory(uint8_t* block, int32_t width, int32_t height, TIEPixelFormat format, bool releaseFirst);

    // Area operations. FillRect clips to the buffer; CopyRect and MoveRect clip as documented.
    void Fill(double value);
    void FillRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, double value);
    void CopyRect(TIEBitmap& dest, int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY, int32_t width,
                  int32_t height);
    void MoveRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t dstX, int32_t dstY, double value);
    void ResizeCanvas(int32_t newWidth, int32_t newHeight, double value, double alphaValue, int horizontalAlign,
                      int verticalAlign);

    // Alpha plane: Gray8, same size, 255 = opaque; created fully opaque on first request.
    TIEBitmap& AlphaPlane();
    bool HasAlphaPlane() const { return Alpha_ != nullptr; }
    void DropAlphaPlane();

    uint8_t AccessMode = 3;  // 1 = rows are read, 2 = rows are written (ieTempFile only)
    bool IsAlphaPlane = false;
    bool AllMax = false;
    int64_t FileThreshold = 0;  // bytes; larger images go to ieTempFile
    TIEBwConversion BwConversion = BwThreshold;

private:
    void ResetStorage();
    bool ApplyLocationRule(int64_t size);
    void RefreshFromPlatform() const;
    void CopyRowsFrom(TIEBitmap& source);
    void ConvertRows(TIEBitmap& source);
    void SetDimension(int32_t w, int32_t h);
    void MirrorPalette();

    int32_t W = 0, H = 0, Bits = 0, RowLen = 0;
    TIEPixelFormat Format = TIEPixelFormat::Empty;
    TIELocation Loc = ieTempFile;
    std::vector<TIERGB> Pal;
    std::unique_ptr<TIEBitmap> Alpha_;
    // ieMemoryBlock: rows bottom-up, as in a device-independent bitmap.
    std::unique_ptr<uint8_t[]> OwnedBlock;
    uint8_t* Block = nullptr;
    bool BlockBorrowed = false;
    // ieTempFile
    std::unique_ptr<TIEFileBuffer> FileStore;
    // ieTBitmap
    std::unique_ptr<QImage> Platform;
};

// Sets a buffer's row access intent (its AccessMode) for one scope and restores the old one; in the
// temporary-file location this saves a read per written row or a write per read row.
class TAccessScope {
public:
    TAccessScope(TIEBitmap& bitmap, uint8_t mode)
        : Bitmap(bitmap)
        , Old(bitmap.AccessMode)
    {
        bitmap.AccessMode = mode;
    }
    ~TAccessScope() { Bitmap.AccessMode = Old; }
    TAccessScope(const TAccessScope&) = delete;
    TAccessScope& operator=(const TAccessScope&) = delete;

private:
    TIEBitmap& Bitmap;
    uint8_t Old;
};

// Writes through a stream and sets the caller's abort flag on a short write.
class TIEStream;
bool SafeWrite(TIEStream& stream, bool& abortFlag, const void* bytes, int64_t length);

// Free physical memory as the platform reports it (0 when unknown).
int64_t IEAvailablePhysicalMemory();

}  // namespace pixmill
