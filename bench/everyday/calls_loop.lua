-- Method calls and closure calls in a for loop.
local Counter = {}
Counter.__index = Counter
function Counter.new()
  return setmetatable({total = 0}, Counter)
end
function Counter:add(n)
  self.total = self.total + n
end

local n = tonumber(arg[1])
local c = Counter.new()
local twice = function(x) return x * 2 end
local acc = 0
for i = 1, n do
  c:add(i)
  acc = acc + twice(i)
end
print(c.total, acc)
