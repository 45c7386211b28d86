#include "infra/host/bulk_memory.hpp"

#include <atomic>

#include "infra/host/os_file_io.hpp"

namespace infra {

namespace {
std::atomic<std::size_t> held{0};
}  // namespace

std::size_t bulk_bytes_in_use() noexcept { return held.load(std::memory_order_relaxed); }

namespace bulk {

void* take(std::size_t bytes) {
    auto base = os::map_anonymous(bytes);
    if (!base) throw std::bad_alloc();
    held.fetch_add(bytes, std::memory_order_relaxed);
    return *base;
}

void give(void* base, std::size_t bytes) noexcept {
    os::unmap(base, bytes);
    held.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace bulk

}  // namespace infra
