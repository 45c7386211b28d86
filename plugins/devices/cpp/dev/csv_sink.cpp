/*
 * Records what is linked at src/0 as lines of a CSV file. publish builds the stage's nodes and
 * watches the input; arm, on whichever thread the event comes, works out the source and posts an
 * ArmTask to the consumer, where install connects the reader. From then on read_one turns each
 * record into a row, until finish closes the file and shows the outcome. The reader, the row state
 * and the control cache are used on the consumer's thread, while the lock guards the watches and
 * source_id, which other threads also change.
 */
#include "plugins/devices/cpp/dev/csv_sink.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "infra/exec/command_line.hpp"
#include "infra/exec/log.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"
#include "infra/tree/values.hpp"
#include "infra/watch/address_watch.hpp"
#include "plugins/devices/cpp/dev/csv_rows.hpp"
#include "plugins/devices/cpp/dev/stage_source.hpp"
#include "plugins/devices/cpp/dev/stream_stage.hpp"
#include "plugins/devices/cpp/dev/struct_node.hpp"

namespace dev {

namespace {

// The two defaults also stand as text in publish's list of controls, so a change here has to be
// made there too. They apply when the control is missing or holds no number.
constexpr std::int64_t default_queue_records = 256;
constexpr std::int64_t most_queue_records = 65536;
constexpr std::int64_t default_record_bytes = 16777216;

// A refusal travels as an exception up to on_read, on_input or the idle handler, which turn it
// into a failed finish. In stop_task it becomes the verb's error, and in publish it reaches the
// caller.
[[noreturn]] void refuse(std::string text) { throw std::runtime_error(std::move(text)); }

// Unwraps a result or throws its error as a refusal; for a void result only the check remains.
template <class T>
T take(infra::Result<T> result) {
    if (!result) refuse(std::move(result.error()));
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

std::shared_ptr<infra::Node> held_dir(const infra::path& address) { return take(infra::resolve(address)).node; }

// The verb nodes hang in the stage's own tree, so they hold the sink weakly and answer with an
// error once it is gone. The first of the words is allowed; a second one is refused.
infra::VerbRun ending_verb(std::weak_ptr<Sink> weak, bool abort) {
    return [weak = std::move(weak), abort](infra::ExecContext&,
                                           const std::vector<std::string>& words) -> infra::Result<int> {
        if (words.size() > 1) return infra::fail("stop/abort take no arguments");
        auto self = weak.lock();
        if (!self) return infra::fail("the recording is gone");
        return self->stop(abort);
    };
}

}  // namespace

// What arm found out about one source, carried to the consumer's thread so that the sink's own
// reader, descriptor and field are changed only there. An empty error with no reader means that
// nothing is linked yet.
struct Sink::ArmTask {
    std::weak_ptr<Sink> stage;
    std::shared_ptr<infra::StreamReader> reader;
    infra::path stream;
    infra::path block;
    const schema::StructDescriptor* descriptor = nullptr;
    std::string field;
    std::string error;
    bool changed = false;
};

// The destination text is made from this->file because the parameter has been moved from by then,
// so file must stay declared before destination. The maker's rights are those of the session that
// constructs the sink; later checks use them, whichever thread is running.
Sink::Sink(infra::path at, infra::path file, infra::Owner& owner)
    : at(std::move(at)),
      file(std::move(file)),
      owner(&owner),
      destination(this->file.str()),
      maker(MakerRights::of_current_session()) {}

// The last reference may be the one a handler took on the consumer's own thread, which cannot join
// itself, so the consumer is only asked to stop here, where halt waits for it.
Sink::~Sink() {
    let_go_of_watches();
    consumer.request_stop();
}

void Sink::halt() {
    let_go_of_watches();
    consumer.stop_and_join();
    // Nothing the consumer took is left behind; on its own thread it is between readings.
    if (rows_out) (void)rows_out->flush();
}

// The flag is set before the lock is taken, and arm tests it again under the same lock. An arm
// still running therefore either stored its watch in time to be taken out here or sees the flag
// and gives its watch up. A second call finds empty watches.
void Sink::let_go_of_watches() {
    stopping = true;
    infra::Watch input, value, controls;
    {
        std::lock_guard guard(lock);
        input = std::exchange(input_watch, {});
        value = std::exchange(value_watch, {});
        controls = std::exchange(controls_watch, {});
    }
    // Outside the lock: a running callback takes it.
    input.cancel_and_wait();
    value.cancel_and_wait();
    controls.cancel_and_wait();
}

void Sink::publish() {
    (void)infra::unchecked::mkdir(at / "src", owner);
    (void)infra::unchecked::mkdir(at / "ctrl", owner);
    (void)infra::unchecked::mkdir(at / "bin", owner);
    take(infra::unchecked::mkdir(at / "pending", owner));

    const std::pair<std::string_view, std::string> status[] = {
        {"file", destination}, {"rows", "0"}, {"accepted", "0"}, {"dropped", "0"}, {"state", "recording"}, {"said", ""},
    };
    for (const auto& [name, text] : status) publish_stage_value(at / name, text, *owner, StageValue::readonly);
    const std::pair<std::string_view, std::string_view> controls[] = {
        {"on", "1"},
        {"limit", "0"},
        {"wide", "0"},
        {"side", ""},
        {"side-verb", ""},
        {"queue-records", "256"},
        {"max-record-bytes", "16777216"},
    };
    for (const auto& [name, text] : controls)
        publish_stage_value(at / "ctrl" / name, text, *owner, StageValue::writable);
    stage_dir = held_dir(at);
    ctrl_dir = held_dir(at / "ctrl");
    {
        // A control node made or removed leaves the cached nodes in control out of date; the flag
        // makes the next control call drop them.
        infra::WatchFilter moved;
        moved.kinds = {infra::event_kind::created, infra::event_kind::deleted};
        moved.with_data = false;
        auto watch = ctrl_dir->add_watch(
            [weak = weak_from_this()](const infra::Event&) {
                if (auto self = weak.lock()) self->controls_moved = true;
            },
            std::move(moved));
        std::lock_guard guard(lock);
        controls_watch = std::move(watch);
    }
    // The verb runs with the maker's rights, so only that level may choose it.
    take(infra::unchecked::set_access(at / "ctrl/side-verb", maker.parameter_access()));

    take(infra::unchecked::insert(at / "bin/stop",
                                  std::make_shared<infra::VerbNode>("drain retained input and wait for writes",
                                                                    ending_verb(weak_from_this(), false)),
                                  owner));
    take(infra::unchecked::insert(at / "bin/abort",
                                  std::make_shared<infra::VerbNode>("discard unread input and wait for active I/O",
                                                                    ending_verb(weak_from_this(), true)),
                                  owner));

    infra::WatchFilter filter;
    filter.names = {"", "stream"};
    filter.kinds = {infra::event_kind::created, infra::event_kind::deleted};
    infra::Watch watch = infra::watch(
        at / "src/0",
        [weak = weak_from_this()](const infra::Event&) {
            auto self = weak.lock();
            if (!self) return;
            // Nothing may escape into the delivery; a refused arm is only logged.
            try {
                self->arm();
            } catch (const std::exception& e) {
                infra::log("recording", fmt::format("{}: {}", self->at.str(), e.what()), infra::LogLevel::warning);
            }
        },
        infra::WatchScope::address, true, std::move(filter));
    {
        std::lock_guard guard(lock);
        std::swap(input_watch, watch);
    }
    // The direct arm comes after the watch is in place, so an input linked before or during
    // publish is picked up. If an event has armed the same source already, the identity check in
    // arm drops the repeat.
    watch.cancel_and_wait();
    arm();
}

void Sink::arm() {
    if (stopping) return;
    // Several arms may overlap, and only the newest may install its source. If call 1 reaches the
    // lock after call 2 has begun, it finds the generation at 2 and gives up its watch.
    const std::uint64_t mine = ++arm_generation;
    const infra::path input = at / "src/0";
    ArmTask task;
    task.stage = weak_from_this();
    // Stays 0 when nothing is linked or the maker may not read the input, which under the lock
    // below counts as a source different from the one in use.
    std::uint64_t identity = 0;
    infra::Watch watch;
    // The sink records only what its maker could read.
    auto allowed = infra::exists(input) ? maker.may_read(input) : infra::Result<void>{};
    if (!allowed) {
        task.error = std::move(allowed.error());
    } else if (auto resolved = infra::resolve(input)) {
        const StageSource source(input);
        task.stream = source.stream;
        task.block = source.block;
        task.descriptor = source.descriptor;
        task.field = source.field;
        identity = resolved->node->id();
        if (infra::is_stream(source.stream)) {
            std::unique_ptr<infra::StreamReader> cursor;
            if (auto found = infra::resolve(source.stream)) {
                // For a stream the identity is that of the stream's node, not of the node linked
                // at src/0, so linking the same stream in another way does not count as a change.
                identity = found->node->id();
                // Only what is written from now on is recorded.
                cursor = found->node->open(true);
            }
            if (cursor)
                task.reader = std::move(cursor);
            else
                task.error = "the source provider cannot open a whole-record cursor";
        } else if (resolved->node->kind() == infra::NodeKind::value) {
            const std::int64_t records = infra::unchecked::integer_or(at / "ctrl/queue-records", default_queue_records);
            // Read with control_now because the cache behind control belongs to the consumer's
            // thread, and arm may run on another.
            const std::int64_t limit = infra::as_integer(control_now("max-record-bytes", ""), default_record_bytes);
            if (records < 1 || records > most_queue_records || limit < 1) {
                task.error = "choose a positive scalar queue size (at most 65536 records) and record byte limit";
            } else {
                // A scalar keeps no history, so its writes are copied into a private ring that is
                // read like any other stream. The cursor is opened before the watch is added, so
                // no write reaches the ring ahead of it.
                auto ring = std::make_shared<infra::StreamNode>(static_cast<std::uint64_t>(records));
                task.reader = ring->open(true);
                const auto most = static_cast<std::uint64_t>(limit);
                // A full ring overwrites its oldest record, which the cursor reports as lost.
                watch = resolved->node->add_watch(
                    [ring, most](const infra::Event& event) {
                        if (event.kind != infra::event_kind::written) return;
                        // A value of exactly the limit is stored, and one byte more closes the
                        // ring. This limit is fixed when the source is armed, while read_one
                        // follows later changes of the control.
                        if (event.data.size() > most)
                            ring->close();
                        else
                            (void)ring->write(event.data);
                    },
                    {});
            }
        } else {
            task.error = "link a whole-record stream or a scalar; a mutable directory is not a snapshot";
        }
    }

    infra::Watch replaced;
    {
        std::lock_guard guard(lock);
        // With source 7 in use, arming 7 again changes nothing. Arming 9, or finding the input
        // unlinked (identity 0), posts a task marked as changed, which ends the recording. While
        // source_id is still 0 every newest arm is posted, so the first real source is installed
        // normally.
        if (stopping || arm_generation.load() != mine || (source_id != 0 && source_id == identity)) {
            replaced = std::move(watch);
        } else {
            task.changed = source_id != 0;
            // Posted while the lock is held, so tasks reach the consumer in the same order as
            // source_id changes.
            consumer.post([task = std::move(task)] {
                if (auto self = task.stage.lock()) self->install(task);
            });
            source_id = identity;
            replaced = std::exchange(value_watch, std::move(watch));
        }
    }
    // Waited for outside the lock, whether this is the watch of a superseded arm or the one just
    // replaced.
    replaced.cancel_and_wait();
}

// Runs on the consumer's thread. A task posted before the recording ended may still arrive
// afterwards, and is then ignored.
void Sink::install(const ArmTask& task) {
    if (finished) return;
    if (task.changed) return finish("failed", "recording source changed; start a new recording");
    if (!task.error.empty()) return finish("failed", task.error);
    stream = task.stream;
    block = task.block;
    descriptor = task.descriptor;
    field = task.field;
    reader = task.reader;
    consumer.set_input(reader);
    // The handlers are stored in the sink's own consumer, so they hold it weakly: a strong pointer
    // would keep the sink alive through itself.
    consumer.set_handler([weak = weak_from_this()](infra::StreamRead read) {
        if (auto self = weak.lock()) self->on_input(std::move(read));
    });
    consumer.set_idle([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->finished) return;
        try {
            self->write_gathered();
        } catch (const std::exception& e) {
            self->finish("failed", e.what());
        }
    });
}

// The flush comes first, so when it fails it throws before either count is shown. Each count is
// written only when it has moved, which keeps an idle stage from waking its watchers.
void Sink::write_gathered() {
    if (rows_out) take(rows_out->flush());
    if (accepted != accepted_shown) {
        show("accepted", std::to_string(accepted));
        accepted_shown = accepted;
    }
    if (rows != rows_shown) {
        show("rows", std::to_string(rows));
        rows_shown = rows;
    }
}

// Takes a single record and reads no further, unlike on_input: stop_task counts out the records it
// still wants and must not go past them.
void Sink::on_read(infra::StreamRead read) {
    if (finished) return;
    try {
        read_one(read.status, read.dropped, read.bytes);
    } catch (const std::exception& e) {
        finish("failed", e.what());
    }
}

void Sink::on_input(infra::StreamRead read) {
    if (finished) return;
    try {
        read_one(read.status, read.dropped, read.bytes);
        // The records already waiting are read here into one kept buffer, not each through
        // the consumer's loop and a fresh allocation; a queued control cuts this short and
        // runs before the next record, as it would between the consumer's reads.
        const std::stop_token interrupt = consumer.interrupt_token();
        // finish resets the reader from inside read_one, so both it and the flag are tested before
        // each further read.
        while (!finished && reader && !interrupt.stop_requested()) {
            const infra::StreamStep next = reader->read_step(record);
            if (next.status == infra::StreamRead::none) {
                // Dry: what was gathered goes to the file and its rows show now, so a slow
                // source's rows are seen at once and a busy one's batch is what piled up.
                write_gathered();
                return;
            }
            read_one(static_cast<std::int32_t>(next.status), next.dropped, record);
        }
    } catch (const std::exception& e) {
        finish("failed", e.what());
    }
}

void Sink::read_one(std::int32_t status, std::uint64_t lost, std::string_view bytes) {
    // Tested before the status, so a record that arrives together with a loss is not written. The
    // loss is added up first because finish shows it.
    if (lost != 0) {
        dropped += lost;
        refuse("recording overrun; input records were lost");
    }
    if (status == infra::StreamRead::cleared || status == infra::StreamRead::gone)
        refuse("recording source disappeared or reset; retained output is incomplete");
    if (status == infra::StreamRead::finished) return finish("done", {});
    if (status != infra::StreamRead::record) return;
    // The flag is tested before the first control call, which clears it. A write that lands during
    // these reads sets it again, and the next record reads all of them anew.
    if (!row_controls || controls_moved.load(std::memory_order_acquire)) {
        RowControls now;
        now.on = infra::as_flag(control("on", ""), true);
        now.limit = infra::as_integer(control("limit", ""), 0);
        now.most_bytes = infra::as_integer(control("max-record-bytes", ""), default_record_bytes);
        now.wide = infra::as_flag(control("wide", ""), false);
        now.side = control("side", "");
        row_controls = std::move(now);
    }
    const RowControls& controls = *row_controls;
    // While the control is off, records are still taken from the reader but are neither counted
    // nor written, so switching it on again does not bring them back.
    if (!controls.on) return;
    const std::int64_t limit = controls.limit;
    if (limit < 0) refuse("recording limit must be nonnegative");
    const auto most_rows = static_cast<std::uint64_t>(limit);
    // Meets a limit lowered while recording: with 5 rows written and the limit set to 2, the next
    // record ends the recording unwritten. A limit of 0 means no end.
    if (limit > 0 && rows >= most_rows) return finish("done", {});

    // Shown with rows, once the sink has caught up.
    ++accepted;
    const std::int64_t most_bytes = controls.most_bytes;
    // The sign is tested before the cast, since -1 would become the largest unsigned value and let
    // a record of any length pass.
    if (most_bytes < 1 || static_cast<std::uint64_t>(most_bytes) < bytes.size())
        refuse("record exceeds ctrl/max-record-bytes");
    const bool wide = controls.wide;
    const std::string& side = controls.side;

    // Without a layout to decode them by, binary records have no text to put in a cell.
    // A record without a layout is one cell: whether it is text and whether it needs
    // quotes, in one look at its bytes.
    const CsvCellScan cell = descriptor == nullptr ? csv_scan_cell(bytes) : CsvCellScan{};
    if (cell.binary) {
        const std::string source = infra::canonical(stream).value_or(stream.str());
        refuse(
            fmt::format("{} gives binary records, which a CSV file cannot hold — record them as they are into a "
                        "record file: `/stages/registered/record-file/bin/create`, write its params/file, then "
                        "`ln {} <stage>/src/0`",
                        source, source));
    }
    // A bare record is its one cell: written from the read's own bytes when it needs no quotes.
    const bool bare = descriptor == nullptr && side.empty() && !cell.breaks;
    // The bare record's one column is the same for every row: made once, not per record.
    static const std::vector<CsvColumn> bare_columns{{"value", {}}};
    std::vector<CsvColumn> decoded;
    if (!bare) decoded = take(csv_columns(descriptor, field, wide, bytes));
    const std::vector<CsvColumn>& columns = bare ? bare_columns : decoded;
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // One text a second, however many rows it has; a source that never lets up still has
    // its rows reach the file and show once a second.
    if (now != time_second || time_text.empty()) {
        if (!time_text.empty()) write_gathered();
        time_second = now;
        time_text = csv_time(now);
    }
    const std::string& time = time_text;
    // Comparing names spares building a header line for every row. When wide is switched on during
    // a recording of a struct with array fields, the names differ, and prepare_destination refuses
    // the longer header.
    const bool same_columns = ready && std::ranges::equal(columns, header_names, std::equal_to<>{}, &CsvColumn::name);
    if (!same_columns) {
        prepare_destination(csv_header(columns));
        header_names.clear();
        for (const auto& column : columns) header_names.push_back(column.name);
        note_left_out(wide);
    }
    // Written before the row, so a side file that fails leaves no row pointing to it.
    if (!side.empty()) write_side_file(bytes, side);
    if (bare) {
        // The kept time text lends itself as the start of the line, giving for example "2025-03-04
        // 05:06:07,12.5" without a new string. The comma comes off before the result is checked,
        // so the kept text is whole again on either outcome.
        time_text.push_back(',');
        const auto appended = rows_out->add(time_text, bytes, "\n");
        time_text.pop_back();
        take(appended);
    } else {
        take(rows_out->add(csv_row(time, columns)));
    }
    // Shown once the row is in the file: whoever reads rows finds them there.
    ++rows;
    if (limit > 0 && rows == most_rows) finish("done", {});
}

// Fills left_out at most once, with every field whose count is not 1, a count of 0 included. It is
// filled even without a session to tell, because finish adds it to the closing text.
void Sink::note_left_out(bool wide) {
    if (wide || !descriptor || !field.empty() || !left_out.empty()) return;
    for (const auto& f : descriptor->fields) {
        // Reserved room (a name beginning with "_") is nobody's field to miss.
        if (f.count == 1 || f.name.starts_with('_')) continue;
        if (!left_out.empty()) left_out += ", ";
        left_out += f.name;
    }
    // Said when the rows begin, so a person knows before the file is read.
    if (left_out.empty() || !session_out) return;
    (void)session_out->write(
        fmt::format("{}Recording → {} without the array fields {}: `record … --wide` keeps them{}\n",
                    infra::sgr::yellow, destination, left_out, infra::sgr::reset));
}

// Settles the header once. A new file is created with the header as its content, an empty one gets
// it as its first line, and one that already begins with the same header is continued. Later calls
// only check that the line has not changed.
void Sink::prepare_destination(const std::string& line) {
    if (ready) {
        if (line == header) return;
        refuse("recording columns changed; start a new file");
    }
    auto found = take(infra::try_resolve(file));
    if (found) {
        take(maker.may_write(file));
        file = infra::bind(file, *found);
        destination_node = found->node;
        std::string head(line.size(), '\0');
        // Only as many bytes as the header has are read and compared. For "time,value" with its
        // line feed that is 11 bytes, so a shorter file, or one with another column in that
        // stretch, is refused.
        const std::size_t got = take(found->node->read_into(std::as_writable_bytes(std::span(head)), 0));
        if (got > line.size()) refuse("destination returned an oversized header");
        if (got == 0) {
            rows_out.emplace(destination_node);
            take(rows_out->add(line));
        } else if (got != line.size() || head != line) {
            refuse("CSV header differs; choose a new destination");
        } else if (!control("side", "").empty()) {
            // Side files are numbered by this recording's own rows, starting at 1, so continuing
            // an older file would come back to numbers already used.
            refuse("side-file recording requires a new CSV destination");
        }
    } else {
        // Made where the maker may make it, not wherever the stage could.
        const infra::NodeRef parent = take(maker.creation_parent(file));
        auto made = take(parent.node->create_value(file.name(), line));
        const auto publisher = made ? made->owner() : nullptr;
        if (!made || (publisher && publisher->closing())) refuse("recording destination owner is closing");
        destination_node = made;
        file = infra::bind(file, infra::NodeRef(std::move(made)));
    }
    // Still empty here unless the header was added to an empty file above.
    if (!rows_out) rows_out.emplace(destination_node);
    header = line;
    ready = true;
}

// Hands the record to the chosen verb as a node of its own, because the read buffer is used again
// for the next record. With a descriptor the copy is a struct node; otherwise it is a plain value.
void Sink::write_side_file(std::string_view record, const std::string& side) {
    const std::string verb = control("side-verb", "");
    if (verb.empty()) refuse("set ctrl/side-verb before recording a side file");
    std::shared_ptr<infra::Node> snapshot;
    if (descriptor) {
        auto copy = StructNode::construct_plain(*descriptor);
        take(copy->write_raw(std::as_bytes(std::span(record.data(), record.size()))));
        snapshot = std::move(copy);
    } else {
        snapshot = std::make_shared<infra::MemValue>(std::string(record));
    }
    // Withdrawn on every way out, as soon as the verb is done with it.
    infra::Owner held("sink snapshot");
    const infra::path entry = at / "pending" / std::to_string(accepted);
    // Unchecked: the sink's own pending entry, hung under its own owner while the verb runs.
    take(infra::unchecked::insert(entry, std::move(snapshot), &held));
    // rows has not moved yet, so rows + 1 is the row about to be written: the first row of
    // eval.csv gets eval-000001.spc.
    const std::string name = side_file_name(destination, rows + 1);
    if (infra::exists(infra::path(name))) refuse("side file already exists; choose a new destination");
    const std::string words = fmt::format("{} {} --field {} --quiet", infra::quote_word(entry.str()),
                                          infra::quote_word(name), infra::quote_word(side));
    const infra::path verb_at(verb);
    if (maker.run_verb(verb_at, words)) return;
    // Asked only after the verb failed: if the maker may not run it, that reason is thrown,
    // otherwise the general one below.
    take(maker.may_run(verb_at));
    refuse("side-file verb failed");
}

// Reads the node afresh on each call and touches no cache. A missing control and one that cannot
// be read both give the fallback.
std::string Sink::control_now(std::string_view name, std::string_view fallback) const {
    auto found = ctrl_dir->lookup(name);
    if (!found || !*found) return std::string(fallback);
    auto text = (*found)->read();
    return text ? std::move(*text) : std::string(fallback);
}

std::string Sink::control(std::string_view name, std::string_view fallback) {
    // One flag stands for all controls: any write, creation or removal drops every cached node,
    // text and watch, and each is looked up again when next asked for.
    if (controls_moved.exchange(false)) control_nodes.clear();
    auto known = std::ranges::find(control_nodes, name, &Control::name);
    if (known == control_nodes.end()) {
        auto found = ctrl_dir->lookup(name);
        // A missing control is remembered as a null node, so it is not looked up for every row;
        // its creation sets the flag.
        Control made{std::string(name), found ? *found : nullptr, std::nullopt, {}};
        if (made.node) {
            infra::WatchFilter changed;
            changed.kinds = {infra::event_kind::written, infra::event_kind::cleared};
            changed.with_data = false;
            // Watched before it is read, so a write between the two is not missed.
            made.written = made.node->add_watch(
                [weak = weak_from_this()](const infra::Event&) {
                    if (auto self = weak.lock()) self->controls_moved = true;
                },
                std::move(changed));
        }
        control_nodes.push_back(std::move(made));
        known = control_nodes.end() - 1;
    }
    if (!known->node) return std::string(fallback);
    // Read once and kept until it is written: every row asks for several controls.
    if (!known->text || known->written.empty()) {
        auto text = known->node->read();
        known->text = text ? std::move(*text) : std::string(fallback);
    }
    return *known->text;
}

// Writes through the held directory and turns to the full path when the directory is gone or has
// no such entry.
void Sink::show(std::string_view name, std::string_view text) const {
    if (auto dir = stage_dir.lock())
        if (auto found = dir->lookup(name); found && *found) return take((*found)->write(text));
    take(infra::put(at / name, text, nullptr));
}

// The one way a recording ends, and only the first call counts. The flags go up and the consumer
// loses its input before the file is closed, so no further row can follow.
void Sink::finish(std::string_view state, std::string said) {
    if (finished) return;
    finished = true;
    stopping = true;
    reader.reset();
    consumer.set_input(nullptr);
    consumer.set_handler(nullptr);
    consumer.set_idle(nullptr);
    // Every row taken reaches the file before the recording says how it ended.
    if (rows_out) {
        // A failed close turns a good ending into a failure, but never replaces the reason of an
        // earlier one.
        if (auto written = rows_out->close(); !written && state != "failed") {
            state = "failed";
            said = written.error();
        }
    }
    show("accepted", std::to_string(accepted));
    show("rows", std::to_string(rows));
    show("dropped", std::to_string(dropped));
    if (said.empty()) said = fmt::format("{} row(s) → {}", rows, destination);
    const std::string without = left_out.empty()
                                    ? std::string()
                                    : fmt::format(" — without the array fields {} (`--wide` keeps them)", left_out);
    if (state != "failed") said += without;
    show("said", said);
    // The state comes last, so whoever waits for it finds the counts and the closing text already
    // final.
    show("state", state);
    if (!session_out) return;
    std::string line;
    if (state == "failed")
        line = fmt::format("{}Recording failed: {} ({}){}\n", infra::sgr::red, said, destination, infra::sgr::reset);
    else if (state == "done")
        line = fmt::format("{}Recording complete: {} rows → {}{}{}\n", infra::sgr::green, rows, destination, without,
                           infra::sgr::reset);
    else
        line = fmt::format("{}Recording stopped: {} rows → {}{}{}\n", infra::sgr::yellow, rows, destination, without,
                           infra::sgr::reset);
    (void)session_out->write(line);
}

infra::Result<int> Sink::stop(bool abort) {
    let_go_of_watches();
    // The consumer's own thread would wait here for work that only it can do. The watches are let
    // go first, so no new source or value arrives while the rest is drained.
    if (std::this_thread::get_id() == consumer.thread_id())
        return infra::fail("do not run a synchronous stage verb from its data notification; queue a task");
    try {
        // The reader and the row state belong to the consumer's thread, so the ending is carried
        // out there.
        consumer.call([this, abort] { stop_task(abort); });
    } catch (const std::exception& e) {
        return infra::fail(e.what());
    }
    return 0;
}

void Sink::stop_task(bool abort) {
    if (!finished) {
        if (abort) {
            finish("aborted", {});
        } else if (reader) {
            // What the cursor held when stop came is written; nothing after it.
            const std::uint64_t retained = reader->pending();
            for (std::uint64_t i = 0; i < retained && !finished; ++i) {
                infra::StreamRead read = reader->read();
                if (read.status == infra::StreamRead::none) {
                    finish("failed", "source changed while draining the recording");
                    break;
                }
                on_read(std::move(read));
            }
            if (!finished) finish("stopped", {});
        } else {
            finish("stopped", {});
        }
    }
    // Also reached when the recording had ended before, so stopping a failed one reports its
    // reason, and stopping one that is done succeeds.
    if (infra::unchecked::text_or(at / "state", "") == "failed")
        refuse(infra::unchecked::text_or(at / "said", "recording failed"));
}

}  // namespace dev
