-- A face described by a script — `ui.page{ ui.table{…}, ui.graph{…} }`: each widget is a
-- table, the page turns them into a Qt Designer document, and `ui.open` shows it as a
-- device/ui panel by writing the document into the panel's ctrl/ui.
local M = {}

local function escape(text)
  return (tostring(text or ""):gsub("&", "&amp;"):gsub("<", "&lt;"):gsub(">", "&gt;"):gsub('"', "&quot;"))
end

local function string_property(name, value, dynamic)
  if value == nil or value == "" then return "" end
  return string.format('<property name="%s"%s><string>%s</string></property>', escape(name),
    dynamic and ' stdset="0"' or "", escape(value))
end

-- One widget element of a Designer class; `name` is its node under the panel.
local function widget(class, options)
  options = options or {}
  local body = string_property("title", options.caption)
    .. string_property("node", options.node, true)
    .. string_property("node-kind", options.kind, true)
  if class == "QLabel" or class == "QPushButton" then
    body = body .. string_property("text", options.text or options.caption)
  end
  return string.format('<widget class="%s" name="%s">%s</widget>', class, escape(options.name or ""), body)
end

function M.graph(options) return widget("SpectrumPanel", options) end
function M.trend(options) return widget("TimeGraphView", options) end
function M.table(options) return widget("QTableWidget", options) end
function M.label(options) return widget("QLabel", options) end
function M.button(options) return widget("QPushButton", options) end

-- The Designer document of the widgets, one below the other (`across` lays them side by
-- side); the window title is `title`, else "Panel".
function M.page(options)
  options = options or {}
  local items = {}
  for _, element in ipairs(options) do items[#items + 1] = "<item>" .. element .. "</item>" end
  return string.format('<?xml version="1.0" encoding="UTF-8"?>\n<ui version="4.0"><class>page</class>'
    .. '<widget class="QWidget" name="page">%s<layout class="%s" name="rows">%s</layout></widget></ui>\n',
    string_property("windowTitle", options.title or "Panel"), options.across and "QHBoxLayout" or "QVBoxLayout",
    table.concat(items))
end

-- Shows the document as /panels/live/<id>, made when it is not open yet; answers the
-- panel's address, or nothing and why when it cannot be made.
function M.open(id, document, placement)
  local panel = "/panels/live/" .. id
  if not exists(panel) then
    local status = exec({ "/panels/registered/device/ui/bin/create", id, placement or "--window" }, true)
    if status ~= 0 or not exists(panel) then return nil, "the layout panel " .. id .. " could not be made" end
  end
  if not exists(panel .. "/ctrl") then mkdir(panel .. "/ctrl") end
  if exists(panel .. "/ctrl/ui") then write(panel .. "/ctrl/ui", document) else mkvalue(panel .. "/ctrl/ui", document) end
  return panel
end

-- Links a source into <panel>/<name>/src/<slot>, the first free slot from 0 when none is
-- given; a link already there is replaced.
function M.link(panel, name, source, slot)
  local src = panel .. "/" .. name .. "/src"
  if not exists(src) then mkdir(src) end
  if slot == nil then
    slot = 0
    while exists(src .. "/" .. slot) or link_target(src .. "/" .. slot) do slot = slot + 1 end
  end
  local at = src .. "/" .. slot
  if exists(at) or link_target(at) then rm(at) end
  symlink(source, at)
  return at
end

-- Writes the numbers as one space-separated value, described so a graph can draw it.
function M.series(at, numbers, caption, unit)
  local words = {}
  for i, number in ipairs(numbers) do words[i] = tostring(number) end
  local text = table.concat(words, " ")
  if exists(at) then write(at, text) else mkvalue(at, text) end
  meta(at, { caption = caption or at:match("[^/]+$"), unit = unit or "", ["schema.count"] = tostring(#numbers) })
  return at
end

return M
