-- Questions to whoever answers this session: a person at the console, a
-- window, or an agent. A nil answer means nobody answered (cancelled, or
-- nobody to ask); callers must then do nothing.
local M = {}

local function trim(s)
  return (tostring(s):gsub("^[ \t\r\n]+", ""):gsub("[ \t\r\n]+$", ""))
end

local function wants_dialogs()
  local _, mode = asking()
  return mode ~= "cli"
end

-- The verbs are published at a terminal too, where there is no window to ask in.
local function qt_front()
  return trim(read("/runtime/frontend") or "") == "qt"
end

function M.have_window()
  return qt_front() and exists("/bin/ask-ui")
end

function M.has_dialogs()
  return wants_dialogs() and M.have_window()
end

-- Runs a front-end verb that writes its answer into a scratch node, in a
-- fresh numbered directory under /mnt/mem/ask that goes away afterwards.
local function through_verb(words_before, words_after)
  local tree = assert(use("/scripts/lib/tree"))
  local ok, why = tree.mkdirp("/mnt/mem/ask")
  if not ok then return nil, why end
  local dir, err = tree.new_dir("/mnt/mem/ask")
  if not dir then return nil, err end
  local scratch <close> = tree.cleanup(dir)
  local into = dir .. "/answer"
  local words = {}
  for _, w in ipairs(words_before) do words[#words + 1] = w end
  words[#words + 1] = into
  for _, w in ipairs(words_after) do words[#words + 1] = w end
  local status = exec(words, true)
  if status ~= 0 then return nil end
  return read(into)
end

function M.value(prompt, preset, context)
  prompt = tostring(prompt or "")
  preset = preset ~= nil and tostring(preset) or ""
  if questions() then
    local text = prompt
    if context ~= nil and context ~= "" then text = tostring(context) .. "\n" .. prompt end
    local answer = ask(text, preset, wants_dialogs() and "dialog" or "plain")
    return answer
  end
  if M.has_dialogs() then
    local text = prompt
    if context ~= nil and context ~= "" then text = tostring(context) .. "\n" .. prompt end
    return (through_verb({ "/bin/ask-ui" }, { text, preset }))
  end
  if context ~= nil and context ~= "" then print(tostring(context)) end
  local line = prompt
  if preset ~= "" then line = line .. " [" .. preset .. "]" end
  local answer = ask(line .. ": ")
  if answer == nil then return nil end
  if answer == "" then return preset end
  return answer
end

local function title_of(at, m, caption)
  local title = caption or m.caption
  if title == nil or title == "" then title = at:match("([^/]*)$") end
  return title
end

local function words(text)
  local list = {}
  for w in tostring(text):gmatch("%S+") do list[#list + 1] = w end
  return list
end

-- Asks for one node's value the way its metadata describes it and writes
-- the answer: true when written, false when unchanged or unanswered, nil and
-- the refusal otherwise.
function M.field(at, caption)
  at = tostring(node(tostring(at)))
  if not exists(at) then return nil, at .. ": no such node" end
  local m, why = meta(at)
  if not m then return nil, why end
  if m.readonly then return nil, at .. " is read-only" end
  local current, err = read(at)
  if current == nil then return nil, err end
  current = trim(current)
  local title = title_of(at, m, caption)
  local answer
  if m["schema.values"] or m["settings.choices"] then
    local values = assert(use("/scripts/lib/values"))
    local choose = assert(use("/scripts/lib/choose"))
    local labels, picks, initial = {}, {}, 1
    if m["schema.values"] then
      local entries = values.enum_entries(m["schema.values"]) or {}
      for i, e in ipairs(entries) do
        labels[i], picks[i] = e.label, tostring(e.value)
        if picks[i] == current or e.label == current then initial = i end
      end
    else
      for i, w in ipairs(words(m["settings.choices"])) do
        labels[i], picks[i] = w, w
        if w == current then initial = i end
      end
    end
    if #labels == 0 then return nil, at .. ": its list of choices is empty" end
    local index = choose.one(title, labels, initial)
    if index == nil then return false end
    answer = picks[index]
  else
    local prompt = title
    if m.unit and m.unit ~= "" then prompt = prompt .. " [" .. m.unit .. "]" end
    if m["schema.min"] and m["schema.max"] then
      prompt = prompt .. " (" .. m["schema.min"] .. ".." .. m["schema.max"] .. ")"
    end
    answer = M.value(prompt, current)
    if answer == nil then return false end
  end
  if answer == current then return false end
  local ok, refusal = write(at, answer)
  if not ok then return nil, refusal end
  return true
end

local operations = { open = true, save = true, directory = true }

-- A host path: a file dialog when dialogs are wanted, else a typed answer.
function M.file(operation, prompt, preset, filter)
  if not operations[operation] then error("file needs open, save or directory", 2) end
  prompt = tostring(prompt or "")
  preset = preset ~= nil and tostring(preset) or ""
  if wants_dialogs() and qt_front() and exists("/bin/file-ui") then
    local after = { operation, prompt, preset }
    if filter ~= nil and filter ~= "" then after[#after + 1] = tostring(filter) end
    local answer = through_verb({ "/bin/file-ui" }, after)
    if answer == nil then return nil end
    return trim(answer)
  end
  return M.value(prompt, preset)
end

return M
