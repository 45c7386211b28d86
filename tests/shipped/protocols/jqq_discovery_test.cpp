// Network discovery on the real Lua engine over the loopback multicast group: a device
// half (disco-answer) running as a task answers discover-net, whose answers become
// network endpoints that filter-net recognises, and takes the address setnet tells it.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "infra/exec/session.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "tests/shipped/protocols/lua_link_tree.hpp"

namespace {

using namespace std::chrono_literals;
using protocol::testing::wait_until;

// The trailing slash lets a script name be appended directly. The joined path serves both to find
// the script and as its own first word.
const std::string bin = "/protocols/registered/jqq/bin/";

// The fixture builds the device half's state directory, answer() starts the device on it, and
// discovered() waits until it can be reached. A test therefore calls answer() first, then
// discovered(), and the destructor ends the task.
class Discovery : public jqq::testing::LuaLinkTreeTest {
protected:
    Discovery() {
        // session is a member declared further down, but it already exists here because members
        // are built before the constructor body runs.
        run_in(session);
        // The directory has to exist before the loop puts net/Ports and net/ip into it.
        EXPECT_TRUE(infra::unchecked::mkdirp(state / "net", nullptr, true));
        // Other test programs may answer the group as well: this device is told apart by its uid.
        for (const auto& [name, value] : {std::pair{"serial", serial},
                                          {"uid", uid},
                                          {"name", std::string("Virela")},
                                          {"net/Ports", std::string("4004")},
                                          {"net/ip", std::string("127.0.0.1")}})
            EXPECT_TRUE(infra::put(state / name, value, nullptr));
    }
    // Runs before the members are destroyed, so the session and the state path still exist while
    // the task winds down. The handle is null if answer() was not called or its spawn failed.
    ~Discovery() override {
        if (answering) {
            answering->cancel();
            // Joining only after the task has finished makes a stuck script a reported failure
            // instead of a test program that hangs.
            if (wait_until([&] { return answering->finished(); }, 10s))
                answering->join();
            else
                ADD_FAILURE() << "disco-answer did not end within 10 s of its cancellation";
        }
    }
    // Returns as soon as the task is spawned, without waiting for the script to listen; the
    // retries in discovered() cover that gap. A failed ASSERT leaves only this function, so the
    // test body goes on.
    void answer() {
        auto source = infra::unchecked::read(infra::path(bin + "disco-answer"));
        ASSERT_TRUE(source) << source.error();
        auto run = infra::tasks::spawn_run(*source, bin + "disco-answer",
                                           {.args = {bin + "disco-answer", state.str()}, .parent = &context});
        ASSERT_TRUE(run) << run.error();
        answering = *run;
    }
    // discover-net until this device is among the answers.
    comm::testing::Ran discovered() {
        comm::testing::Ran found;
        // One run may come before the device listens, so the whole script is repeated. found lives
        // outside the lambda: it ends up holding the last run, for the caller to check or for the
        // failure text to show.
        EXPECT_TRUE(wait_until(
            [&] {
                found = run({bin + "discover-net"});
                return found.out.find("uid " + uid) != std::string::npos;
            },
            10s))
            << found.out << found.error;
        return found;
    }

    infra::Session session{infra::Session::Config{"disco-test"}};
    // The process id separates concurrent test programs, and the first letter separates the two
    // names: process 4242 gets serial S4242 and uid U4242, so a lookup by one cannot succeed
    // through the other.
    std::string serial = fmt::format("S{}", ::getpid());
    std::string uid = fmt::format("U{}", ::getpid());
    infra::path state{"/mnt/mem/disco-state"};
    std::shared_ptr<infra::tasks::Run> answering;
};

TEST_F(Discovery, AnswersBecomeEndpointsThatFilterNetRecognises) {
    answer();
    auto found = discovered();
    EXPECT_EQ(found.status, 0);
    // The constructor puts neither a MAC nor a dhcp entry, so those two parts of the line check
    // what is reported when the state lacks them.
    EXPECT_NE(found.out.find(
                  fmt::format("127.0.0.1        uid {}  S/N {}  MAC 02:00:00:00:00:01  dhcp  ports 4004", uid, serial)),
              std::string::npos)
        << found.out;
    // The endpoint is a by-product of the discover-net runs above; nothing in the test creates it.
    const std::string endpoint = "/transports/net/bus/jqq-" + uid;
    EXPECT_EQ(read(endpoint + "/ip"), "127.0.0.1");
    EXPECT_EQ(read(endpoint + "/port"), "4004");
    EXPECT_EQ(read(endpoint + "/protocol"), "jqq");
    // Status 0 means recognised, and both the full path and the bare endpoint name have to be
    // accepted.
    EXPECT_EQ(run({bin + "filter-net", endpoint}).status, 0);
    EXPECT_EQ(run({bin + "filter-net", "jqq-" + uid}).status, 0);
    // The newline in the searched text pins the end of the name, so a longer id that merely starts
    // the same does not count.
    EXPECT_NE(run({bin + "filter-net", "--ids"}).out.find("jqq-" + uid + "\n"), std::string::npos);
    // Only the protocol entry changes, so the refusal that follows shows that the decision rests
    // on it and not on the jqq- name. This has to come after the positive checks.
    ASSERT_TRUE(infra::unchecked::write(infra::path(endpoint + "/protocol"), "modbus"));
    EXPECT_EQ(run({bin + "filter-net", endpoint}).status, 1);
    EXPECT_EQ(run({bin + "filter-net", "/mnt/mem/nothing"}).status, 1);
}

TEST_F(Discovery, SetnetTellsTheDeviceItsAddressByUidOrSerial) {
    answer();
    // The result is dropped; the call is there to wait until the device answers, since setnet
    // reports an error when no device does.
    discovered();
    const std::vector<std::string> to_static = {bin + "setnet",  serial,     "static", "10.1.2.3",
                                                "255.255.255.0", "10.1.2.1", "save"};
    // The same words run first without the privilege and then with it, so only the privilege can
    // explain the different outcome. It stays raised for the rest of the test.
    EXPECT_EQ(run(to_static).error, "setnet changes the instrument and needs poweruser — su poweruser");
    set_privilege(infra::Privilege::poweruser);
    auto told = run(to_static);
    ASSERT_EQ(told.status, 0) << told.error;
    // The device was addressed by serial, yet the reply names its uid.
    EXPECT_EQ(told.out, uid + ": 10.1.2.3 255.255.255.0 10.1.2.1, saved\n");
    // These reads look into the device's own state directory, so they show that the running task
    // stored the address, beyond what setnet printed.
    EXPECT_EQ(read(state.str() + "/net/ip"), "10.1.2.3");
    EXPECT_EQ(read(state.str() + "/net/mask"), "255.255.255.0");
    EXPECT_EQ(read(state.str() + "/net/gw"), "10.1.2.1");
    EXPECT_EQ(read(state.str() + "/net/dhcp"), "0");
    EXPECT_EQ(read(state.str() + "/net/saved"), "1");
    // This time the device is addressed by uid, and net/dhcp has to go from the 0 checked above
    // back to 1.
    EXPECT_EQ(run({bin + "setnet", uid, "dhcp"}).status, 0);
    EXPECT_EQ(read(state.str() + "/net/dhcp"), "1");
    struct Case {
        std::vector<std::string> words;
        std::string error;
    } cases[] = {
        {{bin + "setnet"}, "usage: setnet <uid|serial> dhcp|static <ip> <mask> <gw> [save]"},
        {{bin + "setnet", uid, "static", "10.1.2.3"}, "usage: setnet <uid|serial> dhcp|static <ip> <mask> <gw> [save]"},
        {{bin + "setnet", uid, "static", "10.1.2.300", "255.0.0.0", "10.0.0.1"},
         "setnet: 10.1.2.300 is not an IPv4 address"},
        {{bin + "setnet", "nobody-" + uid, "dhcp"},
         "setnet: no device answered as nobody-" + uid + " — discover-net lists them"},
    };
    // The word counts 1, 4, 6 and 3 all differ, so the number printed on a failure identifies the
    // case.
    for (const auto& c : cases) EXPECT_EQ(run(c.words).error, c.error) << c.words.size();
}

}  // namespace
