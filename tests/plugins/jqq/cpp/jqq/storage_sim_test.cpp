// An instrument's storage end to end: the shipped HVAC simulator on the loopback, a net
// link to it, the device the probe binds, its card mounted with mkfiles, listed, copied
// off to the host and written to, all over the "mfs" store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "comm/registry.hpp"
#include "commands/commands.hpp"
#include "infra/exec/checked.hpp"
#include "infra/host/os_dir.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tasks/init_scripts.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"
#include "plugins/console/cpp/lua/engine.hpp"
#include "shipped/shipped.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"
#include "tests/comm/comm_fixture.hpp"
#include "tests/comm/peers.hpp"

namespace jqq {
namespace {

using comm::testing::Ran;
using infra::path;

class StorageOnTheSimulator : public comm::testing::CommTest {
protected:
    StorageOnTheSimulator() {
        context.script = &engine;
        engine.attach(&context);
    }
    ~StorageOnTheSimulator() override {
        for (const auto& key : jqqproto::pump_list()) jqqproto::pump_stop(key);
        (void)run({"/scripts/bin/sim", "stop", "hvac"});
        comm::detail::close_all_links();
        engine.attach(nullptr);
        std::filesystem::remove_all(host);
    }
    void SetUp() override {
        ASSERT_GT(commands::verb_count(), 0U);
        ASSERT_GT(shipped::file_count(), 0U);
        auto registered = infra::run_script_registrations();
        ASSERT_TRUE(registered) << registered.error();
        std::filesystem::create_directories(host);
        ASSERT_TRUE(
            infra::insert("/mnt/os", std::make_shared<infra::OsDir>(host, infra::HostMode::read_write), nullptr));
    }

    console::lua::Engine engine;
    std::filesystem::path host = std::filesystem::path(::testing::TempDir()) /
                                 ("tavrin-storage-" + std::to_string(::getpid()));
};

TEST_F(StorageOnTheSimulator, TheCardIsListedCopiedOffAndWritten) {
    const int port = comm::testing::free_port();
    Ran started = run({"/scripts/bin/sim", "start", "hvac", "--name=hvac", std::to_string(port), "5"});
    ASSERT_EQ(started.status, 0) << started.out << started.error;
    const path state("/mnt/mem/sim/hvac");
    ASSERT_TRUE(infra::mkvalue(state / "card/0/notes.txt", "hello from the card", nullptr));
    ASSERT_TRUE(infra::mkdirp(state / "card/0/params", nullptr, true));

    Ran opened = run({"/transports/net/bin/open", "127.0.0.1", std::to_string(port)});
    ASSERT_EQ(opened.status, 0) << opened.error;
    ASSERT_TRUE(wait_state(opened.answer, "connected")) << read(opened.answer + "/error");
    Ran probed = run({"/protocols/registered/jqq/bin/probe", opened.answer, "5"});
    ASSERT_EQ(probed.status, 0) << probed.out << probed.error;
    auto gids = infra::sorted_names(path("/dev/live")).value_or(std::vector<std::string>{});
    ASSERT_EQ(gids.size(), 1U);
    const path device = path("/dev/live") / gids[0];
    const path link(opened.answer);
    // The route and frame link the protocol's on-bind makes, where it has not run.
    if (!infra::exists(device / "jqq/frame")) {
        const path route = link / "jqq/5";
        ASSERT_TRUE(infra::mkdirp(route, nullptr, true));
        for (const char* pipe : {"in", "heard", "out"})
            if (!infra::exists(route / pipe)) {
                ASSERT_TRUE(infra::make_stream_at(route / pipe, 256, nullptr));
            }
        ASSERT_TRUE(infra::mkdirp(device / "jqq", nullptr, true));
        ASSERT_TRUE(infra::symlink(route, device / "jqq/frame", nullptr));
    }
    if (jqqproto::pump_list().empty()) {
        Ran pumped = run({"/protocols/registered/jqq/bin/pump", opened.answer});
        ASSERT_EQ(pumped.status, 0) << pumped.error;
    }

    Ran mounted = run({"/dev/bin/mkfiles", (device / "fs").str(), "mfs"});
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.error;
    auto volumes = infra::checked::list(context, device / "fs");
    ASSERT_TRUE(volumes) << volumes.error();
    ASSERT_EQ(volumes->size(), 1U);
    EXPECT_EQ(volumes->front().name, "0:");
    auto files = infra::checked::list(context, device / "fs/0:");
    ASSERT_TRUE(files) << files.error();
    std::vector<std::string> names;
    for (const auto& entry : *files)
        names.push_back(entry.name + (entry.node->kind() == infra::NodeKind::directory ? "/" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "params/"}));

    const std::string copy = "/mnt/os/notes.txt";
    Ran copied = run({"/bin/cp", (device / "fs/0:/notes.txt").str(), copy});
    ASSERT_EQ(copied.status, 0) << copied.out << copied.error;
    std::ifstream in(host / "notes.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello from the card");

    const std::string longer(1500, 'L');  // three write requests
    ASSERT_TRUE(infra::checked::write_creating(context, device / "fs/0:/params/big.bin", longer));
    EXPECT_EQ(read((state / "card/0/params/big.bin").str()), longer);
    EXPECT_EQ(infra::checked::read(context, device / "fs/0:/params/big.bin"), longer);
}

}  // namespace
}  // namespace jqq
