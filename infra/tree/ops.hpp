#pragma once
// Node operations by address: resolve in the live tree, do one operation,
// release the resolved handle, hand back the node's own answer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/node.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace infra {

class Owner;
class StreamReader;

struct NodeStatus {
    NodeKind kind = NodeKind::none;
    Access access{};  // every byte 20 when the address names nothing
};

NodeStatus status(const path& address);
bool exists(const path& address);
bool is_dir(const path& address);
bool is_value(const path& address);
bool is_stream(const path& address);
bool is_region(const path& address);
std::optional<std::uint64_t> size(const path& address);
bool is_executable(const path& address);
bool is_wire(const path& address);

// The plain operations: no session's rights are asked. They are for the system's own
// publication, start-up and the tree's structure; a front end acts through infra::checked.
namespace unchecked {

Result<std::string> read(const path& address);
std::string read_or_empty(const path& address);
Result<void> write(const path& address, std::string_view text);
Result<void> append(const path& address, std::string_view text);
Result<void> set_access(const path& address, Access access);
std::unique_ptr<StreamReader> open_reader(const path& address, bool start_at_end);
auto read_latest(const path& address) -> decltype(std::declval<Node&>().read_latest());
Result<void> replace_record(const path& address, std::string_view record);
Result<void> reset_stream(const path& address);
Result<void> finish_stream(const path& address);

// Through the parent directory.
Result<void> rm(const path& address);
Result<void> remove(const path& address);
Result<void> replace(const path& address, std::uint64_t expected_id, std::shared_ptr<Node> replacement, Owner* owner);

}  // namespace unchecked

// The kind of a node as reported by address: 0 outside 1..5.
NodeKind reported_kind(const Node& node);

struct directory_entry {
    path address;
    NodeKind kind = NodeKind::none;
    bool wire = false;
    std::optional<std::uint64_t> size;

    // Describes the entry itself again (a final link not followed).
    void refresh();
};

class directory_iterator {
public:
    directory_iterator() = default;  // the end
    explicit directory_iterator(const path& address);

    const directory_entry& operator*() const { return (*entries)[index]; }
    const directory_entry* operator->() const { return &(*entries)[index]; }
    directory_iterator& operator++();
    directory_iterator operator++(int);
    bool at_end() const noexcept { return !entries; }
    friend bool operator==(const directory_iterator& a, const directory_iterator& b) noexcept {
        if (!a.entries || !b.entries) return !a.entries && !b.entries;
        return a.entries == b.entries && a.index == b.index;
    }
    directory_iterator begin() const { return *this; }
    directory_iterator end() const { return {}; }

    std::string error;
    std::shared_ptr<const std::vector<directory_entry>> entries;
    std::size_t index = 0;
};

namespace unchecked {
// Every name, whoever may see it.
std::vector<std::string> list_names(const path& address);
}  // namespace unchecked

struct skipped_entry {
    path address;
    std::string reason;
};

// Pre-order walk; never enters a device over the wire, nor a directory twice.
class recursive_directory_iterator {
public:
    recursive_directory_iterator() = default;
    explicit recursive_directory_iterator(const path& address);

    const directory_entry& operator*() const { return *stack.back(); }
    const directory_entry* operator->() const { return &*stack.back(); }
    recursive_directory_iterator& operator++() {
        advance();
        return *this;
    }
    bool at_end() const noexcept { return stack.empty(); }
    // The entry reached last is not entered.
    void disable_recursion_pending() noexcept { pending = false; }
    void advance();

    std::vector<directory_iterator> stack;
    std::vector<skipped_entry> skipped;
    bool pending = true;

private:
    std::vector<std::uint64_t> visited_;  // identities of the directories entered
    bool enter(const directory_entry& entry);
};

}  // namespace infra
