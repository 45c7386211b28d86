// Writes rich YAML documents for a few record types with plain field names, and what our
// reader makes of each, as JSON for rich_yaml_peer_check.py to compare with PyYAML.
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/devices/cpp/schema/rich_doc.hpp"
#include "plugins/devices/cpp/schema/rich_writer.hpp"
#include "plugins/devices/cpp/schema/text.hpp"
#include "tests/plugins/devices/cpp/typical_block.hpp"

namespace {

using schema::FieldDescriptor;
using schema::FieldType;
using schema::Style;
using schema::ValueLabel;

// Labels with a colon, quotes, outer spaces, a non-ASCII letter, a # and a backslash, each a place
// where two YAML readers could disagree. The six entries use six different styles.
constexpr ValueLabel states[] = {{-1, "Fault: hard", Style::error}, {0, "Idle \"quiet\"", Style::none},
                                 {2, " padded ", Style::ok},        {3, "Načteno", Style::idle},
                                 {4, "50% # full", Style::warn},    {5, "back\\slash", Style::info}};
constexpr ValueLabel bits[] = {{0, "Ready", Style::none}, {7, "Over-temperature", Style::error}};
constexpr std::string_view locks[] = {"motor", "pump-2"};

// Several captions and units begin with a character that has a meaning in YAML, such as {, [, @,
// !, |, % or a backquote, so a missing pair of quotes gives a parse error or another value in
// PyYAML. The i16 named offset sits at byte 41, so its value must be read without relying on
// alignment.
constexpr FieldDescriptor mixed_fields[] = {
    {.name = "speed",
     .caption = "Motor speed: measured",
     .section = "Drive # 1",
     .description = "Line one\nline\ttwo",
     .unit = "%",
     .format = ".1f",
     .type = FieldType::f32,
     .offset = 0,
     .size = 4,
     .has_min = true,
     .has_max = true,
     .min = -0.5,
     .max = 1e20,
     .step = 1.0 / 3,
     .locks = locks},
    {.name = "mode",
     .caption = "'single' and \"double\"",
     .type = FieldType::enumeration,
     .offset = 4,
     .size = 4,
     .readonly = true,
     .values = states},
    {.name = "address",
     .caption = "  spaced  ",
     .unit = "{ip}",
     .type = FieldType::u8,
     .offset = 8,
     .size = 4,
     .count = 4},
    {.name = "window", .caption = "a, b & c", .type = FieldType::range, .offset = 12, .size = 16, .count = 2},
    {.name = "band", .caption = "[band]", .type = FieldType::range_f32, .offset = 28, .size = 8},
    {.name = "blob", .caption = "@raw", .type = FieldType::bytes, .offset = 36, .size = 4},
    {.name = "flags", .caption = "!flags", .type = FieldType::bits, .offset = 40, .size = 1, .values = bits},
    {.name = "offset",
     .caption = "`tick`",
     .description = "C:\\path\\",
     .unit = "|m|",
     .type = FieldType::i16,
     .offset = 41,
     .size = 2},
    {.name = "empty", .type = FieldType::text, .offset = 43, .size = 1},
};

// The size is the end of the last field, 43 + 1, and main() sizes its buffer from it. The name
// holds a colon followed by a space, which plain YAML would take for a nested key.
constexpr schema::StructDescriptor mixed = {.name = "K501: status",
                                            .caption = "Motor * controller",
                                            .role = schema::Role::status,
                                            .size = 44,
                                            .fields = mixed_fields};

nlohmann::json to_json(const schema::RichDoc& doc) {
    nlohmann::json fields = nlohmann::json::array();
    for (const auto& f : doc.fields) {
        // Made an array explicitly, because a default json value is null and a field without
        // entries would then be printed as null instead of an empty list.
        nlohmann::json values = nlohmann::json::array();
        for (const auto& e : f.values)
            values.push_back(
                {{"value", e.value}, {"label", e.label}, {"style", std::string(schema::style_word(e.style))}});
        // nlohmann::json turns a braced list into an object only if each item is a pair that
        // starts with a string, so an added member must keep this form.
        fields.push_back({{"name", f.name},
                          {"caption", f.caption},
                          {"section", f.section},
                          {"description", f.description},
                          {"unit", f.unit},
                          {"format", f.format},
                          {"type", schema::type_name(f.type)},
                          {"count", f.count},
                          {"value", f.value},
                          {"readonly", f.readonly},
                          {"has_min", f.has_min},
                          {"has_max", f.has_max},
                          {"min", f.min},
                          {"max", f.max},
                          {"step", f.step},
                          {"values", values},
                          {"locks", f.locks}});
    }
    return {{"struct", doc.name},
            {"caption", doc.caption},
            {"role", std::string(schema::role_word(doc.role))},
            {"fields", fields}};
}

// Hands out the text together with our reading of that same text, so both readers are compared on
// identical input.
nlohmann::json case_of(const schema::StructDescriptor& descriptor, const std::byte* record) {
    std::string text = schema::write_rich_yaml(descriptor, record);
    return {{"yaml", text}, {"ours", to_json(schema::read_rich_yaml(text))}};
}

}  // namespace

int main() {
    std::vector<std::byte> record(mixed.size, std::byte{0});
    // Follows the offsets of mixed_fields: speed 1.5, mode 2, the four address bytes, ranges 1-5
    // and 7-9, band 0.5 to 2, four blob bytes, then 0x81 for flags with bits 0 and 7 set, FE FF
    // for -2, and one text byte.
    const unsigned char bytes[] = {0x00, 0x00, 0xC0, 0x3F, 0x02, 0,    0,    0,    192,  168,  0,    1,    1,    0,  0,
                                   0,    5,    0,    0,    0,    7,    0,    0,    0,    9,    0,    0,    0,    0,  0,
                                   0,    0x3F, 0,    0,    0,    0x40, 0xDE, 0xAD, 0xBE, 0xEF, 0x81, 0xFE, 0xFF, 'x'};
    // The copy has no bound of its own: the table may not be longer than mixed.size, and both are
    // 44.
    for (std::size_t i = 0; i < sizeof bytes; ++i) record[i] = static_cast<std::byte>(bytes[i]);
    schema_test::TypicalBlock typical;
    nlohmann::json cases = nlohmann::json::array();
    cases.push_back(case_of(mixed, record.data()));
    cases.push_back(case_of(typical.descriptor, typical.record.data()));
    // dump() throws on a string that is not valid UTF-8, so the texts in both records have to be
    // valid UTF-8.
    std::cout << cases.dump() << '\n';
    return 0;
}
