#include "plugins/devices/cpp/dev/stage_source.hpp"

#include <memory>

#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "plugins/devices/cpp/dev/block.hpp"
#include "plugins/devices/cpp/dev/field_node.hpp"
#include "plugins/devices/cpp/dev/struct_node.hpp"

namespace dev {

StageSource::StageSource(const infra::path& input) : stream(input), block(input) {
    if (!infra::resolve(input)) return;
    // A stage's src/0 is a link: the block is the one above what it leads to, not above the link.
    auto real = infra::canonical(input);
    const infra::path named = real ? infra::path(*real) : input;
    if (infra::is_stream(input)) {
        block = named.parent();
    } else if (infra::is_dir(input)) {
        stream = input / "stream";
    } else {
        block = named.parent();
        stream = block / "stream";
        field = std::string(named.name());
    }
    auto found = infra::resolve(block);
    if (!found) return;
    if (const auto* node = dynamic_cast<const StructNode*>(found->node.get())) descriptor = &node->descriptor();
}

infra::Result<std::map<std::string, std::string>> decodeFields(const schema::StructDescriptor& descriptor,
                                                               std::span<const std::byte> record) {
    if (record.size() < descriptor.size) return infra::fail("short struct record");
    // A private block that only this call sees: filled, revision 0, every byte the device's.
    auto block = std::make_shared<Block>();
    block->data.assign(record.begin(), record.end());
    block->filled = true;
    std::map<std::string, std::string> out;
    for (std::size_t i = 0; i < descriptor.fields.size(); ++i) {
        const schema::FieldDescriptor& field = descriptor.fields[i];
        auto node = std::make_shared<FieldNode>(block, field, schema::is_tail_field(descriptor, i));
        std::string text = INFRA_TRY(node->read());
        out.try_emplace(std::string(field.name), std::move(text));
    }
    return out;
}

}  // namespace dev
