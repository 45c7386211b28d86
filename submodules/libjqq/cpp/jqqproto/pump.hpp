#pragma once
// The compiled pump: one thread per (link, input pipe) that deframes what arrives on
// <link>/in/<k>, delivers each frame by its source address to <link>/jqq/<address>/in
// (or in-<k>, or heard when it was meant for someone else), and frames what the
// routes' out pipes hold into <link>/out/<k>. Nothing above it ever sees a frame.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace protocol {
class Channel;
}

namespace jqqproto {

struct PumpStats {
    std::uint64_t frames_in = 0;
    std::uint64_t frames_out = 0;
    std::uint64_t unrouted = 0;
    std::uint64_t dropped = 0;
    std::uint64_t tx_errors = 0;
    std::uint64_t tx_dropped = 0;
    std::uint64_t rx_errors = 0;
    std::uint64_t wakes = 0;
};

// The link's last segment, then ":<in>" unless the input pipe is 0.
std::string pump_key(const infra::path& link, std::uint64_t in);
// <link>/jqq/pump for input pipe 0, else <link>/jqq/pump-<in>.
infra::path pump_marker(const infra::path& link, std::uint64_t in);

// Starting a pump that runs already is success. `route_out` false: inbound only.
infra::Result<void> pump_start(const infra::path& link, std::uint64_t in, std::uint64_t out, bool route_out);
// True when a live pump was told to stop (and joined, from another thread).
bool pump_stop(std::string_view key);
bool pump_running(std::string_view key);
std::optional<PumpStats> pump_stats(std::string_view key);
std::vector<std::string> pump_list();

// The channel whoever converses over these pipes takes first: for a route's pipes the
// one its link's routing recorded, for plain pipes the "jqq" channel of the pair.
infra::Result<std::shared_ptr<protocol::Channel>> command_channel(const infra::path& output, const infra::path& input);
// Ensures the channel of the pump's pipes and, routing out, <link>/jqq/channel to it.
infra::Result<std::shared_ptr<protocol::Channel>> setup_routing(const infra::path& link, std::uint64_t in,
                                                                std::uint64_t out, bool route_out);

// One or more decimal digits, at most 127.
std::optional<unsigned> parse_address(std::string_view text) noexcept;

}  // namespace jqqproto
