/*
 * Lays out small installation trees in temporary directories, runs `app::load_imports` over them
 * and checks the nodes, package states, plug-in order and error texts that result. The fixture
 * supplies a node root, a directory standing in for the executable's, and a loader that records
 * plug-in paths instead of opening libraries. The tree functions take plain paths and no root, so
 * a root has to be alive before anything is loaded or read. Each test therefore writes its files
 * first, then loads, then reads the nodes back.
 */
#include "app/imports.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <functional>
#include <map>
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"
#include "tests/infra/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using infra::testing::TempDir;

// Creates missing parents and overwrites an existing file. The stream is a temporary, so the
// content is flushed and closed when the statement ends, before any load can read it.
void put(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

// A link at `at` to a directory elsewhere in `dir`.
void link_dir(const TempDir& dir, const std::string& at) {
    // The link's target really exists, so a refusal is about the link itself and not about a
    // dangling one.
    fs::create_directories(dir / "elsewhere");
    fs::create_directories((dir / at).parent_path());
    fs::create_directory_symlink(dir / "elsewhere", dir / at);
}

class ImportsTest : public ::testing::Test {
protected:
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    TempDir exe;
    std::vector<std::string> loaded;

    // The returned function captures `this`, so it must not outlive the fixture. It records the
    // path before deciding the result, which means a refused plug-in also appears in `loaded`. No
    // library has to exist on disk: the file name alone selects the failure.
    app::PluginLoader loader() {
        return [this](const std::string& file) -> infra::Result<std::vector<std::string>> {
            loaded.push_back(fs::path(file).lexically_relative(exe.path()).string());
            if (file.ends_with("bad.so")) return infra::fail("bad.so: not a plug-in library");
            return std::vector<std::string>{};
        };
    }

    infra::Result<void> load() { return app::load_imports(exe.path(), loader()); }
    // Runs a whole load on each call. The success text matches no expected message, so an
    // unexpected success shows up as a readable mismatch.
    std::string error() {
        auto result = load();
        return result ? std::string("<success>") : result.error();
    }
};

TEST_F(ImportsTest, NothingBesideTheExecutableStillMakesTheListings) {
    ASSERT_TRUE(load());
    EXPECT_TRUE(infra::is_dir("/imports/packages"));
    EXPECT_TRUE(infra::is_dir("/imports/files"));
    EXPECT_TRUE(infra::unchecked::list_names("/imports/packages").empty());
    EXPECT_TRUE(loaded.empty());
}

TEST_F(ImportsTest, PackagesLoadAfterWhatTheyRequire) {
    // `lib/b.so` is named only in the manifest and never created; its path still reaches the
    // loader.
    put(exe / "imports/b/package", "info: second\nrequires: a\nplugins-linux: lib/b.so\n");
    // A bare directory without a manifest counts as a package, and it satisfies the `requires: a`
    // of b.
    fs::create_directories(exe / "imports/a");
    // Written z before m, so the expected m, z order cannot come from creation order. The text
    // file and the directory named `sub.so` must both be passed over.
    put(exe / "plugins/z.so", "");
    put(exe / "plugins/m.so", "");
    put(exe / "plugins/readme.txt", "");
    fs::create_directories(exe / "plugins/sub.so");
    ASSERT_TRUE(load());
    // Loose plug-ins come first, then those of packages. Package a contributes no entry because it
    // names no plug-in.
    EXPECT_EQ(loaded, (std::vector<std::string>{"plugins/m.so", "plugins/z.so", "imports/b/lib/b.so"}));
    EXPECT_EQ(infra::unchecked::read_or_empty("/imports/packages/a/state"), "loaded");
    EXPECT_EQ(infra::unchecked::read_or_empty("/imports/packages/b/state"), "loaded");
    EXPECT_EQ(infra::unchecked::read_or_empty("/imports/packages/b/source"), (exe / "imports/b").string());
}

TEST_F(ImportsTest, BrokenInstallationsRefuseTheStart) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> make;
        std::string message;  // "{}" stands for the temporary directory
    };
    // One broken tree per row, with the exact error text. The missing-requirement row expects the
    // absent package's name, a, not that of b, which asks for it.
    const std::vector<Case> cases = {
        {"missing requirement", [](const TempDir& d) { put(d / "imports/b/package", "requires: a\n"); },
         "a: missing required import package"},
        {"cycle",
         [](const TempDir& d) {
             put(d / "imports/a/package", "requires: b\n");
             put(d / "imports/b/package", "requires: a\n");
         },
         "a: cyclic import dependencies"},
        {"zip package", [](const TempDir& d) { put(d / "imports/p.zip", "PK"); },
         "{}/imports/p.zip: use an unpacked package directory; ZIP packages are not implemented"},
        {"linked package", [](const TempDir& d) { link_dir(d, "imports/p"); },
         "{}/imports/p: use an unpacked package directory; ZIP packages are not implemented"},
        {"imports is a file", [](const TempDir& d) { put(d / "imports", ""); }, "{}/imports: expected a directory"},
        {"plugins is a file", [](const TempDir& d) { put(d / "plugins", ""); },
         "{}/plugins: expected a plugin directory"},
        {"escaping plug-in", [](const TempDir& d) { put(d / "imports/p/package", "plugins-linux: ../x.so\n"); },
         "p: plugin path escapes its package"},
        {"absolute plug-in", [](const TempDir& d) { put(d / "imports/p/package", "plugins-linux: /x.so\n"); },
         "p: plugin path must be relative to the package"},
        {"settings target", [](const TempDir& d) { put(d / "imports/p/namespace/settings/theme", "dark"); },
         "/settings/theme: import static resources, not live objects or settings"},
        {"live target", [](const TempDir& d) { put(d / "imports/namespace/dev/live/x", ""); },
         "/dev/live/x: import static resources, not live objects or settings"},
        {"kind target", [](const TempDir& d) { put(d / "imports/namespace/panels/kind", ""); },
         "/panels/kind: import static resources, not live objects or settings"},
        {"scripts is a file", [](const TempDir& d) { put(d / "scripts", ""); }, "{}/scripts: expected a directory"},
        {"package namespace is a file", [](const TempDir& d) { put(d / "imports/p/namespace", ""); },
         "{}/imports/p/namespace: expected a directory"},
        {"local namespace is a link", [](const TempDir& d) { link_dir(d, "imports/namespace"); },
         "{}/imports/namespace: import symbolic links are not supported; copy the resource"},
        {"manifest is a directory", [](const TempDir& d) { fs::create_directories(d / "imports/p/package"); },
         "cannot read import: {}/imports/p/package"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own directory and its own root, so files and nodes of one row cannot
        // decide the outcome of the next.
        TempDir dir;
        c.make(dir);
        infra::Root fresh;
        auto result = app::load_imports(dir.path(), loader());
        std::string expected = c.message;
        // Only the first placeholder is filled in: with a directory `/tmp/t`, `{}/imports:
        // expected a directory` becomes `/tmp/t/imports: expected a directory`. Messages without
        // one stay as they are.
        if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, dir.path().string());
        // A case that loads successfully ends the whole test here, because there is no error to
        // read; a wrong text below only fails its own row.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), expected);
    }
}

TEST_F(ImportsTest, AFailingPluginMarksItsPackageFailed) {
    put(exe / "imports/p/package", "plugins-linux: bad.so\n");
    EXPECT_EQ(error(), "bad.so: not a plug-in library");
    // The package record outlives the failed load, so its state can still be read.
    EXPECT_EQ(infra::unchecked::read_or_empty("/imports/packages/p/state"), "failed");
}

TEST_F(ImportsTest, SymbolicLinksAreRefusedEvenInSkippedFolders) {
    put(exe / "imports/namespace/.git/config", "x");
    // The link points at a regular file beside it, inside a folder whose name starts with a dot.
    // Skipping such folders must not skip the check for links.
    fs::create_symlink(exe / "imports/namespace/.git/config", exe / "imports/namespace/.git/link");
    EXPECT_EQ(error(), (exe / "imports/namespace/.git/link").string() +
                           ": import symbolic links are not supported; copy the resource");
}

TEST_F(ImportsTest, ResourcesBecomeNodesAndTheLocalFolderWins) {
    put(exe / "imports/p/namespace/doc/guide", "from package");
    put(exe / "imports/p/namespace/bin/report.lua", "print('hi')");
    put(exe / "imports/p/namespace/.hidden/x", "skipped");
    // Same target as the package's guide; the local text has to win, and the file record has to
    // carry the label `local`.
    put(exe / "imports/namespace/doc/guide", "local copy");
    put(exe / "scripts/lib/old.lua", "return 1");
    fs::create_directories(exe / "imports/.git");
    ASSERT_TRUE(load());

    EXPECT_EQ(infra::unchecked::read_or_empty("/doc/guide"), "local copy");
    EXPECT_EQ(infra::unchecked::read_or_empty("/scripts/lib/old.lua"), "return 1");
    EXPECT_FALSE(infra::exists("/.hidden/x"));
    auto script = infra::resolve("/bin/report.lua");
    ASSERT_TRUE(script);
    EXPECT_EQ((*script)->exec_kind(), infra::ExecKind::script);
    EXPECT_FALSE(infra::exists("/imports/packages/.git"));

    // Keyed by target, since the record ids are not known in advance. The exact comparison also
    // shows that the skipped `/.hidden/x` left no record.
    std::map<std::string, std::string> labels;
    for (const std::string& id : infra::unchecked::list_names("/imports/files")) {
        const infra::path record = infra::path("/imports/files") / id;
        labels[infra::unchecked::read_or_empty(record / "target")] = infra::unchecked::read_or_empty(record /
                                                                                                     "package");
    }
    EXPECT_EQ(labels,
              (std::map<std::string, std::string>{
                  {"/bin/report.lua", "p"}, {"/doc/guide", "local"}, {"/scripts/lib/old.lua", "legacy-scripts"}}));
}

TEST_F(ImportsTest, ImportsReplacePlainValuesButNeverNativeNodes) {
    ASSERT_TRUE(infra::unchecked::mkdirp("/doc", nullptr, true));
    ASSERT_TRUE(infra::unchecked::insert("/doc/motd", std::make_shared<infra::MemValue>("old"), nullptr));
    put(exe / "imports/namespace/doc/motd", "new");
    ASSERT_TRUE(load());
    EXPECT_EQ(infra::unchecked::read_or_empty("/doc/motd"), "new");

    // The second load runs against the same root, where `/doc` is already a directory. A plain
    // file named `doc` would have to replace that directory, which is refused, unlike the
    // in-memory value above.
    TempDir other;
    put(other / "imports/namespace/doc", "a directory is not replaced");
    auto result = app::load_imports(other.path(), loader());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "/doc: import cannot replace this native node");
}

TEST(ExecutableDirectory, IsWhereThisTestRuns) {
    auto dir = app::executable_directory();
    ASSERT_TRUE(dir);
    // glibc's `program_invocation_short_name` is the part of `argv[0]` after the last slash, so
    // this finds the test binary by the name it was started under.
    EXPECT_TRUE(fs::exists(*dir / program_invocation_short_name));
}

}  // namespace
