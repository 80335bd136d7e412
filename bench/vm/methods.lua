local Counter = {}
Counter.__index = Counter

function Counter.new()
  return setmetatable({total = 0}, Counter)
end

function Counter:add(n)
  self.total = self.total + n
end

local c = Counter.new()
local i = 0
while i < 3000000 do
  c:add(i)
  i = i + 1
end
local inc = function(x) return x + 1 end
local acc = 0
i = 0
while i < 3000000 do
  acc = inc(acc)
  i = i + 1
end
print(c.total, acc)
