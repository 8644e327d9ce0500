// The clipboard: the system's where there is one, else one for the process.
#include <cstring>
#include <mutex>

#include "internal.h"
#include "velmor_graphics.h"

namespace vg {
namespace {

// Cannot collide with a real length, since a successful load is bounded by the int32_t capacity.
// Zero stays free to mean an empty text.
constexpr uint32_t kLoadFailed = 0xFFFFFFFFu;

struct Clipboard {
    std::mutex mu;
    std::string local;
};

// Never deleted, so the mutex and the text outlast static destruction at exit.
Clipboard& clipboard() {
    static Clipboard* c = new Clipboard;
    return *c;
}

}  // namespace
}  // namespace vg

using namespace vg;

extern "C" {

uint32_t velmor_clipboard_load_ascii(uint8_t* buffer, int32_t capacity) {
    if (!buffer || capacity < 0) return kLoadFailed;
    Clipboard& c = clipboard();
    // Held across the system calls too, so loads and saves from different threads do not
    // interleave.
    std::lock_guard<std::mutex> lock(c.mu);
    std::optional<std::string> text = os::has_system_clipboard() ? os::clipboard_read() : c.local;
    // The text is copied whole or not at all, with no terminator: five characters need a capacity
    // of five, and four fails.
    if (!text || text->size() > (size_t)capacity) return kLoadFailed;
    if (!text->empty()) std::memcpy(buffer, text->data(), text->size());
    return (uint32_t)text->size();
}

int32_t velmor_clipboard_save_ascii(const uint8_t* bytes, int32_t len) {
    if (len < 0 || (len > 0 && !bytes)) return 0;
    std::string text(reinterpret_cast<const char*>(bytes ? bytes : reinterpret_cast<const uint8_t*>("")), (size_t)len);
    if (text.find('\0') != std::string::npos) return 0;  // CF_TEXT ends at the first NUL
    Clipboard& c = clipboard();
    std::lock_guard<std::mutex> lock(c.mu);
    if (os::has_system_clipboard()) return os::clipboard_write(text) ? 1 : 0;
    c.local = std::move(text);
    return 1;
}

}  // extern "C"
