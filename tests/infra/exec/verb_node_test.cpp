/*
 * Exercises command nodes with each kind of body: a handler, a plain status function, script text,
 * a script stored at an address, and none. Context supplies an execution context whose output goes
 * to a value in memory, so printed text can be read back. RecordingScript takes the interpreter's
 * place and notes what it was asked to run. Only the stored-script test needs a tree, because
 * there the body is looked up by address at each run.
 */
#include <gtest/gtest.h>

#include "../tree_fixture.hpp"
#include "infra/exec/command_line.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"

namespace {

using infra::testing::error_of;

class RecordingScript : public infra::Script {
public:
    infra::ScriptCheck check(std::string_view) override { return {}; }
    // The source arrives as a view, so it is copied for later checks. The answer is 3 whatever the
    // source says, so a 3 from invoke shows that the interpreter's status was passed through.
    infra::Result<int> run(std::string_view source, const std::vector<std::string>& words, int print_results) override {
        ran.emplace_back(source);
        last_words = words;
        last_print = print_results;
        return 3;
    }
    void attach(infra::ExecContext*) override {}
    int global_kind(std::string_view) override { return 0; }
    std::vector<std::string> ran;
    std::vector<std::string> last_words;
    // Starts at -1, a value run is not given here, so a recorded 0 proves that run was called.
    int last_print = -1;
};

struct Context {
    std::shared_ptr<infra::MemValue> sink = std::make_shared<infra::MemValue>();
    infra::ExecContext context;
    // The sink is kept beside the context so that a test can read what the command printed.
    Context() { context.out = std::make_shared<infra::Out>(sink); }
};

infra::Result<int> answers_seven(infra::ExecContext&, const std::vector<std::string>& words) {
    // The command's own name counts as a word: {"ok"} is one word, so the answer is 1 + 6 = 7.
    return static_cast<int>(words.size()) + 6;
}
infra::Result<int> refuses(infra::ExecContext&, const std::vector<std::string>&) {
    return infra::fail("no such device — plug it in");
}
int plain_status(infra::ExecContext&, const std::vector<std::string>&) { return 42; }

TEST(VerbNode, HandlersFromADeclaration) {
    Context c;
    infra::VerbNode ok(infra::Verb{.name = "ok", .usage = "[x] — answers", .run = answers_seven});
    EXPECT_EQ(ok.exec_kind(), infra::ExecKind::verb);
    EXPECT_TRUE(ok.executable());
    EXPECT_EQ(ok.invoke(c.context, {"ok"}).value(), 7);
    EXPECT_EQ(ok.read().value(), "[x] — answers");

    // A body returning a bare int goes in run_status instead of run; its number becomes the
    // invocation's result unchanged.
    infra::VerbNode status(infra::Verb{.name = "st", .run_status = plain_status});
    EXPECT_EQ(status.exec_kind(), infra::ExecKind::verb);
    EXPECT_EQ(status.invoke(c.context, {}).value(), 42);

    // A handler's own error is printed and recorded; the invocation itself succeeds with 1.
    infra::VerbNode bad(infra::Verb{.name = "bad", .run = refuses});
    infra::InvokeResult result;
    // The error is recorded in whichever result is current, so this one is swapped in before the
    // call. The previous one goes back right after it, since result is a local that must not stay
    // registered.
    auto* previous = infra::swap_running_result(&result);
    auto status_of_bad = bad.invoke(c.context, {});
    infra::swap_running_result(previous);
    EXPECT_EQ(status_of_bad.value(), 1);
    EXPECT_EQ(result.error, "no such device — plug it in");
    // The console gets the message in red with a line end, while the recorded error above is the
    // bare text.
    EXPECT_EQ(c.sink->read().value(), "\x1b[91mno such device — plug it in\x1b[0m\n");
}

TEST(VerbNode, WithoutBodyItRefuses) {
    Context c;
    infra::VerbNode empty(infra::Verb{.name = "empty", .usage = "— nothing"});
    // A missing body is no error when the node is made: it can still be inspected, and the refusal
    // comes when it is invoked.
    EXPECT_EQ(empty.exec_kind(), infra::ExecKind::none);
    EXPECT_EQ(error_of(empty.invoke(c.context, {})), "this command has no body");
    EXPECT_EQ(empty.kind(), infra::NodeKind::value);
    EXPECT_EQ(error_of(empty.write("x")), "not writable");
}

TEST(VerbNode, ScriptBodiesRunThroughTheEngine) {
    Context c;
    auto verb = infra::VerbNode::script_verb("return 3");
    EXPECT_EQ(verb->exec_kind(), infra::ExecKind::script);
    EXPECT_EQ(verb->usage(), "— a verb published by a script");
    // Reading a script command gives its source, where a command with a handler gives its usage
    // line.
    EXPECT_EQ(verb->read().value(), "return 3");
    EXPECT_EQ(error_of(verb->invoke(c.context, {})), "this build has no interpreter, and this command is a script");
    RecordingScript engine;
    c.context.script = &engine;
    // The words are handed on whole, the command's name included, and the run is asked not to
    // print results.
    EXPECT_EQ(verb->invoke(c.context, {"v", "1"}).value(), 3);
    EXPECT_EQ(engine.ran, (std::vector<std::string>{"return 3"}));
    EXPECT_EQ(engine.last_words, (std::vector<std::string>{"v", "1"}));
    EXPECT_EQ(engine.last_print, 0);
}

TEST(VerbNode, MetaAlwaysCarriesTheVerbKeys) {
    infra::VerbNode verb("<a> — does a",
                         [](infra::ExecContext&, const std::vector<std::string>&) { return infra::Result<int>(0); });
    infra::Meta stored;
    stored.caption = "Does a";
    // Stored metadata may add keys of its own, but the two verb keys are taken from the node, so
    // the forged texts are lost while "other" survives.
    stored.extra = {{"verb.usage", "forged"}, {"verb.result", "forged"}, {"other", "1"}};
    verb.set_meta(stored);
    infra::Meta m = verb.meta();
    EXPECT_EQ(m.caption, "Does a");
    EXPECT_EQ(m.extra.at("verb.usage"), "<a> — does a");
    EXPECT_EQ(m.extra.at("verb.result"), "status,address,error");
    EXPECT_EQ(m.extra.at("other"), "1");
}

TEST(VerbNode, ScriptAddressesAreReadWhenTheVerbRuns) {
    infra::Root root;
    Context c;
    infra::VerbNode verb(infra::Verb{.name = "s", .usage = "— a stored script", .script_address = "/scripts/s"});
    EXPECT_EQ(verb.exec_kind(), infra::ExecKind::script);
    // Neither an interpreter nor the script exists yet, and the message shows that the interpreter
    // is checked first.
    EXPECT_EQ(error_of(verb.invoke(c.context, {})), "this build has no interpreter, and this command is a script");
    RecordingScript engine;
    c.context.script = &engine;
    auto missing = verb.invoke(c.context, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), error_of(infra::read_address("/scripts/s")));  // passed on unchanged

    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/scripts/s"), "", nullptr));
    // A script that exists but holds no text is refused with its address, not run as an empty
    // program that succeeds.
    EXPECT_EQ(error_of(verb.invoke(c.context, {})), "/scripts/s: is empty");
    ASSERT_TRUE(infra::unchecked::write(infra::path("/scripts/s"), "return 3"));
    // The same node object now runs the new text, so the address is read at each run and nothing
    // is kept from earlier attempts.
    EXPECT_EQ(verb.invoke(c.context, {"s"}).value(), 3);
    // One entry only: the missing and the empty script were refused before they reached the
    // interpreter.
    EXPECT_EQ(engine.ran, (std::vector<std::string>{"return 3"}));
    EXPECT_EQ(verb.read().value(), "return 3");
}

}  // namespace
