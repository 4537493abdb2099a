#pragma once
// How a failed file operation is told to the user: the cause in plain words.

#include <string>

namespace pixmill {

// "no space left on the device", "permission denied", ... for a system error code.
std::string FileErrorText(int error);

}  // namespace pixmill
