#include "ui/bldc_status_view_fields.hpp"

#include <typeinfo>
#include <utility>

#include "infra/tree/dir.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "ui/status_rows.hpp"
// Qt's `slots` keyword macro would eat a member of the ring a block holds.
#pragma push_macro("slots")
#undef slots
#include "plugins/devices/cpp/dev/struct_node.hpp"
#pragma pop_macro("slots")

namespace bldc {

namespace {

QString fields_text(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

StatusFields::StatusFields(infra::path device) : device_(std::move(device)), bound_(device_.binding != nullptr) {
    status_.address = device_ / "status";
    direction_.address = device_ / "params" / "RotDir";
}

StatusFields::~StatusFields() = default;

void StatusFields::begin() { refresh_ = ++refreshes_; }

void StatusFields::end() {
    for (Entry* entry : placed_) entry->placed.reset();
    placed_.clear();
    refresh_ = 0;
}

StatusFields::Entry& StatusFields::field(std::string_view name) {
    if (last_ != nullptr && lastName_ == name) return *last_;
    auto known = fields_.find(name);
    if (known == fields_.end()) {
        known = fields_.try_emplace(std::string(name)).first;
        known->second.address = status_.address / name;
    }
    // A map's elements stay where they are as it grows.
    lastName_ = known->first;
    last_ = &known->second;
    return known->second;
}

StatusFields::Children StatusFields::statusChildren(std::uint64_t generation) {
    if (generation == 0) return Children::unknown;
    if (childrenCheckedAt_ != generation) {
        bool tracked = false;
        auto found = infra::resolve_tracked(status_.address.text, tracked);
        children_ = Children::unknown;
        if (tracked && found) {
            const infra::Node& node = *found->node;
            if (typeid(node) == typeid(dev::StructNode))
                children_ = Children::fixed;
            else if (typeid(node) == typeid(infra::MemDir))
                children_ = Children::tracked;
        }
        childrenCheckedAt_ = generation;
    }
    return children_;
}

infra::Node* StatusFields::place(Entry& entry, Under under) {
    if (refresh_ != 0 && entry.placedIn == refresh_) return entry.placed.get();
    if (refresh_ != 0) placed_.push_back(&entry);
    entry.placedIn = refresh_;
    entry.read = false;
    entry.placed.reset();
    // Only read, never kept past the refresh: the owners need no pins.
    if (bound_) {
        if (auto found = infra::resolve(entry.address)) entry.placed = found->node;
        return entry.placed.get();
    }
    switch (entry.where.recall_unpinned(entry.placed)) {
    case infra::KeptNode::Recall::found: return entry.placed.get();
    case infra::KeptNode::Recall::absent: return nullptr;
    case infra::KeptNode::Recall::stale: break;
    }
    const std::uint64_t generation = infra::structure_generation();
    bool tracked = false;
    auto found = infra::resolve_tracked(entry.address.text, tracked);
    // A block's lookups are not tracked, but its children never change: a walk that reached
    // the block tracked covers its fields as well.
    if (!tracked && under == Under::status) tracked = statusChildren(generation) == Children::fixed;
    if (tracked) {
        if (found)
            entry.where.keep(*found, generation);
        else
            entry.where.keep_absent(generation);
    }
    if (found) entry.placed = found->node;
    return entry.placed.get();
}

std::shared_ptr<infra::Node> StatusFields::release(Entry& entry) {
    if (refresh_ != 0) return nullptr;
    return std::move(entry.placed);
}

const std::string& StatusFields::textOf(Entry& entry, Under under) {
    infra::Node* node = place(entry, under);
    if (entry.read && refresh_ != 0) return entry.text;
    const std::shared_ptr<infra::Node> held = release(entry);
    entry.text.clear();
    if (node != nullptr) {
        if (auto text = node->read()) entry.text = std::move(*text);
    }
    entry.read = true;
    return entry.text;
}

const StatusFields::Description& StatusFields::describeEntry(Entry& entry, Under under) {
    const infra::Node* node = place(entry, under);
    const std::shared_ptr<infra::Node> held = release(entry);
    const std::uint64_t id = node != nullptr ? node->id() : 0;
    // The revision is read before the description, so a change between the two is seen next time.
    const std::uint64_t revision = node != nullptr ? node->metadata_revision() : 0;
    if (entry.described && entry.describedId == id && entry.describedRevision == revision) return entry.description;
    Description description;
    if (node != nullptr) {
        const infra::Meta meta = node->meta();
        description.caption = fields_text(meta.caption);
        description.hint = fields_text(meta.hint);
        description.unit = fields_text(meta.unit);
        if (auto bits = meta.extra.find("schema.bits"); bits != meta.extra.end())
            description.bits = parseBitLabels(bits->second);
        if (auto raw = meta.extra.find("schema.raw"); raw != meta.extra.end()) {
            description.raw = raw->second;
            description.hasRaw = true;
        }
    }
    entry.description = std::move(description);
    entry.described = true;
    entry.describedId = id;
    entry.describedRevision = revision;
    return entry.description;
}

const std::string& StatusFields::text(std::string_view name) { return textOf(field(name), Under::status); }

bool StatusFields::exists(std::string_view name) {
    Entry& entry = field(name);
    const infra::Node* node = place(entry, Under::status);
    const std::shared_ptr<infra::Node> held = release(entry);
    return node != nullptr && infra::reported_kind(*node) != infra::NodeKind::none;
}

const StatusFields::Description& StatusFields::describe(std::string_view name) {
    return describeEntry(field(name), Under::status);
}

const std::string& StatusFields::directionText() { return textOf(direction_, Under::elsewhere); }

const StatusFields::Description& StatusFields::directionDescription() {
    return describeEntry(direction_, Under::elsewhere);
}

const StatusFields::Description& StatusFields::statusDescription() { return describeEntry(status_, Under::elsewhere); }

const std::vector<std::string>& StatusFields::statusNames() {
    const std::uint64_t generation = bound_ ? 0 : infra::structure_generation();
    if (generation != 0 && namesListedAt_ == generation) return names_;
    names_ = infra::list_names(status_.address);
    // Kept only where a change of the listing moves the generation.
    namesListedAt_ = generation != 0 && statusChildren(generation) != Children::unknown &&
                             infra::structure_generation() == generation
                         ? generation
                         : 0;
    return names_;
}

}  // namespace bldc
