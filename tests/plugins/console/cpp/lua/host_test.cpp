// A script of a session whose policy bounds the host (an agent's) meets that policy on every
// road of Lua's own to host files, processes and native code, at root too; the console's
// scripts keep the host at root.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>

#include "infra/exec/access.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/result.hpp"
#include "lua_fixture.hpp"

namespace console::lua::testing {
namespace {

namespace fs = std::filesystem;

// Differs from the engine's own root-only messages, so a test can tell which of the two checks
// refused.
constexpr const char* outside_text = "only the folder";

// Host nodes inside one folder, nothing else of the host.
class FolderOnly final : public infra::SessionAccess {
public:
    // The folder is resolved once here and each host path in check, so both sides of the
    // comparison are in the same form.
    explicit FolderOnly(fs::path folder) : folder_(infra::resolved_host_path(folder)) {}
    // A node without a host file is not the host's and passes. The operation is ignored: inside
    // the folder everything is allowed, outside it nothing is.
    infra::Result<void> check(const infra::Node& node, infra::AccessOp) override {
        const std::string host = node.host_file();
        if (host.empty() || infra::path_within(infra::resolved_host_path(host), folder_)) return {};
        return infra::fail(outside_text);
    }
    // There is no node to compare with the folder here, so the answer is a flat refusal.
    infra::Result<void> check_unbounded_host() override { return infra::fail(outside_text); }

private:
    fs::path folder_;
};

// Builds a real temporary folder with an allowed side, in, and a forbidden side, out, so that
// effects can be checked on disk as well as in Lua's answers.
class HostRoads : public LuaTest {
protected:
    HostRoads() {
        // mkdtemp writes the chosen name into this buffer, so it has to be a writable array.
        char pattern[] = "/tmp/lua-host-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        host = made ? fs::path(made) : fs::path("/nonexistent");
        fs::create_directory(host / "in");
        fs::create_directory(host / "out");
        put(host / "in/f", "inside");
        put(host / "out/f", "outside");
        put(host / "out/m.lua", "return 1");
    }
    ~HostRoads() override {
        std::error_code ec;
        // The overload with an error code keeps a failed cleanup from throwing out of the
        // destructor.
        fs::remove_all(host, ec);
    }
    // The temporary stream closes at the end of the statement, so the text is on file before a
    // script opens it.
    static void put(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }
    static std::string text_of(const fs::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The Lua text of a host path below the temporary folder.
    std::string at(const char* relative) const { return "'" + (host / relative).string() + "'"; }
    // Measured from the process's current directory, so it holds only while that stays the same.
    std::string relative(const char* file) const { return fs::relative(host / file).string(); }
    // Replaces the session's policy but leaves its privilege alone, so tests can combine the two
    // freely.
    void as_agent() { context.access = std::make_shared<FolderOnly>(host / "in"); }

    fs::path host;
};

// Root lifts the engine's own limits, which leaves the folder policy as the only thing that can
// refuse. Rename is tried in both directions, because either end may lie outside.
TEST_F(HostRoads, AnAgentsScriptAtRootReachesOnlyItsFolder) {
    as_agent();
    context.privilege->store(infra::Privilege::root);
    const std::string refused = outside_text;
    expect_results({
        {"select(2, pcall(io.open, " + at("out/f") + "))", refused},
        {"select(2, pcall(io.open, " + at("out/new") + ", 'w'))", refused},
        {"select(2, pcall(io.lines, " + at("out/f") + "))", refused},
        {"select(2, pcall(io.input, " + at("out/f") + "))", refused},
        {"select(2, pcall(io.output, " + at("out/new") + "))", refused},
        {"select(2, pcall(os.remove, " + at("out/f") + "))", refused},
        {"select(2, pcall(os.rename, " + at("in/f") + ", " + at("out/g") + "))", refused},
        {"select(2, pcall(os.rename, " + at("out/f") + ", " + at("in/g") + "))", refused},
        // An address starting with '/' is the namespace's; a host file is named relative.
        {"select(2, pcall(loadfile, '" + relative("out/m.lua") + "'))", refused},
        {"select(2, pcall(dofile, '" + relative("out/m.lua") + "'))", refused},
        {"select(2, pcall(os.execute, 'true'))", refused},
        {"select(2, pcall(io.popen, 'true'))", refused},
        {"select(2, pcall(os.exit, 0))", refused},
        {"select(2, pcall(package.loadlib, 'libc.so.6', 'puts'))", refused},
        // Inside its folder it works as it does for root.
        {"io.open(" + at("in/f") + "):read('a')", "inside"},
        {"(function() local f = io.open(" + at("in/new") + ", 'w'); f:write('made'); f:close(); return true end)()",
         "true"},
        {"os.rename(" + at("in/new") + ", " + at("in/renamed") + ")", "true"},
    });
    EXPECT_NE(eval("select(2, pcall(require, 'anything_at_all'))").find(outside_text), std::string::npos);
    // The disk is checked too: a refusal that came after the file was opened for writing or moved
    // would still give the right message.
    EXPECT_EQ(text_of(host / "out/f"), "outside");
    EXPECT_FALSE(fs::exists(host / "out/new"));
    EXPECT_FALSE(fs::exists(host / "out/g"));
    EXPECT_FALSE(fs::exists(host / "in/g"));
    EXPECT_EQ(text_of(host / "in/renamed"), "made");
}

// The order of the checks shows in the messages: a path outside fails on the policy, and only one
// inside gets as far as the root-only rule.
TEST_F(HostRoads, BelowRootTheAgentsScriptIsToldAboutTheFolderFirst) {
    as_agent();
    const char* below_root = "host files are for root only: below root, reach them through /mnt/os";
    expect_results({
        {"select(2, pcall(io.open, " + at("out/f") + "))", outside_text},
        {"select(2, pcall(io.open, " + at("in/f") + "))", below_root},
        {"select(2, pcall(os.execute, 'true'))", outside_text},
    });
}

// as_agent is not called here, so the session keeps its usual policy and root reaches the same
// file that the agent was refused.
TEST_F(HostRoads, TheConsolesScriptAtRootKeepsTheHost) {
    context.privilege->store(infra::Privilege::root);
    expect_results({
        {"io.open(" + at("out/f") + "):read('a')", "outside"},
        {"os.remove(" + at("out/f") + ")", "true"},
    });
    EXPECT_FALSE(fs::exists(host / "out/f"));
}

}  // namespace
}  // namespace console::lua::testing
