/*
 * Checks the rich YAML writer, its quoting and value rendering, and the shorter params text
 * against expected results written by hand. Most of the work rests on one demo record: demo_fields
 * gives the layout, demo_record the bytes at those offsets, and demo_text the YAML the two must
 * produce. That text is compared exactly, then read back and compared with a document built member
 * by member. The demo parts depend on each other, so a changed field, offset or byte needs
 * matching changes in the expected YAML, the expected document and the params text. The other
 * tests use small descriptors of their own for single edge cases.
 */
#include "plugins/devices/cpp/schema/rich_writer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "plugins/devices/cpp/schema/rich_doc.hpp"
#include "plugins/devices/cpp/schema/text.hpp"
#include "tests/plugins/devices/cpp/record_bytes.hpp"
#include "tests/plugins/devices/cpp/typical_block.hpp"

namespace {

using schema::FieldDescriptor;
using schema::FieldType;
using schema::RichDoc;
using schema::RichField;
using schema::Style;
using schema::ValueLabel;
using schema_test::bytes;
using schema_test::Bytes;

// The labels of -1 and 2 need quotes, one for its colon and one for its leading space. Style none
// leaves out the style line, while style 9 has no word and leaves the line with nothing after
// "style: ".
constexpr ValueLabel states[] = {
    {-1, "Fault: hard", Style::error}, {0, "Idle", Style::none}, {2, " padded", Style::ok}, {3, "Odd", Style{9}}};
constexpr ValueLabel flag_bits[] = {{0, "Ready", Style::none}, {1, "Busy", Style::none}};
constexpr std::string_view drive_locks[] = {"motor", "pump"};

// Offsets follow each other without gaps up to byte 47, and samples starts at 48, the end of the
// record, with size 0. Some members are set so that the writer must drop them: counter is a u16
// with entries and a step of -1, and neither appears in the text. Its min of 1.0 / 3 shows the
// rounding to ten digits.
constexpr FieldDescriptor demo_fields[] = {
    {.name = "speed",
     .caption = "Motor speed",
     .section = "Drive",
     .description = "Line one\nline two",
     .unit = "rpm",
     .format = ".1f",
     .type = FieldType::f32,
     .offset = 0,
     .size = 4,
     .has_min = true,
     .has_max = true,
     .min = 0,
     .max = 6000,
     .step = 0.5,
     .locks = drive_locks},
    {.name = "mode", .type = FieldType::enumeration, .offset = 4, .size = 4, .readonly = true, .values = states},
    {.name = "ip", .type = FieldType::u8, .offset = 8, .size = 4, .count = 4},
    {.name = "window", .type = FieldType::range, .offset = 12, .size = 16, .count = 2},
    {.name = "band", .type = FieldType::range_f32, .offset = 28, .size = 8},
    {.name = "blob", .type = FieldType::bytes, .offset = 36, .size = 4},
    {.name = "label", .type = FieldType::text, .offset = 40, .size = 4, .count = 4},
    {.name = "counter",
     .type = FieldType::u16,
     .offset = 44,
     .size = 2,
     .has_min = true,
     .min = 1.0 / 3,
     .step = -1,
     .values = states},
    {.name = "flags", .type = FieldType::bits, .offset = 46, .size = 1, .values = flag_bits},
    {.name = "samples", .type = FieldType::i16, .offset = 48, .size = 0, .count = 0},
};

// The size of 48 is the number of bytes demo_record supplies, including one spare byte after
// flags.
constexpr schema::StructDescriptor demo = {
    .name = "Demo", .caption = "Demo record", .role = schema::Role::status, .size = 48, .fields = demo_fields};

// Numbers are stored low byte first: 00 00 C0 3F is 0x3FC00000, the float 1.5, and 00 00 00 3F is
// 0.5. Each range in window is a pair of 32-bit numbers, 1 and 5, then 7 and 9. The last 0 fills
// the record up to 48 bytes.
Bytes demo_record() {
    return bytes({0x00, 0x00, 0xC0, 0x3F,                                                  // speed 1.5
                  0x02, 0x00, 0x00, 0x00,                                                  // mode 2
                  192,  168,  0,    1,                                                     // ip
                  1,    0,    0,    0,    5,    0,    0,    0,    7, 0, 0, 0, 9, 0, 0, 0,  // window
                  0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x40,                          // band 0.5..2
                  0xDE, 0xAD, 0xBE, 0xEF,                                                  // blob
                  'a',  'b',  'c',  0,                                                     // label
                  7,    0,                                                                 // counter
                  5,                                                                       // flags
                  0});
}

// The line order is the writer's, not the descriptor's: type and value come before unit, and
// description follows the limits. Three kinds of empty value differ here: blob has no value line,
// samples has a quoted empty one, and label renders as four empty items although its bytes hold
// "abc".
const std::string demo_text =
    "struct: Demo\n"
    "caption: Demo record\n"
    "role: status\n"
    "fields:\n"
    "  - name: speed\n"
    "    caption: Motor speed\n"
    "    section: Drive\n"
    "    type: f32\n"
    "    value: 1.5\n"
    "    unit: rpm\n"
    "    format: .1f\n"
    "    min: 0\n"
    "    max: 6000\n"
    "    step: 0.5\n"
    "    description: \"Line one\\nline two\"\n"
    "    locks: [motor, pump]\n"
    "  - name: mode\n"
    "    type: enum\n"
    "    value: 2\n"
    "    readonly: true\n"
    "    values:\n"
    "      - value: -1\n"
    "        label: \"Fault: hard\"\n"
    "        style: error\n"
    "      - value: 0\n"
    "        label: Idle\n"
    "      - value: 2\n"
    "        label: \" padded\"\n"
    "        style: ok\n"
    "      - value: 3\n"
    "        label: Odd\n"
    "        style: \n"
    "  - name: ip\n"
    "    type: u8\n"
    "    count: 4\n"
    "    value: [192, 168, 0, 1]\n"
    "  - name: window\n"
    "    type: range\n"
    "    count: 2\n"
    "    value: [1-5, 7-9]\n"
    "  - name: band\n"
    "    type: range_f32\n"
    "    value: [0.5..2]\n"
    "  - name: blob\n"
    "    type: bytes\n"
    "  - name: label\n"
    "    type: text\n"
    "    count: 4\n"
    "    value: [, , , ]\n"
    "  - name: counter\n"
    "    type: u16\n"
    "    value: 7\n"
    "    min: 0.3333333333\n"
    "  - name: flags\n"
    "    type: bits\n"
    "    value: 5\n"
    "    values:\n"
    "      - value: 0\n"
    "        label: Ready\n"
    "      - value: 1\n"
    "        label: Busy\n"
    "  - name: samples\n"
    "    type: i16\n"
    "    value: \"\"\n";

// The comparison is exact, so a moved line, a lost trailing space after an empty style or another
// number format makes it fail.
TEST(WriteRichYaml, WritesEveryKindOfLine) {
    Bytes record = demo_record();
    EXPECT_EQ(schema::write_rich_yaml(demo, record.data()), demo_text);
}

// Sets only what nearly all fields have; the other members keep their defaults, which must equal
// what the reader leaves when a line is absent.
RichField named(std::string name, FieldType type, std::string value) {
    RichField field;
    field.name = std::move(name);
    field.type = type;
    field.value = std::move(value);
    return field;
}

// What the reader holds differs from the descriptor only where the writer leaves things out.
TEST(WriteRichYaml, ReadsBackAsTheDescriptorSaysWithWhatTheFormatDrops) {
    RichDoc expected;
    expected.name = "Demo";
    expected.caption = "Demo record";
    expected.role = schema::Role::status;
    RichField speed = named("speed", FieldType::f32, "1.5");
    speed.caption = "Motor speed";
    speed.section = "Drive";
    speed.description = "Line one\nline two";
    speed.unit = "rpm";
    speed.format = ".1f";
    // min needs no assignment because its default already equals the written 0. The flag is what
    // tells a limit of 0 from no limit.
    speed.has_min = speed.has_max = true;
    speed.max = 6000;
    speed.step = 0.5;
    speed.locks = {"motor", "pump"};
    RichField mode = named("mode", FieldType::enumeration, "2");
    mode.readonly = true;
    mode.values = {{-1, "Fault: hard", Style::error},
                   {0, "Idle", Style::none},
                   {2, " padded", Style::ok},
                   {3, "Odd", Style::none}};  // a style without a word reads as none
    // The reader keeps a value as text, so a list is expected with its brackets and separators,
    // not as four numbers.
    RichField ip = named("ip", FieldType::u8, "[192, 168, 0, 1]");
    ip.count = 4;
    RichField window = named("window", FieldType::range, "[1-5, 7-9]");
    window.count = 2;
    RichField label = named("label", FieldType::text, "[, , , ]");
    label.count = 4;
    RichField counter = named("counter", FieldType::u16, "7");  // no entries for a u16, no negative step
    counter.has_min = true;
    counter.min = 0.3333333333;  // ten significant digits
    RichField flags = named("flags", FieldType::bits, "5");
    flags.values = {{0, "Ready", Style::none}, {1, "Busy", Style::none}};
    // The order must match demo_fields, since the lists are compared item by item. band shows that
    // a range is put in brackets even when there is just one.
    expected.fields = {speed,
                       mode,
                       ip,
                       window,
                       named("band", FieldType::range_f32, "[0.5..2]"),
                       named("blob", FieldType::bytes, ""),
                       label,
                       counter,
                       flags,
                       named("samples", FieldType::i16, "")};  // a tail array reads back with count 1
    Bytes record = demo_record();
    EXPECT_EQ(schema::read_rich_yaml(schema::write_rich_yaml(demo, record.data())), expected);
}

TEST(WriteRichYaml, NoCaptionLineAndParamsForAnUnknownRole) {
    static constexpr FieldDescriptor one[] = {{.name = "x", .type = FieldType::u16, .size = 2}};
    // The space inside "a b" needs no quotes, unlike one at either end of a text.
    static constexpr schema::StructDescriptor bare = {.name = "a b", .role = schema::Role{7}, .size = 2, .fields = one};
    // Low byte first, so the value is 0x1234, which is 4660.
    Bytes record = bytes({0x34, 0x12});
    EXPECT_EQ(schema::write_rich_yaml(bare, record.data()),
              "struct: a b\nrole: params\nfields:\n  - name: x\n    type: u16\n    value: 4660\n");
    // With no fields there is nothing to read from the record, so a null pointer is enough. The
    // "fields:" line is still written, and the empty name appears as a pair of quotes.
    static constexpr schema::StructDescriptor empty = {.name = "", .role = schema::Role::data};
    EXPECT_EQ(schema::write_rich_yaml(empty, nullptr), "struct: \"\"\nrole: data\nfields:\n");
}

// A lock name with a line feed would split the line; the whole list goes in quotes.
TEST(WriteRichYaml, ALockNameWithALineFeedStaysInItsLine) {
    static constexpr std::string_view locks[] = {"first\nsecond", "other"};
    // A bytes field has no value line, which is why this test can pass a null record.
    static constexpr FieldDescriptor one[] = {{.name = "x", .type = FieldType::bytes, .size = 0, .locks = locks}};
    static constexpr schema::StructDescriptor d = {.name = "L", .fields = one};
    std::string text = schema::write_rich_yaml(d, nullptr);
    // The search text includes the indentation and the final line feed, so it matches only if the
    // list fills one whole line with the line feed written as a backslash and an n.
    EXPECT_NE(text.find("    locks: \"[first\\nsecond, other]\"\n"), std::string::npos) << text;
    RichDoc doc = schema::read_rich_yaml(text);
    ASSERT_EQ(doc.fields.size(), 1u);
    // Quoting the list as a whole must not hide its comma: two names come back, the first with its
    // real line feed.
    EXPECT_EQ(doc.fields[0].locks, (std::vector<std::string>{"first\nsecond", "other"}));
}

TEST(AppendQuoted, QuotesOnlyWhatTheReaderWouldChange) {
    struct Case {
        std::string value, written;
    };
    // A backslash alone does not call for quotes and then stays single; once something else does,
    // as the # in "back\slash #", it is doubled. Inside quotes, tab, line feed, carriage return,
    // quote and backslash are escaped, while a vertical tab or byte 0x01 is kept raw. The last
    // case lists characters that must stay bare, among them 0x7f and a two-byte UTF-8 letter.
    const Case cases[] = {{"", "\"\""},
                          {"plain words", "plain words"},
                          {"a:b", "\"a:b\""},
                          {" lead", "\" lead\""},
                          {"trail\v", "\"trail\v\""},
                          {"tab\there", "\"tab\\there\""},
                          {"line\nfeed\r", "\"line\\nfeed\\r\""},
                          {"say \"hi\"", "\"say \\\"hi\\\"\""},
                          {"back\\slash", "back\\slash"},
                          {"back\\slash #", "\"back\\\\slash #\""},
                          {"\x01", "\"\x01\""},
                          {"~ \x7f \xc3\xa9 ? - $ ^ ( ) = + ; < . /", "~ \x7f \xc3\xa9 ? - $ ^ ( ) = + ; < . /"}};
    for (const auto& c : cases) {
        // Starting from a filled string shows that the function appends and leaves earlier text
        // alone.
        std::string out = "prefix ";
        schema::append_quoted(out, c.value);
        EXPECT_EQ(out, "prefix " + c.written) << c.value;
    }
    for (char c : std::string_view("!\"#%&'*,:>@[]`{|}")) {
        std::string out;
        // The character sits between two letters, so the quotes must come from the character
        // itself and not from its place at an end.
        schema::append_quoted(out, std::string("a") + c + "b");
        EXPECT_EQ(out.front(), '"') << c;
    }
}

TEST(AppendQuoted, UnquoteGivesBackEveryByteString) {
    // The fixed seed gives the same sequence of random numbers on every run, so a failure can be
    // repeated.
    std::mt19937 rng(20260213);
    std::uniform_int_distribution<int> length(0, 12), any_byte(0, 255), pick(0, 2);
    const std::string special = " \t\r\n\"\\:#\v";
    for (int round = 0; round < 20000; ++round) {
        std::string value;
        // pick gives 0, 1 or 2, so about one byte in three comes from the special characters and
        // the rest from the full range. Purely random bytes would seldom put escapes, quotes and
        // spaces next to each other. A length of 0 covers the empty string.
        for (int n = length(rng); n > 0; --n)
            value += pick(rng) ? static_cast<char>(any_byte(rng))
                               : special[static_cast<std::size_t>(any_byte(rng)) % special.size()];
        std::string out;
        schema::append_quoted(out, value);
        ASSERT_EQ(schema::unquote(out), value) << out;
        // Inside a line the value also survives the reader's trimming and splitting.
        if (value.find('\n') == std::string::npos) {
            // Both results are views, so the line they are split from is a named string that lives
            // until the last check.
            std::string_view key, read;
            std::string line = "k: " + out;
            ASSERT_TRUE(schema::split_key_value(line, key, read));
            // A value such as a:b puts a second colon in the line, so this also requires the split
            // to happen at the first one.
            ASSERT_EQ(schema::unquote(read), value) << out;
        }
    }
}

TEST(RenderValue, NumbersListsAndRanges) {
    // The first four bytes are 0x3DCCCCCD, the float nearest to 0.1, whose exact value shows as
    // 0.10000000149011612 once printed as a double. The other eight are read in several ways
    // below: FE FF is -2 as i16, and all eight are 2^64 - 2 as u64.
    Bytes record = bytes({0xCD, 0xCC, 0xCC, 0x3D, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(schema::render_value(record.data(), {.type = FieldType::f32, .size = 4}), "0.10000000149011612");
    EXPECT_EQ(schema::render_value(record.data(), {.type = FieldType::i16, .offset = 4, .size = 2}), "-2");
    EXPECT_EQ(schema::render_value(record.data(), {.type = FieldType::u64, .offset = 4, .size = 8}),
              "18446744073709551614");
    EXPECT_EQ(schema::render_value(record.data(), {.type = FieldType::i8, .offset = 4, .size = 3, .count = 3}),
              "[-2, -1, -1]");
    // An empty list of ranges keeps its brackets, whereas the i16 tail array of the demo record
    // renders as an empty text.
    EXPECT_EQ(schema::render_value(record.data(), {.type = FieldType::range, .size = 0, .count = 0}), "[]");
    EXPECT_EQ(schema::render_value(record.data(), {.type = FieldType::range, .offset = 4, .size = 8}),
              "[4294967294-4294967295]");
    EXPECT_EQ(schema::render_value(record.data(), {.type = FieldType::u32, .size = 3}), "");  // the codec refuses
}

TEST(WriteParamsText, OneLinePerFieldItsReaderCanSet) {
    // The same record as for the YAML, but each line holds just a name and a value, in descriptor
    // order. Limits do not matter here: counter has a min and is still listed.
    Bytes record = demo_record();
    // Not the read-only mode, the bytes, the text nor the tail array.
    EXPECT_EQ(schema::write_params_text(demo, record.data()),
              "# Demo\n"
              "speed: 1.5\n"
              "ip: [192, 168, 0, 1]\n"
              "window: [1-5, 7-9]\n"
              "band: [0.5..2]\n"
              "counter: 7\n"
              "flags: 5\n");
    // The only field is read-only, so nothing but the heading line remains.
    static constexpr FieldDescriptor reported[] = {{.name = "a", .size = 4, .readonly = true}};
    static constexpr schema::StructDescriptor status = {.name = "Status", .size = 4, .fields = reported};
    Bytes zero(4, std::byte{0});
    EXPECT_EQ(schema::write_params_text(status, zero.data()), "# Status\n");
}

TEST(WriteRichYaml, ATypicalBlockFitsTheReservation) {
    schema_test::TypicalBlock block;
    std::string text = schema::write_rich_yaml(block.descriptor, block.record.data());
    // The limit is 96 bytes per field and also has to cover the lines before the first field; ten
    // fields would allow 960 bytes in all.
    EXPECT_LE(text.size(), 96 * block.fields.size());
    // Counting the fields read back makes sure the text is within the limit without having lost
    // any of them.
    EXPECT_EQ(schema::read_rich_yaml(text).fields.size(), block.fields.size());
}

}  // namespace
