// Devices on real links: `net` links on the loopback to an echo peer, opened and closed
// by the link layer's own verbs, with the device layer installed by the start-up hooks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <barrier>
#include <thread>

#include "comm/link.hpp"
#include "comm/registry.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/tree/printable.hpp"
#include "plugins/devices/cpp/dev/device.hpp"
#include "tests/comm/comm_fixture.hpp"
#include "tests/comm/peers.hpp"
#include "tests/infra/fake_runs.hpp"

namespace dev {
namespace {

using comm::testing::Peer;
using comm::testing::wait_until;
using namespace std::chrono_literals;

std::string green(std::string_view text) { return "\033[92m" + std::string(text) + "\033[0m\n"; }

class DeviceLinks : public comm::testing::CommTest {
protected:
    void SetUp() override {
        if (!comm::testing::have("socat")) GTEST_SKIP() << "socat is needed (scripts/setup installs it)";
        port = comm::testing::free_port();
        peer = std::make_unique<Peer>(
            fmt::format("exec socat TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork EXEC:cat", port));
        ASSERT_TRUE(comm::testing::wait_listening(port));
    }
    void TearDown() override { comm::detail::close_all_links(); }

    // A connected link's address.
    std::string open() {
        auto opened = run({"/transports/net/bin/open", "127.0.0.1", std::to_string(port)});
        EXPECT_EQ(opened.status, 0) << opened.error;
        EXPECT_TRUE(wait_state(opened.answer, "connected")) << read(opened.answer + "/error");
        return opened.answer;
    }
    std::string publish(const std::string& link, const std::string& address) {
        auto ran = run({"/dev/bin/publish", "jqq", link, address});
        EXPECT_EQ(ran.status, 0) << ran.out << ran.error;
        return ran.answer;
    }
    bool gone(const std::string& at) {
        return wait_until([&] { return !infra::exists(infra::path(at)); }, 10s);
    }
    std::string publish_serial(const std::string& link, const std::string& address, const std::string& serial,
                               std::string* said = nullptr) {
        auto ran = run({"/dev/bin/publish", "jqq", link, address, "--serial=" + serial});
        EXPECT_EQ(ran.status, 0) << ran.out << ran.error;
        if (said) *said = ran.out;
        return ran.answer;
    }
    // The peer goes away and comes back on its port: every link to it has ended.
    void restart_peer(const std::vector<std::string>& links) {
        peer.reset();
        for (const auto& link : links)
            EXPECT_TRUE(wait_until([&] { return read(link + "/state") == "disconnected"; }, 10s))
                << link << " is " << read(link + "/state");
        peer = std::make_unique<Peer>(
            fmt::format("exec socat TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork EXEC:cat", port));
        ASSERT_TRUE(comm::testing::wait_listening(port));
    }
    std::string linked(const std::string& at) { return infra::link_target(infra::path(at)).value_or("?").str(); }

    int port = 0;
    std::unique_ptr<Peer> peer;
};

TEST_F(DeviceLinks, ClosingTheLinkReleasesItsDevicesAndNoOthers) {
    const std::string first = open();
    const std::string second = open();
    const std::string a = publish(first, "1");
    const std::string b = publish(std::string(infra::path(first).name()), "2");
    const std::string c = publish(second, "1");
    EXPECT_EQ(infra::unchecked::list_names(infra::path(first) / "dev").size(), 2U);
    EXPECT_EQ(infra::link_target(infra::path(a) / "link").value_or("?").str(), first);

    ASSERT_EQ(run({first + "/bin/close"}).status, 0);
    EXPECT_TRUE(gone(a)) << "the device outlived its link";
    EXPECT_TRUE(gone(b)) << "the device outlived its link";
    EXPECT_TRUE(infra::exists(infra::path(c)));
    // A closed link binds nothing any more.
    EXPECT_EQ(run({"/dev/bin/publish", "jqq", first, "1"}).status, 1);
}

TEST_F(DeviceLinks, AnAdoptedLinkIsClosedWithItsDevice) {
    const std::string primary = open();
    const std::string data = open();
    const std::string device = publish(primary, "3");
    auto adopted = run({device + "/bin/adopt", data});
    ASSERT_EQ(adopted.status, 0) << adopted.error;
    EXPECT_EQ(infra::link_target(infra::path(device) / "data").value_or("?").str(), data);
    ASSERT_EQ(run({device + "/bin/release"}).status, 0);
    EXPECT_TRUE(gone(data)) << "the owned link stayed open";
    EXPECT_TRUE(infra::exists(infra::path(primary)));
}

TEST_F(DeviceLinks, ConcurrentPublishesOnOneLinkBindEachAddressOnce) {
    const std::string link = open();
    constexpr int threads = 12;
    constexpr int addresses = 3;
    std::vector<comm::testing::Ran> results(threads);
    std::barrier start(threads);
    {
        std::vector<std::jthread> workers;
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([&, i] {
                infra::ExecContext mine;
                mine.out = std::make_shared<infra::Out>(std::make_shared<comm::testing::Capture>());
                start.arrive_and_wait();
                auto result = infra::invoke_line(mine, fmt::format("/dev/bin/publish jqq {} {}", link, i % addresses));
                results[i] = {result.has_status ? result.status : 1, "", result.error,
                              result.answer ? result.answer->str() : ""};
            });
    }
    ASSERT_EQ(bound_gids().size(), static_cast<std::size_t>(addresses));
    std::map<int, std::string> device_at;
    for (const auto& gid : bound_gids()) device_at[std::stoi(device_of(gid)->address)] = device_of(gid)->path.str();
    for (int i = 0; i < threads; ++i) {
        if (results[i].status == 0)
            EXPECT_EQ(results[i].answer, device_at[i % addresses]);
        else
            EXPECT_EQ(results[i].error, "this device is being published: retry when its kind appears");
    }
    ASSERT_EQ(run({link + "/bin/close"}).status, 0);
    for (const auto& [address, at] : device_at) EXPECT_TRUE(gone(at)) << address;
}

TEST_F(DeviceLinks, ALinkClosedFromItsDevicesOwnTaskStillTakesTheDevice) {
    const std::string link = open();
    const std::string device = publish(link, "4");
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/closer", "-- closes the link", nullptr));
    infra::testing::FakeStarter starter;
    std::atomic<bool> closed{false};
    starter.body = [&](infra::testing::ScriptRun&) {
        (void)infra::run_node(infra::path(link) / "bin/close", {});
        closed = true;
    };
    ASSERT_EQ(run({device + "/bin/run", "closer", "/mnt/mem/closer"}).status, 0);
    EXPECT_TRUE(wait_until([&] { return closed.load(); }, 10s)) << "the run never closed its link";
    EXPECT_TRUE(gone(device)) << "the device outlived its link";
}

// The instrument comes back on a new link (its peer restarted, `connect last`): the device
// bound on the ended link takes the new link as its primary and keeps its gid and all it
// holds; the ended link stays, with nothing on it, and its close takes nothing; the new
// link's close takes the device with it, as the old one's would have.
TEST_F(DeviceLinks, TheSameInstrumentBackOnANewLinkGetsItsDeviceBack) {
    const std::string lost = open();
    const std::string device = publish_serial(lost, "5", "S-100");
    const std::string gid(infra::path(device).name());
    EXPECT_EQ(read(device + "/serial"), "S-100");
    EXPECT_TRUE(infra::unchecked::stat(infra::path(device) / "serial").readonly);
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path(device) / "kept", "what a profile made", nullptr));
    restart_peer({lost});

    const std::string back = open();
    std::string said;
    EXPECT_EQ(publish_serial(back, "5", "S-100", &said), device);
    EXPECT_EQ(said, green(fmt::format("{} is back: S/N S-100 answered on {}, where it was on {}", device, back, lost)) +
                        device + "\n");
    EXPECT_EQ(linked(device + "/link"), back);
    EXPECT_EQ(linked(back + "/dev/" + gid), device);
    EXPECT_EQ(read(device + "/kept"), "what a profile made");
    EXPECT_EQ(bound_gids(), std::vector<std::string>{gid});
    EXPECT_EQ(read(lost + "/state"), "disconnected");
    EXPECT_TRUE(infra::unchecked::list_names(infra::path(lost) / "dev").empty());
    // Bound there now: publishing it again answers the same device.
    EXPECT_EQ(publish_serial(back, "5", "S-100"), device);
    EXPECT_EQ(publish(back, "5"), device);
    ASSERT_EQ(run({lost + "/bin/close"}).status, 0);
    EXPECT_TRUE(gone(lost));
    EXPECT_TRUE(infra::exists(infra::path(device))) << "closing the ended link took the device that left it";

    ASSERT_EQ(run({back + "/bin/close"}).status, 0);
    EXPECT_TRUE(gone(device)) << "the device outlived its new link";
}

// Never a different instrument on an existing device: another serial number, a device
// bound without one or another address each give a new device, and publish says why for
// the ended ones; the same instrument over a second working link is refused.
TEST_F(DeviceLinks, AnotherInstrumentIsANewDeviceAndSaysSo) {
    const std::string lost = open();
    const std::string first = publish_serial(lost, "5", "S-100");
    const std::string unnumbered = publish(lost, "6");
    const std::string elsewhere = publish_serial(lost, "7", "S-300");
    restart_peer({lost});
    const std::string back = open();

    std::string said;
    const std::string other = publish_serial(back, "5", "S-200", &said);
    EXPECT_NE(other, first);
    EXPECT_EQ(said, fmt::format("\033[93m{} on the ended {} is S/N S-100, not S/N S-200; {} is bound as a new "
                                "device\033[0m\n{}\n",
                                first, lost, other, other));
    const std::string numbered = publish_serial(back, "6", "S-600", &said);
    EXPECT_NE(numbered, unnumbered);
    EXPECT_NE(said.find(unnumbered + " on the ended " + lost + " has no serial number to match S/N S-600"),
              std::string::npos)
        << said;
    // The serial number of the device at address 7, at address 8: another binding.
    EXPECT_NE(publish_serial(back, "8", "S-300"), elsewhere);
    for (const auto& kept : {first, unnumbered, elsewhere}) EXPECT_EQ(linked(kept + "/link"), lost) << kept;
    EXPECT_EQ(read(lost + "/state"), "disconnected");

    // A second cable to an instrument whose first still works is refused, naming the first,
    // whichever address it answers at there; an instrument without a serial number cannot be
    // told apart, and another serial number is another instrument.
    const std::string one = open();
    const std::string two = open();
    const std::string on_one = publish_serial(one, "9", "S-900");
    for (const char* address : {"9", "4"}) {
        auto twice = run({"/dev/bin/publish", "jqq", two, address, "--serial=S-900"});
        EXPECT_EQ(twice.error, fmt::format("S/N S-900 is already bound as {} on {}: this link reaches the same "
                                           "instrument — use {}, or `disconnect {}` first to reach it over this one",
                                           on_one, one, on_one, one.substr(one.rfind('/') + 1)))
            << address;
    }
    EXPECT_EQ(linked(on_one + "/link"), one);
    EXPECT_EQ(infra::unchecked::list_names(infra::path(two) / "dev").size(), 0U);
    EXPECT_NE(publish(two, "9"), on_one);
    EXPECT_NE(publish_serial(two, "3", "S-901"), on_one);
}

// A serial number is what the instrument says, any bytes: it is matched as sent and shown
// escaped.
TEST_F(DeviceLinks, ASerialNumberIsMatchedAsSentAndShownEscaped) {
    const std::string odd = "\x1b]0;PWNED\x07\nS\xff";
    const std::string lost = open();
    const std::string device = publish_serial(lost, "5", odd);
    EXPECT_EQ(read(device + "/serial"), odd);
    restart_peer({lost});
    const std::string back = open();
    std::string said;
    EXPECT_EQ(publish_serial(back, "5", odd, &said), device);
    EXPECT_EQ(said.find('\x1b', 1), said.find("\x1b[0m")) << said;  // only the colour's own escapes
    EXPECT_NE(said.find(infra::printable(odd)), std::string::npos) << said;
}

// Several instruments behind one ended link come back one by one, each to its own device.
TEST_F(DeviceLinks, TheDevicesOfAnEndedLinkComeBackOneByOne) {
    const std::string lost = open();
    const std::string a = publish_serial(lost, "1", "S-1");
    const std::string b = publish_serial(lost, "2", "S-2");
    restart_peer({lost});
    const std::string back = open();
    EXPECT_EQ(publish_serial(back, "1", "S-1"), a);
    EXPECT_EQ(infra::unchecked::list_names(infra::path(lost) / "dev"),
              std::vector<std::string>{std::string(infra::path(b).name())});
    EXPECT_EQ(linked(b + "/link"), lost);
    EXPECT_EQ(publish_serial(back, "2", "S-2"), b);
    EXPECT_TRUE(infra::unchecked::list_names(infra::path(lost) / "dev").empty());
    EXPECT_EQ(infra::unchecked::list_names(infra::path(back) / "dev").size(), 2U);
    EXPECT_EQ(linked(b + "/link"), back);
}

}  // namespace
}  // namespace dev
