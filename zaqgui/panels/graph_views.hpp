#pragma once
// The views drawn with QCustomPlot: the trend (a stream's or a value's readings over time) and
// the array plot. They live in the graphs' library, which the window loads the first time one
// is wanted (views.hpp opens them by kind).

#include <QWidget>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace infra {
class NodeRef;
class Owner;
}  // namespace infra

namespace zaqgui {

infra::Result<std::shared_ptr<void>> makeTrendFace(const infra::NodeRef& dir, const infra::path& at,
                                                   infra::Owner& owner, const std::vector<std::string>& options);
infra::Result<std::shared_ptr<void>> makeArrayFace(const infra::NodeRef& dir, const infra::path& at,
                                                   infra::Owner& owner, const std::vector<std::string>& options);

// The trend above a form of its control values, in a frame that closes when the panel goes;
// null when the trend could not be built. GUI thread.
QWidget* openTrendFrame(const infra::path& node, std::string_view title);

// Registers the icons under ":/zaqgui/icons/" once.
void ensureIcons();

}  // namespace zaqgui
