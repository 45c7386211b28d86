/*
 * Tests the registry of kinds and its publication in the tree. Registering checks a record,
 * normalises its catalog and stores it; the boot phase or `publish_kind_roots` then turns stored
 * records into directories and commands. The first group of tests needs no tree and looks at
 * names, duplicates, lookup and module scopes. The second uses the tree fixture and checks when
 * publication happens, that it can be repeated, and what it does with nodes that are already
 * there.
 */
#include "infra/plugins/kinds.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "../tree_fixture.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node_ref.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/values.hpp"

namespace infra {
namespace {

using testing::thrown_by;
using testing::TreeTest;

// Counts calls of `define_about`, which shows how often a kind's directory was defined.
std::atomic<int> defines{0};

infra::Result<std::shared_ptr<void>> make_int(const NodeRef&, const path&, Owner&, const std::vector<std::string>&) {
    return std::make_shared<int>(1);
}
// Differs from `make_int` so that a test can offer the same kind name with another maker.
infra::Result<std::shared_ptr<void>> make_other(const NodeRef&, const path&, Owner&, const std::vector<std::string>&) {
    return std::make_shared<int>(2);
}
// Receives the kind's registered path and adds a node below it; the owner passed in is the one
// that holds that node.
void define_about(const path& registration, Owner& owner) {
    ++defines;
    (void)put(registration / "about", "a test kind", &owner);
}

TEST(KindRegistry, RefusesWhatIsNotACatalogNameAndMaker) {
    const std::string needs = "a kind needs an absolute catalog, a name and a maker";
    const std::string normalised = "a kind name must be a normalized relative catalog path";
    struct Case {
        KindInfo kind;
        std::string message;
    };
    // The first four cases lack a required part; the others have a path that is not relative and
    // normalised. The last name is built with an explicit length of 3, since a plain C string
    // would end at the zero byte and pass as `a`.
    const Case cases[] = {
        {{"", "x", nullptr, make_int}, needs},
        {{"panels", "x", nullptr, make_int}, needs},
        {{"/panels", "", nullptr, make_int}, needs},
        {{"/panels", "x", nullptr, nullptr}, needs},
        {{"/panels", "/x", nullptr, make_int}, normalised},
        {{"/panels", "x/", nullptr, make_int}, normalised},
        {{"/panels", "a//b", nullptr, make_int}, normalised},
        {{"/panels", "a/./b", nullptr, make_int}, normalised},
        {{"/panels", "../b", nullptr, make_int}, normalised},
        {{"/panels", "..", nullptr, make_int}, normalised},
        {{"/panels", std::string("a\0b", 3), nullptr, make_int}, normalised},
    };
    for (const auto& c : cases) {
        // Each record is registered twice, once for the exception type and once for its text; a
        // refused record is not stored, so the second call fails for the same reason.
        EXPECT_THROW(register_kind(c.kind), std::invalid_argument) << c.kind.name;
        EXPECT_EQ(thrown_by([&] { register_kind(c.kind); }), c.message) << c.kind.catalog << " " << c.kind.name;
    }
}

TEST(KindRegistry, TheCatalogIsNormalisedAndTheSameRecordTwiceIsNoError) {
    // Counts from the present size because the registry may already hold kinds from other tests.
    std::size_t before = registered_kinds().size();
    // The trailing slash is removed before records are compared, so the next call offers an
    // identical record and adds nothing.
    register_kind({"/panels/", "view/trend", define_about, make_int});
    register_kind({"/panels", "view/trend", define_about, make_int});
    ASSERT_EQ(registered_kinds().size(), before + 1);
    EXPECT_EQ(registered_kinds().back().catalog, "/panels");
    EXPECT_EQ(kind_path(registered_kinds().back()).str(), "/panels/registered/view/trend");
    EXPECT_EQ(live_dir("/panels").str(), "/panels/live");
    // Only the define function differs here, and that is enough to make it a conflict instead of a
    // repeat.
    EXPECT_EQ(thrown_by([] {
                  register_kind({"/panels", "view/trend", nullptr, make_int});
              }),
              "kind already registered: /panels/registered/view/trend");
    EXPECT_EQ(thrown_by([] {
                  register_kind({"/panels", "view/trend", define_about, make_other});
              }),
              "kind already registered: /panels/registered/view/trend");
}

TEST(KindRegistry, FindsByFullNameOrByAUniqueShortName) {
    register_kind({"/tools", "tool/edit", nullptr, make_int});
    register_kind({"/tools", "view/edit", nullptr, make_int});
    register_kind({"/tools", "edit/deep/path", nullptr, make_int});
    register_kind({"/solo", "tool/edit", nullptr, make_int});
    register_kind({"/dev", "device", nullptr, make_int});
    register_kind({"/dev", "usb/device2", nullptr, make_int});

    // A short name is matched against the last segment: `tool/edit` and `view/edit` both fit,
    // while `edit/deep/path` ends in `path` and does not.
    EXPECT_EQ(find_kind("/tools", "edit").error(), "edit: ambiguous kind in /tools; use its full registered name");
    EXPECT_EQ(find_kind("/tools", "tool/edit")->name, "tool/edit");
    EXPECT_EQ(find_kind("/tools", "view/edit")->name, "view/edit");
    EXPECT_EQ(find_kind("/tools", "path")->name, "edit/deep/path");
    EXPECT_EQ(find_kind("/solo", "edit")->name, "tool/edit");
    EXPECT_EQ(find_kind("/dev", "device")->name, "device");
    EXPECT_EQ(find_kind("/dev", "device2")->name, "usb/device2");
    // `usb` is only the first segment of `usb/device2`, so it does not match.
    EXPECT_EQ(find_kind("/dev", "usb").error(), "usb: no such kind in /dev");
    // Lookup compares the catalog as written; unlike registration, it does not remove the trailing
    // slash.
    EXPECT_EQ(find_kind("/tools/", "tool/edit").error(), "tool/edit: no such kind in /tools/");
}

TEST(KindRegistry, InsideAModuleScopeAKindWaitsAndIsKeyedByCatalogAndName) {
    {
        // While the scope is open, registrations are held back, so the lookup below finds nothing
        // until `commit`.
        ModuleScope scope("lib");
        register_kind({"/stages", "sink", nullptr, make_int});
        EXPECT_FALSE(find_kind("/stages", "sink"));
        // The held records are checked against each other too, so the clash is reported at once
        // and not at the commit.
        EXPECT_EQ(thrown_by([] {
                      register_kind({"/stages", "sink", nullptr, make_other});
                  }),
                  "duplicate registration in module: kind:/stages/sink");
        scope.commit();
    }
    // The first maker was kept; the refused duplicate did not replace it.
    EXPECT_EQ(find_kind("/stages", "sink")->make, make_int);
}

class KindCatalogs : public TreeTest {};

TEST_F(KindCatalogs, TheBootPhasePublishesEachCatalogOnce) {
    // Other tests may have raised the counter, so it is reset for the exact counts below.
    defines = 0;
    register_kind({"/panels", "view/trend", define_about, make_int});
    register_kind({"/panels", "device", nullptr, make_int});
    // Before the tree's boot phase nothing is published.
    EXPECT_FALSE(exists(path("/panels")));
    run_startups(Startup::boot);
    EXPECT_TRUE(is_dir(path("/panels/live")));
    Meta live = unchecked::stat(path("/panels/live"));
    EXPECT_EQ(live.caption, "What is open");
    EXPECT_EQ(live.hint, "Instances created by this catalog");
    EXPECT_TRUE(is_executable(path("/panels/bin/drop")));
    // Reading a command node gives its usage text.
    EXPECT_EQ(unchecked::read(path("/panels/bin/drop")).value(), "<id> — let one go, with everything in it");
    EXPECT_TRUE(is_executable(path("/panels/registered/view/trend/bin/create")));
    EXPECT_EQ(unchecked::read(path("/panels/registered/view/trend/bin/create")).value(),
              "[id] [address] [options] — make one: answers its address");
    EXPECT_TRUE(is_executable(path("/panels/registered/device/bin/create")));
    EXPECT_EQ(unchecked::read(path("/panels/registered/view/trend/about")).value(), "a test kind");
    // Two kinds were registered, but `device` has no define function, so there is one call.
    EXPECT_EQ(defines.load(), 1);

    // Publishing again calls the define function once more, so such a function must tolerate
    // finding its nodes already there; the commands are not duplicated.
    publish_kind_roots();
    EXPECT_EQ(defines.load(), 2);
    EXPECT_EQ(unchecked::list_names(path("/panels/bin")), std::vector<std::string>{"drop"});
    EXPECT_EQ(unchecked::list_names(path("/panels/registered/view/trend/bin")), std::vector<std::string>{"create"});
}

TEST_F(KindCatalogs, AKindRegisteredAfterBootIsPublishedAtOnceButNotInsideAScope) {
    run_startups(Startup::boot);
    // The boot phase is over, so registration itself must publish the kind.
    register_kind({"/conn", "tcp", nullptr, make_int});
    EXPECT_TRUE(is_executable(path("/conn/registered/tcp/bin/create")));
    {
        // The commit makes the kind known to lookup but does not touch the tree; whoever commits
        // has to call `publish_kind_roots` afterwards.
        ModuleScope scope("lib");
        register_kind({"/conn", "udp", nullptr, make_int});
        scope.commit();
    }
    EXPECT_TRUE(find_kind("/conn", "udp"));
    EXPECT_FALSE(exists(path("/conn/registered/udp")));
    publish_kind_roots();
    EXPECT_TRUE(is_executable(path("/conn/registered/udp/bin/create")));
}

TEST_F(KindCatalogs, ACaptionSetEarlierStays) {
    // Creates the live directory before the catalog does, with a caption of its own that
    // publication must not overwrite.
    ASSERT_TRUE(unchecked::mkdirp(path("/stages/live"), nullptr, true));
    Meta mine;
    mine.caption = "Running stages";
    ASSERT_TRUE(unchecked::set_meta(path("/stages/live"), mine));
    register_kind({"/stages", "csv", nullptr, make_int});
    run_startups(Startup::boot);
    EXPECT_EQ(unchecked::stat(path("/stages/live")).caption, "Running stages");
    EXPECT_TRUE(is_executable(path("/stages/bin/drop")));
}

TEST_F(KindCatalogs, ANodeInTheWayFailsThePublication) {
    ASSERT_TRUE(unchecked::mkdirp(path("/services/registered"), nullptr, true));
    // Puts a plain value where publication needs a directory: `mcp/server` requires `mcp` to have
    // children.
    ASSERT_TRUE(unchecked::mkvalue(path("/services/registered/mcp"), "a value", nullptr));
    register_kind({"/services", "mcp/server", nullptr, make_int});
    // The failure leaves `run_startups` as an exception, so a blocked kind is not passed over
    // silently.
    EXPECT_THROW(run_startups(Startup::boot), std::runtime_error);
    // The catalog's own part stands.
    EXPECT_TRUE(is_executable(path("/services/bin/drop")));
}

}  // namespace
}  // namespace infra
