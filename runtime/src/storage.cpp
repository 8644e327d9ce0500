// Persistent items: <root>/<encoded name_a>/<encoded name_b>.dat, written
// atomically. Both i32 and ASCII items are the item's text.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal.h"
#include "storage_names.h"
#include "velmor_graphics.h"

namespace vg {

namespace {

// Stands in for a length on failure. A real length cannot equal it, because a successful load is
// at most capacity, which is an int32_t.
constexpr uint32_t kLoadFailed = 0xFFFFFFFFu;
constexpr size_t kMaxItemBytes = size_t(16) << 20;

// Shared by save and load, so within this process a read never overlaps a write. Allocated once
// and not deleted, so a call made during exit still finds it valid.
std::mutex& storage_lock() {
    static std::mutex* mu = new std::mutex;
    return *mu;
}

std::string storage_root() {
    if (auto dir = os::get_env("VELMOR_STORAGE_DIR")) return *dir;
    return os::user_data_dir();
}

struct ItemPath {
    std::string dir, file;
};

std::optional<ItemPath> item_path(const char* name_a, const char* name_b) {
    // Comes first because encode_storage_name takes a std::string, which must not be built from a
    // null pointer.
    if (!name_a || !name_b) return std::nullopt;
    auto a = encode_storage_name(name_a), b = encode_storage_name(name_b);
    std::string root = storage_root();
    // An empty root is refused, since the path would otherwise begin with the bare separator.
    if (!a || !b || root.empty()) return std::nullopt;
    std::string dir = root + os::path_separator() + *a;
    // Names "Hi" and "score" end up as %48i/score.dat below the root.
    return ItemPath{dir, dir + os::path_separator() + *b + ".dat"};
}

bool printable(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] < 32 || p[i] > 126) return false;
    return true;
}

bool save(const char* name_a, const char* name_b, const void* bytes, size_t len) {
    auto path = item_path(name_a, name_b);
    if (!path) return false;
    std::lock_guard<std::mutex> lock(storage_lock());
    return os::make_dirs(path->dir) && os::write_file_atomic(path->file, bytes, len);
}

std::optional<std::vector<uint8_t>> load(const char* name_a, const char* name_b) {
    auto path = item_path(name_a, name_b);
    if (!path) return std::nullopt;
    std::lock_guard<std::mutex> lock(storage_lock());
    return os::read_file(path->file, kMaxItemBytes);
}

// Strict decimal: an optional '-', 1 to 10 digits, within int32_t.
std::optional<int32_t> parse_i32(const std::vector<uint8_t>& bytes) {
    std::string s(bytes.begin(), bytes.end());
    // The comparison counts as 1 for a leading minus: "-42" has size 3 and 2 digits, while "" and
    // "-" have none and are rejected.
    size_t digits = s.size() - (!s.empty() && s[0] == '-');
    if (digits == 0 || digits > 10 || s.find_first_not_of("0123456789", s[0] == '-') != std::string::npos)
        return std::nullopt;
    // Ten digits at most cannot overflow long long, so 9999999999 converts exactly and the range
    // test below turns it away.
    long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return (int32_t)v;
}

}  // namespace

}  // namespace vg

using namespace vg;

extern "C" {

uint32_t velmor_storage_load_ascii(const char* name_a, const char* name_b, uint8_t* buffer, int32_t capacity) {
    if (!buffer || capacity < 0) return kLoadFailed;
    auto bytes = load(name_a, name_b);
    if (!bytes || bytes->size() > (size_t)capacity || !printable(bytes->data(), bytes->size())) return kLoadFailed;
    // An empty vector may have a null data(), which memcpy must not be given. No terminator is
    // added after the text; the caller relies on the returned length.
    if (!bytes->empty()) std::memcpy(buffer, bytes->data(), bytes->size());
    return (uint32_t)bytes->size();
}

int32_t velmor_storage_load_i32(const char* name_a, const char* name_b, int32_t fallback) {
    auto bytes = load(name_a, name_b);
    if (!bytes) return fallback;
    // A missing item and one whose text is not a valid number both give the fallback.
    return parse_i32(*bytes).value_or(fallback);
}

int32_t velmor_storage_save_ascii(const char* name_a, const char* name_b, const uint8_t* bytes, int32_t len) {
    // A null pointer is accepted only with len 0, which stores an empty item.
    if (len < 0 || (len > 0 && !bytes) || (len > 0 && !printable(bytes, (size_t)len))) return 0;
    return save(name_a, name_b, bytes, (size_t)len) ? 1 : 0;
}

int32_t velmor_storage_save_i32(const char* name_a, const char* name_b, int32_t value) {
    // The longest text, "-2147483648", has 10 digits, so parse_i32 reads back whatever is saved
    // here.
    std::string text = std::to_string(value);
    return save(name_a, name_b, text.data(), text.size()) ? 1 : 0;
}

}  // extern "C"
