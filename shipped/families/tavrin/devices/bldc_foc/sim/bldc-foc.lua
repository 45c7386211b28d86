-- The k512 BLDC-FOC drive as a JQQ peer on this machine: [port] [unit] [options].
-- Its blocks are under <state>/blocks: status, params, loop-timing, open-loop-req,
-- direct-ctrl-req, direct-ctrl-rsp and trace, the records the drive itself keeps;
-- get_trace captures one control pass into trace and answers it.
--
-- The drive runs a first-order motor on a bench, <state>/motor: pole-pairs, rs (Ω),
-- hall-offset (°, how far the Hall sensor sits from the field) and hand (whole turns a
-- person gives the idle shaft, at 30 rpm from a second after it is set; it is 0 again
-- once they are made). It starts when blocks/status/targetVelocity (rpm, velocity
-- regulation), targetThrottle (%, throttle) or targetTorque (A, torque) is set, as the
-- analog set-point would: the velocity loop's PID, ramps, limits and filter come from
-- params; a current that lags the reference by L/R turns the rotor against its inertia
-- and friction; the bus sags with the current and the board warms with it. A limit of
-- params/Protection crossed is a fault: the drive stops with the error bit set and the
-- fault counter counted, until the set-point goes back to 0. Parameters stored while the
-- drive is idle set its setpoint owner (ExtCtrlMode) and regulation (RegType) in status.
-- open_loop turns a field the rotor follows, and the start check ends done; direct_ctrl
-- drives the bridge and answers its phase voltages and currents from the bench motor's
-- resistance. While the setpoint owner is comm the set-point is the console's instead:
-- set_velocity, set_torque, set_pressure and set_throttle give it (refused under any other
-- owner), start_motor runs an idle drive on it and stop_motor stops it; a fault then
-- holds until ack_fault.
local sim = use("/families/tavrin/sim/jqq-device.lua")
local k512 = use("/protocols/registered/jqq/lib/k512")

local tau = 2 * math.pi
local rpm = 60 / tau
local hand_speed = 30 / rpm

local FAULTS = { overvoltage = 1, undervoltage = 2, overcurrent = 4, overtemperature = 8, stall = 32 }

local initial_params = {
  RotDir = "cw", PolePairs = 4, Rs = 0.12, Ld = 0.2, Lq = 0.22, Flux = 6, Inertia = 0.5, Friction = 5,
  RatedCurrent = 10, RatedVelocity = 400, RatedVoltage = 24, MaxTemp = 100,
  SensorType = "hall", SensorPeriods = 4, HallTable = "0 5 3 4 1 6 2 0", HallOffset = 0, EncoderOffset = 0,
  AngleFilter = 0.001, SensorLag = 20, SpeedEstGain = 1,
  RegType = "velocity", ExtCtrlMode = "analog", PwmFrequency = 20000, DeadTime = 500, CanId = 1,
  VelocityRampUp = 400, VelocityRampDown = 400, TorqueRamp = 100, ThrottleRamp = 50, PressRamp = 1, MtpaGain = 0,
  FieldWeakeningStart = 500, FieldWeakeningMax = 0, MaxModulation = 95,
  StartCurrent = 3, StartRamp = 10, StartVelocity = 20, AlignCurrent = 3, AlignTime = 0.5, OpenLoopVoltage = 2,
  OpenLoopRamp = 5, StartCheckTime = 1, StartUnbalanceMax = 10, StartLagMax = 15, StartEccMax = 10,
  StartIOffsetMax = 0.5,
  OverVoltage = 60, UnderVoltage = 10, OverCurrent = 30, OverTemp = 90, BusCurrentLimit = 20, BrakeVoltage = 56,
  BrakeCurrent = 10, StallTime = 2, StallVelocity = 5, OverSpeed = 700,
  PressSensorScale = 1, PressSensorOffset = 0, PressMax = 10,
  CurrentGainA = 1, CurrentGainB = 1, CurrentGainC = 1, CurrentOffsetA = 0, CurrentOffsetB = 0, CurrentOffsetC = 0,
  VoltageGain = 1, VoltageOffset = 0, TempGain = 1, TempOffset = 0, NtcBeta = 3950,
  PidVelocityKp = 0.05, PidVelocityKi = 0.5, PidVelocityKd = 0, PidVelocityILimit = 10, PidVelocityOutLimit = 10,
  FilterVelocityTau = 0.005, ConstrVelocityMin = -600, ConstrVelocityMax = 600,
  PidCurrentDKp = 0.3, PidCurrentDKi = 200, PidCurrentDKd = 0, PidCurrentDILimit = 24, PidCurrentDOutLimit = 24,
  PidCurrentQKp = 0.3, PidCurrentQKi = 200, PidCurrentQKd = 0, PidCurrentQILimit = 24, PidCurrentQOutLimit = 24,
  FilterCurrentDTau = 0.0005, FilterCurrentQTau = 0.0005, FilterBusCurrentTau = 0.01,
  ConstrTorqueMin = -10, ConstrTorqueMax = 10, ConstrThrottleMin = 0, ConstrThrottleMax = 100,
  ConstrVoltageMin = 0, ConstrVoltageMax = 48,
  PidPressKp = 1, PidPressKi = 1, PidPressILimit = 100, PidPressOutLimit = 100, FilterPressTau = 0.1,
  ConstrPressMin = 0, ConstrPressMax = 10, ConstrPressVelocityMin = 0, ConstrPressVelocityMax = 400,
  FilterVoltageTau = 0.01, FilterTempTau = 1,
  VelErrorMax = 100, VelErrorDur = 2, PidVelocityRamp = 1000, PidCurrentDRamp = 10000, PidCurrentQRamp = 10000,
  PidThrottleRamp = 1000, PidPressRamp = 1000, BusCurrentTau = 0.05,
  AfcAdvance = 0, AfcAxes = "off", MtpaUse = "false", MtpaLambda = 6, MtpaLdLqDiff = -0.02, AfcGain = 1,
  AfcMaxRpm = 3000, PressFaultMin = 0, PressFaultMax = 12, PressErrorMax = 2, PressErrorDur = 5,
  DrvVdsLevel = 0.6, DrvOcpDeg = 4, DrvDeadTime = 100, DrvTDrive = 4000, DrvIdrivePHs = 260, DrvIdriveNHs = 520,
  DrvIdrivePLs = 260, DrvIdriveNLs = 520, DrvOcpMode = "retry", DrvRetryTime = 8,
  SensorDir = "cw", SensorAlignVolt = 2, PhaseOrder = "abc", CurrMeasOrder = "abc", CurrMeasGain = 1,
  HallEncOrder = "uv", HallEncZeroU = 2048, HallEncZeroV = 2048, HallEncScaleU = 1, HallEncScaleV = 1,
  DeadTimeCorrNs = 200, HallEncPinMap = 0, HallEncSkew = 0, HallEncEccAmp = 0, HallEncEccPhase = 0,
  SerialBaud = 115200, ExtCtrlVel = 400, ExtCtrlPress = 10,
  TempFault = 120, PhaseCurrentTrip = 40, OverloadCurrent = 15, OverloadBudget = 200, AutoResetFaultTmr = 0,
  OutputDelayUs = 25, StartCheck = "false", StartCalVelocity = 20, StartUTol = 10, StartLambdaTol = 20, FwTau = 0.05,
}

local initial_status = {
  focState = "idle", focRegType = "velocity", velRegMode = "velocity", extCtrlMode = "analog", ssMode = "sensored",
  mtpaMode = "off", captureState = "idle", startStage = "none", error = 0, focFault = 0, drvFaultRegs = 0,
  drvStatus = 3, dcVoltage = 24, tempBoard = 25, tempExt = { 25, 25 }, busLimitScale = 1,
}

local initial_timing = { AdcStart = 40, AdcDone = 310, CurrentRead = 60, Clarke = 35, Park = 55, PidD = 90, PidQ = 90,
  InvPark = 55, Svm = 140, PwmUpdate = 45, Observer = 420, VelocityLoop = 120, Trace = 80, Comm = 150,
  Total = 1700, Worst = 1900, Best = 1650, Overruns = 0, Cycles = 0, Budget = 8400 }

-- The motor on the bench, as its state says now.
local function bench(s)
  local function n(name, fallback) return tonumber(tostring(read(s.state .. "/motor/" .. name) or "")) or fallback end
  return { pole_pairs = math.max(1, math.floor(n("pole-pairs", 4))), rs = math.max(0.001, n("rs", 0.12)),
    hall_offset = n("hall-offset", 30), hand = n("hand", 0) }
end

local function clamp(x, low, high) return math.max(low, math.min(high, x)) end

local function p(values, name, fallback) return tonumber(values[name] or "") or fallback end

local M = {}

function M.start(s)
  local tree = use("/scripts/lib/tree")
  tree.mkdirp(s.state .. "/motor")
  for name, v in pairs({ ["pole-pairs"] = "4", rs = "0.12", ["hall-offset"] = "30", hand = "0" }) do
    if not exists(s.state .. "/motor/" .. name) then put(s.state .. "/motor/" .. name, v) end
  end
  -- The rotor: shaft velocity (rad/s) and angle (rad), current (A), integrator, ramp.
  s.motor = { w = 0, angle = 0, iq = 0, id = 0, integral = 0, ramped = 0, temp = 25, stall = 0, fault = 0 }
  s.open_loop, s.direct, s.comm_run = nil, nil, false
end

local function owned_by_console(s) return s:text("status", "extCtrlMode") == "comm" end

local function setpoint(field, part)
  return function(s, values)
    local v = values[part]
    if v ~= v or v == math.huge or v == -math.huge then return sim.refused_value end
    if not owned_by_console(s) then
      s:event("refused " .. part .. " setpoint: the setpoint owner is " .. s:text("status", "extCtrlMode"))
      return sim.refused_state
    end
    s:put("status", { [field] = v })
    return 0
  end
end

-- A trace capture: the control pass now, from the status it leaves, with the phase
-- quantities worked out from the rotating frame.
local trace_from_status = { "dCurrent", "qCurrent", "dReference", "qReference", "elAngle", "hallAngle", "shaftAngle",
  "shaftVelocity", "dcVoltage", "modulation", "setCurrent", "targetVelocity", "rampedVelocity", "tempBoard", "press",
  "focState", "totalCurrent" }

local function capture(s)
  s:step()
  local st = s:some("status", trace_from_status)
  local function n(name) return tonumber(st[name] or "") or 0 end
  local el = math.rad(n("elAngle"))
  local c, sn = math.cos(el), math.sin(el)
  local function phases(d, q)
    local alpha, beta = d * c - q * sn, d * sn + q * c
    return alpha, beta, alpha, -alpha / 2 + beta * math.sqrt(3) / 2, -alpha / 2 - beta * math.sqrt(3) / 2
  end
  local ia, ib, iA, iB, iC = phases(n("dCurrent"), n("qCurrent"))
  local bus = math.max(n("dcVoltage"), 1)
  local vq = n("modulation") / 100 * bus / math.sqrt(3)
  local ua, ub, uA, uB, uC = phases(0, vq)
  local pass = tonumber(tostring(s:number("status", "pass") or 0)) or 0
  local entry = { iA = iA, iB = iB, iC = iC, uAN = uA, uBN = uB, uCN = uC, iAlpha = ia, iBeta = ib, uAlpha = ua,
    uBeta = ub, dVoltage = 0, qVoltage = vq, busCurrent = n("totalCurrent"), pass = pass,
    sector = math.floor((n("hallAngle") % 360) / 60), observerAngle = n("elAngle"), observerVelocity = n("shaftVelocity"),
    dutyA = 50 + 50 * uA / bus, dutyB = 50 + 50 * uB / bus, dutyC = 50 + 50 * uC / bus }
  for _, name in ipairs(trace_from_status) do
    if name ~= "totalCurrent" and st[name] ~= nil then entry[name] = st[name] end
  end
  s:put("trace", entry)
  return tostring(read(s.blocks.trace.at .. "/raw") or "")
end

-- The commands that carry no block, by name: each answers its error byte and its reply.
M.commands = {
  get_trace = function(s) return 0, capture(s) end,
  set_velocity = setpoint("targetVelocity", "velocity"),
  set_torque = setpoint("targetTorque", "torque"),
  set_pressure = setpoint("targetPress", "pressure"),
  set_throttle = setpoint("targetThrottle", "throttle"),
  start_motor = function(s)
    if not owned_by_console(s) or s:text("status", "focState") ~= "idle" then
      s:event("refused start: the drive is " .. s:text("status", "focState") .. ", its setpoint owner "
        .. s:text("status", "extCtrlMode"))
      return sim.refused_state
    end
    s.comm_run = true
    s:put("status", { focState = "running" })
    s:event("started by the console")
    return 0
  end,
  stop_motor = function(s)
    s.comm_run = false
    if s:text("status", "focState") == "running" then s:put("status", { focState = "idle" }) end
    s:event("stopped by the console")
    return 0
  end,
  ack_fault = function(s)
    s.comm_run = false
    if s.motor.fault ~= 0 or s:text("status", "focState") == "fault" then
      s.motor.fault = 0
      s:put("status", { error = 0, focFault = 0, focState = "idle" })
      s:event("fault acknowledged")
    end
    return 0
  end,
}

function M.command(s, cmd, payload)
  local c = k512.by_number[cmd]
  local answer = c and M.commands[c.name]
  if not answer then return nil end
  local values = k512.read_request(c.name, payload)
  if not values then return sim.refused_length, "" end
  local code, reply = answer(s, values)
  return code, reply or ""
end

function M.check(s, block, v)
  if block == "params" then
    local pp = tonumber(v.PolePairs)
    if not pp or pp < 1 or pp > 64 then return "PolePairs is 1 to 64" end
    for _, name in ipairs({ "Rs", "Ld", "Lq", "Inertia" }) do
      if (tonumber(v[name]) or 0) <= 0 then return name .. " is above 0" end
    end
    for _, pair in ipairs({ "ConstrVelocity", "ConstrTorque", "ConstrThrottle", "ConstrVoltage", "ConstrPress" }) do
      if tonumber(v[pair .. "Min"]) > tonumber(v[pair .. "Max"]) then return pair .. "Min is above " .. pair .. "Max" end
    end
    if tonumber(v.UnderVoltage) >= tonumber(v.OverVoltage) then return "UnderVoltage is not below OverVoltage" end
    local pwm = tonumber(v.PwmFrequency)
    if pwm < 4000 or pwm > 100000 then return "PwmFrequency is 4000 to 100000 Hz" end
  elseif block == "open-loop-req" then
    local voltage, frequency = tonumber(v.voltage), tonumber(v.frequency)
    if voltage <= 0 or voltage > 48 then return "voltage is above 0 and at most 48 V" end
    if frequency <= 0 or frequency > 500 then return "frequency is above 0 and at most 500 Hz" end
  elseif block == "direct-ctrl-req" then
    for _, name in ipairs({ "dutyA", "dutyB", "dutyC" }) do
      local duty = tonumber(v[name])
      if duty < 0 or duty > 100 then return name .. " is 0 to 100 %" end
    end
  end
  return nil
end

local function idle(s) return s:text("status", "focState") == "idle" or s:text("status", "focState") == "direct" end

-- What a stored record sets going; answers true to refuse it for the drive's state.
function M.stored(s, block)
  if block == "params" then
    -- The setpoint owner and the regulation hold from the next start: an idle drive is
    -- at that point already, and reports them at once.
    if s:text("status", "focState") == "idle" then
      local v = s:some("params", { "ExtCtrlMode", "RegType" })
      s:put("status", { extCtrlMode = v.ExtCtrlMode, focRegType = v.RegType })
    end
  elseif block == "open-loop-req" then
    if not idle(s) or s.open_loop then return true end
    local v = s:values("open-loop-req")
    s.open_loop = { voltage = tonumber(v.voltage), frequency = tonumber(v.frequency), ramp = tonumber(v.ramp),
      until_at = now() + (tonumber(v.duration) or 0) / 1000, f = 0, angle = 0 }
    s:put("status", { focState = "starting", startStage = "offset" })
    s:event("open loop: " .. v.frequency .. " Hz for " .. v.duration .. " ms")
  elseif block == "direct-ctrl-req" then
    if not idle(s) then return true end
    local v = s:values("direct-ctrl-req")
    if v.enable == "true" or v.enable == "1" then
      s.direct = { until_at = now() + (tonumber(v.timeout) or 0) / 1000 }
      s:put("status", { focState = "direct", directCutout = "false" })
    else
      s.direct = nil
      s:put("status", { focState = "idle" })
    end
    M.direct_reading(s, v)
  end
  return nil
end

-- The bridge under direct control: phase voltages from the duties (or the current
-- reference held through the bench motor's resistance) and the currents they drive.
function M.direct_reading(s, v)
  local m, b = s.motor, bench(s)
  local bus = s:number("status", "dcVoltage") or 24
  local enabled = s.direct ~= nil
  local ua, ub, uc, ia, ib, ic = 0, 0, 0, 0, 0, 0
  if enabled then
    local dref = tonumber(v.dReference) or 0
    if v.mode == "torque" and dref ~= 0 then
      ia = dref
      ib, ic = -dref / 2, -dref / 2
      local mid = bus / 2
      ua, ub, uc = mid + ia * b.rs, mid - ia * b.rs / 2, mid - ia * b.rs / 2
    else
      ua, ub, uc = bus * (tonumber(v.dutyA) or 0) / 100, bus * (tonumber(v.dutyB) or 0) / 100,
        bus * (tonumber(v.dutyC) or 0) / 100
      local mean = (ua + ub + uc) / 3
      local limit = p(s.params or {}, "RatedCurrent", 10)
      ia = clamp((ua - mean) / b.rs, -limit, limit)
      ib = clamp((ub - mean) / b.rs, -limit, limit)
      ic = -ia - ib
    end
  end
  local noise = function() return 0.002 * s:noise() end
  s:put("direct-ctrl-rsp", {
    iA = ia + noise(), iB = ib + noise(), iC = ic + noise(), uAN = ua, uBN = ub, uCN = uc,
    dCurrent = ia, qCurrent = 0, angle = math.deg(m.angle * b.pole_pairs) % 360, velocity = m.w * rpm,
    dcVoltage = bus, temp = m.temp, state = enabled and "direct" or "idle",
    pass = (s:number("direct-ctrl-rsp", "pass") or 0) + 1,
  })
end

local function set_fault(s, name)
  local m = s.motor
  if m.fault ~= 0 then return end
  m.fault = FAULTS[name]
  m.iq, m.integral = 0, 0
  s.comm_run = false
  s:put("status", { focState = "fault", error = m.fault, faultCntr = ((s:number("status", "faultCntr") or 0) + 1) % 256 })
  s:event("fault: " .. name)
end

-- One step of dt seconds, in slices short enough for the current's time constant.
function M.step(s, dt)
  local m, b = s.motor, bench(s)
  local params = s:kept_values("params")
  s.params = params
  local st = s:some("status",
    { "focRegType", "targetVelocity", "targetThrottle", "targetTorque", "focState", "extCtrlMode" })
  local pp = b.pole_pairs
  local flux = p(params, "Flux", 6) / 1000
  local inertia = p(params, "Inertia", 0.5) * 1e-4
  local friction = p(params, "Friction", 5) / 1000
  local rs = b.rs
  local tau_i = clamp(p(params, "Lq", 0.2) / 1000 / math.max(p(params, "Rs", rs), 1e-3), 1e-4, 0.05)
  local kp, ki = p(params, "PidVelocityKp", 0.05), p(params, "PidVelocityKi", 0.5)
  local ilimit = p(params, "PidVelocityILimit", 10)
  local imin, imax = p(params, "ConstrTorqueMin", -10), p(params, "ConstrTorqueMax", 10)
  local vmin, vmax = p(params, "ConstrVelocityMin", -600), p(params, "ConstrVelocityMax", 600)
  local up, down = p(params, "VelocityRampUp", 400), p(params, "VelocityRampDown", 400)
  local regulation = st.focRegType or "velocity"
  local target_w = clamp((tonumber(st.targetVelocity) or 0) / rpm, vmin, vmax)
  local throttle = clamp(tonumber(st.targetThrottle) or 0, p(params, "ConstrThrottleMin", 0),
    p(params, "ConstrThrottleMax", 100))
  local torque_ref = clamp(tonumber(st.targetTorque) or 0, imin, imax)
  local bus_nominal = p(params, "RatedVoltage", 24)
  -- The console's setpoint runs the motor from its start to its stop; the analog one
  -- whenever it is not 0.
  local comm = st.extCtrlMode == "comm"
  local asked = (regulation == "velocity" and target_w ~= 0) or (regulation == "throttle" and throttle ~= 0)
    or (regulation == "torque" and torque_ref ~= 0)
  if comm then asked = s.comm_run == true end
  local state = st.focState or "idle"

  -- A fault holds while the set-point asks, or under the console until acknowledged.
  if m.fault ~= 0 and not asked and not comm then
    m.fault = 0
    s:put("status", { error = 0, focState = "idle" })
    state = "idle"
  end
  local ol = s.open_loop
  if ol and now() >= ol.until_at then
    s.open_loop, ol = nil, nil
    s:put("status", { focState = "idle", startStage = "done", startIOffset = 0.02, startURatio = 1.01,
      startUnbalance = 1.5, startLag = 3.2, startOffsetCorr = 0.01, startEcc = 0.8, startLambda = flux * 1000 })
    s:event("start check done")
    state = "idle"
  end
  if s.direct and now() >= s.direct.until_at then
    s.direct = nil
    s:put("status", { focState = "idle", directCutout = "true" })
    M.direct_reading(s, s:values("direct-ctrl-req"))
    state = "idle"
  end
  local running = m.fault == 0 and not ol and not s.direct and asked
  if running and state ~= "running" then
    state = "running"
    s:event("running: " .. regulation)
  elseif not running and state == "running" then
    state = "idle"
  end

  -- The person asked to turn the shaft takes a moment to reach it.
  if b.hand >= 1 and not s.turning and not s.reaching then s.reaching = now() + 1 end
  if s.reaching and now() >= s.reaching and not running and not ol and not s.direct then
    s.reaching, s.turning = nil, math.floor(b.hand) * tau
    s:event("the shaft turned by hand, " .. math.floor(b.hand) .. " turn(s)")
  end
  local slices = math.max(1, math.ceil(dt / 0.001))
  local h = dt / slices
  local bus = bus_nominal
  local peak = 0
  for _ = 1, slices do
    local iq_ref = 0
    if running and regulation == "velocity" then
      local toward = target_w - m.ramped
      m.ramped = m.ramped + clamp(toward, -down * h, up * h)
      local e = m.ramped - m.w
      m.integral = clamp(m.integral + ki * e * h, -ilimit, ilimit)
      iq_ref = kp * e + m.integral
    elseif running and regulation == "throttle" then
      m.ramped = m.w
      iq_ref = (throttle / 100 * bus - flux * pp * m.w) / rs
    elseif running and regulation == "torque" then
      m.ramped = m.w
      iq_ref = torque_ref
    else
      m.ramped, m.integral = m.w, 0
    end
    iq_ref = clamp(iq_ref, imin, imax)
    m.iq = m.iq + (iq_ref - m.iq) * (1 - math.exp(-h / tau_i))
    peak = math.max(peak, math.abs(m.iq))
    if ol then
      ol.f = math.min(ol.frequency, ol.f + (ol.ramp or ol.frequency) * h)
      ol.angle = (ol.angle + tau * ol.f * h) % tau
      m.w = tau * ol.f / pp
      m.angle = (ol.angle / pp) % tau
      m.iq = ol.voltage / rs * 0.1
    elseif not running and s.turning then
      m.w, m.iq = hand_speed, 0
      s.turning = s.turning - m.w * h
      if s.turning <= 0 then
        m.w, s.turning = 0, nil
        put(s.state .. "/motor/hand", "0")
      end
    else
      local torque = 1.5 * pp * flux * m.iq
      local drag = friction * (m.w > 0 and 1 or (m.w < 0 and -1 or 0)) + friction * 0.01 * m.w
      if not running and math.abs(m.w) * inertia < friction * h then
        m.w = 0
      else
        m.w = m.w + (torque - drag) / inertia * h
      end
    end
    m.angle = (m.angle + m.w * h) % tau
    bus = bus_nominal - 0.05 * math.abs(m.iq) * math.abs(m.w) * flux * pp / math.max(bus_nominal, 1)
    m.temp = m.temp + ((25 + 0.15 * m.iq * m.iq) - m.temp) * h / 30
  end

  local phase = math.abs(m.iq)
  local total = math.abs(m.iq * (flux * pp * m.w + rs * m.iq)) / math.max(bus, 1)
  if running then
    if bus > p(params, "OverVoltage", 60) then set_fault(s, "overvoltage")
    elseif bus < p(params, "UnderVoltage", 10) then set_fault(s, "undervoltage")
    elseif peak > p(params, "OverCurrent", 30) then set_fault(s, "overcurrent")
    elseif m.temp > p(params, "OverTemp", 90) then set_fault(s, "overtemperature")
    end
    if math.abs(m.iq) >= math.max(math.abs(imin), imax) * 0.98 and math.abs(m.w) < p(params, "StallVelocity", 5) then
      m.stall = m.stall + dt
      if m.stall > p(params, "StallTime", 2) then set_fault(s, "stall") end
    else
      m.stall = 0
    end
  end
  if m.fault ~= 0 then state = "fault" end
  local el = (m.angle * pp) % tau
  local hall = (math.deg(el) - b.hall_offset) % 360
  local sector = math.floor(hall / 60)
  s:put("status", {
    focState = state, rampedVelocity = m.ramped * rpm, shaftVelocity = m.w * rpm + (m.w ~= 0 and 0.05 * s:noise() or 0),
    setCurrent = m.iq, qCurrent = m.iq + 0.01 * s:noise(), dCurrent = 0.01 * s:noise(), qReference = m.iq,
    dReference = 0, phaseCurrent = phase, totalCurrent = total, dcVoltage = bus + 0.02 * s:noise(),
    appliedThrottle = regulation == "throttle" and running and throttle or 0,
    modulation = clamp(100 * (flux * pp * math.abs(m.w) + rs * phase) / math.max(bus, 1), 0, 100),
    hallAngle = hall, shaftAngle = math.deg(m.angle), elAngle = math.deg(el),
    tempBoard = m.temp + 0.05 * s:noise(), tempExt = { m.temp * 0.8 + 5, 25 },
    hallRawU = (sector < 3) and 1 or 0, hallRawV = (sector >= 1 and sector < 4) and 1 or 0,
  })
end

-- Every reading counts: the pass counter of the status, the loop timing's cycles.
function M.read(s, block)
  if block == "status" then
    s:put("status", { pass = ((s:number("status", "pass") or 0) + 1) % 4294967296 })
  elseif block == "loop-timing" then
    local total = 1700 + math.floor(40 * s:noise())
    local worst = math.max(s:number("loop-timing", "Worst") or 0, total)
    s:put("loop-timing", { Total = total, Worst = worst, Best = math.min(s:number("loop-timing", "Best") or total, total),
      Cycles = math.floor((now() - s.started) * 20000) % 4294967296 })
  end
end

return sim.run({
  sim = "bldc-foc", name = "k512 BLDC-FOC", serial = "FC512001", model = 512,
  uuid = "\x74\x76\x02\x00\x00\x00\x00\x00\x00\x00\x00\x01",
  blocks = {
    { name = "status", descriptor = "k512/status", initial = initial_status },
    { name = "params", descriptor = "k512/params", initial = initial_params },
    { name = "loop-timing", descriptor = "k512/loop-timing", initial = initial_timing },
    { name = "open-loop-req", descriptor = "k512/open-loop-req" },
    { name = "direct-ctrl-req", descriptor = "k512/direct-ctrl-req" },
    { name = "direct-ctrl-rsp", descriptor = "k512/direct-ctrl-rsp", initial = { state = "idle" } },
    { name = "trace", descriptor = "k512/trace-entry" },
  },
  behaviour = M,
}, arg)
