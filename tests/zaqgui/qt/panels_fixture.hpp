/*
 * Supplies panel tests with makers for two kinds, a test class that owns the tree, and a helper
 * for calls from another thread. SetUp registers the makers and creates the device node;
 * createPanel then reaches a maker through its registered kind name, and probeOf leads from the
 * resulting address back to the widget. Tests that open tabs must call hostTabs() first, which
 * installs a handler that TearDown removes again. Windows and tabs are deleted in TearDown, while
 * the tree is still there.
 */
#pragma once
// A real tree with two panel kinds in /panels: "test/probe" makes a panel whose widget is
// a label naming what it is about, with a button inside; "test/hollow" makes a panel that
// never gets a widget. Waits are bounded and fail with a message.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infra/plugins/instances.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node_ref.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/front.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/panels/panel_create.hpp"

namespace panels_test {

// There is no Q_OBJECT here, so the type is recognised with dynamic_cast and not with
// qobject_cast.
class ProbeWidget : public QWidget {
public:
    explicit ProbeWidget(const QString& about) {
        auto* layout = new QVBoxLayout(this);
        label = new QLabel(about);
        button = new QPushButton("Press");
        button->setObjectName("probe-button");
        layout->addWidget(label);
        layout->addWidget(button);
        // The lambda uses this without a context object. The button is a child of this widget, so
        // the connection ends when the widget's children are destroyed.
        QObject::connect(button, &QPushButton::clicked, [this] { ++presses; });
        resize(240, 120);
    }
    QLabel* label;
    QPushButton* button;
    int presses = 0;
};

// The panel is made before its widget because the label text comes from panel->about(). For a
// panel opened on /mnt/mem/dev/a the label reads exactly that.
inline infra::Result<std::shared_ptr<void>> make_probe(const infra::NodeRef&, const infra::path& at,
                                                       infra::Owner& owner, const std::vector<std::string>&) {
    auto panel = std::make_shared<zaqgui::NodePanelOf<ProbeWidget>>(at, &owner);
    panel->setWidget(new ProbeWidget(QString::fromStdString(panel->about().str())));
    return panel;
}

// Reports success, so a caller can see the problem only by finding no widget on the panel.
inline infra::Result<std::shared_ptr<void>> make_hollow(const infra::NodeRef&, const infra::path& at,
                                                        infra::Owner& owner, const std::vector<std::string>&) {
    return std::make_shared<zaqgui::NodePanel>(at, &owner);
}

// Runs the call on a worker and keeps the GUI thread serving it until it returns.
template <class F>
auto from_worker(F call) -> decltype(call()) {
    // The async policy forces a separate thread. With the default policy the call might be
    // deferred, and wait_for would then never report ready.
    auto result = std::async(std::launch::async, std::move(call));
    // A zero wait only polls. After a timeout the failure is recorded, but get() below still
    // blocks until the call returns.
    EXPECT_SOON(result.wait_for(std::chrono::seconds(0)) == std::future_status::ready, 10000)
        << "the worker's call did not return within 10 s";
    return result.get();
}

class PanelTree : public ::testing::Test {
protected:
    void SetUp() override {
        infra::register_kind({"/panels", "test/probe", nullptr, &make_probe});
        infra::register_kind({"/panels", "test/hollow", nullptr, &make_hollow});
        ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/dev/a", nullptr, true));
        ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/dev/a/info", "name: Pump\nserial: 17\n", nullptr));
    }
    void TearDown() override {
        // Token 0 means that no host was set. The handler holds a pointer to this fixture, so it
        // must be removed before the fixture goes.
        if (tab_token) zaqgui::detail::panelTab().clear(tab_token);
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->property("zaqgui.panelFrame").toBool()) delete window;
        // A tab the test has already deleted is a null QPointer here, and deleting null does
        // nothing.
        for (QWidget* tab : tabs) delete tab;
        tabs.clear();
    }
    void hostTabs() {
        tab_token = zaqgui::detail::panelTab().set([this](QWidget* widget, const infra::path&) {
            tabs.push_back(widget);
            tab_holder.show();
            // setParent() hides a widget, so show() has to come after it.
            widget->setParent(&tab_holder);
            widget->show();
        });
    }
    // Gives bare instance names, to be joined to /panels/live by the caller.
    static std::vector<std::string> live() { return infra::unchecked::list_names("/panels/live"); }
    // Null when no panel is registered at the address, when it has no widget, or when the widget
    // is of another type.
    static ProbeWidget* probeOf(const infra::path& panel) {
        zaqgui::NodePanel* found = zaqgui::findPanel(panel);
        return found ? dynamic_cast<ProbeWidget*>(found->widget()) : nullptr;
    }

    // Declared first, so it is destroyed last, after the tab holder and whatever is still inside
    // it.
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    std::uint64_t tab_token = 0;
    QWidget tab_holder;
    std::vector<QPointer<QWidget>> tabs;
};

}  // namespace panels_test
