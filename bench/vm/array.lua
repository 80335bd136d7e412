local items = {}
for k = 0, 999 do items[k + 1] = k % 7 end
local sum = 0
local j = 0
while j < 3000 do
  local i = 1
  while i < 1001 do sum = sum + items[i]; i = i + 1 end
  j = j + 1
end
print(sum)
