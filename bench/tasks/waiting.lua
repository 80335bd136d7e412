-- Ten thousand coroutines wait at once, each for one message of a single channel; once they are all
-- started the main program sends them their messages and adds up what each coroutine returns. A
-- channel is a queue of messages beside a queue of waiting coroutines.
local N = 10000
local channel = {messages = {}, first = 1, last = 0, waiting = {}, wfirst = 1, wlast = 0}

local function receive()
  if channel.first > channel.last then
    channel.wlast = channel.wlast + 1
    channel.waiting[channel.wlast] = coroutine.running()
    return coroutine.yield()
  end
  local message = channel.messages[channel.first]
  channel.messages[channel.first] = nil
  channel.first = channel.first + 1
  return message
end

local function send(message)
  if channel.wfirst <= channel.wlast then
    local waiter = channel.waiting[channel.wfirst]
    channel.waiting[channel.wfirst] = nil
    channel.wfirst = channel.wfirst + 1
    assert(coroutine.resume(waiter, message))
    return
  end
  channel.last = channel.last + 1
  channel.messages[channel.last] = message
end

local results = {}
local tasks = {}
for i = 1, N do
  tasks[i] = coroutine.create(function() results[i] = receive() * 2 end)
  assert(coroutine.resume(tasks[i]))
end
for i = 1, N do send(i) end
local total = 0
for i = 1, N do
  assert(coroutine.status(tasks[i]) == "dead")
  total = total + results[i]
end
print(total)
