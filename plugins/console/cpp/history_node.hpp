#pragma once
// The console's history as a read-only value node (`hist` in the session's directory).

#include <string>

#include "infra/tree/node.hpp"

namespace console {

class History;

class HistoryNode : public infra::Node {
public:
    // Keeps a plain pointer: the REPL withdraws the node before its history goes away.
    // With a session address, only that session and root may read it.
    explicit HistoryNode(History* history, std::string session = {})
        : history_(history), session_(std::move(session)) {}

    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    // The entries joined by "\n", oldest first.
    infra::Result<std::string> read() override;
    // Reading needs root unless the reader acts for the node's own session.
    infra::Access access() const override;

private:
    History* history_;
    std::string session_;
};

}  // namespace console
