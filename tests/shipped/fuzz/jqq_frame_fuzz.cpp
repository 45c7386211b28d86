// The script deframer (lib/frame) on the Lua engine over any bytes: it finds what the
// compiled codec finds, in both modes, and walking a buffer frame by frame as the pumps do
// it hands over the same frames and keeps the same tail.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "submodules/libjqq/cpp/jqqproto/frame.hpp"
#include "tests/fuzz/fuzz_input.hpp"
#include "tests/shipped/fuzz/lua_bench.hpp"

namespace {

using jqqproto::bytes_of;

constexpr std::string_view prelude = R"lua(
frame = use("/protocols/registered/jqq/lib/frame")
function hex(s) return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end)) end
)lua";

constexpr std::string_view deframe = R"lua(
local f, e, k = frame.next_frame(arg[1], arg[2] == "1")
if not f then return string.format("none %d %d", e, k) end
if f.source ~= (f.status >> 7) & 0x7F or f.destination ~= f.status & 0x7F then error("source and destination disagree with the status") end
return string.format("%d %d %d %s %d %d", f.cmd, f.status, f.error, hex(f.payload), e, k))lua";

// Each frame's command and payload length, then the length of what is kept.
constexpr std::string_view walk = R"lua(
local seen = {}
local rest = frame.each_frame(arg[1], false, function(f) seen[#seen + 1] = f.cmd .. ":" .. #f.payload end)
return table.concat(seen, " ") .. " | " .. #rest)lua";

std::string compiled_deframe(std::string_view buffer, bool expire) {
    auto found = jqqproto::next_frame(bytes_of(buffer), expire);
    if (!found.frame) return fmt::format("none {} {}", found.end, found.keep_from);
    const auto& f = *found.frame;
    std::string payload;
    for (unsigned char c : jqqproto::text_of(f.payload)) payload += fmt::format("{:02x}", c);
    return fmt::format("{} {} {} {} {} {}", f.cmd, f.status, f.error, payload, found.end, found.keep_from);
}

std::string compiled_walk(std::string_view buffer) {
    std::string seen;
    while (true) {
        auto found = jqqproto::next_frame(bytes_of(buffer), false);
        if (!found.frame) {
            buffer.remove_prefix(found.keep_from - 1);
            break;
        }
        seen += fmt::format("{}{}:{}", seen.empty() ? "" : " ", found.frame->cmd, found.frame->payload.size());
        buffer.remove_prefix(found.end);
    }
    return fmt::format("{} | {}", seen, buffer.size());
}

}  // namespace

// Every input runs the engine several times: the replay in every build tries fewer.
extern "C" int fuzz_replay_mutations() { return 2000; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static shipped_fuzz::LuaBench lua(prelude);
    const std::string buffer(fuzz::input(data, size));
    for (bool expire : {false, true}) {
        const std::string script = lua.print(deframe, {buffer, expire ? "1" : "0"});
        const std::string compiled = compiled_deframe(buffer, expire);
        if (script != compiled) shipped_fuzz::LuaBench::fail("lib/frame found " + script + ", the codec " + compiled);
    }
    const std::string script = lua.print(walk, {buffer});
    const std::string compiled = compiled_walk(buffer);
    if (script != compiled) shipped_fuzz::LuaBench::fail("lib/frame walked " + script + ", the codec " + compiled);
    lua.collect();
    return 0;
}
