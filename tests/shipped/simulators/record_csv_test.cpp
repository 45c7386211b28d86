// A CSV recording holds text: a block's stream of binary records is written one row per
// record with the block's fields, as a recording of the block itself is, and a stream of
// binary records no layout describes is refused with the form that keeps them whole.
#include <gtest/gtest.h>

#include <string>

#include "tests/comm/peers.hpp"
#include "tests/shipped/simulators/console.hpp"

namespace {

using namespace std::chrono_literals;
using sim_testing::Console;

TEST(RecordCsv, ABlocksStreamIsDecodedAndUndescribedBinaryIsRefused) {
    Console console(app::testing::ErrorOutput::merged);
    ASSERT_TRUE(console.program.started());
    const std::string port = std::to_string(comm::testing::free_port());
    ASSERT_TRUE(console.says("sim start virela " + port, "on port " + port));
    ASSERT_TRUE(console.says("connect net 127.0.0.1 " + port, "connected to TCP 127.0.0.1:" + port));
    ASSERT_TRUE(console.attached("k510"));
    const std::string device = console.ask("link_target('/dev/current')");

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

}  // namespace
