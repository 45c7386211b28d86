// The family's simulators as a new user meets them: the program itself, fed lines on its
// console, starts a simulator, connects to it over loopback and works with the device
// that appears, while the simulator's own blocks show what the instrument holds.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tests/app/program.hpp"
#include "tests/comm/peers.hpp"

namespace {

using namespace std::chrono_literals;
using app::testing::Running;
using infra::testing::eventually;
using infra::testing::TempDir;

// The program on its console, with Lua lines that print what a test asks between markers.
class Console {
public:
    Console() : program(config.path()) {}

    // What the Lua expression reads as text, once the program printed it ("" on time-out).
    std::string ask(const std::string& expression, std::chrono::milliseconds limit = 10s) {
        const std::string tag = std::to_string(++asked);
        // Built from pieces, so an echo of the line itself never matches.
        program.send("print('<' .. '<" + tag + " ' .. tostring(" + expression + ") .. ' " + tag + ">' .. '>')");
        const std::regex answer("<<" + tag + " ([^\\n]*) " + tag + ">>");
        std::smatch found;
        std::string out;
        const bool came = eventually(
            [&] {
                out = program.output();
                return std::regex_search(out, found, answer);
            },
            limit, 20ms);
        if (!came) {
            ADD_FAILURE() << "no answer to " << expression << "; the console said:\n" << tail(out);
            return "";
        }
        return found[1].str();
    }

    // A command line, and the text its output must come to hold.
    bool says(const std::string& line, const std::string& expected, std::chrono::milliseconds limit = 15s) {
        const std::size_t from = program.output().size();
        program.send(line);
        std::string out;
        const bool came = eventually(
            [&] {
                out = program.output();
                return out.size() > from && out.find(expected, from) != std::string::npos;
            },
            limit, 20ms);
        if (!came) ADD_FAILURE() << "'" << line << "' did not say '" << expected << "'; the console said:\n" << tail(out);
        return came;
    }

    // True once the expression reads as wanted.
    bool until(const std::string& expression, const std::string& wanted, std::chrono::milliseconds limit = 15s) {
        std::string seen;
        const auto until_at = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until_at) {
            seen = ask(expression);
            if (seen == wanted) return true;
            std::this_thread::sleep_for(200ms);
        }
        ADD_FAILURE() << expression << " reads '" << seen << "', not '" << wanted << "'";
        return false;
    }

    static std::string tail(const std::string& out) { return out.size() > 3000 ? out.substr(out.size() - 3000) : out; }

    TempDir config;
    Running program;
    int asked = 0;
};

struct Model {
    const char* sim;       // what `sim start` calls it
    const char* instance;  // the instance it runs as
    const char* profile;
    const char* moving;    // a status field that changes from one reading to the next
    const char* param;     // a parameter ("" for a model without parameters)
};

const Model models[] = {
    {"bldc-foc", "bldcfoc", "k512", "pass", "PolePairs"},
    {"hvac", "hvac", "k501", "ChannelCurrent", ""},
    {"virela", "virela", "k510", "CanFrames", "TargetTemp"},
};

// Lua that counts the fields of a block that read as nothing (shown as '?').
std::string unread_fields(const std::string& block) {
    return "(function() local n = 0; for _, f in ipairs(fields('" + block +
           "') or {}) do if f.kind == 'value' and f.name ~= 'raw' and f.value == nil then n = n + 1 "
           "end end; return n end)()";
}

class Simulators : public ::testing::TestWithParam<Model> {};

TEST_P(Simulators, AnswerEveryBlockOfTheirModelFromTheConsole) {
    const Model& m = GetParam();
    Console console;
    ASSERT_TRUE(console.program.started());
    const std::string port = std::to_string(comm::testing::free_port());
    const std::string state = std::string("/mnt/mem/sim/") + m.instance;
    ASSERT_TRUE(console.says(std::string("sim start ") + m.sim + " " + port, "on port " + port));
    ASSERT_TRUE(console.says("connect net 127.0.0.1 " + port, "connected to TCP 127.0.0.1:" + port));

    // The device appears with its profile, and its status fills within two poll periods.
    ASSERT_TRUE(console.until("read('/dev/current/profile')", m.profile));
    const std::string status = "/dev/current/status";
    ASSERT_TRUE(console.until(unread_fields(status), "0", 5s)) << "a status field still reads '?'";
    ASSERT_EQ(console.ask("read('" + status + "/raw') ~= nil"), "true");
    const std::string before = console.ask("read('" + status + "/" + m.moving + "')");
    std::this_thread::sleep_for(2500ms);
    EXPECT_NE(console.ask("read('" + status + "/" + m.moving + "')"), before) << m.moving << " does not move";
    EXPECT_EQ(console.ask("read('/dev/current/profile-io/poll-status/error') or ''"), "");

    // The simulator's own copy holds the parameters the device read from it.
    if (std::string(m.param) != "") {
        ASSERT_TRUE(console.until(unread_fields("/dev/current/params"), "0", 15s));
        EXPECT_EQ(console.ask("read('/dev/current/params/" + std::string(m.param) + "')"),
                  console.ask("read('" + state + "/blocks/params/" + m.param + "')"));
    }

    // Stopping the simulator closes the link from its side.
    ASSERT_TRUE(console.says(std::string("sim stop ") + m.instance, "stopped"));
    EXPECT_TRUE(console.until("(function() local s = read('/dev/current/link/state') return s ~= 'connected' end)()",
                              "true", 10s));
    EXPECT_EQ(console.program.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Models, Simulators, ::testing::ValuesIn(models),
                         [](const ::testing::TestParamInfo<Model>& info) {
                             std::string name = info.param.profile;
                             return name;
                         });

}  // namespace
