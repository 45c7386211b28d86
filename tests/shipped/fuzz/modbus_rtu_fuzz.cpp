// The Modbus RTU reply search (lib/rtu's find_reply and looks_like_mbap) on the Lua engine
// over any bytes: it finds what a plain reading of the RTU rules finds, the first place
// where the unit's address, the function (or its exception), a length that fits and a
// right CRC meet.
#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/fuzz/fuzz_input.hpp"
#include "tests/shipped/fuzz/lua_bench.hpp"

namespace {

constexpr std::string_view prelude = R"lua(
rtu = use("/protocols/registered/modbus/lib/rtu")
function hex(s) return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end)) end
function search(buffer, unit, fn, count)
  local pdu, after = rtu.find_reply(buffer, tonumber(unit), { fn = tonumber(fn), count = tonumber(count) })
  local mbap = rtu.looks_like_mbap(buffer) and "mbap" or "rtu"
  if not pdu then return "none " .. mbap end
  return hex(pdu) .. " " .. after .. " " .. mbap
end
)lua";

std::uint16_t crc16(std::string_view bytes) {
    std::uint16_t crc = 0xFFFF;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit) crc = crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

unsigned at(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }

// The reply's length from its first bytes at i, when they tell it.
std::optional<std::size_t> reply_length(std::string_view b, std::size_t i, unsigned fn, unsigned count) {
    if (i + 1 >= b.size()) return std::nullopt;
    if (at(b, i + 1) == (fn | 0x80)) return 5;
    if (at(b, i + 1) != fn) return std::nullopt;
    if (fn != 0x03) return 8;
    if (i + 2 >= b.size() || at(b, i + 2) != 2 * count) return std::nullopt;
    return 5 + at(b, i + 2);
}

std::string plain_search(std::string_view b, unsigned unit, unsigned fn, unsigned count) {
    const bool mbap = b.size() >= 8 && at(b, 2) == 0 && at(b, 3) == 0 && (at(b, 4) << 8 | at(b, 5)) >= 2 &&
                      (at(b, 4) << 8 | at(b, 5)) == b.size() - 6;
    const std::string kind = mbap ? "mbap" : "rtu";
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (at(b, i) != unit) continue;
        auto length = reply_length(b, i, fn, count);
        if (!length || i + *length > b.size()) continue;
        const std::string_view body = b.substr(i, *length - 2);
        if (crc16(body) != (at(b, i + *length - 2) | at(b, i + *length - 1) << 8)) continue;
        std::string pdu;
        for (unsigned char c : body.substr(1)) pdu += fmt::format("{:02x}", c);
        return fmt::format("{} {} {}", pdu, i + *length + 1, kind);
    }
    return "none " + kind;
}

}  // namespace

// Every input runs the engine several times: the replay in every build tries fewer.
extern "C" int fuzz_replay_mutations() { return 2000; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static shipped_fuzz::LuaBench lua(prelude);
    const std::string_view input = fuzz::input(data, size);
    if (input.size() < 3) return 0;
    // Three bytes say what was asked: the unit, the function, and how many registers a read covers.
    const unsigned unit = 1 + at(input, 0) % 247;
    const unsigned fn = std::array{0x03U, 0x06U, 0x10U}[at(input, 1) % 3];
    const unsigned count = 1 + at(input, 2) % 125;
    const std::string buffer(input.substr(3));
    const std::string script = lua.print("return search(arg[1], arg[2], arg[3], arg[4])",
                                         {buffer, std::to_string(unit), std::to_string(fn), std::to_string(count)});
    const std::string plain = plain_search(buffer, unit, fn, count);
    if (script != plain) shipped_fuzz::LuaBench::fail("lib/rtu found " + script + ", the RTU rules " + plain);
    lua.collect();
    return 0;
}
