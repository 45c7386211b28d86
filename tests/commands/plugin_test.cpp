// version and plugin, driven as command lines.

#include <gtest/gtest.h>

#include "infra/exec/log.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/tree/ops.hpp"
#include "shell.hpp"

namespace {

using commands::testing::Shell;
using infra::Privilege;

// Checks how the program's name and version reach a context and get printed, and how plugin lists,
// refuses and loads modules. The listing test registers modules directly, while the loading tests
// go through real shared libraries in TEST_PLUGIN_DIR, one that registers a module and one that
// brings a verb alone. Privilege is raised where loading needs it.
class Identity : public Shell {};

TEST_F(Identity, VersionPrintsTheBuildOnceWhateverFollows) {
    context.product = "tavrin-console";
    context.product_version = "1.1.7";
    for (const char* line : {"version", "version --long", "version a b"}) {
        auto ran = run(line);
        EXPECT_EQ(ran.out, "tavrin-console 1.1.7\n") << line;
        EXPECT_EQ(ran.status, 0) << line;
    }
}

TEST_F(Identity, ContextsCarryTheIdentityTheEntryGave) {
    infra::set_build_identity("tavrin-console", "1.1.7");
    infra::ExecContext fresh;
    EXPECT_EQ(fresh.product, "tavrin-console");
    EXPECT_EQ(fresh.product_version, "1.1.7");
    // Changing the copy in one context tells the two sources apart: a derived context must show
    // its parent's "9", not the "1.1.7" set for the whole build.
    fresh.product_version = "9";
    infra::ExecContext derived(fresh, nullptr);
    EXPECT_EQ(derived.product_version, "9");
}

TEST_F(Identity, PluginListsModulesSortedWithTheirFiles) {
    // Registered in reverse order, so that the first and last lines checked below prove the
    // sorting.
    infra::register_plugin({"zz-last", "12345", "registered first", "", ""});
    infra::register_plugin({"a-name-longer-than-twelve", "2", "pushes the columns", "", "/opt/x.so"});
    std::string expected;
    // The expected text is rebuilt from the registry because other modules are listed too, such as
    // the built-in commands.
    for (const infra::PluginInfo& p : infra::registered_plugins()) {
        std::string name = p.name;
        // Taking the larger of the two sizes pads short names and never cuts long ones: "commands"
        // grows from 8 to 12 characters, while a name of 25 stays at 25.
        name.resize(std::max<std::size_t>(name.size(), 12), ' ');
        std::string version = p.version;
        version.resize(std::max<std::size_t>(version.size(), 4), ' ');
        expected += name + " " + version + " " + p.info + (p.file.empty() ? "" : "  ← " + p.file) + "\n";
    }
    auto listed = run("plugin");
    EXPECT_EQ(listed.out, expected);
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(run("plugin list").out, expected);
    EXPECT_EQ(run("plugin list more words").out, expected);
    // The lines that show the rules: byte order, no cutting, the arrow only for a file.
    EXPECT_TRUE(expected.starts_with("a-name-longer-than-twelve 2    pushes the columns  ← /opt/x.so\n")) << expected;
    EXPECT_NE(expected.find("commands     1    the built-in verbs, and /bin for them to live in\n"), std::string::npos);
    EXPECT_TRUE(expected.ends_with("zz-last      12345 registered first\n")) << expected;
}

TEST_F(Identity, PluginRefusals) {
    // The first case shows the order of the checks: a user who also forgot the file hears about
    // the privilege, not the usage. In the last one the message begins with a colon because the
    // unknown word printed before it is empty.
    struct Case {
        Privilege level;
        const char* line;
        const char* error;
    } cases[] = {
        {Privilege::user, "plugin load", "plugin load requires root privilege"},
        {Privilege::poweruser, "plugin load /x.so", "plugin load requires root privilege"},
        {Privilege::root, "plugin load", "usage: plugin load <file.so>"},
        {Privilege::root, "plugin load a.so b.so", "usage: plugin load <file.so>"},
        {Privilege::root, "plugin unload", "unload: say `plugin list` or `plugin load <file.so>`"},
        {Privilege::user, "plugin ''", ": say `plugin list` or `plugin load <file.so>`"},
    };
    for (const auto& c : cases) {
        // Set anew for each case, since the level stays on the context between command lines.
        set_privilege(c.level);
        auto ran = run(c.line);
        EXPECT_EQ(ran.error, c.error) << c.line;
        EXPECT_EQ(ran.out, "\033[91m" + std::string(c.error) + "\033[0m\n") << c.line;
        EXPECT_EQ(ran.status, 1) << c.line;
    }
}

TEST_F(Identity, PluginLoadReportsWhatRegistered) {
    set_privilege(Privilege::root);
    // The two literals are joined at compile time, so TEST_PLUGIN_DIR has to be a string literal.
    const std::string file = TEST_PLUGIN_DIR "/module.so";
    auto loaded = run("plugin load " + file);
    ASSERT_EQ(loaded.status, 0) << loaded.error;
    EXPECT_EQ(loaded.out, "\033[92mLoaded plugin loaded-mod from " + file + "\033[0m\n");
    EXPECT_EQ(logged("commands").back(), "[info] loaded-mod: a module loaded for the test");
    // The library's register function ran during the load: its verb appears in the directory the
    // verb itself names.
    EXPECT_TRUE(infra::exists("/plugtest/bin/module-hello"));
    // Listed with the library it came from.
    const std::string listed = run("plugin list").out;
    // "loaded-mod" has 10 characters and is padded to 12, then comes the separating blank, hence
    // three blanks; "3" is padded to 4, hence four. The directory after the arrow is left open.
    EXPECT_NE(listed.find("loaded-mod   3    a module loaded for the test  ← "), std::string::npos) << listed;
    EXPECT_NE(listed.find("/module.so\n"), std::string::npos) << listed;
    // The loader's refusal comes back unchanged.
    auto again = run("plugin load " + file);
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(again.error.starts_with(file + ": already loaded")) << again.error;
    // Just the prefix is compared, as the rest of the text is the loader's own reason.
    auto missing = run("plugin load /nonexistent/none.so");
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.error.starts_with("/nonexistent/none.so: ")) << missing.error;
}

TEST_F(Identity, PluginLoadOfALibraryThatRegistersNoModule) {
    set_privilege(Privilege::root);
    const std::string file = TEST_PLUGIN_DIR "/verb-only.so";
    auto loaded = run("plugin load " + file);
    ASSERT_EQ(loaded.status, 0) << loaded.error;
    // Loading without a module counts as success with a yellow warning, so the status above is 0.
    EXPECT_EQ(loaded.out,
              "\033[93m" + file +
                  ": loaded, and no plugin registered itself — `ls /bin` for what it may have added\033[0m\n");
}

}  // namespace
