/*
 * Exercises the front-end hooks twice: first with nothing installed, then with a prompt handler,
 * two main windows in turn and a host window. The hooks keep their state outside any object, so
 * what one test leaves installed would still be there for the next.
 */
#include "zaqgui/front.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <memory>

namespace {

int argc = 1;
char name[] = "zaqgui_front_test";
char* argv[] = {name, nullptr};

TEST(FrontHooks, EmptyWithoutInstalledModules) {
    EXPECT_FALSE(zaqgui::hasPromptWantedHandler());
    const zaqgui::PromptOffer offer = zaqgui::wantPrompt({"tavrin-console", "1.1.7", ""});
    EXPECT_EQ(offer.console, nullptr);
    EXPECT_FALSE(offer.run);
    EXPECT_FALSE(zaqgui::hasWindowMaker());
    EXPECT_EQ(zaqgui::makeWindow(nullptr, "n", "t"), nullptr);
}

TEST(FrontHooks, HandlersSeeTheRequestAndWindowsAreWeak) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    zaqgui::PromptWanted seen;
    zaqgui::setPromptWantedHandler([&](const zaqgui::PromptWanted& wanted) {
        seen = wanted;
        return zaqgui::PromptOffer{nullptr, [](int, char**) { return 3; }};
    });
    auto offer = zaqgui::wantPrompt({"tavrin-console", "1.1.7", "/home/me/.config/tavrin-console/history"});
    EXPECT_EQ(seen.history_path, "/home/me/.config/tavrin-console/history");
    EXPECT_EQ(offer.run(0, nullptr), 3);
    // The handler captures the local `seen` by reference, so it has to be out before this test
    // returns.
    zaqgui::setPromptWantedHandler({});

    auto first = std::make_unique<QWidget>();
    auto second = std::make_unique<QWidget>();
    const auto old_token = zaqgui::setMainWindow(first.get());
    const auto new_token = zaqgui::setMainWindow(second.get());
    // old_token went stale when the second window was installed, so clearing with it must leave
    // that window in place.
    zaqgui::clearMainWindow(old_token);
    EXPECT_EQ(zaqgui::mainWindow(), second.get());
    zaqgui::clearMainWindow(new_token);
    EXPECT_EQ(zaqgui::mainWindow(), nullptr);

    zaqgui::setHostWindow(first.get());
    EXPECT_EQ(zaqgui::hostWindow(), first.get());
    first.reset();
    EXPECT_EQ(zaqgui::hostWindow(), nullptr);
}

}  // namespace
