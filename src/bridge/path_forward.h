// Forwards whose first argument is a path given as a text handle. A handle
// that names no text, or holds a NUL byte, answers the default without
// reaching (or searching for) the runtime.
#pragma once

#include <cstdint>

#include "bridge/forward.h"
#include "strings/text_handles.h"

namespace vd {

template <auto Entry, class... Rest>
typename RuntimeCall<Entry>::Result forward_with_path(TextHandle path_text, Rest... rest) {
    return forward_converted<Entry>([&](const auto& call) {
        const CString path = text_handle_to_c_string(path_text);
        if (!path.ok) return call.skip();
        return call(path.c_str(), rest...);
    });
}

}  // namespace vd
