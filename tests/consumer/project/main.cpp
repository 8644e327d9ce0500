// A C++ host: the header compiles as C++, library-owned storage comes back as
// plain pointers, and a minimal draw list traces to its known fingerprint.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "velmor_dynload.h"

namespace {

int failures = 0;

void expect(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "consumer_cxx: %s\n", what);
        ++failures;
    }
}

}  // namespace

int main() {
    expect(std::strcmp(VELMOR_DYNLOAD_VERSION_STRING, CONSUMER_PACKAGE_VERSION) == 0,
           "header version differs from the package version");

    float* samples = velmor_jit_global_f32_array_ptr(2001, 0, 16);
    expect(samples != nullptr, "f32 storage of 16 elements");
    if (samples != nullptr) {
        samples[3] = 2.5f;
        expect(velmor_jit_global_f32_array_load(2001, 0, 3) == 2.5f, "write through the pointer, load back");
    }

    // Version-2 draw list, flags 0, no items: the trace of the four bytes 2, 0, 0, 0.
    const int32_t header_id = 2101, values_id = 2102, bytes_id = 2103;
    int32_t* header = velmor_jit_global_i32_array_ptr(header_id, 0, 18464);
    expect(velmor_jit_global_f32_array_ptr(values_id, 0, 108676) != nullptr, "value array storage");
    std::vector<uint8_t> bytes(65536);
    velmor_jit_register_global_u8_array(bytes_id, 0, bytes.data(), static_cast<int32_t>(bytes.size()));
    if (header != nullptr) {
        header[0] = 0x47584631;
        header[1] = 2;
    }
    const int32_t trace = velmor_jit_render_v2_trace(header_id, 18464, values_id, 108676, bytes_id, 65536);
    expect(static_cast<uint32_t>(trace) == 0xEBEE7337u, "render trace of an empty version-2 list");

    if (failures != 0) return 1;
    velmor_jit_print_i32(VELMOR_DYNLOAD_VERSION_MAJOR);
    velmor_jit_upsert_string_literal(5, " consumer_cxx ok\n");
    velmor_jit_print_string(5);
    return 0;
}
