/*
 * Pins down the parameter text format from both ends: how text is cut into entries, how entries
 * change a record, and how written text reads back. Table rows drive the first two. Split rows
 * compare whole entries, while apply rows run on a record filled with 0x11 and compare all of it,
 * so a stray write or a half-applied text shows up. The apply and round-trip tests share the
 * descriptor `k`, whose offsets the expected bytes are worked out from. The last test covers the
 * looser reading of numbers out of a displayed field, which skips what it cannot read instead of
 * refusing.
 */
#include "plugins/devices/cpp/schema/params.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "plugins/devices/cpp/schema/rich_writer.hpp"
#include "tests/plugins/devices/cpp/record_bytes.hpp"

namespace {

using schema::FieldDescriptor;
using schema::FieldType;
using schema::ParamEntry;
using schema::ParamError;
using schema::ValueLabel;
using schema_test::bytes;
using schema_test::Bytes;
using schema_test::hex;

// The expected entries view string literals, not `text`, so they stay valid when the test
// framework copies the case.
struct SplitCase {
    std::string text;
    std::vector<ParamEntry> entries;
};

// GoogleTest finds this by the type's namespace and uses it when it prints a parameter.
// PrintToString quotes the text and escapes its newlines, which keeps a case on one line.
void PrintTo(const SplitCase& c, std::ostream* out) { *out << testing::PrintToString(c.text); }

class SplitParams : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitParams, CutsItemsOutsideBracketsAndSplitsNameFromValue) {
    // The entries view the text they were cut from. The parameter outlives the comparison; a
    // temporary string passed to a separate call beforehand would not.
    EXPECT_EQ(schema::split_params(GetParam().text), GetParam().entries);
}

// For the common case, where the last flag, a missing value, follows from an empty value. Rows
// that break this rule are spelled out in the table: `a: ""` has an empty value that is present.
ParamEntry entry(std::string_view name, std::string_view value, std::string_view item) {
    return {name, value, item, value.empty()};
}

// A name ends at the first colon, equals sign or blank. `gain=5` therefore gives 5, but in `gain =
// 5` the blank ends the name and the value keeps its equals sign. Commas and newlines cut only
// outside brackets, and surplus closing brackets, as in `a: ]], b: 1`, do not stop the next comma
// from cutting. Quotes come off only as a pair, so `"x` keeps its single one, and blanks inside a
// pair are kept.
std::vector<SplitParams::ParamType> grammar_split_params_cases() {
    return std::vector<SplitParams::ParamType>{
        SplitCase{"", {}}, SplitCase{" \n\t\n,, \r\n# comment\n  # indented comment", {}},
        SplitCase{"gain: 5", {entry("gain", "5", "gain: 5")}}, SplitCase{"gain=5", {entry("gain", "5", "gain=5")}},
        SplitCase{"gain 5", {entry("gain", "5", "gain 5")}}, SplitCase{"gain = 5", {entry("gain", "= 5", "gain = 5")}},
        SplitCase{"gain:\t\"5\" \r", {entry("gain", "5", "gain:\t\"5\"")}},
        SplitCase{"gain: \" 5 \"", {entry("gain", " 5 ", "gain: \" 5 \"")}},
        SplitCase{"v: [1, 2], x: 3", {entry("v", "[1, 2]", "v: [1, 2]"), entry("x", "3", "x: 3")}},
        SplitCase{"v: [[1,\n2], 3]\ny:4", {entry("v", "[[1,\n2], 3]", "v: [[1,\n2], 3]"), entry("y", "4", "y:4")}},
        SplitCase{"a: ]], b: 1", {entry("a", "]]", "a: ]]"), entry("b", "1", "b: 1")}},
        SplitCase{"gain", {{"", "", "gain", true}}}, SplitCase{"gain:", {{"gain", "", "gain:", true}}},
        SplitCase{"gain :  ", {{"gain", ":", "gain :", false}}}, SplitCase{": 5", {{"", "5", ": 5", false}}},
        SplitCase{"=", {{"", "", "=", true}}}, SplitCase{"a: \"\"", {{"a", "", "a: \"\"", false}}},
        SplitCase{"a: \"x", {{"a", "\"x", "a: \"x", false}}},
        // Quotes do not protect commas.
        SplitCase{"a: \"b, c\"", {{"a", "\"b", "a: \"b", false}, {"", "", "c\"", true}}},
        SplitCase{"# K\nmode: 1\ngain: 2.5\n", {entry("mode", "1", "mode: 1"), entry("gain", "2.5", "gain: 2.5")}}};
}

INSTANTIATE_TEST_SUITE_P(Grammar, SplitParams, testing::ValuesIn(grammar_split_params_cases()));

constexpr ValueLabel on_off[] = {{0, "off", schema::Style::none}, {1, "on", schema::Style::none}};
constexpr ValueLabel modes[] = {{0, "Off", schema::Style::none}, {1, "Running", schema::Style::none}};

// Byte 55, between `top` and `rate`, belongs to no field. `tail` starts at 64, the record's size,
// and takes no bytes. The limits of `rate` are in shown units: with scale 10, the bounds 10 and 50
// allow stored values from 1 to 5.
constexpr FieldDescriptor k_fields[] = {
    {.name = "mode", .type = FieldType::enumeration, .offset = 0, .size = 4, .values = modes},
    {.name = "gain", .type = FieldType::f32, .offset = 4, .size = 4},
    {.name = "pair", .type = FieldType::range, .offset = 8, .size = 16, .count = 2},
    {.name = "lim", .type = FieldType::range_f32, .offset = 24, .size = 8},
    {.name = "ip", .type = FieldType::u8, .offset = 32, .size = 4, .count = 4},
    {.name = "v", .type = FieldType::f32, .offset = 36, .size = 8, .count = 2},
    {.name = "x", .type = FieldType::u16, .offset = 44, .size = 2, .scale = 0.1},
    {.name = "flag", .type = FieldType::boolean, .offset = 46, .size = 1, .storage = FieldType::u8},
    {.name = "sw", .type = FieldType::enumeration, .offset = 47, .size = 1, .values = on_off},
    {.name = "note", .type = FieldType::text, .offset = 48, .size = 4, .count = 4},
    {.name = "raw", .type = FieldType::bytes, .offset = 52, .size = 2},
    {.name = "top", .type = FieldType::u8, .offset = 54, .size = 1, .has_max = true, .max = 100, .readonly = true},
    {.name = "rate",
     .type = FieldType::range,
     .offset = 56,
     .size = 8,
     .has_min = true,
     .has_max = true,
     .min = 10,
     .max = 50,
     .scale = 10},
    {.name = "tail", .type = FieldType::u16, .offset = 64, .size = 0, .count = 0},
};

// The size must stay in step with params_filled and with the source bytes of the round-trip test,
// which are both 64 bytes long.
constexpr schema::StructDescriptor k = {.name = "K", .size = 64, .fields = k_fields};

// One row of the table. An empty error message marks a row that must succeed; in the others
// `written` is left empty and not looked at, because the record has to stay as it was.
struct ApplyCase {
    std::string what;
    std::string text;
    Bytes written;  // the whole record after a success, from the 0x11-filled record
    std::vector<std::string> changed;
    ParamError error = {};
};

void PrintTo(const ApplyCase& c, std::ostream* out) { *out << c.what; }

class ApplyParams : public testing::TestWithParam<ApplyCase> {};

// Not zero, so bytes written as zero can be told from bytes left alone: `mode: 1` must turn four
// bytes of 0x11 into 01 00 00 00.
Bytes params_filled() { return Bytes(64, std::byte{0x11}); }

// Little-endian bytes at an offset of the 0x11-filled record.
Bytes with(std::initializer_list<std::pair<std::size_t, Bytes>> parts) {
    // Starts from the untouched record, so whatever no part covers is expected to remain 0x11.
    // Each part must end within the 64 bytes, as the copy does not check; where parts overlap, the
    // later one wins.
    Bytes record = params_filled();
    for (const auto& [offset, part] : parts)
        std::copy(part.begin(), part.end(), record.begin() + static_cast<std::ptrdiff_t>(offset));
    return record;
}

TEST_P(ApplyParams, AppliesEveryEntryOrNone) {
    const ApplyCase& c = GetParam();
    Bytes record = params_filled();
    // Both outputs start with leftovers, so the row also checks that they are reset: a success
    // must clear the error, and a refusal must empty the list of changes.
    ParamError error{"stale", "stale", "stale"};
    std::vector<std::string> changed{"stale"};
    bool applied = schema::apply_params(k, record.data(), c.text, &error, &changed);
    EXPECT_EQ(applied, c.error.message.empty());
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(changed, c.changed);
    // After a refusal the record must be entirely 0x11, even where good entries came before the
    // bad one. Hex text makes a mismatch readable.
    EXPECT_EQ(hex(record), hex(c.error.message.empty() ? c.written : params_filled()));
}

// Rows with a message must leave no trace. `gain: 1, mode: oops, c: 2` reports `c`, not `mode`, so
// names are checked through the whole text before any value is parsed. Values are in stored units:
// `x: 123` stores 7B 00 despite its scale, and `x: 12.3` is refused. Limits apply to shown values,
// so for `rate` a 6 becomes 60, over 50, and a 0 stays 0, under 10. Integer ranges take a dash and
// float ranges two dots. For `gain`, 2.5 is the single 0x40200000, stored as 00 00 20 40.
std::vector<ApplyParams::ParamType> table_apply_params_cases() {
    return std::vector<ApplyParams::ParamType>{
        ApplyCase{"nothing", "", params_filled(), {}},
        ApplyCase{"comments only", "# K\n\n# more\n", params_filled(), {}},
        ApplyCase{"enum and f32",
                  "# K\nmode: 1\ngain: 2.5\n",
                  with({{0, bytes({1, 0, 0, 0})}, {4, bytes({0, 0, 0x20, 0x40})}}),
                  {"mode", "gain"}},
        ApplyCase{"a field named twice", "gain: 1, gain: 2", with({{4, bytes({0, 0, 0, 0x40})}}), {"gain", "gain"}},
        ApplyCase{"labels without case",
                  "sw: ON, mode: running, flag: on",
                  with({{47, bytes({1})}, {0, bytes({1, 0, 0, 0})}, {46, bytes({1})}}),
                  {"sw", "mode", "flag"}},
        ApplyCase{"quoted value trimmed again", "gain: \" 2.5 \"", with({{4, bytes({0, 0, 0x20, 0x40})}}), {"gain"}},
        ApplyCase{"ranges",
                  "pair: [5-10, 20 - 0x1e]",
                  with({{8, bytes({5, 0, 0, 0, 10, 0, 0, 0, 20, 0, 0, 0, 30, 0, 0, 0})}}),
                  {"pair"}},
        ApplyCase{"ranges with one bracket",
                  "pair: [1-2,3-4",
                  with({{8, bytes({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0})}}),
                  {"pair"}},
        ApplyCase{"float range", "lim: [0.5..1.5]", with({{24, bytes({0, 0, 0, 0x3F, 0, 0, 0xC0, 0x3F})}}), {"lim"}},
        ApplyCase{
            "negative float range", "lim: -2 .. -1e0", with({{24, bytes({0, 0, 0, 0xC0, 0, 0, 0x80, 0xBF})}}), {"lim"}},
        ApplyCase{"dotted u8 list", "ip: 192.168.0.1", with({{32, bytes({0xC0, 0xA8, 0, 1})}}), {"ip"}},
        ApplyCase{"bracketed u8 list", "ip: [192, 168, 0, 0x01]", with({{32, bytes({0xC0, 0xA8, 0, 1})}}), {"ip"}},
        ApplyCase{"f32 list", "v: [1.5, 2.5]", with({{36, bytes({0, 0, 0xC0, 0x3F, 0, 0, 0x20, 0x40})}}), {"v"}},
        ApplyCase{"stored units", "x: 123", with({{44, bytes({0x7B, 0})}}), {"x"}},
        ApplyCase{"read-only is not consulted", "top: 7", with({{54, bytes({7})}}), {"top"}},
        // As written the bounds lie below the minimum 10; their shown values, 10 and 50, do not.
        ApplyCase{
            "range limits on shown values", "rate: [1-5]", with({{56, bytes({1, 0, 0, 0, 5, 0, 0, 0})}}), {"rate"}},
        ApplyCase{"no separator", "gain", {}, {}, {"gain", "", "expected `name: value`"}},
        ApplyCase{"no value", "gain:", {}, {}, {"gain", "", "missing value"}},
        ApplyCase{"unknown field", "gian: 1", {}, {}, {"gian", "1", "unknown field"}},
        ApplyCase{"an empty name", ": 1", {}, {}, {"", "1", "unknown field"}},
        ApplyCase{"equals after a blank", "gain = 5", {}, {}, {"gain", "= 5", "bad value"}},
        ApplyCase{"structure before values", "gain: 1, mode: oops, c: 2", {}, {}, {"c", "2", "unknown field"}},
        ApplyCase{"bad value after good ones", "gain: 1, mode: oops", {}, {}, {"mode", "oops", "bad value"}},
        ApplyCase{"too few ranges", "pair: [5-10]", {}, {}, {"pair", "[5-10]", "bad value"}},
        ApplyCase{"too many ranges", "pair: [1-2, 3-4, 5-6]", {}, {}, {"pair", "[1-2, 3-4, 5-6]", "bad value"}},
        ApplyCase{"trailing comma", "pair: [1-2, 3-4,]", {}, {}, {"pair", "[1-2, 3-4,]", "bad value"}},
        ApplyCase{"backwards range", "pair: [10-5, 20-30]", {}, {}, {"pair", "[10-5, 20-30]", "bad value"}},
        ApplyCase{"range without dash", "pair: [5, 6]", {}, {}, {"pair", "[5, 6]", "bad value"}},
        ApplyCase{"negative lower bound", "pair: [-1-5, 6-7]", {}, {}, {"pair", "[-1-5, 6-7]", "bad value"}},
        ApplyCase{
            "range beyond u32", "pair: [0-4294967296, 1-2]", {}, {}, {"pair", "[0-4294967296, 1-2]", "bad value"}},
        ApplyCase{"float range with a dash", "lim: [0.5-1.5]", {}, {}, {"lim", "[0.5-1.5]", "bad value"}},
        ApplyCase{"float range of dots", "lim: ..", {}, {}, {"lim", "..", "bad value"}},
        ApplyCase{"float range inf", "lim: 0..inf", {}, {}, {"lim", "0..inf", "bad value"}},
        ApplyCase{"range above the limit", "rate: [1-6]", {}, {}, {"rate", "[1-6]", "bad value"}},
        ApplyCase{"range below the limit", "rate: [0-5]", {}, {}, {"rate", "[0-5]", "bad value"}},
        ApplyCase{"short dotted list", "ip: 192.168.0", {}, {}, {"ip", "192.168.0", "bad value"}},
        ApplyCase{"empty piece", "ip: 192..0.1", {}, {}, {"ip", "192..0.1", "bad value"}},
        ApplyCase{"open bracket", "ip: [1, 2, 3, 4", {}, {}, {"ip", "[1, 2, 3, 4", "bad value"}},
        ApplyCase{"empty list", "ip: []", {}, {}, {"ip", "[]", "bad value"}},
        ApplyCase{"u8 element too big", "ip: 1.2.3.256", {}, {}, {"ip", "1.2.3.256", "bad value"}},
        ApplyCase{"spaces are no separators", "v: 1.5 2.5", {}, {}, {"v", "1.5 2.5", "bad value"}},
        ApplyCase{"a float list is not dotted", "v: 1.5.2", {}, {}, {"v", "1.5.2", "bad value"}},
        ApplyCase{"shown units refused", "x: 12.3", {}, {}, {"x", "12.3", "bad value"}},
        ApplyCase{"text", "note: abc", {}, {}, {"note", "abc", "bad value"}},
        ApplyCase{"bytes", "raw: 1", {}, {}, {"raw", "1", "bad value"}},
        ApplyCase{"tail array", "tail: 1", {}, {}, {"tail", "1", "bad value"}},
        ApplyCase{"limit", "top: 101", {}, {}, {"top", "101", "bad value"}}};
}

INSTANTIATE_TEST_SUITE_P(Table, ApplyParams, testing::ValuesIn(table_apply_params_cases()));

// `b` covers bytes 1 to 4 of a record that has only 0 to 3. The text names just `a`, which does
// fit, and is still refused: the layout of every field is checked before an entry is applied.
TEST(ApplyParams, RefusesADescriptorWhoseFieldDoesNotFit) {
    // Static because a constexpr descriptor may refer only to objects with static storage; a plain
    // local array would not compile.
    static constexpr FieldDescriptor fields[] = {{.name = "a", .type = FieldType::u8, .size = 1},
                                                 {.name = "b", .type = FieldType::u32, .offset = 1, .size = 4}};
    static constexpr schema::StructDescriptor short_record = {.name = "S", .size = 4, .fields = fields};
    Bytes record(4, std::byte{0});
    ParamError error;
    EXPECT_FALSE(schema::apply_params(short_record, record.data(), "a: 1", &error, nullptr));
    // The error names the field that does not fit, and its value is empty because no entry of the
    // text is to blame.
    EXPECT_EQ(error, (ParamError{"b", "", "field layout does not fit the block; use the matching descriptor"}));
    EXPECT_EQ(hex(record), hex(Bytes(4, std::byte{0})));
}

// Null is accepted for either output, on success and on refusal. The refused second text must
// leave the 2 written by the first, which is the single 0x40000000.
TEST(ApplyParams, WorksWithoutErrorOrChangedLists) {
    Bytes record = params_filled();
    EXPECT_TRUE(schema::apply_params(k, record.data(), "gain: 2", nullptr, nullptr));
    EXPECT_FALSE(schema::apply_params(k, record.data(), "gain: x", nullptr, nullptr));
    EXPECT_EQ(hex(record), hex(with({{4, bytes({0, 0, 0, 0x40})}})));
}

// Everything the parameter writer emits reads back into a zeroed record.
TEST(ApplyParams, ReadsBackWhatWriteParamsTextWrote) {
    // Values that are easy to lose in text: -1.1 has no exact binary form and needs enough digits,
    // -0 needs its sign, and the least single, about 1.4e-45, must not collapse to zero. `x` holds
    // 65535, the largest it can. `rate` holds 2 to 3, shown as 20 to 30 and so within its limits.
    Bytes source = bytes({1,    0,    0,    0,    0xCD, 0xCC, 0x8C, 0xBF,                            // mode, gain -1.1
                          5,    0,    0,    0,    10,   0,    0,    0,    20, 0, 0, 0, 30, 0, 0, 0,  // pair
                          0,    0,    0xC0, 0xBF, 0,    0,    0x80, 0x3F,                            // lim -1.5..1
                          10,   0,    0,    7,                                                       // ip
                          0x00, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00,  // v: -0, the least single
                          0xFF, 0xFF, 1,    1,                             // x, flag, sw
                          'a',  'b',  'c',  'd',  0xEE, 0xEE, 9,    0,     // note, raw, top
                          2,    0,    0,    0,    3,    0,    0,    0});   // rate
    std::string text = schema::write_params_text(k, source.data());
    // Zeroed rather than filled with 0x11, so a field the text fails to carry differs from its
    // source wherever that is not zero.
    Bytes record(64, std::byte{0});
    ParamError error;
    // This also shows that the writer emits no entry for `note`, `raw` or `tail`: a text, bytes or
    // empty-array field refuses every value given to it above, and one refusal would reject the
    // whole text.
    ASSERT_TRUE(schema::apply_params(k, record.data(), text, &error, nullptr)) << text << error.message;
    for (const auto& field : k.fields) {
        // These have no value to compare. `note`, `raw` and `top` hold bytes in the source that
        // are not expected to come back.
        if (field.readonly || field.type == FieldType::text || field.type == FieldType::bytes || field.count == 0)
            continue;
        auto from = static_cast<std::ptrdiff_t>(field.offset);
        auto to = from + static_cast<std::ptrdiff_t>(field.size);
        // Compared field by field, which also leaves out byte 55, as it belongs to no field.
        EXPECT_EQ(hex(Bytes(record.begin() + from, record.begin() + to)),
                  hex(Bytes(source.begin() + from, source.begin() + to)))
            << field.name;
    }
}

// Takes one outer pair of brackets off, cuts at commas and drops each piece that is not a number,
// without failing the rest. `[[1]]` leaves the piece `[1]`, which is no number, so the result is
// empty. 1e999 lies beyond a double and is dropped too, while the 2 after it stays. Hex works with
// a sign: -0x2 gives -2.
TEST(FieldNumbers, ReadsEveryPieceThatIsANumber) {
    struct Case {
        std::string value;
        std::vector<double> numbers;
    };
    const Case cases[] = {{"[1, 0x10, abc, , 2.5]", {1, 16, 2.5}},
                          {"]", {}},
                          {"7", {7}},
                          {" [ -1e3 ,+4, -0x2 ] ", {-1000, 4, -2}},
                          {"[[1]]", {}},
                          {"1e999, 2", {2}},
                          {"", {}}};
    for (const auto& c : cases) {
        schema::RichField field;
        field.value = c.value;
        EXPECT_EQ(schema::field_numbers(field), c.numbers) << c.value;
    }
    // A written infinity counts as a number and keeps its sign, unlike 1e999, which is dropped
    // rather than turned into infinity.
    schema::RichField infinite;
    infinite.value = "[inf, -inf]";
    auto numbers = schema::field_numbers(infinite);
    // Stops here if the count is wrong, since the next line indexes both numbers.
    ASSERT_EQ(numbers.size(), 2u);
    EXPECT_TRUE(std::isinf(numbers[0]) && std::isinf(numbers[1]) && numbers[1] < 0);
}

}  // namespace
