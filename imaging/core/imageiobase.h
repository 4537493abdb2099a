#pragma once
// What a parameter record and the codecs see of the dispatcher that owns them: its buffer, its
// background colour and the process-wide default resolution. The dispatcher itself (imaging/io)
// stands above the codecs.

#include "ietypes.h"

#include <cstdint>

namespace pixmill {

class TIEBitmap;

class TImageIOBase {
public:
    TIEBitmap* IEBitmap() { return Bitmap; }

    TColor Background = 0;

    // Process-wide default resolution (the screen's logical dpi, or 96 without a screen).
    static inline int32_t DefaultDpiX = 96;
    static inline int32_t DefaultDpiY = 96;

protected:
    TImageIOBase() = default;
    ~TImageIOBase() = default;
    TImageIOBase(const TImageIOBase&) = delete;
    TImageIOBase& operator=(const TImageIOBase&) = delete;

    TIEBitmap* Bitmap = nullptr;
};

} // namespace pixmill
