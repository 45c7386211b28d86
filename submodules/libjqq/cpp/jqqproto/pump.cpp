/*
 * Carries frames between a link and the per-address nodes under its jqq directory. Input bytes are
 * gathered, cut into frames and delivered by source address; records written to an address's out
 * node are wrapped into frames and sent to the link's output. Each running pump has one thread,
 * which sleeps until a watch signals it and then makes a bounded pass. A registry finds pumps by
 * key but holds them weakly, while the link's channel keeps them alive as its attachment. Pumps
 * that have ended are joined and removed by reap, which the public functions call first.
 */
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "infra/watch/address_watch.hpp"
#include "infra/watch/watch_at.hpp"
#include "plugins/protocols/cpp/channel.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"

namespace jqqproto {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t addresses = 128;
// The caps per pass keep a busy input from holding up the outbound routes and the check of the
// link's state. Whoever reaches a cap signals the pump, so the rest is served by the next pass
// without a wait.
constexpr int frames_per_pass = 512;
constexpr int records_per_pass = 64;
constexpr int records_per_route = 64;
constexpr std::int64_t stale_ns = 250'000'000;
// Counts are written at most about ten times a second, however often the pump wakes.
constexpr std::int64_t publish_ns = 100'000'000;
constexpr auto idle_pass = std::chrono::milliseconds(250);
// With no half frame to expire and no count owed, every change the pump serves wakes it;
// this only bounds a wake that went missing.
constexpr auto quiet_wait = std::chrono::seconds(5);
constexpr std::uint64_t drop_all = std::numeric_limits<std::uint64_t>::max();

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The id shows when another node has appeared at the same path. 0 stands for no node.
struct Route {
    std::unique_ptr<infra::StreamWriter> stream;
    std::uint64_t id = 0;
};

// The stream behind the node at the address and the node's identity; the route stays
// as it is when the node is the one already taken.
void take_route(Route& route, const infra::path& at) {
    auto found = infra::resolve(at);
    if (!found) {
        route = {};
        return;
    }
    if (found->node->id() == route.id) return;
    // The id is kept even when the node yields no stream writer; the route then has an empty
    // stream and its frames count as unrouted.
    route.id = found->node->id();
    route.stream = infra::stream_writer(found->node);
}

// One pump serves one input of a link. The mutex guards wake and rescan and orders changes of stop
// with the wait; the counters, stop and ended are atomic because other threads read them. The
// readers, routes and buffers have no lock: the starting thread fills them before the pump's
// thread exists, and afterwards that thread alone uses them.
class Pump {
public:
    // For input 2 and output 0 this gives the paths in/2, out/0 and jqq/receivers/2 and the label
    // "in-2". Input 0 has the plain label "in", which marks the link's main pump in the tests
    // below.
    Pump(const infra::path& link, std::uint64_t in, std::uint64_t out)
        : link(link),
          key(pump_key(link, in)),
          input(link / fmt::format("in/{}", in)),
          label(in == 0 ? std::string("in") : fmt::format("in-{}", in)),
          output(link / fmt::format("out/{}", out)),
          status(link / fmt::format("jqq/receivers/{}", in)),
          routing(link / "jqq"),
          marker(pump_marker(link, in)),
          last_data(now_ns()) {}

    const infra::path link;
    const std::string key;
    const infra::path input;
    const std::string label;
    const infra::path output;
    const infra::path status;
    const infra::path routing;
    const infra::path marker;

    std::mutex mutex;
    std::condition_variable changed;
    // Set from the start, so the first pass runs at once.
    bool wake = true;
    std::atomic<bool> stop{false};
    // Set from the start as well: pump_start reads the routes before it arms the watches, and the
    // first pass reads them again to pick up a change that fell in between.
    bool rescan = true;
    // Set as the very last step of finish; from then on reap may collect the pump.
    std::atomic<bool> ended{false};

    std::atomic<std::uint64_t> wakes{0}, frames_in{0}, frames_out{0}, unrouted{0}, heard{0}, dropped{0}, tx_errors{0},
        tx_dropped{0}, rx_errors{0};

    std::int64_t last_data;
    // Whether the previous pass found nothing pending on the input.
    bool idle = false;
    bool route_out = true;
    std::unique_ptr<infra::StreamReader> input_reader;
    std::map<std::string, std::unique_ptr<infra::StreamReader>> out_readers;
    // The node id last seen for each live address, 0 where there was no out node. An address can
    // stand here without having a reader.
    std::map<std::string, std::uint64_t> out_ids;
    std::array<Route, addresses> delivery;
    // Indexed by source, for frames addressed to something other than the host. Only the main pump
    // fills it.
    std::array<Route, addresses> heard_routes;
    std::unique_ptr<infra::StreamWriter> output_stream;
    // A link's output that is no stream (its wire node), held so a frame costs no lookup.
    std::shared_ptr<infra::Node> output_node;
    // These two buffers are reused for each record and frame, so their contents last only until
    // the next one.
    std::string record;
    std::string frame;
    // The counts last written under status, in publish_counters' order; none yet at start.
    std::array<std::optional<std::uint64_t>, 8> published_counts{};
    // The marker node this pump wrote, removed when the pump ends.
    std::shared_ptr<infra::Node> marker_node;

    infra::Watch input_watch, state_watch;
    infra::WatchTree routing_watch, dev_watch;

    // The flags are set under the mutex, so a signal that arrives during a pass is still there
    // when the pump next looks. Several signals before that merge into one pass.
    void signal(bool and_rescan) {
        {
            std::lock_guard lock(mutex);
            wake = true;
            if (and_rescan) rescan = true;
        }
        changed.notify_all();
    }

    // Sets wake too, so that a sleeping pump leaves its wait at once. It does not wait for the
    // thread to end.
    void request_stop() {
        {
            std::lock_guard lock(mutex);
            stop = true;
            wake = true;
        }
        changed.notify_all();
    }

    void arm_watches(const std::shared_ptr<Pump>& self) {
        // The callbacks are held by watches that are members of the pump; a strong pointer in them
        // would keep the pump alive through itself.
        std::weak_ptr<Pump> weak = self;
        auto waker = [weak](bool and_rescan) {
            if (auto pump = weak.lock()) pump->signal(and_rescan);
        };
        input_watch = infra::add_watch(input, [waker](const infra::Event&) { waker(false); });
        // A change of state asks for a rescan too, whereas new input only needs a pass.
        state_watch = infra::add_watch(link / "state", [waker](const infra::Event&) { waker(true); });
        infra::WatchFilter routes;
        routes.names = {"", "*", "*/out"};
        routes.kinds = {infra::event_kind::created, infra::event_kind::deleted, infra::event_kind::written};
        routes.with_data = false;
        // Creating or deleting a node may change the routes and asks for a rescan; a write to an
        // out node only has to be sent. Other writes are ignored, among them the pump's own counts
        // in this directory, which would otherwise wake it again and again.
        routing_watch = infra::make_watch(
            routing,
            [waker](const infra::Event& e) {
                if (e.kind != infra::event_kind::written)
                    waker(true);
                else if (e.path.ends_with("/out"))
                    waker(false);
            },
            routes);
        infra::WatchFilter devices;
        devices.names = {"", "*", "*/address"};
        devices.kinds = routes.kinds;
        devices.with_data = false;
        dev_watch = infra::make_watch(
            link / "dev", [waker](const infra::Event&) { waker(true); }, devices);
    }

    void cancel_watches() {
        input_watch.cancel();
        state_watch.cancel();
        routing_watch.close();
        dev_watch.close();
    }

    // Brings the routes in line with the tree. An address is live when a device on the link holds
    // it and its routing directory has a node with this pump's label. Routes whose nodes are
    // unchanged are left alone, so a rescan does not lose a reader's position.
    void refresh_routes(bool initial) {
        std::vector<std::string> live;
        // Unchecked: the devices bound on the link this pump serves.
        for (const auto& entry : infra::unchecked::list_names(link / "dev")) {
            auto text = infra::unchecked::read(link / "dev" / entry / "address");
            if (!text || !parse_address(*text)) continue;
            if (!infra::exists(routing / *text / label)) continue;
            live.push_back(*text);
        }
        std::array<bool, addresses> is_live{};
        // The text names the directory, the parsed number indexes the arrays. Two devices with the
        // same address text do no harm to the route: the second finds the same node ids and
        // changes nothing.
        for (const auto& text : live) {
            const unsigned a = *parse_address(text);
            is_live[a] = true;
            take_route(delivery[a], routing / text / label);
            if (label == "in") take_route(heard_routes[a], routing / text / "heard");
            if (!route_out) continue;
            auto found = infra::resolve(routing / text / "out");
            const std::uint64_t id = found ? found->node->id() : 0;
            // The same node as before keeps its reader; opening a new one would lose track of what
            // has been sent.
            if (auto known = out_ids.find(text); known != out_ids.end() && known->second == id) continue;
            out_readers.erase(text);
            out_ids[text] = id;
            // At start what waited before the pump ran is not sent; a route noticed later
            // sends what was written before it was noticed.
            if (found)
                if (auto reader = found->node->open(initial)) out_readers[text] = std::move(reader);
        }
        // Forgets the addresses that are no longer live. The reader goes first, because its key is
        // taken from the entry erased next.
        for (auto it = out_ids.begin(); it != out_ids.end();) {
            auto a = parse_address(it->first);
            if (a && is_live[*a]) {
                ++it;
                continue;
            }
            out_readers.erase(it->first);
            it = out_ids.erase(it);
        }
        for (std::size_t a = 0; a < addresses; ++a)
            if (!is_live[a]) {
                delivery[a] = {};
                heard_routes[a] = {};
            }
    }

    // How many bytes at the front of the accumulator are done with.
    std::uint64_t route_inbound(const std::string& accumulator, int& budget, bool expire_partial) {
        std::uint64_t consumed = 0;
        while (budget > 0 && !stop.load(std::memory_order_relaxed)) {
            Deframed d = next_frame(bytes_of(accumulator).subspan(consumed), expire_partial);
            // keep_from counts from one within the part not yet consumed: with 20 bytes consumed
            // and keep_from 4, 23 bytes are done with.
            if (!d.frame) return consumed + d.keep_from - 1;
            --budget;
            const unsigned source = source_of(d.frame->status);
            const bool to_host = destination_of(d.frame->status) == 0;
            Route& route = to_host ? delivery[source] : heard_routes[source];
            // A frame from 5 to the host goes to delivery[5], one from 5 to 7 to heard_routes[5].
            // The second also needs delivery[5], so traffic of a source without a device here
            // counts as unrouted even when it was only overheard.
            if (!delivery[source].stream || !route.stream) {
                unrouted.fetch_add(1, std::memory_order_relaxed);
            } else {
                record.clear();
                append_in(record, d.frame->cmd, d.frame->error, d.frame->payload);
                if (infra::stream_write(*route.stream, record))
                    (to_host ? frames_in : heard).fetch_add(1, std::memory_order_relaxed);
                else
                    rx_errors.fetch_add(1, std::memory_order_relaxed);
            }
            // The end is relative to the part handed to next_frame, hence the addition.
            consumed += d.end;
        }
        return consumed;
    }

    // Sends at most 64 records per address, so one busy route cannot keep the others waiting.
    void send_outbound() {
        for (auto& [text, reader] : out_readers) {
            const unsigned destination = *parse_address(text);
            for (int n = 0; n < records_per_route; ++n) {
                if (stop.load(std::memory_order_relaxed)) return;
                // Signals before the last permitted read, as more may be waiting behind it. If
                // nothing is, the cost is one extra pass.
                if (n == records_per_route - 1) signal(false);
                infra::StreamRead got = reader->read_into(record);
                if (got.dropped) tx_dropped.fetch_add(got.dropped, std::memory_order_relaxed);
                if (got.status != infra::StreamRead::record) break;
                // A record is a two-byte command followed by the payload. The short case must be
                // tested first, because the unsigned subtraction would wrap. A bad record is
                // counted and skipped, and the route goes on.
                if (record.size() < 2 || record.size() - 2 > max_payload) {
                    tx_errors.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                // The low byte comes first: 0x47 0x1F gives 0x1F47, which is 8007.
                const auto cmd = static_cast<std::uint16_t>(static_cast<unsigned char>(record[0]) |
                                                            (static_cast<unsigned char>(record[1]) << 8));
                assemble_into(frame, cmd, static_cast<std::uint16_t>(destination), bytes_of(record).subspan(2), 0);
                // pump_start sets one of the two whenever route_out is on: the stream if the
                // output is one, otherwise the node.
                bool sent = output_stream ? static_cast<bool>(infra::stream_write(*output_stream, frame))
                                          : static_cast<bool>(output_node->write(frame));
                (sent ? frames_out : tx_errors).fetch_add(1, std::memory_order_relaxed);
            }
        }
    }

    // Only a count that moved is written: an idle link then writes nothing, and whoever
    // watches the link wakes for news alone.
    void publish_counters() {
        // The order matters twice: published_counts is matched by position, and the first three
        // entries are the ones also shown in the routing directory. The assertion below catches
        // only a change in number.
        const std::pair<const char*, const std::atomic<std::uint64_t>*> counters[] = {
            {"frames-in", &frames_in},   {"frames-out", &frames_out}, {"unrouted", &unrouted},
            {"heard", &heard},           {"dropped", &dropped},       {"tx-errors", &tx_errors},
            {"tx-dropped", &tx_dropped}, {"rx-errors", &rx_errors}};
        static_assert(std::size(counters) == std::tuple_size_v<decltype(published_counts)>);
        for (std::size_t i = 0; i < std::size(counters); ++i) {
            const auto& [name, counter] = counters[i];
            const std::uint64_t value = counter->load(std::memory_order_relaxed);
            // An entry not yet published equals no number, so a count of 0 is written the first
            // time.
            if (published_counts[i] == value) continue;
            const std::string text = std::to_string(value);
            // After a failed write the old value stays on record, so a later round tries again.
            if (!infra::put(status / name, text, nullptr)) continue;
            published_counts[i] = value;
            // The routing directory shows the counts of the link's main pump.
            if (label == "in" && i < 3) (void)infra::put(routing / name, text, nullptr);
        }
    }

    // A state that cannot be read counts as gone, so the pump also ends when the link's node is
    // removed.
    bool link_gone() {
        // Unchecked: the state of the link this pump serves.
        auto state = infra::unchecked::read(link / "state");
        return !state || *state == "disconnected" || *state == "failed";
    }

    // One round of bounded work: first the frames already in the accumulator, then new input, then
    // the outbound routes.
    void pass(std::string& accumulator) {
        wakes.fetch_add(1, std::memory_order_relaxed);
        if (input_reader) {
            const std::int64_t now = now_ns();
            const bool nothing_pending = input_reader->pending() == 0;
            // A half frame expires only if two passes in a row found nothing pending and the last
            // data is at least 250 ms old. Bytes already waiting to be read thus still get the
            // chance to complete it, even if the pump itself was late.
            const bool stale = idle && nothing_pending && now - last_data >= stale_ns;
            idle = nothing_pending;
            int budget = frames_per_pass;
            // Frames left over when an earlier pass ran out of budget are delivered here, without
            // needing new input.
            drop_front(accumulator, route_inbound(accumulator, budget, stale));
            int n = 0;
            for (; n < records_per_pass; ++n) {
                if (stop) break;
                // The unread input stays in the stream, and the signal brings the next pass at
                // once.
                if (budget <= 0) {
                    signal(false);
                    break;
                }
                infra::StreamRead got = input_reader->read();
                if (got.status == infra::StreamRead::none) break;
                if (got.status == infra::StreamRead::record) {
                    if (got.dropped) {
                        // A partial frame cannot be completed across a gap.
                        dropped.fetch_add(got.dropped, std::memory_order_relaxed);
                        accumulator.clear();
                    }
                    last_data = now_ns();
                    accumulator += got.bytes;
                    // No expiry here: data has just arrived, so a half frame may still be
                    // completed.
                    drop_front(accumulator, route_inbound(accumulator, budget, false));
                } else if (got.status == infra::StreamRead::cleared) {
                    accumulator.clear();
                } else if (got.status == infra::StreamRead::gone || got.status == infra::StreamRead::finished) {
                    // The loop in run sees the stop before its next pass.
                    request_stop();
                    break;
                }
            }
            // Reached only when no break was taken, so more records may be waiting.
            if (n == records_per_pass) signal(false);
        }
        if (route_out) send_outbound();
    }

    // A count at or beyond the size empties the accumulator instead of reaching past its end.
    static void drop_front(std::string& accumulator, std::uint64_t count) {
        if (count >= accumulator.size() || count == drop_all)
            accumulator.clear();
        else if (count > 0)
            accumulator.erase(0, count);
    }

    // The body of the pump's thread. It ends on a stop, on a link that is gone or on an exception,
    // and each way leads through finish.
    void run() {
        std::string error;
        try {
            std::string accumulator;
            std::int64_t published = 0;
            bool owed = false;
            for (;;) {
                bool again;
                {
                    std::unique_lock lock(mutex);
                    const auto started = Clock::now();
                    // A half frame or unpublished counts need a pass even if nobody signals, so
                    // the wait is then 250 ms rather than five seconds.
                    const auto wait = accumulator.empty() && !owed ? std::chrono::milliseconds(quiet_wait) : idle_pass;
                    if (!wake) changed.wait_until(lock, started + wait, [&] { return wake || stop.load(); });
                    // Both flags are taken and cleared under the mutex before the work starts.
                    // Clearing them after the pass would lose a signal given during it.
                    wake = false;
                    again = rescan;
                    rescan = false;
                    if (stop) break;
                }
                if (link_gone()) break;
                if (again) refresh_routes(false);
                pass(accumulator);
                // Counts published at 0 ms and a pass at 40 ms leave the counts owed; the wait is
                // then at most 250 ms, and the pass after it publishes them.
                owed = now_ns() - published <= publish_ns;
                if (!owed) {
                    publish_counters();
                    published = now_ns();
                }
            }
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown exception in JQQ pump";
        }
        finish(error, error.empty() ? "stopped" : "failed");
    }

    // The end of a pump, whether its thread ran or its start-up did not complete.
    void finish(const std::string& error, std::string_view state) noexcept {
        try {
            cancel_watches();
            publish_counters();
            (void)infra::put(status / "error", error, nullptr);
            (void)infra::put(status / "state", state, nullptr);
            out_readers.clear();
            out_ids.clear();
            delivery = {};
            heard_routes = {};
            output_stream.reset();
            output_node.reset();
            input_reader.reset();
            remove_marker();
        } catch (...) {}
        ended = true;
    }

    void remove_marker() {
        if (!marker_node) return;
        // The node itself is passed along, so a marker that another pump has since written at the
        // same path is left in place.
        if (auto dir = infra::resolve(marker.parent()))
            (void)dir->node->remove_if_same(marker.name(), marker_node, false);
        marker_node.reset();
    }
};

// pump_start moves starting to running. pump_stop moves starting to stopping, and running to
// joining and then stopping, or straight to stopping when called on the pump's own thread. reap
// sets reaped once the pump has ended, but leaves joining alone, since pump_stop is then joining
// the thread.
enum class RunState : int { starting = 0, running = 1, stopping = 2, joining = 3, reaped = 4 };

// Ties a pump to its thread. The channel owns this object as its attachment, so the pointer back
// is weak to avoid a cycle.
struct Running {
    RunState state = RunState::starting;  // under the registry mutex
    std::weak_ptr<protocol::Channel> channel;
    std::shared_ptr<Pump> pump;
    std::thread thread;

    // Dropping the last reference stops the pump and may wait for its pass to finish, which is why
    // the functions below let go of their references outside the registry mutex.
    ~Running() {
        pump->request_stop();
        if (!thread.joinable()) return;
        // A thread cannot join itself. The detached thread still has its own reference to the
        // pump, so the pump lasts until run returns.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
};

// The entries are weak: being listed does not keep a pump running, and an entry may outlive its
// pump until it is next looked up or reaped.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<Running>, std::less<>> runs;
};

Registry& registry() {
    static Registry* r = new Registry;  // pump threads may outlive static destruction
    return *r;
}

// Collects the ended pumps in two steps: they are marked under the mutex, so that no two callers
// take the same one, and joined after it is released.
void reap() {
    std::vector<std::shared_ptr<Running>> ended;
    {
        std::lock_guard lock(registry().mutex);
        auto& runs = registry().runs;
        for (auto it = runs.begin(); it != runs.end();) {
            auto run = it->second.lock();
            if (!run) {
                it = runs.erase(it);
                continue;
            }
            if (run->state != RunState::joining && run->state != RunState::reaped && run->pump->ended) {
                run->state = RunState::reaped;
                ended.push_back(std::move(run));
            }
            ++it;
        }
    }
    for (auto& run : ended) {
        if (run->thread.joinable() && run->thread.get_id() != std::this_thread::get_id()) run->thread.join();
        // Declared before the lock, so the attachment given up by the channel is released only
        // after the mutex.
        std::shared_ptr<void> released;
        {
            std::lock_guard lock(registry().mutex);
            if (auto it = registry().runs.find(run->pump->key); it != registry().runs.end()) {
                // A new run may have been registered under the same key in the meantime; its entry
                // is kept.
                auto held = it->second.lock();
                if (!held || held == run) registry().runs.erase(it);
            }
            if (auto channel = run->channel.lock()) released = channel->clear_attachment_if(run.get());
        }
    }
}

// The caller must hold the registry mutex, and should declare the variable for the result before
// the lock so that it is released after it.
std::shared_ptr<Running> find_run(std::string_view key) {
    auto it = registry().runs.find(key);
    return it == registry().runs.end() ? nullptr : it->second.lock();
}

// Marks a pump whose start-up did not complete, so that the next reap removes it.
class StartGuard {
public:
    explicit StartGuard(std::shared_ptr<Pump> pump) : pump_(std::move(pump)) {}
    // Does the work of the thread that was never started: finish sets ended, and the next reap
    // finds the run by that.
    ~StartGuard() {
        if (!pump_) return;
        pump_->request_stop();
        (void)infra::put(pump_->status / "state", "failed", nullptr);
        pump_->finish("pump startup did not complete", "failed");
    }
    void disarm() { pump_.reset(); }

private:
    std::shared_ptr<Pump> pump_;
};

}  // namespace

// Registers the run first and then prepares it, so that a second start of the same pump meets the
// entry. Starting a pump that already runs succeeds and changes nothing. The thread comes last,
// when the streams, routes, watches and marker are in place.
infra::Result<void> pump_start(const infra::path& link_address, std::uint64_t in, std::uint64_t out, bool route_out) {
    reap();
    auto found = infra::resolve(link_address);
    if (!found) return infra::fail("{}: {}", link_address.str(), found.error());
    const infra::path link = infra::bind(link_address, *found);
    found->reset();
    if (link.name().empty()) return infra::fail("that is not a link's address");
    // Unchecked: a link is told by its state; the pump serves it as the system.
    if (!infra::unchecked::read(link / "state")) return infra::fail("{}: no such link", link.str());

    auto pump = std::make_shared<Pump>(link, in, out);
    auto channel = INFRA_TRY(setup_routing(link, in, out, route_out));
    auto run = std::make_shared<Running>();
    run->channel = channel;
    run->pump = pump;
    // Holds the attachment that the new run displaces until the function returns, by which time
    // the registry mutex is free; its destructor may have to join a thread.
    std::shared_ptr<void> replaced;
    {
        std::lock_guard lock(registry().mutex);
        auto& runs = registry().runs;
        if (auto it = runs.find(pump->key); it != runs.end()) {
            if (auto there = it->second.lock()) {
                if (there->state == RunState::running && !there->pump->ended) return {};
                return infra::fail("this pump is starting or stopping; retry after the transition");
            }
            runs.erase(it);
        }
        // Only one pump of a link may be in transition at a time; others that are already running
        // do not stand in the way.
        for (const auto& [key, weak] : runs)
            if (auto other = weak.lock();
                other && other->pump->link.str() == link.str() && other->state != RunState::running)
                return infra::fail("another pump on this link is starting or stopping; retry later");
        replaced = channel->set_attachment(run);
        runs[pump->key] = run;
    }
    // From here each early return leaves a registered run behind, which the guard marks as failed.
    // The returns above have registered nothing.
    StartGuard guard(pump);

    auto input = infra::resolve(pump->input);
    if (!input) return infra::fail("{}: {}", pump->input.str(), input.error());
    // Opened as the out routes are at start: what waited in the input before the pump is not
    // delivered.
    pump->input_reader = input->node->open(true);
    input->reset();
    if (!pump->input_reader) return infra::fail("{}: not a stream", pump->input.str());
    if (route_out) {
        auto output = infra::resolve(pump->output);
        if (!output) return infra::fail("{}: {}", pump->output.str(), output.error());
        pump->output_stream = infra::stream_writer(output->node);
        if (!pump->output_stream) pump->output_node = output->node;
    }
    pump->route_out = route_out;
    INFRA_TRY(infra::unchecked::mkdirp(pump->routing, nullptr, true));
    INFRA_TRY(infra::unchecked::mkdirp(pump->status, nullptr, true));
    // Only missing counts are created, so starting another pump on the link does not reset what
    // the main one shows here.
    for (const char* name : {"frames-in", "frames-out", "unrouted"})
        if (!infra::exists(pump->routing / name))
            INFRA_TRY(infra::unchecked::mkvalue(pump->routing / name, "0", nullptr));
    INFRA_TRY(infra::put(pump->status / "state", "running", nullptr));
    INFRA_TRY(infra::put(pump->status / "error", "", nullptr));
    pump->refresh_routes(true);
    pump->arm_watches(pump);
    INFRA_TRY(infra::put(pump->marker, "cpp", nullptr));
    // The node is remembered so that remove_marker can tell this pump's marker from a later one.
    if (auto marker = infra::resolve(pump->marker)) pump->marker_node = marker->node;

    // The check, the thread's creation and the change to running form one step under the mutex.
    // pump_stop therefore sees either a run still starting, which fails here, or a running one
    // whose thread can be joined.
    std::lock_guard lock(registry().mutex);
    if (run->state != RunState::starting) return infra::fail("pump startup was cancelled");
    run->thread = std::thread([pump] { pump->run(); });
    run->state = RunState::running;
    guard.disarm();
    return {};
}

// Returns true if this call began the stop, false if the key is unknown or the run is already
// being stopped. A pump that is still starting is only marked, and one stopped from its own thread
// is not waited for; otherwise the thread has ended on return.
bool pump_stop(std::string_view key) {
    reap();
    std::shared_ptr<Running> run;
    bool join = false;
    {
        std::lock_guard lock(registry().mutex);
        auto it = registry().runs.find(key);
        if (it == registry().runs.end()) return false;
        run = it->second.lock();
        if (!run) {
            registry().runs.erase(it);
            return false;
        }
        if (run->state == RunState::starting) {
            run->state = RunState::stopping;
        } else if (run->state == RunState::running) {
            join = run->thread.get_id() != std::this_thread::get_id();
            run->state = join ? RunState::joining : RunState::stopping;
        } else {
            return false;
        }
    }
    run->pump->request_stop();
    if (join) {
        // Joined without the registry mutex, so other pumps can be started and queried while this
        // one finishes its pass.
        if (run->thread.joinable()) run->thread.join();
        {
            std::lock_guard lock(registry().mutex);
            // reap passes over a joining run, so the state has to change back before the call
            // below can remove the entry and clear the attachment.
            run->state = RunState::stopping;
        }
        reap();
    }
    return true;
}

bool pump_running(std::string_view key) {
    reap();
    std::shared_ptr<Running> run;  // released after the mutex
    std::lock_guard lock(registry().mutex);
    run = find_run(key);
    // The pump may have ended since the reap above, with its state still running, so ended is
    // looked at as well.
    return run && run->state == RunState::running && !run->pump->ended;
}

// Gives nothing for a pump that is starting or stopping. The counts are loaded one after another
// while the pump goes on, so they need not belong to the same instant.
std::optional<PumpStats> pump_stats(std::string_view key) {
    reap();
    std::shared_ptr<Running> run;  // released after the mutex
    std::lock_guard lock(registry().mutex);
    run = find_run(key);
    if (!run || run->state != RunState::running) return std::nullopt;
    const Pump& p = *run->pump;
    return PumpStats{p.frames_in.load(), p.frames_out.load(), p.unrouted.load(),  p.dropped.load(),
                     p.tx_errors.load(), p.tx_dropped.load(), p.rx_errors.load(), p.wakes.load()};
}

std::vector<std::string> pump_list() {
    reap();
    std::vector<std::string> keys;
    std::vector<std::shared_ptr<Running>> seen;  // released after the mutex
    std::lock_guard lock(registry().mutex);
    for (const auto& [key, weak] : registry().runs) {
        auto run = weak.lock();
        if (run && run->state == RunState::running && !run->pump->ended) keys.push_back(key);
        // Kept even when the run is not listed, since this could be its last reference.
        seen.push_back(std::move(run));
    }
    return keys;
}

}  // namespace jqqproto
