// Both halves of network discovery on the Lua engine, over any bytes heard on the group:
// the device half (bin/disco-answer, the script itself) answers every discover request and
// takes only a whole set_net sent to its uid, in as many replies as the codec finds
// requests; the asking half (lib/discovery's ask and publish) keeps only whole answers and
// publishes endpoints with plain names. The link is a stand-in that hands the bytes over in
// the pieces the input asks for, so every way a frame can be split across reads is tried.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "infra/tree/create.hpp"
#include "submodules/libjqq/cpp/jqqproto/frame.hpp"
#include "tests/fuzz/fuzz_input.hpp"
#include "tests/shipped/fuzz/lua_bench.hpp"

namespace {

using jqqproto::bytes_of;

constexpr std::string_view prelude = R"lua(
frame = use("/protocols/registered/jqq/lib/frame")
discovery = use("/protocols/registered/jqq/lib/discovery")
state = "/mnt/mem/fuzz-disco"
link = "/mnt/mem/fuzz-link"
heard, sent = {}, {}
-- The stand-in link: what the group says comes from heard, what is sent goes to sent.
discovery.link = function() return link, false end
local real_reader, real_write = reader, write
function reader(at, mode)
  if at ~= link .. "/in/0" then return real_reader(at, mode) end
  local i = 0
  return {
    next = function() i = i + 1; if heard[i] then return heard[i] end; return nil, "gone" end,
    close = function() end,
  }
end
function write(at, bytes)
  if at ~= link .. "/out/0" then return real_write(at, bytes) end
  sent[#sent + 1] = bytes
  return true
end

function hex(s) return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end)) end
local function dotted(text) return tostring(text):match("^%d+%.%d+%.%d+%.%d+$") ~= nil end

-- Hears the pieces (arg[1] is the stream, arg[2] the piece length, 0 for one piece).
function hear(stream, piece)
  heard, sent = {}, {}
  piece = tonumber(piece)
  if piece == 0 then heard[1] = stream else
    for at = 1, #stream, piece do heard[#heard + 1] = stream:sub(at, at + piece - 1) end
  end
  for name, value in pairs({ serial = "S1", uid = "U1", name = "Virela", ["net/Ports"] = "4004",
                             ["net/ip"] = "127.0.0.1", ["net/dhcp"] = "1", ["net/saved"] = "0" }) do
    put(state .. "/" .. name, value)
  end
end

function check_state()
  local dhcp = tostring(read(state .. "/net/dhcp"))
  if dhcp ~= "0" and dhcp ~= "1" then error("net/dhcp became " .. dhcp) end
  for _, name in ipairs({ "ip", "mask", "gw" }) do
    local text = read(state .. "/net/" .. name)
    if text ~= nil and not dotted(text) then error("net/" .. name .. " became " .. tostring(text)) end
  end
end

-- Asks the group and publishes what answered: the count of answers and of endpoints.
function ask_and_publish()
  local answers, why = discovery.ask(link, "discover", {}, 5)
  if not answers then error("ask failed: " .. tostring(why)) end
  if #sent ~= 1 then error("ask sent " .. #sent .. " requests") end
  local published = 0
  for _, answer in ipairs(answers) do
    local at, refused = discovery.publish(answer)
    if at then
      local name = at:match("^/transports/net/bus/jqq%-(.+)$")
      if not name or name:find("[^%w%-_]") then error("published as " .. at) end
      if not dotted(read(at .. "/ip")) or not tostring(read(at .. "/port")):match("^%d*$") then
        error(at .. " holds " .. tostring(read(at .. "/ip")) .. " port " .. tostring(read(at .. "/port")))
      end
      rm(at)
      published = published + 1
    elseif refused ~= "an answer without a usable uid is not published" then
      error("publish refused: " .. tostring(refused))
    end
  end
  return #answers .. " " .. published
end
)lua";

// The expected side of the comparison: discovers and set_nets are held against the replies of
// disco-answer, answers against what ask kept.
struct Heard {
    std::size_t discovers = 0;  // requests any device answers
    std::size_t set_nets = 0;   // whole set_net requests to U1
    std::size_t answers = 0;    // whole discover answers
};

// What the compiled codec finds in the whole stream.
Heard heard_in(std::string_view stream) {
    Heard heard;
    while (true) {
        // A frame left incomplete at the end of the stream yields no frame, so it ends the loop
        // and counts for nothing.
        auto found = jqqproto::next_frame(bytes_of(stream), false);
        if (!found.frame) break;
        const auto& f = *found.frame;
        const std::string_view payload = jqqproto::text_of(f.payload);
        if (f.cmd == 8100) ++heard.discovers;
        // Taking the uid ahead of the size check is fine, since substr on a shorter payload gives
        // what there is. The uid ends at its first NUL, or fills all 16 bytes: "U1" padded with
        // NULs matches, "U12" does not.
        const std::string_view uid = payload.substr(0, 16);
        if (f.cmd == 8101 && payload.size() == 30 && uid.substr(0, uid.find('\0')) == "U1") ++heard.set_nets;
        if (f.cmd == 9100 && f.error == 0 && payload.size() == 99) ++heard.answers;
        // end is measured from the start of the current view, so this also drops whatever was
        // skipped ahead of the frame.
        stream.remove_prefix(found.end);
    }
    return heard;
}

// The order of the two statics matters: the bench has to make the tree before folders can be made
// in it. The prelude therefore runs before these folders exist and may only define things, not
// touch the state.
shipped_fuzz::LuaBench& bench() {
    static shipped_fuzz::LuaBench lua(prelude);
    static const bool made = [] {
        return infra::unchecked::mkdirp(infra::path("/mnt/mem/fuzz-disco/net"), nullptr, true).has_value() &&
               infra::unchecked::mkdirp(infra::path("/transports/net/bus"), nullptr, true).has_value();
    }();
    if (!made) shipped_fuzz::LuaBench::fail("the state and the endpoint folders could not be made");
    return lua;
}

}  // namespace

// Every input runs the engine several times and the answerer's whole script: the replay in
// every build tries fewer.
extern "C" int fuzz_replay_mutations() { return 500; }

// The same stream is heard twice, first by the answerer and then by ask, and each outcome is
// compared with the counts heard_in took from the unsplit stream. A frame lost or doubled because
// of where the pieces were cut shows up as a difference in those counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& lua = bench();
    const std::string_view input = fuzz::input(data, size);
    if (input.empty()) return 0;
    // The cast keeps bytes above 127 positive. A first byte of 3 with 8 stream bytes after it
    // gives pieces of 3, 3 and 2; a first byte of 0 gives one piece.
    const std::string piece = std::to_string(static_cast<unsigned char>(input[0]));
    const std::string stream(input.substr(1));
    const Heard heard = heard_in(stream);

    // Read once and kept, and only after bench() has made the tree that holds the script.
    static const std::string answerer = [] {
        auto source = infra::unchecked::read(infra::path("/protocols/registered/jqq/bin/disco-answer"));
        if (!source) shipped_fuzz::LuaBench::fail(source.error());
        return *source;
    }();
    lua.print("hear(arg[1], arg[2])", {stream, piece});
    // try_print is needed because the script is meant to end with an error here: it listens until
    // the link is gone. A normal return is as much a failure as any other error.
    auto answered = lua.try_print(answerer, {"/mnt/mem/fuzz-disco"});
    if (answered || answered.error().find("disco-answer: the discovery link went (gone)") == std::string::npos)
        shipped_fuzz::LuaBench::fail("disco-answer ended with " + (answered ? *answered : answered.error()));
    lua.print("check_state()", {});
    // Hex keeps the reply bytes intact through print, which strips a trailing newline from the
    // text it returns.
    const std::string sent = lua.print("return hex(table.concat(sent))", {});
    std::string replies;
    for (std::size_t i = 0; i + 1 < sent.size(); i += 2)
        replies += static_cast<char>(std::stoi(sent.substr(i, 2), nullptr, 16));
    std::size_t discover_replies = 0, set_net_replies = 0;
    std::string_view rest = replies;
    while (!rest.empty()) {
        auto found = jqqproto::next_frame(bytes_of(rest), false);
        // keep_from is a one-based position, so 1 is the very start of rest. Anything but whole
        // frames laid end to end fails here, a cut last frame included.
        if (!found.frame || found.keep_from != 1)
            shipped_fuzz::LuaBench::fail("disco-answer sent bytes that are not whole frames");
        const auto& f = *found.frame;
        // The bits above the low seven of the status are the source: 0x85 shifted right by 7 gives
        // 1, with 5 left as the destination.
        fuzz::require(f.error == 0 && (f.status >> 7) == 1 && (f.cmd == 9100 || f.cmd == 9101));
        ++(f.cmd == 9100 ? discover_replies : set_net_replies);
        rest.remove_prefix(found.end);
    }
    // Exact equality catches both a request left unanswered and a reply to something that should
    // have been ignored.
    if (discover_replies != heard.discovers || set_net_replies != heard.set_nets)
        shipped_fuzz::LuaBench::fail(fmt::format("disco-answer sent {} and {} replies for {} and {} requests",
                                                 discover_replies, set_net_replies, heard.discovers, heard.set_nets));

    // The second hear is needed for its empty sent table: ask_and_publish insists on exactly one
    // request sent, and the answerer's replies would be counted too.
    lua.print("hear(arg[1], arg[2])", {stream, piece});
    const std::string asked = lua.print("return ask_and_publish()", {});
    // asked holds two counts, answers and then endpoints, so "3 2" is compared as "3". The second
    // may be smaller, since an answer without a usable uid is kept but not published.
    if (asked.substr(0, asked.find(' ')) != std::to_string(heard.answers))
        shipped_fuzz::LuaBench::fail(fmt::format("ask kept {} answers of {} whole ones", asked, heard.answers));
    lua.collect();
    return 0;
}
