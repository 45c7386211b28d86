#pragma once
// The program on its console for the simulator tests: lines go in, Lua lines print what a
// test asks between markers, and every wait is bounded and says what the console showed.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/program.hpp"
#include "tests/comm/peers.hpp"
#include "tests/infra/pattern.hpp"

namespace sim_testing {

using namespace std::chrono_literals;

class Console {
public:
    explicit Console(app::testing::ErrorOutput errors = app::testing::ErrorOutput::dropped)
        : program(config.path(), errors) {}
    // Started with these lines in its settings file already ("privilege/start = root\n").
    Console(app::testing::ErrorOutput errors, const std::string& settings)
        : program(with_settings(config, settings), errors) {}

    // What the Lua expression reads as text, once the program printed it ("" on time-out).
    std::string ask(const std::string& expression, std::chrono::milliseconds limit = 10s) {
        const std::string tag = std::to_string(++asked);
        // Built from pieces, so an echo of the line itself never matches.
        program.send("print('<' .. '<" + tag + " ' .. tostring(" + expression + ") .. ' " + tag + ">' .. '>')");
        const infra::testing::Pattern answer("<<" + tag + " ([^\n]*) " + tag + ">>");
        std::optional<std::vector<std::string>> found;
        std::string out;
        const bool came = infra::testing::eventually(
            [&] {
                out = program.output();
                found = answer.search(out);
                return found.has_value();
            },
            limit, 20ms);
        if (!came) {
            ADD_FAILURE() << "no answer to " << expression << "; the console said:\n" << tail(out);
            return "";
        }
        return (*found)[1];
    }

    // A command line, and the text its output must come to hold.
    bool says(const std::string& line, const std::string& expected, std::chrono::milliseconds limit = 15s) {
        const std::size_t from = program.output().size();
        program.send(line);
        std::string out;
        const bool came = infra::testing::eventually(
            [&] {
                out = program.output();
                return out.size() > from && out.find(expected, from) != std::string::npos;
            },
            limit, 20ms);
        if (!came)
            ADD_FAILURE() << "'" << line << "' did not say '" << expected << "'; the console said:\n" << tail(out);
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
        ADD_FAILURE() << expression << " reads '" << seen << "', not '" << wanted << "'; the console said:\n"
                      << tail(program.output());
        return false;
    }

    // True once /dev/current is the instrument of this profile; else the failure says what
    // each link's probe did, which the profile alone cannot tell.
    bool attached(const std::string& profile) {
        if (until("read('/dev/current/profile')", profile)) return true;
        const std::string probes = ask(
            "(function() local t = {} for _, n in ipairs(ls('/conn/live') or {}) do "
            "local r = '/conn/live/' .. n .. '/runs/probe/' "
            "t[#t + 1] = n .. ': ' .. tostring(read(r .. 'state')) .. ' ' .. tostring(read(r .. 'status')) .. ' ' "
            ".. tostring(read(r .. 'error')) end "
            "for _, n in ipairs(ls('/dev/live') or {}) do local r = '/dev/live/' .. n .. '/runs/attach/' "
            "t[#t + 1] = 'device ' .. n .. ' attach: ' .. tostring(read(r .. 'state')) .. ' ' "
            ".. tostring(read(r .. 'error')) end return table.concat(t, '; ') end)()");
        const std::size_t from = program.output().size();
        program.send(
            "for _, n in ipairs(ls('/conn/live') or {}) do exec({'cat', '/conn/live/' .. n .. "
            "'/runs/probe/out'}) end");
        ask("'done'");
        ADD_FAILURE() << "the probes: " << probes << "\ntheir output:\n" << program.output().substr(from);
        return false;
    }

    // A line whose output does not matter, finished before this returns.
    bool run(const std::string& line) {
        program.send(line);
        return ask("'done'") == "done";
    }

    // A shipped simulator of this type started on a free port and connected to: the port it
    // runs on, or empty where either step failed (the failure says what the console showed).
    std::string connect_simulator(const std::string& type) {
        const std::string port = std::to_string(comm::testing::free_port());
        if (!says("sim start " + type + " " + port, "on port " + port)) return "";
        if (!says("connect net 127.0.0.1 " + port, "connected to TCP 127.0.0.1:" + port)) return "";
        return port;
    }

    // su to a level above, with the PIN the build ships.
    bool raise(const std::string& level) {
        program.send("su " + level);
        return says("0000", "privilege: " + level);
    }

    static std::filesystem::path with_settings(const infra::testing::TempDir& config, const std::string& settings) {
        app::testing::put_file(config.path() / "tavrin-console" / "settings", settings);
        return config.path();
    }

    static std::string tail(const std::string& out) { return out.size() > 3000 ? out.substr(out.size() - 3000) : out; }

    infra::testing::TempDir config;
    app::testing::Running program;
    int asked = 0;
};

}  // namespace sim_testing
