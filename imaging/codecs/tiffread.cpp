// The TIFF reader: the directory chain, the page's fields, and its strips or tiles.

#include "imaging/codecs/exif.h"
#include "imaging/codecs/iccprofile.h"
#include "imaging/codecs/ieupright.h"
#include "imaging/codecs/jpeg.h"
#include "imaging/codecs/tifccitt.h"
#include "imaging/codecs/tiffdir.h"
#include "imaging/codecs/tiffilt.h"
#include "imaging/codecs/tifflib.h"
#include "imaging/codecs/tiflzw.h"
#include "imaging/core/detect.h"
#include "imaging/core/formatinfo.h"
#include "imaging/core/ielimits.h"
#include "imaging/core/imageiobase.h"
#include "imaging/core/ioparams.h"
#include "imaging/proc/colormodes.h"
#include "imaging/proc/imageproc.h"
#include "tiffilt_p.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <jerror.h>
#include <jpeglib.h>
#include <string>
#include <unordered_set>

namespace pixmill {

using namespace tiff;

namespace {

// Caps how many directory offsets WalkChain collects, so a file with an endless or enormous chain
// still ends the walk after 65536 pages.
constexpr size_t MaxPages = 65536;

// The page's fields, with the defaults of a missing tag.
struct TPageFields {
    uint32_t Width = 0, Height = 0; // pixels
    uint32_t SamplesPerPixel = 1;
    uint32_t BitsPerSample = 1;
    // ReadFields sets this to the page height when the tag is missing, zero, or larger than the
    // height, so a page without the tag is one strip.
    uint32_t RowsPerStrip = 0; // rows; 0 until read
    // ReadPixels treats the page as tiled when either value is nonzero, and fails it as corrupt
    // when only one of them is set. ReadChunks and ReadJpegChunks test only TileWidth.
    uint32_t TileWidth = 0, TileLength = 0; // pixels; 0 = not tiled
    // ReadFields rewrites 2 to 0 for single-sample 1-bit pages whose compression lies in the range
    // CompNone to CompT6.
    uint32_t Photometric = 2;
    uint32_t PlanarConfig = 1;
    uint32_t Orientation = 1;
    uint32_t Compression = CompNone;
    // The value 2 marks horizontal differencing, which is undone only for LZW and Deflate data.
    // ReadPixels hands any value above 2 to libtiff.
    uint32_t Predictor = 1;
    // StoreParams multiplies by 2.54 when this is 3 (centimetres). Every other value is taken as
    // inches.
    uint32_t ResolutionUnit = 2;
    double XResolution = 0, YResolution = 0; // pixels per unit
    uint32_t T4Options = 0, T6Options = 0;
    uint32_t FillOrder = 1;
    double XPosition = 0, YPosition = 0; // units
    uint32_t ExtraSamples = 0;
    uint32_t SampleFormat = 1; // 1 unsigned integers
    uint32_t JpegProc = 1;
    // With old-style JPEG compression, a JpegProc below 2 and a nonzero offset, the page is read
    // as one whole JPEG stream at this offset. The length is capped by the second field when that
    // field is nonzero.
    uint32_t JpegInterchangeFormat = 0, JpegInterchangeFormatLength = 0;
    // These stay empty when their tag is missing. A tiled page whose TileOffsets are empty falls
    // back to the strip arrays.
    std::vector<uint32_t> StripOffsets, StripByteCounts, TileOffsets, TileByteCounts;
    std::vector<uint8_t> JpegTables;
    // Each 16-bit ColorMap component is reduced to its high byte.
    std::vector<TIERGB> ColorTable; // 2^BitsPerSample entries (at most 256) when ColorMap is present
};

// Reads one page of the TIFF file at the stream's position. Read leaves one of three outcomes:
// pixels in Bitmap and fields in P; a failure recorded through Progress with Abort set; or
// Deferred set, so that TIFFReadStream passes the page to libtiff.
class TPageReader {
public:
    TPageReader(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
        const TTiffReadOptions& options, bool& abortFlag)
        : Stream(stream)
        , Bitmap(bitmap)
        , P(params)
        , Progress(progress)
        , Options(options)
        , Abort(abortFlag)
    {
    }
    // Returns the number of pages found in the directory chain, or 0 when the header or the chain
    // could not be read.
    int Read();
    // The page is valid but laid out in a way this reader does not decode: libtiff takes it.
    bool Deferred() const { return Deferred_; }
    // Where the file starts in the stream, and whether its directory was read.
    int64_t FileBase() const { return Base; }
    bool HasFields() const { return FieldsRead; }

private:
    // Collects the offset of every reachable directory, in chain order, without reading their
    // entries.
    std::vector<uint32_t> WalkChain();
    bool ReadFields(const TTiffDirectory& dir);
    void StoreParams(const TTiffDirectory& dir, int pages);
    void ReadPixels();
    void ReadOldJpeg();
    void ReadChunks();
    void ReadJpegChunks();
    // Reads at most limit bytes of a strip or tile. A zero count means the rest of the file.
    std::vector<uint8_t> ReadChunk(uint32_t offset, uint32_t count, int64_t limit);
    bool OldStyleLzw();
    // Setting Abort stops every loop that tests !Abort, and it tells TIFFReadStream not to try
    // libtiff.
    void Fail(TIEFailure failure, std::string why)
    {
        Progress.Fail(failure, std::move(why));
        Abort = true;
    }
    // The caller asked us to stop: no reason of ours.
    void Stop() { Abort = true; }
    void Defer() { Deferred_ = true; }
    // Called only after Tiff.Open has failed. It re-reads the first bytes to say which part of the
    // header is wrong.
    void FailHeader();
    // Whether a chunk's bytes run past the end of the file (or its byte count is missing and the
    // rest of the file did not hold it).
    bool ChunkCut(uint32_t offset, uint32_t count) const;

    TIEStream& Stream;
    TIEBitmap& Bitmap;
    TIOParamsVals& P;
    TProgressRec& Progress;
    const TTiffReadOptions& Options;
    // Refers to the caller's flag: the one in progress.Aborting, or TIFFReadStream's local flag.
    // Fail, Stop and the JPEG decoders all write the same bool.
    bool& Abort;
    // Opened in Read at Base. Every offset it reports is relative to Base, which is why each Seek
    // adds Base.
    TTiffReader Tiff;
    int64_t Base = 0;
    TPageFields F;
    bool Deferred_ = false;
    // Set once StoreParams has filled P. It tells TIFFReadStream whether libtiff must fill the
    // parameters itself.
    bool FieldsRead = false;
};

// big comes from Tiff.BigEndian(), so the values follow the file's byte order.
uint32_t U16At(const uint8_t* p, bool big)
{
    return big ? Be16(p) : Le16(p);
}
uint32_t U32At(const uint8_t* p, bool big)
{
    return big ? Be32(p) : Le32(p);
}

// Each step reads the 2-byte entry count and skips 12 bytes per entry to reach the 4-byte link.
// For example, a directory at 8 with 10 entries has its link at 8 + 2 + 120 = 130.
std::vector<uint32_t> TPageReader::WalkChain()
{
    // Only the entry counts and links are read here: a file may claim many large directories.
    std::vector<uint32_t> offsets;
    std::unordered_set<uint32_t> seen;
    const int64_t size = Tiff.DataSize();
    const bool big = Tiff.BigEndian();
    uint32_t offset = Tiff.FirstDirectoryOffset();
    // The walk ends on a zero link, an offset at or past the end, MaxPages pages, or an offset
    // already visited, which breaks loops in the chain.
    while (offset != 0 && int64_t(offset) < size && offsets.size() < MaxPages && seen.insert(offset).second) {
        uint8_t b[4];
        // A directory is counted only when its entry count can be read.
        if (int64_t(offset) + 2 > size || Stream.Seek(Base + offset) != Base + offset || !Stream.ReadExact(b, 2))
            break;
        offsets.push_back(offset);
        // Computed in 64 bits, so a count of 65535 entries at a high offset cannot overflow.
        const int64_t linkPos = int64_t(offset) + 2 + 12 * int64_t(U16At(b, big));
        uint32_t next = 0;
        // When the link itself cannot be read, next stays 0. This directory still counts as a
        // page, but the walk ends with it.
        if (linkPos + 4 <= size && Stream.Seek(Base + linkPos) == Base + linkPos && Stream.ReadExact(b, 4))
            next = U32At(b, big);
        offset = next;
    }
    return offsets;
}

std::string ChunkName(bool tiled)
{
    return tiled ? "tile" : "strip";
}

// Used only in error messages. Both Deflate codes share one name, and codes not listed read as
// "compressed".
const char* CodingName(uint32_t compression)
{
    switch (compression) {
    case CompNone: return "uncompressed";
    case CompHuffman: return "CCITT Huffman";
    case CompT4: return "CCITT T.4";
    case CompT6: return "CCITT T.6";
    case CompLzw: return "LZW";
    case CompPackBits: return "PackBits";
    case CompDeflate:
    case CompDeflateOld: return "Deflate";
    default: return "compressed";
    }
}

std::string SizeText(uint64_t w, uint64_t h)
{
    return "(" + std::to_string(w) + " x " + std::to_string(h) + " pixels)";
}

// Tells truncation apart from corruption after a decoder fails. For example, with 1000 bytes of
// data, offset 900 and count 200 give 1100 > 1000, so the chunk is cut.
bool TPageReader::ChunkCut(uint32_t offset, uint32_t count) const
{
    const int64_t size = Tiff.DataSize();
    return int64_t(offset) >= size || count == 0 || int64_t(offset) + count > size;
}

void TPageReader::FailHeader()
{
    uint8_t h[8] = {};
    // A failed seek or a negative read counts as zero bytes, which then gives the "0 of the 8
    // bytes" message.
    const int64_t got = Stream.Seek(Base) == Base ? std::max<int64_t>(Stream.Read(h, 8), 0) : 0;
    // The first byte must be 'I' or 'M', and the second, when present, must repeat it.
    const bool orderOk = (h[0] == 'I' || h[0] == 'M') && (got < 2 || h[1] == h[0]);
    // The checks run from the first byte onwards. Only a header whose mark and version are good,
    // or too short to judge, is reported as truncated.
    if (got >= 1 && !orderOk)
        return Fail(TIEFailure::NotThisFormat, "not a TIFF file: bad byte order mark");
    if (got >= 4) {
        // The version is read in the order the mark gives. A 5-byte file with a good mark and
        // version 42 ends with "truncated: 5 of the 8 bytes".
        const uint32_t version = h[0] == 'I' ? Le16(h + 2) : Be16(h + 2);
        if (version != 42)
            return Fail(
                TIEFailure::NotThisFormat, "not a TIFF file: version " + std::to_string(version) + " instead of 42");
    }
    Fail(TIEFailure::Truncated, "truncated: " + std::to_string(got) + " of the 8 bytes of a TIFF header");
}

// Returns false only when the samples have different depths. Every missing tag takes the default
// given here or in TPageFields.
bool TPageReader::ReadFields(const TTiffDirectory& dir)
{
    auto u = [&](uint16_t tag, uint32_t def) { return Tiff.GetUnsigned(dir, tag, def); };
    auto array = [&](uint16_t tag, std::vector<uint32_t>& values) {
        if (const TTiffEntry* e = dir.Find(tag))
            Tiff.Unsigneds(*e, values);
    };
    F.Width = u(TagImageWidth, 0);
    F.Height = u(TagImageLength, 0);
    F.SamplesPerPixel = u(TagSamplesPerPixel, 1);
    // An empty or unreadable BitsPerSample list keeps the default of 1. Otherwise the first depth
    // stands for all samples once they are shown to be equal.
    if (const TTiffEntry* e = dir.Find(TagBitsPerSample)) {
        std::vector<uint32_t> bits;
        if (Tiff.Unsigneds(*e, bits) && !bits.empty()) {
            // Samples of different depths are not read.
            if (std::any_of(bits.begin(), bits.end(), [&](uint32_t b) { return b != bits[0]; }))
                return false;
            F.BitsPerSample = bits[0];
        }
    }
    // For example, with Height 100 and RowsPerStrip 4294967295, the value becomes 100: one strip.
    F.RowsPerStrip = u(TagRowsPerStrip, F.Height);
    if (F.RowsPerStrip == 0 || F.RowsPerStrip > F.Height)
        F.RowsPerStrip = F.Height;
    F.TileWidth = u(TagTileWidth, 0);
    F.TileLength = u(TagTileLength, 0);
    F.Photometric = u(TagPhotometric, 2);
    F.PlanarConfig = u(TagPlanarConfig, 1);
    F.Orientation = u(TagOrientation, 1);
    F.Compression = u(TagCompression, CompNone);
    F.Predictor = u(TagPredictor, 1);
    F.ResolutionUnit = u(TagResolutionUnit, 2);
    F.XResolution = Tiff.GetNumber(dir, TagXResolution, 0);
    F.YResolution = Tiff.GetNumber(dir, TagYResolution, 0);
    F.T4Options = u(TagT4Options, 0);
    F.T6Options = u(TagT6Options, 0);
    F.FillOrder = u(TagFillOrder, 1);
    F.XPosition = Tiff.GetNumber(dir, TagXPosition, 0);
    F.YPosition = Tiff.GetNumber(dir, TagYPosition, 0);
    F.ExtraSamples = u(TagExtraSamples, 0);
    F.SampleFormat = u(TagSampleFormat, 1);
    F.JpegProc = u(TagJpegProc, 1);
    F.JpegInterchangeFormat = u(TagJpegInterchangeFormat, 0);
    F.JpegInterchangeFormatLength = u(TagJpegInterchangeFormatLength, 0);
    // When a tag is missing its array stays empty. ReadChunks then fails with a message counting
    // the offsets against the chunks.
    array(TagStripOffsets, F.StripOffsets);
    array(TagStripByteCounts, F.StripByteCounts);
    array(TagTileOffsets, F.TileOffsets);
    array(TagTileByteCounts, F.TileByteCounts);
    if (const TTiffEntry* e = dir.Find(TagJpegTables))
        Tiff.Raw(*e, F.JpegTables);
    // The bit limit keeps the shift in range. The map must hold 3 × 2^bits values: all reds, then
    // all greens, then all blues. For 8 bits, entry i takes map[512+i], map[256+i] and map[i],
    // each shifted right by 8. Only the first 256 entries are kept.
    if (const TTiffEntry* e = dir.Find(TagColorMap); e && F.BitsPerSample >= 1 && F.BitsPerSample <= 16) {
        std::vector<uint32_t> map;
        const size_t colors = size_t(1) << F.BitsPerSample;
        if (Tiff.Unsigneds(*e, map) && map.size() >= 3 * colors) {
            F.ColorTable.resize(std::min<size_t>(colors, 256));
            for (size_t i = 0; i < F.ColorTable.size(); ++i)
                F.ColorTable[i] = TIERGB { static_cast<uint8_t>(map[2 * colors + i] >> 8),
                    static_cast<uint8_t>(map[colors + i] >> 8), static_cast<uint8_t>(map[i] >> 8) };
        }
    }
    // Fax pages written with Photometric RGB mean the fax convention.
    if (F.SamplesPerPixel == 1 && F.BitsPerSample == 1 && F.Compression >= CompNone && F.Compression <= CompT6
        && F.Photometric == 2)
        F.Photometric = 0;
    return true;
}

// Copies the page's fields into P. Values are clamped to INT32_MAX because the params hold int32.
void TPageReader::StoreParams(const TTiffDirectory& dir, int pages)
{
    P.BitsPerSample = static_cast<int32_t>(std::min<uint32_t>(F.BitsPerSample, INT32_MAX));
    P.SamplesPerPixel = static_cast<int32_t>(std::min<uint32_t>(F.SamplesPerPixel, INT32_MAX));
    P.Width = static_cast<int32_t>(std::min<uint32_t>(F.Width, INT32_MAX));
    P.Height = static_cast<int32_t>(std::min<uint32_t>(F.Height, INT32_MAX));
    P.TiffImageCount = pages;
    P.SetOrientation(static_cast<int32_t>(std::min<uint32_t>(F.Orientation, INT32_MAX)));
    // Maps the TIFF compression to the params' own numbering. T4 gives 3 when bit 0 of T4Options
    // (2-D coding) is set and 2 otherwise. Deflate and every unlisted code give 9.
    switch (F.Compression) {
    case CompNone: P.TiffCompression = 0; break;
    case CompHuffman: P.TiffCompression = 1; break;
    case CompT4: P.TiffCompression = F.T4Options & 1 ? 3 : 2; break;
    case CompT6: P.TiffCompression = 4; break;
    case CompLzw: P.TiffCompression = 5; break;
    case CompOldJpeg: P.TiffCompression = 6; break;
    case CompJpeg: P.TiffCompression = 7; break;
    case CompPackBits: P.TiffCompression = 8; break;
    default: P.TiffCompression = 9; break;
    }
    // Photometric values 0 to 6 are kept, and 8 becomes 7. Any other value leaves TiffPhotometric
    // as it was.
    if (F.Photometric <= 6)
        P.TiffPhotometric = static_cast<int32_t>(F.Photometric);
    else if (F.Photometric == 8)
        P.TiffPhotometric = 7;
    P.TiffPlanarConfig = static_cast<int32_t>(std::min<uint32_t>(F.PlanarConfig, INT32_MAX));
    P.TiffDocumentName = Tiff.GetText(dir, TagDocumentName);
    P.TiffImageDescription = Tiff.GetText(dir, TagImageDescription);
    P.TiffPageName = Tiff.GetText(dir, TagPageName);
    // The first value is the page number and the second the page count. A value that is missing
    // gives 0.
    if (const TTiffEntry* e = dir.Find(TagPageNumber)) {
        uint32_t v = 0;
        P.TiffPageNumber = Tiff.Unsigned(*e, 0, v) ? static_cast<int32_t>(v) : 0;
        P.TiffPageCount = Tiff.Unsigned(*e, 1, v) ? static_cast<int32_t>(v) : 0;
    }

    TIEExifBlock& exif = P.Exif;
    exif.HasData = ReadExifFields(Tiff, dir, exif);
    // Set after SetOrientation, so the EXIF block carries the orientation of P.
    exif.Orientation = P.Orientation();

    // Cleared before reading, so that when the tag is missing, data left in P from an earlier read
    // does not stay.
    P.Iptc.clear();
    if (const TTiffEntry* e = dir.Find(TagIptc)) {
        std::vector<uint8_t> bytes;
        if (Tiff.Raw(*e, bytes))
            ParseIptcBlock(bytes.data(), bytes.size(), P.Iptc);
    }
    P.IccProfile.clear();
    if (const TTiffEntry* e = dir.Find(TagIccProfile)) {
        std::vector<uint8_t> bytes;
        if (Tiff.Raw(*e, bytes))
            P.IccProfile = IccProfileFrom(bytes.data(), bytes.size());
    }
    P.ImagingAnnotations.clear();
    if (const TTiffEntry* e = dir.Find(TagAnnotations)) {
        std::vector<uint8_t> bytes;
        if (Tiff.Raw(*e, bytes) && !bytes.empty())
            P.ImagingAnnotations.push_back(std::move(bytes));
    }
    if (!F.ColorTable.empty())
        P.ColorMap = F.ColorTable;

    // For example, 118.11 pixels per centimetre × 2.54 = 299.99, which truncates to 299 dpi.
    const double f = F.ResolutionUnit == 3 ? 2.54 : 1.0;
    // Truncates toward zero. Any value outside the int32 range, and NaN (where both comparisons
    // are false), gives 0.
    auto toInt = [](double v) {
        v = std::trunc(v);
        return v > 0 && v < double(INT32_MAX) ? static_cast<int32_t>(v)
                                              : (v < 0 && v > double(INT32_MIN) ? static_cast<int32_t>(v) : 0);
    };
    const int32_t dpiX = toInt(F.XResolution * f), dpiY = toInt(F.YResolution * f);
    // The EXIF block follows the resolution in dots per inch.
    exif.ResolutionUnit = 2;
    // A zero or negative result, which includes a missing tag, falls back to the default dpi.
    P.SetDpiX(dpiX > 0 ? dpiX : TImageIOBase::DefaultDpiX);
    P.SetDpiY(dpiY > 0 ? dpiY : TImageIOBase::DefaultDpiY);
    P.TiffXPos = toInt(F.XPosition * f);
    P.TiffYPos = toInt(F.YPosition * f);
}

// Returns what was actually read. That can be fewer bytes than asked, and it is empty when the
// offset is past the end or the seek fails. For example, with 5000 bytes of data, offset 4000,
// count 0 and limit 600, the read is 1000 bytes capped to 600.
std::vector<uint8_t> TPageReader::ReadChunk(uint32_t offset, uint32_t count, int64_t limit)
{
    std::vector<uint8_t> data;
    const int64_t size = Tiff.DataSize();
    if (int64_t(offset) >= size)
        return data;
    // A missing or zero byte count means the rest of the stream; no chunk can use more than limit.
    int64_t n = size - offset;
    if (count > 0)
        n = std::min<int64_t>(n, count);
    n = std::min(n, limit);
    if (Stream.Seek(Base + offset) != Base + offset)
        return data;
    data.resize(size_t(n));
    // Shrinks the buffer to the bytes actually read. A negative read leaves it empty.
    data.resize(size_t(std::max<int64_t>(Stream.Read(data.data(), n), 0)));
    return data;
}

// The JPEG reader fills a stream that ends too early and only warns; in a TIFF page that is missing data.
bool CutShort(const TIOParamsVals& jpegParams)
{
    return jpegParams.JpegWarningTotal > 0
        && (jpegParams.JpegWarningCode == JWRN_JPEG_EOF || jpegParams.JpegWarningCode == JWRN_HIT_MARKER);
}

// Reads the whole JPEG stream into memory and decodes it straight into Bitmap. Decoder failures
// become TIFF-worded messages, and the abort flag is shared with the caller.
void TPageReader::ReadOldJpeg()
{
    const int64_t size = Tiff.DataSize();
    const int64_t offset = F.JpegInterchangeFormat;
    if (offset >= size) {
        Fail(TIEFailure::Truncated,
            "truncated: the JPEG data at " + std::to_string(offset) + " lies past the end of the file");
        return;
    }
    // The stream runs to the end of the file unless the length tag is nonzero, in which case the
    // shorter of the two is used.
    int64_t length = size - offset;
    if (F.JpegInterchangeFormatLength > 0)
        length = std::min<int64_t>(length, F.JpegInterchangeFormatLength);
    std::vector<uint8_t> data(static_cast<size_t>(length));
    if (Stream.Seek(Base + offset) != Base + offset || !Stream.ReadExact(data.data(), length)) {
        Fail(TIEFailure::Truncated, "truncated: cannot read the page's JPEG data");
        return;
    }
    TIEMemoryStream in(data.data(), length);
    TIOParamsVals jpegParams;
    TIEStatus jpegStatus;
    // A copy of the caller's progress. Its status goes to a local TIEStatus so the reason can be
    // reworded, and Aborting points to the shared flag so a stop from the caller still reaches the
    // decoder.
    TProgressRec jpegProgress = Progress;
    jpegProgress.Aborting = &Abort;
    jpegProgress.Status = &jpegStatus;
    try {
        ReadJpegStream(in, nullptr, Bitmap, false, false, jpegProgress, jpegParams);
    } catch (const std::exception& e) {
        Fail(TIEFailure::Corrupt, std::string("corrupt JPEG data in the TIFF page: ") + e.what());
    }
    // A warning that the data ended early counts only when decoding itself succeeded.
    if (!jpegStatus.Ok())
        Fail(jpegStatus.Failure, "JPEG data of the TIFF page: " + jpegStatus.Reason);
    else if (CutShort(jpegParams))
        Fail(TIEFailure::Truncated, "truncated: the page's JPEG data ends early");
}

// Each strip or tile is a standalone JPEG stream, decoded into a temporary bitmap using the shared
// JpegTables. The result is copied into its place in an Rgb24 page. Progress counts chunks, not
// rows.
void TPageReader::ReadJpegChunks()
{
    const bool tiled = F.TileWidth > 0;
    const uint32_t chunkW = tiled ? F.TileWidth : F.Width;
    const uint32_t chunkH = tiled ? F.TileLength : F.RowsPerStrip;
    // Rounds up. For example, a width of 1000 with 256-pixel tiles gives 4 tiles across.
    const uint64_t across = (uint64_t(F.Width) + chunkW - 1) / chunkW;
    const uint64_t down = (uint64_t(F.Height) + chunkH - 1) / chunkH;
    const auto& offsets = tiled && !F.TileOffsets.empty() ? F.TileOffsets : F.StripOffsets;
    const auto& counts = tiled && !F.TileOffsets.empty() ? F.TileByteCounts : F.StripByteCounts;
    const uint64_t chunks = across * down;
    if (!Bitmap.Allocate(int32_t(F.Width), int32_t(F.Height), TIEPixelFormat::Rgb24)) {
        Fail(TIEFailure::OutOfMemory, "not enough memory for " + SizeText(F.Width, F.Height));
        return;
    }
    // Parts that are never decoded, because of a failure or a stop, stay black.
    Bitmap.Fill(0);
    TIEMemoryStream tables(F.JpegTables.data(), int64_t(F.JpegTables.size()));
    Progress.SetRows(int64_t(chunks));
    for (uint64_t i = 0; i < chunks && !Abort; ++i) {
        if (i >= offsets.size()) {
            Fail(TIEFailure::Corrupt,
                "corrupt TIFF page: " + std::to_string(offsets.size()) + " offsets for " + std::to_string(chunks) + " "
                    + ChunkName(tiled) + "s");
            break;
        }
        const uint32_t x0 = uint32_t(i % across) * chunkW, y0 = uint32_t(i / across) * chunkH;
        // Only the file's end bounds the read here. The fax and row codecs use CodedRowLimit
        // instead.
        std::vector<uint8_t> data = ReadChunk(offsets[i], i < counts.size() ? counts[i] : 0, INT64_MAX);
        TIEMemoryStream in(data.data(), int64_t(data.size()));
        TIEBitmap part;
        part.SetLocation(ieMemoryBlock);
        TIOParamsVals jpegParams;
        bool partAbort = false;
        TIEStatus partStatus;
        // Fresh progress for each part, not linked to the caller's flag. A stop from the caller is
        // noticed between chunks through Progress.Aborted.
        TProgressRec partProgress;
        partProgress.Aborting = &partAbort;
        partProgress.Status = &partStatus;
        try {
            // The tables stream is rewound for each chunk because every decode reads it from the
            // start.
            tables.Seek(0);
            ReadJpegStream(in, F.JpegTables.empty() ? nullptr : &tables, part, F.Photometric == 2, false, partProgress,
                jpegParams);
        } catch (const std::exception& e) {
            partStatus.Set(TIEFailure::Corrupt, e.what());
            partAbort = true;
        }
        const std::string where = "JPEG data in " + ChunkName(tiled) + " " + std::to_string(i);
        // A failure in a chunk whose bytes run past the end of the file is reported as truncation,
        // with the count of chunks reached. Any other failure is corruption.
        if ((partAbort || CutShort(jpegParams)) && ChunkCut(offsets[i], i < counts.size() ? counts[i] : 0)) {
            Fail(TIEFailure::Truncated,
                "truncated: " + std::to_string(i) + " of " + std::to_string(chunks) + " " + ChunkName(tiled) + "s");
            break;
        }
        if (partAbort) {
            Fail(partStatus.Ok() ? TIEFailure::Corrupt : partStatus.Failure,
                partStatus.Ok() ? "corrupt " + where : where + ": " + partStatus.Reason);
            break;
        }
        if (CutShort(jpegParams)) {
            Fail(TIEFailure::Truncated, "truncated: the " + where + " ends early");
            break;
        }
        // A part that decodes to any other format, such as gray, is rejected instead of being
        // copied with the wrong pixel size.
        if (part.PixelFormat() != TIEPixelFormat::Rgb24) {
            Fail(TIEFailure::Corrupt, "corrupt TIFF page: the " + where + " does not hold the page's colours");
            break;
        }
        // Clips to the decoded part, the chunk, and the image's right edge. For example, width
        // 1000 with 256-pixel tiles at x0 768 copies 232 pixels.
        const int32_t w = std::min<int32_t>({ part.Width(), int32_t(chunkW), int32_t(F.Width - x0) });
        const int32_t h = std::min<int32_t>({ part.Height(), int32_t(chunkH), int32_t(F.Height - y0) });
        for (int32_t y = 0; y < h; ++y) {
            uint8_t* dst = Bitmap.RowPointer(int32_t(y0) + y) + 3 * int64_t(x0);
            const uint8_t* src = part.RowPointer(y);
            if (F.Photometric == 2) {
                // The components came as stored: red first.
                for (int32_t x = 0; x < w; ++x) {
                    // Swaps the first and third byte of each pixel, so a red-first part lands in
                    // the bitmap's byte order.
                    dst[3 * x] = src[3 * x + 2];
                    dst[3 * x + 1] = src[3 * x + 1];
                    dst[3 * x + 2] = src[3 * x];
                }
            } else {
                std::memcpy(dst, src, size_t(w) * 3);
            }
        }
        Progress.Report(int64_t(i) + 1);
        if (Progress.Aborted())
            Stop();
    }
}

// Worst-case bytes of coded data per decoded row, so that a chunk's read can be bounded.
int64_t CodedRowLimit(uint32_t compression, int64_t rowBytes, int64_t pixels)
{
    switch (compression) {
    case CompHuffman:
    case CompT4:
    case CompT6: return pixels * 2 + 64; // at most 13 bits per pixel, and EOLs
    case CompNone: return rowBytes;
    default: return rowBytes * 2 + 64;
    }
}

// ReadPixels must already have allocated Bitmap at the page size as Bw1 or Rgb24 and filled it
// black. For each chunk, every plane's bytes are read and given a row source. Rows are pulled from
// all planes, interleaved, converted, and their visible part is copied to the bitmap and alpha
// plane.
void TPageReader::ReadChunks()
{
    const bool tiled = F.TileWidth > 0;
    const bool planar = F.PlanarConfig == 2 && F.SamplesPerPixel > 1;
    const bool fax = F.Compression >= CompHuffman && F.Compression <= CompT6;
    const int samples = int(F.SamplesPerPixel);
    const int bits = int(F.BitsPerSample);
    const uint32_t chunkW = tiled ? F.TileWidth : F.Width;
    const uint32_t chunkH = tiled ? F.TileLength : F.RowsPerStrip;
    const uint64_t across = (uint64_t(F.Width) + chunkW - 1) / chunkW;
    const uint64_t down = (uint64_t(F.Height) + chunkH - 1) / chunkH;
    const uint64_t chunks = across * down;
    const auto& offsets = tiled && !F.TileOffsets.empty() ? F.TileOffsets : F.StripOffsets;
    const auto& counts = tiled && !F.TileOffsets.empty() ? F.TileByteCounts : F.StripByteCounts;

    TRowFormat format;
    format.Kind = ClassifyRows(F.Photometric, samples, bits);
    format.Bits = bits;
    format.Samples = samples;
    format.WhiteIsZero = F.Photometric == 0;
    // Set for WhiteIsZero pages that are uncompressed or use a code from CompLzw upwards, and for
    // BlackIsZero pages coded as fax.
    format.InvertBilevel = (F.Photometric == 0 && (F.Compression == CompNone || F.Compression >= CompLzw))
        || (F.Photometric == 1 && F.Compression >= CompHuffman && F.Compression <= CompT6);
    const int colorSamples = format.Kind == TRowKind::Rgb || format.Kind == TRowKind::Lab ? 3
        : format.Kind == TRowKind::Cmyk                                                   ? 4
                                                                                          : 1;
    // For example, 4 samples of RGB exceed 3 colour samples, so the fourth becomes alpha unless
    // NoMask is set.
    format.Alpha = samples > colorSamples && !Options.NoMask && format.Kind != TRowKind::Bilevel
        && format.Kind != TRowKind::Rgb555;
    // Planar rows are byte-swapped and un-differenced per plane further down, so the converter is
    // told they are neither big-endian nor predicted.
    format.BigEndian = Tiff.BigEndian() && !planar;
    const bool differenced = F.Predictor == 2
        && (F.Compression == CompLzw || F.Compression == CompDeflate || F.Compression == CompDeflateOld);
    format.Predictor = differenced && !planar;
    format.ColorTable = F.ColorTable.data();
    format.ColorTableSize = int(F.ColorTable.size());
    std::unique_ptr<TCmykToSrgb> managed;
    // When conversion is asked for and a converter built from the page's ICC profile is ready, the
    // converter produces sRGB. Otherwise its problem text goes into P. managed is declared before
    // converter, so it outlives it.
    if (format.Kind == TRowKind::Cmyk && P.CmykToSrgb) {
        managed = std::make_unique<TCmykToSrgb>(P.IccProfile);
        if (managed->Ready()) {
            format.CmykManaged = managed.get();
            P.IccProfile.clear(); // the pixels become sRGB: the new file carries no profile
        } else {
            P.CmykToSrgbProblem = managed->Problem();
        }
    }

    TRowConverter converter(format, int(chunkW));
    const int planes = planar ? samples : 1;
    // For a planar row, each plane holds one sample per pixel. For example, chunkW 100 at 16 bits
    // gives 200 bytes per plane row.
    const int64_t planeRowBytes = planar ? (int64_t(chunkW) * bits + 7) / 8 : converter.RowBytes();
    TRowSourceSetup setup;
    setup.Compression = F.Compression;
    setup.T4Options = F.T4Options;
    setup.FillOrder = F.FillOrder == 2 ? 2 : 1;
    setup.PixelWidth = int(chunkW);
    setup.RowBytes = planeRowBytes;
    // A decoder set in the params replaces TiffLzwDecode.
    setup.LzwDecoder = P.TiffLzwDecoder ? P.TiffLzwDecoder : TiffLzwDecode;

    const bool bilevel = Bitmap.PixelFormat() == TIEPixelFormat::Bw1;
    TIEBitmap* alphaPlane = format.Alpha ? &Bitmap.AlphaPlane() : nullptr;
    std::vector<uint8_t> row(size_t(converter.RowBytes()) + 8);
    std::vector<std::vector<uint8_t>> planeRows(size_t(planes), std::vector<uint8_t>(size_t(planeRowBytes) + 8));
    std::vector<uint8_t> dest(size_t(chunkW) * 3 + 8), alpha(size_t(chunkW) + 8);
    // Tiles fill rows in parts, so a file-backed buffer must read its rows back before writing.
    TAccessScope mode(Bitmap, tiled ? 3 : 2);

    // Each image row is decoded once per tile column. For example, 3 tiles across a 500-row image
    // give 1500 progress steps.
    const int64_t totalRows = int64_t(F.Height) * int64_t(across);
    int64_t rowsDone = 0;
    Progress.SetRows(totalRows);
    for (uint64_t chunk = 0; chunk < chunks && !Abort; ++chunk) {
        const uint32_t x0 = uint32_t(chunk % across) * chunkW, y0 = uint32_t(chunk / across) * chunkH;
        // The last band of chunks can be shorter than chunkH, and the last column narrower than
        // chunkW.
        const int64_t rows = std::min<int64_t>(chunkH, int64_t(F.Height) - y0);
        const int32_t visible = int32_t(std::min<int64_t>(chunkW, int64_t(F.Width) - x0));
        const int64_t perRow = CodedRowLimit(F.Compression, planeRowBytes, chunkW);
        // Saturates to INT64_MAX when rows × perRow would overflow. For example, LZW with 300-byte
        // rows and 16 rows gives 16 × 664 + 4096 = 14720 bytes.
        const int64_t limit = perRow > (INT64_MAX - 4096) / rows ? INT64_MAX : rows * perRow + 4096;
        std::vector<std::vector<uint8_t>> data(static_cast<size_t>(planes));
        std::vector<std::unique_ptr<TRowSource>> sources(static_cast<size_t>(planes));
        bool cut = false; // some plane's bytes run past the end of the file
        for (int p = 0; p < planes; ++p) {
            // Planar chunks are stored plane after plane. With 4 chunks and 3 planes, plane 2 of
            // chunk 1 is at index 9.
            const uint64_t index = chunk + uint64_t(p) * chunks;
            if (index >= offsets.size()) {
                Fail(TIEFailure::Corrupt,
                    "corrupt TIFF page: " + std::to_string(offsets.size()) + " offsets for "
                        + std::to_string(chunks * uint64_t(planes)) + " " + ChunkName(tiled) + "s");
                return;
            }
            // Collected across all planes, so a cut in any plane turns a later decode failure into
            // truncation.
            cut = cut || ChunkCut(offsets[index], index < counts.size() ? counts[index] : 0);
            data[size_t(p)] = ReadChunk(offsets[index], index < counts.size() ? counts[index] : 0, limit);
            // FillOrder 2 stores every byte least significant bit first; the fax decoders take it
            // themselves.
            if (F.FillOrder == 2 && !fax)
                ReverseBitOrder(data[size_t(p)].data(), int64_t(data[size_t(p)].size()));
            // MakeRowSource returns null when it cannot decode this compression for this row size.
            sources[size_t(p)] = MakeRowSource(setup, data[size_t(p)].data(), int64_t(data[size_t(p)].size()));
            if (!sources[size_t(p)]) {
                Fail(TIEFailure::Unsupported,
                    "unsupported TIFF compression " + std::to_string(F.Compression) + " for rows of "
                        + std::to_string(planeRowBytes) + " bytes");
                return;
            }
        }
        // If any plane fails to give a row, the page stops there. The rows written so far remain.
        for (int64_t r = 0; r < rows; ++r) {
            for (int p = 0; p < planes; ++p) {
                TRowSource& source = *sources[size_t(p)];
                if (source.NextRow(planeRows[size_t(p)].data()))
                    continue;
                // What was decoded stays; the rest of the page is black.
                if (cut || source.RanOut()) {
                    if (tiled)
                        Fail(TIEFailure::Truncated,
                            "truncated: " + std::to_string(chunk) + " of " + std::to_string(chunks) + " tiles");
                    else
                        Fail(TIEFailure::Truncated,
                            "truncated: " + std::to_string(y0 + r) + " of " + std::to_string(F.Height) + " rows");
                } else {
                    Fail(TIEFailure::Corrupt,
                        std::string("corrupt ") + CodingName(F.Compression) + " data in " + ChunkName(tiled) + " "
                            + std::to_string(chunk + uint64_t(p) * chunks));
                }
                return;
            }
            if (planar) {
                // Per plane: file byte order and differencing first, then the samples side by side.
                const int bytes = bits / 8;
                for (int p = 0; p < planes; ++p) {
                    uint8_t* pr = planeRows[size_t(p)].data();
                    if (bits == 16 && Tiff.BigEndian())
                        SwapSamples16(pr, planeRowBytes);
                    if (differenced)
                        UndoHorizontalPredictor(pr, chunkW, 1, bits);
                    // Sample p of pixel x goes to (x × samples + p) × bytes.
                    for (uint32_t x = 0; x < chunkW; ++x)
                        std::memcpy(
                            row.data() + (int64_t(x) * samples + p) * bytes, pr + int64_t(x) * bytes, size_t(bytes));
                }
            } else {
                std::memcpy(row.data(), planeRows[0].data(), size_t(planeRowBytes));
            }
            converter.Convert(row.data(), dest.data(), alpha.data());

            const int32_t y = int32_t(y0 + r);
            uint8_t* target = Bitmap.RowPointer(y);
            if (!bilevel) {
                std::memcpy(target + 3 * int64_t(x0), dest.data(), size_t(visible) * 3);
            } else if (x0 % 8 == 0) {
                std::memcpy(target + x0 / 8, dest.data(), size_t(visible + 7) / 8);
            } else {
                for (int32_t x = 0; x < visible; ++x) {
                    const uint32_t tx = x0 + uint32_t(x);
                    const uint8_t mask = static_cast<uint8_t>(0x80 >> (tx & 7));
                    if ((dest[size_t(x) >> 3] >> (7 - (x & 7))) & 1)
                        target[tx >> 3] |= mask;
                    else
                        target[tx >> 3] &= static_cast<uint8_t>(~mask);
                }
            }
            // The alpha plane holds one byte per pixel, so the offset is x0 itself.
            if (alphaPlane)
                std::memcpy(alphaPlane->RowPointer(y) + x0, alpha.data(), size_t(visible));
            // Progress and the stop request are checked once per row.
            Progress.Report(++rowsDone);
            if (Progress.Aborted()) {
                Stop();
                return;
            }
        }
    }
}

// Looks only at the first two bytes of the first chunk. A failed seek or read answers false, and
// the page stays with this reader.
bool TPageReader::OldStyleLzw()
{
    // The early LZW variant codes least significant bit first; its first code (a clear code of 256)
    // then starts with the bytes 0x00 and an odd one, which no code of the standard order can.
    const auto& offsets = F.TileWidth > 0 && !F.TileOffsets.empty() ? F.TileOffsets : F.StripOffsets;
    if (offsets.empty())
        return false;
    uint8_t b[2];
    return Stream.Seek(Base + offsets[0]) == Base + offsets[0] && Stream.ReadExact(b, 2) && b[0] == 0 && (b[1] & 1);
}

// Chooses the path for the page. Whole-stream old JPEG is read first. Layouts this reader does not
// decode are deferred, and bad tile sizes are failed. JPEG chunks are decoded directly. Everything
// else is classified, checked for size, allocated, and read by ReadChunks.
void TPageReader::ReadPixels()
{
    const bool oldJpeg = F.Compression == CompOldJpeg && F.JpegProc < 2 && F.JpegInterchangeFormat != 0;
    if (oldJpeg) {
        ReadOldJpeg();
        return;
    }
    const bool planar = F.PlanarConfig == 2 && F.SamplesPerPixel > 1;
    // Old-style JPEG kept as tables and scans, CMYK in JPEG (stored without the inversion that JPEG
    // files use), planar JPEG, other sample formats and the floating-point predictor go to libtiff.
    if ((F.Compression == CompOldJpeg && !oldJpeg) || (F.Compression == CompJpeg && (F.Photometric == 5 || planar))
        || F.SampleFormat != 1 || F.Predictor > 2) {
        // Stored because the page leaves this reader before any CMYK conversion could run here.
        if (F.Photometric == 5 && P.CmykToSrgb)
            P.CmykToSrgbProblem = "libtiff inverts the CMYK of this page plainly";
        Defer();
        return;
    }
    const bool tiled = F.TileWidth > 0 || F.TileLength > 0;
    if (tiled && (F.TileWidth == 0 || F.TileLength == 0)) {
        Fail(TIEFailure::Corrupt,
            "corrupt TIFF page: tile size " + std::to_string(F.TileWidth) + " x " + std::to_string(F.TileLength));
        return;
    }
    // A tile far larger than the image is a broken file, not something to allocate for.
    constexpr uint64_t TileSlack = 65536;
    if (tiled
        && (uint64_t(F.TileWidth) > F.Width + TileSlack || uint64_t(F.TileLength) > F.Height + TileSlack
            || F.TileWidth > uint32_t(INT32_MAX / 8))) {
        Fail(TIEFailure::Corrupt,
            "corrupt TIFF page: " + std::to_string(F.TileWidth) + " x " + std::to_string(F.TileLength)
                + " tiles for an image of " + std::to_string(F.Width) + " x " + std::to_string(F.Height));
        return;
    }
    const int64_t available = Tiff.DataSize();
    if (F.Compression == CompJpeg || F.Compression == CompOldJpeg) {
        // Checks the page's size at 24 bits against the data the file holds, allowing a factor of
        // 400 for JPEG.
        if (!IEPlausibleSize(F.Width, F.Height, 24, available, 400)) {
            Fail(TIEFailure::TooLarge,
                "image too large " + SizeText(F.Width, F.Height) + " for " + std::to_string(available) + " bytes");
            return;
        }
        ReadJpegChunks();
        return;
    }

    // Capped at 64 so the int conversions and the later products stay small. Pages with more than
    // 64 samples are deferred below.
    const int samples = int(std::min<uint32_t>(F.SamplesPerPixel, 64));
    const int bits = int(std::min<uint32_t>(F.BitsPerSample, 64));
    const TRowKind kind = ClassifyRows(F.Photometric, samples, bits);
    const bool fax = F.Compression >= CompHuffman && F.Compression <= CompT6;
    const bool knownCompression = F.Compression == CompNone || fax || F.Compression == CompLzw
        || F.Compression == CompPackBits || F.Compression == CompDeflate || F.Compression == CompDeflateOld;
    const bool planarOk = F.PlanarConfig != 2 || samples == 1 || bits == 8 || bits == 16;
    // Fax coding of anything other than bilevel rows is a broken page, not a layout for libtiff.
    if (fax && kind != TRowKind::Bilevel) {
        Fail(TIEFailure::Corrupt,
            std::string("corrupt TIFF page: ") + CodingName(F.Compression) + " compression of "
                + std::to_string(F.SamplesPerPixel) + " x " + std::to_string(F.BitsPerSample) + "-bit samples");
        return;
    }
    // Deferred when the rows cannot be classified, the compression is not decoded here, planar
    // data has a depth other than 8 or 16, there are more than 64 samples, or LZW uses the old bit
    // order.
    if (kind == TRowKind::Unsupported || !knownCompression || !planarOk || F.SamplesPerPixel > 64
        || (F.Compression == CompLzw && OldStyleLzw())) {
        Defer();
        return;
    }
    const TIEPixelFormat format = kind == TRowKind::Bilevel ? TIEPixelFormat::Bw1 : TIEPixelFormat::Rgb24;
    const int destBits = format == TIEPixelFormat::Bw1 ? 1 : 24;
    // How many pixel bytes one byte of the file can give.
    int64_t expansion = std::max<int64_t>(1, (destBits + bits * samples - 1) / (bits * samples));
    if (fax)
        expansion = std::max<int64_t>(F.Width, 8);
    else if (F.Compression == CompLzw || F.Compression == CompDeflate || F.Compression == CompDeflateOld)
        expansion *= 1100;
    else if (F.Compression == CompPackBits)
        expansion *= 64;
    if (!IEPlausibleSize(F.Width, F.Height, destBits, available, expansion)) {
        Fail(TIEFailure::TooLarge,
            "image too large " + SizeText(F.Width, F.Height) + " for " + std::to_string(available) + " bytes");
        return;
    }
    // Allocation comes only after the plausibility check. The black fill is what stays wherever
    // decoding stops early.
    if (!Bitmap.Allocate(int32_t(F.Width), int32_t(F.Height), format)) {
        Fail(TIEFailure::OutOfMemory, "not enough memory for " + SizeText(F.Width, F.Height));
        return;
    }
    Bitmap.Fill(0);
    ReadChunks();
}

int TPageReader::Read()
{
    // The file may start anywhere in the stream. Every later offset is taken from here.
    Base = Stream.Position();
    {
        // A stream save with tag headers puts "TIFF", a zero and the data length in front.
        uint8_t tag[5] = {};
        // A 5-byte match, including the terminating zero, moves the start 12 bytes past the tag
        // header.
        if (Stream.Read(tag, 5) == 5 && std::memcmp(tag, "TIFF", 5) == 0)
            Base += 12;
    }
    // When Open fails, a BigTIFF mark is deferred to libtiff. Any other header goes to FailHeader
    // for a reason.
    if (!Tiff.Open(Stream, Base)) {
        uint8_t header[4] = {};
        const bool big = Stream.Seek(Base) == Base && Stream.ReadExact(header, 4)
            && ((header[0] == 'I' && header[1] == 'I' && header[2] == 43 && header[3] == 0)
                || (header[0] == 'M' && header[1] == 'M' && header[2] == 0 && header[3] == 43));
        if (big)
            Defer(); // BigTIFF
        else
            FailHeader();
        return 0;
    }
    if (Tiff.FirstDirectoryOffset() == 0) {
        P.TiffImageCount = 0;
        return 0; // a file without pages: nothing to read, and no error
    }
    const std::vector<uint32_t> chain = WalkChain();
    const int pages = int(chain.size());
    P.TiffImageCount = pages;
    TTiffDirectory dir;
    // With no readable directory, a first offset past the end means truncation. Anything else
    // means corruption.
    if (pages == 0) {
        const uint32_t first = Tiff.FirstDirectoryOffset();
        if (int64_t(first) >= Tiff.DataSize())
            Fail(TIEFailure::Truncated,
                "truncated: the TIFF directory at " + std::to_string(first) + " lies past the end of the "
                    + std::to_string(Tiff.DataSize()) + "-byte file");
        else
            Fail(TIEFailure::Corrupt, "corrupt TIFF file: no readable directory");
        return pages;
    }
    if (P.TiffImageIndex < 0 || P.TiffImageIndex >= pages) {
        Fail(TIEFailure::Corrupt,
            "TIFF page " + std::to_string(P.TiffImageIndex) + " not found: the file has " + std::to_string(pages)
                + (pages == 1 ? " page" : " pages"));
        return pages;
    }
    const uint32_t at = chain[size_t(P.TiffImageIndex)];
    // Only the chosen directory's entries are read. The others were walked just for their links.
    if (!Tiff.ReadDirectory(at, dir)) {
        Fail(TIEFailure::Truncated,
            "truncated: the TIFF directory at " + std::to_string(at) + " runs past the end of the file");
        return pages;
    }
    if (!ReadFields(dir)) {
        Fail(TIEFailure::Unsupported, "unsupported TIFF page: samples of different depths");
        return pages;
    }
    // Runs before the size checks, so P describes the page even when reading it fails below.
    StoreParams(dir, pages);
    FieldsRead = true;
    // A zero-sized page passes only with AcceptEmptySize, and then returns without reading pixels.
    if ((F.Width == 0 || F.Height == 0) && !Options.AcceptEmptySize) {
        Fail(TIEFailure::Corrupt,
            "corrupt TIFF page: image size " + std::to_string(F.Width) + " x " + std::to_string(F.Height));
        return pages;
    }
    if (Options.ParamsOnly || F.Width == 0 || F.Height == 0)
        return pages;
    // The bitmap takes int32 dimensions, so a larger size is refused before any allocation.
    if (F.Width > uint32_t(INT32_MAX) || F.Height > uint32_t(INT32_MAX)) {
        Fail(TIEFailure::TooLarge, "image too large " + SizeText(F.Width, F.Height));
        return pages;
    }
    ReadPixels();
    // The parameters then describe the turned pixels (orientation 1), so nobody turns them again.
    if (P.TiffAutoOrient && P.Orientation() >= 2 && P.Orientation() <= 8 && !Abort
        && !IEUprightByOrientation(Bitmap, P))
        Fail(TIEFailure::OutOfMemory, "not enough memory to turn the page upright");
    return pages;
}

} // namespace

// Runs this file's reader first. If it deferred the page without stopping, libtiff reads the same
// file from FileBase. libtiff fills the size and related fields only when this reader never read
// the directory. The return value is this reader's page count when it read the fields, and
// libtiff's count otherwise.
int TIFFReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
    const TTiffReadOptions& options)
{
    bool localAbort = false;
    // When the caller gives no abort flag, a local one lets Fail and Stop still end the read.
    bool& abortFlag = progress.Aborting ? *progress.Aborting : localAbort;
    TPageReader reader(stream, bitmap, params, progress, options, abortFlag);
    const int pages = reader.Read();
    // A deferred page is passed to libtiff only when nothing has set the abort flag.
    if (!reader.Deferred() || abortFlag)
        return pages;
    TProgressRec libProgress = progress;
    libProgress.Aborting = &abortFlag;
    const TTiffLibResult lib
        = TiffLibRead(stream, reader.FileBase(), bitmap, params, libProgress, options, !reader.HasFields());
    // The same upright turn as in Read, but applied to the pixels libtiff produced, and skipped
    // when only parameters were asked for.
    if (params.TiffAutoOrient && params.Orientation() >= 2 && params.Orientation() <= 8 && !abortFlag
        && !options.ParamsOnly && !IEUprightByOrientation(bitmap, params)) {
        progress.Fail(TIEFailure::OutOfMemory, "not enough memory to turn the page upright");
        abortFlag = true;
    }
    return reader.HasFields() ? pages : lib.Pages;
}

void TIFFReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly)
{
    TTiffReadOptions options;
    options.ParamsOnly = paramsOnly;
    // A read for parameters only also skips the alpha mask.
    options.NoMask = paramsOnly;
    TIFFReadStream(stream, bitmap, params, progress, options);
}

namespace {

// Reduces colours first. It then maps the dialog choice to the numbering StoreParams uses: LZW 5,
// Huffman 1, 2-D T4 3, T6 4, PackBits 8, none 0. The three fax choices also dither the image to
// one bit per pixel. The Color flag selects photometric 5 instead of 2.
void PrepareTiff(const TFormatValues& v, TColorMode mode, TImageProc& proc, TIOParamsVals& p)
{
    ReduceColorsAndSamples(mode, proc, p);
    // The options dialog's choices: LZW, Huffman, CCITT 3, CCITT 4, PackBits, none.
    static const int compression[6] = { 5, 1, 3, 4, 8, 0 };
    const int choice = v.Get("Compress");
    p.TiffCompression = compression[choice];
    if (choice >= 1 && choice <= 3) {
        proc.ConvertToBWOrdered();
        p.BitsPerSample = 1;
        p.SamplesPerPixel = 1;
    }
    p.TiffPhotometric = v.Flag("Color") ? 5 : 2;
}

// Returns an empty string, meaning no question, when the image is already black and white or the
// choice is not one of the three fax codings. Slot 0 of each table is never read.
std::string TiffQuestion(const TFormatValues& v, TColorMode mode)
{
    static const char* const what[]
        = { nullptr, "saved with Huffman compression", "saved as FAX - CCITT3", "saved as FAX - CCITT4" };
    static const char* const name[] = { nullptr, "Huffman", "FAX - CCITT3", "FAX - CCITT4" };
    const int compress = v.Get("Compress");
    if (mode == TColorMode::BlackWhite || compress < 1 || compress > 3)
        return {};
    return std::string("You have selected TIFF ") + what[compress]
        + ". All images will be converted to 2 colors (Black & white) as this is the max colors that can be used "
          "with "
        + name[compress] + " compression, do you want to continue?";
}

// Describes the TIFF save entry. Its Compress key (0 to 5) and Color flag are what PrepareTiff and
// TiffQuestion read.
TIEOutputFormat TiffOutput()
{
    using enum TColorMode;
    TIEOutputFormat o;
    o.Index = 14;
    o.Caption = "Tagged Image File Format (TIF)";
    o.Extension = "tif";
    o.Writer = ioTIFF;
    o.Section = "TIFF";
    o.Keys = { NumberKey("Compress", 0, 5, 0), FlagKey("Color") };
    o.Colors = { BlackWhite, Colors16, Colors256, Gray, TrueColor };
    o.Prepare = PrepareTiff;
    o.Question = TiffQuestion;
    o.OptionsEntry = "Invoke_TiffOptionsDialog";
    o.HelpPage = "TIFF_Save_Options";
    return o;
}

} // namespace

// Registers TIFF reading and writing. Reads go through TIFFReadFunction and then TIFFReadStream.
// Detection uses two content tests at adjacent signature ranks.
TIEFileFormatInfo TiffFormat()
{
    // Detection: the "TIFF" tag, then the byte order mark.
    TIEFileFormatInfo f;
    f.FileType = ioTIFF;
    f.CarriesMetadata = true;
    f.MetadataAfterWriting = true;
    f.FullName = "TIFF Bitmap";
    f.Extensions = "TIF;TIFF;FAX;G3N;G3F";
    f.DialogPage = 8;
    f.ReadFunction = TIFFReadFunction;
    f.WriteFunction = TIFFWriteFunction;
    f.HasWriter = true;
    f.ContentTests = { { DetectRank::Signature + 6, TiffTagTest }, { DetectRank::Signature + 7, TiffSignatureTest } };
    f.Outputs = { TiffOutput() };
    // Sums up a read page by its compression and photometric numbers, in the numbering StoreParams
    // sets.
    f.DescribeParams = [](const TIOParamsVals& p) {
        return "compression " + std::to_string(p.TiffCompression) + ", photometric "
            + std::to_string(p.TiffPhotometric);
    };
    return f;
}

} // namespace pixmill
