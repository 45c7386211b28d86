-- Which face a command that has both a window and a prompt shows.
local M = {}

local function trim(s)
  return (tostring(s):gsub("^[ \t\r\n]+", ""):gsub("[ \t\r\n]+$", ""))
end

-- Every verb is published in both front ends; only the Qt one has a window to open.
function M.has_window()
  return trim(read("/runtime/frontend") or "") == "qt" and exists("/bin/panel")
end

function M.wants_window()
  local _, mode = asking()
  return mode ~= "cli"
end

-- Opens a panel of a kind and answers its address, or nil and the reason.
function M.panel(kind, at, placement)
  local words = { "/bin/panel", tostring(kind) }
  if at ~= nil and at ~= "" then words[#words + 1] = tostring(at) end
  words[#words + 1] = placement or "--tab"
  local status, text, report = exec(words, true)
  if status ~= 0 then
    local why = (report and report.error) or text
    if why == nil or why == "" then why = "the panel did not open" end
    return nil, why
  end
  if report and report.address then return report.address end
  local last = trim(text or ""):match("([^\n]*)$")
  if last == nil or last == "" then return nil, "the panel verb did not say where the panel is" end
  return last
end

local window_words = { gui = true, ["--gui"] = true, ui = true, ["--ui"] = true }
local prompt_words = { cli = true, ["--cli"] = true }

-- Takes the mode word off the arguments and answers the mode ("gui" or
-- "cli") and the remaining words; the asking wish follows the mode.
function M.mode(args)
  args = args or {}
  local first = args[1]
  local mode, rest = nil, {}
  local from = 1
  if window_words[first] then
    mode, from = "gui", 2
  elseif prompt_words[first] then
    mode, from = "cli", 2
  end
  for i = from, #args do rest[#rest + 1] = args[i] end
  if mode == nil then
    if #args == 0 and M.has_window() and M.wants_window() then mode = "gui" else mode = "cli" end
  end
  asking(mode == "gui" and "ui" or "cli")
  return mode, rest
end

-- Runs a command line that needs a window.
function M.window(line)
  if not M.has_window() then
    print("\27[93mthis build has no window — run it in the desktop program, or use the console form\27[0m")
    return 1
  end
  -- A failure has said why already; it answers nil in place of its status.
  return cmd(line) or 1
end

-- Runs work at another privilege level and puts the old level back, also
-- when work fails; the session's privilege node decides what is allowed. A
-- session never raises itself by a write, so after work at a lower level the
-- old one comes back only through `su`, and the script says so.
function M.as(level, work)
  local where = session()
  if where == nil then return nil, "this script has no session to change the privilege of" end
  local control = where .. "/ctrl/privilege"
  local previous, why = read(control)
  if previous == nil then return nil, why end
  previous = trim(previous)
  local ok, refusal = write(control, level)
  if not ok then return nil, refusal end
  local results = table.pack(pcall(work))
  if not write(control, previous) then
    print("\27[93mthe level stays " .. trim(read(control) or level) .. " — `su " .. previous ..
      "` puts it back\27[0m")
  end
  if not results[1] then error(results[2], 0) end
  return table.unpack(results, 2, results.n)
end

return M
