#include "headermetadata.h"

#include "imaging/core/ioparams.h"

#include <lcms2.h>

#include <cstring>
#include <memory>

namespace pixmill {

namespace {

// XMP in a JPEG: an APP1 marker that starts with the XMP namespace instead of "Exif".
bool IsXmpMarker(const TIEMarker& m)
{
    static const char signature[] = "http://ns.adobe.com/xap/1.0/";
    return m.Code == 0xE1 && m.Data.size() > sizeof(signature)
        && std::memcmp(m.Data.data(), signature, sizeof(signature)) == 0; // with its terminating NUL
}

} // namespace

std::string IccProfileDescription(const std::vector<uint8_t>& profile)
{
    if (profile.empty())
        return {};
    const std::unique_ptr<void, decltype(&cmsCloseProfile)> h(
        cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size())), &cmsCloseProfile);
    if (!h)
        return {};
    char text[256] = {};
    if (cmsGetProfileInfoASCII(h.get(), cmsInfoDescription, "en", "US", text, sizeof(text)) == 0)
        return {};
    std::string s(text);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    return s;
}

THeaderMetadata HeaderMetadata(const TIOParamsVals& params)
{
    THeaderMetadata m;
    m.Orientation = params.Orientation() >= 1 && params.Orientation() <= 8 ? params.Orientation() : 1;
    m.HasProfile = !params.IccProfile.empty();
    m.ProfileDescription = IccProfileDescription(params.IccProfile);
    // A header read has the JPEG markers; a full load also has what Exiv2 found (Carried).
    m.Exif = params.Exif.HasData || !params.Carried.Exif.empty();
    m.Xmp = !params.Carried.Xmp.empty();
    m.Iptc = !params.Iptc.empty();
    for (const TIEMarker& marker : params.JpegMarkers)
        m.Xmp = m.Xmp || IsXmpMarker(marker);
    return m;
}

} // namespace pixmill
