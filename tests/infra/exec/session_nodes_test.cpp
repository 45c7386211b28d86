/*
 * Exercises the session's control nodes one at a time, without publishing them in a tree. A test
 * builds a node over a shared cell or flag, writes words to it, and compares the text read back,
 * the cell itself, the refusal message and the words its watchers heard. Privilege writes also
 * depend on which session the calling thread acts for, so those cases swap that identity in and
 * put it back. The SIGINT test changes signal handling for the whole process and has to undo it
 * before it returns.
 */
#include "infra/exec/session_nodes.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "../tree_fixture.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/interrupt.hpp"
#include "infra/tree/path.hpp"

namespace infra {
namespace {

using testing::error_of;

// Collects the words the node's watchers hear.
struct Heard {
    // The callback captures this, so a Heard must stay where it was built for as long as it
    // watches.
    explicit Heard(Node& node)
        : watch(node.add_watch([this](const Event& e) { words.emplace_back(e.data); }, WatchFilter{})) {}
    // Declared before watch on purpose: members are built in this order and destroyed in reverse,
    // so the list exists before the callback can run and outlives the watch.
    std::vector<std::string> words;
    Watch watch;
};

// Makes the calling thread act for the session while it lives.
struct ActingFor {
    // previous is a view that owns no text, so what it points to must outlive this guard. Guards
    // have to end in reverse order of their making, or an older session is put back too early.
    explicit ActingFor(std::string_view address) : previous(swap_current_session(address)) {}
    ~ActingFor() { restore_current_session(previous); }
    std::string_view previous;
};

// Words must match to the letter: "UI" shows that case is not folded and "cli " that blanks are
// not trimmed. Each bad word goes through all three parsers, so none of them may be more lenient
// than the others.
TEST(PresentationWords, ParseExactlyAndNameEveryValue) {
    EXPECT_EQ(parse_session_mode("ui"), Dialog::ui);
    EXPECT_EQ(parse_session_mode("cli"), Dialog::cli);
    EXPECT_EQ(parse_prompt_style("cursor"), Draw::cursor);
    EXPECT_EQ(parse_prompt_style("plain"), Draw::plain);
    for (const char* word : {"UI", "cli ", "", "window", "Plain"}) {
        EXPECT_FALSE(parse_session_mode(word)) << word;
        EXPECT_FALSE(parse_prompt_style(word)) << word;
        EXPECT_FALSE(parse_presentation_word(word).recognised) << word;
    }
    // 7 is no named value of either enum. The name functions still answer with a usable word, "ui"
    // and "cursor", instead of an empty one.
    EXPECT_EQ(session_mode_name(static_cast<Dialog>(7)), "ui");
    EXPECT_EQ(prompt_style_name(static_cast<Draw>(7)), "cursor");

    // One word fills one of the two optional fields and leaves the other empty, so applying "cli"
    // cannot disturb how lists are drawn.
    auto cli = parse_presentation_word("cli");
    EXPECT_TRUE(cli.recognised);
    EXPECT_EQ(cli.set.dialog, Dialog::cli);
    EXPECT_FALSE(cli.set.draw);
    auto plain = parse_presentation_word("plain");
    EXPECT_EQ(plain.set.draw, Draw::plain);
    EXPECT_FALSE(plain.set.dialog);
}

TEST(PresentationNodes, DialogAndDrawTakeTheirWordsAndTellEveryWrite) {
    // The test keeps its own pointer to the cell, so it can check that a write through the node
    // lands in the shared state and not just in the node's own text.
    auto dialog_cell = std::make_shared<std::atomic<Dialog>>(Dialog::ui);
    DialogNode dialog(dialog_cell, nullptr);
    Heard heard_dialog(dialog);
    EXPECT_TRUE(dialog.write("cli"));
    EXPECT_EQ(dialog.read().value(), "cli");
    EXPECT_EQ(dialog_cell->load(), Dialog::cli);
    // A refused word changes nothing and is not announced: after three refusals the list of heard
    // words still holds the single "cli".
    for (const char* refused : {"CLI", "cli\n", ""}) EXPECT_EQ(error_of(dialog.write(refused)), "write `ui` or `cli`");
    EXPECT_EQ(dialog.read().value(), "cli");
    EXPECT_EQ(heard_dialog.words, std::vector<std::string>{"cli"});

    auto draw_cell = std::make_shared<std::atomic<Draw>>(Draw::cursor);
    DrawNode draw(draw_cell, nullptr);
    Heard heard_draw(draw);
    EXPECT_TRUE(draw.write("plain"));
    // Writing the value already held is still a write, and watchers hear it again: two writes of
    // "plain" give two events.
    EXPECT_TRUE(draw.write("plain"));
    EXPECT_EQ(error_of(draw.write("list")), "write `cursor` or `plain`");
    EXPECT_EQ(draw.read().value(), "plain");
    EXPECT_EQ(heard_draw.words, (std::vector<std::string>{"plain", "plain"}));
}

TEST(PresentationNodes, BuiltInDescriptionsGiveWayOnlyToStoredTexts) {
    DialogNode dialog(std::make_shared<std::atomic<Dialog>>(Dialog::ui), nullptr);
    Meta built_in = dialog.meta();
    EXPECT_EQ(built_in.caption, "Does a question get a window");
    EXPECT_EQ(built_in.hint, "ui = a dialog where this front-end has one; cli = on the command line");
    EXPECT_FALSE(built_in.readonly);
    // Stored texts are laid over the built-in ones field by field. The caption is replaced, the
    // hint left empty here keeps its built-in text, and dev.values stays "ui cli" because it has
    // to agree with the words the node accepts.
    Meta stored;
    stored.caption = "Windows?";
    stored.extra["dev.values"] = "yes no";
    dialog.set_meta(stored);
    EXPECT_EQ(dialog.meta().caption, "Windows?");
    EXPECT_EQ(dialog.meta().hint, built_in.hint);
    EXPECT_EQ(dialog.meta().extra.at("dev.values"), "ui cli");

    DrawNode draw(std::make_shared<std::atomic<Draw>>(Draw::cursor), nullptr);
    EXPECT_EQ(draw.meta().caption, "How a list is drawn in the console");
    EXPECT_EQ(draw.meta().extra.at("dev.values"), "cursor plain");

    ExecContext context;
    AskingNode asking(&context, nullptr);
    EXPECT_EQ(asking.read().value(), "plain");  // no front end has spoken yet
    // This node reports a result and cannot be set, so its refusal names the two nodes that can be
    // written instead.
    EXPECT_EQ(error_of(asking.write("dialog")),
              "this is what came out — write `ctrl/dialog` (ui|cli) or `ctrl/ui` (cursor|plain)");
    EXPECT_TRUE(asking.meta().readonly);
    EXPECT_EQ(asking.meta().caption, "What a question looks like here");
    EXPECT_EQ(asking.meta().extra.at("dev.values"), "dialog cursor plain");
}

TEST(PresentationNodes, PrivilegeWordsReadBackCanonical) {
    auto cell = std::make_shared<std::atomic<Privilege>>(Privilege::poweruser);
    PrivilegeNode node(cell, "/tty/1", nullptr);
    Heard heard(node);
    EXPECT_EQ(node.read().value(), "poweruser");
    // "operator" is accepted on input, but the node stores a level and not the typed text. Both
    // the read and the watchers therefore give "user".
    EXPECT_TRUE(node.write("operator"));
    EXPECT_EQ(node.read().value(), "user");
    EXPECT_EQ(error_of(node.write("admin")), "write `factory`, `service` or `operator`");
    EXPECT_EQ(heard.words, std::vector<std::string>{"user"});
    EXPECT_TRUE(node.meta().empty());
}

TEST(PresentationNodes, PrivilegeIsRaisedNeverByAWriteOfItsOwnSession) {
    // Writers without a live session of their own: the node's session, or nobody.
    struct Case {
        const char* writer;
        Privilege current;
        const char* word;
        const char* refusal;  // null: accepted
    };
    // A session may keep or lower its level but not raise it: "service" means poweruser, which is
    // fine from root and refused from user. With no writer at all the same comparison applies. A
    // writer that is some other session is refused even when lowering, here because /tty/none has
    // no level of root to show.
    const Case cases[] = {
        {"/tty/1", Privilege::root, "service", nullptr},
        {"/tty/1", Privilege::poweruser, "poweruser", nullptr},
        {"/tty/1", Privilege::user, "service", "poweruser is above this session's level — raise it with `su`"},
        {"/tty/1", Privilege::poweruser, "factory", "root is above this session's level — raise it with `su`"},
        {"", Privilege::root, "user", nullptr},
        {"", Privilege::user, "root", "root is above this session's level — raise it with `su`"},
        {"/tty/none", Privilege::root, "user",
         "another session's level can only be changed at root — use `su` in that session"},
    };
    for (const auto& c : cases) {
        auto cell = std::make_shared<std::atomic<Privilege>>(c.current);
        PrivilegeNode node(cell, "/tty/1", nullptr);
        // Made anew in each pass, so the previous identity is back before the next case starts.
        ActingFor acting(c.writer);
        auto result = node.write(c.word);
        EXPECT_EQ(error_of(result), c.refusal ? c.refusal : "<success>") << c.writer << " " << c.word;
        if (c.refusal) {
            EXPECT_EQ(cell->load(), c.current);
        }
    }
}

TEST(PresentationNodes, InterruptRaisesOnAnyTextAndCountsAPendingSigintWhenCleared) {
    auto flag = std::make_shared<InterruptFlag>();
    InterruptNode node(flag, nullptr);
    Heard heard(node);
    EXPECT_EQ(node.read().value(), "0");
    // Empty text raises the interrupt just as "stop" does; it is "0" that clears it.
    EXPECT_TRUE(node.write(""));
    EXPECT_EQ(node.read().value(), "1");
    EXPECT_TRUE(node.write("stop"));
    // The count goes up with each raise, so two writes give 2. The clearing write below resets the
    // state but leaves the count at 2, and watchers hear "1" or "0", not the typed text.
    EXPECT_EQ(flag->count.load(), 2u);
    EXPECT_TRUE(node.write("0"));
    EXPECT_EQ(node.read().value(), "0");
    EXPECT_EQ(flag->count.load(), 2u);
    EXPECT_EQ(heard.words, (std::vector<std::string>{"1", "1", "0"}));
}

TEST(PresentationNodes, ClearingTheInterruptCountsAPendingSigint) {
    auto flag = std::make_shared<InterruptFlag>();
    auto other = std::make_shared<InterruptFlag>();
    InterruptNode node(flag, nullptr);
    InterruptNode bystander(other, nullptr);
    // The target must be in place before the raise, since the default action of SIGINT ends the
    // process. std::raise returns after the handler has run, so the flag can be read at once. The
    // second node shows that only the installed target is affected.
    install_sigint_target(flag.get());
    std::raise(SIGINT);
    EXPECT_EQ(node.read().value(), "1");
    EXPECT_EQ(bystander.read().value(), "0");
    EXPECT_EQ(flag->count.load(), 0u);  // counted when consumed, not when it arrives
    EXPECT_TRUE(node.write("0"));
    EXPECT_EQ(flag->count.load(), 1u);
    EXPECT_FALSE(interrupt_pending(flag.get()));
    EXPECT_EQ(node.read().value(), "0");
    // The flag dies with this test, so the target is cleared first; then the default signal action
    // is restored for the tests that follow.
    install_sigint_target(nullptr);
    std::signal(SIGINT, SIG_DFL);
}

}  // namespace
}  // namespace infra
