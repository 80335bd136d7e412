-- A million objects kept in a table, then a method called on each.
local Point = {}
Point.__index = Point
function Point.new()
  return setmetatable({x = 0, y = 0}, Point)
end
function Point:sum()
  return self.x + self.y
end

local n = tonumber(arg[1])
local items = {}
for i = 1, n do
  local p = Point.new()
  p.x = i
  p.y = 1
  items[#items + 1] = p
end
local total = 0
for i = 1, #items do
  total = total + items[i]:sum()
end
print(total)
