-- A table with a million string keys, filled and then looked up.
local n = tonumber(arg[1])
local t = {}
local count = 0
for i = 1, n do
  t["k" .. tostring(i)] = i
  count = count + 1
end
local total = 0
for i = 1, n do
  total = total + t["k" .. tostring(i)]
end
print(count, total)
