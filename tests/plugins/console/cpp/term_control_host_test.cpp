/*
 * Checks how the terminal's control host lends /tty/control to an agent and takes it back, and how
 * it prints agent transcripts. The host writes into a recorder instead of a terminal, and each
 * check empties the recorder, so the next one sees only newer output. Whether control is free is
 * tested by trying to take the same hold that a running line takes. The guards returned by the
 * host end the loan or the printing when they are released.
 */
#include "plugins/console/cpp/term_control_host.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/exec/holds.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"

namespace {

// What the host printed, one text per write, styles removed.
struct Printed {
    std::mutex mutex;
    std::vector<std::string> texts;

    std::function<void(std::string_view)> writer() {
        return [this](std::string_view text) {
            std::string plain(text);
            // Searches again from the start after each removal until no copy of the style is left,
            // so the expected texts can be plain.
            for (std::string_view style : {"\033[93m", "\033[0m"})
                for (auto at = plain.find(style); at != std::string::npos; at = plain.find(style))
                    plain.erase(at, style.size());
            std::lock_guard lock(mutex);
            texts.push_back(std::move(plain));
        };
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(texts, {});
    }
};

class TermControlHostTest : public ::testing::Test {
protected:
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    Printed printed;
    // Declared last and so destroyed first, because its writer points into the recorder above.
    console::TermControlHost host{printed.writer()};
};

// Takes the hold and returns it at once, so asking does not change the answer for the next caller.
bool control_free() {
    auto probe = infra::take_hold({infra::path("/tty/control")}, "/tty/probe", "probe");
    if (probe) (*probe)->release();
    return probe.has_value();
}

TEST_F(TermControlHostTest, RefusedWhileALineRunsAsTheHeadlessHostIs) {
    // Stands for the local session while it runs a line.
    auto line = infra::take_hold({infra::path("/tty/control")}, "/tty/0", "the local foreground is running a line");
    ASSERT_TRUE(line) << line.error();
    auto ours = host.acquire({"/tty/a1", "MCP client controls this ZAQ runtime", {}});
    auto headless = console::make_headless_control_host()->acquire(
        {"/tty/a1", "MCP client controls this ZAQ runtime", {}});
    ASSERT_FALSE(ours);
    ASSERT_FALSE(headless);
    // Both hosts must refuse in the same words, since an agent may meet either of them.
    EXPECT_EQ(ours.error(), headless.error());
    EXPECT_TRUE(printed.take().empty()) << "a refusal is the agent's to report";
    (*line)->release();
}

TEST_F(TermControlHostTest, TheAgentTakesControlIsAskedBackOnceAndReturnsIt) {
    int asked = 0;
    auto guard = host.acquire({"/tty/a1", "MCP client controls this ZAQ runtime", [&] { ++asked; }});
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_EQ(
        printed.take(),
        std::vector<std::string>{"/tty/a1 has control: MCP client controls this ZAQ runtime — Ctrl-C takes it back\n"});
    EXPECT_FALSE(control_free());

    // Both calls return true because the agent still holds control, but only the first one asks
    // and prints.
    EXPECT_TRUE(host.take_back());
    EXPECT_TRUE(host.take_back());
    EXPECT_EQ(asked, 1) << "the agent is asked once; it drains in its own time";
    EXPECT_EQ(printed.take(), std::vector<std::string>{"asking /tty/a1 to give control back\n"});
    EXPECT_FALSE(control_free()) << "control stays with the agent until it gives it back";

    guard->release();
    EXPECT_EQ(printed.take(),
              std::vector<std::string>{"/tty/a1 gave control back; it stays with you until you type control grant\n"});
    EXPECT_TRUE(control_free());
    EXPECT_FALSE(host.take_back()) << "no agent holds control now";
    EXPECT_EQ(asked, 1);
}

TEST_F(TermControlHostTest, WithNobodyToAskTheTakeBackFreesControlItself) {
    auto guard = host.acquire({"/tty/a1", "testing", {}});
    ASSERT_TRUE(guard) << guard.error();
    // The request has no callback to call, so control is freed here without waiting for the guard.
    EXPECT_TRUE(host.take_back());
    EXPECT_TRUE(control_free());
    // Releasing the guard after control is already free must still work and leave the usual
    // message last.
    guard->release();
    EXPECT_EQ(printed.take().back(), "/tty/a1 gave control back; it stays with you until you type control grant\n");
}

TEST_F(TermControlHostTest, TranscriptRecordsArePrintedAsWrittenUnlessShowIsZero) {
    auto stream_at = [](const std::string& session) {
        EXPECT_TRUE(infra::unchecked::mkdirp(infra::path(session), nullptr, true));
        auto made = infra::unchecked::make_stream_at(infra::path(session + "/transcript"), 512, nullptr);
        // A lambda that returns a value cannot use ASSERT, so a failure is noted here and the
        // caller checks the null pointer.
        EXPECT_TRUE(made) << made.error();
        return made ? *made : nullptr;
    };
    auto first = stream_at("/tty/a1");
    ASSERT_TRUE(first);
    console::ControlGuard shown = host.transcript({"/tty/a1", "MCP client connected", {}});
    (void)first->write("agent> list /\n");
    (void)first->write("copied output without its line feed");
    // The second record has no line feed, and none is added.
    EXPECT_EQ(printed.take(), (std::vector<std::string>{"agent> list /\n", "copied output without its line feed"}));
    shown.release();
    (void)first->write("agent> read /x\n");
    EXPECT_TRUE(printed.take().empty()) << "the session closed";

    ASSERT_TRUE(infra::unchecked::mkdirp(infra::path("/settings/mcp/transcript"), nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/settings/mcp/transcript/show"), "0", nullptr));
    auto second = stream_at("/tty/a2");
    ASSERT_TRUE(second);
    // Opened after show was set to 0; the first transcript ran before that setting existed and was
    // printed.
    console::ControlGuard hidden = host.transcript({"/tty/a2", "MCP client connected", {}});
    (void)second->write("agent> bootstrap\n");
    EXPECT_TRUE(printed.take().empty()) << "show is 0";

    // Show is turned on again so that the silence below comes from detach and not from the
    // setting.
    ASSERT_TRUE(infra::unchecked::write(infra::path("/settings/mcp/transcript/show"), "1"));
    console::ControlGuard later = host.transcript({"/tty/a1", "MCP client connected", {}});
    host.detach();
    (void)first->write("agent> list /\n");
    EXPECT_TRUE(printed.take().empty()) << "the terminal is gone";
}

}  // namespace
