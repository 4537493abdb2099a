/*
 * Connects OpenJPEG's stream and message callbacks to a TIEStream through a TOpjGlue, whose
 * address the library holds as user data while the codec runs. J2kOpenStream records the stream's
 * current position as Base and, for reading, its size as End. The library's offsets are relative
 * to Base, and reads stay within Base..End. Errors set LibraryError and keep the first message;
 * read and write failures are left as flags on the glue for the caller.
 */
#include "j2kglue.h"

#include "imaging/core/iestream.h"

#include <algorithm>
#include <limits>
#include <string>

namespace pixmill {
namespace {

// The callbacks run inside the library's C frames: nothing may be thrown through them.

void OnMessage(const char*, void*) { }

// Only the first non-null message is kept, with trailing newlines, spaces and full stops stripped;
// if copying it throws, FirstError stays empty.
void OnError(const char* message, void* user)
{
    auto* glue = static_cast<TOpjGlue*>(user);
    glue->LibraryError = true;
    if (!glue->FirstError.empty() || !message)
        return;
    try {
        std::string text = message;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '.'))
            text.pop_back();
        glue->FirstError = std::move(text);
    } catch (...) {
        glue->FirstError.clear();
    }
}

// Returned by both the read and write callbacks to report that no bytes moved.
constexpr OPJ_SIZE_T NoBytes = static_cast<OPJ_SIZE_T>(-1);

OPJ_SIZE_T ReadBytes(void* buffer, OPJ_SIZE_T count, void* user)
{
    auto* glue = static_cast<TOpjGlue*>(user);
    int64_t got = 0;
    try {
        // Each request is capped at the int32 maximum so it fits the stream's Read.
        const auto n = static_cast<int64_t>(std::min<OPJ_SIZE_T>(count, std::numeric_limits<int32_t>::max()));
        got = glue->Stream->Read(buffer, n);
    } catch (...) {
        got = 0;
    }
    // A zero or failed read of a non-empty request sets ReadPastEnd; a thrown exception counts as
    // a failed read.
    if (got <= 0 && count > 0)
        glue->ReadPastEnd = true;
    return got > 0 ? static_cast<OPJ_SIZE_T>(got) : NoBytes;
}

OPJ_SIZE_T WriteBytes(void* buffer, OPJ_SIZE_T count, void* user)
{
    auto* glue = static_cast<TOpjGlue*>(user);
    // After one short or failed write, every later write fails as well, so nothing is written
    // after a gap.
    if (glue->WriteFailed)
        return NoBytes;
    int64_t put = -1;
    try {
        put = glue->Stream->Write(buffer, static_cast<int64_t>(count));
    } catch (...) {
        put = -1;
    }
    if (put != static_cast<int64_t>(count)) {
        glue->WriteFailed = true;
        return NoBytes;
    }
    return count;
}

// target is a position in Stream; reading may not leave the image's bytes.
bool SeekTo(TOpjGlue& glue, int64_t target, bool forReading)
{
    // Targets before Base are refused in both directions; only reads are bounded by End, since
    // writing may extend the stream.
    if (target < glue.Base || (forReading && target > glue.End))
        return false;
    try {
        return glue.Stream->Seek(target) == target;
    } catch (...) {
        return false;
    }
}

OPJ_OFF_T SkipForRead(OPJ_OFF_T count, void* user)
{
    auto* glue = static_cast<TOpjGlue*>(user);
    const int64_t here = glue->Stream->Position();
    // Checked before adding, so here + count cannot pass End; a negative count reaches SeekTo,
    // which refuses targets before Base.
    if (count > glue->End - here || !SeekTo(*glue, here + count, true))
        return -1;
    return count;
}

OPJ_OFF_T SkipForWrite(OPJ_OFF_T count, void* user)
{
    auto* glue = static_cast<TOpjGlue*>(user);
    const int64_t here = glue->Stream->Position();
    // Guards here + count against int64 overflow.
    if (count > std::numeric_limits<int64_t>::max() - here || !SeekTo(*glue, here + count, false))
        return -1;
    return count;
}

OPJ_BOOL SeekForRead(OPJ_OFF_T offset, void* user)
{
    auto* glue = static_cast<TOpjGlue*>(user);
    // offset counts from Base: with Base 100, offset 12 seeks to 112.
    return offset >= 0 && offset <= glue->End - glue->Base && SeekTo(*glue, glue->Base + offset, true);
}

OPJ_BOOL SeekForWrite(OPJ_OFF_T offset, void* user)
{
    auto* glue = static_cast<TOpjGlue*>(user);
    return offset >= 0 && offset <= std::numeric_limits<int64_t>::max() - glue->Base
        && SeekTo(*glue, glue->Base + offset, false);
}

} // namespace

void J2kSilenceCodec(opj_codec_t* codec, TOpjGlue& glue)
{
    // Info and warning messages are dropped; errors go to OnError with the glue.
    opj_set_info_handler(codec, OnMessage, nullptr);
    opj_set_warning_handler(codec, OnMessage, nullptr);
    opj_set_error_handler(codec, OnError, &glue);
}

TOpjStream J2kOpenStream(TOpjGlue& glue, bool forReading)
{
    TOpjStream stream(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, forReading ? OPJ_TRUE : OPJ_FALSE));
    if (!stream)
        return stream;
    // Taken before any codec call, so the stream must already stand at the image's first byte.
    glue.Base = glue.Stream->Position();
    opj_stream_set_user_data(stream.get(), &glue, nullptr);
    if (forReading) {
        glue.End = glue.Stream->Size();
        // End - Base, clamped at 0 when the stream's size is below its position.
        opj_stream_set_user_data_length(
            stream.get(), static_cast<OPJ_UINT64>(std::max<int64_t>(glue.End - glue.Base, 0)));
        opj_stream_set_read_function(stream.get(), ReadBytes);
        opj_stream_set_skip_function(stream.get(), SkipForRead);
        opj_stream_set_seek_function(stream.get(), SeekForRead);
    } else {
        opj_stream_set_write_function(stream.get(), WriteBytes);
        opj_stream_set_skip_function(stream.get(), SkipForWrite);
        opj_stream_set_seek_function(stream.get(), SeekForWrite);
    }
    return stream;
}

} // namespace pixmill
