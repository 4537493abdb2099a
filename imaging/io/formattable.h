#pragma once
// The process-wide format table: the single registry of file formats. Each row names a format and
// carries its reader, writer and (for formats registered later) content test.

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/core/formatids.h"
#include "imaging/core/formatreader.h"
#include "imaging/core/ieprogress.h"

namespace pixmill {

class TIEStream;
class TIEBitmap;
class TIOParamsVals;

using TIEWriteFunction = void (*)(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params,
                                  TProgressRec& progress);
using TIETestFunction = bool (*)(TIEStream& stream);

struct TIEFileFormatInfo {
    int32_t FileType = ioUnknown;
    std::string FullName;    // at most 80 characters
    std::string Extensions;  // ";"-separated, upper case, at most 80 characters
    uint32_t DialogPage = 0;
    TIEReadFunction ReadFunction = nullptr;    // null: not readable (yet)
    TIEWriteFunction WriteFunction = nullptr;  // null: not writable (yet)
    TIETestFunction TryFunction = nullptr;     // content test; built-in rows have none
    bool HasWriter = false;                    // the format is an output format of the table
    std::string DispatchOnlyExtensions;        // read by extension, but not listed (".win" for Targa)
    bool DrawsText = false;                    // reading draws text with the platform's fonts
};

// The table, in its fixed order. Built on first use; later registrations happen at start-up only.
const std::vector<TIEFileFormatInfo>& IEFileFormats();
void IEFileFormatAdd(const TIEFileFormatInfo& info);
const TIEFileFormatInfo* IEFileFormatGetInfo(int32_t fileType);
// First row whose extension list (or dispatch-only list) holds ext; ext without the dot, any case.
const TIEFileFormatInfo* IEFileFormatGetInfo2(const std::string& ext, bool includeDispatchOnly = false);

// True when reading the file (known by its name) draws text, which needs the platform's fonts and
// so a QGuiApplication (TIEGuiApplicationScope) made on the main thread.
bool IEReadDrawsText(const std::string& fileName);

// Lower-cased text from the last "." of the file name to its end ("" when none).
std::string IEExtractExtension(const std::string& fileName);

}  // namespace pixmill
