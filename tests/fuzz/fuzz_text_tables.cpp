// Text handles and string literals: a program of upserts (any bytes), clears,
// buffer element stores, length-field stores, byte and word copies, prints
// and text resolutions over a small pool of ids, run against the library and
// against a model of its tables. The model lives as long as the process, as
// the tables do, so every input continues the state the earlier ones left.
//
// Input: a sequence of operations, each an opcode byte and its operands
// (see run_op); the run ends with a check of every id of the pool.
#include <map>
#include <optional>
#include <string>

#include "fuzz/fuzz_input.h"
#include "fuzz/utf8_model.h"
#include "strings/text_handles.h"
#include "support/test_support.h"
#include "velmor_dynload.h"

namespace {

constexpr int32_t kBase = 0x47000000;
constexpr int kPool = 8;
constexpr int32_t kU8Id = kBase + 6;   // bound to 16 host bytes
constexpr int32_t kI32Id = kBase + 7;  // bound to 8 host words

uint8_t g_host_u8[16];
int32_t g_host_i32[8];

int32_t pool_id(uint8_t b) { return kBase + b % kPool; }

int32_t companion(int32_t id, const char* suffix) {
    uint32_t h = static_cast<uint32_t>(id);
    for (const char* p = suffix; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
    return static_cast<int32_t>(h);
}

const char* const kSuffix[4] = {nullptr, ".length", ".max_length", ".char_length"};

int32_t saturating_add(int32_t a, int32_t b) {
    int64_t s = static_cast<int64_t>(a) + b;
    return s > INT32_MAX ? INT32_MAX : s < INT32_MIN ? INT32_MIN : static_cast<int32_t>(s);
}

// ---- The model of the tables -------------------------------------------

struct Model {
    std::map<int32_t, std::string> literals;
    std::map<std::pair<int32_t, int32_t>, int32_t> fallback;  // (id, index), field key 0
    std::map<int32_t, int32_t> scalars;                       // i32 jit globals
    uint8_t u8[16] = {};
    int32_t i32[8] = {};

    int32_t load(int32_t id, int32_t index) const {
        if (index < 0) return 0;
        if (id == kI32Id) return index < 8 ? i32[index] : 0;
        if (id == kU8Id) return index < 16 ? u8[index] : 0;
        auto it = fallback.find({id, index});
        return it == fallback.end() ? 0 : it->second;
    }
    void store(int32_t id, int32_t index, int32_t v) {
        if (index < 0) return;
        if (id == kI32Id) {
            if (index < 8) i32[index] = v;
        } else if (id == kU8Id) {
            if (index < 16) u8[index] = static_cast<uint8_t>(v);
        } else {
            fallback[{id, index}] = v;
        }
    }
    int32_t field_load(int32_t id, int32_t field) const {
        if (field < 1 || field > 3) return 0;
        auto g = scalars.find(companion(id, kSuffix[field]));
        if (g != scalars.end()) return g->second;
        auto l = literals.find(id);
        if (l == literals.end()) return 0;
        if (field < 3) return static_cast<int32_t>(l->second.size());
        int32_t chars = 0;
        for (char c : l->second) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        return chars;
    }
    void field_store(int32_t id, int32_t field, int32_t v) {
        if (field >= 1 && field <= 3) scalars[companion(id, kSuffix[field])] = v;
    }
    bool is_array(int32_t id) const {
        if (scalars.count(companion(id, ".max_length"))) return true;
        if (id == kU8Id || id == kI32Id) return true;
        auto it = fallback.lower_bound({id, INT32_MIN});
        return it != fallback.end() && it->first.first == id;
    }
    std::optional<std::string> resolve(int32_t id) const {
        if (is_array(id)) {
            int32_t n = field_load(id, 1);
            if (n >= 0) {
                std::string bytes;
                bool usable = true;
                for (int32_t i = 0; i < n && usable; ++i) {
                    uint32_t v = static_cast<uint32_t>(load(id, i));
                    usable = v <= 255;
                    bytes.push_back(static_cast<char>(v));
                }
                if (usable) return bytes;
            }
        }
        auto l = literals.find(id);
        if (l == literals.end()) return std::nullopt;
        return l->second;
    }
    void copy(int32_t dst, int32_t dst_start, int32_t src, int32_t src_start, int32_t count, bool bytes) {
        if (count <= 0) return;
        std::string literal;
        bool from_literal = false;
        if (bytes && !is_array(src)) {
            auto l = literals.find(src);
            if (l != literals.end()) from_literal = true, literal = l->second;
        }
        std::vector<int32_t> run(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) {
            int32_t p = saturating_add(src_start, i);
            if (from_literal) {
                run[i] = p >= 0 && p < static_cast<int32_t>(literal.size()) ? static_cast<unsigned char>(literal[p]) : 0;
            } else {
                run[i] = load(src, p);
            }
        }
        for (int32_t i = 0; i < count; ++i) store(dst, saturating_add(dst_start, i), run[i]);
    }
};

Model& model() {
    static Model* m = new Model();
    return *m;
}

vt::StdoutCapture& capture() {
    static vt::StdoutCapture* c = new vt::StdoutCapture();
    return *c;
}

// Indices and starts: mostly small, sometimes at the edges of int32.
int32_t position(vf::Input& in) {
    uint8_t b = in.u8();
    switch (b >> 6) {
        case 0:
        case 1: return b & 31;
        case 2: return -static_cast<int32_t>(b & 7);
        default: {
            static const int32_t kEdges[8] = {INT32_MAX, INT32_MAX - 1, INT32_MAX - 2, INT32_MIN, INT32_MIN + 1,
                                              1 << 20, 40, 63};
            return kEdges[b & 7];
        }
    }
}

// Element values: bytes mostly, sometimes a value no byte can be.
int32_t element(vf::Input& in) {
    uint8_t b = in.u8();
    if (b < 250) return b;
    static const int32_t kOdd[6] = {256, 300, -1, INT32_MIN, INT32_MAX, 255};
    return kOdd[b - 250];
}

void check_text(int32_t id) {
    const Model& m = model();
    std::optional<std::string> want = m.resolve(id);
    vd::CString got = vd::text_handle_to_c_string(id);
    if (!want) {
        vf::check(!got.ok, "text found where the model has none");
        vf::check(got.failure == "missing jit text handle for id=" + std::to_string(id) +
                                     " (neither literal nor utf8 buffer)",
                  "missing-handle text");
    } else if (want->find('\0') != std::string::npos) {
        vf::check(!got.ok && got.failure == "string contains interior NUL byte; cannot pass to C runtime",
                  "interior NUL text");
    } else {
        vf::check(got.ok && got.text == *want, "resolved text differs from the model");
    }
    for (int32_t field = 0; field <= 4; ++field) {
        vf::check(velmor_jit_collection_i32_load(id, field) == m.field_load(id, field), "length field");
    }
}

void run_op(vf::Input& in) {
    Model& m = model();
    switch (in.u8() % 11) {
        case 0: {  // upsert: length byte, then that many bytes (up to a NUL)
            int32_t id = pool_id(in.u8());
            std::string bytes = in.bytes(in.u8() % 64);
            velmor_jit_upsert_string_literal(id, bytes.c_str());
            std::string text = bytes.substr(0, bytes.find('\0'));
            if (vf::utf8_valid(text)) m.literals[id] = text;
            break;
        }
        case 1:
            velmor_jit_upsert_string_literal(pool_id(in.u8()), nullptr);
            break;
        case 2:
            velmor_jit_clear_string_literal_table();
            m.literals.clear();
            break;
        case 3: {  // buffer element store
            int32_t id = pool_id(in.u8()), index = position(in), v = element(in);
            velmor_jit_global_i32_array_store(id, 0, index, v);
            m.store(id, index, v);
            break;
        }
        case 4: {  // length field store (fields 0 to 4; 2 makes the id an array)
            int32_t id = pool_id(in.u8()), field = in.u8() % 5;
            // Small lengths only: a length of 2^31 asks the library for a
            // text of 2 GiB, which it then builds as it should.
            int32_t v = static_cast<int8_t>(in.u8());
            velmor_jit_collection_i32_store(id, field, v);
            m.field_store(id, field, v);
            break;
        }
        case 5:
        case 6: {  // byte copy / word copy
            bool bytes = in.u8() & 1;
            int32_t dst = pool_id(in.u8()), dst_start = position(in);
            int32_t src = pool_id(in.u8()), src_start = position(in);
            int32_t count = static_cast<int8_t>(in.u8()) % 48;
            if (bytes) {
                velmor_jit_sys_memcpy_u8(dst, dst_start, src, src_start, count);
            } else {
                velmor_jit_sys_memmove_i32(dst, dst_start, src, src_start, count);
            }
            m.copy(dst, dst_start, src, src_start, count, bytes);
            break;
        }
        case 7: {  // print a text
            int32_t id = pool_id(in.u8());
            velmor_jit_print_string(id);
            std::optional<std::string> text = m.resolve(id);
            vf::check(capture().take() == (text ? vf::utf8_replace(*text) : ""), "printed text");
            break;
        }
        case 8: {  // print a number
            int32_t v = in.i32();
            velmor_jit_print_i32(v);
            vf::check(capture().take() == std::to_string(v), "printed number");
            break;
        }
        case 9:
            check_text(pool_id(in.u8()));
            break;
        case 10: {  // element load
            int32_t id = pool_id(in.u8()), index = position(in);
            vf::check(velmor_jit_global_i32_array_load(id, 0, index) == m.load(id, index), "element load");
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmor_jit_register_global_u8_array(kU8Id, 0, g_host_u8, 16);
    velmor_jit_register_global_i32_array(kI32Id, 0, g_host_i32, 8);
    capture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vf::Input in(data, size);
    while (!in.empty()) run_op(in);
    for (int k = 0; k < kPool; ++k) check_text(kBase + k);
    return 0;
}
