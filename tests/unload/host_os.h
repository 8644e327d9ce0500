// What the unload host needs of the operating system: open the library by
// path, find exports by name, unload it, and ask whether it is still mapped.
#pragma once

namespace uh {

void report_crashes();  // a fault ends the process at once with a failure

void* open_library(const char* path);  // null on failure (the reason is printed)
void* find_export(void* library, const char* name);
void close_library(void* library);
bool still_mapped(const char* path);  // without taking a reference

}  // namespace uh
