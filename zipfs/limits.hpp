#pragma once
// The five zip limits and the one byte-and-slot budget every zip operation of the
// process shares; a charge gives its share back when its last owner lets it go.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "infra/tree/result.hpp"

namespace infra {
struct Args;
}

namespace zipfs {

struct Limits {
    std::uint64_t open_max = 32;
    std::uint64_t source_max = std::uint64_t{512} << 20;
    std::uint64_t entry_max = std::uint64_t{256} << 20;
    std::uint64_t total_max = std::uint64_t{2} << 30;
    std::uint64_t entries_max = 100000;
};

inline constexpr std::string_view total_max_reached = "total-max reached; close an archive and release its readers";

struct Budget {
    std::mutex mutex;
    std::uint64_t open = 0;
    std::uint64_t bytes = 0;

    // Under the mutex: whether `count` more bytes fit under total_max (written as a
    // subtraction, so it cannot overflow).
    bool room_locked(std::uint64_t count, std::uint64_t total_max) const noexcept {
        return total_max >= bytes && total_max - bytes >= count;
    }
    // Takes the mutex and gives bytes and open slots back.
    void give_back(std::uint64_t count, std::uint64_t slots) noexcept;
};

struct Charge {
    Charge(std::shared_ptr<Budget> from, std::uint64_t count, bool slot)
        : budget(std::move(from)), bytes(count), open(slot) {}
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge();

    std::shared_ptr<Budget> budget;  // null for a record that was refused
    std::uint64_t bytes = 0;
    bool open = false;
};

// Charges the budget against the caller's own limits; throws through zipfs::fail.
std::shared_ptr<Charge> charge(const std::shared_ptr<Budget>& budget, std::uint64_t bytes, bool open,
                               const Limits& limits);

// The settings under /settings/zipfs, each replaced by an option of the same name.
infra::Result<Limits> read_limits(const infra::Args& args);

}  // namespace zipfs
