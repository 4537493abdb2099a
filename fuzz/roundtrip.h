#pragma once
// Shared by the fuzz targets that write back what they read: a small decoded image goes through the
// writer with the parameters the reader left, and our own file must read back at the same size.

#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/core/formatreader.h"
#include "imaging/core/ioparams.h"
#include "imaging/io/imageio.h"

#include <cstddef>
#include <cstdint>

namespace pixmill::fuzz {

// The reader's header-only pass over the bytes, on its own stream and parameters; the number of
// pixels the header declares.
inline int64_t ReadHeaderOnly(TIEReadFunction read, const uint8_t* data, size_t size)
{
    TIEMemoryStream stream(data, int64_t(size));
    TIEBitmap bitmap;
    TIOParamsVals params;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    read(stream, bitmap, params, progress, true);
    return int64_t(params.Width) * params.Height;
}

// Does nothing after a failed read or for a large image; traps when the written file does not read
// back, or when check(reader of the written file) is false.
template <class Check>
void CheckRoundTrip(TImageIO& io, TIEBitmap& bitmap, int32_t fileType, Check&& check)
{
    if (io.AbortFlag || int64_t(bitmap.Width()) * bitmap.Height() > 4096)
        return;
    TIEMemoryStream out;
    io.SaveToStream(fileType, out);
    if (io.AbortFlag)
        return;
    TIEBitmap again;
    TImageIO back(&again);
    TIEMemoryStream in(out.Data(), out.Size());
    back.LoadFromStream(fileType, in);
    if (back.AbortFlag || again.Width() != bitmap.Width() || again.Height() != bitmap.Height() || !check(back))
        __builtin_trap();
}

inline void CheckRoundTrip(TImageIO& io, TIEBitmap& bitmap, int32_t fileType)
{
    CheckRoundTrip(io, bitmap, fileType, [](TImageIO&) { return true; });
}

}  // namespace pixmill::fuzz
