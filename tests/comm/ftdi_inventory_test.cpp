// The FTDI pass of the USB inventory over the fake FTDI driver of the libcomm tests:
// a cut list is asked again with more room, the vendor id filters and can fail the
// pass without failing the inventory, and the setting turns the pass off.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>

#include "comm/bridge.hpp"
#include "comm_fixture.hpp"
#include "libcomm/backends/ftdi.h"

namespace comm::testing {
namespace {

// Entry points looked up in the fake driver; they stay null when the library is not there.
struct Fake {
    void (*reset)() = nullptr;
    void (*add)(const char*, const char*, uint32_t, uint32_t, uint32_t) = nullptr;
};

// The upper 16 bits are the vendor id, 0x0403, which the filter compares.
constexpr uint32_t ftdi_232r = 0x04036001;

// Puts one listed device and any number of fake chips on the bus, so an expected count is the
// chips that pass plus one.
class FtdiInventoryTest : public CommTest {
protected:
    static void SetUpTestSuite() {
#ifdef LIBCOMM_FAKE_D2XX
        // Loaded once for the suite. The backend is given the same path, so chips added through
        // this handle are the ones it lists.
        library = dlopen(LIBCOMM_FAKE_D2XX, RTLD_NOW | RTLD_LOCAL);
        if (library) libcomm_ftdi_set_library(LIBCOMM_FAKE_D2XX);
#endif
    }

    void SetUp() override {
        if (!library) GTEST_SKIP() << "the fake FTDI driver of the libcomm tests is not built";
        fake.reset = reinterpret_cast<decltype(fake.reset)>(dlsym(library, "fake_d2xx_reset"));
        fake.add = reinterpret_cast<decltype(fake.add)>(dlsym(library, "fake_d2xx_add"));
        ASSERT_TRUE(fake.reset && fake.add);
        fake.reset();
        // One generic device on the bus, ahead of whatever the FTDI pass finds.
        set_usb_lister_for_testing([](libcomm_usb_device* records, int capacity, int* total) {
            *total = 1;
            // The total is set even when there is no room, so a call with capacity 0 can ask for
            // the count alone.
            if (capacity > 0) std::strcpy(records[0].conn, "USBU/S1/0403/6001");
            return 0;
        });
    }
    void TearDown() override {
        set_usb_lister_for_testing({});
        // Runs after a skipped SetUp too, when the pointer is still null.
        if (fake.reset) fake.reset();
    }

    // Serials are the prefix and a running number, such as FT0 and FT1, so chips from calls with
    // different prefixes stay distinct.
    void add_chips(int count, uint32_t id = ftdi_232r, const char* prefix = "FT") {
        for (int i = 0; i < count; ++i) {
            std::string serial = prefix + std::to_string(i);
            fake.add(serial.c_str(), "FT232R USB UART", id, static_cast<uint32_t>(0x100 + i), 5);
        }
    }
    // Tests compare the number of these lines before and after a listing to show that it logged
    // nothing about the pass.
    std::vector<std::string> ftdi_lines() {
        std::vector<std::string> out;
        for (auto& line : logged())
            if (line.find("FTDI") != std::string::npos || line.find("ftdi") != std::string::npos) out.push_back(line);
        return out;
    }

    static inline void* library = nullptr;
    Fake fake;
};

// 200 chips do not fit in the 128 asked for, yet all come back: 200 plus the generic device, which
// stays in front. No warning is logged, as nothing was lost in the end.
TEST_F(FtdiInventoryTest, ACutListIsAskedAgainWithMoreRoom) {
    add_chips(200);
    auto before = ftdi_lines().size();
    auto devices = list_usb_devices(128);
    ASSERT_EQ(devices.size(), 201U);
    EXPECT_EQ(devices.front().driver, "univ");
    for (std::size_t i = 1; i < devices.size(); ++i) {
        EXPECT_EQ(devices[i].driver, "ftdi");
        EXPECT_EQ(devices[i].manufacturer, "");
        EXPECT_EQ(devices[i].product, "FT232R USB UART");
        EXPECT_EQ(devices[i].vid, 0x0403);
    }
    EXPECT_EQ(ftdi_lines().size(), before);
}

// Two chips carry vendor 0x0403 and one 0x1234. With the generic device that makes 3 and 2, and a
// vendor id of 0 lets all chips through, making 4.
TEST_F(FtdiInventoryTest, TheVendorIdFiltersAndCanFailThePassAlone) {
    add_chips(2);
    add_chips(1, 0x12345678, "OTHER");
    struct Case {
        const char* vid;
        std::size_t devices;
    } cases[] = {{"0x0403", 3}, {"0", 4}, {"0x1234", 2}};
    for (const auto& c : cases) {
        setting("usb/ftdi-vid", c.vid);
        EXPECT_EQ(list_usb_devices(128).size(), c.devices) << c.vid;
    }
    // 70000 does not fit in 16 bits, so the FTDI pass fails and only the generic device remains.
    setting("usb/ftdi-vid", "70000");
    auto devices = list_usb_devices(128);
    ASSERT_EQ(devices.size(), 1U);
    EXPECT_EQ(devices.front().driver, "univ");
    EXPECT_EQ(logged().back(),
              "[warning] USB ftdi enumeration failed (status -1); FTDI devices are not listed, the rest of the bus is");
}

// The chip without a serial is left out. The list has 3 devices, but the warning counts the 2 FTDI
// entries alone.
TEST_F(FtdiInventoryTest, OmittedChipsMakeThePassPartial) {
    add_chips(2);
    fake.add("", "no serial", ftdi_232r, 0x200, 5);
    EXPECT_EQ(list_usb_devices(128).size(), 3U);
    EXPECT_EQ(logged().back(),
              "[warning] USB ftdi enumeration is partial: keeping 2 entries; capacity limited or devices omitted");
}

// The unchanged line count tells a pass that is switched off from one that ran and failed, which
// would have logged a warning.
TEST_F(FtdiInventoryTest, TheSettingTurnsThePassOff) {
    add_chips(3);
    setting("usb/ftdi-scan", "0");
    auto before = ftdi_lines().size();
    EXPECT_EQ(list_usb_devices(128).size(), 1U);
    EXPECT_EQ(ftdi_lines().size(), before);
}

}  // namespace
}  // namespace comm::testing
