// The payload readers of the generated command modules (lib/command over lib/codec) on
// the Lua engine: any bytes read as any command's request or reply, or as any record,
// either refuse with a reason or give values that write back to as many bytes and read
// back to the same values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_input.hpp"
#include "tests/shipped/fuzz/lua_bench.hpp"

namespace {

// Loading builds two lists: cases, one for each request or reply that has parts, and layouts, one
// for each record. Record names are sorted because pairs has no fixed order, and a saved input
// must pick the same record on every run. fixed gives nil as soon as one part has no set length,
// and such a case is never cut or padded. check takes one index across both lists: with 40 cases
// and 10 layouts, 32773 would turn fitting on and give 32773 % 50 + 1 = 24, a case, while 45 would
// give 46, the sixth layout.
constexpr std::string_view prelude = R"lua(
local lib = "/protocols/registered/jqq/lib/"
codec, command = use(lib .. "codec"), use(lib .. "command")
cases, layouts = {}, {}
local widths = { u8 = 1, u16 = 2, u32 = 4, u64 = 8, i8 = 1, i16 = 2, i32 = 4, i64 = 8, f32 = 4, f64 = 8 }
-- The payload's length where every part has a fixed one.
local function fixed(m, parts)
  local n = 0
  for _, part in ipairs(parts) do
    local w = widths[part.format] or ((part.format == "text" or part.format == "bytes") and part.size)
    if part.format == "record" then w = m.records[part.record].size end
    if not w then return nil end
    n = n + w
  end
  return n
end
for _, name in ipairs({ "disco", "k17", "mfs", "jqq" }) do
  local m = use(lib .. name)
  for _, c in ipairs(m.commands) do
    for _, side in ipairs({ "request", "reply" }) do
      if #c[side] > 0 then
        cases[#cases + 1] = { module = m, parts = c[side], what = name .. " " .. c.name .. " " .. side, size = fixed(m, c[side]) }
      end
    end
  end
  local names = {}
  for record in pairs(m.records) do names[#names + 1] = record end
  table.sort(names)
  for _, record in ipairs(names) do layouts[#layouts + 1] = { layout = m.records[record], what = name .. " " .. record } end
end
if #cases == 0 or #layouts == 0 then error("no command parts or records to read") end

-- Values alike, a NaN alike to a NaN.
function same(a, b)
  if type(a) ~= type(b) then return false end
  if type(a) == "number" then return a == b or (a ~= a and b ~= b) end
  if type(a) ~= "table" then return a == b end
  for k, v in pairs(a) do if not same(v, b[k]) then return false end end
  for k in pairs(b) do if a[k] == nil then return false end end
  return true
end

local function refused(why, what)
  if type(why) ~= "string" or why == "" then error(what .. ": refused without a reason") end
  return "refused"
end

-- The bytes cut or padded to n, so that a fixed layout is read past its length check.
local function fit(bytes, n) return (bytes .. string.rep("\0", n)):sub(1, n) end

function check(pick, bytes)
  local fitted = pick >= 0x8000
  pick = pick % (#cases + #layouts) + 1
  if pick <= #cases then
    local case = cases[pick]
    if fitted and case.size then bytes = fit(bytes, case.size) end
    local values, why = command.decode(case.module, case.parts, bytes)
    if not values then return refused(why, case.what) end
    local again, failed = command.encode(case.module, case.parts, values)
    if not again then error(case.what .. ": what was read does not write back: " .. tostring(failed)) end
    if #again ~= #bytes then error(case.what .. ": " .. #bytes .. " bytes read write back as " .. #again) end
    local back = command.decode(case.module, case.parts, again)
    if not back or not same(values, back) then error(case.what .. ": what was written reads back otherwise") end
    return "read"
  end
  local case = layouts[pick - #cases]
  if fitted then bytes = fit(bytes, case.layout.size) end
  local values, why = codec.decode(case.layout, bytes)
  if not values then
    if #bytes == case.layout.size then error(case.what .. ": a record of its own size was refused: " .. tostring(why)) end
    return refused(why, case.what)
  end
  local again, failed = codec.encode(case.layout, values)
  if not again or #again ~= case.layout.size then error(case.what .. ": the record does not write back: " .. tostring(failed)) end
  if not same(values, codec.decode(case.layout, again)) then error(case.what .. ": the record reads back otherwise") end
  return "read"
end
)lua";

// Words reach the script as text, hence tonumber for the pick; the payload is passed on as raw
// bytes. check is a global of the prelude, so this separate chunk can call it.
constexpr std::string_view one = "return check(tonumber(arg[1]), arg[2])";

}  // namespace

// Every input runs the engine several times: the replay in every build tries fewer.
extern "C" int fuzz_replay_mutations() { return 2000; }

// The checks themselves are in the prelude's check: it decodes, encodes and decodes again, then
// compares lengths and values. It does not ask for identical bytes, only for as many of them with
// the same meaning. Any mismatch raises an error there, and print ends the run on it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static shipped_fuzz::LuaBench lua(prelude);
    const std::string_view bytes = fuzz::input(data, size);
    // Exactly two bytes are enough: the rest is then an empty payload, which is either refused or,
    // when fitted to a fixed size, padded with NULs.
    if (bytes.size() < 2) return 0;
    // Two bytes pick what the rest is read as, and whether it is first cut to that length.
    const unsigned pick = static_cast<unsigned char>(bytes[0]) | static_cast<unsigned char>(bytes[1]) << 8;
    // The low byte comes first, so input bytes 05 80 make 0x8005 and are passed as "32773". The
    // high bit asks for fitting, and it stays in the number when the index is taken.
    const std::string said = lua.print(one, {std::to_string(pick), std::string(bytes.substr(2))});
    // A refusal is a valid outcome, since check has already made sure it carries a reason. Any
    // other text would mean that check printed something or returned by an unexpected way.
    fuzz::require(said == "read" || said == "refused");
    lua.collect();
    return 0;
}
