// Baselines every storage figure is measured against: the raw pointer load
// (the limit) and a naive registry (std::mutex + std::unordered_map).
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace vb {

struct NaiveRegistry {
    std::mutex mutex;
    std::unordered_map<int32_t, int32_t> values;

    int32_t load(int32_t id) {
        std::lock_guard<std::mutex> g(mutex);
        auto it = values.find(id);
        return it != values.end() ? it->second : 0;
    }
    void store(int32_t id, int32_t v) {
        std::lock_guard<std::mutex> g(mutex);
        values[id] = v;
    }
};

inline NaiveRegistry& naive_registry() {
    static NaiveRegistry* r = new NaiveRegistry();
    return *r;
}

}  // namespace vb
