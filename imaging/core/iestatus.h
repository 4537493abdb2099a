#pragma once
// Why a read or a write failed. Codecs record the first cause they meet; it travels unchanged to
// the line the user reads, and its code to the JSON report.

#include <cstdint>
#include <string>

namespace pixmill {

enum class TIEFailure : uint8_t {
    None,
    CannotOpen, // the file system refused the file
    UnknownFormat, // no reader knows the content
    NotThisFormat, // the content is not what the chosen reader reads ("not a PNG file: bad signature")
    Unsupported, // a sound file using what we do not read ("unsupported TIFF compression 34712")
    Truncated, // the data ends early ("truncated: 1200 of 3000 rows")
    Corrupt, // the data contradicts itself or its format
    TooLarge, // past a pixel or memory limit, refused before allocating
    OutOfMemory,
    WriteFailed, // the new file could not be written
    Changed, // the source changed while it was read
    Cancelled,
};

// Stable identifiers for reports and scripts ("truncated", "unsupported", ...).
const char* IEFailureCode(TIEFailure failure);

struct TIEStatus {
    TIEFailure Failure = TIEFailure::None;
    std::string Reason;

    bool Ok() const { return Failure == TIEFailure::None; }
    // The first cause wins: later failures are usually consequences of it.
    void Set(TIEFailure failure, std::string reason)
    {
        if (Failure != TIEFailure::None)
            return;
        Failure = failure;
        Reason = std::move(reason);
    }
    void Clear() { *this = TIEStatus {}; }
};

} // namespace pixmill
