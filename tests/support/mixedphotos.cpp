/*
 * Builds a folder of mixed photos with peer command-line tools, then judges a converted file by
 * decoding it with its format's own tool. MakeMixedPhotos must run first. It fills TMixedPhotos
 * with the three source paths and the profile bytes. CheckConvertedPhoto later chooses its checks
 * by comparing the source path with those fields, and compares the target's profile with the
 * stored bytes. Every check decodes through DecodeToPng and then MagickCoalescedRgba, so it works
 * on 8-bit RGBA rows. Results are text, where empty means success, and problems that need not stop
 * the work are appended rather than returned early.
 */
#include "mixedphotos.h"

#include "imaging/io/formattable.h"
#include "metadatafixture.h"
#include "testsupport.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace pixmill::test {

namespace fs = std::filesystem;

// The paths are set before the tool check, so a caller gets them even when Error reports missing
// tools; in that case nothing is written.
TMixedPhotos MakeMixedPhotos(const std::string& folder)
{
    TMixedPhotos p;
    p.Jpeg = folder + "/photo.jpg";
    p.Png = folder + "/cutout.png";
    p.Heic = folder + "/phone.heic";
    // All three tools are needed up front; PeerTool gives an empty string when none of its fixed
    // folders holds an executable of that name.
    const std::string convert = PeerTool("convert"), exiftool = PeerTool("exiftool"), heifEnc = PeerTool("heif-enc");
    if (convert.empty() || exiftool.empty() || heifEnc.empty()) {
        p.Error = "convert, exiftool and heif-enc are needed";
        return p;
    }
    // The JPEG is written at the stored 48 x 32 with orientation value 6; CheckConvertedPhoto
    // expects the converted picture at the swapped size.
    WriteOrientedJpeg(p.Jpeg, PhotoStoredWidth, PhotoStoredHeight, 6);
    p.Profile = MakeIccProfile("Pixmill camera RGB");
    const std::string icc = folder + "/camera.icc";
    // The profile goes through a file because exiftool's "<=" form reads the tag's value from a
    // file; the same run also sets the make.
    WriteFileBytes(icc, p.Profile);
    if (Run(exiftool + " -q -overwrite_original " + Quote("-ICC_Profile<=" + icc) + " -Make=" + PhotoMake + " "
            + Quote(p.Jpeg))
        != 0)
        p.Error += "exiftool did not tag the JPEG; ";
    // The profile file is removed whatever exiftool returned, so it does not stay beside the
    // photos.
    fs::remove(icc);
    // Left half red at half opacity, top right opaque blue, bottom right fully transparent.
    if (Run(convert + " -size 40x30 xc:none -fill 'rgba(255,0,0,0.5)' -draw 'rectangle 0,0 19,29' -fill blue "
            + "-draw 'rectangle 20,0 39,14' " + Quote("png32:" + p.Png))
        != 0)
        p.Error += "convert did not make the PNG; ";
    // The HEIC is encoded from a temporary gradient PNG. heif-enc runs only if convert succeeded,
    // and one message covers either failure.
    const std::string phonePng = folder + "/phone-source.png";
    if (Run(convert + " -size 64x48 gradient:yellow-green " + Quote(phonePng)) != 0
        || Run(heifEnc + " -q 90 " + Quote(phonePng) + " -o " + Quote(p.Heic)) != 0)
        p.Error += "heif-enc did not make the HEIC; ";
    fs::remove(phonePng);
    return p;
}

// Checks the codecs in this order and returns the display name of the first whose table entry is
// absent or lacks a read or write function.
std::string MissingNewerCodec()
{
    const std::pair<int32_t, const char*> codecs[] = {{ioWEBP, "WebP"}, {ioAVIF, "AVIF"}, {ioJXL, "JPEG XL"}};
    for (const auto& [type, name] : codecs) {
        const TIEFileFormatInfo* info = IEFileFormatGetInfo(type);
        if (!info || !info->ReadFunction || !info->WriteFunction)
            return name;
    }
    return {};
}

namespace {

// The format's own decoder writes file as a PNG; "" or what failed.
std::string DecodeToPng(const std::string& file, const std::string& png)
{
    // The decoder is chosen by extension alone, compared case-sensitively, so ".WEBP" gets the
    // no-decoder message.
    const std::string ext = fs::path(file).extension().string();
    std::string command;
    if (ext == ".webp")
        command = PeerTool("dwebp") + " -quiet " + Quote(file) + " -o " + Quote(png);
    else if (ext == ".avif")
        command = PeerTool("avifdec") + " " + Quote(file) + " " + Quote(png);
    else if (ext == ".jxl")
        command = PeerTool("djxl") + " " + Quote(file) + " " + Quote(png);
    else if (ext == ".heic")
        command = PeerTool("heif-convert") + " " + Quote(file) + " " + Quote(png);
    else
        return "no decoder for " + ext;
    std::string output;
    // Run folds stderr into output; only its first 300 characters go into the message.
    if (Run(command, &output) != 0)
        return "the decoder refused " + fs::path(file).filename().string() + ": " + output.substr(0, 300);
    return {};
}

}  // namespace

std::string DecodeWithFormatTool(const std::string& file, int& width, int& height, std::vector<uint8_t>& rgba)
{
    // The PNG sits in a temporary folder that is removed when dir leaves scope, after its pixels
    // have been copied into rgba.
    TempDir dir;
    const std::string png = dir.File("decoded.png");
    const std::string error = DecodeToPng(file, png);
    if (!error.empty())
        return error;
    // On success, rgba holds width x height x 4 bytes, because MagickCoalescedRgba rejects
    // anything but a four-channel PAM.
    if (!MagickCoalescedRgba(png, width, height, rgba))
        return "the decoder's PNG does not read";
    return {};
}

namespace {

// -s3 prints only the value, and -n prints the number instead of its description, so Orientation
// reads as "1". Trailing line ends are trimmed so the value compares directly with a constant.
std::string Exif(const std::string& file, const std::string& tag)
{
    std::string out;
    Run(PeerTool("exiftool") + " -s3 -n -" + tag + " " + Quote(file), &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

} // namespace

std::string CheckConvertedPhoto(
    const TMixedPhotos& photos, const std::string& source, const std::string& target, bool lossless)
{
    std::ostringstream why;
    int w = 0, h = 0;
    std::vector<uint8_t> rgba;
    const std::string decoded = DecodeWithFormatTool(target, w, h, rgba);
    if (!decoded.empty())
        return decoded;
    // at reads channel c (0 red to 3 alpha) of pixel x,y from the row-major RGBA buffer; the size
    // checks in each branch below keep the spots it reads inside the buffer.
    auto at = [&](int x, int y, int c) { return int(rgba[(size_t(y) * w + x) * 4 + c]); };
    if (source == photos.Jpeg) {
        // Upright means the stored width and height have swapped places.
        if (w != PhotoStoredHeight || h != PhotoStoredWidth)
            return "size " + std::to_string(w) + "x" + std::to_string(h) + ", want the upright 32x48";
        // The picture turned as the orientation says: close to ImageMagick's own upright decode.
        int mw = 0, mh = 0;
        std::vector<uint8_t> want;
        TempDir dir;
        const std::string upright = dir.File("upright.png");
        // ImageMagick's -auto-orient decode is the reference, and it must come out at the same
        // size as the target.
        if (Run(PeerTool("convert") + " " + Quote(source) + " -auto-orient " + Quote(upright)) != 0
            || !MagickCoalescedRgba(upright, mw, mh, want) || mw != w || mh != h)
            return "ImageMagick cannot turn the source upright";
        double sum = 0;
        // Every fourth byte is alpha and is skipped, so the mean is per colour sample; e.g. a sum
        // of 2304 over 32 x 48 pixels gives 2304 / (3 x 1536) = 0.5.
        for (size_t i = 0; i < rgba.size(); ++i)
            if (i % 4 != 3)
                sum += std::abs(int(rgba[i]) - int(want[i]));
        const double mean = sum / (3.0 * w * h);
        // A mean of up to 24 levels out of 255 passes, which leaves room for lossy encoding.
        if (mean > 24)
            why << "mean difference " << mean << " from the upright source; ";
        if (Exif(target, "Make") != PhotoMake)
            why << "EXIF make \"" << Exif(target, "Make") << "\"; ";
        const std::string orientation = Exif(target, "Orientation");
        // A missing orientation passes; any value but 1 would make a viewer turn the already
        // upright pixels again.
        if (!orientation.empty() && orientation != "1")
            why << "EXIF orientation " << orientation << " on upright pixels; ";
        // exiftool does not read the profile of a JPEG XL code stream; djxl puts it into its PNG.
        std::string holder = target;
        if (fs::path(target).extension() == ".jxl") {
            // holder reuses the name decoded.png inside dir; if this decode fails, the comparison
            // below reports the profile as not kept.
            holder = dir.File("decoded.png");
            DecodeToPng(target, holder);
        }
        // The profile must come back byte for byte equal to the one MakeMixedPhotos stored.
        if (ExiftoolIccProfile(holder) != photos.Profile)
            why << "the colour profile was not kept; ";
    } else if (source == photos.Png) {
        if (w != AlphaWidth || h != AlphaHeight)
            return "size " + std::to_string(w) + "x" + std::to_string(h) + ", want 40x30";
        // Alpha may be off by 1 when lossless and by 20 otherwise, while colour must be exact when
        // lossless and within 48 otherwise.
        const int tolerance = lossless ? 1 : 20;
        // One spot sits in each region of the source PNG: left red at alpha 128, top right opaque
        // blue, and bottom right transparent. There, r = -1 skips the colour check, since colour
        // under alpha 0 carries nothing.
        const struct {
            int x, y, r, g, b, a;
        } spots[] = { { 5, 5, 255, 0, 0, 128 }, { 30, 5, 0, 0, 255, 255 }, { 30, 25, -1, -1, -1, 0 } };
        for (const auto& s : spots) {
            if (std::abs(at(s.x, s.y, 3) - s.a) > tolerance)
                why << "alpha at " << s.x << "," << s.y << " is " << at(s.x, s.y, 3) << ", want " << s.a << "; ";
            // The s.r >= 0 condition ends the loop at once for the transparent spot.
            for (int c = 0; c < 3 && s.r >= 0; ++c)
                if (std::abs(at(s.x, s.y, c) - (c == 0 ? s.r : c == 1 ? s.g : s.b)) > (lossless ? 0 : 48))
                    why << "colour at " << s.x << "," << s.y << " is off; ";
        }
    } else if (source == photos.Heic) {
        if (w != PhoneWidth || h != PhoneHeight)
            return "size " + std::to_string(w) + "x" + std::to_string(h) + ", want 64x48";
        // Only the top left pixel is checked: it must be opaque, with red at least 180, since the
        // gradient starts at yellow, which has full red.
        if (at(0, 0, 3) != 255 || at(0, 0, 0) < 180) // yellow at the top, opaque
            why << "the top left is " << at(0, 0, 0) << "," << at(0, 0, 1) << "," << at(0, 0, 2) << "; ";
    } else {
        // Any other source is reported here, without decoding being wasted on further checks.
        return "not one of the photos";
    }
    // Problems gathered in why come back together; size and decode failures returned at once.
    return why.str();
}

} // namespace pixmill::test
