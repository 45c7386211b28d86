-- User extensions: a script factory registered under /extensions/registered/<type>
-- whose instances are made on a device (<device>/extensions/<type>, by the device's
-- bin/extend) and whose worker runs as the device's own task role ext-<type>, so the
-- device owns both and its release ends them.
local M = {}

M.catalog = "/extensions"
M.worker = "/scripts/lib/extension-run"

local function word(value) return type(value) == "string" and value:find("^[A-Za-z0-9_%-]+$") ~= nil end

local function why_of(said, ran) return (ran and ran.error) or tostring(said or "") end

-- Registers the type: factory is the script whose chunk returns function(device, instance, args).
function M.register(type_name, factory)
  if not word(type_name) then return nil, "an extension type is one word of letters, digits, '-' or '_'" end
  if not exists(factory) then return nil, factory .. ": no such script" end
  local status, said, ran = exec({ "/bin/script-factory", M.catalog, type_name, M.worker }, true)
  if status ~= 0 then return nil, why_of(said, ran) end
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
    local status, said, ran = exec({ device .. "/bin/extend", type_name }, true)
    if status ~= 0 then return nil, why_of(said, ran) end
  end
  local status, said, ran = exec({ device .. "/bin/run", "ext-" .. type_name, M.worker, device, type_name, ... }, true)
  if status ~= 0 then return nil, why_of(said, ran) end
  return instance
end

return M
