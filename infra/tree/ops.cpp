/*
 * Carries out tree operations by address: each resolves the path, keeps the resulting reference in
 * a local while it calls the node, and so holds the owners' pins until that call is over. Removing
 * and replacing resolve the parent instead and pass it the last name. Listing copies descriptions
 * of the children into a shared snapshot, and the recursive walk keeps a stack of such snapshots,
 * one for each level it is inside.
 */
#include "infra/tree/ops.hpp"

#include <fmt/format.h>

#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

namespace infra {

namespace {}  // namespace

// A kind outside directory..region is reported as none, so exists is false for such a node even
// though it resolves.
NodeKind reported_kind(const Node& node) {
    const NodeKind kind = node.kind();
    return kind >= NodeKind::directory && kind <= NodeKind::region ? kind : NodeKind::none;
}

NodeStatus status(const path& address) {
    NodeStatus result;
    auto found = resolve(address);
    // The resolve error is dropped here: callers of status and of the predicates below cannot tell
    // why an address gave nothing.
    if (!found) return result;
    result.kind = reported_kind(*found->node);
    result.access = found->node->access();
    return result;
}

bool exists(const path& address) { return status(address).kind != NodeKind::none; }
bool is_dir(const path& address) { return status(address).kind == NodeKind::directory; }
bool is_value(const path& address) { return status(address).kind == NodeKind::value; }
bool is_stream(const path& address) { return status(address).kind == NodeKind::stream; }
bool is_region(const path& address) { return status(address).kind == NodeKind::region; }

// nullopt means either that the address did not resolve or that the node reports no size.
std::optional<std::uint64_t> size(const path& address) {
    auto found = resolve(address);
    if (!found) return std::nullopt;
    return found->node->size();
}

bool is_executable(const path& address) {
    auto found = resolve(address);
    return found && found->node->executable();
}

bool is_wire(const path& address) {
    auto found = resolve(address);
    return found && found->node->is_wire();
}

namespace unchecked {

// Nothing in this namespace compares a privilege level with the node's Access; a caller that needs
// that check makes it first.
Result<std::string> read(const path& address) {
    auto found = INFRA_TRY(resolve(address));
    return found.node->read();
}

std::string read_or_empty(const path& address) {
    auto text = read(address);
    return text ? std::move(*text) : std::string();
}

Result<void> write(const path& address, std::string_view text) {
    auto found = INFRA_TRY(resolve(address));
    return found.node->write(text);
}

Result<void> append(const path& address, std::string_view text) {
    auto found = INFRA_TRY(resolve(address));
    return found.node->append(text);
}

Result<void> set_access(const path& address, Access access) {
    auto found = INFRA_TRY(resolve(address));
    found.node->set_access(access);
    return {};
}

std::unique_ptr<StreamReader> open_reader(const path& address, bool start_at_end) {
    auto found = resolve(address);
    if (!found) return nullptr;
    // The pins taken by this resolve end on return, so they do not cover the reader's later use.
    return found->node->open(start_at_end);
}

auto read_latest(const path& address) -> decltype(std::declval<Node&>().read_latest()) {
    auto found = INFRA_TRY(resolve(address));
    return found.node->read_latest();
}

Result<void> replace_record(const path& address, std::string_view record) {
    auto found = INFRA_TRY(resolve(address));
    return found.node->replace_record(record);
}

Result<void> reset_stream(const path& address) {
    auto found = INFRA_TRY(resolve(address));
    return found.node->reset_stream();
}

Result<void> finish_stream(const path& address) {
    auto found = INFRA_TRY(resolve(address));
    return found.node->finish_stream();
}

// Goes through the directory's remove, while the function below goes through remove_entry; a
// directory class can treat the two differently.
Result<void> rm(const path& address) {
    auto split = split_parent(address);
    if (!split) return fail("the root cannot be removed");
    auto parent = INFRA_TRY(resolve(split->first));
    return parent.node->remove(split->second);
}

Result<void> remove(const path& address) {
    auto split = split_parent(address);
    if (!split) return fail("the root cannot be removed");
    auto parent = INFRA_TRY(resolve(split->first));
    return parent.node->remove_entry(split->second);
}

Result<void> replace(const path& address, std::uint64_t expected_id, std::shared_ptr<Node> replacement, Owner* owner) {
    if (!replacement) return fail("nothing to replace with");
    auto split = split_parent(address);
    if (!split) return fail("the root cannot be replaced");
    auto parent = INFRA_TRY(resolve(split->first));
    Node& dir = *parent.node;
    const std::string& name = split->second;
    // The order matters: ownership is recorded before the node becomes reachable in the directory,
    // then checked again once it hangs there. A refused replace has to undo the record.
    record_owned(dir, name, replacement, owner);
    auto hung = dir.replace(name, expected_id, replacement);
    if (hung) {
        recheck_owned(dir, name, owner, replacement);
        return {};
    }
    // With slot 7, entry 7 is forgotten in the owner's state and the node goes back to -1, so it
    // no longer points at an entry that is gone.
    if (owner != nullptr && replacement->owner_slot() != -1) {
        owner->state()->forget(replacement->owner_slot());
        replacement->set_owner_slot(-1);
    }
    return fail(std::move(hung.error()));
}

}  // namespace unchecked

namespace {

void describe(directory_entry& entry, const Node& node) {
    entry.wire = node.is_wire();
    // Needs wire set first: a wire node is not asked for its size, and the entry's size stays
    // empty.
    entry.size = entry.wire ? std::nullopt : node.size();
    entry.kind = reported_kind(node);
}

}  // namespace

directory_iterator::directory_iterator(const path& address) {
    auto found = resolve(address);
    if (!found) {
        error = std::move(found.error());
        return;
    }
    auto children = found->node->list();
    if (!children) {
        error = std::move(children.error());
        return;
    }
    auto gathered = std::make_shared<std::vector<directory_entry>>();
    for (const auto& child : *children) {
        // Entries without a node are left out, as there is nothing to describe.
        if (!child.node) continue;
        directory_entry entry;
        entry.address = address / child.name;
        describe(entry, *child.node);
        gathered->push_back(std::move(entry));
    }
    // Ends the directory's pins before the mounts are resolved, each of which takes its own.
    found->reset();
    if (live_tree.load(std::memory_order_acquire) != nullptr) {
        for (const auto& name : mount_names(address)) {
            path child_address = address / name;
            auto mounted = resolve(child_address);
            if (!mounted) {
                // One mount that fails to resolve fails the whole listing: what was gathered is
                // discarded and only the error is kept.
                error = std::move(mounted.error());
                return;
            }
            directory_entry entry;
            entry.address = std::move(child_address);
            describe(entry, *mounted->node);
            bool replaced = false;
            // A mount hides a listed child of the same name and takes its position; with children
            // a, b and mounts b, c the result is a, mounted b, c.
            for (auto& existing : *gathered) {
                if (existing.address.name() == name) {
                    existing = entry;
                    replaced = true;
                    break;
                }
            }
            if (!replaced) gathered->push_back(std::move(entry));
        }
    }
    // entries is never set to an empty list, so a non-null entries means index points at a real
    // entry.
    if (!gathered->empty()) entries = std::move(gathered);
}

directory_iterator& directory_iterator::operator++() {
    if (!entries) return *this;
    // With two entries, index goes 0, 1, then 2 drops the list and returns to 0. Further steps do
    // nothing.
    if (++index >= entries->size()) {
        entries.reset();
        index = 0;
    }
    return *this;
}

directory_iterator directory_iterator::operator++(int) {
    // The copy shares the list, so it can still be read after the step below drops this iterator's
    // own hold on it.
    directory_iterator before = *this;
    ++*this;
    return before;
}

namespace unchecked {

// A listing error is not passed on: the names come back empty, as for an empty directory.
std::vector<std::string> list_names(const path& address) {
    std::vector<std::string> names;
    for (directory_iterator it(address); !it.at_end(); ++it) names.emplace_back(it->address.name());
    return names;
}

}  // namespace unchecked

namespace {

constexpr std::string_view over_the_wire = "reaches a device over the wire";
constexpr std::string_view inside_itself = "it holds itself — entered once, not again";

// 0 stands for an address that did not resolve; enter skips the loop check for it.
std::uint64_t identity_at(const path& address) {
    auto found = resolve(address);
    return found ? found->node->id() : 0;
}

}  // namespace

recursive_directory_iterator::recursive_directory_iterator(const path& address) {
    auto found = resolve(address);
    if (found && found->node->is_wire()) {
        skipped.push_back({address, std::string(over_the_wire)});
        return;
    }
    std::uint64_t id = found ? found->node->id() : 0;
    // Overwriting the result lets the first reference and its pins go before the listing resolves
    // the address again. A failed resolve is reported through top.error.
    found = fail(std::string());
    directory_iterator top(address);
    if (!top.error.empty()) {
        skipped.push_back({address, top.error});
        return;
    }
    if (!top.at_end()) {
        stack.push_back(std::move(top));
        // stack and visited_ grow and shrink together: visited_ holds the identity of the
        // directory listed at the same depth.
        visited_.push_back(id);
    }
}

// True only when a new level was pushed, already standing on its first child. An empty directory
// gives false without being noted as skipped.
bool recursive_directory_iterator::enter(const directory_entry& entry) {
    if (entry.wire) {
        skipped.push_back({entry.address, std::string(over_the_wire)});
        return false;
    }
    // Only the directories on the way down count: the same directory hung in two
    // places is walked in both, one that holds itself is not walked forever.
    std::uint64_t id = identity_at(entry.address);
    // If a directory with id 5 holds an entry that resolves to id 5 again, 5 is still in visited_
    // and the entry is skipped.
    if (id != 0 && std::find(visited_.begin(), visited_.end(), id) != visited_.end()) {
        skipped.push_back({entry.address, std::string(inside_itself)});
        return false;
    }
    directory_iterator inner(entry.address);
    if (!inner.at_end()) {
        stack.push_back(std::move(inner));
        visited_.push_back(id);
        return true;
    }
    if (!inner.error.empty()) skipped.push_back({entry.address, inner.error});
    return false;
}

void recursive_directory_iterator::advance() {
    if (stack.empty()) return;
    // A copy, because enter may push onto stack and move the iterator this entry is read from.
    const directory_entry current = *stack.back();
    // pending works for one step: when false, the current directory is passed over without being
    // entered, and the next step may enter again.
    bool may_enter = pending;
    pending = true;
    if (current.kind == NodeKind::directory && may_enter && enter(current)) return;
    ++stack.back();
    // Leaving a finished level also moves its parent past the directory just walked. This repeats
    // while that parent was on its last entry too, and the walk is over when stack is empty.
    while (!stack.empty() && stack.back().at_end()) {
        stack.pop_back();
        visited_.pop_back();
        if (!stack.empty()) ++stack.back();
    }
}

}  // namespace infra
