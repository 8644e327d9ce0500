/*
 * Reports the ABI version of the header it is built with.
 */
#include "velmor_graphics.h"

extern "C" int32_t velmor_graphics_runtime_abi_version(void) { return VELMOR_GRAPHICS_RUNTIME_ABI_VERSION; }
