-- A table given a million number keys, scattered as in the other programs, then read back.
local n = tonumber(arg[1])
local t = {}
local count = 0
for i = 1, n do
  t[i * 3] = i
  count = count + 1
end
local total = 0
for i = 1, n do
  total = total + t[i * 3]
end
print(count, total)
