#pragma once
// Exiv2 reading from the stream a reader already holds, so that a source is opened once.

#include "imaging/core/iestream.h"

#include <exiv2/basicio.hpp>

#include <cstdint>

namespace pixmill {

// A read-only Exiv2 view of stream from start to its end. A file stream is mapped where Exiv2 asks
// for the whole file (TIFF), so a large file is not read into memory a second time.
Exiv2::BasicIo::AutoPtr StreamIo(TIEStream& stream, int64_t start);

} // namespace pixmill
