#pragma once
// A folder of what people convert to WebP, AVIF and JPEG XL, made by peer tools at test time: a camera
// JPEG stored sideways (EXIF orientation 6) with a colour profile and a camera make, a PNG with
// half-transparent, opaque and fully transparent parts, and a phone HEIC. The new files are judged by
// each format's own decoder.

#include <cstdint>
#include <string>
#include <vector>

namespace pixmill::test {

struct TMixedPhotos {
    std::string Jpeg, Png, Heic;
    std::vector<uint8_t> Profile; // the JPEG's
    std::string Error; // what could not be made; "" when all was
};
inline constexpr int PhotoStoredWidth = 48, PhotoStoredHeight = 32; // upright it is 32 x 48
inline constexpr const char* PhotoMake = "PixmillCam";
inline constexpr int AlphaWidth = 40, AlphaHeight = 30, PhoneWidth = 64, PhoneHeight = 48;

TMixedPhotos MakeMixedPhotos(const std::string& folder);

// The first of the WebP, AVIF and JPEG XL codecs that the format table does not read and write yet;
// "" when all are there.
std::string MissingNewerCodec();

// Decodes file with its format's own tool (dwebp, avifdec, djxl, heif-convert, by extension) to 8-bit
// RGBA; "" or what failed.
std::string DecodeWithFormatTool(const std::string& file, int& width, int& height, std::vector<uint8_t>& rgba);

// Judges the new file made from one of the photos: it decodes in its format's tool at the upright
// size; the JPEG's EXIF (orientation now 1, make kept) and profile came along; the PNG's transparency
// survived (exactly when lossless). "" or what is wrong.
std::string CheckConvertedPhoto(
    const TMixedPhotos& photos, const std::string& source, const std::string& target, bool lossless = false);

} // namespace pixmill::test
