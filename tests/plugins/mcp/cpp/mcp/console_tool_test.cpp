// The console tool on the real Lua engine: pages of output with their completion and
// questions, numbered pages and replays, the foreground run's rules, answers and cancel.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infra/exec/script_engine.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/plugins/startup.hpp"
#include "plugins/console/cpp/lua/engine.hpp"
#include "plugins/mcp/cpp/mcp/tool_state.hpp"
#include "tests/plugins/mcp/cpp/mcp/tools_fixture.hpp"

namespace mcp {
namespace {

using testing::ends_in_time;
using testing::eventually;

// The tests drive the console through zaq_console calls and read back JSON pages. A run started by
// lua() outlives the call that started it, so a test collects its output from the starting page
// and from later reads together. Tests that run, answer or cancel must call acquire() first; SetUp
// leaves the session an observer.
class ConsoleTool : public testing::ToolsTree {
protected:
    void SetUp() override {
        infra::run_startups(infra::Startup::boot);
        ToolsTree::SetUp();
        session->context().interactive = true;
        infra::register_script_engine([] { return std::make_unique<console::lua::Engine>(); });
        ASSERT_TRUE(infra::has_script_engine());
    }
    json console(json arguments) { return result("zaq_console", arguments); }
    json lua(const std::string& script) {
        // With waitMs 0 the call returns without waiting for the script, so the page may hold
        // none, some or all of its output. Callers that need the output add drain() to it.
        return console({{"action", "execute"}, {"language", "lua"}, {"text", script}, {"waitMs", 0}});
    }
    // Pages until the run has finished and its output is read; every output item in order.
    json drain() {
        // The items live outside the polling lambda because a read hands its output over once: a
        // later read without after brings the next page, not this one again.
        json items = json::array();
        json page;
        // Both conditions are needed: a finished run can still have records that did not fit on
        // the page, and an empty backlog says nothing while the run is still printing. On a
        // timeout the items read so far are still returned.
        EXPECT_TRUE(eventually([&] {
            page = console({{"action", "read"}, {"waitMs", 200}});
            for (const json& item : page.at("output")) items.push_back(item);
            return page.at("finished") == true && page.at("pendingOutput") == 0;
        })) << "the console never finished: "
            << page.dump();
        return items;
    }
    // The first page that shows a question.
    json page_with_question() {
        // Output on the pages read while waiting is dropped, so this suits tests that care only
        // about what comes from the question onwards.
        json page;
        EXPECT_TRUE(eventually([&] {
            page = console({{"action", "read"}, {"waitMs", 200}});
            return !page.at("questions").empty();
        })) << "no question came: "
            << page.dump();
        return page;
    }
    bool busy() {
        // Tests poll this while another thread is inside a tool call, so the flag is read under
        // the lock.
        std::lock_guard lock(session_mutex);
        return tools->state().console_busy;
    }
};

TEST_F(ConsoleTool, AnIdleConsoleAnswersAtOnceAndReplaysItsLastPage) {
    const json first = console({{"action", "read"}});
    EXPECT_EQ(first.at("finished"), true);
    EXPECT_EQ(first.at("output"), json::array());
    EXPECT_EQ(first.at("questions"), json::array());
    EXPECT_EQ(first.at("pendingOutput"), 0);
    EXPECT_EQ(first.at("session"), session->address());
    EXPECT_EQ(first.at("cursor"), 1);
    // No run has happened yet, so the page has no state to report; after a run it does, as the
    // cancelled run below shows.
    EXPECT_FALSE(first.contains("state"));

    // Asking after 1 acknowledges page 1 and makes page 2. Asking after 1 again means page 2 was
    // not received, so the same page comes back and the cursor stays at 2.
    const json second = console({{"action", "read"}, {"after", 1}});
    EXPECT_EQ(second.at("cursor"), 2);
    EXPECT_EQ(console({{"action", "read"}, {"after", 1}}), second) << "the same after replays the page";
    // The newest page is still 2, so 3 names a page that was not handed out, while 0 asks for page
    // 1 again, which is no longer kept. The two mistakes have different messages.
    EXPECT_EQ(rpc_error("zaq_console", {{"action", "read"}, {"after", 3}}), "after is outside the supported range");
    EXPECT_EQ(rpc_error("zaq_console", {{"action", "read"}, {"after", 0}}),
              "console cursor is too old; read without after to resume current output");
}

TEST_F(ConsoleTool, AnObserverReadsButNeitherRunsNorAnswers) {
    EXPECT_EQ(failure("zaq_console", {{"action", "execute"}, {"text", "help"}}).at("code"), "control_required");
    for (const char* action : {"answer", "cancel"})
        EXPECT_EQ(failure("zaq_console", {{"action", action}, {"question", "q"}, {"text", "1"}}).at("message"),
                  "acquire runtime control before answering or cancelling")
            << action;
    // With control the same cancel gets past the control check and fails on the next rule, which
    // is that something must be running.
    acquire();
    EXPECT_EQ(failure("zaq_console", {{"action", "cancel"}}).at("message"), "console has no foreground operation");
}

TEST_F(ConsoleTool, OneForegroundRunAtATime) {
    acquire();
    const json started = lua("print('first') return 0");
    // The result path is kept because the next execute is expected to remove that node.
    const std::string first_result = started.at("result");
    json items = started.at("output");  // the first page may already carry it
    for (const json& item : drain()) items.push_back(item);
    ASSERT_FALSE(items.empty());
    EXPECT_NE(items[0].at("text").get<std::string>().find("first"), std::string::npos) << items.dump();

    (void)lua("while true do end");
    EXPECT_FALSE(infra::exists(infra::path(first_result))) << "the previous foreground job is closed";
    // The endless loop guarantees that the console is still occupied here; a short script could
    // end first and let this execute through.
    EXPECT_EQ(failure("zaq_console", {{"action", "execute"}, {"language", "lua"}, {"text", "return 0"}}).at("message"),
              "console is busy; read, answer its question, or cancel first");
    (void)console({{"action", "cancel"}, {"waitMs", 0}});
    ASSERT_TRUE(eventually([&] { return console({{"action", "read"}, {"waitMs", 100}}).at("finished") == true; }));
    // The outcome stays readable after the run has ended and its last page was read.
    EXPECT_EQ(console({{"action", "read"}}).at("state"), "killed");
}

// A verb that prints its reason and returns a status: the page's error is that reason, and
// the output does not say it a second time; what the verb printed around it stays.
TEST_F(ConsoleTool, AFailingVerbsPrintedReasonIsThePagesErrorOnce) {
    ASSERT_TRUE(infra::unchecked::insert(
        infra::path("/data/refuses"),
        std::make_shared<infra::VerbNode>(
            "test verb",
            [](infra::ExecContext& context, const std::vector<std::string>&) -> infra::Result<int> {
                // The reason is printed between two plain lines, so the test can tell lifting out
                // that one line from dropping the output before or after it.
                context.out->write("looking for the record\n");
                context.out->error("no record is open: start one with record start");
                context.out->write("see `help record`\n");
                // The verb returns a status as its value, not a failed Result, so the page can
                // take its error text only from what was printed through error().
                return 1;
            }),
        nullptr));
    acquire();
    const json started = console({{"action", "execute"}, {"text", "/data/refuses"}, {"waitMs", 0}});
    json items = started.at("output");
    for (const json& item : drain()) items.push_back(item);
    // The output has been drained by now, yet a further read still carries the error.
    const json page = console({{"action", "read"}});
    EXPECT_EQ(page.at("error"), "no record is open: start one with record start") << page.dump();
    std::string text;
    for (const json& item : items) text += item.value("text", "");
    EXPECT_NE(text.find("looking for the record"), std::string::npos) << items.dump();
    EXPECT_NE(text.find("see `help record`"), std::string::npos) << items.dump();
    EXPECT_EQ(text.find("no record is open"), std::string::npos) << "said twice: " << items.dump();
}

TEST_F(ConsoleTool, PagesCarryAtMostSixtyFourKibibytesOfText) {
    acquire();
    // The sizes are chosen around the limit of 65536: 'a' and 'b' fit alone but make 80000
    // together, so 'b' must wait for another page, and 'c' with 70000 fits on no page and is
    // reported as omitted.
    std::vector<json> pages{
        lua("print(string.rep('a', 40000)) print(string.rep('b', 40000)) print(string.rep('c', 70000)) return 0")};
    // Let the run end before reading on, so what a page leaves behind is already written.
    const std::string result_dir = pages[0].at("result");
    // The last part of the result path is the job's id. Waiting through zaq_job leaves the
    // console's output unread, which polling with console reads would not.
    const std::string job = std::string(infra::path(result_dir).name());
    ASSERT_TRUE(eventually([&] {
        return result("zaq_job", {{"id", job}, {"action", "status"}}).at("finished") == true;
    }));
    ASSERT_TRUE(eventually([&] {
        pages.push_back(console({{"action", "read"}, {"waitMs", 200}}));
        return pages.back().at("finished") == true && pages.back().at("pendingOutput") == 0;
    }));

    std::string order;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        std::size_t text = 0;
        for (const json& item : pages[p].at("output")) {
            if (item.contains("omitted")) {
                EXPECT_FALSE(item.contains("text"));
                // An omitted record still tells its size, and it keeps its place in the order.
                EXPECT_GE(item.at("bytes").get<std::size_t>(), 70000u);
                order += 'c';
                continue;
            }
            const std::string& bytes = item.at("text").get_ref<const std::string&>();
            text += bytes.size();
            if (bytes.starts_with("aaa")) {
                order += 'a';
                // Read after the run ended, the page knows the next record waits.
                if (p > 0) {
                    // 'b' cannot share the page with 'a', so at least one record is left. The
                    // first page is exempt because it was taken while the script could still be
                    // printing.
                    EXPECT_GE(pages[p].at("pendingOutput").get<std::size_t>(), 1u);
                }
            }
            if (bytes.starts_with("bbb")) order += 'b';
        }
        EXPECT_LE(text, 65536u) << "page " << p;
    }
    // A record cut in two would add its letter twice, so this also shows that records stay whole,
    // besides being in order and not lost.
    EXPECT_EQ(order, "abc");
}

TEST_F(ConsoleTool, AQuestionComesWithItsChoicesAndTakesAnAnswerById) {
    acquire();
    (void)lua(
        "local t = {} for i = 1, 300 do t[i] = 'choice ' .. i end "
        "local picked = choose('pick one', t) print('picked ' .. tostring(picked)) return 0");
    const json page = page_with_question();
    const json& question = page.at("questions")[0];
    EXPECT_EQ(question.at("text"), "pick one");
    EXPECT_EQ(question.at("type"), "choice");
    // Of the 300 choices the page lists 256, and truncated tells the client that there are more.
    EXPECT_EQ(question.at("choices").size(), 256u);
    EXPECT_EQ(question.at("truncated"), true);
    const std::string id = question.at("id");
    {
        std::lock_guard lock(transcript_mutex);
        std::size_t shown = 0;
        // Lines starting with agent> are skipped because the script itself contains the words of
        // the question. The reads so far may have returned the question several times, but it must
        // be shown once.
        for (const std::string& line : transcript)
            shown += !line.starts_with("agent>") && line.find("pick one") != std::string::npos;
        EXPECT_EQ(shown, 1u) << "a pending question is shown once";
    }
    (void)console({{"action", "read"}, {"waitMs", 0}});

    // A wrong id is refused without using up the question: the right id still works on the next
    // line.
    EXPECT_EQ(failure("zaq_console", {{"action", "answer"}, {"question", id + "x"}, {"text", "2"}}).at("message"),
              "question is no longer pending in this console; read its current state");
    json items = console({{"action", "answer"}, {"question", id}, {"text", "2"}, {"waitMs", 0}}).at("output");
    for (const json& item : drain()) items.push_back(item);
    std::string printed;
    for (const json& item : items)
        if (item.contains("text")) printed += item.at("text").get<std::string>();
    // The answer 2 reaches the script as the number of the choice, not as its text 'choice 2'.
    EXPECT_NE(printed.find("picked 2"), std::string::npos) << printed;
}

TEST_F(ConsoleTool, ACancelReachesARunWhileAReadWaits) {
    acquire();
    (void)lua("while true do end");
    json waited;
    // The thread writes waited, and the test reads it only after the join below, so it needs no
    // lock.
    std::thread reader([&] { waited = call("zaq_console", {{"action", "read"}, {"waitMs", 1000}}); });
    // Without this wait the cancel could arrive before the read, and the test would not cover a
    // cancel during one.
    ASSERT_TRUE(eventually([&] { return busy(); })) << "the read never started waiting";
    // The whole answer is compared: it has no cursor, since it makes no page of its own while the
    // waiting read is collecting one.
    EXPECT_EQ(console({{"action", "cancel"}}),
              json::parse(R"({"cancelRequested":true,"finished":false,"output":[],"questions":[],"schemaVersion":1})"));
    // Unlike the cancel, a second read cannot run beside the waiting one.
    EXPECT_EQ(failure("zaq_console", {{"action", "read"}}).at("code"), "console_busy");
    ASSERT_TRUE(ends_in_time([&] { reader.join(); })) << "the waiting read never returned";
    EXPECT_EQ(waited.at("isError"), false);
    // The waiting read may return before the run has stopped, so the end is polled for separately.
    ASSERT_TRUE(eventually([&] { return console({{"action", "read"}, {"waitMs", 100}}).at("finished") == true; }));
}

TEST_F(ConsoleTool, ClosingTheSessionEndsAWaitingRead) {
    acquire();
    (void)lua("while true do end");
    json waited;
    std::thread reader([&] { waited = call("zaq_console", {{"action", "read"}, {"waitMs", 1000}}); });
    ASSERT_TRUE(eventually([&] { return busy(); })) << "the read never started waiting";
    // The close comes from this thread while the reader is still inside its call, and that call
    // must end with an error instead of a page.
    tools->close();
    ASSERT_TRUE(ends_in_time([&] { reader.join(); })) << "the waiting read never returned";
    EXPECT_EQ(waited.at("structuredContent").at("error").at("code"), "session_closed");
    (void)result("zaq_control", {{"action", "release"}});
}

}  // namespace
}  // namespace mcp
