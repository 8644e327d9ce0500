// Process-wide objects created by their first use and never destroyed: a
// guest thread may still call in while the process exits, so no static
// destructor may run.
#pragma once

namespace vd {

template <class T>
T& process_wide() {
    static T* const instance = new T();
    return *instance;
}

}  // namespace vd

namespace vd {

// The same for objects read on every guest access: constant-initialised, so
// reaching one costs no call and no first-use check, and never destroyed.
// T's default constructor must be constexpr.
template <class T>
union Immortal {
    T value;
    constexpr Immortal() : value() {}
    ~Immortal() {}
};

}  // namespace vd
