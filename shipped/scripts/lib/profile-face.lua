-- A profile's panel controls: <device>/face says which panel kind shows the device
-- (face/panel) and which of its nodes the panel puts in front (face/controls/<name>,
-- a link to the node, captioned).
local M = {}

function M.install(device, face)
  if face == nil then return true end
  local at = device .. "/face"
  if not exists(at) then
    local ok, why = mkdir(at)
    if not ok then return nil, why end
  end
  if face.panel then put(at .. "/panel", tostring(face.panel)) end
  if face.controls and #face.controls > 0 then
    if not exists(at .. "/controls") then
      local ok, why = mkdir(at .. "/controls")
      if not ok then return nil, why end
    end
    for _, c in ipairs(face.controls) do
      local link = at .. "/controls/" .. c.name
      local target = tostring(c.at):sub(1, 1) == "/" and c.at or (device .. "/" .. c.at)
      if not exists(link) then
        local ok, why = symlink(target, link)
        if not ok then return nil, c.name .. ": " .. tostring(why) end
      end
      if c.caption then
        local about = meta(link) or {}
        about.caption = c.caption
        meta(link, about)
      end
    end
  end
  return true
end

return M
