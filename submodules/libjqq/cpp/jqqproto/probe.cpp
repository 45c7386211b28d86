/*
 * Sends one identity request over a link's output and reads the link's input until a matching
 * reply is parsed or the budget, an interruption or the end of the stream stops it. A single
 * deadline, fixed on entry, bounds the wait for the command channel as well as the wait for the
 * answer. The channel's mutex stays held until the function returns, and the reader is opened
 * before the request is written.
 */
#include "submodules/libjqq/cpp/jqqproto/probe.hpp"

#include <chrono>
#include <thread>

#include "infra/plugins/instance_mutex.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "plugins/protocols/cpp/channel.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"

namespace jqqproto {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t max_budget_ms = 3'600'000;
// Compared with a strict greater-than in nanoseconds, so silence counts as stale from exactly 250
// ms on, the same limit the pump applies.
constexpr auto stale_after = std::chrono::nanoseconds(249'999'999);

}  // namespace

infra::Result<DeviceIdentity> probe_address(const infra::path& output, const infra::path& input, unsigned address,
                                            std::int64_t budget_ms, const std::function<bool()>& interrupted_test) {
    // An empty function means the call cannot be interrupted.
    auto interrupted = [&] { return interrupted_test && interrupted_test(); };
    if (address > max_address) return infra::fail("an address must be between 0 and 127");
    if (interrupted()) return infra::fail("interrupted");
    if (budget_ms < 1 || budget_ms > max_budget_ms)
        return infra::fail("probe budget must be positive and at most one hour");
    const auto deadline = Clock::now() + std::chrono::milliseconds(budget_ms);

    auto channel = INFRA_TRY(command_channel(output, input));
    auto lock = channel->mutex->acquire(deadline, interrupted);
    // The test is asked again because the lock's failure alone does not tell an interruption from
    // a timeout.
    if (!lock) return infra::fail(interrupted() ? std::string("interrupted") : std::move(lock.error()));

    auto in = INFRA_TRY(infra::resolve(input));
    // Opened before the request goes out, so a quick reply cannot be missed.
    auto reader = in->open(true);
    in.reset();
    if (!reader) return infra::fail("{}: not a stream", input.str());
    if (interrupted()) return infra::fail("interrupted");
    // The wait for the mutex may have used up the budget; then nothing is put on the wire.
    if (Clock::now() >= deadline) return infra::fail("probe budget expired before transmission");
    const std::uint8_t marker = probe_next_gen_marker;
    // Unchecked: the probe's frame goes out on the wire of the link being probed.
    INFRA_TRY(infra::unchecked::write(output, assemble(cmd_get_serial_no, address, Bytes{&marker, 1})));

    auto last_input = Clock::now();
    std::string buffer;
    for (;;) {
        if (interrupted()) return infra::fail("interrupted");
        if (Clock::now() >= deadline) return infra::fail("no answer");
        infra::StreamRead got = reader->read();
        if (got.status == infra::StreamRead::gone || got.status == infra::StreamRead::finished)
            return infra::fail("the link went");
        // After a gap a half frame cannot be completed, so the buffer is emptied before this
        // read's own bytes are appended.
        if (got.status == infra::StreamRead::cleared || got.dropped) buffer.clear();
        if (got.status == infra::StreamRead::record) {
            last_input = Clock::now();
            buffer += got.bytes;
        }
        while (!buffer.empty()) {
            if (interrupted()) return infra::fail("interrupted");
            if (Clock::now() >= deadline) return infra::fail("no answer");
            const bool stale = Clock::now() - last_input > stale_after;
            Deframed d = next_frame(bytes_of(buffer), stale);
            if (d.frame) {
                const Frame& f = *d.frame;
                // The reply code is 8007 + 1000 = 9007. Frames for another destination, error
                // replies and, unless address 0 was asked for, other sources are skipped and the
                // search goes on behind them.
                if (f.cmd == cmd_get_serial_no + reply_offset && destination_of(f.status) == 0 && f.error == 0 &&
                    (address == 0 || source_of(f.status) == address))
                    return parse_identity(f.payload);
                buffer.erase(0, d.end);
                continue;
            }
            // keep_from counts from one: at 6 the first five bytes go, at 1 nothing does. The
            // minimum covers a position beyond the end.
            if (d.keep_from > 1) buffer.erase(0, std::min<std::uint64_t>(d.keep_from - 1, buffer.size()));
            break;
        }
        if (got.status != infra::StreamRead::record) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace jqqproto
