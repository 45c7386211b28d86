// The Modbus protocol's shipped scripts on the real Lua engine over real links: a `net`
// link to pymodbus serving RTU frames over TCP (peers/modbus_peer.py), whose datastore
// mbpoll reads back over Modbus TCP, and a link to the dvr-36 simulator.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cstdio>

#include "comm/registry.hpp"
#include "infra/exec/checked.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tasks/init_scripts.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/values.hpp"
#include "plugins/protocols/cpp/plugin.hpp"
#include "shipped/shipped.hpp"
#include "tests/comm/comm_fixture.hpp"
#include "tests/comm/peers.hpp"
#include "tests/infra/pattern.hpp"
#include "tests/plugins/console/cpp/lua/lua_fixture.hpp"

namespace protocol {
namespace {

using comm::testing::have;
using comm::testing::Peer;
using comm::testing::wait_until;
using namespace std::chrono_literals;

// The interpreter is named by its full path, so the check for pymodbus and the peer run later use
// the same one.
constexpr const char* debian_python = "/usr/bin/python3";
// What a silence over TCP adds: the peer may speak the framing this console does not.
const std::string tcp_silence =
    "; the peer may be a Modbus TCP server, which this console does not speak (it speaks Modbus RTU, also over TCP)";
// Verbs are run by full path; the tests add read, write, bind or channel to this.
constexpr const char* bin = "/protocols/registered/modbus/bin/";

struct Ran {
    // Stays -1 when the verb could not be run at all, which sets it apart from a script that ran
    // and answered 1.
    int status = -1;
    std::string out;  // without colours
    std::string error;
};

// What a shell line printed, or nothing when it failed to start.
std::string shell_output(const std::string& line) {
    std::string out;
    if (FILE* pipe = popen(line.c_str(), "r")) {
        std::array<char, 256> chunk{};
        while (std::size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
        // The exit status is dropped, so callers judge a command by its text alone.
        pclose(pipe);
    }
    return out;
}

// Stands on the exact output: a failed import prints nothing to standard output, and the shell's
// complaint about a missing interpreter is thrown away.
bool have_pymodbus() {
    return shell_output(fmt::format("{} -c 'import pymodbus; print(1)' 2>/dev/null", debian_python)) == "1\n";
}

// Sets up a session with the shipped scripts in place, but no peer. Tests that need none use it
// directly, and the fixtures with a peer build on it.
class ModbusScripts : public console::lua::testing::LuaTest {
protected:
    void SetUp() override {
        ASSERT_GT(shipped::file_count(), 0U);
        ASSERT_EQ(plugin_anchor(), 1);
        // Has to run before the Lua line at the end of this method, which loads modules from the
        // tree.
        infra::run_startups(infra::Startup::boot);
        // Creates the session whose context the next step changes, so it can't come later.
        live_session();
        // The scripts write units: at poweruser, where that is allowed (the console tests walk the levels).
        session->context().privilege->store(infra::Privilege::poweruser);
        // Leaves comm and rtu as Lua globals; the expressions in the helpers and tests below rely
        // on both names.
        ASSERT_TRUE(run("comm = use('/scripts/lib/comm') rtu = use('/protocols/registered/modbus/lib/rtu')"));
    }
    // Closes the links a test opened, so none is left for the next test to find.
    void TearDown() override { comm::detail::close_all_links(); }

    // Runs a command as the session would and keeps what it printed.
    Ran command(std::vector<std::string> words) {
        // The buffer is shared by the session; without this the answer would begin with the output
        // of earlier commands.
        out->clear();
        // The first word is both the path to run and the script's own name, so words must not be
        // empty.
        auto status = infra::checked::invoke(context, infra::path(words[0]), words);
        Ran ran;
        ran.status = status ? *status : -1;
        if (!status) ran.error = status.error();
        // Strips colour sequences so that expected text can be written plainly.
        ran.out = infra::testing::Pattern("\x1b\\[[0-9;]*m").replaced(out->joined(), "");
        return ran;
    }

    // A net link to the port on this machine, connected, with the unit behind it answering:
    // its first request waits for the peer to take the connection up.
    std::string open_link(int port) {
        std::string at = quiet(fmt::format("comm.open('net', '127.0.0.1', {})", port));
        // Checked before the waits, since on failure the answer is an error text and not a path;
        // it is streamed to show the reason.
        EXPECT_TRUE(at.starts_with("/conn/live/")) << at;
        EXPECT_TRUE(wait_until([&] { return quiet(fmt::format("comm.state('{}')", at)) == "connected"; })) << at;
        // A connected link only says that TCP is up. Reading register 0 of unit 1 until it gives a
        // value proves that the server behind it answers, so later tests can expect replies within
        // the usual half second.
        EXPECT_TRUE(wait_until([&] { return quiet(fmt::format("rtu.read('{}', 1, 0, 1) ~= nil", at)) == "true"; }, 20s))
            << "unit 1 behind " << at << " never answered";
        return at;
    }
};

// One pymodbus process with two ports over one datastore: RTU frames over TCP for the scripts
// under test, and Modbus TCP for an independent look at the result.
class PymodbusPeer : public ModbusScripts {
protected:
    void SetUp() override {
        // Checked first, so a machine without the tools fails with a clear message instead of a
        // timeout. FAIL also leaves this method.
        if (!have_pymodbus() || !have("mbpoll"))
            FAIL() << "Debian's python3-pymodbus and mbpoll are needed (scripts/setup installs them)";
        ModbusScripts::SetUp();
        rtu_port = comm::testing::free_port();
        // The first port is not in use yet, so the same number can come back; the loop below asks
        // again until the two differ.
        tcp_port = comm::testing::free_port();
        while (tcp_port == rtu_port) tcp_port = comm::testing::free_port();
        // With exec the shell becomes the Python process, so Peer holds the server itself and not
        // a shell around it.
        peer = std::make_unique<Peer>(fmt::format("exec {} {}/modbus_peer.py {} {} 2>/dev/null", debian_python,
                                                  MODBUS_PEERS, rtu_port, tcp_port));
        ASSERT_TRUE(comm::testing::wait_listening(rtu_port)) << "pymodbus did not listen for RTU frames";
        ASSERT_TRUE(comm::testing::wait_listening(tcp_port)) << "pymodbus did not listen for Modbus TCP";
        // Comes last: both ports must be listening, and this link is the RTU one.
        link = open_link(rtu_port);
    }

    // Registers as the Modbus TCP side of the same datastore holds them, read by mbpoll.
    std::string mbpoll(int address, int count) {
        // The flags ask once, count addresses from 0 like the scripts do, and give up after 2
        // seconds. Errors are kept in the output for the fallback below.
        std::string said = shell_output(
            fmt::format("mbpoll -m tcp -p {} -a 1 -0 -r {} -c {} -1 -o 2 127.0.0.1 2>&1", tcp_port, address, count));
        std::string values;
        // Takes the bracketed address and the first number after it, so a row for address 20 with
        // 4660 becomes "20=4660 ".
        static const infra::testing::Pattern row(R"(\[([0-9]+)\]:[[:space:]]+(-?[0-9]+))");
        for (const auto& found : row.all(said)) values += found[1] + "=" + found[2] + " ";
        // If no row matched, the tool's whole output is returned, so a failed comparison shows
        // what went wrong.
        return values.empty() ? said : values;
    }

    int rtu_port = 0;
    int tcp_port = 0;
    // Made in SetUp once the ports are known. As a member it outlives TearDown, so the links are
    // closed before the server goes.
    std::unique_ptr<Peer> peer;
    std::string link;
};

TEST_F(PymodbusPeer, ReadPrintsEachRegisterInDecimalAndHexadecimal) {
    auto three = command({std::string(bin) + "read", link, "1", "0", "3"});
    EXPECT_EQ(three.status, 0) << three.out << three.error;
    // The peer starts with 1000 plus the address in its registers, which makes a shift by one
    // visible at once.
    EXPECT_EQ(three.out, "    0   1000  0x03e8\n    1   1001  0x03e9\n    2   1002  0x03ea\n");
    // The link by its name, the address in hexadecimal, the count left out.
    auto one = command({std::string(bin) + "read", infra::path(link).name().data(), "1", "0x0a"});
    EXPECT_EQ(one.status, 0) << one.out << one.error;
    // 0x0a is register 10, holding 1010, which is 0x03f2. Without a count, one register is read.
    EXPECT_EQ(one.out, "   10   1010  0x03f2\n");
}

TEST_F(PymodbusPeer, WritesLandInTheDatastoreTheTcpSideReads) {
    auto single = command({std::string(bin) + "write", link, "1", "20", "4660"});
    EXPECT_EQ(single.status, 0) << single.out;
    // One value and several values are worded differently: the first names the value, the second
    // the number of registers and the start.
    EXPECT_EQ(single.out, "unit 1: 4660 written at 20\n");
    auto several = command({std::string(bin) + "write", link, "1", "0x1e", "7", "8", "0xffff"});
    EXPECT_EQ(several.status, 0) << several.out;
    EXPECT_EQ(several.out, "unit 1: 3 registers written from 30\n");
    EXPECT_EQ(mbpoll(20, 1), "20=4660 ");
    // Reads one register more on either side of 30 to 32. 29 and 33 still hold 1029 and 1033, so
    // the write touched nothing around it.
    EXPECT_EQ(mbpoll(29, 5), "29=1029 30=7 31=8 32=65535 33=1033 ");
    // Read back through the RTU side as well: the same registers.
    EXPECT_EQ(command({std::string(bin) + "read", link, "1", "31", "2"}).out,
              "   31      8  0x0008\n   32  65535  0xffff\n");
}

TEST_F(PymodbusPeer, AClampedValueIsReportedFromTheEcho) {
    // The peer limits register 99 to 500 and puts the value it kept into its reply. The verb
    // compares that with what was asked and answers 1, even though the register did change.
    auto clamped = command({std::string(bin) + "write", link, "1", "99", "900"});
    EXPECT_EQ(clamped.status, 1);
    EXPECT_EQ(clamped.out, "unit 1 kept 500 at 99, not the 900 written\n");
    // Shows that the number in the message is the one stored, as seen from the other side.
    EXPECT_EQ(mbpoll(99, 1), "99=500 ");
    auto within = command({std::string(bin) + "write", link, "1", "99", "400"});
    EXPECT_EQ(within.status, 0) << within.out;
}

TEST_F(PymodbusPeer, RefusalsOfTheUnitTheLinkAndTheWords) {
    struct Case {
        std::vector<std::string> words;
        std::string said;
    };
    const std::string missing = "/conn/live/nosuch";
    // The datastore ends at 99, so 98 with a count of 3 reaches 100 and is refused whole. Unit 2
    // does not exist and stays silent. From unit 0 on, the words themselves are at fault: 65535
    // with a count of 2 would need register 65536, and "-1" is not accepted as a number.
    const std::vector<Case> cases = {
        {{"read", link, "1", "100"}, "unit 1: illegal data address (exception 2)"},
        {{"read", link, "1", "98", "3"}, "unit 1: illegal data address (exception 2)"},
        {{"write", link, "1", "100", "1", "2"}, "unit 1: illegal data address (exception 2)"},
        {{"read", link, "2", "0"}, "no reply from unit 2 within 0.5 s" + tcp_silence},
        {{"write", link, "2", "0", "1"}, "no reply from unit 2 within 0.5 s" + tcp_silence},
        {{"read", link, "0", "0"}, "a unit is 1 to 247, not 0"},
        {{"read", link, "x", "0"}, "a unit is 1 to 247, not x"},
        {{"read", link, "1", "0", "126"}, "a request covers 1 to 125 registers, not 126"},
        {{"read", link, "1", "65535", "2"}, "registers end at 65535: 2 from 65535 run past it"},
        {{"read", link, "1", "ten"}, "ten: an address is a number, such as 16 or 0x0010"},
        {{"write", link, "1", "0", "65536"}, "a register holds 0 to 65535 (0xffff), not 65536"},
        {{"write", link, "1", "0", "-1"}, "-1: a register value is a number, 0 to 65535"},
        {{"read", missing, "1", "0"}, missing + ": no such link — /conn/bin/list shows what is open"},
        {{"read", link, "1"}, "usage: read <link> <slave> <address> [count]"},
        {{"write", link, "1", "0"}, "usage: write <link> <slave> <address> <value>..."},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = c.words;
        // The cases hold short verb names so that a row stays readable; the full path is put in
        // front here.
        words[0] = bin + words[0];
        auto ran = command(words);
        EXPECT_EQ(ran.status, 1) << words[0];
        // The shortest case has three words, so the fourth is read only if it is there.
        EXPECT_EQ(ran.out, c.said + "\n") << words[0] << " " << words[2] << " " << (words.size() > 3 ? words[3] : "");
    }
    // The link still serves after all of them.
    EXPECT_EQ(command({std::string(bin) + "read", link, "1", "1"}).out, "    1   1001  0x03e9\n");
}

TEST_F(PymodbusPeer, AModbusTcpAnswerIsNamedForWhatItIs) {
    // Read as an MBAP header, this request asks a Modbus TCP server for one function of
    // one byte, which it answers in its own framing.
    std::string tcp = quiet(fmt::format("comm.open('net', '127.0.0.1', {})", tcp_port));
    ASSERT_TRUE(tcp.starts_with("/conn/live/")) << tcp;
    // The connection itself succeeds; the mismatch can't be seen before the first exchange.
    ASSERT_TRUE(wait_until([&] { return quiet(fmt::format("comm.state('{}')", tcp)) == "connected"; })) << tcp;
    // The count of 2 matters. The request starts 01 03 00 00 00 02, and the fifth and sixth bytes
    // are the MBAP length, so the server sees a unit id and one function byte, both taken from the
    // checksum, and sends back an error.
    auto ran = command({std::string(bin) + "read", tcp, "1", "0", "2"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "unit 1: this looks like Modbus TCP; this console speaks Modbus RTU (also over TCP)\n");
    // The third result of rtu.read is the category, by which a script can tell this from a timeout
    // without reading the message.
    expect_results({{fmt::format("(select(3, rtu.read('{}', 1, 0, 2)))", tcp), "framing"}});
    // The RTU side of the same datastore answers the same request.
    EXPECT_EQ(command({std::string(bin) + "read", link, "1", "0", "2"}).out,
              "    0   1000  0x03e8\n    1   1001  0x03e9\n");
}

// Read as an MBAP header, a request for one register declares a frame of the unit id
// alone: a Modbus TCP server drops it and answers nothing, and the silence says what the
// peer may be.
TEST_F(PymodbusPeer, ASilentModbusTcpServerIsNamedAsOne) {
    std::string tcp = quiet(fmt::format("comm.open('net', '127.0.0.1', {})", tcp_port));
    ASSERT_TRUE(tcp.starts_with("/conn/live/")) << tcp;
    ASSERT_TRUE(wait_until([&] { return quiet(fmt::format("comm.state('{}')", tcp)) == "connected"; })) << tcp;
    // Without a count one register is asked for, so the length field holds 1 and the server has no
    // function to answer.
    auto ran = command({std::string(bin) + "read", tcp, "1", "0"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "no reply from unit 1 within 0.5 s" + tcp_silence + "\n");
    // A budget of 0.2 seconds shortens the wait for an answer that won't come. The doubled braces
    // are how fmt writes single ones.
    expect_results({{fmt::format("(select(3, rtu.read('{}', 1, 0, 1, {{ budget = 0.2 }})))", tcp), "timeout"}});
}

TEST_F(PymodbusPeer, TheExchangeAnswersAReasonAndItsCategory) {
    // On failure the functions give nil, a reason, a category and, for an exception, its number,
    // so select with 2, 3 or 4 picks one of them. A value the unit changed is "reply", as 901 at
    // register 99 is, and bad parameters are "argument". On success the first result is a table of
    // values.
    expect_results({
        {fmt::format("(select(3, rtu.read('{}', 1, 100, 1)))", link), "exception"},
        {fmt::format("(select(4, rtu.read('{}', 1, 100, 1)))", link), "2"},
        {fmt::format("(select(3, rtu.read('{}', 2, 0, 1, {{ budget = 0.2 }})))", link), "timeout"},
        {fmt::format("(select(2, rtu.read('{}', 2, 0, 1, {{ budget = 0.2 }})))", link),
         "no reply from unit 2 within 0.2 s" + tcp_silence},
        {fmt::format("(select(2, rtu.read('{}', 1, 0, 1, {{ budget = 61 }})))", link),
         "a reply budget is seconds, above 0 and at most 60"},
        {fmt::format("(select(3, rtu.write('{}', 1, 99, {{ 901 }})))", link), "reply"},
        {fmt::format("(select(3, rtu.read('{}', 1, 0, 0)))", link), "argument"},
        {fmt::format("table.concat(rtu.read('{}', 1, 3, 2), ' ')", link), "1003 1004"},
    });
}

// The device layer's publish verb as bind needs it: a device under /dev/live with an
// info node and a bin directory.
class BindTest : public PymodbusPeer {
protected:
    void SetUp() override {
        PymodbusPeer::SetUp();
        // A fatal failure in the base SetUp only leaves that method. Without this return the code
        // below would go on with no peer or link.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(infra::unchecked::mkdirp(infra::path("/dev/bin"), nullptr, true));
        ASSERT_TRUE(infra::unchecked::mkdirp(infra::path("/dev/live"), nullptr, true));
        auto verb = std::make_shared<infra::VerbNode>(
            "<protocol> <link> [address] — bind",
            [this](infra::ExecContext& c, const std::vector<std::string>& words) -> infra::Result<int> {
                published.push_back(words);
                // The words have just been stored, so the first device is number 0.
                infra::path device("/dev/live/" + std::to_string(published.size() - 1));
                (void)infra::unchecked::mkdirp(device / "bin", nullptr, true);
                (void)infra::unchecked::mkvalue(device / "info", "", nullptr);
                infra::Meta meta;
                // A mark that bind must leave alone when it sets the caption.
                meta.hint = "kept";
                (void)infra::unchecked::set_meta(device, meta);
                return c.answer(device);
            });
        // The verb holds a pointer to this fixture, so it may be called only while the test lives.
        ASSERT_TRUE(infra::unchecked::insert(infra::path("/dev/bin/publish"), verb, nullptr));
    }

    // The words of each publish call in order; empty means that bind gave up before it reached the
    // device layer.
    std::vector<std::vector<std::string>> published;
};

TEST_F(BindTest, ABoundUnitIsADeviceWithItsInfoAndRegisterVerbs) {
    auto bound = command({std::string(bin) + "bind", link, "1", "--name=pump"});
    ASSERT_EQ(bound.status, 0) << bound.out << bound.error;
    EXPECT_EQ(bound.out, "/dev/live/0\n");
    ASSERT_EQ(published.size(), 1U);
    // The name is not passed on to publish. Bind keeps it for the info text and the caption.
    EXPECT_EQ(published[0], (std::vector<std::string>{"/dev/bin/publish", "modbus", link, "1"}));
    EXPECT_EQ(infra::unchecked::read(infra::path("/dev/live/0/info")).value_or("?"),
              "name: pump\nprotocol: modbus\nunit: 1\nlink: " + link + "\n");
    infra::Meta meta = infra::unchecked::stat(infra::path("/dev/live/0"));
    EXPECT_EQ(meta.caption, "pump");
    EXPECT_EQ(meta.hint, "kept") << "the caption goes over the device's metadata, not in place of it";

    // The device's own verbs already know the link and the unit, so only the register and the
    // count are given.
    auto read = command({"/dev/live/0/bin/read-reg", "2", "2"});
    EXPECT_EQ(read.status, 0) << read.error;
    EXPECT_EQ(read.out, "    2   1002  0x03ea\n    3   1003  0x03eb\n");
    auto write = command({"/dev/live/0/bin/write-reg", "40", "77"});
    EXPECT_EQ(write.out, "unit 1: 77 written at 40\n");
    // Read from the TCP side, so the write through the device is known to have reached the
    // datastore.
    EXPECT_EQ(mbpoll(40, 1), "40=77 ");
    auto refused = command({"/dev/live/0/bin/read-reg", "200"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "unit 1: illegal data address (exception 2)\n");
}

TEST_F(BindTest, ASilentUnitIsBoundOnlyWhenToldToBindAnyway) {
    auto refused = command({std::string(bin) + "bind", link, "2"});
    EXPECT_EQ(refused.status, 1);
    // The reason from the exchange is quoted inside the refusal, so the hint about Modbus TCP is
    // shown here too.
    EXPECT_EQ(refused.out, "unit 2 on " + link + " did not answer (no reply from unit 2 within 0.5 s" + tcp_silence +
                               ") — check the unit and the wiring, or "
                               "bind with --anyway\n");
    // The unit is asked before the device is published, so a refusal leaves no half-made device.
    EXPECT_TRUE(published.empty());

    auto anyway = command({std::string(bin) + "bind", link, "2", "--anyway"});
    EXPECT_EQ(anyway.status, 0) << anyway.out << anyway.error;
    ASSERT_EQ(published.size(), 1U);
    // Without a name the info text has no name line, and the caption is made from the unit and the
    // link.
    EXPECT_EQ(infra::unchecked::read(infra::path("/dev/live/0/info")).value_or("?"),
              "protocol: modbus\nunit: 2\nlink: " + link + "\n");
    EXPECT_EQ(infra::unchecked::stat(infra::path("/dev/live/0")).caption, "Modbus unit 2 on " + link);
    EXPECT_EQ(command({std::string(bin) + "bind", link}).out,
              "usage: bind <link> <slave> [--name=<name>] [--anyway]\n");
}

TEST_F(ModbusScripts, TheProtocolDirectoryHoldsItsScriptsVerbsAndMarkers) {
    const std::string at = "/protocols/registered/modbus/";
    for (const char* name : {"lib/rtu", "lib/registers", "bin/channel"})
        EXPECT_TRUE(infra::exists(infra::path(at + name))) << name;
    // The markers are values that hold "1"; bind-anyway is the one that stands for the --anyway
    // option.
    EXPECT_EQ(infra::unchecked::read(infra::path(at + "enabled")).value_or("?"), "1");
    EXPECT_EQ(infra::unchecked::read(infra::path(at + "capabilities/bind-anyway")).value_or("?"), "1");
    const std::vector<std::pair<std::string, std::string>> usages = {
        {"bin/read", "<link> <slave> <address> [count] — read holding registers"},
        {"bin/write", "<link> <slave> <address> <value>… — set holding registers"},
        {"bin/bind", "<link> <slave> [--name=…] — register a slave as a device"},
    };
    // The caption of a verb is its usage text, so this checks both that the script can be run and
    // that its description was taken over.
    for (const auto& [verb, usage] : usages) {
        EXPECT_TRUE(infra::is_executable(infra::path(at + verb))) << verb;
        EXPECT_EQ(infra::unchecked::stat(infra::path(at + verb)).caption, usage) << verb;
    }
}

// Replies as the search finds them in the bytes a link delivered, whatever came before.
TEST_F(ModbusScripts, TheReplySearchSkipsNoiseOtherUnitsAndBadChecks) {
    // read3 and write6 describe the replies being looked for. reply is a whole frame of 7 bytes:
    // unit, function 3, a byte count of 2, two data bytes and two of checksum. The parentheses in
    // hex drop the second result of gsub, its count.
    ASSERT_TRUE(
        run("read3 = { fn = 3, count = 1 } write6 = { fn = 6 }"
            "reply = rtu.frame(1, '\\3\\2\\1\\2') "
            "function hex(s) return s and (s:gsub('.', function(c) return string.format('%02x', c:byte()) end)) end"));
    // A match gives the bytes between the unit and the checksum, then the position after the
    // frame: 8 for a frame of 7. The search goes on past noise, a frame of unit 2 and one with a
    // wrong check byte. Function 131 is 3 with the high bit set, the form of an exception, and is
    // accepted. A frame that lacks a byte, or holds 4 data bytes where one register was asked for,
    // gives nil.
    expect_results({
        {"rtu.frame(1, '\\3\\0\\0\\0\\1') == '\\1\\3\\0\\0\\0\\1\\132\\10'", "true"},
        {"hex(rtu.find_reply(reply, 1, read3))", "03020102"},
        {"select(2, rtu.find_reply(reply .. 'tail', 1, read3))", "8"},
        {"hex(rtu.find_reply('\\0\\255\\1' .. reply, 1, read3))", "03020102"},
        {"hex(rtu.find_reply(rtu.frame(2, '\\3\\2\\9\\9') .. reply, 1, read3))", "03020102"},
        {"hex(rtu.find_reply(reply:sub(1, 6) .. '\\0' .. reply, 1, read3))", "03020102"},
        {"hex(rtu.find_reply(rtu.frame(1, '\\131\\4'), 1, read3))", "8304"},
        {"rtu.find_reply(reply:sub(1, 6), 1, read3)", "nil"},
        {"rtu.find_reply(rtu.frame(1, '\\3\\4\\1\\2\\3\\4'), 1, read3)", "nil"},
        {"rtu.find_reply(reply, 1, write6)", "nil"},
        {"hex(rtu.find_reply('\\1\\3\\200' .. rtu.frame(1, '\\6\\0\\1\\0\\2'), 1, write6))", "0600010002"},
    });
}

// Runs the tests against the shipped simulator of a drive, started and stopped through its own
// verb, in place of pymodbus.
class Dvr36Simulator : public ModbusScripts {
protected:
    void SetUp() override {
        ModbusScripts::SetUp();
        // The device layer's start-up makes each protocol's sims and profiles directories.
        ASSERT_TRUE(infra::unchecked::mkdirp(infra::path("/protocols/registered/modbus/sims"), nullptr, true));
        ASSERT_TRUE(infra::unchecked::mkdirp(infra::path("/protocols/registered/modbus/profiles"), nullptr, true));
        // Comes after the two directories are made. A failure is kept, not checked at once, so the
        // check below can show its text if the simulator is missing.
        auto registered = infra::run_script_registrations();
        ASSERT_TRUE(infra::exists(infra::path("/sim/registered/modbus-dvr-36")))
            << (registered ? "the registration scripts ran" : registered.error());
        port = comm::testing::free_port();
        auto started = command({"/scripts/bin/sim", "start", "dvr-36", std::to_string(port)});
        ASSERT_EQ(started.status, 0) << started.out << started.error;
        // The simulator runs under the name dvr36, without the dash; its options and the stop
        // command use that name.
        ASSERT_NE(started.out.find("dvr-36 is running as dvr36 on port " + std::to_string(port)), std::string::npos)
            << started.out;
        link = open_link(port);
    }
    // The simulator is stopped while the session still works, and the links are closed after it.
    void TearDown() override {
        (void)command({"/scripts/bin/sim", "stop", "dvr36"});
        ModbusScripts::TearDown();
    }
    // Options are values in the tree that the running simulator obeys, so a test can change its
    // behaviour between two requests.
    void option(const std::string& name, const std::string& value) {
        ASSERT_TRUE(infra::put(infra::path("/mnt/mem/sim/dvr36/options/" + name), value, nullptr));
    }

    int port = 0;
    std::string link;
};

TEST_F(Dvr36Simulator, AnswersReadsAndWritesAsTheDriveDoes) {
    EXPECT_EQ(command({std::string(bin) + "read", link, "1", "0x20", "2"}).out,
              "   32     36  0x0024\n   33    258  0x0102\n");
    // The drive holds the set-point in register 1 to 4000, so the verb reports the difference as
    // it does for pymodbus.
    auto clamped = command({std::string(bin) + "write", link, "1", "1", "5000"});
    EXPECT_EQ(clamped.out, "unit 1 kept 4000 at 1, not the 5000 written\n");
    EXPECT_EQ(command({std::string(bin) + "write", link, "1", "0x10", "1"}).out,
              "unit 1: illegal data address (exception 2)\n")
        << "status registers are the drive's";
    // Two registers in one request: 1 in the command register starts the drive and 1200 is the new
    // set-point.
    EXPECT_EQ(command({std::string(bin) + "write", link, "1", "0", "1", "1200"}).out,
              "unit 1: 2 registers written from 0\n");
    // Register 16 is the state, and 1 is running, so the command took effect.
    EXPECT_EQ(command({std::string(bin) + "read", link, "1", "0x10"}).out, "   16      1  0x0001\n");
    // The motor follows the set-point while it runs.
    EXPECT_TRUE(wait_until([&] {
        // The speed climbs over time, so it is polled until it is no longer 0; the exact value
        // would depend on the moment.
        return command({std::string(bin) + "read", link, "1", "0x11"}).out != "   17      0  0x0000\n";
    })) << "the speed never moved";
    EXPECT_EQ(command({std::string(bin) + "read", link, "7", "0"}).out,
              "no reply from unit 7 within 0.5 s" + tcp_silence + "\n");
}

TEST_F(Dvr36Simulator, ItsOptionsBreakTheWireAsAShakyBusWould) {
    struct Case {
        std::string option;
        std::string value;
        std::string said;
    };
    // A reply in pieces or with stray bytes must still be read correctly, so these two expect the
    // normal answer. The other two must end in a clear refusal.
    const std::vector<Case> cases = {
        {"split", "1", "   33    258  0x0102\n"},
        {"garbage", "1", "   33    258  0x0102\n"},
        {"exception", "6", "unit 1: slave device busy (exception 6)\n"},
        {"silent", "1", "no reply from unit 1 within 0.5 s" + tcp_silence + "\n"},
    };
    for (const auto& c : cases) {
        option(c.option, c.value);
        EXPECT_EQ(command({std::string(bin) + "read", link, "1", "0x21"}).out, c.said) << c.option;
        // Switched off before the next case, so that each fault is tested alone.
        option(c.option, "0");
    }
    // After all the faults the link works again; no bytes left over spoil the next reply.
    EXPECT_EQ(command({std::string(bin) + "read", link, "1", "0x21"}).out, "   33    258  0x0102\n");
}

TEST_F(Dvr36Simulator, ARegisterMapPublishesReadsAndChecksItsFields) {
    // Covers the kinds of field: named values, limits with a unit, a scale, a shifted zero and
    // fields the device only reports. Publishing makes one value for each field under /t/drive.
    auto made = run(R"(
registers = use('/protocols/registered/modbus/lib/registers')
map = assert(registers.map({
  { name = 'command', register = 0, caption = 'Command', values = { [0] = 'stop', [1] = 'run', [2] = 'reset' } },
  { name = 'set-point', register = 1, unit = 'rpm', min = 0, max = 3000 },
  { name = 'acceleration', register = 2, unit = 'rpm/s', scale = 10 },
  { name = 'state', register = 0x10, readonly = true, values = { [0] = 'stopped', [1] = 'running', [2] = 'fault' } },
  { name = 'bus-voltage', register = 0x12, unit = 'V', scale = 0.1, format = '.1f', readonly = true },
  { name = 'temperature', register = 0x14, unit = 'C', zero = 40, readonly = true },
}))
assert(map:publish('/t/drive'))
)");
    ASSERT_TRUE(made) << made.error();
    // Makes the link a Lua global for the expressions below.
    ASSERT_TRUE(run(fmt::format("link = '{}'", link)));
    EXPECT_EQ(infra::unchecked::stat(infra::path("/t/drive/command")).caption, "Command");
    EXPECT_EQ(infra::unchecked::stat(infra::path("/t/drive/bus-voltage")).unit, "V");
    // Read-only fields carry this mark in their metadata, which tells them from those that can be
    // set.
    EXPECT_EQ(infra::unchecked::stat(infra::path("/t/drive/state")).extra.count("reported"), 1U);
    // The rows run in order and build on each other. The map spans registers 0 to 0x14, so 21 are
    // read at once. 240 times 0.1 shows as 24.0. Blanks around a number are accepted. 3500 is
    // above the map's own limit, though the drive would take it. The tree shows new values only
    // after the second refresh, where the set-point is still 1500 because the refused writes
    // changed nothing.
    expect_results({
        {"map.first, map.count", "0\t21"},
        {"map:refresh('/t/drive', link, 1) ~= nil", "true"},
        {"read('/t/drive/command'), read('/t/drive/state'), read('/t/drive/acceleration')", "stop\tstopped\t5000"},
        {"read('/t/drive/bus-voltage'), read('/t/drive/temperature')", "24.0\t25"},
        {"map:write(link, 1, 'set-point', ' 1500 ')", "true"},
        {"map:write(link, 1, 'acceleration', '2000')", "true"},
        {"map:write(link, 1, 'set-point', '3500')", "nil\tset-point: 3500 is above 3000 rpm\targument"},
        {"map:write(link, 1, 'set-point', '-1')", "nil\tset-point: -1 is below 0 rpm\targument"},
        {"map:write(link, 1, 'set-point', 'fast')", "nil\tset-point: fast is not a number\targument"},
        {"map:write(link, 1, 'state', 'running')", "nil\tstate: the device reports it, it cannot be written\targument"},
        {"map:write(link, 1, 'command', 'go')", "nil\tcommand: say one of reset, run, stop\targument"},
        {"map:write(link, 1, 'nothing', '1')", "nil\tnothing: no such field in this map\targument"},
        {"map:write(link, 1, 'command', 'run')", "true"},
        {"map:refresh('/t/drive', link, 1) ~= nil", "true"},
        {"read('/t/drive/state'), read('/t/drive/set-point'), read('/t/drive/acceleration')", "running\t1500\t2000"},
    });
    // The raw register holds 2000 divided by the scale of 10, which is 200 or 0x00c8.
    EXPECT_EQ(command({std::string(bin) + "read", link, "1", "2"}).out, "    2    200  0x00c8\n");
}

TEST_F(ModbusScripts, ARegisterMapRefusesWhatOneReadCannotHold) {
    ASSERT_TRUE(run("registers = use('/protocols/registered/modbus/lib/registers')"));
    // The whole map has to fit one request of 125 registers: 0 to 124 is just that, 0 to 125 is
    // one too many even with two fields. Names become path components, so a slash is refused and a
    // repeated name too. A scale of 0 could not be undone when writing.
    expect_results({
        {"registers.map({ { name = 'a', register = 0 }, { name = 'b', register = 125 } })",
         "nil\tregisters 0 to 125 are 126, more than one read of 125"},
        {"registers.map({ { name = 'a', register = 0 }, { name = 'b', register = 124 } }).count", "125"},
        {"registers.map({ { name = 'a', register = 1 }, { name = 'a', register = 2 } })",
         "nil\tfield a is declared twice"},
        {"registers.map({ { name = 'a', register = 65536 } })", "nil\tfield a: a register address is 0 to 65535"},
        {"registers.map({ { name = 'a/b', register = 1 } })", "nil\ta field's name is one path component, not a/b"},
        {"registers.map({ { name = 'a', register = 1, scale = 0 } })", "nil\tfield a: scale is a number other than 0"},
        {"registers.map({ { name = 'a', register = 1, min = 5, max = 1 } })", "nil\tfield a: min is above max"},
        {"registers.map({})", "nil\ta register map needs at least one field"},
    });
}

}  // namespace
}  // namespace protocol
