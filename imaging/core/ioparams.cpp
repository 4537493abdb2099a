#include "ioparams.h"

#include <ctime>

#include "iebitmap.h"
#include "imageiobase.h"

namespace pixmill {

TIEDate IECurrentDate()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    TIEDate d;
    d.Year = tm.tm_year + 1900;
    d.Month = tm.tm_mon + 1;
    d.Day = tm.tm_mday;
    return d;
}

TIOParamsVals::TIOParamsVals(TImageIOBase* owner) : Owner(owner)
{
    // The owner is still being built: it has no buffer to ask yet.
    ResetFields();
}

void TIOParamsVals::SetDefaultParams()
{
    ResetFields();
    TImageIOBase* owner = Owner;
    if (owner && owner->IEBitmap() && owner->IEBitmap()->Location() == ieTBitmap) {
        Width = owner->IEBitmap()->Width();
        Height = owner->IEBitmap()->Height();
    }
}

void TIOParamsVals::ResetFields()
{
    TImageIOBase* owner = Owner;
    // Width and Height keep their values unless an owner's buffer lives in a platform bitmap.
    const int32_t keepW = Width, keepH = Height;
    const int32_t keepDpiX = DpiX_, keepDpiY = DpiY_;
    *this = TIOParamsVals(nullptr, 0);
    Owner = owner;
    Width = keepW;
    Height = keepH;
    DpiX_ = keepDpiX;
    DpiY_ = keepDpiY;
    TgaDate = IECurrentDate();
    IcoSizes[0] = TIcoSize{64, 64};
    IcoBitCounts[0] = 8;
}

void TIOParamsVals::ResetInfo()
{
    Iptc.clear();
    ImagingAnnotations.clear();
    JpegMarkers.clear();
    GifComments.clear();
    PnmComments.clear();
    Exif.Clear();
    IccProfile.clear();
    CmykToSrgbProblem.clear();
    Carried = TIECarriedMetadata();
    // Acted upon (turning images upright), so one file's orientation must not outlive its load.
    Orientation_ = 1;
    TiffDocumentName.clear();
    TiffImageDescription.clear();
    TiffPageName.clear();
    TgaDescription.clear();
    TgaAuthor.clear();
    TgaImageName.clear();
}

// The EXIF resolution stays in the block's own unit: a block kept per centimetre must not be
// handed dots per inch.
void TIOParamsVals::SetDpiX(int32_t v)
{
    DpiX_ = v;
    Exif.XResolution = Exif.ResolutionUnit == 3 ? v / 2.54 : v;
}

void TIOParamsVals::SetDpiY(int32_t v)
{
    DpiY_ = v;
    Exif.YResolution = Exif.ResolutionUnit == 3 ? v / 2.54 : v;
}

void TIOParamsVals::SetOrientation(int32_t v)
{
    Orientation_ = v;
    Exif.Orientation = v;
}

}  // namespace pixmill
