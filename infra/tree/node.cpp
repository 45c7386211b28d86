/*
 * Holds the state that the kinds of node share (identity, access rule, metadata, lease, owner and
 * watchers) and the answers given where a kind overrides nothing, which are mostly refusals.
 * Changes to the rule, the metadata and the lease are made under node_mutex_, while readers look
 * at an atomic first. A change of rule or metadata also advances one common revision, and its
 * event is raised after the mutex is released, passing through the watchers' filters to their
 * callbacks. The helpers at the end list, describe or print through a node.
 */
#include "infra/tree/node.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <stdexcept>

#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/structure.hpp"

namespace infra {

namespace {

// Starts at 1, which leaves 0 for a Meta that carries no id.
std::atomic<std::uint64_t> next_identity{1};

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t take_identity() {
    // An exchange loop and not a plain add, which would wrap round to 0 at the end and hand out
    // used numbers. The highest value is refused; a failed exchange reloads v, so the check runs
    // again on the fresh value. Relaxed order is enough, as only the number's uniqueness counts.
    std::uint64_t v = next_identity.load(std::memory_order_relaxed);
    for (;;) {
        if (v == max_u64) throw std::overflow_error("node identity space exhausted");
        if (next_identity.compare_exchange_weak(v, v + 1, std::memory_order_relaxed)) return v;
    }
}

// One byte an operation, in the order of `Access`'s fields; the word holds only what
// `packed` put there, so every byte unpacks to a level.
constexpr std::uint64_t byte_of(Privilege level) noexcept { return static_cast<std::uint8_t>(level); }

// One word lets a reader load the whole rule at once, not half of an old one and half of a new
// one. If read had the number 1, write 2 and the rest 0, the word would be 1 + 2 * 256 = 513.
constexpr std::uint64_t packed(const Access& a) noexcept {
    return byte_of(a.read) | byte_of(a.write) << 8 | byte_of(a.exec) << 16 | byte_of(a.remove) << 24 |
           byte_of(a.create) << 32 | byte_of(a.list) << 40 | byte_of(a.show) << 48;
}

constexpr Access unpacked(std::uint64_t word) noexcept {
    auto level = [word](int at) { return static_cast<Privilege>(static_cast<std::uint8_t>(word >> at)); };
    return Access{level(0), level(8), level(16), level(24), level(32), level(40), level(48)};
}

// An operation added to Access stops the build here; packed, unpacked and the number 7 have to
// change together.
static_assert(sizeof(Access) == 7, "an access rule is one byte an operation");
static_assert(unpacked(packed(Access{Privilege::root, Privilege::poweruser, Privilege::user, Privilege::root,
                                     Privilege::user, Privilege::poweruser, Privilege::root})) ==
              Access{Privilege::root, Privilege::poweruser, Privilege::user, Privilege::root, Privilege::user,
                     Privilege::poweruser, Privilege::root});

}  // namespace

const char* kind_name(NodeKind kind) noexcept {
    switch (kind) {
    case NodeKind::directory: return "directory";
    case NodeKind::value: return "value";
    case NodeKind::stream: return "stream";
    case NodeKind::link: return "link";
    case NodeKind::region: return "region";
    case NodeKind::none: break;
    }
    return "none";
}

Privilege Access::level(AccessOp op) const noexcept {
    switch (op) {
    case AccessOp::read: return read;
    case AccessOp::write: return write;
    case AccessOp::exec: return exec;
    case AccessOp::remove: return remove;
    case AccessOp::create: return create;
    case AccessOp::list: return list;
    case AccessOp::show: return show;
    }
    return anyone;
}

void Access::set(AccessOp op, Privilege v) noexcept {
    switch (op) {
    case AccessOp::read: read = v; break;
    case AccessOp::write: write = v; break;
    case AccessOp::exec: exec = v; break;
    case AccessOp::remove: remove = v; break;
    case AccessOp::create: create = v; break;
    case AccessOp::list: list = v; break;
    case AccessOp::show: show = v; break;
    }
}

bool Meta::empty() const noexcept {
    return caption.empty() && hint.empty() && section.empty() && unit.empty() && format.empty() && !readonly &&
           locks.empty() && extra.empty() && id == 0 && !revision && metadata_revision == 0;
}

// These keys name what the node itself counts. set_meta strips them, node_info drops them from
// extra and fills the fields instead, and a watch on one of them delivers nothing.
bool is_reserved_meta_key(std::string_view key) noexcept {
    return key == "id" || key == "revision" || key == "metadata_revision";
}

// --- construction and destruction ------------------------------------------------------

Node::Node() : id_(take_identity()), access_rule_(packed(Access{})) {}

Node::~Node() {
    auto state = owner_.load(std::memory_order_acquire);
    const std::int64_t slot = owner_slot_.load(std::memory_order_acquire);
    // A slot of -1 marks an owner taken through take_owner_if_none, which has no entry to forget
    // for this node.
    if (state && slot != -1) {
        try {
            state->forget(slot);
        } catch (...) {
            // A mutex failure here must not escape a destructor; the entry's weak node
            // reference has expired anyway, so withdrawal skips it.
        }
    }
}

void Node::set_next_identity_for_testing(std::uint64_t next) noexcept { next_identity.store(next); }

// A failed exchange reloads was, so the loop ends as soon as another thread has stored a number at
// least as high. From 0, a maker at 2 raises the mark to 2, and a later one at 1 leaves it there.
void Node::mark_made() noexcept {
    const std::atomic<Privilege>* maker = current_maker();
    if (maker == nullptr) return;
    const Privilege level = maker->load(std::memory_order_acquire);
    Privilege was = made_at_.load(std::memory_order_relaxed);
    // A lower number means more rights: the fewest rights that touched it stay.
    while (static_cast<unsigned>(was) < static_cast<unsigned>(level) &&
           !made_at_.compare_exchange_weak(was, level, std::memory_order_acq_rel))
        ;
}

// A walk pins the owners it meets, so a new owner changes what a resolution yields.
void Node::set_owner(std::shared_ptr<OwnerState> owner, std::int64_t slot) {
    StructureChange change;
    owner_.store(std::move(owner), std::memory_order_release);
    owner_slot_.store(slot, std::memory_order_release);
}

void Node::take_owner_if_none(const std::shared_ptr<OwnerState>& owner) {
    if (!owner) return;
    std::shared_ptr<OwnerState> none;
    StructureChange change;
    // Swaps only against a null owner, so of several callers the first one stays.
    if (owner_.compare_exchange_strong(none, owner, std::memory_order_acq_rel))
        owner_slot_.store(-1, std::memory_order_release);
}

// --- base behaviour of the virtual interface ----------------------------------------------

std::optional<std::uint64_t> Node::revision() const { return std::nullopt; }
Result<ValueSnapshot> Node::read_snapshot() { return fail("atomic value snapshots are not supported here"); }
Result<void> Node::write_if(std::uint64_t, std::string_view) {
    return fail("conditional value writes are not supported here");
}
Result<StreamRead> Node::read_latest() { return fail("last-record snapshots are not supported here"); }
Result<void> Node::replace_record(std::string_view) { return fail("atomic stream replacement is not supported here"); }
Result<void> Node::reset_stream() { return fail("stream reset is not supported here"); }
Result<void> Node::finish_stream() { return fail("stream finish is not supported here"); }
Result<bool> Node::same_as(const Node& other) const { return &other == this; }

// The empty text is the sign for a missing name: Mounts::walk reports it as absent, while other
// text counts as a failure. An override has to keep the two apart.
Result<std::shared_ptr<Node>> Node::lookup(std::string_view) { return fail(std::string()); }
Result<std::vector<ChildEntry>> Node::list() {
    if (kind() == NodeKind::directory) return std::vector<ChildEntry>{};
    return fail("this node is not a directory");
}
Result<std::shared_ptr<Node>> Node::create(std::string_view, NodeKind) {
    return fail("children cannot be created here");
}
Result<std::shared_ptr<Node>> Node::create_value(std::string_view, std::string_view) {
    return fail("initialized value creation is not supported here");
}
Result<std::shared_ptr<Node>> Node::make_link(std::string_view, std::string_view) {
    return fail("links cannot be made here");
}
Result<void> Node::remove(std::string_view) { return fail("nothing here can be removed"); }
Result<void> Node::remove_if_same(std::string_view, const std::shared_ptr<Node>&, bool) {
    return fail("this provider does not support identity-checked removal");
}
Result<std::shared_ptr<Node>> Node::adopt(std::string_view, std::shared_ptr<Node>) {
    return fail("nothing can be hung here");
}
Result<std::shared_ptr<Node>> Node::insert(std::string_view, std::shared_ptr<Node>) {
    return fail("atomic insertion is not supported here");
}
Result<std::shared_ptr<Node>> Node::replace(std::string_view, std::uint64_t, std::shared_ptr<Node>) {
    return fail("conditional replacement is not supported here");
}
bool Node::retract(std::string_view) { return false; }
bool Node::retract(std::string_view, const std::shared_ptr<Node>&) { return false; }
Result<void> Node::remove_entry(std::string_view name) { return remove(name); }

bool Node::executable() const { return false; }
ExecKind Node::exec_kind() const { return ExecKind::none; }
bool Node::is_wire() const { return wire_; }
Result<int> Node::invoke(ExecContext&, const std::vector<std::string>&) { return fail("not executable"); }

std::unique_ptr<StreamReader> Node::open(bool) { return nullptr; }
Result<std::unique_ptr<StreamReader>> Node::open_confirmed() { return fail("confirmed stream readers unsupported"); }
Result<void> Node::configure_flow(FlowLimits) { return fail("flow control unsupported"); }
Result<void> Node::start_flow() { return fail("flow control unsupported"); }
void Node::abort_flow(std::string_view) {}
std::optional<FlowState> Node::flow_state() const { return std::nullopt; }
WriteResult Node::write_wait(std::string_view, std::stop_token, std::chrono::steady_clock::time_point) {
    return WriteResult::Unsupported;
}

Result<std::string> Node::read() { return fail("not readable"); }

Result<std::size_t> Node::read_into(std::span<std::byte> buffer, std::uint64_t offset) {
    // Reads the whole value on each call and copies out the wanted part: from 10 bytes, offset 8
    // with a buffer of 16 gives 2, and offset 10 gives 0, which marks the end. A value that
    // changes between two calls can therefore yield pieces of both versions.
    auto value = INFRA_TRY(read());
    const std::uint64_t length = value.size();
    if (offset >= length) return std::size_t{0};
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, buffer.size()));
    std::memcpy(buffer.data(), value.data() + offset, n);
    return n;
}

Result<void> Node::write(std::string_view) { return fail("not writable"); }
Result<void> Node::write_at(std::uint64_t, std::string_view) {
    return fail("this node cannot be written at an offset — it holds a value, not a block");
}
Result<void> Node::append(std::string_view) { return fail("this node does not support atomic append"); }
bool Node::is_block() const { return false; }
std::optional<std::uint64_t> Node::size() const { return std::nullopt; }

// --- description, access, leases ---------------------------------------------------------

Access Node::access() const { return unpacked(access_rule_.load(std::memory_order_acquire)); }

void Node::set_access(Access access) {
    std::uint64_t revision = 0;
    {
        std::lock_guard lock(node_mutex_);
        // Setting the rule already in force moves no revision and wakes no watcher.
        if (unpacked(access_rule_.load(std::memory_order_relaxed)) == access) return;
        revision = metadata_revision_.load(std::memory_order_relaxed);
        // Checked before the store, so that a throw leaves the rule as it was.
        if (revision == max_u64) throw std::overflow_error("metadata revision space exhausted");
        access_rule_.store(packed(access), std::memory_order_release);
        metadata_revision_.store(++revision, std::memory_order_release);
    }
    // Raised without node_mutex_, so a callback may call meta or set_access on this node. Two
    // threads can arrive here in either order; the revision in the event tells which change came
    // later.
    raise_metadata(revision);
}

// The flag changes under the lock: whoever found a lease there ran after it was raised,
// so no reader after them can take the flag's older value for the answer.
std::shared_ptr<Lease> Node::lease() const {
    if (!leased_.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(node_mutex_);
    return lease_record_;
}

bool Node::set_lease(std::shared_ptr<Lease> lease) {
    std::lock_guard lock(node_mutex_);
    if (lease_record_ == lease) return false;
    leased_.store(lease != nullptr, std::memory_order_release);
    // The parameter takes the old lease and is destroyed after the lock, so if this was the last
    // reference, the lease's destructor runs without node_mutex_ held.
    lease_record_.swap(lease);
    return true;
}

std::shared_ptr<const Meta> Node::meta_record() const {
    // Spares a node that never had metadata the mutex. A stored record is not changed afterwards,
    // set_meta puts a new one in its place, so the returned pointer stays consistent without a
    // lock.
    if (!has_meta_.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(node_mutex_);
    return meta_record_;
}

Meta Node::meta() const {
    auto record = meta_record();
    return record ? *record : Meta{};
}

void Node::set_meta(Meta meta) {
    // The computed values are the node's to give, through node_info, so a caller's copy of them is
    // not stored. Without this a Meta read by node_info and set again would differ from the stored
    // one and count as a change.
    meta.id = 0;
    meta.revision.reset();
    meta.metadata_revision = 0;
    meta.extra.erase("id");
    meta.extra.erase("revision");
    meta.extra.erase("metadata_revision");
    auto record = std::make_shared<const Meta>(std::move(meta));
    std::uint64_t revision = 0;
    {
        std::lock_guard lock(node_mutex_);
        // With nothing stored yet, an empty Meta is no change. Once a record exists, an empty one
        // replaces it and clears the metadata.
        if (meta_record_ ? *meta_record_ == *record : record->empty()) return;
        revision = metadata_revision_.load(std::memory_order_relaxed);
        if (revision == max_u64) throw std::overflow_error("metadata revision space exhausted");
        meta_record_ = std::move(record);
        has_meta_.store(true, std::memory_order_release);
        metadata_revision_.store(++revision, std::memory_order_release);
    }
    raise_metadata(revision);
}

bool Node::walkable() const { return !is_wire(); }
std::string Node::host_file() const { return {}; }

void Node::touch_metadata() {
    std::uint64_t revision = 0;
    {
        std::lock_guard lock(node_mutex_);
        revision = metadata_revision_.load(std::memory_order_relaxed);
        if (revision == max_u64) throw std::overflow_error("metadata revision space exhausted");
        metadata_revision_.store(++revision, std::memory_order_release);
    }
    raise_metadata(revision);
}

void Node::raise_metadata(std::uint64_t revision) {
    if (!watchers_.wants(event_kind::metadata)) return;
    Event e;
    e.kind = event_kind::metadata;
    e.revision = revision;
    notify(e);
}

Meta Node::merged_meta(Meta built_in) const {
    auto stored = meta_record();
    if (!stored) return built_in;
    // Stored text wins unless it is empty: over a built-in "A", a stored "B" gives "B" and a
    // stored "" leaves "A", so a built-in text can be replaced but not blanked.
    auto pick = [](std::string& into, const std::string& from) {
        if (!from.empty()) into = from;
    };
    pick(built_in.caption, stored->caption);
    pick(built_in.hint, stored->hint);
    pick(built_in.section, stored->section);
    pick(built_in.unit, stored->unit);
    pick(built_in.format, stored->format);
    // Stored metadata can make a node read-only but cannot lift a built-in readonly.
    built_in.readonly = built_in.readonly || stored->readonly;
    if (!stored->locks.empty()) built_in.locks = stored->locks;
    for (const auto& [key, value] : stored->extra) built_in.extra.emplace(key, value);  // never overrides
    return built_in;
}

std::shared_ptr<Node> Node::child(std::string_view name) {
    auto found = lookup(name);
    // A failed lookup and a missing name both come back as null; callers that need the reason use
    // lookup.
    if (!found) return nullptr;
    return std::move(*found);
}

// --- watching ----------------------------------------------------------------------------

Watch Node::add_watch(std::function<void(const Event&)> callback, WatchFilter filter) {
    return add_watch(std::move(callback), nullptr, std::move(filter));
}

namespace {

// Delivers only while the node's Meta carries the key; looked up at delivery time.
struct KeyFilter {
    Node* raw;
    std::weak_ptr<Node> weak;
    // True when a shared_ptr held the node as the watch was added; an expired weak reference then
    // drops the event. Without the flag, a node not held that way would look expired and get
    // nothing delivered, so raw is used for it.
    bool owned;
    std::string key;
    std::function<void(const Event&)> callback;

    void operator()(const Event& event) const {
        std::shared_ptr<Node> strong;
        const Node* node = raw;
        if (owned) {
            strong = weak.lock();
            if (!strong) return;
            node = strong.get();
        }
        if (is_reserved_meta_key(key)) return;
        // The key's presence is judged now, not when the watch was added: a set_meta that adds the
        // key is delivered, and one that takes it away is not, since the key is gone by then.
        Meta meta = node->meta();
        if (!meta.extra.contains(key)) return;
        callback(event);
    }
};

}  // namespace

Watch Node::add_watch(std::function<void(const Event&)> callback, std::function<void()> on_cancel, WatchFilter filter) {
    // This base version reports on the node itself alone, and an empty name stands for it. Names
    // {"a", ""} are accepted, while {"a"} gives back an empty Watch and neither callback is kept.
    if (!filter.names.empty()) {
        bool names_self = false;
        for (const auto& n : filter.names) names_self = names_self || n.empty();
        if (!names_self) return Watch();
    }
    if (!filter.key.empty()) {
        std::weak_ptr<Node> weak = weak_from_this();
        const bool owned = !weak.expired();
        callback = KeyFilter{this, std::move(weak), owned, filter.key, std::move(callback)};
    }
    return watchers_.add(std::move(callback), std::move(on_cancel), filter);
}

void Node::deliver(const Event& event) {
    // Keep the node alive through delivery even if a callback drops its last owner.
    std::shared_ptr<Node> self = weak_from_this().lock();
    // Runs with self null too, as for a node no shared_ptr holds; its owner must keep such a node
    // alive meanwhile.
    watchers_.deliver(event);
}

// --- free functions ----------------------------------------------------------------------

std::vector<ChildEntry> list_or_empty(Node& node) {
    auto entries = node.list();
    if (!entries) return {};
    return std::move(*entries);
}

Meta node_info(const Node& node) {
    Meta info = node.meta();
    info.id = node.id();
    info.revision = node.revision();
    info.metadata_revision = node.metadata_revision();
    // An extra under one of these names could contradict the fields just filled in.
    info.extra.erase("id");
    info.extra.erase("revision");
    info.extra.erase("metadata_revision");
    return info;
}

void Out::line(std::string_view text) const {
    // Without a node the text is dropped, and a failed write is ignored. Text and newline go out
    // in one write call, as do the colour codes in the variants below.
    if (node) (void)node->write(fmt::format("{}\n", text));
}
void Out::ok(std::string_view text) const {
    if (node) (void)node->write(fmt::format("{}{}{}\n", sgr::green, text, sgr::reset));
}
void Out::warn(std::string_view text) const {
    if (node) (void)node->write(fmt::format("{}{}{}\n", sgr::yellow, text, sgr::reset));
}
void Out::error(std::string_view text) const {
    if (node) (void)node->write(fmt::format("{}{}{}\n", sgr::red, text, sgr::reset));
}
void Out::write(std::string_view text) const {
    if (node) (void)node->write(text);
}

}  // namespace infra
