// Without the D2XX driver library FTDI listing and opening fail and say what to install;
// the process loads the library once, so this is a program of its own.
#include "libcomm/backends/ftdi.h"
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

std::mutex log_mutex;
std::vector<std::string> log_lines;

int reentered_listing = 0;

// A host logger may ask the library again from inside its handler; the line about the
// missing driver must come with no library lock held.
int capture_log(const char* module, int, const char* text) {
    std::string line = std::string(module ? module : "") + ": " + text;
    if (line.find("FTDI driver library") != std::string::npos) {
        int count = 0;
        reentered_listing = libcomm_list_ftdi(nullptr, nullptr, 0, &count, nullptr, nullptr, 0, 0);
    }
    std::lock_guard lock(log_mutex);
    log_lines.push_back(line);
    return 1;
}

TEST(FtdiAbsent, ListingAndOpeningSayTheDriverIsMissing) {
    libcomm_ftdi_set_library("libftd2xx-not-installed.so");
    libcomm_set_log_handler(capture_log);
    ASSERT_EQ(libcomm_init(), 0);

    char descriptions[64 * 2], conns[128 * 2];
    int count = 3;
    EXPECT_EQ(libcomm_list_ftdi(descriptions, conns, 2, &count, nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(libcomm_list_ftdi(descriptions, conns, 2, &count, nullptr, nullptr, 0, 0), -1);
    {
        std::lock_guard lock(log_mutex);
        ASSERT_EQ(log_lines.size(), 1u);  // said once, not at every scan
        EXPECT_EQ(reentered_listing, -1);
        EXPECT_EQ(log_lines[0].rfind("ERROR: FTDI driver library libftd2xx-not-installed.so is unavailable (", 0), 0u)
            << log_lines[0];
        EXPECT_NE(log_lines[0].find("); install FTDI's D2XX driver to use FTDI converters"), std::string::npos);
    }

    for (const char* conn : {"USBF/FT1234", "USBS/FT1234/115200/8/1/0/0"}) {
        EventKinds f;
        int handle = 0;
        ASSERT_EQ(libcomm_open(&handle, conn, EventKinds::callback, 256, 100, &f), 0) << conn;
        {
            std::unique_lock lock(f.mutex);
            ASSERT_TRUE(f.changed.wait_for(lock, 5s, [&] { return !f.kinds.empty(); }));
            EXPECT_EQ(f.kinds, std::vector<int>{LIBCOMM_EVENT_OPEN_FAILED});
            EXPECT_EQ(f.text,
                      "FTDI driver library libftd2xx-not-installed.so is unavailable; install FTDI's D2XX "
                      "driver to use FTDI converters");
        }
        EXPECT_EQ(libcomm_close(handle), 0);
    }
    EXPECT_EQ(libcomm_shutdown(), 0);
    libcomm_set_log_handler(nullptr);
}

}  // namespace
