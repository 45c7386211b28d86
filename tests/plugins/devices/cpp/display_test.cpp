/*
 * Checks how a field's value text becomes the line a person reads, and which style goes with it.
 * The two helpers build a field, with labelled entries where the type needs them, and tables pair
 * such fields with the expected line. One parameterized test runs both tables through
 * display_value: the first holds single values, the second fields with a count above one. Number
 * formatting and the style lookup are then tested directly, without going through display_value.
 */
#include "plugins/devices/cpp/schema/display.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

using schema::EnumEntry;
using schema::FieldType;
using schema::RichField;
using schema::Style;

// The value is text, as display_value receives it, and the type decides how it is read. A count
// above 1 makes that text a list; 0 and 1 both show it as a single value.
RichField rich_field(FieldType type, std::string value, std::string unit = "", std::string format = "",
                     std::uint64_t count = 1) {
    RichField f;
    f.name = "f";
    f.type = type;
    f.value = std::move(value);
    f.unit = std::move(unit);
    f.format = std::move(format);
    f.count = count;
    return f;
}

// Takes and returns the field by value, so it can wrap a rich_field call inside a table row.
RichField with_entries(RichField f, std::vector<EnumEntry> entries) {
    f.values = std::move(entries);
    return f;
}

// The number 2 appears twice on purpose: lookups must stop at the first match, giving On and
// Style::ok, so Again and Style::error must not turn up in a result.
const std::vector<EnumEntry> off_on = {{1, "Off", Style::idle}, {2, "On", Style::ok}, {2, "Again", Style::error}};
// For a bits field an entry's number is a bit position, not a value: 0x2 has bit 1 set and shows
// Busy. Position 70 lies beyond a 64-bit value, so Far must not appear.
const std::vector<EnumEntry> two_bits = {{0, "Ready", Style::none}, {1, "Busy", Style::none}, {70, "Far", Style::none}};

struct DisplayCase {
    std::string what;
    RichField field;
    std::string shown;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DisplayCase. Without it a failure would print the parameter as raw bytes instead of the case's
// name.
void PrintTo(const DisplayCase& c, std::ostream* out) { *out << c.what; }

class DisplayValue : public testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayValue, IsTheFieldsLineOfText) { EXPECT_EQ(schema::display_value(GetParam().field), GetParam().shown); }

// Text that is not a plain number, such as +1, 0x10 or "1.5 V", skips the format and is shown as
// it came. An integer format cuts toward zero, so 2.9 gives 2 and -2.9 gives -2; infinity, nan and
// 1e19, which no 64-bit integer holds, fall back to general notation. The unit follows numbers and
// ranges, but is dropped for booleans, enumerations, bits, bytes and text.
std::vector<DisplayValue::ParamType> scalars_display_value_cases() {
    // Bits worked through: 0x13 is 16 + 2 + 1, so bits 0 and 1 give Ready and Busy, and the
    // remaining 16 is shown as 0x0010, padded to four digits. Zero gives a dash, while signed text
    // and a value wider than 64 bits stay as written. Enumerations compare numbers, so 0x2 finds
    // On, and an unmatched 5 is shown as 5.
    return std::vector<DisplayValue::ParamType>{
        DisplayCase{"formatted", rich_field(FieldType::f32, "3.14159", "V", ".2f"), "3.14 V"},
        DisplayCase{"no format", rich_field(FieldType::f32, "3.14159", "V"), "3.14159 V"},
        DisplayCase{"no unit", rich_field(FieldType::f64, "2", "", ".1f"), "2.0"},
        DisplayCase{"empty text", rich_field(FieldType::f32, "", "V", ".2f"), " V"},
        DisplayCase{"plus sign", rich_field(FieldType::f32, "+1", "V", ".2f"), "+1 V"},
        DisplayCase{"hexadecimal text", rich_field(FieldType::f32, "0x10", "V", ".2f"), "0x10 V"},
        DisplayCase{"trailing text", rich_field(FieldType::f32, "1.5 V", "", ".2f"), "1.5 V"},
        DisplayCase{"hex format", rich_field(FieldType::u16, "255", "", "x"), "ff"},
        DisplayCase{"padded hex format", rich_field(FieldType::u16, "255", "", "04X"), "00FF"},
        DisplayCase{"real format on an integer", rich_field(FieldType::u16, "255", "", ".2f"), "255.00"},
        DisplayCase{"rejected format", rich_field(FieldType::u16, "255", "", ".2d"), "255"},
        DisplayCase{"truncating format", rich_field(FieldType::u16, "2.9", "", "d"), "2"},
        DisplayCase{"negative truncation", rich_field(FieldType::i16, "-2.9", "", "d"), "-2"},
        DisplayCase{"infinity with an integer format", rich_field(FieldType::f64, "inf", "", "d"), "inf"},
        DisplayCase{"nan with an integer format", rich_field(FieldType::f64, "nan", "", "x"), "nan"},
        DisplayCase{"beyond 64 bits with an integer format", rich_field(FieldType::f64, "1e19", "", "d"), "1e+19"},
        DisplayCase{"unknown type number", rich_field(FieldType{40}, "7", "Hz", "03d"), "007 Hz"},
        DisplayCase{"bool 1", rich_field(FieldType::boolean, "1", "x"), "true"},
        DisplayCase{"bool true", rich_field(FieldType::boolean, "true"), "true"},
        DisplayCase{"bool yes", rich_field(FieldType::boolean, "yes"), "false"},
        DisplayCase{"enum label", with_entries(rich_field(FieldType::enumeration, "2", "V"), off_on), "On"},
        DisplayCase{"enum hexadecimal", with_entries(rich_field(FieldType::enumeration, "0x2"), off_on), "On"},
        DisplayCase{"enum unknown", with_entries(rich_field(FieldType::enumeration, "5", "V"), off_on), "5"},
        DisplayCase{"enum word", with_entries(rich_field(FieldType::enumeration, "On"), off_on), "On"},
        DisplayCase{"bits", with_entries(rich_field(FieldType::bits, "0x13", "V"), two_bits),
                    "Ready, Busy, unknown bits (0x0010)"},
        DisplayCase{"bits decimal", with_entries(rich_field(FieldType::bits, "2"), two_bits), "Busy"},
        DisplayCase{"bits unknown only", with_entries(rich_field(FieldType::bits, "0x100000"), two_bits),
                    "unknown bits (0x100000)"},
        DisplayCase{"bits top bit", with_entries(rich_field(FieldType::bits, "0x8000000000000000"), two_bits),
                    "unknown bits (0x8000000000000000)"},
        DisplayCase{"bits zero", with_entries(rich_field(FieldType::bits, "0"), two_bits), "—"},
        DisplayCase{"bits negative", with_entries(rich_field(FieldType::bits, "-1"), two_bits), "-1"},
        DisplayCase{"bits plus", with_entries(rich_field(FieldType::bits, "+1"), two_bits), "+1"},
        DisplayCase{"bits beyond 64", with_entries(rich_field(FieldType::bits, "0x10000000000000000"), two_bits),
                    "0x10000000000000000"},
        DisplayCase{"bytes", rich_field(FieldType::bytes, "01 02", "B"), "<bytes>"},
        DisplayCase{"text", rich_field(FieldType::text, "hello", "V", ".2f"), "hello"},
        DisplayCase{"range", rich_field(FieldType::range, "[1-5]", "Hz", "", 3), "[1-5] Hz"},
        DisplayCase{"range_f32", rich_field(FieldType::range_f32, "[0.5..2]"), "[0.5..2]"},
        DisplayCase{"count 0", rich_field(FieldType::f32, "1.26", "", ".1f", 0), "1.3"}};
}

// Instances are numbered by their place in the table, so inserting a row renumbers those after it;
// the row's name in the output is the steadier way to find a case.
INSTANTIATE_TEST_SUITE_P(Scalars, DisplayValue, testing::ValuesIn(scalars_display_value_cases()));

// Numbers in u8 lists are joined by dots without a unit, like an IPv4 address; other numeric lists
// use spaces and put the unit once at the end. The numbers found must match the count: [1, 2] with
// count 3 shows [3 values], the declared count rather than the two found.
std::vector<DisplayValue::ParamType> lists_display_value_cases() {
    // Elements follow rules of their own: 0x3 is read as 3 here, though a single 0x10 stays text,
    // and u8 elements are truncated without any format, so 1.9 and -2.5 give 1.-2. Enumeration
    // words without numbers pass through unchanged, but a short numeric list does not.
    return std::vector<DisplayValue::ParamType>{
        DisplayCase{"dotted u8", rich_field(FieldType::u8, "[192, 168, 0, 1]", "V", "", 4), "192.168.0.1"},
        DisplayCase{"u8 truncated", rich_field(FieldType::u8, "[1.9, -2.5]", "", "", 4), "1.-2"},
        DisplayCase{"u8 infinity", rich_field(FieldType::u8, "[inf, 1e300]", "", "", 2), "inf.1e+300"},
        DisplayCase{"u8 without numbers", rich_field(FieldType::u8, "[a, b]", "V", "", 2), "[2 values]"},
        DisplayCase{"f32 list", rich_field(FieldType::f32, "[1, 2.5, 0x3]", "V", "", 3), "1 2.5 3 V"},
        DisplayCase{"formatted list", rich_field(FieldType::f32, "[1, 2.5, 3]", "V", ".1f", 3), "1.0 2.5 3.0 V"},
        DisplayCase{"too few numbers", rich_field(FieldType::f32, "[1, 2]", "V", "", 3), "[3 values]"},
        DisplayCase{"too many numbers", rich_field(FieldType::i16, "[1, 2, 3, 4]", "V", "", 3), "[3 values]"},
        DisplayCase{"bool list", rich_field(FieldType::boolean, "[1, 0]", "", "", 2), "true false"},
        DisplayCase{"enum list", with_entries(rich_field(FieldType::enumeration, "[1, 2]", "", "", 2), off_on),
                    "Off On"},
        DisplayCase{"enum words", with_entries(rich_field(FieldType::enumeration, "On Off On", "", "", 3), off_on),
                    "On Off On"},
        DisplayCase{"enum list short", with_entries(rich_field(FieldType::enumeration, "[2]", "", "", 2), off_on),
                    "[2 values]"},
        DisplayCase{"bytes list", rich_field(FieldType::bytes, "[1, 2]", "", "", 2), "[2 values]"}};
}

INSTANTIATE_TEST_SUITE_P(Lists, DisplayValue, testing::ValuesIn(lists_display_value_cases()));

// A format that cannot be applied must not throw or lose the number: the result is then the value
// in general notation with six significant digits.
TEST(FormatNumber, AppliesTheFormatOrFallsBackToG) {
    struct Case {
        double value;
        std::string format, text;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The two powers mark the signed 64-bit edge: -2^63 is the lowest value that fits and prints
    // in full, while 2^63 is one past the highest and falls back to 9.22337e+18. A precision is
    // invalid for an integer format, hence .2d gives plain 5, and lone braces must be rejected
    // rather than break the format string. With >6.1e the text is already seven characters, so no
    // padding is added.
    const Case cases[] = {{3.14159, "", "3.14159"},
                          {1e20, "", "1e+20"},
                          {3.14159, ".2f", "3.14"},
                          {2.9, "d", "2"},
                          {-2.9, "d", "-2"},
                          {255, "04X", "00FF"},
                          {255, "#x", "0xff"},
                          {255, ">6.1e", "2.6e+02"},
                          {255, "s", "255"},
                          {255, "}", "255"},
                          {255, "{", "255"},
                          {5, ".2d", "5"},
                          {nan, "d", "nan"},
                          {std::numeric_limits<double>::infinity(), "x", "inf"},
                          {-0x1p63, "d", "-9223372036854775808"},
                          {0x1p63, "d", "9.22337e+18"},
                          {nan, ".1f", "nan"}};
    for (const auto& c : cases) EXPECT_EQ(schema::format_number(c.value, c.format), c.text) << c.format;
}

// The style is found by number alone, and only for an enumeration that has entries.
TEST(ValueStyle, IsTheStyleOfTheFirstEntryTheValueNames) {
    EXPECT_EQ(with_entries(rich_field(FieldType::enumeration, "2"), off_on).value_style(), Style::ok);
    EXPECT_EQ(with_entries(rich_field(FieldType::enumeration, "0x1"), off_on).value_style(), Style::idle);
    EXPECT_EQ(with_entries(rich_field(FieldType::enumeration, "3"), off_on).value_style(), Style::none);
    // The word On is displayed as it stands, yet carries no style, because it is not matched
    // against the labels.
    EXPECT_EQ(with_entries(rich_field(FieldType::enumeration, "On"), off_on).value_style(), Style::none);
    EXPECT_EQ(rich_field(FieldType::enumeration, "2").value_style(), Style::none);
    // The same number and entries give Style::ok for an enumeration, so the type alone makes the
    // difference here.
    EXPECT_EQ(with_entries(rich_field(FieldType::bits, "2"), off_on).value_style(), Style::none);
}

}  // namespace
