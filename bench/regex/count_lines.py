# Counts the lines of bench.txt that contain "ERROR".
count = 0
with open("bench.txt", encoding="utf-8") as f:
    for line in f:
        if "ERROR" in line:
            count += 1
print(count)
