-- A message for a person: always on the console, and in a box as well when
-- this session wants a window and the build has one.
local M = {}

local styles = { error = "\27[91m", warning = "\27[93m", info = "" }
local reset, dim = "\27[0m", "\27[2m"

-- Looked up on every call: a window can come and go while a script runs. The verb is
-- published at a terminal too, where there is no window to put a box in.
function M.have_window()
  local front = tostring(read("/runtime/frontend") or ""):gsub("%s+$", "")
  return front == "qt" and exists("/bin/notify-ui")
end

function M.has_dialogs()
  local _, mode = asking()
  return mode ~= "cli" and M.have_window()
end

function M.say(level, text, why)
  local style = styles[level]
  if style == nil then error("say needs the level error, warning or info", 2) end
  text = tostring(text)
  if style == "" then print(text) else print(style .. text .. reset) end
  if why ~= nil and why ~= "" then
    for line in (tostring(why) .. "\n"):gmatch("(.-)\r?\n") do
      print(dim .. "  " .. line .. reset)
    end
  end
  if M.has_dialogs() then
    local message = text
    if why ~= nil and why ~= "" then message = text .. "\n" .. tostring(why) end
    exec("/bin/notify-ui", level, message)
  end
  return true
end

function M.info(text, why) return M.say("info", text, why) end
function M.warn(text, why) return M.say("warning", text, why) end
function M.error(text, why) return M.say("error", text, why) end

return M
