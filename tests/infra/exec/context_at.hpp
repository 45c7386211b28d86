#pragma once
// A context of a session at a privilege level, for tests of what the level may do.

#include <atomic>
#include <memory>
#include <string_view>

#include "infra/exec/exec_context.hpp"

namespace infra::testing {

struct context_at : ExecContext {
    explicit context_at(Privilege level, std::string_view address = "/tty/1") {
        privilege = std::make_shared<std::atomic<Privilege>>(level);
        session = address;
    }
};

}  // namespace infra::testing
