#include "strings/console.h"

#include <mutex>

#include "core/fatal.h"
#include "core/lazy.h"
#include "platform/platform.h"
#include "storage/literal_table.h"
#include "strings/text_handles.h"
#include "strings/utf8.h"
#include "velmor_dynload.h"

namespace vd {

namespace {

// Guards the order of writes. The capture buffer the design allows for is
// not offered: every write goes to standard output.
struct ConsoleLock {
    std::mutex mutex;
};

}  // namespace

void console_write(std::string_view bytes) {
    std::lock_guard<std::mutex> hold(process_wide<ConsoleLock>().mutex);
    // Writes go straight to the descriptor, unbuffered, so they are flushed
    // as they land.
    if (!platform::write_stdout(bytes.data(), bytes.size())) fatal_error("failed to write to standard output");
}

}  // namespace vd

using namespace vd;

extern "C" {

void velmor_jit_print_i32(int32_t value) noexcept {
    guarded([&] {
        char digits[12];
        int n = 0;
        // Work on the magnitude as unsigned: -2147483648 has no int32 negation.
        uint32_t m = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
        char rev[10];
        int r = 0;
        do {
            rev[r++] = static_cast<char>('0' + m % 10);
            m /= 10;
        } while (m != 0);
        if (value < 0) digits[n++] = '-';
        while (r > 0) digits[n++] = rev[--r];
        console_write(std::string_view(digits, static_cast<size_t>(n)));
    });
}

void velmor_jit_print_string(int32_t handle) noexcept {
    guarded([&] {
        if (std::optional<std::string> text = resolve_text_handle(handle)) {
            console_write(utf8_replace_invalid(*text));
            return;
        }
        // It may have been upserted since: look once more and print it
        // while the literal table still holds it.
        with_literal(handle, [](const std::string* text) {
            if (text != nullptr) console_write(*text);
        });
    });
}

}  // extern "C"
