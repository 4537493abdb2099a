#pragma once
// The shape of a format's read function, and how a codec reaches another format's reader (an icon's
// PNG entry goes to the table's PNG row). The format table stands above the codecs, so it installs
// the lookup when it is linked in.

#include "ieprogress.h"

#include <cstdint>

namespace pixmill {

class TIEStream;
class TIEBitmap;
class TIOParamsVals;

// Readers fill the buffer (and its alpha plane when the file has transparency) and the parameters;
// with paramsOnly they fill only the parameters. Failures set *progress.Aborting.
using TIEReadFunction
    = void (*)(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly);

// The read function of the table's row for fileType; null when there is no such row or reader.
inline TIEReadFunction (*IEFormatReaderLookup)(int32_t fileType) = nullptr;

} // namespace pixmill
