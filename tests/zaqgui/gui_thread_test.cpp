/*
 * Checks how calls reach the GUI thread and how the handler slots built on that behave. Each test
 * that needs an application makes its own on the stack, since Qt allows one at a time, and its end
 * is part of what is checked: waiting workers are let go and installed handlers are dropped. Slots
 * hand out tokens, and a handler is taken out by its token alone, so a late clear cannot remove a
 * newer one. The first test relies on no application existing yet.
 */
#include "zaqgui/gui_thread.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "infra/tree/result.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/callbacks.hpp"

namespace {

int app_argc = 1;
char app_name[] = "zaqgui_gui_thread_test";
char* app_argv[] = {app_name, nullptr};

TEST(GuiThread, RefusesEverythingBeforeTheApplicationExists) {
    bool ran = false;
    EXPECT_FALSE(zaqgui::runInGui([&] { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(zaqgui::inGuiThread());
    // Installing a handler needs the application as well: the answer is token 0 and the slot stays
    // empty.
    EXPECT_EQ(zaqgui::detail::promptInput().set([](bool) {}), 0u);
    EXPECT_FALSE(zaqgui::detail::promptInput().present());
}

// On the GUI thread the callable has run by the time runInGui returns. From a worker it is queued
// and the worker waits for it, which is why ran_on can be checked and why an exception thrown in
// the callable surfaces in the worker with its type and text kept.
TEST(GuiThread, RunsInlineOnTheGuiThreadAndQueuedFromWorkers) {
    QCoreApplication app(app_argc, app_argv);
    EXPECT_TRUE(zaqgui::inGuiThread());
    const auto gui = std::this_thread::get_id();

    bool inline_ran = false;
    EXPECT_TRUE(zaqgui::runInGui([&] { inline_ran = true; }));
    EXPECT_TRUE(inline_ran);

    std::atomic<bool> finished{false};
    std::thread::id ran_on;
    bool worker_result = false;
    bool worker_in_gui = true;
    std::string rethrown;
    std::thread worker([&] {
        worker_in_gui = zaqgui::inGuiThread();
        worker_result = zaqgui::runInGui([&] { ran_on = std::this_thread::get_id(); });
        try {
            zaqgui::runInGui([] { throw std::out_of_range("index 7"); });
        } catch (const std::out_of_range& failure) {
            rethrown = failure.what();
        }
        // Set last, after both calls have come back. The plain variables the worker writes are
        // read only after join().
        finished = true;
    });
    // The wait has to come before join(): the queued calls run on this very thread, so joining
    // first would leave it and the worker waiting for each other.
    ASSERT_SOON(finished.load(), 10000) << "the queued calls were not delivered";
    worker.join();
    EXPECT_FALSE(worker_in_gui);
    EXPECT_TRUE(worker_result);
    EXPECT_EQ(ran_on, gui);
    EXPECT_EQ(rethrown, "index 7");
}

TEST(GuiThread, TheApplicationGoingAwayReleasesWaitingWorkers) {
    std::atomic<bool> ran{false};
    // Starts at -1 so that a refused call, stored as 0, can be told from a worker that never got
    // its answer.
    std::atomic<int> result{-1};
    std::thread worker;
    {
        QCoreApplication app(app_argc, app_argv);
        worker = std::thread([&] { result = zaqgui::runInGui([&] { ran = true; }) ? 1 : 0; });
        // No event is processed: the queued call can only be dropped when the application goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Joining here returns only if the end of the application released the worker; a call still
    // waiting would hang the test.
    worker.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(ran.load());
    EXPECT_FALSE(zaqgui::runInGui([] {}));
}

TEST(GuiCallbackSlots, TokensOwnersAndNestedCalls) {
    using zaqgui::detail::exclusiveMode;
    {
        // The inner scope ends this application with a handler still installed, so that the check
        // after it runs against a new application.
        QCoreApplication app(app_argc, app_argv);
        EXPECT_FALSE(exclusiveMode().present());
        EXPECT_FALSE(exclusiveMode().invoke(true));
        exclusiveMode().clear(0);

        int first = 0, second = 0;
        const auto t1 = exclusiveMode().set([&](bool) { ++first; });
        const auto t2 = exclusiveMode().set([&](bool) { ++second; });
        // Tokens count up by one with each installation. Clearing with t1 is then without effect,
        // because t2 holds the slot: the invoke reaches only the second handler, leaving first at
        // 0 and second at 1.
        EXPECT_EQ(t2, t1 + 1);
        exclusiveMode().clear(t1);
        EXPECT_TRUE(exclusiveMode().invoke(true));
        EXPECT_EQ(first, 0);
        EXPECT_EQ(second, 1);
        exclusiveMode().clear(t2);
        EXPECT_FALSE(exclusiveMode().present());

        EXPECT_EQ(exclusiveMode().set({}), t2 + 1);  // an empty handler still advances
        EXPECT_FALSE(exclusiveMode().present());

        // A handler that clears its own slot finishes its call.
        std::uint64_t self = 0;
        bool finished = false;
        // The handler captures `self` by reference because its token is known only once set() has
        // returned. Clearing destroys the slot's hold on the handler in the middle of its call,
        // yet the line after the clear must still run.
        self = exclusiveMode().set([&](bool) {
            exclusiveMode().clear(self);
            finished = true;
        });
        EXPECT_TRUE(exclusiveMode().invoke(false));
        EXPECT_TRUE(finished);
        EXPECT_FALSE(exclusiveMode().invoke(false));

        exclusiveMode().set([](bool) {});  // never cleared
    }
    QCoreApplication again(app_argc, app_argv);
    EXPECT_FALSE(exclusiveMode().present());  // its application is gone
}

TEST(GuiCallbackSlots, AHeldTokenTakesOutItsOwnInstallationAndNoLaterOne) {
    using zaqgui::detail::exclusiveMode;
    QCoreApplication app(app_argc, app_argv);
    int first = 0, second = 0;
    {
        zaqgui::SlotToken held = zaqgui::holdExclusiveHandler([&](bool) { ++first; });
        EXPECT_TRUE(held.held());
        EXPECT_TRUE(zaqgui::applyExclusiveHandler(true));
    }
    // One call so far. The count goes to 2 through keeper's handler and then stays there, which
    // shows that the last call reached only the later handler.
    EXPECT_EQ(first, 1);
    EXPECT_FALSE(exclusiveMode().present()) << "a token going out of scope takes its handler out";

    // Moved along, the token clears once, where its last holder goes.
    zaqgui::SlotToken moved = zaqgui::holdExclusiveHandler([&](bool) { ++first; });
    zaqgui::SlotToken keeper = std::move(moved);
    EXPECT_FALSE(moved.held());
    moved.reset();
    EXPECT_TRUE(zaqgui::applyExclusiveHandler(true)) << "a moved-from token holds nothing";
    EXPECT_EQ(first, 2);

    // A later installation replaced it: the older token leaves the newer handler alone.
    const zaqgui::SlotToken later = zaqgui::holdExclusiveHandler([&](bool) { ++second; });
    keeper.reset();
    EXPECT_TRUE(zaqgui::applyExclusiveHandler(false));
    EXPECT_EQ(second, 1);
    EXPECT_EQ(first, 2);

    // The console's slots clear the same way, through the public waiting pair's answers.
    {
        const zaqgui::SlotToken writer = zaqgui::holdNodeWriter(
            [](const infra::path&, const std::string&) -> infra::Result<void> { return {}; });
        const zaqgui::SlotToken dispatcher = zaqgui::holdCommandDispatcher(
            [](const std::string&) -> infra::Result<void> { return {}; });
        EXPECT_TRUE(zaqgui::writeNodeWaiting("/x", "1"));
        EXPECT_TRUE(zaqgui::runLineWaiting("ls"));
    }
    // Both tokens are gone, so these errors are the slots' own answers for having no handler, not
    // something a handler returned.
    EXPECT_EQ(zaqgui::writeNodeWaiting("/x", "1").error(), "no UI session is available for writing");
    EXPECT_EQ(zaqgui::runLineWaiting("ls").error(), "no command dispatcher is available");
}

TEST(GuiCallbackSlots, WriterAndDispatcherAnswerTheirOutcomeOrWhyNothingRan) {
    QCoreApplication app(app_argc, app_argv);
    auto& writer = zaqgui::detail::nodeWriter();
    auto& dispatcher = zaqgui::detail::commandDispatcher();

    // Installing an empty function counts as having no writer, so invoke answers with the slot's
    // own message.
    zaqgui::setNodeWriter({});
    EXPECT_EQ(writer.invoke("/x", "1").error(), "no UI session is available for writing");
    zaqgui::setNodeWriter([](const infra::path& address, const std::string&) -> infra::Result<void> {
        return std::unexpected(address.str() + " is read-only");
    });
    EXPECT_EQ(writer.invoke("/x", "1").error(), "/x is read-only");
    zaqgui::setNodeWriter([](const infra::path&, const std::string&) -> infra::Result<void> {
        // An exception from the writer does not escape invoke; its what() text becomes the error.
        throw std::runtime_error("writer broke");
    });
    EXPECT_EQ(writer.invoke("/x", "1").error(), "writer broke");

    EXPECT_EQ(dispatcher.invoke("ls").error(), "no command dispatcher is available");
    EXPECT_FALSE(zaqgui::runLineWaiting("ls"));
    std::string seen;
    // A sink returns nothing, so a line handed to it counts as a success, and having one installed
    // is enough for the dispatcher to report ready.
    zaqgui::setCommandSink([&](const std::string& line) { seen = line; });
    EXPECT_TRUE(zaqgui::runLineWaiting("ls /dev"));
    EXPECT_EQ(seen, "ls /dev");
    EXPECT_TRUE(zaqgui::commandDispatcherReady());
}

TEST(GuiCallbackSlots, PromptInputAndNoticeReachHandlersInstalledLater) {
    QCoreApplication app(app_argc, app_argv);
    // False means that no handler was there to take the state, not that it was lost: it is kept
    // and given to whichever handler is installed next.
    EXPECT_FALSE(zaqgui::setPromptInputEnabled(false));
    std::vector<bool> told;
    const auto token = zaqgui::setPromptInputHandler([&](bool on) { told.push_back(on); });
    EXPECT_EQ(told, std::vector<bool>{false});
    zaqgui::clearPromptInputHandler(token);
    zaqgui::setPromptInputHandler([&](bool on) { told.push_back(on); });
    // The second handler is told the kept state on installation too, so `told` grows from one
    // false to two without a further setPromptInputEnabled call.
    EXPECT_EQ(told, (std::vector<bool>{false, false}));
    EXPECT_TRUE(zaqgui::setPromptInputEnabled(true));

    // The notice is kept in the same way. The handler installed below gets agent-1 at once, and
    // the later nullopt reaches it directly as the order to hide.
    EXPECT_FALSE(zaqgui::showControlNotice(zaqgui::ControlNotice{"agent-1", "", false, {}}));
    std::vector<std::string> banners;
    zaqgui::setControlNoticeHandler([&](const std::optional<zaqgui::ControlNotice>& notice) {
        banners.push_back(notice ? notice->holder : "<hidden>");
    });
    EXPECT_TRUE(zaqgui::showControlNotice(std::nullopt));
    EXPECT_EQ(banners, (std::vector<std::string>{"agent-1", "<hidden>"}));
}

}  // namespace
