/*
 * Checks the reader that turns a small indented key and value text into a document with typed
 * fields. Whole documents are compared first, then two tables drive the rest: one lists lines
 * added to a single field and the changes they make, the other lists texts that must be refused
 * and the exact message. Each refused text goes through all three entry points, which throw,
 * return an error or fall back to an empty document.
 */
#include "plugins/devices/cpp/schema/rich_doc.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using schema::EnumEntry;
using schema::FieldType;
using schema::RichDoc;
using schema::RichField;
using schema::Role;
using schema::Style;

// The indentation carries the structure: 2 starts a field, 4 holds its metadata, 6 starts an enum
// entry and 8 continues it.
const std::string example =
    "struct: Example\n"
    "caption: Example parameters\n"
    "role: params\n"
    "fields:\n"
    "  - name: level\n"
    "    caption: Fill level\n"
    "    type: f32\n"
    "    unit: %\n"
    "    format: .1f\n"
    "    min: 0\n"
    "    max: 100\n"
    "    value: 42.5\n"
    "  - name: mode\n"
    "    type: enum\n"
    "    value: 1\n"
    "    values:\n"
    "      - value: 0\n"
    "        label: Off\n"
    "      - value: 1\n"
    "        label: Running\n"
    "        style: ok\n";

// The document the example must read as, built by hand. Whatever the text leaves out, such as the
// count or the caption of "mode", stays at the default of RichField.
RichDoc example_doc() {
    RichDoc doc;
    doc.name = "Example";
    doc.caption = "Example parameters";
    RichField level;
    level.name = "level";
    level.caption = "Fill level";
    level.type = FieldType::f32;
    level.unit = "%";
    level.format = ".1f";
    // The flags tell a limit of 0 from no limit at all. The text gives min as 0, which is already
    // the default here, so only its flag has to be set.
    level.has_min = level.has_max = true;
    level.max = 100;
    // A field's value is kept as text whatever its type, so 42.5 is compared as a string, not as a
    // number.
    level.value = "42.5";
    RichField mode;
    mode.name = "mode";
    mode.type = FieldType::enumeration;
    mode.value = "1";
    mode.values = {{0, "Off", Style::none}, {1, "Running", Style::ok}};
    doc.fields = {level, mode};
    return doc;
}

TEST(ReadRichYaml, ReadsTheExampleDocument) { EXPECT_EQ(schema::read_rich_yaml(example), example_doc()); }

TEST(ReadRichYaml, CarriageReturnsBeforeLineFeedsChangeNothing) {
    std::string crlf;
    // Each line feed becomes a carriage return and line feed, so a reader that kept the return
    // would end up with values such as "Example\r".
    for (char c : example) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(schema::read_rich_yaml(crlf), example_doc());
    // Without a final line feed, and with comments, blank lines and trailing blanks.
    std::string noisy = "# a comment\n\n" + example.substr(0, example.size() - 1) + "   \t";
    // A line of blanks, an indented comment and a line holding only a tab go between the two
    // fields. None of them may end the list or count as wrong indentation.
    noisy.insert(noisy.find("  - name: mode"), "   \n    # indented comment\n\t\n");
    EXPECT_EQ(schema::read_rich_yaml(noisy), example_doc());
}

TEST(ReadRichYaml, AnEmptyTextIsAnEmptyParamsDocument) {
    // Nothing at all, blank lines only, and comments at any indentation all read as a default
    // document, not as an error.
    for (const char* text : {"", "\n\n", "# only\n   # comments\n \t \n"}) {
        RichDoc doc = schema::read_rich_yaml(text);
        EXPECT_EQ(doc, RichDoc{}) << text;
        EXPECT_EQ(doc.role, Role::params);
    }
}

TEST(ReadRichYaml, DocumentKeysAnywhereAtTheTopLevel) {
    // A repeated document key is allowed and the last one wins: struct ends as "two: 2" and role
    // as data. Repeated fields lists add up instead, giving a then b, and the unknown key is
    // skipped.
    RichDoc doc = schema::read_rich_yaml(
        "struct: one\nfields:\n  - name: a\nrole: status\nstruct: \"two: 2\"\nunknown: x\nfields:\n  - name: b\nrole: "
        "data\n");
    EXPECT_EQ(doc.name, "two: 2");
    EXPECT_EQ(doc.role, Role::data);
    ASSERT_EQ(doc.fields.size(), 2u);
    EXPECT_EQ(doc.fields[0].name, "a");
    EXPECT_EQ(doc.fields[1].name, "b");
    // The status role above was overwritten by a later one, so it is read here on its own.
    EXPECT_EQ(schema::read_rich_yaml("role: status\n").role, Role::status);
}

TEST(ReadRichYaml, AFieldMayStartWithAnyKey) {
    // The item line may carry any metadata key; the name is needed only by the time the field is
    // complete.
    RichDoc doc = schema::read_rich_yaml("fields:\n  - type: u8\n    name: later\n");
    ASSERT_EQ(doc.fields.size(), 1u);
    EXPECT_EQ(doc.fields[0].name, "later");
    EXPECT_EQ(doc.fields[0].type, FieldType::u8);
}

// A field's metadata lines after "  - name: f", and what the field then holds.
struct FieldCase {
    // Shown by PrintTo when a case fails.
    std::string what;
    std::string lines;
    // Applies to a default field the changes that the lines should make, so a case spells out only
    // what differs.
    std::function<void(RichField&)> expect;
};

// GoogleTest finds this overload by argument type and prints the case's description in place of
// its raw bytes.
void PrintTo(const FieldCase& c, std::ostream* out) { *out << c.what; }

class FieldMetadata : public testing::TestWithParam<FieldCase> {};

TEST_P(FieldMetadata, AppliesToTheField) {
    // Starting from defaults and comparing the whole field also catches a line that changes
    // something it should not.
    RichField expected;
    expected.name = "f";
    GetParam().expect(expected);
    RichDoc doc = schema::read_rich_yaml("fields:\n  - name: f\n" + GetParam().lines);
    ASSERT_EQ(doc.fields.size(), 1u);
    EXPECT_EQ(doc.fields[0], expected);
}

std::vector<FieldMetadata::ParamType> table_field_metadata_cases() {
    // Several cases expect no change at all, either because the line states a default, such as
    // step 0 or readonly false, or because it is ignored, such as an unknown key or values written
    // on the same line. A hash inside a value belongs to the value. A backslash just before the
    // closing quote is kept as a backslash and does not escape the quote.
    return std::vector<FieldMetadata::ParamType>{
        FieldCase{"defaults", "", [](RichField&) {}},
        FieldCase{"every text",
                  "    caption: C\n    section: S\n    description: D d\n    "
                  "unit: V\n    format: .2f\n",
                  [](RichField& f) {
                      f.caption = "C";
                      f.section = "S";
                      // Blanks inside unquoted text are kept.
                      f.description = "D d";
                      f.unit = "V";
                      f.format = ".2f";
                  }},
        FieldCase{"range_f32", "    type: range_f32\n", [](RichField& f) { f.type = FieldType::range_f32; }},
        FieldCase{"hexadecimal count", "    count: 0x10\n", [](RichField& f) { f.count = 16; }},
        FieldCase{"signed count", "    count: +2\n", [](RichField& f) { f.count = 2; }},
        FieldCase{"equal limits", "    min: 1\n    max: 1.0\n",
                  [](RichField& f) {
                      // Limits are compared as numbers, so 1 and 1.0 are equal, and equal limits
                      // are allowed; only a minimum above the maximum is refused.
                      f.has_min = f.has_max = true;
                      f.min = f.max = 1;
                  }},
        FieldCase{"exponent limits", "    min: -1e-3\n    max: 2E+3\n",
                  [](RichField& f) {
                      // Exponents are read with a small or capital e and with either sign: -1e-3
                      // gives -0.001 and 2E+3 gives 2000.
                      f.has_min = f.has_max = true;
                      f.min = -0.001;
                      f.max = 2000;
                  }},
        FieldCase{"step 0", "    step: 0\n", [](RichField&) {}},
        FieldCase{"step", "    step: 0.25\n", [](RichField& f) { f.step = 0.25; }},
        FieldCase{"readonly 1", "    readonly: 1\n", [](RichField& f) { f.readonly = true; }},
        FieldCase{"readonly quoted", "    readonly: \"true\"\n", [](RichField& f) { f.readonly = true; }},
        FieldCase{"readonly false", "    readonly: false\n", [](RichField&) {}},
        FieldCase{"readonly 0", "    readonly: 0\n", [](RichField&) {}},
        FieldCase{"caption with a colon", "    caption: a: b\n", [](RichField& f) { f.caption = "a: b"; }},
        FieldCase{"quoted caption with a colon", "    caption: \"a: b\"\n", [](RichField& f) { f.caption = "a: b"; }},
        FieldCase{"escaped line feed", "    description: \"two\\nlines\"\n",
                  [](RichField& f) { f.description = "two\nlines"; }},
        FieldCase{"backslash before the closing quote", "    unit: \"a\\\"\n", [](RichField& f) { f.unit = "a\\"; }},
        FieldCase{"value kept verbatim", "    value: [1, 0x2, x]\n", [](RichField& f) { f.value = "[1, 0x2, x]"; }},
        FieldCase{"empty quoted value", "    value: \"\"\n", [](RichField&) {}},
        FieldCase{"hash inside a value", "    unit: % # not a comment\n",
                  [](RichField& f) { f.unit = "% # not a comment"; }},
        FieldCase{"lock list", "    locks: [ motor ,  pump, ]\n",
                  [](RichField& f) {
                      // Blanks around each name are trimmed, and the empty piece after the last
                      // comma is dropped.
                      f.locks = {"motor", "pump"};
                  }},
        FieldCase{"lock list without brackets", "    locks: motor,,pump\n",
                  [](RichField& f) {
                      // The brackets are optional, and the empty piece between two commas is
                      // dropped as well.
                      f.locks = {"motor", "pump"};
                  }},
        FieldCase{"lock list quoted", "    locks: \"[a, \\\"b\\\"]\"\n",
                  [](RichField& f) {
                      // The outer quotes are undone first, which leaves [a, "b"]. The quotes
                      // around b are then plain characters and stay in the lock's name.
                      f.locks = {"a", "\"b\""};
                  }},
        FieldCase{"unknown keys ignored", "    colour: red\n    widget: dial\n", [](RichField&) {}},
        FieldCase{"values on the same line ignored", "    values: [1, 2]\n", [](RichField&) {}},
        FieldCase{"enum entries",
                  "    values:\n      - value: -1\n        label: \"Minus: "
                  "one\"\n        style: error\n"
                  "      - label: Two\n        value: 0x2\n        style: Warn\n "
                  "       colour: x\n"
                  "        no colon here\n      - value: 3\n",
                  [](RichField& f) {
                      // The second entry starts with its label and gets its value, 0x2 or 2, from
                      // the next line. Its style "Warn" is not recognised because of the capital
                      // and falls back to none, without an error. The unknown key and the line
                      // with no colon inside that entry are skipped, and the third entry keeps an
                      // empty label.
                      f.values = {{-1, "Minus: one", Style::error}, {2, "Two", Style::none}, {3, "", Style::none}};
                  }},
        FieldCase{"later label and style overwrite",
                  "    values:\n      - label: a\n        value: 1\n"
                  "        label: b\n        style: ok\n        style: idle\n",
                  [](RichField& f) {
                      // Label and style may be repeated within an entry and the last one wins. A
                      // repeated value is refused instead, as the refusal table shows.
                      f.values = {{1, "b", Style::idle}};
                  }},
        FieldCase{"metadata after the entries", "    values:\n      - value: 1\n    unit: V\n",
                  [](RichField& f) {
                      // Going back to an indentation of 4 ends the entries but not the field, so
                      // the unit still belongs to it.
                      f.values = {{1, "", Style::none}};
                      f.unit = "V";
                  }},
        // A tab is no indentation: the line closes the field and is an ignored
        // top-level key.
        FieldCase{"tab-indented line", "\ttype: u8\n", [](RichField&) {}}};
}

// Each table row becomes a test of its own, so one failing row does not hide the others.
INSTANTIATE_TEST_SUITE_P(Table, FieldMetadata, testing::ValuesIn(table_field_metadata_cases()));

struct Refusal {
    std::string what;
    std::string text;
    // Compared in full, so a change of wording in the reader has to be made here too.
    std::string message;
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.what; }

class ReadRichYamlRefuses : public testing::TestWithParam<Refusal> {};

// The three entry points must agree on a refused text: the throwing one and the returning one give
// the same message, and the last one hides it behind a default document.
TEST_P(ReadRichYamlRefuses, WithTheExactMessage) {
    const Refusal& c = GetParam();
    try {
        schema::read_rich_yaml(c.text);
        // Reached only when the text was accepted; the text is printed to show which one.
        FAIL() << "read " << c.text;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
    auto doc = schema::parse_rich_doc(c.text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error(), c.message);
    // This result equals that of an empty text, so callers of this entry point cannot tell the two
    // apart.
    EXPECT_EQ(schema::parse_rich_doc_or_empty(c.text), RichDoc{});
}

const std::string one_field = "fields:\n  - name: f\n";
// Ends with the values list open, so a case can go straight on with entries at indentation 6. It
// is built from one_field, which therefore has to be defined above it.
const std::string values = one_field + "    values:\n";

// Messages about a field's metadata begin with the field's name. When the fault is on the item
// line itself, as with "- type: float", no name has been read yet and the message starts with the
// bare colon. Messages about structure, enum entries and field names carry no such prefix.
std::vector<ReadRichYamlRefuses::ParamType> table_read_rich_yaml_refuses_cases() {
    // Number rules differ by key: count takes a leading plus but min does not, and 1e999 is
    // refused because it does not fit a double. Enum values are compared as numbers, so 0 and 0x0
    // are duplicates. Limits are checked when the field is closed, and for that reason the last
    // case reports the limits of the first f and not the repeated name that follows. Unknown keys
    // are ignored, yet repeating one within a field is still an error.
    return std::vector<ReadRichYamlRefuses::ParamType>{
        Refusal{"indented first line", "  struct: x\n", "unexpected rich-YAML indentation"},
        Refusal{"line indented by 3 closes the field", one_field + "   type: u8\n", "unexpected rich-YAML indentation"},
        Refusal{"indented line after the list", one_field + "  x: 1\n", "unexpected rich-YAML indentation"},
        Refusal{"no colon", "struct x\n", "rich YAML needs key: value entries"},
        Refusal{"colon only inside quotes", "\"struct: x\"\n", "rich YAML needs key: value entries"},
        Refusal{"capital role", "role: Status\n", "unknown document role"},
        Refusal{"empty role", "role:\n", "unknown document role"},
        Refusal{"bracketed fields", "fields: [a, b]\n", "fields must be an indented list"},
        Refusal{"item without colon", "fields:\n  - name\n", "a field needs name: value metadata"},
        Refusal{"indentation 5", one_field + "     type: u8\n", "unexpected field indentation"},
        Refusal{"indentation 6 outside values", one_field + "      - value: 1\n", "unexpected field indentation"},
        Refusal{"attribute line without an item", values + "        value: 1\n", "unexpected field indentation"},
        Refusal{"metadata without colon", one_field + "    type\n", "a field needs key: value entries"},
        Refusal{"duplicate unknown key", one_field + "    foo: 1\n    foo: 2\n", "duplicate field metadata: foo"},
        Refusal{"duplicate name key", one_field + "    name: g\n", "duplicate field metadata: name"},
        Refusal{"two values lines", values + "      - value: 1\n    values:\n", "duplicate field metadata: values"},
        Refusal{"type float", one_field + "    type: float\n", "f: invalid type metadata"},
        Refusal{"type with capital", one_field + "    type: U8\n", "f: invalid type metadata"},
        Refusal{"failing first line", "fields:\n  - type: float\n", ": invalid type metadata"},
        Refusal{"count 0", one_field + "    count: 0\n", "f: invalid count metadata"},
        Refusal{"negative count", one_field + "    count: -1\n", "f: invalid count metadata"},
        Refusal{"count 1.0", one_field + "    count: 1.0\n", "f: invalid count metadata"},
        Refusal{"min inf", one_field + "    min: inf\n", "f: invalid min metadata"},
        Refusal{"max nan", one_field + "    max: nan\n", "f: invalid max metadata"},
        Refusal{"min +1", one_field + "    min: +1\n", "f: invalid min metadata"},
        Refusal{"max 1e999", one_field + "    max: 1e999\n", "f: invalid max metadata"},
        Refusal{"negative step", one_field + "    step: -0.5\n", "f: invalid step metadata"},
        Refusal{"empty step", one_field + "    step:\n", "f: invalid step metadata"},
        Refusal{"readonly yes", one_field + "    readonly: yes\n", "f: invalid readonly metadata"},
        Refusal{"enum value x", values + "      - value: x\n", "invalid enum value"},
        Refusal{"second enum value", values + "      - value: 1\n        value: 2\n",
                "invalid or duplicate enum value"},
        Refusal{"attribute value x", values + "      - label: a\n        value: x\n",
                "invalid or duplicate enum value"},
        Refusal{"entry without value", values + "      - label: Off\n", "an enum entry needs a numeric value"},
        Refusal{"entry without colon", values + "      - nothing\n", "an enum entry needs a numeric value"},
        Refusal{"values 0 and 0x0", values + "      - value: 0\n      - value: 0x0\n", "duplicate enum value"},
        Refusal{"same name", "fields:\n  - name: a\n  - name: a\n", "missing or duplicate field name"},
        Refusal{"same name in two lists", "fields:\n  - name: a\nrole: data\nfields:\n  - name: a\n",
                "missing or duplicate field name"},
        Refusal{"no name", "fields:\n  - caption: x\n", "missing or duplicate field name"},
        Refusal{"empty quoted name", "fields:\n  - name: \"\"\n", "missing or duplicate field name"},
        Refusal{"minimum above maximum", one_field + "    min: 5\n    max: 1\n", "f: minimum exceeds maximum"},
        // The first fault ends the read.
        Refusal{"first fault wins", one_field + "    min: 5\n    max: 1\n  - name: f\n", "f: minimum exceeds maximum"}};
}

// Runs every refusal as a separate test, named in failures by its description.
INSTANTIATE_TEST_SUITE_P(Table, ReadRichYamlRefuses, testing::ValuesIn(table_read_rich_yaml_refuses_cases()));

}  // namespace
