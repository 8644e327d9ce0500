// Evidence record rendering and the UTF-8 replacement of console output:
// arbitrary bytes in, well-formed output out. The hexadecimal field holds
// only lowercase hex digits and decodes back to the bytes; a whole record
// lands in the evidence file as one line; the replacement always yields
// valid UTF-8, equal to the model's, and leaves valid input alone; a UTF-8
// buffer printed to the console comes out replaced the same way.
//
// Input: u8 selector, i32 number, u32 float bits, then the bytes.
#include <cstdio>
#include <cstring>
#include <string>

#include "bridge/evidence.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/utf8_model.h"
#include "strings/utf8.h"
#include "support/test_support.h"
#include "bridge/guest_exports.h"

namespace {

constexpr int32_t kBuffer = 0x48000001, kPath = 0x48000002;

std::string g_evidence;

vt::StdoutCapture& capture() {
    static vt::StdoutCapture* c = new vt::StdoutCapture();
    return *c;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_evidence = vt::path_join(vt::make_temp_dir("fuzz_evidence"), "evidence.tsv");
    vt::set_env(vd::kEvidenceVariable, g_evidence);
    // Both buffers are arrays from the start (a .max_length field says so),
    // so that an empty one is an empty text rather than no text at all.
    velmor_jit_collection_i32_store(kBuffer, 2, 4096);
    velmor_jit_collection_i32_store(kPath, 2, 4096);
    capture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vf::Input in(data, size);
    uint8_t selector = in.u8();
    int32_t number = in.i32();
    uint32_t bits = in.u32();
    std::string bytes = in.bytes(4096);

    // Hexadecimal rendering: two lowercase digits per byte, high nibble first.
    std::string hex = vd::render_hex(bytes);
    vf::check(hex.size() == 2 * bytes.size(), "hex length");
    for (size_t i = 0; i < bytes.size(); ++i) {
        int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
        vf::check(hi >= 0 && lo >= 0, "hex digit");
        vf::check(static_cast<unsigned char>(bytes[i]) == hi * 16 + lo, "hex decodes back");
    }
    char want[16];
    std::snprintf(want, sizeof want, "%d", number);
    vf::check(vd::render_dec(number) == want, "decimal rendering");
    float f;
    std::memcpy(&f, &bits, 4);
    std::snprintf(want, sizeof want, "%u", bits);
    vf::check(vd::render_bits(f) == want, "bit pattern rendering");

    // The replacement.
    std::string replaced = vd::utf8_replace_invalid(bytes);
    vf::check(vf::utf8_valid(replaced), "replacement is valid UTF-8");
    vf::check(replaced == vf::utf8_replace(bytes), "replacement differs from the model");
    vf::check(vd::utf8_is_valid(bytes) == vf::utf8_valid(bytes), "validity differs from the model");

    if (selector & 1) {
        // The bytes as a sprite path, recorded as one whole line.
        size_t n = bytes.size() < 512 ? bytes.size() : 512;
        std::string path = bytes.substr(0, n);
        for (size_t i = 0; i < n; ++i) {
            velmor_jit_global_i32_array_store(kPath, 0, static_cast<int32_t>(i), static_cast<unsigned char>(path[i]));
        }
        velmor_jit_collection_i32_store(kPath, 1, static_cast<int32_t>(n));
        vt::write_file(g_evidence, "");
        vf::check(velmor_jit_gfx_load_sprite(kPath, number, 8) == 101, "load_sprite answers its fixed result");
        std::string line = std::string(vd::kEvidenceTag) + "\tload_sprite\t" + vd::render_hex(path) + "\t" +
                           vd::render_dec(number) + "\t8\t101\n";
        vf::check(vt::read_file(g_evidence) == line, "evidence line");
    }
    if (selector & 2) {
        // The bytes as a UTF-8 buffer printed to the console.
        size_t n = bytes.size() < 256 ? bytes.size() : 256;
        for (size_t i = 0; i < n; ++i) {
            velmor_jit_global_i32_array_store(kBuffer, 0, static_cast<int32_t>(i), static_cast<unsigned char>(bytes[i]));
        }
        velmor_jit_collection_i32_store(kBuffer, 1, static_cast<int32_t>(n));
        velmor_jit_print_string(kBuffer);
        vf::check(capture().take() == vf::utf8_replace(bytes.substr(0, n)), "console output");
    }
    return 0;
}
