/*
 * Checks which operations an MCP session's access object refuses: observers may only look,
 * controllers may also change things but not the service's own nodes, and host files are reachable
 * only through the folders listed in a setting. The session's controlling flag is shared state
 * that each test stores before it asks for a verdict. The tables put each question twice, to the
 * access object directly and through the session's context, so they also show that the context
 * consults that object. The host-folder tests work on a real temporary directory mounted under
 * /mnt/os, and the last one checks how the setting's text becomes a list of folders.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "infra/exec/access.hpp"
#include "infra/exec/checked.hpp"
#include "infra/host/os_dir.hpp"
#include "infra/tree/node.hpp"
#include "plugins/mcp/cpp/mcp/access.hpp"
#include "tests/plugins/mcp/cpp/mcp/control_fixture.hpp"

namespace {

using infra::AccessOp;

// Tests compare the whole text, so they show which rule refused and not merely that one did.
constexpr const char* observer_text = "MCP observer cannot mutate the runtime; acquire control first";
constexpr const char* own_text = "MCP cannot change its own service; release control and stop it locally";

class AgentAccess : public mcp::testing::ServiceTree {};

TEST_F(AgentAccess, ObserversOnlyLookAndControllersLeaveTheServiceAlone) {
    // Ownership goes by node id: /services/live/1/kind becomes the own node here, and /other/value
    // stays an ordinary one.
    access->set_own_nodes({id_of("/services/live/1/kind")});
    auto own = infra::resolve(infra::path("/services/live/1/kind"))->node;
    auto other = infra::resolve(infra::path("/other/value"))->node;
    struct Case {
        AccessOp op;
        bool controlling;
        bool own_node;
        const char* refusal;  // null: passed on to the ordinary checks
    };
    // Covers both roles on both kinds of node. Where two rules apply, the observer's comes first:
    // an observer writing an own node gets observer_text, and own_text appears only once control
    // is held.
    const Case cases[] = {
        {AccessOp::read, false, false, nullptr},         {AccessOp::read, false, true, nullptr},
        {AccessOp::list, false, true, nullptr},          {AccessOp::show, false, true, nullptr},
        {AccessOp::read, true, true, nullptr},           {AccessOp::list, true, true, nullptr},
        {AccessOp::show, true, true, nullptr},           {AccessOp::write, false, false, observer_text},
        {AccessOp::exec, false, false, observer_text},   {AccessOp::remove, false, false, observer_text},
        {AccessOp::create, false, false, observer_text}, {AccessOp::write, false, true, observer_text},
        {AccessOp::write, true, false, nullptr},         {AccessOp::exec, true, false, nullptr},
        {AccessOp::remove, true, false, nullptr},        {AccessOp::create, true, false, nullptr},
        {AccessOp::write, true, true, own_text},         {AccessOp::exec, true, true, own_text},
        {AccessOp::remove, true, true, own_text},        {AccessOp::create, true, true, own_text},
    };
    for (const Case& c : cases) {
        access->controlling.store(c.controlling);
        const infra::Node& node = c.own_node ? *own : *other;
        auto direct = access->check(node, c.op);
        // The same question by the route commands take; a null refusal must get through the
        // ordinary checks here too.
        auto through_context = infra::check_access(session->context(), node, c.op);
        // Names the failing row, for example "write controller own", since every row fails at the
        // same source lines.
        const std::string label = std::string(infra::access_op_word(c.op)) +
                                  (c.controlling ? " controller" : " observer") + (c.own_node ? " own" : " other");
        if (c.refusal) {
            EXPECT_EQ(infra::testing::error_of(direct), c.refusal) << label;
            EXPECT_EQ(infra::testing::error_of(through_context), c.refusal) << label;
        } else {
            EXPECT_TRUE(direct) << label;
            EXPECT_TRUE(through_context) << label << ": " << infra::testing::error_of(through_context);
        }
    }
}

TEST_F(AgentAccess, MarkedNodesAreOwnForEverySessionWhileTheMarkLives) {
    access->controlling.store(true);
    auto transcript = infra::resolve(infra::path("/other/value"))->node;
    // A second access object that was never given any own nodes, to show that a mark does not
    // belong to one session.
    mcp::Access another;
    another.controlling.store(true);
    {
        mcp::OwnNodeMark mark(transcript->id());
        EXPECT_EQ(infra::testing::error_of(access->check(*transcript, AccessOp::write)), own_text);
        EXPECT_EQ(infra::testing::error_of(another.check(*transcript, AccessOp::remove)), own_text);
        // The mark must survive the move: the node stays refused while moved holds it. Both
        // objects end at the closing brace, and the write after it must pass, so the moved-from
        // one may not keep the mark alive.
        mcp::OwnNodeMark moved = std::move(mark);
        EXPECT_FALSE(access->check(*transcript, AccessOp::write));
    }
    EXPECT_TRUE(access->check(*transcript, AccessOp::write));
}

namespace fs = std::filesystem;

constexpr const char* outside_text = "agents reach only the host folders in /settings/mcp/host-folders";
constexpr const char* read_only_text =
    "agents only read this host folder: mark it path:rw in /settings/mcp/host-folders to let them change it";

// A host tree under /mnt/os: a read-only and a writable folder listed, one beside them, and
// a link out of the writable one.
class AgentHostFolders : public mcp::testing::ServiceTree {
protected:
    // The base runs first because the mount and the setting below go into the tree it sets up. A
    // failed ASSERT leaves this function early, with the later steps undone.
    void SetUp() override {
        ServiceTree::SetUp();
        // A writable array, not a pointer to a literal, because mkdtemp replaces the six X
        // characters in place.
        char pattern[] = "/tmp/mcp-host-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        host = made;
        for (const char* dir : {"ro", "rw", "outside"}) fs::create_directory(host / dir);
        for (const char* file : {"ro/f", "rw/f", "outside/f"}) std::ofstream(host / file) << "text";
        // The link lies inside the writable folder but leads to the unlisted one, so a check that
        // judged only the spelled path would let it through.
        fs::create_directory_symlink(host / "outside", host / "rw/escape");
        // The whole host is mounted for reading and writing, so a refusal in these tests comes
        // from the agent's folder rules and not from the mount's own mode.
        ASSERT_TRUE(infra::unchecked::insert(
            "/mnt/os", std::make_shared<infra::OsDir>("/", infra::HostMode::read_write), nullptr));
        // An entry without a suffix is read-only; :rw makes it writable. The third folder,
        // outside, is deliberately not named.
        set_folders(host.string() + "/ro;" + host.string() + "/rw:rw");
    }
    void TearDown() override {
        ServiceTree::TearDown();
        std::error_code ec;
        // The error_code overload reports a failure instead of throwing out of the teardown.
        // Symbolic links are removed, not followed.
        fs::remove_all(host, ec);
    }
    // Creates the setting on first use and overwrites it afterwards, so a test can change the list
    // midway. A failed ASSERT in here ends only this helper; the test itself goes on.
    void set_folders(const std::string& text) {
        const infra::path setting(mcp::host_folders_setting);
        auto written = infra::exists(setting) ? infra::unchecked::write(setting, text)
                                              : infra::unchecked::mkvalue(setting, text, nullptr);
        ASSERT_TRUE(written) << infra::testing::error_of(written);
    }
    // Finds the node for a path relative to the temporary folder. The path is normalised as text
    // alone: ".." becomes the folder's parent, /tmp, while rw/escape/f keeps its way through the
    // link for the access check to judge. An unresolved path records a failure and gives null, so
    // callers test the result before using it.
    std::shared_ptr<infra::Node> node(const std::string& relative) {
        auto found = infra::resolve(infra::path("/mnt/os" + (host / relative).lexically_normal().string()));
        EXPECT_TRUE(found) << relative;
        return found ? found->node : nullptr;
    }

    // GoogleTest builds a new fixture object for each test, so each has its own directory.
    fs::path host;
};

TEST_F(AgentHostFolders, AgentsReachOnlyTheListedFoldersAndChangeOnlyTheWritableOnes) {
    struct Case {
        const char* relative;  // to the temporary host folder; "/" for the host's root
        AccessOp op;
        bool controlling;
        const char* refusal;  // null: passed on to the ordinary checks
    };
    // The folder rule is asked before the role: an observer reading outside/f gets outside_text,
    // while an observer writing rw/f gets observer_text. Being writable covers what is in a
    // folder, not the folder itself, so rw/f can be removed but rw cannot.
    const Case cases[] = {
        {"outside/f", AccessOp::read, false, outside_text},
        {"outside", AccessOp::list, false, outside_text},
        {"outside/f", AccessOp::write, true, outside_text},
        {"outside/f", AccessOp::show, false, outside_text},  // not even seen: a missing one answers so too
        {"..", AccessOp::show, false, nullptr},              // above a listed folder, which the setting names
        {"ro/f", AccessOp::read, false, nullptr},
        {"ro", AccessOp::list, false, nullptr},
        {"ro/f", AccessOp::write, true, read_only_text},
        {"ro/f", AccessOp::remove, true, read_only_text},
        {"ro", AccessOp::create, true, read_only_text},
        {"rw/f", AccessOp::read, false, nullptr},
        {"rw/f", AccessOp::write, false, observer_text},
        {"rw/f", AccessOp::write, true, nullptr},
        {"rw/f", AccessOp::remove, true, nullptr},
        {"rw", AccessOp::create, true, nullptr},
        {"rw", AccessOp::remove, true, outside_text},          // the folder itself stays
        {"rw/escape/f", AccessOp::read, false, outside_text},  // judged where the link leads
        {"rw/escape", AccessOp::list, false, outside_text},
        {"..", AccessOp::list, false, outside_text},
    };
    for (const Case& c : cases) {
        access->controlling.store(c.controlling);
        auto at = node(c.relative);
        // Stops the test here, because the node is dereferenced just below.
        ASSERT_TRUE(at) << c.relative;
        const std::string label = std::string(c.relative) + " " + std::string(infra::access_op_word(c.op)) +
                                  (c.controlling ? " controller" : " observer");
        auto direct = access->check(*at, c.op);
        auto through_context = infra::check_access(session->context(), *at, c.op);
        if (c.refusal) {
            EXPECT_EQ(infra::testing::error_of(direct), c.refusal) << label;
            EXPECT_EQ(infra::testing::error_of(through_context), c.refusal) << label;
        } else {
            // Only the direct verdict is asserted for allowed rows; through the context the
            // ordinary checks have their say as well.
            EXPECT_TRUE(direct) << label << ": " << infra::testing::error_of(direct);
        }
    }
    auto root = infra::resolve(infra::path("/mnt/os"))->node;
    // The mount's root lies above the listed folders, and listing it would show everything beside
    // them.
    EXPECT_EQ(infra::testing::error_of(access->check(*root, AccessOp::list)), outside_text);
    // This check takes no node, so there is no path that could fall within a listed folder, and
    // the answer is the outside refusal.
    EXPECT_EQ(infra::testing::error_of(access->check_unbounded_host()), outside_text);
}

TEST_F(AgentHostFolders, TheCheckedSurfaceRefusesAndWritesNothing) {
    // With control held, the refusals below can only come from the folder rule, not from the
    // observer's.
    access->controlling.store(true);
    infra::ExecContext& context = session->context();
    const std::string os = "/mnt/os" + host.string();
    EXPECT_EQ(infra::testing::error_of(infra::checked::read(context, infra::path(os + "/outside/f"))), outside_text);
    EXPECT_EQ(infra::testing::error_of(infra::checked::write(context, infra::path(os + "/outside/f"), "agent")),
              outside_text);
    EXPECT_EQ(infra::testing::error_of(infra::checked::mkvalue(context, infra::path(os + "/outside/new"), "agent")),
              outside_text);
    // Looks at the host's own file system, since the error alone would not prove that nothing was
    // created.
    EXPECT_FALSE(fs::exists(host / "outside/new"));
    std::ifstream kept(host / "outside/f");
    // The default-made second iterator marks the end of the stream, so this compares the whole
    // file: the refused write neither changed nor truncated it.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "text");
    EXPECT_EQ(infra::checked::read(context, infra::path(os + "/ro/f")).value_or("<refused>"), "text");
    EXPECT_TRUE(infra::checked::mkvalue(context, infra::path(os + "/rw/new"), "agent"));
    EXPECT_TRUE(fs::exists(host / "rw/new"));
    // A changed setting applies to the next check.
    set_folders("");
    // The same read succeeded above, and the session was not rebuilt in between, so the list is
    // not fixed when a session starts.
    EXPECT_EQ(infra::testing::error_of(infra::checked::read(context, infra::path(os + "/ro/f"))), outside_text);
}

// Sets an environment variable for the test's length.
class EnvironmentValue {
public:
    // Keeps the name as a bare pointer, so it must outlive the object; the tests pass literals.
    EnvironmentValue(const char* name, const std::string& value) : name_(name) {
        // Copied into a string before the change below, because setenv may invalidate the pointer
        // that getenv returned.
        if (const char* was = ::getenv(name)) was_ = was;
        ::setenv(name, value.c_str(), 1);
    }
    // Restores the old value, or removes the variable if there was none. Two objects for one name
    // unwind in reverse order: relative_data first puts back the value that data had set, then
    // data puts back the original.
    ~EnvironmentValue() {
        if (was_)
            ::setenv(name_, was_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    // Empty means the variable was not set at all, which differs from being set to an empty text.
    std::optional<std::string> was_;
};

TEST_F(AgentHostFolders, TheSettingsEntriesExpandAndTheDefaultFolderIsMadePrivate) {
    EnvironmentValue home("HOME", (host / "home").string());
    EnvironmentValue data("XDG_DATA_HOME", (host / "data").string());
    // Of these entries " /x:rw " loses its blanks and is writable, /y is read-only, and $HOME/z is
    // expanded. The relative entry, the empty one and $HOMEX/q are left out: $HOME counts only as
    // a whole name, not as the start of a longer one. The default folder comes last.
    const auto folders = mcp::host_folders(" /x:rw ;relative;/y;$HOME/z;$HOMEX/q;;" +
                                           std::string(mcp::default_host_folder));
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& folder : folders) got.emplace_back(folder.path.string(), folder.writable);
    // Expected paths are resolved the same way as the actual ones, so the comparison still holds
    // where the temporary directory is reached through a link.
    const fs::path made = infra::resolved_host_path(host / "data/tavrin-console/agent");
    const std::vector<std::pair<std::string, bool>> want = {
        {"/x", true},
        {"/y", false},
        {infra::resolved_host_path(host / "home/z").string(), false},
        {made.string(), false}};
    EXPECT_EQ(got, want);
    ASSERT_TRUE(fs::is_directory(made));
    // The mask keeps only the permission bits for owner, group and others; exactly 0700 must
    // remain, so no one but the owner has access.
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(host / "home/z")) << "a folder a person listed is theirs to make";

    // Without an absolute $XDG_DATA_HOME the default lies under $HOME/.local/share.
    EnvironmentValue relative_data("XDG_DATA_HOME", "relative");
    // XDG_DATA_HOME is now "relative", which is not absolute, so HOME, still pointing into the
    // temporary folder, decides.
    const auto fallback = mcp::host_folders(mcp::default_host_folder);
    // An ASSERT, because the next line reads element 0.
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].path, infra::resolved_host_path(host / "home/.local/share/tavrin-console/agent"));
}

}  // namespace
