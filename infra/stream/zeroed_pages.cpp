#include "infra/stream/zeroed_pages.hpp"

#include <sys/mman.h>

namespace infra {

void* map_zeroed_pages(std::size_t bytes) noexcept {
    void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

void unmap_zeroed_pages(void* pages, std::size_t bytes) noexcept {
    if (pages != nullptr && bytes > 0) (void)::munmap(pages, bytes);
}

}  // namespace infra
