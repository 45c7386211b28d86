-- usage: [group] [plain] — change the console's settings, a group at a time
-- help: Opens the settings in the field editor: all of /settings, or one group
-- of it such as console or lua. What you change is saved and comes back at the
-- next start. With plain the menus are numbered lists.
local usage = "[group] [plain] — change the console's settings, a group at a time"

local sv = assert(use("/scripts/lib/struct-view"))

local group, given, refused = sv.words(arg, {plain = "plain"}, "group", usage)
if refused then
  print(refused)
  return 1
end
local plain = given.plain

local target = "/settings"
if group ~= nil then
  group = group:gsub("^/", ""):gsub("^settings/", ""):gsub("/+$", "")
  -- The group stays below /settings: no parent steps, no way out of it.
  for segment in group:gmatch("[^/]+") do
    if segment == ".." or segment == "." then
      print("\27[91m" .. group .. ": a settings group is a name under /settings, such as console\27[0m")
      return 1
    end
  end
  if group ~= "" then target = target .. "/" .. group end
end

local words = { "/scripts/bin/edit-struct", target }
if plain then words[#words + 1] = "plain" end
local status, why = exec(words)
if status == nil then
  print("\27[91m" .. tostring(why) .. "\27[0m")
  return 1
end
return status
