// The product's shipped files: declared in the product's order with their usage lines,
// its profiles registered at start-up, and its attach scripts run against the family's
// simulators over loopback links.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "comm/registry.hpp"
#include "infra/exec/session.hpp"
#include "infra/plugins/declarations.hpp"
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

namespace {

using comm::testing::Ran;
using infra::path;

const std::string bldc = "families/tavrin/devices/bldc_foc/";

// Path and usage line of the product's files, in their order; "+" marks a usage line
// that must be there, whatever it says.
const std::vector<std::pair<std::string, std::string>> files = {
    {bldc + "agent.md", ""},
    {bldc + "attach", "— attach the k512 BLDC-FOC device profile"},
    {bldc + "control-mode", "+"},
    {bldc + "gate_test", "+"},
    {bldc + "plot", "+"},
    {bldc + "probe-delay", "+"},
    {bldc + "resistors", "+"},
    {bldc + "save_params", "+"},
    {bldc + "spin-start", "+"},
    {bldc + "start-advice", "+"},
    {bldc + "summary", "+"},
    {bldc + "trace", "+"},
    {bldc + "wizard", "+"},
    {bldc + "wizard-01-poles", "<at> [turns] — measure the sensor's periods per mechanical revolution, by hand"},
    {bldc + "wizard-02-power", "+"},
    {bldc + "wizard-03-motor", "+"},
    {bldc + "wizard-04-phases", "+"},
    {bldc + "wizard-05-sensor", "+"},
    {bldc + "wizard-06-rl", "+"},
    {bldc + "wizard-07-verify", "+"},
    {bldc + "wizard-08-spin", "+"},
    {bldc + "commission",
     "run(at, opts) — commission a drive with its motor: every calibration step in order, one save"},
    {"scripts/lib/dvr-36-attach", "— attach the DVR-12-36V device profile"},
    {"scripts/lib/dvr-36-poll", "+"},
    {"scripts/lib/dvr-36-profile", "+"},
    {"scripts/lib/dvr-36-refresh", "+"},
    {"scripts/lib/dvr-36-verbs", "+"},
    {"scripts/lib/k501-attach", "— attach the k501 device profile"},
    {"scripts/lib/k510-attach", "— attach the k510 device profile"},
    {"scripts/register/tavrin_devices_bldc_foc_profiles_k512_lua", ""},
    {"scripts/register/tavrin_devices_bldc_foc_sim_register_lua", ""},
    {"scripts/register/tavrin_devices_dvr_36_profiles_dvr_36_lua", ""},
    {"scripts/register/tavrin_devices_dvr_36_sim_register_lua", ""},
    {"scripts/register/tavrin_devices_hvac_tester_profiles_k501_lua", ""},
    {"scripts/register/tavrin_devices_hvac_tester_sim_register_lua", ""},
    {"scripts/register/tavrin_devices_virela_evap_profiles_k510_lua", ""},
    {"scripts/register/tavrin_devices_virela_evap_sim_register_lua", ""},
    {"families/tavrin/devices/bldc_foc/sim/bldc-foc.lua", ""},
    {"families/tavrin/devices/bldc_foc/sim/register.lua", ""},
    {"families/tavrin/devices/dvr-36/sim/dvr-36.lua", ""},
    {"families/tavrin/devices/dvr-36/sim/register.lua", ""},
    {"families/tavrin/devices/hvac_tester/sim/hvac.lua", ""},
    {"families/tavrin/devices/hvac_tester/sim/register.lua", ""},
    {"families/tavrin/devices/virela_evap/sim/virela.lua", ""},
    {"families/tavrin/devices/virela_evap/sim/register.lua", ""},
    {"families/tavrin/ui/dvr-36.ui", ""},
    {"protocols/registered/jqq/lib/k501", ""},
    {"protocols/registered/jqq/lib/k510", ""},
    {"protocols/registered/jqq/lib/k511", ""},
    {"protocols/registered/jqq/lib/k512", ""},
};

TEST(ProductFiles, DeclaredInTheProductsOrderWithTheirUsageLines) {
    ASSERT_GT(shipped::file_count(), 0U);
    std::map<std::string, std::size_t> index;
    std::vector<const infra::ShippedFile*> records = infra::declared_shipped_files();
    for (std::size_t i = 0; i < records.size(); ++i) index.emplace(std::string(records[i]->path), i);
    std::size_t last = 0;
    for (const auto& [file, usage] : files) {
        SCOPED_TRACE(file);
        auto found = index.find(file);
        ASSERT_NE(found, index.end()) << "not declared";
        EXPECT_GT(found->second + 1, last) << "declared out of order";
        last = found->second + 1;
        const infra::ShippedFile& record = *records[found->second];
        if (usage == "+") {
            EXPECT_FALSE(record.usage.empty());
        } else {
            EXPECT_EQ(record.usage, usage);
        }
        EXPECT_TRUE(record.help.empty());
    }
}

TEST(ProductFiles, TheGeneratedModulesSayWhatTheyWereMadeFrom) {
    for (const char* model : {"k501", "k510", "k511", "k512"}) {
        for (const auto* record : infra::declared_shipped_files()) {
            if (record->path != std::string("protocols/registered/jqq/lib/") + model) continue;
            EXPECT_TRUE(record->content.starts_with(std::string("-- Generated from the protocol description ") + model +
                                                    ".txt; do not edit"))
                << model;
        }
    }
}

// The family's scripts carry no .lua in their names, so the plain compile check of the
// shipped folder does not see them.
TEST(ProductFiles, EveryScriptCompiles) {
    console::lua::Engine engine;
    for (const auto* record : infra::declared_shipped_files()) {
        const std::string file(record->path);
        bool ours = std::any_of(files.begin(), files.end(), [&](const auto& row) { return row.first == file; });
        if (!ours || file.ends_with(".md") || file.ends_with(".ui")) continue;
        infra::ScriptCheck checked = engine.check(record->content);
        EXPECT_EQ(checked.status, infra::ScriptStatus::complete) << file << ": " << checked.message;
    }
}

// A live tree with the shipped scripts registered and an interpreter for the context.
class ProductOnTheSimulators : public comm::testing::CommTest {
protected:
    ProductOnTheSimulators() {
        context.script = &engine;
        engine.attach(&context);
    }
    ~ProductOnTheSimulators() override {
        for (const auto& key : jqqproto::pump_list()) jqqproto::pump_stop(key);
        for (const auto& id : started) (void)run({"/scripts/bin/sim", "stop", id});
        comm::detail::close_all_links();
        engine.attach(nullptr);
    }
    void SetUp() override {
        // The blocks need the instruments' record layouts.
        if (!TAVRIN_DEVICE_PROTOCOLS) GTEST_SKIP() << "built without TAVRIN_DEVICE_PROTOCOLS";
        ASSERT_GT(shipped::file_count(), 0U);
        auto registered = infra::run_script_registrations();
        ASSERT_TRUE(registered) << registered.error();
    }

    // The simulator on a free port at the unit, and a connected net link to it.
    std::string start(const std::string& sim, const std::string& unit) {
        const int port = comm::testing::free_port();
        Ran ran = run({"/scripts/bin/sim", "start", sim, "--name=" + sim, std::to_string(port), unit});
        EXPECT_EQ(ran.status, 0) << ran.out << ran.error;
        started.push_back(sim);
        Ran opened = run({"/transports/net/bin/open", "127.0.0.1", std::to_string(port)});
        EXPECT_EQ(opened.status, 0) << opened.error;
        EXPECT_TRUE(wait_state(opened.answer, "connected")) << read(opened.answer + "/error");
        return opened.answer;
    }

    // The device the JQQ probe binds on the link, with its route and the link's pump.
    path bind_jqq(const std::string& link, const std::string& unit) {
        Ran probed = run({"/protocols/registered/jqq/bin/probe", link, unit});
        EXPECT_EQ(probed.status, 0) << probed.out << probed.error;
        auto gids = infra::sorted_names(path("/dev/live")).value_or(std::vector<std::string>{});
        if (gids.size() != 1) {
            ADD_FAILURE() << gids.size() << " devices after the probe";
            return path("/dev/live/none");
        }
        const path device = path("/dev/live") / gids[0];
        if (!infra::exists(device / "jqq/frame")) {
            // The route as on-bind makes it, its out pipe the checked one.
            Ran routed = run({"/protocols/registered/jqq/bin/route", link, unit});
            EXPECT_EQ(routed.status, 0) << routed.error;
            const path route(routed.answer);
            EXPECT_TRUE(infra::unchecked::mkdirp(device / "jqq", nullptr, true));
            EXPECT_TRUE(infra::unchecked::symlink(route, device / "jqq/frame", nullptr));
        }
        if (jqqproto::pump_list().empty()) {
            Ran pumped = run({"/protocols/registered/jqq/bin/pump", link});
            EXPECT_EQ(pumped.status, 0) << pumped.error;
        }
        return device;
    }

    // Runs Lua in the test's context and answers what it returned, as text.
    std::string lua(const std::string& chunk) {
        const path into("/mnt/mem/lua-result");
        (void)infra::unchecked::remove(into);
        auto ran = engine.run("put('" + into.str() + "', tostring((function() " + chunk + " end)()))", {}, 0);
        EXPECT_TRUE(ran) << (ran ? "" : ran.error());
        return read(into.str());
    }

    console::lua::Engine engine;
    std::vector<std::string> started;
};

TEST_F(ProductOnTheSimulators, TheProfilesAreRegisteredUnderTheirProtocols) {
    struct Profile {
        std::string at, match, attach;
    };
    const Profile profiles[] = {
        {"/protocols/registered/jqq/profiles/k512", "model: 512\n", "/" + bldc + "attach"},
        {"/protocols/registered/jqq/profiles/k501", "model: 501\n", "/scripts/lib/k501-attach"},
        {"/protocols/registered/jqq/profiles/k510", "model: 510\n", "/scripts/lib/k510-attach"},
        {"/protocols/registered/modbus/profiles/dvr-36", "", "/scripts/lib/dvr-36-attach"},
    };
    for (const Profile& p : profiles) {
        SCOPED_TRACE(p.at);
        EXPECT_EQ(read(p.at + "/family"), "tavrin");
        EXPECT_EQ(infra::exists(path(p.at + "/match")), !p.match.empty());
        if (!p.match.empty()) {
            EXPECT_EQ(read(p.at + "/match"), p.match);
        }
        EXPECT_TRUE(infra::is_executable(path(p.at + "/bin/attach")));
        EXPECT_NE(read(p.at + "/bin/attach").find(p.attach), std::string::npos) << read(p.at + "/bin/attach");
    }
    // Each model's operator guide is the page its profile names, in English.
    const std::pair<const char*, const char*> guides[] = {{"jqq/profiles/k512", "bldc_foc"},
                                                          {"jqq/profiles/k501", "hvac_tester"},
                                                          {"jqq/profiles/k510", "virela_evap"},
                                                          {"modbus/profiles/dvr-36", "dvr-36"}};
    for (const auto& [profile, folder] : guides) {
        const std::string page = std::string("/families/tavrin/devices/") + folder + "/agent.md";
        EXPECT_EQ(read(std::string("/protocols/registered/") + profile + "/guide"), page) << profile;
        const std::string guide = read(page);
        EXPECT_TRUE(guide.starts_with("# ")) << guide.substr(0, 60);
        EXPECT_NE(guide.find("A first session, on the simulator"), std::string::npos) << profile;
    }
}

// Each JQQ model's attach on the device its simulator's probe binds: the model's blocks,
// stamped with the commands that fetch them, and its commands under cmds/.
TEST_F(ProductOnTheSimulators, EachModelsAttachMakesItsBlocksAndCommands) {
    struct Case {
        std::string sim, profile;
        std::vector<std::pair<std::string, std::string>> blocks;  // name, dev.get
        std::string command;
    };
    const Case cases[] = {
        {"bldc-foc",
         "k512",
         {{"status", "8200"}, {"params", "8201"}, {"loop-timing", "8314"}, {"trace", ""}},
         "get_status"},
        {"hvac", "k501", {{"status", "8210"}}, "get_status"},
        {"virela", "k510", {{"status", "8203"}, {"heat-status", "8206"}, {"params", "8201"}}, "get_heat_status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sim);
        const std::string link = start(c.sim, "5");
        const path device = bind_jqq(link, "5");
        Ran attached = run({"/protocols/registered/jqq/profiles/" + c.profile + "/bin/attach", device.str()});
        ASSERT_EQ(attached.status, 0) << attached.out << attached.error;
        EXPECT_EQ(read((device / "profile").str()), c.profile);
        for (const auto& [name, get] : c.blocks) {
            // Only blocks with an instrument command are stamped.
            infra::Meta about = infra::unchecked::stat(device / name);
            EXPECT_TRUE(infra::is_dir(device / name)) << name;
            EXPECT_EQ(about.extra["dev.get"], get) << name;
            if (!get.empty()) {
                EXPECT_EQ(about.extra["dev.block"], c.profile + "/" + name) << name;
            }
        }
        EXPECT_TRUE(infra::is_executable(device / "cmds" / c.command));
        for (const auto& key : jqqproto::pump_list()) jqqproto::pump_stop(key);
        (void)run({(device / "bin/release").str()});
        comm::detail::close_all_links();
        (void)run({"/scripts/bin/sim", "stop", c.sim});
        started.clear();
    }
}

// The protocol's on-bind finds each model's profile by the model number its identity
// gives and attaches it, as a bind by the link watcher does.
TEST_F(ProductOnTheSimulators, OnBindAttachesTheProfileTheIdentityMatches) {
    const std::pair<std::string, std::string> cases[] = {{"hvac", "k501"}, {"virela", "k510"}, {"bldc-foc", "k512"}};
    for (const auto& [sim, profile] : cases) {
        SCOPED_TRACE(sim);
        const std::string link = start(sim, "5");
        const path device = bind_jqq(link, "5");
        Ran bound = run({"/protocols/registered/jqq/bin/on-bind", device.str()});
        EXPECT_EQ(bound.status, 0) << bound.out << bound.error;
        EXPECT_EQ(read((device / "profile").str()), profile);
        for (const auto& key : jqqproto::pump_list()) jqqproto::pump_stop(key);
        (void)run({(device / "bin/release").str()});
        comm::detail::close_all_links();
        (void)run({"/scripts/bin/sim", "stop", sim});
        started.clear();
    }
}

// The drive's libraries over a real link: the identity round trip is measured, and the
// status block comes back as the simulated drive holds it.
TEST_F(ProductOnTheSimulators, TheDrivesLibrariesReachTheSimulatedDrive) {
    const std::string link = start("bldc-foc", "5");
    const path device = bind_jqq(link, "5");
    Ran attached = run({"/protocols/registered/jqq/profiles/k512/bin/attach", device.str()});
    ASSERT_EQ(attached.status, 0) << attached.out << attached.error;
    const std::string at = device.str();
    EXPECT_EQ(lua("local r, why = use('/" + bldc + "probe-delay').measure('" + at +
                  "', 3); if not r then return why end; return r.least <= r.mean and r.mean <= r.most and r.least > 0"),
              "true");
    EXPECT_EQ(lua("local r, why = use('/" + bldc + "probe-delay').measure('" + at + "', 0); return why"),
              "count is a whole number from 1 to 1000");
    // The test's own Lua is a session's code, not the drive's profile: at user the reading
    // it would store is refused, at poweruser it is taken.
    const std::string fetch = "local ok, why = use('/" + bldc + "save_params').fetch('" + at +
                              "', 'status'); return why";
    EXPECT_EQ(lua(fetch),
              "a device's block takes readings only from its instrument: writing raw needs poweruser — su poweruser");
    {
        infra::Session powered({.name = "drive-fetch"});
        powered.context().privilege->store(infra::Privilege::poweruser);
        set_privilege(infra::Privilege::poweruser);
        const std::string_view own_session = context.session;
        context.session = powered.address();
        EXPECT_EQ(lua(fetch), "nil");
        context.session = own_session;
        set_privilege(infra::Privilege::user);
    }
    EXPECT_EQ(read(at + "/status/focState"), "idle");
    EXPECT_NEAR(std::stod(read(at + "/status/dcVoltage")), 24.0, 0.1);
    EXPECT_EQ(lua("local ok, why = use('/" + bldc + "save_params').save('" + at + "'); return why"),
              at + ": nothing to save — no step changed a parameter");
}

// The Modbus drive end to end: bound by hand, attached by its profile, its registers read
// from the simulator and a verb's write reaching the simulator's register.
TEST_F(ProductOnTheSimulators, TheDvr36ProfileReadsAndDrivesTheSimulator) {
    const std::string link = start("dvr-36", "3");
    Ran bound = run({"/protocols/registered/modbus/bin/bind", link, "3"});
    ASSERT_EQ(bound.status, 0) << bound.out << bound.error;
    const path device(bound.answer);
    Ran attached = run({"/protocols/registered/modbus/profiles/dvr-36/bin/attach", device.str()});
    ASSERT_EQ(attached.status, 0) << attached.out << attached.error;
    EXPECT_EQ(read((device / "regs/model").str()), "36");
    EXPECT_EQ(read((device / "regs/bus-voltage").str()), "24.0");
    EXPECT_EQ(read((device / "regs/state").str()), "stopped");
    EXPECT_EQ(read((device / "profile").str()), "dvr-36");

    // A verb that writes a register needs poweruser: refused at user, it reaches the drive above.
    const std::string held = read("/mnt/mem/sim/dvr-36/registers/1");
    Ran refused = run({(device / "bin/set-speed").str(), "1200"});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE((refused.out + refused.error).find("changes the instrument and needs poweruser"), std::string::npos)
        << refused.out << refused.error;
    EXPECT_EQ(read("/mnt/mem/sim/dvr-36/registers/1"), held);
    {
        infra::Session powered({.name = "drive-speed"});
        powered.context().privilege->store(infra::Privilege::poweruser);
        set_privilege(infra::Privilege::poweruser);
        const std::string_view own_session = context.session;
        context.session = powered.address();
        Ran speed = run({(device / "bin/set-speed").str(), "1200"});
        EXPECT_EQ(speed.status, 0) << speed.out << speed.error;
        Ran too_fast = run({(device / "bin/set-speed").str(), "5000"});
        EXPECT_NE(too_fast.status, 0);
        EXPECT_NE((too_fast.out + too_fast.error).find("set-point: 5000 is above 4000 rpm"), std::string::npos)
            << too_fast.out << too_fast.error;
        context.session = own_session;
        set_privilege(infra::Privilege::user);
    }
    EXPECT_EQ(read("/mnt/mem/sim/dvr-36/registers/1"), "1200");
    EXPECT_EQ(read((device / "regs/set-point").str()), "1200");

    // The poll role keeps regs/ following the drive.
    ASSERT_TRUE(infra::put(path("/mnt/mem/sim/dvr-36/registers/18"), "251", nullptr));
    EXPECT_TRUE(comm::testing::wait_until([&] { return read((device / "regs/bus-voltage").str()) == "25.1"; },
                                          std::chrono::seconds(10)))
        << read((device / "regs/bus-voltage").str());
}

// The drive's registers are a block: an edit of a field reaches the drive's register and
// the field shows what the drive holds; a reported field refuses; an edit the drive
// refuses or leaves unanswered is aborted, says why, and the next poll shows the drive's
// value again, while the poller goes on through the failures.
TEST_F(ProductOnTheSimulators, TheDvr36RegistersAreEditedThroughTheBlock) {
    const std::string link = start("dvr-36", "3");
    Ran bound = run({"/protocols/registered/modbus/bin/bind", link, "3"});
    ASSERT_EQ(bound.status, 0) << bound.out << bound.error;
    const std::string device = path(bound.answer).str();
    Ran attached = run({"/protocols/registered/modbus/profiles/dvr-36/bin/attach", device});
    ASSERT_EQ(attached.status, 0) << attached.out << attached.error;
    const std::string regs = device + "/regs";
    const std::string sim = "/mnt/mem/sim/dvr-36/";
    EXPECT_EQ(infra::node_info(*infra::resolve(path(regs))->node).extra["schema.struct"], "Dvr36Registers");
    EXPECT_EQ(read(regs + "/temperature"), "25");
    EXPECT_EQ(read(regs + "/current-limit"), "10.00");

    // An edit goes out and is confirmed by a fresh read.
    const std::string awaited = "local b = use('/scripts/lib/block') local ok, why = b.await('" + regs +
                                "', b.last_ticket('" + regs + "'), 10) return ok and 'taken' or why";
    ASSERT_TRUE(infra::unchecked::write(path(regs + "/set-point"), "1500"));
    EXPECT_EQ(lua(awaited), "taken");
    EXPECT_EQ(read(sim + "registers/1"), "1500");
    EXPECT_EQ(read(regs + "/set-point"), "1500");
    EXPECT_EQ(read(sim + "registers/0"), "0") << "a register the edit did not change was written";

    // A reported field and a value out of range are refused at once, and nothing goes out.
    struct Refusal {
        const char* field;
        const char* text;
        const char* said;
    };
    const Refusal refusals[] = {
        {"speed", "5", "speed is reported by the device, not set"},
        {"set-point", "5000", "set-point: 5000 is outside 0–4000 rpm"},
        {"command", "jump", "command: "},
    };
    for (const Refusal& r : refusals) {
        auto written = infra::unchecked::write(path(regs + "/" + r.field), r.text);
        ASSERT_FALSE(written) << r.field;
        EXPECT_NE(written.error().find(r.said), std::string::npos) << written.error();
    }
    EXPECT_EQ(read(device + "/profile-io/edits/cursor"), "1");

    // The drive refuses, then stays silent: each edit is aborted with the drive's reason,
    // the register keeps what it had and so does the field after the next poll.
    struct Fault {
        const char* option;
        const char* value;
        const char* said;
        const char* refused;  // what the write itself ends with
    };
    const Fault faults[] = {
        {"exception", "4", "unit 3: slave device failure",
         "Speed set-point: the instrument refused 2000 — error 4 (slave device failure)"},
        {"silent", "1", "no reply from unit 3", "Speed set-point: no reply from unit 3"},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.option);
        const std::string rejected = read(device + "/profile-io/poll/rejected");
        ASSERT_TRUE(infra::put(path(sim + "options/" + f.option), f.value, nullptr));
        auto written = infra::unchecked::write(path(regs + "/set-point"), "2000");
        ASSERT_FALSE(written) << "a refused edit was answered as taken";
        EXPECT_NE(written.error().find(f.refused), std::string::npos) << written.error();
        EXPECT_NE(lua(awaited).find(f.said), std::string::npos) << lua(awaited);
        EXPECT_TRUE(comm::testing::wait_until([&] { return read(device + "/profile-io/poll/rejected") != rejected; },
                                              std::chrono::seconds(10)))
            << "the poller did not count the failing drive";
        ASSERT_TRUE(infra::put(path(sim + "options/" + f.option), "0", nullptr));
        EXPECT_TRUE(
            comm::testing::wait_until([&] { return read(regs + "/set-point") == "1500"; }, std::chrono::seconds(10)))
            << read(regs + "/set-point");
        EXPECT_EQ(read(sim + "registers/1"), "1500");
    }
    // Two edits in a row while the drive refuses: each is answered with the drive's refusal
    // (the block shows the drive's last record meanwhile, never the refused value), and the
    // drive keeps what it had.
    ASSERT_TRUE(infra::put(path(sim + "options/exception"), "4", nullptr));
    auto first = infra::unchecked::write(path(regs + "/set-point"), "2200");
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().find("the instrument refused 2200 — error 4 (slave device failure)"), std::string::npos)
        << first.error();
    auto second = infra::unchecked::write(path(regs + "/acceleration"), "700");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Acceleration: the instrument refused 700 — error 4 (slave device failure)");
    EXPECT_EQ(read(regs + "/set-point"), "1500");
    ASSERT_TRUE(infra::put(path(sim + "options/exception"), "0", nullptr));
    EXPECT_TRUE(comm::testing::wait_until([&] { return infra::unchecked::read(path(regs + "/set-point")).has_value(); },
                                          std::chrono::seconds(10)))
        << "the block was not read again after the drive answered";
    EXPECT_EQ(read(sim + "registers/1"), "1500");
    EXPECT_EQ(read(sim + "registers/2"), "500");

    EXPECT_EQ(read(device + "/runs/poll/state"), "running");
    EXPECT_NE(read(device + "/profile-io/poll/last"), "");
}

// The same rule for a JQQ instrument's queued block: an edit of the drive's parameters is
// sent with the block's set command, confirmed by a fresh read and lands in the simulated
// drive's own copy; one the drive refuses is aborted with its reason and the block shows
// the drive's values again.
TEST_F(ProductOnTheSimulators, AJqqParameterEditReachesTheDriveOrSaysWhyNot) {
    const std::string link = start("bldc-foc", "5");
    const path device = bind_jqq(link, "5");
    Ran attached = run({"/protocols/registered/jqq/profiles/k512/bin/attach", device.str()});
    ASSERT_EQ(attached.status, 0) << attached.out << attached.error;
    const std::string params = (device / "params").str();
    const std::string drive = "/mnt/mem/sim/bldc-foc/";
    ASSERT_TRUE(comm::testing::wait_until(
        [&] { return read(params + "/PolePairs") == read(drive + "blocks/params/PolePairs"); },
        std::chrono::seconds(10)))
        << read(params + "/PolePairs");
    const std::string before = read(params + "/PolePairs");
    const std::string awaited = "local b = use('/scripts/lib/block') local ok, why = b.await('" + params +
                                "', b.last_ticket('" + params + "'), 10) return ok and 'taken' or why";

    const std::string wanted = before == "9" ? "8" : "9";
    ASSERT_TRUE(infra::unchecked::write(path(params + "/PolePairs"), wanted));
    EXPECT_EQ(lua(awaited), "taken");
    EXPECT_EQ(read(drive + "blocks/params/PolePairs"), wanted);
    EXPECT_EQ(read(params + "/PolePairs"), wanted);

    ASSERT_TRUE(infra::put(path(drive + "options/error"), "2", nullptr));
    auto written = infra::unchecked::write(path(params + "/PolePairs"), "11");
    ASSERT_FALSE(written) << "a refused edit was answered as taken";
    EXPECT_NE(written.error().find(": the instrument refused 11 — error 2 (a value is out of its range)"),
              std::string::npos)
        << written.error();
    const std::string refused = lua(awaited);
    EXPECT_NE(refused, "taken");
    EXPECT_NE(refused, "waiting");
    ASSERT_TRUE(infra::put(path(drive + "options/error"), "0", nullptr));
    // This drive keeps the record and then answers with the error: the block follows what
    // the drive holds, not what was asked or what was said.
    EXPECT_TRUE(comm::testing::wait_until(
        [&] { return read(params + "/PolePairs") == read(drive + "blocks/params/PolePairs"); },
        std::chrono::seconds(15)))
        << read(params + "/PolePairs") << " against " << read(drive + "blocks/params/PolePairs");
    EXPECT_EQ(read((device / "profile-io/edits-params/rejected").str()), "1") << refused;
    EXPECT_EQ(read(params + ".refused"), "2-2: " + refused);
}

class Dvr36OnTheSimulators : public ProductOnTheSimulators {
protected:
    // Bound by hand and attached by its profile: the device of the DVR-36 profile on the link.
    std::string attach_dvr_36(const std::string& link, const std::string& unit) {
        Ran bound = run({"/protocols/registered/modbus/bin/bind", link, unit});
        EXPECT_EQ(bound.status, 0) << bound.out << bound.error;
        Ran attached = run({"/protocols/registered/modbus/profiles/dvr-36/bin/attach", bound.answer});
        EXPECT_EQ(attached.status, 0) << attached.out << attached.error;
        return bound.answer;
    }
};

// As a person uses it: edit-struct's menus change the set-point and say what the drive
// made of it, or why it did not take it; the whole block is recorded, a row per reading,
// and record --stop ends the recording with its rows.
TEST_F(Dvr36OnTheSimulators, TheBlockIsEditedFromItsMenusAndRecorded) {
    const std::string device = attach_dvr_36(start("dvr-36", "3"), "3");
    const std::string regs = device + "/regs";
    const std::string sim = "/mnt/mem/sim/dvr-36/";
    std::deque<std::string> typed;
    context.interactive = false;  // answered by the lines below, not by a question of the session
    // The commands run for a live session at poweruser, the level that changes an instrument.
    infra::Session console({.name = "dvr-36-editor"});
    console.context().privilege->store(infra::Privilege::poweruser);
    set_privilege(infra::Privilege::poweruser);
    const std::string_view own_session = context.session;
    context.session = console.address();
    struct Restore {
        infra::ExecContext& context;
        std::string_view session;
        ~Restore() { context.session = session; }
    } restore{context, own_session};
    context.frontend.read_line = [&typed](std::string_view) -> std::optional<std::string> {
        if (typed.empty()) return std::nullopt;
        std::string line = typed.front();
        typed.pop_front();
        return line;
    };
    struct Edit {
        const char* exception;
        const char* value;
        const char* said;
    };
    const Edit edits[] = {
        {"0", "1500", "Speed set-point = 1500"},
        {"3", "2500", "Speed set-point: the instrument refused 2500 — error 3 (illegal data value)"},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.value);
        ASSERT_TRUE(infra::put(path(sim + "options/exception"), e.exception, nullptr));
        typed = {"2", e.value};  // the menu's second field is the set-point, in the block's order
        Ran edited = run({"/scripts/bin/edit-struct", regs, "plain"});
        EXPECT_EQ(edited.status, 0) << edited.out << edited.error;
        EXPECT_NE(edited.out.find(e.said), std::string::npos) << edited.out;
        EXPECT_EQ(read(sim + "registers/1"), "1500");
    }
    ASSERT_TRUE(infra::put(path(sim + "options/exception"), "0", nullptr));

    Ran started = run({"/scripts/bin/record", regs, "/mnt/mem/regs.csv"});
    ASSERT_EQ(started.status, 0) << started.out << started.error;
    const std::string stage = device + "/rec/regs";
    EXPECT_TRUE(comm::testing::wait_until([&] { return read(stage + "/rows") >= "2"; }, std::chrono::seconds(10)))
        << read(stage + "/rows") << " " << read(stage + "/said");
    Ran stopped = run({"/scripts/bin/record", "--stop", regs});
    EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.error;
    EXPECT_EQ(read(stage + "/state"), "stopped") << read(stage + "/said");
    const std::string rows = read(stage + "/rows");
    EXPECT_EQ(read(stage + "/said"), rows + " row(s) → /mnt/mem/regs.csv");
    EXPECT_NE(stopped.out.find("after " + rows + " row(s)"), std::string::npos) << stopped.out;
    const std::string csv = read("/mnt/mem/regs.csv");
    EXPECT_TRUE(
        csv.starts_with("time,command,set-point,acceleration,current-limit,state,speed,bus-voltage,current,"
                        "temperature,fault,model,firmware\n"))
        << csv;
    EXPECT_EQ(std::to_string(std::count(csv.begin(), csv.end(), '\n') - 1), rows) << csv;
    EXPECT_NE(csv.find(",stop,1500,500,10.00,stopped,"), std::string::npos) << csv;
}

// The drive's map over pymodbus, serving RTU frames over TCP, reached by a net link and by
// a serial link on a pty that socat joins to it: the set-point written through the block
// is what pymodbus's datastore holds when mbpoll reads it over Modbus TCP, and no other
// register was written.
TEST_F(Dvr36OnTheSimulators, TheSetPointReachesPymodbusOverTcpAndAPty) {
    ASSERT_TRUE(comm::testing::have("mbpoll")) << "mbpoll is needed (scripts/setup installs it)";
    ASSERT_TRUE(comm::testing::have("socat")) << "socat is needed (scripts/setup installs it)";
    for (const bool pty : {false, true}) {
        SCOPED_TRACE(pty ? "pty" : "net");
        const int rtu_port = comm::testing::free_port();
        int tcp_port = comm::testing::free_port();
        while (tcp_port == rtu_port) tcp_port = comm::testing::free_port();
        comm::testing::Peer peer(
            fmt::format("exec /usr/bin/python3 {}/modbus_peer.py {} {} 2>/dev/null", MODBUS_PEERS, rtu_port, tcp_port));
        ASSERT_TRUE(comm::testing::wait_listening(rtu_port)) << "pymodbus did not listen (python3-pymodbus installed?)";
        ASSERT_TRUE(comm::testing::wait_listening(tcp_port));
        const std::string pty_path = fmt::format("/tmp/dvr-36-pty-{}-{}", ::getpid(), rtu_port);
        std::unique_ptr<comm::testing::Peer> bridge;
        std::vector<std::string> open{"/transports/net/bin/open", "127.0.0.1", std::to_string(rtu_port)};
        if (pty) {
            bridge = std::make_unique<comm::testing::Peer>(
                fmt::format("exec socat pty,link={},raw,echo=0 tcp:127.0.0.1:{}", pty_path, rtu_port));
            ASSERT_TRUE(
                comm::testing::wait_until([&] { return std::filesystem::exists(pty_path); }, std::chrono::seconds(10)))
                << "socat made no pty at " << pty_path;
            open = {"/transports/serial/bin/open", pty_path, "19200"};
        }
        Ran opened = run(open);
        ASSERT_EQ(opened.status, 0) << opened.out << opened.error;
        ASSERT_TRUE(wait_state(opened.answer, "connected")) << read(opened.answer + "/error");
        const std::string device = attach_dvr_36(opened.answer, "1");
        const std::string regs = device + "/regs";
        EXPECT_EQ(read(regs + "/set-point"), "1001");

        ASSERT_TRUE(infra::unchecked::write(path(regs + "/set-point"), "1500"));
        EXPECT_EQ(lua("local b = use('/scripts/lib/block') local ok, why = b.await('" + regs + "', b.last_ticket('" +
                      regs + "'), 10) return ok and 'taken' or why"),
                  "taken");
        EXPECT_EQ(read(regs + "/set-point"), "1500");
        std::string said;
        if (FILE* pipe = popen(
                fmt::format("mbpoll -m tcp -p {} -a 1 -0 -r 0 -c 3 -1 -o 2 127.0.0.1 2>&1", tcp_port).c_str(), "r")) {
            char chunk[256];
            while (std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) said.append(chunk, n);
            pclose(pipe);
        }
        EXPECT_NE(said.find("[0]: \t1000"), std::string::npos) << said;
        EXPECT_NE(said.find("[1]: \t1500"), std::string::npos) << said;
        EXPECT_NE(said.find("[2]: \t1002"), std::string::npos) << said;
        (void)run({device + "/bin/release"});
        comm::detail::close_all_links();
        // A killed socat leaves its link to the pty behind.
        bridge.reset();
        std::error_code left;
        std::filesystem::remove(pty_path, left);
    }
}

// The drive's advice and checks read the blocks as the drive filled them: a drive of this
// side's own whose fields the test writes.
TEST_F(ProductOnTheSimulators, TheDrivesChecksReadItsBlocks) {
    const std::string at = "/mnt/mem/drive";
    ASSERT_TRUE(infra::unchecked::mkdirp(path(at), nullptr, true));
    for (const char* block : {"status", "params"}) {
        Ran made = run({"/dev/bin/mkstruct", at + "/" + block, std::string("k512/") + block, "--device"});
        ASSERT_EQ(made.status, 0) << made.out << made.error;
    }
    const std::pair<const char*, const char*> fields[] = {
        {"status/focState", "running"}, {"status/startUnbalance", "12"}, {"params/StartUnbalanceMax", "5"},
        {"status/startLag", "3"},       {"params/StartLagMax", "10"},    {"params/CurrentGainA", "1"},
        {"params/CurrentGainB", "1"},   {"params/CurrentGainC", "1.1"},  {"status/dcVoltage", "24"},
    };
    for (const auto& [field, text] : fields)
        ASSERT_TRUE(infra::unchecked::write(path(at + "/" + field), text)) << field;

    const std::string advice = lua("return use('/" + bldc + "start-advice').text('" + at + "')");
    EXPECT_NE(advice.find("startUnbalance 12 is above 5"), std::string::npos) << advice;
    EXPECT_EQ(advice.find("startLag"), std::string::npos) << advice;
    EXPECT_EQ(lua("return use('/" + bldc + "resistors').check('" + at + "')"), "phase C reads 6.5 % off");
    const std::string summary = lua("return use('/" + bldc + "summary').text('" + at + "')");
    EXPECT_TRUE(summary.starts_with("state running, regulation voltage (velocity), setpoint from comm")) << summary;
    EXPECT_EQ(lua("local ok, why = use('/" + bldc + "commission').run('" + at + "'); return why"),
              at + " is running: commission an idle drive");

    ASSERT_TRUE(infra::unchecked::write(path(at + "/params/StartUnbalanceMax"), "20"));
    EXPECT_EQ(lua("return use('/" + bldc + "start-advice').text('" + at + "')"),
              "the start check found nothing to say");
}

}  // namespace
