/*
 * Pins down the value codec's behaviour with tables of cases: texts and values written to a field,
 * elements read back, layouts accepted or refused, and pairs of range bounds. Small helpers build
 * the field descriptors and nest into each other, and parameterised tests run each table row.
 * Write tests put the field between guard bytes and compare the whole record, so a stray write
 * fails as surely as a wrong value. Refusals are compared by their full message, which makes the
 * wording part of what is tested. Plain tests at the end cover storage kinds, the pointer
 * operations, number texts and integer extremes.
 */
#include "plugins/devices/cpp/schema/value_codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "plugins/devices/cpp/schema/text.hpp"
#include "tests/plugins/devices/cpp/record_bytes.hpp"

namespace {

using schema::FieldDescriptor;
using schema::FieldType;
using schema::Units;
using schema::Value;
using schema::ValueKind;
using schema::ValueLabel;
using schema_test::bytes;
using schema_test::Bytes;
using schema_test::hex;

// These texts must equal the codec's messages letter for letter; rewording one there means
// changing it here.
const std::string layout_refused = "field layout does not fit the block; use the matching descriptor";
const std::string not_numeric = "this field is not a numeric scalar";
const std::string outside_index = "element index is outside the field";
// This one answers text that cannot be read as an integer at all, while storage_integer answers a
// readable integer that the field cannot hold: for a u8, "5 " gives the first and "256" the
// second.
const std::string not_integer = "use a whole decimal or hexadecimal integer";
const std::string not_real = "use a finite number with a decimal point";
const std::string storage_integer = "integer is outside the storage range";
// Used where a real has to go into integer storage, as with 2.5 or 65536 for a u16.
const std::string storage_whole = "use a finite whole number within the storage range";
const std::string storage_float = "floating value is outside the finite storage range";

constexpr ValueLabel codec_modes[] = {{0, "Off", schema::Style::none}, {1, "Running", schema::Style::ok}};
// A negative entry shows that labels and numbers are matched with their sign: -3 is stored in an
// i8 as 0xFD.
constexpr ValueLabel negative_modes[] = {{-3, "Reverse", schema::Style::none}, {7, "Seven", schema::Style::none}};

// `size` is the size of the whole field, not of one element. The field starts at offset 0 with one
// element unless at() places it elsewhere.
FieldDescriptor number(FieldType type, std::uint64_t size) { return {.type = type, .size = size}; }

// Leaves the size alone, so the caller passes the total: at(number(FieldType::u32, 8), 4, 2) is
// two u32 elements in bytes 4 to 11. The field is taken by value, so the helpers can be nested
// without changing their argument.
FieldDescriptor at(FieldDescriptor field, std::uint64_t offset, std::uint64_t count = 1) {
    field.offset = offset;
    field.count = count;
    return field;
}

// For the kinds that are held in another type. Without an explicit storage the codec derives it
// from the size of one element, so a boolean of size 2 is held as a u16. The labels are attached
// for booleans and bits too, though the rows' expected results use them for enumerations only.
FieldDescriptor held(FieldType type, std::uint64_t size, FieldType storage = schema::derived_storage) {
    return {.type = type, .size = size, .values = codec_modes, .storage = storage};
}

// The shown value is stored × scale + offset. With scale 0.5 and offset -10, a shown 0 is stored
// as (0 + 10) / 0.5 = 20.
FieldDescriptor scaled(FieldDescriptor field, double scale, double offset = 0) {
    field.scale = scale;
    field.scale_offset = offset;
    return field;
}

// A limit is in force through its has_ flag, not through its number, so a minimum of 0 stays
// different from no minimum. The 0 filled in for a missing limit is a placeholder.
FieldDescriptor limited(FieldDescriptor field, std::optional<double> min, std::optional<double> max) {
    field.has_min = min.has_value();
    field.min = min.value_or(0);
    field.has_max = max.has_value();
    field.max = max.value_or(0);
    return field;
}

// A record of guard bytes with the field `margin` bytes in and as many after it.
struct Guarded {
    // The order of these members matters: `untouched` is initialised as a copy of `record`, so it
    // must be declared after it.
    FieldDescriptor field;
    Bytes record;
    Bytes untouched;

    Guarded(FieldDescriptor placed, std::uint64_t margin)
        : field(placed), record(placed.size + 2 * margin, std::byte{0xAA}), untouched(record) {
        // Replaces whatever offset the case gave, so that the field starts right after the front
        // margin. A u16 with margin 2 makes a record of 6 bytes with the field in bytes 2 and 3.
        field.offset = margin;
    }

    // The untouched record with these bytes at `at` from the field's start.
    Bytes with(const Bytes& written, std::uint64_t at) const {
        Bytes expected = untouched;
        // The bytes must fit into the record from this position, because std::copy does not grow
        // the target. With no bytes given the untouched record comes back, which is what a refusal
        // is expected to leave.
        std::copy(written.begin(), written.end(), expected.begin() + static_cast<std::ptrdiff_t>(field.offset + at));
        return expected;
    }
};

// A field given a text (or, for values no text gives, a value) and written as element 0.
struct WriteCase {
    // Names the case in failure output; several rows may share one name, since the text is printed
    // beside it.
    std::string what;
    FieldDescriptor field;
    std::string text;
    Units units = Units::shown;
    Bytes stored = {};  // the element's bytes, little-endian; empty when refused
    // A non-empty message marks the case as one to be refused, and `stored` is then ignored.
    std::string refusal = {};
    // When set, it is written directly and the text is not parsed. This is how reals reach integer
    // fields and how NaN and infinity reach the codec.
    std::optional<Value> value = std::nullopt;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WriteCase. PrintToString quotes the text, which makes cases such as " 5" and "" readable.
void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.what << " <- " << testing::PrintToString(c.text); }

class WriteElement : public testing::TestWithParam<WriteCase> {};

// The element lies between guard bytes, which nothing may touch.
TEST_P(WriteElement, StoresExactlyTheElementOrRefusesWithoutTouchingTheRecord) {
    const WriteCase& c = GetParam();
    Guarded g(c.field, 2);
    // Parsing and writing are joined into one result, so a row states the final refusal and not
    // which of the two steps gave it. A parse error is carried over and write_element is then not
    // called; the record must still be unchanged.
    infra::Result<Value> value = c.value ? infra::Result<Value>(*c.value)
                                         : schema::parse_value(g.field, c.text, c.units);
    infra::Result<void> written = value ? schema::write_element(g.record, g.field, *value, 0, c.units)
                                        : infra::Result<void>(std::unexpected(value.error()));
    if (!c.refusal.empty()) {
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), c.refusal);
        // Comparing hex text makes a mismatch show the bytes of both records.
        EXPECT_EQ(hex(g.record), hex(g.untouched));
        return;
    }
    ASSERT_TRUE(written) << written.error();
    // The expected record keeps its guard bytes, so this one comparison checks the stored element
    // and its surroundings together.
    EXPECT_EQ(hex(g.record), hex(g.with(c.stored, 0)));
}

const double infinity = std::numeric_limits<double>::infinity();

// The rows sit on both sides of each type's limits. Text too large for 64 bits is refused as
// unreadable, so for an i64 18446744073709551615 gets the storage message but 18446744073709551616
// the "whole integer" one. A negative number under -2^63 has a message of its own, in decimal and
// in hexadecimal. Leading zeros do not count towards the width, and a sign is accepted only once
// and before any 0x.
std::vector<WriteElement::ParamType> integers_write_element_cases() {
    // The last rows give reals to integer fields. Only a whole number in range is taken: 4660.0 is
    // 0x1234 and is stored as 34 12. For 64 bits the upper bound itself is out, so 2^63 is refused
    // for an i64 while -2^63 fits. The largest double under 2^64 is 2^64 - 2048, or
    // 0xFFFFFFFFFFFFF800, hence the bytes 00 F8 FF and so on.
    return std::vector<WriteElement::ParamType>{
        WriteCase{"u8", number(FieldType::u8, 1), "255", Units::shown, bytes({0xFF})},
        WriteCase{"u8", number(FieldType::u8, 1), "256", Units::shown, {}, storage_integer},
        WriteCase{"u8", number(FieldType::u8, 1), "-1", Units::shown, {}, storage_integer},
        WriteCase{"u8", number(FieldType::u8, 1), "0x0f", Units::shown, bytes({0x0F})},
        WriteCase{"u8", number(FieldType::u8, 1), "0x", Units::shown, {}, not_integer},
        WriteCase{"u8", number(FieldType::u8, 1), " 5", Units::shown, {}, not_integer},
        WriteCase{"u8", number(FieldType::u8, 1), "5 ", Units::shown, {}, not_integer},
        WriteCase{"u8", number(FieldType::u8, 1), "", Units::shown, {}, not_integer},
        WriteCase{"u8", number(FieldType::u8, 1), "+-1", Units::shown, {}, not_integer},
        WriteCase{"u8", number(FieldType::u8, 1), "0x-1", Units::shown, {}, not_integer},
        WriteCase{"i8", number(FieldType::i8, 1), "-128", Units::shown, bytes({0x80})},
        WriteCase{"i8", number(FieldType::i8, 1), "+127", Units::shown, bytes({0x7F})},
        WriteCase{"i8", number(FieldType::i8, 1), "128", Units::shown, {}, storage_integer},
        WriteCase{"i8", number(FieldType::i8, 1), "-129", Units::shown, {}, storage_integer},
        WriteCase{"i16", number(FieldType::i16, 2), "-32768", Units::shown, bytes({0x00, 0x80})},
        WriteCase{"i16", number(FieldType::i16, 2), "32768", Units::shown, {}, storage_integer},
        WriteCase{"u16", number(FieldType::u16, 2), "0XfFfF", Units::shown, bytes({0xFF, 0xFF})},
        WriteCase{"u16", number(FieldType::u16, 2), "65536", Units::shown, {}, storage_integer},
        WriteCase{"i32", number(FieldType::i32, 4), "-2147483648", Units::shown, bytes({0, 0, 0, 0x80})},
        WriteCase{"i32", number(FieldType::i32, 4), "2147483648", Units::shown, {}, storage_integer},
        WriteCase{"u32", number(FieldType::u32, 4), "0xDEADbeef", Units::shown, bytes({0xEF, 0xBE, 0xAD, 0xDE})},
        WriteCase{"u32", number(FieldType::u32, 4), "4294967296", Units::shown, {}, storage_integer},
        WriteCase{"i64", number(FieldType::i64, 8), "-9223372036854775808", Units::shown,
                  bytes({0, 0, 0, 0, 0, 0, 0, 0x80})},
        WriteCase{"i64",
                  number(FieldType::i64, 8),
                  "-9223372036854775809",
                  Units::shown,
                  {},
                  "negative integer is outside the 64-bit range"},
        WriteCase{"i64",
                  number(FieldType::i64, 8),
                  "-0x8000000000000001",
                  Units::shown,
                  {},
                  "negative integer is outside the 64-bit range"},
        WriteCase{"i64", number(FieldType::i64, 8), "9223372036854775807", Units::shown,
                  bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
        WriteCase{"i64", number(FieldType::i64, 8), "18446744073709551615", Units::shown, {}, storage_integer},
        WriteCase{"i64", number(FieldType::i64, 8), "18446744073709551616", Units::shown, {}, not_integer},
        WriteCase{"i64", number(FieldType::i64, 8), "-0", Units::shown, bytes({0, 0, 0, 0, 0, 0, 0, 0})},
        WriteCase{"u64", number(FieldType::u64, 8), "18446744073709551615", Units::shown,
                  bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        WriteCase{"u64", number(FieldType::u64, 8), "-1", Units::shown, {}, storage_integer},
        WriteCase{"u64 leading zeros", number(FieldType::u64, 8), "0x00000000000000000001", Units::shown,
                  bytes({1, 0, 0, 0, 0, 0, 0, 0})},
        WriteCase{"u64", number(FieldType::u64, 8), "0x10000000000000000", Units::shown, {}, not_integer},
        WriteCase{
            "u16 real", number(FieldType::u16, 2), "", Units::stored, bytes({0x34, 0x12}), {}, Value::of_real(4660.0)},
        WriteCase{"u16 real", number(FieldType::u16, 2), "", Units::stored, {}, storage_whole, Value::of_real(2.5)},
        WriteCase{"u16 real", number(FieldType::u16, 2), "", Units::stored, {}, storage_whole, Value::of_real(65536)},
        WriteCase{"u16 real", number(FieldType::u16, 2), "", Units::stored, {}, storage_whole, Value::of_real(-1)},
        WriteCase{"i8 real", number(FieldType::i8, 1), "", Units::stored, bytes({0x80}), {}, Value::of_real(-128)},
        WriteCase{"i8 real", number(FieldType::i8, 1), "", Units::stored, {}, storage_whole, Value::of_real(-128.5)},
        WriteCase{"i64 real", number(FieldType::i64, 8), "", Units::stored, {}, storage_whole, Value::of_real(0x1p63)},
        WriteCase{"i64 real",
                  number(FieldType::i64, 8),
                  "",
                  Units::stored,
                  bytes({0, 0, 0, 0, 0, 0, 0, 0x80}),
                  {},
                  Value::of_real(-0x1p63)},
        WriteCase{"u64 real",
                  number(FieldType::u64, 8),
                  "",
                  Units::stored,
                  bytes({0, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
                  {},
                  Value::of_real(0x1.fffffffffffffp63)},
        WriteCase{"u64 real", number(FieldType::u64, 8), "", Units::stored, {}, storage_whole, Value::of_real(0x1p64)}};
}

INSTANTIATE_TEST_SUITE_P(Integers, WriteElement, testing::ValuesIn(integers_write_element_cases()));

// Overflow is refused but underflow is not: 1e39 is too large for an f32, while 1e-50 is stored as
// 0. 1e400 does not even fit a double, so it already fails as text and gets the other message.
// Real texts are stricter than integer ones: a leading plus and hexadecimal are refused, as are
// "inf" and "nan". An f64 keeps the sign of "-0", which an integer field has no way to hold.
std::vector<WriteElement::ParamType> reals_write_element_cases() {
    // The f32 bound lies half a step past the largest single. 3.4028235677973362e38 is still
    // nearer to that single and rounds to it; 3.4028235677973366e38 is the tie, which rounds to
    // infinity and is refused. Integers are rounded as well: 2^64 - 1 becomes 2^64 as a single,
    // 0x5F800000.
    return std::vector<WriteElement::ParamType>{
        WriteCase{"f32", number(FieldType::f32, 4), "1e39", Units::shown, {}, storage_float},
        WriteCase{"f32", number(FieldType::f32, 4), "1e-50", Units::shown, bytes({0, 0, 0, 0})},
        WriteCase{"f32", number(FieldType::f32, 4), "inf", Units::shown, {}, not_real},
        WriteCase{"f32", number(FieldType::f32, 4), "nan", Units::shown, {}, not_real},
        WriteCase{"f32", number(FieldType::f32, 4), "7", Units::shown, bytes({0, 0, 0xE0, 0x40})},
        WriteCase{"f32", number(FieldType::f32, 4), "+7", Units::shown, {}, not_real},
        WriteCase{"f32", number(FieldType::f32, 4), "0x1p3", Units::shown, {}, not_real},
        WriteCase{"f32", number(FieldType::f32, 4), "1e400", Units::shown, {}, not_real},
        WriteCase{"f32", number(FieldType::f32, 4), "-1.5", Units::stored, bytes({0, 0, 0xC0, 0xBF})},
        WriteCase{"f32 largest", number(FieldType::f32, 4), "3.4028234663852886e38", Units::shown,
                  bytes({0xFF, 0xFF, 0x7F, 0x7F})},
        // The largest single's own shortest text, and the rounding bound just past it.
        WriteCase{"f32 largest", number(FieldType::f32, 4), "3.4028235e+38", Units::shown,
                  bytes({0xFF, 0xFF, 0x7F, 0x7F})},
        WriteCase{"f32 largest", number(FieldType::f32, 4), "-3.4028235677973362e38", Units::shown,
                  bytes({0xFF, 0xFF, 0x7F, 0xFF})},
        WriteCase{"f32", number(FieldType::f32, 4), "3.4028235677973366e38", Units::shown, {}, storage_float},
        WriteCase{"f32 from integer",
                  number(FieldType::f32, 4),
                  "",
                  Units::stored,
                  bytes({0, 0, 0x80, 0x5F}),
                  {},
                  Value::of_unsigned(std::numeric_limits<std::uint64_t>::max())},
        WriteCase{"f32 from integer",
                  number(FieldType::f32, 4),
                  "",
                  Units::stored,
                  bytes({0, 0, 0, 0xDF}),
                  {},
                  Value::of_signed(std::numeric_limits<std::int64_t>::min())},
        WriteCase{"f64", number(FieldType::f64, 8), "0.1", Units::shown,
                  bytes({0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F})},
        WriteCase{"f64", number(FieldType::f64, 8), "-0", Units::shown, bytes({0, 0, 0, 0, 0, 0, 0, 0x80})},
        WriteCase{"f64", number(FieldType::f64, 8), "12", Units::stored, bytes({0, 0, 0, 0, 0, 0, 0x28, 0x40})},
        WriteCase{"f64 from integer",
                  number(FieldType::f64, 8),
                  "",
                  Units::stored,
                  bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F}),
                  {},
                  Value::of_unsigned(1)}};
}

INSTANTIATE_TEST_SUITE_P(Reals, WriteElement, testing::ValuesIn(reals_write_element_cases()));

// Shown values are converted before they are stored and limits apply to the shown value, whichever
// units were given. With scale 0.1, a shown 12.3 is stored as 123 (0x7B), and 12.34 would be
// 123.4, which a u16 refuses. In stored units the text must already suit the storage, so "12.3"
// fails as an integer. With scale 9.5493 and maximum 100, a stored 10 shows as 95.493 and passes,
// but 11 shows as about 105.04.
std::vector<WriteElement::ParamType> units_and_limits_write_element_cases() {
    // NaN lies in no range and is refused with the limits' message even for a u8, so that check is
    // reported ahead of the storage one. Without limits, an infinite value gets a message of its
    // own. In the last row 1e300 / 1e-300 overflows a double, so a finite input is still refused.
    return std::vector<WriteElement::ParamType>{
        WriteCase{"u16 scale 0.1", scaled(number(FieldType::u16, 2), 0.1), "12.3", Units::shown, bytes({0x7B, 0})},
        WriteCase{"u16 scale 0.1", scaled(number(FieldType::u16, 2), 0.1), "12.34", Units::shown, {}, storage_whole},
        WriteCase{"u16 scale 0.1", scaled(number(FieldType::u16, 2), 0.1), "123", Units::stored, bytes({0x7B, 0})},
        WriteCase{"u16 scale 0.1", scaled(number(FieldType::u16, 2), 0.1), "12.3", Units::stored, {}, not_integer},
        WriteCase{"i16 scale 0.5 offset -10", scaled(number(FieldType::i16, 2), 0.5, -10), "0", Units::shown,
                  bytes({0x14, 0})},
        WriteCase{"i16 scale 0.5 offset -10", scaled(number(FieldType::i16, 2), 0.5, -10), "-20.5", Units::shown,
                  bytes({0xEB, 0xFF})},
        WriteCase{"0 to 100", limited(number(FieldType::f32, 4), 0, 100), "0", Units::shown, bytes({0, 0, 0, 0})},
        WriteCase{"0 to 100", limited(number(FieldType::f32, 4), 0, 100), "100", Units::shown,
                  bytes({0, 0, 0xC8, 0x42})},
        WriteCase{"0 to 100",
                  limited(number(FieldType::f32, 4), 0, 100),
                  "100.5",
                  Units::shown,
                  {},
                  "value is outside the permitted engineering range 0 to 100"},
        WriteCase{"0 to 100",
                  limited(number(FieldType::u8, 1), 0, 100),
                  "",
                  Units::shown,
                  {},
                  "value is outside the permitted engineering range 0 to 100",
                  Value::of_real(std::nan(""))},
        WriteCase{"min 0",
                  limited(number(FieldType::f32, 4), 0, std::nullopt),
                  "-1",
                  Units::shown,
                  {},
                  "value is below the engineering minimum 0"},
        WriteCase{"min 0.5",
                  limited(number(FieldType::i8, 1), 0.5, std::nullopt),
                  "0",
                  Units::shown,
                  {},
                  "value is below the engineering minimum 0.5"},
        WriteCase{"max 1e20",
                  limited(number(FieldType::f64, 8), std::nullopt, 1e20),
                  "1e21",
                  Units::shown,
                  {},
                  "value is above the engineering maximum 1e+20"},
        WriteCase{"max 100",
                  limited(number(FieldType::f64, 8), std::nullopt, 100),
                  "",
                  Units::shown,
                  {},
                  "value is above the engineering maximum 100",
                  Value::of_real(infinity)},
        WriteCase{"no limits",
                  number(FieldType::f64, 8),
                  "",
                  Units::shown,
                  {},
                  "use a finite value",
                  Value::of_real(-infinity)},
        // The limits apply to the shown value: stored × 9.5493.
        WriteCase{"f32 scale 9.5493 max 100", limited(scaled(number(FieldType::f32, 4), 9.5493), std::nullopt, 100),
                  "10", Units::stored, bytes({0, 0, 0x20, 0x41})},
        WriteCase{"f32 scale 9.5493 max 100",
                  limited(scaled(number(FieldType::f32, 4), 9.5493), std::nullopt, 100),
                  "11",
                  Units::stored,
                  {},
                  "value is above the engineering maximum 100"},
        WriteCase{
            "f64 tiny scale", scaled(number(FieldType::f64, 8), 1e-300), "1e300", Units::shown, {}, storage_float}};
}

INSTANTIATE_TEST_SUITE_P(UnitsAndLimits, WriteElement, testing::ValuesIn(units_and_limits_write_element_cases()));

// Boolean words are matched in their exact case, so "ON" is refused, while enumeration labels
// match in any case. Numbers are read as the storage kind demands: "1.0" is accepted for a boolean
// or an enumeration held in an f32 but not for an enumeration held in an integer.
std::vector<WriteElement::ParamType> words_and_kinds_write_element_cases() {
    // An enumeration takes only the numbers of its entries, given as a label, an integer or a
    // whole real: 1.0 matches Running, 1.5 matches nothing. With no entries, even 0 is refused and
    // the list in the message is empty. Text, bytes and ranges are not single numbers and are
    // refused whatever the text says.
    return std::vector<WriteElement::ParamType>{
        WriteCase{"bool", held(FieldType::boolean, 4), "on", Units::shown, bytes({1, 0, 0, 0})},
        WriteCase{"bool", held(FieldType::boolean, 4), "yes", Units::shown, bytes({1, 0, 0, 0})},
        WriteCase{"bool", held(FieldType::boolean, 4), "false", Units::shown, bytes({0, 0, 0, 0})},
        WriteCase{"bool", held(FieldType::boolean, 4), "ON", Units::shown, {}, not_integer},
        WriteCase{"bool", held(FieldType::boolean, 4), "2", Units::shown, {}, "use 0 or 1 for a boolean"},
        WriteCase{"bool in u8", held(FieldType::boolean, 1, FieldType::u8), "true", Units::shown, bytes({1})},
        WriteCase{"bool in f32", held(FieldType::boolean, 4, FieldType::f32), "1.0", Units::shown,
                  bytes({0, 0, 0x80, 0x3F})},
        WriteCase{"bool derived u16", held(FieldType::boolean, 2), "1", Units::shown, bytes({1, 0})},
        WriteCase{"enum", held(FieldType::enumeration, 4), "running", Units::shown, bytes({1, 0, 0, 0})},
        WriteCase{"enum", held(FieldType::enumeration, 4), "RUNNING", Units::shown, bytes({1, 0, 0, 0})},
        WriteCase{"enum", held(FieldType::enumeration, 4), "0x1", Units::shown, bytes({1, 0, 0, 0})},
        WriteCase{"enum", held(FieldType::enumeration, 4), "2", Units::shown, {}, "use one of: Off, Running"},
        WriteCase{"enum", held(FieldType::enumeration, 4), "1.0", Units::shown, {}, not_integer},
        WriteCase{
            "enum", held(FieldType::enumeration, 4), "", Units::shown, bytes({1, 0, 0, 0}), {}, Value::of_real(1.0)},
        WriteCase{"enum",
                  held(FieldType::enumeration, 4),
                  "",
                  Units::shown,
                  {},
                  "use one of: Off, Running",
                  Value::of_real(1.5)},
        WriteCase{"enum",
                  held(FieldType::enumeration, 4),
                  "",
                  Units::shown,
                  {},
                  "use one of: Off, Running",
                  Value::of_unsigned(std::numeric_limits<std::uint64_t>::max())},
        WriteCase{"enum in i8",
                  {.type = FieldType::enumeration, .size = 1, .values = negative_modes, .storage = FieldType::i8},
                  "-3",
                  Units::shown,
                  bytes({0xFD})},
        WriteCase{"enum in i8",
                  {.type = FieldType::enumeration, .size = 1, .values = negative_modes, .storage = FieldType::i8},
                  "reverse",
                  Units::shown,
                  bytes({0xFD})},
        WriteCase{
            "enum without entries", {.type = FieldType::enumeration, .size = 4}, "0", Units::shown, {}, "use one of: "},
        WriteCase{"enum in f32", held(FieldType::enumeration, 4, FieldType::f32), "1.0", Units::shown,
                  bytes({0, 0, 0x80, 0x3F})},
        WriteCase{"bits derived u64",
                  {.type = FieldType::bits, .size = 8},
                  "0x8000000000000001",
                  Units::shown,
                  bytes({1, 0, 0, 0, 0, 0, 0, 0x80})},
        WriteCase{"bits in bool", held(FieldType::bits, 4, FieldType::boolean), "1", Units::shown, {}, not_numeric},
        WriteCase{"text", at(number(FieldType::text, 4), 0, 4), "5", Units::shown, {}, not_numeric},
        WriteCase{"bytes", number(FieldType::bytes, 4), "5", Units::shown, {}, not_numeric},
        WriteCase{"range", number(FieldType::range, 8), "5", Units::shown, {}, not_numeric}};
}

INSTANTIATE_TEST_SUITE_P(WordsAndKinds, WriteElement, testing::ValuesIn(words_and_kinds_write_element_cases()));

// Here the record is spelled out byte by byte, so a row can hold bytes around the element or be
// too short for it. In refused rows `value` is left empty and is not looked at.
struct ReadCase {
    std::string what;
    FieldDescriptor field;
    Bytes record;
    std::uint64_t index;
    Value value;
    std::string refusal = {};
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.what; }

class ReadElement : public testing::TestWithParam<ReadCase> {};

// read_element takes no units: it gives the stored number as the storage kind holds it, without
// applying a scale.
TEST_P(ReadElement, GivesTheNumberOfItsKind) {
    const ReadCase& c = GetParam();
    auto value = schema::read_element(c.record, c.field, c.index);
    if (!c.refusal.empty()) {
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error(), c.refusal);
        return;
    }
    ASSERT_TRUE(value) << value.error();
    // The kind needs its own check, because a signed 5 and an unsigned 5 have the same text.
    EXPECT_EQ(value->kind, c.value.kind);
    EXPECT_EQ(schema::value_text(*value), schema::value_text(c.value));
}

// The same byte 0x80 reads as -128 from an i8 and as 128 from a u8. A single is widened exactly,
// so the f32 nearest to 0.1 comes back as 0.10000000149..., not as 0.1. Element 2 of the u16 field
// at offset 1 starts at 1 + 2 × 2 = 5, between neighbours that would give another number if the
// offset were off by one.
std::vector<ReadElement::ParamType> table_read_element_cases() {
    return std::vector<ReadElement::ParamType>{
        ReadCase{"i8", number(FieldType::i8, 1), bytes({0x80}), 0, Value::of_signed(-128)},
        ReadCase{"u8", number(FieldType::u8, 1), bytes({0x80}), 0, Value::of_unsigned(128)},
        ReadCase{"i16", number(FieldType::i16, 2), bytes({0xFE, 0xFF}), 0, Value::of_signed(-2)},
        ReadCase{"u16", number(FieldType::u16, 2), bytes({0xFF, 0xFF}), 0, Value::of_unsigned(65535)},
        ReadCase{"i32", number(FieldType::i32, 4), bytes({0, 0, 0, 0x80}), 0, Value::of_signed(-2147483648)},
        ReadCase{"u32", number(FieldType::u32, 4), bytes({0x78, 0x56, 0x34, 0x12}), 0, Value::of_unsigned(0x12345678)},
        ReadCase{"i64", number(FieldType::i64, 8), bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 0,
                 Value::of_signed(-1)},
        ReadCase{"u64", number(FieldType::u64, 8), bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 0,
                 Value::of_unsigned(18446744073709551615u)},
        ReadCase{"f32", number(FieldType::f32, 4), bytes({0, 0, 0xC0, 0x3F}), 0, Value::of_real(1.5)},
        ReadCase{"f32 widened", number(FieldType::f32, 4), bytes({0xCD, 0xCC, 0xCC, 0x3D}), 0,
                 Value::of_real(0.100000001490116119384765625)},
        ReadCase{"f64", number(FieldType::f64, 8), bytes({0, 0, 0, 0, 0, 0, 0xF0, 0xBF}), 0, Value::of_real(-1)},
        ReadCase{"element 2 of u16 × 3 at 1", at(number(FieldType::u16, 6), 1, 3),
                 bytes({0xEE, 1, 0, 2, 0, 0x34, 0x12, 0xEE}), 2, Value::of_unsigned(0x1234)},
        ReadCase{"bool derived u32", held(FieldType::boolean, 4), bytes({1, 0, 0, 0}), 0, Value::of_unsigned(1)},
        ReadCase{"enum in i16", held(FieldType::enumeration, 2, FieldType::i16), bytes({0xFF, 0xFF}), 0,
                 Value::of_signed(-1)},
        ReadCase{"bits derived u8 × 2", at(held(FieldType::bits, 2), 0, 2), bytes({0x01, 0x80}), 1,
                 Value::of_unsigned(0x80)},
        ReadCase{"index = count", number(FieldType::u16, 2), bytes({0, 0}), 1, {}, outside_index},
        ReadCase{"one byte short", at(number(FieldType::u32, 4), 1), bytes({0, 0, 0, 0}), 0, {}, layout_refused},
        ReadCase{"text", at(number(FieldType::text, 4), 0, 4), bytes({'a', 'b', 'c', 0}), 0, {}, not_numeric},
        ReadCase{"range", number(FieldType::range, 8), bytes({0, 0, 0, 0, 0, 0, 0, 0}), 0, {}, not_numeric},
        ReadCase{"bool held as bytes", held(FieldType::boolean, 1, FieldType::bytes), bytes({1}), 0, {}, not_numeric}};
}

INSTANTIATE_TEST_SUITE_P(Table, ReadElement, testing::ValuesIn(table_read_element_cases()));

// Only the block's size is given, not a block, so sizes near 2^64 can be tried without any memory
// behind them.
struct LayoutCase {
    std::string what;
    std::uint64_t block_size;
    FieldDescriptor field;
    bool fits;
};

void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.what; }

class CheckLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(CheckLayout, FitsOrRefusesWithTheOneMessage) {
    const LayoutCase& c = GetParam();
    auto fits = schema::check_layout(c.block_size, c.field);
    EXPECT_EQ(fits.has_value(), c.fits);
    // error() may be called only on a refused result, so the message is compared inside this
    // check.
    if (!fits) {
        EXPECT_EQ(fits.error(), layout_refused);
    }
}

constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();

// The wrapping rows catch a check that adds or multiplies first. An offset of 2^64 - 1 plus 2
// bytes wraps to 1, which looks well inside a block of 12, and 2^61 elements of 8 bytes wrap to 0,
// which equals the stated size of 0.
std::vector<CheckLayout::ParamType> table_check_layout_cases() {
    // A numeric field must have at least one element and a size of exactly count × element size,
    // while a bytes field is measured by its size alone and may have count 0. Derived storage
    // needs 1, 2, 4 or 8 bytes an element: 16 bytes for two booleans give 8 each, but 6 bytes give
    // 3 and are refused.
    return std::vector<CheckLayout::ParamType>{
        LayoutCase{"u32 × 2 at 4 in 12", 12, at(number(FieldType::u32, 8), 4, 2), true},
        LayoutCase{"u32 × 2 at 4 in 11", 11, at(number(FieldType::u32, 8), 4, 2), false},
        LayoutCase{"u32 size 6", 12, at(number(FieldType::u32, 6), 0, 1), false},
        LayoutCase{"u32 × 0", 12, at(number(FieldType::u32, 0), 0, 0), false},
        LayoutCase{"type 17", 12, number(static_cast<FieldType>(17), 0), false},
        LayoutCase{"bytes of any count", 12, at(number(FieldType::bytes, 12), 0, 0), true},
        LayoutCase{"bytes past the end", 12, at(number(FieldType::bytes, 2), 11), false},
        LayoutCase{"bytes whose end wraps", 12, at(number(FieldType::bytes, 2), most), false},
        LayoutCase{"u8 whose end wraps", 12, at(number(FieldType::u8, 2), most - 1, 2), false},
        LayoutCase{"count × size wraps", most, at(number(FieldType::u64, 0), 0, std::uint64_t{1} << 61), false},
        LayoutCase{"bool derived size 4", 4, held(FieldType::boolean, 4), true},
        LayoutCase{"bool derived size 3", 4, held(FieldType::boolean, 3), false},
        LayoutCase{"bool derived size 8 × 2", 16, at(held(FieldType::boolean, 16), 0, 2), true},
        LayoutCase{"bool derived size 3 × 2", 6, at(held(FieldType::boolean, 6), 0, 2), false},
        LayoutCase{"enum in u16", 2, held(FieldType::enumeration, 2, FieldType::u16), true},
        LayoutCase{"enum in type 20", 2, held(FieldType::enumeration, 2, static_cast<FieldType>(20)), false}};
}

INSTANTIATE_TEST_SUITE_P(Table, CheckLayout, testing::ValuesIn(table_check_layout_cases()));

// Kinds that are numbers themselves are their own storage. For the others an explicit storage wins
// over the size, and without one the size is divided by the count: 8 bytes of bits in 2 elements
// give 4 each, a u32.
TEST(StorageType, BoolEnumAndBitsTakeTheirStorageOrDeriveItFromTheSize) {
    EXPECT_EQ(schema::storage_type(number(FieldType::i16, 2)), FieldType::i16);
    EXPECT_EQ(schema::storage_type(held(FieldType::enumeration, 4, FieldType::i8)), FieldType::i8);
    EXPECT_EQ(schema::storage_type(held(FieldType::boolean, 1)), FieldType::u8);
    EXPECT_EQ(schema::storage_type(held(FieldType::boolean, 2)), FieldType::u16);
    EXPECT_EQ(schema::storage_type(at(held(FieldType::bits, 8), 0, 2)), FieldType::u32);
    EXPECT_EQ(schema::storage_type(held(FieldType::bits, 8)), FieldType::u64);
    // No integer is 3 bytes wide, so the storage stays underived; element_size then answers 1, not
    // 0, which it keeps for an unknown type.
    EXPECT_EQ(schema::storage_type(held(FieldType::bits, 3)), schema::derived_storage);
    EXPECT_EQ(schema::storage_type(at(held(FieldType::bits, 4), 0, 0)), FieldType::u32);  // count 0 taken as 1
    EXPECT_EQ(schema::element_size(held(FieldType::bits, 3)), 1u);
    EXPECT_EQ(schema::element_size(held(FieldType::bits, 3, FieldType::f64)), 8u);
    EXPECT_EQ(schema::element_size(number(FieldType::range_f32, 8)), 8u);
    EXPECT_EQ(schema::element_size(number(static_cast<FieldType>(17), 8)), 0u);
}

struct RangeCase {
    std::string what;
    FieldDescriptor field;
    std::uint64_t index;
    // Doubles, so that a row can offer bounds that a pair of u32 cannot hold: fractions,
    // negatives, NaN and 2^32.
    double lower, upper;
    Bytes pair;  // the 8 bytes at offset + 8 × index; empty when refused
};

void PrintTo(const RangeCase& c, std::ostream* out) { *out << c.what << " " << c.lower << ".." << c.upper; }

class WriteRange : public testing::TestWithParam<RangeCase> {};

TEST_P(WriteRange, WritesBothBoundsOrNothing) {
    const RangeCase& c = GetParam();
    // A margin of one byte puts the pair at an odd offset, so the write must not rely on
    // alignment.
    Guarded g(c.field, 1);
    bool written = schema::write_range(g.record.data(), g.field, c.index, c.lower, c.upper);
    EXPECT_EQ(written, !c.pair.empty());
    // For a refused row `pair` is empty and with() returns the untouched record, so the same line
    // checks both outcomes.
    EXPECT_EQ(hex(g.record), hex(g.with(c.pair, 8 * c.index)));
}

// A range element is a pair of 4-byte bounds, hence 8 bytes for each.
FieldDescriptor ranges(FieldType type, std::uint64_t count) { return at(number(type, 8 * count), 0, count); }

// A range holds two u32, lower bound first. Equal bounds are accepted, reversed ones refused, and
// 4294967295 is the last bound that fits. Limits apply to each bound as shown: at scale 2 with
// maximum 100, a bound of 50 shows as 100 and passes, but 51 shows as 102, and then neither bound
// is written. The last rows show that the field's type and size are checked as well as its bounds.
std::vector<WriteRange::ParamType> table_write_range_cases() {
    return std::vector<WriteRange::ParamType>{
        RangeCase{"range", ranges(FieldType::range, 1), 0, 5, 10, bytes({5, 0, 0, 0, 0x0A, 0, 0, 0})},
        RangeCase{"range", ranges(FieldType::range, 1), 0, 10, 5, {}},
        RangeCase{"range", ranges(FieldType::range, 1), 0, -1, 5, {}},
        RangeCase{"range", ranges(FieldType::range, 1), 0, 1.5, 2, {}},
        RangeCase{"range", ranges(FieldType::range, 1), 0, 7, 7, bytes({7, 0, 0, 0, 7, 0, 0, 0})},
        RangeCase{"range", ranges(FieldType::range, 1), 0, 0, 4294967295.0,
                  bytes({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})},
        RangeCase{"range", ranges(FieldType::range, 1), 0, 0, 4294967296.0, {}},
        RangeCase{"range", ranges(FieldType::range, 1), 0, std::nan(""), 1, {}},
        RangeCase{"second of two", ranges(FieldType::range, 2), 1, 1, 2, bytes({1, 0, 0, 0, 2, 0, 0, 0})},
        RangeCase{"third of two", ranges(FieldType::range, 2), 2, 1, 2, {}},
        RangeCase{"range_f32", ranges(FieldType::range_f32, 1), 0, 0.5, 2, bytes({0, 0, 0, 0x3F, 0, 0, 0, 0x40})},
        RangeCase{"range_f32", ranges(FieldType::range_f32, 1), 0, -1.5, -1.5,
                  bytes({0, 0, 0xC0, 0xBF, 0, 0, 0xC0, 0xBF})},
        RangeCase{"range_f32", ranges(FieldType::range_f32, 1), 0, 0, 1e39, {}},
        // Each bound passes the engineering check on its shown value, bound × 2.
        RangeCase{"max 100 scale 2", limited(scaled(ranges(FieldType::range, 1), 2), std::nullopt, 100), 0, 10, 50,
                  bytes({10, 0, 0, 0, 50, 0, 0, 0})},
        RangeCase{"max 100 scale 2", limited(scaled(ranges(FieldType::range, 1), 2), std::nullopt, 100), 0, 10, 51, {}},
        RangeCase{"min 4", limited(ranges(FieldType::range, 1), 4, std::nullopt), 0, 3, 5, {}},
        RangeCase{"u32 field", at(number(FieldType::u32, 8), 0, 2), 0, 1, 2, {}},
        RangeCase{"inconsistent size", at(number(FieldType::range, 12), 0, 1), 0, 1, 2, {}}};
}

INSTANTIATE_TEST_SUITE_P(Table, WriteRange, testing::ValuesIn(table_write_range_cases()));

TEST(WriteNumber, WritesAStoredDoubleThroughTheCodec) {
    // Two u16 elements in bytes 2 to 5, which fill the record to its end; element 2 would start at
    // byte 6, just outside.
    FieldDescriptor field = at(number(FieldType::u16, 4), 2, 2);
    Bytes record(6, std::byte{0});
    EXPECT_TRUE(schema::write_number(record.data(), field, 1, 513));
    EXPECT_FALSE(schema::write_number(record.data(), field, 0, 2.5));
    EXPECT_FALSE(schema::write_number(record.data(), field, 2, 1));
    // Compared after all three calls, so the refused ones must have left no trace. 513 is 0x0201
    // and lies in bytes 4 and 5 as 01 02.
    EXPECT_EQ(hex(record), hex(bytes({0, 0, 0, 0, 0x01, 0x02})));
}

TEST(ElementNumber, ReadsAnyElementAsADoubleAndZeroWhenItCannot) {
    // Different fields are laid over the same 18 bytes: an i16 of -2 at 0, a u32 of 3 at 2, a u16
    // of 9 at 6, and a single of 1.5 at 10.
    Bytes record = bytes({0xFE, 0xFF, 3, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0xC0, 0x3F, 0, 0, 0x20, 0x41});
    EXPECT_EQ(schema::element_number(record.data(), number(FieldType::i16, 2), 0), -2);
    // A range answers with its lower bound: the pair at byte 2 starts with 3, and in the next line
    // pair 1 starts at byte 2 + 8 = 10.
    EXPECT_EQ(schema::element_number(record.data(), at(number(FieldType::range, 8), 2), 0), 3);
    EXPECT_EQ(schema::element_number(record.data(), at(number(FieldType::range_f32, 16), 2, 2), 1), 1.5);
    // A tail array is read as far as the element asked for.
    EXPECT_EQ(schema::element_number(record.data(), at(number(FieldType::u16, 0), 2, 0), 2), 9);
    // An index past the count and a kind that is not a number both give 0, so a caller cannot tell
    // these from a stored 0.
    EXPECT_EQ(schema::element_number(record.data(), number(FieldType::u16, 2), 1), 0);
    EXPECT_EQ(schema::element_number(record.data(), number(FieldType::text, 2), 0), 0);
}

// Reals get the fewest digits that still read back as the same double, without a decimal point
// when they are whole. The text therefore does not tell a real 100 from an integer 100, but it
// does keep the sign of -0.
TEST(ValueText, WritesTheShortestTextOfItsKind) {
    EXPECT_EQ(schema::value_text(Value::of_real(0.1)), "0.1");
    EXPECT_EQ(schema::value_text(Value::of_real(1e20)), "1e+20");
    EXPECT_EQ(schema::value_text(Value::of_real(-0.0)), "-0");
    EXPECT_EQ(schema::value_text(Value::of_real(100)), "100");
    EXPECT_EQ(schema::value_text(Value::of_unsigned(18446744073709551615u)), "18446744073709551615");
    EXPECT_EQ(schema::value_text(Value::of_signed(-5)), "-5");
    EXPECT_EQ(schema::value_text(Value::of_signed(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

// Every integer kind's extremes survive a write and a read, in every element of a field.
TEST(IntegerKinds, ExtremesComeBackExactly) {
    struct Kind {
        FieldType type;
        std::uint64_t size;
        // No single 64-bit type holds both the lowest i64 and the highest u64, so the two extremes
        // are kept in different types.
        std::int64_t lowest;
        std::uint64_t highest;
    };
    const Kind kinds[] = {{FieldType::i8, 1, -128, 127},
                          {FieldType::u8, 1, 0, 255},
                          {FieldType::i16, 2, -32768, 32767},
                          {FieldType::u16, 2, 0, 65535},
                          {FieldType::i32, 4, -2147483648, 2147483647},
                          {FieldType::u32, 4, 0, 4294967295},
                          {FieldType::i64, 8, std::numeric_limits<std::int64_t>::min(), 9223372036854775807},
                          {FieldType::u64, 8, 0, 18446744073709551615u}};
    for (const auto& kind : kinds) {
        // Offset 3 leaves the wider kinds unaligned, and the middle one of the three elements is
        // not written, so that a write spilling over from either neighbour shows up in it.
        FieldDescriptor field = at(number(kind.type, kind.size * 3), 3, 3);
        Bytes record(3 + field.size, std::byte{0});
        // A signed value goes into unsigned fields here, and an unsigned one into signed fields
        // below: what counts is whether the number fits, not whether the kinds agree.
        ASSERT_TRUE(schema::write_element(record, field, Value::of_signed(kind.lowest), 0, Units::shown));
        ASSERT_TRUE(schema::write_element(record, field, Value::of_unsigned(kind.highest), 2, Units::shown));
        auto lowest = schema::read_element(record, field, 0);
        auto zero = schema::read_element(record, field, 1);
        auto highest = schema::read_element(record, field, 2);
        // The results are dereferenced below, so a failed read has to end the test here.
        ASSERT_TRUE(lowest && zero && highest);
        EXPECT_EQ(schema::value_text(*lowest), std::to_string(kind.lowest)) << schema::type_name(kind.type);
        EXPECT_EQ(schema::value_text(*zero), "0");
        EXPECT_EQ(schema::value_text(*highest), std::to_string(kind.highest));
    }
}

}  // namespace
