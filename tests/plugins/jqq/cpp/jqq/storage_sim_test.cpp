// An instrument's storage end to end: the shipped HVAC simulator on the loopback, a net
// link to it, the device the probe binds, its card mounted with mkfiles, listed, copied
// off to the host and written to, all over the "mfs" store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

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

// A source whose first window reads and whose second one fails, or is stopped after it.
class BreaksAfterAWindow final : public infra::Node {
public:
    // With `fails` the second read returns an error; with `interrupts` it still returns a full
    // window but raises the run's flag, so the copy has to notice the flag itself.
    enum class Then { fails, interrupts };
    BreaksAfterAWindow(Then then, std::shared_ptr<infra::InterruptFlag> run) : then_(then), run_(std::move(run)) {}
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    // Three windows, 12288 bytes, so a copy cannot be complete after the one window that reads
    // without trouble.
    std::optional<std::uint64_t> size() const override { return 3 * 4096; }
    // Refusing the whole-value read leaves `read_into` as the only way to the bytes; a copy that
    // took them in one piece would never meet the break.
    infra::Result<std::string> read() override { return infra::fail("read it window by window"); }
    infra::Result<std::size_t> read_into(std::span<std::byte> buffer, std::uint64_t offset) override {
        // The offset alone marks the second window, so no call count is kept. A read at 0 succeeds
        // in both cases, which gives the copy something to write before it breaks.
        if (offset > 0 && then_ == Then::fails) return infra::fail("the source broke");
        if (offset > 0) run_->raised = true;  // as a Ctrl-C while the second window is read
        // At most 4096 bytes a call, whatever the buffer: a 65536-byte buffer still gets 4096, so
        // the caller has to come back with an offset above 0.
        const std::size_t window = std::min<std::size_t>(buffer.size(), 4096);
        std::fill_n(buffer.begin(), window, std::byte{'P'});
        return window;
    }

private:
    Then then_;
    // Must be the flag the test puts in `context.run`, or raising it would not reach the verb
    // doing the copy.
    std::shared_ptr<infra::InterruptFlag> run_;
};

// Each test gets its own interpreter, host directory and registered scripts; `mount_card` then
// builds the chain from simulator to mounted card, and the destructor takes it down whichever step
// a test stopped at.
class StorageOnTheSimulator : public comm::testing::CommTest {
protected:
    StorageOnTheSimulator() {
        context.script = &engine;
        engine.attach(&context);
    }
    // Pumps stop before the simulator and the links they work over go away, and the engine is
    // detached only after the last verb has run. The result of `sim stop` is ignored because a
    // test may have failed before the simulator started.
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
        // Maps the host directory into the tree, so a copy to `/mnt/os/notes.txt` ends up as
        // `notes.txt` under `host`, where the test opens it with plain file streams.
        ASSERT_TRUE(infra::unchecked::insert(
            "/mnt/os", std::make_shared<infra::OsDir>(host, infra::HostMode::read_write), nullptr));
    }

    // Answers through its parameter because gtest's fatal assertions need a function returning
    // void. They leave only this function, so callers wrap the call in `ASSERT_NO_FATAL_FAILURE`
    // to stop as well.
    void mount_card(path& device);

    console::lua::Engine engine;
    // The process id keeps test processes running at the same time out of each other's directory.
    std::filesystem::path host = std::filesystem::path(::testing::TempDir()) /
                                 ("tavrin-storage-" + std::to_string(::getpid()));
};

// The simulator's card under the device's fs, as a person mounts it.
void StorageOnTheSimulator::mount_card(path& device) {
    const int port = comm::testing::free_port();
    Ran started = run({"/scripts/bin/sim", "start", "hvac", "--name=hvac", std::to_string(port), "5"});
    ASSERT_EQ(started.status, 0) << started.out << started.error;
    const path state("/mnt/mem/sim/hvac");
    // Written straight into the simulator's state, not through the device, so the tests have
    // content that no upload produced.
    ASSERT_TRUE(infra::unchecked::mkvalue(state / "card/0/notes.txt", "hello from the card", nullptr));
    ASSERT_TRUE(infra::unchecked::mkdirp(state / "card/0/params", nullptr, true));

    Ran opened = run({"/transports/net/bin/open", "127.0.0.1", std::to_string(port)});
    ASSERT_EQ(opened.status, 0) << opened.error;
    ASSERT_TRUE(wait_state(opened.answer, "connected")) << read(opened.answer + "/error");
    Ran probed = run({"/protocols/registered/jqq/bin/probe", opened.answer, "5"});
    ASSERT_EQ(probed.status, 0) << probed.out << probed.error;
    auto gids = infra::sorted_names(path("/dev/live")).value_or(std::vector<std::string>{});
    // Exactly one device makes `gids[0]` the one just probed, and keeps the index valid when
    // nothing was bound.
    ASSERT_EQ(gids.size(), 1U);
    device = path("/dev/live") / gids[0];
    const path link(opened.answer);
    // The route and frame link the protocol's on-bind makes, where it has not run.
    if (!infra::exists(device / "jqq/frame")) {
        const path route = link / "jqq/5";
        ASSERT_TRUE(infra::unchecked::mkdirp(route, nullptr, true));
        // Pipes are checked one by one, so a route that is already partly there keeps the streams
        // it has.
        for (const char* pipe : {"in", "heard", "out"})
            if (!infra::exists(route / pipe)) {
                ASSERT_TRUE(infra::unchecked::make_stream_at(route / pipe, 256, nullptr));
            }
        ASSERT_TRUE(infra::unchecked::mkdirp(device / "jqq", nullptr, true));
        ASSERT_TRUE(infra::unchecked::symlink(route, device / "jqq/frame", nullptr));
    }
    // The list is not narrowed to this link: any running pump counts, which holds here because the
    // destructor stops them all after each test.
    if (jqqproto::pump_list().empty()) {
        Ran pumped = run({"/protocols/registered/jqq/bin/pump", opened.answer});
        ASSERT_EQ(pumped.status, 0) << pumped.error;
    }

    Ran mounted = run({"/dev/bin/mkfiles", (device / "fs").str(), "mfs"});
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.error;
}

TEST_F(StorageOnTheSimulator, TheCardIsListedCopiedOffAndWritten) {
    path device;
    ASSERT_NO_FATAL_FAILURE(mount_card(device));
    const path state("/mnt/mem/sim/hvac");
    auto volumes = infra::checked::list(context, device / "fs");
    ASSERT_TRUE(volumes) << volumes.error();
    ASSERT_EQ(volumes->size(), 1U);
    EXPECT_EQ(volumes->front().name, "0:");
    auto files = infra::checked::list(context, device / "fs/0:");
    ASSERT_TRUE(files) << files.error();
    std::vector<std::string> names;
    // The slash lets one comparison check the kind of each entry along with its name and the order
    // of the listing.
    for (const auto& entry : *files)
        names.push_back(entry.name + (entry.node->kind() == infra::NodeKind::directory ? "/" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "params/"}));

    const std::string copy = "/mnt/os/notes.txt";
    Ran copied = run({"/bin/cp", (device / "fs/0:/notes.txt").str(), copy});
    ASSERT_EQ(copied.status, 0) << copied.out << copied.error;
    // Read with the standard library in binary mode, so the check does not depend on the tree that
    // made the copy.
    std::ifstream in(host / "notes.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello from the card");

    const std::string longer(1500, 'L');  // three write requests
    ASSERT_TRUE(infra::checked::write_creating(context, device / "fs/0:/params/big.bin", longer));
    // Checked first in the simulator's own state and then back through the device, so a write and
    // a read that were wrong in matching ways could not pass.
    EXPECT_EQ(read((state / "card/0/params/big.bin").str()), longer);
    EXPECT_EQ(infra::checked::read(context, device / "fs/0:/params/big.bin"), longer);
}

// The card itself is inspected after each broken copy, not just the message. `notes.txt` is there
// before its case runs, so a broken overwrite is expected to leave neither the new bytes nor the
// old file.
TEST_F(StorageOnTheSimulator, AnUploadThatBreaksLeavesNoPartialFileOnTheInstrument) {
    path device;
    ASSERT_NO_FATAL_FAILURE(mount_card(device));
    const path card("/mnt/mem/sim/hvac/card/0");
    context.run = std::make_shared<infra::InterruptFlag>();
    struct Case {
        BreaksAfterAWindow::Then then;
        const char* name;
        const char* said;
    };
    for (const Case& c : {Case{BreaksAfterAWindow::Then::fails, "new.bin", "the source broke"},
                          Case{BreaksAfterAWindow::Then::fails, "notes.txt", "the source broke"},
                          Case{BreaksAfterAWindow::Then::interrupts, "stopped.bin", "stopped after"}}) {
        SCOPED_TRACE(c.name);
        // An interrupting case leaves the shared flag raised; clearing it keeps the cases
        // independent of their order.
        context.run->raised = false;
        // A new source for each case under the same path, holding the same flag as the context;
        // the `rm` at the end of the loop frees the name for the next one.
        ASSERT_TRUE(infra::unchecked::insert("/mnt/mem/source",
                                             std::make_shared<BreaksAfterAWindow>(c.then, context.run), nullptr));
        Ran copied = run({"/bin/cp", "/mnt/mem/source", (device / "fs/0:" / c.name).str()});
        EXPECT_EQ(copied.status, 1);
        const std::string said = copied.out + copied.error;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_NE(said.find("partial file removed; the instrument holds no copy"), std::string::npos) << said;
        EXPECT_FALSE(infra::exists(card / c.name)) << "the card still holds " << c.name;
        ASSERT_TRUE(infra::unchecked::rm(path("/mnt/mem/source")));
    }
    // A copy that arrives whole stays, so removal is the broken copy's alone.
    context.run->raised = false;
    // 5000 bytes, more than the 4096 the breaking source delivers in its good window, and it
    // arrives with the flag lowered again.
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/whole", std::string(5000, 'W'), nullptr));
    Ran whole = run({"/bin/cp", "/mnt/mem/whole", (device / "fs/0:/whole.bin").str()});
    EXPECT_EQ(whole.status, 0) << whole.out << whole.error;
    EXPECT_EQ(read((card / "whole.bin").str()), std::string(5000, 'W'));
}

}  // namespace
}  // namespace jqq
