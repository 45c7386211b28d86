#pragma once
// The one result type of fallible operations: a value, or a message in the system's own
// voice. INFRA_TRY passes a failure up; infra::fail makes one.

#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace infra {

template <typename T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
inline std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }
inline std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

template <typename... Args>
requires(sizeof...(Args) > 0) std::unexpected<std::string> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(fmt::format(format, std::forward<Args>(args)...));
}

// For what the program cannot go on without, such as its own publication: a failure there
// is the program's fault, thrown (as std::runtime_error) instead of passed up. Gives the
// value: taken from a temporary, borrowed from a named result.
template <typename T>
T must(Result<T>&& result) {
    if (!result) throw std::runtime_error(std::move(result).error());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}
template <typename T>
decltype(auto) must(const Result<T>& result) {
    if (!result) throw std::runtime_error(result.error());
    if constexpr (!std::is_void_v<T>) return (*result);
}
// The same, with what failed named before the message: "<subject>: <message>".
template <typename T>
T must(Result<T>&& result, std::string_view subject) {
    if (!result) throw std::runtime_error(fmt::format("{}: {}", subject, result.error()));
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace infra

// Evaluates to the value of a Result (nothing for Result<void>); on failure the enclosing
// function returns the error. Works in any function whose return type takes a
// std::unexpected<std::string>.
#define INFRA_TRY(...)                                                                        \
    ({                                                                                        \
        auto&& infra_try_result_ = (__VA_ARGS__);                                             \
        if (!infra_try_result_) return std::unexpected(std::move(infra_try_result_).error()); \
        std::move(infra_try_result_).value();                                                 \
    })
