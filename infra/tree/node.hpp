#pragma once
// The node base: one virtual interface for everything the namespace holds. A class
// overrides what it supports; every other operation refuses with a fixed text.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/privilege.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/stream_types.hpp"
#include "infra/tree/watch.hpp"

namespace infra {

class ExecContext;
class OwnerState;
struct Lease;

enum class NodeKind : std::uint8_t { none = 0, directory = 1, value = 2, stream = 3, link = 4, region = 5 };
// How a node runs when invoked.
enum class ExecKind : std::uint8_t { none = 0, verb = 1, script = 2 };

// What the program keeps as it made it below root, whatever the node's access rule says.
enum class Kept : std::uint8_t {
    none = 0,
    entry = 1,    // published: not removed (a declared setting, a fixed directory)
    content = 2,  // published: neither removed nor written (a shipped script, a verb)
    log = 3,      // a log stream: records come only through the log functions, at every level
    entries = 4,  // a folder the program filled (a shipped profile's verbs): new entries only from
                  // the program's own work or root, else a lower level adds what root would run
};

// "directory", "value", "stream", "link", "region"; "none" for none.
const char* kind_name(NodeKind kind) noexcept;

// The least privileged level allowed for each operation (a lower number means more rights).
struct Access {
    // What a node allows until a rule says otherwise: everything, at user level.
    static constexpr Privilege anyone = Privilege::user;

    Privilege read = anyone;
    Privilege write = anyone;
    Privilege exec = anyone;
    Privilege remove = anyone;
    Privilege create = anyone;
    Privilege list = anyone;
    Privilege show = anyone;

    Privilege level(AccessOp op) const noexcept;
    void set(AccessOp op, Privilege level) noexcept;
    friend bool operator==(const Access&, const Access&) = default;
};

// A node's description. The identity fields are filled only by `node_info`.
struct Meta {
    std::string caption;
    std::string hint;
    std::string section;
    std::string unit;
    std::string format;
    bool readonly = false;
    std::vector<std::string> locks;
    std::map<std::string, std::string> extra;
    std::uint64_t id = 0;
    std::optional<std::uint64_t> revision;
    std::uint64_t metadata_revision = 0;

    bool empty() const noexcept;
    friend bool operator==(const Meta&, const Meta&) = default;
};

// True for the extra keys that only `node_info` may fill.
bool is_reserved_meta_key(std::string_view key) noexcept;

class Node;

struct ChildEntry {
    std::string name;
    std::shared_ptr<Node> node;
};

// A value's text, identity and revision, taken together.
struct ValueSnapshot {
    std::string text;
    std::uint64_t id = 0;
    std::uint64_t revision = 0;
};

class Node : public std::enable_shared_from_this<Node> {
public:
    Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    virtual ~Node();

    // Values and streams.
    virtual std::optional<std::uint64_t> revision() const;
    virtual Result<ValueSnapshot> read_snapshot();
    virtual Result<void> write_if(std::uint64_t expected_revision, std::string_view text);
    virtual Result<StreamRead> read_latest();
    virtual Result<void> replace_record(std::string_view record);
    virtual Result<void> reset_stream();
    virtual Result<void> finish_stream();

    virtual NodeKind kind() const = 0;
    virtual Result<bool> same_as(const Node& other) const;

    // Directories.
    virtual Result<std::shared_ptr<Node>> lookup(std::string_view name);
    virtual Result<std::vector<ChildEntry>> list();
    virtual Result<std::shared_ptr<Node>> create(std::string_view name, NodeKind kind);
    virtual Result<std::shared_ptr<Node>> create_value(std::string_view name, std::string_view text);
    virtual Result<std::shared_ptr<Node>> make_link(std::string_view name, std::string_view target);
    virtual Result<void> remove(std::string_view name);
    virtual Result<void> remove_if_same(std::string_view name, const std::shared_ptr<Node>& expected,
                                        bool whole_subtree);
    virtual Result<std::shared_ptr<Node>> adopt(std::string_view name, std::shared_ptr<Node> node);
    virtual Result<std::shared_ptr<Node>> insert(std::string_view name, std::shared_ptr<Node> node);
    virtual Result<std::shared_ptr<Node>> replace(std::string_view name, std::uint64_t expected_id,
                                                  std::shared_ptr<Node> node);
    virtual bool retract(std::string_view name);
    virtual bool retract(std::string_view name, const std::shared_ptr<Node>& expected);
    virtual Result<void> remove_entry(std::string_view name);

    // Runnable nodes.
    virtual bool executable() const;
    virtual ExecKind exec_kind() const;
    virtual bool is_wire() const;
    virtual Result<int> invoke(ExecContext& context, const std::vector<std::string>& words);

    // Streams.
    virtual std::unique_ptr<StreamReader> open(bool at_end);
    virtual Result<std::unique_ptr<StreamReader>> open_confirmed();
    virtual Result<void> configure_flow(FlowLimits limits);
    virtual Result<void> start_flow();
    virtual void abort_flow(std::string_view reason);
    virtual std::optional<FlowState> flow_state() const;
    virtual WriteResult write_wait(std::string_view record, std::stop_token stop,
                                   std::chrono::steady_clock::time_point deadline);

    // Content.
    virtual Result<std::string> read();
    virtual Result<std::size_t> read_into(std::span<std::byte> buffer, std::uint64_t offset);
    virtual Result<void> write(std::string_view text);
    virtual Result<void> write_at(std::uint64_t offset, std::string_view bytes);
    virtual Result<void> append(std::string_view text);
    virtual bool is_block() const;
    virtual std::optional<std::uint64_t> size() const;

    // Description, access and leases.
    virtual Access access() const;
    virtual void set_access(Access access);
    virtual std::shared_ptr<Lease> lease() const;
    virtual bool set_lease(std::shared_ptr<Lease> lease);
    virtual Meta meta() const;
    virtual void set_meta(Meta meta);
    virtual bool walkable() const;
    // The host file or directory the node stands for; empty for the rest.
    virtual std::string host_file() const;

    virtual Watch add_watch(std::function<void(const Event&)> callback, WatchFilter filter);

    // Not virtual.
    Watch add_watch(std::function<void(const Event&)> callback, std::function<void()> on_cancel, WatchFilter filter);
    // Sets the event's id and delivers it on this thread, when someone may want it; call
    // with no lock of the node held. Inline so that a change nobody watches costs one
    // atomic load and no store.
    void notify(Event& event) {
        if (!watchers_.wants(event.kind)) return;
        event.id = id_;
        deliver(event);
    }
    // Cheap test producers use to skip building an event nobody takes.
    bool watched(std::int32_t kind) const noexcept { return watchers_.wants(kind); }
    void touch_metadata();
    Meta merged_meta(Meta built_in) const;
    std::shared_ptr<Node> child(std::string_view name);

    std::uint64_t id() const noexcept { return id_; }
    std::uint64_t metadata_revision() const noexcept { return metadata_revision_.load(std::memory_order_acquire); }
    Watchers& watchers() noexcept { return watchers_; }

    // The owner that published the node, and its entry number there (-1 for none).
    std::shared_ptr<OwnerState> owner() const { return owner_.load(std::memory_order_acquire); }
    std::int64_t owner_slot() const noexcept { return owner_slot_.load(std::memory_order_acquire); }
    void set_owner(std::shared_ptr<OwnerState> owner, std::int64_t slot);
    void set_owner_slot(std::int64_t slot) noexcept { owner_slot_.store(slot, std::memory_order_release); }
    // Takes `owner` with slot -1 unless the node already has an owner.
    void take_owner_if_none(const std::shared_ptr<OwnerState>& owner);

    Kept kept() const noexcept { return kept_.load(std::memory_order_acquire); }
    void set_kept(Kept kept) noexcept { kept_.store(kept, std::memory_order_release); }

    // The level with the fewest rights that made or changed what the node runs or leads to:
    // root for the program's own. mark_made lowers it to the session working on this thread.
    Privilege made_at() const noexcept { return made_at_.load(std::memory_order_acquire); }
    void mark_made() noexcept;

    // For tests of the exhaustion paths: the next identity the process will hand out.
    static void set_next_identity_for_testing(std::uint64_t next) noexcept;
    void set_metadata_revision_for_testing(std::uint64_t value) noexcept { metadata_revision_.store(value); }

protected:
    // Set by a derived class's constructor for nodes that reach an instrument.
    bool wire_ = false;
    // Serialises changes of the Access record and the metadata revision, and guards the
    // lease and the Meta record.
    mutable std::mutex node_mutex_;

private:
    void deliver(const Event& event);
    void raise_metadata(std::uint64_t revision);
    std::shared_ptr<const Meta> meta_record() const;

    const std::uint64_t id_;
    std::atomic<std::uint64_t> metadata_revision_{0};
    Watchers watchers_;
    // The access rule packed into one word: a check reads it with one plain load.
    std::atomic<std::uint64_t> access_rule_;
    // Under node_mutex_. `leased_` is true while it holds a lease, so a node nobody
    // holds answers without the lock.
    std::shared_ptr<Lease> lease_record_;
    std::atomic<bool> leased_{false};
    // Under node_mutex_, as the lease is: libstdc++ 12's atomic<shared_ptr> lets a load go
    // with a relaxed store, so a store after it is not ordered after its read of the
    // pointer. `has_meta_` is true once a record was stored, so a node without one answers
    // without the lock.
    std::shared_ptr<const Meta> meta_record_;
    std::atomic<bool> has_meta_{false};
    std::atomic<std::shared_ptr<OwnerState>> owner_;
    std::atomic<std::int64_t> owner_slot_{-1};
    std::atomic<Kept> kept_{Kept::none};
    std::atomic<Privilege> made_at_{Privilege::root};
};

// `list`'s entries, or nothing on any error.
std::vector<ChildEntry> list_or_empty(Node& node);
// The node's description with its identity, revision and metadata revision filled in.
Meta node_info(const Node& node);

// The console's colours, for the lines Out does not colour whole and the words within one.
namespace sgr {
inline constexpr std::string_view red = "\033[91m";
inline constexpr std::string_view green = "\033[92m";
inline constexpr std::string_view yellow = "\033[93m";
inline constexpr std::string_view blue = "\033[94m";
inline constexpr std::string_view magenta = "\033[95m";
inline constexpr std::string_view cyan = "\033[96m";
inline constexpr std::string_view grey = "\033[90m";
inline constexpr std::string_view bold = "\033[1m";
inline constexpr std::string_view dim = "\033[2m";
inline constexpr std::string_view reset = "\033[0m";
}  // namespace sgr

// Writes lines into a node: a session's output stream, a capture, a reply.
class Out {
public:
    explicit Out(std::shared_ptr<Node> target) : node(std::move(target)) {}
    std::shared_ptr<Node> node;

    void line(std::string_view text) const;
    void ok(std::string_view text) const;
    void warn(std::string_view text) const;
    void error(std::string_view text) const;
    void write(std::string_view text) const;
};

}  // namespace infra
