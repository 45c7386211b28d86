// Large arrays on system pages: what they hold is counted while they live, and small ones
// stay on the heap.

#include "infra/host/bulk_memory.hpp"

#include <gtest/gtest.h>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace {

TEST(BulkMemory, ArraysGrowingPastTheThresholdKeepTheirValuesAndAreCountedWhileTheyLive) {
    // The counter covers the whole process, so the test compares differences from this baseline
    // rather than absolute values.
    const std::size_t start = infra::bulk_bytes_in_use();
    {
        std::vector<std::uint32_t, infra::BulkAllocator<std::uint32_t>> values;
        std::basic_string<char, std::char_traits<char>, infra::BulkAllocator<char>> text;
        for (std::uint32_t i = 0; i < 1'000'000; ++i) values.push_back(i);
        for (std::uint32_t i = 0; i < 3'000'000; ++i) text += static_cast<char>('a' + i % 26);
        const std::size_t both = infra::bulk_bytes_in_use() - start;
        EXPECT_GE(both, values.capacity() * sizeof(std::uint32_t) + text.capacity());
        // The remainder is zero only if both arrays are on system pages; a growing array that left
        // an old block counted would instead show up in the final check against start.
        EXPECT_EQ(both % infra::bulk::system_threshold, 0u) << "held in whole huge pages";
        std::vector<std::uint32_t> expected(values.size());
        std::iota(expected.begin(), expected.end(), 0U);
        EXPECT_TRUE(std::equal(values.begin(), values.end(), expected.begin()));
        // 26 * 1000 is a multiple of 26, so the letters there restart at 'a'.
        EXPECT_EQ(text.substr(26 * 1000, 3), "abc");

        // resize alone keeps the old capacity. shrink_to_fit moves the ten values, 40 bytes, to a
        // small block, and that releases the pages.
        values.resize(10);
        values.shrink_to_fit();
        EXPECT_EQ(values,
                  (std::vector<std::uint32_t, infra::BulkAllocator<std::uint32_t>>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        const std::size_t text_only = infra::bulk_bytes_in_use() - start;
        EXPECT_GE(text_only, text.capacity());
        // The million values took at least 4,000,000 bytes, so the count must drop by that much.
        EXPECT_GE(both - text_only, std::size_t{1'000'000} * sizeof(std::uint32_t))
            << "a small array is back on the heap";
    }
    EXPECT_EQ(infra::bulk_bytes_in_use(), start);
}

}  // namespace
