// The discover command over transports with scripted scans, the start-up
// declarations of the layer, and the registry's once-per-tree rules.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "comm/discover.hpp"
#include "comm/install.hpp"
#include "comm/link.hpp"
#include "comm/registry.hpp"
#include "comm/transport_dir.hpp"
#include "comm_fixture.hpp"
#include "infra/exec/log.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/plugins/instances.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/ops.hpp"

namespace comm::testing {
namespace {

// A scan that reports n endpoints, or waits until it is let go or cancelled.
struct Scripted {
    int endpoints = 0;
    bool hangs = false;
    // Shared by every copy of the script, so a test can release, or watch, the scan it handed to
    // add().
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

// Starts each test with no transports, so the exact output depends only on what the test adds. The
// bin directory stays, because the discover verb is run from it.
class DiscoverTest : public CommTest {
protected:
    DiscoverTest() {
        // The host's own transports stay out of these runs.
        auto transports = infra::resolve("/transports");
        for (const auto& name : infra::unchecked::list_names("/transports"))
            if (name != "bin") transports->node->retract(name);
    }
    // Publishes a transport whose scan follows the script: {2} reports e0 and e1, which discover
    // prints as 2 found. A slow one is passed over unless it is named.
    void add(std::string name, Scripted script, bool slow = false) {
        Transport t;
        t.name = std::move(name);
        t.slow = slow;
        auto stop = script.stop;
        t.scan = [script, stop](const Report& report) {
            for (int i = 0; i < script.endpoints; ++i) report({"e" + std::to_string(i), "NETW/127.0.0.1/1/1000", {}});
            // The limit of 20 seconds lets the scan's thread end even if nobody cancels it.
            if (script.hangs) wait_until([&] { return stop->load(); }, std::chrono::seconds(20));
        };
        // Cancelling only raises the flag; the scan sees it at its next poll and returns by
        // itself.
        t.cancel = [stop] { stop->store(true); };
        auto made = publish_transport(std::move(t));
        // A failed assertion here leaves add() only, so the test body would carry on without the
        // transport.
        ASSERT_TRUE(made) << made.error();
    }
};

// The transports are added as usb, serial, bt, but the results come out sorted by name. The plain
// directory has no scan and is not mentioned in a sweep, while naming it gets a line of its own.
TEST_F(DiscoverTest, SweepsQuickTransportsAndReportsInNameOrder) {
    add("usb", {2});
    add("serial", {1});
    add("bt", {5}, true);
    ASSERT_TRUE(infra::resolve("/transports")->node->insert("plain", std::make_shared<infra::MemDir>()));
    auto ran = run({"/transports/bin/discover"});
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_EQ(ran.out, "serial: 1 found\nusb: 2 found\n(skipped bt — slow; name one to scan it)\n");
    // A scan's thread finishes just after its state is final.
    ASSERT_TRUE(wait_until([] { return !infra::unchecked::stat("/transports/usb").extra.contains("dev.scanning"); }));
    // Naming bt overrides its slow mark. Remarks about names that cannot be scanned come first,
    // then the results by name, so bt precedes usb although usb was asked for first. One unknown
    // name makes the status 1 without stopping the other scans.
    auto named = run({"/transports/bin/discover", "usb", "bt", "nosuch", "plain"});
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.out,
              "\033[91mno transport called 'nosuch' — try `discover` with no argument\033[0m\n"
              "plain does not enumerate — nothing announces itself there\n"
              "bt: 5 found\nusb: 2 found\n");
}

// With no transports at all, even a named one gets the general warning and status 0, not the error
// for an unknown name.
TEST_F(DiscoverTest, NothingRegistered) {
    auto ran = run({"/transports/bin/discover", "usb"});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "\033[93mno transports are registered\033[0m\n");
}

// An exception thrown by a scan does not escape its thread: its text becomes the reason on the
// transport's line, and the command ends with 1.
TEST_F(DiscoverTest, AFailedScanIsAnError) {
    Transport t;
    t.name = "broken";
    t.scan = [](const Report&) { throw std::runtime_error("adapter unplugged"); };
    ASSERT_TRUE(publish_transport(std::move(t)));
    auto ran = run({"/transports/bin/discover", "broken"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "\033[91mbroken: failed — adapter unplugged\033[0m\n");
}

// A second thread raises the interrupt while discover waits on a scan that would otherwise hang.
// The quick scan may or may not be reported by then, so the output is searched for the cancel
// message instead of being compared whole.
TEST_F(DiscoverTest, InterruptCancelsEveryStartedScan) {
    Scripted hanging{0, true};
    add("slowpoke", hanging);
    add("quick", {1});
    add("lazy", {0}, true);
    std::thread interrupter([&] {
        // Raising the flag only once the scan is running makes sure there is something to cancel.
        wait_until([&] { return read("/transports/slowpoke/state") == "scanning"; });
        context.run->raised.store(true);
    });
    auto ran = run({"/transports/bin/discover"});
    interrupter.join();
    EXPECT_EQ(ran.status, 1);
    // Only the transport's cancel sets this flag here; the scan's own time limit would leave it
    // false.
    EXPECT_TRUE(hanging.stop->load());
    EXPECT_NE(ran.out.find("\033[93mScan cancelled.\033[0m\n"), std::string::npos) << ran.out;
    EXPECT_TRUE(ran.out.ends_with("(skipped lazy — slow; name one to scan it)\n")) << ran.out;
    // The command can return before the cancelled scan's thread has wound up, so the final state
    // is waited for.
    EXPECT_TRUE(wait_until([&] { return read("/transports/slowpoke/state") == "cancelled"; }));
}

// The hanging scan keeps discover waiting while the other transport finishes and is removed. Its
// three endpoints then go unreported, and its absence is not an error.
TEST_F(DiscoverTest, ATransportRemovedWhileWaitingSaysNothing) {
    Scripted hanging{0, true};
    add("first", hanging);
    add("second", {3});
    std::thread remover([&] {
        wait_until([&] {
            // Generation 1 together with idle shows that the scan has run and is over; idle alone
            // would not show that it ran.
            return read("/transports/first/state") == "scanning" && read("/transports/second/generation") == "1" &&
                   read("/transports/second/state") == "idle";
        });
        // The removal must come before the release, or discover could print the second transport's
        // result first. The flag is set directly, not through cancel, so the first scan ends
        // normally with 0 found.
        infra::resolve("/transports")->node->retract("second");
        hanging.stop->store(true);
    });
    auto ran = run({"/transports/bin/discover"});
    remover.join();
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_EQ(ran.out, "first: 0 found\n");
}

TEST_F(DiscoverTest, UserRunsDiscoverTheVerbIsDeclared) {
    auto verb = std::dynamic_pointer_cast<infra::VerbNode>(infra::resolve("/transports/bin/discover")->node);
    ASSERT_TRUE(verb);
    EXPECT_EQ(verb->usage(), "[transport...] — look for what could be connected to");
}

using LayerTest = CommTest;

// Uses the plain fixture, which leaves the host's transports in place. The empty expected texts
// still prove that those settings exist, since a failed read comes back in angle brackets.
TEST_F(LayerTest, StartUpDeclaresSettingsKindsAndTransports) {
    struct Case {
        const char* path;
        const char* text;
    } cases[] = {{"/settings/net/keepalive-idle", "5"},  {"/settings/net/keepalive-interval", "2"},
                 {"/settings/net/keepalive-count", "3"}, {"/settings/usb/ftdi-scan", "1"},
                 {"/settings/usb/ftdi-vid", "0x0403"},   {"/settings/usb/rescan-after", "2000"},
                 {"/settings/bt/channel", "1"},          {"/settings/bt/timeout", "60000"},
                 {"/settings/net/manual-host", ""},      {"/settings/net/manual-port", ""}};
    for (const auto& c : cases) EXPECT_EQ(read(c.path), c.text) << c.path;
    EXPECT_EQ(infra::unchecked::stat("/settings/usb/ftdi-scan").extra["settings.choices"], "1 0");
    EXPECT_EQ(infra::unchecked::stat("/settings/usb/ftdi-scan").hint.find("libftdi"), std::string::npos);
    for (const char* kind : {"/conn/registered/connection", "/conn/services/registered/connection"})
        EXPECT_TRUE(infra::is_dir(kind)) << kind;
    for (const char* t : {"usb", "serial", "bt", "net", "listen"})
        EXPECT_EQ(infra::unchecked::stat(infra::path("/transports") / t).extra["dev.transport"], t);
    EXPECT_EQ(infra::unchecked::stat("/conn/live").caption, "Links that are open");
    EXPECT_EQ(infra::unchecked::stat("/conn").caption, "The link layer");
    EXPECT_EQ(infra::unchecked::stat("/conn/services/live").caption, "Service sockets");
    EXPECT_TRUE(infra::is_executable("/conn/bin/drop"));
    EXPECT_TRUE(infra::is_dir("/plugins/comm"));

    // A second start-up run changes nothing and installs nothing twice.
    comm::install();
    EXPECT_EQ(infra::unchecked::list_names("/conn/bin").size(), 4U);
}

// The backend's level word picks the log level, and NET lands at debug, hence the setting on the
// first line. A trailing newline is dropped and a null message gets a stock text.
TEST_F(LayerTest, BackendDiagnosticsReachTheLog) {
    setting("log/level", "debug");
    detail::on_backend_log("WARNING", 0, "slow bus");
    detail::on_backend_log("ERROR", 0, "no device\n");
    detail::on_backend_log("NET", 0, nullptr);
    auto lines = logged();
    ASSERT_GE(lines.size(), 3U);
    // Start-up may have logged lines of its own, so only the last three are compared.
    std::vector<std::string> tail(lines.end() - 3, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"[warning] WARNING: slow bus", "[error] ERROR: no device",
                                              "[debug] NET: backend diagnostic"}));
}

// Numbers outside 1 to 600 are pulled to the nearer end, so 0 gives 1 and 9999 gives 600. Text
// that is no number gives the fallback, 2.
TEST_F(LayerTest, SettingsInRange) {
    setting("net/keepalive-interval", "0");
    EXPECT_EQ(detail::setting_in_range("/settings/net/keepalive-interval", 2, 1, 600), 1);
    setting("net/keepalive-interval", "9999");
    EXPECT_EQ(detail::setting_in_range("/settings/net/keepalive-interval", 2, 1, 600), 600);
    setting("net/keepalive-interval", "two");
    EXPECT_EQ(detail::setting_in_range("/settings/net/keepalive-interval", 2, 1, 600), 2);
}

// An id that no link has still yields a path, under /conn/live. A link made under /conn/services
// is found by its id alone, and its path then points there.
TEST_F(LayerTest, LookupsOfLinksById) {
    EXPECT_EQ(detail::link_path("4242").str(), "/conn/live/4242");
    EXPECT_EQ(link_address("4242").str(), "/conn/live/4242");
    std::string id;
    ASSERT_TRUE(infra::make_instance("/conn/services", "connection", id, infra::path("/"),
                                     {"connection", "--conn=MCST/239.1.2.3/5000/1"}));
    ASSERT_TRUE(detail::find_link(id));
    EXPECT_EQ(detail::link_path(id).str(), "/conn/services/live/" + id);
    EXPECT_EQ(detail::list_link_ids(), std::vector<std::string>{id});
}

// Stands outside the fixture because it must destroy and rebuild the tree itself.
TEST(LayerTeardown, ATreeGoesWithItsLinksClosed) {
    auto root = std::make_unique<infra::Root>();
    infra::run_startups(infra::Startup::boot);
    std::string id;
    ASSERT_TRUE(infra::make_instance("/conn", "connection", id, infra::path("/"),
                                     {"connection", "--conn=NETW/127.0.0.1/9/1000"}));
    // A weak pointer watches the link without keeping it alive, so it expires only if the tree's
    // end releases the last owner.
    std::weak_ptr<detail::Connection> link = detail::find_link(id);
    ASSERT_FALSE(link.expired());
    root.reset();
    EXPECT_TRUE(link.expired());
    // A second tree in the same process must get its verbs again, so what is installed once per
    // tree must not be remembered per process.
    auto again = std::make_unique<infra::Root>();
    infra::run_startups(infra::Startup::boot);
    EXPECT_TRUE(infra::is_executable("/conn/bin/open"));
}

}  // namespace
}  // namespace comm::testing
