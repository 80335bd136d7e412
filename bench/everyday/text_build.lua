-- A text built from numbers and separators.
local n = tonumber(arg[1])
local parts = {}
for i = 1, n do
  parts[#parts + 1] = tostring(i) .. ","
end
print(#table.concat(parts))
