#pragma once
// A transfer stage: takes the records of one event off a route's inbound pipe
// (<at>/src/0), strips the record prefix and the transfer sub-header, and pours the
// samples into what <at>/dst/0 names — the stage's own `out`, another stream, one region
// or a ring of regions, where chunks grouped by id assemble at their offsets. All its
// work runs on one worker thread; the stage lives as long as its <at>/kind node.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/host/region.hpp"
#include "infra/stream/stream_consumer.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/path.hpp"
#include "infra/watch/watch_tree.hpp"

namespace schema {
struct StructDescriptor;
}

namespace jqqproto {

class XferStream : public std::enable_shared_from_this<XferStream> {
public:
    // One transfer of one opaque id and size, accepted once into one fresh region.
    struct Request {
        std::uint32_t id = 0;
        std::uint32_t bytes = 0;
    };
    enum class Target : std::uint32_t { none = 0, out = 1, stream = 2, region = 3, ring = 4 };

    // Empty, with `error` set, when it refuses; a directory it made is removed again.
    static std::shared_ptr<XferStream> make(const infra::path& at, const std::string& descriptor, std::string& error,
                                            std::optional<Request> request = std::nullopt);

    ~XferStream();
    XferStream(const XferStream&) = delete;
    XferStream& operator=(const XferStream&) = delete;

    // One take pass on the worker, waited for: the chunks it took. Throws
    // std::runtime_error on the worker itself, and rethrows what the pass threw.
    std::uint64_t take();

    struct Counters {
        std::uint64_t frames = 0, bytes = 0, dropped = 0, lost = 0, torn = 0;
    };
    // What the counter nodes will say at their next publication.
    Counters counters() const noexcept {
        return {frames.load(), bytes.load(), dropped.load(), lost.load(), torn.load()};
    }

    // Posts the operation; a queued one under the same non-null key is replaced.
    void enqueue(const void* key, void (XferStream::*op)());
    void start_watches();
    void arm();
    void aim_now();
    // Cancels the watches (waiting for deliveries) and stops the worker.
    void stop();

private:
    struct Slot {
        std::shared_ptr<infra::Region> region;
        infra::path address;
        bool armed = false;
        bool open = false;
        std::uint32_t id = 0;
        std::uint32_t tot_len = 0;
        std::uint64_t allocation = 0;
        std::uint64_t generation = 0;
    };
    struct Chunk {
        std::uint32_t id = 0, pos = 0, len = 0, tot_len = 0;
    };
    struct Private {};

public:
    XferStream(Private, infra::path at, const schema::StructDescriptor* descriptor, std::int32_t event);

private:
    void post(const void* key, std::function<void(XferStream&)> op);
    void install(std::shared_ptr<infra::StreamReader> reader, std::string source_text, std::uint64_t identity);
    std::uint64_t take_now();
    void drain();
    void on_message(std::string_view record);
    // A gap in the same source leaves the slots armed; a cleared, new or vanished source disarms them.
    enum class Slots : bool { stay_armed, disarm };
    void interrupt(Slots slots_after);
    void interruption() { interrupt(Slots::stay_armed); }
    void report_error(std::string_view text);
    // The counters go out at most every xfer_publish_ns unless a problem count moved.
    enum class Publish : bool { when_due, now };
    void publish_counters(Publish when);
    void set_state(std::string_view state);
    void set_error(std::string_view text);

    bool grouping() const noexcept;
    Chunk read_chunk(std::string_view header) const noexcept;
    void receive_region(std::string_view header, std::string_view samples);
    void receive_requested(std::string_view header, std::string_view samples);
    void close_open_group(Slot& slot);
    void finish_group(Slot& slot, std::uint32_t id);
    void finish_group(const std::shared_ptr<infra::Region>& region, const infra::path& address, std::uint32_t id);
    void fail_group(Slot& slot, std::string_view text);
    void fail_request(std::string_view text);

    std::weak_ptr<XferStream> self;
    const infra::path at;
    const schema::StructDescriptor* const descriptor;
    const std::int32_t event;
    std::uint64_t id_offset, pos_offset, len_offset, tot_len_offset;
    std::shared_ptr<infra::Node> out;
    std::shared_ptr<infra::Node> done;
    Target target = Target::out;
    std::shared_ptr<infra::Node> dst_stream;
    std::shared_ptr<infra::Region> dst_region;
    infra::path dst_region_address;
    std::vector<infra::path> slot_addresses;
    std::vector<Slot> slots;
    std::mutex watch_mutex;  // ring_watch: armed on the worker, closed by stop()
    infra::WatchTree ring_watch;
    infra::Watch src_watch, dst_watch, dst_entry_watch, on_watch;
    std::uint64_t ring_identity = 0, source_identity = 0, target_identity = 0;
    std::shared_ptr<infra::StreamReader> reader;
    std::string source;
    bool tracking = false;
    std::uint32_t last_id = 0, next_pos = 0, last_tot = 0;
    std::atomic<std::uint64_t> frames{0}, bytes{0}, dropped{0}, lost{0}, torn{0};
    std::int64_t published_at = 0;
    std::uint64_t published_problems = 0;
    infra::StreamConsumer consumer;
    char arm_key = 0, aim_key = 0, drain_key = 0;
    std::mutex arm_mutex;
    std::atomic<std::uint64_t> arm_generation{0};
    Request request;
    bool requested = false;
    bool settled = false;
    std::uint64_t received = 0;
    std::shared_ptr<infra::Region> capture;
    std::uint64_t capture_allocation = 0, capture_generation = 0;
};

}  // namespace jqqproto
