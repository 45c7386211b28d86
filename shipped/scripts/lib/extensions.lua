-- User extensions: a script factory registered under /extensions/registered/<type>
-- whose instances are made on a device (<device>/extensions/<type>, by the device's
-- bin/extend) and whose worker runs as the device's own task role ext-<type>, so the
-- device owns both and its release ends them.
local live = use("/scripts/lib/live")

local M = {}

M.catalog = "/extensions"
M.worker = "/scripts/lib/extension-run"

local function word(value) return type(value) == "string" and value:find("^[A-Za-z0-9_%-]+$") ~= nil end

-- Registers the type: factory is the script whose chunk returns function(device, instance, args).
function M.register(type_name, factory)
  if not word(type_name) then return nil, "an extension type is one word of letters, digits, '-' or '_'" end
  if not exists(factory) then return nil, factory .. ": no such script" end
  local made, why = live.quietly({ "/bin/script-factory", M.catalog, type_name, M.worker })
  if not made then return nil, why end
  local at = M.catalog .. "/registered/" .. type_name .. "/factory"
  if not exists(at) then
    local ok, failed = symlink(factory, at)
    if not ok then return nil, failed end
  end
  return M.catalog .. "/registered/" .. type_name
end

-- The registered types.
function M.types()
  local found = {}
  for _, name in ipairs(ls(M.catalog .. "/registered") or {}) do
    if exists(M.catalog .. "/registered/" .. name .. "/factory") then found[#found + 1] = name end
  end
  return found
end

-- Makes the device's instance of the type (once) and starts its worker with the words.
function M.start(device, type_name, ...)
  local instance = device .. "/extensions/" .. type_name
  if not exists(instance) then
    local made, why = live.quietly({ device .. "/bin/extend", type_name })
    if not made then return nil, why end
  end
  local started, why = live.quietly({ device .. "/bin/run", "ext-" .. type_name, M.worker, device, type_name, ... })
  if not started then return nil, why end
  return instance
end

return M
