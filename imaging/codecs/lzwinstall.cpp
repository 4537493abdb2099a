/*
 * Points the core's GIF and TIFF LZW decoder and encoder hooks at this library's LZW functions,
 * one assignment each.
 */
#include "imaging/codecs/giflzw.h"
#include "imaging/codecs/tiflzw.h"
#include "imaging/core/lzwhooks.h"

namespace pixmill {

void InstallLzwHooks()
{
    GifLzwDecoderHook = GifLzwDecode;
    GifLzwEncoderHook = GifLzwEncode;
    TiffLzwDecoderHook = TiffLzwDecode;
    TiffLzwEncoderHook = TiffLzwEncode;
}

}  // namespace pixmill
