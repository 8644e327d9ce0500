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
