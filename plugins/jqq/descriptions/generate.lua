-- Turns protocol descriptions into the protocol's command modules and the C++ source
-- that declares them as shipped files.
--   lua5.4 generate.lua <source.cpp> <module folder> <description>... [--shipped <description>...]
-- The descriptions after --shipped are another component's, whose modules ship as files:
-- the source declares only what their commands do.
-- A description is lines of words; "#" starts a comment:
--   protocol <name> [caption words]
--   multicast <group> <port>            where the protocol is heard (discovery)
--   usb <vid> <pid>                     a USB identity of the protocol's instruments
--   record <name> <bytes>               a fixed record, its fields on the lines below:
--     <field> <format> [bytes]          in order, each after the one before
--   command <name> <number> <effect> [gloss]  one request and its reply; the effect is
--                                       reads, changes (the instrument's state: a session
--                                       below poweruser may not send it) or opens (changes
--                                       when its flags make or empty a file)
--     in <part> <format> [bytes]        the request's parts, in order
--     out <part> <format> [bytes]       the reply's parts after the status byte
-- Formats: u8 u16 u32 u64 i8 i16 i32 i64 f32 f64, text N (NUL-padded), bytes N; in a
-- command also path (text and a NUL), rest (the bytes left), a record's name, and a
-- record's name with [] (records up to the end).
local effects = { reads = true, changes = true, opens = true }
local widths = { u8 = 1, u16 = 2, u32 = 4, u64 = 8, i8 = 1, i16 = 2, i32 = 4, i64 = 8, f32 = 4, f64 = 8 }
local tail = { path = true, rest = true }

local function fail(file, line, text)
  io.stderr:write(file .. ":" .. line .. ": " .. text .. "\n")
  os.exit(1)
end

local function words_of(text)
  local words = {}
  for w in text:gmatch("%S+") do words[#words + 1] = w end
  return words
end

local function parse(file)
  local handle = assert(io.open(file, "rb"))
  local description = { records = {}, record_order = {}, commands = {}, usb = {}, file = file:match("[^/]+$") }
  local record, command
  local numbers = {}
  local n = 0
  for raw in handle:lines() do
    n = n + 1
    local text = raw:gsub("#.*$", "")
    local w = words_of(text)
    local indented = raw:match("^%s") ~= nil
    if #w == 0 then
      -- blank
    elseif not indented and w[1] == "protocol" and w[2] then
      description.name = w[2]
      description.caption = table.concat(w, " ", 3)
    elseif not indented and w[1] == "multicast" and w[3] then
      description.group, description.port = w[2], math.tointeger(tonumber(w[3]))
      if not description.port then fail(file, n, "a multicast port is a whole number") end
    elseif not indented and w[1] == "usb" and w[3] then
      local vid, pid = math.tointeger(tonumber(w[2])), math.tointeger(tonumber(w[3]))
      if not vid or not pid or vid < 1 or vid > 0xFFFF or pid < 1 or pid > 0xFFFF then
        fail(file, n, "a USB identity is a vendor and a product id, 1 to 0xFFFF each")
      end
      description.usb[#description.usb + 1] = { vid = vid, pid = pid }
    elseif not indented and w[1] == "record" and w[3] then
      local size = math.tointeger(tonumber(w[3]))
      if not size or size < 1 then fail(file, n, "a record's size is a whole number of bytes") end
      if description.records[w[2]] then fail(file, n, "record " .. w[2] .. " is described twice") end
      record, command = { name = w[2], size = size, fields = {}, at = 0 }, nil
      description.records[w[2]] = record
      description.record_order[#description.record_order + 1] = record
    elseif not indented and w[1] == "command" and w[3] then
      local number = math.tointeger(tonumber(w[3]))
      if not number or number < 0 or number > 64535 then
        fail(file, n, "a command number is a whole number from 0 to 64535")
      end
      if numbers[number] then fail(file, n, "command number " .. number .. " is taken by " .. numbers[number]) end
      if not effects[w[4]] then fail(file, n, "say what " .. w[2] .. " does after its number: reads, changes or opens") end
      numbers[number] = w[2]
      command = { name = w[2], number = number, effect = w[4], gloss = table.concat(w, " ", 5), request = {}, reply = {} }
      record = nil
      description.commands[#description.commands + 1] = command
    elseif indented and record then
      local format, size = w[2], math.tointeger(tonumber(w[3] or ""))
      local width = widths[format] or ((format == "text" or format == "bytes") and size)
      if not width or width < 1 then fail(file, n, "field " .. tostring(w[1]) .. ": unknown format or size") end
      if record.at + width > record.size then fail(file, n, "field " .. w[1] .. " does not fit in " .. record.name) end
      record.fields[#record.fields + 1] = { name = w[1], offset = record.at, format = format, size = size }
      record.at = record.at + width
    elseif indented and command and (w[1] == "in" or w[1] == "out") and w[3] then
      local parts = w[1] == "in" and command.request or command.reply
      local last = parts[#parts]
      if last and last.variable then fail(file, n, last.name .. " takes the rest: nothing can follow it") end
      local format, size = w[3], math.tointeger(tonumber(w[4] or ""))
      local part = { name = w[2], format = format, size = size }
      local many = format:match("^(.-)%[%]$")
      if widths[format] then
        -- fixed
      elseif format == "text" or format == "bytes" then
        if not size or size < 1 then fail(file, n, part.name .. ": " .. format .. " needs a size in bytes") end
      elseif tail[format] then
        part.variable = format == "rest"
      elseif many and description.records[many] then
        part.format, part.record, part.many, part.variable = "records", many, true, true
      elseif description.records[format] then
        part.format, part.record = "record", format
      else
        fail(file, n, part.name .. ": unknown format " .. format)
      end
      parts[#parts + 1] = part
    else
      fail(file, n, "cannot read this line: " .. raw)
    end
  end
  handle:close()
  if not description.name then fail(file, n, "the description names no protocol") end
  return description
end

local function quoted(s) return string.format("%q", s) end

local function field_text(f)
  local t = "{ name = " .. quoted(f.name) .. ", format = " .. quoted(f.format)
  if f.offset then t = t .. ", offset = " .. f.offset end
  if f.size then t = t .. ", size = " .. f.size end
  if f.record then t = t .. ", record = " .. quoted(f.record) end
  return t .. " }"
end

local function module_text(d)
  local out = {
    "-- Generated from the protocol description " .. d.file .. "; do not edit: change the description.",
    "return use(\"/protocols/registered/jqq/lib/command\").module({",
    "  name = " .. quoted(d.name) .. ",",
    "  caption = " .. quoted(d.caption) .. ",",
  }
  if d.group then
    out[#out + 1] = "  group = " .. quoted(d.group) .. ","
    out[#out + 1] = "  port = " .. d.port .. ","
  end
  out[#out + 1] = "  usb = {"
  for _, id in ipairs(d.usb) do out[#out + 1] = string.format("    { vid = 0x%04x, pid = 0x%04x },", id.vid, id.pid) end
  out[#out + 1] = "  },"
  out[#out + 1] = "  records = {"
  for _, r in ipairs(d.record_order) do
    out[#out + 1] = "    [" .. quoted(r.name) .. "] = { size = " .. r.size .. ", fields = {"
    for _, f in ipairs(r.fields) do out[#out + 1] = "      " .. field_text(f) .. "," end
    out[#out + 1] = "    } },"
  end
  out[#out + 1] = "  },"
  out[#out + 1] = "  commands = {"
  for _, c in ipairs(d.commands) do
    out[#out + 1] = "    { name = " .. quoted(c.name) .. ", number = " .. c.number .. ", effect = " .. quoted(c.effect)
      .. ", gloss = " .. quoted(c.gloss) .. ","
    for _, side in ipairs({ "request", "reply" }) do
      out[#out + 1] = "      " .. side .. " = {"
      for _, p in ipairs(c[side]) do out[#out + 1] = "        " .. field_text(p) .. "," end
      out[#out + 1] = "      },"
    end
    out[#out + 1] = "    },"
  end
  out[#out + 1] = "  },"
  out[#out + 1] = "})"
  return table.concat(out, "\n") .. "\n"
end

local function bytes_text(s)
  local lines, line = {}, {}
  for i = 1, #s do
    line[#line + 1] = string.format("0x%02x,", s:byte(i))
    if #line == 16 then
      lines[#lines + 1] = "    " .. table.concat(line)
      line = {}
    end
  end
  if #line > 0 then lines[#lines + 1] = "    " .. table.concat(line) end
  return table.concat(lines, "\n")
end

local source, folder = arg[1], arg[2]
if not source or not folder or not arg[3] then
  io.stderr:write("usage: lua5.4 generate.lua <source.cpp> <module folder> <description>...\n")
  os.exit(2)
end
local cpp = {
  "// Generated by plugins/jqq/descriptions/generate.lua; do not edit: change the descriptions.",
  "#include <cstddef>",
  "#include <string_view>",
  "",
  "#include \"infra/plugins/declarations.hpp\"",
  "#include \"plugins/jqq/cpp/jqq/command_gate.hpp\"",
  "",
  "namespace {",
  "",
}
local declared, commands = {}, {}
local shipped_elsewhere = false
for i = 3, #arg do
  if arg[i] == "--shipped" then
    shipped_elsewhere = true
  else
    local d = parse(arg[i])
    local text = module_text(d)
    local handle = assert(io.open(folder .. "/" .. d.name .. ".lua", "wb"))
    handle:write(text)
    handle:close()
    if not shipped_elsewhere then
      cpp[#cpp + 1] = "// protocols/registered/jqq/lib/" .. d.name
      cpp[#cpp + 1] = "const unsigned char module_" .. (i - 2) .. "[] = {\n" .. bytes_text(text) .. "\n    0};"
      cpp[#cpp + 1] = ""
      declared[#declared + 1] = { d.name, i - 2, #text }
    end
    for _, c in ipairs(d.commands) do
      commands[#commands + 1] = string.format("    {%d, %q, jqq::Effect::%s},", c.number, c.name, c.effect)
    end
  end
end
local records = {}
for _, m in ipairs(declared) do
  records[#records + 1] = string.format("    {\"protocols/registered/jqq/lib/%s\", text_of(module_%d, %d), {}, {}},", m[1], m[2], m[3])
end
cpp[#cpp + 1] = [=[
std::string_view text_of(const unsigned char* bytes, std::size_t size) {
    return {reinterpret_cast<const char*>(bytes), size};
}

const infra::ShippedFile modules[] = {
]=] .. table.concat(records, "\n") .. [=[

};

// What each described command does to the instrument, for the route's gate.
const jqq::CommandEffect commands[] = {
]=] .. table.concat(commands, "\n") .. [=[

};

[[maybe_unused]] const bool declared = [] {
    for (const auto& module : modules) infra::declare_shipped_file(module);
    jqq::declare_commands(commands);
    return true;
}();

}  // namespace]=]
local text = table.concat(cpp, "\n") .. "\n"
local old = io.open(source, "rb")
if old then
  local same = old:read("a") == text
  old:close()
  if same then return end
end
local handle = assert(io.open(source, "wb"))
handle:write(text)
handle:close()
