-- Firmware support of a device of this protocol: attach(device) gives it firmware/
-- (file, valid, said, mismatch), fw-inspect and upgrade. upgrade writes a container's
-- image into the instrument as one procedure (erase, chunks, checksum, verify, reboot)
-- with progress/ kept current, one transfer per progress directory at a time.
local jqq = use("/protocols/registered/jqq/lib/jqq")
local command = use("/protocols/registered/jqq/lib/command")

local M = {}

M.header_size = 72
M.chunk = 1024
local step_seconds = 10
-- How long a rebooted instrument may take to answer again.
M.restart_seconds = 15

local function info_of(device)
  local facts = {}
  for key, value in tostring(read(device .. "/info") or ""):gmatch("([^:\n]+): ([^\n]*)") do facts[key] = value end
  return facts
end

-- What tfwinfo says of the container: its description, or nil and why it cannot be read.
local function container(file)
  local status, text, ran = exec({ "/protocols/registered/jqq/bin/tfwinfo", file }, true)
  text = tostring(text or "")
  local label, major, minor, patch = text:match("^[^\n]*: ([^\n]-) v(%d+)%.(%d+)%.(%d+)\n")
  local id, size, kind = text:match("\n  device%-id (%d+)   (%d+) bytes   (%a+)")
  if not label or not id then
    local why = (ran and ran.error) or text:match("([^\n]+)") or "not a firmware container"
    return nil, (tostring(why):gsub("\27%[[%d;]*m", ""))
  end
  return {
    label = label ~= "(unlabelled)" and label or "", version = major .. "." .. minor .. "." .. patch,
    device_id = tonumber(id), size = tonumber(size), encrypted = kind == "encrypted",
    stored = tonumber(text:match("stored 0x(%x+)") or "0", 16), adds_up = status == 0,
  }
end

-- Why the image is for another instrument, from its device id and label against info.
local function mismatch(device, c)
  local facts = info_of(device)
  if facts.family and tonumber(facts.family) ~= c.device_id then
    return "the image is for device id " .. c.device_id .. ", this instrument is family " .. facts.family
  end
  if c.label ~= "" and facts.name and facts.name ~= "" and facts.name ~= c.label then
    return "the image is labelled " .. c.label .. ", this instrument calls itself " .. facts.name
  end
  return ""
end

function M.inspect(device, file)
  local fw = device .. "/firmware"
  file = file or tostring(read(fw .. "/file") or "")
  put(fw .. "/file", file)
  local c, why
  if file == "" then
    why = "no firmware file named"
  else
    c, why = container(file)
  end
  if not c then
    why = why or "not a firmware container"
    for name, value in pairs({ valid = "0", said = why, mismatch = "",
                               ["target-match"] = "0", version = "", size = "" }) do
      put(fw .. "/" .. name, value)
    end
    -- At the console, with what to type next.
    local next_step = file == "" and " — name one: fw-inspect <file.tfw>" or ""
    print("\27[91m" .. why .. next_step .. "\27[0m")
    return 1
  end
  local wrong = mismatch(device, c)
  put(fw .. "/valid", c.adds_up and "1" or "0")
  local said = string.format("%s v%s, device id %d, %d bytes, %s%s", c.label ~= "" and c.label or "(unlabelled)",
    c.version, c.device_id, c.size, c.encrypted and "encrypted" or "plain", c.adds_up and "" or ", does not add up")
  put(fw .. "/said", said)
  put(fw .. "/mismatch", wrong)
  put(fw .. "/target-match", wrong == "" and "1" or "0")
  put(fw .. "/version", c.version)
  put(fw .. "/size", tostring(c.size))
  if not exists(fw .. "/force") then put(fw .. "/force", "0") end
  -- The verdict, as the nodes hold it.
  if not c.adds_up then
    print("\27[91m" .. file .. ": " .. said .. " — do not write it into an instrument\27[0m")
  elseif wrong ~= "" then
    print("\27[93m" .. file .. ": " .. said .. " — does not fit: " .. wrong .. "\27[0m")
  else
    print("\27[92m" .. file .. ": " .. said .. " — fits this instrument\27[0m")
  end
  return 0
end

-- A step with byte counts (done and total), or a step of its own with only its percent.
local function progress(device, what, done, total, percent)
  local at = device .. "/progress"
  put(at .. "/what", what)
  put(at .. "/done", done and tostring(done) or "")
  put(at .. "/total", total and tostring(total) or "")
  if percent == nil then percent = (total or 0) > 0 and math.floor(done * 100 / total) or 100 end
  -- Written last: whoever watches it finds the others already right.
  put(at .. "/percent", tostring(percent))
end

-- Takes the progress directory for this transfer, or says who has it.
local function take(device)
  local at = device .. "/progress/state"
  if not exists(at) then put(at, "idle") end
  local snap = read_snapshot(at)
  if snap == nil or tostring(snap.value or "") == "running" then
    return nil, device .. ": a firmware transfer is already running"
  end
  local ok = write_if(at, snap, "running")
  if not ok then return nil, device .. ": a firmware transfer is already running" end
  return true
end

-- Whether the instrument may take an image now. A profile whose instrument can run names,
-- under firmware/, the value that says what it is doing (run-state, a link into one of
-- its blocks), the states in which it is stopped (stopped, words) and the verb that stops
-- it (stop). The block is read afresh first, so a drive started a moment ago counts.
local function stopped(device)
  local fw = device .. "/firmware"
  local at = fw .. "/run-state"
  if not exists(at) then return true end
  local target = link_target(at)
  local owner = target and target:match("^(.+)/[^/]+$")
  if owner and (meta(owner) or {})["dev.get"] then
    local transact, no_way = use("/scripts/lib/profile-runtime").transact_for(device)
    local fetched, failed = nil, no_way
    if transact then fetched, failed = use("/scripts/lib/block").fetch(owner, transact) end
    if not fetched then
      return nil, "the drive did not say whether it is stopped (" .. tostring(failed) .. ") — nothing written"
    end
  end
  local state = tostring(read(at) or ""):gsub("%s+$", "")
  for word in tostring(read(fw .. "/stopped") or ""):gmatch("%S+") do
    if word == state then return true end
  end
  local stop = tostring(read(fw .. "/stop") or ""):gsub("%s+$", "")
  return nil, "the drive is " .. (state ~= "" and state or "in no state it names") .. " — stop it first"
    .. (stop ~= "" and (": `" .. stop .. "`") or "")
end

-- The firmware version an identity payload gives, or nil.
local function version_of(identity)
  if type(identity) ~= "string" or #identity < 52 then return nil end
  local major, minor, patch = select(6, string.unpack("<BBI2I2I2BBI2", identity, 9))
  return major .. "." .. minor .. "." .. patch
end

-- Asks the rebooted instrument who it is until it answers, within M.restart_seconds;
-- answers the version it runs now, or nil and why it did not come back.
local function identity_after_restart(device, pipes)
  local deadline = now() + M.restart_seconds
  local why = "no answer"
  while now() < deadline do
    local reply, err = jqq.call(pipes, "get_serial_no", { marker = 0xC0 }, math.min(1, math.max(0.1, deadline - now())))
    if reply then
      local version = version_of(reply.identity)
      if version then return version end
      return nil, "its identity names no firmware version"
    end
    why = tostring(err)
    if why:find("connection was lost", 1, true) or why == "JQQ exchange interrupted" then return nil, why end
    local _, reason = sleep_until_change(device .. "/progress/state", 0.2)
    if reason == "interrupted" or reason == "killed" then return nil, reason end
  end
  return nil, why
end

-- What the device's records say it runs, as the instrument's new identity says it.
local function record_version(device, version)
  put(device .. "/jqq/firmware", version)
  local info = tostring(read(device .. "/info") or "")
  local fresh, n = info:gsub("firmware: [^\n]*", "firmware: " .. version, 1)
  if n == 0 then fresh = info .. "firmware: " .. version .. "\n" end
  write(device .. "/info", fresh)
end

-- A failed upgrade says why where it ran and in the log, and its progress says so too.
local function failed_upgrade(device, why)
  -- Each on its own: after a Ctrl-C or a kill the calls may be refused one by one, and
  -- the log line matters most.
  pcall(log, "firmware", device .. ": upgrade failed — " .. why, "error")
  pcall(put, device .. "/progress/error", why)
  pcall(put, device .. "/progress/state", "failed")
  error(why, 0)
end

-- The window form opens the firmware face for the device, a named file already inspected
-- there; the write is the face's Upgrade, which runs the console form at the person's level.
local function open_face(device, file)
  local front = use("/scripts/lib/front")
  if not front.has_window() then error("this build has no window — say upgrade cli [file] to write from here", 0) end
  if file then M.inspect(device, file) end
  local at, why = front.panel("firmware", device)
  if not at then error(why, 0) end
  print(at)
  return 0
end

function M.upgrade(device, words)
  local opts, why = options(words, { "--verify", "--force" })
  local bare = opts and { table.unpack(opts.bare) } or {}
  if opts and bare[1] == "gui" then
    if #bare > 2 then error("usage: upgrade [cli|gui] [file] [--verify] [--force]", 0) end
    return open_face(device, bare[2])
  end
  command.needs_poweruser("upgrade")
  if not opts then error(why, 0) end
  -- The mode may be left out: a file alone, or nothing, runs the console form.
  if bare[1] ~= "cli" then table.insert(bare, 1, "cli") end
  local file = bare[2]
  if #bare > 2 then error("usage: upgrade [cli|gui] [file] [--verify] [--force]", 0) end
  local fw = device .. "/firmware"
  local force = opts["--force"] ~= nil
  if not file then
    file = tostring(read(fw .. "/file") or "")
    force = force or tostring(read(fw .. "/force") or "0") == "1"
  end
  if file == "" then error("upgrade: name a firmware file, or inspect one first with fw-inspect", 0) end
  local c, bad = container(file)
  -- The reader's own words usually name the file already.
  if not c then error(bad:find(file .. ": ", 1, true) == 1 and bad or file .. ": " .. bad, 0) end
  if not c.adds_up then error(file .. ": this file does not add up — do not write it into an instrument", 0) end
  local wrong = mismatch(device, c)
  if wrong ~= "" and not force then
    print("\27[91m" .. wrong .. "\27[0m")
    error("Nothing written; use --force to override.", 0)
  end
  local bytes, unread = read(file)
  if not bytes then error(file .. ": " .. tostring(unread), 0) end
  local image = tostring(bytes):sub(M.header_size + 1, M.header_size + c.size)
  if #image ~= c.size then error(file .. ": too short or truncated to be a .tfw", 0) end
  local taken, busy = take(device)
  if not taken then error(busy, 0) end
  local idle, running = stopped(device)
  if not idle then
    -- Told where the face shows it too; nothing of the image went out, so no step of an
    -- earlier transfer stays on show.
    progress(device, "", nil, nil, 0)
    put(device .. "/progress/error", running)
    put(device .. "/progress/state", "refused")
    error(running, 0)
  end
  put(device .. "/progress/error", "")
  local before = tostring(read(device .. "/jqq/firmware") or ""):gsub("%s+$", "")
  if before == "" then before = "?" end
  local pipes = device .. "/jqq/frame"
  local refusals = use("/scripts/lib/profile-runtime")
  local function step(name, values)
    local reply, err, code = jqq.call(pipes, name, values, step_seconds)
    if reply then return reply end
    if math.tointeger(code) and code > 0 then
      local meaning = refusals.meaning(device, code)
      error(string.format("%s: the instrument refused the image — error %d%s; it keeps firmware %s", name, code,
        meaning and (" (" .. meaning .. ")") or "", before), 0)
    end
    error(name .. ": " .. tostring(err), 0)
  end
  local chunks = (c.size + M.chunk - 1) // M.chunk
  local after
  -- What the instrument was seen to do, for an answer that cannot say why it still runs
  -- the version it ran.
  local seen = {}
  local ok, failed = pcall(function()
    progress(device, "Erasing", nil, nil, 0)
    -- The header goes with the erase: the loader learns what it is given before a byte of it.
    step("fw_erase", { size = c.size, header = tostring(bytes):sub(1, M.header_size) })
    progress(device, "Erasing", nil, nil, 100)
    for n = 1, chunks do
      local offset = (n - 1) * M.chunk
      step("fw_write", { offset = offset, data = image:sub(offset + 1, offset + M.chunk) })
      progress(device, "Writing", math.min(offset + M.chunk, c.size), c.size)
    end
    progress(device, "Verifying", nil, nil, 0)
    local sum = step("fw_checksum", { size = c.size }).sum
    if sum ~= c.stored then
      error(string.format("the instrument's checksum 0x%08X is not the image's 0x%08X", sum, c.stored), 0)
    end
    seen[#seen + 1] = "written"
    if opts["--verify"] then
      step("fw_verify", { size = c.size, sum = sum })
      seen[#seen + 1] = "verified"
    end
    progress(device, "Verifying", nil, nil, 100)
    step("reboot", {})
    -- Done is what the instrument says after its restart, not what was sent.
    progress(device, "Restarting", nil, nil, 0)
    local version, lost = identity_after_restart(device, pipes)
    if not version then
      error(string.format("the instrument did not answer after its restart within %d s (%s) — check it, then reconnect",
        M.restart_seconds, lost), 0)
    end
    seen[#seen + 1] = "restarted"
    after = version
    record_version(device, after)
    progress(device, "Done", c.size, c.size)
  end)
  if not ok then failed_upgrade(device, tostring(failed)) end
  if after == before then
    failed_upgrade(device, string.format("the instrument reports %s, unchanged (%s)", after, table.concat(seen, ", ")))
  end
  put(device .. "/progress/state", "done")
  log("firmware", device .. ": firmware " .. before .. " → " .. after)
  print("\27[92m" .. device .. ": firmware " .. before .. " → " .. after .. "\27[0m")
  return 0
end

-- The firmware nodes and verbs of a device.
function M.attach(device)
  local fw = device .. "/firmware"
  if not exists(fw) then
    local made, why = mkdir(fw)
    if not made then return nil, why end
  end
  for name, value in pairs({ file = "", valid = "0", said = "", mismatch = "" }) do
    if not exists(fw .. "/" .. name) then mkvalue(fw .. "/" .. name, value) end
  end
  if not exists(device .. "/progress") then mkdir(device .. "/progress") end
  local verbs = {
    ["fw-inspect"] = { "inspect(%q, arg[1])", "[file] — what a firmware container is, and whether it fits" },
    upgrade = { "upgrade(%q, { table.unpack(arg) })",
                "[cli|gui] [file] [--verify] [--force] — write firmware into the instrument" },
  }
  for name, verb in pairs(verbs) do
    local at = device .. "/bin/" .. name
    if not exists(at) then
      local script = "return use(\"/protocols/registered/jqq/lib/fwupgrade\")." .. string.format(verb[1], device)
      local ok, why = mkverb(at, script, verb[2])
      if not ok then return nil, why end
    end
  end
  return true
end

return M
