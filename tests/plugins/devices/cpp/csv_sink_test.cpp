// The CSV sink and /dev/bin/mksink in a live tree: files read back by Python's csv
// module, the header check on an existing destination, side files through a verb, the
// controls and ends of a recording, the verb's word forms, and a sink busy with a
// reading stopped by the tree's teardown before the tree goes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "infra/exec/checked.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/host/os_dir.hpp"
#include "infra/plugins/instances.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/value.hpp"
#include "infra/tree/values.hpp"
#include "plugins/devices/cpp/dev/csv_rows.hpp"
#include "plugins/devices/cpp/dev/layer.hpp"
#include "plugins/devices/cpp/dev/stage_kinds.hpp"
#include "plugins/devices/cpp/dev/stage_source.hpp"
#include "plugins/devices/cpp/dev/struct_node.hpp"
#include "tests/infra/pattern.hpp"
#include "tests/infra/temp_dir.hpp"
#include "tests/infra/tree_fixture.hpp"
#include "tests/plugins/devices/cpp/csv_python.hpp"
#include "tests/plugins/devices/cpp/stage_fixture.hpp"

namespace {

using infra::path;
using namespace stage_test;
using schema::FieldType;

constexpr schema::FieldDescriptor pair_fields[] = {
    {.name = "a", .type = FieldType::f32, .offset = 0, .size = 4},
    {.name = "x,y", .type = FieldType::u16, .offset = 4, .size = 2},
    {.name = "arr", .type = FieldType::u8, .offset = 6, .size = 3, .count = 3},
};
constexpr schema::StructDescriptor described = {.name = "Pair", .size = 9, .fields = pair_fields};

std::string record_of(float a, std::uint16_t xy, std::uint8_t first) {
    std::string out(9, '\0');
    std::memcpy(out.data(), &a, 4);
    std::memcpy(out.data() + 4, &xy, 2);
    for (int i = 0; i < 3; ++i) out[6 + i] = static_cast<char>(first + i);
    return out;
}

std::string host_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool is_time(const std::string& text) {
    static const infra::testing::Pattern pattern("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
    return pattern.matches(text);
}

// A verb that writes the side file it is named and remembers its words; its status is
// the test's to choose.
struct SideVerb {
    std::mutex mutex;
    std::vector<std::vector<std::string>> calls;
    std::vector<bool> snapshot_seen;
    int status = 0;
    // Runs first in every call; set before anything is recorded.
    std::function<void()> during;

    void answer(int value) {
        std::lock_guard lock(mutex);
        status = value;
    }
};

// Holds the record, so a stage that outlives the test calls nothing freed.
std::shared_ptr<infra::VerbNode> side_verb_node(std::shared_ptr<SideVerb> verb) {
    return std::make_shared<infra::VerbNode>(
        "<snapshot> <file> --field <name> --quiet",
        [verb](infra::ExecContext&, const std::vector<std::string>& words) -> infra::Result<int> {
            if (verb->during) verb->during();
            std::lock_guard lock(verb->mutex);
            verb->calls.emplace_back(words.begin() + 1, words.end());
            verb->snapshot_seen.push_back(words.size() > 1 && infra::exists(path(words[1])));
            if (verb->status == 0 && words.size() > 2)
                INFRA_TRY(infra::unchecked::mkvalue(path(words[2]), "side", nullptr));
            return verb->status;
        });
}

// A gate let go once nothing watches the scalar source after the sink's thread entered
// it: a sink lets go of its source before it stops its consumer.
struct SourceGate : Gate {
    std::mutex mutex;
    int watches = 0;
};

class WatchedValue final : public infra::MemValue {
public:
    WatchedValue(std::string text, std::shared_ptr<SourceGate> gate)
        : MemValue(std::move(text)), gate_(std::move(gate)) {}
    infra::Watch add_watch(std::function<void(const infra::Event&)> callback, infra::WatchFilter filter) override {
        {
            std::lock_guard lock(gate_->mutex);
            ++gate_->watches;
        }
        return Node::add_watch(
            std::move(callback),
            [gate = gate_] {
                std::lock_guard lock(gate->mutex);
                if (--gate->watches == 0 && gate->has_entered()) gate->let_go();
            },
            std::move(filter));
    }

private:
    std::shared_ptr<SourceGate> gate_;
};

class CsvSink : public infra::testing::TreeTest {
protected:
    void SetUp() override {
        ASSERT_EQ(dev::stage_anchor(), 1);
        infra::run_startups(infra::Startup::boot);
        ASSERT_TRUE(dev::install_live());
        ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/bin"), nullptr, true));
        ASSERT_TRUE(infra::unchecked::insert(
            path("/mnt/host"), std::make_shared<infra::OsDir>(host.path(), infra::HostMode::read_write), nullptr));
        stream = std::make_shared<infra::StreamNode>(64);
        ASSERT_TRUE(infra::unchecked::insert(path("/mnt/mem/s"), stream, nullptr));
        block = dev::StructNode::construct_plain(described);
        ASSERT_TRUE(infra::unchecked::insert(path("/mnt/mem/blk"), block, nullptr));
        ASSERT_TRUE(infra::unchecked::insert(path("/mnt/mem/bin/spc"), side_verb_node(side), nullptr));
    }

    infra::Result<int> mksink(std::vector<std::string> words) {
        words.insert(words.begin(), "/dev/bin/mksink");
        return infra::checked::invoke(session, path("/dev/bin/mksink"), words);
    }
    // A stage at `at` writing into the host file `name`.
    path make(std::string_view name, std::string at = "/mnt/mem/rec") {
        EXPECT_TRUE(mksink({at, "/mnt/host/" + std::string(name), "--quiet"}));
        return path(at);
    }
    void set(const path& at, std::string_view value) { ASSERT_TRUE(infra::unchecked::write(at, value)) << at.str(); }
    void link(const path& stage, const path& target) {
        ASSERT_TRUE(infra::unchecked::symlink(target, stage / "src/0", nullptr));
    }
    void feed(const std::vector<std::string>& records, const path& into = path("/mnt/mem/s")) {
        for (const auto& r : records) ASSERT_TRUE(infra::unchecked::write(into, r));
    }
    // Waits for the count, or for the recording to end without reaching it.
    ::testing::AssertionResult rows_reach(const path& stage, std::size_t rows) {
        const std::string want = std::to_string(rows);
        auto waited = eventually([&] { return text(stage / "rows") == want || text(stage / "state") != "recording"; },
                                 want + " rows");
        if (!waited) return waited;
        if (text(stage / "rows") == want) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "ended " << text(stage / "state") << " at " << text(stage / "rows")
                                             << " rows: " << text(stage / "said");
    }
    infra::Result<int> run(const path& stage, std::string_view verb, std::vector<std::string> more = {}) {
        const path at = stage / "bin" / verb;
        more.insert(more.begin(), at.str());
        return infra::checked::invoke(session, at, more);
    }
    std::string said_of(const path& stage) { return text(stage / "said"); }
    ::testing::AssertionResult ends(const path& stage, std::string_view state, std::string_view said) {
        if (auto reached = reaches(stage, state); !reached) return reached;
        if (said_of(stage) == said) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << stage.str() << " ended " << state << " saying " << said_of(stage);
    }

    infra::testing::TempDir host;
    std::shared_ptr<infra::StreamNode> stream;
    std::shared_ptr<dev::StructNode> block;
    std::shared_ptr<SideVerb> side = std::make_shared<SideVerb>();
    Session session;
};

TEST(CsvRows, QuotingOnlyWhereACellWouldBreak) {
    const struct {
        std::string text, written;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {" leading", " leading"},
        {"trailing ", "trailing "},
        {"x,y", "\"x,y\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        // A line break never reaches the file as itself, so no cell starts a line.
        {"cr\rhere", "\"cr\\rhere\""},
        {"lf\nhere", "\"lf\\nhere\""},
        {"x\ny\n2025-01-01 00:00:00,planted", "\"x\\ny\\n2025-01-01 00:00:00,planted\""},
        {"back\\slash", "back\\slash"},
        {"a\\n,b", "\"a\\\\n,b\""},
        {std::string("\0\xff", 2), std::string("\0\xff", 2)},
    };
    for (const auto& c : cases) EXPECT_EQ(dev::csv_field(c.text), c.written) << c.text;
}

// The sink's one look at a bare record, in sixteen-byte steps with a tail: every byte value
// at every place of a cell up to three steps long (the pairs of steps, the single step and
// the tail), in a cell of plain text, against the bytes' own meaning.
TEST(CsvRows, TheCellScanFindsEveryByteWhereverItFalls) {
    auto binary_byte = [](unsigned char b) { return (b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7f; };
    auto breaking = [](unsigned char b) { return b == '\n' || b == '\r' || b == '"' || b == ','; };
    for (std::size_t size = 1; size <= 49; ++size) {
        for (std::size_t at = 0; at < size; ++at) {
            for (int value = 0; value < 256; ++value) {
                std::string cell(size, 'a');
                cell[at] = static_cast<char>(value);
                const dev::CsvCellScan scan = dev::csv_scan_cell(cell);
                const auto b = static_cast<unsigned char>(value);
                ASSERT_EQ(scan.binary, binary_byte(b)) << "byte " << value << " at " << at << " of " << size;
                ASSERT_EQ(scan.breaks, binary_byte(b) || breaking(b))
                    << "byte " << value << " at " << at << " of " << size;
            }
        }
    }
    EXPECT_FALSE(dev::csv_scan_cell("").binary);
    EXPECT_FALSE(dev::csv_scan_cell("").breaks);
}

TEST(CsvRows, SideFileNamesAndTheTimeColumn) {
    const struct {
        const char* destination;
        std::uint64_t row;
        const char* name;
    } cases[] = {
        {"/mnt/os/home/me/eval.csv", 1, "/mnt/os/home/me/eval-000001.spc"},
        {"/mnt/os/home/me/eval.csv", 1234567, "/mnt/os/home/me/eval-1234567.spc"},
        {"/mnt/os/tmp/log", 1, "/mnt/os/tmp/log-000001.spc"},
        {"/mnt/os/a.b/log", 12, "/mnt/os/a.b/log-000012.spc"},
        {"/mnt/os/a.b/log.x.csv", 2, "/mnt/os/a.b/log.x-000002.spc"},
    };
    for (const auto& c : cases) EXPECT_EQ(dev::side_file_name(c.destination, c.row), c.name);
    // 2025-03-04 05:06:07.9 UTC, floored.
    const auto when = std::chrono::sys_days(std::chrono::year(2025) / 3 / 4) + std::chrono::hours(5) +
                      std::chrono::minutes(6) + std::chrono::milliseconds(7900);
    EXPECT_EQ(dev::csv_time(when), "2025-03-04 05:06:07");
}

TEST_F(CsvSink, StreamRecordsReadBackByPythonAndASecondRunAppends) {
    const std::vector<std::string> first = {"plain", "a,b", "say \"hi\"", "cr\rhere", "lf\nhere", "  leading", ""};
    const path rec = make("v.csv");
    EXPECT_EQ(text(rec / "state"), "recording");
    EXPECT_EQ(text(rec / "rows"), "0");
    EXPECT_EQ(text(rec / "file"), "/mnt/host/v.csv");
    link(rec, path("/mnt/mem/s"));
    feed(first);
    ASSERT_TRUE(rows_reach(rec, first.size()));
    ASSERT_TRUE(run(rec, "stop"));
    EXPECT_EQ(text(rec / "state"), "stopped");
    EXPECT_EQ(said_of(rec), "7 row(s) → /mnt/host/v.csv");

    const std::vector<std::string> second = {"again", "x\r\n"};
    const path again = make("v.csv", "/mnt/mem/again");
    link(again, path("/mnt/mem/s"));
    feed(second);
    ASSERT_TRUE(rows_reach(again, second.size()));

    auto rows = csv_python::rows(host.path() / "v.csv");
    ASSERT_EQ(rows.size(), 1 + first.size() + second.size());
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "value"}));
    std::vector<std::string> all = first;
    all.insert(all.end(), second.begin(), second.end());
    // A cell's line breaks come back as written, \r and \n: each row is one line of the file.
    const auto escaped = [](const std::string& value) {
        std::string out;
        for (const char c : value)
            out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
        return out;
    };
    for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(rows[i + 1].size(), 2u) << i;
        EXPECT_TRUE(is_time(rows[i + 1][0])) << rows[i + 1][0];
        EXPECT_EQ(rows[i + 1][1], escaped(all[i])) << i;
    }
    const std::string file = host_bytes(host.path() / "v.csv");
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), static_cast<std::ptrdiff_t>(rows.size())) << file;
}

// Rows are gathered and written in batches, some rows larger than a batch: the file holds
// exactly the lines one append per row would have left, in order.
TEST_F(CsvSink, BatchedRowsLandWholeAndInOrder) {
    auto wide = std::make_shared<infra::StreamNode>(4096);
    ASSERT_TRUE(infra::unchecked::insert(path("/mnt/mem/wide"), wide, nullptr));
    std::vector<std::string> values;
    for (std::size_t size : {256, 65536, 0, 300000, 256, 1})
        for (int i = 0; i < (size == 256 ? 1500 : 3); ++i)
            values.push_back(std::string(size, static_cast<char>('a' + values.size() % 26)));
    const path rec = make("batched.csv");
    link(rec, path("/mnt/mem/wide"));
    for (const auto& v : values) ASSERT_TRUE(wide->write(v));
    ASSERT_TRUE(rows_reach(rec, values.size()));
    ASSERT_TRUE(run(rec, "stop"));

    const std::string bytes = host_bytes(host.path() / "batched.csv");
    std::string expected = "time,value\n";
    std::size_t at = expected.size();
    ASSERT_EQ(bytes.substr(0, at), expected);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::size_t time_width = 19;
        ASSERT_TRUE(is_time(bytes.substr(at, time_width))) << "row " << i << ": " << bytes.substr(at, 40);
        const std::string line = bytes.substr(at, time_width) + "," + values[i] + "\n";
        ASSERT_EQ(bytes.compare(at, line.size(), line), 0) << "row " << i;
        at += line.size();
    }
    EXPECT_EQ(at, bytes.size());
}

TEST_F(CsvSink, BlockFieldsBecomeColumnsAndWideChangesThemMidway) {
    const path rec = make("b.csv");
    link(rec, path("/mnt/mem/blk"));
    const std::string one = record_of(1.5f, 2, 10);
    feed({one}, path("/mnt/mem/blk/stream"));
    ASSERT_TRUE(rows_reach(rec, 1));
    EXPECT_EQ(host_bytes(host.path() / "b.csv").substr(0, 13), "time,a,\"x,y\"\n");
    auto decoded = dev::decodeFields(described, std::as_bytes(std::span(one.data(), one.size())));
    ASSERT_TRUE(decoded);
    auto rows = csv_python::rows(host.path() / "b.csv");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "a", "x,y"}));
    EXPECT_EQ(rows[1][1], decoded->at("a"));
    EXPECT_EQ(rows[1][2], decoded->at("x,y"));

    set(rec / "ctrl/wide", "1");
    feed({record_of(2.5f, 3, 20)}, path("/mnt/mem/blk/stream"));
    ASSERT_TRUE(ends(rec, "failed", "recording columns changed; start a new file"));
    EXPECT_EQ(text(rec / "rows"), "1");
    EXPECT_EQ(csv_python::rows(host.path() / "b.csv").size(), 2u);
}

TEST_F(CsvSink, ControlsWrittenDuringARecordingCountFromTheNextReading) {
    // A limit set after two rows ends the recording at the third.
    const path limited = make("mid-limit.csv", "/mnt/mem/ml");
    link(limited, path("/mnt/mem/s"));
    feed({"1", "2"});
    ASSERT_TRUE(rows_reach(limited, 2));
    set(limited / "ctrl/limit", "3");
    feed({"3", "4"});
    ASSERT_TRUE(ends(limited, "done", "3 row(s) → /mnt/host/mid-limit.csv"));
    EXPECT_EQ(csv_python::rows(host.path() / "mid-limit.csv").size(), 4u);

    // Turned off after one row, the next reading is dropped.
    const path held = make("mid-off.csv", "/mnt/mem/mo");
    link(held, path("/mnt/mem/s"));
    feed({"a"});
    ASSERT_TRUE(rows_reach(held, 1));
    set(held / "ctrl/on", "0");
    feed({"b"});
    ASSERT_TRUE(run(held, "stop"));
    EXPECT_EQ(said_of(held), "1 row(s) → /mnt/host/mid-off.csv");
    const auto rows = csv_python::rows(host.path() / "mid-off.csv");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][1], "a");
}

TEST_F(CsvSink, AnExistingDestinationMustBeginWithTheHeader) {
    const struct {
        const char* what;
        const char* existing;
        bool side;
        const char* said;  // empty: recorded
    } cases[] = {
        {"empty file", "", false, ""},
        {"empty file with a side field", "", true, ""},
        {"the same header", "time,value\n", false, ""},
        {"other columns", "time,a,b\n", false, "CSV header differs; choose a new destination"},
        {"shorter than the header", "time", false, "CSV header differs; choose a new destination"},
        {"the same header and a side field", "time,value\n", true,
         "side-file recording requires a new CSV destination"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = fmt::format("e{}.csv", n);
        {
            std::ofstream out(host.path() / name, std::ios::binary);
            out << c.existing;
        }
        const path rec = make(name, fmt::format("/mnt/mem/e{}", n++));
        if (c.side) {
            set(rec / "ctrl/side", "arr");
            set(rec / "ctrl/side-verb", "/mnt/mem/bin/spc");
        }
        link(rec, path("/mnt/mem/s"));
        feed({"r"});
        if (std::string_view(c.said).empty()) {
            ASSERT_TRUE(rows_reach(rec, 1));
            const std::string expected = std::string(*c.existing ? c.existing : "time,value\n");
            EXPECT_TRUE(host_bytes(host.path() / name).starts_with(expected + "20"));
            // The later cases feed the same stream.
            ASSERT_TRUE(run(rec, "stop"));
        } else {
            ASSERT_TRUE(ends(rec, "failed", c.said));
            EXPECT_EQ(host_bytes(host.path() / name), c.existing) << "the file is left as it was";
        }
    }
}

TEST_F(CsvSink, SideFilesAreWrittenBeforeTheirRows) {
    const path rec = make("run.csv");
    set(rec / "ctrl/side", "arr");
    set(rec / "ctrl/side-verb", "/mnt/mem/bin/spc");
    link(rec, path("/mnt/mem/blk"));
    feed({record_of(1, 1, 1), record_of(2, 2, 2)}, path("/mnt/mem/blk/stream"));
    ASSERT_TRUE(rows_reach(rec, 2));
    {
        std::lock_guard lock(side->mutex);
        ASSERT_EQ(side->calls.size(), 2u);
        EXPECT_EQ(side->calls[0], (std::vector<std::string>{"/mnt/mem/rec/pending/1", "/mnt/host/run-000001.spc",
                                                            "--field", "arr", "--quiet"}));
        EXPECT_EQ(side->calls[1][1], "/mnt/host/run-000002.spc");
        EXPECT_TRUE(side->snapshot_seen[0]) << "the snapshot is there while the verb runs";
    }
    EXPECT_TRUE(infra::unchecked::list_names(rec / "pending").empty()) << "and gone afterwards";
    EXPECT_TRUE(std::filesystem::exists(host.path() / "run-000002.spc"));

    // A verb that answers 1 leaves no row for its reading.
    side->answer(1);
    feed({record_of(3, 3, 3)}, path("/mnt/mem/blk/stream"));
    ASSERT_TRUE(ends(rec, "failed", "side-file verb failed"));
    EXPECT_EQ(text(rec / "rows"), "2");
    EXPECT_EQ(csv_python::rows(host.path() / "run.csv").size(), 3u);
}

TEST_F(CsvSink, SideFileRefusals) {
    struct Case {
        const char* what;
        std::string verb;
        bool taken;  // the first side file exists already
        std::string said;
    };
    const Case cases[] = {
        {"no verb", "", false, "set ctrl/side-verb before recording a side file"},
        {"a verb that is not there", "/mnt/mem/bin/none", false, "no such node: '/mnt/mem/bin' has no 'none'"},
        {"the side file taken", "/mnt/mem/bin/spc", true, "side file already exists; choose a new destination"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = fmt::format("s{}.csv", n);
        if (c.taken) std::ofstream(host.path() / fmt::format("s{}-000001.spc", n)) << "old";
        const path rec = make(name, fmt::format("/mnt/mem/s{}", n++));
        set(rec / "ctrl/side", "value");
        set(rec / "ctrl/side-verb", c.verb);
        link(rec, path("/mnt/mem/s"));
        feed({"r"});
        ASSERT_TRUE(ends(rec, "failed", c.said));
        EXPECT_EQ(text(rec / "rows"), "0");
        EXPECT_TRUE(infra::unchecked::list_names(rec / "pending").empty());
    }
}

TEST_F(CsvSink, TheStageActsWithItsMakersRights) {
    // A directory a user may not create in.
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/locked"), nullptr, true));
    const infra::Access open = infra::status(path("/mnt/mem/locked")).access;
    infra::Access rule;
    rule.set(infra::AccessOp::create, infra::Privilege::poweruser);
    ASSERT_TRUE(infra::unchecked::set_access(path("/mnt/mem/locked"), rule));
    // Asked for there, it is refused at once, as cp would be, and no stage is made.
    auto early = mksink({"/mnt/mem/early", "/mnt/mem/locked/out.csv", "--quiet"});
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "you may not create this — it needs poweruser");
    EXPECT_FALSE(infra::exists(path("/mnt/mem/early")));
    // Closed only once the stage was made, the stage refuses when it comes to open the file.
    ASSERT_TRUE(infra::unchecked::set_access(path("/mnt/mem/locked"), open));
    ASSERT_TRUE(mksink({"/mnt/mem/rec", "/mnt/mem/locked/out.csv", "--quiet"}));
    ASSERT_TRUE(infra::unchecked::set_access(path("/mnt/mem/locked"), rule));
    const path rec("/mnt/mem/rec");
    link(rec, path("/mnt/mem/s"));
    feed({"r"});
    ASSERT_TRUE(ends(rec, "failed", "you may not create this — it needs poweruser"));
    EXPECT_FALSE(infra::exists(path("/mnt/mem/locked/out.csv")));

    // A side-file verb the maker may not run is not run for it.
    ASSERT_TRUE(infra::unchecked::insert(path("/mnt/mem/bin/guarded"), side_verb_node(side), nullptr));
    infra::Access guarded;
    guarded.set(infra::AccessOp::exec, infra::Privilege::poweruser);
    ASSERT_TRUE(infra::unchecked::set_access(path("/mnt/mem/bin/guarded"), guarded));
    auto as_maker = infra::checked::resolve(session, path("/mnt/mem/bin/guarded"), infra::AccessOp::exec);
    ASSERT_FALSE(as_maker);
    const path exporter = make("g.csv", "/mnt/mem/g");
    set(exporter / "ctrl/side", "value");
    set(exporter / "ctrl/side-verb", "/mnt/mem/bin/guarded");
    link(exporter, path("/mnt/mem/s"));
    feed({"r"});
    ASSERT_TRUE(ends(exporter, "failed", as_maker.error()));
    {
        std::lock_guard lock(side->mutex);
        EXPECT_TRUE(side->calls.empty());
    }

    // Where the verb comes from is steered at the maker's level.
    EXPECT_TRUE(infra::checked::write(session, rec / "ctrl/side-verb", "/mnt/mem/bin/spc"));

    // A source the maker may not read is not recorded for it.
    ASSERT_TRUE(infra::unchecked::make_stream_at(path("/mnt/mem/secret"), 16, nullptr));
    infra::Access hidden;
    hidden.set(infra::AccessOp::read, infra::Privilege::root);
    ASSERT_TRUE(infra::unchecked::set_access(path("/mnt/mem/secret"), hidden));
    auto may_read = infra::checked::resolve(session, path("/mnt/mem/secret"), infra::AccessOp::read);
    ASSERT_FALSE(may_read);
    const path spy = make("spy.csv", "/mnt/mem/spy");
    link(spy, path("/mnt/mem/secret"));
    ASSERT_TRUE(ends(spy, "failed", may_read.error()));
}

TEST_F(CsvSink, ControlsAndTheEndsOfARecording) {
    // A limit of 3 ends with the third row.
    const path limited = make("l.csv", "/mnt/mem/l");
    set(limited / "ctrl/limit", "3");
    link(limited, path("/mnt/mem/s"));
    feed({"1", "2", "3", "4"});
    ASSERT_TRUE(ends(limited, "done", "3 row(s) → /mnt/host/l.csv"));
    EXPECT_EQ(text(limited / "rows"), "3");
    EXPECT_EQ(csv_python::rows(host.path() / "l.csv").size(), 4u);

    // Off discards without counting: stop drains both readings and nothing is written.
    const path held = make("h.csv", "/mnt/mem/h");
    set(held / "ctrl/on", "0");
    link(held, path("/mnt/mem/s"));
    feed({"a", "b"});
    ASSERT_TRUE(run(held, "stop"));
    EXPECT_EQ(said_of(held), "0 row(s) → /mnt/host/h.csv");
    EXPECT_EQ(text(held / "accepted"), "0");
    EXPECT_FALSE(std::filesystem::exists(host.path() / "h.csv"));

    // A negative limit fails the first reading before it is taken in.
    const path negative = make("n.csv", "/mnt/mem/n");
    set(negative / "ctrl/limit", "-1");
    link(negative, path("/mnt/mem/s"));
    feed({"c"});
    ASSERT_TRUE(ends(negative, "failed", "recording limit must be nonnegative"));
    EXPECT_EQ(text(negative / "accepted"), "0");

    // Never linked: stop leaves it stopped with nothing written; arguments are refused.
    const path idle = make("i.csv", "/mnt/mem/i");
    auto refused = run(idle, "stop", {"now"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "stop/abort take no arguments");
    EXPECT_EQ(text(idle / "state"), "recording");
    ASSERT_TRUE(run(idle, "stop"));
    EXPECT_EQ(text(idle / "state"), "stopped");
    EXPECT_EQ(said_of(idle), "0 row(s) → /mnt/host/i.csv");
    EXPECT_TRUE(run(idle, "abort")) << "a second end answers success";

    // After a failure both ends answer its words.
    auto after = run(negative, "stop");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "recording limit must be nonnegative");
}

TEST_F(CsvSink, ChangingTheSourceEndsTheRecording) {
    const struct {
        const char* what;
        bool relink;  // else the link is removed
    } cases[] = {{"relinked", true}, {"unlinked", false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const path rec = make(fmt::format("c{}.csv", n), fmt::format("/mnt/mem/c{}", n));
        ++n;
        link(rec, path("/mnt/mem/s"));
        feed({"one"});
        ASSERT_TRUE(rows_reach(rec, 1));
        ASSERT_TRUE(infra::unchecked::rm(rec / "src/0"));
        if (c.relink) link(rec, path("/mnt/mem/blk"));
        ASSERT_TRUE(ends(rec, "failed", "recording source changed; start a new recording"));
    }
}

// The sink takes the records already waiting in one go; a control queued meanwhile (here
// the change of source that the first reading's side file makes) still comes before the
// next of them.
TEST_F(CsvSink, AControlQueuedWhileRecordsWaitComesBeforeTheNextOfThem) {
    const path rec = make("w.csv");
    std::promise<void> fed;
    auto all_fed = fed.get_future();
    bool first = true;
    side->during = [&] {
        if (!std::exchange(first, false)) return;
        if (all_fed.wait_for(patience) != std::future_status::ready) ADD_FAILURE() << "the records never came";
        if (!infra::unchecked::rm(rec / "src/0")) ADD_FAILURE() << "cannot unlink";
    };
    set(rec / "ctrl/side", "value");
    set(rec / "ctrl/side-verb", "/mnt/mem/bin/spc");
    link(rec, path("/mnt/mem/s"));
    feed({"1", "2", "3"});
    fed.set_value();
    ASSERT_TRUE(ends(rec, "failed", "recording source changed; start a new recording"));
    EXPECT_EQ(text(rec / "rows"), "1");
    EXPECT_EQ(csv_python::rows(host.path() / "w.csv").size(), 2u);
}

// Rows reach the file and show when the input runs dry, and at least once a second while it
// never does: here four readings wait from the start, and the third finds the first two in
// the file once the clock has passed the second of the second one.
TEST_F(CsvSink, ASourceThatNeverLetsUpHasItsRowsInTheFileOnceASecond) {
    const path rec = make("busy.csv");
    std::promise<void> fed;
    auto all_fed = fed.get_future();
    int calls = 0;
    std::string rows_at_third, lines_at_third;
    side->during = [&] {
        ++calls;
        if (calls == 1 && all_fed.wait_for(patience) != std::future_status::ready)
            ADD_FAILURE() << "the records never came";
        if (calls == 2) {
            // Past the second the second reading's row was stamped with, so the third's differs.
            const auto stamped = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
            while (std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) == stamped)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (calls == 3) {
            rows_at_third = text(rec / "rows");
            lines_at_third = std::to_string(csv_python::rows(host.path() / "busy.csv").size());
        }
    };
    set(rec / "ctrl/side", "value");
    set(rec / "ctrl/side-verb", "/mnt/mem/bin/spc");
    link(rec, path("/mnt/mem/s"));
    feed({"1", "2", "3", "4"});
    fed.set_value();
    ASSERT_TRUE(rows_reach(rec, 4));
    EXPECT_EQ(rows_at_third, "2");
    EXPECT_EQ(lines_at_third, "3") << "the header and two rows";
}

TEST_F(CsvSink, ScalarValuesQueueOrOverrun) {
    ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/v"), "0", nullptr));
    const struct {
        const char* queue;
        bool accepted;
    } settings[] = {{"0", false}, {"65537", false}, {"65536", true}};
    int n = 0;
    for (const auto& s : settings) {
        SCOPED_TRACE(s.queue);
        const path rec = make(fmt::format("q{}.csv", n), fmt::format("/mnt/mem/q{}", n));
        ++n;
        set(rec / "ctrl/queue-records", s.queue);
        link(rec, path("/mnt/mem/v"));
        if (!s.accepted) {
            ASSERT_TRUE(ends(rec, "failed",
                             "choose a positive scalar queue size (at most 65536 records) and record byte limit"));
            continue;
        }
        set(path("/mnt/mem/v"), "12.5");
        ASSERT_TRUE(rows_reach(rec, 1));
        EXPECT_EQ(csv_python::rows(host.path() / fmt::format("q{}.csv", n - 1))[1][1], "12.5");
    }

    // A value longer than the record limit ends the private stream.
    const path small = make("m.csv", "/mnt/mem/m");
    set(small / "ctrl/max-record-bytes", "4");
    link(small, path("/mnt/mem/v"));
    set(path("/mnt/mem/v"), "12345");
    ASSERT_TRUE(ends(small, "failed", "recording source disappeared or reset; retained output is incomplete"));

    // A ring of one overruns as soon as two writes come before the sink reads one.
    const path tight = make("t.csv", "/mnt/mem/t");
    set(tight / "ctrl/queue-records", "1");
    link(tight, path("/mnt/mem/v"));
    // Written until the recording gives up, for as long as the test waits at most.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (int i = 0; text(tight / "state") == "recording" && std::chrono::steady_clock::now() < deadline; ++i)
        set(path("/mnt/mem/v"), std::to_string(i));
    ASSERT_TRUE(ends(tight, "failed", "recording overrun; input records were lost"));
    EXPECT_NE(text(tight / "dropped"), "0");
}

TEST_F(CsvSink, StopWritesWhatTheCursorHeldAndCannotRunFromTheStagesOwnThread) {
    // The first reading's side file waits for the test; two more readings queue behind it.
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool open = false;
    bool entered = false;
    std::string from_inside;
    const path rec = make("d.csv");
    side->during = [&] {
        std::unique_lock lock(gate_mutex);
        if (entered) return;
        entered = true;
        auto inside = infra::run_node(rec / "bin/stop", {});
        from_inside = inside ? "ran" : inside.error();
        gate.notify_all();
        if (!gate.wait_for(lock, patience, [&] { return open; })) ADD_FAILURE() << "the gate stayed shut";
    };
    set(rec / "ctrl/side", "value");
    set(rec / "ctrl/side-verb", "/mnt/mem/bin/spc");
    link(rec, path("/mnt/mem/s"));
    feed({"1", "2", "3"});
    {
        std::unique_lock lock(gate_mutex);
        ASSERT_TRUE(gate.wait_for(lock, patience, [&] { return entered; })) << "the verb never ran";
    }
    EXPECT_EQ(from_inside, "do not run a synchronous stage verb from its data notification; queue a task");
    auto stopping = std::async(std::launch::async, [&] { return run(rec, "stop"); });
    {
        std::lock_guard lock(gate_mutex);
        open = true;
    }
    gate.notify_all();
    ASSERT_EQ(stopping.wait_for(patience), std::future_status::ready) << "stop never returned";
    auto stopped = stopping.get();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(text(rec / "state"), "stopped");
    EXPECT_EQ(said_of(rec), "3 row(s) → /mnt/host/d.csv");
    EXPECT_EQ(csv_python::rows(host.path() / "d.csv").size(), 4u);
}

TEST_F(CsvSink, TheTreesTeardownStopsASinkBusyWithAReadingWhileTheTreeIsLive) {
    auto gate = std::make_shared<SourceGate>();
    ASSERT_TRUE(infra::unchecked::insert(path("/mnt/mem/gv"), std::make_shared<WatchedValue>("0", gate), nullptr));
    // Made in the catalog, so no owner withdraws it (and so re-arms it) before the tree ends.
    std::string id;
    auto made = infra::make_instance("/stages", "sink", id, path("/"), {"create", "/mnt/host/h.csv"});
    ASSERT_TRUE(made) << made.error();
    const path rec = *made;
    // The reading's side file waits at the gate, on the sink's own thread.
    side->during = [gate] {
        gate->hold();
        gate->leave();
    };
    set(rec / "ctrl/side", "value");
    set(rec / "ctrl/side-verb", "/mnt/mem/bin/spc");
    link(rec, path("/mnt/mem/gv"));
    Gate::arm(gate);
    set(path("/mnt/mem/gv"), "1");
    ASSERT_TRUE(gate->entered());
    root.reset();
    EXPECT_EQ(gate->inside_at_tree_end(), std::optional<bool>(false))
        << "the sink's thread was still busy with its reading when the tree's teardown ended";
    ASSERT_TRUE(gate->left());
}

TEST_F(CsvSink, MksinkWordForms) {
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/tmp"), nullptr, true));
    auto usage = mksink({"/dev/live/0/rec/eval"});
    ASSERT_FALSE(usage);
    EXPECT_EQ(usage.error(), "usage: /dev/bin/mksink <at> <file> — then link the source into <at>/src/0");

    // The missing rec/ is made on the way.
    *session.cwd = "/mnt/mem/tmp";
    auto relative = mksink({"rec/eval", "out.csv"});
    ASSERT_TRUE(relative) << relative.error();
    EXPECT_EQ(*relative, 0);
    EXPECT_EQ(text(path("/mnt/mem/tmp/rec/eval/file")), "/mnt/mem/tmp/out.csv");
    EXPECT_EQ(text(path("/mnt/mem/tmp/rec/eval/state")), "recording");
    EXPECT_EQ(text(path("/mnt/mem/tmp/rec/eval/rows")), "0");
    EXPECT_EQ(infra::testing::logged_lines("recording"),
              (std::vector<std::string>{"[info] /mnt/mem/tmp/rec/eval: recording into /mnt/mem/tmp/out.csv — `ln "
                                        "<block> /mnt/mem/tmp/rec/eval/src/0`"}));

    ASSERT_TRUE(infra::unchecked::write(path("/mnt/mem/tmp/rec/eval/ctrl/limit"), "5"));
    auto twice = mksink({"rec/eval", "other.csv"});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "/mnt/mem/tmp/rec/eval: already there");
    EXPECT_EQ(text(path("/mnt/mem/tmp/rec/eval/file")), "/mnt/mem/tmp/out.csv");
    EXPECT_EQ(text(path("/mnt/mem/tmp/rec/eval/ctrl/limit")), "5") << "the first stage is untouched";

    // --quiet counts only as the fourth word.
    ASSERT_TRUE(mksink({"--quiet", "q.csv"}));
    EXPECT_EQ(text(path("/mnt/mem/tmp/--quiet/file")), "/mnt/mem/tmp/q.csv");
    EXPECT_EQ(session.capture->take(), "");

    // Where a user may not create, nothing is hung.
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/locked"), nullptr, true));
    infra::Access rule;
    rule.set(infra::AccessOp::create, infra::Privilege::poweruser);
    ASSERT_TRUE(infra::unchecked::set_access(path("/mnt/mem/locked"), rule));
    for (const char* at : {"/mnt/mem/locked/rec", "/mnt/mem/locked/rec/deeper"}) {
        auto refused = mksink({at, "x.csv"});
        ASSERT_FALSE(refused) << at;
        EXPECT_EQ(refused.error(), "you may not create this — it needs poweruser");
        EXPECT_FALSE(infra::exists(path("/mnt/mem/locked/rec")));
    }

    // The catalog's own create makes one that writes nowhere yet, and drop is beside mksink.
    std::string id;
    auto made = infra::make_instance("/stages", "sink", id, path("/"), {"create"});
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(text(*made / "file"), "/");
    EXPECT_EQ(text(path("/stages/registered/sink/info")).substr(0, 27), "writes every reading of `sr");
    const infra::Meta kind = infra::unchecked::stat(path("/stages/registered/sink"));
    EXPECT_EQ(kind.caption, "Recording sink");
    EXPECT_EQ(kind.section, "stages");
    EXPECT_TRUE(infra::is_executable(path("/dev/bin/drop")));
    EXPECT_TRUE(infra::exists(path("/doc/mksink")));
}

TEST_F(CsvSink, TheSummaryGoesToTheMakingSessionOnly) {
    auto out = std::make_shared<infra::MemValue>(std::string());
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/sess"), nullptr, true));
    ASSERT_TRUE(infra::unchecked::insert(path("/mnt/mem/sess/out"), out, nullptr));
    const std::string_view previous = infra::swap_current_session("/mnt/mem/sess");
    const path rec = make("sum.csv", "/mnt/mem/sum");
    infra::restore_current_session(previous);
    set(rec / "ctrl/limit", "1");
    link(rec, path("/mnt/mem/s"));
    feed({"x"});
    ASSERT_TRUE(reaches(rec, "done"));
    EXPECT_EQ(*out->read(), "\033[92mRecording complete: 1 rows → /mnt/host/sum.csv\033[0m\n");
}

}  // namespace
