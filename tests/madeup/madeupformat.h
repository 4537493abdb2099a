#pragma once
// The test-only format's numbers, for the tests that look for it.

#include <cstdint>

namespace pixmill::test {

inline constexpr int32_t MadeUpFileType = 900;
inline constexpr int MadeUpIndex = 100;

} // namespace pixmill::test
