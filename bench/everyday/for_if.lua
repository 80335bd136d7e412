-- A for loop with an if chain on the counter.
local n = tonumber(arg[1])
local a, b, c = 0, 0, 0
for i = 1, n do
  if i % 3 == 0 then
    a = a + i
  elseif i % 3 == 1 then
    b = b + 1
  else
    c = c - 1
  end
end
print(a, b, c)
