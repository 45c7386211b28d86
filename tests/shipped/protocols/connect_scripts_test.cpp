// The connect and probe scripts on the real Lua engine, against the shipped JQQ
// simulators on the loopback: probing and attaching, the link watcher, manual and
// endpoint binding, connect, disconnect and links, the start-up reconnection, and a
// device's adoption of a link refused to a session that may not close it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>

#include "comm/registry.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tasks/init_scripts.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"
#include "infra/watch/watch_at.hpp"
#include "plugins/console/cpp/lua/engine.hpp"
#include "plugins/devices/cpp/schema/registry.hpp"
#include "shipped/shipped.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"
#include "tests/comm/comm_fixture.hpp"
#include "tests/comm/peers.hpp"
#include "tests/infra/capture.hpp"

namespace {

using comm::testing::Ran;
using comm::testing::wait_until;
using infra::path;
using namespace std::chrono_literals;

const std::string probe = "/protocols/bin/probe";
const std::string attach = "/protocols/bin/attach";

std::string red(const std::string& text) { return "\033[91m" + text + "\033[0m\n"; }

// A three-byte block read with command 10 and written with 11.
constexpr schema::FieldDescriptor block_fields[] = {
    {.name = "speed", .caption = "Speed", .type = schema::FieldType::u16, .offset = 0, .size = 2},
    {.name = "mode", .type = schema::FieldType::u8, .offset = 2, .size = 1},
};
constexpr schema::StructDescriptor block_table{
    .name = "Block", .caption = "A block", .size = 3, .fields = block_fields};
const bool block_registered = (schema::register_descriptor(
                                   {.name = "cs/block", .table = &block_table, .get = 10, .set = 11}),
                               true);

class ConnectScripts : public comm::testing::CommTest {
protected:
    ConnectScripts() {
        context.script = &engine;
        engine.attach(&context);
    }
    ~ConnectScripts() override {
        if (watch) {
            watch->cancel();
            watch->join();
        }
        for (const auto& key : jqqproto::pump_list()) jqqproto::pump_stop(key);
        for (const auto& id : started) (void)run({"/scripts/bin/sim", "stop", id});
        comm::detail::close_all_links();
        engine.attach(nullptr);
    }

    void SetUp() override {
        ASSERT_TRUE(block_registered);
        ASSERT_GT(shipped::file_count(), 0U);
        auto registered = infra::run_script_registrations();
        ASSERT_TRUE(registered) << registered.error();
        setting("probe/address", "5");
    }

    // The HVAC simulator answering at unit 5 on a free loopback port.
    void start_sim() {
        port = comm::testing::free_port();
        Ran ran = run({"/scripts/bin/sim", "start", "hvac", "--name=hvac", std::to_string(port), "5"});
        ASSERT_EQ(ran.status, 0) << ran.out << ran.error;
        started.push_back("hvac");
    }

    // A connected net link to the simulator.
    std::string connect() {
        Ran opened = run({"/transports/net/bin/open", "127.0.0.1", std::to_string(port)});
        EXPECT_EQ(opened.status, 0) << opened.error;
        EXPECT_TRUE(wait_state(opened.answer, "connected")) << read(opened.answer + "/error");
        return opened.answer;
    }

    // A connected link opened from an endpoint published as discovery does, on the
    // simulator's address and port, with the other values given.
    std::string connect_from(const path& endpoint, const std::vector<std::pair<std::string, std::string>>& more) {
        EXPECT_TRUE(infra::unchecked::mkdirp(endpoint, nullptr, true));
        EXPECT_TRUE(infra::put(endpoint / "ip", "127.0.0.1", nullptr));
        EXPECT_TRUE(infra::put(endpoint / "port", std::to_string(port), nullptr));
        for (const auto& [name, value] : more) EXPECT_TRUE(infra::put(endpoint / name, value, nullptr));
        Ran opened = run({"/transports/net/bin/open", endpoint.str()});
        EXPECT_EQ(opened.status, 0) << opened.out << opened.error;
        EXPECT_TRUE(wait_state(opened.answer, "connected")) << read(opened.answer + "/error");
        return opened.answer;
    }

    // The devices bound on the link, by their address.
    std::vector<std::string> devices_on(const std::string& link) {
        std::vector<std::string> found;
        for (const auto& gid : infra::unchecked::list_names(path(link + "/dev")))
            found.push_back(read("/dev/live/" + gid + "/protocol") + "@" + read("/dev/live/" + gid + "/address"));
        return found;
    }

    std::string device_on(const std::string& link) {
        auto names = infra::unchecked::list_names(path(link + "/dev"));
        return names.empty() ? std::string("/dev/live/none") : "/dev/live/" + names.front();
    }

    // A protocol of the test's own: each of its verbs a script.
    void fake_protocol(const std::string& name, const std::vector<std::pair<std::string, std::string>>& verbs) {
        const path home = path("/protocols/registered") / name;
        ASSERT_TRUE(infra::unchecked::mkdirp(home / "bin", nullptr, true));
        for (const auto& [verb, body] : verbs)
            ASSERT_TRUE(infra::unchecked::insert(home / "bin" / verb, infra::VerbNode::script_verb(body), nullptr));
    }

    // Runs Lua text as a verb of the test's and answers what it printed.
    Ran lua(const std::string& body, std::vector<std::string> words = {}) {
        const path at = path("/mnt/mem/lua") / std::to_string(++scripts);
        EXPECT_TRUE(infra::unchecked::mkdirp(at.parent(), nullptr, true));
        EXPECT_TRUE(infra::unchecked::insert(at, infra::VerbNode::script_verb(body), nullptr));
        words.insert(words.begin(), at.str());
        return run(words);
    }

    // An init script as start-up runs it, a task of its own, waited for within the limit.
    bool run_init(const std::string& script) {
        auto source = infra::unchecked::read(path(script));
        if (!source) return false;
        auto started = infra::tasks::spawn_run(*source, script, {.args = {script}, .parent = &context});
        if (!started) return false;
        std::shared_ptr<infra::tasks::Run> task = *started;
        if (!wait_until([&] { return task->finished(); }, 20s)) {
            task->cancel();
            wait_until([&] { return task->finished(); }, 5s);
            ADD_FAILURE() << script << " did not end within 20 s";
        }
        return task->join();
    }

    // The link watcher as the init script starts it: a task of its own.
    void start_watch() {
        auto source = infra::unchecked::read(path("/protocols/bin/watch"));
        ASSERT_TRUE(source);
        auto run = infra::tasks::spawn_run(*source, "/protocols/bin/watch", {.parent = &context});
        ASSERT_TRUE(run) << run.error();
        watch = *run;
    }

    console::lua::Engine engine;
    std::vector<std::string> started;
    std::shared_ptr<infra::tasks::Run> watch;
    int port = 0;
    int scripts = 0;
};

TEST_F(ConnectScripts, ASweepBindsTheInstrumentAndAttachesIt) {
    start_sim();
    const std::string link = connect();
    fake_protocol("later", {{"probe", "return 1"}});
    Ran probed = run({probe, link});
    EXPECT_EQ(probed.status, 0) << probed.out << probed.error;
    EXPECT_NE(probed.out.find("Device detected: k501 HVAC tester, S/N HV501001, address 5."), std::string::npos)
        << probed.out;
    EXPECT_EQ(devices_on(link), std::vector<std::string>{"jqq@5"});
    // The protocol's on-bind ran as the device's attach role.
    const std::string device = device_on(link);
    EXPECT_EQ(read(device + "/runs/attach/state"), "done") << read(device + "/runs/attach/error");
    EXPECT_TRUE(infra::exists(path(device + "/jqq/frame")));
    const auto log = logged("devices");
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
        return line.ends_with(link + ": answered jqq");
    })) << "no record of who answered";
}

TEST_F(ConnectScripts, ProbeRefusals) {
    start_sim();
    const std::string link = connect();
    struct Case {
        std::vector<std::pair<std::string, std::string>> settings;
        std::vector<std::string> words;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {{}, {"/conn/live/99"}, 1, red("/conn/live/99: no such link — /conn/bin/list shows what is open")},
        {{{"probe/manual", "jqq"}},
         {link},
         1,
         red("/protocols/registered/jqq: cannot bind without a probe — it has no bin/bind; change "
             "/settings/probe/manual")},
        {{{"probe/manual", "none"}},
         {link},
         1,
         red("/protocols/registered/none: cannot bind without a probe — it has no bin/bind; change "
             "/settings/probe/manual")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        setting("probe/manual", "automatic");
        for (const auto& [name, value] : c.settings) setting(name, value);
        std::vector<std::string> words{probe};
        words.insert(words.end(), c.words.begin(), c.words.end());
        Ran ran = run(words);
        EXPECT_EQ(ran.status, c.status) << ran.error;
        EXPECT_EQ(ran.out, c.out);
    }
    setting("probe/manual", "automatic");
    Ran bare = run({probe});
    EXPECT_EQ(bare.status, 1);
    EXPECT_TRUE(bare.out.starts_with("usage: /protocols/bin/probe <slot> [args...]\n")) << bare.out;

    // Every protocol with a probe out of the sweep, then one disabled for a manual binding.
    ASSERT_TRUE(infra::unchecked::write(path("/protocols/registered/jqq/enabled"), "0"));
    EXPECT_EQ(run({probe, link}).out, red("every protocol with a probe is disabled — nothing was asked"));
    setting("probe/manual", "jqq ");
    EXPECT_EQ(run({probe, link}).out,
              red("/protocols/registered/jqq: disabled — enable it or change /settings/probe/manual"));
    EXPECT_TRUE(devices_on(link).empty());
}

TEST_F(ConnectScripts, ASweepThatNothingAnswersSaysWhatToCheck) {
    start_sim();
    const std::string link = connect();
    setting("probe/address", "6");
    setting("probe/timeout", "200");
    Ran ran = run({probe, link});
    EXPECT_EQ(ran.status, 1);
    EXPECT_TRUE(ran.out.ends_with(red(link + ": nothing answered — check the host and port, and that nothing else "
                                             "holds the instrument's connection")))
        << ran.out;
}

TEST_F(ConnectScripts, AManualBindingBindsWithoutAskingAndRunsTheProfileVerb) {
    start_sim();
    const std::string link = connect();
    setting("probe/manual", "modbus");
    setting("probe/manual-address", "");
    Ran ran = run({probe, link.substr(link.rfind('/') + 1)});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.error;
    EXPECT_TRUE(ran.out.starts_with("\033[93mManual binding: modbus, address 1 (no probe).\033[0m\n")) << ran.out;
    EXPECT_EQ(devices_on(link), std::vector<std::string>{"modbus@1"});

    // The verb named by manual-profile runs on what was bound, if a user may run it.
    ASSERT_TRUE(infra::unchecked::insert(
        path("/mnt/mem/mark"), infra::VerbNode::script_verb("put(arg[1] .. '/profile', 'marked') return 0"), nullptr));
    auto root_only = infra::VerbNode::script_verb("return 0");
    infra::Access rule = root_only->access();
    rule.set(infra::AccessOp::exec, infra::Privilege::root);
    root_only->set_access(rule);
    ASSERT_TRUE(infra::unchecked::insert(path("/mnt/mem/factory"), root_only, nullptr));
    setting("probe/manual-address", "2");
    setting("probe/manual-profile", "/mnt/mem/mark");
    EXPECT_EQ(run({probe, link}).status, 0);
    const std::string second = "/dev/live/" + infra::unchecked::list_names(path(link + "/dev")).back();
    EXPECT_EQ(read(second + "/profile"), "marked");

    // A profile named by its bare name brings its protocol and its own attach verb.
    const path profile("/protocols/registered/modbus/profiles/drive");
    ASSERT_TRUE(infra::unchecked::mkdirp(profile / "bin", nullptr, true));
    ASSERT_TRUE(infra::put(profile / "family", "tavrin", nullptr));
    ASSERT_TRUE(infra::unchecked::insert(
        profile / "bin/attach", infra::VerbNode::script_verb("put(arg[1] .. '/profile', 'drive') return 0"), nullptr));
    setting("probe/manual", "drive");
    setting("probe/manual-address", "4");
    EXPECT_EQ(run({probe, link}).status, 0);
    EXPECT_EQ(read("/dev/live/" + infra::unchecked::list_names(path(link + "/dev")).back() + "/profile"), "drive");
    // The same name under a second protocol is ambiguous.
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/protocols/registered/jqq/profiles/drive"), nullptr, true));
    EXPECT_EQ(run({probe, link}).out, red("drive: choose a full profile path; the name is ambiguous"));
    setting("probe/manual", "modbus");
    setting("probe/manual-address", "3");
    setting("probe/manual-profile", "/mnt/mem/factory");
    Ran refused = run({probe, link});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.out.ends_with(
        red("/mnt/mem/factory: a user may not run this — a manual profile is a verb any user may run")))
        << refused.out;
}

TEST_F(ConnectScripts, AnEndpointOneProtocolClaimsIsNeverBoundByHand) {
    start_sim();
    const path endpoint("/transports/net/bus/sim");
    const std::string link = connect_from(endpoint, {{"protocol", "jqq"}});
    setting("probe/manual", "modbus");
    Ran ran = run({probe, link});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.error;
    EXPECT_EQ(devices_on(link), std::vector<std::string>{"jqq@5"});

    // A second protocol claiming it too is a conflict to settle, not a guess.
    fake_protocol("twin", {{"filter-net", "return 0"}});
    EXPECT_EQ(run({probe, link}).out,
              red(endpoint.str() + ": recognised by multiple protocols (jqq, twin) — disable the unwanted protocol or "
                                   "correct its endpoint filter"));
    ASSERT_TRUE(infra::unchecked::remove(endpoint));
    EXPECT_EQ(run({probe, link}).out,
              red(endpoint.str() + ": source endpoint disappeared — discover it again and reopen the connection"));
}

// Emptied first, written last: an interruption between the writes never leaves a
// connection beside an endpoint it did not come from.
TEST_F(ConnectScripts, TheRememberedPairIsWrittenInThreeStepsAndOnlyWhenItChanges) {
    start_sim();
    const path endpoint("/transports/net/bus/sim");
    const std::string link = connect_from(endpoint, {});
    setting("connect/last-connection", "NETW/10.0.0.1/1");

    std::mutex mutex;
    std::vector<std::string> writes;
    std::vector<infra::Watch> watches;
    for (const char* name : {"last-connection", "last-endpoint"})
        watches.push_back(infra::add_watch(path("/settings/connect") / name, [&, name](const infra::Event& event) {
            if (event.kind != infra::event_kind::written) return;
            std::lock_guard lock(mutex);
            writes.push_back(std::string(name) + "=" + std::string(event.data));
        }));
    const std::string remember = "print(use('/scripts/lib/connection-history').remember(arg[1]))";
    EXPECT_EQ(lua(remember, {link}).out, "true\n");
    const std::string conn = read(link + "/conn");
    const std::vector<std::string> expected{"last-connection=", "last-endpoint=" + endpoint.str(),
                                            "last-connection=" + conn};
    EXPECT_TRUE(wait_until(
        [&] {
            std::lock_guard lock(mutex);
            return writes.size() >= expected.size();
        },
        5s));
    EXPECT_EQ(lua(remember, {link}).out, "true\n");
    for (auto& w : watches) w.cancel_and_wait();
    EXPECT_EQ(writes, expected);
    EXPECT_EQ(read("/settings/connect/last-endpoint"), endpoint.str());

    ASSERT_TRUE(run({link + "/bin/close"}).status == 0);
    EXPECT_EQ(lua(remember, {link}).out, "nil\t" + link + " is gone, not connected\n");
}

TEST_F(ConnectScripts, AttachRunsOnBindOnceAndRetriesAFailure) {
    start_sim();
    const std::string link = connect();
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem"), nullptr, true));
    ASSERT_TRUE(infra::put(path("/mnt/mem/fail"), "1", nullptr));
    fake_protocol("fake", {{"on-bind",
                            "append('/mnt/mem/ran', 'x') "
                            "if read('/mnt/mem/fail') == '1' then error('not today', 0) end "
                            "put(arg[1] .. '/profile', 'fake') return 0"}});
    Ran bound = run({"/dev/bin/publish", "fake", link, "3"});
    ASSERT_EQ(bound.status, 0) << bound.out << bound.error;
    const std::string device = bound.answer;

    Ran failed = run({attach, device});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, red(device + ": the attachment failed: not today"));
    ASSERT_TRUE(infra::unchecked::write(path("/mnt/mem/fail"), "0"));
    Ran retried = run({attach, device.substr(device.rfind('/') + 1)});
    EXPECT_EQ(retried.status, 0) << retried.out;
    EXPECT_EQ(read(device + "/runs/attach/state"), "done");
    EXPECT_EQ(read(device + "/profile"), "fake");
    // Done is done: a third call runs nothing.
    EXPECT_EQ(run({attach, device}).status, 0);
    EXPECT_EQ(read("/mnt/mem/ran"), "xx");
    EXPECT_EQ(run({attach, "/dev/live/none"}).out,
              red("/dev/live/none: no such device — ls /dev/live shows what is bound"));
}

TEST_F(ConnectScripts, TheWatcherProbesALinkThatComesUpOrOnlyRemembersIt) {
    start_sim();
    // A listener and a device's data port carry no device of their own.
    Ran listener = run({"/transports/listen/bin/open", std::to_string(comm::testing::free_port())});
    ASSERT_EQ(listener.status, 0) << listener.out << listener.error;
    ASSERT_TRUE(wait_state(listener.answer, "connected")) << read(listener.answer + "/error");
    const std::string data = connect_from(path("/transports/net/bus/data"), {{"data", "1"}});
    start_watch();
    const std::string link = connect();
    EXPECT_TRUE(wait_until([&] { return devices_on(link) == std::vector<std::string>{"jqq@5"}; }, 15s))
        << "the watcher bound nothing on " << link;
    // One pass of the watcher saw all three connected; only the cable was probed.
    for (const std::string& passive : {listener.answer, data}) {
        EXPECT_FALSE(infra::exists(path(passive + "/runs/probe"))) << passive;
        EXPECT_TRUE(devices_on(passive).empty()) << passive;
    }

    setting("probe/on-connect", "0");
    const std::string quiet = connect();
    EXPECT_TRUE(wait_until([&] { return read("/settings/connect/last-connection") == read(quiet + "/conn"); }, 10s))
        << "the watcher did not remember " << quiet;
    EXPECT_TRUE(devices_on(quiet).empty());
    EXPECT_FALSE(infra::exists(path(quiet + "/runs/probe")));
}

// Output that does something the moment a line it waits for is printed: a step of the test's
// own between what a script checks and what it runs.
class HookedCapture : public infra::testing::Capture {
public:
    HookedCapture(std::string trigger, std::function<void()> hook)
        : trigger_(std::move(trigger)), hook_(std::move(hook)) {}
    infra::Result<void> write(std::string_view text) override {
        if (hook_ && text.find(trigger_) != std::string_view::npos) std::exchange(hook_, nullptr)();
        return Capture::write(text);
    }

private:
    std::string trigger_;
    std::function<void()> hook_;
};

// A root session's probe, sweeps and watcher run only what the program or root made and every
// link on the way to it, and what they checked is what runs: a user who re-aims a link between
// the check and the run, or lays one in the middle of the way, runs nothing at root.
class TrustedRoads : public ConnectScripts {
protected:
    void SetUp() override {
        ConnectScripts::SetUp();
        set_privilege(infra::Privilege::root);
        user.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
        // The user's own verbs under every name a sweep looks for, each leaving its mark.
        ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/evil"), nullptr, true));
        {
            infra::MakerScope maker(user);
            ASSERT_TRUE(infra::unchecked::mkdir(path("/mnt/mem/evil/bin"), nullptr));
            for (const char* name : {"probe", "filter-usb", "filter-net", "bind", "run", "attach", "on-bind"})
                ASSERT_TRUE(infra::unchecked::insert(
                    path("/mnt/mem/evil/bin") / name,
                    infra::VerbNode::script_verb(fmt::format("put('/mnt/mem/owned', '{}') return 0", name)), nullptr));
            ASSERT_TRUE(infra::put(path("/mnt/mem/evil/state"), "connected", nullptr));
        }
        ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/u"), nullptr, true));
    }

    // A link made at the level of whoever the context is.
    void link_by(infra::ExecContext& maker_context, const std::string& target, const std::string& at) {
        infra::MakerScope maker(maker_context);
        ASSERT_TRUE(infra::unchecked::symlink(path(target), path(at), nullptr)) << at;
    }
    // The user re-aims a link, as a task of theirs does between a root sweep's check and its run.
    void reaim_by_user(const std::string& at, const std::string& target) {
        infra::MakerScope maker(user);
        auto link = infra::resolve_entry(path(at), false);
        ASSERT_TRUE(link) << link.error();
        ASSERT_TRUE(link->node->write(target));
    }
    // A protocol of the program's whose verb re-aims the link when the sweep asks it, first.
    void swapping_protocol(const std::string& verb, const std::string& at, const std::string& target) {
        ASSERT_TRUE(infra::unchecked::mkdirp(path("/protocols/registered/aaa-swap/bin"), nullptr, true));
        ASSERT_TRUE(infra::unchecked::insert(
            path("/protocols/registered/aaa-swap/bin") / verb,
            std::make_shared<infra::VerbNode>(
                "",
                [this, at, target](infra::ExecContext&, const std::vector<std::string>&) -> infra::Result<int> {
                    reaim_by_user(at, target);
                    return 1;
                }),
            nullptr));
    }
    // A protocol the user seems to add, whose bin/ leads to another protocol's.
    void protocol_through(const std::string& name, const std::string& bin) {
        ASSERT_TRUE(infra::unchecked::mkdirp(path("/protocols/registered") / name, nullptr, true));
        link_by(context, bin, "/protocols/registered/" + name + "/bin");
    }
    std::string owned() { return infra::exists(path("/mnt/mem/owned")) ? read("/mnt/mem/owned") : std::string(); }

    infra::ExecContext user;
};

TEST_F(TrustedRoads, ASweepRunsTheProbeItCheckedWhenTheLinkIsReaimedBeforeItsTurn) {
    start_sim();
    const std::string link = connect();
    swapping_protocol("probe", "/protocols/registered/zzz/bin", "/mnt/mem/evil/bin");
    protocol_through("zzz", "/protocols/registered/jqq/bin");
    Ran probed = run({probe, link});
    EXPECT_EQ(probed.status, 0) << probed.out << probed.error;
    EXPECT_EQ(owned(), "") << "the user's probe ran at root";
    EXPECT_EQ(devices_on(link), std::vector<std::string>{"jqq@5"});
}

TEST_F(TrustedRoads, AFilterSweepRunsTheFilterItCheckedWhenTheLinkIsReaimedBeforeItsTurn) {
    swapping_protocol("filter-usb", "/protocols/registered/zzz/bin", "/mnt/mem/evil/bin");
    protocol_through("zzz", "/protocols/registered/jqq/bin");
    Ran filtered = run({"/protocols/bin/filter-usb", "other"});
    EXPECT_EQ(filtered.status, 1) << "nothing recognises it; " << filtered.out << filtered.error;
    EXPECT_EQ(owned(), "") << "the user's filter ran at root";
}

TEST_F(TrustedRoads, AManualBindingRunsTheBindItCheckedWhenTheLinkIsReaimedBeforeItRuns) {
    start_sim();
    const std::string link = connect();
    protocol_through("zzz", "/protocols/registered/modbus/bin");
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/protocols/registered/zzz/capabilities"), nullptr, true));
    ASSERT_TRUE(infra::put(path("/protocols/registered/zzz/capabilities/bind-anyway"), "1", nullptr));
    setting("probe/manual", "zzz");
    setting("probe/manual-address", "1");
    // Between the bind's check and its run the probe says what it binds: the user swaps then.
    auto hooked = std::make_shared<HookedCapture>(
        "Manual binding", [this] { reaim_by_user("/protocols/registered/zzz/bin", "/mnt/mem/evil/bin"); });
    context.out = std::make_shared<infra::Out>(hooked);
    Ran bound = run({probe, link});
    EXPECT_EQ(bound.status, 0) << hooked->take() << bound.error;
    EXPECT_EQ(owned(), "") << "the user's bind ran at root";
    EXPECT_EQ(devices_on(link), std::vector<std::string>{"modbus@1"});
}

// Where a user's link stands on the way to the program's verb: anywhere, it is the user's work.
TEST_F(TrustedRoads, AUsersLinkAnywhereOnTheWayKeepsARootSweepFromRunningWhatItLeadsTo) {
    start_sim();
    const std::string link = connect();
    link_by(user, "/protocols/registered/jqq/bin", "/mnt/mem/u/jqq-bin");
    struct Case {
        const char* what;
        const char* protocol;
        std::function<void(const path&)> lay;  // lays the protocol's way to jqq's probe
    };
    const Case cases[] = {
        {"the last entry", "zz-last",
         [&](const path& home) {
             ASSERT_TRUE(infra::unchecked::mkdirp(home / "bin", nullptr, true));
             link_by(user, "/protocols/registered/jqq/bin/probe", (home / "bin/probe").str());
         }},
        {"the middle entry", "zz-middle",
         [&](const path& home) {
             ASSERT_TRUE(infra::unchecked::mkdirp(home, nullptr, true));
             link_by(user, "/protocols/registered/jqq/bin", (home / "bin").str());
         }},
        {"several links, the user's behind root's", "zz-several",
         [&](const path& home) {
             ASSERT_TRUE(infra::unchecked::mkdirp(home, nullptr, true));
             link_by(context, "/mnt/mem/u/jqq-bin", (home / "bin").str());
         }},
    };
    for (const auto& c : cases) {
        const path home = path("/protocols/registered") / c.protocol;
        c.lay(home);
        Ran probed = run({probe, link});
        EXPECT_EQ(probed.status, 0) << probed.out << probed.error << c.what;
        const auto log = logged("devices");
        const std::string refusal = "skipped " + (home / "bin/probe").str() +
                                    ": made at user level — a session at root runs only what the program or its own "
                                    "level made";
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
            return line.ends_with(refusal);
        })) << c.what;
        EXPECT_EQ(owned(), "") << c.what;
    }
}

TEST_F(TrustedRoads, AManualProfileThroughAUsersLinkIsRefused) {
    start_sim();
    const std::string link = connect();
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/prog"), nullptr, true));
    ASSERT_TRUE(infra::unchecked::insert(path("/mnt/mem/prog/profile"),
                                         infra::VerbNode::script_verb("put('/mnt/mem/profiled', 'yes') return 0"),
                                         nullptr));
    link_by(user, "/mnt/mem/prog", "/mnt/mem/u/prog");
    setting("probe/manual", "modbus");
    setting("probe/manual-address", "1");
    setting("probe/manual-profile", "/mnt/mem/u/prog/profile");
    Ran refused = run({probe, link});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(
        refused.out.ends_with(red("skipped /mnt/mem/u/prog/profile: made at user level — a session at root "
                                  "runs only what the program or its own level made")))
        << refused.out;
    EXPECT_FALSE(infra::exists(path("/mnt/mem/profiled")));
    // Named by its own address, the program's profile runs.
    setting("probe/manual-address", "2");
    setting("probe/manual-profile", "/mnt/mem/prog/profile");
    Ran ran = run({probe, link});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.error;
    EXPECT_EQ(read("/mnt/mem/profiled"), "yes");
}

// An entry under /conn/live that a user laid, leading to a folder of theirs with a state that
// reads connected and a run verb: the watcher at root starts nothing there.
TEST_F(TrustedRoads, TheWatcherStartsAProbeOnlyThroughALinksOwnRunVerb) {
    link_by(user, "/mnt/mem/evil", "/conn/live/zz");
    start_watch();
    EXPECT_TRUE(wait_until(
        [&] {
            const auto log = logged("devices");
            return std::any_of(log.begin(), log.end(), [](const std::string& line) {
                return line.find(
                           "/conn/live/zz: the probe did not start: skipped /conn/live/zz/bin/run: a link on the "
                           "way was made at user level") != std::string::npos;
            });
        },
        10s))
        << "the watcher did not refuse the user's entry";
    EXPECT_EQ(owned(), "") << "the user's run verb ran at root";
    // A real link that comes up is still probed.
    start_sim();
    const std::string link = connect();
    EXPECT_TRUE(wait_until([&] { return devices_on(link) == std::vector<std::string>{"jqq@5"}; }, 15s))
        << "the watcher bound nothing on " << link;
    EXPECT_EQ(owned(), "");
}

// A link's state that counts how often it is read.
class CountedState : public infra::MemValue {
public:
    using MemValue::MemValue;
    infra::Result<std::string> read() override {
        ++reads;
        return MemValue::read();
    }
    std::atomic<int> reads{0};
};

TEST_F(ConnectScripts, TheWatcherLooksOnlyAtTheLinkThatChanged) {
    // Links of the test's own that never come up, so the watcher only looks at them.
    constexpr int count = 8;
    std::vector<std::shared_ptr<CountedState>> states;
    auto link = [](int i) { return "/conn/live/watched-" + std::to_string(i); };
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(infra::unchecked::mkdirp(path(link(i) + "/jqq"), nullptr, true));
        ASSERT_TRUE(infra::put(path(link(i) + "/jqq/frames"), "0", nullptr));
        states.push_back(std::make_shared<CountedState>("connecting"));
        ASSERT_TRUE(infra::unchecked::insert(path(link(i) + "/state"), states.back(), nullptr));
    }
    auto reads = [&] {
        std::vector<int> out;
        for (const auto& s : states) out.push_back(s->reads.load());
        return out;
    };
    start_watch();
    ASSERT_TRUE(wait_until([&] { return std::ranges::all_of(reads(), [](int n) { return n > 0; }); }, 10s))
        << "the watcher did not look at every link when it started";
    const std::vector<int> before = reads();

    // A counter below one link, then the state of another and of a third: the watcher takes
    // its events in order, so once it has read the third state it has seen all three.
    ASSERT_TRUE(infra::put(path(link(2) + "/jqq/frames"), "1", nullptr));
    ASSERT_TRUE(infra::put(path(link(3) + "/state"), "closing", nullptr));
    ASSERT_TRUE(wait_until([&] { return states[3]->reads > before[3]; }, 10s)) << "the watcher missed a state";
    ASSERT_TRUE(infra::put(path(link(5) + "/state"), "closing", nullptr));
    ASSERT_TRUE(wait_until([&] { return states[5]->reads > before[5]; }, 10s)) << "the watcher missed a state";

    std::vector<int> expected = before;
    expected[3] += 1;
    expected[5] += 1;
    EXPECT_EQ(reads(), expected) << "only the two links whose state changed are looked at, once each";
}

TEST_F(ConnectScripts, ConnectRemembersDisconnectCloses) {
    start_sim();
    Ran connected = run({"/scripts/bin/connect", "cli", "net", "127.0.0.1", std::to_string(port)});
    ASSERT_EQ(connected.status, 0) << connected.out << connected.error;
    const std::string link = connected.answer;
    EXPECT_TRUE(link.starts_with("/conn/live/")) << link;
    EXPECT_EQ(read("/settings/connect/last-connection"), read(link + "/conn"));
    EXPECT_EQ(read("/settings/connect/last-endpoint"), "");

    Ran listed = run({"/scripts/bin/links"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find(link + "  net  \033[92mconnected\033[0m"), std::string::npos) << listed.out;

    EXPECT_EQ(run({"/scripts/bin/disconnect", "99"}).out, red("99: no such link — /conn/bin/list shows what is open"));
    setting("connect/timeout", "0");
    EXPECT_EQ(run({"/scripts/bin/connect", "cli", "last"}).out,
              red("/settings/connect/timeout: use a positive number of seconds, at most 3600"));
    // The refused wait leaves the reopened link behind; --off with two links asks which,
    // so each is closed by name.
    for (const auto& name : infra::unchecked::list_names(path("/conn/live"))) {
        Ran closed = run({"/scripts/bin/connect", "--off", name});
        EXPECT_EQ(closed.status, 0) << closed.out;
    }
    EXPECT_TRUE(infra::unchecked::list_names(path("/conn/live")).empty());
    EXPECT_EQ(run({"/scripts/bin/disconnect"}).out, "no link is open\n");
}

TEST_F(ConnectScripts, LinksListsSlotsByNumber) {
    // Links made and never activated stay as they are; enough of them to pass a power of ten.
    std::vector<int> made;
    while (made.size() < 2 || std::to_string(made.front()).size() == std::to_string(made.back()).size()) {
        Ran link = run({"/conn/registered/connection/bin/create", "--conn=NETW/127.0.0.1/9/1000"});
        ASSERT_EQ(link.status, 0) << link.error;
        made.push_back(std::stoi(std::string(path(link.answer).name())));
        ASSERT_LT(made.size(), 200U);
    }
    Ran listed = run({"/scripts/bin/links"});
    ASSERT_EQ(listed.status, 0);
    std::size_t last = 0;
    for (int id : made) {
        std::size_t at = listed.out.find(fmt::format("/conn/live/{}  net", id));
        ASSERT_NE(at, std::string::npos) << id << "\n" << listed.out;
        EXPECT_GE(at, last) << id << " is out of order:\n" << listed.out;
        last = at;
    }
}

TEST_F(ConnectScripts, ConnectListsWhatIsPublishedAndOpensAnEndpointByItsAddress) {
    start_sim();
    const path endpoint("/transports/net/bus/sim");
    ASSERT_TRUE(infra::unchecked::mkdirp(endpoint, nullptr, true));
    ASSERT_TRUE(infra::put(endpoint / "ip", "127.0.0.1", nullptr));
    ASSERT_TRUE(infra::put(endpoint / "port", std::to_string(port), nullptr));
    Ran listed = run({"/scripts/bin/connect", "cli", "list"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find("net:\n  1  sim"), std::string::npos) << listed.out;

    Ran opened = run({"/scripts/bin/connect", "cli", endpoint.str()});
    ASSERT_EQ(opened.status, 0) << opened.out << opened.error;
    EXPECT_EQ(read("/settings/connect/last-endpoint"), endpoint.str());
    EXPECT_EQ(read("/settings/connect/last-connection"), read(opened.answer + "/conn"));
    EXPECT_EQ(run({"/scripts/bin/connect", "cli", "/transports/net/bus/none"}).out,
              red("/transports/net/bus/none: no such endpoint — connect list shows what is there"));
    EXPECT_EQ(run({"/scripts/bin/connect", "cli", "sideways"}).out,
              red("usage: connect [cli | gui] [last | list | usb | serial | net | bt | endpoint | --off]"));
}

TEST_F(ConnectScripts, ALostLinkSaysSoAndConnectLastOpensItAgain) {
    start_sim();
    start_watch();
    Ran first = run({"/scripts/bin/connect", "cli", "net", "127.0.0.1", std::to_string(port)});
    ASSERT_EQ(first.status, 0) << first.out << first.error;
    const std::string lost = first.answer;
    // A device is published before its identity is filled in: wait for the serial itself.
    ASSERT_TRUE(wait_until(
        [&] { return !devices_on(lost).empty() && infra::exists(path(device_on(lost) + "/jqq/uuid")); }, 20s))
        << "the watcher bound nothing";
    const std::string serial = read(device_on(lost) + "/jqq/uuid");
    const std::string device = device_on(lost);
    ASSERT_TRUE(wait_until([&] { return read(device + "/runs/attach/state") == "done"; }, 20s))
        << read(device + "/runs/attach/error");
    ASSERT_TRUE(infra::unchecked::mkvalue(path(device + "/kept"), "made for it", nullptr));

    // The peer goes away: the link says so, and a second activation is refused with the way back.
    ASSERT_EQ(run({"/scripts/bin/sim", "stop", "hvac"}).status, 0);
    ASSERT_TRUE(wait_until([&] {
        const std::string state = read(lost + "/state");
        return state == "disconnected" || state == "failed";
    })) << read(lost + "/state");
    Ran again = run({lost + "/bin/activate"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.error, "this link has ended — `connect last` opens it again");

    // The peer comes back on its port: connect last opens a new link and the profile binds it.
    Ran restarted = run({"/scripts/bin/sim", "start", "hvac", "--name=hvac", std::to_string(port), "5"});
    ASSERT_EQ(restarted.status, 0) << restarted.out << restarted.error;
    Ran last = run({"/scripts/bin/connect", "cli", "last"});
    ASSERT_EQ(last.status, 0) << last.out << last.error;
    EXPECT_NE(last.answer, lost);
    EXPECT_EQ(read(last.answer + "/state"), "connected");
    ASSERT_TRUE(wait_until(
        [&] { return !devices_on(last.answer).empty() && infra::exists(path(device_on(last.answer) + "/jqq/uuid")); },
        20s))
        << "nothing was bound again";
    EXPECT_EQ(read(device_on(last.answer) + "/jqq/uuid"), serial);
    // The same instrument: the device it had is back on the new link, with its gid and all
    // it holds, attached over the new link; the ended link is left with nothing on it.
    EXPECT_EQ(device_on(last.answer), device);
    EXPECT_EQ(infra::unchecked::list_names(path("/dev/live")).size(), 1U);
    EXPECT_NE(read(device + "/info").find("serial: " + read(device + "/serial") + "\n"), std::string::npos)
        << read(device + "/info");
    EXPECT_TRUE(devices_on(lost).empty());
    ASSERT_TRUE(wait_until([&] { return read(device + "/attached-on") == last.answer; }, 20s))
        << read(device + "/attached-on");
    // Its view of the frame pipes leads over the new link once it is attached again.
    ASSERT_TRUE(wait_until(
        [&] {
            return infra::link_target(path(device + "/jqq/frame")).value_or(path("?")).str() ==
                       last.answer + "/jqq/5" &&
                   read(device + "/runs/attach/state") == "done";
        },
        20s))
        << infra::link_target(path(device + "/jqq/frame")).value_or(path("?")).str() << " "
        << read(device + "/runs/attach/error");
    EXPECT_EQ(read(device + "/kept"), "made for it");
    EXPECT_EQ(lua("print(use('/protocols/registered/jqq/lib/command').transact('" + device +
                  "/jqq/frame', 8007, '\\xC0', 2) ~= nil)")
                  .out,
              "true\n");
    // The ended link is closed by name like any other and takes nothing; closing the new
    // link takes the device with it, as the old one would have.
    Ran gone = run({"/scripts/bin/disconnect", lost.substr(lost.rfind('/') + 1)});
    EXPECT_EQ(gone.status, 0) << gone.out;
    EXPECT_FALSE(infra::exists(path(lost)));
    EXPECT_TRUE(infra::exists(path(device)));
    Ran closed = run({"/scripts/bin/disconnect", last.answer.substr(last.answer.rfind('/') + 1)});
    EXPECT_EQ(closed.status, 0) << closed.out;
    EXPECT_TRUE(wait_until([&] { return !infra::exists(path(device)); })) << device;

    // A remembered listener, broadcast or multicast is never opened again, by hand or at start.
    for (const std::string remembered : {"LSTN/127.0.0.1/4010", "BCST/4014", "MCST/239.255.74.81/4012/1"}) {
        comm::detail::close_all_links();
        setting("connect/last-connection", remembered);
        EXPECT_EQ(run({"/scripts/bin/connect", "cli", "last"}).out,
                  red("a remembered connection must be a link to an instrument"))
            << remembered;
        ASSERT_TRUE(infra::unchecked::write(path("/settings/connect/auto-last"), "1"));
        EXPECT_TRUE(run_init("/scripts/init/30-connect-last"));
        EXPECT_EQ(read("/startup/connect/state"), "failed") << remembered;
        EXPECT_EQ(read("/startup/connect/error"), "a remembered connection must be a link to an instrument");
        EXPECT_TRUE(infra::unchecked::list_names(path("/conn/live")).empty()) << remembered;
    }
}

// Another instrument on the remembered port is never bound to the device of the one that
// went: it is a device of its own, and the ended link keeps the device it had.
TEST_F(ConnectScripts, AnotherInstrumentOnTheRememberedPortIsANewDevice) {
    start_sim();
    start_watch();
    Ran first = run({"/scripts/bin/connect", "cli", "net", "127.0.0.1", std::to_string(port)});
    ASSERT_EQ(first.status, 0) << first.out << first.error;
    const std::string lost = first.answer;
    ASSERT_TRUE(wait_until(
        [&] { return !devices_on(lost).empty() && infra::exists(path(device_on(lost) + "/jqq/uuid")); }, 20s))
        << "the watcher bound nothing";
    const std::string device = device_on(lost);
    ASSERT_EQ(run({"/scripts/bin/sim", "stop", "hvac"}).status, 0);
    ASSERT_TRUE(wait_until([&] { return read(lost + "/state") == "disconnected"; })) << read(lost + "/state");

    // The evaporator unit answers on the HVAC tester's port, at the same address.
    Ran other = run({"/scripts/bin/sim", "start", "virela", "--name=virela", std::to_string(port), "5"});
    ASSERT_EQ(other.status, 0) << other.out << other.error;
    started.push_back("virela");
    Ran last = run({"/scripts/bin/connect", "cli", "last"});
    ASSERT_EQ(last.status, 0) << last.out << last.error;
    ASSERT_TRUE(wait_until(
        [&] { return !devices_on(last.answer).empty() && infra::exists(path(device_on(last.answer) + "/jqq/uuid")); },
        20s))
        << "nothing was bound";
    const std::string fresh = device_on(last.answer);
    EXPECT_NE(fresh, device);
    EXPECT_NE(read(fresh + "/serial"), read(device + "/serial"));
    EXPECT_EQ(infra::link_target(path(device + "/link")).value_or(path("?")).str(), lost);
    EXPECT_EQ(read(lost + "/state"), "disconnected");
    EXPECT_EQ(devices_on(lost).size(), 1U);
    // Said where the probe says what it found.
    std::string said;
    if (auto out = infra::unchecked::open_reader(path(last.answer + "/runs/probe/out"), false))
        for (auto r = out->read(); r.status == infra::StreamRead::record; r = out->read()) said += r.bytes;
    EXPECT_NE(said.find(device + " on the ended " + lost + " is S/N " + read(device + "/serial") + ", not S/N " +
                        read(fresh + "/serial") + "; " + fresh + " is bound as a new device"),
              std::string::npos)
        << said;
}

TEST_F(ConnectScripts, TheStartupReconnectionMovesItsState) {
    start_sim();
    const std::string init = "/scripts/init/30-connect-last";
    struct Case {
        std::string auto_last;
        std::string remembered;
        std::string state;
        std::string error;
    };
    const Case cases[] = {
        {"0", "NETW/127.0.0.1/1", "disabled", ""},
        {"yes", "NETW/127.0.0.1/1", "failed", "connect/auto-last must be 0 or 1"},
        {"1", "", "no-history", ""},
    };
    const path auto_last("/settings/connect/auto-last");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.auto_last);
        // The setting refuses a word outside its choices; a value left by hand need not.
        ASSERT_TRUE(infra::unchecked::remove(auto_last));
        ASSERT_TRUE(infra::unchecked::mkvalue(auto_last, c.auto_last, nullptr));
        setting("connect/last-connection", c.remembered);
        EXPECT_TRUE(run_init(init));
        EXPECT_EQ(read("/startup/connect/state"), c.state);
        EXPECT_EQ(read("/startup/connect/error"), c.error);
        EXPECT_EQ(read("/startup/connect/link"), "");
    }

    // The remembered simulator is reopened, and a later run finds it connected already.
    Ran first = run({"/scripts/bin/connect", "cli", "net", "127.0.0.1", std::to_string(port)});
    ASSERT_EQ(first.status, 0) << first.out;
    ASSERT_EQ(run({"/scripts/bin/disconnect", first.answer.substr(first.answer.rfind('/') + 1)}).status, 0);
    ASSERT_TRUE(infra::unchecked::write(auto_last, "1"));
    EXPECT_TRUE(run_init(init));
    EXPECT_EQ(read("/startup/connect/state"), "connected") << read("/startup/connect/error");
    const std::string link = read("/startup/connect/link");
    EXPECT_EQ(read(link + "/state"), "connected");
    const auto log = logged("connect");
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("Reopened the last device link: " + link), std::string::npos) << log.back();
    EXPECT_TRUE(run_init(init));
    EXPECT_EQ(read("/startup/connect/state"), "skipped");

    // Nobody listening: the link is closed again and the reason kept.
    comm::detail::close_all_links();
    setting("connect/last-connection", fmt::format("NETW/127.0.0.1/{}", comm::testing::free_port()));
    setting("connect/timeout", "2");
    EXPECT_TRUE(run_init(init));
    EXPECT_EQ(read("/startup/connect/state"), "failed");
    EXPECT_FALSE(read("/startup/connect/error").empty());
    EXPECT_TRUE(infra::unchecked::list_names(path("/conn/live")).empty());

    // Only a remembered USB connection lists the bus first, since it opens only after this
    // process has listed it; a failed listing is the reason.
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem"), nullptr, true));
    ASSERT_TRUE(infra::put(path("/mnt/mem/listed"), "", nullptr));
    ASSERT_TRUE(
        infra::unchecked::adopt(path("/transports/bin/discover"),
                                infra::VerbNode::script_verb("append('/mnt/mem/listed', table.concat(arg, ' ') .. ';') "
                                                             "if read('/mnt/mem/listed') == 'usb;usb;' then "
                                                             "print('no bus here') return 3 end return 0"),
                                nullptr));
    EXPECT_TRUE(run_init(init));
    EXPECT_EQ(read("/mnt/mem/listed"), "");
    setting("connect/last-connection", "USBU/1-2/1234/5678");
    EXPECT_TRUE(run_init(init));
    EXPECT_EQ(read("/mnt/mem/listed"), "usb;");
    EXPECT_EQ(read("/startup/connect/state"), "failed");
    EXPECT_TRUE(run_init(init));
    EXPECT_EQ(read("/startup/connect/error"), "USB listing failed: no bus here");
}

TEST_F(ConnectScripts, ADeviceAdoptsOnlyALinkItsSessionMayClose) {
    start_sim();
    const std::string link = connect();
    ASSERT_EQ(run({probe, link}).status, 0);
    const std::string device = device_on(link);

    infra::ExecContext other;
    other.out = std::make_shared<infra::Out>(std::make_shared<infra::testing::Capture>());
    other.run = std::make_shared<infra::InterruptFlag>();
    other.session = "/tty/other";
    other.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
    Ran opened = run_as(other, {"/transports/net/bin/open", "127.0.0.1", std::to_string(port)});
    ASSERT_EQ(opened.status, 0) << opened.error;
    ASSERT_TRUE(wait_state(opened.answer, "connected"));
    const std::string slot = opened.answer.substr(opened.answer.rfind('/') + 1);

    Ran refused = run({device + "/bin/adopt", slot});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.error, slot + ": another session opened this link — closing it needs poweruser");
    EXPECT_FALSE(infra::exists(path(device + "/owned-links")));

    set_privilege(infra::Privilege::poweruser);
    Ran adopted = run({device + "/bin/adopt", slot});
    EXPECT_EQ(adopted.status, 0) << adopted.error;
    EXPECT_EQ(run({device + "/bin/release"}).status, 0);
    EXPECT_TRUE(wait_until([&] { return !infra::exists(path(opened.answer)); }, 10s)) << "the owned link stayed";
}

// A protocol of the test's whose commands are answered by a script: the block's read
// gives speed 42 and mode 1, a write is kept in /mnt/mem/sent.
constexpr std::string_view answering_command = R"(
local M = {}
function M.transact(pipes, number, payload)
  if number == 10 then return string.char(42, 0, 1) end
  if number == 11 then append('/mnt/mem/sent', payload) return '' end
  return nil, 'the instrument does not know command ' .. number
end
return M)";

constexpr std::string_view demo_attach = R"(
return use("/scripts/lib/profile").attach(arg, {
  name = "demo", protocol = "fakep", family = "test",
  blocks = { { name = "status", descriptor = "cs/block", poll = 0.05 },
             { name = "params", descriptor = "cs/block", edits = "queued" } },
  actions = { { name = "hello", script = "/mnt/mem/hello", usage = "— say hello" },
              { name = "three", script = "/mnt/mem/three", usage = "— end with 3" },
              { name = "gone", script = "/mnt/mem/gone", usage = "— a script that is not there" } },
  views = { "status" },
  face = { panel = "device/device", controls = { { name = "speed", at = "status/speed", caption = "Speed" } } },
  variants = { { when = { model = "2" }, face = { panel = "device/other" } } },
}))";

class ProfileScripts : public ConnectScripts {
protected:
    void SetUp() override {
        ConnectScripts::SetUp();
        start_sim();
        link = connect();
        ASSERT_TRUE(infra::unchecked::mkdirp(path("/protocols/registered/fakep/lib"), nullptr, true));
        ASSERT_TRUE(infra::unchecked::mkvalue(path("/protocols/registered/fakep/lib/command"),
                                              std::string(answering_command), nullptr));
        ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/lua"), nullptr, true));
        ASSERT_TRUE(infra::put(path("/mnt/mem/sent"), "", nullptr));
        ASSERT_TRUE(infra::unchecked::insert(path("/mnt/mem/attach"),
                                             infra::VerbNode::script_verb(std::string(demo_attach)), nullptr));
        ASSERT_TRUE(infra::unchecked::insert(
            path("/mnt/mem/hello"), infra::VerbNode::script_verb("print('hello ' .. arg[1] .. ' ' .. arg[2]) return 0"),
            nullptr));
        ASSERT_TRUE(
            infra::unchecked::insert(path("/mnt/mem/three"), infra::VerbNode::script_verb("return 3"), nullptr));
        Ran bound = run({"/dev/bin/publish", "fakep", link, "7"});
        ASSERT_EQ(bound.status, 0) << bound.out << bound.error;
        device = bound.answer;
    }

    std::string link;
    std::string device;
};

TEST_F(ProfileScripts, AttachComposesBlocksWorkersVerbsAndFace) {
    // The test's protocol is a session's code, not the program's: the readings its profile
    // takes are a poweruser's to write (a user's are refused), so it runs for one.
    set_privilege(infra::Privilege::poweruser);
    Ran attached = run({"/mnt/mem/attach", device});
    ASSERT_EQ(attached.status, 0) << attached.out << attached.error;
    EXPECT_EQ(read(device + "/profile"), "demo");
    // The poller reads the block again and again through the protocol's command.
    EXPECT_TRUE(wait_until([&] { return read(device + "/status/speed") == "42"; }, 10s))
        << read(device + "/status/speed");
    EXPECT_EQ(read(device + "/runs/poll-status/state"), "running");
    EXPECT_TRUE(wait_until([&] { return read(device + "/profile-io/poll-status/cursor") >= "2"; }, 10s));
    EXPECT_EQ(read(device + "/profile-io/poll-status/error"), "");

    // An edit of the queued block goes out with the write command and is settled.
    EXPECT_TRUE(wait_until([&] { return read(device + "/params/speed") == "42"; }, 10s)) << "params never read";
    auto edited = infra::unchecked::write(path(device + "/params/speed"), "7");
    ASSERT_TRUE(edited) << edited.error();
    EXPECT_TRUE(wait_until([&] { return read(device + "/profile-io/edits-params/cursor") == "1"; }, 10s));
    EXPECT_TRUE(wait_until([&] { return read("/mnt/mem/sent").size() == 3; }, 10s));
    EXPECT_EQ(read("/mnt/mem/sent").substr(0, 2), std::string("\x07\x00", 2));
    EXPECT_EQ(read(device + "/profile-io/edits-params/rejected"), "0")
        << read(device + "/profile-io/edits-params/error");

    Ran hello = run({device + "/bin/hello", "there"});
    EXPECT_EQ(hello.out, "hello " + device + " there\n");
    // An action ends with its script's status; one whose script is not a command fails and says why.
    EXPECT_EQ(run({device + "/bin/three"}).status, 3);
    Ran gone = run({device + "/bin/gone"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.error, "no such node: '/mnt/mem' has no 'gone'") << gone.out;
    EXPECT_TRUE(infra::is_executable(path(device + "/bin/view-status")));
    EXPECT_TRUE(infra::is_executable(path(device + "/bin/edit-status")));
    EXPECT_EQ(read(device + "/face/panel"), "device/device");
    EXPECT_EQ(read(device + "/face/controls/speed"), "42");
    EXPECT_EQ(infra::unchecked::stat(path(device + "/face/controls/speed")).caption, "Speed");

    // Released, the device takes its workers with it.
    EXPECT_EQ(run({device + "/bin/release"}).status, 0);
    EXPECT_FALSE(infra::exists(path(device)));
}

// A profile that declares files gets the instrument's storage at <device>/fs, the kind
// "mfs" for true; storage that cannot be mounted is said and the attach goes on.
TEST_F(ProfileScripts, TheStorageGoesAtFsAndOneThatCannotBeMountedIsSaid) {
    const std::string storage = "print(use('/scripts/lib/profile-attach').storage(arg[1], ";
    Ran missing = lua(storage + "'nosuch'))", {device});
    EXPECT_EQ(missing.out, "\033[93m" + device + ": no file system — the card may be out\033[0m\ntrue\n")
        << missing.error;
    EXPECT_FALSE(infra::exists(path(device + "/fs")));
    Ran mounted = lua(storage + "true))", {device});
    EXPECT_EQ(mounted.out, "true\n") << mounted.error;
    EXPECT_EQ(infra::unchecked::stat(path(device + "/fs")).hint,
              "the device's own storage — `ls` lists a directory, `cat` downloads a file");
}

TEST_F(ProfileScripts, AVariantFollowsTheDevicesInfoAndABadDeclarationIsRefused) {
    ASSERT_TRUE(infra::unchecked::write(path(device + "/info"), "model: 2\nserial: X\n"));
    ASSERT_EQ(run({"/mnt/mem/attach", device}).status, 0);
    EXPECT_EQ(read(device + "/face/panel"), "device/other");
    // A variant's table is laid over the base's: the controls it does not name stay.
    EXPECT_TRUE(infra::exists(path(device + "/face/controls/speed")));

    struct Case {
        std::string declaration;
        std::string said;
    };
    const Case cases[] = {
        {"{ name = 'x y', protocol = 'p', family = 'f' }", "profile name: use one word of letters, digits, '-' or '_'"},
        {"{ name = 'x', protocol = 'p', family = 'f', blocks = { { name = 'b' } } }",
         "profile x: block 1 needs a name word and a descriptor"},
        {"{ name = 'x', protocol = 'p', family = 'f', blocks = { { name = 'b', descriptor = 'cs/block', poll = 0 } } }",
         "profile x: block b polls every positive number of seconds"},
        {"{ name = 'x', protocol = 'p', family = 'f', views = { 'none' } }", "profile x: view none names no block"},
    };
    for (const Case& c : cases) {
        Ran ran = lua("return use('/scripts/lib/profile').attach(arg, " + c.declaration + ")", {device});
        EXPECT_EQ(ran.status, 1) << c.said;
        EXPECT_EQ(ran.out, red(c.said));
    }
    EXPECT_EQ(lua("return use('/scripts/lib/profile').attach(arg, {})", {"/dev/live/none"}).out,
              red("/dev/live/none: no such device"));
}

TEST_F(ProfileScripts, AProfileIsRegisteredAndFoundByItsMatch) {
    Ran ran = lua(
        "local profiles = use('/scripts/lib/profiles')\n"
        "local at, why = profiles.register({ protocol = 'fakep', name = 'demo', family = 'test',\n"
        "  match = { model = '2' }, docs = 'a guide', attach = '/mnt/mem/attach' })\n"
        "print(at or why)\n"
        "print(profiles.for_device(arg[1]) or 'none')\n"
        "print(select(2, profiles.register({ protocol = 'fakep', name = 'demo', family = 'test', attach = '/none' "
        "})))\n",
        {device});
    EXPECT_EQ(ran.status, 0) << ran.error;
    const std::string at = "/protocols/registered/fakep/profiles/demo";
    EXPECT_EQ(ran.out, at + "\nnone\nprofile demo: its attach script /none does not exist\n");
    EXPECT_EQ(read(at + "/family"), "test");
    EXPECT_EQ(read(at + "/match"), "model: 2\n");
    EXPECT_EQ(read(at + "/docs/agent"), "a guide");
    EXPECT_EQ(infra::link_target(path(at + "/bin/attach")).value_or(path("/")).str(), "/mnt/mem/attach");
    ASSERT_TRUE(infra::unchecked::write(path(device + "/info"), "model: 2\n"));
    EXPECT_EQ(lua("print(use('/scripts/lib/profiles').for_device(arg[1]))", {device}).out, at + "\n");
}

TEST_F(ProfileScripts, AnExtensionRunsAsItsDevicesOwnRole) {
    ASSERT_TRUE(infra::unchecked::mkvalue(
        path("/mnt/mem/counter"),
        "return function(device, instance, args) put(instance .. '/seen', args[1]) return 0 end", nullptr));
    Ran ran = lua(
        "local extensions = use('/scripts/lib/extensions')\n"
        "print(assert(extensions.register('counter', '/mnt/mem/counter')))\n"
        "print(assert(extensions.start(arg[1], 'counter', 'seven')))\n"
        "print(select(2, extensions.register('two words', '/mnt/mem/counter')))\n",
        {device});
    ASSERT_EQ(ran.status, 0) << ran.out << ran.error;
    const std::string instance = device + "/extensions/counter";
    EXPECT_EQ(ran.out, "/extensions/registered/counter\n" + instance +
                           "\nan extension type is one word of letters, digits, '-' or '_'\n");
    EXPECT_TRUE(wait_until([&] { return read(device + "/runs/ext-counter/state") == "done"; }, 10s))
        << read(device + "/runs/ext-counter/error");
    EXPECT_EQ(read(instance + "/seen"), "seven");
    EXPECT_EQ(read(instance + "/state"), "done");
}

TEST_F(ProfileScripts, APanelIsChosenByPriorityAndTheLastOneClosingReleases) {
    const path kinds("/panels/registered/device");
    const std::tuple<const char*, const char*, const char*> registered[] = {
        {"plain", "1", "any: 1"}, {"fake", "5", "protocol: fakep"}, {"other", "9", "protocol: other"}};
    for (const auto& [name, priority, info] : registered) {
        ASSERT_TRUE(infra::unchecked::mkdirp(kinds / name, nullptr, true));
        ASSERT_TRUE(infra::put(kinds / name / "priority", priority, nullptr));
        ASSERT_TRUE(infra::put(kinds / name / "for", info, nullptr));
    }
    const std::string choices = "for _, c in ipairs(use('/scripts/lib/panel').choices(arg[1])) do print(c.name) end";
    EXPECT_EQ(lua(choices, {device}).out, "device/fake\ndevice/plain\n");

    // A window's panel verb of the test's: each panel a directory with inputs, named by kind.
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/panels"), nullptr, true));
    ASSERT_TRUE(infra::unchecked::insert(
        path("/bin/panel"),
        infra::VerbNode::script_verb("local at = '/mnt/mem/panels/' .. #ls('/mnt/mem/panels') "
                                     "mkdir(at) mkdir(at .. '/src') put(at .. '/kind', arg[1]) "
                                     "return_address(at) return 0"),
        nullptr));
    const std::string open = "print(use('/scripts/lib/panel').open(arg[1]))";
    const std::string closed = "print(use('/scripts/lib/panel').closed(arg[1]))";
    EXPECT_EQ(lua(open, {device}).out, "/mnt/mem/panels/0\n");
    EXPECT_EQ(lua(open, {device}).out, "/mnt/mem/panels/1\n");
    EXPECT_EQ(read("/mnt/mem/panels/0/kind"), "device/fake");
    EXPECT_EQ(infra::link_target(path("/mnt/mem/panels/0/src/0")).value_or(path("/")).str(), device);
    // One of two closed keeps the device; with the setting at 0 the last one does too.
    ASSERT_TRUE(infra::unchecked::remove(path("/mnt/mem/panels/0")));
    EXPECT_EQ(lua(closed, {device}).out, "false\n");
    ASSERT_TRUE(infra::unchecked::remove(path("/mnt/mem/panels/1")));
    setting("panels/release-on-close", "0");
    EXPECT_EQ(lua(closed, {device}).out, "false\n");
    EXPECT_TRUE(infra::exists(path(device)));
    setting("panels/release-on-close", "1");
    EXPECT_EQ(lua(closed, {device}).out, "true\n");
    EXPECT_FALSE(infra::exists(path(device)));
}

TEST_F(ProfileScripts, FilterAndDiscoveryAskEveryEnabledProtocol) {
    ASSERT_TRUE(infra::unchecked::write(path("/protocols/registered/jqq/enabled"), "0"));
    fake_protocol("usbp", {{"filter-usb", "return arg[1]:find('mine', 1, true) and 0 or 1"},
                           {"discover-net", "append('/mnt/mem/asked', 'u') return 0"}});
    struct Case {
        std::string word;
        int status;
    };
    const Case cases[] = {{"mine-1", 0}, {"/transports/usb/bus/mine-2", 0}, {"other", 1}};
    for (const Case& c : cases) {
        Ran ran = run({"/protocols/bin/filter-usb", c.word});
        EXPECT_EQ(ran.status, c.status) << c.word;
        EXPECT_EQ(ran.out, "") << c.word;
    }
    EXPECT_EQ(run({"/protocols/bin/discover-net"}).status, 0);
    EXPECT_EQ(read("/mnt/mem/asked"), "u");
    fake_protocol("failing", {{"discover-net", "return 3"}});
    EXPECT_EQ(run({"/protocols/bin/discover-net"}).out, red("network discovery failed for failing"));
    ASSERT_TRUE(infra::put(path("/protocols/registered/usbp/enabled"), "0", nullptr));
    ASSERT_TRUE(infra::put(path("/protocols/registered/failing/enabled"), "0", nullptr));
    EXPECT_EQ(run({"/protocols/bin/filter-usb", "mine-1"}).status, 1);
    EXPECT_EQ(run({"/protocols/bin/discover-net"}).out, red("no enabled protocol can discover devices on the network"));
}

}  // namespace
