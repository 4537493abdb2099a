// The format options library: its exported dialog entry points.
#include <cstdint>

extern "C" {
__attribute__((visibility("default"))) void Invoke_AboutDialog(intptr_t) {}
}
