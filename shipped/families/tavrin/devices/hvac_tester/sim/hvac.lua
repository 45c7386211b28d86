-- The k501 HVAC tester as a JQQ peer on this machine: [port] [unit] [options].
-- Its status block is under <state>/blocks/status. The tester drives an air
-- conditioner's parts on its bench: the compressor's power output (comp_pwr) cycles on
-- and off under the thermostat output (therm_ctrl), drawing its start-up surge and
-- then a running current that follows the duty; the two diode outputs draw what their
-- duty gives; each flap motor whose mode is on or pwm moves its position at a speed set
-- by its duty, back and forth between its end stops, drawing current while it moves.
-- Change IoMode, IoDuty, MotorMode or MotorDuty in the block to drive other parts, or
-- send set_io and set_motor (a channel, a mode and a duty) as the console does; set_vent
-- sets the blower's 0-10 V output (under <state>/vent) and clear_faults clears Faults.
local sim = use("/families/tavrin/sim/jqq-device.lua")
local k501 = use("/protocols/registered/jqq/lib/k501")

local cycle_on, cycle_off = 20, 10 -- seconds of the thermostat's compressor cycle
local travel = 1000 -- steps between a flap motor's end stops

local M = {}

local function list(text)
  local out = {}
  for word in tostring(text or ""):gmatch("%S+") do out[#out + 1] = word end
  return out
end

function M.start(s)
  s.hvac = { clock = 0, compressor_since = nil, direction = { 1, 1, -1, 1 } }
  put(s.state .. "/vent", "0")
end

local modes = { [0] = "off", "on", "pwm" }

-- One entry of a status list changed: the output's or the motor's mode and duty.
local function drive(mode_field, duty_field, what)
  return function(s, v)
    if v.channel > 3 or modes[v.mode] == nil or v.duty > 1000 then return sim.refused_value end
    local current = s:some("status", { mode_field, duty_field })
    local mode_list, duty_list = list(current[mode_field]), list(current[duty_field])
    mode_list[v.channel + 1], duty_list[v.channel + 1] = modes[v.mode], tostring(v.duty)
    s:put("status", { [mode_field] = table.concat(mode_list, " "), [duty_field] = table.concat(duty_list, " ") })
    s:event(what .. " " .. v.channel .. " " .. modes[v.mode] .. " " .. v.duty)
    return 0, ""
  end
end

-- The commands that carry no block, by name.
M.commands = {
  set_io = drive("IoMode", "IoDuty", "output"),
  set_motor = drive("MotorMode", "MotorDuty", "flap motor"),
  set_vent = function(s, v)
    if v.volts ~= v.volts or v.volts < 0 or v.volts > 10 then return sim.refused_value, "" end
    put(s.state .. "/vent", string.format("%.2f", v.volts))
    s:event(string.format("blower %.2f V", v.volts))
    return 0, k501.reply("set_vent", { volts = v.volts })
  end,
  clear_faults = function(s)
    s:put("status", { Faults = 0 })
    s:event("faults cleared")
    return 0, ""
  end,
}

function M.command(s, cmd, payload)
  local c = k501.by_number[cmd]
  local answer = c and M.commands[c.name]
  if not answer then return nil end
  local values = k501.read_request(c.name, payload)
  if not values then return sim.refused_length, "" end
  return answer(s, values)
end

function M.step(s, dt)
  local h = s.hvac
  h.clock = h.clock + dt
  local v = s:values("status")
  local modes, duties = list(v.IoMode), list(v.IoDuty)
  local motor_modes, motor_duties, positions = list(v.MotorMode), list(v.MotorDuty), list(v.MotorPosition)
  local function duty_of(i, mode) return mode == "on" and 1000 or (mode == "pwm" and (tonumber(duties[i]) or 0) or 0) end
  local currents = {}
  -- Diodes A and C: a lamp load that follows the duty.
  currents[1] = 0.35 * duty_of(1, modes[1]) / 1000
  currents[2] = 0.35 * duty_of(2, modes[2]) / 1000
  -- The compressor: the thermostat cycles it when its output is on; without the
  -- thermostat, its power output alone runs it.
  local thermostat = modes[4] == "on" or modes[4] == "pwm"
  local powered = modes[3] == "on" or modes[3] == "pwm"
  local asked = powered and (not thermostat or (h.clock % (cycle_on + cycle_off)) < cycle_on)
  if asked and not h.compressor_since then
    h.compressor_since = h.clock
    s:event("compressor on")
  elseif not asked and h.compressor_since then
    h.compressor_since = nil
    s:event("compressor off")
  end
  if h.compressor_since then
    local running = h.clock - h.compressor_since
    local load = (modes[3] == "pwm" and (tonumber(duties[3]) or 0) or 1000) / 1000
    currents[3] = 4.5 * load + 18 * math.exp(-running / 0.3)
  else
    currents[3] = 0
  end
  currents[4] = thermostat and 0.05 or 0
  for i = 1, 4 do
    local mode = motor_modes[i]
    local duty = mode == "on" and 1000 or (mode == "pwm" and (tonumber(motor_duties[i]) or 0) or 0)
    local at = tonumber(positions[i]) or 0
    if duty > 0 then
      at = at + h.direction[i] * duty / 1000 * 200 * dt
      if at >= travel then at, h.direction[i] = travel, -1 end
      if at <= 0 then at, h.direction[i] = 0, 1 end
      currents[4 + i] = 0.12 + 0.1 * duty / 1000
    else
      currents[4 + i] = 0
    end
    positions[i] = math.floor(at + 0.5)
  end
  for i = 1, 8 do currents[i] = math.max(0, currents[i] + 0.003 * s:noise()) end
  s:put("status", { Uptime = math.floor(now() - s.started), ChannelCurrent = currents, MotorPosition = positions })
end

return sim.run({
  sim = "hvac", name = "k501 HVAC tester", serial = "HV501001", model = 501,
  uuid = "\x74\x76\x01\xf5\x00\x00\x00\x00\x00\x00\x00\x01",
  blocks = {
    { name = "status", descriptor = "k501/status", initial = {
      IoMode = "on off on on", IoDuty = "1000 0 1000 1000", MotorMode = "pwm off off off", MotorDuty = "500 0 0 0",
      MotorPosition = "0 0 0 0", Faults = 0 } },
  },
  behaviour = M,
}, arg)
