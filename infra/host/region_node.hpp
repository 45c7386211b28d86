#pragma once
// Regions in the namespace: the node that publishes one, and the makers that
// hang regions, rings of regions and imported host file windows at addresses.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "infra/host/region.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace infra {

class Owner;

// The largest region a node read hands out as one value.
inline constexpr std::uint64_t region_value_limit = std::uint64_t{8} << 20;

class RegionNode : public Node {
public:
    // Throws std::invalid_argument for an empty region.
    explicit RegionNode(std::shared_ptr<Region> region);
    ~RegionNode() override;

    const std::shared_ptr<Region>& region() const noexcept { return region_; }

    NodeKind kind() const override { return NodeKind::region; }
    Result<std::string> read() override;
    Result<std::size_t> read_into(std::span<std::byte> buffer, std::uint64_t offset) override;
    // Unaddressed bytes land after what arrived.
    Result<void> write(std::string_view text) override;
    Result<void> write_at(std::uint64_t offset, std::string_view bytes) override;
    Result<void> append(std::string_view text) override;
    bool is_block() const override { return true; }
    // The received prefix: what a reader can copy from offset 0.
    std::optional<std::uint64_t> size() const override;
    Meta meta() const override;

private:
    void announce_written();

    std::shared_ptr<Region> region_;
};

// The region behind an address; empty when it does not resolve to a region node.
std::shared_ptr<Region> region_at(const path& address);

// One region node at a free name; size 0 leaves it to be sized later.
Result<path> make_region(const path& at, std::uint64_t size, Owner* owner, RegionBacking backing);
// A directory of count region nodes named 0 .. count-1, each sized and backed alike.
Result<path> make_region_ring(const path& at, std::uint64_t count, std::uint64_t size, Owner* owner,
                              RegionBacking backing);
// An imported host file window hung at a free name.
Result<path> publish_file_window(const path& at, const std::filesystem::path& host_path, std::uint64_t offset,
                                 std::optional<std::uint64_t> length, Owner* owner);

}  // namespace infra
