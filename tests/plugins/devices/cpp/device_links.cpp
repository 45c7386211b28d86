// Devices on real links: `net` links on the loopback to an echo peer, opened and closed
// by the link layer's own verbs, with the device layer installed by the start-up hooks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <barrier>
#include <thread>

#include "comm/link.hpp"
#include "comm/registry.hpp"
#include "infra/exec/invoke.hpp"
#include "plugins/devices/cpp/dev/device.hpp"
#include "tests/comm/comm_fixture.hpp"
#include "tests/comm/peers.hpp"
#include "tests/infra/fake_runs.hpp"

namespace dev {
namespace {

using comm::testing::Peer;
using comm::testing::wait_until;
using namespace std::chrono_literals;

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

    int port = 0;
    std::unique_ptr<Peer> peer;
};

TEST_F(DeviceLinks, ClosingTheLinkReleasesItsDevicesAndNoOthers) {
    const std::string first = open();
    const std::string second = open();
    const std::string a = publish(first, "1");
    const std::string b = publish(std::string(infra::path(first).name()), "2");
    const std::string c = publish(second, "1");
    EXPECT_EQ(infra::list_names(infra::path(first) / "dev").size(), 2U);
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
    ASSERT_TRUE(infra::mkvalue("/mnt/mem/closer", "-- closes the link", nullptr));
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

}  // namespace
}  // namespace dev
