/*
 * Gathers a block's value-change events in two steps: field and raw note what the watchers want
 * while the block is locked, and deliver_prepared later sends it from the stored text, fields
 * before the raw node.
 */
#include "plugins/devices/cpp/dev/announcements.hpp"

#include "infra/tree/watch.hpp"
#include "plugins/devices/cpp/dev/field_node.hpp"
#include "plugins/devices/cpp/dev/raw_node.hpp"

namespace dev {

namespace {

constexpr unsigned written = infra::event_kind::written;

}  // namespace

void Announcements::field(FieldNode& node) {
    const infra::Watchers& watchers = node.watchers();
    if (watchers.interested(written, false) == 0) return;
    // Read now, since the block may move on before delivery: the event carries the revision its
    // text belongs to.
    std::uint64_t revision = node.block()->revision;
    if (watchers.interested(written, true) == 0) {
        fields_.push_back({&node, std::string(), revision});
        return;
    }
    fields_.push_back({&node, node.value_record().text, revision});
}

void Announcements::raw(std::shared_ptr<RawBlockNode> node, std::span<const std::byte> bytes, std::uint64_t revision) {
    if (!node || node->watchers().interested(written, false) == 0) return;
    if (node->watchers().interested(written, true) != 0)
        raw_text_.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // There is one slot: a second raw call replaces the first, while field events pile up in
    // order.
    raw_ = std::move(node);
    raw_revision_ = revision;
}

void Announcements::deliver_prepared() {
    for (auto& prepared : fields_) {
        infra::Event event{.kind = infra::event_kind::written, .data = prepared.text, .revision = prepared.revision};
        prepared.node->notify(event);
    }
    if (raw_) {
        infra::Event event{.kind = infra::event_kind::written, .data = raw_text_, .revision = raw_revision_};
        raw_->notify(event);
    }
}

}  // namespace dev
