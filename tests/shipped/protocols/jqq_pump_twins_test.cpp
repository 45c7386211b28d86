// The pump verb's two halves on fake links: the same traffic routed by the compiled
// pump and by the script pump leaves the same records in the routes and on the wire,
// the same counters in the status directory and the routing directory, and the same
// states from start to stop.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "infra/stream/stream.hpp"
#include "infra/tree/ops.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"
#include "tests/shipped/protocols/lua_link_tree.hpp"

namespace {

using jqqproto::bytes_of;
using protocol::testing::wait_until;

const std::string pump_verb = "/protocols/registered/jqq/bin/pump";

class PumpTwins : public jqq::testing::LuaLinkTreeTest {
protected:
    static std::string records(const infra::path& at) {
        std::string text;
        auto reader = infra::unchecked::open_reader(at, false);
        if (!reader) return "<no reader>";
        for (auto r = reader->read(); r.status == infra::StreamRead::record; r = reader->read())
            text += fmt::format("[{}]", fmt::join(r.bytes, ","));
        return text;
    }

    // One run of the pump over its own link: what the pump left in the tree.
    std::string exercise(std::string_view impl, std::string_view at) {
        infra::path link = fake_link(at);
        bind_device(link, "hvac", "5");
        auto started = run({pump_verb, link.str(), fmt::format("--impl={}", impl)});
        EXPECT_EQ(started.status, 0) << started.error;
        const infra::path status = link / "jqq/receivers/0";
        std::string seen = "started: " + read((status / "state").str()) + "\n";

        const std::string reply = jqqproto::assemble_frame(1007, 5u << 7, bytes_of("abc"), 2);
        const std::string overheard = jqqproto::assemble_frame(42, (5u << 7) | 3, bytes_of("xy"), 0);
        const std::string stranger = jqqproto::assemble_frame(1007, 9u << 7, bytes_of("?"), 0);
        const std::string wire = "junk" + reply + overheard + stranger;
        EXPECT_TRUE(infra::unchecked::append(link / "in/0", wire.substr(0, 10)));
        EXPECT_TRUE(infra::unchecked::append(link / "in/0", wire.substr(10)));
        EXPECT_TRUE(infra::unchecked::append(link / "jqq/5/out", jqqproto::pack_out(8007, bytes_of("\xC0"))));
        EXPECT_TRUE(infra::unchecked::append(link / "jqq/5/out", "x"));
        EXPECT_TRUE(infra::unchecked::append(link / "jqq/5/out", jqqproto::pack_out(3, {})));
        auto counter = [&](const infra::path& dir, const char* name) { return read((dir / name).str()); };
        // The routing directory's counters are copied from the receiver's after it counts:
        // wait for every one the comparison reads.
        EXPECT_TRUE(wait_until(
            [&] {
                return counter(status, "frames-out") == "2" && counter(status, "tx-errors") == "1" &&
                       counter(status, "unrouted") == "1" && counter(status, "heard") == "1" &&
                       counter(link / "jqq", "frames-in") == "1" && counter(link / "jqq", "frames-out") == "2" &&
                       counter(link / "jqq", "unrouted") == "1";
            },
            std::chrono::seconds(10)))
            << impl;
        for (const char* name : {"frames-in", "frames-out", "unrouted", "heard", "dropped", "tx-errors", "tx-dropped",
                                 "rx-errors", "error"})
            seen += fmt::format("receivers/0/{}: {}\n", name, counter(status, name));
        for (const char* name : {"frames-in", "frames-out", "unrouted"})
            seen += fmt::format("jqq/{}: {}\n", name, counter(link / "jqq", name));
        seen += "jqq/5/in: " + records(link / "jqq/5/in") + "\n";
        seen += "jqq/5/heard: " + records(link / "jqq/5/heard") + "\n";
        seen += "out/0: " + records(link / "out/0") + "\n";

        auto stopped = run({pump_verb, link.str(), "--off"});
        seen += fmt::format("off: {} {}\n", stopped.status, stopped.error);
        EXPECT_TRUE(wait_until([&] { return counter(status, "state") != "running"; }, std::chrono::seconds(10)));
        seen += "stopped: " + counter(status, "state") + " " + counter(status, "error") + "\n";
        return seen;
    }
};

TEST_F(PumpTwins, BothHalvesLeaveTheSameTree) {
    const std::string compiled = exercise("cpp", "/mnt/mem/3");
    const std::string script = exercise("lua", "/mnt/mem/4");
    EXPECT_EQ(script, compiled);
    EXPECT_NE(compiled.find("receivers/0/unrouted: 1\n"), std::string::npos) << compiled;
    EXPECT_NE(compiled.find("stopped: stopped \n"), std::string::npos) << compiled;
}

}  // namespace
