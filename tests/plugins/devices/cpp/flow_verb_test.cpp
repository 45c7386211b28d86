// stream-flow through the command layer: each word form against its output and status.
#include "plugins/devices/cpp/dev/flow_verb.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/exec/checked.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "plugins/devices/cpp/dev/stage_kinds.hpp"
#include "tests/infra/tree_fixture.hpp"
#include "tests/plugins/devices/cpp/stage_fixture.hpp"

namespace {

using infra::path;
using stage_test::Session;

// What the command layer shows for a refusal: the text in red, status 1.
std::string refused(std::string_view text) { return fmt::format("status 1 | \033[91m{}\033[0m\n", text); }

// Three streams in one directory, each in a different state: `plain` is never successfully
// configured, `flow` gets its limits during a test, and `locked` asks for root on writing.
class StreamFlow : public infra::testing::TreeTest {
protected:
    void SetUp() override {
        ASSERT_EQ(dev::stage_anchor(), 1);
        infra::run_startups(infra::Startup::boot);
        ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem"), nullptr, true));
        plain = *infra::unchecked::make_stream_at(path("/mnt/mem/plain"), 8, nullptr);
        flow = *infra::unchecked::make_stream_at(path("/mnt/mem/flow"), 8, nullptr);
        locked = *infra::unchecked::make_stream_at(path("/mnt/mem/locked"), 8, nullptr);
        // Only the write rule is set and reading stays open, so on this stream `configure` is
        // refused for privilege while `status` gets as far as "not a controlled stream".
        infra::Access rule;
        rule.set(infra::AccessOp::write, infra::Privilege::root);
        ASSERT_TRUE(infra::unchecked::set_access(path("/mnt/mem/locked"), rule));
    }

    // The verb as a session runs it from the search path.
    std::string run(std::vector<std::string> words) {
        // The verb's name goes in front as word zero, so a case lists only its arguments and an
        // empty list runs the bare command.
        words.insert(words.begin(), "stream-flow");
        auto status = infra::checked::invoke(session, path("/bin/stream-flow"), words);
        // Folds the status, or the invocation's error, and the captured output into one string, so
        // a single comparison checks both. The capture must hold nothing from an earlier run, or
        // the next answer would carry it.
        return (status ? "status " + std::to_string(*status) : "error " + status.error()) + " | " +
               session.capture->take();
    }

    Session session;
    // Kept as nodes so a test can read the limits, or act as reader and writer, without going
    // through the verb.
    std::shared_ptr<infra::StreamNode> plain, flow, locked;
};

// The rows run in order on shared streams: the last five configure `flow`, look at it, fail to
// start it for want of readers, abort it and see the abort in its error text. The refusals also
// fix the order of checks. A bogus action on a missing node reports the node, and on `locked` it
// reports the privilege, so both come before the action word is judged.
TEST_F(StreamFlow, WordFormsAndWhatTheyAnswer) {
    const std::string usage = refused("stream-flow configure <path> <records> <bytes> | start|status|abort <path>");
    const std::string invalid = refused("invalid stream-flow action or arguments");
    const std::string uncontrolled = refused("not a controlled stream");
    struct Case {
        std::vector<std::string> words;
        std::string answer;
    } cases[] = {
        {{}, usage},
        {{"status"}, usage},
        {{"status", "/mnt/mem/none"}, refused("no such node: '/mnt/mem' has no 'none'")},
        {{"bogus", "/mnt/mem/none"}, refused("no such node: '/mnt/mem' has no 'none'")},
        {{"bogus", "/mnt/mem/plain"}, invalid},
        {{"configure", "/mnt/mem/plain", "16"}, invalid},
        {{"configure", "/mnt/mem/plain", "16", "8M", "x"}, invalid},
        {{"start", "/mnt/mem/plain", "now"}, invalid},
        {{"configure", "/mnt/mem/plain", "16", "8Q"}, refused("invalid stream limits")},
        {{"configure", "/mnt/mem/plain", "-1", "8M"}, refused("invalid stream limits")},
        {{"configure", "/mnt/mem/plain", "auto", "8M"}, refused("flow limits must be positive")},
        {{"status", "/mnt/mem/plain"}, uncontrolled},
        {{"abort", "/mnt/mem/plain"}, uncontrolled},
        {{"configure", "/mnt/mem/locked", "16", "8M"}, refused("you may not write this — it needs root")},
        {{"bogus", "/mnt/mem/locked"}, refused("you may not write this — it needs root")},
        {{"status", "/mnt/mem/locked"}, uncontrolled},  // reading needs no more than a user
        {{"configure", "/mnt/mem/flow", "16", "8M"}, "status 0 | "},
        {{"status", "/mnt/mem/flow"},
         "status 0 | started=false finished=false drained=false subscribers=0 pending=0 bytes=0 waiters=0 error=\n"},
        {{"start", "/mnt/mem/flow"}, refused("flow start requires a healthy configured stream with required readers")},
        {{"abort", "/mnt/mem/flow"}, "status 0 | "},
        {{"status", "/mnt/mem/flow"},
         "status 0 | started=false finished=false drained=false subscribers=0 pending=0 bytes=0 waiters=0 "
         "error=operator aborted stream\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.words), c.answer) << fmt::format("{}", fmt::join(c.words, " "));
    // The limits are still there after the abort. 8M counts in powers of two: 8 × 1024 × 1024 =
    // 8388608.
    EXPECT_EQ(flow->flow_state()->record_limit, 16u);
    EXPECT_EQ(flow->flow_state()->byte_limit, 8388608u);
}

TEST_F(StreamFlow, RunsAFlowFromARelativeAddress) {
    *session.cwd = "/mnt/mem";
    // The address resolves against the session's working directory, so `flow` here is
    // /mnt/mem/flow.
    ASSERT_EQ(run({"configure", "flow", "2", "1k"}), "status 0 | ");
    // The reader has to be there before `start`, which is refused on a configured stream without
    // readers.
    auto reader = flow->open_confirmed();
    ASSERT_TRUE(reader);
    ASSERT_EQ(run({"start", "flow"}), "status 0 | ");
    // The deadline never comes, so a write that had to wait would hang the test; three bytes in
    // one record stay within the limits of 2 records and 1k.
    ASSERT_EQ(flow->write_wait("abc", {}, std::chrono::steady_clock::time_point::max()), infra::WriteResult::Written);
    EXPECT_EQ(
        run({"status", "flow"}),
        "status 0 | started=true finished=false drained=false subscribers=1 pending=1 bytes=3 waiters=0 error=\n");
    infra::StreamRead got = (*reader)->read();
    // Accepted before the stream finishes, so the last status can show pending=0 and drained=true.
    // Its bytes=3 is unchanged, so that count does not fall when a record is consumed.
    ASSERT_TRUE(got.acknowledgement->accept());
    ASSERT_TRUE(flow->finish_stream());
    EXPECT_EQ((*reader)->read().status, infra::StreamRead::finished);
    EXPECT_EQ(run({"status", "flow"}),
              "status 0 | started=true finished=true drained=true subscribers=1 pending=0 bytes=3 waiters=0 error=\n");
}

}  // namespace
