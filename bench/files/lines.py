# Reads bench.txt line by line and counts its lines and characters (line ends included).
lines = 0
chars = 0
with open("bench.txt", encoding="utf-8") as f:
    for line in f:
        lines += 1
        chars += len(line)
print(lines, chars)
