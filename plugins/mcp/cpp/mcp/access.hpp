#pragma once
// An agent session's access policy: an observer changes nothing, and a controller
// changes nothing of the service that serves it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "infra/exec/access.hpp"

namespace mcp {

class Access final : public infra::SessionAccess {
public:
    // Write, exec, remove and create: refused to an observer, and on the service's own nodes.
    std::expected<void, std::string> check(const infra::Node& node, infra::AccessOp op) override;

    // The service's own node identities; replaced whole, so a check never sees half a list.
    void set_own_nodes(std::vector<std::uint64_t> ids);
    std::shared_ptr<const std::vector<std::uint64_t>> own_nodes() const;

    std::atomic<bool> controlling{false};  // true only while the session holds runtime control

private:
    std::atomic<std::shared_ptr<const std::vector<std::uint64_t>>> own_nodes_;
};

// Marks a node every agent session counts as its service's own while the mark lives
// (each agent session's transcript, which sessions made after an acquisition add).
class OwnNodeMark {
public:
    OwnNodeMark() = default;
    explicit OwnNodeMark(std::uint64_t node_id);
    ~OwnNodeMark();
    OwnNodeMark(OwnNodeMark&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
    OwnNodeMark& operator=(OwnNodeMark&& other) noexcept;
    OwnNodeMark(const OwnNodeMark&) = delete;
    OwnNodeMark& operator=(const OwnNodeMark&) = delete;

private:
    std::uint64_t id_ = 0;
};

}  // namespace mcp
