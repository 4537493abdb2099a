/*
 * Implements the buffered reader's refill and bulk copy and the writer's flush. The reader never
 * asks the stream for more than Left bytes in total, and the writer hands all of Pending to
 * SafeWrite in one call.
 */
#include "iebufio.h"

#include <algorithm>
#include <cstring>

#include "iebitmap.h"
#include "iestream.h"

namespace pixmill {

int64_t TIEBufferedReader::Take(uint8_t* dst, int64_t n)
{
    int64_t done = 0;
    while (done < n) {
        // Take stops early when the limit or the stream runs out, so its result can be less than
        // n.
        if (Pos == End && !Fill())
            break;
        const int64_t k = std::min(n - done, End - Pos);
        std::memcpy(dst + done, Buffer.data() + Pos, static_cast<size_t>(k));
        Pos += k;
        done += k;
    }
    return done;
}

bool TIEBufferedReader::Fill()
{
    if (Left <= 0)
        return false;
    if (Buffer.empty())
        Buffer.resize(static_cast<size_t>(std::min(Left, IEBufferBlockSize)));
    const int64_t got = Stream.Read(Buffer.data(), std::min<int64_t>(Left, int64_t(Buffer.size())));
    if (got <= 0) {
        Left = 0;
        return false;
    }
    Left -= got;
    Pos = 0;
    End = got;
    return true;
}

bool TIEBufferedWriter::Flush()
{
    const bool ok = SafeWrite(Stream, AbortFlag, Pending.data(), static_cast<int64_t>(Pending.size()));
    // Written counts every pending byte even when the write came up short.
    Written += static_cast<int64_t>(Pending.size());
    Pending.clear();
    return ok;
}

}  // namespace pixmill
