/*
 * Assembles the directory that presents one device record and answers lookups, listings and
 * metadata for it. The main constructor checks the schema, then makes the field nodes, the raw
 * node and the verbs around one shared Block, so an edit through a field, through raw or through a
 * verb meets the same bytes and mutex. The kind of commit function put into that Block decides
 * whether the record is read-only, written through a callback or queued under tickets. A block fed
 * by an instrument also needs serve_instrument, which adds to the bin directory the constructor
 * made.
 */
#include "plugins/devices/cpp/dev/struct_node.hpp"

#include <mutex>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "infra/tree/dir.hpp"
#include "plugins/devices/cpp/dev/liveness.hpp"
#include "plugins/devices/cpp/dev/verbs.hpp"
#include "plugins/devices/cpp/schema/text.hpp"
#include "plugins/devices/cpp/schema/value_codec.hpp"

namespace dev {

namespace {

constexpr std::uint64_t stream_records = 64;

// These three names are taken by the children the constructor appends after the fields. Since
// lookup returns the first match, a field named "raw" would hide the raw node.
void check_names(const schema::StructDescriptor& descriptor) {
    for (const auto& field : descriptor.fields)
        if (field.name == "raw" || field.name == "stream" || field.name == "bin")
            throw std::invalid_argument("schema field name collides with reserved raw/stream/bin child");
}

// Works on a copy of the field, so the descriptor keeps its count of 0. Only the last field gets
// the tail treatment; a zero count anywhere else goes to the schema check as it stands.
void check_layout(const schema::StructDescriptor& descriptor, std::size_t index) {
    schema::FieldDescriptor field = descriptor.fields[index];
    if (index + 1 == descriptor.fields.size() && field.count == 0) {
        // A tail array must hold at least one element in the declared record.
        field.count = 1;
        // A bytes field keeps its declared size; for other types the size becomes that of the
        // single element assumed here.
        if (field.type != schema::FieldType::bytes) field.size = schema::element_size(field);
    }
    if (auto fits = schema::check_layout(descriptor.size, field); !fits)
        throw std::invalid_argument(fmt::format("{}: {}", field.name, fits.error()));
}

// The counters sit behind a shared pointer, so copies of the returned function count tickets
// together. The wrapper type also marks the block as queued: its target is looked up again by
// type.
CommitFunction queued(CommitFunction enqueue) {
    return QueuedEnqueue{std::move(enqueue), std::make_shared<PendingEdits>()};
}

}  // namespace

StructNode::StructNode(const schema::StructDescriptor& descriptor, CommitFunction commit)
    : descriptor_(&descriptor),
      block_(std::make_shared<Block>()),
      stream_(std::make_shared<infra::StreamNode>(stream_records)) {
    block_->commit = std::move(commit);
    // Sized once to the whole record. These zeros are not a reading: bytes() returns nothing until
    // the block is marked filled.
    block_->data.assign(descriptor.size, std::byte{0});
    check_names(descriptor);
    for (std::size_t i = 0; i < descriptor.fields.size(); ++i) {
        check_layout(descriptor, i);
        const auto& field = descriptor.fields[i];
        auto node = std::make_shared<FieldNode>(block_, field, schema::is_tail_field(descriptor, i));
        children_.push_back({std::string(field.name), node});
        fields_.push_back(std::move(node));
    }
    // Made after the loop because it takes the finished field list and the stream.
    raw_ = std::make_shared<RawBlockNode>(descriptor, block_, fields_, stream_);
    infra::Meta about;
    about.caption = "Binary block";
    about.extra["schema.encoding"] = "binary";
    raw_->set_meta(std::move(about));
    // The block refers back weakly, as the raw node already holds the block; two owning pointers
    // would keep both alive forever.
    block_->raw = raw_;
    children_.push_back({"raw", raw_});
    children_.push_back({"stream", stream_});
    // The block's own structure: sessions run its verbs but do not add or remove them.
    auto bin = std::make_shared<infra::FixedDir>();
    static_cast<void>(bin->insert("edit", make_edit_verb(block_, fields_)));
    // Must stay the last child: the queued constructor and serve_instrument reach bin through
    // children_.back().
    children_.push_back({"bin", std::move(bin)});
}

StructNode::StructNode(const schema::StructDescriptor& descriptor, CommitFunction enqueue, QueuedCommit)
    : StructNode(descriptor, queued(std::move(enqueue))) {
    // The wrapper itself is never empty, even around an empty callback, so the test has to look at
    // the callback inside it. The target exists because queued() has just put it there.
    if (!block_->commit.target<QueuedEnqueue>()->enqueue)
        throw std::invalid_argument("a queued block needs an enqueue callback");
    const auto& bin = children_.back().node;
    for (TicketVerb verb : {TicketVerb::edit_pending, TicketVerb::commit, TicketVerb::abort_edits})
        static_cast<void>(bin->insert(ticket_verb_name(verb), make_ticket_verb(raw_, verb)));
}

std::shared_ptr<StructNode> StructNode::construct_plain(const schema::StructDescriptor& descriptor) {
    return std::make_shared<StructNode>(descriptor, CommitFunction());
}

// Has no commit function, yet meta() does not call it read-only, because device_side is set. Being
// filled at once, a 16-byte record gives sixteen zero bytes from bytes() before anything is
// written.
std::shared_ptr<StructNode> StructNode::construct_device_side(const schema::StructDescriptor& descriptor) {
    auto node = std::make_shared<StructNode>(descriptor, CommitFunction());
    std::lock_guard lock(node->block_->mutex);
    node->block_->device_side = true;
    node->block_->filled = true;
    return node;
}

infra::Result<std::shared_ptr<infra::Node>> StructNode::lookup(std::string_view name) {
    for (const auto& child : children_)
        if (child.name == name) return child.node;
    return infra::fail(std::string());  // the resolver words a missing child
}

infra::Result<std::vector<infra::ChildEntry>> StructNode::list() { return children_; }

infra::Meta StructNode::meta() const {
    const schema::StructDescriptor& descriptor = *descriptor_;
    bool device_side = false;
    PendingEdits tickets;
    {
        // Flag and counters are copied in one hold of the mutex, so the issued and finished
        // numbers shown below belong to the same moment.
        std::lock_guard lock(block_->mutex);
        device_side = block_->device_side;
        if (const PendingEdits* pending = ticket_counters(*block_)) tickets = *pending;
    }
    infra::Meta meta = Node::meta();
    // A schema caption that differs from the name wins over the node's own caption; the bare name
    // is used only when neither gives anything better.
    if (!descriptor.caption.empty() && descriptor.caption != descriptor.name)
        meta.caption = descriptor.caption;
    else if (meta.caption.empty())
        meta.caption = descriptor.name;
    meta.readonly = !block_->commit && !device_side;
    if (device_side) meta.extra["dev.side"] = "device";
    meta.extra["schema.raw"] = "raw";
    meta.extra["schema.edit"] = "bin/edit";
    if (pending_edits(*block_)) {
        meta.extra["schema.commit"] = "bin/commit";
        meta.extra["schema.edit-pending"] = "bin/edit-pending";
        meta.extra["schema.abort-edits"] = "bin/abort-edits";
        // An editor waits on these for its own edit's ticket to be settled.
        meta.extra["schema.edits-issued"] = fmt::format("{}", tickets.issued);
        meta.extra["schema.edits-finished"] = fmt::format("{}", tickets.finished);
    }
    meta.extra["schema.struct"] = descriptor.name;
    meta.extra["schema.sizeof"] = fmt::format("{}", descriptor.size);
    // A role beyond the last known one has no word, so the key is left out. The unsigned cast
    // makes a negative value fail the test too.
    if (static_cast<unsigned>(descriptor.role) <= static_cast<unsigned>(schema::Role::data))
        meta.extra["schema.role"] = schema::role_word(descriptor.role);
    if (auto stale = staleness(*block_)) meta.extra["dev.not-live"] = stale_text(*stale);
    if (auto age = age_seconds(*block_)) meta.extra["dev.age"] = fmt::format("{}", *age);
    return meta;
}

void StructNode::serve_instrument(const infra::path& device, std::chrono::milliseconds answer_wait) {
    {
        std::lock_guard lock(block_->mutex);
        block_->device = device;
        if (pending_edits(*block_)) block_->answer_wait = answer_wait;
    }
    // From here on the commit verb asks may_take_reading before it applies a record to this block.
    raw_->mark_instrument_block();
    const auto& bin = children_.back().node;
    static_cast<void>(bin->insert("reading-failed", make_reading_failed_verb(block_)));
}

infra::Result<void> StructNode::write_raw(std::span<const std::byte> bytes) {
    return raw_->write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<std::byte> StructNode::bytes() const {
    std::lock_guard lock(block_->mutex);
    return block_->filled ? block_->data : std::vector<std::byte>();
}

// The null context is what leaves out the access checks; the bin/edit verb passes its own context
// to the same function. The caller is not handed a ticket.
infra::Result<void> StructNode::edit(std::span<const NamedEdit> edits, std::uint64_t expected_revision) {
    return edit_fields(block_, fields_, edits, expected_revision, nullptr);
}

}  // namespace dev
