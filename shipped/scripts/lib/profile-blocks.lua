-- A profile's blocks on its device: each declared block published with mkstruct, and
-- its workers started as the device's own task roles (poll-<block>, edits-<block>),
-- so they stop when the device is released.
local block = use("/scripts/lib/block")
local live = use("/scripts/lib/live")

local M = {}

M.runtime = "/scripts/lib/profile-runtime"

local function start(device, role, ...)
  local words = { device .. "/bin/run", role, M.runtime, device, role, ... }
  local started, why = live.quietly(words)
  if not started then return nil, role .. ": " .. why end
  return true
end

-- Publishes every block; answers the blocks' addresses by name.
function M.install(device, profile)
  local made = {}
  for _, b in ipairs(profile.blocks) do
    local at = device .. "/" .. b.name
    if not exists(at) then
      local opts = {}
      if b.edits then
        opts.commits = at .. ".edits"
        opts.queued = b.edits == "queued"
      end
      local ok, why = block.publish(at, b.descriptor, opts)
      if not ok then return nil, b.name .. ": " .. tostring(why) end
    end
    -- A block read only when asked says how to ask, where its unread values show; on the
    -- device, since a block read from the instrument takes no metadata of ours.
    if b.unread then
      local m = meta(device) or {}
      m["dev.unread." .. b.name] = b.unread
      local ok, why = meta(device, m)
      if not ok then return nil, b.name .. ": " .. tostring(why) end
    end
    -- A command's answer fills the block when its descriptor names no command that reads it.
    if b.reply then
      local cmds = device .. "/cmds"
      if not exists(cmds) then mkdir(cmds) end
      local ok, why = put(cmds .. "/" .. b.reply .. ".fills", b.name)
      if not ok then return nil, b.name .. ": " .. tostring(why) end
    end
    made[b.name] = at
  end
  return made
end

-- Starts the pollers and edit workers the declaration asks for.
function M.start(device, profile)
  for _, b in ipairs(profile.blocks) do
    if b.poll then
      local ok, why = start(device, "poll-" .. b.name, "poll", b.name, tostring(b.poll))
      if not ok then return nil, why end
    end
    if b.edits then
      local ok, why = start(device, "edits-" .. b.name, "edits", b.name)
      if not ok then return nil, why end
    end
  end
  return true
end

return M
