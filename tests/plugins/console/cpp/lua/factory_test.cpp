/*
 * Registers Lua scripts as instance kinds through the script-factory command, then creates,
 * activates and releases instances of them. Each test works in a catalog of its own: factory
 * registers a script there, create calls the create verb this publishes, and line runs both as
 * ordinary command lines in the session. Activation runs the script as a task, so its effects are
 * awaited through nodes that the script writes. Checks compare answers and error texts with the
 * nodes that are left in the tree.
 */
#include <chrono>
#include <thread>

#include "infra/exec/access.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/plugins/instance_mutex.hpp"
#include "infra/plugins/instances.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "lua_fixture.hpp"
#include "tests/infra/eventually.hpp"

namespace console::lua::testing {
namespace {

using namespace std::chrono_literals;

// Stands in as the maker of a native kind. Its product is a dummy, since the test that registers
// it needs only the name to be taken.
infra::Result<std::shared_ptr<void>> make_native(const infra::NodeRef&, const infra::path&, infra::Owner&,
                                                 const std::vector<std::string>&) {
    return std::make_shared<int>(0);
}

// Kinds stay registered for the whole process, so every test uses catalogs of its own.
class Factories : public LuaTest {
protected:
    void SetUp() override {
        infra::run_startups(infra::Startup::boot);
        ASSERT_TRUE(infra::unchecked::mkdir(infra::path("/t/scripts"), nullptr));
        // This script records how it was started: arg[1] onwards, joined by '|', goes to /t/got
        // and arg[0] goes to /t/script.
        ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/scripts/rec.lua"),
                                              "put('/t/got', table.concat(arg, '|', 1)) put('/t/script', arg[0])",
                                              nullptr));
        ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/scripts/other.lua"), "return 0", nullptr));
        catalog = "/t/cat" + std::to_string(++serial);
    }

    // Clears the capture first, so out holds the output of this one line only.
    infra::InvokeResult line(const std::string& text) {
        out->clear();
        return infra::invoke_line(context, text);
    }
    // Folds the outcome into one string, so tables of cases can compare refusals and answers
    // alike. Errors carry the prefix "error: ", while a success gives the registered address.
    std::string factory(const std::string& words) {
        auto result = line("script-factory " + words);
        if (!result.error.empty()) return "error: " + result.error;
        return result.answer ? result.answer->str() : std::string("no answer");
    }
    // Makes an instance through the kind's create verb and gives its address.
    std::string create(const std::string& name, const std::string& options = "") {
        auto result = line(catalog + "/registered/" + name + "/bin/create " + options);
        EXPECT_EQ(result.error, "");
        return result.answer ? result.answer->str() : std::string();
    }
    // Waits for the task to put its words, with a bound.
    std::string task_output(const char* address) {
        (void)infra::testing::eventually([&] { return infra::exists(infra::path(address)); }, 10s);
        // The outcome of the wait is dropped because a timeout shows here anyway: the missing node
        // reads as "<nothing>" and fails the caller's comparison.
        return infra::unchecked::read(infra::path(address)).value_or("<nothing>");
    }

    // Static, so it keeps counting across tests. A member of each fixture object would start at 0
    // again and give every test /t/cat1.
    static inline int serial = 0;
    std::string catalog;
};

// The script is named relative to the working directory, but the link stores its absolute address,
// so the registration does not depend on where later commands run.
TEST_F(Factories, RegistersOnceAndAgainChangesNothing) {
    *context.cwd = "/t/scripts";
    const std::string reg = catalog + "/registered/rec";
    EXPECT_EQ(factory(catalog + " rec rec.lua"), reg);
    EXPECT_NE(out->joined().find(reg), std::string::npos);
    EXPECT_EQ(infra::link_target(infra::path(reg + "/script"))->str(), "/t/scripts/rec.lua");
    const auto link_id = infra::unchecked::stat(infra::path(reg + "/script"), false).id;
    EXPECT_EQ(factory(catalog + " rec rec.lua"), reg);
    // An unchanged node id shows that the second registration left the link in place and did not
    // write an equal one over it.
    EXPECT_EQ(infra::unchecked::stat(infra::path(reg + "/script"), false).id, link_id);
    EXPECT_TRUE(infra::is_executable(infra::path(reg + "/bin/create")));
}

// One native kind and one script kind are registered first, so both sorts of name collision can
// occur. Repeating a name with the same script is allowed, as the previous test shows; here the
// same name with other.lua is refused. The name '..' is a single component and still refused.
TEST_F(Factories, RefusesBadWordsAndTakenNames) {
    infra::register_kind({catalog, "native", nullptr, make_native});
    ASSERT_EQ(factory(catalog + " rec /t/scripts/rec.lua"), catalog + "/registered/rec");
    const std::string shape = "error: use an absolute catalog root and a type name with one path component";
    struct Case {
        std::string words;
        std::string expected;
    };
    const Case cases[] = {
        {catalog + " rec", "error: use script-factory <catalog root> <type name> <Lua script>"},
        {catalog + " rec /t/scripts/rec.lua more", "error: use script-factory <catalog root> <type name> <Lua script>"},
        {"/ rec /t/scripts/rec.lua", shape},
        {"t/cat rec /t/scripts/rec.lua", shape},
        {catalog + " a/b /t/scripts/rec.lua", shape},
        {catalog + " .. /t/scripts/rec.lua", shape},
        {catalog + " rec /t/scripts/other.lua",
         "error: this factory name is already registered: choose another type name"},
        {catalog + " native /t/scripts/rec.lua", "error: this type belongs to a native factory: choose another name"},
        {catalog + " new /t/scripts/none.lua", "error: no such node: '/t/scripts' has no 'none.lua'"},
    };
    for (const auto& c : cases) EXPECT_EQ(factory(c.words), c.expected) << c.words;
    // A registration that fails on its missing script must not leave a half-made kind behind.
    EXPECT_FALSE(infra::exists(infra::path(catalog + "/registered/new")));
}

TEST_F(Factories, CallerNeedsReadOnTheScriptAndCreateOnTheCatalog) {
    ASSERT_TRUE(infra::unchecked::mkdir(infra::path(catalog), nullptr));
    protect(catalog, infra::AccessOp::create);
    // rfind with position 0 matches only at the start, so this asks whether the answer is an
    // error, whatever its wording.
    EXPECT_EQ(factory(catalog + " rec /t/scripts/rec.lua").rfind("error: ", 0), 0u);
    EXPECT_FALSE(infra::exists(infra::path(catalog + "/registered")));

    // Nothing there yet: the nearest existing part of the catalog decides.
    const std::string deeper = catalog + "/deeper";
    EXPECT_EQ(factory(deeper + " rec /t/scripts/rec.lua").rfind("error: ", 0), 0u);

    protect("/t/scripts/other.lua", infra::AccessOp::read);
    // This catalog is a different, unprotected one, so only the missing read right on the script
    // can cause the refusal.
    EXPECT_EQ(factory("/t/open" + std::to_string(serial) + " rec /t/scripts/other.lua").rfind("error: ", 0), 0u);

    // Both protections are still in place; only the privilege changes, and the same registration
    // now succeeds.
    context.privilege->store(infra::Privilege::root);
    EXPECT_EQ(factory(catalog + " rec /t/scripts/rec.lua"), catalog + "/registered/rec");
}

// The alias shows up as the state entry of the instance, and without the option there is no such
// entry. The mutex is there and open in both cases.
TEST_F(Factories, InstancesPublishTheirPartsAndAlias) {
    ASSERT_EQ(factory(catalog + " rec /t/scripts/rec.lua"), catalog + "/registered/rec");
    ASSERT_TRUE(infra::unchecked::mkdir(infra::path("/t/dev"), nullptr));
    const std::string with = create("rec", "--alias=/t/dev");
    ASSERT_FALSE(with.empty());
    for (const char* entry : {"bin/run", "bin/stop-runs", "bin/activate"})
        EXPECT_TRUE(infra::is_executable(infra::path(with + "/" + entry))) << entry;
    EXPECT_EQ(infra::unchecked::read(infra::path(with + "/ctrl/echo")).value_or(""), "1");
    EXPECT_EQ(infra::unchecked::read(infra::path(with + "/mutex")).value_or(""), "open");
    // Equal ids show that state leads to the very node at /t/dev, not to a copy of it.
    EXPECT_EQ(infra::unchecked::stat(infra::path(with + "/state")).id,
              infra::unchecked::stat(infra::path("/t/dev")).id);

    const std::string without = create("rec");
    EXPECT_FALSE(infra::exists(infra::path(without + "/state")));
    EXPECT_EQ(infra::unchecked::read(infra::path(without + "/mutex")).value_or(""), "open");
}

// The alias is always arg[1], and an empty string without one, so words keep their positions: "one
// two" arrives as "|one|two". With an alias and no words the joined text is the alias alone.
TEST_F(Factories, ActivateStartsTheScriptWithAliasAndWords) {
    ASSERT_EQ(factory(catalog + " rec /t/scripts/rec.lua"), catalog + "/registered/rec");
    const std::string bare = create("rec");
    auto started = line(bare + "/bin/activate one two");
    EXPECT_EQ(started.error, "");
    ASSERT_TRUE(started.answer);
    EXPECT_EQ(started.answer->str(), bare + "/runs/main");
    EXPECT_EQ(task_output("/t/got"), "|one|two");
    // The script sees the instance's own definition entry as arg[0], not the address it was
    // registered from.
    EXPECT_EQ(task_output("/t/script"), bare + "/definition/script");

    // Without this removal the next wait would end at once on the result of the first activation.
    ASSERT_TRUE(infra::unchecked::remove(infra::path("/t/got")));
    const std::string aliased = create("rec", "--alias=/t/somewhere");
    EXPECT_EQ(line(aliased + "/bin/activate").error, "");
    EXPECT_EQ(task_output("/t/got"), "/t/somewhere");
}

TEST_F(Factories, DroppedInstanceClosesItsMutexAndRefusesActivation) {
    ASSERT_EQ(factory(catalog + " rec /t/scripts/rec.lua"), catalog + "/registered/rec");
    const std::string made = create("rec");
    // Both nodes are fetched before the release, because their addresses no longer resolve
    // afterwards. The held pointers keep them alive, as they would be for a command already under
    // way.
    auto mutex = std::dynamic_pointer_cast<infra::InstanceMutex>(infra::resolve(infra::path(made + "/mutex"))->node);
    auto activate = infra::resolve(infra::path(made + "/bin/activate"))->node;
    ASSERT_TRUE(mutex && activate);
    ASSERT_TRUE(infra::release_instance(catalog, infra::path(made).name()));
    EXPECT_FALSE(infra::exists(infra::path(made)));
    EXPECT_TRUE(mutex->closed());
    // Invoked on the node directly, since a command line could no longer find it. The node must
    // notice by itself that its instance is gone.
    auto ran = activate->invoke(context, {"activate"});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "the script instance no longer exists");
}

}  // namespace
}  // namespace console::lua::testing
