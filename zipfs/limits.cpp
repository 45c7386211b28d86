/*
 * Accounts for the bytes and open slots held by zip operations and reads the limits they are held
 * to. charge takes a share under the budget's mutex, and destroying the last owner of the Charge
 * returns it.
 */
#include "zipfs/limits.hpp"

#include <array>
#include <string>

#include "infra/exec/verb_options.hpp"
#include "infra/host/region.hpp"
#include "infra/tree/ops.hpp"
#include "zipfs/error.hpp"

namespace zipfs {

void Budget::give_back(std::uint64_t count, std::uint64_t slots) noexcept {
    std::lock_guard lock(mutex);
    bytes -= count;
    open -= slots;
}

Charge::~Charge() {
    if (budget) budget->give_back(bytes, open ? 1 : 0);
}

std::shared_ptr<Charge> charge(const std::shared_ptr<Budget>& budget, std::uint64_t bytes, bool open,
                               const Limits& limits) {
    // Allocated before anything is counted, so a failed allocation cannot leave bytes taken with
    // no record to return them.
    auto record = std::make_shared<Charge>(budget, bytes, open);
    std::string_view refused;
    {
        std::lock_guard lock(budget->mutex);
        // Only a charge that opens something is held to open-max; edits pass open as false and
        // need just the bytes.
        if (open && budget->open >= limits.open_max) {
            refused = "open-max reached; close an archive and release its readers";
        } else if (!budget->room_locked(bytes, limits.total_max)) {
            refused = total_max_reached;
        } else {
            budget->open += open ? 1 : 0;
            budget->bytes += bytes;
            return record;
        }
    }
    record->budget.reset();  // nothing was taken, so nothing is given back
    fail(refused);
}

infra::Result<Limits> read_limits(const infra::Args& args) {
    Limits limits;
    const std::array<std::pair<std::string_view, std::uint64_t*>, 5> keys{{
        {"open-max", &limits.open_max},
        {"source-max", &limits.source_max},
        {"entry-max", &limits.entry_max},
        {"total-max", &limits.total_max},
        {"entries-max", &limits.entries_max},
    }};
    for (const auto& [key, field] : keys) {
        // Unchecked: the zip layer's own limits, the same for every session.
        auto text = INFRA_TRY(infra::unchecked::read(infra::path("/settings/zipfs/" + std::string(key))));
        // An option such as --entry-max replaces the setting's text before parsing, so both go
        // through the same size check.
        if (const std::string* given = args.find("--" + std::string(key))) text = *given;
        const auto parsed = infra::parse_byte_size(text);
        // Zero is refused like unreadable text, so it cannot be used to mean unlimited.
        if (!parsed || *parsed == 0) return infra::fail("zip: positive size required in /settings/zipfs/{}", key);
        *field = *parsed;
    }
    return limits;
}

}  // namespace zipfs
