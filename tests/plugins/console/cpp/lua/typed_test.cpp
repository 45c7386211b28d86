/*
 * Checks how text becomes numbers, integers and flags, first from plain strings and then from node
 * values. The as_ functions convert a string, while number, integer, flag and text read a node
 * first. Text that does not convert and a node that does not exist both give the fallback, but a
 * node that exists and cannot be read gives nil and the reason.
 */
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "lua_fixture.hpp"

namespace console::lua::testing {
namespace {

TEST_F(LuaTest, TextConversionsFollowTheSystemRules) {
    struct Case {
        const char* text;
        const char* number;   // as_number(text, -7)
        const char* integer;  // as_integer(text, -7)
        const char* flag;     // as_flag(text, nil)
    };
    // Surrounding white space is ignored, but trailing letters, a leading plus, inf and nan are
    // refused. Integers drop the fraction towards zero, so -1.9 gives -1. A value near 1e+20 fits
    // a float but no 64-bit integer, so only as_integer falls back to -7. Flag words match in any
    // letter case.
    const Case cases[] = {
        {" 42\n", "42.0", "42", "false"},
        {"1.9", "1.9", "1", "false"},
        {"-1.9", "-1.9", "-1", "false"},
        {"1e3", "1000.0", "1000", "false"},
        {"12abc", "-7.0", "-7", "false"},
        {"+5", "-7.0", "-7", "false"},
        {"", "-7.0", "-7", "false"},
        {"99999999999999999999", "1e+20", "-7", "false"},
        {"99999999999999999999.0", "1e+20", "-7", "false"},
        {"inf", "-7.0", "-7", "false"},
        {"nan", "-7.0", "-7", "false"},
        {"  YES ", "-7.0", "-7", "true"},
        {"On", "-7.0", "-7", "true"},
        {"1", "1.0", "1", "true"},
        {"Off", "-7.0", "-7", "false"},
    };
    for (const auto& c : cases) {
        // Long brackets take the text literally, so a newline needs no escaping.
        std::string quoted = "[==[" + std::string(c.text) + "]==]";
        EXPECT_EQ(eval("as_number(" + quoted + ", -7)"), c.number) << c.text;
        EXPECT_EQ(eval("as_integer(" + quoted + ", -7)"), c.integer) << c.text;
        EXPECT_EQ(eval("as_flag(" + quoted + ")"), c.flag) << c.text;
    }
    // Without a given fallback, as_number yields nil but as_integer yields 0. Numbers are floats
    // even for '3'.
    expect_results({
        {"as_number('x')", "nil"},
        {"as_number('inf')", "nil"},
        {"as_integer('x')", "0"},
        {"as_flag('y', true)", "true"},
        {"math.type(as_number('3'))", "float"},
    });
}

TEST_F(LuaTest, PrintableShowsOutsideTextEscaped) {
    // Control bytes and bytes that are not valid UTF-8 become \x and two hex digits, so decimal 27
    // shows as \x1b. The two bytes of a valid accented letter stay. 'lines' lets newline and tab
    // through but still escapes a carriage return.
    expect_results({
        {"printable('\\27]0;x\\7 ok')", "\\x1b]0;x\\x07 ok"},
        {"printable('a\\nb\\255')", "a\\x0ab\\xff"},
        {"printable('a\\nb\\tc\\r', 'lines')", "a\nb\tc\\x0d"},
        {"printable('caf\\195\\169')", "caf\xc3\xa9"},
        {"printable(42)", "42"},
    });
}

TEST_F(LuaTest, NodeValuesWithFallbacks) {
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/v"), " 42\n", nullptr));
    ASSERT_TRUE(infra::unchecked::mkdir(infra::path("/t/d"), nullptr));
    // " 42\n" is readable but is no flag word, so flag gives its fallback true. text returns the
    // value untrimmed.
    expect_results({
        {"number('/t/v')", "42.0"},
        {"integer('/t/v')", "42"},
        {"flag('/t/v', true)", "true"},
        {"text('/t/v')", " 42\n"},
    });
    // A missing node gives the fallback; one that cannot be read gives why.
    expect_results({
        {"text('/t/none', 'fb')", "fb"},
        {"number('/t/none', 1.5)", "1.5"},
        {"integer('/t/none')", "0"},
        {"flag('/t/none')", "false"},
        {"text('/t/d')", "nil\tnot readable"},
    });
    // Relative addresses start at the current directory.
    *context.cwd = "/t";
    EXPECT_EQ(eval("integer('v')"), "42");
    // A fallback of the wrong type raises an error, even though the node has a usable value.
    EXPECT_EQ(eval("select(2, pcall(integer, 'v', 1.5))"),
              "bad argument #2 to 'integer' (number has no integer representation)");
}

TEST_F(LuaTest, TypedReadsCheckReadAccess) {
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/secret"), "7", nullptr));
    protect("/t/secret", infra::AccessOp::read);
    // A refused read gives the reason and not the fallback 3, so a script cannot mistake it for a
    // missing node.
    EXPECT_EQ(eval("integer('/t/secret', 3)"), "nil\tyou may not read this — it needs root");
}

}  // namespace
}  // namespace console::lua::testing
