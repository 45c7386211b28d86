/*
 * Checks the single registered factory that make_script() calls: replacing it, clearing it,
 * delaying it until a module scope commits, and calling one that throws or looks back at the
 * registry. The registration outlives a test, so order matters within one process: the first test
 * needs an empty registry, and the second clears its own before the module scope test expects
 * none.
 */
#include "infra/exec/script_engine.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "infra/exec/exec_context.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/tree/result.hpp"

namespace infra {
namespace {

class FakeScript : public Script {
public:
    explicit FakeScript(std::string name) : name(std::move(name)) {}
    ScriptCheck check(std::string_view) override { return {}; }
    infra::Result<int> run(std::string_view, const std::vector<std::string>&, int) override { return 0; }
    void attach(ExecContext*) override {}
    int global_kind(std::string_view) override { return 0; }
    std::string name;
};

std::string made_by() {
    auto script = make_script();
    if (!script) return "<none>";
    // The unchecked cast holds only while each factory registered here that returns a script
    // returns a FakeScript.
    return static_cast<FakeScript&>(*script).name;
}

// Counts the live copies of a factory, to see that a replaced one is destroyed.
struct Tracked {
    // Copies of a factory share this token, so a weak pointer to it expires only when the last
    // copy is gone.
    std::shared_ptr<int> token = std::make_shared<int>(0);
    std::string name;
    std::unique_ptr<Script> operator()() const { return std::make_unique<FakeScript>(name); }
};

TEST(ScriptEngines, NoEngineMeansNoInterpreter) {
    EXPECT_FALSE(has_script_engine());
    EXPECT_EQ(make_script(), nullptr);
}

TEST(ScriptEngines, TheLastRegistrationWinsAndTheFirstFactoryIsDestroyed) {
    Tracked first{.name = "first"};
    std::weak_ptr<int> first_alive = first.token;
    // The move empties first.token; a copy would keep the token alive in this local and the expiry
    // check below would fail.
    register_script_engine(std::move(first));
    EXPECT_TRUE(has_script_engine());
    EXPECT_EQ(made_by(), "first");
    register_script_engine(Tracked{.name = "second"});
    EXPECT_EQ(made_by(), "second");
    EXPECT_TRUE(first_alive.expired());
    // An empty factory clears the registration.
    register_script_engine({});
    EXPECT_FALSE(has_script_engine());
    EXPECT_EQ(made_by(), "<none>");
}

TEST(ScriptEngines, ARegistrationInAModuleScopeWaitsForItsCommit) {
    {
        // Leaving the scope without commit() discards what was registered inside it.
        ModuleScope dropped("never");
        register_script_engine(Tracked{.name = "dropped"});
        EXPECT_FALSE(has_script_engine());
    }
    EXPECT_FALSE(has_script_engine());
    {
        ModuleScope scope("lib");
        register_script_engine(Tracked{.name = "committed"});
        EXPECT_FALSE(has_script_engine());
        scope.commit();
    }
    EXPECT_EQ(made_by(), "committed");
}

TEST(ScriptEngines, AThrowingFactoryReachesTheCallerAndStaysRegistered) {
    register_script_engine([]() -> std::unique_ptr<Script> { throw std::runtime_error("no memory for it"); });
    EXPECT_THROW(make_script(), std::runtime_error);
    EXPECT_TRUE(has_script_engine());
}

TEST(ScriptEngines, AFactoryMayAskTheRegistryItself) {
    // The factory calls back into the registry, so make_script() must not hold a non-recursive
    // lock that has_script_engine() also takes.
    register_script_engine([]() -> std::unique_ptr<Script> {
        return std::make_unique<FakeScript>(has_script_engine() ? "reentrant" : "?");
    });
    EXPECT_EQ(made_by(), "reentrant");
}

}  // namespace
}  // namespace infra
