/*
 * Hands out decimal names from one atomic counter shared by the whole process, and throws rather
 * than let the counter wrap.
 */
#include "infra/tree/instance_names.hpp"

#include <atomic>
#include <limits>
#include <stdexcept>

namespace infra {

namespace {

std::atomic<std::uint64_t> name_counter{0};

}  // namespace

std::string next_instance_name() {
    std::uint64_t value = name_counter.load();
    do {
        // A failed exchange reloads value, so the limit is tested again on each retry.
        if (value == std::numeric_limits<std::uint64_t>::max())
            throw std::overflow_error("instance names exhausted; restart the application");
    } while (!name_counter.compare_exchange_weak(value, value + 1));
    return std::to_string(value);
}

void set_next_instance_name_for_testing(std::uint64_t next) noexcept { name_counter.store(next); }

}  // namespace infra
