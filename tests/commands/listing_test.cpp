// ls and meta, driven as command lines.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "infra/exec/verb_node.hpp"
#include "infra/host/region_node.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/value.hpp"
#include "shell.hpp"

namespace {

using commands::testing::Shell;

// One directory holds a node of each kind that ls marks, made in an order other than the one
// listed. Beside it are an empty directory and a link to the full one.
class Listing : public Shell {
protected:
    Listing() {
        dir("/mnt/mem/d");
        dir("/mnt/mem/d/sub");
        value("/mnt/mem/d/plain", "x");
        EXPECT_TRUE(infra::unchecked::make_stream_at("/mnt/mem/d/pipe", 4, nullptr));
        EXPECT_TRUE(infra::make_region("/mnt/mem/d/cap", 100, nullptr, infra::RegionBacking::memory));
        // Nothing in this fixture creates /mnt/mem/elsewhere. The entry must be listed anyway,
        // with its target printed as it was written, so ls cannot depend on following it.
        EXPECT_TRUE(infra::unchecked::symlink("../elsewhere", "/mnt/mem/d/link", nullptr));
        // Two verbs, one made from a native function and one from script text, because ls gives
        // them different marks: * and $.
        EXPECT_TRUE(infra::unchecked::insert(
            "/mnt/mem/d/native", std::make_shared<infra::VerbNode>("— native", [](auto&, auto&) { return 0; }),
            nullptr));
        EXPECT_TRUE(infra::unchecked::insert("/mnt/mem/d/script", infra::VerbNode::script_verb("return 0"), nullptr));
        dir("/mnt/mem/empty");
        EXPECT_TRUE(infra::unchecked::symlink("/mnt/mem/d", "/mnt/mem/to-d", nullptr));
    }
};

TEST_F(Listing, LsMarksEveryKind) {
    *context.cwd = "/mnt/mem/d";
    // The figures come from the region itself, so the test fixes how they are laid out and not
    // what they are.
    const std::string region_meta = [] {
        auto info = infra::unchecked::stat("/mnt/mem/d/cap");
        return info.extra["io.bytes"] + " B, " + info.extra["io.pct"] + "%, " + info.extra["io.state"];
    }();
    // Entries come in name order with one mark for each kind: # for a region, an arrow for a link,
    // * for a native verb, | for a stream, $ for a script and / for a directory. A plain value has
    // neither mark nor colour.
    const std::string listing =
        "\033[2m/mnt/mem/d:\033[0m\n"
        "  \033[93mcap#\033[0m \033[2m" +
        region_meta +
        "\033[0m\n"
        "  \033[95mlink -> ../elsewhere\033[0m\n"
        "  \033[92mnative*\033[0m\n"
        "  \033[96mpipe|\033[0m\n"
        "  plain\n"
        "  \033[92mscript$\033[0m\n"
        "  \033[94msub/\033[0m\n";
    EXPECT_EQ(run("ls").out, listing);
    EXPECT_EQ(run("ls /mnt/mem/d ignored").out, listing);
    // Through a link, the header names the address given.
    std::string through = listing;
    // 11 is the length of "/mnt/mem/d:", so only the address in the header is exchanged. The
    // entries must be the same through the link.
    through.replace(through.find("/mnt/mem/d:"), 11, "/mnt/mem/to-d:");
    EXPECT_EQ(run("ls ../to-d").out, through);

    EXPECT_EQ(run("ls /mnt/mem/empty").out, "\033[2m/mnt/mem/empty:\033[0m\n  (empty)\n");
    // An address that is not a directory is answered with its full path alone, even when it was
    // given relative to the working directory.
    EXPECT_EQ(run("ls plain").out, "/mnt/mem/d/plain\n");
    // 11 characters are exactly the header: four for the first escape, two for "/:", four for the
    // reset and the newline. What follows depends on what the root holds, so it is left out.
    EXPECT_EQ(run("ls /").out.substr(0, 11), "\033[2m/:\033[0m\n");
    auto missing = run("ls /mnt/mem/none");
    EXPECT_EQ(missing.error, infra::unchecked::read("/mnt/mem/none").error());
    EXPECT_EQ(missing.status, 1);
}

TEST_F(Listing, LsHidesWhatTheSessionMayNotSee) {
    // Three rights act at different places. Without show the entry is missing altogether; without
    // read its name stays but the details are gone; without list the directory itself refuses.
    infra::Access hidden;
    hidden.show = infra::Privilege::root;
    ASSERT_TRUE(infra::unchecked::set_access("/mnt/mem/d/plain", hidden));
    infra::Access unreadable;
    unreadable.read = infra::Privilege::root;
    ASSERT_TRUE(infra::unchecked::set_access(infra::path("/mnt/mem/d/cap"), unreadable));
    auto out = run("ls /mnt/mem/d").out;
    EXPECT_EQ(out.find("plain"), std::string::npos);
    // The two escapes stand next to each other because the text between them, the region's
    // figures, is withheld.
    EXPECT_NE(out.find("  \033[93mcap#\033[0m \033[2m\033[0m\n"), std::string::npos) << out;

    infra::Access unlistable;
    unlistable.list = infra::Privilege::root;
    ASSERT_TRUE(infra::unchecked::set_access("/mnt/mem/empty", unlistable));
    EXPECT_EQ(run("ls /mnt/mem/empty").error, "you may not list this — it needs root");
}

TEST_F(Listing, MetaPrintsTheDescription) {
    value("/mnt/mem/m", "1");
    infra::Meta meta;
    meta.caption = "Gain";
    meta.unit = "dB";
    meta.readonly = true;
    // Each lock gets a line of its own, in the order given here.
    meta.locks = {"calibrate", "zero"};
    // The extra keys are set in reverse, so the output shows that they are printed sorted by key
    // and not in the order they were added.
    meta.extra["z.key"] = "last";
    meta.extra["a.key"] = "first";
    ASSERT_TRUE(infra::unchecked::set_meta("/mnt/mem/m", meta));
    auto node = infra::resolve("/mnt/mem/m").value().node;
    // The id and revisions are not fixed numbers, so they are read from the node. This has to come
    // after set_meta, so that they describe the same state the command prints.
    const auto info = infra::node_info(*node);
    auto ran = run("meta /mnt/mem/m");
    EXPECT_EQ(ran.out, fmt::format("/mnt/mem/m:\n"
                                   "  id         {}\n"
                                   "  revision   {}\n"
                                   "  metadata_revision {}\n"
                                   "  caption    Gain\n"
                                   "  unit       dB\n"
                                   "  readonly   yes\n"
                                   "  locks      calibrate\n"
                                   "  locks      zero\n"
                                   "  a.key      first\n"
                                   "  z.key      last\n",
                                   info.id, *info.revision, info.metadata_revision));
    EXPECT_EQ(ran.status, 0);
}

TEST_F(Listing, MetaFollowsLinksUnlessAskedNotTo) {
    // resolve follows the link to the directory, while resolve_entry with false stops at the link.
    // That gives the two ids to tell apart below.
    const auto target = infra::node_info(*infra::resolve("/mnt/mem/d").value().node);
    const auto link = infra::node_info(*infra::resolve_entry("/mnt/mem/to-d", false).value().node);
    auto followed = run("meta /mnt/mem/to-d");
    // The header keeps the address as typed in both runs, so only the id shows which of the two
    // nodes was described.
    EXPECT_TRUE(followed.out.starts_with(fmt::format("/mnt/mem/to-d:\n  id         {}\n", target.id))) << followed.out;
    // A directory keeps no content revision.
    EXPECT_EQ(followed.out.find("  revision "), std::string::npos);
    auto itself = run("meta /mnt/mem/to-d --no-follow");
    EXPECT_TRUE(itself.out.starts_with(fmt::format("/mnt/mem/to-d:\n  id         {}\n", link.id))) << itself.out;
    // An unknown second word is ignored and the link is followed as usual.
    EXPECT_EQ(run("meta /mnt/mem/to-d other").out, followed.out);

    EXPECT_EQ(run("meta").error, "usage: meta <path> [--no-follow]");
    // Before the address it is the address.
    EXPECT_EQ(run("meta --no-follow /mnt/mem/to-d").error, infra::unchecked::read("/--no-follow").error());
}

}  // namespace
