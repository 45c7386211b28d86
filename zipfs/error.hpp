#pragma once
// Failures of the zip workspace: raised inside its own code with zipfs::fail, turned
// back into the one result type at every node operation and command.

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "infra/tree/result.hpp"

namespace zipfs {

// Throws std::runtime_error with "zip: " before the text.
[[noreturn]] void fail(std::string_view text);

// Runs the work and hands back its result, or the text of what it threw.
template <typename Work>
auto guarded(Work&& work) -> decltype(work()) {
    try {
        return std::forward<Work>(work)();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace zipfs
