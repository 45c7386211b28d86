#pragma once
// The /tty/system record of a tree: the context in which nodes run when no
// console session asked for them.

#include <atomic>
#include <memory>
#include <string>

#include "infra/exec/exec_context.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/root.hpp"

namespace infra {

class MemDir;
class StreamNode;

class SystemSession final : public TreeSession {
public:
    SystemSession();
    // Stops the context's watches, releases the members, then closes the owner.
    ~SystemSession();
    SystemSession(const SystemSession&) = delete;
    SystemSession& operator=(const SystemSession&) = delete;

    Owner owner;
    std::shared_ptr<MemDir> dir;
    std::shared_ptr<StreamNode> out;
    SessionCells cells;
    ExecContext context;
};

// The live tree's system session; null when no tree is live.
SystemSession* system_session() noexcept;

}  // namespace infra
