/* velmor_ids.h's helpers compiled as C (ids_c.c), for the C++ test. */
#ifndef IDS_C_H
#define IDS_C_H

#include <stddef.h>
#include <stdint.h>

#if defined(__cplusplus)
extern "C" {
#endif

int32_t ids_c_global_id(const char* name);
int32_t ids_c_global_id_n(const char* name, size_t len);
int32_t ids_c_companion_id(int32_t id, const char* suffix);
/* VELMOR_MEMBER_KEY_ of handle, width, height, font (index 0 to 3). */
int32_t ids_c_member_key(int index);

#if defined(__cplusplus)
}
#endif

#endif
