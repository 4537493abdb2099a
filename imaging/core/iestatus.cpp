/*
 * Maps each failure kind to the stable lowercase identifier used in reports and scripts. None
 * yields the empty string, and so does any value that is not one of the listed kinds.
 */
#include "iestatus.h"

namespace pixmill {

const char* IEFailureCode(TIEFailure failure)
{
    switch (failure) {
    case TIEFailure::None: return "";
    case TIEFailure::CannotOpen: return "cannot_open";
    case TIEFailure::UnknownFormat: return "unknown_format";
    case TIEFailure::NotThisFormat: return "not_this_format";
    case TIEFailure::Unsupported: return "unsupported";
    case TIEFailure::Truncated: return "truncated";
    case TIEFailure::Corrupt: return "corrupt";
    case TIEFailure::TooLarge: return "too_large";
    case TIEFailure::OutOfMemory: return "out_of_memory";
    case TIEFailure::WriteFailed: return "write_failed";
    case TIEFailure::Changed: return "changed";
    case TIEFailure::Cancelled: return "cancelled";
    }
    // Reached only for a value outside the enumerators, such as a number cast to TIEFailure.
    return "";
}

} // namespace pixmill
