#pragma once

#include <cstdint>
#include <string>

namespace stress {

const char* runtime_path_variable();
bool runtime_search_not_started();
const void* runtime_result();  // the process's one search result
bool runtime_loaded(std::string* failure);
int32_t forwarded_channels();

}  // namespace stress
