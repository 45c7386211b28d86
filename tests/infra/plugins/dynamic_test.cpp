/*
 * Loads real shared libraries with `load_plugin` and checks the result in four places: the
 * returned names or error, the list of loaded files, the registered records, and the nodes a
 * library publishes in the tree. A loaded library stays for the life of the process, so the tests
 * cannot share one: each uses library names that no other test here loads. Boot and frontend hooks
 * leave a value under `/mnt/mem`, which is how a test sees that a hook ran.
 */
#include "infra/plugins/dynamic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "../temp_dir.hpp"
#include "../tree_fixture.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/ops.hpp"

namespace infra {
namespace {

using testing::error_of;

// Resolves symlinks and dots, because the loader's messages and file list use the resolved path
// and the tests compare whole strings.
std::string library(std::string_view name) {
    return std::filesystem::weakly_canonical(std::filesystem::path(TEST_PLUGIN_DIR) / (std::string(name) + ".so"))
        .string();
}

// Compares exact text, so pass the resolved path; another spelling of the same file would not be
// found.
bool listed(const std::string& file) {
    auto files = loaded_plugin_files();
    return std::find(files.begin(), files.end(), file) != files.end();
}

// `file` is the resolved path, even when the refused call was given a link or a relative path.
std::string already(const std::string& file) {
    return file + ": already loaded — a plugin is loaded once per process, and cannot be unloaded (infra/dynamic)";
}

class PluginLibraries : public testing::TreeTest {
protected:
    testing::TempDir dir;
};

TEST_F(PluginLibraries, ALibraryRegistersPublishesAndRunsItsBootHooks) {
    // Only the boot phase has run here, so the frontend hook must still be pending after the load.
    run_startups(Startup::boot);
    const std::string good = library("good");
    auto names = load_plugin(good);
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, (std::vector<std::string>{"good-a", "good-b"}));
    EXPECT_TRUE(listed(good));
    // One library may register several records; both must name the same file.
    for (const char* record : {"/plugins/good-a/file", "/plugins/good-b/file"})
        EXPECT_EQ(unchecked::read(path(record)).value(), good + "\n") << record;
    EXPECT_EQ(unchecked::read(path("/plugins/good-b/version")).value(), "2\n");
    EXPECT_TRUE(is_executable(path("/plugtest/bin/good-hello")));
    EXPECT_EQ(unchecked::read(path("/mnt/mem/good-boot")).value(), "ran");
    // The frontend has not run yet: its hook waits for it.
    EXPECT_FALSE(exists(path("/mnt/mem/good-frontend")));
    // Running the phase now releases the hook that the load left waiting.
    run_startups(Startup::frontend);
    EXPECT_EQ(unchecked::read(path("/mnt/mem/good-frontend")).value(), "ran");
}

TEST_F(PluginLibraries, ALibraryIsLoadedOncePerProcessWhateverItIsCalled) {
    const std::string second = library("second");
    ASSERT_TRUE(load_plugin(second));
    EXPECT_EQ(error_of(load_plugin(second)), already(second));

    // The link has a different name and directory, yet the refusal names its target: identity is
    // the resolved file, not the text passed in.
    auto link = dir / "link.so";
    std::filesystem::create_symlink(second, link);
    EXPECT_EQ(error_of(load_plugin(link.string())), already(second));
    // A relative path is resolved against the current directory before the comparison.
    auto relative = std::filesystem::relative(second, std::filesystem::current_path()).string();
    EXPECT_EQ(error_of(load_plugin(relative)), already(second));
    auto files = loaded_plugin_files();
    // One load and three refusals must leave a single entry.
    EXPECT_EQ(std::count(files.begin(), files.end(), second), 1);
}

TEST_F(PluginLibraries, AFrontendHookRunsAtOnceWhenTheFrontendHasRun) {
    // With the phase already over, nothing would run a waiting hook later, so `load_plugin` must
    // run it before it returns.
    run_startups(Startup::frontend);
    ASSERT_TRUE(load_plugin(library("third")));
    EXPECT_EQ(unchecked::read(path("/mnt/mem/third-boot")).value(), "ran");
    EXPECT_EQ(unchecked::read(path("/mnt/mem/third-frontend")).value(), "ran");
}

TEST_F(PluginLibraries, AMissingFileMayBeLoadedOnceItExists) {
    // The path is tried before the file exists; that failure must not be remembered, or the load
    // after the copy would be refused.
    auto file = dir / "late.so";
    EXPECT_EQ(error_of(load_plugin(file.string())), file.string() + ": not a file");
    // The `.` segment is gone from the message, so the path is normalised even when nothing exists
    // there.
    EXPECT_EQ(error_of(load_plugin((dir / "." / "late.so").string())), file.string() + ": not a file");
    EXPECT_EQ(error_of(load_plugin(dir.path().string())), dir.path().string() + ": not a file");
    EXPECT_FALSE(listed(file.string()));
    // The copy has its own path in the temporary directory, so the load below is a first load.
    std::filesystem::copy_file(library("late"), file);
    auto names = load_plugin(file.string());
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, (std::vector<std::string>{"late-a", "late-b"}));
}

TEST_F(PluginLibraries, WhatIsNoSharedLibraryIsNotKept) {
    auto file = dir / "text.so";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // load.
    std::ofstream(file) << "not a library\n";
    auto loaded = load_plugin(file.string());
    ASSERT_FALSE(loaded);
    // `rfind` with position 0 is a prefix test; the text after the prefix is left open.
    EXPECT_EQ(loaded.error().rfind(file.string() + ": ", 0), 0u) << loaded.error();
    EXPECT_FALSE(listed(file.string()));
}

TEST_F(PluginLibraries, RefusedLibrariesStayLoadedAndSaySo) {
    // Takes the name first, so that the `duplicate` library collides with it when it registers.
    register_plugin({"dup-name", "1", "", "", ""});
    struct Case {
        const char* name;
        std::string message;
    };
    const std::string restart = " It has been loaded and cannot be unloaded; restart if that matters.";
    const Case cases[] = {
        {"no-abi",
         ": no `infra_plugin_abi` — this is a shared library, but not a plugin (see INFRA_PLUGIN in infra/dynamic)." +
             restart},
        {"abi29",
         ": built for plugin ABI 29, this program speaks 30 — rebuild the plugin against these headers." + restart},
        {"no-register", ": no infra_plugin_register — rebuild with INFRA_PLUGIN(register_fn)"},
        {"throws", ": registration failed: no device driver — module retained; restart before retrying"},
        {"throws-other", ": registration threw an unknown exception; module retained"},
        {"duplicate",
         ": registration failed: plugin already registered: dup-name — module retained; restart before retrying"},
    };
    // Each library is tried twice: first for its own refusal, then to show that it counts as
    // loaded, since the second try gives the `already` message instead.
    for (const auto& c : cases) {
        const std::string file = library(c.name);
        EXPECT_EQ(error_of(load_plugin(file)), file + c.message) << c.name;
        EXPECT_TRUE(listed(file)) << c.name;
        EXPECT_EQ(error_of(load_plugin(file)), already(file)) << c.name;
    }
    // A registration that fails on a duplicate name must not leave its command in the tree.
    EXPECT_FALSE(exists(path("/plugtest/bin/duplicate-hello")));
    for (const auto& record : registered_plugins())
        for (const auto& c : cases) EXPECT_NE(record.file, library(c.name)) << record.name;
}

TEST_F(PluginLibraries, ALibraryWithoutRecordsStillLoads) {
    // An empty list of names is a success, not an error: the library only adds a command.
    auto names = load_plugin(library("verb-only"));
    ASSERT_TRUE(names) << names.error();
    EXPECT_TRUE(names->empty());
    EXPECT_TRUE(is_executable(path("/plugtest/bin/verb-only-hello")));
}

TEST_F(PluginLibraries, AFailingBootHookFailsTheLoadButKeepsWhatWasPublished) {
    // The hook runs after publication, so its exception turns the result into an error but
    // withdraws neither the record nor the command, and the file still counts as loaded.
    const std::string file = library("boot-throws");
    EXPECT_EQ(error_of(load_plugin(file)), file + ": plugin initialization failed: the boot hook failed");
    EXPECT_EQ(unchecked::read(path("/plugins/boot-throws-a/version")).value(), "1\n");
    EXPECT_TRUE(is_executable(path("/plugtest/bin/boot-throws-hello")));
    EXPECT_EQ(unchecked::read(path("/mnt/mem/boot-throws-boot")).value(), "ran");
    EXPECT_TRUE(listed(file));
}

}  // namespace
}  // namespace infra
