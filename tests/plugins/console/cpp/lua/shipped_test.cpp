// The shipped script library on the real engine and a real namespace.
#include <chrono>
#include <deque>
#include <set>
#include <string_view>
#include <thread>

#include <lua.hpp>

#include "infra/plugins/declarations.hpp"
#include "infra/plugins/program_code.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"
#include "lua_fixture.hpp"
#include "shipped/shipped.hpp"

namespace console::lua::testing {
namespace {

// Runs the scripts found under /scripts through the test engine. Some tests load a library with
// use() and call it, others run a command's text with its words and check the exit status and
// output. Nodes that a test needs are made under /t.
class Shipped : public LuaTest {
protected:
    // Stops each test at once when no files were shipped, since loops over an empty list would
    // pass without checking anything.
    void SetUp() override { ASSERT_GT(shipped::file_count(), 0u); }
    // Supplies typed lines in order; an empty list is the end of input, which also ends a menu
    // that keeps asking.
    void answers(std::deque<std::string> lines) {
        pending = std::move(lines);
        context.frontend.read_line = [this](std::string_view) -> std::optional<std::string> {
            if (pending.empty()) return std::nullopt;
            std::string line = pending.front();
            pending.pop_front();
            return line;
        };
    }
    std::deque<std::string> pending;
};

TEST_F(Shipped, EveryLibraryLoadsAndEveryCommandCompiles) {
    auto libs = infra::unchecked::list_names(infra::path("/scripts/lib"));
    ASSERT_FALSE(libs.empty());
    // Scripts that live beside the libraries but are run, not used: task bodies, and the
    // attach scripts with their usage lines. They only have to compile.
    std::set<std::string, std::less<>> run = {"listener-run", "extension-run", "dvr-36-poll"};
    constexpr std::string_view lib = "scripts/lib/";
    // Declared paths have no leading slash, unlike node addresses, so the prefix is
    // "scripts/lib/". Cutting it off leaves the bare name that list_names gives, for example
    // "tree" from "scripts/lib/tree".
    for (const infra::ShippedFile* file : infra::declared_shipped_files())
        if (!file->usage.empty() && file->path.starts_with(lib)) run.emplace(file->path.substr(lib.size()));
    for (const auto& name : libs) {
        const infra::path at("/scripts/lib/" + name);
        // Such a script is only checked for syntax, because loading it through use() would run its
        // body.
        if (run.contains(name)) {
            auto text = infra::unchecked::read(at);
            ASSERT_TRUE(text) << name;
            EXPECT_EQ(engine.check(*text).status, infra::ScriptStatus::complete)
                << name << ": " << engine.check(*text).message;
            continue;
        }
        // Loading runs the library, so this also catches errors that a syntax check cannot see. On
        // failure use() gives nil and a reason, and the type is then not "table".
        EXPECT_EQ(eval("type(use('/scripts/lib/" + name + "'))"), "table") << name;
    }
    auto bins = infra::unchecked::list_names(infra::path("/scripts/bin"));
    ASSERT_FALSE(bins.empty());
    for (const auto& name : bins) {
        // Commands act when run, so each is only compiled here; later tests run some of them.
        auto text = infra::unchecked::read(infra::path("/scripts/bin/" + name));
        ASSERT_TRUE(text) << name;
        EXPECT_EQ(engine.check(*text).status, infra::ScriptStatus::complete)
            << name << ": " << engine.check(*text).message;
    }
}

// Compiles text in a fresh Lua state and returns the bytecode, or an empty string when the text
// does not compile. That empty result is what a file that is not Lua is expected to carry.
std::string compiled_here(std::string_view text, const std::string& chunk_name) {
    lua_State* L = luaL_newstate();
    std::string out;
    // Mode "t" accepts source text only, so a file that already holds bytecode gives an empty
    // result. The chunk name becomes part of the dump and must match the one the build used.
    if (luaL_loadbufferx(L, text.data(), text.size(), chunk_name.c_str(), "t") == LUA_OK)
        lua_dump(
            L,
            [](lua_State*, const void* bytes, size_t size, void* into) {
                // Lua hands over the dump in several pieces, so each is appended; returning 0
                // tells it to go on. The lambda captures nothing because it must convert to a C
                // function pointer, and the string arrives through the last argument instead.
                static_cast<std::string*>(into)->append(static_cast<const char*>(bytes), size);
                return 0;
            },
            &out, 0);
    // The bytes were copied into out, so they outlive the state. The final 0 passed to lua_dump
    // keeps debug information, without which line numbers and the chunk name would be missing from
    // the comparison.
    lua_close(L);
    return out;
}

// What the build compiled is each file's text compiled here under "@/<path>", the name
// `use` loads it under, and nothing for a file that is not Lua. Every declared file in this
// program is one of shipped/.
TEST_F(Shipped, EveryLuaFileCarriesItsTextAsUseWouldCompileIt) {
    std::size_t with_chunks = 0;
    for (const infra::ShippedFile* file : infra::declared_shipped_files()) {
        SCOPED_TRACE(std::string(file->path));
        // Compares byte for byte, so build and test must compile with the same Lua and the same
        // chunk name.
        EXPECT_EQ(file->compiled, compiled_here(file->content, "@/" + std::string(file->path)));
        if (!file->compiled.empty()) ++with_chunks;
    }
    // Two empty strings are equal too, so the loop alone would pass if nothing had been compiled.
    // The count rules that out.
    EXPECT_GT(with_chunks, 50u);
}

TEST_F(Shipped, ACompiledFormAnswersOnlyItsOwnAddressAndText) {
    // A copy of the text, separate from the node's own storage. Both must find the same compiled
    // form, so the lookup cannot depend on where the text lies in memory.
    const std::string text = infra::unchecked::read(infra::path("/scripts/lib/tree")).value();
    ASSERT_FALSE(infra::compiled_shipped_file("/scripts/lib/tree", text).empty());
    // The node's own text where it lies, as use() reads it, answers as its copy does.
    auto node = infra::resolve(infra::path("/scripts/lib/tree")).value().node;
    // Empty when the node does not hold static program text, hence the check before it is used.
    const auto in_place = std::dynamic_pointer_cast<infra::MemValue>(node)->static_text();
    ASSERT_TRUE(in_place.has_value());
    EXPECT_EQ(infra::compiled_shipped_file("/scripts/lib/tree", *in_place),
              infra::compiled_shipped_file("/scripts/lib/tree", text));
    EXPECT_TRUE(infra::is_program_text(*in_place));
    EXPECT_TRUE(infra::is_program_text(text));
    struct Case {
        const char* address;
        std::string text;
    };
    // Each row differs from the real pair in one respect: a trailing slash, a missing or doubled
    // slash, one extra space, no text, or another address. The address is compared as written,
    // without tidying it up, and the text must match in full. Otherwise changed text could run old
    // code.
    const Case strangers[] = {
        {"/scripts/lib/tree/", text},      {"scripts/lib/tree", text}, {"/scripts/lib//tree", text},
        {"/scripts/lib/tree", text + " "}, {"/scripts/lib/tree", ""},  {"/t/tree", text},
    };
    for (const Case& c : strangers)
        EXPECT_TRUE(infra::compiled_shipped_file(c.address, c.text).empty()) << c.address << " " << c.text.size();
}

// A shipped library changed before its first use loads its new text, as any other does.
TEST_F(Shipped, AChangedLibraryLoadsItsOwnText) {
    ASSERT_TRUE(infra::unchecked::write(infra::path("/scripts/lib/tell"), "return 'changed'"));
    EXPECT_EQ(eval("use('/scripts/lib/tell')"), "changed");
    // Broken text gives nil and a message with the address and line, and does not fall back to the
    // compiled form. The untouched tree library still loads afterwards.
    ASSERT_TRUE(infra::unchecked::write(infra::path("/scripts/lib/values"), "return +"));
    EXPECT_EQ(eval("use('/scripts/lib/values')"), "nil\t/scripts/lib/values:1: unexpected symbol near '+'");
    EXPECT_EQ(eval("type(use('/scripts/lib/tree').mkdirp)"), "function");
}

TEST_F(Shipped, ValuesDescribeEnumsAndBitSets) {
    // The enum text is a list of number=label entries separated by spaces. Quotes keep a label
    // with a space together, so the first row counts three entries and the second gets the label
    // back without its quotes. A malformed entry is named in the reason.
    ASSERT_TRUE(run("v = use('/scripts/lib/values')"));
    expect_results({
        {"#v.enum_entries('0=off 1=on 2=\"in progress\"')", "3"},
        {"v.enum_label('0=off 1=on 2=\"in progress\"', 2)", "in progress"},
        {"v.enum_value('0=off 1=on', 'on')", "1"},
        {"select(2, v.enum_entries('x=bad'))", "'x' is not a number=label entry — write it as 3=label or just 3"},
    });
}

TEST_F(Shipped, TreeMakesDirectoriesAndReservations) {
    ASSERT_TRUE(run("tree = use('/scripts/lib/tree')"));
    // Creates the missing parents as well, and a repeat on an existing directory still succeeds.
    EXPECT_EQ(eval("tree.mkdirp('/t/a/b/c')"), "true");
    EXPECT_EQ(eval("kind('/t/a/b/c')"), "directory");
    EXPECT_EQ(eval("tree.mkdirp('/t/a/b/c')"), "true");
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/a/v"), "x", nullptr));
    // /t/a/v is a value and cannot hold children, so the call gives nil. The outer parentheses
    // drop anything returned after it.
    EXPECT_EQ(eval("(tree.mkdirp('/t/a/v/w'))"), "nil");
}

TEST_F(Shipped, StructViewListsFieldsFromMetadata) {
    ASSERT_TRUE(infra::unchecked::mkdir(infra::path("/t/blk"), nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/blk/speed"), "1500", nullptr));
    // Must not be listed: contents and flatten both count one field although the block holds two
    // values.
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/blk/_private"), "1", nullptr));
    infra::Meta m;
    m.caption = "Speed";
    m.unit = "rpm";
    ASSERT_TRUE(infra::unchecked::set_meta(infra::path("/t/blk/speed"), m));
    ASSERT_TRUE(run("sv = use('/scripts/lib/struct-view')"));
    EXPECT_EQ(eval("#sv.contents('/t/blk')"), "1");
    // The label comes from the node's metadata; its name is the lower-case "speed".
    EXPECT_EQ(eval("sv.caption(sv.contents('/t/blk')[1])"), "Speed");
    EXPECT_EQ(eval("#sv.flatten('/t/blk')"), "1");
}

TEST_F(Shipped, ChooseTakesAnAnswerFromTheSession) {
    answers({"2"});
    ASSERT_TRUE(run("choose_lib = use('/scripts/lib/choose')"));
    // The library reaches the same line reader as the built-in choose, and the typed "2" comes
    // back as the position of 'b'.
    EXPECT_EQ(quiet("choose_lib.one('pick', {'a', 'b'})"), "2");
}

TEST_F(Shipped, TellWritesToTheSession) {
    ASSERT_TRUE(run("tell = use('/scripts/lib/tell')"));
    // Cleared after loading, so that only what tell.info writes is searched.
    out->clear();
    ASSERT_TRUE(run("tell.info('hello')"));
    EXPECT_NE(out->joined().find("hello"), std::string::npos);
}

TEST_F(Shipped, HooksRunInNameOrderAndSurviveAFailingOne) {
    ASSERT_TRUE(run("hooks = use('/scripts/lib/hooks')"));
    // An event without hooks is no error and counts 0. An event name with a slash raises one,
    // since it could lead to another directory.
    EXPECT_EQ(eval("hooks.fire('connect', {})"), "0");
    EXPECT_EQ(eval("select(2, pcall(hooks.fire, 'bad/event'))"), "invalid hook event");
    // Setting root after loading still takes effect, so the library reads it when it fires. The
    // test can then keep its hooks under /t.
    ASSERT_TRUE(run("hooks.root = '/t/hooks'"));
    ASSERT_TRUE(infra::unchecked::mkdirp(infra::path("/t/hooks/connect"), nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/hooks/connect/a"), "return function(ctx) ctx.seen = 'a' end",
                                          nullptr));
    ASSERT_TRUE(
        infra::unchecked::mkvalue(infra::path("/t/hooks/connect/b"), "return function() error('no') end", nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/hooks/connect/c"), "return 5", nullptr));
    ASSERT_TRUE(run("ctx = {}"));
    // Only a counts: b raises an error and c returns a number where a function is needed. Neither
    // stops the call, and the ctx table is passed by reference, so the change made by a is visible
    // afterwards.
    EXPECT_EQ(eval("hooks.fire('connect', ctx)"), "1");
    EXPECT_EQ(eval("ctx.seen"), "a");
}

TEST_F(Shipped, ViewStructShowsABlockAndFollowsIt) {
    ASSERT_TRUE(infra::unchecked::mkdir(infra::path("/t/blk"), nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/blk/speed"), "1500", nullptr));
    infra::Meta m;
    m.caption = "Speed";
    ASSERT_TRUE(infra::unchecked::set_meta(infra::path("/t/blk/speed"), m));
    std::string script = *infra::unchecked::read(infra::path("/scripts/bin/view-struct"));
    out->clear();
    // The first word is the command's own name, as in a shell. An engine failure becomes -1 and so
    // cannot be mistaken for the script's exit status 0 or 1.
    EXPECT_EQ(engine.run(script, {"view-struct", "/t/blk"}, 0).value_or(-1), 0);
    EXPECT_NE(out->joined().find("Speed"), std::string::npos);
    EXPECT_NE(out->joined().find("1500"), std::string::npos);
    EXPECT_EQ(engine.run(script, {"view-struct", "/t/none"}, 0).value_or(-1), 1);

    out->clear();
    // The value changes after 60 ms while the command is following the block. The interrupt comes
    // 100 ms later, which leaves time to draw the new value first.
    std::jthread change([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        (void)infra::unchecked::write(infra::path("/t/blk/speed"), "1600");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        context.run->raised.store(true);
    });
    // "cont" keeps the command running until it is interrupted, and ending that way is still
    // success. Output was cleared before the thread started, so 1600 must come from this run.
    EXPECT_EQ(engine.run(script, {"view-struct", "/t/blk", "cont", "plain"}, 0).value_or(-1), 0);
    EXPECT_NE(out->joined().find("1600"), std::string::npos);
}

TEST_F(Shipped, TheDirectoryCommandsTakeOneDirectoryAndTheirFlags) {
    struct Case {
        const char* command;
        std::vector<std::string> words;
        const char* refusal;  // empty: the words are taken
    };
    const std::vector<Case> cases{
        {"view-struct", {"view-struct", "/t/a", "/t/b"}, "/t/b: one block at a time"},
        {"edit-struct", {"edit-struct", "plain", "/t/a", "/t/b"}, "/t/b: one block at a time"},
        {"settings", {"settings", "console", "lua"}, "lua: one group at a time"},
        {"view-struct", {"view-struct", "-c", "/t/none", "plain"}, ""},
    };
    // Every row exits with 1, so the message tells the outcomes apart. Surplus words are refused
    // by name. In the last row the flags on both sides of the directory are accepted, and the
    // command gets as far as finding that /t/none does not exist.
    for (const Case& c : cases) {
        out->clear();
        const std::string script = *infra::unchecked::read(infra::path("/scripts/bin/") / c.command);
        EXPECT_EQ(engine.run(script, c.words, 0).value_or(-1), 1) << c.words.back();
        if (*c.refusal)
            EXPECT_NE(out->joined().find(c.refusal), std::string::npos) << c.words.back() << ": " << out->joined();
        else
            EXPECT_NE(out->joined().find("/t/none: no such node"), std::string::npos) << out->joined();
    }
}

TEST_F(Shipped, EditStructChangesAFieldFromPlainMenus) {
    ASSERT_TRUE(infra::unchecked::mkdir(infra::path("/t/blk"), nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue(infra::path("/t/blk/speed"), "1500", nullptr));
    // "1" picks the only field and "1600" is its new value. The menu then meets the end of input,
    // which must end the command normally with status 0.
    answers({"1", "1600"});
    out->clear();
    std::string script = *infra::unchecked::read(infra::path("/scripts/bin/edit-struct"));
    auto status = engine.run(script, {"edit-struct", "/t/blk", "plain"}, 0);
    ASSERT_TRUE(status) << status.error() << "\n" << out->joined();
    EXPECT_EQ(*status, 0) << out->joined();
    EXPECT_EQ(infra::unchecked::read(infra::path("/t/blk/speed")).value(), "1600") << out->joined();
}

TEST_F(Shipped, SettingsCommandRefusesToLeaveSettings) {
    out->clear();
    // "../etc" would lead out of /settings, so the command must refuse the name itself and exit
    // with 1.
    auto status = engine.run(*infra::unchecked::read(infra::path("/scripts/bin/settings")), {"settings", "../etc"}, 0);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 1);
    EXPECT_NE(out->joined().find("a settings group is a name under /settings"), std::string::npos);
}

}  // namespace
}  // namespace console::lua::testing
