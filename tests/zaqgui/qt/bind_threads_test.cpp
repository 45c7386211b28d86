// Bindings while other threads work the tree: a panel of bound widgets whose handle is let
// go on a worker, while a writer thread keeps changing every bound node, is deleted on the
// GUI thread with all its bindings and their shared watchers; nothing runs on a binding
// after it is gone. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QSpinBox>
#include <QVBoxLayout>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "tests/zaqgui/support/nodes.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/bind/sweep.hpp"
#include "zaqgui/bind/vocabulary.hpp"
#include "zaqgui/panels/node_panel.hpp"

namespace {

constexpr int bind_threads_fields = 50;

TEST(BindThreads, APanelLetGoOnAWorkerWhileAWriterRunsGoesOnTheGuiThread) {
    auto root = std::make_unique<infra::Root>();
    tavrin_test::make_console_level();
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/dev/params", nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/dev/state", nullptr, true));
    infra::Meta flag;
    flag.locks = {"f1"};
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/dev/state/busy", "0", nullptr));
    ASSERT_TRUE(infra::unchecked::set_meta("/mnt/mem/dev/state/busy", flag));
    auto field = [](int i) { return infra::path("/mnt/mem/dev/params") / ("f" + std::to_string(i)); };
    for (int i = 0; i < bind_threads_fields; ++i) ASSERT_TRUE(infra::unchecked::mkvalue(field(i), "0", nullptr));

    auto* panel = new QWidget;
    auto* column = new QVBoxLayout(panel);
    for (int i = 0; i < bind_threads_fields; ++i)
        column->addWidget(zaqgui::bind::setNode(new QSpinBox(panel), ("params/f" + std::to_string(i)).c_str()));
    column->addWidget(zaqgui::bind::setNode(new QLabel(panel), "params/f0"));
    ASSERT_EQ(zaqgui::bind::sweep_over(panel, "/mnt/mem/dev"), bind_threads_fields + 1);
    QPointer<QWidget> alive(panel);
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/p", nullptr, true));
    auto handle = std::make_unique<zaqgui::NodePanel>("/mnt/mem/p", nullptr);
    handle->setWidget(panel);

    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread writer([&] {
        for (int n = 1; !stop; ++n) {
            for (int i = 0; i < bind_threads_fields; ++i) (void)infra::unchecked::write(field(i), std::to_string(n));
            (void)infra::unchecked::write("/mnt/mem/dev/state/busy", n % 2 ? "1" : "0");
            ++rounds;
        }
    });
    ASSERT_SOON(rounds > 3, 5000);
    std::thread([h = std::move(handle)]() mutable { h.reset(); }).join();
    ASSERT_SOON(alive.isNull(), 5000);
    const int seen = rounds;
    ASSERT_SOON(rounds > seen + 3, 5000);  // writes go on into a tree nobody shows
    stop = true;
    writer.join();
}

}  // namespace
