// A CSV recording holds text: a block's stream of binary records is written one row per
// record with the block's fields, as a recording of the block itself is, and a stream of
// binary records no layout describes is refused with the form that keeps them whole. A
// record file holds the records themselves, and the file reader gives them back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/comm/peers.hpp"
#include "tests/infra/pattern.hpp"
#include "tests/infra/temp_dir.hpp"
#include "tests/shipped/simulators/console.hpp"

namespace {

using namespace std::chrono_literals;
using sim_testing::Console;

std::string bytes_of(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The instance a kind's bin/create made, as the console printed it.
std::string created(Console& console, const std::string& kind) {
    const std::size_t from = console.program.output().size();
    if (!console.says("/stages/registered/" + kind + "/bin/create", "/stages/live/")) return "";
    const std::string out = console.program.output().substr(from);
    const auto found = infra::testing::Pattern("(/stages/live/[0-9]+)").search(out);
    return found ? (*found)[1] : "";
}

// A file reader of `file` started into a new record file `into`, both under host_dir.
// The virela simulator started and connected to as a person does: the device's path, or
// empty where a step did not come.
std::string connected_virela(Console& console) {
    if (!console.program.started()) return {};
    const std::string port = std::to_string(comm::testing::free_port());
    if (!console.says("sim start virela " + port, "on port " + port) ||
        !console.says("connect net 127.0.0.1 " + port, "connected to TCP 127.0.0.1:" + port) ||
        !console.attached("k510"))
        return {};
    return console.ask("link_target('/dev/current')");
}

struct Replay {
    std::string reader, sink;
};
Replay replayed(Console& console, const std::string& host_dir, const std::string& file, const std::string& into) {
    Replay made{created(console, "file-reader"), created(console, "record-file")};
    if (made.reader.empty() || made.sink.empty()) return {};
    console.program.send("write " + made.reader + "/params/file " + host_dir + "/" + file);
    console.program.send("write " + made.sink + "/params/file " + host_dir + "/" + into);
    console.program.send("ln " + made.reader + "/out/records " + made.sink + "/src/0");
    if (!console.until("read('" + made.sink + "/state')", "ready")) return {};
    console.program.send(made.reader + "/bin/start");
    return made;
}

TEST(RecordCsv, ABlocksStreamIsDecodedAndUndescribedBinaryIsRefused) {
    Console console(app::testing::ErrorOutput::merged);
    const std::string device = connected_virela(console);
    ASSERT_FALSE(device.empty()) << Console::tail(console.program.output());

    // The stream of the block and the block give the same columns, a row a reading.
    ASSERT_TRUE(console.says("record " + device + "/status/stream /mnt/mem/stream.csv --limit 3",
                             "Recording complete: 3 rows", 40s));
    ASSERT_TRUE(
        console.says("record " + device + "/status /mnt/mem/block.csv --limit 1", "Recording complete: 1 rows", 40s));
    const std::string header = console.ask("read('/mnt/mem/block.csv'):match('^[^\\n]*')");
    ASSERT_NE(header.find("time,"), std::string::npos) << header;
    EXPECT_NE(header, "time,value");
    EXPECT_EQ(console.ask("read('/mnt/mem/stream.csv'):match('^[^\\n]*')"), header);
    EXPECT_EQ(console.ask("select(2, read('/mnt/mem/stream.csv'):gsub('\\n', ''))"), "4");
    EXPECT_EQ(console.ask("read('/mnt/mem/stream.csv'):find('[%z\\1-\\8\\14-\\31]') == nil"), "true");

    // Bytes no layout describes are not put into a text file.
    for (const char* line : {"mkstream /mnt/mem/wire 65536", "/dev/bin/mksink /mnt/mem/rec/wire /mnt/mem/wire.csv",
                             "ln /mnt/mem/wire /mnt/mem/rec/wire/src/0"})
        console.program.send(line);
    ASSERT_EQ(console.ask("link_target('/mnt/mem/rec/wire/src/0')"), "/mnt/mem/wire");
    ASSERT_TRUE(
        console.says("write('/mnt/mem/wire', '\\0\\1\\2binary')",
                     "Recording failed: /mnt/mem/wire gives binary records, which a CSV file cannot hold — "
                     "record them as they are into a record file: `/stages/registered/record-file/bin/create`"));
    EXPECT_EQ(console.ask("exists('/mnt/mem/wire.csv')"), "false");
    EXPECT_EQ(console.ask("read('/mnt/mem/rec/wire/state')"), "failed");
    EXPECT_TRUE(console.says("sim stop virela", "stopped"));
    EXPECT_EQ(console.program.finish(), 0);
}

TEST(RecordFile, AStreamRecordedAtTheConsoleIsGivenBackWholeAndACutFileUpToItsCut) {
    Console console(app::testing::ErrorOutput::merged);
    const std::string device = connected_virela(console);
    ASSERT_FALSE(device.empty()) << Console::tail(console.program.output());
    infra::testing::TempDir host;
    const std::string host_dir = "/mnt/os" + host.path().string();

    // A few of the block's records, then the link taken away: an observer-fed recording ends so.
    const std::string sink = created(console, "record-file");
    ASSERT_FALSE(sink.empty());
    console.program.send("write " + sink + "/params/file " + host_dir + "/run.rec");
    console.program.send("ln " + device + "/status/stream " + sink + "/src/0");
    ASSERT_TRUE(console.until("(tonumber(read('" + sink + "/records')) or 0) >= 5", "true", 40s));
    console.program.send("rm " + sink + "/src/0");
    ASSERT_TRUE(console.until("read('" + sink + "/state')", "failed"));
    const std::string recorded = bytes_of(host.path() / "run.rec");
    const std::string count = console.ask("read('" + sink + "/records')");
    ASSERT_GE(std::stoi(count), 5);
    ASSERT_EQ(recorded.substr(0, 8), "ZAQREC1\n");

    // Given back through the file reader into a second recording: the same bytes.
    const auto [reader, copy] = replayed(console, host_dir, "run.rec", "copy.rec");
    ASSERT_FALSE(reader.empty());
    ASSERT_TRUE(console.until("read('" + copy + "/state')", "finished"));
    EXPECT_EQ(console.ask("read('" + reader + "/state')"), "finished");
    EXPECT_EQ(console.ask("read('" + reader + "/records')"), count);
    EXPECT_EQ(bytes_of(host.path() / "copy.rec"), recorded);

    // The same file cut inside its last record: every record before the cut, then the reason.
    {
        std::ofstream cut(host.path() / "cut.rec", std::ios::binary);
        cut << recorded.substr(0, recorded.size() - 1);
    }
    const auto [again, partial] = replayed(console, host_dir, "cut.rec", "partial.rec");
    ASSERT_FALSE(again.empty());
    ASSERT_TRUE(console.until("read('" + again + "/state')", "failed"));
    EXPECT_EQ(console.ask("read('" + again + "/error')"), "truncated record payload");
    EXPECT_EQ(console.ask("read('" + again + "/records')"), std::to_string(std::stoi(count) - 1));
    // The reader's failure aborts the flow: the second recording keeps what it had appended
    // by then (no file at all when the abort came before its first record), a beginning of the
    // file, and fails as its input did.
    ASSERT_TRUE(console.until("read('" + partial + "/state')", "failed"));
    EXPECT_EQ(console.ask("read('" + partial + "/error')"), "controlled input interrupted");
    EXPECT_LE(std::stoi(console.ask("read('" + partial + "/records')")), std::stoi(count) - 1);
    const std::string kept = bytes_of(host.path() / "partial.rec");
    EXPECT_EQ(kept, recorded.substr(0, kept.size()));
    EXPECT_TRUE(console.says("sim stop virela", "stopped"));
    EXPECT_EQ(console.program.finish(), 0);
}

}  // namespace
