#pragma once
// Command-layer services the commands call that the infra library does not
// offer yet; each follows the contract the command layer gives it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "infra/exec_context.hpp"

namespace commands::standin {

// Writes or appends the text at an absolute address for the context, making a
// value there when the name is free.
std::expected<void, std::string> write_creating(infra::ExecContext& context, std::string_view address,
                                                std::string_view text);
std::expected<void, std::string> append_creating(infra::ExecContext& context, std::string_view address,
                                                 std::string_view text);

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
