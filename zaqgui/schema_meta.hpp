#pragma once
// A node's schema description as the GUI reads it: a block and its fields carry
// "schema.<key>" entries, each read through here so that its name is written once.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/node.hpp"
#include "infra/tree/path.hpp"
#include "zaqgui/node_text.hpp"

namespace zaqgui {

enum class SchemaKey {
    kind,    // a field's type word: "u16", "f32", "bool", "text", "bytes" …
    count,   // how many items a field holds
    index,   // a verb argument's place in its form
    min,     // the lowest number a field takes
    max,     // the highest
    step,    // the step between two numbers it takes
    values,  // `value=label` items naming a field's values
    styles,  // `value=style` items colouring those values
    bits,    // `bit=label` items naming a field's bits
    raw,     // the name of a block's record child
    role,    // what a block is to its device: "status", "params" …
    edit,    // the verb a block's edits are sent with
};

// The key as a node's description spells it ("schema.kind").
std::string_view schemaKeyName(SchemaKey key);
// The key's text, or null where the description has none; it lives as long as `meta`.
const std::string* schemaText(const infra::Meta& meta, SchemaKey key);
bool hasSchema(const infra::Meta& meta, SchemaKey key);
// The key's text as a number; none where it is absent or reads as no number.
std::optional<double> schemaNumber(const infra::Meta& meta, SchemaKey key);
// The key's label list (values, styles, bits), or none where the description has none; a
// text that does not parse is logged against `address` and gives an empty list.
std::optional<std::vector<ValueLabel>> schemaLabels(const infra::path& address, const infra::Meta& meta, SchemaKey key);

}  // namespace zaqgui
