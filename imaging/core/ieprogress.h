#pragma once
// The progress context every codec receives: the dispatcher's progress event, the scale the codec
// sets (100 / rows), the dispatcher's abort flag and the status that says why a codec gave up.

#include <cstdint>
#include <string>

#include "iestatus.h"
#include "ietypes.h"

namespace pixmill {

struct TProgressRec {
    const TIEProgressEvent* OnProgress = nullptr;
    double per1 = 0;  // set by the codec: 100 / number of rows
    bool* Aborting = nullptr;
    TIEStatus* Status = nullptr;

    // True once the codec failed or the caller asked it to stop.
    bool Aborted() const { return Aborting && *Aborting; }
    // The codec gives up, saying why.
    void Fail(TIEFailure failure, std::string reason) const
    {
        if (Aborting)
            *Aborting = true;
        if (Status)
            Status->Set(failure, std::move(reason));
    }
    // A codec that stops because the caller asked it to (Aborted() was already true), or a nested
    // read whose own Fail already said why.
    void Abort() const
    {
        if (Aborting)
            *Aborting = true;
    }
    // Reports trunc(per1 * row).
    void Report(int64_t row) const
    {
        if (OnProgress && *OnProgress)
            (*OnProgress)(static_cast<int>(per1 * static_cast<double>(row)));
    }
    void SetRows(int64_t rows) { per1 = rows > 0 ? 100.0 / static_cast<double>(rows) : 0; }
};

}  // namespace pixmill
