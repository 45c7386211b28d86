// The shipped init script that starts the configured MCP service, on the real Lua
// engine over the settings: what /startup/mcp and /log/mcp say for each outcome.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "infra/exec/log.hpp"
#include "infra/exec/session.hpp"
#include "infra/plugins/instances.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/ops.hpp"
#include "plugins/console/cpp/lua/engine.hpp"
#include "plugins/mcp/cpp/mcp/service.hpp"
#include "shipped/shipped.hpp"
#include "tests/infra/tree_fixture.hpp"

namespace mcp {
namespace {

namespace fs = std::filesystem;

// Runs the init script text kept in the tree at /scripts/init/20-mcp on a real Lua engine and
// checks what it leaves under /startup/mcp, in the log and among the services. The tests share one
// path: configure writes the settings, run reads and executes the script, then status and logged
// give the outcome back. Engine, session and log reader are shared through the fixture, so SetUp
// has to run the boot startups and attach the engine before a script can run. Failures come back
// as text, so that a test can compare them with an empty string or search them for a refusal.
class InitScriptTest : public infra::testing::TreeTest {
protected:
    void SetUp() override {
        ASSERT_GT(shipped::file_count(), 0u);
        ASSERT_EQ(plugin_anchor(), 1);
        infra::run_startups(infra::Startup::boot);
        fs::create_directories(dir);
        // The token file has to exist before configure points token-file at it; the next line
        // leaves it readable and writable by its owner alone.
        std::ofstream(dir / "token") << std::string(40, 't') << "\n";
        ::chmod((dir / "token").c_str(), 0600);
        // The script runs in a root session; the privilege that configure writes is a setting for
        // the service and not the level of this session.
        session.context().privilege->store(infra::Privilege::root);
        session.context().script = &engine;
        engine.attach(&session.context());
        auto log = infra::ensure_log_stream(*infra::log_owner(), "mcp");
        ASSERT_TRUE(log);
        // Opened before a script runs, so that the record the script logs is there for logged to
        // read.
        log_reader = log->open(true);
    }
    void TearDown() override {
        // Undoes the attach of SetUp while both the engine and the session it points into still
        // exist.
        engine.attach(nullptr);
        fs::remove_all(dir);
    }

    // The port is 0, with which the system picks a free one, so a test reads the endpoint back and
    // expects no fixed text. A failed ASSERT leaves only this helper: the test is marked as
    // failed, but its body goes on.
    void configure(const char* enabled, const char* control, const char* privilege) {
        for (auto [name, text] : {std::pair{"enabled", enabled}, std::pair{"control", control},
                                  std::pair{"privilege", privilege}, std::pair{"port", "0"}})
            ASSERT_TRUE(infra::unchecked::write(infra::path("/settings/mcp") / name, text)) << name;
        ASSERT_TRUE(infra::unchecked::write(infra::path("/settings/mcp/token-file"), (dir / "token").string()));
    }
    // The script's failure, or "" when it ended well.
    std::string run() {
        auto text = infra::unchecked::read(infra::path("/scripts/init/20-mcp"));
        if (!text) return "<no script: " + text.error() + ">";
        auto status = engine.run(*text, {"/scripts/init/20-mcp"}, 0);
        if (!status) return status.error();
        // A script that runs but ends with a status such as 3 gives "<status 3>", so it can't be
        // taken for success.
        return *status == 0 ? "" : "<status " + std::to_string(*status) + ">";
    }
    // A node that can't be read gives its error in angle brackets, so comparing with "" holds only
    // for a node that exists and is empty.
    std::string status(const char* name) {
        auto text = infra::unchecked::read(infra::path("/startup/mcp") / name);
        return text ? *text : "<" + text.error() + ">";
    }
    // Takes the next record from the shared reader, so a second call gives the one after it; with
    // no record there it gives "".
    std::string logged() {
        infra::StreamRead read = log_reader->read();
        return read.status == infra::StreamRead::record ? read.bytes : "";
    }

    // The process id keeps the directories of test processes running at the same time apart.
    const fs::path dir = fs::temp_directory_path() / ("mcp-init-" + std::to_string(::getpid()));
    infra::Session session{infra::Session::Config{.name = "init", .capacity = 64}};
    // Declared after session and therefore destroyed before it.
    console::lua::Engine engine;
    std::unique_ptr<infra::StreamReader> log_reader;
};

TEST_F(InitScriptTest, DisabledLeavesNothingButTheState) {
    configure("0", "0", "user");
    EXPECT_EQ(run(), "");
    EXPECT_EQ(status("state"), "disabled");
    EXPECT_EQ(status("error"), "");
    EXPECT_EQ(status("endpoint"), "");
    EXPECT_TRUE(infra::list_instances("/services").empty());
}

TEST_F(InitScriptTest, EnabledStartsTheConfiguredServiceAndDropKeepsTheState) {
    configure("1", "1", "poweruser");
    EXPECT_EQ(run(), "");
    EXPECT_EQ(status("state"), "running");
    EXPECT_EQ(status("error"), "");
    EXPECT_EQ(status("endpoint"), *infra::unchecked::read(infra::path("/services/live/configured/endpoint")));
    EXPECT_EQ(*infra::unchecked::read(infra::path("/services/live/configured/privilege")), "poweruser");
    EXPECT_EQ(*infra::unchecked::read(infra::path("/services/live/configured/access")), "observer; control available");

    // The endpoint node goes with the service, while /startup/mcp tells how the start went and
    // stays as it was.
    ASSERT_TRUE(infra::release_instance("/services", "configured"));
    EXPECT_FALSE(infra::exists(infra::path("/services/live/configured/endpoint")));
    EXPECT_EQ(status("state"), "running");
}

TEST_F(InitScriptTest, AFailureIsReportedLoggedAndRaised) {
    // The settings themselves refuse words other than 0 and 1, so the create's own
    // refusal is what reaches the script.
    configure("1", "0", "root");
    const std::string refusal = "MCP elevated privilege requires --control";
    // One refusal is followed through each place that has to carry it: the error the script
    // raises, the error node, the log and the console.
    const std::string failure = run();
    EXPECT_NE(failure.find(refusal), std::string::npos) << failure;
    EXPECT_EQ(status("state"), "failed");
    EXPECT_NE(status("error").find(refusal), std::string::npos) << status("error");
    EXPECT_EQ(status("endpoint"), "");
    const std::string line = logged();
    EXPECT_NE(line.find("[error]"), std::string::npos) << line;
    EXPECT_NE(line.find(refusal), std::string::npos) << line;
    // The refused create must leave no half-made instance behind.
    EXPECT_TRUE(infra::list_instances("/services").empty());
    // The console shows what ran without a session, from its first record on: the person
    // reads why, also when the start failed before the console was there.
    auto told = infra::unchecked::open_reader("/tty/system/out", false);
    ASSERT_TRUE(told);
    const infra::StreamRead said = told->read();
    ASSERT_EQ(said.status, infra::StreamRead::record);
    EXPECT_NE(said.bytes.find("MCP did not start: " + refusal), std::string::npos) << said.bytes;
}

}  // namespace
}  // namespace mcp
