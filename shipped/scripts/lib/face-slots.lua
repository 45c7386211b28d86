-- usage: install(device, model) — the panel step of an instrument's attach profile
-- An instrument's face names its controls and pictures as slots under its panel node;
-- this step links them to the device when the face opens: under each slot, src/0 the
-- verb it runs (when it runs one) and then the values it shows, in order, and the
-- slot's ctrl/ values. install() gives the device <device>/face/panel (the kind) and
-- <device>/face/link <panel>, which /scripts/lib/panel runs once the face is open.
local M = {}

-- A verb the table names that the instrument has under another name: its own command
-- that does the job.
M.stand_ins = { refresh = "cmds/get_status", restart = "cmds/reboot", ["set-params"] = "bin/edit-params" }

local function drive_form(slot, verb, channel)
  return { slot = slot, verb = verb, fixed = { channel = channel }, defaults = { mode = "off", duty = "1000" } }
end

-- The drive's slots; the parameters button only where the drive has a parameter block,
-- its window opened for this device (the address quoted as one word).
local function k512_slots(device)
  local running = "calib align running braking direct starting"
  local slots = {
    { slot = "choice-ext-ctrl", verb = "set-ext-ctrl-mode", values = { "status/extCtrlMode" } },
    { slot = "group-comm", values = { "status/extCtrlMode" }, ctrl = { when = "comm" } },
    { slot = "group-mode", values = { "status/focState" }, ctrl = { when = "idle" } },
    { slot = "choice-mode", verb = "set-mode", values = { "ctrl/mode" } },
    { slot = "choice-direction", verb = "set-direction", values = { "params/RotDir" } },
    { slot = "setpoint-speed", verb = "set-speed", values = { "status/targetVelocity" } },
    { slot = "setpoint-torque", verb = "set-torque", values = { "status/targetTorque" } },
    { slot = "setpoint-press", verb = "set-press", values = { "status/targetPress" } },
    { slot = "setpoint-throttle", verb = "set-throttle", values = { "status/targetThrottle" } },
    { slot = "button-motor-start", verb = "start-motor", values = { "status/focState" }, ctrl = { when = "idle" } },
    { slot = "button-motor-stop", verb = "stop-motor", values = { "status/focState" }, ctrl = { when = running } },
    { slot = "button-reset-fault", verb = "ack-fault" },
    { slot = "button-restart", verb = "restart" },
    { slot = "button-firmware", verb = "upgrade", ctrl = { args = "gui" } },
    { slot = "setpoint-trace-skip", values = { "ctrl/trace-skip" } },
    { slot = "button-capture", verb = "capture" },
    { slot = "choice-script", values = { "ctrl/script" } },
    { slot = "button-script-run", verb = "run-script", values = { "status/focState" }, ctrl = { when = "idle" } },
    { slot = "graph-speed", values = { "status/targetVelocity", "status/rampedVelocity", "status/shaftVelocity" },
      ctrl = { points = "600" } },
    { slot = "graph-current",
      values = { "status/setCurrent", "status/phaseCurrent", "status/qCurrent", "status/dCurrent" },
      ctrl = { points = "600" } },
    { slot = "graph-drive", values = { "status/dcVoltage", "status/modulation" },
      ctrl = { right = "modulation", points = "600" } },
    { slot = "graph-temp", values = { "status/tempExt" }, ctrl = { points = "600" } },
    -- A trace is the capture's passes; the trace block holds only the last one.
    { slot = "graph-trace-current", values = { "capture/iA", "capture/iB", "capture/iC" } },
    { slot = "graph-trace-voltage", values = { "capture/uAN", "capture/uBN", "capture/uCN" } },
    { slot = "graph-script", ctrl = { points = "900" } },
  }
  if exists(device .. "/params") then
    slots[#slots + 1] = { slot = "button-parameters", verb = "/bin/panel",
      ctrl = { args = "bldc-foc-params " .. M.quote_word(device) .. " --window" } }
  end
  return slots
end

M.faces = {
  k512 = {
    kind = "device/bldc-foc",
    own = { ["ctrl/trace-skip"] = "0", ["ctrl/script"] = "0" },
    slots = k512_slots,
  },
  k501 = {
    kind = "device/hvac-tester",
    slots = {
      drive_form("form-io-diode-a", "set-io", "diode_a"),
      drive_form("form-io-diode-c", "set-io", "diode_c"),
      drive_form("form-io-comp-pwr", "set-io", "comp_pwr"),
      drive_form("form-io-therm-ctrl", "set-io", "therm_ctrl"),
      drive_form("form-motor-1", "set-motor", "mot1"),
      drive_form("form-motor-2", "set-motor", "mot2"),
      drive_form("form-motor-3", "set-motor", "mot3"),
      drive_form("form-motor-c", "set-motor", "motc"),
      { slot = "form-vent", verb = "set-vent" },
      { slot = "button-clear-faults", verb = "clear-faults" },
      { slot = "button-status", verb = "refresh" },
      { slot = "button-restart", verb = "restart" },
      { slot = "button-firmware", verb = "upgrade", ctrl = { args = "gui" } },
      { slot = "table-status", values = { "status" } },
    },
  },
  k510 = {
    kind = "device/virela-evap",
    own = { ["ctrl/sniff"] = "0" },
    slots = {
      { slot = "button-parameters", verb = "set-params" },
      { slot = "button-status", verb = "refresh" },
      { slot = "flag-sniff", verb = "sniff", values = { "ctrl/sniff" }, ctrl = { on = "on", off = "off" } },
      { slot = "button-restart", verb = "restart" },
      { slot = "button-firmware", verb = "upgrade", ctrl = { args = "gui" } },
      { slot = "graph-trend", values = { "status/TempExt", "status/VentPerf" },
        ctrl = { right = "VentPerf", points = "600" } },
      { slot = "graph-state",
        values = { "status/VorkaHeatOn", "status/VorkaACOn", "status/ACOn", "status/ACFrozen", "status/MotFault" },
        ctrl = { lanes = "1", points = "600" } },
      { slot = "log-can", values = { "can" } },
      { slot = "table-status", values = { "status" } },
      { slot = "table-heat-status", values = { "heat-status" } },
    },
  },
}

-- A word of a command line as the console splits it: quoted when it holds a blank, a
-- quote or a backslash, or is empty.
function M.quote_word(text)
  text = tostring(text)
  if text ~= "" and not text:find("[ \t\n\r\\\"']") then return text end
  return '"' .. text:gsub("[\\\"]", "\\%0") .. '"'
end

-- Where the verb the table names stands on this device: bin/<name>, cmds/<name>, its
-- stand-in, or (when the instrument has none yet) bin/<name>, which leaves the control
-- unavailable until something publishes it.
function M.verb(device, name)
  if name:sub(1, 1) == "/" then return name end
  for _, at in ipairs({ "bin/" .. name, "cmds/" .. name, M.stand_ins[name] }) do
    if exists(device .. "/" .. at) then return device .. "/" .. at end
  end
  return device .. "/bin/" .. name
end

-- Makes at a link to target, replacing one that points elsewhere.
local function link(target, at)
  if link_target(at) == target then return true end
  if exists(at) or link_target(at) then
    local ok, why = rm(at)
    if not ok then return nil, why end
  end
  return symlink(target, at)
end

local function dir(at)
  if exists(at) then return true end
  return mkdir(at)
end

local function put_all(at, values)
  local names = {}
  for name in pairs(values) do names[#names + 1] = name end
  table.sort(names)
  for _, name in ipairs(names) do
    local ok, why = put(at .. "/" .. name, tostring(values[name]))
    if not ok then return nil, name .. ": " .. tostring(why) end
  end
  return true
end

-- Links one slot under the panel; answers nil and why when a node could not be made.
function M.link_slot(device, panel, entry)
  local at = panel .. "/" .. entry.slot
  if not exists(at) then return nil, at .. ": the face has no such slot" end
  local ok, why = dir(at .. "/src")
  if not ok then return nil, why end
  local inputs = {}
  if entry.verb then inputs[#inputs + 1] = M.verb(device, entry.verb) end
  for _, value in ipairs(entry.values or {}) do inputs[#inputs + 1] = device .. "/" .. value end
  for i, target in ipairs(inputs) do
    ok, why = link(target, at .. "/src/" .. (i - 1))
    if not ok then return nil, entry.slot .. ": " .. tostring(why) end
  end
  for _, group in ipairs({ "fixed", "defaults" }) do
    if entry[group] then
      ok, why = dir(at .. "/ctrl/" .. group)
      if ok then ok, why = put_all(at .. "/ctrl/" .. group, entry[group]) end
      if not ok then return nil, entry.slot .. ": " .. tostring(why) end
    end
  end
  if entry.ctrl then
    ok, why = dir(at .. "/ctrl")
    if ok then ok, why = put_all(at .. "/ctrl", entry.ctrl) end
    if not ok then return nil, entry.slot .. ": " .. tostring(why) end
  end
  return true
end

-- Links the face's slots when the panel is of the face's kind; any other panel (the
-- generic frame, a layout) is left alone.
function M.link(device, panel, face)
  local kind = tostring(read(panel .. "/kind") or ""):gsub("%s+$", "")
  if kind ~= face.kind and kind ~= face.kind:match("[^/]+$") then return true end
  for name, value in pairs(face.own or {}) do
    local at = device .. "/" .. name
    if not exists(at) and dir(at:match("^(.*)/[^/]+$")) then put(at, value) end
  end
  local slots = face.slots
  if type(slots) == "function" then slots = slots(device) end
  local failed = {}
  for _, entry in ipairs(slots) do
    local ok, why = M.link_slot(device, panel, entry)
    if not ok then failed[#failed + 1] = why end
  end
  if #failed > 0 then return nil, table.concat(failed, "; ") end
  return true
end

-- Run as <device>/face/link <panel>.
function M.run(device, model, args)
  local face = M.faces[model]
  local panel = args and args[1]
  if face == nil then
    print("\27[91m" .. tostring(model) .. ": no face slots for this model\27[0m")
    return 1
  end
  if panel == nil or #args > 1 then
    print("\27[91musage: link <panel>\27[0m")
    return 1
  end
  local ok, why = M.link(device, tostring(node(panel)), face)
  if not ok then
    print("\27[91m" .. tostring(why) .. "\27[0m")
    return 1
  end
  return 0
end

local function quoted(text) return string.format("%q", tostring(text)) end

-- The device's face/panel and face/link, once.
function M.install(device, model)
  local face = M.faces[model]
  if face == nil then return nil, tostring(model) .. ": no face slots for this model" end
  local ok, why = dir(device .. "/face")
  if not ok then return nil, why end
  put(device .. "/face/panel", face.kind)
  if exists(device .. "/face/link") then return true end
  local source = "return use(\"/scripts/lib/face-slots\").run(" .. quoted(device) .. ", " .. quoted(model) .. ", arg)"
  return mkverb(device .. "/face/link", source, "<panel> — link the face's slots to " .. device)
end

return M
