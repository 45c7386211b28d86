#pragma once
// Command-layer services the commands call that the infra library does not
// offer yet; each follows the contract the command layer gives it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/exec_context.hpp"
#include "infra/watch.hpp"

namespace commands::standin {

// Writes or appends the text at an absolute address for the context, making a
// value there when the name is free.
std::expected<void, std::string> write_creating(infra::ExecContext& context, std::string_view address,
                                                std::string_view text);
std::expected<void, std::string> append_creating(infra::ExecContext& context, std::string_view address,
                                                 std::string_view text);

// Whether the context's session may see an event raised at or below the node
// that the address named when the watch was armed; the event as it may see it.
using EventFilter = std::function<std::optional<infra::Event>(const infra::Event&)>;
EventFilter event_access(const infra::ExecContext& context, std::string_view address, std::uint64_t node_id);

// The live lease on the node at the address, or none.
std::shared_ptr<infra::Lease> lease_at(const infra::path& address);
// Detaches every lease at and below the address, whoever holds it; how many nodes had one.
std::expected<std::size_t, std::string> take_back_leases(const infra::path& address);

// "{} B", "{:.1f} kB" or "{:.1f} MB", for people.
std::string format_byte_count(std::uint64_t count);

// Whether a SIGINT is waiting for this run.
bool interrupt_pending(const infra::InterruptFlag* run);

// A running command's progress, published as label, total, done and percent in a
// progress directory; "/" names the session's own.
class Progress {
public:
    Progress(infra::ExecContext& context, std::string label, std::optional<std::uint64_t> total,
             std::string_view address, std::string unit);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    ~Progress();

    void update(std::uint64_t done);
    void finish();

private:
    void publish(std::string_view name, std::string_view text);
    std::string count_text(std::uint64_t count) const;

    std::string dir_;
    std::optional<std::uint64_t> total_;
    std::string unit_;
    std::optional<std::uint64_t> last_done_;
    std::chrono::steady_clock::time_point last_publish_{};
    bool finished_ = false;
};

}  // namespace commands::standin
