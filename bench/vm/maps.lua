local table_ = {}
local sum = 0
local i = 0
while i < 1000000 do table_[i] = i; i = i + 1 end
i = 0
while i < 1000000 do sum = sum + table_[i]; i = i + 1 end
print(sum)
