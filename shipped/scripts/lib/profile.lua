-- The device composition facade: a profile's bin/attach calls
--   return use("/scripts/lib/profile").attach(arg, declaration)
-- which checks the declaration, picks the variant for the device's info, installs
-- blocks, workers, verbs, storage and face, names the profile in <device>/profile and
-- answers a command status. The five parts are here too, for a profile that composes
-- by hand: blocks, actions, face, declarations and attach.
local ansi = use("/scripts/lib/ansi")

local M = {}

M.blocks = use("/scripts/lib/profile-blocks")
M.actions = use("/scripts/lib/profile-actions")
M.face = use("/scripts/lib/profile-face")
M.declarations = use("/scripts/lib/profile-declarations")
M.attach_ops = use("/scripts/lib/profile-attach")

local function refuse(text)
  ansi.error(text)
  return 1
end

function M.attach(args, declared)
  args = args or {}
  local word = args[1]
  if word == nil or #args > 1 then return refuse("usage: attach <device>") end
  local device = word:sub(1, 1) == "/" and tostring(node(word)) or ("/dev/live/" .. word)
  if not exists(device .. "/bin/release") then return refuse(device .. ": no such device") end
  local profile, bad = M.declarations.check(declared)
  if not profile then return refuse(bad) end
  profile = M.declarations.resolve(profile, M.declarations.info(read(device .. "/info")))
  local ok, why = M.attach_ops.run(device, profile)
  if ok then ok, why = M.face.install(device, profile.face) end
  if not ok then return refuse(device .. ": profile " .. profile.name .. ": " .. tostring(why)) end
  put(device .. "/profile", profile.name)
  return 0
end

return M
