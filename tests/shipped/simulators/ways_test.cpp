// What a newcomer finds at the console with only `help` and what it says, walked against
// the shipped simulators: every answer true (a file under a record file's name is one,
// one instrument is one device, a lost instrument says so on screen, a refusal gives the
// instrument's reason) and every way named where it is needed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/comm/peers.hpp"
#include "tests/infra/pattern.hpp"
#include "tests/infra/temp_dir.hpp"
#include "tests/shipped/simulators/console.hpp"

namespace {

using namespace std::chrono_literals;
using sim_testing::Console;

std::string bytes_of(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The payload lengths of a record file, or empty when it is not one whole.
std::vector<std::uint64_t> record_lengths(const std::string& file) {
    std::vector<std::uint64_t> lengths;
    if (file.substr(0, 8) != "ZAQREC1\n") return {};
    std::size_t at = 8;
    while (at < file.size()) {
        if (file.size() - at < 8) return {};
        std::uint64_t n = 0;
        for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(file[at + i]);
        at += 8;
        if (file.size() - at < n) return {};
        lengths.push_back(n);
        at += n;
    }
    return lengths;
}

// A simulator started on a free port and connected to as a person does; the port, or
// empty where a step did not come.
std::string connected(Console& console, const std::string& type, const std::string& profile) {
    if (!console.program.started()) return {};
    const std::string port = std::to_string(comm::testing::free_port());
    if (!console.says("sim start " + type + " " + port, "on port " + port) ||
        !console.says("connect net 127.0.0.1 " + port, "connected to TCP 127.0.0.1:" + port) ||
        !console.attached(profile))
        return {};
    return port;
}

std::string after(Console& console, std::size_t from) { return console.program.output().substr(from); }

// `record` writes CSV: to a record file's name it refuses, naming the stage that writes
// one, and that way, followed as printed, ends with a finished record file.
TEST(Ways, ARecordFileNameIsRefusedWithTheWayToOneAndThatWayFinishes) {
    Console console(app::testing::ErrorOutput::merged);
    ASSERT_FALSE(connected(console, "virela", "k510").empty()) << Console::tail(console.program.output());
    const std::string device = console.ask("link_target('/dev/current')");
    infra::testing::TempDir host;
    const std::string host_dir = "/mnt/os" + host.path().string();

    for (const char* name : {"x.zrec", "y.REC"}) {
        const std::string file = host_dir + "/" + name;
        ASSERT_TRUE(
            console.says("record /dev/current/status " + file, file + " names a record file, and `record` writes CSV"))
            << name;
        EXPECT_NE(console.program.output().find("ln " + device + "/status/stream /stages/live/<n>/src/0"),
                  std::string::npos)
            << name;
        EXPECT_FALSE(std::filesystem::exists(host.path() / name)) << name;
    }
    ASSERT_TRUE(console.says("help record", "/stages/live/<n>/bin/stop"));

    // The way, as the refusal printed it.
    std::size_t from = console.program.output().size();
    ASSERT_TRUE(console.says("/stages/registered/record-file/bin/create", "/stages/live/"));
    const auto made = infra::testing::Pattern("(/stages/live/[0-9]+)").search(after(console, from));
    ASSERT_TRUE(made);
    const std::string stage = (*made)[1];
    ASSERT_TRUE(console.run("write " + stage + "/params/file " + host_dir + "/x.zrec"));
    ASSERT_TRUE(console.run("ln " + device + "/status/stream " + stage + "/src/0"));
    ASSERT_TRUE(console.until("(tonumber(read('" + stage + "/records')) or 0) >= 3", "true", 40s));
    ASSERT_TRUE(console.run(stage + "/bin/stop"));
    EXPECT_EQ(console.ask("read('" + stage + "/state')"), "finished");
    EXPECT_EQ(console.ask("read('" + stage + "/error')"), "");
    const std::string count = console.ask("read('" + stage + "/records')");
    const std::vector<std::uint64_t> lengths = record_lengths(bytes_of(host.path() / "x.zrec"));
    EXPECT_EQ(std::to_string(lengths.size()), count);
    const std::string block_size = console.ask("#read('" + device + "/status/raw')");
    for (const std::uint64_t n : lengths) EXPECT_EQ(std::to_string(n), block_size);
    // Ended, it stays so: a later stop says it, the link taken away changes nothing.
    from = console.program.output().size();
    console.program.send(stage + "/bin/stop");
    ASSERT_TRUE(console.run("rm " + stage + "/src/0"));
    EXPECT_TRUE(console.until("read('" + stage + "/state')", "finished"));
    EXPECT_NE(after(console, from).find("this recording has finished already"), std::string::npos)
        << after(console, from);
    EXPECT_EQ(console.program.finish(), 0);
}

// One instrument is one device: a second link to an instrument a working link reaches
// already is refused, named by that link, and closed again.
TEST(Ways, ASecondLinkToAnInstrumentIsRefusedNamingTheFirst) {
    Console console(app::testing::ErrorOutput::merged);
    const std::string port = connected(console, "virela", "k510");
    ASSERT_FALSE(port.empty()) << Console::tail(console.program.output());
    const std::string device = console.ask("link_target('/dev/current')");
    const std::string first = console.ask("link_target('/dev/current/link')");
    const std::string serial = console.ask("read('/dev/current/serial')");
    ASSERT_EQ(serial, "EV510001");
    ASSERT_TRUE(console.says("connect net 127.0.0.1 " + port, "S/N EV510001 is already bound as " + device + " on " +
                                                                  first + ": this link reaches the same instrument"));
    EXPECT_TRUE(console.until("#(ls('/dev/live') or {})", "1"));
    EXPECT_TRUE(console.until("#(ls('/conn/live') or {})", "1")) << "the second link is closed again";
    EXPECT_EQ(console.ask("link_target('/dev/current')"), device);
    EXPECT_EQ(console.program.finish(), 0);
}

// A lost drive's table is taller than a screen: a view that stays says the loss on its
// last line as well as its first. The drive runs in another console, which stops it.
TEST(Ways, AViewThatStaysEndsWithTheLossOfItsInstrument) {
    Console simulator;
    Console console;
    ASSERT_TRUE(simulator.program.started() && console.program.started());
    const std::string port = std::to_string(comm::testing::free_port());
    ASSERT_TRUE(simulator.says("sim start bldc-foc " + port, "on port " + port));
    ASSERT_TRUE(console.says("connect net 127.0.0.1 " + port, "connected to TCP 127.0.0.1:" + port));
    ASSERT_TRUE(console.attached("k512"));
    ASSERT_TRUE(console.until("(tonumber(read('/dev/current/status/pass')) or 0) > 0", "true"));
    const std::size_t from = console.program.output().size();
    console.program.send("view-struct /dev/current/status cont");
    ASSERT_TRUE(
        infra::testing::eventually([&] { return after(console, from).find("└") != std::string::npos; }, 15s, 20ms));
    ASSERT_TRUE(simulator.says("sim stop bldcfoc", "stopped"));
    // Each table printed after the loss begins with it; the last one ends with it as well,
    // so it is on screen however the table scrolls.
    std::string shown, last;
    EXPECT_TRUE(infra::testing::eventually(
        [&] {
            shown = after(console, from);
            const std::size_t bottom = shown.rfind("┘");
            last = bottom == std::string::npos ? "" : shown.substr(bottom);
            return last.find("not live") != std::string::npos;
        },
        20s, 50ms))
        << Console::tail(shown);
    // And the line above its top.
    const std::size_t top = shown.rfind("┌");
    const std::size_t top_line = top == std::string::npos ? std::string::npos : shown.rfind('\n', top);
    ASSERT_NE(top_line, std::string::npos) << Console::tail(shown);
    const std::size_t before = top_line == 0 ? std::string::npos : shown.rfind('\n', top_line - 1);
    const std::size_t begins = before == std::string::npos ? 0 : before + 1;
    const std::string above = shown.substr(begins, top_line - begins);
    EXPECT_NE(above.find("not live"), std::string::npos) << above;
    ::kill(console.program.pid(), SIGINT);
    EXPECT_TRUE(console.says("= 1 + 1", "2"));
}

// A listening socket on the first loopback port from 4004 that is free, held by this process.
class HeldPort {
public:
    HeldPort() {
        for (int port = 4004; port < 4036 && port_ == 0; ++port) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return;
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0) {
                fd_ = fd;
                port_ = port;
            } else {
                ::close(fd);
            }
        }
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    ~HeldPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Looking for a free port, a taken one is passed by without a word: only the outcome is said.
TEST(Ways, APortTakenWhileLookingSaysNothing) {
    Console console(app::testing::ErrorOutput::merged);
    ASSERT_TRUE(console.program.started());
    const HeldPort held;
    ASSERT_NE(held.port(), 0) << "no port from 4004 to 4035 could be held";
    const std::size_t from = console.program.output().size();
    ASSERT_TRUE(console.says("sim start bldc-foc", "`sim stop bldcfoc` ends it"));
    const std::string started = after(console, from);
    const std::string port = console.ask("read('/mnt/mem/sim/bldcfoc/net/Ports')");
    EXPECT_NE(port, std::to_string(held.port()));
    EXPECT_EQ(started.find("is in use"), std::string::npos) << started;
    EXPECT_NE(started.find("no port was given: " + port + " is the first free one from 4004"), std::string::npos)
        << started;
    EXPECT_EQ(console.ask("exists('/sim/live/bldcfoc/port-search')"), "false");
}

// Each way a newcomer looks for is named where it is needed.
TEST(Ways, EachWayIsNamedWhereItIsNeeded) {
    Console console(app::testing::ErrorOutput::merged);
    ASSERT_TRUE(console.program.started());

    // Without a port a simulator takes a free one, and a second starts beside the first.
    std::size_t from = console.program.output().size();
    ASSERT_TRUE(console.says("sim start bldc-foc", "`sim stop bldcfoc` ends it"));
    ASSERT_TRUE(console.says("sim start bldc-foc", "`sim stop bldcfoc-2` ends it"));
    const std::string started = after(console, from);
    const std::string one = console.ask("read('/mnt/mem/sim/bldcfoc/net/Ports')");
    const std::string two = console.ask("read('/mnt/mem/sim/bldcfoc-2/net/Ports')");
    EXPECT_NE(one, two);
    for (const std::string& port : {one, two})
        EXPECT_NE(started.find("no port was given: " + port + " is the first free one from 4004"), std::string::npos)
            << started;

    // A block filled on request says by what, beside each value it has not read.
    ASSERT_TRUE(console.says("connect net 127.0.0.1 " + one, "connected to TCP 127.0.0.1:" + one));
    ASSERT_TRUE(console.attached("k512"));
    ASSERT_TRUE(console.says("view-struct /dev/current/loop-timing", "? — run cmds/get_loop_timing"));
    ASSERT_TRUE(console.says("view-struct /dev/current/trace", "? — start a `capture`"));

    // A CSV that leaves the array fields out names them and the option that keeps them;
    // with it, nothing is left out and nothing is said.
    from = console.program.output().size();
    ASSERT_TRUE(
        console.says("record /dev/current/status /mnt/mem/status.csv --limit 2", "Recording complete: 2 rows", 40s));
    const std::string narrow = after(console, from);
    EXPECT_NE(narrow.find("Recording complete: 2 rows → /mnt/mem/status.csv — without the array fields tempExt "),
              std::string::npos)
        << narrow;
    EXPECT_NE(narrow.find("(`--wide` keeps them)"), std::string::npos) << narrow;
    EXPECT_NE(narrow.find("`record … --wide` keeps them"), std::string::npos) << narrow;
    const std::string header = "read('/mnt/mem/{}.csv'):match('^[^\\n]*'):find(',tempExt', 1, true) ~= nil";
    EXPECT_EQ(console.ask(fmt::format(fmt::runtime(header), "status")), "false");
    from = console.program.output().size();
    ASSERT_TRUE(console.says("record /dev/current/status /mnt/mem/wide.csv --limit 1 --wide",
                             "Recording complete: 1 rows → /mnt/mem/wide.csv\n", 40s));
    EXPECT_EQ(after(console, from).find("without the array fields"), std::string::npos) << after(console, from);
    EXPECT_EQ(console.ask(fmt::format(fmt::runtime(header), "wide")), "true");

    // A link that ended is listed apart from those that work.
    ASSERT_TRUE(console.says("connect net 127.0.0.1 " + two, "connected to TCP 127.0.0.1:" + two));
    ASSERT_TRUE(console.says("sim stop bldcfoc-2", "stopped"));
    ASSERT_TRUE(
        console.until("(function() for _, n in ipairs(ls('/conn/live')) do if read('/conn/live/' .. n .. '/state') == "
                      "'disconnected' then return 'ended' end end return 'none' end)()",
                      "ended"));
    from = console.program.output().size();
    ASSERT_TRUE(console.says("links", "ended link(s): nothing travels on them again — `disconnect "));
    ASSERT_TRUE(console.says("= 'listed'", "listed"));
    const std::string listed = after(console, from);
    const std::size_t apart = listed.find("ended link(s)");
    EXPECT_EQ(listed.find("disconnected", apart), listed.find("disconnected")) << listed;
    EXPECT_LT(listed.find("connected"), apart) << listed;
    EXPECT_EQ(console.program.finish(), 0);
}

// A refusal carries the instrument's own reason, and cmd answers every failure alike.
TEST(Ways, ARefusalCarriesTheInstrumentsReason) {
    Console console(app::testing::ErrorOutput::merged);
    ASSERT_FALSE(connected(console, "bldc-foc", "k512").empty()) << Console::tail(console.program.output());
    ASSERT_TRUE(console.raise("poweruser"));
    const std::string over = console.ask("read('/dev/current/params/OverVoltage')");
    ASSERT_FALSE(over.empty());
    ASSERT_TRUE(console.says("write /dev/current/params/UnderVoltage " + over,
                             "error 2 (a value is out of its range: UnderVoltage is not below OverVoltage)"));
    // The same through cmd: nil and why, as a failed script answers.
    EXPECT_EQ(console.ask("select('#', cmd('write /dev/current/params/UnderVoltage " + over + "'))"), "2");
    EXPECT_EQ(console.ask("cmd('write /dev/current/params/UnderVoltage " + over + "')"), "nil");
    EXPECT_NE(console.ask("select(2, cmd('write /dev/current/params/UnderVoltage " + over + "'))")
                  .find("UnderVoltage is not below OverVoltage"),
              std::string::npos);
    EXPECT_EQ(console.ask("cmd('record')"), "nil") << "a script that refuses";
    EXPECT_EQ(console.ask("select(2, cmd('record'))").rfind("usage: record <source> <file>", 0), 0u)
        << "the line it printed as an error is why";
    EXPECT_EQ(console.ask("select(3, cmd('record', false, true)).status"), "1") << "the status is in the report";
    EXPECT_EQ(console.ask("cmd('ls /dev')"), "0");
    EXPECT_EQ(console.ask("cmd('= error(\"broke\", 0)')"), "nil");
    EXPECT_EQ(console.program.finish(), 0);
}

// A serial port is named as every other file is, by its tree address, or by its host path.
TEST(Ways, ASerialPortIsNamedByItsTreeAddress) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    char name[128];
    ASSERT_EQ(::ptsname_r(master, name, sizeof name), 0);
    Console console(app::testing::ErrorOutput::merged);
    ASSERT_TRUE(console.program.started());
    ASSERT_TRUE(console.run("write /settings/probe/on-connect 0"));
    ASSERT_TRUE(console.says(std::string("connect serial /mnt/os") + name + " 115200", "connected to "));
    EXPECT_TRUE(console.until("read('/conn/live/' .. ls('/conn/live')[1] .. '/target'):find('serial " +
                                  std::string(name) + " ', 1, true) ~= nil",
                              "true"))
        << "the host's own path is what the link opens";
    EXPECT_EQ(console.program.finish(), 0);
    ::close(master);
}

}  // namespace
