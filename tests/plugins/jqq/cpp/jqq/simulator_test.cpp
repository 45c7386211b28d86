// The family's JQQ simulators end to end: each started with `sim start` in this
// process, listening on the loopback, and reached over a `net` link by the probe verb,
// the pumps and the exchange, with both implementations of the protocol's verbs.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "comm/registry.hpp"
#include "infra/exec/interrupt.hpp"
#include "infra/exec/session.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tasks/init_scripts.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"
#include "plugins/console/cpp/lua/engine.hpp"
#include "plugins/jqq/cpp/jqq/exchange.hpp"
#include "shipped/shipped.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"
#include "submodules/libjqq/cpp/jqqproto/identity.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"
#include "tests/comm/comm_fixture.hpp"
#include "tests/comm/peers.hpp"

namespace jqq {
namespace {

using comm::testing::Ran;
using comm::testing::wait_until;
using infra::path;
using namespace std::chrono_literals;

const std::string shipped_bin = "/protocols/registered/jqq/bin/";

struct SimulatedInstrument {
    std::string sim;
    std::string name;
    std::string serial;
    unsigned model;
};

const SimulatedInstrument instruments[] = {
    {"hvac", "k501 HVAC tester", "HV501001", 501},
    {"virela", "k510 Virela evap", "EV510001", 510},
    {"bldc-foc", "k512 BLDC-FOC", "FC512001", 512},
};

// A live tree with the device layer and the shipped scripts registered, and an
// interpreter for the test's context.
class SimulatorTest : public comm::testing::CommTest {
protected:
    SimulatorTest() {
        context.script = &engine;
        engine.attach(&context);
    }
    ~SimulatorTest() override {
        for (const auto& key : jqqproto::pump_list()) jqqproto::pump_stop(key);
        for (const auto& id : started) (void)run({"/scripts/bin/sim", "stop", id});
        comm::detail::close_all_links();
        engine.attach(nullptr);
    }

    void SetUp() override {
        ASSERT_GT(shipped::file_count(), 0U);
        auto registered = infra::run_script_registrations();
        ASSERT_TRUE(registered) << registered.error();
    }

    // Starts the simulator, named as `sim start` names the first of its type (which keeps
    // the model's own serial number), on a free port with the words after it; answers its
    // state directory.
    path start(const std::string& sim, std::vector<std::string> words = {}) {
        port = comm::testing::free_port();
        std::string id = sim;
        std::erase(id, '-');
        std::vector<std::string> line{"/scripts/bin/sim", "start", sim, "--name=" + id, std::to_string(port)};
        line.insert(line.end(), words.begin(), words.end());
        Ran ran = run(line);
        EXPECT_EQ(ran.status, 0) << ran.out << ran.error;
        started.push_back(id);
        return path("/mnt/mem/sim") / id;
    }

    // A net link to the simulator, connected.
    void connect() {
        Ran opened = run({"/transports/net/bin/open", "127.0.0.1", std::to_string(port)});
        ASSERT_EQ(opened.status, 0) << opened.error;
        link = path(opened.answer);
        ASSERT_TRUE(wait_state(opened.answer, "connected")) << read(opened.answer + "/error");
    }

    // The route of the device at the address on the link, and a device whose
    // jqq/frame leads to it, as binding a device makes them.
    void bind_route(unsigned address) {
        const path route = link / "jqq" / std::to_string(address);
        ASSERT_TRUE(infra::unchecked::mkdirp(route, nullptr, true));
        for (const char* pipe : {"in", "heard", "out"})
            ASSERT_TRUE(infra::unchecked::make_stream_at(route / pipe, 256, nullptr));
        ASSERT_TRUE(infra::unchecked::mkdirp(link / "dev/0", nullptr, true));
        ASSERT_TRUE(infra::put(link / "dev/0/address", std::to_string(address), nullptr));
        ASSERT_TRUE(infra::unchecked::mkdirp(device / "jqq", nullptr, true));
        ASSERT_TRUE(infra::unchecked::symlink(route, device / "jqq/frame", nullptr));
    }

    // Runs the protocol verb with the implementation under test. What it prints is kept
    // without the addresses that the commands it runs answer on the way (publish, channel).
    Ran verb(const std::string& name, std::vector<std::string> words) {
        words.insert(words.begin(), shipped_bin + name);
        words.push_back("--impl=" + impl);
        Ran ran = run(words);
        std::string said;
        for (std::size_t from = 0; from < ran.out.size();) {
            std::size_t end = ran.out.find('\n', from);
            end = end == std::string::npos ? ran.out.size() : end + 1;
            if (ran.out[from] != '/') said += ran.out.substr(from, end - from);
            from = end;
        }
        ran.out = std::move(said);
        return ran;
    }

    // The device the device layer bound for the address, by what it says it is bound to.
    path device_at(unsigned address) {
        for (const auto& gid : infra::sorted_names(path("/dev/live")).value_or(std::vector<std::string>{})) {
            const path at = path("/dev/live") / gid;
            if (infra::unchecked::read(at / "address").value_or("") == std::to_string(address)) return at;
        }
        return path("/dev/live/none");
    }

    console::lua::Engine engine;
    std::string impl = "cpp";
    std::vector<std::string> started;
    int port = 0;
    path link;
    const path device{"/mnt/mem/device"};
};

// On the raw pipes: a split reply comes in pieces that are no frame alone, and the
// garbage option puts bytes before the frame that the deframer passes over.
TEST_F(SimulatorTest, SplitAndGarbageShowOnTheWire) {
    start("bldc-foc", {"5", "--split", "--garbage"});
    connect();
    auto wire = infra::unchecked::open_reader(link / "in/0", true);
    ASSERT_TRUE(wire);
    ASSERT_TRUE(infra::unchecked::write(link / "out/0", jqqproto::assemble(8007, 5, jqqproto::bytes_of("\xC0"))));
    std::vector<std::string> pieces;
    std::string bytes;
    std::optional<jqqproto::Frame> reply;
    ASSERT_TRUE(wait_until(
        [&] {
            for (auto r = wire->read(); r.status == infra::StreamRead::record; r = wire->read()) {
                pieces.push_back(r.bytes);
                bytes += r.bytes;
            }
            reply = jqqproto::next_frame(jqqproto::bytes_of(bytes), false).frame;
            return reply.has_value();
        },
        5s))
        << "no whole reply in " << pieces.size() << " pieces";
    EXPECT_EQ(reply->cmd, 9007);
    EXPECT_EQ(reply->status, 5U << 7);
    EXPECT_EQ(reply->payload.size(), 52U);
    EXPECT_FALSE(bytes.starts_with("BRNO")) << "no garbage before the frame";
    // The pieces are 50 ms apart: only a reader stalled for two of those gaps would
    // see the whole frame in its first read.
    EXPECT_GE(pieces.size(), 2U);
    EXPECT_FALSE(jqqproto::next_frame(jqqproto::bytes_of(pieces.front()), false).frame);
}

// Changed while it runs, the unit and the options hold from the next request on, also when
// their node is taken away (the unit falls back to 1) and made again.
TEST_F(SimulatorTest, ItsUnitAndOptionsHoldFromTheNextRequestWhateverBecameOfTheirNodes) {
    const path state = start("hvac", {"5"});
    connect();
    auto wire = infra::unchecked::open_reader(link / "in/0", true);
    ASSERT_TRUE(wire);
    std::string bytes;
    // The next reply on the wire, after the requests to each of the units.
    auto reply_to = [&](std::initializer_list<unsigned> units) -> std::optional<jqqproto::Frame> {
        for (unsigned unit : units)
            if (!infra::unchecked::write(link / "out/0", jqqproto::assemble(8007, unit, jqqproto::bytes_of("\xC0"))))
                return {};
        std::optional<jqqproto::Frame> reply;
        const bool came = wait_until(
            [&] {
                for (auto r = wire->read(); r.status == infra::StreamRead::record; r = wire->read()) bytes += r.bytes;
                auto found = jqqproto::next_frame(jqqproto::bytes_of(bytes), false);
                if (!found.frame) return false;
                reply = found.frame;
                bytes.erase(0, found.end);
                return true;
            },
            5s);
        if (!came) return {};
        return reply;
    };
    struct Step {
        const char* doing;
        std::function<bool()> change;
        std::initializer_list<unsigned> asked;
        unsigned from;
        unsigned error;
    };
    const Step steps[] = {
        {"as started", [] { return true; }, {5}, 5, 0},
        // The request to 5 goes unanswered, so the first reply is the one to 6.
        {"unit written", [&] { return infra::unchecked::write(state / "unit", "6").has_value(); }, {5, 6}, 6, 0},
        {"unit taken away", [&] { return infra::unchecked::remove(state / "unit").has_value(); }, {6, 1}, 1, 0},
        {"unit made again",
         [&] { return infra::unchecked::mkvalue(state / "unit", "7", nullptr).has_value(); },
         {1, 7},
         7,
         0},
        {"error written", [&] { return infra::unchecked::write(state / "options/error", "3").has_value(); }, {7}, 7, 3},
        {"error taken away", [&] { return infra::unchecked::remove(state / "options/error").has_value(); }, {7}, 7, 0},
        {"error made again",
         [&] { return infra::unchecked::mkvalue(state / "options/error", "9", nullptr).has_value(); },
         {7},
         7,
         9},
        {"error written after",
         [&] { return infra::unchecked::write(state / "options/error", "0").has_value(); },
         {7},
         7,
         0},
    };
    for (const Step& step : steps) {
        ASSERT_TRUE(step.change()) << step.doing;
        auto reply = reply_to(step.asked);
        ASSERT_TRUE(reply) << step.doing << ": no reply";
        EXPECT_EQ(reply->cmd, 9007) << step.doing;
        EXPECT_EQ(reply->status & 0x7FU, 0U) << step.doing;
        EXPECT_EQ(reply->status >> 7, step.from) << step.doing;
        EXPECT_EQ(reply->error, step.error) << step.doing;
    }
}

// The storage commands are answered from the card in the simulator's state.
TEST_F(SimulatorTest, StorageCommandsAreAnsweredFromTheCard) {
    const path state = start("hvac", {"5"});
    connect();
    bind_route(5);
    ASSERT_EQ(verb("pump", {link.str()}).status, 0);
    ASSERT_TRUE(infra::unchecked::mkvalue(state / "card/0/notes.txt", "hello", nullptr));
    constexpr std::uint16_t file_info = 8509, list_media = 8511;
    auto info = exchange_once(device, file_info, std::string("0:notes.txt\0", 12), 3s);
    ASSERT_TRUE(info) << info.error().message;
    ASSERT_EQ(info->size(), 16U);
    EXPECT_EQ(info->substr(0, 4), std::string("\5\0\0\0", 4));
    auto media = exchange_once(device, list_media, "", 3s);
    ASSERT_TRUE(media) << media.error().message;
    EXPECT_EQ(media->substr(0, 4), std::string("\1\0\0\0", 4));
    auto missing = exchange_once(device, file_info, std::string("0:none\0", 7), 3s);
    EXPECT_EQ(missing.error().message, "the instrument refused with error 4");
}

TEST_F(SimulatorTest, ItAnswersNetworkDiscoveryWhileItRuns) {
    const path state = start("virela", {"9"});
    // Simulators of other test runs may answer the group too: this one is told apart by its serial.
    const std::string serial = "D" + std::to_string(port);
    ASSERT_TRUE(infra::unchecked::write(state / "serial", serial));
    const std::string instance = "/sim/live/virela";
    ASSERT_TRUE(wait_until([&] { return infra::exists(path(instance + "/runs/discovery/run-id")); }, 5s))
        << "no discovery run beside the simulator";
    Ran found;
    ASSERT_TRUE(wait_until(
        [&] {
            found = run({shipped_bin + "discover-net"});
            return found.out.find("S/N " + serial) != std::string::npos;
        },
        10s))
        << found.out << found.error;
    // The MAC is the instance's own, as its serial number is.
    const std::string mac = read((state / "net/mac").str());
    EXPECT_TRUE(mac.starts_with("02:54:")) << mac;
    EXPECT_NE(found.out.find("S/N " + serial + "  MAC " + mac + "  dhcp  ports " + std::to_string(port)),
              std::string::npos)
        << found.out;
}

// The same cases for the compiled verbs and their Lua twins.
class Simulators : public SimulatorTest, public ::testing::WithParamInterface<std::string> {
protected:
    Simulators() { impl = GetParam(); }
    void SetUp() override {
        SimulatorTest::SetUp();
        if (impl == "lua" && !infra::exists(path("/protocols/registered/jqq/lib/probe")))
            GTEST_SKIP() << "this build has no Lua probe";
    }
};

TEST_F(SimulatorTest, TheRegistrationPassMakesThemJqqSimulators) {
    const std::pair<const char*, const char*> folders[] = {
        {"hvac", "hvac_tester"}, {"virela", "virela_evap"}, {"bldc-foc", "bldc_foc"}};
    for (const auto& [sim, folder] : folders) {
        const std::string verb = std::string("/protocols/registered/jqq/sims/") + sim;
        auto found = infra::resolve(path(verb));
        ASSERT_TRUE(found) << found.error();
        auto* node = dynamic_cast<infra::VerbNode*>(found->node.get());
        ASSERT_NE(node, nullptr) << verb;
        EXPECT_EQ(node->usage(), std::string("[port] [unit] — simulate ") + sim);
        EXPECT_EQ(read(std::string("/sim/registered/jqq-") + sim + "/protocol"), "jqq");
        EXPECT_EQ(read(std::string("/scripts/register/tavrin_devices_") + folder + "_sim_register_lua"),
                  read(std::string("/families/tavrin/devices/") + folder + "/sim/register.lua"))
            << folder;
    }
}

TEST_F(SimulatorTest, EachStartsListensAndStops) {
    for (const SimulatedInstrument& instrument : instruments) {
        const path state = start(instrument.sim, {"7"});
        EXPECT_EQ(read((state / "ready").str()), "1") << instrument.sim;
        EXPECT_EQ(read((state / "net/Ports").str()), std::to_string(port));
        EXPECT_EQ(read((state / "unit").str()), "7");
        EXPECT_EQ(read((state / "name").str()), instrument.name);
        EXPECT_TRUE(comm::testing::wait_listening(port, 1s)) << instrument.sim << " does not listen";
        Ran stopped = run({"/scripts/bin/sim", "stop", started.back()});
        EXPECT_EQ(stopped.status, 0) << stopped.out;
        started.pop_back();
        EXPECT_FALSE(infra::exists(path("/sim/live") / instrument.sim));
        EXPECT_TRUE(wait_until([&] { return read((state / "ready").str()) == "0"; }, 5s))
            << instrument.sim << " still says it is ready";
    }
}

TEST_F(SimulatorTest, WordsItRefuses) {
    struct Case {
        std::vector<std::string> words;
        std::string said;
    };
    const Case cases[] = {
        {{"0"}, "'0': a port is a whole number between 1 and 65535"},
        {{"4004", "128"}, "'128': a unit is a whole number between 1 and 127"},
        {{"4004", "1", "--error=256"}, "--error: an error byte is a whole number between 0 and 255"},
        {{"4004", "1", "2"}, "use [port] [unit] [--legacy] [--error=N] [--silent] [--split] [--garbage]"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> line{"/protocols/registered/jqq/sims/hvac"};
        line.insert(line.end(), c.words.begin(), c.words.end());
        Ran ran = run(line);
        EXPECT_EQ(ran.status, 1) << c.said;
        EXPECT_EQ(ran.out, "\033[91m" + c.said + "\033[0m\n");
    }
}

TEST_P(Simulators, ProbeFindsEachAtItsUnitAndPublishesIt) {
    for (const SimulatedInstrument& instrument : instruments) {
        SCOPED_TRACE(instrument.sim);
        start(instrument.sim, {"5"});
        connect();
        Ran probed = verb("probe", {link.str(), "5"});
        EXPECT_EQ(probed.status, 0) << probed.out << probed.error;
        EXPECT_EQ(probed.out, fmt::format("\033[92mDevice detected: {}, S/N {}, address 5.\033[0m\n", instrument.name,
                                          instrument.serial));
        const path device = device_at(5);
        EXPECT_EQ(read((device / "info").str()),
                  fmt::format("serial: {}\nname: {}\nmodel: {}\nfamily: 1\nfirmware: 1.0.0\ngeneration: next-gen\n",
                              instrument.serial, instrument.name, instrument.model));
        EXPECT_EQ(infra::unchecked::stat(device).caption, instrument.name + " S/N " + instrument.serial);
        EXPECT_EQ(read((device / "jqq/generation").str()), "next-gen");
        EXPECT_EQ(read((device / "jqq/uuid").str()).size(), 24U);
        EXPECT_EQ(read((device / "jqq/capabilities").str()), "0x00000000");
        // Address 0 is the direct-link wildcard: the one instrument answers it too.
        EXPECT_EQ(verb("probe", {link.str(), "0"}).status, 0);
        EXPECT_EQ(verb("probe", {link.str(), "6", "--timeout=0.2"}).out,
                  "\033[91mjqq: no answer from address 6 within 0.2 s\033[0m\n");
        // Released, the device goes with its facts; closing the link takes the rest.
        EXPECT_EQ(run({(device / "bin/release").str()}).status, 0);
        EXPECT_FALSE(infra::exists(device));
        comm::detail::close_all_links();
    }
}

TEST_P(Simulators, ASweepPublishesOnlyTheUnitThatAnswers) {
    start("bldc-foc", {"3"});
    connect();
    Ran swept = verb("probe", {link.str(), "0", "4", "--timeout=0.2"});
    EXPECT_EQ(swept.status, 0) << swept.error;
    EXPECT_EQ(swept.out,
              "\033[92mDevice detected: k512 BLDC-FOC, S/N FC512001, address 3.\033[0m\n"
              "1 device(s) answered, 1 published between 1 and 4\n");
    EXPECT_EQ(infra::sorted_names(path("/dev/live")).value_or(std::vector<std::string>{}).size(), 1U);
    EXPECT_EQ(read((device_at(3) / "protocol").str()), "jqq");
}

TEST_P(Simulators, TheIdentityOptionsShowInWhatIsPublished) {
    const path state = start("virela", {"2", "--legacy"});
    connect();
    EXPECT_EQ(verb("probe", {link.str(), "2"}).out,
              "\033[92mDevice detected: legacy, S/N EV510001, address 2.\033[0m\n");
    const path device = device_at(2);
    EXPECT_EQ(infra::unchecked::stat(device).caption, "legacy S/N EV510001");
    EXPECT_EQ(read((device / "info").str()), "serial: EV510001\nmodel: 0\nfamily: 0\ngeneration: legacy\n");
    // Changed while it runs: the same device is published again over the old facts.
    ASSERT_TRUE(infra::unchecked::write(state / "options/legacy", "0"));
    ASSERT_TRUE(infra::unchecked::write(state / "serial", "EV510777"));
    EXPECT_EQ(verb("probe", {link.str(), "2"}).status, 0);
    EXPECT_EQ(device_at(2), device);
    EXPECT_EQ(infra::unchecked::stat(device).caption, "k510 Virela evap S/N EV510777");
    EXPECT_EQ(read((device / "jqq/generation").str()), "next-gen");
    // An error byte on every reply: the probe takes no refusal for an identity.
    ASSERT_TRUE(infra::unchecked::write(state / "options/error", "3"));
    EXPECT_EQ(verb("probe", {link.str(), "2", "--timeout=0.3"}).status, 1);
}

// One exchange a case over the pump of the parameter's implementation, the
// simulator's options changed between the cases while it runs.
TEST_P(Simulators, ExchangeOutcomesFollowTheOptions) {
    const path state = start("hvac", {"5"});
    connect();
    bind_route(5);
    Ran pumped = verb("pump", {link.str()});
    ASSERT_EQ(pumped.status, 0) << pumped.error;

    const std::string next_gen = "\xC0";
    struct Case {
        const char* option;
        const char* value;
        std::uint16_t cmd;
        std::string payload;
        std::string outcome;  // "next-gen", "legacy" or the error's message
    };
    const Case cases[] = {
        {nullptr, nullptr, 8007, next_gen, "next-gen"},
        {nullptr, nullptr, 8007, "", "legacy"},
        {"legacy", "1", 8007, next_gen, "legacy"},
        {"split", "1", 8007, next_gen, "next-gen"},
        {"garbage", "1", 8007, next_gen, "next-gen"},
        {nullptr, nullptr, 42, "", "the instrument does not know command 42 — check its firmware version"},
        {"error", "7", 8007, next_gen, "the instrument refused with error 7"},
        {"silent", "1", 8007, next_gen, "the instrument did not answer before the deadline"},
    };
    for (const Case& c : cases) {
        for (const char* option : {"legacy", "split", "garbage", "error", "silent"}) {
            ASSERT_TRUE(infra::unchecked::write(state / "options" / option, "0"));
        }
        if (c.option) {
            ASSERT_TRUE(infra::unchecked::write(state / "options" / c.option, c.value));
        }
        const std::string label = fmt::format("{}={} cmd {}", c.option ? c.option : "-", c.value ? c.value : "", c.cmd);
        auto reply = exchange_once(device, c.cmd, c.payload,
                                   c.outcome.starts_with("the instrument did not") ? 300ms : 3s);
        if (!reply) {
            EXPECT_EQ(reply.error().message, c.outcome) << label;
            continue;
        }
        auto identity = jqqproto::parse_identity(jqqproto::bytes_of(*reply));
        ASSERT_TRUE(identity) << label << ": " << identity.error();
        EXPECT_EQ(identity->generation, c.outcome) << label;
        EXPECT_EQ(identity->serial, "HV501001") << label;
    }
}

// A second pump on a link takes no part in what is sent: the route's requests stay
// where they are, while the replies to what another sender framed reach the route.
TEST_P(Simulators, APumpWithoutOutboundOnlyRoutesWhatArrives) {
    start("hvac", {"5"});
    connect();
    bind_route(5);
    Ran pumped = verb("pump", {link.str(), "--no-out"});
    ASSERT_EQ(pumped.status, 0) << pumped.error;
    auto replies = infra::unchecked::open_reader(link / "jqq/5/in", true);
    ASSERT_TRUE(replies);
    ASSERT_TRUE(infra::unchecked::write(link / "jqq/5/out", jqqproto::pack_out(8007, jqqproto::bytes_of("\xC0"))));
    ASSERT_TRUE(infra::unchecked::write(link / "out/0", jqqproto::assemble(8007, 5, jqqproto::bytes_of(""))));
    std::vector<jqqproto::InRecord> got;
    ASSERT_TRUE(wait_until(
        [&] {
            for (auto r = replies->read(); r.status == infra::StreamRead::record; r = replies->read())
                if (auto record = jqqproto::unpack_in(r.bytes)) got.push_back(*record);
            return !got.empty();
        },
        5s))
        << "the reply never reached the route";
    // Only the frame written to the wire was answered: the legacy reply to its empty payload.
    EXPECT_FALSE(wait_until([&] { return replies->read().status == infra::StreamRead::record; }, 300ms));
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].cmd, 9007);
    EXPECT_EQ(got[0].payload, "HV501001");
}

// An instrument bound at the wildcard address answers a sweep again at its unit: the sweep
// keeps the device its serial number is bound as instead of publishing a second one.
TEST_P(Simulators, ASweepKeepsTheDeviceItsSerialIsBoundAs) {
    start("hvac", {"5"});
    connect();
    ASSERT_EQ(verb("probe", {link.str(), "0"}).status, 0);
    const path first = device_at(0);
    ASSERT_TRUE(infra::exists(first));
    Ran swept = verb("probe", {link.str(), "1", "6", "--timeout=0.2"});
    EXPECT_EQ(swept.status, 0) << swept.out << swept.error;
    EXPECT_EQ(swept.out, "\033[93mAddress 5 answers with S/N HV501001, already bound as " + first.str() +
                             " — kept that device.\033[0m\n1 device(s) answered, 0 published between 1 and 6\n");
    EXPECT_EQ(infra::sorted_names(path("/dev/live")).value_or(std::vector<std::string>{}).size(), 1U);
}

// A long sweep tells its session how far it has got, addresses asked of all and found so
// far, and an interrupt (Ctrl-C) ends it where it is.
TEST_P(Simulators, ASweepShowsHowFarItHasGotAndStopsWhenInterrupted) {
    start("hvac", {"5"});
    connect();
    infra::Session console({.name = "sweep-" + impl});
    const std::string_view own_session = context.session;
    context.session = console.address();
    auto flag = std::make_shared<infra::InterruptFlag>();
    context.run = flag;
    std::atomic<bool> ended{false};
    Ran swept;
    std::thread sweeping([&] {
        swept = verb("probe", {link.str(), "1", "126", "--timeout=0.1"});
        ended = true;
    });
    const path progress = path(console.address()) / "progress";
    auto value = [&](const char* name) { return infra::unchecked::read(progress / name).value_or(""); };
    const bool shown = comm::testing::wait_until(
        [&] {
            return value("what") == "probing 1 to 126, 1 found" && value("total") == "126" &&
                   infra::as_number(value("done")).value_or(0) >= 8;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(shown) << "what '" << value("what") << "', done " << value("done") << " of " << value("total");
    infra::raise_interrupt(*flag);
    const bool stopped = comm::testing::wait_until([&] { return ended.load(); }, std::chrono::seconds(10));
    if (!stopped) {
        // The sweep still uses this test's locals: end here, saying why.
        std::fprintf(stderr, "the sweep went on for 10 s after the interrupt\n");
        sweeping.detach();
        std::quick_exit(1);
    }
    sweeping.join();
    context.session = own_session;
    EXPECT_EQ(swept.status, 1);
    EXPECT_NE((swept.out + swept.error).find("interrupted"), std::string::npos) << swept.out << swept.error;
    EXPECT_EQ(read((device_at(5) / "protocol").str()), "jqq");
}

INSTANTIATE_TEST_SUITE_P(Impl, Simulators, ::testing::Values("cpp", "lua"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace jqq
