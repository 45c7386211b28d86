/*
 * Checks how a field of a block turns stored bytes into text, and what it reports about itself.
 * Records are built by hand in storage units and put into a block, then read through field nodes,
 * so an expected text shows the effect of scale, format, labels and unit. Nodes share their block
 * and look at its current bytes, fill state and revision on use, so later tests change the block
 * under existing nodes. The last tests cover metadata, which comes from the descriptor and needs
 * no filled block.
 */
#include "plugins/devices/cpp/dev/field_node.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "tests/plugins/devices/cpp/block_fixture.hpp"

namespace {

using namespace dev_test;
using dev::FieldNode;
using dev::PlainForm;
using schema::Value;

// For reads that must succeed; tests of refused reads pass the result to error_of instead.
std::string read_of(const dev::StructNode& node, std::string_view name) { return field(node, name)->read().value(); }

// Reads a record with a value in each field of every_type. The two bounds of band are floats shown
// in double precision, so 0.1 appears there as 0.10000000149011612, while the scalar gain gives
// the short "0.1".
TEST(FieldNode, EveryKindReadsAsItsText) {
    auto node = filled(dev::StructNode::construct_plain(every_type), every_record());
    const std::map<std::string, std::string> texts = {
        {"gain", "0.1"},  // the shortest text of the float, not of the double
        {"ratio", "0.1"},
        {"trim", "-5"},
        {"level", "200"},
        {"shift", "-300"},
        {"supply", "65535"},
        {"position", "-2147483648"},
        {"uptime", "4294967295"},
        {"total", "-9223372036854775808"},
        {"serial", "18446744073709551615"},
        {"armed", "1"},  // a stored 5
        {"mode", "on"},
        {"mac", "0aff00"},
        {"window", "1..5"},
        {"band", "0.10000000149011612..0.5"},
        {"label", "hi"},  // up to the first NUL
        {"flags", "5"},   // bit labels are metadata only
        {"note", "z"},
    };
    // Ties the table to the descriptor: a field added to every_type without an expected text fails
    // here.
    ASSERT_EQ(texts.size(), every_type.fields.size());
    for (const auto& [name, text] : texts) EXPECT_EQ(read_of(*node, name), text) << name;
}

// Values go in as stored and come out as shown: a stored 123 in tenth reads as 12.3.
TEST(FieldNode, FormatsScalesArraysAndLabelsShapeTheText) {
    Bytes r(shown.size);
    put(r, shown, "g2", Value::of_real(0.1));
    put(r, shown, "count", Value::of_unsigned(7));
    put(r, shown, "half", Value::of_unsigned(4));
    put(r, shown, "arr", Value::of_real(1), 0);
    put(r, shown, "arr", Value::of_real(2.5), 1);
    put(r, shown, "arr", Value::of_real(-3), 2);
    // The byte at 28 is the state field's, set directly. With no label for 2, the number itself is
    // the text.
    put_bytes(r, 28, "\x02");  // a value no entry holds
    put(r, shown, "odd", Value::of_real(0.25));
    put(r, shown, "tenth", Value::of_signed(123));
    // The stored bounds 1 and 2 read as 3.0 and 5.0, so scale and offset apply to each end of a
    // range separately.
    put_range(r, shown, "span", 1, 2);
    put_range(r, shown, "halves", 1, 5);
    // Pi radians per second is half a turn per second, which is 30 revolutions per minute.
    put(r, shown, "speed", Value::of_real(std::numbers::pi));
    auto node = filled(dev::StructNode::construct_plain(shown), r);
    struct Case {
        const char* field;
        const char* text;
    } cases[] = {
        {"g2", "0.10"},         {"count", "7"},        // an integer without a scale ignores the format
        {"half", "3"},                                 // 4 × 0.5 + 1
        {"arr", "1 2.5 -3 0"},  {"state", "2"},        // no entry holds 2
        {"odd", "0.25"},                               // "d" does not suit a double: the plain form
        {"tenth", "12.3"},      {"span", "3.0..5.0"},  // bounds scaled and formatted
        {"halves", "0.5..2.5"}, {"speed", "30.0"},     // radians per second shown as revolutions per minute
    };
    for (const auto& c : cases) EXPECT_EQ(read_of(*node, c.field), c.text) << c.field;

    // The same node is refilled with a changed record, so these reads also show that the label is
    // looked up in the current bytes.
    put(r, shown, "state", Value::of_unsigned(3));  // an entry with an empty label
    ASSERT_TRUE(node->write_raw(r));
    EXPECT_EQ(read_of(*node, "state"), "3");
    put(r, shown, "state", Value::of_unsigned(1));
    ASSERT_TRUE(node->write_raw(r));
    EXPECT_EQ(read_of(*node, "state"), "on");
}

// A usable format wins over the plain form, so 2.5 with ".3f" gives "2.500" even for an integer.
// An empty, unsuitable or malformed format falls back to the plain form without an error. The
// integer form drops the fraction, so -7.9 becomes -7, and values it cannot hold keep their real
// form.
TEST(FieldNode, NumberFormattingFallsBackToThePlainForm) {
    struct Case {
        double value;
        const char* format;
        // Tells how wide the stored number was. The float nearest 0.1 prints as "0.1" in single
        // form but as "0.10000000149011612" in real form.
        PlainForm plain;
        const char* text;
    } cases[] = {
        {0.1, "", PlainForm::real, "0.1"},
        {static_cast<float>(0.1), "", PlainForm::single, "0.1"},
        {static_cast<float>(0.1), "", PlainForm::real, "0.10000000149011612"},
        {-7.9, "", PlainForm::integer, "-7"},
        {1e300, "", PlainForm::integer, "1e+300"},  // no 64-bit integer holds it
        {1e300, "", PlainForm::single, "1e+300"},   // nor a float
        {2.5, ".3f", PlainForm::integer, "2.500"},
        {2.5, "x", PlainForm::real, "2.5"},
        {2.5, "}{", PlainForm::real, "2.5"},
        {2.5, ">8.1f", PlainForm::real, "     2.5"},
        {std::numeric_limits<double>::quiet_NaN(), "", PlainForm::integer, "nan"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dev::format_scalar(c.value, c.format, c.plain), c.text) << c.value << " '" << c.format << "'";
}

TEST(FieldNode, ReadsRefuseWhatTheBlockDoesNotHold) {
    auto fresh = dev::StructNode::construct_plain(every_type);
    // read and read_snapshot refuse the same condition in different words, so both are checked.
    EXPECT_EQ(error_of(field(*fresh, "gain")->read()), "the block has not been read from the device yet");
    EXPECT_EQ(error_of(field(*fresh, "gain")->read_snapshot()), "the block has not been filled yet");

    // A device of an older revision reported 20 bytes: fields past them do not read.
    Bytes short_record(20);
    // Field e still fits within the 20 reported bytes and f does not, which puts the limit exactly
    // between two fields.
    put(short_record, revised, "e", Value::of_unsigned(9));
    auto older = filled(dev::StructNode::construct_plain(revised), short_record);
    EXPECT_EQ(read_of(*older, "e"), "9");
    const char* unreported = "not reported by this device: its firmware is of an older protocol revision";
    EXPECT_EQ(error_of(field(*older, "f")->read()), unreported);
    EXPECT_EQ(error_of(field(*older, "f")->read_snapshot()), unreported);

    // A block built by hand whose bytes end early.
    auto block = std::make_shared<dev::Block>();
    block->data.resize(10);
    // The flag claims a complete record that the 10 bytes do not bear out. The field has to check
    // the length of the data as well as the flag.
    block->filled = true;
    FieldNode beyond(block, field_of(every_type, "position"), false);
    EXPECT_EQ(error_of(beyond.read()), "the block has not been filled yet");
}

// A tail field has as many elements as the stored record leaves room for. With an offset of 8 and
// 4-byte elements, 18 bytes leave 10, which makes 2 whole elements, and 22 bytes leave 14, which
// makes 3.
TEST(FieldNode, TailFieldFollowsTheStoredRecord) {
    const FieldDescriptor& samples = field_of(tail, "samples");
    auto block = std::make_shared<dev::Block>();
    block->filled = true;
    FieldNode node(block, samples, true);
    // The same field without the tail flag: its count stays at the declared 1 whatever the
    // record's length.
    FieldNode not_tail(block, samples, false);
    struct Case {
        std::size_t bytes;
        // The count does not drop below 1, even where the record ends at or before the field. The
        // read tells these cases apart: empty text when nothing follows the offset, a refusal when
        // the offset itself is missing.
        std::uint64_t elements;
        const char* text;
    } cases[] = {
        {8 + 10, 2, "1 2"},  // 2.5 elements: the whole ones
        {8 + 14, 3, "1 2 3"},
        {8, 1, ""},           // nothing past the offset
        {4, 1, "<refused>"},  // the block ends before the field
    };
    for (const auto& c : cases) {
        block->data.assign(c.bytes, std::byte{0});
        // Writes 1, 2, 3 into the low byte of each whole element. The condition stops before a
        // partial one, so with 18 bytes the last two stay zero and must not appear in the text.
        for (std::uint32_t i = 0; 8 + 4 * (i + 1) <= c.bytes; ++i) block->data[8 + 4 * i] = std::byte(i + 1);
        EXPECT_EQ(node.element_count(), c.elements) << c.bytes;
        EXPECT_EQ(node.read().value_or("<refused>"), c.text) << c.bytes;
        EXPECT_EQ(not_tail.element_count(), 1u);
    }
    FieldNode scalar(block, field_of(tail, "head"), false);
    block->data.assign(100, std::byte{0});
    // A long record does not turn an ordinary field into an array.
    EXPECT_EQ(scalar.element_count(), 1u);
}

TEST(FieldNode, SnapshotAndRevisionAreTheBlocks) {
    auto node = filled(dev::StructNode::construct_plain(every_type), every_record());
    Bytes next = every_record();  // a second reading with other bytes: revision 2
    put(next, every_type, "level", schema::Value::of_unsigned(201));
    ASSERT_TRUE(node->write_raw(next));
    auto gain = field(*node, "gain");
    auto snapshot = gain->read_snapshot().value();
    // Only level changed, so gain keeps its text yet reports revision 2: a field has no revision
    // of its own.
    EXPECT_EQ(snapshot.text, "0.1");
    EXPECT_EQ(snapshot.id, gain->id());
    EXPECT_EQ(snapshot.revision, 2u);
    EXPECT_EQ(gain->revision(), std::optional<std::uint64_t>(2));
    EXPECT_EQ(field(*node, "mode")->revision(), gain->revision());
    EXPECT_EQ(node->raw()->revision(), gain->revision());
    EXPECT_EQ(node->raw()->read_snapshot()->revision, 2u);
}

TEST(FieldNode, MetadataDescribesTheField) {
    // The block is never filled here, so metadata must not depend on stored bytes.
    auto plain = dev::StructNode::construct_plain(every_type);
    auto mode = field(*plain, "mode")->meta();
    EXPECT_EQ(mode.caption, "mode");  // no caption: the name
    EXPECT_EQ(mode.extra.at("schema.kind"), "enum");
    // A label containing a space is quoted so that the space-separated list can still be split
    // into entries.
    EXPECT_EQ(mode.extra.at("schema.values"), "0=off 1=on -1=\"q only\"");
    // The entry for 0 has no style and is left out rather than listed empty.
    EXPECT_EQ(mode.extra.at("schema.styles"), "1=ok -1=error");
    EXPECT_FALSE(mode.extra.contains("schema.count"));
    EXPECT_FALSE(mode.extra.contains("schema.bits"));
    EXPECT_TRUE(mode.readonly);  // no commit path

    auto gain = field(*plain, "gain")->meta();
    EXPECT_EQ(gain.caption, "Gain");
    EXPECT_EQ(gain.unit, "dB");
    // Compares the whole map, so a plain scalar must not gain any further derived entries.
    EXPECT_EQ(gain.extra, (std::map<std::string, std::string>{{"schema.kind", "f32"}}));

    auto flags = field(*plain, "flags")->meta();
    EXPECT_EQ(flags.extra.at("schema.bits"), "0=ready 2=fault");
    EXPECT_EQ(flags.extra.at("schema.styles"), "2=warn");
    EXPECT_EQ(flags.locks, (std::vector<std::string>{"door", "run"}));
    EXPECT_EQ(field(*plain, "band")->meta().extra.at("schema.kind"), "rangef32");
    EXPECT_EQ(field(*plain, "label")->meta().extra.at("schema.count"), "8");

    auto shown_node = dev::StructNode::construct_plain(shown);
    auto pct = field(*shown_node, "pct")->meta();
    EXPECT_EQ(pct.extra.at("schema.min"), "0");
    EXPECT_EQ(pct.extra.at("schema.max"), "100");
    EXPECT_EQ(pct.extra.at("schema.step"), "0.5");
    EXPECT_EQ(field(*shown_node, "g2")->meta().format, ".2f");
    EXPECT_EQ(field(*shown_node, "floor")->meta().extra.at("schema.min"), "-10");
    // A limit the descriptor does not declare is left out, so floor shows its minimum alone.
    EXPECT_FALSE(field(*shown_node, "floor")->meta().extra.contains("schema.max"));

    // Bits without entries still name their bits; quoting of awkward labels.
    static constexpr ValueLabel awkward[] = {
        {1, "", Style::none}, {2, "a\"b", Style::idle}, {3, "t\tab", Style(9)}, {4, "back\\", Style::info}};
    // Deliberately odd descriptors: bits without labels, an empty value table, and a cast type
    // number and count of 0 that no ordinary field has.
    static constexpr FieldDescriptor odd_fields[] = {
        {.name = "bare", .type = FieldType::bits, .offset = 0, .size = 4},
        {.name = "quoted", .type = FieldType::enumeration, .offset = 4, .size = 4, .values = awkward},
        {.name = "plain", .type = FieldType::u8, .offset = 8, .size = 1, .values = {}},
        {.name = "weird", .type = FieldType(40), .offset = 9, .size = 0, .count = 0},
    };
    static constexpr schema::StructDescriptor odd = {.name = "Odd", .size = 10, .fields = odd_fields};
    auto block = std::make_shared<dev::Block>();
    block->data.resize(odd.size);
    FieldNode bare(block, odd_fields[0], false);
    FieldNode quoted(block, odd_fields[1], false);
    FieldNode plain_u8(block, odd_fields[2], false);
    FieldNode weird(block, odd_fields[3], false);
    EXPECT_EQ(bare.meta().extra.at("schema.bits"), "");
    // Quotes and backslashes inside a label are escaped, while the tab stays as it is. The
    // expected text is joined from pieces because a raw string literal does not interpret \t.
    EXPECT_EQ(quoted.meta().extra.at("schema.values"), R"(1="" 2="a\"b" 3="t)"
                                                       "\t"
                                                       R"(ab" 4="back\\")");
    // Entry 1 has no style and is dropped. Entry 3 has a style number without a name, so its key
    // stays with nothing after the equals sign.
    EXPECT_EQ(quoted.meta().extra.at("schema.styles"), "2=idle 3= 4=info");
    EXPECT_FALSE(plain_u8.meta().extra.contains("schema.values"));
    EXPECT_EQ(weird.meta().extra.at("schema.kind"), "?");
}

TEST(FieldNode, ReadOnlyFollowsTheBlockAndStoredMetadataLaysOver) {
    Receiver receiver;
    auto committing = std::make_shared<dev::StructNode>(every_type, receiver.function());
    auto device = dev::StructNode::construct_device_side(every_type);
    auto plain = dev::StructNode::construct_plain(every_type);
    // The device-reported uptime is editable only on the device side, gain also on a committing
    // block, and a plain block allows neither.
    struct Case {
        const dev::StructNode* node;
        const char* field;
        bool readonly;
    } cases[] = {
        {committing.get(), "gain", false}, {committing.get(), "uptime", true}, {device.get(), "uptime", false},
        {device.get(), "gain", false},     {plain.get(), "gain", true},        {plain.get(), "uptime", true},
    };
    for (const auto& c : cases) EXPECT_EQ(field(*c.node, c.field)->meta().readonly, c.readonly) << c.field;

    auto gain = field(*committing, "gain");
    // Stored metadata replaces the descriptor's values where it sets them: caption, readonly and
    // locks here. Where it and the derived extra entries share a key, as with "schema.kind", the
    // derived one wins, so stored data cannot misstate a field's type.
    infra::Meta stored;
    stored.caption = "Input gain";
    stored.readonly = true;
    stored.locks = {"panel"};
    stored.extra = {{"schema.kind", "u8"}, {"ui.widget", "dial"}};
    gain->set_meta(stored);
    auto meta = gain->meta();
    EXPECT_EQ(meta.caption, "Input gain");
    EXPECT_EQ(meta.unit, "dB");  // nothing stored: the descriptor's
    EXPECT_TRUE(meta.readonly);
    EXPECT_EQ(meta.locks, std::vector<std::string>{"panel"});
    EXPECT_EQ(meta.extra.at("schema.kind"), "f32");  // derived entries stay
    EXPECT_EQ(meta.extra.at("ui.widget"), "dial");
}

}  // namespace
