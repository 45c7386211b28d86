// The FTDI backend against a fake D2XX library built beside this test: listing rules,
// opening by serial, line settings, data both ways and the EEPROM.
#include "recorder.hpp"

#include "libcomm/backends/ftdi.h"

#include "libcomm/libcomm.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The fake's own controls, found in the same loaded copy the backend uses.
struct Fake {
    void (*reset)();
    // The arguments are serial, description, vendor and product in one word, location and device
    // type. Tests may add the same serial twice, so the other controls pick a device by its
    // location.
    void (*add)(const char*, const char*, uint32_t, uint32_t, uint32_t);
    void (*inject)(uint32_t, const void*, int);
    // Copies out what the backend has sent to the device, up to the given size, and returns the
    // number of bytes.
    int (*written)(uint32_t, void*, int);
    // Points at the fake's own EEPROM words, not at a copy: writing through it changes what the
    // backend reads next.
    uint16_t* (*eeprom)(uint32_t);
    int (*eeprom_writes)(uint32_t);
    void (*fail_eeprom_write_at)(uint32_t, int);
    // Fills seven ints: baud, data bits, stop bits, parity, flow control, then the time-out and
    // notification marks. A setting the backend did not touch reads as it was after the reset, for
    // example -1 for the data bits.
    void (*line)(uint32_t, int*);
    int (*is_open)(uint32_t);
    void (*unplug)(uint32_t);
};

// Hands the pointer back through a parameter because ASSERT_NE can only be used in a function that
// returns void.
template <typename T>
void resolve(void* library, const char* name, T& out) {
    out = reinterpret_cast<T>(dlsym(library, name));
    ASSERT_NE(out, nullptr) << name;
}

// Vendor in the high 16 bits, product in the low 16: this one is listed as 0403/6001.
constexpr uint32_t ftdi_232r = 0x04036001;
constexpr uint32_t location_a = 0x11, location_b = 0x12;

// Closes its connection when the test leaves early, before the events it reports to go.
struct FtdiPort {
    int handle;
    explicit FtdiPort(int h) : handle(h) {}
    // A copy would close the same handle a second time, possibly while the first object is still
    // in use.
    FtdiPort(const FtdiPort&) = delete;
    FtdiPort& operator=(const FtdiPort&) = delete;
    ~FtdiPort() { libcomm_close(handle); }
    // Lets the object be passed straight to the libcomm calls that take an int handle.
    operator int() const { return handle; }
};

class FtdiFake : public ::testing::Test {
protected:
    // Runs once for the suite. The backend is given the same path that is opened here, and the
    // loader keeps one copy of a library per process, so devices added through the controls are
    // the ones the backend sees.
    static void SetUpTestSuite() {
        library = dlopen(LIBCOMM_FAKE_D2XX, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        libcomm_ftdi_set_library(LIBCOMM_FAKE_D2XX);
    }

    void SetUp() override {
        // glibc's dlsym takes a null handle as a search of the global scope, so a failed load must
        // stop here.
        ASSERT_NE(library, nullptr);
        resolve(library, "fake_d2xx_reset", fake.reset);
        resolve(library, "fake_d2xx_add", fake.add);
        resolve(library, "fake_d2xx_inject", fake.inject);
        resolve(library, "fake_d2xx_written", fake.written);
        resolve(library, "fake_d2xx_eeprom", fake.eeprom);
        resolve(library, "fake_d2xx_eeprom_writes", fake.eeprom_writes);
        resolve(library, "fake_d2xx_fail_eeprom_write_at", fake.fail_eeprom_write_at);
        resolve(library, "fake_d2xx_line", fake.line);
        resolve(library, "fake_d2xx_is_open", fake.is_open);
        resolve(library, "fake_d2xx_unplug", fake.unplug);
        // The fake's state outlives a test, so it is emptied before the library starts and could
        // look at it.
        fake.reset();
        ASSERT_EQ(libcomm_init(), 0);
    }
    void TearDown() override {
        // The library stops first, so no connection is still using a device when the fake drops
        // it.
        libcomm_shutdown();
        // TearDown also runs after a SetUp that failed early, when the pointer may still be null.
        if (fake.reset) fake.reset();
    }

    struct Listed {
        int result;
        std::vector<std::string> descriptions;
        std::vector<std::string> conns;
    };

    // Calls the listing with buffers of fixed-size rows and splits them into strings: row 2 starts
    // at byte 128 of the descriptions and at byte 256 of the connection strings. Tests that open a
    // device call this first, since a serial is looked up in the last listing.
    Listed list(int capacity, const char* description_pattern = nullptr, const char* serial_pattern = nullptr,
                int vid = 0, int pid = 0) {
        // The extra byte keeps the buffer non-empty, so data() is a valid pointer even for a
        // capacity of 0.
        std::vector<char> descriptions(static_cast<std::size_t>(capacity) * 64 + 1);
        std::vector<char> conns(static_cast<std::size_t>(capacity) * 128 + 1);
        // If the call fails without setting the count, -1 makes the loop below add no rows.
        int count = -1;
        Listed out{libcomm_list_ftdi(descriptions.data(), conns.data(), capacity, &count, description_pattern,
                                     serial_pattern, vid, pid),
                   {},
                   {}};
        for (int i = 0; i < count; ++i) {
            out.descriptions.emplace_back(descriptions.data() + i * 64);
            out.conns.emplace_back(conns.data() + i * 128);
        }
        return out;
    }

    // A valid image: words counting up, checksum in word 63.
    void fill_eeprom(uint32_t location) {
        // Word 0 becomes 0x0100 and word 62 becomes 0x013E. The image is copied while word 63
        // still holds its old value, so this works only because the checksum leaves that word out.
        uint16_t* words = fake.eeprom(location);
        unsigned char image[128];
        for (int i = 0; i < 63; ++i) words[i] = static_cast<uint16_t>(0x0100 + i);
        std::memcpy(image, words, 128);
        words[63] = static_cast<uint16_t>(libcomm_ftdi_checksum(image));
    }

    // Waits for the first event of whatever kind, so it serves opens that succeed and opens that
    // fail; the caller checks which it was. The log must outlive the connection, as the worker
    // writes to it. EXPECT is used because ASSERT cannot return from a function with a result.
    int open_and_wait(const char* conn, EventLog& e) {
        int handle = 0;
        EXPECT_EQ(libcomm_open(&handle, conn, EventLog::callback, 1024, 50, &e), 0) << conn;
        EXPECT_TRUE(e.wait_until([&] { return !e.kinds.empty(); })) << conn;
        return handle;
    }

    static inline void* library = nullptr;
    Fake fake{};
};

TEST_F(FtdiFake, ListsDevicesThatCanBeOpenedBySerial) {
    fake.add("FT1234", "FT232R USB UART", ftdi_232r, location_a, 5);
    fake.add("DUP1", "Twin A", ftdi_232r, 0x21, 5);
    fake.add("DUP1", "Twin B", ftdi_232r, 0x22, 5);
    fake.add("", "No serial", ftdi_232r, 0x23, 5);
    fake.add("AB/C", "Slash", ftdi_232r, 0x24, 5);
    fake.add("OTHER9", "Other maker", 0x12340001, 0x25, 5);

    Listed all = list(8);
    EXPECT_EQ(all.result, LIBCOMM_CUT);  // the twins, the empty serial and the slash are left out
    EXPECT_EQ(all.conns, (std::vector<std::string>{"USBF/FT1234/0403/6001", "USBF/OTHER9/1234/0001"}));
    EXPECT_EQ(all.descriptions, (std::vector<std::string>{"FT232R USB UART", "Other maker"}));

    // The serial pattern and the vendor leave one device, and a product of 0 matches whatever
    // product it has. The devices that cannot be opened fail the filters too, so nothing counts as
    // cut.
    Listed vendor = list(8, nullptr, "OTHER", 0x1234, 0);
    EXPECT_EQ(vendor.result, 0);
    EXPECT_EQ(vendor.conns, std::vector<std::string>{"USBF/OTHER9/1234/0001"});

    // One device matches but there is no room for it, which is reported as a cut and not as an
    // error.
    Listed cut = list(0, "FT232");
    EXPECT_EQ(cut.result, LIBCOMM_CUT);
    EXPECT_TRUE(cut.conns.empty());

    int count = 0;
    // Vendor and product are 16-bit values: 0x10000 is one too large and -1 is negative, and both
    // are refused. Null buffers go with a capacity of 0.
    EXPECT_EQ(libcomm_list_ftdi(nullptr, nullptr, 0, &count, nullptr, nullptr, 0x10000, 0), -1);
    EXPECT_EQ(libcomm_list_ftdi(nullptr, nullptr, 0, &count, nullptr, nullptr, 0, -1), -1);
}

TEST_F(FtdiFake, SerialPatternMatchesFromTheStartWithWildcards) {
    fake.add("ABC", "one", ftdi_232r, 0x31, 5);
    fake.add("AXC123", "two", ftdi_232r, 0x32, 5);
    fake.add("AB", "three", ftdi_232r, 0x33, 5);
    // The question mark stands for one character. ABC fits exactly, AXC123 fits with its first
    // three characters, and AB is too short. A device that is merely filtered out does not make
    // the result a cut.
    Listed l = list(8, nullptr, "A?C");
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.descriptions, (std::vector<std::string>{"one", "two"}));
}

TEST_F(FtdiFake, OpensBySerialAndMovesBytesBothWays) {
    fake.add("FT1234", "FT232R USB UART", ftdi_232r, location_a, 5);
    ASSERT_EQ(list(4).conns.size(), 1u);
    EventLog e;
    // Declared after the log, so it is destroyed first and the connection is gone before its
    // events are.
    FtdiPort h(open_and_wait("USBF/FT1234/0403/6001", e));
    ASSERT_TRUE(e.wait_for_kind(LIBCOMM_EVENT_OPEN)) << e.text;
    int line[7]{};
    fake.line(location_a, line);
    EXPECT_EQ(line[0], 0);  // baud 0: the device keeps its own line settings
    EXPECT_EQ(line[1], -1);
    EXPECT_GE(line[5], 1);  // the time-outs are set all the same
    EXPECT_EQ(line[6], 1);  // and the notification armed

    // The explicit length keeps the closing zero byte: 1 + 5 + 1 = 7. Both control bytes must come
    // through unchanged.
    const std::string inbound("\x01hello\x00", 7);
    fake.inject(location_a, inbound.data(), static_cast<int>(inbound.size()));
    // The bytes may arrive in more than one event, so the wait is for the total and not for a
    // single data event.
    ASSERT_TRUE(e.wait_until([&] { return e.data.size() >= inbound.size(); }));
    EXPECT_EQ(e.data, inbound);

    int written = -1;
    EXPECT_EQ(libcomm_write(h, "reply", 5, 0, &written, 1000), 0);
    EXPECT_EQ(written, 5);
    char out[16]{};
    EXPECT_EQ(fake.written(location_a, out, sizeof out), 5);
    EXPECT_EQ(std::string(out, 5), "reply");
    EXPECT_EQ(libcomm_write(h, "x", 1, 0, &written, 0), LIBCOMM_TIMEOUT);  // no budget, nothing sent
    EXPECT_EQ(written, 0);

    EXPECT_EQ(libcomm_close(h), 0);
    // Checked without waiting: once the close has returned, the device is released and the closed
    // event has been delivered.
    EXPECT_FALSE(fake.is_open(location_a));
    std::lock_guard lock(e.mutex);
    EXPECT_EQ(e.kinds.front(), LIBCOMM_EVENT_OPEN);
    EXPECT_EQ(e.kinds.back(), LIBCOMM_EVENT_CLOSED);
}

TEST_F(FtdiFake, IdlesWhileQuietAndEndsWhenTheConverterGoes) {
    fake.add("FT1234", "FT232R USB UART", ftdi_232r, location_a, 5);
    list(4);
    EventLog e;
    FtdiPort h(open_and_wait("USBF/FT1234", e));
    ASSERT_TRUE(e.wait_for_kind(LIBCOMM_EVENT_OPEN)) << e.text;
    EXPECT_TRUE(e.wait_for_kind(LIBCOMM_EVENT_IDLE));  // wait time 50 ms, nothing arrives
    fake.unplug(location_a);
    ASSERT_TRUE(e.wait_for_kind(LIBCOMM_EVENT_CLOSED));
    // The handle is already gone when the closed event has been seen, although nobody called
    // close.
    EXPECT_EQ(libcomm_state(h), LIBCOMM_STATE_NONE);
    std::lock_guard lock(e.mutex);
    // Losing a device that had opened is a close, not a failed open.
    EXPECT_FALSE(std::find(e.kinds.begin(), e.kinds.end(), LIBCOMM_EVENT_OPEN_FAILED) != e.kinds.end());
}

TEST_F(FtdiFake, CloseEndsAWaitingConnectionPromptly) {
    fake.add("FT1234", "FT232R USB UART", ftdi_232r, location_a, 5);
    list(4);
    EventLog e;
    int handle = 0;
    // A long wait time: only the abort can end the worker's wait early.
    ASSERT_EQ(libcomm_open(&handle, "USBF/FT1234", EventLog::callback, 256, 10000, &e), 0);
    ASSERT_TRUE(e.wait_for_kind(LIBCOMM_EVENT_OPEN)) << e.text;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(libcomm_close(handle), 0);
    // A close that missed the abort could take up to the 10 seconds of the wait, far above this
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST_F(FtdiFake, LineStringSetsTheLine) {
    fake.add("FT1234", "FT232R USB UART", ftdi_232r, location_a, 5);
    list(4);
    EventLog e;
    // The fields after the serial are baud, data bits, stop bits, parity and flow control, checked
    // below in that order.
    FtdiPort h(open_and_wait("USBS/FT1234/57600/7/2/1/1", e));
    ASSERT_TRUE(e.wait_for_kind(LIBCOMM_EVENT_OPEN)) << e.text;
    int line[7]{};
    fake.line(location_a, line);
    EXPECT_EQ(line[0], 57600);
    EXPECT_EQ(line[1], 7);
    EXPECT_EQ(line[2], 2);  // two stop bits
    EXPECT_EQ(line[3], 1);  // odd
    // The flow field 1 is not passed through as it is: it reaches the driver as 0x100.
    EXPECT_EQ(line[4], 0x100);
    EXPECT_EQ(libcomm_close(h), 0);
}

TEST_F(FtdiFake, OpenFailsForDevicesTheListingCannotTellApart) {
    fake.add("DUP1", "Twin A", ftdi_232r, 0x21, 5);
    fake.add("DUP1", "Twin B", ftdi_232r, 0x22, 5);
    list(4);
    // An ambiguous serial and an unknown one fail alike. The open call itself still returns 0 with
    // a handle; the failure comes later as an event.
    for (const char* conn : {"USBF/DUP1", "USBF/MISSING"}) {
        EventLog e;
        FtdiPort h(open_and_wait(conn, e));
        std::lock_guard lock(e.mutex);
        // The failure is the sole event: a connection that never opened reports no close.
        EXPECT_EQ(e.kinds, std::vector<int>{LIBCOMM_EVENT_OPEN_FAILED});
        EXPECT_EQ(e.text, "FTDI endpoint is absent or ambiguous in the listing; refresh the USB list");
        libcomm_close(h);
    }
}

TEST_F(FtdiFake, EepromReadsChecksAndWritesOnlyChangedWords) {
    fake.add("FT1234", "FT232R USB UART", ftdi_232r, location_a, 5);
    fill_eeprom(location_a);
    list(4);
    EventLog e;
    FtdiPort h(open_and_wait("USBF/FT1234", e));
    ASSERT_TRUE(e.wait_for_kind(LIBCOMM_EVENT_OPEN)) << e.text;

    unsigned char image[128];
    ASSERT_EQ(libcomm_ftdi_eeprom_read(h, image, 128), 0);
    EXPECT_EQ(std::memcmp(image, fake.eeprom(location_a), 128), 0);
    // Only the full 128-byte image is accepted; a shorter buffer is refused and not partly filled.
    EXPECT_EQ(libcomm_ftdi_eeprom_read(h, image, 64), -1);

    // The same image writes nothing.
    EXPECT_EQ(libcomm_ftdi_eeprom_write(h, image, 128), 0);
    EXPECT_EQ(fake.eeprom_writes(location_a), 0);

    // A wrong checksum is refused before the device is touched.
    unsigned char bad[128];
    std::memcpy(bad, image, 128);
    // Byte 10 lies in word 5, so this changes one word and leaves the stored checksum stale.
    bad[10] ^= 0x55;
    EXPECT_EQ(libcomm_ftdi_eeprom_write(h, bad, 128), -1);
    EXPECT_EQ(fake.eeprom_writes(location_a), 0);

    // One changed word with its checksum: two words written.
    unsigned checksum = libcomm_ftdi_checksum(bad);
    // Word 63 is bytes 126 and 127, low byte first: a checksum of 0x1234 would be stored as 0x34,
    // 0x12.
    bad[126] = static_cast<unsigned char>(checksum & 0xFF);
    bad[127] = static_cast<unsigned char>(checksum >> 8);
    EXPECT_EQ(libcomm_ftdi_eeprom_write(h, bad, 128), 0);
    // Word 5 and the checksum in word 63; the other 62 words are equal and are skipped.
    EXPECT_EQ(fake.eeprom_writes(location_a), 2);
    EXPECT_EQ(std::memcmp(bad, fake.eeprom(location_a), 128), 0);

    // A write that fails midway is partial.
    fake.fail_eeprom_write_at(location_a, 63);
    EXPECT_EQ(libcomm_ftdi_eeprom_write(h, image, 128), LIBCOMM_PARTIAL);
    EXPECT_EQ(libcomm_close(h), 0);
}

TEST_F(FtdiFake, EepromRefusesDeviceTypesWithoutThatLayout) {
    fake.add("FT2232", "FT2232H", 0x04036010, location_b, 6);
    // The image is valid, so the refusal below can only come from the device type, 6 here instead
    // of 5. Opening such a device still works.
    fill_eeprom(location_b);
    list(4);
    EventLog e;
    FtdiPort h(open_and_wait("USBF/FT2232", e));
    ASSERT_TRUE(e.wait_for_kind(LIBCOMM_EVENT_OPEN)) << e.text;
    unsigned char image[128];
    EXPECT_EQ(libcomm_ftdi_eeprom_read(h, image, 128), -1);
    EXPECT_EQ(libcomm_close(h), 0);
}

}  // namespace
