#pragma once
// Shared by the WMF and EMF fuzz targets. The first input byte picks the mode: even, the bytes are
// the whole file (header parsing fuzzed); odd, the bytes are records behind a fixed, valid header
// and before an end record (playback fuzzed). Pictures that declare a large size are drawn small
// through the renderer directly; the others go through the dispatcher's normal load.

#include "imaging/codecs/metafile.h"
#include "imaging/codecs/metafilegui.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/iestream.h"
#include "imaging/io/imageio.h"
#include "imaging/core/ioparams.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// libFuzzer ends the process with exit(), so the QGuiApplication is never destroyed and the font
// caches that fontconfig keeps for it are never freed; they are not findings.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

namespace pixmill::fuzz {

inline void Put16(std::vector<uint8_t>& b, uint32_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void Put32(std::vector<uint8_t>& b, uint32_t v)
{
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

inline void RenderMetafile(int32_t fileType, const uint8_t* data, size_t size)
{
    static const bool gui = IEEnsureGuiApplication();
    (void)gui;
    TIEMemoryStream probe(data, int64_t(size));
    TIEBitmap scratch;
    TIOParamsVals params;
    bool aborted = false;
    TProgressRec progress;
    progress.Aborting = &aborted;
    IEMetafileRender(probe, scratch, params, progress, true, -1, -1, true, 0);
    if (aborted)
        return;
    TIEMemoryStream stream(data, int64_t(size));
    if (int64_t(params.Width) * params.Height <= 256 * 256) {
        TIEBitmap bitmap;
        TImageIO io(&bitmap);
        io.LoadFromStream(fileType, stream);
        return;
    }
    TIEBitmap bitmap;
    IEMetafileRender(stream, bitmap, params, progress, false, params.Width >= params.Height ? 256 : -1,
        params.Width >= params.Height ? -1 : 256, true, 0xFFFFFF);
}

} // namespace pixmill::fuzz
