#pragma once
// One node, one picture: the standalone view kinds of /panels, the lookups of panel kinds
// by their short names, and the openers that put a view in a window of its own.

#include <QWidget>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "zaqgui/panels/face_info.hpp"

namespace infra {
class NodeRef;
class Owner;
}  // namespace infra

namespace zaqgui {

// A panel of the kind about the node, with an id the catalog chooses, its widget handed to
// the parent (null: none) instead of placed. Any thread.
infra::Result<QWidget*> createPanelWidget(const std::string& kind, const infra::path& node, QWidget* parent);
QWidget* tableViewWidget(const infra::path& node);
QWidget* trendViewWidget(const infra::path& node);

// GUI thread. Each window deletes itself on close, and with it the panel; null when the
// panel could not be built. The lines window is left to its caller to show.
QWidget* openTableView(const infra::path& node, std::string_view title);
QWidget* openLinesView(const infra::path& node, std::string_view title);
// The array view, and the task panel of a task record.
QWidget* openArrayView(const infra::path& node, std::string_view title);
QWidget* openTaskView(const infra::path& node, std::string_view title);
// The trend above a form of its control values, in a frame that closes when the panel goes
// (graph_views.hpp's, loading the graphs' library).
QWidget* openTrendView(const infra::path& node, std::string_view title);

// The makers of the view kinds; the graphs' are in graph_views.hpp.
infra::Result<std::shared_ptr<void>> makeTableFace(const infra::NodeRef& dir, const infra::path& at,
                                                   infra::Owner& owner, const std::vector<std::string>& options);
infra::Result<std::shared_ptr<void>> makeLinesFace(const infra::NodeRef& dir, const infra::path& at,
                                                   infra::Owner& owner, const std::vector<std::string>& options);
// Without "task.slot" in the node's metadata the handle stays without a widget.
infra::Result<std::shared_ptr<void>> makeTaskFace(const infra::NodeRef& dir, const infra::path& at, infra::Owner& owner,
                                                  const std::vector<std::string>& options);

}  // namespace zaqgui
