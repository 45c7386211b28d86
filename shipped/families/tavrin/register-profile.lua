-- The family's profiles, registered with /scripts/lib/profiles. Their attach scripts are
-- family files and libraries, not commands, so each profile's bin/attach is a verb that
-- runs its script; the verb's usage is the script's own usage line.
local M = {}

function M.register(r)
  local home = use("/scripts/lib/profiles").home(r.protocol) .. "/" .. r.name
  local body = read(r.attach)
  if body == nil then error("profile " .. r.name .. ": its attach script " .. r.attach .. " does not exist", 0) end
  assert(use("/scripts/lib/tree").mkdirp(home .. "/bin"))
  if not exists(home .. "/bin/attach") then
    local usage = "<device> " .. (tostring(body):match("^%-%- usage:%s*([^\n]*)") or "")
    assert(mkverb(home .. "/bin/attach", ("return exec({ '/bin/run', %q, table.unpack(arg) })"):format(r.attach), usage))
  end
  return assert(use("/scripts/lib/profiles").register(r))
end

return M
