#include "plugins/devices/cpp/dev/file_reader.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "infra/exec/checked.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/host/node_stream.hpp"
#include "infra/host/os_dir.hpp"
#include "infra/host/os_file_io.hpp"
#include "infra/stream/ring.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "plugins/devices/cpp/dev/stream_stage.hpp"

namespace dev {

namespace {

constexpr std::string_view info =
    "Bounded one-shot file producer. Set params/file and format=records (ZAQREC1) or raw; configure and link all "
    "required consumers before bin/start. Pause/resume preserves the pending record. bin/stop stops this producer; "
    "finished is source EOF, flow.drained includes required readers. See MCP document stream-flow-control.";

constexpr std::uint64_t output_records = 16;
constexpr std::uint64_t output_bytes = 8388608;
constexpr std::uint64_t progress_every = 64;

// The reader whose thread this is, so that stop and teardown never join it from itself.
thread_local const FileReader* current_reader = nullptr;

class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A host file read through one descriptor for the whole run: a window opened anew for
// each read cost a path walk, an open and a close.
class HostFileInput final : public ByteInput {
public:
    explicit HostFileInput(infra::os::File file) : file_(std::move(file)) {}

    std::size_t read_some(char* into, std::size_t count) override {
        if (failed_) return 0;
        // A file removed during the run ends it where it stands, as a file that could no
        // longer be opened did, rather than replaying what only this descriptor still sees.
        // Looked at once a window's bytes, as often as the file was opened: a look a read
        // was a twentieth of the reader's time.
        if (offset_ >= next_look_) {
            const auto status = infra::os::status(file_.fd());
            if (!status || status->links == 0) {
                failed_ = true;
                return 0;
            }
            next_look_ = offset_ + look_every;
        }
        const auto read = infra::os::pread_some(file_.fd(), std::as_writable_bytes(std::span(into, count)), offset_);
        if (!read) {
            failed_ = true;
            return 0;
        }
        offset_ += *read;
        return *read;
    }
    bool failed() const override { return failed_; }

private:
    static constexpr std::uint64_t look_every = 65536;

    infra::os::File file_;
    std::uint64_t offset_ = 0;
    std::uint64_t next_look_ = 0;
    bool failed_ = false;
};

}  // namespace

// A host file is read through a descriptor of its own, any other node through its input
// stream. Closed with the run, finished, failed or stopped.
struct FileReader::Input {
    Input(infra::NodeRef node, const infra::path& file) {
        if (const auto* host = dynamic_cast<const infra::OsFile*>(node.node.get())) {
            if (auto opened = infra::os::open_existing(host->host_path(), infra::os::Access::read_only)) {
                host_file = std::move(*opened);
                pinned = std::move(node);  // pins what the path went through, as the stream does
            }
        }
        // Where the host file cannot be opened here, the stream says why as it always has.
        if (!host_file.is_open()) stream.emplace(file);
    }
    // Why the input could not be opened; empty when it was.
    std::string open_failure() const { return stream && stream->fail() ? stream->error() : std::string(); }
    std::unique_ptr<ByteInput> take_input() {
        if (host_file.is_open()) return std::make_unique<HostFileInput>(std::move(host_file));
        return std::make_unique<IstreamInput>(*stream);
    }
    std::string read_error() const { return stream ? stream->error() : std::string(); }

    infra::NodeRef pinned;
    infra::os::File host_file;
    std::optional<infra::ifstream> stream;
    std::optional<RecordSource> source;
};

FileReader::FileReader(infra::path address, infra::Owner& owner)
    : address(std::move(address)), owner(&owner), maker(MakerRights::of_current_session()) {}

FileReader::~FileReader() {
    if (!worker.joinable()) return;
    if (worker.get_id() == std::this_thread::get_id()) {
        worker.detach();
        return;
    }
    request_stop();
    worker.join();
}

void FileReader::describe(const infra::path& registration, infra::Owner& owner) {
    publish_stage_value(registration / "info", info, owner, StageValue::readonly);
}

void FileReader::publish() {
    for (std::string_view dir : {"params", "out", "bin"}) infra::must(infra::unchecked::mkdir(address / dir, owner));
    publish_stage_value(address / "params/file", "", *owner, StageValue::writable);
    // What the reader replays is chosen only at its maker's level.
    infra::must(infra::unchecked::set_access(address / "params/file", maker.parameter_access()));
    publish_stage_value(address / "params/max-record-bytes", std::to_string(default_max_record_bytes), *owner,
                        StageValue::writable);
    publish_stage_value(address / "params/format", "records", *owner, StageValue::writable);
    publish_stage_value(address / "params/chunk-bytes", std::to_string(default_chunk_bytes), *owner,
                        StageValue::writable);
    publish_stage_value(address / "state", "idle", *owner, StageValue::readonly);
    publish_stage_value(address / "error", "", *owner, StageValue::readonly);
    publish_stage_value(address / "records", "0", *owner, StageValue::readonly);
    auto stream = infra::must(infra::unchecked::make_stream_at(address / "out/records", output_records, owner));
    infra::must(stream->configure_flow({output_records, output_bytes}));
    output = std::move(stream);
    std::weak_ptr<FileReader> weak = weak_from_this();
    for (std::string_view verb : {"start", "pause", "resume", "stop"}) {
        auto node = std::make_shared<infra::VerbNode>(
            std::string(verb), [weak, verb](infra::ExecContext& context, const std::vector<std::string>& words) {
                return control(context, words, weak, verb);
            });
        infra::must(infra::unchecked::insert(address / "bin" / verb, std::move(node), owner));
    }
}

infra::Result<int> FileReader::control(infra::ExecContext& context, const std::vector<std::string>& words,
                                       const std::weak_ptr<FileReader>& weak, std::string_view verb) {
    if (words.size() > 1) return infra::fail("file reader control takes no arguments");
    auto self = weak.lock();
    if (!self) return infra::fail("file reader is gone");
    if (verb == "start") {
        try {
            self->start(context);
        } catch (const std::exception& e) {
            return infra::fail(e.what());
        }
        return 0;
    }
    if (verb == "stop") {
        self->stop();
        return 0;
    }
    std::lock_guard lock(self->control_mutex);
    // A run stopped by bin/stop has no thread left, yet it has ended rather than not started.
    if (!self->started) return infra::fail("file reader has not started");
    const std::string state = infra::unchecked::text_or(self->address / "state", "");
    if (state == "finished" || state == "failed" || state == "stopped") return infra::fail("file reader has ended");
    self->set_paused(verb == "pause");
    return 0;
}

void FileReader::set_paused(bool pause) {
    std::lock_guard lock(pause_mutex);
    paused = pause;
    // An offer waiting for room gives up at once; its record stays pending.
    if (pause) interrupt.request_stop();
    wakeup.notify_all();
}

void FileReader::request_stop() {
    stop_request.request_stop();
    std::lock_guard lock(pause_mutex);
    wakeup.notify_all();
}

void FileReader::stop() {
    if (current_reader == this) {
        request_stop();
        return;
    }
    std::lock_guard lock(control_mutex);
    if (!started) return;
    request_stop();
    if (worker.joinable()) worker.join();
}

void FileReader::start(infra::ExecContext& context) {
    std::lock_guard lock(control_mutex);
    if (started) throw Failure("file reader is single-run; create a new instance to replay or seek");
    const std::string file = infra::unchecked::text_or(address / "params/file", "");
    const infra::path at = file.starts_with('/')
                               ? infra::path(file)
                               : infra::path(infra::resolve_path_text(context.cwd ? *context.cwd : "/", file));
    infra::NodeRef node = infra::must(infra::checked::resolve(context, at, infra::AccessOp::read));
    const std::int64_t max_record_bytes = infra::unchecked::integer_or(address / "params/max-record-bytes", 0);
    const auto flow = output->flow_state();
    if (max_record_bytes <= 0 || !flow || static_cast<std::uint64_t>(max_record_bytes) > flow->byte_limit)
        throw Failure("max-record-bytes must fit output byte budget");
    const std::string format_text = infra::unchecked::text_or(address / "params/format", "");
    const std::int64_t chunk_bytes = infra::unchecked::integer_or(address / "params/chunk-bytes", 0);
    auto input = std::make_unique<Input>(std::move(node), at);
    if (const std::string failure = input->open_failure(); !failure.empty()) throw Failure(failure);
    RecordFormat format;
    if (format_text == "raw")
        format = RecordFormat::raw;
    else if (format_text == "records")
        format = RecordFormat::records;
    else
        throw Failure("file format must be records or raw");
    if (format == RecordFormat::raw && (chunk_bytes <= 0 || chunk_bytes > max_record_bytes))
        throw Failure("raw chunk-bytes must fit max-record-bytes");
    input->source.emplace(input->take_input(), format, static_cast<std::uint64_t>(max_record_bytes),
                          static_cast<std::uint64_t>(chunk_bytes));
    infra::must(input->source->check_magic());
    if (auto found = infra::resolve(address / "records")) progress = found->node;
    infra::must(output->start_flow());
    started = true;
    try {
        worker = std::jthread(&FileReader::run, shared_from_this(), std::move(input));
    } catch (const std::exception& e) {
        output->abort_flow(e.what());
        show("error", e.what());
        show("state", "failed");
        throw;
    }
}

void FileReader::show(std::string_view name, std::string_view text) { put_stage_value(address / name, text); }

void FileReader::show_progress(std::uint64_t count) {
    // The stage's own value, which no session may replace: looked up once a run, where a put
    // walks the path twice every step.
    if (!progress) {
        show("records", std::to_string(count));
        return;
    }
    char text[24];
    const auto end = std::to_chars(std::begin(text), std::end(text), count).ptr;
    (void)progress->write(std::string_view(text, static_cast<std::size_t>(end - text)));
}

void FileReader::run(std::shared_ptr<FileReader> self, std::unique_ptr<Input> input) {
    const FileReader* previous = std::exchange(current_reader, self.get());
    self->show("state", "running");
    std::uint64_t count = 0;
    try {
        self->read_all(input, count);
    } catch (const std::exception& e) {
        input.reset();
        self->output->abort_flow(e.what());
        self->show("records", std::to_string(count));
        self->show("error", e.what());
        self->show("state", self->stop_request.stop_requested() ? "stopped" : "failed");
    }
    current_reader = previous;
}

void FileReader::read_all(std::unique_ptr<Input>& input, std::uint64_t& count) {
    // A stop ends an offer waiting for room; registered once for the run, not per record.
    std::stop_callback on_stop(stop_request.get_token(), [this] {
        std::lock_guard lock(pause_mutex);
        interrupt.request_stop();
    });
    std::string_view record;
    for (;;) {
        if (stop_request.stop_requested()) throw Failure("file reader stopped");
        if (!infra::must(input->source->next_in_place(record))) break;
        offer(record, *input->source, count);
    }
    if (const std::string error = input->read_error(); !error.empty()) throw Failure(error);
    input.reset();  // closed before the run is seen to end
    show("records", std::to_string(count));
    infra::must(output->finish_stream());
    show("state", "finished");
}

void FileReader::offer(std::string_view record, RecordSource& source, std::uint64_t& count) {
    for (;;) {
        bool was_paused = false;
        // No pause and no used interrupt, the rule: nothing to do under the lock.
        if (paused.load(std::memory_order_acquire) || interrupt.stop_requested()) {
            std::unique_lock lock(pause_mutex);
            if (paused) {
                was_paused = true;
                lock.unlock();
                show("records", std::to_string(count));
                show("state", "paused");
                lock.lock();
            }
            // Waited for only while paused: the wait registers a callback with the stop token.
            if (paused && !wakeup.wait(lock, stop_request.get_token(), [this] { return !paused; }))
                throw Failure("file reader stopped");
            // A fresh source only once a pause or a stop has used this one: a new one for
            // every record costs an allocation each.
            if (interrupt.stop_requested()) interrupt = std::stop_source();
        }
        if (was_paused) show("state", "running");
        // A write that finds room is made without the interrupt's token: a token taken and
        // given back is two locked instructions, and the second waits until the record's
        // stores have reached the reader's core. Only a write that would wait needs one.
        infra::WriteResult result = output->write_wait(record, {}, std::chrono::steady_clock::time_point::min());
        // While the consumer drains a full output the file is read on, a piece a try: read
        // only once the buffer ran dry, the consumer waited for it, slept, and had to be woken.
        while (result == infra::WriteResult::WouldBlock && source.read_ahead())
            result = output->write_wait(record, {}, std::chrono::steady_clock::time_point::min());
        if (result == infra::WriteResult::WouldBlock) {
            std::stop_token cancel;
            {
                std::lock_guard lock(pause_mutex);
                if (paused) continue;  // paused since: the pause is taken first
                cancel = interrupt.get_token();
            }
            result = output->write_wait(record, std::move(cancel), std::chrono::steady_clock::time_point::max());
        }
        if (result == infra::WriteResult::Written) {
            if (++count % progress_every == 0) show_progress(count);
            return;
        }
        if (result == infra::WriteResult::Cancelled && !stop_request.stop_requested()) continue;
        throw Failure("file reader output: " + std::string(infra::write_result_name(result)));
    }
}

}  // namespace dev
