// A format that exists only in tests: "MUP1", width and height as 32-bit little-endian numbers, then
// the rows as three bytes per pixel. Linking this file into a program registers it, as a codec's own
// declaration would be, and nothing else in the program is told about it.
#include "madeupformat.h"

#include "imaging/core/formatinfo.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/ielimits.h"
#include "imaging/core/iestream.h"
#include "imaging/core/ioparams.h"
#include "imaging/io/formattable.h"
#include "imaging/proc/colormodes.h"
#include "imaging/proc/imageproc.h"

#include <array>
#include <cstring>

namespace pixmill::test {

namespace {

// The four bytes every made-up file starts with; the content test and the reader compare against
// them, while the writer spells them out again.
constexpr char Magic[4] = { 'M', 'U', 'P', '1' };

// Content test: true only when four bytes can be read and they equal the magic. It is registered
// at rank Signature + 90.
bool MadeUpTest(TIEStream& stream)
{
    char magic[4];
    return stream.ReadExact(magic, 4) && std::memcmp(magic, Magic, 4) == 0;
}

// Widens p[3] to unsigned before the 24-bit shift, so a high byte of 0x80 or more cannot overflow
// int; bytes 25 00 00 00 give 37.
uint32_t Le32(const uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

// Reads the 12-byte header, then the rows. With paramsOnly it stops once the header's sizes and
// depth are in params.
void MadeUpRead(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly)
{
    std::array<uint8_t, 12> head;
    if (!stream.ReadExact(head.data(), 12) || std::memcmp(head.data(), Magic, 4) != 0)
        return progress.Fail(TIEFailure::Truncated, "truncated: no made-up header");
    const int64_t width = Le32(&head[4]), height = Le32(&head[8]);
    // Sizes are checked at 24 bits per pixel against the bytes still in the stream, before params
    // or the bitmap are touched.
    if (!IEPlausibleSize(width, height, 24, stream.Remaining(), 1))
        return progress.Fail(TIEFailure::Truncated, "truncated: made-up rows missing");
    params.Width = int32_t(width);
    params.Height = int32_t(height);
    params.BitsPerSample = 8;
    params.SamplesPerPixel = 3;
    if (paramsOnly)
        return;
    if (!bitmap.Allocate(int32_t(width), int32_t(height), TIEPixelFormat::Rgb24))
        return progress.Fail(TIEFailure::TooLarge, "image too large");
    // Rows are read top first, width × 3 bytes each straight into the bitmap; a short row fails
    // and names its index.
    for (int32_t y = 0; y < height; ++y)
        if (!stream.ReadExact(bitmap.RowPointer(y), width * 3))
            return progress.Fail(TIEFailure::Truncated, "truncated: made-up row " + std::to_string(y));
}

// Works on a copy promoted to RGB, so any source depth writes three bytes per pixel and the
// caller's bitmap is left as it was.
void MadeUpWrite(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals&, TProgressRec& progress)
{
    TIEBitmap rgb;
    rgb.AssignFrom(bitmap);
    PromoteToRgb(rgb);
    std::array<uint8_t, 12> head = { 'M', 'U', 'P', '1' };
    // Little-endian, low byte first: a width of 37 becomes 25 00 00 00.
    for (int i = 0; i < 4; ++i) {
        head[size_t(4 + i)] = uint8_t(uint32_t(rgb.Width()) >> (8 * i));
        head[size_t(8 + i)] = uint8_t(uint32_t(rgb.Height()) >> (8 * i));
    }
    bool ok = stream.Write(head.data(), 12) == 12;
    // Stops at the first short write; the failure is reported once, after the loop.
    for (int32_t y = 0; ok && y < rgb.Height(); ++y)
        ok = stream.Write(rgb.RowPointer(y), int64_t(rgb.Width()) * 3) == int64_t(rgb.Width()) * 3;
    if (!ok)
        progress.Fail(TIEFailure::WriteFailed, "short write");
}

// Only the gray mode changes the picture; true colour goes to the writer as it is.
void PrepareMadeUp(const TFormatValues&, TColorMode mode, TImageProc& proc, TIOParamsVals&)
{
    if (mode == TColorMode::Gray)
        proc.ConvertToGray();
}

TIEFileFormatInfo MadeUpFormat()
{
    TIEFileFormatInfo f;
    f.FileType = MadeUpFileType;
    f.FullName = "Made-up Raster";
    f.Extensions = "MUP";
    f.ReadFunction = MadeUpRead;
    f.WriteFunction = MadeUpWrite;
    f.HasWriter = true;
    f.ContentTests = { { DetectRank::Signature + 90, MadeUpTest } };
    f.DescribeParams = [](const TIOParamsVals&) { return std::string("made up"); };
    TIEOutputFormat o;
    o.Index = MadeUpIndex;
    o.Caption = "Made-up Raster (MUP)";
    o.Extension = "mup";
    o.Writer = MadeUpFileType;
    o.Section = "MUP";
    o.Keys = { NumberKey("Shade", 0, 9, 3) };
    o.Colors = { TColorMode::Gray, TColorMode::TrueColor };
    o.Prepare = PrepareMadeUp;
    f.Outputs = { o };
    return f;
}

// Runs during static initialisation, so linking this file is enough to add the format to the
// table.
[[maybe_unused]] const bool Registered = (IEFileFormatAdd(MadeUpFormat()), true);

} // namespace

} // namespace pixmill::test
