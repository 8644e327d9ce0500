#include <dlfcn.h>
#include <cstdio>

#include "host_os.h"

namespace uh {

void report_crashes() {}  // a fault ends the process with its signal

void* open_library(const char* path) {
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return h;
}

void* find_export(void* library, const char* name) { return dlsym(library, name); }

void close_library(void* library) { dlclose(library); }

bool still_mapped(const char* path) {
    void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);  // drops the reference NOLOAD took
    return h != nullptr;
}

}  // namespace uh
