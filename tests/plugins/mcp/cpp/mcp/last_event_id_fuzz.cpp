// Fuzz target for the Last-Event-ID parser: a value is taken exactly when it is the
// session's id, ":" and decimal digits fitting 64 bits, and the number read is theirs;
// the id a frame carries reads back as its sequence.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/mcp/cpp/mcp/event_stream.hpp"
#include "tests/fuzz/fuzz_input.hpp"
#include "tests/plugins/mcp/cpp/mcp/decimal_reference.hpp"

namespace {

using fuzz::require;

const std::string session(64, 'c');

// The digits' value after the session's id and colon, when it fits 64 bits.
std::optional<std::uint64_t> reference(std::string_view text) {
    if (!text.starts_with(session + ":")) return std::nullopt;
    text.remove_prefix(session.size() + 1);
    return mcp::testing::decimal_reference(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(fuzz::input(data, size));
    require(mcp::parse_last_event_id(text, session) == reference(text));
    // The input as what follows the session's id and colon.
    const std::string given = session + ":" + text;
    const std::optional<std::uint64_t> sequence = mcp::parse_last_event_id(given, session);
    require(sequence == reference(given));
    if (sequence) {
        mcp::Events::Event event{.sequence = *sequence, .uri = std::make_shared<const std::string>(text)};
        const std::string frame = mcp::event_frame(session, event);
        require(frame.starts_with("id: "));
        const std::string id = frame.substr(4, frame.find('\n') - 4);
        require(mcp::parse_last_event_id(id, session) == sequence);
        require(id.size() == session.size() + 1 + std::to_string(*sequence).size());
        require(frame.ends_with("}}\n\n"));
    }
    return 0;
}
