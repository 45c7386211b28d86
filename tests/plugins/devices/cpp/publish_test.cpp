// Installing the device layer and binding devices with /dev/bin/publish.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <barrier>
#include <set>
#include <thread>

#include "infra/exec/command_line.hpp"
#include "infra/plugins/instances.hpp"
#include "infra/tree/value.hpp"
#include "infra/watch/watch_at.hpp"
#include "plugins/devices/cpp/dev/device.hpp"
#include "plugins/devices/cpp/dev/layer.hpp"
#include "tests/infra/capture.hpp"
#include "tests/plugins/devices/cpp/device_fixture.hpp"

namespace dev::testing {
namespace {

// Runs the device verbs as command words against a tree with links 0 and 1 already up, then checks
// the answer, the printed text, the error and the tree itself. A publish names a protocol, a link
// and perhaps an address, and its answer is the device's path under /dev/live. The link keeps an
// entry back to the device, so tests look from both ends. Later tests change the tree while a
// publish is still running, from a watch or from several threads. The InstallLiveAlone tests use a
// bare root instead, to see what installation does by itself.
class PublishTest : public DeviceTest {
protected:
    void SetUp() override {
        link("0");
        link("1");
    }
};

TEST_F(PublishTest, InstallingAgainKeepsOneSetOfVerbsAndOnePathEntry) {
    // The id identifies the node itself, so an equal id after two more installs shows the verb was
    // kept and not replaced by a fresh one of the same name.
    const std::uint64_t verb = infra::unchecked::stat("/dev/bin/publish").id;
    ASSERT_TRUE(install_live());
    ASSERT_TRUE(install_live());
    EXPECT_EQ(infra::unchecked::stat("/dev/bin/publish").id, verb) << "installing again changes nothing";
    // Beside the catalog's drop and what the storage mounting and sinks add.
    for (const char* name : {"publish", "current", "mkstruct", "drop"})
        EXPECT_TRUE(infra::is_executable(infra::path("/dev/bin") / name)) << name;
    const std::string search = read("/settings/console/path");
    // First and last occurrence agree when there is just one. They also agree when there is none,
    // as both are then npos, which is why the next check is needed.
    EXPECT_EQ(search.find("/dev/current/bin"), search.rfind("/dev/current/bin")) << search;
    EXPECT_NE(search.find("/dev/current/bin"), std::string::npos) << search;
    // Off the search path: only the full address runs it.
    EXPECT_TRUE(infra::invoke_line(context, "publish jqq 0").error.starts_with("Unknown command: 'publish'"));
    EXPECT_EQ(read("/doc/publish"), publish_help);
    EXPECT_EQ(infra::unchecked::stat("/dev").caption, "The instruments");
    EXPECT_EQ(infra::unchecked::stat("/protocols/registered").caption, "Registered protocols");
    // The verb gone, installation runs in full again and the watch still lets devices go.
    ASSERT_TRUE(infra::unchecked::rm("/dev/bin/publish"));
    ASSERT_TRUE(install_live());
    EXPECT_TRUE(infra::is_executable("/dev/bin/publish"));
    // Binding a device and then removing its link tests the watch by its effect: the device's
    // directory has to go with the link.
    const std::string gone = bind("jqq", "0", "3");
    ASSERT_TRUE(infra::unchecked::remove("/conn/live/0"));
    EXPECT_FALSE(infra::exists(gone));
}

TEST(InstallLiveAlone, MakesAManagedLiveDirectoryAndKeepsAnEarlierHelpValue) {
    infra::Root root;
    // Put in place before installation, so the test can see that an existing help value survives
    // while the absent one for current is filled in.
    ASSERT_TRUE(infra::unchecked::insert("/doc/publish", std::make_shared<infra::MemValue>("mine"), nullptr));
    ASSERT_TRUE(install_live());
    EXPECT_EQ(infra::unchecked::read("/doc/publish").value_or("?"), "mine");
    EXPECT_EQ(infra::unchecked::read("/doc/current").value_or("?"), current_help);
    // An ordinary mkdir under the live directory is refused, and the message points to the probe
    // verb, since a device comes from identification.
    EXPECT_EQ(infra::unchecked::mkdir("/dev/live/x", nullptr).error(),
              "/dev/live/x: a device is bound by a protocol identifying what is on a link, not created — try "
              "/protocols/bin/probe "
              "/conn/live/<n>");
    EXPECT_TRUE(infra::is_dir("/conn/live"));
}

TEST(InstallLiveAlone, ReportsTheFirstStructuralRefusal) {
    infra::Root root;
    // A plain value sitting at /dev keeps a directory from being made there, which makes the first
    // structural step fail.
    ASSERT_TRUE(infra::unchecked::insert("/dev", std::make_shared<infra::MemValue>("not a directory"), nullptr));
    auto installed = install_live();
    ASSERT_FALSE(installed);
    // The expected text comes from making the same refused call again, so this test checks that
    // the error is passed on unchanged without fixing its wording.
    EXPECT_EQ(installed.error(), infra::unchecked::mkdirp("/dev", nullptr, true).error());
}

TEST_F(PublishTest, WordFormsPrintOrFailAsTheyShould) {
    const std::string usage =
        red("usage: /dev/bin/publish <protocol> <link> [address] [--serial=<s>]") +
        "called BY a protocol that identified something — it then fills /dev/live/<gid>/<protocol>/\n";
    // Usage and "no such" cases are printed with status 1; the rest are the verb's error.
    const std::string printed = "the verb returned status 1";
    // Unlike the other refusals here, a bad protocol name prints nothing and comes back as the
    // verb's error. Both an empty name and one with a separator end this way.
    const std::string protocol = "name one registered protocol, without path separators";
    struct Case {
        Words words;
        std::string out;
        std::string error;
    };
    // The address cases mark the edges of the number parser: trailing letters, a leading plus and
    // a leading space are refused, and so is 2147483648, one past the largest signed 32-bit value.
    // The link cases include ".." and "../0", which must not lead out of /conn/live.
    const std::vector<Case> cases = {
        {{"/dev/bin/publish"}, usage, printed},
        {{"/dev/bin/publish", "jqq"}, usage, printed},
        {{"/dev/bin/publish", "jqq", ""}, red("a link is `<n>` or `/conn/live/<n>`"), printed},
        {{"/dev/bin/publish", "jqq", "/conn/live/0/x"},
         red("/conn/live/0/x: a link lives under /conn/live — /conn/bin/list shows what is open"),
         printed},
        {{"/dev/bin/publish", "jqq", "../0"},
         red("../0: a link lives under /conn/live — /conn/bin/list shows what is open"),
         printed},
        {{"/dev/bin/publish", "jqq", ".."},
         red("..: a link lives under /conn/live — /conn/bin/list shows what is open"),
         printed},
        {{"/dev/bin/publish", "jqq", "0", "12a"}, red("12a: an address is a number"), printed},
        {{"/dev/bin/publish", "jqq", "0", "2147483648"}, red("2147483648: an address is a number"), printed},
        {{"/dev/bin/publish", "jqq", "0", "+3"}, red("+3: an address is a number"), printed},
        {{"/dev/bin/publish", "jqq", "0", " 3"}, red(" 3: an address is a number"), printed},
        {{"/dev/bin/publish", "jqq/x", "0"}, "", protocol},
        {{"/dev/bin/publish", "", "0"}, "", protocol},
        {{"/dev/bin/publish", "jqq", "7"},
         red("/conn/live/7: no such link — /conn/bin/list shows what is open"),
         printed},
    };
    for (const auto& c : cases) {
        Ran ran = run(c.words);
        EXPECT_EQ(ran.status, 1) << c.words.back();
        EXPECT_EQ(ran.out, c.out) << c.words.back();
        EXPECT_EQ(ran.error, c.error) << c.words.back();
    }
    // None of the refused calls may leave a device behind.
    EXPECT_TRUE(bound_gids().empty());
    // A link without its state is not up.
    ASSERT_TRUE(infra::unchecked::rm("/conn/live/1/state"));
    // The link's directory is still there, but without its state value it gets the same refusal as
    // a link that never existed.
    EXPECT_EQ(run({"/dev/bin/publish", "jqq", "/conn/live/1"}).out,
              red("/conn/live/1: no such link — /conn/bin/list shows what is open"));
}

TEST_F(PublishTest, TheSameInstrumentIsBoundOnce) {
    const std::string first = bind("jqq", "0", "3");
    ASSERT_FALSE(first.empty());
    // Both words are spelled differently on purpose: "/conn/live/0" is the link "0", and "03"
    // parses to 3. The comparison is on the parsed link and address, so the first device is
    // answered again with status 0.
    Ran again = run({"/dev/bin/publish", "jqq", "/conn/live/0", "03"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.answer, first);
    EXPECT_EQ(again.out, first + "\n");
    // Link and address alone decide whether a place is taken; a different protocol there is an
    // error, not a second device.
    EXPECT_EQ(run({"/dev/bin/publish", "other", "0", "3"}).error,
              "this address is already bound with another protocol");
    // No address and another address are other devices on the same link.
    const std::string bare = bind("jqq", "0");
    const std::string five = bind("jqq", "0", "5");
    // A set drops duplicates, so a size of three means the three paths all differ.
    EXPECT_EQ((std::set<std::string>{first, bare, five}).size(), 3U);
    EXPECT_FALSE(infra::exists(infra::path(bare) / "address"));
    EXPECT_EQ(read(five + "/address"), "5");
    // The address is stored as the parsed number, not as typed, so "-0" reads back as "0".
    // Negative numbers are accepted.
    EXPECT_EQ(read(bind("jqq", "1", "-0") + "/address"), "0");
    EXPECT_EQ(read(bind("jqq", "1", "-1") + "/address"), "-1");
    // Link 0 holds the devices with no address, with 3 and with 5. The two bound on link 1 don't
    // count here.
    EXPECT_EQ(infra::unchecked::list_names("/conn/live/0/dev").size(), 3U);
}

TEST_F(PublishTest, ANewDeviceHasItsLayout) {
    const std::string at = bind("jqq", "0", "7");
    // Rebuilding the path from its last part shows that the device sits directly under /dev/live,
    // with nothing in between.
    ASSERT_EQ(at, "/dev/live/" + std::string(infra::path(at).name()));
    const std::string gid(infra::path(at).name());
    EXPECT_EQ(read(at + "/release/state"), "idle");
    EXPECT_EQ(read(at + "/release/error"), "");
    EXPECT_EQ(read(at + "/protocol"), "jqq");
    EXPECT_TRUE(infra::unchecked::stat(at + "/protocol").readonly);
    EXPECT_TRUE(infra::unchecked::stat(at + "/address").readonly);
    EXPECT_FALSE(infra::unchecked::stat(at + "/profile").readonly);
    EXPECT_EQ(infra::unchecked::stat(at).caption, "Device " + gid);
    EXPECT_EQ(infra::unchecked::stat(at + "/progress/percent").caption, "How far");
    // The two links point at each other: the device's at its cable, and the cable's entry, named
    // by the gid, back at the device.
    EXPECT_EQ(infra::link_target(infra::path(at) / "link").value_or("?").str(), "/conn/live/0");
    EXPECT_EQ(infra::link_target(infra::path("/conn/live/0/dev") / gid).value_or("?").str(), at);
    for (const char* verb : {"bin/run", "bin/stop-runs", "bin/extend", "bin/release", "bin/adopt"})
        EXPECT_TRUE(infra::is_executable(infra::path(at) / verb)) << verb;
    for (const char* dir : {"runs", "extensions", "actions", "progress"})
        EXPECT_TRUE(infra::is_dir(infra::path(at) / dir)) << dir;
    // A user session may not rewrite what the layer fixed.
    EXPECT_EQ(run({"/dev/bin/publish", "jqq", "0", "7"}).answer, at);
    const auto logged = infra::testing::logged_lines("dev");
    ASSERT_FALSE(logged.empty());
    // The last line is still the binding, even after the repeated publish above.
    EXPECT_EQ(logged.back(), fmt::format("[info] {} bound — jqq on /conn/live/0 at 7", at));
}

TEST_F(PublishTest, GidsKeepGrowingAcrossReleases) {
    std::vector<std::uint64_t> gids;
    for (int i = 0; i < 3; ++i) {
        const std::string at = bind("jqq", "0", "1");
        gids.push_back(std::stoull(std::string(infra::path(at).name())));
        // Without the release, the next round would get the same device back and the gids would be
        // equal. Releasing frees link 0 at address 1 for a new one.
        ASSERT_EQ(run({at + "/bin/release"}).status, 0);
    }
    EXPECT_LT(gids[0], gids[1]);
    EXPECT_LT(gids[1], gids[2]);
}

TEST_F(PublishTest, TheCatalogsCreateRunsTheSameChecks) {
    const Words create{"/dev/registered/device/bin/create"};
    // Adds the given options to a copy of the create words, so each case states only what differs.
    auto with = [&](Words more) {
        Words words = create;
        words.insert(words.end(), more.begin(), more.end());
        return run(words);
    };
    EXPECT_EQ(with({"--link=0"}).out, red("a device needs a protocol and an optional numeric bus address"));
    EXPECT_EQ(with({"--protocol=jqq"}).out, red("a link is `<n>` or `/conn/live/<n>`"));
    EXPECT_EQ(with({"--protocol=jqq", "--link=0", "--address=x"}).out,
              red("a device needs a protocol and an optional numeric bus address"));
    EXPECT_EQ(with({"--protocol=jqq", "--link=9"}).out,
              red("the device cable is unavailable: connect it before creating the device"));
    const std::string at = bind("jqq", "0", "3");
    EXPECT_EQ(with({"--protocol=other", "--link=0", "--address=3"}).out,
              red("this address is already bound with another protocol"));
    // Here create differs from publish: an exact match is refused with the existing path in the
    // message, where publish answers that path with status 0.
    EXPECT_EQ(with({"--protocol=jqq", "--link=0", "--address=3"}).out,
              red(at + ": this instrument is bound there already"));
    // Only the device bound above exists; the refused creates added none.
    EXPECT_EQ(bound_gids().size(), 1U);
    // Options are given as separate words this time, and the link as a full path, to show that
    // both spellings are taken.
    Ran made = with({"--protocol=jqq", "--link", "/conn/live/0", "--address", "4"});
    EXPECT_EQ(made.status, 0) << made.out;
    EXPECT_EQ(bound_gids().size(), 2U);
}

TEST_F(PublishTest, APublicationInProgressRefusesASecond) {
    // The device's reserved directory appears while its maker runs: a second publish then.
    Ran inner;
    // The callback publishes the same device from inside the first publication, at the moment its
    // directory appears.
    infra::Watch watch = infra::add_watch("/dev/live", [&](const infra::Event& event) {
        // The nested publish runs only while inner holds no output and no error, so later created
        // events don't overwrite the refusal that is checked below.
        if (event.kind == infra::event_kind::created && inner.error.empty() && inner.out.empty())
            inner = run({"/dev/bin/publish", "jqq", "0", "3"});
    });
    const std::string at = bind("jqq", "0", "3");
    watch.cancel();
    EXPECT_EQ(inner.error, "this device is being published: retry when its kind appears");
    // The refused call neither added a device nor disturbed the one being made.
    EXPECT_EQ(bound_gids(), Words{std::string(infra::path(at).name())});
    // The mark is gone with the publication.
    EXPECT_EQ(run({"/dev/bin/publish", "jqq", "0", "3"}).answer, at);
}

TEST_F(PublishTest, ALinkGoneDuringPublicationLeavesNoDevice) {
    // Pulls the link away as soon as the device's directory appears, so the publication has to
    // fail halfway and undo what it made.
    infra::Watch watch = infra::add_watch("/dev/live", [&](const infra::Event& event) {
        if (event.kind == infra::event_kind::created) (void)infra::unchecked::remove("/conn/live/0");
    });
    Ran ran = run({"/dev/bin/publish", "jqq", "0", "3"});
    watch.cancel();
    EXPECT_EQ(ran.status, 1);
    EXPECT_FALSE(ran.error.empty());
    EXPECT_TRUE(bound_gids().empty());
    // The directory itself is checked too, as a half-made entry could be left there even when no
    // device counts as bound.
    EXPECT_TRUE(infra::unchecked::list_names("/dev/live").empty());
    // With the link back, the same address can be bound again, so the failed attempt left no mark
    // that blocks it.
    link("0");
    EXPECT_FALSE(bind("jqq", "0", "3").empty());
}

TEST_F(PublishTest, ConcurrentPublishesBindOneDevice) {
    constexpr int threads = 8;
    std::vector<Ran> results(threads);
    // Holds every worker until all eight have arrived, so that the publishes overlap as much as
    // possible.
    std::barrier start(threads);
    {
        // The jthreads join when this vector leaves the inner block, so all results are written
        // before they are read below.
        std::vector<std::jthread> workers;
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([&, i] {
                // Each thread has its own context and capture and writes only its own slot of
                // results; the tree is what they share.
                infra::ExecContext mine;
                auto out = std::make_shared<infra::testing::Capture>();
                mine.out = std::make_shared<infra::Out>(out);
                start.arrive_and_wait();
                infra::InvokeResult result = infra::invoke_line(mine, "/dev/bin/publish jqq 1 4");
                // A result without a status counts as 1, so it is checked as a refusal below.
                results[i] = {result.has_status ? result.status : 1, out->take(), result.error,
                              result.answer ? result.answer->str() : ""};
            });
    }
    ASSERT_EQ(bound_gids().size(), 1U);
    const std::string at = std::string(kLive) + "/" + bound_gids().front();
    for (const auto& ran : results) {
        // Which thread wins is left open. One that succeeds must name the single device, whether
        // it made it or came after it was finished; one that arrives in between must get the retry
        // message.
        if (ran.status == 0)
            EXPECT_EQ(ran.answer, at) << ran.out << "|" << ran.error;
        else
            EXPECT_EQ(ran.error, "this device is being published: retry when its kind appears");
    }
}

}  // namespace
}  // namespace dev::testing
