#pragma once
// Owning handles for the objects of C libraries: a unique_ptr that hands its object back to the
// library's own release function.

#include <memory>

namespace pixmill {

template <auto Release>
struct TReleaseWith {
    template <class T>
    void operator()(T* object) const
    {
        Release(object);
    }
};

template <class T, auto Release>
using TLibHandle = std::unique_ptr<T, TReleaseWith<Release>>;

} // namespace pixmill
