#pragma once
// Storage for large arrays made once and then read (an archive's index of many entries):
// from 2 MiB up it comes from the system in whole huge pages, so filling it faults once
// every 2 MiB instead of every 4 KiB; smaller ones come from the heap.

#include <cstddef>
#include <cstdint>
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

// What an array of that many bytes holds: whole huge pages from the threshold up.
constexpr std::size_t held_for(std::size_t bytes) noexcept {
    return bytes < system_threshold ? bytes : (bytes + system_threshold - 1) / system_threshold * system_threshold;
}

// Room for at least n, and for as many more as what that holds has room for anyway.
template <typename Container>
void reserve(Container& container, std::size_t n) {
    using T = typename Container::value_type;
    if (n > SIZE_MAX / sizeof(T) - system_threshold) return container.reserve(n);
    const std::size_t room = held_for(n * sizeof(T)) / sizeof(T);
    // A string's allocation holds its ending nul too.
    if constexpr (requires { container.c_str(); })
        container.reserve(room > n ? room - 1 : n);
    else
        container.reserve(room);
}

// Gives back the room an array does not use where that frees anything worth a copy: a
// huge page or more, or on the heap a quarter of it.
template <typename Container>
void shrink(Container& container) {
    using T = typename Container::value_type;
    const std::size_t used = container.size() * sizeof(T), held = container.capacity() * sizeof(T);
    if (held >= system_threshold ? held_for(used) < held_for(held) : held - used > used / 4) container.shrink_to_fit();
}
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
#if __cpp_sized_deallocation
            ::operator delete(p, bytes);
#else
            ::operator delete(p);  // clang before 19 leaves sized deallocation off
#endif
    }

    template <typename U>
    friend bool operator==(const BulkAllocator&, const BulkAllocator<U>&) noexcept {
        return true;
    }
};

}  // namespace infra
