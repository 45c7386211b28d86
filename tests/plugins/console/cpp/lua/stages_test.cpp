/*
 * Checks how a script binds a stage's input ports and asks whether the stage is ready. The fixture
 * builds a stage with a src directory and a definition link to a kind that declares one port,
 * "in". bind_ports takes the identity of src as last seen and returns a new one, so an edit based
 * on an outdated view is refused.
 */
#include "infra/exec/ports.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "lua_fixture.hpp"

namespace console::lua::testing {
namespace {

class Stages : public LuaTest {
protected:
    // The directories come first because the link and the port declaration refer to them.
    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::mkdir("/t/kind", nullptr));
        ASSERT_TRUE(infra::unchecked::mkdir("/t/stage", nullptr));
        ASSERT_TRUE(infra::unchecked::mkdir("/t/stage/src", nullptr));
        ASSERT_TRUE(infra::unchecked::symlink("/t/kind", "/t/stage/definition", nullptr));
        ASSERT_TRUE(infra::unchecked::mkvalue("/t/value", "42", nullptr));
        std::vector<infra::PortSpec> ports{{.name = "in", .kinds = "value", .contract = ""}};
        ASSERT_TRUE(infra::declare_ports("/t/kind", ports, nullptr));
    }
};

TEST_F(Stages, BindingIsAnOptimisticEdit) {
    // None of these bind anything: identity 0 counts as not observed, and port names and addresses
    // must both be strings. The last row shows the input still unconnected.
    expect_results({
        {"bind_ports('/t/stage', {}, 0)", "nil\tbind_ports needs the src directory identity observed before editing"},
        {"bind_ports('/t/stage', {[1] = '/t/value'}, 5)", "nil\tbind_ports expects named ports and string addresses"},
        {"bind_ports('/t/stage', {['in'] = 7}, 5)", "nil\tbind_ports expects named ports and string addresses"},
        {"validate_ports('/t/stage')", "nil\tin: connect this required input before activating the stage"},
    });
    ASSERT_TRUE(run("src = math.tointeger(meta('/t/stage/src').id)"));
    *context.cwd = "/t";
    // Stage and value are both relative to /t. Success makes src outdated, so the same call fails
    // below, while passing first works.
    ASSERT_TRUE(run("first = bind_ports('stage', {['in'] = 'value'}, src)"));
    expect_results({
        {"math.type(first)", "integer"},
        {"bind_ports('stage', {['in'] = 'value'}, src)",
         "nil\tthe stage input set changed; read it before binding again"},
        {"validate_ports('stage')", "true"},
        {"math.type(bind_ports('stage', {['in'] = 'value'}, first))", "integer"},
    });
}

}  // namespace
}  // namespace console::lua::testing
