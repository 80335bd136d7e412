-- A message goes back and forth 100,000 times between the main program and one coroutine: each
-- resume hands the coroutine a message and each yield hands the reply back.
local count = 0
local echo = coroutine.wrap(function(message)
  while message ~= nil do
    count = count + 1
    message = coroutine.yield(message + 1)
  end
end)

local value = 0
for _ = 1, 100000 do value = echo(value) end
echo(nil)
print(value, count)
