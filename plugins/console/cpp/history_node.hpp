#pragma once
// The console's history as a read-only value node (`hist` in the session's directory).

#include "infra/node.hpp"

namespace console {

class History;

class HistoryNode : public infra::Node {
public:
    // Keeps a plain pointer: the REPL withdraws the node before its history goes away.
    explicit HistoryNode(History* history) : history_(history) {}

    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    // The entries joined by "\n", oldest first.
    infra::Result<std::string> read() override;

private:
    History* history_;
};

}  // namespace console
