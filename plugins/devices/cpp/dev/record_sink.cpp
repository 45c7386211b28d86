/*
 * Records one stream into a new record file: the magic, then each record as its length and bytes.
 * publish builds the stage's nodes and then follows the input; consume opens the destination at
 * its first sound read and adds records to `file`, and idle writes out what was gathered and
 * brings the shown count up to date. bin/stop posts end_here to the consumer thread and waits for
 * its answer. A sink serves one run: once `opened` is set, source_changed refuses another source.
 */
#include "plugins/devices/cpp/dev/record_sink.hpp"

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "plugins/devices/cpp/dev/record_file.hpp"

namespace dev {

namespace {

constexpr std::string_view record_sink_info =
    "Exact ZAQREC1 recorder. Set params/file to a new absolute namespace path before linking src/0. Confirms each "
    "record after append; failure retains a partial file and fails the controlled input. Wait for state=finished and "
    "input drain. Append does not promise fsync. See MCP document stream-flow-control.";

}  // namespace

void FileSink::describe(const infra::path& registration, infra::Owner& owner) {
    publish_stage_value(registration / "info", record_sink_info, owner, StageValue::readonly);
}

// The maker's rights are taken here because the file is created later, when the maker's session
// need not be the current one.
FileSink::FileSink(infra::path address, infra::Owner& owner)
    : StreamStage(std::move(address), owner), maker(MakerRights::of_current_session()) {}

void FileSink::publish() {
    (void)infra::unchecked::mkdir(address / "src", owner);
    (void)infra::unchecked::mkdir(address / "params", owner);
    publish_stage_value(address / "params/file", "", *owner, StageValue::writable);
    // Where the stage writes is steered only at its maker's level.
    if (auto guarded = infra::unchecked::set_access(address / "params/file", maker.parameter_access()); !guarded)
        throw std::runtime_error(guarded.error());
    publish_stage_value(address / "state", "no-source", *owner, StageValue::readonly);
    publish_stage_value(address / "error", "", *owner, StageValue::readonly);
    publish_stage_value(address / "records", "0", *owner, StageValue::readonly);
    infra::must(infra::unchecked::mkdir(address / "bin", owner));
    // Held weakly so that the verb, which sits in the tree, does not keep the stage alive.
    std::weak_ptr<FileSink> weak = std::static_pointer_cast<FileSink>(shared_from_this());
    auto stop_verb = std::make_shared<infra::VerbNode>(
        "— ends the recording of an observed stream: what was appended stays, and state reads finished",
        [weak](infra::ExecContext&, const std::vector<std::string>& words) -> infra::Result<int> {
            if (words.size() > 1) return infra::fail("bin/stop takes no arguments");
            auto self = weak.lock();
            if (!self) return infra::fail("this record-file stage is gone");
            INFRA_TRY(self->end_run());
            return 0;
        });
    infra::must(infra::unchecked::insert(address / "bin/stop", std::move(stop_verb), owner));
    // Ended only at its maker's level, as its file is steered.
    infra::Access rule;
    rule.set(infra::AccessOp::exec, maker.level);
    if (auto guarded = infra::unchecked::set_access(address / "bin/stop", rule); !guarded)
        throw std::runtime_error(guarded.error());
    // Last, so that state, error and records exist before the input can lead to writes on them.
    follow_input();
}

infra::Result<void> FileSink::end_run() {
    auto ended = std::make_shared<std::promise<std::string>>();
    std::future<std::string> said = ended->get_future();
    {
        // Held while the consumer is checked and the work posted, but released before the wait
        // below, so this lock does not block the consumer while it answers.
        std::lock_guard lock(mutex);
        if (stopping || !consumer) return infra::fail("this record-file stage has stopped");
        // Waiting here from the consumer's own thread would never end, as the posted work needs
        // that same thread.
        if (std::this_thread::get_id() == consumer->thread_id())
            return infra::fail("do not run a synchronous stage verb from its data notification; queue a task");
        // On the consumer thread, between two records, like every other step of the run.
        // The promise goes with the work: a consumer that ends without running it breaks it.
        consumer->post([weak = weak_from_this(), worker = consumer.get(), ended = std::move(ended)] {
            // If the stage is gone no value is set, and the promise is broken when the work is
            // destroyed, which the catch below turns into a failure.
            if (auto self = std::static_pointer_cast<FileSink>(weak.lock())) ended->set_value(self->end_here(*worker));
        });
    }
    std::string refused;
    try {
        refused = said.get();
    } catch (const std::future_error&) {
        return infra::fail("this record-file stage stopped before it could end the recording");
    }
    if (!refused.empty()) return infra::fail(refused);
    return {};
}

std::string FileSink::end_here(infra::StreamConsumer& worker) {
    const std::string state = infra::unchecked::text_or(address / "state", "");
    if (state == "finished") return "this recording has finished already";
    if (shown_failed.load()) return "this recording failed: " + infra::unchecked::text_or(address / "error", "");
    if (state == "no-source") return "nothing is recording yet: link src/0 to the stream to record";
    if (controlled)
        return "a controlled stream's recording ends with its stream: stop its producer, and the recording finishes";
    try {
        // Stopping a linked stream before its first record still makes the file, holding just the
        // magic.
        if (!opened) open_destination();
        write_gathered();
        show_count();
    } catch (const std::exception& e) {
        show_count();
        show_failed(e.what());
        return e.what();
    }
    end_input(worker);
    // Set last, so whoever reads finished finds the gathered records written and the count exact.
    put_stage_value(address / "state", "finished");
    return "";
}

void FileSink::source_changed(bool has_stream) {
    if (opened) throw std::runtime_error("file sink is single-run; create a new sink");
    put_stage_value(address / "state", has_stream ? "ready" : "no-source");
}

void FileSink::show_count() {
    put_stage_value(address / "records", std::to_string(records));
    shown = records;
}

void FileSink::write_gathered() {
    if (!file) return;
    if (auto written = file->flush(); !written) throw std::runtime_error(written.error());
}

void FileSink::open_destination() {
    const std::string named = infra::unchecked::text_or(address / "params/file", "");
    if (named.empty()) throw std::runtime_error("set an absolute params/file before linking input");
    destination = infra::path(named);
    if (!named.starts_with('/')) throw std::runtime_error("record file path must be absolute");
    // A failed lookup and an existing node are both refused and only a missing one goes on, so an
    // existing file is not written over.
    auto found = infra::try_resolve(destination);
    if (!found) throw std::runtime_error(found.error());
    if (*found) throw std::runtime_error("record file destination already exists");
    // Made through its parent as the maker would make it, so it outlives the stage.
    if (auto made = maker.make_value(destination, record_magic); !made) throw std::runtime_error(made.error());
    // Held for the run rather than looked up and opened for every record.
    auto file_node = infra::resolve(destination);
    if (!file_node) throw std::runtime_error(file_node.error());
    file.emplace(file_node->node);
    // Set after every step has succeeded. From here the run keeps its node, so a later change of
    // params/file does not move the recording.
    opened = true;
}

void FileSink::consume(infra::StreamRead read) {
    try {
        // Checked before the destination is opened, so a loss on the first read leaves no file
        // behind.
        if (read.dropped > 0 || read.status == infra::StreamRead::cleared || read.status == infra::StreamRead::gone)
            throw std::runtime_error("record file input lost or reset");
        // A stream that finishes without a record also gets here, and leaves a file with the magic
        // alone.
        if (!opened) open_destination();
        if (read.status == infra::StreamRead::finished) {
            write_gathered();
            show_count();
            // A controlled run is finished by the stage once nothing can fail it any more.
            if (!controlled) put_stage_value(address / "state", "finished");
        } else if (read.status == infra::StreamRead::record) {
            // The length goes in low byte first, as the reader expects: 258 bytes give 02 01 and
            // six zeros. It is passed beside the record's bytes, so they need not be joined here.
            char length[record_length_bytes];
            std::uint64_t n = read.bytes.size();
            for (char& byte : length) {
                byte = static_cast<char>(n & 0xff);
                n >>= 8;
            }
            if (auto appended = file->add(std::string_view(length, sizeof length), read.bytes); !appended)
                throw std::runtime_error(appended.error());
            ++records;
            // The first record is written out at once, so running means one is in the file; later
            // ones may wait for idle or the end.
            if (records == 1) {
                write_gathered();
                show_count();
                put_stage_value(address / "state", "running");
            }
        }
    } catch (const std::exception& e) {
        // What was appended before the failure stays in the file.
        if (file) (void)file->flush();
        show_count();
        show_failed(e.what());
        throw;
    }
}

void FileSink::idle() {
    try {
        // Written out first, so the new count covers records already in the file.
        write_gathered();
        // Exact whenever the sink has caught up, so a slow source never shows a stale count.
        if (records != shown) show_count();
    } catch (const std::exception& e) {
        show_count();
        show_failed(e.what());
        throw;
    }
}

void FileSink::stopped() {
    // A stopped run keeps every record it took; nothing can be told of a failure now.
    if (file) (void)file->flush();
}

}  // namespace dev
