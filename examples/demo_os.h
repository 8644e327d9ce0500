// The few operating-system services the demo host needs.
#pragma once

#include <string>

namespace demo_os {

void* load_dynload(std::string& error);
void* symbol(void* lib, const char* name);
std::string library_name();
std::string default_font_path();
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);
void make_dir(const std::string& path);
std::string join(const std::string& a, const std::string& b);

}  // namespace demo_os
