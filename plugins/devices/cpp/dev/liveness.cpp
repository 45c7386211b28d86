/*
 * Decides whether a block's values still count as live and words the reason when they do not.
 * staleness copies what it needs from the block under its mutex, then asks the device's link
 * through the tree; a link that is down outranks a failing reading. reading_failed records the
 * failures it reports, and stale_text turns the answer into a line for people.
 */
#include "plugins/devices/cpp/dev/liveness.hpp"

#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "infra/tree/create.hpp"
#include "infra/tree/root.hpp"

namespace dev {

namespace {

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// A missing node, a failed read and an empty text all give an empty string, so callers cannot tell
// them apart.
std::string text_at(const infra::path& address) {
    auto found = infra::resolve(address);
    if (!found) return {};
    auto text = found->node->read();
    return text ? trimmed(*text) : std::string();
}

// Why the device's link carries no readings, or empty while it is up.
std::string link_down(const infra::path& device) {
    auto link = infra::link_target(device / "link");
    if (!link) return "the device has no link";
    if (!infra::exists(*link / "state")) return fmt::format("the link {} was closed", link->str());
    std::string state = text_at(*link / "state");
    // A state that cannot be read counts as up; only a text other than connected marks the link as
    // down.
    if (state == "connected" || state.empty()) return {};
    std::string why = text_at(*link / "error");
    if (why.empty()) return fmt::format("the link {} is {}", link->str(), state);
    return fmt::format("the link {} is {} — {}", link->str(), state, why);
}

}  // namespace

std::optional<Staleness> staleness(Block& block) {
    std::optional<infra::path> device;
    Staleness failing;
    std::chrono::system_clock::time_point read_at;
    {
        std::lock_guard lock(block.mutex);
        // A block with no device has no link to lose, so it is never stale.
        if (!block.device) return std::nullopt;
        device = block.device;
        read_at = block.read_at;
        failing = {block.failing, block.failing_since, StaleTime::failing_since};
    }
    // The link is asked outside the block's lock: its nodes have locks of their own.
    if (std::string down = link_down(*device); !down.empty())
        return Staleness{std::move(down), read_at, StaleTime::last_read};
    if (failing.reason.empty()) return std::nullopt;
    return failing;
}

std::string stale_text(const Staleness& stale) {
    // The zero time point means no time is known, as for a block never read, and the text then
    // ends after the reason.
    if (stale.at == std::chrono::system_clock::time_point{}) return fmt::format("not live — {}", stale.reason);
    return fmt::format("not live — {}, {} {:%Y-%m-%d %H:%M:%S} UTC", stale.reason,
                       stale.meaning == StaleTime::last_read ? "last read" : "since",
                       std::chrono::time_point_cast<std::chrono::seconds>(stale.at));
}

std::optional<std::int64_t> age_seconds(Block& block) {
    std::lock_guard lock(block.mutex);
    if (block.read_at == std::chrono::system_clock::time_point{}) return std::nullopt;
    // Whole seconds, cut rather than rounded: 2.9 seconds give 2. The wall clock is used, so
    // setting it back can make the age negative.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - block.read_at).count();
}

void reading_failed(Block& block, std::string why) {
    {
        std::lock_guard lock(block.mutex);
        // Only the first failure of a row sets the time, while the reason follows the latest:
        // failures at 10:00 and 10:05 read as since 10:00 with the second reason.
        if (block.failing.empty()) block.failing_since = std::chrono::system_clock::now();
        block.failing = std::move(why);
        ++block.readings_failed;
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    block.settled.notify_all();
}

}  // namespace dev
