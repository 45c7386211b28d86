/*
 * Covers how a command's outcome is turned into an InvokeResult, whether it returns, reports
 * through its context or throws. run_reported makes a result current for the thread, marks the
 * session busy, calls the command and puts the former state back; invoke_line does the same job
 * for a typed line that names a verb. The context's answer and error calls write to whichever
 * result is current, which is why nesting and restoring are tested as closely as the values.
 */
#include "infra/exec/invoke.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "../tree_fixture.hpp"
#include "infra/exec/busy.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"

namespace infra {
namespace {

using Command = std::function<infra::Result<int>(ExecContext&)>;

class Reported : public testing::TreeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(unchecked::mkdirp(path("/tty/r"), nullptr, true));
        // The busy entry has to exist under the address in context.session, because that is where
        // a run shows its state.
        ASSERT_TRUE(unchecked::insert(path("/tty/r/busy"), make_busy_node(), nullptr));
        context.out = std::make_shared<Out>(output);
        context.session = "/tty/r";
    }
    std::shared_ptr<MemValue> output = std::make_shared<MemValue>();
    ExecContext context;
};

// A status is present only if the command returned one; a returned error or an exception leaves
// none. An answer survives only a run with status 0 and no reported error, and the last answer
// given wins. An error that is returned or thrown replaces one reported earlier.
TEST_F(Reported, OutcomesAreNormalised) {
    struct Case {
        const char* what;
        Command command;
        bool has_status;
        int status;  // looked at only with a status
        std::optional<std::string> answer;
        std::string error;
    };
    const std::vector<Case> cases{
        {"returned 0", [](ExecContext&) { return 0; }, true, 0, std::nullopt, ""},
        {"answered",
         [](ExecContext& c) {
             c.answer(path("/dev/live/0"));
             return c.answer(path("/dev/live/1"));
         },
         true, 0, "/dev/live/1", ""},
        {"answered then returned 2",
         [](ExecContext& c) {
             // The answer is given up because of the status: the result carries 2, no answer, and
             // a message made from the number.
             c.answer(path("/dev/live/0"));
             return 2;
         },
         true, 2, std::nullopt, "the verb returned status 2"},
        {"reported an error", [](ExecContext& c) { return c.error("the port is gone"); }, true, 1, std::nullopt,
         "the port is gone"},
        {"reported an error and returned 0",
         [](ExecContext& c) {
             c.answer(path("/x"));
             // Status 0 does not hide a reported error. The status is kept as returned, but the
             // error text stays and the answer is dropped.
             c.error("half done");
             return 0;
         },
         true, 0, std::nullopt, "half done"},
        {"returned an error text",
         [](ExecContext& c) -> infra::Result<int> {
             c.error("first");
             return infra::fail("second");
         },
         false, 0, std::nullopt, "second"},
        {"returned an empty error text",
         [](ExecContext&) -> infra::Result<int> { return std::unexpected(std::string()); }, false, 0, std::nullopt,
         "the verb refused execution without a reason"},
        {"threw a standard exception",
         [](ExecContext& c) -> infra::Result<int> {
             c.error("before");
             throw std::runtime_error("the link dropped");
         },
         false, 0, std::nullopt, "the link dropped"},
        {"threw an integer", [](ExecContext&) -> infra::Result<int> { throw 3; }, false, 0, std::nullopt,
         "the verb raised an unknown exception"},
        {"was empty", Command{}, false, 0, std::nullopt, std::bad_function_call().what()},
    };
    for (const auto& c : cases) {
        InvokeResult result = run_reported(context, c.command);
        EXPECT_EQ(result.has_status, c.has_status) << c.what;
        if (c.has_status) {
            // Without a status the number has no meaning, so it is not compared.
            EXPECT_EQ(result.status, c.status) << c.what;
        }
        EXPECT_EQ(result.answer ? std::optional<std::string>(result.answer->str()) : std::nullopt, c.answer) << c.what;
        EXPECT_EQ(result.error, c.error) << c.what;
    }
    // Checked after the whole table, including the commands that threw, so a result left behind on
    // any of those paths would show.
    EXPECT_EQ(running_result(), nullptr);
}

TEST_F(Reported, TheResultIsOnlyWrittenDuringItsRun) {
    InvokeResult outer;
    // Plays the part of an enclosing run: the inner run must put its own result in front and then
    // bring this one back.
    InvokeResult* previous = swap_running_result(&outer);
    InvokeResult inner = run_reported(context, [](ExecContext& c) { return c.answer(path("/inner")); });
    EXPECT_EQ(running_result(), &outer);
    EXPECT_EQ(inner.answer->str(), "/inner");
    EXPECT_FALSE(outer.answer);
    // Called after the inner run, so it lands in outer and leaves inner as it was.
    context.answer(path("/after"));
    // Has to happen before the test returns, since outer is a local and the thread would be left
    // pointing at a dead object.
    swap_running_result(previous);
    EXPECT_EQ(inner.answer->str(), "/inner");
    EXPECT_EQ(outer.answer->str(), "/after");
    EXPECT_EQ(output->read().value(), "/after\n");  // a MemValue keeps the last line
}

TEST_F(Reported, TheRunIsBusyInItsSessionAndRestoresTheThread) {
    // Gives the thread a session different from the run's, so that restoring the former one can be
    // told apart from merely clearing it.
    std::string_view before = swap_current_session("/tty/outer");
    std::string busy_inside;
    std::string session_inside;
    InvokeResult result = run_reported(context, [&](ExecContext&) -> infra::Result<int> {
        busy_inside = unchecked::read(path("/tty/r/busy")).value();
        session_inside = std::string(current_session());
        // Leaving by an exception shows that the busy mark, session and current result are
        // restored on that path as well.
        throw std::runtime_error("gone");
    });
    EXPECT_EQ(result.error, "gone");
    EXPECT_EQ(busy_inside, "1");
    EXPECT_EQ(session_inside, "/tty/r");
    EXPECT_EQ(unchecked::read(path("/tty/r/busy")).value(), "0");
    EXPECT_EQ(current_session(), "/tty/outer");
    EXPECT_EQ(running_result(), nullptr);
    // Puts back what the thread had before the test, so later tests do not start in /tty/outer.
    restore_current_session(before);
}

TEST_F(Reported, InvokeLineReportsTheLine) {
    ASSERT_TRUE(unchecked::insert(
        path("/bin/publish"),
        std::make_shared<VerbNode>("",
                                   [](ExecContext& c, const std::vector<std::string>& words) -> infra::Result<int> {
                                       // The verb's name is word 0, so for the line "publish 4"
                                       // word 1 is "4" and the answer is /dev/live/4.
                                       return c.answer(path("/dev/live") / words.at(1));
                                   }),
        nullptr));
    InvokeResult made = invoke_line(context, "publish 4");
    EXPECT_TRUE(made.has_status);
    EXPECT_EQ(made.status, 0);
    EXPECT_EQ(made.answer->str(), "/dev/live/4");
    EXPECT_EQ(made.error, "");

    InvokeResult unknown = invoke_line(context, "nosuch");
    // No verb ran, so there is no status to report; the reason is found in the error alone.
    EXPECT_FALSE(unknown.has_status);
    EXPECT_EQ(unknown.error, "Unknown command: 'nosuch' — type `help`");
    EXPECT_FALSE(unknown.answer);
}

}  // namespace
}  // namespace infra
