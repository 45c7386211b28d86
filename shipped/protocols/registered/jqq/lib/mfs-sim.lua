-- The instrument's side of the storage commands, for simulators. The simulated card is
-- a directory of nodes: one directory per volume, named by its number ("0" for the
-- volume "0:"), with directories and values (the files' bytes) below it.
--
-- How a simulator hooks it:
--   local mfs_sim = use("/protocols/registered/jqq/lib/mfs-sim")
--   local card = mfs_sim.card(state .. "/card")   -- makes volume 0 when there is none
--   ...for each request frame it takes (cmd, payload):
--   local status, reply = card:answer(cmd, payload)
--   if status then send the reply frame: cmd + 1000, error byte status, payload reply
--   (status is nil for a command that is not a storage command: answer it yourself)
-- The card keeps the one open file and its position, as the instrument does; a
-- simulator makes one card per instrument it plays.
local mfs = use("/protocols/registered/jqq/lib/mfs")

local M = {}

-- Refusal codes the simulated card answers with.
M.no_file, M.no_path, M.invalid_name, M.denied, M.exists = 4, 5, 6, 7, 8
M.not_open, M.invalid_request = 9, 19
M.directory_bit = 16
M.max_buffer = 512

local READ, WRITE, CREATE_NEW, CREATE_ALWAYS, OPEN_ALWAYS = 1, 2, 4, 8, 16

local Card = {}
Card.__index = Card

function M.card(dir)
  if not exists(dir) then assert(mkdir(dir)) end
  if #(ls(dir) or {}) == 0 then assert(mkdir(dir .. "/0")) end
  return setmetatable({ dir = dir, open = nil }, Card)
end

-- The node of an MFS path ("0:a/b"), or nil and the refusal code.
function Card:node_of(path)
  local volume, rest = tostring(path):match("^(%d+):(.*)$")
  if not volume then return nil, M.invalid_name end
  local at = self.dir .. "/" .. volume
  if kind(at) ~= "directory" then return nil, M.no_path end
  if rest == "" then return at end
  for name in (rest .. "/"):gmatch("(.-)/") do
    if name == "" or name == "." or name == ".." or name:find("[:\\]") then return nil, M.invalid_name end
    at = at .. "/" .. name
  end
  return at
end

local function parent_is_dir(at)
  return kind((at:gsub("/[^/]*$", ""))) == "directory"
end

local function le32(n) return string.pack("<I4", n) end

local handlers = {}

handlers.file_op_create_dir = function(self, req)
  local at, code = self:node_of(req.path)
  if not at then return code end
  if exists(at) then return M.exists end
  if not parent_is_dir(at) then return M.no_path end
  return mkdir(at) and 0 or M.denied
end

handlers.file_op_remove_dir = function(self, req)
  local at, code = self:node_of(req.path)
  if not at then return code end
  if kind(at) ~= "directory" then return M.no_path end
  -- Neither a directory that holds something nor a volume itself goes.
  if #(ls(at) or {}) > 0 or not at:sub(#self.dir + 2):find("/", 1, true) then return M.denied end
  return rm(at) and 0 or M.denied
end

handlers.file_op_open_file = function(self, req)
  local at, code = self:node_of(req.path)
  if not at then return code end
  local mode = req.mode
  local found = kind(at)
  if found == "directory" then return M.denied end
  if found and mode & CREATE_NEW ~= 0 then return M.exists end
  if not found then
    if mode & (CREATE_NEW | CREATE_ALWAYS | OPEN_ALWAYS) == 0 then return M.no_file end
    if not parent_is_dir(at) then return M.no_path end
    if not mkvalue(at, "") then return M.denied end
  elseif mode & CREATE_ALWAYS ~= 0 then
    write(at, "")
  end
  self.open = { at = at, pos = 0, writable = mode & WRITE ~= 0, readable = mode & READ ~= 0 }
  return 0
end

handlers.file_op_close_file = function(self)
  self.open = nil
  return 0
end

handlers.file_op_read_file = function(self, req)
  local f = self.open
  if not f then return M.not_open end
  if req.len > M.max_buffer then return M.invalid_request end
  local content = tostring(read(f.at) or "")
  local data = content:sub(req.pos + 1, req.pos + req.len)
  f.pos = req.pos + #data
  return 0, mfs.reply("file_op_read_file", { count = #data, data = data })
end

handlers.file_op_write_file = function(self, req)
  local f = self.open
  if not f then return M.not_open end
  if not f.writable then return M.denied end
  if req.len ~= #req.data or req.len > M.max_buffer - 8 then return M.invalid_request end
  -- The instrument writes at its own file position, which a seek moves.
  local content = tostring(read(f.at) or "")
  if #content < f.pos then content = content .. string.rep("\0", f.pos - #content) end
  content = content:sub(1, f.pos) .. req.data .. content:sub(f.pos + #req.data + 1)
  if not write(f.at, content) then return M.denied end
  f.pos = f.pos + #req.data
  return 0, le32(#req.data)
end

handlers.file_op_seek_file = function(self, req)
  local f = self.open
  if not f then return M.not_open end
  f.pos = req.pos
  return 0
end

handlers.file_op_remove_file = function(self, req)
  local at, code = self:node_of(req.path)
  if not at then return code end
  local found = kind(at)
  if not found then return M.no_file end
  if found == "directory" then return M.denied end
  if self.open and self.open.at == at then self.open = nil end
  return rm(at) and 0 or M.denied
end

local function info_of(at)
  if kind(at) == "directory" then return 0, M.directory_bit end
  return #tostring(read(at) or ""), 0
end

handlers.file_op_file_info = function(self, req)
  local at, code = self:node_of(req.path)
  if not at then return code end
  if not exists(at) then return M.no_file end
  local size, attrib = info_of(at)
  return 0, mfs.reply("file_op_file_info", { info = { fsize = size, fattrib = attrib } })
end

handlers.file_op_list_dir = function(self, req)
  local at, code = self:node_of(req.path)
  if not at then return code end
  if kind(at) ~= "directory" then return M.no_path end
  local names = ls(at) or {}
  table.sort(names)
  local entries = {}
  for i = req.start + 1, math.min(req.start + 7, #names) do
    local size, attrib = info_of(at .. "/" .. names[i])
    entries[#entries + 1] = { fsize = size, fattrib = attrib, name = names[i] }
  end
  return 0, mfs.reply("file_op_list_dir", { count = #entries, entries = entries })
end

handlers.list_media = function(self)
  local volumes = {}
  for _, name in ipairs(ls(self.dir) or {}) do
    local number = math.tointeger(tonumber(name))
    if number and kind(self.dir .. "/" .. name) == "directory" then volumes[#volumes + 1] = number end
  end
  table.sort(volumes)
  local entries = {}
  for _, number in ipairs(volumes) do entries[#entries + 1] = { number = number, name = number .. ":" } end
  return 0, mfs.reply("list_media", { count = #entries, volumes = entries })
end

-- The status byte and reply payload for a storage command; nil for any other command.
function Card:answer(cmd, payload)
  local c = mfs.by_number[cmd]
  if not c then return nil end
  local req = mfs.read_request(c.name, payload or "")
  if not req then return M.invalid_request, "" end
  local status, reply = handlers[c.name](self, req)
  return status, reply or ""
end

return M
