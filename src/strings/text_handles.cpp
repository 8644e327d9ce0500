#include "strings/text_handles.h"

#include <algorithm>
#include <cstring>

#include "storage/collection.h"
#include "storage/elements.h"
#include "storage/literal_table.h"

namespace vd {

namespace {

// Bytes are gathered a block at a time: each block is read under one
// acquisition of its table's lock.
constexpr int32_t kBlock = 1024;

std::optional<std::string> resolve_buffer(TextHandle handle) {
    int32_t n = collection_load(handle, 1);
    if (n < 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(static_cast<size_t>(std::min(n, 1 << 20)));
    int32_t block[kBlock];
    for (int32_t done = 0; done < n;) {
        int32_t m = std::min(kBlock, n - done);
        load_i32_run(ArrayKey{handle, 0}, done, m, block);
        for (int32_t i = 0; i < m; ++i) {
            if (static_cast<uint32_t>(block[i]) > 255) return std::nullopt;
            bytes.push_back(static_cast<char>(block[i]));
        }
        done += m;
    }
    return bytes;
}

}  // namespace

std::optional<std::string> resolve_text_handle(TextHandle handle) {
    if (is_array_global(handle)) {
        if (std::optional<std::string> bytes = resolve_buffer(handle)) return bytes;
    }
    return copy_literal(handle);
}

CString text_handle_to_c_string(TextHandle handle) {
    CString out;
    std::optional<std::string> text = resolve_text_handle(handle);
    if (!text) {
        out.failure = "missing jit text handle for id=" + std::to_string(handle) +
                      " (neither literal nor utf8 buffer)";
        return out;
    }
    if (text->find('\0') != std::string::npos) {
        out.failure = "string contains interior NUL byte; cannot pass to C runtime";
        return out;
    }
    out.ok = true;
    out.text = std::move(*text);
    return out;
}

}  // namespace vd
