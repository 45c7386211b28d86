// /dev/current: showing, selecting and clearing the device a bare word means.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "infra/exec/invoke.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/exec/verb_options.hpp"
#include "infra/watch/watch_at.hpp"
#include "plugins/devices/cpp/dev/device.hpp"
#include "tests/plugins/devices/cpp/device_fixture.hpp"

namespace dev::testing {
namespace {

// Link 0 is up and two devices are bound on it at addresses 1 and 2 before each test body starts.
// Binding selects neither of them, which the first check of ShowSelectAndClear depends on.
class CurrentTest : public DeviceTest {
protected:
    void SetUp() override {
        link("0");
        first = bind("jqq", "0", "1");
        second = bind("jqq", "0", "2");
    }
    // Taken by value because the verb's path goes in front: run() invokes the node at words[0], so
    // current({"1", "2"}) runs /dev/bin/current with the two words 1 and 2.
    Ran current(Words more) {
        more.insert(more.begin(), "/dev/bin/current");
        return run(more);
    }
    // The last part of a device's address, so /dev/live/3 gives 3; the verb accepts both forms.
    static std::string gid(const std::string& at) { return std::string(infra::path(at).name()); }

    std::string first;
    std::string second;
};

TEST_F(CurrentTest, WordsThatFitNoFormAreRefused) {
    const std::string usage = "current [gid | --none]; use --if-none <gid> to choose only when nothing is selected";
    // `none` and `--none` clear when they stand alone, but after --if-none they are refused like a
    // missing gid.
    for (const Words& words : {Words{"1", "2"}, Words{"--none", "1"}, Words{"--if-none"}, Words{"--if-none", "none"},
                               Words{"--if-none", "--none"}})
        EXPECT_EQ(current(words).error, usage) << words.size() << words[0];
    EXPECT_EQ(current({"--other"}).error, infra::parse_args({"current", "--other"}, {"--none", "--if-none"}).error());
    EXPECT_EQ(current({""}).error, "a device is `<gid>` or `/dev/live/<gid>`");
    // One level too deep, the directory itself, and a sibling of live: only a direct child of
    // /dev/live can name a device.
    for (const char* outside : {"/dev/live/3/bin", "/dev/live", "/dev/other/3"})
        EXPECT_EQ(current({outside}).error, fmt::format("{}: a bound device lives under /dev/live", outside));
    EXPECT_EQ(current({"999"}).error, "/dev/live/999 is not bound");
}

TEST_F(CurrentTest, ShowSelectAndClear) {
    // Having no selection is reported through status 1 and printed text, not through the error.
    Ran nothing = current({});
    EXPECT_EQ(nothing.status, 1);
    EXPECT_EQ(nothing.out, "no device is current — a bare `status` has nothing to mean\n");

    // A device verb of its own, so that the list after a selection has something in it.
    ASSERT_TRUE(infra::unchecked::insert(
        infra::path(first) / "bin/status",
        std::make_shared<infra::VerbNode>("— status",
                                          [](infra::ExecContext&, const Words&) -> infra::Result<int> { return 0; }),
        nullptr));
    // A value among the verbs: the list printed on selection must leave it out.
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path(first) / "bin/notes", "not a command", nullptr));
    Ran chosen = current({first});
    EXPECT_EQ(chosen.status, 0);
    EXPECT_EQ(chosen.out, green(first) + "extend run status stop-runs\n");
    // With false the link itself is returned rather than the device behind it, so the read gives
    // its stored text, which is relative to /dev.
    auto link = infra::resolve_entry("/dev/current", false);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->node->read().value_or("?"), "live/" + gid(first));
    link->reset();
    EXPECT_EQ(infra::link_target("/dev/current").value_or("?").str(), first);
    EXPECT_EQ(current({}).out, green(first));
    // A bare word now reaches the current device's own verb.
    EXPECT_EQ(infra::invoke_line(context, "status").error, "");

    // A standing selection satisfies --if-none before its gid is looked up: even 999, refused as
    // unbound when selected directly, gives status 0.
    EXPECT_EQ(current({"--if-none", gid(second)}).status, 0);
    EXPECT_EQ(current({"--if-none", "999"}).status, 0);
    EXPECT_EQ(current({}).out, green(first));

    // The second pass clears when nothing is selected any more, and must answer exactly as the
    // first did.
    for (const Words& clear : {Words{"none"}, Words{"--none"}}) {
        Ran cleared = current(clear);
        EXPECT_EQ(cleared.status, 0);
        EXPECT_EQ(cleared.out, green("no device is current"));
        EXPECT_FALSE(infra::exists("/dev/current"));
    }
    Ran defaulted = current({"--if-none", gid(second)});
    EXPECT_EQ(defaulted.status, 0);
    EXPECT_EQ(current({}).out, green(second));
}

TEST_F(CurrentTest, ReleasingTheCurrentDeviceClearsOnlyItsOwnSelection) {
    ASSERT_EQ(current({gid(first)}).status, 0);
    ASSERT_EQ(run({first + "/bin/release"}).status, 0);
    EXPECT_EQ(current({}).status, 1);
    EXPECT_FALSE(infra::exists("/dev/current"));

    const std::string third = bind("jqq", "0", "3");
    ASSERT_EQ(current({gid(second)}).status, 0);
    ASSERT_EQ(current({gid(third)}).status, 0);
    // The second device was current earlier but has been replaced, so its release must leave the
    // third selected.
    ASSERT_EQ(run({second + "/bin/release"}).status, 0);
    EXPECT_EQ(current({}).out, green(third));
}

TEST_F(CurrentTest, AChangeInProgressRefusesAnotherOrSatisfiesADefault) {
    // The selection hangs its link with watches firing on this thread: a change from there.
    Ran inner_change;
    Ran inner_default;
    // Runs inside the outer selection below. The test on inner_change keeps events from later
    // changes to the link from repeating the nested calls.
    infra::Watch watch = infra::add_watch("/dev", [&](const infra::Event& event) {
        if (event.name != "current" || !inner_change.out.empty() || !inner_change.error.empty()) return;
        inner_change = current({gid(second)});
        inner_default = current({"--if-none", gid(second)});
    });
    ASSERT_EQ(current({gid(first)}).status, 0);
    watch.cancel();
    // The nested change has to be refused at once: waiting would never end, as the outer change
    // can finish only after this callback returns.
    EXPECT_EQ(inner_change.error, "device selection is being changed; retry current after that operation finishes");
    EXPECT_EQ(inner_default.status, 0);
    EXPECT_EQ(current({}).out, green(first));
}

}  // namespace
}  // namespace dev::testing
