/*
 * Hands out and takes back anonymous mappings in whole 2 MiB steps, keeping one relaxed running
 * total of the bytes mapped.
 */
#include "infra/host/bulk_memory.hpp"

#include <atomic>
#include <cstdint>

#include "infra/host/os_file_io.hpp"

namespace infra {

namespace {

std::atomic<std::size_t> held{0};

}  // namespace

std::size_t bulk_bytes_in_use() noexcept { return held.load(std::memory_order_relaxed); }

namespace bulk {

void* take(std::size_t bytes) {
    // Rounding up in held_for adds 2 MiB less one, which would wrap round for a size this near the
    // top.
    if (bytes > SIZE_MAX - system_threshold) throw std::bad_alloc();
    const std::size_t mapped = held_for(bytes);
    auto base = os::map_anonymous(mapped);
    if (!base) throw std::bad_alloc();
    held.fetch_add(mapped, std::memory_order_relaxed);
    return *base;
}

void give(void* base, std::size_t bytes) noexcept {
    const std::size_t mapped = held_for(bytes);
    os::unmap(base, mapped);
    held.fetch_sub(mapped, std::memory_order_relaxed);
}

}  // namespace bulk

}  // namespace infra
