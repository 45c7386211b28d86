#pragma once
// One node, or one block of them, described the way a rich-YAML schema describes fields:
// forms, tables and editors handle a live block and a schema file alike.

#include <string_view>

#include "infra/tree/path.hpp"
#include "plugins/devices/cpp/schema/rich_doc.hpp"

namespace zaqgui {

// A "schema.kind" word; unknown words (also "bytes" and "") are bytes.
schema::FieldType fieldTypeOf(std::string_view word);
// The node's value with its schema attributes; never fails.
schema::RichField readPresentation(const infra::path& address);
// The first field of that name, or null.
const schema::RichField* findField(const schema::RichDoc& doc, std::string_view name);
// The block's value children in display order ("dev.order", unordered last); never fails.
schema::RichDoc describeBlock(const infra::path& block);

}  // namespace zaqgui
