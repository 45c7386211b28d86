/*
 * Checks what declared settings, verbs, shipped files, startup hooks and log calls turn into once
 * a tree exists, mostly by reading paths in that tree. The fixture supplies the tree; later
 * declarations reach it through publish_declarations. Startup hooks belong to the program rather
 * than to a tree, so they stay registered after the test that added them, while the record of
 * which phase has run belongs to the tree.
 */
#include "infra/plugins/declarations.hpp"
#include "../tree_fixture.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/exec/log.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace infra {
namespace {

using testing::error_of;
using testing::TreeTest;

class CoreDeclarations : public TreeTest {};

TEST_F(CoreDeclarations, SettingsArePublishedWithTheirDescriptions) {
    EXPECT_EQ(unchecked::read(path("/settings/console/path")).value(), "/bin:/scripts/bin");
    Meta path_meta = unchecked::stat(path("/settings/console/path"));
    EXPECT_EQ(path_meta.caption, "Where a bare word is looked for");
    EXPECT_EQ(path_meta.section, "settings");
    // The default is kept beside the live value, and the choices key is present only where a
    // setting has a fixed list, as log/level does below.
    EXPECT_EQ(path_meta.extra.at("settings.default"), "/bin:/scripts/bin");
    EXPECT_FALSE(path_meta.extra.contains("settings.choices"));
    EXPECT_EQ(unchecked::read(path("/settings/region/scratch")).value(), "");
    EXPECT_EQ(unchecked::stat(path("/settings/log/level")).extra.at("settings.choices"),
              "trace debug info warning error");
    for (const char* setting :
         {"console/dialog", "console/ui", "stages/control-queue-capacity", "log/keep", "privilege/start"})
        EXPECT_TRUE(is_value(path("/settings") / setting)) << setting;
}

TEST_F(CoreDeclarations, NextIdIsOnTheSearchPathAndNeverRepeats) {
    EXPECT_TRUE(is_executable(path("/bin/next-id")));
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(unchecked::read(path("/doc/next-id")).value().rfind("Allocates a process-wide decimal name", 0), 0u);
    // A set drops duplicates, so three entries after three runs mean that no name came twice.
    std::set<std::string> names;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(run_node(path("/bin/next-id"), {}));
        auto last = unchecked::read_latest(path("/tty/system/out"));
        ASSERT_TRUE(last);
        names.insert(last->bytes);
    }
    EXPECT_EQ(names.size(), 3u);
    // The call itself succeeds; the refusal is the exit status 1 it carries, with the reason
    // written to the same stream as normal output.
    EXPECT_EQ(run_node(path("/bin/next-id"), {"extra"}).value(), 1);
    auto refused = unchecked::read_latest(path("/tty/system/out"));
    EXPECT_NE(refused->bytes.find("use next-id without arguments"), std::string::npos);
}

// Its directory is not one the other tests use, so publishing has to create it. The poweruser
// privilege reappears as the published node's exec access.
const Verb late_verb{"late",     "— declared after the tree",
                     nullptr,    [](ExecContext&, const std::vector<std::string>&) -> infra::Result<int> { return 0; },
                     {},         {},
                     "late/bin", Privilege::poweruser,
                     ""};
const ShippedFile late_script{"scripts/bin/late-script", "print('hi')", "— says hi", "Says hi."};
// Has neither usage nor description and lies under lib, so it is published as a readable file that
// cannot be run.
const ShippedFile late_library{"scripts/lib/late", "return {}", "", ""};
const ShippedFile bad_file{"a/./b", "x", "", ""};

TEST_F(CoreDeclarations, LaterDeclarationsArePublishedAgainAndTheFirstNameWins) {
    declare_verb(late_verb);
    // Declared twice on purpose: a repeated name must do no harm.
    declare_verb(late_verb);
    declare_shipped_file(late_script);
    declare_shipped_file(late_library);
    publish_declarations();
    EXPECT_TRUE(is_executable(path("/late/bin/late")));
    // The directory came into being through publishing, yet it is protected from removal like the
    // rest of the structure.
    EXPECT_EQ(error_of(unchecked::rm(path("/late/bin"))), "this is part of the namespace's own structure");
    EXPECT_EQ(status(path("/late/bin/late")).access.exec, Privilege::poweruser);
    EXPECT_TRUE(is_executable(path("/scripts/bin/late-script")));
    EXPECT_EQ(unchecked::stat(path("/scripts/bin/late-script")).section, "commands");
    // A script's page opens with its usage line, as a verb's does.
    EXPECT_EQ(unchecked::read(path("/doc/late-script")).value(), "late-script\n\nSays hi.\n");
    EXPECT_FALSE(is_executable(path("/scripts/lib/late")));
    EXPECT_EQ(unchecked::read(path("/scripts/lib/late")).value(), "return {}");
}

TEST_F(CoreDeclarations, StartupHooksRunByPriorityOncePerTree) {
    // Static because the hooks outlive this test and still write to it when a later one runs the
    // phase.
    static std::vector<int> order;
    order.clear();
    // Registered out of order and with 0 twice: lower numbers run first, and an equal priority
    // does not replace the earlier hook.
    for (int priority : {110, 0, -10, 0, -50})
        register_startup(
            Startup::frontend, [priority] { order.push_back(priority); }, priority);
    run_startups(Startup::frontend);
    EXPECT_EQ(order, (std::vector<int>{-50, -10, 0, 0, 110}));
    EXPECT_TRUE(startup_phase_ran(Startup::frontend));
    // The phase is already marked as run for this tree, so no hook fires and the count stays at 5.
    run_startups(Startup::frontend);
    EXPECT_EQ(order.size(), 5u);
    // The mark goes with the tree. A fresh root lets the same five hooks run again, giving 10.
    root.reset();
    EXPECT_FALSE(startup_phase_ran(Startup::frontend));
    Root fresh;
    run_startups(Startup::frontend);
    EXPECT_EQ(order.size(), 10u);
}

TEST_F(CoreDeclarations, TasksCannotBeShutDownFromInsideAStartup) {
    // The hook stays registered for the rest of the program, which later tests' starts run.
    static std::string refused;
    refused.clear();
    register_startup(Startup::boot, [] {
        try {
            // Throws here because a startup is in progress. Catching it inside the hook keeps the
            // phase going and saves the message for the check below.
            tasks::shutdown_all();
        } catch (const std::logic_error& e) {
            refused = e.what();
        }
    });
    run_startups(Startup::boot);
    EXPECT_EQ(refused, "do not shut down tasks from a task or startup callback; ask the runtime owner");
    // Outside a callback the shutdown is allowed, and a second call must not throw either.
    tasks::shutdown_all();
    tasks::shutdown_all();
}

TEST_F(CoreDeclarations, LogRecordsByLevelAndModule) {
    log_info("app", "started");
    // Below the default level, so it is dropped: the latest record read from /log/app is still the
    // first one.
    log("app", "quiet", LogLevel::debug);
    // The space and the slash in the module name each become a dash in the path, and the trailing
    // \r\n is reduced to a single newline.
    log("my module/x", "cleaned\r\n", LogLevel::warning);
    auto app = unchecked::read_latest(path("/log/app"));
    ASSERT_TRUE(app) << app.error();
    // The first eight characters are skipped and not compared. Records in /log/all also carry the
    // module name, which a module's own stream leaves out.
    EXPECT_EQ(app->bytes.substr(8), " [info] started\n");
    EXPECT_TRUE(is_stream(path("/log/my-module-x")));
    auto all = unchecked::read_latest(path("/log/all"));
    EXPECT_EQ(all->bytes.substr(8), " [my-module-x] [warning] cleaned\n");
    // Writing the setting takes effect at the next log call, so a debug record now gets through.
    ASSERT_TRUE(unchecked::write(path("/settings/log/level"), "debug"));
    log("app", "loud", LogLevel::debug);
    EXPECT_EQ(unchecked::read_latest(path("/log/app"))->bytes.substr(8), " [debug] loud\n");
    EXPECT_EQ(unchecked::stat(path("/log/app")).caption, "What app recorded");
    // A level cast from 7 is named info. Parsing is strict about case, so Info is no level.
    EXPECT_EQ(log_level_name(static_cast<LogLevel>(7)), std::string("info"));
    EXPECT_FALSE(parse_log_level("Info").has_value());
}

}  // namespace
}  // namespace infra
