// Transport directories: publication and metadata, endpoints and all, scans with
// their generations and sweeps, drafts and endpoint controls.
#include <gtest/gtest.h>

#include <condition_variable>

#include "comm/transport_dir.hpp"
#include "comm/transports.hpp"
#include "comm_fixture.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "tests/infra/tree_fixture.hpp"

namespace comm::testing {
namespace {

using infra::testing::thrown_by;

// A driver whose scan reports what the test hands it and may wait to be let go.
struct Driver {
    // Guards hold between scan, which runs on the transport's scan thread, and let_go, called by
    // the test.
    std::mutex mutex;
    std::condition_variable changed;
    // The tests set this and fail without the lock, so change them only while no scan is running.
    std::vector<Endpoint> next;
    bool hold = false;
    bool fail = false;
    int scans = 0;

    void scan(const Report& report) {
        std::vector<Endpoint> endpoints;
        {
            std::unique_lock lock(mutex);
            ++scans;
            changed.notify_all();
            // The predicate covers spurious wakeups and a let_go that came first. The limit of ten
            // seconds keeps a test that never lets go from hanging; the scan then goes on as if
            // released.
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return !hold; });
            // Copied after the wait, so the scan reports what next holds at its release, and the
            // reports below run without the lock.
            endpoints = next;
        }
        for (auto& e : endpoints) report(e);
        // Thrown after the reports, so a failing scan has already handed over its endpoints; the
        // sweep test builds on that.
        if (fail) throw std::runtime_error("the bus is on fire");
    }
    void let_go() {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }
};

Transport named(std::string name) {
    Transport t;
    t.name = std::move(name);
    return t;
}

class TransportDirTest : public CommTest {
protected:
    std::shared_ptr<TransportDir> publish(std::string name, Driver* driver = nullptr, Transport t = {}) {
        t.name = std::move(name);
        // The transport keeps a bare pointer, so the driver must outlive its scans. It replaces
        // any scan the record brought along, and without a driver the record's own scan, usually
        // none, stays.
        if (driver) t.scan = [driver](const Report& report) { driver->scan(report); };
        auto dir = publish_transport(std::move(t));
        EXPECT_TRUE(dir) << dir.error();
        return dir ? *dir : nullptr;
    }
    // The scan's state is final, and its thread has let go of the next one.
    bool scanned(std::string_view name) {
        infra::path home = infra::path("/transports") / name;
        return wait_until([&] {
            // Both conditions are needed: the state can turn final while the scan thread is still
            // finishing, and a discover in that gap is refused as "already scanning or finishing
            // its scan".
            return read(home.str() + "/state") != "scanning" &&
                   !infra::unchecked::stat(home).extra.contains("dev.scanning");
        });
    }
};

TEST_F(TransportDirTest, NamesAndPublication) {
    // A name becomes one path component, so the empty text, dots, slashes and spaces are turned
    // down.
    for (const char* bad : {"", "a.b", "a/b", "a b"})
        EXPECT_EQ(publish_transport(named(bad)).error(), "transport needs a single nonempty name") << bad;
    Transport first = named("fake_1-X");
    first.caption = "First";
    ASSERT_TRUE(publish_transport(first));
    Transport second = named("fake_1-X");
    second.caption = "Second";
    auto again = publish_transport(second);
    ASSERT_FALSE(again);
    // The refused second publication must leave the first untouched, so the caption is still
    // "First".
    EXPECT_EQ(infra::unchecked::stat("/transports/fake_1-X").caption, "First");
    for (const char* child : {"all", "state", "said", "generation", "bus", "bin"})
        EXPECT_TRUE(infra::exists(infra::path("/transports/fake_1-X") / child)) << child;
    EXPECT_EQ(read("/transports/fake_1-X/state"), "idle");
    // No scan has run yet; the first one will be generation 1.
    EXPECT_EQ(read("/transports/fake_1-X/generation"), "0");
    EXPECT_EQ(infra::unchecked::stat("/transports/fake_1-X/state").extra["dev.values"],
              "idle scanning failed cancelled");
}

TEST_F(TransportDirTest, MetadataTellsWhatTheTransportCan) {
    std::atomic<bool> up{false};
    Driver driver;
    Transport t;
    // Asked afresh at each stat and scan start: flipping the flag below changes dev.available from
    // 0 to 1 without publishing again.
    t.available = [&] { return up.load(); };
    t.slow = true;
    t.order = 7;
    // It offers no controls for any endpoint, yet dev.controls reads 1: the entry tells that the
    // transport has such a function, not what it returns.
    t.controls = [](const Endpoint&) { return std::vector<Control>{}; };
    t.meta = {{"dev.transport", "other"}, {"connect.caption", "M"}};
    auto dir = publish("meta", &driver, t);
    auto meta = infra::unchecked::stat("/transports/meta");
    // No caption was set, so the name stands in for it.
    EXPECT_EQ(meta.caption, "meta");
    EXPECT_EQ(meta.section, "transports");
    EXPECT_EQ(meta.extra["dev.transport"], "other");
    EXPECT_EQ(meta.extra["connect.caption"], "M");
    EXPECT_EQ(meta.extra["dev.available"], "0");
    EXPECT_EQ(meta.extra["dev.slow"], "1");
    EXPECT_EQ(meta.extra["dev.controls"], "1");
    EXPECT_EQ(meta.extra["dev.order"], "7");
    EXPECT_EQ(meta.extra["dev.endpoints"], "0");
    // Without a running scan the entry is absent rather than "0"; scanned() tests for its presence
    // and relies on this.
    EXPECT_FALSE(meta.extra.contains("dev.scanning"));
    EXPECT_EQ(dir->start_scan("").error(), "transport is not available on this host");
    up.store(true);
    EXPECT_EQ(infra::unchecked::stat("/transports/meta").extra["dev.available"], "1");
}

TEST_F(TransportDirTest, EndpointsAndAllText) {
    auto dir = publish("eps");
    // The info carries a conn of its own to show which one wins: the node reads "B", the
    // endpoint's connection string, while the all text lists both, the real one first.
    dir->publish({"b", "B", {{"x", "1"}, {"conn", "shadow"}}});
    dir->publish({"a", "A", {}});
    // These endpoints came outside a scan, so the test has the all text rebuilt before reading it.
    // It lists them by name, a before b, although b was published first.
    dir->refresh_all();
    EXPECT_EQ(read("/transports/eps/all"), "id: a\nconn: A\n\nid: b\nconn: B\nconn: shadow\nx: 1\n");
    EXPECT_EQ(read("/transports/eps/bus/b/conn"), "B");
    EXPECT_EQ(read("/transports/eps/bus/b/x"), "1");
    EXPECT_EQ(read("/transports/eps/bus/b/id"), "b");
    dir->publish({"b", "B2", {{"y", "2"}}});
    EXPECT_EQ(read("/transports/eps/bus/b/conn"), "B2");
    // Publishing a known name again merges: conn is replaced and y is added, but x stays although
    // the new info lacks it. The endpoint count remains 2.
    EXPECT_EQ(read("/transports/eps/bus/b/x"), "1");
    EXPECT_EQ(read("/transports/eps/bus/b/y"), "2");
    EXPECT_EQ(infra::unchecked::stat("/transports/eps").extra["dev.endpoints"], "2");
    EXPECT_EQ(thrown_by([&] { dir->publish({"..", "X", {}}); }), "driver returned an invalid endpoint name");

    ASSERT_TRUE(infra::unchecked::mkdir("/transports/eps/bus/c", nullptr));
    // The name is taken by a directory made by hand, and the publication throws rather than take
    // it over.
    EXPECT_FALSE(thrown_by([&] { dir->publish({"c", "C", {}}); }).empty());

    // A transport without a scan takes children; one with a scan refuses them.
    EXPECT_TRUE(infra::unchecked::mkvalue("/transports/eps/note", "x", nullptr));
    Driver driver;
    publish("scanned", &driver);
    EXPECT_EQ(infra::unchecked::mkvalue("/transports/scanned/note", "x", nullptr).error().find("found, not created") !=
                  std::string::npos,
              true);
    EXPECT_EQ(infra::unchecked::rm("/transports/scanned/bus").error(),
              "what is on a bus is found, not created — try bin/discover");
}

TEST_F(TransportDirTest, ScanGenerationsAndCancel) {
    Driver driver;
    // Set before the scan starts, so the first scan stops inside the driver and the checks on a
    // running scan do not race with its end.
    driver.hold = true;
    publish("gen", &driver);
    EXPECT_EQ(run({"/transports/gen/bin/discover", "1", "2"}).error, "use the verb with at most one scan generation");
    // The argument is the generation the new scan would get. The current one is 0, so 2 is refused
    // here and 1 is accepted below.
    EXPECT_EQ(run({"/transports/gen/bin/discover", "2"}).error,
              "the scan generation changed; refresh before starting another scan");
    ASSERT_EQ(run({"/transports/gen/bin/discover", "1"}).status, 0);
    EXPECT_EQ(read("/transports/gen/generation"), "1");
    EXPECT_EQ(read("/transports/gen/state"), "scanning");
    EXPECT_EQ(infra::unchecked::stat("/transports/gen").extra["dev.scanning"], "1");
    // Here 2 would be the right next number, but a scan is still running, and that is reported
    // instead.
    EXPECT_EQ(run({"/transports/gen/bin/discover", "2"}).error,
              "this transport is already scanning or finishing its scan");
    // A cancel that names a generation reaches only that scan, so a caller with an old number
    // cannot stop someone else's.
    EXPECT_EQ(run({"/transports/gen/bin/cancel", "0"}).error,
              "that scan already ended; the current scan belongs to another caller");
    ASSERT_EQ(run({"/transports/gen/bin/cancel", "1"}).status, 0);
    // Has to come after the cancel; released earlier, the scan could end as "idle" before the
    // cancel arrived.
    driver.let_go();
    ASSERT_TRUE(scanned("gen"));
    EXPECT_EQ(read("/transports/gen/state"), "cancelled");
    EXPECT_EQ(read("/transports/gen/said"), "scan cancelled");
    // With no scan running, a cancel without a generation succeeds and changes nothing.
    EXPECT_EQ(run({"/transports/gen/bin/cancel"}).status, 0);
    EXPECT_EQ(run({"/transports/gen/bin/discover"}).status, 0);
    ASSERT_TRUE(scanned("gen"));
    EXPECT_EQ(read("/transports/gen/state"), "idle");
    // The cancelled scan used up number 1, so this one is 2.
    EXPECT_EQ(read("/transports/gen/generation"), "2");
}

TEST_F(TransportDirTest, SuccessfulScansSweepFailedOnesKeep) {
    Driver driver;
    auto dir = publish("sweep", &driver);
    auto scan = [&](std::vector<Endpoint> endpoints) {
        // Filled before discover starts the scan thread, which may read it at once.
        driver.next = std::move(endpoints);
        EXPECT_EQ(run({"/transports/sweep/bin/discover"}).status, 0);
        return scanned("sweep");
    };
    // The endpoint without a name is passed over, and the second report of b merges into the
    // first, adding k. Two endpoints result from four reports.
    ASSERT_TRUE(scan({{"a", "A", {}}, {"b", "B", {}}, {"", "ignored", {}}, {"b", "B", {{"k", "v"}}}}));
    EXPECT_EQ(read("/transports/sweep/state"), "idle");
    EXPECT_EQ(infra::unchecked::list_names("/transports/sweep/bus"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(read("/transports/sweep/bus/b/k"), "v");
    driver.fail = true;
    ASSERT_TRUE(scan({{"b", "B", {}}}));
    EXPECT_EQ(read("/transports/sweep/state"), "failed");
    EXPECT_EQ(read("/transports/sweep/said"), "the bus is on fire");
    // The failed scan reported only b, but a is still there: a scan that did not finish cannot
    // prove that something is gone.
    EXPECT_EQ(infra::unchecked::list_names("/transports/sweep/bus").size(), 2U);
    driver.fail = false;
    ASSERT_TRUE(scan({{"x", "X", {}}, {"..", "bad", {}}, {"y", "Y", {}}}));
    EXPECT_EQ(read("/transports/sweep/said"), "driver returned an invalid endpoint name");
    // The bad name does not stop the scan, since y was reported after it and still arrives. It
    // does keep the sweep from running, so a and b stay although this scan did not report them.
    EXPECT_EQ(infra::unchecked::list_names("/transports/sweep/bus"), (std::vector<std::string>{"a", "b", "x", "y"}));
    // The first successful scan since then removes a, x and y together.
    ASSERT_TRUE(scan({{"b", "B", {}}}));
    EXPECT_EQ(infra::unchecked::list_names("/transports/sweep/bus"), (std::vector<std::string>{"b"}));
    // The last report of b had no info; k is left from the first scan, because b's node survived
    // and reports merge.
    EXPECT_EQ(read("/transports/sweep/all"), "id: b\nconn: B\nk: v\n");
    // Finding nothing is a success too, so it empties the bus and the all text.
    ASSERT_TRUE(scan({}));
    EXPECT_TRUE(infra::unchecked::list_names("/transports/sweep/bus").empty());
    EXPECT_EQ(read("/transports/sweep/all"), "");
}

TEST_F(TransportDirTest, AnEndpointRemovedByHandIsForgottenOrFoundAfresh) {
    Driver driver;
    publish("byhand", &driver);
    auto scan = [&](std::vector<Endpoint> endpoints) {
        driver.next = std::move(endpoints);
        EXPECT_EQ(run({"/transports/byhand/bin/discover"}).status, 0);
        return scanned("byhand");
    };
    ASSERT_TRUE(scan({{"a", "A", {}}, {"b", "B", {}}}));
    // Kept to prove that the next scan publishes a new node instead of reviving the one taken
    // away.
    auto first = infra::resolve("/transports/byhand/bus/a")->node;
    auto bus = infra::resolve("/transports/byhand/bus")->node;
    // Goes straight to the bus node, so the endpoint vanishes without the transport directory
    // removing it.
    ASSERT_TRUE(bus->retract("a"));
    ASSERT_TRUE(scan({{"a", "A2", {}}, {"b", "B", {}}}));
    EXPECT_NE(infra::resolve("/transports/byhand/bus/a")->node, first);
    EXPECT_EQ(read("/transports/byhand/bus/a/conn"), "A2");
    // This time the endpoint is gone before the scan and is not reported either. The sweep must
    // cope with a missing node, and the count and the all text must drop it.
    ASSERT_TRUE(bus->retract("b"));
    ASSERT_TRUE(scan({{"a", "A2", {}}}));
    EXPECT_EQ(infra::unchecked::list_names("/transports/byhand/bus"), std::vector<std::string>{"a"});
    EXPECT_EQ(infra::unchecked::stat("/transports/byhand").extra["dev.endpoints"], "1");
    EXPECT_EQ(read("/transports/byhand/all"), "id: a\nconn: A2\n");
}

TEST_F(TransportDirTest, NetDraftBuildsAndRemembers) {
    EXPECT_EQ(infra::unchecked::read("/transports/net/manual/conn").error(), "a host or IP is needed");
    ASSERT_TRUE(infra::unchecked::write("/transports/net/manual/port", "x"));
    // The host is checked before the port: the bad port stays unmentioned until a host is set, and
    // then its error appears.
    EXPECT_EQ(infra::unchecked::read("/transports/net/manual/conn").error(), "a host or IP is needed");
    ASSERT_TRUE(infra::unchecked::write("/transports/net/manual/host", "10.0.0.5"));
    EXPECT_EQ(infra::unchecked::read("/transports/net/manual/conn").error(), "'x' is not a number");
    ASSERT_TRUE(infra::unchecked::write("/transports/net/manual/port", "4004"));
    EXPECT_EQ(read("/transports/net/manual/conn"), "NETW/10.0.0.5/4004/1000");
    // Names are not resolved; a connection string takes an IPv4 address only.
    ASSERT_TRUE(infra::unchecked::write("/transports/net/manual/host", "meter.local"));
    EXPECT_EQ(infra::unchecked::read("/transports/net/manual/conn").error(), "`meter.local` is not an IPv4 address");
    ASSERT_TRUE(infra::unchecked::write("/transports/net/manual/host", "10.0.0.5"));
    EXPECT_EQ(infra::unchecked::stat("/transports/net/manual/host").hint, "e.g. 10.0.0.188");
    // The connection string is built from the other fields at each read, so it cannot be written.
    EXPECT_FALSE(infra::unchecked::write("/transports/net/manual/conn", "x"));

    ASSERT_TRUE(infra::unchecked::write("/transports/net/manual/port", ""));
    setting("net/manual-port", "5000");
    auto drafted = run({"/transports/net/bin/draft", "/transports/net/mine"});
    ASSERT_EQ(drafted.status, 0) << drafted.error;
    EXPECT_EQ(drafted.answer, "/transports/net/mine");
    EXPECT_EQ(read("/transports/net/mine/conn"), "NETW/10.0.0.5/5000/1000");
    EXPECT_EQ(run({"/transports/net/bin/draft", "/transports/net/mine"}).error, "draft destination already exists");
    EXPECT_EQ(run({"/transports/net/bin/draft"}).error, "use draft <destination>");

    // Saving a draft to the settings needs more than the user privilege.
    set_privilege(infra::Privilege::user);
    EXPECT_EQ(run({"/transports/net/bin/remember", "/transports/net/mine"}).error,
              "you may not run this — it needs poweruser");
    set_privilege(infra::Privilege::poweruser);
    // Changed in the named draft and not in manual, to show that remember saves the draft it is
    // given.
    ASSERT_TRUE(infra::unchecked::write("/transports/net/mine/host", "10.0.0.9"));
    EXPECT_EQ(run({"/transports/net/bin/remember", "/transports/net/mine"}).status, 0);
    EXPECT_EQ(read("/settings/net/manual-host"), "10.0.0.9");
    EXPECT_EQ(read("/settings/net/manual-port"), "5000");
    // Removes one field so that remember fails partway.
    ASSERT_TRUE(infra::unchecked::rm("/transports/net/mine/port"));
    ASSERT_TRUE(infra::unchecked::write("/transports/net/mine/host", "10.0.0.10"));
    auto failed = run({"/transports/net/bin/remember", "/transports/net/mine"});
    EXPECT_TRUE(failed.error.starts_with("/transports/net/mine/port: ")) << failed.error;
    // The fields are stored one by one: the new host was saved before the missing port stopped the
    // command, and it is not taken back.
    EXPECT_EQ(read("/settings/net/manual-host"), "10.0.0.10");
    EXPECT_EQ(run({"/transports/net/bin/remember"}).error, "use remember <draft>");
}

// Making a draft may list the bus (the serial draft's first port): publication makes one.
TEST_F(TransportDirTest, PublicationMakesOneDraft) {
    for (const bool remembers : {false, true}) {
        int drafts = 0;
        Transport t;
        t.draft = [&drafts, remembers] {
            // Counts the calls, because both the manual directory and bin/draft could each ask for
            // a draft of their own during publication.
            ++drafts;
            Draft draft;
            draft.values = {{"path", "/dev/ttyS9"}};
            // The link from a field to a setting decides whether bin/remember exists; a draft
            // without settings gets bin/draft alone.
            if (remembers) draft.settings = {{"path", "serial/manual-path"}};
            draft.build = [](const std::function<std::string(std::string_view)>&) -> infra::Result<std::string> {
                return "SERI/x";
            };
            return draft;
        };
        const std::string name = remembers ? "drafts-kept" : "drafts";
        ASSERT_TRUE(publish(name, nullptr, std::move(t)));
        EXPECT_EQ(drafts, 1) << name;
        EXPECT_TRUE(infra::exists(infra::path("/transports") / name / "bin/draft")) << name;
        EXPECT_EQ(infra::exists(infra::path("/transports") / name / "bin/remember"), remembers) << name;
    }
}

TEST_F(TransportDirTest, ListenDraftDefaultsToThisMachine) {
    EXPECT_EQ(read("/transports/listen/manual/conn"), "LSTN/127.0.0.1/4004");
    EXPECT_EQ(infra::unchecked::stat("/transports/listen/manual/bind").hint,
              "empty = this machine only (127.0.0.1); 0.0.0.0 = every interface");
    // No setting stands behind this port, so emptying it is an error instead of a fallback. For
    // the same reason there is no remember command.
    ASSERT_TRUE(infra::unchecked::write("/transports/listen/manual/port", ""));
    EXPECT_EQ(infra::unchecked::read("/transports/listen/manual/conn").error(), "'' is not a number");
    EXPECT_FALSE(infra::exists("/transports/listen/bin/remember"));
}

TEST_F(TransportDirTest, SerialControlsRewriteTheConnectionString) {
    Driver driver;
    Transport serial = transports::serial_record();
    // Uses the real serial record with its controls under a name of its own, since a name already
    // published would be refused.
    serial.name = "fserial";
    // Making the serial draft may list the machine's real ports, which this test must not depend
    // on.
    serial.draft = {};
    std::string port = "/dev/ttyFAKE0";
    auto endpoints = transports::serial_endpoints_of({{port, "Fake port"}});
    driver.next = endpoints;
    publish("fserial", &driver, serial);
    ASSERT_EQ(run({"/transports/fserial/bin/discover"}).status, 0);
    ASSERT_TRUE(scanned("fserial"));
    std::string at = "/transports/fserial/bus/ttyFAKE0";
    EXPECT_EQ(read(at + "/conn"), "USRT/(/dev/ttyFAKE0)/115200/8/1/0/0");
    EXPECT_EQ(read(at + "/name"), "Fake port");
    EXPECT_EQ(infra::unchecked::stat(at + "/ctrl/baud").unit, "Bd");
    // The three refusals differ: 9601 lies within the range but is no rate the driver sets, "fast"
    // is no number, and 10 is below the lowest rate.
    struct Bad {
        const char* text;
        std::string error;
    } bad[] = {{"9601", "9601 is not one of the rates this driver sets — " + baud_choices()},
               {"fast", "'fast' is not a number"},
               {"10", "a baud rate must be between 50 and 4000000 — 10 is not"}};
    for (const auto& c : bad) EXPECT_EQ(infra::unchecked::write(at + "/ctrl/baud", c.text).error(), c.error);
    EXPECT_EQ(read(at + "/ctrl/baud"), "115200");
    // A refused write must leave the connection string as well as the control at the old rate.
    EXPECT_EQ(read(at + "/conn"), "USRT/(/dev/ttyFAKE0)/115200/8/1/0/0");
    // An accepted write changes only the baud field of the string, 115200 to 9600; info and all
    // have to follow it.
    ASSERT_TRUE(infra::unchecked::write(at + "/ctrl/baud", "9600"));
    EXPECT_EQ(read(at + "/conn"), "USRT/(/dev/ttyFAKE0)/9600/8/1/0/0");
    EXPECT_NE(read(at + "/info").find("conn: USRT/(/dev/ttyFAKE0)/9600/8/1/0/0"), std::string::npos);
    EXPECT_NE(read("/transports/fserial/all").find("9600"), std::string::npos);
    ASSERT_EQ(run({"/transports/fserial/bin/discover"}).status, 0);
    ASSERT_TRUE(scanned("fserial"));
    // The driver still reports the string with 115200, but the rate chosen by hand survives the
    // new scan.
    EXPECT_EQ(read(at + "/conn"), "USRT/(/dev/ttyFAKE0)/9600/8/1/0/0");
    // Holding the node keeps it usable after the sweep has taken it off the bus, as for a caller
    // that resolved it earlier. Writes then fail with the reason, while reads still give the last
    // rate.
    auto held = infra::resolve(infra::path(at + "/ctrl/baud"))->node;
    driver.next = {};
    ASSERT_EQ(run({"/transports/fserial/bin/discover"}).status, 0);
    ASSERT_TRUE(scanned("fserial"));
    EXPECT_EQ(held->write("1200").error(), "that endpoint is no longer on the bus — scan again");
    EXPECT_EQ(*held->read(), "9600");

    // Five bytes of "/dev/" and 70 letters make a path of 75 bytes, over the limit of 63.
    auto long_path = transports::serial_endpoints_of({{"/dev/" + std::string(70, 'p'), ""}});
    Endpoint endpoint = long_path.front();
    auto control = transports::serial_controls(endpoint).front();
    // The control is called directly, without a published endpoint, so the error comes from
    // rewriting the string and not from the tree.
    EXPECT_EQ(control.write({endpoint, "9600", {}}).error(), "a port path in a connection string has at most 63 bytes");
}

TEST_F(TransportDirTest, SerialNamesFromPortPaths) {
    // The name is what follows the last slash or backslash. The first path is \\.\COM7 once the
    // escapes are read, giving COM7; "/dev/" leaves nothing, so its index 2 makes it %empty2.
    auto endpoints = transports::serial_endpoints_of({{"\\\\.\\COM7", ""}, {"/dev/ttyS0", "Serial 0"}, {"/dev/", ""}});
    ASSERT_EQ(endpoints.size(), 3U);
    EXPECT_EQ(endpoints[0].name, "COM7");
    EXPECT_EQ(endpoints[1].name, "ttyS0");
    EXPECT_EQ(endpoints[1].info.at("name"), "Serial 0");
    EXPECT_EQ(endpoints[2].name, "%empty2");
    // An empty description adds no name entry, rather than an empty one.
    EXPECT_FALSE(endpoints[0].info.contains("name"));
}

}  // namespace
}  // namespace comm::testing
