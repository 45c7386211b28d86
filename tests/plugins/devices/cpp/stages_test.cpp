// The record-file sink and the file reader in a live tree: replays through a controlled
// flow, pause, resume and stop, overrun of an observed input, rewiring, drops while a
// write waits, and the parameters and destinations both refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/exec/checked.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/host/os_dir.hpp"
#include "infra/plugins/instances.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/value.hpp"
#include "infra/tree/values.hpp"
#include "plugins/devices/cpp/dev/record_file.hpp"
#include "plugins/devices/cpp/dev/stage_kinds.hpp"
#include "tests/infra/temp_dir.hpp"
#include "tests/infra/tree_fixture.hpp"
#include "tests/plugins/devices/cpp/stage_fixture.hpp"

namespace {

using infra::path;
using namespace std::chrono_literals;

using namespace stage_test;

std::string record_file_of(const std::vector<std::string>& payloads) {
    std::string out(dev::record_magic);
    for (const auto& p : payloads) out += dev::record_frame(p);
    return out;
}

std::vector<std::string> numbered(std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(std::string(i % 7, static_cast<char>('a' + i % 26)) + std::to_string(i));
    return out;
}

// Small and large records, empty ones and ones larger than the sink gathers at once.
std::vector<std::string> mixed_sizes() {
    std::vector<std::string> out;
    for (std::size_t size : {256, 256, 0, 65536, 1, 300000, 256, 65536, 65535, 0, 524288, 7})
        for (int i = 0; i < (size == 256 ? 700 : 3); ++i)
            out.push_back(std::string(size, static_cast<char>('A' + out.size() % 26)));
    return out;
}

std::string stage_file_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_host_file(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// This process's descriptors open on the host file, removed since or not.
int descriptors_on(const std::filesystem::path& file) {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && (target == file.string() || target == file.string() + " (deleted)")) ++n;
    }
    return n;
}

// A value whose appends wait until the test opens its gate (or lets a number through),
// as a slow medium does.
class GateValue : public infra::MemValue {
public:
    using MemValue::MemValue;
    infra::Result<void> append(std::string_view bytes) override {
        {
            std::unique_lock lock(mutex_);
            ++waiting_;
            const bool passed = changed_.wait_for(lock, patience, [&] { return open_ || refused_ || allowed_ > 0; });
            --waiting_;
            if (!passed) return infra::fail("the gate stayed shut");
            if (refused_) return infra::fail("the medium went away");
            if (!open_) --allowed_;
        }
        return MemValue::append(bytes);
    }
    void open() {
        change([this] { open_ = true; });
    }
    void refuse() {
        change([this] { refused_ = true; });
    }
    void let_through(int appends) {
        change([&] { allowed_ += appends; });
    }
    bool waiting() {
        std::lock_guard lock(mutex_);
        return waiting_ > 0;
    }

private:
    void change(const std::function<void()>& what) {
        std::lock_guard lock(mutex_);
        what();
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    bool refused_ = false;
    int allowed_ = 0;
    int waiting_ = 0;
};

// New values made in it are gates.
class GateDir : public infra::MemDir {
public:
    infra::Result<std::shared_ptr<infra::Node>> create_value(std::string_view name, std::string_view bytes) override {
        auto gate = std::make_shared<GateValue>(std::string(bytes));
        INFRA_TRY(MemDir::insert(name, gate));
        std::lock_guard lock(mutex_);
        last_ = gate;
        return gate;
    }
    // The gate made last, once a stage has made one.
    std::shared_ptr<GateValue> last() {
        std::lock_guard lock(mutex_);
        return last_;
    }
    bool waiting() {
        auto gate = last();
        return gate && gate->waiting();
    }

private:
    std::mutex mutex_;
    std::shared_ptr<GateValue> last_;
};

class Stages : public infra::testing::TreeTest {
protected:
    void SetUp() override {
        ASSERT_EQ(dev::stage_anchor(), 1);
        infra::run_startups(infra::Startup::boot);
        ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem"), nullptr, true));
        gates = std::make_shared<GateDir>();
        ASSERT_TRUE(infra::unchecked::insert(path("/mnt/gate"), gates, nullptr));
        ASSERT_TRUE(infra::unchecked::insert(
            path("/mnt/host"), std::make_shared<infra::OsDir>(host.path(), infra::HostMode::read_write), nullptr));
    }

    path make(std::string_view kind) {
        std::string id;
        auto made = infra::make_instance("/stages", kind, id, path("/"), {"create"});
        EXPECT_TRUE(made) << (made ? "" : made.error());
        ids.push_back(id);
        return made ? *made : path("/nowhere");
    }
    void drop(const path& stage) { (void)infra::release_instance("/stages", std::string(stage.name())); }

    void set(const path& at, std::string_view value) { ASSERT_TRUE(infra::unchecked::write(at, value)) << at.str(); }
    void link(const path& stage, const path& target) {
        (void)infra::unchecked::rm(stage / "src/0");
        ASSERT_TRUE(infra::unchecked::symlink(target, stage / "src/0", nullptr));
    }
    void unlink(const path& stage) { ASSERT_TRUE(infra::unchecked::rm(stage / "src/0")); }

    infra::Result<int> run(const path& stage, std::string_view verb, std::vector<std::string> more = {}) {
        const path at = stage / "bin" / verb;
        more.insert(more.begin(), at.str());
        return infra::checked::invoke(session, at, more);
    }

    // A reader of the file at `file`, started with its output feeding a new sink to `out`.
    std::pair<path, path> replay(const std::string& file, const path& out) {
        const path reader = make("file-reader");
        const path sink = make("record-file");
        set(reader / "params/file", file);
        set(sink / "params/file", out.str());
        link(sink, reader / "out/records");
        EXPECT_TRUE(reaches(sink, "ready"));
        EXPECT_TRUE(run(reader, "start"));
        return {reader, sink};
    }

    // A reader of /mnt/mem/in started with one confirmed reader that takes nothing, so
    // the reader fills its output and then waits for room.
    struct Blocked {
        path reader;
        std::shared_ptr<infra::Node> output;
        std::unique_ptr<infra::StreamReader> cursor;
    };
    Blocked blocked_reader() {
        Blocked b{make("file-reader"), nullptr, nullptr};
        set(b.reader / "params/file", "/mnt/mem/in");
        b.output = infra::resolve(b.reader / "out/records")->node;
        b.cursor = std::move(*b.output->open_confirmed());
        EXPECT_TRUE(run(b.reader, "start"));
        EXPECT_TRUE(eventually([&] { return b.output->flow_state()->waiters == 1; }, "the reader to wait for room"));
        return b;
    }

    infra::testing::TempDir host;
    std::shared_ptr<GateDir> gates;
    Session session;
    std::vector<std::string> ids;
};

TEST_F(Stages, ReaderIntoSinkCopiesEveryRecordExactly) {
    struct Case {
        const char* what;
        std::string input;
        std::vector<std::string> format;  // extra parameter words
        std::vector<std::string> expected;
    } cases[] = {
        {"a hundred records", record_file_of(numbered(100)), {}, numbered(100)},
        {"magic only", std::string(dev::record_magic), {}, {}},
        // Gathered and written in batches, some larger than a batch: the bytes are still
        // those of one append per record.
        {"records on both sides of a batch's edge", record_file_of(mixed_sizes()), {}, mixed_sizes()},
        {"raw chunks",
         std::string(200, 'r'),
         {"raw", "73"},
         {std::string(73, 'r'), std::string(73, 'r'), std::string(54, 'r')}},
    };
    int n = 0;
    // From a value of the tree and from a host file, which the reader reads through a
    // descriptor of its own and closes once the run ends.
    for (bool from_host : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (from_host ? " from a host file" : " from a value"));
            const std::string name = "in" + std::to_string(n);
            const path in = path(from_host ? "/mnt/host/" + name : "/mnt/mem/" + name);
            const path out = path("/mnt/host/out" + std::to_string(n++) + ".rec");
            if (from_host)
                put_host_file(host.path() / name, c.input);
            else
                ASSERT_TRUE(infra::unchecked::mkvalue(in, c.input, nullptr));
            const path reader = make("file-reader");
            const path sink = make("record-file");
            set(reader / "params/file", in.str());
            if (!c.format.empty()) {
                set(reader / "params/format", c.format[0]);
                set(reader / "params/chunk-bytes", c.format[1]);
            }
            set(sink / "params/file", out.str());
            link(sink, reader / "out/records");
            ASSERT_TRUE(reaches(sink, "ready"));
            ASSERT_TRUE(run(reader, "start"));
            ASSERT_TRUE(reaches(sink, "finished"));
            ASSERT_TRUE(reaches(reader, "finished"));
            const std::string count = std::to_string(c.expected.size());
            EXPECT_EQ(text(sink / "records"), count);
            EXPECT_EQ(text(reader / "records"), count);
            EXPECT_TRUE(eventually([&] { return infra::resolve(reader / "out/records")->node->flow_state()->drained; },
                                   "the output to drain"));
            // An ordinary host file, and it stays when the sink goes.
            drop(sink);
            EXPECT_EQ(stage_file_bytes(host.path() / out.name()), record_file_of(c.expected));
            // None left where the input was a value: 0 either way.
            EXPECT_EQ(descriptors_on(host.path() / name), 0) << "its descriptor was not closed";
        }
    }
}

// A host file removed or cut while the reader runs ends the run where it stands, with the
// reader's own message, as when each window was opened anew: the file's records come in
// order up to there, then the output fails (taking with it the few still in the output).
// The descriptor is closed with the run.
TEST_F(Stages, AHostFileRemovedOrCutMidRunFailsWhereItStands) {
    // 1 MiB of 256-byte frames: four times what the reader buffers at most.
    std::vector<std::string> records;
    for (int i = 0; i < 4096; ++i) records.push_back(std::string(248, static_cast<char>('a' + i % 26)));
    const std::string bytes = record_file_of(records);
    constexpr std::size_t cut_records = 2500;  // past the buffer; the cut is 100 bytes into the next
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> change;
        std::vector<std::string> errors;  // any of them
        std::size_t end;                  // the records before the end, where known
    } cases[] = {
        {"removed",
         [](const std::filesystem::path& file) { std::filesystem::remove(file); },
         {"truncated record length", "truncated record payload"},
         0},
        {"cut inside a record",
         [&](const std::filesystem::path& file) {
             std::filesystem::resize_file(file, dev::record_magic.size() + cut_records * 256 + 100);
         },
         {"truncated record payload"},
         cut_records},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "cut" + std::to_string(n++) + ".rec";
        const std::filesystem::path file = host.path() / name;
        put_host_file(file, bytes);
        const path reader = make("file-reader");
        set(reader / "params/file", "/mnt/host/" + name);
        auto output = infra::resolve(reader / "out/records")->node;
        auto cursor = std::move(*output->open_confirmed());
        ASSERT_TRUE(run(reader, "start"));
        ASSERT_TRUE(eventually([&] { return output->flow_state()->waiters == 1; }, "the reader to wait for room"));
        EXPECT_EQ(descriptors_on(file), 1);
        c.change(file);
        std::size_t got = 0;
        infra::StreamRead read;
        for (;;) {
            read = cursor->read(5000ms, [] { return false; });
            if (read.status != infra::StreamRead::record) break;
            ASSERT_LT(got, records.size());
            ASSERT_EQ(read.bytes, records[got]) << "record " << got;
            // The run may fail between a read and its confirmation, which is then refused:
            // that record went with the output, and the next read says the stream is gone.
            if (!read.acknowledgement->accept()) continue;
            ++got;
        }
        EXPECT_EQ(read.status, infra::StreamRead::gone);
        ASSERT_TRUE(reaches(reader, "failed"));
        EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), text(reader / "error")), c.errors.end())
            << text(reader / "error");
        // At most the output's sixteen records are lost with the failure.
        const std::size_t end = c.end != 0 ? c.end : records.size() - 1;
        EXPECT_LE(got, end);
        EXPECT_GE(got + 16, c.end);
        EXPECT_EQ(descriptors_on(file), 0);
    }
}

TEST_F(Stages, ASinkRecordsOnlyWhatItsMakerMayRead) {
    ASSERT_TRUE(infra::unchecked::make_stream_at(path("/mnt/mem/secret"), 16, nullptr));
    infra::Access hidden;
    hidden.set(infra::AccessOp::read, infra::Privilege::root);
    ASSERT_TRUE(infra::unchecked::set_access(path("/mnt/mem/secret"), hidden));
    const path sink = make("record-file");
    set(sink / "params/file", "/mnt/host/secret.rec");
    link(sink, path("/mnt/mem/secret"));
    ASSERT_TRUE(reaches(sink, "failed"));
    EXPECT_NE(text(sink / "error").find("needs root"), std::string::npos) << text(sink / "error");
}

TEST_F(Stages, PauseKeepsThePendingRecordAndStopEndsTheRun) {
    const std::vector<std::string> records = numbered(40);
    ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/in"), record_file_of(records), nullptr));
    // Sixteen fill the output; the seventeenth waits for room.
    auto [reader, output, cursor] = blocked_reader();
    ASSERT_TRUE(run(reader, "pause"));
    ASSERT_TRUE(reaches(reader, "paused"));
    EXPECT_EQ(text(reader / "records"), "16");

    std::vector<std::string> seen;
    auto take = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            infra::StreamRead got = cursor->read(5000ms, [] { return false; });
            ASSERT_EQ(got.status, infra::StreamRead::record) << "record " << seen.size();
            seen.push_back(got.bytes);
            ASSERT_TRUE(got.acknowledgement->accept());
        }
    };
    take(16);
    // Paused: nothing new comes even with room.
    EXPECT_EQ(cursor->read(50ms, [] { return false; }).status, infra::StreamRead::none);
    ASSERT_TRUE(run(reader, "resume"));
    take(records.size() - 16);
    EXPECT_EQ(seen, records);  // the record held across the pause came once, in its place
    ASSERT_TRUE(reaches(reader, "finished"));
    EXPECT_EQ(cursor->read(5000ms, [] { return false; }).status, infra::StreamRead::finished);
    EXPECT_EQ(text(reader / "records"), "40");
    EXPECT_EQ(infra::testing::error_of(run(reader, "pause")), "file reader has ended");
    EXPECT_TRUE(run(reader, "stop"));
    EXPECT_EQ(text(reader / "state"), "finished");
}

TEST_F(Stages, ProgressShowsInSteps) {
    ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/in"), record_file_of(numbered(100)), nullptr));
    auto [reader, output, cursor] = blocked_reader();
    auto take = [&](int n) {
        for (int i = 0; i < n; ++i) {
            infra::StreamRead got = cursor->read(5000ms, [] { return false; });
            ASSERT_EQ(got.status, infra::StreamRead::record);
            ASSERT_TRUE(got.acknowledgement->accept());
        }
    };
    EXPECT_EQ(text(reader / "records"), "0");
    // 69 to 76 offered: a waiting writer is woken once half its output is free, so it stops
    // again with 9 to 16 records pending; the count shows the last step of 64 either way.
    take(60);
    ASSERT_TRUE(eventually([&] { return output->flow_state()->waiters == 1 && output->flow_state()->pending > 8; },
                           "the reader to fill its output again"));
    EXPECT_EQ(text(reader / "records"), "64");
    take(40);
    ASSERT_TRUE(reaches(reader, "finished"));
    EXPECT_EQ(text(reader / "records"), "100");
}

// The sink gathers records while more wait, but once it has caught up with a slow source
// every record it took is in the file and counted, record by record.
TEST_F(Stages, SinkCountAndFileFollowASlowSource) {
    auto made = infra::unchecked::make_stream_at(path("/mnt/mem/live"), 16, nullptr);
    ASSERT_TRUE(made) << made.error();
    const auto& live = *made;
    ASSERT_TRUE(live->configure_flow({16, 1u << 20}));
    const path sink = make("record-file");
    set(sink / "params/file", "/mnt/host/slow.rec");
    link(sink, path("/mnt/mem/live"));
    ASSERT_TRUE(reaches(sink, "ready"));
    ASSERT_TRUE(live->start_flow());
    const auto payloads = numbered(5);
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        ASSERT_EQ(live->write_wait(payloads[i], {}, std::chrono::steady_clock::now() + patience),
                  infra::WriteResult::Written);
        const std::vector<std::string> so_far(payloads.begin(), payloads.begin() + i + 1);
        EXPECT_TRUE(eventually(
            [&] {
                return text(sink / "records") == std::to_string(i + 1) &&
                       stage_file_bytes(host.path() / "slow.rec") == record_file_of(so_far);
            },
            "record " + std::to_string(i + 1) + " in the file and the count"));
    }
    EXPECT_EQ(text(sink / "state"), "running");
    ASSERT_TRUE(live->finish_stream());
    ASSERT_TRUE(reaches(sink, "finished"));
    EXPECT_EQ(stage_file_bytes(host.path() / "slow.rec"), record_file_of(payloads));
}

TEST_F(Stages, StopWhileOfferingOrPausedAbortsTheOutput) {
    ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/in"), record_file_of(numbered(40)), nullptr));
    for (bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "offering");
        auto [reader, output, cursor] = blocked_reader();
        if (paused) {
            ASSERT_TRUE(run(reader, "pause"));
            ASSERT_TRUE(reaches(reader, "paused"));
        }
        ASSERT_TRUE(run(reader, "stop"));  // returns once the thread has ended
        const std::string error = paused ? "file reader stopped" : "file reader output: cancelled";
        EXPECT_EQ(text(reader / "state"), "stopped");
        EXPECT_EQ(text(reader / "error"), error);
        EXPECT_EQ(text(reader / "records"), "16");
        EXPECT_EQ(output->flow_state()->error, error);
        EXPECT_EQ(infra::testing::error_of(run(reader, "resume")), "file reader has ended");
    }
}

TEST_F(Stages, ReaderRefusalsLeaveItIdle) {
    ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/rec"), record_file_of({"x"}), nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/plain"), "not a record file", nullptr));
    const path reader = make("file-reader");
    struct Case {
        std::vector<std::pair<std::string, std::string>> params;
        std::string verb;
        std::vector<std::string> words;
        std::string refusal;
    } cases[] = {
        {{}, "start", {"now"}, "file reader control takes no arguments"},
        // An empty file names the starter's directory, which is no record file.
        {{}, "start", {}, "expected ZAQREC1 record file"},
        {{}, "pause", {}, "file reader has not started"},
        {{}, "resume", {}, "file reader has not started"},
        {{{"file", "/mnt/mem/none"}}, "start", {}, "no such node: '/mnt/mem' has no 'none'"},
        {{{"file", "/mnt/mem/plain"}}, "start", {}, "expected ZAQREC1 record file"},
        {{{"file", "/mnt/mem/rec"}, {"max-record-bytes", "16777216"}},
         "start",
         {},
         "max-record-bytes must fit output byte budget"},
        {{{"max-record-bytes", "0"}}, "start", {}, "max-record-bytes must fit output byte budget"},
        {{{"max-record-bytes", "8388608"}, {"format", "lines"}}, "start", {}, "file format must be records or raw"},
        {{{"format", "raw"}, {"chunk-bytes", "0"}}, "start", {}, "raw chunk-bytes must fit max-record-bytes"},
        {{{"chunk-bytes", "8388609"}}, "start", {}, "raw chunk-bytes must fit max-record-bytes"},
    };
    for (const auto& c : cases) {
        for (const auto& [name, value] : c.params) set(reader / "params" / name, value);
        EXPECT_EQ(infra::testing::error_of(run(reader, c.verb, c.words)), c.refusal) << c.verb;
        EXPECT_EQ(text(reader / "state"), "idle") << c.refusal;
        EXPECT_FALSE(infra::resolve(reader / "out/records")->node->flow_state()->started) << c.refusal;
    }
    // A stop before the start changes nothing; the start then works, once.
    EXPECT_TRUE(run(reader, "stop"));
    set(reader / "params/format", "records");
    auto cursor = infra::resolve(reader / "out/records")->node->open_confirmed();
    EXPECT_TRUE(run(reader, "start"));
    EXPECT_EQ(infra::testing::error_of(run(reader, "start")),
              "file reader is single-run; create a new instance to replay or seek");
}

TEST_F(Stages, RelativeFileResolvesAgainstTheStartersDirectory) {
    ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/in"), record_file_of({"one"}), nullptr));
    *session.cwd = "/mnt/mem";
    const auto [reader, sink] = replay("in", path("/mnt/mem/out"));
    ASSERT_TRUE(reaches(sink, "finished"));
    EXPECT_EQ(text(path("/mnt/mem/out")), record_file_of({"one"}));
}

TEST_F(Stages, SinkRefusesBadDestinationsAtTheFirstRead) {
    ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/taken"), "keep me", nullptr));
    ASSERT_TRUE(infra::unchecked::mkdirp(path("/mnt/mem/locked"), nullptr, true));
    infra::Access root_only;
    root_only.set(infra::AccessOp::create, infra::Privilege::root);
    ASSERT_TRUE(infra::unchecked::set_access(path("/mnt/mem/locked"), root_only));
    struct Case {
        std::string file;
        std::string error;
    } cases[] = {
        {"", "set an absolute params/file before linking input"},
        {"mnt/mem/relative", "record file path must be absolute"},
        {"/mnt/mem/taken", "record file destination already exists"},
        {"/mnt/mem/missing/out", "no such node: '/mnt/mem' has no 'missing'"},
        // Made by no session, the sink has a user's rights only.
        {"/mnt/mem/locked/out", "you may not create this — it needs root"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const path source = path("/mnt/mem/s" + std::to_string(n++));
        ASSERT_TRUE(infra::unchecked::make_stream_at(source, 4, nullptr));
        const path sink = make("record-file");
        set(sink / "params/file", c.file);
        link(sink, source);
        ASSERT_TRUE(reaches(sink, "ready"));
        EXPECT_EQ(text(sink / "records"), "0");
        ASSERT_TRUE(infra::unchecked::write(source, "first"));
        ASSERT_TRUE(reaches(sink, "failed")) << c.file;
        EXPECT_EQ(text(sink / "error"), c.error);
    }
    EXPECT_EQ(text(path("/mnt/mem/taken")), "keep me");
    EXPECT_FALSE(infra::exists(path("/mnt/mem/relative")));
    EXPECT_FALSE(infra::exists(path("/mnt/mem/locked/out")));
}

TEST_F(Stages, SessionsWriteParametersButNotStageValues) {
    const path sink = make("record-file");
    EXPECT_TRUE(infra::checked::write(session, sink / "params/file", "/mnt/mem/a"));
    for (std::string_view value : {"state", "error", "records"})
        EXPECT_EQ(infra::testing::error_of(infra::checked::write(session, sink / value, "7")),
                  (sink / value).str() + " is read-only");
    EXPECT_EQ(text(sink / "state"), "no-source");
}

TEST_F(Stages, ObservedInputThatLosesRecordsFailsTheSink) {
    auto source = infra::unchecked::make_stream_at(path("/mnt/mem/s"), 2, nullptr);
    ASSERT_TRUE(source);
    const path sink = make("record-file");
    set(sink / "params/file", "/mnt/gate/out");
    link(sink, path("/mnt/mem/s"));
    ASSERT_TRUE(reaches(sink, "ready"));
    ASSERT_TRUE(infra::unchecked::write(path("/mnt/mem/s"), "kept"));
    ASSERT_TRUE(eventually([&] { return gates->waiting(); }, "the first append to wait"));
    // The ring of two overwrites what the sink has not read.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(infra::unchecked::write(path("/mnt/mem/s"), "lost " + std::to_string(i)));
    gates->last()->open();
    ASSERT_TRUE(reaches(sink, "failed"));
    EXPECT_EQ(text(sink / "error"), "record file input lost or reset");
    EXPECT_EQ(text(sink / "records"), "1");
    EXPECT_EQ(text(path("/mnt/gate/out")), record_file_of({"kept"}));
}

// An observed stream has no end of its own: the sink's bin/stop ends its recording as
// finished, with every record taken before the stop in the file and none after it.
TEST_F(Stages, AnObservedRecordingEndsFinishedOnItsStop) {
    ASSERT_TRUE(infra::unchecked::make_stream_at(path("/mnt/mem/s"), 64, nullptr));
    const path sink = make("record-file");
    set(sink / "params/file", "/mnt/mem/out");
    EXPECT_EQ(infra::testing::error_of(run(sink, "stop")),
              "nothing is recording yet: link src/0 to the stream to record");
    link(sink, path("/mnt/mem/s"));
    ASSERT_TRUE(reaches(sink, "ready"));
    for (const char* record : {"one", "two", "three"}) ASSERT_TRUE(infra::unchecked::write(path("/mnt/mem/s"), record));
    ASSERT_TRUE(eventually([&] { return text(sink / "records") == "3"; }, "three records appended"));
    ASSERT_TRUE(run(sink, "stop"));
    EXPECT_EQ(text(sink / "state"), "finished");
    EXPECT_EQ(text(sink / "error"), "");
    ASSERT_TRUE(infra::unchecked::write(path("/mnt/mem/s"), "after"));
    unlink(sink);
    link(sink, path("/mnt/mem/s"));
    EXPECT_EQ(infra::testing::error_of(run(sink, "stop")), "this recording has finished already");
    EXPECT_EQ(text(sink / "state"), "finished");
    EXPECT_EQ(text(sink / "records"), "3");
    EXPECT_EQ(text(path("/mnt/mem/out")), record_file_of({"one", "two", "three"}));

    // Stopped before its first record, it leaves a recording of none.
    const path quiet = make("record-file");
    ASSERT_TRUE(infra::unchecked::make_stream_at(path("/mnt/mem/q"), 4, nullptr));
    set(quiet / "params/file", "/mnt/mem/empty");
    link(quiet, path("/mnt/mem/q"));
    ASSERT_TRUE(reaches(quiet, "ready"));
    ASSERT_TRUE(run(quiet, "stop"));
    EXPECT_EQ(text(quiet / "state"), "finished");
    EXPECT_EQ(text(path("/mnt/mem/empty")), record_file_of({}));

    // A controlled stream's recording ends with the stream, never on its own.
    ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/in"), record_file_of({"a"}), nullptr));
    const path reader = make("file-reader");
    const path controlled = make("record-file");
    set(reader / "params/file", "/mnt/mem/in");
    set(controlled / "params/file", "/mnt/mem/copy");
    link(controlled, reader / "out/records");
    ASSERT_TRUE(reaches(controlled, "ready"));
    EXPECT_EQ(infra::testing::error_of(run(controlled, "stop")),
              "a controlled stream's recording ends with its stream: stop its producer, and the recording finishes");
    ASSERT_TRUE(run(reader, "start"));
    ASSERT_TRUE(reaches(controlled, "finished"));
    EXPECT_EQ(text(path("/mnt/mem/copy")), record_file_of({"a"}));
}

TEST_F(Stages, RewiringAnObservedSink) {
    ASSERT_TRUE(infra::unchecked::make_stream_at(path("/mnt/mem/a"), 8, nullptr));
    ASSERT_TRUE(infra::unchecked::make_stream_at(path("/mnt/mem/b"), 8, nullptr));
    ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/value"), "not a stream", nullptr));
    const path sink = make("record-file");
    set(sink / "params/file", "/mnt/mem/out");
    link(sink, path("/mnt/mem/a"));
    ASSERT_TRUE(reaches(sink, "ready"));
    unlink(sink);
    ASSERT_TRUE(reaches(sink, "no-source"));
    // Records the stream still holds are read when it is linked.
    ASSERT_TRUE(infra::unchecked::write(path("/mnt/mem/b"), "held"));
    link(sink, path("/mnt/mem/b"));
    ASSERT_TRUE(reaches(sink, "running"));
    link(sink, path("/mnt/mem/a"));
    ASSERT_TRUE(reaches(sink, "failed"));
    EXPECT_EQ(text(sink / "error"), "file sink is single-run; create a new sink");
    EXPECT_EQ(text(path("/mnt/mem/out")), record_file_of({"held"}));

    const path other = make("record-file");
    link(other, path("/mnt/mem/value"));
    ASSERT_TRUE(reaches(other, "failed"));
    EXPECT_EQ(text(other / "error"), "src/0 must expose a stream");
}

TEST_F(Stages, AControlledSinkReadsOneFlowForItsLife) {
    // Finished: losing the input changes nothing.
    ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/in"), record_file_of({"one", "two"}), nullptr));
    const auto [reader, sink] = replay("/mnt/mem/in", path("/mnt/mem/out"));
    ASSERT_TRUE(reaches(sink, "finished"));
    unlink(sink);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(text(sink / "state"), "finished") << text(sink / "error");

    // Not finished: another controlled stream fails the run and that stream's flow.
    auto first = *infra::unchecked::make_stream_at(path("/mnt/mem/c1"), 4, nullptr);
    auto second = *infra::unchecked::make_stream_at(path("/mnt/mem/c2"), 4, nullptr);
    ASSERT_TRUE(first->configure_flow({4, 1024}));
    ASSERT_TRUE(second->configure_flow({4, 1024}));
    const path live = make("record-file");
    set(live / "params/file", "/mnt/mem/live");
    link(live, path("/mnt/mem/c1"));
    ASSERT_TRUE(reaches(live, "ready"));
    EXPECT_EQ(first->flow_state()->subscribers, 1u);
    link(live, path("/mnt/mem/c2"));
    ASSERT_TRUE(reaches(live, "failed"));
    const std::string rewired = "controlled input rewired; create a new run";
    EXPECT_EQ(text(live / "error"), rewired);
    // The link is taken away and made again: the run fails at the first, the new stream's
    // flow at the second, which may come a moment later.
    EXPECT_TRUE(eventually([&] { return second->flow_state()->error == rewired; }, "the new stream's flow to fail"))
        << second->flow_state()->error;
}

// A writer that keeps a controlled sink's input full, through one, two and sixteen slots:
// the sink takes what waits in batches and confirms each once it is in the file buffer, and
// the file, the count and the drained input each show every record once, in order.
TEST_F(Stages, AControlledSinkTakingBatchesKeepsEveryRecordOnceInOrder) {
    const auto payloads = mixed_sizes();
    constexpr int rounds = 2;
    int n = 0;
    for (const std::uint64_t slots : {1, 2, 16}) {
        SCOPED_TRACE(slots);
        const path in("/mnt/mem/batched" + std::to_string(n));
        const std::string out = "batched" + std::to_string(n++) + ".rec";
        auto made = infra::unchecked::make_stream_at(in, slots, nullptr);
        ASSERT_TRUE(made) << made.error();
        const auto& live = *made;
        ASSERT_TRUE(live->configure_flow({slots, 1u << 20}));
        const path sink = make("record-file");
        set(sink / "params/file", "/mnt/host/" + out);
        link(sink, in);
        ASSERT_TRUE(reaches(sink, "ready"));
        ASSERT_TRUE(live->start_flow());
        for (int round = 0; round < rounds; ++round)
            for (const auto& payload : payloads)
                ASSERT_EQ(live->write_wait(payload, {}, std::chrono::steady_clock::now() + patience),
                          infra::WriteResult::Written);
        ASSERT_TRUE(live->finish_stream());
        ASSERT_TRUE(reaches(sink, "finished"));
        EXPECT_EQ(text(sink / "records"), std::to_string(rounds * payloads.size()));
        EXPECT_TRUE(live->flow_state()->drained);
        std::vector<std::string> expected;
        for (int round = 0; round < rounds; ++round) expected.insert(expected.end(), payloads.begin(), payloads.end());
        EXPECT_EQ(stage_file_bytes(host.path() / out), record_file_of(expected));
    }
}

TEST_F(Stages, AFailedAppendFailsTheControlledProducer) {
    ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/in"), record_file_of(numbered(30)), nullptr));
    const auto [reader, sink] = replay("/mnt/mem/in", path("/mnt/gate/out"));
    ASSERT_TRUE(eventually([&] { return gates->waiting(); }, "the first append to wait"));
    auto output = infra::resolve(reader / "out/records")->node;
    // The sink goes while its append waits: the drop returns once that append has ended.
    auto dropped = std::async(std::launch::async, [&] { drop(sink); });
    gates->last()->refuse();
    ASSERT_EQ(dropped.wait_for(patience), std::future_status::ready) << "drop did not return";
    ASSERT_TRUE(reaches(reader, "failed"));
    EXPECT_EQ(text(reader / "error"), "file reader output: failed");
    EXPECT_EQ(output->flow_state()->error, "the medium went away");
    EXPECT_EQ(text(path("/mnt/gate/out")), dev::record_magic);
}

TEST_F(Stages, DroppingAReaderThatWaitsForRoomEndsIt) {
    ASSERT_TRUE(infra::unchecked::mkvalue(path("/mnt/mem/in"), record_file_of(numbered(40)), nullptr));
    auto [reader, output, cursor] = blocked_reader();
    auto dropped = std::async(std::launch::async, [&] { drop(reader); });
    ASSERT_EQ(dropped.wait_for(patience), std::future_status::ready) << "drop did not return";
    EXPECT_FALSE(infra::exists(reader));
    EXPECT_EQ(output->flow_state()->error, "file reader output: cancelled");
    EXPECT_EQ(output->flow_state()->waiters, 0u);
}

TEST_F(Stages, AnInvalidControlQueueSettingRefusesTheStage) {
    infra::testing::write_setting("stages/control-queue-capacity", "0");
    std::string id;
    auto made = infra::make_instance("/stages", "record-file", id, path("/"), {"create"});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "stages/control-queue-capacity must be an integer between 1 and 65536");
    EXPECT_TRUE(infra::list_instances("/stages").empty());
}

TEST_F(Stages, KindsDescribeThemselves) {
    EXPECT_EQ(text(path("/stages/registered/record-file/info")).substr(0, 26), "Exact ZAQREC1 recorder. Se");
    EXPECT_EQ(text(path("/stages/registered/file-reader/info")).substr(0, 33), "Bounded one-shot file producer. S");
    EXPECT_TRUE(infra::unchecked::stat(path("/stages/registered/file-reader/info")).readonly);
}

}  // namespace
