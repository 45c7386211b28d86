// The stream stage base with a relay stage of the test's own: input taken and retaken,
// its own output refused, outputs finished with a controlled input and aborted with a
// failure (its own, or its input's while it handled a record), a stage let go from inside
// its own record handler, and a stage busy in its handler stopped by the tree's teardown
// before the tree goes.
#include "plugins/devices/cpp/dev/stream_stage.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "infra/plugins/instances.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/value.hpp"
#include "infra/tree/values.hpp"
#include "tests/infra/tree_fixture.hpp"
#include "tests/plugins/devices/cpp/stage_fixture.hpp"

namespace {

using infra::path;
using namespace std::chrono_literals;
using namespace stage_test;

// Atomic, because a test polls the count while a relay may be destroyed on another thread.
std::atomic<int> relays_alive{0};
// Set before a "hold" record is written.
std::shared_ptr<Gate> relay_gate;

// Passes every record on to its controlled output `out`; "boom" fails it, "let go"
// drops its own instance from the record handler and "hold" waits at the gate.
class Relay final : public dev::StreamStage {
public:
    Relay(path address, infra::Owner& owner) : StreamStage(std::move(address), owner) { ++relays_alive; }
    ~Relay() override { --relays_alive; }

    // Builds the stage's part of the tree in the order its callbacks need. The values and the
    // output exist before follow_input is called, because taking an input leads to source_changed,
    // which writes state and changes, and to consume, which writes to output.
    void publish() {
        (void)infra::unchecked::mkdir(address / "src", owner);
        dev::publish_stage_value(address / "state", "no-source", *owner, dev::StageValue::readonly);
        dev::publish_stage_value(address / "error", "", *owner, dev::StageValue::readonly);
        dev::publish_stage_value(address / "changes", "0", *owner, dev::StageValue::readonly);
        auto out = infra::must(infra::unchecked::make_stream_at(address / "out", 64, owner));
        (void)out->configure_flow({64, 4096});
        // Kept twice: consume writes through this member, while the list is what the base goes by
        // to finish or abort the outputs.
        output = out;
        outputs.push_back(output);
        follow_input();
    }

protected:
    // Accepts every path, so the refusals seen in the tests come from the base and not from this
    // check.
    infra::Result<void> may_read_input(const infra::path&) const override { return {}; }
    // Counts each call, with or without a stream, so a test can tell a retaken input from one left
    // alone even when state reads "ready" both times.
    void source_changed(bool has_stream) override {
        dev::put_stage_value(address / "changes", std::to_string(++changes));
        dev::put_stage_value(address / "state", has_stream ? "ready" : "no-source");
    }
    void consume(infra::StreamRead read) override {
        // Only records are passed on. The relay does nothing itself at the end of its input, so
        // finishing the output is left to the base.
        if (read.status != infra::StreamRead::record) return;
        if (read.bytes == "boom") throw std::runtime_error("boom");
        // Returns normally after failing the input, so the base has to notice the failure itself
        // when no exception reports it.
        if (read.bytes == "input fails") {
            // The producer fails while this record is handled, before it is confirmed.
            infra::resolve(path("/mnt/mem/in"))->node->abort_flow("truncated record payload");
            return;
        }
        // The handler drops the instance it is running in, so it returns at once and touches no
        // member after the release.
        if (read.bytes == "let go") {
            (void)infra::release_instance("/stages", std::string(address.name()));
            return;
        }
        // The wait takes the consumer's interrupt token, which lets the stage's stop end it. The
        // write to state comes before leave, so a test that sees the gate left knows the write was
        // made.
        if (read.bytes == "hold") {
            // Let go by the stage's stop; what it writes then needs the tree it lives in.
            relay_gate->hold(consumer->interrupt_token());
            dev::put_stage_value(address / "state", "held");
            relay_gate->leave();
            return;
        }
        (void)output->write_wait(read.bytes, {}, std::chrono::steady_clock::time_point::max());
    }

private:
    std::shared_ptr<infra::StreamNode> output;
    int changes = 0;
};

// Gives each test a tree with the relay kind registered and /mnt/mem in place for its streams. The
// usual path is make, then link, then waiting for a state.
class StreamStages : public infra::testing::TreeTest {
protected:
    void SetUp() override {
        infra::register_kind({"/stages", "test-relay", nullptr, &dev::make_stream_stage<Relay>});
        ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem"), nullptr, true));
    }
    // On failure the test is marked failed and gets a path that is not a stage, so its later
    // checks fail without dereferencing an error result.
    path make() {
        std::string id;
        auto made = infra::make_instance("/stages", "test-relay", id, path("/"), {"create"});
        EXPECT_TRUE(made) << (made ? "" : made.error());
        return made ? *made : path("/nowhere");
    }
    // Replaces the stage's input. The removal's result is ignored because a fresh stage has no
    // link yet.
    void link(const path& stage, const path& target) {
        (void)infra::unchecked::rm(stage / "src/0");
        ASSERT_TRUE(infra::unchecked::symlink(target, stage / "src/0", nullptr));
    }
    // Makes a stream with flow control configured but not started. The result is dereferenced
    // unchecked, so the path must be free and its parent present.
    std::shared_ptr<infra::StreamNode> controlled(const path& at) {
        auto made = *infra::unchecked::make_stream_at(at, 8, nullptr);
        EXPECT_TRUE(made->configure_flow({8, 1024}));
        return made;
    }
};

TEST_F(StreamStages, ANewLinkToTheSameStreamTakesNothingNew) {
    ASSERT_TRUE(infra::unchecked::make_stream_at(path("/mnt/mem/a"), 8, nullptr));
    ASSERT_TRUE(infra::unchecked::make_stream_at(path("/mnt/mem/b"), 8, nullptr));
    const path stage = make();
    link(stage, path("/mnt/mem/a"));
    ASSERT_TRUE(reaches(stage, "ready"));
    // Read from the stage instead of assumed, so the later checks depend on the difference alone.
    const std::string taken = text(stage / "changes");
    // Another link node, by another text, naming the same stream.
    ASSERT_TRUE(
        infra::unchecked::adopt(stage / "src/0", std::make_shared<infra::LinkNode>("/mnt/mem/../mem/a"), nullptr));
    // That nothing happens cannot be waited for, so the stage gets a fixed time in which a wrong
    // retake would show.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(text(stage / "changes"), taken);
    ASSERT_TRUE(infra::unchecked::adopt(stage / "src/0", std::make_shared<infra::LinkNode>("/mnt/mem/b"), nullptr));
    // Exactly one more change is expected: if the count was 1, it must become 2, and a second take
    // would make it 3.
    EXPECT_TRUE(eventually([&] { return text(stage / "changes") == std::to_string(std::stoi(taken) + 1); },
                           "the new stream to be taken"));
    EXPECT_EQ(text(stage / "state"), "ready");
}

TEST_F(StreamStages, OwnOutputAndNonStreamsAreRefused) {
    ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/value"), "text", nullptr));
    struct Case {
        // A function, because the path of a stage's own output is known only once the stage has
        // been made.
        std::function<path(const path&)> target;
        std::string error;
    } cases[] = {
        {[](const path& stage) { return stage / "out"; }, "src/0 cannot consume this stage's own output"},
        {[](const path&) { return path("/mnt/mem/value"); }, "src/0 must expose a stream"},
        {[](const path&) { return path("/mnt/mem"); }, "src/0 must expose a stream"},
    };
    for (const auto& c : cases) {
        // Each case needs a new stage, since the one before ends in the failed state.
        const path stage = make();
        link(stage, c.target(stage));
        ASSERT_TRUE(reaches(stage, "failed"));
        EXPECT_EQ(text(stage / "error"), c.error);
        EXPECT_EQ(infra::resolve(stage / "out")->node->flow_state()->error, c.error);
    }
}

// The confirmed reader is opened and the output's flow started before the stage is linked, and the
// input's flow starts once the stage is ready. Both records and the finish are written before
// anything is read downstream, so the finish must wait behind the records.
TEST_F(StreamStages, AControlledRunFinishesItsOutputsAfterItsInput) {
    auto input = controlled(path("/mnt/mem/in"));
    const path stage = make();
    auto out = infra::resolve(stage / "out")->node;
    auto downstream = out->open_confirmed();
    ASSERT_TRUE(out->start_flow());
    link(stage, path("/mnt/mem/in"));
    ASSERT_TRUE(reaches(stage, "ready"));
    ASSERT_TRUE(input->start_flow());
    for (std::string_view record : {"one", "two"})
        ASSERT_EQ(input->write_wait(record, {}, std::chrono::steady_clock::time_point::max()),
                  infra::WriteResult::Written);
    ASSERT_TRUE(input->finish_stream());
    for (std::string_view record : {"one", "two"}) {
        infra::StreamRead got = (*downstream)->read(5000ms, [] { return false; });
        ASSERT_EQ(got.bytes, record);
        // Each record is accepted before the next read, as the reader was opened for confirmed
        // delivery.
        ASSERT_TRUE(got.acknowledgement->accept());
    }
    EXPECT_EQ((*downstream)->read(5000ms, [] { return false; }).status, infra::StreamRead::finished);
    ASSERT_TRUE(reaches(stage, "finished"));
    // Polled, because the input drains through confirmations made by the stage and not by this
    // thread.
    EXPECT_TRUE(eventually([&] { return input->flow_state()->drained; }, "the input to drain"));
}

// The stage's own failure, and its input's while it handles a record: each aborts the input
// and the outputs, and the stage says why.
TEST_F(StreamStages, AFailureAbortsTheInputAndTheOutputs) {
    struct Case {
        std::string_view record, stage_error, input_error;
    } cases[] = {
        {"boom", "boom", "boom"},
        {"input fails", "controlled input interrupted", "truncated record payload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.record));
        (void)infra::unchecked::rm(path("/mnt/mem/in"));
        // A new input for each pass, since the last one was aborted, and the old node is removed
        // first to free the path.
        auto input = controlled(path("/mnt/mem/in"));
        const path stage = make();
        auto out = infra::resolve(stage / "out")->node;
        auto downstream = out->open_confirmed();
        link(stage, path("/mnt/mem/in"));
        ASSERT_TRUE(reaches(stage, "ready"));
        ASSERT_TRUE(input->start_flow());
        ASSERT_EQ(input->write_wait(c.record, {}, std::chrono::steady_clock::time_point::max()),
                  infra::WriteResult::Written);
        ASSERT_TRUE(reaches(stage, "failed"));
        // In the first case all three errors read "boom". In the second the input keeps the
        // producer's own reason, while the stage and its output report that the input was
        // interrupted.
        EXPECT_EQ(text(stage / "error"), c.stage_error);
        EXPECT_EQ(input->flow_state()->error, c.input_error);
        EXPECT_EQ(out->flow_state()->error, c.stage_error);
        // A writer waiting on the failed input is woken, not left waiting.
        EXPECT_NE(input->write_wait("late", {}, std::chrono::steady_clock::time_point::max()),
                  infra::WriteResult::Written);
    }
}

TEST_F(StreamStages, LettingGoFromItsOwnRecordHandler) {
    ASSERT_TRUE(infra::unchecked::make_stream_at(path("/mnt/mem/a"), 8, nullptr));
    // The count is compared with this instead of zero, so relays still alive from elsewhere do not
    // matter.
    const int before = relays_alive.load();
    const path stage = make();
    link(stage, path("/mnt/mem/a"));
    ASSERT_TRUE(reaches(stage, "ready"));
    ASSERT_TRUE(infra::unchecked::write(path("/mnt/mem/a"), "let go"));
    // The release happens while a record is being handled, so destruction may come after the
    // handler returns and has to be waited for.
    EXPECT_TRUE(eventually([&] { return relays_alive.load() == before; }, "the relay to be destroyed"));
    EXPECT_FALSE(infra::exists(stage));
}

// The gate fixes the order: the handler is known to be inside before the tree is dropped, and the
// gate records whether it was still inside when the tree ended.
TEST_F(StreamStages, TheTreesTeardownStopsAStageBusyInItsHandlerWhileTheTreeIsLive) {
    ASSERT_TRUE(infra::unchecked::make_stream_at(path("/mnt/mem/a"), 8, nullptr));
    const path stage = make();
    link(stage, path("/mnt/mem/a"));
    ASSERT_TRUE(reaches(stage, "ready"));
    auto gate = std::make_shared<Gate>();
    // Set before the record is written, because the handler dereferences this pointer without a
    // check.
    relay_gate = gate;
    Gate::arm(gate);
    ASSERT_TRUE(infra::unchecked::write(path("/mnt/mem/a"), "hold"));
    ASSERT_TRUE(gate->entered());
    root.reset();
    // An empty optional fails too, so the tree's end must have been recorded and the handler must
    // have been out by then.
    EXPECT_EQ(gate->inside_at_tree_end(), std::optional<bool>(false))
        << "the stage's thread was still in its handler when the tree's teardown ended";
    ASSERT_TRUE(gate->left());
    // Cleared only after the handler has left, since the handler still calls through this pointer
    // on its way out.
    relay_gate.reset();
}

}  // namespace
