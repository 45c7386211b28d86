-- usage: <block> [plain] — change what a directory of fields holds
-- help: Offers the groups and the writable fields of a block in a menu; pick a
-- field to give it a new value, or a group to go into it. Cancelling goes back
-- one level and, at the top, ends. In the desktop program the whole block is
-- edited in one form instead. With plain the menus are numbered lists.
local ansi = assert(use("/scripts/lib/ansi"))
local choose = assert(use("/scripts/lib/choose"))
local sv = assert(use("/scripts/lib/struct-view"))
local block = assert(use("/scripts/lib/block"))

-- How long an edit of a queued block may take to be sent and read back.
local settle_wait = 2 * block.wait + 1

local usage = "<block> [plain] — change what a directory of fields holds"

local at, given, refused = sv.words(arg, {plain = "plain"}, "block", usage)
if refused then
  print(refused)
  return 1
end
local plain = given.plain

if at == nil then
  print("usage: edit-struct " .. usage)
  print("  edit-struct /settings/console")
  print("  edit-struct /dev/0/config plain")
  return 1
end

at = tostring(node(at))
if not exists(at) then
  print(ansi.red .. at .. ": no such node" .. ansi.reset)
  return 1
end

local _, mode = asking()
local front = tostring(read("/runtime/frontend") or ""):gsub("%s+$", "")
if mode ~= "cli" and front == "qt" and exists("/bin/edit-ui") then
  local status, why = exec("/bin/edit-ui", at)
  if status == nil then
    print(ansi.red .. tostring(why) .. ansi.reset)
    return 1
  end
  return status
end
if plain then asking("plain") end

local function item_count(dir)
  local names = ls(dir)
  return names and #names or 0
end

-- One level of the menu; answers when the person goes back from it.
local function edit_level(dir)
  while true do
    local found, groups = sv.contents(dir)
    if not found then
      print(ansi.red .. tostring(groups) .. ansi.reset)
      return
    end
    -- A block's sections head its fields, in the table and in the menu alike.
    found = sv.by_section(found)
    for _, f in ipairs(found) do f.heading = f.section end
    if #found > 0 then sv.draw(dir, found) end
    local items, choices, last = {}, 0, nil
    for _, g in ipairs(groups) do
      items[#items + 1] = { group = g, main = sv.caption(g) .. " …", detail = item_count(g.at) .. " items" }
      choices = choices + 1
    end
    for _, f in ipairs(found) do
      if not f.readonly then
        local heading = f.section or ""
        if heading ~= "" and heading ~= last then items[#items + 1] = choose.heading(heading) end
        last = heading
        items[#items + 1] = { field = f, main = sv.caption(f), detail = ansi.bare(sv.value_text(f)) }
        choices = choices + 1
      end
    end
    if choices == 0 then
      print("every field here is read-only — nothing to change")
      return
    end
    local picked = choose.pick(dir, items, function(it) return it.main, it.detail end)
    if picked == nil then return end
    if picked.group then
      edit_level(picked.group.at)
    else
      local f = picked.field
      local changed, why = sv.edit(f)
      if changed == nil then
        print(ansi.red .. tostring(why) .. ansi.reset)
      elseif changed then
        -- A queued block's edit is done only when its device took it: wait for the ticket.
        local ticket = block.last_ticket(dir)
        local taken, refused = true, nil
        if ticket then taken, refused = block.await(dir, ticket, settle_wait) end
        local now_value = read(f.at)
        now_value = now_value and now_value:gsub("[\r\n]+$", "") or "?"
        if taken then
          print(ansi.green .. sv.caption(f) .. " = " .. now_value .. ansi.reset)
        elseif refused == "waiting" then
          print(ansi.yellow .. sv.caption(f) .. ": the device has not confirmed the change yet — view the block again in a moment" .. ansi.reset)
        else
          print(ansi.red .. sv.caption(f) .. ": not changed — " .. tostring(refused) .. ansi.reset)
        end
      end
    end
  end
end

edit_level(at)
return 0
