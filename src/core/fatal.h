// The library's one way to fail loudly: exhausted memory and broken
// invariants end the process with a message on standard error. Nothing ever
// unwinds into guest code.
#pragma once

#include <new>
#include <string_view>

namespace vd {

[[noreturn]] void fatal_error(std::string_view what) noexcept;

// Runs the body of an export; an exception that escapes it becomes a fatal
// error instead of crossing the C boundary.
template <class F>
inline auto guarded(F&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        fatal_error("out of memory");
    } catch (...) {
        fatal_error("unexpected internal exception");
    }
}

}  // namespace vd
