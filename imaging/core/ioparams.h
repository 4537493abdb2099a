#pragma once
// The per-image I/O parameter record: what a file says about an image beyond its pixels, and how a
// writer is to write it. Every reader fills what it finds; every writer takes its options here.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ietypes.h"
#include "lzwcoders.h"

namespace pixmill {

class TImageIOBase;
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

// EXIF metadata: the primary directory's camera tags and the EXIF sub-directory. A number of 0 means
// "not recorded" unless the field has a Has flag (its 0 is a real value: no flash, f/1, 0 EV ...).
// Texts are as stored (ASCII), UserComment as UTF-8.
struct TIEExifBlock {
    // Primary directory
    double XResolution = 0, YResolution = 0;  // per ResolutionUnit
    int ResolutionUnit = 0;                   // 2 = inch, 3 = centimetre
    int Orientation = 0;
    std::string Make, Model, Software, DateTime, ImageDescription, Artist, Copyright;
    std::array<double, 2> WhitePoint{};             // x, y chromaticity
    std::array<double, 6> PrimaryChromaticities{};  // red x, y, green x, y, blue x, y
    std::array<double, 3> YCbCrCoefficients{};
    std::array<double, 6> ReferenceBlackWhite{};
    int YCbCrPositioning = 0;  // 1 centred, 2 co-sited

    // EXIF sub-directory
    double ExposureTime = 0;  // seconds
    double FNumber = 0;
    int ExposureProgram = 0;
    bool HasExposureProgram = false;
    int ISOSpeedRatings = 0;
    std::string ExifVersion;  // four characters, "0232"
    std::string DateTimeOriginal, DateTimeDigitized;  // "YYYY:MM:DD HH:MM:SS"
    double CompressedBitsPerPixel = 0;
    double ShutterSpeedValue = 0;  // APEX
    bool HasShutterSpeedValue = false;
    double ApertureValue = 0;  // APEX
    bool HasApertureValue = false;
    double BrightnessValue = 0;  // APEX
    bool HasBrightnessValue = false;
    double ExposureBiasValue = 0;  // APEX (EV)
    bool HasExposureBiasValue = false;
    double MaxApertureValue = 0;  // APEX
    bool HasMaxApertureValue = false;
    double SubjectDistance = 0;  // metres
    bool HasSubjectDistance = false;
    int MeteringMode = 0;
    bool HasMeteringMode = false;
    int LightSource = 0;
    bool HasLightSource = false;
    int Flash = 0;
    bool HasFlash = false;
    double FocalLength = 0;  // millimetres
    std::string SubsecTime, SubsecTimeOriginal, SubsecTimeDigitized;
    std::string UserCommentCode;  // "ASCII", "UNICODE", "JIS" or empty (undefined)
    std::string UserComment;
    std::string FlashpixVersion;  // four characters, "0100"
    int ColorSpace = 0;           // 1 sRGB, 65535 uncalibrated
    int PixelXDimension = 0, PixelYDimension = 0;
    std::string RelatedSoundFile;
    double FocalPlaneXResolution = 0, FocalPlaneYResolution = 0;
    int FocalPlaneResolutionUnit = 0;
    double ExposureIndex = 0;
    int SensingMethod = 0;
    int FileSource = 0;
    int SceneType = 0;
    int ExposureMode = 0;
    bool HasExposureMode = false;
    int WhiteBalance = 0;
    bool HasWhiteBalance = false;
    double DigitalZoomRatio = 0;
    bool HasDigitalZoomRatio = false;
    int FocalLengthIn35mmFilm = 0;
    bool HasFocalLengthIn35mmFilm = false;
    int SceneCaptureType = 0;
    bool HasSceneCaptureType = false;
    std::string LensMake, LensModel;

    std::shared_ptr<TIEBitmap> Thumbnail;
    bool HasData = false;
    void Clear() { *this = TIEExifBlock(); }
    // Field by field; thumbnails compare by identity.
    friend bool operator==(const TIEExifBlock&, const TIEExifBlock&) = default;
};

// Metadata carried whole from the file read to the file written, as Exiv2 found it: the EXIF TIFF
// structure (GPS, maker notes and all) and the XMP packet; IPTC goes in TIOParamsVals::Iptc. Valid
// says the file was read through Exiv2, so a writer takes these (and Iptc) as the image's whole
// metadata and drops anything else it would have copied.
struct TIECarriedMetadata {
    bool Valid = false;
    std::vector<uint8_t> Exif;
    std::string Xmp;
    friend bool operator==(const TIECarriedMetadata&, const TIECarriedMetadata&) = default;
};

struct TIcoSize {
    int32_t Width = 0, Height = 0;
};

class TIOParamsVals {
public:
    explicit TIOParamsVals(TImageIOBase* owner = nullptr);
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

    TImageIOBase* Owner = nullptr;  // not owned

    // Common
    std::string FileName;
    int32_t FileType = 0;
    int32_t BitsPerSample = 8;
    int32_t SamplesPerPixel = 3;
    int32_t Width = 0, Height = 0;
    std::vector<TIERGB> ColorMap;
    // Read input for readers that can decode at a reduced scale (JPEG, JPEG 2000): the smallest size
    // the caller can use. Such a reader delivers its smallest scale that is at least this large in
    // both directions; 0 = the full size.
    int32_t DecodeMinWidth = 0, DecodeMinHeight = 0;
    // Read input for the readers of CMYK pixels (JPEG, TIFF): turn them into sRGB through their
    // colour profile, or the standard CMYK profile when they carry none, rather than inverting
    // them plainly. The profile is then used up: IccProfile comes back empty.
    bool CmykToSrgb = false;
    // Read output: why CMYK pixels were inverted plainly although CmykToSrgb asked otherwise.
    std::string CmykToSrgbProblem;
    // Write input: nothing else is converted meanwhile, so an encoder may use threads of its own
    // (the file it makes is the same either way).
    bool EncoderMayThread = false;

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
    int32_t JpegScale = 1, JpegScaleUsed = 1; // JpegScaleUsed: 8 / M, rounded down, for a scale of M/8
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
    // The entry an icon or cursor is read from; IcoLargestImage: the largest (the picture at its best).
    static constexpr int32_t IcoLargestImage = -1;
    int32_t IcoImageIndex = IcoLargestImage;
    TIERGB IcoBackground{255, 255, 255};
    std::array<TIcoSize, 16> IcoSizes{};
    std::array<int32_t, 16> IcoBitCounts{};

    // WebP
    int32_t WebpQuality = 80;  // 0..100
    bool WebpLossless = false;
    int32_t WebpEffort = 4;  // 0 (fast) .. 6 (small)

    // AVIF
    int32_t AvifQuality = 60;  // 0..100
    int32_t AvifSpeed = 6;     // 0 (small) .. 10 (fast)

    // JPEG XL
    double JxlDistance = 1.0;  // 0 = lossless .. 25; used when JxlQuality < 0
    int32_t JxlQuality = -1;   // 0..100, or -1 to use JxlDistance
    bool JxlLossless = false;
    int32_t JxlEffort = 7;  // 1 (fast) .. 9 (small)

    // HEIF
    int32_t HeifQuality = 50;  // 0..100
    bool HeifLossless = false;

    // Metadata blocks
    TIEExifBlock Exif;
    std::vector<TIEIptcRecord> Iptc;
    std::vector<std::vector<uint8_t>> ImagingAnnotations;
    // The colour profile of the pixels (an ICC profile as stored in the file); empty when none.
    std::vector<uint8_t> IccProfile;
    TIECarriedMetadata Carried;

private:
    TIOParamsVals(TImageIOBase*, int) {}  // plain field defaults, no reset
    void ResetFields();
    int32_t DpiX_ = 0, DpiY_ = 0;
    int32_t Orientation_ = 1;
};

// Today's date, no time of day.
TIEDate IECurrentDate();

}  // namespace pixmill
