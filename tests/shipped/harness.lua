-- Runs shipped modules under the plain interpreter: each module gets its own
-- environment of stub console functions over the standard library.
local H = {}

H.source_dir = assert(arg[1], "pass the source tree as the first argument")
local failures, checks = 0, 0

function H.load(path, stubs)
  local env = setmetatable(stubs or {}, { __index = _G })
  local file = H.source_dir .. "/shipped/" .. path .. ".lua"
  local chunk, err = loadfile(file, "t", env)
  if not chunk then error(err, 0) end
  return chunk(), env
end

local function show(v)
  if type(v) == "string" then return string.format("%q", v) end
  return tostring(v)
end

function H.eq(got, want, what)
  checks = checks + 1
  if got ~= want then
    failures = failures + 1
    io.stderr:write(string.format("FAIL %s\n  got  %s\n  want %s\n", what, show(got), show(want)))
  end
end

function H.same(got, want, what)
  H.eq(#got, #want, what .. " (count)")
  for i = 1, math.max(#got, #want) do
    if type(want[i]) == "table" then
      for k, v in pairs(want[i]) do H.eq(got[i] and got[i][k], v, what .. " [" .. i .. "]." .. k) end
    else
      H.eq(got[i], want[i], what .. " [" .. i .. "]")
    end
  end
end

function H.raises(f, want, what)
  checks = checks + 1
  local ok, err = pcall(f)
  if ok then
    failures = failures + 1
    io.stderr:write("FAIL " .. what .. ": no error raised\n")
  elseif not tostring(err):find(want, 1, true) then
    failures = failures + 1
    io.stderr:write("FAIL " .. what .. ": raised " .. show(err) .. ", want " .. show(want) .. "\n")
  end
end

function H.done()
  print(string.format("%d checks, %d failed", checks, failures))
  os.exit(failures == 0 and 0 or 1)
end

return H
