/*
 * Checks that a LevelDir lays its privilege level on everything that comes into it, however it
 * arrives. fill_kept hangs such a folder in the tree and fills it by several routes, then each
 * test resolves the addresses in a shared table and asks check_access about one operation at a
 * time. At root level, changing or running things needs root while reading stays open; at user
 * level the same table is allowed throughout.
 */
#include "infra/tree/level_dir.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../tree_fixture.hpp"
#include "context_at.hpp"
#include "infra/exec/access.hpp"
#include "infra/exec/checked.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/value.hpp"

namespace infra {
namespace {

using testing::context_at;
using testing::error_of;
using testing::TreeTest;

// A folder kept at `level`, filled by each road something comes into it: made by name,
// written into being, and hung whole with what it holds.
void fill_kept(Privilege level) {
    ASSERT_TRUE(unchecked::insert(path("/mnt/mem/kept"), std::make_shared<LevelDir>(level), nullptr));
    // The maker acts at the folder's own level, because the checked calls below are themselves
    // subject to the rule being tested.
    context_at maker(level);
    ASSERT_TRUE(checked::mkdir(maker, path("/mnt/mem/kept/sub")));
    // Made inside sub and not directly in the kept folder, so the level has to pass on through
    // folders created later.
    ASSERT_TRUE(checked::mkvalue(maker, path("/mnt/mem/kept/sub/made"), "1"));
    ASSERT_TRUE(checked::write_creating(maker, path("/mnt/mem/kept/written"), "1"));
    auto held = std::make_shared<MemDir>();
    // The value is put in before the folder is hung, so the level must also reach what an arriving
    // folder already contains.
    ASSERT_TRUE(held->insert("inner", std::make_shared<MemValue>("1")));
    ASSERT_TRUE(unchecked::insert(path("/mnt/mem/kept/held"), held, nullptr));
    auto verb = std::make_shared<VerbNode>(
        "— a verb of the state", [](ExecContext&, const std::vector<std::string>&) -> Result<int> { return 0; });
    ASSERT_TRUE(unchecked::insert(path("/mnt/mem/kept/verb"), verb, nullptr));
    auto secret = std::make_shared<MemValue>("1");
    Access closed;
    // Set before the value enters the folder, to show that the folder's level adds to a node's own
    // rule and does not loosen it.
    closed.set(AccessOp::read, Privilege::root);
    secret->set_access(closed);
    ASSERT_TRUE(unchecked::insert(path("/mnt/mem/kept/secret"), secret, nullptr));
}

// One question to check_access: an operation on an address, with the refusal expected at user when
// the folder is kept at root.
struct Case {
    const char* what;
    const char* address;
    AccessOp op;
    const char* refusal_at_user;  // null: allowed at user
};

// Operations that change, remove or run something come first and carry a refusal; read, list and
// show follow with null, since the level does not restrict looking.
constexpr Case cases[] = {
    {"a value made by name", "/mnt/mem/kept/sub/made", AccessOp::write, "you may not write this — it needs root"},
    {"a value made by name", "/mnt/mem/kept/sub/made", AccessOp::remove, "you may not remove this — it needs root"},
    {"a folder made by name", "/mnt/mem/kept/sub", AccessOp::create, "you may not create this — it needs root"},
    {"a folder made by name", "/mnt/mem/kept/sub", AccessOp::remove, "you may not remove this — it needs root"},
    {"a value written into being", "/mnt/mem/kept/written", AccessOp::write, "you may not write this — it needs root"},
    {"what a folder hung whole holds", "/mnt/mem/kept/held/inner", AccessOp::write,
     "you may not write this — it needs root"},
    {"a folder hung whole", "/mnt/mem/kept/held", AccessOp::create, "you may not create this — it needs root"},
    {"a verb hung there", "/mnt/mem/kept/verb", AccessOp::exec, "you may not run this — it needs root"},
    {"the folder itself", "/mnt/mem/kept", AccessOp::remove, "you may not remove this — it needs root"},
    {"the folder itself", "/mnt/mem/kept", AccessOp::create, "you may not create this — it needs root"},
    {"a value made by name", "/mnt/mem/kept/sub/made", AccessOp::read, nullptr},
    {"a folder made by name", "/mnt/mem/kept/sub", AccessOp::list, nullptr},
    {"what a folder hung whole holds", "/mnt/mem/kept/held/inner", AccessOp::show, nullptr},
};

class LevelDirTest : public TreeTest {};

TEST_F(LevelDirTest, EverythingInARootFolderIsRootsToChangeAndEveryonesToRead) {
    fill_kept(Privilege::root);
    for (const Case& c : cases) {
        auto found = resolve(path(c.address));
        ASSERT_TRUE(found) << c.what;
        const std::string refused = error_of(check_access(context_at(Privilege::user), *found->node, c.op));
        // A null refusal is compared with the text error_of gives for a success, so allowed and
        // refused rows go through the same check.
        EXPECT_EQ(refused, c.refusal_at_user ? c.refusal_at_user : "<success>") << c.what;
        // Being a poweruser makes no difference here: the answer has to match the one for user
        // word for word, in the refused and the allowed rows.
        EXPECT_EQ(error_of(check_access(context_at(Privilege::poweruser), *found->node, c.op)), refused) << c.what;
        EXPECT_TRUE(check_access(context_at(Privilege::root), *found->node, c.op)) << c.what;
    }
    // A rule that asked for more before it came keeps asking for it.
    auto secret = resolve(path("/mnt/mem/kept/secret"));
    ASSERT_TRUE(secret);
    // The folder's level leaves reading open, as the table shows, so this refusal can only come
    // from the rule the value brought with it.
    EXPECT_EQ(error_of(check_access(context_at(Privilege::poweruser), *secret->node, AccessOp::read)),
              "you may not read this — it needs root");
}

TEST_F(LevelDirTest, AUsersFolderKeepsNothingFromUser) {
    fill_kept(Privilege::user);
    for (const Case& c : cases) {
        auto found = resolve(path(c.address));
        ASSERT_TRUE(found) << c.what;
        // The refusal column is ignored, because it describes a root folder; here even the rows
        // that list a refusal must pass. The secret value is not in the table, so its stricter
        // rule does not interfere.
        EXPECT_TRUE(check_access(context_at(Privilege::user), *found->node, c.op)) << c.what;
    }
}

}  // namespace
}  // namespace infra
