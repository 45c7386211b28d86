/*
 * Tests how instances of registered kinds are made, looked up and let go, both through the
 * functions and through the `create` and `drop` commands. The fixture registers five kinds under
 * `/conn`, one that works and four that fail in different ways, then runs the boot phase so that
 * the commands exist. The makers write what they were given into the shared `seen`, which the
 * tests read afterwards. The last two tests need no tree and check only the generator of instance
 * names, whose counter is shared by the whole process.
 */
#include "infra/plugins/instances.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <stdexcept>
#include <string>

#include "../tree_fixture.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/exec/system_session.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node_ref.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/values.hpp"

namespace infra {
namespace {

using testing::error_of;
using testing::TreeTest;

// What the makers saw and made, for the test to look at.
struct Seen {
    std::vector<std::string> options;
    std::string address;
    // Weak, so that watching the object does not keep it alive: `expired()` turns true once the
    // last real holder lets go.
    std::weak_ptr<int> object;
    std::function<void()> during;  // runs inside the maker
};
// A global because makers are plain functions with no place for test state; the fixture clears it
// before and after each test so that no `during` callback carries over.
Seen seen;

// The one maker that succeeds. It runs `during` before it publishes or creates anything, so a test
// can drop the instance halfway. The result of the publication is ignored, so the maker still
// returns an object after such a drop, and the caller has to deal with it.
infra::Result<std::shared_ptr<void>> make_counter(const NodeRef& dir, const path& address, Owner& owner,
                                                  const std::vector<std::string>& options) {
    seen.options = options;
    seen.address = address.str();
    if (seen.during) seen.during();
    (void)owner.publish_value(*dir.node, "state", "idle");
    auto object = std::make_shared<int>(42);
    seen.object = object;
    return object;
}
// Publishes a node before it fails, so the tests can check that a half-built instance is cleared
// away.
infra::Result<std::shared_ptr<void>> make_failing(const NodeRef& dir, const path&, Owner& owner,
                                                  const std::vector<std::string>&) {
    (void)owner.publish_value(*dir.node, "partial", "x");
    return infra::fail("the port is busy");
}
// Throws a `std::exception`, whose text is expected to become the error message.
infra::Result<std::shared_ptr<void>> make_throwing(const NodeRef&, const path&, Owner&,
                                                   const std::vector<std::string>&) {
    throw std::runtime_error("maker blew up");
}
// Throws an `int`, which carries no message, to reach the handling of unknown exceptions.
infra::Result<std::shared_ptr<void>> make_throwing_other(const NodeRef&, const path&, Owner&,
                                                         const std::vector<std::string>&) {
    throw 7;
}
// Reports success but holds a null pointer, which must be refused separately from an ordinary
// failure.
infra::Result<std::shared_ptr<void>> make_null(const NodeRef&, const path&, Owner&, const std::vector<std::string>&) {
    return std::shared_ptr<void>();
}

class Instances : public TreeTest {
protected:
    void SetUp() override {
        seen = {};
        // Runs before every test with the same records; registering an identical record again is
        // accepted.
        for (const KindInfo& kind : {KindInfo{"/conn", "link/counter", nullptr, make_counter},
                                     KindInfo{"/conn", "failing", nullptr, make_failing},
                                     KindInfo{"/conn", "throwing", nullptr, make_throwing},
                                     KindInfo{"/conn", "throwing-other", nullptr, make_throwing_other},
                                     KindInfo{"/conn", "null", nullptr, make_null}})
            register_kind(kind);
        // Comes after the registrations so that this phase publishes `/conn` with its commands.
        run_startups(Startup::boot);
    }
    void TearDown() override { seen = {}; }

    // Returns the session's own context by reference, so a change made through it, such as a new
    // working directory, affects later commands.
    ExecContext& context() { return system_session()->context; }
    // Gives only the newest record of the system terminal, or an empty string if there is none, so
    // read it right after the command under test.
    std::string last_output() {
        auto record = unchecked::read_latest(path("/tty/system/out"));
        return record ? record->bytes : std::string();
    }
    // Runs a verb in the system session with the words given after its own.
    infra::Result<int> run(std::string_view verb, std::vector<std::string> words) {
        return run_node(path(verb), std::move(words));
    }
};

TEST_F(Instances, GeneratedIdsDifferAndGrow) {
    // An empty id asks for a generated one, which is written back into the string.
    std::string first, second;
    auto a = make_instance("/conn", "link/counter", first, path("/"), {});
    auto b = make_instance("/conn", "counter", second, path("/"), {});
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_NE(first, second);
    // Compared as numbers because text order would put "10" before "9".
    EXPECT_GT(std::stoull(second), std::stoull(first));
    EXPECT_EQ(a->str(), "/conn/live/" + first);
    EXPECT_EQ(list_instances("/conn"), (std::vector<std::string>{first, second}));
}

TEST_F(Instances, AGeneratedIdThatIsTakenIsSkipped) {
    // Takes a name and then sets the counter back to it, so the next generated name is sure to hit
    // the node placed there below.
    std::string taken = next_instance_name();
    set_next_instance_name_for_testing(std::stoull(taken));
    ASSERT_TRUE(unchecked::mkvalue(path("/conn/live") / taken, "someone's", nullptr));
    std::string id;
    ASSERT_TRUE(make_instance("/conn", "counter", id, path("/"), {}));
    EXPECT_NE(id, taken);
    EXPECT_EQ(unchecked::read(path("/conn/live") / taken).value(), "someone's");
    // The foreign value sits in the live directory but is not listed, since no maker made it.
    EXPECT_EQ(list_instances("/conn"), std::vector<std::string>{id});
}

TEST_F(Instances, TheDirectoryShowsWhatItIsAboutItsDefinitionAndItsKind) {
    // A non-empty id is used as given.
    std::string id = "7";
    auto made = make_instance("/conn", "counter", id, path("/dev/x"), {"a", "b"});
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(unchecked::read(path("/conn/live/7/about")).value(), "/dev/x\n");
    // The kind was asked for as `counter`, yet the link leads to its full registered name, while
    // the `kind` file keeps the word that was used.
    EXPECT_EQ(read_symlink(path("/conn/live/7/definition")).value().str(), "/conn/registered/link/counter");
    EXPECT_TRUE(is_dir(path("/conn/live/7/definition/bin")));
    EXPECT_EQ(unchecked::read(path("/conn/live/7/kind")).value(), "counter\n");
    EXPECT_EQ(unchecked::read(path("/conn/live/7/state")).value(), "idle");
    EXPECT_EQ(seen.address, "/conn/live/7");
    EXPECT_EQ(seen.options, (std::vector<std::string>{"a", "b"}));
    // The object is stored without its type; this cast is valid only because `make_counter` made
    // an `int`.
    EXPECT_EQ(*std::static_pointer_cast<int>(instance_object("/conn", "7")), 42);
    ASSERT_NE(instance_owner("/conn", "7"), nullptr);
    EXPECT_EQ(instance_owner("/conn", "7")->state()->name(), "/conn/live/7");

    // The address `/` stands for no address, so no `about` file is written.
    std::string plain = "8";
    ASSERT_TRUE(make_instance("/conn", "link/counter", plain, path("/"), {}));
    EXPECT_FALSE(exists(path("/conn/live/8/about")));
    EXPECT_EQ(unchecked::read(path("/conn/live/8/kind")).value(), "link/counter\n");
}

TEST_F(Instances, AFailedMakingLeavesNothing) {
    struct Case {
        const char* kind;
        std::string message;
    };
    const Case cases[] = {
        {"failing", "the port is busy"},
        {"throwing", "maker blew up"},
        {"throwing-other", "the maker threw an unknown exception"},
        {"null", "the maker returned no object"},
        {"nothing", "nothing: no such kind in /conn"},
    };
    for (const auto& c : cases) {
        std::string id;
        EXPECT_EQ(error_of(make_instance("/conn", c.kind, id, path("/"), {})), c.message) << c.kind;
    }
    // Covers the `partial` node from `make_failing` too: neither it nor its directory may remain.
    EXPECT_TRUE(unchecked::list_names(path("/conn/live")).empty());
    std::string given = "taken";
    ASSERT_TRUE(make_instance("/conn", "counter", given, path("/"), {}));
    // A given id that is taken is refused, whereas a generated one would be skipped.
    EXPECT_EQ(error_of(make_instance("/conn", "counter", given, path("/"), {})),
              "/conn/live/taken: already exists — adopt_over replaces on purpose");
    // The id becomes one segment below `/conn/live`, so these names would point at another
    // directory or a deeper one.
    for (std::string bad : {".", "..", "a/b"})
        EXPECT_EQ(error_of(make_instance("/conn", "counter", bad, path("/"), {})),
                  "an instance's name is one word, not a path");
}

TEST_F(Instances, RemovingTheDirectoryReleasesTheObject) {
    std::string id = "gone";
    ASSERT_TRUE(make_instance("/conn", "counter", id, path("/"), {}));
    ASSERT_FALSE(seen.object.expired());
    // Removes the node directly instead of using `drop`; the object must go with it, so nothing
    // outside the tree may hold it.
    ASSERT_TRUE(unchecked::remove(path("/conn/live/gone")));
    EXPECT_TRUE(seen.object.expired());
    EXPECT_EQ(instance_object("/conn", "gone"), nullptr);
}

TEST_F(Instances, DroppingAnInstanceClosesItsOwner) {
    std::string id = "d";
    ASSERT_TRUE(make_instance("/conn", "counter", id, path("/"), {}));
    ASSERT_EQ(run("/conn/bin/drop", {"d"}).value(), 0);
    EXPECT_EQ(last_output(), "\033[92m/conn/live/d: gone\033[0m\n");
    EXPECT_FALSE(exists(path("/conn/live/d")));
    EXPECT_TRUE(seen.object.expired());
    EXPECT_EQ(instance_object("/conn", "d"), nullptr);
    EXPECT_TRUE(list_instances("/conn").empty());

    // Dropping is idempotent: a name that never existed gives the same answer and exit code as a
    // real drop.
    ASSERT_EQ(run("/conn/bin/drop", {"never-was"}).value(), 0);
    EXPECT_EQ(last_output(), "\033[92m/conn/live/never-was: gone\033[0m\n");
    // A node put there by someone else has no instance behind it, so `drop` refuses it and returns
    // 1.
    ASSERT_TRUE(unchecked::mkvalue(path("/conn/live/plain"), "x", nullptr));
    EXPECT_EQ(run("/conn/bin/drop", {"plain"}).value(), 1);
    EXPECT_NE(last_output().find("/conn/live/plain: not this catalog's to drop — whoever made it owns it"),
              std::string::npos);
    EXPECT_EQ(run("/conn/bin/drop", {}).value(), 1);
    EXPECT_NE(last_output().find("usage: drop <id>"), std::string::npos);
    EXPECT_EQ(run("/conn/bin/drop", {""}).value(), 1);
}

TEST_F(Instances, DroppingAnInstanceBeingMadeEndsTheMaking) {
    // The drop succeeds while the maker is still running. The maker then creates its object
    // anyway, so `make_instance` must notice afterwards that the instance is gone, return an error
    // and release the object.
    seen.during = [] { ASSERT_EQ(run_node(path("/conn/bin/drop"), {"early"}).value(), 0); };
    std::string id = "early";
    EXPECT_EQ(error_of(make_instance("/conn", "counter", id, path("/"), {})),
              "/conn/live/early: let go while it was being made");
    EXPECT_FALSE(exists(path("/conn/live/early")));
    EXPECT_TRUE(seen.object.expired());
}

TEST_F(Instances, CreateTakesItsIdAndAddressFromTheWords) {
    *context().cwd = "/dev";
    // The first plain word is the id and the path is the address; the 9 after `--fast` does not
    // replace the id.
    ASSERT_EQ(run("/conn/registered/link/counter/bin/create", {"7", "/dev/x", "--fast", "9"}).value(), 0);
    EXPECT_EQ(last_output(), "/conn/live/7\n");
    // The maker gets the whole command line, including the command's own path, the id and the
    // address.
    EXPECT_EQ(seen.options,
              (std::vector<std::string>{"/conn/registered/link/counter/bin/create", "7", "/dev/x", "--fast", "9"}));
    EXPECT_EQ(unchecked::read(path("/conn/live/7/about")).value(), "/dev/x\n");
    EXPECT_EQ(unchecked::read(path("/conn/live/7/kind")).value(), "link/counter\n");

    // The empty word is ignored and `b` replaces `a` as the id; `usb/port` is relative, so with
    // `/dev` as the working directory the address becomes `/dev/usb/port`.
    ASSERT_EQ(run("/conn/registered/link/counter/bin/create", {"a", "", "b", "usb/port"}).value(), 0);
    EXPECT_EQ(last_output(), "/conn/live/b\n");
    EXPECT_EQ(unchecked::read(path("/conn/live/b/about")).value(), "/dev/usb/port\n");

    // A single dash is an ordinary id, but the double dash is not taken as one.
    ASSERT_EQ(run("/conn/registered/link/counter/bin/create", {"-", "--"}).value(), 0);
    EXPECT_EQ(last_output(), "/conn/live/-\n");

    EXPECT_EQ(run("/conn/registered/failing/bin/create", {}).value(), 1);
    EXPECT_NE(last_output().find("the port is busy"), std::string::npos);
}

TEST_F(Instances, AnInstanceMadeAtAnAddressUsesTheCallersOwner) {
    // Here the caller's owner holds the instance, so its lifetime does not depend on the catalog.
    auto owner = std::make_unique<Owner>("caller");
    ASSERT_TRUE(unchecked::mkdirp(path("/mnt/mem/work"), nullptr, true));
    auto made = make_instance_at("/conn", "counter", path("/mnt/mem/work/c"), *owner, {"x"});
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->str(), "/mnt/mem/work/c");
    // Written without the newline that instances in the live directory have.
    EXPECT_EQ(unchecked::read(path("/mnt/mem/work/c/kind")).value(), "counter");
    EXPECT_EQ(read_symlink(path("/mnt/mem/work/c/definition")).value().str(), "/conn/registered/link/counter");
    EXPECT_FALSE(exists(path("/mnt/mem/work/c/about")));
    // Options arrive exactly as passed, with no command path in front.
    EXPECT_EQ(seen.options, std::vector<std::string>{"x"});
    EXPECT_TRUE(list_instances("/conn").empty());
    EXPECT_EQ(error_of(make_instance_at("/conn", "counter", path("/mnt/mem/work/c"), *owner, {})),
              "/mnt/mem/work/c: already there");
    // The caller's owner stays open after this failure, so the partial instance must be removed
    // without closing that owner.
    EXPECT_EQ(error_of(make_instance_at("/conn", "failing", path("/mnt/mem/work/f"), *owner, {})), "the port is busy");
    EXPECT_FALSE(exists(path("/mnt/mem/work/f")));
    // Closing the owner takes away both the node and the object.
    owner.reset();
    EXPECT_FALSE(exists(path("/mnt/mem/work/c")));
    EXPECT_TRUE(seen.object.expired());
}

TEST_F(Instances, AHeldKindNeedsAnObject) {
    // The refusal must leave the path free, because the next call uses it.
    EXPECT_EQ(error_of(hang_held_kind(path("/mnt/mem/k"), "thing", nullptr, nullptr)),
              "kind must hold a constructed object");
    ASSERT_TRUE(hang_held_kind(path("/mnt/mem/k"), "thing", std::make_shared<int>(1), nullptr));
    EXPECT_EQ(unchecked::read(path("/mnt/mem/k")).value(), "thing");
}

TEST(InstanceNames, TheLastNameIsHandedOutOnceThenTheGeneratorRefuses) {
    // The last name that can be handed out is 2^64 - 2; the next call must refuse instead of
    // wrapping round to 0.
    set_next_instance_name_for_testing(std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(next_instance_name(), "18446744073709551614");
    EXPECT_THROW(next_instance_name(), std::overflow_error);
    try {
        // A second refusal shows that the failed call did not move the counter on.
        next_instance_name();
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "instance names exhausted; restart the application");
    }
    // The counter outlives this test; left exhausted, it would make every later generated name
    // throw.
    set_next_instance_name_for_testing(1u << 20);
}

TEST(InstanceNames, ThreadsNeverShareAName) {
    // Each thread fills its own vector, so no lock is needed, and the outer vector has its full
    // size before any reference into it is taken.
    std::vector<std::vector<std::string>> taken(4);
    std::vector<std::thread> threads;
    for (auto& mine : taken)
        threads.emplace_back([&mine] {
            for (int i = 0; i < 1000; ++i) mine.push_back(next_instance_name());
        });
    for (auto& t : threads) t.join();
    std::set<std::string> all;
    for (const auto& mine : taken) all.insert(mine.begin(), mine.end());
    // Four threads take 1000 names each; one shared name would make the set smaller than 4000.
    EXPECT_EQ(all.size(), 4000u);
}

}  // namespace
}  // namespace infra
