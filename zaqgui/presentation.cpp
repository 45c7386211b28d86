#include "zaqgui/presentation.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <utility>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/value_text.hpp"
#include "zaqgui/node_text.hpp"
#include "zaqgui/schema_meta.hpp"

namespace zaqgui {
namespace {

constexpr std::int64_t presentation_unordered = 1000000;

schema::Style presentation_style(std::string_view word) {
    if (word == "ok") return schema::Style::ok;
    if (word == "warn") return schema::Style::warn;
    if (word == "error") return schema::Style::error;
    if (word == "info") return schema::Style::info;
    if (word == "idle") return schema::Style::idle;
    return schema::Style::none;
}

const std::string* presentation_extra(const infra::Meta& meta, const char* key) {
    auto found = meta.extra.find(key);
    return found == meta.extra.end() ? nullptr : &found->second;
}

}  // namespace

schema::FieldType fieldTypeOf(std::string_view word) {
    using T = schema::FieldType;
    static constexpr std::array<std::pair<std::string_view, T>, 16> words{{
        {"f32", T::f32},
        {"f64", T::f64},
        {"i8", T::i8},
        {"u8", T::u8},
        {"i16", T::i16},
        {"u16", T::u16},
        {"i32", T::i32},
        {"u32", T::u32},
        {"i64", T::i64},
        {"u64", T::u64},
        {"bool", T::boolean},
        {"enum", T::enumeration},
        {"range", T::range},
        {"rangef32", T::range_f32},
        {"text", T::text},
        {"bits", T::bits},
    }};
    for (const auto& [name, type] : words)
        if (name == word) return type;
    return T::bytes;
}

schema::RichField readPresentation(const infra::path& address) {
    schema::RichField field;
    field.type = schema::FieldType::u32;
    field.name = std::string(address.name());
    if (infra::is_link(address)) {
        if (auto target = infra::read_symlink(address)) field.name = std::string(target->name());
    }
    // Unchecked: a panel shows the person at the window what it is bound to; a change goes through the console.
    const infra::Meta meta = infra::unchecked::stat(address);
    field.caption = meta.caption;
    field.section = meta.section;
    field.description = meta.hint;
    field.unit = meta.unit;
    field.format = meta.format;
    field.readonly = meta.readonly;
    field.locks = meta.locks;
    if (auto kind = schemaText(meta, SchemaKey::kind)) field.type = fieldTypeOf(*kind);
    if (auto count = schemaText(meta, SchemaKey::count)) {
        std::int64_t n = infra::as_integer(*count, 1);
        field.count = n < 0 ? 1 : static_cast<std::uint64_t>(n);
    }
    if (auto min = schemaText(meta, SchemaKey::min)) {
        field.has_min = true;
        field.min = infra::text_to_double(*min, 0);
    }
    if (auto max = schemaText(meta, SchemaKey::max)) {
        field.has_max = true;
        field.max = infra::text_to_double(*max, 0);
    }
    if (auto step = schemaText(meta, SchemaKey::step)) field.step = infra::text_to_double(*step, 0);
    if (auto values = schemaText(meta, SchemaKey::values)) {
        std::vector<ValueLabel> styles;
        if (auto style_text = schemaText(meta, SchemaKey::styles))
            styles = widgetProperty(address, schemaKeyName(SchemaKey::styles), *style_text);
        for (ValueLabel& entry : widgetProperty(address, schemaKeyName(SchemaKey::values), *values)) {
            schema::Style style = schema::Style::none;
            for (const ValueLabel& s : styles)
                if (s.value == entry.value) style = presentation_style(s.label);
            field.values.push_back({entry.value, std::move(entry.label), style});
        }
    }
    if (auto bits = schemaText(meta, SchemaKey::bits))
        for (ValueLabel& entry : widgetProperty(address, schemaKeyName(SchemaKey::bits), *bits))
            field.values.push_back({entry.value, std::move(entry.label), schema::Style::none});

    std::string raw = infra::unchecked::read(address).value_or(std::string());
    if (field.count > 1 && field.type != schema::FieldType::bytes) {
        std::string list = "[";
        bool first = true;
        std::size_t at = 0;
        while (at < raw.size()) {
            at = raw.find_first_not_of(" \t\r\n", at);
            if (at == std::string::npos) break;
            std::size_t end = raw.find_first_of(" \t\r\n", at);
            if (end == std::string::npos) end = raw.size();
            if (!first) list += ", ";
            list.append(raw, at, end - at);
            first = false;
            at = end;
        }
        list += ']';
        field.value = std::move(list);
    } else {
        field.value = raw;
    }
    if (field.type == schema::FieldType::enumeration && field.count == 1) {
        for (const schema::EnumEntry& entry : field.values) {
            if (entry.label == raw) {
                field.value = fmt::format("{}", entry.value);
                break;
            }
        }
    }
    return field;
}

const schema::RichField* findField(const schema::RichDoc& doc, std::string_view name) {
    for (const schema::RichField& field : doc.fields)
        if (field.name == name) return &field;
    return nullptr;
}

schema::RichDoc describeBlock(const infra::path& block) {
    schema::RichDoc doc;
    doc.name = std::string(block.name());
    // Unchecked: a panel shows the person at the window what it is bound to; a change goes through the console.
    const infra::Meta meta = infra::unchecked::stat(block);
    doc.caption = meta.caption;
    if (auto role = schemaText(meta, SchemaKey::role)) {
        if (*role == "status")
            doc.role = schema::Role::status;
        else if (*role == "data")
            doc.role = schema::Role::data;
    }
    const std::string* raw = schemaText(meta, SchemaKey::raw);
    std::vector<std::pair<std::int64_t, std::string>> order;
    for (std::string& name : infra::unchecked::list_names(block)) {
        if (name.starts_with('_') || (raw && name == *raw)) continue;
        infra::path child = block / name;
        if (infra::is_dir(child) || infra::is_stream(child) || infra::is_executable(child)) continue;
        const infra::Meta child_meta = infra::unchecked::stat(child);
        std::int64_t rank = presentation_unordered;
        if (auto given = presentation_extra(child_meta, "dev.order"))
            rank = infra::as_integer(*given, presentation_unordered);
        order.emplace_back(rank, std::move(name));
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    doc.fields.reserve(order.size());
    for (const auto& [rank, name] : order) doc.fields.push_back(readPresentation(block / name));
    return doc;
}

}  // namespace zaqgui
