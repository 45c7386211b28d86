/*
 * Tests the registry of plug-in records, the module scopes that hold registrations back, and the
 * publication of the records under /plugins. A registration made inside a scope waits in the
 * innermost scope of its thread and reaches the registry on commit; outside a scope it goes there
 * at once. publish_plugins then turns the fields of the records into values in the current tree,
 * which the TreeTest fixture provides. Records outlive that tree, so the tests use different
 * names, and those that look at lists must allow for records left by others.
 */
#include "infra/plugins/plugins.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tree_fixture.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/value.hpp"

namespace infra {
namespace {

using testing::error_of;
using testing::thrown_by;
using testing::TreeTest;

// The result points into the vector passed in, so the caller must keep that vector while using it.
const PluginInfo* find(const std::vector<PluginInfo>& records, std::string_view name) {
    for (const auto& record : records)
        if (record.name == name) return &record;
    return nullptr;
}

// The temporary vector is gone after this statement, so only the comparison with nullptr leaves
// the function.
bool registered(std::string_view name) { return find(registered_plugins(), name) != nullptr; }

TEST(PluginRegistry, NamesMustBeOneSegment) {
    // Leading dots are fine in a longer name: "...x" passes, while exactly "." and ".." are
    // refused below.
    for (std::string name : {"console-qt", "with space", "...x"}) {
        register_plugin({name, "1", "", "", ""});
        EXPECT_TRUE(registered(name)) << name;
    }
    // The length 3 is given because the literal would otherwise end at its zero byte and become
    // the valid name "a".
    for (std::string name : {std::string("a/b"), std::string("/"), std::string("."), std::string(".."), std::string(),
                             std::string("a\0b", 3)}) {
        EXPECT_THROW(register_plugin({name, "1", "", "", ""}), std::invalid_argument) << name;
        EXPECT_EQ(thrown_by([&] {
                      register_plugin({name, "", "", "", ""});
                  }),
                  "a plugin name must be one namespace segment");
    }
}

TEST(PluginRegistry, ASecondRecordOfOneNameIsRefusedAndTheFirstStays) {
    register_plugin({"commands", "1", "the verbs", "/bin", ""});
    EXPECT_EQ(thrown_by([] {
                  register_plugin({"commands", "2", "other", "", ""});
              }),
              "plugin already registered: commands");
    // Held in a local because kept points into it.
    const auto records = registered_plugins();
    const PluginInfo* kept = find(records, "commands");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->version, "1");
    EXPECT_EQ(kept->info, "the verbs");
}

TEST(PluginRegistry, RecordsAreListedInByteOrder) {
    for (const char* name : {"b", "a-b", "ab", "a", "B"}) register_plugin({name, "", "", "", ""});
    // Other tests' records are in the same registry, so the list is cut down to these five before
    // the order is compared.
    const std::set<std::string> mine{"b", "a-b", "ab", "a", "B"};
    std::vector<std::string> names;
    for (const auto& record : registered_plugins())
        if (mine.contains(record.name)) names.push_back(record.name);
    // Capitals sort before small letters, a prefix before its longer forms, and '-' before 'b',
    // which puts "a-b" ahead of "ab".
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a-b", "ab", "b"}));
}

TEST(ModuleScopes, RegistrationsWaitForTheCommit) {
    {
        ModuleScope scope("/lib/libx.so");
        EXPECT_TRUE(in_module_scope());
        register_plugin({"scoped", "1", "", "", "whatever the library said"});
        EXPECT_FALSE(registered("scoped"));
        scope.commit();
        EXPECT_TRUE(in_module_scope());  // still open while and after it commits
    }
    EXPECT_FALSE(in_module_scope());
    const auto records = registered_plugins();
    const PluginInfo* record = find(records, "scoped");
    ASSERT_NE(record, nullptr);
    // The scope's name replaces the file that the record claimed for itself.
    EXPECT_EQ(record->file, "/lib/libx.so");
}

TEST(ModuleScopes, AScopeClosedWithoutACommitDropsEverything) {
    bool ran = false;
    {
        ModuleScope scope("m");
        register_plugin({"dropped", "1", "", "", ""});
        // True means that the scope has taken the callback and will run it on commit; nothing has
        // run yet.
        EXPECT_TRUE(defer_registration({}, [&ran] { ran = true; }));
    }
    EXPECT_FALSE(ran);
    EXPECT_FALSE(registered("dropped"));
    // The name was never taken.
    register_plugin({"dropped", "1", "", "", ""});
    EXPECT_TRUE(registered("dropped"));
}

TEST(ModuleScopes, AnEmptyModuleNameKeepsTheLibrarysOwnFile) {
    {
        ModuleScope scope("");
        register_plugin({"own-file", "1", "", "", "its.so"});
        scope.commit();
    }
    // The record is read within the statement that made the temporary vector, before that vector
    // is destroyed.
    EXPECT_EQ(find(registered_plugins(), "own-file")->file, "its.so");
}

TEST(ModuleScopes, OnlyNonEmptyKeysAreDuplicates) {
    ModuleScope scope("m");
    register_plugin({"twice", "1", "", "", ""});
    // The clash is found when the second record is offered, not at commit, and the first offer
    // stays in the scope. The key combines the sort of registration and its name, as in
    // plugin:twice.
    EXPECT_EQ(thrown_by([] {
                  register_plugin({"twice", "1", "", "", ""});
              }),
              "duplicate registration in module: plugin:twice");
    int hooks = 0;
    // Startup hooks have no name to clash over, so two alike are both kept and the counter reaches
    // 2.
    register_startup(Startup::frontend, [&hooks] { ++hooks; });
    register_startup(Startup::frontend, [&hooks] { ++hooks; });
    EXPECT_TRUE(defer_registration({}, [] {}));
    EXPECT_TRUE(defer_registration({}, [] {}));
    scope.commit();
    EXPECT_TRUE(registered("twice"));
    run_startups(Startup::frontend);
    EXPECT_EQ(hooks, 2);
}

TEST(ModuleScopes, NestedScopesNameTheInnermostAndRestoreTheOuter) {
    EXPECT_EQ(current_module(), "");
    {
        ModuleScope outer("outer");
        {
            ModuleScope inner("inner");
            EXPECT_EQ(current_module(), "inner");
            // Only the innermost collects.
            register_plugin({"inner-record", "", "", "", ""});
            inner.commit();
        }
        EXPECT_EQ(current_module(), "outer");
        // The inner commit went straight to the registry: the record is there although the outer
        // scope is still open and never commits.
        EXPECT_TRUE(registered("inner-record"));
        EXPECT_EQ(find(registered_plugins(), "inner-record")->file, "inner");
    }
    EXPECT_EQ(current_module(), "");
    // Unwinding must close the scope as a normal exit does, or later registrations on this thread
    // would still be held back.
    try {
        ModuleScope unwinding("u");
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {}
    EXPECT_FALSE(in_module_scope());
}

TEST(ModuleScopes, ACommitStopsAtTheFirstFailureAndKeepsWhatRan) {
    std::vector<int> ran;
    ModuleScope scope("m");
    ASSERT_TRUE(defer_registration("one", [&ran] { ran.push_back(1); }));
    ASSERT_TRUE(defer_registration("two", [] { throw std::runtime_error("second failed"); }));
    ASSERT_TRUE(defer_registration("three", [&ran] { ran.push_back(3); }));
    EXPECT_EQ(thrown_by([&] { scope.commit(); }), "second failed");
    // There is no rollback: "one" has run and stays done, "two" throws, and "three" is never
    // reached.
    EXPECT_EQ(ran, std::vector<int>{1});
    // Committing refuses further offers: registrations go through at once.
    EXPECT_FALSE(defer_registration("four", [] {}));
}

TEST(ModuleScopes, AnEmptyRetryFailsTheCommit) {
    ModuleScope scope("m");
    // An empty function is accepted when offered; it fails only when the commit calls it.
    ASSERT_TRUE(defer_registration({}, std::function<void()>()));
    EXPECT_THROW(scope.commit(), std::bad_function_call);
}

TEST(ModuleScopes, OtherThreadsAreNotCollected) {
    ModuleScope scope("m");
    // A scope belongs to the thread that opened it, so this record is registered at once and gets
    // no module name as its file.
    std::thread other([] { register_plugin({"other-thread", "", "", "", ""}); });
    other.join();
    EXPECT_TRUE(registered("other-thread"));
    EXPECT_EQ(find(registered_plugins(), "other-thread")->file, "");
}

TEST(PublishPluginsWithoutATree, FailsWithTheTreesMessage) {
    // This uses plain TEST without the fixture, so no tree exists at this point.
    EXPECT_EQ(thrown_by([] { publish_plugins(); }), "no tree: nothing has built an infra::Root");
}

class PublishPlugins : public TreeTest {};

TEST_F(PublishPlugins, FieldsBecomeOneLineValuesAndEmptyOnesAreAbsent) {
    register_plugin({"pub", "1\n\n", "what it is", "/bin", ""});
    // Line ends at the tail are cut and one is added, so "1\n\n" reads "1\n". A field of line ends
    // alone is not empty and still gets a value, "\n".
    register_plugin({"feeds", "\n\n", "", "", ""});
    publish_plugins();
    EXPECT_EQ(status(path("/plugins")).kind, infra::NodeKind::directory);
    EXPECT_EQ(unchecked::read(path("/plugins/pub/version")).value(), "1\n");
    EXPECT_EQ(unchecked::read(path("/plugins/pub/info")).value(), "what it is\n");
    EXPECT_EQ(unchecked::read(path("/plugins/pub/provides")).value(), "/bin\n");
    EXPECT_FALSE(exists(path("/plugins/pub/file")));
    EXPECT_EQ(unchecked::read(path("/plugins/feeds/version")).value(), "\n");
    EXPECT_FALSE(exists(path("/plugins/feeds/info")));
    // The structure of /plugins is the tree's own.
    EXPECT_EQ(error_of(unchecked::rm(path("/plugins/pub"))), "this is part of the namespace's own structure");
}

TEST_F(PublishPlugins, AFieldEmptiedSinceTheLastPublicationDisappears) {
    register_plugin({"refiled", "1", "", "", "/x/lib.so"});
    publish_plugins();
    EXPECT_EQ(unchecked::read(path("/plugins/refiled/file")).value(), "/x/lib.so\n");
    set_plugin_file("refiled", "/y/lib.so");
    publish_plugins();
    EXPECT_EQ(unchecked::read(path("/plugins/refiled/file")).value(), "/y/lib.so\n");
    set_plugin_file("refiled", "");
    // Naming a file for an unknown record is no error and creates no record.
    set_plugin_file("no-such-record", "ignored");
    publish_plugins();
    EXPECT_FALSE(exists(path("/plugins/refiled/file")));
    EXPECT_TRUE(exists(path("/plugins/refiled/version")));
}

TEST_F(PublishPlugins, SettingsLinkComesBackButNeverReplacesWhatStandsThere) {
    register_plugin({"withsettings", "1", "", "", ""});
    register_plugin({"occupied", "1", "", "", ""});
    register_plugin({"dangling", "1", "", "", ""});
    register_plugin({"nosettings", "1", "", "", ""});
    // nosettings gets no directory here, and therefore no link later.
    for (const char* dir : {"/settings/withsettings", "/settings/occupied", "/settings/dangling"})
        ASSERT_TRUE(unchecked::mkdirp(path(dir), nullptr, true));
    ASSERT_TRUE(unchecked::mkdirp(path("/plugins/occupied"), nullptr, true));
    ASSERT_TRUE(unchecked::mkvalue(path("/plugins/occupied/settings"), "mine", nullptr));
    ASSERT_TRUE(unchecked::mkdirp(path("/plugins/dangling"), nullptr, true));
    // A link to nowhere still counts as something standing there, so publication must leave it
    // alone.
    ASSERT_TRUE(unchecked::insert(path("/plugins/dangling/settings"), std::make_shared<LinkNode>("/nowhere"), nullptr));

    publish_plugins();
    EXPECT_TRUE(is_link(path("/plugins/withsettings/settings")));
    EXPECT_EQ(read_symlink(path("/plugins/withsettings/settings")).value().str(), "/settings/withsettings");
    // is_dir follows the link, which shows that the target is really reached.
    EXPECT_TRUE(is_dir(path("/plugins/withsettings/settings")));
    EXPECT_EQ(unchecked::read(path("/plugins/occupied/settings")).value(), "mine");
    EXPECT_EQ(read_symlink(path("/plugins/dangling/settings")).value().str(), "/nowhere");
    EXPECT_FALSE(exists(path("/plugins/nosettings/settings")));

    ASSERT_TRUE(unchecked::rm(path("/plugins/withsettings/settings")));
    publish_plugins();
    EXPECT_TRUE(is_link(path("/plugins/withsettings/settings")));
}

TEST_F(PublishPlugins, TheRootPublishesRecordsRegisteredBeforeIt) {
    register_plugin({"early", "7", "", "", ""});
    // The old tree goes first, so the paths below can only resolve in the new one. Building that
    // one publishes the record without a call to publish_plugins.
    root.reset();
    Root fresh;
    EXPECT_EQ(unchecked::read(path("/plugins/early/version")).value(), "7\n");
}

}  // namespace
}  // namespace infra
