#include "pnm.h"

#include "imaging/core/detect.h"
#include "imaging/core/formatinfo.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iebufio.h"
#include "imaging/core/ielimits.h"
#include "imaging/core/ierows.h"
#include "imaging/core/iestream.h"
#include "imaging/core/imageiobase.h"
#include "imaging/core/ioparams.h"
#include "imaging/core/pnmtokenizer.h"
#include "imaging/proc/colormodes.h"
#include "imaging/proc/imageproc.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace pixmill {
namespace {

constexpr int64_t MaxSampleValue = 65535; // two bytes per sample above 255
// At most three buffer bytes per file byte (a raw graymap sample becomes an Rgb24 pixel).
constexpr int64_t MaxExpansion = 3;

struct TPnmHeader {
    char Kind = 0; // '1' to '6'
    int64_t Width = -1, Height = -1; // pixels; -1 when the token is not a number
    int64_t MaxValue = 1; // largest sample value; 1 for bitmaps
    // Computed.
    bool BadMagic = false;
    int Values = 0; // numbers present after the magic (2 for bitmaps, 3 for others when complete)
};

bool IsBitmap(char kind)
{
    return kind == '1' || kind == '4';
}
bool IsPlain(char kind)
{
    return kind >= '1' && kind <= '3';
}
bool IsAlnum(int c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Magic, width, height and (not for bitmaps) the maximum value, with comments anywhere between
// them; false for an unknown magic. The end of the stream ends the header too.
bool ReadHeader(TPnmTokenizer& tok, TPnmHeader& h, std::vector<std::string>& comments)
{
    int64_t values[3] = { -1, -1, -1 };
    int got = 0;
    for (;;) {
        const std::string t = tok.Next();
        if (t.empty())
            break;
        if (t[0] == '#') {
            comments.push_back(t.substr(1));
            continue;
        }
        if (!h.Kind) {
            if (t.size() != 2 || t[0] != 'P' || t[1] < '1' || t[1] > '6') {
                h.BadMagic = true;
                return false;
            }
            h.Kind = t[1];
            continue;
        }
        values[got++] = PnmTokenValue(t);
        if (got == (IsBitmap(h.Kind) ? 2 : 3))
            break;
    }
    if (!h.Kind)
        return false;
    h.Values = got;
    h.Width = values[0];
    h.Height = values[1];
    h.MaxValue = IsBitmap(h.Kind) ? 1 : values[2];
    return true;
}

// Skips a comment up to the end of its line; false at the end of the data.
bool SkipComment(TPnmTokenizer& tok)
{
    for (;;) {
        const int c = tok.NextByte();
        if (c < 0)
            return false;
        if (c == '\r' || c == '\n')
            return true;
    }
}

// Next sample of plain data, a run of letters and digits as the header tokens are; a run that is
// not a number reads as 0. Comments are skipped: a comment read as a sample would shift every
// pixel after it. False at the end of the data.
bool NextSample(TPnmTokenizer& tok, int64_t& value)
{
    int c;
    for (;;) {
        c = tok.NextByte();
        if (c < 0)
            return false;
        if (c == '#') {
            if (!SkipComment(tok))
                return false;
            continue;
        }
        if (IsAlnum(c))
            break;
    }
    int64_t v = 0;
    bool number = true;
    do {
        if (c >= '0' && c <= '9')
            v = std::min<int64_t>(v * 10 + (c - '0'), MaxSampleValue + 1); // anything above the maximum is white
        else
            number = false;
        c = tok.NextByte();
    } while (c >= 0 && IsAlnum(c));
    value = number ? v : 0;
    return true;
}

// Samples 0..max scaled to 0..255, trunc(v / max * 255) in exact integer arithmetic (a sample 7 of
// maximum 15 gives 119, where a floating-point product gives 118); values above the maximum,
// which broken writers produce, are white.
class TScale {
public:
    explicit TScale(int64_t maxValue)
        : Max(maxValue)
        , Table(static_cast<size_t>(maxValue) + 1)
    {
        for (int64_t v = 0; v <= Max; ++v)
            Table[static_cast<size_t>(v)] = static_cast<uint8_t>(v * 255 / Max);
    }
    uint8_t operator()(int64_t v) const { return v > Max ? 255 : Table[static_cast<size_t>(v)]; }

private:
    int64_t Max;
    std::vector<uint8_t> Table;
};

// Clears rows [from, height): pixels the data never reached stay black.
void ClearRows(TIEBitmap& bitmap, int64_t from)
{
    for (int64_t k = from; k < bitmap.Height(); ++k)
        std::memset(bitmap.RowPointer(static_cast<int32_t>(k)), 0, static_cast<size_t>(bitmap.RowLength()));
}

// The row readers return the rows read in full: the height when the data reached every pixel.

// "0" is white, "1" black; every other byte is skipped, so pixels need no blanks between them.
int64_t ReadP1(TPnmTokenizer& tok, TIEBitmap& bitmap, TProgressRec& progress)
{
    const int64_t width = bitmap.Width(), height = bitmap.Height();
    for (int64_t y = 0; y < height; ++y) {
        uint8_t* row = bitmap.RowPointer(static_cast<int32_t>(y));
        std::memset(row, 0, static_cast<size_t>(bitmap.RowLength()));
        for (int64_t x = 0; x < width;) {
            const int c = tok.NextByte();
            if (c < 0 || (c == '#' && !SkipComment(tok))) {
                ClearRows(bitmap, y + 1);
                return y;
            }
            if (c == '0')
                row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            if (c == '0' || c == '1')
                ++x;
        }
        if (y + 1 < height) {
            progress.Report(y + 1);
            if (progress.Aborted()) {
                ClearRows(bitmap, y + 1);
                return y + 1;
            }
        }
    }
    return height;
}

int64_t ReadPlainSamples(TPnmTokenizer& tok, TIEBitmap& bitmap, const TScale& scale, bool color, TProgressRec& progress)
{
    const int64_t width = bitmap.Width(), height = bitmap.Height();
    for (int64_t y = 0; y < height; ++y) {
        uint8_t* d = bitmap.RowPointer(static_cast<int32_t>(y));
        std::memset(d, 0, static_cast<size_t>(bitmap.RowLength()));
        for (int64_t x = 0; x < width; ++x, d += 3) {
            int64_t s[3];
            const int n = color ? 3 : 1;
            for (int i = 0; i < n; ++i) {
                if (!NextSample(tok, s[i])) {
                    ClearRows(bitmap, y + 1);
                    return y;
                }
            }
            if (color) {
                d[2] = scale(s[0]), d[1] = scale(s[1]), d[0] = scale(s[2]);
            } else {
                d[0] = d[1] = d[2] = scale(s[0]);
            }
        }
        progress.Report(y + 1);
        if (progress.Aborted()) {
            ClearRows(bitmap, y + 1);
            return y + 1;
        }
    }
    return height;
}

// Raw rows: P4 bits, P5 and P6 samples of one byte, or of two (most significant first) when the
// maximum is above 255.
int64_t ReadRawRows(TIEStream& stream, TIEBitmap& bitmap, const TPnmHeader& h, TProgressRec& progress)
{
    const int64_t width = bitmap.Width(), height = bitmap.Height();
    const int64_t channels = h.Kind == '6' ? 3 : 1;
    const int64_t sampleBytes = h.MaxValue > 255 ? 2 : 1;
    const int64_t fileRow = h.Kind == '4' ? (width + 7) / 8 : width * channels * sampleBytes;
    std::vector<uint8_t> row(static_cast<size_t>(fileRow));
    const TScale scale(h.MaxValue);
    const bool identity = h.MaxValue == 255;
    for (int64_t y = 0; y < height; ++y) {
        const int64_t got = std::max<int64_t>(stream.Read(row.data(), fileRow), 0);
        std::memset(row.data() + got, 0, static_cast<size_t>(fileRow - got));
        uint8_t* d = bitmap.RowPointer(static_cast<int32_t>(y));
        std::memset(d, 0, static_cast<size_t>(bitmap.RowLength()));
        const uint8_t* s = row.data();
        if (h.Kind == '4') {
            for (int64_t i = 0; i < fileRow; ++i)
                d[i] = static_cast<uint8_t>(~s[i]); // the file's 1 is black, the buffer's 1 white
        } else if (sampleBytes == 2) {
            for (int64_t x = 0; x < width; ++x, d += 3) {
                uint8_t v[3];
                for (int64_t c = 0; c < channels; ++c, s += 2)
                    v[c] = scale((int64_t(s[0]) << 8) | s[1]);
                if (channels == 3)
                    d[0] = v[2], d[1] = v[1], d[2] = v[0];
                else
                    d[0] = d[1] = d[2] = v[0];
            }
        } else if (channels == 3) {
            for (int64_t x = 0; x < width; ++x, d += 3, s += 3) {
                if (identity)
                    d[0] = s[2], d[1] = s[1], d[2] = s[0];
                else
                    d[0] = scale(s[2]), d[1] = scale(s[1]), d[2] = scale(s[0]);
            }
        } else {
            for (int64_t x = 0; x < width; ++x, d += 3)
                d[0] = d[1] = d[2] = identity ? s[x] : scale(s[x]);
        }
        if (got < fileRow) {
            ClearRows(bitmap, y + 1);
            return y;
        }
        progress.Report(y + 1);
        if (progress.Aborted()) {
            ClearRows(bitmap, y + 1);
            return y + 1;
        }
    }
    return height;
}

std::string SizeText(int64_t width, int64_t height)
{
    return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

// Why a header failed that ReadHeader read or refused.
void FailHeader(const TPnmHeader& h, bool read, const TProgressRec& progress)
{
    if (h.BadMagic)
        progress.Fail(TIEFailure::NotThisFormat, "not a PNM file: bad signature");
    else if (!read || h.Values < (IsBitmap(h.Kind) ? 2 : 3))
        progress.Fail(TIEFailure::Truncated, "truncated: the header ends early");
    else if (h.Width < 0 || h.Height < 0)
        progress.Fail(TIEFailure::Corrupt, "PNM: the width or height is not a number");
    else if (h.Width == 0 || h.Height == 0)
        progress.Fail(TIEFailure::Corrupt, "PNM: the image is empty (" + SizeText(h.Width, h.Height) + ")");
    else
        progress.Fail(TIEFailure::TooLarge, "image too large (" + SizeText(h.Width, h.Height) + ")");
}

// "\n# line\n" for each comment line; a line break inside a comment starts another comment line,
// so that no comment text can leak into the header.
std::string CommentsText(const std::vector<std::string>& comments)
{
    std::string out;
    for (const std::string& c : comments) {
        size_t from = 0;
        for (;;) {
            const size_t end = c.find_first_of("\r\n", from);
            out += "\n# " + c.substr(from, end == std::string::npos ? std::string::npos : end - from) + "\n";
            if (end == std::string::npos)
                break;
            from = end + 1;
        }
    }
    return out;
}

} // namespace

void PNMReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly)
{
    params.PnmComments.clear();
    const int64_t start = stream.Position();
    TPnmTokenizer tok(stream, std::numeric_limits<int64_t>::max());
    TPnmHeader h;
    const bool read = ReadHeader(tok, h, params.PnmComments);
    if (!read || h.Width <= 0 || h.Height <= 0 || h.Width > std::numeric_limits<int32_t>::max()
        || h.Height > std::numeric_limits<int32_t>::max()) {
        FailHeader(h, read, progress);
        return;
    }
    params.FreeColorMap();
    params.Width = static_cast<int32_t>(h.Width);
    params.Height = static_cast<int32_t>(h.Height);
    params.SetDpiX(TImageIOBase::DefaultDpiX);
    params.SetDpiY(TImageIOBase::DefaultDpiY);
    params.BitsPerSample = IsBitmap(h.Kind) ? 1 : 8;
    params.SamplesPerPixel = h.Kind == '3' || h.Kind == '6' ? 3 : 1;
    // A maximum of 0 would divide by zero; above 65535 samples do not fit two bytes.
    if (h.MaxValue < 1 || h.MaxValue > MaxSampleValue) {
        progress.Fail(TIEFailure::Corrupt,
            h.MaxValue < 0 ? std::string("PNM: the maximum value is not a number")
                           : "PNM: maximum value " + std::to_string(h.MaxValue) + " is out of range");
        return;
    }
    if (paramsOnly)
        return;

    const int64_t dataStart = start + tok.Consumed();
    const int64_t available = std::max<int64_t>(stream.Size() - dataStart, 0);
    const bool bw = IsBitmap(h.Kind);
    if (!IEPlausibleSize(h.Width, h.Height, bw ? 1 : 24, available, MaxExpansion)) {
        IEFailImplausibleSize(progress, h.Width, h.Height, bw ? 1 : 24, available);
        return;
    }
    if (!bitmap.Allocate(static_cast<int32_t>(h.Width), static_cast<int32_t>(h.Height),
            bw ? TIEPixelFormat::Bw1 : TIEPixelFormat::Rgb24)) {
        progress.Fail(TIEFailure::OutOfMemory, "not enough memory for " + SizeText(h.Width, h.Height));
        return;
    }

    TAccessScope guard(bitmap, 2);
    progress.SetRows(h.Height);
    int64_t rows;
    if (h.Kind == '1') {
        rows = ReadP1(tok, bitmap, progress);
    } else if (IsPlain(h.Kind)) {
        rows = ReadPlainSamples(tok, bitmap, TScale(h.MaxValue), h.Kind == '3', progress);
    } else if (stream.Seek(dataStart) < 0) {
        ClearRows(bitmap, 0);
        rows = 0;
    } else {
        rows = ReadRawRows(stream, bitmap, h, progress);
    }
    if (rows < h.Height) {
        if (progress.Aborted())
            progress.Abort();
        else
            progress.Fail(TIEFailure::Truncated,
                "truncated: " + std::to_string(rows) + " of " + std::to_string(h.Height) + " rows");
    }
}

void PNMWriteStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress)
{
    bool localAbort = false;
    bool& abortFlag = progress.Aborting ? *progress.Aborting : localAbort;
    const int32_t width = bitmap.Width(), height = bitmap.Height();
    if (width <= 0 || height <= 0 || bitmap.PixelFormat() == TIEPixelFormat::Empty) {
        abortFlag = true;
        progress.Fail(TIEFailure::WriteFailed, "PNM: nothing to write: the image is empty");
        return;
    }

    char kind;
    if (bitmap.PixelFormat() == TIEPixelFormat::Bw1 || (params.BitsPerSample == 1 && params.SamplesPerPixel == 1))
        kind = '4';
    else if (params.BitsPerSample == 8 && params.SamplesPerPixel == 1)
        kind = '5';
    else
        kind = '6';

    // A colour buffer asked for a bitmap is converted rather than its bytes taken as bits; other
    // formats (only direct callers pass them) are written from an Rgb24 copy.
    std::unique_ptr<TIEBitmap> holder;
    TIEBitmap* source = &bitmap;
    const TIEPixelFormat need = kind == '4' ? TIEPixelFormat::Bw1 : TIEPixelFormat::Rgb24;
    if (bitmap.PixelFormat() != need) {
        holder = std::make_unique<TIEBitmap>();
        holder->AssignFrom(bitmap);
        holder->SetPixelFormat(need);
        source = holder.get();
        if (source->PixelFormat() != need || source->Width() != width || source->Height() != height) {
            abortFlag = true;
            progress.Fail(
                TIEFailure::OutOfMemory, "not enough memory to convert " + SizeText(width, height) + " for writing");
            return;
        }
    }

    std::string head = std::string("P") + kind + " " + CommentsText(params.PnmComments) + std::to_string(width) + " "
        + std::to_string(height);
    if (kind != '4')
        head += " 255";
    head += "\n";
    if (!SafeWrite(stream, abortFlag, head.data(), static_cast<int64_t>(head.size()))) {
        progress.Fail(TIEFailure::WriteFailed, "PNM: write failed in the header");
        return;
    }

    TAccessScope guard(*source, 1);
    TIEBufferedWriter out(stream, abortFlag);
    const int64_t bwBytes = (int64_t(width) + 7) / 8;
    progress.SetRows(height);
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* s = source->RowPointer(y);
        const size_t at = out.Pending.size();
        if (kind == '4') {
            out.Pending.resize(at + static_cast<size_t>(bwBytes));
            IECopyBwRow(out.Pending.data() + at, s, width, true); // 1 is black in the file
        } else if (kind == '5') {
            out.Pending.resize(at + static_cast<size_t>(width));
            uint8_t* d = out.Pending.data() + at;
            for (int32_t x = 0; x < width; ++x, s += 3)
                d[x] = static_cast<uint8_t>(GrayLevel(TIERGB { s[0], s[1], s[2] }));
        } else {
            out.Pending.resize(at + size_t(width) * 3);
            uint8_t* d = out.Pending.data() + at;
            for (int32_t x = 0; x < width; ++x, s += 3, d += 3)
                d[0] = s[2], d[1] = s[1], d[2] = s[0];
        }
        if (!out.FlushIfFull()) {
            progress.Fail(TIEFailure::WriteFailed,
                "PNM: write failed at row " + std::to_string(y) + " of " + std::to_string(height));
            return;
        }
        progress.Report(y);
        if (progress.Aborted())
            return;
    }
    if (!out.Flush())
        progress.Fail(TIEFailure::WriteFailed, "PNM: write failed at the end of the data");
}

namespace {

void PreparePbm(const TFormatValues&, TColorMode, TImageProc& proc, TIOParamsVals& p)
{
    proc.ConvertToBWOrdered();
    p.BitsPerSample = 1;
    p.SamplesPerPixel = 1;
}

// The writer lets a one-bit buffer win over the parameters and would put a bitmap ("P4") into a
// .pgm or .ppm file.
void PreparePgm(const TFormatValues&, TColorMode, TImageProc& proc, TIOParamsVals& p)
{
    PromoteToRgb(*proc.AttachedBitmap());
    proc.ConvertToGray();
    p.BitsPerSample = 8;
    p.SamplesPerPixel = 1;
}

void PreparePpm(const TFormatValues&, TColorMode, TImageProc& proc, TIOParamsVals& p)
{
    PromoteToRgb(*proc.AttachedBitmap());
    p.BitsPerSample = 8;
    p.SamplesPerPixel = 3;
}

TIEOutputFormat PnmOutput(
    int index, const char* caption, const char* extension, TColorMode mode, TOutputPrepare prepare)
{
    TIEOutputFormat o;
    o.Index = index;
    o.Caption = caption;
    o.Extension = extension;
    o.Writer = ioPXM;
    o.Colors = { mode };
    o.Preselected = mode;
    o.Prepare = prepare;
    return o;
}

} // namespace

TIEFileFormatInfo PnmFormat()
{
    TIEFileFormatInfo f;
    f.FileType = ioPXM;
    f.FullName = "Portable Pixmap, GrayMap, BitMap";
    f.Extensions = "PXM;PPM;PGM;PBM;PNM";
    f.ReadFunction = PNMReadStream;
    f.WriteFunction = PNMWriteStream;
    f.HasWriter = true;
    f.ContentTests = { { DetectRank::Structure + 3, TryPXM } };
    f.Outputs = { PnmOutput(10, "Portable Bitmap (PBM)", "pbm", TColorMode::BlackWhite, PreparePbm),
        PnmOutput(11, "Portable Greymap (PGM)", "pgm", TColorMode::Gray, PreparePgm),
        PnmOutput(13, "Portable Pixelmap (PPM)", "ppm", TColorMode::TrueColor, PreparePpm) };
    return f;
}

} // namespace pixmill
