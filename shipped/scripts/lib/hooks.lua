-- Control-plane callbacks: every module under /scripts/hooks/<event>/ returns
-- a function, and firing the event calls each of them in name order.
local M = {}

M.root = "/scripts/hooks"

function M.valid_event(event)
  return type(event) == "string" and event:find("^[A-Za-z0-9_%-]+$") ~= nil
end

-- Calls every hook of the event with ctx, one after another; a hook that
-- fails is logged and the next one still runs. Answers how many ran cleanly.
function M.fire(event, ctx)
  if not M.valid_event(event) then error("invalid hook event", 2) end
  local dir = M.root .. "/" .. event
  if not exists(dir) then return 0 end
  local names, why = ls(dir)
  if not names then
    log("hooks", dir .. ": " .. tostring(why), "error")
    return 0
  end
  table.sort(names)
  local ran = 0
  for _, name in ipairs(names) do
    local at = dir .. "/" .. name
    local hook, load_error = use(at)
    if type(hook) ~= "function" then
      log("hooks", at .. ": " .. (hook == nil and tostring(load_error) or "hook must return a function"), "error")
    else
      local ok, err = pcall(hook, ctx)
      if ok then
        ran = ran + 1
      else
        log("hooks", at .. ": " .. tostring(err), "error")
      end
    end
  end
  return ran
end

return M
