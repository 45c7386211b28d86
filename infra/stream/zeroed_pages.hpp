#pragma once
// Memory the system hands out zeroed and gives a page of only when that page is first
// written: a large table whose empty state is all zero bytes costs nothing until used.

#include <cstddef>

namespace infra {

// Page-aligned; null when the system refuses.
void* map_zeroed_pages(std::size_t bytes) noexcept;
// `bytes` as mapped.
void unmap_zeroed_pages(void* pages, std::size_t bytes) noexcept;

}  // namespace infra
