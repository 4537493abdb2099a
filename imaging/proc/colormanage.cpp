#include "colormanage.h"

#include "imaging/core/iebitmap.h"
#include "imaging/core/procrows.h"

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

namespace pixmill {

namespace {

constexpr const char* DebianCmykProfile = "/usr/share/color/icc/ghostscript/default_cmyk.icc";
// No real profile comes near this; a larger file is not read into memory.
constexpr std::streamoff MaxProfileBytes = 64 << 20;

// What Little CMS said last on this thread, for the reason we give.
thread_local std::string LcmsMessage;

void KeepMessage(cmsContext, cmsUInt32Number, const char* text)
{
    LcmsMessage = text ? text : "";
}

// A context of our own, so that its messages reach KeepMessage and nothing another user of the
// library sets reaches us. It lives as long as the process, as the cached transforms made in it do.
cmsContext Context()
{
    static const cmsContext context = [] {
        cmsContext c = cmsCreateContext(nullptr, nullptr);
        if (c)
            cmsSetLogErrorHandlerTHR(c, KeepMessage);
        return c;
    }();
    return context;
}

std::string WithLcmsMessage(std::string why)
{
    if (!LcmsMessage.empty())
        why += " (Little CMS: " + LcmsMessage + ")";
    return why;
}

struct TProfileClose {
    void operator()(void* p) const { cmsCloseProfile(p); }
};
using TProfile = std::unique_ptr<void, TProfileClose>;

// Gray with the sRGB tone curve: where gray pixels go, so that they stay one sample each.
TProfile SrgbGray()
{
    const cmsFloat64Number srgbCurve[5] = { 2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045 };
    cmsToneCurve* curve = cmsBuildParametricToneCurve(Context(), 4, srgbCurve);
    if (!curve)
        return nullptr;
    TProfile p(cmsCreateGrayProfileTHR(Context(), cmsD50_xyY(), curve));
    cmsFreeToneCurve(curve);
    return p;
}

const char* SpaceName(cmsColorSpaceSignature space)
{
    switch (space) {
    case cmsSigGrayData: return "gray";
    case cmsSigRgbData: return "RGB";
    case cmsSigCmykData: return "CMYK";
    case cmsSigLabData: return "Lab";
    default: return "another colour space";
    }
}

cmsColorSpaceSignature WantedSpace(cmsUInt32Number format)
{
    switch (T_COLORSPACE(format)) {
    case PT_GRAY: return cmsSigGrayData;
    case PT_CMYK: return cmsSigCmykData;
    default: return cmsSigRgbData;
    }
}

struct TTransformFree {
    void operator()(const void* t) const { cmsDeleteTransform(const_cast<void*>(t)); }
};

struct TBuilt {
    std::shared_ptr<const void> Transform;
    bool Identity = false; // the profile is sRGB (or sRGB's gray): values come out as they went in
    std::string Why;       // when there is no transform
};

void Run(const void* transform, const void* in, void* out, int64_t count)
{
    cmsDoTransform(const_cast<void*>(transform), in, out, cmsUInt32Number(count));
}

// Whether the transform gives back what it is handed, within one level.
bool LeavesValues(const void* transform, cmsUInt32Number input)
{
    std::vector<uint8_t> in, out;
    if (input == TYPE_BGR_8) {
        for (int b = 0; b < 256; b += 17)
            for (int g = 0; g < 256; g += 17)
                for (int r = 0; r < 256; r += 17)
                    in.insert(in.end(), { uint8_t(b), uint8_t(g), uint8_t(r) });
    } else if (input == TYPE_GRAY_8) {
        for (int v = 0; v < 256; ++v)
            in.push_back(uint8_t(v));
    } else {
        return false;
    }
    out.resize(in.size());
    Run(transform, in.data(), out.data(), int64_t(in.size() / (input == TYPE_BGR_8 ? 3 : 1)));
    for (size_t i = 0; i < in.size(); ++i)
        if (std::abs(int(in[i]) - int(out[i])) > 1)
            return false;
    return true;
}

TBuilt Build(const std::vector<uint8_t>& icc, cmsUInt32Number input)
{
    TBuilt built;
    LcmsMessage.clear();
    if (!Context() || icc.size() > size_t(MaxProfileBytes)) {
        built.Why = "the colour profile cannot be read";
        return built;
    }
    TProfile from(cmsOpenProfileFromMemTHR(Context(), icc.data(), cmsUInt32Number(icc.size())));
    if (!from) {
        built.Why = WithLcmsMessage("the colour profile cannot be read");
        return built;
    }
    const cmsColorSpaceSignature space = cmsGetColorSpace(from.get());
    const cmsColorSpaceSignature wanted = WantedSpace(input);
    if (space != wanted) {
        built.Why = std::string("the colour profile is for ") + SpaceName(space) + " pixels, these are "
            + SpaceName(wanted);
        return built;
    }
    const bool gray = wanted == cmsSigGrayData;
    TProfile to(gray ? SrgbGray() : TProfile(cmsCreate_sRGBProfileTHR(Context())));
    const cmsUInt32Number output = gray ? (T_BYTES(input) == 2 ? TYPE_GRAY_16 : TYPE_GRAY_8) : TYPE_BGR_8;
    // A broken header may name any intent; Little CMS knows the four of the standard.
    cmsUInt32Number intent = cmsGetHeaderRenderingIntent(from.get());
    if (intent > INTENT_ABSOLUTE_COLORIMETRIC)
        intent = INTENT_PERCEPTUAL;
    // No one-pixel cache: the transform is used by several threads at once. CMYK goes through a
    // finer precalculated table: the usual one loses several levels in the darks of CMYK profiles.
    cmsUInt32Number flags = cmsFLAGS_NOCACHE;
    if (wanted == cmsSigCmykData)
        flags |= cmsFLAGS_HIGHRESPRECALC;
    cmsHTRANSFORM t = to ? cmsCreateTransformTHR(Context(), from.get(), input, to.get(), output, intent, flags) : nullptr;
    if (!t) {
        built.Why = WithLcmsMessage("Little CMS cannot convert from the colour profile");
        return built;
    }
    built.Transform = std::shared_ptr<const void>(t, TTransformFree());
    built.Identity = LeavesValues(t, input);
    return built;
}

// Transforms by pixel layout and profile bytes. A batch repeats a handful of profiles (every photo
// of a phone carries the same one); a full cache starts again rather than keeping track of use.
TBuilt Cached(const std::vector<uint8_t>& icc, cmsUInt32Number input)
{
    static std::mutex lock;
    static std::map<std::pair<cmsUInt32Number, std::string>, TBuilt> cache;
    constexpr size_t CacheSize = 16;
    std::pair<cmsUInt32Number, std::string> key(input, std::string(icc.begin(), icc.end()));
    {
        std::lock_guard<std::mutex> hold(lock);
        const auto found = cache.find(key);
        if (found != cache.end())
            return found->second;
    }
    // Built outside the lock: another thread may build the same one, and one of the two is kept.
    TBuilt built = Build(icc, input);
    if (!built.Transform)
        return built;
    std::lock_guard<std::mutex> hold(lock);
    if (cache.size() >= CacheSize)
        cache.clear();
    cache.emplace(std::move(key), built);
    return built;
}

std::vector<uint8_t> ReadProfileFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    const std::streamoff size = in.tellg();
    if (size <= 0 || size > MaxProfileBytes)
        return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size))
        return {};
    return bytes;
}

// Runs the transform over every row, in place (input and output are the same size).
void TransformRows(TIEBitmap& image, const void* transform)
{
    TAccessScope scope(image, procrows::ReadWriteRows);
    const int32_t w = image.Width(), h = image.Height();
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* row = image.RowPointer(y);
        Run(transform, row, row, w);
    }
}

// Gray pixels of 8 bits, however they are stored, through a table of the 256 levels.
std::array<uint8_t, 256> GrayTable(const void* transform)
{
    std::array<uint8_t, 256> in {}, out {};
    for (int v = 0; v < 256; ++v)
        in[size_t(v)] = uint8_t(v);
    Run(transform, in.data(), out.data(), 256);
    return out;
}

} // namespace

std::string StandardCmykProfilePath()
{
    const char* env = std::getenv("PIXMILL_CMYK_PROFILE");
    return env && *env ? env : DebianCmykProfile;
}

TCmykToSrgb::TCmykToSrgb(const std::vector<uint8_t>& profile)
{
    if (!profile.empty()) {
        TBuilt built = Cached(profile, TYPE_CMYK_8_REV);
        Transform = built.Transform;
        if (!Transform)
            Why = "the file's " + built.Why;
        return;
    }
    const std::string path = StandardCmykProfilePath();
    const std::vector<uint8_t> bytes = ReadProfileFile(path);
    if (bytes.empty()) {
        Why = "no standard CMYK profile: " + path + " cannot be read (Debian package libgs-common installs it)";
        return;
    }
    TBuilt built = Cached(bytes, TYPE_CMYK_8_REV);
    Transform = built.Transform;
    if (!Transform)
        Why = "the standard CMYK profile " + path + ": " + built.Why;
}

TCmykToSrgb::~TCmykToSrgb() = default;

void TCmykToSrgb::Convert(const uint8_t* cmyk, uint8_t* bgr, int64_t count) const
{
    Run(Transform.get(), cmyk, bgr, count);
}

std::string ConvertToSrgb(TIEBitmap& image, std::vector<uint8_t>& profile)
{
    const TIEPixelFormat format = image.PixelFormat();
    if (profile.empty() || !procrows::HasPixels(image) || format == TIEPixelFormat::Bw1)
        return {};
    if (profile.size() >= 20 && std::memcmp(profile.data() + 16, "CMYK", 4) == 0)
        return "the pixels were not read through their CMYK profile";
    const bool grayProfile = profile.size() >= 20 && std::memcmp(profile.data() + 16, "GRAY", 4) == 0;
    const bool grayPixels = format == TIEPixelFormat::Gray8 || format == TIEPixelFormat::Gray16;
    if (format == TIEPixelFormat::ie32f)
        return "floating-point pixels are not converted";
    if (grayPixels && !grayProfile)
        return "the colour profile is not for gray pixels";

    const cmsUInt32Number input = !grayProfile ? TYPE_BGR_8
        : format == TIEPixelFormat::Gray16   ? TYPE_GRAY_16
                                             : TYPE_GRAY_8;
    const TBuilt built = Cached(profile, input);
    if (!built.Transform)
        return built.Why;
    if (built.Identity)
        return {}; // already sRGB: the pixels and the profile stay as they are
    const void* t = built.Transform.get();
    if (format == TIEPixelFormat::Gray16 || (format == TIEPixelFormat::Rgb24 && !grayProfile)) {
        TransformRows(image, t);
    } else if (format == TIEPixelFormat::Indexed8 && !grayProfile) {
        // The palette is blue-green-red triplets, the layout of the rows.
        if (TIERGB* palette = image.Palette())
            Run(t, palette, palette, image.PaletteCount());
    } else {
        // Gray levels: Gray8 samples, the equal channels of gray decoded as Rgb24, or the entries of
        // a gray palette.
        const std::array<uint8_t, 256> table = GrayTable(t);
        if (format == TIEPixelFormat::Indexed8) {
            if (TIERGB* palette = image.Palette())
                for (int32_t i = 0; i < image.PaletteCount(); ++i)
                    palette[i] = { table[palette[i].b], table[palette[i].g], table[palette[i].r] };
        } else {
            TAccessScope scope(image, procrows::ReadWriteRows);
            const int64_t samples = int64_t(image.Width()) * (format == TIEPixelFormat::Rgb24 ? 3 : 1);
            for (int32_t y = 0; y < image.Height(); ++y) {
                uint8_t* row = image.RowPointer(y);
                for (int64_t i = 0; i < samples; ++i)
                    row[i] = table[row[i]];
            }
        }
    }
    profile.clear();
    return {};
}

} // namespace pixmill
