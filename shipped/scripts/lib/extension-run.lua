-- One extension instance's worker: <device> <type> [args...]. It loads the type's
-- factory, calls the function it returns with the device, the instance and the words,
-- and leaves what became of it in <instance>/state and <instance>/error.
local device, type_name = arg[1], arg[2]
if not device or not type_name then error("usage: extension-run <device> <type> [args...]", 0) end
local instance = device .. "/extensions/" .. type_name
if not exists(instance) then error(instance .. ": no such extension instance", 0) end
local args = {}
for i = 3, #arg do args[#args + 1] = arg[i] end

local function set(name, text)
  local at = instance .. "/" .. name
  if not read_symlink(at) then put(at, text) end
end

local factory, why = use("/extensions/registered/" .. type_name .. "/factory")
if type(factory) ~= "function" then
  set("error", type_name .. ": the factory must return a function" .. (why and (": " .. tostring(why)) or ""))
  set("state", "failed")
  return 1
end
set("error", "")
set("state", "running")
local ok, result = pcall(factory, device, instance, args)
if not ok then
  set("error", tostring(result))
  set("state", (result == "interrupted" or result == "killed") and "stopped" or "failed")
  return 1
end
set("state", "done")
return math.tointeger(result) or 0
