#pragma once
// Makes a run interruptible through an address of its own choosing: while the
// scope lives, writing "1" to <path>/ctrl/interrupt raises the interrupt of
// the session the run belongs to, so a Stop button that knows only a device
// or transfer directory can stop whatever the session does there.

#include <memory>

#include "infra/tree/node_ref.hpp"
#include "infra/tree/path.hpp"

namespace infra {

class ExecContext;
class Node;

class InterruptScope {
public:
    // Publishes <path>/ctrl/interrupt; throws std::runtime_error with the reason.
    InterruptScope(ExecContext& context, const path& run);
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
    ~InterruptScope();

    // Takes the entry down (unless someone replaced it) and finishes the node;
    // a second call changes nothing.
    void release() noexcept;

private:
    NodeRef ctrl_;
    bool holds_ctrl_ = false;
    std::shared_ptr<Node> node_;
};

}  // namespace infra
