/*
 * Builds metadata fixtures in memory or on disk for the tests. MakeIccProfile first builds each
 * tag's data with the small helpers, then lays out the 128-byte header, a tag count, one 12-byte
 * table entry per tag (signature, offset, size) and the data blocks in the same order, each padded
 * to a multiple of four bytes. The total length is written into the header last, once padding is
 * known. All numbers are stored big-endian through Be32 and Append32. ExiftoolIccProfile runs
 * exiftool through the shell into a temporary file and reads it back, and WriteOrientedJpeg saves
 * a generated picture with an EXIF APP1 block.
 */
#include "metadatafixture.h"

#include <cstring>

#include "imaging/codecs/exif.h"
#include "imaging/io/imageio.h"
#include "testsupport.h"

namespace pixmill::test {
namespace {

void Be32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    // Most significant byte first: v = 0x01020304 puts 01 02 03 04 at b[at]..b[at+3]; the caller
    // must have made room for all four bytes.
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (24 - 8 * i));
}

void Append32(std::vector<uint8_t>& b, uint32_t v)
{
    // Grows first so that Be32 writes into bytes that exist.
    b.resize(b.size() + 4);
    Be32(b, b.size() - 4, v);
}

void AppendTag(std::vector<uint8_t>& b, const char* sig)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(sig[i]));
}

// The start of a tag's data: its type signature and four reserved bytes.
std::vector<uint8_t> TypeHead(const char* type)
{
    return {uint8_t(type[0]), uint8_t(type[1]), uint8_t(type[2]), uint8_t(type[3]), 0, 0, 0, 0};
}

uint32_t S15Fixed16(double v)
{
    // Rounds to the nearest step of 1/65536, half away from zero: 1.0 gives 65536 (0x00010000) and
    // 0.9642 gives 63189.81 + 0.5, cut to 63190; negative values go through int32_t to keep their
    // two's-complement bits.
    return uint32_t(int32_t(v * 65536.0 + (v < 0 ? -0.5 : 0.5)));
}

std::vector<uint8_t> XyzType(double x, double y, double z)
{
    std::vector<uint8_t> t = TypeHead("XYZ ");
    Append32(t, S15Fixed16(x));
    Append32(t, S15Fixed16(y));
    Append32(t, S15Fixed16(z));
    return t;
}

std::vector<uint8_t> GammaCurve()
{
    std::vector<uint8_t> t = TypeHead("curv");
    // A count of 1 means the curve holds a single gamma value instead of a table; with the two
    // bytes below the block is 14 bytes, padded to 16 in the profile.
    Append32(t, 1);
    t.push_back(0x02), t.push_back(0x33);  // gamma 2.2 as u8Fixed8
    return t;
}

std::vector<uint8_t> DescriptionType(const std::string& text)
{
    std::vector<uint8_t> t = TypeHead("desc");
    // The ASCII count includes the terminating zero pushed after the text.
    Append32(t, uint32_t(text.size() + 1));
    t.insert(t.end(), text.begin(), text.end());
    t.push_back(0);
    Append32(t, 0);  // Unicode language code
    Append32(t, 0);  // Unicode count
    t.push_back(0), t.push_back(0);  // ScriptCode code
    t.push_back(0);                  // ScriptCode count
    // The 67-byte ScriptCode string that ends a v2 description, left all zero.
    t.resize(t.size() + 67, 0);
    return t;
}

std::vector<uint8_t> TextType(const std::string& text)
{
    std::vector<uint8_t> t = TypeHead("text");
    t.insert(t.end(), text.begin(), text.end());
    t.push_back(0);
    return t;
}

}  // namespace

std::vector<uint8_t> MakeIccProfile(const std::string& description, bool gray, size_t padTo)
{
    std::vector<std::pair<const char*, std::vector<uint8_t>>> tags;
    tags.push_back({"desc", DescriptionType(description)});
    tags.push_back({"cprt", TextType("No copyright, test data")});
    tags.push_back({"wtpt", XyzType(0.9642, 1.0, 0.8249)});
    if (gray) {
        tags.push_back({"kTRC", GammaCurve()});
    } else {
        // sRGB primaries adapted to D50.
        tags.push_back({"rXYZ", XyzType(0.4361, 0.2225, 0.0139)});
        tags.push_back({"gXYZ", XyzType(0.3851, 0.7169, 0.0971)});
        tags.push_back({"bXYZ", XyzType(0.1431, 0.0606, 0.7141)});
        tags.push_back({"rTRC", GammaCurve()});
        tags.push_back({"gTRC", GammaCurve()});
        tags.push_back({"bTRC", GammaCurve()});
    }
    // 128 header bytes, the 4-byte tag count and 12 bytes per table entry, plus one entry kept in
    // reserve for the padding tag when padTo is set; each tag's data is counted rounded up to four
    // bytes, e.g. 14 becomes 16.
    size_t size = 128 + 4 + 12 * (tags.size() + (padTo ? 1 : 0));
    for (auto& t : tags)
        size += (t.second.size() + 3) & ~size_t(3);
    // The padding tag is only added when padTo lies more than 8 bytes beyond the profile as sized
    // so far; otherwise the reserved entry is taken back below.
    if (padTo > size + 8) {
        // Private data that does not compress away, so that a split is really needed.
        std::vector<uint8_t> pad = TypeHead("data");
        Append32(pad, 1);  // binary data
        // Each byte is bits 16-23 of the state after one multiply-add step from a fixed seed, so
        // every run builds the same bytes.
        uint32_t x = 12345;
        // Grows the tag one byte at a time until the profile, with this tag rounded up to four
        // bytes, reaches padTo.
        while (size + ((pad.size() + 3) & ~size_t(3)) < padTo) {
            x = x * 1103515245u + 12345u;
            pad.push_back(uint8_t(x >> 16));
        }
        size += (pad.size() + 3) & ~size_t(3);
        tags.push_back({"zpxm", std::move(pad)});
    } else if (padTo) {
        size -= 12;
    }

    std::vector<uint8_t> p(128, 0);
    Be32(p, 8, 0x02100000);
    std::memcpy(p.data() + 12, "mntr", 4);
    std::memcpy(p.data() + 16, gray ? "GRAY" : "RGB ", 4);
    std::memcpy(p.data() + 20, "XYZ ", 4);
    const uint16_t date[6] = {2026, 1, 2, 3, 4, 5};
    for (int i = 0; i < 6; ++i)
        p[24 + 2 * i] = uint8_t(date[i] >> 8), p[25 + 2 * i] = uint8_t(date[i]);
    std::memcpy(p.data() + 36, "acsp", 4);
    Be32(p, 68, S15Fixed16(0.9642));
    Be32(p, 72, S15Fixed16(1.0));
    Be32(p, 76, S15Fixed16(0.8249));
    Append32(p, uint32_t(tags.size()));
    // The first data block starts right after the header, count and table; this must match the
    // order the data is appended in below, where each block is padded exactly as offset is
    // advanced here.
    size_t offset = 128 + 4 + 12 * tags.size();
    for (auto& t : tags) {
        AppendTag(p, t.first);
        Append32(p, uint32_t(offset));
        Append32(p, uint32_t(t.second.size()));
        offset += (t.second.size() + 3) & ~size_t(3);
    }
    for (auto& t : tags) {
        p.insert(p.end(), t.second.begin(), t.second.end());
        p.resize((p.size() + 3) & ~size_t(3), 0);
    }
    Be32(p, 0, uint32_t(p.size()));
    return p;
}

std::vector<uint8_t> ExiftoolIccProfile(const std::string& file)
{
    TempDir dir;
    const std::string out = dir.File("profile.icc");
    // -b writes the profile as raw bytes, which the shell redirects into the file; a non-zero exit
    // status gives an empty result.
    if (Run(PeerTool("exiftool") + " -q -q -b -ICC_Profile " + Quote(file) + " > " + Quote(out)) != 0)
        return {};
    return ReadFileBytes(out);
}

void WriteOrientedJpeg(const std::string& path, int width, int height, int orientation)
{
    TIEBitmap picture;
    MakeTestImage(picture, width, height);
    TImageIO io(&picture);
    // The orientation is set before ExifApp1Payload is called, since the payload is built from the
    // EXIF data as it stands then; HasData marks the block as present for that step.
    io.Params.SetOrientation(orientation);
    io.Params.Exif.HasData = true;
    io.Params.JpegMarkers.push_back({0xE1, ExifApp1Payload(io.Params.Exif)});
    io.SaveJpeg(path);
}

}  // namespace pixmill::test
