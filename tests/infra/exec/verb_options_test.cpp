/*
 * Table tests that pin how parse_args splits words into options and positional words, the exact
 * text of its refusals, and how the resulting Args looks up values and turns them into numbers.
 * Most tables pair a parameter type with an empty fixture class, one TEST_P body and a function
 * that builds the rows. A declared name ending in "=" takes a value and one without it is a flag.
 * The tables for numbers bypass the parser and build an Args by hand, so only the conversion is
 * under test there.
 */
#include "infra/exec/verb_options.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

using infra::Args;
using infra::parse_args;
using Words = std::vector<std::string>;
using Declared = std::vector<std::string_view>;

// Options flattened to "name=value" (with a value) or "name" (flag) so a whole parse
// compares as one list.
std::vector<std::string> flat(const Args& args) {
    std::vector<std::string> out;
    // has_value decides the form, not an empty value: a flag and `--level=` both hold an empty
    // string, yet they flatten to "--file" and "--level=".
    for (const auto& option : args.options)
        out.push_back(option.has_value ? option.name + "=" + option.value : option.name);
    return out;
}

// The text in `what` becomes the test's name, so it must stay unique in the table even after its
// spaces turn into underscores. `declared` holds string views, which is sound here because they
// point at string literals.
struct ParseCase {
    const char* what;
    Declared declared;
    Words words;
    std::vector<std::string> options;
    Words positional;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// ParseCase; without it a failure would dump the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.what; }

class ParseArgsAccepts : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseArgsAccepts, SplitsOptionsFromPositionalWords) {
    const ParseCase& c = GetParam();
    auto args = parse_args(c.words, c.declared);
    // A refusal ends the test here with its message, so the dereferences below are reached only
    // with a parsed Args.
    ASSERT_TRUE(args.has_value()) << args.error();
    EXPECT_EQ(flat(*args), c.options);
    EXPECT_EQ(args->words, c.positional);
}

const Declared level_options{"--level="};
// The order matters: the refusal messages below list the names in this order, with the "=" dropped
// from --view.
const Declared view_options{"--file", "--memory", "--view="};

std::vector<ParseArgsAccepts::ParamType> table_parse_args_accepts_cases() {
    // Word zero is the verb and is skipped. In {"log", "--level", "debug", "app"}, --level is
    // declared with "=", so it takes "debug" and leaves "app" positional. A following word with a
    // single dash, such as "-1", is still taken as the value; one starting with two dashes is
    // refused in the table further down. With nothing declared, "--other" cannot be known to want
    // a value, so "w" stays positional.
    return std::vector<ParseArgsAccepts::ParamType>{
        ParseCase{"double dash ends options", view_options, {"ls", "--", "--file"}, {}, {"--file"}},
        ParseCase{
            "single dash words are positional", view_options, {"ls", "-x", "-", "-5", ""}, {}, {"-x", "-", "-5", ""}},
        ParseCase{"value as next word", level_options, {"log", "--level", "debug", "app"}, {"--level=debug"}, {"app"}},
        ParseCase{"value after equals", level_options, {"log", "--level=debug", "app"}, {"--level=debug"}, {"app"}},
        ParseCase{"next word may be a negative number", level_options, {"log", "--level", "-1"}, {"--level=-1"}, {}},
        ParseCase{"next word may be a lone dash", level_options, {"log", "--level", "-"}, {"--level=-"}, {}},
        ParseCase{"next word may be empty", level_options, {"log", "--level", ""}, {"--level="}, {}},
        ParseCase{"empty value after equals", level_options, {"log", "--level="}, {"--level="}, {}},
        ParseCase{"value keeps further equals", level_options, {"log", "--level=a=b"}, {"--level=a=b"}, {}},
        ParseCase{"flag and value together",
                  view_options,
                  {"v", "a", "--file", "--view=x", "b"},
                  {"--file", "--view=x"},
                  {"a", "b"}},
        ParseCase{"empty declared takes anything",
                  {},
                  {"v", "--anything=1", "--other", "w"},
                  {"--anything=1", "--other"},
                  {"w"}},
        ParseCase{"empty declared never takes the next word", {}, {"v", "--other", "w"}, {"--other"}, {"w"}},
        ParseCase{"word zero is never a word", {}, {"--verb"}, {}, {}},
        ParseCase{
            "repeats kept in order", Declared{"--src="}, {"cp", "--src=a", "--src", "b"}, {"--src=a", "--src=b"}, {}}};
}

INSTANTIATE_TEST_SUITE_P(Table, ParseArgsAccepts, testing::ValuesIn(table_parse_args_accepts_cases()),
                         [](const auto& info) {
                             std::string name;
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter name, so "value as next word" becomes
                             // "value_as_next_word". The cast in the loop is needed because
                             // isalnum is undefined for a negative char.
                             for (char c : std::string(info.param.what))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// The message is compared whole, so changing the wording or punctuation in the parser means
// changing these rows too.
struct RefuseCase {
    Declared declared;
    Words words;
    std::string message;
};

void PrintTo(const RefuseCase& c, std::ostream* out) { *out << testing::PrintToString(c.words); }

class ParseArgsRefuses : public testing::TestWithParam<RefuseCase> {};

TEST_P(ParseArgsRefuses, WithTheExactMessage) {
    auto args = parse_args(GetParam().words, GetParam().declared);
    // error() may be read only once the parse is known to have failed, hence ASSERT and not
    // EXPECT.
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error(), GetParam().message);
}

std::vector<ParseArgsRefuses::ParamType> table_parse_args_refuses_cases() {
    // One bad option refuses the whole parse, even after a good one: "--view=x" does not save
    // "--nope=1", which is named without its "=1". A flag refuses "--file=" as well, since the "="
    // alone counts as giving a value. "--" is not taken as the value of --view. In the last row
    // the name is declared both ways and the flag form, listed first, decides.
    return std::vector<ParseArgsRefuses::ParamType>{
        RefuseCase{view_options, {"v", "--fil"}, "--fil: no such option — this takes --file, --memory, --view"},
        RefuseCase{view_options, {"v", "--FILE"}, "--FILE: no such option — this takes --file, --memory, --view"},
        RefuseCase{view_options,
                   {"v", "--view=x", "--nope=1"},
                   "--nope: no such option — this takes --file, --memory, --view"},
        RefuseCase{view_options, {"v", "--file=1"}, "--file: takes no value"},
        RefuseCase{view_options, {"v", "--file="}, "--file: takes no value"},
        RefuseCase{level_options,
                   {"log", "--level"},
                   "--level needs a value — say `--level <value>`, or `--level=<value>` if it begins with a dash"},
        RefuseCase{level_options,
                   {"log", "--level", "--x"},
                   "--level needs a value — say `--level <value>`, or `--level=<value>` if it begins with a dash"},
        RefuseCase{view_options,
                   {"v", "--view", "--", "x"},
                   "--view needs a value — say `--view <value>`, or `--view=<value>` if it begins with a dash"},
        RefuseCase{Declared{"--level", "--level="}, {"log", "--level=1"}, "--level: takes no value"}};
}

// No name generator is given, so these tests are numbered by row; a row put in the middle shifts
// the names of those after it.
INSTANTIATE_TEST_SUITE_P(Table, ParseArgsRefuses, testing::ValuesIn(table_parse_args_refuses_cases()));

TEST(ArgsLookup, FindGivesFirstAndAllGivesEveryValueInOrder) {
    // The positional "x" between the two --src options checks that it neither ends option parsing
    // nor disturbs their order.
    auto args = parse_args({"cp", "--src=a", "x", "--src=b", "--force"}, Declared{"--src=", "--force", "--dry"});
    ASSERT_TRUE(args.has_value()) << args.error();
    ASSERT_NE(args->find("--src"), nullptr);
    EXPECT_EQ(*args->find("--src"), "a");
    EXPECT_EQ(args->all("--src"), (Words{"a", "b"}));
    ASSERT_NE(args->find("--force"), nullptr);
    EXPECT_EQ(*args->find("--force"), "");
    // Index 2 is --force, because "x" went to words and the options are --src=a, --src=b, --force.
    // find gives an empty string for a flag, so only has_value tells it from an option given an
    // empty value.
    EXPECT_FALSE(args->options[2].has_value);
    // Declared but not given yields null, unlike a given flag, which yields a pointer to an empty
    // string.
    EXPECT_EQ(args->find("--dry"), nullptr);
    // Names are stored with their dashes, so a lookup without them finds nothing.
    EXPECT_EQ(args->find("src"), nullptr);
    EXPECT_TRUE(args->all("--dry").empty());
}

// Gives an Args holding the single option --n with the value exactly as passed, so spaces and
// signs reach the conversion untouched.
Args with_value(const std::string& value) {
    Args args;
    args.options.push_back({"--n", value, true});
    return args;
}

struct NumberCase {
    std::string value;
    std::int64_t expected;
};

void PrintTo(const NumberCase& c, std::ostream* out) { *out << testing::PrintToString(c.value); }

class WholeNumberAccepts : public testing::TestWithParam<NumberCase> {};

TEST_P(WholeNumberAccepts, Decimal) {
    // The fallback 99 equals no expected value in the table, so a conversion that wrongly fell
    // back would show.
    auto n = with_value(GetParam().value).number("--n", 99);
    ASSERT_TRUE(n.has_value()) << n.error();
    EXPECT_EQ(*n, GetParam().expected);
}

std::vector<WholeNumberAccepts::ParamType> table_whole_number_accepts_cases() {
    // The last two rows are the ends of the 64-bit range; the refusal table below starts one step
    // beyond each.
    return std::vector<WholeNumberAccepts::ParamType>{
        NumberCase{"0", 0}, NumberCase{"007", 7}, NumberCase{"-12", -12},
        NumberCase{"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        NumberCase{"9223372036854775807", std::numeric_limits<std::int64_t>::max()}};
}

INSTANTIATE_TEST_SUITE_P(Table, WholeNumberAccepts, testing::ValuesIn(table_whole_number_accepts_cases()));

class WholeNumberRefuses : public testing::TestWithParam<std::string> {};

TEST_P(WholeNumberRefuses, NamingTheValueAsWritten) {
    // The fallback stands in only for an absent option: a value that is present but malformed must
    // give an error, not 0.
    auto n = with_value(GetParam()).number("--n", 0);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error(), "--n: '" + GetParam() + "' is not a number");
}

std::vector<WholeNumberRefuses::ParamType> table_whole_number_refuses_cases() {
    // The first two are out of range by one and get the same message as malformed text. Spaces
    // around the digits are refused here, while real_number accepts them.
    return std::vector<WholeNumberRefuses::ParamType>{"9223372036854775808",
                                                      "-9223372036854775809",
                                                      "+5",
                                                      " 5",
                                                      "5 ",
                                                      "0x10",
                                                      "1_000",
                                                      "1,000",
                                                      "-",
                                                      "--1",
                                                      "1.0",
                                                      "5x"};
}

INSTANTIATE_TEST_SUITE_P(Table, WholeNumberRefuses, testing::ValuesIn(table_whole_number_refuses_cases()));

class RealNumberAccepts : public testing::TestWithParam<std::pair<std::string, double>> {};

TEST_P(RealNumberAccepts, GeneralNotation) {
    auto n = with_value(GetParam().first).real_number("--n", 99);
    ASSERT_TRUE(n.has_value()) << n.error();
    // Compares within four units in the last place, so the decimal text need not convert to the
    // bit-identical double.
    EXPECT_DOUBLE_EQ(*n, GetParam().second);
}

std::vector<RealNumberAccepts::ParamType> table_real_number_accepts_cases() {
    // Spaces, tabs and line ends around the number are skipped, as in "\t1e-3\r\n", which gives
    // 0.001.
    return std::vector<RealNumberAccepts::ParamType>{
        std::pair<std::string, double>{" 2.5 ", 2.5}, std::pair<std::string, double>{"1e3", 1000},
        std::pair<std::string, double>{"-0.125", -0.125}, std::pair<std::string, double>{"\t1e-3\r\n", 0.001},
        std::pair<std::string, double>{"42", 42}};
}

INSTANTIATE_TEST_SUITE_P(Table, RealNumberAccepts, testing::ValuesIn(table_real_number_accepts_cases()));

class RealNumberRefuses : public testing::TestWithParam<std::string> {};

TEST_P(RealNumberRefuses, NamingTheValueAsWritten) {
    auto n = with_value(GetParam()).real_number("--n", 0);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error(), "--n: '" + GetParam() + "' is not a number");
}

std::vector<RealNumberRefuses::ParamType> table_real_number_refuses_cases() {
    // "1e999" is beyond the range of a double and is refused instead of becoming infinity. The
    // lone space counts as a malformed value, not as an empty one, so it gets the "is not a
    // number" message with the space quoted.
    return std::vector<RealNumberRefuses::ParamType>{"inf", "nan", "-inf", "1,5", "1e999", "0x1p3", " ", "2.5.1", "+1"};
}

INSTANTIATE_TEST_SUITE_P(Table, RealNumberRefuses, testing::ValuesIn(table_real_number_refuses_cases()));

// `--level=` is present with an empty value, so the fallback 1 is not used and the message differs
// from the one for malformed text.
TEST(ArgsNumbers, EmptyValueNeedsANumber) {
    auto args = parse_args({"log", "--level="}, level_options);
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(args->number("--level", 1).error(), "--level needs a number");
    EXPECT_EQ(args->real_number("--level", 1).error(), "--level needs a number");
}

TEST(ArgsNumbers, AbsentOptionGivesTheFallbackUnchecked) {
    Args args;
    EXPECT_EQ(args.number("--n", std::numeric_limits<std::int64_t>::min()).value(),
              std::numeric_limits<std::int64_t>::min());
    // NaN is refused as text but passes through as a fallback. isnan is needed because NaN never
    // compares equal to itself.
    EXPECT_TRUE(std::isnan(args.real_number("--n", std::numeric_limits<double>::quiet_NaN()).value()));
}

}  // namespace
