// The device layer's start-up hook: the reconnection's status values, the layer installed,
// the directories protocols and families register into, and the connect settings.
#include <gtest/gtest.h>

#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"
#include "tests/infra/capture.hpp"

namespace {

// A path that cannot be read comes back as marker text, so a value that was never made is told
// apart from one holding an empty string.
std::string text_at(const infra::path& at) { return infra::unchecked::read(at).value_or("<unreadable>"); }

TEST(DeviceStartup, MakesTheStatusValuesAndInstallsTheLayer) {
    infra::Root root;
    infra::run_startups(infra::Startup::boot);
    EXPECT_EQ(text_at("/startup/connect/state"), "pending");
    // These two must exist and be empty: had the hook not made them, text_at would answer
    // "<unreadable>" and the comparison would fail.
    EXPECT_EQ(text_at("/startup/connect/error"), "");
    EXPECT_EQ(text_at("/startup/connect/link"), "");
    EXPECT_TRUE(infra::is_executable("/dev/bin/publish"));
    EXPECT_TRUE(infra::is_dir("/protocols/registered"));
}

TEST(DeviceStartup, GuaranteesProtocolAndFamilyDirectoriesKeepingWhatIsThere) {
    infra::Root root;
    // p1 arrives with a populated profiles directory and no sims, p2 with neither, so one run
    // covers both keeping what exists and filling in what is missing.
    ASSERT_TRUE(infra::unchecked::mkdirp("/protocols/registered/p1/profiles/mine", nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkdirp("/protocols/registered/p2", nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkdirp("/families/tavrin", nullptr, true));
    // Left over from before: written, not refused.
    ASSERT_TRUE(infra::unchecked::mkdirp("/startup/connect", nullptr, true));
    // The run below must reset this to "pending"; a state kept from an earlier run would claim a
    // link that nobody has made yet.
    ASSERT_TRUE(infra::unchecked::mkvalue("/startup/connect/state", "connected", nullptr));
    infra::run_startups(infra::Startup::boot);
    // The exact list shows both that "mine" survived and that nothing was added beside it.
    EXPECT_EQ(infra::unchecked::list_names("/protocols/registered/p1/profiles"), std::vector<std::string>{"mine"});
    for (const char* dir : {"/protocols/registered/p1/sims", "/protocols/registered/p2/profiles",
                            "/protocols/registered/p2/sims", "/families/tavrin/bin"})
        EXPECT_TRUE(infra::is_dir(dir)) << dir;
    EXPECT_EQ(text_at("/startup/connect/state"), "pending");
}

TEST(DeviceStartup, ARefusedInstallationIsLoggedAndTheRestStillHappens) {
    infra::Root root;
    // A value where the layer's verb goes: the layer cannot hang it.
    ASSERT_TRUE(infra::unchecked::mkdirp("/dev/bin", nullptr, true));
    ASSERT_TRUE(infra::unchecked::insert("/dev/bin/publish", std::make_shared<infra::MemValue>("x"), nullptr));
    // Made before the hook runs, so the bin directory found under it at the end proves that the
    // refusal did not stop the family step.
    ASSERT_TRUE(infra::unchecked::mkdirp("/families/tavrin", nullptr, true));
    infra::run_startups(infra::Startup::boot);
    const auto logged = infra::testing::logged_lines("devices");
    // An assertion rather than an expectation, because logged[0] on the next line needs at least
    // one entry.
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_TRUE(logged[0].starts_with("[error] /dev/live unavailable: ")) << logged[0];
    EXPECT_TRUE(infra::is_dir("/families/tavrin/bin"));
}

TEST(DeviceStartup, DeclaresTheConnectSettings) {
    infra::Root root;
    infra::run_startups(infra::Startup::boot);
    struct Case {
        const char* path;
        const char* value;
        const char* title;
        // Null means the setting must carry no "settings.choices" entry at all, which differs from
        // carrying an empty one.
        const char* choices;
    };
    const Case cases[] = {
        {"connect/auto-last", "0", "Reconnect the last device at startup", "0 1"},
        {"connect/last-connection", "", "Last successful device connection", nullptr},
        {"connect/last-endpoint", "", "Last device discovery endpoint", nullptr},
        {"panels/release-on-close", "1", "Closing a panel releases its device", nullptr},
        {"connect/timeout", "10", "How long to wait for a link", nullptr},
    };
    for (const auto& c : cases) {
        // The table's paths are relative to /settings, so the first row checks
        // /settings/connect/auto-last.
        const infra::path at = infra::path("/settings") / c.path;
        EXPECT_EQ(text_at(at), c.value) << c.path;
        const infra::Meta meta = infra::unchecked::stat(at);
        EXPECT_EQ(meta.caption, c.title) << c.path;
        EXPECT_EQ(meta.extra.contains("settings.choices"), c.choices != nullptr) << c.path;
        if (c.choices) {
            EXPECT_EQ(meta.extra.at("settings.choices"), c.choices);
        }
    }
}

}  // namespace
