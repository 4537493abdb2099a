#pragma once
// Internals of the TIFF codec shared by its writer and reader files.

#include "imaging/core/bytes.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/core/ioparams.h"
#include "imaging/proc/colormanage.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pixmill::tiff {

// Tags used by this codec.
enum : uint16_t {
    TagNewSubfileType = 254,
    TagImageWidth = 256,
    TagImageLength = 257,
    TagBitsPerSample = 258,
    TagCompression = 259,
    TagPhotometric = 262,
    TagFillOrder = 266,
    TagDocumentName = 269,
    TagImageDescription = 270,
    TagMake = 271,
    TagModel = 272,
    TagStripOffsets = 273,
    TagOrientation = 274,
    TagSamplesPerPixel = 277,
    TagRowsPerStrip = 278,
    TagStripByteCounts = 279,
    TagXResolution = 282,
    TagYResolution = 283,
    TagPlanarConfig = 284,
    TagPageName = 285,
    TagXPosition = 286,
    TagYPosition = 287,
    TagT4Options = 292,
    TagT6Options = 293,
    TagResolutionUnit = 296,
    TagPageNumber = 297,
    TagSoftware = 305,
    TagDateTime = 306,
    TagArtist = 315,
    TagPredictor = 317,
    TagColorMap = 320,
    TagTileWidth = 322,
    TagTileLength = 323,
    TagTileOffsets = 324,
    TagTileByteCounts = 325,
    TagCleanFaxData = 327,
    TagInkSet = 332,
    TagNumberOfInks = 334,
    TagExtraSamples = 338,
    TagSampleFormat = 339,
    TagJpegTables = 347,
    TagJpegProc = 512,
    TagJpegInterchangeFormat = 513,
    TagJpegInterchangeFormatLength = 514,
    TagAnnotations = 32932,
    TagCopyright = 33432,
    TagIptc = 33723,
    TagExifIfd = 34665,
    TagIccProfile = 34675,
};

// Compression tag values.
enum : uint32_t {
    CompNone = 1,
    CompHuffman = 2,
    CompT4 = 3,
    CompT6 = 4,
    CompLzw = 5,
    CompOldJpeg = 6,
    CompJpeg = 7,
    CompDeflate = 8,
    CompDeflateOld = 32946,
    CompPackBits = 32773
};

// A stream that passes everything on to another and raises the abort flag on a short write, for
// coders that write to a stream themselves.
class TSafeStream final : public TIEStream {
public:
    TSafeStream(TIEStream& target, bool& abortFlag)
        : Target(target)
        , Abort(abortFlag)
    {
    }
    int64_t Read(void* buffer, int64_t count) override { return Target.Read(buffer, count); }
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t position) override { return Target.Seek(position); }
    int64_t Position() const override { return Target.Position(); }
    int64_t Size() override { return Target.Size(); }

private:
    TIEStream& Target;
    bool& Abort;
};

// The entries of one directory under construction. Out-of-line values are written to the stream at
// once; offsets count from Base.
class TIfdBuilder {
public:
    TIfdBuilder(TIEStream& stream, int64_t base, bool& abortFlag)
        : Stream(stream)
        , Base(base)
        , Abort(abortFlag)
    {
    }

    // Current stream position as a file offset (the abort flag is set when it no longer fits in 32 bits).
    uint32_t Offset();

    void AddShort(uint16_t tag, uint32_t value);
    void AddShorts(uint16_t tag, const std::vector<uint16_t>& values);
    void AddLong(uint16_t tag, uint32_t value);
    void AddLongs(uint16_t tag, const std::vector<uint32_t>& values);
    void AddRational(uint16_t tag, uint32_t numerator, uint32_t denominator);
    // Nothing for an empty text.
    void AddAscii(uint16_t tag, const std::string& text);
    void AddBytes(uint16_t tag, uint16_t type, const std::vector<uint8_t>& bytes, uint32_t count);

    // Writes the sorted directory at the next even position with the given link to the next one;
    // returns its offset.
    uint32_t WriteDirectory(uint32_t nextOffset);

    size_t Count() const { return Entries.size(); }
    // A builder for another directory in the same stream, such as a sub-directory.
    TIfdBuilder Nested() const { return TIfdBuilder(Stream, Base, Abort); }

private:
    struct TEntry {
        uint16_t Tag, Type;
        uint32_t Count;
        uint8_t Value[4];
    };
    void Add(uint16_t tag, uint16_t type, uint32_t count, const uint8_t* bytes, size_t size);
    void Put(const void* bytes, int64_t size);

    TIEStream& Stream;
    int64_t Base;
    bool& Abort;
    std::vector<TEntry> Entries;
};

// IPTC records in their standard byte form (0x1C, record, dataset, length, data).
std::vector<uint8_t> IptcBytes(const std::vector<TIEIptcRecord>& records);

// ---------------------------------------------------------------------------------------------
// Reader internals

// What the page's samples are and how a row of them becomes pixels.
enum class TRowKind : uint8_t {
    Unsupported,
    Bilevel, // one 1-bit sample: copied or inverted into Bw1
    Gray, // one gray sample (2..8 or 16 bits), optionally an alpha sample
    Rgb, // red, green, blue (8 or 16 bits), optionally alpha
    Rgb555, // one 16-bit sample of 5-5-5 colour
    Palette, // one index (1..8 bits), optionally alpha
    Cmyk, // cyan, magenta, yellow, black (8 or 16 bits)
    Lab // CIE L*a*b*, 8 bits
};

// The page's layout as the row code needs it.
struct TRowFormat {
    TRowKind Kind = TRowKind::Unsupported;
    int Bits = 1; // per sample
    int Samples = 1; // per pixel
    bool WhiteIsZero = false; // gray: 0 means white
    bool InvertBilevel = false; // bilevel: the stored bit 1 means black
    bool Alpha = false; // the sample after the colour samples is alpha
    bool BigEndian = false; // 16-bit samples in file order
    bool Predictor = false; // horizontal differencing to undo
    const TIERGB* ColorTable = nullptr;
    int ColorTableSize = 0;
    const TCmykToSrgb* CmykManaged = nullptr; // CMYK: into sRGB through a profile, not plainly
};

// Picks the row kind for the page; Unsupported for layouts this reader does not convert.
TRowKind ClassifyRows(uint32_t photometric, int samples, int bits);

// Turns decompressed rows of one strip or tile into pixels: undoes the predictor, unpacks small
// samples and converts into blue-green-red (or packed Bw1 bits) and alpha.
class TRowConverter {
public:
    TRowConverter(const TRowFormat& format, int width);
    int64_t RowBytes() const { return RowBytes_; }
    // row: RowBytes() decompressed bytes (changed in place). dest: 3 bytes per pixel, or packed bits
    // for Bilevel; alpha: one byte per pixel (may be null).
    void Convert(uint8_t* row, uint8_t* dest, uint8_t* alpha);

private:
    TRowFormat F;
    int Width;
    int64_t RowBytes_;
    std::vector<uint8_t> Unpacked; // one byte per sample for samples below 8 bits
    std::vector<uint8_t> Scratch;
};

// Hands out the decompressed rows of one strip or tile in turn.
class TRowSource {
public:
    virtual ~TRowSource() = default;
    // Fills RowBytes bytes; false when the data holds no further row (or is corrupt).
    virtual bool NextRow(uint8_t* out) = 0;
    // After a false NextRow: the data ended before the row did, rather than contradicting itself.
    bool RanOut() const { return Short; }

protected:
    bool DataEnded()
    {
        Short = true;
        return false;
    }
    bool Short = false;
};

struct TRowSourceSetup {
    uint32_t Compression = CompNone;
    uint32_t T4Options = 0;
    int FillOrder = 1;
    int PixelWidth = 0; // CCITT rows
    int64_t RowBytes = 0;
    TTiffLzwDecodeFn LzwDecoder = nullptr;
};
// A row source over the bytes of a strip or tile (which must outlive it); null for an unknown
// compression.
std::unique_ptr<TRowSource> MakeRowSource(const TRowSourceSetup& setup, const uint8_t* data, int64_t size);

// 16-bit samples from big-endian to little-endian order, in place.
void SwapSamples16(uint8_t* row, int64_t bytes);
// Undoes horizontal differencing (Predictor 2) of samples 8 or 16 bits wide (16-bit ones little-endian);
// stride is the number of samples per pixel.
void UndoHorizontalPredictor(uint8_t* row, int64_t samples, int stride, int bits);

} // namespace pixmill::tiff
