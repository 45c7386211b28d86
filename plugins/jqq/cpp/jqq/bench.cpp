// bench: what the script implementation of the protocol costs against the compiled one,
// on the same frames, fixture and ring sizes, without a wire.
#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "infra/plugins/declarations.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value_text.hpp"
#include "infra/tree/values.hpp"
#include "plugins/jqq/cpp/jqq/verbs.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"

namespace jqq {

namespace {

using Clock = std::chrono::steady_clock;

// The limit is written out again in bench_run's error message and in the help text, so a change
// here has to reach both.
constexpr std::int64_t max_frames = 2000000;
// Tied to the 4096 passed to make_stream_at in build_fixture: 4160 writes go round such a ring
// once and 64 further, so the timed loops start on slots already written. A larger ring needs a
// larger number here.
constexpr int warm_up = 4160;  // more than a ring of 4096 holds
// A quarter of the 4096 records the wire's and the device's rings are made for. Staying well below
// that size keeps the timed part of pump_round from overwriting frames nobody has read yet, which
// read_empty would not count.
constexpr std::uint64_t in_flight = 1024;
// One fixed address, so two benches cannot run side by side; bench_run refuses to start while
// something is there.
constexpr std::string_view fixture_address = "/mnt/mem/jqq-bench";
constexpr std::string_view lua_frame = "/protocols/registered/jqq/lib/frame";

// The script half of the codec measurement: the payload length and the frame count.
constexpr std::string_view codec_template = R"lua(
local frame = use("/protocols/registered/jqq/lib/frame")
local payload = string.rep("x", {})
local sum = 0
for _ = 1, {} do
  local found = frame.next_frame(frame.assemble(8007, 3, payload), false)
  if found and found.payload then sum = sum + #found.payload end
end
return sum
)lua";

std::int64_t elapsed_ns(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

// Turns a count and a duration into one line of the table. For example 20000 frames in 10000000 ns
// are 0.01 s, which gives 2000000 frames/s and 0.5 µs a frame. The last column divides by frames,
// which bench_run has already held to at least 1.
void print_result(infra::ExecContext& context, std::string_view label, std::string_view impl, std::uint64_t frames,
                  std::uint64_t bytes, std::int64_t ns) {
    const double seconds = static_cast<double>(ns) / 1e9;
    // A clock that did not advance would make the rates below a division by zero.
    if (seconds <= 0) {
        context.out->write(fmt::format("{:<10} {:<4}  too fast to measure\n", label, impl));
        return;
    }
    context.out->write(fmt::format("{:<10} {:<4} {:>9} frames  {:>10} frames/s  {:>10} B/s  {:>8.3f} µs/frame\n", label,
                                   impl, frames, infra::rate_text(static_cast<double>(frames) / seconds),
                                   infra::rate_text(static_cast<double>(bytes) / seconds),
                                   1e6 * seconds / static_cast<double>(frames)));
}

// A link tree nobody plugged in: the wire's ring, the output ring and device 3's route.
struct BenchFixture {
    // Declared first, so it is destroyed last, after the destructor body has removed the tree and
    // after the path is gone.
    infra::Owner owner{"jqq/bench"};
    infra::path at{fixture_address};
    // Written as the address of dev/0. The directory jqq/3, the readers of jqq/3/in and the source
    // in fixture_frame spell the same 3 by hand, so they have to change together.
    std::string device = "3";

    // The owner, closed after this, withdraws whatever the removal left.
    // Unchecked: the bench's own fixture, made below under its owner.
    ~BenchFixture() { (void)infra::unchecked::remove(at); }
};

// Builds the tree that the ring and pump measurements run on. Just the creation of the top
// directory is checked; a ring that could not be made shows up later, when the measurement looks
// for its node or asks for its writer.
infra::Result<std::unique_ptr<BenchFixture>> build_fixture() {
    // On the heap because the nodes below are made with a pointer to the owner inside it: handing
    // the unique_ptr to the caller leaves that address unchanged.
    auto fixture = std::make_unique<BenchFixture>();
    const infra::path& at = fixture->at;
    (void)infra::unchecked::mkdirp(at.parent(), nullptr, true);
    INFRA_TRY(infra::unchecked::mkdir(at, &fixture->owner));
    infra::Owner* owner = &fixture->owner;
    (void)infra::unchecked::mkvalue(at / "state", "connected", owner);
    // Parents stand before their children in this list, since each entry is made by its own mkdir.
    for (const char* dir : {"in", "out", "dev", "dev/0", "jqq", "jqq/3"})
        (void)infra::unchecked::mkdir(at / dir, owner);
    (void)infra::unchecked::make_stream_at(at / "in/0", 4096, owner);
    (void)infra::unchecked::make_stream_at(at / "out/0", 4096, owner);
    (void)infra::unchecked::mkvalue(at / "dev/0/address", fixture->device, owner);
    (void)infra::unchecked::make_stream_at(at / "jqq/3/in", 4096, owner);
    (void)infra::unchecked::make_stream_at(at / "jqq/3/out", 256, owner);
    return fixture;
}

// What device 3 sends the console: destination 0, source 3, payload checked.
std::string fixture_frame(jqqproto::Bytes payload) {
    std::string frame = jqqproto::assemble(9007, 0, payload);
    frame[8] = static_cast<char>(0x80);
    frame[9] = static_cast<char>(0x01);
    // The checksum in byte 11 covers bytes 0 to 10, so it has to be worked out after bytes 8 and 9
    // were changed. In the other order it would still belong to the header that assemble wrote.
    frame[11] = static_cast<char>(jqqproto::xor_checksum(jqqproto::bytes_of(frame).first(11)));
    return frame;
}

// Folds a failed lookup into a null pointer, which the callers test before they open the node or
// ask for a writer.
std::shared_ptr<infra::Node> node_at(const infra::path& at) {
    auto found = infra::resolve(at);
    return found ? found->node : nullptr;
}

// Reads until the reader reports something other than a record, and returns how many records came.
// Records the ring overwrote are not in the count, which is how the callers notice a loss: their
// total then falls short of the frames written.
std::uint64_t read_empty(infra::StreamReader& reader, std::string& scratch) {
    std::uint64_t n = 0;
    while (reader.read_into(scratch).status == infra::StreamRead::record) ++n;
    return n;
}

// Times assembling and parsing one frame after another, first compiled and then as a script, on
// payloads of the same length and content. No fixture is needed, as nothing here touches a ring.
void codec_measurement(infra::ExecContext& context, std::uint64_t frames, const std::string& payload_bytes) {
    const std::uint64_t payload = payload_bytes.size();
    std::uint64_t sum = 0;
    const auto begin = Clock::now();
    for (std::uint64_t i = 0; i < frames; ++i) {
        // Assembled anew in each round, as the script does, so both sides pay for building the
        // frame as well as for parsing it.
        const std::string frame = jqqproto::assemble(8007, 3, jqqproto::bytes_of(payload_bytes));
        auto found = jqqproto::next_frame(jqqproto::bytes_of(frame), false);
        if (found.frame) sum += found.frame->payload.size();
    }
    const auto end = Clock::now();
    // Payload bytes that came back from the parser plus the framing of each frame: 20000 frames of
    // 32 bytes give 640000 plus 20000 times frame_overhead. The script's line reuses this figure
    // rather than the sum the script returns.
    const std::uint64_t bytes = sum + jqqproto::frame_overhead * frames;
    print_result(context, "codec", "cpp", frames, bytes, elapsed_ns(begin, end));

    if (!context.script) {
        context.out->warn("codec lua: this build has no interpreter");
        return;
    }
    // The first pair of braces takes the payload length, the second the frame count. The template
    // goes through fmt, so a Lua table added to it would need its braces doubled.
    const std::string program = fmt::format(fmt::runtime(codec_template), payload, frames);
    // The script's time covers the whole run, including its use() call and the building of its
    // payload, which the compiled loop has ready before its clock starts.
    const auto lua_begin = Clock::now();
    auto ran = context.script->run(program, {"bench"}, 0);
    const auto lua_end = Clock::now();
    if (ran)
        print_result(context, "codec", "lua", frames, bytes, elapsed_ns(lua_begin, lua_end));
    else
        context.out->warn(fmt::format("codec lua: {}", ran.error()));
}

// Adds one cost at a time: writing by path, writing through a held writer, writing and reading
// back, and finally parsing a frame and passing it to the device's pipe. A stage that finds no
// stream gives a warning instead of an error, so the pump measurement can still follow.
infra::Result<void> ring_measurements(infra::ExecContext& context, std::uint64_t frames, const std::string& frame) {
    auto fixture = INFRA_TRY(build_fixture());
    const infra::path wire = fixture->at / "in/0";
    const std::uint64_t bytes = frames * frame.size();

    auto begin = Clock::now();
    // Unchecked: the bench's own fixture wire.
    for (std::uint64_t i = 0; i < frames; ++i) (void)infra::unchecked::write(wire, frame);
    print_result(context, "ring", "path", frames, bytes, elapsed_ns(begin, Clock::now()));

    auto wire_node = node_at(wire);
    // Looked up once and kept, so the difference between the "path" and "held" lines is what going
    // through the path costs on each write.
    auto held = wire_node ? infra::stream_writer(wire_node) : nullptr;
    if (!held) {
        context.out->warn("ring held: not a stream");
    } else {
        begin = Clock::now();
        for (std::uint64_t i = 0; i < frames; ++i) (void)infra::stream_write(*held, frame);
        print_result(context, "ring", "held", frames, bytes, elapsed_ns(begin, Clock::now()));
    }

    std::string scratch;
    auto reader = wire_node ? wire_node->open(true) : nullptr;
    if (!held || !reader) {
        context.out->warn("pipe: not a stream");
    } else {
        // Draining after each write also clears whatever the reader still finds from the two write
        // loops above, so the timed count starts from an empty pipe.
        for (int i = 0; i < warm_up; ++i) {
            (void)infra::stream_write(*held, frame);
            read_empty(*reader, scratch);
        }
        std::uint64_t count = 0;
        begin = Clock::now();
        for (std::uint64_t i = 0; i < frames; ++i) {
            (void)infra::stream_write(*held, frame);
            count += read_empty(*reader, scratch);
        }
        const auto end = Clock::now();
        // A rate is printed just when each written record was read back; otherwise it would
        // describe work that was not done.
        if (count == frames)
            print_result(context, "pipe", "1thread", frames, bytes, elapsed_ns(begin, end));
        else
            context.out->warn(fmt::format("pipe: {} of {} records came back", count, frames));
    }

    auto device_node = node_at(fixture->at / "jqq/3/in");
    auto device = device_node ? infra::stream_writer(device_node) : nullptr;
    auto device_reader = device ? device_node->open(true) : nullptr;
    // This one test covers the writer too: device_reader stays null when device is null, so both
    // may be dereferenced below.
    if (!device_reader) {
        context.out->warn("deframe: the device's pipe is not a stream");
        return {};
    }
    std::string record;
    // One frame's way without a pump: parse it, rebuild it as a device record, write that to the
    // device's pipe and read it back. Returns the number of records read, normally 1, or 0 when
    // the frame does not parse.
    auto deframe_once = [&]() -> std::uint64_t {
        auto found = jqqproto::next_frame(jqqproto::bytes_of(frame), false);
        if (!found.frame) return 0;
        // append_in adds to the string, so without this each record would also carry the ones
        // before it.
        record.clear();
        jqqproto::append_in(record, found.frame->cmd, found.frame->error, found.frame->payload);
        (void)infra::stream_write(*device, record);
        return read_empty(*device_reader, scratch);
    };
    for (int i = 0; i < warm_up; ++i) deframe_once();
    // Tested apart from the loop so that a frame the parser rejects is reported as such and not as
    // 0 records that came back.
    if (!jqqproto::next_frame(jqqproto::bytes_of(frame), false).frame) {
        context.out->warn("deframe: the fixture's own frame does not parse");
        return {};
    }
    std::uint64_t count = 0;
    begin = Clock::now();
    for (std::uint64_t i = 0; i < frames; ++i) count += deframe_once();
    const auto end = Clock::now();
    if (count == frames)
        print_result(context, "deframe", "1thread", frames, bytes, elapsed_ns(begin, end));
    else
        context.out->warn(fmt::format("deframe: {} of {} records came back", count, frames));
    return {};
}

// Frames written into the wire until as many came out of device 3's pipe; at most
// in_flight unanswered at a time. The elapsed time, or why it did not finish.
infra::Result<std::int64_t> pump_round(const BenchFixture& fixture, std::uint64_t frames, const std::string& frame) {
    // The reader is opened before the first frame is written, so it is in place when the pump
    // begins to deliver.
    auto device_node = node_at(fixture.at / "jqq/3/in");
    auto reader = device_node ? device_node->open(true) : nullptr;
    if (!reader) return infra::fail("the device's pipe is not a stream");
    auto wire_node = INFRA_TRY(infra::resolve(fixture.at / "in/0")).node;
    auto wire = infra::stream_writer(wire_node);
    if (!wire) return infra::fail("the wire is not a stream");

    std::string scratch;
    for (int i = 0; i < warm_up; ++i) (void)infra::stream_write(*wire, frame);
    std::uint64_t warmed = 0;
    // Bounds the wait if fewer warm-up frames arrive than were written; the round then goes on to
    // the timed part.
    const auto warm_deadline = Clock::now() + std::chrono::seconds(5);
    // The warm-up outruns the device's ring; what the ring overwrote arrived all the same.
    while (warmed < warm_up && Clock::now() < warm_deadline) {
        // Read one at a time instead of through read_empty, because the dropped count is needed
        // here. A record that reports 64 dropped before it counts as 65 arrivals.
        auto got = reader->read_into(scratch);
        if (got.status == infra::StreamRead::record)
            warmed += 1 + got.dropped;
        else
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // Leftovers of the warm-up must not count as answers: received would run ahead of sent, and
    // the unsigned difference below would wrap to a huge number.
    read_empty(*reader, scratch);

    const auto begin = Clock::now();
    const auto deadline = begin + std::chrono::seconds(60);
    std::uint64_t sent = 0, received = 0;
    auto last = begin;
    while (received < frames) {
        // Tops the window up: the first pass writes up to 1024 frames, and if 300 then come back,
        // the next pass writes up to 300 more.
        while (sent < frames && sent - received < in_flight) {
            INFRA_TRY(infra::stream_write(*wire, frame));
            ++sent;
        }
        const std::uint64_t got = read_empty(*reader, scratch);
        received += got;
        // Taken after each drain, so the result ends with the read that brought the last frame,
        // and the deadline test needs no second look at the clock.
        last = Clock::now();
        if (got == 0) std::this_thread::yield();
        // A round whose last frames arrive after the deadline still counts as finished, because
        // received is tested first.
        if (received < frames && last > deadline)
            return infra::fail("only {} of {} frames came through", received, frames);
    }
    return elapsed_ns(begin, last);
}

// Polls every 10 ms and gives up after 5 s without telling the caller which of the two ended the
// wait. Any state other than "running" counts as ended, an empty one included.
void wait_task_end(std::string_view task) {
    const infra::path state(fmt::format("/tasks/{}/state", task));
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // Unchecked: the bench's own task, watched until it ends.
    while (Clock::now() < deadline && infra::unchecked::read_or_empty(state) == "running")
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The measurement of one implementation; an error here fails the verb, a measurement
// that went wrong is a warning line.
infra::Result<bool> pump_measurement(infra::ExecContext& context, Impl impl, std::uint64_t frames,
                                     const std::string& frame) {
    const std::string_view word = impl == Impl::cpp ? "cpp" : "lua";
    // Each implementation gets a fixture of its own at the same address. It is a local, so the
    // first one is removed before the next call builds the second.
    auto fixture = INFRA_TRY(build_fixture());
    const std::string key = jqqproto::pump_key(fixture->at, 0);
    std::string task;
    if (impl == Impl::cpp) {
        INFRA_TRY(jqqproto::pump_start(fixture->at, 0, 0, true));
    } else {
        if (!context.script) {
            context.out->warn("pump lua: this build has no interpreter");
            // False tells bench_run to stop going through the implementations; it is not an error,
            // and the verb still succeeds.
            return false;
        }
        // Unchecked: the program's own pump script.
        auto text = INFRA_TRY(infra::unchecked::read(infra::path(lua_pump)));
        task = INFRA_TRY(infra::tasks::start(text, lua_pump, {.args = {std::string(lua_pump), fixture->at.str()}}));
        // The script pump starts as a separate task, so the round must not begin before it shows a
        // sign of life: this value turning non-empty, or 5 s at the latest.
        const infra::path unrouted = fixture->at / "jqq/unrouted";
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        // Unchecked: the bench's own fixture, watched until the pump counts.
        while (Clock::now() < deadline && infra::unchecked::read_or_empty(unrouted).empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The result is kept and not returned at once, so that a round that failed still reaches the
    // code below that stops the pump or cancels the task.
    auto timed = pump_round(*fixture, frames, frame);
    if (timed)
        print_result(context, "pump", word, frames, frames * frame.size(), *timed);
    else
        context.out->warn(fmt::format("pump {}: {}", word, timed.error()));
    if (impl == Impl::cpp) {
        // The counters are fetched while the pump is still running under this key. The test for
        // zero wakes guards the division: 24160 frames over 755 wakes print as 32.0 frames a wake.
        if (auto stats = jqqproto::pump_stats(key); stats && stats->wakes != 0)
            context.out->line(fmt::format(
                "pump cpp: {} wake(s) for {} frames — {:.1f} frames a wake, so the handover is paid once per that many",
                stats->wakes, stats->frames_in,
                static_cast<double>(stats->frames_in) / static_cast<double>(stats->wakes)));
        // Stopped before the function returns, since the fixture whose rings the pump works on is
        // removed right after.
        jqqproto::pump_stop(key);
    } else if (!task.empty()) {
        (void)infra::tasks::cancel(task);
        // Cancelling is followed by a wait, so the task has up to 5 s to end before its tree is
        // removed.
        wait_task_end(task);
    }
    return true;
}

}  // namespace

// Checks the arguments and builds the frame first, then runs the chosen measurement, or codec,
// ring and pump in that order when none is chosen. Warnings printed by a measurement do not change
// the returned 0.
infra::Result<int> bench_run(infra::ExecContext& context, const std::vector<std::string>& words) {
    auto args = INFRA_TRY(infra::parse_args(words, {"--frames=", "--payload=", "--pump", "--codec", "--ring"}));
    auto frames_given = args.number("--frames", 20000);
    if (!frames_given) return context.error(frames_given.error());
    const std::int64_t payload_given = INFRA_TRY(args.number("--payload", 32));
    const std::int64_t frames = *frames_given;
    if (frames < 1 || frames > max_frames) return infra::fail("--frames has to be between 1 and 2000000");
    // A negative length counts as 0. A length that is too large is cut to max_payload + 1 below,
    // which is still one byte more than the codec takes, so it is refused without allocating what
    // was asked for.
    const std::uint64_t payload = payload_given < 0 ? 0 : static_cast<std::uint64_t>(payload_given);
    // Both frames before anything is built, so a payload the codec refuses leaves nothing.
    const std::string bytes(std::min<std::uint64_t>(payload, jqqproto::max_payload + 1), 'x');
    std::string frame;
    try {
        frame = fixture_frame(jqqproto::bytes_of(bytes));
    } catch (const std::length_error& e) {
        return infra::fail(e.what());
    }
    // Has to come before any fixture is built, because BenchFixture's destructor removes whatever
    // stands at this address.
    if (infra::exists(infra::path(fixture_address)) || infra::is_link(infra::path(fixture_address)))
        return infra::fail("{} is in use: wait for the bench that runs there, or remove what is there",
                           fixture_address);

    context.out->line(fmt::format("{} frames, {} bytes of payload each", frames, payload));
    const bool codec = args.find("--codec") != nullptr;
    const bool ring = args.find("--ring") != nullptr;
    const bool pump = args.find("--pump") != nullptr;
    const int chosen = int{codec} + int{ring} + int{pump};
    if (chosen > 1) return 0;
    const auto count = static_cast<std::uint64_t>(frames);
    if (chosen == 0 || codec) codec_measurement(context, count, bytes);
    if (chosen == 0 || ring) INFRA_TRY(ring_measurements(context, count, frame));
    if (chosen == 0 || pump)
        for (Impl impl : {Impl::cpp, Impl::lua})
            if (!INFRA_TRY(pump_measurement(context, impl, count, frame))) break;
    return 0;
}

namespace {

// The limits, defaults and fixture path in the help are plain text, repeated from the constants
// and from bench_run's argument defaults.
constexpr infra::Verb bench_verb{
    .name = "bench",
    .usage = "[--frames=N] [--payload=B] [--codec|--pump] — what Lua costs, measured",
    .run = bench_run,
    .dir = "protocols/registered/jqq/bin",
    .help =
        "bench [--frames=N] [--payload=B] [--codec|--pump] — what Lua costs, measured\n\n"
        "Two measurements, because they answer two questions. --codec: what the frame format costs in each\n"
        "language, with no tree, threads or I/O. --pump: what an instrument would see, from the wire's ring to\n"
        "the device's pipe, on a link nobody plugged in — tree, cursors, watches and the pump's thread or task\n"
        "included. Without either it runs both, and the ring costs on their own between them.\n\n"
        "Both implementations get the same fixture, frames and ring sizes, so the only difference is the\n"
        "language. The fixture is /mnt/mem/jqq-bench and is removed afterwards.\n\n"
        "It does not measure the wire: a round trip to an instrument over Ethernet is about a millisecond, so a\n"
        "codec that costs microseconds is not what anybody waits for. The setting\n"
        "protocols/registered/jqq/impl chooses the implementation in earnest.\n\n"
        "  --frames=N    frames per measurement, 1 to 2000000, default 20000\n"
        "  --payload=B   payload bytes per frame, default 32",
};

// The initializer runs for its side effect, declaring the verb during static initialization; the
// variable itself is never read, hence maybe_unused.
[[maybe_unused]] const bool bench_declared = [] {
    infra::declare_verb(bench_verb);
    return true;
}();

}  // namespace

}  // namespace jqq
