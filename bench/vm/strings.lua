local text = ""
local j = 0
while j < 300000 do
  text = ""
  local i = 0
  while i < 10 do text = text .. "abc"; i = i + 1 end
  j = j + 1
end
print(text)
