/*
 * Exercises protocol::ensure, which finds or makes the channel for a protocol over an output and
 * an input pipe. A channel is an instance in the /protocols catalog, named after the protocol and
 * the identity of the output's node, so the same pipes lead back to the same object. The tests
 * then check what ends a channel: removing a pipe or the whole link closes its mutex at once,
 * while its directory goes a little later. The last tests reach the same code through the catalog
 * and through the Modbus channel verb.
 */
#include "plugins/protocols/cpp/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "infra/plugins/instances.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "link_tree.hpp"

namespace protocol {
namespace {

using testing::LinkTreeTest;
using testing::wait_until;

class ChannelTest : public LinkTreeTest {
protected:
    // The members are initialised in this order, and the two pipes are built from link, so it has
    // to come first. Two rings on each side leave in/1 and out/1 free for tests that need another
    // pipe that exists.
    infra::path link = fake_link("/mnt/mem/link", 2);
    infra::path in = link / "in/0";
    infra::path out = link / "out/0";

    // Names of the channels now in the catalog, used to show that a refused or repeated call made
    // nothing new.
    std::vector<std::string> live() { return infra::list_instances(catalog); }
};

TEST_F(ChannelTest, EnsureMakesOneChannelNamedAfterTheOutputAndFindsItAgain) {
    auto first = ensure("jqq", out, in);
    ASSERT_TRUE(first) << first.error();
    // The identity is the node's id, not its path. A pipe made later at the same path has another
    // id and so gives another name.
    const std::string name = "jqq-" + std::to_string(identity(out));
    EXPECT_EQ((*first)->address.str(), "/protocols/live/" + name);
    EXPECT_EQ(read("/protocols/live/" + name + "/mutex"), "open");
    // The input is source 0 and the output source 1, the reverse of the order in which ensure
    // takes them.
    EXPECT_EQ(identity(infra::path("/protocols/live/" + name + "/src/0")), identity(in));
    EXPECT_EQ(identity(infra::path("/protocols/live/" + name + "/src/1")), identity(out));
    EXPECT_TRUE(infra::exists(infra::path("/protocols/live/" + name + "/bin/run")));

    auto again = ensure("jqq", out, in);
    ASSERT_TRUE(again) << again.error();
    // Compares the pointers: the second call must share the first object and its mutex, not make
    // an equal one.
    EXPECT_EQ(again->get(), first->get());
    EXPECT_EQ(live(), std::vector<std::string>{name});
}

TEST_F(ChannelTest, TwoCallersAtOnceGetTheSameChannel) {
    // Both start as failures, so a call that stored nothing would be caught by the checks below.
    infra::Result<std::shared_ptr<Channel>> a = infra::fail("not run"), b = infra::fail("not run");
    std::thread other([&] { b = ensure("jqq", out, in); });
    a = ensure("jqq", out, in);
    // b is written by the other thread and may be read only after the join.
    other.join();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(a->get(), b->get());
    EXPECT_EQ(live().size(), 1u);
}

TEST_F(ChannelTest, RefusalsOfEnsure) {
    ASSERT_TRUE(ensure("jqq", out, in));
    // The output already has a channel, found by its name, but that channel holds another input.
    // It is refused rather than moved to the new pipe.
    EXPECT_EQ(ensure("jqq", out, link / "in/1").error(),
              "the protocol pipe identities changed: create a channel over the current pipes");
    EXPECT_EQ(ensure("jqq", link / "out/9", in).error(), "the protocol input or output is unavailable");
    EXPECT_EQ(ensure("jqq", out, link / "in/9").error(), "the protocol input or output is unavailable");
    EXPECT_EQ(ensure("nosuch", out, in).error(), "nosuch: no such kind in /protocols");
    // None of the four refusals left a channel behind; the one from the start of the test remains.
    EXPECT_EQ(live().size(), 1u);
}

TEST_F(ChannelTest, AnotherProtocolOverTheSamePipesIsAnotherChannel) {
    auto jqq = ensure("jqq", out, in);
    auto modbus = ensure("modbus", out, in);
    ASSERT_TRUE(jqq && modbus);
    EXPECT_NE(jqq->get(), modbus->get());
    EXPECT_EQ((*modbus)->address.name(), "modbus-" + std::to_string(identity(out)));
}

TEST_F(ChannelTest, RemovingAPipeClosesTheChannel) {
    auto channel = ensure("jqq", out, in);
    ASSERT_TRUE(channel);
    const infra::path at = (*channel)->address;
    ASSERT_TRUE(infra::unchecked::rm(in));
    EXPECT_TRUE((*channel)->mutex->closed());
    // The mutex is closed by the time rm returns, but the directory leaves the tree later, so this
    // has to wait.
    EXPECT_TRUE(wait_until([&] { return !infra::exists(infra::path(at.str())); }));
    // Taking the mutex of a closed channel gives an error that says so. The deadline of one second
    // keeps the test from hanging if closing failed to reach it.
    auto taken = (*channel)->mutex->acquire(std::chrono::steady_clock::now() + std::chrono::seconds(1), {});
    EXPECT_EQ(taken.error(), "the instance is closed");
}

TEST_F(ChannelTest, RemovingTheLinkClosesTheChannel) {
    auto channel = ensure("jqq", out, in);
    ASSERT_TRUE(channel);
    auto gone = infra::resolve(link.parent());
    ASSERT_TRUE(gone);
    // Removes the link as a whole, by name and node, from its parent. The pipes go with it, and
    // that alone must close the channel.
    ASSERT_TRUE(gone->node->remove_if_same(link.name(), infra::resolve(link)->node, true));
    EXPECT_TRUE((*channel)->mutex->closed());
}

TEST_F(ChannelTest, ANewOutputPipeAtTheSameAddressGetsANewChannel) {
    auto first = ensure("jqq", out, in);
    ASSERT_TRUE(first);
    ASSERT_TRUE(infra::unchecked::rm(out));
    // Same path, new node, new id: the name changes, so the old channel can't be taken for the new
    // one.
    ASSERT_TRUE(infra::unchecked::make_stream_at(out, 16, nullptr));
    auto second = ensure("jqq", out, in);
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE((*second)->address, (*first)->address);
}

TEST_F(ChannelTest, MadeThroughTheCatalogWithoutPipesIsRefused) {
    std::string id = "bare";
    // Goes past ensure straight to the catalog, so the channel itself must refuse to be made
    // without both pipes. The second attempt names only the input.
    auto made = infra::make_instance(catalog, "jqq", id, infra::path("/"), {"channel"});
    EXPECT_EQ(made.error(), "a protocol channel needs existing input and output pipes");
    id = "half";
    made = infra::make_instance(catalog, "jqq", id, infra::path("/"), {"channel", "--input", in.str()});
    EXPECT_EQ(made.error(), "a protocol channel needs existing input and output pipes");
}

TEST_F(ChannelTest, ModbusChannelVerb) {
    const std::string verb = "/protocols/registered/modbus/bin/channel";
    for (const auto& words :
         {std::vector<std::string>{verb, out.str()}, std::vector<std::string>{verb, out.str(), in.str(), in.str()}}) {
        auto ran = run(words);
        EXPECT_EQ(ran.error, "use channel <output pipe> <input pipe>");
    }
    // Neither call with a wrong number of words may have made a channel.
    EXPECT_TRUE(live().empty());
    auto first = run({verb, out.str(), in.str()});
    EXPECT_EQ(first.status, 0) << first.error;
    EXPECT_EQ(first.answer, "/protocols/live/modbus-" + std::to_string(identity(out)));
    EXPECT_EQ(run({verb, out.str(), in.str()}).answer, first.answer);
    // Swapped, the input names another output pipe and so another channel.
    auto swapped = run({verb, in.str(), out.str()});
    EXPECT_EQ(swapped.answer, "/protocols/live/modbus-" + std::to_string(identity(in)));
    // The swapped call has just made a channel with this output, so giving it a third pipe as
    // input is refused as in ensure.
    EXPECT_EQ(run({verb, in.str(), (link / "out/1").str()}).error,
              "the protocol pipe identities changed: create a channel over the current pipes");
}

}  // namespace
}  // namespace protocol
