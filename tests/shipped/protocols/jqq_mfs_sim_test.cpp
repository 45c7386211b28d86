// The simulated storage on the real Lua engine: what a card answers to each storage
// command, with requests and replies made and read by the generated lib/mfs, the way
// the console's file system provider sends them.
#include "infra/plugins/startup.hpp"
#include "shipped/shipped.hpp"
#include "tests/plugins/console/cpp/lua/lua_fixture.hpp"

namespace {

// Gives each test a fresh set of Lua globals: sim, mfs, card and ask. A test's ask() call builds a
// request with mfs.request, hands it to card:answer and takes the reply apart with mfs.read_reply,
// so a pass needs the simulator and the message library to agree on the layout.
class JqqMfsSim : public console::lua::testing::LuaTest {
protected:
    // The assertions are fatal because the test bodies use the Lua globals set here; a failed
    // SetUp keeps the body from running.
    void SetUp() override {
        ASSERT_GT(shipped::file_count(), 0U);
        infra::run_startups(infra::Startup::boot);
        // ask() turns a nonzero status into "status N" and stops there, so a refusal's reply is
        // not parsed. Parts come out in the order of the command's reply list, and a command
        // without reply parts gives an empty text. A lone record is wrapped into a list first; an
        // empty list has no v[1] either, is wrapped too and ends as "entries=".
        ASSERT_EQ(run(R"(
            sim = use("/protocols/registered/jqq/lib/mfs-sim")
            mfs = use("/protocols/registered/jqq/lib/mfs")
            card = sim.card("/t/card")
            -- One command: its status, then the reply's parts as name=value words.
            function ask(name, values)
              local status, reply = card:answer(mfs.by_name[name].number, mfs.request(name, values))
              if status ~= 0 then return "status " .. status end
              local parts = assert(mfs.read_reply(name, reply))
              local words = {}
              for _, part in ipairs(mfs.by_name[name].reply) do
                local v = parts[part.name]
                if type(v) == "table" then
                  local names = {}
                  for _, r in ipairs(v[1] and v or { v }) do names[#names + 1] = r.name or r.number or r.fsize end
                  v = table.concat(names, ",")
                end
                words[#words + 1] = part.name .. "=" .. tostring(v)
              end
              return table.concat(words, " ")
            end
        )"),
                  0);
    }
};

// The lines build on each other through one file. "hello" fills bytes 0 to 4 and "XY" lands at 7,
// so bytes 5 and 6 become zeros and the size is 9. Reading 512 bytes from 1 gives the 8 that are
// left, and reading at 9, the end, is a count of 0 and no error. The last open comes while the
// reading one is still open, and is accepted.
TEST_F(JqqMfsSim, WritesAndReadsBackAtPositions) {
    expect_results({
        {R"(ask("file_op_open_file", { mode = 10, path = "0:log.bin" }))", ""},
        {R"(ask("file_op_write_file", { len = 5, pos = 0, data = "hello" }))", "count=5"},
        {R"(ask("file_op_close_file"))", ""},
        // Mode 18 keeps the content; the write lands at the sought position.
        {R"(ask("file_op_open_file", { mode = 18, path = "0:log.bin" }))", ""},
        {R"(ask("file_op_seek_file", { pos = 7 }))", ""},
        {R"(ask("file_op_write_file", { len = 2, pos = 7, data = "XY" }))", "count=2"},
        {R"(ask("file_op_close_file"))", ""},
        {R"(read("/t/card/0/log.bin") == "hello\0\0XY")", "true"},
        {R"(ask("file_op_file_info", { path = "0:log.bin" }))", "info=9"},
        {R"(ask("file_op_open_file", { mode = 3, path = "0:log.bin" }))", ""},
        {R"(ask("file_op_read_file", { len = 512, pos = 1 }) == "count=8 data=ello\0\0XY")", "true"},
        {R"(ask("file_op_read_file", { len = 4, pos = 9 }))", "count=0 data="},
        // Mode 10 empties the file again.
        {R"(ask("file_op_open_file", { mode = 10, path = "0:log.bin" }))", ""},
        {R"(read("/t/card/0/log.bin"))", ""},
    });
}

// Volumes are the directories right below the card's own: making /t/card/2 is enough for "2:" to
// be listed beside "0:". Volume 0 ends up with nine entries, f1 to f8 and sub, two more than a
// page holds.
TEST_F(JqqMfsSim, ListsVolumesAndDirectoriesInPagesOfSeven) {
    ASSERT_EQ(run(R"(
        assert(mkdir("/t/card/2"))
        for i = 1, 8 do assert(mkvalue(string.format("/t/card/0/f%d", i), "x")) end
        assert(mkdir("/t/card/0/sub"))
    )"),
              0);
    // start counts entries, not pages: 0 gives seven, 7 gives the other two, and 14 lies past the
    // end and gives an empty page with status 0, which is how a reader can tell it is done. A
    // directory's info is 0.
    expect_results({
        {R"(ask("list_media"))", "count=2 volumes=0:,2:"},
        {R"(ask("file_op_list_dir", { start = 0, path = "0:" }))", "count=7 entries=f1,f2,f3,f4,f5,f6,f7"},
        {R"(ask("file_op_list_dir", { start = 7, path = "0:" }))", "count=2 entries=f8,sub"},
        {R"(ask("file_op_list_dir", { start = 14, path = "0:" }))", "count=0 entries="},
        {R"(ask("file_op_file_info", { path = "0:sub" }))", "info=0"},
    });
}

// The order matters: the first read must come before any open succeeds to get status 9, and "0:d"
// must exist for the duplicate and wrong-kind refusals. Status 7 covers several cases: opening or
// removing a directory as a file, removing a volume's root, and writing through a reading open.
TEST_F(JqqMfsSim, RefusesWhatTheCardCannotDo) {
    expect_results({
        {R"(ask("file_op_read_file", { len = 4, pos = 0 }))", "status 9"},
        {R"(ask("file_op_open_file", { mode = 3, path = "0:none" }))", "status 4"},
        {R"(ask("file_op_open_file", { mode = 10, path = "0:no/such/dir" }))", "status 5"},
        {R"(ask("file_op_open_file", { mode = 10, path = "nowhere" }))", "status 6"},
        {R"(ask("file_op_open_file", { mode = 10, path = "0:../up" }))", "status 6"},
        {R"(ask("file_op_create_dir", { path = "0:d" }))", ""},
        {R"(ask("file_op_create_dir", { path = "0:d" }))", "status 8"},
        {R"(ask("file_op_open_file", { mode = 3, path = "0:d" }))", "status 7"},
        {R"(ask("file_op_remove_file", { path = "0:d" }))", "status 7"},
        {R"(ask("file_op_remove_dir", { path = "0:" }))", "status 7"},
        {R"(ask("file_op_remove_dir", { path = "0:d" }))", ""},
        {R"(exists("/t/card/0/d"))", "false"},
        // A reading open refuses writes; a request cut short is refused as a request.
        {R"(mkvalue("/t/card/0/r", "abc"))", "true"},
        {R"(ask("file_op_open_file", { mode = 1, path = "0:r" }))", ""},
        {R"(ask("file_op_write_file", { len = 1, pos = 0, data = "z" }))", "status 7"},
        {R"(card:answer(8505, "\1\0"))", "19\t"},
        // Any other command is the simulator's own.
        {R"(card:answer(8007, "\xC0"))", "nil"},
    });
}

}  // namespace
