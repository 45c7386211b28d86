/*
 * Runs the console's read loop inside the test process, with a scripted terminal in place of a
 * real one. The terminal hands out queued lines, reports the end of input when none are left, and
 * records prompts, statuses and output for the checks. The fixture builds a new tree with a few
 * small verbs in /bin, and run_lines plays a script through the loop and returns everything shown.
 * Tests that need an event between two commands hook in just before a line is delivered.
 */
#include "plugins/console/cpp/repl.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infra/exec/command_line.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/holds.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"
#include "tests/infra/eventually.hpp"

namespace {

// Gives run an empty body, since the tests call loop directly.
class TestRepl : public console::Repl {
public:
    using Repl::Repl;
    int run(int, char**) override { return 0; }
};

// A terminal fed from a list of lines; records what it was shown and the statuses.
struct Terminal {
    std::deque<std::string> lines;
    std::vector<std::string> prompts;
    std::vector<int> statuses;
    // Guards the shown text, which a test may poll while forwarded output is still being added.
    std::mutex mutex;
    std::string shown;
    // Called once a line has left the queue but before the loop receives it, so a test can act or
    // wait between two commands.
    std::function<void(const std::string&)> before_read;

    // The callbacks keep a pointer to this object, so it must outlive the loop that uses them.
    console::TermIo io() {
        console::TermIo io;
        io.write = [this](std::string_view text) {
            std::lock_guard lock(mutex);
            shown += text;
        };
        io.frontend.read_line = [this](std::string_view prompt) -> std::optional<std::string> {
            prompts.emplace_back(prompt);
            // The prompt is already recorded here, so a script that runs to its end leaves one
            // prompt more than it had lines.
            if (lines.empty()) return std::nullopt;
            std::string line = lines.front();
            lines.pop_front();
            if (before_read) before_read(line);
            return line;
        };
        io.line_status = [this](int status) { statuses.push_back(status); };
        io.frontend.kind = infra::Frontend::terminal;
        return io;
    }
    std::string text() {
        std::lock_guard lock(mutex);
        return shown;
    }
};

std::string const banner = "\033[1mtavrin-console 1.1.7\033[0m\n\033[2mType `help` for what there is.\033[0m\n\n";

console::ReplConfig config() {
    console::ReplConfig c;
    c.name = "tavrin-console";
    c.version = "1.1.7";
    return c;
}

class ReplTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::mkdirp("/bin", nullptr, true));
        verb("say", [](infra::ExecContext& ctx, const std::vector<std::string>& words) -> infra::Result<int> {
            std::string text;
            // Word 0 is the verb's own name. The bar between words makes the splitting visible:
            // "say a b" prints "a|b".
            for (std::size_t i = 1; i < words.size(); ++i) text += (i > 1 ? "|" : "") + words[i];
            ctx.out->write(text + "\n");
            return 0;
        });
        verb("fail", [](infra::ExecContext&, const auto&) -> infra::Result<int> { return infra::fail("it broke"); });
        verb("bye", [](infra::ExecContext& ctx, const auto&) -> infra::Result<int> {
            ctx.exit_requested = true;
            return 0;
        });
        verb("nap", [](infra::ExecContext& ctx, const auto&) -> infra::Result<int> {
            ctx.run->raised = true;  // as Ctrl+C would while it runs
            return 0;
        });
    }

    void verb(const std::string& name, infra::VerbRun run) {
        ASSERT_TRUE(
            infra::unchecked::insert("/bin/" + name, std::make_shared<infra::VerbNode>("", std::move(run)), nullptr));
    }

    std::string run_lines(std::deque<std::string> lines) {
        term.lines = std::move(lines);
        repl->loop(term.io());
        return term.text();
    }

    // Declared before the Repl so that the tree exists when the Repl is built and is still there
    // when it is destroyed.
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    std::unique_ptr<TestRepl> repl = std::make_unique<TestRepl>(config(), nullptr);
    Terminal term;
};

TEST_F(ReplTest, RunsLinesAndShowsWhatTheSessionSays) {
    // Takes the error text from the session itself, so the test does not depend on its wording.
    std::string unknown = infra::run_line(repl->session.context(), "nosuch x").error();
    auto shown = run_lines({"say a b", "nosuch x", "fail", "   \t", "say done"});
    // The last line break is printed when the input ends. The blank line prints nothing, yet still
    // reports status 0 and stays out of the history.
    EXPECT_EQ(shown, banner + "a|b\n\033[91m" + unknown + "\033[0m\n\033[91mit broke\033[0m\ndone\n\n");
    EXPECT_EQ(term.statuses, (std::vector<int>{0, 1, 1, 0, 0}));
    EXPECT_EQ(repl->history.entries(), (std::vector<std::string>{"say a b", "nosuch x", "fail", "say done"}));
    EXPECT_EQ(term.prompts.back(), "> ");
    EXPECT_EQ(infra::unchecked::read_or_empty("/tty/0/busy"), "0");
}

TEST_F(ReplTest, BackslashContinuesALineAndAnEmptyLineAbandonsIt) {
    // As typed, the first line ends in one backslash and continues; the second ends in two, which
    // stand for a literal backslash and finish the command. The third starts another continuation,
    // which the empty line drops.
    auto shown = run_lines({"say a \\", "b\\\\", "say x\\", "", "say y"});
    EXPECT_EQ(shown, banner + "a|b\\\n\033[93mabandoned\033[0m\ny\n\n");
    EXPECT_EQ(term.prompts, (std::vector<std::string>{"> ", ">> ", "> ", ">> ", "> ", "> "}));
    // Five lines give three statuses: 0 for the joined command, 1 for the abandoned one and 0 for
    // the last.
    EXPECT_EQ(term.statuses, (std::vector<int>{0, 1, 0}));
    // The history keeps the command as typed over two lines, with a line break where the
    // continuation was.
    EXPECT_EQ(repl->history.entries().front(), "say a\nb\\\\");
}

TEST_F(ReplTest, ExitEndsTheLoopWithoutReadingFurther) {
    auto shown = run_lines({"bye", "say never"});
    // No closing line break here, unlike when the input runs out.
    EXPECT_EQ(shown, banner);
    EXPECT_EQ(term.lines.size(), 1u);
}

TEST_F(ReplTest, InterruptedCommandIsReportedAfterItsResult) {
    auto shown = run_lines({"nap", "say after"});
    EXPECT_EQ(shown, banner + "\033[93minterrupted\033[0m\nafter\n\n");
    // The flag has to be lowered again, or the next command would start out interrupted.
    EXPECT_FALSE(repl->interrupt().raised.load());
}

TEST_F(ReplTest, EveryLineIsRefusedWhileTheControlNodeIsHeldElsewhere) {
    auto agent = infra::take_hold({infra::path("/tty/control")}, "/tty/agent", "remote work");
    ASSERT_TRUE(agent.has_value());
    // The empty line has nothing to run, so it gets status 0 and no refusal. Refused lines do not
    // enter the history.
    auto shown = run_lines({"say a", "", "say b"});
    std::string refusal = "\033[91m/tty/control is held: remote work (/tty/agent)\033[0m\n";
    EXPECT_EQ(shown, banner + refusal + refusal + "\n");
    EXPECT_EQ(term.statuses, (std::vector<int>{1, 0, 1}));
    EXPECT_TRUE(repl->history.entries().empty());
    (*agent)->release();
    // Empty after the release, so the refused lines left no hold of their own behind.
    EXPECT_EQ(infra::unchecked::read_or_empty("/tty/control"), "");
}

TEST_F(ReplTest, SystemOutputIsForwardedWithALineEnd) {
    term.before_read = [this](const std::string& line) {
        if (line == "say go") {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the forwarder opens its reader
            (void)infra::unchecked::write("/tty/system/out", "from system");
        }
        // Holds back the last line until the text has arrived; without the wait the loop could end
        // before it was forwarded.
        if (line == "say later") {
            EXPECT_TRUE(infra::testing::eventually([&] { return term.text().find("from system") != std::string::npos; },
                                                   std::chrono::seconds(10)))
                << "the system's line was never forwarded";
        }
    };
    auto shown = run_lines({"say go", "say later"});
    // The text was written without a line break, so the one found here was added on the way.
    EXPECT_NE(shown.find("from system\n"), std::string::npos) << shown;
}

TEST_F(ReplTest, StartupErrorsShowInRedAndHistoryIsPublished) {
    ASSERT_TRUE(infra::unchecked::mkdirp("/startup", nullptr, true));
    ASSERT_TRUE(
        infra::unchecked::insert("/startup/errors", std::make_shared<infra::MemValue>("imports: broken\n\n"), nullptr));
    // The stored errors end in two line breaks, but only one is shown, after the colour is reset.
    auto shown = run_lines({"say x"});
    EXPECT_EQ(shown.substr(banner.size()), "\033[91mimports: broken\033[0m\nx\n\n");
    EXPECT_EQ(infra::unchecked::read_or_empty("/tty/0/hist"), "say x");
    EXPECT_EQ(infra::status("/tty/0/hist").access.read, infra::Privilege::root);  // another session needs root
}

}  // namespace
