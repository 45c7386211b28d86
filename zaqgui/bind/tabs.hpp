#pragma once
// A tab widget seen from the namespace: ctrl/current names the shown page and switches
// pages by objectName, choices lists the pages and reads their tab texts. Callers may be
// on any thread; the work runs on the GUI thread.

#include <QPointer>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "infra/tree/node.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

class QTabWidget;

namespace zaqgui::bind {

// What every node of one bound tab widget shares; read and changed on the GUI thread only.
struct State {
    QPointer<QTabWidget> tabs;
    infra::path stage;
    std::uint64_t stageId = 0;
    bool alive = true;
};

// The page names in page order, while the widget and its stage still stand.
infra::Result<std::vector<std::string>> tabsTarget(const State& state);

struct TabNodes {
    std::shared_ptr<State> state;
    std::shared_ptr<infra::Node> current;  // for <stage>/ctrl/current
    std::shared_ptr<infra::Node> choices;  // for <stage>/choices
};
// The nodes of the tab widget bound at the stage, which must resolve now. GUI thread.
infra::Result<TabNodes> makeTabNodes(QTabWidget* tabs, const infra::path& stage);

}  // namespace zaqgui::bind
