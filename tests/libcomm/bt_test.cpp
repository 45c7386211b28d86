// The Bluetooth backend's address texts and what a host without an adapter answers.
#include "libcomm/backends/bt.h"
#include "libcomm/libcomm.h"

#include <gtest/gtest.h>

#include "recorder.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(BtAddress, AcceptsSixHexPairsInEitherCase) {
    struct Case {
        const char* text;
        bool valid;
    };
    // The refused texts cover a wrong separator, a short last pair, a trailing colon, a letter
    // beyond F and an empty text. "123:4:56:78:9A:BC" has the right length of 17, so the places of
    // the colons have to be checked as well.
    const Case cases[] = {
        {"12:34:56:78:9A:BC", true},  {"12:34:56:78:9a:bc", true},  {"aB:cD:eF:01:23:45", true},
        {"12-34-56-78-9A-BC", false}, {"12:34:56:78:9A:B", false},  {"12:34:56:78:9A:BC:", false},
        {"12:34:56:78:9G:BC", false}, {"123:4:56:78:9A:BC", false}, {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(libcomm_bt_address_valid(c.text) == 1, c.valid) << c.text;
    // A null pointer is answered with 0, like any other invalid text.
    EXPECT_EQ(libcomm_bt_address_valid(nullptr), 0);
}

TEST(BtAddress, FormatsMostSignificantByteFirstInUpperCase) {
    // Six pairs of digits and five colons make 17 characters, and the terminating zero makes 18.
    char out[18];
    libcomm_bt_format_address(0x123456789ABCull, out);
    EXPECT_STREQ(out, "12:34:56:78:9A:BC");
    // Leading zero bytes are written out, so the text has the same length for small numbers.
    libcomm_bt_format_address(0x0000000000A1ull, out);
    EXPECT_STREQ(out, "00:00:00:00:00:A1");
}

class BtRuntime : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(libcomm_init(), 0); }
    void TearDown() override { libcomm_shutdown(); }
};

TEST_F(BtRuntime, RefusesTargetsOutsideTheRanges) {
    EventKinds f;
    int handle = 0;
    const char* good = "12:34:56:78:9A:BC";
    // The calls spoil one argument at a time: 0 and then 31 in third place, -1 in fifth place, and
    // last an address with dashes.
    EXPECT_EQ(libcomm_open_bt(&handle, good, 0, "1234", 1000, EventKinds::callback, 64, 100, &f), -1);
    EXPECT_EQ(libcomm_open_bt(&handle, good, 31, "1234", 1000, EventKinds::callback, 64, 100, &f), -1);
    EXPECT_EQ(libcomm_open_bt(&handle, good, 1, "1234", -1, EventKinds::callback, 64, 100, &f), -1);
    EXPECT_EQ(libcomm_open_bt(&handle, "12-34-56-78-9A-BC", 1, "1234", 1000, EventKinds::callback, 64, 100, &f), -1);
    std::lock_guard lock(f.mutex);
    // A refused call reports through its return value alone, and no event reaches the callback.
    EXPECT_TRUE(f.kinds.empty());
}

TEST_F(BtRuntime, WithoutAnAdapterOpensFailWithAClearText) {
    if (libcomm_bt_available() == 1) GTEST_SKIP() << "this host has a Bluetooth adapter";
    EventKinds f;
    int handle = 0;
    // The target text is well formed, so the open itself returns 0 and the failure follows as an
    // event.
    ASSERT_EQ(libcomm_open(&handle, "BLTH/12:34:56:78:9a:bc/1/1234/2000", EventKinds::callback, 64, 100, &f), 0);
    {
        // The block releases the mutex before the close below, so that a callback running during
        // the close could still take it.
        std::unique_lock lock(f.mutex);
        ASSERT_TRUE(f.changed.wait_for(lock, 5s, [&] { return !f.kinds.empty(); }));
        EXPECT_EQ(f.kinds, std::vector<int>{LIBCOMM_EVENT_OPEN_FAILED});
        EXPECT_EQ(f.text,
                  "bluetooth is not available on this host; plug in a bluetooth adapter or choose another transport");
    }
    // A handle whose open has failed still has to be closed, and closing it succeeds.
    EXPECT_EQ(libcomm_close(handle), 0);
}

// Fills the callback argument where the test looks at status codes instead of devices.
void ignore_devices(const libcomm_bt_device*, int, int, void*) {}

TEST_F(BtRuntime, WithoutAnAdapterAnInquiryFindsNothingAndFails) {
    if (libcomm_bt_available() == 1) GTEST_SKIP() << "this host has a Bluetooth adapter";
    int start = libcomm_bt_inquiry_start(ignore_devices, 0, nullptr);
    // A host may refuse the start with -1 or accept it and fail afterwards. Both are allowed, and
    // the checks below apply to the second.
    if (start != 0) {
        EXPECT_EQ(start, -1);
        return;
    }
    // Waits for the search without stopping it: it cannot begin without an adapter.
    EXPECT_EQ(libcomm_bt_inquiry_status(), -1);
    libcomm_bt_device devices[4];
    // Starts at 9 so that the 0 expected below must have been written by the call, even though
    // that call returns -1.
    int count = 9;
    EXPECT_EQ(libcomm_bt_inquiry_devices(devices, 4, &count), -1);
    EXPECT_EQ(count, 0);
}

}  // namespace
