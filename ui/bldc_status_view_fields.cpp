/*
 * Answers what the device's status fields and rotation direction read as, keeping for each its
 * place in the tree, decoded text and description between refreshes. A refresh runs from begin to
 * end: begin copies the status block's bytes once, and the fields of that block are decoded from
 * this copy. After a composition, remember stores the bytes and the metadata revisions behind it.
 * On a later refresh movedLines compares against them and gives either the lines to patch,
 * confirmed by rememberPatched, or nothing, which calls for composeWhole and a new round of
 * markLine.
 */
#include "ui/bldc_status_view_fields.hpp"

#include <algorithm>
#include <mutex>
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
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/schema_meta.hpp"
#pragma pop_macro("slots")

namespace ui {

// A device path with a binding turns off what relies on the structure generation: its nodes are
// resolved anew in each refresh and no composition is remembered.
StatusFields::StatusFields(infra::path device) : device_(std::move(device)), bound_(device_.binding() != nullptr) {
    status_.address = device_ / "status";
    direction_.address = device_ / "params" / "RotDir";
}

StatusFields::~StatusFields() = default;

// The generation is taken before anything is placed, so remember can tell whether the tree changed
// while the table was being composed. A non-zero refresh_ is what marks a refresh as open.
void StatusFields::begin() {
    refresh_ = ++refreshes_;
    generationAtBegin_ = bound_ ? 0 : infra::structure_generation();
    record_.block = nullptr;
    record_.blockId = 0;
    // A block is taken as one record under its lock, so the table shows one reading of it.
    const infra::Node* status = place(status_, Under::elsewhere);
    // Only the exact type is taken as a block; for anything else record_.block stays null and the
    // fields are read through their own nodes. The raw pointer stays good until end, because
    // status_ holds the node's owner for the whole refresh.
    if (status != nullptr && typeid(*status) == typeid(dev::StructNode)) {
        const auto* block = static_cast<const dev::StructNode*>(status);
        record_.block = block;
        record_.blockId = block->id();
        dev::Block& held = *block->block();
        std::lock_guard lock(held.mutex);
        record_.filled = held.filled;
        record_.reported = held.reported_size;
        record_.data.assign(held.data.begin(), held.data.end());
    }
}

void StatusFields::end() {
    for (Entry* entry : placed_) entry->placed.reset();
    placed_.clear();
    record_.block = nullptr;
    refresh_ = 0;
}

// True means the entry is settled from the record, even when its text is empty; false leaves the
// caller to read the node itself.
bool StatusFields::decodeFromRecord(Entry& entry, const infra::Node& node) {
    if (record_.block == nullptr || typeid(node) != typeid(dev::FieldNode)) return false;
    const auto& field = static_cast<const dev::FieldNode&>(node);
    if (field.block() != record_.block->block()) return false;
    const schema::FieldDescriptor& described = field.descriptor();
    const std::uint64_t length = record_.data.size();
    // As the field's own read gives it: nothing while the record does not hold the field.
    if (!record_.filled || !dev::holds(length, described) || !dev::holds(record_.reported, described)) {
        entry.decoded = false;
        entry.text.clear();
        return true;
    }
    // A tail field runs to the end of the record. With offset 8, size 4 and 20 bytes held, a plain
    // field covers bytes 8 to 11 and a tail field bytes 8 to 19.
    const std::uint64_t end = field.tail() ? length : described.offset + described.size;
    const std::string_view from(reinterpret_cast<const char*>(record_.data.data()) + described.offset,
                                end - described.offset);
    // Unchanged bytes keep the text already decoded, so a steady field costs one comparison per
    // refresh.
    if (entry.decoded && entry.decodedFrom == from) return true;
    entry.text = dev::value_text(record_.data, described, dev::element_count(described, field.tail(), length));
    entry.decodedFrom.assign(from);
    entry.decoded = true;
    return true;
}

// Run before the rows are composed anew: marks left from the previous table would send patches to
// the wrong lines. Cached texts and descriptions stay.
void StatusFields::composeWhole() {
    for (auto& [name, entry] : fields_) {
        entry.feeds = false;
        entry.line = -1;
    }
}

void StatusFields::markLine(std::string_view name, int row) {
    Entry& entry = field(name);
    // A field on two lines is patched by neither.
    if (entry.line >= 0) entry.feeds = true;
    entry.line = row;
}

// Must run before end, which drops the block. Nothing is remembered when the generation moved
// since begin, as the rows may then mix two states of the tree.
void StatusFields::remember() {
    remembered_ = false;
    if (bound_ || record_.block == nullptr || generationAtBegin_ == 0 ||
        infra::structure_generation() != generationAtBegin_)
        return;
    rememberedGeneration_ = generationAtBegin_;
    rememberedRecord_.blockId = record_.blockId;
    rememberedRecord_.filled = record_.filled;
    rememberedRecord_.reported = record_.reported;
    rememberedRecord_.data = record_.data;
    // The block's own revision comes first, then one per field in block order, so field i is at i
    // + 1 and three fields give four entries.
    rememberedRevisions_.clear();
    rememberedRevisions_.push_back(record_.block->metadata_revision());
    for (const auto& field : record_.block->fields()) rememberedRevisions_.push_back(field->metadata_revision());
    // The direction as this composition showed it.
    const infra::Node* direction = place(direction_, Under::elsewhere);
    rememberedDirection_ = textOf(direction_, Under::elsewhere);
    // Id 0 stands for a missing direction node, so its appearing or vanishing counts as a change.
    rememberedDirectionId_ = direction != nullptr ? direction->id() : 0;
    rememberedDirectionRevision_ = direction != nullptr ? direction->metadata_revision() : 0;
    remembered_ = true;
}

// No value means the table must be composed whole; an empty list means that no shown line needs
// rewriting.
std::optional<std::vector<StatusFields::Line>> StatusFields::movedLines() {
    const bool wasRemembered = remembered_;
    // Whatever happens now, the next refresh compares with a whole composition or with
    // this one's patched lines, never with an older reading.
    remembered_ = false;
    // Equal sizes also keep the byte comparison below inside both buffers, since offsets checked
    // against one then hold for the other.
    if (!wasRemembered || record_.block == nullptr || generationAtBegin_ == 0 ||
        generationAtBegin_ != rememberedGeneration_ || record_.blockId != rememberedRecord_.blockId ||
        record_.filled != rememberedRecord_.filled || record_.reported != rememberedRecord_.reported ||
        record_.data.size() != rememberedRecord_.data.size())
        return std::nullopt;
    const auto& fields = record_.block->fields();
    if (rememberedRevisions_.size() != fields.size() + 1 ||
        rememberedRevisions_[0] != record_.block->metadata_revision())
        return std::nullopt;
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (rememberedRevisions_[i + 1] != fields[i]->metadata_revision()) return std::nullopt;
    // The direction has no line to patch here, so a different node, revision or text forces a
    // whole composition.
    const infra::Node* direction = place(direction_, Under::elsewhere);
    if ((direction != nullptr ? direction->id() : 0) != rememberedDirectionId_ ||
        (direction != nullptr ? direction->metadata_revision() : 0) != rememberedDirectionRevision_ ||
        textOf(direction_, Under::elsewhere) != rememberedDirection_)
        return std::nullopt;

    std::vector<Line> moved;
    const std::byte* now = record_.data.data();
    const std::byte* before = rememberedRecord_.data.data();
    const std::uint64_t length = record_.data.size();
    for (const auto& node : fields) {
        const schema::FieldDescriptor& described = node->descriptor();
        if (!dev::holds(length, described)) continue;  // reads as nothing, now as before
        const std::uint64_t end = node->tail() ? length : described.offset + described.size;
        // Raw bytes are compared, so nothing is decoded to find a change. If bytes 8 to 11 differ
        // for a field marked on row 3, the result gets its name with 3.
        if (std::equal(now + described.offset, now + end, before + described.offset)) continue;
        const auto known = fields_.find(described.name);
        // A field the composition never read changes nothing it showed.
        if (known == fields_.end()) continue;
        const Entry& entry = known->second;
        // The field was read for more than its own plain line, or stands on two lines, so
        // rewriting one line could leave others out of date.
        if (entry.feeds) return std::nullopt;
        if (entry.line >= 0) moved.push_back({known->first, entry.line});
    }
    return moved;
}

// Valid only after movedLines gave a list and those lines were rewritten. It has already found
// everything but the bytes equal, so only they are replaced.
void StatusFields::rememberPatched() {
    rememberedRecord_.data = record_.data;
    remembered_ = true;
}

// Creates the entry on first use, with its address under the status node. Repeated calls for the
// same name skip the map lookup.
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

// Tells how far lookups below the status node can be relied on, worked out once per generation.
// Generation 0 gives no basis for keeping anything, so the answer is unknown.
StatusFields::Children StatusFields::statusChildren(std::uint64_t generation) {
    if (generation == 0) return Children::unknown;
    if (childrenCheckedAt_ != generation) {
        bool tracked = false;
        auto found = infra::resolve_tracked(status_.address.str(), tracked);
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

// Within a refresh the first call decides and later ones repeat its answer, null included, so a
// refresh sees one node per entry. Placing also clears the read mark, which makes the text be
// taken afresh.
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
    // A remembered absence is an answer too and saves the walk; only a stale memory goes on to
    // resolve again.
    switch (entry.where.recall_unpinned(entry.placed)) {
    case infra::KeptNode::Recall::found: return entry.placed.get();
    case infra::KeptNode::Recall::absent: return nullptr;
    case infra::KeptNode::Recall::stale: break;
    }
    // Read before the walk, so a change during it leaves the result filed under the older
    // generation.
    const std::uint64_t generation = infra::structure_generation();
    bool tracked = false;
    auto found = infra::resolve_tracked(entry.address.str(), tracked);
    // A block's lookups are not tracked, but its children never change: a walk that reached
    // the block tracked covers its fields as well.
    if (!tracked && under == Under::status) tracked = statusChildren(generation) == Children::fixed;
    // An untracked result serves this call but is not kept, since a later change to it could go
    // unnoticed.
    if (tracked) {
        if (found)
            entry.where.keep(*found, generation);
        else
            entry.where.keep_absent(generation);
    }
    if (found) entry.placed = found->node;
    return entry.placed.get();
}

// Outside a refresh no end will come to drop the owner, so it passes to the caller, who must hold
// it while using the raw pointer. Inside one the entry keeps it and this returns null.
std::shared_ptr<infra::Node> StatusFields::release(Entry& entry) {
    if (refresh_ != 0) return nullptr;
    return std::move(entry.placed);
}

const std::string& StatusFields::textOf(Entry& entry, Under under) {
    infra::Node* node = place(entry, under);
    // Marked before the early return below, so a use beyond the plain line counts even when the
    // text was already read in this refresh.
    if (!plain_) entry.feeds = true;
    if (entry.read && refresh_ != 0) return entry.text;
    const std::shared_ptr<infra::Node> held = release(entry);
    entry.read = true;
    if (node != nullptr && decodeFromRecord(entry, *node)) return entry.text;
    // The text no longer comes from the record; left set, the flag would let a later byte match
    // return it as decoded. A failed read leaves the text empty.
    entry.decoded = false;
    entry.text.clear();
    if (node != nullptr) {
        if (auto text = node->read()) entry.text = std::move(*text);
    }
    return entry.text;
}

const StatusFields::Description& StatusFields::describeEntry(Entry& entry, Under under) {
    const infra::Node* node = place(entry, under);
    const std::shared_ptr<infra::Node> held = release(entry);
    const std::uint64_t id = node != nullptr ? node->id() : 0;
    // The revision is read before the description, so a change between the two is seen next time.
    const std::uint64_t revision = node != nullptr ? node->metadata_revision() : 0;
    // Node id and revision together are the key, so a replaced node is described again even if its
    // revision matches. A missing node has 0 for both and its empty description is cached as well.
    if (entry.described && entry.describedId == id && entry.describedRevision == revision) return entry.description;
    Description description;
    if (node != nullptr) {
        const infra::Meta meta = node->meta();
        description.caption = zaqgui::toQString(meta.caption);
        description.hint = zaqgui::toQString(meta.hint);
        description.unit = zaqgui::toQString(meta.unit);
        if (const std::string* bits = zaqgui::schemaText(meta, zaqgui::SchemaKey::bits))
            description.bits = parseBitLabels(*bits);
        // The flag tells an empty raw text from none at all.
        if (const std::string* raw = zaqgui::schemaText(meta, zaqgui::SchemaKey::raw)) {
            description.raw = *raw;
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

// A node that is found but reports kind none counts as missing.
bool StatusFields::exists(std::string_view name) {
    Entry& entry = field(name);
    const infra::Node* node = place(entry, Under::status);
    const std::shared_ptr<infra::Node> held = release(entry);
    return node != nullptr && infra::reported_kind(*node) != infra::NodeKind::none;
}

const StatusFields::Description& StatusFields::describe(std::string_view name) {
    return describeEntry(field(name), Under::status);
}

// The direction lies under params, so the status block's fixed children say nothing about whether
// its lookup may be kept.
const std::string& StatusFields::directionText() { return textOf(direction_, Under::elsewhere); }

const StatusFields::Description& StatusFields::directionDescription() {
    return describeEntry(direction_, Under::elsewhere);
}

const StatusFields::Description& StatusFields::statusDescription() { return describeEntry(status_, Under::elsewhere); }

// The generation is compared again after listing: 41 before and 42 after stores 0, and the next
// call lists anew. A bound device lists on each call.
const std::vector<std::string>& StatusFields::statusNames() {
    const std::uint64_t generation = bound_ ? 0 : infra::structure_generation();
    if (generation != 0 && namesListedAt_ == generation) return names_;
    // Unchecked: the device's own description, shown to the person at the window.
    names_ = infra::unchecked::list_names(status_.address);
    // Kept only where a change of the listing moves the generation.
    namesListedAt_ = generation != 0 && statusChildren(generation) != Children::unknown &&
                             infra::structure_generation() == generation
                         ? generation
                         : 0;
    return names_;
}

}  // namespace ui
