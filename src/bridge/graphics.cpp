// The graphics and text exports' bodies (graphics.h). Each one except
// release_sprite first looks for evidence mode: then it records the call and
// answers a fixed result without touching the runtime. Otherwise it forwards;
// only load_sprite says on standard error why it answered 0.
#include "bridge/graphics.h"

#include <initializer_list>
#include <optional>
#include <tuple>
#include <string>
#include <string_view>

#include "bridge/evidence.h"
#include "bridge/forward.h"
#include "platform/platform.h"
#include "strings/text_handles.h"
#include "strings/utf8.h"

namespace vd {

namespace {

// The fixed result only when the whole record reached the file.
template <class R>
R recorded(R fixed, std::string_view event, std::initializer_list<std::string_view> fields) {
    return append_evidence_record(event, fields) == RecordOutcome::written ? fixed : R{};
}

// Evidence mode for an export whose one argument is a path. A handle that
// names nothing answers the default and records nothing.
int32_t record_path(std::string_view event, TextHandle path, int32_t fixed) {
    std::optional<std::string> bytes = resolve_text_handle(path);
    if (!bytes) return 0;
    return recorded(fixed, event, {render_hex(*bytes), render_dec(fixed)});
}

void print_error_line(std::string line) {
    line.push_back('\n');
    platform::write_stderr(line.data(), line.size());
}

void report_sprite_search_failure(std::string_view failure_text) {
    print_error_line("gfx_load_sprite failed: " + std::string(failure_text));
}

// Forwards with one text argument made a C string: the entry point gets
// `before...`, the string, then `after...`.
template <auto Entry, class... Before, class... After>
auto forward_with_text(TextHandle handle, std::tuple<Before...> before, After... after) {
    return forward_converted<Entry>([&](const auto& call) {
        CString text = text_handle_to_c_string(handle);
        if (!text.ok) return call.skip();
        return std::apply([&](auto... b) { return call(b..., text.c_str(), after...); }, before);
    });
}

}  // namespace

int32_t gfx_load_sprite(TextHandle path, int32_t width, int32_t height) {
    if (evidence_mode_on()) {
        std::optional<std::string> bytes = resolve_text_handle(path);
        if (!bytes) return 0;
        return recorded(101, "load_sprite", {render_hex(*bytes), render_dec(width), render_dec(height), "101"});
    }
    return forward_converted<&GraphicsRuntime::velmor_gfx_load_sprite>(
        [&](const auto& call) -> int32_t {
            CString text = text_handle_to_c_string(path);
            if (!text.ok) {
                print_error_line("gfx_load_sprite failed: unknown string handle " + std::to_string(path));
                return call.skip();
            }
            std::optional<int32_t> sprite = call.try_call(text.c_str(), width, height);
            if (!sprite) return 0;  // the hook has reported the failed search
            if (*sprite == 0) print_error_line("gfx_load_sprite failed for " + utf8_replace_invalid(text.text));
            return *sprite;
        },
        {.fallback = 0, .report = report_sprite_search_failure});
}

void gfx_release_sprite(int32_t sprite) { forward<&GraphicsRuntime::velmor_gfx_release_sprite>(sprite); }

int32_t gfx_dump_bmp(TextHandle path) {
    if (evidence_mode_on()) return record_path("dump_bmp", path, 11);
    return forward_with_text<&GraphicsRuntime::velmor_gfx_dump_bmp>(path, std::tuple<>{});
}

int32_t gfx_dump_png(TextHandle path) {
    if (evidence_mode_on()) return record_path("dump_png", path, 12);
    return forward_with_text<&GraphicsRuntime::velmor_gfx_dump_png>(path, std::tuple<>{});
}

int32_t gfx_poll_reload(int32_t sprite) {
    if (evidence_mode_on()) {
        // 101 is the sprite evidence mode's load_sprite hands out.
        const int32_t reloaded = sprite == 101 ? 1 : 0;
        return recorded(reloaded, "poll_reload", {render_dec(sprite), render_dec(reloaded)});
    }
    return forward<&GraphicsRuntime::velmor_gfx_poll_reload>(sprite);
}

int32_t load_font(TextHandle path, int32_t param) {
    if (evidence_mode_on()) {
        std::optional<std::string> bytes = resolve_text_handle(path);
        if (!bytes) return 0;
        return recorded(202, "load_font", {render_hex(*bytes), render_dec(param), "202"});
    }
    return forward_with_text<&GraphicsRuntime::velmor_load_font>(path, std::tuple<>{}, param);
}

float measure_text(int32_t font, TextHandle text) {
    if (evidence_mode_on()) {
        std::optional<std::string> bytes = resolve_text_handle(text);
        if (!bytes) return 0.0f;
        return recorded(18.75f, "measure_text", {render_dec(font), render_hex(*bytes), render_bits(18.75f)});
    }
    return forward_with_text<&GraphicsRuntime::velmor_measure_text>(text, std::tuple{font});
}

int32_t gfx_cache_text(int32_t font, TextHandle text) {
    if (evidence_mode_on()) {
        std::optional<std::string> bytes = resolve_text_handle(text);
        if (!bytes) return 0;
        return recorded(303, "cache_text", {render_dec(font), render_hex(*bytes), "303"});
    }
    return forward_with_text<&GraphicsRuntime::velmor_gfx_cache_text>(text, std::tuple{font});
}

float gfx_measure_text_cached(int32_t handle) {
    if (evidence_mode_on()) return recorded(44.5f, "measure_text_cached", {render_dec(handle), render_bits(44.5f)});
    return forward<&GraphicsRuntime::velmor_gfx_measure_text_cached>(handle);
}

float gfx_measure_text_cached_height(int32_t handle) {
    if (evidence_mode_on()) {
        return recorded(12.25f, "measure_text_cached_height", {render_dec(handle), render_bits(12.25f)});
    }
    return forward<&GraphicsRuntime::velmor_gfx_measure_text_cached_height>(handle);
}

}  // namespace vd
