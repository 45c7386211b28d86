// help, driven as command lines.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/value.hpp"
#include "shell.hpp"

namespace {

using commands::testing::Shell;

// Starts with a line break, which sets it off from the rows. It is printed even when there are no
// rows.
constexpr std::string_view footer = "\n\033[2m`help <name>` for the long form, where there is one.\033[0m\n";

// The colour codes stand outside the padded field and don't count towards its 19 columns, so "go"
// is followed by 17 blanks.
std::string row(std::string_view name, std::string_view description) {
    // Names are padded to the longest one here, "averyverylongname", and two blanks.
    return fmt::format("  \033[96m{:<19}\033[0m{}\n", name, description);
}

// The search path ends in a directory that doesn't exist, which `help` has to pass over without an
// error.
class Help : public Shell {
protected:
    Help() {
        dir("/mnt/mem/one");
        dir("/mnt/mem/two");
        setting("console/path", "/mnt/mem/one:/mnt/mem/two:/mnt/mem/none");
    }
    void verb(const char* at, std::string usage) {
        // In a helper, a failed assertion leaves only the helper; the test that called it goes on.
        ASSERT_TRUE(infra::unchecked::insert(
            at, std::make_shared<infra::VerbNode>(std::move(usage), [](auto&, auto&) { return 0; }), nullptr));
    }
    // The caption plays the part that the usage string plays for a verb.
    void script(const char* at, std::string caption) {
        auto node = std::make_shared<infra::ScriptValue>("return 0");
        infra::Meta meta;
        meta.caption = std::move(caption);
        node->set_meta(meta);
        ASSERT_TRUE(infra::unchecked::insert(at, node, nullptr));
    }
};

TEST_F(Help, ListsEveryCommandOnTheSearchPathOnce) {
    verb("/mnt/mem/one/go", "<where> — go");
    script("/mnt/mem/one/record", "<source> — record it");
    verb("/mnt/mem/one/averyverylongname", "— long");
    value("/mnt/mem/one/plain", "not runnable");
    // Has the same name as the verb in /mnt/mem/one, which comes first on the path and is the one
    // listed.
    script("/mnt/mem/two/go", "the shadowed one");
    script("/mnt/mem/two/tagged", "");
    infra::Meta both;
    both.caption = "caption wins";
    both.extra["usage"] = "usage loses";
    ASSERT_TRUE(infra::unchecked::set_meta("/mnt/mem/two/tagged", both));
    script("/mnt/mem/two/hidden", "secret");
    infra::Access unseen;
    // Keeps the node out of the listing for a session below root.
    unseen.show = infra::Privilege::root;
    ASSERT_TRUE(infra::unchecked::set_access("/mnt/mem/two/hidden", unseen));

    auto ran = run("help");
    // Each with its one-line summary: what follows the usage's dash.
    EXPECT_EQ(ran.out, row("averyverylongname", "long") + row("go", "go") + row("record", "record it") +
                           row("tagged", "caption wins") + std::string(footer));
    EXPECT_EQ(ran.status, 0);

    setting("console/path", "/mnt/mem/none");
    EXPECT_EQ(run("help").out, std::string(footer).substr(0));
}

TEST_F(Help, OneNameShowsItsPageOrItsUsage) {
    setting("console/path", "/bin:/mnt/mem/one");
    script("/mnt/mem/one/rec", "<source> — record it");
    ASSERT_TRUE(
        infra::unchecked::insert("/doc/rec", std::make_shared<infra::MemValue>("rec <source>\n\nRecords.\n"), nullptr));

    EXPECT_EQ(run("help ls").out, infra::unchecked::read("/doc/ls").value());
    EXPECT_TRUE(run("help ls").out.starts_with("ls [path]\n\n"));
    // Words after the name are ignored, and a script gets a closing note that a verb doesn't.
    EXPECT_EQ(run("help rec ignored").out, "rec <source>\n\nRecords.\n\033[2m(a script — `cat` it, edit it)\033[0m\n");

    // With the page gone, the same script is described by its name and caption.
    ASSERT_TRUE(infra::resolve("/doc").value().node->retract("rec"));
    EXPECT_EQ(run("help rec").out, "rec <source> — record it\n\033[2m(a script — `cat` it, edit it)\033[0m\n");
    verb("/mnt/mem/one/bare", "— a bare verb");
    EXPECT_EQ(run("help bare").out, "bare — a bare verb\n");
    // The name is echoed as typed, so a path stays a path.
    EXPECT_EQ(run("help /mnt/mem/one/bare").out, "/mnt/mem/one/bare — a bare verb\n");

    auto unknown = run("help nothing-here");
    EXPECT_EQ(unknown.error, "nothing known about 'nothing-here'");
    EXPECT_EQ(unknown.status, 1);
}

}  // namespace
