# Counts the lines of bench.txt that contain "running".
n = 0
with open("bench.txt", encoding="utf-8") as f:
    for line in f:
        if "running" in line:
            n += 1
print(n)
