#pragma once
// OpenJPEG glue shared by the JPEG 2000 reader and writer: owning handles for the library's
// objects, its message callbacks, and its stream layer bound to our streams.

#include "imaging/codecs/libhandle.h"

#include <cstdint>
#include <openjpeg.h>
#include <string>

namespace pixmill {

class TIEStream;

using TOpjCodec = TLibHandle<opj_codec_t, opj_destroy_codec>;
using TOpjStream = TLibHandle<opj_stream_t, opj_stream_destroy>;
using TOpjImage = TLibHandle<opj_image_t, opj_image_destroy>;

// What the library's callbacks report back. It must outlive the codec and the library stream.
struct TOpjGlue {
    TIEStream* Stream = nullptr;
    int64_t Base = 0; // position of the image's first byte in Stream
    int64_t End = 0; // reading: Stream's size
    bool LibraryError = false; // the library reported an error
    std::string FirstError; // its first error message, without the line end
    bool ReadPastEnd = false; // the library asked for bytes when none were left
    bool WriteFailed = false; // Stream accepted fewer bytes than handed over
};

// Messages go nowhere but the first error's text; an error sets glue.LibraryError.
void J2kSilenceCodec(opj_codec_t* codec, TOpjGlue& glue);

// A library stream that reads from or writes to glue.Stream from its current position on. The
// stream object stays the caller's: the library never frees or closes it.
TOpjStream J2kOpenStream(TOpjGlue& glue, bool forReading);

} // namespace pixmill
