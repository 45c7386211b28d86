// The road to an instrument as the console tells it, walked as a person walks it: the
// program itself on its console, at user level, against the shipped simulators and a
// real Modbus TCP server. What the console says is what the instrument holds.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "tests/comm/peers.hpp"
#include "tests/infra/pattern.hpp"
#include "tests/shipped/simulators/console.hpp"

namespace {

using namespace std::chrono_literals;
using sim_testing::Console;

// Lua that counts the fields of a block that read as nothing (shown as '?').
std::string unread_fields(const std::string& block) {
    return "(function() local n = 0; for _, f in ipairs(fields('" + block +
           "') or {}) do if f.kind == 'value' and f.name ~= 'raw' and f.value == nil then n = n + 1 "
           "end end; return n end)()";
}

// The last connected link, as Lua names it.
const std::string newest_link =
    "(function() local found; for _, n in ipairs(ls('/conn/live') or {}) do "
    "if read('/conn/live/' .. n .. '/state') == 'connected' then found = '/conn/live/' .. n end end "
    "return found end)()";

// sim start ends with the line that connects to it, and that line does.
TEST(Road, SimStartEndsWithTheLineThatConnects) {
    Console console;
    ASSERT_TRUE(console.program.started());
    const std::string port = std::to_string(comm::testing::free_port());
    const std::size_t from = console.program.output().size();
    ASSERT_TRUE(console.says("sim start virela " + port, "connect: connect net 127.0.0.1 " + port + "\n"));
    const std::string said = console.program.output().substr(from);
    EXPECT_NE(said.find("`sim stop virela` ends it\nconnect: connect net 127.0.0.1 " + port + "\n"), std::string::npos)
        << said;
    ASSERT_TRUE(console.says("connect net 127.0.0.1 " + port, "connected to TCP 127.0.0.1:" + port));
    ASSERT_TRUE(console.attached("k510"));
    // A drive no probe finds says first how it is bound; its connect line is still the last.
    const std::string drive = std::to_string(comm::testing::free_port());
    ASSERT_TRUE(console.says("sim start dvr-36 " + drive, "connect: connect net 127.0.0.1 " + drive + "\n"));
    EXPECT_NE(console.program.output().find("`write /settings/probe/manual dvr-36` first"), std::string::npos);
}

// Two simulators of one model are two instruments: two endpoints on the network, two
// devices, and a name keeps its serial number when it is started again. A simulator of
// another name on the port of a stopped one is a device of its own.
TEST(Road, EachSimulatorIsAnInstrumentOfItsOwn) {
    Console console;
    ASSERT_TRUE(console.program.started());
    const std::string first = std::to_string(comm::testing::free_port());
    std::string second = std::to_string(comm::testing::free_port());
    while (second == first) second = std::to_string(comm::testing::free_port());
    ASSERT_TRUE(console.says("sim start bldc-foc " + first, "running as bldcfoc on port " + first));
    ASSERT_TRUE(console.says("sim start bldc-foc " + second, "running as bldcfoc-2 on port " + second));
    const std::string serial = console.ask("read('/mnt/mem/sim/bldcfoc/serial')");
    const std::string other = console.ask("read('/mnt/mem/sim/bldcfoc-2/serial')");
    EXPECT_EQ(serial, "FC512001") << "the first of a model keeps the model's own serial number";
    EXPECT_NE(other, serial);
    EXPECT_EQ(other.size(), 8U) << other;

    // Discovery is heard by every console on this machine: the two answers from these ports
    // are what counts, each with its own uid. A loaded machine can answer after discovery's
    // one-second window, so the question is asked again, a bounded number of times.
    const auto both_answered = [&](const std::string& heard) {
        return std::ranges::all_of(std::array{std::pair{serial, first}, std::pair{other, second}}, [&](const auto& p) {
            return infra::testing::Pattern("uid " + p.first + " [^\n]* ports " + p.second + "\n").found_in(heard);
        });
    };
    std::string answers;
    for (int round = 0; round < 5 && !both_answered(answers); ++round) {
        const std::size_t asked = console.program.output().size();
        ASSERT_TRUE(console.says("/protocols/registered/jqq/bin/discover-net", "device(s) answered"));
        answers = console.program.output().substr(asked);
    }
    EXPECT_TRUE(both_answered(answers)) << "neither of five discoveries heard both simulators:\n" << answers;
    // The bus keeps one endpoint a uid: ours, or another console's simulator of the same name.
    const std::string bus_port = console.ask("read('/transports/net/bus/jqq-" + other + "/port')");
    EXPECT_TRUE(infra::testing::Pattern("uid " + other + " [^\n]* ports " + bus_port + "\n").found_in(answers))
        << bus_port << " is not among the answers:\n"
        << answers;

    ASSERT_TRUE(console.says("connect net 127.0.0.1 " + first, "connected to TCP 127.0.0.1:" + first));
    ASSERT_TRUE(console.attached("k512"));
    ASSERT_TRUE(console.says("connect net 127.0.0.1 " + second, "connected to TCP 127.0.0.1:" + second));
    ASSERT_TRUE(console.until("#(ls('/dev/live') or {})", "2"));
    const std::string serials =
        "(function() local t = {} for _, n in ipairs(ls('/dev/live') or {}) do "
        "t[#t + 1] = tostring(read('/dev/live/' .. n .. '/serial')) end table.sort(t) "
        "return table.concat(t, ' ') end)()";
    EXPECT_TRUE(console.until(serials, std::min(serial, other) + " " + std::max(serial, other)));

    // Started again under its name, on another port, the instrument is the one it was.
    ASSERT_TRUE(console.says("sim stop bldcfoc-2", "bldcfoc-2 stopped"));
    const std::string third = std::to_string(comm::testing::free_port());
    ASSERT_TRUE(console.says("sim start bldc-foc " + third + " --name bldcfoc-2", "on port " + third));
    EXPECT_EQ(console.ask("read('/mnt/mem/sim/bldcfoc-2/serial')"), other);
    ASSERT_TRUE(console.says("sim stop bldcfoc-2", "bldcfoc-2 stopped"));

    // Another name on that port is another instrument: its own device, the old one kept.
    ASSERT_TRUE(console.says("sim start bldc-foc " + third + " --name bench", "on port " + third));
    const std::string bench = console.ask("read('/mnt/mem/sim/bench/serial')");
    EXPECT_NE(bench, other);
    EXPECT_NE(bench, serial);
    ASSERT_TRUE(console.says("connect net 127.0.0.1 " + third, "connected to TCP 127.0.0.1:" + third));
    EXPECT_TRUE(console.until("#(ls('/dev/live') or {})", "3"));
    EXPECT_TRUE(console.until(serials, [&] {
        std::set<std::string> all{serial, other, bench};
        std::string joined;
        for (const auto& s : all) joined += (joined.empty() ? "" : " ") + s;
        return joined;
    }()));
}

// With probing off the person who connected is told so on their own console.
TEST(Road, ConnectedWithoutProbeIsSaidWhereTheLinkWasOpened) {
    Console console;
    ASSERT_TRUE(console.program.started());
    const std::string port = std::to_string(comm::testing::free_port());
    ASSERT_TRUE(console.says("sim start hvac " + port, "on port " + port));
    ASSERT_TRUE(console.run("write /settings/probe/on-connect 0"));
    ASSERT_TRUE(console.says("connect net 127.0.0.1 " + port, "Connected without probe.", 10s));
    EXPECT_EQ(console.ask("#(ls('/dev/live') or {})"), "0") << "nothing was probed";
    EXPECT_EQ(console.ask("read(" + newest_link + " .. '/opened-by') == session()"), "true");
}

// The drive's blocks read on request fill when their commands answer: the loop timing
// from cmds/get_loop_timing, the trace from a capture; view-struct shows their values. A
// capture keeps the phase currents and voltages of all its passes as arrays and as a
// stream of one record per pass.
TEST(Road, BlocksReadOnRequestFillWhenTheirCommandsAnswer) {
    Console console;
    ASSERT_TRUE(console.program.started());
    const std::string port = console.connect_simulator("bldc-foc");
    ASSERT_FALSE(port.empty());
    ASSERT_TRUE(console.attached("k512"));
    const std::string timing = "/dev/current/loop-timing";
    ASSERT_EQ(console.ask(unread_fields(timing)), "20") << "read before it was asked for";

    ASSERT_TRUE(console.run("/dev/current/cmds/get_loop_timing"));
    EXPECT_TRUE(console.until(unread_fields(timing), "0"));
    EXPECT_EQ(console.ask("read('" + timing + "/Budget')"),
              console.ask("read('/mnt/mem/sim/bldcfoc/blocks/loop-timing/Budget')"));
    ASSERT_TRUE(console.says("view-struct " + timing, "Whole cycle"));
    const std::string view = console.program.output();
    const std::string row = view.substr(view.rfind("Whole cycle"), 60);
    EXPECT_EQ(row.find('?'), std::string::npos) << row;

    const std::string trace = "/dev/current/trace";
    EXPECT_EQ(console.ask("(select(2, exec({'/dev/current/bin/capture', '0'}, true))):match('0: say[^\\n]*1000')"),
              "0: say how many passes to capture, 1 to 1000")
        << "a count outside 1 to 1000 is refused, saying what to give";
    ASSERT_TRUE(console.says("/dev/current/bin/capture 16", "16 passes captured"));
    EXPECT_EQ(console.ask("select(2, read('/dev/current/capture/iA'):gsub('%S+', ''))"), "16");
    EXPECT_EQ(console.ask("meta('/dev/current/capture/uCN')['schema.count']"), "16");
    EXPECT_EQ(console.ask("(function() local r, n = reader('/dev/current/capture/passes', 'old'), 0 while "
                          "r:try_next() do n = n + 1 end r:close() return n end)()"),
              "16");
    EXPECT_EQ(console.ask(unread_fields(trace)), "0");
    EXPECT_EQ(console.ask("read('" + trace + "/focState')"), console.ask("read('/dev/current/status/focState')"));
    ASSERT_TRUE(console.says("view-struct " + trace, "Current A"));
    // The command by its address fills it too.
    const std::string pass = console.ask("tonumber(read('" + trace + "/pass'))");
    ASSERT_TRUE(console.run("/dev/current/cmds/get_trace"));
    EXPECT_TRUE(console.until("tonumber(read('" + trace + "/pass')) >= " + pass, "true"));
}

// An RTU request to a real Modbus TCP server (pymodbus) over a net link gets no reply; the
// console says the peer may speak Modbus TCP. A silent unit behind a serial line does not
// get that hint: there is no TCP there.
TEST(Road, ASilentPeerOverTcpMayBeAModbusTcpServer) {
    ASSERT_TRUE(comm::testing::have("socat")) << "socat is needed (scripts/setup installs it)";
    const int rtu_port = comm::testing::free_port();
    int tcp_port = comm::testing::free_port();
    while (tcp_port == rtu_port) tcp_port = comm::testing::free_port();
    comm::testing::Peer peer(
        fmt::format("exec /usr/bin/python3 {}/modbus_peer.py {} {} 2>/dev/null", MODBUS_PEERS, rtu_port, tcp_port));
    ASSERT_TRUE(comm::testing::wait_listening(tcp_port)) << "pymodbus did not listen (python3-pymodbus installed?)";
    ASSERT_TRUE(comm::testing::wait_listening(rtu_port));
    Console console(app::testing::ErrorOutput::merged);  // refusals go to standard error
    ASSERT_TRUE(console.program.started());
    // Nothing but the person's requests on the wire: no JQQ probe in between.
    ASSERT_TRUE(console.run("write /settings/probe/on-connect 0"));
    const std::string tcp = std::to_string(tcp_port);
    ASSERT_TRUE(console.says("connect net 127.0.0.1 " + tcp, "connected to TCP 127.0.0.1:" + tcp));
    const std::string link = console.ask(newest_link);
    ASSERT_TRUE(console.says("/protocols/registered/modbus/bin/read " + link + " 1 0",
                             "no reply from unit 1 within 0.5 s; the peer may be a Modbus TCP server, which this "
                             "console does not speak (it speaks Modbus RTU, also over TCP)"));
    ASSERT_TRUE(console.says("disconnect " + link, "closed"));

    const std::string pty = fmt::format("/tmp/road-pty-{}-{}", ::getpid(), rtu_port);
    comm::testing::Peer bridge(fmt::format("exec socat pty,link={},raw,echo=0 tcp:127.0.0.1:{}", pty, rtu_port));
    ASSERT_TRUE(infra::testing::eventually([&] { return std::filesystem::exists(pty); }, 10s)) << "no pty at " << pty;
    ASSERT_TRUE(console.says("connect serial " + pty + " 19200", "connected"));
    const std::string serial = console.ask(newest_link);
    ASSERT_TRUE(console.says("/protocols/registered/modbus/bin/read " + serial + " 1 0", "    0   1000"));
    const std::size_t from = console.program.output().size();
    ASSERT_TRUE(console.says("/protocols/registered/modbus/bin/read " + serial + " 2 0",
                             "no reply from unit 2 within 0.5 s\n"));
    EXPECT_EQ(console.program.output().find("Modbus TCP", from), std::string::npos);
    ASSERT_TRUE(console.says("disconnect " + serial, "closed"));
    std::error_code left;
    std::filesystem::remove(pty, left);
}

}  // namespace
