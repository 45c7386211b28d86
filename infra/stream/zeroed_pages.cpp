#include "infra/stream/zeroed_pages.hpp"

#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#define INFRA_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define INFRA_LEAK_CHECKED 1
#endif
#endif
#ifdef INFRA_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace infra {

// The leak checker looks for pointers in the heap, not in pages mapped by hand: what the
// pages point to (a ring's record storage) would read as leaked while they are in use.
void* map_zeroed_pages(std::size_t bytes) noexcept {
    void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return nullptr;
#ifdef INFRA_LEAK_CHECKED
    __lsan_register_root_region(pages, bytes);
#endif
    return pages;
}

void unmap_zeroed_pages(void* pages, std::size_t bytes) noexcept {
    if (pages == nullptr || bytes == 0) return;
#ifdef INFRA_LEAK_CHECKED
    __lsan_unregister_root_region(pages, bytes);
#endif
    (void)::munmap(pages, bytes);
}

}  // namespace infra
