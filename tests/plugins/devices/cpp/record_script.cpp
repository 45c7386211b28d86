// The shipped `record` front on the real Lua engine over /dev/bin/mksink: a block of a
// live device recorded into a host file, listed, stopped, and recorded again into the
// same file, which Python's csv module then reads.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "infra/exec/checked.hpp"
#include "infra/host/os_dir.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/value.hpp"
#include "plugins/devices/cpp/dev/layer.hpp"
#include "plugins/devices/cpp/dev/stage_kinds.hpp"
#include "plugins/devices/cpp/dev/struct_node.hpp"
#include "shipped/shipped.hpp"
#include "tests/infra/temp_dir.hpp"
#include "tests/plugins/console/cpp/lua/lua_fixture.hpp"
#include "tests/plugins/devices/cpp/csv_python.hpp"
#include "tests/plugins/devices/cpp/stage_fixture.hpp"

namespace {

using infra::path;
using schema::FieldType;
using stage_test::eventually;
using stage_test::text;

// The two fields are packed without padding, which is why the block is 3 bytes long; record_of
// below has to follow these offsets.
constexpr schema::FieldDescriptor fields[] = {
    {.name = "speed", .type = FieldType::u16, .offset = 0, .size = 2},
    {.name = "mode", .type = FieldType::u8, .offset = 2, .size = 1},
};
constexpr schema::StructDescriptor status = {.name = "Status", .size = 3, .fields = fields};

// Lays out one record by hand: speed in the host's byte order at offset 0, mode at offset 2. On a
// little-endian host 1500 (0x05DC) is stored as DC 05.
std::string record_of(std::uint16_t speed, std::uint8_t mode) {
    std::string out(3, '\0');
    std::memcpy(out.data(), &speed, 2);
    out[2] = static_cast<char>(mode);
    return out;
}

// The file's rows as Python's csv module reads them, without the time column.
std::vector<std::vector<std::string>> untimed_rows(const std::filesystem::path& file) {
    auto rows = csv_python::rows(file);
    for (auto& row : rows)
        if (!row.empty()) row.erase(row.begin());
    return rows;
}

// Each test gets a fresh block on a live device and a temporary host directory, and drives the
// script only through its command line and the nodes it leaves in the tree.
class RecordScript : public console::lua::testing::LuaTest {
protected:
    // The order matters: /dev/live has to exist before device 0 goes into it, and device 0 before
    // its status block. A failed ASSERT here makes gtest skip the test body.
    void SetUp() override {
        ASSERT_GT(shipped::file_count(), 0U);
        ASSERT_EQ(dev::stage_anchor(), 1);
        ASSERT_TRUE(dev::install_live());
        ASSERT_TRUE(infra::unchecked::insert(path("/dev/live/0"), std::make_shared<infra::MemDir>(), nullptr));
        block = dev::StructNode::construct_plain(status);
        ASSERT_TRUE(infra::unchecked::insert(path("/dev/live/0/status"), block, nullptr));
        // Mounted for reading and writing, so what the script writes below /mnt/host lands in a
        // real directory where Python can open it.
        ASSERT_TRUE(infra::unchecked::insert(
            path("/mnt/host"), std::make_shared<infra::OsDir>(host.path(), infra::HostMode::read_write), nullptr));
    }

    // A status of -1 means that the script could not be invoked, as opposed to a status it
    // returned itself.
    struct Ran {
        int status = -1;
        std::string out;
    };
    // Runs the script once. The fixture's output is cleared first, so the text belongs to this run
    // alone, and an invocation error is added to it so that a failed check shows the cause.
    Ran record(std::vector<std::string> words) {
        out->clear();
        // The words start with the script's own path, as a program's argument list does.
        words.insert(words.begin(), "/scripts/bin/record");
        auto ran = infra::checked::invoke(context, path("/scripts/bin/record"), words);
        return {ran ? *ran : -1, out->joined() + (ran ? "" : ran.error())};
    }
    // Plays the instrument by writing one whole record to the block's stream. The ASSERT leaves
    // only this function, so the test itself carries on after a failure.
    void feed(const std::string& record) {
        ASSERT_TRUE(infra::unchecked::write(path("/dev/live/0/status/stream"), record));
    }

    infra::testing::TempDir host;
    std::shared_ptr<dev::StructNode> block;
};

TEST_F(RecordScript, RecordsABlockIntoAFileAndAgainIntoTheSameFile) {
    // The recording's stage appears under the device's rec directory by the name of the block, and
    // its nodes show the progress.
    const path stage("/dev/live/0/rec/status");
    Ran started = record({"/dev/live/0/status", "/mnt/host/st.csv", "--limit", "2"});
    ASSERT_EQ(started.status, 0) << started.out;
    EXPECT_NE(started.out.find("recording /dev/live/0/status → /mnt/host/st.csv"), std::string::npos) << started.out;
    EXPECT_EQ(text(stage / "ctrl/limit"), "2");
    EXPECT_EQ(text(stage / "state"), "recording");

    // The second start names another file, yet it is refused, because the block is already being
    // recorded; the message names the file in use.
    Ran busy = record({"/dev/live/0/status", "/mnt/host/other.csv"});
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.out.find("is already recording into /mnt/host/st.csv"), std::string::npos) << busy.out;

    Ran listed = record({"--list"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find("/dev/live/0/status → /mnt/host/st.csv"), std::string::npos) << listed.out;

    feed(record_of(1500, 1));
    feed(record_of(1600, 0));
    // Rows are written apart from the feeding call, so the state is polled until it changes
    // instead of being read once.
    ASSERT_TRUE(eventually([&] { return text(stage / "state") == "done"; }, "the limit to end the recording"));
    EXPECT_EQ(text(stage / "said"), "2 row(s) → /mnt/host/st.csv");
    // A finished recording leaves its stage behind, as the nodes just read show, but it is no
    // longer listed.
    EXPECT_EQ(record({"--list"}).out, "nothing is recording\n");

    // The receipt makes way; the second run appends under the same header, until stopped.
    Ran again = record({"/dev/live/0/status", "/mnt/host/st.csv"});
    ASSERT_EQ(again.status, 0) << again.out;
    feed(record_of(1700, 1));
    // Waiting for the row before stopping keeps the count below certain. The count starts anew
    // with each run: 1 here, not 3.
    ASSERT_TRUE(eventually([&] { return text(stage / "rows") == "1"; }, "the second run's row"));
    Ran stopped = record({"--stop", "/dev/live/0/status"});
    EXPECT_EQ(stopped.status, 0) << stopped.out;
    EXPECT_NE(stopped.out.find("stopped /dev/live/0/status after 1 row(s) — stopped"), std::string::npos)
        << stopped.out;
    // A stop is a normal end, with its rows, never a failure.
    EXPECT_EQ(text(stage / "state"), "stopped");
    EXPECT_EQ(text(stage / "said"), "1 row(s) → /mnt/host/st.csv");

    // Two runs, one header: the rows of the second follow those of the first.
    EXPECT_EQ(untimed_rows(host.path() / "st.csv"),
              (std::vector<std::vector<std::string>>{{"speed", "mode"}, {"1500", "1"}, {"1600", "0"}, {"1700", "1"}}));
}

// Its help's own examples: a block given through /dev/current is recorded, and stopped, on
// the device the link points at, and the recording stays with that device.
TEST_F(RecordScript, ABlockOfTheCurrentDeviceIsRecordedOnThatDevice) {
    // The link's target is relative to its own directory, so live/0 in /dev means /dev/live/0.
    ASSERT_TRUE(infra::unchecked::adopt(path("/dev/current"), std::make_shared<infra::LinkNode>("live/0"), nullptr));
    const path stage("/dev/live/0/rec/status");
    Ran started = record({"/dev/current/status", "/mnt/host/cur.csv"});
    ASSERT_EQ(started.status, 0) << started.out;
    EXPECT_NE(started.out.find("recording /dev/live/0/status → /mnt/host/cur.csv"), std::string::npos) << started.out;
    // The source is stored as the device's own path and not through /dev/current. If the link
    // cannot be read, "/" stands in and the comparison fails.
    EXPECT_EQ(infra::link_target(stage / "src/0").value_or(path("/")).str(), "/dev/live/0/status");
    feed(record_of(1200, 1));
    ASSERT_TRUE(eventually([&] { return text(stage / "rows") == "1"; }, "the row"));
    // Stopping takes the same path as starting, so it too has to be resolved to the device before
    // the stage can be found.
    Ran stopped = record({"--stop", "/dev/current/status"});
    EXPECT_EQ(stopped.status, 0) << stopped.out;
    EXPECT_EQ(text(stage / "state"), "stopped");
    EXPECT_EQ(untimed_rows(host.path() / "cur.csv"),
              (std::vector<std::vector<std::string>>{{"speed", "mode"}, {"1200", "1"}}));
}

TEST_F(RecordScript, RefusalsNameWhatToDo) {
    // Each case pairs the arguments with a part of the message that must appear; the last one asks
    // to stop a block that no earlier case managed to start.
    const struct {
        std::vector<std::string> words;
        const char* says;
    } cases[] = {
        {{"/dev/live/0/status"}, "usage: record <source> <file>"},
        {{"/mnt/host/x", "/mnt/host/x.csv"}, "a recording reads a block of a live instrument"},
        {{"/dev/live/0/none", "/mnt/host/x.csv"}, "/dev/live/0/none: no such node"},
        {{"/dev/live/0/status", "/tmp/x.csv"}, "that looks like a host path"},
        {{"--stop", "/dev/live/0/status"}, "is not recording"},
    };
    for (const auto& c : cases) {
        Ran ran = record(c.words);
        EXPECT_EQ(ran.status, 1) << c.says;
        EXPECT_NE(ran.out.find(c.says), std::string::npos) << ran.out;
    }
    // No refused run may leave a stage behind, not even those that named the valid block.
    EXPECT_FALSE(infra::exists(path("/dev/live/0/rec/status")));
}

}  // namespace
