# A list grown by a million appends of numbers, then summed.
import sys


def main(n):
    items = []
    for i in range(1, n + 1):
        items.append(i)
    total = 0
    for item in items:
        total += item
    print(len(items), total)


main(int(sys.argv[1]))
