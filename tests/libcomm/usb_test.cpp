// The USB backend as far as a machine without instruments can show it: listing, the
// ambiguity and compatibility rules over fabricated records, hotplug registration and
// the open of a device that is not there.
#include "libcomm/backends/usb_listing.h"
#include "libcomm/libcomm.h"

#include <gtest/gtest.h>

#include "recorder.hpp"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Zeroing the record leaves conn empty and ambiguous at 0, so whatever a test finds there later
// was set by mark_ambiguous. snprintf cuts a serial that is too long and still terminates it.
libcomm_usb_device record(unsigned vid, unsigned pid, const char* serial, int error = 0) {
    libcomm_usb_device r{};
    r.vid = vid;
    r.pid = pid;
    r.error = error;
    std::snprintf(r.serial, sizeof r.serial, "%s", serial);
    return r;
}

// Has to pass with and without USB devices on the host. The first call asks for the number, the
// second fetches the records.
TEST(UsbListing, ListsWithoutDevicesAndWithoutCrashing) {
    int count = -1;
    int result = libcomm_list_usb(nullptr, 0, &count);
    if (result == 0)
        EXPECT_EQ(count, 0);
    else {
        // Here count is the number of devices found even when none fit, unlike the serial listing,
        // which counts the entries written.
        EXPECT_EQ(result, LIBCOMM_CUT);  // devices exist: capacity 0 cuts the list
        EXPECT_GT(count, 0);
    }
    // One slot more than needed keeps the vector from being empty when no device exists. The equal
    // counts below assume that nothing is plugged in or out between the calls.
    std::vector<libcomm_usb_device> records(static_cast<std::size_t>(std::max(count, 0)) + 1);
    int again = -1;
    EXPECT_EQ(libcomm_list_usb(records.data(), static_cast<int>(records.size()), &again), 0);
    EXPECT_EQ(again, std::max(count, 0));
}

TEST(UsbListing, QueriesRefuseBadRanges) {
    ASSERT_EQ(libcomm_init(), 0);
    char products[64], conns[128];
    int count = 5;
    // Refused in turn: a range whose lower end 5 is above its upper end 4, an ID beyond 16 bits, a
    // negative capacity and a missing count pointer.
    EXPECT_EQ(libcomm_usb_query(products, conns, 1, &count, nullptr, nullptr, 5, 4, 0, 0), -1);
    EXPECT_EQ(libcomm_usb_query(products, conns, 1, &count, nullptr, nullptr, 0, 0x10000, 0, 0), -1);
    EXPECT_EQ(libcomm_usb_query(products, conns, -1, &count, nullptr, nullptr, 0, 0, 0, 0), -1);
    EXPECT_EQ(libcomm_usb_query(products, conns, 1, nullptr, nullptr, nullptr, 0, 0, 0, 0), -1);
    // Valid arguments must not fail, but what they find depends on the host, so the checks ask for
    // no more than non-negative numbers.
    int result = libcomm_usb_query(products, conns, 1, &count, nullptr, nullptr, 0, 0, 0, 0);
    EXPECT_GE(result, 0);
    EXPECT_GE(count, 0);
    EXPECT_EQ(libcomm_shutdown(), 0);
}

TEST(UsbListing, OnlyDevicesThatCanBeToldApartGetAConnectionString) {
    std::vector<libcomm_usb_device> records = {
        record(0x1234, 0xabcd, "SER1"),
        record(0x1234, 0xabcd, "TWIN"),  // same ids and serial as the next one
        record(0x1234, 0xabcd, "TWIN"),
        record(0x1234, 0x0001, "LONE"),  // shares ids with a device that failed to open
        record(0x1234, 0x0001, "", LIBUSB_ERROR_ACCESS),
        record(0x1234, 0x0002, "HAS/SLASH"),
        record(0x1234, 0x0003, ""),
    };
    // Runs parallel to records by index and tells a serial that could not be read from one that is
    // absent.
    std::vector<bool> serial_failed(records.size(), false);
    libcomm::usb::mark_ambiguous(records, serial_failed);
    struct Want {
        const char* conn;
        int ambiguous;
    };
    // SER1 shares its IDs with the twins but differs in serial, so it gets a string. LONE does
    // not, since the device that failed to open may carry the same serial. A slash would break the
    // fields of the string, and an empty serial leaves nothing to select by; both go without a
    // string but do not count as ambiguous.
    const Want want[] = {{"USBU/SER1/1234/abcd", 0}, {"", 1}, {"", 1}, {"", 1}, {"", 0}, {"", 0}, {"", 0}};
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_STREQ(records[i].conn, want[i].conn) << i;
        EXPECT_EQ(records[i].ambiguous, want[i].ambiguous) << i;
    }
    // A twin whose serial could not be read might carry the same serial.
    std::vector<libcomm_usb_device> unreadable = {record(0x1234, 0xabcd, "SER1"), record(0x1234, 0xabcd, "")};
    // The flag makes the difference: the second serial is empty because reading it failed, so SER1
    // can no longer be called unique.
    libcomm::usb::mark_ambiguous(unreadable, {false, true});
    EXPECT_STREQ(unreadable[0].conn, "");
    EXPECT_EQ(unreadable[0].ambiguous, 1);
}

// A configuration with one interface of the given class, alternate 0, and bulk endpoints.
struct FakeConfig {
    libusb_endpoint_descriptor endpoints[2]{};
    libusb_interface_descriptor alt{};
    libusb_interface iface{};
    libusb_config_descriptor config{};

    // The descriptors point at one another inside this object, so a copy would still point into
    // the original. Use it in place and keep it alive as long as config is in use.
    FakeConfig(uint8_t interface_class, uint8_t in, uint8_t out) {
        // Bit 7 of an endpoint address gives the direction: 0x81 is endpoint 1 towards the host,
        // 0x02 is endpoint 2 towards the device.
        endpoints[0].bEndpointAddress = in;
        endpoints[0].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
        endpoints[1].bEndpointAddress = out;
        endpoints[1].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
        alt.bInterfaceNumber = 0;
        alt.bAlternateSetting = 0;
        alt.bInterfaceClass = interface_class;
        alt.bNumEndpoints = 2;
        alt.endpoint = endpoints;
        iface.altsetting = &alt;
        iface.num_altsetting = 1;
        config.bNumInterfaces = 1;
        config.interface = &iface;
    }
};

TEST(UsbListing, CompatibleLayoutNeedsAKnownReleaseAndTheVendorBulkPair) {
    struct Case {
        unsigned release;
        uint8_t interface_class, in, out;
        bool compatible;
    };
    // The refused rows each change one thing from the first: the release, the interface class, the
    // in endpoint or the out endpoint. So each condition is shown to be needed by itself.
    const Case cases[] = {
        {0x0200, 0xFF, 0x81, 0x02, true},  {0x1000, 0xFF, 0x81, 0x02, true},
        {0x0300, 0xFF, 0x81, 0x02, false},  // never, whatever the interfaces
        {0x0200, 0x02, 0x81, 0x02, false}, {0x0200, 0xFF, 0x82, 0x02, false},
        {0x0200, 0xFF, 0x81, 0x01, false},
    };
    for (const Case& c : cases) {
        FakeConfig config(c.interface_class, c.in, c.out);
        EXPECT_EQ(libcomm::usb::compatible_layout(c.release, &config.config), c.compatible)
            << std::hex << c.release << " " << int(c.interface_class) << " " << int(c.in) << " " << int(c.out);
    }
}

int swallow_log(const char*, int, const char*) { return 1; }

TEST(UsbBackend, OpenOfADeviceNotInTheListingSaysSo) {
    libcomm_set_log_handler(swallow_log);
    ASSERT_EQ(libcomm_init(), 0);
    int count = 0;
    // Takes a listing first, because the open looks its device up there. The result is ignored, as
    // the host may have other devices.
    libcomm_list_usb(nullptr, 0, &count);
    EventKinds o;
    int handle = 0;
    // The open is accepted, as the string is well formed; the missing device is reported through
    // the callback.
    ASSERT_EQ(libcomm_open(&handle, "USBU/NOSUCHSERIAL/1234/abcd", EventKinds::callback, 1024, 100, &o), 0);
    {
        std::unique_lock lock(o.mutex);
        // The predicate covers an event that arrived before the wait began, which a bare wait
        // would miss.
        ASSERT_TRUE(o.changed.wait_for(lock, 5s, [&] { return !o.kinds.empty(); }));
        EXPECT_EQ(o.kinds, std::vector<int>{LIBCOMM_EVENT_OPEN_FAILED});
        EXPECT_EQ(o.text, "USB endpoint is absent or ambiguous in the listing; refresh the USB list");
    }
    EXPECT_EQ(libcomm_close(handle), 0);
    EXPECT_EQ(libcomm_shutdown(), 0);
    // Reset after the shutdown, so that messages logged while closing down still go to
    // swallow_log.
    libcomm_set_log_handler(nullptr);
}

int released = 0;
int on_change(void*) { return 0; }
// Counts releases through the user pointer, which shows that the pointer given at the start comes
// back unchanged.
void on_release(void* user) { ++*static_cast<int*>(user); }

TEST(UsbHotplug, OneRegistrationAtATimeAndItsReleaseRunsOnce) {
    // The counter is a global, so it is cleared in case the test runs more than once in a process.
    released = 0;
    ASSERT_EQ(libcomm_init(), 0);
    int first = libcomm_usb_hotplug_start(on_change, &released, on_release);
    if (first == LIBCOMM_UNAVAILABLE) {
        // GTEST_SKIP leaves the test at once, so the shutdown that matches the init has to come
        // first.
        libcomm_shutdown();
        GTEST_SKIP() << "libusb has no hotplug support on this host";
    }
    ASSERT_EQ(first, 0);
    EXPECT_EQ(libcomm_usb_hotplug_status(), 1);
    // A refused start does not run its release callback: the count is 1 after the stop below, not
    // 2.
    EXPECT_EQ(libcomm_usb_hotplug_start(on_change, &released, on_release), -1);
    EXPECT_EQ(libcomm_usb_hotplug_stop(), 0);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(libcomm_usb_hotplug_status(), 0);
    EXPECT_EQ(libcomm_usb_hotplug_stop(), 0);  // nothing registered
    EXPECT_EQ(released, 1);

    ASSERT_EQ(libcomm_usb_hotplug_start(on_change, &released, on_release), 0);
    EXPECT_EQ(libcomm_usb_hotplug_cancel(), 0);
    // Status 0 is therefore no proof that the release has run; the count is checked after the
    // stop, which completes the cancel.
    EXPECT_EQ(libcomm_usb_hotplug_status(), 0);  // asked to stop, still registered
    EXPECT_EQ(libcomm_usb_hotplug_stop(), 0);
    EXPECT_EQ(released, 2);
    EXPECT_EQ(libcomm_shutdown(), 0);
}

}  // namespace
