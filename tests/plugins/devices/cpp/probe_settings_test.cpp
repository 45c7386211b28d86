// The probe settings and the start-up step that hides the manual-binding ones.
#include <gtest/gtest.h>

#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"

namespace {

// Boots a fresh tree and checks what the start-up step leaves under /settings/probe. A choices
// entry is planted on the manual setting first, so the test can tell removal from mere absence.
// Afterwards the manual settings must carry the hidden mark, and the others their default values
// without it.
TEST(ProbeSettings, TheManualOnesAreHiddenAndTheOthersShown) {
    infra::Root root;
    // A fixed list of choices someone put on probe/manual before start-up goes.
    infra::Meta meta = infra::unchecked::stat("/settings/probe/manual");
    // Must come before run_startups: the check after boot proves nothing unless there was an entry
    // to remove.
    meta.extra["settings.choices"] = "automatic jqq";
    ASSERT_TRUE(infra::unchecked::set_meta("/settings/probe/manual", meta));
    infra::run_startups(infra::Startup::boot);

    for (const char* hidden : {"manual", "manual-address", "manual-profile"}) {
        // The contains test guards at(), which throws on a missing key; an unmarked setting then
        // compares "" with "1" and fails under its own name.
        const infra::Meta seen = infra::unchecked::stat(infra::path("/settings/probe") / hidden);
        EXPECT_EQ(seen.extra.contains("settings.hidden") ? seen.extra.at("settings.hidden") : "", "1") << hidden;
    }
    EXPECT_FALSE(infra::unchecked::stat("/settings/probe/manual").extra.contains("settings.choices"));
    struct Shown {
        const char* name;
        const char* value;
        // Null means no choices are expected. The check below turns both null and a missing entry
        // into "", so it can't tell a missing entry from an empty one.
        const char* choices;
    };
    for (const Shown& s : {Shown{"on-connect", "1", "1 0"}, Shown{"address", "0", nullptr}, Shown{"scan", "0", "1 0"},
                           Shown{"scan-from", "0", nullptr}, Shown{"scan-to", "31", nullptr},
                           Shown{"timeout", "1000", nullptr}, Shown{"gap", "0", nullptr}}) {
        const infra::path at = infra::path("/settings/probe") / s.name;
        EXPECT_EQ(infra::unchecked::read(at).value_or("?"), s.value) << s.name;
        const infra::Meta seen = infra::unchecked::stat(at);
        EXPECT_FALSE(seen.extra.contains("settings.hidden")) << s.name;
        EXPECT_EQ(seen.extra.contains("settings.choices") ? seen.extra.at("settings.choices") : "",
                  s.choices ? s.choices : "")
            << s.name;
    }
    EXPECT_EQ(infra::unchecked::read("/settings/probe/manual").value_or("?"), "automatic");
}

}  // namespace
