/*
 * Recognises image formats from their first bytes without decoding pixels. The structural tests
 * and longer signatures hold a TIEStreamPositionGuard, so the stream returns to where the test
 * began. The short tests near the end read through HeadText, HeadWord or Read without a guard and
 * leave the stream advanced. Structured headers (icon directories, file type boxes, PNM headers,
 * bitmap info headers) are parsed only far enough to check that their fields fall in plausible
 * ranges. A stream too short for a test's header makes that test answer false.
 */
#include "detect.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "bytes.h"
#include "iestream.h"
#include "imaging/core/pnmtokenizer.h"

namespace pixmill {

namespace {

// Shared by ICO (type 1) and CUR (type 2). It reads a 6-byte header with a zero first word, the
// type and a nonzero entry count, then count 16-byte entries. Each entry needs byte 3 zero, a
// nonzero 32-bit value at offset 8, and a 32-bit value at offset 12 no smaller than the end of
// that entry's own directory record. So entry 0 must point at 22 or beyond, and entry 1 at 38 or
// beyond.
bool TryIconDirectory(TIEStream& stream, uint16_t type)
{
    TIEStreamPositionGuard guard(stream);
    // More than 22 bytes are required: the 6-byte header plus one 16-byte entry, and at least one
    // byte after them.
    if (stream.Remaining() <= 22)
        return false;
    uint8_t h[6];
    if (!stream.ReadExact(h, 6))
        return false;
    const uint16_t count = Le16(h + 4);
    if (Le16(h) != 0 || Le16(h + 2) != type || count == 0)
        return false;
    // The count is at most 65535, so this is about 1 MB at most; a stream shorter than the
    // directory fails at the read below.
    std::vector<uint8_t> entries(size_t(count) * 16);
    if (!stream.ReadExact(entries.data(), static_cast<int64_t>(entries.size())))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = entries.data() + i * 16;
        const uint32_t entryEnd = 6 + 16 * (i + 1);
        if (e[3] != 0 || Le32(e + 8) == 0 || Le32(e + 12) < entryEnd)
            return false;
    }
    return true;
}

}  // namespace

bool PngSignatureTest(TIEStream& stream)
{
    TIEStreamPositionGuard guard(stream);
    uint8_t s[8];
    if (!stream.ReadExact(s, 8))
        return false;
    return s[0] == 0x89 && s[1] == 'P' && s[2] == 'N' && s[3] == 'G';
}

// Reads up to 102 bytes, so a marker starting at relative position 99 still has its two following
// bytes. A hit returns the absolute position: a start of 10 and a match at i = 3 give 13.
int64_t FindJpegStart(TIEStream& stream)
{
    TIEStreamPositionGuard guard(stream);
    const int64_t p = stream.Position();
    std::array<uint8_t, 102> b{};
    const int64_t n = stream.Read(b.data(), static_cast<int64_t>(b.size()));
    for (int64_t i = 0; i + 2 < n && i < 100; ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xD8 && b[i + 2] == 0xFF)
            return p + i;
    return -1;
}

bool Jp2SignatureTest(TIEStream& stream)
{
    TIEStreamPositionGuard guard(stream);
    uint8_t s[12];
    if (!stream.ReadExact(s, 12))
        return false;
    return Be32(s) == 12 && Be32(s + 4) == 0x6A502020 && Be32(s + 8) == 0x0D0A870A;
}

bool J2kSignatureTest(TIEStream& stream)
{
    TIEStreamPositionGuard guard(stream);
    uint8_t s[4];
    if (!stream.ReadExact(s, 4))
        return false;
    return s[0] == 0xFF && s[1] == 0x4F && s[2] == 0xFF && s[3] == 0x51;
}

bool WebpSignatureTest(TIEStream& stream)
{
    TIEStreamPositionGuard guard(stream);
    uint8_t s[12];
    if (!stream.ReadExact(s, 12))
        return false;
    // The four size bytes between the two tags are not checked.
    return std::memcmp(s, "RIFF", 4) == 0 && std::memcmp(s + 8, "WEBP", 4) == 0;
}

bool AvifSignatureTest(TIEStream& stream)
{
    TIEStreamPositionGuard guard(stream);
    uint8_t h[8];
    if (!stream.ReadExact(h, 8) || std::memcmp(h + 4, "ftyp", 4) != 0)
        return false;
    const uint32_t size = Be32(h);
    if (size < 16 || size > 4096) // major brand, minor version, then compatible brands
        return false;
    // body is everything after the 8-byte box header: the major brand at 0, the minor version at
    // 4, and compatible brands from 8 on. For example, size 20 gives a 12-byte body with one
    // compatible brand at 8.
    std::vector<uint8_t> body(size - 8);
    if (!stream.ReadExact(body.data(), static_cast<int64_t>(body.size())))
        return false;
    auto isAvif
        = [&](size_t at) { return std::memcmp(&body[at], "avif", 4) == 0 || std::memcmp(&body[at], "avis", 4) == 0; };
    if (isAvif(0))
        return true;
    for (size_t at = 8; at + 4 <= body.size(); at += 4)
        if (isAvif(at))
            return true;
    return false;
}

// Targa has no magic number, so only the colour map type, the image type and the pixel depth at
// bytes 1, 2 and 16 are range-checked.
bool TryTGA(TIEStream& stream)
{
    TIEStreamPositionGuard guard(stream);
    uint8_t h[18];
    if (!stream.ReadExact(h, 18))
        return false;
    const uint8_t mapType = h[1], imageType = h[2], depth = h[16];
    const bool typeOk = imageType == 1 || imageType == 2 || imageType == 3 || imageType == 9 || imageType == 10 ||
                        imageType == 11;
    const bool depthOk = depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
    return typeOk && depthOk && mapType <= 1;
}

bool TryPXM(TIEStream& stream)
{
    TIEStreamPositionGuard guard(stream);
    // A header never needs more than this; a binary file must not be scanned to its end.
    TPnmTokenizer tok(stream, 64 * 1024);
    std::string magic;
    int64_t values[2] = {-1, -1};
    int got = 0;
    // At most 501 tokens are examined, and comments count toward that limit, so a longer run of
    // comments gives up.
    for (int i = 0; i < 501; ++i) {
        const std::string t = tok.Next();
        if (t.empty())
            break;
        if (t[0] == '#')
            continue;
        if (magic.empty()) {
            // The first non-comment token must be exactly P1 to P6; anything else ends the test at
            // once.
            if (t.size() != 2 || t[0] != 'P' || t[1] < '1' || t[1] > '6')
                return false;
            magic = t;
            continue;
        }
        values[got++] = PnmTokenValue(t);
        if (got == 2)
            break;
    }
    // Both values stay -1 unless two numbers follow the magic, so a header cut off after the width
    // fails.
    return !magic.empty() && values[0] > 0 && values[1] > 0;
}

bool TryDIB(TIEStream& stream)
{
    TIEStreamPositionGuard guard(stream);
    uint8_t h[20];
    // Only 12 bytes are read first, which is enough for the 12-byte core header; the larger
    // headers read 8 more below.
    if (!stream.ReadExact(h, 12))
        return false;
    const uint32_t size = Le32(h);
    auto depthOk
        = [](uint32_t bits) { return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32; };
    if (size == 12) // the OS/2 1.x core header: 16-bit sizes
        return Le16(h + 4) > 0 && Le16(h + 6) > 0 && Le16(h + 8) == 1 && depthOk(Le16(h + 10));
    // Any other header size is rejected before more bytes are read.
    if (size != 40 && size != 52 && size != 56 && size != 64 && size != 108 && size != 124)
        return false;
    if (!stream.ReadExact(h + 12, 8))
        return false;
    // These headers carry signed 32-bit sizes: the width must be positive, and the height may be
    // negative but not zero. The 32-bit word at offset 16, after the bit count, must be 6 or less.
    const auto width = static_cast<int32_t>(Le32(h + 4)), height = static_cast<int32_t>(Le32(h + 8));
    return width > 0 && height != 0 && Le16(h + 12) == 1 && depthOk(Le16(h + 14)) && Le32(h + 16) <= 6;
}

bool JxlSignatureTest(TIEStream& stream)
{
    TIEStreamPositionGuard guard(stream);
    static const uint8_t Box[12] = { 0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A };
    uint8_t s[12] = {};
    // Uses Read rather than ReadExact, so a two-byte stream can still match the code-stream mark;
    // the container box needs all 12 bytes.
    const int64_t n = stream.Read(s, 12);
    if (n >= 2 && s[0] == 0xFF && s[1] == 0x0A)
        return true;
    return n == 12 && std::memcmp(s, Box, 12) == 0;
}

bool HeifSignatureTest(TIEStream& stream)
{
    TIEStreamPositionGuard guard(stream);
    uint8_t h[8];
    if (!stream.ReadExact(h, 8) || std::memcmp(h + 4, "ftyp", 4) != 0)
        return false;
    const uint32_t size = Be32(h);
    // Rejects boxes over 1024 bytes and boxes that are not made of whole 4-byte brands.
    if (size < 16 || size > 1024 || size % 4 != 0)
        return false;
    std::vector<uint8_t> brands(size - 8);
    if (!stream.ReadExact(brands.data(), int64_t(brands.size())))
        return false;
    bool heif = false;
    // The major brand, the minor version (skipped), then the compatible brands.
    for (size_t at = 0; at + 4 <= brands.size(); at += at == 0 ? 8 : 4) {
        const std::string brand(reinterpret_cast<const char*>(brands.data() + at), 4);
        // Any AVIF brand, even one listed after a HEIF brand, rejects the file, so no file passes
        // both this test and AvifSignatureTest.
        if (brand == "avif" || brand == "avis")
            return false;
        heif = heif || brand == "heic" || brand == "heix" || brand == "hevc" || brand == "hevx" || brand == "mif1"
            || brand == "msf1";
    }
    return heif;
}

bool TryICO(TIEStream& stream) { return TryIconDirectory(stream, 1); }
bool TryCUR(TIEStream& stream) { return TryIconDirectory(stream, 2); }


namespace {

// The first bytes as text, up to the first zero byte, at most n of them.
std::string HeadText(TIEStream& stream, int n)
{
    // n must not exceed 8. On a short read the zeros remain, so the text simply ends early.
    uint8_t head[8] = {};
    stream.Read(head, n);
    std::string text;
    for (int i = 0; i < n && head[i]; ++i)
        text.push_back(static_cast<char>(head[i]));
    return text;
}

uint16_t HeadWord(TIEStream& stream)
{
    uint8_t head[2] = {};
    stream.Read(head, 2);
    return Le16(head);
}

}  // namespace

// Five bytes are read, so "JFIF" matches only when the fifth byte is zero.
bool JfifTagTest(TIEStream& stream) { return stream.Size() > 12 && HeadText(stream, 5) == "JFIF"; }

// Only three bytes are compared, so "GIF" followed by anything matches.
bool GifSignatureTest(TIEStream& stream) { return stream.Size() > 13 && HeadText(stream, 3) == "GIF"; }

bool Pcx2TagTest(TIEStream& stream) { return stream.Size() > 12 && HeadText(stream, 5) == "PCX2"; }

// Four bytes are read, so the byte after "PCX" must be zero.
bool PcxTagTest(TIEStream& stream) { return stream.Size() > 4 && HeadText(stream, 4) == "PCX"; }

bool BmpSignatureTest(TIEStream& stream) { return stream.Size() > 14 && HeadWord(stream) == 0x4D42; }

// Needs more than 128 bytes; the second byte, taken as the version, must be 5 or less.
bool PcxSignatureTest(TIEStream& stream)
{
    uint8_t head[2] = {};
    return stream.Size() > 128 && stream.Read(head, 2) == 2 && head[0] == 0x0A && head[1] <= 5;
}

bool TiffTagTest(TIEStream& stream) { return stream.Size() > 12 && HeadText(stream, 5) == "TIFF"; }

bool TiffSignatureTest(TIEStream& stream)
{
    if (stream.Size() <= 8)
        return false;
    const uint16_t word = HeadWord(stream);
    return word == 0x4949 || word == 0x4D4D;
}

bool PngFileTest(TIEStream& stream) { return stream.Size() > 8 && PngSignatureTest(stream); }

bool JpegStartTest(TIEStream& stream) { return FindJpegStart(stream) >= 0; }

}  // namespace pixmill
