#pragma once
// The mount table of one tree: absolute prefixes to the nodes mounted there.
// Readers walk an immutable snapshot without locking; writers copy and publish.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/node_ref.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/result.hpp"

namespace infra {

class Node;

// Descending keys: among the prefixes of one address the longest comes first.
using MountMap = std::map<std::string, std::shared_ptr<Node>, std::greater<void>>;

class Mounts {
public:
    Mounts();
    ~Mounts();
    Mounts(const Mounts&) = delete;
    Mounts& operator=(const Mounts&) = delete;

    // Throws std::invalid_argument for a null root or a prefix that is not absolute.
    void mount(std::string prefix, std::shared_ptr<Node> root);
    // The caller keeps the node alive while it is mounted; the table never owns it.
    void mount(std::string prefix, Node* root);
    bool unmount(std::string_view prefix);
    std::vector<std::string> names_under(std::string_view directory) const;

    infra::Result<NodeRef> resolve(std::string_view address, bool* absent = nullptr) const;
    // resolve, for text already in normal form (a path's), which is not normalised again.
    infra::Result<NodeRef> resolve_normal(std::string_view address, bool* absent = nullptr) const;
    // Also says whether the structure generation covers every step of the walk, and, given
    // `links`, the level with the fewest rights that made a link followed on the way.
    infra::Result<NodeRef> resolve_tracked(std::string_view address, bool& tracked, Privilege* links = nullptr) const;
    // resolve, with the level with the fewest rights that made a link followed on the way.
    infra::Result<NodeRef> resolve_made(std::string_view address, Privilege& links) const;
    // Never enters a node that reaches a device over the wire.
    infra::Result<NodeRef> resolve_passive(std::string_view address) const;
    // Starts at the held node when the address lies within the prefix.
    infra::Result<NodeRef> resolve_from(std::string_view prefix, std::shared_ptr<Node> held, std::string_view address,
                                        std::string* canonical = nullptr, bool* absent = nullptr,
                                        Privilege* links = nullptr) const;
    infra::Result<std::string> canonical(std::string_view address) const;

    std::shared_ptr<const MountMap> snapshot() const { return table_.load(); }

private:
    struct Walk;
    static infra::Result<NodeRef> walk(const Walk& how, std::string_view address, int budget);
    void announce(const std::string& prefix, const std::shared_ptr<const MountMap>& before,
                  const std::shared_ptr<const MountMap>& after) const;

    std::atomic<std::shared_ptr<const MountMap>> table_;
    std::mutex writer_mutex_;
    bool closing_ = false;
};

}  // namespace infra
