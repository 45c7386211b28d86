#include "plugins/jqq/cpp/jqq/exchange.hpp"

#include <optional>

#include <fmt/format.h>

#include "infra/tasks/tasks.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "plugins/protocols/cpp/channel.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"

namespace jqq {

namespace {

constexpr std::uint16_t reply_offset = 1000;
constexpr std::uint16_t largest_command = 65535 - reply_offset;

const std::function<bool()> no_interruption;

std::unexpected<ExchangeError> error(std::string message) { return std::unexpected(ExchangeError{std::move(message)}); }

std::uint16_t word_at(std::string_view record, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(record[at]) |
                                      static_cast<unsigned char>(record[at + 1]) << 8);
}

bool unknown_for(std::string_view record, std::uint16_t command) {
    return record.size() >= 5 && word_at(record, 0) == cmd_unknown && word_at(record, 3) == command;
}

// The link a device's route lies on: <link>/jqq/<address> is where <device>/jqq/frame
// leads. None when the route is not a link's.
std::optional<infra::path> link_of(const infra::path& frame) {
    auto target = infra::link_target(frame);
    if (!target || target->parent().name() != "jqq") return std::nullopt;
    infra::path link = target->parent().parent();
    if (!infra::exists(link / "state")) return std::nullopt;
    return link;
}

std::string trimmed_text(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// "<link>: the connection was lost — <cause>" once the link has ended, else nothing.
std::optional<std::string> lost_link(const std::optional<infra::path>& on) {
    if (!on) return std::nullopt;
    const infra::path& link = *on;
    auto state = infra::resolve(link / "state");
    if (!state) return fmt::format("{}: the connection was lost — the link was closed", link.str());
    auto text = state->node->read();
    if (!text) return std::nullopt;
    std::string word = trimmed_text(*text);
    if (word != "disconnected" && word != "failed") return std::nullopt;
    std::string cause;
    if (auto why = infra::resolve(link / "error"))
        if (auto said = why->node->read()) cause = trimmed_text(*said);
    if (cause.empty()) cause = word == "failed" ? "the link failed" : "the peer closed the connection";
    return fmt::format("{}: the connection was lost — {}", link.str(), cause);
}

// One read of the reply stream: a record, nothing yet (by `until`, or once `interrupted`
// says so, which the wait looks at every 20 ms), or the error that leaves the exchange
// failed. The wait wakes as the reply arrives: polling with a pause made every exchange
// at least a millisecond long, a file read in 512-byte chunks two seconds a megabyte.
std::expected<std::optional<std::string>, ExchangeError> read_reply(infra::StreamReader& reader,
                                                                    std::chrono::steady_clock::time_point until,
                                                                    const std::function<bool()>& interrupted) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    infra::StreamRead got = reader.read(std::max(left, std::chrono::milliseconds(0)), interrupted);
    if (got.dropped) return error("the JQQ reply stream overflowed: reconnect");
    if (got.status == infra::StreamRead::none) return std::nullopt;
    if (got.status != infra::StreamRead::record) return error("the JQQ reply stream lost data or closed: reconnect");
    return std::move(got.bytes);
}

}  // namespace

Exchange::Exchange(infra::path input, infra::path output, infra::InstanceMutex::Guard lock, Clock::time_point deadline,
                   std::function<bool()> interrupted, std::optional<infra::path> link)
    : input_(std::move(input)),
      output_(std::move(output)),
      lock_(std::move(lock)),
      deadline_(deadline),
      interrupted_(std::move(interrupted)),
      link_(std::move(link)) {}

std::optional<std::string> Exchange::connection_lost() const { return lost_link(link_); }

std::expected<Exchange, ExchangeError> Exchange::acquire(const infra::path& device, std::chrono::milliseconds timeout,
                                                         std::function<bool()> interrupted) {
    const auto deadline = Clock::now() + timeout;
    if (!interrupted) interrupted = infra::tasks::interruption();
    if (interrupted()) return error("JQQ exchange interrupted");
    const infra::path frame = device / "jqq/frame";
    auto in = infra::resolve(frame / "in");
    auto out = infra::resolve(frame / "out");
    if (!in || !out) return error("the JQQ pipes are unavailable");
    infra::path input = infra::bind(frame / "in", *in);
    infra::path output = infra::bind(frame / "out", *out);
    in->reset();
    out->reset();
    auto channel = jqqproto::command_channel(output, input);
    if (!channel) return error(std::move(channel.error()));
    std::optional<infra::path> link = link_of(frame);
    auto lock = (*channel)->mutex->acquire(deadline, interrupted);
    if (!lock) {
        // A channel closed because its link ended says why, as a command in flight would.
        if (auto lost = lost_link(link)) return error(std::move(*lost));
        return error(std::move(lock.error()));
    }
    return Exchange(std::move(input), std::move(output), std::move(*lock), deadline, std::move(interrupted),
                    std::move(link));
}

std::expected<std::string, ExchangeError> Exchange::transact(std::uint16_t command, std::string_view payload,
                                                             std::chrono::milliseconds timeout, bool uninterruptible) {
    if (failed_) return error("the JQQ exchange failed: reconnect before retrying");
    auto command_deadline = Clock::now() + timeout;
    if (!uninterruptible) {
        command_deadline = std::min(command_deadline, deadline_);
        if (interrupted_()) return error("JQQ exchange interrupted");
    }
    if (Clock::now() >= command_deadline) return error("the JQQ operation deadline expired");
    if (command > largest_command) return error("the JQQ reply command exceeds the wire range");
    if (auto lost = connection_lost()) return error(std::move(*lost));
    auto in = infra::resolve(input_);
    if (!in) return error(std::move(in.error()));
    // Opened before the request goes out, so even an immediate reply is seen.
    auto reader = in->node->open(true);
    in->reset();
    if (!reader) return error("the JQQ input is not a stream");

    const std::string request = jqqproto::pack_out(command, jqqproto::bytes_of(payload));
    lock_.close = true;
    failed_ = true;
    // Unchecked: the request goes out on the wire this channel was made for.
    if (auto written = infra::unchecked::write(output_, request); !written) {
        // Refused before it went out: nothing is in flight, the channel stays usable.
        lock_.close = false;
        failed_ = false;
        return error(std::move(written.error()));
    }

    const std::uint16_t expected = static_cast<std::uint16_t>(command + reply_offset);
    // A link that ends while the reply is awaited ends the wait: no reply can come.
    const std::function<bool()> stop = [&] {
        if (!uninterruptible && interrupted_()) return true;
        return connection_lost().has_value();
    };
    for (;;) {
        if (!uninterruptible && interrupted_()) return error("JQQ exchange interrupted");
        if (auto gone = connection_lost()) return error(std::move(*gone));
        if (Clock::now() >= command_deadline) return drain(command, timeout, *reader);
        auto got = INFRA_TRY(read_reply(*reader, command_deadline, stop));
        if (!got) continue;
        const std::string& record = *got;
        if (record.size() < 2) continue;
        if (unknown_for(record, command)) {
            lock_.close = false;
            failed_ = false;
            return std::unexpected(ExchangeError{
                fmt::format("the instrument does not know command {} — check its firmware version", command), true, 0});
        }
        if (word_at(record, 0) != expected) continue;
        if (record.size() == 2) return error("the JQQ reply has no status byte");
        lock_.close = false;
        failed_ = false;
        const auto status = static_cast<std::uint8_t>(record[2]);
        if (status != 0)
            return std::unexpected(
                ExchangeError{fmt::format("the instrument refused with error {}", status), true, status});
        return record.substr(3);
    }
}

// Past the deadline a late reply is still taken off the input, so that it does not
// stand in for the reply of a later command.
std::expected<std::string, ExchangeError> Exchange::drain(std::uint16_t command, std::chrono::milliseconds timeout,
                                                          infra::StreamReader& reader) {
    const auto until = Clock::now() + timeout;
    const std::uint16_t expected = static_cast<std::uint16_t>(command + reply_offset);
    while (Clock::now() < until && !interrupted_()) {
        auto got = INFRA_TRY(read_reply(reader, until, interrupted_));
        if (!got) continue;
        if ((got->size() >= 2 && word_at(*got, 0) == expected) || unknown_for(*got, command)) break;
    }
    lock_.close = false;
    return error("the instrument did not answer before the deadline");
}

std::expected<std::string, ExchangeError> exchange_once(const infra::path& device, std::uint16_t command,
                                                        std::string_view payload, std::chrono::milliseconds timeout) {
    auto exchange = INFRA_TRY(Exchange::acquire(device, timeout, {}));
    return exchange.transact(command, payload, timeout, false);
}

}  // namespace jqq
