#pragma once
// Which JQQ commands change an instrument, and the route pipe that lets such a command
// out only for a writer at poweruser or above. Every request to an instrument (the
// device's cmds, upgrade, its storage, a block's set) is a record written to its
// route's out pipe, so the check sits there and not in each caller.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "infra/stream/stream.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace jqq {

// What a command does to the instrument, as its protocol description says beside it.
enum class Effect : std::uint8_t {
    reads,
    changes,
    opens,  // changes when its flags make or empty a file (a storage open)
};

struct CommandEffect {
    std::uint16_t number;
    std::string_view name;
    Effect effect;
};

// Declared at static initialisation by the generated command modules; the records must
// outlive the program. A number declared twice with two effects counts as changing.
void declare_commands(std::span<const CommandEffect> commands);

// The command's name when it changes the instrument: what its description declares so
// (setpoints, starts and stops, outputs, modes, faults, settings, firmware, storage), an
// open whose flags make or empty a file, and a number no description declares, which
// may do anything ("command <n>").
std::optional<std::string> instrument_change(std::uint16_t command, std::string_view payload);

// Refused with the reason when the out record (command, 16-bit little-endian, then the
// payload) changes the instrument and the calling session is below poweruser. A thread
// without a session is the system's own and may.
infra::Result<void> may_send(std::string_view record);

// Below poweruser a write into a JQQ link's raw output is whole frames, each of a command
// declared to read: anything else (a change, a number nobody declares, a frame cut in two,
// bytes that are no frame) is refused as a change of the instrument. The link's pump (a
// thread without a session, or the program's own pump script) sends what its route let out.
infra::Result<void> may_send_frames(std::span<const std::byte> bytes);

// From now on every write into the link whose output `output` is passes may_send_frames.
infra::Result<void> gate_link(const infra::path& output);

// A route's out pipe: a stream that takes a record only when may_send allows it.
class GatedOutput final : public infra::StreamNode {
public:
    explicit GatedOutput(std::uint64_t capacity) : StreamNode(capacity) {}

    infra::Result<void> write(std::string_view record) override;
    infra::Result<void> append(std::string_view record) override;
    infra::Result<void> replace_record(std::string_view record) override;
    infra::WriteResult write_wait(std::string_view record, std::stop_token stop,
                                  std::chrono::steady_clock::time_point deadline) override;
};

// Refused with the reason when the calling session writes a route's in or heard pipe
// below poweruser. What arrives there passes for the instrument's own replies (the
// profile stores them as its blocks' readings), so only the link's pump (a thread
// without a session, or the program's own pump script) and a session that may change
// the instrument anyway write them.
infra::Result<void> may_hear();

// A route's in or heard pipe: a stream that takes a record only when may_hear allows it.
class HeardInput final : public infra::StreamNode {
public:
    explicit HeardInput(std::uint64_t capacity) : StreamNode(capacity) {}

    infra::Result<void> write(std::string_view record) override;
    infra::Result<void> append(std::string_view record) override;
    infra::Result<void> replace_record(std::string_view record) override;
    infra::WriteResult write_wait(std::string_view record, std::stop_token stop,
                                  std::chrono::steady_clock::time_point deadline) override;
};

// <link>/jqq/<address> with its in, heard and out pipes, each gated; pipes already there
// are kept. The route's address.
infra::Result<infra::path> make_route(const infra::path& link, unsigned address);

}  // namespace jqq
