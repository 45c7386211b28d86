-- A profile's attach operations, in order: its blocks, their polling and edit workers,
-- its verbs and views, and the instrument's storage at <device>/files through
-- /dev/bin/mkfiles.
local blocks = use("/scripts/lib/profile-blocks")
local actions = use("/scripts/lib/profile-actions")
local live = use("/scripts/lib/live")

local M = {}

function M.storage(device, kind)
  if kind == nil or exists(device .. "/files") then return true end
  local mounted, why = live.quietly({ "/dev/bin/mkfiles", device .. "/files", kind })
  if not mounted then return nil, "files: " .. why end
  return true
end

function M.run(device, profile)
  local steps = {
    function() return blocks.install(device, profile) end,
    function() return blocks.start(device, profile) end,
    function() return actions.install(device, profile) end,
    function() return M.storage(device, profile.files) end,
  }
  for _, step in ipairs(steps) do
    local ok, why = step()
    if not ok then return nil, why end
  end
  return true
end

return M
