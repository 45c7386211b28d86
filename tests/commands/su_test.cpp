// su and the PIN records, driven as command lines with a scripted hidden input.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <optional>

#include "infra/exec/access.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/exec/session.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "shell.hpp"
#include "tests/infra/pattern.hpp"

namespace {

using commands::testing::Ran;
using infra::Privilege;

// ANSI escapes for bright green, bright red and back to normal; expected output is compared byte
// for byte, so the colour codes are part of it.
constexpr std::string_view green = "\033[92m";
constexpr std::string_view red = "\033[91m";
constexpr std::string_view reset = "\033[0m";

// The newline comes after the reset code, so the colour ends before the line does.
std::string ok_line(std::string_view text) {
    return std::string(green) + std::string(text) + std::string(reset) + "\n";
}
std::string error_line(std::string_view text) {
    return std::string(red) + std::string(text) + std::string(reset) + "\n";
}

// SHA-256 of "abc" (FIPS 180-4, appendix B.1), so a record can be checked without
// the program's own digest.
constexpr std::string_view abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Each test queues its answers in typed, runs a line, then compares the output, the level and the
// prompts that were shown.
class Su : public commands::testing::Shell {
protected:
    Su() {
        infra::run_startups(infra::Startup::boot);
        // The prompt is recorded before the queue is looked at, so a question with no scripted
        // answer still shows up in prompts. An exhausted queue and a queued nullopt both read as a
        // cancelled input, while a queued empty string is an answer.
        context.frontend.read_secret = [this](std::string_view prompt) -> std::optional<std::string> {
            prompts.emplace_back(prompt);
            if (typed.empty()) return std::nullopt;
            std::optional<std::string> next = typed.front();
            typed.pop_front();
            return next;
        };
    }
    Privilege level() const { return context.privilege->load(); }
    // Settings as su itself sees them: a plain read that carries no context.
    std::string pin(std::string_view level_name) {
        // The fallback text keeps a failed read apart from a setting that is really empty, which
        // stands for no PIN.
        return infra::unchecked::read(infra::path("/settings/privilege") / level_name).value_or("<unreadable>");
    }
    // A failed ASSERT here returns from this helper only; the calling test is marked failed but
    // goes on.
    void store_pin(std::string_view level_name, std::string_view text) {
        ASSERT_TRUE(infra::unchecked::write(infra::path("/settings/privilege") / level_name, text));
    }

    // Answers are used from the front, one per prompt. What a line leaves unused stays queued, so
    // tests assign the whole queue before each line that may ask.
    std::deque<std::optional<std::string>> typed;
    std::vector<std::string> prompts;
};

// Covers the moves that need no PIN: showing the level, going down and staying put.
TEST_F(Su, ShowsTheLevelAndGoesDownOrStaysWithoutAsking) {
    Ran shown = run("su");
    EXPECT_EQ(shown.out, "privilege: user\nsu root | poweruser | user\n");
    EXPECT_EQ(shown.status, 0);

    // Besides the three plain names, operator, service and superuser are accepted for user,
    // poweruser and root, and the reply always gives the plain name.
    struct Case {
        Privilege from;
        const char* line;
        Privilege to;
    } cases[] = {
        {Privilege::root, "su user", Privilege::user},
        {Privilege::root, "su poweruser", Privilege::poweruser},
        {Privilege::root, "su root", Privilege::root},
        {Privilege::root, "su operator", Privilege::user},
        {Privilege::root, "su service", Privilege::poweruser},
        {Privilege::root, "su superuser", Privilege::root},
        {Privilege::poweruser, "su user", Privilege::user},
        {Privilege::poweruser, "su poweruser", Privilege::poweruser},
    };
    for (const Case& c : cases) {
        // Set anew for each case because the case before may have lowered it; from user, several
        // of these lines would be raises and would ask for a PIN.
        set_privilege(c.from);
        Ran ran = run(c.line);
        EXPECT_EQ(ran.out, ok_line(std::string("privilege: ") + std::string(infra::privilege_name(c.to)))) << c.line;
        EXPECT_EQ(ran.status, 0) << c.line;
        EXPECT_EQ(level(), c.to) << c.line;
    }
    // Checked once after the loop: prompts is not cleared in between, so a question from any of
    // the cases would be found here.
    EXPECT_TRUE(prompts.empty());
}

// What an agent's session carries: a policy that allows everything here.
class AgentPolicy final : public infra::SessionAccess {
public:
    infra::Result<void> check(const infra::Node&, infra::AccessOp) override { return {}; }
};

// With an access policy set on the context, su refuses to move the level either way, even from
// root down to user, and does so before asking anything. Naming the present level or none at all
// still succeeds.
TEST_F(Su, AnAgentsSessionStaysAtItsLevelWhateverThePins) {
    context.access = std::make_shared<AgentPolicy>();
    // Empty records normally let a raise through without a question, so the refusals below cannot
    // come from a missing PIN.
    store_pin("root", "");
    store_pin("poweruser", "");
    struct Case {
        Privilege from;
        const char* line;
    } cases[] = {
        {Privilege::user, "su root"},
        {Privilege::user, "su poweruser"},
        {Privilege::poweruser, "su root"},
        {Privilege::root, "su user"},
    };
    for (const Case& c : cases) {
        set_privilege(c.from);
        // An answer is ready in case su asks, so a level that holds does so because of the refusal
        // and not for want of input.
        typed = {std::string()};
        Ran ran = run(c.line);
        EXPECT_EQ(ran.error, "an agent's session cannot change its level") << c.line;
        EXPECT_EQ(ran.status, 1) << c.line;
        EXPECT_EQ(level(), c.from) << c.line;
    }
    EXPECT_TRUE(prompts.empty());
    set_privilege(Privilege::poweruser);
    EXPECT_EQ(run("su poweruser").status, 0) << "staying where it is asks nothing";
    EXPECT_EQ(run("su").status, 0);
}

// Run as root so that the words themselves are what gets refused: level names are case-sensitive,
// surplus words give the usage line, and --set-pin takes neither user nor its other name operator.
TEST_F(Su, RefusesWordsThatNameNoLevel) {
    set_privilege(Privilege::root);
    struct Case {
        const char* line;
        const char* error;
    } cases[] = {
        {"su Root", "'Root' is not a level — say root, poweruser or user"},
        {"su admin", "'admin' is not a level — say root, poweruser or user"},
        {"su root user", "usage: su [root | poweruser | user] | --set-pin [level]"},
        {"su --set-pin root poweruser", "usage: su --set-pin [root | poweruser]"},
        {"su --set-pin Root", "'Root' is not a level"},
        {"su --set-pin user", "`user` is where a session starts — there is nothing to unlock"},
        {"su --set-pin operator", "`user` is where a session starts — there is nothing to unlock"},
    };
    for (const Case& c : cases) {
        Ran ran = run(c.line);
        EXPECT_EQ(ran.error, c.error) << c.line;
        // The same message is checked twice: plain as the recorded error and in red as the printed
        // line.
        EXPECT_EQ(ran.out, error_line(c.error)) << c.line;
        EXPECT_EQ(ran.status, 1) << c.line;
    }
    EXPECT_EQ(level(), Privilege::root);
    EXPECT_TRUE(prompts.empty());
}

// A record is either salt:digest or plain text, and both can raise. Plain text and the default PIN
// also print a notice ahead of the green line. The digest is compared as text, so the same digits
// in upper case do not match.
TEST_F(Su, RaisingChecksThePinAgainstItsRecord) {
    // Read before the loop, because the first case already overwrites the root record.
    const std::string default_record = pin("root");
    // The order of the cases matters: su starts to wait after three wrong PINs in a row, and the
    // longest run of wrong ones here is two (one byte more, then empty), with a successful raise
    // after it. A third in that run would leave the next case waiting and add a line to its
    // output.
    struct Case {
        const char* name;
        std::string stored;
        std::optional<std::string> typed;
        std::string out;  // before the error line or the green one
        bool raised;
    } cases[] = {
        // A salt and the digest of the salt followed by the PIN: "ab" + "c" is "abc".
        {"salted record", "ab:" + std::string(abc_digest), "c", "", true},
        {"salt and PIN the other way round", "ab:" + std::string(abc_digest), "abc", "", false},
        {"empty salt", ":" + std::string(abc_digest), "abc", "", true},
        {"upper-case digest is another text",
         "ab:" + std::string("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"), "c", "", false},
        {"plain text", "4711", "4711", "that PIN is stored in plain text — `su --set-pin` writes it as a hash\n", true},
        {"plain text, one byte more", "4711", "47110", "", false},
        {"plain text, empty typed", "4711", "", "", false},
        {"default record", default_record, TAVRIN_DEFAULT_PIN,
         "that is still the default PIN — `su --set-pin root` changes it\n", true},
        {"default record, wrong PIN", default_record, "x" TAVRIN_DEFAULT_PIN, "", false},
        {"cancelled", "4711", std::nullopt, "never mind\n", false},
    };
    for (const Case& c : cases) {
        // Back to user each time, since a case that raised leaves root behind and su root would
        // then stay there without asking.
        set_privilege(Privilege::user);
        store_pin("root", c.stored);
        typed = {c.typed};
        prompts.clear();
        Ran ran = run("su root");
        // Exactly one prompt per try, whether it is accepted, refused or cancelled.
        EXPECT_EQ(prompts, std::vector<std::string>{"PIN for root: "}) << c.name;
        if (c.raised) {
            EXPECT_EQ(ran.out, c.out + ok_line("privilege: root")) << c.name;
            EXPECT_EQ(ran.status, 0) << c.name;
            EXPECT_EQ(level(), Privilege::root) << c.name;
        } else {
            // Giving up is not a wrong PIN: it prints its own uncoloured line instead of the red
            // error, though the status is 1 either way.
            const bool cancelled = !c.typed;
            EXPECT_EQ(ran.out, cancelled ? c.out : error_line("that is not the PIN")) << c.name;
            EXPECT_EQ(ran.status, 1) << c.name;
            EXPECT_EQ(level(), Privilege::user) << c.name;
        }
    }
}

// The session's output that raises the interrupt when su announces a wait, so the
// wait is seen and given up at once instead of being sat out.
class InterruptsTheWait : public infra::Node {
public:
    // Keeps a reference, so the flag must outlive this node; the test passes the one its own
    // context holds.
    explicit InterruptsTheWait(infra::InterruptFlag& flag) : flag_(flag) {}
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<void> write(std::string_view text) override {
        // Only the wait announcement raises the flag. Other output passes through unrecorded, so a
        // plain refusal does not interrupt anything.
        if (text.find("the answer comes in") != std::string_view::npos) {
            waits.emplace_back(text);
            flag_.raised = true;
        }
        return {};
    }
    std::vector<std::string> waits;

private:
    infra::InterruptFlag& flag_;
};

// The count of wrong PINs drives the delay. The first three refusals come at once; from then on a
// try has to sit through its wait before its PIN is checked, and giving up during the wait counts
// as one more wrong try.
TEST_F(Su, AfterThreeWrongPinsEachTryWaitsLongerAndEveryRefusalIsLogged) {
    store_pin("root", "4711");
    auto output = std::make_shared<InterruptsTheWait>(*context.run);
    // Output now goes to this node instead of the sink, so the rest of the test checks the
    // recorded error and the level, not the printed text.
    context.out = std::make_shared<infra::Out>(output);
    std::vector<std::string> expected;
    for (int i = 1; i <= 3; ++i) {
        typed = {"0000"};
        EXPECT_EQ(run("su root").error, "that is not the PIN") << i;
        expected.push_back(fmt::format("[warning] /tty/test: a wrong PIN for root ({} in a row)", i));
    }
    // Three wrong tries in, no wait has been announced yet; the next try is the first to get one.
    EXPECT_TRUE(output->waits.empty());
    // Each further try announces its wait; given up, it counts, and not even the right
    // PIN is looked at.
    unsigned wrong = 3;
    // The wait doubles with each wrong try and stops growing at 60 s: after 3 wrong PINs it is 1
    // s, after 4 it is 2 s, after 8 it is 32 s, and after 9 it is 60 s where doubling would give
    // 64. The second 60 shows that the limit holds.
    for (const char* seconds : {"1", "2", "4", "8", "16", "32", "60", "60"}) {
        typed = {"4711"};
        EXPECT_EQ(run("su root").error, "interrupted — the PIN was not checked") << seconds;
        EXPECT_EQ(level(), Privilege::user);
        // Lowered again by hand, so that the next try begins uninterrupted and its own
        // announcement is what raises the flag.
        context.run->raised = false;
        // Compared as a whole list, so each try must announce its wait exactly once, with the
        // count as it stood before this try was added.
        EXPECT_EQ(output->waits, std::vector<std::string>{fmt::format(
                                     "{} wrong PINs in a row — the answer comes in {} s\n", wrong, seconds)});
        output->waits.clear();
        ++wrong;
        expected.push_back(
            fmt::format("[warning] /tty/test: a try for root given up during its wait ({} in a row)", wrong));
    }
    // Another session starts with a clean count.
    context.privilege = std::make_shared<std::atomic<Privilege>>(Privilege::user);
    // Log records begin with the session's name, so the next refusal is expected under /tty/other
    // and counted from 1, although the first session had reached 11.
    context.session = "/tty/other";
    typed = {"0000"};
    EXPECT_EQ(run("su root").error, "that is not the PIN");
    typed = {"4711"};
    // After a single wrong PIN the right one is accepted without a wait.
    EXPECT_EQ(run("su root").status, 0);
    EXPECT_TRUE(output->waits.empty());
    EXPECT_EQ(level(), Privilege::root);
    expected.push_back("[warning] /tty/other: a wrong PIN for root (1 in a row)");
    // The whole log is compared in order: 3 wrong PINs, 8 tries given up and 1 from the second
    // session make 12 records. The successful raise adds none.
    EXPECT_EQ(logged("su"), expected);
}

// Ties the stored defaults to the values the build defines, and the help text to the same PIN, so
// that changing one without the others fails here.
TEST_F(Su, TheDefaultRecordIsTheBuildsAndNamesItsPin) {
    const std::string record = pin("root");
    EXPECT_EQ(record, TAVRIN_DEFAULT_PIN_RECORD);
    EXPECT_EQ(pin("poweruser"), record);
    // An 18-character salt, ":" and 64 lower-case hex digits: 83 characters.
    EXPECT_TRUE(infra::testing::Pattern("[^:]{18}:[0-9a-f]{64}").matches(record)) << record;
    const infra::Meta root = infra::unchecked::stat(infra::path("/settings/privilege/root"));
    EXPECT_EQ(root.caption, "PIN for the root level");
    EXPECT_EQ(infra::unchecked::stat(infra::path("/settings/privilege/poweruser")).caption,
              "PIN for the poweruser level");
    const std::string help = infra::unchecked::read(infra::path("/doc/su")).value();
    EXPECT_TRUE(help.starts_with("su                  what level this session is at\n"));
    // The adjacent literals join at compile time, so the help must contain the PIN between "PIN "
    // and a full stop.
    EXPECT_NE(help.find("PIN " TAVRIN_DEFAULT_PIN "."), std::string::npos);
}

// An empty record means the level is open and su raises without a prompt. A level that does have a
// PIN cannot be reached when the front-end has no hidden input.
TEST_F(Su, RaisingWithoutAPinOrWithoutHiddenInput) {
    store_pin("poweruser", "");
    Ran free = run("su poweruser");
    EXPECT_EQ(free.out, ok_line("privilege: poweruser"));
    EXPECT_EQ(level(), Privilege::poweruser);
    EXPECT_TRUE(prompts.empty());

    context.frontend.read_secret = nullptr;
    // The session is at poweruser by now, and root still holds its default record, so this raise
    // needs a PIN.
    Ran blind = run("su root");
    EXPECT_EQ(blind.out, error_line("root needs a PIN and nothing here can take one without showing it") +
                             "write /tty/<n>/ctrl/privilege from a session that already has it\n");
    EXPECT_EQ(blind.status, 1);
    // The verb printed its own explanation and returned 1 rather than an error, so the recorded
    // error is the general one for a non-zero status.
    EXPECT_EQ(blind.error, "the verb returned status 1");
    EXPECT_EQ(level(), Privilege::poweruser);
}

// Setting the same PIN twice must give two different records, and each of them must accept that
// PIN and refuse a neighbouring one.
TEST_F(Su, SetPinWritesAFreshRecordEachTimeAndBothVerify) {
    set_privilege(Privilege::root);
    std::vector<std::string> records;
    for (int i = 0; i < 2; ++i) {
        // Two answers, because a new PIN is asked for and then asked for again; with no level
        // named, --set-pin means root.
        typed = {"2468", "2468"};
        prompts.clear();
        Ran ran = run("su --set-pin");
        EXPECT_EQ(ran.out, ok_line("root PIN set — it is stored as a hash, so nobody can read it back"));
        EXPECT_EQ(prompts, (std::vector<std::string>{"new PIN for root (empty clears it): ", "again: "}));
        records.push_back(pin("root"));
        // A salt of 32 hex digits, a colon and 64 digest digits, unlike the default record with
        // its 18-character salt.
        EXPECT_TRUE(infra::testing::Pattern("[0-9a-f]{32}:[0-9a-f]{64}").matches(records.back())) << records.back();
    }
    // The PIN was 2468 both times, so only a new salt can make the records differ.
    EXPECT_NE(records[0], records[1]);
    for (const std::string& record : records) {
        // Put back by hand, since the second --set-pin replaced the first record.
        store_pin("root", record);
        set_privilege(Privilege::user);
        typed = {"2468"};
        EXPECT_EQ(run("su root").out, ok_line("privilege: root"));
        // Lowered again, otherwise su root would stay at root and never look at the wrong PIN.
        set_privilege(Privilege::user);
        typed = {"2469"};
        EXPECT_EQ(run("su root").error, "that is not the PIN");
    }

    // "service" names poweruser.
    set_privilege(Privilege::root);
    typed = {"13", "13"};
    EXPECT_EQ(run("su --set-pin service").out,
              ok_line("poweruser PIN set — it is stored as a hash, so nobody can read it back"));
    EXPECT_NE(pin("poweruser"), TAVRIN_DEFAULT_PIN_RECORD);

    // Two empty answers agree with each other, and they clear the PIN: what gets stored is the
    // empty text, not a digest of it.
    typed = {"", ""};
    EXPECT_EQ(run("su --set-pin root").out, ok_line("root has no PIN now"));
    EXPECT_EQ(pin("root"), "");
}

// Covers a level that is too low, a cancelled prompt, two answers that differ and a front-end
// without hidden input. After the prompts and the missing input, the record is compared with the
// one read at the start.
TEST_F(Su, SetPinRefusalsLeaveThePinAsItWas) {
    const std::string before = pin("root");
    // The fixture starts at user level, and the bare form aims at root, so this is refused for the
    // level alone.
    Ran above = run("su --set-pin");
    EXPECT_EQ(above.error, "setting the root PIN needs root first — `su root`");
    set_privilege(Privilege::poweruser);
    EXPECT_EQ(run("su --set-pin root").error, "setting the root PIN needs root first — `su root`");

    set_privilege(Privilege::root);
    // Cancelling works at either prompt and gives the plain line with the general error. The pair
    // 12 and 1 shows that a second answer which is only the beginning of the first does not count
    // as the same.
    struct Case {
        std::deque<std::optional<std::string>> typed;
        std::string out;
        std::string error;
    } cases[] = {
        {{std::nullopt}, "never mind\n", "the verb returned status 1"},
        {{"1", std::nullopt}, "never mind\n", "the verb returned status 1"},
        {{"1", "2"}, error_line("those two were not the same"), "those two were not the same"},
        {{"12", "1"}, error_line("those two were not the same"), "those two were not the same"},
    };
    for (Case& c : cases) {
        typed = c.typed;
        Ran ran = run("su --set-pin root");
        EXPECT_EQ(ran.out, c.out);
        EXPECT_EQ(ran.error, c.error);
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(pin("root"), before);
    }
    context.frontend.read_secret = nullptr;
    // Still at root, so the refusal comes from the missing hidden input and not from the level.
    Ran blind = run("su --set-pin poweruser");
    EXPECT_EQ(blind.out, error_line("this front-end cannot take a PIN without showing it") +
                             "set it from a terminal — showing a PIN is worse than not having one\n");
    EXPECT_EQ(blind.status, 1);
    EXPECT_EQ(pin("poweruser"), before);
}

// Even poweruser may neither read nor write these settings through the commands. The two PIN
// records are also marked hidden, which the start setting is not.
TEST_F(Su, PrivilegeSettingsAreRootsAlone) {
    for (const char* name : {"root", "poweruser", "start"}) {
        const std::string address = std::string("/settings/privilege/") + name;
        set_privilege(Privilege::poweruser);
        EXPECT_EQ(run("cat " + address).error, "you may not read this — it needs root") << name;
        EXPECT_EQ(run("write " + address + " x").error, "you may not write this — it needs root") << name;
        // The same read now succeeds, so the refusals above came from the level and not from a bad
        // address.
        set_privilege(Privilege::root);
        EXPECT_EQ(run("cat " + address).status, 0) << name;
    }
    for (const char* name : {"root", "poweruser"})
        EXPECT_EQ(infra::unchecked::stat(infra::path("/settings/privilege") / name).extra["settings.hidden"], "1")
            << name;
    EXPECT_EQ(infra::unchecked::stat(infra::path("/settings/privilege/start")).extra.count("settings.hidden"), 0u);

    // su still reads them for a user-level session.
    set_privilege(Privilege::user);
    // The fixture's own access goes through the unchecked calls, so it can store a PIN while the
    // session is at user level.
    store_pin("root", "4711");
    typed = {"4711"};
    EXPECT_EQ(run("su root").status, 0);
}

// Uses a real session in place of the fixture's context, and checks that su and the session's
// ctrl/privilege node agree: each change su makes can be read there and is heard by a watcher as a
// write.
TEST_F(Su, ASessionsLevelChangesThroughItsPrivilegeNode) {
    infra::Session session(infra::Session::Config{.name = "su-test"});
    infra::ExecContext& console = session.context();
    // The copied reader still refers to this fixture, so typed and prompts also script the new
    // session.
    console.frontend.read_secret = context.frontend.read_secret;
    const infra::path ctrl("/tty/su-test/ctrl/privilege");
    std::vector<std::string> heard;
    // The watch is added before the first su, so heard holds the level changes from the start and
    // in order.
    infra::Watch watch = infra::resolve(ctrl)->node->add_watch(
        [&heard](const infra::Event& e) {
            // Other kinds of event are ignored, so the list holds just the text of each write.
            if (e.kind == infra::event_kind::written) heard.emplace_back(e.data);
        },
        infra::WatchFilter{});
    // Calls the verb directly in the console's context, because Shell::run would use the
    // fixture's. The words come already split, with the verb's name first, as invoke gets them
    // from a command line.
    auto su = [&console](std::vector<std::string> words) {
        std::shared_ptr<infra::Node> verb = infra::resolve(infra::path("/bin/su"))->node;
        return infra::run_reported(console, [&](infra::ExecContext& c) { return verb->invoke(c, words); });
    };
    store_pin("root", "4711");
    ASSERT_EQ(infra::unchecked::read(ctrl).value(), "user");

    typed = {"4711"};
    infra::InvokeResult raised = su({"su", "root"});
    EXPECT_EQ(raised.status, 0) << raised.error;
    EXPECT_EQ(infra::unchecked::read(ctrl).value(), "root");
    infra::InvokeResult lowered = su({"su", "poweruser"});
    EXPECT_EQ(lowered.status, 0) << lowered.error;
    EXPECT_EQ(infra::unchecked::read(ctrl).value(), "poweruser");
    // One write for each change, carrying the name of the new level; this also shows that the
    // raise and the lowering both go through the node.
    EXPECT_EQ(heard, (std::vector<std::string>{"root", "poweruser"}));

    typed = {"wrong"};
    EXPECT_EQ(su({"su", "root"}).error, "that is not the PIN");
    EXPECT_EQ(infra::unchecked::read(ctrl).value(), "poweruser");
    // The count is still 2, so a refused PIN writes nothing to the node, not even the old level
    // again.
    EXPECT_EQ(heard.size(), 2u);

    // Without su, the node only lowers: `write` from the session itself.
    auto write = [&console](std::vector<std::string> words) {
        std::shared_ptr<infra::Node> verb = infra::resolve(infra::path("/bin/write"))->node;
        return infra::run_reported(console, [&](infra::ExecContext& c) { return verb->invoke(c, words); });
    };
    // The PIN is not asked for here: a write aimed above the session's level is refused outright
    // and points to su, while a write to a lower level goes through.
    EXPECT_EQ(write({"write", ctrl.str(), "root"}).error, "root is above this session's level — raise it with `su`");
    EXPECT_EQ(infra::unchecked::read(ctrl).value(), "poweruser");
    EXPECT_EQ(write({"write", ctrl.str(), "user"}).status, 0);
    EXPECT_EQ(infra::unchecked::read(ctrl).value(), "user");
    // The atomic in the context is checked as well, so the write changed the session's actual
    // level and not just the text the node shows.
    EXPECT_EQ(console.privilege->load(), Privilege::user);
}

}  // namespace
