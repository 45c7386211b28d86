#pragma once
// Owners tie published nodes to the component that published them. Closing an owner
// withdraws its nodes from their directories, at once or when the last pin on it ends.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "infra/tree/node.hpp"

namespace infra {

class MemDir;
class MemValue;
class OwnerState;

// One published node, with the directory and name it was hung under.
struct OwnerEntry {
    Node* dir = nullptr;  // null once forgotten
    std::weak_ptr<Node> dir_ref;
    bool dir_shared = false;
    std::string name;
    std::weak_ptr<Node> node;
};

// One counted hold on an owner that keeps it from withdrawing its nodes.
struct OwnerPin {
    OwnerState* owner = nullptr;
    std::shared_ptr<OwnerState> keep;

    // Ends the pin (a withdrawal it triggers may throw) and drops the reference.
    void release();
};

class OwnerState : public std::enable_shared_from_this<OwnerState> {
public:
    explicit OwnerState(std::string name) : name_(std::move(name)) {}
    OwnerState(const OwnerState&) = delete;
    OwnerState& operator=(const OwnerState&) = delete;

    std::int64_t add_entry(Node& dir, std::string name, const std::shared_ptr<Node>& node);
    void forget(std::int64_t entry);
    std::size_t live_count() const;

    // Takes a pin unless the nodes are withdrawn already.
    static std::optional<OwnerPin> try_pin(const std::shared_ptr<OwnerState>& state);
    void unpin();

    void withdraw();
    void close();
    void recheck_closing(Node& dir, const std::string& name, const std::shared_ptr<Node>& node);
    // Closes and blocks until the nodes are withdrawn; rethrows the first withdrawal error.
    // Never call it while holding a pin on this owner.
    void close_and_wait();

    const std::string& name() const noexcept { return name_; }
    bool closing() const;
    bool withdrawn() const;
    std::uint64_t pins() const;

private:
    friend class Owner;

    mutable std::mutex mutex_;
    std::string name_;
    std::vector<OwnerEntry> entries_;
    std::uint64_t pins_ = 0;
    bool closing_ = false;
    bool withdrawn_ = false;
    std::uint64_t withdrawing_ = 0;
    std::condition_variable settled_;
    std::exception_ptr first_error_;
};

class Owner {
public:
    explicit Owner(std::string name);
    Owner(Owner&& other) noexcept = default;
    Owner& operator=(Owner&& other) noexcept;
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner();

    // Hangs the node by the directory's adopt under this owner. A refused adoption is
    // reported and leaves nothing recorded.
    Result<std::shared_ptr<Node>> publish(Node& dir, const std::string& name, std::shared_ptr<Node> node);
    Result<std::shared_ptr<MemValue>> publish_value(Node& dir, const std::string& name, std::string text);
    Result<std::shared_ptr<MemDir>> publish_dir(Node& dir, const std::string& name);

    const std::shared_ptr<OwnerState>& state() const noexcept { return state_; }

private:
    void close_quietly() noexcept;

    std::shared_ptr<OwnerState> state_;
};

// The publication steps of address-level creation; both do nothing without an owner.
void record_owned(Node& dir, const std::string& name, const std::shared_ptr<Node>& node, Owner* owner);
void recheck_owned(Node& dir, const std::string& name, Owner* owner, const std::shared_ptr<Node>& node);

// Retracts a published node again unless the caller commits the whole publication.
class PublishGuard {
public:
    PublishGuard(Node& dir, std::string name, std::shared_ptr<Node> node)
        : dir_(dir), name_(std::move(name)), node_(std::move(node)) {}
    PublishGuard(const PublishGuard&) = delete;
    PublishGuard& operator=(const PublishGuard&) = delete;
    ~PublishGuard();

    void commit() noexcept { committed_ = true; }

private:
    Node& dir_;
    std::string name_;
    std::shared_ptr<Node> node_;
    bool committed_ = false;
};

}  // namespace infra
