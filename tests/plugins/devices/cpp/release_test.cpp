// Letting devices go: the release verb, owned links and extensions, the link watch, the
// destructor's clean-up, and releases that race adoptions or run on the device's own task.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <barrier>
#include <thread>

#include "infra/exec/verb_options.hpp"
#include "infra/plugins/instances.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/plugins/make_kind.hpp"
#include "infra/tree/dir.hpp"
#include "infra/watch/watch_at.hpp"
#include "plugins/devices/cpp/dev/device.hpp"
#include "tests/infra/fake_runs.hpp"
#include "tests/plugins/devices/cpp/device_fixture.hpp"

namespace dev::testing {
namespace {

// A user extension kind that makes nothing of its own.
struct Note {
    Note(const infra::path&, infra::Owner&) {}
};
// The comma expression gives the registration a value to initialise a constant with, so the kind
// is in the catalog before the tests run.
const bool note_registered = (infra::register_kind({"/extensions", "note", nullptr, &infra::make_kind<Note>}), true);

// Every test starts with one device bound on link 0 and drives it through its own verbs. Link 1
// serves as the primary link of further devices, and 5 and 6 are free to be adopted.
class ReleaseTest : public DeviceTest {
protected:
    void SetUp() override {
        for (const char* name : {"0", "1", "5", "6"}) link(name);
        device = bind("jqq", "0", "3");
        // The last path component is the id that release_device and /dev/bin/drop take, while the
        // verbs are reached through the full path.
        gid = std::string(infra::path(device).name());
    }
    // An empty `at` means the fixture's device; another path runs the verb of that device instead.
    Ran adopt(const Words& more, const std::string& at = {}) {
        Words words{(at.empty() ? device : at) + "/bin/adopt"};
        words.insert(words.end(), more.begin(), more.end());
        return run(words);
    }
    Ran release(const std::string& at = {}) { return run({(at.empty() ? device : at) + "/bin/release"}); }
    // An error comes back in angle brackets, so it cannot be mistaken for a link path and a failed
    // comparison shows the reason.
    std::string target(const std::string& link_at) {
        auto to = infra::link_target(infra::path(link_at));
        return to ? to->str() : "<" + to.error() + ">";
    }

    std::string device;
    std::string gid;
};

TEST_F(ReleaseTest, ReleaseWithdrawsTheDeviceAndSaysSo) {
    std::vector<std::string> states;
    // The watch collects each state as it is written, because the node is gone by the time the
    // release returns and could not be read then.
    infra::Watch watch = infra::add_watch(infra::path(device) / "release/state",
                                          [&](const infra::Event& event) { states.emplace_back(event.data); });
    // The node is resolved while the device exists and kept, so the verb can still be invoked
    // after its path has disappeared.
    auto adopt_verb = infra::resolve(infra::path(device) / "bin/adopt")->node;
    Ran ran = release();
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, green("/dev/live/" + gid + " released"));
    EXPECT_EQ(states, (Words{"closing", "done"}));
    EXPECT_FALSE(infra::exists(infra::path(device)));
    EXPECT_FALSE(infra::exists(infra::path("/conn/live/0/dev") / gid));
    EXPECT_EQ(infra::testing::logged_lines("dev").back(), "[info] /dev/live/" + gid + " released");
    // A verb held from before the release must answer with an error once its device is gone, and a
    // second release by id finds nothing bound.
    EXPECT_EQ(adopt_verb->invoke(context, {"adopt", "5"}).error(), "the device is no longer bound");
    EXPECT_EQ(release_device(gid).error(), "/dev/live/" + gid + " is not bound");
}

TEST_F(ReleaseTest, AdoptionMakesItsLinksAndRefusesWhatIsNotItsToTake) {
    // With no --role the link takes the role "data", which shows up both under owned-links and as
    // the device's own data link.
    Ran ran = adopt({"5"});
    EXPECT_EQ(ran.status, 0) << ran.error;
    EXPECT_EQ(ran.out, green(fmt::format("/dev/live/{} owns /conn/live/5", gid)));
    EXPECT_EQ(target(device + "/owned-links/data"), "/conn/live/5");
    EXPECT_EQ(target(device + "/data"), "/conn/live/5");
    EXPECT_EQ(adopt({"6", "--role=relay"}).status, 0);
    EXPECT_EQ(target(device + "/owned-links/relay"), "/conn/live/6");
    // Adopting under another role leaves the data link where it was.
    EXPECT_EQ(target(device + "/data"), "/conn/live/5");
    // A second device, bound on link 1, gives the table a foreign primary link and a place from
    // which to try for link 5.
    const std::string other = bind("jqq", "1");

    const std::string usage = "use adopt <link> [--role=data|relay|...] for a dedicated device connection";
    const std::string role = "the connection role must contain only letters, digits, '-' or '_'";
    struct Case {
        Words words;
        std::string at;
        std::string error;
    };
    // The cases rely on the adoptions above: 5 holds "data" and 6 holds "relay" on the first
    // device. The last case names 6 without a role, so it asks for "data" and is told that this
    // role is taken. An empty `at` again means the first device.
    const std::vector<Case> cases = {
        {{}, "", usage},
        {{"5", "6"}, "", usage},
        {{"5", "--role=a/b"}, "", role},
        {{"5", "--role="}, "", role},
        {{"5", "--bogus"}, "", infra::parse_args({"adopt", "--bogus"}, {"--role="}).error()},
        {{"/conn/x/5"}, "", "/conn/x/5: a link lives under /conn/live — /conn/bin/list shows what is open"},
        {{"0", "--role=again"}, "", "this is a device's primary connection; adopt a dedicated link instead"},
        {{"1", "--role=again"}, "", "this is a device's primary connection; adopt a dedicated link instead"},
        {{"5", "--role=again"}, other, "this connection already belongs to a device"},
        {{"6"}, "", "this device already owns a 'data' link; close it before replacing it"},
    };
    for (const auto& c : cases) EXPECT_EQ(adopt(c.words, c.at).error, c.error) << fmt::format("{}", c.words.size());
    // A link that does not exist is reported as printed output with status 1, unlike the cases
    // above, which come back as the verb's error.
    Ran missing = adopt({"9", "--role=x"});
    EXPECT_EQ(missing.out, red("/conn/live/9: no such link"));
    EXPECT_EQ(missing.status, 1);
}

TEST_F(ReleaseTest, AStaleRoleIsDroppedButItsDanglingNodeStays) {
    ASSERT_EQ(adopt({"5"}).status, 0);
    // Removes the link behind the device's back, so the device still records a role whose link no
    // longer exists.
    ASSERT_TRUE(infra::unchecked::remove("/conn/live/5"));
    link("7");
    Ran again = adopt({"7"});
    // The role counts as free again, but the node owned-links/data still stands in the way of the
    // new one. The expected text comes from making a colliding insert at the same path, so the
    // test does not fix the wording of the tree's own error.
    EXPECT_EQ(again.error, infra::unchecked::insert(infra::path(device) / "owned-links/data",
                                                    std::make_shared<infra::MemDir>(), nullptr)
                               .error());
    EXPECT_EQ(target(device + "/owned-links/data"), "/conn/live/5");
    // The role was given up again, so once the old nodes are gone it adopts.
    ASSERT_TRUE(infra::unchecked::remove(infra::path(device) / "owned-links/data"));
    // Both places that show the data link have to be cleared, since adoption makes a node in each.
    ASSERT_TRUE(infra::unchecked::remove(infra::path(device) / "data"));
    EXPECT_EQ(adopt({"7"}).status, 0);
    EXPECT_EQ(release().status, 0);
    // Link 5 was already gone, so 7 is the only one the release had to close.
    EXPECT_EQ(closed(), Words{"7"});
}

TEST_F(ReleaseTest, AFailedCloseLeavesTheDeviceForARetryThatClosesOnlyWhatIsLeft) {
    ASSERT_EQ(adopt({"5", "--role=a"}).status, 0);
    ASSERT_EQ(adopt({"6", "--role=b"}).status, 0);
    // Link 5 closes normally and 6 fails, which leaves the release half done.
    close_fails("6", true);
    Ran failed = release();
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, red("/conn/live/6: close returned a failure"));
    EXPECT_EQ(read(device + "/release/state"), "failed");
    EXPECT_EQ(read(device + "/release/error"), "/conn/live/6: close returned a failure");
    EXPECT_TRUE(infra::exists(infra::path(device)));
    // A device whose release has failed stays bound but blocked: the same binding cannot be
    // published again, and the adoption below is refused too. The way forward is another release.
    EXPECT_EQ(run({"/dev/bin/publish", "jqq", "0", "3"}).error,
              "this device is being released; retry after it is gone");
    link("8");
    EXPECT_EQ(adopt({"8", "--role=c"}).error, "this device is being released; it cannot adopt a link");
    close_fails("6", false);
    EXPECT_EQ(release().status, 0);
    // Attempts are recorded whether or not they succeed: 5 and 6 from the first release, then 6
    // alone from the retry. A second 5 would mean the retry had started over.
    EXPECT_EQ(closed(), (Words{"5", "6", "6"}));
    EXPECT_FALSE(infra::exists(infra::path(device)));
}

TEST_F(ReleaseTest, ALinkThatIsGoneIsSkipped) {
    ASSERT_EQ(adopt({"5"}).status, 0);
    ASSERT_TRUE(infra::unchecked::remove("/conn/live/5"));
    EXPECT_EQ(release().status, 0);
    // The owned link vanished before the release, so no close is attempted and the release still
    // succeeds.
    EXPECT_TRUE(closed().empty());
}

TEST_F(ReleaseTest, DroppingTheInstanceClosesOwnedLinksFromTheDestructor) {
    ASSERT_EQ(adopt({"5", "--role=a"}).status, 0);
    ASSERT_EQ(adopt({"6", "--role=b"}).status, 0);
    // Dropping has no caller to hand a close failure to, so the command still returns 0 and the
    // failure ends up in the log.
    close_fails("6", true);
    Ran dropped = run({"/dev/bin/drop", gid});
    EXPECT_EQ(dropped.status, 0) << dropped.out << dropped.error;
    // The closes are waited for instead of being expected as soon as the drop returns.
    EXPECT_TRUE(eventually([&] { return closed().size() == 2; }));
    EXPECT_EQ(closed(), (Words{"5", "6"}));
    EXPECT_FALSE(infra::exists(infra::path(device)));
    EXPECT_EQ(infra::testing::logged_lines("dev").back(),
              "[error] /conn/live/6: owned link cleanup failed: close returned a failure");
}

TEST_F(ReleaseTest, DeletingALinkReleasesEveryDeviceOnItAndOnlyThose) {
    // Two devices share link 0 and a third sits on link 1, so the test can tell release by link
    // from release of everything.
    const std::string second = bind("jqq", "0", "4");
    const std::string elsewhere = bind("jqq", "1", "3");
    ASSERT_EQ(adopt({"5"}, second).status, 0);
    ASSERT_TRUE(infra::unchecked::remove("/conn/live/0"));
    EXPECT_FALSE(infra::exists(infra::path(device)));
    EXPECT_FALSE(infra::exists(infra::path(second)));
    EXPECT_TRUE(infra::exists(infra::path(elsewhere)));
    // Link 5, owned by the second device, is closed along with it. The deleted primary link is not
    // closed again.
    EXPECT_EQ(closed(), Words{"5"});
}

TEST_F(ReleaseTest, ADeletionOfAnotherLinkNodeOfTheSameNameReleasesNothing) {
    auto live = infra::resolve("/conn/live");
    ASSERT_TRUE(live);
    // The id of link 1 is borrowed to stand for a node other than the one the device is bound on.
    const std::uint64_t other = live->node->child("1")->id();
    // The name matches the device's link but the id does not, as when a deletion notice refers to
    // a different node of that name. It must be ignored.
    infra::Event stale{.kind = infra::event_kind::deleted, .name = "0", .child_id = other};
    live->node->notify(stale);
    EXPECT_TRUE(infra::exists(infra::path(device)));
    // Without a child id the name alone decides, so this event does release the device, although
    // no link was really removed.
    infra::Event plain{.kind = infra::event_kind::deleted, .name = "0"};
    live->node->notify(plain);
    EXPECT_FALSE(infra::exists(infra::path(device)));
}

TEST_F(ReleaseTest, ASecondReleaseWhileOneRunsIsRefused) {
    ASSERT_EQ(adopt({"5"}).status, 0);
    Ran inner;
    // The hook runs while the outer release is closing link 5, so the inner call meets a release
    // in progress. It has to be refused at once; waiting for the outer one here would never end.
    on_close = [&](const std::string&) { inner = release(); };
    EXPECT_EQ(release().status, 0);
    EXPECT_EQ(inner.status, 1);
    EXPECT_EQ(inner.out, red("device release is already running; wait for release/state"));
}

TEST_F(ReleaseTest, AReleaseAskedForInsideTheDevicesOwnAdoptionIsRefused) {
    infra::Result<void> inner;
    infra::Watch watch = infra::add_watch(infra::path(device), [&](const infra::Event& event) {
        // The creation of owned-links is announced from within the adoption, so this callback asks
        // for a release while the adoption is still under way.
        if (event.kind == infra::event_kind::created && event.name == "owned-links") inner = release_device(gid);
    });
    EXPECT_EQ(adopt({"5"}).status, 0);
    watch.cancel();
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error(), "device release requested during adoption; retry release outside its callback");
    // The refused request leaves "failed" as the state, yet the adoption itself succeeded and a
    // later release from outside goes through and closes the link.
    EXPECT_EQ(read(device + "/release/state"), "failed");
    EXPECT_EQ(release().status, 0);
    EXPECT_EQ(closed(), Words{"5"});
}

TEST_F(ReleaseTest, ExtensionsComeFromTheCatalogAndGoWithTheDevice) {
    Ran made = run({device + "/bin/extend", "note"});
    EXPECT_EQ(made.status, 0) << made.error;
    EXPECT_EQ(made.answer, device + "/extensions/note");
    // Note makes nothing of its own, so the src directory does not come from its constructor.
    EXPECT_TRUE(infra::is_dir(infra::path(device) / "extensions/note/src"));
    EXPECT_EQ(run({device + "/bin/extend", "note"}).error, device + "/extensions/note: already there");
    EXPECT_EQ(run({device + "/bin/extend", "nobody"}).error, "nobody: no such kind in /extensions");
    EXPECT_EQ(run({device + "/bin/extend"}).error, "use extend <extension type>");
    // An extension type is a plain name; one with a slash gets the usage text, not a catalog
    // lookup.
    EXPECT_EQ(run({device + "/bin/extend", "a/b"}).error, "use extend <extension type>");
    EXPECT_EQ(release().status, 0);
}

TEST_F(ReleaseTest, ATaskOfTheDeviceCannotReleaseItButClosingItsLinkStillDoes) {
    ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/script", "-- a run", nullptr));
    infra::testing::FakeStarter starter;
    // The body may run on another thread than the test, so the result it leaves is guarded and
    // then polled for below.
    std::mutex seen_mutex;
    std::optional<infra::Result<int>> seen;
    starter.body = [&](infra::testing::ScriptRun&) {
        // This release is asked for from inside a run of the device. Stopping the device means
        // ending that run, so the request is refused and not waited on.
        auto ran = infra::run_node(infra::path(device) / "bin/release", {});
        std::lock_guard lock(seen_mutex);
        seen = ran;
    };
    ASSERT_EQ(run({device + "/bin/run", "own", "/mnt/mem/script"}).status, 0);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(seen_mutex);
        return seen.has_value();
    })) << "the run never released";
    // The refusal is an ordinary exit status of 1, not an error of run_node; the reason is left in
    // release/error.
    EXPECT_EQ(*seen, 1);
    EXPECT_EQ(read(device + "/release/error"), "device stop requested: release it from outside its own task");

    // The link closed from the device's own run: the release finishes on a worker.
    const std::string second = bind("jqq", "1", "2");
    starter.body = [&](infra::testing::ScriptRun&) { (void)infra::run_node("/conn/live/1/bin/close", {}); };
    ASSERT_EQ(run({second + "/bin/run", "closer", "/mnt/mem/script"}).status, 0);
    EXPECT_TRUE(eventually([&] { return !infra::exists(infra::path(second)); })) << "the device outlived its link";
    // The first device outlived its refused release and can still be released from outside.
    EXPECT_EQ(release().status, 0);
}

TEST_F(ReleaseTest, ReleaseRacingAdoptionsClosesEveryLinkThatWasAdopted) {
    constexpr int count = 24;
    for (int i = 0; i < count; ++i) link(fmt::format("r{}", i));
    // Resolved before the race, so the adopter can go on calling the verb after the device's path
    // has gone.
    auto adopt_verb = infra::resolve(infra::path(device) / "bin/adopt")->node;
    // Both threads wait here, so neither gets a head start and the release can land anywhere among
    // the adoptions.
    std::barrier start(2);
    std::atomic<int> adopted{0};
    std::vector<std::string> refusals;
    {
        std::jthread adopter([&] {
            // The adopter has a context and output of its own, so its text does not mix with that
            // of the fixture's context.
            infra::ExecContext mine;
            auto out = std::make_shared<infra::testing::Capture>();
            mine.out = std::make_shared<infra::Out>(out);
            start.arrive_and_wait();
            for (int i = 0; i < count; ++i) {
                // Each link gets a role of its own, so a clash of roles can never be the reason
                // for a refusal.
                auto ran = adopt_verb->invoke(mine, {"adopt", fmt::format("r{}", i), fmt::format("--role=r{}", i)});
                const std::string printed = out->take();
                if (ran && *ran == 0)
                    ++adopted;
                else
                    refusals.push_back(ran ? printed : ran.error());
            }
        });
        std::jthread releaser([&] {
            start.arrive_and_wait();
            EXPECT_TRUE(release_device(gid));
        });
    }
    // Both threads were joined at the end of the block above, so the counter and the refusals can
    // be read without a lock.
    EXPECT_FALSE(infra::exists(infra::path(device)));
    // This is the rule under test: the closes match the successful adoptions in number. An
    // adoption that slipped in after the release had gathered its links would leave one link open
    // and make the counts differ.
    EXPECT_EQ(static_cast<int>(closed().size()), adopted.load());
    // How many refusals occur depends on timing, so only their reasons are checked: release under
    // way, or device already gone, the latter in two wordings.
    for (const auto& why : refusals)
        EXPECT_TRUE(why == "this device is being released; it cannot adopt a link" ||
                    why == "the device is no longer bound" || why == red("/dev/live/" + gid + " is not bound"))
            << why;
}

}  // namespace
}  // namespace dev::testing
