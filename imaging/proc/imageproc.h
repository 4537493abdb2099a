#pragma once
// The processor attached to an image buffer: colour operations, resampling and canvas changes.

#include "imaging/core/bwconvert.h"
#include "imaging/core/ietypes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pixmill {

class TIEBitmap;

enum TResampleFilter : uint8_t {
    rfNone = 0,
    rfTriangle = 1,
    rfHermite = 2,
    rfBell = 3,
    rfBSpline = 4,
    rfLanczos3 = 5,
    rfMitchell = 6,
    rfNearest = 7,
    rfLinear = 8,
    rfFastLinear = 9,
    rfBilinear = 10,
    rfBicubic = 11
};

enum : int { AlignLeft = 0, AlignTop = 0, AlignCenter = 1, AlignRight = 2, AlignBottom = 2 };

class TImageProc {
public:
    TImageProc();
    explicit TImageProc(TIEBitmap* attached);
    ~TImageProc();
    TImageProc(const TImageProc&) = delete;
    TImageProc& operator=(const TImageProc&) = delete;

    void AttachBitmap(TIEBitmap* bitmap);
    TIEBitmap* AttachedBitmap() { return Bitmap; }

    TColor Background = 0;
    bool AutoUndo = true;
    void SetUndoLimit(int v) { UndoLimit_ = v < 1 ? 1 : v; }
    int UndoLimit() const { return UndoLimit_; }
    TIEProgressEvent OnProgress;

    // Colour operations.
    void ConvertToGray();
    void ConvertToBWOrdered();
    void ConvertTo(int numColors, TIEBwConversion ditherMethod);
    void ConvertToPalette(int numColors, TIERGB* palette, TIEBwConversion ditherMethod);
    // Stores a copy of the image (pixels in a temporary file) with its caption; the oldest copies
    // go first once UndoLimit copies are kept.
    void SaveUndo(const std::string& caption);
    int UndoCount() const;
    // Oldest first; "" and nullptr outside 0..UndoCount()-1.
    std::string UndoCaption(int i) const;
    TIEBitmap* UndoBitmap(int i);

    // Geometry.
    void Resample(int newWidth, int newHeight, TResampleFilter filter);
    void ResampleTo(TIEBitmap& destination, int newWidth, int newHeight, TResampleFilter filter);
    void ImageResize(int newWidth, int newHeight, int horizAlign = AlignLeft, int vertAlign = AlignTop);

private:
    void OrderedToBw();
    void ThresholdToBw();
    // Reduces the colours of the Rgb24 image to numColors (3..1024) through the quantizer.
    void QuantizeColors(int numColors, TIERGB* palette);

    struct UndoEntry;
    std::unique_ptr<TIEBitmap> OwnedBitmap;
    TIEBitmap* Bitmap = nullptr;
    int UndoLimit_ = 1;
    std::vector<std::unique_ptr<UndoEntry>> UndoList;
};

// Routines other parts call directly (the binarization ones live with the buffer, in bwconvert.h).
struct TTwoColorResult {
    std::unique_ptr<TIEBitmap> Bitmap; // Bw1
    TIERGB Color0, Color1; // colour of clear bits, of set bits
};
// Either nothing or a Bw1 copy of an image of exactly two colours, darker colour first.
std::optional<TTwoColorResult> TwoColorToBW(TIEBitmap& source);

} // namespace pixmill
