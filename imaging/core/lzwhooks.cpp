/*
 * Defines the process-wide GIF and TIFF LZW coder hooks, each starting null.
 */
#include "lzwhooks.h"

namespace pixmill {

TGifLzwDecodeFn GifLzwDecoderHook = nullptr;
TGifLzwEncodeFn GifLzwEncoderHook = nullptr;
TTiffLzwDecodeFn TiffLzwDecoderHook = nullptr;
TTiffLzwEncodeFn TiffLzwEncoderHook = nullptr;

}  // namespace pixmill
