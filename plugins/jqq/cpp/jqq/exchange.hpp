#pragma once
// Exclusive use of a device's JQQ command channel for a series of request/reply
// commands, through the device's route (<device>/jqq/frame/out and in): no frames,
// addresses or links. The channel's lock is held until the exchange goes; a request
// whose reply was neither taken nor drained closes the lock for good.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "infra/plugins/instance_mutex.hpp"
#include "infra/tree/path.hpp"

namespace jqq {

inline constexpr std::uint16_t cmd_unknown = 12290;

struct ExchangeError {
    std::string message;
    bool from_instrument = false;  // the instrument refused, or did not know the command
    std::uint8_t status = 0;       // its error byte for a refusal
};

class Exchange {
public:
    using Clock = std::chrono::steady_clock;

    // An empty test is replaced by one that watches the calling task and session.
    static std::expected<Exchange, ExchangeError> acquire(const infra::path& device, std::chrono::milliseconds timeout,
                                                          std::function<bool()> interrupted);
    // `uninterruptible` is for clean-up commands that must be tried after an
    // interruption or past the exchange's deadline.
    std::expected<std::string, ExchangeError> transact(std::uint16_t command, std::string_view payload,
                                                       std::chrono::milliseconds timeout, bool uninterruptible);
    bool failed() const noexcept { return failed_; }
    // For a caller that stops between commands rather than inside one.
    bool interrupted() const { return interrupted_ && interrupted_(); }
    // "<link>: the connection was lost — <cause>" once the device's link has ended.
    std::optional<std::string> connection_lost() const;

    Exchange(Exchange&&) noexcept = default;
    Exchange& operator=(Exchange&&) noexcept = default;

private:
    Exchange(infra::path input, infra::path output, infra::InstanceMutex::Guard lock, Clock::time_point deadline,
             std::function<bool()> interrupted, std::optional<infra::path> link);
    std::expected<std::string, ExchangeError> drain(std::uint16_t command, std::chrono::milliseconds timeout,
                                                    infra::StreamReader& reader);

    infra::path input_;
    infra::path output_;
    infra::InstanceMutex::Guard lock_;  // its close mark is the in-flight state
    Clock::time_point deadline_;
    std::function<bool()> interrupted_;
    std::optional<infra::path> link_;  // the link the route lies on, watched while a reply is awaited
    bool failed_ = false;
};

std::expected<std::string, ExchangeError> exchange_once(const infra::path& device, std::uint16_t command,
                                                        std::string_view payload, std::chrono::milliseconds timeout);

}  // namespace jqq
