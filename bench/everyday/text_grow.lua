-- A text grown to megabytes: Lua programs collect the parts and join them once.
local n = tonumber(arg[1])
local parts = {}
for i = 1, n do
  parts[#parts + 1] = "abc"
end
local s = table.concat(parts)
print(#s)
