-- A for loop summing its counter.
local n = tonumber(arg[1])
local s = 0
for i = 1, n do
  s = s + i
end
print(s)
