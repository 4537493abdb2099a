#pragma once
// What a format declares about itself, once, next to its codec: names, extensions, content tests,
// reader, writer and what the program offers for writing it. The dispatcher's format table is made
// of these rows; nothing else keeps a list of formats.

#include "formatids.h"
#include "formatreader.h"
#include "ieprogress.h"
#include "outputformat.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pixmill {

class TIEStream;
class TIEBitmap;
class TIOParamsVals;

using TIEWriteFunction = void (*)(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);
// Reads from the stream's position; the caller restores it.
using TIETestFunction = bool (*)(TIEStream& stream);

// A content test and its place in detection: lower ranks are tried first, whatever the row, so
// that a weak test (a two-byte word) never shadows a strong one of another format.
struct TIEContentTest {
    int Rank = 0;
    TIETestFunction Test = nullptr;
};

// The bands of ranks; a new format takes a free rank in the band its test's strength fits.
namespace DetectRank {
inline constexpr int Container = 100; // signatures of the newer formats, tried first
inline constexpr int Signature = 200; // tag headers written with StreamHeaders, and magic numbers
inline constexpr int Structure = 300; // structural tests of weakly marked or header-less formats
} // namespace DetectRank

struct TIEFileFormatInfo {
    int32_t FileType = ioUnknown;
    std::string FullName; // at most 80 characters
    std::string Extensions; // ";"-separated, upper case, at most 80 characters
    uint32_t DialogPage = 0;
    TIEReadFunction ReadFunction = nullptr; // null: not readable (yet)
    TIEWriteFunction WriteFunction = nullptr; // null: not writable (yet)
    // None: the format is known by its name only (metafiles).
    std::vector<TIEContentTest> ContentTests;
    bool HasWriter = false; // the format is an output format of the table
    std::string DispatchOnlyExtensions; // read by extension, but not listed (".win" for Targa)
    bool DrawsText = false; // reading draws text with the platform's fonts
    // The format's own header fields, in words, for pixmill-batch --info ("" when none).
    std::string (*DescribeParams)(const TIOParamsVals& params) = nullptr;
    // Its EXIF, XMP and IPTC are read through Exiv2 and carried to the file written.
    bool CarriesMetadata = false;
    // Its writer leaves EXIF, XMP and IPTC to Exiv2, which puts them into the finished file.
    bool MetadataAfterWriting = false;
    // Its entries in the Convert dialog's format list.
    std::vector<TIEOutputFormat> Outputs;
};

} // namespace pixmill
