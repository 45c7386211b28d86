#pragma once
// Marking a session busy while a line, a verb, a script or a task runs in it.

#include <memory>

#include "infra/tree/node_ref.hpp"

namespace infra {

class ExecContext;
class Node;

// The node a session publishes as its `busy`: "1" while any guard counts on it, else "0".
// Watchers hear only the change between idle and busy.
std::shared_ptr<Node> make_busy_node();

// One busy count on the context's session for the guard's life; does nothing for a
// context without a session or a session without a busy node.
class BusyGuard {
public:
    explicit BusyGuard(const ExecContext& context);
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;
    ~BusyGuard();

    // Gives the count back; a second call changes nothing.
    void release() noexcept;
    bool holding() const noexcept { return holding_; }

private:
    NodeRef node_;
    bool holding_ = false;
};

}  // namespace infra
