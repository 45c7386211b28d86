-- The k510 evaporator unit, with the k511 heater behind it, as a JQQ peer on this
-- machine: [port] [unit] [options]. Its blocks are under <state>/blocks: the unit's
-- status, params and its cached heater status (heat-status), the heater's own status
-- (heater-status, also sent by itself once a second), mode and manual-mode.
--
-- The cabin air (the heater's InletTemp, the unit's TempEvap a little below it) follows
-- params/TargetTemp through the heater: in heat or auto mode the heater starts (glow
-- plug, fan, fuel pump) when the air is Hysteresis below the target, runs with a power
-- that grows with the shortfall, and cools down and stops when the air is Hysteresis
-- above it; the air loses heat to the outside (TempExt). In vent mode only the fan
-- runs. manual-mode drives fan, pump and glow plug by hand until its Timeout runs out.
-- The heat-status copy is refreshed every second; CacheAge says how old it is.
-- sniff switches the CAN sniffer (its state under <state>/sniff); while it is on, the
-- frames the unit hears on the bus (the heater's status and its own requests, a few a
-- second) wait until get_can_frames fetches them, the last 64 kept.
local sim = use("/families/tavrin/sim/jqq-device.lua")
local k510 = use("/protocols/registered/jqq/lib/k510")

local start_seconds, cool_seconds = 4, 4

local M = {}

local measurements = { "HeaterTemp", "CoolantTemp", "OutletTemp", "InletTemp", "ExhaustTemp", "SupplyVoltage",
  "FlameSensor", "FanSpeed", "PumpFreq", "GlowCurrent", "GlowVoltage", "Power", "FuelRate", "AirPressure",
  "TargetTemp", "Altitude" }

function M.start(s)
  s.heat = { air = 12, outside = 5, state = "off", since = now(), heater = 12, copied = now(), burn = 0,
    manual = nil, starts = 0 }
  s.can = { on = false, frames = {}, heard = 0 }
  put(s.state .. "/sniff", "0")
end

-- The commands that carry no block, by name.
M.commands = {
  sniff = function(s, v)
    s.can.on, s.can.frames = v.on ~= 0, {}
    put(s.state .. "/sniff", s.can.on and "1" or "0")
    s:event("CAN sniffer " .. (s.can.on and "on" or "off"))
    return 0, k510.reply("sniff", { on = s.can.on and 1 or 0 })
  end,
  get_can_frames = function(s)
    local frames = s.can.frames
    s.can.frames = {}
    return 0, k510.reply("get_can_frames", { frames = frames })
  end,
}

function M.command(s, cmd, payload)
  local c = k510.by_number[cmd]
  local answer = c and M.commands[c.name]
  if not answer then return nil end
  local values = k510.read_request(c.name, payload)
  if not values then return sim.refused_length, "" end
  return answer(s, values)
end

-- What the sniffer hears in dt seconds: the heater's status frame and the unit's request,
-- each ten times a second, their bytes from the values they carry.
local function hear(s, dt, power, fan)
  local can = s.can
  if not can.on then return end
  can.heard = can.heard + dt * 20
  while can.heard >= 1 do
    can.heard = can.heard - 1
    can.count = ((can.count or 0) + 1) % 65536
    local heater = can.count % 2 == 0
    local data = heater and string.pack("<I2I2I2BB", math.floor(power), math.floor(fan * 1000), can.count, 0, 0)
      or string.pack("<I2BBI4", can.count, s.heat.state == "off" and 0 or 1, 0, 0)
    can.frames[#can.frames + 1] = { time = math.floor((now() - s.started) * 1000) % 4294967296,
      id = heater and 0x18FF4551 or 0x18FF4610, dlc = 8, data = data }
    while #can.frames > 64 do table.remove(can.frames, 1) end
  end
end

function M.stored(s, block)
  if block == "manual-mode" then
    local v = s:values("manual-mode")
    local timeout = tonumber(v.Timeout) or 0
    s.heat.manual = timeout > 0 and { until_at = now() + timeout, fan = tonumber(v.FanDuty) or 0,
      pump = tonumber(v.PumpDuty) or 0, glow = tonumber(v.GlowDuty) or 0 } or nil
    s:event(s.heat.manual and "heater in manual mode" or "heater manual mode ended")
  elseif block == "mode" then
    s:event("heater mode " .. s:text("mode", "Mode"))
  end
  return nil
end

function M.check(s, block, v)
  if block == "params" then
    local target, hysteresis = tonumber(v.TargetTemp), tonumber(v.Hysteresis)
    if target < 5 or target > 35 then return "TargetTemp is 5 to 35 °C" end
    if hysteresis < 0.2 or hysteresis > 10 then return "Hysteresis is 0.2 to 10 K" end
  elseif block == "mode" then
    local target = tonumber(v.TargetTemp)
    if target ~= 0 and (target < 5 or target > 35) then return "TargetTemp is 5 to 35 °C" end
    if tonumber(v.Power) < 0 or tonumber(v.Power) > 5000 then return "Power is 0 to 5000 W" end
  elseif block == "manual-mode" then
    for _, name in ipairs({ "FanDuty", "PumpDuty", "GlowDuty" }) do
      if tonumber(v[name]) > 1000 then return name .. " is 0 to 1000 ‰" end
    end
  end
  return nil
end

local function to(state, s, why)
  local h = s.heat
  if h.state == state then return end
  h.state, h.since = state, now()
  if state == "starting" then h.starts = h.starts + 1 end
  s:event("heater " .. state .. (why and (": " .. why) or ""))
end

function M.step(s, dt)
  local h = s.heat
  local params = s:kept_values("params")
  local mode_block = s:kept_values("mode")
  local mode = mode_block.Mode or "off"
  local target = tonumber(mode_block.TargetTemp) or 0
  if target == 0 then target = tonumber(params.TargetTemp) or 20 end
  local hysteresis = tonumber(params.Hysteresis) or 1
  local limit = tonumber(mode_block.Power) or 0
  if limit <= 0 then limit = 2000 end
  local t = now()
  local in_state = t - h.since
  if h.manual and t >= h.manual.until_at then
    h.manual = nil
    s:event("heater manual mode timed out")
  end

  local fan, pump, glow, power = 0, 0, 0, 0
  if h.manual then
    fan, pump, glow = h.manual.fan / 1000, h.manual.pump / 1000, h.manual.glow / 1000
    power = pump * limit
    to(pump > 0 and "running" or "off", s, "by hand")
  elseif mode == "heat" or mode == "auto" then
    if h.state == "off" and h.air < target - hysteresis then to("starting", s, "air below target") end
    if h.state == "starting" and in_state >= start_seconds then to("running", s) end
    if h.state == "running" and h.air > target + hysteresis then to("cooling-down", s, "air above target") end
    if h.state == "cooling-down" and in_state >= cool_seconds then to("off", s) end
    if h.state == "starting" then
      fan, glow, pump = 0.3, 1, 0.2
      power = limit * 0.2 * in_state / start_seconds
    elseif h.state == "running" then
      local shortfall = math.max(0, target + hysteresis - h.air)
      power = math.min(limit, 300 + 400 * shortfall)
      fan, pump = 0.4 + 0.6 * power / limit, power / limit
    elseif h.state == "cooling-down" then
      fan = 1
    end
  elseif mode == "vent" then
    to("off", s)
    fan = 0.6
  else
    if h.state == "running" or h.state == "starting" then to("cooling-down", s, "mode off") end
    if h.state == "cooling-down" and in_state >= cool_seconds then to("off", s) end
    if h.state == "cooling-down" then fan = 1 end
  end
  if h.state == "running" then h.burn = h.burn + dt end
  hear(s, dt, power, fan)

  -- The cabin: heat in from the heater, out to the outside.
  local loss = 40 * (h.air - h.outside)
  h.air = h.air + (power - loss) / 8000 * dt + 0.001 * s:noise()
  h.heater = h.heater + ((h.air + power / 25) - h.heater) * math.min(1, dt / 5)
  local supply = 12.6 - 0.0004 * power - 0.8 * glow + 0.01 * s:noise()
  local values = {
    HeaterTemp = h.heater, CoolantTemp = h.heater - 5, OutletTemp = h.air + power / 60, InletTemp = h.air,
    ExhaustTemp = h.heater + power / 20, SupplyVoltage = supply, FlameSensor = power > 0 and (h.heater + power / 10) or h.air,
    FanSpeed = fan * 4500, PumpFreq = pump * 5, GlowCurrent = glow * 8, GlowVoltage = glow * supply, Power = power,
    FuelRate = pump * 250, AirPressure = 101.3 + 0.01 * s:noise(), TargetTemp = target, Altitude = 0,
    Uptime = math.floor(t - s.started), BurnTime = math.floor(h.burn / 3600), Starts = h.starts,
    FanDuty = math.floor(fan * 1000), PumpDuty = math.floor(pump * 1000), State = h.state, Mode = mode,
  }
  s:put("heater-status", values)
  local hot = power > 0
  s:put("status", {
    TempExt = h.outside + 0.01 * s:noise(), TempEvap = h.air - 1.5, VentPerf = fan * 100, SupplyVoltage = supply,
    State = h.state == "off" and (fan > 0 and "venting" or "off") or (h.state == "fault" and "fault" or "heating"),
    VorkaHeatOn = hot and "true" or "false", HeatLevel = math.floor(power / limit * 10 + 0.5),
    FlapPos = hot and 80 or 20, CanFrames = ((s:number("status", "CanFrames") or 0) + math.floor(dt * 50 + 0.5)) % 65536,
  })
  -- The unit's copy of the heater's status, fetched from the heater once a second.
  if t - h.copied >= 1 then
    h.copied = t
    local copy = {}
    for _, name in ipairs(measurements) do copy[name] = values[name] end
    copy.Uptime, copy.BurnTime, copy.State, copy.Mode = values.Uptime, values.BurnTime, values.State, values.Mode
    s:put("heat-status", copy)
  end
  s:put("heat-status", { CacheAge = math.floor((t - h.copied) * 1000) })
end

return sim.run({
  sim = "virela", name = "k510 Virela evap", serial = "EV510001", model = 510,
  uuid = "\x74\x76\x01\xfe\x00\x00\x00\x00\x00\x00\x00\x01",
  blocks = {
    { name = "status", descriptor = "k510/status", initial = { State = "off", TempExt = 5, TempEvap = 10.5 } },
    { name = "heat-status", descriptor = "k510/heat-status", initial = { State = "off", Mode = "auto" } },
    { name = "params", descriptor = "k510/params", initial = { TargetTemp = 21, Hysteresis = 1,
      VentCurve = "20 25 30 35 40 45 50 55 60 65 70 75 80 85 90 100" } },
    { name = "heater-status", descriptor = "k511/status", initial = { State = "off", Mode = "auto" } },
    { name = "mode", descriptor = "k511/mode", initial = { Mode = "auto", TargetTemp = 0, Power = 2000 } },
    { name = "manual-mode", descriptor = "k511/manual-mode" },
  },
  behaviour = M,
}, arg)
