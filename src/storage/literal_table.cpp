#include "storage/literal_table.h"

namespace vd {

LiteralTable& jit_string_literal_table() { return process_wide<LiteralTable>(); }

std::optional<std::string> copy_literal(int32_t id) {
    return with_literal(id, [](const std::string* text) -> std::optional<std::string> {
        if (text == nullptr) return std::nullopt;
        return *text;
    });
}

}  // namespace vd
