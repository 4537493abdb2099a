#pragma once
// The progress context every codec receives: the dispatcher's progress event, the scale the codec
// sets (100 / rows) and the dispatcher's abort flag.

#include <cstdint>

#include "ietypes.h"

namespace pixmill {

struct TProgressRec {
    const TIEProgressEvent* OnProgress = nullptr;
    double per1 = 0;  // set by the codec: 100 / number of rows
    bool* Aborting = nullptr;

    bool Aborted() const { return Aborting && *Aborting; }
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
