/*
 * velmor_ids: the ids guest code names its globals by, for hosts that bind
 * memory of their own to a global, a text buffer or a record.
 *
 * A global's id is the 32-bit FNV-1a hash of its name. A collection's length
 * fields and a record's members are i32 (or f32) scalar globals named by the
 * collection's or record's name followed by a suffix (".length", ".width",
 * ...); their ids continue the hash from the collection's or record's id over
 * the suffix's bytes, so they can be formed from the id alone. The
 * array-of-records form keys each member's array by the hash of the bare
 * member name ("width") as the field.
 *
 * Header only, C99 or C++; nothing here is exported by the library.
 */
#ifndef VELMOR_IDS_H
#define VELMOR_IDS_H

#include <stddef.h>
#include <stdint.h>

#define VELMOR_FNV1A32_OFFSET_BASIS 2166136261u
#define VELMOR_FNV1A32_PRIME 16777619u

/* Collection length fields: the suffixes, and the field numbers of
 * velmor_jit_collection_i32_load / _store. A text buffer is the array global
 * (id, VELMOR_TEXT_BUFFER_FIELD) of byte values with its .length field. */
#define VELMOR_SUFFIX_LENGTH ".length"
#define VELMOR_SUFFIX_MAX_LENGTH ".max_length"
#define VELMOR_SUFFIX_CHAR_LENGTH ".char_length"
#define VELMOR_FIELD_LENGTH 1
#define VELMOR_FIELD_MAX_LENGTH 2
#define VELMOR_FIELD_CHAR_LENGTH 3
#define VELMOR_TEXT_BUFFER_FIELD 0

/* Record members written by velmor_jit_sprite_load_from (.handle, .width,
 * .height, all i32) and velmor_jit_text_run_load_from (.font, .handle i32;
 * .width, .height f32): scalar records use the companion id of the record
 * for the suffix; arrays of records use (record id, member key). */
#define VELMOR_SUFFIX_HANDLE ".handle"
#define VELMOR_SUFFIX_WIDTH ".width"
#define VELMOR_SUFFIX_HEIGHT ".height"
#define VELMOR_SUFFIX_FONT ".font"
/* velmor_global_id("handle"), ("width"), ("height"), ("font"). */
#define VELMOR_MEMBER_KEY_HANDLE 0x2E7FCBD3       /* 780127187 */
#define VELMOR_MEMBER_KEY_WIDTH (-0x6A7891E1)     /* bits 0x95876E1F */
#define VELMOR_MEMBER_KEY_HEIGHT (-0x2A4244BE)    /* bits 0xD5BDBB42 */
#define VELMOR_MEMBER_KEY_FONT 0x274E1290         /* 659427984 */

#if defined(__cplusplus)
#  define VELMOR_IDS_CAST(type, value) static_cast<type>(value)
extern "C" {
#else
#  define VELMOR_IDS_CAST(type, value) ((type)(value))
#endif

/* The hash state after `len` more bytes. */
static inline uint32_t velmor_fnv1a32_continue(uint32_t state, const void* bytes, size_t len) {
    const unsigned char* p = VELMOR_IDS_CAST(const unsigned char*, bytes);
    size_t i;
    for (i = 0; i < len; ++i) {
        state = (state ^ p[i]) * VELMOR_FNV1A32_PRIME;
    }
    return state;
}

/* The int32_t with the bit pattern of `h`, without relying on how the
 * compiler converts out-of-range values. */
static inline int32_t velmor_id_from_hash(uint32_t h) {
    return h <= 0x7FFFFFFFu ? VELMOR_IDS_CAST(int32_t, h) : VELMOR_IDS_CAST(int32_t, h - 0x80000000u) - 0x7FFFFFFF - 1;
}

/* The id of the global named by `len` bytes (any bytes, NUL included). */
static inline int32_t velmor_global_id_n(const char* name, size_t len) {
    return velmor_id_from_hash(velmor_fnv1a32_continue(VELMOR_FNV1A32_OFFSET_BASIS, name, len));
}

/* The id of the global named by a NUL-terminated name. */
static inline int32_t velmor_global_id(const char* name) {
    size_t len = 0;
    while (name[len] != '\0') ++len;
    return velmor_global_id_n(name, len);
}

/* The id of the global named by `id`'s name followed by the NUL-terminated
 * `suffix`: a length field (VELMOR_SUFFIX_LENGTH, ...) or a record member
 * (VELMOR_SUFFIX_WIDTH, ...). */
static inline int32_t velmor_companion_id(int32_t id, const char* suffix) {
    size_t len = 0;
    while (suffix[len] != '\0') ++len;
    return velmor_id_from_hash(velmor_fnv1a32_continue(VELMOR_IDS_CAST(uint32_t, id), suffix, len));
}

#undef VELMOR_IDS_CAST

#if defined(__cplusplus)
}
#endif

#endif /* VELMOR_IDS_H */
