/* A C host: binds a global to its own memory, hands over a string literal,
 * reads a collection length, reaches the graphics runtime and prints through
 * the library. */
#include <stdio.h>
#include <string.h>

#include "velmor_dynload.h"

static int failures = 0;

static void expect(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "consumer_c: %s\n", what);
        failures++;
    }
}

int main(void) {
    int32_t score = 41;
    velmor_jit_register_global_i32_ptr(1001, &score);
    velmor_jit_global_i32_store(1001, velmor_jit_global_i32_load(1001) + 1);
    expect(score == 42, "store through the host's cell");

    expect(velmor_jit_global_i32_load(1002) == 0, "an unknown id loads 0");

    int32_t cells[4] = {0, 0, 0, 0};
    velmor_jit_register_global_i32_array(1003, 0, cells, 4);
    velmor_jit_global_i32_array_store(1003, 0, 2, 7);
    velmor_jit_global_i32_array_store(1003, 0, 9, 8); /* past the end: dropped */
    expect(cells[2] == 7, "array element store");
    expect(velmor_jit_global_i32_array_load(1003, 0, 9) == 0, "out-of-range load answers 0");

    velmor_jit_upsert_string_literal(77, "consumer_c ok\n");
    expect(velmor_jit_collection_i32_load(77, 1) == (int32_t)strlen("consumer_c ok\n"), "literal .length");

    expect(velmor_get_time_ms() != 0 || velmor_get_time_us() != 0, "the clock answers");

#if defined(CONSUMER_WITH_RUNTIME)
    /* The installed graphics runtime, found by the library's search, writes
     * its canvas into the working directory. */
    velmor_jit_upsert_string_literal(78, "consumer_canvas.bmp");
    expect(velmor_jit_gfx_dump_bmp(78) == 1, "the graphics runtime dumps its canvas");
#endif

    if (failures != 0) return 1;
    velmor_jit_print_string(77);
    return 0;
}
