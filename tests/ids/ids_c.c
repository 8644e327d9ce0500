/* The id helpers as a C host sees them. */
#include "ids_c.h"

#include "velmor_ids.h"

int32_t ids_c_global_id(const char* name) { return velmor_global_id(name); }

int32_t ids_c_global_id_n(const char* name, size_t len) { return velmor_global_id_n(name, len); }

int32_t ids_c_companion_id(int32_t id, const char* suffix) { return velmor_companion_id(id, suffix); }

int32_t ids_c_member_key(int index) {
    /* Callers select by position, so index 2 must stay the height key; C also needs constant
       expressions in this static initializer. */
    static const int32_t keys[4] = {VELMOR_MEMBER_KEY_HANDLE, VELMOR_MEMBER_KEY_WIDTH, VELMOR_MEMBER_KEY_HEIGHT,
                                    VELMOR_MEMBER_KEY_FONT};
    /* The index is used unchecked, so staying in range is the caller's job. */
    return keys[index];
}
