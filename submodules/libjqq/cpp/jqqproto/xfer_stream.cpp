/*
 * Takes a device's event messages from the stream at src/0, cuts the fixed-size sub-header off
 * each one, and passes the samples to `out` or to the stream, region or numbered ring of regions
 * at dst/0. XferStream::make builds the stage directory and hands the stage to an Anchor node.
 * Watch callbacks do not touch transfer state themselves: they post work to the consumer's worker,
 * where install sets the reader, aim_now the destination, and take_now pulls records through
 * on_message. A stage made with a Request instead captures one transfer into a fresh region and
 * then settles for good. Streams need chunks in order, while regions place them by offset.
 */
#include "submodules/libjqq/cpp/jqqproto/xfer_stream.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "infra/host/region_node.hpp"
#include "infra/stream/stage_control.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "infra/watch/address_watch.hpp"
#include "infra/watch/watch_at.hpp"
#include "plugins/devices/cpp/schema/registry.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"

namespace jqqproto {

namespace {

// Marks an absent field. Zero would not do, because a field at offset 0 is a valid one.
constexpr std::uint64_t missing = std::numeric_limits<std::uint64_t>::max();
// After this many records a pass queues a further drain and returns, so a busy source does not
// hold the worker without a break.
constexpr int xfer_records_per_pass = 64;
// Shortest gap, 250 ms, between routine counter updates; a new problem is published without
// waiting for it.
constexpr std::int64_t xfer_publish_ns = 250'000'000;
constexpr const char* interrupted_text = "the transfer source was interrupted, replaced or lost records";

// The offset of a field that can carry a chunk number: one u32 inside the header.
std::uint64_t u32_field_offset(const schema::StructDescriptor& d, std::string_view name) {
    // The size comparison comes before the subtraction so that the subtraction cannot wrap. In a
    // 16-byte header, offset 12 leaves exactly 4 bytes and is accepted, while offset 13 leaves 3
    // and gives `missing`.
    const schema::FieldDescriptor* f = d.find_field(name);
    if (f == nullptr || f->type != schema::FieldType::u32 || f->count != 1 || f->offset > d.size ||
        d.size - f->offset < 4)
        return missing;
    return f->offset;
}

// Reads little-endian whatever the host order, starting from the last byte: 01 02 00 00 gives 513.
// A missing field reads as 0, which looks like a real zero, so callers check grouping() before
// relying on the value.
std::uint32_t u32_at(std::string_view header, std::uint64_t offset) noexcept {
    if (offset == missing || offset > header.size() || header.size() - offset < 4) return 0;
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(header[offset + i]);
    return v;
}

// Steady time, so a change of the wall clock can neither hold back nor rush the counter updates.
std::int64_t xfer_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::span<const std::byte> as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// No node maps to 0, the same identity the watches treat as an event raised by no node.
std::uint64_t identity_of(const std::shared_ptr<infra::Node>& node) { return node ? node->id() : 0; }

// Whether a published node refuses writes from outside the stage.
enum class ReadOnly : bool { no, yes };

infra::Meta meta_of(std::string_view caption, std::string_view hint, ReadOnly readonly) {
    infra::Meta m;
    m.caption = caption;
    m.hint = hint;
    m.readonly = readonly == ReadOnly::yes;
    return m;
}

// What a stage is, and the one owning reference to it: erasing this node stops the stage.
class Anchor : public infra::Node {
public:
    explicit Anchor(std::shared_ptr<XferStream> stage) : stage_(std::move(stage)) {}
    // Runs when the node goes away and ends the watches and the worker, even if a task on the
    // worker still holds the stage for a moment.
    ~Anchor() override {
        if (stage_) stage_->stop();
    }
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<std::string> read() override { return std::string("xfer"); }
    infra::Result<void> write(std::string_view) override {
        return infra::fail("what a stage is is not editable — make another one");
    }

private:
    std::shared_ptr<XferStream> stage_;
};

// A ring slot's number: decimal digits that fit 64 bits.
std::optional<std::uint64_t> slot_number(std::string_view name) {
    // Refuses signs, spaces and the empty name. Leading zeros pass, so "7" and "07" give the same
    // number; aim_now looks for such repeats.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
    // Digits alone are not enough: 18446744073709551616 is one past the 64-bit maximum and is
    // refused here.
    if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
    return v;
}

}  // namespace

// The four offsets are worked out once from the descriptor and then used for each record.
// dst_region_address starts as "/" and has meaning only after aim_now has found a single region.
XferStream::XferStream(Private, infra::path at_address, const schema::StructDescriptor* table, std::int32_t sends)
    : at(std::move(at_address)),
      descriptor(table),
      event(sends),
      id_offset(u32_field_offset(*table, "id")),
      pos_offset(u32_field_offset(*table, "pos")),
      len_offset(u32_field_offset(*table, "len")),
      tot_len_offset(u32_field_offset(*table, "tot_len")),
      dst_region_address("/") {}

// Covers a stage that never reached its Anchor. With an Anchor, stop() has already run, so it has
// to tolerate a second call.
XferStream::~XferStream() { stop(); }

// Returns the running stage, or nullptr with the reason in `error`. The directory is hung first
// and filled afterwards, so later failures go through `undo`, which removes it by node identity
// and leaves alone a directory somebody else put at the same name.
std::shared_ptr<XferStream> XferStream::make(const infra::path& address, const std::string& name, std::string& error,
                                             std::optional<Request> wanted) {
    auto found = schema::find_descriptor(name);
    if (!found || found->table == nullptr) {
        error = fmt::format("{}: no such descriptor", name);
        return nullptr;
    }
    if (found->sends == 0) {
        error = fmt::format("{}: that block is asked for, not sent — a stream's sub-header arrives as an event", name);
        return nullptr;
    }
    auto parent = infra::resolve(address.parent());
    if (!parent) {
        error = parent.error();
        return nullptr;
    }
    // Kept so that undo can remove the new entry from the very node that received it, without
    // resolving the parent again.
    std::shared_ptr<infra::Node> holder = parent->node;
    parent->reset();
    auto dir = std::make_shared<infra::MemDir>();
    if (auto hung = infra::unchecked::insert(address, dir, nullptr); !hung) {
        error = hung.error();
        return nullptr;
    }
    // From here on a refusal takes the directory down again, if it is still ours.
    auto undo = [&](std::string text) -> std::shared_ptr<XferStream> {
        error = std::move(text);
        (void)holder->remove_if_same(address.name(), dir, true);
        return nullptr;
    };
    auto held = infra::resolve(address);
    // Between the insert and this lookup another node may have taken the name; filling that one
    // would build the stage in a foreign directory.
    if (!held || held->node != dir)
        return undo(held ? "the stage directory was replaced while it was made" : held.error());
    const infra::path at = infra::bind(address, *held);
    held->reset();

    std::shared_ptr<XferStream> stage;
    try {
        stage = std::make_shared<XferStream>(Private{}, at, found->table, static_cast<std::int32_t>(found->sends));
    } catch (const std::exception& e) {  // the worker's queue bound is a setting
        return undo(e.what());
    }
    // Must be set before the watches and arm(), since their callbacks and posted tasks reach the
    // stage through this reference.
    stage->self = stage;
    const bool grouped = stage->grouping();
    // receive_requested judges each chunk by all four fields, and a zero-byte transfer would have
    // no chunk that could complete it.
    if (wanted && (wanted->bytes == 0 || !grouped))
        return undo("a requested transfer needs a positive byte count and id/pos/len/tot_len fields");
    // Tells a descriptor without grouping from one whose grouping fields are unusable. With only
    // id, pos and len the count is 3 and the stage is made ungrouped; with all four names present
    // but one of them not a scalar u32, the count is 4 and the stage is refused.
    int named = 0;
    for (const auto& f : found->table->fields)
        if (f.name == "id" || f.name == "pos" || f.name == "len" || f.name == "tot_len") ++named;
    if (named == 4 && !grouped) return undo("transfer grouping requires four scalar u32 fields within the header");
    if (wanted) {
        stage->request = *wanted;
        stage->requested = true;
    }

    dir->set_meta(meta_of("Stream", fmt::format("a stage: {} messages in, payloads without the sub-header out", name),
                          ReadOnly::no));
    // The lambda gives the many INFRA_TRY returns one exit, so whichever step fails, a single undo
    // follows.
    auto made = [&]() -> infra::Result<void> {
        for (const char* sub : {"src", "dst", "ctrl"}) INFRA_TRY(infra::unchecked::mkdir(at / sub, nullptr));
        infra::Meta on = meta_of("Pouring",
                                 "1 pours what arrives into `out`; 0 drops it — the cursor still moves, so nothing "
                                 "piles up behind a 0",
                                 ReadOnly::no);
        on.extra["schema.values"] = "0=off 1=on";
        INFRA_TRY(infra::publish(at / "ctrl/on", "1", nullptr, on));
        INFRA_TRY(infra::publish(at / "block", name, nullptr,
                                 meta_of("Sub-header", "the descriptor that says what to take off", ReadOnly::yes)));
        INFRA_TRY(infra::publish(
            at / "event", std::to_string(found->sends), nullptr,
            meta_of("Event", "the id it keeps; every other message on the socket is dropped", ReadOnly::yes)));
        const std::pair<const char*, infra::Meta> counters[] = {
            {"frames", meta_of("Chunks", "chunks of samples taken", ReadOnly::yes)},
            {"bytes", meta_of("Bytes", "sample bytes written to `out`", ReadOnly::yes)},
            {"dropped",
             meta_of("Dropped", "messages that were not that event, or too short to hold a sub-header", ReadOnly::yes)},
            {"lost", meta_of("Lost", "groups abandoned — a slot reused before its group had finished", ReadOnly::yes)},
            {"torn", meta_of("Torn", "groups sealed with a hole in them — what was missing never came", ReadOnly::yes)},
        };
        for (const auto& [counter, meta] : counters) INFRA_TRY(infra::publish(at / counter, "0", nullptr, meta));
        INFRA_TRY(infra::publish(at / "state", wanted ? "waiting" : "ready", nullptr,
                                 meta_of("Transfer state", "", ReadOnly::yes)));
        INFRA_TRY(infra::publish(at / "error", "", nullptr, meta_of("Transfer error", "", ReadOnly::yes)));
        if (wanted)
            INFRA_TRY(
                infra::publish(at / "request-id", std::to_string(wanted->id), nullptr, meta_of("", "", ReadOnly::yes)));
        stage->out = INFRA_TRY(infra::unchecked::mkstream(at / "out", 16777216, 8192, nullptr));
        stage->out->set_meta(meta_of("Samples",
                                     "payloads with the transfer sub-header removed — no framing, no header, nothing "
                                     "to skip",
                                     ReadOnly::no));
        stage->done = INFRA_TRY(infra::unchecked::mkstream(at / "done", 65536, 128, nullptr));
        stage->done->set_meta(meta_of("Finished",
                                      "one line per group: id, region address, bytes, complete or torn, region "
                                      "allocation id and generation",
                                      ReadOnly::no));
        // Inserted after the other nodes, when `out` and `done` exist. From here the tree holds
        // the stage; until then only the local pointer does, and an early failure simply releases
        // it.
        auto anchor = std::make_shared<Anchor>(stage);
        anchor->set_meta(meta_of("Kind", "what this directory is — and what keeps it working", ReadOnly::yes));
        INFRA_TRY(infra::unchecked::insert(at / "kind", std::move(anchor), nullptr));
        return {};
    }();
    if (!made) return undo(made.error());

    // The watches come before the first look at the source. In the other order, a source linked
    // between the two steps would go unnoticed.
    stage->start_watches();
    stage->arm();
    try {
        // Waits for the worker, so the destination has been examined once before the caller gets
        // the stage. What aim_now throws comes back here and undoes the directory.
        stage->consumer.call([&] { stage->aim_now(); });
    } catch (const std::exception& e) {
        return undo(e.what());
    }
    return stage;
}

// All four fields must be usable; with one missing, chunks cannot be placed within a transfer.
bool XferStream::grouping() const noexcept {
    return id_offset != missing && pos_offset != missing && len_offset != missing && tot_len_offset != missing;
}

XferStream::Chunk XferStream::read_chunk(std::string_view header) const noexcept {
    return {u32_at(header, id_offset), u32_at(header, pos_offset), u32_at(header, len_offset),
            u32_at(header, tot_len_offset)};
}

// Runs `op` on the worker. The task holds a weak reference, so queued work does not keep an erased
// stage alive and does nothing once it is gone. An exception from `op` ends up in the error and
// state nodes instead of leaving the task.
void XferStream::post(const void* key, std::function<void(XferStream&)> op) {
    std::weak_ptr<XferStream> weak = self;
    try {
        consumer.post_latest(key, [weak, op = std::move(op)] {
            auto stage = weak.lock();
            if (!stage) return;
            try {
                op(*stage);
            } catch (const std::exception& e) {
                stage->report_error(e.what());
            }
        });
    } catch (const std::exception& e) {
        // Not on the worker, which no longer runs: only the nodes say what happened.
        consumer.request_stop();
        set_error(e.what());
        set_state("failed");
    }
}

// The key is the address of a member and serves purely as an identity, a different one for each
// kind of work.
void XferStream::enqueue(const void* key, void (XferStream::*op)()) {
    post(key, [op](XferStream& stage) { (stage.*op)(); });
}

// Waits for the worker to make a pass and returns how many frames it took. Called on the worker
// itself it would wait for its own end, so that case throws instead.
std::uint64_t XferStream::take() {
    if (std::this_thread::get_id() == consumer.thread_id())
        throw std::runtime_error("do not run a synchronous stage verb from its data notification; queue a task");
    return consumer.call([this] { return take_now(); });
}

// Everything here runs on whichever thread raises the event, so the callbacks only lock the weak
// reference and hand on. Source changes go to arm(), new source data to drain, destination changes
// to aim_now.
void XferStream::start_watches() {
    std::weak_ptr<XferStream> weak = self;
    // Events raised by nothing (identity 0) say that the address now names another node.
    src_watch = infra::watch(
        at / "src/0",
        [weak](const infra::Event& e) {
            auto stage = weak.lock();
            if (!stage) return;
            if (e.id == 0)
                stage->arm();
            else if (e.kind == infra::event_kind::written || e.kind == infra::event_kind::cleared)
                stage->enqueue(&stage->drain_key, &XferStream::drain);
        },
        infra::WatchScope::address, false, infra::WatchFilter{});
    // Aiming depends on what exists and not on what it holds, so only arrivals and departures are
    // wanted, without their data.
    infra::WatchFilter comings;
    comings.kinds = {infra::event_kind::created, infra::event_kind::deleted};
    comings.with_data = false;
    auto aim = [weak](const infra::Event& e) {
        if (e.id != 0) return;
        if (auto stage = weak.lock()) stage->enqueue(&stage->aim_key, &XferStream::aim_now);
    };
    dst_watch = infra::watch(at / "dst/0", aim, infra::WatchScope::address, false, comings);
    // A link that leads nowhere names no node, so only its entry tells that it came or went.
    if (auto dst = infra::resolve(at / "dst")) {
        infra::WatchFilter entry = comings;
        entry.names = {"0"};
        dst_entry_watch = dst->node->add_watch(
            [weak](const infra::Event& e) {
                if (e.name != "0") return;
                if (auto stage = weak.lock()) stage->enqueue(&stage->aim_key, &XferStream::aim_now);
            },
            entry);
    }
    on_watch = infra::add_watch(at / "ctrl/on", [weak](const infra::Event& e) {
        // Only a write that turns the flag off needs action here; take_now reads the flag itself
        // at the start of each pass.
        if (e.kind != infra::event_kind::written || infra::as_flag(e.data, true)) return;
        if (auto stage = weak.lock()) stage->post(nullptr, [](XferStream& s) { s.interruption(); });
    });
}

// Can run on several threads at once. Opening the source happens outside the lock, so a slow call
// may finish after a newer one. The generation settles that: if call 5 is still opening when call
// 6 starts, call 5 finds 6 in the counter and drops its result.
void XferStream::arm() {
    const std::uint64_t generation = ++arm_generation;
    std::shared_ptr<infra::StreamReader> opened;
    std::string text;
    std::uint64_t identity = 0;
    // With no input linked, the empty text, identity 0 and null reader are still posted, so that
    // install lets go of the old source.
    if (auto inputs = infra::stage_inputs(at, 1); !inputs.empty()) {
        text = inputs.front().str();
        if (auto found = infra::resolve(at / "src/0")) {
            identity = found->node->id();
            opened = found->node->open(true);
        }
    }
    // The check and the post form one step under this lock. Otherwise an older call could pass the
    // check, pause, and post its reader after the newer one.
    std::lock_guard lock(arm_mutex);
    if (arm_generation.load() != generation) return;
    post(&arm_key, [opened = std::move(opened), text = std::move(text), identity](XferStream& stage) mutable {
        stage.install(std::move(opened), std::move(text), identity);
    });
}

// Runs on the worker. The source counts as changed if either its address or its node differs, so a
// new node under the old name is noticed too.
void XferStream::install(std::shared_ptr<infra::StreamReader> opened, std::string text, std::uint64_t identity) {
    const bool changed = text != source || identity != source_identity;
    if (reader) {
        // Same source and a live reader: the newly opened one is discarded, because swapping it in
        // would lose the present reading position.
        if (!changed) return;
        // Unfinished groups belong to the old source and must be closed before its successor
        // delivers chunks, which may use the same ids.
        interrupt(Slots::disarm);
    }
    source = std::move(text);
    source_identity = identity;
    reader = std::move(opened);
    if (!source.empty() && !reader) report_error("src/0 must expose a stream");
    // Records may have been waiting before the watch or the reader existed, and no event will
    // announce those.
    take_now();
}

// One pass on the worker: reads until nothing is ready, the source ends or the record limit is
// reached. The result is the growth of `frames`, so discarded records that never got that far are
// not in it.
std::uint64_t XferStream::take_now() {
    if (!reader) return 0;
    const std::uint64_t start = frames.load();
    // Read once, so a change of the switch takes effect with the next pass and not in the middle
    // of this one.
    const bool pouring = infra::unchecked::flag_or(at / "ctrl/on", true);
    for (int n = 0;; ++n) {
        if (n == xfer_records_per_pass) {
            enqueue(&drain_key, &XferStream::drain);
            break;
        }
        infra::StreamRead got = reader->read();
        if (got.status == infra::StreamRead::record) {
            // The reader skipped records before this one. Open groups end first, so that the
            // record at hand is judged as a new beginning and not as a continuation across the
            // gap.
            if (got.dropped != 0) {
                ++lost;
                interrupt(Slots::stay_armed);
            }
            if (pouring)
                on_message(got.bytes);
            else
                interrupt(Slots::stay_armed);
        } else if (got.status == infra::StreamRead::cleared) {
            // A cleared source may start its numbering again, so remembered ids must not make its
            // chunks look like late arrivals.
            interrupt(Slots::disarm);
        } else if (got.status == infra::StreamRead::gone || got.status == infra::StreamRead::finished) {
            // Dropping the reader lets install accept the next source even if address and node are
            // the same as before.
            reader.reset();
            source.clear();
            interrupt(Slots::disarm);
            // No later pass may come from this source, so the final counts cannot wait for the
            // interval.
            publish_counters(Publish::now);
            break;
        } else {
            break;
        }
    }
    publish_counters(Publish::when_due);
    return frames.load() - start;
}

void XferStream::drain() { (void)take_now(); }

// Sorts a record out before any destination sees it. Other events are merely counted, as they say
// nothing about the transfer; a device error or a payload that is too short also breaks off what
// is under way, because a chunk is then missing.
void XferStream::on_message(std::string_view record) {
    auto in = unpack_in_view(record);
    if (!in || in->cmd != event) {
        ++dropped;
        return;
    }
    if (in->error != 0) {
        ++dropped;
        interrupt(Slots::stay_armed);
        report_error("the data event reports a device error");
        return;
    }
    // Equality is refused too: with a 16-byte sub-header, a 16-byte payload carries no samples and
    // 17 bytes is the least accepted.
    if (in->payload.size() <= descriptor->size) {
        ++dropped;
        interrupt(Slots::stay_armed);
        return;
    }
    const std::string_view header = in->payload.substr(0, descriptor->size);
    const std::string_view samples = in->payload.substr(descriptor->size);
    if (requested) {
        receive_requested(header, samples);
        return;
    }
    // A stream is appended to and cannot place a chunk by offset, so order is checked here.
    // Regions are left out because receive_region does its own checks.
    if ((target == Target::out || target == Target::stream) && grouping()) {
        const Chunk c = read_chunk(header);
        // Written as a subtraction because pos + len could wrap in 32 bits. With tot_len 100 and
        // pos 60, a len of 40 fits and 41 does not.
        if (samples.size() != c.len || c.tot_len == 0 || c.tot_len < c.pos || c.tot_len - c.pos < c.len) {
            ++dropped;
            interrupt(Slots::stay_armed);
            return;
        }
        if (tracking) {
            // A chunk follows on if it continues the same id at the expected offset, or opens the
            // next id after the last one was finished. After id 7 with pos 60, len 40, tot_len
            // 100, the next must be id 8 at pos 0. The unsigned addition lets id 0 follow
            // 4294967295.
            const bool in_step = c.id == last_id ? c.tot_len == last_tot && c.pos == next_pos
                                                 : c.id == last_id + 1 && c.pos == 0 && next_pos == last_tot;
            if (!in_step) {
                ++lost;
                interrupt(Slots::stay_armed);
            }
        }
        // Set again after a break too, so the chunk that was out of step becomes the new starting
        // point and is still written below.
        tracking = true;
        last_id = c.id;
        next_pos = c.pos + c.len;
        last_tot = c.tot_len;
    }
    // Raised before the destination has taken the samples, so one message can count in both
    // `frames` and `dropped`.
    ++frames;
    switch (target) {
    case Target::none: ++dropped; break;
    case Target::out:
    case Target::stream:
        if (auto wrote = (target == Target::out ? out : dst_stream)->write(samples); wrote) {
            bytes += samples.size();
        } else {
            ++dropped;
            // The stream now lacks this chunk, so it is reset and tracking starts afresh with the
            // next one.
            interrupt(Slots::stay_armed);
            report_error(wrote.error());
        }
        break;
    case Target::region:
    case Target::ring: receive_region(header, samples); break;
    }
}

// Breaks off everything under way: a request fails, open groups are sealed, and the target stream
// is reset so that bytes from before and after the gap are not joined. With stay_armed a slot
// remembers its id, and the rest of a broken group is dropped as late; disarm forgets it, so the
// same id can start again.
void XferStream::interrupt(Slots slots_after) {
    fail_request(interrupted_text);
    for (auto& slot : slots) close_open_group(slot);
    if (slots_after == Slots::disarm)
        for (auto& slot : slots) slot.armed = false;
    tracking = false;
    if (target == Target::out) infra::reset_stream_or_throw(*out);
    if (target == Target::stream && dst_stream) infra::reset_stream_or_throw(*dst_stream);
}

// Unchecked: the transfer's own state and error, kept current by it.
void XferStream::set_state(std::string_view state) { (void)infra::unchecked::write(at / "state", state); }
void XferStream::set_error(std::string_view text) { (void)infra::unchecked::write(at / "error", text); }

// A requested stage goes through fail_request, so once it has settled, later trouble cannot
// overwrite its result.
void XferStream::report_error(std::string_view text) {
    if (requested) {
        fail_request(text);
        return;
    }
    set_error(text);
    set_state("failed");
}

void XferStream::publish_counters(Publish when) {
    const std::uint64_t problems = dropped.load() + lost.load() + torn.load();
    const std::int64_t now = xfer_now_ns();
    // A change in the problem total gets through at once; plain progress waits. If `dropped` goes
    // from 3 to 4 just 10 ms after the last update, all counters are written, while more frames
    // alone would not be.
    if (when == Publish::when_due && problems == published_problems && now - published_at < xfer_publish_ns) return;
    published_at = now;
    published_problems = problems;
    const std::pair<const char*, const std::atomic<std::uint64_t>*> counters[] = {
        {"frames", &frames}, {"bytes", &bytes}, {"dropped", &dropped}, {"lost", &lost}, {"torn", &torn}};
    for (const auto& [name, value] : counters) (void)infra::put(at / name, std::to_string(value->load()), nullptr);
}

// Works out afresh what dst/0 is and switches to it on the worker. Nothing at all there means
// `out`; a link that leads nowhere, or a node that cannot take samples, means Target::none and an
// error.
void XferStream::aim_now() {
    const infra::path p = at / "dst/0";
    auto found = infra::resolve(p);
    std::shared_ptr<infra::Node> node = found ? found->node : nullptr;
    if (found) found->reset();
    const std::uint64_t identity = identity_of(node);
    const bool linked = infra::is_link(p);
    const bool present = linked || node != nullptr;
    infra::path base = p;
    // Slot addresses are built on where the link leads, so the lines in `done` name the region
    // there and not dst/0.
    if (linked)
        if (auto to = infra::link_target(p)) base = *to;

    {
        // Declared outside the locked block so that the old watch is closed after watch_mutex has
        // been released.
        infra::WatchTree old;
        {
            std::lock_guard lock(watch_mutex);
            if (node && node->kind() == infra::NodeKind::directory) {
                if (ring_identity != identity || !ring_watch.active()) {
                    old = std::move(ring_watch);
                    ring_identity = identity;
                    std::weak_ptr<XferStream> weak = self;
                    // Placed before the directory is listed below, so a slot that appears during
                    // the listing causes another aim_now instead of being missed.
                    ring_watch = infra::watch_node(p, [weak](const infra::Event& e) {
                        if (e.kind != infra::event_kind::created && e.kind != infra::event_kind::deleted) return;
                        if (auto stage = weak.lock()) stage->enqueue(&stage->aim_key, &XferStream::aim_now);
                    });
                }
            } else {
                old = std::move(ring_watch);
                ring_identity = 0;
            }
        }
        old.close();
    }

    Target next = Target::none;
    std::vector<std::pair<std::shared_ptr<infra::Region>, infra::path>> targets;
    std::shared_ptr<infra::Node> stream;
    if (!node) {
        next = present ? Target::none : Target::out;
    } else if (auto region = infra::region_at(p)) {
        next = Target::region;
        targets.emplace_back(std::move(region), base);
    } else if (node->kind() == infra::NodeKind::stream) {
        next = Target::stream;
        stream = node;
    } else if (node->kind() == infra::NodeKind::directory) {
        std::vector<std::pair<std::uint64_t, std::pair<std::shared_ptr<infra::Region>, infra::path>>> numbered;
        bool named_well = true;
        // Unchecked: the regions under the transfer's target, by name; the target was resolved above.
        for (const auto& entry : infra::unchecked::list_names(p)) {
            auto region = infra::region_at(base / entry);
            // Entries that are not regions are passed over, whatever their names; the numeric rule
            // applies to regions alone.
            if (!region) continue;
            auto number = slot_number(entry);
            if (!number) {
                named_well = false;
                break;
            }
            numbered.push_back({*number, {std::move(region), base / entry}});
        }
        if (!named_well) {
            report_error("region ring slots need numeric names");
        } else {
            // Sorted by value, so 10 comes after 9. A group's slot is its id modulo the slot
            // count, taken in this order and not by name: with slots 2, 5 and 9, id 7 gives index
            // 1, which is slot 5.
            std::sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            // Names such as "7" and "07" are the same number and leave the order undecided, so
            // such a ring is not accepted.
            const bool repeated = std::adjacent_find(numbered.begin(), numbered.end(),
                                                     [](const auto& a, const auto& b) { return a.first == b.first; }) !=
                                  numbered.end();
            if (!numbered.empty() && !repeated) {
                next = Target::ring;
                for (auto& [number, slot] : numbered) targets.push_back(std::move(slot));
            }
        }
    }

    // Events often arrive without a real change. If node, kind and each region in order are the
    // same, the groups being received go on undisturbed.
    bool same = identity == target_identity && next == target && targets.size() == slots.size();
    for (std::size_t i = 0; same && i < targets.size(); ++i) same = targets[i].first == slots[i].region;
    if (same) return;

    // Before the first chunk is captured the destination of a request may still be changed;
    // afterwards a change fails it.
    if (capture) fail_request("the requested transfer destination was changed");
    // Must come before slots.clear(), or the regions of unfinished groups would be left unsealed
    // and without a line in `done`.
    for (auto& slot : slots) close_open_group(slot);
    target_identity = identity;
    dst_stream = next == Target::stream ? stream : nullptr;
    target = next;
    dst_region.reset();
    slot_addresses.clear();
    slots.clear();
    for (auto& [region, address] : targets) {
        slot_addresses.push_back(address);
        Slot slot;
        slot.region = region;
        slot.address = address;
        slots.push_back(std::move(slot));
    }
    if (target == Target::region) {
        dst_region = slots.front().region;
        dst_region_address = slots.front().address;
    }
    if (target == Target::none) {
        report_error("dst/0 must resolve to a stream, region, or nonempty numeric region ring");
        return;
    }
    // A requested stage keeps its own state, such as "waiting", until its transfer moves it on.
    if (!requested) {
        set_error("");
        set_state("ready");
    }
}

// Ends a group that did not reach its total. It counts as lost, is still sealed and reported in
// `done`, and also counts as torn if the seal says so.
void XferStream::close_open_group(Slot& slot) {
    if (!slot.open) return;
    slot.open = false;
    ++lost;
    finish_group(slot, slot.id);
}

// Places a chunk by its offset in the slot its id selects. A new id starts a group there, a known
// id continues it, and the group ends when the region holds tot_len bytes.
void XferStream::receive_region(std::string_view header, std::string_view samples) {
    if (!grouping() || slots.empty()) {
        ++dropped;
        report_error("region transfers require id/pos/len/tot_len");
        return;
    }
    const Chunk c = read_chunk(header);
    Slot& slot = target == Target::region ? slots.front() : slots[c.id % slots.size()];
    if (samples.size() != c.len || c.tot_len == 0 || c.tot_len < c.pos || c.tot_len - c.pos < c.len) {
        ++dropped;
        close_open_group(slot);
        report_error("invalid transfer chunk length or offset");
        return;
    }
    if (slot.armed && c.id == slot.id) {
        // The slot still remembers the id of a group that has ended, so late or repeated chunks of
        // it are counted and dropped without disturbing the sealed region.
        if (!slot.open) {
            ++dropped;
            return;
        }
        const infra::RegionStatus now = slot.region->status();
        // Region id and generation were noted when the group began. If either differs, the region
        // is no longer the one this group was filling, and writing on would mix two contents.
        if (c.tot_len != slot.tot_len || now.region_id != slot.allocation || now.generation != slot.generation) {
            fail_group(slot, "transfer total or region generation changed during a group");
            return;
        }
    } else {
        // The slot is needed for another id, so whatever was still open in it ends here. In a ring
        // of 3, id 10 closes an unfinished id 7.
        close_open_group(slot);
        // An unsized region takes the size of the first transfer that reaches it; the check below
        // then holds later transfers to that same size.
        if (slot.region->size() == 0)
            if (auto sized = slot.region->set_size(c.tot_len); !sized) {
                fail_group(slot, sized.error());
                return;
            }
        if (slot.region->size() != c.tot_len) {
            fail_group(slot, "region capacity must equal the transfer total");
            return;
        }
        if (auto acquired = slot.region->acquire(); !acquired) {
            fail_group(slot, acquired.error());
            return;
        }
        // Read after acquire, so that the values noted are those under which this group writes. A
        // failure before this point leaves the slot's id untouched, and the next chunk tries to
        // start the group again.
        const infra::RegionStatus now = slot.region->status();
        slot.armed = true;
        slot.open = true;
        slot.id = c.id;
        slot.tot_len = c.tot_len;
        slot.allocation = now.region_id;
        slot.generation = now.generation;
        set_error("");
        set_state("receiving");
    }
    if (auto wrote = slot.region->write(c.pos, as_bytes(samples)); !wrote) {
        fail_group(slot, wrote.error());
        return;
    }
    bytes += samples.size();
    if (slot.region->filled() == c.tot_len) {
        // Cleared before finishing, so that a later interruption does not close the group a second
        // time and count it as lost.
        slot.open = false;
        finish_group(slot, c.id);
    }
}

// Closing comes before reporting, so "failed" is the last state written.
void XferStream::fail_group(Slot& slot, std::string_view text) {
    ++dropped;
    close_open_group(slot);
    report_error(text);
}

void XferStream::finish_group(Slot& slot, std::uint32_t id) { finish_group(slot.region, slot.address, id); }

// Seals first and reads the status afterwards, so the line in `done` describes the final contents.
// The outcome is whatever the region's seal reports, not an assumption by the caller.
void XferStream::finish_group(const std::shared_ptr<infra::Region>& region, const infra::path& address,
                              std::uint32_t id) {
    const infra::RegionState sealed = region->seal();
    if (sealed == infra::RegionState::torn) ++torn;
    const infra::RegionStatus status = region->status();
    const std::string line = fmt::format("{} {} {} {} {} {}\n", id, address.str(), status.received_prefix,
                                         infra::region_state_name(sealed), status.region_id, status.generation);
    if (auto wrote = done->write(line); !wrote)
        report_error(wrote.error());
    else if (!requested && sealed == infra::RegionState::complete)
        set_state("complete");
}

// Stricter than receive_region: chunks must arrive without gaps and in order. For 100 bytes, pos 0
// with len 60 must be followed by pos 60; a repeated pos 0 fails the whole request. Chunks with
// another id are just dropped.
void XferStream::receive_requested(std::string_view header, std::string_view samples) {
    if (settled) return;
    const Chunk c = read_chunk(header);
    if (c.id != request.id) {
        ++dropped;
        return;
    }
    if (c.tot_len != request.bytes || samples.size() != c.len || c.len == 0 || c.pos != received || c.tot_len < c.pos ||
        c.tot_len - c.pos < c.len) {
        fail_request("requested transfer has an unexpected length, offset or duplicate chunk");
        return;
    }
    if (!capture) {
        // Checked at the first matching chunk and not when the stage is made, so the region may be
        // linked in the meantime. It must have exactly the requested size and hold nothing yet.
        const bool fresh = target == Target::region && dst_region && dst_region->size() == c.tot_len &&
                           dst_region->filled() == 0 && dst_region->state() == infra::RegionState::empty;
        if (!fresh) {
            fail_request("link a fresh, empty region of the requested size to dst/0 before requesting data");
            return;
        }
        capture = dst_region;
        const infra::RegionStatus now = capture->status();
        capture_allocation = now.region_id;
        capture_generation = now.generation;
        set_state("receiving");
    }
    const infra::RegionStatus now = capture->status();
    // Besides identity, the fill level must match what was received here, which exposes writes by
    // anyone else.
    if (now.region_id != capture_allocation || now.generation != capture_generation || now.filled != received) {
        fail_request("the capture region changed during reception");
        return;
    }
    if (auto wrote = capture->write(c.pos, as_bytes(samples)); !wrote) {
        fail_request(wrote.error());
        return;
    }
    received += c.len;
    ++frames;
    bytes += c.len;
    if (received != request.bytes) return;
    // Settled before finish_group, so that a failed write to `done` does not turn a completed
    // capture into a failed request; the region's state alone decides below.
    settled = true;
    finish_group(capture, dst_region_address, request.id);
    if (capture->state() == infra::RegionState::complete) {
        set_state("complete");
    } else {
        set_error("capture region could not be sealed complete");
        set_state("failed");
    }
}

// Does nothing for stages without a request or after the outcome is fixed, so the first failure is
// the one that stays. A capture already begun is sealed with what it holds, but gets no line in
// `done`.
void XferStream::fail_request(std::string_view text) {
    if (!requested || settled) return;
    settled = true;
    if (capture) capture->seal();
    set_error(text);
    set_state("failed");
}

// The watches go first and are waited for, so that their callbacks post no more work once the
// worker is told to stop.
void XferStream::stop() {
    src_watch.cancel_and_wait();
    dst_watch.cancel_and_wait();
    dst_entry_watch.cancel_and_wait();
    on_watch.cancel_and_wait();
    consumer.request_stop();
    infra::WatchTree ring;
    {
        std::lock_guard lock(watch_mutex);
        // Moved out under the lock and closed after it, so that waiting for a running callback
        // does not hold watch_mutex.
        ring = std::move(ring_watch);
    }
    ring.close_and_wait();
}

}  // namespace jqqproto
