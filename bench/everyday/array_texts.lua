-- A table of a million strings, filled and then read back.
local n = tonumber(arg[1])
local items = {}
for i = 1, n do
  items[#items + 1] = "item" .. tostring(i)
end
local total = 0
for i = 1, #items do
  total = total + #items[i]
end
print(total)
