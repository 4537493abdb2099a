// The TIFF writer: one page, little-endian, the image in strips of about 512 KiB.

#include "imaging/codecs/exif.h"
#include "imaging/codecs/iccprofile.h"
#include "imaging/codecs/jpeg.h"
#include "imaging/codecs/tifccitt.h"
#include "imaging/codecs/tiffilt.h"
#include "imaging/codecs/tiflzw.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/core/ioparams.h"
#include "imaging/core/iequantizer.h"
#include "imaging/proc/imageproc.h"
#include "tiffilt_p.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>

namespace pixmill {

using namespace tiff;

// Encodes one row as PackBits. A run of 4 or more equal bytes, up to 128, becomes the header byte
// 1-run followed by the byte. Everything else is gathered into literal groups of at most 128
// bytes, each with the header count-1. For example, AA AA AA AA AA 01 02 gives FC AA 01 01 02. A
// length of 0 writes nothing.
void TiffPackBitsEncode(const uint8_t* row, int64_t length, std::vector<uint8_t>& out)
{
    int64_t p = 0, literalStart = 0;
    // Emits the bytes from literalStart up to end as one literal group, then moves literalStart to
    // end. When the range is empty it emits nothing.
    auto flushLiterals = [&](int64_t end) {
        if (end > literalStart) {
            out.push_back(static_cast<uint8_t>(end - literalStart - 1));
            out.insert(out.end(), row + literalStart, row + end);
        }
        literalStart = end;
    };
    while (p < length) {
        int64_t run = 1;
        // Capping the run at 128 keeps the header 1-run within -127..-3, so the value -128 is
        // never produced.
        while (p + run < length && run < 128 && row[p + run] == row[p])
            ++run;
        // Runs of 2 or 3 bytes stay in the literal group.
        if (run >= 4) {
            flushLiterals(p);
            out.push_back(static_cast<uint8_t>(1 - run));
            out.push_back(row[p]);
            p += run;
            literalStart = p;
        } else if (p - literalStart == 128) {
            flushLiterals(p);
        } else {
            ++p;
        }
    }
    // Closes whatever literal group is still open when the row ends.
    flushLiterals(p);
}

namespace {

// Target size in bytes for one strip. WriteStrips divides the image's row data by it to choose the
// rows per strip.
constexpr int64_t StripBytes = 524288;

// BilevelWhiteIsZero is used only for one-bit images under CCITT compression, whose rows MakeRow
// inverts.
enum class TColorMode { Gray, Rgb, Palette, Cmyk, Lab, YCbCr, BilevelWhiteIsZero };

// Compression tag for each TiffCompression value 0..8.
constexpr uint32_t CompressionTags[9]
    = { CompNone, CompHuffman, CompT4, CompT4, CompT6, CompLzw, CompNone, CompJpeg, CompPackBits };

// Passes everything on and notes a short write, so that a failed save can say where it failed:
// the coders below only raise the abort flag.
class TWriteWatch final : public TIEStream {
public:
    explicit TWriteWatch(TIEStream& target)
        : Target(target)
    {
    }
    int64_t Read(void* buffer, int64_t count) override { return Target.Read(buffer, count); }
    int64_t Write(const void* buffer, int64_t count) override
    {
        const int64_t written = Target.Write(buffer, count);
        // Only the first short write is kept. The position is read from the target after the
        // failed write.
        if (written != count && FailedAt < 0)
            FailedAt = Target.Position();
        return written;
    }
    int64_t Seek(int64_t position) override { return Target.Seek(position); }
    int64_t Position() const override { return Target.Position(); }
    int64_t Size() override { return Target.Size(); }

    int64_t FailedAt = -1; // stream position after the first short write

private:
    TIEStream& Target;
};

// Writes one page: PrepareImage chooses the working image, colour mode, depth and compression, and
// rewrites P to match. The Add*Tags methods fill Ifd. WriteStrips or WriteJpegStrip append the
// pixel data and record strip tags from Ifd.Offset(). Finally Ifd writes the directory. One
// instance serves one page, and Write must run the steps in that order.
class TPageWriter {
public:
    // Abort is the caller's flag, shared with Ifd and Safe, so a failure in any of them stops the
    // remaining writes.
    TPageWriter(TIEStream& stream, int64_t base, TProgressRec& progress, TIOParamsVals& params, bool& abortFlag)
        : Stream(stream)
        , Progress(progress)
        , P(params)
        , Abort(abortFlag)
        , Ifd(stream, base, abortFlag)
        , Safe(stream, abortFlag)
    {
    }

    // Writes the page's data and directory; returns the directory's offset (0 after a failure).
    uint32_t Write(TIEBitmap* image, uint32_t nextDirectory);

private:
    bool PrepareImage(TIEBitmap& image);
    void AddDescriptiveTags();
    void AddExifTags();
    void AddImageTags();
    void AddTrailingTags();
    void WriteStrips();
    void WriteJpegStrip();
    void MakeRow(int32_t y, uint8_t* row);
    // Does nothing once aborted or for an empty buffer. A short write raises Abort through
    // SafeWrite.
    void Put(const std::vector<uint8_t>& bytes)
    {
        if (!Abort && !bytes.empty())
            SafeWrite(Stream, Abort, bytes.data(), int64_t(bytes.size()));
    }

    TIEStream& Stream;
    TProgressRec& Progress;
    TIOParamsVals& P;
    bool& Abort;
    TIfdBuilder Ifd;
    TSafeStream Safe;

    // The working image and the choices made for it.
    TIEBitmap* Work = nullptr;
    // Holds a converted copy when the caller's bitmap cannot be written as it is. Work then points
    // to it instead of the caller's image.
    std::unique_ptr<TIEBitmap> OwnedWork;
    // Set only for indexed or gray depths. MakeRow maps each pixel to an index through it.
    std::unique_ptr<TIEQuantizer> Quantizer;
    // Filled by the quantizer. Only the first PaletteEntries entries are meaningful.
    std::vector<TIERGB> Palette = std::vector<TIERGB>(256);
    int PaletteEntries = 0;
    TColorMode Mode = TColorMode::Rgb;
    uint32_t Compression = CompNone;
    bool TwoD = false;
    bool Invert = false; // CCITT rows: set bits mean black
    // 1 means no predictor, 2 means horizontal differencing. It is only set for LZW and cleared
    // later unless the rows are 8-bit colour.
    int Predictor = 1;
    TTiffLzwEncodeFn Lzw = nullptr;
    int Bits = 8; // per sample
    int Samples = 3; // per pixel
    int64_t RowBytes = 0;
    // One row in file layout, zero-filled, plus 8 spare bytes.
    std::vector<uint8_t> Scratch;
};

// Returns false for an image with no pixels. It writes back into P the photometric, compression,
// depth and samples it settles on.
bool TPageWriter::PrepareImage(TIEBitmap& image)
{
    // 1. The working image.
    if (P.BitsPerSample == 1 && P.SamplesPerPixel == 1) {
        if (image.PixelFormat() == TIEPixelFormat::Bw1) {
            Work = &image;
        } else if (auto two = TwoColorToBW(image)) {
            OwnedWork = std::move(two->Bitmap);
        } else {
            OwnedWork = std::make_unique<TIEBitmap>();
            OwnedWork->AssignFrom(image);
            OwnedWork->SetPixelFormat(TIEPixelFormat::Bw1);
        }
    } else if (image.PixelFormat() == TIEPixelFormat::Rgb24) {
        Work = &image;
    } else {
        OwnedWork = std::make_unique<TIEBitmap>();
        OwnedWork->AssignFrom(image);
        OwnedWork->SetPixelFormat(TIEPixelFormat::Rgb24);
    }
    // From here on Work is the only image the writer reads.
    if (OwnedWork)
        Work = OwnedWork.get();
    if (Work->Width() <= 0 || Work->Height() <= 0)
        return false;
    const bool bilevel = Work->PixelFormat() == TIEPixelFormat::Bw1;

    // 2. Palette and gray depths.
    if (!bilevel && P.SamplesPerPixel == 1
        && ((P.BitsPerSample >= 2 && P.BitsPerSample <= 8) || P.BitsPerSample == 16)) {
        // The palette size is 2^bits capped at 256. For example, 4 bits gives 16 colours, and 16
        // bits gives 256.
        Quantizer = std::make_unique<TIEQuantizer>(*Work, Palette.data(), std::min(1 << P.BitsPerSample, 256));
        PaletteEntries = Quantizer->PaletteEntries();
        // Indexed and gray rows keep only LZW (5) or PackBits (8). Every other choice becomes
        // uncompressed.
        if (P.TiffCompression != 5 && P.TiffCompression != 8)
            P.TiffCompression = 0;
        // A gray result keeps 16-bit depth. A colour palette drops to 8 bits, so the colour map
        // stays at 256 entries.
        if (Quantizer->UsedStrategy() == TIEQuantizer::Strategy::GrayMode) {
            P.TiffPhotometric = 1;
        } else {
            P.TiffPhotometric = 3;
            if (P.BitsPerSample == 16)
                P.BitsPerSample = 8;
        }
    }

    // 3. Normalization.
    if (P.TiffPhotometric == 3 && P.SamplesPerPixel > 1)
        P.TiffPhotometric = 2;
    // Samples deeper than 8 bits are only kept for single-sample images. Anything else becomes
    // 8-bit RGB.
    if (P.BitsPerSample > 8 && P.SamplesPerPixel != 1) {
        P.SamplesPerPixel = 3;
        P.BitsPerSample = 8;
        P.TiffPhotometric = 2;
    }
    // Three 8-bit samples cannot be gray, so they are written as RGB.
    if ((P.TiffPhotometric == 0 || P.TiffPhotometric == 1) && P.BitsPerSample == 8 && P.SamplesPerPixel == 3)
        P.TiffPhotometric = 2;
    if (P.TiffPhotometric == 2 && P.SamplesPerPixel == 1 && P.BitsPerSample == 1)
        P.TiffPhotometric = 1;
    // YCbCr is kept only together with JPEG compression (7).
    if (P.TiffPhotometric == 6 && P.TiffCompression != 7)
        P.TiffPhotometric = 2;

    // 4. Colour mode and compression.
    switch (P.TiffPhotometric) {
    // Both white-is-zero (0) and black-is-zero (1) map to Gray. Any value not listed falls to RGB.
    case 0:
    case 1: Mode = TColorMode::Gray; break;
    case 3: Mode = TColorMode::Palette; break;
    case 5: Mode = TColorMode::Cmyk; break;
    case 7: Mode = TColorMode::Lab; break;
    default: Mode = TColorMode::Rgb; break;
    }
    // Gray and palette rows come from the quantizer: without one (a depth it does not serve) the
    // colours are written as RGB rather than from nothing.
    if (!bilevel && !Quantizer && (Mode == TColorMode::Gray || Mode == TColorMode::Palette)) {
        Mode = TColorMode::Rgb;
        P.TiffPhotometric = 2;
    }
    // A compression value outside 0..8 is treated as 0, uncompressed.
    const int choice = P.TiffCompression >= 0 && P.TiffCompression <= 8 ? P.TiffCompression : 0;
    Compression = CompressionTags[choice];
    // Values 2 and 3 both map to CompT4. Only 3 selects two-dimensional coding.
    TwoD = choice == 3;
    // CCITT schemes (1..4) apply only to bilevel images. A colour page falls back to no
    // compression.
    if (choice >= 1 && choice <= 4) {
        if (bilevel) {
            Mode = TColorMode::BilevelWhiteIsZero;
            Invert = true;
        } else {
            Compression = CompNone;
        }
    } else if (choice == 7) {
        Mode = TColorMode::YCbCr;
        if (bilevel) {
            // A JPEG stream of one-bit samples does not exist: the page is stored in colour.
            OwnedWork = std::make_unique<TIEBitmap>();
            OwnedWork->AssignFrom(*Work);
            OwnedWork->SetPixelFormat(TIEPixelFormat::Rgb24);
            Work = OwnedWork.get();
        }
    } else if (choice == 5) {
        // An encoder supplied in the parameters takes the place of the built-in LZW coder.
        Lzw = P.TiffLzwEncoder ? P.TiffLzwEncoder : TiffLzwEncode;
        Predictor = 2;
    }

    // Depth of the rows. Colour modes store 8-bit samples whatever depth was asked for: other
    // depths would describe rows this writer does not produce.
    if (Work->PixelFormat() == TIEPixelFormat::Bw1) {
        Bits = 1;
        Samples = 1;
    } else if (Mode == TColorMode::Gray || Mode == TColorMode::Palette) {
        // Gray and palette rows keep the depth asked for: 2..8 or 16 bits.
        Bits = P.BitsPerSample;
        Samples = 1;
    } else {
        Bits = 8;
        // CMYK has four samples per pixel. RGB, YCbCr and Lab have three.
        Samples = Mode == TColorMode::Cmyk ? 4 : 3;
        P.BitsPerSample = 8;
        P.SamplesPerPixel = Samples;
    }

    // 5. Predictor: differenced rows only for 8-bit colour.
    if (!(Bits == 8 && (Samples == 1 || Samples == 3) && Mode != TColorMode::Palette && Mode != TColorMode::Gray))
        Predictor = 1;
    // The row size is rounded up to whole bytes. For example, width 10 at 3 bits and 1 sample
    // gives (30+7)/8 = 4 bytes.
    RowBytes = (int64_t(Work->Width()) * Bits * Samples + 7) / 8;
    Scratch.assign(size_t(RowBytes) + 8, 0);
    return true;
}

// Used when there is no Exif data. A negative DPI is written as 0, and unit 2 means inches.
void TPageWriter::AddDescriptiveTags()
{
    Ifd.AddAscii(TagImageDescription, P.TiffImageDescription);
    Ifd.AddRational(TagXResolution, static_cast<uint32_t>(std::max(P.DpiX(), 0)), 1);
    Ifd.AddRational(TagYResolution, static_cast<uint32_t>(std::max(P.DpiY(), 0)), 1);
    Ifd.AddShort(TagResolutionUnit, 2);
}

// Write calls this even for a directory with no image. Work is then null and no dimensions are
// passed.
void TPageWriter::AddExifTags()
{
    if (Work)
        pixmill::AddExifTags(Ifd, P.Exif, P.Orientation(), Work->Width(), Work->Height());
    else
        pixmill::AddExifTags(Ifd, P.Exif, P.Orientation());
}

void TPageWriter::AddImageTags()
{
    Ifd.AddLong(TagImageWidth, static_cast<uint32_t>(Work->Width()));
    Ifd.AddLong(TagImageLength, static_cast<uint32_t>(Work->Height()));
    // Colour pages list 8 bits once per sample. Single-sample pages give one value.
    if (Samples == 4)
        Ifd.AddShorts(TagBitsPerSample, { 8, 8, 8, 8 });
    else if (Samples == 3)
        Ifd.AddShorts(TagBitsPerSample, { 8, 8, 8 });
    else
        Ifd.AddShort(TagBitsPerSample, static_cast<uint32_t>(Bits));
    Ifd.AddShort(TagCompression, Compression);
    uint32_t photometric = 2;
    if (Work->PixelFormat() == TIEPixelFormat::Bw1) {
        // Bw1 keeps 1 for white: BlackIsZero, unless the rows were inverted for fax coding.
        photometric = Mode == TColorMode::BilevelWhiteIsZero ? 0 : 1;
    } else {
        switch (Mode) {
        case TColorMode::Gray: photometric = 1; break;
        case TColorMode::Palette: photometric = 3; break;
        case TColorMode::Cmyk: photometric = 5; break;
        case TColorMode::YCbCr: photometric = 6; break;
        case TColorMode::Lab: photometric = 8; break;
        default: photometric = 2; break;
        }
    }
    Ifd.AddShort(TagPhotometric, photometric);
    Ifd.AddAscii(TagDocumentName, P.TiffDocumentName);
    // Uses the TIFF numbering, in which codes 2..4 are the three CCITT schemes. Only those get
    // fill order, planar layout and clean-fax tags.
    if (Compression >= CompHuffman && Compression <= CompT6) {
        Ifd.AddShort(TagFillOrder, 1);
        Ifd.AddShort(TagPlanarConfig, 1);
        Ifd.AddShort(TagCleanFaxData, 0);
    }
}

// Called only after the strips were written without an abort.
void TPageWriter::AddTrailingTags()
{
    Ifd.AddShort(TagSamplesPerPixel, static_cast<uint32_t>(Samples));
    if (Predictor == 2)
        Ifd.AddShort(TagPredictor, 2);
    Ifd.AddAscii(TagPageName, P.TiffPageName);
    // Positions are unsigned rationals: a negative one cannot be stored.
    if (P.TiffXPos > 0)
        Ifd.AddRational(TagXPosition, static_cast<uint32_t>(int64_t(P.TiffXPos) * 10000), 10000);
    if (P.TiffYPos > 0)
        Ifd.AddRational(TagYPosition, static_cast<uint32_t>(int64_t(P.TiffYPos) * 10000), 10000);
    // Each options field belongs to its own compression; libtiff warns about them elsewhere.
    if (Compression == CompT4)
        Ifd.AddLong(TagT4Options, TwoD ? 1 : 0);
    if (Compression == CompT6)
        Ifd.AddLong(TagT6Options, 0);
    // Holds two shorts: this page's number, then the page count.
    Ifd.AddShorts(TagPageNumber, { static_cast<uint16_t>(P.TiffPageNumber), static_cast<uint16_t>(P.TiffPageCount) });
    Ifd.AddLong(TagNewSubfileType, 0);
    if (!P.Iptc.empty()) {
        std::vector<uint8_t> iptc = IptcBytes(P.Iptc);
        // The IPTC block is counted in 4-byte LONG units and padded with zeros to match. For
        // example, 10 bytes give count 3 and 12 stored bytes.
        const auto count = static_cast<uint32_t>((iptc.size() + 3) / 4);
        iptc.resize(size_t(count) * 4, 0);
        Ifd.AddBytes(TagIptc, 4, iptc, count);
    }
    std::vector<uint8_t> annotations;
    // All annotation blocks are concatenated into one BYTE field.
    for (const auto& a : P.ImagingAnnotations)
        annotations.insert(annotations.end(), a.begin(), a.end());
    if (!annotations.empty())
        Ifd.AddBytes(TagAnnotations, 1, annotations, static_cast<uint32_t>(annotations.size()));
    // The colour profile only where it describes the pixels written: not for a palette quantized from
    // them, nor for bilevel or L*a*b* data.
    bool profileFits = false;
    switch (Mode) {
    case TColorMode::Rgb:
    case TColorMode::YCbCr: profileFits = IccProfileFits(P.IccProfile, TIccPixels::Rgb); break;
    case TColorMode::Gray:
        profileFits = Work->PixelFormat() != TIEPixelFormat::Bw1 && IccProfileFits(P.IccProfile, TIccPixels::Gray);
        break;
    case TColorMode::Cmyk: profileFits = IccProfileFits(P.IccProfile, TIccPixels::Cmyk); break;
    default: break;
    }
    // Type 7 is UNDEFINED. The size must fit the field's 32-bit count.
    if (profileFits && P.IccProfile.size() <= UINT32_MAX)
        Ifd.AddBytes(TagIccProfile, 7, P.IccProfile, static_cast<uint32_t>(P.IccProfile.size()));
    if (Mode == TColorMode::Palette && Work->PixelFormat() != TIEPixelFormat::Bw1) {
        // Bits is at most 8 here, because PrepareImage reduced 16-bit palettes to 8 bits.
        const int colors = 1 << Bits;
        std::vector<uint16_t> map(size_t(colors) * 3, 0);
        // Entries the quantizer did not fill stay black.
        for (int i = 0; i < std::min(colors, PaletteEntries); ++i) {
            // The map holds all reds, then all greens, then all blues, 2^Bits each. Each 8-bit
            // component moves to the high byte, so 0xAB becomes 0xAB00.
            map[size_t(i)] = static_cast<uint16_t>(Palette[size_t(i)].r << 8);
            map[size_t(colors + i)] = static_cast<uint16_t>(Palette[size_t(i)].g << 8);
            map[size_t(2 * colors + i)] = static_cast<uint16_t>(Palette[size_t(i)].b << 8);
        }
        Ifd.AddShorts(TagColorMap, map);
    }
}

// Builds row y in file layout in row. Bilevel rows are copied whole. Colour rows reverse the byte
// order of each three-byte source pixel, and the predictor runs last.
void TPageWriter::MakeRow(int32_t y, uint8_t* row)
{
    const uint8_t* src = Work->RowPointer(y);
    const int32_t w = Work->Width();
    if (Work->PixelFormat() == TIEPixelFormat::Bw1) {
        std::memcpy(row, src, size_t(RowBytes));
        if (Invert)
            for (int64_t i = 0; i < RowBytes; ++i)
                row[i] = static_cast<uint8_t>(~row[i]);
        return;
    }
    switch (Mode) {
    case TColorMode::Cmyk:
        // The converted CMYK bytes are complemented (255-v) before storing. The early return skips
        // the predictor, which CMYK never uses.
        BgrToCmyk(src, row, w);
        for (int64_t i = 0; i < RowBytes; ++i)
            row[i] = static_cast<uint8_t>(255 - row[i]);
        return;
    case TColorMode::Lab: BgrToLab(src, row, w); break;
    case TColorMode::Gray:
    case TColorMode::Palette: {
        const auto* pixels = reinterpret_cast<const TIERGB*>(src);
        std::memset(row, 0, size_t(RowBytes));
        for (int32_t x = 0; x < w; ++x) {
            // A negative index from the quantizer is written as entry 0.
            const int index = std::max(Quantizer->ColorIndex(pixels[x]), 0);
            if (Bits == 8) {
                row[x] = static_cast<uint8_t>(index);
            } else if (Bits == 16) {
                // The index goes into the high byte, stored little-endian. For example, index 5
                // becomes 0x0500, written as 00 05.
                PutLe16(row + 2 * int64_t(x), static_cast<uint32_t>(index << 8));
            } else {
                const int64_t bit = int64_t(x) * Bits;
                const uint32_t v = static_cast<uint32_t>(index & ((1 << Bits) - 1));
                // A sample may straddle two bytes (3, 5, 6 and 7 bits).
                const uint32_t shifted = v << (16 - Bits - (bit & 7));
                row[bit >> 3] |= static_cast<uint8_t>(shifted >> 8);
                if ((bit & 7) + Bits > 8)
                    row[(bit >> 3) + 1] |= static_cast<uint8_t>(shifted);
            }
        }
        return;
    }
    default:
        for (int32_t x = 0; x < w; ++x) {
            row[3 * x] = src[3 * x + 2];
            row[3 * x + 1] = src[3 * x + 1];
            row[3 * x + 2] = src[3 * x];
        }
        break;
    }
    // The loop runs right to left, so each byte subtracts its left neighbour Samples bytes back
    // before that neighbour changes. The first pixel stays as it is. For example, 10 20 30 12 25
    // 33 becomes 10 20 30 2 5 3.
    if (Predictor == 2)
        for (int64_t i = RowBytes - 1; i >= Samples; --i)
            row[i] = static_cast<uint8_t>(row[i] - row[i - Samples]);
}

// Stores the whole image as one JPEG stream in a single strip. Only the quality setting is carried
// over to the JPEG writer.
void TPageWriter::WriteJpegStrip()
{
    TIOParamsVals jpegParams;
    jpegParams.JpegQuality = P.TiffJpegQuality;
    // The strip starts where the stream stands now. Its byte count is the offset after writing
    // minus this one.
    const uint32_t offset = Ifd.Offset();
    try {
        WriteJpegStream(Stream, *Work, jpegParams, Progress);
    } catch (const std::exception& e) {
        Progress.Fail(TIEFailure::WriteFailed, std::string("cannot write the TIFF page's JPEG data: ") + e.what());
        Abort = true;
    }
    Ifd.AddLong(TagRowsPerStrip, static_cast<uint32_t>(Work->Height()));
    Ifd.AddLong(TagStripOffsets, offset);
    Ifd.AddLong(TagStripByteCounts, Ifd.Offset() - offset);
}

// Splits the rows into strips of about StripBytes. For example, 1000 rows of 3000 bytes give
// 3000000/524288 = 5 strips of 200 rows. Each strip's offset and byte count are recorded as it
// closes.
void TPageWriter::WriteStrips()
{
    const int32_t height = Work->Height();
    const int64_t strips = std::max<int64_t>(int64_t(height) * Work->RowLength() / StripBytes, 1);
    // A single row above the strip size still makes a strip of one row.
    const int32_t rowsPerStrip = static_cast<int32_t>(std::max<int64_t>(height / strips, 1));

    // Modified Huffman is the default scheme. It is also what compression 1 uses.
    TCcittScheme scheme = TCcittScheme::ModifiedHuffman;
    if (Compression == CompT4)
        scheme = TwoD ? TCcittScheme::T4TwoD : TCcittScheme::T4OneD;
    else if (Compression == CompT6)
        scheme = TCcittScheme::T6;
    TCcittEncoder fax(scheme, Work->Width());
    std::vector<uint8_t> coded;
    std::unique_ptr<TTiffLzwEncodeGuard> lzw;

    std::vector<uint32_t> offsets, counts;
    uint32_t stripStart = 0;
    TAccessScope mode(*Work, 1);
    Progress.SetRows(height);
    for (int32_t y = 0; y < height && !Abort; ++y) {
        // Each strip records where it begins. Under LZW each strip also gets a fresh encoder
        // state, so every strip decodes on its own.
        if (y % rowsPerStrip == 0) {
            stripStart = Ifd.Offset();
            if (Compression == CompLzw)
                lzw = std::make_unique<TTiffLzwEncodeGuard>(Lzw, Safe);
        }
        Progress.Report(y);
        uint8_t* row = Scratch.data();
        MakeRow(y, row);
        coded.clear();
        switch (Compression) {
        case CompHuffman:
        case CompT4:
        case CompT6:
            fax.EncodeRow(row, coded);
            Put(coded);
            break;
        // The LZW coder writes through Safe itself, using the current strip's guard.
        case CompLzw: Lzw(row, static_cast<int>(RowBytes), Safe, lzw->Handle()); break;
        case CompPackBits:
            TiffPackBitsEncode(row, RowBytes, coded);
            Put(coded);
            break;
        default:
            if (!Abort)
                SafeWrite(Stream, Abort, row, RowBytes);
            break;
        }
        // A strip closes after rowsPerStrip rows or at the last row. The fax coder is flushed, or
        // the LZW coder finished, before its byte count is measured.
        if ((y + 1) % rowsPerStrip == 0 || y + 1 == height) {
            coded.clear();
            if (Compression == CompHuffman || Compression == CompT4 || Compression == CompT6) {
                fax.Finish(coded);
                Put(coded);
            } else if (lzw) {
                lzw->Finish();
                lzw.reset();
            }
            offsets.push_back(stripStart);
            counts.push_back(Ifd.Offset() - stripStart);
        }
        // A stop requested through the progress record ends the loop after this row.
        if (Progress.Aborted())
            Abort = true;
    }
    // A single strip is stored as plain LONG values, several strips as arrays.
    Ifd.AddLong(TagRowsPerStrip, static_cast<uint32_t>(rowsPerStrip));
    if (offsets.size() == 1) {
        Ifd.AddLong(TagStripOffsets, offsets[0]);
        Ifd.AddLong(TagStripByteCounts, counts[0]);
    } else {
        Ifd.AddLongs(TagStripOffsets, offsets);
        Ifd.AddLongs(TagStripByteCounts, counts);
    }
}

// With a null image, only the Exif or descriptive tags and the directory are written. After a
// failed strip write it returns 0 without adding the trailing tags. On success P receives the
// final depth and sample count.
uint32_t TPageWriter::Write(TIEBitmap* image, uint32_t nextDirectory)
{
    if (image && !PrepareImage(*image)) {
        Progress.Fail(TIEFailure::WriteFailed, "cannot write an empty image");
        Abort = true;
        return 0;
    }
    if (P.Exif.HasData)
        AddExifTags();
    else
        AddDescriptiveTags();
    if (image) {
        AddImageTags();
        if (Compression == CompJpeg)
            WriteJpegStrip();
        else
            WriteStrips();
        if (Abort)
            return 0;
        AddTrailingTags();
        P.BitsPerSample = Bits;
        P.SamplesPerPixel = Samples;
    }
    // The directory ends with a link to nextDirectory, which is 0 for the last page.
    const uint32_t at = Ifd.WriteDirectory(nextDirectory);
    return Abort ? 0 : at;
}

// A seek that lands anywhere but position raises the abort flag instead of writing in the wrong
// place.
bool WriteAt(TIEStream& stream, int64_t position, const uint8_t* bytes, int64_t count, bool& abortFlag)
{
    if (stream.Seek(position) != position) {
        abortFlag = true;
        return false;
    }
    return SafeWrite(stream, abortFlag, bytes, count);
}

// Accepts only little-endian TIFF ("II", 42). The new page is appended at the end of the file. Its
// directory links to the page that stood at TiffImageIndex, and the link that pointed there is
// rewritten to the new directory. Returns the number of pages found plus one.
int InsertPage(TIEStream& stream, TIEBitmap* image, TProgressRec& progress, TIOParamsVals& params, bool& abortFlag)
{
    const int64_t size = stream.Size();
    uint8_t header[8];
    if (stream.Seek(0) != 0 || !stream.ReadExact(header, 8) || header[0] != 'I' || header[1] != 'I'
        || Le16(header + 2) != 42) {
        progress.Fail(TIEFailure::NotThisFormat, "cannot insert a page: not a little-endian TIFF file");
        abortFlag = true;
        return 0;
    }
    // Walk the chain to the link that points at page TiffImageIndex (or the last one).
    const int wanted = std::max(params.TiffImageIndex, 0);
    int64_t linkPos = 4;
    uint32_t link = Le32(header + 4);
    int64_t targetPos = -1;
    uint32_t targetValue = 0;
    int pages = 0;
    std::unordered_set<uint32_t> seen;
    // The walk ends at a zero link, at a link too close to the end of the file, or at a directory
    // already visited, which stops cycles.
    while (link != 0 && int64_t(link) + 2 <= size && seen.insert(link).second) {
        if (pages == wanted) {
            targetPos = linkPos;
            targetValue = link;
        }
        uint8_t b[4];
        if (stream.Seek(link) != link || !stream.ReadExact(b, 2))
            break;
        // A directory is a 2-byte entry count, 12 bytes per entry, then the 4-byte next link. For
        // example, 10 entries at offset 100 put the link at 222.
        const int64_t nextPos = int64_t(link) + 2 + 12 * int64_t(Le16(b));
        if (nextPos + 4 > size || stream.Seek(nextPos) != nextPos || !stream.ReadExact(b, 4))
            break;
        ++pages;
        linkPos = nextPos;
        link = Le32(b);
    }
    // When the chain is shorter than the index asked for, linkPos is the last link read, so the
    // page goes last.
    if (targetPos < 0) {
        // Appended as the last page; a broken link at the end of the chain is not followed.
        targetPos = linkPos;
        targetValue = 0;
    }
    // All of the page's data and its directory go after the existing end of the file.
    if (stream.Seek(size) != size) {
        progress.Fail(TIEFailure::WriteFailed, "cannot insert a page: the file cannot be extended");
        abortFlag = true;
        return 0;
    }
    // Base 0 makes every offset count from the start of the file, as the existing links do.
    TPageWriter page(stream, 0, progress, params, abortFlag);
    const uint32_t directory = page.Write(image, targetValue);
    if (abortFlag)
        return 0;
    uint8_t b[4];
    PutLe32(b, directory);
    // The end is remembered so the stream can return there after patching the link.
    const int64_t end = stream.Position();
    if (!WriteAt(stream, targetPos, b, 4, abortFlag))
        return 0;
    stream.Seek(end);
    return pages + 1;
}

// Writes an 8-byte placeholder first, because the header holds the directory's offset, which is
// known only after the page is written. Offsets count from start.
int WriteNewFile(TIEStream& stream, TIEBitmap* bitmap, TProgressRec& progress, TIOParamsVals& params, bool& abortFlag)
{
    const int64_t start = stream.Position();
    const uint8_t placeholder[8] = {};
    if (!SafeWrite(stream, abortFlag, placeholder, 8))
        return 0;
    TPageWriter page(stream, start, progress, params, abortFlag);
    const uint32_t directory = page.Write(bitmap, 0);
    if (abortFlag)
        return 0;
    // "II" and 42 stored little-endian make the header. The first directory's offset follows.
    uint8_t header[8] = { 'I', 'I', 42, 0 };
    PutLe32(header + 4, directory);
    const int64_t end = stream.Position();
    if (!WriteAt(stream, start, header, 8, abortFlag))
        return 0;
    stream.Seek(end);
    return 1;
}

} // namespace

// Uses the caller's abort flag when the progress record supplies one, otherwise a local one. All
// output goes through TWriteWatch, so a short write can be reported with its position. Returns the
// page count, or 0 on failure.
int TIFFWriteStream(TIEStream& target, bool insert, TIEBitmap* bitmap, TProgressRec& progress, TIOParamsVals& params)
{
    bool localAbort = false;
    bool& abortFlag = progress.Aborting ? *progress.Aborting : localAbort;
    const int64_t start = insert ? 0 : target.Position();
    TWriteWatch stream(target);
    const int pages = insert ? InsertPage(stream, bitmap, progress, params, abortFlag)
                             : WriteNewFile(stream, bitmap, progress, params, abortFlag);
    // Failures with a reason of their own have given it; a stop the caller asked for has none.
    if (abortFlag && stream.FailedAt >= 0)
        progress.Fail(TIEFailure::WriteFailed,
            "cannot write the TIFF file: the output stopped at byte " + std::to_string(stream.FailedAt));
    else if (abortFlag && stream.Position() - start > int64_t(UINT32_MAX))
        progress.Fail(TIEFailure::TooLarge, "TIFF file too large: its offsets would pass 4 GiB");
    return pages;
}

// Always writes a new file and discards the page count.
void TIFFWriteFunction(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress)
{
    TIFFWriteStream(stream, false, &bitmap, progress, params);
}

} // namespace pixmill
