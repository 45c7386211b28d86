/*
 * Tests line completion on a small tree of verbs, values, directories and a link. A line goes
 * through complete_in, which builds a context with a privilege and a current directory and calls
 * complete_line. The answer has two parts: insert, the bytes to add at the cursor, and shown, the
 * matching names with a mark for their kind. The first word is looked up in the directories of
 * /settings/console/path, while other words, or a first word with a slash, are taken as addresses.
 */
#include "plugins/console/cpp/completion.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"

namespace {

using Shown = std::vector<std::string>;

// A verb that just returns 0. Completion looks at its kind, not its result: it is listed with *, a
// script verb with $.
std::shared_ptr<infra::VerbNode> native_verb() {
    return std::make_shared<infra::VerbNode>("",
                                             [](infra::ExecContext&, const auto&) { return infra::Result<int>(0); });
}

// /t/bin1: cat cd x(script)   /t/bin2: x(native) zz   /t/w: dev/ doc/ abc1 abd2 link@ hidden
class CompletionTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto dir : {"/t/bin1", "/t/bin2", "/t/w/dev", "/t/w/doc", "/t/w/hidden"})
            ASSERT_TRUE(infra::unchecked::mkdirp(dir, nullptr, true));
        ASSERT_TRUE(infra::unchecked::insert("/t/bin1/cat", native_verb(), nullptr));
        ASSERT_TRUE(infra::unchecked::insert("/t/bin1/cd", native_verb(), nullptr));
        ASSERT_TRUE(infra::unchecked::insert("/t/bin1/x", infra::VerbNode::script_verb("return 1"), nullptr));
        ASSERT_TRUE(infra::unchecked::insert("/t/bin2/x", native_verb(), nullptr));
        ASSERT_TRUE(infra::unchecked::insert("/t/bin2/zz", native_verb(), nullptr));
        ASSERT_TRUE(infra::unchecked::mkvalue("/t/w/abc1", "", nullptr));
        ASSERT_TRUE(infra::unchecked::mkvalue("/t/w/abd2", "", nullptr));
        ASSERT_TRUE(infra::unchecked::symlink("/t/w/dev", "/t/w/link", nullptr));
        // Showing the entry now takes poweruser; the tests below see it at level 10 but not at 20,
        // so a lower number means more rights.
        infra::Access poweruser_only;
        poweruser_only.set(infra::AccessOp::show, infra::Privilege::poweruser);
        ASSERT_TRUE(infra::unchecked::set_access("/t/w/hidden", poweruser_only));
        // /t/nothing doesn't exist; the search must pass over it and still reach /t/bin2.
        ASSERT_TRUE(infra::unchecked::write("/settings/console/path", "/t/bin1:/t/nothing:/t/bin2"));
    }

    // Puts the cursor behind the last byte. The default level 20 is one that can't see
    // /t/w/hidden.
    console::Completion at_end(std::string_view line, std::uint8_t privilege = 20) {
        return complete_in("/t/w", privilege, line, line.size());
    }

    // A session's context at the level, in the directory.
    console::Completion complete_in(std::string_view cwd, std::uint8_t privilege, std::string_view line,
                                    unsigned long long cursor) {
        infra::ExecContext context;
        context.privilege = std::make_shared<std::atomic<infra::Privilege>>(static_cast<infra::Privilege>(privilege));
        *context.cwd = cwd;
        return console::complete_line(context, line, cursor);
    }

    // Built with the fixture, before SetUp fills the tree through calls that name no root, and
    // rebuilt for the next test.
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
};

TEST_F(CompletionTest, CommandNamesComeFromTheSearchPathInOrder) {
    // insert ends in a blank once a single name is left: "ca" gets "t ". With "c" both cat and cd
    // fit and share nothing further, so it stays empty.
    struct Case {
        std::string line;
        std::string insert;
        Shown shown;
    } const cases[] = {
        {"", "", {"cat*", "cd*", "x$", "zz*"}},  // the earlier directory's x wins
        {"  ", "", {"cat*", "cd*", "x$", "zz*"}},
        {"ca", "t ", {"cat*"}},
        {"cat", " ", {"cat*"}},
        {"c", "", {"cat*", "cd*"}},
        {"q", "", {}},
    };
    for (const auto& c : cases) {
        auto got = at_end(c.line);
        EXPECT_EQ(got.insert, c.insert) << c.line;
        EXPECT_EQ(got.shown, c.shown) << c.line;
    }
}

TEST_F(CompletionTest, AddressesResolveAgainstTheCurrentDirectory) {
    // Several matches are completed as far as they agree: "a" fits abc1 and abd2, so "b" is added
    // with no end mark. A single directory ends in a slash instead of a blank, so typing can go on
    // below it.
    struct Case {
        std::string line;
        std::string insert;
        Shown shown;
    } const cases[] = {
        {"cat /t/w/d", "", {"dev/", "doc/"}},
        {"cat /t/w/de", "v/", {"dev/"}},
        {"cat /t/w/dev", "/", {"dev/"}},
        {"cat d", "", {"dev/", "doc/"}},
        {"cat a", "b", {"abc1", "abd2"}},
        {"cat ab", "", {"abc1", "abd2"}},
        {"cat li", "nk ", {"link@"}},           // a link is no directory here
        {"cat \"my a", "b", {"abc1", "abd2"}},  // completed from after the blank
        {"ls x y ../bin2/z", "z ", {"zz*"}},
        {"/t/bin1/c", "", {"cat*", "cd*"}},  // a command word with a slash is an
                                             // address
        {"./ab", "", {"abc1", "abd2"}},
    };
    for (const auto& c : cases) {
        auto got = at_end(c.line);
        EXPECT_EQ(got.insert, c.insert) << c.line;
        EXPECT_EQ(got.shown, c.shown) << c.line;
    }
    auto all = at_end("cat ");
    // Values carry no mark, the names come sorted, and hidden is missing at level 20.
    EXPECT_EQ(all.shown, (Shown{"abc1", "abd2", "dev/", "doc/", "link@"}));
    EXPECT_EQ(at_end("cat /t/bin1/").shown, (Shown{"cat*", "cd*", "x$"}));
}

TEST_F(CompletionTest, OnlyTheBytesBeforeTheCursorCount) {
    std::string line = "cat /t/w/dexyz";
    // Three bytes off the end leave "cat /t/w/de". The address is absolute, so the current
    // directory / plays no part.
    auto got = complete_in("/", 20, line, line.size() - 3);
    EXPECT_EQ(got.insert, "v/");
    got = complete_in("/", 20, "ca", 99);  // a cursor past the end is the end
    EXPECT_EQ(got.insert, "t ");
}

TEST_F(CompletionTest, HiddenNamesAndMountPointsAreOfferedOnlyToThoseWhoMaySeeThem) {
    auto visible_dir = std::make_shared<infra::MemDir>();
    auto secret_dir = std::make_shared<infra::MemDir>();
    infra::Access root_only;
    root_only.set(infra::AccessOp::show, infra::Privilege::root);
    // The limit is set on the directory object itself, not on a path, so completion has to ask the
    // mounted node whether it may be shown.
    secret_dir->set_access(root_only);
    infra::mount("/t/w/mnt-open", visible_dir);
    infra::mount("/t/w/mnt-secret", secret_dir);

    EXPECT_EQ(at_end("cat h", 20).shown, Shown{});
    EXPECT_EQ(at_end("cat h", 10).insert, "idden/");
    EXPECT_EQ(at_end("cat mnt-", 20).shown, Shown{"mnt-open/"});
    EXPECT_EQ(at_end("cat mnt-", 0).shown, (Shown{"mnt-open/", "mnt-secret/"}));
    EXPECT_TRUE(infra::unmount("/t/w/mnt-open"));
    EXPECT_TRUE(infra::unmount("/t/w/mnt-secret"));
}

TEST(CompletionFinish, CommonPrefixMayEndInsideACharacter) {
    // Belongs to no tree; it merely supplies the kind for the candidates.
    infra::MemValue node("");
    std::vector<console::Candidate> list;
    console::add_candidate(list, "\xc3\xa9t\xc3\xa9", node);
    console::add_candidate(list, "\xc3\xa0", node);
    console::add_candidate(list, "\xc3\xa0", node);  // repeated names are kept once
    auto got = console::finish_completion(list, 0);
    // The names begin c3 a9 and c3 a0, so they agree on the byte c3 alone. The prefix is taken by
    // bytes, and the inserted text can be half a character.
    EXPECT_EQ(got.insert, "\xc3");
    EXPECT_EQ(got.shown.size(), 2u);
}

}  // namespace
