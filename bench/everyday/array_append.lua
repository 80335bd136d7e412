-- A table grown by a million appends of numbers, then summed.
local n = tonumber(arg[1])
local items = {}
for i = 1, n do
  items[#items + 1] = i
end
local total = 0
for i = 1, #items do
  total = total + items[i]
end
print(#items, total)
