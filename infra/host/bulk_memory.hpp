#pragma once
// Storage for large arrays made once and then read (an archive's index of many entries):
// from 2 MiB up it comes from the system on huge pages, so filling it faults once every
// 2 MiB instead of every 4 KiB; smaller ones come from the heap.

#include <cstddef>
#include <limits>
#include <new>

namespace infra {

// The bytes held from the system for such arrays now, which the heap's own counts miss.
std::size_t bulk_bytes_in_use() noexcept;

namespace bulk {
inline constexpr std::size_t system_threshold = std::size_t{2} << 20;
// Throws std::bad_alloc when the system has no room.
void* take(std::size_t bytes);
void give(void* base, std::size_t bytes) noexcept;
}  // namespace bulk

template <typename T>
struct BulkAllocator {
    using value_type = T;
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "pages and the heap align this far");

    BulkAllocator() noexcept = default;
    template <typename U>
    BulkAllocator(const BulkAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= bulk::system_threshold) return static_cast<T*>(bulk::take(bytes));
        return static_cast<T*>(::operator new(bytes));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= bulk::system_threshold)
            bulk::give(p, bytes);
        else
            ::operator delete(p, bytes);
    }

    template <typename U>
    friend bool operator==(const BulkAllocator&, const BulkAllocator<U>&) noexcept {
        return true;
    }
};

}  // namespace infra
