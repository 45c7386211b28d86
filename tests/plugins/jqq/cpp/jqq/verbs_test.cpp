/*
 * Runs the jqq verbs through the command layer against a fake link in the tree, and checks exit
 * status, error text, printed output and the nodes left behind. Tests on VerbTest share its link
 * and its helper for running a verb; the option-stripping test is a plain function check. Pumps
 * are kept in a list reached through free functions, outside the fixture, so a test that starts
 * one relies on the fixture's destructor to stop it.
 */
#include "plugins/jqq/cpp/jqq/verbs.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"
#include "tests/plugins/protocols/cpp/link_tree.hpp"

namespace jqq {
namespace {

using protocol::testing::LinkTreeTest;

const std::string bin = "/protocols/registered/jqq/bin/";

class VerbTest : public LinkTreeTest {
protected:
    // This body runs before link and the LinkTreeTest base are destroyed, so a pump left running
    // by a failed test is stopped while both still exist and does not show up in the next test's
    // pump_list.
    ~VerbTest() override {
        for (const auto& key : jqqproto::pump_list()) jqqproto::pump_stop(key);
    }
    // The last path part, 3, is also the pump's key: pump_list is expected to hold "3" once this
    // link is pumped.
    infra::path link = fake_link("/mnt/mem/3", 3);
    // The words are taken by value, so the full command path can be put in front without touching
    // the caller's list: verb("pump", {"0", "1"}) runs /protocols/registered/jqq/bin/pump 0 1.
    comm::testing::Ran verb(std::string name, std::vector<std::string> words = {}) {
        words.insert(words.begin(), bin + name);
        return run(words);
    }
};

TEST(ImplChoice, StrippingTheOption) {
    using W = std::vector<std::string>;
    // In the two-word form the value goes with the option, or "lua" would be left behind as an
    // operand.
    EXPECT_EQ(strip_impl_options({"probe", "--impl", "lua", "/conn/live/0"}), (W{"probe", "/conn/live/0"}));
    // Words after -- are operands, so the second --impl=lua stays although it looks like the
    // option.
    EXPECT_EQ(strip_impl_options({"probe", "--impl=cpp", "--", "--impl=lua"}), (W{"probe", "--", "--impl=lua"}));
    // A trailing --impl has no value to take along; it is dropped alone.
    EXPECT_EQ(strip_impl_options({"probe", "0", "--impl"}), (W{"probe", "0"}));
}

TEST_F(VerbTest, ImplChoiceByOptionAndSetting) {
    // Folds the choice or its error text into one string, so that each case below is a single
    // comparison.
    auto choose = [](std::vector<std::string> words) {
        words.insert(words.begin(), "pump");
        auto args = infra::parse_args(words, {"--impl="});
        auto impl = choose_impl(*args);
        return impl ? (*impl == Impl::cpp ? std::string("cpp") : std::string("lua")) : impl.error();
    };
    EXPECT_EQ(read("/settings/protocols/registered/jqq/impl"), "cpp");
    EXPECT_EQ(choose({}), "cpp");
    EXPECT_EQ(choose({"--impl=lua"}), "lua");
    // A repeated option is refused even when both values agree.
    EXPECT_EQ(choose({"--impl=cpp", "--impl=cpp"}), "--impl: specify lua or cpp only once");
    EXPECT_EQ(choose({"--impl=CPP"}), "--impl: use lua or cpp");
    setting("protocols/registered/jqq/impl", "lua");
    // With no option given the setting decides; above, --impl=lua won over a setting of cpp.
    EXPECT_EQ(choose({}), "lua");
    // The setting takes only its two words.
    for (const char* text : {"CPP", "cpp "})
        EXPECT_FALSE(infra::unchecked::write("/settings/protocols/registered/jqq/impl", text)) << text;
    // The refused writes left the earlier value in place.
    EXPECT_EQ(choose({}), "lua");
}

TEST_F(VerbTest, PumpWordsAndStatuses) {
    EXPECT_EQ(verb("pump").error,
              "usage: /protocols/registered/jqq/bin/pump <link> [--in=N] [--out=N] [--impl=lua|cpp] [--off]");
    EXPECT_EQ(verb("pump", {"0", "1"}).error, "pump: supply exactly one link");
    EXPECT_EQ(verb("pump", {"0", "--in=70000"}).error, "pump pipe: supply a whole number between 0 and 65535");
    EXPECT_EQ(verb("pump", {"0", "--out=-1"}).error, "pump pipe: supply a whole number between 0 and 65535");
    // With no pump running, --off has nothing to stop and reports that by status 1 alone.
    auto off = verb("pump", {link.str(), "--off"});
    EXPECT_EQ(off.status, 1);
    EXPECT_EQ(off.out, "");  // no text of its own: the command layer says only the status
    EXPECT_EQ(verb("pump", {link.str()}).status, 0);
    // Pumping a link that is already pumped succeeds, and the list still has one entry for it.
    EXPECT_EQ(verb("pump", {link.str()}).status, 0);
    EXPECT_EQ(jqqproto::pump_list(), std::vector<std::string>{"3"});
    EXPECT_EQ(read("/mnt/mem/3/jqq/pump"), "cpp");
    // Other pipes take effect on a pumped link without an --off first, as the last log line shows.
    EXPECT_EQ(verb("pump", {link.str(), "--in=1", "--no-out"}).status, 0);
    auto lines = logged("jqq");
    // Guards the index below: size() is unsigned, so size() - 2 on a shorter log would wrap to a
    // huge number.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "[info] /mnt/mem/3/in/0: pumping (cpp)");
    EXPECT_EQ(lines.back(), "[info] /mnt/mem/3/in/1: pumping (cpp, inbound only)");
    EXPECT_EQ(verb("pump", {link.str(), "--off"}).status, 0);
    // Stopping the pump also removes the node that named its implementation.
    EXPECT_FALSE(infra::exists(link / "jqq/pump"));
}

TEST_F(VerbTest, AnOccupiedControlLockRefusesEveryVerbThatNeedsIt) {
    ASSERT_TRUE(infra::unchecked::mkdirp(link / "jqq", nullptr, true));
    // A plain value stands where the lock belongs, so the verb cannot take it and must give up.
    ASSERT_TRUE(infra::unchecked::mkvalue(link / "jqq/control-lock", "mine", nullptr));
    EXPECT_EQ(verb("pump", {link.str()}).error, "protocol control-lock is unavailable");
}

TEST_F(VerbTest, ALuaPumpWithoutAnInterpreterIsRefused) {
    EXPECT_EQ(verb("probe", {link.str(), "--impl=lua"}).error,
              "this build has no interpreter, and the Lua implementation is a script");
}

TEST_F(VerbTest, ProbeRefusals) {
    ASSERT_TRUE(infra::unchecked::write(link / "state", "connecting"));
    EXPECT_EQ(verb("probe", {link.str()}).error, "/mnt/mem/3: the link is connecting");
    // Back to connected, so that the refusals below come from the words and the timeout, not from
    // the link's state.
    ASSERT_TRUE(infra::unchecked::write(link / "state", "connected"));
    EXPECT_EQ(verb("probe", {"/mnt/mem/none"}).error,
              "/mnt/mem/none: no such link — /conn/bin/list shows what is open");
    EXPECT_EQ(verb("probe", {link.str(), "5", "3"}).error, "use addresses in ascending order");
    EXPECT_EQ(verb("probe", {link.str(), "1", "2", "3"}).error,
              "usage: /protocols/registered/jqq/bin/probe <link> [address | first last] [--impl=lua|cpp]");
    // 128 is one past the highest address, and 1.5 is not a whole number.
    for (const char* word : {"128", "1.5"}) {
        auto ran = verb("probe", {link.str(), word});
        EXPECT_EQ(ran.status, 1);
        // This refusal is printed to the output in bright red (ANSI 91, reset by 0), not returned
        // as the error.
        EXPECT_EQ(ran.out, "\033[91m" + std::string(word) + ": an address is a number between 0 and 127\033[0m\n");
    }
    // Zero is not positive, 3601 is one second too long, and 0.0001 s is a tenth of a millisecond,
    // refused although positive.
    for (const char* timeout : {"--timeout=0", "--timeout=3601", "--timeout=0.0001"})
        EXPECT_EQ(verb("probe", {link.str(), "3", timeout}).error,
                  "--timeout: use a positive number of seconds, at most 3600")
            << timeout;
    // The setting counts milliseconds where the option counts seconds; 3600000 ms is the same
    // one-hour limit.
    setting("probe/timeout", "abc");
    EXPECT_EQ(verb("probe", {link.str(), "3"}).error, "probe/timeout: use positive milliseconds, at most 3600000");
}

TEST_F(VerbTest, ProbeOfASilentAddress) {
    // Long enough that a loaded machine still takes the protocol instance in time, so the
    // silence is what the probe reports.
    auto ran = verb("probe", {link.str(), "3", "--timeout=0.5"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "\033[91mjqq: no answer from address 3 within 0.5 s\033[0m\n");
    // A sweep in which nobody answers also ends with status 1, but prints a plain summary; asked
    // for 0 to 2, it names 1 to 2 as the published range.
    auto sweep = verb("probe", {link.str(), "0", "2", "--timeout=0.02"});
    EXPECT_EQ(sweep.status, 1);
    EXPECT_EQ(sweep.out, "0 device(s) answered, 0 published between 1 and 2\n");
}

TEST_F(VerbTest, ChannelVerb) {
    EXPECT_EQ(verb("channel", {"a"}).error, "use channel <output pipe> <input pipe>");
    EXPECT_EQ(verb("channel", {"a", "b", "c"}).error, "use channel <output pipe> <input pipe>");
    // The device gets a route under jqq/5, but no pump is started, which is what the refusal
    // names.
    bind_device(link, "0", "5");
    EXPECT_EQ(verb("channel", {(link / "jqq/5/out").str(), (link / "jqq/5/in").str()}).error,
              "the JQQ route has no command channel: start its pump first");
    auto first = verb("channel", {(link / "out/0").str(), (link / "in/0").str()});
    EXPECT_EQ(first.status, 0) << first.error;
    // Asking again for the same pair of pipes gives the first answer again, not a second channel.
    EXPECT_EQ(verb("channel", {(link / "out/0").str(), (link / "in/0").str()}).answer, first.answer);
}

TEST_F(VerbTest, LogEventsWordsAndTheirTaskNode) {
    ASSERT_TRUE(infra::unchecked::mkdirp(infra::path("/mnt/mem/dev0"), nullptr, true));
    EXPECT_EQ(verb("log-events").error, "usage: /protocols/registered/jqq/bin/log-events <gid> [--off]");
    EXPECT_EQ(verb("log-events", {"1", "2"}).error, "log-events: supply exactly one device");
    auto off = verb("log-events", {"/mnt/mem/dev0", "--off"});
    EXPECT_EQ(off.status, 1);
    EXPECT_EQ(off.out, "");  // no text of its own: the command layer says only the status
    // A foreign value sits under the task's name; both starting and --off must refuse instead of
    // replacing or removing it.
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/mnt/mem/dev0/jqq/events-task"), "x", nullptr));
    EXPECT_EQ(verb("log-events", {"/mnt/mem/dev0"}).error, "events-task is occupied by another node");
    EXPECT_EQ(verb("log-events", {"/mnt/mem/dev0", "--off"}).error, "events-task is occupied by another node");
}

}  // namespace
}  // namespace jqq
