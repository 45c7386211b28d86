/*
 * Decides whether the calling session may send a command to an instrument or write what counts as
 * its reply. Generated modules fill one shared table of command effects; a lookup there turns a
 * command and its payload into the name of a change or nothing, and a named change needs
 * permission. The route pipes ask before handing a record to the stream beneath them, while a
 * link's raw output is checked frame by frame through a hook. Declarations must come before the
 * first lookup, since an unlisted number is treated as a change.
 */
#include "plugins/jqq/cpp/jqq/command_gate.hpp"

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "comm/frame_gate.hpp"
#include "infra/exec/instrument_change.hpp"
#include "infra/exec/session.hpp"
#include "infra/plugins/program_code.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "plugins/devices/cpp/dev/commit_grants.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"

namespace jqq {

namespace {

struct Declared {
    std::mutex mutex;
    std::vector<CommandEffect> commands;
};

// The table is built on the first call, so modules may declare commands during static
// initialisation in whatever order they are initialised.
Declared& declared() {
    static Declared table;
    return table;
}

// The open flags that make or empty a file: create new, create always, open always.
// Writing itself is a write command of its own.
constexpr std::uint8_t creating_flags = 4 | 8 | 16;

constexpr std::uint64_t route_slots = 16;

}  // namespace

// Entries are appended without a check for duplicates, which the lookup settles. Only the view of
// each name is copied, not its text.
void declare_commands(std::span<const CommandEffect> commands) {
    Declared& table = declared();
    std::lock_guard lock(table.mutex);
    table.commands.insert(table.commands.end(), commands.begin(), commands.end());
}

std::optional<std::string> instrument_change(std::uint16_t command, std::string_view payload) {
    // A copy, so that the lock can go before the payload is examined.
    std::optional<CommandEffect> found;
    {
        Declared& table = declared();
        std::lock_guard lock(table.mutex);
        for (const auto& entry : table.commands) {
            if (entry.number != command) continue;
            // The first entry stands unless a later one changes: reads then opens stays reads,
            // opens then changes becomes changes.
            if (!found || entry.effect == Effect::changes) found = entry;
        }
    }
    if (!found) return fmt::format("command {}", command);
    switch (found->effect) {
    case Effect::reads: return std::nullopt;
    case Effect::opens:
        // The flags are the first payload byte: 1 & 28 is 0 and passes, while 10 & 28 is 8 and
        // counts as a change.
        if (payload.empty() || (static_cast<std::uint8_t>(payload[0]) & creating_flags) == 0) return std::nullopt;
        break;
    case Effect::changes: break;
    }
    return std::string(found->name);
}

infra::Result<void> may_send(std::string_view record) {
    if (record.size() < 2) return {};
    // Low byte first: the bytes 0x34 0x12 give command 0x1234. The size test above also keeps the
    // later substr(2) within the record.
    auto command = static_cast<std::uint16_t>(static_cast<unsigned char>(record[0]) |
                                              static_cast<unsigned char>(record[1]) << 8);
    // The system's own sends (the pump, a thread without a session) pass before the lookup.
    if (infra::current_session().empty()) return {};
    auto change = instrument_change(command, record.substr(2));
    if (!change) return {};
    // The grant below is tried only when this refuses, because || stops at the first success.
    auto allowed = infra::may_change_instrument(*change);
    // A block's edit, checked where it was made, carried by the profile that sends it.
    if (allowed || dev::take_commit_grant(record.substr(2))) return {};
    return allowed;
}

infra::Result<void> may_send_frames(std::span<const std::byte> bytes) {
    if (infra::current_session().empty() || infra::program_code_acts()) return {};
    const jqqproto::Bytes all{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
    std::optional<std::string> change;
    // The walk stops at the first change, and that one refuses the whole buffer, reading frames
    // before it included. Empty input passes.
    for (std::size_t at = 0; at < all.size() && !change;) {
        const auto found = jqqproto::next_frame(all.subspan(at), false);
        // Only a frame that starts the bytes left and ends where it says counts as one.
        if (!found.frame || found.end != jqqproto::frame_overhead + found.frame->payload.size()) {
            change = "bytes that are not whole JQQ frames";
            break;
        }
        change = instrument_change(found.frame->cmd, jqqproto::text_of(found.frame->payload));
        // The end is counted from the start of the subspan, not of the whole buffer, so it is
        // added to the position.
        at += found.end;
    }
    if (!change) return {};
    return infra::may_change_instrument(*change);
}

infra::Result<void> gate_link(const infra::path& output) { return comm::gate_frames(output, may_send_frames); }

infra::Result<void> GatedOutput::write(std::string_view record) {
    INFRA_TRY(may_send(record));
    return StreamNode::write(record);
}

infra::Result<void> GatedOutput::append(std::string_view record) {
    INFRA_TRY(may_send(record));
    return StreamNode::append(record);
}

infra::Result<void> GatedOutput::replace_record(std::string_view record) {
    INFRA_TRY(may_send(record));
    return StreamNode::replace_record(record);
}

infra::WriteResult GatedOutput::write_wait(std::string_view record, std::stop_token stop,
                                           std::chrono::steady_clock::time_point deadline) {
    // Asked before any waiting. The result type has no room for text, so the reason for a refusal
    // is dropped here.
    if (!may_send(record)) return infra::WriteResult::Failed;
    return StreamNode::write_wait(record, stop, deadline);
}

infra::Result<void> may_hear() {
    std::string_view session = infra::current_session();
    if (session.empty() || infra::program_code_acts()) return {};
    // A session whose privilege cannot be found counts as a plain user and is refused.
    auto level = infra::session_privilege(session).value_or(infra::Privilege::user);
    if (infra::grants(level, infra::Privilege::poweruser)) return {};
    return infra::fail(
        "a route's in and heard pipes carry only what the instrument sent: writing them needs poweruser — {}",
        infra::raise_advice(session, infra::Privilege::poweruser));
}

infra::Result<void> HeardInput::write(std::string_view record) {
    INFRA_TRY(may_hear());
    return StreamNode::write(record);
}

infra::Result<void> HeardInput::append(std::string_view record) {
    INFRA_TRY(may_hear());
    return StreamNode::append(record);
}

infra::Result<void> HeardInput::replace_record(std::string_view record) {
    INFRA_TRY(may_hear());
    return StreamNode::replace_record(record);
}

infra::WriteResult HeardInput::write_wait(std::string_view record, std::stop_token stop,
                                          std::chrono::steady_clock::time_point deadline) {
    if (!may_hear()) return infra::WriteResult::Failed;
    return StreamNode::write_wait(record, stop, deadline);
}

infra::Result<infra::path> make_route(const infra::path& link, unsigned address) {
    const infra::path route = link / "jqq" / std::to_string(address);
    INFRA_TRY(infra::unchecked::mkdirp(route, nullptr, true));
    for (const char* pipe : {"in", "heard"})
        if (!infra::exists(route / pipe))
            INFRA_TRY(infra::unchecked::insert(route / pipe, std::make_shared<HeardInput>(route_slots), nullptr));
    // Calling again for the same address gives the same route, but an out pipe of another type is
    // an error: writes to it would bypass may_send.
    if (auto out = infra::resolve(route / "out")) {
        if (dynamic_cast<GatedOutput*>(out->node.get())) return route;
        return infra::fail("{}: its out pipe is not the route's own — close the link and bind again", route.str());
    }
    INFRA_TRY(infra::unchecked::insert(route / "out", std::make_shared<GatedOutput>(route_slots), nullptr));
    return route;
}

}  // namespace jqq
