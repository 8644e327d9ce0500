// The runtime decodes files, not buffers: each input is written to a file in
// a directory of this process's own, in RAM where /dev/shm exists, and the
// file is removed once the runtime has read it.
#pragma once

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"

namespace vf {

// Made again by each file, so nothing is left behind between inputs.
inline const std::string& asset_dir() {
    static const std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp && *tmp ? tmp : "/tmp";
        return base + "/velmor-fuzz-" + std::to_string(getpid());
    }();
    return dir;
}

// A file holding one input; gone when this goes out of scope.
class AssetFile {
public:
    AssetFile(const std::string& name, const uint8_t* data, size_t size) : path_(asset_dir() + "/" + name) {
        check(mkdir(asset_dir().c_str(), 0700) == 0 || errno == EEXIST, "cannot create the asset directory");
        FILE* f = std::fopen(path_.c_str(), "wb");
        check(f != nullptr, "cannot open the asset file");
        check(size == 0 || std::fwrite(data, 1, size, f) == size, "cannot write the asset file");
        check(std::fclose(f) == 0, "cannot close the asset file");
    }
    ~AssetFile() {
        unlink(path_.c_str());
        rmdir(asset_dir().c_str());  // fails while another file is still there
    }
    AssetFile(const AssetFile&) = delete;
    AssetFile& operator=(const AssetFile&) = delete;

    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

// A value derived from every byte, for choices the input should not spend
// bytes on (so real files stay valid seeds as they are).
inline uint32_t digest(const uint8_t* data, size_t size) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return h ^ static_cast<uint32_t>(size);
}

}  // namespace vf
