#include "plugins/console/cpp/history_node.hpp"

#include "plugins/console/cpp/text/history.hpp"

namespace console {

infra::Result<std::string> HistoryNode::read() { return history_->text(); }

}  // namespace console
