#pragma once
// The per-image I/O parameter record: what a file says about an image beyond its pixels, and how a
// writer is to write it. Every reader fills what it finds; every writer takes its options here.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ietypes.h"
#include "lzwhooks.h"

namespace pixmill {

class TImageIO;
class TIEBitmap;

struct TIEMarker {
    uint8_t Code = 0;  // 0xE0..0xEF for APPn, 0xFE for COM
    std::vector<uint8_t> Data;
};
using TIEMarkerList = std::vector<TIEMarker>;

struct TIEIptcRecord {
    uint8_t Record = 0, DataSet = 0;
    std::vector<uint8_t> Data;
};

struct TIEDate {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
    friend bool operator==(const TIEDate&, const TIEDate&) = default;
};

struct TIEExifBlock {
    double XResolution = 0, YResolution = 0;
    int ResolutionUnit = 0;  // 2 = inch, 3 = centimetre
    int Orientation = 0;
    std::string Make, Model, Software, DateTime, ImageDescription, Artist, Copyright;
    std::shared_ptr<TIEBitmap> Thumbnail;
    bool HasData = false;
    void Clear() { *this = TIEExifBlock(); }
};

struct TIcoSize {
    int32_t Width = 0, Height = 0;
};

class TIOParamsVals {
public:
    explicit TIOParamsVals(TImageIO* owner = nullptr);
    TIOParamsVals(const TIOParamsVals&) = default;
    TIOParamsVals& operator=(const TIOParamsVals&) = default;  // Assign: every field, lists by content

    void SetDefaultParams();  // the full reset
    void ResetInfo();         // the metadata clear every load performs

    void SetDpiX(int32_t v);
    void SetDpiY(int32_t v);
    void SetOrientation(int32_t v);
    int32_t DpiX() const { return DpiX_; }
    int32_t DpiY() const { return DpiY_; }
    int32_t Orientation() const { return Orientation_; }

    void FreeColorMap() { ColorMap.clear(); }
    int32_t ColorMapCount() const { return static_cast<int32_t>(ColorMap.size()); }

    TImageIO* Owner = nullptr;  // not owned

    // Common
    std::string FileName;
    int32_t FileType = 0;
    int32_t BitsPerSample = 8;
    int32_t SamplesPerPixel = 3;
    int32_t Width = 0, Height = 0;
    std::vector<TIERGB> ColorMap;

    // TIFF
    int32_t TiffCompression = 0, TiffImageIndex = 0, TiffPhotometric = 2, TiffPlanarConfig = 1;
    int32_t TiffXPos = 0, TiffYPos = 0;
    std::string TiffDocumentName, TiffImageDescription, TiffPageName;
    int32_t TiffPageNumber = 0, TiffPageCount = 0;
    TTiffLzwDecodeFn TiffLzwDecoder = nullptr;
    TTiffLzwEncodeFn TiffLzwEncoder = nullptr;
    bool TiffAutoOrient = false;
    int32_t TiffJpegQuality = 80;
    int32_t TiffImageCount = 0;

    // GIF
    std::string GifVersion = "GIF89a";
    int32_t GifImageIndex = 0, GifXPos = 0, GifYPos = 0, GifDelayTime = 0;
    bool GifTransparent = false;
    TIERGB GifTransparentColor;
    bool GifInterlaced = false;
    int32_t GifScreenWidth = 0, GifScreenHeight = 0;
    TIERGB GifBackground;
    int32_t GifAspectRatio = 0;
    std::vector<std::string> GifComments;
    int32_t GifDisposal = 0;
    TGifLzwDecodeFn GifLzwDecoder = nullptr;
    TGifLzwEncodeFn GifLzwEncoder = nullptr;
    int32_t GifImageCount = 0;

    // JPEG
    uint8_t JpegColorSpace = 2;
    int32_t JpegQuality = 80;
    uint8_t JpegDctMethod = 0;
    bool JpegOptimalHuffman = false;
    int32_t JpegSmoothing = 0;
    bool JpegProgressive = false;
    TIEMarkerList JpegMarkers;
    int32_t JpegScale = 1, JpegScaleUsed = 1;
    int32_t JpegWarningTotal = 0, JpegWarningCode = 0;
    int32_t JpegOriginalWidth = 0, JpegOriginalHeight = 0;

    // JPEG 2000
    int32_t J2kColorSpace = 1;
    double J2kRate = 1.0;
    uint8_t J2kProgression = 0;

    // PCX
    uint8_t PcxVersion = 5;
    bool PcxRle = true;

    // BMP
    uint8_t BmpHeaderKind = 1;  // 0/1: 40-byte header, 2: 12-byte core header, 3: 64-byte header
    bool BmpRle = false;

    // PNG
    bool PngInterlaced = false;
    TIERGB PngBackground;
    uint8_t PngFilter = 0;
    int32_t PngCompressionLevel = 5;

    // Targa
    bool TgaRle = true;
    int32_t TgaXOrigin = 0, TgaYOrigin = 0;
    bool TgaGrayscale = false;
    std::string TgaDescription, TgaAuthor, TgaImageName;
    TIEDate TgaDate;
    TIERGB TgaBackground;
    double TgaAspectRatio = 1.0;
    double TgaGamma = 2.2;

    // PNM
    std::vector<std::string> PnmComments;

    // Icon
    int32_t IcoImageIndex = 0;
    TIERGB IcoBackground{255, 255, 255};
    std::array<TIcoSize, 16> IcoSizes{};
    std::array<int32_t, 16> IcoBitCounts{};

    // Metadata blocks
    TIEExifBlock Exif;
    std::vector<TIEIptcRecord> Iptc;
    std::vector<std::vector<uint8_t>> ImagingAnnotations;

private:
    TIOParamsVals(TImageIO*, int) {}  // plain field defaults, no reset
    void ResetFields();
    int32_t DpiX_ = 0, DpiY_ = 0;
    int32_t Orientation_ = 1;
};

// Today's date, no time of day.
TIEDate IECurrentDate();

}  // namespace pixmill
