// Persistent storage and clipboard exports. Outgoing text comes from a text
// handle, incoming text lands one byte per element in a guest i32 array;
// only printable ASCII (32..126) passes either way, and a transfer holding
// anything else is refused whole.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/forward.h"
#include "bridge/guest_exports.h"
#include "core/fatal.h"
#include "storage/elements.h"
#include "strings/text_handles.h"

namespace vd {

namespace {

using G = GraphicsRuntime;

constexpr int32_t kRefusedLoad = -1;

bool printable_ascii(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 32 && b <= 126;
    });
}

// The first len bytes of text may go to the runtime.
bool sendable(const std::string& text, int32_t len) {
    if (len < 0 || static_cast<size_t>(len) > text.size()) return false;
    return printable_ascii(std::string_view(text).substr(0, static_cast<size_t>(len)));
}

const uint8_t* bytes_of(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

struct FreeDeleter {
    void operator()(uint8_t* p) const noexcept { std::free(p); }
};

// calloc: a large max_len costs address space, not a pass over the bytes.
std::unique_ptr<uint8_t, FreeDeleter> zeroed_buffer(int32_t len) {
    auto* p = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(len), 1));
    if (p == nullptr) fatal_error("out of memory");
    return std::unique_ptr<uint8_t, FreeDeleter>(p);
}

// Elements 0..n-1 of (array_id, 0) take the bytes; the rest stay as they were.
void store_bytes(int32_t array_id, std::string_view bytes) {
    constexpr size_t kBlock = 1024;
    int32_t values[kBlock];
    for (size_t done = 0; done < bytes.size();) {
        const size_t m = std::min(kBlock, bytes.size() - done);
        for (size_t i = 0; i < m; ++i) values[i] = static_cast<unsigned char>(bytes[done + i]);
        store_i32_run(ArrayKey{array_id, 0}, static_cast<int32_t>(done), static_cast<int32_t>(m), values);
        done += m;
    }
}

// The common tail of the two ASCII loads, once max_len and the names passed:
// the buffer is made only for a runtime that will fill it, and nothing is
// stored unless the whole delivery is acceptable.
template <auto Entry, class... Names>
int32_t receive_ascii(int32_t array_id, int32_t max_len, const Names&... names) {
    const RuntimeCall<Entry> load{};
    if (!load.present()) return kRefusedLoad;
    const auto buffer = zeroed_buffer(max_len);
    const uint32_t count = load(names..., buffer.get(), max_len);
    if (count > static_cast<uint32_t>(max_len)) return kRefusedLoad;
    const std::string_view got(reinterpret_cast<const char*>(buffer.get()), count);
    if (!printable_ascii(got)) return kRefusedLoad;
    store_bytes(array_id, got);
    return static_cast<int32_t>(count);
}

bool holds_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

}  // namespace vd

using vd::guarded;
using G = vd::GraphicsRuntime;

extern "C" {

int32_t velmor_jit_clipboard_load_ascii(int32_t array_id, int32_t max_len) noexcept {
    return guarded([&]() -> int32_t {
        if (max_len <= 0) return vd::kRefusedLoad;
        return vd::receive_ascii<&G::velmor_clipboard_load_ascii>(array_id, max_len);
    });
}

int32_t velmor_jit_clipboard_save_ascii(int32_t text, int32_t len) noexcept {
    return guarded([&]() -> int32_t {
        const std::optional<std::string> bytes = vd::resolve_text_handle(text);
        if (!bytes || !vd::sendable(*bytes, len)) return 0;
        return vd::forward<&G::velmor_clipboard_save_ascii>(vd::bytes_of(*bytes), len);
    });
}

int32_t velmor_jit_storage_load_i32(int32_t name_a_text, int32_t name_b_text, int32_t fallback) noexcept {
    return guarded([&]() -> int32_t {
        const vd::CString a = vd::text_handle_to_c_string(name_a_text);
        const vd::CString b = vd::text_handle_to_c_string(name_b_text);
        if (!a.ok || !b.ok) return fallback;
        // The runtime gets the fallback too: it decides what a missing item reads as.
        return vd::RuntimeCall<&G::velmor_storage_load_i32>{.fallback = fallback}(a.c_str(), b.c_str(), fallback);
    });
}

int32_t velmor_jit_storage_save_i32(int32_t name_a_text, int32_t name_b_text, int32_t value) noexcept {
    return guarded([&]() -> int32_t {
        const vd::CString a = vd::text_handle_to_c_string(name_a_text);
        const vd::CString b = vd::text_handle_to_c_string(name_b_text);
        if (!a.ok || !b.ok) return 0;
        return vd::forward<&G::velmor_storage_save_i32>(a.c_str(), b.c_str(), value);
    });
}

int32_t velmor_jit_storage_load_ascii(int32_t name_a_text, int32_t name_b_text, int32_t array_id,
                                      int32_t max_len) noexcept {
    return guarded([&]() -> int32_t {
        if (max_len <= 0) return vd::kRefusedLoad;
        const vd::CString a = vd::text_handle_to_c_string(name_a_text);
        const vd::CString b = vd::text_handle_to_c_string(name_b_text);
        if (!a.ok || !b.ok) return vd::kRefusedLoad;
        return vd::receive_ascii<&G::velmor_storage_load_ascii>(array_id, max_len, a.c_str(), b.c_str());
    });
}

int32_t velmor_jit_storage_save_ascii(int32_t name_a_text, int32_t name_b_text, int32_t text,
                                      int32_t len) noexcept {
    return guarded([&]() -> int32_t {
        const std::optional<std::string> a = vd::resolve_text_handle(name_a_text);
        const std::optional<std::string> b = vd::resolve_text_handle(name_b_text);
        const std::optional<std::string> bytes = vd::resolve_text_handle(text);
        if (!a || !b || !bytes) return 0;
        if (!vd::sendable(*bytes, len)) return 0;
        if (vd::holds_nul(*a) || vd::holds_nul(*b)) return 0;
        return vd::forward<&G::velmor_storage_save_ascii>(a->c_str(), b->c_str(), vd::bytes_of(*bytes), len);
    });
}

}  // extern "C"
