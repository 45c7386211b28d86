// The five transports: what they name their endpoints, the connection strings they
// build, their verbs' texts and refusals, and the USB inventory's counters.
#include <gtest/gtest.h>

#include <cstring>

#include "comm/bridge.hpp"
#include "comm/endpoints.hpp"
#include "comm/transports.hpp"
#include "infra/exec/checked.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "link_fake.hpp"
#include "tests/infra/tree_fixture.hpp"

namespace comm::testing {
namespace {

using TransportsTest = FakeLinkTest;
using infra::testing::thrown_by;

// These builders work on plain values and need no fake link. One that cannot fit its input returns
// an empty string instead of throwing, so a caller has to test for that before opening.
TEST(Builders, ConnectionStringsOfEachTransport) {
    SerialLine line;
    // After the bracketed path come baud, data bits, stop bits, parity and flow, so a default line
    // reads 115200, 8, 1, 0, 0.
    EXPECT_EQ(serial_conn("COM3", line), "USRT/(COM3)/115200/8/1/0/0");
    // The limit on a port path is 63 bytes: 64 gives no string at all rather than a shortened
    // path, which could name another port. The next case shows that 63 still passes whole.
    EXPECT_EQ(serial_conn(std::string(64, 'p'), line), "");
    EXPECT_EQ(serial_conn(std::string(63, 'p'), line), "USRT/(" + std::string(63, 'p') + ")/115200/8/1/0/0");
    // An empty device name is written as `Unknown`, and default fields give channel 1, a 60000 ms
    // timeout and class 0.
    EXPECT_EQ(bt_conn("00:11:22:33:44:55", "", {}), "BLTH/00:11:22:33:44:55/1/*/60000/0/Unknown");
    EXPECT_EQ(bt_conn("00:11:22:33:44:55", std::string(64, 'n'), {}), "");
    EXPECT_EQ(net_conn("10.0.0.188", 4004, 1000), "NETW/10.0.0.188/4004/1000");
    // A negative timeout is refused with the empty string, not written out or replaced by a
    // default.
    EXPECT_EQ(net_conn("10.0.0.188", 4004, -1), "");
    EXPECT_EQ(listen_conn("", 5000), "LSTN/127.0.0.1/5000");
    EXPECT_EQ(listen_conn("0.0.0.0", 5000), "LSTN/0.0.0.0/5000");
    // The builder raises a ttl of 0 to 1. The open-multicast verb is stricter and refuses a typed
    // 0 before a string is built.
    EXPECT_EQ(multicast_conn("239.1.2.3", 5000, 0), "MCST/239.1.2.3/5000/1");
    // The order and spacing matter beyond this test, since the serial verb prints this same text
    // in its usage and in its refusal of a rate.
    EXPECT_EQ(baud_choices(), "1200 2400 4800 9600 19200 38400 57600 115200 230400 460800 921600");
    EXPECT_TRUE(is_serial_baud(9600));
    // The rate must match a listed one exactly; 9601 is not rounded to 9600.
    EXPECT_FALSE(is_serial_baud(9601));
}

// Leading digits count and the rest is dropped, so `12abc` gives 12 and `0x00zz` gives 0. Without
// a digit to read, as in `abc`, `0x` or an empty text, the answer falls back to 0x0403, which is
// 1027. A value too large for an int falls back too: 0x1FFFFFFFF is 8589934591. Zero is a real
// answer and not a sign of failure, and 70000 shows that the result is not cut to 16 bits.
TEST(Builders, FtdiVendorIdTexts) {
    struct Case {
        const char* text;
        int vid;
    } cases[] = {{"0x0403", 0x0403}, {"1027", 0x0403},        {"0X403", 0x0403},      {"abc", 0x0403}, {"", 0x0403},
                 {"0x0", 0},         {"12abc", 12},           {"70000", 70000},       {"0x", 0x0403},  {"0x00zz", 0},
                 {"0xzz", 0x0403},   {"0x1FFFFFFFF", 0x0403}, {"99999999999", 0x0403}};
    for (const auto& c : cases) EXPECT_EQ(ftdi_vendor_id_of(c.text), c.vid) << c.text;
}

// The endpoint's name is made from the connection string, since it must serve as one segment of a
// tree path. The records cover a string with inner slashes, an ftdi record, one with nothing after
// its prefix and one with no slash.
TEST(Builders, UsbEndpointNames) {
    auto endpoints = transports::usb_endpoints_of({
        {"USBU/AB12/0403/6001", "Meter", "Acme", "AB12", 0x0403, 0x6001, "univ"},
        {"USBF/FT1234", "FT232R", "", "FT1234", 0, 0, "ftdi"},
        {"USBF/", "", "", "", 0, 0x6001, "ftdi"},
        {"USBU", "", "", "", 0, 0, ""},
    });
    ASSERT_EQ(endpoints.size(), 4U);
    // The part after `USBU/` is kept whole and its slashes become %2F; left as they are, they
    // would split the name into three path segments.
    EXPECT_EQ(endpoints[0].name, "AB12%2F0403%2F6001");
    // Ids are written as 0x and four hex digits, so the number 0x0403 keeps its leading zero.
    EXPECT_EQ(endpoints[0].info, (std::map<std::string, std::string>{{"product", "Meter"},
                                                                     {"manufacturer", "Acme"},
                                                                     {"serial", "AB12"},
                                                                     {"driver", "univ"},
                                                                     {"vid", "0x0403"},
                                                                     {"pid", "0x6001"}}));
    EXPECT_EQ(endpoints[1].name, "FT1234_ftdi");
    // Nothing follows `USBF/` here, so the name is built from the record's position in the list,
    // 2, and still gets the ftdi ending.
    EXPECT_EQ(endpoints[2].name, "%empty2_ftdi");
    // Empty texts and zero ids are left out of the info map. This record has vid 0 and pid 0x6001,
    // so just the pid and the driver remain.
    EXPECT_EQ(endpoints[2].info, (std::map<std::string, std::string>{{"driver", "ftdi"}, {"pid", "0x6001"}}));
    // With no slash to cut at, the whole connection string becomes the name, so no numbered
    // placeholder is needed.
    EXPECT_EQ(endpoints[3].name, "USBU");
    EXPECT_EQ(endpoints[3].conn, "USBU");
}

// A fake lister stands in for the bus, so the test sees both how much room is asked for and what
// becomes of the records. Three buses follow: one with an unreadable device, one too big for the
// first request and one too big altogether.
TEST_F(TransportsTest, UsbInventoryCountsWhatItSkips) {
    setting("usb/ftdi-scan", "0");
    struct Fake {
        // What the bus claims to hold. It is kept apart from the records below, so a bus of 200
        // can be played without writing 200 of them.
        int total;
        std::vector<std::pair<int, const char*>> devices;  // (error, conn)
    };
    Fake bus{2, {{0, "USBU/S1/0403/6001"}, {-1, ""}}};
    std::vector<int> capacities;
    // The lambda holds `bus` and `capacities` by reference. Changing `bus` later changes what the
    // installed lister answers, and the lister has to be taken out before these locals end.
    set_usb_lister_for_testing([&](libcomm_usb_device* records, int capacity, int* total) {
        capacities.push_back(capacity);
        *total = bus.total;
        // Both bounds are needed: the caller's buffer has room for `capacity` records, and the
        // fake may have fewer than that to give.
        for (int i = 0; i < capacity && i < static_cast<int>(bus.devices.size()); ++i) {
            records[i].error = bus.devices[static_cast<std::size_t>(i)].first;
            std::strcpy(records[i].conn, bus.devices[static_cast<std::size_t>(i)].second);
        }
        // Status 1 tells the caller that the listing did not fit. For a bus of 200 that is the
        // answer at 128, while at 256 it is 0.
        return bus.total > capacity ? 1 : 0;
    });
    // Two records come back, but the one with error -1 is dropped and counted as inaccessible,
    // which leaves one device.
    auto devices = list_usb_devices(128);
    ASSERT_EQ(devices.size(), 1U);
    // The fake fills in nothing but the error and the connection string, so the serial S1 and the
    // vendor id 0x0403 were read out of `USBU/S1/0403/6001`.
    EXPECT_EQ(devices[0].serial, "S1");
    EXPECT_EQ(devices[0].vid, 0x0403);
    // A dropped record is not silent: the counters in this line account for both devices, one
    // addressable and one inaccessible.
    EXPECT_EQ(logged().back(),
              "[warning] USB inventory: 2 devices, 1 addressable, 1 inaccessible, 0 without safe identity, 0 with "
              "incomplete descriptions, 0 beyond capacity");
    // 200 devices do not fit in 128, so the inventory asks again with twice the room and stops
    // there, because 256 is enough.
    bus = {200, {}};
    capacities.clear();
    (void)list_usb_devices(128);
    EXPECT_EQ(capacities, (std::vector<int>{128, 256}));
    // Growing has an end. For 70000 devices the inventory gives up and throws, and the message
    // carries the lister's last status, 1 for still too small, with the count.
    bus = {70000, {}};
    EXPECT_EQ(thrown_by([&] { list_usb_devices(128); }), "USB inventory failed (status 1, count 70000)");
    // An empty function removes the fake. Left installed, it would refer to locals that are gone
    // once this test returns.
    set_usb_lister_for_testing({});
}

// `listings` counts how often the bus is really read, which tells a cached answer from a fresh
// one, since both give the same endpoint.
TEST_F(TransportsTest, UsbListingsAreReusedForTheirLifetime) {
    setting("usb/ftdi-scan", "0");
    int listings = 0;
    // A hook that runs inside the lister, so a test can let something happen after a listing has
    // begun and before it ends.
    std::function<void()> during;
    set_usb_lister_for_testing([&](libcomm_usb_device* records, int capacity, int* total) {
        ++listings;
        if (during) during();
        *total = 1;
        // The total is reported whatever the room, but with a capacity of 0 there is no record to
        // write into.
        if (capacity > 0) std::strcpy(records[0].conn, "USBU/S1/0403/6001");
        return 0;
    });
    // With a lifetime of 0 both scans read the bus. With 60000 ms the second is answered from the
    // first. A negative number or a word does not switch reuse off: `-5` and `soon` also give one
    // listing.
    struct Case {
        const char* rescan_after;
        int listings;  // after two scans of a stale cache
    } cases[] = {{"0", 2}, {"60000", 1}, {"-5", 1}, {"soon", 1}};
    for (const auto& c : cases) {
        setting("usb/rescan-after", c.rescan_after);
        // Without this, a case could be answered from the listing the case before it left behind,
        // and its count would come out too low.
        transports::forget_usb_endpoints();
        listings = 0;
        // This call and the one on the next line are the two scans that the expected count refers
        // to.
        EXPECT_EQ(transports::usb_endpoints().size(), 1U);
        EXPECT_EQ(transports::usb_endpoints().front().name, "S1%2F0403%2F6001");
        EXPECT_EQ(listings, c.listings) << c.rescan_after;
    }
    // A change notice while the bus is read: that listing is answered, the next one reads again.
    setting("usb/rescan-after", "60000");
    transports::forget_usb_endpoints();
    listings = 0;
    // The notice comes on the same thread, from within the lister, so the cache must accept it
    // while a listing is under way.
    during = [] { transports::forget_usb_endpoints(); };
    (void)transports::usb_endpoints();
    // The hook has to go before the second scan. If it stayed, that listing would be made stale as
    // well and the third scan would read the bus again.
    during = nullptr;
    (void)transports::usb_endpoints();
    (void)transports::usb_endpoints();
    // The first scan reads and answers but its result is already stale, the second reads again,
    // and the third reuses the second: two listings for three scans.
    EXPECT_EQ(listings, 2);
    set_usb_lister_for_testing({});
}

// The serial lister reports a cut listing by throwing, not by a status, so the retry hangs on
// telling that error from others. The test plays both kinds.
TEST_F(TransportsTest, ACutSerialListingIsAskedAgainWithTwiceTheRoom) {
    std::vector<int> capacities;
    bool broken = false;
    set_serial_lister_for_testing([&](int capacity) {
        capacities.push_back(capacity);
        // Checked before the capacity, so a broken backend fails the same way however much room is
        // offered.
        if (broken) throw libcomm::Error(LIBCOMM_UNAVAILABLE);
        // With 100 ports to list, a request for 64 is refused as incomplete and one for 128
        // succeeds, so one doubling is enough.
        if (capacity < 100)
            throw libcomm::Error(
                "device listing is incomplete; increase capacity or inspect USB inventory diagnostics");
        std::vector<std::pair<std::string, std::string>> ports;
        for (int i = 0; i < 100; ++i) ports.emplace_back("/dev/ttyFAKE" + std::to_string(i), "");
        return ports;
    });
    EXPECT_EQ(list_serial(64).size(), 100U);
    EXPECT_EQ(capacities, (std::vector<int>{64, 128}));
    // The draft starts out with the first port of the listing filled in.
    EXPECT_EQ(transports::serial_draft().values.at("path"), "/dev/ttyFAKE0");

    // A listing that fails leaves the draft without a port, not without a draft.
    broken = true;
    // This error is not taken for a lack of room: list_serial lets it through to its caller,
    // whereas serial_draft below turns it into a warning.
    EXPECT_EQ(thrown_by([] { list_serial(64); }), "backend capability is unavailable");
    Draft draft = transports::serial_draft();
    EXPECT_EQ(draft.values.at("path"), "");
    EXPECT_EQ(logged().back(), "[warning] serial draft: backend capability is unavailable");
    // `build` asks for its fields through this lookup. It gets a valid baud and an empty text for
    // the rest, so the missing path is what it has to refuse.
    EXPECT_EQ(draft.build([](std::string_view field) { return std::string(field == "baud" ? "115200" : ""); }).error(),
              "a port path is needed");
    // The lister refers to `capacities` and `broken`, so it is removed before they go out of
    // scope.
    set_serial_lister_for_testing({});
}

// What a user types may be a bare name, a full address or the word `manual`. The test follows each
// form to one address or to its refusal, first without and then with the demand for a `conn`.
TEST_F(TransportsTest, EndpointArgumentsNameTheBusOrTheDraft) {
    // `both` exists in the bus and directly under the transport, to show which one a bare name
    // finds. `bare` has no `conn`, and `deeper` lies one level too far down.
    for (const char* dir : {"/transports/net/bus/both", "/transports/net/both", "/transports/net/bus/bare",
                            "/transports/net/bus/bare/deeper", "/transports/net/bus/hidden"})
        ASSERT_TRUE(infra::unchecked::mkdirp(infra::path(dir), nullptr, true)) << dir;
    ASSERT_TRUE(infra::unchecked::mkvalue("/transports/net/bus/both/conn", "NETW/10.0.0.1/1/1000", nullptr));
    // Listing `hidden` is raised to poweruser before the test drops to user. A user then gets the
    // same words as for a name that does not exist, so the refusal does not give the entry away.
    infra::Access access = infra::status("/transports/net/bus/hidden").access;
    access.set(infra::AccessOp::list, infra::Privilege::poweruser);
    ASSERT_TRUE(infra::unchecked::set_access("/transports/net/bus/hidden", access));
    set_privilege(infra::Privilege::user);
    // This answers a full address that is outside the bus, is the bus itself or lies deeper than
    // one level in it. The text below answers a word that cannot be a single name.
    const std::string elsewhere = "use an endpoint from this transport's bus or its manual draft";
    const std::string one_name = "use one endpoint name from this transport's bus";
    // A trailing slash is dropped from the address. `.` and `..` are refused as names, but `...`
    // is an ordinary one and is looked up. The hint to run `ls` follows a bare name and not a full
    // address.
    struct Case {
        const char* word;
        std::string found;  // the endpoint's address, or the refusal
    } cases[] = {
        {"", "an endpoint is needed"},
        {"manual", "/transports/net/manual"},
        {"/transports/net/manual", "/transports/net/manual"},
        {"/transports/net/manual/", "/transports/net/manual"},
        {"both", "/transports/net/bus/both"},
        {"/transports/net/bus/both", "/transports/net/bus/both"},
        {"/transports/net/bus", elsewhere},
        {"/transports/serial/bus/both", elsewhere},
        {"/transports/net/bus/bare/deeper", elsewhere},
        {"a/b", one_name},
        {".", one_name},
        {"..", one_name},
        {"...", "...: no such endpoint — `ls /transports/net/bus` shows what was found"},
        {"/transports/net/bus/nosuch", "/transports/net/bus/nosuch: no such endpoint"},
        {"hidden", "hidden: no such endpoint — `ls /transports/net/bus` shows what was found"},
    };
    for (const auto& c : cases) {
        auto got = endpoint_argument(context, "net", c.word);
        // One comparison serves both outcomes: the resolved address when there is one, else the
        // error text.
        EXPECT_EQ(got ? got->str() : got.error(), c.found) << c.word;
    }
    EXPECT_EQ(bus_path("net"), "/transports/net/bus");
    // This call goes a step further than endpoint_argument: the entry must also hold a `conn`.
    // `bare` exists and is refused for lacking one, while `both` has one and passes.
    EXPECT_EQ(endpoint_with_conn(context, "net", "bare").error(),
              "/transports/net/bus/bare: not an endpoint — no `conn` inside it");
    EXPECT_EQ(endpoint_with_conn(context, "net", "both").value().str(), "/transports/net/bus/both");
}

// Channel and timeout come from the caller's fields and the rest from the device. A scan reads
// them from the settings and checks them before it reports anything.
TEST_F(TransportsTest, BluetoothEndpointsAndSettings) {
    BtConnFields fields;
    fields.channel = 3;
    fields.timeout_ms = 5000;
    auto e = transports::bt_endpoint({"00:1A:7D:DA:71:13", "Meter", 0x5a020c}, 0, fields);
    EXPECT_EQ(e.name, "00%3A1A%3A7D%3ADA%3A71%3A13");
    // The class is decimal in the connection string and hex in the info: 0x5a020c is 5898764,
    // shown to people as 0x005a020c.
    EXPECT_EQ(e.conn, "BLTH/00:1A:7D:DA:71:13/3/*/5000/5898764/Meter");
    EXPECT_EQ(e.info, (std::map<std::string, std::string>{
                          {"address", "00:1A:7D:DA:71:13"}, {"name", "Meter"}, {"class", "0x005a020c"}}));
    // Without an address the name comes from the index, 4. The empty address stays in the info,
    // while an empty name and a class of 0 are left out.
    auto bare = transports::bt_endpoint({"", "", 0}, 4, fields);
    EXPECT_EQ(bare.name, "%empty4");
    EXPECT_EQ(bare.info, (std::map<std::string, std::string>{{"address", ""}}));

    // The second case has two bad values, `abc` and a timeout of 0, and the answer is about the
    // channel, so that one is checked first. The third is one past the upper limit of 3600000.
    struct Case {
        const char* channel;
        const char* timeout;
        const char* error;
    } cases[] = {{"0", "60000", "RFCOMM channel must be between 1 and 30 — 0 is not"},
                 {"abc", "0", "'abc' is not a number"},
                 {"1", "3600001", "Bluetooth timeout must be between 1 and 3600000 — 3600001 is not"}};
    for (const auto& c : cases) {
        setting("bt/channel", c.channel);
        setting("bt/timeout", c.timeout);
        EXPECT_EQ(thrown_by([] { transports::scan_bt([](Endpoint) {}); }), c.error);
    }
    // Pairing follows the host's policy: no PIN is asked for, so none is kept in the tree.
    EXPECT_FALSE(infra::exists("/settings/bt/pin"));
}

// The real Bluetooth record is copied, renamed and given a made-up scan, so publishing and
// discovery run as usual on a host without a radio.
TEST_F(TransportsTest, FakedBluetoothScanPublishesMaskedEndpoints) {
    Transport bt = transports::bt_record();
    bt.name = "fbt";
    // Forced to true because discover refuses a transport that is not available, as the last check
    // of this test shows.
    bt.available = [] { return true; };
    BtConnFields fields;
    bt.scan = [fields](const Report& report) {
        std::size_t index = 0;
        // Three reports for two devices: the first address is seen without a name and then again
        // as Meter.
        for (const BtDevice& d :
             {BtDevice{"00:11:22:33:44:55", "", 0x1f00}, BtDevice{"00:11:22:33:44:55", "Meter", 0x1f00},
              BtDevice{"66:77:88:99:AA:BB", "Probe", 0}})
            report(transports::bt_endpoint(d, index++, fields));
    };
    ASSERT_TRUE(publish_transport(bt));
    EXPECT_EQ(infra::unchecked::stat("/transports/fbt").extra["dev.slow"], "1");
    ASSERT_EQ(run({"/transports/fbt/bin/discover"}).status, 0);
    // The verb returns before the scan has to be finished, so the bus is read only once the state
    // is back at idle.
    ASSERT_TRUE(wait_until([&] { return read("/transports/fbt/state") == "idle"; }));
    // Endpoints with the same masked address share one entry, so the repeated report updates it
    // instead of adding a third.
    EXPECT_EQ(infra::unchecked::list_names("/transports/fbt/bus"),
              (std::vector<std::string>{"00%3A11%3A22%3A33%3A44%3A55", "66%3A77%3A88%3A99%3AAA%3ABB"}));
    // The later report won, which is why the name is Meter and not Unknown. 7936 is the class
    // 0x1f00 in decimal.
    EXPECT_EQ(read("/transports/fbt/bus/00%3A11%3A22%3A33%3A44%3A55/conn"),
              "BLTH/00:11:22:33:44:55/1/*/60000/7936/Meter");
    EXPECT_EQ(read("/transports/fbt/bus/00%3A11%3A22%3A33%3A44%3A55/name"), "Meter");
    EXPECT_EQ(read("/transports/fbt/bus/00%3A11%3A22%3A33%3A44%3A55/class"), "0x00001f00");
    // Probe was reported with class 0, and an unknown class gets no node at all rather than one
    // holding zeros.
    EXPECT_FALSE(infra::exists("/transports/fbt/bus/66%3A77%3A88%3A99%3AAA%3ABB/class"));
    EXPECT_FALSE(infra::exists("/transports/fbt/manual"));
    // This depends on the machine running the test: where Bluetooth is available the refusal
    // cannot be provoked, so it is checked only where it is not.
    if (infra::unchecked::stat("/transports/bt").extra["dev.available"] == "0") {
        EXPECT_EQ(run({"/transports/bt/bin/discover"}).error, "transport is not available on this host");
    }
}

// A wrong number of words prints the usage, and a bad value prints what is wrong with it. Both go
// to the output in red with status 1, and the texts are compared byte for byte, colour codes
// included.
TEST_F(TransportsTest, VerbUsageTexts) {
    struct Case {
        std::vector<std::string> words;
        std::string out;
    } cases[] = {
        {{"/transports/usb/bin/open"},
         "\033[91musage: /transports/usb/bin/open <endpoint>\033[0m\nan endpoint is a name under /transports/usb — run "
         "/transports/bin/discover usb first\n"},
        {{"/transports/bt/bin/open"},
         "\033[91musage: /transports/bt/bin/open <endpoint>\033[0m\nan endpoint is a name under /transports/bt — run "
         "/transports/bin/discover bt first\n"},
        {{"/transports/serial/bin/open"},
         "\033[91musage: /transports/serial/bin/open <endpoint | port path> [baud] [parity]\033[0m\nbaud defaults to "
         "115200 — one of " +
             baud_choices() +
             "\nparity defaults to 0: 0 none, 1 odd, 2 even. 8 data bits, 1 stop, no flow\nan endpoint without a baud "
             "opens as it stands: the manual draft's baud, parity and stop bits\n"},
        {{"/transports/net/bin/open"}, "\033[91musage: /transports/net/bin/open <host> <port>\033[0m\n"},
        {{"/transports/net/bin/open-multicast", "239.1.2.3"},
         "\033[91musage: /transports/net/bin/open-multicast <group> <port> [ttl] [--loopback]\033[0m\nttl defaults to "
         "1 — the same subnet, which is where discovery happens\n--loopback joins on this machine only; every "
         "interface needs poweruser\n"},
        {{"/transports/listen/bin/open", "1", "2", "3"},
         "\033[91musage: /transports/listen/bin/open <port> [bind-address] [--service]\033[0m\n4004 is what JQQ "
         "devices "
         "talk on, so it is what a simulator of one should listen on\nno bind address means this machine only; 0.0.0.0 "
         "is every interface (needs poweruser)\n"},
        {{"/transports/net/bin/open", "10.0.0.5", "0"},
         "\033[91ma port must be between 1 and 65535 — 0 is not\033[0m\n"},
        {{"/transports/net/bin/open", "10.0.0.5", "p1"}, "\033[91m'p1' is not a number\033[0m\n"},
        {{"/transports/net/bin/open", "10.0.0.5"},
         "\033[91m10.0.0.5: no such endpoint — `ls /transports/net/bus` shows what was found\033[0m\n"},
        {{"/transports/net/bin/open-multicast", "239.1.2.3", "5000", "0"},
         "\033[91ma ttl must be between 1 and 255 — 0 is not\033[0m\n"},
        {{"/transports/listen/bin/open", "0"}, "\033[91ma port must be between 1 and 65535 — 0 is not\033[0m\n"},
        {{"/transports/listen/bin/open", "40x4"}, "\033[91m'40x4' is not a number\033[0m\n"},
        {{"/transports/net/bin/open", "localhost", "80"}, "\033[91m`localhost` is not an IPv4 address\033[0m\n"},
        {{"/transports/listen/bin/open", "4004", "localhost"}, "\033[91m`localhost` is not an IPv4 address\033[0m\n"},
        {{"/transports/net/bin/open-multicast", "everyone", "5000"},
         "\033[91m`everyone` is not a multicast group address\033[0m\n"},
        {{"/transports/usb/bin/open", "bin"},
         "\033[91m/transports/usb/bin: not an endpoint — no `conn` inside it\033[0m\n"},
        {{"/transports/usb/bin/open", "nosuch"},
         "\033[91mnosuch: no such endpoint — `ls /transports/usb/bus` shows what was found\033[0m\n"},
        {{"/transports/bt/bin/open", "manual"},
         "\033[91mmanual: no such endpoint — `ls /transports/bt/bus` shows what was found\033[0m\n"},
        {{"/transports/serial/bin/open", "/transports/usb/bus/x"},
         "\033[91muse an endpoint from this transport's bus or its manual draft\033[0m\n"},
        {{"/transports/serial/bin/open", "a/b"}, "\033[91muse one endpoint name from this transport's bus\033[0m\n"},
        {{"/transports/serial/bin/open", "manual", "9600", "3"},
         "\033[91ma parity must be between 0 and 2 — 3 is not\033[0m\n"},
        {{"/transports/serial/bin/open", "manual", "1000000"},
         "\033[91m1000000 is not one of the rates this driver sets\033[0m\n" + baud_choices() + "\n"},
    };
    // With a port in the draft, the last two cases have nothing but their parity or their rate
    // left to be refused for.
    ASSERT_TRUE(infra::unchecked::write("/transports/serial/manual/path", "/dev/ttyFAKE1"));
    for (const auto& c : cases) {
        auto ran = run(c.words);
        EXPECT_EQ(ran.status, 1) << c.words[0];
        // Many cases share a verb, so the second word is added to tell them apart when one fails.
        EXPECT_EQ(ran.out, c.out) << c.words[0] << " " << (c.words.size() > 1 ? c.words[1] : "");
    }
    // An unknown option is answered through the error and not as red output, and it names the
    // option the verb does take.
    EXPECT_EQ(run({"/transports/listen/bin/open", "--bogus"}).error, "--bogus: no such option — this takes --service");
}

// The steps build on one another: privilege, link layout and the nodes under /transports carry
// over from one to the next, so their order matters.
TEST_F(TransportsTest, VerbsOpenWhatTheyShould) {
    // A successful open answers with the address of the live link; reading its `conn` shows which
    // string was really opened.
    auto conn_of = [&](const Ran& ran) { return read(ran.answer + "/conn"); };
    auto net = run({"/transports/net/bin/open", "10.0.0.5", "4004", "ignored"});
    ASSERT_EQ(net.status, 0) << net.error;
    EXPECT_EQ(conn_of(net), "NETW/10.0.0.5/4004/1000");
    // Plain links live here, while multicast links and listeners opened with --service go under
    // /conn/services/live.
    EXPECT_EQ(infra::path(net.answer).parent().str(), "/conn/live");
    // Below poweruser a group is joined on this machine only.
    EXPECT_EQ(run({"/transports/net/bin/open-multicast", "239.1.2.3", "5000"}).error,
              "MCST/239.1.2.3/5000/1: a multicast link hears every interface and needs poweruser — join with "
              "--loopback to keep to this machine, or su poweruser");
    auto multicast = run({"/transports/net/bin/open-multicast", "239.1.2.3", "5000", "--loopback"});
    ASSERT_EQ(multicast.status, 0) << multicast.error;
    // The string is the same as for a join on every interface. The limit to this machine travels
    // beside it, not in it.
    EXPECT_EQ(conn_of(multicast), "MCST/239.1.2.3/5000/1");
    EXPECT_EQ(infra::path(multicast.answer).parent().str(), "/conn/services/live");
    set_privilege(infra::Privilege::poweruser);
    rearm();
    auto every = run({"/transports/net/bin/open-multicast", "239.1.2.3", "5000"});
    EXPECT_EQ(every.status, 0) << every.error;
    set_privilege(infra::Privilege::user);

    script.set_layout({});
    rearm();
    auto listen = run({"/transports/listen/bin/open", "4004"});
    ASSERT_EQ(listen.status, 0) << listen.error;
    EXPECT_EQ(conn_of(listen), "LSTN/127.0.0.1/4004");
    rearm();
    auto service = run({"/transports/listen/bin/open", "4004", "127.0.0.1", "--service"});
    ASSERT_EQ(service.status, 0) << service.error;
    EXPECT_EQ(infra::path(service.answer).parent().str(), "/conn/services/live");
    // listen_conn builds this string without complaint; it is opening it that needs the privilege.
    EXPECT_EQ(run({"/transports/listen/bin/open", "4004", "0.0.0.0"}).error,
              "LSTN/0.0.0.0/4004: listening beyond this machine needs poweruser — bind 127.0.0.1, or su poweruser");

    script.set_layout({{0, 0, 0}, {0, 1, 0}});
    rearm();
    // This entry has an ip and a port but no `conn`, so the verb has to put the string together
    // itself, with the usual timeout of 1000.
    ASSERT_TRUE(infra::unchecked::mkdirp("/transports/net/bus/dev1", nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkvalue("/transports/net/bus/dev1/ip", "10.0.0.7", nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue("/transports/net/bus/dev1/port", "4004", nullptr));
    auto found = run({"/transports/net/bin/open", "dev1"});
    ASSERT_EQ(found.status, 0) << found.error << found.out;
    EXPECT_EQ(conn_of(found), "NETW/10.0.0.7/4004/1000");
    // The live link keeps a link back to the bus entry it was opened from.
    EXPECT_EQ(infra::link_target(infra::path(found.answer + "/from")).value().str(), "/transports/net/bus/dev1");
    // An address stored in the bus gets the same IPv4 check as a typed one before it becomes part
    // of a connection string.
    ASSERT_TRUE(infra::unchecked::write("/transports/net/bus/dev1/ip", "10.0.0.7;rm"));
    EXPECT_EQ(run({"/transports/net/bin/open", "dev1"}).out,
              "\033[91mdev1: `10.0.0.7;rm` is not an IPv4 address\033[0m\n");
    // With an empty ip the entry no longer gives an address, and the lone word is answered as a
    // host typed without its port.
    ASSERT_TRUE(infra::unchecked::write("/transports/net/bus/dev1/ip", ""));
    EXPECT_EQ(run({"/transports/net/bin/open", "dev1"}).out,
              "\033[91mdev1: a port is needed — `open <host> <port>`\033[0m\n");
    // What a discovery answer put in conn opens only a TCP target, whichever verb is asked.
    ASSERT_TRUE(infra::unchecked::mkvalue("/transports/net/bus/dev1/conn", "LSTN/0.0.0.0/22", nullptr));
    EXPECT_EQ(run({"/transports/net/bin/open", "dev1"}).error,
              "dev1: a network endpoint opens only a NETW connection string");
    // The general open verb keeps the same rule, so going round the transport's own verb changes
    // nothing but the name in front of the message.
    EXPECT_EQ(run({"/conn/bin/open", "/transports/net/bus/dev1"}).error,
              "/transports/net/bus/dev1: a network endpoint opens only a NETW connection string");
    auto manual = run({"/transports/net/bin/open", "manual"});
    EXPECT_EQ(manual.status, 1);
    // Just the part about the missing host is compared, so the words around it may change.
    EXPECT_NE(manual.error.find("a host or IP is needed"), std::string::npos) << manual.error;

    ASSERT_TRUE(infra::unchecked::write("/transports/serial/manual/path", "/dev/ttyFAKE1"));
    auto serial = run({"/transports/serial/bin/open", "manual", "9600", "2"});
    ASSERT_EQ(serial.status, 0) << serial.error << serial.out;
    // The typed 9600 and 2 replace the draft's baud and parity; data bits, stop bit and flow stay
    // at 8, 1 and 0.
    EXPECT_EQ(conn_of(serial), "USRT/(/dev/ttyFAKE1)/9600/8/1/2/0");
    EXPECT_EQ(infra::link_target(infra::path(serial.answer + "/from")).value().str(), "/transports/serial/manual");
    // Five bytes of `/dev/` and 70 more make 75, over the limit of 63. The builder's empty string
    // reaches the user as this message.
    ASSERT_TRUE(infra::unchecked::write("/transports/serial/manual/path", "/dev/" + std::string(70, 'p')));
    EXPECT_EQ(run({"/transports/serial/bin/open", "manual"}).error,
              "a port path in a connection string has at most 63 bytes");
    // The draft's `conn` fails with the same text when read, so it follows the path written above
    // rather than keeping an earlier string.
    EXPECT_EQ(infra::unchecked::read("/transports/serial/manual/conn").error(),
              "a port path in a connection string has at most 63 bytes");
}

}  // namespace
}  // namespace comm::testing
