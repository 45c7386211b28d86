/*
 * Serves the console's history text, fetched anew on each read, under a per-session read rule.
 */
#include "plugins/console/cpp/history_node.hpp"

#include "infra/tree/path.hpp"
#include "plugins/console/cpp/text/history.hpp"

namespace console {

infra::Result<std::string> HistoryNode::read() { return history_->text(); }

infra::Access HistoryNode::access() const {
    infra::Access rule = Node::access();
    // An empty session leaves the inherited rule as it is.
    if (!session_.empty() && infra::current_session() != session_) rule.read = infra::Privilege::root;
    return rule;
}

}  // namespace console
