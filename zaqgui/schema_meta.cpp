#include "zaqgui/schema_meta.hpp"

#include "infra/tree/value_text.hpp"

namespace zaqgui {

std::string_view schemaKeyName(SchemaKey key) {
    switch (key) {
    case SchemaKey::kind: return "schema.kind";
    case SchemaKey::count: return "schema.count";
    case SchemaKey::index: return "schema.index";
    case SchemaKey::min: return "schema.min";
    case SchemaKey::max: return "schema.max";
    case SchemaKey::step: return "schema.step";
    case SchemaKey::values: return "schema.values";
    case SchemaKey::styles: return "schema.styles";
    case SchemaKey::bits: return "schema.bits";
    case SchemaKey::raw: return "schema.raw";
    case SchemaKey::role: return "schema.role";
    case SchemaKey::edit: return "schema.edit";
    }
    return {};
}

const std::string* schemaText(const infra::Meta& meta, SchemaKey key) {
    auto found = meta.extra.find(std::string(schemaKeyName(key)));
    return found == meta.extra.end() ? nullptr : &found->second;
}

bool hasSchema(const infra::Meta& meta, SchemaKey key) { return schemaText(meta, key) != nullptr; }

std::optional<double> schemaNumber(const infra::Meta& meta, SchemaKey key) {
    const std::string* text = schemaText(meta, key);
    return text ? infra::as_number(*text) : std::nullopt;
}

std::optional<std::vector<ValueLabel>> schemaLabels(const infra::path& address, const infra::Meta& meta,
                                                    SchemaKey key) {
    const std::string* text = schemaText(meta, key);
    if (!text) return std::nullopt;
    return widgetProperty(address, schemaKeyName(key), *text);
}

}  // namespace zaqgui
