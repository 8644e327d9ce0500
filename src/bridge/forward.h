// The one shape every forwarding export has: convert the arguments, reach
// the runtime, skip an absent optional entry point, call it and hand its
// result back unchanged. Exports only describe what differs.
//
// An entry point is named by its field: &GraphicsRuntime::velmor_audio_init.
// Required fields are called without a presence test, optional ones after
// one; the runtime check itself is graphics_runtime()'s fast path. Nothing
// here locks or allocates.
//
//   RuntimeCall<Entry> call{fallback, report}
//       call(args...)          steps 2-5: the entry point's result, or
//                              `fallback` when the search failed or the
//                              optional entry point is absent
//       call.try_call(args...) the same, but nullopt (false for void) where
//                              call() would answer the fallback, for exports
//                              that look at the answer
//       call.skip()            the fallback, for a failed conversion
//       call.present()         steps 2-4 alone: whether call() would reach
//                              the entry point, for exports that must know
//                              before they do further work
//       report                 null, or told the search's failure text each
//                              time the call finds the runtime missing
//
//   forward<Entry>(args...)    no conversion step, default result (0 / void)
//   forward_converted<Entry>(prepare, call)
//                              step 1 first: prepare(call) converts the
//                              arguments and answers call.skip() on failure
//                              (the runtime is then neither searched nor
//                              waited for) or call(converted...). What it
//                              converted lives until the entry point returns.
//
// Example, an export with a text argument and the default result:
//
//   int32_t velmor_jit_audio_load_wav(int32_t path_text) noexcept {
//       return vd::guarded([&] {
//           return vd::forward_converted<&vd::GraphicsRuntime::velmor_audio_load_wav>(
//               [&](const auto& call) {
//                   const CString path = text_handle_to_c_string(path_text);
//                   if (!path.ok) return call.skip();
//                   return call(path.c_str());
//               });
//       });
//   }
//
// and one without arguments: return vd::guarded([] {
//     return vd::forward<&vd::GraphicsRuntime::velmor_audio_get_channels>(); });
// A graphics export that reports the search's failure passes its hook:
//   forward_converted<Entry>(prepare, {.fallback = 0, .report = print_failure}).
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "bridge/dispatch.h"

namespace vd {

using FailureReport = void (*)(std::string_view failure_text);

namespace detail {

template <class Field>
struct EntryKind;

template <class R, class... A>
struct EntryKind<R (*)(A...) noexcept> {
    using Fn = R (*)(A...) noexcept;
    using Result = R;
    static constexpr bool optional = false;
    static Fn address(Fn fn) { return fn; }
};

template <class R, class... A>
struct EntryKind<Optional<R (*)(A...) noexcept>> {
    using Fn = R (*)(A...) noexcept;
    using Result = R;
    static constexpr bool optional = true;
    static Fn address(Optional<Fn> entry) { return entry.fn; }
};

template <auto Entry>
using EntryOf = EntryKind<std::remove_cvref_t<decltype(std::declval<const GraphicsRuntime&>().*Entry)>>;

// A void export has no fallback value.
template <class R>
using FallbackOf = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

}  // namespace detail

template <auto Entry>
struct RuntimeCall {
    using Kind = detail::EntryOf<Entry>;
    using Result = typename Kind::Result;

    detail::FallbackOf<Result> fallback{};
    FailureReport report = nullptr;

    Result skip() const {
        if constexpr (!std::is_void_v<Result>) return fallback;
    }

    bool present() const {
        const RuntimeLoadResult& rt = graphics_runtime();
        if (!rt.loaded) [[unlikely]] {
            if (report != nullptr) report(rt.failure);
            return false;
        }
        if constexpr (Kind::optional) {
            return Kind::address(rt.runtime.*Entry) != nullptr;
        } else {
            return true;
        }
    }

    template <class... P>
    auto try_call(P&&... args) const {
        const RuntimeLoadResult& rt = graphics_runtime();
        using Answer = std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>>;
        if (!rt.loaded) [[unlikely]] {
            if (report != nullptr) report(rt.failure);
            return Answer{};
        }
        const auto fn = Kind::address(rt.runtime.*Entry);
        if constexpr (Kind::optional) {
            if (fn == nullptr) return Answer{};
        }
        if constexpr (std::is_void_v<Result>) {
            fn(std::forward<P>(args)...);
            return true;
        } else {
            return Answer{fn(std::forward<P>(args)...)};
        }
    }

    template <class... P>
    Result operator()(P&&... args) const {
        const RuntimeLoadResult& rt = graphics_runtime();
        if (!rt.loaded) [[unlikely]] {
            if (report != nullptr) report(rt.failure);
            return skip();
        }
        const auto fn = Kind::address(rt.runtime.*Entry);
        if constexpr (Kind::optional) {
            if (fn == nullptr) return skip();
        }
        return fn(std::forward<P>(args)...);
    }
};

template <auto Entry, class... P>
typename RuntimeCall<Entry>::Result forward(P&&... args) {
    return RuntimeCall<Entry>{}(std::forward<P>(args)...);
}

template <auto Entry, class Prepare>
typename RuntimeCall<Entry>::Result forward_converted(Prepare&& prepare, const RuntimeCall<Entry>& call = {}) {
    return std::forward<Prepare>(prepare)(call);
}

}  // namespace vd
