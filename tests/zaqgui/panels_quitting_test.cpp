/*
 * Checks that worker threads blocked on the GUI thread are let go when the QApplication is
 * destroyed. Two workers ask for a panel and for a screenshot while the main thread runs no event
 * loop, so neither request can be served. The main thread then destroys the label and the
 * application and expects both calls to return an error within ten seconds, with no panel left in
 * the tree.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "infra/plugins/kinds.hpp"
#include "infra/tree/node_ref.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/panels/panel_create.hpp"
#include "zaqgui/panels/screenshot.hpp"

namespace {

using namespace std::chrono_literals;

// QApplication keeps a reference to argc and uses argv for as long as it lives, so both have
// static storage here.
int quitting_argc = 1;
char quitting_name[] = "zaqgui_panels_quitting_test";
char* quitting_argv[] = {quitting_name, nullptr};

infra::Result<std::shared_ptr<void>> quitting_label(const infra::NodeRef&, const infra::path& at, infra::Owner& owner,
                                                    const std::vector<std::string>&) {
    auto panel = std::make_shared<zaqgui::NodePanelOf<QLabel>>(at, &owner);
    panel->setWidget(new QLabel("x"));
    return panel;
}

// Callers waiting for the GUI thread when the application goes are released with a message.
TEST(PanelsQuitting, APanelOrAShotAskedForAsTheApplicationGoesIsReleased) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    auto root = std::make_unique<infra::Root>();
    infra::register_kind({"/panels", "test/quitting", nullptr, &quitting_label});
    auto app = std::make_unique<QApplication>(quitting_argc, quitting_argv);
    auto label = std::make_unique<QLabel>("shot");
    auto shot = zaqgui::makeScreenshot(label.get());

    // Counted before the blocking calls, so it shows that the threads run, not that their requests
    // are queued; the pause further down gives them time for that.
    std::atomic<int> started{0};
    auto panel = std::async(std::launch::async, [&] {
        ++started;
        return zaqgui::createPanel("test/quitting", "", "/", zaqgui::How::window, {});
    });
    auto picture = std::async(std::launch::async, [&] {
        ++started;
        return shot->read();
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (started < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(started.load(), 2) << "the workers did not start within 10 s";
    // The GUI thread serves nothing meanwhile, so the calls stay queued until the application goes.
    std::this_thread::sleep_for(100ms);
    // Widgets have to go before the QApplication. The shot still exists, although the label it was
    // made from is now gone.
    label.reset();
    app.reset();

    ASSERT_EQ(panel.wait_for(10s), std::future_status::ready) << "the panel's caller was left waiting";
    ASSERT_EQ(picture.wait_for(10s), std::future_status::ready) << "the shot's reader was left waiting";
    auto opened = panel.get();
    ASSERT_FALSE(opened);
    // Both texts are accepted, because which one comes depends on how far the call had got when
    // the application went.
    EXPECT_TRUE(opened.error() == "the GUI is closing; reopen the application" ||
                opened.error() == "there is no window to open — this build has no Qt application running")
        << opened.error();
    auto read = picture.get();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "the GUI is shutting down; no screenshot was captured");
    EXPECT_TRUE(infra::unchecked::list_names("/panels/live").empty());
}

}  // namespace
