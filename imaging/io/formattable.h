#pragma once
// The process-wide format table: the single registry of file formats. Each row names a format and
// carries its reader, writer and (for formats registered later) content test.

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/core/formatinfo.h"

namespace pixmill {

// The table, in its fixed order: each codec's declaration. Built on first use; later
// registrations happen at start-up only, before any file is read.
const std::vector<TIEFileFormatInfo>& IEFileFormats();
void IEFileFormatAdd(const TIEFileFormatInfo& info);
// The content tests of every row, in detection order, with the format each one names.
struct TIEDetectStep {
    TIETestFunction Test;
    int32_t FileType;
};
const std::vector<TIEDetectStep>& IEDetectSteps();
const TIEFileFormatInfo* IEFileFormatGetInfo(int32_t fileType);
// First row whose extension list (or dispatch-only list) holds ext; ext without the dot, any case.
const TIEFileFormatInfo* IEFileFormatGetInfo2(const std::string& ext, bool includeDispatchOnly = false);

// Every entry of the Convert dialog's format list that the table's formats declare, by index.
const std::vector<const TIEOutputFormat*>& IEOutputFormats();
// The entry with that index; null when none has it.
const TIEOutputFormat* IEOutputFormat(int index);
// The entry a text names: its index, or its extension in any case, with or without the dot.
const TIEOutputFormat* IEOutputFormatNamed(const std::string& text);
// The entry a first run proposes when no format was ever chosen.
const TIEOutputFormat& IEFirstRunOutputFormat();

// The row of a format that is known by its name only (it has no content test, as metafiles), when
// the file's extension names one that reads; null otherwise.
const TIEFileFormatInfo* IEFormatKnownByName(const std::string& fileName);

// True when reading the file (known by its name) draws text, which needs the platform's fonts and
// so a QGuiApplication (TIEGuiApplicationScope) made on the main thread.
bool IEReadDrawsText(const std::string& fileName);

// Lower-cased text from the last "." of the file name to its end ("" when none).
std::string IEExtractExtension(const std::string& fileName);

}  // namespace pixmill
