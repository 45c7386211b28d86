-- A profile's attach operations, in order: its blocks, their polling and edit workers,
-- its verbs and views, and the instrument's storage at <device>/fs through
-- /dev/bin/mkfiles.
local blocks = use("/scripts/lib/profile-blocks")
local actions = use("/scripts/lib/profile-actions")
local live = use("/scripts/lib/live")
local ansi = use("/scripts/lib/ansi")

local M = {}

-- The instrument works without its card, so storage that cannot be mounted is said, not
-- a failed attach.
function M.storage(device, files)
  if files == nil or exists(device .. "/fs") then return true end
  local kind = files == true and "mfs" or files
  if not live.quietly({ "/dev/bin/mkfiles", device .. "/fs", kind }) then
    ansi.warn(device .. ": no file system — the card may be out")
  end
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
