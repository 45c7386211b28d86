// The Bluetooth inquiry service and the Bluetooth open, driven by a scripted
// backend registered in place of the real one for the test.
#include "fake_backend.hpp"
#include "recorder.hpp"

#include "libcomm/backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// One device the scripted inquiry will report, in the order the test lists them.
struct Found {
    std::string address;
    uint32_t class_of_device;
    std::string name;  // "\x01" = no name given
};

// The scripted backend. Its table holds plain function pointers with no object behind them, so the
// script and the counters are static, and a test sets them before it starts an inquiry.
struct Inquiry {
    static inline std::vector<Found> devices;
    static inline std::atomic<bool> block_until_stop{false};
    static inline std::atomic<int> notifications{0};
    static inline std::atomic<int> refused_inside{0};
    static inline std::string target;

    // Steps run on the inquiry's own thread, one inquiry a thread.
    static inline thread_local bool began = false;
    // Marks a lookup as open on the inquiry. The exchange returns the earlier value, which is how
    // the end step finds out whether the mark was still there.
    static int begin(libcomm_bt_inquiry* inq) {
        libcomm_bt_inquiry_exchange_lookup(inq, 1);
        began = true;
        return 0;
    }
    static int run(libcomm_bt_inquiry* inq) {
        for (const auto& d : devices)
            libcomm_bt_inquiry_store(inq, d.address.c_str(), d.class_of_device,
                                     d.name == "\x01" ? nullptr : d.name.c_str());
        // Stands in for a long radio search: while the flag is set, only a stop request or
        // clearing the flag ends the step.
        while (block_until_stop && !libcomm_bt_inquiry_stop_requested(inq))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    }
    // End runs however far the steps got: a stop before begin leaves no lookup to end.
    static int end(libcomm_bt_inquiry* inq) {
        // Takes the mark and clears it in one step. The result is -1 only when begin ran and its
        // mark has vanished; a mark still set, or a begin that never ran, gives 0.
        const bool open = libcomm_bt_inquiry_exchange_lookup(inq, 0) == 1;
        // Reset for the next inquiry, should it run on the same thread.
        const bool ran = std::exchange(began, false);
        return open || !ran ? 0 : -1;
    }
    // Records what the open handed over as one string, such as 00:11:22:aa:bb:cc/3/1234/500, then
    // lets the shared fake stream play the connection.
    static int set_target(void* state, int, const char* address, int channel, const char* pin, int timeout_ms) {
        target = std::string(address) + "/" + std::to_string(channel) + "/" + pin + "/" + std::to_string(timeout_ms);
        static fake::Script script;
        return fake::setup(state, 0, &script);
    }
    static int startup() { return 0; }
    static int radio() { return 1; }
};

// The entries are positional and must keep the order of the struct. A null entry is a step this
// script does not supply.
const libcomm_bt_backend fake_bt = {
    fake::stream(), Inquiry::set_target, Inquiry::startup, nullptr,      Inquiry::radio,
    nullptr,        Inquiry::begin,      Inquiry::run,     Inquiry::end, nullptr,
};

class BtInquiry : public ::testing::Test {
protected:
    void SetUp() override {
        // The real backend is kept aside and the fake put in its place before the library starts.
        saved_ = libcomm_bt_backend_get();
        libcomm_register_bt_backend(&fake_bt);
        Inquiry::devices.clear();
        Inquiry::block_until_stop = false;
        Inquiry::notifications = 0;
        ASSERT_EQ(libcomm_init(), 0);
    }
    void TearDown() override {
        // Shutdown comes before the real backend returns, so an inquiry still running ends with
        // the steps it began with.
        libcomm_shutdown();
        libcomm_register_bt_backend(saved_);
    }
    const libcomm_bt_backend* saved_ = nullptr;
};

// Counts each notification and, from inside it, asks for the device list, which must be refused
// with -1 during a callback.
void count_notifications(const libcomm_bt_device*, int, int, void*) {
    ++Inquiry::notifications;
    libcomm_bt_device d[1];
    int n = 0;
    if (libcomm_in_callback() && libcomm_bt_inquiry_devices(d, 1, &n) == -1) ++Inquiry::refused_inside;
}

TEST_F(BtInquiry, StoresDevicesAndFormatsConnectionStrings) {
    EXPECT_EQ(libcomm_bt_available(), 1);
    // 62 ASCII bytes then a two-byte character: the cut may not split it.
    std::string long_name = std::string(62, 'n') + "\xc3\xa9" + std::string(6, 'z');
    Inquiry::devices = {
        {"00:11:22:33:44:55", 0x1F00, "Meter"},
        {"66:77:88:99:AA:BB", 0, "\x01"},
        {"00:11:22:33:44:55", 0, "Meter 2"},  // a known device is updated in place
        {"CC:DD:EE:FF:00:11", 7, long_name},
    };
    Inquiry::refused_inside = 0;
    ASSERT_EQ(libcomm_bt_inquiry_start(count_notifications, 0, nullptr), 0);
    // The counters are read right after this call, so it must not return before the inquiry has
    // ended.
    EXPECT_EQ(libcomm_bt_inquiry_status(), LIBCOMM_CUT);  // the long name was cut
    // Four reports give four notifications, although two of them are the same device and only
    // three are kept.
    EXPECT_EQ(Inquiry::notifications, 4);
    EXPECT_EQ(Inquiry::refused_inside, 4);

    libcomm_bt_device devices[8];
    int count = 0;
    EXPECT_EQ(libcomm_bt_inquiry_devices(devices, 8, &count), 1);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(devices[0].name, "Meter 2");
    EXPECT_EQ(devices[0].class_of_device, 0x1F00u);  // a class of 0 keeps the known one
    EXPECT_STREQ(devices[1].name, "");
    // The two-byte character did not fit whole, so it is dropped whole and the name ends after 62
    // bytes.
    EXPECT_EQ(std::string(devices[2].name), std::string(62, 'n'));

    char conns[3 * LIBCOMM_TEXT_SIZE];
    EXPECT_EQ(libcomm_bt_inquiry_results(conns, 3, &count), 1);
    ASSERT_EQ(count, 3);
    // After the address come channel, PIN, time-out, class and name. The class is written in
    // decimal: 0x1F00 is 7936.
    EXPECT_STREQ(conns, "BLTH/00:11:22:33:44:55/1/8315/60000/7936/Meter 2");
    // A device that gave no name is stored with an empty one and shown as Unknown only here.
    EXPECT_STREQ(conns + LIBCOMM_TEXT_SIZE, "BLTH/66:77:88:99:AA:BB/1/8315/60000/0/Unknown");
    // The PIN offered for found devices is the host's to set.
    ASSERT_EQ(libcomm_set_option("BT_DEFAULT_PIN", 4321), 0);
    EXPECT_EQ(libcomm_bt_inquiry_results(conns, 1, &count), 1);
    EXPECT_STREQ(conns, "BLTH/00:11:22:33:44:55/1/4321/60000/7936/Meter 2");
    // Options outlast the test, so the PIN is put back for whatever runs later in this process.
    ASSERT_EQ(libcomm_set_option("BT_DEFAULT_PIN", 8315), 0);
    EXPECT_EQ(libcomm_bt_inquiry_results(nullptr, 0, &count), 1);
    EXPECT_EQ(count, 0);
}

TEST_F(BtInquiry, KeepsAtMost255DevicesAndFiltersByClass) {
    for (int i = 0; i < 256; ++i) {
        char address[18];
        // i / 256 is 0 throughout, so the addresses differ in the last byte alone, 00 to FF: 256
        // different devices.
        std::snprintf(address, sizeof address, "00:00:00:00:%02X:%02X", i / 256, i % 256);
        Inquiry::devices.push_back({address, 0, "d"});
    }
    ASSERT_EQ(libcomm_bt_inquiry_start(nullptr, 0, nullptr), 0);
    // Room for 256, so the count of 255 comes from the inquiry's own limit and not from this
    // array.
    libcomm_bt_device devices[256];
    int count = 0;
    EXPECT_EQ(libcomm_bt_inquiry_devices(devices, 256, &count), 1);
    EXPECT_EQ(count, 255);

    Inquiry::devices = {{"00:00:00:00:00:01", 0x200, "phone"},
                        {"00:00:00:00:00:02", 0x1F00, "meter"},
                        {"00:00:00:00:00:03", 0, "silent"}};
    // A new inquiry drops the 255 devices of the last one. The filter removes the phone, 0x200,
    // but keeps the device with class 0, whose class is not known.
    ASSERT_EQ(libcomm_bt_inquiry_start(nullptr, 0x1F00, nullptr), 0);
    EXPECT_EQ(libcomm_bt_inquiry_devices(devices, 256, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(devices[0].name, "meter");
    EXPECT_STREQ(devices[1].name, "silent");
}

TEST_F(BtInquiry, FinishStopsARunningInquiryAndOnlyOneRunsAtATime) {
    Inquiry::block_until_stop = true;
    ASSERT_EQ(libcomm_bt_inquiry_start(nullptr, 0, nullptr), 0);
    EXPECT_EQ(libcomm_bt_inquiry_start(nullptr, 0, nullptr), -1);
    // Finish asks for the stop and waits for the end, which is why the next start succeeds at
    // once.
    EXPECT_EQ(libcomm_bt_inquiry_finish(), 0);
    ASSERT_EQ(libcomm_bt_inquiry_start(nullptr, 0, nullptr), 0);
    EXPECT_EQ(libcomm_bt_inquiry_stop(), 0);
    EXPECT_EQ(libcomm_bt_inquiry_status(), 0);
    // A running inquiry is finished by the runtime's stop as well.
    ASSERT_EQ(libcomm_bt_inquiry_start(nullptr, 0, nullptr), 0);
}

TEST_F(BtInquiry, OpenChecksTheTargetAndHandsItOn) {
    Recorder recorder;
    int handle = 0;
    // An address with dashes is refused by the open call itself, with no event.
    EXPECT_EQ(libcomm_open(&handle, "BLTH/00-11-22-33-44-55/1/1234/500", Recorder::callback, 64, 100, &recorder), -1);
    // RFCOMM channels run from 1 to 30, so 31 is just out of range.
    EXPECT_EQ(libcomm_open_bt(&handle, "00:11:22:33:44:55", 31, "1", 1, Recorder::callback, 64, 100, &recorder), -1);
    ASSERT_EQ(
        libcomm_open(&handle, "BLTH/00:11:22:aa:bb:cc/3/1234/500/0/Meter", Recorder::callback, 64, 100, &recorder), 0);
    // Read without waiting, so the target must be set within the open call and not later on the
    // worker. The address keeps its lower case, and the class and name at the end are not handed
    // on.
    EXPECT_EQ(Inquiry::target, "00:11:22:aa:bb:cc/3/1234/500");
    ASSERT_TRUE(recorder.wait_for(LIBCOMM_EVENT_OPEN));
    libcomm_close(handle);
}

}  // namespace
